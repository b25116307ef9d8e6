// The desk's care of itself in the real window, against the vendor-site fake of the test servers:
// an update notice from the update server shown and put away, a backup and a report saved into
// the Desktop folder, a help request that reaches support, Cursor connected through the MCP tab
// and seen "last used" after a real call through the stdio bridge, the tips brought back, and
// quitting from Settings.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { mkdir, readFile, readdir, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  bridge_call,
  click,
  click_button,
  home,
  log_lines,
  present,
  reload,
  run,
  session,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  until,
  wd,
} from './kit.mjs';

let servers;
const MANIFEST = {
  version: '0.1.139',
  notes: 'Faster search.',
  pub_date: '2026-12-01T10:00:00Z',
  url: 'https://downloads.tavenolabs.com/tavenodesk-0.1.139',
  signature: 'dW50cnVzdGVkIGNvbW1lbnQ6IGEgdGVzdCBzaWduYXR1cmUK',
};
const ALL_CLIENTS = ['Claude Desktop', 'Claude Code', 'Cursor', 'Windsurf', 'VS Code', 'Codex CLI', 'Gemini CLI', 'Antigravity'];

before(async () => {
  // Of the eight AI apps only Cursor is on this computer: no Codex home of the machine's own, and
  // no Gemini CLI, which the desk finds as a `gemini` program on PATH.
  delete process.env.CODEX_HOME;
  process.env.PATH = (process.env.PATH ?? '')
    .split(':')
    .filter((dir) => dir !== '' && !existsSync(join(dir, 'gemini')))
    .join(':');
  servers = await start_test_servers(['--relay']);
  await servers.request({
    op: 'site_answers',
    method: 'GET',
    path: '/api/updates/linux/*',
    status: 200,
    body: JSON.stringify(MANIFEST),
    times: 50,
  });
  await servers.request({ op: 'site_answers', method: 'POST', path: '/api/support/report', status: 200, body: '{}', times: 5 });
  // A copy built from the repository holds no update signing key and so offers no update: the
  // desk checks the update site's releases against a key made for this run instead.
  const key_dir = mkdtempSync(join(tmpdir(), 'care-updater-key-'));
  execFileSync('minisign', ['-G', '-W', '-f', '-p', join(key_dir, 'key.pub'), '-s', join(key_dir, 'key.sec')]);
  const updater_key = readFileSync(join(key_dir, 'key.pub')).toString('base64');
  await start_desk({
    trust_anchor: servers.ca_file,
    http_routes: [[servers.relay_host, servers.relay_port]],
    extra_args: [`--updater-key=${updater_key}`],
  });
  // An installed Cursor, as far as the desk can tell: its settings folder exists.
  await mkdir(join(home, '.cursor'), { recursive: true });
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

const setting = async (key) => {
  const r = await bridge_call('get_setting', { key });
  return r.ok ? JSON.parse(r.value) : null;
};
const inner_text = (selector) => run('return document.querySelector(arguments[0])?.innerText ?? ""', [selector]);
const toast_shows = (text) => until(`the toast "${text}"`, async () => (await text_of('.toast'))?.includes(text));
async function type_into(selector, text) {
  const found = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: selector });
  await wd('POST', `/session/${session}/element/${Object.values(found)[0]}/value`, { text });
}
const desktop_files = async (prefix) => (await readdir(join(home, 'Desktop'))).filter((f) => f.startsWith(prefix));
const open_settings_tab = async (tab) => {
  if (!(await present('[data-screen="SettingsView"]'))) await click('[aria-label="Settings"]');
  await until('the settings', () => present('[data-screen="SettingsView"]'));
  await run('[...document.querySelectorAll("[role=tab]")].find((t) => t.textContent === arguments[0]).click()', [tab]);
};

test('an update from the update server: the bell, the sidebar button, the notice put away', async () => {
  await until('the bell badge', async () => (await text_of('.bell-badge')) === '1', 60_000);
  assert.equal((await text_of('.update-btn')).trim(), 'Relaunch to update to 0.1.139');
  await click('.bell');
  await until('the notice', async () => (await inner_text('.notif-panel')).includes('Version 0.1.139 is ready'));
  await click('.notif-dismiss');
  await until('the empty panel', async () => (await inner_text('.notif-panel')).includes('Nothing needs you right now.'));
  await until('the seen version', async () => (await setting('update_seen_version')) === '0.1.139');

  await reload();
  await until('the update button after the reload', () => present('.update-btn'), 60_000);
  assert.equal(await present('.bell-badge'), false);
  await open_settings_tab('General');
  await until('the update card', async () => (await inner_text('.care-updates')).includes('Faster search.'));
  assert.match(await inner_text('.care-updates'), /Version 0\.1\.139 is ready/);
});

