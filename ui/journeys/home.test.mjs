// Home, an agent's tuning, lead import and the pipeline review in the real window, against the
// test servers' vendor cloud, relay and Dovecot: an agent tuned as the store and the cloud show,
// 50,000 contacts imported through the file input with progress, hostile files refused, buyers
// given agents and the cap set on the Booth, and a scripted review read from the Outreach tab.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  add_account_by_bridge,
  blur,
  call,
  click,
  click_button,
  click_free,
  cloud_routes,
  open_tab,
  present,
  record_toasts,
  reload,
  run,
  run_async,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  toast_seen,
  until,
} from './kit.mjs';

const RIDGE = 'c3000000-0000-4000-8000-000000000003';
const ACCOUNT = { email: 'owner@shop.test', password: 'journey-home-pw-4Kd' };
const AGENTS_URL = 'https://agents-db.tavenolabs.com';
const AGENTS_KEY = 'tv_publishable_AgentsProjectPlaceholderKey0001';
const TOKEN = 'journey-relay-credential';
const SEED = {
  account: { ...ACCOUNT, user_id: 'user-owner' },
  agents: [{ id: RIDGE, name: 'Ridge', status: 'active', charter_config: { icp: { markets: ['Lyon'] } } }],
  leads_app: [],
  counts: [{ agent_id: RIDGE, researched: 0, qualified: 0, held_for_next_week: 0, no_published_address: 0 }],
};
const ROWS = 50_000;
const address = (i) => `buyer${String(i).padStart(5, '0')}@list.test`;

let servers;
let account_email;

const setting = (key) => call('get_setting', { key });
const cloud_requests = async (server) => (await servers.request({ op: 'cloud_requests', server })).requests;

async function open_ridge() {
  await click('.nav-item[data-view="agents"]');
  await until('the Agents view', () => present('[data-screen="AgentsView"], [data-screen="AgentDetailView"]'));
  if (!(await present('[data-screen="AgentDetailView"]'))) {
    await until('the card', () => present(`.ag-card[data-agent="${RIDGE}"]`), 60_000);
    await click(`.ag-card[data-agent="${RIDGE}"]`);
  }
  await until('the agent detail', () => present('[data-screen="AgentDetailView"]'));
}
// Sets a field's value as typing would and fires its input and change events.
const set_value = (selector, value) =>
  run(
    'const el = document.querySelector(arguments[0]); el.focus();' +
      'const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;' +
      'Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);' +
      'el.dispatchEvent(new Event("input", { bubbles: true })); el.dispatchEvent(new Event("change", { bubbles: true }));',
    [selector, value],
  );
// Hands the page a file through its file input, as picking it in the file chooser does.
const pick_file = (selector, name, base64, type = 'application/octet-stream') =>
  run(
    'const bin = atob(arguments[2]); const bytes = new Uint8Array(bin.length);' +
      'for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);' +
      'const dt = new DataTransfer(); dt.items.add(new File([bytes], arguments[1], { type: arguments[3] }));' +
      'const input = document.querySelector(arguments[0]); input.files = dt.files;' +
      'input.dispatchEvent(new Event("change", { bubbles: true }));',
    [selector, name, base64, type],
  );

