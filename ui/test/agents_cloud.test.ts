import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import error_texts from './fixtures/cloud_error_texts.json';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { reset_shell_state } from '../src/shell/state';
import { provide, reset_seams } from '../src/shell/seams';
import {
  cloud_busy,
  cloud_sign_in,
  cloud_state,
  form_email,
  form_kind,
  form_password,
  reset_cloud,
  run_cloud_sync,
  sign_in_retry,
  waiting_lead_agents,
  waiting_lead_count,
  waiting_lead_state,
  waiting_notice,
} from '../src/agents/cloud';
import type { AgentCard, LeadDto, SequenceDto } from '../src/bridge/records';
import { leads, sequences } from '../src/outreach/store';
import { mark_finds_seen, reset_agents, update_new_finds } from '../src/agents/ops';
import { agents as agent_list, new_finds, seen_found } from '../src/agents/state';
import { drive as drive_clock } from './drive';
import { install_stand_in, type StandIn } from './stand_in';
import { lead as base_lead } from '../screens/outreach_fixtures.mjs';

const toasts: [string, string, number | undefined][] = [];
vi.mock('../src/shell/navigation', async (original) => ({
  ...(await original<typeof import('../src/shell/navigation')>()),
  show_toast: (kind: string, text: string, duration?: number) => void toasts.push([kind, text, duration]),
}));

