// The calendar's pure rules. ctest runs this file under UTC, Europe/Berlin and America/New_York,
// so every local time here is built in the zone the run has.
import { describe, expect, it } from 'vitest';
import type { CalendarDto, EventDto, GcalGuest, SequenceDto } from '../src/bridge/records';
import {
  check_form,
  event_duration,
  event_form,
  guest_line,
  may_answer,
  new_form,
  notes_text,
  overlap_warning,
  save_input,
  with_end,
  with_start,
} from '../src/workspace/calendar/editor_rules';
import {
  block_lines,
  caldav_summary,
  cell_chips,
  cell_events,
  clean_events,
  day_heading,
  drag_result,
  event_colour,
  event_link,
  invites_text,
  join_label,
  layout_day,
  local_key,
  location_text,
  mode_range,
  mode_title,
  month_cells,
  on_day,
  still_ahead,
  text_on,
  timed_on,
  zone_label,
} from '../src/workspace/calendar/model';
import { next_reminder, quiet_notice, remember_key, replies_step, waiting_count } from '../src/workspace/calendar/reminders';
import { event } from './event_fixture';
import { sequence } from './sequence_fixture';

const at = (y: number, m: number, d: number, h = 0, min = 0) => Math.floor(new Date(y, m - 1, d, h, min).getTime() / 1000);
const utc = (y: number, m: number, d: number) => Date.UTC(y, m - 1, d) / 1000;
let next_id = 1;
const ev = (over: Partial<EventDto> = {}): EventDto =>
  event({ id: next_id++, summary: 'Meeting', start_ts: at(2026, 3, 5, 10), end_ts: at(2026, 3, 5, 11), calendar: 'Work', ...over });
const all_day = (y: number, m: number, d: number, over: Partial<EventDto> = {}) =>
  ev({ all_day: true, start_ts: utc(y, m, d), end_ts: utc(y, m, d) + 86_400, ...over });

describe('grids', () => {
  it('a month starting on Sunday shows six days of the month before; 42 cells from a Monday', () => {
    // March 2026 begins on a Sunday.
    const cells = month_cells(new Date(2026, 2, 14));
    expect(cells).toHaveLength(42);
    expect(local_key(cells[0]!)).toBe('2026-02-23');
    expect(cells.slice(0, 7).filter((d) => d.getMonth() === 1)).toHaveLength(6);
    expect(cells.every((d, i) => i === 0 || d.getDate() !== cells[i - 1]!.getDate())).toBe(true);
  });

  it('five events in a cell show three and "+2 more", all-day first then by start', () => {
    const day = new Date(2026, 2, 5);
    const list = cell_events(
      [ev({ start_ts: at(2026, 3, 5, 15) }), ev({ start_ts: at(2026, 3, 5, 8) }), all_day(2026, 3, 5), ev(), ev({ start_ts: at(2026, 3, 5, 18) })],
      day,
    );
    expect(list[0]!.all_day).toBe(true);
    const { shown, more } = cell_chips(list);
    expect(shown.map((e) => e.start_ts)).toEqual([utc(2026, 3, 5), at(2026, 3, 5, 8), at(2026, 3, 5, 10)]);
    expect(more).toBe(2);
  });

  it('the week runs from Monday to Sunday and the titles name each mode', () => {
    const thursday = new Date(2026, 2, 5, 15);
    const r = mode_range('week', thursday);
    expect(r.from).toBe(at(2026, 3, 2));
    expect(r.to).toBe(at(2026, 3, 9) - 1);
    expect(mode_title('week', thursday)).toBe('Mar 2 – Mar 8, 2026');
    expect(mode_title('month', thursday)).toBe('March 2026');
    expect(mode_title('day', thursday)).toBe('Thursday, March 5');
    const m = mode_range('month', thursday);
    expect(m.from).toBe(at(2026, 2, 22));
    expect(m.to).toBe(at(2026, 3, 31, 23, 59) + 59 + 7 * 86_400);
  });

  it.each([
    ['three at once', [[10, 0, 11, 0], [10, 0, 11, 0], [10, 30, 12, 0]], [0, 1, 2], 100 / 3],
    ['a chain of two columns', [[9, 0, 10, 0], [9, 30, 10, 30], [10, 0, 11, 0]], [0, 1, 0], 50],
  ])('clusters: %s', (_, times, columns, width) => {
    const events = times.map(([h1, m1, h2, m2]) => ev({ start_ts: at(2026, 3, 5, h1!, m1!), end_ts: at(2026, 3, 5, h2!, m2!) }));
    const blocks = layout_day(events);
    expect(blocks.map((b) => b.left / b.width)).toEqual(columns);
    expect(blocks.every((b) => b.width === width)).toBe(true);
  });

  it('blocks: top by the hour, at least 22 px high, summary lines between 1 and 4', () => {
    const [short] = layout_day([ev({ start_ts: at(2026, 3, 5, 9, 30), end_ts: at(2026, 3, 5, 9, 35) })]);
    expect(short!.top).toBe(9.5 * 44);
    expect(short!.height).toBe(22);
    expect(short!.lines).toBe(1);
    expect(block_lines(44)).toBe(1);
    expect(block_lines(88)).toBe(4);
    expect(block_lines(400)).toBe(4);
  });

  it('a daylight-saving day keeps local hours in the week grid', () => {
    // 29 March 2026 is the change in Berlin, 8 March in New York; at both the blocks sit at their wall-clock hour.
    for (const [m, d] of [
      [3, 29],
      [3, 8],
    ] as const) {
      const e = ev({ start_ts: at(2026, m, d, 10), end_ts: at(2026, m, d, 11) });
      const day = new Date(2026, m - 1, d);
      expect(timed_on([e], day)).toHaveLength(1);
      expect(layout_day([e])[0]!.top).toBe(440);
      const week = mode_range('week', day);
      expect(new Date((week.to + 1) * 1000).getHours()).toBe(0);
    }
  });
});

