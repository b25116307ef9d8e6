// The Settings screen: profile, the desk's switches, the look of the page and the connected
// inboxes. Simple preferences are written fire-and-forget: the screen changes at once and a failed
// write leaves the choice on screen.
import type { ComponentChildren } from 'preact';
import { SignaturesSection } from '../compose/SignaturesSection';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  account_stats,
  delete_account,
  get_account,
  get_setting,
  set_autostart,
  set_setting,
  update_account,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import * as keys from '../bridge/stored_keys';
import { TimerScope } from '../lib/clock';
import { local_number } from '../lib/plural';
import { account_colour, initials } from '../shell/display';
import { VoiceCardSlot, voice_card_presses } from '../assistant/VoiceProfileCard';
import { CloudAccountCard, CloudSignInSlot, ConnectionsCard } from '../agents/CloudForms';
import { refresh_cloud_status } from '../agents/cloud';
import { apply_look, back_from_settings, open_assistant_page, show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { SETTINGS_TABS, back_label, type SettingsTab } from '../shell/views';
import { GetHelpCard, QuitRestartRows, UpdatesCard, YourDataCard } from '../care/CareCards';
import { EngineCard } from '../mcp_settings/EngineCard';
import { McpCard } from '../mcp_settings/McpCard';
import { reset_tips } from '../notices/tips';
import { PHOTO_QUALITY, PHOTO_SIDE, centre_square } from './photo_crop';
import { server_fields_problem } from './server_fields';
import { Icon } from '../shell/icons';

export const TAB_LABELS: Record<SettingsTab, string> = {
  profile: 'Profile',
  general: 'General',
  reading: 'View',
  accounts: 'Accounts',
  connect: 'MCP',
};

const ignore = () => undefined;
const write = (key: string, value: string) => {
  if (is_desktop()) void set_setting(key, value).catch(ignore);
};

// ---- the look ----

export function set_theme(dark: boolean): void {
  shell.theme.value = dark ? 'dark' : 'light';
  apply_look(shell.theme.value, shell.high_contrast.value, shell.ui_scale.value);
  write(keys.K.theme, shell.theme.value);
}
export function set_ui_scale(size: keys.UiScale): void {
  shell.ui_scale.value = size;
  apply_look(shell.theme.value, shell.high_contrast.value, size);
  write(keys.K.ui_scale, size);
}
export function set_contrast(high: boolean): void {
  shell.high_contrast.value = high;
  apply_look(shell.theme.value, high, shell.ui_scale.value);
  write(keys.K.ui_contrast, high ? 'high' : 'normal');
}
export function set_density(value: keys.ListDensity): void {
  shell.list_density.value = value;
  write(keys.K.list_density, value);
}
export function set_reader_text_size(value: keys.ReaderFontSize): void {
  shell.reader_font_size.value = value;
  write(keys.K.reader_font_size, value);
}
export function set_reader_typeface(value: keys.ReaderFontFamily): void {
  shell.reader_font_family.value = value;
  write(keys.K.reader_font_family, value);
}

/** Reads the stored values this screen shows; a failed read keeps what is on screen. */
async function load_settings(): Promise<void> {
  if (!is_desktop()) return;
  const read = (key: string) => get_setting(key).catch(() => undefined);
  const [density, size, family, notify, reports, theme, contrast, scale] = await Promise.all(
    [
      keys.K.list_density,
      keys.K.reader_font_size,
      keys.K.reader_font_family,
      keys.K.notify_new_mail,
      keys.K.error_reports,
      keys.K.theme,
      keys.K.ui_contrast,
      keys.K.ui_scale,
    ].map(read),
  );
  const s = shell;
  if (density !== undefined) s.list_density.value = keys.read_list_density(density);
  if (size !== undefined) s.reader_font_size.value = keys.read_reader_font_size(size);
  if (family !== undefined) s.reader_font_family.value = keys.read_reader_font_family(family);
  if (notify !== undefined) s.notify_new_mail.value = keys.read_notify_new_mail(notify);
  if (reports !== undefined) s.error_reports.value = keys.read_error_reports(reports);
  if (theme !== undefined) s.theme.value = keys.read_theme(theme);
  if (contrast !== undefined) s.high_contrast.value = keys.read_high_contrast(contrast);
  if (scale !== undefined) s.ui_scale.value = keys.read_ui_scale(scale);
}

export async function load_account_stats(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const list = await account_stats();
    const by_id: Record<number, (typeof list)[number]> = {};
    for (const st of Array.isArray(list) ? list : []) by_id[st.account_id] = st;
    shell.account_stats.value = by_id;
  } catch (e) {
    console.warn('TavenoMail: account figures —', error_text(e));
  }
}

