// The assistant's cards in headless Chromium over the stand-in bridge: the voice card of the
// Profile tab, the memory section with the index status, and the price-request badge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, open_page, release, screen_suite } from './harness.mjs';
import { account, message } from './mail_fixtures.mjs';

const suite = screen_suite();

const PROFILE = {
  style: 'Short and direct. <b>Never</b> pushy.',
  greeting: 'Hi Sam,',
  sign_off: 'Best, Lina',
  guidelines: ['Answer first', '', 'No exclamation marks'],
  examples: [],
  count: 1234,
  corrections: 3,
  trained_at: Date.UTC(2026, 0, 14, 9, 30),
};
const stats = (drafts, recent_score = 7.46) => ({ drafts, edited: 1, recent_score, prev_score: 0, avg_score: 7, target_score: 6 });
const FACTS = [
  { id: 3, category: 'price', subject: 'Tins', text: 'EUR 38 a tin', source: 'sent-mail' },
  { id: 2, category: 'company', subject: 'Northgate', text: 'Imports olive oil', source: 'sent-mail' },
  { id: 1, category: 'fact', subject: '', text: 'Call after 10am', source: 'manual' },
];

async function start(options = {}) {
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    ...options,
    answers: { list_accounts: [account(1)], autostart_enabled: false, ...options.answers },
  });
  page.console_lines = [];
  page.on('console', (m) => page.console_lines.push(m.text()));
  await page.goto(suite.server.url);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'list_accounts'));
  return { context, page };
}

async function profile_tab(page) {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Profile' }).click();
}
const card = (page) => page.locator('[data-part="voice-card"]');

describe('voice card', () => {
  test('not learned yet', async () => {
    const { context, page } = await start({ answers: { moxel_stats: stats(0) } });
    await profile_tab(page);
    await card(page).waitFor();
    assert.equal(await card(page).locator('h2').textContent(), "TavenoDesk hasn't learned how you write yet.");
    await context.close();
  });

  test('learned, with initials: figures, both cards, the rules, the switch-off sentence; 12 drafts', async () => {
    const { context, page } = await start({
      settings: { moxel_profile: JSON.stringify(PROFILE), full_name: 'Lina Berg', moxel_autolearn: '0' },
      answers: { moxel_stats: stats(12) },
    });
    await profile_tab(page);
    await card(page).locator('.vc-style').waitFor();
    const text = await card(page).textContent();
    for (const part of [
      'This is how you write.',
      'LB',
      'Lina Berg',
      'Last updated 14 Jan, 09:30',
      '1,234 of your emails read',
      '3 of your edits learned from',
      '12 drafts so far. It starts scoring itself at 25',
      'You open with',
      'Hi Sam,',
      'You sign off',
      'Best, Lina',
      'What TavenoDesk keeps in mind when writing as you',
      'Daily learning is off, so this stays exactly as it is.',
    ])
      assert.ok(text.includes(part), `missing: ${part}`);
    assert.equal(await card(page).locator('.vc-style').textContent(), PROFILE.style);
    assert.equal(await card(page).locator('.vc-style b').count(), 0);
    assert.deepEqual(await card(page).locator('.vc-rules li').allTextContents(), ['Answer first', 'No exclamation marks']);
    await context.close();
  });

  test('with a photo and 25 drafts: the score; read again on each press of Profile; no figures without stats', async () => {
    let drafts = 25;
    const { context, page } = await start({
      settings: {
        moxel_profile: JSON.stringify({ ...PROFILE, count: 0, corrections: 0 }),
        profile_photo: 'data:image/png;base64,iVBORw0KGgo=',
      },
      answers: { moxel_stats: () => (drafts ? stats(drafts) : Promise.reject("This part of TavenoDesk isn't available yet (moxel_stats).")) },
    });
    await profile_tab(page);
    await card(page).locator('.vc-figures').waitFor();
    assert.equal(await card(page).locator('.vc-who img').count(), 1);
    assert.equal(await card(page).locator('.vc-figures').innerText(), '7.5/10 of its drafts you keep');
    assert.ok(!(await card(page).innerText()).includes('Daily learning is off'));
    const reads = (await calls(page, 'moxel_stats')).length;
    drafts = 0;
    await page.getByRole('tab', { name: 'Profile' }).click();
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'moxel_stats').length > n, reads);
    await card(page).locator('.vc-figures').waitFor({ state: 'detached' });
    await context.close();
  });
});

