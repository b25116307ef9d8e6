// A second, shorter run for buyers who went through every touch and never answered, and what
// follows a second silence: parking them for about six months or closing them. The rules here
// are pure; the two copied touches, the wait, the repeats and the texts of the panels.
import type { TouchIn } from '../bridge/records';
import { plural } from '../lib/plural';
import { HOOK_MARKER } from './hook';
import { runs_of } from './conversations';

/** Six weeks: the least time between a sequence's last sent touch and its second run. */
export const SECOND_RUN_WAIT_S = 42 * 86_400;
/** Parking lasts 182 days. */
export const PARK_S = 182 * 86_400;

interface RunTouch {
  status: string;
  sent_at?: number | null;
  subject?: string;
  body?: string;
}

interface RunSequence {
  status: string;
  outcome: string | null;
  runs?: number | null;
  touches: readonly RunTouch[];
}

/** The latest sent time among the sequence's sent touches, or null when none went out. */
export function last_sent(s: RunSequence): number | null {
  let best: number | null = null;
  for (const t of s.touches) if (t.status === 'sent' && t.sent_at && (best === null || t.sent_at > best)) best = t.sent_at;
  return best;
}

/** Past the wait: its last sent touch is more than six weeks old. */
export const past_wait = (s: RunSequence, now_s: number): boolean => {
  const last = last_sent(s);
  return last !== null && now_s - last > SECOND_RUN_WAIT_S;
};

export interface SecondRunSplit<S> {
  ready: S[];
  too_recent: number;
  without_copy: number;
}

/** Splits the spent sequences with fewer than two runs into ready, too recent and without copy. */
export function split_second_runs<S extends RunSequence>(
  spent: readonly S[],
  now_s: number,
  has_copy: (s: S) => boolean,
): SecondRunSplit<S> {
  const out: SecondRunSplit<S> = { ready: [], too_recent: 0, without_copy: 0 };
  for (const s of spent) {
    if (runs_of(s) >= 2) continue;
    if (!past_wait(s, now_s)) out.too_recent++;
    else if (!has_copy(s)) out.without_copy++;
    else out.ready.push(s);
  }
  return out;
}

/** Whether any template of the copy opens on a hook sentence still to be written. */
export const holds_hook = (copy: readonly { body?: string | null; subject?: string | null }[]): boolean =>
  copy.some((t) => (t.body ?? '').includes(HOOK_MARKER) || (t.subject ?? '').includes(HOOK_MARKER));

/** The first two emails of the copy, numbered 1 and 2, on days 0 and 6. */
export function second_run_copy(copy: readonly TouchIn[]): TouchIn[] {
  return [...copy]
    .sort((a, b) => a.step - b.step)
    .slice(0, 2)
    .map((t, i) => ({ step: i + 1, day_offset: i === 0 ? 0 : 6, subject: t.subject, body: t.body }));
}

export const sent_subjects = (s: RunSequence): string[] =>
  s.touches.filter((t) => t.status === 'sent').map((t) => t.subject ?? '');

/** The copy's touches whose trimmed body is word for word one already sent. */
export function repeats(copy: readonly { body: string }[], s: RunSequence): number {
  const sent = new Set(s.touches.filter((t) => t.status === 'sent').map((t) => (t.body ?? '').trim()));
  return copy.filter((t) => sent.has(t.body.trim())).length;
}

/** The replan pathway: the sequence's, or the one other pathway every template of the agent shares. */
export function replan_pathway(pathway: string, agent_templates: readonly { pathway_key: string }[]): string {
  if (agent_templates.some((t) => t.pathway_key === pathway)) return pathway;
  const keys = new Set(agent_templates.map((t) => t.pathway_key));
  return keys.size === 1 ? [...keys][0] : pathway;
}

/** The outcome and chase of parking: not now, and a chase exactly 182 days from now. */
export const park_until = (now_s: number): number => now_s + PARK_S;

// ---- texts ----

export const panel_closed_text = (n: number) => `${n} buyer${plural(n, '', 's')} went through every email and never answered.`;

export function panel_open_text(e: number, r: number, c: number): string {
  let t = `${e} ready for a second run`;
  if (r) t += `, ${r} heard from you less than six weeks ago and wait`;
  if (c) t += `, ${c} have no agent copy to write from`;
  return `${t}.`;
}

export const example_note = (personalised: boolean) =>
  personalised
    ? '(written for them, opening on a reason to write now)'
    : "(the agent's own copy, shortened; no AI available for a fresh opener)";

export const NOTHING_TO_SCHEDULE_TEXT =
  'Nothing can be scheduled yet: nobody is past the six-week wait, or there is no copy to write from.';
export const PANEL_FOOT =
  'Each buyer gets their own two emails, written as drafts. Nothing sends until you press Start, and you can edit any of them first. Nothing already sent is touched.';

export const writing_progress = (done: number, e: number) => `Writing ${done} of ${e}…`;

export function second_runs_written_text(n: number, f: number): { kind: 'ok' | 'err'; text: string } {
  const head = f
    ? `Second run written for ${n} buyer${plural(n, '', 's')}, ${f} could not be written.`
    : `Second run written for ${n} buyer${plural(n, '', 's')}.`;
  return {
    kind: f ? 'err' : 'ok',
    text: `${head} Nothing has gone out: open any of them under "Written, waiting for you to start them" to edit, then press Start.`,
  };
}

export const REPLAN_TITLE = 'They never answered. Read what a second run would send before it goes anywhere.';

export const replan_head_text = (name: string, n: number, s: number) =>
  `A second run at ${name}: ${n} new touch${plural(n, '', 'es')} appended after the ${s} already sent. Nothing already delivered is re-sent, and this stops itself the moment they reply.`;

export const repeats_text = (r: number) =>
  `⚠ ${r} of these ${r === 1 ? 'is' : 'are'} word-for-word what they already ignored.`;
export const repeats_advice = (assistant: string) =>
  `Rewrite the sequence on the agent's Tuning tab first. ${assistant} will write it again from your business description, and this preview updates.`;

/** The replan panel without a copy. */
export function no_copy_panel(route_label: string, agent: string | null): string[] {
  if (agent) return [`The ${route_label} route has no copy.`, `Write it on ${agent}'s Tuning tab first. There is nothing to send.`];
  return [
    'This buyer belongs to no agent. A playbook belongs to an agent, so there is nothing to write a second run from. Pick an agent on their row in Buyers first.',
  ];
}

/** What pressing Start says without a copy. */
export const no_copy_start_text = (agent: string | null) =>
  agent
    ? `${agent} has no emails written. Write them on its Tuning tab first.`
    : 'This buyer belongs to no agent, so there is no playbook to write a second run from. Pick an agent on their row in Buyers first.';

export const replanned_text = (n: number, name: string) =>
  `Replanned, ${n} new touch${plural(n, '', 'es')} to ${name}, starting shortly. Everything already sent is untouched.`;

export const PARK_TITLE = 'Marks them not now, with a chase in six months. Nothing is sent meanwhile.';
export const CLOSE_TITLE = 'Closes them. They are never written to again.';
export const parked_text = (name: string) => `Parked ${name} for six months. They come back as a chase on that date.`;
export const closed_text = (name: string) => `Closed ${name}. They will not be written to again.`;
