// The checks written outreach passes: placeholders, the draft check, tidying, the language
// check and the opening-sentence check.
import { describe, expect, it } from 'vitest';
import type { TouchIn } from '../src/bridge/records';
import {
  BANNED_PHRASES,
  bracketed_placeholder,
  placeholders_in,
  check_hook_sentence,
  check_outreach_draft,
  clean_company_name,
  fill_lead_placeholders,
  first_name_of,
  SHARED_OUTREACH_RULES,
  tidy_touch,
} from '../src/outreach/draft_checks';
import { detect_outreach_language, is_wrong_language, normalise_language } from '../src/outreach/language';

const touch = (body: string, subject = 'Olive oil for your shelves', step = 1): TouchIn => ({
  step,
  day_offset: step === 1 ? 1 : 8,
  subject,
  body,
});

describe('names and placeholders', () => {
  it.each([
    ['Anna Berg', 'Anna'],
    ['  N/A Smith', ''],
    ['unknown', ''],
    ['No name', ''],
    ['?', ''],
    ['', ''],
    [null, ''],
    // Imported columns: markup, formulas, terminal codes, digits and titles.
    ['<img src=x onerror=alert(1)>', ''],
    ['=HYPERLINK("http://evil.test")', ''],
    ["+cmd|' /C calc'!A0", ''],
    ['-2+3', ''],
    ['@SUM(A1)', ''],
    ['Nul\u001b[31mName', ''],
    ['R2D2', ''],
    ['Dr.', ''],
    ['Dr. Anna Ruiz', 'Anna'],
    ['Prof. Dr. Jürgen Weiß', 'Jürgen'],
    ["MRS o'Neill", "o'Neill"],
    ['D\u2019Angelo', 'D\u2019Angelo'],
    ['Zoe\u0301', 'Zoe\u0301'],
    ['Ανδρέας Π.', 'Ανδρέας'],
    ['Drew Barr', 'Drew'],
  ])('first name of %j is %j', (name, want) => {
    expect(first_name_of(name)).toBe(want);
  });

  it.each([
    ['Acme Foods Ltd (UK) - Wholesale', 'Acme Foods Ltd'],
    ['Acme Foods, Ltd.', 'Acme Foods'],
    ['Acme Foods,inc', 'Acme Foods'],
    ['Acme  (Europe)  Trading — Paris', 'Acme Trading'],
    ['Smith-Jones Imports', 'Smith-Jones Imports'],
    ['(Holding)', '(Holding)'],
  ])('company %j reads %j', (company, want) => {
    expect(clean_company_name(company)).toBe(want);
  });

  it.each([
    ['Dear {{first_name}},', { name: 'N/A Smith' }, 'Hello team,'],
    ['Dear {{first_name}},', { name: 'Anna Berg' }, 'Dear Anna,'],
    ['Hey {{first_name}}, from {{company}}', { name: 'unknown', company: 'Acme Foods Ltd (UK) - Wholesale' }, 'Hello team, from Acme Foods Ltd'],
    ['Hello {{first_name}},', { name: 'Anna' }, 'Hello Anna,'],
    ['hi {{first_name}},', { name: '' }, 'hi there,'],
    ['Cher {{first_name}},', { name: '' }, 'Cher there,'],
    ['For {{company}} and {{company}}', { company: '  ' }, 'For your business and your business'],
    ['Hi {{first_name}}, at {{company}}', { name: '$& Co', company: '$1 Ltd' }, 'Hello team, at $1 Ltd'],
    ['Dear {{first_name}},', { name: 'Dr. Anna Ruiz' }, 'Dear Anna,'],
  ])('%j for %j', (text, lead, want) => {
    expect(fill_lead_placeholders(text, lead)).toBe(want);
  });
});

