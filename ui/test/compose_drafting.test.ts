import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { GROUNDING } from '../src/assistant/reply_writer';
import type { ChatRequest, MemoryDto, MoxelDraftInput, SendInput } from '../src/bridge/records';
import { signal } from '@preact/signals';
import { card_html, drafting_request, removed_note, type DraftInputs } from '../src/compose/assistant/drafting';
import { Proofreader, compose_voice_block, proofread_request } from '../src/compose/assistant/proofread';
import type { DraftLogRef } from '../src/compose/host';
import { ComposeModel } from '../src/compose/model';
import type { ComposePrefill } from '../src/compose/prefill';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, not_available, settle, type StandIn } from './stand_in';

const THREAD = 'From: Anna\nSubject: Olive oil\nDate: 09:30\n\nWhat is your price for 20 pallets? Call me on +33 1 44 55 66 77.';
const MEMORY: MemoryDto = { id: 1, category: 'price', subject: 'MOQ', text: 'three pallets per SKU for olive oil', source: 'you' };

let bridge: StandIn;
let sent: { input: SendInput; log: DraftLogRef | null }[];
let answer: string | (() => Promise<never>);

function window_of(p: ComposePrefill): ComposeModel {
  const m = new ComposeModel({
    accounts: () => [{ id: 1, name: 'A', email: 'lina@farm.example', imap_host: '', unread: 0 }],
    aliases: () => [],
    signatureFor: () => '<b>Lina</b> +44 20 7946 0000',
    onClose: () => undefined,
    onSubmit: (input, log) => void sent.push({ input, log }),
    onSchedule: () => undefined,
    onDraftId: () => undefined,
    onDraftsChanged: () => undefined,
  });
  m.init({ accountId: 1, ...p }, null);
  return m;
}
const reply = (more: ComposePrefill = {}) =>
  window_of({ to: 'anna@buyer.example', subject: 'Re: Olive oil', inReplyTo: '<a@b>', threadText: THREAD, ...more });

const chats = () => bridge.calls.filter((c) => c.cmd === 'ai_chat').map((c) => c.args.req as ChatRequest);
const logged = () => bridge.calls.filter((c) => c.cmd === 'record_moxel_draft').map((c) => c.args.input as MoxelDraftInput);

