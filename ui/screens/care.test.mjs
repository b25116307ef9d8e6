// The notification centre, the tips, the care cards of General and the MCP tab in headless
// Chromium over the stand-in bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, emit, not_available_text, open_page, release, screen_suite, settled } from './harness.mjs';
import { account, message, messages } from './mail_fixtures.mjs';

const suite = screen_suite();

const UPDATE = { version: '0.1.139', notes: 'Faster search.', date: '2026-01-10' };
const STATUS = {
  running: true,
  enabled: true,
  send_enabled: false,
  mark_enabled: false,
  last_request: null,
  last_send: null,
  voice_learned: false,
  relay: { enabled: false, state: 'Connecting to the relay…', connected_at: null, last_request: null },
  clients: [
    {
      id: 'claude-desktop',
      name: 'Claude Desktop',
      installed: false,
      written: false,
      config_path: '~/.config/Claude/claude_desktop_config.json',
      install_from: 'claude.ai/download',
      command: null,
      snippet: '{"mcpServers":{"tavenodesk":{}}}',
      skill_path: null,
      skill_written: false,
    },
    {
      id: 'cursor',
      name: 'Cursor',
      installed: true,
      written: false,
      config_path: '~/.cursor/mcp.json',
      install_from: 'cursor.com',
      command: null,
      snippet: '{}',
      skill_path: null,
      skill_written: false,
    },
    {
      id: 'claude-code',
      name: 'Claude Code',
      installed: true,
      written: true,
      config_path: '~/.claude.json',
      install_from: 'claude.com/code',
      command: 'claude mcp add tavenodesk -- tavenodesk --mcp-stdio',
      snippet: '{}',
      skill_path: '~/.claude/skills/voice/SKILL.md',
      skill_written: false,
    },
  ],
};
const ENGINE = { connected: false, email: null, problem: null, tool: null, waiting: 0, recorded: 0, gave_up: 0 };
const BACKUP = {
  path: '/home/u/old.tavenodesk',
  fileName: 'old.tavenodesk',
  sizeMb: 42,
  messages: 12345,
  accounts: 2,
  leads: 7,
  newestMessage: null,
};
const stored_update_notice = (read = false) =>
  JSON.stringify([
    {
      id: 'update-0.1.139',
      kind: 'update',
      title: 'Version 0.1.139 is ready',
      body: 'Restart to install it. Nothing you are working on is lost, and it takes a few seconds.',
      actionLabel: 'Restart and update',
      action: 'install-update',
      at: Date.now() - 5 * 60_000,
      read,
    },
  ]);

/** The window never has the focus unless a test says so. */
const unfocused = () => {
  document.hasFocus = () => window.__focused === true;
};

async function desk(options = {}, { settings_tab = null } = {}) {
  const { answers = {}, ...rest } = options;
  const defaults = {
      list_accounts: [],
      app_version: '0.1.138',
      is_store_build: false,
      check_update: null,
      backup_folder: null,
      mcp_status: STATUS,
      mcp_read_changes: [],
      engine_status: ENGINE,
      autostart_enabled: false,
  };
  // A command the test names as not built answers with the not-built sentence.
  for (const c of rest.unavailable ?? []) delete defaults[c];
  const { context, page } = await open_page(suite.browser, suite.server.url, {
    before: unfocused,
    answers: { ...defaults, ...answers },
    ...rest,
  });
  page.console_lines = [];
  page.on('console', (m) => page.console_lines.push(m.text()));
  await page.goto(suite.server.url);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'list_accounts'));
  if (settings_tab) {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.waitForSelector('[data-screen="SettingsView"]');
    if (settings_tab !== 'General') await page.getByRole('tab', { name: settings_tab }).click();
  }
  return { context, page };
}

const toast = (page) => page.locator('[role="status"].toast');
/** Page time stands still from here and moves only by runFor; presses then go as plain events. */
async function pause(page) {
  await page.clock.install();
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
}
const toast_is = async (page, text) => {
  await toast(page).getByText(text, { exact: true }).waitFor();
};
/** The toast `text` stays `ms` of page time and is gone just after; the page clock must be paused. */
async function lasts(page, text, ms) {
  await toast_is(page, text);
  await page.clock.runFor(ms - 100);
  assert.equal(await toast(page).getByText(text, { exact: true }).count(), 1);
  await page.clock.runFor(200);
  await toast(page).getByText(text, { exact: true }).waitFor({ state: 'detached' });
}
const settings_of = (page) => page.evaluate(() => window.__settings);
const count = (page, cmd) => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).length, cmd);
const until = async (check, ms = 10_000) => {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
};

