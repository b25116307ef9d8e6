// The user's own details every draft may carry: the name, the booking link and the sending
// addresses. FactGuard counts them as sources, so they are never stripped as invented.
import { get_setting } from '../bridge/commands';
import { K, read_booking_link, read_handoff_from, read_known_facts, read_outreach_from } from '../bridge/stored_keys';
import { shell } from '../shell/state';

export async function own_details(): Promise<string> {
  const read = (key: string) => get_setting(key).catch(() => null);
  const [booking, outreach, handoff] = await Promise.all([read(K.booking_link), read(K.outreach_from), read(K.handoff_from)]);
  return [shell.full_name.value.trim(), read_booking_link(booking), read_outreach_from(outreach), read_handoff_from(handoff)]
    .filter(Boolean)
    .join('\n');
}

/** The user's verified details (setting `known_facts`); empty when unreadable. */
export const known_facts = async (): Promise<string> => read_known_facts(await get_setting(K.known_facts).catch(() => null));
