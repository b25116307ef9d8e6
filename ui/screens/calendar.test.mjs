// The calendar view and the event editor in headless Chromium over the stand-in bridge. The
// page's clock is fixed at Thursday 5 March 2026, 10:00 UTC, the context's zone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, not_available_text, open_page, release, screen_suite, settled } from './harness.mjs';

const suite = screen_suite();
const NOW = Date.UTC(2026, 2, 5, 10, 0, 0);
const T = (d, h, m = 0) => Date.UTC(2026, 2, d, h, m) / 1000;

const ACCOUNTS = [
  { id: 1, name: 'Work', email: 'me@work.test', imap_host: 'imap.work.test', unread: 0 },
  { id: 2, name: 'Studio', email: 'hi@studio.test', imap_host: 'imap.studio.test', unread: 0 },
];
const event = (over = {}) => ({
  id: 1,
  summary: 'Tasting',
  start_ts: T(5, 10),
  end_ts: T(5, 11),
  location: '',
  calendar: 'Work',
  all_day: false,
  color: '#039BE5',
  account_id: null,
  uid: null,
  cal_url: 'tavenomail://imported',
  description: '',
  meet_url: '',
  event_color: '',
  reminders: '',
  ...over,
});
const GOOGLE = event({ id: 7, summary: 'Buyer call', uid: 'g-7', cal_url: 'work@group.calendar.google.com', event_color: '#ABCDEF', description: 'Bring samples', location: 'Deli' });
const LOCAL = event({ id: 8, summary: 'Stock count', start_ts: T(5, 14), end_ts: T(5, 15) });
const CALENDARS = [{ url: 'work@group.calendar.google.com', name: 'Work', color: '#039BE5', account_id: null }];
const GUESTS = [
  { email: 'olga@deli.test', name: 'Olga', response: 'accepted', organizer: true, self: false },
  { email: 'me@work.test', name: '', response: 'tentative', organizer: false, self: true },
  { email: 'bo@deli.test', name: '', response: 'needsAction', organizer: false, self: false },
];

const in_range = (events) => (a) => events.filter((e) => e.start_ts >= a.fromTs && e.start_ts <= a.toTs);

async function calendar(options = {}, { events = [GOOGLE, LOCAL], connected = true } = {}) {
  const { answers = {}, ...rest } = options;
  const all = {
    list_accounts: ACCOUNTS,
    gcal_connected: connected,
    list_events: in_range(events),
    gcal_calendars: CALENDARS,
    gcal_event_guests: GUESTS,
    sync_email_invites: 0,
    contacts: [],
    ...answers,
  };
  // A command named not built answers the sentence, whatever its default answer above.
  for (const c of rest.unavailable ?? []) delete all[c];
  const { context, page } = await open_page(suite.browser, suite.server.url, { answers: all, ...rest });
  await page.clock.setFixedTime(NOW);
  await page.goto(suite.server.url);
  await page.getByRole('button', { name: 'Calendar', exact: true }).click();
  await page.waitForSelector('[data-screen="CalendarView"]');
  if (connected) await page.locator('.cal-title').waitFor();
  return { context, page };
}

const toast = (page) => page.locator('[role="status"].toast');
const toast_text = async (page, text) => {
  await page.locator('[role="status"].toast', { hasText: text }).waitFor();
  return toast(page).textContent();
};
const editor = (page) => page.locator('[data-overlay="event-editor"]');

async function drag_block(page, id, dy, dx = 0) {
  // The grid scrolls to 07:00 once drawn; measure after that.
  await page.waitForFunction(() => document.querySelector('.cal-time-body')?.scrollTop > 0);
  // Two frames later the scrolled grid has been laid out and painted.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const box = await page.locator(`[data-event="${id}"]`).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) await page.mouse.move(x + (dx * i) / 5, y + (dy * i) / 5);
  await page.mouse.up();
}

