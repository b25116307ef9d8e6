// The compose window's own assistant: the drafting row, the draft card with Insert, Copy and
// Dismiss, and a reply prepared in the background shown in the same card. Every draft shown is
// stripped of contact details no source holds, and its other unsupported figures are listed.
import { signal, type Signal } from '@preact/signals';
import { list_memories, record_moxel_draft } from '../../bridge/commands';
import { error_text } from '../../bridge/invoke';
import type { ChatRequest, MemoryDto, VoiceProfile } from '../../bridge/records';
import { DEFAULT_MODEL, aiUnavailableMessage, answer_text, build_request, chat, hasKey, quoted, sender_name, two_messages } from '../../assistant/ai_core';
import { find_unsupported_facts, strip_unsupported_contacts, type Finding } from '../../assistant/fact_guard';
import { lookup_memories } from '../../assistant/memories';
import { known_facts, own_details } from '../../assistant/own_details';
import { GROUNDING, base_text, critique_rewrite, user_details_block } from '../../assistant/reply_writer';
import { TimerScope } from '../../lib/clock';
import { shell } from '../../shell/state';
import { escape_html, own_text } from '../texts';
import { compose_voice_block } from './proofread';

const POINTS =
  'WHEN I GIVE YOU POINTS TO MAKE, they are the substance of the email: express EVERY one of them, fully and naturally, ' +
  'in my voice — a real message that covers all my points, NEVER a generic acknowledgement or a one-line acceptance. ' +
  'Use the thread only as background for tone and context; do NOT let it override what I told you to say. NEVER invent ' +
  'facts, dates, times, names, figures, meetings, proposals or commitments that are not in the thread or in my points — ' +
  'if a detail isn\'t given, leave it out rather than guessing (e.g. do not confirm a date I did not mention).';

export type DraftKind = 'reply' | 'compose';

export interface DraftInputs {
  kind: DraftKind;
  agent: string;
  sender: string;
  to: readonly string[];
  subject: string;
  thread: string;
  started: string;
  instruction: string;
  profile: VoiceProfile | null;
  memories: readonly MemoryDto[];
  knownFacts: string;
  model: string;
}

const memory_line = (m: MemoryDto) => (m.subject ? `${m.subject}: ${m.text}` : m.text);

export function compose_memory_block(sender: string, memories: readonly MemoryDto[]): string {
  if (!memories.length) return '';
  return (
    `\n\nRELEVANT THINGS YOU KNOW (from ${sender_name(sender)}'s memory — draw on these naturally where they help; never dump them verbatim or force them in):\n` +
    memories.map((m) => '- ' + memory_line(m)).join('\n')
  );
}

export function drafting_system(d: DraftInputs): string {
  return (
    base_text(d.agent, sender_name(d.sender), POINTS) +
    compose_voice_block(d.profile, d.to) +
    compose_memory_block(d.sender, d.memories) +
    user_details_block(d.knownFacts) +
    GROUNDING
  );
}

export function reply_message(to: readonly string[], thread: string, started: string, instruction: string): string {
  let out = 'I need to reply to the email thread below';
  if (to.length) out += ` (I'm replying to ${to.join(', ')})`;
  out += '.\n\n';
  if (thread) out += `--- Original thread (background/context only) ---\n${thread}\n--- End thread ---\n\n`;
  if (started) out += `Here's what I've started writing — build on it and keep my wording where it works:\n${quoted(started)}\n\n`;
  out += instruction
    ? "THE REPLY MUST CONVEY THESE POINTS — they are what I actually want to say. Cover every one of them, expanded into natural prose in my voice; do not omit any, and do not add meetings/dates/figures I didn't state:\n" +
      quoted(instruction) +
      '\n\nWrite the complete reply saying all of the above.'
    : "Write the full reply, grounded in the thread. Don't invent details that aren't there.";
  return out;
}

