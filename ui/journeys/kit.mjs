// The kit of the journeys in the real desktop window: the desk's test build (tavenodesk-automation,
// started with --automation) driven by WebKitGTK's WebDriver, on a private Xvfb display and session
// bus with a fresh HOME, a Secret Service (gnome-keyring) on that bus, Downloads and Desktop folders, a
// stand-in for the system's URL handler that records what the desk opened, and the test kit's mail
// servers (taveno-test-servers) whose CA the desk trusts through --trust-anchor.
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const BINARY = process.env.TAVENODESK;
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? 'WebKitWebDriver';
const XVFB = process.env.XVFB ?? 'Xvfb';
const DBUS_DAEMON = process.env.DBUS_DAEMON ?? 'dbus-daemon';
const KEYRING = process.env.GNOME_KEYRING_DAEMON ?? 'gnome-keyring-daemon';
const TEST_SERVERS = process.env.TAVENO_TEST_SERVERS;
const XDOTOOL = process.env.XDOTOOL ?? 'xdotool';
const KEYRING_PASSWORD = 'taveno-journey-keyring';
const HANDLER_ID = 'taveno-journey-opener.desktop';

export let home = null;
export let session = null;
let base = null;
let env = null;
/** The X display of the running desk (":N"), null before start_desk. */
export const display = () => env?.DISPLAY ?? null;
const children = [];

// Starts a helper that names its display or bus address on `fd`, and answers with that line.
function start_helper(command, args, fd, child_env) {
  return new Promise((resolve, reject) => {
    const stdio = ['ignore', 'ignore', 'inherit'];
    stdio[fd] = 'pipe';
    const child = spawn(command, args, { env: child_env, stdio });
    children.push(child);
    let text = '';
    child.stdio[fd].on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(text.slice(0, nl).trim());
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${command} ended with ${code} before it was ready`)));
  });
}

export const free_port = () =>
  new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

export async function wd(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    // A desk that dies at start leaves the session request open; fail instead of hanging.
    signal: AbortSignal.timeout(90_000),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}
export const reload = () => wd('POST', `/session/${session}/refresh`, {});
export const run = (script, args = []) => wd('POST', `/session/${session}/execute/sync`, { script, args });
export const run_async = (script, args = []) => wd('POST', `/session/${session}/execute/async`, { script, args });

export async function until(what, check, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}
/**
 * Waits for the sync a freshly loaded page starts to end, well or badly: the sidebar's account
 * row shows its answer and the note above the list is gone. Until then the note's leaving moves
 * every row up under a click aimed at one of them.
 */
export const sync_of_load_ended = (ms = 90_000) =>
  until(
    'the sync the page started to end',
    () =>
      run(
        'const rows = [...document.querySelectorAll(".acct-row")];' +
          'const answered = (r) => r.querySelector(".acct-warn") || r.querySelector(".acct-dot")?.title;' +
          'return rows.length > 0 && rows.every(answered) && !document.querySelector(".sync-note");',
      ),
    ms,
  );
/** Moves the driver into the frame `selector` names in the current document. */
export async function into_frame(selector) {
  const frame = await run('return document.querySelector(arguments[0])', [selector]);
  if (!frame) throw new Error(`no frame ${selector}`);
  await wd('POST', `/session/${session}/frame`, { id: frame });
}
/** Back to the page itself from any frame. */
export const to_top_frame = () => wd('POST', `/session/${session}/frame`, { id: null });
/** Saves what the window shows as a PNG at `path`, to look at a screen as a person sees it. */
export async function screenshot(path) {
  const png = await wd('GET', `/session/${session}/screenshot`);
  await writeFile(path, Buffer.from(png, 'base64'));
}
export const present = (selector) => run('return document.querySelector(arguments[0]) !== null', [selector]);
export const text_of = (selector) => run('return document.querySelector(arguments[0])?.textContent ?? null', [selector]);

async function element(selector) {
  const el = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: selector });
  return Object.values(el)[0];
}
export async function click(selector) {
  await wd('POST', `/session/${session}/element/${await element(selector)}/click`, {});
}
/**
 * Clicks `selector` once nothing lies over it: a toast or a closing overlay can cover it for a
 * moment (the scheduler's first pass reloads the inbox just after an account is added).
 */
export async function click_free(selector) {
  await until(`a free click on ${selector}`, () =>
    click(selector).then(
      () => true,
      (e) => {
        if (/intercepted|not interactable/.test(String(e))) return false;
        throw e;
      },
    ),
  );
}
/**
 * A click of the X server's own pointer (xdotool) with `button` (1 primary, 2 middle, 3 secondary)
 * on the middle of `selector`, inside the frame `frame` of the page when given. WebKit's driver
 * sends a middle click whose release is the primary button's, which WebKit takes for a left
 * click; the X server's events are the ones a person's mouse makes.
 */
export async function x_click(selector, button, frame = null) {
  const at = await run(
    'const [sel, frame] = arguments; const f = frame ? document.querySelector(frame) : null;' +
      'const doc = f ? f.contentDocument : document; const e = doc?.querySelector(sel); if (!e) return null;' +
      'const r = e.getBoundingClientRect(); const o = f ? f.getBoundingClientRect() : { left: 0, top: 0 };' +
      'return [window.screenX + window.outerWidth - window.innerWidth + o.left + r.left + r.width / 2,' +
      '  window.screenY + window.outerHeight - window.innerHeight + o.top + r.top + r.height / 2];',
    [selector, frame],
  );
  if (!at) throw new Error(`nothing at ${selector} to click`);
  const [x, y] = at.map(Math.round);
  await new Promise((resolve, reject) => {
    const child = spawn(XDOTOOL, ['mousemove', '--sync', String(x), String(y), 'click', String(button)], { env, stdio: 'inherit' });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ended with ${code}`))));
  });
}

