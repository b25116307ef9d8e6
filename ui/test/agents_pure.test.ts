import { describe, expect, it } from 'vitest';
import type { AgentCard, BuyerCard, ContactHistoryDto, LeadDto, SequenceDto, TouchDto, WidenInfo, WidenOption } from '../src/bridge/records';
import { agent_card, buyer_card, touch as base_touch } from '../screens/outreach_fixtures.mjs';
import { AVATAR_IDS, avatar_of, read_agent_avatars } from '../src/bridge/stored_keys';
import { AVATAR_PRESETS, SKIN_TONES, avatar_svg } from '../src/agents/avatar';
import {
  bounce_line,
  card_grade,
  desk_figures,
  market_line,
  mark_seen,
  status_label,
  update_finds,
  your_move_parts,
} from '../src/agents/cards';
import { agent_recommendations, apply_plan, decline_plan, grade_block, widening_card } from '../src/agents/detail';
import {
  agent_grade,
  agent_stats,
  agent_totals,
  first_email_performance,
  percent,
  six_week_chart,
  step_performance,
} from '../src/agents/figures';
import { agent_booking_link, agent_file_fits, agent_known_facts, agent_sender, news_in_force, own_details } from '../src/agents/identity';
import { owning_agent } from '../src/agents/ownership';
import {
  build_joins,
  buyer_chips,
  matches_filter,
  next_step,
  page_of,
  row_status,
  website_url,
  type BuyerFilter,
  type BuyerJoin,
  came_back,
} from '../src/agents/buyers';
import { sequence } from './sequence_fixture';

const card = (over: Partial<AgentCard> = {}) =>
  agent_card({ name: 'Lyon wine', markets: ['Lyon'], target: 10, researched: 10, delivered: 4, ...over });
const touch = (step: number, sent_at: number | null, over: Partial<TouchDto> = {}) =>
  base_touch(step, step, {
    day_offset: (step - 1) * 3,
    subject: `Step ${step}`,
    body: '',
    status: sent_at ? 'sent' : 'scheduled',
    sent_at,
    sent_from: 'me@shop.test',
    ...over,
  });
let seq_id = 1;
const seq = (email: string, status: string, touches: TouchDto[] = [], over: Partial<SequenceDto> = {}): SequenceDto =>
  sequence({ id: seq_id++, lead_id: 0, lead_name: '', lead_email: email, pathway: 'general', status, touches, ...over });

describe('new finds', () => {
  it.each([
    ['the first list ever with 12 finds', 0, [12], { seen: 12, new_finds: 0, store: 12 }],
    ['seen 12, now 15', 12, [10, 5], { seen: 12, new_finds: 3, store: null }],
    ['seen 12, now 17', 12, [17], { seen: 12, new_finds: 5, store: null }],
    ['seen 15, an agent removed: 10', 15, [10], { seen: 15, new_finds: 0, store: null }],
    ['an empty list', 15, [], { seen: 15, new_finds: 0, store: null }],
  ])('%s', (_, seen, found, want) => {
    expect(update_finds(found.map((f) => ({ found: f })), seen)).toStrictEqual(want);
  });

  it('leaving stores the total; nothing changes when it is already seen', () => {
    expect(mark_seen([{ found: 15 }], 12)).toStrictEqual({ seen: 15, new_finds: 0, store: 15 });
    expect(mark_seen([{ found: 15 }], 15)).toBeNull();
    expect(mark_seen([], 3)).toBeNull();
  });
});

