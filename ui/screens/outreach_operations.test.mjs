// The Outreach tab's conversation list, the reply card, the bounce block and second runs in
// headless Chromium over the stand-in bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, not_available_text, open_page, release, screen_suite } from './harness.mjs';
import { agent_card, lead as base_lead, sequence as base_sequence, template as base_template, touch as base_touch, desk_answers } from './outreach_fixtures.mjs';

const suite = screen_suite();

const NOW = Math.floor(Date.now() / 1000);
const short_day = (ts) => new Date(ts * 1000).toLocaleDateString('en-US', { weekday: 'short', day: 'numeric', month: 'short', timeZone: 'UTC' });
const DAY = 86_400;

const agent = (over = {}) =>
  agent_card({
    name: 'Lyon wine',
    markets: ['Lyon'],
    target: 10,
    found: 3,
    contacted: 3,
    replied: 1,
    contactable: 3,
    researched: 3,
    delivered: 3,
    languages: ['English'],
    ...over,
  });
const lead = (id, over = {}) => base_lead(id, { name: `Buyer ${id}`, company: `Shop ${id}`, status: 'in_sequence', ...over });
const touch = (id, step, over = {}) =>
  base_touch(id, step, {
    day_offset: (step - 1) * 4,
    status: 'sent',
    send_at: NOW - 60 * DAY + step * DAY,
    sent_at: NOW - 60 * DAY + step * DAY,
    sent_from: 'me@work.test',
    attempts: 1,
    ...over,
  });
const sequence = (id, over = {}) => base_sequence(id, { status: 'active', touches: [touch(id * 10, 1)], ...over });
const template = (step, body = `Copy ${step}`) => base_template(step, { subject: `T${step}`, body });
const PATHWAYS = [{ key: 'general', label: 'General', description: '', sort: 0, agent_id: 'a1' }];
const reply_message = (id) => ({
  id,
  account_id: 1,
  folder: 'INBOX',
  uid: id,
  message_id: `<r${id}@shop.test>`,
  name: 'Buyer 1',
  from_addr: 'b1@shop.test',
  subject: 'Re: Subject 1',
  snippet: 'Could you send me your price list',
  date_ts: NOW - 3600,
  seen: false,
  flagged: false,
  answered: false,
  has_attach: false,
  body_text: 'Could you send me your price list?',
  body_html: null,
  to_addrs: 'me@work.test',
  cc: '',
  thread_key: 't',
  thread_count: 1,
  unsubscribe: null,
  invite: false,
  attachments_meta: null,
});

function answers(over = {}) {
  return {
    ...desk_answers(),
    taveno_agents: [agent()],
    taveno_agent_buyers: [],
    taveno_agent_widenings: null,
    list_pathways: PATHWAYS,
    list_outreach_templates: [template(1), template(2), template(3)],
    list_leads: [],
    list_sequences: [],
    contact_history: [],
    ai_has_key: false,
    ...over,
  };
}

async function desk(options = {}) {
  const { answers: extra, ...rest } = options;
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    settings: { agents_seen_found: '3', agent_name: 'Tavi', ...(options.settings ?? {}) },
    answers: answers(extra),
    ...rest,
  });
  return { context, page };
}

const toast = (page) => page.locator('[role="status"].toast');

async function open_outreach(page) {
  await page.goto(suite.server.url);
  await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
  await page.locator('.nav-item[data-view="agents"]').click();
  await page.locator('.ag-card[data-agent="a1"]').click();
  await page.getByRole('tab', { name: /^Outreach/ }).click();
  await page.waitForSelector('[data-screen="ConversationList"]');
}

const row = (page, id) => page.locator(`.oq-row[data-sequence="${id}"]`);
async function open_row(page, id) {
  await row(page, id).locator('.oq-row-open').click();
  await page.locator('.oq-detail-page').waitFor();
}