describe('drag', () => {
  const e = { start_ts: at(2026, 3, 5, 10), end_ts: at(2026, 3, 5, 11) };
  it.each([
    ['2 px is a click', 'move', 2, 2, 800, 7, { kind: 'click' }],
    ['30 px down moves 45 minutes', 'move', 0, 30, 800, 7, { kind: 'times', start: e.start_ts + 2700, end: e.end_ts + 2700 }],
    ['the bottom edge never under 15 minutes', 'bottom', 0, -200, 800, 7, { kind: 'times', start: e.start_ts, end: e.start_ts + 900 }],
    ['the top edge moves the start', 'top', 0, -22, 800, 7, { kind: 'times', start: e.start_ts - 1800, end: e.end_ts }],
    ['the top edge stops 15 minutes before the end', 'top', 0, 400, 800, 7, { kind: 'times', start: e.end_ts - 900, end: e.end_ts }],
    ['day width of 4 px moves no day', 'move', 50, 0, 84, 7, { kind: 'none' }],
    ['1.6 day widths move two days', 'move', 1.6 * 104, 0, 56 + 7 * 104, 7, { kind: 'times', start: e.start_ts + 2 * 86_400, end: e.end_ts + 2 * 86_400 }],
  ] as const)('%s', (_, kind, dx, dy, w, n, want) => {
    expect(drag_result(kind, e, dx, dy, w, n)).toEqual(want);
  });
});

