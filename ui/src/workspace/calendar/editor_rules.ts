// The event editor's form: how it is filled for a new or an opened event, the time fields and
// their duration, the save checks, the notes as plain text, the guest line and Google's colour
// ids. No DOM, no components.
import type { CalendarDto, EventDto, GcalEventInput, GcalGuest } from '../../bridge/records';
import { plural } from '../../lib/plural';
import { DAY_S, event_colour, hh_mm, is_local_url, local_key, utc_key } from './model';

export interface EventForm {
  calendarId: string;
  summary: string;
  date: string;
  start: string;
  end: string;
  allDay: boolean;
  attendees: string[];
  location: string;
  description: string;
  addMeet: boolean;
  editing: boolean;
  eventId: string;
  calUrl: string;
  meetUrl: string;
  wasAllDay: boolean;
  colorId: string;
  rowId: number;
}

/** Google's eleven event colours, id → hex. */
export const GOOGLE_COLOURS: [string, string][] = [
  ['1', '#7986CB'],
  ['2', '#33B679'],
  ['3', '#8E24AA'],
  ['4', '#E67C73'],
  ['5', '#F6BF26'],
  ['6', '#F4511E'],
  ['7', '#039BE5'],
  ['8', '#616161'],
  ['9', '#3F51B5'],
  ['10', '#0B8043'],
  ['11', '#D50000'],
];

/** The Google colour id of a stored colour; empty for any colour that is not one of the eleven. */
export function colour_id(hex: string | null | undefined): string {
  const h = (hex ?? '').trim().toLowerCase();
  return GOOGLE_COLOURS.find(([, c]) => c.toLowerCase() === h)?.[0] ?? '';
}

const pad = (n: number) => String(n).padStart(2, '0');
const LAST_MINUTE = 23 * 60 + 59;

/** Minutes after midnight of "HH:MM"; null when unreadable. */
export function minutes_of(t: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(t.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? h * 60 + min : null;
}
export const time_of = (minutes: number): string => {
  const m = Math.max(0, Math.min(LAST_MINUTE, minutes));
  return `${pad(Math.floor(m / 60))}:${pad(m % 60)}`;
};

const BLANK: EventForm = {
  calendarId: '',
  summary: '',
  date: '',
  start: '09:00',
  end: '10:00',
  allDay: false,
  attendees: [],
  location: '',
  description: '',
  addMeet: false,
  editing: false,
  eventId: '',
  calUrl: '',
  meetUrl: '',
  wasAllDay: false,
  colorId: '',
  rowId: 0,
};

/** A new event on the given day (else the anchor's) at the given hour (else 9), one hour long. */
export function new_form(calendars: readonly CalendarDto[], given: { date?: string; hour?: number }, anchor: Date): EventForm {
  const hour = given.hour ?? 9;
  return {
    ...BLANK,
    attendees: [],
    calendarId: calendars[0]?.url ?? '',
    date: given.date ?? local_key(anchor),
    start: time_of(hour * 60),
    end: time_of(hour * 60 + 60),
  };
}

/** An opened event; all-day events show their UTC date and 09:00 to 10:00 should they lose the flag. */
export function event_form(ev: EventDto, calendars: readonly CalendarDto[]): EventForm {
  return {
    ...BLANK,
    attendees: [],
    calendarId: ev.cal_url || calendars[0]?.url || '',
    summary: ev.summary ?? '',
    date: ev.all_day ? utc_key(ev.start_ts) : local_key(new Date(ev.start_ts * 1000)),
    start: ev.all_day ? '09:00' : hh_mm(ev.start_ts),
    end: ev.all_day ? '10:00' : hh_mm(ev.end_ts),
    allDay: !!ev.all_day,
    location: ev.location ?? '',
    description: notes_text(ev.description ?? ''),
    addMeet: !!ev.meet_url,
    editing: true,
    eventId: ev.uid ?? '',
    calUrl: ev.cal_url ?? '',
    meetUrl: ev.meet_url ?? '',
    wasAllDay: !!ev.all_day,
    colorId: colour_id(ev.event_color),
    rowId: ev.id,
  };
}

export const event_duration = (ev: Pick<EventDto, 'start_ts' | 'end_ts'>): number =>
  Math.max(15, Math.round((ev.end_ts - ev.start_ts) / 60));

/** A new start moves the end with it, the duration kept, within the day. */
export function with_start(form: EventForm, start: string, duration: number): EventForm {
  const m = minutes_of(start);
  return m == null ? { ...form, start } : { ...form, start, end: time_of(m + duration) };
}

/** A new end after the start sets the duration. */
export function with_end(form: EventForm, end: string, duration: number): { form: EventForm; duration: number } {
  const s = minutes_of(form.start);
  const e = minutes_of(end);
  return { form: { ...form, end }, duration: s != null && e != null && e > s ? e - s : duration };
}

/** Unix seconds of a local date and time; null when either is unreadable. */
export function local_ts(date: string, time: string): number | null {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const m = minutes_of(time);
  if (!d || m == null) return null;
  const at = new Date(Number(d[1]), Number(d[2]) - 1, Number(d[3]), Math.floor(m / 60), m % 60);
  return Number.isNaN(at.getTime()) ? null : Math.floor(at.getTime() / 1000);
}

/** UTC midnight of a date; null when unreadable. */
export function utc_midnight(date: string): number | null {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!d) return null;
  const t = Date.UTC(Number(d[1]), Number(d[2]) - 1, Number(d[3]));
  return Number.isNaN(t) ? null : t / 1000;
}