export function new_message(to: readonly string[], subject: string, started: string, instruction: string): string {
  let out = 'Write an email';
  if (to.length) out += ` to ${to.join(', ')}`;
  if (subject) out += ` about "${subject}"`;
  out += '.\n\n';
  if (started) out += `Here's what I've started — build on it:\n${quoted(started)}\n\n`;
  return out + 'THE EMAIL MUST CONVEY THESE POINTS — cover every one, in my voice, and invent nothing beyond them:\n' + quoted(instruction);
}

export function drafting_request(d: DraftInputs): ChatRequest {
  const user =
    d.kind === 'reply' ? reply_message(d.to, d.thread, d.started, d.instruction) : new_message(d.to, d.subject, d.started, d.instruction);
  return build_request({ feature: 'compose', model: d.model, maxTokens: 6000, messages: two_messages(drafting_system(d), user) });
}

/** The card's HTML as it goes into the body: the text escaped, line feeds as breaks. */
export const card_html = (text: string): string => '<div>' + escape_html(text).replace(/\n/g, '<br>') + '</div>';

export const removed_note = (removed: readonly Finding[], agent: string): string =>
  `Removed ${removed.length === 1 ? 'a contact detail' : `${removed.length} contact details`} ${agent} made up: ` +
  removed.map((f) => f.text).join(', ') +
  '. Only your saved details and what is in this thread are used.';

/** What the drafter needs of its window. */
export interface DraftWindow {
  html: Signal<string>;
  to: Signal<string[]>;
  subject: Signal<string>;
  thread_text: Signal<string>;
  account_id: Signal<number | null>;
  fact_check_active: Signal<boolean>;
  findings: Signal<Finding[]>;
  readonly is_reply: boolean;
  signature_text(): string;
  /** The sources the send check reads; set once a draft was shown. */
  fact_sources: string[] | null;
  moxel_draft_id: number | null;
  draft_inserted: boolean;
}

export interface DraftStart {
  preparedDraft?: string | null;
  autoDraftReply?: boolean;
  autoDraftCompose?: boolean;
  autoDraftInstruction?: string;
}

export class Drafter {
  instruction = signal('');
  drafting = signal(false);
  error = signal<string | null>(null);
  card = signal<string | null>(null);
  memories = signal<string[]>([]);
  memories_open = signal(false);
  removed = signal<Finding[]>([]);
  copied = signal(false);
  private last_points = '';
  private last_started = '';
  private closed = false;
  private readonly timers = new TimerScope();

  constructor(private w: DraftWindow) {}

  get kind(): DraftKind {
    return this.w.is_reply ? 'reply' : 'compose';
  }

  /** A window closed while a run is in flight drops what the run brings back. */
  close(): void {
    this.closed = true;
    this.timers.clear_all();
  }

  /** What the window's prefill asks for as it opens. */
  start(p: DraftStart): void {
    if (p.preparedDraft) void this.show_prepared(p.preparedDraft);
    else if (p.autoDraftReply || p.autoDraftCompose) void this.run(p.autoDraftInstruction);
  }

  /** The window's sources for every check of a draft, in their order. */
  async sources(): Promise<string[]> {
    const [facts, details, memories] = await Promise.all([
      known_facts(),
      own_details().catch(() => ''),
      list_memories().then(
        (list) => (Array.isArray(list) ? list : []).map((m) => `${m.subject ?? ''} ${m.text ?? ''}`),
        () => [] as string[],
      ),
    ]);
    return [
      this.w.thread_text.peek(),
      this.w.subject.peek(),
      facts,
      details,
      this.w.signature_text(),
      this.last_points,
      this.last_started,
      ...memories,
    ];
  }

