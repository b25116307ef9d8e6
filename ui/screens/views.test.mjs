import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, not_available_text, open_page, release, screen_suite, settled } from './harness.mjs';
import { NOW_S, account, folder, message, messages } from './mail_fixtures.mjs';

const suite = screen_suite();
const T0 = new Date(NOW_S * 1000);

// ---- records as the backend sends them ----

const draft_item = (id, over = {}) => ({
  id,
  account_id: 1,
  to: `buyer${id}@shop.test`,
  subject: `Draft ${id}`,
  snippet: `Draft body ${id}`,
  attach_count: 0,
  updated_at: NOW_S - id * 3600,
  ...over,
});
const head = (id, over = {}) => ({
  id,
  account_id: 1,
  to: `buyer${id}@shop.test`,
  cc: null,
  bcc: null,
  subject: `Draft ${id}`,
  body: `Draft body ${id}`,
  html: `<p>Draft body ${id}</p>`,
  in_reply_to: null,
  updated_at: NOW_S - id * 3600,
  ...over,
});
const draft_text = (id, files = [], over = {}) => ({
  ...head(id, over),
  attachments: files.map(({ filename, mime, size }) => ({ filename, mime, size })),
  attach_count: files.length,
});
const draft_full = (id, files = [], over = {}) => ({ ...head(id, over), attachments: files.map(({ filename, mime, data_b64 }) => ({ filename, mime, data_b64 })) });
const file = (filename, mime = 'application/pdf', text = `data of ${filename}`) => ({
  filename,
  mime,
  size: Buffer.from(text).length,
  data_b64: Buffer.from(text).toString('base64'),
});
const meta = (files) => JSON.stringify(files.map(({ filename, mime, size }) => ({ filename, mime, size })));
const INVITE = { summary: 'Spring tasting', organizer: 'ann@deli.test' };

/** The desk with one account and a small inbox, its clock frozen at T0. */
async function boot({ answers = {}, failures = {}, held = [], unavailable, inbox = messages(1, 3), view = 'mail' } = {}) {
  const by_id = Object.fromEntries(inbox.map((m) => [m.id, m]));
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    settings: { split_inbox: '0' },
    answers: {
      list_accounts: [account(1)],
      list_conversations: inbox,
      list_messages: inbox,
      count_inbox_unread: inbox.length,
      get_message: (a) => ({ ...by_id[a.id], body_html: `<p>Body of ${a.id}</p>` }),
      folder_counts: [folder('INBOX', { kind: 'inbox' })],
      list_signatures: [],
      list_aliases: [],
      list_drafts: [],
      ...answers,
    },
    failures,
    held,
    ...(unavailable ? { unavailable } : {}),
  });
  page.dialogs = [];
  page.confirm_answer = true;
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    void (page.confirm_answer ? d.accept() : d.dismiss());
  });
  page.console_lines = [];
  page.on('console', (m) => page.console_lines.push(m.text()));
  await page.clock.install({ time: T0 });
  await page.goto(suite.server.url);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'list_accounts'));
  if (view) await page.locator(`[data-view="${view}"]`).first().click();
  return { context, page };
}

