// The search panel: local search with its pages, the deep search on the mail servers, and the
// ways other screens open it.
import { search_messages, search_messages_total, search_server } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import { listen } from '../bridge/events';
import { TimerScope } from '../lib/clock';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { Latest, store, warn } from './cache';
import { NO_FILTERS } from './filters';
import { progress_folder_label } from './labels';
import { mail, type Direction } from './state';
import { OVERLONG_SEARCH_WORD_TEXT, deep_progress_text, has_overlong_search_word } from './texts';

export const SEARCH_PAGE = 100;
const timers = new TimerScope();
const order = new Latest();

interface Asked {
  q: string;
  direction: Direction;
  whole: boolean;
}
const asked_now = (): Asked => ({ q: mail.query.value.trim(), direction: mail.direction.value, whole: mail.whole_word.value });
/** An answer is shown only while what it was asked for is still what the panel asks. */
const still = (a: Asked) => {
  const n = asked_now();
  return shell.search_open.value && n.q === a.q && n.direction === a.direction && n.whole === a.whole;
};

export async function run_local_search(): Promise<void> {
  const a = asked_now();
  mail.search_note.value = '';
  if (!a.q) {
    order.take(order.ticket());
    mail.results.value = null;
    mail.total.value = 0;
    return;
  }
  // Not sent: the desk would refuse it, and a pasted page of text is no search.
  if (has_overlong_search_word(a.q)) {
    order.take(order.ticket());
    mail.results.value = [];
    mail.total.value = 0;
    mail.search_note.value = OVERLONG_SEARCH_WORD_TEXT;
    return;
  }
  if (!is_desktop()) {
    mail.results.value = [];
    mail.total.value = 0;
    return;
  }
  const ticket = order.ticket();
  try {
    const rows = (await search_messages(a.q, SEARCH_PAGE, { offset: 0, direction: a.direction, wholeWord: a.whole })) ?? [];
    let total: number;
    try {
      total = Number(await search_messages_total(a.q, a.direction, a.whole)) || 0;
    } catch {
      total = rows.length;
    }
    if (!still(a) || !order.take(ticket)) return;
    store(rows);
    mail.results.value = rows.map((r) => r.id);
    mail.total.value = total;
  } catch (e) {
    warn('search')(e);
  }
}

/** Typing: one local search after a 200 ms pause. */
export function set_query(text: string): void {
  mail.query.value = text;
  if (!mail.deep_running.value) mail.deep_text.value = '';
  timers.clear_all();
  timers.after(200, () => void run_local_search());
}

export async function load_more_results(): Promise<void> {
  const shown = mail.results.value;
  const a = asked_now();
  if (!a.q || !shown || mail.loading_more_results.value) return;
  mail.loading_more_results.value = true;
  const ticket = order.ticket();
  try {
    const rows = (await search_messages(a.q, SEARCH_PAGE, { offset: shown.length, direction: a.direction, wholeWord: a.whole })) ?? [];
    if (!still(a) || !order.take(ticket)) return;
    store(rows);
    const have = new Set(mail.results.value ?? []);
    mail.results.value = [...(mail.results.value ?? []), ...rows.map((r) => r.id).filter((id) => !have.has(id))];
  } catch (e) {
    show_toast('err', "Couldn't load more results: " + error_text(e));
  } finally {
    mail.loading_more_results.value = false;
  }
}

export function set_direction(d: Direction): void {
  if (mail.direction.value === d) return;
  mail.direction.value = d;
  void run_local_search();
}

export function toggle_whole_word(): void {
  mail.whole_word.value = !mail.whole_word.value;
  void run_local_search();
}

export async function run_deep_search(): Promise<void> {
  const q = mail.query.value.trim();
  if (!q || !is_desktop() || mail.deep_running.value || has_overlong_search_word(q)) return;
  mail.deep_running.value = true;
  mail.deep_text.value = 'Starting deep search across all your mailboxes…';
  const stops: (() => void)[] = [];
  let rerun_pending = false;
  let ended = false;
  try {
    stops.push(
      await listen('search-progress', (p) => {
        const progress = (p ?? {}) as Parameters<typeof deep_progress_text>[0];
        if (progress.done) ended = true;
        mail.deep_text.value = deep_progress_text(progress, progress_folder_label);
      }),
    );
    stops.push(
      await listen('search-hits', () => {
        if (rerun_pending) return;
        rerun_pending = true;
        timers.after(400, () => {
          rerun_pending = false;
          if (mail.query.value.trim() === q) void run_local_search();
        });
      }),
    );
    const stored = await search_server(q);
    // A search that answered without its closing event still ends on the page.
    if (!ended) mail.deep_text.value = deep_progress_text({ done: true, total: Number(stored) || 0 }, progress_folder_label);
    if (mail.query.value.trim() === q) await run_local_search();
  } catch (e) {
    mail.deep_text.value = 'Deep search hit an error. Some mailboxes may not have been reached.';
    warn('deep search')(e);
  } finally {
    mail.deep_running.value = false;
    for (const stop of stops) stop();
  }
}

export function open_search(): void {
  shell.search_open.value = true;
}

export function close_search(): void {
  timers.clear_all();
  order.take(order.ticket());
  mail.back.value = null;
  shell.search_open.value = false;
  mail.query.value = '';
  mail.results.value = null;
  mail.total.value = 0;
  mail.deep_text.value = '';
  mail.search_note.value = '';
  mail.filters.value = NO_FILTERS;
}

const BACK_LABELS: Record<string, string> = { agents: 'Agents', outreach: 'Outreach', opportunities: 'Opportunities' };

export function search_for_person(address: string): Promise<void> {
  const view = shell.view.value;
  if (view !== 'mail') mail.back.value = { screen: view, label: BACK_LABELS[view] ?? 'where you were' };
  shell.view.value = 'mail';
  shell.folder_view.value = null;
  shell.account_filter.value = null;
  shell.search_open.value = true;
  mail.query.value = address;
  return run_local_search();
}

export function search_from_palette(query: string): Promise<void> {
  mail.query.value = query;
  shell.search_open.value = true;
  return run_local_search();
}

/** "← Back to …": closes the search and returns to the screen that sent the user here. */
export function go_back_from_search(): void {
  const back = mail.back.value;
  close_search();
  if (!back) return;
  shell.view.value = back.screen;
  shell.folder_view.value = null;
  shell.account_filter.value = null;
}
