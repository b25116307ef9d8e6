// The gallery: every screen of the desk in the real window, light, dark and at the window's
// smallest size, as PNG files with an index.html that shows them side by side. A tool for looking,
// not a test: it fails only when a screen cannot be reached. `make shots` runs it with the desk's
// test build and the test kit's servers (Dovecot with a few mails, the SMTP relay, the vendor's
// cloud with two agents and their buyers, the relay, the loopback Google), and real outreach: the
// sequences are drafted and started, one buyer answers, one address bounces, and an outside AI asks
// for a batch through the official MCP SDK client.
import { spawn } from 'node:child_process';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  add_account_by_bridge,
  call,
  click,
  cloud_routes,
  display,
  mcp_session,
  opened_urls,
  present,
  reload,
  run,
  sending_window_start,
  sign_in_to_cloud,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  until,
  wd,
} from './kit.mjs';
import * as kit from './kit.mjs';

const OUT = resolve(process.argv[2] ?? fileURLToPath(new URL('../../build/shots', import.meta.url)));
const WIDE = { width: 1320, height: 860 };
const SMALL = { width: 940, height: 600 };

const OLIVE = 'd5000000-0000-4000-8000-000000000005';
const HARBOUR = 'd6000000-0000-4000-8000-000000000006';
const ACCOUNT = { email: 'owner@olives.test', password: 'gallery-pw-7Qx' };
const BUYERS = [
  ['anna@ruizdeli.test', 'Anna Ruiz', 'Ruiz Deli', 'ES', OLIVE],
  ['orders@bistronine.test', 'Marc Weber', 'Bistro Nine', 'DE', OLIVE],
  ['buying@cornerdeli.test', '', 'Corner Deli', 'FR', OLIVE],
  ['hello@finefoodhall.test', 'Lena Berg', 'Fine Food Hall, a very long company name that has to wrap', 'SE', OLIVE],
  ['shop@harbourfoods.test', 'Tom Reid', 'Harbour Foods', 'GB', HARBOUR],
  ['info@quaymarket.test', '', 'Quay Market', 'IE', HARBOUR],
];
const SEED = {
  account: { ...ACCOUNT, user_id: 'user-gallery' },
  agents: [
    { id: OLIVE, name: 'Olive Press', status: 'active', charter_config: { icp: { markets: ['Spain', 'Germany', 'France'] } } },
    { id: HARBOUR, name: 'Harbour Oils', status: 'active', charter_config: { icp: { markets: ['Ireland'] } } },
  ],
  leads_app: BUYERS.map(([email, name, company, country, agent_id], i) => ({
    id: `gal-${i}`,
    agent_id,
    company,
    country,
    buyer_type: i % 2 ? 'restaurant' : 'delicatessen',
    fit_reason: 'Lists olive oils from small presses on its shelves and asks for samples in its newsletter.',
    public_contact: { email, name },
    status: 'client_approved',
    contact_status: 'verified',
    mailbox: 'deliverable',
    outreach_ready: true,
    released_to_outreach: true,
    created_at: `2026-12-0${i + 1}T09:00:00Z`,
  })),
  counts: [
    { agent_id: OLIVE, researched: 40, qualified: 4, held_for_next_week: 0, no_published_address: 2 },
    { agent_id: HARBOUR, researched: 12, qualified: 2, held_for_next_week: 0, no_published_address: 0 },
  ],
};
const PLAYBOOK = [
  { step: 1, day_offset: 1, subject: 'olive oil for {{company}}', body: 'Hello {{first_name}},\n\nWe press olive oil near Sfax, from our own groves. Would a sample tin help you judge it?\n\nBest,\nSam' },
  { step: 2, day_offset: 5, subject: 'a sample tin', body: 'Hello,\n\nA sample tin is ready to post this week.\n\nBest,\nSam' },
  { step: 3, day_offset: 12, subject: 'leaving it here', body: 'Hello,\n\nI will leave it here. The offer of a tin stands.\n\nBest,\nSam' },
];
const ONE_EMAIL = [{ step: 1, day_offset: 1, subject: 'oil for {{company}}', body: 'Hello,\n\nOne tin of our oil, free, if you would like to try it.\n\nBest,\nSam' }];

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
const encoded = (s) => `=?UTF-8?B?${b64(s)}?=`;
const date_of = (ms) => new Date(ms).toUTCString().replace('GMT', '+0000');
function mail({ from, subject, body, when, id, parts = null }) {
  const head = [`From: ${from}`, `To: ${ACCOUNT.email}`, `Subject: ${subject}`, `Message-ID: <${id}@gallery.test>`, `Date: ${date_of(when)}`, 'MIME-Version: 1.0'];
  if (!parts) return [...head, 'Content-Type: text/plain; charset=utf-8', 'Content-Transfer-Encoding: base64', '', b64(body), ''].join('\r\n');
  const lines = [...head, 'Content-Type: multipart/mixed; boundary="gal"', '', '--gal', 'Content-Type: text/plain; charset=utf-8', 'Content-Transfer-Encoding: base64', '', b64(body)];
  for (const p of parts)
    lines.push('--gal', `Content-Type: ${p.type}; name="${p.name}"`, `Content-Disposition: attachment; filename="${p.name}"`, 'Content-Transfer-Encoding: base64', '', b64(p.text));
  lines.push('--gal--', '');
  return lines.join('\r\n');
}
const NOW = Date.now();
const INBOX = [
  mail({
    id: 'jp-1',
    from: `${encoded('山田 花子')} <hanako@kyoto-foods.test>`,
    subject: encoded('お見積りのお願い：オリーブオイル 40 ケース 🫒'),
    body: 'サム様\n\nいつもお世話になっております。京都フーズの山田です。\nオリーブオイル 40 ケースのお見積りをお願いできますでしょうか。🫒✨\n\n한국 지점에서도 관심이 있습니다. 谢谢！\n\n山田 花子',
    when: NOW - 40 * 60_000,
  }),
  mail({
    id: 'price-1',
    from: 'Marc Weber <orders@bistronine.test>',
    subject: 'Price for 40 cases of olive oil?',
    body: 'Hello Sam,\n\nCould you send me your price for 40 cases of the 5 litre tins, delivered to Berlin?\n\nThanks,\nMarc',
    when: NOW - 3 * 3600_000,
  }),
  mail({
    id: 'att-1',
    from: 'Tin Supplies <office@tinsupplies.test>',
    subject: 'Invoice 2291 and the label files',
    body: 'Hello,\n\nPlease find the invoice and the label files attached.\n\nRegards,\nTin Supplies',
    when: NOW - 26 * 3600_000,
    parts: [
      { name: 'invoice-2291.pdf', type: 'application/pdf', text: '%PDF-1.4\n% not a real pdf\n' },
      { name: 'labels.zip', type: 'application/zip', text: 'PK not a real zip' },
      { name: 'label-printer-setup.exe', type: 'application/octet-stream', text: 'MZ not a real program' },
    ],
  }),
  mail({
    id: 'news-1',
    from: 'Food Trade Weekly <news@foodtrade.test>',
    subject: 'The weekly roundup: olive oil prices, trade fairs and more',
    body: 'This week: prices at origin, the spring fairs, and what buyers ask for.\n\nUnsubscribe at any time.',
    when: NOW - 50 * 3600_000,
  }),
  mail({
    id: 'rcpt-1',
    from: 'Parcel Post <noreply@parcelpost.test>',
    subject: 'Your receipt for shipment 88214',
    body: 'Thank you. Your receipt for shipment 88214 is below.',
    when: NOW - 4 * 86_400_000,
  }),
];


