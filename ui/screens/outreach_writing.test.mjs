// The outreach writing screens in headless Chromium over the stand-in bridge: the agent's
// Outreach tab in the app, and the Tuning tab's playbook editor, opt-out line and footer mounted
// alone on their own page.
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { build } from 'vite';
import { calls, clean, launch, not_available_text, open_page, release, serve, settled, toast_seen, UNAVAILABLE } from './harness.mjs';
import { agent_card, lead as base_lead, sequence, template, touch as base_touch, desk_answers } from './outreach_fixtures.mjs';

const UI = fileURLToPath(new URL('..', import.meta.url));
const suite = { dir: null, server: null, browser: null };
before(async () => {
  suite.dir = await mkdtemp(join(tmpdir(), 'tvdesk-outreach-'));
  await build({
    root: UI,
    configFile: join(UI, 'vite.config.ts'),
    logLevel: 'error',
    build: {
      outDir: suite.dir,
      emptyOutDir: true,
      rolldownOptions: { input: { index: join(UI, 'index.html'), parts: join(UI, 'screens/mount/outreach.html') } },
    },
  });
  suite.server = await serve(suite.dir);
  suite.browser = await launch();
});
after(async () => {
  await suite.browser?.close();
  await suite.server?.close();
  if (suite.dir) await clean(suite.dir);
});

// ---- fixtures ----

const AGENT = agent_card({
  markets: ['London'],
  audience: 'Delis and farm shops',
  material: 'We press olive oil in Jaén since 1998.',
  target: 10,
  found: 3,
  contactable: 3,
  researched: 3,
  delivered: 3,
});
const lead = (id, email, over = {}) => base_lead(id, { email, ...over });
const PATHWAY = { key: 'general', label: 'General', description: '', sort: 0, agent_id: 'a1' };
const tpl = (step, day, body = 'Dear {{first_name}},\n\nWe press oil at Harbour Oils.\n\nBest,\nSam') =>
  template(step, { day_offset: day, subject: `about ${step}`, body });
const TEMPLATES = [tpl(1, 1), tpl(2, 8), tpl(3, 19)];
const touch = (id, step, over = {}) =>
  base_touch(id, step, {
    day_offset: [0, 1, 8, 19][step],
    subject: `subject ${step}`,
    body: `Dear Ann,\n\nEmail ${step} about oil.\n\nBest,\nSam`,
    ...over,
  });
const seq = (id, lead_id, over = {}) =>
  sequence(id, {
    lead_id,
    lead_email: `b${lead_id}@shop.test`,
    created_at: 1000 + id,
    touches: [touch(id * 10 + 1, 1), touch(id * 10 + 2, 2), touch(id * 10 + 3, 3)],
    ...over,
  });

/** The stand-in's answers; a command given as undefined is left out, so it fails as not built. */
function answers(over = {}) {
  const all = {
    ...desk_answers(),
    taveno_agents: [AGENT],
    taveno_agent_buyers: [],
    taveno_agent_widenings: null,
    contact_history: [],
    list_leads: [],
    list_sequences: [],
    list_pathways: [PATHWAY],
    list_outreach_templates: TEMPLATES,
    collapse_routes: { agents_collapsed: 0, routes_removed: 0, leads_moved: 0, touches_backed_up: 0, kept: [] },
    list_signatures: [],
    ai_has_key: true,
    ...over,
  };
  for (const [k, v] of Object.entries(all)) if (v === undefined) delete all[k];
  return all;
}

const BASE_SETTINGS = { agents_seen_found: '3', routes_per_agent_v1: '1', one_playbook_v1: '1', full_name: 'Sam Diaz', brand_profile: 'We press olive oil.' };

async function desk(options = {}) {
  const { answers: extra, settings, ...rest } = options;
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    settings: { ...BASE_SETTINGS, ...(settings ?? {}) },
    answers: answers(extra),
    ...rest,
  });
  const console_lines = [];
  page.on('console', (m) => console_lines.push(m.text()));
  return { context, page, console_lines };
}

