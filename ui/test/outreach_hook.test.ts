// The opening sentence written into a hook playbook, and the agent's news line.
import { afterEach, describe, expect, it } from 'vitest';
import type { ChatMessage, TouchIn } from '../src/bridge/records';
import { install_clock, ManualClock, system_clock } from '../src/lib/clock';
import {
  fill_hook,
  is_hook_playbook,
  news_block,
  news_is_current,
  news_name,
  website_from_address,
  write_hook_sentence,
} from '../src/outreach/hook';

afterEach(() => install_clock(system_clock));

describe('website from the address', () => {
  it.each([
    [' Sales@Acme.Test ', 'https://acme.test'],
    ['anna@mail.acme.test', 'https://mail.acme.test'],
    ['anna@gmail.co.uk', null],
    ['anna@outlook.fr', null],
    ['anna@t-online.de', null],
    ['anna@localhost', null],
    ['no address', null],
    [null, null],
  ])('%j → %j', (address, want) => {
    expect(website_from_address(address)).toBe(want);
  });
});

describe('writing the opening sentence', () => {
  const research = 'Acme 1998 Foods stocks 12 olive oils from Sfax.';
  const scripted = (...answers: string[]) => {
    const calls: { messages: ChatMessage[]; maxTokens: number }[] = [];
    const chat = async (messages: ChatMessage[], maxTokens: number) => {
      calls.push({ messages, maxTokens });
      return answers[calls.length - 1] ?? '';
    };
    return { chat, calls };
  };
  const write = (chat: Parameters<typeof write_hook_sentence>[0], company = 'Acme 1998 Foods', text = research) =>
    write_hook_sentence(chat, company, text, ' Name the oils they stock. ', 'https://acme.test', 'French');

  it('asks with the rule, the company and the research in triple quotes', async () => {
    const { chat, calls } = scripted('{{company}} stocks 12 olive oils from Sfax.');
    expect(await write(chat)).toBe('{{company}} stocks 12 olive oils from Sfax.');
    expect(calls).toHaveLength(1);
    expect(calls[0].maxTokens).toBe(200);
    expect(calls[0].messages[0].content).toContain('gathered from their own website (https://acme.test).');
    expect(calls[0].messages[0].content.endsWith('\nReturn only the sentence (or NONE), in French.')).toBe(true);
    expect(calls[0].messages[1].content).toBe(
      `HOOK RULE:\nName the oils they stock.\n\nCOMPANY: Acme 1998 Foods\n\nRESEARCH:\n"""${research}"""`,
    );
  });

  it('cuts the research to 4,000 characters and names a missing company', async () => {
    const { chat, calls } = scripted('NONE');
    await write(chat, '  ', 'x'.repeat(4100));
    expect(calls[0].messages[1].content).toBe(
      `HOOK RULE:\nName the oils they stock.\n\nCOMPANY: (name not recorded)\n\nRESEARCH:\n"""${'x'.repeat(4000)}"""`,
    );
  });

  it.each([
    ['a quoted answer on two lines keeps its first line', ['“You stock 12 olive oils.\nAnd more.”'], 'You stock 12 olive oils.', 1],
    ['"None." stops at once', ['None.', 'You stock 12 olive oils.'], null, 1],
    ['an empty answer stops at once', ['  ', 'You stock 12 olive oils.'], null, 1],
    ['a failed first try asks again', ['You stock 13 olive oils.', 'You stock 12 olive oils.'], 'You stock 12 olive oils.', 2],
    ['two failed tries give none', ['The best oils.', 'The best oils.'], null, 2],
    ["a figure only in the company's name passes", ['{{company}} stocks olive oils.'], '{{company}} stocks olive oils.', 1],
  ])('%s', async (_, answers, want, tries) => {
    const { chat, calls } = scripted(...answers);
    expect(await write(chat)).toBe(want);
    expect(calls).toHaveLength(tries);
    if (tries === 2) expect(calls[1]).toEqual(calls[0]);
  });

  it('makes no call without research or a rule', async () => {
    const { chat, calls } = scripted('You stock 12 olive oils.');
    expect(await write_hook_sentence(chat, 'Acme', '  ', 'rule', 'https://acme.test', 'English')).toBeNull();
    expect(await write_hook_sentence(chat, 'Acme', research, '', 'https://acme.test', 'English')).toBeNull();
    expect(calls).toHaveLength(0);
  });
});

