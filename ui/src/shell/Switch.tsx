// The page's one on/off switch: a checkbox drawn as a track with a knob. It always shows `on`:
// a press asks `onChange` for the other state and leaves the box as it was, so a change the
// owner refuses or puts back (a failed write) never leaves the knob on the wrong side. Space
// and Enter both press it, and aria-checked repeats the state as an attribute for those who read
// attributes rather than the box.
export function Switch({ on, label, onChange }: { on: boolean; label: string; onChange: (on: boolean) => void }) {
  return (
    <input
      type="checkbox"
      role="switch"
      class={'switch' + (on ? ' on' : '')}
      checked={on}
      aria-checked={on}
      aria-label={label}
      onChange={(ev) => {
        ev.currentTarget.checked = on;
        onChange(!on);
      }}
      onKeyDown={(ev) => {
        if (ev.key !== 'Enter') return;
        ev.preventDefault();
        onChange(!on);
      }}
    />
  );
}
