// The bell of the sidebar's user row and the notification centre it opens.
import { useEffect, useRef } from 'preact/hooks';
import { clock } from '../lib/clock';
import { provide } from '../shell/seams';
import { Icon } from '../shell/icons';
import { shell } from '../shell/state';
import {
  activate_notice,
  bell_texts,
  dismiss_notice,
  mark_all_notices_read,
  notice_age,
  unread_count,
} from './notices';
import { load_notify_switch, new_mail_notification, notify_when_away } from './desktop';
import { clear_notice_kind, load_notices, post_notice } from './notices';
import { TipDot } from './TipBubble';

provide({
  load_notices: () => Promise.all([load_notices(), load_notify_switch()]).then(() => undefined),
  new_mail_notification,
  notify_when_away,
  post_notice: ({ action_label, ...n }) => void post_notice(action_label ? { ...n, actionLabel: action_label } : n),
  clear_notice_kind: (kind) => void clear_notice_kind(kind),
  tip: (id) => <TipDot id={id} />,
});

export function Bell() {
  const s = shell;
  const unread = unread_count(s.notices.value);
  const t = bell_texts(unread);
  return (
    <button
      class={'icon-btn bell' + (unread > 0 ? ' has-badge' : '')}
      title={t.tooltip}
      aria-label={t.name}
      aria-expanded={s.notifications_open.value}
      aria-haspopup="dialog"
      onClick={(ev) => {
        ev.stopPropagation();
        s.notifications_open.value = !s.notifications_open.value;
      }}
    >
      <Icon name="bell" />
      {t.badge ? <span class="bell-badge">{t.badge}</span> : null}
    </button>
  );
}

export function NotificationsPanel() {
  const s = shell;
  const panel = useRef<HTMLDivElement>(null);
  const open = s.notifications_open.value;
  useEffect(() => {
    if (!open) return;
    // A press outside the panel (the bell toggles it itself) or Escape closes it.
    const outside = (ev: MouseEvent) => {
      const target = ev.target as Node | null;
      if (panel.current && target && !panel.current.contains(target) && !(target as Element).closest?.('.bell'))
        s.notifications_open.value = false;
    };
    const esc = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') s.notifications_open.value = false;
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', esc);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', esc);
    };
  }, [open]);
  if (!open) return null;
  const list = s.notices.value;
  const now = clock().now();
  const any_unread = unread_count(list) > 0;
  return (
    <div class="notif-panel" role="dialog" aria-label="Notifications" ref={panel}>
      <div class="notif-head">
        <span class="notif-title">Notifications</span>
        {any_unread ? (
          <button class="o-btn-line notif-all" onClick={() => void mark_all_notices_read()}>
            Mark all read
          </button>
        ) : null}
        <button class="icon-btn notif-close" aria-label="Close" onClick={() => (s.notifications_open.value = false)}>
          ✕
        </button>
      </div>
      {list.length === 0 ? (
        <div class="notif-empty">
          <p class="set-strong">Nothing needs you right now.</p>
          <p class="set-hint">
            When a buyer writes back, when your agents find new ones, or when an update is ready, it will wait for you
            here.
          </p>
        </div>
      ) : (
        <ul class="notif-list">
          {list.map((n) => (
            <li key={n.id} class={'notif-row' + (n.read ? '' : ' unread')} data-notice={n.id}>
              <div class="notif-text">
                <div class="notif-row-title">{n.title}</div>
                <div class="notif-body">{n.body}</div>
                <div class="notif-foot">
                  <span class="notif-age">{notice_age(n.at, now)}</span>
                  {n.actionLabel ? (
                    <button class="notif-action" onClick={() => void activate_notice(n)}>
                      {n.actionLabel} →
                    </button>
                  ) : null}
                </div>
              </div>
              <button class="icon-btn notif-dismiss" title="Dismiss" aria-label="Dismiss" onClick={() => void dismiss_notice(n.id)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
