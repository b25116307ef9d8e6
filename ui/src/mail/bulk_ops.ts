// Actions on the ticked rows: the bulk bar, the Spam view's bar and "Not to-dos".
import {
  delete_bulk,
  get_message,
  hide_from_todo,
  mark_read_bulk,
  move_to_inbox_bulk,
  record_spam_feedback,
  spam_local_count,
} from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import type { MessageDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { ignore, log, patch, refresh_spam_counts, refresh_unread_count, remove_everywhere, store_fetched } from './cache';
import { apply_message_action } from './reader_ops';
import { ref_key, ref_of } from './rows';
import { mail } from './state';

const clear_ticks = () => (mail.ticked.value = new Set());
const ticked_ids = () => [...mail.ticked.value];

/** Ticks every shown row, or clears the ticks when all of them are ticked already. */
export function select_all(shown: readonly number[]): void {
  const t = mail.ticked.value;
  mail.ticked.value = shown.length > 0 && shown.every((id) => t.has(id)) ? new Set() : new Set(shown);
}

export function toggle_tick(id: number): void {
  const next = new Set(mail.ticked.value);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  mail.ticked.value = next;
}

function reselect_spam(): void {
  const sel = shell.selected_id.value;
  if (sel == null || !mail.spam_ids.value.includes(sel)) shell.selected_id.value = mail.spam_ids.value[0] ?? null;
}

export async function mark_read_ticked(seen: boolean): Promise<void> {
  const verb = seen ? 'read' : 'unread';
  const msgs: MessageDto[] = [];
  for (const id of ticked_ids()) {
    const m = shell.messages.value[id];
    if (m) msgs.push(m);
    else {
      try {
        msgs.push(store_fetched(await get_message(id)));
      } catch {
        // A message the store no longer has is left out.
      }
    }
  }
  clear_ticks();
  if (!msgs.length) return;
  const old = msgs.map((m) => [m.id, m.seen] as const);
  for (const m of msgs) patch(m.id, { seen });
  void refresh_unread_count();
  const n = msgs.length;
  try {
    const done = Number(await mark_read_bulk(msgs.map(ref_of), seen));
    if (Number.isFinite(done) && done < n)
      show_toast(
        'err',
        `Marked ${n} as ${verb} here. ${n - done} haven't reached the mail server yet. They'll sync on the next pass.`,
      );
  } catch (e) {
    for (const [id, was] of old) patch(id, { seen: was });
    void refresh_unread_count();
    log(`bulkMarkRead FAILED verb=${verb} n=${n}: ${error_text(e)}`);
    show_toast('err', `Couldn't mark ${n === 1 ? 'it' : 'them'} as ${verb}. Give it a moment and try again.`);
  } finally {
    void seams.reload_inboxes(false);
  }
}

export async function spam_or_delete_ticked(verb: 'spam' | 'delete'): Promise<void> {
  const ids = ticked_ids();
  const view = shell.view.value;
  log(`bulk ${verb} n=${ids.length} screen=${view}`);
  for (const id of ids) await apply_message_action(id, verb);
  clear_ticks();
  if (view === 'spam') {
    await refresh_spam_counts();
    reselect_spam();
  } else void seams.reload_inboxes(false);
  log(`bulk ${verb} done`);
}

export async function hide_ticked_from_todos(): Promise<void> {
  const msgs = ticked_ids()
    .map((id) => shell.messages.value[id])
    .filter((m): m is MessageDto => !!m);
  for (const m of msgs) await hide_from_todo(m.account_id, m.folder, m.uid, m.message_id || null).catch(ignore);
  mail.hidden.value = new Set([...mail.hidden.value, ...msgs.map(ref_key)]);
  clear_ticks();
}

/** "✓ Not spam" (teach) or "Move to inbox" on the ticked Spam rows. */
export async function spam_to_inbox_ticked(teach: boolean): Promise<void> {
  const msgs = ticked_ids()
    .map((id) => shell.messages.value[id])
    .filter((m): m is MessageDto => !!m);
  const n = msgs.length;
  log(teach ? `spam not-spam bulk n=${n}` : `spam move-to-inbox bulk n=${n}`);
  try {
    await move_to_inbox_bulk(msgs.map(ref_of));
    if (teach) {
      for (const m of msgs)
        await record_spam_feedback(m.account_id, m.folder, m.uid, m.message_id || null, m.from_addr, m.subject, 'not_spam').catch(ignore);
      void refresh_spam_counts();
    }
    remove_everywhere(msgs.map((m) => m.id));
    spam_local_count().then((c) => (shell.spam_count.value = Number(c) || 0), ignore);
    reselect_spam();
    const agent = shell.agent_name.value;
    show_toast('ok', teach ? `Moved ${n} to inbox. ${agent} will learn from these ✓` : `Moved ${n} to inbox ✓`);
  } catch (e) {
    show_toast('err', 'Move failed: ' + error_text(e));
  } finally {
    clear_ticks();
  }
}

export async function delete_spam_ticked(): Promise<void> {
  const msgs = ticked_ids()
    .map((id) => shell.messages.value[id])
    .filter((m): m is MessageDto => !!m);
  const n = msgs.length;
  log(`spam delete bulk n=${n}`);
  remove_everywhere(msgs.map((m) => m.id));
  clear_ticks();
  reselect_spam();
  const t0 = clock().now();
  try {
    await delete_bulk(msgs.map(ref_of));
    spam_local_count().then((c) => (shell.spam_count.value = Number(c) || 0), ignore);
    log(`spam delete bulk done n=${n} in ${clock().now() - t0}ms`);
    show_toast('ok', `Deleted ${n} spam ${n === 1 ? 'message' : 'messages'} ✓`);
  } catch (e) {
    log(`spam delete bulk FAILED n=${n} after ${clock().now() - t0}ms: ${error_text(e)}`);
    show_toast('err', "The server hasn't confirmed that delete. Those messages may reappear after the next sync.");
  }
}
