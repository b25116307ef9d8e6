import { describe, expect, it } from 'vitest';
import { ViolationCounter } from '../src/shell/csp_log';
import { initials, search_folder_name, account_colour } from '../src/shell/display';
import { decide_shortcut, step_index, type KeyInput, type ShortcutContext } from '../src/shell/shortcut_decision';
import { found_badge, found_tooltip, sidebar_accounts, synced_message } from '../src/shell/sidebar_rows';
import { back_label, choose_panel, type PanelInput } from '../src/shell/views';
import { clamp_list, clamp_sidebar, fit_list } from '../src/shell/widths';
import { long_date, short_time } from '../src/lib/time_format';
import { plural } from '../src/lib/plural';

describe('policy-violation logger', () => {
  it('26 violations: one policy line, 25 lines, the suppression line after the 25th, the total on unload', () => {
    const c = new ViolationCounter();
    const lines: string[] = [];
    for (let i = 0; i < 26; i++) lines.push(...c.on_violation("default-src 'self'", 'img-src', 'https://x.test/a.png'));
    expect(lines[0]).toBe("CSP in force (from the browser): default-src 'self'");
    expect(lines.filter((l) => l.startsWith('CSP in force'))).toHaveLength(1);
    expect(lines.filter((l) => l.startsWith('CSP violation '))).toHaveLength(25);
    expect(lines[1]).toBe('CSP violation 1: img-src blocked https://x.test/a.png');
    expect(lines[25]).toBe('CSP violation 25: img-src blocked https://x.test/a.png');
    expect(lines[26]).toBe('CSP violations: more than 25, further lines suppressed. Total is reported on exit.');
    expect(lines).toHaveLength(27);
    expect(c.on_unload()).toBe('CSP violations this session: 26');
  });

  it('a violation without a blocked address is logged as inline; none gives no unload line', () => {
    const c = new ViolationCounter();
    expect(c.on_unload()).toBeNull();
    expect(c.on_violation('p', 'script-src-elem', '')[1]).toBe('CSP violation 1: script-src-elem blocked (inline)');
    expect(c.on_violation('p', 'script-src-elem', null)).toStrictEqual(['CSP violation 2: script-src-elem blocked (inline)']);
  });
});

describe('sidebar accounts', () => {
  const accounts = (n: number, unread = 0) => Array.from({ length: n }, (_, i) => ({ id: i + 1, unread }));

  it.each([
    ['six accounts', 6, null, 0, [1, 2, 3, 4], '▸ 2 more accounts'],
    ['the sixth selected by filter', 6, 6, 0, [1, 2, 3, 4, 6], '▸ 1 more account'],
    ['a listed account as filter', 6, 2, 0, [1, 2, 3, 4], '▸ 2 more accounts'],
    ['five accounts', 5, null, 0, [1, 2, 3, 4, 5], null],
    ['unread in local number format', 6, null, 1234, [1, 2, 3, 4], '▸ 2 more accounts · 2,468 unread'],
  ])('%s', (_l, n, filter, unread, ids, button) => {
    const list = sidebar_accounts(accounts(n, unread), filter, false);
    expect(list.rows.map((a) => a.id)).toStrictEqual(ids);
    expect(list.button).toBe(button);
  });

  it('show all lists every account with "Show fewer"', () => {
    const list = sidebar_accounts(accounts(7), null, true);
    expect(list.rows).toHaveLength(7);
    expect(list.button).toBe('▾ Show fewer');
    expect(sidebar_accounts(accounts(3), null, true).button).toBeNull();
  });

  it('badges and texts count singular only for 1', () => {
    expect([found_badge(99), found_badge(100)]).toStrictEqual(['99', '99+']);
    expect(found_tooltip(1)).toBe('1 new company since you last looked');
    expect(found_tooltip(0)).toBe('0 new companies since you last looked');
    expect([synced_message(1), synced_message(0), synced_message(2)]).toStrictEqual([
      'Synced 1 message.',
      'Synced 0 messages.',
      'Synced 2 messages.',
    ]);
    expect([plural(1, 'a', 'b'), plural(0, 'a', 'b'), plural(-1, 'a', 'b')]).toStrictEqual(['a', 'b', 'b']);
  });

  it('account colours cycle through the six tokens by position', () => {
    expect(account_colour(0)).toBe('var(--c-personal)');
    expect(account_colour(5)).toBe('var(--c-univ)');
    expect(account_colour(6)).toBe('var(--c-personal)');
  });
});

