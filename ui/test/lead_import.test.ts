// Reading a contact list into leads: the header, the address and the name and company of each
// line, the typed rows and the dialog's counted texts.
import { describe, expect, it } from 'vitest';
import {
  add_typed,
  address_token,
  append_lines,
  chunks,
  count_line,
  detect_header_columns,
  empty_rows,
  imported_toast,
  read_toast,
  csv_cells,
  parse_contact_list,
  parse_contact_list_sliced,
  typed_email,
  type UnreadLine,
  NO_ADDRESS_REASON,
  HIDDEN_CHARACTER_REASON,
  unread_lines_text,
  set_aside_names,
  set_aside_text,
} from '../src/agents/lead_import';

describe('header', () => {
  it.each([
    ['Email,Company,Contact name', { email: 0, company: 1, name: 2 }],
    ['Name; E-mail; Firm', { email: 1, company: 2, name: 0 }],
    ['"Mail address"\t"Organisation"', { email: 0, company: 1, name: null }],
    ['Company,Person', null],
    ['ann@shop.test,Ann', null],
  ])('%j', (line, want) => {
    expect(detect_header_columns(line)).toStrictEqual(want);
  });
});

describe('parsing', () => {
  it.each<[string, string, { email: string; name: string; company: string }[]]>([
    [
      'a header of Email, Company, Contact name',
      'Email,Company,Contact name\nann@shop.test,Shop Ltd,Ann Lee\r\nbo@deli.test,Deli,Bo',
      [
        { email: 'ann@shop.test', name: 'Ann Lee', company: 'Shop Ltd' },
        { email: 'bo@deli.test', name: 'Bo', company: 'Deli' },
      ],
    ],
    [
      'semicolons: Name, E-mail, Firm',
      'Name;E-mail;Firm\nAnn;ann@shop.test;Shop Ltd',
      [{ email: 'ann@shop.test', name: 'Ann', company: 'Shop Ltd' }],
    ],
    [
      'a display name with its address and a company',
      'Jane Doe <Jane@Acme.TEST>, Acme Foods\n"Bo Berg" <bo@deli.test>; Deli\n<cy@x.test>, Cy Co',
      [
        { email: 'jane@acme.test', name: 'Jane Doe', company: 'Acme Foods' },
        { email: 'bo@deli.test', name: 'Bo Berg', company: 'Deli' },
        { email: 'cy@x.test', name: 'Cy Co', company: '' },
      ],
    ],
    [
      'the same address twice in other case, a full stop after it, a line without one',
      'Write to ann@shop.test.\nANN@SHOP.TEST, Other\nno address here\n\n  dan@d.test',
      [
        { email: 'ann@shop.test', name: '', company: '' },
        { email: 'dan@d.test', name: '', company: '' },
      ],
    ],
    ['a header alone', 'Email,Company,Name\n', []],
    [
      'header cells that hold addresses give way to the cells of the line',
      'Email,Name\nann@shop.test,ann@shop.test\nbo@deli.test,Bo',
      [
        { email: 'ann@shop.test', name: '', company: '' },
        { email: 'bo@deli.test', name: 'Bo', company: '' },
      ],
    ],
    [
      'every named address of a line',
      'A <a@x.test>, B <b@y.test>; "C D" <c@z.test>\nE <e@w.test>, Eco Foods',
      [
        { email: 'a@x.test', name: 'A', company: '' },
        { email: 'b@y.test', name: 'B', company: '' },
        { email: 'c@z.test', name: 'C D', company: '' },
        { email: 'e@w.test', name: 'E', company: 'Eco Foods' },
      ],
    ],
  ])('%s', (_, text, want) => {
    expect(parse_contact_list(text)).toStrictEqual(want);
  });

  it('keeps the rows whose name is no person to greet, and names them', () => {
    const rows = parse_contact_list('<img src=x>,a@x.test\n=HYPERLINK("http://evil.test"),b@x.test\nDr. Anna Ruiz,c@x.test\nBo,d@x.test');
    expect(rows.map((r) => r.email)).toStrictEqual(['a@x.test', 'b@x.test', 'c@x.test', 'd@x.test']);
    const names = set_aside_names(rows);
    expect(names).toStrictEqual(['<img src=x>', '=HYPERLINK("http://evil.test")']);
    expect(set_aside_text(names)).toBe(
      `2 names do not read as a person's name, so their emails greet the team instead: "<img src=x>", "=HYPERLINK("http://evil.test")". The rows are imported all the same.`,
    );
  });

  it('names each line it could not read, with why', () => {
    const unread: UnreadLine[] = [];
    const rows = parse_contact_list(
      'Name,Email\nAnn,ann@shop.test\nBo, no address here\n\nCy,cy@sh\u200bop.test\nDi,\uff44i@deli.test\nann@shop.test',
      unread,
    );
    expect(rows.map((r) => r.email)).toStrictEqual(['ann@shop.test']);
    expect(unread).toStrictEqual([
      { line: 3, text: 'Bo, no address here', reason: NO_ADDRESS_REASON },
      { line: 5, text: 'Cy,cy@sh\u200bop.test', reason: HIDDEN_CHARACTER_REASON },
      { line: 6, text: 'Di,\uff44i@deli.test', reason: HIDDEN_CHARACTER_REASON },
    ]);
    const many = Array.from({ length: 7 }, (_, i) => ({ line: i + 1, text: 'x', reason: NO_ADDRESS_REASON }));
    expect(unread_lines_text(many)).toHaveLength(6);
    expect(unread_lines_text(many)[5]).toBe('And 2 more lines like these.');
  });

  it('in slices of 5,000 lines the result is the same as in one pass', async () => {
    const lines = ['Email,Company,Contact'];
    for (let i = 0; i < 12_000; i++) lines.push(`buyer${i % 11_000}@shop.test,Shop ${i},Person ${i}`);
    const text = lines.join('\n');
    let pauses = 0;
    const sliced = await parse_contact_list_sliced(text, async () => void pauses++);
    expect(sliced).toStrictEqual(parse_contact_list(text));
    expect(sliced).toHaveLength(11_000);
    expect(pauses).toBe(2);
  });
});

