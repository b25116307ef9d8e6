import { describe, expect, it } from 'vitest';
import answers from './fixtures/model_answers.json';
import { business_block, coerceProvider, is_retryable, resolve_agent_name } from '../src/assistant/ai_core';
import { index_percent } from '../src/assistant/embedding_index';
import {
  keyword_memory_search,
  memory_groups,
  normalise_category,
  normalise_memories,
  parse_memory_answer,
  read_edit_text,
} from '../src/assistant/memories';
import { looks_like_price_mail, read_verdict } from '../src/assistant/price_triage';
import { parse_voice_json, pick_examples } from '../src/assistant/voice';
import type { MemoryDto } from '../src/bridge/records';

const voice = answers['voice-learn'];
const facts = answers['memory-extract'];

describe('the retry rule', () => {
  it.each([
    ['llm error: 503 Service Unavailable: busy', true],
    ['llm error: 429 Too Many Requests: slow down', true],
    ['upstream 502', true],
    ['error 4290', false],
    ['rate limit', true],
    ['Rate-limit reached', true],
    ['ratelimit', true],
    ['rate  limit', false],
    ['operation timed out', true],
    ['Timeout', true],
    ['the model is overloaded', true],
    ['temporarily down, try again', true],
    ['llm error: 401 Unauthorized: relay refused the credential', false],
    ['llm error: no credentials configured for relay', false],
    ["This part of TavenoDesk isn't available yet (ai_chat).", false],
  ])('%s → %s', (text, retry) => {
    expect(is_retryable(text)).toBe(retry);
    expect(is_retryable(new Error(text))).toBe(retry);
  });
});

describe('identity', () => {
  it.each([
    [' Moxel ', 'TavenoDesk', true],
    ['TDESK', 'TavenoDesk', true],
    ['t desk', 'TavenoDesk', true],
    ['', 'TavenoDesk', false],
    ['   ', 'TavenoDesk', false],
    [null, 'TavenoDesk', false],
    ['Ada', 'Ada', false],
  ])('agent_name %j → %s, written back: %s', (stored, name, write_back) => {
    expect(resolve_agent_name(stored)).toStrictEqual({ name, write_back });
  });
  it('every stored provider is the relay', () => {
    expect(['openai', '', null].map(coerceProvider)).toStrictEqual(['relay', 'relay', 'relay']);
  });
  it('business_block in its three forms', () => {
    expect(business_block(' Lina ', '', { name: 'Scout', products: 'Olive oil in tins', audience: 'Nordic grocers' })).toBe(
      `THE BUSINESS — what Scout sells on Lina's behalf, from its own charter. Judge commercial relevance ONLY against this, and treat anything outside it as NOT relevant:\n"""Olive oil in tins"""\nWho Scout sells to: Nordic grocers\n⚠️ Lina may run other businesses with their own agents. Never judge Scout against those; only what is quoted above counts here.\n`,
    );
    expect(business_block('', 'We press olive oil.', { name: 'Scout', products: '  ' })).toBe(
      `THE BUSINESS — what the user sells, in their own words. Judge commercial relevance ONLY against this, and treat an enquiry for something outside it as NOT an opportunity:\n"""We press olive oil."""\n`,
    );
    expect(business_block('Lina', '  ')).toBe(
      'You have NOT been told what Lina sells. Do not assume an industry, product or country. Judge commercial relevance from each conversation on its own terms.\n',
    );
  });
});

describe('price triage words', () => {
  it.each([
    ['New prices', '', false],
    ['Pricing for 2027', '', true],
    ['Our special offer', 'ends soon', false],
    ['Offer: 20 pallets', '', true],
    ['Request for a quote', '', true],
    ['Hello', 'We are interested in your olive oil', true],
    ['Hello', 'we are looking to import 3 containers', true],
    ['Lunch on Thursday?', 'see you', false],
  ])('%s / %s → %s', (subject, preview, yes) => {
    expect(looks_like_price_mail(subject, preview)).toBe(yes);
  });
  it.each([
    ['Buyer.', 'buyer'],
    ['**BUYER**', 'buyer'],
    ['buyer or supplier?', 'buyer'],
    ['buyers', 'none'],
    ['Supplier!', 'supplier'],
    ['', 'none'],
  ])('%j → %s', (answer, verdict) => {
    expect(read_verdict(answer)).toBe(verdict);
  });
});

describe('parse_voice_json over the recorded answers', () => {
  const style = 'Short, friendly and direct. Gets to the point in the first line and keeps paragraphs brief.';
  it.each(['clean', 'fenced', 'fenced_upper', 'prose'] as const)('%s is read as JSON', (name) => {
    expect(parse_voice_json(voice[name])).toStrictEqual({
      style,
      greeting: 'Hi Sam,',
      sign_off: 'Best, Lina',
      guidelines: ['Keep it short', 'No exclamation marks'],
    });
  });
  it('a line break inside a string: read once the breaks are blanks', () => {
    expect(parse_voice_json(voice.line_break_in_string).style).toBe('Short, friendly and direct. Keeps paragraphs brief.');
  });
  it('cut short: fields salvaged, quotes restored, escaped line feeds as blanks', () => {
    expect(parse_voice_json(voice.cut_short)).toStrictEqual({
      style: 'Warm but "no-nonsense", always polite.',
      greeting: 'Hello,',
      guidelines: ['Answer the question first', 'Offer a call'],
    });
  });
  it('a broken object: the fields it holds are salvaged, guidelines from the first brackets', () => {
    expect(parse_voice_json(voice.broken_among_good)).toStrictEqual({
      style: 'Brisk and practical.',
      greeting: 'Hi,',
      sign_off: 'Cheers',
      guidelines: ['Short lines', 'Numbers first'],
    });
  });
  it.each([
    ['array', 'Short , friendly , direct'],
    ['string', 'Short and friendly'],
    ['blanks', ''],
    ['brackets_only', ''],
  ] as const)('%s is no object: the style is the cleaned answer', (name, style) => {
    expect(parse_voice_json(voice[name])).toStrictEqual({ style });
  });
  it('"{}" is an object without a style', () => {
    expect(parse_voice_json(voice.empty_object)).toStrictEqual({});
  });
  it('a raw style is cut at 500', () => {
    expect((parse_voice_json('x'.repeat(900)).style as string).length).toBe(500);
  });
});

