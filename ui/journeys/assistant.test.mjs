// The assistant's screens in the real window against the test Dovecot, its SMTP relay and the
// test servers' scripted language-model relay: the to-dos are sorted and a reply is prepared,
// reviewed, proofread and sent without the number the model made up; the Ask palette answers from
// Dovecot mail and refuses a delete nobody confirmed; the assistant page stores a switch and its
// opportunities scan keeps only the ids it sent, and a re-engagement drafts itself.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  add_account_by_bridge,
  call,
  click_button,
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
const DAY = 86_400_000;
const INVENTED_PHONE = '+44 20 7946 0958';
let servers;
const ids = {};

const mail = ({ n, from, subject, text, at = Date.now() - n * 3_600_000, headers = [] }) =>
  [
    `From: ${from}`,
    'To: alice@example.test',
    `Subject: ${subject}`,
    `Message-ID: <assistant-${n}@journey.test>`,
    `Date: ${new Date(at).toUTCString().replace('GMT', '+0000')}`,
    ...headers,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    text,
    '',
  ].join('\r\n');

const ANNA_BODY = 'Hi Alice,\nCould you send me your price for 200 tins of 5 L olive oil? We need them for teh March shipment.\nAnna';
const PREPARED =
  'Hi Anna,\n\nThank you for asking. We can send teh March shipment of 200 tins as you need.\n\n' +
  `You can reach me on ${INVENTED_PHONE} any time.\n\nBest, Alice`;
const ASK_ANSWER = 'Anna asked for your price on 200 tins of 5 L olive oil for the March shipment.';
const REENGAGE = `Hi Bo,\n\nDid the samples of the new olive oil reach you? Call me on ${INVENTED_PHONE} if you want more.\n\nBest, Alice`;

const answers = (feature, texts) => servers.request({ op: 'relay_answers', feature, texts });
const chats = async (feature) =>
  (await servers.request({ op: 'relay_requests' })).requests.filter((r) => r.path === '/api/relay/chat' && r.body?.feature === feature);
const toast_text = () => text_of('[role="status"].toast .toast-text');
const W3C = 'element-6066-11e4-a52e-4f735466cecf';
const type_into = async (selector, text) => {
  const el = (await wd('POST', `/session/${session}/element`, { using: 'css selector', value: selector }))[W3C];
  await wd('POST', `/session/${session}/element/${el}/value`, { text });
};
const rows = () => run('return [...document.querySelectorAll(".mrow")].map((r) => r.querySelector(".mrow-subj-text")?.textContent ?? "")');
const badge_of = (subject) =>
  run(
    'const r = [...document.querySelectorAll(".mrow")].find((x) => x.querySelector(".mrow-subj-text")?.textContent === arguments[0]);' +
      'return r ? r.querySelector(".badge")?.textContent.trim() ?? "" : null;',
    [subject],
  );
const unfold_qp = (raw) => raw.replace(/=\r?\n/g, '').replace(/=3D/g, '=');

