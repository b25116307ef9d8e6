// The small parts the Settings tabs are built of: a titled section, a row of choices, and the
// fire-and-forget write of a simple preference or switch (the screen changes at once and a failed
// write leaves the choice on screen).
import type { Signal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { set_setting } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import { write_switch } from '../bridge/stored_keys';

export const ignore = () => undefined;
export const write = (key: string, value: string) => {
  if (is_desktop()) void set_setting(key, value).catch(ignore);
};

/** A switch's change: shown at once, then stored under `key` as "1" or "0". */
export const stored_switch = (state: Signal<boolean>, key: string) => (on: boolean) => {
  state.value = on;
  write(key, write_switch(on));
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
