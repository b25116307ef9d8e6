import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, emit, not_available_text, open_page, release, screen_suite } from './harness.mjs';
import { NOW_S, account, folder, message, messages } from './mail_fixtures.mjs';

const suite = screen_suite();
const T0 = new Date(NOW_S * 1000);

const body = (id) => ({ ...message(id), body_html: `<p>Body of ${id}</p>` });

/** The desk with one account and an inbox of eight messages, unless the test says otherwise. */
async function boot({ answers = {}, failures = {}, held = [], settings = {}, clock = false, view = 'mail' } = {}) {
  const inbox = messages(1, 8);
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    settings: { split_inbox: '0', ...settings },
    answers: {
      list_accounts: [account(1)],
      list_conversations: inbox,
      list_messages: inbox,
      count_inbox_unread: 8,
      get_message: (a) => body(a.id),
      folder_counts: [folder('INBOX', { kind: 'inbox' }), folder('Projects'), folder('Trash', { kind: 'trash' })],
      ...answers,
    },
    failures,
    held,
  });
  page.console_lines = [];
  page.on('console', (m) => page.console_lines.push(m.text()));
  if (clock) await page.clock.install({ time: T0 });
  await page.goto(suite.server.url);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'list_accounts'));
  if (view) await page.locator(`[data-view="${view}"]`).first().click();
  return { context, page };
}

const rows = (page) => page.locator('.mrow');
const row_ids = (page) => page.locator('.mrow').evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
const toast = (page) => page.locator('[role="status"].toast');
const logs = (page) => calls(page, 'client_log').then((c) => c.map((a) => a.msg));
const wait_log = (page, text) =>
  page.waitForFunction((t) => window.__calls.some((c) => c.cmd === 'client_log' && c.args.msg.includes(t)), text);
const count_calls = (page, cmd) => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).length, cmd);

async function until(check, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met in time: ' + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---- loads ----

test('loads: no account shows the welcome screen; a failing inbox read explains itself and "Try again" reads again', async () => {
  const a = await boot({ answers: { list_accounts: [] }, view: null });
  await a.page.waitForSelector('[data-screen="WelcomeScreen"]');
  await a.context.close();

  const { context, page } = await boot({ failures: { list_conversations: 'Error: store locked' } });
  await page.getByText('Your mail could not be read.').waitFor();
  assert.equal(await page.locator('.empty-error').textContent(), 'store locked');
  assert.ok((await logs(page)).includes('loadInboxes failed: Error: store locked'));
  const before = await count_calls(page, 'list_conversations');
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'list_conversations').length > n, before);
  assert.ok((await calls(page, 'sync_account')).length >= 1);
  await context.close();
});

test('loads: the to-do seam\'s empty list leaves the inbox shown and the to-dos with their empty state', async () => {
  const { context, page } = await boot({ view: 'todos' });
  await page.getByText("No to-dos. You're all caught up. Mark an email unread to add it here.").waitFor();
  await page.locator('[data-view="mail"]').first().click();
  await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 8);
  await context.close();
});

test('Sent: a read over 30 s gives up; sync_sent not built shows the stored rows; a held sync_sent logs and shows what is stored', async () => {
  // the read itself held past 30 s
  const a = await boot({ held: ['list_conversations'], clock: true, view: null });
  await release(a.page, 'list_conversations', messages(1, 8));
  await a.page.locator('[data-view="sent"]').first().click();
  await a.page.waitForFunction(() => window.__held.list_conversations?.length > 0);
  await a.page.clock.runFor(30_500);
  await until(() => a.page.console_lines.some((l) => l.includes('Reading Sent took over 30s')));
  assert.equal(await rows(a.page).count(), 0);
  await a.context.close();

  // sync_sent not built: the stored rows stay
  const sent = messages(20, 22, { folder: 'Sent' });
  const b = await boot({ answers: { list_conversations: (args) => (args.folder === 'SENT' ? sent : messages(1, 8)) }, view: 'sent' });
  await b.page.getByText('3 sent messages').waitFor();
  assert.equal(await rows(b.page).count(), 3);
  await b.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'list_conversations' && c.args.folder === 'SENT').length >= 2);
  await b.context.close();

  // sync_sent held: the 30 s limit logs, the stored rows show; a load during it runs once more after it
  const c = await boot({
    answers: { list_conversations: (args) => (args.folder === 'SENT' ? sent : messages(1, 8)) },
    held: ['sync_sent'],
    clock: true,
    view: 'sent',
  });
  await c.page.waitForFunction(() => window.__held.sync_sent?.length > 0);
  await c.page.locator('[data-view="sent"]').first().click();
  await c.page.locator('[data-view="sent"]').first().click();
  await c.page.clock.runFor(30_500);
  await wait_log(c.page, 'loadSent: Syncing Sent took over 30s; showing what is stored');
  await c.page.waitForFunction(() => window.__calls.filter((x) => x.cmd === 'list_conversations' && x.args.folder === 'SENT').length === 3);
  await c.page.clock.runFor(1000);
  assert.equal(
    (await calls(c.page, 'list_conversations')).filter((x) => x.folder === 'SENT').length,
    3,
    'one stored read, one after the sync, one follow-up for the two clicks',
  );
  await c.context.close();
});