describe('quoted cells and contact cards', () => {
  it('a quoted cell keeps its separators and its doubled quotes; an unclosed quote is a character', () => {
    expect(csv_cells('"Dupont, Anne",anne@x.test, "Acme; Sales"\t"Say ""hi"""')).toStrictEqual([
      'Dupont, Anne',
      'anne@x.test',
      'Acme; Sales',
      'Say "hi"',
    ]);
    expect(csv_cells('"Bo Berg" <bo@deli.test>; Deli')).toStrictEqual(['Bo Berg <bo@deli.test>', 'Deli']);
    expect(csv_cells('"Ann, ann@x.test, Shop')).toStrictEqual(['Ann', 'ann@x.test', 'Shop']);
    expect(csv_cells('a,,b,')).toStrictEqual(['a', '', 'b', '']);
  });

  it.each<[string, string, { email: string; name: string; company: string }[]]>([
    [
      'quoted cells under a header',
      'Name,Email,Company\n"Dupont, Anne","ANNE@acme.test","Acme, Inc"\n"Berg, Bo",bo@deli.test,Deli',
      [
        { email: 'anne@acme.test', name: 'Dupont, Anne', company: 'Acme, Inc' },
        { email: 'bo@deli.test', name: 'Berg, Bo', company: 'Deli' },
      ],
    ],
    [
      'quoted cells without a header',
      '"Dupont, Anne", anne@acme.test, "Acme, Inc"',
      [{ email: 'anne@acme.test', name: 'Dupont, Anne', company: 'Acme, Inc' }],
    ],
    [
      'contact cards: the first address, the full name else the parts, the organisation',
      [
        'BEGIN:VCARD',
        'VERSION:3.0',
        'FN:Anne Dupont',
        'N:Dupont;Anne;;;',
        'EMAIL;type=INTERNET;type=pref:Anne@Acme.test',
        'item1.EMAIL;type=internet:anne.home@mail.test',
        'TEL;type=CELL:+33 6 12 34 56 78',
        'NOTE:met at the fair\\, ask bo@elsewhere.test',
        'ORG:Acme\\, Inc;Buying',
        'END:VCARD',
        'BEGIN:VCARD',
        'N:Berg;Bo;;;',
        'EMAIL;TYPE=work:bo@deli.test',
        'ORG:Deli Sh',
        ' op',
        'END:VCARD',
        'BEGIN:VCARD',
        'FN:No Address',
        'END:VCARD',
      ].join('\r\n'),
      [
        { email: 'anne@acme.test', name: 'Anne Dupont', company: 'Acme, Inc' },
        { email: 'bo@deli.test', name: 'Bo Berg', company: 'Deli Shop' },
      ],
    ],
    [
      'address lines of a card outside one, and a card the text leaves open',
      'EMAIL;type=internet:cy@x.test\nEMAIL:dan@d.test\nBEGIN:VCARD\nFN:Eve\nEMAIL:eve@e.test',
      [
        { email: 'cy@x.test', name: '', company: '' },
        { email: 'dan@d.test', name: '', company: '' },
        { email: 'eve@e.test', name: 'Eve', company: '' },
      ],
    ],
    [
      'an ordinary line that starts with a label stays an ordinary line',
      'Email: Ann Lee <ann@shop.test>, Shop Ltd',
      [{ email: 'ann@shop.test', name: 'Email: Ann Lee', company: 'Shop Ltd' }],
    ],
  ])('%s', (_, text, want) => {
    expect(parse_contact_list(text)).toStrictEqual(want);
  });
});

