import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';
import { calls, not_available_text, open_page, release, screen_suite, settled, until } from './harness.mjs';
import { NOW_S, account, folder, message, messages } from './mail_fixtures.mjs';

const suite = screen_suite();
const T0 = new Date(NOW_S * 1000);
const DRAFT_COMMANDS = [
  'save_draft', 'get_draft_text', 'get_draft_attachments', 'get_draft', 'delete_draft', 'set_open_drafts', 'delete_auto_draft',
  'list_drafts', 'list_signatures', 'save_signature', 'delete_signature', 'list_templates', 'list_pinned_files', 'pin_file',
  'get_pinned_file', 'unpin_file', 'schedule_message', 'list_outbox', 'cancel_outbox', 'message_attachments',
];

const body = (id) => ({ ...message(id), body_html: `<p>Body of ${id}</p>` });
const signature = (over = {}) => ({ id: 1, account_id: null, lang: 'en', name: 'Work', html: 'Ann Baker', is_default: false, ...over });

/** A store of drafts behind save_draft: ids from 41 on, every saved input kept. */
function draft_store() {
  const saved = [];
  let next = 41;
  return {
    saved,
    save_draft: ({ input }) => {
      saved.push(input);
      return input.id ?? next++;
    },
  };
}

/** The desk with one account and a small inbox, its clock frozen at T0. */
async function boot({ answers = {}, failures = {}, held = [], unavailable, view = 'mail', accounts = [account(1)], settings = {} } = {}) {
  const inbox = messages(1, 3);
  const signatures = unavailable?.includes('list_signatures') ? {} : { list_signatures: [signature()] };
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    settings: { split_inbox: '0', ...settings },
    answers: {
      list_accounts: accounts,
      list_conversations: inbox,
      list_messages: inbox,
      count_inbox_unread: 3,
      get_message: (a) => body(a.id),
      folder_counts: [folder('INBOX', { kind: 'inbox' })],
      ...signatures,
      list_aliases: [],
      send_message: '<sent@test>',
      ...answers,
    },
    failures,
    held,
    ...(unavailable ? { unavailable } : {}),
  });
  page.console_lines = [];
  page.on('console', (m) => page.console_lines.push(m.text()));
  await page.clock.install({ time: T0 });
  await page.goto(suite.server.url);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'list_accounts'));
  if (view) await page.locator(`[data-view="${view}"]`).first().click();
  return { context, page };
}

const win = (page) => page.locator('section.cw').last();
const editor = (page) => win(page).locator('.rte-area');
const toast = (page) => page.locator('[role="status"].toast');
const count = (page, cmd) => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).length, cmd);
const order = (page, names) => page.evaluate((names) => window.__calls.map((c) => c.cmd).filter((c) => names.includes(c)), names);

async function open_reply(page, id = 1) {
  await page.locator(`.mrow[data-id="${id}"]`).click();
  await page.locator('button[title="Reply"]').first().click();
  await win(page).waitFor();
}

async function type(page, text) {
  await editor(page).click();
  await page.keyboard.press('Control+Home');
  await page.keyboard.type(text);
}

test('a reply: its prefill, autosave after 1.2 s, Send with Undo, then the bookkeeping in order', async () => {
  const store = draft_store();
  const { context, page } = await boot({ answers: { save_draft: store.save_draft } });
  await open_reply(page);
  const w = win(page);
  assert.equal(await w.getAttribute('aria-label'), 'Reply');
  assert.equal(await w.locator('.chip').first().innerText().then((t) => t.replace('✕', '').trim()), 'sender1@example.test');
  assert.equal(await w.locator('.cw-subject').inputValue(), 'Re: Subject 1');
  const html = await editor(page).innerHTML();
  assert.match(html, /<div data-tvsig="1">Ann Baker<\/div>/);
  // The quoted original sits in its own frame below the editor, not in the editing area.
  assert.doesNotMatch(html, /data-tvquote/);
  const quoted = await w.locator('.cw-quote iframe').evaluate((f) => f.contentDocument.body.innerHTML);
  assert.match(quoted, /data-tvquote="1"[^>]*>On 11:59 AM, Sender 1 wrote:<br><br><div dir="auto"><p>Body of 1<\/p>/);
  assert.equal(await w.locator('.cw-saved').innerText(), 'Nothing sends without you');

  await type(page, 'Thanks, ');
  await page.clock.runFor(1300);
  await w.locator('.cw-saved', { hasText: 'Draft saved ✓' }).waitFor();
  assert.equal(store.saved.length, 1);
  assert.equal(store.saved[0].id, null);
  assert.equal(store.saved[0].in_reply_to, '<m1@test>');
  assert.match(store.saved[0].body, /^Thanks,/);

  await w.locator('.cw-send-btn').click();
  await toast(page).locator('text=Sending…').waitFor();
  assert.equal(await win(page).count(), 0);
  await toast(page).locator('button', { hasText: 'Undo' }).click();
  await win(page).waitFor();
  assert.match(await editor(page).innerText(), /^Thanks,/);
  assert.equal(await count(page, 'send_message'), 0);

  await win(page).locator('.cw-send-btn').click();
  await page.clock.runFor(6100);
  await toast(page).locator('text=Message sent ✓').waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'mark_read'));
  const [sent] = await calls(page, 'send_message');
  assert.equal(sent.input.to, 'sender1@example.test');
  assert.equal(sent.input.in_reply_to, '<m1@test>');
  assert.match(sent.input.html, /data-tvsig="1"/);
  const [del] = await calls(page, 'delete_draft');
  assert.deepEqual(del, { id: 41, outcome: 'sent', messageId: '<sent@test>' });
  assert.deepEqual(await order(page, ['send_message', 'delete_draft', 'list_outbox', 'delete_auto_draft', 'mark_answered', 'mark_read']), [
    'list_outbox', 'send_message', 'delete_draft', 'list_outbox', 'delete_auto_draft', 'mark_answered', 'mark_read',
  ]);
  await context.close();
});

