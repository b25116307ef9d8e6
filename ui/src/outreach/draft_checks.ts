// The checks every model-written outreach email passes before it is stored or started: filling
// the two placeholders for one lead, repairing the three faults models keep making, naming the
// rest as problems, tidying dashes and the sign-off, and judging a single opening sentence.
// Pure text work; nothing here calls the backend.
import type { TouchIn } from '../bridge/records';

/** Names and their first words that stand for "no name known", compared lower-cased. */
const EMPTY_VALUES = new Set([
  'unknown',
  'n/a',
  'na',
  'none',
  'null',
  'undefined',
  '-',
  '--',
  'unnamed',
  'no name',
  'not known',
  'not available',
  'tbd',
  '?',
]);

export const GREETING_FALLBACK = 'Hello team,';

/** Words the writers are told to avoid; a prompt rule only. */
export const BANNED_WORDS_TEXT =
  'premium, quality, finest, best, passion, passionate, state-of-the-art, cutting-edge, latest technology, world-class, leading, innovative, solutions, unique, exceptional, exquisite, journey, experience, proud, delighted, excited to';

/** Phrases that mark an email as a template; told to the writers and looked for by the checks. */
export const BANNED_PHRASES: readonly string[] = [
  'i hope this finds you well',
  'i hope this email finds you well',
  'i came across',
  'i noticed',
  'reaching out',
  'i wanted to reach out',
  'quick question',
  'quick chat',
  'just checking in',
  'following up',
  'circling back',
  'touching base',
  'have a wonderful week',
  'to manage expectations',
  'this ensures you maintain full control',
  'we work with makers like you',
  'companies like yours',
  'brands like yours',
  'teams like yours',
  'game-changer',
  'game changer',
  'revolutionary',
  'cutting-edge',
  'seamless',
  'streamline',
  'leverage',
  'synergy',
  'best-in-class',
  'world-class',
  'no pressure at all',
  'since our time at',
  'following our time at',
  'great to meet',
  'great meeting you',
  'as discussed',
  'as we discussed',
  'partners like',
];

/** The rules both outreach writers put in their RULES list, one line each. */
export const SHARED_OUTREACH_RULES: readonly string[] = [
  '- NEVER open with "Hi there" or "Hello there". If no person\'s name is known, the greeting is "Dear {{first_name}}," and it is filled in for you.',
  '- Write as the sender, in the first person: "I am <name> from <company>". Never "we represent <company>" or "we work with <company>", and never sign with a company name. Sign with the sender\'s first name.',
  '- NO LINK OF ANY KIND IN THE FIRST EMAIL: no website, no booking link. A booking link may appear from the third email on, or in a reply.',
  '- Never claim or imply a meeting, a visit, an event you both attended, or an existing relationship with them or with companies like them, unless it is stated as a fact below.',
  '- A date already in the past is written in the past tense ("back in stock since 12 October"), never as if it were still coming.',
  `- Never use these phrases or anything like them: ${BANNED_PHRASES.join(', ')}.`,
];

const is_empty_value = (s: string) => EMPTY_VALUES.has(s.trim().toLowerCase());
const first_word = (s: string | null | undefined) => (s ?? '').trim().split(/\s+/)[0] ?? '';

/** Forms of address written before a name; a greeting never consists of one alone. */
const TITLES = new Set(['dr', 'mr', 'mrs', 'ms', 'miss', 'mx', 'prof', 'sir', 'dame', 'herr', 'frau', 'mme', 'mlle', 'sr', 'sra', 'dott']);
const is_title = (word: string) => TITLES.has(word.replace(/\.$/, '').toLowerCase());

/**
 * True when the word reads as a person's name: a letter first, then letters, combining marks,
 * apostrophes and hyphens. No digit, markup, formula or control character.
 */
