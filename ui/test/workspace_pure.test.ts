// Notes, files and automations rules, and the reminder and reply watchers over the stand-in bridge.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { EventDto, OutboxDto, SequenceDto } from '../src/bridge/records';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { provide, reset_seams, type NoticeInput } from '../src/shell/seams';
import {
  action_label,
  cooldown_text,
  day_field,
  day_ts,
  locked_mailbox,
  rule_line,
  rule_ready,
  scheduled_title,
  ticked,
  toggle_mailbox,
  NEW_RULE,
} from '../src/workspace/automations/rules';
import {
  after_sequences_loaded,
  calendar_reminders,
  load_reply_counts,
  reset_watchers,
} from '../src/workspace/calendar/watchers';
import { load_sequences, sequences, sequences_error } from '../src/outreach/store';
import { JOPLIN_REACH, JOPLIN_TOKEN, data_url_b64, file_size, joplin_words, pinned_toast } from '../src/workspace/notes/texts';
import { install_stand_in, not_available, not_available_text, settle, type StandIn } from './stand_in';

describe('notes and files', () => {
  it.each([
    ['network error: connection refused (os error 111)', JOPLIN_REACH],
    ['error sending request for url (http://127.0.0.1:41184/folders?token=abc)', JOPLIN_REACH],
    ['joplin: operation timed out', JOPLIN_REACH],
    ['dns lookup failed', JOPLIN_REACH],
    ['HTTP 401 at /notes', JOPLIN_TOKEN],
    ['Forbidden', JOPLIN_TOKEN],
    ['invalid token', JOPLIN_TOKEN],
    ['Joplin rejected that token — copy it again from Tools → Options → Web Clipper.', 'Joplin rejected that token — copy it again from Tools → Options → Web Clipper.'],
    ['No Joplin found on port 41185…', 'No Joplin found on port 41185…'],
    ['bad answer from http://127.0.0.1:41184/notes?token=s3cret&fields=id', 'bad answer from http://127.0.0.1:41184/notes?token=…&fields=id'],
  ])('"%s"', (error, want) => expect(joplin_words(error)).toBe(want));

  it('never shows the token, whatever the sentence', () => {
    expect(joplin_words('weird ?token=abc123')).not.toContain('abc123');
  });

  it.each([
    [1_500_000, '1.5 MB'],
    [1_000_000, '977 KB'],
    [300, '1 KB'],
    [0, '1 KB'],
    [2048, '2 KB'],
  ])('%i bytes read %s', (n, want) => expect(file_size(n)).toBe(want));

  it('the Base64 part follows the first comma; the pin toast is ok only when all were taken', () => {
    expect(data_url_b64('data:text/plain;base64,aGk=,x')).toBe('aGk=,x');
    expect(pinned_toast([])).toEqual({ kind: 'ok', text: 'Added to My files ✓' });
    expect(pinned_toast([{ name: 'a.pdf', error: 'too big' }, { name: 'b.pdf', error: 'no' }])).toEqual({
      kind: 'err',
      text: "Couldn't add a.pdf, b.pdf: too big",
    });
  });
});

