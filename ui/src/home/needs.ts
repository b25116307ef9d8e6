// What needs the user today on Home, found in the order of the three beats Find, Close and Engage
// from the agents, leads and sequences the page holds, and where each need's action leads. Pure.
import type { AgentCard, LeadDto, SequenceDto } from '../bridge/records';
import { pipeline_figures } from '../agents/figures';
import { owning_agent } from '../agents/ownership';
import { plural } from '../lib/plural';

export type Beat = 'find' | 'engage' | 'close';

/** Where a need's action goes. */
export type NeedAction =
  | { go: 'agents' }
  | { go: 'opportunities' }
  | { go: 'see_ready' }
  | { go: 'follow_ups' }
  | { go: 'booth' }
  | { go: 'sequences'; sequences: SequenceDto[] }
  | { go: 'handoff'; sequences: SequenceDto[] }
  | { go: 'leads'; leads: LeadDto[] };

export interface Need {
  beat: Beat;
  title: string;
  why: string;
  action: string;
  to: NeedAction;
  warning: boolean;
}

export interface NeedsInput {
  /** null while not loaded or not signed in. */
  agents: readonly AgentCard[] | null;
  new_finds: number;
  quiet_conversations: number;
  leads: readonly LeadDto[];
  sequences: readonly SequenceDto[];
  /** The leads ready to write to with a playbook (the outreach screens decide). */
  ready_to_write: readonly LeadDto[];
  daily_cap: number;
  now_ms: number;
  /** The coming Monday's weekday, day and month in full, in the user's locale. */
  long_day: (d: Date) => string;
}

/** The coming Monday at local midnight; a week ahead when today is Monday. */
export function coming_monday(now_ms: number): Date {
  const d = new Date(now_ms);
  const ahead = ((8 - d.getDay()) % 7) || 7;
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + ahead);
}

const names_of = (leads: readonly LeadDto[]) => {
  const names = leads.map((l) => l.company || l.email);
  return names.slice(0, 2).join(', ') + (names.length > 2 ? ' and others' : '');
};