/** Clicks the first button whose text is exactly `label` (inside `scope` when given). */
export async function click_button(label, scope = 'body') {
  const id = await until(`the button "${label}"`, () =>
    run(
      'const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);' +
        'if (!b) return null; b.setAttribute("data-journey-target", "1"); return true;',
      [label, scope],
    ),
  );
  if (!id) return;
  await click_free('[data-journey-target="1"]');
  await run('document.querySelector("[data-journey-target]")?.removeAttribute("data-journey-target")');
}
/** Types into the field labelled `label` (a label element whose text starts with it), replacing its value. */
export async function fill(label, value, scope = 'body') {
  await until(`the field "${label}"`, () =>
    run(
      'const l = [...document.querySelectorAll(arguments[1] + " label")].find((x) => x.textContent.trim().startsWith(arguments[0]));' +
        'const input = l && (l.control ?? l.querySelector("input"));' +
        'if (!input) return null; input.setAttribute("data-journey-field", "1"); return true;',
      [label, scope],
    ),
  );
  const id = await element('[data-journey-field="1"]');
  await wd('POST', `/session/${session}/element/${id}/clear`, {});
  if (value !== '') await wd('POST', `/session/${session}/element/${id}/value`, { text: value });
  await run('document.querySelector("[data-journey-field]")?.removeAttribute("data-journey-field")');
}
/** Moves the focus away from the focused field, as a person tabbing on would. */
export const blur = () => run('document.activeElement?.blur()');
/** Types into the field `selector` names, replacing its value. */
export async function type_into(selector, value) {
  const id = await element(selector);
  await wd('POST', `/session/${session}/element/${id}/clear`, {});
  if (value !== '') await wd('POST', `/session/${session}/element/${id}/value`, { text: value });
}
/** Clicks the enabled button labelled `label` inside `scope`; answers whether there was one. */
export const button_in = (scope, label) =>
  run(
    'const b = [...document.querySelectorAll(arguments[0] + " button")].find((x) => x.textContent.trim() === arguments[1]);' +
      'if (!b || b.disabled) return false; b.click(); return true;',
    [scope, label],
  );
/** Clicks the tab whose text starts with `name`, once there is one. */
export async function open_tab(name) {
  await until(`the tab ${name}`, () =>
    run(
      'const t = [...document.querySelectorAll("[role=tab]")].find((x) => x.textContent.startsWith(arguments[0]));' +
        'if (!t) return false; t.click(); return true;',
      [name],
    ),
  );
}

