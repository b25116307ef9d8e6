// The lead import dialog under an agent's buyers tab, in headless Chromium over the stand-in
// bridge: both modes, files read and refused, the owner list and imports sent in slices.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, open_page, release, screen_suite, toast_seen } from './harness.mjs';
import { agent_card, desk_answers } from './outreach_fixtures.mjs';

const suite = screen_suite();

const agent = (over) => agent_card({ name: 'Ridge', markets: ['Lyon'], target: 10, ...over });

function answers(over = {}) {
  return {
    ...desk_answers(),
    taveno_agents: [agent(), agent({ id: 'a2', name: 'Coast' })],
    taveno_agent_buyers: [],
    taveno_agent_widenings: null,
    contact_history: [],
    list_leads: [],
    list_sequences: [],
    import_leads: ({ rows }) => rows.length,
    ...over,
  };
}

async function dialog(options = {}) {
  const { answers: extra, ...rest } = options;
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    settings: { agents_seen_found: '0' },
    answers: answers(extra),
    ...rest,
  });
  await page.goto(suite.server.url);
  await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
  await page.locator('.nav-item[data-view="agents"]').click();
  await page.locator('.ag-card[data-agent="a1"]').click();
  await page.getByRole('tab', { name: /Buyers/ }).click();
  await page.getByRole('button', { name: 'Import contacts' }).click();
  await page.waitForSelector('[data-screen="LeadImportDialog"]');
  return { context, page, box: page.locator('[data-screen="LeadImportDialog"]') };
}

const toast = (page) => page.locator('[role="status"].toast');
const list = (box) => box.locator('textarea[name="contact-list"]');
// The count line shows a pause after the list changes and moves the buttons below it down: a test
// presses Import once the count is in, or its click may land where the button was.
const counted = (box, n) => box.locator('.li-count', { hasText: `${n} addresses found.` }).waitFor();
// A long list arrives the way a paste brings it, as one input event: Chromium's typed insert of
// thousands of lines grows with the square of the lines and takes longer than the test's timeout.
const paste = (box, text) =>
  list(box).evaluate((el, value) => {
    el.value = value;
    el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
  }, text);
const file = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text) });

