// The to-dos' assistant work: the triage into "needs you" and FYI, the replies prepared ahead
// for the to-dos, and opening one of them for review.
import { signal } from '@preact/signals';
import { get_message, list_auto_drafts, list_todos, save_auto_draft, set_setting, triage_todos } from '../../bridge/commands';
import { error_text, is_desktop } from '../../bridge/invoke';
import type { MessageDto } from '../../bridge/records';
import { DEFAULT_TODOS_LABEL, K } from '../../bridge/stored_keys';
import { known_facts, own_details } from '../../assistant/own_details';
import { aiUnavailableMessage, hasKey } from '../../assistant/ai_core';
import { plain_body } from '../../assistant/price_triage';
import { draft_reply } from '../../assistant/reply_writer';
import { signature_for } from '../../compose/host';
import { signature_text } from '../../compose/signatures';
import { clock, type TimerHandle } from '../../lib/clock';
import { short_time } from '../../lib/time_format';
import { show_toast } from '../../shell/navigation';
import { extend, provide } from '../../shell/seams';
import { shell } from '../../shell/state';
import { store_fetched } from '../cache';
import { badge_of, shown_rows } from '../list_ops';
import { open_reply_for } from '../reader_ops';
import { ref_key, to_mail_row } from '../rows';
import { mail } from '../state';
import {
  PREPARE_BATCH,
  is_fyi,
  prepare_outcome,
  prepare_thread_text,
  prepared_map,
  todo_candidates,
  triage_map,
  type TriageEntry,
} from './todo_rules';

function make_todos_state() {
  return {
    triage: signal<Record<number, TriageEntry>>({}),
    fyi_open: signal(false),
    prepared: signal<Record<string, string>>({}),
    running: signal(false),
    progress: signal<string | null>(null),
  };
}
export let todos = make_todos_state();
export function reset_todos_state() {
  todos = make_todos_state();
  return todos;
}

const warn = (what: string) => (e: unknown) => console.warn(`TavenoDesk: ${what} —`, error_text(e));

// ---- triage ----

export async function run_triage(): Promise<void> {
  if (!is_desktop()) return;
  try {
    todos.triage.value = triage_map(await triage_todos());
  } catch (e) {
    warn('triage of the to-dos failed')(e);
  }
}

let triage_timer: TimerHandle | null = null;
export function cancel_triage(): void {
  if (triage_timer != null) clock().clear_timeout(triage_timer);
  triage_timer = null;
}

/** A change of view, switch or inbox size: triage 200 ms later, a newer change cancelling. */
export function triage_soon(): void {
  cancel_triage();
  if (shell.view.value !== 'todos' || !shell.triage_on.value) return;
  triage_timer = clock().set_timeout(() => {
    triage_timer = null;
    void run_triage();
  }, 200);
}

// ---- prepared replies ----

export const has_prepared_draft = (m: { account_id: number; folder: string; uid: number }): boolean =>
  todos.prepared.value[ref_key(m)] != null;

export async function load_prepared_drafts(): Promise<void> {
  if (!is_desktop()) return;
  try {
    todos.prepared.value = prepared_map(await list_auto_drafts());
  } catch (e) {
    warn('reading the prepared replies failed')(e);
  }
}

/** The to-dos that may get a prepared reply now; none outside the to-do view. */
export function current_candidates(): MessageDto[] {
  if (shell.view.value !== 'todos') return [];
  const cache = shell.messages.value;
  const dto = (id: number) => cache[id];
  const present = (m: MessageDto | undefined): m is MessageDto => !!m;
  const hidden = mail.hidden.value;
  const triage = todos.triage.value;
  const now = clock().now();
  return todo_candidates({
    triage_on: shell.triage_on.value,
    needs_you_shown: shown_rows()
      .filter((r) => !is_fyi(triage, r.id))
      .map((r) => dto(r.id))
      .filter(present),
    todo_rows: mail.todo_ids.value
      .map(dto)
      .filter(present)
      .filter((m) => !(m.seen === true || m.seen === 1) && !hidden.has(ref_key(m))),
    prepared: todos.prepared.value,
    muted: (m) => badge_of(to_mail_row(m, 0, now))?.cls === 'muted',
  });
}