/** The checks before saving, in their order; the times to send when they pass. */
export function check_form(form: EventForm): { error: string } | { startTs: number; endTs: number } {
  if (!form.summary.trim()) return { error: 'Give the event a title.' };
  if (form.allDay) {
    const start = utc_midnight(form.date);
    if (start == null) return { error: 'Pick a date.' };
    return { startTs: start, endTs: start + DAY_S };
  }
  const start = local_ts(form.date, form.start);
  const end = local_ts(form.date, form.end);
  if (start == null || end == null || end <= start) return { error: 'End time must be after the start time.' };
  return { startTs: start, endTs: end };
}

/** What Save sends; an opened event's notes go back as stored unless they were typed in. */
export function save_input(
  form: EventForm,
  times: { startTs: number; endTs: number },
  stored_description: string,
  typed: boolean,
): GcalEventInput {
  return {
    calendarId: form.editing ? form.calUrl : form.calendarId,
    summary: form.summary.trim(),
    description: form.editing && !typed ? stored_description : form.description.trim(),
    location: form.location.trim(),
    startTs: times.startTs,
    endTs: times.endTs,
    attendees: form.attendees,
    addMeet: form.editing ? form.addMeet && !form.meetUrl : form.addMeet,
    colorId: form.colorId,
    allDay: form.allDay,
  };
}

/** "⚠ Overlaps 2 events: A, B" for the other timed events of the view's range at the chosen times. */
export function overlap_warning(form: EventForm, range_events: readonly EventDto[]): string {
  if (form.allDay || !form.date || !form.start || !form.end) return '';
  const start = local_ts(form.date, form.start);
  const end = local_ts(form.date, form.end);
  if (start == null || end == null || end <= start) return '';
  const hits = range_events.filter(
    (e) =>
      !e.all_day &&
      !(form.editing && ((form.eventId && e.uid === form.eventId) || e.id === form.rowId)) &&
      e.start_ts < end &&
      e.end_ts > start,
  );
  if (!hits.length) return '';
  return `⚠ Overlaps ${hits.length} ${plural(hits.length, 'event', 'events')}: ${hits.map((e) => e.summary).join(', ')}`;
}

const ENTITIES: Record<string, string> = { nbsp: ' ', amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };

/** Notes for the text box: HTML turned into lines, plain text as it is. */
export function notes_text(stored: string): string {
  if (!/<[a-z/!][^>]*>/i.test(stored)) return stored;
  return stored
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(p|div|li|tr|h[1-6])\s*>/gi, '\n')
    .replace(/<[^>]*>/g, '')
    .replace(/&(nbsp|amp|lt|gt|quot|#39);/g, (_, e: string) => ENTITIES[e]!)
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

/** Whether the user is a guest who may answer: on the list and not the organiser. */
export const may_answer = (guests: readonly GcalGuest[]): GcalGuest | null =>
  guests.find((g) => g.self && !g.organizer) ?? null;

/** "3 guests · 1 yes · 1 no · 1 awaiting · organised by Ann"; tentative counts as awaiting. */
export function guest_line(guests: readonly GcalGuest[]): string {
  const yes = guests.filter((g) => g.response === 'accepted').length;
  const no = guests.filter((g) => g.response === 'declined').length;
  const awaiting = guests.length - yes - no;
  const organiser = guests.find((g) => g.organizer);
  const parts = [`${guests.length} ${plural(guests.length, 'guest', 'guests')}`];
  if (yes) parts.push(`· ${yes} yes`);
  if (no) parts.push(`· ${no} no`);
  if (awaiting) parts.push(`· ${awaiting} awaiting`);
  if (organiser) parts.push(`· organised by ${organiser.name || organiser.email}`);
  return parts.join(' ');
}

/** The invited addresses an update must carry: every guest but the user. */
export const guest_addresses = (guests: readonly GcalGuest[]): string[] => guests.filter((g) => !g.self).map((g) => g.email);

export const MAPS = 'https://www.google.com/maps/search/?api=1&query=';
export const maps_url = (location: string): string => MAPS + encodeURIComponent(location);
export const offers_map = (location: string): boolean => {
  const l = location.trim();
  return l !== '' && !/^https?:\/\//i.test(l);
};

/** The colour of the default swatch: the chosen calendar's, as the view colours its events. */
export function calendar_colour(cal: CalendarDto | undefined, account_ids: readonly number[]): string {
  return event_colour({ event_color: null, account_id: cal?.account_id ?? null, color: cal?.color ?? null }, account_ids);
}

/** Whether an opened event's guests can be read and answered: it has a Google calendar and a uid. */
export const google_event = (form: Pick<EventForm, 'calUrl' | 'eventId'>): boolean => !is_local_url(form.calUrl) && !!form.eventId;

export const ANSWERED: Record<string, string> = {
  accepted: 'Answered yes ✓',
  declined: 'Answered no ✓',
  tentative: 'Answered maybe ✓',
};