describe('automations', () => {
  it.each([
    [{ match_field: 'from', match_op: 'contains', match_value: 'newsletter', action: 'fyi' }, 'Sender contains “newsletter” → Mark as FYI'],
    [{ match_field: 'subject', match_op: 'is', match_value: 'x', action: 'unread' }, 'Subject is exactly “x” → Keep as a to-do'],
    [{ match_field: 'to', match_op: 'starts', match_value: 'x', action: 'star' }, 'Recipient starts with “x” → Star / flag'],
    [{ match_field: 'any', match_op: 'ends', match_value: 'x', action: 'read' }, 'Anything ends with “x” → Mark read'],
    [{ match_field: 'from', match_op: 'contains', match_value: 'x', action: 'spam' }, 'Sender contains “x” → Move to spam'],
    [{ match_field: 'from', match_op: 'contains', match_value: 'x', action: 'trash' }, 'Sender contains “x” → Move to trash'],
    [{ match_field: 'from', match_op: 'contains', match_value: 'x', action: 'move', action_arg: ' Invoices ' }, 'Sender contains “x” → File in Invoices'],
    [{ match_field: 'cc', match_op: 'regex', match_value: 'x', action: 'archive' }, 'cc regex “x” → archive'],
  ])('rule line %#', (over, want) => expect(rule_line({ ...NEW_RULE, ...over })).toBe(want));

  it('a move without a folder reads "File in …" and cannot be saved; a blank value neither', () => {
    expect(action_label({ action: 'move', action_arg: '  ' })).toBe('File in …');
    expect(rule_ready({ ...NEW_RULE, match_value: 'x', action: 'move', action_arg: ' ' })).toBe(false);
    expect(rule_ready({ ...NEW_RULE, match_value: ' ' })).toBe(false);
    expect(rule_ready({ ...NEW_RULE, match_value: 'x', action: 'move', action_arg: 'Invoices' })).toBe(true);
  });

  it('the scheduled tab counts the rows not being sent', () => {
    const row = (status: OutboxDto['status']): OutboxDto => ({ id: 1, account_id: 1, to_addrs: '', subject: '', send_at: 0, status, error: null, attach_count: 0 });
    expect(scheduled_title([row('pending'), row('failed'), row('sending')])).toBe('Scheduled sends(2)');
    expect(scheduled_title([row('sending')])).toBe('Scheduled sends');
  });

  it('the last day away runs to 23:59:59 local, also on a daylight-saving day; empty is 0', () => {
    for (const day of ['2026-08-20', '2026-03-29', '2026-03-08', '2026-11-01']) {
      const end = new Date(day_ts(day, true) * 1000);
      expect([end.getHours(), end.getMinutes(), end.getSeconds()]).toEqual([23, 59, 59]);
      const start = new Date(day_ts(day, false) * 1000);
      expect([start.getHours(), start.getMinutes()]).toEqual([0, 0]);
      expect(day_field(day_ts(day, true))).toBe(day);
    }
    expect(day_ts('', true)).toBe(0);
    expect(day_ts('20.08.2026', false)).toBe(0);
    expect(day_field(0)).toBe('');
  });

  it('mailbox ticks: every one stored as empty, unticking one stores the other, the last cannot be unticked', () => {
    const all = [1, 2];
    expect(ticked([], 1)).toBe(true);
    const one = toggle_mailbox([], all, 1);
    expect(one).toEqual([2]);
    expect(ticked(one, 1)).toBe(false);
    expect(locked_mailbox(one, all, 2)).toBe(true);
    expect(locked_mailbox([], all, 2)).toBe(false);
    expect(toggle_mailbox(one, all, 1)).toEqual([]);
  });

  it.each([
    [1, 'for 1 day,'],
    [4, 'for 4 days,'],
  ])('cooldown %i', (n, part) => expect(cooldown_text(n)).toContain(part));
});

