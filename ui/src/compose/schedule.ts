// The "Send later" menu's times.

export interface Preset {
  label: string;
  at_ms: number;
}

/** The presets still ahead of `now`. */
export function schedule_presets(now_ms: number): Preset[] {
  const now = new Date(now_ms);
  const at = (days: number, hour: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, hour, 0, 0, 0).getTime();
  const to_monday = (8 - now.getDay()) % 7 || 7;
  return [
    { label: 'In 1 hour', at_ms: now_ms + 3_600_000 },
    { label: 'This evening, 6 PM', at_ms: at(0, 18) },
    { label: 'Tomorrow, 8 AM', at_ms: at(1, 8) },
    { label: 'Monday, 8 AM', at_ms: at(to_monday, 8) },
  ].filter((p) => p.at_ms > now_ms);
}

const two = (n: number) => String(n).padStart(2, '0');

/** A time as a date-and-time field's local value: "2026-01-15T14:05". */
export function local_input_value(ts_seconds: number): string {
  const d = new Date(ts_seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** A date-and-time field's text as a local time in milliseconds, or null when it does not parse. */
export function parse_local(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0)) as number[];
  const date = new Date(y!, mo! - 1, d!, h!, mi!, s ?? 0);
  if (date.getMonth() !== mo! - 1 || date.getDate() !== d! || h! > 23 || mi! > 59) return null;
  return date.getTime();
}

/** How a preset shows its time: "Thu 6:00 PM, Jan 15". */
export function preset_time(ms: number): string {
  const d = new Date(ms);
  const day = d.toLocaleDateString(undefined, { weekday: 'short' });
  const time = d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  const date = d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  return `${day} ${time}, ${date}`;
}

/** The "Scheduled for …" time: "Thu, Jan 15, 6:00 PM". */
export function scheduled_time(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}