test('a backup and a report on the Desktop, and a help request that reaches support', async () => {
  await open_settings_tab('General');
  await click_button('Save a backup', '.care-data');
  await toast_shows('Backup saved to your Desktop ✓');
  const [backup] = await until('the backup file', async () => (await desktop_files('TavenoDesk-backup-')).length && desktop_files('TavenoDesk-backup-'));
  const file = join(home, 'Desktop', backup);
  assert.equal((await stat(file)).mode & 0o777, 0o600);
  assert.equal((await readFile(file)).subarray(0, 15).toString('latin1'), 'SQLite format 3');
  assert.match(await inner_text('.care-data'), new RegExp(`✓ Saved to .*${backup.replace(/\./g, '\\.')}`));

  await type_into('.care-note', 'The journey asks for help');
  await type_into('.care-email', 'journey@example.test');
  await click_button('Ask for help', '.care-help');
  await toast_shows('Sent to TavenoDesk support ✓');
  const { requests } = await servers.request({ op: 'site_requests', path: '/api/support/report' });
  assert.equal(requests.length, 1);
  assert.match(requests[0].body, /The journey asks for help/);
  assert.match(requests[0].body, /journey@example\.test/);

  await click_button('Save report', '.care-help');
  await toast_shows('Diagnostics saved to your Desktop ✓');
  await until('the report file', async () => (await desktop_files('TavenoDesk-diagnostics-')).length === 1);
});

test('MCP: Cursor connected, a real call seen as "last used", sending switched on', async () => {
  await open_settings_tab('MCP');
  await until('the status line', async () => (await text_of('.mcp-status-text'))?.startsWith('Ready'), 30_000);
  await click('.mcp-connect .tip-dot');
  await until('the tip bubble', () => present('.tip-bubble'));
  await click_button('Got it', '.tip-bubble');
  await until('the dot put away', async () => !(await present('.mcp-connect .tip-dot')));

  await click_button('Connect every AI on this computer');
  await until('the connect result', () => present('.mcp-ok'), 30_000);
  assert.equal(await inner_text('.mcp-ok'), '✓ Connected: Cursor. Quit and reopen it, then ask about your mail.');
  const missing = await inner_text('.mcp-result .set-hint');
  const others = ALL_CLIENTS.filter((c) => c !== 'Cursor');
  for (const name of others) assert.ok(missing.includes(name), `${name} in "${missing}"`);
  assert.match(await readFile(join(home, '.cursor', 'mcp.json'), 'utf8'), /tavenodesk/i);
  await until('Cursor in the status', async () => (await text_of('.mcp-status-text')) === 'Ready · Cursor');

  // One real call, as an outside client makes it: the test build's stdio bridge under the same HOME.
  const bridge = spawn(process.env.TAVENODESK, ['--mcp-stdio'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CACHE_HOME: join(home, '.cache'),
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  bridge.stdout.on('data', (c) => (out += c));
  bridge.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }) + '\n');
  await until('the ping answer', () => out.includes('"id":1'), 30_000);
  bridge.stdin.end();
  await new Promise((r) => (bridge.exitCode !== null ? r() : bridge.once('exit', r)));
  assert.match(out, /"result":\{\}/);
  await click_button('Check again', '.mcp-card');
  await until('"last used"', async () => (await text_of('.mcp-status-text'))?.includes(' · last used '));

  await run('document.querySelector(\'[role=switch][aria-label="Let my AI send, asking me each time"]\').click()');
  await toast_shows('Your AI may now ask to send a draft.');
  await until('the send switch stored', async () => (await setting('mcp_send_enabled')) === '1');

  await run('document.querySelector(".mcp-hand").open = true');
  await run('[...document.querySelectorAll(".mcp-hand [role=tab]")].find((t) => t.textContent === "Claude Desktop").click()');
  await click_button('Copy the snippet', '.mcp-hand');
  await toast_shows('Snippet copied.');
  const snippet = await inner_text('.mcp-hand .mcp-code code');
  await open_settings_tab('General');
  await run('const n = document.querySelector(".care-note"); n.focus(); n.select();');
  await wd('POST', `/session/${session}/actions`, {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: '\uE009' },
          { type: 'keyDown', value: 'v' },
          { type: 'keyUp', value: 'v' },
          { type: 'keyUp', value: '\uE009' },
        ],
      },
    ],
  });
  await until('the pasted snippet', async () => (await run('return document.querySelector(".care-note").value')) === snippet);
});

test('the tips come back, and Quit twice ends the desk', async () => {
  await open_settings_tab('General');
  await click_button('Show the tips again');
  await toast_shows('Tips are back.');
  await open_settings_tab('MCP');
  await until('the dot again', () => present('.mcp-connect .tip-dot'));

  await open_settings_tab('General');
  const pid = await until('the desk process', desk_pid);
  await click_button('Quit TavenoDesk');
  await until('the armed button', async () => (await text_of('[data-care="quit"] button'))?.trim() === 'Quit: this stops sending');
  // The second press ends the window: the press is handed to the page, so no driver call waits on it.
  await run('setTimeout(() => document.querySelector(\'[data-care="quit"] button\').click(), 50)');
  await until('the quit logged', async () => (await log_lines(/quit: requested from inside the app/)).length === 1);
  await until('the desk gone', async () => !(await alive(pid)), 30_000);
});

// The desk's own process: the test build running with this journey's HOME.
async function desk_pid() {
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = (await readFile(`/proc/${name}/cmdline`, 'latin1')).split('\0');
      if (!cmd[0]?.endsWith('tavenodesk-automation') || cmd.includes('--mcp-stdio')) continue;
      const env = (await readFile(`/proc/${name}/environ`, 'latin1')).split('\0');
      if (env.includes(`HOME=${home}`)) return Number(name);
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return null;
}
// A process that ends between two reads of /proc is as gone as one that was never there.
const alive = (pid) => readFile(`/proc/${pid}/stat`, 'latin1').then(
  (s) => !/^\d+ \([^)]*\) Z/.test(s),
  () => false,
);