describe('notification centre', () => {
  test('the empty panel', async () => {
    const { context, page } = await desk();
    const bell = page.getByRole('button', { name: 'Notifications' });
    assert.equal(await bell.getAttribute('title'), 'Notifications');
    await bell.click();
    const panel = page.getByRole('dialog', { name: 'Notifications' });
    await panel.getByText('Nothing needs you right now.').waitFor();
    await panel
      .getByText('When a buyer writes back, when your agents find new ones, or when an update is ready, it will wait for you here.')
      .waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Mark all read' }).count(), 0);
    await context.close();
  });

  test('an update notice: badge, mark all read, its action, dismissal, the event and a reload', async () => {
    const { context, page } = await desk({
      settings: { notifications_v1: stored_update_notice() },
      answers: { check_update: UPDATE },
      held: ['install_update'],
      keep_settings: true,
    });
    const bell = page.getByRole('button', { name: '1 unread notification' });
    await bell.waitFor();
    assert.equal(await bell.locator('.bell-badge').textContent(), '1');
    assert.match(await bell.getAttribute('class'), /has-badge/);
    assert.equal(await bell.getAttribute('title'), '1 notification');
    await until(async () => (await calls(page, 'set_taskbar_badge')).length === 1);
    assert.deepEqual(await calls(page, 'set_taskbar_badge'), [{ count: 1 }]);

    await emit(page, 'notice-activated');
    const panel = page.getByRole('dialog', { name: 'Notifications' });
    await panel.getByText('Version 0.1.139 is ready').waitFor();
    await panel.getByText('5m ago').waitFor();
    await panel.getByRole('button', { name: 'Mark all read' }).click();
    await until(async () => (await panel.getByRole('button', { name: 'Mark all read' }).count()) === 0);
    // The list is stored and the badge cleared after the panel has changed.
    await until(async () => JSON.parse((await settings_of(page)).notifications_v1)[0].read === true);
    await until(async () => (await calls(page, 'set_taskbar_badge')).at(-1)?.count === null);

    await panel.getByRole('button', { name: 'Restart and update →' }).click();
    await release(page, 'install_update', null, { error: 'Error: the download failed' });
    await toast_is(page, "Couldn't install the update: Error: the download failed");

    await page.getByRole('button', { name: 'Notifications' }).click();
    await page.getByRole('dialog', { name: 'Notifications' }).getByRole('button', { name: 'Dismiss' }).click();
    await page.getByText('Nothing needs you right now.').waitFor();
    await until(async () => (await settings_of(page)).update_seen_version === '0.1.139');
    assert.deepEqual(JSON.parse((await settings_of(page)).notifications_v1), []);

    // The stored list is what the page shows after a reload: nothing, and the update button stays.
    await page.reload();
    await page.getByRole('button', { name: 'Relaunch to update to version 0.1.139' }).waitFor();
    assert.equal(await page.locator('.bell-badge').count(), 0);
    await context.close();
  });

  test('a notice posted by the update check while away raises one desktop notification', async () => {
    const { context, page } = await desk({ answers: { check_update: UPDATE } });
    await page.getByRole('button', { name: '1 unread notification' }).waitFor();
    await until(async () => (await calls(page, 'notify')).length === 1);
    assert.deepEqual(await calls(page, 'notify'), [
      { title: 'TavenoDesk 0.1.139 is ready', body: 'Open TavenoDesk and press Restart to update. It takes a few seconds.' },
    ]);
    await context.close();
  });
});