describe('panel widths', () => {
  it.each([
    [1000, 420],
    [100, 190],
    [300, 300],
  ])('sidebar %i is kept at %i', (w, expected) => expect(clamp_sidebar(w)).toBe(expected));
  it.each([
    [1000, 760],
    [10, 300],
  ])('list %i is kept at %i', (w, expected) => expect(clamp_list(w)).toBe(expected));
  it.each([
    ['room enough', 412, 1320, 236, 412],
    ['narrowed to the room left', 412, 900, 236, 324],
    ['never below 300', 412, 800, 236, 300],
    ['narrow list untouched', 320, 1000, 236, 320],
  ])('%s', (_l, list, win, side, expected) => expect(fit_list(list, win, side)).toBe(expected));
});

describe('shortcuts', () => {
  const key = (k: string, over: Partial<KeyInput> = {}): KeyInput => ({
    key: k,
    ctrl: false,
    meta: false,
    alt: false,
    in_field: false,
    ...over,
  });
  const ctx = (over: Partial<ShortcutContext> = {}): ShortcutContext => ({
    compose_open: false,
    dialog_open: false,
    view: 'mail',
    search_open: false,
    reader_wide: false,
    folder_or_filter: false,
    selected: null,
    ...over,
  });
  const sel = { seen: true, flagged: false };

  it.each([
    ['Ctrl+K', key('k', { ctrl: true }), ctx(), 'ask', true],
    ['Ctrl+K in a field with compose open', key('K', { ctrl: true, in_field: true }), ctx({ compose_open: true, view: 'moxel' }), 'ask', true],
    ['Cmd+K', key('k', { meta: true }), ctx({ dialog_open: true }), 'ask', true],
    ['Ctrl+C', key('c', { ctrl: true }), ctx(), null, false],
    ['Alt+j', key('j', { alt: true }), ctx(), null, false],
    ['c with compose open', key('c'), ctx({ compose_open: true }), null, false],
    ['j with the dialog open', key('j'), ctx({ dialog_open: true }), null, false],
    ['j on the assistant page', key('j'), ctx({ view: 'moxel' }), null, false],
    ['Escape in a field with search open', key('Escape', { in_field: true }), ctx({ search_open: true }), 'close_search', false],
    ['Escape in a field without search', key('Escape', { in_field: true }), ctx(), null, false],
    ['j in a field', key('j', { in_field: true }), ctx(), null, false],
    ['c', key('c'), ctx(), 'compose', true],
    ['/', key('/'), ctx(), 'open_search', true],
    ['r without selection', key('r'), ctx(), null, false],
    ['r', key('r'), ctx({ selected: sel }), 'reply', true],
    ['u on a read message', key('u'), ctx({ selected: sel }), 'mark_unread', true],
    ['u on an unread message', key('u'), ctx({ selected: { seen: false, flagged: false } }), 'mark_read', true],
    ['u without selection', key('u'), ctx(), null, false],
    ['s', key('s'), ctx({ selected: sel }), 'star', true],
    ['s on a starred message', key('s'), ctx({ selected: { seen: true, flagged: true } }), 'unstar', true],
    ['s without selection', key('s'), ctx(), null, false],
    ['#', key('#'), ctx({ selected: sel }), 'delete', true],
    ['Delete', key('Delete'), ctx({ selected: sel }), 'delete', true],
    ['Delete without selection', key('Delete'), ctx(), null, false],
    ['j', key('j'), ctx(), 'next', true],
    ['k', key('k'), ctx(), 'previous', true],
    ['g', key('g'), ctx(), 'go_inbox', true],
    ['Escape with search', key('Escape'), ctx({ search_open: true, reader_wide: true }), 'close_search', false],
    ['Escape in reader-wide', key('Escape'), ctx({ reader_wide: true, folder_or_filter: true }), 'leave_reader_wide', false],
    ['Escape with a folder', key('Escape'), ctx({ folder_or_filter: true }), 'close_folder', false],
    ['Escape with nothing open', key('Escape'), ctx(), null, false],
    ['x', key('x'), ctx({ selected: sel }), null, false],
  ])('%s', (_l, k, c, action, prevent) => {
    expect(decide_shortcut(k, c)).toStrictEqual({ action, prevent });
  });

  it.each([
    ['j on the last row keeps it', [1, 2, 3], 3, 1, 3],
    ['k on the first row keeps it', [1, 2, 3], 1, -1, 1],
    ['j moves down', [1, 2, 3], 1, 1, 2],
    ['selection not listed starts at the first row', [1, 2, 3], 9, 1, 2],
    ['no selection', [5, 6], null, -1, 5],
    ['empty list', [], 1, 1, null],
  ])('%s', (_l, ids, selected, delta, expected) => {
    expect(step_index(ids, selected, delta)).toBe(expected);
  });
});

