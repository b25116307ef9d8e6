// The tooltip of the sidebar's warning beside an account whose last sync failed.

const has = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

// The store's own failures, as the database layer words them.
const STORE = ['database error', 'no such table', 'no such column'];
// Sign-in refusals: the IMAP response code, the client's "authentication failed: " prefix and
// the servers' usual wordings.
const SIGN_IN = ['authenticationfailed', 'authentication failed', 'invalid credentials', 'login failed', 'password'];
// A firewall rule refusing the socket gives EPERM, a security module EACCES; Windows' socket
// access error keeps its number.
const BLOCKED = ['os error 10013', 'operation not permitted', 'permission denied'];

export function account_trouble_text(message: string): string {
  const t = message.toLowerCase();
  if (has(t, STORE))
    return `Your mail store couldn't be updated. This is on this computer, not your connection. Ask us about it in Settings → Get help. (${message})`;
  if (has(t, SIGN_IN)) return `Sign-in was refused. Check this account's password in Settings → Accounts. (${message})`;
  if (has(t, BLOCKED))
    return `Something on this computer is blocking TavenoDesk from reaching your mail. Allow it through your firewall, antivirus or VPN. It keeps retrying on its own, so there is nothing to restart. (${message})`;
  return `Couldn't reach this mailbox. It will retry on its own. (${message})`;
}
