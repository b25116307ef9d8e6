// Conversation grouping of list rows, in list order. Pure module.
import type { MailRow } from './rows';

const PREFIXES = /^(?:\s*(?:re|fwd|fw|aw|wg|tr|sv|antw|vs)\s*:)+/i;

/** The subject without reply and forward prefixes, blanks collapsed, lower-cased. */
export function normalise_subject(subject: string): string {
  return subject.replace(PREFIXES, '').replace(/\s+/g, ' ').trim().toLowerCase();
}

export interface GroupedRow extends MailRow {
  unreadCount: number;
}

export const group_key = (r: MailRow): string => {
  if (r.threadKey) return r.threadKey;
  const n = r.subject === '(no subject)' ? '' : normalise_subject(r.subject);
  return n || '__' + r.id;
};

export function group_rows(rows: readonly MailRow[]): GroupedRow[] {
  const out: GroupedRow[] = [];
  const by_key = new Map<string, GroupedRow>();
  for (const r of rows) {
    const key = group_key(r);
    const g = by_key.get(key);
    if (!g) {
      const first = { ...r, unreadCount: r.read ? 0 : 1 };
      by_key.set(key, first);
      out.push(first);
      continue;
    }
    g.threadCount = Math.max(g.threadCount, r.threadCount) + 1;
    if (!r.read) g.unreadCount += 1;
  }
  return out;
}
