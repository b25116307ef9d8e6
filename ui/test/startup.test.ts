import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { extend, provide, reset_seams, seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import {
  after_inbox_added,
  deep_sync_all,
  finish_first_sync,
  initial_load,
  make_sequences_refresher,
  mount_startup,
} from '../src/shell/startup';
import { go_to_view, show_toast } from '../src/shell/navigation';
import { install_stand_in, settle, type StandIn } from './stand_in';

let clock: ManualClock;
let bridge: StandIn;
let t0: number;

beforeEach(() => {
  reset_shell_state();
  reset_seams();
  clock = new ManualClock();
  t0 = clock.now();
  install_clock(clock);
  bridge = install_stand_in({
    get_setting: () => null,
    gcal_connected: () => false,
    app_version: () => '0.1.138',
    is_store_build: () => false,
    autostart_enabled: () => false,
  });
});
let ends: (() => void)[] = [];
const mount = () => {
  const end = mount_startup();
  ends.push(end);
  return end;
};
afterEach(() => {
  for (const end of ends.splice(0)) end();
  bridge.uninstall();
  install_clock(system_clock);
});

const logs = () => bridge.calls.filter((c) => c.cmd === 'client_log').map((c) => c.args.msg);

describe('initial_load', () => {
  it('backend failing: 12 attempts 400 ms apart, then it gives up', async () => {
    const at: number[] = [];
    provide({
      reload_inboxes: async () => {
        at.push(clock.now() - t0);
        return false;
      },
    });
    const done = initial_load();
    await clock.advance(12 * 400);
    await done;
    await settle();
    expect(at).toStrictEqual(Array.from({ length: 12 }, (_, i) => i * 400));
    expect(logs()).toStrictEqual([
      ...Array.from({ length: 12 }, (_, i) => `initialLoad attempt ${i + 1}`),
      'initialLoad gave up after 12 attempts',
    ]);
    expect(shell.initial_load_done.value).toBe(false);
  });

  it('success at attempt 3 logs it, then loads once with sync', async () => {
    const syncs: boolean[] = [];
    const leads = vi.fn(async () => {});
    const sequences = vi.fn(async () => {});
    provide({
      reload_inboxes: async (sync) => {
        syncs.push(sync);
        return syncs.length >= 3;
      },
      load_leads: leads,
      load_sequences: sequences,
    });
    const done = initial_load();
    await clock.advance(2000);
    await done;
    await settle();
    expect(syncs).toStrictEqual([false, false, false, true]);
    expect(logs()).toStrictEqual([
      'initialLoad attempt 1',
      'initialLoad attempt 2',
      'initialLoad attempt 3',
      'initialLoad ok on attempt 3',
    ]);
    expect(shell.initial_load_done.value).toBe(true);
    expect([leads.mock.calls.length, sequences.mock.calls.length]).toStrictEqual([1, 1]);
  });

  it('a throwing load counts as a failed attempt', async () => {
    let n = 0;
    provide({
      reload_inboxes: async () => {
        n += 1;
        if (n === 1) throw new Error('boom');
        return true;
      },
    });
    const done = initial_load();
    await clock.advance(400);
    await done;
    await settle();
    expect(logs()).toContain('initialLoad ok on attempt 2');
  });

  it('outside the shell: one load with sync, no log line', async () => {
    bridge.uninstall();
    const syncs: boolean[] = [];
    provide({ reload_inboxes: async (s) => (syncs.push(s), false) });
    await initial_load();
    expect(syncs).toStrictEqual([true]);
    expect(bridge.calls).toStrictEqual([]);
  });

  it('the default load fills the accounts and keeps the error text', async () => {
    bridge.handlers.list_accounts = () => {
      throw 'Error: store not open';
    };
    const done = initial_load();
    await settle();
    expect(shell.accounts_loaded.value).toBe(true);
    expect(shell.load_error.value).toBe('store not open');
    bridge.handlers.list_accounts = () => [{ id: 1, name: 'Work', email: 'w@x.test', imap_host: 'imap.x.test', unread: 2 }];
    await clock.advance(400);
    await settle();
    await done;
    expect(shell.accounts.value.map((a) => a.name)).toStrictEqual(['Work']);
    expect(shell.load_error.value).toBeNull();
  });
});

describe('first run', () => {
  const account = { id: 7, name: 'Work', email: 'w@x.test', imap_host: 'imap.x.test', unread: 0 };
  const reload_to = (accounts: (typeof account)[]) =>
    provide({
      reload_inboxes: async () => {
        shell.accounts.value = accounts;
        return true;
      },
    });

  it.each([
    ['fresh install', [], () => null, { id: 7, name: 'Work' }],
    ['a second inbox later', [account], () => null, null],
    ['again after deleting all once done', [], () => '1', null],
    ['a failed read counts as not set', [], () => { throw 'store busy'; }, { id: 7, name: 'Work' }],
  ] as [string, (typeof account)[], () => unknown, unknown][])('%s', async (_l, before, first_run_done, expected) => {
    shell.accounts.value = before;
    bridge.handlers.get_setting = (args) => (args.key === 'first_run_done' ? first_run_done() : null);
    bridge.handlers.deep_sync = async () => 0;
    reload_to(before.length ? [...before, { ...account, id: 8, name: 'Home' }] : [account]);
    const p = after_inbox_added();
    await settle();
    await p;
    expect(shell.first_sync.value).toStrictEqual(expected);
    // The first-sync screen comes with the copy of the rest of the inbox behind it.
    for (let i = 0; i < 100 && shell.deep_sync_running.value; i++) await settle();
    expect(shell.deep_sync_running.value).toBe(false);
    expect(bridge.calls.filter((c) => c.cmd === 'deep_sync').length).toBe(expected ? 1 : 0);
  });

  it('finish_first_sync clears it, stores the marker and opens the to-dos', async () => {
    shell.first_sync.value = { id: 7, name: 'Work' };
    shell.view.value = 'mail';
    finish_first_sync();
    await settle();
    expect(shell.first_sync.value).toBeNull();
    expect(shell.view.value).toBe('todos');
    expect(bridge.calls).toContainEqual({ cmd: 'set_setting', args: { key: 'first_run_done', value: '1' } });
  });
});

describe('deep sync', () => {
  it('shows the progress, the result in local numbers, and clears the text 4 s later', async () => {
    const texts: (string | null)[] = [];
    shell.deep_sync_text.subscribe((t) => texts.push(t));
    const reloads: boolean[] = [];
    provide({ reload_inboxes: async (s) => (reloads.push(s), true) });
    bridge.handlers.deep_sync = async () => {
      bridge.emit('deep-sync-progress', { account: 'Work', folder: 'INBOX', index: 1, total: 2 });
      bridge.emit('deep-sync-progress', { done: true });
      return 12345;
    };
    const run = deep_sync_all();
    await settle(6);
    await run;
    expect(texts).toStrictEqual([
      null,
      'Starting deep sync…',
      'Syncing Work · INBOX (1/2)…',
      'Finishing up…',
      'Done, 12,345 messages mirrored locally.',
    ]);
    expect(reloads).toStrictEqual([false]);
    expect(shell.deep_sync_running.value).toBe(false);
    await clock.advance(3999);
    expect(shell.deep_sync_text.value).not.toBeNull();
    await clock.advance(1);
    expect(shell.deep_sync_text.value).toBeNull();
  });

  it('a failure shows its text; a second start while one runs is ignored', async () => {
    let calls = 0;
    let fail: (e: string) => void = () => undefined;
    bridge.handlers.deep_sync = () => {
      calls += 1;
      return new Promise((_, reject) => (fail = reject));
    };
    const first = deep_sync_all();
    await settle();
    void deep_sync_all();
    await settle();
    fail('Error: IMAP refused');
    await settle();
    await first;
    expect(calls).toBe(1);
    expect(shell.deep_sync_text.value).toBe('Deep sync failed: IMAP refused');
  });
});

describe('toasts', () => {
  it('a second toast replaces the first and hides after its own duration', async () => {
    show_toast('ok', 'first', 4000);
    await clock.advance(1000);
    show_toast('err', 'second', 2000);
    expect(shell.toast.value).toStrictEqual({ kind: 'err', text: 'second' });
    await clock.advance(1999);
    expect(shell.toast.value?.text).toBe('second');
    await clock.advance(1);
    expect(shell.toast.value).toBeNull();
    show_toast('pending', 'third');
    await clock.advance(3999);
    expect(shell.toast.value?.text).toBe('third');
    await clock.advance(1);
    expect(shell.toast.value).toBeNull();
  });
});

describe('backend events', () => {
  async function mounted() {
    provide({ reload_inboxes: async () => true });
    const end = mount();
    await settle(4);
    return end;
  }

  it('sequences-updated reloads sequences and leads in any view', async () => {
    const seen: string[] = [];
    const end = await mounted();
    provide({
      load_sequences: async () => void seen.push('seq:' + shell.view.value),
      load_leads: async () => void seen.push('leads:' + shell.view.value),
    });
    for (const view of ['mail', 'agents', 'home']) {
      go_to_view(view);
      bridge.emit('sequences-updated');
      await settle();
    }
    expect(seen).toStrictEqual(['seq:mail', 'leads:mail', 'seq:agents', 'leads:agents', 'seq:home', 'leads:home']);
    end();
  });

  it('three events during a slow reload give exactly one follow-up', async () => {
    let runs = 0;
    let finish: () => void = () => undefined;
    const refresh = make_sequences_refresher(
      () =>
        new Promise<void>((r) => {
          runs += 1;
          finish = r;
        }),
    );
    void refresh();
    void refresh();
    void refresh();
    void refresh();
    expect(runs).toBe(1);
    finish();
    await settle();
    expect(runs).toBe(2);
    finish();
    await settle();
    expect(runs).toBe(2);
    void refresh();
    expect(runs).toBe(3);
  });

  it('each subscribed event reaches its work', async () => {
    const seen: string[] = [];
    const end = await mounted();
    provide({
      open_notifications: () => void seen.push('notices'),
      reload_inboxes: async (sync) => (seen.push('inboxes:' + sync), true),
      load_sent: async () => void seen.push('sent'),
      new_mail_notification: async (p) => void seen.push('new-mail:' + p.count),
      load_outbox: async () => void seen.push('outbox'),
    });
    bridge.emit('notice-activated');
    bridge.emit('inbox-updated');
    bridge.emit('sent-updated', { added: 1 });
    shell.view.value = 'sent';
    bridge.emit('sent-updated', { added: 1 });
    bridge.emit('new-mail', { account: 'Work', count: 3, items: [] });
    bridge.emit('outbox-updated');
    await settle();
    expect(seen).toStrictEqual(['notices', 'inboxes:false', 'sent', 'new-mail:3', 'outbox']);
    expect(shell.toast.value).toStrictEqual({ kind: 'ok', text: 'A scheduled message was sent ✓' });
    await clock.advance(4000);
    expect(shell.toast.value).toBeNull();
    end();
  });

  it('are not subscribed outside the shell', async () => {
    bridge.uninstall();
    const reloads: boolean[] = [];
    provide({ reload_inboxes: async (s) => (reloads.push(s), false) });
    const end = mount();
    await settle();
    const late = install_stand_in();
    late.emit('inbox-updated');
    await settle();
    late.uninstall();
    expect(reloads).toStrictEqual([true]);
    end();
  });
});

describe('the stored look at start', () => {
  it.each([
    ['theme dark with high contrast and the larger scale', { theme: 'dark', ui_contrast: 'high', ui_scale: 'larger' }, ['dark', true, 'high', '1.3']],
    ['a failed read keeps the light default and drops the dark first frame', null, ['light', false, null, '1']],
  ] as [string, Record<string, string> | null, unknown[]][])('%s', async (_l, stored, expected) => {
    const root = document.documentElement;
    root.classList.add('dark');
    bridge.handlers.get_setting = (args) => {
      if (!stored) throw 'store busy';
      return stored[args.key as string] ?? null;
    };
    provide({ reload_inboxes: async () => true });
    mount();
    await settle(4);
    expect([root.dataset.theme, root.classList.contains('dark'), root.getAttribute('data-contrast'), root.style.getPropertyValue('--ui-scale')]).toStrictEqual(expected);
  });
});

describe('timers and focus', () => {
  const MIN = 60_000;
  function record() {
    const runs: [string, number][] = [];
    const at = (name: string) => async () => void runs.push([name, clock.now() - t0]);
    provide({
      reload_inboxes: async () => true,
      cloud_status_then_sync: at('cloud status+sync'),
      cloud_sync: at('cloud sync'),
      update_check: at('update check'),
      calendar_reminders: at('reminders'),
      voice_relearn: at('voice'),
      mail_embedding: async (b) => void runs.push(['embed ' + b, clock.now() - t0]),
      gcal_sync: at('gcal'),
    });
    return runs;
  }
  const times = (runs: [string, number][], name: string) => runs.filter(([n]) => n === name).map(([, t]) => t);

  it('each job starts and repeats on its schedule', async () => {
    bridge.handlers.gcal_connected = () => true;
    const runs = record();
    const end = mount();
    await settle(4);
    await clock.advance(6 * 60 * MIN + 1000);
    expect(times(runs, 'cloud status+sync')).toStrictEqual([6000]);
    expect(times(runs, 'cloud sync').slice(0, 2)).toStrictEqual([15 * MIN, 30 * MIN]);
    expect(times(runs, 'update check').slice(0, 3)).toStrictEqual([0, 45 * MIN, 90 * MIN]);
    expect(times(runs, 'reminders').slice(0, 3)).toStrictEqual([0, 5 * MIN, 10 * MIN]);
    expect(times(runs, 'voice')).toStrictEqual([12_000, 6 * 60 * MIN]);
    expect(times(runs, 'embed 24')).toStrictEqual([20_000]);
    expect(times(runs, 'embed 8').slice(0, 2)).toStrictEqual([20 * MIN, 40 * MIN]);
    expect(times(runs, 'gcal').slice(0, 3)).toStrictEqual([0, 10 * MIN, 20 * MIN]);
    end();
  });

  it('no calendar sync at mount when Google is not connected', async () => {
    const runs = record();
    const end = mount();
    await settle(4);
    expect(times(runs, 'gcal')).toStrictEqual([]);
    end();
  });

  it('focus: the first always runs, cloud at most once a minute, update at most every 10 minutes', async () => {
    const runs = record();
    const end = mount();
    await settle(4);
    const focus_at = async (ms: number) => {
      await clock.advance(ms - (clock.now() - t0));
      window.dispatchEvent(new Event('focus'));
      await settle(1);
    };
    await focus_at(1000);
    await focus_at(31_000);
    await focus_at(62_000);
    await focus_at(11 * MIN);
    expect(times(runs, 'cloud sync')).toStrictEqual([1000, 62_000, 11 * MIN]);
    expect(times(runs, 'update check')).toStrictEqual([0, 1000, 11 * MIN]);
    expect(times(runs, 'gcal')).toStrictEqual([1000, 31_000, 62_000, 10 * MIN, 11 * MIN]);
    end();
  });

  it('the update check is skipped while one runs', async () => {
    let checks = 0;
    record();
    provide({ update_check: () => (checks++, new Promise<void>(() => undefined)) });
    const end = mount();
    await settle(4);
    window.dispatchEvent(new Event('focus'));
    await clock.advance(46 * MIN);
    expect(checks).toBe(1);
    end();
  });

  it('unmount leaves no timer, subscription or window handler', async () => {
    const add = vi.spyOn(window, 'addEventListener');
    const rem = vi.spyOn(window, 'removeEventListener');
    const runs = record();
    const end = mount();
    await settle(4);
    end();
    const added = add.mock.calls.map((c) => c[0]);
    const removed = rem.mock.calls.map((c) => c[0]);
    add.mockRestore();
    rem.mockRestore();
    expect(clock.pending).toBe(0);
    const own = (l: string[]) => l.filter((t) => t === 'focus' || t === 'resize').sort();
    expect(own(removed)).toStrictEqual(own(added));
    expect(own(added)).toStrictEqual(['focus', 'resize']);
    const before = runs.length;
    const reloads: boolean[] = [];
    provide({ reload_inboxes: async (s) => (reloads.push(s), true) });
    bridge.emit('inbox-updated');
    window.dispatchEvent(new Event('focus'));
    await clock.advance(24 * 60 * MIN);
    expect(runs.length).toBe(before);
    expect(reloads).toStrictEqual([]);
  });
});

describe('a seam several screens add to', () => {
  const held = () => {
    let release!: () => void;
    const p = new Promise<void>((r) => (release = r));
    return { p, release };
  };

  it('runs the earlier provider and the added one side by side', async () => {
    const started: string[] = [];
    const first = held();
    provide({ load_view_data: async (view: string) => (started.push('first ' + view), first.p) });
    extend('load_view_data', async (view: string) => {
      started.push('second ' + view);
    });
    let done = false;
    const call = seams.load_view_data('moxel').then(() => (done = true));
    await settle();
    expect(started).toEqual(['first moxel', 'second moxel']);
    expect(done).toBe(false);
    first.release();
    await call;
    expect(done).toBe(true);
  });

  it.each([
    ['the earlier one throws at once', 'earlier', 'sync'],
    ['the earlier one rejects', 'earlier', 'async'],
    ['the added one throws at once', 'later', 'sync'],
    ['the added one rejects', 'later', 'async'],
  ])('%s: the other still runs to its end, and the call rejects with the failure', async (_t, which, how) => {
    const ran: string[] = [];
    const failing = (who: string) =>
      how === 'sync'
        ? () => {
            throw new Error(who + ' broke');
          }
        : async () => {
            throw new Error(who + ' broke');
          };
    const working = (who: string) => async () => {
      await Promise.resolve();
      ran.push(who);
    };
    provide({ load_start_data: (which === 'earlier' ? failing('earlier') : working('earlier')) as () => Promise<void> });
    extend('load_start_data', (which === 'later' ? failing('later') : working('later')) as () => Promise<void>);
    await expect(seams.load_start_data()).rejects.toThrow(`${which} broke`);
    expect(ran).toEqual([which === 'earlier' ? 'later' : 'earlier']);
  });

  it('three owners on one seam all run', async () => {
    const ran: number[] = [];
    provide({ load_late_data: async () => void ran.push(1) });
    extend('load_late_data', async () => void ran.push(2));
    extend('load_late_data', async () => void ran.push(3));
    await seams.load_late_data();
    expect(ran.sort()).toEqual([1, 2, 3]);
  });
});
