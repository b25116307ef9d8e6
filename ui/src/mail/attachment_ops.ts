// The attachment panel's work for the shown message: its list from the stored metadata or the
// mail server, one shared fetch of the files' data, and saving one or all into Downloads.
// Every answer is checked against the message still shown (account, folder and uid).
import { signal } from '@preact/signals';
import { message_attachments, save_attachment } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import { without_bidi_controls } from '../lib/bidi';
import type { FetchedAttachment, MessageDto, MsgRef } from '../bridge/records';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { ignore, log } from './cache';
import { confirm_text, gone_text, load_error_text, save_failure, saved_all_text } from './attachments';
import { on, ref_key, ref_of } from './rows';

/** One file of the shown message; data_b64 stays empty until it was fetched. */
export type AttachmentEntry = FetchedAttachment;

function make_state() {
  return {
    key: signal<string | null>(null),
    list: signal<AttachmentEntry[]>([]),
    loading: signal(false),
    error: signal(''),
    note: signal(''),
    /** The message said it has attachments, and no stored list says which. */
    expected: signal(false),
    saving: signal<number | null>(null),
    saving_all: signal(false),
  };
}

export let attachments = make_state();
let shown: MsgRef | null = null;
let listed = false;
const fetches = new Map<string, Promise<AttachmentEntry[]>>();

/** A fresh panel (tests). */
export function reset_attachments(): void {
  attachments = make_state();
  shown = null;
  listed = false;
  fetches.clear();
}

const entry = (a: Partial<FetchedAttachment> | null | undefined): AttachmentEntry => ({
  // The name is shown, graded for risk and saved as it reads, without direction controls.
  filename: without_bidi_controls(String(a?.filename ?? '')),
  mime: String(a?.mime ?? ''),
  size: Number(a?.size ?? 0) || 0,
  data_b64: String(a?.data_b64 ?? ''),
});

function stored_list(meta: string | null | undefined): AttachmentEntry[] | null {
  if (!meta) return null;
  try {
    const v: unknown = JSON.parse(meta);
    return Array.isArray(v) ? v.map((a) => ({ ...entry(a as FetchedAttachment), data_b64: '' })) : null;
  } catch {
    return null;
  }
}

/**
 * Follows the reader: a new message resets the panel and lists its files, waiting for the body
 * while it loads without stored metadata. Calling it again for the same message does nothing.
 */
export function show_attachments(m: MessageDto | undefined, body_loading: boolean): void {
  const a = attachments;
  const key = m ? ref_key(m) : null;
  if (key !== a.key.value) {
    a.key.value = key;
    shown = m ? ref_of(m) : null;
    listed = false;
    a.list.value = [];
    a.loading.value = false;
    a.error.value = '';
    a.note.value = '';
    a.expected.value = false;
    a.saving.value = null;
    a.saving_all.value = false;
  }
  if (!m || listed) return;
  if (body_loading && !m.attachments_meta) return;
  listed = true;
  a.expected.value = on(m.has_attach);
  const stored = stored_list(m.attachments_meta);
  if (stored) {
    a.list.value = stored;
    a.expected.value = false;
    // Image-only mail is shown from the images themselves, so those files come at once.
    if (stored.some((x) => x.mime.toLowerCase().startsWith('image/'))) void fetch_all(ref_of(m)).catch(ignore);
    return;
  }
  void fetch_all(ref_of(m)).catch(ignore);
}

/** The files of a message with their data; callers meanwhile share the one fetch that runs. */
export function fetch_all(r: MsgRef): Promise<AttachmentEntry[]> {
  const key = ref_key(r);
  const running = fetches.get(key);
  if (running) return running;
  if (attachments.key.value === key) attachments.loading.value = true;
  const work = message_attachments(r.account_id, r.folder, r.uid)
    .then(
      (rows) => {
        const got = (Array.isArray(rows) ? rows : []).map(entry);
        const a = attachments;
        if (a.key.value === key) {
          const list = a.list.value;
          a.list.value = got.length === list.length ? list.map((x, i) => ({ ...x, data_b64: got[i]!.data_b64 })) : got;
        }
        return got;
      },
      (e: unknown) => {
        if (attachments.key.value === key) attachments.error.value = load_error_text(e);
        log(`attachments failed ${key}: ${error_text(e)}`);
        throw e;
      },
    )
    .finally(() => {
      // Over, well or badly: the next caller asks the server again.
      if (fetches.get(key) === work) fetches.delete(key);
      if (attachments.key.value === key) attachments.loading.value = false;
    });
  fetches.set(key, work);
  return work;
}

async function data_of(r: MsgRef, index: number, e: AttachmentEntry): Promise<string> {
  if (e.data_b64) return e.data_b64;
  const got = await fetch_all(r);
  const at = got[index];
  const same = at && at.filename === e.filename ? at : got.find((g) => g.filename === e.filename && g.size === e.size);
  if (!same) throw gone_text(e.filename);
  return same.data_b64;
}

/** A click on a file: asks first when it is risky, then saves it into Downloads and opens it. */
export async function save_one(index: number): Promise<void> {
  const a = attachments;
  const e = a.list.value[index];
  const r = shown;
  const key = a.key.value;
  if (!e || !r) return;
  const question = confirm_text(e.filename, shell.agent_name.value);
  if (question !== null && !window.confirm(question)) return;
  a.saving.value = index;
  a.error.value = '';
  a.note.value = '';
  try {
    await save_attachment(e.filename, await data_of(r, index, e), true);
  } catch (err) {
    const out = save_failure(e.filename, err);
    if (!('note' in out)) log(`attachment save failed ${e.filename}: ${error_text(err)}`);
    if (a.key.value !== key) return;
    if ('note' in out) a.note.value = out.note;
    else a.error.value = out.error;
  } finally {
    if (a.key.value === key && a.saving.value === index) a.saving.value = null;
  }
}

/** Every file into Downloads without opening any; the names that failed are listed. */
export async function save_all(): Promise<void> {
  const a = attachments;
  const r = shown;
  const key = a.key.value;
  if (!r || a.saving_all.value) return;
  a.saving_all.value = true;
  a.error.value = '';
  a.note.value = '';
  try {
    const list = a.list.value;
    const files = list.length && list.every((x) => x.data_b64) ? list : await fetch_all(r);
    let saved = 0;
    const failed: string[] = [];
    for (const f of files) {
      try {
        await save_attachment(f.filename, f.data_b64, false);
        saved++;
      } catch (err) {
        log(`attachment save failed ${f.filename}: ${error_text(err)}`);
        failed.push(f.filename);
      }
    }
    if (saved > 0) show_toast('ok', saved_all_text(saved));
    if (failed.length && a.key.value === key) a.error.value = `Couldn't save ${failed.join(', ')}.`;
  } catch {
    // The failed fetch already put its reason in the panel.
  } finally {
    if (a.key.value === key) a.saving_all.value = false;
  }
}
