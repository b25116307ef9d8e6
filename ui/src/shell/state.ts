// The page-wide state of the application shell, as signals. Views read it and change it through
// the actions in navigation.ts; nothing here is stored unless a setting is named.
import { signal } from '@preact/signals';
import type { AccountDto, AccountStat, FolderInfoDto, MessageDto } from '../bridge/records';
import {
  DEFAULT_AGENT_NAME,
  DEFAULT_TODOS_LABEL,
  type ListDensity,
  type ReaderFontFamily,
  type ReaderFontSize,
  type Theme,
  type UiScale,
} from '../bridge/stored_keys';
import type { SettingsTab, ViewId } from './views';
import { LIST, SIDEBAR } from './widths';

export interface SyncStatus {
  ok: boolean;
  message: string;
}
export interface FolderView {
  account_id: number;
  folder: string;
  label: string;
  loading: boolean;
}
export type ToastKind = 'ok' | 'err' | 'pending';
export interface Toast {
  kind: ToastKind;
  text: string;
  action?: { label: string; run: () => void };
}
export interface ComposeEntry {
  key: number;
  account_id: number | null;
}

function make_state() {
  return {
    view: signal<ViewId>('todos'),
    settings_return: signal<ViewId>('todos'),
    assistant_return: signal<ViewId>('mail'),
    settings_tab: signal<SettingsTab>('general'),
    folder_view: signal<FolderView | null>(null),
    account_filter: signal<number | null>(null),
    accounts: signal<AccountDto[]>([]),
    sync_status: signal<Record<number, SyncStatus>>({}),
    folder_counts: signal<Record<number, FolderInfoDto[]>>({}),
    expanded: signal<ReadonlySet<number>>(new Set()),
    show_all_accounts: signal(false),
    sidebar_w: signal<number>(SIDEBAR.default),
    list_w: signal<number>(LIST.default),
    // overlays
    add_inbox_open: signal(false),
    ask_open: signal(false),
    notifications_open: signal(false),
    context_menu: signal<unknown>(null),
    compose_windows: signal<ComposeEntry[]>([]),
    event_editor: signal<unknown>(null),
    relationship_popup: signal<unknown>(null),
    buyer_removal: signal<unknown>(null),
    reader_wide: signal(false),
    search_open: signal(false),
    toast: signal<Toast | null>(null),
    // user row
    full_name: signal(''),
    profile_photo: signal(''),
    agent_name: signal(DEFAULT_AGENT_NAME),
    todos_label: signal(DEFAULT_TODOS_LABEL),
    // badges
    inbox_unread: signal(0),
    todo_count: signal(0),
    drafts_count: signal(0),
    spam_count: signal(0),
    agents_new_found: signal(0),
    update_ready: signal(false),
    // mail list seam: the rows the list shows, the selection and the message map
    list_ids: signal<number[]>([]),
    selected_id: signal<number | null>(null),
    messages: signal<Record<number, MessageDto>>({}),
    agent_open: signal(false),
    // start-up
    accounts_loaded: signal(false),
    initial_load_done: signal(false),
    load_error: signal<string | null>(null),
    first_sync: signal<{ id: number; name: string } | null>(null),
    deep_sync_running: signal(false),
    deep_sync_text: signal<string | null>(null),
    autostart_on: signal<boolean | null>(null),
    account_stats: signal<Record<number, AccountStat>>({}),
    // look and switches, as stored
    theme: signal<Theme>('light'),
    ui_scale: signal<UiScale>('normal'),
    high_contrast: signal(false),
    list_density: signal<ListDensity>('comfortable'),
    reader_font_size: signal<ReaderFontSize>('medium'),
    reader_font_family: signal<ReaderFontFamily>('system'),
    notify_new_mail: signal(true),
    error_reports: signal(true),
    auto_prepare: signal(true),
    app_version: signal(''),
    store_build: signal(false),
  };
}

export type ShellState = ReturnType<typeof make_state>;

export let shell: ShellState = make_state();

/** A fresh state, as at page start. */
export function reset_shell_state(): ShellState {
  shell = make_state();
  return shell;
}
