import { describe, expect, it } from 'vitest';
import type { BackupInfo, McpClient, McpStatus, ReadChangeRow } from '../src/bridge/records';
import {
  backup_figures,
  backup_place,
  sign_in_again,
  update_state_line,
  wont_load_note,
} from '../src/care/care_texts';
import {
  change_head,
  change_subjects,
  chosen_client,
  connect_all_lines,
  engine_notes,
  engine_title,
  medium_time,
  relay_state,
  status_line,
  voice_step,
} from '../src/mcp_settings/mcp_texts';
import { new_mail_texts, schedule_chime } from '../src/notices/desktop';
import {
  badge_value,
  bell_texts,
  dismiss_writes,
  notice_age,
  parse_notices,
  place_notice,
  with_read,
  without_kind,
  type Notice,
} from '../src/notices/notices';
import { bubble_position, current_tip, tip_place } from '../src/notices/tips';

const T0 = Date.UTC(2026, 0, 15, 12, 0, 0);
const notice = (id: string, kind: string, extra: Partial<Notice> = {}): Notice => ({
  id,
  kind,
  title: id,
  body: '',
  at: T0 - 60_000,
  read: false,
  ...extra,
});

describe('the notice list', () => {
  const replies = notice('replies-waiting-2', 'replies');
  it('a newer update replaces the older in place, unread and with a fresh time', () => {
    const list = [replies, notice('update-1.1', 'update', { read: true })];
    const next = place_notice(list, { id: 'update-1.2', kind: 'update', title: 'Version 1.2 is ready', body: 'b' }, T0)!;
    expect(next.map((n) => n.id)).toStrictEqual(['replies-waiting-2', 'update-1.2']);
    expect(next[1]).toMatchObject({ read: false, at: T0, title: 'Version 1.2 is ready' });
  });
  it('the same id again changes nothing, a read notice stays read', () => {
    const list = [replies, notice('update-1.1', 'update', { read: true })];
    expect(place_notice(list, { id: 'update-1.1', kind: 'update', title: 'x', body: '' }, T0)).toBeNull();
  });
  it('a new kind goes first and the list keeps 30', () => {
    const many = Array.from({ length: 30 }, (_, i) => notice(`n${i}`, `k${i}`));
    const next = place_notice(many, { id: 'new', kind: 'new', title: '', body: '' }, T0)!;
    expect(next).toHaveLength(30);
    expect(next[0]!.id).toBe('new');
    expect(next[29]!.id).toBe('n28');
  });
  it.each([
    ['31 entries', JSON.stringify(Array.from({ length: 31 }, (_, i) => notice(`n${i}`, 'k'))), 30],
    ['not objects', JSON.stringify([1, 'x', null, [], { id: 1, kind: 'k' }, { id: 'a', kind: 'k' }]), 1],
    ['not a list', '{"id":"a"}', 0],
    ['nothing stored', null, 0],
  ])('reading %s', (_, raw, n) => {
    expect(parse_notices(raw)).toHaveLength(n);
  });
  it('unreadable JSON throws, for the caller to log', () => {
    expect(() => parse_notices('x')).toThrow();
  });
  it('clearing a kind and marking read answer null when nothing changes', () => {
    const list = [replies, notice('update-1', 'update', { read: true })];
    expect(without_kind(list, 'calendar')).toBeNull();
    expect(without_kind(list, 'update')!.map((n) => n.id)).toStrictEqual(['replies-waiting-2']);
    expect(with_read(list, 'update-1')).toBeNull();
    expect(with_read(list, null)!.every((n) => n.read)).toBe(true);
    expect(with_read(with_read(list, null)!, null)).toBeNull();
  });
});

describe('dismissing writes what was put away', () => {
  it.each([
    ['replies-waiting-3', '', { key: 'replies_seen_count', value: '3' }],
    ['replies-waiting-x', '', { key: 'replies_seen_count', value: '0' }],
    ['update-0.1.140', '0.1.139', { key: 'update_seen_version', value: '0.1.140' }],
    ['update-', '', null],
    ['update-0.1.140', '0.1.140', null],
    ['calendar-e1-5', '', null],
  ])('%s (seen %s)', (id, seen, want) => {
    expect(dismiss_writes(id, seen)).toStrictEqual(want);
  });
});