let bridge: StandIn;
let clock: ManualClock;
beforeEach(() => {
  reset_shell_state();
  reset_seams();
  reset_cloud();
  toasts.length = 0;
  leads.value = [];
  sequences.value = [];
  clock = new ManualClock();
  install_clock(clock);
  bridge = install_stand_in({
    taveno_status: () => ({ agents: true, agents_email: 'me@shop.test', engine: false, engine_email: '' }),
    taveno_sync: () => ({ pulled: 0, suppressed: 0, promoted: 0, statuses: 0 }),
    list_leads: () => [],
  });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const drive = <T>(p: Promise<T>) => drive_clock(clock, p);
const count = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;
const logs = () => bridge.calls.filter((c) => c.cmd === 'client_log').map((c) => c.args.msg as string);
const UNREACHABLE = "Couldn't reach the TavenoDesk service (connection dropped).";

function fill(email = 'me@shop.test', password = 'hunter2') {
  form_kind.value = 'agents';
  form_email.value = email;
  form_password.value = password;
}

describe('sign-in', () => {
  it('two unreachable attempts, then success: two retry toasts for their waits, the signed-in toast and one foreground pass', async () => {
    let n = 0;
    const at: number[] = [];
    const t0 = clock.now();
    bridge.handlers.taveno_connect = () => {
      at.push(clock.now() - t0);
      return ++n <= 2 ? Promise.reject('Error: ' + UNREACHABLE) : null;
    };
    fill();
    await drive(cloud_sign_in('agents'));
    expect(at).toStrictEqual([0, 2000, 7000]);
    expect(toasts).toStrictEqual([
      ['err', UNREACHABLE + ' Trying again…', 2000],
      ['err', UNREACHABLE + ' Trying again…', 5000],
      ['ok', 'Signed in to TavenoDesk ✓', undefined],
      ['ok', 'Synced ✓, 0 new leads from your agents.', 8000],
    ]);
    expect(count('taveno_sync')).toBe(1);
    expect([form_email.value, form_password.value, form_kind.value]).toStrictEqual(['', '', null]);
    const connect = bridge.calls.find((c) => c.cmd === 'taveno_connect')!.args;
    expect(connect).toMatchObject({ kind: 'agents', url: 'https://agents-db.tavenolabs.com', email: 'me@shop.test' });
    expect(String(connect.anonKey)).toHaveLength(46);
    expect(logs().join('\n')).not.toContain('hunter2');
  });

  it('unreachable three times: the 9 s toast tells the user no restart is needed', async () => {
    bridge.handlers.taveno_connect = () => Promise.reject(UNREACHABLE);
    fill();
    await drive(cloud_sign_in('agents'));
    expect(count('taveno_connect')).toBe(3);
    expect(toasts.at(-1)).toStrictEqual(['err', UNREACHABLE + ' You do not need to restart TavenoDesk: press Sign in again.', 9000]);
    expect(cloud_busy.value).toBe(false);
  });

  it('a wrong password is asked once, shown 9 s without the restart sentence, and the fields stay filled', async () => {
    bridge.handlers.taveno_connect = () => Promise.reject('Error: Wrong email or password.');
    fill();
    await drive(cloud_sign_in('agents'));
    expect(count('taveno_connect')).toBe(1);
    expect(toasts).toStrictEqual([['err', 'Wrong email or password.', 9000]]);
    expect([form_email.value, form_password.value, form_kind.value]).toStrictEqual(['me@shop.test', 'hunter2', 'agents']);
    expect(count('taveno_sync')).toBe(0);
  });

  it.each([
    ['  ', 'pw'],
    ['me@shop.test', ''],
  ])('e-mail %j with password %j: "Enter your email and password." and no call', async (email, password) => {
    fill(email, password);
    await drive(cloud_sign_in('agents'));
    expect(toasts).toStrictEqual([['err', 'Enter your email and password.', undefined]]);
    expect(count('taveno_connect')).toBe(0);
  });

  it('the engine project gets its own pair and its own toast', async () => {
    bridge.handlers.taveno_connect = () => null;
    fill();
    await drive(cloud_sign_in('engine'));
    expect(bridge.calls.find((c) => c.cmd === 'taveno_connect')!.args.url).toBe('https://engine-db.tavenolabs.com');
    expect(toasts[0]).toStrictEqual(['ok', 'Connected to TavenoEngine ✓', undefined]);
  });

  it('the backend texts of a dropped connection, a refusal, a server fault and an engine user without organisation: only the dropped one retries', () => {
    const retried = Object.fromEntries(Object.entries(error_texts).map(([k, text]) => [k, sign_in_retry(text, 0).retry_after != null]));
    expect(retried).toStrictEqual({ dropped: true, unauthorized: false, server_error: false, no_organisation: false });
  });
});

describe('sync pass', () => {
  it('busy, or nobody signed in: no call', async () => {
    cloud_busy.value = true;
    cloud_state.value = { agents: true, agents_email: '', engine: false, engine_email: '' };
    await drive(run_cloud_sync(false));
    cloud_busy.value = false;
    cloud_state.value = { agents: false, agents_email: '', engine: false, engine_email: '' };
    await drive(run_cloud_sync(false));
    expect(count('taveno_sync')).toBe(0);
  });

  it.each([
    [false, { pulled: 0, suppressed: 0, promoted: 0, statuses: 0 }, 'Synced ✓, 0 new leads from your agents.'],
    [
      false,
      { pulled: 1, suppressed: 2, promoted: 1, statuses: 1 },
      'Synced ✓, 1 new lead from your agents · 2 skipped (do-not-contact) · 1 qualified → TavenoEngine · 1 status update.',
    ],
    [true, { pulled: 0, suppressed: 3, promoted: 0, statuses: 2 }, null],
    [true, { pulled: 2, suppressed: 0, promoted: 0, statuses: 0 }, 'Synced ✓, 2 new leads from your agents.'],
  ])('background %s, %j: toast %j and its log line', async (background, result, toast) => {
    cloud_state.value = { agents: true, agents_email: '', engine: false, engine_email: '' };
    bridge.handlers.taveno_sync = () => result;
    await drive(run_cloud_sync(background));
    expect(toasts).toStrictEqual(toast ? [['ok', toast, 8000]] : []);
    expect(logs()).toStrictEqual([
      `taveno_sync: pulled=${result.pulled} suppressed=${result.suppressed} promoted=${result.promoted} statuses=${result.statuses}` +
        (background ? ' (background)' : ''),
    ]);
    expect(count('list_leads')).toBe(1);
  });

  it('background failures 1–2 are expected, 3–4 are not, and a success starts the count again', async () => {
    cloud_state.value = { agents: true, agents_email: '', engine: false, engine_email: '' };
    let fail = true;
    bridge.handlers.taveno_sync = () => (fail ? Promise.reject('Error: offline') : { pulled: 0, suppressed: 0, promoted: 0, statuses: 0 });
    for (let i = 0; i < 4; i++) await drive(run_cloud_sync(true));
    fail = false;
    await drive(run_cloud_sync(true));
    fail = true;
    await drive(run_cloud_sync(true));
    expect(logs()).toStrictEqual([
      'taveno_sync failed (attempt 1): offline, will retry in 15 minutes (expected)',
      'taveno_sync failed (attempt 2): offline, will retry in 15 minutes (expected)',
      'taveno_sync failed (attempt 3): offline',
      'taveno_sync failed (attempt 4): offline',
      'taveno_sync: pulled=0 suppressed=0 promoted=0 statuses=0 (background)',
      'taveno_sync failed (attempt 1): offline, will retry in 15 minutes (expected)',
    ]);
    expect(toasts).toStrictEqual([]);
  });

  it('a foreground failure shows its text for 9 s', async () => {
    cloud_state.value = { agents: false, agents_email: '', engine: true, engine_email: '' };
    bridge.handlers.taveno_sync = () => Promise.reject('Error: offline');
    await drive(run_cloud_sync(false));
    expect(toasts).toStrictEqual([['err', 'offline', 9000]]);
    expect(cloud_busy.value).toBe(false);
  });

  it('pulled leads that wait post the notice and the desktop notification', async () => {
    cloud_state.value = { agents: true, agents_email: '', engine: false, engine_email: '' };
    const posted: unknown[] = [];
    const notified: string[][] = [];
    provide({ post_notice: (n) => void posted.push(n), notify_when_away: async (t, b) => void notified.push([t, b]) });
    bridge.handlers.taveno_sync = () => ({ pulled: 3, suppressed: 0, promoted: 0, statuses: 0 });
    bridge.handlers.list_leads = () => [lead(1, 'a@x.test'), lead(2, 'b@x.test'), lead(3, 'c@x.test')];
    await drive(run_cloud_sync(true));
    expect(posted).toStrictEqual([waiting_notice(3)]);
    expect(waiting_notice(3)).toMatchObject({ id: 'leads-waiting-3', kind: 'leads', title: '3 approved buyers ready to write to' });
    expect(notified).toStrictEqual([
      ['3 buyers waiting for you', 'Your agents found them and they are ready to write to. Nothing is sent until you say so.'],
    ]);
  });
});

function lead(id: number, email: string, over: Partial<LeadDto> = {}): LeadDto {
  return base_lead(id, { email, agent_id: null, ...over });
}
const seq = (email: string, status: string) => ({ lead_email: email, status }) as SequenceDto;

describe('waiting leads', () => {
  it.each([
    [{ outcome: 'interested' }, 'bounced', 'Bounced'],
    [{ outcome: 'interested' }, 'replied', 'Interested'],
    [{ outcome: 'not_now' }, null, 'Not now'],
    [{ outcome: 'not_interested' }, 'active', 'Never contact again'],
    [{ outcome: 'archived' }, null, 'Archived'],
    [{}, 'replied', 'Replied'],
    [{}, 'paused', 'Paused'],
    [{}, 'done', 'Finished'],
    [{}, 'stopped', 'Stopped'],
    [{}, 'active', 'In sequence'],
    [{ status: 'in_sequence' }, 'draft', 'In sequence'],
    [{}, 'draft', 'Drafted'],
    [{ status: 'in_sequence' }, null, 'To review'],
  ])('lead %j with sequence %s is %s', (over, status, state) => {
    expect(waiting_lead_state(lead(1, 'a@x.test', over as Partial<LeadDto>), status ? seq('a@x.test', status) : null)).toBe(state);
  });

  it('counts Interested, Replied, To review and Drafted; the sequence is matched by address without case', () => {
    const list = [
      lead(1, 'A@x.test', { outcome: 'interested' }),
      lead(2, 'b@x.test'),
      lead(3, 'c@x.test'),
      lead(4, 'd@x.test'),
      lead(5, 'e@x.test'),
      lead(6, 'f@x.test', { outcome: 'not_now' }),
    ];
    const seqs = [seq('B@X.test', 'replied'), seq('d@x.test', 'draft'), seq('e@x.test', 'active')];
    expect(waiting_lead_count(list, seqs)).toBe(4);
  });

  it('names the agents owning the waiting leads: one, or several', () => {
    const cards = [
      { id: 'a1', emails: ['one@x.test', 'two@x.test'] },
      { id: 'a2', emails: ['three@x.test'] },
    ] as AgentCard[];
    expect(waiting_lead_agents([lead(1, 'one@x.test'), lead(2, 'Two@x.test')], [], cards)).toStrictEqual(['a1']);
    expect(waiting_lead_agents([lead(1, 'one@x.test'), lead(3, 'x@y.test', { agent_id: 'a2' })], [], cards)).toStrictEqual(['a1', 'a2']);
  });
});

describe('new finds', () => {
  it('seen 12: 15 posts "agents-waiting-3" with one toast, 17 replaces it with no second toast, 10 clears the notices', () => {
    reset_agents();
    const posted: string[] = [];
    const cleared: string[] = [];
    provide({ post_notice: (n) => void posted.push(n.id), clear_notice_kind: (k) => void cleared.push(k) });
    seen_found.value = 12;
    const list = (found: number) => [{ found } as AgentCard];
    update_new_finds(list(15));
    update_new_finds(list(17));
    expect(posted).toStrictEqual(['agents-waiting-3', 'agents-waiting-5']);
    expect(toasts).toStrictEqual([['ok', 'Your agents found 3 new companies. Release the cleared ones to start sequences.', undefined]]);
    seen_found.value = 15;
    update_new_finds(list(10));
    expect([new_finds.value, cleared]).toStrictEqual([0, ['agents']]);
  });

  it('the first list ever stores its total without a word; leaving stores the new total', async () => {
    reset_agents();
    seen_found.value = 0;
    update_new_finds([{ found: 12 } as AgentCard]);
    await drive(Promise.resolve());
    expect(bridge.calls.filter((c) => c.cmd === 'set_setting').map((c) => c.args)).toStrictEqual([{ key: 'agents_seen_found', value: '12' }]);
    expect(toasts).toStrictEqual([]);
    agent_list.value = [{ found: 20 } as AgentCard];
    await drive(mark_finds_seen());
    expect([seen_found.value, new_finds.value]).toStrictEqual([20, 0]);
    expect(bridge.calls.filter((c) => c.cmd === 'set_setting').at(-1)!.args).toStrictEqual({ key: 'agents_seen_found', value: '20' });
  });
});
