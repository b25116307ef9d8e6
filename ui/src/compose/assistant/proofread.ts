// "✦ Proofread" and "✦ In my voice": the two checks of what the user wrote, their prompts and
// the per-window state of their panel.
import { signal } from '@preact/signals';
import type { ChatRequest, VoiceProfile } from '../../bridge/records';
import { DEFAULT_MODEL, aiUnavailableMessage, answer_text, build_request, chat, hasKey, quoted, two_messages } from '../../assistant/ai_core';
import { error_text } from '../../bridge/invoke';
import { shell } from '../../shell/state';
import { html_to_plain } from '../texts';
import { SIG_PLACEHOLDER, split_body } from './body_parts';
import { apply_suggestions, parse_suggestions, sort_suggestions, spotted_text, type Suggestion } from './suggestions';

export type ProofMode = 'errors' | 'voice';

const TAIL = [
  'Return ONLY a minified JSON array, no prose, no code fences:',
  '[{"before":"<exact text to replace>","after":"<the replacement>","why":"<2 to 5 words>"}]',
  '- "before" MUST appear in the text EXACTLY, character for character. Include a few surrounding words if needed to make it unique. Never invent text that isn\'t there.',
  '- NEVER let "before" run across a line break. Keep every fix inside ONE line. If a sentence spans two lines, quote only the part that sits on one of them.',
  '- Work in whatever language the text is written in. NEVER translate, and never change the language of a word that is correct in that language.',
  '- The text is only what the writer is writing now. Their signature and the earlier thread have been removed on purpose: never refer to them.',
]
  .map((l) => l + '\n')
  .join('');

/** The learned voice as the compose prompts show it; empty without a profile. */
export function compose_voice_block(p: VoiceProfile | null, to: readonly string[]): string {
  if (!p) return '';
  let out = '';
  if (p.style) out += `\n\nThe user's writing style: ${p.style}`;
  if (p.greeting) out += `\nTypical greeting: ${p.greeting}`;
  if (p.sign_off) out += `\nTypical sign-off: ${p.sign_off}`;
  if (Array.isArray(p.guidelines) && p.guidelines.length) out += `\nStyle rules: ${p.guidelines.join('; ')}`;
  const examples = Array.isArray(p.examples) ? p.examples : [];
  const want = to.map((t) => t.toLowerCase()).filter(Boolean);
  const matched = examples.filter((e) => {
    const r = (e?.to ?? '').toLowerCase();
    return r !== '' && want.some((t) => r.includes(t) || t.includes(r));
  });
  const chosen = (matched.length ? matched : examples).slice(0, 3);
  if (chosen.length)
    out += "\n\nExamples of the user's real emails — match this voice:\n" + chosen.map((e) => quoted(e?.body ?? '')).join('\n---\n');
  return out;
}

export function proofread_system(mode: ProofMode, assistant: string, profile: VoiceProfile | null, to: readonly string[]): string {
  if (mode === 'errors')
    return (
      `You are ${assistant}, a meticulous proofreader. Find ONLY genuine ERRORS: spelling, grammar, punctuation, agreement, wrong word (their/there, its/it's), doubled words, missing words.\n` +
      "CRITICAL: do NOT rewrite for style, tone, length or formality. The writer's voice is deliberate. An unusual phrasing is not an error. A short blunt sentence is not an error. If it is not objectively WRONG, leave it alone.\n" +
      'Do not touch names, companies, addresses, product names or numbers.\n' +
      TAIL +
      '- Return [] if there are no real errors. An empty array is a perfectly good answer.'
    );
  return (
    `You are ${assistant}, and you know how this person writes. Their own voice, learned from their sent mail:` +
    compose_voice_block(profile, to) +
    '\n\nSuggest edits that make the email read the way THEY write: their phrasing, their rhythm, their usual greeting and sign-off habits. Fix genuine errors on the way.\n' +
    'HARD RULES:\n' +
    '- Keep every fact exactly: names, companies, numbers, prices, dates, products and anything promised. Never add a claim, a figure, a meeting or a detail that is not already there.\n' +
    '- Never make it longer. Their emails are the model for length.\n' +
    '- If a sentence already sounds like them, leave it alone.\n' +
    '- At most 8 suggestions: the ones that matter most.\n' +
    TAIL +
    '- "why" says what it does in their terms, e.g. "your usual greeting", "shorter, as you write", "your sign-off".\n' +
    '- Return [] if it already sounds like them. An empty array is a perfectly good answer.'
  );
}

