import { describe, expect, it } from 'vitest';
import type { MessageDto } from '../src/bridge/records';
import { NOW, msg } from './mail_fixture';
import { search_folder_name } from '../src/shell/display';
import { classify_row, is_automated_sender, section_of, SECTIONS } from '../src/mail/classify';
import { ICON_NAMES } from '../src/shell/icons';
import { NO_FILTERS, apply_filters, has_more, type ListFilters } from '../src/mail/filters';
import { group_rows, normalise_subject } from '../src/mail/grouping';
import { folder_label } from '../src/mail/labels';
import { merge_message, to_mail_row, type MailRow } from '../src/mail/rows';
import { snooze_options } from '../src/mail/snooze';
import {
  deep_progress_text,
  followup_preview,
  has_overlong_search_word,
  host_groups,
  message_title,
  reader_zoom,
  run_by_host,
  search_hint,
  show_next_text,
  sync_failed_line,
  sync_note_text,
  sync_summary_line,
} from '../src/mail/texts';

const row = (over: Partial<MessageDto> = {}, position = 0): MailRow => to_mail_row(msg(over), position, NOW);

describe('message cache and rows', () => {
  it('a list row without a body keeps the cached body and the richer header fields', () => {
    const old = msg({ body_html: '<p>x</p>', body_text: 'x', has_attach: true, invite: false, to_addrs: 'a@x, b@x', cc: 'c@x' });
    const merged = merge_message(old, msg({ has_attach: false, invite: true, to_addrs: 'a@x', cc: '', seen: true }));
    expect(merged).toMatchObject({ body_html: '<p>x</p>', body_text: 'x', has_attach: true, invite: true, to_addrs: 'a@x, b@x', cc: 'c@x', seen: true });
    expect(merge_message(old, msg({ cc: 'new@x' })).cc).toBe('new@x');
    expect(merge_message(old, msg({ body_text: 'fresh' })).body_html).toBeNull();
  });

  it.each([
    ['empty subject', { subject: '' }, 'subject', '(no subject)'],
    ['no name', { name: '' }, 'initials', '·'],
    ['two words', { name: 'ada byron king' }, 'initials', 'AB'],
    ['answered', { answered: 1 }, 'tag', { style: 'muted', text: 'Replied' }],
    ['not answered', {}, 'tag', { style: 'needs', text: 'Needs reply' }],
    ['thread count missing', { thread_count: 0 }, 'threadCount', 1],
    ['html before text', { body_html: '<b>h</b>', body_text: 't' }, 'body', '<b>h</b>'],
  ] as const)('%s', (_n, over, key, want) => {
    expect(row(over as Partial<MessageDto>)[key as keyof MailRow]).toStrictEqual(want);
  });

  it('an empty snippet gives no preview; account colours cycle at the seventh account', () => {
    expect('preview' in row({ snippet: '' })).toBe(false);
    expect(row({}, 0).dot).toBe('var(--c-personal)');
    expect(row({}, 5).dot).toBe('var(--c-univ)');
    expect(row({}, 6).dot).toBe('var(--c-personal)');
  });
});

describe('grouping', () => {
  it('rows sharing a thread key become one with the larger count plus one, unread counted', () => {
    const g = group_rows([row({ id: 1, thread_key: 't', thread_count: 3 }), row({ id: 2, thread_key: 't', thread_count: 5 })]);
    expect(g).toHaveLength(1);
    expect(g[0]).toMatchObject({ id: 1, threadCount: 6, unreadCount: 2 });
  });
  it('a subject behind two reply prefixes groups with the bare word; empty subjects never group', () => {
    expect(normalise_subject('RE : aw:Fwd: Offer')).toBe('offer');
    const g = group_rows([row({ id: 1, subject: 'Re: Fwd: Offer', seen: true }), row({ id: 2, subject: 'Offer' }), row({ id: 3, subject: '' }), row({ id: 4, subject: '' })]);
    expect(g.map((r) => [r.id, r.threadCount, r.unreadCount])).toStrictEqual([
      [1, 2, 1],
      [3, 1, 1],
      [4, 1, 1],
    ]);
  });
});

