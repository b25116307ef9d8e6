// The Notes view's state and work: Joplin's connection, notebooks, notes and the note editor,
// the email templates and the pinned files.
import { signal } from '@preact/signals';
import {
  delete_template,
  joplin_connect,
  joplin_connected,
  joplin_create_note,
  joplin_disconnect,
  joplin_folders,
  joplin_note,
  joplin_notes,
  joplin_update_note,
  list_pinned_files,
  list_templates,
  pin_file,
  save_template,
  unpin_file,
} from '../../bridge/commands';
import { error_text, is_desktop } from '../../bridge/invoke';
import type { JoplinFolder, JoplinNote, PinnedFileDto, TemplateDto } from '../../bridge/records';
import { show_toast } from '../../shell/navigation';
import { shell } from '../../shell/state';
import { data_url_b64, joplin_words, pinned_toast } from './texts';

export type NotesTab = 'notes' | 'templates' | 'files';
export interface OpenNote {
  id: string | null;
  parent_id: string | null;
}
export interface TemplateForm {
  id: number | null;
  name: string;
  subject: string;
  body: string;
}
const EMPTY_TEMPLATE: TemplateForm = { id: null, name: '', subject: '', body: '' };

function make_state() {
  return {
    tab: signal<NotesTab>('notes'),
    connected: signal(false),
    token: signal(''),
    port: signal(41184),
    error: signal(''),
    connecting: signal(false),
    loading: signal(false),
    folders: signal<JoplinFolder[]>([]),
    notes: signal<JoplinNote[]>([]),
    /** The chosen notebook; empty for all of them. Save to Notes writes into it too. */
    folder_id: signal(''),
    open: signal<OpenNote | null>(null),
    title: signal(''),
    body: signal(''),
    dirty: signal(false),
    saving: signal(false),
    templates: signal<TemplateDto[]>([]),
    template: signal<TemplateForm>({ ...EMPTY_TEMPLATE }),
    files: signal<PinnedFileDto[]>([]),
  };
}

export let notes = make_state();
export function reset_notes_state(): void {
  notes = make_state();
}

const warn = (what: string) => (e: unknown) => console.warn(`TavenoMail: notes — ${what} —`, e);
const words = (e: unknown) => joplin_words(error_text(e));
const list = <T>(rows: unknown): T[] => (Array.isArray(rows) ? (rows as T[]) : []);

/** Whether Joplin is connected, then its notebooks and the chosen notebook's notes. */
export async function joplin_load(): Promise<void> {
  if (!is_desktop()) return;
  let on = false;
  try {
    on = !!(await joplin_connected());
  } catch {
    on = false;
  }
  notes.connected.value = on;
  shell.notes_connected.value = on;
  if (!on) return;
  notes.loading.value = true;
  notes.error.value = '';
  try {
    const [folders, rows] = await Promise.all([joplin_folders(), joplin_notes(notes.folder_id.value || null)]);
    notes.folders.value = list<JoplinFolder>(folders).sort((a, b) => a.title.localeCompare(b.title));
    notes.notes.value = list<JoplinNote>(rows);
  } catch (e) {
    notes.error.value = words(e);
  } finally {
    notes.loading.value = false;
  }
}

export async function connect(): Promise<void> {
  notes.connecting.value = true;
  notes.error.value = '';
  try {
    await joplin_connect(notes.token.value.trim(), notes.port.value);
    notes.token.value = '';
    notes.connected.value = true;
    shell.notes_connected.value = true;
    await joplin_load();
  } catch (e) {
    notes.error.value = words(e);
  } finally {
    notes.connecting.value = false;
  }
}

function forget() {
  notes.connected.value = false;
  shell.notes_connected.value = false;
  notes.folders.value = [];
  notes.notes.value = [];
  notes.open.value = null;
}

export async function disconnect(): Promise<void> {
  await joplin_disconnect().catch(() => undefined);
  forget();
}

