// One journey in the real desktop window: the desk's test build (tavenodesk-automation, started
// with --automation) driven by WebKitGTK's WebDriver, on a private Xvfb display and session bus,
// with a fresh HOME so the store, the settings and the local storage start empty.
// Run as: TAVENODESK=<test build> node --test journeys/window.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

const BINARY = process.env.TAVENODESK;
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? 'WebKitWebDriver';
const XVFB = process.env.XVFB ?? 'Xvfb';
const DBUS_DAEMON = process.env.DBUS_DAEMON ?? 'dbus-daemon';
const WHITE = 'rgb(255, 255, 255)';
const DARK = 'rgb(20, 22, 26)';

let home, session, base;
const children = [];

// Starts a helper that names its display or bus address on `fd`, and answers with that line.
function start_helper(command, args, fd, env) {
  return new Promise((resolve, reject) => {
    const stdio = ['ignore', 'ignore', 'inherit'];
    stdio[fd] = 'pipe';
    const child = spawn(command, args, { env, stdio });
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

const free_port = () =>
  new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

async function wd(method, path, body) {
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
const run = (script, args = []) => wd('POST', `/session/${session}/execute/sync`, { script, args });
const run_async = (script, args = []) => wd('POST', `/session/${session}/execute/async`, { script, args });

async function until(what, check, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const present = (selector) => run('return document.querySelector(arguments[0]) !== null', [selector]);
const text_of = (selector) => run('return document.querySelector(arguments[0])?.textContent ?? null', [selector]);
async function click(selector) {
  const el = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: selector });
  await wd('POST', `/session/${session}/element/${Object.values(el)[0]}/click`, {});
}
const debug_log = () =>
  readFile(join(home, '.config', 'com.tavenolabs.tavenomail', 'tavenomail-debug.log'), 'utf8').catch(() => '');
const log_lines = async (pattern) => (await debug_log()).split('\n').filter((l) => pattern.test(l));

// One call through the page's bridge, as the page's own invoke sends it.
const bridge_call = (cmd, args) =>
  run_async(
    'const [cmd, args, done] = arguments; const id = 900000 + Math.floor(Math.random() * 1000);' +
      'window.addEventListener("message", function on(ev) {' +
      '  if (ev.source !== window || !ev.data || ev.data.tvdesk !== "reply" || ev.data.id !== id) return;' +
      '  window.removeEventListener("message", on); done({ ok: ev.data.ok, value: ev.data.value ?? ev.data.error ?? null });' +
      '});' +
      'window.postMessage({ tvdesk: "call", id, cmd, args: JSON.stringify(args) }, "*");',
    [cmd, args],
  );

before(async () => {
  assert.ok(BINARY, 'TAVENODESK names the test build of the desk');
  home = await mkdtemp(join(tmpdir(), 'tvdesk-home-'));
  // Everything started here, the services the session bus activates included, sees the fresh HOME.
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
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
  const port = await free_port();
  base = `http://127.0.0.1:${port}`;
  const driver = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(driver);
  await until('the WebDriver service', () => fetch(base + '/status').then((r) => r.ok, () => false));
  const created = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BINARY, args: ['--automation'] } } },
  });
  session = created.sessionId;
  await until('the sidebar', () => present('.sidebar'), 60_000);
});

after(async () => {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => undefined);
  for (const child of children.reverse()) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5_000))]);
  }
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 3 });
});

const CSP_LINE = /client: CSP/;

test('the start-up load reaches the backend through the bridge and, with no accounts, welcomes', async () => {
  assert.equal(await run('return document.documentElement.getAttribute("data-tavenodesk-bridge")'), '1');
  await until('the welcome screen', () => present('[data-screen="WelcomeScreen"]'));
  await until('the start-up lines', async () => (await log_lines(/client: initialLoad ok/)).length > 0);
  // The backend may still be starting when the page first asks; then the page asks again.
  const lines = (await log_lines(/client: initialLoad /)).map((l) => l.replace(/^\d+ /, ''));
  const n = lines.length - 1;
  assert.deepEqual(lines, [
    ...Array.from({ length: n }, (_, i) => `client: initialLoad attempt ${i + 1}`),
    `client: initialLoad ok on attempt ${n}`,
  ]);
  assert.deepEqual(await log_lines(CSP_LINE), [], 'the page boots without a policy violation');
});