describe('tips', () => {
  test('the connect-ai dot: its bubble, what closes it, Later, Got it and Show the tips again', async () => {
    const { context, page } = await desk({ settings: { tips_seen_v1: '["mail-ask"]' } }, { settings_tab: 'MCP' });
    const dot = page.locator('.mcp-connect').getByRole('button', { name: 'Tip: Your own AI, reading your mail' });
    await dot.waitFor();
    const bubble = page.getByRole('dialog', { name: 'Your own AI, reading your mail' });
    const open = async () => {
      await dot.click();
      await bubble.waitFor();
      assert.equal(await dot.getAttribute('aria-expanded'), 'true');
    };
    await open();
    await bubble.locator('.tip-body').click();
    assert.equal(await bubble.count(), 1);
    await bubble.press('Escape');
    await bubble.waitFor({ state: 'detached' });
    // The focus stays on the dot that opened it: Escape closes the bubble from there too.
    await open();
    assert.equal(await dot.evaluate((d) => d === document.activeElement), true);
    await page.keyboard.press('Escape');
    await bubble.waitFor({ state: 'detached' });
    for (const close of [
      () => page.locator('h1').click(),
      () => page.evaluate(() => window.dispatchEvent(new Event('resize'))),
      () => page.evaluate(() => document.dispatchEvent(new Event('scroll'))),
    ]) {
      await open();
      await close();
      await bubble.waitFor({ state: 'detached' });
    }
    await open();
    await bubble.getByRole('button', { name: 'Later' }).click();
    await bubble.waitFor({ state: 'detached' });
    await dot.waitFor();
    await open();
    await bubble.getByRole('button', { name: 'Got it' }).click();
    await dot.waitFor({ state: 'detached' });
    // The dot leaves at once; the seen list is written a moment later.
    await until(async () => (await settings_of(page)).tips_seen_v1 !== '["mail-ask"]');
    assert.equal((await settings_of(page)).tips_seen_v1, '["mail-ask","connect-ai"]');
    assert.equal(await page.locator('.tip-dot').count(), 0);

    await page.getByRole('tab', { name: 'General' }).click();
    await page.getByRole('button', { name: 'Show the tips again' }).click();
    await toast_is(page, 'Tips are back. A small dot marks each one, beside the button it explains.');
    await until(async () => (await settings_of(page)).tips_seen_v1 === '[]');
    await page.getByRole('tab', { name: 'MCP' }).click();
    await dot.waitFor();
    await context.close();
  });

  test('a failed write of the seen tips says so; the Ask dot opens upwards', async () => {
    const { context, page } = await desk({});
    const ask_dot = page.getByRole('button', { name: 'Tip: Ask about your mail' });
    await page.locator('[data-view="mail"]').first().click();
    await ask_dot.click();
    const bubble = page.getByRole('dialog', { name: 'Ask about your mail' });
    const [dot_box, bottom] = [await ask_dot.boundingBox(), await bubble.evaluate((el) => parseFloat(el.style.bottom))];
    assert.ok(Math.abs(bottom - (860 - dot_box.y + 8)) < 1, `bottom ${bottom}`);
    await page.evaluate(() => {
      // The next write fails as a locked store would.
      const post = window.postMessage.bind(window);
      window.postMessage = (d, o) => {
        if (d?.tvdesk === 'call' && d.cmd === 'set_setting' && JSON.parse(d.args).key === 'tips_seen_v1')
          return post({ tvdesk: 'reply', id: d.id, ok: false, error: 'Error: database is locked' }, '*');
        return post(d, o);
      };
    });
    await bubble.getByRole('button', { name: 'Got it' }).click();
    await toast_is(page, "Couldn't remember that tip was read: database is locked");
    await context.close();
  });
});

describe('updates', () => {
  test('the sidebar button and the card while installing, and a failed install', async () => {
    const { context, page } = await desk({ answers: { check_update: UPDATE }, held: ['install_update'] }, { settings_tab: 'General' });
    const button = page.getByRole('button', { name: 'Relaunch to update to version 0.1.139' });
    await button.waitFor();
    assert.equal((await button.textContent()).trim(), 'Relaunch to update to 0.1.139');
    assert.equal(await button.getAttribute('title'), 'Install version 0.1.139 and restart. Nothing you are working on is lost.');
    const card = page.locator('.care-updates');
    await card.getByText('Version 0.1.139 is ready').waitFor();
    await card.getByText('Faster search.').waitFor();
    await card.getByRole('button', { name: 'Restart to update' }).click();
    await toast_is(page, "Downloading the update. The app will restart when it's ready.");
    assert.equal((await button.textContent()).trim(), 'Updating…');
    assert.equal(await button.isDisabled(), true);
    assert.equal(await card.getByRole('button', { name: 'Installing…' }).isDisabled(), true);
    await release(page, 'install_update', null, { error: 'No update available.' });
    await toast_is(page, "Couldn't install the update: No update available.");
    assert.equal(await card.getByRole('button', { name: 'Restart to update' }).isDisabled(), false);
    await context.close();
  });

  test('the card without an update: before a check, after one, failing, and in a packaged copy', async () => {
    const { context, page } = await desk({ unavailable: ['check_update'] }, { settings_tab: 'General' });
    const card = page.locator('.care-updates');
    await card.getByText('TavenoDesk 0.1.138').waitFor();
    await card.getByText("Couldn’t check for updates. This part of TavenoDesk isn't available yet (check_update).").waitFor();
    await card.getByRole('button', { name: 'Check for updates' }).click();
    await toast_is(page, "Couldn't check for updates just now.");
    await context.close();

    const ok = await desk({}, { settings_tab: 'General' });
    await ok.page.locator('.care-updates').getByText("You're up to date.").waitFor();
    await ok.page.getByRole('button', { name: 'Check for updates' }).click();
    await toast_is(ok.page, "You're on the latest version (0.1.138).");
    await ok.context.close();

    const store = await desk({ answers: { is_store_build: true } }, { settings_tab: 'General' });
    await store.page.getByText("Installed by your system's software manager, which keeps it up to date for you.").waitFor();
    assert.equal(await store.page.getByRole('button', { name: 'Check for updates' }).count(), 0);
    await store.context.close();
  });

  test('scrolling "Updates" into view marks the ready version seen', async () => {
    const { context, page } = await desk({ answers: { check_update: UPDATE } });
    await page.setViewportSize({ width: 1320, height: 420 });
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('.care-updates').getByText('Version 0.1.139 is ready').waitFor();
    // The card's watch on the heading is set up once the page has settled; a watch made after it
    // hears of the heading's place after it, and a mark it made would be a call settled waits for.
    await settled(page);
    const heading = page.getByRole('heading', { name: 'Updates' });
    await heading.evaluate((h) => new Promise((done) => {
      const first = new IntersectionObserver(() => (first.disconnect(), done()));
      first.observe(h);
    }));
    await settled(page);
    assert.equal((await settings_of(page)).update_seen_version, undefined);
    await heading.scrollIntoViewIfNeeded();
    await until(async () => (await settings_of(page)).update_seen_version === '0.1.139');
    await context.close();
  });
});