/** A server on 127.0.0.1 that counts every request by its path. */
async function counting_server() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { 'Content-Type': req.url.endsWith('.png') ? 'image/png' : 'image/svg+xml' });
    res.end('<svg xmlns="http://www.w3.org/2000/svg"><mask id="m"/><linearGradient id="g"/><filter id="f"/><clipPath id="c"/><marker id="k"/><g id="u"/></svg>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, seen, close: () => new Promise((r) => server.close(r)) };
}

// Every way the mail names something on the sender's server, one per row: SVG paint, mask,
// filter, clip and marker references, SVG links, and a CSS escape in a style.
const REMOTE_FORMS = [
  ['mask', (b) => `<rect width="9" height="9" mask="url(${b}/mask.svg#m)"/>`],
  ['fill', (b) => `<rect width="9" height="9" fill="url(${b}/fill.svg#g)"/>`],
  ['filter', (b) => `<rect width="9" height="9" filter="url(${b}/filter.svg#f)"/>`],
  ['clip-path', (b) => `<rect width="9" height="9" clip-path="url(${b}/clip.svg#c)"/>`],
  ['marker-start', (b) => `<path d="M0 0L9 9" marker-start="url(${b}/marker.svg#k)"/>`],
  ['use href', (b) => `<use href="${b}/use.svg#u"/>`],
  ['image href', (b) => `<image width="9" height="9" href="${b}/image.png"/>`],
];
const remote_mail = (b) =>
  `<p>Pallet prices inside.</p><svg width="40" height="40">${REMOTE_FORMS.map(([, f]) => f(b)).join('')}</svg>` +
  `<div style="background-image:\\75 rl(${b}/escaped.png)">escaped</div>`;

test('a mail whose remote references are SVG attributes and escaped CSS loads nothing on open, Reply, Forward and the reopened draft; "Show images" in the reader loads them', async () => {
  const remote = await counting_server();
  const store = draft_store();
  let saved_html = '';
  const { context, page } = await boot({
    answers: {
      get_message: (a) => ({ ...body(a.id), body_html: remote_mail(remote.base) }),
      save_draft: (a) => ((saved_html = a.input.html), store.save_draft(a)),
      list_drafts: [draft_row],
      get_draft_text: () => draft_text({ html: saved_html, subject: 'Re: Subject 1' }),
    },
  });
  // The end of each window: a marker picture the page itself asks for after the step.
  let marks = 0;
  const quiet = async (step) => {
    const mark = `/mark-${++marks}.png`;
    await page.evaluate((u) => void (new Image().src = u), remote.base + mark);
    await until(() => remote.seen.includes(mark));
    assert.deepEqual(remote.seen.filter((u) => !u.startsWith('/mark-')), [], step);
  };
  await page.locator('.mrow[data-id="1"]').click();
  await page.frameLocator('.reader .mailview iframe').getByText('Pallet prices inside.').waitFor();
  await quiet('open');

  await page.locator('button[title="Reply"]').first().click();
  await win(page).waitFor();
  await win(page).locator('.cw-images', { hasText: 'Images are hidden, so the sender cannot tell that you opened this.' }).waitFor();
  await type(page, 'Thanks, ');
  await page.clock.runFor(1300);
  await win(page).locator('.cw-saved', { hasText: 'Draft saved ✓' }).waitFor();
  await quiet('reply');
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });

  await page.locator('button[title="Forward"]').first().click();
  await win(page).waitFor();
  await win(page).locator('.cw-images', { hasText: 'Images are hidden' }).waitFor();
  await quiet('forward');
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });

  assert.match(saved_html, /data-blocked-mask=/);
  await open_listed_draft(page);
  await win(page).locator('.cw-images', { hasText: 'Images are hidden' }).waitFor();
  await quiet('the reopened draft');
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });

  await page.locator('[data-view="mail"]').first().click();
  await page.locator('.mrow[data-id="1"]').click();
  await page.locator('.reader .mv-images').click();
  await until(() => remote.seen.includes('/image.png') && remote.seen.includes('/escaped.png'));
  await context.close();
  await remote.close();
});

test('autosave during a slow save: typing saves again with the first id; Close waits and leaves one row; Send carries the id', async () => {
  const { context, page } = await boot({ held: ['save_draft'] });
  await open_reply(page);
  await type(page, 'One ');
  await page.clock.runFor(1300);
  await page.waitForFunction(() => (window.__held.save_draft ?? []).length === 1);
  await type(page, 'two ');
  await page.clock.runFor(1300);
  assert.equal(await count(page, 'save_draft'), 1);
  await release(page, 'save_draft', 41);
  await page.waitForFunction(() => (window.__held.save_draft ?? []).length === 1);
  const saves = await calls(page, 'save_draft');
  assert.equal(saves.length, 2);
  assert.equal(saves[1].input.id, 41);
  assert.match(saves[1].input.body, /^two One/);

  // Close while that second save runs: the window waits for it, then closes without a third save.
  await win(page).locator('header .cw-x').click();
  assert.equal(await win(page).count(), 1);
  await release(page, 'save_draft', 41);
  await win(page).waitFor({ state: 'detached' });
  assert.equal(await count(page, 'save_draft'), 2);

  // Send during the first save of a new window: the host deletes the row that save answers.
  await open_reply(page, 2);
  await type(page, 'Quick ');
  await page.clock.runFor(1300);
  await page.waitForFunction(() => (window.__held.save_draft ?? []).length === 1);
  await win(page).locator('.cw-send-btn').click();
  await page.clock.runFor(6100);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'send_message'));
  assert.equal(await count(page, 'delete_draft'), 0);
  await release(page, 'save_draft', 42);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'delete_draft'));
  assert.deepEqual((await calls(page, 'delete_draft'))[0], { id: 42, outcome: 'sent', messageId: '<sent@test>' });
  await context.close();
});