describe('the address scan', () => {
  // The shape of an address as a pattern: what the scan must find, on lines short enough for
  // the pattern's own backtracking to be harmless.
  const SHAPE = /[^\s,;<]+@[^\s,;>]+\.[^\s,;>]+/;
  const ALPHABET = ['a', 'b', '@', '@', '.', '.', ',', ';', '<', '>', ' ', '\t', '"'];

  it('finds the token the address shape describes, on 20,000 random short lines', () => {
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    for (let i = 0; i < 20_000; i++) {
      const line = Array.from({ length: 1 + Math.floor(next() * 14) }, () => ALPHABET[Math.floor(next() * ALPHABET.length)]).join('');
      expect(address_token(line), JSON.stringify(line)).toBe(SHAPE.exec(line)?.[0] ?? null);
    }
  });

  it.each([
    ['"a@" repeated', (n: number) => 'a@'.repeat(n / 2)],
    ['"@" repeated', (n: number) => '@'.repeat(n)],
    ['full stops, then "a@" repeated', (n: number) => '.'.repeat(n / 2) + 'a@'.repeat(n / 4)],
    ['"<a@" repeated', (n: number) => '<a@'.repeat(Math.floor(n / 3))],
  ])('its work on a line of %s grows with the line, not faster', (_, line_of) => {
    // Steps per character of the line: the same for 8,000 characters as for 1,000.
    const work = (n: number) => {
      const line = line_of(n);
      const meter = { steps: 0 };
      expect(address_token(line, meter)).toBeNull();
      return meter.steps / line.length;
    };
    const small = work(1000);
    expect(small).toBeGreaterThan(0);
    expect(work(8000)).toBeLessThanOrEqual(small * 1.01);
  });

  it('a bad line of 8,000 characters among good ones leaves the good ones read', () => {
    const text = `ann@shop.test, Ann\n${'a@'.repeat(4000)}\nbo@deli.test, Bo`;
    expect(parse_contact_list(text).map((r) => r.email)).toStrictEqual(['ann@shop.test', 'bo@deli.test']);
  });
});

