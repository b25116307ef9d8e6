// A playbook's rhythm, days, ceiling, opt-out line and the texts its emails are written from.
import { describe, expect, it } from 'vitest';
import type { TouchIn } from '../src/bridge/records';
import {
  add_email,
  append_opt_out_line,
  booking_link_for_agent,
  business_text_for_agent,
  change_day,
  day_of_entry,
  is_dead,
  playbook_rhythm,
  playbook_stats,
  step_stats,
  type StatSequence,
  playbook_placeholders_text,
} from '../src/outreach/playbook_rules';
import { all_placeholders } from '../src/outreach/playbook_choice';

const email = (step: number, day_offset: number, body = `Body ${step}`): TouchIn => ({ step, day_offset, subject: `S${step}`, body });
const playbook = [email(1, 1), email(2, 8), email(3, 19)];

describe('rhythm and days', () => {
  it.each([
    [[email(1, 1)], '1 touch over 1 day'],
    [[email(1, 0)], '1 touch over 1 day'],
    [playbook, '3 touches over 19 days'],
    [[], 'nothing written yet'],
  ])('%j reads %j', (emails, want) => {
    expect(playbook_rhythm(emails)).toBe(want);
  });

  it.each([
    [0, 1],
    ['', 1],
    [' 7.6 ', 8],
    [400, 365],
    ['x', 1],
  ])('day entry %j is %j', (entry, want) => {
    expect(day_of_entry(entry)).toBe(want);
  });

  it('refuses a day another email holds, and renumbers the cadence by day', () => {
    expect(change_day(playbook, 2, '1')).toEqual({ refused: 'There is already an email on day 1.' });
    expect(change_day(playbook, 3, 4)).toEqual({ cadence: [email(1, 1, 'Body 1'), { ...email(3, 4), step: 2 }, { ...email(2, 8), step: 3 }] });
  });

  it('adds a blank email five days after the last, up to eight', () => {
    expect(add_email(playbook, 'Aide')).toEqual({
      cadence: [...playbook, { step: 4, day_offset: 24, subject: '', body: '' }],
      text: 'Added an email on day 24. Write it, or have Aide rewrite the whole sequence.',
    });
    const eight = Array.from({ length: 8 }, (_, i) => email(i + 1, i * 5 + 1));
    expect(add_email(eight, 'Aide')).toEqual({ refused: '8 emails is the ceiling. Past that it reads as harassment, not follow-up.' });
  });
});

describe('the opt-out line', () => {
  const line = ' Reply "stop" and I will not write again. ';
  it('goes once at the end of the lowest step', () => {
    const out = append_opt_out_line([email(2, 8), email(1, 1, 'Dear Anna,\n\nSam  \n')], line);
    expect(out.map((t) => t.body)).toEqual(['Body 2', 'Dear Anna,\n\nSam\n\nReply "stop" and I will not write again.']);
    expect(append_opt_out_line(out, line)).toEqual(out);
  });

  it.each([
    ['already there in other spacing and case', [email(1, 1, 'Sam\n\nreply  "STOP" and I will\nnot write again.')], line],
    ['a blank line', playbook, '   '],
    ['no touches', [], line],
  ])('changes nothing for %s', (_, touches, l) => {
    expect(append_opt_out_line(touches, l)).toEqual(touches);
  });
});

describe('what an agent writes from', () => {
  it.each([
    [{ is_open: true, own_brand_profile: ' Own ', products: 'Oils', brand_profile: 'Global' }, 'Own'],
    [{ is_open: false, own_brand_profile: 'Own', products: ' Oils ', brand_profile: 'Global' }, 'Oils'],
    [{ is_open: true, own_brand_profile: ' ', products: '', brand_profile: 'Global' }, 'Global'],
  ])('business text of %j', (s, want) => {
    expect(business_text_for_agent(s)).toBe(want);
  });

  it.each([
    [{ is_open: true, own_booking_link: ' https://own.test ', booking_link: 'https://global.test' }, 'https://own.test'],
    [{ is_open: true, booking_link: ' https://global.test' }, 'https://global.test'],
    [{ is_open: true, own_booking_link: '', booking_link: 'https://global.test' }, 'https://global.test'],
    [{ is_open: false, own_booking_link: 'https://own.test', booking_link: 'https://global.test' }, 'https://global.test'],
  ])('booking link of %j', (s, want) => {
    expect(booking_link_for_agent(s)).toBe(want);
  });
});

describe('playbook and step statistics', () => {
  const run = (status: string, sent_steps: number[], over: Partial<StatSequence> = {}): StatSequence => ({
    pathway: 'general',
    agent_id: 'a1',
    lead_email: 'x@shop.test',
    status,
    touches: [1, 2, 3].map((step) => ({ step, status: sent_steps.includes(step) ? 'sent' : 'pending' })),
    ...over,
  });
  const seqs = [
    run('active', [1]),
    run('replied', [1, 2]),
    run('replied', [1]),
    run('draft', []),
    run('replied', [1], { agent_id: 'a2' }),
    run('active', [1], { pathway: 'other' }),
  ];

  it('counts the sequences with anything sent, and the replies among them', () => {
    expect(playbook_stats('general', 'a1', seqs)).toEqual({ sent: 3, replied: 2 });
  });

  it('a reply counts for the last step sent before it', () => {
    const owned = seqs.filter((s) => s.agent_id === 'a1');
    expect([1, 2, 3].map((step) => step_stats('general', step, owned))).toEqual([
      { sent: 3, replied: 1 },
      { sent: 1, replied: 1 },
      { sent: 0, replied: 0 },
    ]);
  });

  it.each([
    [{ sent: 3, replied: 0 }, true],
    [{ sent: 2, replied: 0 }, false],
    [{ sent: 9, replied: 1 }, false],
  ])('%j is dead: %s', (c, want) => {
    expect(is_dead(c)).toBe(want);
  });
});

describe('stand-ins the writer left', () => {
  it('names every stand-in with its email, whatever its case and brackets', () => {
    const found = all_placeholders([
      { step: 2, subject: 'Samples', body: 'Call me on {phone number} or {Phone Number}.' },
      { step: 1, subject: 'For %COMPANY%', body: 'Book here: [calendar link]. Prices in [EUR].' },
    ]);
    expect(found).toStrictEqual([
      { step: 1, placeholder: '%COMPANY%' },
      { step: 1, placeholder: '[calendar link]' },
      { step: 2, placeholder: '{phone number}' },
      { step: 2, placeholder: '{Phone Number}' },
    ]);
    expect(playbook_placeholders_text('Tav', 'fairs', found.slice(0, 3))).toBe(
      'Tav wrote your fairs sequence, but it still holds 3 stand-ins for words nobody filled in: email 1 "%COMPANY%", email 1 "[calendar link]", email 2 "{phone number}". Write the real words in their place: a draft that still holds one is held back and never sent.',
    );
  });
});