async function memory_section(options = {}) {
  const r = await start(options);
  await r.page.locator('[data-view="moxel"]').click();
  await r.page.locator('[data-part="memory-section"]').waitFor();
  return r;
}
const section = (page) => page.locator('[data-part="memory-section"]');

describe('memory section', () => {
  test('collapsed with its count; learning without a credential shows the unavailable sentence', async () => {
    const { context, page } = await memory_section({ answers: { list_memories: FACTS, ai_has_key: false } });
    assert.equal(await section(page).locator('.ms-count').textContent(), '3 facts');
    assert.equal(await section(page).locator('.ms-body').count(), 0);
    await section(page).locator('.ms-head').click();
    await page.getByRole('button', { name: 'Update memory from my mail' }).click();
    await page.getByText("TavenoDesk couldn't reach the AI just now. Check your connection.").waitFor();
    assert.equal((await calls(page, 'ai_chat')).length, 0);
    await context.close();
  });

  test('learning: "Learning…", the reading line, then the count', async () => {
    let listed = [];
    const sample = Array.from({ length: 3 }, (_, i) => ({ to_addr: `p${i}@x.test`, subject: 's', body: 'b' }));
    const { context, page } = await memory_section({
      answers: {
        list_memories: () => listed,
        ai_has_key: true,
        moxel_sent_sample: sample,
        save_memories: () => {
          listed = [...FACTS, { id: 4, category: 'contact', subject: 'Ada', text: 'Buyer', source: 'sent-mail' }, { id: 5, category: 'fact', subject: 'x', text: 'y', source: 'sent-mail' }];
          return 2;
        },
        memories_needing_embedding: [],
      },
      held: ['ai_chat'],
    });
    await section(page).locator('.ms-head').click();
    await page.getByRole('button', { name: 'Learn facts from my mail' }).click();
    await page.getByRole('button', { name: 'Learning…' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Learning…' }).isDisabled());
    await page.getByText('Reading your mail and distilling facts…').waitFor();
    await release(page, 'ai_chat', {
      text: '[{"category":"contact","subject":"Ada","text":"Buyer"},{"category":"fact","subject":"x","text":"y"}]',
      inputTokens: 1,
      outputTokens: 1,
    });
    await page.getByText('Learned 2 new facts. 5 remembered in total.').waitFor();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'memories_needing_embedding'));
    await context.close();
  });

  test('teaching with Enter; a failed save keeps the text; edit, Escape and a refused edit; forget', async () => {
    let fail_save = true;
    let listed = FACTS;
    const { context, page } = await memory_section({
      answers: {
        list_memories: () => listed,
        save_memories: () => (fail_save ? Promise.reject('store busy') : 1),
        update_memory: (a) => (a.text === 'dup' ? Promise.reject('a memory with the same subject and text exists') : null),
        delete_memory: null,
        memories_needing_embedding: [],
      },
    });
    await section(page).locator('.ms-head').click();
    const field = page.getByPlaceholder('Or teach TavenoDesk a fact, e.g. “Northgate Trading is a supplier, not a customer”');
    const add = page.getByRole('button', { name: 'Add', exact: true });
    assert.ok(await add.isDisabled());
    await field.fill('   ');
    assert.ok(await add.isDisabled());
    await field.fill('Northgate Trading is a supplier, not a customer');
    await field.press('Enter');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_memories'));
    assert.equal(await field.inputValue(), 'Northgate Trading is a supplier, not a customer');
    fail_save = false;
    listed = [{ id: 9, category: 'fact', subject: '', text: 'Northgate Trading is a supplier, not a customer', source: 'manual' }, ...FACTS];
    await field.press('Enter');
    await page.waitForFunction(() => document.querySelector('.ms-teach input').value === '');
    assert.deepEqual((await calls(page, 'save_memories')).at(-1), {
      items: [{ category: 'fact', subject: '', text: 'Northgate Trading is a supplier, not a customer', source: 'manual' }],
    });
    await section(page).locator('[data-group="Taught by you"] li').first().waitFor();

    const prices = section(page).locator('[data-group="Prices & terms"] li');
    await prices.getByRole('button', { name: 'Edit this fact' }).click();
    const area = section(page).locator('textarea');
    assert.equal(await area.inputValue(), 'Tins: EUR 38 a tin');
    await area.press('Escape');
    await area.waitFor({ state: 'detached' });
    await prices.getByRole('button', { name: 'Edit this fact' }).click();
    await area.fill('Tins: dup');
    await area.press('Control+Enter');
    await page.getByText("Couldn't save that edit (a fact with the same wording may already exist).").waitFor();
    await area.fill('Tin price: EUR 39 a tin');
    await area.press('Control+Enter');
    await area.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'update_memory')).at(-1), { id: 3, subject: 'Tin price', text: 'EUR 39 a tin' });

    await section(page).locator('[data-group="Companies"] li').getByRole('button', { name: 'Forget this' }).click();
    await section(page).locator('[data-group="Companies"]').waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'delete_memory'), [{ id: 2 }]);
    await context.close();
  });

  test('the index status in its three forms, with "◼ Stop indexing" while the full run goes', async () => {
    let progress = [40, 100];
    const { context, page } = await memory_section({
      answers: { list_memories: FACTS, ai_has_key: true, embedding_progress: () => progress, set_message_embedding: null },
      held: ['messages_needing_embedding'],
    });
    await section(page).locator('.ms-head').click();
    const status = section(page).locator('[data-part="index-status"]');
    assert.equal(
      (await status.locator('.is-line').textContent()).trim(),
      'TavenoDesk has indexed 40 of 100 emails (40%) for instant recall by meaning. It builds gently in the background, or index everything now.',
    );
    await status.getByRole('button', { name: 'Index all my email now' }).click();
    await status.getByRole('button', { name: '◼ Stop indexing' }).waitFor();
    assert.ok((await status.locator('.is-line').textContent()).endsWith(', indexing now (keeps running as you work)….'));
    assert.equal(await status.locator('.dots').count(), 1);
    progress = [100, 100];
    await release(page, 'messages_needing_embedding', []);
    await status.getByText('Everything that can be indexed is indexed.').waitFor();
    assert.ok((await status.locator('.is-line').textContent()).endsWith(', fully indexed ✓.'));
    assert.equal(await status.getByRole('button').count(), 0);
    await context.close();
  });
});

