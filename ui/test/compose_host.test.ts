import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SendInput } from '../src/bridge/records';
import {
  close_slot,
  compose,
  open_compose_with_assistant,
  open_draft,
  open_new,
  open_reply,
  open_slot,
  open_to_list,
  open_to_person,
  outbox_count,
  reset_compose,
  schedule,
  slot_draft_changed,
  submit,
} from '../src/compose/host';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, not_available, settle, type StandIn } from './stand_in';
import { msg } from './mail_fixture';

let clock: ManualClock;
let bridge: StandIn;

beforeEach(() => {
  reset_shell_state();
  reset_compose();
  clock = new ManualClock();
  install_clock(clock);
  bridge = install_stand_in({ list_outbox: () => [], list_drafts: () => [], set_open_drafts: () => null });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
  vi.restoreAllMocks();
});

const input = (over: Partial<SendInput> = {}): SendInput => ({
  account_id: 1,
  to: 'ann@x.co',
  cc: null,
  bcc: null,
  subject: 'Hello',
  body: 'Hi',
  html: 'Hi',
  in_reply_to: null,
  attachments: [],
  from_alias: null,
  ...over,
});
const sent = () => bridge.calls.filter((c) => c.cmd === 'send_message').map((c) => (c.args.input as SendInput).to);
const run = async (ms: number) => {
  await clock.advance(ms);
  await settle(6);
};

describe('the open drafts the backend is told', () => {
  it('only a changed sorted set is sent, and a failed call is sent again at the next change', async () => {
    let fail = true;
    bridge.handlers.set_open_drafts = () => (fail ? Promise.reject('store locked') : null);
    const a = open_slot({ draftId: 9 });
    await settle();
    fail = false;
    open_slot({ draftId: 3 });
    await settle();
    const b = shell.compose_windows.value[1]!.id;
    slot_draft_changed(b, 3);
    open_slot({ draftId: 9 });
    close_slot(a);
    await settle();
    const told = bridge.calls.filter((c) => c.cmd === 'set_open_drafts').map((c) => c.args.ids);
    expect(told).toEqual([[9], [3, 9], [3]]);
  });

  it('a window holding the draft or answering the message is raised instead of opened twice', () => {
    const target = { account_id: 1, folder: 'INBOX', uid: 5 };
    open_slot({}, target);
    open_slot({});
    open_slot({ subject: 'again' }, target);
    expect(shell.compose_windows.value.map((s) => [s.id, s.raise])).toEqual([
      [2, 0],
      [1, 1],
    ]);
  });
});

