// The calendar view's state and work: the Google connection, the stored calendars and the two
// event lists, the Calendars menu, the throttled Google sync and the end of a drag. The view
// works without Google: the desk's own calendars (inbox calendars, files, invites, Thunderbird)
// are shown whether or not Google is connected.
import { signal } from '@preact/signals';
import {
  caldav_sync,
  gcal_connect,
  gcal_connected,
  gcal_disconnect,
  gcal_event_guests,
  gcal_sync,
  gcal_update_event,
  import_ics,
  import_thunderbird_calendar,
  list_calendars,
  list_events,
  push_local_events_to_google,
  sync_email_invites,
  update_local_event,
} from '../../bridge/commands';
import { error_text, is_desktop } from '../../bridge/invoke';
import type { CalendarListDto, EventDto } from '../../bridge/records';
import { clock } from '../../lib/clock';
import { show_toast } from '../../shell/navigation';
import { shell } from '../../shell/state';
import { colour_id, guest_addresses } from './editor_rules';
import {
  DAY_S,
  caldav_summary,
  clean_events,
  ics_text,
  invites_text,
  mode_range,
  on_google,
  push_question,
  pushed_none_text,
  pushed_text,
  thunderbird_text,
  type Mode,
  type Settled,
} from './model';

export type MenuAction = 'invites' | 'caldav' | 'thunderbird' | 'push' | 'ics';

function make_state() {
  return {
    /** null until the first `gcal_connected` answered. */
    connected: signal<boolean | null>(null),
    connecting: signal(false),
    cancelled: signal(false),
    error: signal(''),
    mode: signal<Mode>('month'),
    anchor: signal(new Date(clock().now())),
    /** Every stored calendar, with what its last sync could not do. */
    calendars: signal<CalendarListDto[]>([]),
    upcoming: signal<EventDto[]>([]),
    range: signal<EventDto[]>([]),
    loading: signal(false),
    busy: signal<Partial<Record<MenuAction, boolean>>>({}),
    menu_open: signal(false),
  };
}

export let cal = make_state();
let invites_scanned = false;
let last_auto_sync = -Infinity;
let sign_in_run = 0;

/** A fresh view state, as at page start (tests). */
export function reset_calendar_state(): void {
  cal = make_state();
  invites_scanned = false;
  last_auto_sync = -Infinity;
  sign_in_run = 0;
}

const warn = (what: string) => (e: unknown) => console.warn(`TavenoMail: calendar — ${what} —`, e);

/** The cleaned events of the range the view shows; the editor's overlap warning reads them too. */
export const range_events = () => clean_events(cal.range.value);

async function load_upcoming(): Promise<void> {
  const now = Math.floor(clock().now() / 1000);
  try {
    const rows = await list_events(now - DAY_S, now + 60 * DAY_S);
    cal.upcoming.value = Array.isArray(rows) ? rows : [];
  } catch (e) {
    warn('upcoming list')(e);
  }
}

async function load_range(): Promise<void> {
  const { from, to } = mode_range(cal.mode.value, cal.anchor.value);
  try {
    const rows = await list_events(from, to);
    cal.range.value = Array.isArray(rows) ? rows : [];
  } catch (e) {
    warn('range')(e);
  }
}

async function load_calendars(): Promise<void> {
  try {
    const rows = await list_calendars();
    cal.calendars.value = Array.isArray(rows) ? rows : [];
  } catch (e) {
    warn('calendars')(e);
  }
}

/** The calendars and both lists again; the reader's invite answers and every change in the editor end here. */
export async function reload_lists(): Promise<void> {
  await Promise.all([load_calendars(), load_upcoming(), load_range()]);
}

/** Reloads the view's lists (the view's own opening covers the first time). */
export async function reload_calendar(): Promise<void> {
  if (cal.connected.value !== null) await reload_lists();
}

/**
 * Opening the view: the connection, the calendars and both lists, the Google sync when connected
 * and, once a page load, the invite scan.
 */
export async function open_calendar(): Promise<void> {
  try {
    let on = false;
    try {
      on = !!(await gcal_connected());
    } catch (e) {
      // Unknown counts as not connected: the sign-in card, whose button says what went wrong.
      warn('connection check')(e);
    }
    cal.connected.value = on;
    await reload_lists();
    if (on) void auto_sync();
    if (!invites_scanned) {
      invites_scanned = true;
      void run_menu('invites', true);
    }
  } catch (e) {
    warn('opening')(e);
  }
}

/** The Google sync of the timers and focus: desktop only, connected only, once a minute at most. */
export async function auto_sync(): Promise<void> {
  if (!is_desktop()) return;
  if (cal.connected.value === null) {
    try {
      cal.connected.value = !!(await gcal_connected());
    } catch (e) {
      return warn('connection check')(e);
    }
  }
  if (!cal.connected.value) return;
  const now = clock().now();
  if (now - last_auto_sync < 60_000) return;
  last_auto_sync = now;
  try {
    await gcal_sync();
    await load_upcoming();
    if (shell.view.value === 'cal') await load_range();
  } catch (e) {
    warn('Google sync')(e);
  }
}

/** "↻": the Google sync when connected, then the lists; a failure shows in the error bar. */
export async function manual_refresh(): Promise<void> {
  cal.loading.value = true;
  cal.error.value = '';
  try {
    if (cal.connected.value) await gcal_sync();
    await reload_lists();
  } catch (e) {
    cal.error.value = error_text(e);
  } finally {
    cal.loading.value = false;
  }
}