// ---- taking pictures ----

const shots = [];
/** Waits for the page's fonts, so that the picture shows the faces it uses. */
const settle = () => until('the fonts', () => run('return document.fonts.status === "loaded"'));
const window_size = (s) => wd('POST', `/session/${kit.session}/window/rect`, s);
// The window's pixels as the X server holds them. (WebKit's WebDriver screenshot stops answering
// once the scheduler's events reach the page every two seconds.)
const CAPTURE = fileURLToPath(new URL('./x_capture.py', import.meta.url));
async function png(file) {
  const r = await wd('GET', `/session/${kit.session}/window/rect`);
  await new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/python3', [CAPTURE, join(OUT, file), ...[r.x, r.y, r.width, r.height].map(String)], {
      env: { ...process.env, DISPLAY: display() },
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`capturing ${file} ended with ${code}`))));
  });
}
/** One screen as it stands: light and dark at the usual size, and light at the smallest. */
async function shot(name, title) {
  for (const theme of ['light', 'dark']) {
    await run('document.documentElement.setAttribute("data-theme", arguments[0])', [theme]);
    await settle();
    await png(`${name}-${theme}.png`);
  }
  await run('document.documentElement.setAttribute("data-theme", "light")');
  await window_size(SMALL);
  await until('the small window', async () => (await run('return window.innerWidth')) <= SMALL.width);
  await settle();
  await png(`${name}-small.png`);
  await window_size(WIDE);
  await until('the usual window', async () => (await run('return window.innerWidth')) > SMALL.width);
  await settle();
  shots.push({ name, title });
  console.log(`shot ${name}`);
}
async function write_index() {
  const cell = (s, v) => `<figure><a href="${s.name}-${v}.png"><img src="${s.name}-${v}.png" loading="lazy"></a><figcaption>${v}</figcaption></figure>`;
  const rows = shots
    .map((s) => `<section id="${s.name}"><h2>${s.title}</h2><div class="row">${['light', 'dark', 'small'].map((v) => cell(s, v)).join('')}</div></section>`)
    .join('\n');
  const toc = shots.map((s) => `<a href="#${s.name}">${s.title}</a>`).join(' · ');
  await writeFile(
    join(OUT, 'index.html'),
    `<!doctype html><meta charset="utf-8"><title>TavenoDesk screens</title><style>
body{font:14px system-ui,sans-serif;margin:20px;background:#f4f4f6;color:#16161a}
nav{margin-bottom:20px;line-height:1.8}.row{display:flex;gap:12px;align-items:flex-start}
figure{margin:0;flex:1}img{width:100%;border:1px solid #ccc;background:#fff}figure:last-child{flex:.72}
figcaption{font-size:12px;color:#666}h2{font-size:16px;margin:28px 0 8px}</style>
<h1>TavenoDesk, every screen in the real window</h1><nav>${toc}</nav>${rows}`,
  );
}

