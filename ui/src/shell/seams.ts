// Work that later parts of the page own, called by the shell. Each starts as a harmless default
// and is replaced by its owner with `provide`. The default inbox reload reads the account list,
// so the start-up retries and the welcome screen work before the mail list exists.
import { list_accounts, set_setting } from '../bridge/commands';
import { K } from '../bridge/stored_keys';
import { error_text, is_desktop } from '../bridge/invoke';
import type { NewMailPayload } from '../bridge/event_names';
import type { VNode } from 'preact';
import type { AttachmentInput, LeadDto, MessageDto, MsgRef, SequenceDto, TouchDto } from '../bridge/records';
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
  /** Reads the conversations shown so far again, after new mail. */
  reread_conversations: (() => {}) as () => void,
  /** The signature list of the compose window. */
  load_signatures: nothing as () => Promise<void>,
  /** Opens a compose window for a reply; the compose host provides it. */
  open_reply: ((_request: ReplyRequest) => {}) as (request: ReplyRequest) => void,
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
  /** Opens a new message of the account; the compose host provides it. */
  open_compose: ((_account_id: number | null) => {}) as (account_id: number | null) => void,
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
  mark_agents_seen: nothing as () => Promise<void>,
  load_view_data: nothing as (view: string) => Promise<void>,
  reload_calendar: nothing as () => Promise<void>,
  /** The assistant's catch-up on one person; none until the summaries are there. */
  catch_up_with: null as ((address: string, name: string) => Promise<void>) | null,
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
  /** The price-direction triage of freshly loaded inbox and to-do rows. */
  run_price_scan: nothing as (rows: readonly MessageDto[]) => Promise<void>,
  /** A reply or message went out: what waited on its message or recipients is let go. */
  reply_went_out: nothing as (target: MsgRef | null, recipients: ReadonlySet<string>) => Promise<void>,
  /** The replies prepared ahead for to-dos, read again after each inbox load. */
  load_prepared_drafts: nothing as () => Promise<void>,
  gcal_sync: nothing as () => Promise<void>,
  // agents and buyers, for the notification centre and Home
  waiting_buyer_agents: (() => []) as () => string[],
  /** The agents of sequences a buyer answered that have no outcome yet; the outreach screens provide it. */
  replied_sequence_agents: (() => []) as () => string[],
  open_agent: ((_id: string) => {}) as (id: string) => void,
  open_agent_outreach: ((_id: string) => {}) as (id: string) => void,
  // the notification centre's
  post_notice: ((_n: NoticeInput) => {}) as (notice: NoticeInput) => void,
  clear_notice_kind: ((_kind: string) => {}) as (kind: string) => void,
  notify_when_away: nothing as (title: string, body: string) => Promise<void>,
  tip: ((_id: string) => null) as (id: string) => VNode | null,
  // the outreach screens'
  load_agent_languages: nothing as () => Promise<void>,
  reload_playbooks: nothing as () => Promise<void>,
  load_opt_out: nothing as () => Promise<void>,
  load_brand_profile: nothing as () => Promise<void>,
  outreach_select_agent: ((_id: string | null) => {}) as (agent_id: string | null) => void,
  scan_waiting_replies: nothing as () => Promise<void>,
  open_conversation: ((_sequence_id: number) => {}) as (sequence_id: number) => void,
  open_sequence: ((_sequence_id: number) => {}) as (sequence_id: number) => void,
  sequence_state_label: ((s: { status: string }) => s.status) as (sequence: SequenceDto) => string,
  touch_status_text: ((t: { status: string }) => t.status) as (touch: TouchDto) => string,
  outreach_tab: ((_agent_id: string) => null) as (agent_id: string) => VNode | null,
  /** The business description tidied by the assistant from the text so far; throws the error line. */
  write_brand_profile: (async () => {
    throw new Error("This part of TavenoDesk isn't available yet (brand_profile_writer).");
  }) as (current_text: string) => Promise<string>,
  save_brand_profile: (async (text: string) => {
    if (is_desktop()) await set_setting(K.brand_profile, text.trim());
  }) as (text: string) => Promise<void>,
  /** The leads' and sequences' addresses, lower-cased and distinct. */
  lead_addresses: (() => []) as () => string[],
  // Home's
  pipeline_review: nothing as (agent_id: string) => Promise<void>,
  review_panel: ((_agent_id: string) => null) as (agent_id: string) => VNode | null,
  open_lead_import: nothing as (agent_id: string) => Promise<void>,
  lead_import_dialog: ((_agent_id: string) => null) as (agent_id: string) => VNode | null,
  tuning_tab: ((_agent_id: string) => null) as (agent_id: string) => VNode | null,
  load_daily_cap: nothing as () => Promise<void>,
  load_agent_settings: nothing as (agent_id: string) => Promise<void>,
  load_outreach_defaults: nothing as () => Promise<void>,
  /** The agents' sending switches, read when Home opens; the outreach screens provide them. */
  load_sending_switches: nothing as (agent_ids: string[]) => Promise<void>,
  sending_stopped: ((_agent_id: string) => false) as (agent_id: string) => boolean,
  toggle_agent_sending: nothing as (agent_id: string) => Promise<void>,
  start_sequence: nothing as (sequence_id: number) => Promise<void>,
  stop_outreach: nothing as (sequence_id: number) => Promise<void>,
  /** A lead with no sequence state and a pathway that has templates. */
  ready_with_playbook: ((_lead: LeadDto) => false) as (lead: LeadDto) => boolean,
  dismiss_news: nothing as (agent_id: string) => Promise<void>,
  playbook_editor: ((_agent_id: string) => null) as (agent_id: string) => VNode | null,
  opt_out_field: ((_agent_id: string) => null) as (agent_id: string) => VNode | null,
  footer_field: ((_agent_id: string, _mailbox: string) => null) as (agent_id: string, mailbox: string) => VNode | null,
  /** Quiet conversations found in the mail; the assistant's opportunities provide the count. */
  quiet_conversations: (() => 0) as () => number,
  /** Whether an outside AI client's configuration was written; null while not known. */
  mcp_connected: (() => null) as () => boolean | null,
  /** The Notes view with the Joplin load, from the assistant's page. */
  open_notes: (() => {
    shell.view.value = 'notes';
  }) as () => void,
  /** The Automations view on a tab ("rules", "scheduled", "ooo"). */
  open_automations: ((_tab: string) => {
    shell.view.value = 'auto';
  }) as (tab: string) => void,
  /** Home's hand-off of a replied sequence, and its send batches and paused-mailbox parts. */
  draft_handoff: nothing as (sequence: SequenceDto) => Promise<void>,
  batches_panel: (() => null) as () => VNode | null,
  bounce_pause_cards: (() => null) as () => VNode | null,
  /** Every loaded list of outreach sequences passes through here, for the reply watchers. */
  after_sequences_loaded: nothing as (list: SequenceDto[]) => Promise<void>,
};

