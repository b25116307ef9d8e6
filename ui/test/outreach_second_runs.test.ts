// Second runs and re-planning: who is past the six-week wait, the two copied touches, the
// repeats warning, parking, and the batches panel's counts and texts.
import { describe, expect, it } from 'vitest';
import type { TouchIn } from '../src/bridge/records';
import {
  awaiting_title,
  batch_counts,
  closed_items,
  closed_text,
  running_text,
  ticks_after_load,
  type BatchItemLike,
  type BatchLike,
} from '../src/outreach/batches';
import {
  example_note,
  holds_hook,
  panel_open_text,
  park_until,
  repeats,
  repeats_text,
  replan_pathway,
  second_run_copy,
  second_runs_written_text,
  split_second_runs,
} from '../src/outreach/second_runs';
import { weeks_since } from '../src/outreach/writer_prompts';

const NOW = 1_800_000_000;
const DAY = 86_400;
const spent = (last_sent: number | null, runs = 1) => ({
  status: 'done',
  outcome: null,
  runs,
  touches: last_sent === null ? [{ status: 'stopped' }] : [{ status: 'sent', sent_at: last_sent - DAY }, { status: 'sent', sent_at: last_sent }],
});

describe('second runs', () => {
  it('waits more than 42 days after the last sent touch', () => {
    const split = split_second_runs(
      [spent(NOW - 42 * DAY), spent(NOW - 42 * DAY - 1), spent(null), spent(NOW - 100 * DAY, 2)],
      NOW,
      () => true,
    );
    expect([split.ready.length, split.too_recent, split.without_copy]).toEqual([1, 2, 0]);
  });

  it('counts eligible ones without copy apart from the ready ones', () => {
    const old = [spent(NOW - 60 * DAY), spent(NOW - 60 * DAY)];
    const split = split_second_runs(old, NOW, (s) => s === old[0]);
    expect([split.ready, split.too_recent, split.without_copy]).toEqual([[old[0]], 0, 1]);
    expect(panel_open_text(1, 2, 1)).toBe(
      '1 ready for a second run, 2 heard from you less than six weeks ago and wait, 1 have no agent copy to write from.',
    );
    expect(panel_open_text(3, 0, 0)).toBe('3 ready for a second run.');
  });

  it('copies the first two emails on days 0 and 6', () => {
    const copy: TouchIn[] = [3, 1, 2].map((step) => ({ step, day_offset: step * 4, subject: `S${step}`, body: `B${step}` }));
    expect(second_run_copy(copy)).toEqual([
      { step: 1, day_offset: 0, subject: 'S1', body: 'B1' },
      { step: 2, day_offset: 6, subject: 'S2', body: 'B2' },
    ]);
    expect(example_note(false)).toBe("(the agent's own copy, shortened; no AI available for a fresh opener)");
  });

  it('refuses a copy that still holds the hook marker', () => {
    expect(holds_hook([{ body: 'Hi {HOOK}' }, { body: 'plain' }])).toBe(true);
    expect(holds_hook([{ body: 'plain' }])).toBe(false);
  });

  it.each([
    [NOW - 10 * DAY, 1],
    [NOW - 10 * 7 * DAY - 4 * DAY, 11],
    [NOW - 10 * 7 * DAY - 3 * DAY, 10],
    [NOW, 1],
  ])('weeks since %i is %i', (last, want) => {
    expect(weeks_since(last, NOW)).toBe(want);
  });

  it('falls back to the one other pathway all the agent templates share', () => {
    expect(replan_pathway('retail', [{ pathway_key: 'retail' }, { pathway_key: 'horeca' }])).toBe('retail');
    expect(replan_pathway('retail', [{ pathway_key: 'horeca' }, { pathway_key: 'horeca' }])).toBe('horeca');
    expect(replan_pathway('retail', [{ pathway_key: 'horeca' }, { pathway_key: 'deli' }])).toBe('retail');
  });

  it('counts word-for-word repeats and says is or are', () => {
    const s = { status: 'done', outcome: null, touches: [{ status: 'sent', body: ' Hello there ' }, { status: 'stopped', body: 'Later' }] };
    expect(repeats([{ body: 'Hello there' }, { body: 'Later' }], s)).toBe(1);
    expect([repeats_text(1), repeats_text(2)]).toEqual([
      '⚠ 1 of these is word-for-word what they already ignored.',
      '⚠ 2 of these are word-for-word what they already ignored.',
    ]);
  });

  it('parks for exactly 182 days from now, not at 09:00', () => {
    expect(park_until(NOW)).toBe(NOW + 182 * 86_400);
  });

  it('reports the written runs', () => {
    expect(second_runs_written_text(1, 0).text).toMatch(/^Second run written for 1 buyer\. Nothing has gone out/);
    expect(second_runs_written_text(2, 1)).toMatchObject({ kind: 'err', text: expect.stringMatching(/^Second run written for 2 buyers, 1 could not be written\. /) });
  });
});

