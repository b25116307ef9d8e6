// Settings, the add-inbox dialog, the welcome and first-sync screens, the checklist and the
// send-trouble card in headless Chromium over the stand-in bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, open_page, release, screen_suite, settled } from './harness.mjs';

const suite = screen_suite();

// ---- fixtures ----
const ACCOUNTS = [
  { id: 1, name: 'Work', email: 'me@work.test', imap_host: 'imap.work.test', unread: 3 },
  { id: 2, name: 'Studio', email: 'hi@studio.test', imap_host: 'imap.studio.test', unread: 0 },
];
const DETAIL = {
  name: 'Work',
  email: 'me@work.test',
  imap_host: 'imap.work.test',
  imap_port: 993,
  smtp_host: 'smtp.work.test',
  smtp_port: 587,
  caldav_url: null,
  caldav_user: null,
};
const STATS = [
  { account_id: 1, inbox_total: 12345, unread: 7, sent_total: 210, received_7d: 40, sent_7d: 3 },
  { account_id: 2, inbox_total: 0, unread: 0, sent_total: 0, received_7d: 0, sent_7d: 0 },
];

async function settings_page(options = {}, tab = 'General') {
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    answers: { list_accounts: ACCOUNTS, account_stats: STATS, get_account: DETAIL, autostart_enabled: false },
    ...options,
  });
  const console_lines = [];
  page.on('console', (m) => console_lines.push(m.text()));
  await page.goto(suite.server.url);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.waitForSelector('[data-screen="SettingsView"]');
  if (tab !== 'General') await page.getByRole('tab', { name: tab }).click();
  return { context, page, console_lines };
}

const toast = (page) => page.locator('[role="status"].toast');

/** Page time stands still from here; only runFor moves it. Clicks then go as plain events, since
 * a paused clock also holds the animation frames that pointer clicks wait for. */
async function pause(page) {
  await page.clock.install();
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
}