test('Close with a failing save keeps the window and says why; a later success closes', async () => {
  let n = 0;
  const { context, page } = await boot({
    answers: {
      save_draft: () => {
        if (n++ === 0) throw new Error('Error: disk full');
        return 41;
      },
    },
  });
  await open_reply(page);
  await type(page, 'Keep me ');
  await win(page).locator('header .cw-x').click();
  await win(page).locator('.cw-status', { hasText: "Couldn't save this draft: disk full" }).waitFor();
  assert.equal(await win(page).count(), 1);
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });
  assert.equal(n, 2);

  // Discard still closes, asking first.
  await open_reply(page, 2);
  await type(page, 'Gone ');
  page.once('dialog', (d) => d.accept());
  await win(page).locator('.cw-discard').click();
  await win(page).waitFor({ state: 'detached' });
  await context.close();
});

test('with the drafts commands not built, no draft is ever said saved and Close keeps the window', async () => {
  const { context, page } = await boot({ unavailable: DRAFT_COMMANDS });
  await open_reply(page);
  const html = await editor(page).innerHTML();
  assert.doesNotMatch(html, /data-tvsig/);
  await type(page, 'Hello ');
  await page.clock.runFor(1300);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_draft'));
  await win(page).locator('header .cw-x').click();
  await win(page).locator('.cw-status', { hasText: `Couldn't save this draft: ${not_available_text('save_draft')}` }).waitFor();
  assert.equal(await win(page).locator('text=Draft saved ✓').count(), 0);
  await win(page).locator('.cw-sched').click();
  await win(page).locator('button[role="menuitem"]', { hasText: 'In 1 hour' }).click();
  await toast(page).locator("text=Couldn't schedule. Your draft is reopened.").waitFor();
  assert.equal(await win(page).count(), 1);
  assert.match(await editor(page).innerText(), /^Hello/);
  await context.close();
});

test('"draft_gone" stops saving with its note; sending still works without a draft id', async () => {
  const { context, page } = await boot({ failures: { save_draft: 'Error: draft_gone' } });
  await open_reply(page);
  await type(page, 'Still here ');
  await page.clock.runFor(1300);
  await win(page).locator('.cw-status', { hasText: 'This draft was sent or deleted elsewhere.' }).waitFor();
  assert.equal(await win(page).locator('.cw-saved').innerText(), 'Not saved');
  await type(page, 'more ');
  await page.clock.runFor(3000);
  assert.equal(await count(page, 'save_draft'), 1);
  await win(page).locator('.cw-send-btn').click();
  await page.clock.runFor(6100);
  await toast(page).locator('text=Message sent ✓').waitFor();
  assert.equal(await count(page, 'delete_draft'), 0);
  await context.close();
});

test('no account: only the connect text and Close', async () => {
  const { context, page } = await boot({ accounts: [], view: null });
  await page.keyboard.press('c');
  await page.locator('text=Connect an inbox before sending. Use “Add inbox” in Settings.').waitFor();
  await page.locator('section.cw button', { hasText: 'Close' }).click();
  assert.equal(await win(page).count(), 0);
  await context.close();
});

test('stacking: three windows 30 px apart, named "(i of n)", minimised bars 352 px apart', async () => {
  const { context, page } = await boot({ answers: { save_draft: () => 1 } });
  for (let k = 0; k < 3; k++) {
    await page.locator('button.compose').click();
    await page.locator('section.cw').nth(k).waitFor();
  }
  const w = page.locator('section.cw');
  assert.deepEqual(await w.evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.style.right])), [
    ['Compose (1 of 3)', '60px'],
    ['Compose (2 of 3)', '30px'],
    ['Compose (3 of 3)', '0px'],
  ]);
  // A press on a window behind raises it first; the click alone minimises in place.
  for (let k = 0; k < 3; k++) await page.locator('section.cw button[aria-label="Minimize"]').last().dispatchEvent('click');
  const bars = page.locator('[aria-label="Minimized message"]');
  assert.deepEqual(await bars.evaluateAll((els) => els.map((e) => e.style.right)), ['728px', '376px', '24px']);
  assert.equal(await bars.first().innerText().then((t) => t.trim()), 'New message');
  await context.close();
});

