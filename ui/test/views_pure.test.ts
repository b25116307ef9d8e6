import { describe, expect, it } from 'vitest';
import type { AccountDto } from '../src/bridge/records';
import { draft_meta, draft_subject, draft_time } from '../src/drafts/texts';
import {
  MOVED_TEXT,
  attachment_icon,
  attachment_note,
  confirm_text,
  grade,
  load_error_text,
  save_failure,
  size_text,
} from '../src/mail/attachments';
import { parse_contacts, person_count_line, person_initials } from '../src/people/rules';
import { ICON_NAMES } from '../src/shell/icons';

describe('people', () => {
  it('reads pasted contacts: names unquoted, each address once, parts without "@" skipped', () => {
    const text = [
      '"Ann Baker" <Ann@Deli.test>, ann@deli.test',
      'no address here; carl@grocer.test',
      'Bob Stone <bob@market.test>\r\n\r\n  ;  ,',
      'Dee dee@bar.test',
    ].join('\n');
    expect(parse_contacts(text)).toStrictEqual([
      { email: 'ann@deli.test', name: 'Ann Baker' },
      { email: 'carl@grocer.test', name: '' },
      { email: 'bob@market.test', name: 'Bob Stone' },
      { email: 'dee@bar.test', name: 'Dee' },
    ]);
    expect(parse_contacts('just words\nand more')).toStrictEqual([]);
  });

  it.each([
    ['Ann Baker', 'ann@deli.test', 'AB'],
    ['  ann   baker smith ', '', 'AB'],
    ['Ann', 'x@y.test', 'A'],
    ['', 'zoe@deli.test', 'Z'],
    ['   ', '  ', '?'],
    [null, null, '?'],
  ])('initials of %j / %j are %s', (name, email, want) => {
    expect(person_initials(name, email)).toBe(want);
  });

  it('counts with thousands separators and the singular for one', () => {
    const now = Date.UTC(2026, 0, 15, 12, 0, 0);
    expect(person_count_line(1, now / 1000 - 3600, now)).toBe('1 email · last 11:00 AM');
    expect(person_count_line(12_345, Date.UTC(2025, 11, 1) / 1000, now)).toBe('12,345 emails · last Dec 1');
  });
});

