// The rules of a playbook's emails as the editor applies them: its rhythm, the days the emails go
// on, the ceiling of eight, the opt-out line on the first email, and which business text and
// booking link an agent's emails are written from.
import type { TouchIn } from '../bridge/records';
import { plural } from '../lib/plural';

export const MAX_PLAYBOOK_EMAILS = 8;
export const NEW_EMAIL_GAP_DAYS = 5;

export const DEFAULT_FOOTER = 'If you would rather not hear from me again, just reply "stop" and I won\'t write again.';

/** "3 touches over 19 days", or "nothing written yet" for a playbook without emails. */
export function playbook_rhythm(emails: readonly { day_offset: number }[]): string {
  if (!emails.length) return 'nothing written yet';
  const n = emails.length;
  const d = Math.max(1, ...emails.map((e) => e.day_offset));
  return `${n} ${plural(n, 'touch', 'touches')} over ${d} ${plural(d, 'day', 'days')}`;
}

/** The day an entered value stands for: rounded, 1 when empty, held to 1..365. */
export function day_of_entry(entry: string | number | null | undefined): number {
  const text = typeof entry === 'string' ? entry.trim() : entry;
  const n = text === '' || text === null || text === undefined ? 1 : Math.round(Number(text));
  return Number.isFinite(n) ? Math.min(365, Math.max(1, n)) : 1;
}

/** The emails ordered by day and numbered 1, 2, … in that order: the cadence as it is saved. */
export const cadence_of = (emails: readonly TouchIn[]): TouchIn[] =>
  [...emails].sort((a, b) => a.day_offset - b.day_offset).map((e, i) => ({ ...e, step: i + 1 }));

/** One email moved to another day, or the refusal when another email is already on that day. */
export function change_day(
  emails: readonly TouchIn[],
  step: number,
  entry: string | number | null | undefined,
): { cadence: TouchIn[] } | { refused: string } {
  const day = day_of_entry(entry);
  if (emails.some((e) => e.step !== step && e.day_offset === day)) return { refused: `There is already an email on day ${day}.` };
  return { cadence: cadence_of(emails.map((e) => (e.step === step ? { ...e, day_offset: day } : e))) };
}

/** A blank email five days after the last one, or the refusal at the ceiling. */
export function add_email(emails: readonly TouchIn[], assistant: string): { cadence: TouchIn[]; text: string } | { refused: string } {
  if (emails.length >= MAX_PLAYBOOK_EMAILS) {
    return { refused: '8 emails is the ceiling. Past that it reads as harassment, not follow-up.' };
  }
  const day = Math.max(0, ...emails.map((e) => e.day_offset)) + NEW_EMAIL_GAP_DAYS;
  return {
    cadence: cadence_of([...emails, { step: emails.length + 1, day_offset: day, subject: '', body: '' }]),
    text: `Added an email on day ${day}. Write it, or have ${assistant} rewrite the whole sequence.`,
  };
}

export const REMOVED_TEXT = 'Removed. Sequences already drafted or running are untouched.';

/** After the assistant wrote a playbook that still holds a stand-in such as "[Calendar Link]". */
export const playbook_placeholder_text = (assistant: string, label: string, step: number, placeholder: string): string =>
  `${assistant} wrote your ${label} sequence, but email ${step} still says "${placeholder}", a stand-in for words nobody filled in. Write the real words in its place: a draft that still holds it is held back and never sent.`;

/** The same for every stand-in the playbook holds, each named with its email. */
export function playbook_placeholders_text(
  assistant: string,
  label: string,
  found: readonly { step: number; placeholder: string }[],
): string {
  if (found.length === 1) return playbook_placeholder_text(assistant, label, found[0].step, found[0].placeholder);
  const named = found.map((f) => `email ${f.step} "${f.placeholder}"`).join(', ');
  return `${assistant} wrote your ${label} sequence, but it still holds ${found.length} stand-ins for words nobody filled in: ${named}. Write the real words in their place: a draft that still holds one is held back and never sent.`;
}

/**
 * What the assistant says once it has written a playbook: every stand-in left in it, and every
 * figure, price, phone number, address or link that none of the desk's facts hold, since a draft
 * written from it would be held at Start for either. Null when it holds neither.
 */
