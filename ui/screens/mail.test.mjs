import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, emit, not_available_text, open_page, release, screen_suite, settled, until } from './harness.mjs';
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
/** How many rows the list holds, drawn or not, as it tells screen readers. */
const listed = (page, n) => page.waitForFunction((n) => document.querySelector('.rows .mrow')?.getAttribute('aria-setsize') === String(n), n);
const row_ids = (page) => page.locator('.mrow').evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
const toast = (page) => page.locator('[role="status"].toast');
const logs = (page) => calls(page, 'client_log').then((c) => c.map((a) => a.msg));
const wait_log = (page, text) =>
  page.waitForFunction((t) => window.__calls.some((c) => c.cmd === 'client_log' && c.args.msg.includes(t)), text);
const count_calls = (page, cmd) => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).length, cmd);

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

  // sync_sent not built: the stored rows stay. They come with their bodies, so the prefetch
  // fetches nothing and reads no previews: every Sent read counted below is load_sent's.
  const sent = messages(20, 22, { folder: 'Sent', body_text: 'Sent text.' });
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
  await settled(off.page);
  assert.equal((await calls(off.page, 'mark_read')).length, 0);
  await off.context.close();

  const on = await boot({ settings: { mark_read_on_open: '1' } });
  await on.page.locator('.mrow[data-id="2"]').click();
  await on.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'mark_read'));
  await on.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'mark_read').length >= 2);
  await on.page.locator('.mrow[data-id="1"]').click();
  await on.page.waitForSelector('.reader[data-message-id="1"] .mailview');
  await settled(on.page);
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

test('reader: the row a load selects shows its loading state, then its body; prefetched rows show the snippets the store wrote', async () => {
  const stored = new Set();
  let let_open;
  const opened = new Promise((r) => (let_open = r));
  // The store writes a fetched body's snippet; a list read after that carries it.
  const list = () => messages(1, 8).map((m) => (stored.has(m.id) ? { ...m, snippet: `Stored words of ${m.id}` } : m));
  const { context, page } = await boot({
    answers: {
      list_conversations: list,
      list_messages: list,
      get_message: async (a) => {
        if (a.ahead) stored.add(a.id);
        else await opened;
        return body(a.id);
      },
    },
  });
  const selected = Number(await page.locator('.mrow.selected').getAttribute('data-id'));
  await page.locator(`.reader[data-message-id="${selected}"] .rd-loading`).waitFor();
  assert.equal(await page.locator('.rd-empty-body').count(), 0);
  let_open();
  await page.frameLocator('.reader iframe').getByText(`Body of ${selected}`).waitFor();
  assert.equal(await page.locator('.rd-empty-body').count(), 0);
  assert.deepEqual(
    (await calls(page, 'get_message')).filter((a) => !a.ahead).map((a) => a.id),
    [selected],
  );
  await page.waitForFunction(
    (sel) => {
      const others = [...document.querySelectorAll('.mrow')].filter((r) => Number(r.dataset.id) !== sel);
      return others.length === 7 && others.every((r) => r.querySelector('.mrow-preview')?.textContent === `Stored words of ${r.dataset.id}`);
    },
    selected,
  );
  await context.close();
});

