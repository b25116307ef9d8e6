// The people view's state and work: the people the user corresponds with, hiding one who is no
// real contact, the contact lists with their members, pasted imports and writing to a list.
import { signal } from '@preact/signals';
import {
  add_list_member,
  create_list,
  delete_list,
  hide_person,
  list_lists,
  list_members,
  people,
  remove_list_member,
  unhide_person,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { ContactListDto, ListMemberDto, PersonDto } from '../bridge/records';
import { open_to_list, open_to_person } from '../compose/host';
import { TimerScope } from '../lib/clock';
import { search_for_person } from '../mail/search_ops';
import { show_toast } from '../shell/navigation';
import { imported_text, parse_contacts } from './rules';

export const PEOPLE_LIMIT = 300;
export const SEARCH_PAUSE_MS = 180;

function make_state() {
  return {
    tab: signal<'people' | 'lists'>('people'),
    rows: signal<PersonDto[]>([]),
    query: signal(''),
    loading: signal(false),
    /** The address whose relationship summary is being written. */
    summarising: signal<string | null>(null),
    /** The address whose "Add to a list" menu is open. */
    menu: signal<string | null>(null),
    lists: signal<ContactListDto[]>([]),
    new_list: signal(''),
    selected: signal<number | null>(null),
    members: signal<ListMemberDto[]>([]),
    new_email: signal(''),
    new_name: signal(''),
    import_open: signal(false),
    import_text: signal(''),
    importing: signal(false),
  };
}

export let people_view = make_state();
const timers = new TimerScope();
let pause: number | null = null;
let people_ticket = 0;

/** A fresh view (tests). */
export function reset_people_view(): void {
  timers.clear_all();
  pause = null;
  people_view = make_state();
}

const warn = (what: string) => (e: unknown) => console.warn(`TavenoMail: ${what} — ${error_text(e)}`);
const list_of = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

// ---- people ----

export async function load_people(): Promise<void> {
  if (!is_desktop()) return;
  const v = people_view;
  const ticket = ++people_ticket;
  v.loading.value = true;
  try {
    const rows = list_of(await people(v.query.value, PEOPLE_LIMIT));
    if (ticket === people_ticket) v.rows.value = rows;
  } catch (e) {
    warn('people')(e);
  } finally {
    if (ticket === people_ticket) v.loading.value = false;
  }
}

/** The search box: the list is read once the typing pauses. */
export function set_people_query(text: string): void {
  people_view.query.value = text;
  if (pause != null) timers.cancel(pause);
  pause = timers.after(SEARCH_PAUSE_MS, () => {
    pause = null;
    void load_people();
  });
}

/**
 * "Not a contact": the card goes at once, and the toast with its Undo only once the backend kept
 * the person out; a refusal puts the card back where it was and says why.
 */
export async function hide_from_people(p: PersonDto): Promise<void> {
  const v = people_view;
  const at = v.rows.value.findIndex((r) => r.email === p.email);
  if (at < 0) return;
  v.rows.value = v.rows.value.filter((r) => r.email !== p.email);
  try {
    await hide_person(p.email);
  } catch (e) {
    warn('hide person')(e);
    if (!v.rows.value.some((r) => r.email === p.email)) {
      const rows = [...v.rows.value];
      rows.splice(Math.min(at, rows.length), 0, p);
      v.rows.value = rows;
    }
    show_toast('err', error_text(e));
    return;
  }
  show_toast('ok', `Removed ${p.name || p.email} from People`, 6000, {
    label: 'Undo',
    run: () => void undo_hide(p.email),
  });
}

async function undo_hide(email: string): Promise<void> {
  try {
    await unhide_person(email);
  } catch {
    // The reload shows whether the person came back.
  }
  await load_people();
}

/** A new message to the person, from the account they wrote to when it is known. */
export const compose_to_person = (address: string, from_address: string | null = null): Promise<void> =>
  open_to_person(address, from_address);

export const view_their_mail = (address: string): Promise<void> => search_for_person(address);

export function toggle_person_menu(email: string): void {
  const v = people_view;
  v.menu.value = v.menu.value === email ? null : email;
  if (v.menu.value && !v.lists.value.length) void load_lists();
}

/** Adds someone to a list, from a person card or the reader's "Add sender to a list…"; true when added. */
export async function add_person_to_list(list_id: number, email: string, name: string): Promise<boolean> {
  try {
    await add_list_member(list_id, email, name);
  } catch (e) {
    warn('add to list')(e);
    return false;
  }
  people_view.menu.value = null;
  void load_lists();
  if (people_view.selected.value === list_id) void read_members(list_id);
  show_toast('ok', 'Added to list ✓');
  return true;
}

// ---- lists ----

export async function load_lists(): Promise<void> {
  if (!is_desktop()) return;
  try {
    people_view.lists.value = list_of(await list_lists());
  } catch (e) {
    warn('lists')(e);
  }
}

async function read_members(id: number): Promise<void> {
  let members: ListMemberDto[] = [];
  try {
    members = list_of(await list_members(id));
  } catch (e) {
    warn('list members')(e);
  }
  if (people_view.selected.value === id) people_view.members.value = members;
}

export function select_list(id: number): Promise<void> {
  people_view.selected.value = id;
  people_view.members.value = [];
  return read_members(id);
}

export function choose_tab(tab: 'people' | 'lists'): void {
  people_view.tab.value = tab;
  if (tab === 'lists') void load_lists();
}

export async function create_new_list(): Promise<void> {
  const v = people_view;
  const name = v.new_list.value.trim();
  if (!name) return;
  try {
    await create_list(name);
  } catch (e) {
    warn('create list')(e);
    return;
  }
  v.new_list.value = '';
  await load_lists();
}

export async function remove_list(id: number): Promise<void> {
  const v = people_view;
  try {
    await delete_list(id);
  } catch (e) {
    warn('delete list')(e);
    return;
  }
  if (v.selected.value === id) {
    v.selected.value = null;
    v.members.value = [];
  }
  await load_lists();
}

const refresh_list = (id: number) => Promise.all([read_members(id), load_lists()]).then(() => undefined);

export async function add_member_by_hand(): Promise<void> {
  const v = people_view;
  const id = v.selected.value;
  const email = v.new_email.value.trim();
  if (id == null || !email) return;
  try {
    await add_list_member(id, email, v.new_name.value.trim());
  } catch (e) {
    warn('add member')(e);
    return;
  }
  v.new_email.value = '';
  v.new_name.value = '';
  await refresh_list(id);
}

export async function remove_member(email: string): Promise<void> {
  const id = people_view.selected.value;
  if (id == null) return;
  try {
    await remove_list_member(id, email);
  } catch (e) {
    warn('remove member')(e);
    return;
  }
  await refresh_list(id);
}

/** The pasted contacts into the selected list, one after another; the ones refused are skipped. */
export async function import_pasted(): Promise<void> {
  const v = people_view;
  const id = v.selected.value;
  if (id == null || v.importing.value) return;
  v.importing.value = true;
  let added = 0;
  for (const c of parse_contacts(v.import_text.value)) {
    try {
      await add_list_member(id, c.email, c.name);
      added++;
    } catch {
      // Skipped: only the members that went in are counted.
    }
  }
  v.importing.value = false;
  v.import_text.value = '';
  v.import_open.value = false;
  await refresh_list(id);
  show_toast('ok', imported_text(added));
}

/** "Email this list" (everyone in Bcc) or "Email individually" (a separate copy each). */
export async function email_list(individually: boolean): Promise<void> {
  const id = people_view.selected.value;
  if (id == null) return;
  let members: ListMemberDto[];
  try {
    members = list_of(await list_members(id));
  } catch (e) {
    warn('list members')(e);
    return;
  }
  open_to_list(members, individually);
}
