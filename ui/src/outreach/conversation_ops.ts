// The conversation list's page state and its bulk actions: the agent filter, the page, the open
// conversation, the ticked rows with the open confirmation, and running one action over the
// ticked sequences that qualify, tested again against the list as it is when the action runs.
import { signal } from '@preact/signals';
import * as agents_state from '../agents/state';
import { delete_sequence, set_lead_agent, set_lead_outcome, set_sequence_status } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import type { SequenceDto } from '../bridge/records';
import { show_toast } from '../shell/navigation';
import { bulk_summary, PICK_AGENT_TEXT, qualifies, rewrite_failure, type BulkAction, type Confirmation } from './conversations';
import { prefetch_replies } from './reply_ops';
import { rewrite_draft, sequence_owner } from './sequences';
import * as os from './state';
import { load_leads, load_sequences, sequences } from './store';
import { outreach_language } from './writer';

/** "all", "manual" or an agent id. */
export const filter = signal<string>('all');
export const page = signal(1);
export const ticked = signal<ReadonlySet<number>>(new Set());
export const confirming = signal<Confirmation | null>(null);
export const move_to = signal<string>('');
export const rewrite_language = signal<string>('');
export const running = signal<BulkAction | null>(null);
export const show_detail = signal(false);

/** The sequences of the filter. */
export function filtered(list: readonly SequenceDto[], f: string): SequenceDto[] {
  if (f === 'all') return [...list];
  if (f === 'manual') return list.filter((s) => !sequence_owner(s));
  return list.filter((s) => sequence_owner(s)?.id === f);
}

/** Opening the tab: the agent's list, no conversation open, page 1, a fresh load and the replies. */
export async function open_tab(agent_id: string): Promise<void> {
  filter.value = agent_id;
  os.outreach_agent.value = agent_id;
  // A conversation opened from elsewhere opens the tab and is marked at the same moment; that
  // one stays open, any other closes.
  if (os.focused_conversation.value === null || os.focused_conversation.value !== os.open_conversation_id.value)
    os.open_conversation_id.value = null;
  page.value = 1;
  await load_sequences();
  await prefetch_replies();
}

export function set_ticks(next: ReadonlySet<number>, close_confirmation = true): void {
  ticked.value = next;
  if (close_confirmation) confirming.value = null;
}

export function toggle_tick(id: number): void {
  const next = new Set(ticked.value);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  set_ticks(next);
}

async function run_one(action: BulkAction, s: SequenceDto, language: string): Promise<string | null> {
  switch (action) {
    case 'pause':
      await set_sequence_status(s.id, 'paused');
      return null;
    case 'resume':
      await set_sequence_status(s.id, 'active');
      return null;
    case 'stop':
      await set_sequence_status(s.id, 'stopped');
      return null;
    case 'delete':
      await delete_sequence(s.id);
      return null;
    case 'rewrite':
      return rewrite_failure(await rewrite_draft(s, language));
    case 'move':
      if (s.status === 'draft') await delete_sequence(s.id);
      await set_lead_agent(s.lead_id, move_to.value);
      return null;
    case 'never':
      await set_lead_outcome(s.lead_id, 'not_interested');
      return null;
  }
}

/** Runs one bulk action over the ticked sequences that qualify, then reports for 8 seconds. */
export async function run_bulk(action: BulkAction): Promise<void> {
  if (running.value !== null) return;
  const ids = ticked.value;
  const count = ids.size;
  if (action === 'move' && !move_to.value) return show_toast('err', PICK_AGENT_TEXT);
  const f = filter.value;
  const language = rewrite_language.value || (f !== 'all' && f !== 'manual' ? outreach_language(f) : '');
  running.value = action;
  const c = { ticked: count, qualifying: 0, done: 0, failed: 0, first_failure: '' };
  try {
    const now = sequences.value.filter((s) => ids.has(s.id) && qualifies(action, s));
    c.qualifying = now.length;
    for (const s of now) {
      try {
        const failure = await run_one(action, s, language);
        if (failure) {
          c.failed++;
          if (!c.first_failure) c.first_failure = failure;
        } else c.done++;
      } catch (e) {
        c.failed++;
        if (!c.first_failure) c.first_failure = error_text(e);
      }
    }
    await Promise.all([load_sequences(), load_leads()]);
    ticked.value = new Set();
    confirming.value = null;
    const agent_name = (agents_state.agents.value ?? []).find((a) => a.id === move_to.value)?.name ?? null;
    const t = bulk_summary(action, c, { language, agent_name });
    show_toast(t.kind, t.text, 8000);
  } finally {
    running.value = null;
  }
}

/** Back to a fresh page (tests). */
export function reset_conversation_state(): void {
  filter.value = 'all';
  page.value = 1;
  ticked.value = new Set();
  confirming.value = null;
  move_to.value = '';
  rewrite_language.value = '';
  running.value = null;
  show_detail.value = false;
}
