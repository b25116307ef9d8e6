// Work that later parts of the page own, called by the shell. Each starts as a harmless default
// and is replaced by its owner with `provide`. The default inbox reload reads the account list,
// so the start-up retries and the welcome screen work before the mail list exists.
import { list_accounts } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { NewMailPayload } from '../bridge/event_names';
import type { AttachmentInput, MessageDto } from '../bridge/records';
import { account_trouble_text } from '../trouble/account_trouble';
import { shell } from './state';

const nothing = async (): Promise<void> => {};

/** What a reply, forward or assistant draft hands to the compose window. */
export interface ReplyRequest {
  mode: 'reply' | 'reply_all' | 'forward' | 'draft';
  message: MessageDto;
  /** The conversation's messages, oldest first, with bodies where they could be had. */
  thread: MessageDto[];
  /** A forward's attachments, arriving once read from the server. */
  attachments: Promise<AttachmentInput[]> | AttachmentInput[];
  instruction: string | null;
  scheduleAt: number | null;
  accountId: number;
  preparedDraft?: string | null;
}

async function default_reload_inboxes(_sync: boolean): Promise<boolean> {
  if (!is_desktop()) return false;
  shell.accounts_loaded.value = true;
  try {
    const accounts = await list_accounts();
    shell.accounts.value = Array.isArray(accounts) ? accounts : [];
    shell.load_error.value = null;
    return true;
  } catch (e) {
    shell.load_error.value = error_text(e);
    return false;
  }
}

export const seams = {
  /** Reloads settings, accounts and lists, with a server sync when asked; true when it worked. */
  reload_inboxes: default_reload_inboxes as (sync: boolean) => Promise<boolean>,
  load_sent: nothing as (sync?: boolean) => Promise<void>,
  load_spam: nothing as () => Promise<void>,
  load_drafts: nothing as () => Promise<void>,
  load_todo_hidden: nothing as () => Promise<void>,
  prepare_replies: nothing as () => Promise<void>,
  toggle_account_folders: ((account_id: number) => {
    const next = new Set(shell.expanded.value);
    if (next.has(account_id)) next.delete(account_id);
    else next.add(account_id);
    shell.expanded.value = next;
  }) as (account_id: number) => void,
  open_account_inbox: ((account_id: number) => {
    shell.view.value = 'mail';
    shell.folder_view.value = null;
    shell.account_filter.value = account_id;
  }) as (account_id: number) => void,
  open_folder: ((account_id: number, folder: string, label: string) => {
    shell.view.value = 'mail';
    shell.folder_view.value = { account_id, folder, label, loading: false };
  }) as (account_id: number, folder: string, label: string) => void,
  load_folder_counts: nothing as () => Promise<void>,
  /** The signature list of the compose window. */
  load_signatures: nothing as () => Promise<void>,
  /** Opens a compose window for a reply; until compose is there, a new message of the account. */
  open_reply: ((request: ReplyRequest) => {
    shell.compose_windows.value = [...shell.compose_windows.value, { key: Date.now(), account_id: request.accountId }];
  }) as (request: ReplyRequest) => void,
  close_folder: (() => {
    shell.folder_view.value = null;
    shell.account_filter.value = null;
  }) as () => void,
  apply_message_action: nothing as (action: string, message_id: number) => Promise<void>,
  open_search: (() => {
    shell.search_open.value = true;
  }) as () => void,
  close_search: (() => {
    shell.search_open.value = false;
  }) as () => void,
  reply_to: nothing as (message_id: number) => Promise<void>,
  open_message: ((id: number) => {
    shell.selected_id.value = id;
  }) as (id: number) => void,
  open_compose: ((account_id: number | null) => {
    shell.compose_windows.value = [...shell.compose_windows.value, { key: Date.now(), account_id }];
  }) as (account_id: number | null) => void,
  open_notifications: (() => {
    shell.notifications_open.value = true;
  }) as () => void,
  new_mail_notification: nothing as (payload: NewMailPayload) => Promise<void>,
  load_outbox: nothing as () => Promise<void>,
  load_sequences: nothing as () => Promise<void>,
  load_leads: nothing as () => Promise<void>,
  account_trouble_text: account_trouble_text as (error: string) => string,
  /** The to-do messages, newest first; none until the assistant's to-do list is there. */
  load_todos: (async () => []) as (limit?: number) => Promise<MessageDto[]>,
  /** The cloud account's sign-in; not signed in until the cloud sign-in is there. */
  cloud_state: (async () => null) as () => Promise<{ agents: boolean; agents_email: string } | null>,
  cloud_sign_in: (async () => {
    throw "This part of TavenoDesk isn't available yet (taveno_connect).";
  }) as (kind: 'agents' | 'engine', email: string, password: string) => Promise<void>,
  mark_agents_seen: nothing as () => Promise<void>,
  load_view_data: nothing as (view: string) => Promise<void>,
  reload_calendar: nothing as () => Promise<void>,
  // stored-state work of later parts
  load_notices: nothing as () => Promise<void>,
  load_update_settings: nothing as () => Promise<void>,
  load_reply_counts: nothing as () => Promise<void>,
  load_start_data: nothing as () => Promise<void>,
  load_late_data: nothing as () => Promise<void>,
  // timer jobs
  cloud_status_then_sync: nothing as () => Promise<void>,
  cloud_sync: nothing as () => Promise<void>,
  update_check: nothing as () => Promise<void>,
  calendar_reminders: nothing as () => Promise<void>,
  voice_relearn: nothing as () => Promise<void>,
  mail_embedding: nothing as (batches: number) => Promise<void>,
  gcal_sync: nothing as () => Promise<void>,
};

export type Seams = typeof seams;
const defaults: Seams = { ...seams };

/** Replaces some of the seams with their owners' work. */
export function provide(parts: Partial<Seams>): void {
  Object.assign(seams, parts);
}

/** Back to the defaults (tests). */
export function reset_seams(): void {
  Object.assign(seams, defaults);
}
