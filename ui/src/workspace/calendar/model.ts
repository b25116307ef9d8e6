// The calendar's arithmetic: ranges and titles of the three modes, the month cells, the day
// layout of timed blocks, drags, colours, the cleaning of reminder noise, the upcoming list and
// the texts of the Calendars menu. No DOM, no components.
//
// Timed events follow the computer's clock. All-day events are stored from UTC midnight to the
// next UTC midnight, so they are placed by their UTC date: west of UTC their local start would
// fall on the evening before.
import type { EventDto } from '../../bridge/records';
import { plural } from '../../lib/plural';

export type Mode = 'month' | 'week' | 'day';

export const HOUR_PX = 44;
export const GUTTER_PX = 56;
export const SNAP_MIN = 15;
export const DEFAULT_COLOUR = '#8AA00F';
export const ACCOUNT_PALETTE = ['#2BB3A3', '#8AA00F', '#D99A2B', '#D2607A', '#8B6FD2', '#6B7A99'] as const;
export const DAY_S = 86_400;

const pad = (n: number) => String(n).padStart(2, '0');

/** "YYYY-MM-DD" of a date in local time. */
export const local_key = (d: Date): string => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
/** "YYYY-MM-DD" of a Unix time in UTC. */
export const utc_key = (ts: number): string => new Date(ts * 1000).toISOString().slice(0, 10);

export const start_of_day = (d: Date): Date => new Date(d.getFullYear(), d.getMonth(), d.getDate());
export const add_days = (d: Date, n: number): Date => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
export const secs = (d: Date): number => Math.floor(d.getTime() / 1000);

/** The Monday on or before the day. */
export function monday_of(d: Date): Date {
  const day = start_of_day(d);
  return add_days(day, -((day.getDay() + 6) % 7));
}

/** The range `list_events` reads for a mode, both ends inclusive, Unix seconds. */
export function mode_range(mode: Mode, anchor: Date): { from: number; to: number } {
  if (mode === 'month') {
    const first = new Date(anchor.getFullYear(), anchor.getMonth(), 1);
    const last_end = new Date(anchor.getFullYear(), anchor.getMonth() + 1, 0, 23, 59, 59);
    return { from: secs(add_days(first, -7)), to: secs(last_end) + 7 * DAY_S };
  }
  const from = mode === 'week' ? monday_of(anchor) : start_of_day(anchor);
  return { from: secs(from), to: secs(add_days(from, mode === 'week' ? 7 : 1)) - 1 };
}

/** The anchor one step back (-1) or ahead (1). */
export function step_anchor(mode: Mode, anchor: Date, dir: 1 | -1): Date {
  if (mode === 'month') return new Date(anchor.getFullYear(), anchor.getMonth() + dir, 1);
  return add_days(anchor, dir * (mode === 'week' ? 7 : 1));
}

export function mode_title(mode: Mode, anchor: Date): string {
  if (mode === 'month') return anchor.toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
  if (mode === 'day') return anchor.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
  const first = monday_of(anchor);
  const last = add_days(first, 6);
  return (
    first.toLocaleDateString(undefined, { month: 'short', day: 'numeric' }) +
    ' – ' +
    last.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' })
  );
}

/** The 42 days of a month grid, from the Monday on or before the first of the month. */
export function month_cells(anchor: Date): Date[] {
  const first = monday_of(new Date(anchor.getFullYear(), anchor.getMonth(), 1));
  return Array.from({ length: 42 }, (_, i) => add_days(first, i));
}

/** The days of the week or day grid. */
export const grid_days = (mode: Mode, anchor: Date): Date[] =>
  mode === 'day' ? [start_of_day(anchor)] : Array.from({ length: 7 }, (_, i) => add_days(monday_of(anchor), i));

/** The UTC dates an all-day event covers, first and last. */
function all_day_span(ev: EventDto): [string, string] {
  return [utc_key(ev.start_ts), utc_key(Math.max(ev.start_ts, ev.end_ts - 1))];
}

/** Whether the event belongs on the local day: all-day ones by UTC date, timed ones by overlap. */
export function on_day(ev: EventDto, day: Date): boolean {
  if (ev.all_day) {
    const key = local_key(day);
    const [first, last] = all_day_span(ev);
    return first <= key && key <= last;
  }
  const from = secs(start_of_day(day));
  const to = secs(add_days(day, 1));
  return ev.start_ts < to && Math.max(ev.end_ts, ev.start_ts + 1) > from;
}