describe('age and bell', () => {
  it.each([
    [59_000, 'just now'],
    [60_000, '1m ago'],
    [59 * 60_000 + 59_000, '59m ago'],
    [3_600_000, '1h ago'],
    [24 * 3_600_000, '1d ago'],
  ])('%d ms → %s', (ms, want) => {
    expect(notice_age(T0 - ms, T0)).toBe(want);
  });
  it.each([
    [0, null, 'Notifications', 'Notifications', null],
    [1, '1', '1 notification', '1 unread notification', 1],
    [2, '2', '2 notifications', '2 unread notifications', 2],
    [120, '99+', '120 notifications', '120 unread notifications', 120],
  ])('%d unread', (n, badge, tooltip, name, taskbar) => {
    expect(bell_texts(n)).toStrictEqual({ badge, tooltip, name });
    expect(badge_value(n)).toBe(taskbar);
  });
});

describe('desktop notifications', () => {
  it.each([
    [{ count: 1, account: 'Work', items: [{ from: 'Ana', subject: 'Prices' }] }, 'Ana', 'Prices'],
    [{ count: 1, account: 'Work', items: [{ from: 'Ana', subject: '' }] }, 'Ana', 'Work'],
    [{ count: 1, account: 'Work', items: [] }, 'New email', 'Work'],
    [{ count: 3, account: 'Work', items: [{ from: 'Ana', subject: 'Prices' }] }, '3 new emails', 'Ana: Prices · +2 more'],
    [{ count: 3, account: 'Work', items: [] }, '3 new emails', 'Work'],
  ])('new mail %#', (p, title, body) => {
    expect(new_mail_texts(p)).toStrictEqual({ title, body });
  });

  it('the chime: two tones with their ramps and stops', () => {
    const log: string[] = [];
    const ctx = {
      currentTime: 10,
      destination: 'out',
      createOscillator: () => {
        const o = {
          type: '',
          frequency: { value: 0 },
          connect: () => undefined,
          start: (t: number) => log.push(`${o.frequency.value} ${o.type} start ${t.toFixed(2)}`),
          stop: (t: number) => log.push(`${o.frequency.value} stop ${t.toFixed(2)}`),
        };
        return o;
      },
      createGain: () => ({
        gain: {
          setValueAtTime: (v: number, t: number) => log.push(`set ${v} ${t.toFixed(2)}`),
          linearRampToValueAtTime: (v: number, t: number) => log.push(`linear ${v} ${t.toFixed(2)}`),
          exponentialRampToValueAtTime: (v: number, t: number) => log.push(`exp ${v} ${t.toFixed(2)}`),
        },
        connect: () => undefined,
      }),
    };
    schedule_chime(ctx);
    expect(log).toStrictEqual([
      'set 0 10.00',
      'linear 0.07 10.02',
      'exp 0.0001 10.22',
      '880 sine start 10.00',
      '880 stop 10.24',
      'set 0 10.12',
      'linear 0.07 10.14',
      'exp 0.0001 10.34',
      '1320 sine start 10.12',
      '1320 stop 10.36',
    ]);
  });
});

describe('tips', () => {
  it.each([
    ['agents', true, 'outreach', 'general', 'agent:outreach'],
    ['agents', false, 'outreach', 'general', 'agents'],
    ['settings', false, '', 'connect', 'settings:connect'],
    ['mail', false, '', 'connect', 'mail'],
  ])('place of %s', (view, open, tab, stab, want) => {
    expect(tip_place(view, open, tab, stab)).toBe(want);
  });
  it('the first unseen tip of the place; none before the read', () => {
    expect(current_tip('mail', new Set())).toBe('mail-ask');
    expect(current_tip('mail', new Set(['mail-ask']))).toBeNull();
    expect(current_tip('settings:connect', new Set(['mail-ask']))).toBe('connect-ai');
    expect(current_tip('sent', new Set())).toBeNull();
    expect(current_tip('mail', null)).toBeNull();
  });
  it.each([
    ['clamped left', { left: 2, top: 100, bottom: 110 }, false, { left: 12, top: 118 }],
    ['clamped right', { left: 1000, top: 100, bottom: 110 }, false, { left: 1024 - 272, top: 118 }],
    ['kept above the foot', { left: 300, top: 700, bottom: 710 }, false, { left: 288, top: 768 - 180 }],
    ['opening up', { left: 300, top: 700, bottom: 710 }, true, { left: 288, bottom: 768 - 700 + 8 }],
    ['up, at least 12', { left: 300, top: 766, bottom: 770 }, true, { left: 288, bottom: 12 }],
  ])('bubble %s', (_, dot, up, want) => {
    expect(bubble_position(dot, 1024, 768, up)).toStrictEqual(want);
  });
});