test('prefetch: the first 20 bodyless rows (6 in Spam), at most 3 at once, the selected one skipped; a newer list stops the rest', async () => {
  const inbox = messages(1, 30);
  const spam = messages(40, 60, { folder: 'Junk' });
  let running = 0;
  let most = 0;
  const fetched = [];
  // In the second run the inbox's fetches wait until Spam is shown, so the test sees the run cut
  // off however slowly the machine clicks.
  let gate = null;
  const slow = async (a) => {
    if (!a.ahead) return body(a.id);
    running++;
    most = Math.max(most, running);
    fetched.push(a.id);
    await new Promise((r) => setTimeout(r, 40));
    if (gate && a.id < 40) await gate.promise;
    running--;
    return body(a.id);
  };
  const answers = { list_conversations: inbox, list_messages: (a) => (a.folder === 'SPAM' ? spam : inbox), get_message: slow };
  const { context, page } = await boot({ answers });
  await until(() => fetched.length >= 20 && running === 0);
  // The run ends with the previews read again; nothing is fetched after that. A second run would
  // start only after the view's 300 ms pause, and nothing marks that it did not: this one wait
  // stays, longer than the pause, so such a run would be counted.
  await settled(page);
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
  let open_gate;
  gate = { promise: new Promise((r) => (open_gate = r)) };
  const s = await boot({ answers, view: null });
  await s.page.locator('[data-view="mail"]').first().click();
  await until(() => fetched.length >= 3);
  await s.page.locator('[data-view="spam"]').first().click();
  await s.page.locator('.mrow[data-id="40"]').waitFor();
  open_gate();
  await until(() => fetched.filter((id) => id >= 40).length >= 6 && running === 0);
  await settled(s.page);
  // As above: a late second run after the view's 300 ms pause has no event of its own.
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
  await listed(page, 250);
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

test('search: a word past 256 characters is not searched, and the panel says why', async () => {
  const { context, page } = await boot({ answers: { search_messages: matches(3), search_messages_total: 3 } });
  await page.locator('.list-head [title="Search"]').click();
  await page.locator('.search-box').fill('invoice ' + 'x'.repeat(300));
  await page.getByText('Search words can be at most 256 characters long. Search for a shorter piece of the long one.').waitFor();
  await page.getByText('Nothing was searched: one of the words is longer than 256 characters.').waitFor();
  await page.locator('.search-box').press('Enter');
  assert.equal(await page.getByRole('button', { name: /Search all my mailboxes/ }).isDisabled(), true);
  await page.locator('.search-box').fill('invoice');
  await page.getByText("Only searching what's synced here. Missing something?").waitFor();
  assert.deepEqual(
    (await calls(page, 'search_messages')).map((a) => a.query),
    ['invoice'],
  );
  assert.equal((await calls(page, 'search_server')).length, 0);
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
  // The typed search runs after its pause; only what comes after it is counted.
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'search_messages'));
  await page.getByRole('button', { name: /Search all my mailboxes/ }).click();
  await page.getByText('Starting deep search across all your mailboxes…').waitFor();
  const before = await count_calls(page, 'search_messages');
  await emit(page, 'search-progress', { account: 'Account 1', folder: 'INBOX.Archive', folderIndex: 1, folderTotal: 3, foundInFolder: 2, total: 1250, done: false });
  await page.getByText('Searching Account 1 · Archive… 1,250 found so far').waitFor();
  // The page's clock from here on is the test's: the 400 ms gathering the hits and the typing's
  // pause pass when the test says, after the events are in.
  await page.clock.install();
  await page.clock.pauseAt(new Date(Date.now() + 1000));
  // The three events go out in one step, so a slow machine cannot spread them past the 400 ms.
  await page.evaluate(() => {
    for (let i = 0; i < 3; i++) window.postMessage({ tvdesk: 'event', name: 'search-hits', payload: '2' }, '*');
  });
  await settled(page);
  await page.clock.runFor(450);
  await settled(page);
  assert.equal(await count_calls(page, 'search_messages'), before + 1);
  await emit(page, 'search-hits', 2);
  await settled(page);
  await page.locator('.search-box').fill('invoices');
  const typed = await count_calls(page, 'search_messages');
  await page.clock.runFor(450);
  await settled(page);
  // Only the typing's own search ran; the hit's re-run was for the old query.
  assert.equal(await count_calls(page, 'search_messages'), typed + 1);
  assert.ok((await calls(page, 'search_messages')).slice(typed).every((a) => a.query === 'invoices'));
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
  await settled(page);
  assert.deepEqual(await row_ids(page), [500]);
  await context.close();
});