describe('colours and cleaning', () => {
  const ids = [11, 12, 13, 14, 15, 16, 17];
  it.each([
    ['own colour first', { event_color: '#123456', account_id: 11, color: '#abcdef' }, '#123456'],
    ['the mailbox palette', { event_color: null, account_id: 12, color: '#abcdef' }, '#8AA00F'],
    ['the seventh mailbox reuses the first colour', { event_color: null, account_id: 17, color: null }, '#2BB3A3'],
    ['the calendar colour', { event_color: null, account_id: 99, color: '#abcdef' }, '#abcdef'],
    ['the default', { event_color: null, account_id: null, color: null }, '#8AA00F'],
  ])('%s', (_, e, want) => expect(event_colour(e, ids)).toBe(want));

  it.each([
    ['#A0A0A0', '#1B1B1F'], // luminance 0.627
    ['#9C9C9C', '#fff'], // 0.612
    ['#abc', '#1B1B1F'],
    ['red', '#fff'],
    ['#12345', '#fff'],
  ])('text on %s', (c, want) => expect(text_on(c)).toBe(want));

  it('noise at the same time and link as the meeting goes; so does empty noise; real events stay in order', () => {
    const link = 'https://zoom.us/j/1';
    const meeting = ev({ summary: 'Buyer call', location: `Room 2 ${link}` });
    const noise = ev({ summary: ' Reminder ', location: link });
    const late_noise = ev({ summary: 'Notification', start_ts: at(2026, 3, 5, 12), meet_url: link });
    const empty = ev({ summary: 'alarm notification', start_ts: at(2026, 3, 5, 14) });
    const kept_noise = ev({ summary: 'reminder', start_ts: at(2026, 3, 5, 15), description: 'pay the bill' });
    const other = ev({ summary: 'Lunch', start_ts: at(2026, 3, 5, 13) });
    expect(clean_events([noise, meeting, late_noise, other, empty, kept_noise])).toEqual([meeting, other, kept_noise]);
  });

  it.each([
    ['https://meet.x/abc).', 'https://meet.x/abc'],
    ['see https://a.test/x, then', 'https://a.test/x'],
    ['https://a.test/y.', 'https://a.test/y'],
    ['Room 4', ''],
  ])('the link of "%s"', (location, want) => expect(event_link({ meet_url: null, location })).toBe(want));

  it.each([
    ['https://meet.google.com/abc', 'Google Meet'],
    ['https://acme.zoom.us/j/1', 'Zoom'],
    ['https://teams.live.com/x', 'Teams'],
    ['https://whereby.com/r', 'Whereby'],
    ['https://acme.webex.com/m', 'Webex'],
    ['https://notzoom.us.example/x', 'Join'],
    ['nonsense', 'Join'],
  ])('join button for %s', (link, want) => expect(join_label(link)).toBe(want));

  it('a location keeps its words without the link and the separators it leaves', () => {
    expect(location_text('Kitchen 2 · https://zoom.us/j/1')).toBe('Kitchen 2');
    expect(location_text('https://zoom.us/j/1')).toBe('');
  });
});

describe('days and zones', () => {
  it('an all-day event sits on its UTC date in every zone', () => {
    const e = all_day(2026, 3, 5);
    expect(on_day(e, new Date(2026, 2, 5))).toBe(true);
    expect(on_day(e, new Date(2026, 2, 4))).toBe(false);
    expect(on_day(e, new Date(2026, 2, 6))).toBe(false);
    expect(day_heading(e)).toBe('Thursday, March 5');
    expect(event_form(e, []).date).toBe('2026-03-05');
  });

  it('the upcoming list keeps an all-day event until its UTC day ends; a timed one until local midnight', () => {
    const e = all_day(2026, 3, 5);
    expect(still_ahead([e], (utc(2026, 3, 5) + 86_399) * 1000)).toEqual([e]);
    expect(still_ahead([e], (utc(2026, 3, 6) + 1) * 1000)).toEqual([]);
    const timed = ev({ start_ts: at(2026, 3, 5, 8), end_ts: at(2026, 3, 5, 9) });
    expect(still_ahead([timed], at(2026, 3, 5, 20) * 1000)).toEqual([timed]);
    expect(still_ahead([timed], at(2026, 3, 6, 0, 1) * 1000)).toEqual([]);
  });

  it.each([
    [0, 'GMT'],
    [120, 'GMT+2'],
    [-210, 'GMT-3:30'],
    [345, 'GMT+5:45'],
    [-300, 'GMT-5'],
  ])('zone label of %i minutes', (offset, want) => expect(zone_label(offset)).toBe(want));
});

