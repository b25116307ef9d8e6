// The General tab's care cards (quit and restart, updates, your data, get help) and the
// sidebar's update button.
import { useEffect, useRef } from 'preact/hooks';
import { SUPPORT_ADDRESS } from '../bridge/build_settings';
import { clock } from '../lib/clock';
import { ProductLogo } from '../onboarding/WelcomeScreen';
import { Icon } from '../shell/icons';
import { provide } from '../shell/seams';
import { shell } from '../shell/state';
import {
  check_for_updates,
  choose_backup,
  choose_backup_folder,
  forget_backup,
  load_update_settings,
  mark_update_seen,
  quit_app,
  reset_backup_folder,
  restart_app,
  restore_backup,
  save_backup,
  save_diagnostics_report,
  send_help_request,
} from './care_ops';
import { care } from './care_state';
import { install_update_now } from './update_install';
import { backup_figures, backup_place, sign_in_again, update_state_line } from './care_texts';

provide({ load_update_settings, update_check: () => check_for_updates(false) });

export function UpdateButton() {
  const info = shell.update.value;
  if (!info?.version) return null;
  const installing = care.update_installing.value;
  return (
    <button
      class="update-btn"
      title={`Install version ${info.version} and restart. Nothing you are working on is lost.`}
      aria-label={`Relaunch to update to version ${info.version}`}
      disabled={installing}
      onClick={() => void install_update_now()}
    >
      <Icon name="download" size={14} />
      {installing ? 'Updating…' : `Relaunch to update to ${info.version}`}
    </button>
  );
}

export function QuitRestartRows() {
  const armed = care.quit_armed.value;
  return (
    <>
      <div class="o-card set-card switch-row" data-care="quit">
        <div>
          <div class="set-strong">Closing the window doesn't stop TavenoDesk</div>
          <p class="set-hint">
            It keeps running in the tray so your sequences carry on sending. That's why the X doesn't quit it. Quitting
            stops sending until you open it again.
          </p>
        </div>
        <button class={armed ? 'o-btn-ink' : 'o-btn-line'} onClick={() => void quit_app()}>
          {armed ? 'Quit: this stops sending' : 'Quit TavenoDesk'}
        </button>
      </div>
      <div class="o-card set-card switch-row" data-care="restart">
        <div>
          <div class="set-strong">Restart TavenoDesk</div>
          <p class="set-hint">
            Closes it and starts it again. This is the "try restarting" our messages mention. Sending resumes as soon as
            it's back.
          </p>
        </div>
        <button class="o-btn-line" disabled={care.restarting.value} onClick={() => void restart_app()}>
          {care.restarting.value ? 'Restarting…' : 'Restart'}
        </button>
      </div>
    </>
  );
}

/** Marks the waiting version seen once the card's heading is mostly in view. */
function useSeenWhenVisible(target: { current: Element | null }) {
  useEffect(() => {
    const el = target.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting && e.intersectionRatio >= 0.6)) {
          mark_update_seen();
          seen.disconnect();
        }
      },
      { threshold: 0.6 },
    );
    seen.observe(el);
    return () => seen.disconnect();
  }, []);
}

export function UpdatesCard() {
  const s = shell;
  const info = s.update.value;
  const anchor = useRef<HTMLDivElement>(null);
  useSeenWhenVisible({
    get current() {
      return anchor.current?.closest('section')?.querySelector('h2') ?? null;
    },
  });
  return (
    <div class="o-card set-card care-updates" ref={anchor}>
      {info?.version ? (
        <>
          <div class="set-strong">Version {info.version} is ready</div>
          <p class="set-hint">{info.notes || "It's already downloaded. Restart to apply it. Nothing else to do."}</p>
          <button class="o-btn-ink" disabled={care.update_installing.value} onClick={() => void install_update_now()}>
            {care.update_installing.value ? 'Installing…' : 'Restart to update'}
          </button>
        </>
      ) : (
        <>
          <div class="care-version">
            <ProductLogo size={30} />
            <div>
              <div class="set-strong">TavenoDesk {s.app_version.value}</div>
              <p class="set-hint">
                {update_state_line(s.store_build.value, care.update_error.value, care.update_checked_at.value)}
              </p>
            </div>
          </div>
          {s.store_build.value ? null : (
            <button class="o-btn-line" disabled={care.update_checking.value} onClick={() => void check_for_updates(true)}>
              {care.update_checking.value ? 'Checking…' : 'Check for updates'}
            </button>
          )}
        </>
      )}
    </div>
  );
}