beforeEach(() => {
  reset_shell_state();
  shell.full_name.value = 'Lina Haddad';
  shell.self_critique.value = false;
  install_clock(new ManualClock(Date.UTC(2026, 0, 15, 12)));
  sent = [];
  answer = 'Hello Anna,\n\nThe price follows separately. Call me on +44 7700 900123.\n\nBest regards,';
  bridge = install_stand_in({
    ai_has_key: () => true,
    ai_chat: () => (typeof answer === 'string' ? { text: answer, inputTokens: 1, outputTokens: 1 } : answer()),
    ai_embed: not_available('ai_embed'),
    list_memories: () => [MEMORY],
    get_setting: (a) => (a.key === 'known_facts' ? 'Stock held in Rotterdam' : null),
    record_moxel_draft: () => 41,
  });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const inputs = (over: Partial<DraftInputs> = {}): DraftInputs => ({
  kind: 'reply',
  agent: 'TavenoDesk',
  sender: 'Lina Haddad',
  to: ['anna@buyer.example'],
  subject: 'Re: Olive oil',
  thread: THREAD,
  started: '',
  instruction: '',
  profile: null,
  memories: [],
  knownFacts: '',
  model: 'taveno-managed',
  ...over,
});

describe('drafting prompts', () => {
  it('a minimal reply: the writer text with the points paragraph, then GROUNDING; the thread as background', () => {
    const req = drafting_request(inputs());
    expect(req).toMatchObject({ feature: 'compose', provider: 'relay', model: 'taveno-managed', maxTokens: 6000 });
    expect('temperature' in req).toBe(false);
    const [system, user] = req.messages.map((x) => x.content);
    expect(system).toMatch(/^You are TavenoDesk, Lina Haddad's email assistant\. .*\n\nWHEN I GIVE YOU POINTS TO MAKE, .*\n\nCRITICAL — DO NOT WRITE A SIGNATURE\./s);
    expect(system!.endsWith('you add there would be a duplicate.' + GROUNDING)).toBe(true);
    expect(user).toBe(
      "I need to reply to the email thread below (I'm replying to anna@buyer.example).\n\n--- Original thread (background/context only) ---\n" +
        THREAD +
        "\n--- End thread ---\n\nWrite the full reply, grounded in the thread. Don't invent details that aren't there.",
    );
  });

  it('a full reply and a new message: started text, points, memory and details blocks', () => {
    const full = inputs({
      started: 'Thanks Anna',
      instruction: 'say yes to Friday',
      memories: [MEMORY, { ...MEMORY, subject: '' }],
      knownFacts: 'Stock held in Rotterdam',
      profile: { style: 'Short.', greeting: 'Hi', sign_off: 'Best,', guidelines: ['no fluff'], examples: [] } as never,
    });
    const [system, user] = drafting_request(full).messages.map((x) => x.content);
    expect(system).toContain(
      "\n\nThe user's writing style: Short.\nTypical greeting: Hi\nTypical sign-off: Best,\nStyle rules: no fluff" +
        "\n\nRELEVANT THINGS YOU KNOW (from Lina Haddad's memory — draw on these naturally where they help; never dump them verbatim or force them in):\n" +
        '- MOQ: three pallets per SKU for olive oil\n- three pallets per SKU for olive oil' +
        "\n\nTHE USER'S OWN DETAILS",
    );
    expect(user).toContain(`--- End thread ---\n\nHere's what I've started writing — build on it and keep my wording where it works:\n"""Thanks Anna"""\n\nTHE REPLY MUST CONVEY THESE POINTS`);
    expect(user!.endsWith('"""say yes to Friday"""\n\nWrite the complete reply saying all of the above.')).toBe(true);
    const fresh = drafting_request({ ...full, kind: 'compose', sender: '', memories: [MEMORY] }).messages;
    expect(fresh[0]!.content).toContain("(from the user's memory");
    expect(fresh[1]!.content).toBe(
      'Write an email to anna@buyer.example about "Re: Olive oil".\n\nHere\'s what I\'ve started — build on it:\n"""Thanks Anna"""\n\n' +
        'THE EMAIL MUST CONVEY THESE POINTS — cover every one, in my voice, and invent nothing beyond them:\n"""say yes to Friday"""',
    );
    expect(drafting_request(inputs({ kind: 'compose', to: [], subject: '', instruction: 'hi' })).messages[1]!.content).toMatch(/^Write an email\.\n\nTHE EMAIL/);
  });

  it('the card keeps the text as text; the removed note counts', () => {
    expect(card_html('Tom & <b>Jerry</b>\nBest,')).toBe('<div>Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;<br>Best,</div>');
    const f = (text: string) => ({ kind: 'phone' as const, text, severity: 'high' as const });
    expect(removed_note([f('+44 7700 900123')], 'Ada')).toBe(
      'Removed a contact detail Ada made up: +44 7700 900123. Only your saved details and what is in this thread are used.',
    );
    expect(removed_note([f('1'), f('2')], 'Ada')).toMatch(/^Removed 2 contact details Ada made up: 1, 2\./);
  });
});

describe('the drafting run in a window', () => {
  it('an invented phone number never reaches the card; the thread\'s own number stays; the log row goes with the send', async () => {
    answer = 'Hello Anna,\n\nCall me on +44 7700 900123. I call you on +33 1 44 55 66 77. It is €12 a case.\n\nBest regards,';
    const m = reply();
    m.drafter.instruction.value = 'confirm 20 pallets';
    await m.drafter.run();
    await settle();
    const card = m.drafter.card.value!;
    expect(card).not.toContain('7700 900123');
    expect(card).toContain('+33 1 44 55 66 77');
    expect(m.drafter.removed.value.map((f) => f.kind)).toEqual(['phone']);
    expect(m.findings.value.map((f) => f.text)).toEqual(['€12']);
    expect(m.fact_check_active.value).toBe(true);
    expect(m.drafter.instruction.value).toBe('');
    expect(m.drafter.memories.value).toEqual(['MOQ: three pallets per SKU for olive oil']);
    expect(logged()).toEqual([
      { account_id: 1, kind: 'reply', provider: 'relay', model: 'taveno-managed', prompt: 'confirm 20 pallets', thread_text: THREAD, draft_text: card },
    ]);
    m.drafter.insert();
    expect(m.html.value.startsWith('<div>Hello Anna,<br><br>I call you on')).toBe(true);
    m.send();
    expect(sent).toHaveLength(0); // the price is in no source: the gate holds
    m.send_anyway();
    expect(sent[0]!.log).toEqual({ moxelDraftId: 41, inserted: true });
  });

  it('the signature and the points are sources; dismissing ends the check', async () => {
    answer = 'Reach me on +44 20 7946 0000 about the 3 pallets.\n\nBest,';
    const m = window_of({ to: 'sam@x.example', subject: 'Pallets' });
    await m.drafter.run('tell Sam the minimum is 3 pallets');
    await settle();
    expect(m.drafter.card.value).toContain('+44 20 7946 0000');
    expect(m.findings.value).toEqual([]);
    expect(logged()[0]).toMatchObject({ kind: 'compose', thread_text: '', prompt: 'tell Sam the minimum is 3 pallets' });
    m.drafter.dismiss();
    expect([m.drafter.card.value, m.fact_check_active.value]).toEqual([null, false]);
    m.send();
    expect(sent[0]!.log).toEqual({ moxelDraftId: 41, inserted: false });
  });

  it.each([
    ['a new message without points', () => window_of({ to: 'sam@x.example' }), '', null, 0],
    ['no credential', () => reply(), 'key', "TavenoDesk couldn't reach the AI just now. Check your connection.", 0],
    ['a failing model', () => reply(), 'fail', "TavenoDesk couldn't help: llm error: no credentials configured for relay", 1],
  ])('%s', async (_n, make, mode, error, calls) => {
    if (mode === 'key') bridge.handlers.ai_has_key = () => false;
    if (mode === 'fail') answer = () => Promise.reject('llm error: no credentials configured for relay');
    const m = make();
    await m.drafter.run();
    expect([m.drafter.error.value, m.drafter.card.value, chats().length]).toEqual([error, null, calls]);
    expect(m.html.value).toBe('');
  });

  it('self-critique rewrites the draft, which is still stripped', async () => {
    shell.self_critique.value = true;
    let n = 0;
    bridge.handlers.ai_chat = () => ({ text: ++n === 1 ? 'draft' : 'Rewritten. Call +44 7700 900123.\n\nBest,', inputTokens: 1, outputTokens: 1 });
    const m = reply();
    await m.drafter.run();
    expect(chats().map((r) => r.feature)).toEqual(['compose', 'critique']);
    expect(m.drafter.card.value).toBe('Rewritten.\n\nBest,');
  });

  it('a window closed mid-draft drops the answer and logs nothing', async () => {
    let release!: () => void;
    bridge.handlers.ai_chat = () => new Promise((r) => (release = () => r({ text: 'late', inputTokens: 1, outputTokens: 1 })));
    const m = reply();
    const run = m.drafter.run();
    await settle(6);
    m.dispose();
    release();
    await run;
    await settle();
    expect([m.drafter.card.value, m.fact_check_active.value, logged().length]).toEqual([null, false, 0]);
  });

  it('a prepared draft opens in the card, stripped, and is logged without a prompt', async () => {
    const m = reply({ preparedDraft: 'Yes Anna. Call +44 7700 900123.\n\nBest,' });
    m.drafter.start({ preparedDraft: 'Yes Anna. Call +44 7700 900123.\n\nBest,', autoDraftReply: true });
    await settle(8);
    expect(m.drafter.card.value).toBe('Yes Anna.\n\nBest,');
    expect(chats()).toHaveLength(0);
    expect(logged()).toEqual([{ account_id: 1, kind: 'reply', provider: 'relay', model: 'taveno-managed', prompt: '', thread_text: THREAD, draft_text: 'Yes Anna.\n\nBest,' }]);
  });

  it('an opening asked to draft itself drafts from its instruction', async () => {
    const m = reply();
    m.drafter.start({ autoDraftReply: true, autoDraftInstruction: 'say yes' });
    await settle(10);
    expect(chats()[0]!.messages[1]!.content).toContain('"""say yes"""');
    expect(m.drafter.card.value).not.toBeNull();
  });
});

describe('proofreading', () => {
  const PROFILE = {
    style: 'Short.',
    greeting: 'Hi',
    sign_off: 'Best,',
    guidelines: ['no fluff', 'answer first'],
    examples: [
      { to: 'bob@x.example', subject: '', body: 'B1' },
      { to: 'Anna@Buyer.example', subject: '', body: 'A1' },
      { to: '', subject: '', body: 'N' },
    ],
  } as never;

  it('the two prompts: errors with the shared tail, voice with the voice block and examples by recipient', () => {
    const errors = proofread_request('errors', 'Ada', '', null, [], 'teh text');
    expect(errors).toMatchObject({ feature: 'compose', model: 'taveno-managed', temperature: 0, maxTokens: 1200 });
    const sys = errors.messages[0]!.content;
    expect(sys.startsWith('You are Ada, a meticulous proofreader.')).toBe(true);
    expect(sys).toContain('numbers.\nReturn ONLY a minified JSON array, no prose, no code fences:\n[{"before"');
    expect(sys.endsWith('removed on purpose: never refer to them.\n- Return [] if there are no real errors. An empty array is a perfectly good answer.')).toBe(true);
    expect(errors.messages[1]!.content).toBe('teh text');
    expect(proofread_request('errors', 'Ada', '', null, [], 'x'.repeat(7000)).messages[1]!.content).toHaveLength(6000);
    const voice = proofread_request('voice', 'Ada', 'm1', PROFILE, ['anna@buyer.example'], 't');
    expect(voice).toMatchObject({ model: 'm1', temperature: 0.2 });
    expect(voice.messages[0]!.content).toContain(
      "learned from their sent mail:\n\nThe user's writing style: Short.\nTypical greeting: Hi\nTypical sign-off: Best,\nStyle rules: no fluff; answer first" +
        '\n\nExamples of the user\'s real emails — match this voice:\n"""A1"""\n\nSuggest edits',
    );
    expect(compose_voice_block(PROFILE, ['nobody@x.example'])).toContain('"""B1"""\n---\n"""A1"""\n---\n"""N"""');
    expect(compose_voice_block({ style: 'S' } as never, [])).toBe("\n\nThe user's writing style: S");
    expect(compose_voice_block(null, [])).toBe('');
  });

  const reader = (html: string) => {
    const body = { html: signal(html), to: signal(['anna@buyer.example']) };
    return { body, p: new Proofreader(body) };
  };

  it.each([
    ['no credential', 'errors', '<p>Hi there</p>', 'key', "TavenoDesk couldn't reach the AI just now. Check your connection."],
    ['no voice learned', 'voice', '<p>Hi there</p>', '', "TavenoDesk hasn't learned your voice yet. He learns it from your own sent mail: Settings, Profile, Your voice."],
    ['an empty own part', 'errors', '<p> </p><div data-tvsig="1">Lina</div>', '', 'Nothing to check yet.'],
    ['a failing check', 'errors', '<p>Hi there</p>', 'fail', "TavenoDesk couldn't check this: llm error: no credentials configured for relay"],
  ])('%s', async (_n, mode, html, how, message) => {
    if (how === 'key') bridge.handlers.ai_has_key = () => false;
    if (how === 'fail') answer = () => Promise.reject('llm error: no credentials configured for relay');
    const { p } = reader(html);
    await p.run(mode as 'errors' | 'voice');
    expect(p.message.value).toBe(message);
    expect(chats()).toHaveLength(how === 'fail' ? 1 : 0);
  });

  it('nothing wrong shows the all-fine panel; suggestions only across formatting show the spotted text once the list closes', async () => {
    answer = '[]';
    const { p } = reader('<p>Hi <b>there</b> friend</p>');
    await p.run('errors');
    expect([p.all_fine.value, p.message.value]).toEqual([true, null]);
    answer = '[{"before":"there friend","after":"there, friend","why":"comma"}]';
    await p.run('errors');
    expect([p.applicable.value.length, p.by_hand.value.length, p.message.value]).toEqual([0, 1, null]);
    p.close_lists();
    expect(p.message.value).toBe("TavenoDesk spotted something but they sit across formatting, so he can't patch them safely. Worth a read yourself.");
  });
});