describe('the conversation list', () => {
  test('the first-run text names the playbook length (3 emails)', async () => {
    const { context, page } = await desk();
    await open_outreach(page);
    await page.getByText('writes the full 3-touch for every buyer waiting', { exact: false }).waitFor();
    assert.match(await page.locator('.oq-replies-line').textContent(), /^No replies yet\./);
    await context.close();
  });

  test('a load error with an empty list says so', async () => {
    const { context, page } = await desk({ failures: { list_sequences: 'database is locked' } });
    await open_outreach(page);
    const text = await page.locator('.oq-load-error').textContent();
    assert.match(text, /^We couldn't load your conversations\. This is our end, not your account\..*database is locked$/);
    await context.close();
  });

  test('opening the tab reloads, goes to page 1, and pages 26 as two', async () => {
    const list = Array.from({ length: 26 }, (_, i) => sequence(i + 1));
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: list.map((s) => lead(s.lead_id)) } });
    await open_outreach(page);
    await page.locator('.oq-pager').getByRole('button', { name: '2', exact: true }).click();
    assert.equal(await page.locator('.oq-pager span').textContent(), 'Showing 26–26 of 26');
    const loads = (await calls(page, 'list_sequences')).length;
    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.getByRole('tab', { name: /^Outreach/ }).click();
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'list_sequences').length > n, loads);
    assert.equal(await page.locator('.oq-pager span').textContent(), 'Showing 1–25 of 26');
    await context.close();
  });

  test('a sequence a restore paused shows why beside its state; other rows show no reason', async () => {
    const why =
      'The mail this backup replaced could not be read, so the do-not-contact entries and the emails sent since the backup was made could not be carried over. Check your do-not-contact list and your Sent folder before you resume anything.';
    const list = [
      sequence(1, { status: 'paused', stop_reason: why }),
      sequence(2, { status: 'paused', stop_reason: null }),
      sequence(3, { status: 'stopped', stop_reason: 'this buyer was removed after the backup was made' }),
      sequence(4),
    ];
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: list.map((s) => lead(s.lead_id)) } });
    await open_outreach(page);
    const row = (id) => page.locator(`.oq-row[data-sequence="${id}"]`);
    await row(4).waitFor();
    assert.equal(await row(1).locator('.oq-badge').textContent(), 'Paused');
    assert.equal(await row(1).locator('.oq-row-why').textContent(), why);
    assert.equal(await page.locator('.oq-row-why').count(), 1);
    // The reason is read beside the row, not as part of the button that opens the conversation.
    assert.equal(await row(1).getByRole('button', { name: /backup/ }).count(), 0);
    await context.close();
  });

  test('pausing one active and two drafts leaves the drafts alone and says why', async () => {
    const list = [sequence(1), sequence(2, { status: 'draft', touches: [touch(20, 1, { status: 'pending', sent_at: null })] }), sequence(3, { status: 'draft', touches: [] })];
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: list.map((s) => lead(s.lead_id)), set_sequence_status: null } });
    await open_outreach(page);
    await page.getByRole('button', { name: 'Select all 3' }).click();
    assert.equal(await page.getByRole('button', { name: /^Move / }).isDisabled(), true); // one agent only
    await page.getByRole('button', { name: 'Pause 1' }).click();
    await toast(page).getByText('Paused 1. 2 left alone (not sending).').waitFor();
    assert.deepEqual(await calls(page, 'set_sequence_status'), [{ seqId: 1, status: 'paused' }]);
    await context.close();
  });

  test('the confirmations, and the page checkbox leaves one open', async () => {
    const list = [sequence(1), sequence(2, { status: 'paused' })];
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: list.map((s) => lead(s.lead_id)), delete_sequence: null } });
    await open_outreach(page);
    await page.getByRole('button', { name: 'Select all 2' }).click();
    for (const [button, text, yes] of [
      ['Stop 2', /^Stop 2 sequences\? Their remaining emails are cancelled\./, 'Yes, stop 2'],
      ['Never contact 2', /^Never contact these 2 again, by any agent\?/, 'Yes, never contact 2'],
      ['Delete 2', /^Delete 2 from this list\? Nothing more is sent to them\./, 'Yes, delete 2'],
    ]) {
      await page.getByRole('button', { name: button }).click();
      assert.match(await page.locator('.oq-confirm p').textContent(), text);
      await page.locator('.oq-confirm').getByRole('button', { name: yes }).waitFor();
    }
    await page.getByLabel('Select the buyers on this page').click();
    await page.getByLabel('Select the buyers on this page').click();
    assert.equal(await page.locator('.oq-confirm').count(), 1);
    await page.locator('.oq-confirm').getByRole('button', { name: 'Yes, delete 2' }).click();
    await toast(page).getByText(/^Deleted 2\./).waitFor();
    assert.deepEqual((await calls(page, 'delete_sequence')).map((a) => a.id).sort(), [1, 2]);
    await context.close();
  });

  test('a move of a running sequence leaves it with its agent and says why', async () => {
    const list = [sequence(1), sequence(2, { status: 'stopped' })];
    const { context, page } = await desk({
      answers: {
        taveno_agents: [agent(), agent({ id: 'b2', name: 'Berlin beer' })],
        list_sequences: list,
        list_leads: list.map((s) => lead(s.lead_id)),
        set_lead_agent: null,
      },
    });
    await open_outreach(page);
    await page.getByRole('button', { name: 'Select all 2' }).click();
    await page.getByRole('button', { name: 'Move 1' }).click();
    const yes = page.locator('.oq-confirm').getByRole('button', { name: 'Yes, move 1' });
    assert.equal(await yes.isDisabled(), true);
    await page.getByLabel('Agent to move them to').selectOption('b2');
    await yes.click();
    await toast(page)
      .getByText(
        'Moved 1 to Berlin beer. Their unsent drafts were discarded, so press Draft all there to write them in its voice. 1 left alone (sending or paused, so it stays with its agent).',
      )
      .waitFor();
    assert.deepEqual(await calls(page, 'set_lead_agent'), [{ id: 2, agentId: 'b2' }]);
    await context.close();
  });

  test('"Sync now" is disabled while a sync runs', async () => {
    const { context, page } = await desk({ held: ['taveno_sync'] });
    await open_outreach(page);
    // The desk syncs on its own when it opens; the button waits for that pass.
    const sync = page.locator('.oq-bar-left').getByRole('button');
    await page.locator('.oq-bar-left').getByRole('button', { name: 'Syncing…' }).waitFor();
    assert.equal(await sync.isDisabled(), true);
    await release(page, 'taveno_sync', { pulled: 0, suppressed: 0, promoted: 0, statuses: 0 });
    await page.locator('.oq-bar-left').getByRole('button', { name: 'Sync now' }).click();
    await page.locator('.oq-bar-left').getByRole('button', { name: 'Syncing…' }).waitFor();
    assert.equal((await calls(page, 'taveno_sync')).length, 2);
    await context.close();
  });
});