before(async () => {
  servers = await start_test_servers(['--smtp', '--relay']);
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: mail({ n: 1, from: 'Anna Berg <anna@buyer.test>', subject: 'Price for olive oil in March', text: ANNA_BODY }),
  });
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: mail({
      n: 2,
      from: 'Harbour Foods News <no-reply@news.test>',
      subject: 'This week at Harbour Foods',
      text: 'Our stand at the spring fair, and a recipe for the weekend.',
      headers: ['List-Unsubscribe: <mailto:leave@news.test>'],
    }),
  });
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: mail({
      n: 3,
      from: 'Bo Lund <bo@deli.test>',
      subject: 'Samples of the new oil',
      text: 'Hi Alice,\nThe samples sound good, send them over when they are ready.\nBo',
      at: Date.now() - 40 * DAY,
    }),
    flags: '\\Seen \\Answered',
  });
  await answers('price-scan', ['Buyer.']);
  await start_desk({ trust_anchor: servers.ca_file, http_routes: [[servers.relay_host, servers.relay_port]] });

  const account = await add_account_by_bridge(servers);
  await call('sync_account', { accountId: account, folder: 'INBOX' });
  for (const m of await call('list_messages', { accountId: null, folder: 'INBOX', limit: 50 })) ids[m.subject] = m.id;
  // Preparing waits to be asked here, so the journey sees the strip's button do it.
  await call('set_setting', { key: 'moxel_autoprepare', value: '0' });
  await call('ai_set_key', { provider: 'relay', key: TOKEN });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('the to-dos are sorted, a prepared reply is reviewed, proofread and sent without the made-up number', async () => {
  assert.equal(Object.keys(ids).length, 3, `synced: ${Object.keys(ids)}`);
  await click_free('[data-view="todos"]');
  const strip = await until(
    'the sorted strip',
    async () => {
      const t = await text_of('.todo-strip');
      return t && t.includes('1 needs you · 1 FYI') ? t : null;
    },
    60_000,
  );
  assert.match(strip, /^✦ 1 needs you · 1 FYI/);
  assert.ok(await present('.fyi-separator'));
  assert.deepEqual(await rows(), ['Price for olive oil in March']);
  await until('the price badge', async () => (await badge_of('Price for olive oil in March')) === 'Price request', 60_000);

  await answers('draft', [PREPARED]);
  await answers('critique', [PREPARED]);
  await click_button('Prepare replies (1)', '.todo-strip');
  await until('the prepared toast', async () => (await toast_text()) === 'TavenoDesk prepared 1 reply.', 60_000);
  const [draft_call] = await chats('draft');
  // The credential came out of the keyring on the journey's bus.
  assert.equal(draft_call.bearer, TOKEN);
  assert.ok(draft_call.body.messages[1].content.includes('Could you send me your price'));
  // The reply writer takes the made-up number out before the reply is stored, so the stored text
  // and the card are clean already; the window's own drafting shows its note (the re-engagement).
  const stored = await call('list_auto_drafts');
  assert.equal(stored.length, 1);
  assert.equal(stored[0].uid > 0, true);
  assert.ok(!stored[0].draft_text.includes('7946'), stored[0].draft_text);
  assert.ok(stored[0].draft_text.includes('teh March shipment'));

  await click_free('[role="status"].toast .toast-action');
  const card = await until('the prepared card', () => text_of('section.cw [data-part="draft-card"] .cw-card-text'), 30_000);
  assert.ok(card.startsWith('Hi Anna,'), card);
  assert.ok(!card.includes('7946'));
  await until('the quote beside the editor', () => present('section.cw .cw-quote iframe'));
  await click_button('Insert into message', 'section.cw');
  await until('the draft in the editor', async () => ((await text_of('section.cw .rte-area')) ?? '').startsWith('Hi Anna,'));

  await answers('compose', [JSON.stringify([{ before: 'teh March', after: 'the March', why: 'spelling' }])]);
  await click_button('✦ Proofread', 'section.cw');
  await until('the suggestion', () => present('section.cw .cw-proof .cw-proof-row'), 30_000);
  await click_free('section.cw .cw-proof-foot .o-btn-ink');
  await until('the fix in the own text', async () => ((await text_of('section.cw .rte-area')) ?? '').includes('send the March shipment'));
  const quote = await run('return document.querySelector("section.cw .cw-quote iframe").contentDocument.querySelector("[data-tvquote]").textContent');
  assert.ok(quote.includes('for teh March shipment'), quote);
  const proofread = (await chats('compose'))[0];
  assert.ok(!proofread.body.messages[1].content.includes('Could you send me your price'), 'the quote went to the proofreader');

  await click_free('section.cw .cw-send-btn');
  await until('the sent toast', async () => (await toast_text()) === 'Message sent ✓', 60_000);
  const { deliveries } = await until('the delivery', async () => {
    const d = await servers.request({ op: 'deliveries' });
    return d.deliveries.length ? d : null;
  });
  assert.equal(deliveries[0].recipient, 'anna@buyer.test');
  const sent = unfold_qp(deliveries[0].message);
  assert.match(sent, /^In-Reply-To: <assistant-1@journey\.test>/m);
  assert.ok(sent.includes('send the March shipment'));
  assert.ok(sent.includes('for teh March shipment'), 'the quote was changed');
  assert.ok(!sent.includes('7946'), 'the made-up number went out');
  await until('the prepared reply gone', async () => (await call('list_auto_drafts')).length === 0);
  const stats = await until('the draft counted', async () => {
    const s = await call('moxel_stats');
    return s && s.drafts >= 1 ? s : null;
  });
  assert.equal(stats.drafts, 1);
});

test('Ask answers from the mail in Dovecot and refuses a delete nobody confirmed', async () => {
  await click_free('[data-view="mail"]');
  const anna = ids['Price for olive oil in March'];
  await until('the enquiry row', () => present(`.mrow[data-id="${anna}"]`), 30_000);
  await click_free(`.mrow[data-id="${anna}"]`);
  await until('the reader', () => present(`.reader[data-message-id="${anna}"]`));

  await answers('ask', [JSON.stringify({ action: 'ask', query: 'Anna' }), ASK_ANSWER]);
  await click_free('.nav-ask');
  await until('the palette', () => present('[data-overlay="ask"] .ask-input input'));
  await type_into('[data-overlay="ask"] .ask-input input', 'what did Anna ask about?\uE007');
  const said = await until(
    'the answer',
    async () => {
      const t = await run('return [...document.querySelectorAll("[data-overlay=ask] .ask-msg.assistant")].map((x) => x.textContent)');
      return t.length ? t : null;
    },
    60_000,
  );
  assert.deepEqual(said, [ASK_ANSWER]);
  const [, answered] = await chats('ask');
  const context = answered.body.messages.at(-1).content;
  assert.ok(context.startsWith('(Context for "what did Anna ask about?":)'), context.slice(0, 80));
  assert.ok(context.includes('Could you send me your price for 200 tins of 5 L olive oil?'), 'the context misses the body');

  await answers('ask', [JSON.stringify({ action: 'manage', op: 'delete' })]);
  await type_into('[data-overlay="ask"] .ask-input input', 'delete this\uE007');
  const asked = await until('the confirmation', () => text_of('[data-overlay="ask"] .ask-confirm p'), 30_000);
  assert.equal(asked, 'Delete “Price for olive oil in March”?');
  await click_button('Cancel', '[data-overlay="ask"] .ask-confirm');
  await until('the refusal', async () => {
    const t = await run('return [...document.querySelectorAll("[data-overlay=ask] .ask-msg.assistant")].map((x) => x.textContent)');
    return t.at(-1) === 'Okay, I left it as it is.';
  });
  const { uids } = await servers.request({ op: 'uids', folder: 'INBOX', query: 'SUBJECT Price' });
  assert.equal(uids.length, 1);
  assert.equal(await present(`.mrow[data-id="${anna}"]`), true);
  await click_free('[data-overlay="ask"] button[aria-label="Close"]');
  await until('the palette closed', async () => !(await present('[data-overlay="ask"] .ask-input')));
});

