// The compose window host: the open windows in stacking order, the drafts, signatures, aliases
// and outbox the windows read, and the road of a written message out of a window: the undo
// window, the send and its bookkeeping, individual copies and scheduling.
import { signal } from '@preact/signals';
import {
  cancel_outbox,
  contacts,
  delete_auto_draft,
  delete_draft,
  finalize_moxel_draft,
  get_draft,
  get_draft_attachments,
  get_draft_text,
  list_aliases,
  list_drafts,
  list_outbox,
  list_signatures,
  mark_answered,
  mark_read,
  mark_reply_sent,
  people,
  schedule_message,
  send_message,
  set_open_drafts,
} from '../bridge/commands';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import type { AliasDto, AttachmentInput, DraftHead, DraftListItem, MessageDto, OutboxDto, SendInput, SignatureDto } from '../bridge/records';
import { clock, TimerScope } from '../lib/clock';
import { plural } from '../lib/plural';
import { dismiss_toast, show_toast } from '../shell/navigation';
import { seams, type ReplyRequest } from '../shell/seams';
import { shell, type ComposeSlot } from '../shell/state';
import { mail } from '../mail/state';
import { patch, refresh_unread_count } from '../mail/cache';
import { address_part, person_text, recipient_addresses, recipient_set, type Person } from './addresses';
import { own_addresses, reply_prefill, resolve_name } from './modes';
import { open_drafts_text, slot_keys, with_draft_key, type ComposePrefill, type ReplyTarget } from './prefill';
import { scheduled_time } from './schedule';
import { choose_signature, signature_block } from './signatures';
import { plain_to_html } from './texts';
import { release_held } from './held_images';

/** The assistant-draft log row of a window, once the assistant wrote a draft in it. */
export interface DraftLogRef {
  moxelDraftId: number;
  inserted: boolean;
}

/** The draft row a window hands over: known at once, or answered by the save still running. */
export type DraftHandle = Promise<number | null>;

export interface PendingSend {
  input: SendInput;
  sentAt: number;
  replyTo: ReplyTarget | null;
  log: DraftLogRef | null;
  draft: DraftHandle;
}

function make_compose_state() {
  return {
    signatures: signal<SignatureDto[]>([]),
    aliases: signal<AliasDto[]>([]),
    contacts: signal<string[]>([]),
    drafts: signal<DraftListItem[]>([]),
    drafts_error: signal<string | null>(null),
    outbox: signal<OutboxDto[]>([]),
    pending: signal<PendingSend | null>(null),
  };
}

export let compose = make_compose_state();
let next_slot_id = 1;
let sent_open_drafts: string | null = null;
const opening_drafts = new Set<number>();
const timers = new TimerScope();
let undo_timer: number | null = null;
let sent_reload: number | null = null;

/** A fresh host (tests). */
export function reset_compose(): void {
  compose = make_compose_state();
  next_slot_id = 1;
  sent_open_drafts = null;
  opening_drafts.clear();
  timers.clear_all();
  undo_timer = null;
  sent_reload = null;
}

const log_line = (line: string) => void client_log(line);
const warn = (what: string) => (e: unknown) => console.warn(`TavenoMail: ${what} — ${error_text(e)}`);
const list_or_empty = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

/** The count of outbox rows the badge shows: those not being sent right now. */
export const outbox_count = (rows: OutboxDto[]): number => rows.filter((r) => r.status !== 'sending').length;

// ---- slots ----

/** Opens a window, or raises the one that already holds the same draft or answers the same message. */
export function open_slot(prefill: ComposePrefill, target: ReplyTarget | null = null, later: Promise<AttachmentInput[]> | null = null): number {
  const keys = slot_keys(prefill.draftId, target);
  const list = shell.compose_windows.value;
  const same = list.find((s) => s.keys.some((k) => keys.includes(k)));
  if (same) {
    raise_slot(same.id);
    return same.id;
  }
  const slot: ComposeSlot = { id: next_slot_id++, keys, raise: 0, prefill, replyTarget: target, attachmentsLater: later };
  shell.compose_windows.value = [...list, slot];
  sync_open_drafts();
  return slot.id;
}

