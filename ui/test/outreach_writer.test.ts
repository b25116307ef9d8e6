// The company writer and the playbook writer: their prompts, how answers are read, and retries.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../src/bridge/records';
import { install_clock, ManualClock, system_clock } from '../src/lib/clock';
import { shell } from '../src/shell/state';
import {
  agent_teaching,
  company_system_prompt,
  company_user_message,
  language_rule,
  qualification_checklist,
  route_days,
  route_system_prompt,
  route_user_message,
  weeks_since,
  write_company_sequence,
  write_route_sequence,
  type CompanyWriterInputs,
  type RouteWriterInputs,
} from '../src/outreach/writer';

beforeEach(() => {
  install_clock(new ManualClock(Date.UTC(2026, 0, 15, 12)));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  install_clock(system_clock);
  vi.restoreAllMocks();
});

const no_teaching = agent_teaching(null);
const inputs = (over: Partial<CompanyWriterInputs> = {}): CompanyWriterInputs => ({
  name: 'Anna Berg',
  company: 'Acme Foods',
  research: { agent_fit: 'They run a deli counter.', agent_draft: '', agent_qualification: '' },
  cadence: [
    { step: 1, day_offset: 1 },
    { step: 2, day_offset: 8 },
  ],
  route: { label: 'Delis', description: '' },
  business_text: 'Sfax Oil Press presses olive oil.',
  sender_name: 'Sam Reed',
  voice_block: '',
  booking_link: '',
  teaching: no_teaching,
  second_run: null,
  language: 'English',
  ...over,
});

const scripted = (...answers: (string | Error)[]) => {
  const calls: ChatMessage[][] = [];
  const chat = async (messages: ChatMessage[]) => {
    calls.push(messages);
    const a = answers[calls.length - 1] ?? '';
    if (a instanceof Error) throw a;
    return a;
  };
  return { chat, calls };
};
const answer = (...emails: [string, string][]) => JSON.stringify(emails.map(([subject, body], k) => ({ step: 9 + k, subject, body })));
const good = answer(['Oil for {{company}}', 'Dear {{first_name}},\nI am Sam from Sfax Oil Press.\n\nSam'], ['More', 'Dear {{first_name}},\nOne more point.\n\nSam']);

