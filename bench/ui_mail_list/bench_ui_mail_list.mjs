// The mail list with a full cache in headless Chromium: list rows merged over cached messages,
// filters, conversation grouping, the split inbox's classification and the render with its
// layout, against the same rows' markup written once as a static HTML string. Prints each round,
// then a "summary|" line for scripts/bench: the median ratio app / static (min-max) and the
// median time of the app's road.
//
//   node bench/ui_mail_list/bench_ui_mail_list.mjs [--rows 5000] [--rounds 9] [--warmup 2]
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { clean, launch, open_page, serve } from '../../ui/screens/harness.mjs';
import { build_bench_page, median, options } from '../ui_bench_kit.mjs';

const HERE = fileURLToPath(new URL('.', import.meta.url));

const o = options('bench_ui_mail_list', { rows: 5000, rounds: 9, warmup: 2 }, process.argv.slice(2));
const dir = await build_bench_page(join(HERE, 'page.ts'), 'bench/ui_mail_list');
const server = await serve(dir);
const browser = await launch();
try {
  const { context, page } = await open_page(browser, server.url, { bridge: false });
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.__bench_run === 'function');
  const got = await page.evaluate(([n, rounds, warmup]) => window.__bench_run(n, rounds, warmup), [o.rows, o.rounds, o.warmup]);
  await context.close();
  console.log(`${got.rows} cached rows, ${got.shown} shown after grouping, ${got.html_chars} characters of markup`);
  console.log('round  merge ms  rows ms  render ms  app ms  static ms  ratio');
  got.rounds.forEach((r, i) =>
    console.log(
      [i + 1, r.merge, r.rows, r.render, r.app, r.static_html, r.app / r.static_html]
        .map((v, k) => (k === 0 ? String(v).padStart(5) : v.toFixed(k === 6 ? 2 : 1).padStart(k === 6 ? 6 : 9)))
        .join(' '),
    ),
  );
  const ratios = got.rounds.map((r) => r.app / r.static_html);
  const rows = got.rows.toLocaleString('en-US');
  console.log(
    `summary|bench/ui_mail_list render, ${rows} cached rows|same rows as one static HTML string|` +
      `${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})|` +
      `${median(got.rounds.map((r) => r.app)).toFixed(0)} ms|-`,
  );
} finally {
  await browser.close();
  await server.close();
  await clean(dir);
}
