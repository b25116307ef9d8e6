// Outreach operations in the real window, with the real scheduler and engine: three first
// touches to the SMTP relay, a buyer's reply saved into the test Dovecot found by the engine and
// shown with its prepared answer, and a bounce that stops its buyer, who is then removed. The
// test build starts inside the sending window (--clock-start), passes every 2 s
// (--scheduler-period) and keeps a send batch's pause after a send at 6 s instead of 2 to 5
// minutes (--send-pause); the page keeps the real clock, so only the first touches fall due. An
// outside AI, the official MCP SDK client on the loopback endpoint, then asks for a batch of
// three emails, approved on Home with one unticked, which skips the removed buyer once the
// pause after the first send is over.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  add_account_by_bridge,
  button_in,
  call,
  click,
  click_free,
  click_button,
  cloud_routes,
  log_lines,
  mcp_session,
  open_tab,
  present,
  record_toasts,
  reload,
  run,
  sending_window_start,
  sign_in_to_cloud,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  toast_seen,
  type_into,
  until,
} from './kit.mjs';

const AGENT = 'd4000000-0000-4000-8000-000000000004';
const ACCOUNT = { email: 'owner@olives.test', password: 'journey-operations-pw-9Tz' };
const BUYERS = ['buyer1@acme.test', 'buyer2@bistro.test', 'buyer3@deli.test'];
const FOOTER = 'If you would rather not hear from me again, just reply "stop" and I won\'t write again.';

const buyer = (email, i) => ({
  id: `op-${i}`,
  agent_id: AGENT,
  company: ['Acme Foods', 'Bistro Nine', 'Corner Deli'][i],
  public_contact: { email },
  status: 'client_approved',
  contact_status: 'verified',
  mailbox: 'deliverable',
  outreach_ready: true,
  released_to_outreach: true,
  created_at: `2026-12-0${i + 1}T09:00:00Z`,
});
const SEED = {
  account: { ...ACCOUNT, user_id: 'user-olives' },
  agents: [{ id: AGENT, name: 'Olive Press', status: 'active', charter_config: { icp: { markets: ['Europe'] } } }],
  leads_app: BUYERS.map(buyer),
  counts: [{ agent_id: AGENT, researched: 3, qualified: 3, held_for_next_week: 0, no_published_address: 0 }],
};
const PLAYBOOK = [
  { step: 1, day_offset: 1, subject: 'olive oil for {{company}}', body: 'Hello,\n\nWe press olive oil near Sfax. Would a sample help?\n\nBest,\nSam' },
  { step: 2, day_offset: 5, subject: 'a sample tin', body: 'Hello,\n\nA sample tin is ready to post.\n\nBest,\nSam' },
  { step: 3, day_offset: 12, subject: 'leaving it here', body: 'Hello,\n\nI will leave it here.\n\nBest,\nSam' },
];
const NEW1 = 'new1@farm.test';
const NEW2 = 'new2@mill.test';
const DRAFTED = 'Thank you for asking. I will send our price list today, and a short call would help.';
const ADVICE = 'The receiving server says this mailbox does not exist. It is permanently dead. Remove this lead.';
const SEND_PAUSE = 6;


let servers;
// A delivered message's text: its quoted-printable soft breaks and escapes undone.
const plain = (message) =>
  message
    .replace(/\r\n/g, '\n')
    .replace(/=\n/g, '')
    .replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
const deliveries = async () => (await servers.request({ op: 'deliveries' })).deliveries;
const sequence_of = async (email) => (await call('list_sequences')).find((s) => s.lead_email === email);

// A tool's answer: the text of its first block, refused or failed steps failing the test.
const tool_text = (step) => {
  assert.ok(step.ok && !step.result.isError, JSON.stringify(step));
  return step.result.content[0].text;
};
// The Outreach tab opened again: the list reloads and fetches the replies.
async function reopen_outreach() {
  await open_tab('Overview');
  await open_tab('Outreach');
  await until('the conversation list', () => present('[data-screen="ConversationList"]'));
}
async function open_conversation(email) {
  const s = await sequence_of(email);
  const row = `.oq-row[data-sequence="${s.id}"] .oq-row-open`;
  if (!(await present(row))) await button_in('.oq-detail-page', '‹ All conversations');
  await until(`the row of ${email}`, () => present(row));
  await click(row);
  await until(`the card of ${email}`, () => present(`#seq-${s.id}`));
  return s;
}

