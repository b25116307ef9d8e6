// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { MessageDto } from '../src/bridge/records';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { answer_invite, invite, reset_invite, show_invite, type Decision } from '../src/mail/invite_ops';
import { mail, reset_mail_state } from '../src/mail/state';
import { provide, reset_seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, not_available, settle, type StandIn } from './stand_in';

const message = (over: Partial<MessageDto> = {}) =>
  ({ id: 5, account_id: 1, folder: 'INBOX', uid: 55, message_id: '<inv@test>', seen: false, invite: true, ...over }) as MessageDto;

let bridge: StandIn;
let calendar_reloads: number;
beforeEach(() => {
  reset_shell_state();
  reset_seams();
  reset_mail_state();
  reset_invite();
  install_clock(new ManualClock());
  calendar_reloads = 0;
  provide({ reload_calendar: async () => void calendar_reloads++ });
  bridge = install_stand_in({
    message_invite: () => ({ summary: 'Tasting day', organizer: 'ann@deli.test' }),
    rsvp_invite: () => null,
    mark_read: () => null,
    hide_from_todo: () => null,
    count_inbox_unread: () => 0,
  });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const logs = () => sent('client_log').map((a) => a.msg);

async function answer(m: MessageDto, decision: Decision) {
  shell.messages.value = { [m.id]: m };
  show_invite(m);
  await settle();
  expect(invite.info.value).toStrictEqual({ summary: 'Tasting day', organizer: 'ann@deli.test' });
  await answer_invite(m, decision);
  await settle();
}

describe('answering an invitation', () => {
  it.each([
    ['accept', 'Accepted', 'Accepted. In your calendar, and your reply is on its way ✓', 1],
    ['tentative', 'Tentative', 'Tentative. In your calendar, and your reply is on its way ✓', 1],
    ['decline', 'Declined', 'Declined, your reply was sent to the organiser ✓', 0],
  ] as const)('%s on an unread to-do: read, off the to-dos, the calendar reloaded %d time(s)', async (decision, word, text, reloads) => {
    await answer(message(), decision);
    expect(sent('rsvp_invite')).toStrictEqual([{ accountId: 1, folder: 'INBOX', uid: 55, decision }]);
    expect(invite.answer.value).toBe(word);
    expect(shell.toast.value).toStrictEqual({ kind: 'ok', text });
    expect(shell.messages.value[5]!.seen).toBe(true);
    expect(sent('mark_read')).toStrictEqual([{ accountId: 1, folder: 'INBOX', uid: 55, seen: true }]);
    expect(sent('hide_from_todo')).toStrictEqual([{ accountId: 1, folder: 'INBOX', uid: 55, messageId: '<inv@test>' }]);
    expect(mail.hidden.value.has('1:INBOX:55')).toBe(true);
    expect(calendar_reloads).toBe(reloads);
  });

  it('a read message is not marked again; the to-do seam not built is logged, the answer stands', async () => {
    bridge.handlers.hide_from_todo = not_available('hide_from_todo');
    await answer(message({ seen: true }), 'accept');
    expect(sent('mark_read')).toStrictEqual([]);
    expect(invite.answer.value).toBe('Accepted');
    expect(logs()).toContain("rsvp: could not clear the to-do: This part of TavenoDesk isn't available yet (hide_from_todo).");
    expect(mail.hidden.value.size).toBe(0);
  });

  it('a refused RSVP shows its toast and changes nothing else; a second press meanwhile is dropped', async () => {
    let fail: (e: string) => void = () => {};
    bridge.handlers.rsvp_invite = () => new Promise((_, reject) => (fail = reject));
    const m = message();
    shell.messages.value = { [m.id]: m };
    show_invite(m);
    await settle();
    const first = answer_invite(m, 'accept');
    await answer_invite(m, 'decline');
    await settle();
    fail('Error: smtp error: 550 refused');
    await first;
    expect(sent('rsvp_invite')).toHaveLength(1);
    expect(shell.toast.value).toStrictEqual({ kind: 'err', text: "Couldn't send your RSVP: smtp error: 550 refused" });
    expect([invite.answer.value, invite.busy.value, shell.messages.value[5]!.seen]).toStrictEqual([null, false, false]);
    expect(sent('hide_from_todo')).toStrictEqual([]);
    expect(calendar_reloads).toBe(0);
  });
});
