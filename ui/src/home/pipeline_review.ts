// The assistant's review of one agent's pipeline: the lines it reads, the two messages it is
// sent, and the reading of its answer into one suggestion per lead. Pure.
import type { SequenceDto } from '../bridge/records';
import { local_date } from '../agents/identity';
import { outer_span, strip_fences } from '../assistant/lenient_json';
import { plural } from '../lib/plural';

export type ReviewAction = 'draft_handoff' | 'start' | 'wait' | 'stop' | 'escalate';
export interface PipelineSuggestion {
  lead_id: number;
  action: string;
  why: string;
}

export const ACTION_LABELS: Record<ReviewAction, string> = {
  draft_handoff: 'Reply now',
  start: 'Start sequence',
  wait: 'Leave it',
  stop: 'Stop',
  escalate: 'Needs you',
};

const DAY_S = 86_400;

/** One line per sequence; a sequence's emails are counted against its own number of emails. */
export function pipeline_lines(seqs: readonly SequenceDto[], now_s: number): string {
  return seqs
    .map((s) => {
      const sent = s.touches.filter((t) => t.sent_at);
      const last = sent.reduce((m, t) => Math.max(m, t.sent_at as number), 0);
      const due = s.touches
        .filter((t) => !t.sent_at && t.send_at)
        .reduce<number | null>((m, t) => (m == null || (t.send_at as number) < m ? (t.send_at as number) : m), null);
      return [
        `lead_id=${s.lead_id}`,
        `name=${s.lead_name || '(unknown)'}`,
        `company=${s.lead_company || '(unknown)'}`,
        `pathway=${s.pathway}`,
        `sequence_status=${s.status}`,
        `touches_sent=${sent.length}/${s.touches.length}`,
        last ? `days_since_last_touch=${Math.floor((now_s - last) / DAY_S)}` : 'last_touch=never',
        due != null ? `next_touch_due=${local_date(due * 1000)}` : 'next_touch=none',
      ].join(' · ');
    })
    .join('\n');
}

export interface ReviewPrompt {
  assistant: string;
  user_name: string;
  /** The business block of the open agent, else of the brand profile. */
  business: string;
  lines: string;
}

export function review_messages(p: ReviewPrompt): { system: string; user: string } {
  const system =
    `You are ${p.assistant}, ${p.user_name.trim() || 'the user'}'s sales director. ` +
    p.business +
    'You run their cold-outreach pipeline. Given the CURRENT PIPELINE, decide the SINGLE best next action for each lead that needs one. ' +
    'Reply with ONLY a minified JSON array, no prose, no code fences. Each item: ' +
    '{"lead_id":<number>,"action":"<draft_handoff|start|wait|stop|escalate>","why":"<one short sentence>"}\n' +
    'ACTIONS (choose exactly one per lead):\n' +
    '- draft_handoff: they REPLIED (sequence_status=replied), the user should answer them personally, now.\n' +
    "- start: sequence_status=draft, it's written but not running; start it.\n" +
    "- stop: it's a dead end (bounced, clearly uninterested, or finished with no reply and not worth more).\n" +
    '- escalate: needs THE USER specifically, a price request or a client wanting to book a call at a set time.\n' +
    "- wait: it's running and nothing is due, leave it alone.\n" +
    'Prioritise leads that need action. OMIT leads whose only sensible action is "wait". ' +
    'Be decisive, and keep "why" to one short, concrete sentence a busy owner can act on.';
  return { system, user: `CURRENT PIPELINE:\n${p.lines}` };
}

/** The answer's suggestions; throws when it holds no JSON at all. */
export function read_review_answer(answer: string, considered: readonly SequenceDto[]): PipelineSuggestion[] {
  const parsed: unknown = JSON.parse(outer_span(strip_fences(answer), '[', ']'));
  if (!Array.isArray(parsed)) return [];
  const leads = new Set(considered.map((s) => s.lead_id));
  const out: PipelineSuggestion[] = [];
  for (const item of parsed) {
    if (!item || typeof item !== 'object') continue;
    const o = item as Record<string, unknown>;
    const lead_id = typeof o.lead_id === 'number' || typeof o.lead_id === 'string' ? Number(o.lead_id) : NaN;
    const action = typeof o.action === 'string' ? o.action : 'wait';
    if (!Number.isFinite(lead_id) || action === 'wait' || !leads.has(lead_id)) continue;
    out.push({ lead_id, action, why: typeof o.why === 'string' ? o.why : '' });
  }
  return out;
}

export const no_sequences_toast = (agent_name: string | null) =>
  `${agent_name || 'This agent'} has no sequences yet, so there is nothing to read.`;
export const nothing_needs_you = (assistant: string) => `${assistant} reviewed your pipeline. Nothing needs you right now.`;
export const review_failed = (assistant: string, error: string) => `${assistant} couldn't review the pipeline: ${error}`;
export const panel_head = (assistant: string, agent_name: string, n: number) =>
  ` ${assistant} read ${agent_name}'s pipeline. ${n} ${plural(n, 'needs', 'need')} you`;
