// The address field: chips, a text box, a menu of matching people, and chips dragged between
// the To, Cc and Bcc fields of a window.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { TimerScope } from '../lib/clock';
import { add_typed, fresh_suggestions, in_open_quote, is_valid_address, person_text, type Person } from './addresses';

export const DRAG_TYPE = 'application/x-tavenomail-recipient';

/** The chip being dragged, shared by every field of the page. */
export const recipient_drag = signal<{ addr: string; from: string } | null>(null);
export const chip_drag_running = () => recipient_drag.value != null;

export interface RecipientInputProps {
  items: string[];
  onItems: (items: string[]) => void;
  placeholder?: string;
  listId?: string;
  fieldId?: string;
  suggest?: (text: string) => Promise<Person[]>;
  onMove?: (addr: string, from: string, to: string) => void;
}

export function RecipientInput({ items, onItems, placeholder, listId = 'tv-contacts', fieldId = '', suggest, onMove }: RecipientInputProps) {
  const [text, setText] = useState('');
  const [list, setList] = useState<Person[]>([]);
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(-1);
  const [drop, setDrop] = useState(false);
  const requests = useRef(0);
  const timers = useRef(new TimerScope());
  const box = useRef<HTMLInputElement>(null);
  const items_now = useRef(items);
  items_now.current = items;
  useEffect(() => () => timers.current.clear_all(), []);
  const movable = !!onMove && fieldId !== '';

  const clear = () => {
    setText('');
    setList([]);
    setOpen(false);
    setHi(-1);
  };
  const add = (t: string) => {
    const next = add_typed(items_now.current, t);
    if (next.length !== items_now.current.length) onItems(next);
    clear();
  };
  const lookup = async (q: string) => {
    const mine = ++requests.current;
    if (!suggest || q === '') {
      setOpen(false);
      setList([]);
      return;
    }
    try {
      const found = fresh_suggestions(await suggest(q), items_now.current);
      if (mine !== requests.current) return;
      setList(found);
      setOpen(found.length > 0);
      setHi(found.length ? 0 : -1);
    } catch {
      if (mine !== requests.current) return;
      setList([]);
      setOpen(false);
    }
  };

  const on_key = (e: KeyboardEvent) => {
    const menu = open && list.length > 0;
    if (e.key === 'ArrowDown' && menu) {
      e.preventDefault();
      setHi((hi + 1) % list.length);
    } else if (e.key === 'ArrowUp' && menu) {
      e.preventDefault();
      setHi((hi - 1 + list.length) % list.length);
    } else if (e.key === 'Enter') {
      if (menu && hi >= 0) {
        e.preventDefault();
        add(person_text(list[hi]!));
      } else if (text.trim() !== '') {
        e.preventDefault();
        add(text);
      }
    } else if ((e.key === ',' || e.key === ';' || e.key === 'Tab') && text.trim() !== '' && (e.key === 'Tab' || !in_open_quote(text))) {
      e.preventDefault();
      if (e.key === 'Tab' && menu && hi >= 0) add(person_text(list[hi]!));
      else add(text);
    } else if (e.key === 'Escape' && menu) {
      e.stopPropagation();
      setOpen(false);
      setHi(-1);
    } else if (e.key === 'Backspace' && text === '' && items.length > 0) {
      onItems(items.slice(0, -1));
    }
  };

  const on_blur = () => {
    setOpen(false);
    if (text.trim() === '' || is_valid_address(text)) add(text);
  };

  return (
    <div
      class={'rcpt' + (drop ? ' drop' : '')}
      onClick={() => box.current?.focus()}
      onDragOver={(e) => {
        const d = recipient_drag.value;
        if (!movable || !d || d.from === fieldId) return;
        e.preventDefault();
        e.dataTransfer!.dropEffect = 'move';
        setDrop(true);
      }}
      onDragLeave={() => setDrop(false)}
      onDrop={(e) => {
        const d = recipient_drag.value;
        setDrop(false);
        if (!movable || !d || d.from === fieldId) return;
        e.preventDefault();
        recipient_drag.value = null;
        onMove!(d.addr, d.from, fieldId);
      }}
    >
      {items.map((it, i) => (
        <span
          key={it + i}
          class={'chip' + (is_valid_address(it) ? '' : ' bad')}
          title={movable ? `${it} (drag to move to another field)` : it}
          draggable={movable}
          onDragStart={(e) => {
            recipient_drag.value = { addr: it, from: fieldId };
            e.dataTransfer!.setData(DRAG_TYPE, JSON.stringify({ addr: it, from: fieldId }));
            e.dataTransfer!.setData('text/plain', it);
            e.dataTransfer!.effectAllowed = 'move';
          }}
          onDragEnd={() => {
            recipient_drag.value = null;
            setDrop(false);
          }}
        >
          {it}
          <button
            type="button"
            class="chip-x"
            tabIndex={-1}
            aria-label={`Remove ${it}`}
            onClick={(e) => {
              e.stopPropagation();
              onItems(items.filter((_, j) => j !== i));
            }}
          >
            ✕
          </button>
        </span>
      ))}
      <input
        ref={box}
        id={fieldId ? `rcpt-${fieldId}` : undefined}
        class="rcpt-box"
        value={text}
        placeholder={items.length ? '' : placeholder}
        list={suggest ? undefined : listId}
        autoComplete="off"
        onInput={(e) => {
          const v = (e.target as HTMLInputElement).value;
          setText(v);
          timers.current.clear_all();
          timers.current.after(140, () => void lookup(v.trim()));
        }}
        onFocus={() => {
          if (text.trim() !== '') void lookup(text.trim());
        }}
        onKeyDown={on_key}
        onBlur={on_blur}
        onPaste={(e) => {
          const pasted = e.clipboardData?.getData('text/plain') ?? '';
          if (!/[,;\n]/.test(pasted)) return;
          e.preventDefault();
          add(text + pasted);
        }}
      />
      {open && list.length ? (
        <div class="rcpt-menu" role="listbox">
          {list.map((p, i) => (
            <div
              key={p.email}
              role="option"
              aria-selected={i === hi}
              class={'rcpt-opt' + (i === hi ? ' hi' : '')}
              onMouseEnter={() => setHi(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                add(person_text(p));
              }}
            >
              <div class="rcpt-name">{p.name && p.name !== p.email ? p.name : p.email}</div>
              {p.name && p.name !== p.email ? <div class="rcpt-mail">{p.email}</div> : null}
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}