const toast = (page) => page.locator('[role="status"].toast');

async function outreach_tab(page) {
  await page.goto(suite.server.url);
  await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
  await page.locator('.nav-item[data-view="agents"]').click();
  await page.waitForSelector('[data-screen="AgentsView"]');
  await page.locator('.ag-card[data-agent="a1"]').click();
  await page.waitForSelector('[data-screen="AgentDetailView"]');
  await page.getByRole('tab', { name: /^Outreach/ }).click();
  await page.waitForSelector('[data-screen="OutreachTab"]');
}

const card = (page, id) => page.locator(`#seq-${id}`);
// The tab lists one row per conversation; a conversation's card is on its own page, reached from
// its row (and from another conversation's page through "‹ All conversations").
async function open_card(page, id) {
  if (await card(page, id).count()) return;
  const back = page.getByRole('button', { name: '‹ All conversations' });
  if (await back.count()) await back.click();
  await page.locator(`.oq-row[data-sequence="${id}"] .oq-row-open`).click();
  await card(page, id).waitFor();
}

describe('the Outreach tab', () => {
  test('a failed "Writes in" save puts the old choice back with its text', async () => {
    const { context, page } = await desk({ failures: { set_setting: 'Error: settings are read-only' } });
    await outreach_tab(page);
    const select = page.getByLabel('Writes in');
    assert.equal(await select.inputValue(), 'English');
    await select.selectOption('German');
    await toast_seen(page, "Couldn't save that language: settings are read-only");
    assert.equal(await select.inputValue(), 'English');
    await context.close();
  });

  test('Draft all shows its progress, skips free-mail buyers of a hook playbook and reports them', async () => {
    const hook = [tpl(1, 1, 'Dear {{first_name}},\n\n{HOOK}\n\nBest,\nSam')];
    const LEADS = [
      lead(1, 'anna@deli.test', { name: 'Anna Ruiz', company: 'Deli Ruiz', agent_fit: 'Their shelves list 40 oils from small presses.' }),
      lead(2, 'bob@gmail.com', { agent_fit: 'Sells oil.' }),
    ];
    const { context, page } = await desk({
      settings: { 'agent_hook_rule:a1': 'Name one thing on their shelves.' },
      answers: { list_leads: LEADS, list_outreach_templates: hook, create_sequence: 9 },
      held: ['ai_chat'],
    });
    await outreach_tab(page);
    await page.getByRole('button', { name: '✦ Draft all (2)' }).click();
    await page.getByText('Drafting 1 of 2 in English, TavenoDesk is writing to Deli Ruiz…').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Drafting…' }).isDisabled(), true);
    await release(page, 'ai_chat', { text: '"{{company}} lists 40 oils from small presses."' });
    await toast_seen(
      page,
      'Drafted 1 sequence · 1 personalised from TavenoDesk\'s research, in English · 1 skipped (no line about them could be sourced from their own website, so nothing is written to them). Review in Conversations, or hit ▶ Start all.',
    );
    const made = await calls(page, 'create_sequence');
    assert.deepEqual(made.map((c) => c.leadId), [1]);
    assert.equal(made[0].touches[0].body, 'Dear Anna,\n\nDeli Ruiz lists 40 oils from small presses.\n\nBest,\nSam');
    const [saved] = (await calls(page, 'set_setting')).filter((c) => c.key === 'hook_source:1');
    const source = JSON.parse(saved.value);
    assert.deepEqual({ ...source, at: typeof source.at }, { url: 'https://deli.test', hook: '{{company}} lists 40 oils from small presses.', at: 'string' });
    assert.ok(Math.abs(Date.parse(source.at) - Date.now()) < 600_000 && source.at.endsWith('Z'), source.at);
    await context.close();
  });

  test('Start all with one of three held, then "It\'s true, start anyway" starts it unchecked', async () => {
    const held = seq(3, 3, { touches: [touch(31, 1, { body: 'Dear Ann,\n\nOur tins are €4.50.\n\nBest,\nSam' }), touch(32, 2)] });
    const SEQS = [seq(1, 1), seq(2, 2, { touches: [touch(21, 1, { status: 'sent', sent_at: 1000 }), touch(22, 2), touch(23, 3)] }), held];
    const { context, page } = await desk({
      answers: {
        list_leads: [lead(1, 'b1@shop.test'), lead(2, 'b2@shop.test'), lead(3, 'b3@shop.test')],
        list_sequences: SEQS,
        activate_sequence: null,
      },
    });
    await outreach_tab(page);
    await page.getByRole('button', { name: '▶ Start all (3)' }).click();
    await toast_seen(page, /^Started 2 sequences, .* 1 held back: it mentions a figure, price or link not in TavenoDesk's facts\./);
    const started = await calls(page, 'activate_sequence');
    assert.deepEqual(started.map((c) => [c.seqId, c.sendAts.length]), [
      [1, 3],
      [2, 2],
    ]);
    await open_card(page, 3);
    await card(page, 3).getByRole('button', { name: '▶ Start sequence' }).click();
    await toast_seen(page, 'Held: the emails to Buyer 3 mention "€4.50", which is not in TavenoDesk\'s facts. Open the draft to check it.');
    await card(page, 3).getByText('Held before sending.').waitFor();
    const checks = (await calls(page, 'list_signatures')).length;
    await card(page, 3).getByRole('button', { name: "It's true, start anyway" }).click();
    await toast_seen(page, /^Live\. Touch 1 to Buyer 3 goes out shortly, the rest on schedule\./);
    assert.equal((await calls(page, 'list_signatures')).length, checks);
    assert.deepEqual((await calls(page, 'activate_sequence')).pop().sendAts.length, 2);
    await context.close();
  });

  test('an edit shows at once; a failed save reads "Couldn\'t save: …"', async () => {
    const { context, page } = await desk({
      answers: { list_sequences: [seq(1, 1)] },
      failures: { update_touch: 'Error: the store is locked' },
    });
    await outreach_tab(page);
    await open_card(page, 1);
    await card(page, 1).getByRole('button', { name: 'Show the emails ▾' }).click();
    await card(page, 1).locator('[data-touch="2"]').getByRole('button', { name: 'Edit' }).click();
    await card(page, 1).getByPlaceholder('Subject').fill('a better subject');
    await card(page, 1).getByRole('button', { name: 'Save' }).click();
    await toast_seen(page, "Couldn't save: the store is locked");
    const [u] = await calls(page, 'update_touch');
    assert.deepEqual([u.id, u.subject], [12, 'a better subject']);
    await context.close();
  });

  test('no rewrite on a draft with a sent touch; both rewrite refusals', async () => {
    const { context, page } = await desk({
      answers: {
        list_leads: [lead(1, 'b1@shop.test'), lead(2, 'b2@shop.test', { agent_fit: 'Sells oil.' })],
        list_sequences: [
          seq(1, 1),
          seq(2, 2),
          seq(4, 4, { touches: [touch(41, 1, { status: 'sent', sent_at: 1000 }), touch(42, 2)] }),
        ],
        ai_chat: { text: 'no sequence here' },
      },
    });
    await outreach_tab(page);
    await open_card(page, 4);
    assert.equal(await card(page, 4).getByRole('button', { name: 'Rewrite in this language' }).count(), 0);
    await open_card(page, 1);
    await card(page, 1).getByRole('button', { name: 'Rewrite in this language' }).click();
    await toast_seen(
      page,
      "There is no research on Shop 1 to write from, so this draft is the playbook's own words. Rewrite the playbook in English on the agent's Tuning tab, then discard this draft and press Draft all.",
    );
    await open_card(page, 2);
    await card(page, 2).getByLabel('Rewrite language').selectOption('French');
    await card(page, 2).getByRole('button', { name: 'Rewrite in this language' }).click();
    await toast_seen(page, "TavenoDesk couldn't rewrite this one just now. The draft is unchanged; try again in a moment.");
    assert.equal((await calls(page, 'update_touch')).length, 0);
    await context.close();
  });

  test('pause, resume, stop and discard', async () => {
    const { context, page, console_lines } = await desk({
      answers: {
        list_sequences: [seq(1, 1, { status: 'active' }), seq(2, 2, { status: 'paused' }), seq(3, 3, { status: 'done' })],
        set_sequence_status: null,
      },
      failures: { delete_sequence: 'Error: gone already' },
    });
    await outreach_tab(page);
    await open_card(page, 1);
    await card(page, 1).getByRole('button', { name: 'Pause' }).click();
    await open_card(page, 2);
    await card(page, 2).getByRole('button', { name: 'Resume' }).click();
    await open_card(page, 1);
    await card(page, 1).getByRole('button', { name: 'Stop' }).click();
    await toast_seen(page, 'Stopped the sequence to Buyer 1.');
    const statuses = await calls(page, 'set_sequence_status');
    assert.deepEqual(statuses, [
      { seqId: 1, status: 'paused' },
      { seqId: 2, status: 'active' },
      { seqId: 1, status: 'stopped' },
    ]);
    await open_card(page, 3);
    const logged = page.waitForEvent('console', { predicate: (m) => m.text().includes('gone already') });
    await card(page, 3).getByRole('button', { name: 'Discard sequence' }).click();
    await card(page, 3).waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'delete_sequence'));
    // The refusal goes to the log.
    await logged;
    assert.ok(console_lines.some((l) => l.includes('gone already')));
    await context.close();
  });

  test('outcomes change at once and come back on failure; "Not now" again sends null; an empty exact day clears the chase', async () => {
    let fail = true;
    const { context, page } = await desk({
      answers: {
        list_leads: [lead(1, 'b1@shop.test', { replied_at: 2000, follow_up_at: 1_900_000_000 })],
        list_sequences: [seq(1, 1, { status: 'replied', outcome: 'not_now' })],
        set_lead_outcome: () => (fail ? Promise.reject(new Error('Error: the cloud is away')) : null),
        set_lead_followup: null,
      },
    });
    await outreach_tab(page);
    await open_card(page, 1);
    const c = card(page, 1);
    await c.getByRole('button', { name: 'Won' }).click();
    await toast_seen(page, "Couldn't save that: the cloud is away");
    assert.equal(await c.getByRole('button', { name: 'Not now' }).getAttribute('aria-pressed'), 'true');
    fail = false;
    await c.getByRole('button', { name: 'Not now' }).click();
    await page.waitForFunction(() => window.__calls.filter((x) => x.cmd === 'set_lead_outcome').length === 2);
    assert.deepEqual((await calls(page, 'set_lead_outcome')).pop(), { leadId: 1, outcome: null });
    await context.close();

    const second = await desk({
      answers: {
        list_leads: [lead(1, 'b1@shop.test', { replied_at: 2000, follow_up_at: 1_900_000_000 })],
        list_sequences: [seq(1, 1, { status: 'replied', outcome: 'interested' })],
        set_lead_followup: null,
      },
    });
    await outreach_tab(second.page);
    await open_card(second.page, 1);
    const c2 = card(second.page, 1);
    await c2.getByText(/^Chase /).waitFor();
    await c2.getByRole('button', { name: 'Change ▾' }).click();
    const day = c2.getByLabel('Or the exact day they asked for');
    await day.fill('2030-03-04');
    await toast_seen(second.page, /^Reminder set for /);
    await c2.getByRole('button', { name: 'Change ▾' }).click();
    await c2.getByLabel('Or the exact day they asked for').fill('');
    await toast_seen(second.page, 'Reminder cleared.');
    const sets = await calls(second.page, 'set_lead_followup');
    assert.deepEqual(sets.map((s) => s.at), [new Date(2030, 2, 4, 9).getTime() / 1000, null]);
    await second.context.close();
  });

  test('opening a conversation from "Needs you" shows it in full and scrolls to it; one gone since is reported', async () => {
    let gone = false;
    const replied = seq(5, 1, { status: 'replied' });
    const { context, page } = await desk({
      answers: {
        list_leads: [lead(1, 'b1@shop.test', { replied_at: 2000 })],
        list_sequences: () => (gone ? [] : [replied]),
      },
    });
    await page.goto(suite.server.url);
    await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
    await page.locator('.nav-item[data-view="agents"]').click();
    await page.locator('.ag-card[data-agent="a1"]').click();
    // The page looks for the conversation a moment after opening the tab, on its clock, and
    // highlights it for a while: the test holds that clock, so the tab's reload of the list is in
    // before the page looks, however slowly the machine runs.
    await page.clock.install();
    await page.clock.pauseAt(new Date(Date.now() + 1000));
    await page.getByRole('button', { name: '✦ Read Shop 5 →' }).click();
    await page.waitForSelector('[data-screen="OutreachTab"]');
    await settled(page);
    await page.clock.runFor(150);
    // A replied conversation opens on its own page as the reply's card.
    await card(page, 5).getByRole('button', { name: '▸ Read the reply' }).waitFor();
    assert.match(await card(page, 5).getAttribute('class'), /focused/);
    await page.clock.runFor(2600);
    await page.waitForFunction(() => !document.querySelector('#seq-5')?.classList.contains('focused'));
    await page.getByRole('tab', { name: /^Overview/ }).click();
    await settled(page);
    gone = true;
    await page.getByRole('button', { name: '✦ Read Shop 5 →' }).click();
    await settled(page);
    await page.clock.runFor(150);
    await toast_seen(page, 'That conversation is not in this list any more. It may have been started, stopped or replied to since.');
    await context.close();
  });

  test('every command not built: no success text, the load error in the list, Draft all (0) disabled', async () => {
    const NOT_BUILT = [
      'list_leads',
      'list_sequences',
      'list_pathways',
      'list_outreach_templates',
      'collapse_routes',
      'ai_chat',
      'ai_has_key',
      'list_signatures',
    ];
    const { context, page } = await desk({
      answers: Object.fromEntries(NOT_BUILT.map((c) => [c, undefined])),
      unavailable: [...UNAVAILABLE, ...NOT_BUILT],
    });
    await outreach_tab(page);
    await page.getByText(not_available_text('list_sequences')).waitFor();
    assert.equal(await page.getByRole('button', { name: '✦ Draft all (0)' }).isDisabled(), true);
    await page.getByRole('button', { name: '▶ Start all (0)' }).click();
    await toast(page).getByText('No drafted sequences to start. Hit ✦ Draft all first.').waitFor();
    assert.match(await toast(page).getAttribute('class'), /err/);
    await context.close();
  });
});

