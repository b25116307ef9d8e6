// Home's state and work: what opening Home loads, the tip card's "Not today", the defaults every
// agent falls back to, and giving agents to the buyers imported without one.
import { signal } from '@preact/signals';
import { get_setting, set_lead_agent, set_setting } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { LeadDto, SequenceDto } from '../bridge/records';
import { K, LOCAL, read_booking_link, read_handoff_from, read_outreach_from } from '../bridge/stored_keys';
import { load_agent_cards, open_agent_buyer, open_agent_outreach, review_and_release } from '../agents/ops';
import * as agent_state from '../agents/state';
import { load_daily_cap } from '../agents/daily_cap';
import { local_date } from '../agents/identity';
import { clock, type TimerHandle } from '../lib/clock';
import { go_to_view, open_settings, show_toast } from '../shell/navigation';
import { extend, seams } from '../shell/seams';
import type { SettingsTab } from '../shell/views';
import { leads, load_leads, load_sequences, sequences } from '../outreach/store';
import { assigned_toast } from './booth';
import { leads_target, sequences_target, type ListTarget, type NeedAction } from './needs';
import type { TipTarget } from './next_step_tips';

const ignore = () => undefined;

export type HomeTab = 'today' | 'booth';
export const home_tab = signal<HomeTab>('today');
/** Whether the sequences have answered once since Home opened (either way). */
export const sequences_loaded = signal(false);
/** The local date on which "Not today" was pressed, read when the page starts. */
export const tip_hidden = signal<string | null>(read_tip_hidden());

export type DefaultField = 'outreach_from' | 'handoff_from' | 'booking_link';
export const defaults = signal<Record<DefaultField, string>>({ outreach_from: '', handoff_from: '', booking_link: '' });
/** The field whose "Saved" mark shows; only the newest save clears it. */
export const saved_field = signal<DefaultField | null>(null);
export const SAVED_MARK_MS = 2200;

/** The agent chosen per unassigned lead (lead id → agent id). */
export const chosen_agents = signal<Record<number, string>>({});
export const assigning = signal(false);

function read_tip_hidden(): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(LOCAL.tip_hidden) || null;
  } catch {
    return null;
  }
}

/** "Not today": hidden until the local date changes; a storage failure only means it shows again. */
export function hide_tip_today(): void {
  const today = local_date(clock().now());
  tip_hidden.value = today;
  try {
    localStorage.setItem(LOCAL.tip_hidden, today);
  } catch {
    // shown again on the next start
  }
}

export function open_tip_target(target: TipTarget): void {
  if (target.screen === 'settings') open_settings(target.tab as SettingsTab | undefined);
  else go_to_view(target.screen);
}

/** What opening Home loads: agents, their switches, cap, brand profile, defaults, leads and sequences. */
export async function load_home(): Promise<void> {
  if (!is_desktop()) return;
  await Promise.all([
    load_agent_cards(false)
      .catch(ignore)
      .then(() => seams.load_sending_switches((agent_state.agents.value ?? []).map((a) => a.id)).catch(ignore)),
    load_daily_cap(),
    seams.load_brand_profile().catch(ignore),
    load_outreach_defaults(),
    load_leads(),
    load_sequences().finally(() => {
      sequences_loaded.value = true;
    }),
  ]);
}

export async function load_outreach_defaults(): Promise<void> {
  if (!is_desktop()) return;
  const read = async (key: string) => {
    try {
      return await get_setting(key);
    } catch {
      return null;
    }
  };
  const [from, handoff, link] = await Promise.all([read(K.outreach_from), read(K.handoff_from), read(K.booking_link)]);
  defaults.value = {
    outreach_from: read_outreach_from(from),
    handoff_from: read_handoff_from(handoff),
    booking_link: read_booking_link(link),
  };
}

let saved_timer: TimerHandle | null = null;

/** A default changed: trimmed and saved at once, "Saved" for 2.2 s, a failure as an error toast. */
export async function save_default(field: DefaultField, entry: string): Promise<void> {
  const value = entry.trim();
  defaults.value = { ...defaults.value, [field]: value };
  try {
    await set_setting(K[field], value);
  } catch (e) {
    show_toast('err', error_text(e));
    return;
  }
  if (saved_timer != null) clock().clear_timeout(saved_timer);
  saved_field.value = field;
  saved_timer = clock().set_timeout(() => {
    saved_timer = null;
    saved_field.value = null;
  }, SAVED_MARK_MS);
}

export function choose_agent(lead_id: number, agent_id: string): void {
  const next = { ...chosen_agents.value };
  if (agent_id) next[lead_id] = agent_id;
  else delete next[lead_id];
  chosen_agents.value = next;
}

const set_agent_on_screen = (lead_id: number, agent_id: string | null) => {
  leads.value = leads.value.map((l) => (l.id === lead_id ? { ...l, agent_id } : l));
};

/** Saves the booth's choices; a failed one gets its old agent back and counts as not saved. */
export async function assign_agents_to_leads(): Promise<void> {
  const choices = Object.entries(chosen_agents.value);
  if (assigning.value || !choices.length) return;
  assigning.value = true;
  let saved = 0;
  let failed = 0;
  try {
    await Promise.all(
      choices.map(async ([id, agent_id]) => {
        const lead_id = Number(id);
        const before = leads.value.find((l) => l.id === lead_id)?.agent_id ?? null;
        set_agent_on_screen(lead_id, agent_id);
        try {
          await set_lead_agent(lead_id, agent_id);
          saved++;
        } catch {
          set_agent_on_screen(lead_id, before);
          show_toast('err', 'Could not move that buyer to another agent. Nothing was changed.');
          failed++;
        }
      }),
    );
  } finally {
    chosen_agents.value = {};
    assigning.value = false;
  }
  const t = assigned_toast(saved, failed);
  show_toast(t.kind, t.text);
}

function open_list_target(t: ListTarget): void {
  if (t.open === 'sequence') seams.open_sequence(t.id);
  else if (t.open === 'agent_outreach') open_agent_outreach(t.agent_id);
  else if (t.open === 'agent_buyer') open_agent_buyer(t.agent_id, t.email);
  else go_to_view('agents');
}

const agents_now = () => agent_state.agents.value ?? [];

/** Runs a need's action. */
export function run_need(to: NeedAction): void {
  switch (to.go) {
    case 'agents':
      return go_to_view('agents');
    case 'opportunities':
      return go_to_view('opportunities');
    case 'see_ready':
      return review_and_release();
    case 'follow_ups':
      return go_to_view('todos');
    case 'booth':
      go_to_view('home');
      home_tab.value = 'booth';
      return;
    case 'sequences':
    case 'handoff':
      return open_list_target(sequences_target(to.sequences, agents_now()));
    case 'leads':
      return open_list_target(leads_target(to.leads, agents_now()));
  }
}

/** Leads and sequences the needs read, for the funnel below them. */
export const home_lists = (): { leads: LeadDto[]; sequences: SequenceDto[] } => ({
  leads: leads.value,
  sequences: sequences.value,
});

extend('load_view_data', async (view: string) => {
  if (view === 'home') await load_home();
});

/** Back to a fresh page (tests). */
export function reset_home(): void {
  home_tab.value = 'today';
  sequences_loaded.value = false;
  tip_hidden.value = read_tip_hidden();
  chosen_agents.value = {};
  assigning.value = false;
  saved_field.value = null;
  if (saved_timer != null) clock().clear_timeout(saved_timer);
  saved_timer = null;
}