export const reads_as_name = (word: string) => /^\p{L}[\p{L}\p{M}'\u2019\-\u2010]*$/u.test(word);

/**
 * The lead's first name after any titles (Dr., Mr., Mrs., Prof., ...), or "" when the name is
 * missing, a stand-in for none, or does not read as a name. Imported columns hold whatever a
 * spreadsheet held: markup, formulas, terminal codes, numbers; none of it is a person to greet.
 */
export function first_name_of(name: string | null | undefined): string {
  const trimmed = (name ?? '').trim();
  if (!trimmed || is_empty_value(trimmed)) return '';
  const words = trimmed.split(/\s+/);
  let at = 0;
  while (at < words.length && is_title(words[at])) at++;
  const word = words[at] ?? '';
  if (!word || is_empty_value(word)) return '';
  return reads_as_name(word) ? word : '';
}

/** The company as a buyer would say it: no trading-name tail, brackets or legal suffix. */
export function clean_company_name(company: string | null | undefined): string {
  const input = (company ?? '').trim();
  let text = input;
  const dash = text.search(/\s[-–—]\s/);
  if (dash >= 0) text = text.slice(0, dash);
  text = text
    .replace(/\s*\([^)]*\)\s*/g, ' ')
    .replace(/\s{2,}/g, ' ')
    .trim()
    .replace(/,\s*(?:llc|inc\.?|ltd\.?|limited|co\.?)$/i, '')
    .trim();
  return text || input;
}

export interface LeadNames {
  name?: string | null;
  company?: string | null;
}

/** A template or email filled for one lead; a missing name gives the team greeting. */
export function fill_lead_placeholders(text: string, lead: LeadNames): string {
  const first = first_name_of(lead.name);
  const company = clean_company_name(lead.company);
  let out = text.split('Dear {{first_name}},').join(first ? `Dear ${first},` : GREETING_FALLBACK);
  for (const word of ['Hi', 'Hello', 'Hey']) {
    out = out.split(`${word} {{first_name}},`).join(first ? `${word} ${first},` : GREETING_FALLBACK);
  }
  out = out.split('{{first_name}}').join(first || 'there');
  return out.split('{{company}}').join(company || 'your business');
}

export interface DraftCheckOptions {
  senderName?: string | null;
  buyerCompany?: string | null;
  sellerText?: string | null;
  /** On for playbook templates, which must keep their placeholders. */
  placeholders?: boolean;
}

export interface DraftCheck {
  touches: TouchIn[];
  fixed: string[];
  problems: string[];
}

// "there" must end the word, or "Hi Theresa," would lose most of her name. Whitespace after it
// goes with the greeting only when a comma or "!" follows, so the line break after it stays.
const THERE_GREETING = /^(\s*)(?:hi|hello|hey|dear)\s+there\b(?:\s*[,!])?/i;
const COMPANY_SIGN_OFF =
  /\n\s*(?:best regards|kind regards|warm regards|many thanks|best|regards|warmly|cheers|thanks)\s*[,!]?\s*[-–—]?\s*\n?\s*(\p{L}+)(?:\s+team)?\s*$/iu;
const LINK = /(?:https?:\/\/|\b(?:calendly\.com|calendar\.app\.google|calendar\.google\.com)\/)\S+/gi;
const has_link = (s: string) => s.search(LINK) >= 0;
const UNFILLED =
  /\{HOOK\}|\{\{|\}\}|\[(?:sender|first name|first_name|firstname|company|name|link)\]|\[calendar[^\]]*\]|\b(?:todo|n\/a|excluded|not included)\b/i;

const is_capital = (code: number) => (code >= 0x41 && code <= 0x5a) || (code >= 0xc0 && code <= 0xde && code !== 0xd7);

/** Words that name a field of a letter rather than say anything, lower-cased; the engine holds the same list. */
const FIELD_WORDS = new Set([
  'name', 'names', 'firstname', 'lastname', 'fullname', 'surname', 'company', 'companyname', 'business', 'organisation',
  'organization', 'brand', 'calendar', 'calendarlink', 'link', 'url', 'website', 'booking', 'bookinglink', 'phone',
  'phonenumber', 'telephone', 'mobile', 'number', 'email', 'e-mail', 'address', 'date', 'time', 'title', 'position',
  'city', 'sender', 'recipient', 'signature', 'product', 'price', 'contact', 'placeholder', 'insert', 'nom', 'prénom',
  'prenom', 'société', 'societe', 'entreprise', 'équipe', 'equipe', 'lien', 'vorname', 'nachname', 'firma', 'nombre',
  'empresa', 'enlace', 'azienda',
]);
const OPENERS: readonly [string, string][] = [
  ['<<', '>>'],
  ['[', ']'],
  ['{', '}'],
  ['%', '%'],
];
const STAND_IN_MARKS = new Set([' ', '-', "'", '_', '/']);