export function raise_slot(id: number): void {
  const list = shell.compose_windows.value;
  const at = list.findIndex((s) => s.id === id);
  if (at < 0) return;
  const slot = list[at]!;
  shell.compose_windows.value = [...list.slice(0, at), ...list.slice(at + 1), { ...slot, raise: slot.raise + 1 }];
}

export function close_slot(id: number): void {
  shell.compose_windows.value = shell.compose_windows.value.filter((s) => s.id !== id);
  sync_open_drafts();
}

export function slot_draft_changed(id: number, draft_id: number | null): void {
  shell.compose_windows.value = shell.compose_windows.value.map((s) => (s.id === id ? { ...s, keys: with_draft_key(s.keys, draft_id) } : s));
  sync_open_drafts();
}

/** Tells the backend which drafts are on screen, whenever that set changes. */
export function sync_open_drafts(): void {
  if (!is_desktop()) return;
  const ids = shell.compose_windows.value.flatMap((s) => s.keys.filter((k) => k.startsWith('d')).map((k) => Number(k.slice(1))));
  const text = open_drafts_text(ids);
  if (text === sent_open_drafts) return;
  sent_open_drafts = text;
  set_open_drafts([...ids].sort((a, b) => a - b)).catch((e) => {
    // Unknown again, so the next change sends the set once more.
    if (sent_open_drafts === text) sent_open_drafts = null;
    warn('set open drafts')(e);
  });
}

// ---- the windows' data ----

/** Reads a list into its signal; a failure keeps the list as it was. */
async function load_list<T>(into: { value: T[] }, read: () => Promise<T[]>, what: string): Promise<void> {
  if (!is_desktop()) return;
  try {
    into.value = list_or_empty(await read());
  } catch (e) {
    warn(`${what} (expected)`)(e);
  }
}

export const load_signatures = () => load_list(compose.signatures, list_signatures, 'signatures');
export const load_aliases = () => load_list(compose.aliases, list_aliases, 'aliases');
export const load_contacts = () => load_list(compose.contacts, () => contacts('', 500), 'contacts');

export async function load_drafts(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const rows = list_or_empty(await list_drafts());
    compose.drafts.value = rows;
    shell.drafts_count.value = rows.length;
    compose.drafts_error.value = null;
  } catch (e) {
    compose.drafts_error.value = error_text(e);
    warn('drafts')(e);
  }
}

export async function delete_draft_and_reload(id: number, outcome: string, message_id: string | null = null): Promise<void> {
  try {
    await delete_draft(id, outcome, message_id);
  } catch (e) {
    warn('delete draft')(e);
  }
  await load_drafts();
}

export const load_outbox = () => load_list(compose.outbox, list_outbox, 'outbox');

export async function cancel_outbox_row(id: number): Promise<void> {
  try {
    await cancel_outbox(id);
  } catch (e) {
    warn('cancel outbox')(e);
  }
  await load_outbox();
}

/** The signature HTML for an account, in English as every caller asks. */
export const signature_for = (account_id: number | null): string => choose_signature(compose.signatures.value, account_id, 'en');

// ---- opening modes ----

export function open_new(account_id: number | null): void {
  const id = account_id ?? shell.accounts.value[0]?.id;
  open_slot({ accountId: id, html: signature_block(signature_for(id ?? null)) });
}

/** A reply, reply-all, forward or assistant draft from the mail screens. */
export function open_reply(r: ReplyRequest): void {
  const mode = r.mode === 'draft' && r.preparedDraft ? 'review' : r.mode;
  const { prefill, target } = reply_prefill(mode, {
    message: r.message,
    thread: r.thread,
    account_id: r.accountId,
    signature: signature_for(r.accountId),
    own: own_addresses(shell.accounts.value, compose.aliases.value),
    now_ms: clock().now(),
  });
  if (r.mode === 'draft') {
    if (r.preparedDraft) {
      prefill.preparedDraft = r.preparedDraft;
      prefill.showOriginal = true;
      delete prefill.autoDraftReply;
    }
    if (r.instruction) prefill.autoDraftInstruction = r.instruction;
    if (r.scheduleAt != null) prefill.scheduleAt = r.scheduleAt;
  }
  let later: Promise<AttachmentInput[]> | null = null;
  if (Array.isArray(r.attachments)) {
    if (r.attachments.length) prefill.attachments = [...r.attachments];
  } else later = r.attachments;
  open_slot(prefill, target, later);
}

