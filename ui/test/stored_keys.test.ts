import { describe, expect, it } from 'vitest';
import * as k from '../src/bridge/stored_keys';

describe('switches', () => {
  it.each([
    [null, true, true],
    ['1', true, true],
    ['0', true, false],
    ['yes', true, true],
    ['', true, true],
    [null, false, false],
    ['1', false, true],
    ['0', false, false],
    ['yes', false, false],
    ['true', false, false],
  ])('%j with default on=%s reads %s', (raw, def, expected) => {
    expect(k.read_switch(raw, def)).toBe(expected);
  });

  it('catalogue switches keep their defaults', () => {
    expect([k.read_group_threads('yes'), k.read_mark_read_on_open('yes'), k.read_notify_new_mail(null)]).toStrictEqual([
      true,
      false,
      true,
    ]);
  });
});

describe('numbers, times and choices', () => {
  it.each([
    [null, 40],
    ['0', 40],
    ['-3', 40],
    ['abc', 40],
    ['12', 12],
    ['900', 900],
    ['7.5', 40],
  ])('outreach_daily_cap %j reads %i', (raw, expected) => {
    expect(k.read_outreach_daily_cap(raw)).toBe(expected);
  });

  it('panel widths default when missing or unreadable', () => {
    expect([k.read_sidebar_w(null), k.read_sidebar_w('x'), k.read_sidebar_w('1000'), k.read_list_w(null)]).toStrictEqual([
      236, 236, 1000, 412,
    ]);
  });

  it('times are milliseconds; the last learn is absent until one ran', () => {
    expect(k.read_moxel_last_learn(null)).toBeNull();
    expect(k.read_moxel_last_learn('1768478400000')).toBe(1768478400000);
    expect(k.read_moxel_last_selfcorrect(null)).toBe(0);
    expect(k.read_moxel_last_facts_at('junk')).toBe(0);
  });

  it.each([
    [k.read_theme, 'dark', 'dark'],
    [k.read_theme, 'Dark', 'light'],
    [k.read_ui_scale, 'larger', 'larger'],
    [k.read_ui_scale, 'huge', 'normal'],
    [k.read_list_density, 'xdense', 'xdense'],
    [k.read_list_density, '', 'comfortable'],
    [k.read_reader_font_size, 'tiny', 'medium'],
    [k.read_reader_font_family, 'mono', 'mono'],
  ] as [(r: string | null) => string, string, string][])('%o(%j) is %j', (reader, raw, expected) => {
    expect(reader(raw)).toBe(expected);
  });

  it('texts with their shown defaults', () => {
    expect(k.read_agent_name('')).toBe('TavenoDesk');
    expect(k.read_agent_name('  ')).toBe('TavenoDesk');
    expect(k.read_todos_label('  Inbox zero ')).toBe('Inbox zero');
    expect(k.read_todos_label(null)).toBe('Email to-dos');
    expect(k.read_high_contrast('high')).toBe(true);
    expect(k.read_high_contrast('normal')).toBe(false);
    expect(k.read_first_run_done('yes')).toBe(false);
  });
});

describe('JSON values', () => {
  it.each([
    [null, []],
    ['not json', []],
    ['{"a":1}', []],
    ['[{"id":"n1"}]', [{ id: 'n1' }]],
  ])('notifications_v1 %j reads %j', (raw, expected) => {
    expect(k.read_notifications(raw)).toStrictEqual(expected);
  });

  it('keeps at most 30 notices', () => {
    const raw = JSON.stringify(Array.from({ length: 40 }, (_, i) => ({ id: i })));
    expect(k.read_notifications(raw)).toHaveLength(30);
  });

  it('other JSON keys fall back to their defaults', () => {
    expect(k.read_agent_avatars('[1,2]')).toStrictEqual({});
    expect(k.read_agent_avatars('{"a1":"moon"}')).toStrictEqual({ a1: 'moon' });
    expect(k.avatar_of({}, 'a1')).toBe('sunny');
    expect(k.read_tips_seen('["mail-ask", 3]')).toStrictEqual(['mail-ask']);
    expect(k.read_moxel_profile('"text"')).toBeNull();
    expect(k.read_agent_files('[4, "x", 5]')).toStrictEqual([4, 5]);
  });
});

describe('families and layered values', () => {
  it('builds family keys', () => {
    expect(k.family.known_facts('ag-1')).toBe('known_facts:ag-1');
    expect(k.family.outreach_footer('Me@Example.com')).toBe('outreach_footer:me@example.com');
    expect(k.family.outreach_paused('ag-1')).toBe('outreach_paused:agent:ag-1');
    expect(k.family.route('booking_link', 'ag-1', 'general')).toBe('booking_link:route:ag-1/general');
    expect(k.family.route('known_facts', null, 'general')).toBe('known_facts:route:/general');
    expect(k.family.hook_source(42)).toBe('hook_source:42');
  });

  it.each([
    [null, null],
    ['', null],
    ['https://deli.test', { url: 'https://deli.test', hook: '', at: '' }],
    [
      '{"url":"https://deli.test","hook":"{{company}} lists 40 oils.","at":"2026-03-02T09:00:00.000Z"}',
      { url: 'https://deli.test', hook: '{{company}} lists 40 oils.', at: '2026-03-02T09:00:00.000Z' },
    ],
    ['{"url":"https://deli.test","hook":7}', { url: 'https://deli.test', hook: '', at: '' }],
  ])('the opening sentence source %j reads %j', (raw, want) => {
    expect(k.read_hook_source(raw)).toStrictEqual(want);
  });

  it('the footer: absent is the stop sentence, empty is none', () => {
    expect(k.read_outreach_footer(null)).toBe(k.DEFAULT_FOOTER);
    expect(k.read_outreach_footer('')).toBe('');
  });

  it('the opt-out line needs its saved marker', () => {
    expect(k.read_outreach_opt_out('Reply stop.', null)).toBe('');
    expect(k.read_outreach_opt_out('Reply stop.', '1')).toBe('Reply stop.');
  });

  it.each([
    ['r', 'a', 'g', 'r'],
    [null, 'a', 'g', 'a'],
    [null, '', 'g', 'g'],
    ['', null, null, ''],
    ['  ', ' a ', 'g', 'a'],
    [null, '\t', ' g ', 'g'],
  ])('route %j, agent %j, general %j gives %j', (route, agent, general, expected) => {
    expect(k.layered_value(route, agent, general)).toBe(expected);
  });
});
