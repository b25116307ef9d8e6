// The assistant core in the real window against the test Dovecot and the test servers' scripted
// language-model relay: the price triage badges a buyer's enquiry and not a supplier's price
// list, the voice is learned through one refused and one good answer and shown in Settings, the
// daily run captures facts, a fact is taught by hand, and the mail is indexed to the end.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  add_account_by_bridge,
  call,
  click_free,
  present,
  reload,
  run,
  session,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  until,
  wd,
} from './kit.mjs';

const TOKEN = 'journey-relay-credential';
let servers;
let started_at = 0;

const mail = ({ n, from, to = 'alice@example.test', subject, text }) =>
  [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${subject}`,
    `Message-ID: <assist-${n}@journey.test>`,
    `Date: Wed, 16 Dec 2026 ${String(n).padStart(2, '0')}:00:00 +0000`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    text,
    '',
  ].join('\r\n');

const VOICE = '```json\n{"style":"Warm and brief.\nAlways answers the question first.","greeting":"Hi there,","sign_off":"Best, Alice","guidelines":["Answer first","Keep it short","No exclamation marks","Offer a call"]}\n```';
const FACTS =
  'Here is what I found worth keeping:\n```json\n[' +
  '{"category":"company","subject":"Northgate Trading","text":"Imports olive oil into the Nordics."},' +
  '{"category":" Price ","subject":"Olive oil 5 L tins","text":"Quoted 38 EUR per tin ex works."},' +
  '{"category":"contact","subject":"Ada Berg","text":"Buyer at Northgate Trading."}' +
  ']\n```\nThat is all.';

const relay_requests = async () => (await servers.request({ op: 'relay_requests' })).requests;
const chats = async (feature) =>
  (await relay_requests()).filter((r) => r.path === '/api/relay/chat' && r.body?.feature === feature);

before(async () => {
  servers = await start_test_servers(['--relay']);
  const inbox = [
    mail({ n: 1, from: 'Friend <friend@lunch.test>', subject: 'Lunch on Thursday?', text: 'Are you free for lunch?' }),
    mail({ n: 2, from: 'Sales <sales@supplier.test>', subject: 'Our new price list', text: 'Please find our 2027 price list for packaging.' }),
    mail({ n: 3, from: 'Ada Berg <ada@northgate.test>', subject: 'Request for quotation: olive oil', text: 'Please quote 200 tins of 5 L olive oil.' }),
  ];
  for (const m of inbox) await servers.request({ op: 'save', folder: 'INBOX', message: m });
  const sent = [
    mail({ n: 4, from: 'Alice <alice@example.test>', to: 'ada@northgate.test', subject: 'Re: Tins', text: 'Hi Ada,\nThe 5 L tins are 38 EUR ex works.\nBest, Alice' }),
    mail({ n: 5, from: 'Alice <alice@example.test>', to: 'ada@northgate.test', subject: 'Re: Tins again', text: 'Hi Ada,\nYes, we can do 200 tins by March, and the pallet holds 80 tins, so three pallets.\nBest, Alice' }),
    mail({ n: 6, from: 'Alice <alice@example.test>', to: 'bo@grocer.test', subject: 'Samples', text: 'Hi Bo,\nSamples leave on Monday.\nBest, Alice' }),
    mail({ n: 7, from: 'Alice <alice@example.test>', to: 'cy@deli.test', subject: 'Thanks', text: 'Hi Cy,\nThanks for the order.\nBest, Alice' }),
  ];
  for (const m of sent) await servers.request({ op: 'save', folder: 'Sent', message: m });
  await servers.request({ op: 'relay_answers', feature: 'price-scan', texts: ['Buyer.', 'SUPPLIER'] });
  await servers.request({ op: 'relay_answers', feature: 'voice-learn', texts: [{ status: 503, body: 'busy' }, VOICE] });
  await servers.request({ op: 'relay_answers', feature: 'memory-extract', texts: [FACTS] });
  await start_desk({ trust_anchor: servers.ca_file, http_routes: [[servers.relay_host, servers.relay_port]] });

  const id = await add_account_by_bridge(servers);
  await call('sync_account', { accountId: id, folder: 'INBOX' });
  await call('sync_sent', { accountId: id });
  // The credential goes in last, so only the reloaded page's start-up work reaches the relay.
  await new Promise((r) => setTimeout(r, 1000));
  await call('ai_set_key', { provider: 'relay', key: TOKEN });
  await reload();
  started_at = Date.now();
  await until('the sidebar', () => present('.sidebar'), 60_000);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

const badge_of = (subject) =>
  run(
    'const r = [...document.querySelectorAll(".mrow")].find((x) => x.querySelector(".mrow-subj-text")?.textContent === arguments[0]);' +
      'return r ? r.querySelector(".badge")?.textContent.trim() ?? "" : null;',
    [subject],
  );

test("the inbox badges the buyer's enquiry only; the fake saw the two price mails", async () => {
  await click_free('[data-view="mail"]');
  await until('the three rows', async () => (await run('return document.querySelectorAll(".mrow").length')) === 3, 60_000);
  await until('two price-scan calls', async () => (await chats('price-scan')).length === 2, 60_000);
  await until('the supplier to lose its badge', async () => (await badge_of('Our new price list')) === '', 30_000);
  assert.equal(await badge_of('Request for quotation: olive oil'), 'Price request');
  const scans = await chats('price-scan');
  assert.deepEqual(
    scans.map((r) => r.body.maxTokens),
    [1200, 1200],
  );
  assert.ok(scans.every((r) => r.body.messages[1].content.includes(servers.user)));
  assert.ok(scans[0].body.messages[1].content.includes('ada@northgate.test'));
  assert.ok(scans.every((r) => !r.body.messages[1].content.includes('Lunch on Thursday?')));
});

test('the voice is learned through a refused and a good answer and shown in Settings → Profile', async () => {
  await until('two voice-learn calls', async () => (await chats('voice-learn')).length === 2, Math.max(1000, started_at + 30_000 - Date.now()) + 15_000);
  const stored = await until('the stored profile', async () => {
    const raw = await call('get_setting', { key: 'moxel_profile' });
    return raw ? JSON.parse(raw) : null;
  });
  assert.equal(stored.examples.length, 3);
  assert.equal(stored.count, 4);
  assert.equal(stored.style, 'Warm and brief. Always answers the question first.');
  const [refused, good] = await chats('voice-learn');
  assert.ok(good.at_ms - refused.at_ms >= 600, `the retry came ${good.at_ms - refused.at_ms} ms after the refusal`);
  await click_free('button[title="Settings"]');
  await until('the settings', () => present('[data-screen="SettingsView"]'));
  await run('[...document.querySelectorAll("[role=tab]")].find((t) => t.textContent === "Profile").click()');
  const card = await until('the learned voice card', async () => {
    const t = await text_of('[data-part="voice-card"]');
    return t && t.includes('This is how you write.') ? t : null;
  });
  for (const part of ['Warm and brief. Always answers the question first.', 'You open with', 'Hi there,', '4 of your emails read'])
    assert.ok(card.includes(part), `missing: ${part}`);
});

test('the daily run captured the facts; a taught fact is listed and embedded; the mail is fully indexed', async () => {
  await until('the captured facts', async () => ((await call('list_memories')) ?? []).length === 3, 30_000);
  await click_free('[data-view="moxel"]');
  await until('the memory section', () => present('[data-part="memory-section"]'));
  await until('the count', async () => (await text_of('[data-part="memory-section"] .ms-count')) === '3 facts');
  await click_free('[data-part="memory-section"] .ms-head');
  const prices = await until('the price group', () => text_of('[data-part="memory-section"] [data-group="Prices & terms"]'));
  assert.ok(prices.includes('Quoted 38 EUR per tin ex works.'));

  await run('document.querySelector(".ms-teach input").setAttribute("data-journey-field", "1")');
  const field = Object.values(await wd('POST', `/session/${session}/element`, { using: 'css selector', value: '[data-journey-field="1"]' }))[0];
  await wd('POST', `/session/${session}/element/${field}/value`, { text: 'Northgate Trading is a supplier, not a customer\uE007' });
  const taught = await until('the taught fact', () => text_of('[data-part="memory-section"] [data-group="Taught by you"]'));
  assert.ok(taught.includes('Northgate Trading is a supplier, not a customer'));
  await until('every memory embedded', async () => ((await call('memories_needing_embedding')) ?? [null]).length === 0, 30_000);

  const status = await until(
    'the index status to end fully indexed',
    async () => {
      const t = await text_of('[data-part="index-status"] .is-line');
      return t && t.endsWith('fully indexed ✓.') ? t : null;
    },
    90_000,
  );
  assert.match(status, /^ ?TavenoDesk has indexed \d+ of \d+ emails \(100%\)/);
});

test('every relay request carries the stored credential; another start asks nothing again', async () => {
  const before = await relay_requests();
  assert.ok(before.length > 0);
  assert.deepEqual([...new Set(before.map((r) => r.bearer))], [TOKEN]);
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
  await new Promise((r) => setTimeout(r, 15_000));
  const again = (await relay_requests()).slice(before.length);
  assert.deepEqual(
    again.filter((r) => r.path === '/api/relay/chat' && ['price-scan', 'voice-learn'].includes(r.body?.feature)),
    [],
  );
  assert.deepEqual([...new Set(again.map((r) => r.bearer))].filter((b) => b !== TOKEN), []);
});
