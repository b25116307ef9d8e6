// Home in headless Chromium over the stand-in bridge: the Today tab's states, the tip card, and
// the Booth's cap, defaults and buyers waiting for an agent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, open_page, release, screen_suite } from './harness.mjs';
import { agent_card, lead as base_lead, sequence as base_sequence, touch as base_touch, desk_answers } from './outreach_fixtures.mjs';

const suite = screen_suite();

const SIGNED_OUT = { agents: false, agents_email: '', engine: false, engine_email: '' };
// Monday 2 March 2026, 10:00 UTC: day number 20514, even.
const NOW = new Date('2026-03-02T10:00:00Z');

const agent = (over) =>
  agent_card({
    name: 'Ridge',
    markets: ['Lyon'],
    target: 10,
    found: 12,
    contacted: 30,
    replied: 1,
    contactable: 5,
    researched: 40,
    delivered: 23,
    ...over,
  });
const lead = (id, email, over = {}) => base_lead(id, { email, source: 'import', agent_id: null, ...over });
const touch = (step, over = {}) =>
  base_touch(step, step, { day_offset: (step - 1) * 3, subject: `Step ${step}`, body: 'Hello', status: 'scheduled', ...over });
const sequence = (id, lead_id, email, status, touches, over = {}) =>
  base_sequence(id, { lead_id, lead_name: '', lead_email: email, lead_company: '', status, created_at: 0, touches, ...over });

function answers(over = {}) {
  return {
    ...desk_answers(),
    taveno_agents: [agent()],
    list_leads: [],
    list_sequences: [],
    set_lead_agent: null,
    ...over,
  };
}

async function home(options = {}) {
  const { answers: extra, clock = true, ...rest } = options;
  const { context, page } = await open_page(suite.browser, suite.server.url, { answers: answers(extra), ...rest });
  if (clock) await page.clock.install({ time: NOW });
  await page.goto(suite.server.url);
  await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
  await page.locator('.nav-item[data-view="home"]').click();
  await page.waitForSelector('[data-screen="HomeView"]');
  return { context, page };
}

const toast = (page) => page.locator('[role="status"].toast');
const booth = (page) => page.locator('[data-tab-button="booth"]').click();

describe('home: today', () => {
  test('loading, load error and the empty states of the cleared line', async () => {
    // Signed out: no agents, so no find needs, and the cleared line tells the state.
    let { context, page } = await home({ held: ['list_sequences'], answers: { taveno_status: SIGNED_OUT } });
    await page.getByText('Reading your sequences…').waitFor();
    // The start-up's read and Home's own both fail.
    for (let i = 0; i < 2; i++) await release(page, 'list_sequences', null, { error: 'Error: database is locked' });
    await page.getByText("We couldn't load your sequences just now").waitFor();
    assert.match(await page.locator('.home-seq-error').textContent(), /Anything below may be incomplete until this loads\. database is locked$/);
    await page.getByText('We could not read your sequences.').waitFor();
    await context.close();

    ({ context, page } = await home({ answers: { taveno_status: SIGNED_OUT } }));
    await page.getByText('No buyers here yet.').waitFor();
    await context.close();

    ({ context, page } = await home({ answers: { taveno_status: SIGNED_OUT, list_leads: [lead(1, 'a@x.test')] } }));
    await page.getByText('Everything is ready and nothing has gone out yet.').waitFor();
    await page.getByText('Once your first sequence starts sending, the numbers below fill in').waitFor();
    await context.close();
  });

  test('needs by beat, in order, and a drafted sequence opens on its line', async () => {
    const seqs = [
      sequence(7, 1, 'a@x.test', 'draft', [touch(1)]),
      sequence(8, 2, 'b@x.test', 'replied', [touch(1, { status: 'sent', sent_at: NOW / 1000 - 3600, sent_from: 'me@work.test' })]),
    ];
    const { context, page } = await home({
      settings: { agents_seen_found: '12' },
      answers: { list_sequences: seqs, list_leads: [lead(1, 'a@x.test'), lead(2, 'b@x.test')] },
    });
    const beats = page.locator('.home-beat');
    await beats.nth(2).waitFor();
    assert.deepEqual(await beats.evaluateAll((els) => els.map((e) => e.dataset.beat)), ['find', 'engage', 'close']);
    assert.match(await page.locator('.home-needs h2').textContent(), /What needs you\s*3/);
    assert.match(await beats.nth(0).textContent(), /Your agents look again on Monday, March 9/);
    assert.match(await beats.nth(1).textContent(), /1 sequence is drafted and waiting.*Review and start →/);
    assert.match(await beats.nth(2).textContent(), /1 reply waiting on your decision/);
    await page.locator('[data-part="funnel"]').waitFor();
    assert.match(await page.locator('[data-part="funnel"]').textContent(), /2Buyers1Sent50%1Delivered100%1Replied100%0Interested0%/);
    await context.close();
  });

  test('the tip opens Settings on its tab; "Not today" hides it until the date changes', async () => {
    // Signed out with one mailbox and no voice: "learn-voice" and "mcp" apply; day 20514 is even.
    let { context, page } = await home({ answers: { taveno_status: SIGNED_OUT } });
    const tip = page.locator('.home-tip');
    await tip.waitFor();
    assert.equal(await tip.getAttribute('data-tip'), 'learn-voice');
    await tip.getByRole('button', { name: 'Open Profile' }).click();
    await page.waitForSelector('[data-screen="SettingsView"]');
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').textContent(), 'Profile');
    await context.close();

    ({ context, page } = await home({ answers: { taveno_status: SIGNED_OUT } }));
    await page.locator('.home-tip').getByRole('button', { name: 'Not today' }).click();
    await page.locator('.home-tip').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tip_hidden')), '2026-03-02');
    await page.clock.setSystemTime(new Date('2026-03-03T00:30:00Z')); // past local midnight: the next day's tip
    await page.locator('[data-tab-button="booth"]').click();
    await page.locator('[data-tab-button="today"]').click();
    await page.locator('.home-tip[data-tip="mcp"]').waitFor();
    await context.close();
  });
});