/** A message to a person, by address or by a name to look up. */
export async function open_to_person(recipient: string, sending_address: string | null = null): Promise<void> {
  const accounts = shell.accounts.value;
  const by_address = sending_address ? accounts.find((a) => a.email.toLowerCase() === sending_address.toLowerCase()) : undefined;
  const id = by_address?.id ?? shell.account_filter.value ?? accounts[0]?.id;
  open_slot({ accountId: id, to: recipient, html: signature_block(signature_for(id ?? null)) });
}

/** The assistant's new message to someone named: the name becomes an address when it can. */
export async function open_compose_with_assistant(recipient: string, subject: string, instruction: string): Promise<void> {
  let found: Person[] | null = null;
  if (!recipient.includes('@')) {
    try {
      found = list_or_empty(await people(recipient, 8)) as Person[];
    } catch {
      found = null;
    }
  }
  open_slot({
    accountId: shell.accounts.value[0]?.id,
    subject,
    html: '',
    autoDraftCompose: true,
    autoDraftInstruction: instruction,
    ...resolve_name(recipient, found),
  });
}

export function open_to_list(members: Person[], individually: boolean): void {
  if (!members.length) {
    show_toast('err', 'This list has no members yet.');
    return;
  }
  const first = shell.accounts.value[0];
  const texts = members.map(person_text);
  if (individually) open_slot({ accountId: first?.id, individualTo: texts, html: '' });
  else open_slot({ accountId: first?.id, to: first?.email ?? '', bcc: texts.join(', '), html: '' });
}

/** A saved draft: its text at once, its attachments after the window shows. */
export async function open_draft(id: number): Promise<void> {
  if (shell.compose_windows.value.some((s) => s.keys.includes(`d${id}`))) {
    open_slot({ draftId: id });
    return;
  }
  if (opening_drafts.has(id)) return;
  opening_drafts.add(id);
  const started = clock().now();
  try {
    let count = -1;
    let prefill: ComposePrefill;
    let later: Promise<AttachmentInput[]> | null = null;
    try {
      const d = await get_draft_text(id);
      count = d.attach_count ?? 0;
      prefill = draft_prefill(d);
      if (count > 0)
        later = get_draft_attachments(id).then(
          (a) => list_or_empty(a),
          () => get_draft(id).then((full) => list_or_empty(full.attachments)),
        );
    } catch {
      const full = await get_draft(id);
      prefill = { ...draft_prefill(full), attachments: list_or_empty(full.attachments) };
      count = prefill.attachments!.length;
    }
    open_slot(prefill, null, later);
    log_line(`open draft id=${id} ms=${clock().now() - started} attachments=${count}`);
  } catch (e) {
    warn('open draft')(e);
    show_toast('err', "Couldn't open that draft");
  } finally {
    opening_drafts.delete(id);
  }
}

function draft_prefill(d: DraftHead): ComposePrefill {
  const html = d.html && d.html.trim() !== '' ? d.html : d.body ? plain_to_html(d.body) : '';
  return {
    accountId: d.account_id ?? undefined,
    to: d.to ?? '',
    cc: d.cc ?? '',
    bcc: d.bcc ?? '',
    subject: d.subject ?? '',
    html,
    inReplyTo: d.in_reply_to,
    draftId: d.id,
    ensureSignature: true,
  };
}

/** Asks before discarding a draft from the drafts list. */
export async function discard_listed_draft(id: number): Promise<void> {
  if (!window.confirm("Discard this draft? This can't be undone.")) return;
  await delete_draft_and_reload(id, 'discarded');
}

// ---- sending ----

