// The page-wide state of the application shell, as signals. Views read it and change it through
// the actions in navigation.ts; nothing here is stored unless a setting is named.
import { signal } from '@preact/signals';
import type {
  AccountDto,
  AccountStat,
  AttachmentInput,
  FolderInfoDto,
  MessageDto,
  UpdateInfo,
  VoiceProfile,
} from '../bridge/records';
import type { ComposePrefill, ReplyTarget } from '../compose/prefill';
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
/** One entry of the notification centre, as stored; the notices module keeps the list. */
export interface Notice {
  id: string;
  kind: string;
  title: string;
  body: string;
  actionLabel?: string;
  /** An https address, a view id, or one of the named actions of `activate_notice`. */
  action?: string;
  at: number;
  read: boolean;
}
export type ToastKind = 'ok' | 'err' | 'pending';
export interface Toast {
  kind: ToastKind;
  text: string;
  action?: { label: string; run: () => void };
}
/** One open compose window of the host; the last is the front one. */
export interface ComposeSlot {
  id: number;
  /** "d{draft id}" while it holds a draft, "r{account}:{folder}:{uid}" when it answers a message. */
  keys: string[];
  raise: number;
  prefill: ComposePrefill;
  replyTarget: ReplyTarget | null;
  attachmentsLater: Promise<AttachmentInput[]> | null;
}

/** A promise that is opened once from outside. */
function gate(): { promise: Promise<void>; open: () => void } {
  let open = () => {};
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

function make_state() {
  const settings_gate = gate();
  const notices_gate = gate();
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
    compose_windows: signal<ComposeSlot[]>([]),
    event_editor: signal<unknown>(null),
    relationship_popup: signal<unknown>(null),
    /** The buyer whose removal waits for its confirmation. */
    buyer_removal: signal<string | null>(null),
    reader_wide: signal(false),
    search_open: signal(false),
    toast: signal<Toast | null>(null),
    // user row
    full_name: signal(''),
    profile_photo: signal(''),
    agent_name: signal(DEFAULT_AGENT_NAME),
    todos_label: signal(DEFAULT_TODOS_LABEL),
    // the assistant's identity and what it has learned
    ai_provider: signal<string>('relay'),
    ai_model: signal(''),
    /** Opened once provider and model were read at start. */
    assistant_settings_loaded: settings_gate.promise,
    open_assistant_settings: settings_gate.open,
    self_critique: signal(true),
    voice_profile: signal<VoiceProfile | null>(null),
    // the mail embedding index: the full run, the [embedded, all] pair and the run's closing note
    index_running: signal(false),
    index_progress: signal<[number, number]>([0, 0]),
    index_note: signal<string | null>(null),
    // badges
    inbox_unread: signal(0),
    todo_count: signal(0),
    drafts_count: signal(0),
    spam_count: signal(0),
    agents_new_found: signal(0),
    /** The last update answer with a version, or null. */
    update: signal<UpdateInfo | null>(null),
    /** The version whose update notice was dismissed or whose card was seen. */
    update_seen_version: signal(''),
    // the notification centre: newest first, at most 30; opened once the stored list was read
    notices: signal<Notice[]>([]),
    notices_loaded: notices_gate.promise,
    open_notices_loaded: notices_gate.open,
    /** The unread count last sent to the taskbar. */
    badge_sent: { count: 0 },
    /** The tips put away; null until the stored set was read. */
    tips_seen: signal<ReadonlySet<string> | null>(null),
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
    triage_on: signal(true),
    notes_connected: signal(false),
    ooo_on: signal(false),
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
