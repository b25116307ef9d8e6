// Folder display labels. Role words such as "sent" or "junk" count only as whole words, so a
// folder called "Presentations" or "Consent forms" keeps its own name; the German role names
// are word stems and stay substring matches.

const WORD_EDGE = /[\p{L}\p{N}]/u;

/** True when `word` stands in `text` bounded by its edges or by characters that are neither letters nor digits. */
export function has_whole_word(text: string, word: string): boolean {
  let from = 0;
  for (;;) {
    const at = text.indexOf(word, from);
    if (at < 0) return false;
    const before = at > 0 ? text[at - 1]! : '';
    const after = text[at + word.length] ?? '';
    if (!WORD_EDGE.test(before) && !WORD_EDGE.test(after)) return true;
    from = at + 1;
  }
}

const any_word = (text: string, words: readonly string[]) => words.some((w) => has_whole_word(text, w));

/** The name without Gmail's and the INBOX hierarchy's leading parts. */
export function short_folder_name(name: string): string {
  let short = name.startsWith('[Gmail]/') ? name.slice('[Gmail]/'.length) : name;
  if (short.startsWith('INBOX.') || short.startsWith('INBOX/')) short = short.slice('INBOX.'.length);
  return short;
}

const KIND_LABELS: Record<string, string> = { inbox: 'Inbox', sent: 'Sent', drafts: 'Drafts', trash: 'Trash' };

/** The label of a folder record in lists, menus and the reader. */
export function folder_label(folder: { name: string; kind?: string | null }): string {
  const by_kind = folder.kind ? KIND_LABELS[folder.kind] : undefined;
  if (by_kind) return by_kind;
  const lower = folder.name.toLowerCase();
  if (lower === 'inbox' || lower.includes('posteingang')) return 'Inbox';
  if (lower.includes('gesendet') || has_whole_word(lower, 'sent')) return 'Sent';
  if (lower.includes('entwür') || any_word(lower, ['draft', 'drafts'])) return 'Drafts';
  if (lower.includes('papierkorb') || any_word(lower, ['trash', 'deleted'])) return 'Trash';
  if (lower.includes('archiv')) return 'Archive';
  if (any_word(lower, ['spam', 'junk'])) return 'Spam';
  return short_folder_name(folder.name);
}

/** The folder part of the server search's progress line. */
export function progress_folder_label(name: string): string {
  const lower = name.toLowerCase();
  if (lower === 'inbox' || lower.includes('posteingang')) return 'Inbox';
  if (lower.includes('gesendet') || has_whole_word(lower, 'sent')) return 'Sent';
  if (lower.includes('archiv')) return 'Archive';
  if (lower.includes('all mail')) return 'All mail';
  return short_folder_name(name);
}

/** A folder name the spam count follows: it holds "spam" or "junk" anywhere, any case. */
export const is_spam_folder_name = (name: string): boolean => /spam|junk/i.test(name);
