// Send failures of outreach touches in plain words: what went wrong, where the fault most likely
// sits (this computer, the mail server, or nowhere because the server was only slow) and what to
// do. Pure: the sequences, the accounts, the clock and the outside probe are handed in.
import type { MailboxProbe } from '../bridge/records';

export type TroubleCause = 'quiet' | 'tls' | 'password' | 'unreachable' | 'other';
export type TroubleWhere = 'computer' | 'server' | 'sending' | 'unknown';
export type TroubleBasis = 'outside_test' | 'two_servers' | 'sent_since' | 'none';

export interface TroubleDiagnosis {
  where: TroubleWhere;
  basis: TroubleBasis;
  checkedAt?: number;
}

export interface SendTroubleGroup {
  mailbox: string;
  emails: number;
  buyers: number;
  mostAttempts: number;
  cause: TroubleCause;
  serverSaid: string;
  sentLastDay: number;
}

/** The fields of a touch these rules read. */
export interface TroubleTouch {
  status: string;
  step: number;
  day_offset: number;
  sent_at?: number | null;
  sent_from?: string | null;
  attempted_from?: string | null;
  attempts?: number | null;
  retry_after?: number | null;
  last_error?: string | null;
}
export interface TroubleSequence {
  id: number;
  status: string;
  touches: TroubleTouch[];
}
export interface TroubleAccount {
  email: string;
  imap_host: string;
}

export const SUPPORT_ADDRESS = 'help@tavenodesk.app';
export const UNKNOWN: TroubleDiagnosis = { where: 'unknown', basis: 'none' };
const DAY_S = 86_400;
const HOUR_MS = 3_600_000;

const has = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));
const word = (text: string, w: string) => new RegExp(`(^|[^a-z0-9])${w}([^a-z0-9]|$)`).test(text);
const norm = (address: string | null | undefined) => (address ?? '').trim().toLowerCase();

export function classify_send_failure(error: string | null | undefined): TroubleCause {
  const t = (error ?? '').toLowerCase();
  if (has(t, ['went quiet', 'never finished signing in', 'did not finish within'])) return 'quiet';
  if (
    word(t, '535') ||
    word(t, '534') ||
    has(t, [
      'authenticat',
      'invalid login',
      'invalid credentials',
      'invalid user',
      'username and password',
      'password not accepted',
      'login failed',
    ])
  )
    return 'password';
  if (word(t, 'tls') || has(t, ['ssl', 'certificate', 'handshake'])) return 'tls';
  if (
    has(t, [
      'connection refused',
      'could not resolve',
      'failed to lookup',
      'no such host',
      'name or service not known',
      'network is unreachable',
      'dns',
    ])
  )
    return 'unreachable';
  return 'other';
}

/** quiet, tls and unreachable: the desk could not talk to the server at all. */
export const is_reach_cause = (c: TroubleCause) => c === 'quiet' || c === 'tls' || c === 'unreachable';

export const CAUSE_TEXTS: Record<TroubleCause, { what: string; todo: string; short: string }> = {
  quiet: {
    what: 'The mail server answers, then stops responding when TavenoDesk signs in to send.',
    todo: 'This is usually something on this computer checking mail traffic: an antivirus "email protection" or "mail shield" setting, a VPN, or a firewall. Switch it off for a minute and see if the emails go. If they do not, check the sending port for this mailbox matches what your email provider gives, usually 465 or 587.',
    short: 'the connection to the mail server keeps going quiet',
  },
  tls: {
    what: 'TavenoDesk could not open a secure connection to the mail server.',
    todo: 'Check the sending port for this mailbox matches what your email provider gives, usually 465 or 587. If it does, an antivirus "email protection" setting, a VPN or a firewall on this computer may be getting in the way.',
    short: 'no secure connection to the mail server',
  },
  password: {
    what: 'The mail server refused the password for this mailbox.',
    todo: 'Update the password for this mailbox. Gmail and Outlook need an app password here, not the one you sign in to the website with.',
    short: 'the password was refused',
  },
  unreachable: {
    what: 'TavenoDesk could not reach the mail server at all.',
    todo: 'Check the sending server name for this mailbox, and that this computer is online.',
    short: 'the mail server could not be reached',
  },
  other: {
    what: 'The mail server refused to send them.',
    todo: `The server's own words are below. If they do not help, write to ${SUPPORT_ADDRESS} and we will look.`,
    short: 'the mail server refused it',
  },
};

/** Sends per mailbox (trimmed, lower-cased) within the day before `now_s`. */
function sent_last_day(sequences: readonly TroubleSequence[], now_s: number): Map<string, number> {
  const out = new Map<string, number>();
  for (const seq of sequences)
    for (const t of seq.touches ?? []) {
      if (t.status !== 'sent' || t.sent_at == null || t.sent_at < now_s - DAY_S) continue;
      const from = norm(t.sent_from);
      if (from) out.set(from, (out.get(from) ?? 0) + 1);
    }
  return out;
}