describe('the reply card', () => {
  const replied = (over = {}) => sequence(1, { status: 'replied', ...over });
  const base = (over = {}) => ({ list_sequences: [replied()], list_leads: [lead(1, { replied_at: NOW - 3600 })], ...over });

  test('reading the reply: loading, then the message in the mail view, one open at a time', async () => {
    const { context, page } = await desk({ answers: base({ find_lead_reply: 501 }), held: ['get_message'] });
    await open_outreach(page);
    assert.match(await page.locator('.oq-replies-line').textContent(), /^1 reply is waiting on your decision/);
    await open_row(page, 1);
    await page.getByText('They wrote back and you have not answered').waitFor();
    await page.getByRole('button', { name: '▸ Read the reply' }).click();
    await page.getByText('Loading the reply…').waitFor();
    // Opening the tab fetched the reply ahead; that fetch and the reader's own are both held.
    await release(page, 'get_message', reply_message(501));
    await release(page, 'get_message', reply_message(501));
    await page.locator('.oq-reader .oq-reader-head').waitFor();
    await page.locator('.oq-reader iframe').waitFor({ state: 'attached' });
    assert.match(await page.locator('.oq-reader-head').textContent(), /^Buyer 1 · Re: Subject 1 · /);
    assert.deepEqual(await calls(page, 'find_lead_reply'), [{ email: 'b1@shop.test', since: NOW - 59 * DAY }]);
    await page.getByRole('button', { name: '▾ Hide the reply' }).click();
    assert.equal(await page.locator('.oq-reader').count(), 0);
    await context.close();
  });

  test('a reply not found, or not synced, has its own text', async () => {
    for (const [extra, text] of [
      [{ find_lead_reply: null }, "Couldn't find Buyer 1's reply in your synced mail yet. Open that inbox once and try again."],
      [{ find_lead_reply: 501, get_message: { ...reply_message(501), body_text: null } }, "This reply's body isn't synced yet, open that inbox once and try again."],
    ]) {
      const { context, page } = await desk({ answers: base(extra) });
      await open_outreach(page);
      await open_row(page, 1);
      await page.getByRole('button', { name: '▸ Read the reply' }).click();
      await page.getByText(text).waitFor();
      await context.close();
    }
  });

  test('the hand-off labels and tooltips', async () => {
    const { context, page } = await desk({ answers: base({ list_sequences: [replied({ answered_at: NOW - 2 * DAY })] }) });
    await open_outreach(page);
    await open_row(page, 1);
    const chase = page.getByRole('button', { name: '✦ Draft a chase' });
    assert.match(await chase.getAttribute('title'), new RegExp(`^You already answered on ${short_day(NOW - 2 * DAY)}\\. Tavi will draft a chase`));
    await context.close();
    const fresh = await desk({ answers: base() });
    await open_outreach(fresh.page);
    await open_row(fresh.page, 1);
    const handoff = fresh.page.getByRole('button', { name: '✦ Draft hand-off' });
    assert.equal(await handoff.getAttribute('title'), 'Tavi drafts the hand-off from the inbox that received the reply, and never quotes a price');
    await fresh.context.close();
  });

  test('the hand-off opens the prepared draft with the agent files that could be read, for a yes', async () => {
    const { context, page } = await desk({
      settings: { 'agent_files:a1': '[7,8]', handoff_from: 'sales@elsewhere.test' },
      answers: base({
        find_lead_reply: 501,
        get_message: reply_message(501),
        list_auto_drafts: [],
        ai_has_key: true,
        ai_chat: ({ req }) => ({
          text: req.feature === 'reply-kind' ? '{"kind":"yes","when":null}' : 'Happy to send our list, Buyer 1.',
          inputTokens: 1,
          outputTokens: 1,
        }),
        save_auto_draft: null,
        list_pinned_files: [
          { id: 7, filename: 'brochure.pdf', mime: 'application/pdf', size: 10 },
          { id: 8, filename: 'organic.pdf', mime: 'application/pdf', size: 10 },
        ],
        get_pinned_file: ({ id }) => {
          if (id === 8) throw new Error('gone');
          return { filename: 'brochure.pdf', mime: 'application/pdf', data_b64: 'JVBERg==' };
        },
      }),
    });
    await open_outreach(page);
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_auto_draft'));
    await open_row(page, 1);
    await page.getByRole('button', { name: '✦ Review the drafted reply' }).click();
    await toast(page).getByText("sales@elsewhere.test isn't connected. Drafting from the inbox that received the reply instead.").waitFor();
    const win = page.locator('section.cw[role="dialog"]');
    await win.waitFor();
    await win.getByText('Happy to send our list, Buyer 1.', { exact: false }).first().waitFor();
    await win.getByText('brochure.pdf').first().waitFor();
    assert.equal(await win.getByText('organic.pdf').count(), 0);
    assert.deepEqual((await calls(page, 'get_pinned_file')).map((a) => a.id), [7, 8]);
    await context.close();
  });

  test('with no hand-off inbox chosen, the hand-off says so and drafts from the receiving inbox', async () => {
    const { context, page } = await desk({ answers: base({ find_lead_reply: 501, get_message: reply_message(501) }) });
    await open_outreach(page);
    await open_row(page, 1);
    await page.getByRole('button', { name: '✦ Draft hand-off' }).click();
    await toast(page).getByText('No hand-off inbox chosen yet. Drafting from the inbox that received the reply.', { exact: false }).waitFor();
    await page.locator('section.cw[role="dialog"]').waitFor();
    assert.equal((await calls(page, 'get_pinned_file')).length, 0);
    await context.close();
  });

  test('a hand-off without a reply to answer says so', async () => {
    const { context, page } = await desk({ answers: base({ find_lead_reply: null }) });
    await open_outreach(page);
    await open_row(page, 1);
    await page.getByRole('button', { name: '✦ Draft hand-off' }).click();
    await toast(page).getByText("I can't find Buyer 1's reply in your synced mail yet. Open that inbox once and try again.").waitFor();
    await context.close();
  });

  test('"Not a reply" puts it back, and a failure shows for 9 seconds', async () => {
    const ok = await desk({ answers: base({ resume_sequence: null }) });
    await open_outreach(ok.page);
    await open_row(ok.page, 1);
    await ok.page.getByRole('button', { name: '↻ Not a reply: resume' }).click();
    await toast(ok.page).getByText('Buyer 1 is back in sequence ✓').waitFor();
    await ok.context.close();
    const { context, page } = await desk({ answers: base(), unavailable: ['resume_sequence'] });
    await page.clock.install({ time: Date.now() });
    await open_outreach(page);
    await open_row(page, 1);
    await page.getByRole('button', { name: '↻ Not a reply: resume' }).click();
    await page.locator('.oq-resume-error').getByText(not_available_text('resume_sequence')).waitFor();
    await page.clock.runFor(9100);
    await page.locator('.oq-resume-error').waitFor({ state: 'detached' });
    await context.close();
  });

  test('the suggested plan sets the outcome and the chase', async () => {
    const plan = { outcome: 'interested', when: NOW + 7 * DAY, quote: 'send me', summary: 'Interested' };
    const { context, page } = await desk({
      answers: base({ find_lead_reply: 501, get_message: reply_message(501), suggest_reply_plan: plan, set_lead_outcome: null, set_lead_followup: null }),
    });
    await open_outreach(page);
    await open_row(page, 1);
    await page.getByRole('button', { name: '▸ Read the reply' }).click();
    const button = page.locator('.oq-plan');
    await button.waitFor();
    assert.equal(await button.textContent(), `✦ Interested · ${short_day(NOW + 7 * DAY)} (“send me”), confirm`);
    await button.click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_lead_followup'));
    assert.deepEqual(await calls(page, 'set_lead_outcome'), [{ leadId: 1, outcome: 'interested' }]);
    assert.deepEqual(await calls(page, 'set_lead_followup'), [{ leadId: 1, at: NOW + 7 * DAY }]);
    await context.close();
  });
});