export async function sign_in(): Promise<void> {
  const run = ++sign_in_run;
  cal.connecting.value = true;
  cal.cancelled.value = false;
  cal.error.value = '';
  try {
    await gcal_connect();
    if (run !== sign_in_run || cal.cancelled.value) return;
    cal.connected.value = true;
    show_toast('ok', 'Google Calendar connected ✓');
    void manual_refresh();
  } catch (e) {
    if (run !== sign_in_run || cal.cancelled.value) return;
    cal.error.value = error_text(e);
  } finally {
    if (run === sign_in_run) cal.connecting.value = false;
  }
}

export function cancel_sign_in(): void {
  sign_in_run++;
  cal.cancelled.value = true;
  cal.connecting.value = false;
  cal.error.value = 'Sign-in cancelled. Press Sign in with Google when you are ready to try again.';
}

export function set_mode(mode: Mode): void {
  cal.mode.value = mode;
  void load_range();
}
export function set_anchor(anchor: Date): void {
  cal.anchor.value = anchor;
  void load_range();
}

export async function disconnect(): Promise<void> {
  cal.menu_open.value = false;
  try {
    await gcal_disconnect();
    cal.connected.value = false;
    cal.upcoming.value = [];
    cal.range.value = [];
    show_toast('ok', 'Google Calendar disconnected');
    // The desk's own calendars stay; only Google's went with the sign-in.
    await reload_lists();
  } catch (e) {
    warn('disconnect')(e);
  }
}

function set_busy(action: MenuAction, on: boolean) {
  cal.busy.value = { ...cal.busy.value, [action]: on };
}

/** One item of the Calendars menu; refused while it already runs. `quiet` shows no toast. */
export async function run_menu(action: MenuAction, quiet = false, file?: File): Promise<void> {
  cal.menu_open.value = false;
  if (cal.busy.value[action]) return;
  if (action === 'push' && !cal.connected.value) {
    show_toast('err', 'Connect Google Calendar first (in Calendar settings).');
    return;
  }
  set_busy(action, true);
  const toast = (kind: 'ok' | 'err', text: string, ms = 4000) => {
    if (!quiet) show_toast(kind, text, ms);
  };
  try {
    switch (action) {
      case 'invites': {
        try {
          const n = Number(await sync_email_invites()) || 0;
          await reload_lists();
          toast('ok', invites_text(n));
        } catch (e) {
          if (quiet) warn('invite scan')(e);
          toast('err', "Couldn't load invites: " + error_text(e));
        }
        break;
      }
      case 'caldav': {
        const accounts = shell.accounts.value;
        const results: Settled[] = await Promise.all(
          accounts.map((a) =>
            caldav_sync(a.id).then(
              (value): Settled => ({ ok: true, value: Number(value) || 0 }),
              (e): Settled => ({ ok: false, error: error_text(e) }),
            ),
          ),
        );
        await reload_lists();
        const r = caldav_summary(results);
        toast(r.kind, r.text, r.ms);
        break;
      }
      case 'thunderbird': {
        try {
          const n = Number(await import_thunderbird_calendar()) || 0;
          await reload_lists();
          toast('ok', thunderbird_text(n), 6000);
        } catch (e) {
          toast('err', "Couldn't import from Thunderbird: " + error_text(e), 7000);
        }
        break;
      }
      case 'push': {
        try {
          const n = Number(await push_local_events_to_google(true)) || 0;
          if (n === 0) {
            toast('ok', 'Your Google Calendar is already up to date ✓');
            break;
          }
          if (!window.confirm(push_question(n))) break;
          const pushed = Number(await push_local_events_to_google(false)) || 0;
          last_auto_sync = -Infinity;
          await auto_sync();
          await reload_lists();
          // A tick only for events that really reached Google.
          if (pushed > 0) toast('ok', pushed_text(pushed), 6000);
          else toast('err', pushed_none_text(n), 7000);
        } catch (e) {
          toast('err', "Couldn't push to Google: " + error_text(e), 7000);
        }
        break;
      }
      case 'ics': {
        if (!file) break;
        try {
          const n = Number(await import_ics(await file.text())) || 0;
          await reload_lists();
          toast('ok', ics_text(n, file.name));
        } catch (e) {
          toast('err', "Couldn't import calendar: " + error_text(e));
        }
        break;
      }
    }
  } finally {
    set_busy(action, false);
  }
}

/** Stores a dragged event's new times and, for an event on Google, sends them there with its guests. */
export async function move_event(ev: EventDto, start: number, end: number): Promise<void> {
  try {
    await update_local_event(ev.id, start, end);
  } catch (e) {
    // Nothing was stored: the block goes back to where it was and Google is left alone.
    warn('move')(e);
    await reload_lists();
    show_toast('err', "Couldn't move it: " + error_text(e));
    return;
  }
  await reload_lists();
  if (on_google(ev)) {
    let attendees: string[];
    try {
      const guests = await gcal_event_guests(ev.cal_url!, ev.uid!);
      attendees = guest_addresses(Array.isArray(guests) ? guests : []);
    } catch (e) {
      warn('guests')(e);
      show_toast(
        'err',
        "Moved locally only. We couldn't read who is invited, and we will not save a time change that might remove them. Try again in a moment.",
      );
      return;
    }
    try {
      await gcal_update_event({
        calendarId: ev.cal_url!,
        eventId: ev.uid!,
        summary: ev.summary ?? '',
        description: ev.description ?? '',
        location: ev.location ?? '',
        startTs: start,
        endTs: end,
        attendees,
        addMeet: false,
        colorId: colour_id(ev.event_color),
        allDay: !!ev.all_day,
      });
    } catch (e) {
      show_toast('err', "Moved locally, but Google didn't save it: " + error_text(e));
      return;
    }
  }
  show_toast('ok', 'Event updated');
}
