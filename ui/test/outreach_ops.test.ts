// Draft all, Start all, starting one, rewriting, outcomes, chases, the sending switch and the
// writer's language against the stand-in bridge. TZ is UTC and LANG en_US in the test run.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LeadDto, SequenceDto, TouchDto } from '../src/bridge/records';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { reset_seams } from '../src/shell/seams';
import { reset_shell_state } from '../src/shell/state';
import { agents } from '../src/agents/state';
import {
  draft_all,
  redraft_held,
  rewrite_draft,
  set_chase,
  set_outcome,
  start_all,
  start_sequence,
  toggle_agent_sending,
  exact_day_time,
} from '../src/outreach/sequences';
import * as os from '../src/outreach/state';
import { leads, sequences } from '../src/outreach/store';
import { load_agent_languages, save_agent_language, write_lead_sequence } from '../src/outreach/writer';
import { drive as drive_clock } from './drive';
import { install_stand_in, not_available, not_available_text, type StandIn } from './stand_in';
import { agent_card, lead as base_lead, sequence, template, touch as base_touch } from '../screens/outreach_fixtures.mjs';

const toasts: [string, string][] = [];
vi.mock('../src/shell/navigation', async (original) => ({
  ...(await original<typeof import('../src/shell/navigation')>()),
  show_toast: (kind: string, text: string) => void toasts.push([kind, text]),
}));

const AGENT = agent_card({ languages: ['fr'] });
const lead = (id: number, email: string, over: Partial<LeadDto> = {}) => base_lead(id, { email, ...over });
const tpl = (step: number, day: number, body = 'Dear {{first_name}},\nWe press oil.\nBest,\nSam') =>
  template(step, { day_offset: day, subject: `about ${step}`, body });
const touch = (id: number, step: number, over: Partial<TouchDto> = {}) =>
  base_touch(id, step, { day_offset: [0, 1, 8, 19][step], subject: `s${step}`, body: 'Dear Ann,\nWe press oil.\nBest,\nSam', ...over });
const seq = (id: number, lead_id: number, over: Partial<SequenceDto> = {}) =>
  sequence(id, {
    lead_id,
    lead_name: `Lead ${lead_id}`,
    lead_email: `l${lead_id}@shop.test`,
    lead_company: '',
    touches: [touch(id * 10 + 1, 1), touch(id * 10 + 2, 2), touch(id * 10 + 3, 3)],
    ...over,
  });