// ---- moving around ----

const click_js = (selector) => run('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;', [selector]);
const press = (label, scope = 'body') =>
  until(`the button "${label}"`, () =>
    run(
      'const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);' +
        'if (!b) return false; b.scrollIntoView({ block: "center" }); b.click(); return true;',
      [label, scope],
    ),
  );
const press_starting = (start, scope = 'body') =>
  until(`the button "${start}…"`, () =>
    run(
      'const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim().startsWith(arguments[0]) && !x.disabled);' +
        'if (!b) return false; b.click(); return true;',
      [start, scope],
    ),
  );
const tab = (name) =>
  until(`the tab ${name}`, () =>
    run('const t = [...document.querySelectorAll("[role=tab]")].find((x) => x.textContent.trim().startsWith(arguments[0])); if (!t) return false; t.click(); return true;', [name]),
  );
const view = async (id, screen) => {
  await until(`the view ${id}`, () => click_js(`.nav-item[data-view="${id}"]`));
  if (screen) await until(`the screen ${screen}`, () => present(`[data-screen="${screen}"]`), 60_000);
};
const open_row = (text) =>
  until(`the row of ${text}`, () =>
    run('const r = [...document.querySelectorAll(".mrow")].find((x) => x.textContent.includes(arguments[0])); if (!r) return false; r.click(); return true;', [text]),
  );
