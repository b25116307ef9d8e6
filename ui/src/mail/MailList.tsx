// The list column of the mail view: its head, strip or search panel, bulk bar, rows and empty states.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { local_number, plural } from '../lib/plural';
import { has_prepared_draft } from './todos/prepare';
import { TodoRows, TodoStrip } from './todos/TodoParts';
import { shell } from '../shell/state';
import { split_sections, type RowBadge, type SectionKey } from './classify';
import { any_filter, density_title, type Density } from './filters';
import type { GroupedRow } from './grouping';
import { badge_of, cycle_density, list_has_more, load_more, refresh, reload_inboxes, set_split_inbox, set_threading } from './list_ops';
import { open_message } from './reader_ops';
import { FilterBar, SearchPanel } from './SearchPanel';
import { close_search, go_back_from_search } from './search_ops';
import {
  delete_spam_ticked,
  hide_ticked_from_todos,
  mark_read_ticked,
  select_all,
  spam_or_delete_ticked,
  spam_to_inbox_ticked,
  toggle_tick,
} from './bulk_ops';
import { mail } from './state';
import { sync_note_text } from './texts';
import { Icon } from '../shell/icons';
import { useRowWindow } from './row_window';

function list_title(): string {
  const s = shell;
  if (mail.results.value != null) return 'Search';
  if (s.folder_view.value) return s.folder_view.value.label;
  switch (s.view.value) {
    case 'spam':
      return 'Spam';
    case 'sent':
      return 'Sent';
    case 'todos':
      return s.todos_label.value;
  }
  return 'All inboxes';
}

function Strip({ shown }: { shown: readonly GroupedRow[] }) {
  const s = shell;
  const view = s.view.value;
  const f = s.folder_view.value;
  const agent = s.agent_name.value;
  if (f) {
    const n = mail.folder_ids.value.length;
    const account = s.accounts.value.find((a) => a.id === f.account_id);
    return (
      <div class="strip">
        ✦ {f.loading ? 'Loading…' : `${n} ${plural(n, 'message', 'messages')}`} in <b>{account?.name ?? ''}</b> · {f.label}
      </div>
    );
  }
  if (view === 'spam') {
    const n = s.spam_count.value || mail.spam_ids.value.length;
    const k = mail.spam_feedback.value;
    const ids = shown.map((r) => r.id);
    const all = ids.length > 0 && ids.every((id) => mail.ticked.value.has(id));
    return (
      <div class="strip">
        ✦{' '}
        {mail.spam_loading.value && !mail.spam_ids.value.length ? 'Gathering spam from every inbox…' : `${local_number(n)} in spam across your inboxes.`}
        {k > 0 ? (
          <>
            {' '}
            {agent} has learned from <b>{local_number(k)}</b> of your {plural(k, 'call', 'calls')}.
          </>
        ) : null}
        {ids.length ? (
          <button class="o-btn-line" title="Select every spam message shown, then use Not spam / Move to inbox / Delete" onClick={() => select_all(ids)}>
            {all ? 'Clear selection' : `Select all ${local_number(ids.length)}`}
          </button>
        ) : null}
      </div>
    );
  }
  if (view === 'sent') {
    const n = mail.sent_ids.value.length;
    return <div class="strip">✦ {mail.sent_loading.value && !n ? 'Loading your sent mail…' : `${local_number(n)} sent ${plural(n, 'message', 'messages')}`}</div>;
  }
  if (view === 'todos') return <TodoStrip shown={shown} />;
  const k = s.accounts.value.length;
  return (
    <div class="strip">
      ✦ <b>{local_number(s.inbox_unread.value)} unread</b> across {k} {plural(k, 'inbox', 'inboxes')}
      {mail.counts_loading.value ? ' · updating counts…' : ''}.
    </div>
  );
}

function BulkBar({ shown }: { shown: readonly GroupedRow[] }) {
  const n = mail.ticked.value.size;
  if (!n) return null;
  const view = shell.view.value;
  const agent = shell.agent_name.value;
  const ids = shown.map((r) => r.id);
  const all = ids.length > 0 && ids.every((id) => mail.ticked.value.has(id));
  return (
    <div class="bulk-bar" role="toolbar">
      <span>{local_number(n)} selected</span>
      {view === 'spam' ? (
        <>
          <button class="o-btn-line" title="Select every spam message shown" onClick={() => select_all(ids)}>
            {all ? 'Clear all' : `Select all ${local_number(ids.length)}`}
          </button>
          <button class="o-btn-line" title={`Not spam. Move to inbox and teach ${agent} these aren't junk`} onClick={() => void spam_to_inbox_ticked(true)}>
            ✓ Not spam
          </button>
          <button class="o-btn-line" title={`Move to inbox (just relocate, don't train ${agent})`} onClick={() => void spam_to_inbox_ticked(false)}>
            Move to inbox
          </button>
          <button class="o-btn-line" onClick={() => void delete_spam_ticked()}>
            Delete
          </button>
        </>
      ) : (
        <>
          {view === 'todos' ? (
            <button class="o-btn-line" title="Remove from to-dos, keep unread in the inbox" onClick={() => void hide_ticked_from_todos()}>
              Not to-dos
            </button>
          ) : null}
          <button class="o-btn-line" onClick={() => void mark_read_ticked(false)}>
            Mark unread
          </button>
          <button class="o-btn-line" onClick={() => void mark_read_ticked(true)}>
            Mark read
          </button>
          <button class="o-btn-line" onClick={() => void spam_or_delete_ticked('spam')}>
            Spam
          </button>
          <button class="o-btn-line" onClick={() => void spam_or_delete_ticked('delete')}>
            Delete
          </button>
        </>
      )}
      <button class="o-btn-line" onClick={() => (mail.ticked.value = new Set())}>
        Clear
      </button>
    </div>
  );
}