describe('cards', () => {
  it('labels, markets and the unknown status as it comes', () => {
    expect(['draft', 'approved', 'activation_requested', 'active', 'paused', 'retired'].map(status_label)).toStrictEqual([
      'Not started',
      'Approved',
      'Activating',
      'Live',
      'Paused',
      'retired',
    ]);
    expect(market_line(['Lyon', 'Paris', 'Nice'])).toStrictEqual({ text: 'Lyon +2 more', title: 'Lyon · Paris · Nice' });
    expect(market_line([]).text).toBe('Market not set');
  });

  it.each([
    [{ researching: true, found: 0 }, 'Just started'],
    [{ contacted: 24, found: 3 }, 'Gathering data: 1 more contacted, 24 so far'],
  ])('grade line of %j: %s', (over, text) => {
    expect(card_grade(card(over))).toMatchObject({ text });
  });

  it.each([
    [100, 5, 'strong', 5, 'Working well'],
    [50, 1, 'working', 3, 'Working'],
    [50, 0, 'attention', 2, 'Needs attention'],
    [25, 1, 'working', 3, 'Working'],
    [24, 5, 'gathering', 0, 'Gathering data'],
  ])('%i contacted, %i replied: band %s with %i stars', (contacted, replied, band, stars, label) => {
    expect(agent_grade({ contacted, replied })).toMatchObject({ band, stars, label });
    if (band !== 'gathering') expect(card_grade(card({ contacted, replied }))).toMatchObject({ title: `${label}, ${stars} out of 5`, target_text: ' · 10 buyers/week' });
  });

  it('"Your move" parts, the bounce lines and the desk row', () => {
    expect(your_move_parts({ waiting_to_start: 3, replies_waiting: 1 })).toBe('3 to start · 1 reply to decide.');
    expect(your_move_parts({ waiting_to_start: 0, replies_waiting: 2 })).toBe('2 replies to decide.');
    expect(your_move_parts({ waiting_to_start: 0, replies_waiting: 0 })).toBe('');
    const b = { in_sequence: 4, hard: 1, soft: 0, unclassified: 2 };
    expect(bounce_line(false, b)).toBe('Bounces: 1 hard · 0 soft · 2 unclassified');
    expect(bounce_line(false, { ...b, unclassified: 0 })).toBe('Bounces: 1 hard · 0 soft');
    expect(bounce_line(false, { ...b, in_sequence: 0 })).toBe('Not in a sequence yet, so nothing has been sent from here.');
    expect(bounce_line(true, b)).toBe("Looking for more buyers right now. This week's batch is still running.");
    expect(desk_figures(agent_totals([card(), card({ id: 'a2' })]))).toStrictEqual(['2 agents', '20 researched', '8 qualified']);
    expect(desk_figures(agent_totals([card(), card({ id: 'a2', delivered: null })]))).toStrictEqual(['2 agents', '— researched', '— qualified']);
  });

  it('statistics: written to, waiting to start never below 0, bounces and replies waiting', () => {
    const a = card({ contactable: 3, emails: ['b1@x.test', 'b2@x.test', 'b3@x.test', 'b4@x.test', 'b5@x.test'] });
    const seqs = [
      seq('B1@x.test', 'replied', [touch(1, 100)]),
      seq('b2@x.test', 'bounced', [touch(1, 100)], { bounce_kind: 'hard' }),
      seq('b3@x.test', 'bounced', [touch(1, 100)], { bounce_kind: 'soft' }),
      seq('b4@x.test', 'bounced', [touch(1, 100)], { bounce_kind: 'unknown' }),
      seq('b5@x.test', 'replied', [touch(1, 100)], { outcome: 'interested' }),
      seq('other@x.test', 'active', [touch(1, 100)], { agent_id: 'a1' }),
      seq('b1@x.test', 'active', [touch(1, 100)], { agent_id: 'a2' }),
    ];
    expect(agent_stats(a, seqs, [])).toMatchObject({
      written: 6,
      waiting_to_start: 0,
      hard: 1,
      soft: 1,
      unclassified: 1,
      replies_waiting: 1,
      replied: 2,
      in_sequence: 6,
      delivered: 4,
    });
  });
});