  async run(given?: string): Promise<void> {
    const kind = this.kind;
    const instruction = (given ?? this.instruction.peek()).trim();
    if (this.drafting.peek() || (kind === 'compose' && !instruction)) return;
    const s = shell;
    const agent = s.agent_name.peek();
    const provider = s.ai_provider.peek();
    if (!(await hasKey(provider).catch(() => false))) {
      if (!this.closed) this.error.value = aiUnavailableMessage(provider, agent);
      return;
    }
    const model = s.ai_model.peek() || DEFAULT_MODEL;
    this.drafting.value = true;
    this.error.value = null;
    this.removed.value = [];
    try {
      const started = own_text(this.w.html.peek()).trim();
      const to = this.w.to.peek();
      const subject = this.w.subject.peek();
      const thread = this.w.thread_text.peek();
      let memories: MemoryDto[] = [];
      try {
        memories = await lookup_memories(provider, `${to.join(' ')} ${subject} ${thread} ${instruction}`, 6);
      } catch {
        memories = [];
      }
      const profile = s.voice_profile.peek();
      const request = drafting_request({
        kind,
        agent,
        sender: s.full_name.peek(),
        to,
        subject,
        thread,
        started,
        instruction,
        profile,
        memories,
        knownFacts: await known_facts(),
        model,
      });
      let text = answer_text(await chat(request));
      if (this.closed) return;
      if (s.self_critique.peek()) {
        this.error.value = null;
        text = await critique_rewrite(provider, model, text, profile, s.full_name.peek());
        if (this.closed) return;
      }
      this.memories.value = memories.map(memory_line);
      this.last_points = instruction;
      this.last_started = started;
      const shown = await this.show(text);
      if (shown == null) return;
      this.instruction.value = '';
      await this.log(kind, model, instruction, kind === 'reply' ? thread : '', shown);
    } catch (e) {
      if (!this.closed) this.error.value = `${agent} couldn't help: ${error_text(e)}`;
    } finally {
      this.drafting.value = false;
    }
  }

  /** A reply prepared in the background, shown in the card as if just drafted. */
  async show_prepared(text: string): Promise<void> {
    this.last_points = '';
    this.last_started = own_text(this.w.html.peek()).trim();
    this.removed.value = [];
    this.memories.value = [];
    const shown = await this.show(text);
    if (shown != null) await this.log('reply', shell.ai_model.peek() || DEFAULT_MODEL, '', this.w.thread_text.peek(), shown);
  }

  /** The draft's log row, which the send finalises; without one the send finalises nothing. */
  private async log(kind: DraftKind, model: string, prompt: string, thread_text: string, draft_text: string): Promise<void> {
    try {
      const id = await record_moxel_draft({
        account_id: this.w.account_id.peek() ?? 0,
        kind,
        provider: shell.ai_provider.peek(),
        model,
        prompt,
        thread_text,
        draft_text,
      });
      if (!this.closed && typeof id === 'number') this.w.moxel_draft_id = id;
    } catch {
      // A draft without its log row is still the user's to use.
    }
  }

  /** Strips, shows and checks a draft; none when the window closed meanwhile. */
  private async show(text: string): Promise<string | null> {
    const sources = await this.sources();
    if (this.closed) return null;
    let shown = text;
    try {
      const r = strip_unsupported_contacts(text, sources);
      shown = r.text;
      this.removed.value = r.removed;
    } catch {
      shown = text;
    }
    this.w.draft_inserted = false;
    this.card.value = shown;
    let found: Finding[] = [];
    try {
      found = find_unsupported_facts(shown, sources, 12);
    } catch {
      found = [];
    }
    this.w.findings.value = found;
    this.w.fact_sources = sources;
    this.w.fact_check_active.value = true;
    return shown;
  }

  /** "Insert into message": the draft at the top of the body; the send check stays on. */
  insert(): void {
    const text = this.card.peek();
    if (text == null) return;
    const old = this.w.html.peek();
    this.w.html.value = card_html(text) + (old.trim() !== '' ? '<br>' + old : '');
    this.w.draft_inserted = true;
    this.card.value = null;
  }

  async copy(): Promise<void> {
    const text = this.card.peek();
    if (text == null) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    this.copied.value = true;
    this.timers.after(1500, () => (this.copied.value = false));
  }

  /** "Dismiss": the card goes, and with it the findings and the send check. */
  dismiss(): void {
    this.card.value = null;
    this.w.findings.value = [];
    this.w.fact_check_active.value = false;
  }
}
