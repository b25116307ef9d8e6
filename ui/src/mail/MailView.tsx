// The screen of the mail views: the list, the drag handle and the reader. Importing it hands the
// shell the mail work it calls (loads, folders, actions, search and replies).
import { useEffect, useMemo } from 'preact/hooks';
import { TimerScope } from '../lib/clock';
import { Resizer } from '../shell/Resizer';
import { provide, seams } from '../shell/seams';
import { shell } from '../shell/state';
import {
  close_folder,
  load_folder_counts,
  load_list_settings,
  load_sent,
  load_spam,
  load_todo_hidden,
  open_account_inbox,
  open_folder,
  prefetch_bodies,
  stop_prefetch,
  reload_inboxes,
  shown_rows,
  toggle_account_folders,
} from './list_ops';
import { MailList } from './MailList';
import { Reader } from './Reader';
import { apply_shortcut_action, open_message, reply_to, reread_conversations } from './reader_ops';
import { close_search, open_search } from './search_ops';
import { mail } from './state';
import { RowMenu } from './RowMenu';
import type { RowMenu as RowMenuState } from './state';

provide({
  reload_inboxes,
  load_sent,
  load_spam,
  load_todo_hidden,
  open_folder: (a, f, l) => void open_folder(a, f, l),
  open_account_inbox: (a) => void open_account_inbox(a),
  close_folder,
  toggle_account_folders,
  load_folder_counts,
  apply_message_action: apply_shortcut_action,
  open_search,
  close_search,
  open_message: (id) => void open_message(id),
  reply_to,
  reread_conversations,
});
const earlier_start_data = seams.load_start_data;
provide({ load_start_data: () => Promise.all([earlier_start_data(), load_list_settings()]).then(() => undefined) });

const prefetch_timers = new TimerScope();

export function MailView() {
  const s = shell;
  // Read every signal the list depends on, so the memo follows them.
  const deps = [
    s.messages.value,
    s.view.value,
    s.folder_view.value,
    s.account_filter.value,
    s.accounts.value,
    mail.inbox_ids.value,
    mail.todo_ids.value,
    mail.sent_ids.value,
    mail.spam_ids.value,
    mail.folder_ids.value,
    mail.results.value,
    mail.filters.value,
    mail.group_threads.value,
    mail.hidden.value,
  ];
  const shown = useMemo(shown_rows, deps);
  const ids = shown.map((r) => r.id).join(',');

  useEffect(() => {
    s.list_ids.value = shown.map((r) => r.id);
  }, [ids]);

  // The prefetch waits out a deep search, a Refresh and a deep sync, and starts again when the
  // last of them ends, even when the list kept its rows.
  const busy = mail.deep_running.value || mail.refreshing.value || s.deep_sync_running.value;
  useEffect(() => {
    // A newer list ends the older run at once, not only when its own run starts after the pause.
    stop_prefetch();
    prefetch_timers.clear_all();
    if (busy) return;
    prefetch_timers.after(300, () => void prefetch_bodies(shown, s.view.value === 'spam'));
    return () => prefetch_timers.clear_all();
  }, [ids, busy]);

  return (
    <div class="mail-view" data-screen="MailView">
      <MailList shown={shown} />
      <Resizer panel="list" />
      <div class="reader-col">
        <Reader shown={shown} />
      </div>
    </div>
  );
}

/** The row menu in the shell's context-menu slot. */
export function MailContextMenu() {
  const menu = shell.context_menu.value as RowMenuState | null;
  return menu && typeof menu === 'object' && 'id' in menu ? <RowMenu menu={menu} /> : null;
}