describe('classify_row', () => {
  const c = (over: Partial<MessageDto>, verdict?: string) => classify_row(row(over), verdict)?.label ?? null;
  it.each([
    ['price request', { subject: 'Price for 20 cases?' }, undefined, 'Price request'],
    ['price, buyer verdict', { subject: 'Quote please' }, 'buyer', 'Price request'],
    ['price, supplier verdict falls through', { subject: 'Quote for order #12' }, 'supplier', 'Purchase order'],
    ['price, none verdict falls through', { subject: 'Our pricing', flagged: true }, 'none', 'Important'],
    ['RFQ', { subject: 'RFQ olive oil' }, undefined, 'Price request'],
    ['special offer only', { subject: 'Special offer inside' }, undefined, null],
    ['offer alone', { subject: 'Your offer' }, undefined, 'Price request'],
    ['order #1', { subject: 'Order #1 shipped' }, undefined, 'Purchase order'],
    ['order # without word', { subject: 'order # pending' }, undefined, null],
    ['PO as a word', { subject: 'PO 4471' }, undefined, 'Purchase order'],
    ['p.o. as a word', { subject: 'New p.o. attached' }, undefined, 'Purchase order'],
    ['po inside report', { subject: 'Monthly report' }, undefined, null],
    ['flagged', { subject: 'Lunch', flagged: true }, undefined, 'Important'],
    ['receipt', { subject: 'Your receipt' }, undefined, 'Receipt'],
    ['auto renew', { subject: 'Auto renew notice' }, undefined, 'Billing'],
    ['autorenew', { subject: 'autorenew notice' }, undefined, 'Billing'],
    ['billing sender at a word start', { subject: 'Hi', from_addr: 'acme-billing@x.test' }, undefined, 'Billing'],
    ['billing inside a word', { subject: 'Hi', from_addr: 'xbilling@x.test' }, undefined, null],
    ['unusual signin', { subject: 'Unusual signin' }, undefined, 'Alert'],
    ['unusual sign-in', { subject: 'Unusual sign-in attempt' }, undefined, 'Alert'],
    ['alerts sender', { subject: 'Hi', from_addr: 'alerts@bank.test' }, undefined, 'Alert'],
    ['newsletter', { subject: 'The weekly roundup' }, undefined, 'Summary'],
    ['invite', { subject: 'Webinar tomorrow' }, undefined, 'Invite'],
    ['nothing', { subject: 'Lunch on Friday' }, undefined, null],
  ] as const)('%s', (_n, over, verdict, want) => {
    const mark = classify_row(row(over), verdict)?.icon;
    if (mark) expect(ICON_NAMES).toContain(mark);
    expect(c(over as Partial<MessageDto>, verdict)).toBe(want);
  });
  it('muted badges go to FYI; no badge: answered to other, else needs reply', () => {
    expect(section_of(row(), { icon: 'receipt', label: 'Receipt', cls: 'muted' })).toBe('fyi');
    expect(section_of(row({ answered: true }), null)).toBe('other');
    expect(section_of(row(), null)).toBe('reply');
    expect(SECTIONS.filter((x) => x.icon !== null && !ICON_NAMES.includes(x.icon))).toEqual([]);
  });
  it.each([
    ['noreply@shop.test', '', true],
    ['do_not_reply@x', '', false],
    ['donotreply@x', '', true],
    ['do-notreply@x', '', true],
    ['a@x', 'Jane via Forms', true],
    ['a@x', 'Viana', false],
    ['updates@x', '', true],
    ['jane@x', 'Jane', false],
  ])('automated sender %s %s', (from_addr, name, want) => {
    expect(is_automated_sender({ from_addr, name })).toBe(want);
  });
});

