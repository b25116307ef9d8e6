// The desk side of buyer replies and bounces: finding the reply or the bounce in the synced mail,
// the per-sequence caches, the suggested plan, pre-drafting answers to waiting replies, the
// hand-off through the reply window, resuming a sequence that was not a real reply, the bounce
// advice and removal, and the sending mailboxes paused for bounces.
import { signal } from '@preact/signals';
import { agent_booking_link, agent_handoff, agent_known_facts, type SettingLookup } from '../agents/identity';
import { aiUnavailableMessage, answer_text, build_request, chat, hasKey } from '../assistant/ai_core';
import { known_facts as global_known_facts, own_details } from '../assistant/own_details';
import { draft_reply } from '../assistant/reply_writer';
import {
  delete_lead,
  find_bounce_message,
  find_lead_reply,
  get_message,
  get_pinned_file,
  get_setting,
  mailbox_bounce_pauses,
  resume_mailbox_after_bounces,
  resume_sequence,
  save_auto_draft,
  set_lead_followup,
  set_lead_outcome,
  suggest_reply_plan,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { BouncePause, ChatMessage, MessageDto, SequenceDto } from '../bridge/records';
import { load_agent_files } from '../agents/agent_files';
import { family, K } from '../bridge/stored_keys';
import { signature_for } from '../compose/host';
import { signature_text } from '../compose/signatures';
import { clock } from '../lib/clock';
import { short_time } from '../lib/time_format';
import { open_reply_with_instruction } from '../mail/move_ops';
import { todos } from '../mail/todos/prepare';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { removal_note, removed_text, bounce_advice_messages, bounce_text, advice_not_found_text, mailbox_resumed_text, mailbox_resume_failed_text } from './bounces';
import { handoff_inbox_notice, handoff_not_found_text, handoff_not_opened_text, back_in_sequence_text } from './replies';
import { handoff_instruction, type HandoffContext } from './handoff';
import { agent_writing_sources } from './writer';
import {
  classify_reply_kind,
  later_chase_time,
  message_key,
  normalise_plan,
  plan_text,
  predraft_candidates,
  predraft_enabled,
  predraft_thread,
  PREDRAFTS_PER_RUN,
  reply_text,
  search_since,
  type ReplyKind,
  type ReplyPlanLike,
} from './replies';
import { sequence_name, sequence_owner } from './sequences';
import { leads, load_leads, load_sequences, sequences } from './store';
import { agent_teaching } from './writer_prompts';

// ---- page caches ----

/** Per sequence: the reply's message id, null when none was found. */
export const reply_ids = signal<Record<number, number | null>>({});
export const bounce_ids = signal<Record<number, number | null>>({});
export const plans = signal<Record<number, ReplyPlanLike | null>>({});
export const advice = signal<Record<number, string>>({});
/** Messages fetched for the cards, by message id, with their bodies. */
export const messages = signal<Record<number, MessageDto>>({});
/** Per sequence, the prepared-drafts key of the draft prepared for it. */
export const linked_drafts = signal<Record<number, string>>({});
/** What the reader shows: the open sequence's reply or bounce, and its state. */
export const open_reply = signal<{ sequence_id: number; what: 'reply' | 'bounce'; state: 'loading' | 'shown' | 'not_synced' | 'not_found'; error?: string } | null>(null);
export const handing_off = signal<number | null>(null);
export const resuming = signal<number | null>(null);
export const resume_error = signal<{ sequence_id: number; text: string } | null>(null);
export const reading_advice = signal<number | null>(null);
export const bounce_pauses = signal<BouncePause[]>([]);
export const resuming_mailbox = signal<string | null>(null);

let predrafting = false;
let prefetched = false;

const set_in = <T,>(s: { value: Record<number, T> }, id: number, v: T) => void (s.value = { ...s.value, [id]: v });
const assistant = () => shell.agent_name.value;
const now_ms = () => clock().now();

async function lookup(keys: readonly string[]): Promise<SettingLookup> {
  const values = new Map<string, string | null>();
  await Promise.all(keys.map((k) => get_setting(k).then((v) => values.set(k, v), () => values.set(k, null))));
  return (k) => values.get(k) ?? null;
}

const route_keys = (pathway: string, agent_id: string | null): string[] => {
  const keys: string[] = [K.handoff_from, K.booking_link, K.known_facts, K.full_name];
  if (agent_id) {
    keys.push(family.handoff_from(agent_id), family.booking_link(agent_id), family.known_facts(agent_id));
    for (const k of ['handoff_from', 'booking_link', 'known_facts'] as const) keys.push(family.route(k, agent_id, pathway));
  }
  return keys;
};

async function fetch_message(id: number): Promise<MessageDto> {
  const m = await get_message(id);
  messages.value = { ...messages.value, [id]: m };
  return m;
}

/** The sequence's reply message id: cached, else searched from its earliest send time. */
async function find_reply_id(s: SequenceDto): Promise<number | null> {
  if (s.id in reply_ids.value) return reply_ids.value[s.id];
  const id = (await find_lead_reply(s.lead_email, search_since(s.touches))) ?? null;
  set_in(reply_ids, s.id, id);
  return id;
}

async function find_reply_message(s: SequenceDto): Promise<MessageDto | null> {
  const id = await find_reply_id(s);
  if (id == null) return null;
  return messages.value[id] ?? (await fetch_message(id));
}

const kind_chat = (agent_id: string | null) => async (m: ChatMessage[]) => {
  const req = build_request({ feature: 'reply-kind', messages: m, temperature: 0, maxTokens: 80 });
  if (agent_id) req.agentId = agent_id;
  return answer_text(await chat(req));
};

interface FullContext extends HandoffContext {
  message: MessageDto;
  text: string;
  files: { id: number; filename: string }[];
}

/** Everything the hand-off is written from; null when the reply is not found. */
export async function reply_context(s: SequenceDto, read: SettingLookup): Promise<FullContext | null> {
  const message = await find_reply_message(s);
  if (!message) return null;
  const owner = sequence_owner(s);
  const text = reply_text(message);
  const kind: ReplyKind = await classify_reply_kind(text, kind_chat(owner?.id ?? null), now_ms());
  const lead = leads.value.find((l) => l.id === s.lead_id);
  const files = await load_agent_files(owner?.id ?? null);
  return {
    message,
    text,
    kind,
    sent: s.touches.filter((t) => t.status === 'sent').map((t) => ({ subject: t.subject, body: t.body, sent_at: t.sent_at })),
    fit: lead?.agent_fit?.trim() || null,
    booking_link: agent_booking_link(read, s.pathway, owner?.id ?? null),
    files,
    file_names: files.map((f) => f.filename),
  };
}

async function instruction_for(s: SequenceDto, read: SettingLookup, ctx: FullContext | null, answered_at: number | null): Promise<string> {
  const owner = sequence_owner(s);
  const sources = await agent_writing_sources(owner?.id ?? null);
  const teaching = agent_teaching(owner);
  return handoff_instruction({
    lead_name: s.lead_name,
    full_name: read(K.full_name) || shell.full_name.value,
    answered_at,
    business_text: sources.business_text,
    known_facts: agent_known_facts(read, s.pathway, owner?.id ?? null),
    teaching: teaching.material,
    rules: teaching.rules,
    booking_link: sources.booking_link,
    context: ctx,
  });
}

// ---- pre-drafting ----

/** Prepares answers to up to four waiting replies per sequence load. */
export async function predraft_replies(list: readonly SequenceDto[] = sequences.value): Promise<void> {
  if (predrafting || !is_desktop()) return;
  const candidates = predraft_candidates(list);
  if (!candidates.length) return;
  predrafting = true;
  try {
    if (!predraft_enabled(await get_setting(K.agent_reply_predraft).catch(() => null))) return;
    if (!(await hasKey(shell.ai_provider.value))) return;
    const profile = shell.voice_profile.value;
    let written = 0;
    for (const s of candidates) {
      if (written >= PREDRAFTS_PER_RUN) break;
      try {
        const linked = linked_drafts.value[s.id];
        if (linked && todos.prepared.value[linked] != null) continue;
        const owner = sequence_owner(s);
        const read = await lookup(route_keys(s.pathway, owner?.id ?? null));
        const ctx = await reply_context(s, read);
        if (!ctx) continue;
        const key = message_key(ctx.message);
        if (todos.prepared.value[key] != null) {
          set_in(linked_drafts, s.id, key);
          continue;
        }
        const chase = later_chase_time(ctx.kind, now_ms());
        if (chase !== null) await set_lead_followup(s.lead_id, chase).catch(() => undefined);
        const m = ctx.message;
        const facts = agent_known_facts(read, s.pathway, owner?.id ?? null) || (await global_known_facts());
        const draft = await draft_reply({
          provider: shell.ai_provider.value,
          model: shell.ai_model.value,
          senderName: shell.full_name.value,
          agentName: assistant(),
          toList: [m.from_addr],
          threadText: predraft_thread(m, short_time(m.date_ts, now_ms()), ctx.text),
          instruction: await instruction_for(s, read, ctx, null),
          profile,
          knownFacts: facts,
          selfCritique: shell.self_critique.value,
          extraSources: [await own_details(), await global_known_facts(), signature_text(signature_for(m.account_id))],
        });
        written++;
        if (!draft.trim()) continue;
        await save_auto_draft(m.account_id, m.folder, m.uid, m.message_id || null, draft);
        todos.prepared.value = { ...todos.prepared.value, [key]: draft };
        set_in(linked_drafts, s.id, key);
      } catch (e) {
        console.warn(`TavenoDesk: preparing the answer to ${s.lead_email} —`, error_text(e));
      }
    }
  } finally {
    predrafting = false;
  }
}

/** Whether a prepared draft is linked to the sequence and still exists. */
export const has_linked_draft = (s: SequenceDto): boolean => {
  const key = linked_drafts.value[s.id];
  return !!key && todos.prepared.value[key] != null;
};

// ---- reading ----

/** Opens or closes the reply; only one reply or bounce is open at a time. */
export async function read_reply(s: SequenceDto): Promise<void> {
  const open = open_reply.value;
  if (open?.sequence_id === s.id && open.what === 'reply') {
    open_reply.value = null;
    return;
  }
  await read_message(s, 'reply');
}

export async function read_bounce(s: SequenceDto): Promise<void> {
  const open = open_reply.value;
  if (open?.sequence_id === s.id && open.what === 'bounce') {
    open_reply.value = null;
    return;
  }
  await read_message(s, 'bounce');
}

async function find_bounce_id(s: SequenceDto): Promise<number | null> {
  if (s.id in bounce_ids.value) return bounce_ids.value[s.id];
  const id = (await find_bounce_message(s.lead_email, search_since(s.touches))) ?? null;
  set_in(bounce_ids, s.id, id);
  return id;
}

async function read_message(s: SequenceDto, what: 'reply' | 'bounce'): Promise<void> {
  const cache = what === 'reply' ? reply_ids.value : bounce_ids.value;
  const cached_id = cache[s.id];
  const cached = cached_id != null ? messages.value[cached_id] : undefined;
  const mark = (state: 'loading' | 'shown' | 'not_synced' | 'not_found', error?: string) => {
    if (open_reply.value?.sequence_id === s.id && open_reply.value.what === what) open_reply.value = { sequence_id: s.id, what, state, error };
  };
  open_reply.value = { sequence_id: s.id, what, state: 'loading' };
  try {
    let m: MessageDto | null = cached && (cached.body_html || cached.body_text) ? cached : null;
    if (!m) {
      const id = what === 'reply' ? await find_reply_id(s) : await find_bounce_id(s);
      if (id == null) return mark('not_found');
      m = await fetch_message(id);
    }
    mark(m.body_html || m.body_text ? 'shown' : 'not_synced');
    if (what === 'reply') void suggested_plan(s);
  } catch (e) {
    mark('not_found', error_text(e));
  }
}

/** The open message of a sequence's reader. */
export function open_message(s: SequenceDto, what: 'reply' | 'bounce'): MessageDto | null {
  const id = (what === 'reply' ? reply_ids.value : bounce_ids.value)[s.id];
  return id != null ? messages.value[id] ?? null : null;
}

// ---- the suggested plan ----

const asked_plans = new Set<number>();

/** Asks once per sequence, while its reply message is cached. */
export async function suggested_plan(s: SequenceDto): Promise<ReplyPlanLike | null> {
  if (s.id in plans.value) return plans.value[s.id];
  const id = reply_ids.value[s.id];
  const m = id != null ? messages.value[id] : undefined;
  if (!m || asked_plans.has(s.id)) return null;
  asked_plans.add(s.id);
  let plan: ReplyPlanLike | null = null;
  try {
    plan = normalise_plan(await suggest_reply_plan(plan_text(m)));
  } catch {
    plan = null;
  }
  set_in(plans, s.id, plan);
  return plan;
}

/** Sets the plan's outcome (when it has one) and its chase (when it has a time). */
export async function confirm_plan(s: SequenceDto, plan: ReplyPlanLike): Promise<void> {
  try {
    if (plan.outcome) await set_lead_outcome(s.lead_id, plan.outcome);
    if (plan.when != null) await set_lead_followup(s.lead_id, plan.when);
    await Promise.all([load_sequences(), load_leads()]);
  } catch (e) {
    show_toast('err', `Couldn't save that: ${error_text(e)}`);
  }
}

// ---- prefetching ----

/** Once per page load: finds the replies of up to 25 waiting sequences and fetches their text. */
export async function prefetch_replies(): Promise<void> {
  if (prefetched || !is_desktop()) return;
  prefetched = true;
  const waiting = sequences.value.filter((s) => s.status === 'replied' && !s.outcome && !(s.id in reply_ids.value)).slice(0, 25);
  for (const s of waiting) {
    try {
      const id = await find_reply_id(s);
      if (id != null && !messages.value[id]?.body_text) await fetch_message(id);
    } catch {
      // nothing is cached, so opening the reply searches again and shows why it failed
    }
  }
}

// ---- the hand-off ----

export async function draft_handoff(s: SequenceDto): Promise<void> {
  if (handing_off.value !== null) return;
  handing_off.value = s.id;
  const name = sequence_name(s);
  try {
    const message = await find_reply_message(s);
    if (!message) return show_toast('err', handoff_not_found_text(name));
    const owner = sequence_owner(s);
    const read = await lookup(route_keys(s.pathway, owner?.id ?? null));
    const chosen = agent_handoff(read, s.pathway, owner?.id ?? null) || null;
    const account = chosen ? shell.accounts.value.find((a) => a.email.toLowerCase() === chosen.toLowerCase()) ?? null : null;
    const notice = handoff_inbox_notice(chosen, !!account);
    if (notice) show_toast('ok', notice);
    const answered = s.answered_at ?? null;
    const ctx = await reply_context(s, read);
    const attachments: { filename: string; mime: string; data_b64: string }[] = [];
    if (ctx && answered == null) {
      if (ctx.kind.kind === 'yes')
        for (const f of ctx.files) {
          try {
            const a = await get_pinned_file(f.id);
            attachments.push({ filename: a.filename, mime: a.mime, data_b64: a.data_b64 });
          } catch {
            // a file that cannot be read is left out
          }
        }
      const chase = later_chase_time(ctx.kind, now_ms());
      if (chase !== null) await set_lead_followup(s.lead_id, chase).catch(() => undefined);
    }
    const key = linked_drafts.value[s.id];
    const prepared = answered == null && key ? todos.prepared.value[key] ?? null : null;
    const instruction = await instruction_for(s, read, ctx, answered);
    const opened = await open_reply_with_instruction(message.id, instruction, null, account?.id ?? null, attachments, prepared);
    if (!opened) show_toast('err', handoff_not_opened_text(assistant()));
  } catch (e) {
    show_toast('err', `Couldn't draft the hand-off: ${error_text(e)}`);
  } finally {
    handing_off.value = null;
  }
}

/** "Not a reply": the rest of the sequence goes back on schedule. */
export async function not_a_reply(s: SequenceDto): Promise<void> {
  if (resuming.value !== null) return;
  resuming.value = s.id;
  try {
    await resume_sequence(s.id);
    await Promise.all([load_sequences(), load_leads()]);
    show_toast('ok', back_in_sequence_text(sequence_name(s)));
  } catch (e) {
    resume_error.value = { sequence_id: s.id, text: error_text(e) };
    clock().set_timeout(() => {
      if (resume_error.value?.sequence_id === s.id) resume_error.value = null;
    }, 9000);
  } finally {
    resuming.value = null;
  }
}

// ---- bounces ----

export async function read_bounce_advice(s: SequenceDto): Promise<void> {
  if (reading_advice.value !== null) return;
  reading_advice.value = s.id;
  const name = sequence_name(s);
  try {
    const id = await find_bounce_id(s);
    if (id == null) return show_toast('err', advice_not_found_text(name));
    const m = messages.value[id] ?? (await fetch_message(id));
    const req = build_request({
      feature: 'bounce-advice',
      messages: bounce_advice_messages(shell.full_name.value, name, s.lead_email, bounce_text(m)),
      temperature: 0.1,
      maxTokens: 220,
    });
    const owner = sequence_owner(s);
    if (owner) req.agentId = owner.id;
    set_in(advice, s.id, answer_text(await chat(req)));
  } catch {
    show_toast('err', aiUnavailableMessage(shell.ai_provider.value, assistant()));
  } finally {
    reading_advice.value = null;
  }
}

export async function remove_bounced_lead(s: SequenceDto): Promise<void> {
  try {
    await delete_lead(s.lead_id, 'bounced', removal_note(s.bounce_kind));
    await Promise.all([load_leads(), load_sequences()]);
    show_toast('ok', removed_text(sequence_name(s), assistant()), 8000);
  } catch (e) {
    show_toast('err', error_text(e));
  }
}

export async function load_bounce_pauses(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const list = await mailbox_bounce_pauses();
    bounce_pauses.value = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('TavenoDesk: mailbox_bounce_pauses —', error_text(e));
  }
}

export async function resume_mailbox(address: string): Promise<void> {
  if (resuming_mailbox.value !== null) return;
  resuming_mailbox.value = address;
  try {
    await resume_mailbox_after_bounces(address);
    await load_bounce_pauses();
    show_toast('ok', mailbox_resumed_text(address));
  } catch (e) {
    show_toast('err', mailbox_resume_failed_text(address, error_text(e)));
  } finally {
    resuming_mailbox.value = null;
  }
}

/** Back to a fresh page (tests). */
export function reset_reply_caches(): void {
  reply_ids.value = {};
  bounce_ids.value = {};
  plans.value = {};
  advice.value = {};
  messages.value = {};
  linked_drafts.value = {};
  open_reply.value = null;
  asked_plans.clear();
  prefetched = false;
  predrafting = false;
}
