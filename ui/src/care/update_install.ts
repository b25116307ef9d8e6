// Installing the waiting update, one install at a time: the backend downloads it, checks it and
// restarts the desk. Kept apart from the update check in care_ops.ts, which posts the "Restart and
// update" notice: the notification centre calls this, so neither module imports the other back.
import { install_update } from '../bridge/commands';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { as_it_came, failed } from './care_errors';
import { care } from './care_state';

export async function install_update_now(): Promise<void> {
  if (care.update_installing.value || !shell.update.value) return;
  care.update_installing.value = true;
  show_toast('ok', "Downloading the update. The app will restart when it's ready.");
  try {
    await install_update();
  } catch (e) {
    failed('install update')(e);
    show_toast('err', `Couldn't install the update: ${as_it_came(e)}`);
    care.update_installing.value = false;
  }
}
