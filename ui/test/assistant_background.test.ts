import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import answers from './fixtures/model_answers.json';
import { embed_memories, embed_message_batch, index_all, index_pass, toggle_index_all } from '../src/assistant/embedding_index';
import { run_price_scan } from '../src/assistant/price_triage';
import { autolearn_run, learn_voice, reset_autolearn_failures } from '../src/assistant/voice';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { mail, reset_mail_state } from '../src/mail/state';
import { reset_shell_state, shell } from '../src/shell/state';
import type { AccountDto, ChatRequest, VoiceProfile } from '../src/bridge/records';
import { drive as drive_clock } from './drive';
import { install_stand_in, not_available, settle, type Handler, type StandIn } from './stand_in';
import { msg } from './mail_fixture';

let bridge: StandIn;
let clock: ManualClock;
beforeEach(() => {
  reset_shell_state();
  reset_mail_state();
  reset_autolearn_failures();
  clock = new ManualClock();
  install_clock(clock);
  bridge = install_stand_in({ ai_has_key: () => true });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const drive = <T>(p: Promise<T>) => drive_clock(clock, p);
const reply = (text: string) => ({ text, inputTokens: 1, outputTokens: 1 });
const chats = () => bridge.calls.filter((c) => c.cmd === 'ai_chat').map((c) => c.args.req as ChatRequest);
const logs = () => bridge.calls.filter((c) => c.cmd === 'client_log').map((c) => c.args.msg as string);
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const account = (email: string): AccountDto => ({ id: 1, name: 'Work', email, imap_host: 'imap.test', unread: 0 });

describe('price triage batch', () => {
  const price_mail = (id: number, over = {}) =>
    msg({ id, uid: id, subject: `Request for quotation ${id}`, from_addr: `buyer${id}@x.test`, ...over });
  beforeEach(() => {
    bridge.handlers.get_message = (a) => msg({ id: a.id as number, uid: a.id as number, body_text: 'Please quote   20 pallets' });
    bridge.handlers.save_email_class = () => null;
    bridge.handlers.ai_chat = () => reply('Buyer.');
  });

  it('asks about price mail only, once per message, with the accounts as "us"', async () => {
    shell.accounts.value = [account('me@work.test')];
    const rows = [price_mail(1), msg({ id: 2, uid: 2, subject: 'Lunch on Thursday?' }), price_mail(1)];
    await drive(run_price_scan(rows));
    expect(chats()).toHaveLength(1);
    expect(chats()[0]).toMatchObject({ feature: 'price-scan', maxTokens: 1200, model: 'taveno-managed' });
    expect('temperature' in chats()[0]!).toBe(false);
    expect(chats()[0]!.messages[1]!.content).toBe(
      'Our own email addresses (the seller side, "us"): me@work.test\n\nFrom: buyer1@x.test\nSubject: Request for quotation 1\n\nPlease quote 20 pallets',
    );
    expect(calls('save_email_class')).toStrictEqual([
      { accountId: 1, folder: 'INBOX', uid: 1, messageId: '<m1@test>', verdict: 'buyer', reason: '' },
    ]);
    expect(mail.verdicts.value).toStrictEqual({ '1:INBOX:1': 'buyer' });
    expect(shell.messages.value[1]?.body_text).toBe('Please quote   20 pallets');
  });

  it('"(unknown)" without accounts; bodies cut at 4,000; HTML read as text', async () => {
    bridge.handlers.get_message = () => msg({ body_html: `<p>${'x'.repeat(5000)}</p>` });
    await drive(run_price_scan([price_mail(1)]));
    const user = chats()[0]!.messages[1]!.content;
    expect(user.startsWith('Our own email addresses (the seller side, "us"): (unknown)\n')).toBe(true);
    expect(user.split('\n\n').pop()!.length).toBe(4000);
  });

  it('thirteen candidates: twelve in order, the thirteenth at the next load', async () => {
    const rows = Array.from({ length: 13 }, (_, i) => price_mail(i + 1));
    await drive(run_price_scan(rows));
    expect(calls('save_email_class').map((a) => a.uid)).toStrictEqual(Array.from({ length: 12 }, (_, i) => i + 1));
    await drive(run_price_scan(rows));
    expect(calls('save_email_class').map((a) => a.uid).slice(12)).toStrictEqual([13]);
  });

  it('a load during a batch starts none; without a credential nothing runs', async () => {
    const first = run_price_scan([price_mail(1)]);
    await run_price_scan([price_mail(2)]);
    await drive(first);
    expect(calls('get_message').map((a) => a.id)).toStrictEqual([1]);
    bridge.handlers.ai_has_key = () => false;
    await drive(run_price_scan([price_mail(3)]));
    expect(calls('get_message')).toHaveLength(1);
  });

  it('a failed fetch or a failed call stores nothing and the batch goes on; the next batch asks again', async () => {
    bridge.handlers.get_message = (a) =>
      a.id === 1 ? Promise.reject('message_gone: 1') : msg({ id: a.id as number, uid: a.id as number, body_text: 'b' });
    let relay_down = true;
    bridge.handlers.ai_chat = (a) =>
      relay_down && (a.req as ChatRequest).messages[1]!.content.includes('buyer2@')
        ? Promise.reject('llm error: 401 Unauthorized: refused')
        : reply('SUPPLIER');
    const rows = [price_mail(1), price_mail(2), price_mail(3)];
    await drive(run_price_scan(rows));
    expect(mail.verdicts.value).toStrictEqual({ '1:INBOX:3': 'supplier' });
    relay_down = false;
    await drive(run_price_scan(rows));
    expect(mail.verdicts.value).toStrictEqual({ '1:INBOX:3': 'supplier', '1:INBOX:2': 'supplier' });
    expect(calls('save_email_class').map((a) => a.uid)).toStrictEqual([3, 2]);
  });

  it('an answer naming neither word is stored as "none"', async () => {
    bridge.handlers.ai_chat = () => reply('buyers');
    await drive(run_price_scan([price_mail(1)]));
    expect(mail.verdicts.value).toStrictEqual({ '1:INBOX:1': 'none' });
  });
});

const sent = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ to_addr: `p${i % 3}@x.test`, subject: `s${i}`, body: `body ${'x'.repeat(i)}` }));
const learned: VoiceProfile = { style: 'Brisk.', guidelines: ['Mine'], trained_at: 1, count: 9, corrections: 0 };

