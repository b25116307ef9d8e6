// Texts and rules of one agent's detail view: the widening card, the grade block and what the
// assistant would change. Pure.
import type { AgentCard, WidenInfo, WidenOption } from '../bridge/records';
import { plural } from '../lib/plural';
import type { AgentStats, Grade, Performance } from './figures';

/** The widening card's heading and paragraph, or null when the week needs no card. */
export function widening_card(info: WidenInfo | null, name: string): { heading: string; text: string } | null {
  if (!info || !info.options?.length || !info.reason || info.reason === 'met') return null;
  if (info.reason === 'dry')
    return {
      heading: `${name} has found everyone who matches`,
      text: `It brought ${info.got} this week instead of ${info.target}, then looked again and found no company it had not already sent you. The brief is precise — it has worked through the businesses that match it.`,
    };
  return {
    heading: `${name} is finding companies it cannot reach`,
    text:
      `It brought ${info.got} this week instead of ${info.target}. The looking is working: it found ${info.found} companies that match your brief` +
      (info.no_address ? `, but ${info.no_address} of them publish no contact address anywhere we can find` : '') +
      '. That is common for hotels, restaurants and retailers, who list a reservations or enquiries desk rather than a buyer. Adding a kind of buyer that does publish one usually raises how many we can reach, without giving up the ones you have now.',
  };
}

const index_of = (o: WidenOption, position: number) => (typeof o.index === 'number' ? o.index : position);

/** What Approve sends: the ticked options in list order, their indexes and labels. */
export function apply_plan(options: readonly WidenOption[], ticked: readonly number[]): { indexes: number[]; labels: string[] } {
  const positions = [...new Set(ticked)].filter((p) => p >= 0 && p < options.length).sort((a, b) => a - b);
  return {
    indexes: positions.map((p) => index_of(options[p], p)),
    labels: positions.map((p) => options[p].label || 'the change'),
  };
}

/** What "None of these" declines: the ticked options, or every option when none is ticked. */
export function decline_plan(options: readonly WidenOption[], ticked: readonly number[]): { positions: number[]; indexes: number[] } {
  const positions = ticked.length ? [...new Set(ticked)].filter((p) => p >= 0 && p < options.length).sort((a, b) => a - b) : options.map((_, i) => i);
  return { positions, indexes: positions.map((p) => index_of(options[p], p)) };
}

export const applied_toast = (labels: readonly string[], agent_name: string) =>
  `${labels.length === 1 ? labels[0] : `${labels.length} changes`} added. ${agent_name || 'Your agent'} looks for ${labels.length === 1 ? 'it' : 'them'} from its next run.`;
export const applied_line = (labels: string, name: string) =>
  `${labels} added. ${name} looks for it from its next run. Nothing already found is lost, and nothing has been sent to anyone.`;
export const declined_toast = (options: readonly WidenOption[], positions: readonly number[]) =>
  positions.length === 1
    ? `Noted. ${options[positions[0]].label || 'the change'} will not be suggested again.`
    : `Noted. Those ${positions.length} will not be suggested again.`;

export const approve_label = (ticked: number, applying: boolean) =>
  applying ? 'Saving…' : ticked > 1 ? `Approve ${ticked} changes` : 'Approve';
export const decline_label = (ticked: number, declining: boolean) =>
  declining ? 'Noting…' : ticked > 0 ? 'Not these' : 'None of these';

const one = (x: number) => x === 1;
const rate1 = (part: number, whole: number) => ((part / whole) * 100).toFixed(1);

/** The header's grade line. */
export function header_grade(card: Pick<AgentCard, 'target'>, g: Grade): string {
  if (g.band === 'gathering') return `Gathering data: ${g.needed} more contacted ${plural(g.needed, 'buyer', 'buyers')} before this reads`;
  return g.label + (card.target > 0 ? ` · ${card.target} buyers/week` : '');
}

export interface GradeBlock {
  lines: string[];
  move: string[];
}