describe('voice examples', () => {
  it('the longest per recipient regardless of case, at most 8, cut at 700', () => {
    const mails = [
      { to_addr: 'Ada@x.test', subject: 'a', body: 'short' },
      { to_addr: 'ada@x.test', subject: 'b', body: 'much longer body' },
      ...Array.from({ length: 9 }, (_, i) => ({ to_addr: `p${i}@x.test`, subject: `s${i}`, body: 'y'.repeat(800 - i) })),
    ];
    const ex = pick_examples(mails);
    expect(ex).toHaveLength(8);
    expect(ex.every((e) => e.body.length <= 700)).toBe(true);
    expect(pick_examples(mails.slice(0, 2))).toStrictEqual([{ to: 'ada@x.test', subject: 'b', body: 'much longer body' }]);
  });
});

describe('the memory parser over the recorded answers', () => {
  const read = (a: string) => normalise_memories(parse_memory_answer(a));
  it.each([
    ['clean', ['Northgate Trading', 'Olive oil 5 L', '']],
    ['fenced_prose', ['Ada Berg', 'Pallet']],
    ['fenced_upper', ['Samples']],
    ['broken_among_good', ['Ada Berg', 'Northgate']],
    ['cut_short', ['Ada Berg']],
    ['object_not_list', ['Solo']],
    ['line_break_in_string', []],
    ['string', []],
    ['blank_texts', []],
    ['blanks', []],
    ['empty_object', []],
  ] as const)('%s → %j', (name, subjects) => {
    expect(read(facts[name]).map((m) => m.subject)).toStrictEqual(subjects);
  });
  it('categories normalised, texts cut, source set', () => {
    expect(['  Price ', 'contacts', '', null, 'x'.repeat(25)].map(normalise_category)).toStrictEqual([
      'price',
      'contacts',
      'fact',
      'fact',
      'x'.repeat(20),
    ]);
    const [m] = normalise_memories([{ category: 'Company', subject: 's'.repeat(250), text: 't'.repeat(600) }]);
    expect([m!.category, m!.subject.length, m!.text.length, m!.source]).toStrictEqual(['company', 200, 500, 'sent-mail']);
  });
});

const mem = (id: number, category: string, subject: string, text: string, source = 'sent-mail'): MemoryDto => ({
  id,
  category,
  subject,
  text,
  source,
});

describe('keyword_memory_search', () => {
  const list = [
    mem(5, 'price', 'Tins', 'Olive oil tins cost 38 euro'),
    mem(4, 'company', 'Northgate Trading', 'Imports olive oil'),
    mem(3, 'fact', 'Samples', 'Samples of olive oil go out Mondays'),
  ];
  it('stop words and short words find nothing', () => {
    expect(keyword_memory_search(list, 'Re: and the for you with oil')).toStrictEqual([]);
  });
  it("the subject's first word scores 2 more; ties keep the list order (newest first)", () => {
    expect(keyword_memory_search(list, 'NORTHGATE asked about olive').map((m) => m.id)).toStrictEqual([4, 5, 3]);
    expect(keyword_memory_search(list, 'olive', 2).map((m) => m.id)).toStrictEqual([5, 4]);
  });
});

describe('memory groups and the edit rule', () => {
  it('"Just learned" holds the first 5 only when there are more than 3 facts', () => {
    const four = [mem(4, 'price', 'a', 'x'), mem(3, 'contacts', 'b', 'y'), mem(2, 'fact', '', 'z', 'manual'), mem(1, 'contact', 'd', 'w')];
    expect(memory_groups(four).map((g) => [g.label, g.items.map((m) => m.id)])).toStrictEqual([
      ['Just learned', [4, 3, 2, 1]],
      ['Taught by you', [2]],
      ['People', [1]],
      ['Prices & terms', [4]],
      ['Other facts', [3]],
    ]);
    expect(memory_groups(four.slice(0, 3)).map((g) => g.label)).not.toContain('Just learned');
  });
  it.each([
    ['Ada: Buyer at Northgate', 'old', { subject: 'Ada', text: 'Buyer at Northgate' }],
    [': no name before it', 'old', { subject: 'old', text: ': no name before it' }],
    ['x'.repeat(45) + ': tail', 'old', { subject: 'old', text: 'x'.repeat(45) + ': tail' }],
    ['   ', 'old', null],
  ])('%j', (text, subject, result) => {
    expect(read_edit_text(text, subject)).toStrictEqual(result);
  });
  it('the colon at 5 sets the subject', () => {
    expect(read_edit_text('Sarah: owner', '')).toStrictEqual({ subject: 'Sarah', text: 'owner' });
  });
});

describe('index percentage', () => {
  it.each([
    [[0, 0], 0],
    [[1, 3], 33],
    [[9, 4], 100],
  ] as const)('%j → %d', (pair, pct) => {
    expect(index_percent(pair)).toBe(pct);
  });
});