describe('menu texts', () => {
  const ok = (value: number) => ({ ok: true as const, value });
  const bad = (error: string) => ({ ok: false as const, error });
  it.each([
    ['two answered, one not', [ok(2), ok(1), bad('x: y')], "Synced 3 events from 2 inbox calendars · 1 didn't answer ✓"],
    ['one', [ok(1)], 'Synced 1 event from 1 inbox calendar ✓'],
  ])('%s', (_, results, want) => {
    expect(caldav_summary(results)).toEqual({ kind: 'ok', text: want, ms: 6000 });
  });

  const LOGIN = 'Your server refused the calendar login. Some hosts (All-Inkl, Strato) need a separate CalDAV username and password. Set them in Settings → Accounts → Edit';
  const NONE = "No calendars found. Add each inbox's CalDAV URL in Settings → Accounts → Edit";
  it.each([
    ['calendar error: PROPFIND → HTTP 401 Unauthorized', `${LOGIN} (server said: PROPFIND → HTTP 401 Unauthorized).`],
    ['calendar error: HTTP 403', `${LOGIN} (server said: HTTP 403).`],
    ['calendar error: Unauthorized user', `${LOGIN} (server said: Unauthorized user).`],
    ['calendar error: access Forbidden', `${LOGIN} (server said: access Forbidden).`],
    ['calendar error: no CalDAV server reachable for this account', `${NONE} (server said: no CalDAV server reachable for this account).`],
    [`calendar error:   ${'w'.repeat(120)}`, `${NONE} (server said: ${'w'.repeat(90)}).`],
  ])('none answered: %s', (error, want) => {
    expect(caldav_summary([bad(error)]).text).toBe(want);
  });

  it('no mailbox gives the second text without a tail; invite counts', () => {
    expect(caldav_summary([]).text).toBe(NONE + '.');
    expect(invites_text(1)).toBe('Added 1 invite from your email ✓');
    expect(invites_text(3)).toBe('Added 3 invites from your email ✓');
    expect(invites_text(0)).toBe('No new email invites found.');
  });
});