describe('company writer prompts', () => {
  it('leaves out every teaching block for research without teaching', () => {
    expect(company_user_message(inputs())).toBe(
      'THE BUSINESS you are writing on behalf of — facts only, do NOT copy its wording or tone:\n"""Sfax Oil Press presses olive oil."""\n\n' +
        'THE COMPANY you are writing TO: Acme Foods\nTheir route to market: Delis\n\n' +
        'RESEARCH — why they are a fit:\n"""They run a deli counter."""\n\n' +
        'Write the 2 emails, specific to this company, one point each.\n\n' +
        'Write all of it in English.',
    );
  });

  it('carries the teaching, news, opener, sent subjects and hard rules in their order', () => {
    const teaching = agent_teaching({
      audience: ' Delis ',
      red_lines: ['No prices', 'No Sundays'],
      material: 'm'.repeat(6100),
      news: 'Our Harvest Festival stand is B12',
      news_until: '2026-01-20',
    });
    const msg = company_user_message(
      inputs({
        business_text: '  ',
        company: '',
        route: { label: 'Delis', description: 'Small shops' },
        research: { agent_fit: '', agent_draft: 'Their opener', agent_qualification: '[{"criterion":" Has a deli ","status":"met","note":"Counter photo"}]' },
        teaching,
        second_run: { sentSubjects: ['First', 'Second'], weeksSince: 6 },
        language: ' fr ',
      }),
    );
    const heads = msg.split('\n\n').map((b) => b.split('\n')[0]);
    expect(heads).toEqual([
      'THE BUSINESS you are writing on behalf of — facts only, do NOT copy its wording or tone:',
      'THE COMPANY you are writing TO: (name not recorded)',
      'RESEARCH — qualification checklist (mind the MET/UNMET/UNKNOWN):',
      "THE AGENT'S OWN OPENER for this company, written after reading their website.",
      "WHO THIS AGENT SELLS TO, in the seller's own words:",
      'REFERENCE MATERIAL the seller has given this agent. Facts only; nothing outside this and THE BUSINESS above is a fact:',
      'NEWS from the seller, true and recent. You MAY use it, in one sentence, as the reason to write now, most naturally in email 1. Use it at most once across all the emails. Keep it exactly as true as written: add no figures, names or details it does not give, never say or imply the recipient was there or met the seller unless it says so, and never use a relative time like "last weekend" or "this week": use the date it gives, or "recently".',
      'WHAT THEY ALREADY RECEIVED, by subject line. Do not send any of these points again:',
      'Write the 2 emails, specific to this company, one point each.',
      'HARD RULES from the seller. These override every other instruction above:',
      'Write all of it in fr.',
    ]);
    expect(msg).toContain('(not described)\n\n');
    expect(msg).toContain('Their route to market: Delis — Small shops\n\n');
    expect(msg).toContain('- [MET] Has a deli\n    evidence: Counter photo\n\n');
    expect(msg).toContain(`"""${'m'.repeat(6000)}"""\n\n`);
    expect(msg).toContain('- First\n- Second\n\n');
    expect(msg).toContain('No prices\nNo Sundays\n\n');
  });

  it('writes the system prompt with the rules, the second run, the voice and the language', () => {
    const first = company_system_prompt(inputs({ booking_link: 'https://cal.test/sam', voice_block: '\n\nThe user writes briefly.' }));
    expect(first.startsWith("You write a 2-touch cold-outreach sequence for ONE specific company, in Sam Reed's voice.")).toBe(true);
    expect(first).toContain('- Today is 15 January 2026.\n- The booking link is exactly: https://cal.test/sam — write that URL verbatim');
    expect(first).toContain('- NEVER open with "Hi there" or "Hello there".');
    expect(first.endsWith(`\n\nThe user writes briefly.\n\n${language_rule('English')}`)).toBe(true);
    expect(first).not.toContain('SECOND RUN');

    const second = company_system_prompt(inputs({ sender_name: '', second_run: { sentSubjects: ['a', 'b', 'c'], weeksSince: 7 } }));
    expect(second).toContain("in the sender's voice");
    expect(second).toContain('There is NO booking link. Do not invent one or write any bracketed stand-in. Ask them to reply instead.\n\n- THIS IS A SECOND RUN. They already received 3 emails from the sender about 7 weeks ago');
    expect(second.endsWith(`never apologise for writing.\n\n${language_rule('English')}`)).toBe(true);
  });

  it.each([
    ['a criterion without status or note', '[{"criterion":"Sells oil"},"x"]', '- [UNKNOWN] Sells oil'],
    ['other JSON flattened with paths', '{"size":{"staff":12,"shops":["Leeds",""]},"ok":true,"empty":" "}', 'size / staff: 12\nsize / shops: Leeds\nok: true'],
    ['a bare value', '"Independent deli"', 'Independent deli'],
    ['text that is not JSON', 'Independent deli', ''],
    ['nothing', '', ''],
  ])('checklist of %s', (_, text, want) => {
    expect(qualification_checklist(text)).toBe(want);
  });

  it('keeps the first 12 criteria and the first 20 flattened lines', () => {
    const criteria = JSON.stringify(Array.from({ length: 14 }, (_, k) => ({ criterion: `c${k}`, status: 'unmet' })));
    expect(qualification_checklist(criteria).split('\n')).toHaveLength(12);
    expect(qualification_checklist(JSON.stringify(Array.from({ length: 25 }, (_, k) => `v${k}`))).split('\n').at(-1)).toBe('v19');
  });

  it('counts whole weeks since the last send, at least one', () => {
    expect([weeks_since(0, 3 * 86_400), weeks_since(0, 11 * 86_400), weeks_since(0, 42 * 86_400)]).toEqual([1, 2, 6]);
  });

  it('takes news only while its last day has not passed', () => {
    expect(agent_teaching({ news: ' Harvest ', news_until: '2026-01-15' })).toMatchObject({ news: 'Harvest', newsUntil: '2026-01-15' });
    expect(agent_teaching({ news: 'Harvest', news_until: '2026-01-14' })).toMatchObject({ news: '', newsUntil: '' });
  });
});