/** A notice for the notification centre. */
export interface NoticeInput {
  id: string;
  kind: string;
  title: string;
  body: string;
  action_label?: string;
  action?: string;
}

export type Seams = typeof seams;
const defaults: Seams = { ...seams };

/** Replaces some of the seams with their owners' work. */
export function provide(parts: Partial<Seams>): void {
  Object.assign(seams, parts);
}

/**
 * Adds `more` to what a seam already does, so several owners can add to one seam. Both start at
 * once and neither waits for the other; one that throws or rejects does not stop the other, and
 * the combined call rejects with the first failure once both have ended.
 */
export function extend<N extends keyof Seams>(name: N, more: Seams[N]): void {
  const earlier = seams[name] as unknown as (...args: unknown[]) => unknown;
  const later = more as unknown as (...args: unknown[]) => unknown;
  const start = (fn: (...args: unknown[]) => unknown, args: unknown[]): Promise<unknown> => {
    try {
      return Promise.resolve(fn(...args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  (seams as Record<string, unknown>)[name] = async (...args: unknown[]) => {
    const [a, b] = await Promise.allSettled([start(earlier, args), start(later, args)]);
    if (a.status === 'rejected') throw a.reason;
    if (b.status === 'rejected') throw b.reason;
    return b.value;
  };
}

/** Back to the defaults (tests). */
export function reset_seams(): void {
  Object.assign(seams, defaults);
}
