// A calendar event record for the tests, as the event list sends it: a timed local event with
// none of the optional fields; each test names the times and fields its case turns on.
import type { EventDto } from '../src/bridge/records';

export function event(over: Partial<EventDto> = {}): EventDto {
  return {
    id: 1,
    summary: '',
    start_ts: 0,
    end_ts: 0,
    location: null,
    calendar: null,
    all_day: false,
    color: null,
    account_id: null,
    uid: null,
    cal_url: null,
    description: null,
    meet_url: null,
    event_color: null,
    reminders: null,
    ...over,
  };
}
