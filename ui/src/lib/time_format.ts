const DAY_MS = 86_400_000;

/**
 * Short time for lists: today's hour and minute, the weekday within the last seven days,
 * otherwise the month and day. Empty for 0 or no value.
 */
export function short_time(ts_seconds: number | null | undefined, now_ms: number): string {
  if (!ts_seconds) return '';
  const d = new Date(ts_seconds * 1000);
  const now = new Date(now_ms);
  if (d.toDateString() === now.toDateString()) return formatter('hm', { hour: 'numeric', minute: '2-digit' }).format(d);
  if (now_ms - d.getTime() < 7 * DAY_MS) return formatter('wd', { weekday: 'short' }).format(d);
  return formatter('md', { month: 'short', day: 'numeric' }).format(d);
}

// A list of thousands of rows asks for a time on every row: building a formatter per call (what
// toLocaleDateString with options does) costs a millisecond each, so each kind is built once for
// the page's locale and zone.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(kind: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  let f = formatters.get(kind);
  if (!f) formatters.set(kind, (f = new Intl.DateTimeFormat(undefined, options)));
  return f;
}

/** Long date and time: "15 Jan 2026, 14:05". */
export function long_date(ts_seconds: number): string {
  const d = new Date(ts_seconds * 1000);
  const date = d.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  const time = d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  return `${date}, ${time}`;
}
