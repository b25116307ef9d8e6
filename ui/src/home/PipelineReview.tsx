// The assistant reads one agent's sequences and proposes one action per lead; the panel on the
// agent's outreach tab shows the proposals, and the user decides each one.
import { signal } from '@preact/signals';
import { get_setting } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import type { SequenceDto } from '../bridge/records';
import { K, read_brand_profile } from '../bridge/stored_keys';
import { agent_sequences, pipeline_figures } from '../agents/figures';
import * as agent_state from '../agents/state';
import { aiUnavailableMessage, answer_text, build_request, business_block, chat, hasKey, two_messages } from '../assistant/ai_core';
import { clock } from '../lib/clock';
import { plural } from '../lib/plural';
import { leads, sequences } from '../outreach/store';
import { show_toast } from '../shell/navigation';
import { provide, seams } from '../shell/seams';
import { shell } from '../shell/state';
import {
  ACTION_LABELS,
  no_sequences_toast,
  nothing_needs_you,
  panel_head,
  pipeline_lines,
  read_review_answer,
  review_failed,
  review_messages,
  type PipelineSuggestion,
  type ReviewAction,
} from './pipeline_review';

export const review = {
  /** The agent the list was made for, and the list. */
  list: signal<{ agent_id: string | null; items: PipelineSuggestion[] } | null>(null),
  busy: signal(false),
  /** The lead whose emails are unfolded. */
  unfolded: signal<number | null>(null),
};

async function general_profile(): Promise<string> {
  try {
    return read_brand_profile(await get_setting(K.brand_profile));
  } catch {
    return '';
  }
}

/** The open agent's sequences (every sequence when none is open), read by the assistant. */
export async function pipeline_review(agent_id: string | null): Promise<void> {
  if (review.busy.value) return;
  const card = agent_id ? ((agent_state.agents.value ?? []).find((a) => a.id === agent_id) ?? agent_state.open_agent_card.value) : null;
  const considered: SequenceDto[] = card ? agent_sequences(card, sequences.value) : sequences.value;
  if (!considered.length) {
    show_toast('err', no_sequences_toast(card?.name ?? null));
    return;
  }
  const assistant = shell.agent_name.value;
  if (!(await hasKey(shell.ai_provider.value))) {
    show_toast('err', aiUnavailableMessage(shell.ai_provider.value, assistant));
    return;
  }
  review.busy.value = true;
  try {
    const profile = await general_profile();
    const user_name = shell.full_name.value;
    const business = business_block(
      user_name,
      profile,
      card ? { name: card.name, products: card.products ?? '', audience: card.audience ?? '' } : null,
    );
    const { system, user } = review_messages({
      assistant,
      user_name,
      business,
      lines: pipeline_lines(considered, Math.floor(clock().now() / 1000)),
    });
    const answer = await chat(
      build_request({ feature: 'pipeline-review', messages: two_messages(system, user), temperature: 0, maxTokens: 1500 }),
    );
    const items = read_review_answer(answer_text(answer), considered);
    review.list.value = { agent_id: card?.id ?? null, items };
    review.unfolded.value = null;
    if (!items.length) show_toast('ok', nothing_needs_you(assistant));
  } catch (e) {
    show_toast('err', review_failed(assistant, error_text(e)));
  } finally {
    review.busy.value = false;
  }
}

const sequence_of = (lead_id: number) => sequences.value.find((s) => s.lead_id === lead_id) ?? null;

export function dismiss_suggestion(s: PipelineSuggestion): void {
  const list = review.list.value;
  if (!list) return;
  review.list.value = { ...list, items: list.items.filter((x) => x !== s) };
}

/** Does what the suggestion says, then takes it off the list. */
export async function apply_suggestion(s: PipelineSuggestion): Promise<void> {
  const seq = sequence_of(s.lead_id);
  if (seq) {
    if (s.action === 'draft_handoff' || s.action === 'escalate') await seams.draft_handoff(seq);
    else if (s.action === 'start') await seams.start_sequence(seq.id);
    else if (s.action === 'stop') await seams.stop_outreach(seq.id);
  }
  dismiss_suggestion(s);
}