describe('the draft check', () => {
  const seller = 'Acme Olive Press makes cold-pressed oil in Sfax.';
  const check = (bodies: string[], placeholders = false, subjects?: string[]) =>
    check_outreach_draft(
      bodies.map((b, i) => touch(b, subjects?.[i] ?? 'Olive oil for your shelves', i + 1)),
      { senderName: 'Sam Reed', sellerText: seller, placeholders },
    );

  it.each([
    ['hello there!\nI am Sam.', false, 'Hello team,\nI am Sam.'],
    ['  Hi There, I am Sam.', true, '  Dear {{first_name}}, I am Sam.'],
    ['Hi there\n\nI am Sam.', false, 'Hello team,\n\nI am Sam.'],
    ['Hi Theresa,\nI am Sam.', false, 'Hi Theresa,\nI am Sam.'],
  ])('a "there" greeting at the start of %j is replaced', (body, placeholders, want) => {
    const r = check([body], placeholders);
    expect(r.touches[0].body).toBe(want);
    expect(r.fixed).toEqual(want === body ? [] : ['email 1: "Hi there" greeting']);
  });

  it('leaves the same words in mid-body alone and does not report them', () => {
    const r = check(['Dear Anna,\nI said hello there to the team.']);
    expect(r).toEqual({ touches: [touch('Dear Anna,\nI said hello there to the team.')], fixed: [], problems: [] });
  });

  it.each([
    ['Thanks for reading.\n\nKind regards,\nAcme', 'Thanks for reading.\n\nBest,\nSam'],
    ['Thanks for reading.\nCheers - Acme team  ', 'Thanks for reading.\n\nBest,\nSam'],
    ['Thanks for reading.\n\nKind regards,\nSam', null],
    ['Thanks for reading.\n\nKind regards,\nBob', null],
    ['Thanks for reading.\n\nKind regards,\nSfaxi', null],
  ])('sign-off of %j', (body, want) => {
    const r = check([body]);
    expect(r.touches[0].body).toBe(want ?? body);
    expect(r.fixed).toEqual(want ? ['email 1: signed with the company name'] : []);
  });

  it('takes links out of the first email only, with their colons, and closes the gaps', () => {
    const r = check([
      '\nDear Anna,\n\nSee our oils: https://acme.test/oils\n\n\nBook here: calendly.com/sam/intro\nor CALENDAR.APP.GOOGLE/abc\n\nSam',
      'Dear Anna,\nBook here: https://calendly.com/sam',
    ]);
    expect(r.touches[0].body).toBe('Dear Anna,\n\nSee our oils\n\nBook here\nor\n\nSam');
    expect(r.touches[1].body).toBe('Dear Anna,\nBook here: https://calendly.com/sam');
    expect(r.fixed).toEqual(['email 1: a link in the first email']);
  });

  it('names the phrases in list order and the unfilled fields, subjects unchanged', () => {
    const r = check(
      ['Dear Anna,\nI noticed your range. I came across it at a fair.', 'Dear Anna,\nSee [Calendar Link].', 'Dear Anna,\nTODO add price'],
      false,
      ['Quick question', 'Hi', 'Next'],
    );
    expect(r.problems).toEqual([
      'email 1 uses "i came across"',
      'email 1 uses "i noticed"',
      'email 1 uses "quick question"',
      'email 2 carries an unfilled field or an internal note',
      'email 3 carries an unfilled field or an internal note',
    ]);
    expect(r.touches.map((t) => t.subject)).toEqual(['Quick question', 'Hi', 'Next']);
  });

  it.each([
    ['{HOOK}\n\nI am Sam.', true, true],
    ['Dear {{first_name}}, for {{company}}', true, false],
    ['Dear {{first_name}}, for {{company}}', false, true],
    ['Prices N/A until May', false, true],
    ['Excluded: shipping', false, true],
    ['Shipping not included', false, true],
    ['Dear [First Name],', false, true],
    ['Our todos are done', false, false],
    ['A TODOS list', false, false],
  ])('%j (placeholder mode %j) is unfilled: %j', (body, placeholders, unfilled) => {
    expect(check([body], placeholders).problems).toEqual(
      unfilled ? ['email 1 carries an unfilled field or an internal note'] : [],
    );
  });

  // The same cases as the engine's refusal, which turns these touches away at send time.
  it.each([
    ['Book a time: [Calendar Link]', '[Calendar Link]'],
    ['Best,\n[Your Name]', '[Your Name]'],
    ['[Company Name] sells oil', '[Company Name]'],
    ['Best,\n[Your name]', '[Your name]'],
    ['Bonjour [Prénom],', '[Prénom]'],
    ['Bien à vous, [Équipe Ventes]', '[Équipe Ventes]'],
    ['On [Date/Time] or [First_Name]', '[Date/Time]'],
    ['[sic] and then [Booking-Link]', '[Booking-Link]'],
    ['[[Calendar Link]]', '[Calendar Link]'],
    ['He wrote [sic] twice', null],
    ['See [1] and [2024]', null],
    ['[A] or [X]', null],
    ['[ Calendar Link ]', '[ Calendar Link ]'],
    ['Book here: [calendar link]', '[calendar link]'],
    ['Hi {first_name}, from {Company Name}', '{first_name}'],
    ['Dear %FIRSTNAME%,', '%FIRSTNAME%'],
    ['<<Company>> makes oil', '<<Company>>'],
    ['[Your Industry] buyers', '[Your Industry]'],
    ['Prices in [EUR], see [Appendix A] and [1]', null],
    ['20% off, then 30% more', null],
    ['[Note: call first]', null],
    ['[Product 2]', null],
    ['[Calendar Link', null],
    ['[× Times]', null],
    ['', null],
  ])('the stand-in in %j is %j', (text, want) => {
    expect(bracketed_placeholder(text)).toBe(want);
    expect(check([`Dear Anna,\n${text}`]).problems).toEqual(want ? ['email 1 carries an unfilled field or an internal note'] : []);
  });

  it('finds every stand-in of a text in order', () => {
    expect(placeholders_in('Call [phone number] or book [Calendar Link], {first_name}; [EUR]')).toStrictEqual([
      '[phone number]',
      '[Calendar Link]',
      '{first_name}',
    ]);
  });

  it('puts every banned phrase in the shared rules', () => {
    expect(SHARED_OUTREACH_RULES.at(-1)).toBe(
      `- Never use these phrases or anything like them: ${BANNED_PHRASES.join(', ')}.`,
    );
    expect(BANNED_PHRASES).toHaveLength(37);
  });
});