const to_top = () => run('for (const el of document.querySelectorAll("*")) if (el.scrollTop) el.scrollTop = 0;');
/** The assistant page's link to `target`, its folds opened first. */
async function page_link(target) {
  await view('moxel');
  await until(`the link to ${target}`, () =>
    run(
      'for (const h of document.querySelectorAll(".ap-sec-head[aria-expanded=false]")) h.click();' +
        'const a = document.querySelector(`.ap-link[data-target="${arguments[0]}"]`); if (!a) return false; a.click(); return true;',
      [target],
    ),
  );
}
const sequences = async () => (await call('list_sequences')) ?? [];
const sequence_of = async (email) => (await sequences()).find((s) => s.lead_email === email);

async function open_agent(id, tab_name) {
  await view('agents');
  if (await present('[data-screen="AgentDetailView"]')) await press_starting('← Agents');
  await until('the agent card', () => present(`.ag-card[data-agent="${id}"]`), 90_000);
  await click_js(`.ag-card[data-agent="${id}"]`);
  await until('the agent detail', () => present('[data-screen="AgentDetailView"]'));
  if (tab_name) await tab(tab_name);
}

// ---- the gallery ----

async function gallery(servers) {
  // Before any inbox.
  await until('the welcome screen', () => present('[data-screen="WelcomeScreen"]'), 60_000);
  await shot('welcome', 'Welcome, before any inbox');
  await press('Add your inbox');
  await until('the add-inbox dialog', () => present('[role="dialog"]'));
  await press('Other', '[role="dialog"]');
  await shot('add-inbox', 'Add-inbox dialog');
  await run('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  await click_js('.ad-backdrop');

  // The inbox, synced from Dovecot.
  const account = await add_account_by_bridge(servers, { name: 'Olive Press' });
  await call('sync_account', { accountId: account, folder: 'INBOX' });
  for (const [key, value] of [
    ['full_name', 'Sam Diaz'],
    ['outreach_from', servers.user],
    ['moxel_selfcritique', '0'],
    ['onboarding_dismissed', '1'],
  ])
    await call('set_setting', { key, value });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
  await view('mail');
  await until('the rows', async () => (await run('return document.querySelectorAll(".mrow").length')) >= 5, 90_000);
  await open_row('お見積り');
  await until('the Japanese mail in the reader', async () => (await text_of('.rd-subject'))?.includes('お見積り'), 30_000);
  await shot('mail-reader-cjk', 'Inbox, split by kind, and a Japanese mail with emoji in the reader');
  await open_row('Invoice 2291');
  await until('the attachment panel', () => present('.att-panel .att-file'), 30_000);
  await shot('mail-reader-attachments', 'A mail with attachments, one of them high-risk');
  await view('todos');
  await settle();
  await shot('todos', 'To-dos');
  await click_js('button.compose');
  await until('the compose window', () => present('section.cw .rte-area'), 30_000);
  await shot('compose', 'Compose window');
  await click_js('section.cw .cw-x');
  await until('the compose window closed', async () => !(await present('section.cw')));
  await view('drafts', 'DraftsView');
  await shot('drafts', 'Drafts');

  // Settings, each tab.
  await click('[aria-label="Settings"]');
  await until('settings', () => present('[data-screen="SettingsView"]'));
  for (const [t, name] of [
    ['Profile', 'settings-profile'],
    ['General', 'settings-general'],
    ['View', 'settings-view'],
    ['Accounts', 'settings-accounts'],
    ['MCP', 'settings-mcp'],
  ]) {
    await press(t, '[role="tablist"]');
    await to_top();
    await shot(name, `Settings, ${t}`);
  }

  // The assistant and the workspace screens it links to.
  await view('moxel');
  await until('the assistant page', () => present('[data-screen="AssistantPage"]'), 30_000);
  await shot('assistant', 'The assistant page');
  await page_link('people');
  await until('the people view', () => present('[data-screen="PeopleView"]'), 30_000);
  await shot('people', 'People');
  await page_link('notes');
  await until('notes', () => present('[data-screen="NotesView"]'), 30_000);
  await shot('notes', 'Notes, before Joplin is connected');
  for (const [t, name] of [
    ['Templates', 'notes-templates'],
    ['Files', 'notes-files'],
  ]) {
    if (await tab(t).then(() => true, () => false)) await shot(name, `Notes, ${t}`);
  }
  await page_link('rules');
  await until('automations', () => present('[data-screen="AutomationsView"]'), 30_000);
  await call('save_rule', {
    input: { id: null, name: 'Newsletters', match_field: 'from', match_op: 'contains', match_value: 'news@', action: 'mark_read', action_arg: '', enabled: true },
  }).catch(() => undefined);
  for (const [t, name] of [
    ['Rules', 'auto-rules'],
    ['Scheduled', 'auto-scheduled'],
    ['Snoozed', 'auto-snoozed'],
    ['Out of office', 'auto-ooo'],
    ['Send as', 'auto-aliases'],
  ]) {
    await tab(t);
    await settle();
    await shot(name, `Automations, ${t}`);
  }
  await view('opportunities', 'OpportunitiesView');
  await shot('opportunities', 'Opportunities');

  // The calendar, signed in to the loopback Google, with a few events.
  await view('cal');
  await shot('calendar-signin', 'Calendar with the Google sign-in card');
  await press('Sign in with Google');
  const url = await until('the sign-in page', async () => (await opened_urls()).find((u) => u.includes('code_challenge=')));
  const { redirect } = await servers.request({ op: 'google_authorize', url });
  await fetch(redirect).then((r) => r.text());
  await until('the calendar grid', () => present('.cal-title'), 60_000);
  const calendars = await until('the Google calendars', async () => {
    const list = await call('gcal_calendars').catch(() => null);
    return list && list.length ? list : null;
  });
  const day = new Date();
  day.setHours(0, 0, 0, 0);
  const at = (d, h, m = 0) => Math.floor((day.getTime() + d * 86_400_000 + (h * 60 + m) * 60_000) / 1000);
  for (const [d, h, len, summary, location] of [
    [0, 10, 60, 'Tasting with Ruiz Deli', 'Calle Mayor 4, Madrid'],
    [1, 14, 90, 'Call with the tin supplier about the spring labels and the new printer', ''],
    [2, 9, 30, 'Sample tins to the post', ''],
    [3, 11, 120, 'Trade fair stand build', 'Hall 7'],
  ])
    await call('gcal_create_event', {
      calendarId: calendars[0].url,
      summary,
      description: '',
      location,
      startTs: at(d, h),
      endTs: at(d, h) + len * 60,
      attendees: [],
      addMeet: false,
      colorId: '',
      allDay: false,
    });
  await view('home');
  await view('cal');
  await until('the events', () => present('.cal-chip, .cal-block'), 60_000);
  await shot('calendar-month', 'Calendar, month');
  await press('Week');
  await settle();
  await shot('calendar-week', 'Calendar, week');
  await press_starting('Event');
  await until('the event editor', () => present('[data-overlay="event-editor"]'));
  await shot('event-editor', 'Event editor');
  await click_js('[data-overlay="event-editor"]');
  await press('Cancel', '[data-overlay="event-editor"]').catch(() => undefined);

  // The agents, their buyers, playbooks and outreach.
  await servers.request({ op: 'relay_answers', feature: 'reply-kind', texts: Array(6).fill('{"kind":"yes","when":null}') });
  await servers.request({ op: 'relay_answers', feature: 'draft', texts: Array(3).fill('Thank you for asking. I will send our price list today.') });
  await servers.request({ op: 'relay_answers', feature: 'bounce-advice', texts: ['The receiving server says this mailbox does not exist. Remove this lead.'] });
  await sign_in_to_cloud(ACCOUNT);
  await until('the buyers', async () => ((await call('list_leads')) ?? []).length === BUYERS.length, 120_000);
  await until('the relay credential', async () => (await call('ai_has_key', { provider: 'relay' })) === true, 60_000);
  for (const [agent, touches] of [
    [OLIVE, PLAYBOOK],
    [HARBOUR, ONE_EMAIL],
  ]) {
    await call('save_pathway', { key: 'general', label: 'General', description: '', sort: 0, agentId: agent });
    await call('save_outreach_templates', { pathwayKey: 'general', touches, agentId: agent });
  }
  await view('agents', 'AgentsView');
  await until('the agent cards', () => present(`.ag-card[data-agent="${HARBOUR}"]`), 90_000);
  await shot('agents', 'Agents');
  await open_agent(OLIVE);
  await until('the overview', () => present('.ag-overview'), 60_000);
  await shot('agent-overview', 'An agent, overview');
  await tab('Buyers');
  await until('the buyers table', () => present('.by-table'), 60_000);
  await shot('agent-buyers', 'An agent, buyers table');
  await click_js('.by-row:not(.by-header)');
  await until('a buyer open', () => present('.by-detail'));
  await shot('agent-buyer-detail', 'An agent, one buyer open');
  await press_starting('Import contacts');
  await until('the import dialog', () => present('[data-screen="LeadImportDialog"]'));
  await shot('lead-import', 'Lead import');
  await press('Cancel', '[data-screen="LeadImportDialog"]').catch(() => click_js('[data-screen="LeadImportDialog"] .o-btn-quiet'));
  await tab('Tuning');
  await until('the playbook editor', () => present('[data-screen="PlaybookEditor"] .pb-email'), 60_000);
  await click_js('[data-screen="PlaybookEditor"] .pb-fold');
  await run('document.querySelector("[data-screen=PlaybookEditor]").scrollIntoView()');
  await shot('agent-playbook', 'An agent, tuning: the playbook editor with its day pills');
  await tab('Outreach');
  await until('the conversation list', () => present('[data-screen="ConversationList"]'), 60_000);
  await shot('outreach-first-run', 'Outreach tab before anything is drafted');

  // Draft all and start all, for both agents.
  for (const agent of [OLIVE, HARBOUR]) {
    await open_agent(agent, 'Outreach');
    await until('the conversation list', () => present('[data-screen="ConversationList"]'), 60_000);
    await press_starting('✦ Draft all (', '.oq-bar');
    // Drafting is done when the bar offers to start what it wrote.
    const start_all = () =>
      run('return [...document.querySelectorAll(".oq-bar button")].some((b) => /^▶ Start all \\([1-9]/.test(b.textContent.trim())) && !document.querySelector(".oq-progress")');
    await until('the drafts', start_all, 180_000);
    if (agent === OLIVE) {
      await until('the drafts listed', () => present('.oq-row'), 60_000);
      await shot('outreach-drafts', 'Outreach: the conversation list with its drafts');
      await click_js('.oq-row input[type=checkbox]');
      await click_js('.oq-row + .oq-row input[type=checkbox]');
      await shot('outreach-selection', 'Outreach: two ticked, the bulk bar');
      await press('Clear', '.oq-selection');
      await click_js('.oq-row .oq-row-open');
      await until('a sequence card', () => present('.oq-card'));
      await click_js('.oq-card .oq-fold');
      await shot('outreach-sequence', 'Outreach: one sequence card, its emails open');
      await press_starting('‹ All conversations');
    }
    await until('the drafts again', start_all, 60_000);
    await press_starting('▶ Start all (', '.oq-bar');
    await until('every draft started', async () => !(await sequences()).some((s) => s.agent_id === agent && s.status === 'draft'), 60_000);
  }
  await until('the first touches sent', async () => {
    const started = (await sequences()).filter((s) => s.status !== 'draft');
    return started.length > 0 && started.every((s) => s.touches.some((t) => t.status === 'sent'));
  }, 300_000);

  // A reply from the first buyer written to, and a bounce from the second.
  const written = (await sequences()).filter((s) => s.agent_id === OLIVE && s.touches.some((t) => t.status === 'sent'));
  const [answering, dead] = [written[0].lead_email, written[1].lead_email];
  // Mail within two minutes of a send counts as an automatic answer, so these are dated later.
  const after_send = (seq, seconds) => date_of((seq.touches.find((t) => t.step === 1).sent_at + seconds) * 1000);
  const deliveries = (await servers.request({ op: 'deliveries' })).deliveries;
  const touch_id = (email) => /^Message-ID:\s*(\S+)/im.exec(deliveries.find((d) => d.recipient === email)?.message ?? '')?.[1];
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: [
      `From: ${written[0].lead_name || 'A buyer'} <${answering}>`,
      `To: ${servers.user}`,
      `Subject: Re: olive oil for ${written[0].lead_company}`,
      `In-Reply-To: ${touch_id(answering)}`,
      'Message-ID: <reply-anna@gallery.test>',
      `Date: ${after_send(written[0], 180)}`,
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Hello Sam, could you send me your price list and the sizes of your tins? Thanks.',
      '',
    ].join('\r\n'),
  });
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: [
      'From: Mail Delivery System <MAILER-DAEMON@mx.gallery.test>',
      `To: ${servers.user}`,
      'Subject: Undelivered Mail Returned to Sender',
      'Message-ID: <dsn-gallery@mx.gallery.test>',
      `Date: ${after_send(written[1], 240)}`,
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8',
      '',
      `Your message could not be delivered to ${dead}.`,
      `<${dead}>: host mx.gallery.test said: 550 5.1.1 <${dead}>: Recipient address rejected: User unknown`,
      '',
    ].join('\r\n'),
  });
  // The engine reads them on its own passes; a screen it has not reached yet is left out.
  const reached = (what, status, email) =>
    until(what, async () => (await sequence_of(email))?.status === status, 300_000).then(
      () => true,
      () => (console.warn(`not reached: ${what}`), false),
    );
  const got_reply = await reached('the reply', 'replied', answering);
  const got_bounce = await reached('the bounce', 'bounced', dead);
  await open_agent(OLIVE, 'Overview');
  await tab('Outreach');
  await until('the conversation list', () => present('.oq-row'), 60_000);
  await shot('outreach-list', 'Outreach: the conversations, grouped by what they need');
  if (got_reply) {
    const replied = await sequence_of(answering);
    await click_js(`.oq-row[data-sequence="${replied.id}"] .oq-row-open`);
    await until('the reply card', () => present(`#seq-${replied.id}`));
    await press('▸ Read the reply', `#seq-${replied.id}`).catch(() => undefined);
    await until('the reply read', () => present(`#seq-${replied.id} .oq-reader, #seq-${replied.id} .oq-reader-note`), 60_000).catch(() => undefined);
    await shot('outreach-reply', 'Outreach: a reply card with its hand-off');
    await press_starting('‹ All conversations');
  }
  if (got_bounce) {
    const bounced = await sequence_of(dead);
    await click_js(`.oq-row[data-sequence="${bounced.id}"] .oq-row-open`);
    await until('the bounce card', () => present(`#seq-${bounced.id} .oq-bounce`), 60_000);
    await shot('outreach-bounce', 'Outreach: a bounced address');
    await press_starting('‹ All conversations');
  }

  // The pipeline review, scripted for the waiting buyers.
  const leads = (await call('list_leads')) ?? [];
  const waiting = leads.filter((l) => l.agent_id === OLIVE).slice(2, 4);
  await servers.request({
    op: 'relay_answers',
    feature: 'pipeline-review',
    texts: [JSON.stringify(waiting.map((l, i) => ({ lead_id: l.id, action: i ? 'stop' : 'start', why: i ? 'Two emails and no answer; a third is unlikely to land.' : 'A good fit who has not been written to yet.' })))],
  });
  await press_starting('✦ Ask ');
  await until('the review', () => present('[data-part="pipeline-review"]'), 60_000).catch(() => undefined);
  await to_top();
  await shot('pipeline-review', 'Outreach: the pipeline review');

  // Second runs: Harbour's one-email sequences are finished and nobody answered.
  await until('Harbour done', async () => (await sequences()).filter((s) => s.agent_id === HARBOUR && s.status === 'done').length > 0, 120_000).catch(() => undefined);
  await open_agent(HARBOUR, 'Outreach');
  await until('the second-run panel', () => present('.oq-second-runs'), 60_000).catch(() => undefined);
  await shot('outreach-second-runs', 'Outreach: second runs for buyers who never answered');
  await press('Write to them again', '.oq-second-runs').catch(() => undefined);
  await until('the example', () => present('.oq-second-runs.open'), 60_000).catch(() => undefined);
  await shot('outreach-second-runs-open', 'Outreach: a second run, its example');

  // An outside AI asks for a batch; Home shows the request.
  await call('mcp_set_send_enabled', { enabled: true });
  const drafted = await mcp_session(
    ['new1@farm.test', 'new2@mill.test', 'new3@press.test'].map((to, i) => ({
      op: 'callTool',
      name: 'create_draft',
      arguments: { to, subject: ['Spring samples for the farm', 'Spring samples for the mill', 'A long subject line about spring samples that has to wrap on a small window'][i], body: 'Hello,\n\nOur spring samples are ready to post.\n\nBest,\nSam' },
    })),
  );
  const ids = drafted.slice(1).map((d) => JSON.parse(d.result.content[0].text).draft_id);
  await mcp_session([{ op: 'callTool', name: 'request_batch_send', arguments: { draft_ids: ids, label: 'Spring samples' } }]);
  await view('home', 'HomeView');
  await tab('Today');
  await until('the batch request', () => present('.oq-batch.request'), 60_000);
  await shot('home-today', 'Home, today: a send-batch request and what needs you');
  await press('Review the list', '.oq-batch.request');
  await until('the list', () => present('.oq-batch.request .oq-batch-item'));
  await shot('home-batch-list', 'Home: the batch request, its list open');
  await tab('Booth');
  await until('the booth', () => present('[data-tab="booth"]'));
  await shot('home-booth', 'Home, booth');
}

