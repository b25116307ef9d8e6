// Outreach writing in the real window against the test servers' vendor cloud, its relay on the
// same vendor host, the test Dovecot and the SMTP relay: two released buyers drafted from the
// agent's playbook (one personalised through the writer's retry ladder from its research, one
// from the playbook's own words), the repaired drafts as the store holds them, one draft held by
// the facts check, and both started with their send times.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  add_account_by_bridge,
  blur,
  button_in,
  call,
  click,
  cloud_routes,
  open_tab,
  present,
  record_toasts,
  reload,
  run,
  sign_in_to_cloud,
  start_desk,
  start_test_servers,
  stop_desk,
  toast_seen,
  type_into,
  until,
} from './kit.mjs';

const HARBOUR = 'c3000000-0000-4000-8000-000000000003';
const ACCOUNT = { email: 'owner@harbour.test', password: 'journey-outreach-pw-4Kd' };
const OPT_OUT = 'If this is not for you, reply stop and I will not write again.';
const BUYER_A = 'anna@ruizdeli.test';
const BUYER_B = 'orders@harvestfoods.test';

const SEED = {
  account: { ...ACCOUNT, user_id: 'user-harbour' },
  agents: [
    {
      id: HARBOUR,
      name: 'Harbour Oils',
      status: 'active',
      charter_config: {
        icp: { markets: ['United Kingdom'], buyer_types: ['delis', 'farm shops'] },
        company: { materials: 'We press olive oil in Jaén and hold stock in Leeds.' },
      },
    },
  ],
  leads_app: [
    {
      id: 'ho-a',
      agent_id: HARBOUR,
      company: 'Ruiz Deli',
      public_contact: { email: BUYER_A, name: 'Anna Ruiz' },
      fit_reason: 'Ruiz Deli stocks oils from small Spanish presses.',
      draft_message: 'Hello Anna, your shelf of small Spanish presses caught my eye.',
      qualification: [{ criterion: 'Independent deli', status: 'met', note: 'One shop in Bath' }],
      status: 'client_approved',
      contact_status: 'verified',
      mailbox: 'deliverable',
      outreach_ready: true,
      released_to_outreach: true,
      created_at: '2026-12-10T09:00:00Z',
    },
    {
      id: 'ho-b',
      agent_id: HARBOUR,
      company: 'Harvest Foods Ltd (UK) - Wholesale',
      country: 'United Kingdom',
      public_contact: { email: BUYER_B, name: 'N/A' },
      status: 'client_approved',
      contact_status: 'verified',
      mailbox: 'deliverable',
      outreach_ready: true,
      released_to_outreach: true,
      created_at: '2026-12-09T09:00:00Z',
    },
  ],
  counts: [{ agent_id: HARBOUR, researched: 2, qualified: 2, held_for_next_week: 0, no_published_address: 0 }],
};

const FOOTER = 'Harbour Oils Ltd, 4 Quay Street, Leeds LS1 4AB. Reply "stop" and we will not write again.';

// The one answer the playbook writer gets: email 2 greets "Hi there," and email 3 has a dash,
// the two things the write must repair or keep as they stand.
const WRITTEN =
  'Here is the sequence:\n```json\n' +
  JSON.stringify([
    { step: 1, day_offset: 1, subject: 'olive oil for {{company}}', body: "Dear {{first_name}},\n\nI'm Sam at Harbour Oils. We press olive oil in Jaén for shops like {{company}}.\n\nWould a sample be useful?\n\nBest,\nSam" },
    { step: 2, day_offset: 8, subject: 'stock in Leeds', body: 'Hi there,\n\nWe hold stock in Leeds, so orders arrive quickly.\n\nBest,\nSam' },
    { step: 3, day_offset: 19, subject: 'closing the loop', body: 'Dear {{first_name}},\n\nI will leave it here — reply any time.\n\nBest,\nSam' },
  ]) +
  '\n```';

