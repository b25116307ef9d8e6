import { useRef, useState } from 'preact/hooks';
import { set_setting } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import { local_number } from '../lib/plural';
import { UpdateButton } from '../care/CareCards';
import { Bell, NotificationsPanel } from '../notices/NotificationsPanel';
import { TipDot } from '../notices/TipBubble';
import { account_colour, initials } from './display';
import { Icon } from './icons';
import {
  compose_account,
  go_to_view,
  open_assistant_page,
  open_settings,
  pick_mail_item,
} from './navigation';
import { seams } from './seams';
import { found_badge, found_tooltip, sidebar_accounts } from './sidebar_rows';
import { shell } from './state';

interface NavItem {
  id: string;
  icon: string;
  label: string;
}
export const MAIL_ITEMS: NavItem[] = [
  { id: 'todos', icon: 'checklist', label: 'To-dos' },
  { id: 'mail', icon: 'inbox', label: 'Inbox' },
  { id: 'sent', icon: 'send', label: 'Sent' },
  { id: 'drafts', icon: 'file', label: 'Drafts' },
  { id: 'spam', icon: 'shield', label: 'Spam' },
  { id: 'cal', icon: 'calendar', label: 'Calendar' },
];
export const GROW_ITEMS: NavItem[] = [
  { id: 'home', icon: 'send', label: 'Home' },
  { id: 'agents', icon: 'layers', label: 'Agents' },
  { id: 'opportunities', icon: 'target', label: 'Opportunities' },
];

function mail_badge(id: string): number {
  switch (id) {
    case 'mail':
      return shell.inbox_unread.value;
    case 'todos':
      return shell.todo_count.value;
    case 'drafts':
      return shell.drafts_count.value;
    case 'spam':
      return shell.spam_count.value;
  }
  return 0;
}

const on_enter = (fn: () => void) => (ev: KeyboardEvent) => {
  if (ev.key === 'Enter') {
    ev.preventDefault();
    fn();
  }
};

function AccountRows() {
  const s = shell;
  const statuses = s.sync_status.value;
  const counts = s.folder_counts.value;
  const rows = s.accounts.value.map((a, i) => {
    const inbox = counts[a.id]?.find((f) => f.name.toUpperCase() === 'INBOX');
    return { ...a, colour: account_colour(i), unread: inbox ? inbox.unread : a.unread };
  });
  const list = sidebar_accounts(rows, s.account_filter.value, s.show_all_accounts.value);
  const fv = s.folder_view.value;
  return (
    <div class="acct-list">
      {list.rows.map((a) => {
        const status = statuses[a.id];
        const open = s.expanded.value.has(a.id);
        const active = s.account_filter.value === a.id && s.view.value === 'mail' && (fv?.folder ?? 'INBOX') === 'INBOX';
        const folders = counts[a.id];
        const activate = () => {
          if (a.id > 0) seams.open_account_inbox(a.id);
        };
        return (
          <div key={a.id}>
            <div
              class={'acct-row' + (active ? ' active' : '')}
              role="button"
              tabIndex={0}
              data-account={a.id}
              onClick={activate}
              onKeyDown={on_enter(activate)}
            >
              {a.id > 0 ? (
                <button
                  class="acct-chev"
                  title="Show folders"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    seams.toggle_account_folders(a.id);
                  }}
                >
                  {open ? '▾' : '▸'}
                </button>
              ) : (
                <span class="acct-chev" />
              )}
              {status && !status.ok ? (
                <span class="acct-warn" title={seams.account_trouble_text(status.message)}>
                  !
                </span>
              ) : (
                <span class="acct-dot" style={{ background: a.colour }} title={status?.message ?? ''} />
              )}
              <span class="acct-name">{a.name}</span>
              {a.unread > 0 ? <span class="acct-unread">{local_number(a.unread)}</span> : null}
            </div>
            {open ? (
              <div class="acct-folders">
                {folders ? (
                  folders.map((f) => {
                    const f_active = fv
                      ? fv.account_id === a.id && fv.folder === f.name
                      : f.name.toUpperCase() === 'INBOX' && s.account_filter.value === a.id;
                    const go = () => seams.open_folder(a.id, f.name, f.name);
                    return (
                      <div
                        key={f.name}
                        class={'folder-row' + (f_active ? ' active' : '')}
                        role="button"
                        tabIndex={0}
                        title={`${f.name} · ${f.total} total`}
                        onClick={go}
                        onKeyDown={on_enter(go)}
                      >
                        <span class="nav-label">{f.name}</span>
                        {f.unread > 0 ? <span class="acct-unread">{local_number(f.unread)}</span> : null}
                        <span class="nav-badge">{local_number(f.total)}</span>
                      </div>
                    );
                  })
                ) : (
                  <div class="folder-loading">Loading folders…</div>
                )}
              </div>
            ) : null}
          </div>
        );
      })}
      {list.button ? (
        <button class="acct-more" onClick={() => (s.show_all_accounts.value = !s.show_all_accounts.value)}>
          {list.button}
        </button>
      ) : null}
    </div>
  );
}

