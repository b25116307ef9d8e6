// Bringing the user's own contacts in as leads: a file read into the list, a pasted list or rows
// typed in, then imported under an agent or nobody in particular. Long lists are counted and sent
// in slices so the window keeps answering.
import { signal } from '@preact/signals';
import { import_leads, read_import_file } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import { clock, sleep, type TimerHandle } from '../lib/clock';
import { load_leads } from '../outreach/store';
import { show_toast } from '../shell/navigation';
import { provide } from '../shell/seams';
import {
  MAX_IMPORT_FILE_BYTES,
  NO_ADDRESSES_PASTED,
  TOO_BIG_FILE,
  add_typed,
  append_lines,
  chunks,
  count_line,
  empty_rows,
  imported_toast,
  no_addresses_in_file,
  parse_contact_list_sliced,
  type UnreadLine,
  unread_lines_text,
  read_toast,
  set_aside_names,
  set_aside_text,
  type TypedRow,
} from './lead_import';
import { choose_tab, open_agent_by_id } from './ops';
import * as st from './state';
import { Icon } from '../shell/icons';

export const IMPORT_CHUNK = 1000;
const COUNT_PAUSE_MS = 200;
const READ_FAILURE_MS = 8000;

export const dialog = {
  open_for: signal<string | null>(null),
  mode: signal<'paste' | 'type'>('paste'),
  text: signal(''),
  file_name: signal(''),
  owner: signal(''),
  reading: signal(false),
  importing: signal(false),
  progress: signal<{ done: number; total: number } | null>(null),
  rows: signal<TypedRow[]>(empty_rows()),
  /** The count of addresses for the text it was counted on. */
  counted: signal<{ text: string; n: number; unread: UnreadLine[]; set_aside: string[] } | null>(null),
};

const yield_now = () => sleep(0);
const parse = (text: string) => parse_contact_list_sliced(text, yield_now);

let count_timer: TimerHandle | null = null;

/** The list text changed: counted once typing pauses for 200 ms, and only once per text. */
export function set_list_text(text: string): void {
  dialog.text.value = text;
  if (count_timer != null) clock().clear_timeout(count_timer);
  count_timer = null;
  if (text.trim() === '' || dialog.counted.value?.text === text) return;
  count_timer = clock().set_timeout(() => {
    count_timer = null;
    const unread: UnreadLine[] = [];
    void parse_contact_list_sliced(text, yield_now, undefined, unread).then((rows) => {
      if (dialog.text.value === text) dialog.counted.value = { text, n: rows.length, unread, set_aside: set_aside_names(rows) };
    });
  }, COUNT_PAUSE_MS);
}

export async function open_lead_import(agent_id: string): Promise<void> {
  if (st.open_agent_card.value?.id !== agent_id) open_agent_by_id(agent_id);
  choose_tab('buyers');
  dialog.owner.value = agent_id;
  set_list_text('');
  dialog.file_name.value = '';
  dialog.open_for.value = agent_id;
}

export function close_dialog(): void {
  dialog.open_for.value = null;
  set_list_text('');
  dialog.file_name.value = '';
}

export function cancel_import(): void {
  close_dialog();
  dialog.rows.value = empty_rows();
  dialog.mode.value = 'paste';
}

/** A picked file: refused before it is read when it is over the backend's limit. */
export async function read_contact_file(input: HTMLInputElement): Promise<void> {
  const file = input.files?.[0];
  input.value = '';
  if (!file || dialog.reading.value) return;
  if (file.size > MAX_IMPORT_FILE_BYTES) {
    show_toast('err', TOO_BIG_FILE, READ_FAILURE_MS);
    return;
  }
  dialog.reading.value = true;
  try {
    const text = await read_import_file(file.name, new Uint8Array(await file.arrayBuffer()));
    const n = (await parse(text)).length;
    if (!n) {
      show_toast('err', no_addresses_in_file(file.name));
      return;
    }
    set_list_text(append_lines(dialog.text.value, [text]));
    dialog.file_name.value = file.name;
    show_toast('ok', read_toast(n, file.name));
  } catch (e) {
    show_toast('err', error_text(e), READ_FAILURE_MS);
  } finally {
    dialog.reading.value = false;
  }
}

