// The outreach operations wired to a stand-in bridge: pre-drafting waiting replies, the second
// run of one buyer, and the send batches panel's ticks and timers.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as agents_state from '../src/agents/state';
import type { LeadDto, SequenceDto } from '../src/bridge/records';
import { install_clock, ManualClock, system_clock } from '../src/lib/clock';
import { todos } from '../src/mail/todos/prepare';
import { BatchesPanel, batches, batches_error, action_error, ticked } from '../src/outreach/BatchesPanel';
import { BouncePauseCards } from '../src/outreach/ReplyCard';
import { bounce_pauses, load_bounce_pauses } from '../src/outreach/reply_ops';
import { has_linked_draft, predraft_replies, reset_reply_caches } from '../src/outreach/reply_ops';
import * as co from '../src/outreach/conversation_ops';
import { can_replan, replan_copy, replan_outreach, second_run_touches } from '../src/outreach/second_run_ops';
import * as os from '../src/outreach/state';
import { leads, sequences } from '../src/outreach/store';
import { reset_seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, not_available, settle, type Handler, type StandIn } from './stand_in';
import { agent_card, lead as base_lead, sequence as base_sequence, template as base_template, touch } from '../screens/outreach_fixtures.mjs';

const NOW = Date.UTC(2026, 0, 15, 12, 0, 0); // a Thursday
const DAY = 86_400;
let bridge: StandIn;
let clock: ManualClock;

const AGENT = agent_card({ name: 'Lyon wine', languages: ['English'] });
const lead = (id: number, over: Partial<LeadDto> = {}) => base_lead(id, { name: `Buyer ${id}`, company: `Shop ${id}`, status: 'in_sequence', ...over });
const sequence = (id: number, over: Partial<SequenceDto> = {}) =>
  base_sequence(id, {
    status: 'replied',
    created_at: 0,
    touches: [touch(id * 10, 1, { subject: 'Hello', body: 'First', status: 'sent', send_at: NOW / 1000 - 50 * DAY, sent_at: NOW / 1000 - 50 * DAY, attempts: 1 })],
    ...over,
  });
const message = (id: number) => ({
  id,
  account_id: 1,
  folder: 'INBOX',
  uid: id,
  message_id: `<m${id}@shop.test>`,
  name: `Buyer ${id}`,
  from_addr: `b${id}@shop.test`,
  subject: 'Re: Hello',
  snippet: '',
  date_ts: NOW / 1000 - 3600,
  body_text: 'Could you send me your price list?',
  body_html: null,
});
const template = (step: number, body: string) => base_template(step, { subject: `S${step}`, body });

function desk(extra: Record<string, Handler> = {}) {
  bridge = install_stand_in({
    get_setting: () => null,
    ai_has_key: () => true,
    find_lead_reply: ({ email }) => 1000 + Number(String(email).slice(1).split('@')[0]),
    get_message: ({ id }) => message(Number(id)),
    ai_chat: ({ req }) => {
      const r = req as { feature: string };
      return { text: r.feature === 'reply-kind' ? '{"kind":"yes","when":null}' : 'Thanks, here it is.', inputTokens: 1, outputTokens: 1 };
    },
    save_auto_draft: () => null,
    list_sequences: () => sequences.value,
    list_leads: () => leads.value,
    list_pinned_files: () => [],
    ...extra,
  });
}

beforeEach(() => {
  reset_shell_state();
  reset_seams();
  reset_reply_caches();
  os.reset_outreach_state();
  todos.prepared.value = {};
  clock = new ManualClock(NOW);
  install_clock(clock);
  agents_state.agents.value = [AGENT];
});
afterEach(() => {
  bridge?.uninstall();
  install_clock(system_clock);
});

describe('pre-drafting', () => {
  it('prepares four per load and the fifth at the next', async () => {
    desk();
    const list = [1, 2, 3, 4, 5].map((i) => sequence(i));
    sequences.value = list;
    leads.value = list.map((s) => lead(s.lead_id));
    await predraft_replies(list);
    expect(bridge.calls.filter((c) => c.cmd === 'save_auto_draft').map((c) => c.args.uid)).toEqual([1001, 1002, 1003, 1004]);
    expect(has_linked_draft(list[0])).toBe(true);
    await predraft_replies(list);
    expect(bridge.calls.filter((c) => c.cmd === 'save_auto_draft').map((c) => c.args.uid)).toEqual([1001, 1002, 1003, 1004, 1005]);
  });

  it('links a draft already prepared for the reply instead of writing one', async () => {
    desk();
    const s = sequence(1);
    todos.prepared.value = { '1:INBOX:1001': 'Written earlier' };
    await predraft_replies([s]);
    expect(bridge.names()).not.toContain('save_auto_draft');
    expect(has_linked_draft(s)).toBe(true);
  });

  it('chases a later reply at 09:00 local on its day, and not one in the past', async () => {
    for (const [when, want] of [
      ['2026-03-01', [Date.UTC(2026, 2, 1, 9) / 1000]],
      ['2026-01-10', []],
    ] as const) {
      reset_reply_caches();
      bridge?.uninstall();
      desk({
        ai_chat: ({ req }) => ({
          text: (req as { feature: string }).feature === 'reply-kind' ? `{"kind":"later","when":"${when}"}` : 'Noted.',
          inputTokens: 1,
          outputTokens: 1,
        }),
        set_lead_followup: () => null,
      });
      await predraft_replies([sequence(1)]);
      expect(bridge.calls.filter((c) => c.cmd === 'set_lead_followup').map((c) => c.args.at)).toEqual(want);
    }
  });

  it('prepares nothing when switched off or when the model cannot be reached', async () => {
    desk({ get_setting: ({ key }) => (key === 'agent_reply_predraft' ? '0' : null) });
    await predraft_replies([sequence(1)]);
    bridge.uninstall();
    desk({ ai_has_key: not_available('ai_has_key') });
    await predraft_replies([sequence(1)]);
    expect(bridge.names()).not.toContain('find_lead_reply');
  });
});

