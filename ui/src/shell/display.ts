// Display helpers shared by every view of the shell. No DOM, no components.

export const ACCOUNT_COLOURS = [
  '--c-personal',
  '--c-studio',
  '--c-lumen',
  '--c-advisory',
  '--c-press',
  '--c-univ',
] as const;

/** The colour token of the account at this position of the account list. */
export const account_colour = (position: number): string =>
  `var(${ACCOUNT_COLOURS[((position % 6) + 6) % 6]})`;

/** First letters of the first two words, upper-cased; "·" when the name gives none. */
export function initials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean);
  const letters = words
    .slice(0, 2)
    .map((w) => Array.from(w)[0] ?? '')
    .join('')
    .toUpperCase();
  return letters || '·';
}

/** Folder names in the server-search progress line. */
export function search_folder_name(name: string): string {
  const lower = name.toLowerCase();
  if (lower === 'inbox' || lower.includes('posteingang')) return 'Inbox';
  if (lower.includes('gesendet') || lower.includes('sent')) return 'Sent';
  if (lower.includes('archiv')) return 'Archive';
  if (lower.includes('all mail')) return 'All mail';
  let short = name.startsWith('[Gmail]/') ? name.slice('[Gmail]/'.length) : name;
  if (short.startsWith('INBOX.') || short.startsWith('INBOX/')) short = short.slice('INBOX.'.length);
  return short;
}