describe('care texts', () => {
  const backup: BackupInfo = {
    path: '/b.tavenodesk',
    fileName: 'b.tavenodesk',
    sizeMb: 12.5,
    messages: 12345,
    accounts: 1,
    leads: 1200,
    newestMessage: null,
  };
  it('places, figures and the sign-in sentence', () => {
    expect(backup_place(null)).toBe('your Desktop');
    expect(backup_place('/mnt/usb')).toBe('/mnt/usb');
    expect(backup_figures(backup, T0)).toStrictEqual(['12,345 emails', '1 inbox', '1,200 buyers']);
    expect(backup_figures({ ...backup, accounts: 2, newestMessage: T0 / 1000 - 3600 }, T0)).toStrictEqual([
      '12,345 emails',
      '2 inboxes',
      '1,200 buyers',
      'newest email 11:00 AM',
    ]);
    expect(sign_in_again(0)).toBeNull();
    expect(sign_in_again(1)).toContain('sign your mailbox in again');
    expect(sign_in_again(2)).toContain('sign your mailboxes in again');
  });
  it.each([
    [false, '', 0, 'Updates install themselves and apply when you restart.'],
    [false, '', T0, "You're up to date."],
    [false, "Couldn't reach the update server.", T0, "Couldn’t check for updates. Couldn't reach the update server."],
    [true, 'x', 0, "Installed by your system's software manager, which keeps it up to date for you."],
  ])('update line (store %s, error %s)', (store, error, at, want) => {
    expect(update_state_line(store, error, at)).toBe(want);
  });
  it.each([
    [
      { account_id: 2, folder: 'INBOX', uid: 77, body_html: '<p>x</p>', body_text: 'ab', has_attach: 1 },
      "email won't load [error] id=9 acct=2 folder=INBOX uid=77 html=8 text=2 att=1",
    ],
    [undefined, "email won't load [error] id=9 acct=? folder=? uid=? html=0 text=0 att=0"],
    [
      { account_id: 2, folder: '', uid: undefined, body_html: null, body_text: null, has_attach: false },
      "email won't load [error] id=9 acct=2 folder=? uid=? html=0 text=0 att=0",
    ],
  ])('report note %#', (m, want) => {
    expect(wont_load_note(9, 'error', m)).toBe(want);
  });
});