describe('the bounce block', () => {
  for (const [kind, head] of [
    ['hard', "The mailbox doesn't exist."],
    ['soft', 'Temporary, mailbox full or the server deferred it.'],
    [null, 'Bounced, cause unclear.'],
  ]) {
    test(`a ${kind ?? 'unclear'} bounce`, async () => {
      const list = [sequence(2, { status: 'bounced', bounce_kind: kind })];
      const { context, page } = await desk({ answers: { list_sequences: list, list_leads: [lead(2)], delete_lead: null } });
      await open_outreach(page);
      await page.getByText('Bounced, the address is dead').waitFor();
      await open_row(page, 2);
      await page.locator('.oq-bounce-head').getByText(head).waitFor();
      if (kind === 'soft') {
        await page.getByRole('button', { name: 'Remove this lead' }).click();
        await toast(page).getByText(/^Removed Buyer 2\. That address is dead/).waitFor();
        assert.deepEqual(await calls(page, 'delete_lead'), [{ id: 2, reason: 'bounced', note: 'soft' }]);
      }
      await context.close();
    });
  }

  test('the advice, or the unavailability text', async () => {
    const list = [sequence(2, { status: 'bounced', bounce_kind: 'hard' })];
    const bounce = { ...reply_message(601), subject: 'Undelivered', body_text: '550 5.1.1 user unknown' };
    const good = await desk({
      answers: { list_sequences: list, list_leads: [lead(2)], find_bounce_message: 601, get_message: bounce, ai_chat: { text: 'The address does not exist. Remove it.', inputTokens: 1, outputTokens: 1 } },
    });
    await open_outreach(good.page);
    await open_row(good.page, 2);
    await good.page.getByRole('button', { name: '✦ Ask Tavi what to do' }).click();
    await good.page.getByText('✦ The address does not exist. Remove it.').waitFor();
    const [chat] = await calls(good.page, 'ai_chat');
    assert.equal(chat.req.feature, 'bounce-advice');
    await good.context.close();
    const bad = await desk({
      answers: { list_sequences: list, list_leads: [lead(2)], find_bounce_message: 601, get_message: bounce },
      unavailable: ['ai_chat'],
    });
    await open_outreach(bad.page);
    await open_row(bad.page, 2);
    await bad.page.getByRole('button', { name: '✦ Ask Tavi what to do' }).click();
    await toast(bad.page).getByText("Tavi couldn't reach the AI just now. Check your connection.").waitFor();
    await bad.context.close();
  });
});