// ---- small parts ----

function Switch({ on, label, onChange }: { on: boolean; label: string; onChange: (on: boolean) => void }) {
  return (
    <button role="switch" aria-checked={on} aria-label={label} class={'switch' + (on ? ' on' : '')} onClick={() => onChange(!on)}>
      <span class="knob" />
    </button>
  );
}

function Segments<T extends string>({
  label,
  value,
  choices,
  onPick,
}: {
  label: string;
  value: T;
  choices: readonly (readonly [T, string])[];
  onPick: (v: T) => void;
}) {
  return (
    <div class="set-row">
      <div class="set-label">{label}</div>
      <div class="segments" role="group" aria-label={label}>
        {choices.map(([v, text]) => (
          <button key={v} class={'seg' + (v === value ? ' on' : '')} aria-pressed={v === value} onClick={() => onPick(v)}>
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

function Section({ title, children, slot }: { title: string; children?: ComponentChildren; slot?: string }) {
  return (
    <section class="set-section">
      <h2 class="o-seclabel">{title}</h2>
      {slot ? <div class="set-slot" data-slot={slot} /> : null}
      {children}
    </section>
  );
}

// ---- Profile ----

async function photo_data_url(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  try {
    const { sx, sy, side } = centre_square(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = PHOTO_SIDE;
    canvas.height = PHOTO_SIDE;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('no 2d canvas');
    ctx.drawImage(bitmap, sx, sy, side, side, 0, 0, PHOTO_SIDE, PHOTO_SIDE);
    const url = canvas.toDataURL('image/jpeg', PHOTO_QUALITY);
    if (!url.startsWith('data:image/jpeg')) throw new Error('the picture could not be encoded');
    return url;
  } finally {
    bitmap.close();
  }
}

function ProfileTab() {
  const s = shell;
  const [reading, set_reading] = useState(false);
  const [name, set_name] = useState(s.full_name.value);
  useEffect(() => set_name(s.full_name.value), [s.full_name.value]);

  const set_profile_photo = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    // Reset at once, so choosing the same file again is a change too.
    input.value = '';
    if (!file) return;
    if (!file.type.startsWith('image/')) {
      show_toast('err', "That file isn't an image.");
      return;
    }
    set_reading(true);
    try {
      const url = await photo_data_url(file);
      if (is_desktop()) await set_setting(keys.K.profile_photo, url);
      s.profile_photo.value = url;
    } catch (e) {
      console.warn('TavenoMail: profile photo —', error_text(e));
      show_toast('err', "Couldn't read that image.");
    } finally {
      set_reading(false);
    }
  };
  const remove_profile_photo = () => {
    s.profile_photo.value = '';
    write(keys.K.profile_photo, '');
  };
  const save_name = () => {
    const next = name.trim();
    s.full_name.value = next;
    write(keys.K.full_name, next);
  };
  const photo = s.profile_photo.value;
  return (
    <>
      <VoiceCardSlot />
      <Section title="You">
        <div class="o-card set-card">
          <div class="set-row">
            <div class="set-label">Photo</div>
            <div class="photo-row">
              <div class="avatar big">{photo ? <img src={photo} alt="You" /> : initials(s.full_name.value)}</div>
              <label class={'o-btn-line file-btn' + (reading ? ' disabled' : '')}>
                {reading ? 'Reading…' : photo ? 'Change photo' : 'Upload a photo'}
                <input
                  type="file"
                  accept="image/*"
                  disabled={reading}
                  onChange={(ev) => void set_profile_photo(ev.currentTarget)}
                />
              </label>
              {photo ? (
                <button class="link-btn" onClick={remove_profile_photo}>
                  Remove
                </button>
              ) : null}
            </div>
          </div>
          <p class="set-hint">
            Shown next to your name in the sidebar. It's resized to a small square and kept in your local store on this
            machine. It is never uploaded anywhere.
          </p>
          <div class="set-row">
            <label class="set-label" for="set-full-name">
              Full name
            </label>
            <input
              id="set-full-name"
              class="set-input"
              placeholder="Your name"
              value={name}
              onInput={(ev) => set_name(ev.currentTarget.value)}
              onBlur={save_name}
            />
          </div>
          <p class="set-hint">Used to sign your mail. {s.agent_name.value} also learns from it.</p>
        </div>
      </Section>
      <Section title="Your TavenoDesk account">
        <CloudAccountCard />
      </Section>
      <Section title="Connections">
        <ConnectionsCard />
        <CloudSignInSlot />
      </Section>
    </>
  );
}

// ---- General ----

export async function set_start_at_login(on: boolean): Promise<void> {
  const s = shell;
  const before = s.autostart_on.value;
  s.autostart_on.value = on;
  try {
    await set_autostart(on);
    show_toast('ok', on ? 'TavenoDesk will start when you log in ✓' : "TavenoDesk won't start automatically.");
  } catch (e) {
    s.autostart_on.value = before;
    show_toast('err', `Couldn't change that: ${error_text(e)}`);
  }
}

function GeneralTab() {
  const s = shell;
  const agent = s.agent_name.value;
  const autostart = s.autostart_on.value === true;
  return (
    <>
      <Section title="Notifications">
        <div class="o-card set-card switch-row">
          <p>
            Notify me of new mail when TavenoDesk isn't in front: a small desktop notification and a soft chime, so
            nothing slips by while it's minimized.
          </p>
          <Switch
            on={s.notify_new_mail.value}
            label="Notify me of new mail"
            onChange={(on) => {
              s.notify_new_mail.value = on;
              write(keys.K.notify_new_mail, keys.write_switch(on));
            }}
          />
        </div>
      </Section>
      <Section title="Fault reports">
        <div class="o-card set-card">
          <div class="switch-row">
            <p>Tell us when something goes wrong, so we can fix it without you having to write in.</p>
            <Switch
              on={s.error_reports.value}
              label="Send fault reports"
              onChange={(on) => {
                s.error_reports.value = on;
                write(keys.K.error_reports, keys.write_switch(on));
              }}
            />
          </div>
          <p class="set-hint">
            It sends <b>what broke and how often</b>, and nothing else. No message text, no subjects, no addresses, no
            record of what you did. Every address is replaced before the report is even put together, and your mail
            never leaves your machine. Switch it off and the app stops sending anything at all.
          </p>
        </div>
      </Section>
      <Section title="Assistant">
        <div class="o-card set-card">
          <div class="set-strong">✦ {agent}</div>
          <p class="set-hint">Your AI assistant: provider, key, model and voice-learning all live on {agent}'s own page.</p>
          <button class="o-btn-line" onClick={open_assistant_page}>
            Manage {agent} →
          </button>
        </div>
      </Section>
      <Section title="Closing and quitting">
        <QuitRestartRows />
        <div class="o-card set-card switch-row">
          <div>
            <div class="set-strong">Start TavenoDesk when you log in</div>
            <p class="set-hint">
              It opens to the tray, so you will not see a window. Sequences only send while TavenoDesk is running, so
              leaving this on is what keeps a campaign going after a restart.
            </p>
          </div>
          <div class="switch-with-word">
            <span class="switch-word">{autostart ? 'On' : 'Off'}</span>
            <Switch on={autostart} label="Start TavenoDesk when you log in" onChange={(on) => void set_start_at_login(on)} />
          </div>
        </div>
      </Section>
      <Section title="Updates">
        <UpdatesCard />
      </Section>
      <Section title="Your data">
        <YourDataCard />
      </Section>
      <Section title="Tips">
        <div class="o-card set-card switch-row">
          <div>
            <div class="set-strong">Tips beside the buttons</div>
            <p class="set-hint">
              A small dot marks a button worth knowing about, the first time you open its section. Click it for a short
              explanation; "Got it" puts it away. Seen them all and want them back? Press here.
            </p>
          </div>
          <button class="o-btn-line" onClick={reset_tips}>
            Show the tips again
          </button>
        </div>
      </Section>
      <Section title="Get help">
        <GetHelpCard />
      </Section>
    </>
  );
}

// ---- View ----

function ViewTab() {
  const s = shell;
  const first = s.full_name.value.trim().split(/\s+/)[0] || 'there';
  return (
    <>
      <Section title="Email list">
        <div class="o-card set-card">
          <Segments
            label="View density"
            value={s.list_density.value}
            choices={[
              ['comfortable', 'Comfortable'],
              ['compact', 'Compact'],
              ['dense', 'Dense'],
              ['xdense', 'Tightest'],
            ]}
            onPick={set_density}
          />
          <p class="set-hint">
            <b>Comfortable</b> gives each email room to breathe with a preview line; <b>Compact</b> hides the preview to
            fit more; <b>Dense</b> tightens rows to a single line; <b>Tightest</b> squeezes them further still, for
            scanning a lot of mail at once.
          </p>
        </div>
      </Section>
      <Section title="Theme">
        <div class="o-card set-card">
          <Segments
            label="Appearance"
            value={s.theme.value}
            choices={[
              ['light', 'Light'],
              ['dark', 'Dark'],
            ]}
            onPick={(v) => set_theme(v === 'dark')}
          />
          <p class="set-hint">
            Applies to the whole app straight away and is remembered. The dark theme is new, so if something reads badly
            on it, tell us and we'll fix that screen.
          </p>
        </div>
      </Section>
      <Section title="The whole app">
        <div class="o-card set-card">
          <Segments
            label="App size"
            value={s.ui_scale.value}
            choices={[
              ['small', 'Compact'],
              ['normal', 'Default'],
              ['large', 'Large'],
              ['larger', 'Larger'],
            ]}
            onPick={set_ui_scale}
          />
          <p class="set-hint">
            Scales everything: the menus down the side, the buttons, the type, all of it. The reading pane moves with it,
            and Text size below then adjusts the message on top of this.
          </p>
          <Segments
            label="Text contrast"
            value={s.high_contrast.value ? 'high' : 'normal'}
            choices={[
              ['normal', 'Normal'],
              ['high', 'Higher'],
            ]}
            onPick={(v) => set_contrast(v === 'high')}
          />
          <p class="set-hint">
            Higher darkens the lighter greys the app uses for secondary text, and strengthens the lines around cards. It
            works in both themes. Nothing is hidden either way — it only changes how hard the faint text has to be
            looked at.
          </p>
        </div>
      </Section>
      <Section title="Reading pane">
        <div class="o-card set-card">
          <Segments
            label="Text size"
            value={s.reader_font_size.value}
            choices={[
              ['small', 'Small'],
              ['medium', 'Medium'],
              ['large', 'Large'],
            ]}
            onPick={set_reader_text_size}
          />
          <Segments
            label="Typeface"
            value={s.reader_font_family.value}
            choices={[
              ['system', 'System'],
              ['serif', 'Serif'],
              ['mono', 'Mono'],
            ]}
            onPick={set_reader_typeface}
          />
          <p class="set-hint">
            Text size scales the whole message, including emails that set their own sizes. Typeface applies where the
            sender hasn't chosen one.
          </p>
          <div class="set-label">Preview</div>
          <div
            class="read-preview"
            style={{
              fontSize: `${keys.READER_FONT_PX[s.reader_font_size.value]}px`,
              fontFamily: keys.READER_FONT_STACK[s.reader_font_family.value],
            }}
          >
            <p>
              Hi {first}, thanks for the quick turnaround. The revised timeline looks good, and I've shared it with the
              wider team.
            </p>
            <p>Let me know if Thursday still works for the call and I'll send an invite. Talk soon.</p>
          </div>
        </div>
      </Section>
    </>
  );
}

// ---- Accounts ----

interface EditorForm {
  name: string;
  email: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  password: string;
  caldav_url: string;
  caldav_user: string;
  caldav_pass: string;
}
const EMPTY_FORM: EditorForm = {
  name: '',
  email: '',
  imap_host: '',
  imap_port: 993,
  smtp_host: '',
  smtp_port: 587,
  password: '',
  caldav_url: '',
  caldav_user: '',
  caldav_pass: '',
};

interface EditorStatus {
  text: string;
  err: boolean;
}

function AccountEditor({
  form,
  status,
  onChange,
  onSave,
}: {
  form: EditorForm;
  status: EditorStatus | null;
  onChange: (f: Partial<EditorForm>) => void;
  onSave: () => void;
}) {
  const text = (label: string, key: keyof EditorForm, extra: Record<string, unknown> = {}) => (
    <label class="ed-field">
      <span>{label}</span>
      <input
        value={String(form[key])}
        onInput={(ev) =>
          onChange({ [key]: typeof form[key] === 'number' ? Number(ev.currentTarget.value) || 0 : ev.currentTarget.value })
        }
        {...extra}
      />
    </label>
  );
  return (
    <div class="acct-editor">
      {text('Name', 'name')}
      {text('Email', 'email', { readOnly: true, disabled: true })}
      <div class="ed-pair">
        {text('IMAP host', 'imap_host')}
        {text('Port', 'imap_port', { type: 'number' })}
      </div>
      <div class="ed-pair">
        {text('SMTP host', 'smtp_host')}
        {text('Port', 'smtp_port', { type: 'number' })}
      </div>
      {text('Password', 'password', { type: 'password', placeholder: 'Leave blank to keep current', autocomplete: 'off' })}
      {text('Calendar (CalDAV) URL, optional', 'caldav_url', {
        placeholder: 'https://dav.example-host.net/calendars/you@example.com/personal/',
      })}
      {text('Calendar login, if different from email', 'caldav_user', {
        placeholder: 'calendar username (blank = use email)',
      })}
      {text('Calendar password, if different', 'caldav_pass', {
        type: 'password',
        placeholder: 'blank = reuse email password',
        autocomplete: 'off',
      })}
      <p class="set-hint">
        Sync this inbox's own calendar. Some hosts (e.g. All-Inkl) use a separate calendar username/password. Find them
        in your provider's webmail under Calendar → Share/Edit calendar (CalDAV). Leave the login/password blank to
        reuse the email login. Then hit “⟳ Inbox calendars” on the Calendar page.
      </p>
      <div class="ed-foot">
        {status ? (
          <span class={'ed-status' + (status.err ? ' err' : '')} role={status.err ? 'alert' : undefined}>
            {status.text}
          </span>
        ) : null}
        <button class="o-btn-ink" onClick={onSave}>
          Save changes
        </button>
      </div>
    </div>
  );
}

function AccountsTab() {
  const s = shell;
  const [editing, set_editing] = useState<number | null>(null);
  const [form, set_form] = useState<EditorForm>(EMPTY_FORM);
  const [status, set_status_of] = useState<EditorStatus | null>(null);
  const set_status = (text: string | null, err = false) => set_status_of(text == null ? null : { text, err });
  const timers = useRef(new TimerScope());
  useEffect(() => {
    const t = timers.current;
    return () => t.clear_all();
  }, []);
  useEffect(() => void load_account_stats(), [s.accounts.value]);

  const close_editor = () => {
    timers.current.clear_all();
    set_editing(null);
    set_form(EMPTY_FORM);
    set_status(null);
  };
  const edit_account = async (id: number) => {
    if (editing === id) {
      close_editor();
      return;
    }
    try {
      const a = await get_account(id);
      timers.current.clear_all();
      set_form({
        name: a.name ?? '',
        email: a.email ?? '',
        imap_host: a.imap_host ?? '',
        imap_port: a.imap_port ?? 993,
        smtp_host: a.smtp_host ?? '',
        smtp_port: a.smtp_port ?? 587,
        password: '',
        caldav_url: a.caldav_url ?? '',
        caldav_user: a.caldav_user ?? '',
        caldav_pass: '',
      });
      set_editing(id);
      set_status(null);
    } catch (e) {
      console.warn('TavenoMail: load account —', error_text(e));
    }
  };
  const save_account = async (id: number) => {
    // Fields the server can never take are refused here, in words, before anything is stored.
    const problem = server_fields_problem(form);
    if (problem) {
      set_status(problem, true);
      return;
    }
    set_status('Saving…');
    try {
      await update_account(id, {
        name: form.name,
        imap_host: form.imap_host,
        imap_port: form.imap_port,
        smtp_host: form.smtp_host,
        smtp_port: form.smtp_port,
        password: form.password === '' ? null : form.password,
        caldav_url: form.caldav_url,
        caldav_user: form.caldav_user,
        caldav_pass: form.caldav_pass === '' ? null : form.caldav_pass,
      });
      set_status('Saved ✓');
      void seams.reload_inboxes(false).catch(ignore);
      timers.current.after(1200, close_editor);
    } catch (e) {
      set_status(`Failed: ${error_text(e)}`, true);
    }
  };
  const remove_inbox = async (id: number, name: string) => {
    if (id < 0) return;
    if (!window.confirm(`Remove ${name} from TavenoDesk? This deletes its local copy; the mail stays on the server.`))
      return;
    try {
      await delete_account(id);
      if (editing === id) close_editor();
      await seams.reload_inboxes(false);
    } catch (e) {
      console.error('TavenoMail: failed to remove inbox —', error_text(e));
    }
  };

  const accounts = s.accounts.value;
  const stats = s.account_stats.value;
  return (
    <>
      <Section title={`Inboxes (${accounts.length})`}>
        <div class="o-card set-card acct-list">
          {accounts.map((a, i) => {
            const st = stats[a.id];
            const figures = st
              ? ` · ${local_number(st.inbox_total)} inbox · ${local_number(st.unread)} unread · ${local_number(st.sent_total)} sent`
              : '';
            return (
              <div key={a.id} class="acct-set" data-account={a.id}>
                <div class="acct-set-row">
                  <span class="acct-dot" style={{ background: account_colour(i) }} />
                  <div class="acct-set-text">
                    <div class="acct-set-name">{a.name}</div>
                    <div class="acct-set-sub">
                      {a.email}
                      {figures}
                    </div>
                  </div>
                  <button class="o-btn-line" onClick={() => void edit_account(a.id)}>
                    {editing === a.id ? 'Close' : 'Edit'}
                  </button>
                  <button class="o-btn-line danger" onClick={() => void remove_inbox(a.id, a.name)}>
                    Remove
                  </button>
                </div>
                {editing === a.id ? (
                  <AccountEditor
                    form={form}
                    status={status}
                    onChange={(f) => set_form((prev) => ({ ...prev, ...f }))}
                    onSave={() => void save_account(a.id)}
                  />
                ) : null}
              </div>
            );
          })}
          <button class="o-btn-line add-inbox" onClick={() => (s.add_inbox_open.value = true)}>
            <Icon name="plus" size={14} /> Add inbox
          </button>
        </div>
      </Section>
      <SignaturesSection />
    </>
  );
}

export function SettingsView() {
  const s = shell;
  useEffect(() => void load_settings(), []);
  const tab = s.settings_tab.value;
  return (
    <div class="settings o-page" data-screen="SettingsView">
      <button class="back-btn" onClick={back_from_settings}>
        {'← ' + back_label(s.settings_return.value)}
      </button>
      <h1 class="o-h2">Settings</h1>
      <div class="tabs" role="tablist">
        {SETTINGS_TABS.map((t) => (
          <button
            key={t}
            role="tab"
            aria-selected={tab === t}
            class={'tab' + (tab === t ? ' active' : '')}
            onClick={() => {
              if (t === 'profile') {
                voice_card_presses.value++;
                void refresh_cloud_status();
              }
              s.settings_tab.value = t;
            }}
          >
            {TAB_LABELS[t]}
          </button>
        ))}
      </div>
      <div class="tab-body" role="tabpanel">
        {tab === 'profile' ? <ProfileTab /> : null}
        {tab === 'general' ? <GeneralTab /> : null}
        {tab === 'reading' ? <ViewTab /> : null}
        {tab === 'accounts' ? <AccountsTab /> : null}
        {tab === 'connect' ? (
          <>
            <Section title="MCP">
              <McpCard />
            </Section>
            <Section title="TavenoEngine">
              <EngineCard />
            </Section>
          </>
        ) : null}
      </div>
    </div>
  );
}