/** Where a row stands in the whole list, for screen readers, when only some rows are drawn. */
interface RowPlace {
  pos: number;
  size: number;
}

export function Row({ r, badge, place }: { r: GroupedRow; badge: RowBadge | null; place?: RowPlace }) {
  const selected = shell.selected_id.value === r.id;
  const ticked = mail.ticked.value.has(r.id);
  return (
    <div
      class={'mrow' + (selected ? ' selected' : '') + (r.read ? ' read' : '') + (ticked ? ' ticked' : '')}
      role="option"
      aria-selected={selected}
      aria-posinset={place?.pos}
      aria-setsize={place?.size}
      tabIndex={0}
      data-id={r.id}
      data-wkey={place ? 'r' + r.id : undefined}
      onClick={(ev) => {
        if (ev.ctrlKey || ev.metaKey) toggle_tick(r.id);
        else void open_message(r.id);
      }}
      onKeyDown={(ev) => ev.key === 'Enter' && void open_message(r.id)}
      onContextMenu={(ev) => {
        ev.preventDefault();
        shell.selected_id.value = r.id;
        mail.row_submenu.value = null;
        shell.context_menu.value = { x: ev.clientX, y: ev.clientY, id: r.id };
      }}
    >
      <button
        class="tick"
        title="Select"
        aria-label="Select"
        aria-pressed={ticked}
        onClick={(ev) => {
          ev.stopPropagation();
          toggle_tick(r.id);
        }}
      >
        {ticked ? '✓' : ''}
      </button>
      <span class="dot" style={{ background: r.dot, opacity: r.read ? 0.5 : 1 }} />
      <div class="mrow-main">
        <div class="mrow-top">
          <bdi class="mrow-name" dir="auto">{r.name || r.sub}</bdi>
          <span class="mrow-time">
            {r.invite ? (
              <span class="mrow-mark" title="Meeting invite" role="img" aria-label="Meeting invite">
                <Icon name="calendar" size={12} />
              </span>
            ) : null}
            {r.hasAttach ? (
              <span class="mrow-mark" title="Has an attachment" role="img" aria-label="Has an attachment">
                <Icon name="paperclip" size={12} />
              </span>
            ) : null}
            {r.flagged ? <span class="star">★</span> : null}
            {shell.view.value === 'todos' && has_prepared_draft(r) ? <span class="reply-ready">✦ Reply ready</span> : null}
            {r.time}
          </span>
        </div>
        <div class="mrow-subject">
          {badge ? (
            <span class={'badge ' + badge.cls} title={badge.label}>
              <Icon name={badge.icon} size={11} />
              {badge.cls !== 'muted' ? ' ' + badge.label : ''}
            </span>
          ) : null}
          <bdi class="mrow-subj-text" dir="auto">{r.subject}</bdi>
          {r.threadCount > 1 ? <span class="thread-count">{r.threadCount}</span> : null}
        </div>
        {r.preview ? (
          <div class="mrow-preview" dir="auto">
            {r.preview}
          </div>
        ) : null}
        <div class={'mrow-tag ' + r.tag.style}>
          {r.tag.style === 'needs' ? '•' : '✦'} {r.tag.text}
        </div>
      </div>
    </div>
  );
}

