// The daily sending cap: one number for every sending address, set from Home and from an agent's
// tuning tab, enforced by the backend's sequence engine. 40 until the setting is read.
import { signal } from '@preact/signals';
import { get_setting, set_setting } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import { DEFAULT_DAILY_CAP, K, clamp_daily_cap, read_outreach_daily_cap } from '../bridge/stored_keys';
import { show_toast } from '../shell/navigation';
import { provide } from '../shell/seams';

export const daily_cap = signal(DEFAULT_DAILY_CAP);

export async function load_daily_cap(): Promise<void> {
  if (!is_desktop()) return;
  try {
    daily_cap.value = read_outreach_daily_cap(await get_setting(K.outreach_daily_cap));
  } catch {
    // the cap on screen stays
  }
}

/** What a typed entry stores: rounded, within 1..500; blank or not a number counts as 0. */
export function daily_cap_of(entry: number | string): number {
  const n = typeof entry === 'number' ? entry : entry.trim() === '' ? 0 : Number(entry);
  return clamp_daily_cap(Number.isNaN(n) ? 0 : n);
}

export async function set_daily_cap(entry: number | string): Promise<void> {
  const n = daily_cap_of(entry);
  daily_cap.value = n;
  try {
    await set_setting(K.outreach_daily_cap, String(n));
  } catch (e) {
    show_toast('err', error_text(e));
  }
}

/** A cap field's change: stores the entry and shows what was stored. Typing 900 over a cap of 500
 *  stores 500 again, which leaves the signal as it was and would leave 900 in the field. */
export function cap_field_changed(ev: Event): void {
  const field = ev.currentTarget as HTMLInputElement;
  const n = daily_cap_of(field.value);
  field.value = String(n);
  void set_daily_cap(n);
}

provide({ load_daily_cap });
