// What the agent screens do: load the agent list and each open agent's buyers and widening
// suggestions, open an agent on a tab, act on a suggestion or a buyer. A slow answer for one
// agent never lands on another: each answer is applied only while its agent is still the open
// one and no later request of the same list has answered.
import {
  autostart_enabled,
  contact_history,
  get_setting,
  open_external,
  set_lead_agent,
  set_lead_outcome,
  set_setting,
  taveno_agent_buyers,
  taveno_agent_widenings,
  taveno_agents,
  taveno_apply_widening,
  taveno_decline_widening,
} from '../bridge/commands';
import { agent_page, builder_page, workspace_page } from '../bridge/build_settings';
import { error_text, is_desktop } from '../bridge/invoke';
import type { AgentCard, BuyerCard, WidenInfo } from '../bridge/records';
import { K, family, read_agents_seen_found } from '../bridge/stored_keys';
import { open_to_person } from '../compose/host';
import { clock } from '../lib/clock';
import { search_for_person } from '../mail/search_ops';
import { go_to_view, show_toast } from '../shell/navigation';
import { extend, provide, seams } from '../shell/seams';
import { shell } from '../shell/state';
import { leads, load_leads, load_sequences, sequences } from '../outreach/store';
import { after_sync, cloud_state, refresh_cloud_status, run_cloud_sync, waiting_lead_agents } from './cloud';
import { finds_notice, finds_toast, mark_seen, update_finds } from './cards';
import { lead_for, never_done, never_missing, off_agent_done, off_agent_missing } from './buyers';
import { applied_toast, apply_plan, decline_plan, declined_toast } from './detail';
import { agent_sender, type SettingLookup } from './identity';
import { load_agent_avatars } from './avatar';
import { load_daily_cap } from './daily_cap';
import * as st from './state';

const ignore = () => undefined;
let finds_toast_shown = false;

// ---- the agent list ----

export async function load_agent_cards(force: boolean): Promise<void> {
  if (!is_desktop()) return;
  await refresh_cloud_status();
  if (!cloud_state.value.agents) {
    st.agents.value = null;
    st.agents_error.value = '';
    return;
  }
  if (st.agents.value && !force) return;
  st.agents_loading.value = true;
  st.agents_error.value = '';
  try {
    const list = await taveno_agents();
    const cards = Array.isArray(list) ? list : [];
    st.agents.value = cards;
    const open = st.open_agent_card.value;
    if (open) st.open_agent_card.value = cards.find((a) => a.id === open.id) ?? open;
    update_new_finds(cards);
    void seams.load_agent_languages().catch(ignore);
  } catch (e) {
    st.agents_error.value = error_text(e);
  } finally {
    st.agents_loading.value = false;
  }
}

export function update_new_finds(list: readonly AgentCard[]): void {
  const next = update_finds(list, st.seen_found.value);
  st.seen_found.value = next.seen;
  st.new_finds.value = next.new_finds;
  shell.agents_new_found.value = next.new_finds;
  if (next.store != null) void set_setting(K.agents_seen_found, String(next.store)).catch(ignore);
  if (next.new_finds > 0) {
    seams.post_notice(finds_notice(next.new_finds));
    if (!finds_toast_shown) {
      finds_toast_shown = true;
      show_toast('ok', finds_toast(next.new_finds));
    }
  } else seams.clear_notice_kind('agents');
}

export async function mark_finds_seen(): Promise<void> {
  const next = mark_seen(st.agents.value, st.seen_found.value);
  if (!next) return;
  st.seen_found.value = next.seen;
  st.new_finds.value = 0;
  shell.agents_new_found.value = 0;
  seams.clear_notice_kind('agents');
  await set_setting(K.agents_seen_found, String(next.seen)).catch(ignore);
}

export function open_agent_builder(): void {
  void open_external(builder_page()).catch(ignore);
  show_toast('ok', 'Opening the agent builder in your browser. Answer its questions and your agent starts work as soon as you launch it.', 8000);
}