test('recipients: Tab takes the highlighted person, a slow earlier answer never replaces a later menu, keys and bad chips', async () => {
  const { context, page } = await boot({ held: ['people'] });
  await page.locator('button.compose').click();
  const box = win(page).locator('#rcpt-to');
  await box.click();
  await box.type('an');
  await page.clock.runFor(200);
  await box.type('n');
  await page.clock.runFor(200);
  await page.waitForFunction(() => (window.__held.people ?? []).length === 2);
  await release(page, 'people', [{ name: 'Ann Later', email: 'later@x.co' }]);
  await page.evaluate(() => window.__release('people', true, [{ name: 'Ann Newest', email: 'ann@x.co' }, { name: 'Bo', email: 'bo@x.co' }]));
  await win(page).locator('.rcpt-opt', { hasText: 'Ann Newest' }).waitFor();
  assert.equal(await win(page).locator('.rcpt-opt', { hasText: 'Ann Later' }).count(), 0);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Tab');
  const chips = () => win(page).locator('#rcpt-to').locator('xpath=..').locator('.chip').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
  assert.deepEqual(await chips(), ['Ann Newest <ann@x.co>']);
  await box.type('b@x.co;a b@x.y,');
  assert.deepEqual(await chips(), ['Ann Newest <ann@x.co>', 'b@x.co', 'a b@x.y']);
  assert.equal(await win(page).locator('.chip.bad').count(), 1);
  assert.equal(await win(page).locator('.cw-send-btn').isDisabled(), true);
  await page.keyboard.press('Backspace');
  assert.deepEqual(await chips(), ['Ann Newest <ann@x.co>', 'b@x.co']);
  assert.equal(await win(page).locator('.cw-send-btn').isDisabled(), false);
  await box.type('half@');
  await win(page).locator('.cw-subject').click();
  assert.equal(await box.inputValue(), 'half@');
  assert.equal((await chips()).length, 2);
  await context.close();
});

test('editor: bold, the table picker with Enter, row and column removal, one plain paste, the source mode round trip', async () => {
  const { context, page } = await boot({ answers: { save_draft: () => 1 } });
  await page.locator('button.compose').click();
  const area = editor(page);
  await area.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type('word');
  await page.keyboard.press('Control+A');
  await win(page).locator('button[title="Bold"]').click();
  assert.match(await area.innerHTML(), /<b>word<\/b>/);

  await page.keyboard.press('End');
  await win(page).locator('button[title="Insert a table, then choose the size"]').click();
  const picker = win(page).locator('[role="dialog"][aria-label="Choose table size"]');
  assert.equal(await picker.locator('.rte-caption').innerText(), '3 × 3');
  // The picker takes the focus once it has rendered; keys pressed sooner go to the editing area.
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Choose table size');
  for (let k = 0; k < 9; k++) await page.keyboard.press('ArrowDown');
  assert.equal(await picker.locator('.rte-caption').innerText(), '6 × 3');
  for (let k = 0; k < 4; k++) await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  const shape = () => area.evaluate((a) => [...a.querySelectorAll('table tr')].map((r) => [...r.cells].map((c) => c.tagName).join(',')));
  assert.deepEqual(await shape(), ['TH,TH,TH', 'TD,TD,TD']);
  assert.equal(await area.evaluate((a) => a.querySelector('table').nextElementSibling?.outerHTML), '<p><br></p>');
  await area.locator('td').first().click();
  await win(page).locator('button[title="Delete this column"]').click();
  await win(page).locator('button[title="Delete this column"]').click();
  assert.deepEqual(await shape(), ['TH', 'TD']);
  await win(page).locator('button[title="Delete this column"]').click();
  assert.equal(await area.locator('table').count(), 0);
  assert.equal(await win(page).locator('.rte-tablebar').count(), 0);

  const paste = (html, text) =>
    area.evaluate(
      (a, [html, text]) => {
        const dt = new DataTransfer();
        dt.setData('text/html', html);
        dt.setData('text/plain', text);
        a.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      },
      [html, text],
    );
  await area.click();
  await page.keyboard.press('Control+End');
  // The key alone: in the window the same key then pastes the clipboard, which the events below stand for.
  await area.evaluate((a) => a.dispatchEvent(new KeyboardEvent('keydown', { key: 'V', ctrlKey: true, shiftKey: true, bubbles: true })));
  await paste('<i style="color:red">rich</i>', 'plain-one');
  await paste('<i style="color:red">rich</i>', 'plain-two');
  const after = await area.innerHTML();
  assert.match(after, /plain-one/);
  assert.doesNotMatch(after, /plain-two/);
  assert.match(after, /<i>rich<\/i>/);
  assert.doesNotMatch(after, /color:red/);

  await win(page).locator('button[title^="Paste or edit the HTML"]').click();
  await win(page).locator('textarea[aria-label="HTML source"]').fill(
    '<style>.x{color:blue}</style><p class="x" style="margin:0" data-x="1" data-tvquote="1">q</p><script>1</script><form></form>',
  );
  await win(page).locator('.rte-sourcebar button', { hasText: 'Done' }).click();
  assert.equal(await area.innerHTML(), '<style>.x{color:blue}</style><p class="x" style="margin:0" data-tvquote="1">q</p>');
  await context.close();
});

test('My files lists the pinned files, marks the AI ones and attaches one; templates fill a blank subject only', async () => {
  const { context, page } = await boot({
    answers: {
      save_draft: () => 1,
      list_pinned_files: [
        { id: 1, filename: 'price-list.pdf', mime: 'application/pdf', size: 2_500_000, added_by: 'ai' },
        { id: 2, filename: 'logo.png', mime: 'image/png', size: 300, added_by: '' },
      ],
      get_pinned_file: { filename: 'logo.png', mime: 'image/png', data_b64: 'iVBORw0KGgo=' },
      list_templates: [{ id: 1, name: 'Thanks', subject: 'Thank you', body: 'Thanks <3\nAnn' }],
    },
  });
  await page.locator('button.compose').click();
  await win(page).locator('button[title="Attach a file you\'ve pinned to your library"]').click();
  const menu = win(page).locator('.cw-menu');
  await menu.locator('text=price-list.pdf').waitFor();
  assert.match(await menu.innerText(), /price-list\.pdf 2\.5 MB · Added by AI/);
  assert.match(await menu.innerText(), /^logo\.png 1 KB$/m);
  await menu.locator('button[role="menuitem"]', { hasText: 'logo.png' }).click();
  await win(page).locator('.cw-chip', { hasText: 'logo.png' }).waitFor();

  await win(page).locator('.cw-subject').fill('Mine');
  await win(page).locator('button[title^="Insert a template"]').click();
  await win(page).locator('button[role="menuitem"]', { hasText: 'Thanks' }).click();
  assert.equal(await win(page).locator('.cw-subject').inputValue(), 'Mine');
  assert.match(await editor(page).innerHTML(), /^Thanks &lt;3<br>Ann<br>/);
  await context.close();
});

