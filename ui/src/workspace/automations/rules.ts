// Words and arithmetic of the Automations view: the rule labels and lines, the tab titles, the
// out-of-office days and which mailboxes reply. No DOM, no components.
import type { OutboxDto, RuleInput } from '../../bridge/records';
import { outbox_count } from '../../compose/host';
import { plural } from '../../lib/plural';

export const FIELDS: [string, string][] = [
  ['from', 'Sender'],
  ['subject', 'Subject'],
  ['to', 'Recipient'],
  ['any', 'Anything'],
];
export const OPS: [string, string][] = [
  ['contains', 'contains'],
  ['is', 'is exactly'],
  ['starts', 'starts with'],
  ['ends', 'ends with'],
];
/** value, label in the form, label in the list */
export const ACTIONS: [string, string, string][] = [
  ['fyi', 'Mark as FYI (keep out of to-dos)', 'Mark as FYI'],
  ['unread', 'Keep as a to-do (mark unread)', 'Keep as a to-do'],
  ['star', 'Star / flag as important', 'Star / flag'],
  ['read', 'Mark as read', 'Mark read'],
  ['spam', 'Move to spam', 'Move to spam'],
  ['trash', 'Move to trash', 'Move to trash'],
  ['move', 'File it in…', 'File in'],
];

export const NEW_RULE: RuleInput = {
  id: null,
  name: '',
  enabled: true,
  match_field: 'from',
  match_op: 'contains',
  match_value: '',
  action: 'read',
  action_arg: '',
};

const label = (table: [string, string, ...string[]][], value: string, col = 1) =>
  table.find((row) => row[0] === value)?.[col] ?? value;

export function action_label(rule: Pick<RuleInput, 'action' | 'action_arg'>): string {
  if (rule.action === 'move') {
    const folder = (rule.action_arg ?? '').trim();
    return folder ? `File in ${folder}` : 'File in …';
  }
  return label(ACTIONS, rule.action, 2);
}

/** "Sender contains “newsletter” → Mark as FYI"; unknown values as they are. */
export const rule_line = (rule: RuleInput): string =>
  `${label(FIELDS, rule.match_field)} ${label(OPS, rule.match_op)} “${rule.match_value}” → ${action_label(rule)}`;

/** Whether the form may be saved: a value, and a folder for "File it in…". */
export const rule_ready = (rule: RuleInput): boolean =>
  rule.match_value.trim() !== '' && (rule.action !== 'move' || rule.action_arg.trim() !== '');

/** "Scheduled sends(2)": the rows not being sent right now. */
export function scheduled_title(rows: readonly OutboxDto[]): string {
  const n = outbox_count([...rows]);
  return n > 0 ? `Scheduled sends(${n})` : 'Scheduled sends';
}

/**
 * What a failed row of the Scheduled tab says: the word in its time column and its error line.
 * A row cut off mid-hand-over may have gone, and a row a restore brought back that Sent already
 * holds did go: "Didn't send" or "Failed" beside either would tell the person to send it again.
 */
export function outbox_failure(error: string | null | undefined): { when: string; line: string } {
  if (error?.startsWith('Interrupted:')) return { when: 'Stopped', line: error };
  if (error?.startsWith('Not sent again:')) return { when: 'Sent', line: error };
  return { when: "Didn't send", line: error ? `Failed: ${error}` : 'Failed' };
}

const pad = (n: number) => String(n).padStart(2, '0');

/** A stored day as the date field shows it; empty for 0. */
export function day_field(ts: number): string {
  if (!ts) return '';
  const d = new Date(ts * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The first day away from 00:00:00 local, the last until 23:59:59 local; 0 for empty or unreadable. */
export function day_ts(field: string, last: boolean): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(field.trim());
  if (!m) return 0;
  const d = last
    ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59)
    : new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 0, 0, 0);
  return Number.isNaN(d.getTime()) ? 0 : Math.floor(d.getTime() / 1000);
}

/** A mailbox replies when the list is empty (every mailbox) or holds it. */
export const ticked = (list: readonly number[], id: number): boolean => list.length === 0 || list.includes(id);

/** The stored list after ticking or unticking one mailbox; every mailbox is stored as empty. */
export function toggle_mailbox(list: readonly number[], all: readonly number[], id: number): number[] {
  const from = list.length ? [...list] : [...all];
  const next = from.includes(id) ? from.filter((x) => x !== id) : [...from, id];
  return all.every((a) => next.includes(a)) ? [] : all.filter((a) => next.includes(a));
}

/** The last ticked mailbox cannot be unticked: an empty list would mean every mailbox replies. */
export const locked_mailbox = (list: readonly number[], all: readonly number[], id: number): boolean =>
  ticked(list, id) && all.filter((a) => ticked(list, a)).length === 1;

export const cooldown_text = (days: number): string =>
  `Everyone here has had one message from you. They won't get another for ${days} ${plural(days, 'day', 'days')}, even if they write again.`;
