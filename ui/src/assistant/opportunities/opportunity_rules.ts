// The reading aids' prompts and the checks on their answers: the thread summary, the catch-up
// on one relationship and the ranking of dormant conversations. Pure module.
import { error_text } from '../../bridge/invoke';
import type { ChatRequest, ContactHistoryDto, MessageDto } from '../../bridge/records';
import { local_number, plural } from '../../lib/plural';
import { text_if_string_or_number } from '../../lib/value_text';
import { aiUnavailableMessage, build_request, business_block, sender_name, two_messages } from '../ai_core';
import { strip_fences } from '../lenient_json';

export const BULLET = '"• "';

export function summary_request(agent: string, user_name: string, thread: string): ChatRequest {
  const reader = sender_name(user_name, 'the reader');
  const system =
    `You are ${agent}, ${reader}'s email assistant. Read the ENTIRE email thread below — including the quoted/forwarded ` +
    `history beneath the latest message (that is the back-story). Give ${reader} a structured brief using EXACTLY these ` +
    `labels, each followed by short ${BULLET} bullets; omit a section only if genuinely empty:\n` +
    'Thread history: (what has happened so far, briefly, in order)\n' +
    'Latest: (what the most recent message says or asks)\n' +
    'Takeaways: (the key facts, numbers, dates, decisions)\n' +
    `Actions for you: (concrete next steps ${reader} should take)\n` +
    `Be specific — use the real names, numbers and dates from the thread. Plain text, only ${BULLET} bullets and those exact labels, no other markdown.`;
  return build_request({ feature: 'summary', temperature: 0.2, maxTokens: 900, messages: two_messages(system, thread.slice(0, 10_000)) });
}

const html_words = (html: string) => html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();

/** One message of a relationship as the catch-up reads it. */
export function catch_up_item(m: MessageDto, name: string, own: readonly string[], date: (ts: number) => string): string {
  const from = (m.from_addr ?? '').toLowerCase();
  const mine = own.some((a) => a.toLowerCase() === from);
  const text = (m.body_text && m.body_text.trim() ? m.body_text : m.body_html ? html_words(m.body_html) : '') || m.snippet || '';
  return `${mine ? 'You wrote' : `${name} wrote`} · ${date(m.date_ts)} · ${m.subject}\n${text.slice(0, 900)}`;
}

export const join_items = (items: readonly string[]): string => items.join('\n\n---\n\n');

export function catch_up_request(user_name: string, name: string, email: string, items: string): ChatRequest {
  const system =
    `Summarise ${sender_name(user_name)}'s relationship with ${name} <${email}> from these emails (drawn from across all ` +
    'their inboxes): who this person is / their company, what you two discuss, any OPEN or pending items needing a reply, ' +
    `and roughly when you last spoke. 4-6 short bullet points, each starting ${BULLET}. Plain text, no markdown other than the bullet.`;
  return build_request({ feature: 'catchup', temperature: 0.2, maxTokens: 450, messages: two_messages(system, items.slice(0, 8000)) });
}

export const no_mail_with = (name: string): string => `No mail with ${name} is synced yet.`;

// ---- opportunities ----

export interface Opportunity {
  name: string;
  email: string;
  why: string;
  action: string;
  priority: string;
  /** The id of one of the scanned messages, never another one the model names. */
  msgId: number | null;
}

export function opportunity_line(m: MessageDto, date: (ts: number) => string): string {
  return (
    `[id ${m.id}] ${m.name || m.from_addr} <${m.from_addr}> · last activity ${date(m.date_ts)} · Subject: ${m.subject} · ` +
    (m.snippet ?? '').slice(0, 180)
  );
}

const TEMPLATE =
  '[{"id": <the id number>, "name": "", "email": "", "why": "one line — who they are and the commercial angle", ' +
  '"action": "the single best next step to move it toward a sale", "priority": "high|medium|low"}]';

export function opportunities_request(agent: string, user_name: string, brand_profile: string, lines: string): ChatRequest {
  const user = sender_name(user_name);
  const system =
    `You are ${agent}, ${user}'s sales assistant.\n` +
    business_block(user_name, brand_profile) +
    `Below are conversations ${user} was PART OF (they replied) that then went quiet — real relationships worth reviving. ` +
    'Pick the ones with genuine COMMERCIAL value worth re-engaging for a sale: a prospect, a buyer/distributor/importer/retailer, ' +
    'a quote in progress, or a past client who could reorder. Skip purely personal, administrative, supplier, or non-commercial ' +
    'threads. Order by revenue potential. Return ONLY a JSON array, best first, max 12: ' +
    TEMPLATE +
    '. If none are commercial, return []. JSON only, no prose.';
  return build_request({ feature: 'opportunities', temperature: 0.2, maxTokens: 1600, messages: two_messages(system, lines.slice(0, 9500)) });
}

