import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { check_for_updates, quit_app } from '../src/care/care_ops';
import { reset_care_state, care } from '../src/care/care_state';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { new_mail_notification, play_chime, reset_chime } from '../src/notices/desktop';
import {
  activate_notice,
  clear_notice_kind,
  dismiss_notice,
  load_notices,
  mark_all_notices_read,
  post_notice,
  type Notice,
} from '../src/notices/notices';
import { provide, reset_seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, settle, type StandIn } from './stand_in';

let clock: ManualClock;
let bridge: StandIn;
let stored: Record<string, string | null>;
let focused = false;

beforeEach(() => {
  reset_shell_state();
  reset_seams();
  reset_care_state();
  reset_chime();
  clock = new ManualClock();
  install_clock(clock);
  stored = {};
  focused = false;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
  bridge = install_stand_in({
    get_setting: (a) => stored[a.key as string] ?? null,
    set_setting: (a) => void (stored[a.key as string] = a.value as string),
    set_taskbar_badge: () => null,
    notify: () => null,
    open_external: () => null,
    install_update: () => null,
    taveno_quit: () => null,
  });
  shell.app_version.value = '0.1.138';
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
  vi.restoreAllMocks();
  delete (window as { AudioContext?: unknown }).AudioContext;
});

const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const saved = (): Notice[] => JSON.parse(stored.notifications_v1 ?? '[]');
const UPDATE = { version: '0.1.139', notes: 'Faster search.', date: '2026-01-10' };
const n = (id: string, kind: string, read = false): Notice => ({ id, kind, title: id, body: '', at: 1, read });

describe('the stored list', () => {
  it('31 stored → 30 read; a change saves 30', async () => {
    stored.notifications_v1 = JSON.stringify(Array.from({ length: 31 }, (_, i) => n(`n${i}`, `k${i}`, true)));
    await load_notices();
    expect(shell.notices.value).toHaveLength(30);
    await post_notice({ id: 'x', kind: 'x', title: 'x', body: '' });
    await settle();
    expect(saved()).toHaveLength(30);
    expect(saved()[0]!.id).toBe('x');
  });

  it('unreadable JSON: an empty list and both log lines', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    stored.notifications_v1 = 'x';
    await load_notices();
    await settle();
    expect(shell.notices.value).toStrictEqual([]);
    expect(warn.mock.calls[0]![0]).toBe('TavenoMail: notices: could not read stored list —');
    expect(calls('client_log').map((a) => a.msg)).toContainEqual(expect.stringMatching(/^notices: unreadable stored list: /));
  });

  it('a post before the read finished keeps the stored notices', async () => {
    stored.notifications_v1 = JSON.stringify([n('replies-waiting-2', 'replies')]);
    const posting = post_notice({ id: 'update-0.1.139', kind: 'update', title: 't', body: 'b' });
    await settle();
    expect(calls('set_setting')).toStrictEqual([]);
    await load_notices();
    await posting;
    await settle();
    expect(saved().map((x) => x.id)).toStrictEqual(['update-0.1.139', 'replies-waiting-2']);
  });

  it('clearing and marking save only on a change; the badge follows the unread count', async () => {
    stored.notifications_v1 = JSON.stringify([n('a', 'replies'), n('b', 'update', true)]);
    await load_notices();
    await settle();
    expect(calls('set_taskbar_badge')).toStrictEqual([{ count: 1 }]);
    await clear_notice_kind('calendar');
    await mark_all_notices_read();
    await settle();
    expect(calls('set_taskbar_badge')).toStrictEqual([{ count: 1 }, { count: null }]);
    const writes = calls('set_setting').length;
    await mark_all_notices_read();
    await clear_notice_kind('calendar');
    await settle();
    expect(calls('set_setting')).toHaveLength(writes);
    await post_notice({ id: 'c', kind: 'calendar', title: '', body: '' });
    await post_notice({ id: 'd', kind: 'leads', title: '', body: '' });
    await settle();
    expect(calls('set_taskbar_badge').map((a) => a.count)).toStrictEqual([1, null, 1, 2]);
  });

  it('dismissing the update notice writes its version; outside the shell nothing is called', async () => {
    stored.notifications_v1 = JSON.stringify([n('update-0.1.140', 'update')]);
    await load_notices();
    await dismiss_notice('update-0.1.140');
    await settle();
    expect(stored.update_seen_version).toBe('0.1.140');
    expect(shell.update_seen_version.value).toBe('0.1.140');
    bridge.uninstall();
    await post_notice({ id: 'x', kind: 'x', title: '', body: '' });
    expect(shell.notices.value).toStrictEqual([]);
  });
});

