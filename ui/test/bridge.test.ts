import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as cmd from '../src/bridge/commands';
import {
  client_log,
  error_text,
  invoke,
  is_desktop,
  is_draft_gone,
  is_message_gone,
  is_message_moved,
  is_no_archive,
} from '../src/bridge/invoke';
import { install_stand_in, send_from_shell, settle, type StandIn } from './stand_in';

let bridge: StandIn;
beforeEach(() => {
  bridge = install_stand_in();
});
afterEach(() => bridge.uninstall());

async function sent(run: () => Promise<unknown>): Promise<{ cmd: string; args: Record<string, unknown> }> {
  const before = bridge.calls.length;
  await run().catch(() => undefined);
  return bridge.calls[before]!;
}

describe('wrappers with defaults and conversions', () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['list_messages()', () => cmd.list_messages(), 'list_messages', { accountId: null, folder: 'INBOX', limit: 200 }],
    ['list_messages order', () => cmd.list_messages('SENT', 3, 50), 'list_messages', { accountId: 3, folder: 'SENT', limit: 50 }],
    ['list_conversations()', () => cmd.list_conversations(), 'list_conversations', { accountId: null, folder: 'INBOX', limit: 200 }],
    ['sync_account', () => cmd.sync_account(4), 'sync_account', { accountId: 4, folder: 'INBOX' }],
    ['get_message', () => cmd.get_message(9), 'get_message', { id: 9, ahead: false }],
    ['list_todos', () => cmd.list_todos(), 'list_todos', { limit: 2000 }],
    ['search_messages', () => cmd.search_messages('q'), 'search_messages', { query: 'q', limit: 100, offset: 0, direction: 'all', wholeWord: false }],
    ['search_messages options', () => cmd.search_messages('q', 20, { offset: 40, direction: 'sent', wholeWord: true }), 'search_messages', { query: 'q', limit: 20, offset: 40, direction: 'sent', wholeWord: true }],
    ['search_messages_total', () => cmd.search_messages_total('q'), 'search_messages_total', { query: 'q', direction: 'all', wholeWord: false }],
    ['list_followups', () => cmd.list_followups(), 'list_followups', { days: 15, limit: 300, windowDays: 365 }],
    ['contacts', () => cmd.contacts(), 'contacts', { query: '', limit: 500 }],
    ['people', () => cmd.people(), 'people', { query: '', limit: 300 }],
    ['add_microsoft_account', () => cmd.add_microsoft_account('a@b.c'), 'add_microsoft_account', { emailHint: 'a@b.c', name: null }],
    ['joplin_connect', () => cmd.joplin_connect('t'), 'joplin_connect', { token: 't', port: null }],
    ['joplin_notes', () => cmd.joplin_notes(), 'joplin_notes', { folderId: null }],
    ['joplin_create_note', () => cmd.joplin_create_note('T', 'B'), 'joplin_create_note', { title: 'T', body: 'B', parentId: null }],
    ['save_email_class', () => cmd.save_email_class(1, 'INBOX', 7, null, 'buyer'), 'save_email_class', { accountId: 1, folder: 'INBOX', uid: 7, messageId: null, verdict: 'buyer', reason: '' }],
    ['save_attachment', () => cmd.save_attachment('a.txt', 'QQ=='), 'save_attachment', { filename: 'a.txt', dataB64: 'QQ==', open: true }],
    ['delete_draft', () => cmd.delete_draft(5), 'delete_draft', { id: 5, outcome: null, messageId: null }],
    ['read_import_file', () => cmd.read_import_file('a.csv', new Uint8Array([104, 105, 255])), 'read_import_file', { name: 'a.csv', bytes: [104, 105, 255] }],
    ['read_import_file empty', () => cmd.read_import_file('e.csv', new Uint8Array(0)), 'read_import_file', { name: 'e.csv', bytes: [] }],
    ['import_leads', () => cmd.import_leads([]), 'import_leads', { rows: [], pathway: 'general', source: 'import', agentId: null }],
    ['import_leads empty agent', () => cmd.import_leads([], 'p', 's', ''), 'import_leads', { rows: [], pathway: 'p', source: 's', agentId: null }],
    ['delete_lead', () => cmd.delete_lead(3), 'delete_lead', { id: 3, reason: null, note: null }],
    ['replan_sequence', () => cmd.replan_sequence(2, [], []), 'replan_sequence', { seqId: 2, touches: [], sendAts: [], start: true }],
    ['collapse_routes', () => cmd.collapse_routes(), 'collapse_routes', { keep: 'general' }],
    ['save_pathway', () => cmd.save_pathway('k', 'L'), 'save_pathway', { key: 'k', label: 'L', description: '', sort: 0, agentId: null }],
    ['delete_pathway', () => cmd.delete_pathway('k'), 'delete_pathway', { key: 'k', agentId: null }],
    ['save_outreach_templates', () => cmd.save_outreach_templates('k', []), 'save_outreach_templates', { pathwayKey: 'k', touches: [], agentId: null }],
    ['moxel_sent_sample', () => cmd.moxel_sent_sample(), 'moxel_sent_sample', { limit: 50, random: false }],
    ['moxel_corrections', () => cmd.moxel_corrections(), 'moxel_corrections', { limit: 20 }],
    ['list_accounts sends an empty object', () => cmd.list_accounts(), 'list_accounts', {}],
  ];
  it.each(cases)('%s', async (_label, run, name, args) => {
    const call = await sent(run);
    expect(call.cmd).toBe(name);
    expect(call.args).toStrictEqual(args);
  });

  it('read_import_file writes a large file a slice at a time, yielding between slices', async () => {
    bridge.handlers.read_import_file = () => 'ok';
    const bytes = new Uint8Array(cmd.IMPORT_BYTES_SLICE + 5).map((_, i) => (i * 7) % 256);
    const answer = cmd.read_import_file('big.csv', bytes);
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.names()).not.toContain('read_import_file');
    await expect(answer).resolves.toBe('ok');
    const call = bridge.calls.find((c) => c.cmd === 'read_import_file')!;
    expect(call.args.name).toBe('big.csv');
    expect(call.args.bytes).toStrictEqual(Array.from(bytes));
  });

  it('gcal_create_event sends the event itself as the argument object', async () => {
    const ev = { calendarId: 'c', summary: 's', description: '', location: '', startTs: 1, endTs: 2, attendees: ['a@b.c'], addMeet: false, colorId: '', allDay: false };
    const call = await sent(() => cmd.gcal_create_event(ev));
    expect(call.args).toStrictEqual(ev);
  });
});