describe('calendar view', () => {
  test('sign-in: waiting, cancel ignores the late answer; a failure shows without "Error: "', async () => {
    const { context, page } = await calendar({ held: ['gcal_connect'] }, { connected: false });
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    const waiting = page.getByRole('button', { name: 'Waiting for Google sign-in…' });
    assert.equal(await waiting.isDisabled(), true);
    await page.getByRole('button', { name: 'Cancel and come back to this later' }).click();
    await page.getByText('Sign-in cancelled. Press Sign in with Google when you are ready to try again.').waitFor();
    await release(page, 'gcal_connect', null);
    await settled(page);
    // The late answer connects nothing: the sign-in card stays among the calendars.
    assert.equal(await page.locator('[data-card="google-sign-in"]').count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Sign in with Google' }).isEnabled(), true);
    await context.close();

    const failing = await calendar({ failures: { gcal_connect: "Error: couldn't open a local port for sign-in: busy" } }, { connected: false });
    await failing.page.getByRole('button', { name: 'Sign in with Google' }).click();
    await failing.page.getByText("couldn't open a local port for sign-in: busy", { exact: true }).waitFor();
    await failing.context.close();
  });

  test('a sign-in that succeeds takes the card away and refreshes from Google', async () => {
    const { context, page } = await calendar({}, { connected: false });
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    assert.equal(await toast_text(page, 'connected'), 'Google Calendar connected ✓');
    await page.locator('[data-card="google-sign-in"]').waitFor({ state: 'detached' });
    assert.ok((await calls(page, 'gcal_sync')).length >= 1);
    await context.close();
  });

  test('without Google: the inbox calendars and their events, one failing to sync, and the sign-in as one card among them', async () => {
    const INBOX = event({ id: 9, summary: 'Supplier visit', start_ts: T(6, 9), end_ts: T(6, 10), account_id: 1, cal_url: 'tavenomail://caldav/1/work', uid: 'visit-1' });
    const CALS = [
      {
        url: 'tavenomail://caldav/1/work',
        name: 'Work',
        color: '#2BB3A3',
        account_id: 1,
        writable: false,
        sync_error: '',
        sync_note: "This calendar's sync window held more events than the desk stores at once: the first 20,000 are shown; 1,095 more were left out.",
      },
      {
        url: 'tavenomail://caldav/2/shop',
        name: 'Shop',
        color: '#2BB3A3',
        account_id: 2,
        writable: false,
        sync_error: 'The server did not send this calendar\'s events within 15 seconds, not even for the next 60 days.',
        sync_note: '',
      },
    ];
    const { context, page } = await calendar({ answers: { list_calendars: CALS } }, { events: [INBOX], connected: false });
    await page.locator('.cal-title').waitFor();
    await page.locator('.cal-up-row', { hasText: 'Supplier visit' }).waitFor();
    assert.equal(await page.locator('.cal-cell[data-day="2026-03-06"] .cal-chip').textContent(), 'Supplier visit');
    assert.deepEqual(await page.locator('.cal-cal-name').allTextContents(), ['Work', 'Shop']);
    assert.equal(
      await page.locator('[data-calendar="tavenomail://caldav/2/shop"] [role="alert"]').textContent(),
      "Couldn't sync this calendar. The server did not send this calendar's events within 15 seconds, not even for the next 60 days. Its events from the last sync that worked are still shown.",
    );
    assert.equal(await page.locator('[data-calendar="tavenomail://caldav/1/work"] [role="alert"]').count(), 0);
    // What a bound left out of a read is said beside its calendar, and only there.
    assert.equal(await page.locator('[data-calendar="tavenomail://caldav/1/work"] .cal-cal-note').textContent(), CALS[0].sync_note);
    assert.equal(await page.locator('[data-calendar="tavenomail://caldav/2/shop"] .cal-cal-note').count(), 0);
    // The sign-in is the last card of the calendars; the menu offers nothing that needs Google.
    assert.equal(await page.locator('.cal-cals > :last-child').getAttribute('data-card'), 'google-sign-in');
    await page.getByRole('button', { name: 'Calendars ▾' }).click();
    const items = await page.getByRole('menuitem').allTextContents();
    assert.deepEqual(items, ['⟲ Scan email invites', '⟳ Sync inbox calendars', '↯ Import from Thunderbird', '⬆ Import an .ics file']);
    await page.locator('.menu-backdrop').click();
    // The refresh reads the store again and asks Google nothing.
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'list_calendars').length >= 2);
    assert.equal((await calls(page, 'gcal_sync')).length, 0);
    assert.equal(await page.locator('.ws-errorbar').count(), 0);
    // Opening the view scanned the mail for invites, quietly.
    assert.equal((await calls(page, 'sync_email_invites')).length, 1);
    await context.close();
  });

  test('the titles of each mode, and the grids they show', async () => {
    const { context, page } = await calendar();
    const title = () => page.locator('.cal-title').textContent();
    assert.equal(await title(), 'March 2026');
    assert.equal(await page.locator('.cal-cell').count(), 42);
    await page.getByRole('button', { name: 'Week', exact: true }).click();
    assert.equal(await title(), 'Mar 2 – Mar 8, 2026');
    assert.equal(await page.locator('.cal-zone').textContent(), 'GMT');
    assert.equal(await page.locator('.cal-zone').getAttribute('title'), "UTC · GMT. Times are shown on this computer's clock.");
    await page.getByRole('button', { name: 'Day', exact: true }).click();
    assert.equal(await title(), 'Thursday, March 5');
    await page.getByRole('button', { name: 'Next' }).click();
    assert.equal(await title(), 'Friday, March 6');
    // The title changes first; the day's read follows it.
    await page.waitForFunction((from) => window.__calls.some((c) => c.cmd === 'list_events' && c.args.fromTs === from), T(6, 0));
    const ranges = await calls(page, 'list_events');
    assert.deepEqual(ranges.at(-1), { fromTs: T(6, 0), toTs: T(7, 0) - 1 });
    await context.close();
  });

  test('a cell opens a new event at 09:00 that day; an hour slot at its hour', async () => {
    const { context, page } = await calendar();
    await page.locator('[data-day="2026-03-12"]').click({ position: { x: 60, y: 70 } });
    await editor(page).waitFor();
    assert.equal(await page.getByRole('dialog').getAttribute('aria-label'), 'New event');
    assert.equal(await page.getByLabel('Date').inputValue(), '2026-03-12');
    assert.deepEqual([await page.getByLabel('Start', { exact: true }).inputValue(), await page.getByLabel('End', { exact: true }).inputValue()], ['09:00', '10:00']);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Week', exact: true }).click();
    await page.locator('[data-day="2026-03-03"] [title="Add an event at 16:00"]').click();
    assert.equal(await page.getByLabel('Date').inputValue(), '2026-03-03');
    assert.deepEqual([await page.getByLabel('Start', { exact: true }).inputValue(), await page.getByLabel('End', { exact: true }).inputValue()], ['16:00', '17:00']);
    assert.equal(await page.locator('.ev-guests').textContent(), 'No guests, just your calendar.');
    await context.close();
  });

  test('a Google drag whose guests cannot be read stays local; with guests Google gets the exact update', async () => {
    const failing = await calendar({ failures: { gcal_event_guests: 'Google said 500' } });
    await failing.page.getByRole('button', { name: 'Week', exact: true }).click();
    await drag_block(failing.page, 7, 30);
    assert.match(await toast_text(failing.page, 'Moved locally only'), /^Moved locally only\. We couldn't read who is invited/);
    assert.deepEqual(await calls(failing.page, 'update_local_event'), [{ id: 7, startTs: T(5, 10, 45), endTs: T(5, 11, 45) }]);
    assert.deepEqual(await calls(failing.page, 'gcal_update_event'), []);
    await failing.context.close();

    const { context, page } = await calendar();
    await page.getByRole('button', { name: 'Week', exact: true }).click();
    await drag_block(page, 7, 30);
    assert.equal(await toast_text(page, 'Event updated'), 'Event updated');
    assert.deepEqual(await calls(page, 'gcal_update_event'), [
      {
        calendarId: 'work@group.calendar.google.com',
        eventId: 'g-7',
        summary: 'Buyer call',
        description: 'Bring samples',
        location: 'Deli',
        startTs: T(5, 10, 45),
        endTs: T(5, 11, 45),
        attendees: ['olga@deli.test', 'bo@deli.test'],
        addMeet: false,
        colorId: '',
        allDay: false,
      },
    ]);
    await context.close();
  });

  test('a move that was not stored reads "Couldn\'t move it", reloads, and leaves Google alone', async () => {
    for (const id of [8, 7]) {
      const { context, page } = await calendar({ failures: { update_local_event: 'Error: store busy' } });
      await page.getByRole('button', { name: 'Week', exact: true }).click();
      const loads = (await calls(page, 'list_events')).length;
      await drag_block(page, id, 44);
      assert.equal(await toast_text(page, 'move'), "Couldn't move it: store busy");
      assert.ok((await calls(page, 'list_events')).length > loads);
      assert.deepEqual(await calls(page, 'gcal_event_guests'), []);
      assert.deepEqual(await calls(page, 'gcal_update_event'), []);
      await context.close();
    }
  });

  test('a drag of 2 px is a click and opens the event', async () => {
    const { context, page } = await calendar();
    await page.getByRole('button', { name: 'Week', exact: true }).click();
    await drag_block(page, 8, 2);
    await editor(page).waitFor();
    assert.equal(await page.getByLabel('Title').inputValue(), 'Stock count');
    assert.deepEqual(await calls(page, 'update_local_event'), []);
    await context.close();
  });

  test('menu items: busy labels and their toasts', async () => {
    const { context, page } = await calendar({
      held: ['sync_email_invites', 'caldav_sync'],
      answers: { import_thunderbird_calendar: 1 },
    });
    const menu = () => page.getByRole('button', { name: 'Calendars ▾' }).click();
    // The quiet scan of the first opening is held: the menu shows it running and refuses a second one.
    await menu();
    assert.equal(await page.getByRole('menuitem', { name: /Scan/ }).textContent(), '⟲ Scanning…');
    await page.getByRole('menuitem', { name: /Scan/ }).click();
    await release(page, 'sync_email_invites', 2);
    await settled(page);
    assert.deepEqual(await page.evaluate(() => window.__toasts), []);
    assert.equal((await calls(page, 'sync_email_invites')).length, 1);
    await menu();
    await page.getByRole('menuitem', { name: /Scan email invites/ }).click();
    await release(page, 'sync_email_invites', 2);
    assert.equal(await toast_text(page, 'invites'), 'Added 2 invites from your email ✓');

    await menu();
    await page.getByRole('menuitem', { name: /Sync inbox calendars/ }).click();
    await menu();
    assert.equal(await page.getByRole('menuitem', { name: /Syncing/ }).textContent(), '⟳ Syncing…');
    await page.keyboard.press('Escape');
    await page.locator('.menu-backdrop').click();
    await release(page, 'caldav_sync', 3);
    await release(page, 'caldav_sync', null, { error: 'calendar error: no CalDAV server reachable for this account' });
    assert.equal(await toast_text(page, 'Synced'), "Synced 3 events from 1 inbox calendar · 1 didn't answer ✓");
    assert.deepEqual(await calls(page, 'caldav_sync'), [{ accountId: 1 }, { accountId: 2 }]);

    await menu();
    await page.getByRole('menuitem', { name: /Thunderbird/ }).click();
    assert.equal(await toast_text(page, 'Thunderbird'), 'Imported 1 event from Thunderbird ✓');
    await context.close();
  });

  test('inbox calendars that all refuse the login explain the separate CalDAV login', async () => {
    const { context, page } = await calendar({ failures: { caldav_sync: 'calendar error: PROPFIND → HTTP 401 Unauthorized' } });
    await page.getByRole('button', { name: 'Calendars ▾' }).click();
    await page.getByRole('menuitem', { name: /Sync inbox calendars/ }).click();
    assert.equal(
      await toast_text(page, 'refused'),
      'Your server refused the calendar login. Some hosts (All-Inkl, Strato) need a separate CalDAV username and password. Set them in Settings → Accounts → Edit (server said: PROPFIND → HTTP 401 Unauthorized).',
    );
    await context.close();
  });

  test('push: nothing to copy is up to date; a dismissed confirmation pushes nothing; a confirmed one pushes', async () => {
    const none = await calendar({ answers: { push_local_events_to_google: 0 } });
    await none.page.getByRole('button', { name: 'Calendars ▾' }).click();
    await none.page.getByRole('menuitem', { name: /Push to Google/ }).click();
    assert.equal(await toast_text(none.page, 'up to date'), 'Your Google Calendar is already up to date ✓');
    await none.context.close();

    for (const accept of [false, true]) {
      const { context, page } = await calendar({ answers: { push_local_events_to_google: 2 } });
      const questions = [];
      page.on('dialog', (d) => {
        questions.push(d.message());
        void (accept ? d.accept() : d.dismiss());
      });
      await page.getByRole('button', { name: 'Calendars ▾' }).click();
      await page.getByRole('menuitem', { name: /Push to Google/ }).click();
      if (accept) assert.equal(await toast_text(page, 'Pushed'), 'Pushed 2 events to Google ✓. Check your phone');
      else await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'push_local_events_to_google').length === 1);
      await settled(page);
      assert.match(questions[0], /^Push 2 local events into your Google Calendar\?/);
      assert.deepEqual((await calls(page, 'push_local_events_to_google')).map((a) => a.dryRun), accept ? [true, false] : [true]);
      await context.close();
    }
  });

  test('the same .ics file chosen twice imports twice', async () => {
    const { context, page } = await calendar({ answers: { import_ics: 4 } });
    const ics = { name: 'fair.ics', mimeType: 'text/calendar', buffer: Buffer.from('BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n') };
    for (let i = 1; i <= 2; i++) {
      await page.locator('[data-testid="ics-input"]').setInputFiles(ics);
      await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'import_ics').length === n, i);
      assert.equal(await toast_text(page, 'fair.ics'), 'Imported 4 events from fair.ics ✓');
    }
    assert.equal((await calls(page, 'import_ics'))[0].content, 'BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n');
    await context.close();
  });

  test('the Google auto-sync runs once within a minute, whoever asks', async () => {
    const { context, page } = await calendar();
    await page.evaluate(() => {
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('focus'));
    });
    await settled(page);
    assert.equal((await calls(page, 'gcal_sync')).length, 1);
    await context.close();
  });

  test('upcoming: the join button names the service and opens the link, not the event', async () => {
    const meet = event({ id: 9, summary: 'Call', start_ts: T(6, 9), end_ts: T(6, 10), location: 'Room 2 · https://acme.zoom.us/j/1.' });
    const { context, page } = await calendar({}, { events: [meet] });
    const row = page.locator('.cal-up-row');
    assert.equal(await row.locator('.cal-up-place').textContent(), 'Room 2');
    await row.getByRole('button', { name: 'Zoom' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_external'));
    assert.deepEqual(await calls(page, 'open_external'), [{ url: 'https://acme.zoom.us/j/1' }]);
    assert.equal(await editor(page).count(), 0);
    await context.close();
  });
});