describe('editor', () => {
  const cals: CalendarDto[] = [{ url: 'work@group', name: 'Work', color: '#039BE5', account_id: null }];
  it('a new event from the hour slot 23 runs to 23:59; from nothing at 09:00 on the anchor day', () => {
    const f = new_form(cals, { date: '2026-03-05', hour: 23 }, new Date(2026, 0, 1));
    expect([f.start, f.end, f.calendarId]).toEqual(['23:00', '23:59', 'work@group']);
    const g = new_form([], {}, new Date(2026, 0, 9));
    expect([g.date, g.start, g.end, g.calendarId]).toEqual(['2026-01-09', '09:00', '10:00', '']);
  });

  it('the start carries the duration; a later end sets it', () => {
    const opened = event_form(ev({ start_ts: at(2026, 3, 5, 10), end_ts: at(2026, 3, 5, 11, 30) }), cals);
    const d = event_duration({ start_ts: at(2026, 3, 5, 10), end_ts: at(2026, 3, 5, 11, 30) });
    expect(d).toBe(90);
    expect(with_start(opened, '11:15', d).end).toBe('12:45');
    const r = with_end(opened, '12:00', d);
    expect(r.duration).toBe(120);
    expect(with_end(opened, '09:00', d).duration).toBe(90);
    expect(with_start(opened, '23:30', d).end).toBe('23:59');
  });

  it('all day on 2026-03-05 sends UTC midnight to the next; an opened all-day event unticked shows 09:00–10:00', () => {
    const f = { ...new_form(cals, { date: '2026-03-05' }, new Date()), summary: 'Fair', allDay: true };
    expect(check_form(f)).toEqual({ startTs: utc(2026, 3, 5), endTs: utc(2026, 3, 6) });
    const opened = event_form(all_day(2026, 3, 5), cals);
    expect([opened.start, opened.end, opened.wasAllDay, opened.allDay]).toEqual(['09:00', '10:00', true, true]);
  });

  it('the checks come in order', () => {
    const base = new_form([], { date: '2026-03-05' }, new Date());
    expect(check_form(base)).toEqual({ error: 'Give the event a title.' });
    expect(check_form({ ...base, summary: 'x', allDay: true, date: '' })).toEqual({ error: 'Pick a date.' });
    expect(check_form({ ...base, summary: 'x', end: '08:00' })).toEqual({ error: 'End time must be after the start time.' });
    expect(check_form({ ...base, summary: 'x', start: 'xx' })).toEqual({ error: 'End time must be after the start time.' });
    expect(check_form({ ...base, summary: 'x' })).toEqual({ startTs: at(2026, 3, 5, 9), endTs: at(2026, 3, 5, 10) });
  });

  it('HTML notes become text; untouched HTML goes back as it was', () => {
    const html = '<p>Agenda&nbsp;for &amp; &lt;us&gt;</p><ul><li>one</li><li>two</li></ul><br><br><br><br>Tom&#39;s &quot;note&quot;';
    expect(notes_text(html)).toBe('Agenda for & <us>\none\ntwo\n\nTom\'s "note"');
    expect(notes_text('plain  text\n\n\n\nkept')).toBe('plain  text\n\n\n\nkept');
    const e = ev({ description: html, cal_url: 'work@group', uid: 'u1' });
    const f = event_form(e, cals);
    const times = { startTs: e.start_ts, endTs: e.end_ts };
    expect(save_input(f, times, html, false).description).toBe(html);
    expect(save_input({ ...f, description: ' typed ' }, times, html, true).description).toBe('typed');
    expect(save_input({ ...f, addMeet: true, meetUrl: 'https://meet.google.com/x' }, times, html, false).addMeet).toBe(false);
  });

  it('guest line, with tentative awaiting; the organiser is never asked "Going?"', () => {
    const guests: GcalGuest[] = [
      { email: 'o@x', name: 'Olga', response: 'accepted', organizer: true, self: false },
      { email: 'me@x', name: '', response: 'tentative', organizer: false, self: true },
      { email: 'b@x', name: '', response: 'declined', organizer: false, self: false },
    ];
    expect(guest_line(guests)).toBe('3 guests · 1 yes · 1 no · 1 awaiting · organised by Olga');
    expect(may_answer(guests)?.response).toBe('tentative');
    expect(may_answer([{ ...guests[0]!, self: true }])).toBeNull();
    expect(guest_line([{ email: 'o@x', name: '', response: 'needsAction', organizer: true, self: false }])).toBe('1 guest · 1 awaiting · organised by o@x');
  });

  it('the overlap warning names the other timed events at those times', () => {
    const f = { ...new_form([], { date: '2026-03-05', hour: 10 }, new Date()), summary: 'x' };
    const range = [ev({ summary: 'A' }), ev({ summary: 'B', start_ts: at(2026, 3, 5, 10, 30), end_ts: at(2026, 3, 5, 12) }), all_day(2026, 3, 5), ev({ summary: 'C', start_ts: at(2026, 3, 5, 11) })];
    expect(overlap_warning(f, range)).toBe('⚠ Overlaps 2 events: A, B');
    const self = { ...event_form(range[0]!, []), eventId: 'u', rowId: range[0]!.id };
    expect(overlap_warning(self, range)).toBe('⚠ Overlaps 1 event: B');
    expect(overlap_warning({ ...f, allDay: true }, range)).toBe('');
  });
});

