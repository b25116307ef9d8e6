// Settings, View: the look of the page (list density, theme, size, contrast) and of the reading
// pane, each applied at once and remembered.
import * as keys from '../bridge/stored_keys';
import { apply_look } from '../shell/navigation';
import { shell } from '../shell/state';
import { Section, Segments, write } from './parts';

export function set_theme(dark: boolean): void {
  shell.theme.value = dark ? 'dark' : 'light';
  apply_look(shell.theme.value, shell.high_contrast.value, shell.ui_scale.value);
  write(keys.K.theme, shell.theme.value);
}
export function set_ui_scale(size: keys.UiScale): void {
  shell.ui_scale.value = size;
  apply_look(shell.theme.value, shell.high_contrast.value, size);
  write(keys.K.ui_scale, size);
}
export function set_contrast(high: boolean): void {
  shell.high_contrast.value = high;
  apply_look(shell.theme.value, high, shell.ui_scale.value);
  write(keys.K.ui_contrast, high ? 'high' : 'normal');
}
export function set_density(value: keys.ListDensity): void {
  shell.list_density.value = value;
  write(keys.K.list_density, value);
}
export function set_reader_text_size(value: keys.ReaderFontSize): void {
  shell.reader_font_size.value = value;
  write(keys.K.reader_font_size, value);
}
export function set_reader_typeface(value: keys.ReaderFontFamily): void {
  shell.reader_font_family.value = value;
  write(keys.K.reader_font_family, value);
}

/** Reads the stored values this screen shows; a failed read keeps what is on screen. */

export function ViewTab() {
  const s = shell;
  const first = s.full_name.value.trim().split(/\s+/)[0] || 'there';
  return (
    <>
      <Section title="Email list">
        <div class="o-card set-card">
          <Segments
            label="View density"
            value={s.list_density.value}
            choices={[
              ['comfortable', 'Comfortable'],
              ['compact', 'Compact'],
              ['dense', 'Dense'],
              ['xdense', 'Tightest'],
            ]}
            onPick={set_density}
          />
          <p class="set-hint">
            <b>Comfortable</b> gives each email room to breathe with a preview line; <b>Compact</b> hides the preview to
            fit more; <b>Dense</b> tightens rows to a single line; <b>Tightest</b> squeezes them further still, for
            scanning a lot of mail at once.
          </p>
        </div>
      </Section>
      <Section title="Theme">
        <div class="o-card set-card">
          <Segments
            label="Appearance"
            value={s.theme.value}
            choices={[
              ['light', 'Light'],
              ['dark', 'Dark'],
            ]}
            onPick={(v) => set_theme(v === 'dark')}
          />
          <p class="set-hint">
            Applies to the whole app straight away and is remembered. The dark theme is new, so if something reads badly
            on it, tell us and we'll fix that screen.
          </p>
        </div>
      </Section>
      <Section title="The whole app">
        <div class="o-card set-card">
          <Segments
            label="App size"
            value={s.ui_scale.value}
            choices={[
              ['small', 'Compact'],
              ['normal', 'Default'],
              ['large', 'Large'],
              ['larger', 'Larger'],
            ]}
            onPick={set_ui_scale}
          />
          <p class="set-hint">
            Scales everything: the menus down the side, the buttons, the type, all of it. The reading pane moves with it,
            and Text size below then adjusts the message on top of this.
          </p>
          <Segments
            label="Text contrast"
            value={s.high_contrast.value ? 'high' : 'normal'}
            choices={[
              ['normal', 'Normal'],
              ['high', 'Higher'],
            ]}
            onPick={(v) => set_contrast(v === 'high')}
          />
          <p class="set-hint">
            Higher darkens the lighter greys the app uses for secondary text, and strengthens the lines around cards. It
            works in both themes. Nothing is hidden either way — it only changes how hard the faint text has to be
            looked at.
          </p>
        </div>
      </Section>
      <Section title="Reading pane">
        <div class="o-card set-card">
          <Segments
            label="Text size"
            value={s.reader_font_size.value}
            choices={[
              ['small', 'Small'],
              ['medium', 'Medium'],
              ['large', 'Large'],
            ]}
            onPick={set_reader_text_size}
          />
          <Segments
            label="Typeface"
            value={s.reader_font_family.value}
            choices={[
              ['system', 'System'],
              ['serif', 'Serif'],
              ['mono', 'Mono'],
            ]}
            onPick={set_reader_typeface}
          />
          <p class="set-hint">
            Text size scales the whole message, including emails that set their own sizes. Typeface applies where the
            sender hasn't chosen one.
          </p>
          <div class="set-label">Preview</div>
          <div
            class="read-preview"
            style={{
              fontSize: `${keys.READER_FONT_PX[s.reader_font_size.value]}px`,
              fontFamily: keys.READER_FONT_STACK[s.reader_font_family.value],
            }}
          >
            <p>
              Hi {first}, thanks for the quick turnaround. The revised timeline looks good, and I've shared it with the
              wider team.
            </p>
            <p>Let me know if Thursday still works for the call and I'll send an invite. Talk soon.</p>
          </div>
        </div>
      </Section>
    </>
  );
}