describe('company writer answers and retries', () => {
  it('reads a fenced array after prose, keeps the cadence and fills and checks the emails', async () => {
    const { chat, calls } = scripted('Here you go:\n```json\n' + good + '\n```');
    expect(await write_company_sequence(chat, inputs())).toEqual([
      { step: 1, day_offset: 1, subject: 'Oil for Acme Foods', body: 'Dear Anna,\nI am Sam from Sfax Oil Press.\n\nSam' },
      { step: 2, day_offset: 8, subject: 'More', body: 'Dear Anna,\nOne more point.\n\nSam' },
    ]);
    expect(calls).toHaveLength(1);
    expect(calls[0][1].content).toBe(company_user_message(inputs()));
  });

  it('uses the first N items of a longer answer', async () => {
    const { chat } = scripted(answer(['a', 'A\n\nSam'], ['b', 'B\n\nSam'], ['c', 'C'], ['d', 'D']));
    expect((await write_company_sequence(chat, inputs()))?.map((t) => t.subject)).toEqual(['a', 'b']);
  });

  it.each([
    ['too few items', answer(['a', 'A'])],
    ['a blank body', answer(['a', 'A'], ['b', '  '])],
    ['not an array', '{"subject":"a"}'],
    ['not JSON', 'I cannot help'],
    ['a failed call', new Error('relay down')],
  ])('gives nothing for %s', async (_, reply) => {
    const { chat, calls } = scripted(reply);
    expect(await write_company_sequence(chat, inputs())).toBeNull();
    expect(calls).toHaveLength(1);
  });

  it('makes no call without research or cadence', async () => {
    const { chat, calls } = scripted(good);
    expect(await write_company_sequence(chat, inputs({ research: { agent_fit: ' ' } }))).toBeNull();
    expect(await write_company_sequence(chat, inputs({ cadence: [] }))).toBeNull();
    expect(calls).toHaveLength(0);
  });

  const french = answer(
    ['Huile', 'Bonjour, je suis Sam et nous avons une huile pour vous et votre équipe avec des olives.\n\nSam'],
    ['Encore', 'Je vous écris pour votre boutique et nous avons une offre pour vous.\n\nSam'],
  );

  it('asks again once for the language and keeps a second French answer', async () => {
    const { chat, calls } = scripted(french, french);
    expect((await write_company_sequence(chat, inputs()))?.[0].subject).toBe('Huile');
    expect(calls).toHaveLength(2);
    expect(calls[1][0].content.endsWith('\n\nYOUR LAST ATTEMPT WAS NOT IN ENGLISH. Write every subject and body in English.')).toBe(true);
  });

  it('lists the problems the draft check found, and keeps the first answer when the retry fails', async () => {
    const faulty = answer(['a', 'Dear {{first_name}},\nI came across your deli.\n\nSam'], ['b', 'B\n\nSam']);
    const { chat, calls } = scripted(faulty, 'nope');
    expect((await write_company_sequence(chat, inputs()))?.[0].body).toBe('Dear Anna,\nI came across your deli.\n\nSam');
    expect(calls[1][0].content.endsWith('\n\nYOUR LAST ATTEMPT BROKE THESE RULES. Rewrite without them:\n- email 1 uses "i came across"')).toBe(true);
  });

  it('asks for the news only when email 1 leaves its name out, and spends at most four calls', async () => {
    const teaching = agent_teaching({ news: 'Our Harvest Festival stand is B12', news_until: '2026-02-01' });
    const faulty = answer(['a', 'Dear x,\nI came across you.\n\nSam'], ['b', 'B\n\nSam']);
    const with_news = answer(['a', 'Dear x,\nCome to the harvest stand.\n\nSam'], ['b', 'B\n\nSam']);
    const { chat, calls } = scripted(french, faulty, faulty, with_news);
    expect((await write_company_sequence(chat, inputs({ teaching })))?.[0].body).toBe('Dear x,\nCome to the harvest stand.\n\nSam');
    expect(calls).toHaveLength(4);
    expect(calls[3][0].content).toContain(
      '\n\nYOUR LAST ATTEMPT LEFT THE NEWS OUT OF EMAIL 1. Email 1 must mention it (it names Harvest), in one sentence, straight after saying who you are.',
    );

    const named = scripted(with_news);
    await write_company_sequence(named.chat, inputs({ teaching }));
    const second_run = scripted(faulty.replace('I came across you', 'Hello'));
    await write_company_sequence(second_run.chat, inputs({ teaching, second_run: { sentSubjects: [], weeksSince: 6 } }));
    expect([named.calls.length, second_run.calls.length]).toEqual([1, 1]);
  });
});