test('badge: after an inbox load the buyer is a price request, the supplier is not, other mail never asked', async () => {
  const inbox = [
    message(1, { subject: 'Request for quotation: olive oil', from_addr: 'buyer@shop.test' }),
    message(2, { subject: 'Our new price list', from_addr: 'sales@supplier.test' }),
    message(3, { subject: 'Lunch on Thursday?', from_addr: 'friend@x.test' }),
  ];
  const { context, page } = await start({
    settings: { split_inbox: '0' },
    answers: {
      list_conversations: inbox,
      list_messages: inbox,
      list_email_verdicts: [],
      ai_has_key: true,
      get_message: (a) => ({ ...inbox.find((m) => m.id === a.id), body_text: 'body' }),
      save_email_class: null,
      ai_chat: (a) => ({ text: a.req.messages[1].content.includes('buyer@shop.test') ? 'Buyer.' : 'SUPPLIER', inputTokens: 1, outputTokens: 1 }),
    },
  });
  await page.locator('[data-view="mail"]').first().click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'save_email_class').length >= 2);
  const badge = (id) => page.locator(`.mrow[data-id="${id}"] .badge`);
  await page.waitForFunction(() => !document.querySelector('.mrow[data-id="2"] .badge.price'));
  assert.equal((await badge(1).textContent()).trim(), 'Price request');
  assert.equal(await badge(2).count(), 0);
  const asked = (await calls(page, 'ai_chat')).map((a) => a.req.messages[1].content);
  assert.equal(asked.length, 2);
  assert.ok(asked.every((t) => !t.includes('Lunch on Thursday?')));
  await context.close();
});