const count = (page, cmd) => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).length, cmd);
const wait_count = (page, cmd, n) => page.waitForFunction(([cmd, n]) => window.__calls.filter((c) => c.cmd === cmd).length >= n, [cmd, n]);
const toast = (page) => page.locator('[role="status"].toast .toast-text');
const logs = (page) => calls(page, 'client_log').then((c) => c.map((a) => a.msg));
const windows = (page) => page.locator('section.cw');
const panel = (page) => page.locator('.att-panel');
const files_shown = (page) => page.locator('.att-file .att-name').allTextContents();
async function open_message(page, id) {
  await page.locator(`.mrow[data-id="${id}"]`).click();
  await page.locator(`.reader[data-message-id="${id}"] .rd-body`).waitFor();
}
async function until(check, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met in time: ' + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---- drafts ----

test('drafts: the load error, the empty state and the rows with their lines', async () => {
  const a = await boot({ failures: { list_drafts: 'Error: store locked' }, view: 'drafts' });
  await a.page.getByText("We couldn't load your drafts").waitFor();
  await a.page.getByText('This is our end, not your account. Nothing has been lost, and reopening this in a moment usually works. store locked').waitFor();
  await a.context.close();

  const b = await boot({ view: 'drafts' });
  await b.page.getByText('No drafts', { exact: true }).waitFor();
  await b.page.getByText('Anything you start writing is saved here automatically until you send it.').waitFor();
  await b.context.close();

  const rows = [
    draft_item(1, { attach_count: 1 }),
    draft_item(2, { to: '', subject: '', snippet: '  ', account_id: 9, attach_count: 3 }),
    draft_item(3, { account_id: null }),
  ];
  const { context, page } = await boot({ answers: { list_drafts: rows, get_draft_text: (a) => draft_text(a.id) }, view: 'drafts' });
  const row = page.locator('.draft-row');
  await row.first().waitFor();
  assert.deepEqual(await page.locator('.draft-subject').allTextContents(), ['Draft 1', '(no subject)', 'Draft 3']);
  assert.deepEqual(await page.locator('.draft-meta').allTextContents(), [
    'To buyer1@shop.test · from Account 1 · 1 attachment',
    'No recipient yet · from — · 3 attachments',
    'To buyer3@shop.test',
  ]);
  assert.deepEqual(await page.locator('.draft-snippet').allTextContents(), ['Draft body 1', 'Draft body 3']);
  assert.equal(await row.first().locator('.draft-time').textContent(), 'Jan 15, 11:00 AM');
  assert.equal(await page.locator('[data-view="drafts"] .nav-badge').textContent(), '3');
  // Keyboard: Tab reaches a row, Space opens it.
  await row.nth(2).focus();
  await page.keyboard.press('Space');
  await windows(page).first().waitFor();
  assert.deepEqual(await calls(page, 'get_draft_text'), [{ id: 3 }]);
  await context.close();
});

test('drafts: open through the host, get_draft when the text read fails, one window per draft, a toast when all fail', async () => {
  const { context, page } = await boot({
    answers: {
      list_drafts: [draft_item(1), draft_item(2), draft_item(3)],
      get_draft_text: (a) => draft_text(a.id),
      get_draft: (a) => (a.id === 3 ? Promise.reject(new Error('draft_gone')) : draft_full(a.id)),
    },
    failures: {},
    view: 'drafts',
  });
  await page.locator('.draft-row').first().waitFor();
  await page.locator('.draft-row[data-draft-id="1"]').click();
  await windows(page).first().waitFor();
  await page.locator('.draft-row[data-draft-id="1"]').click({ force: true });
  await settled(page);
  assert.equal(await windows(page).count(), 1, 'the same draft raises its one window');
  assert.equal(await count(page, 'get_draft_text'), 1);
  assert.ok((await logs(page)).some((l) => /^open draft id=1 ms=\d+ attachments=0$/.test(l)));
  await context.close();

  const b = await boot({
    answers: {
      list_drafts: [draft_item(2), draft_item(3)],
      get_draft: (a) => (a.id === 3 ? Promise.reject(new Error('draft_gone')) : draft_full(a.id, [file('terms.pdf')])),
    },
    failures: { get_draft_text: 'Error: no such draft' },
    view: 'drafts',
  });
  await b.page.locator('.draft-row[data-draft-id="2"]').click();
  await b.page.locator('section.cw .cw-chip').waitFor();
  assert.ok((await logs(b.page)).some((l) => /^open draft id=2 ms=\d+ attachments=1$/.test(l)));
  await b.page.locator('section.cw header .cw-x').click();
  await b.page.locator('.draft-row[data-draft-id="3"]').click();
  await until(async () => (await toast(b.page).textContent().catch(() => null)) === "Couldn't open that draft");
  assert.equal(await windows(b.page).count(), 0);
  await b.context.close();
});

test('drafts: three attachments open at once and fill in when get_draft_attachments answers', async () => {
  const files = [file('a.pdf'), file('b.pdf'), file('c.pdf')];
  const { context, page } = await boot({
    answers: { list_drafts: [draft_item(4, { attach_count: 3 })], get_draft_text: (a) => draft_text(a.id, files) },
    held: ['get_draft_attachments'],
    view: 'drafts',
  });
  await page.locator('.draft-row').click();
  await page.locator('section.cw .rte-area').waitFor();
  assert.equal(await page.locator('section.cw .cw-chip').count(), 0);
  await release(page, 'get_draft_attachments', files.map(({ filename, mime, data_b64 }) => ({ filename, mime, data_b64 })));
  await until(async () => (await page.locator('section.cw .cw-chip').count()) === 3);
  assert.ok((await logs(page)).some((l) => /^open draft id=4 ms=\d+ attachments=3$/.test(l)));
  await context.close();
});

test('drafts: Discard asks; Cancel keeps, OK deletes with "discarded" and reloads; a failed delete is logged and reloads', async () => {
  const { context, page } = await boot({ answers: { list_drafts: [draft_item(1), draft_item(2)] }, view: 'drafts' });
  await page.locator('.draft-row').first().waitFor();
  const reads = await count(page, 'list_drafts');
  page.confirm_answer = false;
  await page.locator('.draft-row[data-draft-id="1"] .draft-discard').click();
  assert.deepEqual(page.dialogs, ["Discard this draft? This can't be undone."]);
  assert.equal(await count(page, 'delete_draft'), 0);
  page.confirm_answer = true;
  await page.locator('.draft-row[data-draft-id="1"] .draft-discard').click();
  await wait_count(page, 'list_drafts', reads + 1);
  assert.deepEqual(await calls(page, 'delete_draft'), [{ id: 1, outcome: 'discarded', messageId: null }]);
  assert.equal(await count(page, 'get_draft_text'), 0, 'Discard never opens the draft');
  assert.equal(await windows(page).count(), 0);
  await context.close();

  const b = await boot({ answers: { list_drafts: [draft_item(1)] }, failures: { delete_draft: 'Error: store locked' }, view: 'drafts' });
  await b.page.locator('.draft-row').waitFor();
  const before = await count(b.page, 'list_drafts');
  await b.page.locator('.draft-discard').click();
  await wait_count(b.page, 'list_drafts', before + 1);
  assert.ok(b.page.console_lines.some((l) => l.includes('delete draft') && l.includes('store locked')));
  await b.context.close();
});

// ---- attachments ----

const with_files = (id, files, over = {}) => message(id, { has_attach: true, attachments_meta: meta(files), ...over });

test('attachments: stored metadata without images fetches nothing until a save; with an image at once', async () => {
  const pdf = file('terms.pdf');
  pdf.size = 2_500_000;
  const photo = file('photo.jpg', 'image/jpeg');
  const { context, page } = await boot({
    inbox: [with_files(1, [pdf]), with_files(2, [photo])],
    answers: { message_attachments: (a) => (a.uid === 1 ? [pdf] : [photo]), save_attachment: '/home/x/Downloads/terms.pdf' },
  });
  await open_message(page, 1);
  await panel(page).waitFor();
  assert.equal((await page.locator('.att-title').textContent()).trim(), '1 attachment');
  assert.equal(await page.locator('.att-file').textContent(), 'terms.pdf2.5 MB↓ Save');
  assert.equal(await page.locator('.att-file').getAttribute('title'), 'Save to Downloads & open');
  await settled(page);
  assert.equal(await count(page, 'message_attachments'), 0);
  await page.locator('.att-file').click();
  await wait_count(page, 'save_attachment', 1);
  assert.deepEqual(await calls(page, 'save_attachment'), [{ filename: 'terms.pdf', dataB64: pdf.data_b64, open: true }]);
  assert.deepEqual(page.dialogs, []);

  await open_message(page, 2);
  await wait_count(page, 'message_attachments', 2);
  assert.deepEqual((await calls(page, 'message_attachments')).at(-1), { accountId: 1, folder: 'INBOX', uid: 2 });
  await context.close();

  // Image-only mail: the body shows the fetched image itself.
  const b = await boot({
    inbox: [with_files(1, [photo])],
    answers: { message_attachments: [photo], get_message: () => with_files(1, [photo]) },
  });
  await open_message(b.page, 1);
  await b.page.locator('.rd-images img').waitFor();
  assert.equal(await b.page.locator('.rd-images img').getAttribute('src'), `data:image/jpeg;base64,${photo.data_b64}`);
  assert.equal(await b.page.locator('.rd-images img').getAttribute('alt'), 'photo.jpg');
  await b.context.close();
});

test('attachments: two saves share one fetch; a failed fetch is tried again by the next save', async () => {
  const files = [file('a.pdf'), file('b.pdf')];
  const { context, page } = await boot({ inbox: [with_files(1, files)], held: ['message_attachments'], answers: { save_attachment: 'x' } });
  await open_message(page, 1);
  await page.locator('.att-file').first().click();
  await page.locator('.att-file').nth(1).click();
  await page.locator('.att-checking').waitFor();
  assert.equal(await count(page, 'message_attachments'), 1);
  await release(page, 'message_attachments', files);
  await wait_count(page, 'save_attachment', 2);
  assert.deepEqual((await calls(page, 'save_attachment')).map((c) => c.filename).sort(), ['a.pdf', 'b.pdf']);
  await context.close();

  let asked = 0;
  const b = await boot({
    inbox: [with_files(1, [files[0]])],
    answers: {
      message_attachments: () => {
        if (++asked === 1) throw new Error('imap error: connection reset');
        return [files[0]];
      },
      save_attachment: 'x',
    },
  });
  await open_message(b.page, 1);
  await b.page.locator('.att-file').click();
  await b.page.getByText("Couldn't save a.pdf: imap error: connection reset").waitFor();
  assert.ok((await logs(b.page)).includes('attachments failed 1:INBOX:1: imap error: connection reset'));
  await b.page.locator('.att-file').click();
  await wait_count(b.page, 'save_attachment', 1);
  assert.equal(asked, 2);
  assert.equal(await b.page.locator('.att-error').count(), 0);
  await b.context.close();
});

test('attachments: the confirm texts of a disguised program, a program and a medium file; Cancel saves nothing', async () => {
  const files = [file('invoice.pdf.exe', 'application/octet-stream'), file('setup.sh', 'text/plain'), file('page.html', 'text/html')].map((f) => ({ ...f, data_b64: f.data_b64 }));
  const { context, page } = await boot({
    inbox: [message(1, { has_attach: true, attachments_meta: JSON.stringify(files) })],
    answers: { save_attachment: 'x' },
  });
  await open_message(page, 1);
  await page.locator('.att-warn.high').waitFor();
  assert.equal(
    await page.locator('.att-warn').textContent(),
    " TavenoDesk flagged a high-risk attachment. One of these files can run code on your computer, which is the top way ransomware and trojans get in. Don't open it unless you were personally expecting this exact file from this sender.",
  );
  assert.deepEqual(await page.locator('.att-icon svg').evaluateAll((marks) => marks.map((m) => m.dataset.icon)), ['ban', 'ban', 'alert']);
  assert.deepEqual(await page.locator('.att-note').allTextContents(), [
    '· runs code. TavenoDesk advises against opening',
    '· runs code. TavenoDesk advises against opening',
    '· can hide code, open only if expected',
  ]);
  page.confirm_answer = false;
  for (let i = 0; i < 3; i++) await page.locator('.att-file').nth(i).click();
  await until(() => page.dialogs.length === 3);
  const tail =
    '\n\nThis is the #1 way ransomware and trojans get in. TavenoDesk strongly advises NOT opening it unless you were personally expecting this exact file from this exact sender.\n\nOpen it anyway? (Not recommended)';
  assert.deepEqual(page.dialogs, [
    '⛔ TavenoDesk security check: HIGH RISK\n\n"invoice.pdf.exe" is disguised: it looks like a document but is actually an executable (a double-extension trick).' + tail,
    '⛔ TavenoDesk security check: HIGH RISK\n\n"setup.sh" is a program/script that can RUN CODE on your computer.' + tail,
    '⚠ TavenoDesk security check\n\n"page.html" can hide code or lead to a phishing page (archives, web pages and macro-enabled Office files are common disguises).\n\nOnly open it if you were expecting it from a sender you trust.\n\nSave and open it?',
  ]);
  assert.equal(await count(page, 'save_attachment'), 0);
  await context.close();
});

test('attachments: the backend\'s refusal to open becomes a note; Save all\'s toast and the names that failed; a file gone from the server', async () => {
  const refusal =
    'Saved to your Downloads folder. TavenoDesk will not open this kind of file for you, because it can run programs on your computer. Open it yourself only if you were expecting it from someone you know.';
  const exe = file('tool.exe', 'application/octet-stream');
  const pdf = file('x.pdf');
  const csv = file('prices.csv', 'text/csv');
  const gone = { filename: 'gone.pdf', mime: 'application/pdf', size: 99 };
  const { context, page } = await boot({
    inbox: [with_files(1, [exe]), with_files(2, [pdf, csv]), message(3, { has_attach: true, attachments_meta: JSON.stringify([gone, { ...pdf, data_b64: undefined }]) })],
    answers: {
      message_attachments: (a) => [[exe], [pdf, csv], [pdf]][a.uid - 1],
      save_attachment: (a) => {
        if (a.filename === 'tool.exe') throw new Error(refusal);
        if (a.filename === 'x.pdf') throw new Error('disk full');
        return '/saved';
      },
    },
  });
  await open_message(page, 1);
  await page.locator('.att-file').click();
  await page.locator('.att-note-line').waitFor();
  assert.equal(await page.locator('.att-note-line').textContent(), `tool.exe: ${refusal}`);
  assert.equal(await page.locator('.att-error').count(), 0);

  await open_message(page, 2);
  assert.equal(await page.locator('.att-all').textContent(), '↓ Save all (2)');
  await page.locator('.att-all').click();
  await page.locator('.att-error').waitFor();
  assert.equal(await page.locator('.att-error').textContent(), "Couldn't save x.pdf.");
  assert.equal(await toast(page).textContent(), 'Saved 1 file to Downloads.');
  assert.deepEqual((await calls(page, 'save_attachment')).slice(1).map((c) => [c.filename, c.open]), [
    ['x.pdf', false],
    ['prices.csv', false],
  ]);

  await open_message(page, 3);
  await page.locator('.att-file').first().click();
  await page.getByText("Couldn't save gone.pdf: gone.pdf is not on the server's copy of this message any more").waitFor();
  await context.close();
});

test('attachments and invites: answers for a message no longer shown are dropped', async () => {
  const { context, page } = await boot({
    inbox: [message(1, { has_attach: true, invite: true }), message(2, { attachments_meta: '[]' })],
    held: ['message_attachments', 'message_invite'],
  });
  await open_message(page, 1);
  await page.locator('.att-checking').waitFor();
  await open_message(page, 2);
  await release(page, 'message_attachments', [file('late.pdf')]);
  await release(page, 'message_invite', INVITE);
  await settled(page);
  assert.equal(await panel(page).count(), 0);
  assert.equal(await page.locator('.invite-bar').count(), 0);
  assert.equal(await page.locator('.rd-body').textContent().then((t) => t.includes('late.pdf')), false);
  await context.close();
});

test('attachments: a moved message explains itself; an expected file the server no longer lists says so', async () => {
  const { context, page } = await boot({
    inbox: [message(1, { has_attach: true }), message(2, { has_attach: true })],
    answers: { message_attachments: (a) => (a.uid === 1 ? Promise.reject(new Error('message_moved: uid 1')) : []) },
  });
  await open_message(page, 1);
  await page.locator('.att-error').waitFor();
  assert.equal(
    await page.locator('.att-error').textContent(),
    "Couldn't load the attachments: this message was moved on the server after TavenoDesk last synced, and TavenoDesk found no other copy of it. Open it in your mail provider to get the file.",
  );
  await open_message(page, 2);
  await page.locator('.att-missing').waitFor();
  assert.equal((await page.locator('.att-title').textContent()).trim(), 'Attachments');
  await context.close();
});

// ---- invites ----

test('invites: the bar, Accept marks the unread message read and takes it off the to-dos; Decline after a refusal', async () => {
  const { context, page } = await boot({
    inbox: [message(1, { invite: true }), message(2, { invite: true, seen: true })],
    answers: { message_invite: INVITE, rsvp_invite: (a) => (a.uid === 2 && a.decision === 'accept' ? Promise.reject(new Error('smtp error: 550 no')) : null) },
  });
  await open_message(page, 1);
  await page.locator('.invite-bar').waitFor();
  assert.equal(await page.locator('.invite-text').textContent(), 'Meeting invitationSpring tasting · from ann@deli.test');
  await page.getByRole('button', { name: 'Accept' }).click();
  await page.getByText('Accepted · reply sent ✓').waitFor();
  await wait_count(page, 'hide_from_todo', 1);
  assert.equal(await toast(page).textContent(), 'Accepted. In your calendar, and your reply is on its way ✓');
  assert.deepEqual(await calls(page, 'rsvp_invite'), [{ accountId: 1, folder: 'INBOX', uid: 1, decision: 'accept' }]);
  assert.deepEqual((await calls(page, 'mark_read')).filter((c) => c.uid === 1 && c.seen), [{ accountId: 1, folder: 'INBOX', uid: 1, seen: true }]);
  assert.deepEqual(await calls(page, 'hide_from_todo'), [{ accountId: 1, folder: 'INBOX', uid: 1, messageId: '<m1@test>' }]);

  await open_message(page, 2);
  await page.locator('.invite-bar').waitFor();
  await page.getByRole('button', { name: 'Accept' }).click();
  await until(async () => (await toast(page).textContent().catch(() => '')) === "Couldn't send your RSVP: smtp error: 550 no");
  assert.equal(await page.getByRole('button', { name: 'Accept' }).isEnabled(), true);
  assert.equal(await count(page, 'hide_from_todo'), 1);
  await page.getByRole('button', { name: 'Decline' }).click();
  await page.getByText('Declined · reply sent ✓').waitFor();
  assert.equal(await toast(page).textContent(), 'Declined, your reply was sent to the organiser ✓');
  assert.equal((await calls(page, 'mark_read')).filter((c) => c.uid === 2).length, 0, 'an already read message is not marked again');
  await context.close();
});

test('invites: message_invite and rsvp_invite not built show no bar and change nothing else', async () => {
  const { context, page } = await boot({ inbox: [message(1, { invite: true })], unavailable: ['message_invite', 'rsvp_invite'] });
  await open_message(page, 1);
  await page.locator('.reader[data-message-id="1"] iframe').waitFor();
  await wait_count(page, 'message_invite', 1);
  await settled(page);
  assert.equal(await page.locator('.invite-bar').count(), 0);
  assert.equal(await page.locator('[role="status"].toast').count(), 0);
  assert.equal(await count(page, 'hide_from_todo'), 0);
  assert.ok(page.console_lines.some((l) => l.includes(not_available_text('message_invite'))));
  await context.close();
});