/** One group per sending address with failed touches of active sequences, most emails first. */
export function send_trouble_groups(sequences: readonly TroubleSequence[], now_ms: number): SendTroubleGroup[] {
  const sent = sent_last_day(sequences, Math.floor(now_ms / 1000));
  interface Acc {
    emails: number;
    buyers: Set<number>;
    mostAttempts: number;
    causes: Map<TroubleCause, number>;
    serverSaid: string;
  }
  const groups = new Map<string, Acc>();
  for (const seq of sequences) {
    if (seq.status !== 'active') continue;
    for (const t of seq.touches ?? []) {
      if (t.status !== 'failed') continue;
      const key = norm(t.attempted_from);
      let g = groups.get(key);
      if (!g) groups.set(key, (g = { emails: 0, buyers: new Set(), mostAttempts: 0, causes: new Map(), serverSaid: '' }));
      g.emails += 1;
      g.buyers.add(seq.id);
      g.mostAttempts = Math.max(g.mostAttempts, t.attempts ?? 0);
      const cause = classify_send_failure(t.last_error);
      g.causes.set(cause, (g.causes.get(cause) ?? 0) + 1);
      const said = (t.last_error ?? '').trim();
      if (!g.serverSaid && said) g.serverSaid = said.slice(0, 200);
    }
  }
  const out: SendTroubleGroup[] = [];
  for (const [mailbox, g] of groups) {
    let cause: TroubleCause = 'other';
    let best = -1;
    // A Map keeps insertion order, so on a tie the cause counted first stays.
    for (const [c, n] of g.causes)
      if (n > best) {
        best = n;
        cause = c;
      }
    out.push({
      mailbox,
      emails: g.emails,
      buyers: g.buyers.size,
      mostAttempts: g.mostAttempts,
      cause,
      serverSaid: g.serverSaid,
      sentLastDay: mailbox ? (sent.get(mailbox) ?? 0) : 0,
    });
  }
  return out.sort((a, b) => b.emails - a.emails);
}

// ---- probes from outside ----

/** What the outside probes found, per mailbox, for the page's life. */
export class ProbeMemory {
  readonly results = new Map<string, { at: number; diagnosis: TroubleDiagnosis }>();
  readonly probing = new Set<string>();
  clear(): void {
    this.results.clear();
    this.probing.clear();
  }
}

export const probe_memory = new ProbeMemory();

export function diagnosis_of_probe(answer: unknown): TroubleDiagnosis {
  const p = (answer as MailboxProbe | null)?.probe;
  if (!p || typeof p !== 'object') return UNKNOWN;
  return { where: p.ok ? 'computer' : 'server', basis: 'outside_test', checkedAt: p.checked_at };
}

/**
 * Asks the relay to try each silent mailbox from outside: groups with a mailbox, a reach cause
 * and nothing sent in the last day, not being probed now and not probed within the hour.
 * Resolves when every probe started here has answered.
 */
export function probe_silent_mailboxes(
  groups: readonly SendTroubleGroup[],
  probe: (address: string) => Promise<unknown>,
  now: () => number,
  memory: ProbeMemory = probe_memory,
): Promise<void> {
  const runs: Promise<void>[] = [];
  for (const g of groups) {
    if (!g.mailbox || !is_reach_cause(g.cause) || g.sentLastDay !== 0) continue;
    if (memory.probing.has(g.mailbox)) continue;
    const last = memory.results.get(g.mailbox);
    if (last && now() - last.at <= HOUR_MS) continue;
    const address = g.mailbox;
    memory.probing.add(address);
    runs.push(
      probe(address)
        .then(diagnosis_of_probe, (e: unknown) => {
          console.warn('TavenoDesk: mail server test —', e);
          return UNKNOWN;
        })
        .then((diagnosis) => {
          memory.results.set(address, { at: now(), diagnosis });
          memory.probing.delete(address);
        }),
    );
  }
  return Promise.all(runs).then(() => undefined);
}

function server_of(mailbox: string, accounts: readonly TroubleAccount[]): string {
  const account = accounts.find((a) => norm(a.email) === mailbox);
  const host = account ? account.imap_host : mailbox.slice(mailbox.indexOf('@') + 1);
  return norm(host);
}

