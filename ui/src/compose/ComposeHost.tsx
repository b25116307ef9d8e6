// The open compose windows, in stacking order, wired to the page's accounts and the host's work.
import { provide, seams } from '../shell/seams';
import { shell } from '../shell/state';
import { ComposeWindow } from './ComposeWindow';
import {
  close_slot,
  compose,
  load_aliases,
  load_contacts,
  load_drafts,
  load_outbox,
  load_signatures,
  open_new,
  open_reply,
  raise_slot,
  schedule,
  signature_for,
  slot_draft_changed,
  submit,
} from './host';

const earlier_start_data = seams.load_start_data;
provide({
  open_compose: open_new,
  open_reply,
  load_signatures: () => Promise.all([load_signatures(), load_contacts()]).then(() => undefined),
  load_drafts,
  load_outbox,
  load_start_data: () => Promise.all([earlier_start_data(), load_aliases()]).then(() => undefined),
});

export function ComposeHost() {
  const slots = shell.compose_windows.value;
  const accounts = shell.accounts.value;
  const aliases = compose.aliases.value;
  const contacts = compose.contacts.value;
  compose.signatures.value;
  return (
    <>
      <datalist id="tv-contacts">
        {contacts.map((c) => (
          <option key={c} value={c} />
        ))}
      </datalist>
      {slots.map((slot, pos) => (
        <ComposeWindow
          key={slot.id}
          slot={slot}
          stackIndex={slots.length - 1 - pos}
          stackCount={slots.length}
          accounts={accounts}
          aliases={aliases}
          contacts={contacts}
          signatureFor={signature_for}
          onClose={() => close_slot(slot.id)}
          onSubmit={(input, log, individual, draft) => submit(slot.id, slot.replyTarget, input, log, individual, draft)}
          onSchedule={(input, at, log, draft) => void schedule(slot.id, slot.replyTarget, input, at, log, draft)}
          onDraftId={(id) => slot_draft_changed(slot.id, id)}
          onDraftsChanged={() => void load_drafts()}
          onFocusPanel={() => raise_slot(slot.id)}
        />
      ))}
    </>
  );
}
