import { describe, expect, it, vi } from 'vitest';
import type { AutoDraftDto, ContactHistoryDto, MoxelStats, TriageDto, VoiceProfile } from '../src/bridge/records';
import { automated_sender_test } from '../src/mail/classify';
import {
  fyi_separator,
  nothing_needs_action,
  prepare_button_label,
  prepare_outcome,
  prepare_thread_text,
  prepared_map,
  reply_subject,
  todo_candidates,
  todo_strip,
  triage_map,
} from '../src/mail/todos/todo_rules';
import {
  catch_up_item,
  catch_up_request,
  followups_failed_text,
  history_addresses,
  history_line,
  join_items,
  no_mail_with,
  opportunities_request,
  opportunity_figures,
  opportunity_line,
  parse_ranking,
  scan_failed_text,
  summary_request,
  unreadable_text,
  type Opportunity,
} from '../src/assistant/opportunities/opportunity_rules';
import { edited_profile, schedule_parts, score_line, score_tile, when_words } from '../src/assistant/page/page_rules';
import { NOW, msg } from './mail_fixture';

vi.mock('../src/bridge/build_settings', async (orig) => ({
  ...(await orig<typeof import('../src/bridge/build_settings')>()),
  VENDOR_SITE: 'https://tavenodesk.test/',
}));

const date = (ts: number) => new Date(ts * 1000).toISOString().slice(0, 10);

describe('automated senders', () => {
  it.each([
    ['olivia@farm.test', 'Olivia Smith', false],
    ['silvia@farm.test', 'Silvia', false],
    ['o@farm.test', 'Octavia Reyes', false],
    ['anna@linkedin.test', 'Anna via LinkedIn', true],
    ['noreply@shop.test', 'Shop', true],
    ['do-notreply@x.test', '', true],
    ['team@x.test', 'not.monitored inbox', true],
    ['mailerdaemon@x.test', '', true],
    ['hello@tavenodesk.test', 'TavenoDesk', true],
    ['news@mail.tavenodesk.test', '', true],
    ['buyer@nottavenodesk.test', 'Buyer', false],
    ['jane@x.test', 'Jane', false],
  ])('%s %s → %s', (from_addr, name, want) => {
    expect(automated_sender_test({ from_addr, name })).toBe(want);
  });
});

describe('to-dos', () => {
  const rows = [
    msg({ id: 1, uid: 1 }),
    msg({ id: 2, uid: 2, from_addr: 'noreply@x.test' }),
    msg({ id: 3, uid: 3 }),
    msg({ id: 4, uid: 4 }),
  ];
  const base = { needs_you_shown: [rows[0]!, rows[3]!], todo_rows: rows, prepared: { '1:INBOX:3': 'drafted' }, muted: (m: { id: number }) => m.id === 4 };
  it('candidates: triage on takes the shown needs-you rows, off every to-do; drafted, automated and muted never', () => {
    expect(todo_candidates({ ...base, triage_on: true }).map((m) => m.id)).toStrictEqual([1]);
    expect(todo_candidates({ ...base, triage_on: false }).map((m) => m.id)).toStrictEqual([1]);
    expect(todo_candidates({ ...base, triage_on: false, prepared: {}, muted: () => false }).map((m) => m.id)).toStrictEqual([1, 3, 4]);
  });
  it.each([
    [true, 0, 0, '0 to-dos', ', emails you marked unread to follow up.'],
    [true, 1, 0, '1 needs you', ''],
    [true, 2, 1, '2 need you', ' · 1 FYI'],
    [true, 0, 2, '0 need you', ' · 2 FYI'],
    [false, 1, 1, '2 to-dos', ', emails you marked unread to follow up.'],
    [false, 1, 0, '1 to-do', ', emails you marked unread to follow up.'],
  ])('strip with triage %s, %i need, %i FYI', (on, need, fyi, bold, rest) => {
    expect(todo_strip(on, need, fyi)).toStrictEqual({ bold, rest });
  });
  it('separator, empty line and button texts', () => {
    expect(fyi_separator(2, false, 'TavenoDesk')).toStrictEqual({
      text: '✦ 2 FYI you can skip ▸',
      title: 'TavenoDesk thinks these are FYI: receipts, newsletters and senders you usually skip. Click to show.',
    });
    expect(fyi_separator(1, true, 'Ava').title.endsWith('Click to hide.')).toBe(true);
    expect(nothing_needs_action(1)).toBe('Nothing needs action. 1 FYI below.');
    expect([0, 1, 8].map(prepare_button_label)).toStrictEqual(['Prepare replies', 'Prepare replies (1)', 'Prepare replies (6)']);
  });
  it('thread text and reply subject', () => {
    expect(prepare_thread_text(msg({ name: '', subject: 'Olive oil' }), '  Price for 20 t?  ', '11:59 AM')).toBe(
      'From: ada@example.test\nSubject: Olive oil\nDate: 11:59 AM\n\nPrice for 20 t?',
    );
    expect(['Olive oil', 'RE: Olive oil', 're:x'].map(reply_subject)).toStrictEqual(['Re: Olive oil', 'RE: Olive oil', 're:x']);
  });
  it('only stored drafts are counted; nothing stored names the first error when asked, stays quiet when not', () => {
    expect(prepare_outcome(5, 'llm error: 503', false, 'TavenoDesk')).toStrictEqual({ kind: 'ok', text: 'TavenoDesk prepared 5 replies.' });
    expect(prepare_outcome(1, null, true, 'Ava')).toStrictEqual({ kind: 'ok', text: 'Ava prepared 1 reply.' });
    expect(prepare_outcome(0, 'Error: network error: refused', false, 'Ava')).toStrictEqual({
      kind: 'err',
      text: "Ava couldn't prepare replies just now: network error: refused",
    });
    expect(prepare_outcome(0, 'Error: network error: refused', true, 'Ava')).toBeNull();
  });
  it('triage and prepared maps skip malformed rows', () => {
    // What a faulty backend could answer, past the records' types.
    const triage_rows = (rows: unknown) => rows as TriageDto[];
    const draft_rows = (rows: unknown) => rows as AutoDraftDto[];
    expect(triage_map(triage_rows([{ id: 1, label: 'fyi', reason: 'receipt' }, { id: 2, label: 'other' }, { label: 'fyi' }, null]))).toStrictEqual({
      1: { label: 'fyi', reason: 'receipt' },
      2: { label: 'todo', reason: '' },
    });
    expect(triage_map(triage_rows('nope'))).toStrictEqual({});
    expect(
      prepared_map(
        draft_rows([
          { account_id: 1, folder: 'INBOX', uid: 7, draft_text: 'Hi', created_at: 1 },
          { account_id: 1, folder: 'INBOX', uid: 8, draft_text: ' ', created_at: 1 },
          { account_id: 1, folder: 'INBOX', draft_text: 'no uid' },
        ]),
      ),
    ).toStrictEqual({
      '1:INBOX:7': 'Hi',
    });
  });
});