test('fault: a page asked for an earlier query is never appended to the results of the next', async () => {
  const all = matches(250);
  const { context, page } = await boot({
    answers: { search_messages_total: 250 },
    held: ['search_messages'],
  });
  await page.locator('.list-head [title="Search"]').click();
  await page.locator('.search-box').fill('invoice');
  await release(page, 'search_messages', all.slice(0, 100));
  await page.getByText('Showing 100 of 250 matches.').waitFor();
  await page.getByRole('button', { name: 'Show the next 100' }).click();
  await page.waitForFunction(() => window.__held.search_messages?.length === 1);
  await page.locator('.search-box').fill('invoices');
  await page.waitForFunction(() => window.__held.search_messages?.length === 2);
  const newer = [message(700, { subject: 'Invoices of March' })];
  await page.evaluate(() => window.__held.search_messages.reverse());
  await release(page, 'search_messages', newer);
  await page.locator('.mrow[data-id="700"]').waitFor();
  await release(page, 'search_messages', all.slice(100, 200));
  await settled(page);
  assert.deepEqual(await row_ids(page), [700]);
  await context.close();
});

test('inbox paging: a full first page of 200 offers "Load more", which reads 400; a short answer ends the list', async () => {
  let held_back = 0;
  const { context, page } = await boot({
    answers: { list_conversations: (a) => messages(1, Math.max(1, a.limit - held_back)) },
  });
  await listed(page, 200);
  held_back = 1;
  await page.getByRole('button', { name: 'Load more' }).click();
  await listed(page, 399);
  const limits = (await calls(page, 'list_conversations')).filter((a) => a.folder === 'INBOX').map((a) => a.limit);
  assert.deepEqual([...new Set(limits.slice(0, -1))], [200], 'every read before "Load more" asks for the first page');
  assert.equal(limits.at(-1), 400);
  assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 0);
  await context.close();
});

test('a long inbox draws only the rows in view: the scroll bar spans them all, and keyboard steps, ticks and the selection live through scrolling', async () => {
  const { context, page } = await boot({ answers: { list_conversations: (a) => messages(1, a.limit), count_inbox_unread: 1000 } });
  await listed(page, 200);
  for (const n of [400, 600, 800, 1000]) {
    await page.getByRole('button', { name: 'Load more' }).click();
    await listed(page, n);
  }
  const view = () =>
    page.locator('.rows').evaluate((box) => {
      const r = box.getBoundingClientRect();
      const rows = [...box.querySelectorAll('.mrow')];
      // The row under the view's middle and the rows fully in view (to within the pixel a scroll
      // position rounds to), as drawn.
      const mid = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('.mrow');
      const inside = rows.filter((e) => e.getBoundingClientRect().top > r.top - 1 && e.getBoundingClientRect().bottom < r.bottom + 1);
      return {
        drawn: rows.length,
        ids: rows.map((e) => Number(e.dataset.id)),
        mid: mid ? Number(mid.dataset.id) : null,
        inside: inside.map((e) => Number(e.dataset.id)),
        row_h: rows[1].getBoundingClientRect().height,
        height: box.scrollHeight,
        active: document.activeElement?.classList.contains('mrow') ? Number(document.activeElement.dataset.id) : null,
      };
    });
  // "Load more" sits at the list's foot, where the clicks left the view.
  await page.locator('.rows').evaluate((box) => (box.scrollTop = 0));
  await page.locator('.mrow[data-id="2"]').waitFor();
  const top = await view();
  assert.ok(top.drawn < 60, `rows drawn: ${top.drawn}`);
  assert.ok(top.height > 990 * top.row_h, `the list is ${top.height} px high for rows of ${top.row_h} px`);
  for (const id of [2, 3]) await page.locator(`.mrow[data-id="${id}"] .tick`).click();

  // Halfway down: the rows there are drawn, the ticked ones far above are not.
  await page.locator('.rows').evaluate((box) => (box.scrollTop = box.scrollHeight / 2));
  await page.waitForFunction(() => {
    const box = document.querySelector('.rows').getBoundingClientRect();
    return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest('.mrow') != null;
  });
  const mid = await view();
  assert.ok(mid.mid > 400 && mid.mid < 600, `the row in the middle: ${mid.mid}`);
  assert.ok(!mid.ids.includes(2) && mid.drawn < 60, `rows drawn halfway: ${mid.ids}`);

  // Opened by a click, then stepped past the view's foot by the keyboard: the row stepped to is
  // drawn, in view and focused.
  await page.locator(`.mrow[data-id="${mid.mid}"]`).click();
  await page.waitForSelector(`.reader[data-message-id="${mid.mid}"]`);
  const steps = mid.inside.length + 5;
  for (let i = 0; i < steps; i++) await page.keyboard.press('j');
  const to = mid.mid + steps;
  await page.waitForSelector(`.reader[data-message-id="${to}"]`);
  const after = await view();
  assert.equal(after.active, to);
  assert.ok(after.inside.includes(to), `row ${to} in view among ${after.inside}`);
  assert.equal(await page.locator(`.mrow[data-id="${to}"]`).getAttribute('aria-posinset'), String(to));

  // Back at the top: the ticks are where they were, and the selected row far below is still drawn.
  await page.locator('.rows').evaluate((box) => (box.scrollTop = 0));
  await page.locator('.mrow[data-id="1"]').waitFor();
  assert.deepEqual(await page.locator('.mrow.ticked').evaluateAll((els) => els.map((e) => Number(e.dataset.id))), [2, 3]);
  assert.equal(await page.locator(`.mrow.selected[data-id="${to}"]`).count(), 1);
  assert.equal(await page.locator('.bulk-bar').getByText('2 selected').count(), 1);
  await context.close();
});

