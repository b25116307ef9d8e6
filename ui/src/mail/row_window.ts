// Which rows of a long list are drawn. A folder of thousands of cached messages would otherwise put
// every row into the page at once and block it for the better part of a second; here only the rows
// in view and a margin either side are drawn, with gaps of the rows' height above and below, so the
// scroll bar, the list's height and every row's place stay as if the whole list were there.
//
// The arithmetic is plain functions over the rows' heights; `useRowWindow` ties them to the scroller.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { RefObject } from 'preact';

/** Pixels drawn beyond the view's top and bottom edge, so a short scroll shows drawn rows at once. */
export const MARGIN_PX = 600;

/** `at[i]` is the top of row i and `at[n]` the list's whole height. */
export function tops(heights: readonly number[]): Float64Array {
  const at = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) at[i + 1] = at[i]! + heights[i]!;
  return at;
}

/** The first row whose bottom lies below `y` (n when none does). */
function row_at(at: Float64Array, y: number): number {
  let lo = 0;
  let hi = at.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (at[mid + 1]! > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The rows [start, end) that touch the view from `top` for `view_h` pixels, widened by `margin`. */
export function span_in_view(at: Float64Array, top: number, view_h: number, margin = MARGIN_PX): { start: number; end: number } {
  const n = at.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  // A list shorter than where the view last was (another folder, rows gone) shows its end.
  top = Math.min(top, Math.max(0, at[n]! - view_h));
  const start = Math.min(row_at(at, Math.max(0, top - margin)), n);
  const end = Math.min(n, Math.max(start + 1, row_at(at, top + view_h + margin) + 1));
  return { start, end };
}

/** A piece of the drawn list: an empty gap of `h` pixels, or the rows [from, to). */
export type Piece = { gap: number } | { from: number; to: number };

/**
 * The drawn list: the rows of `span` and each `pinned` row (the selected one, the one with focus,
 * wherever they are), in order, with gaps holding the height of every row left out.
 */
export function pieces(at: Float64Array, span: { start: number; end: number }, pinned: readonly number[]): Piece[] {
  const n = at.length - 1;
  const runs: Array<[number, number]> = [];
  const keep = [...new Set(pinned.filter((i) => i >= 0 && i < n && (i < span.start || i >= span.end)))];
  for (const i of keep) runs.push([i, i + 1]);
  if (span.end > span.start) runs.push([span.start, span.end]);
  runs.sort((a, b) => a[0] - b[0]);
  const out: Piece[] = [];
  let y = 0;
  for (const [from, to] of runs) {
    const last = out[out.length - 1];
    if (last && 'to' in last && last.to === from) {
      last.to = to;
    } else {
      if (at[from]! > y) out.push({ gap: at[from]! - y });
      out.push({ from, to });
    }
    y = at[to]!;
  }
  if (at[n]! > y) out.push({ gap: at[n]! - y });
  return out;
}

/** The scroll position that brings row i fully into the view, or null when it is already there. */
export function scroll_to_show(at: Float64Array, i: number, top: number, view_h: number): number | null {
  const y0 = at[i]!;
  const y1 = at[i + 1]!;
  if (y0 < top) return y0;
  if (y1 > top + view_h) return Math.max(0, y1 - view_h);
  return null;
}

/** Each row's height: measured where it has been drawn, else the mean of those measured of its kind. */
export function heights_of(keys: readonly string[], kind: (i: number) => string, measured: ReadonlyMap<string, number>, guess: (kind: string) => number): number[] {
  const sum = new Map<string, [number, number]>();
  for (let i = 0; i < keys.length; i++) {
    const h = measured.get(keys[i]!);
    if (h == null) continue;
    const k = kind(i);
    const s = sum.get(k) ?? [0, 0];
    s[0] += h;
    s[1]++;
    sum.set(k, s);
  }
  const mean = (k: string) => {
    const s = sum.get(k);
    return s ? s[0] / s[1] : guess(k);
  };
  return keys.map((key, i) => measured.get(key) ?? mean(kind(i)));
}

export interface RowWindow {
  /** The drawn pieces, in order. */
  pieces: Piece[];
  /** Called by the scroller's scroll event. */
  on_scroll: () => void;
}

/** Where `node` sits in the scroller's content, in pixels from its top. */
const y_in = (box: HTMLElement, node: HTMLElement) => node.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;

/**
 * The window of `keys` to draw in `scroller`. Every drawn element carrying `data-wkey` is measured
 * after it is drawn; when a measured height differs from its guess, the gaps change, and the
 * scroll position follows the first row in view so the rows under the reader's eye stay put.
 * `show` is the index to bring into view whenever it changes (the selected row after a keyboard
 * move); it should be among `pinned`, so it is drawn wherever it is. A change of `layout` (the
 * list's density) forgets every height measured before it.
 */
export function useRowWindow(
  scroller: RefObject<HTMLElement | null>,
  keys: readonly string[],
  kind: (i: number) => string,
  guess: (kind: string) => number,
  pinned: readonly number[],
  show: number,
  layout: string,
): RowWindow {
  const measured = useRef(new Map<string, number>()).current;
  const measured_for = useRef(layout);
  if (measured_for.current !== layout) {
    measured.clear();
    measured_for.current = layout;
  }
  const [, redraw] = useState(0);
  const [top, set_top] = useState(0);
  const shown_for = useRef<string | null>(null);
  const anchor = useRef<{ key: string; y: number } | null>(null);
  const el = scroller.current;
  // Before the first layout (and where the page lays nothing out) the window's own height stands in.
  const view_h = (el && el.clientHeight) || (typeof window !== 'undefined' ? window.innerHeight : 800) || 800;
  const at = tops(heights_of(keys, kind, measured, guess));
  const span = span_in_view(at, top, view_h);
  const list = pieces(at, span, pinned);

  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box) return;
    const drawn = [...box.querySelectorAll<HTMLElement>('[data-wkey]')];
    const held = anchor.current;
    anchor.current = null;
    if (held) {
      const node = drawn.find((n) => n.dataset.wkey === held.key);
      const moved = node ? y_in(box, node) - held.y : 0;
      if (Math.abs(moved) > 0.5) box.scrollTop += moved;
    }
    let changed = false;
    for (const node of drawn) {
      const h = node.offsetHeight;
      const key = node.dataset.wkey!;
      if (h > 0 && Math.abs((measured.get(key) ?? -1) - h) > 0.5) {
        measured.set(key, h);
        changed = true;
      }
    }
    if (changed) {
      // The gaps are redrawn from the new heights. The eye is on the row asked for when it is in
      // view (just stepped to, it would otherwise slide off the edge it was brought to), else on
      // the first row in view.
      const seen = (n: HTMLElement) => y_in(box, n) + n.offsetHeight > box.scrollTop && y_in(box, n) < box.scrollTop + box.clientHeight;
      const asked = show >= 0 ? drawn.find((n) => n.dataset.wkey === keys[show]) : undefined;
      const first = asked && seen(asked) ? asked : drawn.find((n) => y_in(box, n) + n.offsetHeight > box.scrollTop);
      if (first && box.scrollTop > 0) anchor.current = { key: first.dataset.wkey!, y: y_in(box, first) };
      redraw((n) => n + 1);
      return;
    }
    // The row asked for comes into view once per change of it.
    const wanted = show >= 0 && show < keys.length ? keys[show]! : null;
    if (wanted === shown_for.current) return;
    shown_for.current = wanted;
    if (wanted == null) return;
    const node = drawn.find((n) => n.dataset.wkey === wanted);
    if (node && typeof node.scrollIntoView === 'function') node.scrollIntoView({ block: 'nearest' });
    else {
      const y = scroll_to_show(at, show, box.scrollTop, box.clientHeight || view_h);
      if (y != null) box.scrollTop = y;
    }
    if (box.scrollTop !== top) set_top(box.scrollTop);
  });

  // The view's height changes with the window and the bars above the rows: draw for the new one.
  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box || typeof ResizeObserver === 'undefined') return;
    const seen = new ResizeObserver(() => redraw((n) => n + 1));
    seen.observe(box);
    return () => seen.disconnect();
  }, []);

  return {
    pieces: list,
    on_scroll: () => {
      const box = scroller.current;
      if (box) set_top(box.scrollTop);
    },
  };
}