let bridge: StandIn;
let clock: ManualClock;
let settings: Record<string, string>;
const base_handlers = () => ({
  get_setting: ({ key }: Record<string, unknown>) => settings[key as string] ?? null,
  set_setting: ({ key, value }: Record<string, unknown>) => void (settings[key as string] = value as string),
  list_sequences: () => sequences.value,
  list_leads: () => leads.value,
  list_signatures: () => [],
  ai_has_key: () => true,
});
beforeEach(() => {
  reset_shell_state();
  reset_seams();
  os.reset_outreach_state();
  toasts.length = 0;
  settings = { full_name: 'Sam Diaz' };
  clock = new ManualClock(Date.UTC(2026, 0, 15, 8)); // a Thursday
  install_clock(clock);
  agents.value = [AGENT];
  leads.value = [];
  sequences.value = [];
});
afterEach(() => {
  bridge?.uninstall();
  install_clock(system_clock);
  agents.value = null;
});
const drive = <T>(p: Promise<T>) => drive_clock(clock, p);
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('Draft all', () => {
  it('nothing ready with a playbook names the waiting buyers', async () => {
    bridge = install_stand_in(base_handlers());
    leads.value = [lead(1, 'a@x.test'), lead(2, 'b@x.test')];
    await drive(draft_all('a1'));
    expect(toasts).toEqual([
      ['ok', 'Nothing to draft. Harbour Oils has no emails written yet, so its 2 waiting buyers cannot be written to. Open Tuning and let TavenoDesk write them.'],
    ]);
    expect(calls('create_sequence')).toEqual([]);
  });

  it('personalises a researched lead, copies the playbook for the other, adds the opt-out once, counts a failure', async () => {
    os.templates.value = [tpl(1, 1), tpl(2, 8)];
    os.opt_out.value = 'Reply stop to opt out.';
    leads.value = [
      lead(1, 'anna@deli.test', { name: 'Anna Ruiz', agent_fit: 'Sells oils from small presses.' }),
      lead(2, 'na@harvest.test', { name: 'N/A', company: 'Harvest Foods Ltd (UK) - Wholesale' }),
      lead(3, 'c@fail.test'),
      lead(4, 'd@done.test', { status: 'in_sequence' }),
    ];
    const answer = JSON.stringify([
      { subject: 'oils', body: 'Dear {{first_name}},\n\nI am Sam at Harbour Oils. We press oil.\n\nBest,\nSam' },
      { subject: 'two', body: 'Dear {{first_name}},\n\nOne more thing.\n\nBest,\nSam' },
    ]);
    bridge = install_stand_in({
      ...base_handlers(),
      ai_chat: () => ({ text: answer }),
      create_sequence: ({ leadId }: Record<string, unknown>) => (leadId === 3 ? Promise.reject('Error: store busy') : 77),
    });
    const seen: (string | null)[] = [];
    const stop = os.drafting.subscribe((v) => seen.push(v));
    await drive(draft_all('a1'));
    stop();
    expect(seen).toContain('Drafting 1 of 3 in French, TavenoDesk is writing to anna@deli.test…');
    expect(seen).toContain('Drafting 2 of 3…');
    const made = calls('create_sequence') as { leadId: number; touches: { step: number; day_offset: number; body: string }[] }[];
    expect(made.map((c) => c.leadId)).toEqual([1, 2, 3]);
    expect(made[0].touches[0].body).toBe('Dear Anna,\n\nI am Sam at Harbour Oils. We press oil.\n\nBest,\nSam\n\nReply stop to opt out.');
    expect(made[0].touches.map((t) => [t.step, t.day_offset])).toEqual([
      [1, 1],
      [2, 8],
    ]);
    expect(made[1].touches[0].body.split('\n')[0]).toBe('Hello team,');
    expect(made[1].touches[1].body.endsWith('Reply stop to opt out.')).toBe(false);
    expect(leads.value.map((l) => l.status)).toEqual(['in_sequence', 'in_sequence', 'new', 'in_sequence']);
    expect(toasts).toEqual([
      ['err', "Drafted 2 sequences · 1 failed · 1 personalised from TavenoDesk's research, in French. Review in Conversations, or hit ▶ Start all."],
    ]);
    expect(os.drafting.value).toBeNull();
  });

  it('a hook playbook skips free-mail buyers and writes nothing to them', async () => {
    os.templates.value = [tpl(1, 1, 'Dear {{first_name}},\n{HOOK}\nBest,\nSam')];
    settings['agent_hook_rule:a1'] = 'Name one product they list.';
    leads.value = [lead(1, 'ann@gmail.com', { agent_fit: 'Lists 40 oils.' })];
    bridge = install_stand_in({ ...base_handlers(), ai_chat: () => ({ text: 'x' }) });
    await drive(draft_all('a1'));
    expect(calls('ai_chat')).toEqual([]);
    expect(calls('create_sequence')).toEqual([]);
    expect(toasts[0][1]).toBe(
      'Drafted 0 sequences · 1 skipped (no line about them could be sourced from their own website, so nothing is written to them). Review in Conversations, or hit ▶ Start all.',
    );
  });
});