describe('filters and paging', () => {
  const f = (over: Partial<ListFilters>): ListFilters => ({ ...NO_FILTERS, ...over });
  it('"24h" holds at exactly 86,400 s and not a second later; person reads to_addrs', () => {
    const rows = [row({ id: 1, date_ts: NOW / 1000 - 86_400 }), row({ id: 2, date_ts: NOW / 1000 - 86_401 })];
    expect(apply_filters(rows, f({ when: '24h' }), NOW).map((r) => r.id)).toStrictEqual([1]);
    expect(apply_filters(rows, f({ when: 'o30' }), NOW)).toHaveLength(0);
    const people = [row({ id: 1, to_addrs: 'Bob@Buyer.test' }), row({ id: 2 })];
    expect(apply_filters(people, f({ person: '  bob@buyer ' }), NOW).map((r) => r.id)).toStrictEqual([1]);
  });
  it('filters combine; answered rows leave with needs reply', () => {
    const rows = [row({ id: 1, seen: true }), row({ id: 2, flagged: true }), row({ id: 3, flagged: true, answered: true })];
    expect(apply_filters(rows, f({ unread: true, star: true, needsReply: true }), NOW).map((r) => r.id)).toStrictEqual([2]);
  });
  it('"Load more" while a full page came back, never in to-dos or results', () => {
    expect(has_more('inbox', 200, 200, false)).toBe(true);
    expect(has_more('inbox', 199, 200, false)).toBe(false);
    expect(has_more('inbox', 400, 400, true)).toBe(false);
    expect(has_more('todos', 500, 200, false)).toBe(false);
  });
});

describe('sync', () => {
  it.each([
    [1, 0, ['Work'], 14.9, 'Syncing Work…'],
    [1, 0, [], 15, 'Syncing your mail… Larger mailboxes take a while the first time.'],
    [3, 1, ['A', 'B'], 45, 'Syncing your mail, 1 of 3 accounts done. This is the first copy of your mailbox, so it takes longer than every sync after it. You can keep using the app.'],
    [3, 2, ['C'], 14.9, 'Syncing your mail, 2 of 3 accounts done.'],
  ])('%i accounts, %i done, %j at %ss', (total, done, names, s, want) => {
    expect(sync_note_text(total, done, names, s)).toBe(want);
  });
  it('log lines: the failure cut at 300, the summary names the failed', () => {
    const line = sync_failed_line('Work', '', 'x'.repeat(400));
    expect(line).toBe('account sync FAILED: Work host=unknown: ' + 'x'.repeat(300));
    expect(sync_summary_line(['B'], 3)).toBe('account sync: 1 of 3 failed (B)');
  });
  it('accounts of one host never overlap, other hosts run side by side; no host is its own group', async () => {
    const accounts = [
      { id: 1, imap_host: 'IMAP.a.test' },
      { id: 2, imap_host: 'imap.a.test' },
      { id: 3, imap_host: 'imap.b.test' },
      { id: 4, imap_host: '' },
      { id: 5, imap_host: '' },
    ];
    expect(host_groups(accounts).map((g) => g.map((a) => a.id))).toStrictEqual([[1, 2], [3], [4], [5]]);
    const log: string[] = [];
    const waits: Record<number, () => void> = {};
    const run = run_by_host(accounts, (a) => {
      log.push('start ' + a.id);
      return new Promise<void>((r) => (waits[a.id] = () => (log.push('end ' + a.id), r())));
    });
    await Promise.resolve();
    expect(log).toStrictEqual(['start 1', 'start 3', 'start 4', 'start 5']);
    waits[1]!();
    await new Promise((r) => setTimeout(r, 0));
    expect(log.slice(-2)).toStrictEqual(['end 1', 'start 2']);
    for (const id of [2, 3, 4, 5]) waits[id]!();
    await run;
  });
});

describe('folder labels', () => {
  it.each([
    [{ name: 'Whatever', kind: 'sent' }, 'Sent'],
    [{ name: 'Junk', kind: 'drafts' }, 'Drafts'],
    [{ name: 'Presentations' }, 'Presentations'],
    [{ name: 'Consent forms' }, 'Consent forms'],
    [{ name: 'Drafting' }, 'Drafting'],
    [{ name: 'Junkyard' }, 'Junkyard'],
    [{ name: 'Sent Items' }, 'Sent'],
    [{ name: 'INBOX.Sent' }, 'Sent'],
    [{ name: '[Gmail]/Sent Mail' }, 'Sent'],
    [{ name: 'Gesendete Objekte' }, 'Sent'],
    [{ name: 'Entwürfe' }, 'Drafts'],
    [{ name: 'Deleted Items' }, 'Trash'],
    [{ name: 'Junk E-mail' }, 'Spam'],
    [{ name: 'Archiv' }, 'Archive'],
    [{ name: 'INBOX/Projects' }, 'Projects'],
    [{ name: 'inbox' }, 'Inbox'],
  ])('%j → %s', (folder, want) => {
    expect(folder_label(folder)).toBe(want);
  });
  it.each([
    ['Presentations', 'Presentations'],
    ['Consent forms', 'Consent forms'],
    ['Sent Items', 'Sent'],
    ['INBOX.Sent', 'Sent'],
    ['[Gmail]/All Mail', 'All mail'],
    ['[Gmail]/Sent Mail', 'Sent'],
    ['INBOX/Projects', 'Projects'],
  ])('search progress %s → %s', (name, want) => {
    expect(search_folder_name(name)).toBe(want);
  });
});