const answer = (items) => JSON.stringify(items.map(([subject, body]) => ({ subject, body })));
const FRENCH = answer([
  ['huile pour votre épicerie', 'Bonjour {{first_name}},\n\nJe suis Sam de Harbour Oils. Nous pressons notre huile à Jaén et nous avons du stock à Leeds pour les épiceries comme la vôtre.\n\nBien à vous,\nSam'],
  ['du stock tout près', 'Bonjour {{first_name}},\n\nNous avons du stock à Leeds, donc les commandes arrivent vite chez vous et sans frais cachés.\n\nBien à vous,\nSam'],
  ['je vous laisse', 'Bonjour {{first_name}},\n\nJe vous laisse tranquille, mais vous pouvez me répondre quand vous voulez pour un échantillon.\n\nBien à vous,\nSam'],
]);
const CAME_ACROSS = answer([
  ['oil for your shelves', 'Dear {{first_name}},\n\nI came across your shop and its small Spanish presses. I am Sam at Harbour Oils and we press oil in Jaén.\n\nBest,\nSam'],
  ['stock in Leeds', 'Dear {{first_name}},\n\nWe hold stock in Leeds, so an order reaches you quickly.\n\nBest,\nSam'],
  ['leaving it here', 'Dear {{first_name}},\n\nI will leave it here. Reply any time.\n\nBest,\nSam'],
]);
const REPAIRABLE =
  'Here you go:\n```json\n' +
  answer([
    ['oil from Jaén', "Dear {{first_name}},\n\nI'm Sam at Harbour Oils. We press olive oil in Jaén — and your shelves hold oils from small Spanish presses.\n\nIf useful, book a call: https://cal.harbour.test/sam\n\nKind regards,\nHarbour"],
    ['a price for the tins', 'Dear {{first_name}},\n\nOur tins come to €4.50 a litre from Leeds.\n\nKind regards,\nHarbour'],
    ['leaving it here', 'Hi there!\n\nI will leave it here. Reply any time.\n\nKind regards,\nHarbour'],
  ]) +
  '\n```';

let servers;
const outreach_chats = async () =>
  (await servers.request({ op: 'relay_requests' })).requests.filter((r) => r.path === '/api/relay/chat' && r.body?.feature === 'outreach');

/** The agent's detail, opened from the Agents view unless it is open already. */
async function open_agent() {
  if (await present('[data-screen="AgentDetailView"]')) return;
  await click('.nav-item[data-view="agents"]');
  await until('the agent card', () => present(`.ag-card[data-agent="${HARBOUR}"]`), 60_000);
  await click(`.ag-card[data-agent="${HARBOUR}"]`);
  await until('the agent detail', () => present('[data-screen="AgentDetailView"]'));
}
const sequence_of = async (email) => (await call('list_sequences')).find((s) => s.lead_email === email);

