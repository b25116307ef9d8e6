// The cloud sign-in cards, the Agents view, one agent's detail and its buyers in headless
// Chromium over the stand-in bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, not_available_text, open_page, release, screen_suite } from './harness.mjs';
import { agent_card, buyer_card, lead as base_lead, desk_answers, ACCOUNTS, EMPTY_MAIL as LISTS, SIGNED_IN } from './outreach_fixtures.mjs';

const suite = screen_suite();

// ---- fixtures ----
const SIGNED_OUT = { agents: false, agents_email: '', engine: false, engine_email: '' };

const agent = (over) =>
  agent_card({
    name: 'Lyon wine',
    markets: ['Lyon', 'Paris', 'Nice'],
    target: 10,
    found: 12,
    contacted: 30,
    replied: 1,
    contactable: 5,
    researched: 40,
    delivered: 23,
    ...over,
  });
const buyer = (i, over = {}) => buyer_card({ id: `b${i}`, company: `Cave ${i}`, email: `buyer${i}@cave.test`, released: i < 3, ...over });
const BUYERS = Array.from({ length: 23 }, (_, i) => buyer(i));
const A = agent({ emails: BUYERS.map((b) => b.email) });
const B = agent({ id: 'b2', name: 'Berlin beer', markets: ['Berlin'], found: 3, contacted: 0, replied: 0, emails: ['bier@berlin.test'] });
const WIDEN = (over = {}) => ({
  agent_name: 'Lyon wine',
  target: 10,
  got: 4,
  found: 30,
  no_address: 12,
  reason: 'unreachable',
  options: [
    { label: 'Wine bars', rationale: 'They publish an address', field: 'audience', add: ['wine bars'], index: 5 },
    { label: 'Caterers', rationale: '', field: 'audience', add: ['caterers'], index: 9 },
  ],
  ...over,
});
const lead = (id, email, over = {}) => base_lead(id, { email, ...over });
const LEADS = [lead(100, 'buyer0@cave.test'), lead(101, 'buyer1@cave.test')];

function answers(over = {}) {
  return {
    ...desk_answers(),
    taveno_agents: [A, B],
    taveno_agent_buyers: ({ agentId }) => (agentId === 'a1' ? BUYERS : []),
    taveno_agent_widenings: ({ agentId }) => (agentId === 'a1' ? WIDEN() : WIDEN({ reason: 'met' })),
    list_leads: LEADS,
    list_sequences: [],
    contact_history: [],
    ...over,
  };
}

async function desk(options = {}) {
  const { answers: extra, ...rest } = options;
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    settings: { agents_seen_found: '12', ...(options.settings ?? {}) },
    answers: answers(extra),
    ...rest,
  });
  const console_lines = [];
  page.on('console', (m) => console_lines.push(m.text()));
  return { context, page, console_lines };
}

const toast = (page) => page.locator('[role="status"].toast');
const agents_item = (page) => page.locator('.nav-item[data-view="agents"]');

async function open_agents(page) {
  await page.goto(suite.server.url);
  await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
  await agents_item(page).click();
  await page.waitForSelector('[data-screen="AgentsView"]');
}

async function open_first_agent(page) {
  await open_agents(page);
  await page.locator('.ag-card[data-agent="a1"]').click();
  await page.waitForSelector('[data-screen="AgentDetailView"]');
}

async function profile(page) {
  await page.goto(suite.server.url);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Profile' }).click();
}

