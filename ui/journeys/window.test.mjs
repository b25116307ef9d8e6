// One journey in the real desktop window: the desk's test build (tavenodesk-automation, started
// with --automation) driven by WebKitGTK's WebDriver, on a private Xvfb display and session bus,
// with a fresh HOME so the store, the settings and the local storage start empty.
// Run as: TAVENODESK=<test build> node --test journeys/window.test.mjs (the kit is journeys/kit.mjs).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bridge_call, click, log_lines, present, reload, run, run_async, start_desk, stop_desk, text_of, until } from './kit.mjs';

const WHITE = 'rgb(255, 255, 255)';
const DARK = 'rgb(20, 22, 26)';

before(() => start_desk());
after(() => stop_desk());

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
  await reload();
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