function Facts() {
  const figs = pipeline_figures(sequences.value, leads.value, clock().now() / 1000);
  const all = figs.steps.reduce((n, r) => n + r.replies, 0);
  const best = figs.steps.find((r) => r.step === figs.best_step);
  const dead = figs.dead_offsets;
  return (
    <div class="rv-facts">
      {best ? <p>{`Day ${best.day_offset} earns most of your replies (${best.replies} of ${all}).`}</p> : null}
      {dead.length ? (
        <p>{`Day ${dead.join(' and ')} ${plural(dead.length, 'rarely lands', 'rarely land')}, so ${plural(dead.length, 'it is', 'they are')} worth rewriting.`}</p>
      ) : null}
    </div>
  );
}

function Emails({ seq, start }: { seq: SequenceDto; start: boolean }) {
  const touches = [...seq.touches].sort((a, b) => a.step - b.step);
  if (!touches.length) return <p class="set-hint">Nothing is written for this buyer yet, so there is nothing to read.</p>;
  return (
    <div class="rv-emails">
      <p class="set-hint">
        {`${touches.length} ${plural(touches.length, 'email', 'emails')}, in the order they would go out. ` +
          (start ? 'Pressing Do it starts this sequence, and the first one sends.' : '')}
      </p>
      {touches.map((t) => (
        <div class="rv-email" key={t.id}>
          <div class="set-hint">{`Day ${t.day_offset} · ${seams.touch_status_text(t)}`}</div>
          <div class="rv-subject">{t.subject}</div>
          <div class="rv-body">{t.body}</div>
        </div>
      ))}
    </div>
  );
}

function Row({ s }: { s: PipelineSuggestion }) {
  const seq = sequence_of(s.lead_id);
  if (!seq) return null;
  const label = ACTION_LABELS[s.action as ReviewAction] ?? s.action;
  const open = review.unfolded.value === s.lead_id;
  return (
    <div class={`rv-row rv-${s.action}`} data-lead={s.lead_id}>
      <span class="rv-action">{label}</span>
      <span class="rv-who">
        {(seq.lead_name || seq.lead_email) + (seq.lead_company ? ` · ${seq.lead_company}` : '')}
      </span>
      <p class="rv-why">{s.why}</p>
      <div class="rv-buttons">
        <button class="o-btn-ink" onClick={() => void apply_suggestion(s)}>
          Do it
        </button>
        <button class="o-btn-line" onClick={() => (review.unfolded.value = open ? null : s.lead_id)}>
          {open ? 'Hide' : 'Read it'}
        </button>
        <button class="o-btn-line" onClick={() => seams.open_sequence(seq.id)}>
          Open
        </button>
        <button class="o-btn-quiet" title="Take this one off the list. Nothing happens to the buyer." onClick={() => dismiss_suggestion(s)}>
          Not this one
        </button>
      </div>
      {open ? <Emails seq={seq} start={s.action === 'start'} /> : null}
    </div>
  );
}

export function ReviewPanel({ agentId }: { agentId: string }) {
  const list = review.list.value;
  if (!list || list.agent_id !== agentId || !list.items.length) return null;
  const assistant = shell.agent_name.value;
  const name = agent_state.open_agent_card.value?.name ?? '';
  return (
    <div class="rv-panel" data-part="pipeline-review">
      <div class="rv-head">
        <span aria-hidden="true">✦</span>
        {panel_head(assistant, name, list.items.length)}
        <button class="o-btn-quiet" onClick={() => (review.list.value = null)}>
          Dismiss
        </button>
      </div>
      <Facts />
      {list.items.map((s, i) => (
        <Row key={`${s.lead_id}-${i}`} s={s} />
      ))}
      <p class="set-hint">{`${assistant} recommends, you decide. Nothing here runs on its own.`}</p>
    </div>
  );
}

provide({
  pipeline_review,
  review_panel: (agent_id: string) => <ReviewPanel agentId={agent_id} />,
});
