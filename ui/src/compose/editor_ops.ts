// The editor's fixed table markup, the cleaning of pasted HTML and the image width rule.
import { clean_paste_html } from '../sanitize';

export const TABLE_STYLE = 'border-collapse:collapse;width:100%;margin:10px 0;font-size:inherit';
export const CELL_STYLE = 'border:1px solid #d8d5ce;padding:6px 9px;vertical-align:top';
export const HEAD_STYLE = CELL_STYLE + ';background:#f4f3ef;text-align:left;font-weight:600';
export const PICKER_ROWS = 6;
export const PICKER_COLS = 8;

export const body_cell = () => `<td style="${CELL_STYLE}"><br></td>`;
export const head_cell = () => `<th style="${HEAD_STYLE}"><br></th>`;

/** A new table: a header row, body rows, and an empty paragraph after it for the caret. */
export function table_html(rows: number, cols: number): string {
  let out = `<table style="${TABLE_STYLE}"><tbody>`;
  for (let r = 0; r < rows; r++) out += '<tr>' + (r === 0 ? head_cell() : body_cell()).repeat(cols) + '</tr>';
  return out + '</tbody></table><p><br></p>';
}

/** The picker's size after an arrow key, within 1–6 rows and 1–8 columns. */
export function picker_step(rows: number, cols: number, key: string): [number, number] {
  const clamp = (n: number, max: number) => Math.min(max, Math.max(1, n));
  const r = Math.max(1, rows);
  const c = Math.max(1, cols);
  switch (key) {
    case 'ArrowDown':
      return [clamp(r + 1, PICKER_ROWS), c];
    case 'ArrowUp':
      return [clamp(r - 1, PICKER_ROWS), c];
    case 'ArrowRight':
      return [r, clamp(c + 1, PICKER_COLS)];
    case 'ArrowLeft':
      return [r, clamp(c - 1, PICKER_COLS)];
    default:
      return [rows, cols];
  }
}

/** Pasted HTML with its structure kept and the editor's own table and link form. */
export function paste_html(html: string): string {
  const t = document.createElement('template');
  t.innerHTML = clean_paste_html(html);
  for (const table of Array.from(t.content.querySelectorAll('table'))) table.setAttribute('style', TABLE_STYLE);
  for (const cell of Array.from(t.content.querySelectorAll('td,th'))) cell.setAttribute('style', cell.tagName === 'TH' ? HEAD_STYLE : CELL_STYLE);
  for (const a of Array.from(t.content.querySelectorAll('a[href]'))) {
    a.setAttribute('target', '_blank');
    a.setAttribute('rel', 'noopener noreferrer');
  }
  return t.innerHTML;
}

/** An image's width in an area of `area_width` pixels: 24 at least, never past the area. */
export function image_width(wanted: number, area_width: number): number {
  const limit = Math.max(60, area_width - 28);
  return Math.round(Math.max(24, Math.min(wanted, limit)));
}
