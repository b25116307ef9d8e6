// The row menu, opened by a right click on a list row, in the shell's context-menu slot.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { shell } from '../shell/state';
import { archive_rows, move_or_copy_rows, row_targets } from './move_ops';
import { apply_message_action, hide_from_todos, restore_to_todos, type Verb } from './reader_ops';
import { refresh_spam_counts } from './cache';
import { seams } from '../shell/seams';
import { on, ref_key } from './rows';
import { mail, type RowMenu as RowMenuState } from './state';

const MARGIN = 8;

/** A box at (x, y) moved back inside the window with the margin kept on every side. */
export function clamp_box(x: number, y: number, w: number, h: number, win_w: number, win_h: number) {
  return {
    x: Math.max(MARGIN, Math.min(x, win_w - w - MARGIN)),
    y: Math.max(MARGIN, Math.min(y, win_h - h - MARGIN)),
  };
}

/** A submenu beside its entry: on the right of the menu, on the left when it would leave the window. */
export function place_submenu(menu: DOMRect, entry_top: number, w: number, h: number, win_w: number, win_h: number) {
  const right = menu.right;
  const x = right + w + MARGIN <= win_w ? right : Math.max(MARGIN, menu.left - w);
  const y = Math.max(MARGIN, Math.min(entry_top, win_h - h - MARGIN));
  return { x, y };
}

const close = () => {
  shell.context_menu.value = null;
  mail.row_submenu.value = null;
};

function act(id: number, verb: Verb) {
  close();
  void apply_message_action(id, verb).then(async () => {
    if (shell.view.value === 'spam') await refresh_spam_counts();
    else await seams.reload_inboxes(false);
  });
}

export function RowMenu({ menu }: { menu: RowMenuState }) {
  const box = useRef<HTMLDivElement>(null);
  const sub_box = useRef<HTMLDivElement>(null);
  const [pos, set_pos] = useState({ x: menu.x, y: menu.y });
  const [sub_pos, set_sub_pos] = useState<{ x: number; y: number } | null>(null);
  const m = shell.messages.value[menu.id];
  const sub = mail.row_submenu.value;

  useLayoutEffect(() => {
    const fit = () => {
      const el = box.current;
      if (!el) return;
      const r = el.getBoundingClientRect();
      set_pos(clamp_box(menu.x, menu.y, r.width, r.height, window.innerWidth, window.innerHeight));
      const s = sub_box.current;
      const entry = mail.row_submenu.value;
      if (s && entry) {
        const sr = s.getBoundingClientRect();
        set_sub_pos(place_submenu(r, entry.y, sr.width, sr.height, window.innerWidth, window.innerHeight));
      }
    };
    fit();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(fit) : null;
    if (box.current) ro?.observe(box.current);
    if (sub_box.current) ro?.observe(sub_box.current);
    window.addEventListener('resize', fit);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', fit);
    };
  }, [menu.x, menu.y, sub?.kind, sub?.y]);

  if (!m) return null;
  const targets = row_targets(m, shell.folder_counts.value[m.account_id] ?? []);
  const hidden = mail.hidden.value.has(ref_key(m));
  // Resting opens a submenu; a click opens it too, and a second click on its entry closes it.
  const open_sub = (kind: 'move' | 'copy', click: boolean) => (ev: MouseEvent) => {
    const r = (ev.currentTarget as HTMLElement).getBoundingClientRect();
    if (click && sub?.kind === kind && sub.clicked) mail.row_submenu.value = null;
    else if (!(sub?.kind === kind && !click)) mail.row_submenu.value = { kind, x: r.right, y: r.top, clicked: click };
    else if (click) mail.row_submenu.value = { ...sub, clicked: true };
  };
  const rest_closes = () => (mail.row_submenu.value = null);
  return (
    <div
      class="ctxmenu"
      data-overlay="context-menu"
      onClick={close}
      onContextMenu={(ev) => {
        ev.preventDefault();
        close();
      }}
    >
      <div
        ref={box}
        class="menu row-menu"
        role="menu"
        style={{ left: `${pos.x}px`, top: `${pos.y}px` }}
        onClick={(ev) => ev.stopPropagation()}
        onContextMenu={(ev) => ev.stopPropagation()}
      >
        <button role="menuitem" onClick={() => act(m.id, on(m.seen) ? 'unread' : 'read')}>
          {on(m.seen) ? 'Mark as unread' : 'Mark as read'}
        </button>
        <button role="menuitem" onClick={() => act(m.id, on(m.flagged) ? 'unstar' : 'star')}>
          {on(m.flagged) ? 'Remove star' : 'Star'}
        </button>
        <button
          role="menuitem"
          onClick={() => {
            close();
            void (hidden ? restore_to_todos(m.id) : hide_from_todos(m.id));
          }}
        >
          {hidden ? 'Add to to-dos' : 'Remove from to-dos'}
        </button>
        <hr />
        {targets.length ? (
          <>
            <button role="menuitem" aria-haspopup="menu" onMouseEnter={open_sub('move', false)} onClick={open_sub('move', true)}>
              Move to ›
            </button>
            <button role="menuitem" aria-haspopup="menu" onMouseEnter={open_sub('copy', false)} onClick={open_sub('copy', true)}>
              Copy to ›
            </button>
            <button role="menuitem" onMouseEnter={rest_closes} onClick={() => void archive_rows(m.id)}>
              Archive
            </button>
            <hr />
          </>
        ) : null}
        <button role="menuitem" onMouseEnter={rest_closes} onClick={() => act(m.id, 'spam')}>
          Mark as spam
        </button>
        <button role="menuitem" onMouseEnter={rest_closes} onClick={() => act(m.id, 'delete')}>
          Delete
        </button>
      </div>
      {sub && targets.length ? (
        <div
          ref={sub_box}
          class="menu row-submenu"
          role="menu"
          data-kind={sub.kind}
          style={{ left: `${(sub_pos ?? sub).x}px`, top: `${(sub_pos ?? sub).y}px`, visibility: sub_pos ? 'visible' : 'hidden' }}
          onClick={(ev) => ev.stopPropagation()}
        >
          {targets.map((t) => (
            <button key={t.name} role="menuitem" onClick={() => void move_or_copy_rows(sub.kind, m.id, t.name, t.label)}>
              {t.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
