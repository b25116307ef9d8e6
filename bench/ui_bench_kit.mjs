// What the UI benchmarks share: their options, the bench page built with the UI's own
// configuration and packages, and the median of their rounds.
import { createRequire } from 'node:module';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const UI = fileURLToPath(new URL('../ui/', import.meta.url));

/** `--name value` pairs over `defaults` (whole numbers, at least 1; `warmup` may be 0). */
export function options(bench, defaults, argv) {
  const o = { ...defaults };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    const value = Number(argv[i + 1]);
    if (!(key in o) || !Number.isInteger(value) || value < (key === 'warmup' ? 0 : 1)) {
      console.error(`${bench}: bad option ${argv[i]} ${argv[i + 1] ?? ''}`.trim());
      process.exit(2);
    }
    o[key] = value;
  }
  return o;
}

/**
 * The bench page: `entry` (an HTML entry must sit inside the UI's root, so a script is the entry)
 * built with the UI's configuration, and a small index.html that loads its output. Answers the
 * folder it was written to.
 */
export async function build_bench_page(entry, title) {
  const require = createRequire(join(UI, 'package.json'));
  const { build } = await import(pathToFileURL(require.resolve('vite')).href);
  const out = await mkdtemp(join(tmpdir(), 'tvdesk-bench-ui-'));
  const result = await build({
    root: UI,
    configFile: join(UI, 'vite.config.ts'),
    logLevel: 'error',
    // The page's imports of preact resolve from the UI's packages, as the app's do.
    resolve: { dedupe: ['preact', '@preact/signals'] },
    build: { outDir: out, emptyOutDir: true, rolldownOptions: { input: entry } },
  });
  const files = [result].flat().flatMap((r) => r.output);
  const script = files.find((f) => f.type === 'chunk' && f.isEntry).fileName;
  const styles = files.filter((f) => f.type === 'asset' && f.fileName.endsWith('.css')).map((f) => f.fileName);
  const links = styles.map((f) => `<link rel="stylesheet" href="./${f}" />`).join('');
  await writeFile(
    join(out, 'index.html'),
    `<!doctype html><html lang="en"><head><meta charset="UTF-8" /><title>${title}</title>${links}` +
      `<script type="module" src="./${script}"></script></head><body></body></html>`,
  );
  return out;
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const k = s.length >> 1;
  return s.length % 2 ? s[k] : (s[k - 1] + s[k]) / 2;
};