describe('time and count texts', () => {
  const labels = (local: [number, number, number, number, number, number]) =>
    snooze_options(new Date(...local).getTime()).map((o) => [o.label, new Date(o.at_ms).toString().slice(0, 21)]);
  it('17:59:30 drops "This evening"; Saturday and Monday look a week ahead', () => {
    // 2026-01-15 is a Thursday; TZ is UTC in the test run.
    expect(labels([2026, 0, 15, 17, 59, 30]).map((l) => l[0])).toStrictEqual(['Later today', 'Tomorrow', 'This weekend', 'Next week']);
    expect(labels([2026, 0, 17, 10, 0, 0]).find((l) => l[0] === 'This weekend')![1]).toBe('Sat Jan 24 2026 09:00');
    expect(labels([2026, 0, 19, 6, 0, 0]).find((l) => l[0] === 'Next week')![1]).toBe('Mon Jan 26 2026 08:00');
  });
  it('"Tomorrow" is 08:00 local across a daylight-saving change', () => {
    const before = process.env.TZ;
    try {
      process.env.TZ = 'Europe/Berlin';
      const at = snooze_options(new Date(2026, 2, 28, 20, 0, 0).getTime()).find((o) => o.label === 'Tomorrow')!.at_ms;
      expect([new Date(at).getHours(), new Date(at).getDate()]).toStrictEqual([8, 29]);
      expect(at - new Date(2026, 2, 28, 8, 0, 0).getTime()).toBe(23 * 3_600_000);
    } finally {
      process.env.TZ = before;
    }
  });
  it.each([
    ['256 letters', 'x'.repeat(256), false],
    ['257 letters', 'x'.repeat(257), true],
    ['256 letters outside the basic plane', '\u{1F9C0}'.repeat(256), false],
    ['257 of them', '\u{1F9C0}'.repeat(257), true],
    ['the sixth word too long', 'a b c d e ' + 'x'.repeat(257), true],
    ['the seventh, which is not searched', 'a b c d e f ' + 'x'.repeat(257), false],
    ['five megabytes pasted', 'x'.repeat(5_000_000), true],
  ])('a search word, %s: too long %s', (_what, query, want) => {
    expect(has_overlong_search_word(query)).toBe(want);
  });

  it('search counts and deep-search results', () => {
    expect(search_hint(100, 1250)).toBe('Showing 100 of 1,250 matches.');
    expect(show_next_text(200, 250)).toBe('Show the next 50');
    expect(show_next_text(0, 1250)).toBe('Show the next 100');
    const done = (total: number) => deep_progress_text({ done: true, total }, search_folder_name);
    expect([done(0), done(1), done(1250)]).toStrictEqual([
      'No matches found across your mailboxes.',
      'Found 1 match across all mailboxes.',
      'Found 1,250 matches across all mailboxes.',
    ]);
    expect(deep_progress_text({ account: 'Work', folder: 'INBOX.Sent', total: 3 }, search_folder_name)).toBe('Searching Work · Sent… 3 found so far');
    expect(deep_progress_text({ account: '', folder: 'Archive' }, search_folder_name)).toBe('Searching Archive… 0 found so far');
  });
  it('reader: zoom, the short message title, follow-up previews', () => {
    expect([reader_zoom(13), reader_zoom(14.5), reader_zoom(16.5)]).toStrictEqual([0.897, 1, 1.138]);
    expect(message_title('')).toBe('this email');
    expect(message_title('x'.repeat(80))).toHaveLength(60);
    expect(followup_preview({ body_text: '  Samples  ', subject: 'samples' })).toBeNull();
    expect(followup_preview({ body_html: '<p>Hi <b>there</b></p>', subject: 'x' })).toBe('Hi there');
    expect(followup_preview({ body_text: 'y'.repeat(300), subject: 'x' })).toHaveLength(220);
  });
});
