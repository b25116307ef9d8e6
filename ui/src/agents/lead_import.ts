// Contacts of the user's own into leads: finding the header, the address and the name and
// company of each line of a pasted or read list, the typed rows, and the dialog's texts. Pure.
import { plural } from '../lib/plural';
import { first_name_of } from '../outreach/draft_checks';

/** One parsed row as `import_leads` takes it. */
export interface LeadInput {
  email: string;
  name: string;
  company: string;
}

export interface HeaderColumns {
  email: number;
  name: number | null;
  company: number | null;
}

const EMAIL_WORDS = ['e-mail', 'email', 'mail address', 'mail'];
const COMPANY_WORDS = ['company', 'organisation', 'organization', 'business', 'account', 'firm', 'supplier', 'customer'];
const NAME_WORDS = ['contact', 'person', 'full name', 'first name', 'buyer', 'name'];

/** One leading and one trailing double quote off. */
const unquote = (cell: string) => {
  let c = cell;
  if (c.startsWith('"')) c = c.slice(1);
  if (c.endsWith('"')) c = c.slice(0, -1);
  return c;
};

const is_separator = (c: string) => c === ',' || c === ';' || c === '\t';
const WIDE_BLANK = /\s/;
/** White space as patterns' "\s" has it, without a pattern for the common characters. */
const is_blank = (c: string) => {
  const code = c.charCodeAt(0);
  if (code < 0x80) return code === 0x20 || (code >= 0x09 && code <= 0x0d);
  return WIDE_BLANK.test(c);
};

/**
 * The cells of a line split at ",", ";" or tab, read the way spreadsheets write them: a cell that
 * opens with a double quote (blanks before it allowed) runs to its closing quote, separators and
 * all, and a doubled quote in it is one quote: "Dupont, Anne" is one cell. Text after the closing
 * quote stays with the cell. A quote that never closes on the line is an ordinary character, so a
 * stray quote does not swallow the rest of the line; such a cell loses one leading and one
 * trailing quote, as a cell without quoting does. Every cell comes back trimmed.
 */
export function csv_cells(line: string): string[] {
  const cells: string[] = [];
  const n = line.length;
  let i = 0;
  for (;;) {
    let start = i;
    while (start < n && line[start] === ' ') start++;
    let quoted: string | null = null;
    let j = i;
    if (start < n && line[start] === '"') {
      const parts: string[] = [];
      let k = start + 1;
      let from = k;
      while (k < n) {
        if (line[k] !== '"') k++;
        else if (line[k + 1] === '"') {
          parts.push(line.slice(from, k + 1));
          k += 2;
          from = k;
        } else break;
      }
      if (k < n) {
        parts.push(line.slice(from, k));
        quoted = parts.join('');
        j = k + 1;
      }
    }
    const rest_from = j;
    while (j < n && !is_separator(line[j])) j++;
    const rest = line.slice(rest_from, j);
    cells.push(quoted == null ? unquote(rest.trim()) : (quoted + rest).trim());
    if (j >= n) return cells;
    i = j + 1;
  }
}
const cells_of = csv_cells;

function column_for(cells: readonly string[], words: readonly string[], taken: ReadonlySet<number>): number | null {
  for (const word of words) {
    const at = cells.findIndex((c, i) => c !== '' && !taken.has(i) && c.includes(word));
    if (at >= 0) return at;
  }
  return null;
}

/** The e-mail, name and company positions of a header line, or null when the line is no header. */
export function detect_header_columns(first_line: string): HeaderColumns | null {
  const line = first_line.trim();
  if (line.includes('@')) return null;
  const cells = cells_of(line).map((c) => c.toLowerCase());
  const email = column_for(cells, EMAIL_WORDS, new Set());
  if (email == null) return null;
  const company = column_for(cells, COMPANY_WORDS, new Set([email]));
  const taken = new Set([email]);
  if (company != null) taken.add(company);
  const name = column_for(cells, NAME_WORDS, taken);
  return { email, name, company };
}

/** Counts the characters a scan looks at, so its cost can be measured rather than timed. */
export interface ScanMeter {
  steps: number;
}

// Before the "@": anything but blank, ",", ";" and "<"; after it: anything but blank, ",", ";"
// and ">".
const before_at = (c: string) => !is_blank(c) && c !== ',' && c !== ';' && c !== '<';
const after_at = (c: string) => !is_blank(c) && c !== ',' && c !== ';' && c !== '>';

