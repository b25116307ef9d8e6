// The rules and texts of a sequence's life on the page: state labels, each touch's status line,
// which buyers are ready to write to, chase times, and what Draft all and Start all report.
import { owning_agent, type OwnerCandidate } from '../agents/ownership';
import { short_time } from '../lib/time_format';
import { plural } from '../lib/plural';
import { blocked_by_failed_step, failed_touch_line, type TroubleDiagnosis, type TroubleTouch } from '../trouble/send_trouble';

const STATE_LABELS: Record<string, string> = {
  draft: 'Draft',
  active: 'Running',
  paused: 'Paused',
  replied: 'Replied: stopped',
  stopped: 'Stopped',
  done: 'Completed',
  bounced: 'Bounced, stopped',
};

/** The badge of a sequence's state; an unknown state shows as written. */
export const sequence_state_label = (status: string): string => STATE_LABELS[status] ?? status;

export interface StatusTouch extends TroubleTouch {
  send_at?: number | null;
}

/** The one-line status of a touch on its card. */
export function touch_status_text(
  touch: StatusTouch,
  touches: readonly StatusTouch[],
  now_ms: number,
  diagnosis: TroubleDiagnosis | null = null,
): string {
  switch (touch.status) {
    case 'sent':
      return touch.sent_at ? `Sent ${short_time(touch.sent_at, now_ms)}` : 'Sent';
    case 'sending':
      return 'Sending…';
    case 'stopped': {
      const why = touch.last_error ?? '';
      return why.startsWith('Not sent:') || why.startsWith('Held:') ? why : 'Cancelled';
    }
    case 'failed':
      return failed_touch_line(touch, diagnosis, now_ms);
  }
  const waits_for = blocked_by_failed_step(touch, touches);
  if (waits_for !== null) return `Waits for Day ${waits_for} to go out`;
  if (touch.status === 'scheduled' && touch.send_at) return `Scheduled ${short_time(touch.send_at, now_ms)}`;
  return 'Draft';
}

export interface ReadyLead {
  email: string;
  status: string;
  agent_id?: string | null;
  replied_at?: number | null;
  outcome?: string | null;
}

const NOT_READY_STATUSES = new Set(['in_sequence', 'bounced', 'done', 'replied', 'stopped']);

/** A buyer of this agent that has never been written to, never answered and was not refused. */
export function is_ready_lead(lead: ReadyLead, agent_id: string, agents: readonly OwnerCandidate[]): boolean {
  if (owning_agent(agents, lead.agent_id, lead.email)?.id !== agent_id) return false;
  if (NOT_READY_STATUSES.has(lead.status) || lead.replied_at) return false;
  return lead.outcome !== 'not_interested' && lead.outcome !== 'archived';
}

interface EndedSequence {
  status: string;
  outcome?: string | null;
}

/** Ran through every touch with no outcome and no reply from the lead (when it is loaded). */
export const is_spent = (s: EndedSequence, lead: { replied_at?: number | null } | null | undefined): boolean =>
  s.status === 'done' && !s.outcome && !lead?.replied_at;

/** Finished or stopped with no outcome and no reply: it may be replanned. */
export const is_closed_without_answer = (s: EndedSequence, lead: { replied_at?: number | null } | null | undefined): boolean =>
  (s.status === 'done' || s.status === 'stopped') && !s.outcome && !lead?.replied_at;

export const CHASE_PRESETS: readonly { label: string; days: number }[] = [
  { label: 'in 3 days', days: 3 },
  { label: 'next week', days: 7 },
  { label: 'in 2 weeks', days: 14 },
  { label: 'in a month', days: 30 },
  { label: 'in 3 months', days: 90 },
  { label: 'next year', days: 365 },
];

/** Today plus `days` at 09:00 local time, in Unix seconds. */
export function chase_time(days: number, now_ms: number): number {
  const d = new Date(now_ms);
  return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate() + days, 9, 0, 0, 0).getTime() / 1000);
}

/** What Draft all says when nobody can be drafted. */
export function nothing_to_draft_text(agent: string, waiting_without_playbook: number, assistant: string): string {
  const who = agent.trim() || 'This agent';
  if (waiting_without_playbook > 0) {
    const w = waiting_without_playbook;
    return `Nothing to draft. ${who} has no emails written yet, so its ${w} waiting buyer${plural(w, '', 's')} cannot be written to. Open Tuning and let ${assistant} write them.`;
  }
  return `Every buyer ${who} found already has a sequence.`;
}

export interface DraftAllCounts {
  drafted: number;
  failed: number;
  personalised: number;
  /** Ready leads without a playbook. */
  no_playbook: number;
  /** Hook leads for whom no opening sentence could be written. */
  hook_skipped: number;
}

export function draft_all_summary(c: DraftAllCounts, assistant: string, language: string): { kind: 'ok' | 'err'; text: string } {
  let text = `Drafted ${c.drafted} sequence${plural(c.drafted, '', 's')}`;
  if (c.failed) text += ` · ${c.failed} failed`;
  if (c.personalised) text += ` · ${c.personalised} personalised from ${assistant}'s research, in ${language}`;
  const skips: string[] = [];
  if (c.no_playbook) skips.push(`${c.no_playbook} skipped (no emails written for them yet)`);
  if (c.hook_skipped) {
    skips.push(
      `${c.hook_skipped} skipped (no line about them could be sourced from their own website, so nothing is written to them)`,
    );
  }
  if (skips.length) text += ` · ${skips.join(' · ')}`;
  return { kind: c.failed ? 'err' : 'ok', text: `${text}. Review in Conversations, or hit ▶ Start all.` };
}

