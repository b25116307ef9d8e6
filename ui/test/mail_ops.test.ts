import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { MessageDto, SnoozedDto } from '../src/bridge/records';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { mail, reset_mail_state } from '../src/mail/state';
import {
  chase,
  dismiss_followup_row,
  load_followups,
  load_snoozed,
  snooze_followup_days,
  snooze_open_message,
  unsnooze,
} from '../src/mail/move_ops';
import { manage_open_message } from '../src/mail/reader_ops';
import { reload_inboxes, shown_rows } from '../src/mail/list_ops';
import { go_back_from_search, run_deep_search, search_for_person, search_from_palette } from '../src/mail/search_ops';
import { provide, reset_seams, type ReplyRequest } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, not_available, settle, type StandIn } from './stand_in';
import { NOW, msg } from './mail_fixture';

let bridge: StandIn;
let clock: ManualClock;
beforeEach(() => {
  reset_shell_state();
  reset_mail_state();
  reset_seams();
  clock = new ManualClock();
  install_clock(clock);
  bridge = install_stand_in({});
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const cache = (...ms: MessageDto[]) => {
  shell.messages.value = Object.fromEntries(ms.map((m) => [m.id, m]));
};

describe('a search word too long to search', () => {
  it('is not sent to the desk, and the panel says why', async () => {
    bridge.handlers.search_messages = () => [msg({ id: 9 })];
    bridge.handlers.search_messages_total = () => 1;
    bridge.handlers.search_server = () => 0;
    await search_from_palette('cheese ' + 'x'.repeat(300));
    await run_deep_search();
    await settle();
    expect(bridge.names().filter((n) => n.startsWith('search_'))).toStrictEqual([]);
    expect([mail.results.value, mail.total.value, mail.search_note.value]).toStrictEqual([
      [],
      0,
      'Search words can be at most 256 characters long. Search for a shorter piece of the long one.',
    ]);
    await search_from_palette('cheese');
    expect([mail.results.value, mail.search_note.value]).toStrictEqual([[9], '']);
  });
});

describe('the deep search', () => {
  it.each([
    ['a one-character query the servers never see', [] as unknown[], 0, 'No matches found across your mailboxes.'],
    ['a search that answers without its closing event', [{ account: 'Work', folder: 'INBOX', total: 2 }], 2, 'Found 2 matches across all mailboxes.'],
    ['a search that ends with its closing event', [{ done: true, total: 3 }], 3, 'Found 3 matches across all mailboxes.'],
  ])('ends on the page: %s', async (_case, events, stored, text) => {
    bridge.handlers.search_messages = () => [];
    bridge.handlers.search_messages_total = () => 0;
    bridge.handlers.search_server = () => {
      for (const e of events) bridge.emit('search-progress', e);
      return stored;
    };
    await search_from_palette('油');
    await run_deep_search();
    await settle();
    expect([mail.deep_text.value, mail.deep_running.value]).toStrictEqual([text, false]);
  });
});

describe('search from other screens', () => {
  it('"View their mail" from People comes back with "← Back to where you were"', async () => {
    bridge.handlers.search_messages = () => [msg({ id: 9, from_addr: 'bob@buyer.test' })];
    bridge.handlers.search_messages_total = () => 1;
    shell.view.value = 'people';
    shell.account_filter.value = 3;
    await search_for_person('bob@buyer.test');
    expect(mail.back.value).toStrictEqual({ screen: 'people', label: 'where you were' });
    expect([shell.view.value, shell.account_filter.value, shell.search_open.value, mail.results.value]).toStrictEqual(['mail', null, true, [9]]);
    mail.filters.value = { ...mail.filters.value, unread: true };
    go_back_from_search();
    expect([shell.view.value, shell.search_open.value, mail.results.value, mail.back.value, mail.filters.value.unread]).toStrictEqual([
      'people',
      false,
      null,
      null,
      false,
    ]);
  });
});

describe('follow-ups', () => {
  const quiet = msg({ id: 4, folder: 'Sent', subject: 'Samples', body_text: 'Samples', date_ts: clock_now_s() - 20 * 86_400 });
  function clock_now_s() {
    return Date.UTC(2026, 0, 15, 12, 0, 0) / 1000;
  }

  it('cards read their account, quiet days and preview; one equal to its subject shows none', async () => {
    shell.accounts.value = [{ id: 1, name: 'Work', email: 'me@work.test', imap_host: 'h', unread: 0 }];
    bridge.handlers.list_followups = () => [quiet, msg({ id: 5, subject: 'Price list', body_html: '<p>Did you see it?</p>', date_ts: 0 })];
    await load_followups();
    expect(bridge.calls.find((c) => c.cmd === 'list_followups')!.args.days).toBe(14);
    expect(mail.followup_details.value).toStrictEqual({
      4: { account: 'Work', quietDays: 20, preview: null },
      5: { account: 'Work', quietDays: 0, preview: 'Did you see it?' },
    });
  });

  it('a refused snooze or dismiss puts the card back in its place with the error', async () => {
    cache(msg({ id: 3 }), quiet, msg({ id: 5 }));
    mail.followup_ids.value = [3, 4, 5];
    let refuse: (e: string) => void = () => undefined;
    bridge.handlers.snooze_followup = () => new Promise((_, reject) => (refuse = reject));
    const run = snooze_followup_days(4, 14);
    await settle();
    expect(mail.followup_ids.value).toStrictEqual([3, 5]);
    expect(bridge.calls.find((c) => c.cmd === 'snooze_followup')!.args.untilTs).toBe(clock_now_s() + 14 * 86_400);
    refuse("This part of TavenoDesk isn't available yet (snooze_followup).");
    await run;
    expect(mail.followup_ids.value).toStrictEqual([3, 4, 5]);
    expect(shell.toast.value).toStrictEqual({ kind: 'err', text: "This part of TavenoDesk isn't available yet (snooze_followup)." });
    bridge.handlers.dismiss_followup = () => null;
    await dismiss_followup_row(4);
    expect(mail.followup_ids.value).toStrictEqual([3, 5]);
  });

  const slot = (id: number) => ({ id, keys: [], raise: 0, prefill: {}, replyTarget: null, attachmentsLater: null });
  it('"Chase" twice opens one reply with the follow-up instruction; a third click fronts that window', async () => {
    cache(quiet);
    const opened: ReplyRequest[] = [];
    provide({
      open_reply: (r) => {
        opened.push(r);
        shell.compose_windows.value = [...shell.compose_windows.value, slot(77)];
      },
    });
    bridge.handlers.get_message = () => ({ ...quiet, body_text: 'Samples' });
    const first = chase(4);
    const second = chase(4);
    expect(mail.opening.value.has(4)).toBe(true);
    expect(await second).toBe(false);
    expect(await first).toBe(true);
    expect(opened).toHaveLength(1);
    expect(opened[0]!.instruction).toMatch(/^This is a FOLLOW-UP: I emailed them/);
    shell.compose_windows.value = [slot(77), slot(78)];
    expect(await chase(4)).toBe(true);
    expect(opened).toHaveLength(1);
    expect(shell.compose_windows.value.map((c) => [c.id, c.raise])).toStrictEqual([
      [78, 0],
      [77, 1],
    ]);
  });
});

describe('manage_open_message', () => {
  const snooze = (ms: number) => snooze_open_message(ms);
  beforeEach(() => {
    shell.accounts_loaded.value = true;
    bridge.handlers.mark_read = () => null;
    bridge.handlers.count_inbox_unread = () => 0;
  });
  it.each([
    ['read', 'x'.repeat(70), true, `Marked “${'x'.repeat(60)}” as read.`],
    ['star', '', true, 'Starred “this email”.'],
    ['fly', 'Hi', false, 'I can delete, snooze, star, mark read/unread, flag as spam, or take it off your to-dos. Which one?'],
  ])('%s on “%s”', async (op, subject, ok, text) => {
    bridge.handlers.set_flagged = () => null;
    cache(msg({ id: 2, subject }));
    shell.selected_id.value = 2;
    expect(await manage_open_message({ op }, snooze)).toStrictEqual({ ok, msg: text });
  });
  it('no open email, a thrown error and a snooze to tomorrow 08:00', async () => {
    expect(await manage_open_message({ op: 'read' }, snooze)).toStrictEqual({ ok: false, msg: 'Open an email first, then tell me what to do with it.' });
    cache(msg({ id: 2, subject: 'Hi' }));
    shell.selected_id.value = 2;
    expect(await manage_open_message({ op: 'snooze' }, () => Promise.reject('Error: disk full'))).toStrictEqual({
      ok: false,
      msg: "That didn't work: disk full",
    });
    bridge.handlers.snooze_message = () => null;
    const done = await manage_open_message({ op: 'snooze' }, snooze);
    expect(done).toStrictEqual({ ok: true, msg: 'Snoozed “Hi” until Fri, Jan 16, 8:00 AM.' });
    expect(bridge.calls.find((c) => c.cmd === 'snooze_message')!.args.untilTs).toBe(Date.UTC(2026, 0, 16, 8) / 1000);
    expect(shell.messages.value[2]).toBeUndefined();
  });
  it('a snooze the backend refuses leaves the message where it was', async () => {
    bridge.handlers.snooze_message = not_available('snooze_message');
    cache(msg({ id: 2 }));
    shell.selected_id.value = 2;
    mail.inbox_ids.value = [2];
    await snooze_open_message(Date.UTC(2026, 0, 16, 8));
    expect(mail.inbox_ids.value).toStrictEqual([2]);
    expect(shell.toast.value).toBeNull();
  });
});

describe('the snoozed list', () => {
  const row = (id: number, uid: number): SnoozedDto => ({
    id,
    account_id: 2,
    folder: 'INBOX',
    uid,
    until_ts: NOW / 1000 + 86_400,
    subject: 'Samples ' + id,
    from_name: 'Ada',
  });
  let reloads: boolean[];
  beforeEach(() => {
    reloads = [];
    provide({ reload_inboxes: (sync) => (reloads.push(sync), Promise.resolve(true)) });
  });

  it('lists the snoozed mail; waking one removes its snooze, reads the list again and reloads the inbox', async () => {
    let snoozed = [row(1, 11), row(2, 12)];
    bridge.handlers.list_snoozed = () => snoozed;
    bridge.handlers.unsnooze_message = (args) => {
      snoozed = snoozed.filter((r) => r.uid !== args.uid);
      return null;
    };
    await load_snoozed();
    expect(mail.snoozed.value).toStrictEqual([row(1, 11), row(2, 12)]);
    await unsnooze(mail.snoozed.value[0]!);
    expect(bridge.calls.find((c) => c.cmd === 'unsnooze_message')!.args).toStrictEqual({ accountId: 2, folder: 'INBOX', uid: 11 });
    expect(mail.snoozed.value).toStrictEqual([row(2, 12)]);
    expect(reloads).toStrictEqual([false]);
  });

  it('a failed read keeps the rows shown; a refused wake-up keeps the row and reloads nothing', async () => {
    mail.snoozed.value = [row(1, 11)];
    bridge.handlers.list_snoozed = not_available('list_snoozed');
    await load_snoozed();
    expect(mail.snoozed.value).toStrictEqual([row(1, 11)]);
    bridge.handlers.unsnooze_message = not_available('unsnooze_message');
    await unsnooze(row(1, 11));
    expect(mail.snoozed.value).toStrictEqual([row(1, 11)]);
    expect(bridge.names().filter((c) => c === 'list_snoozed')).toHaveLength(1);
    expect(reloads).toStrictEqual([]);
    expect(shell.toast.value).toBeNull();
  });
});

describe('inbox reload', () => {
  it('a to-do that is also an inbox conversation keeps the conversation count of the inbox listing', async () => {
    bridge.handlers.get_setting = () => null;
    bridge.handlers.list_accounts = () => [{ id: 1, name: 'Work', email: 'w@x.test', imap_host: 'imap.x.test', unread: 1 }];
    bridge.handlers.list_conversations = () => [msg({ id: 2, subject: 'Re: Samples', thread_count: 2 })];
    provide({ load_todos: async () => [msg({ id: 2, subject: 'Re: Samples', thread_count: 1 })] });
    await reload_inboxes(false);
    await settle();
    expect([mail.inbox_ids.value, mail.todo_ids.value, shell.messages.value[2]?.thread_count]).toStrictEqual([[2], [2], 2]);
    expect(shown_rows().map((r) => r.threadCount)).toStrictEqual([2]);
  });
});
