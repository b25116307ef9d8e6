// The assistant's lasting memory: facts distilled from sent mail by the model or taught by the
// user, looked up for every draft by meaning when vectors exist and by keywords otherwise.
import { ai_embed, list_memories, moxel_sent_sample, search_memories } from '../bridge/commands';
import type { MemoryDto, MemoryIn, SentSample } from '../bridge/records';
import { text_of_any } from '../lib/value_text';
import { shell } from '../shell/state';
import { answer_text, build_request, chat, two_messages } from './ai_core';
import { is_plain_object, outer_span, strip_fences, try_parse } from './lenient_json';

export const NOT_ENOUGH_MAIL = 'Not enough sent mail to learn from yet.';
export const no_facts_text = (agent: string) => `${agent} couldn't find facts to keep this time. Please try again.`;

const MAIL_TEXT_LIMIT = 28_000;

/** Sent mail as the prompts show it. */
export const mail_text = (mails: readonly SentSample[], limit: number): string =>
  mails
    .map((m) => `To: ${m.to_addr ?? ''}\nSubject: ${m.subject ?? ''}\n${m.body ?? ''}`)
    .join('\n\n---\n\n')
    .slice(0, limit);

const EXTRACT_SYSTEM =
  'You extract DURABLE, REUSABLE facts from a person\'s sent emails to build a long-term memory for their assistant. Capture only things worth remembering across future conversations: who a contact/company is and what they do, prices/terms/quantities quoted, agreements and commitments made, and the sender\'s stated preferences or standing instructions. IGNORE one-off pleasantries, greetings, and anything not reusable later. Be concise and specific. Output ONLY a JSON array (no prose, no code fences) of objects with keys: "category" (one of: contact, company, preference, commitment, price, fact), "subject" (the person/company/topic it is about), "text" (the fact in one sentence). 8-25 items.';

/** The objects of a model's list answer; a broken list still gives its readable flat objects. */
export function parse_memory_answer(answer: string): Record<string, unknown>[] {
  const t = outer_span(strip_fences(answer), '[', ']');
  const whole = try_parse(t);
  if (Array.isArray(whole)) return whole.filter(is_plain_object);
  const out: Record<string, unknown>[] = [];
  for (const m of t.matchAll(/\{[^{}]*\}/g)) {
    const v = try_parse(m[0]);
    if (is_plain_object(v)) out.push(v);
  }
  return out;
}

export function normalise_category(raw: unknown): string {
  const c = String(raw ?? '')
    .toLowerCase()
    .replace(/[^a-z]/g, '')
    .slice(0, 20);
  return c || 'fact';
}

export function normalise_memories(members: readonly Record<string, unknown>[]): MemoryIn[] {
  return members
    .map((m) => ({
      category: normalise_category(m.category),
      subject: text_of_any(m.subject).slice(0, 200),
      text: text_of_any(m.text).slice(0, 500),
      source: 'sent-mail',
    }))
    .filter((m) => m.text.trim() !== '');
}

/** Facts from a random sample of sent mail; nothing is stored here. */
export async function extract_memories(_provider: string, model: string): Promise<MemoryIn[]> {
  const mails = await moxel_sent_sample(120, true);
  if (!Array.isArray(mails) || mails.length < 3) throw new Error(NOT_ENOUGH_MAIL);
  const user = `Extract memory from these sent emails:\n\n${mail_text(mails, MAIL_TEXT_LIMIT)}`;
  const answer = await chat(
    build_request({ feature: 'memory-extract', model, maxTokens: 8000, messages: two_messages(EXTRACT_SYSTEM, user) }),
  );
  const items = normalise_memories(parse_memory_answer(answer_text(answer)));
  if (!items.length) throw new Error(no_facts_text(shell.agent_name.value));
  return items;
}

const STOP_WORDS = new Set(
  'the and for you your with that this have has are our from will not was were they them their about into out can could would should re fwd been'.split(
    ' ',
  ),
);

