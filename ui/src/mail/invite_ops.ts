// The invite bar's work for the shown message: reading its meeting invitation and sending the
// user's answer, one at a time, then taking the invitation off the to-dos.
import { signal } from '@preact/signals';
import { hide_from_todo, mark_read, message_invite, rsvp_invite } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import type { InviteInfo, MessageDto } from '../bridge/records';
import { show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { ignore, log, patch, refresh_unread_count, warn } from './cache';
import { on, ref_key } from './rows';
import { mail } from './state';

export type Decision = 'accept' | 'tentative' | 'decline';
const ANSWERS: Record<Decision, string> = { accept: 'Accepted', tentative: 'Tentative', decline: 'Declined' };

function make_state() {
  return {
    key: signal<string | null>(null),
    info: signal<InviteInfo | null>(null),
    busy: signal(false),
    answer: signal<string | null>(null),
  };
}
export let invite = make_state();

export function reset_invite(): void {
  invite = make_state();
}

/** Follows the reader: a message with the invite flag reads its invitation once per message. */
export function show_invite(m: MessageDto | undefined): void {
  const key = m && on(m.invite) ? ref_key(m) : null;
  if (key === invite.key.value) return;
  invite.key.value = key;
  invite.info.value = null;
  invite.busy.value = false;
  invite.answer.value = null;
  if (!m || key === null) return;
  message_invite(m.account_id, m.folder, m.uid).then(
    (info) => {
      if (invite.key.value !== key || !info || typeof info !== 'object') return;
      invite.info.value = { summary: String(info.summary ?? ''), organizer: String(info.organizer ?? '') };
    },
    warn('invite'),
  );
}

export async function answer_invite(m: MessageDto, decision: Decision): Promise<void> {
  const key = ref_key(m);
  if (invite.busy.value || invite.key.value !== key) return;
  invite.busy.value = true;
  try {
    await rsvp_invite(m.account_id, m.folder, m.uid, decision);
  } catch (e) {
    if (invite.key.value === key) invite.busy.value = false;
    show_toast('err', "Couldn't send your RSVP: " + error_text(e));
    return;
  }
  const answer = ANSWERS[decision];
  if (invite.key.value === key) {
    invite.answer.value = answer;
    invite.busy.value = false;
  }
  if (decision === 'decline') show_toast('ok', `${answer}, your reply was sent to the organiser ✓`);
  else {
    void seams.reload_calendar().catch(ignore);
    show_toast('ok', `${answer}. In your calendar, and your reply is on its way ✓`);
  }
  const now = shell.messages.value[m.id] ?? m;
  if (!on(now.seen)) {
    patch(m.id, { seen: true });
    void refresh_unread_count();
    mark_read(m.account_id, m.folder, m.uid, true).catch((e: unknown) => log('rsvp markRead failed: ' + error_text(e)));
  }
  try {
    await hide_from_todo(m.account_id, m.folder, m.uid, m.message_id || null);
    mail.hidden.value = new Set([...mail.hidden.value, key]);
  } catch (e) {
    log('rsvp: could not clear the to-do: ' + error_text(e));
  }
}
