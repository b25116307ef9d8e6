// The reader's two panels about what a message carries besides its text: the meeting invite bar
// and the attachment panel.
import { useEffect } from 'preact/hooks';
import type { MessageDto } from '../bridge/records';
import { Icon } from '../shell/icons';
import { shell } from '../shell/state';
import { attachments, save_all, save_one, show_attachments } from './attachment_ops';
import { attachment_icon, attachment_note, attachment_title, attachments_heading, grade, size_text } from './attachments';
import { answer_invite, invite, show_invite } from './invite_ops';
import { has_body } from './rows';
import { mail } from './state';
import '../styles/views.css';

export function InviteBar({ m }: { m: MessageDto }) {
  useEffect(() => show_invite(m), [m.account_id, m.folder, m.uid, m.invite]);
  const info = invite.info.value;
  if (!info) return null;
  const busy = invite.busy.value;
  const answer = invite.answer.value;
  return (
    <div class="invite-bar" role="group" aria-label="Meeting invitation">
      <Icon name="calendar" />
      <div class="invite-text">
        <b>Meeting invitation</b>
        <span>
          {info.summary} · from {info.organizer}
        </span>
      </div>
      {answer ? (
        <span class="invite-done">{answer} · reply sent ✓</span>
      ) : (
        <div class="invite-actions">
          <button class="o-btn-ink" disabled={busy} onClick={() => void answer_invite(m, 'accept')}>
            Accept
          </button>
          <button class="o-btn-line" disabled={busy} onClick={() => void answer_invite(m, 'tentative')}>
            Maybe
          </button>
          <button class="o-btn-line" disabled={busy} onClick={() => void answer_invite(m, 'decline')}>
            Decline
          </button>
        </div>
      )}
    </div>
  );
}

export function AttachmentPanel({ m }: { m: MessageDto }) {
  const body_loading = mail.body_loading.value && !has_body(m);
  useEffect(() => show_attachments(m, body_loading), [m.account_id, m.folder, m.uid, body_loading, m.attachments_meta]);
  const a = attachments;
  const list = a.list.value;
  const loading = a.loading.value;
  const error = a.error.value;
  const note = a.note.value;
  const expected = a.expected.value;
  if (!list.length && !loading && !error && !expected) return null;
  const agent = shell.agent_name.value;
  const risks = list.map((x) => grade(x.filename).risk);
  return (
    <div class="att-panel" aria-label="Attachments">
      <div class="att-head">
        <span class="att-title">
          <Icon name="paperclip" size={14} /> {attachments_heading(list.length)}
        </span>
        {loading ? <span class="att-checking">checking…</span> : null}
        {list.length >= 2 ? (
          <button class="o-btn-line att-all" disabled={a.saving_all.value} onClick={() => void save_all()}>
            {a.saving_all.value ? 'Saving…' : `↓ Save all (${list.length})`}
          </button>
        ) : null}
      </div>
      <div class="att-list">
        {list.map((x, i) => {
          const saving = a.saving.value === i;
          const note_text = attachment_note(x.filename, x.size, saving, agent);
          return (
            <button
              key={i}
              class={'att-file risk-' + risks[i]}
              title={attachment_title(x.filename, agent)}
              disabled={saving}
              onClick={() => void save_one(i)}
            >
              <span class="att-icon">
                <Icon name={attachment_icon(x.filename, x.mime)} size={14} />
              </span>
              <bdi class="att-name" dir="auto">{x.filename}</bdi>
              <span class="att-size">{size_text(x.size)}</span>
              {note_text ? <span class="att-note">{note_text}</span> : null}
              <span class="att-save">↓ Save</span>
            </button>
          );
        })}
      </div>
      {risks.includes('high') ? (
        <p class="att-warn high">
          <Icon name="ban" size={14} /> <b>{agent} flagged a high-risk attachment.</b> One of these files can run code on your computer, which is the top way
          ransomware and trojans get in. Don't open it unless you were personally expecting this exact file from this sender.
        </p>
      ) : risks.includes('medium') ? (
        <p class="att-warn">
          <Icon name="alert" size={14} /> <b>{agent}:</b> an attachment here (archive, web page, or macro-enabled Office file) can hide code or lead to a
          phishing page. Open it only if you were expecting it.
        </p>
      ) : null}
      {error ? (
        <p class="att-error" role="alert">
          {error}
        </p>
      ) : note ? (
        <p class="att-note-line">{note}</p>
      ) : !loading && !list.length && expected ? (
        <p class="att-missing">
          TavenoDesk saw an attachment on this message when it was synced, and the server returned none just now. Press Refresh; if
          it is still missing, open the message in your mail provider.
        </p>
      ) : null}
    </div>
  );
}
