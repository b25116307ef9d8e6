import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, emit, open_page, screen_suite } from './harness.mjs';

const suite = screen_suite();

const ACCOUNTS = [{ id: 1, name: 'Work', email: 'me@work.test', imap_host: 'imap.work.test', unread: 3 }];

// The lists the mail view reads at start, empty.
const LISTS = { list_conversations: [], list_messages: [], count_inbox_unread: 0, folder_counts: [], spam_local_count: 0 };

async function booted(options = {}) {
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    ...options,
    answers: { ...LISTS, list_accounts: ACCOUNTS, ...options.answers },
  });
  return { context, page };
}

test('after a fresh start the settings button opens General with "← To-dos", and back returns', async () => {
  const { context, page } = await booted();
  await page.goto(suite.server.url);
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.locator('.back-btn').textContent(), '← To-dos');
  assert.equal(await page.locator('[role="tab"][aria-selected="true"]').textContent(), 'General');
  await page.locator('.back-btn').click();
  await page.waitForSelector('[data-screen="MailView"]');
  assert.ok((await calls(page, 'autostart_enabled')).length >= 1);
  await context.close();
});

test('dragging the sidebar resizer saves both widths through set_setting', async () => {
  const { context, page } = await booted();
  await page.goto(suite.server.url);
  // The stored widths are applied once read; the handle is measured after that.
  await page.waitForSelector('[data-screen="MailView"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'get_setting' && c.args.key === 'list_w'));
  // On a busy machine the stored widths can land a few frames late: measure once the handle stays put.
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  let handle = await page.locator('[data-resizer="sidebar"]').boundingBox();
  for (;;) {
    await frames();
    const again = await page.locator('[data-resizer="sidebar"]').boundingBox();
    if (again.x === handle.x && again.y === handle.y) break;
    handle = again;
  }
  const x = handle.x + handle.width / 2;
  const y = handle.y + 200;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 60, y, { steps: 4 });
  await page.mouse.move(x + 100, y, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(
    () => window.__calls.filter((c) => c.cmd === 'set_setting' && /^(sidebar|list)_w$/.test(c.args.key)).length >= 2,
  );
  const widths = (await calls(page, 'set_setting')).filter((a) => a.key === 'sidebar_w' || a.key === 'list_w');
  assert.deepEqual(widths, [
    { key: 'sidebar_w', value: '336' },
    { key: 'list_w', value: '412' },
  ]);
  assert.equal((await page.locator('.sidebar').boundingBox()).width, 336);
  await context.close();
});

test('outbox-updated shows "A scheduled message was sent ✓" for 4 s', async () => {
  const { context, page } = await booted();
  await page.clock.install({ time: new Date('2026-01-15T12:00:00Z') });
  await page.goto(suite.server.url);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'list_accounts'));
  // Page time stands still from here, so only runFor moves the toast's timer.
  await page.clock.pauseAt(new Date('2026-01-15T13:00:00Z'));
  // The start-up subscribes once the event module has loaded; an event sent before that is
  // lost, as it would be from the shell, so send it until the toast shows.
  const toast = page.locator('[role="status"].toast');
  for (let shown = false; !shown; ) {
    await emit(page, 'outbox-updated');
    shown = await toast.waitFor({ timeout: 500 }).then(() => true, () => false);
  }
  assert.equal(await toast.textContent(), 'A scheduled message was sent ✓');
  assert.match(await toast.getAttribute('class'), /\bok\b/);
  await page.clock.runFor(3900);
  assert.equal(await toast.count(), 1);
  await page.clock.runFor(200);
  await toast.waitFor({ state: 'detached' });
  await context.close();
});

test('with no accounts the welcome screen shows; with accounts the sidebar lists them', async () => {
  const { context, page } = await booted({ answers: { list_accounts: [] } });
  await page.goto(suite.server.url);
  await page.waitForSelector('[data-screen="WelcomeScreen"]');
  await context.close();
  const second = await booted();
  await second.page.goto(suite.server.url);
  await second.page.waitForSelector('.acct-row');
  assert.equal(await second.page.locator('.acct-row .acct-name').textContent(), 'Work');
  await second.context.close();
});

test('a store the integrity check found damaged is in the notifications with the way to a backup, and news of it is a toast', async () => {
  const found = '*** in database main ***\nPage 5: btreeInitPage() returns error code 11';
  const { context, page } = await booted({ settings: { store_damage: found } });
  await page.goto(suite.server.url);
  await page.locator('.bell.has-badge').waitFor();
  await page.locator('.bell').click();
  const row = page.locator('.notif-row[data-notice^="store-damage-"]');
  await row.waitFor();
  const text = await row.textContent();
  assert.match(text, /Your mail store is damaged/);
  assert.match(text, /Settings → General → Restore from a backup/);
  assert.ok(text.includes('btreeInitPage()'), text);
  await row.getByRole('button', { name: 'Restore a backup' }).click();
  await page.getByText('Restore from a backup').waitFor();

  // Found while the desk runs: said at once.
  const toast = page.locator('[role="status"].toast');
  for (let shown = false; !shown; ) {
    await emit(page, 'store-damaged', { found: 'Page 9: free space corruption' });
    shown = await toast.waitFor({ timeout: 500 }).then(() => true, () => false);
  }
  assert.equal(await toast.textContent(), 'Your mail store is damaged. Restore your latest backup: Settings → General → Restore from a backup.');
  await context.close();
});