test('the split inbox: keyboard steps between two sections far apart keep the focus on the row stepped to', async () => {
  // By date the rows alternate between prices and orders, so each step lands 100 rows away.
  const mixed = messages(1, 200, (id) => ({ subject: id % 2 ? `Price list for ${id} cases` : `Purchase order ${id}`, seen: true }));
  const { context, page } = await boot({ answers: { list_conversations: mixed }, settings: { split_inbox: '1' } });
  await listed(page, 200);
  await page.locator('.mrow[data-id="1"]').click();
  await page.waitForSelector('.reader[data-message-id="1"]');
  for (let to = 2; to <= 7; to++) {
    await page.keyboard.press('j');
    await page.waitForSelector(`.reader[data-message-id="${to}"]`);
    await settled(page);
    const [active, shown] = await page.locator('.rows').evaluate((box) => {
      const a = document.activeElement;
      const r = a.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      // In view to within the pixels a scroll position rounds to.
      return [a.classList.contains('mrow') ? Number(a.dataset.id) : a.tagName, r.top > b.top - 2 && r.bottom < b.bottom + 2];
    });
    assert.deepEqual([active, shown], [to, true], `after the step to ${to}`);
  }
  await context.close();
});

// ---- moves, copies and the row menu ----

const right_click = (page, id) => page.locator(`.mrow[data-id="${id}"]`).click({ button: 'right' });
const menu_item = (page, name) => page.locator('.row-menu').getByRole('menuitem', { name, exact: true });

test('row menu: three ticked rows and a right click on one move all three; an unticked row moves alone', async () => {
  const { context, page } = await boot({ answers: { move_to_folder: (a) => a.refs.length, copy_to_folder: (a) => a.refs.length } });
  for (const id of [2, 3, 4]) await page.locator(`.mrow[data-id="${id}"] .tick`).click();
  await right_click(page, 3);
  await menu_item(page, 'Move to ›').hover();
  await page.locator('.row-submenu').getByRole('menuitem', { name: 'Projects' }).click();
  await toast(page).getByText('3 messages moved to Projects ✓').waitFor();
  assert.deepEqual((await calls(page, 'move_to_folder'))[0], {
    refs: [2, 3, 4].map((uid) => ({ account_id: 1, folder: 'INBOX', uid })),
    to: 'Projects',
  });
  await page.locator('.mrow[data-id="6"] .tick').click();
  await right_click(page, 5);
  await menu_item(page, 'Copy to ›').click();
  await page.locator('.row-submenu').getByRole('menuitem', { name: 'Projects' }).click();
  await toast(page).getByText('Message copied to Projects ✓').waitFor();
  assert.deepEqual((await calls(page, 'move_to_folder')).length, 1);
  assert.deepEqual((await calls(page, 'copy_to_folder'))[0].refs, [{ account_id: 1, folder: 'INBOX', uid: 5 }]);
  await context.close();
});

