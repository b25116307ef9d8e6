// The calendar screen: the top bar, the month, week or day grid, the stored calendars (with the
// Google sign-in as one card among them while Google is not connected) and the upcoming list,
// with dragging of timed blocks and the Calendars menu.
import { useEffect, useRef, useState } from 'preact/hooks';
import { open_external } from '../../bridge/commands';
import type { CalendarListDto, EventDto } from '../../bridge/records';
import { clock } from '../../lib/clock';
import { shell } from '../../shell/state';
import {
  GUTTER_PX,
  HOUR_PX,
  cell_chips,
  cell_events,
  clean_events,
  drag_result,
  drag_style,
  event_colour,
  event_link,
  event_time,
  grid_days,
  group_by_day,
  hh_mm,
  join_label,
  layout_day,
  local_key,
  location_text,
  mode_title,
  month_cells,
  on_day,
  start_of_day,
  step_anchor,
  still_ahead,
  text_on,
  timed_on,
  zone_label,
  zone_title,
  type DragKind,
  type Mode,
} from './model';
import {
  cal,
  cancel_sign_in,
  disconnect,
  manual_refresh,
  move_event,
  open_calendar,
  run_menu,
  set_anchor,
  set_mode,
  sign_in,
} from './ops';
import { Icon } from '../../shell/icons';

const open_event = (ev: EventDto) => (shell.event_editor.value = ev);
const new_event = (date: string, hour?: number) => (shell.event_editor.value = hour == null ? { date } : { date, hour });
const open_link = (url: string) => void open_external(url).catch((e) => console.warn('TavenoMail: calendar — link —', e));
const account_ids = () => shell.accounts.value.map((a) => a.id);
const colour_of = (ev: EventDto) => event_colour(ev, account_ids());
const is_today = (d: Date) => local_key(d) === local_key(new Date(clock().now()));

export function CalendarView() {
  useEffect(() => {
    void open_calendar();
  }, []);
  return (
    <div class="cal-view" data-screen="CalendarView">
      {cal.connected.value === null ? null : <CalendarScreen />}
    </div>
  );
}

/** The Google sign-in, shown among the calendars while Google is not connected. */
function GoogleCard() {
  const waiting = cal.connecting.value;
  return (
    <div class="ws-card cal-google" data-card="google-sign-in">
      <h4>Google Calendar</h4>
      <p class="ws-lead">
        See your Google Calendar next to your mail, create events, send invites, and add Meet links without leaving TavenoDesk.
      </p>
      {cal.error.value ? <p class="ws-error">{cal.error.value}</p> : null}
      <button class="o-btn-ink" disabled={waiting} onClick={() => void sign_in()}>
        {waiting ? 'Waiting for Google sign-in…' : 'Sign in with Google'}
      </button>
      <p class="ws-note">
        A browser window opens for you to sign in and approve. Your calendar syncs straight between this machine and Google. It never
        passes through an Taveno server.
      </p>
      {waiting ? (
        <button class="link-btn" onClick={cancel_sign_in}>
          Cancel and come back to this later
        </button>
      ) : null}
    </div>
  );
}

function CalendarRow({ c }: { c: CalendarListDto }) {
  const colour = event_colour({ event_color: '', account_id: c.account_id, color: c.color }, account_ids());
  return (
    <div class={'cal-cal' + (c.sync_error ? ' failed' : '')} data-calendar={c.url}>
      <div class="cal-cal-head">
        <span class="cal-dot" style={{ background: colour }} />
        <span class="cal-cal-name">{c.name || 'Calendar'}</span>
      </div>
      {c.sync_error ? (
        <p class="cal-cal-error" role="alert">
          Couldn't sync this calendar. {c.sync_error} Its events from the last sync that worked are still shown.
        </p>
      ) : null}
      {c.sync_note ? <p class="cal-cal-note">{c.sync_note}</p> : null}
    </div>
  );
}

function Calendars() {
  const calendars = cal.calendars.value;
  const connected = cal.connected.value;
  return (
    <section class="cal-cals" aria-label="Calendars">
      <h3>Calendars</h3>
      {calendars.map((c) => (
        <CalendarRow key={c.url} c={c} />
      ))}
      {connected ? null : <GoogleCard />}
    </section>
  );
}