export function add_typed_rows(): void {
  const out = add_typed(dialog.rows.value);
  if (!out.ok) {
    show_toast('err', out.toast);
    return;
  }
  set_list_text(append_lines(dialog.text.value, out.lines));
  dialog.rows.value = out.rows;
  if (out.back_to_paste) dialog.mode.value = 'paste';
  show_toast(out.toast.kind, out.toast.text);
}

/**
 * Sends the rows in calls of 1,000, so each call holds the store for its own rows only. A failing
 * call stops there: the earlier calls' rows stay in, the leads are reloaded and the text is kept,
 * so Import again adds only the rest.
 */
export async function import_contact_list(): Promise<void> {
  if (dialog.importing.value) return;
  const rows = await parse(dialog.text.value);
  if (!rows.length) {
    show_toast('err', NO_ADDRESSES_PASTED);
    return;
  }
  const owner = dialog.owner.value;
  const owner_name = owner ? ((st.agents.value ?? []).find((a) => a.id === owner)?.name ?? null) : null;
  dialog.importing.value = true;
  dialog.progress.value = { done: 0, total: rows.length };
  let created = 0;
  try {
    for (const part of chunks(rows, IMPORT_CHUNK)) {
      const n = await import_leads(part, 'general', 'import', owner || null);
      created += typeof n === 'number' ? n : 0;
      dialog.progress.value = { done: dialog.progress.value.done + part.length, total: rows.length };
    }
    await load_leads();
    close_dialog();
    show_toast('ok', imported_toast(created, rows.length, owner_name));
  } catch (e) {
    await load_leads();
    show_toast('err', 'Import failed: ' + error_text(e));
  } finally {
    dialog.importing.value = false;
    dialog.progress.value = null;
  }
}

function set_row(i: number, field: keyof TypedRow, value: string): void {
  dialog.rows.value = dialog.rows.value.map((r, j) => (j === i ? { ...r, [field]: value } : r));
}
function remove_row(i: number): void {
  const left = dialog.rows.value.filter((_, j) => j !== i);
  dialog.rows.value = left.length ? left : [{ name: '', company: '', email: '' }];
}

const PLACEHOLDER = 'jane@acme.test, Jane Doe, Acme Foods\nsam@northfarm.test\nJane Doe <jane@acme.test>, Acme Foods';

