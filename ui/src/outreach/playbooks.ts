// Playbooks on the page: loading pathways and templates and bringing old stores up to one
// playbook per agent, the editor's operations, the opt-out line and the per-mailbox footer, and
// the global business description.
import { aiUnavailableMessage, answer_text, build_request, chat, hasKey, quoted, two_messages } from '../assistant/ai_core';
import { voice_block } from '../assistant/reply_writer';
import { read_voice_profile } from '../assistant/voice';
import { opps } from '../assistant/opportunities/opportunities';
import * as agents_state from '../agents/state';
import {
  collapse_routes,
  delete_pathway,
  get_setting,
  list_outreach_templates,
  list_pathways,
  save_outreach_templates,
  save_pathway,
  set_setting,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { AgentCard, TemplateDto2, TouchIn } from '../bridge/records';
import { family, K, read_brand_profile, read_outreach_footer, read_outreach_opt_out } from '../bridge/stored_keys';
import { plural } from '../lib/plural';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { load_leads } from './store';
import {
  add_email,
  cadence_of,
  change_day,
  playbook_written_warning,
  REMOVED_TEXT,
} from './playbook_rules';
import * as os from './state';
import { all_placeholders, unfounded_facts } from './playbook_choice';
import { desk_fact_sources } from './sequences';
import { agent_writing_sources, outreach_chat, outreach_language, sender_name } from './writer';
import { agent_teaching, route_days, write_route_sequence } from './writer_prompts';

export { append_opt_out_line } from './playbook_rules';

const ignore = () => undefined;
const find_agent = (id: string | null | undefined): AgentCard | null =>
  id ? (agents_state.agents.value ?? []).find((a) => a.id === id) ?? null : null;
const as_touch = (t: TemplateDto2): TouchIn => ({ step: t.step, day_offset: t.day_offset, subject: t.subject ?? '', body: t.body ?? '' });

// ---- loading ----

/** Reads pathways and templates; false when either failed (the error is kept for the editor). */
async function fetch_playbooks(): Promise<boolean> {
  try {
    const [p, t] = await Promise.all([list_pathways(), list_outreach_templates()]);
    os.pathways.value = Array.isArray(p) ? p : [];
    os.templates.value = Array.isArray(t) ? t : [];
    os.playbooks_error.value = '';
    os.playbooks_version.value++;
    return true;
  } catch (e) {
    os.playbooks_error.value = error_text(e);
    console.warn('TavenoDesk: loading the playbooks —', os.playbooks_error.value);
    return false;
  }
}

/** Loads the playbooks, then brings an old store up to one playbook per agent. */
export async function load_playbooks(): Promise<void> {
  if (!is_desktop()) return;
  if (!(await fetch_playbooks())) return;
  await copy_shared_routes();
  await sweep_shared_routes();
  await collapse_to_one_playbook();
}

/**
 * Gives every agent its own copy of each shared route, then removes the shared one. An agent
 * counts as having the route only once it also holds its emails (or the route has none): a copy
 * whose emails failed to save is finished at the next load, before the shared emails go.
 */
async function copy_shared_routes(): Promise<void> {
  const shared = os.pathways.value.filter((p) => !p.agent_id);
  const agents = agents_state.agents.value ?? [];
  if (!shared.length || !agents.length) return;
  try {
    if ((await get_setting(K.routes_per_agent_v1)) === '1') return;
  } catch {
    return;
  }
  let copied = 0;
  try {
    for (const route of shared) {
      const emails = os.templates.value.filter((t) => t.pathway_key === route.key && !t.agent_id).map(as_touch);
      let counted = 0;
      for (const agent of agents) {
        const holds_route = os.pathways.value.some((p) => p.key === route.key && p.agent_id === agent.id);
        const holds_emails = os.templates.value.some((t) => t.pathway_key === route.key && t.agent_id === agent.id);
        if (!holds_route) await save_pathway(route.key, route.label, route.description, route.sort, agent.id);
        if (emails.length && !holds_emails) await save_outreach_templates(route.key, emails, agent.id);
        counted++;
      }
      if (counted === agents.length) {
        await delete_pathway(route.key, null);
        copied++;
      }
    }
  } catch (e) {
    console.warn('TavenoDesk: copying shared routes per agent —', error_text(e));
    return;
  }
  await set_setting(K.routes_per_agent_v1, '1').catch(ignore);
  if (copied > 0) {
    await fetch_playbooks();
    show_toast(
      'ok',
      `Each agent now has its own copy of ${copied} ${plural(copied, 'route', 'routes')}, so you can word them differently per market.`,
    );
  }
}

/** Removes shared pathways left without emails; one that still has emails stays, with a warning. */
async function sweep_shared_routes(): Promise<void> {
  let deleted = 0;
  for (const route of os.pathways.value.filter((p) => !p.agent_id)) {
    if (os.templates.value.some((t) => t.pathway_key === route.key && !t.agent_id)) {
      console.warn(`TavenoDesk: the shared route "${route.key}" still has emails, so it is kept`);
      continue;
    }
    try {
      await delete_pathway(route.key, null);
      deleted++;
    } catch (e) {
      console.warn(`TavenoDesk: removing the shared route "${route.key}" —`, error_text(e));
    }
  }
  if (deleted) {
    try {
      const p = await list_pathways();
      os.pathways.value = Array.isArray(p) ? p : [];
    } catch (e) {
      console.warn('TavenoDesk: reloading the routes —', error_text(e));
    }
  }
}

/** Folds every agent's routes into one playbook, once per store. */
async function collapse_to_one_playbook(): Promise<void> {
  try {
    if ((await get_setting(K.one_playbook_v1)) === '1') return;
    const report = await collapse_routes('general');
    await set_setting(K.one_playbook_v1, '1').catch(ignore);
    const removed = report?.routes_removed ?? 0;
    if (removed > 0) {
      await fetch_playbooks();
      await load_leads();
      const moved = report.leads_moved ?? 0;
      const buyers = moved > 0 ? `, ${moved} ${plural(moved, 'buyer', 'buyers')} moved across` : '';
      show_toast(
        'ok',
        `Each agent now has one playbook. ${removed} ${plural(removed, 'route', 'routes')} folded in${buyers}. Nothing already sent or scheduled changed.`,
      );
    }
  } catch (e) {
    console.warn('TavenoDesk: folding routes into one playbook —', error_text(e));
  }
}

// ---- one agent's playbook ----

/** The agent's playbook: its first pathway, or null. */
export const agent_playbook = (agent_id: string) => os.pathways.value.find((p) => p.agent_id === agent_id) ?? null;

/** The playbook's emails in step order. */
export const playbook_emails = (key: string, agent_id: string): TouchIn[] =>
  os.templates.value
    .filter((t) => t.pathway_key === key && t.agent_id === agent_id)
    .sort((a, b) => a.step - b.step)
    .map(as_touch);

/** Saves the emails as the playbook's cadence: ordered by day and numbered in that order. */
export async function save_cadence(key: string, agent_id: string, emails: readonly TouchIn[]): Promise<boolean> {
  try {
    await save_outreach_templates(key, cadence_of(emails), agent_id);
  } catch (e) {
    show_toast('err', `Couldn't save the cadence: ${error_text(e)}`);
    return false;
  }
  await fetch_playbooks();
  return true;
}

export async function save_playbook_email(key: string, agent_id: string, step: number, subject: string, body: string): Promise<boolean> {
  const emails = playbook_emails(key, agent_id).map((e) => (e.step === step ? { ...e, subject, body } : e));
  try {
    await save_outreach_templates(key, emails, agent_id);
  } catch (e) {
    show_toast('err', error_text(e));
    return false;
  }
  await fetch_playbooks();
  return true;
}

export async function change_playbook_day(key: string, agent_id: string, step: number, entry: string): Promise<void> {
  const next = change_day(playbook_emails(key, agent_id), step, entry);
  if ('refused' in next) {
    show_toast('err', next.refused);
    // Reloading draws the day fields again, so the refused one shows its stored day.
    await fetch_playbooks();
    return;
  }
  await save_cadence(key, agent_id, next.cadence);
}

export async function add_playbook_email(key: string, agent_id: string): Promise<void> {
  const next = add_email(playbook_emails(key, agent_id), shell.agent_name.value);
  if ('refused' in next) return show_toast('err', next.refused);
  if (await save_cadence(key, agent_id, next.cadence)) show_toast('ok', next.text);
}

export async function remove_playbook_email(key: string, agent_id: string, step: number): Promise<void> {
  const rest = playbook_emails(key, agent_id).filter((e) => e.step !== step);
  if (await save_cadence(key, agent_id, rest)) show_toast('ok', REMOVED_TEXT);
}

/** The assistant writes the whole playbook from the business text and the agent's teaching. */
export async function write_playbook(key: string, agent_id: string): Promise<void> {
  if (os.writing_playbook.value !== null) return;
  const assistant = shell.agent_name.value;
  os.writing_playbook.value = key;
  try {
    let profile = '';
    try {
      profile = read_brand_profile(await get_setting(K.brand_profile));
    } catch {
      profile = '';
    }
    if (!profile.trim()) {
      show_toast('err', `Tell ${assistant} about your business first. It writes from what you describe.`);
      return;
    }
    if (!(await hasKey('relay'))) {
      show_toast('err', aiUnavailableMessage('relay', assistant));
      return;
    }
    try {
      const sources = await agent_writing_sources(agent_id);
      const touches = await write_route_sequence(
        outreach_chat('outreach-write', agent_id, 0.4),
        {
          business_text: sources.business_text,
          sender_name: await sender_name(),
          voice_block: voice_block(await read_voice_profile().catch(() => null), []),
          booking_link: sources.booking_link,
          days: route_days(playbook_emails(key, agent_id)),
          teaching: agent_teaching(find_agent(agent_id)),
          language: outreach_language(agent_id),
        },
        assistant,
      );
      await save_outreach_templates(key, touches, agent_id);
      await fetch_playbooks();
      // The same check Start makes, against the desk's own facts: no buyer is known yet, so the
      // playbook may state only what the user and the agent's brief gave.
      const unfounded = unfounded_facts(touches, await desk_fact_sources(find_agent(agent_id), key));
      const warning = playbook_written_warning(assistant, os.pathway_label(key), all_placeholders(touches), unfounded);
      if (warning) show_toast('err', warning, 8000);
      else show_toast('ok', `${assistant} wrote your ${os.pathway_label(key)} sequence. Read it and edit anything.`, 6000);
    } catch (e) {
      show_toast('err', `${assistant} couldn't write that sequence: ${error_text(e)}`, 8000);
    }
  } finally {
    os.writing_playbook.value = null;
  }
}

// ---- the opt-out line and the footer ----

/** The opt-out line: only once the user saved one, else empty. */
export async function load_opt_out(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const [line, set] = await Promise.all([get_setting(K.outreach_opt_out), get_setting(K.outreach_opt_out_set)]);
    os.opt_out.value = read_outreach_opt_out(line, set);
  } catch {
    os.opt_out.value = '';
  }
}

