// The small parts the Settings tabs are built of: a titled section, a row of choices, and the
// fire-and-forget write of a simple preference (the screen changes at once and a failed write
// leaves the choice on screen).
import type { ComponentChildren } from 'preact';
import { set_setting } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';

export const ignore = () => undefined;
export const write = (key: string, value: string) => {
  if (is_desktop()) void set_setting(key, value).catch(ignore);
};

export function Segments<T extends string>({
  label,
  value,
  choices,
  onPick,
}: {
  label: string;
  value: T;
  choices: readonly (readonly [T, string])[];
  onPick: (v: T) => void;
}) {
  return (
    <div class="set-row">
      <div class="set-label">{label}</div>
      <div class="segments" role="group" aria-label={label}>
        {choices.map(([v, text]) => (
          <button key={v} class={'seg' + (v === value ? ' on' : '')} aria-pressed={v === value} onClick={() => onPick(v)}>
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

export function Section({ title, children, slot }: { title: string; children?: ComponentChildren; slot?: string }) {
  return (
    <section class="set-section">
      <h2 class="o-seclabel">{title}</h2>
      {slot ? <div class="set-slot" data-slot={slot} /> : null}
      {children}
    </section>
  );
}
