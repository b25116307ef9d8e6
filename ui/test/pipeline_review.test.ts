// The pipeline review's prompt and the reading of its answer.
import { describe, expect, it } from 'vitest';
import type { SequenceDto, TouchDto } from '../src/bridge/records';
import { pipeline_lines, read_review_answer, review_messages } from '../src/home/pipeline_review';

const NOW = Date.UTC(2026, 11, 16, 12) / 1000;
const touch = (step: number, sent_at: number | null, send_at: number | null = null): TouchDto =>
  ({ id: step, step, day_offset: (step - 1) * 4, status: sent_at ? 'sent' : 'scheduled', sent_at, send_at, sent_from: '', subject: '', body: '' }) as TouchDto;
const seq = (lead_id: number, status: string, touches: TouchDto[], over: Partial<SequenceDto> = {}): SequenceDto =>
  ({ id: lead_id * 10, lead_id, lead_name: '', lead_email: `l${lead_id}@x.test`, lead_company: '', pathway: 'general', status, touches, outcome: null, agent_id: null, answered_at: null, bounce_kind: null, created_at: 0, runs: 1, stop_reason: null, ...over }) as SequenceDto;

const TWO = [
  seq(7, 'done', [touch(1, NOW - 10 * 86400), touch(2, NOW - 6 * 86400), touch(3, NOW - 2.5 * 86400)], { lead_name: 'Ann Lee', lead_company: 'Shop Ltd', pathway: 'wine' }),
  seq(8, 'draft', [touch(1, null, NOW + 86400), touch(2, null, NOW + 5 * 86400)]),
];

const SYSTEM_TAIL =
  'You run their cold-outreach pipeline. Given the CURRENT PIPELINE, decide the SINGLE best next action for each lead that needs one. Reply with ONLY a minified JSON array, no prose, no code fences. Each item: {"lead_id":<number>,"action":"<draft_handoff|start|wait|stop|escalate>","why":"<one short sentence>"}\n' +
  'ACTIONS (choose exactly one per lead):\n' +
  '- draft_handoff: they REPLIED (sequence_status=replied), the user should answer them personally, now.\n' +
  "- start: sequence_status=draft, it's written but not running; start it.\n" +
  "- stop: it's a dead end (bounced, clearly uninterested, or finished with no reply and not worth more).\n" +
  '- escalate: needs THE USER specifically, a price request or a client wanting to book a call at a set time.\n' +
  "- wait: it's running and nothing is due, leave it alone.\n" +
  'Prioritise leads that need action. OMIT leads whose only sensible action is "wait". Be decisive, and keep "why" to one short, concrete sentence a busy owner can act on.';

describe('pipeline review', () => {
  it('the lines: a finished three-email sequence reads 3/3, not 3/4', () => {
    expect(pipeline_lines(TWO, NOW)).toBe(
      'lead_id=7 · name=Ann Lee · company=Shop Ltd · pathway=wine · sequence_status=done · touches_sent=3/3 · days_since_last_touch=2 · next_touch=none\n' +
        'lead_id=8 · name=(unknown) · company=(unknown) · pathway=general · sequence_status=draft · touches_sent=0/2 · last_touch=never · next_touch_due=2026-12-17',
    );
  });

  it.each([
    ['with an agent', 'Moxel', 'Ann', 'THE BUSINESS — what Lyon wine sells.\n', "You are Moxel, Ann's sales director. THE BUSINESS — what Lyon wine sells.\n"],
    ['without one', 'Moxel', ' ', 'You have NOT been told what the user sells.\n', "You are Moxel, the user's sales director. You have NOT been told what the user sells.\n"],
  ])('the messages %s', (_, assistant, user_name, business, head) => {
    const lines = pipeline_lines(TWO, NOW);
    expect(review_messages({ assistant, user_name, business, lines })).toStrictEqual({
      system: head + SYSTEM_TAIL,
      user: 'CURRENT PIPELINE:\n' + lines,
    });
  });

  it.each<[string, string, { lead_id: number; action: string; why: string }[]]>([
    ['a json fence', '```json\n[{"lead_id":8,"action":"start","why":"Written and waiting."}]\n```', [{ lead_id: 8, action: 'start', why: 'Written and waiting.' }]],
    ['prose around the array', 'Here you go: [{"lead_id":"7","action":"stop","why":"No answer."}] Hope it helps.', [{ lead_id: 7, action: 'stop', why: 'No answer.' }]],
    ['an object', '{"lead_id":8,"action":"start"}', []],
    ['an empty list', '[]', []],
    ["another agent's lead, a wait, a missing action, no lead id", '[{"lead_id":99,"action":"start"},{"lead_id":7,"action":"wait"},{"lead_id":8},{"action":"stop"},{"lead_id":8,"action":"escalate"}]', [{ lead_id: 8, action: 'escalate', why: '' }]],
  ])('the answer: %s', (_, answer, want) => {
    expect(read_review_answer(answer, TWO)).toStrictEqual(want);
  });

  it('an answer that is no JSON fails', () => {
    expect(() => read_review_answer('I could not read that.', TWO)).toThrow();
  });
});
