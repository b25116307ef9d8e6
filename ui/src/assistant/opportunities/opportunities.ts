// The reading aids' work: the summary of the open thread, the catch-up on one relationship and
// the scan for dormant conversations worth reviving, with the cards' actions.
import { signal } from '@preact/signals';
import { contact_history, dismiss_followup, get_message, get_setting, list_followups, search_messages } from '../../bridge/commands';
import { error_text, is_desktop } from '../../bridge/invoke';
import type { MessageDto } from '../../bridge/records';
import { K, read_brand_profile } from '../../bridge/stored_keys';
import { open_compose_with_assistant } from '../../compose/host';
import { store, store_fetched } from '../../mail/cache';
import { load_followups } from '../../mail/move_ops';
import { open_reply_for } from '../../mail/reader_ops';
import { mail } from '../../mail/state';
import { go_to_view, show_toast } from '../../shell/navigation';
import { extend, provide, seams } from '../../shell/seams';
import { shell } from '../../shell/state';
import { aiUnavailableMessage, answer_text, chat, hasKey } from '../ai_core';
import {
  catch_up_item,
  catch_up_request,
  followups_failed_text,
  history_addresses,
  join_items,
  no_mail_with,
  opportunities_request,
  opportunity_line,
  parse_ranking,
  reengagement_instruction,
  scan_failed_text,
  summary_request,
  unreadable_text,
  type ContactHistory,
  type Opportunity,
} from './opportunity_rules';

export type OppTab = 'open' | 'catchup' | 'settings';

function make_state() {
  return {
    list: signal<Opportunity[] | null>(null),
    busy: signal(false),
    progress: signal<string | null>(null),
    error: signal<string | null>(null),
    tab: signal<OppTab>('open'),
    look_back: signal<number>(365),
    dormant: signal<number | null>(null),
    shown_email: signal<number | null>(null),
    history: signal<Record<string, ContactHistory>>({}),
    brand_profile: signal<string | null>(null),
    // summary and catch-up
    summary: signal<string | null>(null),
    summary_for: signal<number>(-1),
    summary_busy: signal(false),
    catch_up: signal<{ email: string; name: string; text: string } | null>(null),
    catch_up_running: signal<ReadonlySet<string>>(new Set()),
  };
}
export let opps = make_state();
export function reset_opportunities() {
  opps = make_state();
  return opps;
}


const locale_date = (ts: number) => new Date(ts * 1000).toLocaleDateString();

/** The date as the history line and card header write it: short weekday, day and short month. */
export const short_day = (ts: number) =>
  new Date(ts * 1000).toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });

// ---- summary ----

export async function summarize_open_thread(thread_text: (m: MessageDto) => string): Promise<void> {
  const id = shell.selected_id.value;
  const open = id != null ? shell.messages.value[id] : undefined;
  if (!open) return;
  opps.summary_busy.value = true;
  opps.summary.value = null;
  opps.summary_for.value = open.id;
  let m = open;
  if (!m.body_text && !m.body_html) {
    try {
      m = store_fetched(await get_message(open.id));
    } catch {
      // the snippet and the thread's other messages still make a summary
    }
  }
  try {
    const answer = answer_text(await chat(summary_request(shell.agent_name.value, shell.full_name.value, thread_text(m))));
    if (shell.selected_id.value !== open.id) return;
    opps.summary.value = answer;
  } catch {
    if (shell.selected_id.value !== open.id) return;
    opps.summary.value = null;
    show_toast('err', aiUnavailableMessage(shell.ai_provider.value, shell.agent_name.value));
  } finally {
    if (opps.summary_for.value === open.id) opps.summary_busy.value = false;
  }
}

// ---- catch-up ----

export async function catch_up_with(email: string, name: string): Promise<void> {
  const key = email.toLowerCase();
  if (opps.catch_up_running.value.has(key)) return;
  opps.catch_up_running.value = new Set([...opps.catch_up_running.value, key]);
  try {
    let hits: MessageDto[] = [];
    try {
      const got = await search_messages(email, 16);
      hits = Array.isArray(got) ? got : [];
    } catch {
      hits = [];
    }
    if (!hits.length) {
      show_toast('err', no_mail_with(name));
      return;
    }
    const own = shell.accounts.value.map((a) => a.email);
    const items: string[] = [];
    for (const hit of hits.slice(0, 6)) {
      let m = hit;
      try {
        m = store_fetched(await get_message(hit.id));
      } catch {
        // the item falls back to the snippet
      }
      items.push(catch_up_item(m, name, own, locale_date));
    }
    try {
      const answer = answer_text(await chat(catch_up_request(shell.full_name.value, name, email, join_items(items))));
      opps.catch_up.value = { email, name, text: answer };
      shell.relationship_popup.value = opps.catch_up.value;
    } catch {
      show_toast('err', aiUnavailableMessage(shell.ai_provider.value, shell.agent_name.value));
    }
  } finally {
    const next = new Set(opps.catch_up_running.value);
    next.delete(key);
    opps.catch_up_running.value = next;
  }
}

// ---- opportunities ----

export async function count_dormant(): Promise<void> {
  if (!is_desktop()) return;
  const look_back = opps.look_back.value;
  try {
    const rows = await list_followups(10, 5000, look_back);
    if (opps.look_back.value === look_back) opps.dormant.value = Array.isArray(rows) ? rows.length : null;
  } catch (e) {
    console.warn('TavenoDesk: counting dormant conversations failed —', error_text(e));
  }
}