describe('sending', () => {
  it('a second send within the undo window sends the first at once; Undo reopens only the second', async () => {
    bridge.handlers.send_message = () => '<x@test>';
    submit(open_slot({}), null, input({ to: 'first@x.co' }), null, null, Promise.resolve(null));
    await run(2000);
    expect(sent()).toEqual([]);
    submit(open_slot({}), null, input({ to: 'second@x.co' }), null, null, Promise.resolve(7));
    await run(0);
    expect(sent()).toEqual(['first@x.co']);
    expect(shell.toast.value?.action?.label).toBe('Undo');
    shell.toast.value!.action!.run();
    await run(0);
    expect(shell.compose_windows.value.map((s) => [s.prefill.to, s.prefill.draftId])).toEqual([['second@x.co', 7]]);
    await run(10_000);
    expect(sent()).toEqual(['first@x.co']);
  });

  it('the draft goes after a send only once the running save answered its id', async () => {
    bridge.handlers.send_message = () => '<x@test>';
    bridge.handlers.delete_draft = () => null;
    let answer!: (id: number) => void;
    submit(open_slot({}), null, input(), null, null, new Promise((r) => (answer = r)));
    await run(6000);
    expect(sent()).toEqual(['ann@x.co']);
    expect(bridge.names()).not.toContain('delete_draft');
    answer(41);
    await run(0);
    expect(bridge.calls.find((c) => c.cmd === 'delete_draft')?.args).toEqual({ id: 41, outcome: 'sent', messageId: '<x@test>' });
  });

  it('a failed send reopens the message with its draft and keeps the draft', async () => {
    bridge.handlers.send_message = () => Promise.reject('Error: 554 refused');
    submit(open_slot({}), { account_id: 1, folder: 'INBOX', uid: 3 }, input({ in_reply_to: '<m@x>' }), null, null, Promise.resolve(12));
    await run(6000);
    expect(shell.toast.value?.text).toBe('Send failed. Your draft is reopened.');
    const [slot] = shell.compose_windows.value;
    expect(slot!.prefill).toMatchObject({ to: 'ann@x.co', draftId: 12, inReplyTo: '<m@x>' });
    expect(slot!.keys).toEqual(['d12', 'r1:INBOX:3']);
    expect(bridge.names()).not.toContain('delete_draft');
  });

  it('individual copies: a failed one keeps the draft and reopens a window for the failed address only', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    bridge.handlers.send_message = (a) => ((a.input as SendInput).to === 'b@x.co' ? Promise.reject('refused') : '<x@test>');
    bridge.handlers.delete_draft = () => null;
    submit(open_slot({}), null, input({ to: '' }), null, ['a@x.co', 'b@x.co', 'c@x.co'], Promise.resolve(5));
    await run(0);
    expect(sent()).toEqual(['a@x.co', 'b@x.co', 'c@x.co']);
    for (const c of bridge.calls.filter((c) => c.cmd === 'send_message')) expect(c.args.input).toMatchObject({ cc: null, bcc: null, in_reply_to: null });
    expect(shell.toast.value).toMatchObject({ kind: 'err', text: 'Sent 2 of 3 individual emails, some failed' });
    expect(bridge.names()).not.toContain('delete_draft');
    expect(shell.compose_windows.value.map((s) => [s.prefill.individualTo, s.prefill.draftId])).toEqual([[['b@x.co'], 5]]);

    submit(shell.compose_windows.value[0]!.id, null, input({ to: '' }), null, ['b@x.co'], Promise.resolve(5));
    bridge.handlers.send_message = () => '<x@test>';
    await run(0);
    expect(shell.toast.value).toMatchObject({ kind: 'ok', text: 'Sent 1 of 1 individual email ✓' });
    expect(bridge.calls.find((c) => c.cmd === 'delete_draft')?.args).toEqual({ id: 5, outcome: 'sent', messageId: null });
  });

  it('a reply from a saved draft marks the answered mail through its Message-ID; its failure only logs', async () => {
    bridge.handlers.send_message = () => '<x@test>';
    bridge.handlers.mark_reply_sent = () => Promise.reject('no such message');
    bridge.handlers.client_log = () => null;
    submit(open_slot({}), null, input({ in_reply_to: '<m9@x>', cc: 'Bo <bo@x.co>' }), null, null, Promise.resolve(null));
    await run(6000);
    expect(bridge.calls.find((c) => c.cmd === 'mark_reply_sent')?.args).toEqual({ accountId: 1, messageId: '<m9@x>' });
    expect(bridge.calls.find((c) => c.cmd === 'client_log')?.args.msg).toBe('mark reply sent failed: no such message');
    expect(bridge.names()).not.toContain('mark_answered');
    expect(shell.toast.value?.text).toBe('Message sent ✓');
  });

  it('a scheduled message goes to the outbox, then its draft goes and the toast names the time', async () => {
    bridge.handlers.schedule_message = () => null;
    bridge.handlers.delete_draft = () => null;
    const at = Date.UTC(2026, 0, 16, 8) / 1000;
    await schedule(open_slot({}), null, input({ html: '<img data-blocked-src="https://t.test/p.gif">' }), at, null, Promise.resolve(3));
    const call = bridge.calls.find((c) => c.cmd === 'schedule_message')!;
    expect(call.args.sendAt).toBe(at);
    expect((call.args.input as SendInput).html).toBe('<img src="https://t.test/p.gif">');
    expect(bridge.calls.find((c) => c.cmd === 'delete_draft')?.args).toEqual({ id: 3, outcome: 'sent', messageId: null });
    expect(shell.toast.value?.text).toBe('Scheduled for Fri, Jan 16, 8:00 AM');
    expect(shell.compose_windows.value).toEqual([]);
  });

  it('the outbox count leaves out the rows being sent', () => {
    const row = (status: 'pending' | 'sending' | 'failed') => ({ id: 1, account_id: 1, to_addrs: '', subject: '', send_at: 0, status, error: null, attach_count: 0 });
    expect(outbox_count([row('pending'), row('sending'), row('failed')])).toBe(2);
  });
});

