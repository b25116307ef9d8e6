// Measures the page-side cost of one compose autosave: the snapshot the window takes after a
// change and the save_draft arguments serialised for the bridge, with 0, 5 and 25 MB attached.
// Prints each step's median, the ratio of the whole save against serialising the attachments
// alone, and the longest single block of the page's thread, then "summary|" lines for
// scripts/bench. It needs ui/'s node_modules.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

// Vite comes from ui/'s own node_modules, wherever the bench is started from.
const here = fileURLToPath(new URL('.', import.meta.url));
const { build } = await import(pathToFileURL(createRequire(join(here, '../../ui/package.json')).resolve('vite')).href);

const arg = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : fallback;
};
const runs = Number(arg('runs', '20'));
const sizes = arg('mb', '0,5,25').split(',').map(Number);

const out = await mkdtemp(join(tmpdir(), 'tvdesk-bench-'));
try {
  await build({
    configFile: false,
    root: join(here, '../../ui'),
    logLevel: 'error',
    build: { outDir: out, emptyOutDir: true, minify: false, lib: { entry: join(here, 'entry.ts'), formats: ['es'], fileName: () => 'autosave.js' } },
  });
  const { snapshot, serialised_save } = await import(pathToFileURL(join(out, 'autosave.js')).href);

  const body = '<p>' + 'Thanks for the order, the pallets leave on Monday. '.repeat(40) + '</p><div data-tvsig="1">Ann</div>';
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const time = (fn) => {
    const t = performance.now();
    fn();
    return performance.now() - t;
  };
  const summaries = [];
  console.log('attached  snapshot ms  save ms  attachments-only ms  ratio  longest block ms');
  for (const mb of sizes) {
    const bytes = mb * 1_000_000;
    const data_b64 = Buffer.alloc(bytes, 7).toString('base64');
    const attachments = mb ? [{ filename: 'price-list.pdf', mime: 'application/pdf', data_b64 }] : [];
    const content = { account_id: 1, to: ['buyer@shop.test'], cc: [], bcc: [], subject: 'Re: Spring order', html: body, attachments };
    const snap = [];
    const save = [];
    const alone = [];
    for (let i = 0; i < runs; i++) {
      snap.push(time(() => snapshot(content)));
      save.push(time(() => serialised_save(content, 41)));
      alone.push(time(() => JSON.stringify(attachments)));
    }
    const longest = Math.max(...snap, ...save);
    const ratio = mb > 0 && median(alone) > 0 ? (median(snap) + median(save)) / median(alone) : NaN;
    if (Number.isFinite(ratio))
      summaries.push(
        `summary|bench/ui_autosave one save, ${mb} MB attached|the attachments alone serialised|${ratio.toFixed(2)}|${longest.toFixed(0)} ms|-`,
      );
    console.log(
      `${String(mb).padStart(5)} MB  ${median(snap).toFixed(3).padStart(11)}  ${median(save).toFixed(2).padStart(7)}  ` +
        `${median(alone).toFixed(2).padStart(19)}  ${Number.isFinite(ratio) ? ratio.toFixed(2).padStart(5) : '    –'}  ${longest.toFixed(2).padStart(16)}`,
    );
  }
  // One line per size for scripts/bench: the ratio of the medians and the longest single block.
  for (const line of summaries) console.log(line);
} finally {
  await rm(out, { recursive: true, force: true });
}
