import { afterEach, describe, expect, it, vi } from 'vitest';
import texts from './fixtures/backend_error_texts.json';
import { account_trouble_text } from '../src/trouble/account_trouble';
import { explain_mailbox_error } from '../src/trouble/mailbox_error';
import {
  CAUSE_TEXTS,
  ProbeMemory,
  blocked_by_failed_step,
  classify_send_failure,
  diagnose_mailbox,
  failed_touch_line,
  probe_silent_mailboxes,
  send_trouble_groups,
  trouble_advice,
  trouble_headline,
  trouble_reason,
  type SendTroubleGroup,
  type TroubleSequence,
  type TroubleTouch,
} from '../src/trouble/send_trouble';
import { preset_of } from '../src/onboarding/presets';

const fill = (t: string) => t.replaceAll('{host}', '127.0.0.1').replaceAll('{port}', '40123');
const backend = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, fill(v)])) as Record<
  keyof typeof texts,
  string
>;

const SIGN_IN_OTHER =
  'The mail server did not accept that email address and password together. Check both, and if your provider offers app passwords, you will need one here.';
const SIGN_IN_MS =
  'Microsoft did not accept that. Microsoft mailboxes are connected by signing in, not with a password. Use the button above.';
const sign_in_app = (l: string) =>
  `${l} did not accept that. It will only accept an app password, the 16 letters from the page the button above opens, not your normal ${l} password.`;
const NAME =
  "We could not find a mail server for that address. Check the spelling of your email, or open Advanced and enter your provider's IMAP server.";
const TIME =
  'The mail server did not answer in time. That is usually the connection. Try again, and check Advanced if it keeps happening.';
const REFUSED =
  'The mail server refused the connection. The server address or port is probably wrong. Check Advanced.';
const SECURE =
  'The secure connection to the mail server could not be established. Check the server name under Advanced.';

describe('explain_mailbox_error', () => {
  const presets = { outlook: preset_of('outlook'), gmail: preset_of('gmail'), other: preset_of('other'), none: null };
  const cases: [string, string, Record<keyof typeof presets, string> | string][] = [
    ['Dovecot wrong password', backend.wrong_password, { outlook: SIGN_IN_MS, gmail: sign_in_app('Gmail'), other: SIGN_IN_OTHER, none: SIGN_IN_OTHER }],
    ['refusal without the code', 'imap error: authentication failed: NO Login refused', { outlook: SIGN_IN_MS, gmail: sign_in_app('Gmail'), other: SIGN_IN_OTHER, none: SIGN_IN_OTHER }],
    ['unresolvable host', backend.unresolvable, NAME],
    ['connect time limit', backend.silent_connect, TIME],
    ['sign-in time limit', backend.silent_sign_in, TIME],
    ['closed port', backend.closed_port, REFUSED],
    ['Connection refused', 'could not connect to h:1 — caused by: Connection refused', REFUSED],
    ['reset', 'imap error: read failed — caused by: Connection reset by peer', REFUSED],
    ['untrusted certificate', backend.untrusted_certificate, SECURE],
  ];
  for (const [what, error, want] of cases)
    for (const [preset_name, preset] of Object.entries(presets))
      it(`${what} with ${preset_name}`, () => {
        const expected = typeof want === 'string' ? want : want[preset_name as keyof typeof presets];
        expect(explain_mailbox_error(error, preset)).toBe(expected);
      });

  it('Yahoo with AUTHENTICATIONFAILED asks for its app password', () => {
    expect(explain_mailbox_error('NO [AUTHENTICATIONFAILED] Invalid credentials', preset_of('yahoo'))).toBe(
      sign_in_app('Yahoo'),
    );
  });

  it('an unknown text is quoted as it came', () => {
    expect(explain_mailbox_error('Error: BYE Quota', null)).toBe(
      'That did not work, and the reason was not one we recognise. The server said: Error: BYE Quota',
    );
  });
});

