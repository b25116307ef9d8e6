// @vitest-environment jsdom
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import * as commands from '../src/bridge/commands';
import { client_log } from '../src/bridge/invoke';
import unavailable from '../screens/unavailable.json';
import { install_stand_in, settle, type StandIn } from './stand_in';

// The backend's table is printed by a small tool that links it; ctest names the tool.
const tool = process.env.TAVENO_COMMAND_TABLE_TOOL;
const printed: { commands: Record<string, string[]>; not_available: string[] } = tool
  ? JSON.parse(execFileSync(tool, { encoding: 'utf8' }))
  : { commands: {}, not_available: [] };
const table = printed.commands;

const EVENT = {
  calendarId: 'c',
  eventId: 'e',
  summary: 's',
  description: '',
  location: '',
  startTs: 1,
  endTs: 2,
  attendees: [],
  addMeet: false,
  colorId: '',
  allDay: false,
};

let bridge: StandIn;
const sent: Record<string, string[]> = {};

beforeAll(async () => {
  bridge = install_stand_in();
  const x = 'x';
  const runs: Promise<unknown>[] = [];
  for (const [name, fn] of Object.entries(commands)) {
    if (typeof fn !== 'function') continue;
    const f = fn as (...a: unknown[]) => Promise<unknown>;
    if (name === 'gcal_create_event') {
      const { eventId: _drop, ...create } = EVENT;
      runs.push(f(create).catch(() => undefined));
    } else if (name === 'gcal_update_event') runs.push(f(EVENT).catch(() => undefined));
    else runs.push(f(x, x, x, x, x, x, x, x).catch(() => undefined));
  }
  runs.push(client_log('x'));
  await settle();
  await Promise.all(runs);
  for (const c of bridge.calls) sent[c.cmd] = Object.keys(c.args).sort();
});
afterAll(() => bridge.uninstall());

describe.skipIf(!tool)('wrappers against the backend command table', () => {
  it('every wrapper names a command of the table', () => {
    expect(Object.keys(sent).filter((name) => !(name in table))).toStrictEqual([]);
  });

  it('every wrapper sends exactly the keys its command reads', () => {
    const wrong = Object.entries(sent)
      .filter(([name, keys]) => name in table && keys.join() !== [...table[name]!].sort().join())
      .map(([name, keys]) => `${name}: page ${keys.join(',')} / backend ${[...table[name]!].sort().join(',')}`);
    expect(wrong).toStrictEqual([]);
  });

  it('the commands the screen tests treat as not built still answer "not available yet"', () => {
    // The issue that builds one of them takes it off the screens' list with its handler.
    expect(unavailable.filter((name) => !printed.not_available.includes(name))).toStrictEqual([]);
  });
});
