// Buyer replies on the page: what kind of answer a reply is, the hand-off instruction, which
// replies get a prepared answer, the suggested plan's button, and the bounce texts.
import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../src/bridge/records';
import { bounce_advice_messages, bounce_pause_texts, bounce_texts, removal_note } from '../src/outreach/bounces';
import { handoff_inbox, handoff_instruction, type HandoffSources } from '../src/outreach/handoff';
import {
  classify_reply_kind,
  handoff_inbox_notice,
  handoff_label,
  handoff_tooltip,
  later_chase_time,
  normalise_plan,
  plan_button_text,
  predraft_candidates,
  predraft_enabled,
  reply_text,
  search_since,
} from '../src/outreach/replies';

const NOW = Date.UTC(2026, 0, 15, 23, 30); // Thursday 15 January 2026, late in the day in UTC
const offline = async (): Promise<string> => {
  throw new Error('relay down');
};
const answers = (text: string) => async () => text;

describe('reply kind', () => {
  it.each([
    ["We're all set, thanks", offline, { kind: 'no', when: null }],
    ['Try us again next season', offline, { kind: 'later', when: null }],
    ['What are your prices?', offline, { kind: 'yes', when: null }],
    // A kind outside the three keeps the local kind, but a well-formed day is kept.
    ['Maybe next season', answers('{"kind":"maybe","when":"2026-03-01"}'), { kind: 'later', when: '2026-03-01' }],
    ['Write in March', answers('{"kind":"later","when":"March"}'), { kind: 'later', when: null }],
    ['Send the list', answers('```json\n{"kind":"yes","when":null}\n```'), { kind: 'yes', when: null }],
    ['not interested', answers('I think this is a yes'), { kind: 'no', when: null }],
    ['not interested', answers('{"kind": yes}'), { kind: 'no', when: null }],
  ] as const)('%s', async (text, ask, want) => {
    expect(await classify_reply_kind(text, ask, NOW)).toEqual(want);
  });

  it('reads only the first 4,000 characters and dates the question in UTC', async () => {
    const seen: ChatMessage[][] = [];
    const text = 'a'.repeat(4000) + ' not interested';
    const got = await classify_reply_kind(text, async (m) => (seen.push(m), '{}'), NOW);
    expect(got.kind).toBe('yes'); // the refusal sits past the cut
    expect(seen[0][1].content).toBe(`Today is 2026-01-15.\n\nTheir reply:\n"""${'a'.repeat(4000)}"""`);
    expect(seen[0][0].content).toMatch(/^You sort a buyer's reply/);
  });

  it('takes the plain body, else the HTML as text, else the snippet', () => {
    expect(reply_text({ body_text: ' Hi ', body_html: '<p>x</p>' })).toBe('Hi');
    expect(reply_text({ body_html: '<p>Send\n\n me</p><br>the list' })).toBe('Send me the list');
    expect(reply_text({ snippet: ' short ' })).toBe('short');
    expect(search_since([{ send_at: null }, { send_at: 300 }, { send_at: 200 }])).toBe(200);
    expect(search_since([{ send_at: null }])).toBe(0);
  });
});

describe('hand-off instruction', () => {
  const base: HandoffSources = {
    lead_name: 'Ana',
    full_name: 'Sam Oliver',
    answered_at: null,
    business_text: '',
    known_facts: '',
    teaching: '',
    rules: '',
    booking_link: 'https://book.test/sam',
    context: null,
  };
  const ctx = (kind: 'no' | 'later' | 'yes', when: string | null = null, files: string[] = []) => ({
    kind: { kind, when },
    sent: [],
    fit: null,
    booking_link: '',
    file_names: files,
  });
  const OPEN =
    'This is a REPLY from Ana, a prospect who answered my cold outreach sequence. I am Sam Oliver and I am now taking this over personally. Read their reply and respond to what they ACTUALLY said, in my voice. Do not re-pitch: they have already read my emails, quoted below. ';
  const CRITICAL =
    "CRITICAL: do NOT quote a price, a rate, or any number, and do not commit to terms, not even a range. If they asked about price, say I'd rather understand their volumes, format and market first, that a short call is the quickest way to get them a real answer, and point them to the booking link.";
  const CALL =
    'Answer their question first, warmly and briefly. Ask the one question that would settle whether this is worth a call, then invite them to a short call, booking link: https://book.test/sam. ';

  it.each([
    ['no context', base, OPEN + CALL + CRITICAL],
    [
      'later with a date',
      { ...base, context: ctx('later', '2026-03-01') },
      OPEN +
        'THEY SAID LATER, and named 2026-03-01. Agree to their timing in one sentence, say I will write again then, and ask nothing else now. No call, no link, no pitch. Two to four sentences. ' +
        CRITICAL,
    ],
    [
      'later without a date',
      { ...base, context: ctx('later') },
      OPEN +
        'THEY SAID LATER. Agree to their timing in one sentence, say I will write again then, and ask nothing else now. No call, no link, no pitch. Two to four sentences. ' +
        CRITICAL,
    ],
    [
      'yes without files',
      { ...base, context: ctx('yes') },
      OPEN +
        'THEY SAID YES, OR ASKED A QUESTION. Answer exactly what they asked first, precisely, from MY FACTS and the thread, and leave out anything my facts do not cover rather than guessing. Then propose a short call, booking link: https://book.test/sam. ' +
        CRITICAL,
    ],
    [
      'yes with files',
      { ...base, context: ctx('yes', null, ['brochure.pdf', 'organic.pdf']) },
      OPEN +
        'THEY SAID YES, OR ASKED A QUESTION. Answer exactly what they asked first, precisely, from MY FACTS and the thread, and leave out anything my facts do not cover rather than guessing. Then propose a short call, booking link: https://book.test/sam. ' +
        'Say, in one plain sentence, that our brochure and certificates are attached to this email (brochure.pdf, organic.pdf); they are. ' +
        CRITICAL,
    ],
  ])('%s', (_, sources, want) => {
    expect(handoff_instruction(sources)).toBe(want);
  });

  it('says no gracefully, with no call and no link', () => {
    const got = handoff_instruction({ ...base, context: ctx('no') });
    expect(got).toContain('THEY SAID NO. Do not sell');
    expect(got).not.toContain('booking link: https');
  });

  it('turns into a chase when the user already answered, whatever the kind', () => {
    const got = handoff_instruction({ ...base, answered_at: Date.UTC(2026, 0, 12, 12) / 1000, context: ctx('no') });
    expect(got).toContain('I ALREADY ANSWERED THIS PERSON on Mon, Jan 12 and they have not written back since');
    expect(got).toContain(CALL);
    expect(got).not.toContain('THEY SAID NO');
  });

  it('fences the facts, lists the rules, cuts each sent body at 900 and adds the fit', () => {
    const got = handoff_instruction({
      ...base,
      business_text: 'We press olive oil.',
      known_facts: 'Harvest in November.',
      teaching: '',
      rules: 'Never mention Spain.',
      context: {
        ...ctx('yes'),
        sent: [{ subject: 'Hello', body: 'b'.repeat(950) }],
        fit: 'They stock oils.',
        booking_link: 'https://book.test/route',
      },
    });
    expect(got).toContain(
      '\nMY FACTS (everything you may claim about us, invent nothing beyond it):\n"""We press olive oil.\nHarvest in November."""\n',
    );
    expect(got).toContain('\nHARD RULES from me, these override everything else:\nNever mention Spain.\n');
    expect(got).toContain(`\nWHAT I ALREADY SENT THEM (do not repeat any of it):\n"""Subject: Hello\n${'b'.repeat(900)}"""\n`);
    expect(got).toContain('\nWHY MY AGENT PICKED THEM: They stock oils.\n');
    expect(got).toContain('booking link: https://book.test/route.');
  });

  it('falls back to "this prospect" and "the owner of this mailbox"', () => {
    const got = handoff_instruction({ ...base, lead_name: ' ', full_name: null });
    expect(got).toMatch(/^This is a REPLY from this prospect, .* I am the owner of this mailbox and/);
  });

  it('picks the hand-off inbox by route, agent, then global, and says when it is missing', () => {
    expect(handoff_inbox(' ', 'agent@x.test', 'all@x.test')).toBe('agent@x.test');
    expect(handoff_inbox(null, null, null)).toBeNull();
    expect(handoff_inbox_notice(null, false)).toMatch(/^No hand-off inbox chosen yet\. /);
    expect(handoff_inbox_notice('me@x.test', false)).toBe(
      "me@x.test isn't connected. Drafting from the inbox that received the reply instead.",
    );
    expect(handoff_inbox_notice('me@x.test', true)).toBeNull();
  });

  it.each([
    [true, true, '✦ Draft a chase'],
    [false, true, '✦ Review the drafted reply'],
    [false, false, '✦ Draft hand-off'],
  ])('labels the button (answered %s, prepared %s)', (answered, prepared, want) => {
    expect(handoff_label(answered, prepared)).toBe(want);
  });

  it('explains where the hand-off comes from', () => {
    expect(handoff_tooltip(null, 'Tavi', null)).toBe(
      'Tavi drafts the hand-off from the inbox that received the reply, and never quotes a price',
    );
    expect(handoff_tooltip(null, 'Tavi', 'me@x.test')).toBe('Tavi drafts the hand-off from me@x.test, and never quotes a price');
    expect(handoff_tooltip('Mon, Jan 12', 'Tavi', 'me@x.test')).toMatch(/^You already answered on Mon, Jan 12\. Tavi will draft a chase/);
  });
});

describe('pre-drafting', () => {
  const seq = (id: number, over: Partial<{ status: string; outcome: string | null; answered_at: number | null; agent_id: string | null }> = {}) => ({
    id,
    status: 'replied',
    outcome: null,
    answered_at: null,
    agent_id: 'a1',
    ...over,
  });

  it('takes replied sequences with no outcome, no answer and an agent', () => {
    const list = [
      seq(1),
      seq(2, { outcome: 'interested' }),
      seq(3, { answered_at: 10 }),
      seq(4, { agent_id: null }),
      seq(5, { status: 'active' }),
      seq(6),
    ];
    expect(predraft_candidates(list).map((s) => s.id)).toEqual([1, 6]);
    expect([predraft_enabled('0'), predraft_enabled('1'), predraft_enabled(null)]).toEqual([false, true, true]);
  });

  it('chases a later reply at 09:00 local on its day, only while that is ahead', () => {
    // TZ is UTC in the test run, so 09:00 local is 09:00 UTC.
    expect(later_chase_time({ kind: 'later', when: '2026-03-01' }, NOW)).toBe(Date.UTC(2026, 2, 1, 9) / 1000);
    expect(later_chase_time({ kind: 'later', when: '2026-01-15' }, NOW)).toBeNull();
    expect(later_chase_time({ kind: 'later', when: null }, NOW)).toBeNull();
    expect(later_chase_time({ kind: 'yes', when: '2026-03-01' }, NOW)).toBeNull();
  });
});

describe('suggested plan', () => {
  it('counts an empty outcome as none', () => {
    expect(normalise_plan({ outcome: '', when: null, quote: 'q', summary: 's' })?.outcome).toBeNull();
    expect(normalise_plan(null)).toBeNull();
  });

  it('writes the button with and without a chase', () => {
    const plan = { outcome: 'interested', when: null, quote: 'send me', summary: 'Interested' };
    expect(plan_button_text(plan, () => 'x')).toBe('✦ Interested (“send me”), confirm');
    expect(plan_button_text({ ...plan, when: 100 }, (t) => `day ${t}`)).toBe('✦ Interested · day 100 (“send me”), confirm');
  });
});

describe('bounces', () => {
  it.each([
    ['hard', "The mailbox doesn't exist.", /^This address is dead\./],
    ['soft', 'Temporary, mailbox full or the server deferred it.', /^The address is probably fine\./],
    [null, 'Bounced, cause unclear.', /Tavi won't discard a lead on a guess\.$/],
  ])('%s', (kind, head, advice) => {
    const t = bounce_texts(kind, 'Tavi');
    expect(t.head).toBe(head);
    expect(t.advice).toMatch(advice);
  });

  it('records the kind as the removal note, "unknown" without one', () => {
    expect([removal_note('soft'), removal_note(null), removal_note('')]).toEqual(['soft', 'unknown', 'unknown']);
  });

  it('asks about the server words for the user, fenced', () => {
    const [system, user] = bounce_advice_messages('', 'Ana', 'ana@x.test', '550 5.1.1');
    expect(system.content).toMatch(/^You read email bounce messages \(delivery status notifications\) for the user and/);
    expect(user.content).toBe('The lead is Ana <ana@x.test>.\n\nThe bounce message:\n"""550 5.1.1"""');
  });

  it('explains a paused mailbox', () => {
    const t = bounce_pause_texts({ address: 'me@x.test', conversations: 40, bounced: 3 });
    expect(t.title).toBe('me@x.test is paused: too many emails bounced');
    expect(t.body).toMatch(/^3 of the last 40 buyers it wrote to had an address that does not exist\./);
  });
});