test('row menu: no folder counts, no Move to, Copy to or Archive; the reader explains; a mailbox without Archive says so', async () => {
  const none = await boot({ failures: { folder_counts: not_available_text('folder_counts') } });
  await right_click(none.page, 2);
  await menu_item(none.page, 'Mark as spam').waitFor();
  for (const name of ['Move to ›', 'Copy to ›', 'Archive']) assert.equal(await menu_item(none.page, name).count(), 0);
  await none.page.mouse.click(5, 5);
  await none.page.locator('.mrow[data-id="2"]').click();
  await none.page.locator('[title="More actions"]').click();
  await none.page.locator('.rd-more').getByRole('menuitem', { name: 'Move to…' }).click();
  await none.page.getByText("Couldn't list this mailbox's folders. Open it in the sidebar and try again.").waitFor();
  await none.context.close();

  const { context, page } = await boot({ failures: { move_to_folder: 'no Archive folder on this account' } });
  await right_click(page, 2);
  await menu_item(page, 'Archive').click();
  await toast(page).getByText('This mailbox has no Archive folder. Use Move to… instead.').waitFor();
  assert.equal(await page.locator('.mrow[data-id="2"]').count(), 1);
  await context.close();
});

test('row menu: placed 8 px inside the window, its submenu flips left at the right edge', async () => {
  const { context, page } = await boot({ answers: { folder_counts: [folder('INBOX', { kind: 'inbox' }), folder('Projects')] } });
  const vp = page.viewportSize();
  await page.locator('.mrow[data-id="8"]').evaluate((el, [x, y]) => {
    el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 }));
  }, [vp.width - 3, vp.height - 3]);
  const box = await page.locator('.row-menu').boundingBox();
  assert.equal(Math.round(box.x + box.width), vp.width - 8);
  assert.equal(Math.round(box.y + box.height), vp.height - 8);
  await menu_item(page, 'Move to ›').hover();
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.row-submenu')).visibility === 'visible');
  const sub = await page.locator('.row-submenu').boundingBox();
  assert.ok(sub.x + sub.width <= box.x + 1, `submenu at ${sub.x}..${sub.x + sub.width}, menu from ${box.x}`);
  assert.ok(sub.y + sub.height <= vp.height - 8 + 0.5);
  await context.close();
});

test('Spam: out of Spam lowers the count by one; the reader\'s move to a folder says where', async () => {
  const spam = messages(40, 42, { folder: 'Junk' });
  const { context, page } = await boot({
    answers: { list_messages: (a) => (a.folder === 'SPAM' ? spam : messages(1, 8)), spam_local_count: 3 },
    view: 'spam',
  });
  await page.getByText('3 in spam across your inboxes.').waitFor();
  await page.locator('.mrow[data-id="41"]').click();
  await page.getByRole('button', { name: 'Move to inbox', exact: true }).click();
  await toast(page).getByText('Moved to inbox ✓').waitFor();
  await page.getByText('2 in spam across your inboxes.').waitFor();
  assert.deepEqual(await calls(page, 'move_to_inbox'), [{ accountId: 1, folder: 'Junk', uid: 41 }]);
  await context.close();
});

// ---- bulk ----

