// The agents screens in the real window against the test servers' vendor cloud (its two projects
// and its website on their own host names, reached through --http-route) and the test Dovecot:
// signing in through the retry ladder, the released buyers pulled in, new finds announced, a face
// kept across a reload, a widening the cloud records, the buyers paged and acted on as the store
// shows, and signing out.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  add_account_by_bridge,
  call,
  click,
  click_button,
  cloud_routes,
  debug_log,
  open_profile,
  open_tab,
  opened_urls,
  present,
  record_toasts,
  reload,
  run,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  toast_seen,
  toasts,
  type_into,
  until,
} from './kit.mjs';

const LYON = 'a1000000-0000-4000-8000-000000000001';
const BERLIN = 'b2000000-0000-4000-8000-000000000002';
const ACCOUNT = { email: 'owner@shop.test', password: 'journey-cloud-pw-7Qx' };
const two = (i) => String(i).padStart(2, '0');

// Lyon's buyers, newest first: the first three released, the rest cleared and waiting to be
// released; the seed holds 20 and the journey adds three. Buyer 02 has written to the desk's inbox.
const lyon_buyer = (i) => ({
  id: `ly-${two(i)}`,
  agent_id: LYON,
  company: `Cave ${two(i)}`,
  country: 'FR',
  buyer_type: 'wine shop',
  fit_reason: 'Sells natural wine',
  public_contact: { email: `buyer${two(i)}@cave.test`, name: `Buyer ${two(i)}` },
  status: 'client_approved',
  contact_status: 'verified',
  mailbox: 'deliverable',
  outreach_ready: true,
  released_to_outreach: i <= 3,
  pipeline_stage: null,
  created_at: `2026-12-${two(24 - i)}T09:00:00Z`,
});
const SEED = {
  account: { ...ACCOUNT, user_id: 'user-owner' },
  agents: [
    {
      id: LYON,
      name: 'Lyon wine',
      status: 'active',
      charter_config: { icp: { markets: ['Lyon', 'Paris'] }, scope: { companies_per_week: 10 } },
    },
    { id: BERLIN, name: 'Berlin beer', status: 'active', charter_config: { icp: { markets: ['Berlin'] } } },
  ],
  leads_app: [
    ...Array.from({ length: 20 }, (_, i) => lyon_buyer(i + 1)),
    ...[1, 2].map((i) => ({
      id: `be-${i}`,
      agent_id: BERLIN,
      company: `Bierhaus ${i}`,
      public_contact: { email: `bier${i}@berlin.test` },
      status: 'qa_kept',
      contact_status: 'verified',
      mailbox: 'deliverable',
      outreach_ready: false,
      released_to_outreach: false,
      created_at: '2026-12-01T09:00:00Z',
    })),
  ],
  counts: [
    { agent_id: LYON, researched: 40, qualified: 23, held_for_next_week: 0, no_published_address: 0 },
    { agent_id: BERLIN, researched: 6, qualified: 2, held_for_next_week: 0, no_published_address: 0 },
  ],
  widen: {
    agentName: 'Lyon wine',
    target: 10,
    got: 4,
    found: 31,
    noAddress: 12,
    reason: 'unreachable',
    options: [
      { label: 'Add Grenoble', rationale: 'Close market, same buyers', field: 'icp.markets', add: ['Grenoble'], index: 3 },
      { label: 'Include wine bars', field: 'icp.buyer_types', add: ['wine bars'], index: 7 },
    ],
  },
};
const TOKEN_TARGET = '/auth/v1/token?grant_type=password';
const VENDOR = 'https://app.tavenolabs.com';

let servers;

const cloud_requests = async (server) => (await servers.request({ op: 'cloud_requests', server })).requests;
const token_requests = async () => (await cloud_requests('agents')).filter((r) => r.target === TOKEN_TARGET);

// Right after a reload the start-up's first load can still move the view once, so a click that
// lands before it is asked again until the Agents view shows.
async function open_agents() {
  await until('the Agents view', async () => {
    if (await present('[data-screen="AgentsView"], [data-screen="AgentDetailView"]')) return true;
    await run('document.querySelector(\'.nav-item[data-view="agents"]\')?.click(); return false;');
    return false;
  });
}
const row_text = () => text_of('.by-detail');

