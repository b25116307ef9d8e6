// Why a connection test or the first add of a mailbox failed, in words for the person adding it.
// The rules read the texts our own backend writes (sign-in refusals, name look-ups, the time
// limits of connect and sign-in, refused and reset connections, certificate checks).

export interface PresetTraits {
  label: string;
  password_kind: 'app' | 'normal';
  signin: 'microsoft' | null;
}

const has = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

const SIGN_IN = [
  'authenticationfailed',
  'authentication failed',
  'invalid credentials',
  'login failed',
  '[authenticationfailed]',
  'username and password not accepted',
];
const NAME = ['dns', 'resolve', 'not known', 'no such host'];
const TIME_LIMIT = ['timed out', 'timeout', 'did not finish within', 'never finished signing in'];
const REFUSED = ['refused', 'connection reset'];
const SECURE = ['certificate', 'tls', 'ssl'];

/** The explanation of a failed test or add; `preset` is the selected provider, or none. */
export function explain_mailbox_error(error: string, preset: PresetTraits | null): string {
  const t = error.toLowerCase();
  if (has(t, SIGN_IN)) {
    if (preset?.signin === 'microsoft')
      return 'Microsoft did not accept that. Microsoft mailboxes are connected by signing in, not with a password. Use the button above.';
    if (preset?.password_kind === 'app')
      return `${preset.label} did not accept that. It will only accept an app password, the 16 letters from the page the button above opens, not your normal ${preset.label} password.`;
    return 'The mail server did not accept that email address and password together. Check both, and if your provider offers app passwords, you will need one here.';
  }
  if (has(t, NAME))
    return "We could not find a mail server for that address. Check the spelling of your email, or open Advanced and enter your provider's IMAP server.";
  if (has(t, TIME_LIMIT))
    return 'The mail server did not answer in time. That is usually the connection. Try again, and check Advanced if it keeps happening.';
  if (has(t, REFUSED))
    return 'The mail server refused the connection. The server address or port is probably wrong. Check Advanced.';
  if (has(t, SECURE))
    return 'The secure connection to the mail server could not be established. Check the server name under Advanced.';
  return `That did not work, and the reason was not one we recognise. The server said: ${error}`;
}