export function playbook_written_warning(
  assistant: string,
  label: string,
  stand_ins: readonly { step: number; placeholder: string }[],
  unfounded: readonly { text: string }[],
): string | null {
  if (!unfounded.length) return stand_ins.length ? playbook_placeholders_text(assistant, label, stand_ins) : null;
  const named = unfounded.map((f) => `"${f.text}"`).join(', ');
  const verb = unfounded.length === 1 ? 'is' : 'are';
  const facts = `mentions ${named}, which ${verb} not in ${assistant}'s facts`;
  const fix = `edit the email, or add the fact to the agent's brief: a draft that mentions ${unfounded.length === 1 ? 'it' : 'one'} is held at Start for you to check.`;
  if (!stand_ins.length) return `${assistant} wrote your ${label} sequence, but it ${facts}. Check each: ${fix}`;
  return `${playbook_placeholders_text(assistant, label, stand_ins)} It also ${facts}. Check each: ${fix}`;
}

const comparable = (s: string) => s.replace(/\s+/g, ' ').trim().toLowerCase();

/** The user's opt-out line at the end of the first email, once, however the writer spaced it. */
export function append_opt_out_line(touches: readonly TouchIn[], line: string | null | undefined): TouchIn[] {
  const text = (line ?? '').trim();
  if (!text || !touches.length) return [...touches];
  const first = touches.reduce((a, b) => (b.step < a.step ? b : a));
  if (comparable(first.body).includes(comparable(text))) return [...touches];
  return touches.map((t) => (t === first ? { ...t, body: `${t.body.trimEnd()}\n\n${text}` } : t));
}

export interface AgentWritingSources {
  /** The agent open in the detail view, whose own settings are loaded. */
  is_open: boolean;
  own_brand_profile?: string | null;
  products?: string | null;
  brand_profile?: string | null;
  /** `undefined` when the agent has no booking link setting of its own. */
  own_booking_link?: string | null;
  booking_link?: string | null;
}

/** What the agent's emails say about the seller: its own profile, else its products, else the global one. */
export function business_text_for_agent(s: AgentWritingSources): string {
  const own = (s.own_brand_profile ?? '').trim();
  if (s.is_open && own) return own;
  return (s.products ?? '').trim() || (s.brand_profile ?? '');
}

/** The booking link the agent's emails may give: its own, else the global one. */
export function booking_link_for_agent(s: AgentWritingSources): string {
  const own = (s.own_booking_link === undefined ? s.booking_link ?? '' : s.own_booking_link ?? '').trim();
  if (s.is_open && own) return own;
  return s.booking_link ?? '';
}

export interface StatSequence {
  pathway: string;
  agent_id?: string | null;
  lead_email: string;
  status: string;
  touches: readonly { step: number; status: string }[];
}

/** Sent and replied counts of an agent's playbook: its sequences with any touch sent. */
export function playbook_stats(
  key: string,
  agent_id: string,
  sequences: readonly StatSequence[],
): { sent: number; replied: number } {
  const sent = sequences.filter((s) => s.pathway === key && s.agent_id === agent_id && s.touches.some((t) => t.status === 'sent'));
  return { sent: sent.length, replied: sent.filter((s) => s.status === 'replied').length };
}

/**
 * One step's counts among the pathway's sequences owned by the agent: sent when that step went
 * out, replied when the reply came after it was the last step sent.
 */
export function step_stats(
  key: string,
  step: number,
  owned: readonly StatSequence[],
): { sent: number; replied: number } {
  let sent = 0;
  let replied = 0;
  for (const s of owned) {
    if (s.pathway !== key) continue;
    const steps = s.touches.filter((t) => t.status === 'sent').map((t) => t.step);
    if (steps.includes(step)) sent++;
    if (s.status === 'replied' && steps.length && Math.max(...steps) === step) replied++;
  }
  return { sent, replied };
}

/** Nothing came back after three or more sends. */
export const is_dead = (c: { sent: number; replied: number }): boolean => c.sent >= 3 && c.replied === 0;