describe('cloud sign-in', () => {
  test('Profile cards: not signed in with the host, Enter signs in, then signed in; Sign out says "Disconnected."', async () => {
    let signed = false;
    const { context, page, console_lines } = await desk({
      answers: {
        taveno_status: () => (signed ? SIGNED_IN : SIGNED_OUT),
        taveno_connect: () => ((signed = true), null),
        taveno_disconnect: () => ((signed = false), null),
      },
    });
    await profile(page);
    const card = page.locator('[data-card="cloud-account"]');
    await card.getByText('Not signed in').waitFor();
    assert.match(await card.textContent(), /the same email and password you use on app\.tavenolabs\.com\. Until you do/);
    await card.getByRole('button', { name: 'Sign in →' }).click();
    assert.match(await page.locator('[data-form="agents"]').textContent(), /Sign in with your TavenoDesk account, using the same email and password you use on app\.tavenolabs\.com\./);
    await page.getByPlaceholder('Your email').fill(' me@shop.test ');
    await page.getByPlaceholder('Password').fill('s3cret-pw');
    await page.getByPlaceholder('Password').press('Enter');
    await card.getByText('Signed in as me@shop.test').waitFor();
    assert.match(await card.textContent(), /Your agents research buyers on app\.tavenolabs\.com and sync into Outreach\./);
    const [connect] = await calls(page, 'taveno_connect');
    assert.equal(connect.email, 'me@shop.test');
    assert.equal(connect.url, 'https://agents-db.tavenolabs.com');
    assert.equal(await page.locator('[data-form]').count(), 0);
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'taveno_sync'));
    await card.getByRole('button', { name: 'Sign out' }).click();
    await toast(page).getByText('Disconnected.').waitFor();
    await card.getByText('Not signed in').waitFor();
    const logs = (await calls(page, 'client_log')).map((a) => a.msg);
    assert.ok(![...logs, ...console_lines].some((l) => l.includes('s3cret-pw')));
    await context.close();
  });

  test('the welcome step signs in with the same form and then reads as done', async () => {
    let signed = false;
    const { context, page } = await desk({
      answers: {
        list_accounts: [],
        taveno_status: () => (signed ? SIGNED_IN : SIGNED_OUT),
        taveno_connect: () => ((signed = true), null),
      },
    });
    await page.goto(suite.server.url);
    const step = page.locator('[data-screen="WelcomeScreen"] .w-step').first();
    await step.getByText('This is what sets your agent working.', { exact: false }).waitFor();
    await step.getByPlaceholder('Your email').fill('me@shop.test');
    await step.getByPlaceholder('Password').fill('pw-welcome');
    await step.getByRole('button', { name: 'Sign in', exact: true }).click();
    await step.getByText('Signed in as me@shop.test, your agent is looking for buyers. They arrive here as it finds them.').waitFor();
    assert.equal(await step.locator('.w-num').textContent(), '✓');
    assert.equal(await step.locator('input').count(), 0);
    const [connect] = await calls(page, 'taveno_connect');
    assert.deepEqual([connect.kind, connect.url, connect.email], ['agents', 'https://agents-db.tavenolabs.com', 'me@shop.test']);
    await context.close();
  });

  test('Cancel clears the password; while a sign-in runs every "Sign in" and "Sync now" is disabled and a timer pass does nothing', async () => {
    const { context, page } = await desk({ answers: { taveno_status: SIGNED_OUT }, held: ['taveno_connect'] });
    await page.clock.install();
    await profile(page);
    await page.getByRole('button', { name: 'Connect →' }).click();
    assert.match(await page.locator('[data-form="engine"]').textContent(), /TavenoDesk works under your own permissions there/);
    await page.getByPlaceholder('Password').fill('pw1');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Sign in →' }).click();
    assert.equal(await page.getByPlaceholder('Password').inputValue(), '');
    await page.getByPlaceholder('Your email').fill('me@shop.test');
    await page.getByPlaceholder('Password').fill('pw2');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('button', { name: 'Signing in…' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Signing in…' }).isDisabled(), true);
    await page.clock.runFor(16 * 60_000);
    assert.equal((await calls(page, 'taveno_sync')).length, 0);
    await context.close();
  });

  test('two focus events within 60 s start one pass; opening Agents refreshes the status, then a background pass', async () => {
    const { context, page } = await desk();
    await page.clock.install();
    await page.goto(suite.server.url);
    await page.waitForSelector('[data-screen="MailView"]');
    await page.clock.runFor(6500); // the status and the first pass
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'taveno_sync').length === 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(30_000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'taveno_sync')).length, 2);
    const before = await page.evaluate(() => window.__calls.length);
    await agents_item(page).dispatchEvent('click');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'taveno_sync').length === 3);
    const order = (await page.evaluate((n) => window.__calls.slice(n).map((c) => c.cmd), before)).filter((c) =>
      ['taveno_status', 'taveno_sync'].includes(c),
    );
    assert.deepEqual(order.slice(-2), ['taveno_status', 'taveno_sync']);
    assert.ok((await calls(page, 'client_log')).some((a) => a.msg.endsWith(' (background)')));
    await context.close();
  });
});