/** Drafts replies to the first six candidates; `auto` runs stay quiet when there is nothing to do. */
export async function prepare_replies(auto: boolean): Promise<void> {
  if (todos.running.value) return;
  const provider = shell.ai_provider.value;
  const agent = shell.agent_name.value;
  if (!(await hasKey(provider))) {
    if (!auto) show_toast('err', aiUnavailableMessage(provider, agent));
    return;
  }
  const batch = current_candidates().slice(0, PREPARE_BATCH);
  if (!batch.length) {
    if (!auto) show_toast('ok', 'Every to-do already has a prepared reply.');
    return;
  }
  todos.running.value = true;
  let stored = 0;
  let first_error: string | null = null;
  const drafted: MessageDto[] = [];
  try {
    const [facts, details] = await Promise.all([known_facts(), own_details()]);
    const profile = shell.voice_profile.value;
    for (let i = 0; i < batch.length; i++) {
      const row = batch[i]!;
      todos.progress.value = `Preparing ${i + 1}/${batch.length}…`;
      try {
        const m = store_fetched(await get_message(row.id));
        const text = prepare_thread_text(m, plain_body(m), short_time(m.date_ts, clock().now()));
        const draft = await draft_reply({
          provider,
          model: shell.ai_model.value,
          senderName: shell.full_name.value,
          agentName: agent,
          toList: [m.from_addr],
          threadText: text,
          profile,
          knownFacts: facts,
          selfCritique: shell.self_critique.value,
          extraSources: [details, signature_text(signature_for(m.account_id))],
        });
        if (!draft.trim()) continue;
        await save_auto_draft(m.account_id, m.folder, m.uid, m.message_id || null, draft);
        todos.prepared.value = { ...todos.prepared.value, [ref_key(m)]: draft };
        drafted.push(m);
        stored++;
      } catch (e) {
        first_error ??= error_text(e);
        warn(`preparing a reply to message ${row.id} failed`)(e);
      }
    }
    const outcome = prepare_outcome(stored, first_error, auto, agent);
    if (outcome) {
      const first = drafted.find(has_prepared_draft);
      show_toast(outcome.kind, outcome.text, 9000, first ? { label: 'Review the first', run: () => void open_prepared_reply(first.id) } : undefined);
    }
  } finally {
    todos.running.value = false;
    todos.progress.value = null;
  }
}

/** The reader's "Review reply": a compose window holding the prepared draft. */
export async function open_prepared_reply(id: number): Promise<boolean> {
  const m = shell.messages.value[id];
  const draft = m ? todos.prepared.value[ref_key(m)] : undefined;
  if (!m || draft == null) return false;
  return open_reply_for(id, 'draft', { preparedDraft: draft });
}

// ---- switches ----

/** A switch's value on screen at once; a refused write puts the old one back with a toast. */
export async function write_switch<T>(sig: { value: T }, next: T, key: string, stored: string): Promise<void> {
  const old = sig.value;
  sig.value = next;
  if (!is_desktop()) return;
  try {
    await set_setting(key, stored);
  } catch (e) {
    sig.value = old;
    show_toast('err', 'Couldn\'t save that setting: ' + error_text(e));
  }
}

export async function set_triage(on: boolean): Promise<void> {
  await write_switch(shell.triage_on, on, K.triage_enabled, on ? '1' : '0');
  if (shell.triage_on.value) triage_soon();
}

export async function set_autoprepare(on: boolean): Promise<void> {
  await write_switch(shell.auto_prepare, on, K.moxel_autoprepare, on ? '1' : '0');
  if (on && shell.auto_prepare.value && shell.view.value === 'todos')
    clock().set_timeout(() => void prepare_replies(false), 400);
}

export const set_mark_read_on_open = (on: boolean) => write_switch(mail.mark_read_on_open, on, K.mark_read_on_open, on ? '1' : '0');

export async function set_todos_label(text: string): Promise<void> {
  const t = text.trim();
  await write_switch(shell.todos_label, t || DEFAULT_TODOS_LABEL, K.todos_label, t);
}

async function load_todos(limit?: number): Promise<MessageDto[]> {
  const rows = await list_todos(limit);
  return Array.isArray(rows) ? rows : [];
}

/** A reply to a message with a prepared draft went out; the sending side deletes the stored one. */
async function forget_prepared(target: { account_id: number; folder: string; uid: number } | null): Promise<void> {
  if (!target) return;
  const key = ref_key(target);
  if (todos.prepared.value[key] == null) return;
  const next = { ...todos.prepared.value };
  delete next[key];
  todos.prepared.value = next;
}

extend('reply_went_out', forget_prepared);
provide({
  load_todos,
  prepare_replies: () => prepare_replies(true),
  load_prepared_drafts,
});
