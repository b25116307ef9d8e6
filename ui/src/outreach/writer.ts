// The outreach writers wired to the desk: the model call through the assistant core, each agent's
// language, the business text and booking link each agent writes from, and `write_lead_sequence`,
// which picks the path for one lead (the opening sentence for a hook playbook, the company writer
// with research, else the playbook's own copy).
import { answer_text, build_request, chat, hasKey } from '../assistant/ai_core';
import { voice_block } from '../assistant/reply_writer';
import { read_voice_profile } from '../assistant/voice';
import { owning_agent } from '../agents/ownership';
import * as agents_state from '../agents/state';
import { get_setting, set_setting } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { AgentCard, LeadDto, TouchIn } from '../bridge/records';
import { family, K, write_hook_source } from '../bridge/stored_keys';
import { clock } from '../lib/clock';
import { shell } from '../shell/state';
import { show_toast } from '../shell/navigation';
import { fill_hook, HOOK_MARKER, website_from_address, write_hook_sentence, type OutreachChat } from './hook';
import { language_choices as choices_of, outreach_language as language_of } from './playbook_choice';
import { booking_link_for_agent as pick_booking_link, business_text_for_agent as pick_business_text } from './playbook_rules';
import * as os from './state';
import { agent_teaching, has_research, write_company_sequence, type SecondRunContext } from './writer_prompts';

export * from './writer_prompts';
export { playbook_touches_for_lead } from './playbook_choice';

const find_agent = (id: string | null | undefined): AgentCard | null =>
  id ? (agents_state.agents.value ?? []).find((a) => a.id === id) ?? null : null;

/** The model call of an outreach writer: the feature tag, the agent, the temperature. */
export function outreach_chat(feature: string, agent_id: string | null | undefined, temperature: number): OutreachChat {
  return async (messages, maxTokens) => {
    const req = build_request({ feature, messages, temperature, maxTokens });
    if (agent_id) req.agentId = agent_id;
    return answer_text(await chat(req));
  };
}

// ---- languages ----

/** The language an agent writes in: its stored choice as written, its first language, English. */
export const outreach_language = (agent_id: string | null | undefined): string =>
  language_of(agent_id ? os.agent_languages.value[agent_id] : null, find_agent(agent_id)?.languages);

/** The "Writes in" list of an agent. */
export const language_choices = (agent_id: string | null | undefined): string[] =>
  choices_of(find_agent(agent_id)?.languages, outreach_language(agent_id));

/** Reads `agent_language:<id>` of every loaded agent; a failed read counts as no choice. */
export async function load_agent_languages(list: readonly AgentCard[] | null = agents_state.agents.value): Promise<void> {
  if (!is_desktop()) return;
  const next: Record<string, string> = {};
  await Promise.all(
    (list ?? []).map(async (a) => {
      try {
        const v = await get_setting(family.agent_language(a.id));
        if (v != null && v.trim()) next[a.id] = v;
      } catch {
        // no choice stored, as far as the page can tell
      }
    }),
  );
  os.agent_languages.value = next;
}

/** The "Writes in" save: at once on the page, put back with the error when it was not stored. */
export async function save_agent_language(agent_id: string, language: string): Promise<void> {
  const before = os.agent_languages.value;
  os.agent_languages.value = { ...before, [agent_id]: language };
  try {
    await set_setting(family.agent_language(agent_id), language);
  } catch (e) {
    os.agent_languages.value = before;
    show_toast('err', `Couldn't save that language: ${error_text(e)}`);
  }
}

// ---- what an agent writes from ----

/** The business text and booking link an agent's emails are written from. */
export async function agent_writing_sources(agent_id: string | null): Promise<{ business_text: string; booking_link: string }> {
  const read = async (key: string): Promise<string | null> => {
    try {
      return await get_setting(key);
    } catch {
      return null;
    }
  };
  const is_open = !!agent_id && agents_state.open_agent_card.value?.id === agent_id;
  const [global_profile, global_link, own_profile, own_link] = await Promise.all([
    read(K.brand_profile),
    read(K.booking_link),
    is_open ? read(family.brand_profile(agent_id!)) : Promise.resolve(null),
    is_open ? read(family.booking_link(agent_id!)) : Promise.resolve(null),
  ]);
  const sources = {
    is_open,
    own_brand_profile: own_profile,
    products: find_agent(agent_id)?.products ?? '',
    brand_profile: global_profile ?? '',
    own_booking_link: own_link === null ? undefined : own_link,
    booking_link: (global_link ?? '').trim(),
  };
  return { business_text: pick_business_text(sources), booking_link: pick_booking_link(sources) };
}

