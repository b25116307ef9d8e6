// An agent's Tuning tab in headless Chromium over the stand-in bridge: the mailbox lists, fields
// saved on blur, the news editor, the file limit, and one agent's reads never filling another's.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, open_page, screen_suite, settled, toast_seen } from './harness.mjs';
import { agent_card, desk_answers } from './outreach_fixtures.mjs';

const suite = screen_suite();

const ACCOUNTS = [
  { id: 1, name: 'Work', email: 'a@x.test', imap_host: 'imap.x.test', unread: 0 },
  { id: 2, name: 'Sales', email: 'sales@x.test', imap_host: 'imap.x.test', unread: 0 },
];
const NOW = new Date('2026-03-02T10:00:00Z');
const agent = (over) => agent_card({ name: 'Ridge', markets: ['Lyon'], target: 10, ...over });

function answers(over = {}) {
  return {
    ...desk_answers(ACCOUNTS),
    taveno_agents: [agent({ news: 'We launched a rosé.', news_until: '2026-03-02' }), agent({ id: 'b2', name: 'Coast' })],
    taveno_agent_buyers: [],
    taveno_agent_widenings: null,
    contact_history: [],
    list_leads: [],
    list_sequences: [],
    list_pinned_files: [],
    list_pathways: [
      { key: 'general', label: 'General', description: '', sort: 0, agent_id: null },
      { key: 'ridge-bars', label: 'Bars', description: '', sort: 1, agent_id: 'a1' },
    ],
    list_outreach_templates: [1, 2, 3, 4, 5].map((step) => ({ pathway_key: step <= 3 ? 'general' : 'ridge-bars', step, day_offset: 0, subject: '', body: '', agent_id: step <= 3 ? null : 'a1' })),
    taveno_set_news: null,
    ...over,
  };
}

async function tuning(options = {}, agent_id = 'a1') {
  const { answers: extra, ...rest } = options;
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    answers: answers(extra),
    ...rest,
    settings: { agents_seen_found: '0', outreach_from: 'a@x.test', ...(rest.settings ?? {}) },
  });
  await page.clock.install({ time: NOW });
  await page.goto(suite.server.url);
  await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
  await page.locator('.nav-item[data-view="agents"]').click();
  await open_tuning(page, agent_id);
  return { context, page };
}

async function open_tuning(page, agent_id) {
  await page.locator(`.ag-card[data-agent="${agent_id}"]`).click();
  await page.getByRole('tab', { name: /Tuning/ }).click();
  await page.waitForSelector('[data-tab-body="tuning"]');
}

const settings = (page) => page.evaluate(() => window.__settings);

