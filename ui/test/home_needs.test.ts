// What needs the user on Home: each need with its title and why, in order, and where the actions
// over lists of sequences and leads lead.
import { describe, expect, it } from 'vitest';
import type { AgentCard, LeadDto, SequenceDto, TouchDto } from '../src/bridge/records';
import { coming_monday, find_needs, leads_target, sequences_target, type NeedsInput } from '../src/home/needs';

const NOW = Date.UTC(2026, 11, 16, 12); // a Wednesday
const agent = (id: string, over: Partial<AgentCard> = {}) => ({ id, name: id.toUpperCase(), target: 0, researching: false, emails: [], ...over }) as unknown as AgentCard;
const lead = (id: number, over: Partial<LeadDto> = {}) => ({ id, email: `l${id}@x.test`, company: '', agent_id: null, follow_up_at: null, replied_at: null, outcome: null, ...over }) as LeadDto;
const sent = (at_s: number, from = 'me@desk.test') => ({ id: 1, step: 1, day_offset: 0, status: 'sent', sent_at: at_s, send_at: null, sent_from: from }) as unknown as TouchDto;
const seq = (id: number, status: string, over: Partial<SequenceDto> = {}) =>
  ({ id, lead_id: id, lead_email: `l${id}@x.test`, status, outcome: null, agent_id: null, touches: [], ...over }) as unknown as SequenceDto;
const input = (over: Partial<NeedsInput> = {}): NeedsInput => ({
  agents: [],
  new_finds: 0,
  quiet_conversations: 0,
  leads: [],
  sequences: [],
  ready_to_write: [],
  daily_cap: 40,
  now_ms: NOW,
  long_day: (d) => d.toLocaleDateString('en-US', { weekday: 'long', day: 'numeric', month: 'long' }),
  ...over,
});
const titles = (i: NeedsInput) => find_needs(i).map((n) => `${n.beat}: ${n.title}`);

describe('needs', () => {
  it('the needs in their order (new finds, below, stand in for the weekly search), with their whys', () => {
    const now_s = NOW / 1000;
    const leads = [lead(1, { follow_up_at: now_s - 60, company: 'Acme' }), lead(2, { follow_up_at: now_s - 60 }), lead(3, { follow_up_at: now_s - 60 }), lead(4)];
    const sequences = [
      seq(4, 'replied'),
      seq(5, 'replied', { outcome: 'interested' }),
      seq(6, 'draft'),
      seq(7, 'done', { touches: [sent(now_s - 3600)] }),
      ...Array.from({ length: 9 }, (_, i) => seq(20 + i, 'active', { touches: [sent(now_s - 3600)] })),
      seq(30, 'bounced', { touches: [sent(now_s - 3600)] }),
    ];
    const needs = find_needs(
      input({ agents: [agent('a', { researching: true })], quiet_conversations: 2, new_finds: 0, leads, sequences, ready_to_write: [leads[3]], daily_cap: 11 }),
    );
    expect(needs.map((n) => `${n.beat}: ${n.title}${n.warning ? ' ⚠' : ''}`)).toStrictEqual([
      'find: A is looking for buyers right now',
      'find: 2 old conversations worth reopening',
      'close: 1 reply waiting on your decision',
      'close: 1 interested buyer to hand over',
      'close: 3 follow-ups due',
      'engage: 1 buyer is ready to write to',
      'engage: 1 sequence is drafted and waiting',
      'engage: 1 buyer went through every touch and never answered',
      'engage: Bounce rate is 9% ⚠',
      "engage: Today's 11 sends are used",
    ]);
    expect(needs[4].why).toBe('You asked to be reminded about Acme, l2@x.test and others.');
    expect(needs[0].why).toBe('A first search takes a few minutes. They arrive here on their own, and nothing is sent to anybody until you say so.');
  });

  it.each<[string, Partial<NeedsInput>, string[]]>([
    ['no agents loaded: nothing to find', { agents: null }, []],
    ['several researching', { agents: [agent('a', { researching: true }), agent('b', { researching: true })] }, ['find: 2 of your agents are looking for buyers right now']],
    ['new finds instead of the weekly search', { agents: [agent('a')], new_finds: 3 }, ['find: Your agents found 3 new companies since you last looked']],
    ['nobody researching: the coming Monday', { agents: [agent('a', { target: 0 })] }, ['find: Your agents look again on Monday, December 21']],
  ])('%s', (_, over, want) => {
    expect(titles(input(over))).toStrictEqual(want);
  });

  it('the weekly search: a target of 0 promises 30, "It" for one agent and "They" for several; Monday looks 7 days ahead', () => {
    expect(find_needs(input({ agents: [agent('a')] }))[0].why).toBe('It search once a week and bring up to 30 qualified buyers. Nothing is owed by you until they arrive.');
    expect(find_needs(input({ agents: [agent('a', { target: 10 }), agent('b', { target: 5 })] }))[0].why).toMatch(/^They search once a week and bring up to 15 qualified/);
    const monday = new Date(2026, 11, 21, 9).getTime();
    expect(coming_monday(monday).getDate()).toBe(28);
    expect(coming_monday(new Date(2026, 11, 20, 23).getTime()).getDate()).toBe(21);
  });

  it('bounces: 9 written with 1 bounce is no need, 10 with 1 is "Bounce rate is 10%"', () => {
    const s = (n: number) => [
      seq(1, 'bounced', { touches: [sent(1)] }),
      ...Array.from({ length: n - 1 }, (_, i) => seq(10 + i, 'active', { touches: [sent(1)] })),
    ];
    expect(titles(input({ sequences: s(9) }))).toStrictEqual([]);
    expect(titles(input({ sequences: s(10) }))).toStrictEqual(['engage: Bounce rate is 10%']);
  });
});

describe('actions over lists', () => {
  const agents = [agent('a', { emails: ['A1@x.test', 'a2@x.test'] }), agent('b')];
  it('sequences: one opens itself, one agent\'s several its outreach tab, mixed the Agents view', () => {
    expect(sequences_target([seq(1, 'draft')], agents)).toStrictEqual({ open: 'sequence', id: 1 });
    expect(sequences_target([seq(1, 'draft', { lead_email: 'a1@x.test' }), seq(2, 'draft', { agent_id: 'a' })], agents)).toStrictEqual({ open: 'agent_outreach', agent_id: 'a' });
    expect(sequences_target([seq(1, 'draft', { agent_id: 'a' }), seq(2, 'draft', { agent_id: 'b' })], agents)).toStrictEqual({ open: 'agents' });
    expect(sequences_target([seq(1, 'draft', { agent_id: 'a' }), seq(2, 'draft')], agents)).toStrictEqual({ open: 'agents' });
  });
  it('leads: one its buyer row, one agent\'s several its outreach tab, mixed the Agents view', () => {
    expect(leads_target([lead(1, { email: 'a1@x.test' })], agents)).toStrictEqual({ open: 'agent_buyer', agent_id: 'a', email: 'a1@x.test' });
    expect(leads_target([lead(1, { email: 'a2@x.test' }), lead(2, { agent_id: 'a' })], agents)).toStrictEqual({ open: 'agent_outreach', agent_id: 'a' });
    expect(leads_target([lead(1, { agent_id: 'a' }), lead(2, { agent_id: 'b' })], agents)).toStrictEqual({ open: 'agents' });
    expect(leads_target([lead(1)], agents)).toStrictEqual({ open: 'agents' });
  });
});