describe('classify_send_failure', () => {
  it.each([
    ['smtp error: 535 5.7.8 Username and Password not accepted', 'password'],
    ['smtp error: server said 5350 queued', 'other'],
    ['smtp error: TLS handshake with smtp.x.test failed — caused by: unexpected eof', 'tls'],
    ['smtp error: could not connect to smtp.x.test:587 — caused by: Connection refused (os error 111)', 'unreachable'],
    ['smtp error: 554 5.7.1 Message rejected as spam', 'other'],
    [texts.smtp_time_limit, 'quiet'],
    [texts.silent_sign_in, 'quiet'],
    [texts.wrong_password, 'password'],
    [texts.unresolvable, 'unreachable'],
    [texts.closed_port, 'unreachable'],
    [texts.untrusted_certificate, 'tls'],
    ['', 'other'],
  ])('%s → %s', (error, cause) => expect(classify_send_failure(error)).toBe(cause));
});

describe('account_trouble_text', () => {
  const STORE = "Your mail store couldn't be updated. This is on this computer, not your connection. Ask us about it in Settings → Get help.";
  const SIGN = "Sign-in was refused. Check this account's password in Settings → Accounts.";
  const BLOCKED =
    'Something on this computer is blocking TavenoDesk from reaching your mail. Allow it through your firewall, antivirus or VPN. It keeps retrying on its own, so there is nothing to restart.';
  const REACH = "Couldn't reach this mailbox. It will retry on its own.";
  it.each([
    ['database error: no such table: messages', STORE],
    [backend.wrong_password, SIGN],
    ['imap error: authentication failed: NO Login refused', SIGN],
    ['imap error: could not connect to h:993 — caused by: Operation not permitted', BLOCKED],
    ['imap error: could not connect to h:993 — caused by: Permission denied', BLOCKED],
    [backend.closed_port, REACH],
    [backend.silent_connect, REACH],
  ])('%s', (message, lead) => expect(account_trouble_text(message)).toBe(`${lead} (${message})`));
});

// ---- groups and diagnosis ----

const NOW = Date.UTC(2026, 0, 15, 12, 0, 0);
const NOW_S = NOW / 1000;
const failed = (attempted_from: string, last_error: string, attempts = 1, step = 1): TroubleTouch => ({
  status: 'failed',
  step,
  day_offset: 0,
  attempted_from,
  last_error,
  attempts,
});
const sent = (sent_from: string, sent_at: number): TroubleTouch => ({ status: 'sent', step: 1, day_offset: 0, sent_from, sent_at });
const seq = (id: number, touches: TroubleTouch[], status = 'active'): TroubleSequence => ({ id, status, touches });
const QUIET = texts.smtp_time_limit;

describe('send_trouble_groups', () => {
  it('groups failed touches of active sequences by the trimmed, lower-cased mailbox', () => {
    const groups = send_trouble_groups(
      [
        seq(1, [failed(' Me@Work.test ', QUIET, 2), failed('me@work.test', '535 5.7.8 no', 5, 2)]),
        seq(2, [failed('me@work.test', '535 5.7.8 no', 1)]),
        seq(3, [failed('me@work.test', QUIET, 9)], 'paused'),
        seq(4, [failed('', 'x'.repeat(300))]),
        seq(5, [sent('ME@work.test', NOW_S - 86_400), sent('me@work.test', NOW_S - 86_401), sent('', NOW_S)]),
      ],
      NOW,
    );
    expect(groups).toStrictEqual([
      // one quiet and two password failures; the paused sequence and a send 86,401 s old do not count
      { mailbox: 'me@work.test', emails: 3, buyers: 2, mostAttempts: 5, cause: 'password', serverSaid: QUIET, sentLastDay: 1 },
      { mailbox: '', emails: 1, buyers: 1, mostAttempts: 1, cause: 'other', serverSaid: 'x'.repeat(200), sentLastDay: 0 },
    ]);
  });

  it('on a tie of causes the one counted first wins', () => {
    const [g] = send_trouble_groups([seq(1, [failed('a@x.test', QUIET), failed('a@x.test', '535 no')])], NOW);
    expect(g!.cause).toBe('quiet');
  });
});

const group = (over: Partial<SendTroubleGroup>): SendTroubleGroup => ({
  mailbox: 'a@one.test',
  emails: 1,
  buyers: 1,
  mostAttempts: 1,
  cause: 'quiet',
  serverSaid: '',
  sentLastDay: 0,
  ...over,
});