function Empty() {
  const s = shell;
  const err = s.load_error.value;
  if (err)
    return (
      <div class="empty" role="alert">
        <b>Your mail could not be read.</b>
        <p>This is a problem at our end, not an empty inbox. Nothing has been lost, and nothing has been sent or deleted.</p>
        <p class="empty-error">{err}</p>
        <button class="o-btn-line" onClick={() => void reload_inboxes(true)}>
          Try again
        </button>
      </div>
    );
  if (mail.results.value != null && mail.search_note.value)
    return <div class="empty">Nothing was searched: one of the words is longer than 256 characters.</div>;
  if (mail.results.value != null) return <div class="empty">No matches for “{mail.query.value.trim()}”.</div>;
  const f = s.folder_view.value;
  if (f) return <div class="empty">{f.loading ? 'Loading…' : `No messages in ${f.label}.`}</div>;
  if (s.view.value === 'todos') return <div class="empty">No to-dos. You're all caught up. Mark an email unread to add it here.</div>;
  if (s.view.value === 'spam')
    return (
      <div class="empty">
        {mail.spam_loading.value ? 'Gathering spam from every inbox…' : 'No spam right now. Your Junk folders are clear across every inbox.'}
      </div>
    );
  if (any_filter(mail.filters.value)) return <div class="empty">Nothing matches these filters. Try clearing one.</div>;
  return null;
}

/** One section of the split inbox, as `split_sections` gives it. */
interface Sec {
  key: SectionKey;
  label: string;
  icon: string | null;
  rows: GroupedRow[];
}

/** One line of the drawn list: a split-inbox section's head, or a row. */
type Line = { head: Sec; folded: boolean } | { row: GroupedRow; pos: number };

// First guesses of a line's height before any has been drawn; the drawn ones' own heights replace them.
const ROW_GUESS: Record<Density, number> = { comfortable: 84, compact: 56, dense: 32, xdense: 26 };
const HEAD_GUESS = 28;

export function SectionHead({ sec, folded }: { sec: Sec; folded: boolean }) {
  return (
    <button
      class="section-head"
      data-section={sec.key}
      data-wkey={'h' + sec.key}
      title={folded ? 'Click to show' : 'Click to hide'}
      onClick={() => {
        const next = new Set(mail.collapsed.value);
        if (folded) next.delete(sec.key);
        else next.add(sec.key);
        mail.collapsed.value = next;
      }}
    >
      {sec.icon ? <Icon name={sec.icon} size={12} /> : null}
      {sec.label} <span class="count">{sec.rows.length}</span> {folded ? '▸' : '▾'}
    </button>
  );
}

/**
 * The rows of the list, drawn only where they are in view: the selected row and the one with
 * focus are drawn wherever they are, and focus follows the selection when a keyboard move
 * changes it, so the row stepped to is both shown and focused.
 */
function WindowedRows({ lines, scroller }: { lines: readonly Line[]; scroller: { current: HTMLDivElement | null } }) {
  const size = lines.reduce((n, l) => n + ('row' in l ? 1 : 0), 0);
  const keys = lines.map((l) => ('row' in l ? 'r' + l.row.id : 'h' + l.head.key));
  const selected = shell.selected_id.value;
  const [focused, set_focused] = useState<number | null>(null);
  const index_of = (id: number | null) => (id == null ? -1 : keys.indexOf('r' + id));
  const sel_at = index_of(selected);
  const density = shell.list_density.value;
  const win = useRowWindow(
    scroller,
    keys,
    (i) => ('row' in lines[i]! ? 'row' : 'head'),
    (k) => (k === 'row' ? ROW_GUESS[density] : HEAD_GUESS),
    [sel_at, index_of(focused)],
    sel_at,
    density,
  );

  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box) return;
    const track = (ev: FocusEvent) => {
      const row = (ev.target as HTMLElement | null)?.closest?.<HTMLElement>('.mrow');
      set_focused(ev.type === 'focusin' && row ? Number(row.dataset.id) : null);
    };
    box.addEventListener('focusin', track);
    box.addEventListener('focusout', track);
    box.addEventListener('scroll', win.on_scroll, { passive: true });
    return () => {
      box.removeEventListener('focusin', track);
      box.removeEventListener('focusout', track);
      box.removeEventListener('scroll', win.on_scroll);
    };
  }, []);

  // The row with focus as this draw begins. Moving a row's element to its new place among the
  // others takes the focus off it, so the focus is put back after the draw; and when the
  // selection changed, it goes to the newly selected row instead.
  const focus_was = useRef<number | null>(null);
  const selected_was = useRef(selected);
  const box_now = scroller.current;
  const active_now = typeof document !== 'undefined' ? (document.activeElement as HTMLElement | null) : null;
  focus_was.current = box_now && active_now?.classList.contains('mrow') && box_now.contains(active_now) ? Number(active_now.dataset.id) : null;
  useLayoutEffect(() => {
    const box = scroller.current;
    const moved = selected !== selected_was.current;
    selected_was.current = selected;
    const was = focus_was.current;
    if (!box || was == null) return;
    const want = moved && selected != null ? selected : was;
    const active = document.activeElement as HTMLElement | null;
    if (active?.classList.contains('mrow') && Number(active.dataset.id) === want) return;
    box.querySelector<HTMLElement>(`.mrow[data-id="${want}"]`)?.focus({ preventScroll: true });
  });

  // One flat run of siblings, each keyed by its own line, so a row keeps its element (and its
  // focus) however the window around it moves; a section's rows follow its head.
  const out: ComponentChildren[] = [];
  win.pieces.forEach((p, k) => {
    if ('gap' in p) {
      out.push(<div key={'gap' + k} class="rows-gap" aria-hidden="true" style={{ height: `${p.gap}px` }} />);
      return;
    }
    for (let i = p.from; i < p.to; i++) {
      const l = lines[i]!;
      out.push(
        'row' in l ? (
          <Row key={'r' + l.row.id} r={l.row} badge={badge_of(l.row)} place={{ pos: l.pos, size }} />
        ) : (
          <SectionHead key={'h' + l.head.key} sec={l.head} folded={l.folded} />
        ),
      );
    }
  });
  return <>{out}</>;
}