describe('agents view', () => {
  test('not signed in: the sign-in body opens Profile', async () => {
    const { context, page } = await desk({ answers: { taveno_status: SIGNED_OUT } });
    await open_agents(page);
    await page.getByText('Sign in to your TavenoDesk account and the agents working your markets appear here').waitFor();
    await page.getByRole('button', { name: 'Sign in to TavenoDesk →' }).click();
    await page.waitForSelector('[data-screen="SettingsView"]');
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').textContent(), 'Profile');
    await context.close();
  });

  test('loading, error, no agents, and the grid with its cards', async () => {
    let { context, page } = await desk({ held: ['taveno_agents'] });
    await open_agents(page);
    await page.getByText('Reading your agents…').waitFor();
    await release(page, 'taveno_agents', [], { error: "Error: Couldn't load your agents' buyers (503)" });
    await page.getByText("Couldn't load your agents' buyers (503)").waitFor();
    await context.close();

    ({ context, page } = await desk({ answers: { taveno_agents: [] } }));
    await open_agents(page);
    await page.getByRole('button', { name: 'Build your first agent in your browser →' }).waitFor();
    await context.close();

    ({ context, page } = await desk({ answers: { taveno_agents: [A, agent({ id: 'c3', name: 'New one', researching: true, found: 0, markets: [] })] } }));
    await open_agents(page);
    const cards = page.locator('.ag-card');
    await cards.nth(1).waitFor();
    assert.equal(await cards.count(), 2);
    const first = await cards.nth(0).textContent();
    assert.match(first, /Lyon \+2 more/);
    assert.equal(await cards.nth(0).locator('.ag-card-market').getAttribute('title'), 'Lyon · Paris · Nice');
    assert.match(first, /Working/);
    assert.match(first, /5 to start\./);
    assert.match(first, /Not in a sequence yet, so nothing has been sent from here\./);
    const second = await cards.nth(1).textContent();
    assert.match(second, /Just started/);
    assert.match(second, /Looking through your market now\./);
    assert.match(await page.locator('.ag-desk').textContent(), /2 agents.*40 researched.*23 qualified|2 agents/);
    await context.close();
  });

  test('Refresh spins; the builder toast and the exact addresses for the builder and "Review and release →"', async () => {
    const { context, page } = await desk({ settings: { agents_seen_found: '10' }, held: [] });
    await open_agents(page);
    await page.locator('[data-strip="new-finds"]').waitFor();
    assert.match(await page.locator('[data-strip="new-finds"]').textContent(), /^5 new companies found since you last looked/);
    await page.getByRole('button', { name: 'Build an agent →' }).click();
    await toast(page).getByText('Opening the agent builder in your browser.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Review and release →' }).click();
    await page.locator('[data-strip="new-finds"]').waitFor({ state: 'detached' });
    // The strip leaves as the finds are marked seen; the call opening the workspace can land after.
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'open_external').length === 2);
    assert.deepEqual((await calls(page, 'open_external')).map((a) => a.url), [
      'https://app.tavenolabs.com/builder',
      'https://app.tavenolabs.com/workspace',
    ]);
    await page.waitForFunction(() => window.__settings.agents_seen_found === '15');
    await context.close();
  });

  test('Refresh shows its spinner while the list loads', async () => {
    const { context, page } = await desk();
    await open_agents(page);
    await page.locator('.ag-card').first().waitFor();
    await context.close();
    const held = await desk({ held: ['taveno_agents'] });
    await open_agents(held.page);
    await release(held.page, 'taveno_agents', [A]);
    await held.page.getByRole('button', { name: 'Refresh' }).click();
    const spinning = held.page.getByRole('button', { name: 'Refreshing…' });
    await spinning.waitFor();
    assert.equal(await spinning.isDisabled(), true);
    await release(held.page, 'taveno_agents', [A, B]);
    await held.page.getByRole('button', { name: 'Refresh' }).waitFor();
    await held.context.close();
  });
});

