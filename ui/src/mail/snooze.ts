// The snooze menu's choices, from the time it opens. Pure module; local time of the page.

export interface SnoozeOption {
  label: string;
  at_ms: number;
}

function at(base: Date, day_offset: number, hour: number): number {
  return new Date(base.getFullYear(), base.getMonth(), base.getDate() + day_offset, hour, 0, 0, 0).getTime();
}

/** Days until the next `weekday` (0 Sunday … 6 Saturday), a full week when today is that day. */
const days_until = (today: number, weekday: number): number => ((weekday - today + 7) % 7) || 7;

export function snooze_options(now_ms: number): SnoozeOption[] {
  const now = new Date(now_ms);
  const options: SnoozeOption[] = [
    { label: 'Later today', at_ms: now_ms + 3 * 3_600_000 },
    { label: 'This evening', at_ms: at(now, 0, 18) },
    { label: 'Tomorrow', at_ms: at(now, 1, 8) },
    { label: 'This weekend', at_ms: at(now, days_until(now.getDay(), 6), 9) },
    { label: 'Next week', at_ms: at(now, days_until(now.getDay(), 1), 8) },
  ];
  return options.filter((o) => o.at_ms - now_ms > 60_000);
}

/** Tomorrow 08:00, the snooze time when none is given. */
export const tomorrow_morning = (now_ms: number): number => at(new Date(now_ms), 1, 8);