/** The overview's grade block: why it reads as it does and what one more reply would do. */
export function grade_block(card: Pick<AgentCard, 'contacted' | 'replied'>, g: Grade, name: string): GradeBlock {
  const contacted = card.contacted || 0;
  const replied = card.replied || 0;
  if (g.band === 'gathering')
    return {
      lines: [
        `${name} has contacted ${contacted} ${plural(contacted, 'buyer', 'buyers')}. Nothing is judged before 25, which is about a week's outreach, because under that a single reply swings the picture from one end to the other.`,
      ],
      move: [],
    };
  const lines = [
    `${g.label}.`,
    ` ${replied} of ${contacted} contacted ${one(contacted) ? 'buyer has' : 'buyers have'} replied, which is ${rate1(replied, contacted)}%.`,
  ];
  const move: string[] = [];
  if (contacted > 0) {
    move.push(`One more reply at today's volume would take this to ${rate1(replied + 1, contacted)}%.`);
    move.push('The lever is who gets written to, not how often: a tighter market and a cleaner list move this number, more emails to the same list do not.');
  }
  move.push(`That is arithmetic on what ${name} has already contacted, not a forecast.`);
  return { lines, move };
}

export type RecommendationAction = 'outreach' | 'tuning_templates' | 'tuning';
export interface Recommendation {
  title: string;
  why: string;
  action: string;
  go: RecommendationAction;
}

/** What the assistant would change, in order, each only when it holds. */
export function agent_recommendations(stats: AgentStats, first: Performance, g: Grade): Recommendation[] {
  const out: Recommendation[] = [];
  if (stats.hard > 0 && stats.written > 0 && stats.hard / stats.written >= 0.03)
    out.push({
      title: `${stats.hard} of ${stats.written} addresses were dead`,
      why: 'Hard bounces are the fastest way to lose a sending reputation you have spent years building. They stopped themselves, but the pattern is worth knowing: it usually means the market is being read too broadly.',
      action: 'See the bounces',
      go: 'outreach',
    });
  if (first.sent >= 15 && first.replied === 0)
    out.push({
      title: `The first email has gone to ${first.sent} buyers and nobody has answered it`,
      why: 'Most replies to a sequence come from its opening email, so the follow-ups behind it are not the problem. Rewrite that one before sending it to anybody else.',
      action: 'Rewrite it',
      go: 'tuning_templates',
    });
  if (g.band === 'attention')
    out.push({
      title: 'The reply rate is below where a tight campaign sits',
      why: 'At these volumes that is who is being written to rather than how the emails are worded. Narrow who this agent sells to, and it has fewer, better buyers to write to.',
      action: 'Teach it who to look for',
      go: 'tuning',
    });
  if (stats.waiting_to_start > 0) {
    const n = stats.waiting_to_start;
    out.push({
      title: `${n} ${one(n) ? 'buyer has' : 'buyers have'} an address and no sequence`,
      why: 'Nothing is owed to them yet and nothing has been spent on them. They are the cheapest work available to this agent.',
      action: 'Draft their sequences',
      go: 'outreach',
    });
  }
  return out;
}

/** The lines under the overview's funnel. */
export function funnel_notes(researched: number | null, waiting: number): string[] {
  const out: string[] = [];
  if (researched == null) out.push("Couldn't read this agent's counts just now. Refresh to try again.");
  if (waiting > 0)
    out.push(
      `${waiting} ${one(waiting) ? 'buyer has' : 'buyers have'} an address and ${one(waiting) ? 'has' : 'have'} not been written to yet, they start when you approve a sequence for them.`,
    );
  return out;
}

/** The bounce explanation of "Delivery & outcomes". */
export function bounce_notes(hard: number, soft: number): string[] {
  if (hard + soft === 0) return [];
  return [
    `${hard} ${one(hard) ? 'address is' : 'addresses are'} dead and ${one(hard) ? 'was' : 'were'} stopped automatically.`,
    `${soft} bounced temporarily, usually a full mailbox, and ${one(soft) ? 'is' : 'are'} worth another try in a week.`,
  ];
}
