// The tips: one small dot at a time beside a control worth knowing. Which tip shows is a pure
// rule of the current place and the set of tips already put away (`tips_seen_v1`).
import { agent_tab } from '../agents/state';
import { get_setting, set_setting } from '../bridge/commands';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import { K, read_tips_seen } from '../bridge/stored_keys';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';

export interface Tip {
  id: string;
  place: string;
  title: string;
  body: string;
}

export const TIPS: readonly Tip[] = [
  {
    id: 'todos-prepare',
    place: 'todos',
    title: 'Replies, prepared for you',
    body: 'Prepare replies drafts answers to your top to-dos in your voice. Each one waits until you open it, and nothing is sent until you press Send.',
  },
  {
    id: 'mail-ask',
    place: 'mail',
    title: 'Ask about your mail',
    body: 'Ask in plain words: who wrote about prices last week, what a buyer asked for. Ctrl+K opens it from anywhere.',
  },
  {
    id: 'agents-build',
    place: 'agents',
    title: 'One agent, one market',
    body: 'Each agent looks for buyers in one market for one product, from the brief you give it. You decide who is written to before anything goes out.',
  },
  {
    id: 'agent-draft-all',
    place: 'agent:outreach',
    title: 'Draft first, then start',
    body: "Draft all writes a first email for each of this agent's buyers. Read and edit them; nothing goes out until you press Start.",
  },
  {
    id: 'agent-news',
    place: 'agent:tuning',
    title: 'A reason to write now',
    body: 'One line of news, like a show you stood at or stock that just landed. New emails may open on it until the last day you set. Dismiss it any time.',
  },
  {
    id: 'opps-reengage',
    place: 'opportunities',
    title: 'Conversations worth reopening',
    body: 'TavenoDesk reads your own mail for conversations that went quiet and are still worth something, and drafts the message that reopens them.',
  },
  {
    id: 'connect-ai',
    place: 'settings:connect',
    title: 'Your own AI, reading your mail',
    body: 'One press connects the AI apps on this computer to your mailbox. Your mail stays here, and nothing is sent unless you switch sending on and confirm each email.',
  },
];

export const tip_by_id = (id: string) => TIPS.find((t) => t.id === id) ?? null;

export function tip_place(view: string, agent_open: boolean, agent_tab: string, settings_tab: string): string {
  if (view === 'agents' && agent_open) return `agent:${agent_tab}`;
  if (view === 'settings') return `settings:${settings_tab}`;
  return view;
}

/** The first tip of the place not yet put away; none before the seen set was read. */
export function current_tip(place: string, seen: ReadonlySet<string> | null): string | null {
  if (!seen) return null;
  return TIPS.find((t) => t.place === place && !seen.has(t.id))?.id ?? null;
}

export const BUBBLE_W = 260;
const MARGIN = 12;

/** Where the bubble opens, from the dot's box and the window's size. */
export function bubble_position(
  dot: { left: number; top: number; bottom: number },
  win_w: number,
  win_h: number,
  up: boolean,
): { left: number; top?: number; bottom?: number } {
  const left = Math.min(Math.max(dot.left - MARGIN, MARGIN), win_w - BUBBLE_W - MARGIN);
  if (up) return { left, bottom: Math.max(win_h - dot.top + 8, MARGIN) };
  return { left, top: Math.min(dot.bottom + 8, win_h - 180) };
}

/** The shell's current tip id. */
export function shell_tip(): string | null {
  const s = shell;
  // The agent page keeps its open tab in its own state.
  const place = tip_place(s.view.value, s.agent_open.value, agent_tab.value, s.settings_tab.value);
  return current_tip(place, s.tips_seen.value);
}

export async function load_tips_seen(): Promise<void> {
  if (!is_desktop()) return;
  try {
    shell.tips_seen.value = new Set(read_tips_seen(await get_setting(K.tips_seen_v1)));
  } catch (e) {
    void client_log(`tips: unreadable saved list: ${error_text(e)}`);
    shell.tips_seen.value = new Set();
  }
}

export async function mark_tip_seen(id: string): Promise<void> {
  const s = shell;
  const next = new Set(s.tips_seen.value ?? []);
  next.add(id);
  s.tips_seen.value = next;
  if (!is_desktop()) return;
  try {
    await set_setting(K.tips_seen_v1, JSON.stringify([...next]));
  } catch (e) {
    show_toast('err', `Couldn't remember that tip was read: ${error_text(e)}`);
  }
}

export function reset_tips(): void {
  shell.tips_seen.value = new Set();
  if (is_desktop()) void set_setting(K.tips_seen_v1, '[]').catch(() => undefined);
  show_toast('ok', 'Tips are back. A small dot marks each one, beside the button it explains.');
}