export const NO_DRAFTS_TEXT = 'No drafted sequences to start. Hit ✦ Draft all first.';

export const all_held_text = (held: number, assistant: string): string =>
  `All ${held} drafts mention a figure, price or link that is not in ${assistant}'s facts. Open each one, check it, and press Start.`;

export interface StartAllCounts {
  started: number;
  held: number;
  failed: number;
  first_error: string;
  /** Drafts held for a stand-in left in an email, the first such stand-in, and whose they are. */
  unfilled?: number;
  placeholder?: string;
  held_names?: readonly string[];
}

/** The buyers whose drafts were held, the first three by name. */
const held_names_text = (names: readonly string[] | undefined): string => {
  if (!names?.length) return '';
  const shown = names.slice(0, 3).join(', ');
  return names.length > 3 ? ` Held: ${shown} and ${names.length - 3} more.` : ` Held: ${shown}.`;
};

const REDRAFT_HINT = ' Put the real words in the playbook, then press "Re-draft held" to write them all again at once.';

export const NO_HELD_DRAFTS_TEXT = 'No draft is held for a stand-in.';

/** Re-drafting refused: the playbook itself still holds the stand-in. */
export const playbook_still_held_text = (step: number, placeholder: string): string =>
  `The playbook's email ${step} still says "${placeholder}". Write the real words there first; re-drafting now would hold every draft again.`;

export const redrafted_text = (drafted: number, failed: number): string =>
  `Re-drafted ${drafted} ${plural(drafted, 'draft', 'drafts')} from the playbook.` +
  (failed ? ` ${failed} couldn't be written; they are as they were.` : ' Read them, then press Start all.');

/** The toast and card note of a start held for a stand-in the writer left in an email. */
export const placeholder_held_text = (name: string, step: number, placeholder: string): string =>
  `Held: email ${step} to ${name} still says "${placeholder}", a stand-in that was never filled in. Write the real words in its place, then press Start.`;

const unfilled_text = (n: number, placeholder: string, names?: readonly string[]) =>
  (n === 1
    ? ` 1 held back: an email still says "${placeholder}", a stand-in that was never filled in.`
    : ` ${n} held back: their emails still hold stand-ins such as "${placeholder}" that were never filled in.`) +
  held_names_text(names) +
  REDRAFT_HINT;

/** Start all when every draft was held; the facts check's sentence alone when only it held them. */
export function all_held_start_text(c: StartAllCounts, assistant: string): string {
  if (!c.unfilled) return all_held_text(c.held, assistant);
  let text = `Nothing started.${unfilled_text(c.unfilled, c.placeholder ?? '', c.held_names)}`;
  if (c.held === 1) text += ` 1 more mentions a figure, price or link not in ${assistant}'s facts.`;
  else if (c.held > 1) text += ` ${c.held} more mention a figure, price or link not in ${assistant}'s facts.`;
  return text;
}

/** What Start all reports once it has run over the drafts that were not held. */
export function start_all_text(c: StartAllCounts, assistant: string): string {
  if (!c.started) return c.first_error || "Couldn't start the sequences.";
  let text = `Started ${c.started} sequence${plural(c.started, '', 's')}, touch 1 goes out shortly from each agent's own outreach inbox, the rest on schedule, and each stops the moment its lead replies.`;
  if (c.held === 1) {
    text += ` 1 held back: it mentions a figure, price or link not in ${assistant}'s facts. Open it and press Start to see what.`;
  } else if (c.held > 1) {
    text += ` ${c.held} held back: they mention a figure, price or link not in ${assistant}'s facts. Open each and press Start to see what.`;
  }
  if (c.unfilled) text += unfilled_text(c.unfilled, c.placeholder ?? '', c.held_names);
  if (c.failed) text += ` (${c.failed} couldn't start: ${c.first_error})`;
  return text;
}

const quoted_findings = (findings: readonly { text: string }[]) => findings.map((f) => `"${f.text}"`).join(', ');

/** The toast of a start held by the facts check. */
export const held_start_text = (name: string, findings: readonly { text: string }[], assistant: string): string =>
  `Held: the emails to ${name} mention ${quoted_findings(findings)}, which is not in ${assistant}'s facts. Open the draft to check it.`;

/** The card's note under a held start. */
export const held_card_text = (findings: readonly { text: string }[], assistant: string): string =>
  `These emails mention something that is not in ${assistant}'s facts: ${quoted_findings(findings)}. Edit the email, or add the fact to the agent's brief, then press Start again.`;

/** The toast of a started sequence; the mailbox is left out when no sender is known. */
export const live_text = (name: string, mailbox: string | null | undefined): string =>
  `Live. Touch 1 to ${name} goes out shortly${mailbox ? ` from ${mailbox}` : ''}, the rest on schedule. It stops itself the moment they reply.`;
