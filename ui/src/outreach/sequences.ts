// The page's side of a sequence's life: drafting every waiting buyer, starting drafts behind the
// facts check with their send times, editing and rewriting drafts, pausing, resuming, stopping and
// discarding, what a reply meant and when to chase, each agent's sending switch, and opening one
// conversation from elsewhere. The loops call the backend one sequence at a time.
import { agent_known_facts, agent_sender, type SettingLookup } from '../agents/identity';
import { owning_agent } from '../agents/ownership';
import { cloud_state } from '../agents/cloud';
import * as agents_state from '../agents/state';
import type { Finding } from '../assistant/fact_guard';
import {
  activate_sequence,
  create_sequence,
  delete_sequence,
  get_setting,
  list_signatures,
  set_lead_followup,
  set_lead_outcome,
  set_sequence_status,
  set_setting,
  update_touch,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { AgentCard, LeadDto, SequenceDto, TouchDto, TouchIn } from '../bridge/records';
import { family, K, read_outreach_footer, read_outreach_opt_out } from '../bridge/stored_keys';
import { clock } from '../lib/clock';
import { go_to_view, show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { is_hook_playbook } from './hook';
import { facts_hold_check, first_placeholder, type FactSources, pending_placeholder, playbook_templates_for_lead } from './playbook_choice';
import { append_opt_out_line } from './playbook_rules';
import { narrow_window, send_times_for_touches } from './send_times';
import {
  all_held_start_text,
  draft_all_summary,
  held_start_text,
  is_ready_lead,
  live_text,
  NO_DRAFTS_TEXT,
  nothing_to_draft_text,
  NO_HELD_DRAFTS_TEXT,
  placeholder_held_text,
  playbook_still_held_text,
  redrafted_text,
  start_all_text,
} from './sequence_texts';
import * as os from './state';
import { leads, load_leads, load_sequences, sequences } from './store';
import { agent_writing_sources, has_research, outreach_language, playbook_touches_for_lead, write_lead_sequence } from './writer';

const agents = (): AgentCard[] => agents_state.agents.value ?? [];
const find_agent = (id: string | null | undefined) => (id ? agents().find((a) => a.id === id) ?? null : null);
const lead_of = (id: number): LeadDto | null => leads.value.find((l) => l.id === id) ?? null;

/** The agent a sequence belongs to. */
export const sequence_owner = (s: SequenceDto): AgentCard | null => owning_agent(agents(), s.agent_id, s.lead_email);
/** The agent a lead belongs to. */
export const lead_owner = (l: LeadDto): AgentCard | null => owning_agent(agents(), l.agent_id, l.email);

/** {name} of the texts: the lead's name, else its address. */
export const sequence_name = (s: SequenceDto): string => s.lead_name?.trim() || s.lead_email;

async function settings_lookup(keys: readonly string[]): Promise<SettingLookup> {
  const values = new Map<string, string | null>();
  if (is_desktop())
    await Promise.all(keys.map((k) => get_setting(k).then((v) => values.set(k, v), () => values.set(k, null))));
  return (k) => values.get(k) ?? null;
}

const identity_keys = (pathway: string, agent_id: string | null): string[] => {
  const keys: string[] = [K.outreach_from, K.booking_link, K.known_facts];
  if (agent_id) {
    keys.push(family.outreach_from(agent_id), family.booking_link(agent_id), family.known_facts(agent_id));
    for (const k of ['outreach_from', 'booking_link', 'known_facts'] as const) keys.push(family.route(k, agent_id, pathway));
  }
  return keys;
};

// ---- who is ready ----

/** The lead's playbook templates, or none: its pathway's, by the template choice. */
const lead_templates = (lead: LeadDto) => playbook_templates_for_lead(lead.pathway, os.templates.value, lead_owner(lead)?.id ?? null);

/** Ready to write to for its owning agent, and the template choice finds a playbook for it. */
export function ready_with_playbook(lead: LeadDto): boolean {
  const owner = lead_owner(lead);
  return !!owner && is_ready_lead(lead, owner.id, agents()) && lead_templates(lead).length > 0;
}

/** The agent's ready leads, in list order. */
export const ready_leads = (agent_id: string): LeadDto[] => leads.value.filter((l) => is_ready_lead(l, agent_id, agents()));

/** The agent's draft sequences. */
export const agent_drafts = (agent_id: string): SequenceDto[] =>
  sequences.value.filter((s) => s.status === 'draft' && sequence_owner(s)?.id === agent_id);

// ---- the facts check and the send times ----

/**
 * What the desk itself vouches for, whoever is written to: the agent's brief, the business, the
 * booking link, the user's signatures and name, the opt-out line and the sending mailbox's footer.
 */
export async function desk_fact_sources(owner: AgentCard | null, pathway: string): Promise<FactSources> {
  const read = await settings_lookup([
    K.brand_profile,
    K.full_name,
    K.outreach_opt_out,
    K.outreach_opt_out_set,
    ...identity_keys(pathway, owner?.id ?? null),
  ]);
  const sources = await agent_writing_sources(owner?.id ?? null);
  let signatures = '';
  try {
    signatures = JSON.stringify(await list_signatures());
  } catch {
    // no signatures to vouch for anything, so more is held, never less
  }
  // The user's own opt-out line and the footer of the mailbox that sends: what they state (a
  // phone number, a postal address) is the user's own.
  const mailbox = agent_sender(read, pathway, owner?.id ?? null).trim();
  const footer_key = family.outreach_footer(mailbox);
  const footer = mailbox ? read_outreach_footer((await settings_lookup([footer_key]))(footer_key) ?? null) : '';
  return {
    agent: owner,
    business_text: sources.business_text,
    brand_profile: read(K.brand_profile) ?? '',
    known_facts: agent_known_facts(read, pathway, owner?.id ?? null),
    booking_link: sources.booking_link,
    signatures_json: signatures,
    full_name: read(K.full_name) || shell.full_name.value,
    opt_out_line: read_outreach_opt_out(read(K.outreach_opt_out) ?? null, read(K.outreach_opt_out_set) ?? null),
    footer,
  };
}

/** What the pending emails of a draft state that none of the desk's facts nor the buyer's hold. */
export async function sequence_facts_check(s: SequenceDto): Promise<Finding[]> {
  return facts_hold_check(s.touches, {
    ...(await desk_fact_sources(sequence_owner(s), s.pathway)),
    lead_name: s.lead_name,
    lead_company: s.lead_company,
    lead_email: s.lead_email,
    lead: lead_of(s.lead_id),
  });
}

/** One send time per pending touch, in step order, in the narrow window for hook playbooks. */
export function sequence_send_times(s: SequenceDto): number[] {
  const owner = sequence_owner(s);
  const pending = s.touches.filter((t) => t.status === 'pending').sort((a, b) => a.step - b.step);
  const hook = !!owner && is_hook_playbook(os.templates.value.filter((t) => t.agent_id === owner.id));
  return send_times_for_touches(pending, lead_of(s.lead_id)?.country ?? null, hook ? narrow_window : null);
}

// ---- Draft all ----

const same_touches = (a: readonly TouchIn[], b: readonly TouchIn[]) =>
  a.length === b.length && a.every((t, i) => t.step === b[i].step && t.subject === b[i].subject && t.body === b[i].body);

interface DraftCounts {
  drafted: number;
  failed: number;
  personalised: number;
  no_playbook: number;
  hook_skipped: number;
}

/**
 * Writes one buyer's draft from the playbook as it stands (personalised where the buyer has
 * research or the playbook opens on a hook) and shows it in the list as soon as it is stored:
 * a long run must not leave the list empty under a bar that says it is drafting.
 */
async function draft_one(lead: LeadDto, progress: string | null, language: string, counts: DraftCounts): Promise<void> {
  const chosen = lead_templates(lead);
  const copy = playbook_touches_for_lead(lead.pathway, lead, os.templates.value, lead_owner(lead)?.id ?? null);
  let touches = copy;
  if (has_research(lead) || is_hook_playbook(chosen)) {
    os.drafting.value = `${progress ?? 'Drafting'} in ${language}, ${shell.agent_name.value} is writing to ${lead.company.trim() || lead.email}…`;
    touches = await write_lead_sequence(lead, copy, null, language);
    if (!touches.length) {
      counts.hook_skipped++;
      return;
    }
    if (!same_touches(touches, copy)) counts.personalised++;
  } else if (progress) os.drafting.value = `${progress}…`;
  try {
    await create_sequence(lead.id, chosen[0]?.pathway_key ?? lead.pathway, append_opt_out_line(touches, os.opt_out.value));
    leads.value = leads.value.map((l) => (l.id === lead.id ? { ...l, status: 'in_sequence' } : l));
    counts.drafted++;
    await load_sequences();
  } catch (e) {
    counts.failed++;
    console.warn(`TavenoDesk: drafting the sequence to ${lead.email} —`, error_text(e));
  }
}

/** Writes a draft sequence for every ready buyer of the agent that has a playbook. */
export async function draft_all(agent_id: string): Promise<void> {
  if (os.drafting.value !== null) return;
  const assistant = shell.agent_name.value;
  const card = find_agent(agent_id);
  const ready = ready_leads(agent_id);
  const writable = ready.filter((l) => lead_templates(l).length > 0);
  const no_playbook = ready.length - writable.length;
  if (!writable.length) {
    show_toast('ok', nothing_to_draft_text(card?.name ?? '', no_playbook, assistant));
    return;
  }
  const language = outreach_language(agent_id);
  const any_research = writable.some((l) => has_research(l));
  const counts: DraftCounts = { drafted: 0, failed: 0, personalised: 0, no_playbook, hook_skipped: 0 };
  os.drafting.value = 'Drafting…';
  try {
    const n = writable.length;
    for (let i = 0; i < n; i++) {
      const lead = writable[i];
      const research = has_research(lead) || is_hook_playbook(lead_templates(lead));
      await draft_one(lead, research || any_research ? `Drafting ${i + 1} of ${n}` : null, language, counts);
    }
    await load_sequences();
    const summary = draft_all_summary(counts, assistant, language);
    show_toast(summary.kind, summary.text);
  } finally {
    os.drafting.value = null;
  }
}

/** The agent's drafts that still hold a stand-in the writer left, each with its first one. */
export function held_drafts(agent_id: string): SequenceDto[] {
  return agent_drafts(agent_id).filter((s) => pending_placeholder(s.touches) !== null);
}

/**
 * Writes every held draft of the agent again from the playbook as it stands now, once the
 * person has put the real words in place of its stand-ins: one action instead of an edit per
 * draft. A playbook that still holds a stand-in is named instead, and nothing is re-drafted.
 */
export async function redraft_held(agent_id: string): Promise<void> {
  if (os.drafting.value !== null) return;
  const held = held_drafts(agent_id);
  if (!held.length) return show_toast('ok', NO_HELD_DRAFTS_TEXT);
  const lead_list = held.map((s) => lead_of(s.lead_id)).filter((l): l is LeadDto => !!l);
  const still = lead_list
    .map((l) => first_placeholder(playbook_touches_for_lead(l.pathway, l, os.templates.value, lead_owner(l)?.id ?? null)))
    .find((p) => p !== null);
  if (still) return show_toast('err', playbook_still_held_text(still.step, still.placeholder), 8000);
  const language = outreach_language(agent_id);
  const counts: DraftCounts = { drafted: 0, failed: 0, personalised: 0, no_playbook: 0, hook_skipped: 0 };
  os.drafting.value = 'Drafting…';
  try {
    for (let i = 0; i < lead_list.length; i++)
      await draft_one(lead_list[i], `Drafting ${i + 1} of ${lead_list.length}`, language, counts);
    await load_sequences();
    show_toast(counts.failed ? 'err' : 'ok', redrafted_text(counts.drafted, counts.failed));
  } finally {
    os.drafting.value = null;
  }
}

// ---- starting ----

/** Starts every draft of the agent the facts check lets through. */
export async function start_all(agent_id: string): Promise<void> {
  if (os.starting_all.value) return;
  const assistant = shell.agent_name.value;
  const drafts = agent_drafts(agent_id);
  if (!drafts.length) return show_toast('err', NO_DRAFTS_TEXT);
  os.starting_all.value = true;
  try {
    const clear: SequenceDto[] = [];
    let held = 0;
    let unfilled = 0;
    let placeholder = '';
    const held_names: string[] = [];
    for (const s of drafts) {
      const left = pending_placeholder(s.touches);
      if (left) {
        unfilled++;
        placeholder ||= left.placeholder;
        held_names.push(sequence_name(s));
      } else if ((await sequence_facts_check(s)).length) held++;
      else clear.push(s);
    }
    const c = { started: 0, held, failed: 0, first_error: '', unfilled, placeholder, held_names };
    if (!clear.length) return show_toast('err', all_held_start_text(c, assistant));
    for (const s of clear) {
      try {
        await activate_sequence(s.id, sequence_send_times(s));
        c.started++;
      } catch (e) {
        c.failed++;
        if (!c.first_error) c.first_error = error_text(e);
      }
    }
    await Promise.all([load_sequences(), load_leads()]);
    show_toast(c.started ? 'ok' : 'err', start_all_text(c, assistant));
  } finally {
    os.starting_all.value = false;
  }
}

const with_starting = (id: number, on: boolean) => {
  const next = new Set(os.starting.value);
  if (on) next.add(id);
  else next.delete(id);
  os.starting.value = next;
};

export function forget_held_start(id: number): void {
  const { [id]: _, ...rest } = os.held_starts.value;
  os.held_starts.value = rest;
  const { [id]: __, ...others } = os.held_placeholders.value;
  os.held_placeholders.value = others;
}

/** Starts one draft; unless forced, the facts check may hold it with what it found. */
export async function start_sequence(sequence: SequenceDto, force = false): Promise<void> {
  const id = sequence.id;
  if (os.starting.value.has(id) || os.rewriting.value === id) return;
  const assistant = shell.agent_name.value;
  with_starting(id, true);
  try {
    // A stand-in is never true, so "start anyway" does not pass it either.
    const left = pending_placeholder(sequence.touches);
    if (left) {
      const text = placeholder_held_text(sequence_name(sequence), left.step, left.placeholder);
      os.held_placeholders.value = { ...os.held_placeholders.value, [id]: text };
      show_toast('err', text);
      return;
    }
    if (!force) {
      const findings = await sequence_facts_check(sequence);
      if (findings.length) {
        os.held_starts.value = { ...os.held_starts.value, [id]: findings };
        show_toast('err', held_start_text(sequence_name(sequence), findings, assistant));
        return;
      }
    }
    forget_held_start(id);
    await activate_sequence(id, sequence_send_times(sequence));
    await load_sequences();
    const owner = sequence_owner(sequence);
    const read = await settings_lookup(identity_keys(sequence.pathway, owner?.id ?? null));
    show_toast('ok', live_text(sequence_name(sequence), agent_sender(read, sequence.pathway, owner?.id ?? null)));
  } catch (e) {
    show_toast('err', error_text(e));
  } finally {
    with_starting(id, false);
  }
}

// ---- editing and rewriting ----

export function edit_touch(sequence_id: number, touch: TouchDto): void {
  os.editing_touch.value = { sequence_id, touch_id: touch.id, subject: touch.subject, body: touch.body };
}

export const cancel_edit = () => void (os.editing_touch.value = null);

/** Saves the touch being edited: on the card at once, then in the store. */
export async function save_touch(): Promise<void> {
  const e = os.editing_touch.value;
  if (!e) return;
  os.editing_touch.value = null;
  sequences.value = sequences.value.map((s) =>
    s.id !== e.sequence_id
      ? s
      : { ...s, touches: s.touches.map((t) => (t.id === e.touch_id ? { ...t, subject: e.subject, body: e.body } : t)) },
  );
  try {
    await update_touch(e.touch_id, e.subject, e.body);
  } catch (err) {
    show_toast('err', `Couldn't save: ${error_text(err)}`);
    await load_sequences();
  }
}

export type RewriteResult = 'written' | 'no_research' | 'unchanged';

/** A draft may be rewritten while none of its touches went out and some are pending. */
export const can_rewrite = (s: SequenceDto): boolean =>
  s.status === 'draft' && !s.touches.some((t) => t.status === 'sent') && s.touches.some((t) => t.status === 'pending');

/**
 * Rewrites a draft's pending emails in the language from the lead's research. Throws when a
 * written email could not be stored; the caller reports each outcome.
 */
export async function rewrite_draft(sequence: SequenceDto, language: string): Promise<RewriteResult> {
  const lead = lead_of(sequence.lead_id);
  if (!lead || !has_research(lead)) return 'no_research';
  const pending = sequence.touches.filter((t) => t.status === 'pending').sort((a, b) => a.step - b.step);
  if (!pending.length || sequence.touches.some((t) => t.status === 'sent')) return 'unchanged';
  const copy: TouchIn[] = pending.map((t) => ({ step: t.step, day_offset: t.day_offset, subject: t.subject, body: t.body }));
  const written = await write_lead_sequence(lead, copy, null, language);
  if (!written.length || same_touches(written, copy)) return 'unchanged';
  const final = append_opt_out_line(written, os.opt_out.value);
  for (const t of pending) {
    const w = final.find((x) => x.step === t.step);
    if (w) await update_touch(t.id, w.subject, w.body);
  }
  await load_sequences();
  return 'written';
}

/** The card's "Rewrite in this language", with what happened as a toast. */
export async function rewrite_on_card(sequence: SequenceDto, language: string): Promise<void> {
  if (os.rewriting.value !== null || !can_rewrite(sequence)) return;
  const assistant = shell.agent_name.value;
  os.rewriting.value = sequence.id;
  try {
    const result = await rewrite_draft(sequence, language);
    if (result === 'no_research') {
      const who = sequence.lead_company?.trim() || sequence.lead_name?.trim() || 'this buyer';
      show_toast(
        'err',
        `There is no research on ${who} to write from, so this draft is the playbook's own words. Rewrite the playbook in ${language} on the agent's Tuning tab, then discard this draft and press Draft all.`,
      );
    } else if (result === 'unchanged') {
      show_toast('err', `${assistant} couldn't rewrite this one just now. The draft is unchanged; try again in a moment.`);
    } else show_toast('ok', `Rewritten in ${language}. Read it before you start it; nothing has been sent.`);
  } catch (e) {
    show_toast('err', `Couldn't save the rewrite: ${error_text(e)}`);
    await load_sequences();
  } finally {
    os.rewriting.value = null;
  }
}

// ---- pause, resume, stop, discard ----

async function set_status(s: SequenceDto, status: 'paused' | 'active'): Promise<void> {
  try {
    await set_sequence_status(s.id, status);
    await load_sequences();
  } catch (e) {
    show_toast('err', error_text(e));
  }
}

export const pause_sequence = (s: SequenceDto) => set_status(s, 'paused');
export const resume_sequence = (s: SequenceDto) => set_status(s, 'active');

/** Stops a running or paused sequence. */
export async function stop_outreach(s: SequenceDto): Promise<void> {
  try {
    await set_sequence_status(s.id, 'stopped');
    await Promise.all([load_sequences(), load_leads()]);
    show_toast('ok', `Stopped the sequence to ${sequence_name(s)}.`);
  } catch (e) {
    show_toast('err', error_text(e));
  }
}

/** Takes the card away at once; a failed delete only reaches the console. */
export async function discard_sequence(s: SequenceDto): Promise<void> {
  sequences.value = sequences.value.filter((x) => x.id !== s.id);
  try {
    await delete_sequence(s.id);
    await load_leads();
  } catch (e) {
    console.warn(`TavenoDesk: discarding the sequence to ${s.lead_email} —`, error_text(e));
  }
}

// ---- outcomes and chases ----

/** The outcome a card shows: the one just set on the page, else the stored one. */
export const shown_outcome = (s: SequenceDto): string | null =>
  s.lead_id in os.pending_outcomes.value ? os.pending_outcomes.value[s.lead_id] : s.outcome;

const drop_pending = (lead_id: number) => {
  const { [lead_id]: _, ...rest } = os.pending_outcomes.value;
  os.pending_outcomes.value = rest;
};

/** Records what a reply meant; pressing the current outcome clears it. */
export async function set_outcome(s: SequenceDto, outcome: string): Promise<void> {
  const next = shown_outcome(s) === outcome ? null : outcome;
  os.pending_outcomes.value = { ...os.pending_outcomes.value, [s.lead_id]: next };
  try {
    await set_lead_outcome(s.lead_id, next);
  } catch (e) {
    drop_pending(s.lead_id);
    show_toast('err', `Couldn't save that: ${error_text(e)}`);
    return;
  }
  await Promise.all([load_sequences(), load_leads()]);
  drop_pending(s.lead_id);
  const who = s.lead_company?.trim() || s.lead_email;
  if (next === 'not_interested') show_toast('ok', `${who} won't be contacted again. Nothing further can be sent to them.`);
  else if (next === 'interested' && cloud_state.value.engine)
    show_toast('ok', `${who} added to your client book in TavenoEngine, with why they fit and what the agent found.`);
}

/** A chase date as the card and the toasts write it: short weekday, day and short month. */
export const chase_date = (ts: number): string =>
  new Date(ts * 1000).toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });

