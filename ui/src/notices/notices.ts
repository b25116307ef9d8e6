// The notification centre's list: what waits for the user, newest first, one notice per kind,
// kept in the setting `notifications_v1`. The pure steps take the list and answer the next one
// (null when nothing changes); the actions below them apply it to the shell and save it.
import { get_setting, open_external, set_setting, set_taskbar_badge } from '../bridge/commands';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import { K, read_int } from '../bridge/stored_keys';
import { install_update_now } from '../care/update_install';
import { clock } from '../lib/clock';
import { plural } from '../lib/plural';
import { go_to_view, open_settings, show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { shell, type Notice } from '../shell/state';

export const MAX_NOTICES = 30;

export type { Notice };
export type NewNotice = Omit<Notice, 'at' | 'read'>;

// ---- pure steps ----

const is_notice = (v: unknown): v is Notice =>
  v !== null &&
  typeof v === 'object' &&
  !Array.isArray(v) &&
  typeof (v as Notice).id === 'string' &&
  typeof (v as Notice).kind === 'string';

/** The stored text as a list: the first 30 entries that are notices. Throws on unreadable JSON. */
export function parse_notices(raw: string | null): Notice[] {
  if (raw == null || raw === '') return [];
  const v: unknown = JSON.parse(raw);
  if (!Array.isArray(v)) return [];
  return v.slice(0, MAX_NOTICES).filter(is_notice);
}

/** Posting: a notice of the same kind is kept (same id) or replaced in place, else the new one goes first. */
export function place_notice(list: readonly Notice[], n: NewNotice, now: number): Notice[] | null {
  const i = list.findIndex((x) => x.kind === n.kind);
  if (i >= 0) {
    if (list[i]!.id === n.id) return null;
    const next = [...list];
    next[i] = { ...list[i]!, ...n, at: now, read: false };
    return next;
  }
  return [{ ...n, at: now, read: false }, ...list].slice(0, MAX_NOTICES);
}

export function without_kind(list: readonly Notice[], kind: string): Notice[] | null {
  const next = list.filter((n) => n.kind !== kind);
  return next.length === list.length ? null : next;
}

export function with_read(list: readonly Notice[], id: string | null): Notice[] | null {
  if (!list.some((n) => !n.read && (id == null || n.id === id))) return null;
  return list.map((n) => (id == null || n.id === id ? { ...n, read: true } : n));
}

/** The setting a dismissal writes, if any. */
export function dismiss_writes(id: string, seen_version: string): { key: string; value: string } | null {
  if (id.startsWith('update-')) {
    const version = id.slice('update-'.length);
    return version && version !== seen_version ? { key: K.update_seen_version, value: version } : null;
  }
  if (id.startsWith('replies-waiting-'))
    return { key: K.replies_seen_count, value: String(read_int(id.slice('replies-waiting-'.length), 0)) };
  return null;
}

export function notice_age(at: number, now: number): string {
  const minutes = Math.floor((now - at) / 60_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

export const unread_count = (list: readonly Notice[]) => list.filter((n) => !n.read).length;

export function bell_texts(unread: number): { badge: string | null; tooltip: string; name: string } {
  if (unread <= 0) return { badge: null, tooltip: 'Notifications', name: 'Notifications' };
  return {
    badge: unread > 99 ? '99+' : String(unread),
    tooltip: `${unread} ${plural(unread, 'notification', 'notifications')}`,
    name: `${unread} unread ${plural(unread, 'notification', 'notifications')}`,
  };
}

/** What the taskbar is given for an unread count. */
export const badge_value = (unread: number): number | null => (unread > 0 ? unread : null);

// ---- the list in the shell ----

/** Reads the stored list once at start; every change waits for it. */
export async function load_notices(): Promise<void> {
  const s = shell;
  try {
    if (!is_desktop()) return;
    let list: Notice[] = [];
    try {
      list = parse_notices(await get_setting(K.notifications_v1));
    } catch (e) {
      console.warn('TavenoMail: notices: could not read stored list —', error_text(e));
      void client_log(`notices: unreadable stored list: ${error_text(e)}`);
    }
    s.notices.value = list;
    sync_badge();
  } finally {
    s.open_notices_loaded();
  }
}

function sync_badge(): void {
  const s = shell;
  const count = unread_count(s.notices.value);
  if (count === s.badge_sent.count) return;
  s.badge_sent.count = count;
  if (is_desktop()) void set_taskbar_badge(badge_value(count)).catch(() => undefined);
}

/** Applies one step after the start-up read; saves only when the list changed. */
async function change(step: (list: readonly Notice[]) => Notice[] | null): Promise<boolean> {
  if (!is_desktop()) return false;
  const s = shell;
  await s.notices_loaded;
  const next = step(s.notices.value);
  if (!next) return false;
  s.notices.value = next;
  sync_badge();
  void set_setting(K.notifications_v1, JSON.stringify(next.slice(0, MAX_NOTICES))).catch((e) =>
    console.warn('TavenoMail: notices: save failed: ' + error_text(e)),
  );
  return true;
}

export const post_notice = (n: NewNotice) => change((list) => place_notice(list, n, clock().now()));
export const clear_notice_kind = (kind: string) => change((list) => without_kind(list, kind));
export const mark_notice_read = (id: string) => change((list) => with_read(list, id));
export const mark_all_notices_read = () => change((list) => with_read(list, null));

export async function dismiss_notice(id: string): Promise<void> {
  const s = shell;
  const removed = await change((list) => {
    const next = list.filter((n) => n.id !== id);
    return next.length === list.length ? null : next;
  });
  if (!removed) return;
  const write = dismiss_writes(id, s.update_seen_version.value);
  if (!write) return;
  if (write.key === K.update_seen_version) s.update_seen_version.value = write.value;
  void set_setting(write.key, write.value).catch(() => undefined);
}

/** Opens what a notice points at, after marking it read and closing the panel. */
/** The notice of a store whose integrity check found it damaged, with the way back to a sound one. */
export function store_damage_notice(found: string): NewNotice {
  return {
    id: 'store-damage-' + found.slice(0, 80),
    kind: 'store-damage',
    title: 'Your mail store is damaged',
    body:
      `The desk's check of its store found broken pages (${found}). Some mail may not show or save until you restore ` +
      'your latest backup: Settings → General → Restore from a backup. Your current mail is kept aside, not deleted.',
    actionLabel: 'Restore a backup',
    action: 'settings-general',
  };
}

/** Tells the person about a damaged store: a notice that stays, and a toast when it is news. */
export async function show_store_damage(found: string, news: boolean): Promise<void> {
  if (!found.trim()) return;
  await post_notice(store_damage_notice(found));
  if (news) show_toast('err', 'Your mail store is damaged. Restore your latest backup: Settings → General → Restore from a backup.', 12000);
}

export async function activate_notice(n: Notice): Promise<void> {
  const s = shell;
  void mark_notice_read(n.id);
  s.notifications_open.value = false;
  const action = n.action;
  if (!action) return;
  if (/^https:\/\//i.test(action)) {
    void open_external(action).catch((e) => console.warn('TavenoMail: notice open failed: ' + error_text(e)));
    return;
  }
  switch (action) {
    case 'calendar':
    case 'cal':
      go_to_view('cal');
      void seams.reload_calendar().catch(() => undefined);
      return;
    case 'install-update':
      await install_update_now();
      return;
    case 'settings-updates':
    case 'settings-general':
      open_settings('general');
      return;
    case 'outreach-replies':
    case 'buyers-waiting': {
      s.folder_view.value = null;
      const agents = action === 'outreach-replies' ? seams.replied_sequence_agents() : seams.waiting_buyer_agents();
      if (agents.length === 1) seams.open_agent(agents[0]!);
      else go_to_view('agents');
      if (action === 'outreach-replies') void seams.load_sequences().catch(() => undefined);
      return;
    }
    default:
      go_to_view(action as Parameters<typeof go_to_view>[0]);
  }
}