describe('one second run', () => {
  it('is the playbook copy on days 0 and 6 without research, and nothing for a hook playbook', async () => {
    desk();
    leads.value = [lead(1)];
    os.templates.value = [template(1, 'Hi there'), template(2, 'Again'), template(3, 'Last')];
    const got = await second_run_touches(sequence(1, { status: 'done' }));
    expect(got).toEqual({
      touches: [
        { step: 1, day_offset: 0, subject: 'S1', body: 'Hi there' },
        { step: 2, day_offset: 6, subject: 'S2', body: 'Again' },
      ],
      personalised: false,
    });
    os.templates.value = [template(1, '{HOOK} Hi'), template(2, 'Again')];
    expect((await second_run_touches(sequence(1, { status: 'done' }))).touches).toEqual([]);
  });

  it('refuses to replan a hook copy and calls nothing', async () => {
    desk({ replan_sequence: () => null });
    leads.value = [lead(1)];
    os.templates.value = [template(1, '{HOOK} Hi'), template(2, 'Again')];
    const s = sequence(1, { status: 'done' });
    expect(can_replan(replan_copy(s))).toBe(false);
    await replan_outreach(s);
    expect(bridge.names()).not.toContain('replan_sequence');
  });
});

describe('send batches panel', () => {
  const batch = (items: { draft_id: number; state: string }[]) => ({
    id: 7,
    label: 'Spring samples',
    state: 'awaiting',
    max_per_day: 20,
    start_at: null,
    created_at: 0,
    requested_by: null,
    approved_at: null,
    approved_by: null,
    next_send_at: null,
    items: items.map((i) => ({ reason: null, recipient: `r${i.draft_id}@x.test`, subject: 'S', first_line: null, mailbox: null, message_id: null, sent_at: null, bounced_at: null, ...i })),
  });

  it('keeps the ticks over the poll and the event, and stops both when it goes', async () => {
    const root = document.createElement('div');
    document.body.append(root);
    batches.value = [];
    ticked.value = new Map();
    desk({ batches_list: () => [batch([{ draft_id: 1, state: 'pending' }, { draft_id: 2, state: 'pending' }])] });
    await act(async () => render(<BatchesPanel />, root));
    for (let i = 0; i < 200 && !ticked.value.has(7); i++) await settle(1);
    expect([...(ticked.value.get(7) ?? [])]).toEqual([1, 2]);
    ticked.value = new Map([[7, new Set([2])]]);
    await act(async () => clock.advance(60_000));
    await settle();
    const loads_now = () => bridge.calls.filter((c) => c.cmd === 'batches_list').length;
    expect(loads_now()).toBe(2);
    // The subscription is made when the panel mounts; an event before it is in place is lost,
    // so the event is sent again until one lands.
    for (let i = 0; i < 200 && loads_now() < 3; i++) {
      bridge.emit('batches-updated');
      await settle(5);
    }
    const loads = loads_now();
    expect(loads).toBe(3);
    expect([...(ticked.value.get(7) ?? [])]).toEqual([2]);
    await act(async () => render(null, root));
    await act(async () => clock.advance(180_000));
    bridge.emit('batches-updated');
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'batches_list').length).toBe(loads);
    root.remove();
  });

  const click = async (root: HTMLElement, label: string) => {
    const b = [...root.querySelectorAll('button')].find((x) => x.textContent === label);
    if (!b) throw new Error(`no button ${label}`);
    await act(async () => b.click());
    await settle(5);
  };
  const mount = async (handlers: Record<string, Handler>) => {
    const root = document.createElement('div');
    document.body.append(root);
    batches.value = [];
    batches_error.value = '';
    action_error.value = '';
    ticked.value = new Map();
    desk(handlers);
    await act(async () => render(<BatchesPanel />, root));
    for (let i = 0; i < 200 && !root.querySelector('.oq-batch'); i++) await settle(1);
    return root;
  };

  it('approves the kept drafts; untick all disables approving; a refusal shows in the action line', async () => {
    let refuse = false;
    const root = await mount({
      batches_list: () => [batch([{ draft_id: 1, state: 'pending' }, { draft_id: 2, state: 'pending' }, { draft_id: 3, state: 'pending' }])],
      batch_approve: () => (refuse ? Promise.reject('This batch is not waiting for approval.') : null),
    });
    expect(root.querySelector('.oq-batch-title')?.textContent).toBe('Your AI asks to send 3 emails: Spring samples');
    await click(root, 'Review the list');
    expect(root.textContent).toContain('3 of 3 ticked');
    await click(root, 'Untick all');
    const approve = () => [...root.querySelectorAll('button')].find((b) => b.textContent?.startsWith('Approve and send'))!;
    expect(approve().disabled).toBe(true);
    await click(root, 'Tick all');
    const box = root.querySelector<HTMLInputElement>('input[aria-label="Send to r3@x.test"]')!;
    await act(async () => box.click());
    await click(root, 'Approve and send 2');
    expect(bridge.calls.filter((c) => c.cmd === 'batch_approve').map((c) => c.args)).toEqual([{ batchId: 7, keep: [1, 2] }]);
    refuse = true;
    await click(root, 'Approve and send 2');
    expect(root.querySelector('.oq-batch-error')?.textContent).toBe('This batch is not waiting for approval.');
    await act(async () => render(null, root));
    root.remove();
  });

  it('keeps the last list when a load fails', async () => {
    let fail = false;
    const root = await mount({ batches_list: () => (fail ? Promise.reject('store busy') : [batch([{ draft_id: 1, state: 'pending' }])]) });
    fail = true;
    await act(async () => clock.advance(60_000));
    for (let i = 0; i < 200 && !root.querySelector('.oq-batches-error'); i++) await settle(1);
    expect(root.querySelector('.oq-batches-error')?.textContent).toBe('Could not read the email batches your AI asked to send: store busy');
    expect(root.querySelector('.oq-batch-title')).not.toBeNull();
    await act(async () => render(null, root));
    root.remove();
  });
});

