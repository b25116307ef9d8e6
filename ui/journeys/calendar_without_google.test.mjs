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

test('the week view keeps its columns: a day with a long all-day title is as wide as the others, at the usual and the smallest window', async () => {
  const today = new Date();
  const date = `${today.getUTCFullYear()}${pad(today.getUTCMonth() + 1)}${pad(today.getUTCDate())}`;
  const long_title = 'Quarterly tasting of the new cheese range with the buyers from the north, bring samples and lists';
  assert.equal(long_title.length >= 95, true);
  const ics = [
    'BEGIN:VCALENDAR',
    'VERSION:2.0',
    'BEGIN:VEVENT',
    'UID:long-all-day@journey.test',
    `DTSTART;VALUE=DATE:${date}`,
    `SUMMARY:${long_title}`,
    'END:VEVENT',
    'END:VCALENDAR',
    '',
  ].join('\r\n');
  assert.equal(await kit.call('import_ics', { content: ics }), 1);
  await click_free('[data-view="cal"]');
  await until('the calendar grid', () => present('.cal-title'));
  await click_button('Week');
  await until('the all-day chip in the week', () => present('.cal-allday .cal-chip'));

  const measure = () =>
    run(`
      const cols = (sel) => [...document.querySelectorAll(sel)].map((e) => {
        const r = e.getBoundingClientRect();
        return { day: e.dataset.day, left: r.left, width: r.width, right: r.right };
      });
      const chip = document.querySelector('.cal-allday .cal-chip');
      const c = chip.getBoundingClientRect();
      return {
        head: cols('.cal-col-head[data-day]'),
        allday: cols('.cal-allday[data-day]'),
        body: cols('.cal-day-col[data-day]'),
        chip: { day: chip.closest('.cal-allday').dataset.day, right: c.right, cut: chip.scrollWidth > chip.clientWidth, overflow: getComputedStyle(chip).textOverflow },
        side: document.querySelector('.cal-upcoming').getBoundingClientRect().left,
      };`);
  const window_rect = (r) => kit.wd('POST', `/session/${kit.session}/window/rect`, r);
  for (const size of [{ width: 1320, height: 860 }, { width: 940, height: 600 }]) {
    await window_rect(size);
    await until(`a window ${size.width} px wide`, async () => Math.abs((await run('return window.outerWidth')) - size.width) <= 2);
    const m = await until('the week laid out', async () => {
      const got = await measure();
      return got.body.length === 7 && got.head.length === 7 && got.allday.length === 7 ? got : null;
    });
    const near = (a, b) => Math.abs(a - b) < 1;
    for (let i = 0; i < 7; i++) {
      const day = m.body[i].day;
      assert.equal(m.head[i].day, day);
      assert.equal(m.allday[i].day, day);
      assert.ok(near(m.head[i].left, m.body[i].left) && near(m.head[i].width, m.body[i].width), `${size.width}: head of ${day} ${JSON.stringify(m.head[i])} over ${JSON.stringify(m.body[i])}`);
      assert.ok(near(m.allday[i].left, m.body[i].left) && near(m.allday[i].width, m.body[i].width), `${size.width}: all-day cell of ${day}`);
      assert.ok(near(m.body[i].width, m.body[0].width), `${size.width}: ${day} as wide as the first day`);
    }
    const cell = m.allday.find((c) => c.day === m.chip.day);
    assert.ok(cell && m.chip.right <= cell.right + 0.5, `${size.width}: the chip stays inside its day`);
    assert.ok(m.chip.right <= m.side + 0.5, `${size.width}: the chip stays off the side panel`);
    assert.ok(m.chip.cut && m.chip.overflow === 'ellipsis', `${size.width}: the long title is cut with an ellipsis`);
    const shots = process.env.TAVENO_JOURNEY_SHOTS;
    if (shots) await kit.screenshot(join(shots, `calendar-week-long-title-${size.width}.png`));
  }
});