/** A month cell's events: all-day first, then by start. */
export function cell_events(events: readonly EventDto[], day: Date): EventDto[] {
  return events
    .filter((e) => on_day(e, day))
    .sort((a, b) => Number(b.all_day) - Number(a.all_day) || a.start_ts - b.start_ts);
}

/** The chips a month cell shows and the count left for "+n more". */
export function cell_chips(list: readonly EventDto[]): { shown: EventDto[]; more: number } {
  return { shown: list.slice(0, 3), more: Math.max(0, list.length - 3) };
}

/** The timed events whose start falls on the local day. */
export function timed_on(events: readonly EventDto[], day: Date): EventDto[] {
  const from = secs(start_of_day(day));
  const to = secs(add_days(day, 1));
  return events.filter((e) => !e.all_day && e.start_ts >= from && e.start_ts < to);
}

export interface Block {
  event: EventDto;
  top: number;
  height: number;
  /** Percent of the day column. */
  left: number;
  width: number;
  lines: number;
}

/** Top, height and column of each timed event of one day, in clusters of overlapping events. */
export function layout_day(events: readonly EventDto[]): Block[] {
  const sorted = [...events].sort((a, b) => a.start_ts - b.start_ts || a.end_ts - b.end_ts);
  const out: Block[] = [];
  let cluster: { ev: EventDto; col: number }[] = [];
  let columns: number[] = []; // end of the last event in each column
  let latest = -Infinity;
  const flush = () => {
    const width = 100 / Math.max(1, columns.length);
    for (const { ev, col } of cluster) {
      const start = new Date(ev.start_ts * 1000);
      const top = (start.getHours() + start.getMinutes() / 60) * HOUR_PX;
      const hours = Math.max((ev.end_ts - ev.start_ts) / 3600, 0.5);
      const height = Math.max(hours * HOUR_PX, 22);
      out.push({ event: ev, top, height, left: col * width, width, lines: block_lines(height) });
    }
    cluster = [];
    columns = [];
    latest = -Infinity;
  };
  for (const ev of sorted) {
    if (cluster.length && ev.start_ts >= latest) flush();
    let col = columns.findIndex((end) => end <= ev.start_ts);
    if (col < 0) {
      col = columns.length;
      columns.push(ev.end_ts);
    } else columns[col] = ev.end_ts;
    cluster.push({ ev, col });
    latest = Math.max(latest, ev.end_ts);
  }
  if (cluster.length) flush();
  return out;
}

/** How many lines of the summary a block of this height shows: 1 to 4. */
export const block_lines = (height: number): number => Math.max(1, Math.min(4, Math.floor((height - 17) / 14.4)));

export type DragKind = 'move' | 'top' | 'bottom';
export type DragResult = { kind: 'click' } | { kind: 'none' } | { kind: 'times'; start: number; end: number };

/** Where a released drag leaves the event. */
export function drag_result(
  kind: DragKind,
  ev: { start_ts: number; end_ts: number },
  dx: number,
  dy: number,
  grid_width: number,
  day_count: number,
): DragResult {
  if (Math.abs(dx) < 4 && Math.abs(dy) < 4) return { kind: 'click' };
  const minutes = Math.round((dy * 60) / HOUR_PX / SNAP_MIN) * SNAP_MIN;
  let start = ev.start_ts;
  let end = ev.end_ts;
  if (kind === 'move') {
    const day_w = (grid_width - GUTTER_PX) / Math.max(1, day_count);
    const days = day_w > 4 ? Math.round(dx / day_w) : 0;
    start = ev.start_ts + days * DAY_S + minutes * 60;
    end = start + (ev.end_ts - ev.start_ts);
  } else if (kind === 'bottom') end = Math.max(ev.start_ts + SNAP_MIN * 60, ev.end_ts + minutes * 60);
  else start = Math.min(ev.end_ts - SNAP_MIN * 60, ev.start_ts + minutes * 60);
  if (start === ev.start_ts && end === ev.end_ts) return { kind: 'none' };
  return { kind: 'times', start, end };
}

/** The drawn shift of a block while it is dragged. */
export function drag_style(kind: DragKind, top: number, height: number, dx: number, dy: number) {
  if (kind === 'move') return { top, height, transform: `translate(${dx}px, ${dy}px)` };
  if (kind === 'bottom') return { top, height: Math.max(20, height + dy), transform: '' };
  return { top: top + dy, height: Math.max(20, height - dy), transform: '' };
}

// ---- colours ----

