// The event editor: a new event for Google with guests, Meet and a colour, or an opened event
// to change, delete or answer. `shell.event_editor` holds {date?, hour?} or the opened event.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  delete_local_event,
  gcal_calendars,
  gcal_create_event,
  gcal_delete_event,
  gcal_event_guests,
  gcal_rsvp,
  gcal_update_event,
  open_external,
  people,
} from '../../bridge/commands';
import { error_text } from '../../bridge/invoke';
import type { CalendarDto, EventDto, GcalGuest } from '../../bridge/records';
import { RecipientInput } from '../../compose/RecipientInput';
import type { Person } from '../../compose/addresses';
import { compose, load_contacts } from '../../compose/host';
import { show_toast } from '../../shell/navigation';
import { shell } from '../../shell/state';
import {
  ANSWERED,
  GOOGLE_COLOURS,
  calendar_colour,
  check_form,
  event_duration,
  event_form,
  google_event,
  guest_addresses,
  guest_line,
  maps_url,
  may_answer,
  new_form,
  offers_map,
  overlap_warning,
  save_input,
  with_end,
  with_start,
  type EventForm,
} from './editor_rules';
import { cal, manual_refresh, range_events, reload_lists } from './ops';
import { Icon } from '../../shell/icons';

/** The writable Google calendars, kept across openings when a reload fails. */
const calendars = signal<CalendarDto[]>([]);

const warn = (what: string) => (e: unknown) => console.warn(`TavenoMail: event editor — ${what} —`, e);

/**
 * People matching the typed text; when the people read fails, the addresses of the shared
 * contact list that hold the text, so that guests can still be picked from the contacts.
 */
const suggest = async (q: string): Promise<Person[]> => {
  try {
    const rows = (await people(q, 8)) as { name?: string; email?: string }[];
    return (Array.isArray(rows) ? rows : []).filter((r) => r.email).map((r) => ({ name: r.name ?? '', email: r.email! }));
  } catch {
    const typed = q.trim().toLowerCase();
    return compose.contacts.value
      .filter((c) => c.toLowerCase().includes(typed))
      .slice(0, 8)
      .map((email) => ({ name: '', email }));
  }
};

const is_event = (v: unknown): v is EventDto => !!v && typeof v === 'object' && 'start_ts' in (v as object);

export function EventEditor() {
  const opened = shell.event_editor.value;
  if (!opened) return null;
  return <Editor opened={opened} />;
}

type Guests = { state: 'none' } | { state: 'loading' } | { state: 'failed' } | { state: 'read'; list: GcalGuest[] };