describe('summary and catch-up', () => {
  it('summary prompt, with and without the user name, and the 10,000 cut', () => {
    const r = summary_request('TavenoDesk', 'Sam', 'x'.repeat(12_000));
    expect(r).toMatchObject({ feature: 'summary', temperature: 0.2, maxTokens: 900 });
    expect(r.messages[0]!.content).toBe(
      "You are TavenoDesk, Sam's email assistant. Read the ENTIRE email thread below — including the quoted/forwarded history beneath the latest message (that is the back-story). Give Sam a structured brief using EXACTLY these labels, each followed by short \"• \" bullets; omit a section only if genuinely empty:\n" +
        'Thread history: (what has happened so far, briefly, in order)\nLatest: (what the most recent message says or asks)\nTakeaways: (the key facts, numbers, dates, decisions)\n' +
        'Actions for you: (concrete next steps Sam should take)\nBe specific — use the real names, numbers and dates from the thread. Plain text, only "• " bullets and those exact labels, no other markdown.',
    );
    expect(r.messages[1]!.content).toHaveLength(10_000);
    expect(summary_request('T', '  ', '').messages[0]!.content).toContain("You are T, the reader's email assistant.");
  });
  it('catch-up items: "You wrote" for any capitals of an own address, bodies cut to 900, items joined and cut to 8,000', () => {
    const own = ['Me@Work.test'];
    expect(catch_up_item(msg({ from_addr: 'me@work.TEST', subject: 'Offer', body_text: 'a'.repeat(1000), date_ts: NOW / 1000 }), 'Ada', own, date)).toBe(
      `You wrote · 2026-01-15 · Offer\n${'a'.repeat(900)}`,
    );
    expect(catch_up_item(msg({ body_html: '<p>Hello<br>  there</p>', date_ts: NOW / 1000 }), 'Ada', own, date)).toBe('Ada wrote · 2026-01-15 · Hello\nHello there');
    expect(catch_up_item(msg({ snippet: 'just the snippet', date_ts: NOW / 1000 }), 'Ada', own, date).endsWith('\njust the snippet')).toBe(true);
    expect(join_items(['a', 'b'])).toBe('a\n\n---\n\nb');
    const r = catch_up_request('', 'Ada', 'ada@x.test', 'y'.repeat(9000));
    expect(r).toMatchObject({ feature: 'catchup', temperature: 0.2, maxTokens: 450 });
    expect(r.messages[0]!.content).toBe(
      "Summarise the user's relationship with Ada <ada@x.test> from these emails (drawn from across all their inboxes): who this person is / their company, what you two discuss, any OPEN or pending items needing a reply, and roughly when you last spoke. 4-6 short bullet points, each starting \"• \". Plain text, no markdown other than the bullet.",
    );
    expect(r.messages[1]!.content).toHaveLength(8000);
  });
});