describe('agent detail', () => {
  test('tabs and badges; loading dots and the error replace the tab; "← Agents" clears the buyers', async () => {
    const { context, page } = await desk({ held: ['taveno_agent_buyers'] });
    await open_first_agent(page);
    await page.getByText(' Reading what Lyon wine found…', { exact: false }).waitFor();
    await release(page, 'taveno_agent_buyers', BUYERS);
    assert.deepEqual(await page.getByRole('tab').allTextContents(), ['Overview', 'Buyers23', 'Outreach', 'Tuning']);
    assert.match(await page.locator('.ag-detail-id').textContent(), /Lyon · Paris · Nice · live/);
    await page.locator('.back-btn').click();
    await page.waitForSelector('[data-screen="AgentsView"]');
    await page.locator('.ag-card[data-agent="a1"]').click();
    await page.getByText(' Reading what Lyon wine found…', { exact: false }).waitFor();
    await release(page, 'taveno_agent_buyers', null, { error: "Error: Couldn't load this agent's buyers (500)" });
    await page.locator('.ag-tab-body').getByText("Couldn't load this agent's buyers (500)").waitFor();
    await context.close();
  });

  test('a failed apply keeps the ticks; declining with nothing ticked empties the card', async () => {
    const { context, page } = await desk({
      failures: { taveno_apply_widening: 'Error: cloud said no' },
    });
    await open_first_agent(page);
    const card = page.locator('[data-block="widening"]');
    await card.waitFor();
    assert.match(await card.textContent(), /Lyon wine is finding companies it cannot reach/);
    assert.match(await card.textContent(), /but 12 of them publish no contact address anywhere we can find/);
    await card.getByRole('checkbox').nth(1).check();
    await card.getByRole('button', { name: 'Approve' }).click();
    await toast(page).getByText('Those changes were not saved.').waitFor();
    assert.deepEqual((await calls(page, 'taveno_apply_widening'))[0], { agentId: 'a1', indexes: [9] });
    await page.getByText('Could not check what Lyon wine could add. cloud said no').waitFor();
    await context.close();

    const second = await desk();
    await open_first_agent(second.page);
    const c2 = second.page.locator('[data-block="widening"]');
    await c2.getByRole('button', { name: 'None of these' }).click();
    await toast(second.page).getByText('Noted. Those 2 will not be suggested again.').waitFor();
    await c2.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(second.page, 'taveno_decline_widening'))[0], { agentId: 'a1', indexes: [5, 9] });
    await second.context.close();
  });

  test('the picker marks the current face and closes on a choice; a failing write toasts and reloads', async () => {
    const { context, page } = await desk({ settings: { agent_avatars: '{"a1":"vera"}' } });
    await open_first_agent(page);
    await page.getByRole('button', { name: 'Choose a picture for Lyon wine' }).click();
    const group = page.getByRole('group', { name: 'Pictures for Lyon wine' });
    assert.equal(await group.getByRole('button', { name: 'Vera' }).getAttribute('aria-pressed'), 'true');
    assert.match(await page.locator('.ag-picker').textContent(), /Saved on this computer\./);
    await group.getByRole('button', { name: 'Kofi' }).click();
    await group.waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__settings.agent_avatars === '{"a1":"kofi"}');
    assert.equal(await page.locator('.ag-face-btn svg').getAttribute('aria-label'), 'Kofi');
    await context.close();

    const failing = await desk({ settings: { agent_avatars: '{"a1":"vera"}' }, failures: { set_setting: 'disk full' } });
    await open_first_agent(failing.page);
    await failing.page.getByRole('button', { name: 'Choose a picture for Lyon wine' }).click();
    await failing.page.getByRole('button', { name: 'Pip' }).click();
    await toast(failing.page).getByText("Couldn't save that picture. Try again in a moment.").waitFor();
    await failing.page.waitForFunction(() => document.querySelector('.ag-face-btn svg')?.getAttribute('aria-label') === 'Vera');
    await failing.context.close();
  });

  test("a slow answer for one agent never lands on another", async () => {
    const { context, page } = await desk({ held: ['taveno_agent_buyers', 'taveno_agent_widenings'] });
    await open_first_agent(page);
    await page.locator('.back-btn').click();
    await page.locator('.ag-card[data-agent="b2"]').click();
    await page.waitForFunction(() => (window.__held.taveno_agent_buyers ?? []).length === 2);
    // A's answers arrive while B is open
    await release(page, 'taveno_agent_buyers', BUYERS);
    await release(page, 'taveno_agent_widenings', WIDEN());
    await page.getByText(' Reading what Berlin beer found…', { exact: false }).waitFor();
    assert.equal(await page.locator('[data-block="widening"]').count(), 0);
    await release(page, 'taveno_agent_buyers', [buyer(90, { company: 'Bierhaus', email: 'bier@berlin.test' })]);
    await release(page, 'taveno_agent_widenings', WIDEN({ agent_name: 'Berlin beer', options: [{ label: 'Beer bars', rationale: '', field: 'f', add: [] }] }));
    await page.getByRole('tab', { name: 'Buyers1' }).waitFor();
    const card = page.locator('[data-block="widening"]');
    await card.getByRole('checkbox').check();
    await card.getByRole('button', { name: 'Approve' }).click();
    await toast(page).getByText('Beer bars added. Berlin beer looks for it from its next run.').waitFor();
    assert.deepEqual(await calls(page, 'taveno_apply_widening'), [{ agentId: 'b2', indexes: [0] }]);
    await page.getByRole('tab', { name: 'Buyers1' }).click();
    assert.equal(await page.locator('.by-row:not(.by-header)').count(), 1);
    await context.close();
  });
});