describe('starting', () => {
  const held_body = 'Dear Ann,\nOur tins are €4.50 each.\nBest,\nSam';

  it('Start all holds one of three and starts two with one time per pending touch', async () => {
    leads.value = [lead(1, 'l1@shop.test'), lead(2, 'l2@shop.test', { country: 'United Kingdom' }), lead(3, 'l3@shop.test')];
    sequences.value = [
      seq(1, 1),
      seq(2, 2, { touches: [touch(21, 1, { status: 'sent' }), touch(22, 2), touch(23, 3)] }),
      seq(3, 3, { touches: [touch(31, 1, { body: held_body })] }),
    ];
    bridge = install_stand_in({ ...base_handlers(), activate_sequence: () => null });
    await drive(start_all('a1'));
    const started = calls('activate_sequence') as { seqId: number; sendAts: number[] }[];
    expect(started.map((c) => [c.seqId, c.sendAts.length])).toEqual([
      [1, 3],
      [2, 2],
    ]);
    // The UK buyer's touches fall inside 09:00–16:00 UK time on weekdays.
    for (const t of started[1].sendAts) {
      const d = new Date(t * 1000);
      expect(d.getUTCHours()).toBeGreaterThanOrEqual(9);
      expect(d.getUTCHours()).toBeLessThan(16);
      expect([1, 2, 3, 4, 5]).toContain(d.getUTCDay());
    }
    expect(toasts).toEqual([
      [
        'ok',
        "Started 2 sequences, touch 1 goes out shortly from each agent's own outreach inbox, the rest on schedule, and each stops the moment its lead replies. 1 held back: it mentions a figure, price or link not in TavenoDesk's facts. Open it and press Start to see what.",
      ],
    ]);
  });

  it('with activation not built nothing starts and the first error is the text', async () => {
    sequences.value = [seq(1, 1)];
    bridge = install_stand_in({ ...base_handlers(), activate_sequence: not_available('activate_sequence') });
    await drive(start_all('a1'));
    expect(toasts).toEqual([['err', not_available_text('activate_sequence')]]);
  });

  it('a held start names its finding; "start anyway" skips the check', async () => {
    leads.value = [lead(1, 'l1@shop.test')];
    const s = seq(1, 1, { touches: [touch(11, 1, { body: held_body })] });
    sequences.value = [s];
    bridge = install_stand_in({ ...base_handlers(), activate_sequence: () => null });
    await drive(start_sequence(s));
    expect(calls('activate_sequence')).toEqual([]);
    expect(os.held_starts.value[1].map((f) => f.text)).toEqual(['€4.50']);
    expect(toasts.pop()).toEqual([
      'err',
      'Held: the emails to Lead 1 mention "€4.50", which is not in TavenoDesk\'s facts. Open the draft to check it.',
    ]);
    settings['outreach_from:a1'] = 'sales@harbour.test';
    await drive(start_sequence(s, true));
    expect(calls('activate_sequence')).toHaveLength(1);
    expect(bridge.names().filter((n) => n === 'list_signatures')).toHaveLength(1);
    expect(os.held_starts.value[1]).toBeUndefined();
    expect(toasts.pop()).toEqual([
      'ok',
      'Live. Touch 1 to Lead 1 goes out shortly from sales@harbour.test, the rest on schedule. It stops itself the moment they reply.',
    ]);
  });
});

