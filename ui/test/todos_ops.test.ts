import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ChatRequest, MessageDto } from '../src/bridge/records';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { reset_mail_state, mail } from '../src/mail/state';
import { current_candidates, prepare_replies, reset_todos_state, set_triage, todos, triage_soon } from '../src/mail/todos/prepare';
import { reset_shell_state, shell } from '../src/shell/state';
import { seams } from '../src/shell/seams';
import { opps, reset_opportunities } from '../src/assistant/opportunities/opportunities';
import { drive as drive_clock } from './drive';
import { msg } from './mail_fixture';
import { install_stand_in, not_available, settle, type StandIn } from './stand_in';

let bridge: StandIn;
let clock: ManualClock;
const drive = <T>(p: Promise<T>) => drive_clock(clock, p);

/** Six people who need an answer, each in a conversation of their own. */
function seed(n: number): MessageDto[] {
  const rows = Array.from({ length: n }, (_, i) =>
    msg({ id: i + 1, uid: i + 1, from_addr: `buyer${i + 1}@farm.test`, name: `Buyer ${i + 1}`, thread_key: `t${i + 1}`, subject: `Tins ${i + 1}` }),
  );
  shell.messages.value = Object.fromEntries(rows.map((r) => [r.id, r]));
  mail.todo_ids.value = rows.map((r) => r.id);
  return rows;
}

beforeEach(() => {
  reset_shell_state();
  reset_mail_state();
  reset_todos_state();
  clock = new ManualClock();
  install_clock(clock);
  shell.view.value = 'todos';
  shell.triage_on.value = false;
  bridge = install_stand_in({
    ai_has_key: () => true,
    get_setting: () => null,
    get_message: (a) => ({ ...shell.messages.value[a.id as number]!, body_text: 'Could you quote 20 t? Call me on 555 0100.' }),
    ai_chat: () => ({ text: 'Thank you, the price follows shortly.\n\nBest regards,' }),
    save_auto_draft: () => null,
  });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const stored = () => bridge.calls.filter((c) => c.cmd === 'save_auto_draft');

describe('prepare_replies', () => {
  it('eight candidates: six drafted in order, the button then counts two', async () => {
    seed(8);
    await drive(prepare_replies(false));
    expect(stored().map((c) => c.args.uid)).toStrictEqual([1, 2, 3, 4, 5, 6]);
    expect(stored()[0]!.args).toMatchObject({ accountId: 1, folder: 'INBOX', messageId: '<m1@test>' });
    expect(current_candidates().map((m) => m.id)).toStrictEqual([7, 8]);
    expect(shell.toast.value).toMatchObject({ kind: 'ok', text: 'TavenoDesk prepared 6 replies.', action: { label: 'Review the first' } });
    const req = bridge.calls.find((c) => c.cmd === 'ai_chat')!.args.req as ChatRequest;
    expect(req.messages[1]!.content).toContain('From: Buyer 1\nSubject: Tins 1\nDate: ');
    expect(todos.running.value).toBe(false);
  });
  it('one of six failing counts the five stored', async () => {
    seed(6);
    let n = 0;
    bridge.handlers.ai_chat = () => (++n === 3 ? Promise.reject('Error: llm error: bad_token') : { text: 'Thanks, more soon.' });
    await drive(prepare_replies(false));
    expect(stored()).toHaveLength(5);
    expect(shell.toast.value?.text).toBe('TavenoDesk prepared 5 replies.');
  });
  it('all failing: the asked run names the first error, the automatic one shows nothing', async () => {
    seed(6);
    bridge.handlers.ai_chat = () => Promise.reject('Error: network error: connection refused');
    await drive(prepare_replies(false));
    expect(shell.toast.value).toMatchObject({ kind: 'err', text: "TavenoDesk couldn't prepare replies just now: network error: connection refused" });
    shell.toast.value = null;
    await drive(prepare_replies(true));
    expect(shell.toast.value).toBeNull();
    expect(stored()).toHaveLength(0);
  });
  it('a store that is not there yet keeps nothing and says so', async () => {
    seed(2);
    bridge.handlers.save_auto_draft = not_available('save_auto_draft');
    await drive(prepare_replies(false));
    expect(shell.toast.value?.text).toBe("TavenoDesk couldn't prepare replies just now: This part of TavenoDesk isn't available yet (save_auto_draft).");
    expect(todos.prepared.value).toStrictEqual({});
  });
  it('no key: asked shows the unavailable text, automatic nothing; no candidates: the asked run says so', async () => {
    seed(1);
    bridge.handlers.ai_has_key = () => false;
    await drive(prepare_replies(true));
    expect(shell.toast.value).toBeNull();
    await drive(prepare_replies(false));
    expect(shell.toast.value?.text).toBe("TavenoDesk couldn't reach the AI just now. Check your connection.");
    bridge.handlers.ai_has_key = () => true;
    shell.messages.value = { 1: msg({ id: 1, from_addr: 'newsletter@shop.test' }) };
    await drive(prepare_replies(false));
    expect(shell.toast.value?.text).toBe('Every to-do already has a prepared reply.');
    expect(bridge.names()).not.toContain('ai_chat');
  });
});

describe('triage', () => {
  it('runs 200 ms after the last change, a newer change cancelling; FYI rows are no candidates', async () => {
    seed(3);
    shell.triage_on.value = true;
    bridge.handlers.triage_todos = () => [{ id: 2, label: 'fyi', reason: 'receipt' }];
    triage_soon();
    await clock.advance(150);
    triage_soon();
    await clock.advance(150);
    await settle();
    expect(bridge.names().filter((n) => n === 'triage_todos')).toHaveLength(0);
    await clock.advance(60);
    await settle(6);
    expect(bridge.names().filter((n) => n === 'triage_todos')).toHaveLength(1);
    expect(current_candidates().map((m) => m.id)).toStrictEqual([1, 3]);
  });
  it('a refused switch write puts the old value back with its toast', async () => {
    shell.triage_on.value = true;
    bridge.handlers.set_setting = () => Promise.reject('Error: database error: disk I/O error');
    await set_triage(false);
    expect(shell.triage_on.value).toBe(true);
    expect(shell.toast.value?.text).toBe("Couldn't save that setting: database error: disk I/O error");
  });
});

describe('a reply going out', () => {
  it('forgets the prepared draft of its message and trims the opportunities it answers, both through the one seam', async () => {
    const rows = seed(3);
    reset_opportunities();
    todos.prepared.value = { '1:INBOX:1': 'a', '1:INBOX:2': 'b' };
    const o = (email: string, msgId: number | null) => ({ name: '', email, why: '', action: '', priority: 'medium', msgId });
    opps.list.value = [o('x@farm.test', 1), o('buyer3@farm.test', null), o('z@farm.test', 2)];
    await seams.reply_went_out(rows[0]!, new Set(['buyer3@farm.test']));
    expect(todos.prepared.value).toStrictEqual({ '1:INBOX:2': 'b' });
    expect(opps.list.value.map((x) => x.email)).toStrictEqual(['z@farm.test']);
  });
});