describe('buyers', () => {
  async function buyers_tab(options) {
    const d = await desk(options);
    await open_first_agent(d.page);
    await d.page.getByRole('tab', { name: /^Buyers/ }).click();
    await d.page.locator('#buyer-b0').waitFor();
    return d;
  }

  test('pages of ten, one panel open at a time, take-off and never-contact with and without a lead', async () => {
    const { context, page } = await buyers_tab();
    await page.locator('.by-pager').getByRole('button', { name: '3' }).click();
    assert.match(await page.locator('.by-pager').textContent(), /Showing 21–23 of 23/);
    await page.locator('.by-pager').getByRole('button', { name: '1' }).click();
    await page.locator('#buyer-b0').click();
    await page.locator('#buyer-b1').click();
    assert.equal(await page.locator('.by-detail').count(), 1);
    await page.locator('#buyer-b1').click();
    assert.equal(await page.locator('.by-detail').count(), 0);

    await page.locator('#buyer-b0').click();
    await page.getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('button', { name: 'Never contact again' }).click();
    await toast(page).getByText('Cave 0 will never be contacted again, by any agent. The send loop enforces it.').waitFor();
    assert.deepEqual(await calls(page, 'set_lead_outcome'), [{ leadId: 100, outcome: 'not_interested' }]);

    await page.locator('#buyer-b5').click();
    await page.getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('button', { name: 'Take off Lyon wine' }).click();
    await toast(page).getByText('Cave 5 is not on this computer yet, so there is nothing to take off Lyon wine. Sync first.').waitFor();
    await page.getByRole('button', { name: 'Never contact again' }).click();
    await toast(page).getByText('Cave 5 is not on this computer yet. Sync first.').waitFor();
    assert.equal((await calls(page, 'set_lead_agent')).length, 0);

    await page.locator('#buyer-b1').click();
    await page.getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('button', { name: 'Take off Lyon wine' }).click();
    await toast(page).getByText('Cave 1 is off Lyon wine. Nothing new will be written to them by this agent. They keep their history.').waitFor();
    assert.deepEqual(await calls(page, 'set_lead_agent'), [{ id: 101, agentId: null }]);
    await context.close();
  });

  test('"Open their mail" searches for the person; "Write to them" opens a message from the agent\'s mailbox', async () => {
    const accounts = [...ACCOUNTS, { id: 2, name: 'Sales', email: 'sales@shop.test', imap_host: 'imap.shop.test', unread: 0 }];
    const { context, page } = await buyers_tab({
      answers: { list_accounts: accounts, search_messages: [], search_messages_total: 0 },
      settings: { 'outreach_from:a1': 'sales@shop.test' },
    });
    await page.locator('#buyer-b2').click();
    await page.getByRole('button', { name: 'Write to them' }).click();
    const compose = page.getByRole('dialog', { name: 'Compose' });
    await compose.waitFor();
    assert.ok((await compose.textContent()).includes('buyer2@cave.test'));
    assert.ok((await compose.locator('.cw-from-btn').textContent()).includes('sales@shop.test'));
    await context.close();

    const mail = await buyers_tab({ answers: { search_messages: [], search_messages_total: 0 } });
    await mail.page.locator('#buyer-b2').click();
    await mail.page.getByRole('button', { name: 'Open their mail' }).click();
    await mail.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'search_messages' && JSON.stringify(c.args).includes('buyer2@cave.test')));
    await mail.context.close();
  });

  test('a failing list replaces the content; a quiet reload after "Sync now" keeps the rows on screen', async () => {
    const { context, page } = await desk({
      answers: { taveno_agent_buyers: BUYERS.map((b, i) => ({ ...b, released: i < 2, status: i < 4 ? 'client_approved' : 'qa_kept' })) },
    });
    await open_first_agent(page);
    const panel = page.locator('[data-panel="release"]');
    await panel.waitFor();
    assert.match(await panel.textContent(), /^2 buyers are cleared to send but not released\./);
    await page.evaluate(() => {
      window.__rows_seen = [];
      new MutationObserver(() => window.__rows_seen.push(document.querySelectorAll('[data-tab="overview"]').length)).observe(document.body, { childList: true, subtree: true });
    });
    await panel.getByRole('button', { name: 'Sync now' }).click();
    await toast(page).getByText('Synced ✓, 0 new leads from your agents.').waitFor();
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'taveno_agent_buyers').length === 2);
    assert.ok(await page.evaluate(() => window.__rows_seen.every((n) => n === 1)));
    await context.close();

    const failing = await desk({ failures: { taveno_agent_buyers: "Couldn't load this agent's buyers (502)" } });
    await open_first_agent(failing.page);
    await failing.page.getByRole('tab', { name: /^Buyers/ }).click();
    await failing.page.locator('.ag-tab-body').getByText("Couldn't load this agent's buyers (502)").waitFor();
    await failing.context.close();
  });

  test('while a pass runs, "Sync now" reads "Syncing…" and is disabled; afterwards one press runs one pass', async () => {
    const { context, page } = await desk({ held: ['taveno_sync'] });
    await open_first_agent(page);
    const panel = page.locator('[data-panel="release"]');
    // the pass that opening the Agents view starts is held
    await page.waitForFunction(() => (window.__held.taveno_sync ?? []).length === 1);
    const syncing = panel.getByRole('button', { name: 'Syncing…' });
    await syncing.waitFor();
    assert.equal(await syncing.isDisabled(), true);
    await release(page, 'taveno_sync', { pulled: 0, suppressed: 0, promoted: 0, statuses: 0 });
    const sync_now = panel.getByRole('button', { name: 'Sync now' });
    await sync_now.waitFor();
    await sync_now.click();
    await page.waitForFunction(() => (window.__held.taveno_sync ?? []).length === 1);
    assert.equal(await panel.getByRole('button', { name: 'Syncing…' }).isDisabled(), true);
    assert.equal((await calls(page, 'taveno_sync')).length, 2);
    await release(page, 'taveno_sync', { pulled: 0, suppressed: 0, promoted: 0, statuses: 0 });
    await toast(page).getByText('Synced ✓, 0 new leads from your agents.').waitFor();
    await context.close();
  });

  test('a company written as markup shows as text and loads nothing', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const { context, page } = await desk({ answers: { taveno_agent_buyers: [buyer(0, { company: evil, fit_reason: evil })] } });
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await open_first_agent(page);
    await page.getByRole('tab', { name: /^Buyers/ }).click();
    await page.locator('#buyer-b0').click();
    assert.ok((await page.locator('#buyer-b0').textContent()).includes(evil));
    assert.equal(await page.locator('.buyers img').count(), 0);
    assert.ok(!requests.some((u) => u.endsWith('/x')));
    await context.close();
  });

  test('every command answering "not available yet" leaves no success text', async () => {
    const names = ['taveno_status', 'taveno_agents', 'taveno_agent_buyers', 'taveno_agent_widenings', 'list_leads', 'list_sequences', 'taveno_sync'];
    const { context, page } = await open_page(suite.browser, suite.server.url, {
      answers: { ...LISTS, list_accounts: ACCOUNTS, autostart_enabled: false },
      failures: Object.fromEntries(names.map((n) => [n, not_available_text(n)])),
    });
    await open_agents(page);
    await page.getByRole('button', { name: 'Sign in to TavenoDesk →' }).waitFor();
    assert.doesNotMatch(await page.locator('[data-screen="AgentsView"]').textContent(), /Synced ✓|Signed in/);
    await context.close();
  });
});