before(async () => {
  const seed_file = join(tmpdir(), `agents-journey-seed-${process.pid}.json`);
  await writeFile(seed_file, JSON.stringify(SEED));
  servers = await start_test_servers(['--smtp', '--cloud', seed_file]);
  const c = servers.cloud;
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: [
      'From: Buyer 02 <buyer02@cave.test>',
      `To: ${servers.user}`,
      'Subject: Your natural wine list, please',
      'Message-ID: <cave-02@journey.test>',
      'Date: Tue, 15 Dec 2026 10:00:00 +0000',
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Could you send us your list for the new year?',
      '',
    ].join('\r\n'),
  });
  await start_desk({
    trust_anchor: servers.ca_file,
    http_routes: cloud_routes(c),
  });
  const id = await add_account_by_bridge(servers);
  await call('sync_account', { accountId: id, folder: 'INBOX' });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
  await until('the mail view', () => present('[data-screen="MailView"]'), 60_000);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('signing in: a wrong password once, then two dropped attempts, the signed-in toast and the first pass', async () => {
  await record_toasts();
  await open_profile();
  await click_button('Sign in →', '[data-card="cloud-account"]');
  await type_into('[data-form="agents"] input[placeholder="Your email"]', ACCOUNT.email);
  await type_into('[data-form="agents"] input[placeholder="Password"]', 'not-the-password');
  await click_button('Sign in', '[data-form="agents"]');
  await toast_seen("That email and password didn't work.");
  assert.equal((await token_requests()).length, 1);
  const refusal = (await toasts()).filter((t) => t.includes("didn't work"));
  assert.equal(refusal.length, 1);
  assert.doesNotMatch(refusal[0], /restart/);

  await servers.request({ op: 'cloud_drop', target: TOKEN_TARGET, n: 2 });
  await type_into('[data-form="agents"] input[placeholder="Password"]', ACCOUNT.password);
  await click_button('Sign in', '[data-form="agents"]');
  await toast_seen('Synced ✓, 3 new leads from your agents');
  const seen = await toasts();
  const retries = seen.filter((t) => t.endsWith(' Trying again…'));
  assert.equal(retries.length, 2, seen.join('\n'));
  assert.ok(retries.every((t) => t.includes("Couldn't reach")));
  const signed = seen.indexOf('Signed in to TavenoDesk ✓');
  assert.ok(signed > seen.indexOf(retries[1]), seen.join('\n'));
  assert.ok(seen.findIndex((t) => t.startsWith('Synced ✓, 3 new leads from your agents')) > signed, seen.join('\n'));
  assert.equal((await token_requests()).length, 4);
  assert.equal(await text_of('[data-card="cloud-account"] .set-strong'), ` Signed in as ${ACCOUNT.email}`);

  const leads = await call('list_leads');
  assert.deepEqual(leads.map((l) => l.email).sort(), ['buyer01@cave.test', 'buyer02@cave.test', 'buyer03@cave.test']);
  // No password reached the cloud's record in the clear, nor the debug log.
  const recorded = JSON.stringify(await cloud_requests());
  assert.ok(!recorded.includes(ACCOUNT.password) && !recorded.includes('not-the-password'));
  const log = await debug_log();
  assert.ok(!log.includes(ACCOUNT.password) && !log.includes('not-the-password'));
});

test('Agents: two cards, the finds stored as seen, then new finds after a refresh; the builder and the workspace open in the browser', async () => {
  await open_agents();
  await until('two cards', async () => (await run('return document.querySelectorAll(".ag-card").length')) === 2);
  await until('the seen finds stored', async () => (await call('get_setting', { key: 'agents_seen_found' })) === '22');
  assert.equal(await present('[data-strip="new-finds"]'), false);

  await servers.request({
    op: 'cloud_add',
    table: 'leads_app',
    rows: [21, 22, 23].map(lyon_buyer),
  });
  await click_button('Refresh', '.ag-head');
  await until('the new-finds strip', () => present('[data-strip="new-finds"]'));
  assert.match(await text_of('[data-strip="new-finds"]'), /^3 new companies found since you last looked/);
  await toast_seen('Your agents found 3 new companies. Release the cleared ones to start sequences.');

  await click_button('Review and release →');
  await until('the strip gone', async () => !(await present('[data-strip="new-finds"]')));
  await until('the seen finds stored', async () => (await call('get_setting', { key: 'agents_seen_found' })) === '25');
  await click_button('Build an agent →');
  await until('both pages opened', async () => (await opened_urls()).length >= 2);
  assert.deepEqual((await opened_urls()).filter((u) => u.startsWith(VENDOR)), [`${VENDOR}/workspace`, `${VENDOR}/builder`]);
});

