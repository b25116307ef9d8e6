// Settings, Accounts: the connected inboxes with their figures, each one's editor and removal, and
// the signatures.
import { SignaturesSection } from '../compose/SignaturesSection';
import { useEffect, useRef, useState } from 'preact/hooks';
import { account_stats, delete_account, get_account, update_account } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import { TimerScope } from '../lib/clock';
import { local_number } from '../lib/plural';
import { account_colour } from '../shell/display';
import { Icon } from '../shell/icons';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { AccountEditor, EMPTY_FORM, type EditorForm, type EditorStatus } from './AccountEditor';
import { Section, ignore } from './parts';
import { server_fields_problem } from './server_fields';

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

export function AccountsTab() {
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
        // A pasted host often carries a blank at either end, which no server name has.
        imap_host: form.imap_host.trim(),
        imap_port: form.imap_port,
        smtp_host: form.smtp_host.trim(),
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
