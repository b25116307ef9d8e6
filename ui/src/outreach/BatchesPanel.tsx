// The batches of drafts an outside AI client asked to send: approve a waiting batch once, with
// the drafts the user kept ticked, then follow, pause, resume or cancel it. The panel loads when
// shown, reloads on each `batches-updated` and every minute, and stops both when it goes.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { batch_approve, batch_cancel, batch_pause, batch_resume, batches_list } from '../bridge/commands';
import { listen } from '../bridge/events';
import { error_text, is_desktop } from '../bridge/invoke';
import type { Batch } from '../bridge/records';
import { TimerScope } from '../lib/clock';
import {
  approve_label,
  awaiting_text,
  awaiting_title,
  batch_time,
  closed_items,
  closed_text,
  is_open_batch,
  item_state_word,
  load_error_text,
  POLL_MS,
  REVIEW_HINT,
  running_text,
  running_title,
  ticked_text,
  ticks_after_load,
} from './batches';

export const batches = signal<Batch[]>([]);
export const batches_error = signal('');
export const ticked = signal<ReadonlyMap<number, ReadonlySet<number>>>(new Map());
export const open_lists = signal<ReadonlySet<number>>(new Set());
export const busy_batch = signal<number | null>(null);
export const action_error = signal('');

export async function load_batches(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const list = await batches_list();
    const got = Array.isArray(list) ? list : [];
    ticked.value = ticks_after_load(got, ticked.value);
    batches.value = got;
    batches_error.value = '';
  } catch (e) {
    batches_error.value = error_text(e);
  }
}

async function act(b: Batch, run: () => Promise<unknown>): Promise<void> {
  if (busy_batch.value !== null) return;
  busy_batch.value = b.id;
  action_error.value = '';
  try {
    await run();
    await load_batches();
  } catch (e) {
    action_error.value = error_text(e);
  } finally {
    busy_batch.value = null;
  }
}

export const approve_batch = (b: Batch) => act(b, () => batch_approve(b.id, [...(ticked.value.get(b.id) ?? [])]));
export const pause_batch = (b: Batch) => act(b, () => batch_pause(b.id));
export const resume_batch = (b: Batch) => act(b, () => batch_resume(b.id));
export const cancel_batch = (b: Batch) => act(b, () => batch_cancel(b.id));

function set_ticks(id: number, next: ReadonlySet<number>): void {
  const m = new Map(ticked.value);
  m.set(id, next);
  ticked.value = m;
}

function toggle_list(id: number): void {
  const next = new Set(open_lists.value);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  open_lists.value = next;
}

function ErrorLine() {
  return action_error.value && busy_batch.value === null ? <p class="ag-error oq-batch-error">{action_error.value}</p> : null;
}

function Awaiting({ b }: { b: Batch }) {
  const ticks = ticked.value.get(b.id) ?? new Set<number>();
  const open = open_lists.value.has(b.id);
  const busy = busy_batch.value === b.id;
  const pending = b.items.filter((i) => i.state === 'pending').map((i) => i.draft_id);
  return (
    <div class="oq-batch request" data-batch={b.id} data-state={b.state}>
      <p class="oq-batch-title">{awaiting_title(b)}</p>
      <p>{awaiting_text(b)}</p>
      <div class="oq-actions">
        <button class="o-btn-line" onClick={() => toggle_list(b.id)}>
          {open ? 'Hide the list' : 'Review the list'}
        </button>
        <button class="o-btn-line" disabled={busy} onClick={() => void cancel_batch(b)}>
          Cancel batch
        </button>
      </div>
      {open ? (
        <div class="oq-batch-list">
          <div>
            <span>{ticked_text(ticks.size, b.items.length)}</span>
            <button class="o-btn-line" onClick={() => set_ticks(b.id, new Set(pending))}>
              Tick all
            </button>
            <button class="o-btn-line" onClick={() => set_ticks(b.id, new Set())}>
              Untick all
            </button>
          </div>
          {b.items.map((i) => (
            <label key={i.draft_id} class="oq-batch-item">
              <input
                type="checkbox"
                aria-label={`Send to ${i.recipient}`}
                checked={ticks.has(i.draft_id)}
                disabled={i.state !== 'pending'}
                onChange={(ev) => {
                  const next = new Set(ticks);
                  if (ev.currentTarget.checked) next.add(i.draft_id);
                  else next.delete(i.draft_id);
                  set_ticks(b.id, next);
                }}
              />
              <span>{i.recipient}</span> <span>{i.subject}</span>
              {i.first_line ? <span class="oq-batch-line">{i.first_line}</span> : null}
              {i.reason ? <span class="oq-batch-reason">{i.reason}</span> : null}
            </label>
          ))}
        </div>
      ) : null}
      <div class="oq-batch-foot">
        <button class="o-btn-ink" disabled={busy || ticks.size === 0} onClick={() => void approve_batch(b)}>
          {busy ? 'Approving…' : approve_label(ticks.size)}
        </button>
        {!open ? <span class="set-hint">{REVIEW_HINT}</span> : null}
      </div>
      <ErrorLine />
    </div>
  );
}