/** The prefill that puts a handed-over message back into a window. */
function reopen_prefill(input: SendInput, draft_id: number | null, log: DraftLogRef | null): ComposePrefill {
  const p: ComposePrefill = {
    accountId: input.account_id,
    to: input.to,
    cc: input.cc ?? '',
    bcc: input.bcc ?? '',
    subject: input.subject,
    inReplyTo: input.in_reply_to,
    html: input.html ?? '',
    attachments: input.attachments,
  };
  if (draft_id != null) p.draftId = draft_id;
  if (log) p.moxelDraftId = log.moxelDraftId;
  return p;
}

const settle = (d: DraftHandle): Promise<number | null> => d.catch(() => null);

/** A message from a window: individual copies at once, else the six seconds with Undo. */
export function submit(slot_id: number, target: ReplyTarget | null, input: SendInput, log: DraftLogRef | null, individual: string[] | null, draft: DraftHandle): void {
  close_slot(slot_id);
  if (individual && individual.length) {
    void send_individually(input, individual, target, draft);
    return;
  }
  // One message waits at a time: a second one sends the waiting one at once and takes the Undo.
  const waiting = compose.pending.value;
  if (waiting) {
    if (undo_timer != null) timers.cancel(undo_timer);
    undo_timer = null;
    compose.pending.value = null;
    void perform_send(waiting, false);
  }
  const pending: PendingSend = { input, sentAt: clock().now(), replyTo: target, log, draft };
  compose.pending.value = pending;
  show_toast('pending', 'Sending…', 600_000, { label: 'Undo', run: () => void undo(pending) });
  undo_timer = timers.after(6000, () => {
    undo_timer = null;
    if (compose.pending.value !== pending) return;
    compose.pending.value = null;
    void perform_send(pending, true);
  });
}

async function undo(p: PendingSend): Promise<void> {
  if (compose.pending.value !== p) return;
  if (undo_timer != null) timers.cancel(undo_timer);
  undo_timer = null;
  compose.pending.value = null;
  dismiss_toast();
  open_slot(reopen_prefill(p.input, await settle(p.draft), p.log), p.replyTo);
}

/** The held images of a quote go out with the mail, never earlier. */
const outgoing = (input: SendInput): SendInput => (input.html ? { ...input, html: release_held(input.html) } : input);

export async function perform_send(p: PendingSend, owns_toast: boolean): Promise<void> {
  if (owns_toast) show_toast('pending', 'Sending…', 600_000);
  let message_id: string | null;
  try {
    message_id = await send_message(outgoing(p.input));
  } catch (e) {
    warn('send')(e);
    // While a later message waits, its Undo keeps the toast; the reopened window says enough.
    if (!compose.pending.value) show_toast('err', 'Send failed. Your draft is reopened.', 6000);
    open_slot(reopen_prefill(p.input, await settle(p.draft), p.log), p.replyTo);
    return;
  }
  if (!compose.pending.value) show_toast('ok', 'Message sent ✓');
  await after_send(p, message_id);
}

async function after_send(p: PendingSend, message_id: string | null): Promise<void> {
  const draft_id = await settle(p.draft);
  if (draft_id != null) await delete_draft_and_reload(draft_id, 'sent', message_id);
  void load_outbox();
  if (sent_reload != null) timers.cancel(sent_reload);
  sent_reload = timers.after(12_000, () => {
    sent_reload = null;
    if (shell.view.value === 'sent') void seams.load_sent(false);
  });
  if (p.log) finalize_moxel_draft(p.log.moxelDraftId, p.input.body, p.log.inserted).catch(warn('finalize assistant draft'));
  const r = recipient_set(p.input.to, p.input.cc);
  const target = p.replyTo;
  if (target || r.size) {
    trim_followups(target, r);
    void seams.reply_went_out(target, r).catch(warn('after the reply went out'));
  }
  if (target) {
    delete_auto_draft(target.account_id, target.folder, target.uid).catch(warn('delete prepared reply (expected)'));
    try {
      await mark_answered(target.account_id, target.folder, target.uid);
      for (const m of copies_of(target)) patch(m.id, { answered: true, seen: true });
    } catch (e) {
      warn('mark answered')(e);
    }
    mark_read(target.account_id, target.folder, target.uid, true).catch(warn('mark read'));
  } else if (p.input.in_reply_to && p.input.account_id) {
    const reply_to = p.input.in_reply_to;
    try {
      await mark_reply_sent(p.input.account_id, reply_to);
      for (const m of Object.values(shell.messages.value))
        if (m.account_id === p.input.account_id && m.message_id === reply_to) patch(m.id, { seen: true });
      void refresh_unread_count();
    } catch (e) {
      log_line('mark reply sent failed: ' + error_text(e));
    }
  }
  try {
    await seams.reload_inboxes(false);
  } catch (e) {
    warn('reload inboxes')(e);
  }
  if (target) {
    for (const m of copies_of(target)) patch(m.id, { seen: true });
    void refresh_unread_count();
  }
}

