// Texts of the mail screens that depend on counts, times or names. Pure module.
import { local_number, plural } from '../lib/plural';

/** The sync note under the list head while accounts sync. */
export function sync_note_text(total: number, done: number, in_progress: readonly string[], seconds: number): string {
  let text: string;
  if (total === 1) text = in_progress.length === 1 ? `Syncing ${in_progress[0]}…` : 'Syncing your mail…';
  else text = `Syncing your mail, ${done} of ${total} accounts done.`;
  if (seconds >= 45)
    text +=
      ' This is the first copy of your mailbox, so it takes longer than every sync after it. You can keep using the app.';
  else if (seconds >= 15) text += ' Larger mailboxes take a while the first time.';
  return text;
}

export const synced_text = (n: number): string => `Synced ${n} ${plural(n, 'message', 'messages')}.`;

export const sync_failed_line = (name: string, host: string, error: string): string =>
  'account sync FAILED: ' + name + ' host=' + (host || 'unknown') + ': ' + error.slice(0, 300);

export const sync_summary_line = (failed: readonly string[], total: number): string =>
  `account sync: ${failed.length} of ${total} failed (${failed.join(', ')})`;

/** Groups of accounts that share a mail host; an account without one stands alone. */
export function host_groups<A extends { id: number; imap_host?: string | null }>(accounts: readonly A[]): A[][] {
  const groups = new Map<string, A[]>();
  for (const a of accounts) {
    const host = (a.imap_host ?? '').trim().toLowerCase();
    const key = host ? host : 'unknown:' + a.id;
    const g = groups.get(key);
    if (g) g.push(a);
    else groups.set(key, [a]);
  }
  return [...groups.values()];
}

/** Runs `job` for every account: one host's accounts in turn, different hosts side by side. */
export async function run_by_host<A extends { id: number; imap_host?: string | null }>(
  accounts: readonly A[],
  job: (a: A) => Promise<void>,
): Promise<void> {
  await Promise.all(
    host_groups(accounts).map(async (group) => {
      for (const a of group) await job(a);
    }),
  );
}

// ---- search ----
/** The desk searches the first six words of a query, each of at most 256 characters. */
export const SEARCH_WORDS = 6;
export const SEARCH_WORD_CHARS = 256;
export const OVERLONG_SEARCH_WORD_TEXT =
  'Search words can be at most 256 characters long. Search for a shorter piece of the long one.';

/** Whether one of the words the desk would search is longer than it searches for. */
export function has_overlong_search_word(query: string): boolean {
  return query
    .split(/\s+/u)
    .filter(Boolean)
    .slice(0, SEARCH_WORDS)
    .some((w) => w.length > SEARCH_WORD_CHARS && (w.length > 2 * SEARCH_WORD_CHARS || [...w].length > SEARCH_WORD_CHARS));
}

export const search_hint = (shown: number, total: number): string =>
  `Showing ${local_number(shown)} of ${local_number(total)} matches.`;
export const next_page_size = (shown: number, total: number): number => Math.min(100, total - shown);
export const show_next_text = (shown: number, total: number): string => `Show the next ${next_page_size(shown, total)}`;

export function deep_progress_text(p: {
  account?: string | null;
  folder?: string | null;
  total?: number | null;
  done?: boolean | null;
}, folder_label: (name: string) => string): string {
  const total = Number(p.total) || 0;
  if (p.done) {
    if (!total) return 'No matches found across your mailboxes.';
    return `Found ${local_number(total)} ${plural(total, 'match', 'matches')} across all mailboxes.`;
  }
  const place = [p.account ?? '', p.folder ? folder_label(p.folder) : ''].filter((x) => x !== '').join(' · ');
  return `Searching ${place}… ${local_number(total)} found so far`;
}

// ---- reader ----
/** The zoom of the mail frame for a text size: the size against 14.5 px, to three decimals. */
export const reader_zoom = (px: number): number => Math.round((px / 14.5) * 1000) / 1000;

/** The short name of a message in the assistant's answers. */
export const message_title = (subject: string | null | undefined): string =>
  (subject && subject.trim() ? subject : 'this email').slice(0, 60);

/** Weekday, month, day and time, for snooze times and the snoozed list. */
export const long_time = (ms: number): string =>
  new Date(ms).toLocaleString(undefined, {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });

/** The body of a follow-up card: the text, or the HTML without tags; none when it just repeats the subject. */
export function followup_preview(m: { body_text?: string | null; body_html?: string | null; subject?: string | null }): string | null {
  const text = (m.body_text ?? '').trim() || (m.body_html ?? '').replace(/<[^>]*>/g, ' ');
  const p = text.replace(/\s+/g, ' ').trim();
  if (!p || p.toLowerCase() === (m.subject ?? '').trim().toLowerCase()) return null;
  return p.slice(0, 220);
}

/** Whole days since a time, never below 0; 0 without a time. */
export const quiet_days = (date_ts: number | null | undefined, now_ms: number): number =>
  date_ts ? Math.max(0, Math.floor((now_ms / 1000 - date_ts) / 86_400)) : 0;

export const what_text = (n: number): string => (n === 1 ? 'Message' : `${n} messages`);

/** The error text without a leading "Error: ". */
export const bare_error = (e: string): string => e.replace(/^Error: /, '');