// ---- one lead ----

const research_text = (lead: LeadDto): string =>
  [lead.agent_fit, lead.agent_draft, lead.agent_qualification]
    .map((v) => (v ?? '').trim())
    .filter(Boolean)
    .join('\n\n');

/**
 * A hook playbook's emails for the lead, with one sentence about the company from research on its
 * own website in place of the marker; empty when no sentence can be sourced, so nothing is sent.
 */
async function hook_path(lead: LeadDto, touches: readonly TouchIn[], language: string | null): Promise<TouchIn[]> {
  try {
    const owner = owning_agent(agents_state.agents.value ?? [], lead.agent_id, lead.email);
    const website = website_from_address(lead.email);
    let rule = '';
    if (owner) {
      try {
        rule = (await get_setting(family.agent_hook_rule(owner.id))) ?? '';
      } catch {
        rule = '';
      }
    }
    const research = research_text(lead);
    if (!website || !rule.trim() || !research) return [];
    if (!(await hasKey('relay'))) return [];
    const sentence = await write_hook_sentence(
      outreach_chat('outreach', lead.agent_id, 0.2),
      lead.company,
      research,
      rule,
      website,
      language || outreach_language(owner?.id),
    );
    if (!sentence) return [];
    const filled = fill_hook(touches, sentence, lead);
    if (!filled) return [];
    const source = { url: website, hook: sentence, at: new Date(clock().now()).toISOString() };
    void set_setting(family.hook_source(lead.id), write_hook_source(source)).catch(() => undefined);
    return filled;
  } catch (e) {
    console.warn('TavenoDesk: writing the opening sentence —', error_text(e));
    return [];
  }
}

/**
 * The touches to store for one lead: personalised, the playbook copy unchanged, or none (a hook
 * playbook with no sourced sentence). The company writer's failures leave the copy as it was.
 */
export async function write_lead_sequence(
  lead: LeadDto,
  touches: readonly TouchIn[],
  second_run: SecondRunContext | null = null,
  language: string | null = null,
): Promise<TouchIn[]> {
  if (touches.some((t) => (t.body ?? '').includes(HOOK_MARKER))) return hook_path(lead, touches, language);
  if (!has_research(lead) || !(await hasKey('relay'))) return [...touches];
  try {
    const owner = owning_agent(agents_state.agents.value ?? [], lead.agent_id, lead.email);
    const sources = await agent_writing_sources(owner?.id ?? null);
    const pathway = os.pathways.value.find((p) => p.key === lead.pathway);
    const written = await write_company_sequence(outreach_chat('outreach', lead.agent_id, 0.4), {
      name: lead.name,
      company: lead.company,
      research: lead,
      cadence: touches.map((t) => ({ step: t.step, day_offset: t.day_offset })),
      route: { label: os.pathway_label(lead.pathway), description: pathway?.description ?? '' },
      business_text: owner ? sources.business_text : '',
      sender_name: await sender_name(),
      voice_block: voice_block(await read_voice_profile().catch(() => null), []),
      booking_link: owner ? sources.booking_link : '',
      teaching: agent_teaching(owner),
      second_run,
      language: language || outreach_language(owner?.id),
    });
    return written ?? [...touches];
  } catch (e) {
    console.warn('TavenoDesk: writing a sequence for a lead —', error_text(e));
    return [...touches];
  }
}

/** The sender's name as the writers sign with it: the stored `full_name`, else the shell's. */
export async function sender_name(): Promise<string> {
  try {
    const v = await get_setting(K.full_name);
    if (v != null && v.trim()) return v.trim();
  } catch {
    // the shell's copy then
  }
  return shell.full_name.value.trim();
}