describe('MCP and engine texts', () => {
  const at = Date.UTC(2026, 0, 14, 9, 30) / 1000;
  const client = (id: string, name: string, extra: Partial<McpClient> = {}): McpClient => ({
    id,
    name,
    installed: false,
    written: false,
    config_path: `~/.${id}/mcp.json`,
    install_from: `${id}.example`,
    command: null,
    snippet: '{}',
    skill_path: null,
    skill_written: false,
    ...extra,
  });
  const relay = { enabled: false, state: 'Connecting…', connected_at: null, last_request: null };
  const status: McpStatus = {
    running: true,
    enabled: true,
    send_enabled: false,
    mark_enabled: false,
    last_request: at,
    last_send: null,
    voice_learned: true,
    relay,
    clients: [client('claude-desktop', 'Claude Desktop'), client('cursor', 'Cursor', { installed: true, written: true }), client('vscode', 'VS Code', { installed: true, written: true })],
  };
  it('the status line', () => {
    expect(medium_time(at)).toBe('Jan 14, 2026, 9:30 AM');
    expect(status_line(status)).toBe('Ready · Cursor, VS Code · last used Jan 14, 2026, 9:30 AM');
    expect(status_line({ ...status, running: false, clients: [], last_request: null })).toBe('Not running');
  });
  it.each([
    [relay, 'Off.'],
    [{ ...relay, enabled: true }, 'Connecting…'],
    [{ ...relay, enabled: true, connected_at: at }, 'On.'],
    [{ ...relay, enabled: true, connected_at: at, last_request: at }, 'On. Last used Jan 14, 2026, 9:30 AM.'],
  ])('relay %#', (r, want) => {
    expect(relay_state(r)).toBe(want);
  });
  it('a change line', () => {
    const row: ReadChangeRow = { id: 1, at, seen: true, reason: 'r', count: 3, subjects: ['Re: price list'], undone: false, can_undo: true };
    expect(change_head(row)).toBe('Jan 14, 2026, 9:30 AM: marked 3 read. ');
    expect(change_subjects(row)).toBe('(Re: price list, ...)');
    expect(change_subjects({ ...row, count: 1 })).toBe('(Re: price list)');
    expect(change_head({ ...row, seen: false })).toContain('marked 3 unread. ');
    expect(change_subjects({ ...row, subjects: [] })).toBe('');
  });
  it('connect-all results', () => {
    expect(connect_all_lines({ connected: ['Cursor'], not_installed: ['Windsurf'], failed: [] })).toMatchObject({
      connected: ['Cursor'],
      connected_tail: '. Quit and reopen it, then ask about your mail.',
      missing: 'Not on this computer: Windsurf.',
      none: null,
    });
    expect(connect_all_lines({ connected: ['Cursor', 'VS Code'], not_installed: [], failed: [] }).connected_tail).toContain('each one');
    expect(connect_all_lines({ connected: [], not_installed: ['Cursor'], failed: [] }).none).toBe(
      'None of the eight is installed here yet. Install one, open it once, and press the button again.',
    );
    expect(connect_all_lines({ connected: [], not_installed: [], failed: [['Cursor', 'read-only']] })).toMatchObject({
      failed: ['Could not write into Cursor: read-only'],
      none: null,
    });
  });
  it('the chosen client: pressed, first installed, first', () => {
    const list = status.clients;
    expect(chosen_client(list, 'vscode')!.id).toBe('vscode');
    expect(chosen_client(list, null)!.id).toBe('cursor');
    expect(chosen_client([list[0]!], null)!.id).toBe('claude-desktop');
    expect(chosen_client([], null)).toBeNull();
  });
  it('the voice step', () => {
    const c = client('claude-code', 'Claude Code', { skill_path: '/s/SKILL.md' });
    expect(voice_step(false, c).form).toBe('not-learned');
    expect(voice_step(true, c)).toMatchObject({ form: 'skill', written: null, button: 'Install the voice skill' });
    expect(voice_step(true, { ...c, skill_written: true })).toMatchObject({ written: '/s/SKILL.md', button: 'Write the voice skill again' });
    expect(voice_step(true, { ...c, skill_path: null }).form).toBe('no-skill');
  });
  it('the engine card', () => {
    const st = { connected: true, email: 'a@b.c', problem: null, tool: 'yes', waiting: 0, recorded: 0, gave_up: 0 };
    expect(engine_title(st)).toBe('Connected as a@b.c');
    expect(engine_title({ ...st, email: null })).toBe('Connected');
    expect(engine_title({ ...st, connected: false })).toBe('Not connected');
    expect(engine_notes({ ...st, tool: 'no', waiting: 1, recorded: 4 }).lines).toStrictEqual([
      'TavenoEngine cannot record emails yet. Sends wait here for up to 14 days and are recorded on their own once it can.',
      '1 sent email is waiting to be recorded.',
      '4 recorded in TavenoEngine so far.',
    ]);
    expect(engine_notes({ ...st, waiting: 2 }).lines).toStrictEqual(['2 sent emails are waiting to be recorded.']);
    expect(engine_notes({ ...st, problem: 'token expired' }).problem).toBe('token expired');
  });
});
