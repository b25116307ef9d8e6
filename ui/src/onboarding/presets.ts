// The providers the add-inbox dialog knows by name, with their public server names and the
// pages where they hand out app passwords, and the dialog's pure rules over what is typed.
import type { AccountInput } from '../bridge/records';

export type PresetKey = 'gmail' | 'outlook' | 'yahoo' | 'icloud' | 'other';

export interface ProviderPreset {
  key: PresetKey;
  label: string;
  domains: readonly string[];
  imap_host: string;
  smtp_host: string;
  password_kind: 'app' | 'normal';
  signin: 'microsoft' | null;
  app_password_page: string | null;
  steps: readonly string[];
  if_it_fails: string | null;
}

export const IMAP_PORT = 993;
export const SMTP_PORT = 587;

export const PRESETS: readonly ProviderPreset[] = [
  {
    key: 'gmail',
    label: 'Gmail',
    domains: ['gmail.com', 'googlemail.com'],
    imap_host: 'imap.gmail.com',
    smtp_host: 'smtp.gmail.com',
    password_kind: 'app',
    signin: null,
    app_password_page: 'https://myaccount.google.com/apppasswords',
    steps: [
      'Google will not accept your normal password here. It gives you a separate one, just for TavenoDesk.',
      'This needs 2-Step Verification switched on for your Google account. Without it Google hides the page completely and says the setting is not available.',
      "Open Google's app-password page with the button below and sign in.",
      'Name it TavenoDesk, then copy the 16 letters it shows you and paste them in the password box.',
    ],
    if_it_fails:
      'Still says app passwords are unavailable? Then 2-Step Verification is off, or on a work account your administrator has switched app passwords off.',
  },
  {
    key: 'outlook',
    label: 'Outlook',
    domains: ['outlook.com', 'hotmail.com', 'live.com', 'msn.com'],
    imap_host: 'outlook.office365.com',
    smtp_host: 'smtp.office365.com',
    password_kind: 'normal',
    signin: 'microsoft',
    app_password_page: null,
    steps: [],
    if_it_fails: null,
  },
  {
    key: 'yahoo',
    label: 'Yahoo',
    domains: ['yahoo.com', 'ymail.com'],
    imap_host: 'imap.mail.yahoo.com',
    smtp_host: 'smtp.mail.yahoo.com',
    password_kind: 'app',
    signin: null,
    app_password_page: 'https://login.yahoo.com/myaccount/security/app-password',
    steps: [
      'Yahoo will not accept your normal password here. It gives you a separate one, just for TavenoDesk.',
      "Open Yahoo's app-password page with the button below.",
      'Choose "Generate app password", then copy what it shows you and paste it in the password box.',
    ],
    if_it_fails: null,
  },
  {
    key: 'icloud',
    label: 'iCloud',
    domains: ['icloud.com', 'me.com', 'mac.com'],
    imap_host: 'imap.mail.me.com',
    smtp_host: 'smtp.mail.me.com',
    password_kind: 'app',
    signin: null,
    app_password_page: 'https://account.apple.com',
    steps: [
      'Apple will not accept your normal password here. It gives you a separate one, just for TavenoDesk.',
      'Open your Apple account with the button below and sign in.',
      'Under Sign-In and Security → App-Specific Passwords, create one, then paste it in the password box.',
    ],
    if_it_fails: null,
  },
  {
    key: 'other',
    label: 'Other',
    domains: [],
    imap_host: '',
    smtp_host: '',
    password_kind: 'normal',
    signin: null,
    app_password_page: null,
    steps: ['Type your email address and we will find your mail servers for you.'],
    if_it_fails: null,
  },
];

export const preset_of = (key: string | null | undefined): ProviderPreset | null =>
  PRESETS.find((p) => p.key === key) ?? null;

/** The part after the first "@", lower-cased and trimmed; "" without an "@". */
export function domain_of(email: string): string {
  const at = email.indexOf('@');
  return at < 0 ? '' : email.slice(at + 1).trim().toLowerCase();
}

/** The named preset whose domains hold `domain`, else "other". */
export function preset_for_domain(domain: string): PresetKey {
  return PRESETS.find((p) => p.domains.includes(domain))?.key ?? 'other';
}

/** The automatic choice when the domain changes: a preset picked by hand stays. */
export function auto_preset(current: PresetKey | null, domain: string, picked_by_hand: boolean): PresetKey | null {
  if (!domain || picked_by_hand) return current;
  return preset_for_domain(domain);
}

/** Four groups of four letters separated by blanks or tabs, as providers show app passwords. */
export const is_grouped_app_password = (password: string): boolean =>
  /^[A-Za-z]{4}[ \t]+[A-Za-z]{4}[ \t]+[A-Za-z]{4}[ \t]+[A-Za-z]{4}$/.test(password.trim());

/** The password as it goes out: a grouped app password without its blanks, any other as typed. */
export const password_to_send = (password: string): string =>
  is_grouped_app_password(password) ? password.replace(/\s+/g, '') : password;

export interface DialogFields {
  name: string;
  email: string;
  password: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
}

export function account_input(f: DialogFields): AccountInput {
  const email = f.email.trim();
  return {
    name: f.name.trim() || email,
    email,
    imap_host: f.imap_host.trim(),
    imap_port: f.imap_port,
    smtp_host: f.smtp_host.trim(),
    smtp_port: f.smtp_port,
    password: password_to_send(f.password),
  };
}
