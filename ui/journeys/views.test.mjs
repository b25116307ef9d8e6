// The drafts view and the attachment panel in the real window against the test Dovecot: a new
// message autosaved, listed with its account, reopened into one window and discarded; a seeded
// mail's PDF saved into the journey's Downloads folder without the execute bit and handed to the
// system's handler, while its disguised program is saved after the warning and never opened.
import assert from 'node:assert/strict';
import { readdir, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import * as kit from './kit.mjs';
import {
  add_account_by_bridge,
  call,
  click,
  click_free,
  opened_urls,
  present,
  reload,
  run,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  until,
  wd,
} from './kit.mjs';

let servers;
const W3C = 'element-6066-11e4-a52e-4f735466cecf';
const PDF = Buffer.from(
  '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj ' +
    '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n',
);
const EXE = Buffer.concat([Buffer.from('MZ'), Buffer.alloc(200, 0x90)]);

const part = (name, mime, bytes) => [
  '--==journey-mixed',
  `Content-Type: ${mime}; name="${name}"`,
  `Content-Disposition: attachment; filename="${name}"`,
  'Content-Transfer-Encoding: base64',
  '',
  bytes.toString('base64').replace(/.{76}/g, '$&\r\n'),
];
const seeded = [
  'From: Buyer One <buyer1@shop.test>',
  'To: alice@example.test',
  'Subject: Price documents',
  'Message-ID: <views-1@shop.test>',
  'Date: Tue, 15 Dec 2026 09:00:00 +0000',
  'MIME-Version: 1.0',
  'Content-Type: multipart/mixed; boundary="==journey-mixed"',
  '',
  '--==journey-mixed',
  'Content-Type: text/plain; charset=utf-8',
  '',
  'Our terms and the invoice are attached.',
  ...part('terms.pdf', 'application/pdf', PDF),
  ...part('invoice.pdf.exe', 'application/octet-stream', EXE),
  '--==journey-mixed--',
  '',
].join('\r\n');

const element = async (selector) => (await wd('POST', `/session/${kit.session}/element`, { using: 'css selector', value: selector }))[W3C];
const send_keys = async (selector, text) => wd('POST', `/session/${kit.session}/element/${await element(selector)}/value`, { text });
const count = (selector) => run('return document.querySelectorAll(arguments[0]).length', [selector]);
const toast_text = () => text_of('[role="status"].toast .toast-text');
const downloads = () => join(kit.home, 'Downloads');
const download_names = async () => (await readdir(downloads())).sort();

before(async () => {
  servers = await start_test_servers(['--smtp']);
  await servers.request({ op: 'save', folder: 'INBOX', message: seeded });
  await start_desk({ trust_anchor: servers.ca_file });
  const account = await add_account_by_bridge(servers);
  await call('sync_account', { accountId: account, folder: 'INBOX' });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('a new message is autosaved, listed with its account, reopened into one window and discarded', async () => {
  await click_free('button.compose');
  await until('the compose window', () => present('section.cw .rte-area'));
  await send_keys('section.cw #rcpt-to', 'buyer9@shop.test,');
  await click('section.cw .rte-area');
  await send_keys('section.cw .rte-area', 'Samples leave on Monday.');
  await until('the autosave', async () => (await text_of('section.cw .cw-saved')) === 'Draft saved ✓', 20_000);
  await click('section.cw header .cw-x');
  await until('the window closed', async () => !(await present('section.cw')));

  await click_free('[data-view="drafts"]');
  await until('the draft row', () => present('.draft-row'), 20_000);
  assert.equal(await count('.draft-row'), 1);
  assert.equal(await text_of('.draft-meta'), 'To buyer9@shop.test · from Journey');
  assert.match(await text_of('.draft-snippet'), /Samples leave on Monday\./);

  await click_free('.draft-row');
  await until('the draft reopened', () => present('section.cw .rte-area'));
  await until('its text', async () => /Samples leave on Monday\./.test((await text_of('section.cw .rte-area')) ?? ''));
  await run('document.querySelector(".draft-row").click()');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await count('section.cw'), 1, 'the same draft raises its one window');
  await click('section.cw header .cw-x');
  await until('the window closed', async () => !(await present('section.cw')));

  await run('window.__asked = []; window.confirm = (t) => (window.__asked.push(t), true);');
  await click_free('.draft-row .draft-discard');
  await until('the empty list', () => present('.drafts-view .view-empty'), 20_000);
  assert.deepEqual(await run('return window.__asked'), ["Discard this draft? This can't be undone."]);
  assert.equal(await text_of('.drafts-view .view-empty h2'), 'No drafts');
  assert.deepEqual(await call('list_drafts'), []);
});

test('the PDF is saved into Downloads and opened; the disguised program is saved after the warning and not opened', async () => {
  await click_free('[data-view="mail"]');
  const id = await until(
    'the seeded row',
    () =>
      run(
        'const r = [...document.querySelectorAll(".mrow")].find((x) => x.querySelector(".mrow-subj-text")?.textContent === "Price documents");' +
          'return r ? r.dataset.id : null;',
      ),
    60_000,
  );
  await click_free(`.mrow[data-id="${id}"]`);
  await until('both files listed', async () => (await count('.att-file')) === 2, 30_000);
  assert.deepEqual(await run('return [...document.querySelectorAll(".att-name")].map((e) => e.textContent)'), ['terms.pdf', 'invoice.pdf.exe']);
  assert.match(await text_of('.att-warn.high'), /^ TavenoDesk flagged a high-risk attachment\./);

  const opened_before = (await opened_urls()).length;
  await run('window.__asked = []; window.confirm = (t) => (window.__asked.push(t), true);');
  await click_free('.att-file:nth-child(1)');
  await until('the PDF in Downloads', async () => (await download_names()).includes('terms.pdf'), 30_000);
  const pdf = await stat(join(downloads(), 'terms.pdf'));
  assert.equal(pdf.mode & 0o111, 0, 'saved without the execute bit');
  assert.equal(pdf.size, PDF.length);
  const opened = await until('the handler called', async () => {
    const urls = await opened_urls();
    return urls.length > opened_before ? urls.slice(opened_before) : null;
  });
  assert.equal(opened.length, 1);
  assert.match(opened[0], /Downloads\/terms\.pdf$/);
  assert.deepEqual(await run('return window.__asked'), [], 'a PDF asks nothing');

  await click_free('.att-file:nth-child(2)');
  await until('the note', () => present('.att-note-line'), 30_000);
  const [asked] = await run('return window.__asked');
  assert.match(asked, /^⛔ TavenoDesk security check: HIGH RISK\n\n"invoice\.pdf\.exe" is disguised: it looks like a document but is actually an executable/);
  assert.match(await text_of('.att-note-line'), /^invoice\.pdf\.exe: Saved to your Downloads folder\. TavenoDesk will not open this kind of file for you/);
  const exe = await stat(join(downloads(), 'invoice.pdf.exe'));
  assert.equal(exe.mode & 0o111, 0);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal((await opened_urls()).length, opened_before + 1, 'the program is never handed to the system');

  await click_free('.att-all');
  await until('the Save all toast', async () => (await toast_text()) === 'Saved 2 files to Downloads.', 30_000);
  assert.equal((await download_names()).length, 4);
  assert.equal((await opened_urls()).length, opened_before + 1);
});
