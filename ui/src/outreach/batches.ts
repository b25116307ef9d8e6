// The batches of drafts an outside AI client asked to send: the ticked drafts of a batch waiting
// for approval, the counts and texts of each state, and the ticked sets that survive reloads so a
// poll never undoes the user's unticking. Pure rules.
import { plural } from '../lib/plural';

export interface BatchItemLike {
  draft_id: number;
  state: string;
  reason: string | null;
  recipient: string;
  subject: string;
  first_line: string | null;
  mailbox: string | null;
  sent_at: number | null;
  bounced_at: number | null;
}

export interface BatchLike {
  id: number;
  label: string;
  state: string;
  max_per_day: number;
  requested_by: string | null;
  approved_at: number | null;
  next_send_at: number | null;
  items: readonly BatchItemLike[];
}

export const POLL_MS = 60_000;

export const is_open_batch = (b: { state: string }) => b.state === 'awaiting' || b.state === 'approved' || b.state === 'paused';

export interface BatchCounts {
  sent: number;
  skipped: number;
  waiting: number;
  dropped: number;
}

export function batch_counts(b: BatchLike): BatchCounts {
  const c: BatchCounts = { sent: 0, skipped: 0, waiting: 0, dropped: 0 };
  for (const i of b.items) {
    if (i.state === 'sent') c.sent++;
    else if (i.state === 'skipped') c.skipped++;
    else if (i.state === 'pending') c.waiting++;
    else if (i.state === 'dropped') c.dropped++;
  }
  return c;
}

/**
 * The ticked sets after a load: a batch awaiting approval that has none yet gets all its pending
 * drafts ticked; a set already made is kept as the user left it.
 */
export function ticks_after_load(
  list: readonly BatchLike[],
  ticked: ReadonlyMap<number, ReadonlySet<number>>,
): Map<number, ReadonlySet<number>> {
  const next = new Map(ticked);
  for (const b of list)
    if (b.state === 'awaiting' && !next.has(b.id))
      next.set(b.id, new Set(b.items.filter((i) => i.state === 'pending').map((i) => i.draft_id)));
  return next;
}

/** A batch time: short weekday, two-digit hour and minute in the user's locale; none is empty. */
export const batch_time = (ts: number | null | undefined): string =>
  ts ? new Date(ts * 1000).toLocaleString(undefined, { weekday: 'short', hour: '2-digit', minute: '2-digit' }) : '';

export const load_error_text = (error: string) => `Could not read the email batches your AI asked to send: ${error}`;

export const awaiting_title = (b: BatchLike) =>
  `${b.requested_by?.trim() || 'Your AI'} asks to send ${b.items.length} email${plural(b.items.length, '', 's')}: ${b.label}`;

export const awaiting_text = (b: BatchLike) =>
  `Nothing has been sent. Read the list, untick any you don't want, and approve once. TavenoDesk then sends at most ${b.max_per_day} a day per mailbox, 2 to 5 minutes apart, on weekdays from 08:00 to 18:00 Tunis time, and skips any email whose recipient is on your do-not-contact list, wrote to you after the draft was written, was emailed in the last 30 days, or whose draft was changed after you approved.`;

export const ticked_text = (t: number, n: number) => `${t} of ${n} ticked`;
export const approve_label = (t: number) => `Approve and send ${t}`;
export const REVIEW_HINT = 'Review the list first: this is the only time you are asked.';

/** The title of an approved or paused batch. */
export const running_title = (b: BatchLike) => `${b.state === 'paused' ? 'Paused' : 'Sending'}: ${b.label}`;

export function running_text(b: BatchLike): string {
  const c = batch_counts(b);
  let t = `${c.sent} sent, ${c.skipped} skipped, ${c.waiting} waiting. `;
  if (b.state === 'approved' && c.waiting > 0 && b.next_send_at) t += `Next around ${batch_time(b.next_send_at)}.`;
  return `${t} Approved ${batch_time(b.approved_at)}.`;
}

/** The line of a finished or cancelled batch. */
export function closed_text(b: BatchLike): string {
  const c = batch_counts(b);
  const head = b.state === 'cancelled' ? `Cancelled: ${b.label}. ` : `Finished: ${b.label}. `;
  return `${head}${c.sent} sent, ${c.skipped} skipped${c.dropped ? `, ${c.dropped} not sent` : ''}. `;
}

/** An item's state word on an approved or paused batch. */
export function item_state_word(i: BatchItemLike): string {
  if (i.state === 'sent') return i.bounced_at ? 'bounced' : 'sent';
  if (i.state === 'pending') return 'waiting';
  return i.state;
}

/** The items a closed batch lists: every one not sent or that bounced, with why. */
export const closed_items = (b: BatchLike): { recipient: string; why: string }[] =>
  b.items
    .filter((i) => i.state !== 'sent' || i.bounced_at)
    .map((i) => ({
      recipient: i.recipient,
      why: i.bounced_at ? 'bounced; now on the do-not-contact list' : i.reason ?? '',
    }));
