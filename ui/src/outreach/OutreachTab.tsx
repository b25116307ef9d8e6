// An agent's Outreach tab: the bulk bar's language, Draft all and Start all, and the agent's
// sequences newest first, a replied one with what the reply meant and when to chase.
import type { VNode } from 'preact';
import type { AgentCard, SequenceDto } from '../bridge/records';
import { seams } from '../shell/seams';
import { agent_drafts, draft_all, held_drafts, ready_with_playbook, redraft_held, sequence_owner, start_all, lead_owner } from './sequences';
import { ChaseReminder, OutcomeRow, SequenceCard } from './SequenceCard';
import * as os from './state';
import { leads, sequences, sequences_error } from './store';
import { language_choices, outreach_language, save_agent_language } from './writer';

/** The agent's sequences, newest first. */
export const agent_sequences = (agent_id: string): SequenceDto[] =>
  sequences.value.filter((s) => sequence_owner(s)?.id === agent_id).sort((a, b) => b.created_at - a.created_at || b.id - a.id);

/** What the operations screens put in place of the plain list and on the bar's left side. */
export const outreach_tab_slots = {
  bar_left: (_agent: AgentCard) => null as VNode | null,
  list: null as ((agent: AgentCard) => VNode | null) | null,
};

function SequenceList({ agent }: { agent: AgentCard }) {
  const list = agent_sequences(agent.id);
  if (sequences_error.value) return <p class="ag-error oq-load-error">{sequences_error.value}</p>;
  if (!list.length) return <p class="set-hint">No sequences yet.</p>;
  return (
    <div class="oq-list">
      {list.map((s) =>
        s.status === 'replied' ? (
          <SequenceCard key={s.id} sequence={s}>
            <OutcomeRow sequence={s} />
            <ChaseReminder sequence={s} />
          </SequenceCard>
        ) : (
          <SequenceCard key={s.id} sequence={s} />
        ),
      )}
    </div>
  );
}

export function OutreachTab({ agent }: { agent: AgentCard }) {
  const drafting = os.drafting.value;
  const ready = leads.value.filter((l) => lead_owner(l)?.id === agent.id && ready_with_playbook(l)).length;
  const drafts = agent_drafts(agent.id).length;
  const held = held_drafts(agent.id).length;
  const language = outreach_language(agent.id);
  return (
    <div class="oq-tab" data-screen="OutreachTab">
      <div class="oq-bar">
        {outreach_tab_slots.bar_left(agent)}
        <div class="oq-bar-right">
          <label class="oq-writes-in">
            Writes in
            <select
              class="set-input"
              value={language}
              disabled={drafting !== null}
              onChange={(ev) => void save_agent_language(agent.id, ev.currentTarget.value)}
            >
              {language_choices(agent.id).map((l) => (
                <option key={l} value={l}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          {seams.tip('agent-draft-all')}
          <button class="o-btn-ink" disabled={drafting !== null || ready === 0} onClick={() => void draft_all(agent.id)}>
            {drafting !== null ? 'Drafting…' : `✦ Draft all (${ready})`}
          </button>
          <button class="o-btn-line" disabled={os.starting_all.value} onClick={() => void start_all(agent.id)}>
            {os.starting_all.value ? 'Starting…' : `▶ Start all (${drafts})`}
          </button>
          {held > 0 ? (
            <button
              class="o-btn-line"
              disabled={drafting !== null}
              title="Write every draft that still holds a stand-in again, from the playbook as it stands now"
              onClick={() => void redraft_held(agent.id)}
            >
              {`↻ Re-draft held (${held})`}
            </button>
          ) : null}
          {drafting !== null && drafting !== 'Drafting…' ? (
            <span class="oq-progress" role="status">
              {drafting}
            </span>
          ) : null}
        </div>
      </div>
      {outreach_tab_slots.list ? outreach_tab_slots.list(agent) : <SequenceList agent={agent} />}
    </div>
  );
}