function PasteMode({ busy }: { busy: boolean }) {
  const text = dialog.text.value;
  const counted = dialog.counted.value;
  const agents = st.agents.value ?? [];
  const progress = dialog.progress.value;
  return (
    <>
      <p class="set-hint">
        Choose a file or paste your list, one contact per line. We find the email in each line; anything else becomes
        name / company.
      </p>
      <div class="li-file">
        <label class={'o-btn-line file-btn' + (dialog.reading.value ? ' disabled' : '')}>
          {dialog.reading.value ? (
            'Reading…'
          ) : (
            <>
              <Icon name="file" size={14} /> Choose a file
            </>
          )}
          <input
            type="file"
            name="contact-file"
            accept=".csv,.tsv,.txt,.xlsx,.xlsm,.docx"
            disabled={dialog.reading.value}
            hidden
            onChange={(ev) => void read_contact_file(ev.currentTarget)}
          />
        </label>
        <span class="set-hint">
          {dialog.file_name.value
            ? `Read from ${dialog.file_name.value}. Check the list below before importing.`
            : 'Excel (.xlsx), CSV or Word (.docx). Only the first worksheet of a spreadsheet is read.'}
        </span>
      </div>
      <textarea
        rows={6}
        name="contact-list"
        placeholder={PLACEHOLDER}
        value={text}
        onInput={(ev) => set_list_text(ev.currentTarget.value)}
      />
      {text.trim() !== '' && counted?.text === text ? <p class="set-hint li-count">{count_line(counted.n)}</p> : null}
      {text.trim() !== '' && counted?.text === text && counted.set_aside.length ? (
        <p class="set-hint li-set-aside">{set_aside_text(counted.set_aside)}</p>
      ) : null}
      {text.trim() !== '' && counted?.text === text && counted.unread.length ? (
        <div class="set-hint li-unread" role="status">
          <p>{`${counted.unread.length.toLocaleString()} ${counted.unread.length === 1 ? 'line was' : 'lines were'} left out:`}</p>
          <ul>
            {unread_lines_text(counted.unread).map((l) => (
              <li key={l}>{l}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {agents.length ? (
        <label class="set-row">
          <span class="set-label">Belongs to</span>
          <select name="owner" value={dialog.owner.value} onChange={(ev) => (dialog.owner.value = ev.currentTarget.value)}>
            <option value="">Nobody in particular</option>
            {agents.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {progress ? (
        <div class="li-progress" role="progressbar" aria-valuemin={0} aria-valuemax={progress.total} aria-valuenow={progress.done}>
          <span style={{ width: `${Math.round((progress.done / Math.max(1, progress.total)) * 100)}%` }} />
          <span class="li-progress-text">
            {progress.done} of {progress.total}
          </span>
        </div>
      ) : null}
      <div class="li-actions">
        <button class="o-btn-quiet" disabled={busy} onClick={close_dialog}>
          Cancel
        </button>
        <button class="o-btn-ink" data-action="import" disabled={busy} onClick={() => void import_contact_list()}>
          {dialog.importing.value ? 'Importing…' : 'Import'}
        </button>
      </div>
    </>
  );
}

function TypeMode() {
  const rows = dialog.rows.value;
  return (
    <>
      <p class="set-hint">One row per person. Only the email is required: a contact without one cannot be written to.</p>
      <table class="li-typed">
        <thead>
          <tr>
            <th>Name</th>
            <th>Company</th>
            <th>Email</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              <td>
                <input placeholder="Jane Doe" value={r.name} onInput={(ev) => set_row(i, 'name', ev.currentTarget.value)} />
              </td>
              <td>
                <input placeholder="Acme Foods" value={r.company} onInput={(ev) => set_row(i, 'company', ev.currentTarget.value)} />
              </td>
              <td>
                <input
                  type="email"
                  inputMode="email"
                  placeholder="jane@acme.test"
                  value={r.email}
                  onInput={(ev) => set_row(i, 'email', ev.currentTarget.value)}
                  onKeyDown={(ev) => {
                    if (ev.key === 'Enter') add_typed_rows();
                  }}
                />
              </td>
              <td>
                <button class="o-btn-quiet" title="Remove this row" onClick={() => remove_row(i)}>
                  ✕
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button class="o-btn-quiet" onClick={() => (dialog.rows.value = [...dialog.rows.value, { name: '', company: '', email: '' }])}>
        <Icon name="plus" size={14} /> Add another row
      </button>
      <div class="li-actions">
        <button class="o-btn-quiet" onClick={cancel_import}>
          Cancel
        </button>
        <button class="o-btn-ink" onClick={add_typed_rows}>
          Add to the list
        </button>
      </div>
    </>
  );
}

export function LeadImportDialog({ agentId }: { agentId: string }) {
  if (dialog.open_for.value !== agentId) return null;
  const mode = dialog.mode.value;
  const busy = dialog.importing.value;
  return (
    <div class="li-dialog" data-screen="LeadImportDialog">
      <div class="li-modes">
        <button class={mode === 'paste' ? 'active' : ''} aria-pressed={mode === 'paste'} onClick={() => (dialog.mode.value = 'paste')}>
          File or list
        </button>
        <button class={mode === 'type' ? 'active' : ''} aria-pressed={mode === 'type'} onClick={() => (dialog.mode.value = 'type')}>
          Type them in
        </button>
      </div>
      {mode === 'paste' ? <PasteMode busy={busy} /> : <TypeMode />}
    </div>
  );
}

provide({
  open_lead_import,
  lead_import_dialog: (agent_id: string) => <LeadImportDialog agentId={agent_id} />,
});