export async function save_opt_out(text: string): Promise<void> {
  os.opt_out.value = text;
  try {
    await set_setting(K.outreach_opt_out, text);
    await set_setting(K.outreach_opt_out_set, '1');
  } catch (e) {
    show_toast('err', `Couldn't save that: ${error_text(e)}`);
  }
}

/** The agent's sending mailbox, lower-cased: its own, else the general one; empty when none. */
export async function sending_mailbox(agent_id: string): Promise<string> {
  const read = async (key: string) => {
    try {
      return ((await get_setting(key)) ?? '').trim();
    } catch {
      return '';
    }
  };
  return ((await read(family.outreach_from(agent_id))) || (await read(K.outreach_from))).toLowerCase();
}

/** The mailbox's footer as the field shows it: the default when none is stored. */
export async function load_footer(mailbox: string): Promise<string> {
  try {
    return read_outreach_footer(await get_setting(family.outreach_footer(mailbox)));
  } catch {
    return read_outreach_footer(null);
  }
}

export async function save_footer(mailbox: string, text: string): Promise<void> {
  try {
    await set_setting(family.outreach_footer(mailbox), text.trim());
  } catch (e) {
    show_toast('err', `Couldn't save the footer: ${error_text(e)}`);
  }
}

// ---- the business description ----

