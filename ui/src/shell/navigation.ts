// Actions of the application shell: navigation, settings, toasts, shortcuts, widths, theme.
import { autostart_enabled, set_setting } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import { LOCAL, UI_SCALE_FACTOR, type Theme, type UiScale } from '../bridge/stored_keys';
import { clock, type TimerHandle } from '../lib/clock';
import { seams } from './seams';
import { decide_shortcut, step_index, type KeyInput } from './shortcut_decision';
import { shell, type ToastKind, type Toast } from './state';
import type { SettingsTab, ViewId } from './views';
import { LIST, SIDEBAR, clamp_list, clamp_sidebar, fit_list, stored_width } from './widths';

const ignore = () => undefined;

export function go_to_view(view: ViewId): void {
  const s = shell;
  if (s.view.value === 'agents' && view !== 'agents') void seams.mark_agents_seen().catch(ignore);
  s.view.value = view;
  s.folder_view.value = null;
  s.account_filter.value = null;
  void seams.load_view_data(view).catch(ignore);
}

export function open_settings(tab?: SettingsTab): void {
  const s = shell;
  if (s.view.value !== 'settings') s.settings_return.value = s.view.value;
  s.view.value = 'settings';
  if (tab) s.settings_tab.value = tab;
  if (is_desktop())
    autostart_enabled().then(
      (on) => (shell.autostart_on.value = on),
      (e) => console.warn('TavenoMail: settings — autostart state —', e),
    );
}

export function back_from_settings(): void {
  shell.view.value = shell.settings_return.value || 'todos';
}

let toast_timer: TimerHandle | null = null;

export function show_toast(kind: ToastKind, text: string, duration = 4000, action?: Toast['action']): void {
  if (toast_timer != null) clock().clear_timeout(toast_timer);
  shell.toast.value = action ? { kind, text, action } : { kind, text };
  toast_timer = clock().set_timeout(() => {
    toast_timer = null;
    shell.toast.value = null;
  }, duration);
}

export function dismiss_toast(): void {
  if (toast_timer != null) clock().clear_timeout(toast_timer);
  toast_timer = null;
  shell.toast.value = null;
}

/** Sidebar click on one of the Mail items. */
export function pick_mail_item(id: ViewId): void {
  const s = shell;
  s.view.value = id;
  s.folder_view.value = null;
  switch (id) {
    case 'mail':
      s.account_filter.value = null;
      break;
    case 'sent':
      void seams.load_sent().catch(ignore);
      break;
    case 'spam':
      s.account_filter.value = null;
      void seams.load_spam().catch(ignore);
      break;
    case 'drafts':
      void seams.load_drafts().catch(ignore);
      break;
    case 'cal':
      s.account_filter.value = null;
      void seams.reload_calendar().catch(ignore);
      break;
    case 'todos':
      void seams.load_todo_hidden().catch(ignore);
      if (s.auto_prepare.value) clock().set_timeout(() => void seams.prepare_replies().catch(ignore), 500);
      break;
  }
}

/** The assistant item: remembers where it was opened from. */
export function open_assistant_page(): void {
  const s = shell;
  s.assistant_return.value = s.view.value;
  s.view.value = 'moxel';
  s.folder_view.value = null;
  s.account_filter.value = null;
}

/** The account of a new compose window: the account filter, else the first account. */
export function compose_account(): number | null {
  return shell.account_filter.value ?? shell.accounts.value[0]?.id ?? null;
}

export function step_selection(delta: number): void {
  const id = step_index(shell.list_ids.value, shell.selected_id.value, delta);
  if (id != null) seams.open_message(id);
}

function in_editable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || el.isContentEditable === true;
}