// Every toast the page shows, in order, kept in the page until it reloads: a new text, or the
// same text in a toast shown anew.
export const record_toasts = () =>
  run(
    'window.__toasts = []; window.__last_toast = null; window.__toast_watch?.disconnect();' +
      'const fresh = (muts) => muts.some((m) => [...m.addedNodes].some((n) => n.nodeType === 1 && (n.matches(".toast, .toast-text") || n.querySelector(".toast-text"))));' +
      'window.__toast_watch = new MutationObserver((muts) => {' +
      '  const t = document.querySelector(".toast-text")?.textContent ?? null;' +
      '  if (t && (t !== window.__last_toast || fresh(muts))) window.__toasts.push(t);' +
      '  window.__last_toast = t;' +
      '});' +
      'window.__toast_watch.observe(document.body, { childList: true, subtree: true, characterData: true });',
  );
export const toasts = () => run('return window.__toasts ?? []');
const toast_matches = (pattern) => (t) => (typeof pattern === 'string' ? t.includes(pattern) : pattern.test(t));
/** Waits for a recorded toast holding `pattern` (a text or a RegExp); answers the first such toast. */
export async function toast_seen(pattern, ms = 90_000) {
  await until(`the toast ${pattern}`, async () => (await toasts()).some(toast_matches(pattern)), ms);
  return (await toasts()).find(toast_matches(pattern));
}

// The page's bridge traffic, counted per command in the page until it reloads: the calls asked
// and the answers the page has taken in (the page's own listener runs first, so an answer counted
// here has been read).
export const record_calls = () =>
  run(
    'if (window.__bridge) return; const ids = new Map(); window.__bridge = { asked: {}, answered: {} };' +
      'window.addEventListener("message", (ev) => {' +
      '  const d = ev.data; if (ev.source !== window || !d) return;' +
      '  const b = window.__bridge;' +
      '  if (d.tvdesk === "call") { ids.set(d.id, d.cmd); b.asked[d.cmd] = (b.asked[d.cmd] ?? 0) + 1; }' +
      '  else if (d.tvdesk === "reply" && ids.has(d.id)) { const c = ids.get(d.id); ids.delete(d.id); b.answered[c] = (b.answered[c] ?? 0) + 1; }' +
      '});',
  );
/**
 * Waits until the page has had an answer to every call of `cmd` it made so far, at least one:
 * counted when a marker message, sent behind the calls already posted, comes through the queue.
 * Needs `record_calls` before the calls.
 */
export async function answered(cmd, ms = 30_000) {
  await until(
    `the answers to ${cmd}`,
    async () => {
      const [asked, got] = await run_async(
        'const [cmd, done] = arguments; const token = "settle-" + Math.random();' +
          'window.addEventListener("message", function on(ev) {' +
          '  if (ev.source !== window || ev.data?.tvdesk !== token) return;' +
          '  window.removeEventListener("message", on);' +
          '  done([window.__bridge.asked[cmd] ?? 0, window.__bridge.answered[cmd] ?? 0]);' +
          '});' +
          'window.postMessage({ tvdesk: token }, "*");',
        [cmd],
      );
      return asked > 0 && asked === got;
    },
    ms,
  );
}

/** The desk's routes to the test cloud's agents, engine and vendor hosts. */
export const cloud_routes = (c) => [
  [c.agents_host, c.agents_port],
  [c.engine_host, c.engine_port],
  [c.vendor_host, c.vendor_port],
];
/** Settings on its Profile tab, with the cloud account card shown. */
export async function open_profile() {
  await click('[aria-label="Settings"]');
  await until('settings', () => present('[data-screen="SettingsView"]'));
  await click_button('Profile', '[role="tablist"]');
  await until('the account card', () => present('[data-card="cloud-account"]'));
}
/** Signs in to the cloud account from Profile with `email` and `password`. */
export async function sign_in_to_cloud({ email, password }) {
  await open_profile();
  await click_button('Sign in →', '[data-card="cloud-account"]');
  await type_into('[data-form="agents"] input[placeholder="Your email"]', email);
  await type_into('[data-form="agents"] input[placeholder="Password"]', password);
  await click_button('Sign in', '[data-form="agents"]');
}

// ---- outreach ----

/** The first instant at or after `ms` on a weekday from 07:30 to 16:00 UTC, when a buyer without a
 *  country gets outreach; null when `ms` is one. A desk started there (--clock-start) sends at once. */