/** Sets (or with null clears) when to chase the lead. */
export async function set_chase(lead_id: number, at: number | null): Promise<void> {
  try {
    await set_lead_followup(lead_id, at);
    await load_leads();
    show_toast('ok', at == null ? 'Reminder cleared.' : `Reminder set for ${chase_date(at)}.`);
  } catch (e) {
    show_toast('err', `Couldn't set that reminder: ${error_text(e)}`);
  }
}

/** The exact day a buyer asked for, at 09:00 local; an empty field is null. */
export function exact_day_time(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.trim());
  if (!m) return null;
  return Math.floor(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 9, 0, 0, 0).getTime() / 1000);
}

// ---- the sending switch ----

/** Reads every agent's sending switch. */
export async function load_sending_switches(): Promise<void> {
  if (!is_desktop()) return;
  const read = await settings_lookup(agents().map((a) => family.outreach_paused(a.id)));
  os.sending_paused.value = Object.fromEntries(agents().map((a) => [a.id, read(family.outreach_paused(a.id)) === '1']));
}

export async function toggle_agent_sending(agent_id: string): Promise<void> {
  const name = find_agent(agent_id)?.name ?? 'This agent';
  const paused = !os.sending_paused.value[agent_id];
  os.sending_paused.value = { ...os.sending_paused.value, [agent_id]: paused };
  try {
    await set_setting(family.outreach_paused(agent_id), paused ? '1' : '0');
    show_toast(
      'ok',
      paused
        ? `${name} has stopped sending. Anything already written waits for you to switch it back on.`
        : `${name} is sending again.`,
    );
  } catch (e) {
    os.sending_paused.value = { ...os.sending_paused.value, [agent_id]: !paused };
    show_toast('err', `Couldn't change that: ${error_text(e)}`);
  }
}