describe('what holds a start', () => {
  const opt_out = 'Rather not hear from me? Call +44 20 7946 0958 or reply stop.';
  const body_with_opt_out = `Dear Ann,\nWe press oil.\nBest,\nSam\n\n${opt_out}`;

  it('the opt-out line and the sending mailbox\'s footer are the user\'s own facts', async () => {
    leads.value = [lead(1, 'l1@shop.test'), lead(2, 'l2@shop.test')];
    sequences.value = [
      seq(1, 1, { touches: [touch(11, 1, { body: body_with_opt_out }), touch(12, 2)] }),
      seq(2, 2, { touches: [touch(21, 1, { body: 'Dear Bo,\nCall me on 0131 496 0000.\nBest,\nSam' })] }),
    ];
    bridge = install_stand_in({ ...base_handlers(), activate_sequence: () => null });
    // An opt-out line typed but never saved is no source: both are held.
    settings.outreach_opt_out = opt_out;
    await drive(start_all('a1'));
    expect(calls('activate_sequence')).toEqual([]);

    settings.outreach_opt_out_set = '1';
    settings['outreach_from:a1'] = 'Sales@Harbour.test';
    settings['outreach_footer:sales@harbour.test'] = 'Harbour Oils, 4 Quay Street, Leith. 0131 496 0000';
    toasts.length = 0;
    await drive(start_all('a1'));
    expect((calls('activate_sequence') as { seqId: number }[]).map((c) => c.seqId)).toEqual([1, 2]);
    expect(toasts[0][0]).toBe('ok');
  });

  it('a draft that still says "[Calendar Link]" is held with its sentence, even started anyway', async () => {
    leads.value = [lead(1, 'l1@shop.test'), lead(2, 'l2@shop.test')];
    const stand_in = seq(1, 1, { touches: [touch(11, 1), touch(12, 2), touch(13, 3, { body: 'Dear Ann,\nPick a time: [Calendar Link]\nSam' })] });
    sequences.value = [stand_in, seq(2, 2)];
    bridge = install_stand_in({ ...base_handlers(), activate_sequence: () => null });
    const sentence =
      'Held: email 3 to Lead 1 still says "[Calendar Link]", a stand-in that was never filled in. Write the real words in its place, then press Start.';
    await drive(start_sequence(stand_in));
    await drive(start_sequence(stand_in, true));
    expect(calls('activate_sequence')).toEqual([]);
    expect(toasts).toEqual([
      ['err', sentence],
      ['err', sentence],
    ]);
    expect(os.held_placeholders.value[1]).toBe(sentence);

    toasts.length = 0;
    await drive(start_all('a1'));
    expect((calls('activate_sequence') as { seqId: number }[]).map((c) => c.seqId)).toEqual([2]);
    expect(toasts[0][1]).toContain(
      '1 held back: an email still says "[Calendar Link]", a stand-in that was never filled in. Held: Lead 1. Put the real words in the playbook, then press "Re-draft held" to write them all again at once.',
    );
  });

  it('drafts held for stand-ins are named, and one action writes them again from the mended playbook', async () => {
    leads.value = [lead(1, 'l1@shop.test', { status: 'in_sequence' }), lead(2, 'l2@shop.test', { status: 'in_sequence' })];
    const held = (id: number) =>
      seq(id, id, {
        touches: [
          touch(id * 10 + 1, 1, { body: 'Dear Ann,\nBook here: [calendar link]\nSam' }),
          touch(id * 10 + 2, 2, { body: 'Dear Ann,\nCall me on {phone number}.\nSam' }),
        ],
      });
    sequences.value = [held(1), held(2)];
    os.templates.value = [tpl(1, 1, 'Dear {{first_name}},\nBook here: [calendar link]\nSam'), tpl(2, 8)];
    bridge = install_stand_in({ ...base_handlers(), activate_sequence: () => null, create_sequence: () => 9 });
    await drive(start_all('a1'));
    expect(calls('activate_sequence')).toEqual([]);
    expect(toasts.pop()?.[1]).toBe(
      'Nothing started. 2 held back: their emails still hold stand-ins such as "[calendar link]" that were never filled in. Held: Lead 1, Lead 2. Put the real words in the playbook, then press "Re-draft held" to write them all again at once.',
    );

    // The playbook still holds it: nothing is written again.
    await drive(redraft_held('a1'));
    expect(calls('create_sequence')).toEqual([]);
    expect(toasts.pop()).toEqual([
      'err',
      'The playbook\'s email 1 still says "[calendar link]". Write the real words there first; re-drafting now would hold every draft again.',
    ]);

    os.templates.value = [tpl(1, 1), tpl(2, 8)];
    await drive(redraft_held('a1'));
    const made = calls('create_sequence') as { leadId: number; touches: { body: string }[] }[];
    expect(made.map((c) => c.leadId)).toEqual([1, 2]);
    expect(made.every((c) => c.touches.every((t) => !t.body.includes('[') && !t.body.includes('{phone')))).toBe(true);
    expect(toasts.pop()).toEqual(['ok', 'Re-drafted 2 drafts from the playbook. Read them, then press Start all.']);
  });
});

