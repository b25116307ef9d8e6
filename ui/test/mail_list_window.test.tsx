// The mail list draws only the rows in view: the arithmetic of the window, then the list itself
// with thousands of rows, scrolled, stepped through by keyboard, ticked and selected.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { store } from '../src/mail/cache';
import { shown_rows } from '../src/mail/list_ops';
import { MailList } from '../src/mail/MailList';
import { MARGIN_PX, pieces, scroll_to_show, span_in_view, tops } from '../src/mail/row_window';
import { reset_mail_state, mail } from '../src/mail/state';
import { step_selection } from '../src/shell/navigation';
import { reset_seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { msg, NOW } from './mail_fixture';

describe('the window over the rows', () => {
  // Ten rows of 10 px, the fourth one 40 px: tops 0 10 20 30 70 80 … 130.
  const at = tops([10, 10, 10, 40, 10, 10, 10, 10, 10, 10]);

  it.each([
    ['the top, no margin', 0, 25, 0, { start: 0, end: 3 }],
    ['inside the tall row', 35, 10, 0, { start: 3, end: 4 }],
    ['a margin either side', 35, 10, 25, { start: 1, end: 5 }],
    ['past the end of a list that shrank', 500, 50, 0, { start: 5, end: 10 }],
    ['a margin wider than the list', 60, 10, 1000, { start: 0, end: 10 }],
  ])('%s', (_, top, view, margin, want) => {
    expect(span_in_view(at, top, view, margin)).toStrictEqual(want);
  });

  it('gaps and drawn rows add up to the whole list; pinned rows are drawn apart or joined to the span', () => {
    const height = (ps: ReturnType<typeof pieces>) => ps.reduce((h, p) => h + ('gap' in p ? p.gap : at[p.to]! - at[p.from]!), 0);
    const cases: Array<[number[], ReturnType<typeof pieces>]> = [
      [[], [{ gap: 70 }, { from: 4, to: 6 }, { gap: 40 }]],
      [[0], [{ from: 0, to: 1 }, { gap: 60 }, { from: 4, to: 6 }, { gap: 40 }]],
      [[3, 6, 6], [{ gap: 30 }, { from: 3, to: 7 }, { gap: 30 }]],
      [[9, -1, 99], [{ gap: 70 }, { from: 4, to: 6 }, { gap: 30 }, { from: 9, to: 10 }]],
    ];
    for (const [pinned, want] of cases) {
      const got = pieces(at, { start: 4, end: 6 }, pinned);
      expect(got, `pinned ${pinned}`).toStrictEqual(want);
      expect(height(got)).toBe(at[10]);
    }
    expect(pieces(tops([]), { start: 0, end: 0 }, [0])).toStrictEqual([]);
  });

  it('a row comes into view at the nearest edge, and stays put when it is in view', () => {
    expect(scroll_to_show(at, 3, 0, 70)).toBeNull();
    expect(scroll_to_show(at, 3, 0, 40)).toBe(30);
    expect(scroll_to_show(at, 1, 50, 40)).toBe(10);
  });
});

// ---- the list ----

const N = 3000;
// Before any row is laid out (as here, where nothing is), a comfortable row is guessed at 84 px and
// the view is the window's height.
const ROW = 84;

let host: HTMLElement;
beforeEach(() => {
  reset_shell_state();
  reset_mail_state();
  reset_seams();
  shell.view.value = 'mail';
  shell.accounts.value = [{ id: 1, name: 'Shop', email: 'shop@deli.test', imap_host: 'imap.deli.test', unread: 0 }];
  mail.split_inbox.value = false;
  mail.group_threads.value = false;
  const all = Array.from({ length: N }, (_, i) =>
    msg({ id: i + 1, uid: i + 1, message_id: `<m${i + 1}@t>`, subject: i % 2 ? `Purchase order ${i + 1}` : `Price list for ${i + 1} cases`, date_ts: NOW / 1000 - i * 60, seen: i % 3 === 0 }),
  );
  store(all);
  mail.inbox_ids.value = all.map((m) => m.id);
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  act(() => render(null, host));
  host.remove();
});

function draw() {
  act(() => render(<MailList shown={shown_rows()} />, host));
  shell.list_ids.value = shown_rows().map((r) => r.id);
}
const list = () => host.querySelector<HTMLElement>('.rows')!;
const drawn = () => [...host.querySelectorAll<HTMLElement>('.mrow')].map((r) => Number(r.dataset.id));
const row = (id: number) => host.querySelector<HTMLElement>(`.mrow[data-id="${id}"]`);
const gaps = () => [...host.querySelectorAll<HTMLElement>('.rows-gap')].reduce((h, g) => h + parseFloat(g.style.height), 0);
function scroll_to(y: number) {
  act(() => {
    list().scrollTop = y;
    list().dispatchEvent(new Event('scroll'));
  });
}
/** The run of ids from `a` to `b`. */
const ids = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

describe('the mail list with thousands of rows', () => {
  it('draws a window of rows, keeps the whole height in gaps and tells screen readers every row\'s place', () => {
    draw();
    const first = Math.ceil((innerHeight + MARGIN_PX) / ROW);
    expect(drawn()).toStrictEqual(ids(1, first));
    expect(gaps() + drawn().length * ROW).toBe(N * ROW);
    expect(row(1)!.getAttribute('aria-posinset')).toBe('1');
    expect(row(1)!.getAttribute('aria-setsize')).toBe(String(N));

    scroll_to(2000 * ROW);
    const now = drawn();
    expect(now.length).toBeLessThan(40);
    expect(now).toContain(2001);
    expect(now).not.toContain(1);
    expect(row(2001)!.getAttribute('aria-posinset')).toBe('2001');
    expect(gaps() + now.length * ROW).toBe(N * ROW);
    // The rows above the view sit below the gap of the rows before them.
    expect(host.querySelector('.rows-gap')!.nextElementSibling).toBe(row(now[0]!));
  });

  it('a selected row and ticked rows keep their marks when scrolled away and back; the selected one stays drawn', () => {
    draw();
    act(() => {
      shell.selected_id.value = 5;
      row(3)!.querySelector<HTMLElement>('.tick')!.click();
      row(4)!.querySelector<HTMLElement>('.tick')!.click();
    });
    scroll_to(1500 * ROW);
    expect(drawn()).not.toContain(3);
    expect(drawn()[0]).toBe(5);
    expect(row(5)!.classList.contains('selected')).toBe(true);
    expect(row(5)!.getAttribute('aria-posinset')).toBe('5');
    // A row ticked far down, among the drawn ones, joins the two up top.
    act(() => row(1501)!.querySelector<HTMLElement>('.tick')!.click());
    expect(host.querySelector('.bulk-bar')!.textContent).toContain('3 selected');

    scroll_to(0);
    expect(drawn()).not.toContain(1501);
    expect(row(3)!.classList.contains('ticked') && row(4)!.classList.contains('ticked')).toBe(true);
    expect(row(3)!.querySelector('.tick')!.getAttribute('aria-pressed')).toBe('true');
    expect(row(2)!.classList.contains('ticked')).toBe(false);
    expect(row(5)!.classList.contains('selected')).toBe(true);
    expect([...mail.ticked.value].sort((a, b) => a - b)).toStrictEqual([3, 4, 1501]);
  });

  it('a keyboard step to a row out of view scrolls to it, draws it and moves the focus to it', () => {
    draw();
    act(() => {
      shell.selected_id.value = 40;
    });
    // Selected and focused, then scrolled away from.
    act(() => row(40)!.focus());
    scroll_to(0);
    expect(document.activeElement).toBe(row(40));
    for (let i = 0; i < 3; i++) act(() => step_selection(1));
    expect(shell.selected_id.value).toBe(43);
    expect(document.activeElement).toBe(row(43));
    // It ends at the view's bottom edge, and the rows around it are drawn.
    expect(list().scrollTop).toBe(43 * ROW - innerHeight);
    expect(drawn()).toEqual(expect.arrayContaining(ids(30, 50)));

    // From the list's end up to a row above the view: it comes in at the top edge, the old
    // selection leaves the page.
    act(() => {
      shell.selected_id.value = 2500;
    });
    act(() => row(2500)!.focus());
    scroll_to(N * ROW);
    act(() => step_selection(-1));
    expect(document.activeElement).toBe(row(2499));
    expect(list().scrollTop).toBe(2498 * ROW);
    expect(drawn()).toContain(2499);
    expect(drawn()).not.toContain(40);
  });

  it('the split inbox windows its sections: a folded section draws its head alone, and the rows follow their own head', () => {
    mail.split_inbox.value = true;
    draw();
    const heads = () => [...host.querySelectorAll('.section-head')].map((h) => h.textContent);
    expect(heads()).toStrictEqual(['Price & opportunities 1500 ▾']);
    const first = host.querySelector<HTMLElement>('.section-head')!.dataset.section!;
    expect(first).toBe('price');
    // Steps go by date, so each one jumps between the two sections, 1,500 rows apart; the focus
    // goes along every time, and no row is drawn twice.
    act(() => {
      shell.selected_id.value = 1;
    });
    act(() => row(1)!.focus());
    for (let i = 0; i < 6; i++) {
      act(() => step_selection(1));
      expect(document.activeElement, `after step ${i + 1}`).toBe(row(i + 2));
      expect(new Set(drawn()).size).toBe(drawn().length);
    }
    act(() => (document.activeElement as HTMLElement).blur());
    act(() => host.querySelector<HTMLElement>('.section-head')!.click());
    expect(mail.collapsed.value.has(first as never)).toBe(true);
    expect(host.querySelector('.section-head[data-section="price"]')!.nextElementSibling).toBe(host.querySelector('.section-head[data-section="po"]'));
    expect(heads()).toStrictEqual(['Price & opportunities 1500 ▸', 'Orders 1500 ▾']);
    expect(row(2)!.getAttribute('aria-posinset')).toBe('1');
    expect(row(2)!.getAttribute('aria-setsize')).toBe('1500');
    scroll_to(1000 * ROW);
    // Halfway down the orders: every drawn row is an order (the even ids), in the list's order.
    const orders = drawn();
    expect(orders.length).toBeGreaterThan(10);
    expect(orders.every((id) => id % 2 === 0)).toBe(true);
    expect(orders).toStrictEqual([...orders].sort((a, b) => a - b));
    expect(gaps()).toBeGreaterThan(900 * ROW);
  });
});
