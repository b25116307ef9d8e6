// Settings, General: notifications, fault reports, the assistant's page, closing and start at
// login, updates, the data, tips and help.
import { set_autostart } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import * as keys from '../bridge/stored_keys';
import { GetHelpCard, QuitRestartRows, UpdatesCard, YourDataCard } from '../care/CareCards';
import { reset_tips } from '../notices/tips';
import { open_assistant_page, show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { Switch } from '../shell/Switch';
import { Section, stored_switch } from './parts';

export async function set_start_at_login(on: boolean): Promise<void> {
  const s = shell;
  const before = s.autostart_on.value;
  s.autostart_on.value = on;
  try {
    await set_autostart(on);
    show_toast('ok', on ? 'TavenoDesk will start when you log in ✓' : "TavenoDesk won't start automatically.");
  } catch (e) {
    s.autostart_on.value = before;
    show_toast('err', `Couldn't change that: ${error_text(e)}`);
  }
}

export function GeneralTab() {
  const s = shell;
  const agent = s.agent_name.value;
  const autostart = s.autostart_on.value === true;
  return (
    <>
      <Section title="Notifications">
        <div class="o-card set-card switch-row">
          <p>
            Notify me of new mail when TavenoDesk isn't in front: a small desktop notification and a soft chime, so
            nothing slips by while it's minimized.
          </p>
          <Switch
            on={s.notify_new_mail.value}
            label="Notify me of new mail"
            onChange={stored_switch(s.notify_new_mail, keys.K.notify_new_mail)}
          />
        </div>
      </Section>
      <Section title="Fault reports">
        <div class="o-card set-card">
          <div class="switch-row">
            <p>Tell us when something goes wrong, so we can fix it without you having to write in.</p>
            <Switch
              on={s.error_reports.value}
              label="Send fault reports"
              onChange={stored_switch(s.error_reports, keys.K.error_reports)}
            />
          </div>
          <p class="set-hint">
            It sends <b>what broke and how often</b>, and nothing else. No message text, no subjects, no addresses, no
            record of what you did. Every address is replaced before the report is even put together, and your mail
            never leaves your machine. Switch it off and the app stops sending anything at all.
          </p>
        </div>
      </Section>
      <Section title="Assistant">
        <div class="o-card set-card">
          <div class="set-strong">✦ {agent}</div>
          <p class="set-hint">Your AI assistant: provider, key, model and voice-learning all live on {agent}'s own page.</p>
          <button class="o-btn-line" onClick={open_assistant_page}>
            Manage {agent} →
          </button>
        </div>
      </Section>
      <Section title="Closing and quitting">
        <QuitRestartRows />
        <div class="o-card set-card switch-row">
          <div>
            <div class="set-strong">Start TavenoDesk when you log in</div>
            <p class="set-hint">
              It opens to the tray, so you will not see a window. Sequences only send while TavenoDesk is running, so
              leaving this on is what keeps a campaign going after a restart.
            </p>
          </div>
          <div class="switch-with-word">
            <span class="switch-word">{autostart ? 'On' : 'Off'}</span>
            <Switch on={autostart} label="Start TavenoDesk when you log in" onChange={(on) => void set_start_at_login(on)} />
          </div>
        </div>
      </Section>
      <Section title="Updates">
        <UpdatesCard />
      </Section>
      <Section title="Your data">
        <YourDataCard />
      </Section>
      <Section title="Tips">
        <div class="o-card set-card switch-row">
          <div>
            <div class="set-strong">Tips beside the buttons</div>
            <p class="set-hint">
              A small dot marks a button worth knowing about, the first time you open its section. Click it for a short
              explanation; "Got it" puts it away. Seen them all and want them back? Press here.
            </p>
          </div>
          <button class="o-btn-line" onClick={reset_tips}>
            Show the tips again
          </button>
        </div>
      </Section>
      <Section title="Get help">
        <GetHelpCard />
      </Section>
    </>
  );
}