export async function load_brand_profile(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const text = read_brand_profile(await get_setting(K.brand_profile));
    os.brand_profile.value = text;
    opps.brand_profile.value = text;
  } catch (e) {
    console.warn('TavenoDesk: reading the business description —', error_text(e));
  }
}

export const NOTHING_TO_GO_ON =
  'Write a line or two about what you sell first, and TavenoDesk will tidy it up. With nothing to go on it would have to guess, and a wrong description here mis-sorts every enquiry that arrives.';
export const NOTHING_CAME_BACK = 'Nothing came back. Try again.';

let brand_writing = false;

/**
 * A tidied business description from what the user wrote and what the agents sell; throws the
 * text for the error line. Nothing is saved until the user presses Save.
 */
export async function write_brand_profile(current_text: string): Promise<string> {
  // A second press while one runs is dropped: the field keeps what it has.
  if (brand_writing) return current_text;
  const lines = (agents_state.agents.value ?? [])
    .filter((a) => (a.products ?? '').trim())
    .map((a) => `${a.name}: ${(a.products ?? '').trim()}`)
    .join('\n');
  const current = current_text.trim();
  if (!current && !lines) throw new Error(NOTHING_TO_GO_ON);
  brand_writing = true;
  try {
    let user = '';
    if (current) user += `What they have written so far:\n${quoted(current)}\n\n`;
    if (lines) user += `What their agents sell, from the charters they built:\n${lines}\n\n`;
    user += 'Write the paragraph.';
    const system =
      'You write one short paragraph describing what a business sells, for use as a yardstick: an assistant reads it to decide whether an email arriving in the owner\'s inbox is a real commercial enquiry. Name the products, who buys them, and the markets. Plain prose, no markdown, no bullet points, no em-dashes, at most 90 words. INVENT NOTHING: use only what you are given. No awards, certifications, volumes, years or claims that are not stated below. If something is not there, leave it out.';
    const answer = answer_text(await chat(build_request({ feature: 'brand-profile', messages: two_messages(system, user), maxTokens: 700 })));
    if (!answer) throw new Error(NOTHING_CAME_BACK);
    return answer;
  } finally {
    brand_writing = false;
  }
}

export async function save_brand_profile(text: string): Promise<void> {
  const t = text.trim();
  if (is_desktop()) await set_setting(K.brand_profile, t);
  os.brand_profile.value = t;
  opps.brand_profile.value = t;
}
