// Notes, templates, pinned files and the automations view in headless Chromium over the
// stand-in bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, not_available_text, open_page, release, screen_suite, settled, toast_seen } from './harness.mjs';

const suite = screen_suite();

const ACCOUNTS = [
  { id: 1, name: 'Work', email: 'me@work.test', imap_host: 'imap.work.test', unread: 0 },
  { id: 2, name: 'Studio', email: 'hi@studio.test', imap_host: 'imap.studio.test', unread: 0 },
];
const FOLDERS = [
  { id: 'f2', title: 'Suppliers', parent_id: '' },
  { id: 'f1', title: 'Buyers', parent_id: '' },
];
const NOTES = [{ id: 'n1', title: 'Deli visit', parent_id: 'f1', updated_time: Date.UTC(2026, 0, 2) }];
const NOTE = { ...NOTES[0], body: '# Visit\nBring samples' };
const TEMPLATES = [{ id: 3, name: 'UK intro', subject: 'Hello from us', body: 'Hi there' }];
const RULES = [
  { id: 1, name: 'News', enabled: true, match_field: 'from', match_op: 'contains', match_value: 'newsletter', action: 'fyi', action_arg: '' },
  { id: 2, name: '', enabled: true, match_field: 'subject', match_op: 'contains', match_value: 'invoice', action: 'move', action_arg: 'Invoices' },
];
const OOO = { on: true, subject: 'Away', body: 'Back Monday', start: 0, end: 0, accounts: [], cooldownDays: 4 };

const toast_text = (page, text) => toast_seen(page, text);

async function notes_page(options = {}) {
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    ...options,
    answers: {
      list_accounts: ACCOUNTS,
      joplin_connected: true,
      joplin_folders: FOLDERS,
      joplin_notes: NOTES,
      joplin_note: NOTE,
      ...(options.answers ?? {}),
    },
  });
  await page.goto(suite.server.url);
  await page.locator('[data-view="moxel"]').click();
  await page.getByRole('button', { name: /^Notes/ }).click();
  await page.waitForSelector('[data-screen="NotesView"]');
  return { context, page };
}

async function auto_page(options = {}, tab) {
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    ...options,
    answers: { list_accounts: ACCOUNTS, list_rules: RULES, list_outbox: [], list_snoozed: [], get_ooo: OOO, list_aliases: [], ...(options.answers ?? {}) },
  });
  await page.goto(suite.server.url);
  await page.locator('[data-view="moxel"]').click();
  await page.getByRole('button', { name: /^Filters & rules/ }).click();
  await page.waitForSelector('[data-screen="AutomationsView"]');
  if (tab) await page.getByRole('tab', { name: tab }).click();
  return { context, page };
}