describe('tidying a touch', () => {
  it.each([
    ['Fresh oil — ready now', 'Fresh oil, ready now'],
    ['a–b, — c', 'a, b, c'],
    ['first-class oil', 'first-class oil'],
  ])('subject %j → %j', (subject, want) => {
    expect(tidy_touch(touch('Sam', subject), 'Sam Reed').subject).toBe(want);
  });

  it.each([
    ['Thanks.\n\nSam  \n', 'Thanks.\n\nSam'],
    ['Thanks.\n\nBest, sam', 'Thanks.\n\nBest, sam'],
    ['Thanks.\n\nBest,\nAcme', 'Thanks.\n\nBest,\nAcme\n\nSam'],
    ['Thanks.\n\nSamuel', 'Thanks.\n\nSamuel\n\nSam'],
  ])('body %j signs off as %j', (body, want) => {
    expect(tidy_touch(touch(body), 'Sam Reed').body).toBe(want);
  });

  it('adds no name when the sender has none', () => {
    expect(tidy_touch(touch('Thanks — bye.  '), '  ').body).toBe('Thanks, bye.');
  });
});

describe('language', () => {
  it.each([
    ['en', 'English'],
    [' Inglés ', 'English'],
    ['anglais', 'English'],
    ['ingles', 'English'],
    ['FR', 'French'],
    ['français', 'French'],
    ['francais', 'French'],
    ['espagnol', 'Spanish'],
    ['Español', 'Spanish'],
    ['espanol', 'Spanish'],
    ['es', 'Spanish'],
    ['italien', 'Italian'],
    ['italiano', 'Italian'],
    ['it', 'Italian'],
    ['Deutsch', 'German'],
    ['allemand', 'German'],
    ['de', 'German'],
    ['português', 'Portuguese'],
    ['portugues', 'Portuguese'],
    ['pt', 'Portuguese'],
    ['nederlands', 'Dutch'],
    ['nl', 'Dutch'],
    ['العربية', 'Arabic'],
    ['arabe', 'Arabic'],
    ['ar', 'Arabic'],
    [' Klingon ', 'Klingon'],
  ])('%j is %j', (form, want) => {
    expect(normalise_language(form)).toBe(want);
  });

  const french = 'Bonjour Anna, je suis Sam et nous avons une huile pour vous et votre équipe. Cordialement, Sam';
  it.each([
    ['eleven words', 'the and you your with for we our is are to', null],
    ['twelve English words', 'the and you your with for we our is are to of', 'English'],
    ['French', french, 'French'],
    ['German with grüße', 'Ich bin Sam und wir haben Öl. Grüße, Sam, mit Grüße aus der Stadt heute', 'German'],
    ['Arabic', 'ا'.repeat(21) + ' abcde', 'Arabic'],
    ['twenty Arabic letters', 'ا'.repeat(20), null],
    ['top count under 4', 'the and you oil oil oil oil oil oil oil oil oil', null],
    ['top under twice the second', 'the and you your with et vous votre oil oil oil oil', null],
    ['placeholders and links ignored', '{{first_name}} {{company}} https://the.and/you the and you your with is', null],
  ])('%s', (_, text, want) => {
    expect(detect_outreach_language(text)).toBe(want);
  });

  it.each([
    ['English', true],
    ['fr', false],
    ['French', false],
    ['Klingon', false],
    ['', false],
  ])('a French sequence judged against %j is wrong: %j', (expected, want) => {
    expect(is_wrong_language([touch(french, 'Huile')], expected)).toBe(want);
  });

  it('never judges a sequence of undecided language wrong', () => {
    expect(is_wrong_language([touch('Hola Anna', 'Hola')], 'English')).toBe(false);
  });
});

