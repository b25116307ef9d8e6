// Sequence states, touch status lines, ready buyers, chase times and the Draft all / Start all reports.
// TZ is UTC and LANG en_US in the test run.
import { describe, expect, it } from 'vitest';
import {
  all_held_text,
  chase_time,
  draft_all_summary,
  held_card_text,
  held_start_text,
  is_closed_without_answer,
  is_ready_lead,
  is_spent,
  live_text,
  nothing_to_draft_text,
  sequence_state_label,
  start_all_text,
  touch_status_text,
  type StatusTouch,
} from '../src/outreach/sequence_texts';

const now = Date.UTC(2026, 0, 15, 12);
const at = (day: number, h = 10) => Date.UTC(2026, 0, day, h) / 1000;

describe('states and touch status lines', () => {
  it.each([
    ['draft', 'Draft'],
    ['active', 'Running'],
    ['paused', 'Paused'],
    ['replied', 'Replied: stopped'],
    ['stopped', 'Stopped'],
    ['done', 'Completed'],
    ['bounced', 'Bounced, stopped'],
    ['parked', 'parked'],
  ])('%s reads %j', (status, want) => {
    expect(sequence_state_label(status)).toBe(want);
  });

  const t = (step: number, status: string, extra: Partial<StatusTouch> = {}): StatusTouch => ({
    step,
    day_offset: [0, 1, 8, 19][step],
    status,
    ...extra,
  });

  it.each([
    ['sent with a time', t(1, 'sent', { sent_at: at(5) }), [], 'Sent Jan 5'],
    ['sent without a time', t(1, 'sent'), [], 'Sent'],
    ['sending', t(1, 'sending'), [], 'Sending…'],
    ['stopped with a refusal', t(1, 'stopped', { last_error: 'Not sent: the address bounced.' }), [], 'Not sent: the address bounced.'],
    ['stopped when held', t(1, 'stopped', { last_error: 'Held: daily cap' }), [], 'Held: daily cap'],
    ['stopped otherwise', t(1, 'stopped', { last_error: 'lead replied' }), [], 'Cancelled'],
    ['scheduled behind a failed step', t(3, 'scheduled', { send_at: at(20) }), [t(2, 'failed')], 'Waits for Day 8 to go out'],
    ['scheduled', t(2, 'scheduled', { send_at: at(1) }), [t(1, 'sent')], 'Scheduled Jan 1'],
    ['pending', t(1, 'pending'), [], 'Draft'],
  ])('%s', (_, touch, others, want) => {
    expect(touch_status_text(touch, [touch, ...others], now)).toBe(want);
  });

  it('gives a failed touch the send-trouble line', () => {
    const failed = t(1, 'failed', { last_error: 'connection timed out', attempts: 2, retry_after: at(15, 13) });
    expect(touch_status_text(failed, [failed], now)).toMatch(/^Not sent yet \(attempt 2\): .*Retrying on its own, next try/);
  });
});

describe('ready buyers and ended sequences', () => {
  const agents = [
    { id: 'ag1', emails: ['Anna@Acme.test'] },
    { id: 'ag2', emails: [] },
  ];
  const lead = { email: 'anna@acme.test', status: 'new', agent_id: null, replied_at: 0, outcome: '' };

  it.each([
    ['owned by address, in any case', {}, 'ag1', true],
    ['owned by its agent id', { agent_id: 'ag2' }, 'ag2', true],
    ["another agent's", {}, 'ag2', false],
    ['in a sequence', { status: 'in_sequence' }, 'ag1', false],
    ['bounced', { status: 'bounced' }, 'ag1', false],
    ['replied before', { replied_at: 5 }, 'ag1', false],
    ['never to contact again', { outcome: 'not_interested' }, 'ag1', false],
    ['archived', { outcome: 'archived' }, 'ag1', false],
    ['not now', { outcome: 'not_now' }, 'ag1', true],
  ])('%s: %j for %s is ready: %j', (_, over, agent, want) => {
    expect(is_ready_lead({ ...lead, ...over }, agent, agents)).toBe(want);
  });

  it.each([
    [{ status: 'done', outcome: '' }, null, true, true],
    [{ status: 'done', outcome: 'lost' }, null, false, false],
    [{ status: 'done', outcome: '' }, { replied_at: 9 }, false, false],
    [{ status: 'stopped', outcome: '' }, { replied_at: 0 }, false, true],
    [{ status: 'active', outcome: '' }, null, false, false],
  ])('%j with lead %j: spent %j, closed without an answer %j', (seq, l, spent, closed) => {
    expect([is_spent(seq, l), is_closed_without_answer(seq, l)]).toEqual([spent, closed]);
  });

  it('sets a chase at nine in the morning, that many days on', () => {
    expect(chase_time(3, Date.UTC(2026, 0, 15, 23, 59))).toBe(Date.UTC(2026, 0, 18, 9) / 1000);
    expect(chase_time(365, now)).toBe(Date.UTC(2027, 0, 15, 9) / 1000);
  });
});