/** Shows the connect card again; the stored token stays until a new connect replaces it. */
export function reconnect(): void {
  forget();
  notes.error.value = '';
  notes.token.value = '';
}

export function choose_folder(id: string): void {
  notes.folder_id.value = id;
  void joplin_load();
}

export async function open_note(id: string): Promise<void> {
  try {
    const n = await joplin_note(id);
    notes.open.value = { id: n.id, parent_id: n.parent_id ?? null };
    notes.title.value = n.title ?? '';
    notes.body.value = n.body ?? '';
    notes.dirty.value = false;
  } catch (e) {
    notes.error.value = words(e);
  }
}

export function new_note(): void {
  notes.open.value = { id: null, parent_id: notes.folder_id.value || null };
  notes.title.value = '';
  notes.body.value = '';
  notes.dirty.value = true;
}

export function edit_note(part: 'title' | 'body', value: string): void {
  notes[part].value = value;
  notes.dirty.value = true;
}

export async function save_note(): Promise<void> {
  const open = notes.open.value;
  if (!open || !notes.dirty.value || notes.saving.value) return;
  const title = notes.title.value;
  const body = notes.body.value;
  notes.saving.value = true;
  notes.error.value = '';
  try {
    if (open.id) await joplin_update_note(open.id, title, body);
    else {
      const id = await joplin_create_note(title, body, open.parent_id);
      if (notes.open.value === open) notes.open.value = { ...open, id: String(id) };
    }
    // Text typed while the save ran was not sent: it stays unsaved.
    if (notes.title.value === title && notes.body.value === body) notes.dirty.value = false;
    void joplin_load();
  } catch (e) {
    notes.error.value = words(e);
  } finally {
    notes.saving.value = false;
  }
}

// ---- templates ----

export async function load_templates(): Promise<void> {
  try {
    notes.templates.value = list<TemplateDto>(await list_templates());
  } catch (e) {
    warn('templates')(e);
  }
}

export const edit_template = (t: TemplateDto | null) =>
  (notes.template.value = t ? { id: t.id, name: t.name, subject: t.subject ?? '', body: t.body ?? '' } : { ...EMPTY_TEMPLATE });

export async function store_template(): Promise<void> {
  const f = notes.template.value;
  if (!f.name.trim()) return;
  try {
    await save_template(f.id, f.name.trim(), f.subject, f.body);
  } catch (e) {
    // The typed template stays in the form.
    return warn('save template')(e);
  }
  await load_templates();
  edit_template(null);
}

export async function remove_template(id: number): Promise<void> {
  try {
    await delete_template(id);
  } catch (e) {
    warn('delete template')(e);
  }
  await load_templates();
  if (notes.template.value.id === id) edit_template(null);
}

// ---- pinned files ----

export async function load_files(): Promise<void> {
  try {
    notes.files.value = list<PinnedFileDto>(await list_pinned_files());
  } catch (e) {
    warn('pinned files')(e);
  }
}

const read_data_url = (file: File): Promise<string> =>
  new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result ?? ''));
    r.onerror = () => reject(r.error ?? new Error('could not read the file'));
    r.readAsDataURL(file);
  });

export async function add_files(files: File[]): Promise<void> {
  const failed: { name: string; error: string }[] = [];
  for (const f of files) {
    try {
      await pin_file(f.name, f.type || 'application/octet-stream', data_url_b64(await read_data_url(f)));
    } catch (e) {
      warn('pin file')(e);
      failed.push({ name: f.name, error: error_text(e) });
    }
  }
  await load_files();
  const t = pinned_toast(failed);
  show_toast(t.kind, t.text);
}

export async function remove_file(id: number): Promise<void> {
  try {
    await unpin_file(id);
  } catch (e) {
    warn('unpin file')(e);
  }
  await load_files();
}

/** Selecting a tab loads it; the tab is kept while the page lives. */
export function open_tab(tab: NotesTab): void {
  notes.tab.value = tab;
  if (tab === 'notes') void joplin_load();
  else if (tab === 'templates') void load_templates();
  else void load_files();
}