function Editor({ opened }: { opened: unknown }) {
  const ev = is_event(opened) ? opened : null;
  const [form, setForm] = useState<EventForm>(() =>
    ev ? event_form(ev, calendars.value) : new_form(calendars.value, opened as { date?: string; hour?: number }, cal.anchor.value),
  );
  const [duration, setDuration] = useState(() => (ev ? event_duration(ev) : 60));
  const [guests, setGuests] = useState<Guests>({ state: 'none' });
  const [typed, setTyped] = useState(false);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [answering, setAnswering] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const live = useRef(true);
  const form_now = useRef(form);
  form_now.current = form;
  const patch = (p: Partial<EventForm>) => setForm((f) => ({ ...f, ...p }));

  const read_guests = async (f: EventForm) => {
    setGuests({ state: 'loading' });
    try {
      const list = await gcal_event_guests(f.calUrl, f.eventId);
      if (!live.current) return;
      const rows = Array.isArray(list) ? list : [];
      setGuests({ state: 'read', list: rows });
      patch({ attendees: guest_addresses(rows) });
    } catch (e) {
      warn('guests')(e);
      if (live.current) setGuests({ state: 'failed' });
    }
  };

  useEffect(() => {
    live.current = true;
    void load_contacts();
    gcal_calendars().then(
      (rows) => {
        if (!Array.isArray(rows)) return;
        calendars.value = rows;
        if (live.current && !form_now.current.editing && !form_now.current.calendarId && rows[0]) patch({ calendarId: rows[0].url });
      },
      warn('calendars'),
    );
    if (ev && google_event(form)) void read_guests(form);
    return () => {
      live.current = false;
    };
  }, []);

  const close = () => (shell.event_editor.value = null);
  const on_google = form.editing && google_event(form);
  const guest_list = guests.state === 'read' ? guests.list : [];
  const me = may_answer(guest_list);
  const checking = on_google && guests.state === 'loading';
  const cal_choice = calendars.value.find((c) => c.url === form.calendarId);
  const account_ids = shell.accounts.value.map((a) => a.id);
  const warning = overlap_warning(form, range_events());

  const save = async () => {
    setError('');
    const times = check_form(form);
    if ('error' in times) return setError(times.error);
    if (on_google && guests.state !== 'read') {
      // Saving without the guest list would send an empty one, and Google would drop every guest.
      return setError(
        "We couldn't read who is invited, so we will not save a change that might remove them. Try again in a moment.",
      );
    }
    if (!form.editing && !form.calendarId) return setError('Pick a calendar.');
    setSaving(true);
    try {
      const input = save_input(form, times, ev?.description ?? '', typed);
      if (form.editing) {
        await gcal_update_event({ ...input, eventId: form.eventId });
        show_toast('ok', 'Event updated ✓');
      } else {
        await gcal_create_event(input);
        show_toast('ok', form.attendees.length ? 'Event created, invites sent ✓' : 'Event created ✓');
      }
      close();
      void manual_refresh();
    } catch (e) {
      setError(error_text(e));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    setSaving(true);
    setError('');
    try {
      if (google_event(form)) {
        try {
          await gcal_delete_event(form.calUrl, form.eventId);
        } catch (e) {
          warn('Google delete')(e);
        }
      }
      if (form.rowId) await delete_local_event(form.rowId);
      close();
      show_toast('ok', 'Event deleted');
      void reload_lists();
    } catch (e) {
      setError(error_text(e));
    } finally {
      setSaving(false);
      setConfirming(false);
    }
  };

  const answer = async (response: 'accepted' | 'tentative' | 'declined') => {
    if (!google_event(form) || answering) return;
    setAnswering(response);
    try {
      await gcal_rsvp(form.calUrl, form.eventId, response);
      await read_guests(form);
      show_toast('ok', ANSWERED[response]!);
    } catch (e) {
      show_toast('err', error_text(e), 7000);
    } finally {
      if (live.current) setAnswering(null);
    }
  };

  const heading = form.editing ? 'Edit event' : 'New event';
  return (
    <div class="modal-backdrop ev-backdrop" data-overlay="event-editor" onClick={(e) => e.target === e.currentTarget && close()}>
      <div class="ev-editor" role="dialog" aria-modal="true" aria-label={heading}>
        <div class="ev-head">
          <h2>{heading}</h2>
          <button class="icon-btn" aria-label="Close" onClick={close}>
            ×
          </button>
        </div>
        <input
          class="ev-title"
          placeholder="Add title"
          aria-label="Title"
          value={form.summary}
          onInput={(e) => patch({ summary: e.currentTarget.value })}
        />
        {form.wasAllDay && !form.allDay ? (
          <p class="ws-note">This was an all-day event. Saving will give it a start/end time.</p>
        ) : null}
        <div class="ev-row">
          <label class="ev-label">When</label>
          <input type="date" aria-label="Date" value={form.date} onInput={(e) => patch({ date: e.currentTarget.value })} />
          <label class="ev-check">
            <input type="checkbox" checked={form.allDay} onChange={(e) => patch({ allDay: e.currentTarget.checked })} /> All day
          </label>
          {!form.allDay ? (
            <>
              <input
                type="time"
                step={900}
                aria-label="Start"
                value={form.start}
                onInput={(e) => setForm(with_start(form_now.current, e.currentTarget.value, duration))}
              />
              <span>to</span>
              <input
                type="time"
                step={900}
                aria-label="End"
                value={form.end}
                onInput={(e) => {
                  const r = with_end(form_now.current, e.currentTarget.value, duration);
                  setForm(r.form);
                  setDuration(r.duration);
                }}
              />
            </>
          ) : null}
        </div>
        {warning ? <p class="ev-warn">{warning}</p> : null}
        <div class="ev-row">
          <label class="ev-label">Calendar</label>
          <select
            aria-label="Calendar"
            value={form.calendarId}
            disabled={form.editing}
            onChange={(e) => patch({ calendarId: e.currentTarget.value })}
          >
            {form.editing && !cal_choice ? <option value={form.calendarId}>{ev?.calendar || form.calendarId}</option> : null}
            {calendars.value.map((c) => (
              <option key={c.url} value={c.url}>
                {c.name || c.url}
              </option>
            ))}
          </select>
        </div>
        <div class="ev-row">
          <label class="ev-label">Guests</label>
          <RecipientInput
            items={form.attendees}
            onItems={(items) => patch({ attendees: items })}
            placeholder="Invite people by email…"
            listId="tv-contacts"
            suggest={suggest}
          />
        </div>
        <div class="ev-row">
          <label class="ev-label">Video</label>
          {form.meetUrl ? (
            <button class="o-btn-line" onClick={() => void open_external(form.meetUrl).catch(warn('Meet link'))}>
              Join Google Meet ↗
            </button>
          ) : (
            <label class="ev-check">
              <input type="checkbox" checked={form.addMeet} onChange={(e) => patch({ addMeet: e.currentTarget.checked })} /> Add a
              Google Meet link
            </label>
          )}
        </div>
        <div class="ev-row">
          <label class="ev-label">Where</label>
          <input
            aria-label="Where"
            placeholder={form.meetUrl ? 'No address. This one meets on Google Meet' : 'Location or video link'}
            value={form.location}
            onInput={(e) => patch({ location: e.currentTarget.value })}
          />
          {offers_map(form.location) ? (
            <button
              class="link-btn"
              title="Open in Google Maps"
              onClick={() => void open_external(maps_url(form.location.trim())).catch(warn('map'))}
            >
              Map ↗
            </button>
          ) : null}
        </div>
        <div class="ev-row ev-colours" role="group" aria-label="Colour">
          <label class="ev-label">Colour</label>
          <button
            class={'ev-swatch' + (form.colorId === '' ? ' on' : '')}
            title="Default (calendar colour)"
            aria-pressed={form.colorId === ''}
            style={{ background: calendar_colour(cal_choice, account_ids) }}
            onClick={() => patch({ colorId: '' })}
          />
          {GOOGLE_COLOURS.map(([id, hex]) => (
            <button
              key={id}
              class={'ev-swatch' + (form.colorId === id ? ' on' : '')}
              title={`Colour ${id}`}
              aria-pressed={form.colorId === id}
              style={{ background: hex }}
              onClick={() => patch({ colorId: id })}
            />
          ))}
        </div>
        <textarea
          class="ev-notes"
          placeholder="Notes / agenda (optional)"
          aria-label="Notes"
          value={form.description}
          onInput={(e) => {
            setTyped(true);
            patch({ description: e.currentTarget.value });
          }}
        />
        {error ? <p class="ws-error" role="alert">{error}</p> : null}
        <div class="ev-foot">
          <div class="ev-foot-left">
            {form.editing ? (
              <>
                {confirming ? (
                  <>
                    <button class="o-btn-danger" disabled={saving} onClick={() => void remove()}>
                      Confirm delete
                    </button>
                    <button class="o-btn-line" onClick={() => setConfirming(false)}>
                      Keep
                    </button>
                  </>
                ) : (
                  <button class="o-btn-line" onClick={() => setConfirming(true)}>
                    Delete
                  </button>
                )}
                <span class="ev-guests">
                  {guests.state === 'loading' ? (
                    'Checking who is on this…'
                  ) : guest_list.length ? (
                    <>
                      {me ? (
                        <span class="ev-going">
                          Going?{' '}
                          {(
                            [
                              ['accepted', 'Yes'],
                              ['tentative', 'Maybe'],
                              ['declined', 'No'],
                            ] as const
                          ).map(([r, label]) => (
                            <button
                              key={r}
                              class={'seg' + (me.response === r ? ' on' : '')}
                              aria-pressed={me.response === r}
                              disabled={answering != null}
                              onClick={() => void answer(r)}
                            >
                              {label}
                            </button>
                          ))}
                        </span>
                      ) : null}
                      <span class="ev-guest-line">{guest_line(guest_list)}</span>
                    </>
                  ) : (
                    hint(form)
                  )}
                </span>
                {ev?.reminders ? <span class="ev-reminder">
                    <Icon name="bell" size={13} /> {ev.reminders}
                  </span> : null}
              </>
            ) : (
              <span class="ev-guests">{hint(form)}</span>
            )}
          </div>
          <button class="o-btn-line" onClick={close}>
            Cancel
          </button>
          <button class="o-btn-ink" disabled={saving || checking} onClick={() => void save()}>
            {saving ? 'Saving…' : form.editing ? 'Save changes' : 'Create event'}
          </button>
        </div>
      </div>
    </div>
  );
}

const hint = (form: EventForm) => (form.attendees.length ? 'Guests get a Google invite.' : 'No guests, just your calendar.');
