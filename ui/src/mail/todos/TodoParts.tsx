// The to-dos' strip (the count, "Prepare replies" and "Auto-triage") and the list split into
// what needs the user and the FYI rows folded below.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { seams } from '../../shell/seams';
import { shell } from '../../shell/state';
import type { GroupedRow } from '../grouping';
import { mail } from '../state';
import { current_candidates, cancel_triage, prepare_replies, set_triage, todos, triage_soon } from './prepare';
import { fyi_separator, is_fyi, nothing_needs_action, prepare_button_label, todo_strip } from './todo_rules';

export function TodoStrip({ shown }: { shown: readonly GroupedRow[] }) {
  const s = shell;
  const agent = s.agent_name.value;
  const on = s.triage_on.value;
  const inbox_size = (mail.inbox_ids.value ?? []).length;
  useEffect(() => {
    triage_soon();
    return cancel_triage;
  }, [s.view.value, on, inbox_size]);
  const fyi = on ? shown.filter((r) => is_fyi(todos.triage.value, r.id)).length : 0;
  const text = todo_strip(on, shown.length - fyi, fyi);
  const candidates = s.accounts_loaded.value ? current_candidates().length : 0;
  const running = todos.running.value;
  return (
    <div class="strip todo-strip">
      ✦ <b>{text.bold}</b>
      {text.rest}
      {s.accounts_loaded.value ? (
        <span class="todo-actions">
          {seams.tip('todos-prepare')}
          <button
            class="o-btn-line"
            disabled={running || candidates === 0}
            title={`Let ${agent} prepare replies to your action to-dos so a draft is waiting when you open them. You review, edit and send every one, nothing is ever sent automatically.`}
            onClick={() => void prepare_replies(false)}
          >
            {running ? (todos.progress.value ?? 'Preparing…') : prepare_button_label(candidates)}
          </button>
          <button
            class={'o-btn-line' + (on ? ' on' : '')}
            aria-pressed={on}
            title={`Let ${agent} sort your to-dos: what needs action first, FYI (receipts, newsletters, senders you usually skip) collapsed below. Learns from what you skip and reply to. Nothing is hidden or sent.`}
            onClick={() => void set_triage(!on)}
          >
            {on ? 'Auto-triage on' : 'Auto-triage'}
          </button>
        </span>
      ) : null}
    </div>
  );
}

/** The to-do rows: with triage on, those needing action first, then the folded FYI group. */
/** Rows drawn when the view opens, and how many more join each time the list's end comes into view. */
export const FIRST_ROWS = 60;
const MORE_ROWS = 120;

/**
 * How many rows of a long list are drawn: the first screenfuls, growing as the person scrolls
 * towards the end and always far enough to hold the selected row. The list itself stays whole;
 * only rows nobody can see yet wait, so a thousand unread mails open the view at once.
 */
function useRowsInView(rows: readonly GroupedRow[]): { count: number; end: ComponentChildren } {
  const [limit, set_limit] = useState(FIRST_ROWS);
  const end = useRef<HTMLDivElement>(null);
  const selected = shell.selected_id.value;
  const at = selected == null ? -1 : rows.findIndex((r) => r.id === selected);
  const count = Math.min(rows.length, Math.max(limit, at + 1 + MORE_ROWS / 2));
  const more = count < rows.length;
  useEffect(() => {
    const el = end.current;
    if (!more || !el || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) set_limit((n) => Math.max(n, count) + MORE_ROWS);
    }, { root: el.closest('.rows'), rootMargin: '0px 0px 600px 0px' });
    seen.observe(el);
    return () => seen.disconnect();
  }, [more, count]);
  // Without an observer to say when the end shows, every row is drawn.
  if (typeof IntersectionObserver === 'undefined') return { count: rows.length, end: null };
  return { count, end: more ? <div ref={end} class="rows-end" aria-hidden="true" /> : null };
}

export function TodoRows({ shown, row }: { shown: readonly GroupedRow[]; row: (r: GroupedRow) => ComponentChildren }) {
  const map = todos.triage.value;
  const triage = shell.triage_on.value;
  const need = triage ? shown.filter((r) => !is_fyi(map, r.id)) : shown;
  const drawn = useRowsInView(need);
  if (!triage)
    return (
      <>
        {need.slice(0, drawn.count).map(row)}
        {drawn.end}
      </>
    );
  const fyi = shown.filter((r) => is_fyi(map, r.id));
  const open = todos.fyi_open.value;
  const sep = fyi_separator(fyi.length, open, shell.agent_name.value);
  return (
    <>
      {need.slice(0, drawn.count).map(row)}
      {drawn.end}
      {need.length === 0 && fyi.length > 0 ? <div class="empty todo-none">{nothing_needs_action(fyi.length)}</div> : null}
      {fyi.length ? (
        <button class="section-head fyi-separator" title={sep.title} aria-expanded={open} onClick={() => (todos.fyi_open.value = !open)}>
          {sep.text}
        </button>
      ) : null}
      {open ? fyi.map(row) : null}
    </>
  );
}