export function review_and_release(): void {
  void mark_finds_seen();
  void open_external(workspace_page()).catch(ignore);
}

/** What opening the Agents view loads, in order. */
export async function open_agents_view(): Promise<void> {
  seams.clear_notice_kind('leads');
  if (!is_desktop()) return;
  await load_leads();
  await seams.reload_playbooks().catch(ignore);
  await load_sequences();
  void load_daily_cap();
  void seams.load_opt_out().catch(ignore);
  autostart_enabled().then(
    (on) => (shell.autostart_on.value = on),
    () => undefined,
  );
  await load_agent_cards(false);
  await refresh_cloud_status();
  await run_cloud_sync(true);
  void seams.load_outreach_defaults().catch(ignore);
  void seams.load_brand_profile().catch(ignore);
}

// ---- one open agent ----

let buyers_issued = 0;
let buyers_answered = 0;
let widen_gen = 0;
let widen_answered = 0;
let pending_buyer_email: string | null = null;

const is_open = (agent_id: string) => st.open_agent_card.value?.id === agent_id;

export function open_agent(card: AgentCard): void {
  st.open_agent_card.value = card;
  shell.agent_open.value = true;
  st.agent_tab.value = 'overview';
  st.picker_open.value = false;
  void seams.load_agent_settings(card.id).catch(ignore);
  st.buyers.value = null;
  st.buyer_filter.value = 'all';
  st.buyer_page.value = 1;
  st.buyer_selected.value = null;
  shell.buyer_removal.value = null;
  pending_buyer_email = null;
  void load_agent_buyers(card.id, false);
  void load_widenings(card.id);
  void load_sequences();
}

export function close_agent(): void {
  st.open_agent_card.value = null;
  shell.agent_open.value = false;
  st.buyers.value = null;
  st.buyer_history.value = [];
  st.buyer_selected.value = null;
  shell.buyer_removal.value = null;
  st.picker_open.value = false;
  pending_buyer_email = null;
  widen_gen++;
}

const find_card = (id: string) => (st.agents.value ?? []).find((a) => a.id === id) ?? null;

export function open_agent_by_id(id: string): void {
  if (shell.view.value !== 'agents') go_to_view('agents');
  const card = find_card(id);
  if (card) open_agent(card);
}

export function open_agent_outreach(id: string): void {
  if (shell.view.value !== 'agents') go_to_view('agents');
  const card = find_card(id);
  if (!card) return;
  if (st.open_agent_card.value?.id !== id) open_agent(card);
  show_outreach_tab(id);
}

function show_outreach_tab(id: string): void {
  seams.outreach_select_agent(id);
  st.agent_tab.value = 'outreach';
  void load_sequences();
  void seams.scan_waiting_replies().catch(ignore);
}

export function choose_tab(tab: st.AgentTab): void {
  const card = st.open_agent_card.value;
  if (!card) return;
  if (tab === 'outreach') return show_outreach_tab(card.id);
  st.agent_tab.value = tab;
  if (tab === 'tuning') {
    void load_sequences();
    void seams.load_brand_profile().catch(ignore);
    void seams.reload_playbooks().catch(ignore);
    void seams.load_outreach_defaults().catch(ignore);
  }
}

export function open_agent_buyer(id: string, email: string): void {
  if (shell.view.value !== 'agents') go_to_view('agents');
  const card = find_card(id);
  if (!card) return;
  open_agent(card);
  st.agent_tab.value = 'buyers';
  pending_buyer_email = email.trim().toLowerCase();
}

function select_pending_buyer(list: readonly BuyerCard[]): void {
  if (!pending_buyer_email) return;
  const hit = list.find((b) => (b.email ?? '').trim().toLowerCase() === pending_buyer_email);
  pending_buyer_email = null;
  if (!hit) return;
  st.buyer_selected.value = hit.id;
  const rows = list.map((b) => b.id);
  st.buyer_page.value = Math.floor(rows.indexOf(hit.id) / 10) + 1;
  clock().set_timeout(() => {
    document.getElementById('buyer-' + hit.id)?.scrollIntoView({ block: 'center', behavior: 'smooth' });
  }, 120);
}