describe('second runs', () => {
  const spent = (id, over = {}) => sequence(id, { status: 'done', ...over });

  test('the panel and its example from the copy', async () => {
    const list = [spent(1), spent(2, { touches: [touch(20, 1, { sent_at: NOW - 10 * DAY })] })];
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: list.map((s) => lead(s.lead_id)) }, held: ['replan_sequence'] });
    await open_outreach(page);
    await page.getByText('2 buyers went through every email and never answered.').waitFor();
    await page.getByRole('button', { name: 'Write to them again' }).click();
    await page.getByText('1 ready for a second run, 1 heard from you less than six weeks ago and wait.').waitFor();
    await page.getByText("(the agent's own copy, shortened; no AI available for a fresh opener)").waitFor();
    await page.getByText('Day 6: T2').waitFor();
    await page.getByRole('button', { name: 'Write them for all 1' }).click();
    await page.getByRole('button', { name: 'Writing 0 of 1…' }).waitFor();
    await release(page, 'replan_sequence', null);
    await toast(page).getByText(/^Second run written for 1 buyer\. Nothing has gone out/).waitFor();
    const [call] = await calls(page, 'replan_sequence');
    assert.deepEqual([call.seqId, call.sendAts, call.start, call.touches.map((t) => t.day_offset)], [1, [], false, [0, 6]]);
    await context.close();
  });

  test('nothing to schedule, and hook buyers could not be written', async () => {
    const recent = [spent(1, { touches: [touch(10, 1, { sent_at: NOW - 5 * DAY })] })];
    const a = await desk({ answers: { list_sequences: recent, list_leads: [lead(1)] } });
    await open_outreach(a.page);
    await a.page.getByRole('button', { name: 'Write to them again' }).click();
    await a.page.getByText('Nothing can be scheduled yet: nobody is past the six-week wait, or there is no copy to write from.').waitFor();
    assert.equal(await a.page.getByRole('button', { name: 'Write them for all 0' }).isDisabled(), true);
    await a.context.close();
    const hook = [template(1, '{HOOK} Hello'), template(2)];
    const b = await desk({ answers: { list_sequences: [spent(1)], list_leads: [lead(1)], list_outreach_templates: hook, replan_sequence: null } });
    await open_outreach(b.page);
    await b.page.getByRole('button', { name: 'Write to them again' }).click();
    await b.page.getByRole('button', { name: 'Write them for all 1' }).click();
    await toast(b.page).getByText(/^Second run written for 0 buyers, 1 could not be written\./).waitFor();
    assert.equal((await calls(b.page, 'replan_sequence')).length, 0);
    await b.context.close();
  });

  test('replan one: the preview with its repeats, then started with send times', async () => {
    const list = [spent(1, { touches: [touch(10, 1, { body: 'Copy 1' })] })];
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: [lead(1)], replan_sequence: null } });
    await open_outreach(page);
    await open_row(page, 1);
    await page.getByRole('button', { name: '↻ Replan' }).click();
    await page.getByText('A second run at Buyer 1: 3 new touches appended after the 1 already sent.', { exact: false }).waitFor();
    await page.getByText('⚠ 1 of these is word-for-word what they already ignored.', { exact: false }).waitFor();
    await page.getByRole('button', { name: '↻ Start the second run' }).click();
    await toast(page).getByText('Replanned, 3 new touches to Buyer 1, starting shortly. Everything already sent is untouched.').waitFor();
    const [call] = await calls(page, 'replan_sequence');
    assert.deepEqual([call.start, call.sendAts.length, call.touches.map((t) => t.step)], [true, 3, [1, 2, 3]]);
    await context.close();
  });

  test('a done sequence of a hook agent offers no replan', async () => {
    const list = [spent(1)];
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: [lead(1)], list_outreach_templates: [template(1, '{HOOK} Hi'), template(2)] } });
    await open_outreach(page);
    await open_row(page, 1);
    await page.locator('.oq-detail-page .oq-card').waitFor();
    assert.equal(await page.getByRole('button', { name: '↻ Replan' }).count(), 0);
    await context.close();
  });

  test('after two runs: park for 182 days, or close', async () => {
    const list = [spent(1, { runs: 2 })];
    const { context, page } = await desk({ answers: { list_sequences: list, list_leads: [lead(1)], set_lead_outcome: null, set_lead_followup: null } });
    await open_outreach(page);
    await page.getByText('Wrote twice, nobody answered').waitFor();
    await open_row(page, 1);
    await page.getByRole('button', { name: 'Park six months' }).click();
    await toast(page).getByText('Parked Buyer 1 for six months. They come back as a chase on that date.').waitFor();
    const [follow] = await calls(page, 'set_lead_followup');
    assert.equal(follow.at - Math.floor(Date.now() / 1000) <= 182 * DAY + 5, true);
    assert.deepEqual(await calls(page, 'set_lead_outcome'), [{ leadId: 1, outcome: 'not_now' }]);
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await toast(page).getByText('Closed Buyer 1. They will not be written to again.').waitFor();
    await context.close();
  });
});

