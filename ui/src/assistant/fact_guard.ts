// FactGuard: finds the contact details, prices and figures a model-written text holds that none
// of its sources does. Invented contact details are taken out of drafts; prices and figures are
// only reported, since the user may well mean them. Pure text work.

export type FindingKind = 'email' | 'url' | 'phone' | 'price' | 'percent' | 'number';
export interface Finding {
  kind: FindingKind;
  text: string;
  severity: 'high' | 'low';
}

const ENDINGS =
  'com|net|org|io|co|ai|app|dev|shop|store|info|biz|eu|uk|fr|de|es|it|tn|ma|dz|nl|be|ch|se|dk|pt|pl|us|ca|me';
const CURRENCY_WORDS = 'eur|usd|gbp|chf|tnd|dt|mad|dzd|sek|nok|dkk|dinars?|euros?|dollars?|pounds?|cents?';
const SYMBOL = '[€$£¥]';
const URL_CHARS = `[^\\s<>"'()\\[\\]]`;

const PATTERNS: { kind: FindingKind; re: RegExp }[] = [
  { kind: 'email', re: /[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}/gi },
  {
    kind: 'url',
    re: new RegExp(
      `(?:https?://|www\\.)${URL_CHARS}+|\\b(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+(?:${ENDINGS})\\b(?:/${URL_CHARS}*)?`,
      'gi',
    ),
  },
  // A phone is one number however it is grouped: "030/1234567", "030 123 45 67", "+49.30.1234567".
  { kind: 'phone', re: /(?:\+|\b00)\d[\d\s()./-]{5,}\d|\b\d[\d\s()./-]{6,}\d\b/g },
  {
    kind: 'price',
    re: new RegExp(
      `${SYMBOL}\\s?\\d[\\d.,\\s]*\\d|${SYMBOL}\\s?\\d|\\b(?:${CURRENCY_WORDS})\\s?\\d[\\d.,]+|` +
        `\\d[\\d.,]+\\s?(?:${SYMBOL}|\\b(?:${CURRENCY_WORDS})\\b)`,
      'gi',
    ),
  },
  { kind: 'percent', re: /\d[\d.,]+\s?%/g },
  { kind: 'number', re: /\b\d{1,4}[/.-]\d{1,2}[/.-]\d{2,4}\b/g },
  { kind: 'number', re: /\b\d{1,2}[:h]\d{2}\b/gi },
  { kind: 'number', re: /\d[\d.,]+/g },
];

// A date is no phone number, though it is digits with slashes or dots between them.
const DATE_SHAPE = /^\d{1,4}[/.-]\d{1,2}[/.-]\d{2,4}$/;

const HIGH: ReadonlySet<FindingKind> = new Set(['email', 'url', 'phone', 'price']);
const MAY_HOLD_FACT = new RegExp(`\\d|@|https?://|www\\.|\\.(?:${ENDINGS})\\b`, 'i');

interface SourceIndex {
  text: string;
  numbers: Set<string>;
  digit_runs: string[];
  compact: string;
  links: string;
}

const digits_of = (s: string) => s.replace(/\D/g, '');

function build_index(sources: readonly (string | null | undefined)[]): SourceIndex {
  const text = sources
    .filter((s): s is string => typeof s === 'string' && s !== '')
    .join('\n')
    .toLowerCase();
  const numbers = new Set<string>(text.match(/\d+/g) ?? []);
  for (const g of text.match(/\d+(?:[.,\s]\d+)+/g) ?? []) numbers.add(digits_of(g));
  const digit_runs = (text.match(/[+\d][\d\s()./-]{5,}\d/g) ?? []).map(digits_of).filter((d) => d.length >= 6);
  return {
    text,
    numbers,
    digit_runs,
    compact: text.replace(/\s+/g, ''),
    links: text.replace(/https?:\/\/|www\./g, ''),
  };
}

function supported(kind: FindingKind, match: string, ix: SourceIndex): boolean {
  const lower = match.toLowerCase();
  if (kind === 'url') {
    const norm = lower
      .replace(/^https?:\/\//, '')
      .replace(/^www\./, '')
      .replace(/[).,;:!?]+$/, '')
      .replace(/\/+$/, '');
    return ix.links.includes(norm);
  }
  if (kind === 'email') return ix.text.includes(lower);
  const digits = digits_of(match);
  if (!digits) return true;
  if (kind === 'phone') {
    if (ix.digit_runs.some((r) => r.includes(digits) || (r.length >= 7 && digits.includes(r)))) return true;
    if (digits.length >= 7) {
      const last7 = digits.slice(-7);
      if (ix.digit_runs.some((r) => r.includes(last7))) return true;
    }
    return ix.numbers.has(digits);
  }
  return ix.numbers.has(digits) || ix.compact.includes(lower.replace(/\s+/g, ''));
}

