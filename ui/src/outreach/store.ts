// The desk's one lead list and one sequence list, shared by every agent and outreach screen.
import { signal } from '@preact/signals';
import { list_leads, list_sequences } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { LeadDto, SequenceDto } from '../bridge/records';

export const leads = signal<LeadDto[]>([]);
export const sequences = signal<SequenceDto[]>([]);
export const sequences_error = signal('');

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

/** Reloads the sequences, newest first; a failure is kept as the list's error. */
export async function load_sequences(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const list = await list_sequences();
    sequences.value = Array.isArray(list) ? list : [];
    sequences_error.value = '';
  } catch (e) {
    sequences_error.value = error_text(e);
  }
}