/**
 * The first address-shaped token of a line: a run of characters allowed before the "@", the
 * "@", then a run allowed after it holding a "." with something on both sides. Where a run holds
 * several "@", the last one that works splits it, and the token runs to the end of the part
 * after it. One pass to index the line and one over it: a line of 8,000 "@" costs twice what
 * 4,000 do, where a pattern with repeated runs tried every split of every start.
 */
export function address_token(line: string, meter?: ScanMeter): string | null {
  const n = line.length;
  // after_end[i]: where the run of after-"@" characters from i ends; last_dot[i]: the last "."
  // before i.
  const after_end = new Int32Array(n + 1);
  after_end[n] = n;
  for (let i = n - 1; i >= 0; i--) after_end[i] = after_at(line[i]) ? after_end[i + 1] : i;
  const last_dot = new Int32Array(n + 1);
  last_dot[0] = -1;
  for (let i = 0; i < n; i++) last_dot[i + 1] = line[i] === '.' ? i : last_dot[i];
  if (meter) meter.steps += 2 * n;
  let a = 0;
  while (a < n) {
    if (!before_at(line[a])) {
      a++;
      if (meter) meter.steps++;
      continue;
    }
    let b = a;
    while (b < n && before_at(line[b])) b++;
    // The last "@" of the run [a, b) that is not its first character and is followed by
    // "x.y" made of after-"@" characters.
    for (let p = b - 1; p > a; p--) {
      if (meter) meter.steps++;
      if (line[p] !== '@') continue;
      const end = after_end[p + 1];
      if (end - (p + 1) >= 3 && last_dot[end - 1] >= p + 2) return line.slice(a, end);
    }
    if (meter) meter.steps += b - a;
    a = b;
  }
  return null;
}

/** The first token of a text, lower-cased, without the full stops of a sentence after it. */
function address_of(text: string): string | null {
  const token = address_token(text);
  if (token == null) return null;
  // A token never holds "," or ";", so only full stops can trail it.
  let end = token.length;
  while (end > 0 && token[end - 1] === '.') end--;
  return token.slice(0, end).toLowerCase();
}

/** The name a cell gives: none when it holds an address, unless it is "name <address>". */
function name_cell(cell: string): string {
  if (!cell.includes('@')) return cell;
  // "display name <address>": the cell ends in ">", the "<" before it opens a part with an "@"
  // and no other angle bracket; the name is what stands before, one pair of quotes off.
  const text = cell.trimEnd();
  if (!text.endsWith('>')) return '';
  const open = text.lastIndexOf('<', text.length - 2);
  if (open < 0) return '';
  const inside = text.slice(open + 1, -1);
  if (!inside.includes('@') || inside.includes('>')) return '';
  let name = text.slice(0, open).trim();
  if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim();
  return name.includes('@') ? '' : name;
}

/** The property name and value of a vCard line ("item1.EMAIL;type=internet:ann@x.test"). */
function vcard_property(line: string): { name: string; value: string } | null {
  let colon = -1;
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === '"') quoted = !quoted;
    else if (c === ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon <= 0) return null;
  const head = line.slice(0, colon);
  const semi = head.indexOf(';');
  let name = (semi >= 0 ? head.slice(0, semi) : head).trim();
  const dot = name.lastIndexOf('.');
  if (dot >= 0) name = name.slice(dot + 1);
  if (!/^[A-Za-z][A-Za-z0-9-]*$/.test(name)) return null;
  return { name: name.toUpperCase(), value: line.slice(colon + 1) };
}

/** A vCard text value with its escapes read ("\," is a comma, "\n" a line break). */
function vcard_text(value: string): string {
  let out = '';
  for (let i = 0; i < value.length; i++) {
    const c = value[i];
    if (c === '\\' && i + 1 < value.length) {
      const e = value[++i];
      out += e === 'n' || e === 'N' ? ' ' : e;
    } else out += c;
  }
  return out.replace(/\s+/g, ' ').trim();
}

