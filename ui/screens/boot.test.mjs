import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, open_page, POLICY, screen_suite } from './harness.mjs';

const WHITE = 'rgb(255, 255, 255)';
const DARK = 'rgb(20, 22, 26)';

const suite = screen_suite();

async function first_frame(options) {
  suite.server.hold();
  const { context, page } = await open_page(suite.browser, suite.server.url, { ...options, bridge: false });
  try {
    await page.goto(suite.server.url, { waitUntil: 'commit' });
    // Interval polling: animation frames wait for the held, render-blocking stylesheet.
    await page.waitForFunction(() => document.body !== null, null, { polling: 50 });
    const loaded = await page.evaluate(() => [...document.styleSheets].some((s) => s.href && s.href.includes('/assets/')));
    assert.equal(loaded, false, 'the stylesheet was held back');
    return await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
  } finally {
    suite.server.release();
    await context.close();
  }
}

describe('first frame before the stylesheet and the script arrive', () => {
  const cases = [
    ['no value, light system', {}, 'light', WHITE],
    ['no value, dark system', {}, 'dark', DARK],
    ['"dark", light system', { 'moxel.theme': 'dark' }, 'light', DARK],
    ['"dark", dark system', { 'moxel.theme': 'dark' }, 'dark', DARK],
    ['"light", dark system', { 'moxel.theme': 'light' }, 'dark', WHITE],
    ['"light", light system', { 'moxel.theme': 'light' }, 'light', WHITE],
    ['any other text, dark system', { 'moxel.theme': 'sepia' }, 'dark', WHITE],
  ];
  for (const [label, local, colorScheme, expected] of cases)
    test(label, async () => {
      assert.deepEqual(await first_frame({ local, colorScheme }), [expected, expected]);
    });

  test('a throwing local storage leaves it white on a dark system', async () => {
    const before = () =>
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('denied', 'SecurityError');
        },
      });
    assert.deepEqual(await first_frame({ colorScheme: 'dark', before }), [WHITE, WHITE]);
  });
});

describe('the booted page', () => {
  async function booted(options = {}) {
    const { context, page } = await open_page(suite.browser, suite.server.url, options);
    const violations = [];
    await page.exposeFunction('__violation', (v) => violations.push(v));
    await page.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) => window.__violation(e.violatedDirective)));
    await page.goto(suite.server.url);
    await page.waitForSelector('.sidebar');
    await page.evaluate(() => document.fonts.ready);
    return { context, page, violations };
  }
  const token = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

  test('boots without a policy violation and draws Latin text in Hanken Grotesk', async () => {
    const { context, page, violations } = await booted();
    const cdp = await context.newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const families = async (selector) => {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      return fonts.map((f) => f.familyName);
    };
    assert.deepEqual(await families('.nav-item[data-view="mail"] .nav-label'), ['Hanken Grotesk']);
    assert.deepEqual(violations, []);
    // U+A64A exists only in the cyrillic-ext face inside the stylesheet; Greek is in no subset.
    await page.evaluate(() => {
      for (const [id, text] of [['cyr', 'Ꙋ'], ['greek', 'Ωμέγα']]) {
        const span = document.createElement('span');
        span.id = id;
        span.textContent = text;
        document.querySelector('.sb-user').append(span);
      }
      return document.fonts.load('12.5px "Hanken Grotesk"', 'Ꙋ Ωμέγα').then(() => document.fonts.ready);
    });
    const cdp_root = (await cdp.send('DOM.getDocument')).root;
    root.nodeId = cdp_root.nodeId;
    assert.deepEqual(await families('#cyr'), ['Hanken Grotesk']);
    assert.ok(!(await families('#greek')).includes('Hanken Grotesk'));
    await context.close();
  });

  test('fault: a dark system with the light theme shows white html and body once the theme is applied', async () => {
    const { context, page } = await booted({ colorScheme: 'dark', settings: { theme: 'light' } });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    const colours = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
    assert.deepEqual(colours, [WHITE, WHITE]);
    assert.equal(await page.evaluate(() => localStorage.getItem('moxel.theme')), 'light');
    await context.close();
  });

  test('high contrast takes the set of its theme', async () => {
    for (const [theme, t2, line] of [
      ['dark', '#F5F3EA', '#43434C'],
      ['light', '#16161A', '#DEDEE3'],
    ]) {
      const { context, page } = await booted({ settings: { theme, ui_contrast: 'high' } });
      await page.waitForFunction(() => document.documentElement.dataset.contrast === 'high');
      assert.deepEqual([await token(page, '--t2'), await token(page, '--line')].map((v) => v.toUpperCase()), [t2, line], theme);
      await context.close();
    }
  });

  test('a scale of 1.3 enlarges the sidebar by 1.3', async () => {
    const width = async (settings) => {
      const { context, page } = await booted({ settings });
      await page.waitForFunction((s) => document.documentElement.style.getPropertyValue('--ui-scale') === s, settings.ui_scale === 'larger' ? '1.3' : '1');
      const box = await page.locator('.sidebar').boundingBox();
      const font = await page.locator('.nav-item[data-view="mail"]').boundingBox();
      await context.close();
      return [box.width, box.height, font.height];
    };
    const [w1, , f1] = await width({ ui_scale: 'normal' });
    const [w13, , f13] = await width({ ui_scale: 'larger' });
    assert.ok(Math.abs(w13 / w1 - 1.3) < 0.01, `sidebar ${w1} -> ${w13}`);
    assert.ok(Math.abs(f13 / f1 - 1.3) < 0.02, `nav item ${f1} -> ${f13}`);
  });

  test('an inline script is blocked and logged with the policy, blocked as inline', async () => {
    const { context, page } = await booted();
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.body.append(s);
    });
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'client_log' && c.args.msg.startsWith('CSP violation 1')));
    const lines = (await calls(page, 'client_log')).map((a) => a.msg).filter((m) => m.startsWith('CSP'));
    assert.equal(await page.evaluate(() => window.__ran ?? false), false);
    assert.deepEqual(lines, [`CSP in force (from the browser): ${POLICY}`, 'CSP violation 1: script-src-elem blocked inline']);
    await context.close();
  });
});