describe('detail', () => {
  const info = (over: Partial<WidenInfo> = {}): WidenInfo => ({
    agent_name: 'Lyon wine',
    target: 10,
    got: 4,
    found: 30,
    no_address: 0,
    reason: 'unreachable',
    options: [{ label: 'Wine bars', rationale: '', field: 'audience', add: ['wine bars'], index: 7 }],
    ...over,
  });

  it('the widening card for "dry", for the unreachable reason with and without no_address, and never for "met"', () => {
    expect(widening_card(info({ reason: 'dry' }), 'Lyon wine')).toStrictEqual({
      heading: 'Lyon wine has found everyone who matches',
      text: 'It brought 4 this week instead of 10, then looked again and found no company it had not already sent you. The brief is precise — it has worked through the businesses that match it.',
    });
    expect(widening_card(info(), 'Lyon wine')!.text).toMatch(/^It brought 4 this week instead of 10\. The looking is working: it found 30 companies that match your brief\. That is common/);
    expect(widening_card(info({ no_address: 12 }), 'Lyon wine')!.text).toContain(
      'found 30 companies that match your brief, but 12 of them publish no contact address anywhere we can find. That is common',
    );
    expect(widening_card(info({ reason: 'met' }), 'X')).toBeNull();
    expect(widening_card(info({ options: [] }), 'X')).toBeNull();
  });

  it('apply and decline send the options\' indexes, positions for those without one', () => {
    const opts: WidenOption[] = [
      { label: 'A', rationale: '', field: 'f', add: [], index: 4 },
      { label: '', rationale: '', field: 'f', add: [] },
      { label: 'C', rationale: '', field: 'f', add: [] },
    ];
    expect(apply_plan(opts, [2, 0])).toStrictEqual({ indexes: [4, 2], labels: ['A', 'C'] });
    expect(apply_plan(opts, [1])).toStrictEqual({ indexes: [1], labels: ['the change'] });
    expect(decline_plan(opts, [])).toStrictEqual({ positions: [0, 1, 2], indexes: [4, 1, 2] });
    expect(decline_plan(opts, [2])).toStrictEqual({ positions: [2], indexes: [2] });
  });

  it('24 contacts gather, 25 with one reply is "Working" at 4.0 % and one more reply reads 8.0 %', () => {
    const g24 = agent_grade({ contacted: 24, replied: 1 });
    expect(grade_block({ contacted: 24, replied: 1 }, g24, 'Lyon wine').lines[0]).toBe(
      "Lyon wine has contacted 24 buyers. Nothing is judged before 25, which is about a week's outreach, because under that a single reply swings the picture from one end to the other.",
    );
    const g25 = agent_grade({ contacted: 25, replied: 1 });
    const b = grade_block({ contacted: 25, replied: 1 }, g25, 'Lyon wine');
    expect(b.lines).toStrictEqual(['Working.', ' 1 of 25 contacted buyers have replied, which is 4.0%.']);
    expect(b.move[0]).toBe("One more reply at today's volume would take this to 8.0%.");
  });

  it('the first email sent to 15 buyers without a reply asks for a rewrite; 14 does not; hard bounces from 3 %', () => {
    const a = card({ emails: Array.from({ length: 15 }, (_, i) => `b${i}@x.test`) });
    const seqs = (n: number) => Array.from({ length: n }, (_, i) => seq(`b${i}@x.test`, 'active', [touch(1, 100)]));
    const g = agent_grade({ contacted: 30, replied: 1 });
    const base = agent_stats(a, [], []);
    expect(first_email_performance(a, seqs(15), [a])).toStrictEqual({ sent: 15, replied: 0 });
    expect(agent_recommendations(base, first_email_performance(a, seqs(15), [a]), g).map((r) => r.action)).toStrictEqual(['Rewrite it']);
    expect(agent_recommendations(base, first_email_performance(a, seqs(14), [a]), g)).toStrictEqual([]);
    const bounced = (hard: number, written: number) => ({ ...base, hard, written });
    expect(agent_recommendations(bounced(3, 100), { sent: 0, replied: 0 }, g)[0]?.title).toBe('3 of 100 addresses were dead');
    expect(agent_recommendations(bounced(2, 100), { sent: 0, replied: 0 }, g)).toStrictEqual([]);
  });

  it('a reply is credited to the last step sent before it', () => {
    const a = card({ emails: ['b@x.test'] });
    const s = [seq('b@x.test', 'replied', [touch(1, 100), touch(2, 200), touch(3, null), touch(4, null)])];
    expect(step_performance(s, [a], 'general', 2, 'a1')).toStrictEqual({ sent: 1, replied: 1 });
    expect(step_performance(s, [a], 'general', 1, 'a1')).toStrictEqual({ sent: 1, replied: 0 });
  });

  it('percent and the six-week chart: a lead 8 weeks old counts nowhere', () => {
    expect([percent(1, 3), percent(0, 0)]).toStrictEqual(['33%', '—']);
    const now = Date.UTC(2026, 0, 15, 12); // a Thursday
    const a = card({ emails: ['b@x.test'] });
    const lead = { email: 'b@x.test', created_at: now / 1000 - 56 * 86400, replied_at: now / 1000 } as LeadDto;
    const chart = six_week_chart(a, [lead], [seq('b@x.test', 'active', [touch(1, now / 1000 - 7 * 86400)])], now);
    expect(chart.weeks.map((w) => w.text)).toStrictEqual(['0/0', '0/0', '0/0', '0/0', '0/1', '0/0']);
    expect(chart.weeks[5]).toMatchObject({ label: 'Jan 12', replied_text: '1 replied', title: '0 found · 0 written to · 1 replied' });
    expect(chart.shown).toBe(true);
    expect(six_week_chart(a, [], [seq('b@x.test', 'draft', [touch(1, null)])], now).shown).toBe(false);
  });

  it('the chart steps by local calendar date across a daylight-saving change (Europe/Paris)', () => {
    const tz = process.env.TZ;
    process.env.TZ = 'Europe/Paris';
    try {
      const now = Date.UTC(2026, 3, 8, 10); // Wednesday 8 April; clocks went forward on 29 March
      const a = card({ emails: ['b@x.test'] });
      // Sent on Monday 30 March at 00:30 Paris time: a day that began after the change.
      const sent = Date.UTC(2026, 2, 29, 22, 30) / 1000;
      const chart = six_week_chart(a, [], [seq('b@x.test', 'active', [touch(1, sent)])], now);
      expect(chart.weeks.map((w) => w.label)).toStrictEqual(['Mar 2', 'Mar 9', 'Mar 16', 'Mar 23', 'Mar 30', 'Apr 6']);
      expect(chart.weeks.map((w) => new Date(w.start_ms).getHours())).toStrictEqual([0, 0, 0, 0, 0, 0]);
      expect(chart.weeks[4].start_ms - chart.weeks[3].start_ms).toBe(167 * 3600_000);
      expect(chart.weeks.map((w) => w.written)).toStrictEqual([0, 0, 0, 0, 1, 0]);
    } finally {
      process.env.TZ = tz;
    }
  });
});