describe('attachments', () => {
  it.each([
    ['invoice.pdf.exe', 'high', true],
    ['a.exe', 'high', false],
    ['archive.zip.exe', 'high', true],
    ['notes.backup.exe', 'high', false],
    ['report.docm', 'medium', false],
    ['photo.jpg', 'none', false],
    ['backup.tar.gz', 'medium', false],
    ['tool.AppImage', 'high', false],
    ['app.desktop', 'high', false],
    ['setup.py', 'high', false],
    ['README', 'none', false],
  ])('%s is %s risk (disguised %s)', (name, risk, disguised) => {
    expect(grade(name)).toStrictEqual({ risk, disguised });
  });

  it.each([
    ['a.exe', 'image/png', 'ban'],
    ['page.html', 'text/html', 'alert'],
    ['photo.jpg', 'image/jpeg', 'image'],
    ['terms.pdf', 'application/pdf', 'fileText'],
    ['bundle.7zz', 'application/x-compressed', 'archive'],
    ['letter.docx', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'fileText'],
    ['prices.xlsx', 'application/vnd.ms-excel', 'table'],
    ['list.txt', 'text/csv', 'table'],
    ['blob.dat', 'application/octet-stream', 'paperclip'],
  ])('%s (%s) shows %s', (name, mime, icon) => {
    expect(attachment_icon(name, mime)).toBe(icon);
    expect(ICON_NAMES).toContain(icon);
  });

  it.each([
    [2_500_000, '2.5 MB'],
    [1_000_000, '977 KB'],
    [300, '1 KB'],
    [0, '1 KB'],
    [10_240, '10 KB'],
  ])('%d bytes show as %s', (bytes, text) => {
    expect(size_text(bytes)).toBe(text);
  });

  it('notes: the risk while idle, the long-download note above 5,000,000 bytes while saving', () => {
    expect(attachment_note('a.exe', 10, false, 'Moxel')).toBe('· runs code. Moxel advises against opening');
    expect(attachment_note('a.zip', 10, false, 'Moxel')).toBe('· can hide code, open only if expected');
    expect(attachment_note('a.pdf', 10, false, 'Moxel')).toBe('');
    expect(attachment_note('a.pdf', 5_000_001, true, 'Moxel')).toBe('· downloading, a file this size can take a minute or two…');
    expect(attachment_note('a.pdf', 5_000_000, true, 'Moxel')).toBe('· saving…');
  });

  it('asks with the disguised, program and medium texts; none for a plain file', () => {
    expect(confirm_text('invoice.pdf.exe', 'Moxel')).toBe(
      '⛔ Moxel security check: HIGH RISK\n\n"invoice.pdf.exe" is disguised: it looks like a document but is actually an executable (a double-extension trick).' +
        '\n\nThis is the #1 way ransomware and trojans get in. Moxel strongly advises NOT opening it unless you were personally expecting this exact file from this exact sender.\n\nOpen it anyway? (Not recommended)',
    );
    expect(confirm_text('run.sh', 'Moxel')).toContain('"run.sh" is a program/script that can RUN CODE on your computer.\n\n');
    expect(confirm_text('site.htm', 'Moxel')).toBe(
      '⚠ Moxel security check\n\n"site.htm" can hide code or lead to a phishing page (archives, web pages and macro-enabled Office files are common disguises).' +
        '\n\nOnly open it if you were expecting it from a sender you trust.\n\nSave and open it?',
    );
    expect(confirm_text('terms.pdf', 'Moxel')).toBeNull();
  });

  it('error texts: moved, the prefix up to "error:" removed, cut at 160', () => {
    expect(load_error_text('Error: message_moved: uid 4 is gone')).toBe(MOVED_TEXT);
    expect(load_error_text('Error: imap error: connection reset')).toBe("Couldn't load the attachments: connection reset");
    expect(load_error_text('IMAP ERROR: x ' + 'y'.repeat(300))).toBe("Couldn't load the attachments: x " + 'y'.repeat(158));
    expect(load_error_text('no prefix here')).toBe("Couldn't load the attachments: no prefix here");
  });

  it('a save the backend saved but would not open is a note; anything else an error cut at 160', () => {
    const refused =
      'Saved to your Downloads folder. TavenoDesk will not open this kind of file for you, because it can run programs on your computer.';
    expect(save_failure('a.exe', refused)).toStrictEqual({ note: `a.exe: ${refused}` });
    expect(save_failure('a.exe', 'Error: other error: ' + refused)).toStrictEqual({ note: `a.exe: ${refused}` });
    expect(save_failure('x.pdf', 'Error: disk full ' + 'z'.repeat(200))).toStrictEqual({
      error: "Couldn't save x.pdf: " + ('disk full ' + 'z'.repeat(200)).slice(0, 160),
    });
  });
});

describe('drafts', () => {
  const accounts = [{ id: 1, name: 'Work', email: 'me@work.test', imap_host: '', unread: 0 }] as AccountDto[];
  it.each([
    [{ to: 'ann@deli.test', account_id: 1, attach_count: 0 }, 'To ann@deli.test · from Work'],
    [{ to: '  ', account_id: null, attach_count: 1 }, 'No recipient yet · 1 attachment'],
    [{ to: 'b@c.test', account_id: 9, attach_count: 3 }, 'To b@c.test · from — · 3 attachments'],
  ])('%j reads "%s"', (d, want) => {
    expect(draft_meta(d, accounts)).toBe(want);
  });

  it('a blank subject reads "(no subject)"; the time is month, day, hour and minute', () => {
    expect(draft_subject({ subject: ' ' })).toBe('(no subject)');
    expect(draft_time(Date.UTC(2026, 0, 5, 9, 7) / 1000)).toBe('Jan 5, 9:07 AM');
  });
});
