import { describe, expect, it } from 'vitest';
import {
  cut_after_closing_line,
  drop_trailing_contact_block,
  find_unsupported_facts,
  strip_unsupported_contacts,
  unsupported_facts_warning,
  type Finding,
} from '../src/assistant/fact_guard';

const found = (text: string, sources: string[] = [], max?: number) =>
  find_unsupported_facts(text, sources, max).map((f) => [f.kind, f.text, f.severity]);

describe('find_unsupported_facts', () => {
  it.each([
    ['email, case ignored', 'Write to Ada.Berg@Northgate.example.com today', 'ada.berg@northgate.example.com', 'email'],
    ['www. link against https://…/', 'See www.northgate.example.com for the range', 'https://northgate.example.com/', 'url'],
    ['phone by country code', 'Call +46 8 123 456 78 tomorrow', 'our line is 08 123 456 78', 'phone'],
    ['phone by its last 7 digits', 'Call 0046 812 345 678 tomorrow', 'desk 812 345 678', 'phone'],
    ['€1,250 against 1.250', 'That comes to €1,250 in all', 'the total was 1.250', 'price'],
    ['a percentage', 'A discount of 12.5% applies', 'we can do 12.5% off', 'percent'],
    ['a date', 'Delivery on 12/03/2026 as agreed', 'ship 12/03/2026', 'number'],
    ['a time', 'See you at 10:30 then', 'meet at 10:30', 'number'],
  ])('%s: found without its source, supported with it', (_name, text, source, kind) => {
    expect(found(text).map((f) => f[0])).toContain(kind);
    expect(found(text, [source])).toStrictEqual([]);
  });

  it.each([
    ['slashes', 'Call 030/1234567 today'],
    ['dots', 'Call 030.123.4567 today'],
    ['spaces', 'Call 030 123 4567 today'],
  ])('a phone written with %s is one number, found whole and supported by its facts line', (_name, text) => {
    const number = text.slice(5, -6);
    expect(found(text)).toStrictEqual([['phone', number, 'high']]);
    expect(found(text, ['Phone: 030 / 123 45 67'])).toStrictEqual([]);
  });

  it('a price with two decimals added is a high finding', () => {
    expect(found('That comes to €1,250.00 in all', ['the total was 1.250'])).toStrictEqual([['price', '€1,250.00', 'high']]);
  });

  it('seven digits are no phone: their groups are tested as figures', () => {
    expect(found('Ref 123 45 67 here')).toStrictEqual([
      ['number', '123', 'low'],
      ['number', '45', 'low'],
      ['number', '67', 'low'],
    ]);
    expect(found('Ref 123 45 67 here', ['order 123, 45 and 67'])).toStrictEqual([]);
  });

  it('a phone is not reported again as a figure, and a price not as a number', () => {
    expect(found('Call +1 555 010 9999 about $40')).toStrictEqual([
      ['phone', '+1 555 010 9999', 'high'],
      ['price', '$40', 'high'],
    ]);
  });

  it('high before low, found order kept within each, at most the maximum', () => {
    expect(found('At 10:30 we quote €99, and 55% at 12:45 for EUR 120')).toStrictEqual([
      ['price', '€99', 'high'],
      ['price', 'EUR 120', 'high'],
      ['percent', '55%', 'low'],
      ['number', '10:30', 'low'],
      ['number', '12:45', 'low'],
    ]);
    const many = Array.from({ length: 20 }, (_, i) => `${100 + i}0`).join(' and ');
    expect(find_unsupported_facts(many, [])).toHaveLength(12);
    expect(find_unsupported_facts(many, [], 3)).toHaveLength(3);
  });

  it('a repeated figure is reported once', () => {
    expect(found('We ship 480 tins; yes, 480 tins.')).toStrictEqual([['number', '480', 'low']]);
  });

  it('nothing to scan gives no findings', () => {
    expect(found('')).toStrictEqual([]);
    expect(found('No figures, no addresses, nothing here at all.')).toStrictEqual([]);
  });
});

describe('strip_unsupported_contacts', () => {
  const strip = (draft: string, sources: string[] = []) => strip_unsupported_contacts(draft, sources);

  it('drops the sentence with an invented address and keeps the greeting of its line', () => {
    const r = strip('Hi Ada, thanks for asking. Write to sales@invented.example.com for more.\n\nKind regards,');
    expect(r.text).toBe('Hi Ada, thanks for asking.\n\nKind regards,');
    expect(r.removed.map((f) => f.kind)).toStrictEqual(['email']);
  });

  it('a bare label left behind goes, and three line feeds become two', () => {
    const r = strip('Hello.\n\n\nReach me at sam@invented.example.com. WhatsApp:\n\n\nSpeak soon');
    expect(r.text).toBe('Hello.\n\nSpeak soon');
  });

  it('keeps a contact detail the thread holds', () => {
    const draft = 'Call me on +44 20 7946 0958 any time.\n\nBest regards,';
    expect(strip(draft, ['From: Ada\nPhone +44 20 7946 0958'])).toStrictEqual({ text: draft, removed: [] });
  });

  it('everything under the last closing line goes, finding or not', () => {
    expect(strip('Thanks for the order.\n\nBest regards,\nSam Lee\nSales lead\n+1 555 010 9999').text).toBe(
      'Thanks for the order.\n\nBest regards,',
    );
  });
});

describe('signature trims', () => {
  it('a trailing contact block without a closing line goes; one with nothing above stays', () => {
    expect(drop_trailing_contact_block('The tins ship Monday.\n\nSam Lee\nwww.example.com\nTel: +1 555 010 9999')).toBe(
      'The tins ship Monday.',
    );
    const alone = 'Sam Lee\nwww.example.com';
    expect(drop_trailing_contact_block(alone)).toBe(alone);
    expect(drop_trailing_contact_block('Ship it.\n\nSam Lee\nSales')).toBe('Ship it.\n\nSam Lee\nSales');
  });

  it('a closing line is a whole line, in any capitals, with one mark', () => {
    expect(cut_after_closing_line('Fine.\n  KIND REGARDS!  \nSam')).toBe('Fine.\n  KIND REGARDS!');
    expect(cut_after_closing_line('Thanks for the quick answer, see below.\nSam')).toBe(
      'Thanks for the quick answer, see below.\nSam',
    );
  });
});

describe('unsupported_facts_warning', () => {
  const f = (kind: Finding['kind']): Finding => ({ kind, text: 'x', severity: 'high' });
  it.each([
    [[], ''],
    [[f('price')], "a price here isn't in this thread. Worth a quick check."],
    [[f('price'), f('phone')], "a price and a phone number here aren't in this thread. Worth a quick check."],
    [[f('price'), f('price')], "a price here aren't in this thread. Worth a quick check."],
    [
      [f('url'), f('email'), f('percent'), f('number')],
      "a link, an email address, a percentage and a figure here aren't in this thread. Worth a quick check.",
    ],
  ])('%j', (findings, sentence) => {
    expect(unsupported_facts_warning(findings)).toBe(sentence);
  });
});