describe('paused mailboxes', () => {
  it('shows each pause, turns it back on, and says why it could not', async () => {
    let fail = false;
    let release: () => void = () => {};
    desk({
      mailbox_bounce_pauses: () => [{ address: 'me@work.test', conversations: 40, bounced: 3 }],
      resume_mailbox_after_bounces: () =>
        fail ? Promise.reject('not paused') : new Promise<null>((r) => (release = () => r(null))),
    });
    await load_bounce_pauses();
    const root = document.createElement('div');
    document.body.append(root);
    await act(async () => render(<BouncePauseCards />, root));
    expect(root.querySelector('.oq-bounce-pause-title')?.textContent).toBe('me@work.test is paused: too many emails bounced');
    const button = () => root.querySelector('button')!;
    await act(async () => button().click());
    await settle(3);
    expect([button().textContent, button().disabled]).toEqual(['Turning it back on…', true]);
    release();
    await settle(5);
    expect(bridge.calls.filter((c) => c.cmd === 'resume_mailbox_after_bounces').map((c) => c.args)).toEqual([{ address: 'me@work.test' }]);
    fail = true;
    await act(async () => button().click());
    await settle(5);
    expect(shell.toast.value?.text).toBe("Couldn't resume me@work.test: not paused");
    expect(bounce_pauses.value).toHaveLength(1);
    await act(async () => render(null, root));
    root.remove();
  });
});

describe('bulk actions', () => {
  it('asks for the agent before a move and touches nothing', async () => {
    desk({ set_lead_agent: () => null, delete_sequence: () => null });
    sequences.value = [sequence(1, { status: 'draft' })];
    co.reset_conversation_state();
    co.ticked.value = new Set([1]);
    await co.run_bulk('move');
    expect(shell.toast.value?.text).toBe('Pick the agent to move them to first.');
    expect(bridge.names().filter((n) => n === 'set_lead_agent' || n === 'delete_sequence')).toEqual([]);
  });

  it('counts a rewrite without research as a failure with its reason', async () => {
    desk({ list_sequences: () => sequences.value });
    const s = sequence(1, { status: 'draft', touches: [{ ...sequence(1).touches[0], status: 'pending', sent_at: null }] });
    sequences.value = [s];
    leads.value = [lead(1)];
    co.reset_conversation_state();
    co.ticked.value = new Set([1]);
    co.rewrite_language.value = 'French';
    await co.run_bulk('rewrite');
    expect(shell.toast.value).toEqual({
      kind: 'err',
      text: 'Rewrote 0 drafts in French. Read them before you start them; nothing was sent. 1 could not be done: no research to write from.',
    });
  });
});
