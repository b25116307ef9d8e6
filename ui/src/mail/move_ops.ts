// Follow-ups, moving, copying, archiving and snoozing.
import {
  copy_to_folder,
  dismiss_followup,
  list_followups,
  list_snoozed,
  move_to_folder,
  snooze_followup,
  snooze_message,
  unsnooze_message,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { FolderInfoDto, MessageDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { lower_spam_count, refresh_unread_count, remove_everywhere, store, warn } from './cache';
import { folder_label, is_spam_folder_name } from './labels';
import { open_reply_for } from './reader_ops';
import { ref_of } from './rows';
import { mail, type FollowupDetail } from './state';
import { followup_preview, long_time, quiet_days, what_text } from './texts';

// ---- follow-ups ----

export const FOLLOWUP_DAYS = 14;
export const FOLLOWUP_INSTRUCTION =
  "This is a FOLLOW-UP: I emailed them but haven't heard back in over two weeks. Write a short, warm, polite nudge that gently checks in and asks whether they had a chance to look at my previous message. Reference the topic of the thread so it's clearly a continuation, keep it brief and low-pressure, and invite a quick reply.";

export async function load_followups(): Promise<void> {
  if (!is_desktop()) return;
  mail.followups_loading.value = true;
  try {
    const rows: MessageDto[] = (await list_followups(FOLLOWUP_DAYS)) ?? [];
    store(rows);
    const now = clock().now();
    const details: Record<number, FollowupDetail> = {};
    for (const m of rows)
      details[m.id] = {
        account: shell.accounts.value.find((a) => a.id === m.account_id)?.name ?? '',
        quietDays: quiet_days(m.date_ts, now),
        preview: followup_preview(m),
      };
    mail.followup_details.value = details;
    mail.followup_ids.value = rows.map((m) => m.id);
  } catch (e) {
    warn('follow-ups')(e);
  } finally {
    mail.followups_loading.value = false;
  }
}

/** Takes a card off at once; a refusal puts it back where it was and says why. */
async function followup_action(id: number, run: (m: MessageDto) => Promise<void>): Promise<void> {
  const m = shell.messages.value[id];
  const at = mail.followup_ids.value.indexOf(id);
  if (!m || at < 0) return;
  mail.followup_ids.value = mail.followup_ids.value.filter((x) => x !== id);
  try {
    await run(m);
  } catch (e) {
    warn('follow-up')(e);
    const now = mail.followup_ids.value.filter((x) => x !== id);
    mail.followup_ids.value = [...now.slice(0, at), id, ...now.slice(at)];
    show_toast('err', error_text(e));
  }
}

export const snooze_followup_days = (id: number, days: number) =>
  followup_action(id, (m) =>
    snooze_followup(m.account_id, m.folder, m.uid, Math.floor(clock().now() / 1000) + days * 86_400),
  );
export const dismiss_followup_row = (id: number) =>
  followup_action(id, (m) => dismiss_followup(m.account_id, m.folder, m.uid));

export const open_reply_with_instruction = (
  id: number,
  instruction: string,
  scheduleAt: number | null = null,
  accountId: number | null = null,
  attachments: { filename: string; mime: string; data_b64: string }[] = [],
  preparedDraft: string | null = null,
) => open_reply_for(id, 'draft', { instruction, scheduleAt, accountId, attachments, preparedDraft });

export const chase = (id: number) => open_reply_with_instruction(id, FOLLOWUP_INSTRUCTION);

export function reply_from_palette(p: {
  messageId: number;
  instruction?: string | null;
  followup?: boolean;
  scheduleAt?: number | null;
}): Promise<boolean> {
  const given = (p.instruction ?? '').trim();
  const instruction = p.followup ? FOLLOWUP_INSTRUCTION + (given ? ' The user adds: ' + given : '') : given;
  return open_reply_with_instruction(p.messageId, instruction, p.scheduleAt ?? null);
}

// ---- targets ----

/** Folders a message can go to from the reader: its account's, not its own, never Trash or Spam; Inbox first. */
export function reader_targets(m: MessageDto, counts: readonly FolderInfoDto[]): { name: string; label: string }[] {
  const all = counts
    .filter((f) => f.name !== m.folder)
    .map((f) => ({ name: f.name, label: folder_label(f) }))
    .filter((f) => f.label !== 'Trash' && f.label !== 'Spam');
  return [...all.filter((f) => f.label === 'Inbox'), ...all.filter((f) => f.label !== 'Inbox')];
}

/** Folders of the row menu: the account's, not its own, none of kind spam or trash. */
export function row_targets(m: MessageDto, counts: readonly FolderInfoDto[]): { name: string; label: string }[] {
  return counts
    .filter((f) => f.name !== m.folder && f.kind !== 'spam' && f.kind !== 'trash')
    .map((f) => ({ name: f.name, label: folder_label(f) }));
}

// ---- moving ----

export async function move_open_message(folder: string, label: string): Promise<void> {
  mail.more_open.value = false;
  mail.submenu.value = null;
  const id = shell.selected_id.value;
  const m = id != null ? shell.messages.value[id] : undefined;
  if (!m) return;
  try {
    await move_to_folder([ref_of(m)], folder);
  } catch (e) {
    show_toast('err', `Couldn't move it to ${label}: ` + error_text(e), 9000);
    return;
  }
  remove_everywhere([m.id]);
  if (is_spam_folder_name(m.folder)) lower_spam_count();
  show_toast('ok', `Moved to ${label} ✓`);
  void seams.reload_inboxes(false);
}

/** The rows a row-menu action works on: all ticked ones when the clicked one is among several. */
export function acted_ids(clicked: number): number[] {
  const t = mail.ticked.value;
  return t.size > 1 && t.has(clicked) ? [...t] : [clicked];
}

const close_menus = () => {
  shell.context_menu.value = null;
  mail.row_submenu.value = null;
};

export async function move_or_copy_rows(kind: 'move' | 'copy', clicked: number, folder: string, label: string): Promise<void> {
  close_menus();
  const ids = acted_ids(clicked);
  const msgs = ids.map((id) => shell.messages.value[id]).filter((m): m is MessageDto => !!m);
  if (!msgs.length) return;
  try {
    const n = Number(await (kind === 'move' ? move_to_folder : copy_to_folder)(msgs.map(ref_of), folder)) || 0;
    if (kind === 'move') {
      remove_everywhere(msgs.map((m) => m.id));
      mail.ticked.value = new Set();
    }
    show_toast('ok', `${what_text(n)} ${kind === 'move' ? 'moved' : 'copied'} to ${label} ✓`);
    void seams.reload_inboxes(false);
  } catch (e) {
    show_toast('err', `Couldn't ${kind} to ${label}: ` + error_text(e), 9000);
  }
}

export async function archive_rows(clicked: number): Promise<void> {
  close_menus();
  const msgs = acted_ids(clicked)
    .map((id) => shell.messages.value[id])
    .filter((m): m is MessageDto => !!m);
  if (!msgs.length) return;
  try {
    const n = Number(await move_to_folder(msgs.map(ref_of), 'ARCHIVE')) || 0;
    remove_everywhere(msgs.map((m) => m.id));
    mail.ticked.value = new Set();
    show_toast('ok', n === 1 ? 'Message archived ✓' : `${n} messages archived ✓`);
    void seams.reload_inboxes(false);
  } catch (e) {
    const text = error_text(e);
    if (text.includes('no Archive folder on this account'))
      show_toast('err', 'This mailbox has no Archive folder. Use Move to… instead.', 9000);
    else show_toast('err', "Couldn't archive: " + text, 9000);
  }
}

// ---- snoozing ----

export async function snooze_open_message(when_ms: number): Promise<void> {
  const id = shell.selected_id.value;
  const m = id != null ? shell.messages.value[id] : undefined;
  if (!m) return;
  mail.submenu.value = null;
  mail.more_open.value = false;
  try {
    await snooze_message(m.account_id, m.folder, m.uid, m.message_id || null, Math.floor(when_ms / 1000));
  } catch (e) {
    warn('snooze')(e);
    return;
  }
  remove_everywhere([m.id]);
  void refresh_unread_count();
  show_toast('ok', `Snoozed until ${long_time(when_ms)}`);
}

export async function load_snoozed(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const rows = await list_snoozed();
    mail.snoozed.value = Array.isArray(rows) ? rows : [];
  } catch (e) {
    warn('snoozed list')(e);
  }
}

export async function unsnooze(row: { account_id: number; folder: string; uid: number }): Promise<void> {
  try {
    await unsnooze_message(row.account_id, row.folder, row.uid);
    await load_snoozed();
    void seams.reload_inboxes(false);
  } catch (e) {
    warn('unsnooze')(e);
  }
}