before(async () => {
  const seed_file = join(tmpdir(), `operations-journey-seed-${process.pid}.json`);
  await writeFile(seed_file, JSON.stringify(SEED));
  servers = await start_test_servers(['--smtp', '--relay', '--cloud', seed_file]);
  const c = servers.cloud;
  await servers.request({ op: 'relay_answers', feature: 'reply-kind', texts: Array(6).fill('{"kind":"yes","when":null}') });
  await servers.request({ op: 'relay_answers', feature: 'draft', texts: Array(3).fill(DRAFTED) });
  await servers.request({ op: 'relay_answers', feature: 'bounce-advice', texts: [ADVICE] });
  const start = sending_window_start(Date.now());
  const extra_args = ['--scheduler-period=2', `--send-pause=${SEND_PAUSE}`];
  if (start) extra_args.push(`--clock-start=${start.toISOString().replace(/\.\d{3}Z$/, 'Z')}`);
  await start_desk({
    trust_anchor: servers.ca_file,
    http_routes: cloud_routes(c),
    extra_args,
  });
  await add_account_by_bridge(servers);
  for (const [key, value] of [
    ['full_name', 'Sam Diaz'],
    ['outreach_from', servers.user],
    ['moxel_selfcritique', '0'],
  ])
    await call('set_setting', { key, value });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('signing in brings the three buyers, and the agent gets a three-email playbook', async () => {
  await record_toasts();
  await sign_in_to_cloud(ACCOUNT);
  await until('the three buyers', async () => ((await call('list_leads')) ?? []).length === 3, 90_000);
  await until('the relay credential', async () => (await call('ai_has_key', { provider: 'relay' })) === true, 60_000);
  await call('save_pathway', { key: 'general', label: 'General', description: '', sort: 0, agentId: AGENT });
  await call('save_outreach_templates', { pathwayKey: 'general', touches: PLAYBOOK, agentId: AGENT });
});

test('Draft all and Start all: exactly three first touches reach the SMTP relay, each with the footer', async () => {
  await click('.nav-item[data-view="agents"]');
  await until('the agent card', () => present(`.ag-card[data-agent="${AGENT}"]`), 60_000);
  await click(`.ag-card[data-agent="${AGENT}"]`);
  await until('the agent detail', () => present('[data-screen="AgentDetailView"]'));
  await open_tab('Outreach');
  await until('the conversation list', () => present('[data-screen="ConversationList"]'));
  await until('the first-run text', async () => (await text_of('.oq-first-run'))?.includes('writes the full 3-touch for every buyer waiting'), 30_000);
  await until('Draft all (3)', () => button_in('.oq-bar', '✦ Draft all (3)'), 60_000);
  await toast_seen(/^Drafted 3 sequences/);
  await until('Start all (3)', () => button_in('.oq-bar', '▶ Start all (3)'), 60_000);
  await toast_seen(/^Started 3 sequences/);
  await until('three deliveries', async () => (await deliveries()).length >= 3, 120_000);
  const got = await deliveries();
  assert.equal(got.length, 3);
  assert.deepEqual(got.map((d) => d.recipient).sort(), [...BUYERS].sort());
  for (const d of got) assert.ok(plain(d.message).trimEnd().endsWith(FOOTER), d.message.slice(-300));
  await until('every first touch sent', async () => {
    const list = await call('list_sequences');
    return list.length === 3 && list.every((s) => s.touches.find((t) => t.step === 1)?.status === 'sent');
  });
});

test('a reply is found, sorted, answered ahead and shown; the plan marks the buyer interested', async () => {
  const [delivery] = (await deliveries()).filter((d) => d.recipient === BUYERS[0]);
  const message_id = /^Message-ID:\s*(\S+)/im.exec(delivery.message)?.[1];
  assert.ok(message_id, 'the touch has a Message-ID');
  const s1 = await sequence_of(BUYERS[0]);
  const sent_at = s1.touches.find((t) => t.step === 1).sent_at;
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: [
      `From: Buyer One <${BUYERS[0]}>`,
      `To: ${servers.user}`,
      'Subject: Re: olive oil for Acme Foods',
      `In-Reply-To: ${message_id}`,
      'Message-ID: <reply-1@acme.test>',
      `Date: ${new Date((sent_at + 180) * 1000).toUTCString().replace('GMT', '+0000')}`,
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Could you send me your price list and the sizes of your tins?',
      '',
    ].join('\r\n'),
  });
  await until('the sequence stopped by the reply', async () => (await sequence_of(BUYERS[0])).status === 'replied', 120_000);
  await reopen_outreach();
  await until('the replies line', async () => (await text_of('.oq-replies-line'))?.startsWith('1 reply is waiting on your decision'), 60_000);
  await until('the reply group', async () => (await text_of('.oq-group'))?.includes('They wrote back and you have not answered'));
  await open_conversation(BUYERS[0]);
  await until('the prepared reply', () => present(`#seq-${s1.id}`).then(async (p) => p && (await text_of(`#seq-${s1.id}`)).includes('✦ Review the drafted reply')), 120_000);
  await until('Read the reply', () => button_in(`#seq-${s1.id}`, '▸ Read the reply'));
  await until('the reply in the mail view', () => present(`#seq-${s1.id} .oq-reader iframe`), 60_000);

  const card = `#seq-${s1.id}`;
  await until('the suggested plan', async () => (await text_of(`${card} .oq-plan`))?.endsWith('(“send me”), confirm'), 60_000);
  // Scrolled into view, the plan line sits at the window's foot, where a toast can cover it for a
  // moment.
  await click_free(`${card} .oq-plan`);
  await until('buyer1 interested', async () => (await call('list_leads')).find((l) => l.email === BUYERS[0])?.outcome === 'interested', 30_000);
});