export function sending_window_start(ms) {
  const inside = (d) => d.getUTCDay() >= 1 && d.getUTCDay() <= 5 && d.getUTCHours() * 60 + d.getUTCMinutes() >= 450 && d.getUTCHours() < 16;
  if (inside(new Date(ms))) return null;
  const d = new Date(ms);
  for (let k = 0; k < 8; k++) {
    const at = new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() + k, 7, 30, 0));
    if (at.getTime() >= ms && inside(at)) return at;
  }
  return null;
}

const SDK_CLIENT = fileURLToPath(new URL('../../tests/mcp/sdk_client/', import.meta.url));
/**
 * Runs the official MCP SDK client against the desk's loopback endpoint, named with its bearer in
 * mcp.json; answers one parsed line per step, the connection first. A client that fails throws.
 */
export async function mcp_session(calls) {
  const state = JSON.parse(await readFile(join(home, '.config', 'com.tavenolabs.tavenomail', 'mcp.json'), 'utf8'));
  const child = spawn(process.execPath, ['client.mjs', 'http', `http://127.0.0.1:${state.port}/rpc`, state.secret], {
    cwd: SDK_CLIENT,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stdin.end(JSON.stringify(calls));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  if (code !== 0) throw new Error(`the MCP SDK client ended with ${code}: ${out}`);
  return out.trim().split('\n').map((l) => JSON.parse(l));
}

export const debug_log = () =>
  readFile(join(home, '.config', 'com.tavenolabs.tavenomail', 'tavenomail-debug.log'), 'utf8').catch(() => '');
export const log_lines = async (pattern) => (await debug_log()).split('\n').filter((l) => pattern.test(l));

// One call through the page's bridge, as the page's own invoke sends it.
export const bridge_call = (cmd, args) =>
  run_async(
    'const [cmd, args, done] = arguments; const id = 900000 + Math.floor(Math.random() * 1000);' +
      'window.addEventListener("message", function on(ev) {' +
      '  if (ev.source !== window || !ev.data || ev.data.tvdesk !== "reply" || ev.data.id !== id) return;' +
      '  window.removeEventListener("message", on); done({ ok: ev.data.ok, value: ev.data.value ?? ev.data.error ?? null });' +
      '});' +
      'window.postMessage({ tvdesk: "call", id, cmd, args: JSON.stringify(args) }, "*");',
    [cmd, args],
  );
// A command through the bridge that must succeed: its answer read as JSON, null when it has none.
export const call = async (cmd, args = {}) => {
  const out = await bridge_call(cmd, args);
  if (!out.ok) throw new Error(`${cmd}: ${out.value}`);
  return out.value == null || out.value === '' ? null : JSON.parse(out.value);
};

// ---- the fresh HOME ----

const opened_file = () => join(home, 'opened-urls.txt');

/** Every address the desk handed to the system's URL handler, in order. */
export async function opened_urls() {
  const text = await readFile(opened_file(), 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean);
}

async function prepare_home() {
  const config = join(home, '.config');
  const data = join(home, '.local/share');
  const apps = join(data, 'applications');
  await mkdir(apps, { recursive: true });
  await mkdir(config, { recursive: true });
  await mkdir(join(home, 'Downloads'), { recursive: true });
  await mkdir(join(home, 'Desktop'), { recursive: true });
  await writeFile(join(config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\nXDG_DESKTOP_DIR="$HOME/Desktop"\n');
  // The URL handler stand-in appends its one argument to a file; GIO launches it for the
  // associations below.
  const script = join(home, 'record-url.sh');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened_file()}'\n`);
  await chmod(script, 0o755);
  await writeFile(
    join(apps, HANDLER_ID),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Journey opener',
      `Exec=${script} %u`,
      'NoDisplay=true',
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;application/pdf;',
      '',
    ].join('\n'),
  );
  const types = ['x-scheme-handler/http', 'x-scheme-handler/https', 'x-scheme-handler/mailto', 'x-scheme-handler/tel', 'application/pdf'];
  await writeFile(
    join(config, 'mimeapps.list'),
    '[Default Applications]\n' + types.map((t) => `${t}=${HANDLER_ID}`).join('\n') + '\n',
  );
}

function dbus_answer(child_env, args) {
  return new Promise((resolve) => {
    const probe = spawn('dbus-send', ['--session', '--print-reply', ...args], {
      env: child_env,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    probe.stdout.on('data', (c) => (out += c));
    probe.on('exit', () => resolve(out));
    probe.on('error', () => resolve(''));
  });
}

// A call to org.freedesktop.secrets before our keyring owns the name makes the bus start another
// keyring by activation, which has no login collection and fights ours for the name: the bus
// itself is asked first, which never activates anything.
async function keyring_ready(child_env) {
  const owned = await dbus_answer(child_env, [
    '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner',
    'string:org.freedesktop.secrets',
  ]);
  if (!owned.includes('boolean true')) return false;
  const alias = await dbus_answer(child_env, [
    '--dest=org.freedesktop.secrets',
    '/org/freedesktop/secrets',
    'org.freedesktop.Secret.Service.ReadAlias',
    'string:default',
  ]);
  return alias.includes('collection/login');
}

// ---- the test servers ----

/**
 * Starts taveno-test-servers (flags "--smtp", "--untrusted", "--relay", "--google", "--radicale",
 * "--cloud" followed by a seed file); answers its ready line {ca_file, imap_port, untrusted_port,
 * smtp_starttls_port, smtp_tls_port, user, password, relay_host, relay_port, google_hosts,
 * google_port, radicale_url, radicale_user, radicale_password, cloud} with
 * `request(op)` for its stdin commands and `stop()`.
 */
export async function start_test_servers(flags = []) {
  if (!TEST_SERVERS) throw new Error('TAVENO_TEST_SERVERS names the test servers program');
  const child = spawn(TEST_SERVERS, flags, { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const next_line = () => new Promise((resolve) => waiting.push(resolve));
  const ready = JSON.parse(
    await Promise.race([
      next_line(),
      new Promise((_, reject) => child.once('exit', (c) => reject(new Error(`taveno-test-servers ended with ${c}`)))),
    ]),
  );
  let queue = Promise.resolve();
  const request = (op) => {
    const answer = queue.then(async () => {
      const line = next_line();
      child.stdin.write(JSON.stringify(op) + '\n');
      const out = JSON.parse(await line);
      if (!out.ok) throw new Error(`test servers: ${out.error}`);
      return out;
    });
    queue = answer.catch(() => undefined);
    return answer;
  };
  const stop = async () => {
    if (child.exitCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    await Promise.race([ended, new Promise((r) => setTimeout(r, 10_000))]);
  };
  return { ...ready, request, stop };
}

// ---- the desk ----

/**
 * Starts the display, the bus, the keyring and the WebDriver session of the desk, with a fresh
 * HOME; `trust_anchor` is the CA file of the test servers, `http_routes` [host, port] pairs for
 * the test build's --http-route (the test servers' relay), `extra_args` more flags of the test build.
 */
export async function start_desk({ trust_anchor = null, http_routes = [], extra_args = [] } = {}) {
  if (!BINARY) throw new Error('TAVENODESK names the test build of the desk');
  home = await mkdtemp(join(tmpdir(), 'tvdesk-home-'));
  await prepare_home();
  const runtime = join(home, 'runtime');
  await mkdir(runtime, { recursive: true, mode: 0o700 });
  // Everything started here, the services the session bus activates included, sees the fresh HOME.
  env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    // Software rendering: Xvfb has no GPU.
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
  };
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  env.DISPLAY = ':' + (await start_helper(XVFB, ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], 3, env));
  env.DBUS_SESSION_BUS_ADDRESS = await start_helper(DBUS_DAEMON, ['--session', '--nofork', '--print-address=3'], 3, env);
  // The keyring takes its unlock password on stdin; a fixed one makes its login collection.
  const keyring = spawn(KEYRING, ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'inherit'],
  });
  children.push(keyring);
  keyring.stdin.end(KEYRING_PASSWORD);
  await until('the keyring on the journey bus', () => keyring_ready(env), 20_000);

  const port = await free_port();
  base = `http://127.0.0.1:${port}`;
  const driver = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(driver);
  await until('the WebDriver service', () => fetch(base + '/status').then((r) => r.ok, () => false));
  const args = ['--automation'];
  if (trust_anchor) args.push(`--trust-anchor=${trust_anchor}`);
  for (const [host, port] of http_routes) args.push(`--http-route=${host}=${port}`);
  args.push(...extra_args);
  const created = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BINARY, args } } },
  });
  session = created.sessionId;
  await until('the sidebar', () => present('.sidebar'), 60_000);
}

