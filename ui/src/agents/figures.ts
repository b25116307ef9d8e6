// The figures of the agent screens and Home, counted from the lists the page already holds: the
// cloud's agent cards, the desk's leads and its sequences with their touches. Pure; the address
// joins are built once per list and reused until the list is replaced.
import type { AgentCard, LeadDto, SequenceDto, TouchDto } from '../bridge/records';
import { owning_agent } from './ownership';

type Agent = Pick<AgentCard, 'id' | 'emails'> & Partial<AgentCard>;
type Seq = Pick<SequenceDto, 'lead_email' | 'status' | 'touches'> & Partial<SequenceDto>;
type Lead = Pick<LeadDto, 'email'> & Partial<LeadDto>;

export const GATHERING_CONTACTS = 25;

/** round(part / whole × 100) + "%", or "—" when there is no whole. */
export function percent(part: number, whole: number): string {
  if (!whole) return '—';
  return `${Math.round((part / whole) * 100)}%`;
}

export type Band = 'strong' | 'working' | 'attention' | 'gathering';
export const BAND_LABELS: Record<Band, string> = {
  strong: 'Working well',
  working: 'Working',
  attention: 'Needs attention',
  gathering: 'Gathering data',
};
const BAND_STARS: Record<Band, number> = { strong: 5, working: 3, attention: 2, gathering: 0 };

export interface Grade {
  band: Band;
  label: string;
  stars: number;
  /** Contacts still needed before the agent is judged (0 once judged). */
  needed: number;
  rate: number;
}

/** The grade of an agent from the cloud's own contact and reply counts. */
export function agent_grade(card: Pick<AgentCard, 'contacted' | 'replied'>): Grade {
  const contacted = card.contacted || 0;
  const replied = card.replied || 0;
  const rate = contacted > 0 ? replied / contacted : 0;
  let band: Band;
  if (contacted < GATHERING_CONTACTS) band = 'gathering';
  else if (rate >= 0.05) band = 'strong';
  else if (rate >= 0.02) band = 'working';
  else band = 'attention';
  return {
    band,
    label: BAND_LABELS[band],
    stars: BAND_STARS[band],
    needed: band === 'gathering' ? GATHERING_CONTACTS - contacted : 0,
    rate,
  };
}

const is_sent = (t: Partial<TouchDto>) => t.sent_at != null && t.sent_at !== 0;
const has_sent = (s: Seq) => s.touches.some(is_sent);
const lower = (e: string | null | undefined) => (e ?? '').trim().toLowerCase();

/** Memo of one value per list identity (and a key), so repeated renders reuse the joins. */
function memo<L extends object, V>(): (list: L, key: string, make: () => V) => V {
  const cache = new WeakMap<L, Map<string, V>>();
  return (list, key, make) => {
    let m = cache.get(list);
    if (!m) cache.set(list, (m = new Map()));
    if (!m.has(key)) m.set(key, make());
    return m.get(key)!;
  };
}

/** Whether a sequence belongs to the agent: its agent id, or, without one, its lead's address. */
function belongs(s: Seq, agent: Agent, emails: Set<string>): boolean {
  if (s.agent_id) return s.agent_id === agent.id;
  return emails.has(lower(s.lead_email));
}
const email_sets = new WeakMap<Agent, Set<string>>();
function emails_of(agent: Agent): Set<string> {
  let set = email_sets.get(agent);
  if (!set) email_sets.set(agent, (set = new Set((agent.emails ?? []).map(lower))));
  return set;
}

const seq_memo = memo<readonly Seq[], Seq[]>();
/** The agent's own sequences. */
export function agent_sequences<S extends Seq>(agent: Agent, sequences: readonly S[]): S[] {
  return seq_memo(sequences, agent.id + '\u0000' + (agent.emails ?? []).join(','), () =>
    sequences.filter((s) => belongs(s, agent, emails_of(agent))),
  ) as S[];
}

export interface AgentStats {
  written: number;
  waiting_to_start: number;
  hard: number;
  soft: number;
  unclassified: number;
  replies_waiting: number;
  replied: number;
  in_sequence: number;
  uploaded: number;
  delivered: number;
}

export function agent_stats(agent: Agent, sequences: readonly Seq[], leads: readonly Lead[]): AgentStats {
  const own = agent_sequences(agent, sequences);
  let written = 0;
  let hard = 0;
  let soft = 0;
  let unclassified = 0;
  let replies_waiting = 0;
  let replied = 0;
  for (const s of own) {
    if (has_sent(s)) written++;
    if (s.status === 'bounced') {
      if (s.bounce_kind === 'hard') hard++;
      else if (s.bounce_kind === 'soft') soft++;
      else unclassified++;
    }
    if (s.status === 'replied') {
      replied++;
      if (!s.outcome) replies_waiting++;
    }
  }
  const uploaded = leads.filter((l) => l.agent_id === agent.id && (l.source === 'import' || l.source === 'manual')).length;
  return {
    written,
    waiting_to_start: Math.max(0, (agent.contactable ?? 0) - written),
    hard,
    soft,
    unclassified,
    replies_waiting,
    replied,
    in_sequence: own.length,
    uploaded,
    delivered: Math.max(0, written - hard - soft),
  };
}

