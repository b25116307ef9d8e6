// Work on the message cache and the lists that every mail operation shares.
import { count_inbox_unread, get_message, spam_feedback_count, spam_local_count } from '../bridge/commands';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import type { MessageDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { shell } from '../shell/state';
import { merge_fetched, merge_rows, to_mail_row, type MailRow } from './rows';
import { mail } from './state';

export const ignore = () => undefined;
export const warn = (what: string) => (e: unknown) => console.warn('TavenoMail: ' + what + ' —', error_text(e));
export const log = (line: string) => void client_log(line);

export function store(rows: readonly MessageDto[]): void {
  if (rows.length) shell.messages.value = merge_rows(shell.messages.value, rows);
}

export function store_fetched(got: MessageDto): MessageDto {
  const next = merge_fetched(shell.messages.value[got.id], got);
  shell.messages.value = { ...shell.messages.value, [got.id]: next };
  return next;
}

/** Changes fields of a cached message; every list shows the change at once. */
export function patch(id: number, fields: Partial<MessageDto>): void {
  const m = shell.messages.value[id];
  if (m) shell.messages.value = { ...shell.messages.value, [id]: { ...m, ...fields } };
}

const without = (ids: readonly number[], gone: ReadonlySet<number>) =>
  ids.some((id) => gone.has(id)) ? ids.filter((id) => !gone.has(id)) : (ids as number[]);

/** Takes messages out of the cache, every list and the ticks. */
export function remove_everywhere(ids: readonly number[]): void {
  if (!ids.length) return;
  const gone = new Set(ids);
  const cache = { ...shell.messages.value };
  for (const id of ids) delete cache[id];
  shell.messages.value = cache;
  const m = mail;
  if (m.inbox_ids.value) m.inbox_ids.value = without(m.inbox_ids.value, gone);
  for (const list of [m.todo_ids, m.sent_ids, m.spam_ids, m.folder_ids, m.followup_ids]) list.value = without(list.value, gone);
  if (m.results.value) m.results.value = without(m.results.value, gone);
  if ([...m.ticked.value].some((id) => gone.has(id))) m.ticked.value = new Set([...m.ticked.value].filter((id) => !gone.has(id)));
}

/** The account's place in the account list, for its colour. */
export function account_position(account_id: number): number {
  const i = shell.accounts.value.findIndex((a) => a.id === account_id);
  return i < 0 ? 0 : i;
}

export function rows_of(ids: readonly number[]): MailRow[] {
  const cache = shell.messages.value;
  const now = clock().now();
  const out: MailRow[] = [];
  for (const id of ids) {
    const m = cache[id];
    if (m) out.push(to_mail_row(m, account_position(m.account_id), now));
  }
  return out;
}

/** The cached message, or the store's copy when the cache has none. */
export async function message_for(id: number, verb: string): Promise<MessageDto | null> {
  const cached = shell.messages.value[id];
  if (cached) return cached;
  try {
    const got = await get_message(id);
    log(`rawFor id=${id}: cache miss, resolved from the store`);
    return store_fetched(got);
  } catch {
    log(`doAction ${verb} id=${id}: message not found (skipped)`);
    return null;
  }
}

export async function refresh_unread_count(): Promise<void> {
  if (!is_desktop()) {
    shell.inbox_unread.value = shell.accounts.value.reduce((n, a) => n + (a.unread || 0), 0);
    return;
  }
  try {
    shell.inbox_unread.value = Number(await count_inbox_unread()) || 0;
  } catch (e) {
    warn('unread count')(e);
  }
}

export async function refresh_spam_counts(): Promise<void> {
  if (!is_desktop()) return;
  await Promise.all([
    spam_feedback_count().then((n) => (mail.spam_feedback.value = Number(n) || 0), ignore),
    spam_local_count().then((n) => (shell.spam_count.value = Number(n) || 0), ignore),
  ]);
}

export const lower_spam_count = () => (shell.spam_count.value = Math.max(0, shell.spam_count.value - 1));

/** A promise that fails with `text` when it has not settled within `ms`. */
export function within<T>(ms: number, work: Promise<T>, text: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const h = clock().set_timeout(() => reject(text), ms);
    work.then(
      (v) => {
        clock().clear_timeout(h);
        resolve(v);
      },
      (e) => {
        clock().clear_timeout(h);
        reject(e);
      },
    );
  });
}

/**
 * Order of answers for one list: a read is applied only when no later read of the same list
 * has been applied already, so a slow older answer never replaces a newer one.
 */
export class Latest {
  private asked = 0;
  private applied = 0;
  ticket(): number {
    return ++this.asked;
  }
  /** True (and recorded) when the answer of `ticket` may still be shown. */
  take(ticket: number): boolean {
    if (ticket <= this.applied) return false;
    this.applied = ticket;
    return true;
  }
}