describe('batches', () => {
  const item = (draft_id: number, state: string, over: Partial<BatchItemLike> = {}): BatchItemLike => ({
    draft_id,
    state,
    reason: null,
    recipient: `r${draft_id}@x.test`,
    subject: 'S',
    first_line: null,
    mailbox: null,
    sent_at: null,
    bounced_at: null,
    ...over,
  });
  const batch = (state: string, items: BatchItemLike[], over: Partial<BatchLike> = {}): BatchLike => ({
    id: 7,
    label: 'Spring samples',
    state,
    max_per_day: 20,
    requested_by: null,
    approved_at: null,
    next_send_at: null,
    items,
    ...over,
  });

  it('asks for one email, or several', () => {
    expect(awaiting_title(batch('awaiting', [item(1, 'pending')]))).toBe('Your AI asks to send 1 email: Spring samples');
    expect(awaiting_title(batch('awaiting', [item(1, 'pending'), item(2, 'pending')], { requested_by: 'Claude' }))).toBe(
      'Claude asks to send 2 emails: Spring samples',
    );
  });

  it('counts each state', () => {
    const b = batch('approved', [item(1, 'sent'), item(2, 'skipped'), item(3, 'pending'), item(4, 'pending'), item(5, 'dropped')]);
    expect(batch_counts(b)).toEqual({ sent: 1, skipped: 1, waiting: 2, dropped: 1 });
  });

  it.each([
    ['finished without dropped items', batch('done', [item(1, 'sent'), item(2, 'skipped')]), 'Finished: Spring samples. 1 sent, 1 skipped. '],
    ['finished with dropped items', batch('done', [item(1, 'sent'), item(2, 'skipped'), item(3, 'dropped')]), 'Finished: Spring samples. 1 sent, 1 skipped, 1 not sent. '],
    ['cancelled', batch('cancelled', [item(1, 'dropped')]), 'Cancelled: Spring samples. 0 sent, 0 skipped, 1 not sent. '],
  ])('%s', (_, b, want) => {
    expect(closed_text(b)).toBe(want);
  });

  it('says when the next send is, only for an approved batch with waiting items', () => {
    const at = Date.UTC(2026, 0, 15, 10, 5) / 1000; // a Thursday
    const approved = batch('approved', [item(1, 'pending')], { next_send_at: at, approved_at: at });
    expect(running_text(approved)).toBe('0 sent, 0 skipped, 1 waiting. Next around Thu 10:05 AM. Approved Thu 10:05 AM.');
    expect(running_text({ ...approved, state: 'paused' })).toBe('0 sent, 0 skipped, 1 waiting.  Approved Thu 10:05 AM.');
  });

  it('lists what was not sent, a bounce with its own reason', () => {
    const b = batch('done', [item(1, 'sent'), item(2, 'sent', { bounced_at: 5 }), item(3, 'skipped', { reason: 'on the do-not-contact list' })]);
    expect(closed_items(b)).toEqual([
      { recipient: 'r2@x.test', why: 'bounced; now on the do-not-contact list' },
      { recipient: 'r3@x.test', why: 'on the do-not-contact list' },
    ]);
  });

  it('ticks a new awaiting batch once and keeps the ticks after', () => {
    const b = batch('awaiting', [item(1, 'pending'), item(2, 'pending'), item(3, 'dropped')]);
    const first = ticks_after_load([b], new Map());
    expect([...(first.get(7) ?? [])]).toEqual([1, 2]);
    const unticked = new Map([[7, new Set([2])]]);
    expect([...(ticks_after_load([b], unticked).get(7) ?? [])]).toEqual([2]);
    expect(ticks_after_load([batch('approved', [item(1, 'pending')])], new Map()).size).toBe(0);
  });
});