describe('lead import', () => {
  test('typed rows, the count line, the owner list and Cancel resetting rows and mode', async () => {
    const { context, page, box } = await dialog();
    assert.deepEqual(await box.locator('select[name="owner"] option').allTextContents(), ['Nobody in particular', 'Ridge', 'Coast']);
    assert.equal(await box.locator('select[name="owner"]').inputValue(), 'a1');
    await box.getByRole('button', { name: 'Type them in' }).click();
    const emails = box.locator('input[type="email"]');
    await box.locator('input[placeholder="Jane Doe"]').first().fill('Ann');
    await emails.nth(0).fill('Ann <Ann@Shop.test>');
    await emails.nth(1).fill('not an address');
    await emails.nth(1).press('Enter');
    await toast_seen(page, '1 added. 1 still needs a working email address, and it is still here.');
    assert.equal(await emails.count(), 1);
    assert.equal(await emails.nth(0).inputValue(), 'not an address');
    await box.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('[data-screen="LeadImportDialog"]', { state: 'detached' });
    await page.getByRole('button', { name: 'Import contacts' }).click();
    assert.equal(await list(box).inputValue(), '');
    assert.equal(await box.getByRole('button', { name: 'File or list' }).getAttribute('aria-pressed'), 'true');
    await box.getByRole('button', { name: 'Type them in' }).click();
    assert.equal(await box.locator('input[type="email"]').count(), 2);
    await box.getByRole('button', { name: 'File or list' }).click();

    await list(box).fill('Name; E-mail; Firm\nJane Doe; JANE@acme.test; Acme Foods\n"Bo" <bo@x.test>, North Farm\njane@acme.test.');
    await box.getByText('2 addresses found.').waitFor();
    await list(box).fill('Name, Email');
    await box.getByText('0 addresses found, nothing here to import.').waitFor();
    await context.close();
  });

  test('a file is read into the list; a failure toasts for 8 s; a 9 MB file is refused unread', async () => {
    const { context, page, box } = await dialog({
      answers: {
        read_import_file: ({ name, bytes }) =>
          name === 'bad.xlsx' ? Promise.reject(new Error("Couldn't read the first sheet of that file.")) : Buffer.from(bytes).toString('utf8'),
      },
    });
    await page.clock.install();
    await page.clock.pauseAt(new Date(Date.now() + 1000));
    const input = box.locator('input[name="contact-file"]');
    await input.setInputFiles(file('contacts.csv', 'Email,Company,Contact name\nann@a.test,Ann Co,Ann\nbo@b.test,Bo Co,Bo\n'));
    await toast(page).getByText('Read 2 addresses from contacts.csv. Check the list below, then Import.').waitFor();
    await box.getByText('Read from contacts.csv. Check the list below before importing.').waitFor();
    assert.match(await list(box).inputValue(), /^Email,Company,Contact name\nann@a.test/);

    await input.setInputFiles(file('bad.xlsx', 'x'));
    await toast(page).getByText("Couldn't read the first sheet of that file.").waitFor();
    await page.clock.runFor(7500);
    assert.equal(await toast(page).count(), 1);
    await page.clock.runFor(600);
    await toast(page).waitFor({ state: 'detached' });

    const before = (await calls(page, 'read_import_file')).length;
    // Nine megabytes go to the browser as text over its debugging pipe, longer than an action's
    // usual 30 s on a loaded machine.
    await input.setInputFiles({ name: 'huge.csv', mimeType: 'text/csv', buffer: Buffer.alloc(9_000_000, 97) }, { timeout: 120_000 });
    await toast(page)
      .getByText('That file is over 8 MB. If it really is a contact list, export just the contact columns and try again.')
      .waitFor();
    assert.equal((await calls(page, 'read_import_file')).length, before);
    await context.close();
  });

  test('"Name <address>, Company" keeps the name; the toast names the agent and the rows already there', async () => {
    const { context, page, box } = await dialog({ answers: { import_leads: ({ rows }) => rows.length - 1 } });
    await list(box).fill('Jane Doe <Jane@Acme.test>, Acme Foods\nsam@north.test\n');
    await counted(box, 2);
    await box.locator('select[name="owner"]').selectOption('a2');
    await box.getByRole('button', { name: 'Import' }).click();
    await toast_seen(page, 'Imported 1 new lead under Coast · 1 already there.');
    const [call] = await calls(page, 'import_leads');
    assert.deepEqual(call, {
      rows: [
        { email: 'jane@acme.test', name: 'Jane Doe', company: 'Acme Foods' },
        { email: 'sam@north.test', name: '', company: '' },
      ],
      pathway: 'general',
      source: 'import',
      agentId: 'a2',
    });
    await page.waitForSelector('[data-screen="LeadImportDialog"]', { state: 'detached' });
    await context.close();
  });

  test('2,500 rows go in calls of 1,000 with progress; a failing second call keeps the dialog and its text', async () => {
    const text = Array.from({ length: 2500 }, (_, i) => `b${i}@shop.test`).join('\n');
    let { context, page, box } = await dialog({ held: ['import_leads'] });
    await paste(box, text);
    await counted(box, 2500);
    await box.getByRole('button', { name: 'Import' }).click();
    await release(page, 'import_leads', 1000);
    await box.getByText('1000 of 2500').waitFor();
    assert.equal(await box.getByRole('button', { name: 'Importing…' }).isDisabled(), true);
    assert.equal(await box.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
    await release(page, 'import_leads', 998);
    await release(page, 'import_leads', 500);
    await toast_seen(page, 'Imported 2,498 new leads under Ridge · 2 already there.');
    assert.deepEqual(
      (await calls(page, 'import_leads')).map((c) => c.rows.length),
      [1000, 1000, 500],
    );
    await context.close();

    let n = 0;
    ({ context, page, box } = await dialog({
      answers: { import_leads: ({ rows }) => (++n === 2 ? Promise.reject(new Error('database is locked')) : rows.length) },
    }));
    await paste(box, text);
    await counted(box, 2500);
    const leads_before = (await calls(page, 'list_leads')).length;
    await box.getByRole('button', { name: 'Import' }).click();
    await toast_seen(page, 'Import failed: database is locked');
    assert.equal((await calls(page, 'import_leads')).length, 2);
    assert.equal(await list(box).inputValue(), text);
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'list_leads').length > n, leads_before);
    assert.equal(await box.getByRole('button', { name: 'Import' }).isDisabled(), false);
    await context.close();
  });
});
