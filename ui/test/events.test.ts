import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { listen } from '../src/bridge/events';
import { install_stand_in, send_from_shell, type StandIn } from './stand_in';

let bridge: StandIn;
beforeEach(() => {
  bridge = install_stand_in();
});
afterEach(() => bridge.uninstall());

describe('event subscriptions', () => {
  it('a subscription made before the module loaded gets every event after its registration and none before', async () => {
    const got: unknown[] = [];
    bridge.emit('new-mail', { account: 'early', count: 1, items: [] });
    const pending = listen('new-mail', (p) => got.push(p.account));
    bridge.emit('new-mail', { account: 'while loading', count: 1, items: [] });
    const stop = await pending;
    bridge.emit('new-mail', { account: 'a', count: 2, items: [] });
    bridge.emit('new-mail', { account: 'b', count: 3, items: [] });
    expect(got).toStrictEqual(['a', 'b']);
    stop();
  });

  it('search-hits hands over total only', async () => {
    const got: unknown[] = [];
    const stop = await listen('search-hits', (total) => got.push(total));
    bridge.emit('search-hits', { total: 17, extra: 'ignored' });
    expect(got).toStrictEqual([17]);
    stop();
  });

  it.each(['notice-activated', 'inbox-updated', 'outbox-updated', 'sequences-updated', 'batches-updated'] as const)(
    '%s calls the handler with nothing',
    async (name) => {
      const got: unknown[][] = [];
      const stop = await listen(name, (...args: unknown[]) => got.push(args));
      bridge.emit(name, { added: 3 });
      bridge.emit(name, null);
      expect(got).toStrictEqual([[], []]);
      stop();
    },
  );

  it('passes the payload of the other events as sent', async () => {
    const got: unknown[] = [];
    const stop = await listen('deep-sync-progress', (p) => got.push(p));
    bridge.emit('deep-sync-progress', { account: 'Work', folder: 'INBOX', index: 1, total: 4 });
    bridge.emit('deep-sync-progress', { done: true });
    expect(got).toStrictEqual([{ account: 'Work', folder: 'INBOX', index: 1, total: 4 }, { done: true }]);
    stop();
  });

  it('the stop function unregisters only its own subscription', async () => {
    const a: number[] = [];
    const b: number[] = [];
    const stop_a = await listen('search-hits', (t) => a.push(t));
    const stop_b = await listen('search-hits', (t) => b.push(t));
    bridge.emit('search-hits', { total: 1 });
    stop_a();
    bridge.emit('search-hits', { total: 2 });
    stop_b();
    bridge.emit('search-hits', { total: 3 });
    expect(a).toStrictEqual([1]);
    expect(b).toStrictEqual([1, 2]);
  });

  it('ignores events from another source, other events and unreadable payloads', async () => {
    const got: unknown[] = [];
    const stop = await listen('search-hits', (t) => got.push(t));
    send_from_shell({ tvdesk: 'event', name: 'search-hits', payload: '{"total":9}' }, null);
    bridge.emit('search-progress', { total: 5 });
    send_from_shell({ tvdesk: 'event', name: 'search-hits', payload: '{not json' });
    bridge.emit('search-hits', { total: 4 });
    expect(got).toStrictEqual([4]);
    stop();
  });

  it('a payload holding script is handed over as text', async () => {
    const got: unknown[] = [];
    const stop = await listen('new-mail', (p) => got.push(p.items[0]?.subject));
    bridge.emit('new-mail', { account: 'x', count: 1, items: [{ from: 'a', subject: '</script>"); alert(1); ("' }] });
    expect(got).toStrictEqual(['</script>"); alert(1); ("']);
    stop();
  });
});