function Running({ b }: { b: Batch }) {
  const open = open_lists.value.has(b.id);
  const busy = busy_batch.value === b.id;
  return (
    <div class="oq-batch" data-batch={b.id} data-state={b.state}>
      <p class="oq-batch-title">{running_title(b)}</p>
      <p>{running_text(b)}</p>
      <div class="oq-actions">
        <button class="o-btn-line" disabled={busy} onClick={() => toggle_list(b.id)}>
          {open ? 'Hide' : 'Details'}
        </button>
        {b.state === 'approved' ? (
          <button class="o-btn-line" disabled={busy} onClick={() => void pause_batch(b)}>
            Pause
          </button>
        ) : (
          <button class="o-btn-line" disabled={busy} onClick={() => void resume_batch(b)}>
            Resume
          </button>
        )}
        <button class="o-btn-line" disabled={busy} onClick={() => void cancel_batch(b)}>
          Cancel batch
        </button>
      </div>
      {open ? (
        <div class="oq-batch-list">
          {b.items.map((i) => (
            <div key={i.draft_id} class={`oq-batch-item${i.state === 'dropped' || i.state === 'skipped' ? ' dim' : ''}`}>
              <span class="oq-batch-state">{item_state_word(i)}</span> <span>{i.recipient}</span> <span>{i.subject}</span>
              {i.first_line ? <span class="oq-batch-line">{i.first_line}</span> : null}
              {i.reason && i.state !== 'sent' ? <span class="oq-batch-reason">{i.reason}</span> : null}
              {i.state === 'sent' ? <span>{`${batch_time(i.sent_at)} from ${i.mailbox ?? ''}`}</span> : null}
            </div>
          ))}
        </div>
      ) : null}
      <ErrorLine />
    </div>
  );
}

function Closed({ b }: { b: Batch }) {
  const open = open_lists.value.has(b.id);
  return (
    <div class="oq-batch closed" data-batch={b.id} data-state={b.state}>
      <p>
        {closed_text(b)}
        <button class="o-btn-line" onClick={() => toggle_list(b.id)}>
          {open ? 'Hide' : 'Details'}
        </button>
      </p>
      {open ? (
        <div class="oq-batch-list">
          {closed_items(b).map((i, n) => (
            <div key={n} class="oq-batch-item dim">
              <span>{i.recipient}</span> <span class="oq-batch-reason">{i.why}</span>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function BatchesPanel() {
  useEffect(() => {
    const timers = new TimerScope();
    let stop: (() => void) | null = null;
    let gone = false;
    void load_batches();
    timers.every(POLL_MS, () => void load_batches());
    void listen('batches-updated', () => void load_batches()).then((s) => {
      if (gone) s();
      else stop = s;
    });
    return () => {
      gone = true;
      timers.clear_all();
      stop?.();
    };
  }, []);
  const list = batches.value;
  if (!list.length && !batches_error.value) return null;
  return (
    <section class="oq-batches" data-screen="BatchesPanel">
      {batches_error.value ? <p class="ag-error oq-batches-error">{load_error_text(batches_error.value)}</p> : null}
      {list.map((b) =>
        b.state === 'awaiting' ? <Awaiting key={b.id} b={b} /> : is_open_batch(b) ? <Running key={b.id} b={b} /> : <Closed key={b.id} b={b} />,
      )}
    </section>
  );
}