test('bulk: a partial mark warns; a failed mark puts each row back to its own state', async () => {
  const inbox = messages(1, 4, (id) => ({ seen: id % 2 === 0 }));
  // The store marks both; the server took one.
  const seen = new Set([2, 4]);
  const part = await boot({
    answers: {
      list_conversations: () => inbox.map((m) => ({ ...m, seen: seen.has(m.id) })),
      mark_read_bulk: (a) => (a.refs.forEach((r) => seen.add(r.uid)), 1),
    },
  });
  for (const id of [1, 3]) await part.page.locator(`.mrow[data-id="${id}"] .tick`).click();
  await part.page.locator('.bulk-bar').getByRole('button', { name: 'Mark read' }).click();
  await toast(part.page)
    .getByText("Marked 2 as read here. 1 haven't reached the mail server yet. They'll sync on the next pass.")
    .waitFor();
  assert.equal(await part.page.locator('.mrow.read').count(), 4);
  await part.context.close();

  const { context, page } = await boot({
    answers: { list_conversations: inbox },
    failures: { mark_read_bulk: not_available_text('mark_read_bulk') },
  });
  for (const id of [1, 2, 3]) await page.locator(`.mrow[data-id="${id}"] .tick`).click();
  await page.locator('.bulk-bar').getByRole('button', { name: 'Mark unread' }).click();
  await toast(page).getByText("Couldn't mark them as unread. Give it a moment and try again.").waitFor();
  assert.deepEqual(
    await page.locator('.mrow').evaluateAll((els) => els.map((e) => [Number(e.dataset.id), e.classList.contains('read')])),
    [
      [1, false],
      [2, true],
      [3, false],
      [4, true],
    ],
  );
  assert.ok((await logs(page)).some((l) => l.startsWith('bulkMarkRead FAILED verb=unread n=3: ')));
  assert.equal(await page.locator('.bulk-bar').count(), 0);
  await context.close();
});

test('bulk in Spam: three refused deletes stay removed with the warning; Select all clears once all are ticked', async () => {
  const spam = messages(40, 44, { folder: 'Junk' });
  const { context, page } = await boot({
    answers: { list_messages: (a) => (a.folder === 'SPAM' ? spam : messages(1, 8)) },
    failures: { delete_bulk: not_available_text('delete_bulk') },
    view: 'spam',
  });
  await page.getByRole('button', { name: 'Select all 5' }).click();
  assert.equal(await page.locator('.mrow.ticked').count(), 5);
  await page.locator('.strip').getByRole('button', { name: 'Clear selection' }).click();
  assert.equal(await page.locator('.mrow.ticked').count(), 0);
  for (const id of [40, 41, 42]) await page.locator(`.mrow[data-id="${id}"] .tick`).click();
  await page.locator('.bulk-bar').getByRole('button', { name: 'Delete' }).click();
  await toast(page)
    .getByText("The server hasn't confirmed that delete. Those messages may reappear after the next sync.")
    .waitFor();
  assert.deepEqual(await row_ids(page), [43, 44]);
  const lines = await logs(page);
  assert.ok(lines.includes('spam delete bulk n=3'));
  assert.ok(lines.some((l) => /^spam delete bulk FAILED n=3 after \d+ms: /.test(l)));
  await context.close();
});

// ---- faults ----

const later = (ms, value) => new Promise((r) => setTimeout(() => r(value), ms));

test('fault: folder A\'s slow read never fills folder B opened meanwhile', async () => {
  const counts = [folder('INBOX', { kind: 'inbox' }), folder('Alpha'), folder('Beta')];
  const read = (a) =>
    a.folder === 'Alpha' ? later(900, messages(200, 205, { folder: 'Alpha' })) : a.folder === 'Beta' ? messages(300, 301, { folder: 'Beta' }) : messages(1, 8);
  const { context, page } = await boot({ answers: { folder_counts: counts, list_conversations: read }, view: null });
  await page.locator('.acct-chev').first().click();
  await page.locator('.folder-row', { hasText: 'Alpha' }).click();
  await page.locator('.folder-row', { hasText: 'Beta' }).click();
  await page.locator('.mrow[data-id="300"]').waitFor();
  // Alpha's read answers late, after Beta's rows are in; it is taken in and changes nothing.
  await settled(page);
  assert.deepEqual(await row_ids(page), [300, 301]);
  assert.equal(await page.locator('.list-title').textContent(), 'Beta');
  await context.close();
});