await rm(OUT, { recursive: true, force: true });
await mkdir(OUT, { recursive: true });
const seed_file = join(tmpdir(), `gallery-seed-${process.pid}.json`);
await writeFile(seed_file, JSON.stringify(SEED));
const servers = await start_test_servers(['--smtp', '--relay', '--google', '--cloud', seed_file]);
let failed = null;
try {
  for (const message of INBOX) await servers.request({ op: 'save', folder: 'INBOX', message });
  const start = sending_window_start(Date.now());
  const extra_args = ['--scheduler-period=2'];
  if (start) extra_args.push(`--clock-start=${start.toISOString().replace(/\.\d{3}Z$/, 'Z')}`);
  await start_desk({
    trust_anchor: servers.ca_file,
    http_routes: [...cloud_routes(servers.cloud), ...servers.google_hosts.map((h) => [h, servers.google_port])],
    extra_args,
  });
  await window_size(WIDE);
  await gallery(servers);
} catch (e) {
  failed = e;
  console.error('the gallery stopped:', e);
  await png('where-it-stopped.png').catch(() => undefined);
} finally {
  await write_index();
  await stop_desk();
  await servers.stop();
  await rm(seed_file, { force: true });
}
console.log(`${shots.length} screens in ${join(OUT, 'index.html')}`);
if (failed) process.exitCode = 1;
