// Texts and rules of the Agents view and its cards. Pure.
import type { AgentCard } from '../bridge/records';
import { plural } from '../lib/plural';
import type { AgentStats, AgentTotals } from './figures';
import { agent_grade } from './figures';

const STATUS_LABELS: Record<string, string> = {
  draft: 'Not started',
  approved: 'Approved',
  activation_requested: 'Activating',
  active: 'Live',
  paused: 'Paused',
};
/** The label of an agent's status; a value the desk does not know is shown as it comes. */
export const status_label = (status: string): string => STATUS_LABELS[status] ?? status;

export const companies = (n: number) => plural(n, 'company', 'companies');

/** The market line of a card with its hover title. */
export function market_line(markets: readonly string[] | null | undefined): { text: string; title: string } {
  const m = (markets ?? []).filter((x) => x);
  if (!m.length) return { text: 'Market not set', title: '' };
  return { text: m.length > 1 ? `${m[0]} +${m.length - 1} more` : m[0], title: m.join(' · ') };
}

export interface FindsState {
  seen: number;
  new_finds: number;
  /** The seen count to store, when it changed. */
  store: number | null;
}

/** New finds of a freshly arrived list against the finds already seen. */
export function update_finds(list: readonly Pick<AgentCard, 'found'>[], seen: number): FindsState {
  if (!list.length) return { seen, new_finds: 0, store: null };
  const total = list.reduce((n, a) => n + (a.found ?? 0), 0);
  if (seen === 0 && total > 0) return { seen: total, new_finds: 0, store: total };
  return { seen, new_finds: Math.max(0, total - seen), store: null };
}

/** Marking the finds seen: the total becomes the seen count when it differs. */
export function mark_seen(list: readonly Pick<AgentCard, 'found'>[] | null, seen: number): FindsState | null {
  if (!list || !list.length) return null;
  const total = list.reduce((n, a) => n + (a.found ?? 0), 0);
  if (total === seen) return null;
  return { seen: total, new_finds: 0, store: total };
}

export const finds_notice = (n: number) => ({
  id: `agents-waiting-${n}`,
  kind: 'agents',
  title: `Your agents found ${n} new ${companies(n)}`,
  body: 'Not all of them will be ready for you: some are still being checked. Whatever is cleared is waiting to be released, and nothing is sent until you do it.',
  action_label: 'See what is ready',
  action: 'agents',
});
export const finds_toast = (n: number) => `Your agents found ${n} new ${companies(n)}. Release the cleared ones to start sequences.`;

export type CardGrade =
  | { kind: 'just_started'; text: string }
  | { kind: 'gathering'; text: string }
  | { kind: 'stars'; filled: number; label: string; title: string; target_text: string };

/** The grade line of a card. */
export function card_grade(card: Pick<AgentCard, 'researching' | 'found' | 'contacted' | 'replied' | 'target'>): CardGrade {
  if (card.researching && !card.found) return { kind: 'just_started', text: 'Just started' };
  const g = agent_grade(card);
  if (g.band === 'gathering')
    return { kind: 'gathering', text: `Gathering data: ${g.needed} more contacted, ${card.contacted || 0} so far` };
  return {
    kind: 'stars',
    filled: g.stars,
    label: g.label,
    title: `${g.label}, ${g.stars} out of 5`,
    target_text: card.target > 0 ? ` · ${card.target} buyers/week` : '',
  };
}

export const your_move = (s: Pick<AgentStats, 'waiting_to_start' | 'replies_waiting'>) => s.waiting_to_start + s.replies_waiting;

/** "3 to start · 1 reply to decide." or empty when nothing waits. */
export function your_move_parts(s: Pick<AgentStats, 'waiting_to_start' | 'replies_waiting'>): string {
  const parts: string[] = [];
  if (s.waiting_to_start > 0) parts.push(`${s.waiting_to_start} to start`);
  if (s.replies_waiting > 0) parts.push(`${s.replies_waiting} ${plural(s.replies_waiting, 'reply', 'replies')} to decide`);
  return parts.length ? parts.join(' · ') + '.' : '';
}

export function uploaded_line(n: number): string {
  return n > 0 ? `${n} ${plural(n, 'contact', 'contacts')} you uploaded yourself, kept separate from what this agent found.` : '';
}

/** The bounce line at the foot of a card's figures. */
export function bounce_line(researching: boolean, s: Pick<AgentStats, 'in_sequence' | 'hard' | 'soft' | 'unclassified'>): string {
  if (researching) return "Looking for more buyers right now. This week's batch is still running.";
  if (s.in_sequence === 0) return 'Not in a sequence yet, so nothing has been sent from here.';
  return `Bounces: ${s.hard} hard · ${s.soft} soft` + (s.unclassified > 0 ? ` · ${s.unclassified} unclassified` : '');
}

export const card_foot = (replies_waiting: number) =>
  replies_waiting > 0 ? `✦ ${replies_waiting} ${plural(replies_waiting, 'reply', 'replies')} to review →` : 'Open agent →';

export const researching_line = (markets: readonly string[]) => `Looking through ${markets[0] || 'your market'} now.`;

/** The desk row's three figures. */
export function desk_figures(t: AgentTotals): string[] {
  return [
    `${t.agents} ${plural(t.agents, 'agent', 'agents')}`,
    `${t.researched == null ? '—' : t.researched} researched`,
    `${t.delivered == null ? '—' : t.delivered} qualified`,
  ];
}

/** The replies strip: one agent gets a button, several a plain line. */
export function replies_strip(
  waiting: readonly { id: string; name: string; n: number }[],
): { kind: 'one'; id: string; count: string; open: string } | { kind: 'many'; text: string } | null {
  const w = waiting.filter((x) => x.n > 0);
  if (!w.length) return null;
  if (w.length === 1)
    return { kind: 'one', id: w[0].id, count: `${w[0].n} ${plural(w[0].n, 'reply', 'replies')}`, open: `Open ${w[0].name} →` };
  const n = w.reduce((s, x) => s + x.n, 0);
  return { kind: 'many', text: `${n} replies waiting on your decision, across ${w.map((x) => x.name).join(', ')}. Open the one you want to answer.` };
}