describe('the business description writer', () => {
  async function brand_card(options) {
    const d = await desk(options);
    await d.page.goto(suite.server.url);
    await d.page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
    // The agents view loads the agents, whose products the writer reads.
    await d.page.locator('.nav-item[data-view="agents"]').click();
    await d.page.locator('.ag-card[data-agent="a1"]').waitFor();
    await d.page.locator('[data-view="moxel"]').click();
    await d.page.locator('[data-target="opportunities"]').click();
    await d.page.getByRole('tab', { name: 'Settings' }).click();
    return d;
  }
  const help = (page) => page.getByRole('button', { name: '✦ Help me write this' });

  test('nothing to go on gives its sentence and no call', async () => {
    const { context, page } = await brand_card({ settings: { brand_profile: '' } });
    await help(page).click();
    await page
      .locator('.opp-error', {
        hasText:
          'Write a line or two about what you sell first, and TavenoDesk will tidy it up. With nothing to go on it would have to guess, and a wrong description here mis-sorts every enquiry that arrives.',
      })
      .waitFor();
    assert.equal((await calls(page, 'ai_chat')).length, 0);
    await context.close();
  });

  test('the agents\' lines go into the request; an empty answer says so; an answer fills the field unsaved', async () => {
    let answer = '  ';
    const { context, page } = await brand_card({
      settings: { brand_profile: '' },
      answers: { taveno_agents: [{ ...AGENT, products: 'Cold-pressed olive oil in tins' }], ai_chat: () => ({ text: answer }) },
    });
    await help(page).click();
    await page.locator('.opp-error', { hasText: 'Nothing came back. Try again.' }).waitFor();
    const [first] = await calls(page, 'ai_chat');
    assert.equal(first.req.feature, 'brand-profile');
    assert.equal(first.req.maxTokens, 700);
    assert.match(first.req.messages[1].content, /What their agents sell, from the charters they built:\nHarbour Oils: Cold-pressed olive oil in tins\n/);
    answer = 'We sell cold-pressed olive oil in tins to delis.';
    await help(page).click();
    await page.waitForFunction(() => document.querySelector('.opp-settings textarea')?.value.startsWith('We sell'));
    assert.equal(await page.locator('.opp-error').count(), 0);
    assert.equal((await calls(page, 'set_setting')).filter((c) => c.key === 'brand_profile').length, 0);
    await page.getByRole('button', { name: 'Save' }).click();
    await toast_seen(page, 'Saved.');
    assert.deepEqual((await calls(page, 'set_setting')).filter((c) => c.key === 'brand_profile').pop().value, answer);
    await context.close();
  });
});