describe('main-panel switch', () => {
  const base: PanelInput = { view: 'todos', first_sync: null, accounts_loaded: true, account_count: 2, agent_open: false };
  it.each([
    ['first-sync before all', { view: 'mail', first_sync: { id: 3, name: 'Work' } }, { kind: 'first-sync', account_id: 3, account_name: 'Work' }],
    ['the gear opens Settings during a first sync', { view: 'settings', first_sync: { id: 3, name: 'Work' } }, { kind: 'settings' }],
    ['welcome for mail without accounts', { view: 'mail', account_count: 0 }, { kind: 'welcome' }],
    ['welcome for todos without accounts', { account_count: 0 }, { kind: 'welcome' }],
    ['no welcome before the accounts load', { account_count: 0, accounts_loaded: false }, { kind: 'mail', view: 'todos' }],
    ['no welcome in sent', { view: 'sent', account_count: 0 }, { kind: 'mail', view: 'sent' }],
    ['spam', { view: 'spam' }, { kind: 'mail', view: 'spam' }],
    ['drafts', { view: 'drafts' }, { kind: 'drafts' }],
    ['settings', { view: 'settings' }, { kind: 'settings' }],
    ['agent detail', { view: 'agents', agent_open: true }, { kind: 'agent-detail' }],
    ['home', { view: 'home', agent_open: true }, { kind: 'home' }],
    ['agents', { view: 'agents' }, { kind: 'agents' }],
    ['opportunities', { view: 'opportunities' }, { kind: 'opportunities' }],
    ['people', { view: 'people' }, { kind: 'people' }],
    ['assistant', { view: 'moxel' }, { kind: 'assistant' }],
    ['calendar', { view: 'cal' }, { kind: 'calendar' }],
    ['notes', { view: 'notes' }, { kind: 'notes' }],
    ['automations', { view: 'auto' }, { kind: 'automations' }],
    ['news', { view: 'news' }, { kind: 'coming-soon', glyph: '✉', title: 'Newsletters', note: 'Auto-routed newsletters in one calm place. Coming soon.' }],
    ['social', { view: 'social' }, { kind: 'coming-soon', glyph: '◎', title: 'Social', note: 'Schedule and manage social posts from TavenoDesk. Coming soon.' }],
    ['unknown id', { view: 'outreach' }, { kind: 'coming-soon', title: 'outreach' }],
  ] as [string, Partial<PanelInput>, unknown][])('%s', (_l, over, expected) => {
    expect(choose_panel({ ...base, ...over })).toStrictEqual(expected);
  });

  it('back labels, with "Back" for unknown ids', () => {
    expect([back_label('todos'), back_label('auto'), back_label('moxel'), back_label('outreach')]).toStrictEqual([
      'To-dos',
      'Rules',
      'the assistant page',
      'Back',
    ]);
  });
});

describe('display', () => {
  const now = Date.UTC(2026, 0, 15, 15, 30); // a Thursday
  const ts = (ms: number) => Math.floor(ms / 1000);
  const day = 86_400_000;
  it.each([
    ['today', ts(Date.UTC(2026, 0, 15, 9, 5)), '9:05 AM'],
    ['6 days ago', ts(now - 6 * day), 'Fri'],
    ['8 days ago', ts(now - 8 * day), 'Jan 7'],
    ['0', 0, ''],
    ['none', null, ''],
  ])('short time %s', (_l, t, expected) => {
    expect(short_time(t, now)).toBe(expected);
  });

  it('long date', () => {
    expect(long_date(ts(Date.UTC(2026, 2, 4, 14, 5)))).toBe('Mar 4, 2026, 02:05 PM');
  });

  it.each([
    ['Ada Lovelace', 'AL'],
    ['  ada   byron lovelace ', 'AB'],
    ['cher', 'C'],
    ['', '·'],
    ['   ', '·'],
    ['élodie ünal', 'ÉÜ'],
  ])('initials of %j are %j', (name, expected) => expect(initials(name)).toBe(expected));

  it.each([
    ['INBOX', 'Inbox'],
    ['Posteingang', 'Inbox'],
    ['[Gmail]/Sent Mail', 'Sent'],
    ['Gesendet', 'Sent'],
    ['Archiv', 'Archive'],
    ['[Gmail]/All Mail', 'All mail'],
    ['[Gmail]/Starred', 'Starred'],
    ['INBOX.Projects', 'Projects'],
    ['INBOX/Clients', 'Clients'],
  ])('search progress folder %j is %j', (name, expected) => expect(search_folder_name(name)).toBe(expected));
});