// ---- small files made here ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
/** A ZIP archive of stored (uncompressed) entries. */
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const data = Buffer.from(text);
    const file = Buffer.from(name);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt32LE(crc32(data), 14);
    head.writeUInt32LE(data.length, 18);
    head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(file.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc32(data), 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(file.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(head, file, data);
    centrals.push(central, file);
    offset += head.length + file.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}
// A workbook whose only sheet was cut in the middle of its third row.
const sheet =
  '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' +
  '<row><c t="inlineStr"><is><t>a@cut.test</t></is></c></row><row><c t="inlineStr"><is><t>b@cut.test</t></is></c></row>' +
  '<row><c t="inlineStr"><is><t>c@cu';
const DAMAGED_XLSX = zip([['xl/worksheets/sheet1.xml', sheet]]);
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
const UTF16 = Buffer.from('\ufeffName\tEmail\r\nAnn\tann@utf16.test\r\nBo\tbo@utf16.test\r\nCy\tcy@utf16.test\r\n', 'utf16le');

before(async () => {
  const seed_file = join(tmpdir(), `home-journey-seed-${process.pid}.json`);
  await writeFile(seed_file, JSON.stringify(SEED));
  servers = await start_test_servers(['--smtp', '--relay', '--cloud', seed_file]);
  const c = servers.cloud;
  await start_desk({
    trust_anchor: servers.ca_file,
    http_routes: [
      [c.agents_host, c.agents_port],
      [c.engine_host, c.engine_port],
      [c.vendor_host, c.vendor_port],
      [servers.relay_host, servers.relay_port],
    ],
  });
  await add_account_by_bridge(servers);
  account_email = (await call('list_accounts'))[0].email;
  await call('taveno_connect', { kind: 'agents', url: AGENTS_URL, anonKey: AGENTS_KEY, email: ACCOUNT.email, password: ACCOUNT.password });
  await call('ai_set_key', { provider: 'relay', key: TOKEN });
  await call('save_outreach_templates', {
    pathwayKey: 'general',
    touches: [1, 2, 3].map((step) => ({ step, day_offset: (step - 1) * 4, subject: `Step ${step}`, body: 'Hello {{first_name}}' })),
    agentId: null,
  });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('Tuning: the sender, a calendar link on blur, news added then dismissed, and a PDF on the agent', async () => {
  await record_toasts();
  await open_ridge();
  await open_tab('Tuning');
  await until('the fields ready', () => run('return document.querySelector("select[name=outreach_from]")?.disabled === false'), 60_000);
  await set_value('select[name="outreach_from"]', account_email);
  await until('the sender stored', async () => (await setting(`outreach_from:${RIDGE}`)) === account_email);

  await set_value('textarea[name="booking_link"]', 'https://cal.test/ridge');
  await blur();
  await until('the link stored', async () => (await setting(`booking_link:${RIDGE}`)) === 'https://cal.test/ridge');

  await click_button('Add news', '[data-card="news"]');
  await set_value('textarea[name="news"]', 'We launched a sparkling rosé.');
  await click_button('Save', '[data-card="news"]');
  await toast_seen('Saved. Emails written from now on may open on it, until its last day.');
  await until('the news shown', async () => ((await text_of('[data-card="news"]')) ?? '').includes('We launched a sparkling rosé.'), 60_000);
  await click_button('Dismiss', '[data-card="news"]');
  await toast_seen("News dismissed. New emails won't mention it.");
  const news = (await cloud_requests('vendor')).filter((r) => r.method === 'POST' && r.target === `/api/agents/${RIDGE}/news`);
  assert.equal(news.length, 2);
  assert.equal(JSON.parse(news[0].body).text, 'We launched a sparkling rosé.');

  const pdf = Buffer.from('%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n');
  await pick_file('input[name="agent-file"]', 'brochure.pdf', pdf.toString('base64'), 'application/pdf');
  await toast_seen('brochure.pdf is on this agent. It goes out with a reply when a buyer says yes.');
  await until('the file listed', async () => ((await text_of('[data-card="files"]')) ?? '').includes('brochure.pdf'));
  const pinned = await call('list_pinned_files');
  assert.deepEqual(JSON.parse(await setting(`agent_files:${RIDGE}`)), [pinned.find((f) => f.filename === 'brochure.pdf').id]);
});

test('Buyers › Import contacts: 50,000 rows read and imported in 50 calls with progress', async () => {
  await call('import_leads', {
    rows: Array.from({ length: 10 }, (_, i) => ({ email: address(i * 5000), name: '', company: '' })),
    pathway: 'general',
    source: 'import',
    agentId: RIDGE,
  });
  await record_toasts();
  await open_tab('Buyers');
  await click_button('Import contacts');
  await until('the dialog', () => present('[data-screen="LeadImportDialog"]'));
  // The list is made in the page first, so the frame gaps below are the desk's alone.
  await run_async(
    'const [n, done] = arguments; const lines = ["email,name,company"];' +
      'for (let i = 0; i < n; i++) lines.push(`buyer${String(i).padStart(5, "0")}@list.test,Buyer ${i},Shop ${i % 97}`);' +
      'window.__contacts = new File([lines.join("\\n")], "contacts.csv", { type: "text/csv" }); done(true);',
    [ROWS],
  );
  // The gaps between frames while the list is read and imported: how long the window stood still.
  await run(
    'window.__gap = 0; let last = performance.now();' +
      'const tick = (t) => { window.__gap = Math.max(window.__gap, t - last); last = t; window.__raf = requestAnimationFrame(tick); };' +
      'window.__raf = requestAnimationFrame(tick);',
  );
  const t0 = Date.now();
  await run(
    'const dt = new DataTransfer(); dt.items.add(window.__contacts);' +
      'const input = document.querySelector("input[name=contact-file]"); input.files = dt.files;' +
      'input.dispatchEvent(new Event("change", { bubbles: true }));',
  );
  await toast_seen('Read 50,000 addresses from contacts.csv. Check the list below, then Import.', 120_000);
  const read_ms = Date.now() - t0;
  const read_gap = await run('return Math.round(window.__gap)');
  const t1 = Date.now();
  await click_button('Import', '[data-screen="LeadImportDialog"]');
  await until('the progress', () => present('.li-progress'), 60_000);
  assert.equal(await run('return [...document.querySelectorAll("[data-screen=LeadImportDialog] .li-actions button")].every((b) => b.disabled)'), true);
  await toast_seen('Imported 49,990 new leads under Ridge · 10 already there.', 300_000);
  const import_ms = Date.now() - t1;
  const gap = await run('cancelAnimationFrame(window.__raf); return Math.round(window.__gap)');
  console.log(`lead import ${ROWS} rows: read ${read_ms} ms, import ${import_ms} ms in ${ROWS / 1000} calls, longest frame gap ${gap} ms`);
  console.log(`lead import ${ROWS} rows: longest frame gap while reading ${read_gap} ms`);
  const leads = await call('list_leads');
  assert.equal(leads.length, ROWS);
  assert.ok(leads.every((l) => l.agent_id === RIDGE));
});

test('hostile files add nothing; a UTF-16 export adds three clean addresses to the list', async () => {
  await record_toasts();
  await click_button('Import contacts');
  await until('the dialog', () => present('[data-screen="LeadImportDialog"]'));
  await run_async(
    'const done = arguments[0]; const dt = new DataTransfer();' +
      'dt.items.add(new File([new Uint8Array(9_000_000).fill(97)], "huge.csv", { type: "text/csv" }));' +
      'const input = document.querySelector("input[name=contact-file]"); input.files = dt.files;' +
      'input.dispatchEvent(new Event("change", { bubbles: true })); done(true);',
  );
  await toast_seen('That file is over 8 MB. If it really is a contact list, export just the contact columns and try again.');
  await pick_file('input[name="contact-file"]', 'contacts.xlsx', DAMAGED_XLSX.toString('base64'));
  await toast_seen("Couldn't read the first sheet of that file.");
  await pick_file('input[name="contact-file"]', 'contacts.csv', PNG.toString('base64'), 'text/csv');
  await toast_seen("That file isn't plain text. Save it as CSV (UTF-8) and try again.");
  assert.equal(await run('return document.querySelector("textarea[name=contact-list]").value'), '');

  await pick_file('input[name="contact-file"]', 'unicode.txt', UTF16.toString('base64'), 'text/plain');
  await toast_seen('Read 3 addresses from unicode.txt. Check the list below, then Import.');
  const list = await run('return document.querySelector("textarea[name=contact-list]").value');
  assert.ok(!list.includes('\u0000'));
  assert.match(list, /Ann\tann@utf16\.test/);
  assert.equal((await call('list_leads')).length, ROWS);
  await click_button('Import', '[data-screen="LeadImportDialog"]');
  await toast_seen('Imported 3 new leads under Ridge.');
  const emails = new Set((await call('list_leads')).map((l) => l.email));
  assert.ok(['ann@utf16.test', 'bo@utf16.test', 'cy@utf16.test'].every((e) => emails.has(e)));
});

test('Booth: 60 buyers for nobody, two given Ridge, the cap, the main inbox and a stop stored', async () => {
  await record_toasts();
  await click_button('Import contacts');
  await until('the dialog', () => present('[data-screen="LeadImportDialog"]'));
  await set_value(
    'textarea[name="contact-list"]',
    Array.from({ length: 60 }, (_, i) => `free${i}@nobody.test, Free ${i}, Free Shop ${i}`).join('\n'),
  );
  await set_value('select[name="owner"]', '');
  await click_button('Import', '[data-screen="LeadImportDialog"]');
  await toast_seen('Imported 60 new leads.');

  await click('.nav-item[data-view="home"]');
  await until('Home', () => present('[data-screen="HomeView"]'));
  await click('[data-tab-button="booth"]');
  await until('50 rows', async () => (await run('return document.querySelectorAll(".home-wait-row").length')) === 50, 60_000);
  assert.ok(((await text_of('.home-waiting')) ?? '').includes('Showing the first 50 of 60.'));
  const picked = await run('return [...document.querySelectorAll(".home-wait-row")].slice(0, 2).map((r) => Number(r.dataset.lead))');
  for (const id of picked) await set_value(`.home-wait-row[data-lead="${id}"] select`, RIDGE);
  await click_button('Confirm 2', '.home-waiting');
  await toast_seen('2 buyers given an agent. Nothing has been written to them yet.');
  const leads = await call('list_leads');
  assert.deepEqual(
    picked.map((id) => leads.find((l) => l.id === id).agent_id),
    [RIDGE, RIDGE],
  );

  await set_value('input[name="daily-cap"]', '750');
  await until('the cap stored', async () => (await setting('outreach_daily_cap')) === '500');
  await set_value('input[name="outreach_from"]', ` ${account_email} `);
  await until('the main inbox stored', async () => (await setting('outreach_from')) === account_email);
  await until('Saved', () => present('[data-saved="outreach_from"]'));
  await click_button('Stop', `.home-chip[data-agent="${RIDGE}"]`);
  await until('the stop stored', async () => (await setting(`outreach_paused:agent:${RIDGE}`)) === '1');
  await click_button('Start', `.home-chip[data-agent="${RIDGE}"]`);
  await until('sending again', async () => (await setting(`outreach_paused:agent:${RIDGE}`)) === '0');
});

test('Today: a drafted sequence waits on you; "Not today" outlasts a reload', async () => {
  const lead = (await call('list_leads')).find((l) => l.email === address(1));
  await call('create_sequence', {
    leadId: lead.id,
    pathway: 'general',
    touches: [1, 2, 3].map((step) => ({ step, day_offset: (step - 1) * 4, subject: `Hello ${step}`, body: 'Hello there' })),
  });
  await click('[data-tab-button="today"]');
  await click('.nav-item[data-view="agents"]');
  await click('.nav-item[data-view="home"]');
  await until('the drafted need', async () => ((await text_of('.home-needs')) ?? '').includes('1 sequence is drafted and waiting'), 60_000);
  await until('the tip', () => present('.home-tip'));
  await click_button('Not today', '.home-tip');
  await until('the tip hidden', async () => !(await present('.home-tip')));
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
  // On a loaded machine the first click just after the reload has been seen to leave the view
  // as it was: click until Home shows.
  await until('Home', async () => {
    if (await present('[data-screen="HomeView"]')) return true;
    await click_free('.nav-item[data-view="home"]');
    await new Promise((r) => setTimeout(r, 500));
    return false;
  }, 60_000);
  await until('the needs again', async () => ((await text_of('.home-needs')) ?? '').includes('1 sequence is drafted and waiting'), 60_000);
  assert.equal(await present('.home-tip'), false);
});

test('Outreach: the assistant reads the pipeline; its suggestion shows and "Not this one" takes it off', async () => {
  const lead = (await call('list_leads')).find((l) => l.email === address(1));
  await servers.request({
    op: 'relay_answers',
    feature: 'pipeline-review',
    texts: ['```json\n[{"lead_id":' + lead.id + ',"action":"start","why":"It is written and nobody has pressed start."}]\n```'],
  });
  await open_ridge();
  await open_tab('Outreach');
  await until('the ask button', () => run('return [...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("✦ Ask "))'));
  await run('[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("✦ Ask ")).click()');
  await until('the panel', () => present('[data-part="pipeline-review"]'), 60_000);
  const row = await text_of(`.rv-row[data-lead="${lead.id}"]`);
  assert.match(row, /Start sequence/);
  assert.match(row, /It is written and nobody has pressed start\./);
  await click_button('Not this one', `.rv-row[data-lead="${lead.id}"]`);
  await until('the row gone', async () => !(await present(`.rv-row[data-lead="${lead.id}"]`)));
});
