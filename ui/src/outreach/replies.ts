// A buyer's answer to an outreach touch: the reply's text from the synced message, what kind of
// answer it is (no, later or yes), the suggested plan's button, and which replies get a prepared
// answer before the user opens them. Pure rules; the wiring to the desk lives with the screens.
import type { ChatMessage } from '../bridge/records';
import { plural } from '../lib/plural';

export type ReplyKindName = 'no' | 'later' | 'yes';

export interface ReplyKind {
  kind: ReplyKindName;
  /** A day the buyer named, "YYYY-MM-DD", or null. */
  when: string | null;
}

/** The suggested plan as the desk answers it; an empty outcome counts as none. */
export interface ReplyPlanLike {
  outcome: string | null;
  when: number | null;
  quote: string;
  summary: string;
}

const CLASSIFY_CHARS = 4000;

interface ReplyMessage {
  body_text?: string | null;
  body_html?: string | null;
  snippet?: string | null;
}

/** The HTML with every tag blanked and runs of whitespace made one blank. */
export const html_as_text = (html: string): string => html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ');

/** A reply's text: the plain body, else the HTML body as text, else the snippet; trimmed. */
export function reply_text(m: ReplyMessage): string {
  if (m.body_text) return m.body_text.trim();
  if (m.body_html) return html_as_text(m.body_html).trim();
  return (m.snippet ?? '').trim();
}

/** The text the plan is read from: the plain body, else the HTML with its tags blanked, cut. */
export function plan_text(m: ReplyMessage): string {
  const text = m.body_text || (m.body_html ? html_as_text(m.body_html) : '');
  return text.slice(0, CLASSIFY_CHARS);
}

/** The earliest send time among the touches, 0 when none has one: where the search starts. */
export function search_since(touches: readonly { send_at?: number | null }[]): number {
  const times = touches.map((t) => t.send_at).filter((t): t is number => typeof t === 'number' && t > 0);
  return times.length ? Math.min(...times) : 0;
}

const NO_PHRASES = [
  'not taking on',
  'not looking',
  'not interested',
  'not expanding',
  'not in a position',
  'no thank',
  'all set',
  'work with another',
  'working with another',
  'another supplier',
  'not something we',
  'unsubscribe',
  'remove me',
];
const LATER_PHRASES = [
  'later',
  'next year',
  'next month',
  'next season',
  'next quarter',
  'in a few months',
  'keep you in mind',
  'come back to',
  'revisit',
  'touch base in',
];

/** The phrase rule used when the model cannot answer. */
export function local_reply_kind(text: string): ReplyKind {
  const t = text.slice(0, CLASSIFY_CHARS).toLowerCase();
  if (NO_PHRASES.some((p) => t.includes(p))) return { kind: 'no', when: null };
  if (LATER_PHRASES.some((p) => t.includes(p))) return { kind: 'later', when: null };
  return { kind: 'yes', when: null };
}

export const REPLY_KIND_SYSTEM =
  'You sort a buyer\'s reply to a cold sales email into exactly one kind. Return ONLY minified JSON: {"kind":"no"|"later"|"yes","when":"YYYY-MM-DD"|null}. "no" = they decline or are not interested. "later" = not now but maybe later, or they name a time. "yes" = interested, or they ask a question that deserves an answer. "when" only if they named a date or a month you can place; else null. An out-of-office is "later" with its return date.';

/** The day of a Unix millisecond time as "YYYY-MM-DD" in UTC. */
export const utc_day = (ms: number): string => new Date(ms).toISOString().slice(0, 10);

/** The classifier's messages for a reply, with today's date in UTC. */
export function reply_kind_messages(text: string, now_ms: number): ChatMessage[] {
  return [
    { role: 'system', content: REPLY_KIND_SYSTEM },
    {
      role: 'user',
      content: `Today is ${utc_day(now_ms)}.\n\nTheir reply:\n"""${text.slice(0, CLASSIFY_CHARS)}"""`,
    },
  ];
}

/** Reads the model's answer over the fallback: a known kind wins, a well-formed day is kept. */
export function parse_reply_kind(answer: string, fallback: ReplyKind): ReplyKind {
  const start = answer.indexOf('{');
  const end = answer.lastIndexOf('}');
  if (start < 0 || end < start) return fallback;
  let got: unknown;
  try {
    got = JSON.parse(answer.slice(start, end + 1));
  } catch {
    return fallback;
  }
  if (!got || typeof got !== 'object') return fallback;
  const o = got as { kind?: unknown; when?: unknown };
  const kind = o.kind === 'no' || o.kind === 'later' || o.kind === 'yes' ? o.kind : fallback.kind;
  const when = typeof o.when === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(o.when) ? o.when : null;
  return { kind, when };
}

export type KindChat = (messages: ChatMessage[]) => Promise<string>;

/** The local rule first, then the model; a failed call keeps the local rule's answer. */
export async function classify_reply_kind(text: string, ask: KindChat, now_ms: number): Promise<ReplyKind> {
  const fallback = local_reply_kind(text);
  let answer: string;
  try {
    answer = await ask(reply_kind_messages(text, now_ms));
  } catch {
    return fallback;
  }
  return parse_reply_kind(answer, fallback);
}

/** A named day at 09:00 local time, in Unix seconds; null when the day is malformed. */
export function day_at_nine(day: string | null | undefined): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec((day ?? '').trim());
  if (!m) return null;
  return Math.floor(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 9, 0, 0, 0).getTime() / 1000);
}