test('the signatures section: a blank save does nothing, "New instead" empties the form, a removed account shows "—"', async () => {
  const { context, page } = await boot({
    view: null,
    answers: {
      list_signatures: [signature({ id: 5, account_id: 9, name: '', html: '<b>Old</b> account sig' }), signature({ id: 6, name: 'Work', lang: 'fr' })],
    },
  });
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Accounts' }).click();
  const section = page.locator('.set-section', { hasText: 'Signatures' });
  await section.locator('.sig-item').first().waitFor();
  assert.match(await section.locator('.sig-item').first().innerText(), /\(untitled\)\s*EN\s*—\s·\s+Old\s+account sig/);
  assert.match(await section.locator('.sig-item').nth(1).innerText(), /Work\s*FR\s*All accounts/);
  await section.locator('button', { hasText: 'Add signature' }).click();
  assert.equal(await count(page, 'save_signature'), 0);
  await section.locator('.sig-item').nth(1).locator('button', { hasText: 'Edit' }).click();
  assert.equal(await section.locator('input[placeholder="Signature name (e.g. Work)"]').inputValue(), 'Work');
  await section.locator('button', { hasText: 'New instead' }).click();
  assert.equal(await section.locator('input[placeholder="Signature name (e.g. Work)"]').inputValue(), '');
  assert.equal(await section.locator('button', { hasText: 'Add signature' }).count(), 1);
  await section.locator('input[placeholder="Signature name (e.g. Work)"]').fill('Home');
  await section.locator('button', { hasText: 'Add signature' }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_signature'));
  assert.deepEqual((await calls(page, 'save_signature'))[0], { input: { id: null, account_id: null, lang: 'en', name: 'Home', html: '' } });
  await context.close();
});

const draft_text = (over = {}) => ({
  id: 7,
  account_id: 1,
  to: 'ann@x.co',
  cc: null,
  bcc: null,
  subject: 'Old draft',
  body: 'Hi Ann',
  html: '<p>Hi Ann</p>',
  in_reply_to: null,
  updated_at: NOW_S - 600,
  attachments: [],
  attach_count: 0,
  ...over,
});
const draft_row = { id: 7, account_id: 1, to: 'ann@x.co', subject: 'Old draft', snippet: 'Hi Ann', attach_count: 0, updated_at: NOW_S - 600 };

async function open_listed_draft(page) {
  await page.locator('[data-view="drafts"]').first().click();
  await page.locator('.draft-row[data-draft-id="7"]').click();
  await win(page).waitFor();
  // The window opens before the draft's text and attachments have arrived in it.
  await settled(page);
}

test('window: an unchanged reply closes saving nothing; a reply-all address typed into To leaves the offer; a dragged chip attaches no file; an emptied draft is deleted', async () => {
  const { context, page } = await boot({
    answers: {
      save_draft: () => 7,
      get_message: (a) => ({ ...body(a.id), cc: 'Bo <bo@x.co>, c@x.co' }),
      list_drafts: [draft_row],
      get_draft_text: draft_text(),
    },
  });
  await open_reply(page);
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });
  assert.equal(await count(page, 'save_draft'), 0);
  assert.equal(await count(page, 'delete_draft'), 0);

  await open_reply(page);
  const offer = win(page).locator('button', { hasText: '↩↩ Reply all' });
  assert.equal(await offer.innerText(), '↩↩ Reply all (2)');
  await win(page).locator('#rcpt-to').type('bo@x.co,');
  assert.equal(await offer.innerText(), '↩↩ Reply all (1)');
  await offer.click();
  const cc = await win(page).locator('#rcpt-cc').locator('xpath=..').locator('.chip').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
  assert.deepEqual(cc, ['c@x.co']);
  assert.equal(await offer.count(), 0);

  // A file dropped on the panel while a recipient chip is in the air is not an attachment.
  const drop_file = () =>
    win(page).evaluate((w) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['hello'], 'notes.txt', { type: 'text/plain' }));
      w.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
  const chip = win(page).locator('.chip', { hasText: 'c@x.co' });
  await chip.evaluate((c) => c.dispatchEvent(new DragEvent('dragstart', { dataTransfer: new DataTransfer(), bubbles: true })));
  await drop_file();
  await settled(page);
  assert.equal(await win(page).locator('.cw-chip').count(), 0);
  await chip.evaluate((c) => c.dispatchEvent(new DragEvent('dragend', { bubbles: true })));
  await drop_file();
  await win(page).locator('.cw-chip', { hasText: 'notes.txt' }).waitFor();
  // Had the drop in the air been taken, its file would be here beside the second one by now.
  await settled(page);
  assert.equal(await win(page).locator('.cw-chip').count(), 1);
  page.once('dialog', (d) => d.accept());
  await win(page).locator('.cw-discard').click();
  await win(page).waitFor({ state: 'detached' });

  // Everything erased from a saved draft: Close deletes the row as discarded.
  await open_listed_draft(page);
  assert.equal(await win(page).locator('.cw-subject').inputValue(), 'Old draft');
  await win(page).locator('.cw-subject').fill('');
  await win(page).locator('#rcpt-to').click();
  await page.keyboard.press('Backspace');
  await editor(page).click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'delete_draft')).at(-1), { id: 7, outcome: 'discarded', messageId: null });
  assert.equal((await calls(page, 'save_draft')).length, 0);
  await context.close();
});

