// A new user's first inbox in the real window against the test Dovecot holding 1,508 messages:
// the first-sync screen counts the background copy of the rest of the inbox up to 100 %, the
// list's previews turn from subjects into the messages' own words without a Refresh, and after
// a fresh start the first row opens with its body although nobody clicked it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  add_inbox_in_window,
  click_button,
  click_free,
  log_lines,
  present,
  reload,
  run,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  until,
} from './kit.mjs';

const TOTAL = 1508;
let servers;

const order = (n) =>
  [
    `From: Buyer ${n} <buyer${n}@shop.test>`,
    'To: alice@example.test',
    `Subject: Order ${n}`,
    `Message-ID: <order-${n}@shop.test>`,
    `Date: ${new Date(Date.UTC(2026, 0, 1) + n * 60_000).toUTCString().replace('GMT', '+0000')}`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Body of order ${n}: twelve cases of olive oil.`,
    '',
  ].join('\r\n');

before(async () => {
  servers = await start_test_servers(['--smtp']);
  // Read mail, so the screen keeps counting instead of offering to-dos.
  for (let from = 1; from <= TOTAL; from += 400) {
    const messages = [];
    for (let n = from; n < Math.min(from + 400, TOTAL + 1); n++) messages.push(order(n));
    await servers.request({ op: 'save_all', folder: 'INBOX', messages, flags: '\\Seen' });
  }
  await start_desk({ trust_anchor: servers.ca_file });
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

const reader_text = () =>
  run('const d = document.querySelector(".reader iframe")?.contentDocument; return d && d.body ? d.body.textContent : null;');
// [id, selected, subject, preview] of the first rows shown.
const first_rows = () =>
  run(
    'return [...document.querySelectorAll(".mrow")].slice(0, 4).map((r) => [r.dataset.id, r.classList.contains("selected"),' +
      ' r.querySelector(".mrow-subj-text")?.textContent ?? "", r.querySelector(".mrow-preview")?.textContent ?? ""]);',
  );
const body_of = (subject) => `Body of ${subject.toLowerCase()}: twelve cases of olive oil.`;
/** The row the list selected by itself, once the reader shows it with its body. */
async function selected_opens_with_body() {
  const [id, subject] = await until('a selected row in the reader', () =>
    run(
      'const r = document.querySelector(".mrow.selected"); if (!r) return null;' +
        'return document.querySelector(`.reader[data-message-id="${r.dataset.id}"]`) ? [r.dataset.id, r.querySelector(".mrow-subj-text").textContent] : null;',
    ),
  );
  await until(`the body of "${subject}"`, async () => (await reader_text())?.includes(body_of(subject)));
  assert.equal(await present('.rd-empty-body'), false);
  return id;
}

test('the first sync counts the copy of the rest of the inbox up to 100 %', async () => {
  await until('the welcome screen', () => present('[data-screen="WelcomeScreen"]'));
  const status = await add_inbox_in_window(servers);
  assert.match(status, /^Connected ✓\. Synced \d+ messages\.$/);
  await until('the first-sync screen', () => present('[data-screen="FirstSyncScreen"]'));
  const done = await until(
    'the whole inbox counted',
    async () => {
      const t = await text_of('[data-screen="FirstSyncScreen"] .fs-count');
      return t === `1,508 of 1,508 messages · 100%` ? t : null;
    },
    180_000,
  );
  assert.equal(done, '1,508 of 1,508 messages · 100%');
  assert.equal(await run('return document.querySelector(".fs-bar").getAttribute("aria-valuenow")'), '100');
  assert.equal(await present('.fs-todos'), false);
});

test('the first row opens with its body and the previews become the messages\' words', async () => {
  await click_button('Skip and look around →');
  await until('the dialog to close', async () => !(await present('[role="dialog"]')));
  await click_free('[data-view="mail"]');
  await until('the inbox rows', async () => (await first_rows()).length === 4);
  const selected = await selected_opens_with_body();
  // The rows around it were prefetched: their stored snippets show without a Refresh.
  const rows = await until('the stored snippets', async () => {
    const r = (await first_rows()).filter(([id]) => id !== selected);
    return r.every(([, , subject, preview]) => preview === body_of(subject)) ? r : null;
  });
  assert.equal(rows.length >= 3, true);
});

test('after a fresh start the selected first row shows its stored body, never "no readable text"', async () => {
  await reload();
  await until('the sidebar', () => present('.sidebar'));
  await click_free('[data-view="mail"]');
  await selected_opens_with_body();
  // The page's own policy let everything the desk itself loads through.
  assert.deepEqual(await log_lines(/CSP violation/), []);
});
