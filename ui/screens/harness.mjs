// Shared kit of the screen tests: a production build in a temporary folder, a static server that
// sends the desktop shell's policy header and can hold back the stylesheet and the page script,
// Debian's Chromium driven by playwright-core, and a stand-in for the shell's bridge.
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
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

/**
 * A page with the stand-in bridge: it marks the root as the shell does and answers call messages
 * from `settings` (get_setting/set_setting) and `answers` (any other command; missing ones answer
 * null). Every call is recorded in window.__calls.
 */
export async function open_page(browser, url, { settings = {}, answers = { list_accounts: [] }, colorScheme = 'light', local = {}, bridge = true, before } = {}) {
  const context = await browser.newContext({ colorScheme, locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1320, height: 860 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  if (before) await page.addInitScript(before);
  await page.addInitScript(
    ({ settings, answers, local, bridge }) => {
      try {
        for (const [k, v] of Object.entries(local)) window.localStorage.setItem(k, v);
      } catch {
        // a test may take local storage away
      }
      if (!bridge) return;
      // At document start the root element may not exist yet; mark it as soon as it does.
      const mark = () => document.documentElement?.setAttribute('data-tavenodesk-bridge', '1');
      if (document.documentElement) mark();
      else new MutationObserver((_, obs) => document.documentElement && (mark(), obs.disconnect())).observe(document, { childList: true });
      window.__calls = [];
      window.__settings = { ...settings };
      window.addEventListener('message', (ev) => {
        const d = ev.data;
        if (!d || d.tvdesk !== 'call' || ev.source !== window) return;
        const args = JSON.parse(d.args);
        window.__calls.push({ cmd: d.cmd, args });
        let value = null;
        if (d.cmd === 'get_setting') value = window.__settings[args.key] ?? null;
        else if (d.cmd === 'set_setting') window.__settings[args.key] = args.value;
        else if (d.cmd in answers) value = answers[d.cmd];
        window.postMessage({ tvdesk: 'reply', id: d.id, ok: true, value: JSON.stringify(value) }, '*');
      });
    },
    { settings, answers, local, bridge },
  );
  return { context, page };
}

export const emit = (page, name, payload = null) =>
  page.evaluate(([name, payload]) => window.postMessage({ tvdesk: 'event', name, payload: JSON.stringify(payload) }, '*'), [name, payload]);

export const calls = (page, cmd) => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);

export async function clean(dir) {
  await rm(dir, { recursive: true, force: true });
}