test('fault: an older inbox reload finishing last never puts back older rows; Sent keeps its open message through inbox-updated', async () => {
  let reads = 0;
  let slow_next = false;
  const read = (a) => {
    if (a.folder !== 'INBOX') return [];
    reads++;
    if (slow_next) {
      slow_next = false;
      return later(900, messages(1, 3));
    }
    return reads > 2 ? messages(10, 12) : messages(1, 3);
  };
  const { context, page } = await boot({ answers: { list_conversations: read } });
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'list_conversations').length >= 2);
  await settled(page);
  slow_next = true;
  const loads = await count_calls(page, 'list_conversations');
  await emit(page, 'inbox-updated');
  // The slow reload is under way before the second, quick one starts.
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'list_conversations').length > n, loads);
  await emit(page, 'inbox-updated');
  await page.locator('.mrow[data-id="10"]').waitFor();
  await settled(page);
  assert.deepEqual(await row_ids(page), [10, 11, 12]);
  await context.close();

  const sent = messages(20, 21, { folder: 'Sent' });
  const s = await boot({ answers: { list_conversations: (a) => (a.folder === 'SENT' ? sent : messages(1, 8)) }, view: 'sent' });
  await s.page.locator('.mrow[data-id="21"]').click();
  await s.page.waitForSelector('.reader[data-message-id="21"]');
  const before = await count_calls(s.page, 'list_conversations');
  await emit(s.page, 'inbox-updated');
  await s.page.waitForFunction((b) => window.__calls.filter((c) => c.cmd === 'list_conversations').length > b, before);
  await settled(s.page);
  assert.equal(await s.page.locator('.reader').getAttribute('data-message-id'), '21');
  await s.context.close();
});

test('a conversation follows new mail: a fourth message in an open thread joins its list, marked', async () => {
  const thread = (ids) => ids.map((id) => ({ ...message(id), thread_key: 'T1', date_ts: NOW_S - (10 - id) * 60 }));
  let known = [1, 2, 3];
  // The list shows a conversation as its newest message.
  const newest = () => thread(known).slice(-1);
  const { context, page } = await boot({
    answers: {
      list_conversations: newest,
      list_messages: newest,
      thread_messages: () => thread(known),
      get_message: (a) => ({ ...body(a.id), thread_key: 'T1' }),
    },
  });
  await page.locator('.mrow[data-id="3"]').click();
  await page.getByText('3 messages in this conversation').waitFor();
  known = [1, 2, 3, 4];
  await emit(page, 'inbox-updated');
  await page.getByText('4 messages in this conversation').waitFor();
  await page.locator('.mrow[data-id="4"]').click();
  await page.locator('.rd-thread-row.selected').waitFor();
  assert.equal(await page.locator('.rd-thread-row').count(), 4);
  assert.equal(await page.locator('.rd-thread-row').nth(3).getAttribute('class'), 'rd-thread-row selected');
  await context.close();
});

test('right-to-left mail: the preview shows its opening, the body reads right to left, and names and file names cannot disguise themselves', async () => {
  const arabic = 'مرحبا، نود طلب عرض سعر لزيت الزيتون البكر الممتاز بكميات كبيرة للشحن في الربيع القادم إن أمكن ذلك من فضلكم';
  const rtl = (over) => ({ ...message(1), name: 'أحمد‮ gnp', subject: 'طلب عرض سعر', snippet: arabic, ...over });
  const cases = [
    ['a plain-text mail', { body_text: arabic, body_html: '' }],
    ['an HTML mail without its own direction', { body_html: `<p>${arabic}</p>`, body_text: null }],
  ];
  for (const [name, body_over] of cases) {
    const { context, page } = await boot({
      answers: {
        list_conversations: [rtl({})],
        list_messages: [rtl({})],
        get_message: () => rtl({ ...body_over, has_attach: true }),
        message_attachments: [{ filename: 'invoice\u202Efdp.exe', mime: 'application/pdf', size: 10, data_b64: '' }],
      },
    });
    const preview = page.locator('.mrow[data-id="1"] .mrow-preview');
    assert.equal(await preview.evaluate((e) => getComputedStyle(e).direction), 'rtl', name);
    // The opening words are in view: the text starts at the box's right edge.
    assert.equal(
      await preview.evaluate((e) => {
        const r = document.createRange();
        r.setStart(e.firstChild, 0);
        r.setEnd(e.firstChild, 5);
        const box = e.getBoundingClientRect();
        const first = r.getBoundingClientRect();
        return first.right <= box.right + 1 && first.left >= box.left - 1;
      }),
      true,
      name,
    );
    for (const sel of ['.mrow[data-id="1"] .mrow-name', '.mrow[data-id="1"] .mrow-subj-text'])
      assert.equal(await page.locator(sel).evaluate((e) => getComputedStyle(e).unicodeBidi), 'isolate', sel);
    await page.locator('.mrow[data-id="1"]').click();
    const frame = page.frameLocator('.reader .mailview iframe');
    await frame.locator('body').getByText(arabic.slice(0, 5)).first().waitFor();
    assert.equal(await frame.locator('body').evaluate((b) => getComputedStyle(b.firstElementChild ?? b).direction), 'rtl', name);
    const file = page.locator('.att-name').first();
    await file.waitFor();
    assert.equal(await file.innerText(), 'invoicefdp.exe', name);
    // Read without its direction control the name is a program, and is graded as one.
    assert.equal(await page.locator('.att-file').first().getAttribute('class'), 'att-file risk-high', name);
    await context.close();
  }
});