describe('diagnosis and probes', () => {
  afterEach(() => vi.restoreAllMocks());

  it('a mailbox that sent three others today gets the retry note and is never probed', async () => {
    const groups = send_trouble_groups(
      [seq(1, [failed('a@one.test', QUIET), sent('a@one.test', NOW_S - 10), sent('a@one.test', NOW_S - 20), sent('a@one.test', NOW_S - 30)])],
      NOW,
    );
    const memory = new ProbeMemory();
    const probe = vi.fn(async () => ({ probe: { ok: true, checked_at: 1 } }));
    await probe_silent_mailboxes(groups, probe, () => NOW, memory);
    expect(probe).not.toHaveBeenCalled();
    const d = diagnose_mailbox('A@one.test', groups, [], memory);
    expect(d).toStrictEqual({ where: 'sending', basis: 'sent_since' });
    expect(trouble_headline(groups[0]!, d, 'quiet')).toBe('1 email from a@one.test did not go on the first try');
    expect(trouble_reason(d, 'quiet', 3)).toBe(
      'The same mailbox sent 3 other emails from this computer in the last day, so nothing here is blocking it: the mail server was briefly slow on these.',
    );
    expect(trouble_advice(d, 'quiet')).toBe('Nothing to change. TavenoDesk tries them again on its own.');
  });

  it('two silent mailboxes on different servers are this computer before any probe answers', () => {
    const groups = [group({ mailbox: 'a@one.test' }), group({ mailbox: 'b@two.test', cause: 'unreachable' })];
    const accounts = [{ email: 'A@one.test', imap_host: ' IMAP.shared.test ' }];
    expect(diagnose_mailbox('a@one.test', groups, [], new ProbeMemory())).toStrictEqual({ where: 'computer', basis: 'two_servers' });
    // Both on the same server by the account's host: nothing can be said.
    expect(diagnose_mailbox('a@one.test', [groups[0]!, group({ mailbox: 'b@shared.test' })], accounts.concat({ email: 'b@shared.test', imap_host: 'imap.shared.test' }), new ProbeMemory())).toStrictEqual({ where: 'unknown', basis: 'none' });
  });

  it('probe answers become diagnoses; a failed probe is no knowledge; a young probe is not repeated', async () => {
    const memory = new ProbeMemory();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const answers: Record<string, () => Promise<unknown>> = {
      'up@x.test': async () => ({ probe: { ok: true, checked_at: 100 } }),
      'down@y.test': async () => ({ probe: { ok: false, checked_at: 200 } }),
      'none@z.test': async () => ({ probe: null }),
      'fail@w.test': async () => Promise.reject('relay unreachable'),
    };
    const probe = vi.fn((a: string) => answers[a]!());
    const groups = Object.keys(answers).map((mailbox) => group({ mailbox }));
    groups.push(group({ mailbox: 'pw@x.test', cause: 'password' }), group({ mailbox: '' }));
    let now = NOW;
    await probe_silent_mailboxes(groups, probe, () => now, memory);
    expect(probe.mock.calls.map((c) => c[0])).toStrictEqual(Object.keys(answers));
    expect(warn).toHaveBeenCalledWith('TavenoDesk: mail server test —', 'relay unreachable');
    const one = [groups[0]!];
    expect(diagnose_mailbox('up@x.test', one, [], memory)).toStrictEqual({ where: 'computer', basis: 'outside_test', checkedAt: 100 });
    expect(diagnose_mailbox('down@y.test', one, [], memory)).toStrictEqual({ where: 'server', basis: 'outside_test', checkedAt: 200 });
    expect(diagnose_mailbox('fail@w.test', one, [], memory)).toStrictEqual({ where: 'unknown', basis: 'none' });
    now += 3_600_000;
    await probe_silent_mailboxes(groups, probe, () => now, memory);
    expect(probe).toHaveBeenCalledTimes(4);
    now += 1;
    await probe_silent_mailboxes(groups, probe, () => now, memory);
    expect(probe).toHaveBeenCalledTimes(8);
  });

  it('a mailbox being probed is not probed twice', async () => {
    const memory = new ProbeMemory();
    let answer: (v: unknown) => void = () => undefined;
    const probe = vi.fn(() => new Promise((r) => (answer = r)));
    const first = probe_silent_mailboxes([group({})], probe, () => NOW, memory);
    void probe_silent_mailboxes([group({})], probe, () => NOW, memory);
    expect(probe).toHaveBeenCalledTimes(1);
    answer({ probe: null });
    await first;
    expect(memory.probing.size).toBe(0);
  });

  it('texts per diagnosis and cause', () => {
    const server = { where: 'server', basis: 'outside_test' } as const;
    const outside = { where: 'computer', basis: 'outside_test' } as const;
    const unknown = { where: 'unknown', basis: 'none' } as const;
    expect(trouble_headline(group({ mailbox: '', emails: 2 }), { where: 'sending', basis: 'sent_since' }, 'tls')).toBe(
      '2 emails did not go on the first try',
    );
    expect(trouble_headline(group({}), server, 'quiet')).toBe('Emails from a@one.test are not going out');
    expect(trouble_headline(group({ mailbox: '' }), { where: 'sending', basis: 'sent_since' }, 'password')).toBe(
      'Some of your emails are not going out',
    );
    expect(trouble_reason(server, 'quiet', 0)).toBe(
      "Your mail server is not answering, from this computer or from outside. This is on your email provider's side.",
    );
    expect(trouble_reason(outside, 'tls', 0)).toMatch(/^Your mail server is working: TavenoDesk reached it from outside\./);
    expect(trouble_reason(outside, 'password', 0)).toBe(CAUSE_TEXTS.password.what);
    expect(trouble_reason(unknown, 'quiet', 0)).toBe(CAUSE_TEXTS.quiet.what);
    expect(trouble_reason({ where: 'sending', basis: 'sent_since' }, 'quiet', 1)).toMatch(/sent 1 other email from/);
    expect(trouble_advice(unknown, 'unreachable')).toBe(CAUSE_TEXTS.unreachable.todo);
    expect(trouble_advice(server, 'quiet')).toMatch(/^Nothing to change in TavenoDesk\./);
    expect(trouble_advice(outside, 'quiet')).toMatch(/^This is almost always an antivirus/);
  });
});

