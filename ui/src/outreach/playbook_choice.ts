// Which playbook a lead starts from, which language an agent writes in, and the facts check that
// holds a drafted sequence before it starts. Pure: the callers bring the settings and records.
import { find_unsupported_facts, type Finding } from '../assistant/fact_guard';
import type { TemplateDto2, TouchIn } from '../bridge/records';
import { bracketed_placeholder, fill_lead_placeholders, placeholders_in, type LeadNames } from './draft_checks';
import { KNOWN_LANGUAGES, normalise_language } from './language';

/**
 * The lead's playbook templates: its pathway's templates of the owning agent, else the shared
 * ones of that pathway, else all of the owner's templates when they make one pathway; sorted by step.
 */
export function playbook_templates_for_lead(
  pathway_key: string,
  templates: readonly TemplateDto2[],
  owner_id: string | null | undefined,
): TemplateDto2[] {
  const of_route = templates.filter((t) => t.pathway_key === pathway_key);
  const owned = owner_id ? of_route.filter((t) => t.agent_id === owner_id) : [];
  let chosen = owned.length ? owned : of_route.filter((t) => !t.agent_id);
  if (!chosen.length && owner_id) {
    const all_owned = templates.filter((t) => t.agent_id === owner_id);
    chosen = new Set(all_owned.map((t) => t.pathway_key)).size === 1 ? all_owned : [];
  }
  return [...chosen].sort((a, b) => a.step - b.step);
}

/** The lead's copy of its playbook, filled for the lead. */
export function playbook_touches_for_lead(
  pathway_key: string,
  lead: LeadNames,
  templates: readonly TemplateDto2[],
  owner_id: string | null | undefined,
): TouchIn[] {
  return playbook_templates_for_lead(pathway_key, templates, owner_id).map((t) => ({
    step: t.step,
    day_offset: t.day_offset,
    subject: fill_lead_placeholders(t.subject ?? '', lead),
    body: fill_lead_placeholders(t.body ?? '', lead),
  }));
}

/** The agent's language: the stored choice as written, else its first listed language, else English. */
export function outreach_language(stored: string | null | undefined, agent_languages: readonly string[] | null | undefined): string {
  const chosen = (stored ?? '').trim();
  if (chosen) return chosen;
  const listed = (agent_languages ?? []).find((l) => l.trim());
  return listed ? normalise_language(listed) : 'English';
}

/** The eight named languages, then the agent's own others, then its current one if still missing. */
export function language_choices(agent_languages: readonly string[] | null | undefined, current: string): string[] {
  const out = [...KNOWN_LANGUAGES];
  for (const l of agent_languages ?? []) {
    const name = normalise_language(l);
    if (name && !out.includes(name)) out.push(name);
  }
  if (current && !out.includes(current)) out.push(current);
  return out;
}

/** What a drafted sequence may state: everything the user and the research gave. */
export interface FactSources {
  agent?: { material?: string | null; news?: string | null; red_lines?: readonly string[] | null; audience?: string | null } | null;
  business_text?: string | null;
  brand_profile?: string | null;
  known_facts?: string | null;
  booking_link?: string | null;
  /** The user's signatures as the JSON text of their list. */
  signatures_json?: string | null;
  full_name?: string | null;
  lead_name?: string | null;
  lead_company?: string | null;
  lead_email?: string | null;
  lead?: {
    notes?: string | null;
    agent_fit?: string | null;
    agent_qualification?: string | null;
    country?: string | null;
  } | null;
  /** The user's own opt-out line, which the drafts carry as written. */
  opt_out_line?: string | null;
  /** The footer the sending mailbox puts under every email. */
  footer?: string | null;
}

/** The sources in the order FactGuard is given them. */
export function fact_check_sources(s: FactSources): string[] {
  const lead = s.lead;
  return [
    s.agent?.material ?? '',
    s.agent?.news ?? '',
    (s.agent?.red_lines ?? []).join('\n'),
    s.agent?.audience ?? '',
    s.business_text ?? '',
    s.brand_profile ?? '',
    s.known_facts ?? '',
    s.booking_link ?? '',
    s.signatures_json ?? '',
    s.full_name ?? '',
    s.lead_name ?? '',
    s.lead_company ?? '',
    s.lead_email ?? '',
    lead ? [lead.notes, lead.agent_fit, lead.agent_qualification, lead.country].map((v) => v ?? '').join('\n') : '',
    s.opt_out_line ?? '',
    s.footer ?? '',
  ];
}

/**
 * Every fact of the emails that no source holds, once each by its text in any case, in the
 * order found: a figure, price, phone number, address or link nobody gave the writer.
 */
export function unfounded_facts(emails: readonly { subject?: string | null; body?: string | null }[], sources: FactSources): Finding[] {
  const texts = fact_check_sources(sources);
  const seen = new Set<string>();
  const found: Finding[] = [];
  for (const t of emails) {
    for (const f of find_unsupported_facts(`${t.subject ?? ''}\n${t.body ?? ''}`, texts, Number.POSITIVE_INFINITY)) {
      const key = f.text.toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      found.push(f);
    }
  }
  return found;
}

/** The same for a sequence's pending emails: a sequence with any finding is held before it starts. */
export const facts_hold_check = (
  touches: readonly { status?: string | null; subject?: string | null; body?: string | null }[],
  sources: FactSources,
): Finding[] => unfounded_facts(touches.filter((t) => t.status === 'pending'), sources);

/** The first email, in step order, that still holds a writer's stand-in, and the stand-in. */
export function first_placeholder(
  touches: readonly { step: number; subject?: string | null; body?: string | null }[],
): { step: number; placeholder: string } | null {
  for (const t of [...touches].sort((a, b) => a.step - b.step)) {
    const placeholder = bracketed_placeholder(t.subject) ?? bracketed_placeholder(t.body);
    if (placeholder) return { step: t.step, placeholder };
  }
  return null;
}

/** Every stand-in of the emails, in step order, each once per email. */
export function all_placeholders(
  touches: readonly { step: number; subject?: string | null; body?: string | null }[],
): { step: number; placeholder: string }[] {
  const out: { step: number; placeholder: string }[] = [];
  for (const t of [...touches].sort((a, b) => a.step - b.step)) {
    const found = [...placeholders_in(t.subject), ...placeholders_in(t.body)];
    for (const placeholder of new Set(found)) out.push({ step: t.step, placeholder });
  }
  return out;
}

/** The same among the emails of a draft that have not gone out. */
export const pending_placeholder = (
  touches: readonly { step: number; status?: string | null; subject?: string | null; body?: string | null }[],
) => first_placeholder(touches.filter((t) => t.status === 'pending'));
