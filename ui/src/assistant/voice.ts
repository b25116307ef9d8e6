// The user's writing voice: learned from sent mail and from the edits the user made to the
// assistant's drafts, stored as one profile, and kept fresh by a daily run that also re-learns
// sooner when the drafts are being edited too much.
import { get_setting, moxel_corrections, moxel_sent_sample, moxel_stats, save_memories, set_setting } from '../bridge/commands';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import type { CorrectionDto, MoxelStats, SentSample, VoiceExample, VoiceProfile } from '../bridge/records';
import * as keys from '../bridge/stored_keys';
import { clock } from '../lib/clock';
import { shell } from '../shell/state';
import { answer_text, build_request, chat, hasKey, two_messages } from './ai_core';
import { start_memory_embedding } from './embedding_index';
import { is_plain_object, outer_span, strip_fences, try_parse } from './lenient_json';
import { NOT_ENOUGH_MAIL, extract_memories, mail_text } from './memories';

export const DAY_MS = 86_400_000;
export const SELF_CORRECT_PAUSE_MS = 6 * 3_600_000;
export const SCORING_FROM = 25;
const MAIL_LIMIT = 32_000;
const EDITS_LIMIT = 5_000;
const EDIT_SIDE = 500;
const EXAMPLES = 8;
const EXAMPLE_BODY = 700;

export const no_style_text = (agent: string) =>
  `${agent} couldn't read your writing style from that answer. Please try again.`;

/** A profile counts as learned only with a style. */
export const has_style = (p: VoiceProfile | null | undefined): p is VoiceProfile =>
  !!p && typeof p.style === 'string' && p.style.trim() !== '';

export async function read_voice_profile(): Promise<VoiceProfile | null> {
  if (!is_desktop()) return null;
  return keys.read_moxel_profile<VoiceProfile>(await get_setting(keys.K.moxel_profile));
}

export async function store_voice_profile(profile: VoiceProfile): Promise<void> {
  await set_setting(keys.K.moxel_profile, JSON.stringify(profile));
}

/** The daily learning switch; a failed read counts as on. */
export async function read_autolearn(): Promise<boolean> {
  if (!is_desktop()) return true;
  try {
    return keys.read_moxel_autolearn(await get_setting(keys.K.moxel_autolearn));
  } catch {
    return true;
  }
}
export function write_autolearn(on: boolean): void {
  if (is_desktop()) void set_setting(keys.K.moxel_autolearn, keys.write_switch(on)).catch(() => undefined);
}

