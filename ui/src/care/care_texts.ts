// Texts of the desk's care of itself: updates, backups, restores and reports. Pure.
import type { BackupInfo, MessageDto } from '../bridge/records';
import { local_number, plural } from '../lib/plural';
import { short_time } from '../lib/time_format';

export const DESKTOP_PLACE = 'your Desktop';

/** Where backups go: the chosen folder, else the Desktop. */
export const backup_place = (folder: string | null) => folder || DESKTOP_PLACE;

export const latest_version_text = (version: string) => `You're on the latest version (${version}).`;

/** The line under "TavenoDesk {version}" when no update is waiting. */
export function update_state_line(store_build: boolean, error: string, checked_at: number): string {
  if (store_build) return "Installed by your system's software manager, which keeps it up to date for you.";
  if (error) return `Couldn’t check for updates. ${error}`;
  return checked_at > 0 ? "You're up to date." : 'Updates install themselves and apply when you restart.';
}

/** The figures of a chosen backup, in the order shown. */
export function backup_figures(info: BackupInfo, now_ms: number): string[] {
  const figures = [
    `${local_number(info.messages)} emails`,
    `${info.accounts} ${plural(info.accounts, 'inbox', 'inboxes')}`,
    `${local_number(info.leads)} buyers`,
  ];
  if (info.newestMessage) figures.push(`newest email ${short_time(info.newestMessage, now_ms)}`);
  return figures;
}

/** The sign-in sentence under a restore's warning; none for a backup without inboxes. */
export function sign_in_again(accounts: number): string | null {
  if (accounts <= 0) return null;
  return `You'll sign your ${plural(accounts, 'mailbox', 'mailboxes')} in again afterwards: passwords stay in the old computer's keychain and are never in a backup.`;
}

const known = (v: unknown) => (v === undefined || v === null || v === '' ? '?' : String(v));

/** The note of a "this email won't load" report, from what the page holds of the message. */
export function wont_load_note(id: number, reason: 'error' | 'empty', m: Partial<MessageDto> | undefined): string {
  const html = m?.body_html ? m.body_html.length : 0;
  const text = m?.body_text ? m.body_text.length : 0;
  const att = m?.has_attach === true || m?.has_attach === 1 ? 1 : 0;
  return `email won't load [${reason}] id=${id} acct=${known(m?.account_id)} folder=${known(m?.folder)} uid=${known(m?.uid)} html=${html} text=${text} att=${att}`;
}
