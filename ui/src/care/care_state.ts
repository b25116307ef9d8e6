// The care screens' own state, as signals. The update answer and the seen version live in the
// shell's state, which the sidebar and the notices read too.
import { signal } from '@preact/signals';
import type { BackupInfo } from '../bridge/records';

function make_care_state() {
  return {
    update_checking: signal(false),
    update_installing: signal(false),
    /** Milliseconds of the last successful check; 0 = none yet. */
    update_checked_at: signal(0),
    update_error: signal(''),
    /** Null: backups go to the Desktop. */
    backup_folder: signal<string | null>(null),
    last_backup: signal<string | null>(null),
    backup_saving: signal(false),
    restore: signal<BackupInfo | null>(null),
    restore_busy: signal(false),
    help_note: signal(''),
    help_email: signal(''),
    help_sending: signal(false),
    help_sent: signal(false),
    last_report: signal<string | null>(null),
    report_saving: signal(false),
    quit_armed: signal(false),
    restarting: signal(false),
  };
}

export type CareState = ReturnType<typeof make_care_state>;
export let care: CareState = make_care_state();

export function reset_care_state(): CareState {
  care = make_care_state();
  return care;
}