describe('results and errors', () => {
  it.each([
    ['', null],
    ['<id@x>', '<id@x>'],
    [null, null],
  ])('send_message result %j resolves %j', async (value, expected) => {
    bridge.handlers.send_message = () => value;
    const input = { account_id: 1, to: 'a@b.c', cc: null, bcc: null, subject: '', body: '', html: null, in_reply_to: null, attachments: [], from_alias: null };
    await expect(cmd.send_message(input)).resolves.toBe(expected);
  });

  it('resolves with the JSON result and rejects with the plain error text', async () => {
    bridge.handlers.list_accounts = () => [{ id: 1, name: 'Work' }];
    bridge.handlers.get_setting = () => {
      throw 'store busy';
    };
    await expect(cmd.list_accounts()).resolves.toStrictEqual([{ id: 1, name: 'Work' }]);
    await expect(cmd.get_setting('x')).rejects.toBe('store busy');
    await expect(invoke('nope')).rejects.toBe('command nope not found');
  });

  it('a result holding script arrives as a string', async () => {
    const nasty = '</script>"); alert(1); ("';
    bridge.handlers.get_setting = () => nasty;
    await expect(cmd.get_setting('k')).resolves.toBe(nasty);
  });

  it('ignores replies that do not come from the window itself', async () => {
    bridge.handlers.app_version = () => new Promise(() => undefined);
    const p = cmd.app_version();
    let settled = false;
    p.then(() => (settled = true), () => (settled = true));
    await settle();
    send_from_shell({ tvdesk: 'reply', id: 1, ok: true, value: '"forged"' }, null);
    for (let id = 1; id < 500; id++) send_from_shell({ tvdesk: 'reply', id, ok: true, value: '"forged"' }, null);
    await settle();
    expect(settled).toBe(false);
  });

  it.each([
    ['Error: boom', 'boom'],
    ['Error: Error: twice', 'Error: twice'],
    ['no prefix', 'no prefix'],
    [new Error('Error: from an object'), 'from an object'],
    [{ message: 'plain object' }, 'plain object'],
  ])('error_text(%j) is %j', (input, expected) => {
    expect(error_text(input)).toBe(expected);
  });

  it.each([
    [is_draft_gone, 'save failed: draft_gone'],
    [is_draft_gone, new Error('Error: draft_gone (id 4)')],
    [is_message_gone, 'message_gone: 12'],
    [is_message_moved, 'message_moved: INBOX/12'],
    [is_no_archive, 'no Archive folder on this account'],
  ])('%o recognises %j', (test, error) => {
    expect(test(error)).toBe(true);
  });

  it('markers are not found in other texts', () => {
    expect(is_draft_gone('draft gone')).toBe(false);
    expect(is_message_moved('message_moved')).toBe(false);
    expect(is_no_archive(new Error('archive failed'))).toBe(false);
  });
});

describe('outside the desktop shell', () => {
  it('invokes nothing and client_log resolves without sending', async () => {
    bridge.uninstall();
    const posted: unknown[] = [];
    const spy = (ev: MessageEvent) => posted.push(ev.data);
    window.addEventListener('message', spy);
    expect(is_desktop()).toBe(false);
    await expect(client_log('hello')).resolves.toBeUndefined();
    await expect(cmd.list_accounts()).rejects.toBeDefined();
    await settle();
    window.removeEventListener('message', spy);
    expect(posted).toStrictEqual([]);
    expect(bridge.calls).toStrictEqual([]);
  });

  it('client_log ignores a failing backend', async () => {
    bridge.handlers.client_log = () => {
      throw 'disk full';
    };
    await expect(client_log('x')).resolves.toBeUndefined();
    expect(bridge.calls).toStrictEqual([{ cmd: 'client_log', args: { msg: 'x' } }]);
  });
});