describe('settings', () => {
  test('after a fresh start: "← To-dos", the five tabs, and back', async () => {
    const { context, page } = await settings_page();
    assert.equal(await page.locator('.back-btn').textContent(), '← To-dos');
    assert.deepEqual(await page.getByRole('tab').allTextContents(), ['Profile', 'General', 'View', 'Accounts', 'MCP']);
    await page.locator('.back-btn').click();
    await page.waitForSelector('[data-screen="MailView"]');
    await context.close();
  });

  test('look settings set the root attributes and write their keys', async () => {
    const { context, page } = await settings_page({ settings: { theme: 'Dark', ui_scale: 'huge' } }, 'View');
    // Stored values of other spellings count as the defaults.
    assert.equal(await page.locator('[aria-label="Appearance"] .seg.on').textContent(), 'Light');
    assert.equal(await page.locator('[aria-label="App size"] .seg.on').textContent(), 'Default');
    await page.getByRole('button', { name: 'Dark', exact: true }).click();
    await page.getByRole('button', { name: 'Larger' }).click();
    await page.getByRole('button', { name: 'Higher' }).click();
    await page.getByRole('button', { name: 'Tightest' }).click();
    await page.getByRole('button', { name: 'Serif' }).click();
    await page.getByRole('button', { name: 'Large', exact: true }).last().click();
    const root = await page.evaluate(() => [
      document.documentElement.getAttribute('data-theme'),
      document.documentElement.getAttribute('data-contrast'),
      document.documentElement.style.getPropertyValue('--ui-scale'),
    ]);
    assert.deepEqual(root, ['dark', 'high', '1.3']);
    const writes = (await calls(page, 'set_setting')).map((a) => `${a.key}=${a.value}`);
    assert.deepEqual(writes, [
      'theme=dark',
      'ui_scale=larger',
      'ui_contrast=high',
      'list_density=xdense',
      'reader_font_family=serif',
      'reader_font_size=large',
    ]);
    const preview = page.locator('.read-preview');
    assert.equal(await preview.evaluate((el) => el.style.fontSize), '16.5px');
    assert.match(await preview.evaluate((el) => el.style.fontFamily), /^Georgia/);
    await page.getByRole('button', { name: 'Normal' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-contrast')), false);
    await context.close();
  });

  test('the preview greets "Hi there," without a name and the first name with one', async () => {
    const { context, page } = await settings_page({}, 'View');
    assert.match(await page.locator('.read-preview p').first().textContent(), /^Hi there, thanks/);
    await context.close();
    const named = await settings_page({ settings: { full_name: 'Ann Baker' } }, 'View');
    assert.match(await named.page.locator('.read-preview p').first().textContent(), /^Hi Ann, thanks/);
    await named.context.close();
  });

  test('start at login: on and off with their toasts; a failure restores the switch', async () => {
    const { context, page } = await settings_page();
    const sw = page.getByRole('switch', { name: 'Start TavenoDesk when you log in' });
    await sw.click();
    assert.equal(await toast(page).textContent(), 'TavenoDesk will start when you log in ✓');
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await sw.click();
    await toast(page).filter({ hasText: "TavenoDesk won't start automatically." }).waitFor();
    assert.deepEqual(await calls(page, 'set_autostart'), [{ on: true }, { on: false }]);
    await context.close();

    const failing = await settings_page({ failures: { set_autostart: 'Error: cannot write /x/autostart: Permission denied' } });
    const sw2 = failing.page.getByRole('switch', { name: 'Start TavenoDesk when you log in' });
    await sw2.click();
    await toast(failing.page).waitFor();
    assert.equal(await toast(failing.page).textContent(), "Couldn't change that: cannot write /x/autostart: Permission denied");
    assert.equal(await sw2.getAttribute('aria-checked'), 'false');
    assert.equal(await failing.page.locator('.switch-word').textContent(), 'Off');
    await failing.context.close();
  });

  test('accounts: figures, Edit / Close, "Saved ✓" then closed after 1.2 s, with null passwords', async () => {
    const { context, page } = await settings_page({}, 'Accounts');
    assert.equal(await page.locator('h2', { hasText: 'Inboxes' }).textContent(), 'Inboxes (2)');
    const work = page.locator('[data-account="1"]');
    await page.waitForFunction(() => document.querySelector('[data-account="1"] .acct-set-sub').textContent.includes('inbox'));
    assert.equal(await work.locator('.acct-set-sub').textContent(), 'me@work.test · 12,345 inbox · 7 unread · 210 sent');
    await work.getByRole('button', { name: 'Edit' }).click();
    await work.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.locator('.acct-editor').count(), 0);
    await work.getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Work mail');
    await pause(page);
    await page.getByRole('button', { name: 'Save changes' }).dispatchEvent('click');
    await page.waitForSelector('.ed-status:text("Saved ✓")');
    assert.deepEqual(await calls(page, 'update_account'), [
      {
        accountId: 1,
        input: {
          name: 'Work mail',
          imap_host: 'imap.work.test',
          imap_port: 993,
          smtp_host: 'smtp.work.test',
          smtp_port: 587,
          password: null,
          caldav_url: '',
          caldav_user: '',
          caldav_pass: null,
        },
      },
    ]);
    await page.clock.runFor(1100);
    assert.equal(await page.locator('.acct-editor').count(), 1);
    await page.clock.runFor(200);
    await page.locator('.acct-editor').waitFor({ state: 'detached' });
    await context.close();
  });

  test('a failed save reads "Failed: …" and keeps the editor', async () => {
    const { context, page } = await settings_page({ failures: { update_account: 'Error: database error: locked' } }, 'Accounts');
    await page.locator('[data-account="1"]').getByRole('button', { name: 'Edit' }).click();
    await pause(page);
    await page.getByRole('button', { name: 'Save changes' }).dispatchEvent('click');
    await page.waitForSelector('.ed-status.err');
    assert.equal(await page.locator('.ed-status').textContent(), 'Failed: database error: locked');
    // Past the 1.2 s after which a saved editor closes.
    await page.clock.runFor(1500);
    assert.equal(await page.locator('.acct-editor').count(), 1);
    await context.close();
  });

  test('the editor refuses an empty host and a port outside 1–65535 in words, before any command', async () => {
    const { context, page } = await settings_page({}, 'Accounts');
    await page.locator('[data-account="1"]').getByRole('button', { name: 'Edit' }).click();
    const ports = page.locator('.acct-editor input[type="number"]');
    const cases = [
      [() => page.getByLabel('IMAP host').fill(''), 'Type the IMAP host, the server your mail comes from, such as imap.example.com.'],
      [() => ports.nth(0).fill('0'), 'The IMAP port must be a whole number from 1 to 65535, usually 993.'],
      [() => ports.nth(0).fill('70000'), 'The IMAP port must be a whole number from 1 to 65535, usually 993.'],
      [() => page.getByLabel('SMTP host').fill('   '), 'Type the SMTP host, the server your mail goes out through, such as smtp.example.com.'],
      [() => ports.nth(1).fill('65536'), 'The SMTP port must be a whole number from 1 to 65535, usually 587 or 465.'],
    ];
    for (const [change, sentence] of cases) {
      await page.getByLabel('IMAP host').fill('imap.work.test');
      await ports.nth(0).fill('993');
      await page.getByLabel('SMTP host').fill('smtp.work.test');
      await ports.nth(1).fill('587');
      await change();
      await page.getByRole('button', { name: 'Save changes' }).click();
      await page.locator('.ed-status.err', { hasText: sentence }).waitFor();
    }
    assert.deepEqual(await calls(page, 'update_account'), []);
    await ports.nth(0).fill('65535');
    await ports.nth(1).fill('1');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.waitForSelector('.ed-status:text("Saved ✓")');
    const [saved] = await calls(page, 'update_account');
    assert.deepEqual([saved.input.imap_port, saved.input.smtp_port], [65535, 1]);
    await context.close();
  });

  test('remove asks first; OK deletes and reloads, Cancel does nothing', async () => {
    const { context, page } = await settings_page({}, 'Accounts');
    const questions = [];
    let accept = false;
    page.on('dialog', (d) => {
      questions.push(d.message());
      void (accept ? d.accept() : d.dismiss());
    });
    const studio = page.locator('[data-account="2"]');
    await studio.getByRole('button', { name: 'Remove' }).click();
    assert.deepEqual(await calls(page, 'delete_account'), []);
    accept = true;
    const loads = (await calls(page, 'list_accounts')).length;
    await studio.getByRole('button', { name: 'Remove' }).click();
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'list_accounts').length > n, loads);
    assert.deepEqual(questions, Array(2).fill('Remove Studio from TavenoDesk? This deletes its local copy; the mail stays on the server.'));
    assert.deepEqual(await calls(page, 'delete_account'), [{ accountId: 2 }]);
    await context.close();
  });

  test('photos: a non-image is refused; the same photo twice resizes twice to a 256 px JPEG', async () => {
    const { context, page } = await settings_page({}, 'Profile');
    const input = page.locator('input[type=file]');
    await input.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
    assert.equal(await toast(page).textContent(), "That file isn't an image.");
    // A 40 × 30 PNG made by the page's own canvas.
    const png = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 40;
      c.height = 30;
      const g = c.getContext('2d');
      g.fillStyle = '#c00';
      g.fillRect(0, 0, 40, 30);
      g.fillStyle = '#00c';
      g.fillRect(0, 0, 5, 30);
      return c.toDataURL('image/png').split(',')[1];
    });
    const file = { name: 'me.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') };
    for (let n = 1; n <= 2; n++) {
      await input.setInputFiles(file);
      await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'set_setting' && c.args.key === 'profile_photo').length === n, n);
    }
    const photos = (await calls(page, 'set_setting')).filter((a) => a.key === 'profile_photo');
    assert.equal(photos.length, 2);
    assert.match(photos[0].value, /^data:image\/jpeg;base64,/);
    const [w, h, left] = await page.evaluate(async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return [img.width, img.height, Array.from(g.getImageData(2, 128, 1, 1).data.slice(0, 3))];
    }, photos[0].value);
    assert.deepEqual([w, h], [256, 256]);
    // The blue band at the far left lies outside the centred square.
    assert.ok(left[0] > 150 && left[2] < 100, `left edge is red, not blue: ${left}`);
    assert.equal(await page.locator('.file-btn').textContent(), 'Change photo');
    await context.close();
  });
});