/** The chase a "later" reply sets: its day at 09:00 local, only while that is still ahead. */
export function later_chase_time(kind: ReplyKind, now_ms: number): number | null {
  if (kind.kind !== 'later') return null;
  const at = day_at_nine(kind.when);
  return at !== null && at * 1000 > now_ms ? at : null;
}

// ---- the suggested plan ----

/** The plan as the page uses it; an empty outcome is none, so confirming never clears one. */
export function normalise_plan(raw: unknown): ReplyPlanLike | null {
  if (!raw || typeof raw !== 'object') return null;
  const o = raw as Record<string, unknown>;
  const outcome = typeof o.outcome === 'string' && o.outcome.trim() ? o.outcome.trim() : null;
  const when = typeof o.when === 'number' && Number.isFinite(o.when) && o.when > 0 ? o.when : null;
  return {
    outcome,
    when,
    quote: typeof o.quote === 'string' ? o.quote : '',
    summary: typeof o.summary === 'string' ? o.summary : '',
  };
}

/** "✦ {summary}", " · {date}" with a chase, then " (“{quote}”), confirm". */
export const plan_button_text = (plan: ReplyPlanLike, date_of: (ts: number) => string): string =>
  `✦ ${plan.summary}${plan.when != null ? ` · ${date_of(plan.when)}` : ''} (“${plan.quote}”), confirm`;

export const PLAN_TOOLTIP = "Read from their own words. You're confirming it, not accepting it blind.";

// ---- pre-drafting ----

export const PREDRAFTS_PER_RUN = 4;

interface CandidateSequence {
  status: string;
  outcome: string | null;
  answered_at: number | null;
  agent_id: string | null;
}

/** Replies that may get a prepared answer: no outcome, not answered, and an agent behind them. */
export const predraft_candidates = <S extends CandidateSequence>(list: readonly S[]): S[] =>
  list.filter((s) => s.status === 'replied' && !s.outcome && !s.answered_at && !!s.agent_id);

/** Pre-drafting is on unless the setting is "0". */
export const predraft_enabled = (setting: string | null | undefined): boolean => setting !== '0';

/** The key of a message in the prepared-drafts map. */
export const message_key = (m: { account_id: number; folder: string; uid: number }): string =>
  `${m.account_id}:${m.folder}:${m.uid}`;

/** The thread text the reply writer reads. */
export const predraft_thread = (
  m: { name?: string | null; from_addr: string; subject: string },
  date: string,
  text: string,
): string => `From: ${m.name?.trim() || m.from_addr}\nSubject: ${m.subject}\nDate: ${date}\n\n${text}`;

// ---- the reply card ----

/** The head line under the buyer's name. */
export const reply_head_line = (address: string, pathway_label: string, sent: number): string =>
  `${address} · ${pathway_label} · replied after ${sent} touch${plural(sent, '', 'es')}`;

export const answered_line = (date: string): string => `✓ You answered on ${date}. They have not written again since.`;

/** The hand-off button's label. */
export function handoff_label(answered: boolean, prepared: boolean): string {
  if (answered) return '✦ Draft a chase';
  if (prepared) return '✦ Review the drafted reply';
  return '✦ Draft hand-off';
}

/** The hand-off button's tooltip. */
export function handoff_tooltip(answered_date: string | null, assistant: string, handoff_inbox: string | null): string {
  if (answered_date)
    return `You already answered on ${answered_date}. ${assistant} will draft a chase that refers to it rather than opening the conversation again.`;
  const from = handoff_inbox?.trim() ? `from ${handoff_inbox.trim()}` : 'from the inbox that received the reply';
  return `${assistant} drafts the hand-off ${from}, and never quotes a price`;
}

/** What the hand-off says about the inbox it answers from; null when the chosen one is connected. */
export function handoff_inbox_notice(chosen: string | null, connected: boolean): string | null {
  if (!chosen?.trim())
    return 'No hand-off inbox chosen yet. Drafting from the inbox that received the reply. Set one under Your outreach identity, or on the agent itself.';
  if (!connected) return `${chosen.trim()} isn't connected. Drafting from the inbox that received the reply instead.`;
  return null;
}

export const reply_not_found_text = (name: string) =>
  `Couldn't find ${name}'s reply in your synced mail yet. Open that inbox once and try again.`;
export const REPLY_NOT_SYNCED_TEXT = "This reply's body isn't synced yet, open that inbox once and try again.";
export const handoff_not_found_text = (name: string) =>
  `I can't find ${name}'s reply in your synced mail yet. Open that inbox once and try again.`;
export const handoff_not_opened_text = (assistant: string) =>
  `I found the reply but couldn't open it. Open it in your inbox and use ✦ Draft with ${assistant}.`;
export const back_in_sequence_text = (name: string) => `${name} is back in sequence ✓`;
export const NOT_A_REPLY_TOOLTIP =
  'Not a real reply (an out-of-office)? Put the rest of the sequence back on schedule. Already-sent touches are never re-sent.';

const OUTCOME_BADGES: Record<string, string> = {
  not_interested: 'Never contact again',
  archived: 'Archived',
  not_now: 'Not now',
  won: 'Won',
  lost: 'Lost',
  interested: 'Interested',
};
/** The outcome badge of a reply card; none for an unknown outcome. */
export const outcome_badge = (outcome: string | null | undefined): string | null =>
  outcome ? OUTCOME_BADGES[outcome] ?? null : null;
