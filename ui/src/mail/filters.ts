// List filters, page sizes and "Load more". Pure module.
import type { MailRow } from './rows';

export type When = '' | '24h' | '7d' | '30d' | 'o30' | 'o90';
export interface ListFilters {
  unread: boolean;
  attach: boolean;
  star: boolean;
  needsReply: boolean;
  when: When;
  account: number | null;
  person: string;
}
export const NO_FILTERS: ListFilters = {
  unread: false,
  attach: false,
  star: false,
  needsReply: false,
  when: '',
  account: null,
  person: '',
};
export const any_filter = (f: ListFilters): boolean =>
  f.unread || f.attach || f.star || f.needsReply || f.when !== '' || f.account != null || f.person.trim() !== '';

const DAY = 86_400;

function when_holds(when: When, date_ts: number, now_s: number): boolean {
  const age = now_s - date_ts;
  switch (when) {
    case '':
      return true;
    case '24h':
      return age <= DAY;
    case '7d':
      return age <= 7 * DAY;
    case '30d':
      return age <= 30 * DAY;
    case 'o30':
      return age > 30 * DAY;
    case 'o90':
      return age > 90 * DAY;
  }
}

export function apply_filters<R extends MailRow>(rows: readonly R[], f: ListFilters, now_ms: number): R[] {
  const person = f.person.trim().toLowerCase();
  const now_s = Math.floor(now_ms / 1000);
  return rows.filter(
    (r) =>
      (!f.unread || !r.read) &&
      (!f.star || r.flagged) &&
      (!f.needsReply || !r.answered) &&
      (!f.attach || r.hasAttach) &&
      (f.account == null || r.account_id === f.account) &&
      when_holds(f.when, r.date_ts, now_s) &&
      (!person || [r.name, r.sub, r.to].join(' ').toLowerCase().includes(person)),
  );
}

export type ListKind = 'inbox' | 'folder' | 'sent' | 'spam';
/** First page and growth step of each list. */
export const PAGE: Record<ListKind, number> = { inbox: 200, folder: 500, sent: 200, spam: 300 };

/** Whether "Load more" ends the list. */
export function has_more(kind: ListKind | 'todos', held: number, page: number, results_shown: boolean): boolean {
  if (results_shown || kind === 'todos') return false;
  return held >= page;
}

export const LIST_DENSITIES = ['comfortable', 'compact', 'dense', 'xdense'] as const;
export type Density = (typeof LIST_DENSITIES)[number];
const DENSITY_TEXT: Record<Density, string> = {
  comfortable: 'Comfortable: a preview line under each email',
  compact: 'Compact: no preview, more emails on screen',
  dense: 'Dense: one line per email',
  xdense: 'Tightest: the smallest rows, for scanning a lot at once',
};
export const next_density = (d: Density): Density =>
  LIST_DENSITIES[(LIST_DENSITIES.indexOf(d) + 1) % LIST_DENSITIES.length]!;
export const density_title = (d: Density): string => DENSITY_TEXT[d] + ' · click for ' + next_density(d);