const buyer = buyer_card;
const none: BuyerJoin = { lead: null, sequence: null, history: null };
const hist = (received_count: number): ContactHistoryDto => ({
  email: 'achat@cave.test',
  sent_count: 0,
  last_sent_ts: 0,
  received_count,
  last_received_ts: 1768471200,
});
const ctx = { agent_name: 'Lyon wine', assistant: 'Moxel', date: (ts: number) => `@${ts}`, opening: null };

describe('buyers', () => {
  it('joins by address without case; the newest sequence of an address wins', () => {
    const join = build_joins(
      [{ id: 7, email: 'ACHAT@cave.test' } as LeadDto],
      [seq('achat@cave.TEST', 'active'), seq('achat@cave.test', 'done')],
      [hist(2)],
    );
    const j = join(' Achat@Cave.test ');
    expect([j.lead?.id, j.sequence?.status, j.history?.received_count]).toStrictEqual([7, 'active', 2]);
    expect(join('')).toStrictEqual(none);
  });

  it('23 rows: page 3 reads "Showing 21–23 of 23", page 9 shows page 3', () => {
    const rows = Array.from({ length: 23 }, (_, i) => i);
    expect(page_of(rows, 3)).toMatchObject({ page: 3, pages: 3, text: 'Showing 21–23 of 23', rows: [20, 21, 22] });
    expect(page_of(rows, 9).page).toBe(3);
    expect(page_of([], 1).text).toBe('Showing 0–0 of 0');
  });

  it.each<[Partial<BuyerCard>, Partial<SequenceDto> | null, string, string]>([
    [{ pipeline_stage: 'replied' }, { status: 'bounced' }, 'Bounced', 'bounced'],
    [{ pipeline_stage: 'meeting' }, null, 'Replied', 'replied'],
    [{ pipeline_stage: 'contacted' }, null, 'Contacted', 'contacted'],
    [{}, null, 'Released', 'contacted'],
    [{ released: false }, null, 'Cleared to send', 'cleared'],
    [{ released: false, outreach_ready: false, contact_status: 'none' }, null, 'No address', 'neutral'],
    [{ released: false, outreach_ready: false }, null, 'Not cleared', 'neutral'],
  ])('row status of %j with sequence %j: %s', (over, s, label, cls) => {
    expect(row_status(buyer(over), { ...none, sequence: s ? seq('x', s.status!) : null })).toStrictEqual({ label, cls });
  });

  it('filters', () => {
    const list = [
      buyer({ id: '1', pipeline_stage: 'won' }),
      buyer({ id: '2', pipeline_stage: 'contacted' }),
      buyer({ id: '3', contact_status: 'unverified', outreach_ready: false }),
    ];
    const pick = (f: BuyerFilter) => list.filter((b) => matches_filter(b, f, none)).map((b) => b.id);
    expect([pick('all'), pick('replied'), pick('contacted'), pick('cleared'), pick('no_address'), pick('bounced')]).toStrictEqual([
      ['1', '2', '3'],
      ['1'],
      ['1', '2'],
      ['1', '2'],
      ['3'],
      [],
    ]);
  });

  const S = (status: string, over: Partial<SequenceDto> = {}) => seq('achat@cave.test', status, [], over);
  it.each<[string, Partial<BuyerCard>, Partial<BuyerJoin>, RegExp, string | null]>([
    ['interested', {}, { sequence: S('replied', { outcome: 'interested' }) }, /^You marked them interested\./, 'Draft the hand-off'],
    ['replied', {}, { sequence: S('replied', { answered_at: 50 }), lead: { replied_at: 99 } as LeadDto }, /^They replied on @99 and the sequence stopped itself\./, 'Read the reply'],
    ['replied, no reply time', {}, { sequence: S('replied', { answered_at: 50 }) }, /^They replied and the sequence stopped itself\./, 'Read the reply'],
    ['mail outside', {}, { history: hist(2) }, /^They have written to you 2 times, last on @1768471200, outside any sequence\./, 'Open their mail'],
    ['hard bounce', {}, { sequence: S('bounced', { bounce_kind: 'hard' }) }, /^Their address does not exist/, null],
    ['soft bounce', {}, { sequence: S('bounced', { bounce_kind: 'soft' }) }, /^A temporary bounce stopped the sequence/, null],
    ['no address', { contact_status: 'none', outreach_ready: false }, {}, /^No published address, so nothing can be sent\. Lyon wine keeps looking/, null],
    ['not cleared', { outreach_ready: false }, {}, /^Not cleared to send yet\./, null],
    ['not released', { released: false }, {}, /^Cleared, and waiting for you to approve them/, 'Approve them in the workspace'],
    ['released, no sequence', {}, {}, /^Released and never written to\. Moxel will draft their sequence/, 'Draft their sequence'],
    ['draft', {}, { sequence: S('draft') }, /^Their sequence is written and has not started\./, 'Review and start'],
    ['active', {}, { sequence: seq('a', 'active', [touch(1, 10), touch(2, null, { send_at: 500 }), touch(3, null, { send_at: 400 })]) }, /^Running, and nothing is owed by you\. The next email is due @400, and it stops/, null],
    ['done', {}, { sequence: S('done') }, /Rewrite the opening email before the follow-ups/, 'Rewrite the opening email'],
    ['paused', {}, { sequence: S('paused') }, /^Nothing is waiting on you for this buyer\.$/, null],
  ])('next step, %s', (_, over, join, text, action) => {
    const step = next_step(buyer(over), { ...none, ...join }, ctx);
    expect(step.text).toMatch(text);
    expect(step.action?.label ?? null).toBe(action);
  });

  it('what came back: the reply time is the lead\'s, never when the user answered; received mail is counted', () => {
    const replied = { ...none, sequence: S('replied', { answered_at: 50 }), lead: { replied_at: 99 } as LeadDto, history: hist(1) };
    expect(came_back(replied, (ts) => `@${ts}`)).toStrictEqual([
      'They replied on @99, and the sequence stopped itself there.',
      '1 message from them is in your mailbox, the last on @1768471200.',
    ]);
    expect(came_back({ ...none, sequence: S('done', { answered_at: 50 }) }, String)).toStrictEqual([]);
    expect(came_back({ ...none, lead: { replied_at: 99 } as LeadDto }, String)).toStrictEqual([]);
  });

  it('a done sequence whose opener went unanswered names its sends', () => {
    const step = next_step(buyer(), { ...none, sequence: S('stopped') }, { ...ctx, opening: { sent: 1, replied: 0 } });
    expect(step.text).toContain('The opening email has gone to 1 buyer and been answered by none');
  });

  it('chips, and the website opened with a scheme', () => {
    expect(buyer_chips(buyer({ mailbox: 'undeliverable', released: false })).map((c) => `${c.text}:${c.tone}`)).toStrictEqual([
      'Address verified:good',
      'Mailbox rejects mail:bad',
      'Cleared to send:good',
      'Not released:plain',
    ]);
    expect(buyer_chips(buyer({ contact_status: 'none', mailbox: 'risky' })).slice(0, 2).map((c) => c.text)).toStrictEqual([
      'No address found',
      'Catch-all domain',
    ]);
    expect(buyer_chips(buyer({ contact_status: 'unverified', mailbox: '?' })).slice(0, 2).map((c) => c.text)).toStrictEqual([
      'Address unverified',
      'Mailbox unknown',
    ]);
    expect([website_url('shop.example'), website_url('http://shop.example')]).toStrictEqual(['https://shop.example', 'http://shop.example']);
  });
});

