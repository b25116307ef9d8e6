// The lines of a row in the drafts list. No DOM, no components.
import type { AccountDto, DraftListItem } from '../bridge/records';
import { plural } from '../lib/plural';

export const draft_subject = (d: Pick<DraftListItem, 'subject'>): string => (d.subject && d.subject.trim() ? d.subject : '(no subject)');

/** "To …" or "No recipient yet", then the account it is from and the attachment count when there are any. */
export function draft_meta(d: Pick<DraftListItem, 'to' | 'account_id' | 'attach_count'>, accounts: readonly AccountDto[]): string {
  let line = d.to && d.to.trim() ? `To ${d.to}` : 'No recipient yet';
  if (d.account_id != null) {
    const a = accounts.find((x) => x.id === d.account_id);
    line += ` · from ${a ? a.name || a.email : '—'}`;
  }
  const n = d.attach_count ?? 0;
  if (n > 0) line += ` · ${n} ${plural(n, 'attachment', 'attachments')}`;
  return line;
}

/** When the draft last changed: local short month, day, hour and two-digit minute. */
export const draft_time = (updated_at: number): string =>
  new Date(updated_at * 1000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