describe('notes', () => {
  test('connect: the token goes trimmed with the port, the notebooks come sorted, the field empties', async () => {
    let connected = false;
    const { context, page } = await notes_page({
      answers: { joplin_connected: () => connected, joplin_connect: () => ((connected = true), null) },
    });
    await page.getByLabel('Joplin Web Clipper token').fill('  tok123  ');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('button', { name: 'New note' }).waitFor();
    assert.deepEqual(await calls(page, 'joplin_connect'), [{ token: 'tok123', port: 41184 }]);
    assert.deepEqual(await page.getByLabel('Notebook').locator('option').allTextContents(), ['All notebooks', 'Buyers', 'Suppliers']);
    await context.close();
  });

  test('the error bar masks the token; Reconnect shows the connect card with an empty token field', async () => {
    const { context, page } = await notes_page({
      failures: { joplin_notes: 'network error: error sending request for url (http://127.0.0.1:41184/notes?token=s3cret)' },
    });
    const bar = page.getByRole('alert');
    await bar.waitFor();
    assert.match(await bar.textContent(), /^Couldn't reach Joplin\. Open the Joplin desktop app/);
    assert.doesNotMatch(await page.content(), /s3cret/);
    await page.getByRole('button', { name: 'Reconnect' }).click();
    assert.equal(await page.getByLabel('Joplin Web Clipper token').inputValue(), '');
    assert.equal(await page.getByRole('button', { name: 'Connect' }).isDisabled(), true);
    await context.close();
  });

  test('a new note goes into the chosen notebook; under "All notebooks" it has none', async () => {
    const { context, page } = await notes_page({ answers: { joplin_create_note: 'new1' } });
    await page.getByLabel('Notebook').selectOption('f1');
    await page.getByRole('button', { name: 'New note' }).click();
    await page.getByLabel('Title').fill('Call notes');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'joplin_create_note'));
    await page.getByLabel('Notebook').selectOption('');
    await page.getByRole('button', { name: 'New note' }).click();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'joplin_create_note').length === 2);
    assert.deepEqual(await calls(page, 'joplin_create_note'), [
      { title: 'Call notes', body: '', parentId: 'f1' },
      { title: '', body: '', parentId: null },
    ]);
    await context.close();
  });

  test('a failed save keeps "Unsaved changes"; text typed during a save stays unsaved', async () => {
    const failing = await notes_page({ failures: { joplin_update_note: 'HTTP 403 Forbidden' } });
    await failing.page.getByRole('button', { name: /Deli visit/ }).click();
    await failing.page.getByLabel('Note', { exact: true }).fill('changed');
    await failing.page.getByRole('button', { name: 'Save', exact: true }).click();
    await failing.page.getByText("Joplin didn't accept the token.", { exact: false }).waitFor();
    assert.equal(await failing.page.getByText('Unsaved changes').count(), 1);
    await failing.context.close();

    const { context, page } = await notes_page({ held: ['joplin_update_note'] });
    await page.getByRole('button', { name: /Deli visit/ }).click();
    await page.getByLabel('Note', { exact: true }).fill('first');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('button', { name: 'Saving…' }).waitFor();
    await page.getByLabel('Note', { exact: true }).fill('first and more');
    await release(page, 'joplin_update_note', null);
    await page.getByRole('button', { name: 'Save', exact: true }).waitFor();
    assert.equal(await page.getByText('Unsaved changes').count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).isEnabled(), true);
    assert.deepEqual(await calls(page, 'joplin_update_note'), [{ id: 'n1', title: 'Deli visit', body: 'first' }]);
    await context.close();
  });

  test('templates: a blank name cannot be saved; a failed save keeps the form; a good one empties it', async () => {
    let fail = true;
    const { context, page } = await notes_page({
      answers: {
        list_templates: TEMPLATES,
        save_template: () => {
          if (fail) throw new Error('store busy');
          return null;
        },
      },
    });
    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.getByLabel('Template name').fill('   ');
    assert.equal(await page.getByRole('button', { name: 'Create template' }).isDisabled(), true);
    await page.getByLabel('Template name').fill(' Price note ');
    await page.getByLabel('Template body').fill('Our prices');
    await page.getByRole('button', { name: 'Create template' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_template'));
    await settled(page);
    assert.equal(await page.getByLabel('Template name').inputValue(), ' Price note ');
    fail = false;
    await page.getByRole('button', { name: 'Create template' }).click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Template name"]').value === '');
    assert.deepEqual((await calls(page, 'save_template')).at(-1), { id: null, name: 'Price note', subject: '', body: 'Our prices' });
    await page.getByRole('button', { name: /UK intro/ }).click();
    assert.equal(await page.getByRole('button', { name: 'Save template' }).count(), 1);
    await context.close();
  });

  test('files: the ok toast only when every file was pinned; the others stay added', async () => {
    const refuse = new Set();
    const { context, page } = await notes_page({
      answers: {
        list_pinned_files: [{ id: 1, filename: 'deck.pdf', mime: 'application/pdf', size: 1_500_000, added_by: 'ai' }],
        pin_file: (a) => {
          if (refuse.has(a.filename)) throw new Error('That file is too large to pin.');
          return 5;
        },
      },
    });
    await page.getByRole('tab', { name: 'Files' }).click();
    assert.equal(await page.locator('.file-size').textContent(), '1.5 MB · Added by AI');
    const file = (name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from('hi') });
    refuse.add('b.txt');
    await page.locator('[data-testid="pin-input"]').setInputFiles([file('a.txt'), file('b.txt')]);
    await toast_text(page, "Couldn't add b.txt: That file is too large to pin.");
    const pinned = await calls(page, 'pin_file');
    assert.deepEqual(pinned[0], { filename: 'a.txt', mime: 'text/plain', dataB64: 'aGk=' });
    refuse.add('a.txt');
    await page.locator('[data-testid="pin-input"]').setInputFiles([file('a.txt'), file('b.txt')]);
    await toast_text(page, "Couldn't add a.txt, b.txt: That file is too large to pin.");
    refuse.clear();
    await page.locator('[data-testid="pin-input"]').setInputFiles([file('c.txt')]);
    await toast_text(page, 'Added to My files ✓');
    await context.close();
  });

  test('templates and files not built: empty lists, the typed template kept, the pin refused by name', async () => {
    const T = ['list_templates', 'save_template', 'delete_template', 'list_pinned_files', 'pin_file', 'unpin_file'];
    const { context, page } = await notes_page({ unavailable: T });
    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.getByText('No templates yet. Create one on the right.').waitFor();
    await page.getByLabel('Template name').fill('Price note');
    await page.getByRole('button', { name: 'Create template' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_template'));
    await settled(page);
    assert.equal(await page.getByLabel('Template name').inputValue(), 'Price note');
    await page.getByRole('tab', { name: 'Files' }).click();
    await page.getByText('No pinned files yet.', { exact: false }).waitFor();
    await page.locator('[data-testid="pin-input"]').setInputFiles([{ name: 'deck.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF') }]);
    await toast_text(page, `Couldn't add deck.pdf: ${not_available_text('pin_file')}`);
    assert.equal(await page.getByText(/✓/).count(), 0);
    await context.close();
  });

  test('Joplin not built: the connect card, and Connect shows the sentence', async () => {
    const J = ['joplin_connected', 'joplin_connect', 'joplin_disconnect', 'joplin_folders', 'joplin_notes', 'joplin_note', 'joplin_create_note', 'joplin_update_note'];
    const { context, page } = await notes_page({ unavailable: J, answers: { joplin_connected: undefined } });
    await page.getByLabel('Joplin Web Clipper token').fill('x');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByText(not_available_text('joplin_connect')).waitFor();
    assert.equal(await page.getByText('✓').count(), 0);
    await context.close();
  });
});