// ---- the parts the Tuning tab places, mounted alone ----

async function parts(mount, options = {}) {
  const { answers: extra, settings, ...rest } = options;
  const { context, page } = await open_page(suite.browser, suite.server.url + 'screens/mount/outreach.html', {
    settings: { ...BASE_SETTINGS, ...(settings ?? {}) },
    answers: answers(extra),
    before: `window.__mount = ${JSON.stringify({ agent: AGENT, ...mount })};`,
    ...rest,
  });
  await page.goto(suite.server.url + 'screens/mount/outreach.html');
  await page.waitForSelector('[data-ready="1"]');
  return { context, page };
}

describe('the playbook editor', () => {
  const ROUTE_ANSWER = {
    text:
      'Here it is:\n```json\n' +
      JSON.stringify([
        { subject: 'oil for {{company}}', body: 'Dear {{first_name}},\n\nI am Sam at Harbour Oils.\n\nBest,\nSam' },
        { subject: 'stock', body: 'Hi there,\n\nWe hold stock in Leeds.\n\nBest,\nSam' },
        { subject: 'last', body: 'Dear {{first_name}},\n\nShall I stop — or send a sample?\n\nBest,\nSam' },
      ]) +
      '\n```',
  };

  test('"✦ TavenoDesk writes it", "Writing…", one call for two presses, the toast', async () => {
    const { context, page } = await parts(
      { part: 'playbook' },
      { answers: { list_outreach_templates: [tpl(1, 1, ''), tpl(2, 8, ''), tpl(3, 19, '')].map((t) => ({ ...t, subject: '' })), save_outreach_templates: null }, held: ['ai_chat'] },
    );
    await page.getByRole('button', { name: '✦ Rewrite with TavenoDesk' }).click();
    const writing = page.getByRole('button', { name: 'Writing…' });
    await writing.waitFor();
    assert.equal(await writing.isDisabled(), true);
    await writing.click({ force: true }).catch(() => undefined);
    await release(page, 'ai_chat', ROUTE_ANSWER);
    await toast_seen(page, 'TavenoDesk wrote your General sequence. Read it and edit anything.');
    assert.equal((await calls(page, 'ai_chat')).length, 1);
    const [saved] = await calls(page, 'save_outreach_templates');
    assert.deepEqual(saved.touches.map((t) => [t.step, t.day_offset]), [
      [1, 1],
      [2, 8],
      [3, 19],
    ]);
    assert.equal(saved.touches[1].body.split('\n')[0], 'Dear {{first_name}},');
    await context.close();
  });

  test('the write names every stand-in and every phone or link none of the facts hold; the signature\'s phone passes', async () => {
    const answer = JSON.stringify([
      { subject: 'oil for {{company}}', body: 'Dear {{first_name}},\n\nI am Sam at Harbour Oils. Call +44 20 7946 0958.\n\nBest,\nSam' },
      { subject: 'stock', body: 'Dear {{first_name}},\n\nCall 030/1234567 or book at calendly.com/sam.\n\nBest,\nSam' },
      { subject: 'last', body: 'Dear {{first_name}},\n\nPick a time: [calendar link] or [Calendar Link]\n\nBest,\nSam' },
    ]);
    const { context, page } = await parts(
      { part: 'playbook' },
      { answers: { ai_chat: { text: answer }, save_outreach_templates: null, list_signatures: [{ id: 1, html: 'Sam Diaz<br>+44 20 7946 0958' }] } },
    );
    await page.getByRole('button', { name: '✦ Rewrite with TavenoDesk' }).click();
    await toast_seen(
      page,
      'TavenoDesk wrote your General sequence, but it still holds 2 stand-ins for words nobody filled in: email 3 "[calendar link]", email 3 "[Calendar Link]". Write the real words in their place: a draft that still holds one is held back and never sent. It also mentions "calendly.com/sam", "030/1234567", which are not in TavenoDesk\'s facts. Check each: edit the email, or add the fact to the agent\'s brief: a draft that mentions one is held at Start for you to check.',
    );
    assert.equal((await calls(page, 'save_outreach_templates')).length, 1);
    await context.close();
  });

  test('no playbook emails yet: "✦ TavenoDesk writes it"; a blank business; no credential; the chat not built', async () => {
    for (const [settings, extra, text] of [
      [{ brand_profile: '' }, {}, 'Tell TavenoDesk about your business first. It writes from what you describe.'],
      [{}, { ai_has_key: false }, "TavenoDesk couldn't reach the AI just now. Check your connection."],
      [{}, {}, "TavenoDesk couldn't write that sequence: This part of TavenoDesk isn't available yet (ai_chat)."],
    ]) {
      const { context, page } = await parts({ part: 'playbook' }, { settings, answers: { list_outreach_templates: [], ...extra }, unavailable: ['ai_chat'] });
      await page.getByRole('button', { name: '✦ TavenoDesk writes it' }).click();
      await toast_seen(page, text);
      assert.equal((await calls(page, 'save_outreach_templates')).length, 0);
      await context.close();
    }
  });

  test('fault: an answer of blank items saves nothing and reports no success', async () => {
    const { context, page } = await parts({ part: 'playbook' }, { answers: { ai_chat: { text: '[{},{},{}]' }, save_outreach_templates: null } });
    await page.getByRole('button', { name: '✦ Rewrite with TavenoDesk' }).click();
    await toast_seen(page, "TavenoDesk couldn't write that sequence: TavenoDesk didn't return a sequence. Please try again.");
    assert.equal((await calls(page, 'save_outreach_templates')).length, 0);
    await context.close();
  });

  test('a day already taken puts the field back to 8; no add at 8 emails; a removal; the news Dismiss', async () => {
    const eight = [1, 8, 19, 24, 29, 34, 39, 44].map((d, i) => tpl(i + 1, d));
    const { context, page } = await parts(
      { part: 'playbook', agent: { ...AGENT, news: 'Our Harvest Festival stand is B12', news_until: '2099-01-01' } },
      { answers: { save_outreach_templates: null } },
    );
    const day2 = page.getByLabel('Day of email 2');
    await day2.fill('1');
    await day2.press('Enter');
    await day2.blur();
    await toast_seen(page, 'There is already an email on day 1.');
    await page.waitForFunction(() => document.querySelector('[aria-label="Day of email 2"]')?.value === '8');
    assert.equal((await calls(page, 'save_outreach_templates')).length, 0);
    await page.getByTitle('Remove this email from the sequence').first().click();
    await toast_seen(page, 'Removed. Sequences already drafted or running are untouched.');
    assert.deepEqual((await calls(page, 'save_outreach_templates'))[0].touches.map((t) => [t.step, t.day_offset]), [
      [1, 8],
      [2, 19],
    ]);
    await page.getByText('Each email also opens on your news, until 2099-01-01: “Our Harvest Festival stand is B12”').waitFor();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await page.evaluate(() => window.__dismissed), 1);
    await context.close();

    const full = await parts({ part: 'playbook' }, { answers: { list_outreach_templates: eight } });
    await full.page.getByText('8 touches over 44 days').first().waitFor();
    assert.equal(await full.page.getByRole('button', { name: 'email', exact: true }).count(), 0);
    await full.context.close();
  });

  test('the load failure replaces the editor', async () => {
    const { context, page } = await parts({ part: 'playbook' }, { failures: { list_pathways: 'Error: database is locked' } });
    await page.getByText("We couldn't load Harbour Oils's emails.").waitFor();
    assert.match(await page.locator('.pb-error').textContent(), /Reopening this tab in a moment usually works\. database is locked$/);
    await context.close();
  });
});

