// The page's side of the desk's care of itself: the update check (update_install.ts installs),
// backups and restores, help requests and reports, quitting and restarting. The backend does the
// work.
import {
  backup_folder,
  check_update,
  clear_backup_folder,
  export_data,
  get_setting,
  pick_backup,
  pick_backup_folder,
  relaunch,
  save_diagnostics,
  send_diagnostics,
  set_setting,
  stage_restore,
  taveno_quit,
  taveno_restart,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import { K, read_update_seen_version } from '../bridge/stored_keys';
import { clock, type TimerHandle } from '../lib/clock';
import { notify_new_version } from '../notices/desktop';
import { clear_notice_kind, post_notice } from '../notices/notices';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { as_it_came, failed } from './care_errors';
import { care } from './care_state';
import { backup_place, latest_version_text, wont_load_note } from './care_texts';

export const RELAUNCH_DELAY_MS = 1800;
export const QUIT_ARM_MS = 8000;
const RESTORE_ERROR_MS = 9000;

/** The seen version and the backup folder, read at start. */
export async function load_update_settings(): Promise<void> {
  if (!is_desktop()) return;
  const [seen, folder] = await Promise.allSettled([get_setting(K.update_seen_version), backup_folder()]);
  if (seen.status === 'fulfilled') shell.update_seen_version.value = read_update_seen_version(seen.value);
  if (folder.status === 'fulfilled') care.backup_folder.value = folder.value || null;
}

// ---- updates ----

export async function check_for_updates(manual = false): Promise<void> {
  if (!is_desktop() || care.update_checking.value) return;
  care.update_checking.value = true;
  try {
    const answer = await check_update();
    const info = answer && answer.version ? answer : null;
    shell.update.value = info;
    care.update_checked_at.value = clock().now();
    care.update_error.value = '';
    if (info && info.version !== shell.update_seen_version.value) {
      await shell.notices_loaded;
      const id = 'update-' + info.version;
      const known = shell.notices.value.some((n) => n.id === id);
      await post_notice({
        id,
        kind: 'update',
        title: `Version ${info.version} is ready`,
        body: 'Restart to install it. Nothing you are working on is lost, and it takes a few seconds.',
        actionLabel: 'Restart and update',
        action: 'install-update',
      });
      if (!known) await notify_new_version(info.version);
    } else {
      await clear_notice_kind('update');
    }
    if (manual && !info) show_toast('ok', latest_version_text(shell.app_version.value));
  } catch (e) {
    failed('update check')(e);
    care.update_error.value = error_text(e);
    if (manual) show_toast('err', "Couldn't check for updates just now.");
  } finally {
    care.update_checking.value = false;
  }
}

/** The "Updates" heading came into view: the waiting version counts as seen. */
export function mark_update_seen(): void {
  const info = shell.update.value;
  if (!info?.version || info.version === shell.update_seen_version.value) return;
  shell.update_seen_version.value = info.version;
  if (is_desktop()) void set_setting(K.update_seen_version, info.version).catch(() => undefined);
}

// ---- backups and restores ----

export async function save_backup(): Promise<void> {
  if (care.backup_saving.value) return;
  care.backup_saving.value = true;
  try {
    care.last_backup.value = await export_data();
    show_toast('ok', `Backup saved to ${backup_place(care.backup_folder.value)} ✓`);
  } catch (e) {
    failed('backup')(e);
    show_toast('err', as_it_came(e));
  } finally {
    care.backup_saving.value = false;
  }
}

export async function choose_backup_folder(): Promise<void> {
  try {
    const folder = await pick_backup_folder();
    if (!folder) return;
    care.backup_folder.value = folder;
    show_toast('ok', 'Backups will be saved there ✓');
  } catch (e) {
    show_toast('err', error_text(e));
  }
}

export async function reset_backup_folder(): Promise<void> {
  try {
    await clear_backup_folder();
    care.backup_folder.value = null;
    show_toast('ok', 'Backups go to your Desktop again ✓');
  } catch (e) {
    show_toast('err', error_text(e));
  }
}

export async function choose_backup(): Promise<void> {
  if (care.restore_busy.value) return;
  care.restore_busy.value = true;
  try {
    const info = await pick_backup();
    if (info) care.restore.value = info;
  } catch (e) {
    show_toast('err', error_text(e), RESTORE_ERROR_MS);
  } finally {
    care.restore_busy.value = false;
  }
}

export function forget_backup(): void {
  care.restore.value = null;
}

/**
 * Stages the chosen backup and restarts into it. A relaunch that fails leaves the staged file for
 * the next start and the card ready for another press, so the user is never left waiting.
 */
export async function restore_backup(): Promise<void> {
  const info = care.restore.value;
  if (!info || care.restore_busy.value) return;
  care.restore_busy.value = true;
  try {
    await stage_restore(info.path);
  } catch (e) {
    show_toast('err', error_text(e), RESTORE_ERROR_MS);
    care.restore_busy.value = false;
    return;
  }
  show_toast('ok', 'Backup ready. TavenoDesk will close and reopen with your mail in place.');
  clock().set_timeout(() => {
    relaunch().catch((e) => {
      failed('relaunch')(e);
      show_toast('err', error_text(e), RESTORE_ERROR_MS);
      care.restore_busy.value = false;
    });
  }, RELAUNCH_DELAY_MS);
}

// ---- help and reports ----

export async function send_help_request(): Promise<void> {
  if (care.help_sending.value) return;
  care.help_sending.value = true;
  try {
    await send_diagnostics(care.help_email.value, care.help_note.value);
    care.help_sent.value = true;
    care.help_note.value = '';
    show_toast('ok', 'Sent to TavenoDesk support ✓. Thank you, this is how the app gets fixed.');
  } catch (e) {
    failed('help request')(e);
    show_toast('err', as_it_came(e));
  } finally {
    care.help_sending.value = false;
  }
}

/** The reader's "Tell TavenoDesk": the help form's email and sending flag, a note about the message. */
export async function report_message_wont_load(id: number, reason: 'error' | 'empty'): Promise<void> {
  if (care.help_sending.value) return;
  const note = wont_load_note(id, reason, shell.messages.value[id]);
  care.help_sending.value = true;
  try {
    await send_diagnostics(care.help_email.value, note);
    show_toast('ok', 'Reported to TavenoDesk ✓. Thank you, this is how it gets fixed.');
  } catch (e) {
    show_toast('err', error_text(e));
  } finally {
    care.help_sending.value = false;
  }
}

export async function save_diagnostics_report(): Promise<void> {
  if (care.report_saving.value) return;
  care.report_saving.value = true;
  try {
    care.last_report.value = await save_diagnostics();
    show_toast('ok', 'Diagnostics saved to your Desktop ✓');
  } catch (e) {
    failed('save report')(e);
    show_toast('err', `Couldn't save the report: ${error_text(e)}`);
  } finally {
    care.report_saving.value = false;
  }
}

// ---- quit and restart ----

let disarm: TimerHandle | null = null;

/** The first press arms the button for 8 s; a press while armed quits. */
export async function quit_app(): Promise<void> {
  if (!care.quit_armed.value) {
    care.quit_armed.value = true;
    disarm = clock().set_timeout(() => {
      disarm = null;
      care.quit_armed.value = false;
    }, QUIT_ARM_MS);
    return;
  }
  if (disarm != null) clock().clear_timeout(disarm);
  disarm = null;
  try {
    await taveno_quit();
  } catch (e) {
    care.quit_armed.value = false;
    show_toast('err', error_text(e));
  }
}

export async function restart_app(): Promise<void> {
  if (care.restarting.value) return;
  care.restarting.value = true;
  try {
    await taveno_restart();
  } catch (e) {
    care.restarting.value = false;
    show_toast('err', error_text(e));
  }
}
