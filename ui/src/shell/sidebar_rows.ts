// Which accounts the sidebar lists, and the text of the more/fewer button. No DOM.
import { local_number, plural } from '../lib/plural';

export interface SidebarAccount {
  id: number;
  unread: number;
}

export interface SidebarList<T> {
  rows: T[];
  /** "▸ 2 more accounts · 5 unread", "▾ Show fewer", or null for no button. */
  button: string | null;
}

export function sidebar_accounts<T extends SidebarAccount>(
  accounts: readonly T[],
  filter: number | null,
  show_all: boolean,
): SidebarList<T> {
  if (accounts.length <= 5) return { rows: [...accounts], button: null };
  if (show_all) return { rows: [...accounts], button: '▾ Show fewer' };
  const rows = accounts.slice(0, 4);
  const chosen = filter == null ? undefined : accounts.slice(4).find((a) => a.id === filter);
  if (chosen) rows.push(chosen);
  const hidden = accounts.filter((a) => !rows.includes(a));
  const unread = hidden.reduce((sum, a) => sum + (a.unread > 0 ? a.unread : 0), 0);
  let button = `▸ ${hidden.length} more ${plural(hidden.length, 'account', 'accounts')}`;
  if (unread > 0) button += ` · ${local_number(unread)} unread`;
  return { rows, button };
}

/** The companies-found badge: "99+" above 99. */
export const found_badge = (n: number): string => (n > 99 ? '99+' : String(n));
export const found_tooltip = (n: number): string =>
  `${n} new ${plural(n, 'company', 'companies')} since you last looked`;

/** The sync line of an account after a sync ran. */
export const synced_message = (n: number): string => `Synced ${n} ${plural(n, 'message', 'messages')}.`;