before(async () => {
  const seed_file = join(tmpdir(), `outreach-journey-seed-${process.pid}.json`);
  await writeFile(seed_file, JSON.stringify(SEED));
  servers = await start_test_servers(['--smtp', '--relay', '--cloud', seed_file]);
  const c = servers.cloud;
  await servers.request({ op: 'relay_answers', feature: 'outreach-write', texts: [WRITTEN] });
  await servers.request({ op: 'relay_answers', feature: 'outreach', texts: [FRENCH, CAME_ACROSS, REPAIRABLE] });
  await start_desk({
    trust_anchor: servers.ca_file,
    http_routes: cloud_routes(c),
  });
  await add_account_by_bridge(servers);
  for (const [key, value] of [
    ['full_name', 'Sam Diaz'],
    ['outreach_from', servers.user],
    ['brand_profile', 'Harbour Oils presses olive oil in Jaén for delis and farm shops.'],
  ])
    await call('set_setting', { key, value });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('signing in brings both buyers and the relay credential', async () => {
  await record_toasts();
  await sign_in_to_cloud(ACCOUNT);
  await until('both buyers', async () => ((await call('list_leads')) ?? []).length === 2, 90_000);
  await until('the relay credential', async () => (await call('ai_has_key', { provider: 'relay' })) === true, 60_000);
  const leads = await call('list_leads');
  const b = leads.find((l) => l.email === BUYER_B);
  assert.equal(b.pathway, 'general');
});

const playbook = async () =>
  ((await call('list_outreach_templates')) ?? [])
    .filter((t) => t.agent_id === HARBOUR && t.pathway_key === 'general')
    .sort((x, y) => x.step - y.step);
const day_field = (step) => `[data-screen="PlaybookEditor"] input[aria-label="Day of email ${step}"]`;

test('the playbook is written on the Tuning tab, its days kept apart, and the opt-out line and footer saved', async () => {
  await open_agent();
  await open_tab('Tuning');
  await until('the playbook editor', () => present('[data-screen="PlaybookEditor"]'));
  await until('TavenoDesk writes it', () => button_in('.pb-bar', '✦ TavenoDesk writes it'), 60_000);
  assert.equal(await toast_seen(/ wrote your /), 'TavenoDesk wrote your General sequence. Read it and edit anything.');
  const writes = (await servers.request({ op: 'relay_requests' })).requests.filter((r) => r.path === '/api/relay/chat' && r.body?.feature === 'outreach-write');
  assert.equal(writes.length, 1);
  assert.equal(writes[0].body.agentId, HARBOUR);
  assert.equal(writes[0].body.temperature, 0.4);

  const written = await playbook();
  assert.deepEqual(written.map((t) => t.day_offset), [1, 8, 19]);
  assert.ok(written[0].body.includes('{{company}}'), written[0].body);
  assert.ok(written[1].body.startsWith('Dear {{first_name}},\n'), written[1].body);
  assert.ok(written[2].body.includes('I will leave it here — reply any time.'), written[2].body);
  await until('the written emails', () => present(day_field(3)));

  // Email 2 moved onto email 1's day is refused, and the field shows its stored day again. The
  // day is set in one change: clearing the field first would itself be a change to day 1.
  await run(
    'const f = document.querySelector(arguments[0]); f.focus(); f.value = "1"; f.dispatchEvent(new Event("change", { bubbles: true }));',
    [day_field(2)],
  );
  assert.equal(await toast_seen('There is already an email on day 1.'), 'There is already an email on day 1.');
  await until('day 8 shown again', async () => (await run('return document.querySelector(arguments[0])?.value', [day_field(2)])) === '8');
  assert.deepEqual((await playbook()).map((t) => t.day_offset), [1, 8, 19]);

  await until('the sending fold', () =>
    run('const b = document.querySelector(".tn-fold-head"); if (!b) return false; if (b.getAttribute("aria-expanded") !== "true") b.click(); return true;'),
  );
  const opt_out = '.pb-field textarea[placeholder="Leave empty to send none"]';
  await until('the opt-out field', () => present(opt_out));
  await type_into(opt_out, OPT_OUT);
  await blur();
  await until('the opt-out line stored', async () => (await call('get_setting', { key: 'outreach_opt_out' })) === OPT_OUT);
  assert.equal(await call('get_setting', { key: 'outreach_opt_out_set' }), '1');

  const footer = '.pb-field textarea[placeholder="Leave empty to send no footer"]';
  await until('the footer read', () => run('const t = document.querySelector(arguments[0]); return !!t && !t.disabled;', [footer]));
  await type_into(footer, FOOTER);
  await blur();
  await until('the footer stored', async () => (await call('get_setting', { key: `outreach_footer:${servers.user.toLowerCase()}` })) === FOOTER);
});

test('Draft all: one buyer personalised through the retry ladder, one from the playbook, both repaired as stored', async () => {
  await open_agent();
  await open_tab('Outreach');
  await until('the Outreach tab', () => present('[data-screen="OutreachTab"]'));
  await until('Draft all (2)', () => button_in('.oq-bar', '✦ Draft all (2)'), 60_000);
  const drafted = await toast_seen(/^Drafted /);
  assert.equal(drafted, "Drafted 2 sequences · 1 personalised from TavenoDesk's research, in English. Review in Conversations, or hit ▶ Start all.");

  const chats = await outreach_chats();
  assert.equal(chats.length, 3);
  for (const r of chats) {
    assert.equal(r.body.agentId, HARBOUR);
    assert.equal(r.body.temperature, 0.4);
    assert.equal(r.body.maxTokens, 4000);
  }
  assert.match(chats[1].body.messages[0].content, /\n\nYOUR LAST ATTEMPT WAS NOT IN ENGLISH\. Write every subject and body in English\.$/);
  assert.match(chats[2].body.messages[0].content, /YOUR LAST ATTEMPT BROKE THESE RULES\. Rewrite without them:\n- email 1 uses "i came across"/);

  const a = await sequence_of(BUYER_A);
  const first = a.touches.find((t) => t.step === 1).body;
  assert.ok(first.startsWith('Dear Anna,\n'), first);
  assert.ok(!first.includes('https://') && !first.includes('—'), first);
  assert.ok(first.includes('Jaén, and your shelves'), first);
  assert.ok(first.endsWith(`Best,\nSam\n\n${OPT_OUT}`), first);
  assert.equal(first.split(OPT_OUT).length, 2);
  assert.ok(a.touches.find((t) => t.step === 3).body.startsWith('Hello team,\n'));
  assert.ok(a.touches.find((t) => t.step === 3).body.endsWith('Best,\nSam'));
  assert.deepEqual(a.touches.map((t) => [t.step, t.day_offset]), [
    [1, 1],
    [2, 8],
    [3, 19],
  ]);
  const b = await sequence_of(BUYER_B);
  const b1 = b.touches.find((t) => t.step === 1);
  assert.ok(b1.body.startsWith('Hello team,\n'), b1.body);
  assert.ok(b1.body.includes('for shops like Harvest Foods Ltd.'), b1.body);
  assert.equal(b1.subject, 'olive oil for Harvest Foods Ltd');
});

test('Start all starts one and holds the other; the held one starts once its email is edited', async () => {
  assert.deepEqual((await servers.request({ op: 'deliveries' })).deliveries, []);
  await until('Start all (2)', () => button_in('.oq-bar', '▶ Start all (2)'));
  await toast_seen(/^Started 1 sequence, .* 1 held back: it mentions a figure, price or link not in TavenoDesk's facts\./);
  const b = await sequence_of(BUYER_B);
  assert.equal(b.status, 'active');
  for (const t of b.touches) {
    const d = new Date(t.send_at * 1000);
    assert.ok(d.getUTCHours() >= 9 && d.getUTCHours() < 16 && d.getUTCDay() >= 1 && d.getUTCDay() <= 5, d.toISOString());
  }

  const a = await sequence_of(BUYER_A);
  const card = `#seq-${a.id}`;
  // The list shows one row per conversation; its card is on the conversation's own page.
  const row = `.oq-row[data-sequence="${a.id}"] .oq-row-open`;
  await until('its row', () => present(row));
  await click(row);
  await until('its card', () => present(card));
  await until('Start sequence', () => button_in(card, '▶ Start sequence'));
  await toast_seen('Held: the emails to Anna Ruiz mention "€4.50"');
  await until('the emails', () => button_in(card, 'Show the emails ▾'));
  await until('Edit email 2', () => button_in(`${card} [data-touch="2"]`, 'Edit'));
  await type_into(`${card} .oq-edit textarea`, 'Dear Anna,\n\nWe hold stock in Leeds.\n\nBest,\nSam');
  await until('Save', () => button_in(`${card} .oq-edit`, 'Save'));
  await until('the edit stored', async () => (await sequence_of(BUYER_A)).touches.find((t) => t.step === 2).body.includes('stock in Leeds'));
  const started_at = Date.now();
  await until('Start sequence again', () => button_in(card, '▶ Start sequence'));
  await toast_seen(`Live. Touch 1 to Anna Ruiz goes out shortly from ${servers.user}, the rest on schedule.`);
  const live = await sequence_of(BUYER_A);
  const [t1, t2, t3] = [...live.touches].sort((x, y) => x.step - y.step);
  assert.ok(t1.send_at * 1000 - started_at < 60_000, `touch 1 at ${t1.send_at}`);
  for (const t of [t2, t3]) {
    const d = new Date(t.send_at * 1000);
    assert.ok(d.getHours() === 9 && d.getMinutes() === 0 && d.getDay() >= 1 && d.getDay() <= 5, d.toString());
  }
});