/** The components of a structured vCard value, split at the ";" that are not escaped. */
function vcard_parts(value: string): string[] {
  const parts: string[] = [];
  let start = 0;
  for (let i = 0; i < value.length; i++) {
    if (value[i] === '\\') i++;
    else if (value[i] === ';') {
      parts.push(vcard_text(value.slice(start, i)));
      start = i + 1;
    }
  }
  parts.push(vcard_text(value.slice(start)));
  return parts;
}

interface VCard {
  email: string | null;
  full_name: string;
  structured_name: string;
  company: string;
  /** The card's line being read, which may go on in the lines after it. */
  pending: string | null;
}

const new_card = (): VCard => ({ email: null, full_name: '', structured_name: '', company: '', pending: null });

/** A line of a list that gave no lead, with why. */
export interface UnreadLine {
  line: number;
  text: string;
  reason: string;
}

export const NO_ADDRESS_REASON = 'no email address in it';
export const HIDDEN_CHARACTER_REASON =
  'the address holds a hidden or look-alike character (a zero-width space, a direction mark or a full-width letter); type it again by hand';

/**
 * True for a character no one types into an address on purpose: an invisible format character
 * or a full-width or half-width form, which looks like the ordinary letter and is another
 * character to every mail server. The backend refuses the same.
 */
export const has_hidden_or_look_alike = (text: string) => /[\p{Cf}\uff00-\uffef]/u.test(text);

/** A "display name <address>" cell: its name and address, or null. */
function named_address(cell: string): { name: string; email: string } | null {
  if (!cell.includes('<')) return null;
  const name = name_cell(cell);
  const email = name ? address_of(cell) : null;
  return name && email ? { name, email } : null;
}

/**
 * The reader of a list, line by line; `header` is found on the first non-blank line. A contact
 * card (BEGIN:VCARD to END:VCARD) is one lead: its first EMAIL, its FN (else N) and its ORG.
 * Outside a card, an EMAIL line whose value is one address gives that address alone.
 */
export class ContactListParser {
  private header: HeaderColumns | null = null;
  private first = true;
  private card: VCard | null = null;
  private readonly seen = new Set<string>();
  private number = 0;
  private current = '';
  readonly rows: LeadInput[] = [];
  /** The lines that gave no lead, in order. */
  readonly unread: UnreadLine[] = [];

  constructor(private readonly keep_unread = true) {}

  private not_read(reason: string): void {
    if (!this.keep_unread) return;
    const text = this.current.length > 80 ? `${this.current.slice(0, 79)}…` : this.current;
    this.unread.push({ line: this.number, text, reason });
  }

  private add(email: string | null, name: string, company: string): void {
    if (!email || this.seen.has(email)) return;
    if (has_hidden_or_look_alike(email)) return this.not_read(HIDDEN_CHARACTER_REASON);
    this.seen.add(email);
    this.rows.push({ email, name: name.includes('@') ? '' : name, company: company.includes('@') ? '' : company });
  }

  private take_pending(): void {
    const c = this.card!;
    const line = c.pending;
    c.pending = null;
    const p = line == null ? null : vcard_property(line);
    if (!p) return;
    if (p.name === 'EMAIL') {
      if (c.email == null) c.email = address_of(vcard_text(p.value));
    } else if (p.name === 'FN') c.full_name = vcard_text(p.value);
    else if (p.name === 'N') {
      // Family; given; additional names; prefixes; suffixes.
      const [family = '', given = ''] = vcard_parts(p.value);
      c.structured_name = [given, family].filter(Boolean).join(' ');
    } else if (p.name === 'ORG') c.company = vcard_parts(p.value)[0] ?? '';
  }

  private end_card(): void {
    this.take_pending();
    const c = this.card!;
    this.card = null;
    this.add(c.email, c.full_name || c.structured_name, c.company);
  }

  private card_line(raw: string): void {
    const c = this.card!;
    // A card's long line goes on in the next one, which starts with one blank.
    if (c.pending != null && (raw.startsWith(' ') || raw.startsWith('\t'))) {
      c.pending += raw.slice(1);
      return;
    }
    this.take_pending();
    const line = raw.trim();
    if (!line) return;
    const name = vcard_property(line)?.name;
    if (name === 'END') return this.end_card();
    if (name === 'BEGIN') {
      // The card before never ended.
      this.end_card();
      this.card = new_card();
      return;
    }
    c.pending = line;
  }

  /** Ends a card left open when the text ends. */
  finish(): void {
    if (this.card) this.end_card();
  }