describe('opportunities', () => {
  it('the ranking prompt with each business block and the line layout', () => {
    const lines = opportunity_line(msg({ id: 42, name: '', snippet: 's'.repeat(300), subject: 'Tins', date_ts: NOW / 1000 }), date);
    expect(lines).toBe(`[id 42] ada@example.test <ada@example.test> · last activity 2026-01-15 · Subject: Tins · ${'s'.repeat(180)}`);
    const with_brand = opportunities_request('TavenoDesk', 'Sam', 'We sell olive oil.', lines);
    expect(with_brand).toMatchObject({ feature: 'opportunities', temperature: 0.2, maxTokens: 1600 });
    expect(with_brand.messages[0]!.content).toBe(
      "You are TavenoDesk, Sam's sales assistant.\n" +
        "THE BUSINESS — what Sam sells, in their own words. Judge commercial relevance ONLY against this, and treat an enquiry for something outside it as NOT an opportunity:\n\"\"\"We sell olive oil.\"\"\"\n" +
        'Below are conversations Sam was PART OF (they replied) that then went quiet — real relationships worth reviving. Pick the ones with genuine COMMERCIAL value worth re-engaging for a sale: a prospect, a buyer/distributor/importer/retailer, a quote in progress, or a past client who could reorder. Skip purely personal, administrative, supplier, or non-commercial threads. Order by revenue potential. Return ONLY a JSON array, best first, max 12: ' +
        '[{"id": <the id number>, "name": "", "email": "", "why": "one line — who they are and the commercial angle", "action": "the single best next step to move it toward a sale", "priority": "high|medium|low"}]. If none are commercial, return []. JSON only, no prose.',
    );
    const without = opportunities_request('T', '', '  ', 'z'.repeat(10_000));
    expect(without.messages[0]!.content).toContain("You have NOT been told what the user sells.");
    expect(without.messages[0]!.content).toContain('conversations the user was PART OF');
    expect(without.messages[1]!.content).toHaveLength(9500);
  });
  const o = (over: Partial<Opportunity>): Opportunity => ({ name: '', email: '', why: '', action: '', priority: 'medium', msgId: null, ...over });
  it.each([
    ['fenced', '```JSON\n[{"id": 7, "name": "Ada", "email": "ada@x.test", "priority": "HIGH"}]\n```  ', [o({ name: 'Ada', email: 'ada@x.test', priority: 'high', msgId: 7 })]],
    ['empty list', '[]', []],
    ['not a list', '{"id": 7}', []],
    ['neither email nor id dropped; only an id kept', '[{"name": "Nobody"}, {"id": 8}]', [o({ msgId: 8 })]],
    ['priority default', '[{"email": "b@x.test", "priority": ""}]', [o({ email: 'b@x.test' })]],
    ['an id of a message the scan never sent', '[{"id": 99, "name": "Ada", "email": "ada@x.test"}]', [o({ name: 'Ada', email: 'ada@x.test' })]],
    ['unreadable', 'Here you go: [oops', null],
  ] as const)('%s', (_n, answer, want) => {
    expect(parse_ranking(answer, [7, 8])).toStrictEqual(want);
  });
  it('failure texts', () => {
    expect(unreadable_text('Ava')).toBe(
      'Ava read your conversations but its answer came back unreadable, so nothing could be ranked. Nothing is wrong with your mail. Try the scan again.',
    );
    expect(followups_failed_text('Error: database error: locked')).toBe("Couldn't read your inboxes to look for dormant conversations. database error: locked");
    expect(scan_failed_text('llm error: 401 Unauthorized', 'relay', 'Ava')).toBe("Ava couldn't reach the AI just now. Check your connection.");
    expect(scan_failed_text('Error: No CREDENTIAL stored', 'relay', 'Ava')).toBe("Ava couldn't reach the AI just now. Check your connection.");
    expect(scan_failed_text('Error: disk full', 'relay', 'Ava')).toBe("Couldn't scan for opportunities. disk full");
    expect(no_mail_with('Anna Buyer')).toBe('No mail with Anna Buyer is synced yet.');
  });
  it('figures, history line and history addresses', () => {
    const h = (over: Partial<ContactHistoryDto>): ContactHistoryDto => ({ email: '', sent_count: 1, last_sent_ts: 0, received_count: 0, last_received_ts: 0, ...over });
    const hist = {
      'a@x.test': h({ last_sent_ts: 1000, last_received_ts: 500 }),
      'b@x.test': h({ last_sent_ts: 1000, last_received_ts: 2000 }),
    };
    const list = [o({ email: 'A@x.test', priority: 'high' }), o({ email: 'b@x.test' }), o({ email: 'c@x.test' })];
    expect(opportunity_figures(list, hist)).toStrictEqual({ worth: 3, high: 1, unanswered: 1 });
    expect(history_line(h({ last_sent_ts: 86_400, sent_count: 3 }), date)).toBe('You last wrote to them on 1970-01-02, 3 messages in all.');
    expect(history_line(h({ last_sent_ts: 86_400, last_received_ts: 172_800 }), date)).toBe(
      'You last wrote to them on 1970-01-02. They answered after that, on 1970-01-03.',
    );
    expect(history_line(h({}), date)).toBeNull();
    expect(history_addresses(list, [' Lead@X.test', 'a@x.test'])).toStrictEqual(['lead@x.test', 'a@x.test', 'b@x.test', 'c@x.test']);
  });
});

