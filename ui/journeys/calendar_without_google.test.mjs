// The calendar in the real window with no Google at all: the account's CalDAV login set in the
// account editor, its Radicale calendar synced from the Calendars menu, and its events, a weekly
// one started 200 days ago among them, shown in the grid and under Upcoming beside the Google
// sign-in, which is one card among the calendars. TAVENO_JOURNEY_SHOTS names a folder for PNGs
// of the screen in light and dark.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import * as kit from './kit.mjs';
import { add_account_by_bridge, click_button, click_free, present, run, start_desk, start_test_servers, stop_desk, text_of, until } from './kit.mjs';

let servers;
const pad = (n) => String(n).padStart(2, '0');
const utc_stamp = (d) => `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}T${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}00Z`;
const toast_text = () => text_of('[role="status"].toast .toast-text');
const up_row = (summary) =>
  run('return [...document.querySelectorAll(".cal-up-row")].filter((r) => r.textContent.includes(arguments[0])).length', [summary]);

before(async () => {
  servers = await start_test_servers(['--smtp', '--radicale']);
  await start_desk({ trust_anchor: servers.ca_file });
  await add_account_by_bridge(servers);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('only a CalDAV account: its events are shown, the weekly one at each of its dates, Google a card among the calendars', async () => {
  const first = new Date();
  first.setUTCDate(first.getUTCDate() - 200);
  first.setUTCHours(15, 0, 0, 0);
  const tomorrow = new Date();
  tomorrow.setUTCDate(tomorrow.getUTCDate() + 1);
  tomorrow.setUTCHours(10, 0, 0, 0);
  const vevent = (lines) => ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Journey//EN', 'BEGIN:VEVENT', ...lines, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
  await servers.request({
    op: 'radicale_put',
    name: 'tasting',
    ics: vevent(['UID:tasting-weekly@radicale.test', `DTSTAMP:${utc_stamp(first)}`, `DTSTART:${utc_stamp(first)}`, 'DURATION:PT1H', 'RRULE:FREQ=WEEKLY', 'SUMMARY:Weekly cheese tasting']),
  });
  await servers.request({
    op: 'radicale_put',
    name: 'fair',
    ics: vevent(['UID:fair-1@radicale.test', `DTSTAMP:${utc_stamp(tomorrow)}`, `DTSTART:${utc_stamp(tomorrow)}`, 'SUMMARY:Trade fair stand build']),
  });

  assert.equal(await kit.set_caldav_in_editor(servers), 'Saved ✓');

  await click_free('[data-view="cal"]');
  await until('the calendar grid', () => present('.cal-title'));
  await until('the Google sign-in among the calendars', () => present('.cal-cals [data-card="google-sign-in"]'));
  await click_button('Calendars ▾');
  await click_button('⟳ Sync inbox calendars');
  const said = await until('the sync toast', async () => {
    const t = await toast_text();
    return t && t.startsWith('Synced') ? t : null;
  });
  await until('the calendar listed', async () => (await text_of('.cal-cal-name')) === 'Journey');
  await until('the fair under Upcoming', async () => (await up_row('Trade fair stand build')) === 1);

  // Each weekly date of the next 60 days once, at the hour it was set for.
  const now = Math.floor(Date.now() / 1000);
  const listed = (await kit.call('list_events', { fromTs: now - 86_400, toTs: now + 60 * 86_400 })).filter((e) => e.summary === 'Weekly cheese tasting');
  assert.ok(listed.length >= 8 && listed.length <= 9, `${listed.length} weekly dates`);
  assert.equal(new Set(listed.map((e) => e.start_ts)).size, listed.length);
  for (const e of listed) {
    assert.equal(new Date(e.start_ts * 1000).getUTCHours(), 15);
    assert.equal(new Date(e.start_ts * 1000).getUTCDay(), first.getUTCDay());
    assert.equal(e.end_ts - e.start_ts, 3600);
  }
  // The sync stored every weekly date of its window and the fair, and said how many.
  const stored = await kit.call('list_events', { fromTs: 0, toTs: 2 ** 40 });
  assert.equal(said, `Synced ${stored.length} events from 1 inbox calendar ✓`);
  assert.equal(stored.filter((e) => e.summary === 'Trade fair stand build').length, 1);
  const upcoming = listed.filter((e) => e.end_ts > now).length;
  await until('every weekly date under Upcoming', async () => (await up_row('Weekly cheese tasting')) === upcoming);
  const in_grid = await run('return [...document.querySelectorAll(".cal-chip")].filter((c) => c.textContent.includes("Weekly cheese tasting")).length');
  assert.ok(in_grid >= 4, `${in_grid} weekly chips in the month grid`);

  const shots = process.env.TAVENO_JOURNEY_SHOTS;
  if (shots) {
    await kit.screenshot(join(shots, 'calendar-without-google-light.png'));
    await run('document.documentElement.setAttribute("data-theme", "dark")');
    await kit.screenshot(join(shots, 'calendar-without-google-dark.png'));
    await run('document.documentElement.removeAttribute("data-theme")');
  }
});