function UserBlock() {
  const s = shell;
  const [editing, set_editing] = useState(false);
  const [draft, set_draft] = useState('');
  // The field closes once: Enter saves, Escape cancels, and the blur that follows either is ignored.
  const open_edit = useRef(false);
  const close = (save: boolean) => {
    if (!open_edit.current) return;
    open_edit.current = false;
    set_editing(false);
    if (!save) return;
    const name = draft.trim();
    s.full_name.value = name;
    if (is_desktop()) void set_setting('full_name', name).catch(() => undefined);
  };
  return (
    <div class="sb-user">
      <UpdateButton />
      <div class="user-row">
        <div class="avatar">
          {s.profile_photo.value ? (
            <img src={s.profile_photo.value} alt="" />
          ) : s.full_name.value ? (
            initials(s.full_name.value)
          ) : (
            <Icon name="plus" size={14} />
          )}
        </div>
        <div class="user-text">
          {editing ? (
            <input
              class="user-name-input"
              placeholder="Your full name"
              value={draft}
              ref={(el) => el?.focus()}
              onInput={(ev) => set_draft((ev.target as HTMLInputElement).value)}
              onKeyDown={(ev) => {
                if (ev.key === 'Enter') close(true);
                else if (ev.key === 'Escape') close(false);
              }}
              onBlur={() => close(true)}
            />
          ) : (
            <button
              class="user-name"
              title="Edit your name"
              onClick={() => {
                set_draft(s.full_name.value);
                open_edit.current = true;
                set_editing(true);
              }}
            >
              {s.full_name.value || 'Add your name'}
            </button>
          )}
          <div class="user-sub">
            Let's get to work <Icon name="sparkles" size={11} />
          </div>
        </div>
        <Bell />
        <button class="icon-btn" title="Settings" aria-label="Settings" onClick={() => open_settings('general')}>
          <Icon name="settings" />
        </button>
      </div>
      <NotificationsPanel />
    </div>
  );
}

export function Sidebar() {
  const s = shell;
  const desktop = is_desktop();
  const any_trouble = Object.values(s.sync_status.value).some((st) => !st.ok);
  const no_folder = s.folder_view.value == null;
  const agent = s.agent_name.value;
  const found = s.agents_new_found.value;
  return (
    <nav class="sidebar" style={{ width: `${s.sidebar_w.value}px` }}>
      <div class="sb-brand">
        <span class="wordmark" style={{ fontSize: '22px' }} aria-label="TavenoDesk">
          Taveno<b>Desk</b>
        </span>
        <span class={'sync-chip' + (any_trouble ? ' err' : '')}>{any_trouble ? 'Check inbox' : 'Synced'}</span>
      </div>
      <button class="compose" onClick={() => seams.open_compose(compose_account())}>
        <Icon name="edit" /> Compose
      </button>
      <div class="sb-scroll">
        <div class="sb-head">Mail</div>
        {MAIL_ITEMS.map((item) => {
          const active =
            s.view.value === item.id && no_folder && (item.id !== 'mail' || s.account_filter.value == null);
          const badge = desktop ? mail_badge(item.id) : 0;
          return (
            <button
              key={item.id}
              class={'nav-item' + (active ? ' active' : '')}
              data-view={item.id}
              onClick={() => pick_mail_item(item.id)}
            >
              <Icon name={item.icon} size={17} />
              <span class="nav-label">{item.id === 'todos' ? s.todos_label.value : item.label}</span>
              {badge > 0 ? <span class="nav-badge">{local_number(badge)}</span> : null}
            </button>
          );
        })}
        <div class="sb-head">Accounts</div>
        <AccountRows />
        <div class="sb-head">Grow</div>
        {GROW_ITEMS.map((item) => (
          <button
            key={item.id}
            class={'nav-item' + (s.view.value === item.id && no_folder ? ' active' : '')}
            data-view={item.id}
            onClick={() => go_to_view(item.id)}
          >
            <Icon name={item.icon} size={17} />
            <span class="nav-label">{item.label}</span>
            {item.id === 'agents' && found > 0 ? (
              <span class="nav-badge alert" title={found_tooltip(found)}>
                {found_badge(found)}
              </span>
            ) : null}
          </button>
        ))}
        <div class="sb-head">Assistant</div>
        <div class="assist-row">
          <button
            class={
              'nav-item' +
              (['moxel', 'people', 'auto', 'notes'].includes(s.view.value) && no_folder ? ' active' : '')
            }
            data-view="moxel"
            onClick={open_assistant_page}
          >
            <Icon name="sparkles" size={17} />
            <span class="nav-label">{agent}</span>
          </button>
          <button
            class="nav-ask"
            title={`Ask ${agent} anything about your mail, Ctrl+K`}
            aria-label={`Ask ${agent}`}
            onClick={() => (s.ask_open.value = true)}
          >
            <Icon name="sparkles" size={13} />
            Ask
          </button>
          <TipDot id="mail-ask" up />
        </div>
      </div>
      <UserBlock />
    </nav>
  );
}
