// The add-inbox dialog: provider presets, server discovery, a connection test, the add with its
// first sync, and the Microsoft sign-in. The typed password stays in this component's state only:
// it never goes into a log line or a status text, and closing forgets it.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  add_account,
  add_microsoft_account,
  delete_account,
  detect_mail_provider,
  discover_account,
  open_external,
  sync_account,
  test_account,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import { TimerScope } from '../lib/clock';
import { plural } from '../lib/plural';
import { explain_mailbox_error } from '../trouble/mailbox_error';
import { server_fields_problem } from '../settings/server_fields';
import {
  IMAP_PORT,
  PRESETS,
  SMTP_PORT,
  account_input,
  auto_preset,
  domain_of,
  is_grouped_app_password,
  preset_of,
  type PresetKey,
} from './presets';

export const NO_BACKEND = 'Backend not available (run the desktop app).';
const CLOSE_AFTER_MS = 1200;

interface Status {
  kind: 'ok' | 'err';
  text: string;
}

const synced_text = (n: number) => `Connected ✓. Synced ${n} ${plural(n, 'message', 'messages')}.`;

function DialogBody({ onClose, onAdded }: { onClose: () => void; onAdded: () => void | Promise<void> }) {
  const [preset, set_preset] = useState<PresetKey | null>(null);
  const [name, set_name] = useState('');
  const [email, set_email] = useState('');
  const [password, set_password] = useState('');
  const [imap_host, set_imap_host] = useState('');
  const [imap_port, set_imap_port] = useState(IMAP_PORT);
  const [smtp_host, set_smtp_host] = useState('');
  const [smtp_port, set_smtp_port] = useState(SMTP_PORT);
  const [advanced, set_advanced] = useState(false);
  const [typed_hosts, set_typed_hosts] = useState(false);
  const [picked, set_picked] = useState(false);
  const [detecting, set_detecting] = useState(false);
  const [note, set_note] = useState<string | null>(null);
  const [testing, set_testing] = useState(false);
  const [adding, set_adding] = useState(false);
  const [signing_in, set_signing_in] = useState(false);
  const [status, set_status] = useState<Status | null>(null);
  const timers = useRef(new TimerScope());
  // Answers that arrive after the dialog closed change nothing.
  const alive = useRef(true);
  useEffect(() => {
    const t = timers.current;
    return () => {
      alive.current = false;
      t.clear_all();
    };
  }, []);

  // The host as it is now, for answers that arrive after later typing.
  const imap_now = useRef(imap_host);
  imap_now.current = imap_host;

  const p = preset_of(preset);
  const named = p && p.key !== 'other' ? p : null;
  const domain = domain_of(email);
  const microsoft = p?.signin === 'microsoft';
  const has_at = email.includes('@');
  const fields = { name, email, password, imap_host, imap_port, smtp_host, smtp_port };
  const can_test = has_at && password !== '' && !testing && !adding;
  const can_add = has_at && password !== '' && imap_host !== '' && smtp_host !== '' && !testing && !adding && !detecting;

  const choose = (key: PresetKey) => {
    set_preset(key);
    const chosen = preset_of(key);
    if (chosen && key !== 'other') {
      set_imap_host(chosen.imap_host);
      set_smtp_host(chosen.smtp_host);
      set_imap_port(IMAP_PORT);
      set_smtp_port(SMTP_PORT);
      set_typed_hosts(false);
    }
  };

  const on_email = (value: string) => {
    set_email(value);
    const next = domain_of(value);
    if (next === domain) return;
    set_note(null);
    const key = auto_preset(preset, next, picked);
    if (key && key !== preset) choose(key);
  };

  const detect = async (address = email, hand_typed = typed_hosts) => {
    const d = domain_of(address);
    if (!d || hand_typed || !is_desktop()) return;
    if (PRESETS.some((x) => x.key !== 'other' && x.domains.includes(d))) return;
    const trimmed = address.trim();
    set_detecting(true);
    set_status(null);
    set_note(null);
    try {
      let key: unknown = null;
      try {
        key = await detect_mail_provider(trimmed);
      } catch {
        key = null;
      }
      const found = typeof key === 'string' ? preset_of(key) : null;
      if (!alive.current) return;
      if (found && found.key !== 'other') {
        choose(found.key);
        set_note(`${d} runs its mail through ${found.label}, so these are the ${found.label} settings.`);
        return;
      }
      try {
        const servers = await discover_account(trimmed);
        if (!alive.current) return;
        set_imap_host(servers.imap_host);
        set_imap_port(servers.imap_port);
        set_smtp_host(servers.smtp_host);
        set_smtp_port(servers.smtp_port);
        set_status({ kind: 'ok', text: `Found your mail servers automatically (${servers.imap_host}).` });
      } catch {
        if (!alive.current) return;
        if (imap_now.current === '') {
          set_imap_host(`imap.${d}`);
          set_smtp_host(`smtp.${d}`);
        }
        set_status({
          kind: 'err',
          text: 'Couldn\'t auto-detect servers, so we are using a best guess. Check “Advanced” if Test fails.',
        });
      }
    } finally {
      if (alive.current) set_detecting(false);
    }
  };

  // Fields the server can never take are refused in the editor's words before anything is asked.
  const fields_refused = (): boolean => {
    const problem = server_fields_problem(account_input(fields));
    if (problem) set_status({ kind: 'err', text: problem });
    return problem != null;
  };

  const test = async () => {
    if (!is_desktop()) return set_status({ kind: 'err', text: NO_BACKEND });
    if (fields_refused()) return;
    set_testing(true);
    set_status(null);
    try {
      const folders = await test_account(account_input(fields));
      const n = Array.isArray(folders) ? folders.length : 0;
      if (alive.current) set_status({ kind: 'ok', text: `Connected. ${n} ${plural(n, 'folder', 'folders')} found.` });
    } catch (e) {
      if (alive.current) set_status({ kind: 'err', text: explain_mailbox_error(String(e), p) });
    } finally {
      if (alive.current) set_testing(false);
    }
  };

  // The first copy of a new inbox; on success the shell learns of it and the dialog closes soon after.
  const first_sync = async (id: number) => {
    const n = Number(await sync_account(id, 'INBOX')) || 0;
    if (!alive.current) return;
    set_status({ kind: 'ok', text: synced_text(n) });
    void onAdded();
    timers.current.after(CLOSE_AFTER_MS, onClose);
  };

  const add = async () => {
    if (!is_desktop()) return set_status({ kind: 'err', text: NO_BACKEND });
    if (fields_refused()) return;
    set_adding(true);
    set_status({ kind: 'ok', text: 'Connecting to your mail server…' });
    let id: number;
    try {
      id = await add_account(account_input(fields));
    } catch (e) {
      if (!alive.current) return;
      set_status({ kind: 'err', text: `Couldn't save inbox: ${error_text(e)}` });
      set_adding(false);
      return;
    }
    try {
      await first_sync(id);
    } catch (e) {
      // No half-added inbox stays behind.
      await delete_account(id).catch(() => undefined);
      if (!alive.current) return;
      set_status({ kind: 'err', text: explain_mailbox_error(String(e), p) });
      set_adding(false);
    }
  };

  const sign_in_microsoft = async () => {
    if (!is_desktop()) return set_status({ kind: 'err', text: NO_BACKEND });
    set_signing_in(true);
    set_status({ kind: 'ok', text: 'Approve TavenoDesk in the browser window that just opened…' });
    try {
      const id = await add_microsoft_account(email.trim(), name.trim() || null);
      if (!alive.current) return;
      try {
        await first_sync(id);
      } catch (e) {
        // The sign-in worked, so the account stays; its mail is copied on the next sync.
        if (!alive.current) return;
        void onAdded();
        set_status({
          kind: 'err',
          text: `Connected, but the first copy of your mail failed: ${error_text(e).replace(/\.$/, '')}. TavenoDesk tries again on its own.`,
        });
      }
    } catch (e) {
      if (alive.current) set_status({ kind: 'err', text: String(e) });
    } finally {
      if (alive.current) set_signing_in(false);
    }
  };

  const open_page = () => {
    if (!is_desktop()) return set_status({ kind: 'err', text: NO_BACKEND });
    if (p?.app_password_page)
      void open_external(p.app_password_page).catch((e) =>
        console.warn('TavenoMail: open app-password page —', error_text(e)),
      );
  };

  const host_field = (label: string, value: string, set: (v: string) => void, placeholder: string) => (
    <label class="ad-field">
      {label}
      <input
        value={value}
        placeholder={placeholder}
        onInput={(ev) => {
          set(ev.currentTarget.value);
          set_typed_hosts(true);
        }}
      />
    </label>
  );
  const port_field = (value: number, set: (v: number) => void) => (
    <label class="ad-field">
      Port
      <input type="number" value={value} onInput={(ev) => set(Number(ev.currentTarget.value) || 0)} />
    </label>
  );

  return (
    <>
      <button class="ad-backdrop" aria-label="Close dialog" onClick={onClose} />
      <div class="ad-modal" role="dialog" aria-modal="true" aria-label="Add inbox" data-overlay="add-inbox">
        <div class="ad-head">
          <h2>Connect an inbox</h2>
          <button class="icon-btn" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <div class="ad-presets">
          {PRESETS.map((x) => (
            <button
              key={x.key}
              class={'ad-preset' + (preset === x.key ? ' on' : '')}
              aria-pressed={preset === x.key}
              onClick={() => {
                choose(x.key);
                set_picked(true);
                if (x.key === 'other' && domain) void detect();
              }}
            >
              {x.label}
            </button>
          ))}
        </div>
        {note ? <div class="ad-note">{note}</div> : null}
        {microsoft ? (
          <div class="ad-help">
            <p>
              Microsoft stopped accepting passwords from other apps in September 2024, so there is no password to type
              here. You approve TavenoDesk in your browser instead. It never sees your Microsoft password.
            </p>
            <button class="o-btn-ink" disabled={signing_in || !has_at} onClick={() => void sign_in_microsoft()}>
              {signing_in ? 'Waiting for Microsoft…' : 'Sign in with Microsoft →'}
            </button>
            {!has_at ? <p class="set-hint">Put your address in below first, so Microsoft knows which mailbox to offer.</p> : null}
          </div>
        ) : p && p.steps.length ? (
          <div class="ad-help">
            <ol class="ad-steps">
              {p.steps.map((step) => (
                <li key={step}>{step}</li>
              ))}
            </ol>
            {p.app_password_page ? (
              <button class="o-btn-line" style={{ alignSelf: 'flex-start' }} onClick={open_page}>
                Open {p.label} and create the password →
              </button>
            ) : null}
            {p.if_it_fails ? <p class="set-hint">{p.if_it_fails}</p> : null}
          </div>
        ) : null}
        <label class="ad-field">
          {'Email address' + (detecting ? ' · detecting servers…' : '')}
          <input
            type="email"
            placeholder="you@example.com"
            value={email}
            onInput={(ev) => on_email(ev.currentTarget.value)}
            onBlur={(ev) => void detect(ev.currentTarget.value)}
          />
        </label>
        {!microsoft ? (
          <label class="ad-field">
            {'Password' + (p?.password_kind === 'app' ? ' · the app password, not your usual one' : '')}
            <input
              type="password"
              autocomplete="off"
              placeholder={p?.password_kind === 'app' ? 'Paste the 16 letters here' : 'Your mailbox password'}
              value={password}
              onInput={(ev) => set_password(ev.currentTarget.value)}
            />
            {is_grouped_app_password(password) ? (
              <span class="ad-grouped ad-grouped-hint">
                Spaces removed. {named ? named.label : 'your provider'} shows the password in groups but will not
                accept them.
              </span>
            ) : null}
          </label>
        ) : null}
        <label class="ad-field">
          Display name · optional
          <input placeholder="Personal, Studio, Sales…" value={name} onInput={(ev) => set_name(ev.currentTarget.value)} />
        </label>
        <button class="ad-toggle" aria-expanded={advanced} onClick={() => set_advanced(!advanced)}>
          {(advanced ? '▾' : '▸') + ' Advanced: server settings'}
        </button>
        {advanced ? (
          <>
            <div class="ad-pair">
              {host_field('IMAP host', imap_host, set_imap_host, 'imap.example.com')}
              {port_field(imap_port, set_imap_port)}
            </div>
            <div class="ad-pair">
              {host_field('SMTP host', smtp_host, set_smtp_host, 'smtp.example.com')}
              {port_field(smtp_port, set_smtp_port)}
            </div>
          </>
        ) : null}
        {status ? (
          <div class={'ad-status ' + status.kind} role="status">
            {status.text}
          </div>
        ) : null}
        <div class="ad-foot">
          {!microsoft ? (
            <button class="o-btn-line" disabled={!can_test} onClick={() => void test()}>
              {testing ? 'Testing…' : 'Test connection'}
            </button>
          ) : null}
          <button class="o-btn-line" onClick={onClose}>
            Cancel
          </button>
          {!microsoft ? (
            <button class="o-btn-ink" disabled={!can_add} onClick={() => void add()}>
              {adding ? 'Adding…' : 'Add inbox'}
            </button>
          ) : null}
        </div>
      </div>
    </>
  );
}

/** Mounted by the shell; each opening starts from empty fields. */
export function AddAccountDialog({
  open = false,
  onClose,
  onAdded,
}: {
  open?: boolean;
  onClose: () => void;
  onAdded: () => void | Promise<void>;
}) {
  useEffect(() => {
    if (!open) return;
    const on_key = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, [open, onClose]);
  return open ? <DialogBody onClose={onClose} onAdded={onAdded} /> : null;
}