describe('typed rows', () => {
  it.each([
    ['jane@acme.test', 'jane@acme.test'],
    ['Jane <jane@acme.test>', 'jane@acme.test'],
    ['  <jane@acme.test>  ', 'jane@acme.test'],
    ['a@b', null],
    ['a@b.', null],
    ['a b@c.d', null],
    ['a@@c.d', null],
    ['a@.d', 'a@.d'],
    ['j\u200bane@acme.test', null],
    ['\uff4aane@acme.test', null],
    ['', null],
  ])('%j is %j', (raw, want) => {
    expect(typed_email(raw)).toBe(want);
  });

  it.each([
    ['no full stop after the "@"', 'a@' + 'b'.repeat(65_536)],
    ['a blank at the end', 'a@' + 'b.'.repeat(32_768) + 'c d'],
    ['a second "@" at the end', 'a'.repeat(65_536) + '@b.c@'],
  ])('a 64 KB paste into the address box with %s is no address', (_, paste) => {
    // Each of these sent the address pattern this check replaced through every split of the text.
    expect(typed_email(paste)).toBeNull();
  });

  it('valid rows become lines; invalid ones with text stay; both toasts', () => {
    const out = add_typed([
      { name: ' Jane ', company: 'Acme ', email: 'Jane <jane@acme.test>' },
      { name: 'Bo', company: '', email: 'bo@deli' },
      { name: '', company: '', email: '' },
    ]);
    expect(out).toMatchObject({
      ok: true,
      lines: ['jane@acme.test, Jane, Acme'],
      rows: [{ name: 'Bo', company: '', email: 'bo@deli' }],
      back_to_paste: false,
      toast: { kind: 'err', text: '1 added. 1 still needs a working email address, and it is still here.' },
    });
    expect(parse_contact_list(append_lines('', out.ok ? out.lines : []))).toStrictEqual([
      { email: 'jane@acme.test', name: 'Jane', company: 'Acme' },
    ]);
    const all = add_typed([
      { name: '', company: '', email: 'a@b.test' },
      { name: '', company: '', email: 'c@d.test' },
    ]);
    expect(all).toMatchObject({
      ok: true,
      rows: empty_rows(),
      back_to_paste: true,
      toast: { kind: 'ok', text: '2 contacts added to the list below. Press Import when the list looks right.' },
    });
    expect(add_typed([{ name: 'Bo', company: '', email: 'bo' }])).toStrictEqual({
      ok: false,
      toast: 'That does not look like an email address yet. A contact without a working one cannot be written to.',
    });
    expect(add_typed(empty_rows())).toStrictEqual({ ok: false, toast: 'Add an email address. A contact without one cannot be written to.' });
  });

  it('lines are appended after the text on a new line, blanks dropped', () => {
    expect(append_lines('', ['a', ' ', 'b'])).toBe('a\nb');
    expect(append_lines('x', ['a'])).toBe('x\na');
    expect(append_lines('x', [''])).toBe('x');
  });
});

describe('texts and calls', () => {
  it('counts, the import toast, and calls of 1,000', () => {
    expect([count_line(0), count_line(1), count_line(12)]).toStrictEqual([
      '0 addresses found, nothing here to import.',
      '1 address found.',
      '12 addresses found.',
    ]);
    expect(imported_toast(6, 10, 'Ridge')).toBe('Imported 6 new leads under Ridge · 4 already there.');
    expect(imported_toast(1, 1, null)).toBe('Imported 1 new lead.');
    expect(imported_toast(49_990, 50_000, 'Ridge')).toBe('Imported 49,990 new leads under Ridge · 10 already there.');
    expect(read_toast(50_000, 'contacts.csv')).toBe('Read 50,000 addresses from contacts.csv. Check the list below, then Import.');
    expect(chunks(Array.from({ length: 2500 }, (_, i) => i)).map((c) => c.length)).toStrictEqual([1000, 1000, 500]);
  });
});