describe('playbook writer', () => {
  const route = (over: Partial<RouteWriterInputs> = {}): RouteWriterInputs => ({
    business_text: 'Sfax Oil Press presses olive oil.',
    sender_name: 'Sam Reed',
    voice_block: '',
    booking_link: '',
    days: [1, 8, 19],
    teaching: no_teaching,
    language: 'English',
    ...over,
  });

  it('writes the prompts for three touches and for one', () => {
    const three = route_system_prompt(route());
    expect(three.split('\n').slice(0, 4)).toEqual([
      'You write cold-outreach email sequences for Sam Reed, in THEIR voice. Produce a 3-touch sequence for ONE route to market. Return ONLY a minified JSON array — no prose, no code fences — of exactly 3 objects: {"step":1-3,"day_offset":<one of 1|8|19>,"subject":"<short, lowercase-ish, human>","body":"<the email>"}',
      'The touches are sent on days 1, 8, 19 after the first contact, in that order.',
      'RULES:',
      expect.stringMatching(/^- SUBJECT LINES CARRY MEANING/),
    ]);
    expect(three).toContain('\n- Day 1 introduces; the middle touches each add ONE reason to care and make it easy to reply; day 19 politely lets go.');
    expect(three).toContain('- Today is 15 January 2026.\n- Do not sound like a marketer. Sound like a person who wants a useful conversation.\n\n' + language_rule('English'));
    expect(route_user_message(route({ business_text: ' ' }))).toBe(
      'THE BUSINESS — facts only, do NOT copy its wording or tone:\n""""""\n\nWrite the 3 touches. Short, plain, about them, one point each.\n\nWrite all of it in English.',
    );

    const one = route({ days: [1], sender_name: '', teaching: agent_teaching({ audience: 'Delis', material: 'Catalogue', red_lines: ['No prices'] }) });
    expect(route_system_prompt(one)).toContain('for the user, in THEIR voice');
    expect(route_system_prompt(one)).toContain('\n- The single email introduces you and asks for a reply.\n');
    expect(route_user_message(one)).toBe(
      'THE BUSINESS — facts only, do NOT copy its wording or tone:\n"""Sfax Oil Press presses olive oil."""\n\n' +
        'WHO THIS AGENT SELLS TO, in the seller\'s own words:\n"""Delis"""\n\n' +
        'REFERENCE MATERIAL the seller has given this agent. Facts only. If something is not in here or in the business description, it is not a fact and must not be written:\n"""Catalogue"""\n\n' +
        'Write the 1 touch. Short, plain, about them, one point each.\n\n' +
        'HARD RULES from the seller. These override every other instruction above, and breaking one is worse than writing nothing:\nNo prices\n\n' +
        'Write all of it in English.',
    );
  });

  it('places the cadence days of the templates, or 1, 8 and 19 for a new playbook', () => {
    expect(route_days([])).toEqual([1, 8, 19]);
    expect(route_days([{ day_offset: 9 }, { day_offset: 2 }])).toEqual([2, 9]);
  });

  it('numbers the emails by position and keeps placeholders through the check', async () => {
    const { chat } = scripted(
      '```\n' + JSON.stringify([{ step: 7, day_offset: 40, subject: ' oil ', body: 'Hi there,\nI am Sam.' }, { subject: 'b', body: '' }]) + '\n```',
    );
    expect(await write_route_sequence(chat, route(), 'Aide')).toEqual([
      { step: 1, day_offset: 1, subject: 'oil', body: 'Dear {{first_name}},\nI am Sam.' },
      { step: 2, day_offset: 8, subject: 'b', body: '' },
    ]);
  });

  it.each([
    ['not an array', '{"subject":"a"}'],
    ['an empty array', '[]'],
    ['not JSON', 'Sorry'],
    ['only blank emails', '["a","b","c"]'],
    ['only empty objects', '[{},{},{}]'],
  ])('refuses %s with the assistant name', async (_, reply) => {
    shell.agent_name.value = 'Aide';
    const { chat } = scripted(reply);
    await expect(write_route_sequence(chat, route())).rejects.toThrow("Aide didn't return a sequence. Please try again.");
  });
});
