// The Outreach tab's list: groups of replies and of sequences in flight, paging, the replies
// line, the first-run text, and the bulk actions' qualification and reports.
import { describe, expect, it } from 'vitest';
import {
  bulk_summary,
  first_run_text,
  kept_open,
  kept_ticks,
  list_items,
  memo_items,
  page_slice,
  qualifies,
  replies_line,
  reply_group,
  rewrite_failure,
  selection_idle,
  showing_text,
  type BulkAction,
  type ListLead,
  type ListSequence,
} from '../src/outreach/conversations';

const NOW = 1_800_000_000;
const DAY = 86_400;
let next_id = 1;
const seq = (over: Partial<ListSequence> = {}): ListSequence => {
  const id = next_id++;
  return { id, lead_id: id, status: 'active', outcome: null, answered_at: null, runs: 1, touches: [], ...over };
};
const no_leads = new Map<number, ListLead>();

describe('groups', () => {
  it.each([
    ['no answer', seq({ status: 'replied' }), null, 'todo'],
    ['answered exactly 5 days ago', seq({ status: 'replied', answered_at: NOW - 5 * DAY }), null, 'quiet'],
    ['answered 4 days ago', seq({ status: 'replied', answered_at: NOW - 4 * DAY }), null, 'answered'],
    ['interested, chase due', seq({ status: 'replied', outcome: 'interested' }), NOW, 'due'],
    ['not now, chase due', seq({ status: 'replied', outcome: 'not_now' }), NOW - 1, 'due'],
    ['interested, chase ahead', seq({ status: 'replied', outcome: 'interested' }), NOW + 1, 'interested'],
    ['not now', seq({ status: 'replied', outcome: 'not_now' }), null, 'not_now'],
    ['won', seq({ status: 'replied', outcome: 'won' }), null, 'settled'],
    ['lost', seq({ status: 'replied', outcome: 'lost' }), null, 'settled'],
    ['archived', seq({ status: 'replied', outcome: 'archived' }), null, 'closed'],
    ['never again', seq({ status: 'replied', outcome: 'not_interested' }), NOW - 1, 'closed'],
  ])('%s', (_, s, chase, want) => {
    expect(reply_group(s, { id: s.lead_id, follow_up_at: chase }, NOW)).toBe(want);
  });

  it('lists a due chase once, replies first, then flights in their order, then the spent ones', () => {
    const due = seq({ status: 'replied', outcome: 'interested' });
    const list = [
      seq({ status: 'stopped' }),
      seq({ status: 'done', runs: 2 }),
      seq({ status: 'paused' }),
      seq({ status: 'done', runs: 1 }),
      seq({ status: 'active' }),
      due,
      seq({ status: 'bounced' }),
      seq({ status: 'draft' }),
      seq({ status: 'done', outcome: 'won' }),
    ];
    const leads = new Map<number, ListLead>([[due.lead_id, { id: due.lead_id, follow_up_at: NOW - 10 }]]);
    const items = list_items(list, leads, NOW);
    expect(items.map((i) => [i.kind, i.title])).toEqual([
      ['reply', 'A chase you set is due'],
      ['flight', 'Written, waiting for you to start them'],
      ['flight', 'Bounced, the address is dead'],
      ['flight', 'Sending now, nothing needed from you'],
      ['flight', 'Paused by you'],
      ['flight', 'Stopped'],
      ['flight', 'Done'],
      ['flight', 'Finished every touch, nobody answered'],
      ['flight', 'Wrote twice, nobody answered'],
    ]);
    expect(items.filter((i) => i.sequence === due)).toHaveLength(1);
  });

  it('does not count a done sequence as spent when its lead replied', () => {
    const s = seq({ status: 'done' });
    const items = list_items([s], new Map([[s.lead_id, { id: s.lead_id, replied_at: 5 }]]), NOW);
    expect(items[0].title).toBe('Done');
  });

  it('computes the items once per change of the lists', () => {
    const items = memo_items<ListSequence>();
    const list = [seq()];
    const leads: ListLead[] = [];
    const a = items(list, leads, NOW);
    expect(items(list, leads, NOW)).toBe(a);
    expect(items([...list], leads, NOW)).not.toBe(a);
  });
});