describe('filling the hook', () => {
  const t = (step: number, subject: string, body: string): TouchIn => ({ step, day_offset: step * 7 - 6, subject, body });
  const lead = { name: 'Anna Berg', company: 'Acme Foods, Ltd.' };

  it('puts the sentence at the marker and fills both placeholders', () => {
    const touches = [t(1, 'Oil for {{company}}', 'Dear {{first_name}},\n\n{HOOK} I am Sam.'), t(2, 'Again', 'Hi {{first_name}}, more.')];
    expect(fill_hook(touches, '{{company}} stocks $& oils.', lead)).toEqual([
      t(1, 'Oil for Acme Foods', 'Dear Anna,\n\nAcme Foods stocks $& oils. I am Sam.'),
      t(2, 'Again', 'Hi Anna, more.'),
    ]);
    expect(is_hook_playbook(touches)).toBe(true);
    expect(is_hook_playbook([touches[1]])).toBe(false);
  });

  it.each([
    ['two markers', t(1, 'Hi', '{HOOK} and {HOOK}')],
    ['an unknown placeholder', t(1, 'Hi {{city}}', '{HOOK}')],
    ['121 words', t(1, 'Hi', '{HOOK}' + ' word'.repeat(120))],
  ])('gives nothing for %s', (_, touch) => {
    expect(fill_hook([touch], 'They stock oil.', lead)).toBeNull();
  });

  it('takes 120 words', () => {
    expect(fill_hook([t(1, 'Hi', '{HOOK}' + ' word'.repeat(119))], 'Oil.', lead)).not.toBeNull();
  });
});

describe('the news line', () => {
  it.each([
    ['2026-01-15', true],
    ['2026-02-01', true],
    ['2026-01-14', false],
    ['2026-1-20', false],
    ['soon', false],
    ['', false],
    [null, false],
  ])('last day %j is current on 15 January: %j', (until, want) => {
    install_clock(new ManualClock(Date.UTC(2026, 0, 15, 23, 30)));
    expect(news_is_current(until)).toBe(want);
  });

  it('writes both forms of the block, and none without news', () => {
    const closing =
      'Keep it exactly as true as written: add no figures, names or details it does not give, never say or imply the recipient was there or met the seller unless it says so, and never use a relative time like "last weekend" or "this week": use the date it gives, or "recently".';
    expect(news_block({ news: ' New harvest in. ' }, true)).toBe(
      'NEWS from the seller, true and recent. EMAIL 1 MUST mention it, in one sentence, straight after saying who you are and before anything else: it is the reason to write now and the hook for this whole sequence. Do not mention it again in the later emails. ' +
        closing +
        '\n"""New harvest in."""\n\n',
    );
    expect(news_block({ news: 'x'.repeat(700) }, false)).toBe(
      'NEWS from the seller, true and recent. You MAY use it, in one sentence, as the reason to write now, most naturally in email 1. Use it at most once across all the emails. ' +
        closing +
        `\n"""${'x'.repeat(600)}"""\n\n`,
    );
    expect(news_block({ news: '  ' }, true)).toBe('');
  });

  it.each([
    ['Our Harvest Festival stand is B12', 'Harvest'],
    ['Stand B12. Harvest. Come by', null],
    ['See us at: Biofach in Nuremberg', 'Nuremberg'],
    ['Fresh stock of "Sfaxi" oil', 'Sfaxi'],
    ['New The Your With oils', null],
    ['Stand at SIAL Paris', 'Paris'],
    ['', null],
  ])('%j names %j', (news, want) => {
    expect(news_name(news)).toBe(want);
  });
});