describe('your data and help', () => {
  test('saving backups, the folder and its links, and the pickers cancelled', async () => {
    const { context, page } = await desk(
      {
        answers: {
          export_data: '/home/u/Desktop/TavenoDesk-backup-2026-01-15-1200.tavenodesk',
          pick_backup_folder: (() => {
            let n = 0;
            return () => (n++ === 0 ? null : '/mnt/usb');
          })(),
          pick_backup: null,
          clear_backup_folder: null,
        },
      },
      { settings_tab: 'General' },
    );
    const card = page.locator('.care-data');
    await card.getByText('Saved to your Desktop.').waitFor();
    await card.getByRole('button', { name: 'Save a backup' }).click();
    await toast_is(page, 'Backup saved to your Desktop ✓');
    await card.getByText('✓ Saved to /home/u/Desktop/TavenoDesk-backup-2026-01-15-1200.tavenodesk').waitFor();
    await card.getByRole('button', { name: 'Choose a different folder' }).click();
    await until(async () => (await count(page, 'pick_backup_folder')) === 1);
    await card.getByRole('button', { name: 'Choose a backup' }).click();
    await until(async () => (await count(page, 'pick_backup')) === 1);
    await settled(page);
    assert.equal(await toast(page).count(), 1); // still the save toast
    assert.equal(await card.locator('.care-restore').count(), 0);
    await card.getByRole('button', { name: 'Choose a different folder' }).click();
    await toast_is(page, 'Backups will be saved there ✓');
    await card.getByText('Saved to /mnt/usb.').waitFor();
    await card.getByRole('button', { name: 'Save a backup' }).click();
    await toast_is(page, 'Backup saved to /mnt/usb ✓');
    await card.getByRole('button', { name: 'Back to the Desktop' }).click();
    await toast_is(page, 'Backups go to your Desktop again ✓');
    await card.getByText('Saved to your Desktop.').waitFor();
    assert.equal(await card.getByRole('button', { name: 'Back to the Desktop' }).count(), 0);
    await context.close();
  });

  test('a restore: the card, Cancel, staging held, the relaunch at 1800 ms, a failed staging', async () => {
    const { context, page } = await desk({ answers: { pick_backup: BACKUP }, held: ['stage_restore'] }, { settings_tab: 'General' });
    const card = page.locator('.care-data');
    const press = (name) => card.getByRole('button', { name }).dispatchEvent('click');
    await pause(page);
    await press('Choose a backup');
    const restore = card.locator('.care-restore');
    await restore.getByText('old.tavenodesk · 42 MB').waitFor();
    assert.equal(await restore.locator('.care-figures').textContent(), '12,345 emails · 2 inboxes · 7 buyers');
    await restore.getByText('sign your mailboxes in again', { exact: false }).waitFor();
    await press('Cancel');
    await restore.waitFor({ state: 'detached' });

    await press('Choose a backup');
    await press('Replace my mail with this backup');
    assert.equal(await restore.getByRole('button', { name: 'Restoring…' }).isDisabled(), true);
    await release(page, 'stage_restore', null, { error: 'Error: That is the mail on this computer, not a backup.' });
    await toast_is(page, 'That is the mail on this computer, not a backup.');
    await restore.getByRole('button', { name: 'Replace my mail with this backup' }).waitFor();
    await page.clock.runFor(8900);
    await toast(page).waitFor();
    await page.clock.runFor(200);
    await toast(page).waitFor({ state: 'detached' });

    await press('Replace my mail with this backup');
    await release(page, 'stage_restore', null);
    await toast_is(page, 'Backup ready. TavenoDesk will close and reopen with your mail in place.');
    await page.clock.runFor(1700);
    assert.equal(await count(page, 'relaunch'), 0);
    await page.clock.runFor(150);
    await until(async () => (await count(page, 'relaunch')) === 1);
    await context.close();
  });

  test('a relaunch that fails after staging says so and the restore can be pressed again', async () => {
    for (const error of ["Couldn't start the relauncher: no such file", not_available_text('relaunch')]) {
      const { context, page } = await desk(
        { answers: { pick_backup: BACKUP, stage_restore: null }, failures: { relaunch: error } },
        { settings_tab: 'General' },
      );
      const restore = page.locator('.care-restore');
      await pause(page);
      await page.getByRole('button', { name: 'Choose a backup' }).dispatchEvent('click');
      await restore.getByRole('button', { name: 'Replace my mail with this backup' }).dispatchEvent('click');
      await toast_is(page, 'Backup ready. TavenoDesk will close and reopen with your mail in place.');
      await restore.getByRole('button', { name: 'Restoring…' }).waitFor();
      await page.clock.runFor(1850);
      await toast_is(page, error);
      const again = restore.getByRole('button', { name: 'Replace my mail with this backup' });
      await again.waitFor();
      assert.equal(await again.isDisabled(), false);
      await page.clock.runFor(8800);
      await toast_is(page, error);
      await again.dispatchEvent('click');
      await until(async () => (await count(page, 'stage_restore')) === 2);
      await context.close();
    }
  });

  test('help: sending, sent, failing as it came; the report saved and failing', async () => {
    const { context, page } = await desk(
      { held: ['send_diagnostics'], failures: { save_diagnostics: 'Error: disk full' } },
      { settings_tab: 'General' },
    );
    const card = page.locator('.care-help');
    await card.getByText('This goes to support@tavenolabs.com as an email').waitFor();
    await card.getByRole('textbox', { name: 'What happened' }).fill('The inbox is empty');
    await card.getByRole('textbox', { name: 'Your email' }).fill('me@work.test');
    await card.getByRole('button', { name: 'Ask for help' }).click();
    assert.equal(await card.getByRole('button', { name: 'Sending…' }).isDisabled(), true);
    await release(page, 'send_diagnostics', null, { error: 'Error: TavenoDesk support couldn\'t accept the report (500).' });
    await toast_is(page, "Error: TavenoDesk support couldn't accept the report (500).");
    assert.equal(await card.getByRole('textbox', { name: 'What happened' }).inputValue(), 'The inbox is empty');
    await card.getByRole('button', { name: 'Ask for help' }).click();
    await release(page, 'send_diagnostics', null);
    await toast_is(page, 'Sent to TavenoDesk support ✓. Thank you, this is how the app gets fixed.');
    await card.getByText('✓ Sent. Nothing else to do. We will look at it and reply.').waitFor();
    assert.equal(await card.getByRole('textbox', { name: 'What happened' }).inputValue(), '');
    assert.deepEqual((await calls(page, 'send_diagnostics'))[0], { email: 'me@work.test', note: 'The inbox is empty' });
    await card.getByRole('button', { name: 'Save report' }).click();
    await toast_is(page, "Couldn't save the report: disk full");
    await context.close();

    const saved = await desk({ answers: { save_diagnostics: '/home/u/Desktop/TavenoDesk-diagnostics-1.txt' } }, { settings_tab: 'General' });
    await saved.page.getByRole('button', { name: 'Save report' }).click();
    await toast_is(saved.page, 'Diagnostics saved to your Desktop ✓');
    await saved.page.getByText('✓ Saved to /home/u/Desktop/TavenoDesk-diagnostics-1.txt').waitFor();
    await saved.context.close();
  });

  test("the reader's report shares the help form's email and its sending flag", async () => {
    const inbox = messages(1, 3);
    const { context, page } = await desk(
      {
        answers: {
          list_accounts: [account(1)],
          list_conversations: inbox,
          list_messages: inbox,
          get_message: (a) => ({ ...message(a.id), body_html: '', body_text: '' }),
        },
        held: ['send_diagnostics'],
        settings: { split_inbox: '0' },
      },
      { settings_tab: 'General' },
    );
    const help = page.locator('.care-help');
    await help.getByRole('textbox', { name: 'Your email' }).fill('me@work.test');
    await help.getByRole('textbox', { name: 'What happened' }).fill('slow');
    await help.getByRole('button', { name: 'Ask for help' }).click();
    await page.locator('.back-btn').click();
    await page.locator('[data-view="mail"]').first().click();
    await page.locator('.mrow[data-id="2"]').click();
    // While the help request runs, the reader's button waits with it.
    const busy = page.locator('.reader').getByRole('button', { name: 'Sending…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await release(page, 'send_diagnostics', null);
    await page.getByRole('button', { name: 'Tell TavenoDesk' }).click();
    await release(page, 'send_diagnostics', null);
    await toast_is(page, 'Reported to TavenoDesk ✓. Thank you, this is how it gets fixed.');
    const sent = await calls(page, 'send_diagnostics');
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[1], {
      email: 'me@work.test',
      note: "email won't load [empty] id=2 acct=1 folder=INBOX uid=2 html=0 text=0 att=0",
    });
    await context.close();
  });

  test('quit and restart', async () => {
    const { context, page } = await desk({ failures: { taveno_quit: 'Error: still sending', taveno_restart: not_available_text('taveno_restart') } }, { settings_tab: 'General' });
    await page.clock.install();
    await page.getByRole('button', { name: 'Quit TavenoDesk' }).click();
    await page.getByRole('button', { name: 'Quit: this stops sending' }).waitFor();
    await page.clock.runFor(8100);
    await page.getByRole('button', { name: 'Quit TavenoDesk' }).click();
    await page.getByRole('button', { name: 'Quit: this stops sending' }).click();
    await toast_is(page, 'still sending');
    await page.getByRole('button', { name: 'Quit TavenoDesk' }).waitFor();
    await page.getByRole('button', { name: 'Restart', exact: true }).click();
    await toast_is(page, not_available_text('taveno_restart'));
    assert.equal(await page.getByRole('button', { name: 'Restart', exact: true }).isDisabled(), false);
    await context.close();
  });
});

describe('MCP tab', () => {
  test('"Checking…" while the status is read, the read-error block and Try again', async () => {
    const { context, page } = await desk({ held: ['mcp_status', 'engine_status'] }, { settings_tab: 'MCP' });
    assert.equal(await page.locator('.mcp-card').textContent(), 'Checking…');
    assert.equal(await page.locator('.engine-card').textContent(), 'Checking…');
    await release(page, 'mcp_status', null, { error: not_available_text('mcp_status') });
    await page.getByText("We couldn't read the connection's state.").waitFor();
    await page.locator('.mcp-card').getByText(not_available_text('mcp_status')).waitFor();
    await page.locator('.mcp-card').getByRole('button', { name: 'Try again' }).click();
    await release(page, 'mcp_status', STATUS);
    await page.locator('.mcp-status-text').getByText('Ready · Claude Code').waitFor();
    await release(page, 'engine_status', null, { error: 'Error: keychain locked' });
    await page.getByText("We couldn't read the TavenoEngine connection.").waitFor();
    await page.locator('.engine-card').getByText('keychain locked').waitFor();
    const STOPPED = 'Quit TavenoDesk from the tray and open it again. If it stays off, tell us: that is our fault, not yours.';
    assert.equal(await page.getByText(STOPPED).count(), 0);
    await context.close();

    const stopped = await desk({ answers: { mcp_status: { ...STATUS, running: false } } }, { settings_tab: 'MCP' });
    await stopped.page.locator('.mcp-status-text').getByText('Not running · Claude Code', { exact: true }).waitFor();
    await stopped.page.locator('.mcp-card').getByText(STOPPED, { exact: true }).waitFor();
    await stopped.context.close();
  });

  test('each switch: its toasts for 7 s, its failure, and a re-read (the relay 1.5 s later)', async () => {
    let state = structuredClone(STATUS);
    const { context, page } = await desk(
      {
        answers: {
          mcp_status: () => state,
          mcp_set_enabled: (a) => void (state.enabled = a.enabled),
          mcp_set_send_enabled: (a) => void (state.send_enabled = a.enabled),
          mcp_set_mark_enabled: (a) => void (state.mark_enabled = a.enabled),
          mcp_set_relay_enabled: (a) => void (state.relay = { ...state.relay, enabled: a.enabled }),
        },
      },
      { settings_tab: 'MCP' },
    );
    const sw = (name) => page.getByRole('switch', { name });
    const reads = () => count(page, 'mcp_status');
    await sw('Let my AI read this mailbox').waitFor();
    await pause(page);
    const cases = [
      [
        "Let my AI send, asking me each time",
        'Your AI may now ask to send a draft. TavenoDesk will show you each one first, and nothing goes out unless you press Send.',
        'Your AI can no longer send. Drafts it writes stay in Drafts for you.',
      ],
      [
        'Let my AI mark email read or unread',
        'Your AI may now mark inbox email read or unread, with a reason. Every change is listed here and can be undone for 7 days.',
        'Your AI can no longer mark email read or unread.',
      ],
    ];
    for (const [name, on, off] of cases) {
      const before = await reads();
      await sw(name).dispatchEvent('click');
      await toast_is(page, on);
      await until(async () => (await reads()) === before + 1);
      assert.equal(await sw(name).getAttribute('aria-checked'), 'true');
      await page.clock.runFor(6900);
      await toast_is(page, on);
      await sw(name).dispatchEvent('click');
      await toast_is(page, off);
      assert.equal(await sw(name).getAttribute('aria-checked'), 'false');
    }
    const before = await reads();
    await sw("Let them reach this computer through TavenoDesk's relay").dispatchEvent('click');
    // The page names the vendor site the build was given; the screen tests' build has none.
    await toast(page)
      .getByText(/^TavenoDesk is connecting to its relay\. ChatGPT, Perplexity and Claude on your phone can reach this computer once you connect them at \S*\/mcp\.$/)
      .waitFor();
    await page.clock.runFor(1400);
    assert.equal(await reads(), before);
    state.relay.connected_at = 1;
    await page.clock.runFor(200);
    await page.locator('.mcp-relay-state').getByText('On.', { exact: true }).waitFor();
    assert.match(await page.locator('.mcp-code code').textContent(), /\/api\/mcp$/);
    const steps = [];
    for (const app of ['ChatGPT', 'Claude', 'Gemini', 'Perplexity']) {
      await page.getByRole('tab', { name: app, exact: true }).dispatchEvent('click');
      steps.push(await page.locator('.mcp-steps li').count());
    }
    assert.deepEqual(steps, [3, 3, 3, 3]);
    await page.getByRole('tab', { name: 'Perplexity', exact: true }).dispatchEvent('click');
    await page.locator('.mcp-steps').getByText('Streamable HTTP').waitFor();
    await sw("Let them reach this computer through TavenoDesk's relay").dispatchEvent('click');
    await toast_is(page, 'The relay is off. Nothing outside this computer can reach your mail through TavenoDesk.');
    await context.close();

    const failing = await desk(
      {
        failures: {
          mcp_set_enabled: 'Error: store busy',
          mcp_set_relay_enabled: 'Error: store busy',
          mcp_set_send_enabled: 'Error: store busy',
          mcp_set_mark_enabled: 'Error: store busy',
        },
      },
      { settings_tab: 'MCP' },
    );
    // The tab's own first read comes before the switches' re-reads are counted.
    await failing.page.getByRole('switch', { name: 'Let my AI read this mailbox' }).waitFor();
    await until(async () => (await count(failing.page, 'mcp_status')) >= 1);
    for (const name of [
      'Let my AI read this mailbox',
      "Let them reach this computer through TavenoDesk's relay",
      'Let my AI send, asking me each time',
      'Let my AI mark email read or unread',
    ]) {
      const before = await count(failing.page, 'mcp_status');
      await failing.page.getByRole('switch', { name }).click();
      await toast_is(failing.page, "Couldn't change that: store busy");
      await until(async () => (await count(failing.page, 'mcp_status')) === before + 1);
      assert.equal(await failing.page.getByRole('switch', { name }).getAttribute('aria-checked'), String(name === 'Let my AI read this mailbox'));
    }
    await failing.context.close();
  });

  test('what the AI changed: Undo, its failure, and copying when the clipboard refuses', async () => {
    const rows = [
      { id: 5, at: 1768471200, seen: true, reason: 'newsletters', count: 3, subjects: ['Re: price list'], undone: false, can_undo: true },
      { id: 4, at: 1768467600, seen: false, reason: 'to answer', count: 1, subjects: [], undone: true, can_undo: false },
    ];
    const { context, page } = await desk(
      {
        answers: { mcp_read_changes: rows, mcp_undo_read_change: 'Put 3 emails back as they were.' },
        before: () => {
          document.hasFocus = () => false;
          Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
          document.execCommand = () => false;
        },
      },
      { settings_tab: 'MCP' },
    );
    const list = page.locator('.mcp-changes');
    await list.getByText('What your AI changed in the last 7 days').waitFor();
    assert.match(await list.locator('li[data-change="5"]').textContent(), /marked 3 read\. newsletters \(Re: price list, \.\.\.\) Undo$/);
    assert.match(await list.locator('li[data-change="4"]').textContent(), /marked 1 unread\. to answer Undone$/);
    const reads = await count(page, 'mcp_status');
    const reloads = await count(page, 'list_accounts');
    await pause(page);
    await list.getByRole('button', { name: 'Undo' }).dispatchEvent('click');
    await toast_is(page, 'Put 3 emails back as they were.');
    assert.deepEqual(await calls(page, 'mcp_undo_read_change'), [{ changeId: 5 }]);
    await until(async () => (await count(page, 'mcp_status')) === reads + 1 && (await count(page, 'list_accounts')) > reloads);
    await lasts(page, 'Put 3 emails back as they were.', 6000);

    await page.locator('.mcp-hand summary').click();
    await page.getByRole('tab', { name: 'Claude Desktop' }).click();
    await page.getByText('Install Claude Desktop, or paste this into it yourself').waitFor();
    await page.getByText('Do not use Claude Desktop\'s "Add custom connector" box.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Copy the snippet' }).click();
    await toast_is(page, "Couldn't copy. Select the text and copy it yourself.");
    await context.close();

    const undo_fails = await desk({ answers: { mcp_read_changes: rows }, failures: { mcp_undo_read_change: 'Error: too late' } }, { settings_tab: 'MCP' });
    await undo_fails.page.getByRole('button', { name: 'Undo' }).click();
    await toast_is(undo_fails.page, "Couldn't undo that: too late");
    await undo_fails.context.close();

    const read_fails = await desk({ failures: { mcp_read_changes: 'Error: no such table' } }, { settings_tab: 'MCP' });
    await read_fails.page.getByText("Couldn't load what your AI changed: no such table").waitFor();
    await read_fails.context.close();
  });

  test('the hand setup: the first step for each client, writing it and the voice skill', async () => {
    const learned = { ...STATUS, voice_learned: true };
    const { context, page } = await desk(
      {
        answers: {
          mcp_status: learned,
          mcp_write_client_config: '/home/u/.cursor/mcp.json',
          mcp_write_voice_skill: '/home/u/.claude/skills/voice/SKILL.md',
        },
        before: () => {
          document.hasFocus = () => false;
          Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.resolve() } });
        },
      },
      { settings_tab: 'MCP' },
    );
    await page.locator('.mcp-hand summary').click();
    const steps = page.locator('.mcp-hand-steps');
    // First installed client, not written yet.
    assert.equal(await steps.getAttribute('data-client'), 'cursor');
    await steps.getByText("One press writes the entry into Cursor's own settings.", { exact: false }).waitFor();
    await steps.getByText('Cursor asks TavenoDesk for your voice before it writes anything in your name, and follows it. Nothing to install for this one.').waitFor();
    await steps.getByRole('button', { name: 'Connect Cursor' }).click();
    await toast_is(page, 'Written to /home/u/.cursor/mcp.json. Quit and reopen Cursor once, then ask it about your mail.');
    await page.getByRole('tab', { name: 'Claude Code' }).click();
    await steps.getByText('✓ Claude Code knows about TavenoDesk').waitFor();
    await steps.getByRole('button', { name: 'Write it again' }).waitFor();
    await steps.getByText('Prefer the command line? This does the same thing:').waitFor();
    await steps.getByRole('button', { name: 'Copy the command' }).click();
    await toast_is(page, 'Command copied.');
    await steps.getByRole('button', { name: 'Install the voice skill' }).click();
    await toast_is(page, 'Your voice is written to /home/u/.claude/skills/voice/SKILL.md. Claude Code reads it when it starts.');
    assert.equal(await steps.getByText('Do not use Claude Desktop', { exact: false }).count(), 0);
    await context.close();
  });

  test('connect every AI, and the engine card: connecting, its toasts and Disconnect', async () => {
    const connected = { connected: true, email: 'a@b.c', problem: null, tool: 'no', waiting: 2, recorded: 1, gave_up: 0 };
    const { context, page } = await desk(
      {
        answers: {
          mcp_connect_all: { connected: [], not_installed: ['Claude Desktop', 'Cursor'], failed: [] },
          engine_disconnect: ENGINE,
        },
        held: ['engine_connect'],
      },
      { settings_tab: 'MCP' },
    );
    await page.getByRole('button', { name: 'Connect every AI on this computer' }).click();
    await page.getByText('None of the eight is installed here yet. Install one, open it once, and press the button again.').waitFor();
    await page.getByText('Not on this computer: Claude Desktop, Cursor.').waitFor();

    const engine = page.locator('.engine-card');
    await engine.getByText('Not connected').waitFor();
    await pause(page);
    await engine.getByRole('button', { name: 'Connect TavenoEngine' }).dispatchEvent('click');
    assert.equal(await engine.getByRole('button', { name: 'Waiting for your browser…' }).isDisabled(), true);
    await release(page, 'engine_connect', null, { error: 'Error: the sign-in was cancelled' });
    await lasts(page, 'TavenoEngine did not connect: the sign-in was cancelled', 12_000);
    await engine.getByRole('button', { name: 'Connect TavenoEngine' }).dispatchEvent('click');
    await release(page, 'engine_connect', connected);
    await lasts(page, 'TavenoEngine is connected. Offers and documents you email from TavenoDesk are now recorded there.', 7000);
    await engine.getByText('Connected as a@b.c').waitFor();
    await engine.getByText('2 sent emails are waiting to be recorded.').waitFor();
    await engine.getByText('TavenoEngine cannot record emails yet.', { exact: false }).waitFor();
    await engine.getByRole('button', { name: 'Disconnect' }).click();
    await toast_is(page, 'TavenoEngine is disconnected. Nothing more is sent to it.');
    await engine.getByText('Not connected').waitFor();
    await context.close();
  });
});