test('the sidebar is drawn in the embedded font', async () => {
  await run_async('const done = arguments[arguments.length - 1]; document.fonts.ready.then(() => done(null));');
  const faces = await run(
    'return [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Hanken Grotesk").map((f) => f.status)',
  );
  assert.ok(faces.includes('loaded'), `a Hanken Grotesk face is loaded from the app's assets (${faces})`);
  // The drawn width of a sidebar label matches the embedded face and not the system fallback.
  const [text, drawn, hanken, fallback] = await run(`
    const labels = [...document.querySelectorAll('.sidebar .nav-label')].filter((el) => el.textContent.trim());
    const el = labels.sort((a, b) => b.textContent.length - a.textContent.length)[0];
    const range = document.createRange();
    range.selectNodeContents(el);
    const cs = getComputedStyle(el);
    const ctx = document.createElement('canvas').getContext('2d');
    const width = (family) => { ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + family; return ctx.measureText(el.textContent).width; };
    return [el.textContent, range.getBoundingClientRect().width, width('"Hanken Grotesk"'),
      width('system-ui, Cantarell, "Noto Sans", Ubuntu, sans-serif')];`);
  assert.ok(Math.abs(drawn - hanken) < 0.5, `"${text}" is ${drawn} px wide, ${hanken} px in Hanken Grotesk`);
  assert.ok(Math.abs(drawn - fallback) >= 1, `"${text}" is ${fallback} px wide in the fallback font too`);
});

test('Settings opens on General with "← To-dos" and back returns to the welcome screen', async () => {
  await click('[aria-label="Settings"]');
  await until('the settings view', () => present('[data-screen="SettingsView"]'));
  assert.equal(await text_of('.back-btn'), '← To-dos');
  assert.equal(await text_of('[role=tab][aria-selected=true]'), 'General');
  await click('.back-btn');
  await until('the welcome screen again', () => present('[data-screen="WelcomeScreen"]'));
  assert.equal(await present('[data-screen="SettingsView"]'), false);
});

// Reloads the page and samples it until the shell has applied the stored theme; answers the
// samples taken after the head (and so the first-frame script) has run.
async function reload_and_sample(theme) {
  const before = (await log_lines(/client: initialLoad ok/)).length;
  await wd('POST', `/session/${session}/refresh`, {});
  const samples = [];
  await until(`the ${theme} theme after the reload`, async () => {
    const [state, dark, applied, html, body] = await run(
      'const root = document.documentElement; return [document.readyState, root.classList.contains("dark"),' +
        ' root.getAttribute("data-theme"), getComputedStyle(root).backgroundColor, getComputedStyle(document.body).backgroundColor]',
    );
    if (state !== 'loading') samples.push({ dark, applied, html, body });
    return applied === theme;
  });
  await until('the start-up after the reload', async () => (await log_lines(/client: initialLoad ok/)).length > before);
  return samples;
}

test('a stored dark first frame shows dark after a reload, and the light theme turns it back', async () => {
  // The theme setting goes through the real bridge; the first-frame key lives in local storage.
  assert.deepEqual(await bridge_call('set_setting', { key: 'theme', value: 'dark' }), { ok: true, value: 'null' });
  await run('localStorage.setItem("moxel.theme", "dark")');
  // The shell applies the theme only after three bridge round trips, so the first sample after the
  // reload shows the page before that; a second reload covers the rare run that misses it.
  let samples = [];
  for (let tries = 0; tries < 3 && !samples.some((s) => s.applied === null); tries++)
    samples = await reload_and_sample('dark');
  assert.ok(samples.some((s) => s.applied === null), 'the page was sampled before the shell applied its theme');
  for (const s of samples) assert.deepEqual(s, { dark: true, applied: s.applied, html: DARK, body: DARK }, 'no white frame');

  // With the light theme stored, the shell removes the first-frame class and keeps the key in step.
  assert.deepEqual(await bridge_call('set_setting', { key: 'theme', value: 'light' }), { ok: true, value: 'null' });
  const light = await reload_and_sample('light');
  assert.deepEqual(light.at(-1), { dark: false, applied: 'light', html: WHITE, body: WHITE });
  assert.equal(await run('return localStorage.getItem("moxel.theme")'), 'light');
  assert.deepEqual(await log_lines(CSP_LINE), [], 'no policy violation over the whole journey');
});
