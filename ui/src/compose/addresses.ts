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

/** Pieces of typed or pasted text, split at runs of commas, semicolons and line breaks. */
export function split_typed(text: string): string[] {
  return text
    .split(/[,;\r\n]+/)
    .map((p) => p.trim().replace(/[,;]+$/, '').trim())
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

/** The text a chosen person becomes: "{name} <{email}>", or the address alone. */
export function person_text(p: Person): string {
  const name = (p.name ?? '').trim();
  return name === '' || name === p.email ? p.email : `${name} <${p.email}>`;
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

/** A prefill's comma-separated list as entries: trimmed, empty ones dropped. */
export function split_list(text: string | null | undefined): string[] {
  return (text ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/** The addresses of a recipient text, split at commas, semicolons and line breaks, lower-case. */
export function recipient_addresses(text: string | null | undefined): string[] {
  return (text ?? '')
    .split(/[,;\r\n]+/)
    .map(address_part)
    .filter((s) => s !== '');
}

/** The people a message went to openly (To and Cc, never Bcc). */
export function recipient_set(to: string | null, cc: string | null): Set<string> {
  return new Set([...recipient_addresses(to), ...recipient_addresses(cc)]);
}
