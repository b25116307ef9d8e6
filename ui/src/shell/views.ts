// View ids of the shell and the main-panel decision. No DOM, no components.

export type ViewId = string;

export const BACK_LABELS: Record<string, string> = {
  todos: 'To-dos',
  mail: 'Mail',
  sent: 'Sent',
  spam: 'Spam',
  drafts: 'Drafts',
  cal: 'Calendar',
  home: 'Home',
  agents: 'Agents',
  opportunities: 'Opportunities',
  people: 'People',
  moxel: 'the assistant page',
  notes: 'Notes',
  auto: 'Rules',
  news: 'Newsletters',
  social: 'Social',
};
export const back_label = (view: ViewId): string => BACK_LABELS[view] ?? 'Back';

export const SETTINGS_TABS = ['profile', 'general', 'reading', 'accounts', 'connect'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export type Panel =
  | { kind: 'first-sync'; account_id: number; account_name: string }
  | { kind: 'welcome' }
  | { kind: 'mail'; view: 'mail' | 'todos' | 'sent' | 'spam' }
  | { kind: 'drafts' }
  | { kind: 'settings' }
  | { kind: 'agent-detail' }
  | { kind: 'home' }
  | { kind: 'agents' }
  | { kind: 'opportunities' }
  | { kind: 'people' }
  | { kind: 'assistant' }
  | { kind: 'calendar' }
  | { kind: 'notes' }
  | { kind: 'automations' }
  | { kind: 'coming-soon'; glyph?: string; title: string; note?: string };

export interface PanelInput {
  view: ViewId;
  first_sync: { id: number; name: string } | null;
  accounts_loaded: boolean;
  account_count: number;
  agent_open: boolean;
}

/** What the main panel shows; the first matching rule wins. */
export function choose_panel(s: PanelInput): Panel {
  // The gear opens Settings from every screen; the first sync goes on and shows again after it.
  if (s.first_sync && s.view !== 'settings') return { kind: 'first-sync', account_id: s.first_sync.id, account_name: s.first_sync.name };
  if ((s.view === 'mail' || s.view === 'todos') && s.accounts_loaded && s.account_count === 0)
    return { kind: 'welcome' };
  switch (s.view) {
    case 'mail':
    case 'todos':
    case 'sent':
    case 'spam':
      return { kind: 'mail', view: s.view };
    case 'drafts':
      return { kind: 'drafts' };
    case 'settings':
      return { kind: 'settings' };
  }
  if (s.view === 'agents' && s.agent_open) return { kind: 'agent-detail' };
  switch (s.view) {
    case 'home':
      return { kind: 'home' };
    case 'agents':
      return { kind: 'agents' };
    case 'opportunities':
      return { kind: 'opportunities' };
    case 'people':
      return { kind: 'people' };
    case 'moxel':
      return { kind: 'assistant' };
    case 'cal':
      return { kind: 'calendar' };
    case 'notes':
      return { kind: 'notes' };
    case 'auto':
      return { kind: 'automations' };
    case 'news':
      return {
        kind: 'coming-soon',
        glyph: '✉',
        title: 'Newsletters',
        note: 'Auto-routed newsletters in one calm place. Coming soon.',
      };
    case 'social':
      return {
        kind: 'coming-soon',
        glyph: '◎',
        title: 'Social',
        note: 'Schedule and manage social posts from TavenoDesk. Coming soon.',
      };
  }
  return { kind: 'coming-soon', title: s.view };
}