export async function load_agent_buyers(agent_id: string, quiet: boolean): Promise<void> {
  if (!is_desktop()) return;
  const mine = ++buyers_issued;
  if (!quiet) st.buyers.value = null;
  st.buyers_error.value = '';
  st.buyers_loading.value = true;
  let list: BuyerCard[] | null = null;
  let failure: string | null = null;
  try {
    const got = await taveno_agent_buyers(agent_id);
    list = Array.isArray(got) ? got : [];
  } catch (e) {
    failure = error_text(e);
  }
  if (mine === buyers_issued) st.buyers_loading.value = false;
  if (!is_open(agent_id) || mine < buyers_answered) return;
  buyers_answered = mine;
  if (failure != null) {
    st.buyers_error.value = failure;
    return;
  }
  st.buyers.value = list;
  select_pending_buyer(list!);
  const emails = [...new Set(list!.map((b) => (b.email ?? '').trim().toLowerCase()).filter(Boolean))];
  if (!emails.length) {
    st.buyer_history.value = [];
    return;
  }
  try {
    const h = await contact_history(emails);
    if (is_open(agent_id) && mine === buyers_answered) st.buyer_history.value = Array.isArray(h) ? h : [];
  } catch {
    if (is_open(agent_id) && mine === buyers_answered) st.buyer_history.value = [];
  }
}

after_sync.reload_open_buyers = async () => {
  const open = st.open_agent_card.value;
  if (open && shell.view.value === 'agents') await load_agent_buyers(open.id, true);
};

export async function load_widenings(agent_id: string): Promise<void> {
  if (!is_desktop()) return;
  const mine = ++widen_gen;
  st.widen_info.value = null;
  st.widen_error.value = '';
  st.widen_applied.value = '';
  st.widen_ticked.value = [];
  let info: WidenInfo | null = null;
  let failure: string | null = null;
  try {
    info = await taveno_agent_widenings(agent_id);
  } catch (e) {
    failure = error_text(e);
  }
  if (!is_open(agent_id) || mine !== widen_gen || mine < widen_answered) return;
  widen_answered = mine;
  if (failure != null) st.widen_error.value = failure;
  else st.widen_info.value = info && typeof info === 'object' ? { ...info, options: Array.isArray(info.options) ? info.options : [] } : null;
}

export function toggle_tick(position: number): void {
  const t = st.widen_ticked.value;
  st.widen_ticked.value = t.includes(position) ? t.filter((p) => p !== position) : [...t, position];
}

export async function apply_widenings(agent_id: string): Promise<void> {
  const info = st.widen_info.value;
  if (st.widen_busy.value !== 'off' || !info || !st.widen_ticked.value.length) return;
  const gen = widen_gen;
  const plan = apply_plan(info.options, st.widen_ticked.value);
  st.widen_busy.value = 'applying';
  try {
    await taveno_apply_widening(agent_id, plan.indexes);
    if (!is_open(agent_id) || gen !== widen_gen) return;
    st.widen_applied.value = plan.labels.join('; ');
    st.widen_info.value = null;
    st.widen_ticked.value = [];
    show_toast('ok', applied_toast(plan.labels, st.open_agent_card.value?.name ?? ''));
  } catch (e) {
    if (!is_open(agent_id) || gen !== widen_gen) return;
    st.widen_error.value = error_text(e);
    show_toast('err', 'Those changes were not saved.');
  } finally {
    st.widen_busy.value = 'off';
  }
}