export async function stop_desk() {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => undefined);
  session = null;
  for (const child of children.reverse()) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    if (child.stdin && !child.stdin.destroyed) child.stdin.end();
    child.kill('SIGTERM');
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5_000))]);
  }
  children.length = 0;
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 3 });
  home = null;
}

// ---- adding an inbox ----

/** The account input of the test Dovecot, as the add-inbox dialog would send it. */
export const dovecot_input = (servers, { password = servers.password, name = 'Journey' } = {}) => ({
  name,
  email: servers.user,
  imap_host: '127.0.0.1',
  imap_port: servers.imap_port,
  smtp_host: '127.0.0.1',
  smtp_port: servers.smtp_starttls_port ?? 587,
  password,
});

/** Adds the test Dovecot's inbox through the add-inbox dialog of the window; answers the status text. */
export async function add_inbox_in_window(servers, { name = 'Journey' } = {}) {
  if (!(await present('[role="dialog"]'))) {
    if (await present('[data-screen="WelcomeScreen"]')) await click_button('Add your inbox');
    else throw new Error('open the add-inbox dialog first');
  }
  await until('the add-inbox dialog', () => present('[role="dialog"]'));
  await click_button('Other', '[role="dialog"]');
  await fill('Email address', servers.user, '[role="dialog"]');
  await fill('Password', servers.password, '[role="dialog"]');
  await fill('Display name', name, '[role="dialog"]');
  if (!(await present('[role="dialog"] .ad-pair'))) await click('[role="dialog"] .ad-toggle');
  await fill('IMAP host', '127.0.0.1', '[role="dialog"]');
  await set_port(0, servers.imap_port);
  await fill('SMTP host', '127.0.0.1', '[role="dialog"]');
  await set_port(1, servers.smtp_starttls_port ?? 587);
  await click_button('Add inbox', '[role="dialog"]');
  return until(
    'the end of the add',
    async () => {
      const t = await text_of('[role="dialog"] .ad-status');
      return t && !t.startsWith('Connecting') ? t : null;
    },
    60_000,
  );
}