// ---- the dialog ----

const OUTLOOK_NOTE = 'contoso.test runs its mail through Outlook, so these are the Outlook settings.';

async function dialog_page(options = {}) {
  const { context, page } = await open_page(suite.browser, suite.server.url, { answers: { list_accounts: [] }, ...options });
  const console_lines = [];
  page.on('console', (m) => console_lines.push(m.text()));
  await page.goto(suite.server.url);
  await page.getByRole('button', { name: 'Add your inbox' }).click();
  await page.getByRole('dialog', { name: 'Add inbox' }).waitFor();
  return { context, page, console_lines };
}
const status = (page) => page.locator('.ad-status');

describe('add-inbox dialog', () => {
  test('the welcome screen: the keyring sentence, and a refused cloud sign-in as an error toast', async () => {
    const { context, page } = await open_page(suite.browser, suite.server.url, {
      answers: { list_accounts: [] },
      failures: { taveno_connect: 'Wrong email or password.' },
    });
    await page.goto(suite.server.url);
    const welcome = page.locator('[data-screen="WelcomeScreen"]');
    await welcome.waitFor();
    assert.match(await welcome.textContent(), /The password goes into your desktop's own keyring, never to us\./);
    await page.getByRole('textbox', { name: 'Your email' }).fill('ann@shop.test');
    await page.getByRole('textbox', { name: 'Password' }).fill('pw');
    await page.getByRole('textbox', { name: 'Password' }).press('Enter');
    await toast(page).waitFor();
    assert.equal(await toast(page).textContent(), 'Wrong email or password.');
    assert.match(await toast(page).getAttribute('class'), /\berr\b/);
    await context.close();
  });

  test('detection names the domain for Outlook', async () => {
    const { context, page } = await dialog_page({ answers: { list_accounts: [], detect_mail_provider: 'outlook' } });
    await page.getByRole('button', { name: 'Other' }).click();
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@contoso.test');
    await page.getByRole('dialog').getByLabel('Email address').blur();
    await page.waitForSelector('.ad-note');
    assert.equal(await page.locator('.ad-note').textContent(), OUTLOOK_NOTE);
    assert.equal(await page.locator('.ad-preset.on').textContent(), 'Outlook');
    assert.ok(await page.getByRole('button', { name: 'Sign in with Microsoft →' }).isVisible());
    assert.deepEqual(await calls(page, 'discover_account'), []);
    await context.close();
  });

  test('discovery fills the servers; without it the best guess only for an empty host', async () => {
    const found = { imap_host: 'mail.found.test', imap_port: 143, smtp_host: 'out.found.test', smtp_port: 465 };
    const { context, page } = await dialog_page({ answers: { list_accounts: [], detect_mail_provider: null, discover_account: found } });
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@found.test');
    await page.getByRole('dialog').getByLabel('Email address').blur();
    await page.waitForSelector('.ad-status.ok');
    assert.equal(await status(page).textContent(), 'Found your mail servers automatically (mail.found.test).');
    await page.getByRole('button', { name: /Advanced/ }).click();
    assert.equal(await page.getByLabel('IMAP host').inputValue(), 'mail.found.test');
    assert.equal(await page.getByLabel('Port').first().inputValue(), '143');
    await context.close();

    const guess = await dialog_page({
      answers: { list_accounts: [], detect_mail_provider: null },
      failures: { discover_account: 'auth error: no IMAP server found via auto-discovery' },
    });
    const p = guess.page;
    await p.getByRole('dialog').getByLabel('Email address').fill('ann@Example.Test ');
    await p.getByRole('dialog').getByLabel('Email address').blur();
    await p.waitForSelector('.ad-status.err');
    assert.equal(await status(p).textContent(), 'Couldn\'t auto-detect servers, so we are using a best guess. Check “Advanced” if Test fails.');
    await p.getByRole('button', { name: /Advanced/ }).click();
    assert.equal(await p.getByLabel('IMAP host').inputValue(), 'imap.example.test');
    assert.equal(await p.getByLabel('SMTP host').inputValue(), 'smtp.example.test');
    // A host filled in by hand is never replaced by a guess, and no detection runs for it.
    await p.getByLabel('IMAP host').fill('mine.example.test');
    await p.getByRole('dialog').getByLabel('Email address').fill('ann@other.test');
    await p.getByRole('dialog').getByLabel('Email address').blur();
    await settled(p);
    assert.equal(await p.getByLabel('IMAP host').inputValue(), 'mine.example.test');
    assert.deepEqual(await calls(p, 'discover_account'), [{ email: 'ann@Example.Test' }]);
    await guess.context.close();
  });

  test('Test: "Connected. 7 folders found."; a grouped app password goes without blanks', async () => {
    const folders = ['INBOX', 'Sent', 'Drafts', 'Trash', 'Junk', 'Archive', 'Clients'];
    const { context, page, console_lines } = await dialog_page({ answers: { list_accounts: [], test_account: folders } });
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@gmail.com');
    assert.equal(await page.locator('.ad-preset.on').textContent(), 'Gmail');
    await page.getByRole('dialog').getByLabel(/^Password/).fill('abcd efgh ijkl mnop');
    assert.equal(await page.locator('.ad-grouped-hint').textContent(), 'Spaces removed. Gmail shows the password in groups but will not accept them.');
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.waitForSelector('.ad-status.ok');
    assert.equal(await status(page).textContent(), 'Connected. 7 folders found.');
    const [sent] = await calls(page, 'test_account');
    assert.deepEqual(sent.input, {
      name: 'ann@gmail.com',
      email: 'ann@gmail.com',
      imap_host: 'imap.gmail.com',
      imap_port: 993,
      smtp_host: 'smtp.gmail.com',
      smtp_port: 587,
      password: 'abcdefghijklmnop',
    });
    await page.getByRole('dialog').getByLabel(/^Password/).fill('abcdefghijklmnop');
    assert.equal(await page.locator('.ad-grouped-hint').count(), 0);
    // The password never reaches a log line.
    const logged = JSON.stringify(await calls(page, 'client_log')) + console_lines.join('\n');
    assert.ok(!logged.includes('abcd') && !logged.includes('mnop'), logged);
    await context.close();
  });

  test('while a test runs nothing else can start; its answer then shows', async () => {
    const { context, page } = await dialog_page({ held: ['test_account'] });
    const dlg = page.getByRole('dialog');
    await dlg.getByLabel('Email address').fill('ann@gmail.com');
    await dlg.getByLabel(/^Password/).fill('secret');
    await page.getByRole('button', { name: 'Test connection' }).click();
    assert.equal(await page.getByRole('button', { name: 'Testing…' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Add inbox' }).isDisabled(), true);
    await release(page, 'test_account', ['INBOX']);
    await page.waitForSelector('.ad-status.ok');
    assert.equal(await status(page).textContent(), 'Connected. 1 folder found.');
    assert.equal(await page.getByRole('button', { name: 'Add inbox' }).isEnabled(), true);
    await context.close();
  });

  test('an add whose first sync fails deletes the account and explains', async () => {
    const { context, page } = await dialog_page({
      answers: { list_accounts: [], add_account: 41 },
      failures: { sync_account: 'Error: imap error: authentication failed: [AUTHENTICATIONFAILED] Authentication failed.' },
    });
    await page.getByRole('button', { name: 'Other' }).click();
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@example.test');
    await page.getByRole('dialog').getByLabel(/^Password/).fill('hunter2');
    await page.getByRole('button', { name: /Advanced/ }).click();
    await page.getByLabel('IMAP host').fill('imap.example.test');
    await page.getByLabel('SMTP host').fill('smtp.example.test');
    await page.getByRole('button', { name: 'Add inbox' }).click();
    await page.waitForSelector('.ad-status.err');
    assert.equal(
      await status(page).textContent(),
      'The mail server did not accept that email address and password together. Check both, and if your provider offers app passwords, you will need one here.',
    );
    assert.deepEqual(await calls(page, 'sync_account'), [{ accountId: 41, folder: 'INBOX' }]);
    assert.deepEqual(await calls(page, 'delete_account'), [{ accountId: 41 }]);
    assert.equal(await page.getByRole('button', { name: 'Add inbox' }).isEnabled(), true);
    await context.close();
  });

  test('the add dialog refuses a port no server has in the editor\'s words, and a pasted host with blanks is sent trimmed', async () => {
    const { context, page } = await dialog_page({ answers: { list_accounts: [], add_account: 5, sync_account: 1, test_account: ['INBOX'] } });
    await page.getByRole('button', { name: 'Other' }).click();
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@example.test');
    await page.getByRole('dialog').getByLabel(/^Password/).fill('hunter2');
    await page.getByRole('button', { name: /Advanced/ }).click();
    await page.getByLabel('IMAP host').fill('  imap.example.test \t');
    await page.getByLabel('SMTP host').fill(' smtp.example.test ');
    const imap_port = page.getByRole('dialog').getByLabel('Port').first();
    await imap_port.fill('70000');
    for (const button of ['Test connection', 'Add inbox']) {
      await page.getByRole('button', { name: button, exact: true }).click();
      await page.waitForSelector('.ad-status.err');
      assert.equal(await status(page).textContent(), 'The IMAP port must be a whole number from 1 to 65535, usually 993.');
    }
    assert.deepEqual([await calls(page, 'test_account'), await calls(page, 'add_account')], [[], []]);
    await imap_port.fill('993');
    await page.getByRole('button', { name: 'Add inbox' }).click();
    await page.waitForSelector('.ad-status.ok:text("Synced")');
    const [added] = await calls(page, 'add_account');
    assert.deepEqual([added.input.imap_host, added.input.smtp_host, added.input.imap_port], ['imap.example.test', 'smtp.example.test', 993]);
    await context.close();
  });

  test('a good add: "Connected ✓. Synced 1 message.", onAdded, closed 1.2 s later', async () => {
    const { context, page } = await dialog_page({ answers: { list_accounts: [], add_account: 5, sync_account: 1 } });
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@gmail.com');
    await page.getByRole('dialog').getByLabel(/^Password/).fill('secret');
    await pause(page);
    await page.getByRole('button', { name: 'Add inbox' }).dispatchEvent('click');
    await page.waitForSelector('.ad-status.ok:text("Synced")');
    assert.equal(await status(page).textContent(), 'Connected ✓. Synced 1 message.');
    assert.equal(await page.getByRole('button', { name: 'Adding…' }).isDisabled(), true);
    await page.clock.runFor(1300);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.ok((await calls(page, 'list_accounts')).length >= 2, 'the shell reloaded the inboxes');
    await context.close();
  });

  test('a failed Microsoft sign-in shows its text; fault: a failed first sync is not success', async () => {
    const refused = "auth error: couldn't open the browser: no browser is set up";
    const { context, page } = await dialog_page({ failures: { add_microsoft_account: refused } });
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@hotmail.com');
    await page.getByLabel('Display name · optional').fill(' Home ');
    await page.getByRole('button', { name: 'Sign in with Microsoft →' }).click();
    await page.waitForSelector('.ad-status.err');
    assert.equal(await status(page).textContent(), refused);
    assert.deepEqual(await calls(page, 'add_microsoft_account'), [{ emailHint: 'ann@hotmail.com', name: 'Home' }]);
    await context.close();

    const signed = await dialog_page({
      answers: { list_accounts: [], add_microsoft_account: 9 },
      failures: { sync_account: 'Error: imap error: the connection to outlook.office365.com did not finish within 15s.' },
    });
    const p = signed.page;
    await p.getByRole('dialog').getByLabel('Email address').fill('ann@outlook.com');
    await pause(p);
    await p.getByRole('button', { name: 'Sign in with Microsoft →' }).dispatchEvent('click');
    await p.waitForSelector('.ad-status.err');
    assert.equal(
      await status(p).textContent(),
      'Connected, but the first copy of your mail failed: imap error: the connection to outlook.office365.com did not finish within 15s. TavenoDesk tries again on its own.',
    );
    assert.deepEqual(await calls(p, 'delete_account'), []);
    await p.clock.runFor(3000);
    assert.equal(await p.getByRole('dialog').count(), 1, 'the dialog stays open');
    assert.ok((await calls(p, 'list_accounts')).length >= 2, 'onAdded ran');
    await signed.context.close();
  });

  test('Escape closes; a closed dialog reopens empty; outside the shell nothing is sent', async () => {
    const { context, page } = await dialog_page();
    await page.getByRole('button', { name: 'Yahoo' }).click();
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@yahoo.com');
    await page.getByRole('dialog').getByLabel(/^Password/).fill('secret');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Add your inbox' }).click();
    assert.equal(await page.getByRole('dialog').getByLabel('Email address').inputValue(), '');
    assert.equal(await page.getByRole('dialog').getByLabel(/^Password/).inputValue(), '');
    assert.equal(await page.locator('.ad-preset.on').count(), 0);
    await page.getByRole('button', { name: 'Close dialog' }).click({ position: { x: 5, y: 5 } });
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await context.close();
  });

  test('the app-password page button opens the preset\'s page', async () => {
    const { context, page } = await dialog_page();
    await page.getByRole('button', { name: 'Gmail' }).click();
    await page.getByRole('button', { name: 'Open Gmail and create the password →' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_external'));
    assert.deepEqual(await calls(page, 'open_external'), [{ url: 'https://myaccount.google.com/apppasswords' }]);
    await context.close();
  });
});

// ---- first sync and the checklist ----

describe('first sync', () => {
  // The account list is empty until the dialog added the account.
  async function first_sync(account, answers) {
    let added = false;
    const { context, page } = await open_page(suite.browser, suite.server.url, {
      answers: {
        list_accounts: () => (added ? [account] : []),
        add_account: () => ((added = true), account.id),
        sync_account: 0,
        ...answers,
      },
    });
    await page.goto(suite.server.url);
    await page.getByRole('button', { name: 'Add your inbox' }).click();
    await page.getByRole('dialog').getByLabel('Email address').fill('ann@gmail.com');
    await page.getByRole('dialog').getByLabel(/^Password/).fill('secret');
    await pause(page);
    await page.getByRole('button', { name: 'Add inbox' }).dispatchEvent('click');
    await page.waitForSelector('[data-screen="FirstSyncScreen"]');
    await page.clock.runFor(1300);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    return { context, page };
  }

  test('expected count from INBOX, percent capped at 100, polling every 4 s until unmount', async () => {
    let total = 0;
    const { context, page } = await first_sync({ id: 3, name: 'Gmail', email: 'ann@gmail.com', imap_host: 'imap.gmail.com', unread: 0 }, {
      folder_counts: [
        { name: 'Sent', kind: 'sent', total: 99, unread: 0 },
        { name: 'inbox', kind: null, total: 200, unread: 5 },
      ],
      account_stats: () => [{ account_id: 3, inbox_total: total, unread: 0, sent_total: 0, received_7d: 0, sent_7d: 0 }],
    });
    await page.waitForSelector('.fs-count');
    assert.equal(await page.locator('h1').textContent(), 'Copying Gmail to this computer');
    assert.equal(await page.locator('.fs-count').textContent(), '0 of 200 messages · 0%');
    total = 50;
    await page.clock.runFor(4000);
    await page.waitForSelector('.fs-count:text("25%")');
    total = 260;
    await page.clock.runFor(4000);
    await page.waitForSelector('.fs-count:text("100%")');
    assert.equal(await page.locator('.fs-count').textContent(), '260 of 200 messages · 100%');
    // The screen reads its account's counts; the inbox reload reads every account's too.
    assert.ok((await calls(page, 'folder_counts')).every((a) => a.accountId === 3));
    await page.getByRole('button', { name: 'Skip and look around →' }).dispatchEvent('click');
    await page.waitForSelector('[data-screen="FirstSyncScreen"]', { state: 'detached' });
    const polls = (await calls(page, 'account_stats')).length;
    await page.clock.runFor(20000);
    assert.equal((await calls(page, 'account_stats')).length, polls, 'no poll after the screen went away');
    await context.close();
  });

  test('without counts: "{n} messages so far…", and the stuck note after ten polls at 0', async () => {
    const { context, page } = await first_sync({ id: 3, name: '', email: 'ann@gmail.com', imap_host: 'x', unread: 0 }, {
      account_stats: [],
      // the server's folders could not be counted: no expected total
      folder_counts: [],
    });
    await page.waitForSelector('.fs-count');
    assert.equal(await page.locator('h1').textContent(), 'Copying your mail to this computer');
    assert.equal(await page.locator('.fs-count').textContent(), '0 messages so far…');
    await page.clock.runFor(4000 * 9);
    assert.equal(await page.locator('.fs-stuck').count(), 0);
    await page.clock.runFor(4000);
    await page.waitForSelector('.fs-stuck');
    assert.match(await page.locator('.fs-stuck').textContent(), /^Nothing has arrived yet\./);
    await context.close();
  });
});