describe('event editor', () => {
  const open_google = async (page) => {
    await page.locator('.cal-up-row', { hasText: 'Buyer call' }).click();
    await editor(page).waitFor();
  };

  test('while the guests are read Save waits; after a failed read it refuses and sends nothing', async () => {
    const held = await calendar({ held: ['gcal_event_guests'] });
    await open_google(held.page);
    await held.page.getByText('Checking who is on this…').waitFor();
    assert.equal(await held.page.getByRole('button', { name: 'Save changes' }).isDisabled(), true);
    await held.context.close();

    const { context, page } = await calendar({ failures: { gcal_event_guests: 'Google said 503' } });
    await open_google(page);
    await page.getByLabel('Title').fill('Buyer call, moved');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page
      .getByText("We couldn't read who is invited, so we will not save a change that might remove them. Try again in a moment.")
      .waitFor();
    assert.deepEqual(await calls(page, 'gcal_update_event'), []);
    await context.close();
  });

  test('"Going?" marks the current answer; Maybe answers and reads the guests again', async () => {
    const { context, page } = await calendar({ answers: { gcal_rsvp: null } });
    await open_google(page);
    await page.locator('.ev-guest-line').waitFor();
    assert.equal(await page.locator('.ev-guest-line').textContent(), '3 guests · 1 yes · 2 awaiting · organised by Olga');
    assert.equal(await page.getByRole('button', { name: 'Maybe' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByRole('button', { name: 'Yes', exact: true }).getAttribute('aria-pressed'), 'false');
    await page.getByRole('button', { name: 'Maybe' }).click();
    assert.equal(await toast_text(page, 'Answered'), 'Answered maybe ✓');
    assert.deepEqual(await calls(page, 'gcal_rsvp'), [{ calendarId: 'work@group.calendar.google.com', eventId: 'g-7', response: 'tentative' }]);
    assert.equal((await calls(page, 'gcal_event_guests')).length, 2);
    await context.close();
  });

  test('the organiser sees no "Going?"', async () => {
    const mine = GUESTS.map((g) => ({ ...g, organizer: g.self }));
    const { context, page } = await calendar({ answers: { gcal_event_guests: mine } });
    await open_google(page);
    await page.locator('.ev-guest-line').waitFor();
    assert.equal(await page.locator('.ev-going').count(), 0);
    await context.close();
  });

  test('a failing Google delete still deletes locally', async () => {
    const { context, page } = await calendar({ failures: { gcal_delete_event: 'Google said 410' } });
    await open_google(page);
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('button', { name: 'Confirm delete' }).click();
    assert.equal(await toast_text(page, 'deleted'), 'Event deleted');
    assert.deepEqual(await calls(page, 'delete_local_event'), [{ id: 7 }]);
    assert.equal(await editor(page).count(), 0);
    await context.close();
  });

  test('with no writable calendar a new event reads "Pick a calendar."', async () => {
    const { context, page } = await calendar({ answers: { gcal_calendars: [] } });
    await page.getByRole('button', { name: 'Event', exact: true }).click();
    await page.getByLabel('Title').fill('Fair');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByText('Pick a calendar.', { exact: true }).waitFor();
    assert.deepEqual(await calls(page, 'gcal_create_event'), []);
    await context.close();
  });

  test('a new event with a guest: the exact create and its toast', async () => {
    const { context, page } = await calendar({ answers: { gcal_create_event: null } });
    await page.getByRole('button', { name: 'Event', exact: true }).click();
    await page.getByLabel('Title').fill('  Fair  ');
    await page.getByPlaceholder('Invite people by email…').fill('ann@deli.test,');
    await page.getByRole('button', { name: 'Colour 5' }).click();
    assert.equal(await page.locator('.ev-guests').textContent(), 'Guests get a Google invite.');
    await page.getByRole('button', { name: 'Create event' }).click();
    assert.equal(await toast_text(page, 'Event created'), 'Event created, invites sent ✓');
    assert.deepEqual(await calls(page, 'gcal_create_event'), [
      {
        calendarId: 'work@group.calendar.google.com',
        summary: 'Fair',
        description: '',
        location: '',
        startTs: T(5, 9),
        endTs: T(5, 10),
        attendees: ['ann@deli.test'],
        addMeet: false,
        colorId: '5',
        allDay: false,
      },
    ]);
    await context.close();
  });

  test('Meet and Map open the exact addresses', async () => {
    const met = event({ ...GOOGLE, meet_url: 'https://meet.google.com/abc-defg-hij', location: 'Café Nord, Hamburg & Co' });
    const { context, page } = await calendar({}, { events: [met] });
    await open_google(page);
    await page.getByRole('button', { name: 'Join Google Meet ↗' }).click();
    await page.getByRole('button', { name: 'Map ↗' }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'open_external').length === 2);
    assert.deepEqual(await calls(page, 'open_external'), [
      { url: 'https://meet.google.com/abc-defg-hij' },
      { url: 'https://www.google.com/maps/search/?api=1&query=Caf%C3%A9%20Nord%2C%20Hamburg%20%26%20Co' },
    ]);
    assert.equal(await page.getByText('Add a Google Meet link').count(), 0);
    await context.close();
  });
});

describe('commands not built yet', () => {
  const CAL = [
    'list_events',
    'update_local_event',
    'delete_local_event',
    'import_ics',
    'import_thunderbird_calendar',
    'caldav_sync',
    'sync_email_invites',
    'gcal_connected',
    'gcal_connect',
    'gcal_sync',
    'gcal_calendars',
    'gcal_create_event',
    'gcal_update_event',
    'gcal_delete_event',
    'gcal_event_guests',
    'gcal_rsvp',
    'push_local_events_to_google',
    'gcal_disconnect',
  ];
  test('the calendar shows the sign-in card and the sentence, never a success', async () => {
    const { context, page } = await open_page(suite.browser, suite.server.url, { answers: { list_accounts: ACCOUNTS }, unavailable: CAL });
    await page.goto(suite.server.url);
    await page.getByRole('button', { name: 'Calendar', exact: true }).click();
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    await page.getByText(not_available_text('gcal_connect')).waitFor();
    assert.equal(await page.getByText(/✓|connected/).count(), 0);
    await context.close();
  });

  test('people not built: the guest field still offers the shared contacts', async () => {
    const { context, page } = await calendar({ unavailable: ['people'], answers: { contacts: ['olga@deli.test', 'bo@deli.test'] } });
    await page.getByRole('button', { name: 'Event', exact: true }).click();
    await page.getByPlaceholder('Invite people by email…').pressSequentially('olg');
    await page.getByRole('option', { name: /olga@deli\.test/ }).waitFor();
    assert.equal(await page.locator('.rcpt-menu [role="option"]').count(), 1);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.ev-guests').textContent(), 'Guests get a Google invite.');
    await context.close();
  });

  test('with Google connected, the local calendar commands not built are failures with the sentence', async () => {
    const LOCAL_CMDS = ['update_local_event', 'import_ics', 'import_thunderbird_calendar', 'caldav_sync', 'sync_email_invites'];
    const { context, page } = await calendar({ unavailable: LOCAL_CMDS });
    const pick = async (name) => {
      await page.getByRole('button', { name: 'Calendars ▾' }).click();
      await page.getByRole('menuitem', { name }).click();
    };
    await pick(/Thunderbird/);
    assert.equal(await toast_text(page, 'Thunderbird'), `Couldn't import from Thunderbird: ${not_available_text('import_thunderbird_calendar')}`);
    await pick(/Sync inbox calendars/);
    assert.equal(
      await toast_text(page, 'No calendars'),
      `No calendars found. Add each inbox's CalDAV URL in Settings → Accounts → Edit (server said: ${not_available_text('caldav_sync')}).`,
    );
    await pick(/Scan email invites/);
    assert.equal(await toast_text(page, 'invites'), `Couldn't load invites: ${not_available_text('sync_email_invites')}`);
    await page.locator('[data-testid="ics-input"]').setInputFiles({ name: 'fair.ics', mimeType: 'text/calendar', buffer: Buffer.from('BEGIN:VCALENDAR\r\n') });
    assert.equal(await toast_text(page, 'calendar'), `Couldn't import calendar: ${not_available_text('import_ics')}`);
    await page.getByRole('button', { name: 'Week', exact: true }).click();
    await drag_block(page, 8, 44);
    assert.equal(await toast_text(page, 'move'), `Couldn't move it: ${not_available_text('update_local_event')}`);
    assert.equal(await page.getByText(/✓|Event updated/).count(), 0);
    await context.close();
  });
});