function CalendarScreen() {
  const mode = cal.mode.value;
  const anchor = cal.anchor.value;
  const range = clean_events(cal.range.value);
  // While Google is not connected, the card among the calendars carries the sign-in's errors.
  const bar = cal.connected.value ? cal.error.value : '';
  return (
    <div class="cal-main">
      <TopBar mode={mode} anchor={anchor} />
      {bar ? <div class="ws-errorbar">{bar}</div> : null}
      <div class="cal-body">
        <div class="cal-grid-wrap">
          {mode === 'month' ? <MonthGrid anchor={anchor} events={range} /> : <TimeGrid mode={mode} anchor={anchor} events={range} />}
        </div>
        <aside class="cal-upcoming">
          <Calendars />
          <Upcoming />
        </aside>
      </div>
    </div>
  );
}

const MENU_ITEMS: [Parameters<typeof run_menu>[0], string, string, string][] = [
  ['invites', '⟲ ', 'Scan email invites', 'Scanning…'],
  ['caldav', '⟳ ', 'Sync inbox calendars', 'Syncing…'],
  ['thunderbird', '↯ ', 'Import from Thunderbird', 'Importing…'],
  ['push', '→ ', 'Push to Google (→ phone)', 'Pushing…'],
  ['ics', '⬆ ', 'Import an .ics file', 'Importing…'],
];

function TopBar({ mode, anchor }: { mode: Mode; anchor: Date }) {
  const file = useRef<HTMLInputElement>(null);
  const busy = cal.busy.value;
  return (
    <div class="cal-top">
      <div class="cal-top-left">
        <button class="icon-btn" title="Previous" aria-label="Previous" onClick={() => set_anchor(step_anchor(mode, anchor, -1))}>
          ‹
        </button>
        <button class="o-btn-line" onClick={() => set_anchor(new Date(clock().now()))}>
          Today
        </button>
        <button class="icon-btn" title="Next" aria-label="Next" onClick={() => set_anchor(step_anchor(mode, anchor, 1))}>
          ›
        </button>
        <h2 class="cal-title">{mode_title(mode, anchor)}</h2>
      </div>
      <div class="cal-top-right">
        {cal.loading.value ? <span class="cal-syncing">Syncing…</span> : null}
        <button class="o-btn-ink" onClick={() => new_event(local_key(anchor), 9)}>
          <Icon name="plus" size={14} /> Event
        </button>
        <div class="seg-group" role="group" aria-label="View">
          {(['day', 'week', 'month'] as Mode[]).map((m) => (
            <button key={m} class={'seg' + (m === mode ? ' on' : '')} aria-pressed={m === mode} onClick={() => set_mode(m)}>
              {m === 'day' ? 'Day' : m === 'week' ? 'Week' : 'Month'}
            </button>
          ))}
        </div>
        <button class="icon-btn" title="Refresh" aria-label="Refresh" disabled={cal.loading.value} onClick={() => void manual_refresh()}>
          ↻
        </button>
        <div class="cal-menu-wrap">
          <button class="o-btn-line" title="Add, sync & import calendars" onClick={() => (cal.menu_open.value = !cal.menu_open.value)}>
            Calendars ▾
          </button>
          <input
            ref={file}
            type="file"
            accept=".ics,text/calendar"
            hidden
            data-testid="ics-input"
            onChange={(e) => {
              const input = e.currentTarget;
              const chosen = input.files?.[0];
              // Cleared at once, so that choosing the same file again fires again.
              input.value = '';
              if (chosen) void run_menu('ics', false, chosen);
            }}
          />
          {cal.menu_open.value ? (
            <>
              <div class="menu-backdrop" onClick={() => (cal.menu_open.value = false)} />
              <div class="cal-menu" role="menu">
                {MENU_ITEMS.filter(([a]) => a !== 'push' || cal.connected.value).map(([action, glyph, label, running]) => (
                  <button
                    key={action}
                    role="menuitem"
                    onClick={() => {
                      if (action === 'ics') {
                        cal.menu_open.value = false;
                        if (!busy.ics) file.current?.click();
                      } else void run_menu(action);
                    }}
                  >
                    {glyph}
                    {busy[action] ? running : label}
                  </button>
                ))}
                {cal.connected.value ? (
                  <>
                    <hr />
                    <button role="menuitem" onClick={() => void disconnect()}>
                      Disconnect Google
                    </button>
                  </>
                ) : null}
              </div>
            </>
          ) : null}
        </div>
      </div>
    </div>
  );
}