describe('failed touches', () => {
  it('the status line names the attempt, the phrase and the next try', () => {
    const tomorrow = new Date(2026, 0, 16, 9, 5).getTime() / 1000;
    const later_today = new Date(NOW + 3_600_000).getTime() / 1000;
    const touch = (over: Partial<TroubleTouch>): TroubleTouch => ({ ...failed('a@one.test', QUIET, 2), retry_after: tomorrow, ...over });
    const computer = { where: 'computer', basis: 'two_servers' } as const;
    expect(failed_touch_line(touch({}), computer, NOW)).toBe(
      'Not sent yet (attempt 2): something on this computer is blocking it (your mail server is working). Retrying on its own, next try 16 Jan, 09:05',
    );
    expect(failed_touch_line(touch({ attempts: 0, retry_after: later_today }), { where: 'server', basis: 'outside_test' }, NOW)).toBe(
      `Not sent yet: your mail server is not answering. Retrying on its own, next try ${new Date(later_today * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })}`,
    );
    expect(failed_touch_line(touch({ last_error: '535 no', retry_after: 0 }), computer, NOW)).toBe(
      'Not sent yet (attempt 2): the password was refused. Retrying on its own, trying again now',
    );
    expect(failed_touch_line(touch({ retry_after: NOW_S }), { where: 'unknown', basis: 'none' }, NOW)).toBe(
      'Not sent yet (attempt 2): the connection to the mail server keeps going quiet. Retrying on its own, trying again now',
    );
    expect(failed_touch_line(touch({ retry_after: null }), { where: 'sending', basis: 'sent_since' }, NOW)).toMatch(
      /: the mail server was briefly slow \(this mailbox is sending other emails\)\./,
    );
  });

  it('a scheduled touch waits for the earliest earlier step only when that one failed', () => {
    const t = (step: number, status: string, day_offset = step * 3 - 3): TroubleTouch => ({ step, status, day_offset });
    const cases: [TroubleTouch[], TroubleTouch, number | null][] = [
      [[t(1, 'sent'), t(2, 'failed'), t(3, 'scheduled')], t(3, 'scheduled'), 3],
      [[t(1, 'scheduled'), t(2, 'failed')], t(3, 'scheduled'), null],
      [[t(1, 'sending'), t(2, 'failed')], t(3, 'scheduled'), null],
      [[t(2, 'failed')], t(3, 'failed'), null],
      [[t(4, 'failed')], t(3, 'scheduled'), null],
    ];
    for (const [touches, touch, want] of cases) expect(blocked_by_failed_step(touch, touches)).toBe(want);
  });
});