// ---- opening one conversation ----

export const GONE_TEXT =
  'That conversation is not in this list any more. It may have been started, stopped or replied to since.';

/** Opens a sequence on its agent's Outreach tab, shows its emails and scrolls to it. */
export function open_conversation(sequence_id: number): void {
  const s = sequences.value.find((x) => x.id === sequence_id);
  const owner = s ? sequence_owner(s) : null;
  if (owner) seams.open_agent_outreach(owner.id);
  else go_to_view('agents');
  os.open_conversation_id.value = sequence_id;
  os.focused_conversation.value = sequence_id;
  os.expanded.value = new Set([...os.expanded.value, sequence_id]);
  clock().set_timeout(() => {
    const el = document.getElementById(`seq-${sequence_id}`);
    const here = os.open_conversation_id.value === sequence_id && sequences.value.some((x) => x.id === sequence_id);
    if (!here || !el) {
      show_toast('err', GONE_TEXT);
      return;
    }
    el.scrollIntoView({ block: 'center', behavior: 'smooth' });
    clock().set_timeout(() => {
      if (os.focused_conversation.value === sequence_id) os.focused_conversation.value = null;
    }, 2600);
  }, 120);
}

/** The leads' and the sequences' addresses, lower-cased and each once. */
export function lead_addresses(): string[] {
  const all = [...leads.value.map((l) => l.email), ...sequences.value.map((s) => s.lead_email)];
  return [...new Set(all.map((a) => (a ?? '').trim().toLowerCase()).filter(Boolean))];
}