describe('the opt-out line and the footer', () => {
  test('no opt-out marker: an empty field; an absent footer shows the default, a stored "" an empty field', async () => {
    const { context, page } = await parts({ part: 'fields', mailbox: 'Sales@Harbour.test' }, { settings: { outreach_opt_out: 'old line' } });
    assert.equal(await page.getByPlaceholder('Leave empty to send none').inputValue(), '');
    const footer = page.getByPlaceholder('Leave empty to send no footer');
    await page.waitForFunction(() => !document.querySelector('[placeholder="Leave empty to send no footer"]').disabled);
    assert.equal(await footer.inputValue(), 'If you would rather not hear from me again, just reply "stop" and I won\'t write again.');
    await page.getByText('Footer on every email from sales@harbour.test').waitFor();
    await context.close();

    const stored = await parts({ part: 'fields', mailbox: 'sales@harbour.test' }, { settings: { 'outreach_footer:sales@harbour.test': '', outreach_opt_out: 'Reply stop.', outreach_opt_out_set: '1' } });
    await stored.page.waitForFunction(() => !document.querySelector('[placeholder="Leave empty to send no footer"]').disabled);
    assert.equal(await stored.page.getByPlaceholder('Leave empty to send no footer').inputValue(), '');
    assert.equal(await stored.page.getByPlaceholder('Leave empty to send none').inputValue(), 'Reply stop.');
    await stored.context.close();
  });

  test('each save failure shows its text', async () => {
    const { context, page } = await parts({ part: 'fields', mailbox: 'sales@harbour.test' }, { failures: { set_setting: 'Error: read-only' } });
    const opt = page.getByPlaceholder('Leave empty to send none');
    await opt.fill('Reply stop.');
    await opt.blur();
    await toast_seen(page, "Couldn't save that: read-only");
    await page.waitForFunction(() => !document.querySelector('[placeholder="Leave empty to send no footer"]').disabled);
    const footer = page.getByPlaceholder('Leave empty to send no footer');
    await footer.fill('Harbour Oils Ltd, 1 Quay St.');
    await footer.blur();
    await toast_seen(page, "Couldn't save the footer: read-only");
    await context.close();
  });
});
