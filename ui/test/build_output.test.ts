// @vitest-environment node
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const UI = fileURLToPath(new URL('..', import.meta.url));
let out = '';
let html = '';
let assets: string[] = [];

beforeAll(async () => {
  out = await mkdtemp(join(tmpdir(), 'tvdesk-build-'));
  await build({ root: UI, configFile: join(UI, 'vite.config.ts'), logLevel: 'error', build: { outDir: out, emptyOutDir: true } });
  html = await readFile(join(out, 'index.html'), 'utf8');
  assets = await readdir(join(out, 'assets'));
}, 120_000);
afterAll(() => rm(out, { recursive: true, force: true }));

describe('the production page', () => {
  it('has no inline script: the theme script is a classic file loaded first in the head', () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.map((m) => m[2]!.trim())).toStrictEqual(['', '']);
    const theme = html.indexOf('<script src="./theme.js"></script>');
    expect(theme).toBeGreaterThan(-1);
    expect(theme).toBeLessThan(html.indexOf('rel="stylesheet"'));
    expect(theme).toBeLessThan(html.indexOf('type="module"'));
    expect(html).not.toMatch(/<script src="\.\/theme\.js"[^>]*(defer|async|module)/);
  });

  it('loads the page script, the sanitiser preload and the stylesheet relatively, hashed, with crossorigin', () => {
    expect(html).toMatch(/<script type="module" crossorigin src="\.\/assets\/index-[\w-]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="modulepreload" crossorigin href="\.\/assets\/sanitizer-[\w-]+\.js">/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\.\/assets\/index-[\w-]+\.css">/);
    expect(html).toContain('<div id="app"></div>');
    expect(html).toContain('<title>TavenoDesk</title>');
  });

  it('keeps the event module in its own chunk, loaded on first use', () => {
    expect(assets.some((a) => /^event_module-[\w-]+\.js$/.test(a))).toBe(true);
  });

  it('ships three font files and the small cyrillic-ext face inside the stylesheet', async () => {
    const fonts = assets.filter((a) => a.endsWith('.woff2')).map((a) => a.slice(0, a.indexOf('-normal') + '-normal'.length));
    expect(fonts.sort()).toStrictEqual([
      'hanken-grotesk-latin-ext-wght-normal',
      'hanken-grotesk-latin-wght-normal',
      'hanken-grotesk-vietnamese-wght-normal',
    ]);
    const css = await readFile(join(out, 'assets', assets.find((a) => a.endsWith('.css'))!), 'utf8');
    expect(css.match(/url\(data:font\/woff2;base64,/g)).toHaveLength(1);
    expect(css.match(/font-family:\s*"?'?Hanken Grotesk/g)?.length).toBeGreaterThanOrEqual(4);
  });

  it('the script never evaluates text as code', async () => {
    for (const a of assets.filter((x) => x.endsWith('.js') && !x.startsWith('sanitizer'))) {
      const js = await readFile(join(out, 'assets', a), 'utf8');
      expect(js).not.toMatch(/\beval\(|new Function\(/);
    }
  });
});