export interface AgentTotals {
  agents: number;
  found: number;
  contacted: number;
  replied: number;
  contactable: number;
  researched: number | null;
  delivered: number | null;
}

/** The desk row's sums; researched and qualified are unknown as soon as one agent lacks either. */
export function agent_totals(agents: readonly Partial<AgentCard>[]): AgentTotals {
  const sum = (f: (a: Partial<AgentCard>) => number | null | undefined) => agents.reduce((n, a) => n + (f(a) ?? 0), 0);
  const unknown = agents.some((a) => a.researched == null || a.delivered == null);
  return {
    agents: agents.length,
    found: sum((a) => a.found),
    contacted: sum((a) => a.contacted),
    replied: sum((a) => a.replied),
    contactable: sum((a) => a.contactable),
    researched: unknown ? null : sum((a) => a.researched),
    delivered: unknown ? null : sum((a) => a.delivered),
  };
}

const highest_sent_step = (s: Seq) => s.touches.reduce((m, t) => (is_sent(t) && t.step > m ? t.step : m), 0);

export interface StepRow {
  step: number;
  day_offset: number;
  sends: number;
  replies: number;
}
export interface PipelineFigures {
  written: number;
  bounced: number;
  replied: number;
  waiting: number;
  interested: number;
  bounce_share: number;
  sends_24h: Record<string, number>;
  busiest_24h: number;
  steps: StepRow[];
  best_step: number | null;
  dead_offsets: number[];
}

/** The desk-wide figures over every sequence; `now_s` is the present in Unix seconds. */
export function pipeline_figures(sequences: readonly Seq[], leads: readonly Lead[], now_s: number): PipelineFigures {
  const lead_by_id = new Map<number, Lead>();
  for (const l of leads) if (l.id != null) lead_by_id.set(l.id, l);
  let written = 0;
  let bounced = 0;
  let replied = 0;
  let waiting = 0;
  let interested = 0;
  const sends_24h: Record<string, number> = {};
  const rows = new Map<number, StepRow>();
  for (const s of sequences) {
    if (has_sent(s)) written++;
    if (s.status === 'bounced') bounced++;
    if (s.status === 'replied') {
      replied++;
      if (!s.outcome) waiting++;
    }
    if (s.outcome === 'interested') {
      const lead = s.lead_id != null ? lead_by_id.get(s.lead_id) : undefined;
      const due = lead?.follow_up_at != null && lead.follow_up_at !== 0 && lead.follow_up_at <= now_s;
      if (!due) interested++;
    }
    const top = highest_sent_step(s);
    for (const t of s.touches) {
      if (is_sent(t) && now_s - (t.sent_at as number) < 86_400) {
        const key = lower(t.sent_from);
        sends_24h[key] = (sends_24h[key] ?? 0) + 1;
      }
      let row = rows.get(t.step);
      if (!row) rows.set(t.step, (row = { step: t.step, day_offset: t.day_offset ?? 0, sends: 0, replies: 0 }));
      if (is_sent(t)) row.sends++;
      if (s.status === 'replied' && t.step === top) row.replies++;
    }
  }
  const steps = [...rows.values()];
  let best: StepRow | null = null;
  for (const r of steps) if (r.replies > 0 && (!best || r.replies > best.replies)) best = r;
  return {
    written,
    bounced,
    replied,
    waiting,
    interested,
    bounce_share: written ? bounced / written : 0,
    sends_24h,
    busiest_24h: Object.values(sends_24h).reduce((m, n) => Math.max(m, n), 0),
    steps,
    best_step: best ? best.step : null,
    dead_offsets: steps.filter((r) => r.sends >= 3 && r.replies === 0).map((r) => r.day_offset),
  };
}

export interface MailboxSends {
  address: string;
  count: number;
  agents: string[];
}

