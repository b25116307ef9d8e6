// The mail list with a full cache in headless Chromium: list rows merged over cached messages,
// filters, conversation grouping, the split inbox's classification and the first draw of the rows
// in view with its layout, against every row drawn at once (the list's draw before it drew only
// the rows in view) and against the drawn markup written once as a static HTML string. Prints each
// round, then "summary|" lines for scripts/bench: the median ratios app / every row and app /
// static (min-max), with the median time of the app's road and of every row's.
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
  console.log(`${got.rows} cached rows, ${got.shown} shown after grouping, ${got.drawn} drawn, ${got.html_chars} characters of markup`);
  console.log('round  merge ms  rows ms  render ms  app ms  every row ms  static ms  /every  /static');
  got.rounds.forEach((r, i) =>
    console.log(
      [String(i + 1).padStart(5), ...[r.merge, r.rows, r.render, r.app].map((v) => v.toFixed(1).padStart(9)), r.every_row.toFixed(1).padStart(13),
        r.static_html.toFixed(1).padStart(10), (r.app / r.every_row).toFixed(2).padStart(7), (r.app / r.static_html).toFixed(2).padStart(8)].join(' '),
    ),
  );
  const rows = got.rows.toLocaleString('en-US');
  const spread = (ratios) => `${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})`;
  console.log(
    `summary|bench/ui_mail_list first draw, ${rows} cached rows|every row drawn at once (${median(got.rounds.map((r) => r.every_row)).toFixed(0)} ms)|` +
      `${spread(got.rounds.map((r) => r.app / r.every_row))}|${median(got.rounds.map((r) => r.app)).toFixed(0)} ms|-`,
  );
  console.log(
    `summary|bench/ui_mail_list render, ${rows} cached rows|the drawn rows as one static HTML string|` +
      `${spread(got.rounds.map((r) => r.app / r.static_html))}|${median(got.rounds.map((r) => r.app)).toFixed(0)} ms|-`,
  );
} finally {
  await browser.close();
  await server.close();
  await clean(dir);
}