describe('learn_voice', () => {
  beforeEach(() => {
    bridge.handlers.moxel_sent_sample = () => sent(4);
    bridge.handlers.moxel_corrections = () => [];
  });

  it('the learn prompt: mails, no edits text without corrections; the profile over the answer', async () => {
    bridge.handlers.ai_chat = () => reply(answers['voice-learn'].fenced);
    const p = await learn_voice('relay', '');
    expect(calls('moxel_sent_sample')).toStrictEqual([{ limit: 250, random: false }]);
    expect(calls('moxel_corrections')).toStrictEqual([{ limit: 15 }]);
    expect(chats()[0]).toMatchObject({ feature: 'voice-learn', maxTokens: 4096 });
    const user = chats()[0]!.messages[1]!.content;
    expect(user.startsWith('Analyze the material below and return JSON with keys: "style" (2-3 sentences')).toBe(true);
    expect(user).toContain('Emails:\n\nTo: p0@x.test\nSubject: s0\nbody \n\n---\n\nTo: p1@x.test');
    expect(user).not.toContain('ALSO —');
    expect([p.greeting, p.count, p.corrections, p.trained_at, p.examples!.length]).toStrictEqual([
      'Hi Sam,',
      4,
      0,
      clock.now(),
      3,
    ]);
  });

  it('edits: each side cut at 500, the edits cut at 5,000, the mail text at 32,000', async () => {
    bridge.handlers.moxel_sent_sample = () => [{ to_addr: 'a@x', subject: 's', body: 'y'.repeat(40_000) }, ...sent(2)];
    bridge.handlers.moxel_corrections = () =>
      Array.from({ length: 15 }, () => ({ kind: 'reply', prompt: '', draft: 'd'.repeat(900), final_text: 'f'.repeat(900) }));
    bridge.handlers.ai_chat = () => reply(answers['voice-learn'].clean);
    await learn_voice('relay', '');
    const user = chats()[0]!.messages[1]!.content;
    const [mails, edits] = user.split('\n\nALSO — ');
    expect(mails!.split('Emails:\n\n')[1]!.length).toBe(32_000);
    const joined = edits!.split('weight these heavily and capture the pattern in the guidelines:\n\n')[1]!;
    expect(joined.length).toBe(5_000);
    expect(joined.startsWith(`Assistant drafted: "${'d'.repeat(500)}"\nUser sent instead: "${'f'.repeat(500)}"\n\n---\n\n`)).toBe(
      true,
    );
  });

  it('two sent mails are not enough', async () => {
    bridge.handlers.moxel_sent_sample = () => sent(2);
    await expect(learn_voice('relay', '')).rejects.toThrow('Not enough sent mail to learn from yet.');
  });

  it.each(['empty_object', 'blank_style', 'brackets_only'] as const)(
    'an answer without a style (%s) fails and stores nothing',
    async (name) => {
      bridge.handlers.ai_chat = () => reply(answers['voice-learn'][name]);
      await expect(learn_voice('relay', '')).rejects.toThrow(
        "TavenoDesk couldn't read your writing style from that answer. Please try again.",
      );
      expect(calls('set_setting')).toStrictEqual([]);
    },
  );
});