export function YourDataCard() {
  const s = shell;
  const place = backup_place(care.backup_folder.value);
  const chosen = care.restore.value;
  const busy = care.restore_busy.value;
  const sign_in = chosen ? sign_in_again(chosen.accounts) : null;
  return (
    <div class="o-card set-card care-data">
      <div class="switch-row">
        <div>
          <div class="set-strong">Back up, or move to another computer</div>
          <p class="set-hint">
            Saves everything (your mail, your agents, your sequences and everything {s.agent_name.value} has learned
            about how you write) into one file. Your mailbox passwords are <b>not</b> in it; they stay in this
            computer's keychain, so you sign your mailboxes in again on the new machine.
          </p>
        </div>
        <button class="o-btn-line" disabled={care.backup_saving.value} onClick={() => void save_backup()}>
          {care.backup_saving.value ? 'Saving…' : 'Save a backup'}
        </button>
      </div>
      {care.last_backup.value ? <p class="care-saved">✓ Saved to {care.last_backup.value}</p> : null}
      <p class="set-hint care-place">
        Saved to {place}.{' '}
        <button class="link-btn" onClick={() => void choose_backup_folder()}>
          Choose a different folder
        </button>
        {care.backup_folder.value ? (
          <>
            {' · '}
            <button class="link-btn" onClick={() => void reset_backup_folder()}>
              Back to the Desktop
            </button>
          </>
        ) : null}
      </p>
      <p class="set-hint care-warn">
        <b>This file is not encrypted.</b> Anyone who opens it can read your mail, so keep it somewhere you would keep a
        private document: a drive protected with disk encryption (LUKS), or a folder your computer already locks. It
        holds no passwords, which stay in this computer's keychain and never go into a backup.
      </p>
      <div class="switch-row">
        <div>
          <div class="set-strong">Restore from a backup</div>
          <p class="set-hint">
            Moving from another computer? Install TavenoDesk here, then choose the backup file you saved. We'll show you
            what's in it before anything is replaced, and your current mail is kept, not deleted.
          </p>
        </div>
        <button class="o-btn-line" disabled={busy} onClick={() => void choose_backup()}>
          {busy ? 'Reading…' : 'Choose a backup'}
        </button>
      </div>
      {chosen ? (
        <div class="care-restore" data-backup={chosen.fileName}>
          <div class="set-strong">
            {chosen.fileName} · {chosen.sizeMb} MB
          </div>
          <div class="care-figures">{backup_figures(chosen, clock().now()).join(' · ')}</div>
          <p class="set-hint">
            This replaces the mail on <b>this</b> computer with the mail in that file. What's here now is kept beside
            it, so you can go back, but TavenoDesk will close and reopen to do it.
            {sign_in ? ' ' + sign_in : null}
          </p>
          <div class="care-actions">
            <button class="o-btn-line" onClick={forget_backup}>
              Cancel
            </button>
            <button class="o-btn-ink" disabled={busy} onClick={() => void restore_backup()}>
              {busy ? 'Restoring…' : 'Replace my mail with this backup'}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}

export function GetHelpCard() {
  const sending = care.help_sending.value;
  return (
    <div class="o-card set-card care-help">
      <div class="set-strong">Stuck, or not sure it's working?</div>
      <p class="set-hint">
        Ask us. A real person reads it and replies. You don't need to know what went wrong, or whether anything did.
        Describe what you were trying to do.
        <br />
        TavenoDesk already reports its own faults automatically, so you never have to do that job for us. This is for
        when <b>you</b> want an answer.
      </p>
      <textarea
        rows={4}
        class="care-note"
        aria-label="What happened"
        placeholder="What were you trying to do, and what happened instead? Write as much as you like; there's no length limit."
        value={care.help_note.value}
        onInput={(ev) => (care.help_note.value = ev.currentTarget.value)}
      />
      <input
        type="email"
        class="care-email"
        aria-label="Your email"
        placeholder="Your email, so we can reply"
        value={care.help_email.value}
        onInput={(ev) => (care.help_email.value = ev.currentTarget.value)}
      />
      <button class="o-btn-ink" disabled={sending} onClick={() => void send_help_request()}>
        {sending ? 'Sending…' : 'Ask for help'}
      </button>
      {care.help_sent.value ? <p class="care-saved">✓ Sent. Nothing else to do. We will look at it and reply.</p> : null}
      <p class="set-hint">
        This goes to {SUPPORT_ADDRESS} as an email, with a diagnostics report attached so we can see the state of the app
        without asking you twenty questions. No passwords, no subjects, no message text, and every email address
        replaced with a placeholder.
      </p>
      <div class="switch-row">
        <div>
          <div class="set-strong">Rather send it yourself?</div>
          <p class="set-hint">
            Saves the same report to your Desktop, so you can attach it to your own email. Nothing leaves this computer.
          </p>
        </div>
        <button class="o-btn-line" disabled={care.report_saving.value} onClick={() => void save_diagnostics_report()}>
          {care.report_saving.value ? 'Saving…' : 'Save report'}
        </button>
      </div>
      {care.last_report.value ? <p class="care-saved">✓ Saved to {care.last_report.value}</p> : null}
      <p class="set-hint">
        The report contains the app version, your operating system, how big your local store is, and the recent
        activity log. It does <b>not</b> contain your passwords, your subjects, or the text of any email, and every email
        address in the log is replaced with a placeholder, so your contacts' addresses never leave this machine.
      </p>
    </div>
  );
}