describe('avatar', () => {
  it('the table: twelve faces in order, six skin tones', () => {
    expect(AVATAR_PRESETS.map((p) => p.id)).toStrictEqual([...AVATAR_IDS]);
    expect(Object.keys(SKIN_TONES)).toHaveLength(6);
  });

  it('a fresh install, unreadable choices and unknown faces all show "sunny"', () => {
    expect(avatar_of(read_agent_avatars(null), 'a1')).toBe('sunny');
    expect(avatar_of(read_agent_avatars('{oops'), 'a1')).toBe('sunny');
    expect(avatar_of({ a1: 'gandalf' }, 'a1')).toBe('sunny');
    expect(avatar_of({ a1: 'kofi' }, 'a1')).toBe('kofi');
  });

  it('the SVG: viewBox, size, role and label, the background, and nothing but the table', () => {
    const svg = avatar_svg('kofi', 60);
    expect(svg).toMatch(/^<svg [^>]*viewBox="0 0 64 64" width="60" height="60" role="img" aria-label="Kofi"/);
    expect(svg).toContain('fill="#25C8E0"');
    expect(avatar_svg('<script>', 32)).toContain('aria-label="Sunny"');
    expect(avatar_svg('<script>')).not.toContain('script');
    expect(avatar_svg('sunny')).toContain('width="32"');
  });
});