describe('tuning', () => {
  test('the main inbox is offered with its address; choosing it stores ""; a text area saves only after a change', async () => {
    const { context, page } = await tuning({ settings: { 'outreach_from:a1': 'sales@x.test', 'booking_link:a1': 'https://cal.test/ridge' } });
    const from = page.locator('select[name="outreach_from"]');
    await page.waitForFunction(() => !document.querySelector('select[name="outreach_from"]').disabled);
    assert.deepEqual(await from.locator('option').allTextContents(), ['Use my main outreach inbox (a@x.test)', 'a@x.test', 'sales@x.test']);
    assert.equal(await from.inputValue(), 'sales@x.test');
    await from.selectOption('');
    await page.waitForFunction(() => window.__settings['outreach_from:a1'] === '');
    await page.locator('[data-saved="outreach_from"]').waitFor();

    const link = page.locator('textarea[name="booking_link"]');
    const writes = async () => (await calls(page, 'set_setting')).filter((c) => c.key === 'booking_link:a1').length;
    await link.focus();
    await page.locator('textarea[name="known_facts"]').focus(); // blur without a change
    assert.equal(await writes(), 0);
    await link.fill('https://cal.test/new');
    await page.locator('textarea[name="known_facts"]').focus();
    await page.waitForFunction(() => window.__settings['booking_link:a1'] === 'https://cal.test/new');
    assert.equal(await writes(), 1);
    await page.locator('[data-saved="booking_link"]').getByText('Saved ✓').waitFor();
    // Ridge's own playbook holds two emails, so 40 a day reaches 20 new buyers.
    await page.getByText('40 a day · about 20 new buyers a day').waitFor();
    // The older per-pathway values are read when the tab opens, for every pathway and key.
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'get_setting' && c.args.key === 'known_facts:route:a1/ridge-bars'));
    await context.close();
  });

  test('news: in force on its last day, the editor with its limits, saving and clearing', async () => {
    const { context, page } = await tuning();
    const card = page.locator('[data-card="news"]');
    await card.getByText('Used as a reason to write now, in new emails, until 2026-03-02.').waitFor();
    await card.getByRole('button', { name: 'Change it' }).click();
    const text = card.locator('textarea[name="news"]');
    assert.equal(await text.getAttribute('maxlength'), '600');
    assert.equal(await card.locator('input[name="news-until"]').getAttribute('min'), '2026-03-02');
    assert.equal(await card.locator('input[name="news-until"]').inputValue(), '2026-03-02');
    await text.fill('   ');
    assert.equal(await card.getByRole('button', { name: 'Save' }).isDisabled(), true);
    await text.fill('Stock just landed.');
    await card.locator('input[name="news-until"]').fill('2026-04-01');
    await card.getByRole('button', { name: 'Save' }).click();
    await toast_seen(page, 'Saved. Emails written from now on may open on it, until its last day.');
    await card.getByRole('button', { name: 'Change it' }).click();
    await card.getByRole('button', { name: 'Clear it' }).click();
    await toast_seen(page, "News cleared. New emails won't mention it.");
    assert.deepEqual(await calls(page, 'taveno_set_news'), [
      { agentId: 'a1', text: 'Stock just landed.', until: '2026-04-01' },
      { agentId: 'a1', text: '', until: '' },
    ]);
    await context.close();
  });

  test('a failing news save keeps the editor open with the sentence; a day later the news reads as expired', async () => {
    const { context, page } = await tuning({ failures: { taveno_set_news: 'Error: The cloud is busy' } });
    const card = page.locator('[data-card="news"]');
    await card.getByRole('button', { name: 'Change it' }).click();
    await card.getByRole('button', { name: 'Save' }).click();
    await card.getByText('The cloud is busy').waitFor();
    await card.getByRole('button', { name: 'Cancel' }).click();
    await page.clock.setSystemTime(new Date('2026-03-03T09:00:00Z'));
    await page.getByRole('tab', { name: /Overview/ }).click();
    await page.getByRole('tab', { name: /Tuning/ }).click();
    await card.getByText('Its last day (2026-03-02) has passed, so new emails no longer mention it.').waitFor();
    await context.close();
  });

  test('a file over 10 MB never reaches pin_file; one within the limit is added and listed', async () => {
    const pinned = [];
    const { context, page } = await tuning({
      answers: {
        pin_file: ({ filename, dataB64 }) => (pinned.push({ id: 9, filename, mime: 'application/pdf', size: Buffer.from(dataB64, 'base64').length, added_by: '' }), 9),
        list_pinned_files: () => pinned,
      },
    });
    const input = page.locator('input[name="agent-file"]');
    // Ten megabytes go to the browser as text over its debugging pipe: on a loaded machine that
    // alone can take longer than an action's usual 30 s.
    await input.setInputFiles({ name: 'big.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(10_000_001) }, { timeout: 120_000 });
    await toast_seen(page, "That file is over 10 MB. Buyers' mail servers often refuse attachments that size; send a smaller version.");
    assert.equal((await calls(page, 'pin_file')).length, 0);
    await input.setInputFiles({ name: 'datasheet.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 datasheet') });
    await toast_seen(page, 'datasheet.pdf is on this agent. It goes out with a reply when a buyer says yes.');
    await page.locator('[data-file="9"]').getByText('datasheet.pdf').waitFor();
    assert.equal((await settings(page))['agent_files:a1'], '[9]');
    await context.close();
  });

  test("A's reads answered after B opened never fill B's fields nor get saved under B", async () => {
    let release_a;
    const a_held = new Promise((r) => (release_a = r));
    const store = { agents_seen_found: '0', outreach_from: 'a@x.test', 'booking_link:a1': 'https://cal.test/ridge', 'booking_link:b2': 'https://cal.test/coast' };
    const { context, page } = await tuning(
      {
        answers: {
          get_setting: async ({ key }) => {
            if (key.endsWith(':a1')) await a_held;
            return store[key] ?? null;
          },
        },
      },
      'a1',
    );
    const link = page.locator('textarea[name="booking_link"]');
    assert.equal(await link.isDisabled(), true);
    await page.getByRole('button', { name: '← Agents' }).click();
    await open_tuning(page, 'b2');
    await page.waitForFunction(() => document.querySelector('textarea[name="booking_link"]')?.value === 'https://cal.test/coast');
    release_a();
    // A's reads end with its file list; once that was asked for, A's answers are in.
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'get_setting' && c.args.key === 'agent_files:a1'));
    await settled(page);
    assert.equal(await link.inputValue(), 'https://cal.test/coast');
    await link.fill('https://cal.test/coast2');
    await page.locator('textarea[name="known_facts"]').focus();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_setting' && c.args.key === 'booking_link:b2'));
    const writes = (await calls(page, 'set_setting')).filter((c) => c.key.startsWith('booking_link'));
    assert.deepEqual(writes, [{ key: 'booking_link:b2', value: 'https://cal.test/coast2' }]);
    await context.close();
  });
});