describe('commands not built yet', () => {
  test('each failure shows its own text and no success text', async () => {
    const replied = sequence(1, { status: 'replied' });
    const bounced = sequence(2, { status: 'bounced', bounce_kind: 'soft' });
    const { context, page } = await desk({
      answers: { list_sequences: [replied, bounced], list_leads: [lead(1), lead(2)] },
      unavailable: ['find_lead_reply', 'find_bounce_message', 'resume_sequence', 'delete_lead', 'set_lead_outcome', 'suggest_reply_plan'],
    });
    await open_outreach(page);
    await open_row(page, 1);
    await page.getByRole('button', { name: '▸ Read the reply' }).click();
    await page.locator('.oq-reader-note').getByText(not_available_text('find_lead_reply')).waitFor();
    await page.getByRole('button', { name: '✦ Draft hand-off' }).click();
    await toast(page).getByText(`Couldn't draft the hand-off: ${not_available_text('find_lead_reply')}`).waitFor();
    await page.locator('.oq-outcomes').getByRole('button', { name: 'Interested' }).click();
    await toast(page).getByText(`Couldn't save that: ${not_available_text('set_lead_outcome')}`).waitFor();
    await page.getByRole('button', { name: '↻ Not a reply: resume' }).click();
    await page.locator('.oq-resume-error').getByText(not_available_text('resume_sequence')).waitFor();
    assert.equal(await page.getByText('is back in sequence ✓').count(), 0);
    await page.getByRole('button', { name: '‹ All conversations' }).click();
    await open_row(page, 2);
    await page.getByRole('button', { name: '▸ Read the bounce' }).click();
    await page.locator('.oq-reader-note').getByText(not_available_text('find_bounce_message')).waitFor();
    await page.getByRole('button', { name: 'Remove this lead' }).click();
    await toast(page).getByText(not_available_text('delete_lead')).waitFor();
    assert.equal(await page.getByText(/^Removed Buyer 2/).count(), 0);
    await context.close();
  });
});
