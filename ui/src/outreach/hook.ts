// Two true reasons to write now: the opening sentence about the company, written from research
// on its own website into the `{HOOK}` of a playbook, and the agent's line of news with its
// last day. A lead no usable sentence can be written for gets nothing rather than a half email.
import { quoted, two_messages } from '../assistant/ai_core';
import type { ChatMessage, TouchIn } from '../bridge/records';
import { check_hook_sentence, clean_company_name, fill_lead_placeholders, type LeadNames } from './draft_checks';

export const HOOK_MARKER = '{HOOK}';

/** A playbook opens on a written sentence when any of its bodies holds the marker. */
export const is_hook_playbook = (templates: readonly { body?: string | null }[]): boolean =>
  templates.some((t) => (t.body ?? '').includes(HOOK_MARKER));

/**
 * First labels of consumer mail services: an address there says nothing about a company's site.
 * "mail" is left out, since it names company hosts ("mail.acme.test").
 */
export const FREE_MAIL_LABELS: ReadonlySet<string> = new Set([
  'gmail',
  'googlemail',
  'aol',
  'yahoo',
  'hotmail',
  'outlook',
  'live',
  'msn',
  'icloud',
  'me',
  'mac',
  'gmx',
  'web',
  'protonmail',
  'proton',
  'yandex',
  'zoho',
  'orange',
  'wanadoo',
  'free',
  'laposte',
  'sfr',
  'libero',
  'virgilio',
  't-online',
  'bluewin',
  'btinternet',
]);

/** The company's website as its address's domain gives it, or null for free mail or no domain. */
export function website_from_address(address: string | null | undefined): string | null {
  const text = address ?? '';
  const at = text.lastIndexOf('@');
  if (at < 0) return null;
  const domain = text.slice(at + 1).trim().toLowerCase();
  if (!domain.includes('.')) return null;
  if (FREE_MAIL_LABELS.has(domain.split('.')[0])) return null;
  return `https://${domain}`;
}

/** One model call with the given messages and token limit, answering the model's text. */
export type OutreachChat = (messages: ChatMessage[], maxTokens: number) => Promise<string>;

const RESEARCH_CHARS = 4000;
const HOOK_TRIES = 2;

export function hook_sentence_messages(
  company: string,
  research: string,
  rule: string,
  source: string,
  language: string,
): ChatMessage[] {
  const system =
    `You write ONE sentence that opens a cold email to a company. It states one true, specific fact about THEM, taken only from the RESEARCH below, which was gathered from their own website (${source}). Follow the HOOK RULE exactly. Never praise them, never mention an award, never use a figure the research does not state, never invent, and never mention the sender. Write "{{company}}" where you would name the company. If the research does not support a sentence that follows the rule, answer exactly NONE.` +
    `\nReturn only the sentence (or NONE), in ${language}.`;
  const user =
    `HOOK RULE:\n${rule.trim()}\n\nCOMPANY: ${company.trim() || '(name not recorded)'}\n\n` +
    `RESEARCH:\n${quoted(research.slice(0, RESEARCH_CHARS))}`;
  return two_messages(system, user);
}

/** The answer's first line, without the quote marks models put around a sentence. */
function answer_sentence(answer: string): string {
  const unquoted = answer
    .trim()
    .replace(/^["“]/, '')
    .replace(/["”]$/, '');
  return (unquoted.split('\n')[0] ?? '').trim();
}

/**
 * An opening sentence about the company that follows the rule and passes the opening-sentence
 * check, still holding `{{company}}`; null when the model has none or two tries fail the check.
 */
export async function write_hook_sentence(
  chat: OutreachChat,
  company: string | null | undefined,
  research: string | null | undefined,
  rule: string | null | undefined,
  source: string,
  language: string,
): Promise<string | null> {
  const text = research ?? '';
  if (!text.trim() || !(rule ?? '').trim()) return null;
  const name = (company ?? '').trim();
  const messages = hook_sentence_messages(name, text, rule ?? '', source, language);
  for (let attempt = 0; attempt < HOOK_TRIES; attempt++) {
    const sentence = answer_sentence(await chat(messages, 200));
    if (!sentence || /^none\.?$/i.test(sentence)) return null;
    // The company's own name may hold figures the research never repeats; it is not a claim.
    const named = sentence.split('{{company}}').join(name);
    const claims = name ? named.replace(name, '') : named;
    if (check_hook_sentence(claims, text) === null) return sentence;
  }
  return null;
}

const MAX_BODY_WORDS = 120;
const UNFILLED = /\{\{|\}\}|\{HOOK\}/;

/** The touches with the sentence in place of the marker and filled for the lead, or null. */
export function fill_hook(touches: readonly TouchIn[], sentence: string, lead: LeadNames): TouchIn[] | null {
  const names: LeadNames = { name: lead.name, company: clean_company_name(lead.company) || lead.company };
  const filled = touches.map((t) => ({
    ...t,
    subject: fill_lead_placeholders(t.subject ?? '', names),
    body: fill_lead_placeholders((t.body ?? '').replace(HOOK_MARKER, () => sentence), names),
  }));
  const unusable = filled.some(
    (t) => t.body.trim().split(/\s+/).length > MAX_BODY_WORDS || UNFILLED.test(t.subject) || UNFILLED.test(t.body),
  );
  return unusable ? null : filled;
}

export { news_block, news_is_current, news_name } from './news';
