// The daily sending cap as Home and the tuning tab set it, and the file sizes of an agent's files.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { daily_cap, daily_cap_of, load_daily_cap, set_daily_cap } from '../src/agents/daily_cap';
import { file_size_text } from '../src/agents/identity';
import { install_stand_in, type StandIn } from './stand_in';

const toasts: [string, string][] = [];
vi.mock('../src/shell/navigation', async (original) => ({
  ...(await original<typeof import('../src/shell/navigation')>()),
  show_toast: (kind: string, text: string) => void toasts.push([kind, text]),
}));

let bridge: StandIn;
beforeEach(() => {
  toasts.length = 0;
  daily_cap.value = 40;
  bridge = install_stand_in({});
});
afterEach(() => bridge.uninstall());

const stored = () => bridge.calls.filter((c) => c.cmd === 'set_setting').map((c) => [c.args.key, c.args.value]);

describe('daily cap', () => {
  it.each([
    [0, '1'],
    ['', '1'],
    ['  ', '1'],
    [-5, '1'],
    ['abc', '1'],
    [Number.NaN, '1'],
    [750, '500'],
    [39.6, '40'],
    ['39.6', '40'],
    [' 120 ', '120'],
  ])('%j stores %j and shows it at once', async (entry, want) => {
    const done = set_daily_cap(entry);
    expect(daily_cap.value).toBe(Number(want));
    await done;
    expect(stored()).toEqual([['outreach_daily_cap', want]]);
    expect(daily_cap_of(entry)).toBe(Number(want));
  });

  it.each([
    ['0', 40],
    ['abc', 40],
    [null, 40],
    ['120', 120],
  ])('a stored %j reads %i', async (raw, want) => {
    bridge.handlers.get_setting = () => raw;
    daily_cap.value = 7;
    await load_daily_cap();
    expect(daily_cap.value).toBe(want);
  });

  it('a failing read keeps the cap on screen; a failing write toasts its text', async () => {
    bridge.handlers.get_setting = () => Promise.reject('Error: store busy');
    daily_cap.value = 55;
    await load_daily_cap();
    expect(daily_cap.value).toBe(55);
    bridge.handlers.set_setting = () => Promise.reject('Error: disk full');
    await set_daily_cap(90);
    expect(daily_cap.value).toBe(90);
    expect(toasts).toEqual([['err', 'disk full']]);
  });
});

describe('file sizes', () => {
  it.each([
    [12, '1 KB'],
    [0, '1 KB'],
    [999_499, '999 KB'],
    [1_000_000, '1000 KB'],
    [1_500_000, '1.5 MB'],
    [10_000_000, '10.0 MB'],
  ])('%i bytes read %j', (bytes, want) => {
    expect(file_size_text(bytes)).toBe(want);
  });
});
