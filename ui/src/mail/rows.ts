// The message cache's merge rule and the list row built from a cached message. Pure module.
import type { MessageDto } from '../bridge/records';
import { short_time } from '../lib/time_format';
import { account_colour, initials } from '../shell/display';

export const on = (v: boolean | number | null | undefined): boolean => v === true || v === 1;

export interface MailRow {
  id: number;
  account_id: number;
  folder: string;
  uid: number;
  name: string;
  time: string;
  subject: string;
  preview?: string;
  dot: string;
  read: boolean;
  flagged: boolean;
  answered: boolean;
  tag: { style: 'muted' | 'needs'; text: string };
  sub: string;
  to: string;
  initials: string;
  body: string;
  date_ts: number;
  threadCount: number;
  threadKey?: string;
  hasAttach: boolean;
  invite: boolean;
}

/**
 * A list row arriving for a cached id. List reads carry no body, so a copy without one keeps the
 * cached body and the richer header fields that only a full read brings.
 */
export function merge_message(old: MessageDto | undefined, next: MessageDto): MessageDto {
  if (!old) return next;
  // A row from a read that does not carry the conversation keeps the one already known.
  const thread_key = next.thread_key || old.thread_key;
  if (next.body_html || next.body_text) return thread_key ? { ...next, thread_key } : next;
  return {
    ...next,
    ...(thread_key ? { thread_key } : {}),
    body_html: old.body_html,
    body_text: old.body_text,
    has_attach: on(old.has_attach) || on(next.has_attach),
    invite: on(old.invite) || on(next.invite),
    to_addrs: (next.to_addrs ?? '').length >= (old.to_addrs ?? '').length ? next.to_addrs : old.to_addrs,
    cc: next.cc ? next.cc : old.cc,
  };
}

/** The cache with `rows` merged in. */
export function merge_rows(cache: Record<number, MessageDto>, rows: readonly MessageDto[]): Record<number, MessageDto> {
  const next = { ...cache };
  for (const r of rows) next[r.id] = merge_message(cache[r.id], r);
  return next;
}

/** A full read of one message folded into its cached copy; the other cached fields stay. */
export function merge_fetched(old: MessageDto | undefined, got: MessageDto): MessageDto {
  if (!old) return got;
  return {
    ...old,
    body_html: got.body_html,
    body_text: got.body_text,
    has_attach: on(old.has_attach) || on(got.has_attach),
    to_addrs: got.to_addrs ? got.to_addrs : old.to_addrs,
    cc: got.cc ? got.cc : old.cc,
    invite: got.invite ?? old.invite,
    unsubscribe: got.unsubscribe ?? old.unsubscribe,
    attachments_meta: got.attachments_meta ? got.attachments_meta : old.attachments_meta,
  };
}

export const has_body = (m: MessageDto | undefined): boolean => !!m && !!(m.body_html || m.body_text);

export function to_mail_row(m: MessageDto, position: number, now_ms: number): MailRow {
  const answered = on(m.answered);
  const row: MailRow = {
    id: m.id,
    account_id: m.account_id,
    folder: m.folder,
    uid: m.uid,
    name: m.name ?? '',
    time: short_time(m.date_ts, now_ms),
    subject: m.subject ? m.subject : '(no subject)',
    dot: account_colour(position),
    read: on(m.seen),
    flagged: on(m.flagged),
    answered,
    tag: answered ? { style: 'muted', text: 'Replied' } : { style: 'needs', text: 'Needs reply' },
    sub: m.from_addr ?? '',
    to: m.to_addrs ?? '',
    initials: initials(m.name),
    body: m.body_html || m.body_text || '',
    date_ts: m.date_ts ?? 0,
    threadCount: m.thread_count || 1,
    hasAttach: on(m.has_attach),
    invite: on(m.invite),
  };
  if (m.snippet) row.preview = m.snippet;
  if (m.thread_key) row.threadKey = m.thread_key;
  return row;
}

/** The key of a message in the hidden, prepared-draft and verdict maps. */
export const ref_key = (m: { account_id: number; folder: string; uid: number }): string =>
  `${m.account_id}:${m.folder}:${m.uid}`;

export const ref_of = (m: { account_id: number; folder: string; uid: number }) => ({
  account_id: m.account_id,
  folder: m.folder,
  uid: m.uid,
});
