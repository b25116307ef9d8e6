// The right-hand column of the mail view: the selected message with its actions.
import { report_message_wont_load } from '../care/care_ops';
import { care } from '../care/care_state';
import { useEffect, useState } from 'preact/hooks';
import { READER_FONT_PX, READER_FONT_STACK } from '../bridge/stored_keys';
import type { MessageDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { short_time } from '../lib/time_format';
import { go_to_view } from '../shell/navigation';
import { shell } from '../shell/state';
import { OnboardingChecklist, checklist_steps } from '../onboarding/OnboardingChecklist';
import { account_position } from './cache';
import { folder_label } from './labels';
import { badge_of, load_folder_counts } from './list_ops';
import { MailHtmlView } from './MailHtmlView';
import { ReaderAssistButtons, SummaryBox } from '../assistant/opportunities/ReaderAids';
import { move_open_message, reader_targets, snooze_open_message } from './move_ops';
import {
  add_sender_to_list,
  apply_message_action,
  archive_open_message,
  check_engine_mark,
  conversation_of,
  ensure_selected_body,
  forward,
  hide_from_todos,
  load_thread,
  mark_read_on_open_check,
  move_out_of_spam,
  open_message,
  open_reply_for,
  read_lists,
  save_to_notes,
  unsubscribe_open,
  type ContactList,
} from './reader_ops';
import { has_body, on, ref_key, to_mail_row, type MailRow } from './rows';
import { attachments, type AttachmentEntry } from './attachment_ops';
import { AttachmentPanel, InviteBar } from './ReaderPanels';
import { snooze_options } from './snooze';
import { mail } from './state';
import { reader_zoom } from './texts';
import { Icon } from '../shell/icons';

const IMAGE_NAME = /\.(png|jpe?g|gif|webp|bmp)$/i;

/** The files the attachment panel lists for this message. */
const attachments_of = (m: MessageDto): AttachmentEntry[] => (attachments.key.value === ref_key(m) ? attachments.list.value : []);

function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

function Loading() {
  const s = mail.body_seconds.value;
  return (
    <div class="rd-loading">
      <Spinner /> Loading message…
      {s >= 20 ? (
        <p>Still waiting on your mail server. It's slower than usual, and this will stop on its own if it can't finish.</p>
      ) : s >= 6 ? (
        <p>Fetching this message from your mail server…</p>
      ) : null}
    </div>
  );
}

function Body({ m }: { m: MessageDto }) {
  const size = READER_FONT_PX[shell.reader_font_size.value];
  const err = mail.body_error.value;
  // A message without a body that was not read yet is being read: the reader never claims it
  // unreadable before the store or the server answered.
  if (!has_body(m) && !err && (mail.body_loading.value || mail.body_answered.value !== m.id)) return <Loading />;
  const retry = (
    <button class="o-btn-line" onClick={() => void open_message(m.id)}>
      Retry
    </button>
  );
  const tell = (why: 'error' | 'empty') => (
    <button
      class="o-btn-line"
      title="Sends your diagnostics report: app version, system info and the recent activity log with every address removed. No message content."
      disabled={care.help_sending.value}
      onClick={() => void report_message_wont_load(m.id, why)}
    >
      {care.help_sending.value ? 'Sending…' : 'Tell TavenoDesk'}
    </button>
  );
  if (err)
    return (
      <div class="rd-error" role="alert">
        <p>{err}</p>
        {retry}
        {tell('error')}
      </div>
    );
  if (has_body(m))
    return (
      <MailHtmlView
        html={m.body_html ?? ''}
        text={m.body_text ?? ''}
        fontPx={size}
        zoom={reader_zoom(size)}
        fontFamily={READER_FONT_STACK[shell.reader_font_family.value]}
      />
    );
  const atts = attachments_of(m);
  const images = atts.filter((a) => a.data_b64 && ((a.mime ?? '').startsWith('image/') || IMAGE_NAME.test(a.filename ?? '')));
  if (images.length)
    return (
      <div class="rd-images">
        <p>This email has no text. Its content is an image (common for image-only newsletters and spam). Showing it below.</p>
        {images.map((a, i) => (
          <img
            key={i}
            alt={a.filename ?? ''}
            src={`data:${(a.mime ?? '').startsWith('image/') ? a.mime : 'image/png'};base64,${a.data_b64}`}
          />
        ))}
      </div>
    );
  return (
    <div class="rd-empty-body">
      <p>
        {atts.length === 1
          ? 'TavenoDesk found no readable text in this message. Only the attachment shown above.'
          : atts.length > 1
            ? 'TavenoDesk found no readable text in this message. Only the attachments shown above.'
            : "TavenoDesk couldn't find any readable text in this message. It may be empty, or we may have failed to read its format."}
      </p>
      {retry}
      {tell('empty')}
    </div>
  );
}

function MoveMenu({ m }: { m: MessageDto }) {
  const counts = shell.folder_counts.value[m.account_id];
  useEffect(() => {
    if (!counts) void load_folder_counts();
  }, [m.account_id]);
  const targets = reader_targets(m, counts ?? []);
  if (!targets.length)
    return (
      <div class="submenu" role="menu">
        <p class="menu-note">
          {mail.counts_loading.value
            ? "Loading this mailbox's folders…"
            : "Couldn't list this mailbox's folders. Open it in the sidebar and try again."}
        </p>
      </div>
    );
  return (
    <div class="submenu" role="menu">
      {targets.map((t) => (
        <button key={t.name} role="menuitem" onClick={() => void move_open_message(t.name, t.label)}>
          {t.label}
        </button>
      ))}
    </div>
  );
}

function SnoozeMenu() {
  const now = clock().now();
  return (
    <div class="submenu" role="menu">
      {snooze_options(now).map((o) => (
        <button key={o.label} role="menuitem" onClick={() => void snooze_open_message(o.at_ms)}>
          <span>{o.label}</span> <span class="menu-time">{short_time(o.at_ms / 1000, now)}</span>
        </button>
      ))}
    </div>
  );
}

function ListMenu({ m }: { m: MessageDto }) {
  const [lists, set_lists] = useState<ContactList[] | null>(null);
  const [name, set_name] = useState('');
  const reload = () => void read_lists().then(set_lists);
  useEffect(reload, []);
  const create = async () => {
    if (!name.trim()) return;
    const n = name;
    set_name('');
    await add_sender_to_list(m.id, null, n);
    reload();
  };
  return (
    <div class="submenu" role="menu">
      <div class="menu-new">
        <input
          placeholder="New list…"
          value={name}
          onInput={(e) => set_name((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Enter' && void create()}
        />
        <button aria-label="Create list and add" disabled={!name.trim()} onClick={() => void create()}>
          <Icon name="plus" size={14} />
        </button>
      </div>
      {lists && lists.length ? (
        lists.map((l) => (
          <button key={l.id} role="menuitem" onClick={() => void add_sender_to_list(m.id, l.id).then(reload)}>
            {l.name}
          </button>
        ))
      ) : (
        <p class="menu-note">No lists yet. Type a name above to make one.</p>
      )}
    </div>
  );
}

function MoreMenu({ m }: { m: MessageDto }) {
  const sub = mail.submenu.value;
  const plain = (run: () => void) => () => {
    mail.more_open.value = false;
    mail.submenu.value = null;
    run();
  };
  const open_sub = (k: 'move' | 'snooze' | 'list') => () => (mail.submenu.value = sub === k ? null : k);
  return (
    <div class="menu rd-more" role="menu">
      <button role="menuitem" onClick={plain(() => (shell.reader_wide.value = !shell.reader_wide.value))}>
        {shell.reader_wide.value ? 'Back to the list' : 'Widen the message'}
      </button>
      <hr />
      <button role="menuitem" onClick={plain(() => void apply_message_action(m.id, on(m.flagged) ? 'unstar' : 'star'))}>
        {on(m.flagged) ? 'Remove star' : 'Star'}
      </button>
      <button role="menuitem" onClick={plain(() => void apply_message_action(m.id, on(m.seen) ? 'unread' : 'read'))}>
        {on(m.seen) ? 'Mark unread' : 'Mark read'}
      </button>
      <button role="menuitem" onClick={plain(() => void save_to_notes(m.id))}>
        Save to Notes
      </button>
      <button role="menuitem" aria-haspopup="menu" onClick={open_sub('list')}>
        Add sender to a list…
      </button>
      {sub === 'list' ? <ListMenu m={m} /> : null}
      <button role="menuitem" aria-haspopup="menu" onClick={open_sub('move')}>
        Move to…
      </button>
      {sub === 'move' ? <MoveMenu m={m} /> : null}
      <button role="menuitem" aria-haspopup="menu" onClick={open_sub('snooze')}>
        Snooze until…
      </button>
      {sub === 'snooze' ? <SnoozeMenu /> : null}
      <hr />
      {m.unsubscribe && m.unsubscribe.trim() ? (
        <button role="menuitem" disabled={mail.unsubscribing.value} onClick={plain(() => void unsubscribe_open(m.id))}>
          {mail.unsubscribing.value ? 'Unsubscribing…' : 'Unsubscribe'}
        </button>
      ) : null}
      <button role="menuitem" onClick={plain(() => void apply_message_action(m.id, 'spam'))}>
        Mark as spam
      </button>
      <button role="menuitem" onClick={plain(() => void apply_message_action(m.id, 'delete'))}>
        Delete
      </button>
    </div>
  );
}

function Conversation({ m, shown }: { m: MessageDto; shown: readonly MailRow[] }) {
  const rows = conversation_of(m, shown);
  if (rows.length < 2) return null;
  const now = clock().now();
  return (
    <div class="rd-thread">
      <div class="rd-thread-head">{rows.length} messages in this conversation</div>
      {rows.map((t) => (
        <button
          key={t.id}
          class={'rd-thread-row' + (t.id === m.id ? ' selected' : '')}
          onClick={() => void open_message(t.id)}
        >
          <span class="dot" style={{ background: to_mail_row(t, account_position(t.account_id), now).dot, opacity: on(t.seen) ? 0.4 : 1 }} />
          <bdi class="rd-thread-name" dir="auto">
            {t.name || t.from_addr}
          </bdi>
          <span class="rd-thread-time">{short_time(t.date_ts, now)}</span>
        </button>
      ))}
    </div>
  );
}

function Placeholder() {
  const s = shell;
  // The voice profile, leads and sent touches join the checklist's inputs with their screens.
  const checklist = {
    mailboxes: s.accounts.value.length,
    voiceTrainedAt: null,
    buyers: 0,
    approvedSends: 0,
    onAddInbox: () => (s.add_inbox_open.value = true),
    onOpenAgents: () => go_to_view('agents'),
    onOpenDrafts: () => go_to_view('agents'),
  };
  if (s.initial_load_done.value && checklist_steps(checklist).some((st) => !st.done))
    return (
      <div class="rd-placeholder">
        <OnboardingChecklist {...checklist} />
      </div>
    );
  if (s.load_error.value)
    return (
      <div class="rd-placeholder">
        <h2>Your mail could not be read</h2>
        <p>Something went wrong at our end, so this is not an empty inbox. Your mail is untouched, and nothing has been sent or deleted.</p>
      </div>
    );
  return (
    <div class="rd-placeholder">
      <h2>Inbox is empty</h2>
      <p>Nothing synced here yet. New mail will appear automatically.</p>
    </div>
  );
}

export function Reader({ shown }: { shown: readonly MailRow[] }) {
  const s = shell;
  const id = s.selected_id.value;
  const m = id != null ? s.messages.value[id] : undefined;
  useEffect(ensure_selected_body, [id, m != null]);
  useEffect(() => {
    mark_read_on_open_check();
    if (m) {
      check_engine_mark(m);
      if (mail.group_threads.value && m.thread_key && m.account_id) load_thread(m.account_id, m.thread_key, m.id);
    }
  }, [id, m?.seen, m?.thread_key, mail.mark_read_on_open.value]);
  if (id == null) return <Placeholder />;
  if (!m)
    return (
      <div class="reader">
        <p>This message isn't loaded yet.</p>
        <button class="o-btn-line" onClick={() => void open_message(id)}>
          Load it
        </button>
      </div>
    );
  const now = clock().now();
  const row = shown.find((r) => r.id === id) ?? to_mail_row(m, account_position(m.account_id), now);
  const badge = badge_of(row);
  const view = s.view.value;
  const label = folder_label({ name: m.folder });
  const account = s.accounts.value.find((a) => a.id === m.account_id);
  const agent = s.agent_name.value;
  const mark = m.message_id ? mail.engine_marks.value[m.message_id] : undefined;
  return (
    <div class="reader" data-message-id={m.id}>
      <header class="rd-head">
        <h1 class="rd-subject" title={m.subject}>
          <bdi dir="auto">{m.subject || '(no subject)'}</bdi>
          {badge ? (
            <span class={'badge ' + badge.cls} title={badge.label}>
              <Icon name={badge.icon} size={12} /> {badge.label}
            </span>
          ) : null}
          {on(m.answered) ? (
            <span class="rd-replied" title="You replied to this">
              ↩ Replied
            </span>
          ) : null}
          {mark !== undefined && mark !== false ? (
            <span
              class="rd-engine"
              title={mark.length ? `TavenoEngine marked ${mark.join(', ')} as sent` : 'TavenoEngine recorded this email'}
            >
              Recorded in TavenoEngine
            </span>
          ) : null}
        </h1>
        <div class="rd-where">
          <span class="dot" style={{ background: row.dot }} /> {m.from_addr}
          {label !== 'Inbox' ? (
            <span class="rd-folder" title="The folder and mailbox this email is in">
              {' '}
              In {label} · {account?.email ?? ''}
            </span>
          ) : null}
        </div>
        <div class="rd-buttons">
          {view === 'todos' ? (
            <button class="o-btn-line" title="Not my work. Remove from to-dos, keep unread in the inbox" onClick={() => void hide_from_todos(m.id)}>
              ✓ Not a to-do
            </button>
          ) : null}
          {view === 'spam' ? (
            <>
              <button
                class="o-btn-line"
                title={`Not spam. Move to inbox and teach ${agent} this sender isn't junk`}
                onClick={() => void move_out_of_spam(m.id, true)}
              >
                ✓ Not spam
              </button>
              <button class="o-btn-line" title={`Move to inbox (just relocate, don't train ${agent})`} onClick={() => void move_out_of_spam(m.id, false)}>
                Move to inbox
              </button>
            </>
          ) : null}
          {view !== 'spam' && (label === 'Trash' || label === 'Spam') ? (
            <button class="o-btn-line" title="Put this email back in the inbox of its mailbox" onClick={() => void move_open_message('INBOX', 'Inbox')}>
              Move to inbox
            </button>
          ) : null}
          <ReaderAssistButtons m={m} shown={shown} />
          <button class="o-btn-line" title="Reply" onClick={() => void open_reply_for(m.id, 'reply')}>
            Reply
          </button>
          {view !== 'sent' ? (
            <button class="o-btn-line" title="Reply all" onClick={() => void open_reply_for(m.id, 'reply_all')}>
              Reply all
            </button>
          ) : null}
          <button class="o-btn-line" title="Forward" disabled={mail.forwarding.value} onClick={() => void forward(m.id)}>
            Forward
          </button>
          {view !== 'spam' && view !== 'sent' ? (
            <button class="o-btn-line" title="Archive" onClick={() => void archive_open_message(m.id)}>
              Archive
            </button>
          ) : null}
          <span class="rd-more-wrap">
            <button
              class="o-btn-line"
              title="More actions"
              aria-haspopup="menu"
              aria-expanded={mail.more_open.value}
              onClick={() => {
                mail.submenu.value = null;
                mail.more_open.value = !mail.more_open.value;
              }}
            >
              ⋯
            </button>
            {mail.more_open.value ? <MoreMenu m={m} /> : null}
          </span>
        </div>
      </header>
      <Conversation m={m} shown={shown} />
      <section class="rd-body">
        <div class="rd-from">
          <span class="avatar">{row.initials}</span>
          <div>
            <b>
              <bdi dir="auto">{m.name || m.from_addr}</bdi>
            </b>{' '}
            · {short_time(m.date_ts, now)}
            <div class="rd-to">
              {m.to_addrs ? <span>To {m.to_addrs}</span> : null}
              {m.cc ? <span> Cc {m.cc}</span> : null}
            </div>
          </div>
        </div>
        <InviteBar m={m} />
        <SummaryBox m={m} />
        <AttachmentPanel m={m} />
        <Body m={m} />
      </section>
    </div>
  );
}