/** Sets the `index`th port field of the dialog's server settings. */
export async function set_port(index, port) {
  await run(
    'const f = document.querySelectorAll("[role=dialog] .ad-pair input[type=number]")[arguments[0]];' +
      'f.setAttribute("data-journey-field", "1");',
    [index],
  );
  const id = await element('[data-journey-field="1"]');
  await wd('POST', `/session/${session}/element/${id}/clear`, {});
  await wd('POST', `/session/${session}/element/${id}/value`, { text: String(port) });
  await run('document.querySelector("[data-journey-field]")?.removeAttribute("data-journey-field")');
}

/** Gives the first account the test Radicale's calendar and login in the account editor; answers the save's status text. */
export async function set_caldav_in_editor(servers) {
  await click_free('[aria-label="Settings"]');
  await until('settings', () => present('[data-screen="SettingsView"]'));
  await click_button('Accounts', '[role="tablist"]');
  // An inbox added through the bridge reaches the page with its first sync's "inbox-updated",
  // which a loaded machine can take longer than one wait to bring.
  await until('the inbox among the accounts', () => present('.acct-set'), 120_000);
  await click_button('Edit', '.acct-set');
  await fill('Calendar (CalDAV) URL', servers.radicale_url + 'journey/', '.acct-editor');
  await fill('Calendar login', servers.radicale_user, '.acct-editor');
  await fill('Calendar password', servers.radicale_password, '.acct-editor');
  await click_button('Save changes', '.acct-editor');
  return until('the save answered', async () => {
    const t = await text_of('.ed-status');
    return t && t !== 'Saving…' ? t : null;
  });
}

/** Adds the test Dovecot's inbox through the bridge alone; answers the new account id. */
export async function add_account_by_bridge(servers, options = {}) {
  const out = await bridge_call('add_account', { input: dovecot_input(servers, options) });
  if (!out.ok) throw new Error(`add_account: ${out.value}`);
  return JSON.parse(out.value);
}