/** The words between `from` and the first `close`, when they are a stand-in's kind of text. */
function stand_in_words(s: string, from: number, close: string): { end: number; words: string[] } | null {
  const words: string[] = [];
  let letters = 0;
  let word = -1;
  for (let i = from; i < s.length && i - from <= 60; i++) {
    if (s.startsWith(close, i)) {
      if (word >= 0) words.push(s.slice(word, i));
      return letters >= 2 && words.length ? { end: i + close.length, words } : null;
    }
    const code = s.charCodeAt(i);
    const letter = (code >= 0x41 && code <= 0x5a) || (code >= 0x61 && code <= 0x7a) || code >= 0x80;
    if (letter) {
      // One per character: the second half of a surrogate pair is not counted again.
      if (!(code >= 0xdc00 && code <= 0xdfff)) letters++;
      if (word < 0) word = i;
      continue;
    }
    if (!STAND_IN_MARKS.has(s[i])) return null;
    if (word >= 0) words.push(s.slice(word, i));
    word = -1;
  }
  return null;
}

/**
 * The stand-ins a writer left in a text, in order, brackets included: the words between "[" and
 * "]", "{" and "}", "%" and "%", or "<<" and ">>" (letters, blanks, "-", "'", "_", "/"; at least
 * two letters) that name a field of a letter in any case ("[calendar link]", "{first_name}",
 * "%FIRSTNAME%", "<<Company>>", "[Prénom]"), and square-bracketed words that open with a capital
 * ("[Your Industry]"), except an abbreviation of up to four capitals ("[EUR]") and words with a
 * lettered part ("[Appendix A]"). "[sic]", "[1]", "[Product 2]", "20% off, 30%" and "[Note: ...]"
 * are ordinary text. The engine refuses to send a touch by the same rule.
 */
export function placeholders_in(text: string | null | undefined): string[] {
  const s = text ?? '';
  const out: string[] = [];
  for (let at = 0; at < s.length; at++) {
    const pair = OPENERS.find(([open]) => s.startsWith(open, at));
    if (!pair) continue;
    const [open, close] = pair;
    // "{{first_name}}" is a merge token, filled or refused on its own.
    if (open === '{' && (s[at + 1] === '{' || s[at - 1] === '{')) continue;
    const found = stand_in_words(s, at + open.length, close);
    if (!found) continue;
    const { end, words } = found;
    let held = words.some((w) => FIELD_WORDS.has(w.toLowerCase()));
    if (
      !held &&
      open === '[' &&
      is_capital(words[0].charCodeAt(0)) &&
      !(words.length === 1 && /^[A-Z]{1,4}$/.test(words[0])) &&
      !words.some((w) => [...w].length === 1)
    )
      held = true;
    if (!held) continue;
    out.push(s.slice(at, end));
    at = end - 1;
  }
  return out;
}

/** The first of placeholders_in, or null when the text holds none. */
export function bracketed_placeholder(text: string | null | undefined): string | null {
  return placeholders_in(text)[0] ?? null;
}

const whole_word_in = (word: string, text: string) =>
  new RegExp(`(?<![\\p{L}\\p{N}_])${word}(?![\\p{L}\\p{N}_])`, 'iu').test(text);

function without_links(body: string): string {
  const lines: string[] = [];
  for (const raw of body.split('\n')) {
    const line = has_link(raw) ? raw.replace(LINK, '').replace(/[:\s]+$/, '') : raw;
    const blank = !line.trim();
    if (blank && (lines.length === 0 || !lines[lines.length - 1].trim())) continue;
    lines.push(line);
  }
  return lines.join('\n');
}