describe('the daily run', () => {
  const H = 3_600_000;
  let settings: Record<string, string | null>;
  let stats: Handler;
  beforeEach(() => {
    settings = {};
    stats = () => ({ drafts: 5, edited: 5, recent_score: 4, prev_score: 0, avg_score: 4, target_score: 6 });
    bridge.handlers.get_setting = (a) => settings[a.key as string] ?? null;
    bridge.handlers.moxel_stats = (a) => stats(a);
    bridge.handlers.moxel_sent_sample = () => sent(4);
    bridge.handlers.moxel_corrections = () => [];
    bridge.handlers.save_memories = () => 2;
    bridge.handlers.memories_needing_embedding = () => [];
    bridge.handlers.ai_chat = (a) =>
      reply((a.req as ChatRequest).feature === 'voice-learn' ? answers['voice-learn'].clean : answers['memory-extract'].clean);
  });
  const fresh = (hours_ago: number) => (shell.voice_profile.value = { ...learned, trained_at: clock.now() - hours_ago * H });
  const run = async () => {
    await drive(autolearn_run());
    await settle();
  };
  const learns = () => chats().filter((r) => r.feature === 'voice-learn').length;

  it.each([
    ['a day-old profile', 25, () => {}, 1, 'autolearn: voice re-learned (emails=4 corrections=0)'],
    ['5 drafts, recent 4, last self-correction 7 h ago', 2, (s: typeof settings) => (s.moxel_last_selfcorrect = 'x7'), 1,
      'autolearn: self-corrected, re-learned from edits (emails=4 corrections=0)'],
    ['self-correction 5 h ago', 2, (s: typeof settings) => (s.moxel_last_selfcorrect = 'x5'), 0, null],
    ['switched off', 25, (s: typeof settings) => (s.moxel_autolearn = '0'), 0, null],
  ])('%s', async (_name, age, arrange, learned_times, line) => {
    fresh(age);
    arrange(settings);
    for (const k of Object.keys(settings))
      if (settings[k]?.startsWith('x')) settings[k] = String(clock.now() - Number(settings[k]!.slice(1)) * H);
    await run();
    expect(learns()).toBe(learned_times);
    if (line) expect(logs()[0]).toBe(line);
    else expect(logs()).toStrictEqual([]);
  });

  it.each([
    ['4 drafts', () => ({ drafts: 4, recent_score: 4, target_score: 6 })],
    ['recent score 0', () => ({ drafts: 9, recent_score: 0, target_score: 6 })],
    ['failing statistics', not_available('moxel_stats')],
  ])('a fresh profile is not re-learned early with %s', async (_name, handler) => {
    stats = handler;
    fresh(2);
    await run();
    expect(learns()).toBe(0);
  });

  it('without a credential nothing runs', async () => {
    bridge.handlers.ai_has_key = () => false;
    await run();
    expect(bridge.names().filter((n) => n !== 'get_setting' && n !== 'ai_has_key')).toStrictEqual([]);
  });

  it('facts: captured at 25 h with both settings written and the embedding started, skipped at 23 h', async () => {
    settings.moxel_last_facts_at = String(clock.now() - 25 * H);
    await run();
    expect(logs()).toStrictEqual([
      'autolearn: voice re-learned (emails=4 corrections=0)',
      'autolearn: captured 2 new fact(s) from recent mail',
    ]);
    expect(calls('memories_needing_embedding')).toHaveLength(1);
    const writes = calls('set_setting').map((a) => [a.key, a.value]);
    expect(writes.map((w) => w[0])).toStrictEqual(['moxel_profile', 'moxel_last_facts_at', 'moxel_last_learn_facts', 'moxel_last_learn']);
    expect(writes[2]![1]).toBe('2');
    expect(shell.voice_profile.value?.style).toContain('Short, friendly');

    bridge.calls.length = 0;
    settings.moxel_last_facts_at = String(clock.now() - 23 * H);
    shell.voice_profile.value = null;
    await run();
    expect(logs()).toStrictEqual([
      'autolearn: voice re-learned (emails=4 corrections=0)',
      'autolearn: facts already captured in the last day — skipped',
    ]);
  });

  it('a failed capture is logged, counted as 0 and still stamped', async () => {
    bridge.handlers.save_memories = not_available('save_memories');
    await run();
    expect(logs()[1]).toBe("autolearn: fact capture failed: This part of TavenoDesk isn't available yet (save_memories).");
    expect(calls('set_setting').find((a) => a.key === 'moxel_last_learn_facts')!.value).toBe('0');
  });

  it('failures 1 and 2 are expected, the third is not; a success resets the count; too little mail is no failure', async () => {
    bridge.handlers.ai_chat = () => reply(answers['voice-learn'].empty_object);
    shell.voice_profile.value = learned;
    for (let i = 0; i < 3; i++) await run();
    const failed = "couldn't read your writing style from that answer. Please try again.";
    expect(logs()).toStrictEqual([
      `autolearn: failed (attempt 1): TavenoDesk ${failed}, will try again in six hours (expected)`,
      `autolearn: failed (attempt 2): TavenoDesk ${failed}, will try again in six hours (expected)`,
      `autolearn: failed (attempt 3): TavenoDesk ${failed}`,
    ]);
    // the learned voice is untouched by the answers without a style
    expect(shell.voice_profile.value).toBe(learned);
    expect(calls('set_setting')).toStrictEqual([]);

    bridge.handlers.ai_chat = () => reply(answers['voice-learn'].clean);
    settings.moxel_last_facts_at = String(clock.now());
    await run();
    bridge.calls.length = 0;
    shell.voice_profile.value = null;
    bridge.handlers.ai_chat = () => Promise.reject('llm error: 401 Unauthorized: refused');
    await run();
    expect(logs()).toStrictEqual([
      'autolearn: failed (attempt 1): llm error: 401 Unauthorized: refused, will try again in six hours (expected)',
    ]);

    bridge.calls.length = 0;
    bridge.handlers.moxel_sent_sample = () => sent(2);
    await run();
    expect(logs()).toStrictEqual(["autolearn: nothing of the customer's own to learn from yet — skipped, not a failure"]);
  });
});