test('an untouched forward: its attachments arriving are no change, so it saves no draft and closes at once', async () => {
  const { context, page } = await boot({
    answers: { get_message: (a) => ({ ...body(a.id), has_attach: true }), save_draft: () => 5 },
    held: ['message_attachments'],
  });
  await page.locator('.mrow[data-id="1"]').click();
  await page.locator('button[title="Forward"]').first().click();
  await win(page).waitFor();
  await page.waitForFunction(() => (window.__held.message_attachments ?? []).length > 0);
  await page.evaluate(() => {
    while (window.__release('message_attachments', true, [{ filename: 'terms.pdf', mime: 'application/pdf', size: 5, data_b64: 'JVBERi0=' }]));
  });
  await win(page).locator('.cw-chip', { hasText: 'terms.pdf' }).waitFor();
  await page.clock.runFor(4000);
  assert.equal(await win(page).locator('.cw-saved').innerText(), 'Nothing sends without you');
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });
  assert.equal(await count(page, 'save_draft'), 0);
  await context.close();
});

test("attachments: a forward waits for them and sends without them when the fetch fails; a draft's failed attachments block saving and sending", async () => {
  const { context, page } = await boot({
    answers: {
      get_message: (a) => ({ ...body(a.id), has_attach: true }),
      list_drafts: [draft_row],
      get_draft_text: draft_text({ attach_count: 1 }),
    },
    failures: { get_draft_attachments: 'Error: store busy', get_draft: 'Error: store busy' },
    held: ['message_attachments'],
  });
  const forward = async () => {
    await page.locator('.mrow[data-id="1"]').click();
    await page.locator('button[title="Forward"]').first().click();
    await win(page).waitFor();
    await win(page).locator('#rcpt-to').type('ann@x.co,');
  };
  const send = () => win(page).locator('.cw-send-btn');
  const release_all = (cmd, ok, v) => page.evaluate(([cmd, ok, v]) => { while (window.__release(cmd, ok, v)); }, [cmd, ok, v]);

  await forward();
  assert.equal(await win(page).locator('.cw-saved').innerText(), 'Fetching the attachments…');
  assert.equal(await send().isDisabled(), true);
  // The reader's attachment panel asks for the same parts: every waiting answer goes out.
  await release_all('message_attachments', true, [{ filename: 'terms.pdf', mime: 'application/pdf', size: 5, data_b64: 'JVBERi0=' }]);
  await win(page).locator('.cw-chip', { hasText: 'terms.pdf' }).waitFor();
  assert.equal(await send().isDisabled(), false);
  page.once('dialog', (d) => d.accept());
  await win(page).locator('.cw-discard').click();
  await win(page).waitFor({ state: 'detached' });

  await forward();
  await page.waitForFunction(() => (window.__held.message_attachments ?? []).length > 0);
  await release_all('message_attachments', false, 'Error: imap down');
  await win(page).locator('.cw-status', { hasText: "The attachments couldn't be fetched. Add them by hand before sending." }).waitFor();
  await send().click();
  await page.clock.runFor(6100);
  await toast(page).locator('text=Message sent ✓').waitFor();
  const [sent] = await calls(page, 'send_message');
  assert.equal(sent.input.to, 'ann@x.co');
  assert.deepEqual(sent.input.attachments, []);

  await open_listed_draft(page);
  await win(page).locator('.cw-status', { hasText: "This draft's attachments couldn't be loaded, so nothing here is saved over it." }).waitFor();
  assert.equal(await send().isDisabled(), true);
  await type(page, 'More ');
  await page.clock.runFor(3000);
  assert.equal(await count(page, 'save_draft'), 0);
  await win(page).locator('header .cw-x').click();
  await win(page).waitFor({ state: 'detached' });
  assert.equal(await count(page, 'save_draft'), 0);
  await context.close();
});

test('Escape closes every open window keeping its draft; a minimised one stays, and an Escape taken by the table picker closes only the picker', async () => {
  const store = draft_store();
  const { context, page } = await boot({ answers: { save_draft: store.save_draft } });
  for (const text of ['First ', 'Second ']) {
    await page.locator('button.compose').click();
    await type(page, text);
  }
  await page.locator('section.cw button[aria-label="Minimize"]').last().click();
  const bars = page.locator('[aria-label="Minimized message"]');
  await bars.waitFor();
  // The first window is behind the minimised one: a press brings it to the front.
  await editor(page).click();
  await win(page).locator('button[title="Insert a table, then choose the size"]').click();
  const picker = win(page).locator('[role="dialog"][aria-label="Choose table size"]');
  await picker.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Choose table size');
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });
  assert.equal(await win(page).count(), 1);
  await page.keyboard.press('Escape');
  await win(page).waitFor({ state: 'detached' });
  assert.equal(await bars.count(), 1);
  assert.ok(store.saved.some((d) => d.body.startsWith('First')));
  assert.equal(await count(page, 'delete_draft'), 0);
  await bars.locator('.cw-bar-open').click();
  assert.match(await editor(page).innerText(), /^Second/);
  await context.close();
});