describe('home: booth', () => {
  test('the cap field writes outreach_daily_cap within 1..500', async () => {
    const { context, page } = await home();
    await booth(page);
    const cap = page.locator('input[name="daily-cap"]');
    assert.equal(await cap.inputValue(), '40');
    // The field shows what was stored, also when the stored number is the one already shown.
    for (const [typed, stored] of [
      ['750', '500'],
      ['900', '500'],
      ['0', '1'],
      ['-5', '1'],
      ['39.6', '40'],
    ]) {
      await cap.fill(typed);
      await cap.press('Tab');
      await page.waitForFunction((v) => window.__settings.outreach_daily_cap === v, stored);
      assert.equal(await cap.inputValue(), stored, `typed ${typed}`);
    }
    await page.getByText('Nothing has been sent yet. Each agent sends from the inbox chosen on its own Tuning tab').waitFor();
    await context.close();
  });

  test('a saved default shows "Saved" for 2.2 s and only the newest save clears it', async () => {
    const { context, page } = await home({ settings: { outreach_from: 'old@work.test' } });
    await booth(page);
    const from = page.locator('input[name="outreach_from"]');
    await page.waitForFunction(() => document.querySelector('input[name="outreach_from"]')?.value === 'old@work.test');
    await from.fill('  new@work.test ');
    await from.press('Tab');
    await page.locator('[data-saved="outreach_from"]').waitFor();
    assert.equal(await page.evaluate(() => window.__settings.outreach_from), 'new@work.test');
    await page.clock.runFor(1500);
    const link = page.locator('input[name="booking_link"]');
    await link.fill('https://cal.test/me');
    await link.press('Tab');
    await page.locator('[data-saved="booking_link"]').waitFor();
    assert.equal(await page.locator('[data-saved="outreach_from"]').count(), 0);
    await page.clock.runFor(1500); // 3 s after the first save, 1.5 s after the newest
    assert.equal(await page.locator('[data-saved="booking_link"]').count(), 1);
    await page.clock.runFor(800);
    await page.locator('[data-saved="booking_link"]').waitFor({ state: 'detached' });
    await context.close();
  });

  test('73 buyers without an agent: 50 rows; two chosen, one save fails and gets its row back', async () => {
    const owned = lead(500, 'Owned@Ridge.test');
    const waiting = Array.from({ length: 73 }, (_, i) => lead(i + 1, `b${i + 1}@x.test`, { company: `Shop ${i + 1}` }));
    const { context, page } = await home({
      answers: {
        taveno_agents: [agent({ emails: ['owned@ridge.test'] }), agent({ id: 'a2', name: 'Coast' })],
        list_leads: [owned, ...waiting],
        set_lead_agent: (args) => (args.id === 2 ? Promise.reject(new Error('database is locked')) : null),
      },
    });
    assert.match(await page.locator('[data-tab-button="booth"]').textContent(), /Booth\s*73/);
    await booth(page);
    const rows = page.locator('.home-wait-row');
    await rows.nth(49).waitFor();
    assert.equal(await rows.count(), 50);
    await page.getByText('Showing the first 50 of 73.').waitFor();
    const confirm = page.locator('[data-action="confirm-agents"]');
    assert.equal(await confirm.textContent(), 'Confirm');
    assert.equal(await confirm.isDisabled(), true);
    await rows.nth(0).locator('select').selectOption('a1');
    await rows.nth(1).locator('select').selectOption('a2');
    assert.equal(await confirm.textContent(), 'Confirm 2');
    await page.getByText('2 ready to save. Change any of them before you confirm.').waitFor();
    await confirm.click();
    await toast(page).getByText('1 buyer given an agent, 1 could not be saved. Nothing has been written to them yet.').waitFor();
    assert.match(await toast(page).getAttribute('class'), /err/);
    assert.deepEqual(
      (await calls(page, 'set_lead_agent')).sort((a, b) => a.id - b.id),
      [
        { id: 1, agentId: 'a1' },
        { id: 2, agentId: 'a2' },
      ],
    );
    // Lead 1 now belongs to Ridge; lead 2 is back in the list.
    await page.getByText('Showing the first 50 of 72.').waitFor();
    assert.equal(await rows.nth(0).getAttribute('data-lead'), '2');
    await context.close();
  });

  test('agent chips, the four figures and one box per sending address', async () => {
    const sent = (from, h) => touch(1, { status: 'sent', sent_at: NOW / 1000 - h * 3600, sent_from: from });
    const seqs = [
      sequence(1, 1, 'a@x.test', 'active', [sent('me@work.test', 1)]),
      sequence(2, 2, 'b@x.test', 'active', [sent('Me@Work.test', 2)], { agent_id: 'a2' }),
      sequence(3, 3, 'c@x.test', 'bounced', [sent('sales@work.test', 3)]),
    ];
    const { context, page } = await home({
      answers: { taveno_agents: [agent(), agent({ id: 'a2', name: 'Coast' })], list_sequences: seqs, list_leads: [] },
      settings: { outreach_daily_cap: '4', 'outreach_paused:agent:a2': '1' },
    });
    await booth(page);
    const chips = page.locator('.home-chip');
    await chips.nth(1).waitFor();
    assert.match(await chips.nth(0).textContent(), /Ridge\s*sending\s*Stop/);
    await chips.nth(1).getByRole('button', { name: 'Start' }).waitFor(); // Coast was stopped when Home opened
    await chips.nth(0).getByRole('button', { name: 'Stop' }).click();
    await page.waitForFunction(() => window.__settings['outreach_paused:agent:a1'] === '1');
    await toast(page).getByText('Ridge has stopped sending. Anything already written waits for you to switch it back on.').waitFor();
    assert.match(await chips.nth(0).textContent(), /Ridge\s*stopped\s*Start/);
    const figures = await page.locator('.home-figures').textContent();
    assert.match(figures, /3 sent, all time/);
    assert.match(figures, /33% bounced, above the 5% line/);
    assert.match(figures, /2 sending addresses/);
    const boxes = page.locator('.home-box');
    assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.dataset.address)), ['me@work.test', 'sales@work.test']);
    assert.match(await boxes.nth(0).textContent(), /2 of 4 in the last 24 hours, for Coast and Ridge/);
    assert.equal(await boxes.nth(0).locator('.home-meter span').getAttribute('style'), 'width: 50%;');
    await context.close();
  });
});

