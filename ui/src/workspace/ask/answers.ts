// Answers from the user's own mail, calendar and to-dos: the emails found by meaning and by
// keyword, the best five read in full, the recent inbox, the coming fortnight and open to-dos.
import { get_message, list_events, list_messages, list_todos, read_attachment_text, search_messages } from '../../bridge/commands';
import type { ChatRequest, EventDto, MessageDto } from '../../bridge/records';
import { DEFAULT_MODEL, build_request } from '../../assistant/ai_core';
import { search_mail_by_meaning } from '../../assistant/embedding_index';
import { keywords, merge_unique, model_time, now_line, person_of, recent_history, type Turn } from './ask_rules';
import { brief_prompt, last_contact_prompt, ordinary_prompt } from './prompts';

export type QuestionKind = 'brief' | 'last' | 'ordinary';

const BRIEF = /\b(?:brief|my day|priorit|focus|catch me up|start my day|game ?plan)\b/i;
const NEEDS_NOW = /\bwhat\b.*\bneeds?\b.*\b(?:attention|doing|handle|tackle)\b.*\b(?:today|now|first)\b/i;
const LAST = /\b(?:last|latest|recent|recently)\b/i;
const TALK = /\b(?:hear|heard|email|message|mail|spoke|speak|talk|wrote|conversation|exchange|contact|reach)/i;
const WITH = /\b(?:from|with|to)\b/i;

export function question_kind(text: string): QuestionKind {
  if (BRIEF.test(text) || NEEDS_NOW.test(text)) return 'brief';
  if (LAST.test(text) && TALK.test(text) && WITH.test(text)) return 'last';
  return 'ordinary';
}