describe('the list', () => {
  const many = Array.from({ length: 26 }, () => seq());
  const items = list_items(many, no_leads, NOW);

  it('pages 26 items as two pages, the second showing 26–26 of 26', () => {
    const p2 = page_slice(items, 2);
    expect([p2.pages, p2.rows.length, showing_text(p2.first, p2.last, items.length)]).toEqual([2, 1, 'Showing 26–26 of 26']);
    expect(page_slice(items, 9).page).toBe(2);
  });

  it('closes the open conversation and drops ticks that left the list', () => {
    const left = items.slice(1);
    expect(kept_open(items[0].sequence.id, left)).toBeNull();
    expect(kept_open(items[1].sequence.id, left)).toBe(items[1].sequence.id);
    expect([...kept_ticks(new Set([items[0].sequence.id, items[1].sequence.id]), left)]).toEqual([items[1].sequence.id]);
  });

  it.each([
    [1, 0, 0, true, 1, 'reply is waiting on your decision', 'Their sequences have already stopped, so nothing goes out while you think.'],
    [2, 1, 0, true, 2, 'replies are waiting on your decision', 'Their sequences have already stopped, so nothing goes out while you think. 1 chase you set is also due.'],
    [1, 3, 0, true, 1, 'reply is waiting on your decision', 'Their sequences have already stopped, so nothing goes out while you think. 3 chases you set are also due.'],
    [0, 1, 0, true, 1, 'chase is due', 'Every reply has a decision. Nothing was sent, that is the point of a reminder.'],
    [0, 2, 0, true, 2, 'chases are due', 'Every reply has a decision. Nothing was sent, that is the point of a reminder.'],
    [0, 0, 2, false, null, 'Every reply has a decision.', '2 marked interested. Draft the hand-off when you are ready.'],
    [0, 0, 0, false, null, 'Every reply has a decision.', 'Nothing is waiting on you here.'],
  ])('replies line for w=%i c=%i k=%i', (w, c, k, urgent, count, lead, text) => {
    expect(replies_line(w, c, k)).toEqual({ urgent, count, lead, text });
  });

  it('names the playbook length in the first-run text', () => {
    expect(first_run_text('Tavi', 3)).toContain('writes the full 3-touch for every buyer waiting');
    expect(first_run_text('Tavi', null)).toContain('writes the full sequence for every buyer waiting');
    expect(first_run_text('Tavi', 0)).toContain('writes the full sequence for every buyer waiting');
  });

  it('offers the drafts alone only when the items are mixed', () => {
    const drafts = list_items([seq({ status: 'draft' }), seq({ status: 'draft' })], no_leads, NOW);
    expect(selection_idle(drafts).select_drafts).toBeNull();
    expect(selection_idle([...drafts, ...items.slice(0, 1)]).select_drafts).toBe('Select the 2 drafts');
  });
});

describe('bulk actions', () => {
  const sent = [{ status: 'sent', sent_at: 1 }];
  const cases: [string, ListSequence, BulkAction[]][] = [
    ['active', seq({ status: 'active' }), ['pause', 'stop', 'delete', 'never']],
    ['paused', seq({ status: 'paused' }), ['resume', 'stop', 'delete', 'never']],
    ['unsent draft', seq({ status: 'draft' }), ['delete', 'rewrite', 'move', 'never']],
    ['draft with a sent touch', seq({ status: 'draft', touches: sent }), ['delete', 'move', 'never']],
    ['stopped', seq({ status: 'stopped' }), ['delete', 'move', 'never']],
    ['done', seq({ status: 'done' }), ['delete', 'move', 'never']],
    ['replied', seq({ status: 'replied' }), ['delete', 'never']],
  ];
  const all: BulkAction[] = ['pause', 'resume', 'stop', 'delete', 'rewrite', 'move', 'never'];
  it.each(cases)('qualifies a %s sequence', (_, s, want) => {
    expect(all.filter((a) => qualifies(a, s))).toEqual(want);
  });

  it('reports what was left alone and what failed', () => {
    expect(bulk_summary('pause', { ticked: 3, qualifying: 1, done: 1, failed: 0, first_failure: '' })).toEqual({
      kind: 'ok',
      text: 'Paused 1. 2 left alone (not sending).',
    });
    expect(bulk_summary('delete', { ticked: 3, qualifying: 3, done: 2, failed: 1, first_failure: 'Error: gone' })).toEqual({
      kind: 'err',
      text: 'Deleted 2. Nothing more will be sent to them, and anybody already written to stays off the ready-to-write list. 1 could not be done: gone.',
    });
    expect(
      bulk_summary('move', { ticked: 2, qualifying: 1, done: 1, failed: 0, first_failure: '' }, { agent_name: null }).text,
    ).toBe(
      'Moved 1 to the other agent. Their unsent drafts were discarded, so press Draft all there to write them in its voice. 1 left alone (sending or paused, so it stays with its agent).',
    );
  });

  it('counts a rewrite that did not write as a failure with its reason', () => {
    expect([rewrite_failure('written'), rewrite_failure('no_research'), rewrite_failure('unchanged')]).toEqual([
      null,
      'no research to write from',
      'the writer did not answer',
    ]);
    expect(
      bulk_summary('rewrite', { ticked: 2, qualifying: 2, done: 1, failed: 1, first_failure: 'no research to write from' }, { language: 'French' })
        .text,
    ).toBe('Rewrote 1 draft in French. Read them before you start them; nothing was sent. 1 could not be done: no research to write from.');
  });
});