describe('pipeline review', () => {
  test('the panel on the outreach tab: its row, "Read it" with no emails, "Not this one", "Dismiss"', async () => {
    const seqs = [
      sequence(7, 1, 'a@x.test', 'draft', [], { lead_name: 'Ann', lead_company: 'Shop' }),
      sequence(8, 2, 'b@x.test', 'replied', [touch(1, { status: 'sent', sent_at: NOW / 1000 - 3600, subject: 'Hello Bo', body: 'Body of one' })]),
    ];
    const answer = '```json\n[{"lead_id":1,"action":"start","why":"It is written and waiting."},{"lead_id":2,"action":"draft_handoff","why":"Bo asked for a call."}]\n```';
    const { context, page } = await home({
      settings: { agents_seen_found: '12' },
      answers: { list_sequences: seqs, list_leads: [], ai_has_key: true, ai_chat: { text: answer }, taveno_agent_buyers: [], taveno_agent_widenings: null, contact_history: [] },
    });
    await page.locator('.nav-item[data-view="agents"]').click();
    await page.locator('.ag-card[data-agent="a1"]').click();
    await page.getByRole('tab', { name: /Outreach/ }).click();
    await page.getByRole('button', { name: /^✦ Ask / }).click();
    const panel = page.locator('[data-part="pipeline-review"]');
    await panel.waitFor();
    assert.match(await panel.locator('.rv-head').textContent(), /read Ridge's pipeline\. 2 need you/);
    const first = panel.locator('.rv-row[data-lead="1"]');
    assert.match(await first.textContent(), /Start sequence\s*Ann · Shop\s*It is written and waiting\./);
    await first.getByRole('button', { name: 'Read it' }).click();
    await first.getByText('Nothing is written for this buyer yet, so there is nothing to read.').waitFor();
    await first.getByRole('button', { name: 'Hide' }).waitFor();
    const second = panel.locator('.rv-row[data-lead="2"]');
    await second.getByRole('button', { name: 'Read it' }).click();
    await second.getByText('1 email, in the order they would go out.').waitFor();
    await second.getByText('Hello Bo').waitFor();
    await first.getByRole('button', { name: 'Not this one' }).click();
    await first.waitFor({ state: 'detached' });
    const [req] = await calls(page, 'ai_chat');
    assert.equal(req.req.feature, 'pipeline-review');
    await panel.getByRole('button', { name: 'Dismiss' }).click();
    await panel.waitFor({ state: 'detached' });
    await context.close();
  });
});