/** The memories that share most words with the query, newest first among equals. */
export function keyword_memory_search(memories: readonly MemoryDto[], query: string, k = 6): MemoryDto[] {
  const terms = [
    ...new Set(
      query
        .toLowerCase()
        .replace(/[^a-z0-9@. ]/g, ' ')
        .split(' ')
        .filter((t) => t.length > 3 && !STOP_WORDS.has(t)),
    ),
  ];
  if (!terms.length) return [];
  const scored = memories.map((m, i) => {
    const hay = `${m.subject ?? ''} ${m.text ?? ''}`.toLowerCase();
    let score = terms.filter((t) => hay.includes(t)).length;
    const first = (m.subject ?? '').trim().split(/\s+/)[0]?.toLowerCase() ?? '';
    if (m.subject && first && terms.includes(first)) score += 2;
    return { m, i, score };
  });
  return scored
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, k)
    .map((s) => s.m);
}

/** The memories worth drawing on for the query; never fails. */
export async function lookup_memories(provider: string, query: string, k = 6): Promise<MemoryDto[]> {
  let all: MemoryDto[];
  try {
    const listed = await list_memories();
    all = Array.isArray(listed) ? listed : [];
  } catch {
    return [];
  }
  if (!all.length) return [];
  try {
    const vectors = await ai_embed(provider, [query.slice(0, 2000)]);
    const v = Array.isArray(vectors) ? vectors[0] : null;
    if (Array.isArray(v) && v.length) {
      const hits = await search_memories(v, k);
      if (Array.isArray(hits) && hits.length) return hits;
    }
  } catch {
    // the keyword search below stands in
  }
  return keyword_memory_search(all, query, k);
}

export interface MemoryGroup {
  key: string;
  /** The group's mark, a name in the shell's icon set. */
  icon: string;
  label: string;
  items: MemoryDto[];
}

const CATEGORY_GROUPS: { key: string; icon: string; label: string; category: string | null }[] = [
  { key: 'contact', icon: 'user', label: 'People', category: 'contact' },
  { key: 'company', icon: 'building', label: 'Companies', category: 'company' },
  { key: 'price', icon: 'coin', label: 'Prices & terms', category: 'price' },
  { key: 'commitment', icon: 'pin', label: 'Commitments', category: 'commitment' },
  { key: 'preference', icon: 'settings', label: 'Preferences', category: 'preference' },
];
const taught = (m: MemoryDto) => m.source === 'you' || m.source === 'manual';

/** The memory section's groups in their order, each only with facts; the list is newest first. */
export function memory_groups(list: readonly MemoryDto[]): MemoryGroup[] {
  const groups: MemoryGroup[] = [];
  if (list.length > 3) groups.push({ key: 'recent', icon: 'sparkles', label: 'Just learned', items: list.slice(0, 5) });
  groups.push({ key: 'taught', icon: 'edit', label: 'Taught by you', items: list.filter(taught) });
  const learned = list.filter((m) => !taught(m));
  for (const g of CATEGORY_GROUPS)
    groups.push({ key: g.key, icon: g.icon, label: g.label, items: learned.filter((m) => m.category === g.category) });
  const named = new Set(CATEGORY_GROUPS.map((g) => g.category));
  groups.push({ key: 'other', icon: 'paperclip', label: 'Other facts', items: learned.filter((m) => !named.has(m.category)) });
  return groups.filter((g) => g.items.length > 0);
}

/** The editor's starting text. */
export const edit_text_of = (m: MemoryDto) => (m.subject ? `${m.subject}: ${m.text}` : m.text);

/** What an edited text saves: a short name before a colon is the subject, else the subject stays. */
export function read_edit_text(text: string, subject: string): { subject: string; text: string } | null {
  if (!text.trim()) return null;
  const at = text.indexOf(':');
  if (at >= 1 && at <= 39) return { subject: text.slice(0, at).trim(), text: text.slice(at + 1).trim() };
  return { subject, text: text.trim() };
}
