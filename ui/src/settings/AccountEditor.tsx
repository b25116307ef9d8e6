// The editor of one connected inbox on the Accounts tab: its name, servers, password and calendar.
import type { AccountInput } from '../bridge/records';

/** The inbox's fields as typed, with its calendar; a blank password keeps the stored one. */
export interface EditorForm extends AccountInput {
  caldav_url: string;
  caldav_user: string;
  caldav_pass: string;
}
export const EMPTY_FORM: EditorForm = {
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

export interface EditorStatus {
  text: string;
  err: boolean;
}

export function AccountEditor({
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