describe('reminders', () => {
  const now = at(2026, 3, 5, 10) * 1000;
  const soon = (secs: number, over: Partial<EventDto> = {}) => ev({ start_ts: Math.round(now / 1000 + secs), uid: 'u' + secs, ...over });
  it.each([
    [30, 'Meeting starts now'],
    [14.6 * 60, 'Meeting starts in 15 minutes'],
  ])('%i s ahead', (secs, title) => {
    expect(next_reminder([soon(secs)], now)?.notice.title).toBe(title);
  });

  it('three in the hour name the first; an all-day event never reminds', () => {
    const r = next_reminder([soon(1200), soon(600, { location: 'Kitchen' }), soon(1800), all_day(2026, 3, 5)], now)!;
    expect(r.notice).toEqual({
      id: `calendar-u600-${now / 1000 + 600}`,
      kind: 'calendar',
      title: 'Meeting starts in 10 minutes',
      body: 'Kitchen · 2 more in the next hour.',
      actionLabel: 'Open the calendar',
      action: 'cal',
    });
    expect(r.desktop_body).toBe('Kitchen');
    expect(next_reminder([all_day(2026, 3, 5, { start_ts: now / 1000 + 60 })], now)).toBeNull();
    const meet = next_reminder([soon(60, { meet_url: 'https://meet.google.com/a', summary: '' })], now)!;
    expect([meet.notice.title, meet.notice.body, meet.notice.action, meet.desktop_body]).toEqual([
      'An event starts now',
      'Join the call',
      'https://meet.google.com/a',
      'Open TavenoDesk to join the call.',
    ]);
    expect(next_reminder([soon(120, { id: 7, uid: null })], now)!.notice.body).toBe('It is in your calendar.');
  });

  it('the announced set keeps the last 50', () => {
    const keys = Array.from({ length: 50 }, (_, i) => `k${i}`);
    expect(remember_key(keys, 'new')).toEqual([...keys.slice(1), 'new']);
  });
});

describe('replies', () => {
  const seq = (over: Partial<SequenceDto> = {}): SequenceDto =>
    sequence({ lead_id: 9, lead_email: 'ann@deli.test', ...over });
  it('2 → 3 raises a new notice and a desktop one; dismissed at 3 raises nothing; 0 resets both counts', () => {
    const up = replies_step(3, 2, 0);
    expect(up.notice?.id).toBe('replies-waiting-3');
    expect(up.notice?.title).toBe('3 buyers have written back');
    expect([up.desktop, up.notified]).toEqual([true, 3]);
    expect(replies_step(3, 3, 3)).toMatchObject({ notice: null, desktop: false, clear: false });
    expect(replies_step(0, 3, 3)).toEqual({ clear: true, notice: null, desktop: false, notified: 0, seen: 0 });
    expect(replies_step(1, 0, 0).notice?.title).toBe('1 buyer has written back');
    expect(replies_step(3, 3, 0).desktop).toBe(false);
  });

  it('counts only replies with no outcome and no answer', () => {
    expect(waiting_count([seq(), seq({ outcome: 'won' }), seq({ answered_at: 5 }), seq({ status: 'active' })])).toBe(1);
  });

  const now = Date.UTC(2026, 2, 20) ;
  const days_ago = (d: number) => now / 1000 - d * 86_400;
  it.each([
    ['one', [seq({ lead_company: 'Deli Co', answered_at: days_ago(6.5) })], 'Deli Co has not come back to you', 'You wrote to Deli Co 6 days ago'],
    [
      'two',
      [seq({ lead_name: 'Bo', lead_id: 2, answered_at: days_ago(5) }), seq({ lead_name: '', lead_email: 'c@x', lead_id: 3, answered_at: days_ago(9) })],
      'c@x and 1 other have not come back',
      'You wrote to c@x 9 days ago',
    ],
    [
      'three',
      [seq({ answered_at: days_ago(7) }), seq({ answered_at: days_ago(8), lead_id: 4 }), seq({ answered_at: days_ago(10), lead_id: 5, lead_name: 'Eve' })],
      'Eve and 2 others have not come back',
      'You wrote to Eve 10 days ago',
    ],
  ])('quiet buyers: %s', (_, seqs, title, body) => {
    const n = quiet_notice(seqs, now)!;
    expect(n.title).toBe(title);
    expect(n.body.startsWith(body)).toBe(true);
    expect(n.kind).toBe('followup');
  });

  it('a buyer answered four days ago is not quiet yet', () => {
    expect(quiet_notice([seq({ answered_at: days_ago(4.9) })], now)).toBeNull();
  });
});