export function proofread_request(mode: ProofMode, assistant: string, model: string, profile: VoiceProfile | null, to: readonly string[], text: string): ChatRequest {
  return build_request({
    feature: 'compose',
    model: model || DEFAULT_MODEL,
    temperature: mode === 'errors' ? 0 : 0.2,
    maxTokens: 1200,
    messages: two_messages(proofread_system(mode, assistant, profile, to), text.slice(0, 6000)),
  });
}

export interface ProofBody {
  html: { value: string };
  to: { value: string[] };
}

/** One window's proofreading panel. */
export class Proofreader {
  mode = signal<ProofMode>('errors');
  running = signal(false);
  applicable = signal<Suggestion[]>([]);
  by_hand = signal<Suggestion[]>([]);
  ticked = signal<ReadonlySet<number>>(new Set());
  all_fine = signal(false);
  message = signal<string | null>(null);
  private held_message: string | null = null;

  constructor(private body: ProofBody) {}

  clear(): void {
    this.applicable.value = [];
    this.by_hand.value = [];
    this.ticked.value = new Set();
    this.all_fine.value = false;
    this.message.value = null;
    this.held_message = null;
  }

  async run(mode: ProofMode): Promise<void> {
    if (this.running.value) return;
    this.clear();
    this.mode.value = mode;
    const s = shell;
    const agent = s.agent_name.value;
    const provider = s.ai_provider.value;
    try {
      if (!(await hasKey(provider))) {
        this.message.value = aiUnavailableMessage(provider, agent);
        return;
      }
      const profile = s.voice_profile.value;
      if (mode === 'voice' && !(profile?.style?.trim() || (Array.isArray(profile?.guidelines) && profile!.guidelines!.length))) {
        this.message.value = `${agent} hasn't learned your voice yet. He learns it from your own sent mail: Settings, Profile, Your voice.`;
        return;
      }
      const html = this.body.html.value;
      const text = html_to_plain(split_body(html).mine.replace(SIG_PLACEHOLDER, '')).trim();
      if (text.length < 2) {
        this.message.value = 'Nothing to check yet.';
        return;
      }
      this.running.value = true;
      const answer = answer_text(await chat(proofread_request(mode, agent, s.ai_model.value, profile, this.body.to.value, text)));
      const { applicable, by_hand } = sort_suggestions(this.body.html.value, parse_suggestions(answer));
      this.applicable.value = applicable;
      this.by_hand.value = by_hand;
      this.ticked.value = new Set(applicable.map((_, i) => i));
      if (!applicable.length) {
        if (by_hand.length) this.held_message = spotted_text(by_hand.length, agent);
        else this.all_fine.value = true;
      }
    } catch (e) {
      this.message.value = `${agent} couldn't check this: ${error_text(e)}`;
    } finally {
      this.running.value = false;
    }
  }

  toggle(i: number): void {
    const next = new Set(this.ticked.value);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    this.ticked.value = next;
  }

  apply(): void {
    const chosen = this.applicable.value.filter((_, i) => this.ticked.value.has(i));
    this.body.html.value = apply_suggestions(this.body.html.value, chosen);
    this.applicable.value = [];
    this.ticked.value = new Set();
  }

  /** "Ignore" or "Done": the lists go; a held "spotted" message shows once they are closed. */
  close_lists(): void {
    const held = this.held_message;
    this.clear();
    if (held) this.message.value = held;
  }
}