describe('Draft all and Start all reports', () => {
  it.each([
    ['Olive agent', 1, 'Nothing to draft. Olive agent has no emails written yet, so its 1 waiting buyer cannot be written to. Open Tuning and let Aide write them.'],
    [' ', 3, 'Nothing to draft. This agent has no emails written yet, so its 3 waiting buyers cannot be written to. Open Tuning and let Aide write them.'],
    ['Olive agent', 0, 'Every buyer Olive agent found already has a sequence.'],
  ])('nothing to draft for %j with %j waiting', (agent, w, want) => {
    expect(nothing_to_draft_text(agent, w, 'Aide')).toBe(want);
  });

  it.each([
    [{ drafted: 1, failed: 0, personalised: 0, no_playbook: 0, hook_skipped: 0 }, 'ok', 'Drafted 1 sequence. Review in Conversations, or hit ▶ Start all.'],
    [
      { drafted: 3, failed: 1, personalised: 2, no_playbook: 2, hook_skipped: 1 },
      'err',
      "Drafted 3 sequences · 1 failed · 2 personalised from Aide's research, in French · 2 skipped (no emails written for them yet) · 1 skipped (no line about them could be sourced from their own website, so nothing is written to them). Review in Conversations, or hit ▶ Start all.",
    ],
    [{ drafted: 0, failed: 0, personalised: 0, no_playbook: 0, hook_skipped: 2 }, 'ok', 'Drafted 0 sequences · 2 skipped (no line about them could be sourced from their own website, so nothing is written to them). Review in Conversations, or hit ▶ Start all.'],
  ])('Draft all of %j', (counts, kind, text) => {
    expect(draft_all_summary(counts, 'Aide', 'French')).toEqual({ kind, text });
  });

  const started = (v: number) =>
    `Started ${v} sequence${v === 1 ? '' : 's'}, touch 1 goes out shortly from each agent's own outreach inbox, the rest on schedule, and each stops the moment its lead replies.`;
  it.each([
    [{ started: 2, held: 1, failed: 0, first_error: '' }, started(2) + " 1 held back: it mentions a figure, price or link not in Aide's facts. Open it and press Start to see what."],
    [{ started: 1, held: 2, failed: 1, first_error: 'No sending inbox.' }, started(1) + " 2 held back: they mention a figure, price or link not in Aide's facts. Open each and press Start to see what. (1 couldn't start: No sending inbox.)"],
    [{ started: 0, held: 0, failed: 2, first_error: 'No sending inbox.' }, 'No sending inbox.'],
    [{ started: 0, held: 1, failed: 0, first_error: '' }, "Couldn't start the sequences."],
  ])('Start all of %j', (counts, want) => {
    expect(start_all_text(counts, 'Aide')).toBe(want);
  });

  it('names the held facts and the sending mailbox', () => {
    const findings = [{ text: '€4.50' }, { text: 'sales@other.test' }];
    expect(all_held_text(3, 'Aide')).toBe("All 3 drafts mention a figure, price or link that is not in Aide's facts. Open each one, check it, and press Start.");
    expect(held_start_text('Anna', findings, 'Aide')).toBe(
      'Held: the emails to Anna mention "€4.50", "sales@other.test", which is not in Aide\'s facts. Open the draft to check it.',
    );
    expect(held_card_text(findings, 'Aide')).toBe(
      'These emails mention something that is not in Aide\'s facts: "€4.50", "sales@other.test". Edit the email, or add the fact to the agent\'s brief, then press Start again.',
    );
    expect([live_text('Anna', 'sam@press.test'), live_text('Anna', '')]).toEqual([
      'Live. Touch 1 to Anna goes out shortly from sam@press.test, the rest on schedule. It stops itself the moment they reply.',
      'Live. Touch 1 to Anna goes out shortly, the rest on schedule. It stops itself the moment they reply.',
    ]);
  });
});
