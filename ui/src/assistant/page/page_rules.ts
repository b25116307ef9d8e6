// The assistant page's figures and sentences: the draft score, the learning dates and the
// profile edits. Pure module.
import type { MoxelStats, VoiceProfile } from '../../bridge/records';

const DAY_MS = 86_400_000;
const one = (n: number) => (Number(n) || 0).toFixed(1);

/** The score tile's figure and trend arrow; null without graded drafts. */
export function score_tile(s: MoxelStats | null): { score: string; arrow: '▲' | '▼' | '' } | null {
  if (!s || !(s.drafts > 0)) return null;
  let arrow: '▲' | '▼' | '' = '';
  if (s.prev_score > 0 && s.recent_score !== s.prev_score) arrow = s.recent_score > s.prev_score ? '▲' : '▼';
  return { score: `${one(s.recent_score)}/10`, arrow };
}

export interface ScoreLine {
  /** Width of the bar in percent. */
  fill: number;
  below: boolean;
  score: string;
  /** "· up from 6.1" or "", when there is no earlier score. */
  trend: string;
  totals: string;
  target: string;
}

export function score_line(s: MoxelStats | null, locale_number: (n: number) => string): ScoreLine | null {
  if (!s || !(s.drafts > 0)) return null;
  const below = s.recent_score < s.target_score;
  const trend = s.prev_score > 0 ? `· ${s.recent_score >= s.prev_score ? 'up' : 'down'} from ${one(s.prev_score)}` : '';
  return {
    fill: Math.max(0, Math.min(100, s.recent_score * 10)),
    below,
    score: `${one(s.recent_score)}/10`,
    trend,
    totals: ` · ${one(s.avg_score)} all-time · ${locale_number(s.drafts)} graded, ${locale_number(s.edited)} edited. `,
    target: below
      ? `Below his ${s.target_score}/10 target. He re-learns from your edits to close the gap.`
      : `Clearing his ${s.target_score}/10 target ✓`,
  };
}

/** A learning moment as the schedule line says it; whole days since it are counted. */
export function when_words(ms: number | null | undefined, now_ms: number): string {
  if (!ms || !(ms > 0)) return 'not yet on this computer';
  const date = new Date(ms).toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long' });
  const days = Math.floor((now_ms - ms) / DAY_MS);
  if (days < 1) return `today, ${date}`;
  if (days === 1) return `yesterday, ${date}`;
  return date;
}

export interface ScheduleInput {
  autolearn: boolean;
  trained_at: number | null;
  facts_at: number;
  facts_count: number;
  now: number;
}

/** The schedule line as its runs: plain text and, between them, the bold words. */
export function schedule_parts(i: ScheduleInput): { text: string; bold?: boolean }[] {
  const w = when_words(i.trained_at, i.now);
  if (!i.autolearn)
    return [
      { text: 'Daily learning is ' },
      { text: 'switched off', bold: true },
      { text: `, so this only happens when you press the button. Last run ${w}.` },
    ];
  let facts = `Facts from your mail are read on the same daily clock, last ${when_words(i.facts_at, i.now)}`;
  if (i.facts_at > 0) facts += ` (${i.facts_count} new that day)`;
  return [
    { text: 'On its own: ' },
    { text: 'once a day', bold: true },
    { text: `, whenever TavenoDesk is open. Last run ${w}. ${facts}.` },
  ];
}

/** The profile with the edited style and guidelines; everything else as it was. */
export function edited_profile(p: VoiceProfile, style: string, guidelines: string): VoiceProfile {
  return {
    ...p,
    style: style.trim(),
    guidelines: guidelines
      .split('\n')
      .map((l) => l.trim())
      .filter(Boolean),
  };
}
