// Address texts as the user gives them: a bare address or "Name <address>". The same test marks a
// bad chip in a recipient field and keeps the Send button off while one is there.

/** True when the text, without any display name and angle brackets, is one plain address. */
export function is_valid_address(text: string): boolean {
  let t = text.trim();
  const open = t.indexOf('<');
  if (open >= 0) t = t.slice(open + 1);
  const close = t.indexOf('>');
  if (close >= 0) t = t.slice(0, close);
  // The domain needs a full stop with something on both sides of it.
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(t.trim());
}

/**
 * The text cut at every separator outside double quotes, so a quoted display name ("Doe, John"
 * <john@x.co>) stays one piece; a backslash keeps the next character inside the quotes. Answers
 * the pieces and whether the text ends inside an open quote.
 */
function split_outside_quotes(text: string, separator: RegExp): { pieces: string[]; open: boolean } {
  const pieces: string[] = [];
  let piece = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted && c === '\\' && i + 1 < text.length) {
      piece += c + text[++i];
      continue;
    }
    if (c === '"') quoted = !quoted;
    if (!quoted && separator.test(c)) {
      pieces.push(piece);
      piece = '';
    } else piece += c;
  }
  pieces.push(piece);
  return { pieces, open: quoted };
}
const TYPED_SEPARATOR = /[,;\r\n]/;

/** Whether typed text ends inside an open double quote, where a comma belongs to the name. */
export const in_open_quote = (text: string): boolean => split_outside_quotes(text, TYPED_SEPARATOR).open;

/** Pieces of typed or pasted text, split at runs of commas, semicolons and line breaks outside quotes. */
export function split_typed(text: string): string[] {
  return split_outside_quotes(text, TYPED_SEPARATOR)
    .pieces.map((p) => p.trim().replace(/[,;]+$/, '').trim())
    .filter((p) => p !== '');
}

/** The items with the typed pieces appended, each text (compared lower-case) only once. */
export function add_typed(items: string[], text: string): string[] {
  const seen = new Set(items.map((i) => i.toLowerCase()));
  const out = [...items];
  for (const piece of split_typed(text)) {
    const k = piece.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(piece);
  }
  return out;
}

export interface Person {
  name: string;
  email: string;
}

// A display name holding one of these is written in double quotes, or a list of recipients would
// read its comma as the end of the entry.
const NAME_SPECIALS = /[,;:<>@"()[\]\\]/;

/** The text a chosen person becomes: "{name} <{email}>", or the address alone. */
export function person_text(p: Person): string {
  const name = (p.name ?? '').trim();
  if (name === '' || name === p.email) return p.email;
  const shown = NAME_SPECIALS.test(name) ? `"${name.replace(/["\\]/g, (c) => '\\' + c)}"` : name;
  return `${shown} <${p.email}>`;
}

/** The address inside angle brackets when present, else the whole text; trimmed, lower-case. */
export function address_part(item: string): string {
  const m = /<([^>]*)>/.exec(item);
  return (m ? m[1]! : item).trim().toLowerCase();
}

/** Suggestions without people already present, at most 8. */
export function fresh_suggestions(people: Person[], items: string[]): Person[] {
  const present = new Set(items.map(address_part));
  return people.filter((p) => !present.has((p.email ?? '').toLowerCase())).slice(0, 8);
}

/** A prefill's comma-separated list as entries (commas inside quotes kept): trimmed, empty ones dropped. */
export function split_list(text: string | null | undefined): string[] {
  return split_outside_quotes(text ?? '', /,/)
    .pieces.map((s) => s.trim())
    .filter((s) => s !== '');
}

/** The addresses of a recipient text, split at commas, semicolons and line breaks outside quotes, lower-case. */
export function recipient_addresses(text: string | null | undefined): string[] {
  return split_outside_quotes(text ?? '', TYPED_SEPARATOR)
    .pieces.map(address_part)
    .filter((s) => s !== '');
}

/** The people a message went to openly (To and Cc, never Bcc). */
export function recipient_set(to: string | null, cc: string | null): Set<string> {
  return new Set([...recipient_addresses(to), ...recipient_addresses(cc)]);
}
