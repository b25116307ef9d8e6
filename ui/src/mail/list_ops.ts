// Loading the mail lists: the inbox reload with its sync, Sent, Spam, account folders, folder
// counts, "Load more", and the list a view shows after filters and grouping.
import {
  account_stats,
  contacts,
  folder_counts,
  get_message,
  get_setting,
  list_conversations,
  list_email_verdicts,
  list_messages,
  list_accounts,
  list_todo_hidden,
  set_setting,
  sync_account,
  sync_sent,
  sync_spam,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { AccountDto, AccountStat, FolderInfoDto, MessageDto } from '../bridge/records';
import * as keys from '../bridge/stored_keys';
import { TimerScope, clock } from '../lib/clock';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { classify_row, type RowBadge } from './classify';
import { apply_filters, has_more, next_density, PAGE, type ListKind } from './filters';
import { group_rows, type GroupedRow } from './grouping';
import { Latest, ignore, log, refresh_spam_counts, refresh_unread_count, rows_of, store, warn, within } from './cache';
import { has_body, merge_message, ref_key, type MailRow } from './rows';
import { mail } from './state';
import { run_by_host, sync_failed_line, sync_summary_line, synced_text } from './texts';

const SENT_LIMIT_MS = 30_000;

const read_list = (folder: string, account: number | null, limit: number, flat = false): Promise<MessageDto[]> =>
  mail.group_threads.value && !flat ? list_conversations(folder, account, limit) : list_messages(folder, account, limit);
const ids = (rows: readonly MessageDto[]) => rows.map((r) => r.id);
const list_or_empty = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

// ---- the inbox reload ----

const inbox_order = new Latest();
let sync_timers: TimerScope | null = null;

async function setting(key: string): Promise<string | null> {
  return get_setting(key).catch(() => null);
}

/** Whether the list shows the inbox or the to-dos, where a reload may move the selection. */
function list_shows_inbox(): boolean {
  const v = shell.view.value;
  if (mail.results.value != null) return false;
  return v === 'todos' || (v === 'mail' && shell.folder_view.value == null);
}

async function sync_accounts(accounts: readonly AccountDto[]): Promise<void> {
  const note = { total: accounts.length, done: 0, names: [] as string[], seconds: 0 };
  mail.sync_note.value = { ...note };
  sync_timers?.clear_all();
  const timers = (sync_timers = new TimerScope());
  const started = clock().now();
  timers.every(1000, () => {
    if (mail.sync_note.value) mail.sync_note.value = { ...mail.sync_note.value, seconds: (clock().now() - started) / 1000 };
  });
  const show = () => (mail.sync_note.value = { ...note, names: [...note.names], seconds: mail.sync_note.value?.seconds ?? 0 });
  const failed: string[] = [];
  try {
    await run_by_host(accounts, async (a) => {
      note.names.push(a.name);
      show();
      try {
        const n = Number(await sync_account(a.id)) || 0;
        shell.sync_status.value = { ...shell.sync_status.value, [a.id]: { ok: true, message: synced_text(n) } };
      } catch (e) {
        const text = error_text(e);
        shell.sync_status.value = { ...shell.sync_status.value, [a.id]: { ok: false, message: text } };
        log(sync_failed_line(a.name, a.imap_host, text));
        failed.push(a.name);
      } finally {
        note.names = note.names.filter((n) => n !== a.name);
        note.done++;
        show();
      }
    });
    if (failed.length) log(sync_summary_line(failed, accounts.length));
  } finally {
    timers.clear_all();
    mail.sync_note.value = null;
  }
}

function background_reads(): void {
  account_stats().then((stats) => {
    const by: Record<number, AccountStat> = {};
    for (const s of list_or_empty(stats)) by[s.account_id] = s;
    shell.account_stats.value = by;
  }, warn('account stats'));
  void contacts('', 500).catch(warn('contacts'));
  void seams.load_signatures().catch(warn('signatures'));
  void load_folder_counts();
}

export async function reload_inboxes(sync: boolean): Promise<boolean> {
  if (!is_desktop()) return false;
  const ticket = inbox_order.ticket();
  shell.accounts_loaded.value = true;
  try {
    const [name, , , photo, accounts] = await Promise.all([
      setting(keys.K.full_name),
      setting(keys.K.ai_provider),
      setting(keys.K.ai_model),
      setting(keys.K.profile_photo),
      list_accounts(),
    ]);
    shell.full_name.value = keys.read_full_name(name);
    shell.profile_photo.value = keys.read_profile_photo(photo);
    shell.accounts.value = list_or_empty(accounts);
    shell.load_error.value = null;
    if (!shell.accounts.value.length) {
      if (inbox_order.take(ticket)) {
        mail.inbox_ids.value = null;
        mail.todo_ids.value = [];
        shell.messages.value = {};
      }
      return true;
    }
    background_reads();
    if (sync) await sync_accounts(shell.accounts.value);
    const [inbox, todos] = await read_inbox_lists();
    if (!inbox_order.take(ticket)) return true;
    apply_inbox(inbox, todos);
    void refresh_unread_count();
    void seams.load_prepared_drafts().catch(ignore);
    void load_verdicts().then(() => seams.run_price_scan([...list_or_empty(inbox), ...list_or_empty(todos)]).catch(ignore));
    return true;
  } catch (e) {
    log('loadInboxes failed: ' + (typeof e === 'string' ? e : error_text(e)));
    shell.load_error.value = error_text(e);
    return false;
  }
}

const read_inbox_lists = async (): Promise<[MessageDto[], MessageDto[]]> => {
  const [inbox, todos] = await Promise.all([read_list('INBOX', null, mail.pages.value.inbox), seams.load_todos()]);
  return [list_or_empty(inbox), list_or_empty(todos)];
};

function apply_inbox(inbox: MessageDto[], todos: MessageDto[]): void {
  const m = mail;
  const old = shell.messages.value;
  const keep: Record<number, MessageDto> = {};
  for (const list of [m.sent_ids.value, m.spam_ids.value, m.folder_ids.value, m.followup_ids.value, m.results.value ?? []])
    for (const id of list) if (old[id]) keep[id] = old[id];
  // Rows that were cached keep their bodies through the merge rule. The to-dos are a flat list: a
  // message on both lists keeps what the inbox's listing says of it, its conversation's count.
  for (const r of [...todos, ...inbox]) keep[r.id] = merge_message(old[r.id], r);
  shell.messages.value = keep;
  m.inbox_ids.value = ids(inbox);
  m.todo_ids.value = ids(todos);
  if (list_shows_inbox()) {
    const sel = shell.selected_id.value;
    if (sel == null || !m.inbox_ids.value.includes(sel)) shell.selected_id.value = m.inbox_ids.value[0] ?? null;
  }
}

async function load_verdicts(): Promise<void> {
  try {
    const rows = list_or_empty(await list_email_verdicts()) as { account_id: number; folder: string; uid: number; verdict: string }[];
    const by: Record<string, string> = {};
    for (const r of rows) if (r && typeof r.verdict === 'string') by[ref_key(r)] = r.verdict;
    mail.verdicts.value = by;
  } catch (e) {
    warn('price verdicts (expected)')(e);
  }
}

export async function load_todo_hidden(): Promise<void> {
  if (!is_desktop()) return;
  try {
    mail.hidden.value = new Set(list_or_empty(await list_todo_hidden()).map(ref_key));
  } catch (e) {
    warn('hidden to-dos')(e);
  }
}

// ---- Sent and Spam ----

const sent_order = new Latest();
let sent_running = false;
let sent_again = false;

async function read_sent(): Promise<void> {
  const ticket = sent_order.ticket();
  const rows = await within(SENT_LIMIT_MS, read_list('SENT', null, mail.pages.value.sent), 'Reading Sent took over 30s');
  if (!sent_order.take(ticket)) return;
  store(list_or_empty(rows));
  mail.sent_ids.value = ids(list_or_empty(rows));
}

export async function load_sent(sync = true): Promise<void> {
  if (!is_desktop()) return;
  if (sent_running) {
    sent_again = true;
    return;
  }
  sent_running = true;
  mail.sent_loading.value = true;
  try {
    if (sync) mail.pages.value = { ...mail.pages.value, sent: PAGE.sent };
    await read_sent().catch(warn('loadSent'));
    if (sync) {
      const accounts = shell.accounts.value;
      try {
        await within(
          SENT_LIMIT_MS,
          Promise.all(accounts.map((a) => sync_sent(a.id).catch(ignore))),
          'Syncing Sent took over 30s',
        );
      } catch (e) {
        log('loadSent: ' + error_text(e) + '; showing what is stored');
      }
      await read_sent().catch(warn('loadSent'));
    }
  } finally {
    sent_running = false;
    mail.sent_loading.value = false;
    if (sent_again) {
      sent_again = false;
      void load_sent(false);
    }
  }
}

const spam_order = new Latest();

async function read_spam(): Promise<void> {
  const ticket = spam_order.ticket();
  const rows = list_or_empty(await list_messages('SPAM', null, mail.pages.value.spam));
  if (!spam_order.take(ticket)) return;
  store(rows);
  mail.spam_ids.value = ids(rows);
  if (shell.view.value === 'spam') {
    const sel = shell.selected_id.value;
    if (sel == null || !mail.spam_ids.value.includes(sel)) shell.selected_id.value = mail.spam_ids.value[0] ?? null;
  }
}

export async function load_spam(): Promise<void> {
  if (!is_desktop() || mail.spam_loading.value) return;
  mail.spam_loading.value = true;
  try {
    mail.pages.value = { ...mail.pages.value, spam: PAGE.spam };
    await read_spam().catch(warn('loadSpam'));
    await Promise.all(shell.accounts.value.map((a) => sync_spam(a.id).catch(ignore)));
    if (shell.view.value === 'spam') await read_spam().catch(warn('loadSpam'));
    await refresh_spam_counts();
  } finally {
    mail.spam_loading.value = false;
  }
}

// ---- account folders ----

const folder_order = new Latest();
const folder_is = (account_id: number, folder: string) => {
  const f = shell.folder_view.value;
  return f != null && f.account_id === account_id && f.folder === folder;
};

async function read_folder(account_id: number, folder: string): Promise<void> {
  const ticket = folder_order.ticket();
  const rows = list_or_empty(await read_list(folder, account_id, mail.pages.value.folder));
  if (!folder_is(account_id, folder) || !folder_order.take(ticket)) return;
  store(rows);
  mail.folder_ids.value = ids(rows);
}

export async function open_folder(account_id: number, folder: string, label: string): Promise<void> {
  shell.account_filter.value = account_id;
  shell.view.value = 'mail';
  mail.ticked.value = new Set();
  mail.pages.value = { ...mail.pages.value, folder: PAGE.folder };
  shell.folder_view.value = { account_id, folder, label, loading: true };
  mail.folder_ids.value = [];
  if (!is_desktop()) {
    shell.folder_view.value = { account_id, folder, label, loading: false };
    return;
  }
  try {
    await read_folder(account_id, folder).catch(warn('open folder'));
    await sync_account(account_id, folder).catch(ignore);
    await read_folder(account_id, folder).catch(warn('open folder'));
  } finally {
    if (folder_is(account_id, folder)) shell.folder_view.value = { account_id, folder, label, loading: false };
  }
}

export const open_account_inbox = (account_id: number) => open_folder(account_id, 'INBOX', 'Inbox');

export function close_folder(): void {
  shell.folder_view.value = null;
  shell.account_filter.value = null;
}

async function read_counts(account_id: number): Promise<FolderInfoDto[] | null> {
  try {
    return list_or_empty(await folder_counts(account_id));
  } catch (e) {
    warn('folder counts')(e);
    return null;
  }
}

export function toggle_account_folders(account_id: number): void {
  const next = new Set(shell.expanded.value);
  if (next.has(account_id)) next.delete(account_id);
  else next.add(account_id);
  shell.expanded.value = next;
  if (!shell.folder_counts.value[account_id] && is_desktop())
    void read_counts(account_id).then((c) => {
      if (c) shell.folder_counts.value = { ...shell.folder_counts.value, [account_id]: c };
    });
}

export async function load_folder_counts(): Promise<void> {
  if (!is_desktop() || mail.counts_loading.value) return;
  mail.counts_loading.value = true;
  try {
    const result: Record<number, FolderInfoDto[]> = {};
    await run_by_host(shell.accounts.value, async (a) => {
      const c = await read_counts(a.id);
      if (c) result[a.id] = c;
    });
    shell.folder_counts.value = result;
  } finally {
    mail.counts_loading.value = false;
  }
}

// ---- what a view lists ----

export function list_kind(): ListKind | 'todos' {
  if (shell.folder_view.value) return 'folder';
  const v = shell.view.value;
  return v === 'sent' ? 'sent' : v === 'spam' ? 'spam' : v === 'todos' ? 'todos' : 'inbox';
}

/** The rows of the current view before filters (the search results while there are some). */
export function view_rows(): MailRow[] {
  const m = mail;
  if (m.results.value != null) return rows_of(m.results.value);
  const kind = list_kind();
  let rows: MailRow[];
  switch (kind) {
    case 'folder':
      return rows_of(m.folder_ids.value);
    case 'sent':
      return rows_of(m.sent_ids.value);
    case 'spam':
      return rows_of(m.spam_ids.value);
    case 'todos': {
      const hidden = m.hidden.value;
      rows = rows_of(m.todo_ids.value).filter((r) => !r.read && !hidden.has(ref_key(r)));
      break;
    }
    default:
      rows = rows_of(m.inbox_ids.value ?? []);
  }
  const acct = shell.account_filter.value;
  return acct == null ? rows : rows.filter((r) => r.account_id === acct);
}

/** The list as shown: filtered, then grouped into conversations when threading is on. */
export function shown_rows(): GroupedRow[] {
  const filtered = apply_filters(view_rows(), mail.filters.value, clock().now());
  return mail.group_threads.value ? group_rows(filtered) : filtered.map((r) => ({ ...r, unreadCount: r.read ? 0 : 1 }));
}

export const badge_of = (r: MailRow): RowBadge | null => classify_row(r, mail.verdicts.value[ref_key(r)]);

export function list_has_more(): boolean {
  const kind = list_kind();
  const held = kind === 'folder' ? mail.folder_ids.value.length : kind === 'sent' ? mail.sent_ids.value.length : kind === 'spam' ? mail.spam_ids.value.length : (mail.inbox_ids.value ?? []).length;
  const page = kind === 'todos' ? 0 : mail.pages.value[kind];
  return has_more(kind, held, page, mail.results.value != null);
}

export async function load_more(): Promise<void> {
  const kind = list_kind();
  if (mail.loading_more.value || kind === 'todos' || !is_desktop()) return;
  mail.loading_more.value = true;
  const pages = { ...mail.pages.value, [kind]: mail.pages.value[kind] + PAGE[kind] };
  mail.pages.value = pages;
  try {
    if (kind === 'folder') {
      const f = shell.folder_view.value!;
      await read_folder(f.account_id, f.folder);
    } else if (kind === 'sent') await read_sent();
    else if (kind === 'spam') await read_spam();
    else {
      const ticket = inbox_order.ticket();
      const rows = list_or_empty(await read_list('INBOX', null, pages.inbox));
      if (inbox_order.take(ticket)) {
        store(rows);
        mail.inbox_ids.value = ids(rows);
      }
    }
  } catch (e) {
    warn('load more')(e);
  } finally {
    mail.loading_more.value = false;
  }
}

// ---- list switches ----

export function set_threading(on: boolean): void {
  mail.group_threads.value = on;
  mail.threads.value = {};
  if (is_desktop()) void set_setting(keys.K.group_threads, keys.write_switch(on)).catch(ignore);
  const f = shell.folder_view.value;
  if (f) void read_folder(f.account_id, f.folder).catch(warn('threading'));
  else if (shell.view.value === 'sent') void load_sent(false);
  else void reload_inboxes(false);
}

export function set_split_inbox(on: boolean): void {
  mail.split_inbox.value = on;
  if (is_desktop()) void set_setting(keys.K.split_inbox, on ? '1' : '0').catch(ignore);
}

export function cycle_density(): void {
  const d = next_density(shell.list_density.value);
  shell.list_density.value = d;
  if (is_desktop()) void set_setting(keys.K.list_density, d).catch(ignore);
}

export async function refresh(): Promise<void> {
  if (mail.refreshing.value) return;
  mail.refreshing.value = true;
  try {
    await reload_inboxes(true);
  } finally {
    mail.refreshing.value = false;
  }
}

/** The list settings read at start. */
export async function load_list_settings(): Promise<void> {
  if (!is_desktop()) return;
  const [group, split, density, mark] = await Promise.all([
    setting(keys.K.group_threads),
    setting(keys.K.split_inbox),
    setting(keys.K.list_density),
    setting(keys.K.mark_read_on_open),
  ]);
  mail.group_threads.value = keys.read_group_threads(group);
  mail.split_inbox.value = keys.read_split_inbox(split);
  shell.list_density.value = keys.read_list_density(density);
  mail.mark_read_on_open.value = keys.read_mark_read_on_open(mark);
}

let snippet_reads = 0;

/**
 * The list on screen read again from the store for its previews alone: the store writes the
 * snippet of every body it fetches, and a list read shows it. Nothing else of a row changes here,
 * so a mark the person just made is never undone by an older read.
 */
export async function refresh_previews(): Promise<void> {
  if (!is_desktop() || mail.results.value != null) return;
  const run = ++snippet_reads;
  const kind = list_kind();
  const f = shell.folder_view.value;
  const pages = mail.pages.value;
  let rows: MessageDto[];
  if (kind === 'folder' && f) rows = list_or_empty(await read_list(f.folder, f.account_id, pages.folder));
  else if (kind === 'sent') rows = list_or_empty(await read_list('SENT', null, pages.sent));
  else if (kind === 'spam') rows = list_or_empty(await list_messages('SPAM', null, pages.spam));
  else {
    const [inbox, todos] = await read_inbox_lists();
    rows = [...todos, ...inbox];
  }
  if (run !== snippet_reads) return;
  const cache = shell.messages.value;
  let next: Record<number, MessageDto> | null = null;
  for (const r of rows) {
    const m = (next ?? cache)[r.id];
    if (!m || !r.snippet || r.snippet === m.snippet) continue;
    next ??= { ...cache };
    next[r.id] = { ...m, snippet: r.snippet };
  }
  if (next) shell.messages.value = next;
}

// ---- body prefetch ----

let prefetch_run = 0;

/**
 * Fetches the bodies of the first rows of a list, three at a time; a newer list stops an older
 * run. The store writes each fetched body's snippet, so a run that fetched any reads the list's
 * previews again.
 */
export async function prefetch_bodies(list: readonly MailRow[], in_spam: boolean): Promise<void> {
  const run = ++prefetch_run;
  if (!is_desktop()) return;
  const selected = shell.selected_id.value;
  const todo = list
    .filter((r) => r.id !== selected && !has_body(shell.messages.value[r.id]))
    .slice(0, in_spam ? 6 : 20)
    .map((r) => r.id);
  let fetched = 0;
  const worker = async () => {
    for (;;) {
      if (run !== prefetch_run) return;
      const id = todo.shift();
      if (id === undefined) return;
      try {
        const got = await get_message(id, true);
        fetched++;
        const now = shell.messages.value[id];
        if (now && !has_body(now))
          shell.messages.value = { ...shell.messages.value, [id]: { ...now, body_html: got.body_html, body_text: got.body_text } };
      } catch {
        // A body that cannot be had now is fetched when the message is opened.
      }
    }
  };
  await Promise.all([worker(), worker(), worker()]);
  if (fetched > 0 && run === prefetch_run) await refresh_previews().catch(warn('previews'));
}

export const stop_prefetch = () => void ++prefetch_run;