test('the first agent: a face kept across a reload, and one widening approved reaches the cloud with its index', async () => {
  await click(`.ag-card[data-agent="${LYON}"]`);
  await until('the agent detail', () => present('[data-screen="AgentDetailView"]'));
  await click('[aria-label="Choose a picture for Lyon wine"]');
  await click('[aria-label="Pictures for Lyon wine"] [aria-label="Kofi"]');
  await until('the picker closed', async () => !(await present('[aria-label="Pictures for Lyon wine"]')));
  await until('the choice stored', async () => (await call('get_setting', { key: 'agent_avatars' }))?.includes('kofi'));
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
  await open_agents();
  await until('the card face', async () =>
    (await run(`return document.querySelector('.ag-card[data-agent="${LYON}"] svg')?.getAttribute('aria-label')`)) === 'Kofi',
  );
  assert.equal(await run(`return document.querySelector('.ag-card[data-agent="${BERLIN}"] svg')?.getAttribute('aria-label')`), 'Sunny');

  await record_toasts();
  await click(`.ag-card[data-agent="${LYON}"]`);
  await until('the widening card', () => present('[data-block="widening"]'));
  await run('document.querySelectorAll("[data-block=widening] input[type=checkbox]")[1].click()');
  await click_button('Approve', '[data-block="widening"]');
  await toast_seen('Include wine bars added. Lyon wine looks for it from its next run.');
  const widen = (await cloud_requests('vendor')).filter((r) => r.method === 'POST' && r.target === `/api/agents/${LYON}/widen`);
  assert.deepEqual(widen.map((r) => JSON.parse(r.body)), [{ indexes: [7] }]);
});

test('Buyers: the third page, never contacting a released buyer, a buyer the desk lacks, the thread read', async () => {
  await open_tab('Buyers');
  await until('the first row', () => present('#buyer-ly-01'));
  await click_button('3', '.by-pager');
  await until('page 3', async () => /Showing 21–23 of 23/.test((await text_of('.by-pager')) ?? ''));
  await click_button('1', '.by-pager');

  await click('#buyer-ly-01');
  await click_button('Remove…', '.by-detail');
  await click_button('Never contact again', '.by-detail');
  await toast_seen('Cave 01 will never be contacted again, by any agent. The send loop enforces it.');
  const barred = (await call('list_leads')).find((l) => l.email === 'buyer01@cave.test');
  assert.equal(barred.outcome, 'not_interested');

  await click('#buyer-ly-08');
  await click_button('Remove…', '.by-detail');
  await click_button('Never contact again', '.by-detail');
  await toast_seen('Cave 08 is not on this computer yet. Sync first.');
  assert.equal((await call('list_leads')).length, 3);

  await click('#buyer-ly-08');
  await click('#buyer-ly-02');
  await until('what came back', async () => /1 message from them is in your mailbox/.test((await row_text()) ?? ''));
  await click_button('Read the thread', '.by-detail');
  await until('the seeded mail', async () => (await run('return document.body.textContent')).includes('Your natural wine list, please'));
});

test('the release panel\'s "Sync now" runs a foreground pass and reloads the buyers quietly', async () => {
  const released_reads = async () =>
    (await cloud_requests('agents')).filter((r) => r.target.startsWith('/rest/v1/leads_app?outreach_ready=eq.true')).length;
  const buyer_reads = async () =>
    (await cloud_requests('agents')).filter((r) => r.target.startsWith(`/rest/v1/leads_app?agent_id=eq.${LYON}`)).length;
  const passes = await released_reads();
  await open_agents();
  // Opening the view runs a background pass; the buyer is released online only after it.
  await until('the background pass', async () => (await released_reads()) > passes);
  await until('the agent detail', () => present('[data-screen="AgentDetailView"]'));
  await open_tab('Overview');
  await until('the release panel', () => present('[data-panel="release"]'));
  assert.match(await text_of('[data-panel="release"]'), /^20 buyers are cleared to send but not released\./);
  await servers.request({ op: 'cloud_release', buyer: 'ly-04' });
  const before = await buyer_reads();
  await record_toasts();
  await run(
    'window.__lost = 0; new MutationObserver(() => { if (document.querySelector(".ag-loading")) window.__lost++; })' +
      '.observe(document.body, { childList: true, subtree: true });',
  );
  await click_button('Sync now', '[data-panel="release"]');
  await toast_seen('Synced ✓, 1 new lead from your agents');
  await until('the quiet reload', async () => (await buyer_reads()) > before);
  await until('the panel recounted', async () => /^19 buyers are cleared/.test((await text_of('[data-panel="release"]')) ?? ''));
  assert.equal(await run('return window.__lost'), 0);
  assert.ok((await call('list_leads')).some((l) => l.email === 'buyer04@cave.test'));
});

test('signing out: "Disconnected.", and the Agents view asks to sign in', async () => {
  await record_toasts();
  await open_profile();
  await click_button('Sign out', '[data-card="cloud-account"]');
  await toast_seen('Disconnected.');
  await open_agents();
  if (await present('[data-screen="AgentDetailView"]')) await click('.back-btn');
  await until('the sign-in body', async () =>
    ((await text_of('[data-screen="AgentsView"]')) ?? '').includes('Sign in to your TavenoDesk account and the agents working your markets appear here'),
  );
});