/** A query without search operators and quote marks. */
export const clean_query = (query: string): string =>
  query
    .replace(/\b(?:from|to|subject|cc|bcc|has|is|in|after|before|label):/gi, ' ')
    .replace(/["'‘’“”]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();

/** The keyword search's terms in the order they are tried: at most 10, distinct. */
export function search_terms(user_text: string, query: string, last_texts: readonly string[]): string[] {
  const cleaned = clean_query(query);
  const terms: string[] = [];
  if (cleaned && cleaned.split(' ').length <= 4) terms.push(cleaned);
  terms.push(keywords(user_text));
  const pool = `${keywords(user_text)} ${keywords(last_texts.join(' '))}`;
  terms.push(...pool.split(/\s+/).filter((w) => w.length > 2));
  terms.push(cleaned);
  return [...new Set(terms.filter(Boolean))].slice(0, 10);
}

const ATTACHMENT_WORDS =
  /\b(?:attach|attachment|pdf|document|doc|file|invoice|contract|quote|quotation|spreadsheet|excel|slide|slides|deck|cv|resume|proposal)\b/i;
export const wants_attachments = (text: string): boolean => ATTACHMENT_WORDS.test(text);

const on = (v: boolean | number | null | undefined) => v === true || v === 1;
const sender = (m: MessageDto) => m.name?.trim() || m.from_addr;

/** A message's text for the model: its plain body, else its HTML without tags, else its snippet. */
export function body_for_model(m: MessageDto): string {
  if (m.body_text && m.body_text.trim()) return m.body_text;
  if (m.body_html && m.body_html.trim()) return m.body_html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
  return m.snippet ?? '';
}

export function email_block(m: MessageDto, n: number, attachment: string): string {
  let out = `Email ${n} — From: ${sender(m)} · ${model_time(m.date_ts)} · Subject: ${m.subject}\n${body_for_model(m).slice(0, 1300)}`;
  const att = attachment.trim();
  if (att) out += `\n[Attachment contents]\n${att.slice(0, 6000)}`;
  return out;
}

export const timeline = (inbox: readonly MessageDto[]): string =>
  inbox
    .slice(0, 25)
    .map((m) => `• ${model_time(m.date_ts)} — ${sender(m)}: ${m.subject}`)
    .join('\n');

export function event_when(e: EventDto): string {
  const d = new Date(e.start_ts * 1000);
  return e.all_day
    ? d.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' }) + ' (all day)'
    : d.toLocaleString(undefined, { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function calendar_block(events: readonly EventDto[]): string {
  if (!events.length) return '';
  return (
    'UPCOMING CALENDAR (next 14 days):\n' +
    events
      .slice(0, 20)
      .map((e) => `• ${event_when(e)} — ${e.summary}${e.location ? ' @ ' + e.location : ''}`)
      .join('\n')
  );
}

export function todo_block(todos: readonly MessageDto[], user: string): string {
  if (!todos.length) return '';
  return (
    `OPEN TO-DOS (${todos.length} emails ${person_of(user)} is tracking as unread work; a few newest):\n` +
    todos
      .slice(0, 8)
      .map((m) => `• ${sender(m)}: ${m.subject}`)
      .join('\n')
  );
}

export function answer_context(blocks: readonly string[], line: string, calendar: string, todos: string): string {
  let out = 'EMAILS (most relevant, full text):\n' + blocks.join('\n\n---\n\n');
  if (line) out += '\n\n---\nRECENT INBOX (newest first, all senders):\n' + line;
  if (calendar) out += '\n\n---\n' + calendar;
  if (todos) out += '\n\n---\n' + todos;
  return out;
}

export interface AnswerSetting {
  name: string;
  user: string;
  model: string;
  now_ms: number;
  history: readonly Turn[];
}

export function answer_request(kind: QuestionKind, s: AnswerSetting, user_text: string, context: string): ChatRequest {
  const now = now_line(s.now_ms);
  const person = person_of(s.user);
  const system =
    kind === 'brief' ? brief_prompt(s.name, person, now) : kind === 'last' ? last_contact_prompt(s.name, person, now) : ordinary_prompt(s.name, person, now);
  return build_request({
    feature: 'ask',
    model: s.model || DEFAULT_MODEL,
    temperature: 0.2,
    maxTokens: kind === 'brief' ? 900 : 700,
    messages: [
      { role: 'system', content: system },
      ...recent_history(s.history),
      { role: 'user', content: `(Context for "${user_text}":)\n${context}` },
    ],
  });
}

export const NOTHING_FOUND =
  "I couldn't find anything about that in your synced mail. If it's in an inbox I haven't fully pulled yet, open that inbox once and ask me again.";
export const NOT_SUMMARISED = "I found the emails but couldn't summarise them.";

const list_or_none = <T>(p: Promise<T[]>): Promise<T[]> => p.then((v) => (Array.isArray(v) ? v : []), () => []);

async function keyword_hits(terms: readonly string[]): Promise<MessageDto[]> {
  for (const term of terms) {
    const hits = await list_or_none(search_messages(term, 12, { offset: 0, direction: 'all', wholeWord: false }));
    if (hits.length) return hits;
  }
  return [];
}

export interface AnswerDeps {
  provider: string;
  status: (text: string) => void;
  chat: (req: ChatRequest) => Promise<string>;
}

/** The answer from mail for a user's text and a query. */
export async function answer_from_mail(user_text: string, query: string, s: AnswerSetting, deps: AnswerDeps): Promise<string> {
  const kind = question_kind(user_text);
  const terms = search_terms(
    user_text,
    query,
    s.history.slice(-5).map((t) => t.text),
  );
  deps.status('Searching your mailboxes…');
  const [vector, inbox, keyword] = await Promise.all([
    search_mail_by_meaning(deps.provider, user_text, 6).catch(() => [] as MessageDto[]),
    list_or_none(list_messages('INBOX', null, 40)),
    keyword_hits(terms),
  ]);
  const merged = kind === 'last' ? merge_unique(keyword, vector, inbox) : merge_unique(vector, keyword, inbox);
  if (!merged.length) return NOTHING_FOUND;
  const top = merged.slice(0, 5);
  deps.status(`Reading ${top.length} email${top.length === 1 ? '' : 's'}…`);
  const full = await Promise.all(top.map((m) => get_message(m.id).then((x) => x ?? m, () => m)));
  deps.status('Reading your mail, calendar & to-dos…');
  const with_files = wants_attachments(user_text) ? full.filter((m) => on(m.has_attach)).slice(0, 2) : [];
  const now_s = Math.floor(s.now_ms / 1000);
  const [files, events, todos] = await Promise.all([
    Promise.all(with_files.map((m) => read_attachment_text(m.account_id, m.folder, m.uid).then((t) => (typeof t === 'string' ? t : ''), () => ''))),
    list_or_none(list_events(now_s - 3 * 3600, now_s + 14 * 86400)),
    list_or_none(list_todos(300)),
  ]);
  const blocks = full.map((m, i) => {
    const at = with_files.indexOf(m);
    return email_block(m, i + 1, at >= 0 ? files[at]! : '');
  });
  const context = answer_context(blocks, timeline(inbox), calendar_block(events), todo_block(todos, s.user));
  deps.status('Writing your answer…');
  return (await deps.chat(answer_request(kind, s, user_text, context))).trim() || NOT_SUMMARISED;
}