describe('opening a saved draft', () => {
  it('reads the text first and the attachments after; falls back to the whole draft; names a failure', async () => {
    bridge.handlers.get_draft_text = () => ({ id: 4, account_id: 1, to: 'a@x.co', cc: null, bcc: null, subject: 'S', body: 'line\nhttps://x.y', html: null, in_reply_to: null, attachments: [], attach_count: 1, updated_at: 0 });
    bridge.handlers.get_draft_attachments = not_available('get_draft_attachments');
    bridge.handlers.get_draft = () => ({ id: 4, attachments: [{ filename: 'a.txt', mime: 'text/plain', data_b64: 'QQ==' }] });
    bridge.handlers.client_log = () => null;
    await open_draft(4);
    const [slot] = shell.compose_windows.value;
    expect(slot!.prefill).toMatchObject({ to: 'a@x.co', draftId: 4, ensureSignature: true, html: 'line<br><a href="https://x.y">https://x.y</a>' });
    expect(await slot!.attachmentsLater).toEqual([{ filename: 'a.txt', mime: 'text/plain', data_b64: 'QQ==' }]);
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'client_log')?.args.msg).toMatch(/^open draft id=4 ms=\d+ attachments=1$/);

    await open_draft(4);
    expect(shell.compose_windows.value).toHaveLength(1);
    expect(shell.compose_windows.value[0]!.raise).toBe(1);

    bridge.handlers.get_draft_text = not_available('get_draft_text');
    bridge.handlers.get_draft = not_available('get_draft');
    await open_draft(8);
    expect(shell.toast.value?.text).toBe("Couldn't open that draft");
    expect(shell.compose_windows.value).toHaveLength(1);
    expect(compose.pending.value).toBeNull();
  });
});

describe('opening modes', () => {
  const accounts = [
    { id: 1, name: 'Work', email: 'me@work.test', imap_host: 'imap.work.test', unread: 0 },
    { id: 2, name: 'Shop', email: 'sales@shop.test', imap_host: 'imap.shop.test', unread: 0 },
  ];
  const sig = (account_id: number, html: string) => ({ id: account_id, account_id, lang: 'en', name: '', html, is_default: true });
  beforeEach(() => {
    shell.accounts.value = accounts;
    compose.signatures.value = [sig(1, 'Work sig'), sig(2, 'Shop sig')];
  });
  const front = () => shell.compose_windows.value.at(-1)!;
  const m = msg({ account_id: 2, body_text: 'Hi', cc: 'bo@x.co' });
  const request = (over: Partial<Parameters<typeof open_reply>[0]> = {}) => ({
    mode: 'draft' as const,
    message: m,
    thread: [],
    attachments: [],
    instruction: null,
    scheduleAt: null,
    accountId: 2,
    ...over,
  });

  it.each<[string, () => Promise<void> | void, Record<string, unknown>, unknown]>([
    ['new message, the filtered account', () => ((shell.account_filter.value = 2), open_new(shell.account_filter.value)), { accountId: 2, html: '<br><br><div data-tvsig="1">Shop sig</div>' }, null],
    ['to a person by its sending address', () => open_to_person('ann@x.co', 'SALES@shop.test'), { accountId: 2, to: 'ann@x.co' }, null],
    ['to a person, else the filtered account', () => ((shell.account_filter.value = 2), open_to_person('ann@x.co')), { accountId: 2 }, null],
    ['to a list', () => open_to_list([{ name: 'Ann', email: 'ann@x.co' }, { name: 'bo@x.co', email: 'bo@x.co' }], false), { accountId: 1, to: 'me@work.test', bcc: 'Ann <ann@x.co>, bo@x.co', html: '' }, null],
    ['to a list, individually', () => open_to_list([{ name: 'Ann', email: 'ann@x.co' }], true), { individualTo: ['Ann <ann@x.co>'] }, null],
    ['a prepared reply to review', () => open_reply(request({ preparedDraft: 'Dear Ada' })), { preparedDraft: 'Dear Ada', showOriginal: true, replyAllCc: ['bo@x.co'] }, { account_id: 2, folder: 'INBOX', uid: 1 }],
    ['a reply with an instruction and a time', () => open_reply(request({ instruction: 'confirm Friday', scheduleAt: 1_800_000_000 })), { autoDraftReply: true, autoDraftInstruction: 'confirm Friday', scheduleAt: 1_800_000_000, inReplyTo: '<m1@test>' }, { account_id: 2, folder: 'INBOX', uid: 1 }],
    ['compose with the assistant, one person matching the name', async () => {
      bridge.handlers.people = () => [{ name: 'Ann Baker', email: 'ann@x.co' }];
      await open_compose_with_assistant('ann', 'Samples', 'offer samples');
    }, { accountId: 1, to: 'Ann Baker <ann@x.co>', subject: 'Samples', autoDraftCompose: true, resolvedRecipients: [{ name: 'Ann Baker', email: 'ann@x.co' }] }, null],
  ])('%s', async (_, open, want, target) => {
    await open();
    expect(front().prefill).toMatchObject(want);
    expect(front().replyTarget).toEqual(target);
    // A prepared reply is shown as it is, never drafted again.
    if ('preparedDraft' in want) expect(front().prefill.autoDraftReply).toBeUndefined();
  });

  it('a list without members opens nothing and says so', () => {
    open_to_list([], false);
    expect(shell.compose_windows.value).toEqual([]);
    expect(shell.toast.value?.text).toBe('This list has no members yet.');
  });
});
