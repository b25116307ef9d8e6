// Shared kit of the screen tests: a production build in a temporary folder, a static server that
// sends the desktop shell's policy header and can hold back the stylesheet and the page script,
// Debian's Chromium driven by playwright-core, and a stand-in for the shell's bridge.
import { readFileSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const UI = fileURLToPath(new URL('..', import.meta.url));
export const POLICY = "script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export async function build_page() {
  const out = await mkdtemp(join(tmpdir(), 'tvdesk-ui-'));
  await build({ root: UI, configFile: join(UI, 'vite.config.ts'), logLevel: 'error', build: { outDir: out, emptyOutDir: true } });
  return out;
}

/** Serves `dir`; while `held` is set, the stylesheet and the module scripts wait for `release()`. */
export async function serve(dir) {
  let gate = null;
  let open = () => {};
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dir, path === '/' ? 'index.html' : path);
    const ext = extname(file);
    if (gate && path.startsWith('/assets/') && (ext === '.css' || ext === '.js')) await gate;
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Content-Security-Policy': POLICY });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    hold() {
      gate = new Promise((r) => (open = r));
    },
    release() {
      open();
      gate = null;
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** Commands the screen tests treat as not built: they fail as the backend's unbuilt rows do. */
export const UNAVAILABLE = JSON.parse(readFileSync(new URL('./unavailable.json', import.meta.url), 'utf8'));
export const not_available_text = (name) => `This part of TavenoDesk isn't available yet (${name}).`;

/**
 * A page with the stand-in bridge: it marks the root as the shell does and answers call messages
 * from `settings` (get_setting/set_setting) and `answers` (any other command; missing ones answer
 * null). An answer may be a function of the call's arguments, run in the test for each call.
 * `failures` {cmd: text} answer ok false with the text; `unavailable` (the list in
 * unavailable.json unless given) fail with the not-built sentence; `held` commands wait for
 * `release(page, cmd, value)`. An answer or a failure given for a listed command wins over the
 * list. Every call is recorded in window.__calls, every toast shown in window.__toasts (see
 * `toast_seen`). With `keep_settings` the settings written survive a reload of the page, as the
 * backend's settings table does.
 */
export async function open_page(
  browser,
  url,
  {
    settings = {},
    answers = { list_accounts: [] },
    failures = {},
    unavailable = UNAVAILABLE,
    held = [],
    colorScheme = 'light',
    local = {},
    bridge = true,
    keep_settings = false,
    before,
  } = {},
) {
  const context = await browser.newContext({ colorScheme, locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1320, height: 860 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  if (before) await page.addInitScript(before);
  const computed = Object.keys(answers).filter((k) => typeof answers[k] === 'function');
  if (computed.length) await page.exposeFunction('__tvdesk_answer', (cmd, args) => answers[cmd](args));
  const values = Object.fromEntries(Object.entries(answers).filter(([, v]) => typeof v !== 'function'));
  const not_built = Object.fromEntries(
    unavailable.filter((c) => !(c in answers) && !(c in failures)).map((c) => [c, not_available_text(c)]),
  );
  await page.addInitScript(
    ({ settings, answers, computed, failures, held, local, bridge, keep_settings }) => {
      try {
        for (const [k, v] of Object.entries(local)) window.localStorage.setItem(k, v);
      } catch {
        // a test may take local storage away
      }
      // Every toast text as it appears, a new text or the same text shown anew, so a test reads a
      // toast that came and went while the machine was too busy to look.
      window.__toasts = [];
      let last_toast = null;
      const fresh = (muts) =>
        muts.some((m) => [...m.addedNodes].some((n) => n.nodeType === 1 && (n.matches('.toast, .toast-text') || n.querySelector('.toast-text'))));
      new MutationObserver((muts) => {
        const t = document.querySelector('[role="status"].toast .toast-text')?.textContent ?? null;
        if (t && (t !== last_toast || fresh(muts))) window.__toasts.push(t);
        last_toast = t;
      }).observe(document, { childList: true, subtree: true, characterData: true });
      if (!bridge) return;
      // At document start the root element may not exist yet; mark it as soon as it does.
      const mark = () => document.documentElement?.setAttribute('data-tavenodesk-bridge', '1');
      if (document.documentElement) mark();
      else new MutationObserver((_, obs) => document.documentElement && (mark(), obs.disconnect())).observe(document, { childList: true });
      window.__calls = [];
      window.__held = {};
      // Answers computed in the test still on their way back, and who waits for there being none.
      let answering = 0;
      let idle = [];
      const answered = () => {
        if (--answering > 0) return;
        const waiting = idle;
        idle = [];
        for (const w of waiting) w();
      };
      // Resolves once the page has taken in every answer given so far and asked nothing new: two
      // rounds in a row, each a marker message through the page's queue behind the bridge's
      // traffic and then a frame (the page's effects run after one), with no call recorded and no
      // computed answer outstanding. A call the page posts during one round is recorded before
      // the next round's marker arrives. The frame and the timer are the browser's own, taken
      // before a test can fake the page's clock. Held calls are not waited for: they wait for
      // `release`.
      const frame = window.requestAnimationFrame.bind(window);
      const timeout = window.setTimeout.bind(window);
      let marker = 0;
      window.__settle = () =>
        new Promise((done) => {
          let quiet = 0;
          const round = () => {
            if (answering > 0) return void idle.push(round);
            const seen = window.__calls.length;
            const id = ++marker;
            const on = (ev) => {
              if (ev.source !== window || ev.data?.tvdesk !== 'settle' || ev.data.id !== id) return;
              window.removeEventListener('message', on);
              frame(() =>
                timeout(() => {
                  quiet = answering === 0 && window.__calls.length === seen ? quiet + 1 : 0;
                  if (quiet >= 2) done();
                  else round();
                }, 0),
              );
            };
            window.addEventListener('message', on);
            window.postMessage({ tvdesk: 'settle', id }, '*');
          };
          round();
        });
      const kept = keep_settings ? JSON.parse(window.sessionStorage.getItem('__tvdesk_settings') ?? '{}') : {};
      window.__settings = { ...settings, ...kept };
      const reply = (id, ok, v) =>
        window.postMessage(ok ? { tvdesk: 'reply', id, ok, value: JSON.stringify(v ?? null) } : { tvdesk: 'reply', id, ok, error: v }, '*');
      window.__release = (cmd, ok, v) => {
        const id = window.__held[cmd]?.shift();
        if (id === undefined) return false;
        reply(id, ok, v);
        return true;
      };
      window.addEventListener('message', (ev) => {
        const d = ev.data;
        if (!d || d.tvdesk !== 'call' || ev.source !== window) return;
        const args = JSON.parse(d.args);
        window.__calls.push({ cmd: d.cmd, args });
        if (held.includes(d.cmd)) {
          (window.__held[d.cmd] ??= []).push(d.id);
          return;
        }
        if (d.cmd in failures) return reply(d.id, false, failures[d.cmd]);
        if (computed.includes(d.cmd)) {
          answering++;
          window.__tvdesk_answer(d.cmd, args).then(
            (v) => (reply(d.id, true, v), answered()),
            (e) => (reply(d.id, false, String(e?.message ?? e)), answered()),
          );
          return;
        }
        let value = null;
        if (d.cmd === 'get_setting') value = window.__settings[args.key] ?? null;
        else if (d.cmd === 'set_setting') {
          window.__settings[args.key] = args.value;
          if (keep_settings) window.sessionStorage.setItem('__tvdesk_settings', JSON.stringify(window.__settings));
        }
        else if (d.cmd in answers) value = answers[d.cmd];
        reply(d.id, true, value);
      });
    },
    { settings, answers: values, computed, failures: { ...not_built, ...failures }, held, local, bridge, keep_settings },
  );
  return { context, page };
}

/** Answers the oldest held call of `cmd` with `value`, or fails it with `error`; waits for the call. */
export async function release(page, cmd, value = null, { error } = {}) {
  await page.waitForFunction((cmd) => (window.__held[cmd] ?? []).length > 0, cmd);
  await page.evaluate(([cmd, ok, v]) => window.__release(cmd, ok, v), [cmd, error === undefined, error === undefined ? value : error]);
}

/**
 * Waits until the page has taken in every answer given so far, the test's computed ones included,
 * and asked for nothing more: the end of the window in which a late or held answer could still
 * change the screen. Then counting calls or rows proves what did not happen. The page's own
 * timers beyond the next frame are not waited for: a test that needs one passed drives the
 * page's clock.
 */
export const settled = (page) => page.evaluate(() => window.__settle());

/**
 * Waits for a toast holding `text` (a string, or a RegExp) to have been shown, even if it has gone
 * again; answers its text. A toast lasts a few seconds on the page's clock, which a loaded machine
 * can let pass before the test looks.
 */
export async function toast_seen(page, text, { timeout = 30_000 } = {}) {
  const pattern = typeof text === 'string' ? { text } : { source: text.source, flags: text.flags };
  try {
    const hit = await page.waitForFunction(
      (p) => window.__toasts.find((t) => (p.text !== undefined ? t.includes(p.text) : new RegExp(p.source, p.flags).test(t))),
      pattern,
      { timeout },
    );
    return await hit.jsonValue();
  } catch (e) {
    const [shown, asked] = await page
      .evaluate(() => [window.__toasts, window.__calls.map((c) => c.cmd).slice(-30)])
      .catch(() => [null, null]);
    throw new Error(`no toast ${text} was shown; the toasts shown: ${JSON.stringify(shown)}; the last calls: ${JSON.stringify(asked)}`, {
      cause: e,
    });
  }
}

export const emit = (page, name, payload = null) =>
  page.evaluate(([name, payload]) => window.postMessage({ tvdesk: 'event', name, payload: JSON.stringify(payload) }, '*'), [name, payload]);

export const calls = (page, cmd) => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);

export async function clean(dir) {
  await rm(dir, { recursive: true, force: true });
}

/**
 * One build, server and browser for the tests of a file: registers the suite's before and after
 * and answers the live parts ({server, browser}), filled in once `before` ran.
 */
export function screen_suite() {
  const parts = { dir: null, server: null, browser: null };
  before(async () => {
    parts.dir = await build_page();
    parts.server = await serve(parts.dir);
    parts.browser = await launch();
  });
  after(async () => {
    await parts.browser?.close();
    await parts.server?.close();
    if (parts.dir) await clean(parts.dir);
  });
  return parts;
}

/** Waits until `check` answers true, polling; fails with the check's text after `ms`. */
export async function until(check, ms = 30_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met in time: ' + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}
