// The pipeline review as it runs: what is asked, the toasts, and what "Do it" does per action.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentCard, SequenceDto } from '../src/bridge/records';
import * as agent_state from '../src/agents/state';
import { apply_suggestion, dismiss_suggestion, pipeline_review, review } from '../src/home/PipelineReview';
import { sequences } from '../src/outreach/store';
import { provide, reset_seams } from '../src/shell/seams';
import { shell } from '../src/shell/state';
import { install_stand_in, type StandIn } from './stand_in';

const toasts: [string, string][] = [];
vi.mock('../src/shell/navigation', async (original) => ({
  ...(await original<typeof import('../src/shell/navigation')>()),
  show_toast: (kind: string, text: string) => void toasts.push([kind, text]),
}));

const card = { id: 'a1', name: 'Ridge', emails: ['mine@x.test'], products: 'Natural wine', audience: 'Wine bars' } as AgentCard;
const seq = (id: number, lead_id: number, email: string, status: string, agent_id: string | null = 'a1') =>
  ({ id, lead_id, lead_email: email, lead_name: '', lead_company: '', pathway: 'general', status, touches: [], agent_id }) as unknown as SequenceDto;

let bridge: StandIn;
let chat_text = '[]';
beforeEach(() => {
  toasts.length = 0;
  review.list.value = null;
  shell.agent_name.value = 'Moxel';
  agent_state.agents.value = [card];
  agent_state.open_agent_card.value = card;
  sequences.value = [seq(1, 11, 'a@x.test', 'draft'), seq(2, 12, 'b@x.test', 'replied'), seq(3, 13, 'mine@x.test', 'active', null), seq(4, 14, 'other@x.test', 'draft', 'b2')];
  bridge = install_stand_in({ ai_has_key: () => true, ai_chat: () => ({ text: chat_text }) });
});
afterEach(() => {
  bridge.uninstall();
  reset_seams();
});

const asked = () => bridge.calls.filter((c) => c.cmd === 'ai_chat').map((c) => c.args.req as Record<string, unknown>);

describe('pipeline review', () => {
  it('reads the open agent\'s sequences with temperature 0 and 1500 tokens, and drops another agent\'s lead', async () => {
    chat_text = '```json\n[{"lead_id":11,"action":"start","why":"Written."},{"lead_id":14,"action":"stop","why":"x"},{"lead_id":12}]\n```';
    await pipeline_review('a1');
    const [req] = asked();
    expect(req).toMatchObject({ feature: 'pipeline-review', temperature: 0, maxTokens: 1500 });
    const user = (req.messages as { content: string }[])[1].content;
    expect(user.split('\n').map((l) => l.split(' · ')[0])).toEqual(['CURRENT PIPELINE:', 'lead_id=11', 'lead_id=12', 'lead_id=13']);
    expect((req.messages as { content: string }[])[0].content).toContain('what Ridge sells');
    // lead 12 has no action: "wait", dropped; lead 14 belongs to another agent.
    expect(review.list.value).toEqual({ agent_id: 'a1', items: [{ lead_id: 11, action: 'start', why: 'Written.' }] });
    expect(toasts).toEqual([]);
  });

  it.each([
    ['an empty answer', '[]', ['ok', 'Moxel reviewed your pipeline. Nothing needs you right now.']],
    ['prose that is no JSON', 'I could not decide.', ['err', expect.stringMatching(/^Moxel couldn't review the pipeline: /)]],
  ])('%s toasts', async (_, text, toast) => {
    chat_text = text;
    await pipeline_review('a1');
    expect(toasts).toEqual([toast]);
    expect(review.busy.value).toBe(false);
  });

  it('no key: the unavailable toast and no model call; no sequences: the agent is named', async () => {
    bridge.handlers.ai_has_key = () => false;
    await pipeline_review('a1');
    expect(toasts).toEqual([['err', "Moxel couldn't reach the AI just now. Check your connection."]]);
    expect(asked()).toEqual([]);
    toasts.length = 0;
    sequences.value = [];
    await pipeline_review('a1');
    expect(toasts).toEqual([['err', 'Ridge has no sequences yet, so there is nothing to read.']]);
  });

  it('Do it runs each action on its sequence and takes it off the list; Not this one only drops it', async () => {
    const done: string[] = [];
    provide({
      start_sequence: async (id) => void done.push(`start ${id}`),
      stop_outreach: async (id) => void done.push(`stop ${id}`),
      draft_handoff: async (s) => void done.push(`handoff ${s.id}`),
    });
    const items = [
      { lead_id: 11, action: 'start', why: '' },
      { lead_id: 12, action: 'draft_handoff', why: '' },
      { lead_id: 12, action: 'escalate', why: '' },
      { lead_id: 13, action: 'stop', why: '' },
      { lead_id: 13, action: 'wait', why: '' },
      { lead_id: 11, action: 'start', why: 'kept' },
    ];
    review.list.value = { agent_id: 'a1', items: [...items] };
    for (const s of items.slice(0, 5)) await apply_suggestion(s);
    expect(done).toEqual(['start 1', 'handoff 2', 'handoff 2', 'stop 3']);
    dismiss_suggestion(items[5]);
    expect(review.list.value?.items).toEqual([]);
    expect(done).toHaveLength(4);
  });
});