export async function decline_widenings(agent_id: string): Promise<void> {
  const info = st.widen_info.value;
  if (st.widen_busy.value !== 'off' || !info || !info.options.length) return;
  const gen = widen_gen;
  const plan = decline_plan(info.options, st.widen_ticked.value);
  st.widen_busy.value = 'declining';
  try {
    await taveno_decline_widening(agent_id, plan.indexes);
    if (!is_open(agent_id) || gen !== widen_gen) return;
    const text = declined_toast(info.options, plan.positions);
    st.widen_info.value = { ...info, options: info.options.filter((_, i) => !plan.positions.includes(i)) };
    st.widen_ticked.value = [];
    show_toast('ok', text);
  } catch (e) {
    if (!is_open(agent_id) || gen !== widen_gen) return;
    show_toast('err', error_text(e));
  } finally {
    st.widen_busy.value = 'off';
  }
}

// ---- acting on a buyer ----

export async function take_buyer_off_agent(b: BuyerCard, agent_name: string): Promise<void> {
  const lead = lead_for(leads.value, b.email);
  if (!lead) {
    show_toast('err', off_agent_missing(b, agent_name));
    return;
  }
  try {
    await set_lead_agent(lead.id, null);
    shell.buyer_removal.value = null;
    await load_leads();
    show_toast('ok', off_agent_done(b, agent_name), 6000);
  } catch (e) {
    show_toast('err', "Couldn't do that: " + error_text(e));
  }
}

export async function never_contact_again(b: BuyerCard): Promise<void> {
  const lead = lead_for(leads.value, b.email);
  if (!lead) {
    show_toast('err', never_missing(b));
    return;
  }
  try {
    await set_lead_outcome(lead.id, 'not_interested');
    shell.buyer_removal.value = null;
    await load_leads();
    show_toast('ok', never_done(b), 6000);
  } catch (e) {
    show_toast('err', "Couldn't do that: " + error_text(e));
  }
}

/** A new message to the buyer from the agent's own sending mailbox, else the general one. */
export async function write_to_buyer(b: BuyerCard, agent_id: string): Promise<void> {
  const pathway = lead_for(leads.value, b.email)?.pathway || null;
  const keys = [K.outreach_from, family.outreach_from(agent_id)];
  if (pathway) keys.push(family.route('outreach_from', agent_id, pathway));
  const values = new Map<string, string | null>();
  if (is_desktop())
    await Promise.all(keys.map((k) => get_setting(k).then((v) => values.set(k, v), () => values.set(k, null))));
  const read: SettingLookup = (k) => values.get(k) ?? null;
  await open_to_person(b.email, agent_sender(read, pathway, agent_id) || null);
}

export const open_buyer_mail = (email: string) => void search_for_person(email);
export const open_workspace_for = (agent_id: string) => void open_external(agent_page(agent_id)).catch(ignore);
export const open_site = (url: string) => void open_external(url).catch(ignore);

// ---- the seams the shell and the neighbours call ----

function install_agent_seams(): void {
  provide({
    cloud_status_then_sync: async () => {
      await refresh_cloud_status();
      await run_cloud_sync(true);
    },
    cloud_sync: () => run_cloud_sync(true),
    mark_agents_seen: mark_finds_seen,
    load_leads,
    load_sequences,
    waiting_buyer_agents: () =>
      waiting_lead_agents(leads.value, sequences.value, st.agents.value ?? []).filter((x): x is string => x != null),
    open_agent: open_agent_by_id,
    open_agent_outreach,
  });
  extend('load_start_data', async () => {
    await Promise.all([load_agent_avatars(), load_seen_found()]);
  });
  extend('load_view_data', async (view: string) => {
    if (view === 'agents') await open_agents_view();
  });
}

install_agent_seams();

async function load_seen_found(): Promise<void> {
  if (!is_desktop()) return;
  try {
    st.seen_found.value = read_agents_seen_found(await get_setting(K.agents_seen_found));
  } catch {
    st.seen_found.value = 0;
  }
}

/** Back to a fresh page (tests). */
export function reset_agents(): void {
  finds_toast_shown = false;
  buyers_issued = buyers_answered = 0;
  widen_gen = widen_answered = 0;
  pending_buyer_email = null;
}