/** Sends of the last 24 hours per sending address, busiest first, with the agents behind them. */
export function sends_per_mailbox(
  sequences: readonly Seq[],
  agents: readonly (Agent & { name?: string })[],
  now_s: number,
): MailboxSends[] {
  const by = new Map<string, { count: number; agents: Set<string> }>();
  for (const s of sequences) {
    const owner = owning_agent(agents, s.agent_id, s.lead_email);
    for (const t of s.touches) {
      if (t.status !== 'sent' || !is_sent(t) || now_s - (t.sent_at as number) >= 86_400) continue;
      const key = lower(t.sent_from);
      if (!key) continue;
      let e = by.get(key);
      if (!e) by.set(key, (e = { count: 0, agents: new Set() }));
      e.count++;
      if (owner?.name) e.agents.add(owner.name);
    }
  }
  return [...by.entries()]
    .map(([address, e]) => ({ address, count: e.count, agents: [...e.agents].sort() }))
    .sort((a, b) => b.count - a.count);
}

export interface Performance {
  sent: number;
  replied: number;
}

/** How one step of a pathway did for one agent; a reply goes to the last step sent before it. */
export function step_performance(
  sequences: readonly Seq[],
  agents: readonly Agent[],
  pathway: string,
  step: number,
  agent_id: string,
): Performance {
  let sent = 0;
  let replied = 0;
  for (const s of sequences) {
    if (s.pathway !== pathway) continue;
    if (owning_agent(agents, s.agent_id, s.lead_email)?.id !== agent_id) continue;
    if (!has_sent(s)) continue;
    if (s.touches.some((t) => is_sent(t) && t.step === step)) sent++;
    if (s.status === 'replied' && highest_sent_step(s) === step) replied++;
  }
  return { sent, replied };
}

/** Sequences of a pathway with that agent id that sent anything, and those that were answered. */
export function pathway_performance(sequences: readonly Seq[], pathway: string, agent_id: string | null): Performance {
  let sent = 0;
  let replied = 0;
  for (const s of sequences) {
    if (s.pathway !== pathway || (s.agent_id ?? null) !== agent_id) continue;
    if (has_sent(s)) sent++;
    if (s.status === 'replied') replied++;
  }
  return { sent, replied };
}

/** The opening email's sends and replies over every pathway of the agent's own sequences. */
export function first_email_performance(agent: Agent, sequences: readonly Seq[], agents: readonly Agent[]): Performance {
  const pathways = new Set(agent_sequences(agent, sequences).map((s) => s.pathway ?? ''));
  let sent = 0;
  let replied = 0;
  for (const p of pathways) {
    const r = step_performance(sequences, agents, p, 1, agent.id);
    sent += r.sent;
    replied += r.replied;
  }
  return { sent, replied };
}

export interface ChartWeek {
  label: string;
  start_ms: number;
  found: number;
  written: number;
  replied: number;
  found_pct: number;
  written_pct: number;
  text: string;
  replied_text: string;
  title: string;
}

/** Monday at local midnight of the week holding `ms`. */
function monday(ms: number): Date {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

/** Six weeks, this one last, of what the agent found, wrote to and heard back from. */
export function six_week_chart(
  agent: Agent,
  leads: readonly Lead[],
  sequences: readonly Seq[],
  now_ms: number,
): { weeks: ChartWeek[]; shown: boolean } {
  const first = monday(now_ms);
  const starts: number[] = [];
  for (let i = 5; i >= 0; i--) {
    const d = new Date(first);
    d.setDate(d.getDate() - 7 * i);
    starts.push(d.getTime());
  }
  const week_of = (ts_s: number | null | undefined): number => {
    if (!ts_s) return -1;
    const ms = ts_s * 1000;
    for (let i = starts.length - 1; i >= 0; i--) if (starts[i] <= ms) return i;
    return -1;
  };
  const counts = starts.map(() => ({ found: 0, written: 0, replied: 0 }));
  const emails = emails_of(agent);
  for (const l of leads) {
    if (!emails.has(lower(l.email))) continue;
    const f = week_of(l.created_at);
    if (f >= 0) counts[f].found++;
    const r = week_of(l.replied_at);
    if (r >= 0) counts[r].replied++;
  }
  for (const s of sequences) {
    if (!emails.has(lower(s.lead_email))) continue;
    const sent = s.touches.filter(is_sent).map((t) => t.sent_at as number);
    if (!sent.length) continue;
    const w = week_of(Math.min(...sent));
    if (w >= 0) counts[w].written++;
  }
  const peak = Math.max(1, ...counts.map((c) => Math.max(c.found, c.written)));
  const weeks = counts.map((c, i) => ({
    label: new Date(starts[i]).toLocaleDateString(undefined, { day: 'numeric', month: 'short' }),
    start_ms: starts[i],
    ...c,
    found_pct: Math.round((c.found / peak) * 100),
    written_pct: Math.round((c.written / peak) * 100),
    text: `${c.found}/${c.written}`,
    replied_text: c.replied ? `${c.replied} replied` : '—',
    title: `${c.found} found · ${c.written} written to · ${c.replied} replied`,
  }));
  return { weeks, shown: counts.some((c) => c.found || c.written || c.replied) };
}
