// A new user in the real window: from the welcome screen through the add-inbox dialog against the
// test Dovecot (wrong password, closed port, unknown name, untrusted certificate and a silent
// server first), the first sync, then Settings: the inbox's figures, a rename, the dark theme
// across a reload, start at login in the journey's autostart folder, a provider's app-password
// page through the system's URL handler, and removing the inbox again.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blur,
  click,
  click_button,
  fill,
  home,
  opened_urls,
  present,
  reload,
  run,
  set_port,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  until,
  wd,
  session,
} from './kit.mjs';

const DIALOG = '[role="dialog"]';
const SEEDED = 3;
let servers, silent;
const silent_sockets = [];

const message = (n) =>
  [
    `From: Buyer ${n} <buyer${n}@shop.test>`,
    'To: alice@example.test',
    `Subject: Order ${n}`,
    `Message-ID: <order-${n}@shop.test>`,
    `Date: Tue, 15 Dec 2026 0${n}:00:00 +0000`,
    '',
    `Please send ${n} cases.`,
    '',
  ].join('\r\n');

before(async () => {
  servers = await start_test_servers(['--smtp', '--untrusted']);
  for (let n = 1; n <= SEEDED; n++)
    await servers.request({ op: 'save', folder: 'INBOX', message: message(n), flags: n === 1 ? '\\Seen' : '' });
  // A listener that takes the connection and never says a word.
  silent = createServer((socket) => silent_sockets.push(socket));
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  await start_desk({ trust_anchor: servers.ca_file });
});

after(async () => {
  await stop_desk();
  for (const s of silent_sockets) s.destroy();
  await new Promise((r) => silent?.close(r) ?? r());
  await servers?.stop();
});

const status = () => text_of(`${DIALOG} .ad-status`);

/**
 * Presses a dialog button and answers the new status line it leads to; `settled` waits for the
 * dialog's buttons to be idle again (a successful add stays busy until the dialog closes).
 */
async function press_for_status(label, settled = true) {
  const before = await status();
  await click_button(label, DIALOG);
  return until(
    `the status after "${label}"`,
    () =>
      run(
        `const s = document.querySelector('${DIALOG} .ad-status');` +
          'const busy = [...document.querySelectorAll("[role=dialog] button")].some((b) => /…$/.test(b.textContent));' +
          'const t = s ? s.textContent : null;' +
          'return t && t !== arguments[1] && !(arguments[0] && busy) && !t.startsWith("Connecting") ? t : null;',
        [settled, before],
      ),
    60_000,
  );
}

async function set_server(host, port) {
  await fill('IMAP host', host, DIALOG);
  await set_port(0, port);
}

test('a fresh start welcomes with the keyring sentence', async () => {
  await until('the welcome screen', () => present('[data-screen="WelcomeScreen"]'));
  const text = await text_of('[data-screen="WelcomeScreen"]');
  assert.ok(text.includes('The password goes into your desktop\'s own keyring, never to us.'), text);
});

test('the dialog explains every failure from the real servers, then adds the inbox', async () => {
  await click_button('Add your inbox');
  await until('the dialog', () => present(DIALOG));
  await click_button('Other', DIALOG);
  await fill('Email address', servers.user, DIALOG);
  await blur();
  // Nothing can be discovered for example.test, so the dialog guesses. Where the resolver never
  // answers, every lookup of the chain runs to its own limit first, so the guess may take a while.
  assert.equal(
    await until('the best guess', status, 120_000),
    'Couldn\'t auto-detect servers, so we are using a best guess. Check “Advanced” if Test fails.',
  );
  await click(`${DIALOG} .ad-toggle`);
  assert.equal(await run(`return document.querySelector('${DIALOG} .ad-pair input').value`), 'imap.example.test');
  await fill('SMTP host', '127.0.0.1', DIALOG);
  await set_port(1, servers.smtp_starttls_port);

  await set_server('127.0.0.1', servers.imap_port);
  await fill('Password', 'not the password', DIALOG);
  assert.equal(
    await press_for_status('Test connection'),
    'The mail server did not accept that email address and password together. Check both, and if your provider offers app passwords, you will need one here.',
  );
  await fill('Password', servers.password, DIALOG);

  const closed = await new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  const cases = [
    ['a closed port', '127.0.0.1', closed, 'The mail server refused the connection. The server address or port is probably wrong. Check Advanced.'],
    ['an unknown name', 'imap.nowhere.invalid', 993, "We could not find a mail server for that address. Check the spelling of your email, or open Advanced and enter your provider's IMAP server."],
    ['an untrusted certificate', '127.0.0.1', servers.untrusted_port, 'The secure connection to the mail server could not be established. Check the server name under Advanced.'],
    ['a silent server', '127.0.0.1', silent.address().port, 'The mail server did not answer in time. That is usually the connection. Try again, and check Advanced if it keeps happening.'],
  ];
  for (const [what, host, port, explanation] of cases) {
    await set_server(host, port);
    assert.equal(await press_for_status('Test connection'), explanation, what);
  }

  await set_server('127.0.0.1', servers.imap_port);
  const tested = await press_for_status('Test connection');
  assert.match(tested, /^Connected\. \d+ folders found\.$/);
  assert.ok(Number(tested.match(/\d+/)[0]) >= 6, tested);
  assert.equal(await press_for_status('Add inbox', false), `Connected ✓. Synced ${SEEDED} messages.`);
  await until('the dialog to close', async () => !(await present(DIALOG)), 10_000);
});