describe('the mail embedding index', () => {
  const rows = (n: number, from = 1) => Array.from({ length: n }, (_, i) => [from + i, `text ${from + i}`]);
  beforeEach(() => {
    bridge.handlers.set_message_embedding = () => null;
    bridge.handlers.embedding_progress = () => [10, 20];
  });

  it('a batch: texts cut at 2,000; positions without a vector stay; a failed store is skipped', async () => {
    bridge.handlers.messages_needing_embedding = () => [[1, 'y'.repeat(2500)], ...rows(5, 2)];
    bridge.handlers.ai_embed = (a) => (a.texts as string[]).slice(0, 3).map(() => [0.1]);
    bridge.handlers.set_message_embedding = (a) => (a.id === 2 ? Promise.reject('store busy') : null);
    expect(await embed_message_batch('relay', 64, 0)).toStrictEqual({ done: 2, rows: 6, failed: false });
    expect((calls('ai_embed')[0]!.texts as string[])[0]!.length).toBe(2000);
    expect(calls('set_message_embedding').map((a) => a.id)).toStrictEqual([1, 2, 3]);
  });

  it.each([
    ['a failed fetch', not_available('messages_needing_embedding'), () => [], { done: 0, rows: 0, failed: true }],
    ['a failed embed', () => rows(4), not_available('ai_embed'), { done: 0, rows: 4, failed: true }],
    ['nothing to embed', () => [], () => [], { done: 0, rows: 0, failed: false }],
  ])('%s', async (_n, fetch, embed, result) => {
    bridge.handlers.messages_needing_embedding = fetch;
    bridge.handlers.ai_embed = embed;
    expect(await embed_message_batch('relay')).toStrictEqual(result);
  });

  it('the pass: batches of 64 at offset 0, 700 ms apart, at most the number asked', async () => {
    const t0 = clock.now();
    const at: number[] = [];
    bridge.handlers.messages_needing_embedding = (a) => {
      at.push(clock.now() - t0);
      expect(a).toStrictEqual({ limit: 64, offset: 0 });
      return rows(64);
    };
    bridge.handlers.ai_embed = (a) => (a.texts as string[]).map(() => [1]);
    await drive(index_pass(3));
    expect(at).toStrictEqual([0, 700, 1400]);
    expect(logs()).toStrictEqual(['email index: embedded 192 this pass, 10 of 20 done']);
  });

  it.each([
    ['no rows', () => [], () => [], []],
    ['a refused batch', () => rows(3), not_available('ai_embed'), ['email index: provider refused a batch (expected) — will retry next pass']],
    ['nothing stored', () => rows(3), () => [], []],
  ])('the pass stops at %s', async (_n, fetch, embed, lines) => {
    bridge.handlers.messages_needing_embedding = fetch;
    bridge.handlers.ai_embed = embed;
    await drive(index_pass(24));
    expect(calls('messages_needing_embedding')).toHaveLength(1);
    expect(logs()).toStrictEqual(lines);
  });

  it('the pass and the memory embedding do nothing without a credential or outside the shell', async () => {
    bridge.handlers.ai_has_key = () => false;
    await drive(index_pass(24));
    expect(bridge.names()).toStrictEqual(['ai_has_key']);
  });

  it('the full run: everything indexed already', async () => {
    bridge.handlers.messages_needing_embedding = () => [];
    await drive(index_all());
    expect(shell.index_note.value).toBe('Everything that can be indexed is indexed.');
    expect(shell.index_running.value).toBe(false);
    expect(shell.index_progress.value).toStrictEqual([10, 20]);
  });

  it('the full run steps past what cannot be embedded, by offset, and says so in local digits', async () => {
    // 1,200 unreadable messages at the head, then 100 good ones, then nothing
    bridge.handlers.messages_needing_embedding = (a) => {
      const offset = a.offset as number;
      expect(a.limit).toBe(100);
      if (offset < 1200) return rows(100, offset + 1).map(([id]) => [id, '']);
      return offset === 1200 && !calls('set_message_embedding').length ? rows(100, 5000) : [];
    };
    bridge.handlers.ai_embed = (a) => (a.texts as string[]).map((t) => (t ? [1] : null)).filter(Boolean);
    await drive(index_all());
    expect(shell.index_note.value).toBe(
      'Indexed 100. 1,200 could not be read. Most have no text at all, so they can never be indexed and the figure will not reach 100%.',
    );
    expect(logs().filter((l) => l.startsWith('index: stepped past'))).toHaveLength(12);
    expect(logs().at(-1)).toBe('index: run finished — 100 embedded, 1200 stepped over');
  });

  it('a refused batch stops the run with its note; Stop ends it after the batch in hand, note unchanged', async () => {
    let n = 0;
    bridge.handlers.messages_needing_embedding = () => rows(100, ++n * 1000);
    bridge.handlers.ai_embed = (a) => (n >= 3 ? Promise.reject('llm error: 503') : (a.texts as string[]).map(() => [1]));
    await drive(index_all());
    expect(shell.index_note.value).toBe(
      'Stopped after 200. The indexing service refused the last batch. Press again to carry on; nothing is lost.',
    );
    expect(logs()).toContain('index: batch refused at offset 0 (expected) — stopped with 200 embedded, press again to carry on');

    n = 0;
    shell.index_note.value = 'kept';
    let release: () => void = () => {};
    bridge.handlers.ai_embed = (a) =>
      new Promise((r) => (release = () => r((a.texts as string[]).map(() => [1]))));
    const running = index_all();
    await settle(4);
    expect(shell.index_running.value).toBe(true);
    toggle_index_all();
    release();
    await drive(running);
    expect(calls('messages_needing_embedding').length - 3).toBe(1);
    expect(shell.index_note.value).toBe(null);
  });

  it('memories get their vectors in one call; a failure gives 0', async () => {
    bridge.handlers.memories_needing_embedding = () => [
      [1, 'a — x'],
      [2, 'b — y'],
    ];
    bridge.handlers.ai_embed = () => [[1]];
    bridge.handlers.set_memory_embedding = () => null;
    expect(await embed_memories('relay')).toBe(1);
    expect(calls('ai_embed')).toStrictEqual([{ provider: 'relay', texts: ['a — x', 'b — y'] }]);
    bridge.handlers.ai_embed = not_available('ai_embed');
    expect(await embed_memories('relay')).toBe(0);
  });
});
