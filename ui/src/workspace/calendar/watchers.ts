// The runners of the reminder and reply watchers: the announced set and the two counts, read at
// start and stored as they change, the bell's notices and the desktop notifications.
import { get_setting, list_events, notify, set_setting } from '../../bridge/commands';
import { client_log, error_text, is_desktop } from '../../bridge/invoke';
import type { SequenceDto } from '../../bridge/records';
import * as keys from '../../bridge/stored_keys';
import { clock } from '../../lib/clock';
import { seams } from '../../shell/seams';
import {
  NOTIFIED_KEEP,
  REPLIES_DESKTOP_BODY,
  next_reminder,
  quiet_notice,
  remember_key,
  replies_step,
  waiting_count,
  type Notice,
} from './reminders';

/** The bell's record of a notice. */
const post = (n: Notice) =>
  seams.post_notice({ id: n.id, kind: n.kind, title: n.title, body: n.body, action_label: n.actionLabel, action: n.action });

const memory = { announced: [] as string[], notified: 0, seen: 0 };
/** The start-up read; the reply watcher waits for it so it never announces a count twice. */
let counts_read: Promise<void> | null = null;

/** Back to nothing remembered (tests). */
export function reset_watchers(): void {
  memory.announced = [];
  memory.notified = 0;
  memory.seen = 0;
  counts_read = null;
}

const read = async (key: string): Promise<string | null> => {
  try {
    return await get_setting(key);
  } catch {
    return null;
  }
};
const store = (key: string, value: string) => set_setting(key, value).catch(() => undefined);

/** The start-up read of what was already announced; unreadable values count as nothing. */
export function load_reply_counts(): Promise<void> {
  counts_read = read_counts();
  return counts_read;
}

async function read_counts(): Promise<void> {
  const [notified, announced] = await Promise.all([read(keys.K.replies_notified_count), read(keys.K.cal_notified_v1)]);
  memory.notified = keys.read_replies_notified_count(notified);
  memory.announced = keys.read_cal_notified(announced).slice(-NOTIFIED_KEEP);
}

/** A desktop notification, only when wanted and while the window is in the background. */
async function notify_away(title: string, body: string, log: string): Promise<void> {
  if (document.hasFocus()) return;
  if (!keys.read_notify_new_mail(await read(keys.K.notify_new_mail))) return;
  try {
    await notify(title, body);
  } catch (e) {
    void client_log(`${log} notify failed: ${error_text(e)}`);
  }
}

/** The event reminder: the first event of the coming hour in the bell, once on the desktop. */
export async function calendar_reminders(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const now_ms = clock().now();
    const now = Math.floor(now_ms / 1000);
    const events = await list_events(now, now + 3600);
    const r = next_reminder(Array.isArray(events) ? events : [], now_ms);
    if (!r) {
      seams.clear_notice_kind('calendar');
      return;
    }
    post(r.notice);
    if (memory.announced.includes(r.key)) return;
    memory.announced = remember_key(memory.announced, r.key);
    void store(keys.K.cal_notified_v1, JSON.stringify(memory.announced));
    await notify_away(r.notice.title, r.desktop_body, 'calendar');
  } catch (e) {
    console.warn('TavenoMail: calendar reminder —', e);
  }
}

/** The waiting-replies watcher, then the quiet-buyer check, over a freshly loaded list. */
export async function after_sequences_loaded(list: SequenceDto[]): Promise<void> {
  const seqs = Array.isArray(list) ? list : [];
  if (counts_read) await counts_read;
  // The bell writes the seen count when its replies notice is dismissed, so it is read each run.
  memory.seen = keys.read_replies_seen_count(await read(keys.K.replies_seen_count));
  const step = replies_step(waiting_count(seqs), memory.notified, memory.seen);
  if (step.clear) seams.clear_notice_kind('replies');
  if (step.notice) post(step.notice);
  if (step.desktop && step.notice) void notify_away(step.notice.title, REPLIES_DESKTOP_BODY, 'replies');
  if (step.notified !== memory.notified) void store(keys.K.replies_notified_count, String(step.notified));
  if (step.seen !== memory.seen) void store(keys.K.replies_seen_count, String(step.seen));
  memory.notified = step.notified;
  memory.seen = step.seen;
  // Run whatever the count: once every reply is answered a quiet buyer is still worth a chase.
  const quiet = quiet_notice(seqs, clock().now());
  if (quiet) post(quiet);
  else seams.clear_notice_kind('followup');
}

