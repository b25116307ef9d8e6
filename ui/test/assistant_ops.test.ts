import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import answers from './fixtures/model_answers.json';
import {
  aiUnavailableMessage,
  apply_agent_name,
  build_request,
  chat,
  hasKey,
  save_model_choice,
  setKey,
} from '../src/assistant/ai_core';
import { GROUNDING, draft_reply, type DraftRequest } from '../src/assistant/reply_writer';
import { extract_memories, lookup_memories } from '../src/assistant/memories';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { reset_shell_state, shell } from '../src/shell/state';
import { mount_startup } from '../src/shell/startup';
import { reset_seams } from '../src/shell/seams';
import type { ChatRequest, MemoryDto } from '../src/bridge/records';
import { drive as drive_clock } from './drive';
import { install_stand_in, not_available, not_available_text, settle, type StandIn } from './stand_in';

let bridge: StandIn;
let clock: ManualClock;
beforeEach(() => {
  reset_shell_state();
  clock = new ManualClock();
  install_clock(clock);
  bridge = install_stand_in({ ai_has_key: () => true });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const drive = <T>(p: Promise<T>) => drive_clock(clock, p);
const chats = () => bridge.calls.filter((c) => c.cmd === 'ai_chat').map((c) => c.args.req as ChatRequest);
const failure = (p: Promise<unknown>) => p.then(() => 'no failure', (e) => String(e));

describe('chat', () => {
  it('a busy relay is asked three times, 600 and 1,200 ms apart; the third error comes back unchanged', async () => {
    const t0 = clock.now();
    const at: number[] = [];
    bridge.handlers.ai_chat = () => {
      at.push(clock.now() - t0);
      return Promise.reject('llm error: 503 Service Unavailable: busy');
    };
    const req = build_request({ feature: 'draft', messages: [] });
    expect(await failure(drive(chat(req)))).toBe('llm error: 503 Service Unavailable: busy');
    expect(at).toStrictEqual([0, 600, 1800]);
  });

  it.each([
    'error 4290',
    'llm error: 401 Unauthorized: relay refused the credential',
    'llm error: no credentials configured for relay',
    not_available_text('ai_chat'),
  ])('%s is not retried', async (text) => {
    bridge.handlers.ai_chat = () => Promise.reject(text);
    expect(await failure(drive(chat(build_request({ feature: 'ask', messages: [] }))))).toBe(text);
    expect(chats()).toHaveLength(1);
  });

  it('a timeout is retried and a later answer returned as it came', async () => {
    let n = 0;
    bridge.handlers.ai_chat = () => (++n === 1 ? Promise.reject('operation timed out') : { text: ' hi ', inputTokens: 1, outputTokens: 1 });
    expect(await drive(chat(build_request({ feature: 'ask', messages: [] })))).toStrictEqual({
      text: ' hi ',
      inputTokens: 1,
      outputTokens: 1,
    });
  });

  it('outside the desktop shell nothing is sent', async () => {
    bridge.uninstall();
    expect(await failure(chat(build_request({ feature: 'ask', messages: [] })))).toBe(
      'Error: AI is only available in the desktop app (the key lives in your OS keychain).',
    );
    expect(await hasKey('relay')).toBe(false);
    expect(await failure(setKey('relay', 'k'))).toBe('Error: Desktop app required to store keys securely.');
    bridge = install_stand_in({});
    expect(bridge.calls).toStrictEqual([]);
  });
});

describe('the request and the identity', () => {
  it('model from ai_model else the managed one; optional keys only when given', () => {
    expect(build_request({ feature: 'price-scan', messages: [] })).toStrictEqual({
      feature: 'price-scan',
      provider: 'relay',
      model: 'taveno-managed',
      messages: [],
    });
    shell.ai_model.value = 'relay-large';
    expect(build_request({ feature: 'outreach', messages: [], temperature: 0.2, maxTokens: 900, agentId: null })).toStrictEqual({
      feature: 'outreach',
      provider: 'relay',
      model: 'relay-large',
      messages: [],
      temperature: 0.2,
      maxTokens: 900,
      agentId: null,
    });
  });

  it('a retired persona name is replaced and written back; a blank one is not written', async () => {
    apply_agent_name(' Moxel ');
    apply_agent_name('   ');
    apply_agent_name('Ada');
    await settle();
    expect(shell.agent_name.value).toBe('Ada');
    expect(bridge.calls.filter((c) => c.cmd === 'set_setting').map((c) => c.args)).toStrictEqual([
      { key: 'agent_name', value: 'TavenoDesk' },
    ]);
  });

  it('the start-up read sets provider, model, critique switch, profile and name, then opens the gate', async () => {
    reset_seams();
    const stored: Record<string, string> = {
      agent_name: 'tdesk',
      ai_provider: 'openai',
      ai_model: 'relay-large',
      moxel_selfcritique: '0',
      moxel_profile: '{"style":"Brisk.","count":3}',
    };
    Object.assign(bridge.handlers, {
      get_setting: (a: Record<string, unknown>) => stored[a.key as string] ?? null,
      gcal_connected: () => false,
      app_version: () => '0.1.138',
      is_store_build: () => false,
      spam_local_count: () => 0,
      embedding_progress: () => [3, 7],
    });
    const end = mount_startup();
    let opened = false;
    void shell.assistant_settings_loaded.then(() => (opened = true));
    await settle(6);
    end();
    expect(opened).toBe(true);
    expect([shell.ai_provider.value, shell.ai_model.value, shell.self_critique.value, shell.agent_name.value]).toStrictEqual([
      'relay',
      'relay-large',
      false,
      'TavenoDesk',
    ]);
    expect(shell.voice_profile.value).toStrictEqual({ style: 'Brisk.', count: 3 });
    expect(shell.index_progress.value).toStrictEqual([3, 7]);
    expect(bridge.calls.filter((c) => c.cmd === 'set_setting').map((c) => c.args)).toContainEqual({
      key: 'agent_name',
      value: 'TavenoDesk',
    });
  });

  it('a failing credential check counts as false; the unavailable sentence', async () => {
    bridge.handlers.ai_has_key = not_available('ai_has_key');
    expect(await hasKey('relay')).toBe(false);
    expect(aiUnavailableMessage('relay', 'TavenoDesk')).toBe("TavenoDesk couldn't reach the AI just now. Check your connection.");
  });

  it('the model choice sets the state and writes both settings', async () => {
    await save_model_choice('openai', 'm2');
    expect([shell.ai_provider.value, shell.ai_model.value]).toStrictEqual(['relay', 'm2']);
    expect(bridge.calls.filter((c) => c.cmd === 'set_setting').map((c) => c.args)).toStrictEqual([
      { key: 'ai_provider', value: 'relay' },
      { key: 'ai_model', value: 'm2' },
    ]);
  });
});

const reply = (text: string) => ({ text, inputTokens: 1, outputTokens: 1 });
const request = (over: Partial<DraftRequest> = {}): DraftRequest => ({
  provider: 'relay',
  model: '',
  senderName: '',
  agentName: 'TavenoDesk',
  toList: [],
  threadText: '',
  instruction: null,
  profile: null,
  knownFacts: '',
  selfCritique: false,
  extraSources: [],
  ...over,
});

describe('draft_reply', () => {
  beforeEach(() => {
    bridge.handlers.list_memories = () => [];
  });

  it('the minimal request: base text then GROUNDING, and "Write the full reply."', async () => {
    bridge.handlers.ai_chat = () => reply('  Thanks, all good.\n\nBest regards,  ');
    expect(await draft_reply(request())).toBe('Thanks, all good.\n\nBest regards,');
    const [req] = chats();
    expect(req).toMatchObject({ feature: 'draft', provider: 'relay', model: 'taveno-managed', maxTokens: 6000 });
    expect('temperature' in req!).toBe(false);
    const system = req!.messages[0]!.content;
    expect(system.endsWith(GROUNDING)).toBe(true);
    expect(GROUNDING.startsWith('\n\nGROUNDING — THESE OVERRIDE EVERY STYLE RULE ABOVE.')).toBe(true);
    expect(GROUNDING.split('\n').slice(2).map((l) => l.slice(0, 22))).toStrictEqual([
      "GROUNDING — THESE OVER",
      '- INVENT NOTHING. No f',
      '- PRICES ARE A RED LIN',
      '- NEVER write a phone ',
      '- MAKE NO COMMITMENT t',
      '- The remembered facts',
    ]);
    const base = system.slice(0, -GROUNDING.length);
    expect(base.startsWith("You are TavenoDesk, the user's email assistant. Write in their voice")).toBe(true);
    expect(base).toContain('\n\nCRITICAL — DO NOT WRITE A SIGNATURE. End the email with ONLY a short closing line matching the language and tone (e.g. "Best regards," / "Warm regards," / "Cordialement,") and then STOP immediately.');
    expect(base.endsWith('so anything you add there would be a duplicate.')).toBe(true);
    expect(req!.messages[1]!.content).toBe('Draft a reply to the email thread below.\n\nWrite the full reply.');
    expect(bridge.names()).not.toContain('record_moxel_draft');
  });

  it('a full request: examples for the recipient, greeting, memories, details and the points', async () => {
    const memories: MemoryDto[] = [{ id: 1, category: 'price', subject: 'Tins', text: 'EUR 38 a tin', source: 'sent-mail' }];
    bridge.handlers.list_memories = () => memories;
    bridge.handlers.ai_embed = () => [[0.1, 0.2]];
    bridge.handlers.search_memories = () => memories;
    bridge.handlers.ai_chat = () => reply('Hello Ada,\nDone.\nKind regards,');
    const examples = [1, 2, 3].map((i) => ({ to: `other${i}@x.test`, subject: 's', body: `Other ${i}` }));
    examples.push({ to: 'ADA@buyer.test', subject: 's', body: 'First to Ada.\nKind regards,\nLina' });
    examples.push({ to: 'ada@buyer.test', subject: 's', body: 'Second to Ada.' });
    await draft_reply(
      request({
        senderName: 'Lina',
        toList: ['ada@buyer.test'],
        threadText: 'From: Ada\nSubject: Tins\n\nHow much?',
        instruction: '  say 38 a tin  ',
        knownFacts: 'Phone +1 555 010 9999',
        profile: { style: 'Brisk.', greeting: 'Hi Ada,', sign_off: 'Lina', guidelines: ['Short', 'Plain'], examples },
      }),
    );
    const [system, user] = chats()[0]!.messages.map((m) => m.content);
    expect(system).toContain(
      `\n\nThe user's writing style: Brisk.\nTypical greeting: Hi Ada,\nStyle rules: Short; Plain\n\nExamples of the user's real emails — match this voice (signatures removed; do not add one):\n"""First to Ada."""\n---\n"""Second to Ada."""\n\nRELEVANT THINGS YOU KNOW (draw on these naturally where they help; never dump them):\n- Tins: EUR 38 a tin\n\nTHE USER'S OWN DETAILS`,
    );
    expect(system).not.toContain('Other 1');
    expect(system).not.toContain('Typical sign-off');
    expect(system).toMatch(/^You are TavenoDesk, Lina's email assistant/);
    expect(user).toBe(
      "Draft a reply to the email thread below (I'm replying to ada@buyer.test).\n\n--- Original thread ---\nFrom: Ada\nSubject: Tins\n\nHow much?\n--- End thread ---\n\nTHE REPLY MUST CONVEY THESE POINTS — they are what I actually want to say. Cover every one of them, expanded into natural prose in my voice; do not omit any, and do not add meetings/dates/figures I didn't state:\n\"\"\"say 38 a tin\"\"\"\n\nWrite the complete reply saying all of the above.",
    );
  });

  it('without recipients addressed, the first three examples', async () => {
    bridge.handlers.ai_chat = () => reply('ok');
    const examples = [1, 2, 3, 4, 5].map((i) => ({ to: `p${i}@x.test`, subject: 's', body: `Body ${i}` }));
    await draft_reply(request({ toList: ['ada@buyer.test'], profile: { style: 'x', examples } }));
    const system = chats()[0]!.messages[0]!.content;
    expect(['Body 1', 'Body 2', 'Body 3', 'Body 4'].map((b) => system.includes(b))).toStrictEqual([true, true, true, false]);
  });

  it('a failing memory lookup gives no block; an invented phone sentence goes, an invented price stays', async () => {
    bridge.handlers.list_memories = not_available('list_memories');
    bridge.handlers.ai_chat = () =>
      reply('The tins are €41 each. Call me on +1 555 010 7777 to confirm.\nBest regards,\nLina\nwww.invented.example.com');
    expect(await draft_reply(request({ threadText: 'How much are tins?' }))).toBe('The tins are €41 each.\nBest regards,');
    expect(chats()[0]!.messages[0]!.content).not.toContain('RELEVANT THINGS');
  });

  it('the sources count in the thread, details, points, memories and extra sources', async () => {
    bridge.handlers.list_memories = () => [{ id: 1, category: 'contact', subject: 'Northgate', text: 'orders go to ada@buyer.test', source: '' }];
    bridge.handlers.ai_embed = not_available('ai_embed');
    bridge.handlers.ai_chat = () =>
      reply('Mail ada@buyer.test, book at https://cal.example.com/lina, ring +1 555 010 9999 or write sam@x.test.');
    const text = await draft_reply(
      request({
        threadText: 'Northgate asks',
        knownFacts: '+1 555 010 9999',
        instruction: 'mention sam@x.test',
        extraSources: ['https://cal.example.com/lina'],
      }),
    );
    expect(text).toBe('Mail ada@buyer.test, book at https://cal.example.com/lina, ring +1 555 010 9999 or write sam@x.test.');
  });

  it.each([
    ['a failing critique', () => Promise.reject('llm error: 401 Unauthorized')],
    ['an empty critique', () => reply('   ')],
  ])('%s keeps the first draft, still stripped', async (_name, critique) => {
    bridge.handlers.ai_chat = (args) =>
      (args.req as ChatRequest).feature === 'critique' ? critique() : reply('Draft here. Email me at a@b.example.com.');
    expect(await drive(draft_reply(request({ selfCritique: true })))).toBe('Draft here.');
    expect(chats().map((r) => r.feature)).toStrictEqual(['draft', 'critique']);
    expect(chats()[1]).toMatchObject({ maxTokens: 6000 });
  });

  it('a failed draft call fails the operation with its error', async () => {
    bridge.handlers.ai_chat = () => Promise.reject('llm error: 401 Unauthorized: refused');
    expect(await failure(draft_reply(request()))).toBe('llm error: 401 Unauthorized: refused');
  });
});

const sent = (n: number) => Array.from({ length: n }, (_, i) => ({ to_addr: `p${i}@x.test`, subject: `s${i}`, body: `b${i}` }));

describe('extract_memories and lookup_memories', () => {
  it('reads a fenced list with prose around it; asks with the Part limits', async () => {
    bridge.handlers.moxel_sent_sample = () => sent(3);
    bridge.handlers.ai_chat = () => reply(answers['memory-extract'].fenced_prose);
    const items = await extract_memories('relay', '');
    expect(items.map((m) => [m.category, m.subject, m.source])).toStrictEqual([
      ['contact', 'Ada Berg', 'sent-mail'],
      ['price', 'Pallet', 'sent-mail'],
    ]);
    expect(bridge.calls.find((c) => c.cmd === 'moxel_sent_sample')!.args).toStrictEqual({ limit: 120, random: true });
    expect(chats()[0]).toMatchObject({ feature: 'memory-extract', maxTokens: 8000 });
    expect(chats()[0]!.messages[1]!.content).toBe(
      'Extract memory from these sent emails:\n\nTo: p0@x.test\nSubject: s0\nb0\n\n---\n\nTo: p1@x.test\nSubject: s1\nb1\n\n---\n\nTo: p2@x.test\nSubject: s2\nb2',
    );
  });

  it.each([
    [sent(2), 'x', 'Error: Not enough sent mail to learn from yet.'],
    [sent(3), answers['memory-extract'].blanks, "Error: TavenoDesk couldn't find facts to keep this time. Please try again."],
  ])('fails: %#', async (mails, answer, text) => {
    bridge.handlers.moxel_sent_sample = () => mails;
    bridge.handlers.ai_chat = () => reply(answer);
    expect(await failure(extract_memories('relay', ''))).toBe(text);
  });

  const listed: MemoryDto[] = [
    { id: 2, category: 'company', subject: 'Northgate', text: 'Imports olive oil', source: 'sent-mail' },
    { id: 1, category: 'price', subject: 'Tins', text: 'EUR 38', source: 'sent-mail' },
  ];
  it.each([
    ['a vector hit', () => [[0.5]], () => [listed[1]], [1]],
    ['an empty vector', () => [[]], () => [listed[1]], [2]],
    ['a failing embed', not_available('ai_embed'), () => [listed[1]], [2]],
    ['no vector hit', () => [[0.5]], () => [], [2]],
  ])('%s', async (_name, embed, search, ids) => {
    bridge.handlers.list_memories = () => listed;
    bridge.handlers.ai_embed = embed;
    bridge.handlers.search_memories = search;
    expect((await lookup_memories('relay', 'northgate olive')).map((m) => m.id)).toStrictEqual(ids);
  });
  it('a failing list gives none', async () => {
    bridge.handlers.list_memories = not_available('list_memories');
    expect(await lookup_memories('relay', 'northgate')).toStrictEqual([]);
  });
});