test('the hand-off opens the prepared answer from the receiving inbox, and it is sent after its undo', async () => {
  const s1 = await sequence_of(BUYERS[0]);
  const card = `#seq-${s1.id}`;
  await until('the hand-off button', () => button_in(card, '✦ Review the drafted reply'), 30_000);
  await toast_seen('No hand-off inbox chosen yet. Drafting from the inbox that received the reply.');
  // The prepared answer waits in the window for review before it goes into the message.
  await until('the prepared answer in the window', async () => (await text_of('section.cw'))?.includes(DRAFTED), 60_000);
  await click_button('Insert into message', 'section.cw');
  await until('the answer in the message', async () => (await text_of('section.cw .rte-area'))?.includes(DRAFTED), 30_000);
  // The hand-off's own toast sits over the window's foot while it shows.
  await click_free('section.cw .cw-send-btn');
  await toast_seen('Message sent ✓');
  await until('the hand-off delivered', async () => (await deliveries()).filter((d) => d.recipient === BUYERS[0]).length === 2, 60_000);
  const handoff = (await deliveries()).filter((d) => d.recipient === BUYERS[0])[1];
  assert.ok(plain(handoff.message).includes(DRAFTED), handoff.message.slice(0, 600));
});

test('a bounce stops its buyer; the advice is read and the lead removed', async () => {
  const s2 = await sequence_of(BUYERS[1]);
  const sent_at = s2.touches.find((t) => t.step === 1).sent_at;
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: [
      'From: Mail Delivery System <MAILER-DAEMON@mx.bistro.test>',
      `To: ${servers.user}`,
      'Subject: Undelivered Mail Returned to Sender',
      'Message-ID: <dsn-2@mx.bistro.test>',
      `Date: ${new Date((sent_at + 240) * 1000).toUTCString().replace('GMT', '+0000')}`,
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8',
      '',
      `This is the mail system at host mx.bistro.test. Your message could not be delivered to ${BUYERS[1]}.`,
      `<${BUYERS[1]}>: host mx.bistro.test said: 550 5.1.1 <${BUYERS[1]}>: Recipient address rejected: User unknown`,
      '',
    ].join('\r\n'),
  });
  await until('the sequence bounced', async () => (await sequence_of(BUYERS[1])).status === 'bounced', 120_000);
  await reopen_outreach();
  await until('the bounce group', async () => run('return [...document.querySelectorAll(".oq-group")].some((g) => g.textContent === "Bounced, the address is dead")'), 60_000);
  await open_conversation(BUYERS[1]);
  const card = `#seq-${s2.id}`;
  await until('the hard bounce', async () => (await text_of(`${card} .oq-bounce-head`)) === "The mailbox doesn't exist.", 60_000);
  await until('Ask for advice', () => button_in(card, '✦ Ask TavenoDesk what to do'));
  await until('the advice', async () => (await text_of(`${card} .oq-bounce-advice`)) === `✦ ${ADVICE}`, 60_000);
  await until('Remove this lead', () => button_in(card, 'Remove this lead'));
  await toast_seen('Removed ');
  const rejections = await call('list_lead_rejections');
  const row = (rejections ?? []).find((r) => (r.email ?? '').toLowerCase() === BUYERS[1]);
  assert.ok(row, JSON.stringify(rejections));
  assert.equal(row.reason, 'bounced');
  assert.equal(row.note, 'hard');
});