test('the first sync reaches the seeded count, and Skip opens the desk', async () => {
  await until('the first-sync screen', () => present('[data-screen="FirstSyncScreen"]'));
  // With unread mail the to-dos may be sorted before the count is read: the screen then names the
  // emails waiting and offers "Show me" in place of the count and "Skip and look around →".
  await until(
    'the seeded count or the sorted to-dos',
    async () => (await text_of('.fs-count')) === `${SEEDED} of ${SEEDED} messages · 100%` || (await present('.fs-todos')),
    20_000,
  );
  await until('a way past the first sync', () =>
    run(
      'const b = [...document.querySelectorAll("[data-screen=FirstSyncScreen] button")].find((x) => /^(Skip and look around →|Show me)$/.test(x.textContent.trim()));' +
        'if (b) b.click(); return !!b;',
    ),
  );
  await until('the mail view', () => present('[data-screen="MailView"]'));
});

test('Settings shows the figures, renames, keeps the dark theme over a reload', async () => {
  await click('[aria-label="Settings"]');
  await until('settings', () => present('[data-screen="SettingsView"]'));
  await click_button('Accounts', '[role="tablist"]');
  const figures = await until('the inbox figures', async () => {
    const t = await text_of('.acct-set-sub');
    return t && t.includes('inbox') ? t : null;
  });
  assert.equal(figures, `${servers.user} · ${SEEDED} inbox · ${SEEDED - 1} unread · 0 sent`);
  await click_button('Edit', '.acct-set');
  await fill('Name', 'Orders', '.acct-editor');
  await click_button('Save changes', '.acct-editor');
  const saved = await until('the save to end', async () => {
    const t = await text_of('.ed-status');
    return t && t !== 'Saving…' ? t : null;
  });
  assert.equal(saved, 'Saved ✓');
  await until('the new name in the sidebar', async () => (await text_of('.acct-row .acct-name')) === 'Orders');
  await until('the editor to close', async () => !(await present('.acct-editor')), 5_000);

  await click_button('View', '[role="tablist"]');
  await click_button('Dark', '[aria-label="Appearance"]');
  assert.equal(await run('return document.documentElement.getAttribute("data-theme")'), 'dark');
  await reload();
  await until('the dark theme after the reload', async () => {
    const theme = await run('return document.documentElement.getAttribute("data-theme")');
    return theme === 'dark' && (await present('.sidebar'));
  });
});

test('start at login writes the entry naming the desk, and off hides it', async () => {
  await click('[aria-label="Settings"]');
  await until('settings', () => present('[data-screen="SettingsView"]'));
  const entry = join(home, '.config', 'autostart', 'com.tavenolabs.tavenomail.desktop');
  const sw = '[role="switch"][aria-label="Start TavenoDesk when you log in"]';
  await until('the switch', () => present(sw));
  await click(sw);
  assert.equal(await until('the toast', () => text_of('.toast-text')), 'TavenoDesk will start when you log in ✓');
  const on = await readFile(entry, 'utf8');
  assert.match(on, /^Exec=".*tavenodesk-automation"$/m);
  assert.doesNotMatch(on, /Hidden=true/);
  await click(sw);
  assert.equal(
    await until('the second toast', async () => ((await text_of('.toast-text'))?.startsWith('TavenoDesk won') ? text_of('.toast-text') : null)),
    "TavenoDesk won't start automatically.",
  );
  assert.match(await readFile(entry, 'utf8'), /^Hidden=true$/m);
});

test("the Gmail page goes to the system's handler with its exact address", async () => {
  await click_button('Accounts', '[role="tablist"]');
  await click_button('Add inbox');
  await until('the dialog', () => present(DIALOG));
  await click_button('Gmail', DIALOG);
  await click_button('Open Gmail and create the password →', DIALOG);
  const urls = await until('the handler to run', async () => {
    const u = await opened_urls();
    return u.length ? u : null;
  });
  assert.deepEqual(urls, ['https://myaccount.google.com/apppasswords']);
  await click_button('Cancel', DIALOG);
  await until('the dialog to close', async () => !(await present(DIALOG)));
});

test('removing the inbox brings the welcome screen back and leaves the mail on the server', async () => {
  // No other command may run while the confirmation is up, or WebDriver dismisses it.
  await run('[...document.querySelectorAll(".acct-set button")].find((b) => b.textContent === "Remove").id = "journey-remove"');
  await click('#journey-remove');
  // WebKit's own confirmation box; accepting it lets the removal go on.
  await until('the confirmation', () =>
    wd('GET', `/session/${session}/alert/text`).then(
      (t) => t === 'Remove Orders from TavenoDesk? This deletes its local copy; the mail stays on the server.',
      () => false,
    ),
  );
  await wd('POST', `/session/${session}/alert/accept`, {});
  await until('the inbox to go', async () => (await text_of('h2.o-seclabel')) === 'Inboxes (0)');
  assert.equal(await text_of('.back-btn'), '← To-dos');
  await click('.back-btn');
  assert.equal(await until('the welcome screen', () => present('[data-screen="WelcomeScreen"]')), true);
  const { uids } = await servers.request({ op: 'uids', folder: 'INBOX' });
  assert.equal(uids.length, SEEDED);
});
