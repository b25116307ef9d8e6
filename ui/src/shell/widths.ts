// Panel widths of the layout: the sidebar and the mail list, both stored as whole pixels.

export const SIDEBAR = { default: 236, min: 190, max: 420 } as const;
export const LIST = { default: 412, min: 300, max: 760 } as const;
/** The reader keeps at least this much room beside sidebar and list. */
export const READER_MIN = 340;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
export const clamp_sidebar = (w: number) => clamp(w, SIDEBAR.min, SIDEBAR.max);
export const clamp_list = (w: number) => clamp(w, LIST.min, LIST.max);

/** The list narrows when the window leaves the reader less than its minimum. */
export function fit_list(list_w: number, window_w: number, sidebar_w: number): number {
  const room = window_w - sidebar_w - READER_MIN;
  return list_w > room ? clamp_list(room) : list_w;
}

/** Widths to store: decimal strings of whole pixels. */
export const stored_width = (w: number): string => String(Math.round(w));