test('the assistant page stores a switch; the opportunities scan keeps its own ids; a re-engagement drafts itself', async () => {
  await click_free('[data-view="moxel"]');
  await until('the assistant page', () => present('[data-screen="AssistantPage"]'));
  const box = 'Sort my to-dos';
  await until('the switch', () =>
    run('return [...document.querySelectorAll(".ap-check")].find((l) => l.querySelector("b")?.textContent === arguments[0])?.querySelector("input")?.checked === true', [box]),
  );
  await run(
    '[...document.querySelectorAll(".ap-check")].find((l) => l.querySelector("b")?.textContent === arguments[0]).querySelector("input").setAttribute("data-journey-target", "1")',
    [box],
  );
  await click_free('[data-journey-target="1"]');
  await run('document.querySelector("[data-journey-target]")?.removeAttribute("data-journey-target")');
  await until('the stored switch', async () => (await call('get_setting', { key: 'triage_enabled' })) === '0');
  await click_free('[data-view="todos"]');
  // Unsorted, the newsletter is listed with the rest and no FYI group is left.
  await until('the unsorted to-dos', async () => (await rows()).includes('This week at Harbour Foods'), 30_000);
  assert.equal(await present('.fyi-separator'), false);
  assert.equal(await present('.todo-strip .todo-actions button[aria-pressed="true"]'), false);

  const bo = ids['Samples of the new oil'];
  const foreign = ids['This week at Harbour Foods'];
  const ranking = [
    { name: 'Bo Lund', email: 'bo@deli.test', id: bo, priority: 'High', why: 'Asked for samples and went quiet.', action: 'Ask whether the samples arrived.' },
    { name: 'Harbour Foods', email: 'news@news.test', id: foreign, priority: 'low', why: 'A newsletter.', action: 'Nothing.' },
  ];
  await answers('opportunities', ['```json\n' + JSON.stringify(ranking, null, 1) + '\n```']);
  await click_free('[data-view="moxel"]');
  await until('the assistant page', () => present('[data-screen="AssistantPage"]'));
  await click_free('.ap-link[data-target="opportunities"]');
  await until('two cards', async () => (await run('return document.querySelectorAll(".opp-card").length')) === 2, 60_000);
  const [scan] = await chats('opportunities');
  assert.ok(scan.body.messages[1].content.includes('bo@deli.test'));
  assert.ok(!scan.body.messages[1].content.includes('Harbour Foods'), 'only the dormant conversation is ranked');
  assert.equal(await present(`.opp-card[data-email="bo@deli.test"] .opp-toggle`), true);
  assert.equal(await present(`.opp-card[data-email="news@news.test"] .opp-toggle`), false);
  assert.equal(await text_of('.opp-card[data-email="news@news.test"]').then((t) => t.includes('Read the email first')), false);
  await click_free('.opp-card[data-email="bo@deli.test"] .opp-toggle');
  const shown = await until('the email on the card', async () => {
    const t = await text_of('.opp-card[data-email="bo@deli.test"] .opp-email');
    return t && !t.includes('Loading the email…') ? t : null;
  });
  assert.ok(shown.includes('Samples of the new oil'), shown);

  await answers('compose', [REENGAGE]);
  await answers('critique', [REENGAGE]);
  await click_button('✦ Draft re-engagement', '.opp-card[data-email="bo@deli.test"]');
  const card = await until('the drafted re-engagement', () => text_of('section.cw [data-part="draft-card"] .cw-card-text'), 60_000);
  assert.ok(card.startsWith('Hi Bo,'), card);
  assert.ok(!card.includes('7946'));
  assert.equal(
    await text_of('section.cw .cw-card-removed'),
    `Removed a contact detail TavenoDesk made up: ${INVENTED_PHONE}. Only your saved details and what is in this thread are used.`,
  );
  const drafting = (await chats('compose')).at(-1);
  assert.ok(drafting.body.messages.some((m) => m.content.includes('The samples sound good')), 'the thread went to the drafting');
  assert.ok(drafting.body.messages.some((m) => /whether the samples arrived/i.test(m.content)), 'the action went to the drafting');
  assert.equal(await run('return document.querySelector("section.cw .cw-subject").value'), 'Re: Samples of the new oil');
});
