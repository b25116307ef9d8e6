// The conversation list's own road for a full answer of `list_sequences`: the agent filter, the
// reply and flight groups with the leads joined by id, paging, and the first page of 25 rendered
// and laid out. Against it the same page's markup, written once as a static string, parsed and
// laid out in a fresh host: the floor any renderer of that DOM pays.
import { h, render } from 'preact';
import '../../ui/src/styles/fonts.css';
import '../../ui/src/styles/tokens.css';
import '../../ui/src/styles/base.css';
import '../../ui/src/styles/shell.css';
import * as agents_state from '../../ui/src/agents/state';
import type { AgentCard, LeadDto, SequenceDto, TouchDto } from '../../ui/src/bridge/records';
import * as co from '../../ui/src/outreach/conversation_ops';
import { list_items, page_slice } from '../../ui/src/outreach/conversations';
import { ConversationList } from '../../ui/src/outreach/ConversationList';
import { leads, sequences, sequences_loaded } from '../../ui/src/outreach/store';
import { host, lay_out, static_time } from '../ui_bench_page';

const NOW_S = Math.floor(Date.now() / 1000);
const DAY = 86_400;
const STATES = ['active', 'active', 'active', 'draft', 'done', 'replied', 'paused', 'stopped', 'bounced', 'done'];

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

/** `n` sequences of four touches spread over ten agents, with their leads. */
export function outreach(n: number): { agents: AgentCard[]; sequences: SequenceDto[]; leads: LeadDto[] } {
  const r = rng(11);
  const agents = Array.from({ length: 10 }, (_, i) => ({ id: `agent-${i}`, name: `Agent ${i}`, emails: [], languages: ['English'] }) as unknown as AgentCard);
  const seqs: SequenceDto[] = [];
  const people: LeadDto[] = [];
  for (let i = 0; i < n; i++) {
    const id = i + 1;
    const status = STATES[Math.floor(r() * STATES.length)]!;
    const start = NOW_S - Math.floor(r() * 120) * DAY;
    const sent = status === 'draft' ? 0 : status === 'done' ? 4 : 1 + Math.floor(r() * 3);
    const touches: TouchDto[] = [0, 1, 2, 3].map((k) => ({
      id: id * 10 + k,
      step: k + 1,
      day_offset: k * 4,
      subject: `Samples for the deli counter ${id}, step ${k + 1}`,
      body: `Hello, we press olive oil near Sfax and would like to send a sample to shop ${id}.`,
      status: k < sent ? 'sent' : status === 'draft' ? 'pending' : 'scheduled',
      send_at: start + k * 4 * DAY,
      sent_at: k < sent ? start + k * 4 * DAY : null,
      sent_from: 'me@shop.test',
      last_error: null,
      attempted_from: null,
      attempts: k < sent ? 1 : 0,
      retry_after: 0,
    }));
    const outcome = status === 'replied' && r() < 0.5 ? ['interested', 'not_now', 'won', 'archived'][Math.floor(r() * 4)]! : null;
    const agent_id = agents[i % 10]!.id;
    seqs.push({
      id,
      lead_id: id,
      lead_name: `Buyer ${id}`,
      lead_email: `buyer${id}@shop${id % 700}.test`,
      lead_company: `Shop ${id}`,
      pathway: 'general',
      status,
      created_at: start,
      bounce_kind: status === 'bounced' ? 'hard' : null,
      outcome,
      agent_id,
      answered_at: status === 'replied' && r() < 0.3 ? start + 20 * DAY : null,
      runs: status === 'done' && r() < 0.2 ? 2 : 1,
      stop_reason: null,
      touches,
    });
    people.push({
      id,
      email: `buyer${id}@shop${id % 700}.test`,
      name: `Buyer ${id}`,
      company: `Shop ${id}`,
      pathway: 'general',
      status: 'in_sequence',
      source: 'taveno',
      notes: '',
      created_at: start,
      agent_draft: null,
      agent_fit: null,
      agent_qualification: null,
      replied_at: status === 'replied' ? start + 10 * DAY : null,
      answered_at: null,
      follow_up_at: outcome === 'interested' ? NOW_S - DAY : null,
      outcome,
      country: null,
      agent_id,
    });
  }
  return { agents, sequences: seqs, leads: people };
}

const HOST = 'oq-tab';
const HOST_STYLE = 'width: 1100px;';

export interface Round {
  groups: number;
  render: number;
  app: number;
  static_html: number;
}

function run(n: number, rounds: number, warmup: number): { sequences: number; items: number; rows: number; html_chars: number; rounds: Round[] } {
  const data = outreach(n);
  agents_state.agents.value = data.agents;
  const agent = data.agents[0]!;
  let html = '';
  let items = 0;
  let rows = 0;
  const out: Round[] = [];
  for (let i = 0; i < warmup + rounds; i++) {
    // A fresh answer each round, as a reload brings: new arrays, so nothing is reused.
    const answer = JSON.parse(JSON.stringify(data.sequences)) as SequenceDto[];
    const people = JSON.parse(JSON.stringify(data.leads)) as LeadDto[];
    const el = host(HOST, HOST_STYLE);
    co.filter.value = agent.id;
    co.page.value = 1;
    const t0 = performance.now();
    sequences.value = answer;
    leads.value = people;
    sequences_loaded.value = true;
    const by_id = new Map(people.map((l) => [l.id, l] as const));
    const list = list_items(co.filtered(answer, agent.id), by_id, NOW_S);
    const first = page_slice(list, 1);
    const t1 = performance.now();
    render(h(ConversationList, { agent }), el);
    lay_out(el);
    const t2 = performance.now();
    items = list.length;
    rows = el.querySelectorAll('.oq-row').length || first.rows.length;
    if (!html) html = el.innerHTML;
    render(null, el);
    el.remove();
    const static_html = static_time(html, HOST, HOST_STYLE);
    if (i >= warmup) out.push({ groups: t1 - t0, render: t2 - t1, app: t2 - t0, static_html });
  }
  return { sequences: n, items, rows, html_chars: html.length, rounds: out };
}

(window as unknown as { __bench_run: typeof run }).__bench_run = run;