function Chip({ ev }: { ev: EventDto }) {
  const colour = colour_of(ev);
  if (ev.all_day)
    return (
      <button
        class="cal-chip all-day"
        title={ev.summary}
        style={{ background: colour, color: text_on(colour) }}
        onClick={(e) => {
          e.stopPropagation();
          open_event(ev);
        }}
      >
        {ev.summary}
      </button>
    );
  return (
    <button
      class="cal-chip"
      title={`${hh_mm(ev.start_ts)} · ${ev.summary}`}
      onClick={(e) => {
        e.stopPropagation();
        open_event(ev);
      }}
    >
      <span class="cal-dot" style={{ background: colour }} />
      <span class="cal-chip-text">{ev.summary}</span>
    </button>
  );
}

export function MonthGrid({ anchor, events }: { anchor: Date; events: EventDto[] }) {
  const month = anchor.getMonth();
  return (
    <div class="cal-month">
      {['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'].map((d) => (
        <div key={d} class="cal-month-head">
          {d}
        </div>
      ))}
      {month_cells(anchor).map((day) => {
        const key = local_key(day);
        const { shown, more } = cell_chips(cell_events(events, day));
        return (
          <div
            key={key}
            data-day={key}
            class={'cal-cell' + (day.getMonth() !== month ? ' out' : '')}
            role="button"
            tabIndex={0}
            title="New event on this day"
            onClick={() => new_event(key, 9)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && e.target === e.currentTarget) new_event(key, 9);
            }}
          >
            <span class={'cal-daynum' + (is_today(day) ? ' today' : '')}>{day.getDate()}</span>
            {shown.map((ev) => (
              <Chip key={ev.id} ev={ev} />
            ))}
            {more ? (
              <button
                class="cal-more"
                onClick={(e) => {
                  e.stopPropagation();
                  cal.anchor.value = start_of_day(day);
                  set_mode('day');
                }}
              >
                +{more} more
              </button>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

interface Drag {
  ev: EventDto;
  kind: DragKind;
  x: number;
  y: number;
  dx: number;
  dy: number;
}

export function TimeGrid({ mode, anchor, events }: { mode: Mode; anchor: Date; events: EventDto[] }) {
  const days = grid_days(mode, anchor);
  const body = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const drag_now = useRef<Drag | null>(null);
  useEffect(() => {
    if (body.current) body.current.scrollTop = 7 * HOUR_PX;
  }, [mode]);
  const all_day = events.filter((e) => e.all_day && days.some((d) => on_day(e, d)));
  const offset = -new Date(clock().now()).getTimezoneOffset();
  const label = zone_label(offset);
  let zone: string | undefined;
  try {
    zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    zone = undefined;
  }

  const start_drag = (ev: EventDto, kind: DragKind) => (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    const d = { ev, kind, x: e.clientX, y: e.clientY, dx: 0, dy: 0 };
    drag_now.current = d;
    setDrag(d);
    const move = (m: PointerEvent) => {
      const cur = drag_now.current;
      if (!cur) return;
      const next = { ...cur, dx: m.clientX - cur.x, dy: m.clientY - cur.y };
      drag_now.current = next;
      setDrag(next);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const cur = drag_now.current;
      drag_now.current = null;
      setDrag(null);
      if (!cur) return;
      const width = body.current?.clientWidth ?? 0;
      const r = drag_result(cur.kind, cur.ev, cur.dx, cur.dy, width, days.length);
      if (r.kind === 'click') open_event(cur.ev);
      else if (r.kind === 'times') void move_event(cur.ev, r.start, r.end);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  // The head, the all-day row and the hours share one scroll box and one column template, so a
  // day's cells line up whatever their content: a column's share never grows with a long title
  // (minmax(0, …)), and the scroll bar narrows the head and the hours alike.
  const columns = `${GUTTER_PX}px repeat(${days.length}, minmax(0, 1fr))`;
  return (
    <div class={'cal-time ' + mode}>
      <div class="cal-time-body" ref={body}>
      <div class="cal-time-head" style={{ gridTemplateColumns: columns }}>
        <div />
        {days.map((d) => (
          <div key={local_key(d)} class={'cal-col-head' + (is_today(d) ? ' today' : '')} data-day={local_key(d)}>
            {d.toLocaleDateString(undefined, { weekday: 'short' })} {d.getDate()}
          </div>
        ))}
        {all_day.length ? (
          <>
            <div class="cal-allday-label">all-day</div>
            {days.map((d) => (
              <div key={local_key(d)} class="cal-allday" data-day={local_key(d)}>
                {all_day
                  .filter((e) => on_day(e, d))
                  .map((e) => (
                    <Chip key={e.id} ev={e} />
                  ))}
              </div>
            ))}
          </>
        ) : null}
      </div>
        <div class="cal-time-inner" style={{ gridTemplateColumns: columns }}>
        <div class="cal-gutter">
          <div class="cal-zone" title={zone_title(zone, label)}>
            {label}
          </div>
          {Array.from({ length: 24 }, (_, h) => (
            <div key={h} class="cal-hour-label" style={{ height: `${HOUR_PX}px` }}>
              {h === 0 ? '' : `${String(h).padStart(2, '0')}:00`}
            </div>
          ))}
        </div>
        {days.map((d) => {
          const key = local_key(d);
          return (
            <div key={key} class="cal-day-col" data-day={key} style={{ height: `${24 * HOUR_PX}px` }}>
              {Array.from({ length: 24 }, (_, h) => (
                <div
                  key={h}
                  class="cal-slot"
                  style={{ height: `${HOUR_PX}px` }}
                  title={`Add an event at ${String(h).padStart(2, '0')}:00`}
                  onClick={() => new_event(key, h)}
                />
              ))}
              {layout_day(timed_on(events, d)).map((b) => {
                const ev = b.event;
                const colour = colour_of(ev);
                const dragging = drag && drag.ev.id === ev.id ? drag : null;
                const shape = dragging
                  ? drag_style(dragging.kind, b.top, b.height, dragging.dx, dragging.dy)
                  : { top: b.top, height: b.height, transform: '' };
                const time = hh_mm(ev.start_ts);
                return (
                  <div
                    key={ev.id}
                    class={'cal-block' + (dragging ? ' dragging' : '')}
                    data-event={ev.id}
                    role="button"
                    tabIndex={0}
                    title={`${time} · ${ev.summary}, drag to move, drag the edges to resize`}
                    style={{
                      top: `${shape.top}px`,
                      height: `${shape.height}px`,
                      transform: shape.transform || undefined,
                      left: `calc(${b.left}% + 2px)`,
                      width: `calc(${b.width}% - 4px)`,
                      background: colour,
                      color: text_on(colour),
                    }}
                    onPointerDown={start_drag(ev, 'move')}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter' || e.key === ' ') {
                        e.preventDefault();
                        open_event(ev);
                      }
                    }}
                  >
                    <div class="cal-edge top" onPointerDown={start_drag(ev, 'top')} />
                    <div class="cal-block-time">
                      {time}
                      {ev.meet_url ? ' · Meet' : ''}
                    </div>
                    <div class="cal-block-title" style={{ WebkitLineClamp: String(b.lines) }}>
                      {ev.summary}
                    </div>
                    <div class="cal-edge bottom" onPointerDown={start_drag(ev, 'bottom')} />
                  </div>
                );
              })}
            </div>
          );
        })}
        </div>
      </div>
    </div>
  );
}

function Upcoming() {
  const loaded = cal.upcoming.value;
  const ahead = still_ahead(clean_events(loaded), clock().now());
  return (
    <section class="cal-upcoming-list" aria-label="Upcoming">
      <h3>Upcoming</h3>
      {loaded.length === 0 ? <p class="ws-empty">Nothing coming up in the next 60 days.</p> : null}
      {group_by_day(ahead).map((g) => (
        <section key={g.heading}>
          <h4>{g.heading}</h4>
          {g.events.map((ev) => {
            const link = event_link(ev);
            const place = location_text(ev.location);
            return (
              <div key={ev.id} class="cal-up-row" role="button" tabIndex={0} onClick={() => open_event(ev)}>
                <span class="cal-dot" style={{ background: colour_of(ev) }} />
                <span class="cal-up-time">{event_time(ev)}</span>
                <span class="cal-up-sum">{ev.summary}</span>
                {place ? <span class="cal-up-place">{place}</span> : null}
                {link ? (
                  <button
                    class="cal-join"
                    title={link}
                    onClick={(e) => {
                      e.stopPropagation();
                      open_link(link);
                    }}
                  >
                    {join_label(link)}
                  </button>
                ) : null}
              </div>
            );
          })}
        </section>
      ))}
    </section>
  );
}
