// The Settings screen: the tab strip and the tab it shows, each tab in a file of its own (profile,
// the desk's switches, the look of the page, the connected inboxes, MCP). Opening the screen reads
// the stored values the tabs show.
import { useEffect } from 'preact/hooks';
import { get_setting } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import * as keys from '../bridge/stored_keys';
import { voice_card_presses } from '../assistant/VoiceProfileCard';
import { refresh_cloud_status } from '../agents/cloud';
import { back_from_settings } from '../shell/navigation';
import { shell } from '../shell/state';
import { SETTINGS_TABS, back_label, type SettingsTab } from '../shell/views';
import { AccountsTab } from './AccountsTab';
import { ConnectTab } from './ConnectTab';
import { GeneralTab } from './GeneralTab';
import { ProfileTab } from './ProfileTab';
import { ViewTab } from './ViewTab';

export const TAB_LABELS: Record<SettingsTab, string> = {
  profile: 'Profile',
  general: 'General',
  reading: 'View',
  accounts: 'Accounts',
  connect: 'MCP',
};

/** Reads the stored values this screen shows; a failed read keeps what is on screen. */
async function load_settings(): Promise<void> {
  if (!is_desktop()) return;
  const read = (key: string) => get_setting(key).catch(() => undefined);
  const [density, size, family, notify, reports, theme, contrast, scale] = await Promise.all(
    [
      keys.K.list_density,
      keys.K.reader_font_size,
      keys.K.reader_font_family,
      keys.K.notify_new_mail,
      keys.K.error_reports,
      keys.K.theme,
      keys.K.ui_contrast,
      keys.K.ui_scale,
    ].map(read),
  );
  const s = shell;
  if (density !== undefined) s.list_density.value = keys.read_list_density(density);
  if (size !== undefined) s.reader_font_size.value = keys.read_reader_font_size(size);
  if (family !== undefined) s.reader_font_family.value = keys.read_reader_font_family(family);
  if (notify !== undefined) s.notify_new_mail.value = keys.read_notify_new_mail(notify);
  if (reports !== undefined) s.error_reports.value = keys.read_error_reports(reports);
  if (theme !== undefined) s.theme.value = keys.read_theme(theme);
  if (contrast !== undefined) s.high_contrast.value = keys.read_high_contrast(contrast);
  if (scale !== undefined) s.ui_scale.value = keys.read_ui_scale(scale);
}

export function SettingsView() {
  const s = shell;
  useEffect(() => void load_settings(), []);
  const tab = s.settings_tab.value;
  return (
    <div class="settings o-page" data-screen="SettingsView">
      <button class="back-btn" onClick={back_from_settings}>
        {'← ' + back_label(s.settings_return.value)}
      </button>
      <h1 class="o-h2">Settings</h1>
      <div class="tabs" role="tablist">
        {SETTINGS_TABS.map((t) => (
          <button
            key={t}
            role="tab"
            aria-selected={tab === t}
            class={'tab' + (tab === t ? ' active' : '')}
            onClick={() => {
              if (t === 'profile') {
                voice_card_presses.value++;
                void refresh_cloud_status();
              }
              s.settings_tab.value = t;
            }}
          >
            {TAB_LABELS[t]}
          </button>
        ))}
      </div>
      <div class="tab-body" role="tabpanel">
        {tab === 'profile' ? <ProfileTab /> : null}
        {tab === 'general' ? <GeneralTab /> : null}
        {tab === 'reading' ? <ViewTab /> : null}
        {tab === 'accounts' ? <AccountsTab /> : null}
        {tab === 'connect' ? <ConnectTab /> : null}
      </div>
    </div>
  );
}