const copies_of = (t: ReplyTarget): MessageDto[] =>
  Object.values(shell.messages.value).filter((m) => m.account_id === t.account_id && m.folder === t.folder && m.uid === t.uid);

/** The follow-ups that the sent mail answers leave the list. */
function trim_followups(target: ReplyTarget | null, r: Set<string>): void {
  const cache = shell.messages.value;
  mail.followup_ids.value = mail.followup_ids.value.filter((id) => {
    const m = cache[id];
    if (!m) return true;
    if (target && m.account_id === target.account_id && m.folder === target.folder && m.uid === target.uid) return false;
    if (r.has(address_part(m.from_addr))) return false;
    return !recipient_addresses(m.to_addrs).some((a) => r.has(a));
  });
}

/** One copy to each address; the draft goes only once every copy went. */
async function send_individually(input: SendInput, list: string[], target: ReplyTarget | null, draft: DraftHandle): Promise<void> {
  const n = list.length;
  const people_word = plural(n, 'person', 'people');
  if (!window.confirm(`Send this message individually to ${n} ${people_word}? Each gets their own copy. This can't be undone.`)) {
    const draft_id = await settle(draft);
    open_slot({ ...reopen_prefill(input, draft_id, null), individualTo: list }, target);
    return;
  }
  let k = 0;
  const failed: string[] = [];
  show_toast('pending', `Sending 0/${n}…`, 600_000);
  for (const addr of list) {
    try {
      await send_message(outgoing({ ...input, to: addr, cc: null, bcc: null, in_reply_to: null }));
      k++;
      show_toast('pending', `Sending ${k}/${n}…`, 600_000);
    } catch (e) {
      warn('individual send')(e);
      failed.push(addr);
    }
  }
  const all = k === n;
  show_toast(all ? 'ok' : 'err', `Sent ${k} of ${n} individual email${n === 1 ? '' : 's'}` + (all ? ' ✓' : ', some failed'));
  const draft_id = await settle(draft);
  if (all) {
    if (draft_id != null) await delete_draft_and_reload(draft_id, 'sent', null);
    return;
  }
  // The people whose copy failed still need the message: it waits for them in a window.
  open_slot({ ...reopen_prefill({ ...input, to: '', cc: null, bcc: null }, draft_id, null), individualTo: failed }, target);
}

/** A message for later: into the outbox now, the draft gone once it is there. */
export async function schedule(slot_id: number, target: ReplyTarget | null, input: SendInput, send_at: number, log: DraftLogRef | null, draft: DraftHandle): Promise<void> {
  close_slot(slot_id);
  try {
    await schedule_message(outgoing(input), send_at);
  } catch (e) {
    warn('schedule')(e);
    show_toast('err', "Couldn't schedule. Your draft is reopened.", 6000);
    open_slot(reopen_prefill(input, await settle(draft), log), target);
    return;
  }
  if (log) finalize_moxel_draft(log.moxelDraftId, input.body, log.inserted).catch(warn('finalize assistant draft'));
  const draft_id = await settle(draft);
  if (draft_id != null) await delete_draft_and_reload(draft_id, 'sent', null);
  show_toast('ok', `Scheduled for ${scheduled_time(send_at * 1000)}`);
  await load_outbox();
}

/** Stops the page's send timers (tests). */
export const stop_compose_timers = () => timers.clear_all();
