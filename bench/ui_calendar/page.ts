// The calendar's own road for a full range: the events cleaned of reminder noise, placed on their
// days (chips of the month, clustered blocks of the week) and rendered with their layout. Against
// it the same markup, written once as a static string, parsed and laid out in a fresh host: the
// floor any renderer of that DOM pays. Then a week block dragged in 60 pointer steps, each step
// timed from the pointer event to the block laid out at its new place.
import { h, render } from 'preact';
import '../../ui/src/styles/fonts.css';
import '../../ui/src/styles/tokens.css';
import '../../ui/src/styles/base.css';
import '../../ui/src/styles/shell.css';
import '../../ui/src/styles/workspace.css';
import type { AccountDto, EventDto } from '../../ui/src/bridge/records';
import { shell } from '../../ui/src/shell/state';
import { MonthGrid, TimeGrid } from '../../ui/src/workspace/calendar/CalendarView';
import { clean_events, mode_range, type Mode } from '../../ui/src/workspace/calendar/model';
import { host, lay_out, static_time } from '../ui_bench_page';

const SUMMARIES = [
  'Tasting with the deli buyers',
  'Call: olive oil price list',
  'Delivery slot, store {n}',
  'Trade fair stand build',
  'Label artwork review, round {n}',
  'Weekly sales stand-up',
  'Lunch with the wholesaler',
  'Samples for the market stall {n}',
];
const NOISE = ['Reminder', 'Notification', 'Alarm notification', 'Calendar notification'];
const PLACES = ['', 'Warehouse 2', 'https://meet.google.com/abc-defg-hij', 'Zoom https://zoom.us/j/{n}', 'Market hall, stand {n}'];

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const fill = (text: string, n: number) => text.replace('{n}', String(n));

/**
 * `n` events from `from` to `to` (Unix seconds) as `list_events` answers them, ordered by start:
 * working-hour meetings that overlap, one in ten all-day, and one in eight a reminder-noise twin
 * of the meeting before it (same start and link) that the cleaning drops.
 */
function events(n: number, from: number, to: number, seed: number, timed_only: boolean): EventDto[] {
  const r = rng(seed);
  const days = Math.max(1, Math.floor((to - from) / 86_400));
  const out: EventDto[] = [];
  for (let i = 0; out.length < n; i++) {
    const day = new Date((from + Math.floor(r() * days) * 86_400) * 1000);
    const all_day = !timed_only && r() < 0.1;
    const start = all_day
      ? Date.UTC(day.getFullYear(), day.getMonth(), day.getDate()) / 1000
      : Math.floor(new Date(day.getFullYear(), day.getMonth(), day.getDate(), 7 + Math.floor(r() * 11), [0, 15, 30, 45][i % 4]).getTime() / 1000);
    const end = all_day ? start + 86_400 : start + (30 + Math.floor(r() * 6) * 15) * 60;
    const place = fill(PLACES[i % PLACES.length]!, i);
    const base: EventDto = {
      id: out.length + 1,
      summary: fill(SUMMARIES[i % SUMMARIES.length]!, i),
      start_ts: start,
      end_ts: end,
      location: place || null,
      calendar: i % 3 ? 'Work' : 'Shop inbox',
      all_day,
      color: i % 5 ? '#039BE5' : null,
      account_id: i % 3 ? null : 1 + (i % 2),
      uid: `ev-${i}@bench.test`,
      cal_url: i % 3 ? 'primary' : 'tavenomail://invites/1',
      description: null,
      meet_url: place.startsWith('https://meet.') ? place : null,
      event_color: i % 7 ? null : '#F6BF26',
      reminders: null,
    };
    out.push(base);
    if (!all_day && place && r() < 0.125 && out.length < n)
      out.push({ ...base, id: out.length + 1, summary: NOISE[i % NOISE.length]!, uid: `noise-${i}@bench.test`, event_color: null });
  }
  return out.sort((a, b) => a.start_ts - b.start_ts || a.id - b.id);
}

const HOST = 'cal-grid-wrap';
const HOST_STYLE = 'width: 1040px; height: 800px; display: flex; flex-direction: column;';

export interface Round {
  app: number;
  static_html: number;
}
export interface Grid {
  events: number;
  shown: number;
  html_chars: number;
  rounds: Round[];
}

/** The grid of `mode` over `raw`, `warmup + rounds` times: the app's road against the static string. */
function grid(mode: Mode, anchor: Date, raw: EventDto[], rounds: number, warmup: number): Grid {
  let html = '';
  let shown = 0;
  const out: Round[] = [];
  for (let i = 0; i < warmup + rounds; i++) {
    const el = host(HOST, HOST_STYLE);
    const t0 = performance.now();
    const list = clean_events(raw);
    render(mode === 'month' ? h(MonthGrid, { anchor, events: list }) : h(TimeGrid, { mode, anchor, events: list }), el);
    lay_out(el);
    const t1 = performance.now();
    shown = el.querySelectorAll('.cal-chip, .cal-block').length;
    if (!html) html = el.innerHTML;
    render(null, el);
    el.remove();

    const static_html = static_time(html, HOST, HOST_STYLE);
    if (i >= warmup) out.push({ app: t1 - t0, static_html });
  }
  return { events: raw.length, shown, html_chars: html.length, rounds: out };
}

/** A macrotask without the timer clamp: what runs after Preact's scheduled render. */
function next_task(): Promise<void> {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve();
    ch.port2.postMessage(null);
  });
}

/** One block of the week dragged down and right in `steps` pointer moves; each step's time in ms. */
async function drag(anchor: Date, raw: EventDto[], steps: number): Promise<number[]> {
  const el = host(HOST, HOST_STYLE);
  render(h(TimeGrid, { mode: 'week', anchor, events: clean_events(raw) }), el);
  lay_out(el);
  const block = el.querySelector<HTMLElement>('.cal-block')!;
  const id = block.dataset.event;
  const box = block.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  block.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, clientX: x, clientY: y }));
  await next_task();
  const frames: number[] = [];
  for (let i = 1; i <= steps; i++) {
    const t0 = performance.now();
    window.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: x + i * 4, clientY: y + i * 3 }));
    await next_task();
    el.querySelector<HTMLElement>(`.cal-block[data-event="${id}"]`)!.getBoundingClientRect();
    frames.push(performance.now() - t0);
  }
  // A drag the grid never saw would time nothing but the pointer events.
  if (!el.querySelector<HTMLElement>(`.cal-block[data-event="${id}"]`)!.style.transform) throw new Error('the dragged block did not move');
  // Back where it started before the release: a click, which only names the event for the editor.
  window.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: x, clientY: y }));
  window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: x, clientY: y }));
  await next_task();
  render(null, el);
  el.remove();
  return frames;
}

async function run(month_n: number, week_n: number, rounds: number, warmup: number, steps: number) {
  const accounts: AccountDto[] = [1, 2].map((id) => ({ id, name: 'Shop ' + id, email: `shop${id}@deli.test`, imap_host: 'imap.deli.test', unread: 0 }));
  shell.accounts.value = accounts;
  const anchor = new Date(2026, 2, 11, 12);
  const m = mode_range('month', anchor);
  const w = mode_range('week', anchor);
  const month_events = events(month_n, m.from, m.to, 7, false);
  const week_events = events(week_n, w.from, w.to, 11, true);
  return {
    month: grid('month', anchor, month_events, rounds, warmup),
    week: grid('week', anchor, week_events, rounds, warmup),
    drag: await drag(anchor, week_events, steps),
  };
}

(window as unknown as { __bench_run: typeof run }).__bench_run = run;
