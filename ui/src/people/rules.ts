// The people view's pure rules: avatar initials, the card's count line and reading pasted
// contacts. No DOM, no components.
import { local_number, plural } from '../lib/plural';
import { short_time } from '../lib/time_format';

/** Two letters from the first two words of the name (else the address), one from a single word, else "?". */
export function person_initials(name: string | null | undefined, email: string | null | undefined): string {
  const text = ((name ?? '').trim() || (email ?? '').trim()).trim();
  const words = text.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return words.slice(0, 2).map((w) => Array.from(w)[0]!).join('').toUpperCase();
  const first = Array.from(text)[0];
  return first ? first.toUpperCase() : '?';
}

export const person_count_line = (count: number, last_ts: number, now_ms: number): string =>
  `${local_number(count)} ${plural(count, 'email', 'emails')} · last ${short_time(last_ts, now_ms)}`;

export interface ImportedContact {
  email: string;
  name: string;
}

// The address ends the part: the last run without blanks or angle brackets that holds an "@",
// maybe inside "<" and ">".
const TRAILING_ADDRESS = /<?([^\s<>]*@[^\s<>]*)>?\s*$/;

/**
 * Contacts pasted one per line or separated by commas or semicolons, as "Name <address>",
 * "\"Name\" <address>" or a bare address. Addresses come out lower-cased, each once; parts
 * without an address are skipped.
 */
export function parse_contacts(text: string): ImportedContact[] {
  const seen = new Set<string>();
  const out: ImportedContact[] = [];
  for (const raw of text.split(/[\r\n,;]+/)) {
    const part = raw.trim();
    if (!part) continue;
    const m = TRAILING_ADDRESS.exec(part);
    if (!m) continue;
    const email = m[1]!.toLowerCase();
    if (seen.has(email)) continue;
    seen.add(email);
    out.push({ email, name: part.slice(0, m.index).replace(/"/g, '').trim() });
  }
  return out;
}

export const imported_text = (n: number): string => `Imported ${n} ${plural(n, 'contact', 'contacts')} ✓`;
export const list_count_text = (n: number): string => `${local_number(n)} ${plural(n, 'person', 'people')}`;