/** The list's lines in drawing order: each section's head and, unless folded, its rows. */
function lines_of(shown: readonly GroupedRow[], sections: readonly Sec[] | null): Line[] {
  const out: Line[] = [];
  let pos = 0;
  if (!sections) {
    for (const row of shown) out.push({ row, pos: ++pos });
    return out;
  }
  for (const sec of sections) {
    const folded = mail.collapsed.value.has(sec.key);
    out.push({ head: sec, folded });
    if (!folded) for (const row of sec.rows) out.push({ row, pos: ++pos });
  }
  return out;
}

export function MailList({ shown }: { shown: readonly GroupedRow[] }) {
  const s = shell;
  const view = s.view.value;
  const results = mail.results.value != null;
  const split = view === 'mail' && mail.split_inbox.value && !s.folder_view.value && !results;
  const note = mail.sync_note.value;
  const busy = !!(s.folder_view.value?.loading || mail.sent_loading.value || mail.spam_loading.value || mail.refreshing.value || note);
  const back = mail.back.value;
  const sections = split ? split_sections(shown, badge_of) : null;
  const rows_el = useRef<HTMLDivElement>(null);
  return (
    <div class={'mail-list density-' + s.list_density.value} style={{ width: `${s.list_w.value}px` }}>
      {back ? (
        <button class="back-btn" onClick={go_back_from_search}>
          ← Back to {back.label}
        </button>
      ) : null}
      <div class="list-head">
        <h2 class="list-title">{list_title()}</h2>
        {view === 'mail' && !s.folder_view.value && !results ? (
          <button
            class="icon-btn"
            aria-pressed={mail.split_inbox.value}
            title={mail.split_inbox.value ? 'Split inbox on, grouped by type' : 'Split inbox, group by type (price, orders, needs reply, receipts)'}
            onClick={() => set_split_inbox(!mail.split_inbox.value)}
          >
            ▤
          </button>
        ) : null}
        <button
          class="icon-btn"
          aria-pressed={mail.group_threads.value}
          title={mail.group_threads.value ? 'Conversation view on, click to see every message separately' : 'Group mail into conversations'}
          onClick={() => set_threading(!mail.group_threads.value)}
        >
          ≡
        </button>
        <button class="icon-btn" title={density_title(s.list_density.value)} onClick={cycle_density}>
          ☰
        </button>
        <button class={'icon-btn' + (mail.refreshing.value ? ' spinning' : '')} title="Refresh all inboxes" onClick={() => void refresh()}>
          ⟳
        </button>
        <button
          class="icon-btn"
          title="Search"
          aria-pressed={s.search_open.value}
          onClick={() => (s.search_open.value ? close_search() : (s.search_open.value = true))}
        >
          <Icon name="search" />
        </button>
      </div>
      {s.search_open.value ? (
        <>
          <SearchPanel />
          <FilterBar />
        </>
      ) : (
        <Strip shown={shown} />
      )}
      {/* The bar keeps its line while idle and the sync note floats over the list's foot, so no
          row moves under the pointer while a sync comes and goes. */}
      <div class={'progress' + (busy ? '' : ' idle')} />
      {note ? (
        <div class="sync-note">
          {sync_note_text(note.total, note.done, note.names, note.seconds)}
        </div>
      ) : null}
      <BulkBar shown={shown} />
      <div class="rows" role="listbox" aria-label="Messages" ref={rows_el}>
        {shown.length === 0 ? (
          <Empty />
        ) : view === 'todos' ? (
          <TodoRows shown={shown} row={(r) => <Row key={r.id} r={r} badge={badge_of(r)} />} />
        ) : (
          <WindowedRows lines={lines_of(shown, sections)} scroller={rows_el} />
        )}
        {list_has_more() && shown.length > 0 ? (
          <button class="o-btn-line load-more" disabled={mail.loading_more.value} onClick={() => void load_more()}>
            {mail.loading_more.value ? 'Loading…' : 'Load more'}
          </button>
        ) : null}
      </div>
    </div>
  );
}