describe('activating a notice', () => {
  beforeEach(async () => {
    await load_notices();
    shell.notifications_open.value = true;
  });
  const act = async (action: string | undefined) => {
    await activate_notice({ ...n('x', 'k'), action });
    await settle();
  };
  it('a web address opens outside; the calendar reloads it', async () => {
    const reload = vi.fn(async () => undefined);
    provide({ reload_calendar: reload });
    await act('https://meet.example/abc');
    expect(calls('open_external')).toStrictEqual([{ url: 'https://meet.example/abc' }]);
    expect(shell.notifications_open.value).toBe(false);
    await act('cal');
    expect(shell.view.value).toBe('cal');
    expect(reload).toHaveBeenCalledOnce();
  });
  it('install-update installs; settings-updates opens General', async () => {
    shell.update.value = UPDATE;
    await act('install-update');
    expect(calls('install_update')).toHaveLength(1);
    shell.settings_tab.value = 'connect';
    await act('settings-updates');
    expect([shell.view.value, shell.settings_tab.value]).toStrictEqual(['settings', 'general']);
  });
  it.each([
    [['agent-1'], 'open_agent agent-1'],
    [['agent-1', 'agent-2'], 'view agents'],
  ])('outreach replies of %j', async (agents, want) => {
    const seen: string[] = [];
    provide({
      replied_sequence_agents: () => agents,
      open_agent: (id) => seen.push(`open_agent ${id}`),
      load_sequences: async () => void seen.push('load_sequences'),
    });
    await act('outreach-replies');
    if (shell.view.value === 'agents') seen.unshift('view agents');
    expect(seen).toStrictEqual([want, 'load_sequences']);
  });
  it('without an action only read and closed', async () => {
    shell.notices.value = [n('x', 'k')];
    shell.view.value = 'mail';
    await act(undefined);
    expect(shell.notices.value[0]!.read).toBe(true);
    expect(shell.view.value).toBe('mail');
    expect(shell.notifications_open.value).toBe(false);
  });
});

describe('desktop notifications', () => {
  const MAIL = { count: 1, account: 'Work', items: [{ from: 'Ana', subject: 'Prices' }] };
  it.each([
    ['focused', true, true, 0],
    ['switched off', false, false, 0],
    ['away', false, true, 1],
  ])('%s', async (_, has_focus, on, notified) => {
    focused = has_focus;
    shell.notify_new_mail.value = on;
    const made = vi.fn();
    (window as { AudioContext?: unknown }).AudioContext = class {
      currentTime = 0;
      destination = {};
      constructor() {
        made();
      }
      createOscillator() {
        return { type: '', frequency: { value: 0 }, connect() {}, start() {}, stop() {} };
      }
      createGain() {
        return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} };
      }
    };
    await new_mail_notification(MAIL);
    await new_mail_notification(MAIL);
    await settle();
    expect(calls('notify')).toHaveLength(2 * notified);
    expect(made).toHaveBeenCalledTimes(notified);
  });
  it('without audio, or a constructor that throws, nothing plays and nothing is raised', () => {
    expect(() => play_chime()).not.toThrow();
    (window as { AudioContext?: unknown }).AudioContext = class {
      constructor() {
        throw new Error('no audio');
      }
    };
    expect(() => play_chime()).not.toThrow();
  });
});

describe('the update check', () => {
  let answer: unknown = null;
  beforeEach(() => {
    answer = null;
    bridge.handlers.check_update = () => answer;
  });

  it('manual without an update: the latest-version toast and no update notice', async () => {
    stored.notifications_v1 = JSON.stringify([n('update-0.1.137', 'update')]);
    await load_notices();
    await check_for_updates(true);
    expect(shell.toast.value?.text).toBe("You're on the latest version (0.1.138).");
    expect(shell.notices.value).toStrictEqual([]);
  });

  it('a new version: posted and announced once, also after a restart; the seen one is removed', async () => {
    focused = false;
    answer = UPDATE;
    await load_notices();
    await check_for_updates();
    await check_for_updates();
    await settle();
    expect(shell.notices.value.map((x) => x.id)).toStrictEqual(['update-0.1.139']);
    expect(calls('notify')).toStrictEqual([
      { title: 'TavenoDesk 0.1.139 is ready', body: 'Open TavenoDesk and press Restart to update. It takes a few seconds.' },
    ]);
    // the page starts again with the stored list
    reset_shell_state();
    reset_care_state();
    await load_notices();
    await check_for_updates();
    await settle();
    expect(calls('notify')).toHaveLength(1);
    // seen: removed and nothing posted
    shell.update_seen_version.value = '0.1.139';
    await check_for_updates();
    await settle();
    expect(shell.notices.value).toStrictEqual([]);
    expect(calls('notify')).toHaveLength(1);
  });

  it('a failure keeps the answer and shows the error; a check while one runs is dropped', async () => {
    await load_notices();
    answer = UPDATE;
    await check_for_updates();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.handlers.check_update = () => Promise.reject("Error: Couldn't reach the update server.");
    await check_for_updates(true);
    expect(shell.update.value).toStrictEqual(UPDATE);
    expect(care.update_error.value).toBe("Couldn't reach the update server.");
    expect(shell.toast.value?.text).toBe("Couldn't check for updates just now.");
    let release = () => {};
    bridge.handlers.check_update = () => new Promise((r) => (release = () => r(null)));
    const first = check_for_updates();
    await settle();
    await check_for_updates();
    release();
    await first;
    expect(calls('check_update')).toHaveLength(3);
  });
});

describe('quitting', () => {
  it('armed for 8 s: a second press after 9 s only arms again, after 3 s it quits', async () => {
    await quit_app();
    expect(care.quit_armed.value).toBe(true);
    await clock.advance(8000);
    expect(care.quit_armed.value).toBe(false);
    await quit_app();
    await clock.advance(9000);
    await quit_app();
    expect(care.quit_armed.value).toBe(true);
    expect(calls('taveno_quit')).toStrictEqual([]);
    await clock.advance(3000);
    await quit_app();
    await settle();
    expect(calls('taveno_quit')).toHaveLength(1);
    await clock.advance(10_000);
  });
});