describe('ownership and identity', () => {
  it('the agent id first, then the address, else none', () => {
    const agents = [card({ id: 'a1', emails: ['X@y.test'] }), card({ id: 'a2', emails: [] })];
    expect(owning_agent(agents, 'a2', 'x@y.test')?.id).toBe('a2');
    expect(owning_agent(agents, null, ' x@Y.test')?.id).toBe('a1');
    expect(owning_agent(agents, 'gone', 'x@y.test')?.id).toBe('a1');
    expect(owning_agent(agents, null, 'z@y.test')).toBeNull();
  });

  it('the sender: per pathway, then the agent\'s own, then the general inbox; blanks fall through', () => {
    const store: Record<string, string> = {
      outreach_from: 'main@shop.test',
      'outreach_from:a1': ' agent@shop.test ',
      'outreach_from:route:a1/wine': 'route@shop.test',
      'outreach_from:a2': '   ',
    };
    const read = (k: string) => store[k];
    expect(agent_sender(read, 'wine', 'a1')).toBe('route@shop.test');
    expect(agent_sender(read, 'beer', 'a1')).toBe('agent@shop.test');
    expect(agent_sender(read, null, 'a2')).toBe('main@shop.test');
    expect(own_details(read, 'Ann')).toBe('main@shop.test\nAnn');
  });

  it.each([
    ['outreach_from', agent_sender],
    ['booking_link', agent_booking_link],
    ['known_facts', agent_known_facts],
  ] as const)('%s: the route, then the agent, then the general value; blanks fall through', (key, lookup) => {
    const store: Record<string, string> = {
      [key]: 'general',
      [`${key}:a1`]: ' agent ',
      [`${key}:route:a1/wine`]: 'route',
      [`${key}:route:a1/beer`]: '  ',
      [`${key}:a2`]: ' \n ',
      [`${key}:route:/wine`]: 'no-agent route',
    };
    const read = (k: string) => store[k];
    expect(lookup(read, 'wine', 'a1')).toBe('route');
    expect(lookup(read, 'beer', 'a1')).toBe('agent');
    expect(lookup(read, null, 'a1')).toBe('agent');
    expect(lookup(read, 'cheese', 'a2')).toBe('general');
    expect(lookup(read, 'wine', null)).toBe('no-agent route');
    expect(lookup(() => undefined, 'wine', 'a1')).toBe('');
  });

  it('a file of exactly 10,000,000 bytes may go on an agent, one byte more may not', () => {
    expect([agent_file_fits(10_000_000), agent_file_fits(10_000_001)]).toStrictEqual([true, false]);
  });

  it('news is in force until the end of its last local day', () => {
    const now = Date.UTC(2026, 0, 15, 12);
    expect(news_in_force({ news: 'New vintage', news_until: '2026-01-15' }, now)).toBe('New vintage');
    expect(news_in_force({ news: 'New vintage', news_until: '2026-01-14' }, now)).toBe('');
    // One rule with the writers': news without a well-formed last day is not in force.
    for (const until of [null, '', '15 Jan 2026'])
      expect(news_in_force({ news: 'New vintage', news_until: until }, now)).toBe('');
  });
});