export async function read_brand(): Promise<void> {
  if (!is_desktop()) return;
  try {
    opps.brand_profile.value = read_brand_profile(await get_setting(K.brand_profile));
  } catch (e) {
    console.warn('TavenoDesk: reading the brand profile failed —', error_text(e));
  }
}

async function read_histories(list: readonly Opportunity[]): Promise<void> {
  const emails = history_addresses(list, seams.lead_addresses());
  if (!emails.length) return;
  try {
    const rows = (await contact_history(emails)) as ContactHistory[];
    const out: Record<string, ContactHistory> = {};
    for (const h of Array.isArray(rows) ? rows : []) if (h && typeof h.email === 'string') out[h.email.toLowerCase()] = h;
    opps.history.value = out;
  } catch (e) {
    console.warn('TavenoDesk: reading contact histories failed —', error_text(e));
  }
}

export async function scan_opportunities(): Promise<void> {
  if (!is_desktop() || opps.busy.value) return;
  await shell.assistant_settings_loaded;
  const provider = shell.ai_provider.value;
  const agent = shell.agent_name.value;
  if (!(await hasKey(provider))) {
    const text = aiUnavailableMessage(provider, agent);
    show_toast('err', text);
    opps.list.value = [];
    opps.progress.value = null;
    opps.error.value = text;
    return;
  }
  opps.busy.value = true;
  opps.list.value = null;
  opps.error.value = null;
  opps.progress.value = 'Reviewing conversations that went quiet…';
  try {
    if (opps.brand_profile.value == null) await read_brand();
    let rows: MessageDto[];
    try {
      const got = await list_followups(10, 120, opps.look_back.value);
      rows = Array.isArray(got) ? got : [];
    } catch (e) {
      opps.list.value = [];
      opps.progress.value = null;
      opps.error.value = followups_failed_text(e);
      return;
    }
    if (!rows.length) {
      opps.list.value = [];
      opps.progress.value = null;
      return;
    }
    store(rows);
    opps.progress.value = `${agent} is ranking ${rows.length} dormant conversations…`;
    const lines = rows.map((m) => opportunity_line(m, locale_date)).join('\n');
    const answer = answer_text(await chat(opportunities_request(agent, shell.full_name.value, opps.brand_profile.value ?? '', lines)));
    const list = parse_ranking(answer, rows.map((r) => r.id));
    opps.progress.value = null;
    if (list == null) {
      opps.list.value = [];
      opps.error.value = unreadable_text(agent);
      return;
    }
    opps.list.value = list;
    await read_histories(list);
  } catch (e) {
    const text = scan_failed_text(e, provider, agent);
    show_toast('err', text);
    opps.error.value = text;
    opps.list.value = [];
    opps.progress.value = null;
  } finally {
    opps.busy.value = false;
  }
}

export function set_look_back(days: number): void {
  if (opps.busy.value) return;
  opps.look_back.value = days;
  opps.list.value = null;
  opps.dormant.value = null;
  void count_dormant();
}

/** Opens the view on a tab (its current one when null), counting and scanning when never scanned. */
export async function open_opportunities(tab: OppTab | null): Promise<void> {
  if (tab) opps.tab.value = tab;
  go_to_view('opportunities');
  if (opps.tab.value === 'catchup') void load_followups();
  await count_dormant();
  if (opps.list.value == null) await scan_opportunities();
}

export function choose_tab(tab: OppTab): void {
  opps.tab.value = tab;
  if (tab === 'catchup') void load_followups();
  if (tab === 'settings') void read_brand();
}

const cached = (id: number | null) => (id != null ? shell.messages.value[id] : undefined);

export async function draft_reengagement(o: Opportunity): Promise<void> {
  const instruction = reengagement_instruction(o.action);
  const m = cached(o.msgId);
  if (m) {
    if (mail.opening.value.has(m.id)) return;
    if (await open_reply_for(m.id, 'draft', { instruction })) return;
  }
  if (o.email) await open_compose_with_assistant(o.email, '', instruction);
}

export async function dismiss_opportunity(o: Opportunity): Promise<void> {
  const m = cached(o.msgId);
  if (m) await dismiss_followup(m.account_id, m.folder, m.uid).catch(() => undefined);
  opps.list.value = (opps.list.value ?? []).filter((x) => x !== o);
  if (o.msgId != null && opps.shown_email.value === o.msgId) opps.shown_email.value = null;
}

export async function toggle_opportunity_email(o: Opportunity): Promise<void> {
  if (o.msgId == null) return;
  if (opps.shown_email.value === o.msgId) {
    opps.shown_email.value = null;
    return;
  }
  opps.shown_email.value = o.msgId;
  try {
    store_fetched(await get_message(o.msgId));
  } catch {
    // the card keeps saying the email is loading
  }
}

/** The sending side's trim: a reply to an opportunity's message or to its address takes it off the list. */
async function forget_answered(target: { account_id: number; folder: string; uid: number } | null, to: ReadonlySet<string>): Promise<void> {
  const list = opps.list.value;
  if (!list) return;
  const cache = shell.messages.value;
  const answers = (id: number | null) => {
    const m = id != null ? cache[id] : undefined;
    return !!(m && target && m.account_id === target.account_id && m.folder === target.folder && m.uid === target.uid);
  };
  opps.list.value = list.filter((o) => !(answers(o.msgId) || (o.email && to.has(o.email.toLowerCase()))));
}

extend('reply_went_out', forget_answered);
provide({ catch_up_with });
