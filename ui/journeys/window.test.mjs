// One journey in the real desktop window: the shell's test build (started with --automation)
// driven by WebKitGTK's WebDriver, under a virtual display and a private session bus, with a
// fresh HOME so the store, the settings and the local storage start empty.
// Run as: xvfb-run -a dbus-run-session -- node --test journeys/window.test.mjs, TAVENODESK=<binary>.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

const BINARY = process.env.TAVENODESK;
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const DARK = 'rgb(20, 22, 26)';

let home, driver, base, session;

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

async function until(what, check, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 150));
  }
}
const present = (selector) => run('return document.querySelector(arguments[0]) !== null', [selector]);
async function click(selector) {
  const el = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: selector });
  await wd('POST', `/session/${session}/element/${Object.values(el)[0]}/click`, {});
}
const debug_log = async () => {
  try {
    return await readFile(join(home, '.config', 'com.tavenolabs.tavenomail', 'tavenomail-debug.log'), 'utf8');
  } catch {
    return '';
  }
};

before(async () => {
  assert.ok(BINARY, 'TAVENODESK names the test build of the desk');
  home = await mkdtemp(join(tmpdir(), 'tvdesk-home-'));
  const port = await free_port();
  base = `http://127.0.0.1:${port}`;
  driver = spawn(DRIVER, [`--port=${port}`], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share'), WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  await until('the WebDriver service', () => fetch(base + '/status').then((r) => r.ok, () => false));
  const created = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BINARY, args: ['--automation'] } } },
  });
  session = created.sessionId;
  await until('the sidebar', () => present('.sidebar'), 40_000);
});

after(async () => {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => undefined);
  driver?.kill('SIGTERM');
  if (home) await rm(home, { recursive: true, force: true });
});

test('the page boots without a policy violation and the start-up load reaches the backend', async () => {
  await until('the welcome screen', () => present('[data-screen="WelcomeScreen"]'));
  const log = await until('the start-up lines', async () => {
    const text = await debug_log();
    return text.includes('client: initialLoad ok on attempt') ? text : null;
  });
  assert.match(log, /client: initialLoad attempt 1\n/);
  assert.doesNotMatch(log, /client: CSP/);
  assert.equal(await run('return document.documentElement.getAttribute("data-tavenodesk-bridge")'), '1');
});

test('the sidebar is drawn in the embedded font', async () => {
  const loaded = await run_async(
    'const done = arguments[arguments.length - 1];' +
      'document.fonts.ready.then(() => done([...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Hanken Grotesk" && f.status === "loaded").length))',
  );
  assert.ok(loaded >= 1, 'a Hanken Grotesk face is loaded');
  const family = await run('return getComputedStyle(document.querySelector(".nav-label")).fontFamily');
  assert.match(family, /^"?Hanken Grotesk"?,/);
});

test('Settings opens on General with "← To-dos" and back returns', async () => {
  await click('[aria-label="Settings"]');
  await until('the settings view', () => present('.back-btn'));
  assert.equal(await run('return document.querySelector(".back-btn").textContent'), '← To-dos');
  assert.equal(await run('return document.querySelector("[role=tab][aria-selected=true]").textContent'), 'General');
  await click('.back-btn');
  await until('the welcome screen again', () => present('[data-screen="WelcomeScreen"]'));
});

test('a stored dark first frame shows dark after a reload', async () => {
  // The theme setting goes through the real bridge, the first-frame key into local storage.
  await run_async(
    'const done = arguments[arguments.length - 1];' +
      'const id = 900001;' +
      'window.addEventListener("message", function on(ev) { if (ev.data && ev.data.tvdesk === "reply" && ev.data.id === id) { window.removeEventListener("message", on); done(ev.data.ok); } });' +
      'localStorage.setItem("moxel.theme", "dark");' +
      'window.postMessage({ tvdesk: "call", id, cmd: "set_setting", args: JSON.stringify({ key: "theme", value: "dark" }) }, "*");',
  );
  await wd('POST', `/session/${session}/refresh`, {});
  await until('the sidebar after the reload', () => present('.sidebar'), 40_000);
  const [first, bg, theme] = await run(
    'return [document.documentElement.classList.contains("dark"), getComputedStyle(document.body).backgroundColor, document.documentElement.dataset.theme]',
  );
  assert.deepEqual([first, theme], [true, 'dark']);
  assert.notEqual(bg, 'rgb(255, 255, 255)');
  assert.equal(await run('return getComputedStyle(document.documentElement).backgroundColor'), DARK);
});
