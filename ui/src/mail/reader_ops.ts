// The reader's work: opening a message, the single-message actions with their roll-backs, the
// Spam and Archive buttons, the More menu's entries and the reply builders.
import {
  archive_message,
  create_list,
  delete_message,
  engine_link_for_message,
  get_message,
  hide_from_todo,
  joplin_connected,
  joplin_create_note,
  list_lists,
  mark_read,
  mark_spam,
  message_attachments,
  move_to_inbox,
  record_spam_feedback,
  set_flagged,
  thread_messages,
  unhide_from_todo,
  unsubscribe,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { AttachmentInput, MessageDto } from '../bridge/records';
import { TimerScope, clock } from '../lib/clock';
import { short_time } from '../lib/time_format';
import { show_toast } from '../shell/navigation';
import { seams, type ReplyRequest } from '../shell/seams';
import { shell } from '../shell/state';
import {
  ignore,
  log,
  lower_spam_count,
  message_for,
  patch,
  refresh_spam_counts,
  refresh_unread_count,
  remove_everywhere,
  store_fetched,
  warn,
} from './cache';
import { normalise_subject } from './grouping';
import { has_body, on, ref_key } from './rows';
import { mail } from './state';
import { tomorrow_morning } from './snooze';
import { long_time, message_title } from './texts';
import { add_person_to_list } from '../people/people_ops';
import { notes } from '../workspace/notes/ops';
import { joplin_words } from '../workspace/notes/texts';

export type Verb = 'read' | 'unread' | 'star' | 'unstar' | 'delete' | 'spam';

// ---- opening ----

const body_timers = new TimerScope();

function start_counter(): void {
  body_timers.clear_all();
  mail.body_seconds.value = 0;
  const started = clock().now();
  body_timers.every(1000, () => (mail.body_seconds.value = Math.floor((clock().now() - started) / 1000)));
}
const stop_counter = () => body_timers.clear_all();

const q = (v: unknown) => (v === undefined || v === null || v === '' ? '?' : String(v));
function open_line(m: MessageDto, cached: boolean, ms: number): void {
  const html = (m.body_html ?? '').length;
  const text = (m.body_text ?? '').length;
  log(
    `open id=${m.id} acct=${q(m.account_id)} ${q(m.folder)} uid=${q(m.uid)} cached=${cached ? 'yes' : 'no'} fetch=${ms}ms html=${html} text=${text} att=${on(m.has_attach) ? 1 : 0} -> ${html + text === 0 ? 'EMPTY' : 'BODY'}`,
  );
}

function drop_stale(id: number, line: string): void {
  log(line);
  remove_everywhere([id]);
  if (shell.selected_id.value === id) {
    mail.body_error.value = '';
    shell.selected_id.value = mail.inbox_ids.value?.[0] ?? null;
  }
}

// Messages whose body is being fetched for the reader; a second open meanwhile waits for it.
const fetching = new Set<number>();

export async function open_message(id: number): Promise<void> {
  shell.selected_id.value = id;
  mail.more_open.value = false;
  mail.submenu.value = null;
  mail.body_error.value = '';
  const cached = shell.messages.value[id];
  if (has_body(cached)) {
    stop_counter();
    mail.body_loading.value = false;
    mail.body_answered.value = id;
    open_line(cached!, true, 0);
    return;
  }
  if (!is_desktop()) {
    mail.body_answered.value = id;
    return;
  }
  mail.body_loading.value = true;
  if (fetching.has(id)) return;
  fetching.add(id);
  start_counter();
  const t0 = clock().now();
  try {
    const got = store_fetched(await get_message(id));
    open_line(got, false, clock().now() - t0);
  } catch (e) {
    const text = error_text(e);
    if (text.includes('message_gone'))
      drop_stale(id, `getMessage: id=${id} no longer in the store — dropping the stale row`);
    else if (text.includes('message_moved:'))
      drop_stale(id, `getMessage: id=${id} has moved out of this folder — dropping the stale row (expected)`);
    else {
      log(`getMessage failed id=${id}: ${text}`);
      if (shell.selected_id.value === id)
        mail.body_error.value = "Couldn't load this message. It may have moved, or the mail server didn't respond.";
    }
  } finally {
    fetching.delete(id);
    if (shell.selected_id.value === id) {
      mail.body_loading.value = false;
      mail.body_answered.value = id;
      stop_counter();
    }
  }
}

/**
 * The selected message's body, fetched when the reader shows a message that has none: a list
 * selects its first row without opening it, and the prefetch leaves the selected row alone.
 */
export function ensure_selected_body(): void {
  const id = shell.selected_id.value;
  const m = id != null ? shell.messages.value[id] : undefined;
  if (id == null || !m || has_body(m) || fetching.has(id) || mail.body_answered.value === id) return;
  void open_message(id);
}

const marked_on_open = new Set<string>();
/** Marks the shown message read once, when the reader setting asks for it. */
export function mark_read_on_open_check(): void {
  const id = shell.selected_id.value;
  const m = id != null ? shell.messages.value[id] : undefined;
  if (!m || on(m.seen) || !mail.mark_read_on_open.value) return;
  const key = ref_key(m);
  if (marked_on_open.has(key)) return;
  marked_on_open.add(key);
  void apply_message_action(m.id, 'read');
}

// ---- single-message actions ----

const READ_FAILED = "Couldn't sync read state to the server. It will correct on the next sync.";

export async function apply_message_action(id: number, verb: Verb): Promise<void> {
  const m = await message_for(id, verb);
  if (!m) return;
  if (verb === 'read' || verb === 'unread') {
    const old = m.seen;
    patch(id, { seen: verb === 'read' });
    void refresh_unread_count();
    try {
      await mark_read(m.account_id, m.folder, m.uid, verb === 'read');
    } catch (e) {
      patch(id, { seen: old });
      void refresh_unread_count();
      log(`markRead failed id=${id}: ${error_text(e)}`);
      show_toast('err', READ_FAILED);
    }
    return;
  }
  if (verb === 'star' || verb === 'unstar') {
    const old = m.flagged;
    patch(id, { flagged: verb === 'star' });
    try {
      await set_flagged(m.account_id, m.folder, m.uid, verb === 'star');
    } catch (e) {
      patch(id, { flagged: old });
      log(`setFlagged failed id=${id}: ${error_text(e)}`);
    }
    return;
  }
  remove_everywhere([id]);
  void refresh_unread_count();
  try {
    if (verb === 'spam') {
      record_spam_feedback(m.account_id, m.folder, m.uid, m.message_id || null, m.from_addr, m.subject, 'spam').then(
        () => refresh_spam_counts(),
        ignore,
      );
      await mark_spam(m.account_id, m.folder, m.uid);
    } else await delete_message(m.account_id, m.folder, m.uid);
    void refresh_unread_count();
  } catch (e) {
    log(`${verb} failed id=${id}: ${error_text(e)}`);
    show_toast(
      'err',
      verb === 'spam'
        ? "The server wouldn't move that to Spam. It may reappear after the next sync."
        : "The server wouldn't delete that. It may reappear after the next sync.",
    );
  }
}

const SHORTCUT_VERBS: Record<string, Verb> = {
  mark_read: 'read',
  mark_unread: 'unread',
  star: 'star',
  unstar: 'unstar',
  delete: 'delete',
  spam: 'spam',
  read: 'read',
  unread: 'unread',
};
/** The shell's keyboard actions in the reader's verbs. */
export function apply_shortcut_action(action: string, id: number): Promise<void> {
  const verb = SHORTCUT_VERBS[action];
  return verb ? apply_message_action(id, verb) : Promise.resolve();
}

// ---- to-dos ----

export async function hide_from_todos(id: number): Promise<void> {
  const m = shell.messages.value[id];
  if (!m) return;
  try {
    await hide_from_todo(m.account_id, m.folder, m.uid, m.message_id || null);
    mail.hidden.value = new Set([...mail.hidden.value, ref_key(m)]);
    show_toast('ok', 'Off your to-dos, still unread in the inbox');
  } catch (e) {
    warn('hide from to-dos')(e);
  }
}

export async function restore_to_todos(id: number): Promise<void> {
  const m = shell.messages.value[id];
  if (!m) return;
  try {
    await unhide_from_todo(m.account_id, m.folder, m.uid);
    const next = new Set(mail.hidden.value);
    next.delete(ref_key(m));
    mail.hidden.value = next;
    show_toast('ok', 'Back on your to-dos');
  } catch (e) {
    warn('restore to to-dos')(e);
  }
}

// ---- Spam, inbox and Archive buttons ----

export const NO_ARCHIVE_TEXT = 'This mailbox has no Archive folder. Use Move to… instead.';
export const is_no_archive = (error: string): boolean => error.includes('no Archive folder on this account');

export async function move_out_of_spam(id: number, teach: boolean): Promise<void> {
  const m = shell.messages.value[id];
  if (!m) return;
  const agent = shell.agent_name.value;
  try {
    await move_to_inbox(m.account_id, m.folder, m.uid);
  } catch (e) {
    show_toast('err', "Couldn't move it: " + error_text(e));
    return;
  }
  if (teach)
    record_spam_feedback(m.account_id, m.folder, m.uid, m.message_id || null, m.from_addr, m.subject, 'not_spam').then(
      () => refresh_spam_counts(),
      ignore,
    );
  remove_everywhere([id]);
  lower_spam_count();
  show_toast('ok', teach ? `Moved to inbox. ${agent} will remember this isn't spam ✓` : 'Moved to inbox ✓');
}

export async function archive_open_message(id: number): Promise<void> {
  const m = shell.messages.value[id];
  if (!m) return;
  try {
    await archive_message(m.account_id, m.folder, m.uid);
    remove_everywhere([id]);
    void refresh_unread_count();
    show_toast('ok', 'Archived ✓');
  } catch (e) {
    const text = error_text(e);
    if (is_no_archive(text)) show_toast('err', NO_ARCHIVE_TEXT, 9000);
    else show_toast('err', "Couldn't archive. This inbox may have no Archive folder. " + text);
  }
}

// ---- the More menu ----

export async function unsubscribe_open(id: number): Promise<void> {
  if (mail.unsubscribing.value) return;
  mail.unsubscribing.value = true;
  try {
    const answer = await unsubscribe(id);
    if (answer === 'sent')
      show_toast('ok', "Unsubscribe sent. It's in your Sent folder, and lists can take a few days to stop.", 8000);
    else show_toast('ok', 'Opened their unsubscribe page. Finish it there.', 8000);
  } catch (e) {
    show_toast('err', error_text(e), 9000);
  } finally {
    mail.unsubscribing.value = false;
  }
}

/** The body as plain text, for notes and thread texts. */
export const plain_text = (m: MessageDto): string =>
  (m.body_text ?? '').trim() || (m.body_html ?? '').replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim() || m.snippet || '';

async function with_body(id: number): Promise<MessageDto | null> {
  const cached = shell.messages.value[id];
  if (has_body(cached)) return cached!;
  try {
    return store_fetched(await get_message(id));
  } catch {
    return cached ?? null;
  }
}

export async function save_to_notes(id: number): Promise<void> {
  const m = await with_body(id);
  if (!m) return;
  try {
    if (!(await joplin_connected())) {
      show_toast('err', 'Connect Joplin first. Open the Notes page.');
      return;
    }
    const body = `From: ${m.name || m.from_addr}\nDate: ${short_time(m.date_ts, clock().now())}\n\n${plain_text(m)}`;
    await joplin_create_note(m.subject || '(no subject)', body, notes.folder_id.value || null);
    show_toast('ok', 'Saved to Notes ✓');
  } catch (e) {
    show_toast('err', joplin_words(error_text(e)));
  }
}

export interface ContactList {
  id: number;
  name: string;
}
export async function read_lists(): Promise<ContactList[]> {
  try {
    const rows = await list_lists();
    return Array.isArray(rows) ? (rows as ContactList[]) : [];
  } catch {
    return [];
  }
}

export async function add_sender_to_list(id: number, list_id: number | null, new_name = ''): Promise<void> {
  const m = shell.messages.value[id];
  if (!m) return;
  let target = list_id;
  if (target == null) {
    if (!new_name.trim()) return;
    try {
      target = await create_list(new_name.trim());
    } catch {
      // The list submenu stays as it was; nothing is added.
      return;
    }
  }
  if (await add_person_to_list(target, m.from_addr, m.name || '')) mail.submenu.value = null;
}

// ---- engine marks and the conversation ----

export function check_engine_mark(m: MessageDto): void {
  const key = m.message_id;
  if (!key || key in mail.engine_marks.value || !is_desktop()) return;
  mail.engine_marks.value = { ...mail.engine_marks.value, [key]: false };
  engine_link_for_message(key).then(
    (r) => {
      const rec = r as { state?: string; refs?: string[] } | null;
      if (rec?.state === 'recorded') mail.engine_marks.value = { ...mail.engine_marks.value, [key]: rec.refs ?? [] };
    },
    ignore,
  );
}

const thread_asked = new Set<string>();
/**
 * Reads a conversation once per key, and again when the message on screen is missing from the
 * copy read earlier (it arrived after that read).
 */
export function load_thread(account_id: number, thread_key: string, open_id?: number): void {
  const key = `${account_id}:${thread_key}`;
  if (!is_desktop()) return;
  const known = mail.threads.value[key];
  const stale = open_id != null && known != null && !known.some((m) => m.id === open_id);
  if (thread_asked.has(key) && !stale) return;
  thread_asked.add(key);
  thread_messages(account_id, thread_key).then(
    (rows) => (mail.threads.value = { ...mail.threads.value, [key]: Array.isArray(rows) ? rows : [] }),
    () => thread_asked.delete(key),
  );
}

/**
 * New mail may belong to any conversation read so far: each is read again when next shown, and
 * the one on screen at once.
 */
export function reread_conversations(): void {
  thread_asked.clear();
  const id = shell.selected_id.value;
  const m = id != null ? shell.messages.value[id] : undefined;
  if (m && mail.group_threads.value && m.thread_key && m.account_id) load_thread(m.account_id, m.thread_key);
}

/** The conversation of a message: its thread's messages, else shown rows with the same subject. */
export function conversation_of(m: MessageDto, shown: readonly { id: number; subject: string }[]): MessageDto[] {
  if (m.thread_key) {
    const thread = mail.threads.value[`${m.account_id}:${m.thread_key}`];
    if (thread && thread.length >= 2) return thread;
  }
  const subject = normalise_subject(m.subject ?? '');
  if (!subject) return [];
  return shown
    .filter((r) => normalise_subject(r.subject === '(no subject)' ? '' : r.subject) === subject)
    .map((r) => shell.messages.value[r.id])
    .filter((x): x is MessageDto => !!x);
}

// ---- replies ----

const reply_windows = new Map<string, number>();

/** Brings an open compose window for this reply to the front; false when there is none. */
function front_reply_window(key: string): boolean {
  const win = reply_windows.get(key);
  const list = shell.compose_windows.value;
  const at = list.findIndex((c) => c.id === win);
  if (at < 0) return false;
  const slot = list[at]!;
  shell.compose_windows.value = [...list.slice(0, at), ...list.slice(at + 1), { ...slot, raise: slot.raise + 1 }];
  return true;
}

async function thread_with_bodies(m: MessageDto): Promise<MessageDto[]> {
  if (!mail.group_threads.value || !m.thread_key) return [m];
  let thread = mail.threads.value[`${m.account_id}:${m.thread_key}`];
  if (!thread) {
    try {
      thread = await thread_messages(m.account_id, m.thread_key);
    } catch {
      thread = [];
    }
  }
  if (!thread || thread.length < 2) return [m];
  const last = thread.slice(-8);
  return Promise.all(
    last.map(async (t) => {
      if (has_body(t)) return t;
      try {
        const got = await get_message(t.id);
        return { ...t, body_html: got.body_html, body_text: got.body_text };
      } catch {
        return t;
      }
    }),
  );
}

export interface ReplyOptions {
  instruction?: string | null;
  scheduleAt?: number | null;
  accountId?: number | null;
  attachments?: AttachmentInput[];
  preparedDraft?: string | null;
}

/** Opens one compose window for a reply; true when one is open for it afterwards. */
export async function open_reply_for(id: number, mode: ReplyRequest['mode'], o: ReplyOptions = {}): Promise<boolean> {
  const cached = shell.messages.value[id];
  const key = `${mode}:${cached ? ref_key(cached) : id}`;
  // A forward always opens a window of its own.
  if (mode !== 'forward' && front_reply_window(key)) return true;
  if (mail.opening.value.has(id)) return false;
  mail.opening.value = new Set([...mail.opening.value, id]);
  try {
    let m: MessageDto | null;
    try {
      m = store_fetched(await get_message(id));
    } catch {
      m = shell.messages.value[id] ?? null;
    }
    if (!m) return false;
    const thread = await thread_with_bodies(m);
    const attachments: ReplyRequest['attachments'] =
      mode === 'forward' && on(m.has_attach)
        ? (message_attachments(m.account_id, m.folder, m.uid) as Promise<AttachmentInput[]>)
        : (o.attachments ?? []);
    const before = shell.compose_windows.value.length;
    seams.open_reply({
      mode,
      message: m,
      thread,
      attachments,
      instruction: o.instruction ?? null,
      scheduleAt: o.scheduleAt ?? null,
      accountId: o.accountId ?? m.account_id,
      preparedDraft: o.preparedDraft ?? null,
    });
    const list = shell.compose_windows.value;
    if (list.length > before) reply_windows.set(key, list[list.length - 1]!.id);
    return true;
  } finally {
    const next = new Set(mail.opening.value);
    next.delete(id);
    mail.opening.value = next;
  }
}

export const reply_to = (id: number) => open_reply_for(id, 'reply').then(() => undefined);

export async function forward(id: number): Promise<void> {
  if (mail.forwarding.value) return;
  mail.forwarding.value = true;
  try {
    await open_reply_for(id, 'forward');
  } finally {
    mail.forwarding.value = false;
  }
}

// ---- the Ask palette's verbs on the open email ----

export async function manage_open_message(
  { op, scheduleAt }: { op: string; scheduleAt?: number | null },
  snooze: (when_ms: number) => Promise<void>,
): Promise<{ ok: boolean; msg: string }> {
  const id = shell.selected_id.value;
  const m = id != null ? shell.messages.value[id] : undefined;
  if (!m || !shell.accounts_loaded.value) return { ok: false, msg: 'Open an email first, then tell me what to do with it.' };
  const v = message_title(m.subject);
  const agent = shell.agent_name.value;
  try {
    switch (op) {
      case 'delete':
        await apply_message_action(m.id, 'delete');
        return { ok: true, msg: `Moved “${v}” to Trash.` };
      case 'archive':
        try {
          await archive_message(m.account_id, m.folder, m.uid);
        } catch (e) {
          if (is_no_archive(error_text(e))) return { ok: false, msg: NO_ARCHIVE_TEXT };
          throw e;
        }
        remove_everywhere([m.id]);
        void refresh_unread_count();
        return { ok: true, msg: `Archived “${v}”.` };
      case 'spam':
        await apply_message_action(m.id, 'spam');
        return { ok: true, msg: `Marked “${v}” as spam. ${agent} will remember.` };
      case 'read':
      case 'unread':
        await apply_message_action(m.id, op);
        return { ok: true, msg: `Marked “${v}” as ${op}.` };
      case 'star':
        await apply_message_action(m.id, 'star');
        return { ok: true, msg: `Starred “${v}”.` };
      case 'unstar':
        await apply_message_action(m.id, 'unstar');
        return { ok: true, msg: `Removed the star from “${v}”.` };
      case 'nottodo':
        await hide_from_todos(m.id);
        return { ok: true, msg: `Took “${v}” off your to-dos. It stays unread in the inbox.` };
      case 'snooze': {
        const at = scheduleAt ? scheduleAt * 1000 : tomorrow_morning(clock().now());
        await snooze(at);
        return { ok: true, msg: `Snoozed “${v}” until ${long_time(at)}.` };
      }
    }
    return {
      ok: false,
      msg: 'I can delete, snooze, star, mark read/unread, flag as spam, or take it off your to-dos. Which one?',
    };
  } catch (e) {
    return { ok: false, msg: "That didn't work: " + error_text(e) };
  }
}