export function find_needs(input: NeedsInput): Need[] {
  const { agents, leads, sequences } = input;
  const now_s = input.now_ms / 1000;
  const due = (l: LeadDto | undefined) => l?.follow_up_at != null && l.follow_up_at !== 0 && l.follow_up_at <= now_s;
  const lead_by_id = new Map(leads.map((l) => [l.id, l]));
  const out: Need[] = [];
  const need = (beat: Beat, title: string, why: string, action: string, to: NeedAction, warning = false) =>
    out.push({ beat, title, why, action, to, warning });

  // Find
  if (input.new_finds === 0 && agents && agents.length > 0) {
    const researching = agents.filter((a) => a.researching);
    if (researching.length)
      need(
        'find',
        (researching.length === 1 ? `${researching[0].name} is` : `${researching.length} of your agents are`) +
          ' looking for buyers right now',
        'A first search takes a few minutes. They arrive here on their own, and nothing is sent to anybody until you say so.',
        'See your agents',
        { go: 'agents' },
      );
    else {
      const target = agents.reduce((n, a) => n + (a.target || 0), 0) || 30;
      need(
        'find',
        `Your agents look again on ${input.long_day(coming_monday(input.now_ms))}`,
        `${agents.length === 1 ? 'It' : 'They'} search once a week and bring up to ${target} qualified buyers. Nothing is owed by you until they arrive.`,
        'See your agents',
        { go: 'agents' },
      );
    }
  }
  if (input.quiet_conversations > 0) {
    const n = input.quiet_conversations;
    need(
      'find',
      `${n} old ${plural(n, 'conversation', 'conversations')} worth reopening`,
      'Dug out of your own mail: people you already spoke to who went quiet. They cost nothing to find and they already know who you are.',
      'Look at them',
      { go: 'opportunities' },
    );
  }
  if (input.new_finds > 0) {
    const n = input.new_finds;
    need(
      'find',
      `Your agents found ${n} new ${plural(n, 'company', 'companies')} since you last looked`,
      'Some are still being checked, so fewer than this will be ready to release. Nothing is sent until you release it.',
      'See what is ready',
      { go: 'see_ready' },
    );
  }

  // Close
  const replied = sequences.filter((s) => s.status === 'replied' && !s.outcome);
  if (replied.length)
    need(
      'close',
      `${replied.length} ${plural(replied.length, 'reply', 'replies')} waiting on your decision`,
      'Someone wrote back and their sequence stopped itself. Say whether they are interested so the funnel stays honest.',
      'Read the replies',
      { go: 'sequences', sequences: replied },
    );
  const interested = sequences.filter((s) => s.outcome === 'interested' && !due(lead_by_id.get(s.lead_id)));
  if (interested.length)
    need(
      'close',
      `${interested.length} interested ${plural(interested.length, 'buyer', 'buyers')} to hand over`,
      'They asked to talk. Draft the hand-off in your voice and take the conversation yourself.',
      'Draft the hand-off',
      { go: 'handoff', sequences: interested },
    );
  const follow_ups = leads.filter((l) => due(l));
  if (follow_ups.length)
    need(
      'close',
      `${follow_ups.length} follow-up${follow_ups.length === 1 ? '' : 's'} due`,
      `You asked to be reminded about ${names_of(follow_ups)}.`,
      'Open follow-ups',
      { go: 'follow_ups' },
    );

  // Engage
  const ready = input.ready_to_write;
  if (ready.length)
    need(
      'engage',
      `${ready.length} ${plural(ready.length, 'buyer is', 'buyers are')} ready to write to`,
      'Your agents found and checked them. TavenoDesk will draft each sequence in your voice for you to read. Nothing sends yet.',
      'Draft their sequences',
      { go: 'leads', leads: [...ready] },
    );
  const drafted = sequences.filter((s) => s.status === 'draft');
  if (drafted.length)
    need(
      'engage',
      `${drafted.length} ${plural(drafted.length, 'sequence is', 'sequences are')} drafted and waiting`,
      'You have read them, or can now. Starting them begins sending at your daily pace, and each one stops the moment that person replies.',
      'Review and start',
      { go: 'sequences', sequences: drafted },
    );
  const unanswered = sequences.filter((s) => s.status === 'done' && !s.outcome && !lead_by_id.get(s.lead_id)?.replied_at);
  if (unanswered.length)
    need(
      'engage',
      `${unanswered.length} ${plural(unanswered.length, 'buyer', 'buyers')} went through every touch and never answered`,
      "Their sequence is finished, not failed. Rewrite the agent's opening email and you can run a second one, and you read exactly what would go out first.",
      'Look at them',
      { go: 'sequences', sequences: unanswered },
    );
  const figures = pipeline_figures(sequences, leads, now_s);
  if (figures.written >= 10 && figures.bounce_share >= 0.05)
    need(
      'engage',
      `Bounce rate is ${Math.round(figures.bounce_share * 100)}%`,
      'Those leads stopped automatically so your sending reputation stays clean, but it is worth seeing which addresses failed.',
      'Look at the bounces',
      { go: 'sequences', sequences: sequences.filter((s) => s.status === 'bounced') },
      true,
    );
  if (figures.busiest_24h > 0 && figures.busiest_24h >= input.daily_cap)
    need(
      'engage',
      `Today's ${input.daily_cap} sends are used`,
      'Sequences pick up again tomorrow. The cap is what keeps an address you have had for years out of spam folders.',
      "See today's sending",
      { go: 'booth' },
    );
  return out;
}

/** The beats in the order Home shows them, each with its needs. */
export const BEATS: readonly { id: Beat; label: string }[] = [
  { id: 'find', label: 'Find' },
  { id: 'engage', label: 'Engage' },
  { id: 'close', label: 'Close' },
];

export type ListTarget =
  | { open: 'sequence'; id: number }
  | { open: 'agent_outreach'; agent_id: string }
  | { open: 'agent_buyer'; agent_id: string; email: string }
  | { open: 'agents' };

const one_agent = (ids: (string | null)[]) => (ids.length && ids.every((id) => id != null && id === ids[0]) ? ids[0] : null);

/** Over sequences: one opens itself; all of one agent open its outreach tab; else the Agents view. */
export function sequences_target(list: readonly SequenceDto[], agents: readonly AgentCard[]): ListTarget {
  if (list.length === 1) return { open: 'sequence', id: list[0].id };
  const agent = one_agent(list.map((s) => owning_agent(agents, s.agent_id, s.lead_email)?.id ?? null));
  return agent ? { open: 'agent_outreach', agent_id: agent } : { open: 'agents' };
}

/** Over leads: not all of one agent, the Agents view; one lead its buyer row; several the outreach tab. */
export function leads_target(list: readonly LeadDto[], agents: readonly AgentCard[]): ListTarget {
  const agent = one_agent(list.map((l) => owning_agent(agents, l.agent_id, l.email)?.id ?? null));
  if (!agent) return { open: 'agents' };
  return list.length === 1 ? { open: 'agent_buyer', agent_id: agent, email: list[0].email } : { open: 'agent_outreach', agent_id: agent };
}
