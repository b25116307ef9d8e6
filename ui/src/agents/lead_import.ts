// Contacts of the user's own into leads: finding the header, the address and the name and
// company of each line of a pasted or read list, the typed rows, and the dialog's texts. Pure.
import { plural } from '../lib/plural';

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
const cells_of = (line: string) => line.split(/[,;\t]/).map((c) => unquote(c.trim()));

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

// The first address-shaped token: no blank, ",", ";" or "<" before the "@", no blank, ",", ";"
// or ">" after it, with a "." inside the part after.
const ADDRESS = /[^\s,;<]+@[^\s,;>]+\.[^\s,;>]+/;
// A cell "display name <address>": the display name, one pair of quotes around it removed.
const NAMED_ADDRESS = /^(.*?)\s*<[^<>]*@[^<>]*>\s*$/;

function address_of(line: string): string | null {
  const m = ADDRESS.exec(line);
  if (!m) return null;
  return m[0].toLowerCase().replace(/[.,;]+$/, '');
}

/** The name a cell gives: none when it holds an address, unless it is "name <address>". */
function name_cell(cell: string): string {
  if (!cell.includes('@')) return cell;
  const m = NAMED_ADDRESS.exec(cell);
  if (!m) return '';
  let name = m[1].trim();
  if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim();
  return name.includes('@') ? '' : name;
}

/** The reader of a list, line by line; `header` is found on the first non-blank line. */
export class ContactListParser {
  private header: HeaderColumns | null = null;
  private first = true;
  private readonly seen = new Set<string>();
  readonly rows: LeadInput[] = [];

  line(raw: string): void {
    const line = raw.replace(/\r$/, '').trim();
    if (!line) return;
    if (this.first) {
      this.first = false;
      this.header = detect_header_columns(line);
      if (this.header) return;
    }
    const email = address_of(line);
    if (!email || this.seen.has(email)) return;
    this.seen.add(email);
    if (this.header) {
      const cells = cells_of(line);
      const at = (p: number | null) => (p == null ? '' : (cells[p] ?? ''));
      const name = at(this.header.name);
      const company = at(this.header.company);
      if ((name && !name.includes('@')) || (company && !company.includes('@'))) {
        this.rows.push({ email, name: name.includes('@') ? '' : name, company: company.includes('@') ? '' : company });
        return;
      }
    }
    const kept = line
      .split(/[,;\t]/)
      .map((c) => name_cell(c.trim()))
      .filter((c) => c !== '');
    this.rows.push({ email, name: kept[0] ?? '', company: kept[1] ?? '' });
  }
}

export const split_lines = (text: string) => text.split('\n');

export function parse_contact_list(text: string): LeadInput[] {
  const p = new ContactListParser();
  for (const l of split_lines(text)) p.line(l);
  return p.rows;
}

/** The same reading in slices of `slice` lines with a yield between, so a long list never holds the page. */
export async function parse_contact_list_sliced(
  text: string,
  pause: () => Promise<void>,
  slice = 5000,
): Promise<LeadInput[]> {
  const p = new ContactListParser();
  const lines = split_lines(text);
  for (let i = 0; i < lines.length; i += slice) {
    if (i > 0) await pause();
    for (const l of lines.slice(i, i + slice)) p.line(l);
  }
  return p.rows;
}

/** The e-mail of a typed row once anything up to "<" and from ">" is dropped, when it is usable. */
export function typed_email(raw: string): string | null {
  let e = raw;
  const lt = e.indexOf('<');
  if (lt >= 0) e = e.slice(lt + 1);
  const gt = e.indexOf('>');
  if (gt >= 0) e = e.slice(0, gt);
  e = e.trim();
  return /^[^\s@]+@[^\s@]*\.[^\s@]+$/.test(e) ? e : null;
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