export function diagnose_mailbox(
  address: string | null | undefined,
  groups: readonly SendTroubleGroup[],
  accounts: readonly TroubleAccount[],
  memory: ProbeMemory = probe_memory,
): TroubleDiagnosis {
  const mailbox = norm(address);
  const own = groups.find((g) => g.mailbox === mailbox);
  if (own && own.sentLastDay > 0) return { where: 'sending', basis: 'sent_since' };
  const probed = memory.results.get(mailbox);
  if (probed && probed.diagnosis.where !== 'unknown') return probed.diagnosis;
  const servers = new Set<string>();
  for (const g of groups) {
    if (g.sentLastDay !== 0 || !is_reach_cause(g.cause) || !g.mailbox) continue;
    const s = server_of(g.mailbox, accounts);
    if (s) servers.add(s);
  }
  if (servers.size >= 2) return { where: 'computer', basis: 'two_servers' };
  return UNKNOWN;
}

// ---- texts ----

const emails_word = (n: number) => (n === 1 ? 'email' : 'emails');

export function trouble_headline(group: SendTroubleGroup, diagnosis: TroubleDiagnosis, cause: TroubleCause): string {
  if (is_reach_cause(cause) && diagnosis.where === 'sending') {
    const from = group.mailbox ? ` from ${group.mailbox}` : '';
    return `${group.emails} ${emails_word(group.emails)}${from} did not go on the first try`;
  }
  return group.mailbox ? `Emails from ${group.mailbox} are not going out` : 'Some of your emails are not going out';
}

export function trouble_reason(diagnosis: TroubleDiagnosis, cause: TroubleCause, sentLastDay: number): string {
  if (!is_reach_cause(cause) || diagnosis.where === 'unknown') return CAUSE_TEXTS[cause].what;
  switch (diagnosis.where) {
    case 'sending':
      return `The same mailbox sent ${sentLastDay} other ${emails_word(sentLastDay)} from this computer in the last day, so nothing here is blocking it: the mail server was briefly slow on these.`;
    case 'server':
      return "Your mail server is not answering, from this computer or from outside. This is on your email provider's side.";
    default:
      return diagnosis.basis === 'outside_test'
        ? 'Your mail server is working: TavenoDesk reached it from outside. Something on this computer is stopping TavenoDesk from reaching it.'
        : 'Two different mail servers fail the same way from this computer, so the problem is on this computer, not at your email provider.';
  }
}

export function trouble_advice(diagnosis: TroubleDiagnosis, cause: TroubleCause): string {
  if (!is_reach_cause(cause) || diagnosis.where === 'unknown') return CAUSE_TEXTS[cause].todo;
  switch (diagnosis.where) {
    case 'sending':
      return 'Nothing to change. TavenoDesk tries them again on its own.';
    case 'server':
      return 'Nothing to change in TavenoDesk. It keeps trying on its own and sends the moment the server answers. If it lasts more than a day, ask your email provider.';
    default:
      return 'This is almost always an antivirus "email protection" or "mail shield" setting, a VPN, or a firewall on this computer. Switch it off for a minute: TavenoDesk keeps trying on its own, and your emails go out as soon as nothing is in the way.';
  }
}

function next_try(retry_after: number | null | undefined, now_ms: number): string {
  if (!retry_after || retry_after * 1000 <= now_ms) return 'trying again now';
  const at = new Date(retry_after * 1000);
  const time = at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  if (at.toDateString() === new Date(now_ms).toDateString()) return `next try ${time}`;
  const month = at.toLocaleDateString(undefined, { month: 'short' });
  return `next try ${at.getDate()} ${month}, ${time}`;
}

/** The status line of a failed touch in the outreach screens. */
export function failed_touch_line(touch: TroubleTouch, diagnosis: TroubleDiagnosis | null, now_ms: number): string {
  const cause = classify_send_failure(touch.last_error);
  let phrase = CAUSE_TEXTS[cause].short;
  if (is_reach_cause(cause) && diagnosis) {
    if (diagnosis.where === 'computer') phrase = 'something on this computer is blocking it (your mail server is working)';
    else if (diagnosis.where === 'server') phrase = 'your mail server is not answering';
    else if (diagnosis.where === 'sending') phrase = 'the mail server was briefly slow (this mailbox is sending other emails)';
  }
  const attempts = touch.attempts ?? 0;
  const attempt = attempts > 0 ? ` (attempt ${attempts})` : '';
  return `Not sent yet${attempt}: ${phrase}. Retrying on its own, ${next_try(touch.retry_after, now_ms)}`;
}

/** For a scheduled touch held back by an earlier failed step: that step's day offset. */
export function blocked_by_failed_step(touch: TroubleTouch, touches: readonly TroubleTouch[]): number | null {
  if (touch.status !== 'scheduled') return null;
  let first: TroubleTouch | null = null;
  for (const t of touches) {
    if (t.step >= touch.step) continue;
    if (t.status !== 'failed' && t.status !== 'scheduled' && t.status !== 'sending') continue;
    if (!first || t.step < first.step) first = t;
  }
  return first && first.status === 'failed' ? first.day_offset : null;
}