test('sending: a second Send within the undo window sends the first at once, Undo reopens only the second; a failed send reopens with its draft', async () => {
  const { context, page } = await boot({ answers: { save_draft: () => 9 } });
  const write = async (to, text) => {
    await page.locator('button.compose').click();
    await win(page).locator('#rcpt-to').type(`${to},`);
    await type(page, text);
  };
  await write('first@x.co', 'First ');
  await win(page).locator('.cw-send-btn').click();
  await page.clock.runFor(2000);
  assert.equal(await count(page, 'send_message'), 0);
  await write('second@x.co', 'Second ');
  await win(page).locator('.cw-send-btn').click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'send_message'));
  assert.deepEqual((await calls(page, 'send_message')).map((c) => c.input.to), ['first@x.co']);
  await toast(page).locator('button', { hasText: 'Undo' }).click();
  await win(page).waitFor();
  assert.equal(await win(page).count(), 1);
  assert.match(await editor(page).innerText(), /^Second/);
  await page.clock.runFor(10_000);
  assert.equal(await count(page, 'send_message'), 1);
  await win(page).locator('.cw-send-btn').click();
  await page.clock.runFor(6100);
  await toast(page).locator('text=Message sent ✓').waitFor();
  const sent = await calls(page, 'send_message');
  assert.deepEqual(sent.map((c) => [c.input.to, c.input.body.split(' ')[0]]), [['first@x.co', 'First'], ['second@x.co', 'Second']]);
  await context.close();

  const failing = await boot({ answers: { save_draft: () => 12 }, failures: { send_message: 'Error: 554 refused' } });
  await open_reply(failing.page);
  await type(failing.page, 'Refused ');
  await failing.page.clock.runFor(1300);
  await win(failing.page).locator('.cw-saved', { hasText: 'Draft saved ✓' }).waitFor();
  await win(failing.page).locator('.cw-send-btn').click();
  await failing.page.clock.runFor(6100);
  await toast(failing.page).locator('text=Send failed. Your draft is reopened.').waitFor();
  await win(failing.page).waitFor();
  assert.match(await editor(failing.page).innerText(), /^Refused/);
  assert.equal(await count(failing.page, 'delete_draft'), 0);
  // The reopened window keeps saving over the same draft.
  await type(failing.page, 'Again ');
  await failing.page.clock.runFor(1300);
  await failing.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'save_draft').length === 2);
  assert.equal((await calls(failing.page, 'save_draft'))[1].input.id, 12);
  await failing.context.close();
});

test('a reply reopened from Drafts marks the answered mail through its Message-ID with mark_reply_sent', async () => {
  const { context, page } = await boot({
    answers: { list_drafts: [draft_row], get_draft_text: draft_text({ in_reply_to: '<m9@test>', subject: 'Re: Old draft' }), delete_draft: null },
  });
  await open_listed_draft(page);
  await win(page).locator('.cw-send-btn').click();
  await page.clock.runFor(6100);
  await toast(page).locator('text=Message sent ✓').waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'mark_reply_sent'));
  assert.deepEqual(await calls(page, 'mark_reply_sent'), [{ accountId: 1, messageId: '<m9@test>' }]);
  assert.equal(await count(page, 'mark_answered'), 0);
  assert.deepEqual((await calls(page, 'delete_draft'))[0], { id: 7, outcome: 'sent', messageId: '<sent@test>' });
  await context.close();
});

test('individually to a list: no scheduling; the second copy refused keeps the draft and reopens for that address alone', async () => {
  const members = [
    { email: 'a@x.co', name: 'Ann' },
    { email: 'b@x.co', name: 'Bo' },
    { email: 'c@x.co', name: 'Cy' },
  ];
  let refuse = true;
  const { context, page } = await boot({
    answers: {
      save_draft: () => 5,
      list_lists: [{ id: 3, name: 'Buyers', count: 3 }],
      list_members: members,
      people: [],
      delete_draft: null,
      send_message: ({ input }) => {
        if (input.to.includes('b@x.co') && refuse) throw new Error('Error: 550 mailbox full');
        return `<to-${input.to}>`;
      },
    },
  });
  await page.locator('[data-view="moxel"]').click();
  await page.locator('[data-target="people"]').click();
  await page.getByRole('tab', { name: 'Lists & groups' }).click();
  await page.locator('.list-pick', { hasText: 'Buyers' }).click();
  await page.getByRole('button', { name: 'Email individually' }).click();
  await win(page).locator('.cw-individual').waitFor();
  assert.match(await win(page).locator('.cw-individual').innerText(), /Sending individually to 3 people/);
  await type(page, 'Spring list ');
  await page.clock.runFor(1300);
  await win(page).locator('.cw-saved', { hasText: 'Draft saved ✓' }).waitFor();
  assert.equal(await win(page).locator('.cw-send-btn').isDisabled(), false);
  assert.equal(await win(page).locator('.cw-sched').isDisabled(), true);

  const asked = [];
  page.on('dialog', (d) => (asked.push(d.message()), d.accept()));
  await win(page).locator('.cw-send-btn').click();
  await toast(page).locator('text=Sent 2 of 3 individual emails, some failed').waitFor();
  assert.deepEqual(asked, ["Send this message individually to 3 people? Each gets their own copy. This can't be undone."]);
  assert.deepEqual((await calls(page, 'send_message')).map((c) => c.input.to), ['Ann <a@x.co>', 'Bo <b@x.co>', 'Cy <c@x.co>']);
  assert.equal(await count(page, 'delete_draft'), 0);
  await win(page).locator('.cw-individual').waitFor();
  assert.match(await win(page).locator('.cw-individual').innerText(), /Sending individually to 1 person/);
  assert.match(await editor(page).innerText(), /^Spring list/);

  refuse = false;
  await win(page).locator('.cw-send-btn').click();
  await toast(page).locator('text=Sent 1 of 1 individual email ✓').waitFor();
  assert.deepEqual((await calls(page, 'send_message')).map((c) => c.input.to), ['Ann <a@x.co>', 'Bo <b@x.co>', 'Cy <c@x.co>', 'Bo <b@x.co>']);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'delete_draft'));
  assert.deepEqual(await calls(page, 'delete_draft'), [{ id: 5, outcome: 'sent', messageId: null }]);
  await context.close();
});