/**
 * The ranked entries, or null when the answer cannot be read. Entries need an address or an id;
 * an id is kept only when it is one of the messages the scan sent.
 */
export function parse_ranking(answer: string, sent_ids: readonly number[]): Opportunity[] | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(strip_fences(answer));
  } catch {
    return null;
  }
  if (!Array.isArray(parsed)) return [];
  const sent = new Set(sent_ids);
  const out: Opportunity[] = [];
  for (const e of parsed as Record<string, unknown>[]) {
    if (!e || typeof e !== 'object') continue;
    const email = text_if_string_or_number(e.email).trim();
    const id = typeof e.id === 'number' ? e.id : typeof e.id === 'string' && e.id.trim() ? Number(e.id) : NaN;
    if (!email && !Number.isFinite(id)) continue;
    const priority = text_if_string_or_number(e.priority).trim().toLowerCase();
    out.push({
      name: text_if_string_or_number(e.name),
      email,
      why: text_if_string_or_number(e.why),
      action: text_if_string_or_number(e.action),
      priority: priority || 'medium',
      msgId: Number.isFinite(id) && sent.has(id) ? id : null,
    });
  }
  return out;
}

export const unreadable_text = (agent: string): string =>
  `${agent} read your conversations but its answer came back unreadable, so nothing could be ranked. Nothing is wrong with your mail. Try the scan again.`;

export const followups_failed_text = (e: unknown): string =>
  "Couldn't read your inboxes to look for dormant conversations. " + error_text(e);

const CREDENTIAL = /api key|credential|unauthor|401|403/i;

export function scan_failed_text(e: unknown, provider: string, agent: string): string {
  const t = error_text(e);
  return CREDENTIAL.test(t) ? aiUnavailableMessage(provider, agent) : "Couldn't scan for opportunities. " + t;
}

/** Whether the user wrote last and nothing came back since. */
export const unanswered = (h: ContactHistoryDto | undefined): boolean =>
  !!h && h.last_sent_ts > 0 && !(h.last_received_ts > h.last_sent_ts);

export function opportunity_figures(list: readonly Opportunity[], history: Record<string, ContactHistoryDto>) {
  return {
    worth: list.length,
    high: list.filter((o) => o.priority === 'high').length,
    unanswered: list.filter((o) => unanswered(history[o.email.toLowerCase()])).length,
  };
}

export function history_line(h: ContactHistoryDto | undefined, date: (ts: number) => string): string | null {
  if (!h || !(h.last_sent_ts > 0)) return null;
  let out = `You last wrote to them on ${date(h.last_sent_ts)}`;
  if (h.sent_count > 1) out += `, ${local_number(h.sent_count)} messages in all`;
  out += '. ';
  if (h.last_received_ts > h.last_sent_ts) out += `They answered after that, on ${date(h.last_received_ts)}.`;
  return out.trimEnd();
}

export function opportunities_intro(count: number | null, agent: string): { bold: string | null; before: string; after: string } {
  if (count != null && count > 0)
    return {
      before: 'You have ',
      bold: `${local_number(count)} ${plural(count, 'conversation', 'conversations')}`,
      after: ` you answered and nobody came back to. The buyer already knows you, so these are the warmest mail you own. ${agent} reads them and ranks the ones worth another go.`,
    };
  return {
    before: '',
    bold: null,
    after: `Buyers you already spoke to and never heard from again. They already know you, so these are the warmest mail you own. ${agent} reads them and ranks the ones worth another go.`,
  };
}

export const reengagement_instruction = (action: string): string =>
  'This is a warm RE-ENGAGEMENT of a dormant sales opportunity. Context/goal: ' +
  (action.trim() || 'revive the conversation and move it toward a deal') +
  '. Write a short, warm, personal note that references our previous exchange, adds a reason to talk now (fresh harvest / availability / a relevant update), and invites a quick reply, low-pressure, genuine, not salesy.';

/** Contact-history addresses: opportunities and leads, lower-cased, each once. */
export const history_addresses = (list: readonly Opportunity[], leads: readonly string[]): string[] => [
  ...new Set([...leads, ...list.map((o) => o.email)].map((a) => a.trim().toLowerCase()).filter(Boolean)),
];

export const LOOK_BACK = [
  { days: 180, label: '6 months' },
  { days: 365, label: '1 year' },
  { days: 730, label: '2 years' },
] as const;