// ---- reader ----

test('reader: a gone and a moved row leave quietly with their log lines and the first row is selected', async () => {
  const { context, page } = await boot({
    answers: {
      get_message: (a) => {
        if (a.id === 3) throw new Error('message_gone');
        if (a.id === 4) throw new Error('message_moved: uid 4 left INBOX');
        if (a.id === 5) throw new Error('connection reset');
        return body(a.id);
      },
    },
  });
  await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 8);
  await page.locator('.mrow[data-id="3"]').click();
  await wait_log(page, 'getMessage: id=3 no longer in the store — dropping the stale row');
  await page.locator('.mrow[data-id="4"]').click();
  await wait_log(page, 'getMessage: id=4 has moved out of this folder — dropping the stale row (expected)');
  assert.deepEqual(await row_ids(page), [1, 2, 5, 6, 7, 8]);
  await page.waitForSelector('.reader[data-message-id="1"]');
  assert.equal(await page.locator('.rd-error').count(), 0);
  await page.locator('.mrow[data-id="5"]').click();
  await page
    .locator('.rd-error')
    .getByText("Couldn't load this message. It may have moved, or the mail server didn't respond.")
    .waitFor();
  assert.ok((await logs(page)).some((l) => l.startsWith('getMessage failed id=5: ')));
  await context.close();
});

test('reader: read rolls back with its toast, star rolls back without one; a refused delete stays removed', async () => {
  const { context, page } = await boot({
    failures: { mark_read: 'server said no', set_flagged: 'server said no', delete_message: 'NO [CANNOT]' },
  });
  await page.locator('.mrow[data-id="2"]').click();
  await page.waitForSelector('.reader[data-message-id="2"]');
  await page.keyboard.press('u');
  await toast(page).getByText("Couldn't sync read state to the server. It will correct on the next sync.").waitFor();
  assert.equal(await page.locator('.mrow[data-id="2"].read').count(), 0);
  assert.ok((await logs(page)).includes('markRead failed id=2: server said no'));
  await page.keyboard.press('s');
  await wait_log(page, 'setFlagged failed id=2: server said no');
  assert.equal(await page.locator('.mrow[data-id="2"] .star').count(), 0);
  await page.keyboard.press('#');
  await toast(page).getByText("The server wouldn't delete that. It may reappear after the next sync.").waitFor();
  assert.equal(await page.locator('.mrow[data-id="2"]').count(), 0);
  await context.close();
});

test('reader: with mark_read_on_open off an opened message stays unread; on, it is marked once', async () => {
  const off = await boot();
  await off.page.locator('.mrow[data-id="2"]').click();
  await off.page.waitForSelector('.reader[data-message-id="2"] .mailview');
  await off.page.waitForTimeout(300);
  assert.equal((await calls(off.page, 'mark_read')).length, 0);
  await off.context.close();

  const on = await boot({ settings: { mark_read_on_open: '1' } });
  await on.page.locator('.mrow[data-id="2"]').click();
  await on.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'mark_read'));
  await on.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'mark_read').length >= 2);
  await on.page.locator('.mrow[data-id="1"]').click();
  await on.page.waitForTimeout(300);
  // The first row is selected (and so read) after the load; each message is marked once.
  assert.deepEqual(
    (await calls(on.page, 'mark_read')).map((a) => [a.uid, a.seen]),
    [
      [1, true],
      [2, true],
    ],
  );
  await on.context.close();
});

// ---- prefetch ----

test('prefetch: the first 20 bodyless rows (6 in Spam), at most 3 at once, the selected one skipped; a newer list stops the rest', async () => {
  const inbox = messages(1, 30);
  const spam = messages(40, 60, { folder: 'Junk' });
  let running = 0;
  let most = 0;
  let hold = 40;
  const fetched = [];
  const slow = async (a) => {
    if (!a.ahead) return body(a.id);
    running++;
    most = Math.max(most, running);
    fetched.push(a.id);
    await new Promise((r) => setTimeout(r, hold));
    running--;
    return body(a.id);
  };
  const answers = { list_conversations: inbox, list_messages: (a) => (a.folder === 'SPAM' ? spam : inbox), get_message: slow };
  const { context, page } = await boot({ answers });
  await until(() => fetched.length >= 20 && running === 0);
  await page.waitForTimeout(500);
  assert.equal(most, 3);
  // Row 1 is selected after the load and fetched by the reader, not the prefetch.
  assert.deepEqual(
    [...fetched].sort((x, y) => x - y),
    Array.from({ length: 20 }, (_, i) => i + 2),
  );
  await context.close();

  fetched.length = 0;
  most = 0;
  hold = 400;
  const s = await boot({ answers, view: null });
  await s.page.locator('[data-view="mail"]').first().click();
  await until(() => fetched.length >= 3);
  await s.page.locator('[data-view="spam"]').first().click();
  await until(() => fetched.some((id) => id >= 40));
  await until(() => running === 0, 15_000);
  await s.page.waitForTimeout(600);
  const from_inbox = fetched.filter((id) => id < 40);
  assert.ok(from_inbox.length <= 6, `the inbox run stopped after its workers' current fetches: ${from_inbox}`);
  assert.deepEqual(
    fetched.filter((id) => id >= 40).sort((x, y) => x - y),
    [41, 42, 43, 44, 45, 46],
  );
  await s.context.close();
});