export function handle_shortcut(ev: KeyboardEvent): void {
  const s = shell;
  const selected_msg = s.selected_id.value != null ? s.messages.value[s.selected_id.value] : undefined;
  const key: KeyInput = {
    key: ev.key,
    ctrl: ev.ctrlKey,
    meta: ev.metaKey,
    alt: ev.altKey,
    in_field: in_editable(ev.target),
  };
  const d = decide_shortcut(key, {
    compose_open: s.compose_windows.value.length > 0,
    dialog_open: s.add_inbox_open.value,
    view: s.view.value,
    search_open: s.search_open.value,
    reader_wide: s.reader_wide.value,
    folder_or_filter: s.folder_view.value != null || s.account_filter.value != null,
    selected: selected_msg ? { seen: !!selected_msg.seen, flagged: !!selected_msg.flagged } : null,
  });
  if (!d.action) return;
  if (d.prevent) ev.preventDefault();
  const id = s.selected_id.value ?? 0;
  switch (d.action) {
    case 'ask':
      s.ask_open.value = true;
      break;
    case 'compose':
      seams.open_compose(compose_account());
      break;
    case 'open_search':
      seams.open_search();
      break;
    case 'reply':
      void seams.reply_to(id).catch(ignore);
      break;
    case 'mark_read':
    case 'mark_unread':
    case 'star':
    case 'unstar':
    case 'delete':
      void seams.apply_message_action(d.action, id).catch(ignore);
      break;
    case 'next':
      step_selection(1);
      break;
    case 'previous':
      step_selection(-1);
      break;
    case 'go_inbox':
      s.view.value = 'mail';
      s.folder_view.value = null;
      s.account_filter.value = null;
      break;
    case 'close_search':
      seams.close_search();
      break;
    case 'leave_reader_wide':
      s.reader_wide.value = false;
      break;
    case 'close_folder':
      seams.close_folder();
      break;
  }
}

// ---- widths ----

/** Applies the list rule for the current window width. */
export function fit_list_to_window(window_w: number): void {
  shell.list_w.value = fit_list(shell.list_w.value, window_w, shell.sidebar_w.value);
}

export function save_widths(): void {
  if (!is_desktop()) return;
  void set_setting('sidebar_w', stored_width(shell.sidebar_w.value)).catch(ignore);
  void set_setting('list_w', stored_width(shell.list_w.value)).catch(ignore);
}

/** Stored widths at start: each clamped, then the list fitted to the window. */
export function apply_stored_widths(sidebar_w: number, list_w: number, window_w: number): void {
  shell.sidebar_w.value = clamp_sidebar(sidebar_w);
  shell.list_w.value = clamp_list(list_w);
  fit_list_to_window(window_w);
}

export type Panel = 'sidebar' | 'list';

/** Drag of a resizer: mouse down begins, each move sets the width, mouse up saves. */
export function start_resize(panel: Panel, start_x: number, window_w: () => number): () => void {
  const width = panel === 'sidebar' ? shell.sidebar_w : shell.list_w;
  const start_w = width.value;
  const root = document.documentElement;
  const prev_cursor = root.style.cursor;
  const prev_select = root.style.userSelect;
  root.style.cursor = 'col-resize';
  root.style.userSelect = 'none';
  const move = (ev: MouseEvent) => {
    const w = start_w + (ev.clientX - start_x);
    if (panel === 'sidebar') {
      shell.sidebar_w.value = clamp_sidebar(w);
      fit_list_to_window(window_w());
    } else {
      shell.list_w.value = fit_list(clamp_list(w), window_w(), shell.sidebar_w.value);
    }
  };
  const up = () => {
    stop();
    save_widths();
  };
  const stop = () => {
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
    root.style.cursor = prev_cursor;
    root.style.userSelect = prev_select;
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
  return stop;
}

export function reset_width(panel: Panel, window_w: number): void {
  if (panel === 'sidebar') shell.sidebar_w.value = SIDEBAR.default;
  else shell.list_w.value = LIST.default;
  fit_list_to_window(window_w);
  save_widths();
}

// ---- look ----

/**
 * Applies the stored look to the root element. The first-frame class follows the theme too, so a
 * dark first frame never outlives a light theme, and the next first frame matches this one.
 */
export function apply_look(theme: Theme, high_contrast: boolean, scale: UiScale): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.classList.toggle('dark', theme === 'dark');
  if (high_contrast) root.setAttribute('data-contrast', 'high');
  else root.removeAttribute('data-contrast');
  root.style.setProperty('--ui-scale', String(UI_SCALE_FACTOR[scale]));
  try {
    window.localStorage.setItem(LOCAL.theme, theme);
  } catch {
    // Without local storage the next first frame follows the system preference.
  }
}
