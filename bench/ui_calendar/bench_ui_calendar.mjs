// The calendar in headless Chromium: a month with 500 events in its range (reminder noise
// cleaned, events placed on their days, chips) and a week of 200 timed events (clusters and
// blocks), each rendered with its layout against the same markup written once as a static HTML
// string; then the longest step of a week block dragged in 60 pointer moves. Prints each round,
// then "summary|" lines for scripts/bench: the median ratio app / static (min-max) and the median
// time of the app's road, and the drag's longest step.
//
//   node bench/ui_calendar/bench_ui_calendar.mjs [--month 500] [--week 200] [--rounds 9] [--warmup 2] [--steps 60]
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { clean, launch, open_page, serve } from '../../ui/screens/harness.mjs';
import { build_bench_page, median, options } from '../ui_bench_kit.mjs';

const HERE = fileURLToPath(new URL('.', import.meta.url));

const o = options('bench_ui_calendar', { month: 500, week: 200, rounds: 9, warmup: 2, steps: 60 }, process.argv.slice(2));
const dir = await build_bench_page(join(HERE, 'page.ts'), 'bench/ui_calendar');
const server = await serve(dir);
const browser = await launch();

function report(name, what, grid) {
  console.log(`${name}: ${grid.events} events, ${grid.shown} chips and blocks shown, ${grid.html_chars} characters of markup`);
  console.log('round  app ms  static ms  ratio');
  grid.rounds.forEach((r, i) =>
    console.log(
      `${String(i + 1).padStart(5)} ${r.app.toFixed(1).padStart(7)} ${r.static_html.toFixed(1).padStart(10)} ${(r.app / r.static_html).toFixed(2).padStart(6)}`,
    ),
  );
  const ratios = grid.rounds.map((r) => r.app / r.static_html);
  console.log(
    `summary|bench/ui_calendar ${what}|same markup as one static HTML string|` +
      `${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})|` +
      `${median(grid.rounds.map((r) => r.app)).toFixed(0)} ms|-`,
  );
}

try {
  const { context, page } = await open_page(browser, server.url, { bridge: false });
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.__bench_run === 'function');
  const got = await page.evaluate((a) => window.__bench_run(...a), [o.month, o.week, o.rounds, o.warmup, o.steps]);
  await context.close();
  report('month', `month, ${o.month} events in range`, got.month);
  report('week', `week, ${o.week} timed events`, got.week);
  const longest = Math.max(...got.drag);
  console.log(`drag: ${got.drag.length} steps, median ${median(got.drag).toFixed(1)} ms, longest ${longest.toFixed(1)} ms`);
  console.log(
    `summary|bench/ui_calendar drag, ${o.steps} steps of a week block|one 60 Hz frame (16.7 ms)|` +
      `${(longest / (1000 / 60)).toFixed(2)} (longest ${longest.toFixed(1)} ms)|${median(got.drag).toFixed(1)} ms|-`,
  );
} finally {
  await browser.close();
  await server.close();
  await clean(dir);
}