  line(raw: string): void {
    this.number++;
    const unended = raw.replace(/\r$/, '');
    if (this.card) return this.card_line(unended);
    const line = unended.trim();
    if (!line) return;
    this.current = line;
    const prop = vcard_property(line);
    if (prop?.name === 'BEGIN' && prop.value.trim().toUpperCase() === 'VCARD') {
      this.first = false;
      this.card = new_card();
      return;
    }
    if (prop?.name === 'EMAIL') {
      const value = vcard_text(prop.value);
      const email = address_of(value);
      if (email && email === value.toLowerCase()) {
        this.first = false;
        this.add(email, '', '');
        return;
      }
    }
    if (this.first) {
      this.first = false;
      this.header = detect_header_columns(line);
      if (this.header) return;
    }
    const cells = cells_of(line);
    // "Ann <ann@x.test>, Bo <bo@y.test>": each named address of the line is a contact.
    const named = cells.map(named_address).filter((n) => n != null);
    if (named.length >= 2) {
      for (const n of named) this.add(n.email, n.name, '');
      return;
    }
    let email: string | null = null;
    for (const cell of cells) if ((email = address_of(cell))) break;
    if (!email) return this.not_read(NO_ADDRESS_REASON);
    if (this.seen.has(email)) return;
    if (this.header) {
      const at = (p: number | null) => (p == null ? '' : (cells[p] ?? ''));
      const name = at(this.header.name);
      const company = at(this.header.company);
      if ((name && !name.includes('@')) || (company && !company.includes('@'))) return this.add(email, name, company);
    }
    const kept = cells.map((c) => name_cell(c)).filter((c) => c !== '');
    this.add(email, kept[0] ?? '', kept[1] ?? '');
  }
}

export const split_lines = (text: string) => text.split('\n');

/** The rows of a list; the lines that gave none go into `unread` when it is given. */
export function parse_contact_list(text: string, unread?: UnreadLine[]): LeadInput[] {
  const p = new ContactListParser(unread != null);
  for (const l of split_lines(text)) p.line(l);
  p.finish();
  if (unread) unread.push(...p.unread);
  return p.rows;
}

/** The same reading in slices of `slice` lines with a yield between, so a long list never holds the page. */
export async function parse_contact_list_sliced(
  text: string,
  pause: () => Promise<void>,
  slice = 5000,
  unread?: UnreadLine[],
): Promise<LeadInput[]> {
  const p = new ContactListParser(unread != null);
  const lines = split_lines(text);
  for (let i = 0; i < lines.length; i += slice) {
    if (i > 0) await pause();
    for (const l of lines.slice(i, i + slice)) p.line(l);
  }
  p.finish();
  if (unread) unread.push(...p.unread);
  return p.rows;
}

/**
 * The names of the rows that no greeting will use: the row is imported as it is, but a name that
 * does not read as a person's (markup, a formula, digits, a title alone) is greeted as the team.
 */
export function set_aside_names(rows: readonly LeadInput[]): string[] {
  return rows.filter((r) => r.name.trim() !== '' && first_name_of(r.name) === '').map((r) => r.name.trim());
}

export function set_aside_text(names: readonly string[], shown = 3): string {
  const listed = names
    .slice(0, shown)
    .map((n) => `"${n.length > 40 ? `${n.slice(0, 39)}…` : n}"`)
    .join(', ');
  const more = names.length > shown ? ` and ${count(names.length - shown)} more` : '';
  return `${count(names.length)} ${plural(names.length, 'name does', 'names do')} not read as a person's name, so ${plural(names.length, 'its email greets', 'their emails greet')} the team instead: ${listed}${more}. The ${plural(names.length, 'row is', 'rows are')} imported all the same.`;
}

/** What the dialog says of the lines it could not read: the first few, then how many more. */
export function unread_lines_text(unread: readonly UnreadLine[], shown = 5): string[] {
  const out = unread.slice(0, shown).map((u) => `Line ${u.line}, "${u.text}": ${u.reason}.`);
  if (unread.length > shown) out.push(`And ${count(unread.length - shown)} more ${plural(unread.length - shown, 'line', 'lines')} like these.`);
  return out;
}

