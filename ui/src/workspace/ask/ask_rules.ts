// The Ask palette's rules on plain values: keywords, questions, the deciding prompt and how its
// answer is read, the screen words, send times said in words, and picking a person's latest email.
import type { ChatMessage, MessageDto } from '../../bridge/records';
import { strip_fences } from '../../assistant/lenient_json';
import { decide_lines } from './prompts';

export interface Turn {
  role: 'user' | 'assistant';
  text: string;
}

export type AskAction = Record<string, unknown> & { action: string };

const STOP_WORDS = new Set(
  (
    "what whats what's did does do send sent me the a an from about is are was were of to for latest email emails mail reply replied reply? " +
    "say said tell show find my on in with he she they this that get got any new recent last please can you moxel and or re how should i " +
    "advice advise respond answer when who where which their today todays today's tomorrow yesterday anything something everything came come " +
    'coming stuff pending need needs attention action actions pressing us'
  ).split(' '),
);

/** A text reduced to the words worth searching for. */
export function keywords(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9_\s@.'-]/g, ' ')
    .split(/\s+/)
    .filter((w) => w.length > 1 && !STOP_WORDS.has(w))
    .join(' ');
}

const QUESTION_WORDS = new Set(
  "what whats what's when whens when's who whos who's where wheres where's which why how is are am do does did can could should will would have has any anything".split(' '),
);