const clean_match = (m: string) => m.replace(/^[\s("'“”‘’<]+/, '').replace(/[\s)"'“”‘’>.,;:!?]+$/, '');

/** The facts of the text that no source supports, high before low, at most `max`. */
export function find_unsupported_facts(
  text: string,
  sources: readonly (string | null | undefined)[],
  max = 12,
): Finding[] {
  if (!text || !MAY_HOLD_FACT.test(text)) return [];
  const ix = build_index(sources);
  let work = text;
  const reported = new Set<string>();
  const found: Finding[] = [];
  for (const { kind, re } of PATTERNS) {
    const spans: [number, number][] = [];
    for (const m of work.matchAll(new RegExp(re.source, re.flags))) {
      const raw = m[0];
      if (!raw) continue;
      if (kind === 'phone' && (digits_of(raw).length < 8 || DATE_SHAPE.test(raw.trim()))) continue;
      spans.push([m.index, m.index + raw.length]);
      const cleaned = clean_match(raw);
      if (!cleaned) continue;
      const key = kind + ':' + cleaned.toLowerCase().replace(/\s+/g, '');
      if (reported.has(key) || supported(kind, cleaned, ix)) continue;
      reported.add(key);
      found.push({ kind, text: cleaned, severity: HIGH.has(kind) ? 'high' : 'low' });
    }
    // Later patterns never see a part of an earlier match.
    for (const [a, b] of spans) work = work.slice(0, a) + ' '.repeat(b - a) + work.slice(b);
  }
  const high = found.filter((f) => f.severity === 'high');
  const low = found.filter((f) => f.severity === 'low');
  return [...high, ...low].slice(0, max);
}

const CLOSINGS = [
  'best',
  'best regards',
  'warm regards',
  'warmly',
  'kind regards',
  'regards',
  'cordialement',
  'bien à vous',
  'bien a vous',
  'cordially',
  'sincerely',
  'sincèrement',
  'yours sincerely',
  'yours truly',
  'respectfully',
  'thanks',
  'thanks again',
  'thank you',
  'cheers',
  'merci',
  'merci beaucoup',
  'à bientôt',
  'a bientot',
  'talk soon',
  'all the best',
];
const CLOSING_LINE = new RegExp(`^\\s*(?:${CLOSINGS.join('|')})[,!.]?\\s*$`, 'i');

const LABELS = [
  'tel',
  'tél',
  'phone',
  'mobile',
  'mob',
  'cell',
  'whatsapp',
  'wa',
  'fax',
  'm',
  't',
  'w',
  'e',
  'web',
  'website',
  'site',
  'site web',
  'email',
  'e-mail',
  'mail',
  'courriel',
  'linkedin',
  'calendly',
  'calendar',
  'agenda',
  'booking',
  'book a call',
  'book a meeting',
  'schedule a call',
  'rdv',
];
const CONTACT_LINE = new RegExp(
  `^\\s*(?:(?:${LABELS.join('|')})\\s*[:.]?\\s*)?` +
    `(?:\\+?\\d[\\d\\s().-]{6,}|https?://\\S+|www\\.[^\\s@]*\\.[a-z]{2,}[^\\s@]*|[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,})\\s*$`,
  'i',
);
const SHORT_LINE = /^[^.!?;:]{1,44}$/;

/** Drops a trailing block of up to six short or contact lines when it holds a contact line. */
export function drop_trailing_contact_block(text: string): string {
  const lines = text.split('\n');
  let last = lines.length - 1;
  while (last >= 0 && !lines[last]!.trim()) last--;
  if (last < 0) return text;
  let start = last + 1;
  let contacts = 0;
  for (let i = last; i >= 0 && last - i < 6; i--) {
    const line = lines[i]!;
    const t = line.trim();
    if (!t) start = i;
    else if (CONTACT_LINE.test(line)) {
      contacts++;
      start = i;
    } else if (SHORT_LINE.test(t)) start = i;
    else break;
  }
  const above = lines.slice(0, start);
  if (contacts === 0 || !above.some((l) => l.trim())) return text;
  return above.join('\n').replace(/\s+$/, '');
}

/** Keeps the text up to its last closing line, then drops a trailing contact block. */
export function cut_after_closing_line(text: string): string {
  const lines = text.split('\n');
  let at = -1;
  for (let i = lines.length - 1; i >= 0; i--)
    if (CLOSING_LINE.test(lines[i]!)) {
      at = i;
      break;
    }
  const kept = at >= 0 ? lines.slice(0, at + 1).join('\n').trim() : text.trim();
  return drop_trailing_contact_block(kept);
}

const CONTACT_KINDS: ReadonlySet<FindingKind> = new Set(['phone', 'url', 'email']);
const LABEL_ONLY = /^[^.!?]{0,40}$/;

/** The draft without the sentences that carry contact details no source holds. */
export function strip_unsupported_contacts(
  draft: string,
  sources: readonly (string | null | undefined)[],
): { text: string; removed: Finding[] } {
  const trimmed = cut_after_closing_line(draft);
  const removed = find_unsupported_facts(trimmed, sources, 100).filter((f) => CONTACT_KINDS.has(f.kind));
  if (!removed.length) return { text: trimmed, removed: [] };
  const holds = (s: string) => removed.some((f) => s.includes(f.text));
  const kept: string[] = [];
  for (const line of trimmed.split('\n')) {
    if (!holds(line)) {
      kept.push(line);
      continue;
    }
    const rest = line
      .split(/(?<=[.!?])\s+/)
      .filter((sentence) => !holds(sentence))
      .join(' ')
      .trim();
    const label_only = LABEL_ONLY.test(rest) && /:\s*$/.test(rest);
    if (rest && !label_only) kept.push(rest);
  }
  const joined = kept.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  return { text: cut_after_closing_line(joined), removed };
}

const KIND_NAMES: Record<FindingKind, string> = {
  price: 'a price',
  phone: 'a phone number',
  url: 'a link',
  email: 'an email address',
  percent: 'a percentage',
  number: 'a figure',
};

/** One sentence naming what to check; empty for no findings. */
export function unsupported_facts_warning(findings: readonly Finding[]): string {
  if (!findings.length) return '';
  const kinds: FindingKind[] = [];
  for (const f of findings) if (!kinds.includes(f.kind)) kinds.push(f.kind);
  const names = kinds.map((k) => KIND_NAMES[k]);
  const list = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  return `${list} here ${findings.length === 1 ? "isn't" : "aren't"} in this thread. Worth a quick check.`;
}