/** The e-mail of a typed row once anything up to "<" and from ">" is dropped, when it is usable. */
export function typed_email(raw: string): string | null {
  let e = raw;
  const lt = e.indexOf('<');
  if (lt >= 0) e = e.slice(lt + 1);
  const gt = e.indexOf('>');
  if (gt >= 0) e = e.slice(0, gt);
  e = e.trim();
  // Read in one pass each: the pattern this replaces tried every split of a long paste and held
  // the page for seconds.
  if (/\s/.test(e) || has_hidden_or_look_alike(e)) return null;
  const at = e.indexOf('@');
  if (at <= 0 || e.indexOf('@', at + 1) >= 0) return null;
  const dot = e.indexOf('.', at + 1);
  return dot >= 0 && dot < e.length - 1 ? e : null;
}

export interface TypedRow {
  name: string;
  company: string;
  email: string;
}
export const empty_rows = (): TypedRow[] => [
  { name: '', company: '', email: '' },
  { name: '', company: '', email: '' },
];
const has_text = (r: TypedRow) => Boolean(r.name.trim() || r.company.trim() || r.email.trim());

export type TypedOutcome =
  | { ok: false; toast: string }
  | { ok: true; lines: string[]; rows: TypedRow[]; back_to_paste: boolean; toast: { kind: 'ok' | 'err'; text: string } };

/** What "Add to the list" makes of the typed rows. */
export function add_typed(rows: readonly TypedRow[]): TypedOutcome {
  const valid = rows.filter((r) => typed_email(r.email) != null);
  const invalid = rows.filter((r) => typed_email(r.email) == null && has_text(r));
  if (!valid.length)
    return {
      ok: false,
      toast: invalid.length
        ? 'That does not look like an email address yet. A contact without a working one cannot be written to.'
        : 'Add an email address. A contact without one cannot be written to.',
    };
  // The address alone, so a typed "Name <address>" never adds its name again as the company.
  const lines = valid.map((r) => `${typed_email(r.email)}, ${r.name.trim()}, ${r.company.trim()}`);
  const n = valid.length;
  const m = invalid.length;
  return {
    ok: true,
    lines,
    rows: m ? invalid : empty_rows(),
    back_to_paste: m === 0,
    toast: m
      ? {
          kind: 'err',
          text: `${n} added. ${m} still ${plural(m, 'needs', 'need')} a working email address, and ${plural(m, 'it is', 'they are')} still here.`,
        }
      : { kind: 'ok', text: `${n} ${plural(n, 'contact', 'contacts')} added to the list below. Press Import when the list looks right.` },
  };
}

/** The list text with more lines after it, blank lines dropped. */
export function append_lines(text: string, lines: readonly string[]): string {
  const more = lines.filter((l) => l.trim() !== '');
  if (!more.length) return text;
  return text.trim() === '' ? more.join('\n') : `${text}\n${more.join('\n')}`;
}

export const count_line = (n: number) => `${n} ${plural(n, 'address', 'addresses')} found${n === 0 ? ', nothing here to import' : ''}.`;
// Counts in the toasts are written in the user's number format: a list of 50,000 reads as such.
const count = (n: number) => n.toLocaleString();
export const read_toast = (n: number, file: string) =>
  `Read ${count(n)} ${plural(n, 'address', 'addresses')} from ${file}. Check the list below, then Import.`;
export const no_addresses_in_file = (file: string) =>
  `No email addresses in ${file}. Check it's the right sheet. Only the first one is read.`;
export const NO_ADDRESSES_PASTED = 'No email addresses found in what you pasted.';
export const TOO_BIG_FILE =
  'That file is over 8 MB. If it really is a contact list, export just the contact columns and try again.';
/** Files above this many bytes are refused before they are read into the page. */
export const MAX_IMPORT_FILE_BYTES = 8 * 1024 * 1024;

export function imported_toast(created: number, sent: number, agent_name: string | null): string {
  return (
    `Imported ${count(created)} new ${plural(created, 'lead', 'leads')}` +
    (agent_name ? ` under ${agent_name}` : '') +
    (created < sent ? ` · ${count(sent - created)} already there` : '') +
    '.'
  );
}

/** The rows in calls of `size`, so each call holds the store for its own rows only. */
export function chunks<T>(rows: readonly T[], size = 1000): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < rows.length; i += size) out.push(rows.slice(i, i + size));
  return out;
}
