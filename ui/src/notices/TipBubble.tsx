// A tip's dot and its bubble. A screen places `TipDot` beside the control it explains; the dot
// shows only while its tip is the current one of the place.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { bubble_position, mark_tip_seen, shell_tip, tip_by_id, BUBBLE_W } from './tips';

export function TipBubble({
  id,
  up = false,
  show,
  onDismiss,
}: {
  id: string;
  up?: boolean;
  show: boolean;
  onDismiss: (id: string) => void;
}) {
  const tip = tip_by_id(id);
  const [place, set_place] = useState<{ left: number; top?: number; bottom?: number } | null>(null);
  const dot = useRef<HTMLButtonElement>(null);
  const bubble = useRef<HTMLDivElement>(null);
  // Listening from the render that shows the bubble, not from a later frame: a click, resize or
  // scroll that comes right after it opens closes it too.
  useLayoutEffect(() => {
    if (!place) return;
    const close = () => set_place(null);
    const outside = (ev: MouseEvent) => {
      const target = ev.target as Node | null;
      if (target && (bubble.current?.contains(target) || dot.current?.contains(target))) return;
      close();
    };
    // Escape closes the open bubble wherever the focus is, the dot that opened it included, and
    // goes no further: the screen behind keeps its own Escape for a press meant for it.
    const escape = (ev: KeyboardEvent) => {
      if (ev.key !== 'Escape') return;
      ev.stopPropagation();
      ev.preventDefault();
      if (bubble.current?.contains(document.activeElement)) dot.current?.focus();
      close();
    };
    document.addEventListener('mousedown', outside, true);
    document.addEventListener('keydown', escape, true);
    window.addEventListener('resize', close);
    window.addEventListener('scroll', close, true);
    return () => {
      document.removeEventListener('mousedown', outside, true);
      document.removeEventListener('keydown', escape, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('scroll', close, true);
    };
  }, [place != null]);
  if (!show || !tip) return null;
  const toggle = (ev: MouseEvent) => {
    ev.stopPropagation();
    ev.preventDefault();
    if (place) {
      set_place(null);
      return;
    }
    const r = dot.current!.getBoundingClientRect();
    set_place(bubble_position(r, window.innerWidth, window.innerHeight, up));
  };
  return (
    <span class="tip" data-tip={id} onClick={(ev) => ev.stopPropagation()}>
      <button
        ref={dot}
        class="tip-dot"
        aria-label={`Tip: ${tip.title}`}
        aria-expanded={place != null}
        onClick={toggle}
      />
      {place ? (
        <div
          ref={bubble}
          class="tip-bubble"
          role="dialog"
          aria-label={tip.title}
          style={{
            width: `${BUBBLE_W}px`,
            left: `${place.left}px`,
            ...(place.top != null ? { top: `${place.top}px` } : {}),
            ...(place.bottom != null ? { bottom: `${place.bottom}px` } : {}),
          }}
          tabIndex={-1}
        >
          <div class="tip-title">{tip.title}</div>
          <p class="tip-body">{tip.body}</p>
          <div class="tip-actions">
            <button class="o-btn-line" onClick={() => set_place(null)}>
              Later
            </button>
            <button
              class="o-btn-ink"
              onClick={() => {
                set_place(null);
                onDismiss(id);
              }}
            >
              Got it
            </button>
          </div>
        </div>
      ) : null}
    </span>
  );
}

/** The dot of tip `id`, shown while it is the current tip. */
export function TipDot({ id, up = false }: { id: string; up?: boolean }) {
  return <TipBubble id={id} up={up} show={shell_tip() === id} onDismiss={(tip) => void mark_tip_seen(tip)} />;
}