describe('assistant page figures', () => {
  const stats = (over: Partial<MoxelStats>): MoxelStats => ({ drafts: 12, edited: 4, recent_score: 7.25, prev_score: 6.1, avg_score: 6.9, target_score: 6, ...over });
  it('score tile and line', () => {
    expect(score_tile(stats({ drafts: 0 }))).toBeNull();
    expect(score_line(stats({ drafts: 0 }), String)).toBeNull();
    expect(score_tile(stats({}))).toStrictEqual({ score: '7.3/10', arrow: '▲' });
    expect(score_tile(stats({ prev_score: 0 }))!.arrow).toBe('');
    expect(score_tile(stats({ recent_score: 5, prev_score: 6 }))!.arrow).toBe('▼');
    expect(score_line(stats({ prev_score: 0 }), String)!.trend).toBe('');
    const at = score_line(stats({ recent_score: 6, prev_score: 6 }), String)!;
    expect(at).toMatchObject({ below: false, trend: '· up from 6.0', target: 'Clearing his 6/10 target ✓', fill: 60 });
    expect(score_line(stats({ recent_score: 5.5 }), String)).toMatchObject({
      below: true,
      trend: '· down from 6.1',
      totals: ' · 6.9 all-time · 12 graded, 4 edited. ',
      target: 'Below his 6/10 target. He re-learns from your edits to close the gap.',
    });
  });
  it('learning dates count whole days since the moment', () => {
    const now = Date.UTC(2026, 0, 15, 8, 0);
    expect(when_words(now - 9 * 3_600_000, now)).toBe('today, Wednesday 14 January');
    expect(when_words(now - 30 * 3_600_000, now)).toBe('yesterday, Wednesday 14 January');
    expect(when_words(now - 50 * 3_600_000, now)).toBe('Tuesday 13 January');
    expect(when_words(0, now)).toBe('not yet on this computer');
  });
  it('schedule line: learning on names the fact capture, off does not', () => {
    const now = Date.UTC(2026, 0, 15, 8, 0);
    const text = (p: { text: string }[]) => p.map((x) => x.text).join('');
    expect(text(schedule_parts({ autolearn: true, trained_at: now - 3_600_000, facts_at: now - 3_600_000, facts_count: 3, now }))).toBe(
      'On its own: once a day, whenever TavenoDesk is open. Last run today, Thursday 15 January. Facts from your mail are read on the same daily clock, last today, Thursday 15 January (3 new that day).',
    );
    expect(text(schedule_parts({ autolearn: true, trained_at: null, facts_at: 0, facts_count: 0, now }))).toBe(
      'On its own: once a day, whenever TavenoDesk is open. Last run not yet on this computer. Facts from your mail are read on the same daily clock, last not yet on this computer.',
    );
    const off = text(schedule_parts({ autolearn: false, trained_at: null, facts_at: now, facts_count: 3, now }));
    expect(off).toBe('Daily learning is switched off, so this only happens when you press the button. Last run not yet on this computer.');
  });
  it('saving edits keeps the examples, the count and the learning time', () => {
    const p: VoiceProfile = { style: 'old', guidelines: ['x'], examples: [{ to: 'a', subject: 's', body: 'b' }], count: 40, trained_at: 5 };
    expect(edited_profile(p, '  Short and warm. ', 'Keep it short\n\n  Warm but direct  \n')).toStrictEqual({
      ...p,
      style: 'Short and warm.',
      guidelines: ['Keep it short', 'Warm but direct'],
    });
  });
});
