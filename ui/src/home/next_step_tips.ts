// Home's tip for today: the fixed table of next steps, each shown while its figures call for it,
// one of the applicable ones chosen by the local date so the same tip shows all day. Pure.

/** What the tips look at; null while that figure is not known yet. */
export interface TipFigures {
  agents: number | null;
  sequences: number | null;
  buyers: number | null;
  sent: number | null;
  voiceLearned: boolean;
  mcpConnected: boolean | null;
  accounts: number | null;
}

export interface TipTarget {
  screen: string;
  tab?: string;
}

export interface NextStepTip {
  id: string;
  title: string;
  text: string;
  action: string;
  target: TipTarget;
  when: (f: TipFigures) => boolean;
}

// A figure not known yet is neither 0 nor above it.
const is_zero = (n: number | null) => n != null && n === 0;
const above_zero = (n: number | null) => n != null && n > 0;
const AGENTS: TipTarget = { screen: 'agents' };

export const NEXT_STEP_TIPS: readonly NextStepTip[] = [
  {
    id: 'first-agent',
    title: 'Build your first agent',
    text: 'An agent looks for buyers every week from a brief you write once. Agents is where you build one.',
    action: 'Open Agents',
    target: AGENTS,
    when: (f) => is_zero(f.agents),
  },
  {
    id: 'connect-mailbox',
    title: 'Connect the mailbox your buyers should hear from',
    text: 'Outreach sends from your own address, so a buyer sees you and not us. Add it under Settings, Accounts.',
    action: 'Open Accounts',
    target: { screen: 'settings', tab: 'accounts' },
    when: (f) => is_zero(f.accounts),
  },
  {
    id: 'learn-voice',
    title: 'Let TavenoDesk learn how you write',
    text: 'It reads your own sent mail on this computer and writes the way you do. Settings, Profile, Your voice. Every draft after that sounds like you.',
    action: 'Open Profile',
    target: { screen: 'settings', tab: 'profile' },
    when: (f) => !f.voiceLearned && above_zero(f.accounts),
  },
  {
    id: 'approve-buyers',
    title: 'Buyers wait for you in the workspace until you approve them',
    text: "Nothing is written to anybody until you approve them there. Once approved, they arrive on the agent's Buyers tab here and a sequence can be drafted.",
    action: 'Open Agents',
    target: AGENTS,
    when: (f) => above_zero(f.agents) && is_zero(f.buyers),
  },
  {
    id: 'start-sequences',
    title: 'A drafted sequence sends nothing until you press Start',
    text: 'Open an agent, then Outreach. Written, waiting for you to start them is the group with your name on it. Read one, then start them.',
    action: 'Open Agents',
    target: AGENTS,
    when: (f) => above_zero(f.sequences) && is_zero(f.sent),
  },
  {
    id: 'daily-cap',
    title: 'The daily sending cap belongs to each mailbox',
    text: 'A new address starts low and warms up over weeks, which protects it. You can read and change the cap per mailbox under Home.',
    action: 'Open Home',
    target: { screen: 'home' },
    when: (f) => above_zero(f.sent),
  },
  {
    id: 'teach-agent',
    title: 'Teach an agent what it may and may not say',
    text: "On the agent's Tuning tab: who it sells to, hard rules, and material it can quote. Rules bind every email it writes.",
    action: 'Open Agents',
    target: AGENTS,
    when: (f) => above_zero(f.agents),
  },
  {
    id: 'widen-brief',
    title: 'A short week usually needs a different kind of buyer, not a bigger map',
    text: 'When an agent suggests widening its brief, tick the ones you want and press Approve, or press Not these so it stops suggesting them.',
    action: 'Open Agents',
    target: AGENTS,
    when: (f) => above_zero(f.agents),
  },
  {
    id: 'mcp',
    title: 'Your own AI can read this mailbox',
    text: 'Settings, MCP: one press connects every AI installed on this computer. It searches and reads here, on your machine, and sends nothing unless you say so.',
    action: 'Open MCP',
    target: { screen: 'settings', tab: 'connect' },
    when: (f) => f.mcpConnected !== true && above_zero(f.accounts),
  },
  {
    id: 'replies',
    title: 'A reply is a decision waiting on you',
    text: 'Open the agent, then Outreach. Waiting on your decision sits at the top. Interested, not now, or not interested each do something different, and not interested is permanent.',
    action: 'Open Agents',
    target: AGENTS,
    when: (f) => above_zero(f.sent),
  },
];

/** Whole days from 1970-01-01 to a local date "YYYY-MM-DD", the date taken as UTC midnight. */
export function day_number(local_date: string): number {
  const [y, m, d] = local_date.split('-').map(Number);
  return Math.floor(Date.UTC(y, m - 1, d) / 86_400_000);
}

/** The tip for a local date: of the applicable tips in table order, the one at day mod count. */
export function pick_next_step_tip(figures: TipFigures, local_date: string): NextStepTip | null {
  const applicable = NEXT_STEP_TIPS.filter((t) => t.when(figures));
  if (!applicable.length) return null;
  return applicable[day_number(local_date) % applicable.length];
}

/** Whether the tip card shows: hidden only on the date "Not today" was pressed. */
export const tip_shown = (hidden_on: string | null, local_date: string) => hidden_on !== local_date;