/** Problems left in the text: template phrases, then unfilled fields or internal notes. */
function problems_of(n: number, text: string, placeholders: boolean): string[] {
  const lower = text.toLowerCase();
  const found = BANNED_PHRASES.filter((p) => lower.includes(p)).map((p) => `email ${n} uses "${p}"`);
  const examined = placeholders ? text.split('{{first_name}}').join('').split('{{company}}').join('') : text;
  if (UNFILLED.test(examined) || bracketed_placeholder(examined)) found.push(`email ${n} carries an unfilled field or an internal note`);
  return found;
}

/** Repairs the three known faults of written outreach and names everything else it finds. */
export function check_outreach_draft(touches: readonly TouchIn[], options: DraftCheckOptions = {}): DraftCheck {
  const sender_first = first_word(options.senderName);
  const seller = options.sellerText ?? '';
  const fixed: string[] = [];
  const problems: string[] = [];
  const out = touches.map((touch, i) => {
    const n = i + 1;
    let body = touch.body ?? '';
    if (THERE_GREETING.test(body)) {
      const greeting = options.placeholders ? 'Dear {{first_name}},' : GREETING_FALLBACK;
      body = body.replace(THERE_GREETING, (_, lead: string) => lead + greeting);
      fixed.push(`email ${n}: "Hi there" greeting`);
    }
    const sign_off = COMPANY_SIGN_OFF.exec(body);
    if (sign_off && sender_first) {
      const signer = sign_off[1].toLowerCase();
      if (signer !== sender_first.toLowerCase() && whole_word_in(signer, seller)) {
        body = body.slice(0, sign_off.index) + `\n\nBest,\n${sender_first}`;
        fixed.push(`email ${n}: signed with the company name`);
      }
    }
    if (n === 1 && has_link(body)) {
      body = without_links(body);
      fixed.push('email 1: a link in the first email');
    }
    problems.push(...problems_of(n, `${touch.subject ?? ''}\n${body}`, !!options.placeholders));
    return { ...touch, body };
  });
  return { touches: out, fixed, problems };
}

const undash = (s: string) => s.replace(/\s*[—–]\s*/g, ', ').replace(/,\s*,/g, ',');

/** Dashes turned into commas, and the sender's first name as the last line. */
export function tidy_touch(touch: TouchIn, sender_name: string | null | undefined): TouchIn {
  let body = undash(touch.body ?? '').trimEnd();
  const first = first_word(sender_name);
  if (first) {
    const last = (body.split('\n').filter((l) => l.trim()).pop() ?? '').trim().toLowerCase();
    const name = first.toLowerCase();
    if (last !== name && !last.endsWith(` ${name}`)) body = `${body}\n\n${first}`;
  }
  return { ...touch, subject: undash(touch.subject ?? ''), body };
}

const PRAISE =
  /award|medal|prize|winning|finest|leading|renowned|world-class|impressive|amazing|great work|\bbest\b|love (?:your|the)/i;

/** Why an opening sentence cannot be used, or null when it can. */
export function check_hook_sentence(sentence: string | null | undefined, research: string | null | undefined): string | null {
  const text = (sentence ?? '').trim();
  if (!text) return 'empty';
  if (text.split(/\s+/).length > 35) return 'longer than one sentence';
  if ((text.match(/[.!?](?=\s|$)/g) ?? []).length > 1) return 'more than one sentence';
  if (/\{\{|\}\}|\{HOOK\}|\[|\]/.test(text)) return 'an unfilled field';
  if (PRAISE.test(text)) return 'praise or an award';
  const lower = text.toLowerCase();
  const phrase = BANNED_PHRASES.find((p) => lower.includes(p));
  if (phrase) return `"${phrase}"`;
  const source = research ?? '';
  for (const raw of text.match(/\d[\d,.]*/g) ?? []) {
    // A figure that ends the sentence or a clause brings its full stop or comma along.
    const figure = raw.replace(/[,.]+$/, '');
    if (!source.includes(figure)) return `the figure ${figure} is not in the research`;
  }
  return null;
}