describe('rewriting a draft', () => {
  it('no research, and a model that gives nothing new, are both refused; a sent draft is left', async () => {
    bridge = install_stand_in({ ...base_handlers(), ai_chat: () => ({ text: 'not json' }), update_touch: () => null });
    const s = seq(1, 1);
    leads.value = [lead(1, 'l1@shop.test')];
    expect(await drive(rewrite_draft(s, 'French'))).toBe('no_research');
    leads.value = [lead(1, 'l1@shop.test', { agent_fit: 'Sells oil.' })];
    expect(await drive(rewrite_draft(s, 'French'))).toBe('unchanged');
    const sent = seq(2, 1, { touches: [touch(21, 1, { status: 'sent' }), touch(22, 2)] });
    expect(await drive(rewrite_draft(sent, 'French'))).toBe('unchanged');
    expect(calls('update_touch')).toEqual([]);
  });

  it('a failed save throws for the caller to count', async () => {
    leads.value = [lead(1, 'l1@shop.test', { agent_fit: 'Sells oil.' })];
    const answer = JSON.stringify([1, 2, 3].map((n) => ({ subject: `n${n}`, body: `Bonjour {{first_name}},\n\nNous pressons ${n}.\n\nBien à vous,\nSam` })));
    bridge = install_stand_in({ ...base_handlers(), ai_chat: () => ({ text: answer }), update_touch: () => Promise.reject('Error: locked') });
    await expect(drive(rewrite_draft(seq(1, 1), 'French'))).rejects.toBe('Error: locked');
  });
});

describe('outcomes, chases and the sending switch', () => {
  it('an outcome shows at once and is restored on failure; pressing it again sends null', async () => {
    const s = seq(1, 1, { status: 'replied', outcome: 'not_now' });
    sequences.value = [s];
    let fail = true;
    bridge = install_stand_in({ ...base_handlers(), set_lead_outcome: () => (fail ? Promise.reject('Error: nope') : null) });
    const p = set_outcome(s, 'won');
    expect(os.pending_outcomes.value[1]).toBe('won');
    await drive(p);
    expect(os.pending_outcomes.value[1]).toBeUndefined();
    expect(toasts.pop()).toEqual(['err', "Couldn't save that: nope"]);
    fail = false;
    await drive(set_outcome(s, 'not_now'));
    expect(calls('set_lead_outcome').pop()).toEqual({ leadId: 1, outcome: null });
  });

  it('chase times: an exact day at 09:00, an empty field clears', async () => {
    bridge = install_stand_in({ ...base_handlers(), set_lead_followup: () => null });
    expect(exact_day_time('2026-02-03')).toBe(Date.UTC(2026, 1, 3, 9) / 1000);
    await drive(set_chase(1, exact_day_time('')));
    expect(calls('set_lead_followup')).toEqual([{ leadId: 1, at: null }]);
    expect(toasts.pop()).toEqual(['ok', 'Reminder cleared.']);
  });

  it('a sending switch that could not be saved flips back', async () => {
    bridge = install_stand_in({ ...base_handlers(), set_setting: () => Promise.reject('Error: read-only') });
    await drive(toggle_agent_sending('a1'));
    expect(os.sending_paused.value.a1).toBe(false);
    expect(toasts).toEqual([['err', "Couldn't change that: read-only"]]);
  });
});

describe('the writer language', () => {
  it('a stored short form reaches the prompt as written; a failed save puts the old choice back', async () => {
    settings['agent_language:a1'] = 'fr';
    bridge = install_stand_in({ ...base_handlers(), ai_chat: () => ({ text: 'none' }) });
    await drive(load_agent_languages());
    expect(os.agent_languages.value).toEqual({ a1: 'fr' });
    await drive(write_lead_sequence(lead(1, 'x@shop.test', { agent_fit: 'oil' }), [{ step: 1, day_offset: 1, subject: 's', body: 'b' }]));
    const req = calls('ai_chat')[0].req as { messages: { content: string }[] };
    expect(req.messages[1].content.endsWith('Write all of it in fr.')).toBe(true);
    bridge.handlers.set_setting = () => Promise.reject('Error: disk');
    await drive(save_agent_language('a1', 'German'));
    expect(os.agent_languages.value).toEqual({ a1: 'fr' });
    expect(toasts.pop()).toEqual(['err', "Couldn't save that language: disk"]);
  });
});