export function is_question(text: string): boolean {
  const t = text.trim();
  if (!t) return false;
  if (t.endsWith('?')) return true;
  const first = t.toLowerCase().match(/^[a-z']+/)?.[0] ?? '';
  return QUESTION_WORDS.has(first);
}

export const now_line = (now_ms: number): string => {
  const d = new Date(now_ms);
  return (
    'Right now it is ' +
    d.toLocaleDateString(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' }) +
    ', ' +
    d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }) +
    '.'
  );
};

/** A moment as the model reads it. */
export const model_time = (ts_s: number): string =>
  new Date(ts_s * 1000).toLocaleString(undefined, { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });

export const person_of = (sender: string): string => sender.trim() || 'the user';

/** The last 8 turns of the conversation as chat messages. */
export const recent_history = (turns: readonly Turn[]): ChatMessage[] => turns.slice(-8).map((t) => ({ role: t.role, content: t.text }));

export function decide_system(name: string, sender: string, now_ms: number, context: string, screen: string): string {
  const open = context ? context.slice(0, 1200) : 'none';
  return [...decide_lines(name, person_of(sender)), `${now_line(now_ms)} Currently open email/thread: ${open}. Current screen: ${screen}.`].join('\n');
}

/** The decided action; an answer that is no JSON object asks the mail with the text's keywords. */
export function read_decision(answer: string, user_text: string): AskAction {
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(strip_fences(answer));
  } catch {
    parsed = null;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { action: 'ask', query: keywords(user_text) };
  const a = parsed as Record<string, unknown>;
  const action = typeof a.action === 'string' ? a.action : '';
  if (action === 'search') return { ...a, action: 'ask' };
  if (action === 'navigate' && is_question(user_text)) return { action: 'ask', query: keywords(user_text) };
  return { ...a, action };
}

const SCREENS: Record<string, string> = {
  inbox: 'mail',
  mail: 'mail',
  todos: 'todos',
  'to-dos': 'todos',
  sent: 'sent',
  drafts: 'drafts',
  calendar: 'cal',
  cal: 'cal',
  people: 'people',
  contacts: 'people',
  notes: 'notes',
  automations: 'auto',
  rules: 'auto',
  moxel: 'moxel',
  home: 'home',
  today: 'home',
  booth: 'home',
  agent: 'agents',
  agents: 'agents',
  buyers: 'agents',
  outreach: 'agents',
  opportunities: 'opportunities',
};

export const screen_view = (word: string): string | null => SCREENS[word.trim().toLowerCase()] ?? null;

const SCREEN_LABELS: Record<string, string> = {
  mail: 'Inbox',
  sent: 'Sent',
  drafts: 'Drafts',
  spam: 'Spam',
  cal: 'Calendar',
  people: 'People',
  notes: 'Notes',
  auto: 'Rules',
  moxel: 'the assistant page',
};

export const screen_label = (view: string, todos_label: string): string =>
  view === 'todos' ? todos_label.trim() || 'Email to-dos' : (SCREEN_LABELS[view] ?? 'Inbox');

const REFUSAL = /couldn['’]?t find|don['’]?t have|do not have|no emails|provided context|access to your (?:mail|inbox|email)|i don['’]?t know/i;
const MAIL_WORDS = /\b(?:sent|email|reply|replied|wrote|from|conversation|attach|invoice|quote|order|meeting|deal|contract)\b/i;

/** A direct answer that is really a refusal to look, for a text about mail: the mail answers instead. */
export const answer_from_mail_instead = (candidate: string, user_text: string): boolean =>
  (candidate === '' || REFUSAL.test(candidate)) && (MAIL_WORDS.test(user_text) || keywords(user_text) !== '');

const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];

/** A send time said in words, as whole Unix seconds in local time; none when the text names none. */
export function read_send_time(text: string, now_ms: number): number | null {
  const t = text.toLowerCase();
  let hour = 9;
  let minute = 0;
  let found = false;
  const ampm = t.match(/(?<![\d:])(\d{1,2})(?::(\d{2}))?\s*(am|pm)\b/);
  const clock24 = ampm ? null : t.match(/\bat\s*(\d{1,2}):(\d{2})\b/);
  if (ampm) {
    hour = Number(ampm[1]);
    minute = ampm[2] ? Number(ampm[2]) : 0;
    if (ampm[3] === 'pm' && hour < 12) hour += 12;
    if (ampm[3] === 'am' && hour === 12) hour = 0;
    found = true;
  } else if (clock24) {
    hour = Number(clock24[1]);
    minute = Number(clock24[2]);
    found = true;
  }
  const day_at = (days: number, h = hour, m = minute) => {
    const d = new Date(now_ms);
    d.setDate(d.getDate() + days);
    d.setHours(h, m, 0, 0);
    return Math.floor(d.getTime() / 1000);
  };
  if (/\btonight\b|\bthis evening\b/.test(t)) {
    const at = day_at(0, found ? hour : 18, minute);
    if (at * 1000 > now_ms) return at;
  }
  if (/\btomorrow\b/.test(t)) return day_at(1);
  const today = new Date(now_ms).getDay();
  const named = t.match(/\b(sunday|monday|tuesday|wednesday|thursday|friday|saturday)\b/);
  if (named) return day_at((WEEKDAYS.indexOf(named[1]!) - today + 7) % 7 || 7);
  const days = t.match(/\bin\s+(\d+)\s+day/);
  if (days) return day_at(Number(days[1]));
  const hours = t.match(/\bin\s+(\d+)\s+hour/);
  if (hours) return Math.floor(now_ms / 1000) + Number(hours[1]) * 3600;
  if (/\bnext week\b/.test(t)) return day_at((1 - today + 7) % 7 || 7);
  return null;
}

/** The search terms for finding a person's latest email: at most 6, distinct. */
export function person_terms(person: string, user_text: string): string[] {
  const kw = keywords(person) || keywords(user_text);
  if (!kw) return [];
  return [...new Set([kw, ...kw.split(' ').filter((w) => w.length > 2)])].slice(0, 6);
}

const SENT_FOLDER = /(?:^|[./])sent(?: (?:items|mail|messages))?$/i;
const IGNORED = new Set(['the', 'com', 'net', 'org', 'www']);

/** The person's latest email among the candidates: received mail preferred, newest wins. */
export function pick_latest(person: string, candidates: readonly MessageDto[]): MessageDto | null {
  const p = person.trim().toLowerCase();
  const address = p.match(/[^\s<>]+@[^\s<>]+/)?.[0];
  let matches: MessageDto[];
  if (address) matches = candidates.filter((c) => (c.from_addr ?? '').toLowerCase() === address);
  else {
    const words = p
      .replace(/[<>@.]/g, ' ')
      .split(/\s+/)
      .filter((w) => w.length >= 3 && !IGNORED.has(w));
    if (!words.length) return null;
    matches = candidates.filter((c) => {
      const name = (c.name ?? '').toLowerCase();
      const from = (c.from_addr ?? '').toLowerCase();
      return words.some((w) => name.includes(w) || from.includes(w));
    });
  }
  const received = matches.filter((c) => !SENT_FOLDER.test(c.folder ?? ''));
  const pool = received.length ? received : matches;
  return pool.reduce<MessageDto | null>((best, c) => (!best || c.date_ts > best.date_ts ? c : best), null);
}

/** Messages of several lists in order, each id once. */
export function merge_unique(...lists: readonly (readonly MessageDto[])[]): MessageDto[] {
  const seen = new Set<number>();
  const out: MessageDto[] = [];
  for (const list of lists)
    for (const m of list)
      if (m && !seen.has(m.id)) {
        seen.add(m.id);
        out.push(m);
      }
  return out;
}

export const schedule_words = (ts_s: number): string =>
  new Date(ts_s * 1000).toLocaleString(undefined, { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });

/** The error of a failed step as the conversation shows it. */
export const sorry = (error: string): string => 'Sorry: ' + error.replace(/^Error:\s*/, '');