describe('watchers', () => {
  let bridge: StandIn;
  let clock: ManualClock;
  let posted: NoticeInput[];
  let cleared: string[];
  let settings: Record<string, string>;
  let events: EventDto[];
  let focused: boolean;

  beforeEach(() => {
    reset_seams();
    reset_watchers();
    clock = new ManualClock();
    install_clock(clock);
    posted = [];
    cleared = [];
    settings = {};
    events = [];
    focused = false;
    document.hasFocus = () => focused;
    provide({ post_notice: (n) => void posted.push(n), clear_notice_kind: (k) => void cleared.push(k) });
    bridge = install_stand_in({
      get_setting: (a) => settings[a.key as string] ?? null,
      set_setting: (a) => void (settings[a.key as string] = a.value as string),
      list_events: () => events,
      notify: () => null,
    });
  });
  afterEach(() => {
    bridge.uninstall();
    install_clock(system_clock);
  });
  const notifies = () => bridge.calls.filter((c) => c.cmd === 'notify');
  const soon = (over: Partial<EventDto> = {}): EventDto => ({
    id: 4,
    summary: 'Tasting',
    start_ts: Math.floor(clock.now() / 1000) + 600,
    end_ts: Math.floor(clock.now() / 1000) + 4200,
    location: 'Kitchen',
    calendar: null,
    all_day: false,
    color: null,
    account_id: null,
    uid: 'ev1',
    cal_url: null,
    description: null,
    meet_url: null,
    event_color: null,
    reminders: null,
    ...over,
  });

  it('a start already announced before the restart raises the notice and no desktop one', async () => {
    events = [soon()];
    const key = `ev1-${events[0]!.start_ts}`;
    settings.cal_notified_v1 = JSON.stringify([key]);
    await load_reply_counts();
    await calendar_reminders();
    expect(posted.map((n) => n.id)).toEqual([`calendar-${key}`]);
    expect(notifies()).toEqual([]);
  });

  it('a new start in the background is announced once; one seen while focused never later', async () => {
    settings.cal_notified_v1 = JSON.stringify(Array.from({ length: 50 }, (_, i) => `old${i}`));
    await load_reply_counts();
    events = [soon()];
    await calendar_reminders();
    await settle();
    await calendar_reminders();
    await settle();
    expect(notifies().map((c) => c.args)).toEqual([{ title: 'Tasting starts in 10 minutes', body: 'Kitchen' }]);
    const stored = JSON.parse(settings.cal_notified_v1!) as string[];
    expect(stored).toHaveLength(50);
    expect(stored.at(-1)).toBe(`ev1-${events[0]!.start_ts}`);

    focused = true;
    events = [soon({ uid: 'ev2' })];
    await calendar_reminders();
    focused = false;
    await calendar_reminders();
    await settle();
    expect(notifies()).toHaveLength(1);
  });

  it('notify not built is logged and the notice stays; sequences not built run no watcher', async () => {
    bridge.handlers.notify = not_available('notify');
    bridge.handlers.list_sequences = not_available('list_sequences');
    await load_reply_counts();
    events = [soon()];
    await calendar_reminders();
    await settle();
    expect(posted.map((n) => n.kind)).toEqual(['calendar']);
    const logs = bridge.calls.filter((c) => c.cmd === 'client_log').map((c) => c.args.msg);
    expect(logs).toContain(`calendar notify failed: ${not_available_text('notify')}`);

    const loaded: SequenceDto[][] = [];
    provide({ after_sequences_loaded: async (list) => void loaded.push(list) });
    await load_sequences();
    await settle();
    expect(loaded).toEqual([]);
    expect(sequences_error.value).toBe(not_available_text('list_sequences'));
    // The one load fills the shared list and hands that same list to the watchers.
    const one = { id: 7, touches: [] } as unknown as SequenceDto;
    bridge.handlers.list_sequences = () => [one];
    await load_sequences();
    expect(sequences.value).toEqual([one]);
    expect(sequences_error.value).toBe('');
    expect(loaded).toEqual([[one]]);
  });

  it('no event in the hour clears the calendar kind; notifications switched off stay off', async () => {
    await load_reply_counts();
    await calendar_reminders();
    expect(cleared).toEqual(['calendar']);
    settings.notify_new_mail = '0';
    events = [soon()];
    await calendar_reminders();
    await settle();
    expect(notifies()).toEqual([]);
  });

  const seq = (over: Partial<SequenceDto>): SequenceDto => ({
    id: 1,
    lead_id: 1,
    lead_name: 'Ann',
    lead_email: 'ann@x',
    lead_company: 'Deli',
    pathway: 'p',
    status: 'replied',
    created_at: 0,
    bounce_kind: null,
    outcome: null,
    agent_id: null,
    answered_at: null,
    runs: 1,
    stop_reason: null,
    touches: [],
    ...over,
  });

  it('replies: 2 → 3 announces, dismissed at 3 stays quiet, 0 clears and resets both counts', async () => {
    settings.replies_notified_count = '2';
    await load_reply_counts();
    const three = [seq({}), seq({}), seq({})];
    await after_sequences_loaded(three);
    await settle();
    expect(posted.map((n) => n.title)).toEqual(['3 buyers have written back']);
    expect(notifies()).toHaveLength(1);
    expect(settings.replies_notified_count).toBe('3');

    settings.replies_seen_count = '3'; // the bell's dismissal
    posted = [];
    await after_sequences_loaded(three);
    await settle();
    expect(posted).toEqual([]);
    expect(notifies()).toHaveLength(1);

    await after_sequences_loaded([]);
    await settle();
    expect(cleared).toContain('replies');
    expect([settings.replies_notified_count, settings.replies_seen_count]).toEqual(['0', '0']);
  });

  it('the quiet-buyer check runs with no reply waiting', async () => {
    await load_reply_counts();
    const answered = Math.floor(clock.now() / 1000) - 6 * 86_400;
    await after_sequences_loaded([seq({ answered_at: answered })]);
    expect(posted.map((n) => n.kind)).toEqual(['followup']);
    expect(posted[0]!.title).toBe('Deli has not come back to you');
    expect(cleared).toContain('replies');
    await after_sequences_loaded([]);
    expect(cleared).toContain('followup');
  });
});