test('"Email this list" keeps a member named "Doe, John" one good chip, and a comma typed inside quotes stays in the name', async () => {
  const members = [
    { email: 'doe@x.co', name: 'Doe, John' },
    { email: 'b@x.co', name: 'Bo' },
  ];
  const { context, page } = await boot({
    answers: { save_draft: () => 5, list_lists: [{ id: 3, name: 'Buyers', count: 2 }], list_members: members, people: [] },
  });
  await page.locator('[data-view="moxel"]').click();
  await page.locator('[data-target="people"]').click();
  await page.getByRole('tab', { name: 'Lists & groups' }).click();
  await page.locator('.list-pick', { hasText: 'Buyers' }).click();
  await page.getByRole('button', { name: 'Email this list' }).click();
  const field = (id) => win(page).locator('.rcpt', { has: page.locator(`#rcpt-${id}`) }).locator('.chip');
  const chips = field('bcc');
  await chips.first().waitFor();
  assert.deepEqual(await chips.evaluateAll((cs) => cs.map((c) => c.firstChild.textContent)), ['"Doe, John" <doe@x.co>', 'Bo <b@x.co>']);
  assert.equal(await win(page).locator('.chip.bad').count(), 0);
  assert.equal(await win(page).locator('.cw-send-btn').isDisabled(), false);

  const to = win(page).locator('#rcpt-to');
  await to.pressSequentially('"Roe, Jane" <roe@x.co>,');
  const typed = field('to');
  await typed.nth(1).waitFor();
  assert.deepEqual(await typed.evaluateAll((cs) => cs.map((c) => c.firstChild.textContent)), ['me1@work.test', '"Roe, Jane" <roe@x.co>']);
  assert.equal(await win(page).locator('.chip.bad').count(), 0);
  await context.close();
});

test('a name the assistant matched blocks Send until "Yes, that\'s right"; an assistant draft with a price of its own holds Send until "Send anyway"', async () => {
  // The palette asks for an action; the compose window's drafting gets a draft naming a price of its own.
  const answer = ({ req }) => ({
    text:
      req.feature === 'ask'
        ? '{"action":"compose","to":"Anna","subject":"Tins","instruction":"tell her the tins are ready"}'
        : 'Hello Anna,\n\nThe tins are ready. They are €12 a case.\n\nBest regards,',
    inputTokens: 1,
    outputTokens: 1,
  });
  const { context, page } = await boot({
    settings: { moxel_selfcritique: '0' },
    answers: {
      ai_has_key: true,
      ai_chat: answer,
      list_memories: [],
      record_moxel_draft: 5,
      people: [{ email: 'anna@buyer.test', name: 'Anna Buyer', count: 3, last_ts: NOW_S - 86_400, sent: 1, received: 2 }],
      save_draft: () => 8,
      delete_draft: null,
    },
  });
  await page.keyboard.press('Control+k');
  const palette = page.locator('section[data-overlay="ask"]');
  await palette.getByRole('textbox').fill('write to Anna that the tins are ready');
  await palette.getByRole('textbox').press('Enter');
  await win(page).waitFor();
  await palette.getByRole('button', { name: 'Close' }).click();
  await palette.waitFor({ state: 'detached' });
  const confirm = win(page).locator('.cw-confirm');
  await confirm.waitFor();
  assert.match(await confirm.innerText(), /Anna Buyer <anna@buyer\.test>/);
  assert.equal(await win(page).locator('.cw-send-btn').isDisabled(), true);
  await confirm.getByRole('button', { name: "Yes, that's right" }).click();
  await confirm.waitFor({ state: 'detached' });
  assert.equal(await win(page).locator('.cw-send-btn').isDisabled(), false);

  const card = win(page).locator('[data-part="draft-card"]');
  await card.waitFor();
  await card.getByRole('button', { name: 'Insert into message' }).click();
  await win(page).locator('.cw-send-btn').click();
  const gate = win(page).locator('.cw-gate');
  await gate.waitFor();
  assert.match(await gate.innerText(), /€12/);
  await gate.getByRole('button', { name: 'Let me check' }).click();
  await gate.waitFor({ state: 'detached' });
  await win(page).locator('.cw-send-btn').click();
  await gate.waitFor();
  await page.clock.runFor(7000);
  assert.equal(await count(page, 'send_message'), 0);
  await gate.getByRole('button', { name: 'Send anyway' }).click();
  await page.clock.runFor(6100);
  await toast(page).locator('text=Message sent ✓').waitFor();
  const sent = await calls(page, 'send_message');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].input.to, 'Anna Buyer <anna@buyer.test>');
  assert.match(sent[0].input.body, /€12 a case/);
  await context.close();
});

test('the outbox count of the Scheduled sends tab leaves out the row being sent', async () => {
  const row = (id, status) => ({ id, account_id: 1, to_addrs: 'ann@x.co', subject: `Row ${id}`, send_at: NOW_S + 3600 * id, status, error: status === 'failed' ? 'refused' : null, attach_count: 0 });
  const { context, page } = await boot({ answers: { list_outbox: [row(1, 'pending'), row(2, 'sending'), row(3, 'failed')], list_rules: [] } });
  await page.locator('[data-view="moxel"]').click();
  await page.locator('[data-target="scheduled"]').click();
  await page.locator('#auto-tab-scheduled', { hasText: 'Scheduled sends(2)' }).waitFor();
  await context.close();
});