const unescape_value = (v: string) => v.replace(/\\"/g, '"').replace(/\\n/g, ' ').trim();

function salvage_field(text: string, key: string): string | undefined {
  const m = new RegExp(`"${key}"\\s*:\\s*"((?:[^"\\\\]|\\\\.)*)"`).exec(text);
  return m ? unescape_value(m[1]!) : undefined;
}

/** The profile fields of a model's answer, read as leniently as the answer needs. */
export function parse_voice_json(answer: string): Record<string, unknown> {
  const cleaned = strip_fences(answer);
  const span = outer_span(cleaned, '{', '}');
  for (const candidate of [span, span.replace(/[\n\r\t]+/g, ' ')]) {
    const v = try_parse(candidate);
    if (is_plain_object(v)) return v;
  }
  const out: Record<string, unknown> = {};
  const style = salvage_field(cleaned, 'style');
  out.style =
    style ??
    cleaned
      .replace(/[{}[\]"]/g, ' ')
      .replace(/\s+/g, ' ')
      .trim()
      .slice(0, 500);
  const greeting = salvage_field(cleaned, 'greeting');
  if (greeting !== undefined) out.greeting = greeting;
  const sign_off = salvage_field(cleaned, 'sign_off');
  if (sign_off !== undefined) out.sign_off = sign_off;
  const list = /"guidelines"\s*:\s*\[([^\]]*)\]/.exec(cleaned);
  if (list) {
    const rules = [...list[1]!.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]!);
    if (rules.length) out.guidelines = rules;
  }
  return out;
}

/** The longest mail per recipient, at most eight, bodies cut. */
export function pick_examples(mails: readonly SentSample[]): VoiceExample[] {
  const sorted = [...mails].sort((a, b) => (b.body ?? '').length - (a.body ?? '').length);
  const seen = new Set<string>();
  const out: VoiceExample[] = [];
  for (const m of sorted) {
    const to = (m.to_addr ?? '').toLowerCase();
    if (seen.has(to)) continue;
    seen.add(to);
    out.push({ to: m.to_addr ?? '', subject: m.subject ?? '', body: (m.body ?? '').slice(0, EXAMPLE_BODY) });
    if (out.length >= EXAMPLES) break;
  }
  return out;
}

const LEARN_SYSTEM =
  "You analyze a person's sent emails (and edits they made to a draft assistant's replies) and produce a concise JSON profile of their writing voice. Output ONLY valid minified JSON on a single line — no prose, no code fences, no literal newlines inside string values.";

function edits_text(edits: readonly CorrectionDto[]): string {
  if (!edits.length) return '';
  const joined = edits
    .map(
      (c) =>
        `Assistant drafted: "${(c.draft ?? '').slice(0, EDIT_SIDE)}"\nUser sent instead: "${(c.final_text ?? '').slice(0, EDIT_SIDE)}"`,
    )
    .join('\n\n---\n\n')
    .slice(0, EDITS_LIMIT);
  return (
    '\n\nALSO — these are cases where the assistant drafted a reply and the user EDITED it before sending. What they changed reveals their true preferences; weight these heavily and capture the pattern in the guidelines:\n\n' +
    joined
  );
}

/** A freshly learned profile; not stored here. */
export async function learn_voice(_provider: string, model: string): Promise<VoiceProfile> {
  const sample = await moxel_sent_sample(250, false);
  const mails = Array.isArray(sample) ? sample : [];
  if (mails.length < 3) throw new Error(NOT_ENOUGH_MAIL);
  let edits: CorrectionDto[] = [];
  try {
    const got = await moxel_corrections(15);
    edits = Array.isArray(got) ? got : [];
  } catch {
    edits = [];
  }
  const user =
    'Analyze the material below and return JSON with keys: "style" (2-3 sentences on their tone/voice), "greeting" (how they usually open), "sign_off" (how they usually close), "guidelines" (array of 4-8 short do/don\'t rules capturing their style — include any preferences revealed by their edits). Emails:\n\n' +
    mail_text(mails, MAIL_LIMIT) +
    edits_text(edits);
  const answer = await chat(
    build_request({ feature: 'voice-learn', model, maxTokens: 4096, messages: two_messages(LEARN_SYSTEM, user) }),
  );
  const parsed = parse_voice_json(answer_text(answer));
  // An answer without a style would replace the learned voice with nothing.
  if (typeof parsed.style !== 'string' || !parsed.style.trim()) throw new Error(no_style_text(shell.agent_name.value));
  return {
    ...parsed,
    style: parsed.style,
    examples: pick_examples(mails),
    count: mails.length,
    corrections: edits.length,
    trained_at: clock().now(),
  };
}

let failures = 0;

/** Back to a fresh page's failure count (tests). */
export function reset_autolearn_failures(): void {
  failures = 0;
}

async function read_setting(key: string): Promise<string | null> {
  try {
    return await get_setting(key);
  } catch {
    return null;
  }
}
const write = (key: string, value: string) => void set_setting(key, value).catch(() => undefined);
const log = (line: string) => void client_log(line);

/** Whether the drafts are being edited enough to re-learn before the day is out. */
async function needs_self_correction(now: number): Promise<boolean> {
  try {
    const stats = await moxel_stats();
    const target = Number(stats?.target_score ?? 6);
    const recent = Number(stats?.recent_score ?? 0);
    const last = keys.read_moxel_last_selfcorrect(await get_setting(keys.K.moxel_last_selfcorrect));
    return Number(stats?.drafts ?? 0) >= 5 && recent > 0 && recent < target && now - last > SELF_CORRECT_PAUSE_MS;
  } catch {
    return false;
  }
}

/** The automatic run of the start-up timers; never fails. */
export async function autolearn_run(): Promise<void> {
  if (!is_desktop()) return;
  if (!(await read_autolearn())) return;
  const provider = shell.ai_provider.value;
  if (!(await hasKey(provider))) return;
  const profile = shell.voice_profile.value;
  const trained = typeof profile?.trained_at === 'number' ? profile.trained_at : null;
  const fresh = trained != null && clock().now() - trained < DAY_MS;
  const self_correct = fresh && (await needs_self_correction(clock().now()));
  if (fresh && !self_correct) return;
  try {
    const learned = await learn_voice(provider, shell.ai_model.value);
    await store_voice_profile(learned);
    shell.voice_profile.value = learned;
    const counts = `(emails=${learned.count ?? 0} corrections=${learned.corrections ?? 0})`;
    if (self_correct) {
      write(keys.K.moxel_last_selfcorrect, keys.write_time_ms(clock().now()));
      log(`autolearn: self-corrected, re-learned from edits ${counts}`);
    } else log(`autolearn: voice re-learned ${counts}`);
    await capture_facts(provider);
    write(keys.K.moxel_last_learn, keys.write_time_ms(clock().now()));
    failures = 0;
  } catch (e) {
    const text = error_text(e);
    if (text === NOT_ENOUGH_MAIL) {
      log("autolearn: nothing of the customer's own to learn from yet — skipped, not a failure");
      return;
    }
    failures++;
    log(`autolearn: failed (attempt ${failures}): ${text}` + (failures < 3 ? ', will try again in six hours (expected)' : ''));
  }
}

/** The daily capture of facts, at most once a day. */
async function capture_facts(provider: string): Promise<void> {
  const last = keys.read_moxel_last_facts_at(await read_setting(keys.K.moxel_last_facts_at));
  if (clock().now() - last < DAY_MS) {
    log('autolearn: facts already captured in the last day — skipped');
    return;
  }
  let added = 0;
  try {
    const items = await extract_memories(provider, shell.ai_model.value);
    added = Number(await save_memories(items)) || 0;
    if (added > 0) start_memory_embedding();
    log(`autolearn: captured ${added} new fact(s) from recent mail`);
  } catch (e) {
    added = 0;
    log(`autolearn: fact capture failed: ${error_text(e)}`);
  }
  write(keys.K.moxel_last_facts_at, keys.write_time_ms(clock().now()));
  write(keys.K.moxel_last_learn_facts, String(added));
}

export interface VoiceCardData {
  profile: VoiceProfile | null;
  stats: MoxelStats | null;
  autolearn: boolean;
}

/** What the Profile tab's voice card reads each time the tab opens; each failed read is its default. */
export async function load_voice_card(): Promise<VoiceCardData> {
  if (!is_desktop()) return { profile: null, stats: null, autolearn: true };
  const [profile, stats, autolearn] = await Promise.all([
    read_voice_profile().catch(() => null),
    moxel_stats().catch(() => null),
    read_autolearn(),
  ]);
  return { profile, stats: stats && typeof stats === 'object' ? stats : null, autolearn };
}
