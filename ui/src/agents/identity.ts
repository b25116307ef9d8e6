// An agent's outreach identity: which mailbox it sends from, its calendar link and the facts it
// may always use. Each is the older per-pathway value when one is stored, then the agent's own,
// then the general one. Pure over a lookup of stored settings.
import { family, K, layered_value } from '../bridge/stored_keys';
import { news_is_current } from '../outreach/news';

/** A stored setting's text, or null/undefined when none is stored. */
export type SettingLookup = (key: string) => string | null | undefined;

type IdentityKey = 'outreach_from' | 'booking_link' | 'known_facts' | 'handoff_from';

const trimmed = (v: string | null | undefined) => (v ?? '').trim();

function layered(read: SettingLookup, key: IdentityKey, pathway: string | null, agent_id: string | null): string {
  const route = pathway ? read(family.route(key, agent_id, pathway)) : null;
  const own = agent_id ? read(family[key](agent_id)) : null;
  return layered_value(route ?? null, own ?? null, read(key) ?? null);
}

export const agent_sender = (read: SettingLookup, pathway: string | null, agent_id: string | null) =>
  layered(read, 'outreach_from', pathway, agent_id);
export const agent_handoff = (read: SettingLookup, pathway: string | null, agent_id: string | null) =>
  layered(read, 'handoff_from', pathway, agent_id);
export const agent_booking_link = (read: SettingLookup, pathway: string | null, agent_id: string | null) =>
  layered(read, 'booking_link', pathway, agent_id);
export const agent_known_facts = (read: SettingLookup, pathway: string | null, agent_id: string | null) =>
  layered(read, 'known_facts', pathway, agent_id);

/** The user's own details a draft may always carry: calendar link, both inboxes and the name. */
export function own_details(read: SettingLookup, full_name: string): string {
  return [read(K.booking_link), read(K.outreach_from), read(K.handoff_from), full_name]
    .map(trimmed)
    .filter(Boolean)
    .join('\n');
}

/** Emails per buyer: the template count of the agent's first pathway that has templates, else 3. */
export function emails_per_buyer(pathways: readonly string[], template_counts: Record<string, number>): number {
  for (const p of pathways) {
    const n = template_counts[p] ?? 0;
    if (n > 0) return Math.max(1, n);
  }
  return 3;
}

/** A file's size for the agent's file list, in decimal units: MB with one decimal above a
 * million bytes, else whole KB, never below 1. */
export function file_size_text(bytes: number): string {
  if (bytes > 1_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

export { local_date } from '../outreach/news';

/** The agent's news while it is in force (the news line's own rule); else empty. */
export function news_in_force(card: { news?: string | null; news_until?: string | null }, now_ms: number): string {
  const text = trimmed(card.news);
  return text && news_is_current(card.news_until, now_ms) ? text : '';
}
