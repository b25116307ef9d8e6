// The desk's one lead list and one sequence list, shared by every agent and outreach screen.
// The sequences have one load: it fills the list and then hands the list to the watchers that
// read it (reply notices, quiet buyers, pre-drafting), so no screen sees a list they missed.
import { signal } from '@preact/signals';
import { list_leads, list_sequences } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { LeadDto, SequenceDto } from '../bridge/records';
import { seams } from '../shell/seams';

export const leads = signal<LeadDto[]>([]);
export const sequences = signal<SequenceDto[]>([]);
export const sequences_error = signal('');
export const sequences_loading = signal(false);
/** Set after the first load finished, worked or not, so the list can tell "none" from "not yet". */
export const sequences_loaded = signal(false);

/** Reloads the leads; a failure keeps the list that was there. */
export async function load_leads(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const list = await list_leads();
    leads.value = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('TavenoDesk: list_leads —', error_text(e));
  }
}

/**
 * Reloads the sequences, newest first, then runs the after-load watchers over the new list; a
 * failure keeps the old list and sets the list's error.
 */
export async function load_sequences(): Promise<void> {
  if (!is_desktop()) return;
  sequences_loading.value = true;
  try {
    let list: SequenceDto[];
    try {
      const got = await list_sequences();
      list = Array.isArray(got) ? got : [];
    } catch (e) {
      sequences_error.value = error_text(e);
      return;
    }
    sequences.value = list;
    sequences_error.value = '';
    try {
      await seams.after_sequences_loaded(list);
    } catch (e) {
      console.warn('TavenoDesk: after the sequences loaded —', error_text(e));
    }
  } finally {
    sequences_loading.value = false;
    sequences_loaded.value = true;
  }
}