/** The colour of an event: its own, its mailbox's palette colour, its calendar's, the default. */
export function event_colour(ev: Pick<EventDto, 'event_color' | 'account_id' | 'color'>, account_ids: readonly number[]): string {
  if (ev.event_color) return ev.event_color;
  if (ev.account_id != null) {
    const i = account_ids.indexOf(ev.account_id);
    if (i >= 0) return ACCOUNT_PALETTE[i % ACCOUNT_PALETTE.length]!;
  }
  return ev.color || DEFAULT_COLOUR;
}

/** Dark text on light chips, white on dark ones and on any colour that cannot be read. */
export function text_on(colour: string): string {
  let hex = colour.trim().replace(/^#/, '');
  if (/^[0-9a-f]{3}$/i.test(hex)) hex = hex.replace(/./g, (c) => c + c);
  if (!/^[0-9a-f]{6}$/i.test(hex)) return '#fff';
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
  return (0.299 * r + 0.587 * g + 0.114 * b) / 255 > 0.62 ? '#1B1B1F' : '#fff';
}

// ---- links and reminder noise ----

const NOISE = new Set(['alarm notification', 'calendar notification', 'notification', 'reminder']);
export const is_noise = (ev: Pick<EventDto, 'summary'>): boolean => NOISE.has((ev.summary ?? '').trim().toLowerCase());

const URL_RE = /https?:\/\/[^\s<>"']+/i;
const cut_tail = (url: string): string => url.replace(/[).,]+$/, '');

/** The event's link: its Meet link, else the first web address in its location. */
export function event_link(ev: Pick<EventDto, 'meet_url' | 'location'>): string {
  if (ev.meet_url) return ev.meet_url;
  const m = URL_RE.exec(ev.location ?? '');
  return m ? cut_tail(m[0]) : '';
}

/** Drops the duplicates and empty reminders some calendars add beside the real event; keeps order. */
export function clean_events<E extends EventDto>(events: readonly E[]): E[] {
  const links = events.map((e) => event_link(e));
  const drop = new Set<number>();
  const groups = new Map<string, number[]>();
  events.forEach((e, i) => {
    if (!links[i]) return;
    const key = `${e.start_ts}\u0000${links[i]}`;
    (groups.get(key) ?? groups.set(key, []).get(key)!).push(i);
  });
  for (const members of groups.values()) {
    if (members.length < 2) continue;
    const keep = members.find((i) => !is_noise(events[i]!)) ?? members[0]!;
    for (const i of members) if (i !== keep) drop.add(i);
  }
  const real_links = new Set(events.map((e, i) => (is_noise(e) ? '' : links[i]!)).filter((l) => l !== ''));
  events.forEach((e, i) => {
    if (!is_noise(e)) return;
    if (links[i] && real_links.has(links[i]!)) drop.add(i);
    if (!links[i] && !(e.location ?? '').trim() && !(e.description ?? '').trim()) drop.add(i);
  });
  return events.filter((_, i) => !drop.has(i));
}

const SERVICES: [RegExp, string][] = [
  [/^meet\.google\.com$/, 'Google Meet'],
  [/(^|\.)zoom\.us$/, 'Zoom'],
  [/^teams\.(microsoft\.com|live\.com)$/, 'Teams'],
  [/^whereby\.com$/, 'Whereby'],
  [/(^|\.)webex\.com$/, 'Webex'],
];

/** The join button's label for a link. */
export function join_label(link: string): string {
  let host = '';
  try {
    host = new URL(link).hostname.toLowerCase();
  } catch {
    return 'Join';
  }
  return SERVICES.find(([re]) => re.test(host))?.[1] ?? 'Join';
}

/** The location without its links and the separators they leave behind; empty when only a link. */
export const location_text = (location: string | null | undefined): string =>
  (location ?? '')
    .replace(new RegExp(URL_RE.source, 'gi'), '')
    .replace(/[\s,·|-]+$/, '')
    .trim();

// ---- events on Google ----

/** A local calendar's URL, or an event that came from no calendar. */
export const is_local_url = (url: string | null | undefined): boolean => !url || url.startsWith('tavenomail://');
/** Whether the event lives on Google: a calendar that is not ours, and a uid. */
export const on_google = (ev: Pick<EventDto, 'cal_url' | 'uid'>): boolean => !is_local_url(ev.cal_url) && !!ev.uid;

// ---- the upcoming list ----

/** Events still ahead: an all-day one until its UTC day ends, a timed one until today's local midnight. */
export function still_ahead(events: readonly EventDto[], now_ms: number): EventDto[] {
  const utc_midnight = Math.floor(now_ms / 86_400_000) * DAY_S;
  const local_midnight = secs(start_of_day(new Date(now_ms)));
  return events.filter((e) => e.end_ts > (e.all_day ? utc_midnight : local_midnight));
}

/** The heading of an event's day: long weekday, month and day; all-day ones by their UTC date. */
export function day_heading(ev: Pick<EventDto, 'start_ts' | 'all_day'>): string {
  return new Date(ev.start_ts * 1000).toLocaleDateString(undefined, {
    weekday: 'long',
    month: 'long',
    day: 'numeric',
    ...(ev.all_day ? { timeZone: 'UTC' } : {}),
  });
}

/** Consecutive events under their day headings, in list order. */
export function group_by_day(events: readonly EventDto[]): { heading: string; events: EventDto[] }[] {
  const out: { heading: string; events: EventDto[] }[] = [];
  for (const e of events) {
    const heading = day_heading(e);
    const last = out[out.length - 1];
    if (last && last.heading === heading) last.events.push(e);
    else out.push({ heading, events: [e] });
  }
  return out;
}

/** "09:05": the local hour and two-digit minutes. */
export function hh_mm(ts: number): string {
  const d = new Date(ts * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
export const event_time = (ev: Pick<EventDto, 'start_ts' | 'all_day'>): string => (ev.all_day ? 'All day' : hh_mm(ev.start_ts));

// ---- the time zone of the hour gutter ----

/** "GMT", "GMT+2", "GMT-3:30" from the offset east of UTC in minutes. */
export function zone_label(offset_min: number): string {
  if (offset_min === 0) return 'GMT';
  const abs = Math.abs(offset_min);
  const mins = abs % 60;
  return `GMT${offset_min < 0 ? '-' : '+'}${Math.floor(abs / 60)}${mins ? ':' + pad(mins) : ''}`;
}
export const zone_title = (zone: string | undefined, label: string): string =>
  `${zone ? zone + ' · ' : ''}${label}. Times are shown on this computer's clock.`;

// ---- the Calendars menu's texts ----

const ss = (n: number, word: string) => `${n} ${plural(n, word, word + 's')}`;

export const invites_text = (n: number): string =>
  n === 0 ? 'No new email invites found.' : `Added ${ss(n, 'invite')} from your email ✓`;
export const thunderbird_text = (n: number): string => `Imported ${ss(n, 'event')} from Thunderbird ✓`;
export const ics_text = (n: number, file: string): string => `Imported ${ss(n, 'event')} from ${file} ✓`;
export const pushed_text = (n: number): string => `Pushed ${ss(n, 'event')} to Google ✓. Check your phone`;
/** After a push that answered without error but got none of the `n` waiting events to Google. */
export const pushed_none_text = (n: number): string => `Couldn't push to Google: none of the ${ss(n, 'event')} reached it. They stay for the next push.`;
export const push_question = (n: number): string =>
  `Push ${ss(n, 'local event')} into your Google Calendar? They'll show on your phone. Events already on Google are skipped, and this won't create duplicates if you run it again.`;

export type Settled = { ok: true; value: number } | { ok: false; error: string };

const LOGIN_TEXT =
  'Your server refused the calendar login. Some hosts (All-Inkl, Strato) need a separate CalDAV username and password. Set them in Settings → Accounts → Edit';
const NO_CAL_TEXT = "No calendars found. Add each inbox's CalDAV URL in Settings → Accounts → Edit";

/** The toast after syncing every mailbox's CalDAV calendars. */
export function caldav_summary(results: readonly Settled[]): { kind: 'ok' | 'err'; text: string; ms: number } {
  const answered = results.filter((r): r is { ok: true; value: number } => r.ok);
  if (answered.length) {
    const events = answered.reduce((n, r) => n + (Number(r.value) || 0), 0);
    const failed = results.length - answered.length;
    return {
      kind: 'ok',
      text: `Synced ${ss(events, 'event')} from ${ss(answered.length, 'inbox calendar')}${failed ? ` · ${failed} didn't answer` : ''} ✓`,
      ms: 6000,
    };
  }
  const first = results.find((r): r is { ok: false; error: string } => !r.ok);
  if (!first) return { kind: 'err', text: NO_CAL_TEXT + '.', ms: 9000 };
  const colon = first.error.indexOf(':');
  const words = (colon >= 0 ? first.error.slice(colon + 1).trimStart() : first.error).slice(0, 90);
  const tail = words ? ` (server said: ${words})` : '';
  const lower = first.error.toLowerCase();
  const login = /401|403/.test(lower) || lower.includes('unauthoriz') || lower.includes('forbidden');
  return { kind: 'err', text: (login ? LOGIN_TEXT : NO_CAL_TEXT) + tail + '.', ms: 9000 };
}