test('a long to-do list draws the rows in view and more as the person scrolls; the list itself stays whole', async () => {
  const unread = messages(1, 1508, (id) => ({ thread_key: `t${id}` }));
  const { context, page } = await boot({
    answers: { list_conversations: unread.slice(0, 50), list_todos: unread, count_inbox_unread: 1508 },
    settings: { triage_enabled: '0' },
    view: 'todos',
  });
  await page.locator('.mrow[data-id="1"]').waitFor();
  const drawn = () => page.locator('.rows .mrow').count();
  const first = await drawn();
  assert.ok(first >= 20 && first <= 200, `rows drawn at first: ${first}`);
  assert.match(await page.locator('.todo-strip').innerText(), /1,508 to-dos/);
  // Scrolling to the end, again and again, reaches the last of them.
  await until(async () => {
    await page.locator('.rows').evaluate((e) => (e.scrollTop = e.scrollHeight));
    return (await page.locator('.mrow[data-id="1508"]').count()) === 1;
  }, 60_000);
  assert.equal(await drawn(), 1508);
  await context.close();
});

test('later-wave commands answering not available leave no success text on screen', async () => {
  const later = ['record_spam_feedback', 'spam_feedback_count', 'list_followups', 'list_lists', 'create_list', 'add_list_member', 'joplin_connected', 'joplin_create_note', 'send_diagnostics', 'unsubscribe', 'hide_from_todo'];
  const failures = Object.fromEntries(later.map((c) => [c, not_available_text(c)]));
  const { context, page } = await boot({
    answers: { get_message: (a) => (a.id === 2 ? { ...message(2), body_html: '', body_text: '', unsubscribe: 'https://u.test' } : body(a.id)) },
    failures,
  });
  await page.locator('.mrow[data-id="2"]').click();
  const more = async (name) => {
    await page.locator('[title="More actions"]').click();
    await page.locator('.rd-more').getByRole('menuitem', { name }).click();
  };
  await more('Save to Notes');
  await toast(page).getByText(not_available_text('joplin_connected')).waitFor();
  await more('Unsubscribe');
  await toast(page).getByText(not_available_text('unsubscribe')).waitFor();
  await page.getByRole('button', { name: 'Tell TavenoDesk' }).click();
  await toast(page).getByText(not_available_text('send_diagnostics')).waitFor();
  await more('Add sender to a list…');
  await page.getByText('No lists yet. Type a name above to make one.').waitFor();
  await page.locator('.rd-more input').fill('Buyers');
  await page.getByRole('button', { name: 'Create list and add' }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'create_list'));
  await settled(page);
  for (const ok of ['Saved to Notes ✓', 'Unsubscribe sent', 'Reported to TavenoDesk ✓', 'Added to list ✓', 'Off your to-dos'])
    assert.equal(await page.getByText(ok).count(), 0, ok);
  await context.close();
});