describe('automations', () => {
  test('rules: lines, a move rule without a folder cannot be added, the switch dims and keeps the order', async () => {
    let rules = RULES.map((r) => ({ ...r }));
    const { context, page } = await auto_page({
      answers: {
        list_rules: () => rules,
        save_rule: (a) => {
          rules = rules.map((r) => (r.id === a.input.id ? { ...a.input } : r));
          return null;
        },
      },
    });
    assert.deepEqual(await page.locator('.rule-line').allTextContents(), [
      'Sender contains “newsletter” → Mark as FYI',
      'Subject contains “invoice” → File in Invoices',
    ]);
    await page.getByLabel('Value').fill('invoice');
    await page.getByLabel('Action').selectOption('move');
    assert.equal(await page.getByRole('button', { name: 'Add rule' }).isDisabled(), true);
    await page.getByLabel('Folder').fill('Invoices');
    assert.equal(await page.getByRole('button', { name: 'Add rule' }).isEnabled(), true);
    await page.locator('[data-rule="1"] .rule-switch').click();
    await page.locator('[data-rule="1"].off').waitFor();
    assert.equal(await page.locator('[data-rule="1"] .rule-switch').textContent(), '○');
    assert.deepEqual(await page.locator('.rule-item').evaluateAll((els) => els.map((e) => e.dataset.rule)), ['1', '2']);
    assert.equal((await calls(page, 'save_rule'))[0].input.enabled, false);
    await context.close();
  });

  test('scheduled and snoozed: counts, the sending row, Dismiss, and Wake now', async () => {
    const OUTBOX = [
      { id: 1, account_id: 1, to_addrs: 'a@x', subject: 'Later', send_at: 1_900_000_000, status: 'pending', error: null, attach_count: 2 },
      { id: 2, account_id: 1, to_addrs: 'b@x', subject: '', send_at: 1_900_000_000, status: 'sending', error: null, attach_count: 0 },
      { id: 3, account_id: 2, to_addrs: 'c@x', subject: 'Oops', send_at: 1_900_000_000, status: 'failed', error: 'relay said no', attach_count: 0 },
    ];
    // The rows the desk itself settles: cut off mid-hand-over, held by a restore, found in Sent.
    const SETTLED = [
      ['Interrupted: TavenoDesk was closed while this email was being handed to the mail server, so it may already have arrived.', 'failed', 'Stopped'],
      ['Held after restoring a backup: this email may have gone out after the backup was made.', 'held', 'Held'],
      ['Not sent again: a copy is in your Sent folder, so it went out after the backup was made.', 'failed', 'Sent'],
    ];
    SETTLED.forEach(([error, status], i) =>
      OUTBOX.push({ id: 10 + i, account_id: 1, to_addrs: 'd@x', subject: 'Kept', send_at: 1_900_000_000, status, error, attach_count: 0 }),
    );
    const SNOOZED = [{ id: 5, account_id: 2, folder: 'INBOX', uid: 44, until_ts: 1_900_000_000, subject: 'Quote', from_name: 'Deli' }];
    const { context, page } = await auto_page({ answers: { list_outbox: OUTBOX, list_snoozed: SNOOZED } }, /Scheduled sends/);
    assert.equal(await page.getByRole('tab', { name: /Scheduled/ }).textContent(), 'Scheduled sends(5)');
    const rows = page.locator('.sched-row');
    assert.match(await rows.nth(0).textContent(), /To a@x · from Work · 2 attachments/);
    assert.equal(await rows.nth(1).locator('.sched-when').textContent(), 'Sending…');
    assert.equal(await rows.nth(1).getByRole('button').count(), 0);
    assert.equal(await rows.nth(2).locator('.sched-when').textContent(), "Didn't send");
    assert.match(await rows.nth(2).textContent(), /Failed: relay said no/);
    for (const [i, [error, , when]] of SETTLED.entries()) {
      const row = rows.nth(3 + i);
      assert.equal(await row.locator('.sched-when').textContent(), when);
      assert.equal(await row.locator('.ws-error').textContent(), error);
    }
    await rows.nth(2).getByRole('button', { name: 'Dismiss' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'cancel_outbox'));
    assert.deepEqual(await calls(page, 'cancel_outbox'), [{ id: 3 }]);
    await page.getByRole('tab', { name: 'Snoozed mail' }).click();
    await page.getByRole('button', { name: 'Wake now' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'unsnooze_message'));
    assert.deepEqual(await calls(page, 'unsnooze_message'), [{ accountId: 2, folder: 'INBOX', uid: 44 }]);
    await context.close();
  });

  test('out of office: saved on, the ● on the tab, the last day to 23:59:59, the last mailbox kept', async () => {
    const { context, page } = await auto_page({ answers: { get_ooo: { ...OOO, on: false }, set_ooo: null } }, 'Out of office');
    await page.getByRole('switch').check();
    await page.getByLabel('Last day away').fill('2026-08-20');
    const boxes = page.locator('.ooo-boxes input[type="checkbox"]');
    await boxes.nth(0).uncheck();
    assert.equal(await boxes.nth(1).isDisabled(), true);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved, your auto-reply is on.').waitFor();
    const [{ config }] = await calls(page, 'set_ooo');
    assert.equal(config.end, Date.UTC(2026, 7, 20, 23, 59, 59) / 1000);
    assert.deepEqual(config.accounts, [2]);
    assert.equal(await page.locator('.ooo-dot').getAttribute('title'), 'On');
    await context.close();
  });

  test('a refused save shows the sentence and the stored switch; the typed fields stay', async () => {
    const refusal = 'The last day is before the first day — check the two dates.';
    const { context, page } = await auto_page({ failures: { set_ooo: `Error: ${refusal}` } }, 'Out of office');
    await page.getByLabel('First day away').fill('2026-08-20');
    await page.getByLabel('Last day away').fill('2026-08-10');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText(refusal, { exact: true }).waitFor();
    assert.equal(await page.getByRole('switch').isChecked(), true);
    assert.equal(await page.getByLabel('Last day away').inputValue(), '2026-08-10');
    assert.equal(await page.locator('.ooo-dot').count(), 1);
    await context.close();

    const other = 'Write the message people will get before you switch this on — the box under "What they\'ll receive".';
    const second = await auto_page({ failures: { set_ooo: other, get_ooo: 'store busy' } }, 'Out of office');
    await second.page.getByRole('button', { name: 'Save', exact: true }).click();
    await second.page.getByText(other, { exact: true }).waitFor();
    assert.equal(await second.page.getByRole('switch').isChecked(), false);
    await second.context.close();
  });

  test("who's been told: the list, the cooldown and clearing it", async () => {
    let told = [{ to_addr: 'ann@deli.test', account_id: 1, sent_at: 1_900_000_000 }];
    const { context, page } = await auto_page(
      { answers: { ooo_recipients: () => told, ooo_clear_recipients: () => ((told = []), null) } },
      'Out of office',
    );
    await page.getByRole('button', { name: "Who's been told?" }).click();
    await page.getByText('ann@deli.test').waitFor();
    assert.deepEqual(await calls(page, 'ooo_recipients'), [{ limit: 200 }]);
    await page.getByText(/won't get another for 4 days/).waitFor();
    await page.getByRole('button', { name: 'Clear this list' }).click();
    await page.getByText('Nobody yet').waitFor();
    await context.close();
  });

  test('send as: "Connect an inbox first." without a mailbox; an added alias and a refusal', async () => {
    const none = await auto_page({ answers: { list_accounts: [] } }, 'Send as');
    await none.page.getByPlaceholder('Sales team').fill('Sales');
    await none.page.locator('.alias-main input').nth(1).fill('sales@x.test');
    await none.page.getByRole('button', { name: 'Add address' }).click();
    await none.page.getByText('Connect an inbox first.').waitFor();
    assert.deepEqual(await calls(none.page, 'save_alias'), []);
    await none.context.close();

    const { context, page } = await auto_page({ failures: { save_alias: "Error: That doesn't look like an email address." } }, 'Send as');
    await page.getByPlaceholder('sales@work.test').fill('nope');
    await page.getByRole('button', { name: 'Add address' }).click();
    await page.getByText("That doesn't look like an email address.", { exact: true }).waitFor();
    assert.deepEqual(await calls(page, 'save_alias'), [{ input: { id: null, account_id: 1, email: 'nope', name: '' } }]);
    await context.close();
  });

  test('rules, outbox and out-of-office not built: nothing reads as a success', async () => {
    const A = ['list_rules', 'save_rule', 'delete_rule', 'get_ooo', 'set_ooo', 'ooo_recipients', 'ooo_clear_recipients', 'list_outbox', 'cancel_outbox'];
    const { context, page } = await open_page(suite.browser, suite.server.url, { answers: { list_accounts: ACCOUNTS, list_snoozed: [] }, unavailable: A });
    await page.goto(suite.server.url);
    await page.locator('[data-view="moxel"]').click();
    await page.getByRole('button', { name: /^Filters & rules/ }).click();
    await page.getByText('No rules yet.', { exact: false }).waitFor();
    await page.getByRole('tab', { name: 'Out of office' }).click();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText(not_available_text('set_ooo')).waitFor();
    assert.equal(await page.getByText(/Saved|✓/).count(), 0);
    await page.getByRole('button', { name: "Who's been told?" }).click();
    await page.getByText('Nobody yet').waitFor();
    await context.close();
  });
});