describe('opening sentence', () => {
  const research = 'Acme Foods, founded in 1998 by two brothers, stocks 12 olive oils and 1,200 jars; rated 4.5.';
  it.each([
    ['   ', 'empty'],
    [Array(36).fill('word').join(' '), 'longer than one sentence'],
    ['You stock oil. You sell jars.', 'more than one sentence'],
    ['Your {{company}} shelves caught my eye.', 'an unfilled field'],
    ['Your [range] is broad.', 'an unfilled field'],
    ['Your award-winning range is broad.', 'praise or an award'],
    ['The best range in Leeds.', 'praise or an award'],
    ['I love your shelves.', 'praise or an award'],
    ['I noticed your "bestseller" shelf.', '"i noticed"'],
    ['You stock twelve olive oils.', null],
    ['You stock 12 olive oils.', null],
    ['You have stocked oil since 1998.', null],
    ['You stock 1,200 jars, 12 oils and a 4.5 rating.', null],
    ['You stock 13 olive oils.', 'the figure 13 is not in the research'],
    ['You stock 1,300 jars.', 'the figure 1,300 is not in the research'],
  ])('%j → %j', (sentence, want) => {
    expect(check_hook_sentence(sentence, research)).toBe(want);
  });

  it('refuses a figure the research only spells out', () => {
    expect(check_hook_sentence('You stock 12 olive oils.', 'They stock twelve oils.')).toBe(
      'the figure 12 is not in the research',
    );
  });
});
