// The HTML editing surface of the compose window and the signature form. It formats through the
// webview's own editing commands, so the value is always the area's own markup.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { clean_editor_html } from '../sanitize';
import { body_cell, head_cell, image_width, paste_html, picker_step, table_html, PICKER_COLS, PICKER_ROWS } from './editor_ops';
import { hold_again, show_held } from './held_images';
import { Icon } from '../shell/icons';

export interface RichEditorProps {
  value: string;
  onValue: (html: string) => void;
  placeholder?: string;
  /** Shows a quote's held images inside the area; the value keeps them held. */
  showHeld?: boolean;
  tall?: boolean;
}

const FONTS: Record<string, string> = {
  Sans: 'Arial, sans-serif',
  Serif: 'Georgia, serif',
  Mono: "'Courier New', monospace",
  Hanken: "'Hanken Grotesk', sans-serif",
};
const SIZES: Record<string, string> = { Small: '2', Large: '4', Huge: '6' };

export function RichEditor({ value, onValue, placeholder, showHeld = false, tall = false }: RichEditorProps) {
  const area = useRef<HTMLDivElement>(null);
  const [fore, setFore] = useState('#16161A');
  const [hilite, setHilite] = useState('#FCEFA8');
  const [picker, setPicker] = useState(false);
  const [size, setSize] = useState<[number, number]>([0, 0]);
  const [inTable, setInTable] = useState(false);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [imgW, setImgW] = useState(200);
  const [source, setSource] = useState(false);
  const [sourceText, setSourceText] = useState('');
  const plain_next = useRef(false);
  const last = useRef<string | null>(null);
  const picker_ref = useRef<HTMLDivElement>(null);
  const image_input = useRef<HTMLInputElement>(null);

  const read = () => {
    const el = area.current;
    if (!el) return;
    const html = showHeld ? hold_again(el.innerHTML) : el.innerHTML;
    last.current = html;
    onValue(html);
  };

  // A value from outside replaces the area's content, cleaned. It runs before the next input
  // event, so the value of the last keystroke is never mistaken for one from outside.
  useLayoutEffect(() => {
    const el = area.current;
    if (source || !el || value === last.current) return;
    const clean = clean_editor_html(value);
    el.innerHTML = clean;
    if (showHeld) show_held(el);
    last.current = value;
    setImage(null);
  }, [value, source, showHeld]);

  // "Show images" puts the held references back into the area as it stands.
  useLayoutEffect(() => {
    if (showHeld && area.current && !source) show_held(area.current);
  }, [showHeld, source]);

  useEffect(() => {
    if (picker) picker_ref.current?.focus();
  }, [picker]);

  const cell_at_caret = (): HTMLTableCellElement | null => {
    const sel = window.getSelection();
    const node = sel?.anchorNode ?? null;
    const el = node ? (node.nodeType === 1 ? (node as Element) : node.parentElement) : null;
    const cell = el?.closest('td,th') as HTMLTableCellElement | null;
    return cell && area.current?.contains(cell) ? cell : null;
  };
  const refresh_table = () => setInTable(cell_at_caret() != null);

  const run = (cmd: string, arg?: string) => {
    area.current?.focus();
    document.execCommand(cmd, false, arg);
    read();
  };

  const insert_table = (rows: number, cols: number) => {
    if (rows > 0 && cols > 0) run('insertHTML', table_html(rows, cols));
    setPicker(false);
    setSize([0, 0]);
    refresh_table();
  };

  const table_op = (op: 'row+' | 'col+' | 'row-' | 'col-' | 'table-') => {
    const cell = cell_at_caret();
    if (!cell) return;
    const row = cell.parentElement as HTMLTableRowElement;
    const table = cell.closest('table')!;
    const rows = Array.from(table.rows);
    const pos = cell.cellIndex;
    const tpl = (html: string) => {
      const t = document.createElement('template');
      t.innerHTML = `<table><tbody><tr>${html}</tr></tbody></table>`;
      return t.content.querySelector('td,th')!;
    };
    if (op === 'row+') {
      const copy = row.cloneNode(false) as HTMLTableRowElement;
      for (let i = 0; i < row.cells.length; i++) copy.append(tpl(body_cell()));
      row.after(copy);
    } else if (op === 'col+') {
      for (const r of rows) {
        const at = r.cells[pos];
        const fresh = tpl(at && at.tagName === 'TH' ? head_cell() : body_cell());
        if (at) at.after(fresh);
        else r.append(fresh);
      }
    } else if (op === 'row-') {
      if (rows.length <= 1) table.remove();
      else row.remove();
    } else if (op === 'col-') {
      if ((rows[0]?.cells.length ?? 0) <= 1) table.remove();
      else for (const r of rows) r.cells[pos]?.remove();
    } else table.remove();
    // The caret's cell may be gone with its row or column; it moves to a cell still there, so
    // the table bar stays while the table does.
    const keep = table.isConnected ? (row.isConnected ? row : table.rows[Math.min(row.rowIndex, table.rows.length - 1)] ?? table.rows[0]) : null;
    const next = keep ? keep.cells[Math.min(pos, keep.cells.length - 1)] : null;
    if (next) {
      const r = document.createRange();
      r.selectNodeContents(next);
      r.collapse(true);
      const sel = window.getSelection();
      sel?.removeAllRanges();
      sel?.addRange(r);
    }
    read();
    setInTable(next != null);
  };

  const set_width = (w: number) => {
    if (!image || !area.current) return;
    const n = image_width(w, area.current.clientWidth);
    image.style.width = `${n}px`;
    image.style.height = 'auto';
    image.setAttribute('width', String(n));
    image.removeAttribute('height');
    setImgW(n);
    read();
  };

  const on_paste = (e: ClipboardEvent) => {
    const data = e.clipboardData;
    const plain = plain_next.current;
    plain_next.current = false;
    if (!data) return;
    const html = data.getData('text/html');
    const text = data.getData('text/plain');
    if (!html && !text) return;
    e.preventDefault();
    if (plain || !html) document.execCommand('insertText', false, text);
    else document.execCommand('insertHTML', false, paste_html(html));
    read();
    refresh_table();
  };

  const toggle_source = () => {
    if (!source) {
      setSourceText(value);
      setSource(true);
      return;
    }
    const clean = clean_editor_html(sourceText);
    setSource(false);
    last.current = null;
    onValue(clean);
  };

  const pick_image = (files: FileList | null) => {
    const f = files?.[0];
    if (!f) return;
    const reader = new FileReader();
    reader.onload = () => run('insertImage', String(reader.result));
    reader.readAsDataURL(f);
  };

  const [rows, cols] = size;
  return (
    <div class={'rte' + (tall ? ' tall' : '')}>
      <div class="rte-bar" role="toolbar">
        <button type="button" title="Bold" onMouseDown={(e) => e.preventDefault()} onClick={() => run('bold')}>
          <b>B</b>
        </button>
        <button type="button" title="Italic" onMouseDown={(e) => e.preventDefault()} onClick={() => run('italic')}>
          <i>I</i>
        </button>
        <button type="button" title="Underline" onMouseDown={(e) => e.preventDefault()} onClick={() => run('underline')}>
          <u>U</u>
        </button>
        <button type="button" title="Strikethrough" onMouseDown={(e) => e.preventDefault()} onClick={() => run('strikeThrough')}>
          <s>S</s>
        </button>
        <select
          title="Font"
          value="Font"
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            if (FONTS[v]) run('fontName', FONTS[v]);
            (e.target as HTMLSelectElement).value = 'Font';
          }}
        >
          {['Font', ...Object.keys(FONTS)].map((f) => (
            <option key={f}>{f}</option>
          ))}
        </select>
        <select
          title="Text size"
          value="Size"
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            run('fontSize', SIZES[v] ?? '3');
            (e.target as HTMLSelectElement).value = 'Size';
          }}
        >
          {['Size', ...Object.keys(SIZES)].map((f) => (
            <option key={f}>{f}</option>
          ))}
        </select>
        <ColourField title="Text colour" letter="A" value={fore} look={{ color: fore }} onPick={(c) => (setFore(c), run('foreColor', c))} />
        <ColourField title="Highlight" letter="H" value={hilite} look={{ background: hilite }} onPick={(c) => (setHilite(c), run('hiliteColor', c))} />
        <button type="button" title="Bulleted list" onMouseDown={(e) => e.preventDefault()} onClick={() => run('insertUnorderedList')}>
          •≣
        </button>
        <button type="button" title="Numbered list" onMouseDown={(e) => e.preventDefault()} onClick={() => run('insertOrderedList')}>
          1.≣
        </button>
        <button
          type="button"
          title="Insert link"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            const url = window.prompt('Link URL', 'https://');
            if (url) run('createLink', url);
          }}
        >
          <Icon name="link" size={14} />
        </button>
        <button
          type="button"
          title="Insert a table, then choose the size"
          aria-pressed={picker}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            setPicker(!picker);
            setSize(picker ? [0, 0] : [3, 3]);
          }}
        >
          ⊞
        </button>
        <button type="button" title="Remove formatting from the selected text" onMouseDown={(e) => e.preventDefault()} onClick={() => run('removeFormat')}>
          ⌫ᶠ
        </button>
        <button type="button" title="Insert image / logo" onMouseDown={(e) => e.preventDefault()} onClick={() => image_input.current?.click()}>
          <Icon name="image" size={14} /> Image
        </button>
        <input ref={image_input} type="file" accept="image/*" hidden onChange={(e) => pick_image((e.target as HTMLInputElement).files)} />
        <button
          type="button"
          title={source ? 'Back to the normal editor' : 'Paste or edit the HTML directly, for a newsletter or a designed email'}
          aria-pressed={source}
          onClick={toggle_source}
        >
          {'</> HTML'}
        </button>
      </div>
      {picker ? (
        <div
          ref={picker_ref}
          class="rte-picker"
          role="dialog"
          aria-label="Choose table size"
          tabIndex={-1}
          onMouseLeave={() => setSize([0, 0])}
          onKeyDown={(e) => {
            if (e.key.startsWith('Arrow')) {
              e.preventDefault();
              setSize(picker_step(rows, cols, e.key));
            } else if (e.key === 'Enter') {
              e.preventDefault();
              insert_table(rows, cols);
            } else if (e.key === 'Escape') {
              e.stopPropagation();
              setPicker(false);
              setSize([0, 0]);
            }
          }}
        >
          <div class="rte-grid">
            {Array.from({ length: PICKER_ROWS }, (_, r) =>
              Array.from({ length: PICKER_COLS }, (_, c) => (
                <button
                  type="button"
                  key={`${r}-${c}`}
                  class={'rte-cell' + (r < rows && c < cols ? ' lit' : '')}
                  aria-label={`${r + 1} rows by ${c + 1} columns`}
                  onMouseEnter={() => setSize([r + 1, c + 1])}
                  onClick={() => insert_table(r + 1, c + 1)}
                />
              )),
            )}
          </div>
          <div class="rte-caption">{rows && cols ? `${rows} × ${cols}` : 'Pick a size'}</div>
        </div>
      ) : null}
      {inTable && !source ? (
        <div class="rte-tablebar">
          <span>⊞ Table</span>
          <button type="button" title="Add a row below" onMouseDown={(e) => e.preventDefault()} onClick={() => table_op('row+')}>
            + Row
          </button>
          <button type="button" title="Add a column to the right" onMouseDown={(e) => e.preventDefault()} onClick={() => table_op('col+')}>
            + Column
          </button>
          <button type="button" title="Delete this row" onMouseDown={(e) => e.preventDefault()} onClick={() => table_op('row-')}>
            − Row
          </button>
          <button type="button" title="Delete this column" onMouseDown={(e) => e.preventDefault()} onClick={() => table_op('col-')}>
            − Column
          </button>
          <button type="button" title="Delete the whole table" onMouseDown={(e) => e.preventDefault()} onClick={() => table_op('table-')}>
            Delete table
          </button>
        </div>
      ) : null}
      {image && !source ? (
        <div class="rte-imagebar">
          <span>
            <Icon name="image" size={13} /> Image width
          </span>
          <input type="range" min={24} max={600} value={imgW} onInput={(e) => set_width(Number((e.target as HTMLInputElement).value))} />
          <span>{imgW}px</span>
          {(
            [
              ['S', 120],
              ['M', 200],
              ['L', 320],
            ] as const
          ).map(([l, w]) => (
            <button type="button" key={l} onClick={() => set_width(w)}>
              {l}
            </button>
          ))}
          <button type="button" onClick={() => setImage(null)}>
            Done
          </button>
        </div>
      ) : null}
      {source ? (
        <div class="rte-source">
          <div class="rte-sourcebar">
            <span>{'</> Editing the HTML directly'}</span>
            <span class="rte-note">Styles and layout are kept. Scripts and forms are removed before it can be sent.</span>
            <button type="button" onClick={toggle_source}>
              Done
            </button>
          </div>
          <textarea
            class="rte-text"
            aria-label="HTML source"
            spellcheck={false}
            placeholder="Paste your HTML here. The layout, colours and styles are kept exactly as they are."
            value={sourceText}
            onInput={(e) => setSourceText((e.target as HTMLTextAreaElement).value)}
          />
        </div>
      ) : null}
      <div class="rte-wrap" hidden={source}>
        {value === '' ? <div class="rte-ph">{placeholder}</div> : null}
        <div
          ref={area}
          class="rte-area"
          contentEditable
          spellcheck
          role="textbox"
          aria-multiline="true"
          aria-label={placeholder}
          onInput={read}
          onPaste={on_paste}
          onKeyDown={(e) => {
            if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === 'v') plain_next.current = true;
          }}
          onKeyUp={refresh_table}
          onClick={(e) => {
            refresh_table();
            const t = e.target as HTMLElement;
            if (t.tagName === 'IMG') {
              const img = t as HTMLImageElement;
              setImage(img);
              setImgW(img.width || img.naturalWidth || 200);
            } else setImage(null);
          }}
        />
      </div>
    </div>
  );
}

function ColourField(p: { title: string; letter: string; value: string; look: Record<string, string>; onPick: (c: string) => void }) {
  return (
    <label class="rte-colour" title={p.title} style={p.look}>
      {p.letter}
      <input type="color" value={p.value} onInput={(e) => p.onPick((e.target as HTMLInputElement).value)} />
    </label>
  );
}
