// The Outreach tab over a full answer of `list_sequences` in headless Chromium: the agent filter,
// the groups with the leads joined, paging and the first page rendered and laid out, against the
// same page's markup written once as a static HTML string. Prints each round, then a "summary|"
// line for scripts/bench: the median ratio app / static (min-max) and the median time of the
// app's road.
//
//   node bench/ui_outreach_list/bench_ui_outreach_list.mjs [--sequences 5000] [--rounds 9] [--warmup 2]
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { clean, launch, open_page, serve } from '../../ui/screens/harness.mjs';
import { build_bench_page, median, options } from '../ui_bench_kit.mjs';

const HERE = fileURLToPath(new URL('.', import.meta.url));

const o = options('bench_ui_outreach_list', { sequences: 5000, rounds: 9, warmup: 2 }, process.argv.slice(2));
const dir = await build_bench_page(join(HERE, 'page.ts'), 'bench/ui_outreach_list');
const server = await serve(dir);
const browser = await launch();
try {
  const { context, page } = await open_page(browser, server.url, { bridge: false });
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.__bench_run === 'function');
  const got = await page.evaluate(([n, rounds, warmup]) => window.__bench_run(n, rounds, warmup), [o.sequences, o.rounds, o.warmup]);
  await context.close();
  console.log(
    `${got.sequences} sequences of four touches for ten agents, ${got.items} in one agent's list, ` +
      `${got.rows} rows on the first page, ${got.html_chars} characters of markup`,
  );
  console.log('round  groups ms  render ms  app ms  static ms  ratio');
  got.rounds.forEach((r, i) =>
    console.log(
      [i + 1, r.groups, r.render, r.app, r.static_html, r.app / r.static_html]
        .map((v, k) => (k === 0 ? String(v).padStart(5) : v.toFixed(k === 5 ? 2 : 1).padStart(k === 5 ? 6 : 10)))
        .join(' '),
    ),
  );
  const ratios = got.rounds.map((r) => r.app / r.static_html);
  const n = got.sequences.toLocaleString('en-US');
  console.log(
    `summary|bench/ui_outreach_list first page, ${n} sequences|same 25 rows as one static HTML string|` +
      `${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})|` +
      `${median(got.rounds.map((r) => r.app)).toFixed(0)} ms|-`,
  );
} finally {
  await browser.close();
  await server.close();
  await clean(dir);
}