// ---- search ----

const matches = (n) => Array.from({ length: n }, (_, i) => message(1000 + i, { subject: `Invoice ${i}` }));

test('search: 250 matches page 100, 100, 50; a change of direction reads from offset 0', async () => {
  const all = matches(250);
  const { context, page } = await boot({
    answers: {
      search_messages: (a) => all.slice(a.offset, a.offset + a.limit),
      search_messages_total: 250,
    },
  });
  await page.locator('.list-head [title="Search"]').click();
  await page.locator('.search-box').fill('invoice');
  await page.getByText('Showing 100 of 250 matches.').waitFor();
  assert.equal(await page.locator('.list-title').textContent(), 'Search');
  await page.getByRole('button', { name: 'Show the next 100' }).click();
  await page.getByText('Showing 200 of 250 matches.').waitFor();
  await page.getByRole('button', { name: 'Show the next 50' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 250);
  assert.equal(await page.getByRole('button', { name: /Show the next/ }).count(), 0);
  assert.equal(await page.getByText('Load more').count(), 0);
  await page.locator('.search-scope').getByRole('button', { name: 'Sent', exact: true }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'search_messages').at(-1).args.direction === 'sent');
  assert.deepEqual(
    (await calls(page, 'search_messages')).map((a) => [a.offset, a.direction]),
    [
      [0, 'all'],
      [100, 'all'],
      [200, 'all'],
      [0, 'sent'],
    ],
  );
  await context.close();
});

test('deep search: three hit events within 400 ms run the local search once more; none after the query changed', async () => {
  const { context, page } = await boot({
    answers: { search_messages: matches(3), search_messages_total: 3 },
    held: ['search_server'],
  });
  await page.locator('.list-head [title="Search"]').click();
  await page.locator('.search-box').fill('invoice');
  await page.getByText("Only searching what's synced here. Missing something?").waitFor();
  await page.getByRole('button', { name: /Search all my mailboxes/ }).click();
  await page.getByText('Starting deep search across all your mailboxes…').waitFor();
  const before = await count_calls(page, 'search_messages');
  await emit(page, 'search-progress', { account: 'Account 1', folder: 'INBOX.Archive', folderIndex: 1, folderTotal: 3, foundInFolder: 2, total: 1250, done: false });
  await page.getByText('Searching Account 1 · Archive… 1,250 found so far').waitFor();
  for (let i = 0; i < 3; i++) await emit(page, 'search-hits', 2);
  await page.waitForTimeout(700);
  assert.equal(await count_calls(page, 'search_messages'), before + 1);
  await emit(page, 'search-hits', 2);
  await page.locator('.search-box').fill('invoices');
  const typed = await count_calls(page, 'search_messages');
  await page.waitForTimeout(700);
  // Only the typing's own search ran; the hit's re-run was for the old query.
  assert.ok((await count_calls(page, 'search_messages')) <= typed + 1);
  assert.ok((await calls(page, 'search_messages')).slice(before + 1).every((a) => a.query === 'invoices'));
  await release(page, 'search_server', null, { error: 'IMAP went away' });
  await page.getByText('Deep search hit an error. Some mailboxes may not have been reached.').waitFor();
  await context.close();
});

test('fault: a slow search for "inv" never replaces the results for "invoice"', async () => {
  const { context, page } = await boot({
    answers: { search_messages_total: (a) => (a.query === 'inv' ? 9 : 1) },
    held: ['search_messages'],
  });
  await page.locator('.list-head [title="Search"]').click();
  await page.locator('.search-box').fill('inv');
  await page.waitForFunction(() => window.__held.search_messages?.length === 1);
  await page.locator('.search-box').fill('invoice');
  await page.waitForFunction(() => window.__held.search_messages?.length === 2);
  // the second answer first, then the first
  await page.evaluate(() => {
    const [first, second] = window.__held.search_messages.splice(0);
    window.__held.search_messages = [second, first];
  });
  await release(page, 'search_messages', [message(500, { subject: 'Invoice 7' })]);
  await page.locator('.mrow[data-id="500"]').waitFor();
  await release(page, 'search_messages', matches(9));
  await page.waitForTimeout(300);
  assert.deepEqual(await row_ids(page), [500]);
  await context.close();
});