test('an MCP batch is approved on Home without new2, sends to new1 and skips the removed buyer', async () => {
  await call('mcp_set_send_enabled', { enabled: true });
  const mail = (to, subject) => ({
    op: 'callTool',
    name: 'create_draft',
    arguments: { to, subject, body: `Hello,\n\nOur spring samples are ready to post.\n\nBest,\nSam` },
  });
  const [connected, ...drafted] = await mcp_session([
    mail(NEW1, 'Spring samples for the farm'),
    mail(BUYERS[1], 'Spring samples for the bistro'),
    mail(NEW2, 'Spring samples for the mill'),
  ]);
  assert.ok(connected.ok, JSON.stringify(connected));
  const ids = drafted.map((d) => JSON.parse(tool_text(d)).draft_id);
  assert.equal(ids.length, 3);
  const [, requested] = await mcp_session([
    { op: 'callTool', name: 'request_batch_send', arguments: { draft_ids: ids, label: 'Spring samples' } },
  ]);
  assert.match(tool_text(requested), /^Batch \d+ "Spring samples" holds 3/);

  await click('.nav-item[data-view="home"]');
  await until('Home', () => present('[data-screen="HomeView"]'), 30_000);
  await click('[data-tab-button="today"]');
  const request = '.oq-batch[data-state="awaiting"]';
  await until('the batch request', async () => (await text_of(`${request} .oq-batch-title`))?.endsWith(' asks to send 3 emails: Spring samples'), 60_000);
  await until('Review the list', () => button_in(request, 'Review the list'));
  await until('the three emails listed', async () => (await run(`return document.querySelectorAll('${request} .oq-batch-item input:checked').length`)) === 3);
  await click(`${request} input[aria-label="Send to ${NEW2}"]`);
  await until('Approve and send 2', () => button_in(request, 'Approve and send 2'));
  await until('new1 delivered', async () => (await deliveries()).some((d) => d.recipient === NEW1), 60_000);
  // The next draft waits out the batch's pause after a send.
  const closed = '.oq-batch.closed';
  await until('the finished batch', async () => (await text_of(`${closed} p`))?.startsWith('Finished: Spring samples. 1 sent, 1 skipped, 1 not sent.'), 60_000);
  const batch = (await call('batches_list')).find((b) => b.label === 'Spring samples');
  const sent = batch.items.find((i) => i.recipient === NEW1);
  assert.equal(batch.next_send_at - sent.sent_at, SEND_PAUSE, JSON.stringify(batch));
  // The skip is logged on the desk's clock, as the send time is kept.
  const [skip] = await log_lines(new RegExp(`^\\d+ batch: ${batch.id} draft \\d+ skipped: on the do-not-contact list$`));
  assert.ok(skip && Number(skip.split(' ')[0]) >= batch.next_send_at, `${skip} before ${batch.next_send_at}`);
  // The list opened for the review stays open for that batch; closed again, Details opens it.
  await until('Hide', () => button_in(closed, 'Hide'));
  await until('the list closed', async () => !(await present(`${closed} .oq-batch-list`)));
  await until('Details', () => button_in(closed, 'Details'));
  await until('buyer2 skipped', () =>
    run(
      `return [...document.querySelectorAll('${closed} .oq-batch-item')].some((r) => r.textContent.includes(arguments[0]) && r.querySelector('.oq-batch-reason')?.textContent === 'on the do-not-contact list')`,
      [BUYERS[1]],
    ),
  );
});

test('totals: the three first touches, the hand-off and new1\'s mail, each once, and nothing more over ten passes', async () => {
  const count = (await deliveries()).length;
  assert.equal(count, 5);
  await new Promise((r) => setTimeout(r, 10 * 2_000 + 1_000));
  const got = await deliveries();
  assert.equal(got.length, 5);
  const subjects = got.map((d) => /^Subject:\s*(.*)$/im.exec(d.message)?.[1]);
  assert.equal(new Set(subjects).size, 5);
  assert.equal(got.filter((d) => d.recipient === BUYERS[1]).length, 1);
  assert.equal(got.filter((d) => d.recipient === NEW1).length, 1);
  assert.equal(got.filter((d) => d.recipient === NEW2).length, 0);
});
