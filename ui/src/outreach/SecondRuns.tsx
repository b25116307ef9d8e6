// The second-run panel above the list, and on a finished card the replan actions and preview, or
// after two silent runs, parking and closing.
import type { SequenceDto } from '../bridge/records';
import { shell } from '../shell/state';
import { runs_of } from './conversations';
import { pathway_label } from './state';
import * as sr from './second_run_ops';
import {
  CLOSE_TITLE,
  example_note,
  no_copy_panel,
  NOTHING_TO_SCHEDULE_TEXT,
  PANEL_FOOT,
  panel_closed_text,
  panel_open_text,
  PARK_TITLE,
  repeats,
  repeats_advice,
  repeats_text,
  REPLAN_TITLE,
  replan_head_text,
  writing_progress,
} from './second_runs';
import { is_closed_without_answer, is_spent } from './sequence_texts';
import { sequence_name } from './sequences';
import { leads } from './store';

const lead_of = (s: SequenceDto) => leads.value.find((l) => l.id === s.lead_id) ?? null;

export function SecondRunPanel({ list }: { list: readonly SequenceDto[] }) {
  const spent = list.filter((s) => is_spent(s, lead_of(s)) && runs_of(s) < 2);
  const p = sr.second_run_panel.value;
  if (!p) {
    return (
      <div class="oq-second-runs">
        <span>{panel_closed_text(spent.length)}</span>{' '}
        <button class="o-btn-ink" disabled={sr.preparing.value} onClick={() => void sr.prepare_second_runs(spent)}>
          {sr.preparing.value ? 'Writing an example…' : 'Write to them again'}
        </button>
      </div>
    );
  }
  const e = p.ready.length;
  const ex = p.example;
  const who = ex ? ex.sequence.lead_name?.trim() || ex.sequence.lead_company?.trim() || ex.sequence.lead_email : '';
  return (
    <div class="oq-second-runs open">
      <p>{panel_open_text(e, p.too_recent, p.without_copy)}</p>
      {ex && ex.result.touches.length ? (
        <div class="oq-example">
          <p>
            {`An example, for ${who}`} <span>{example_note(ex.result.personalised)}</span>
          </p>
          {ex.result.touches.map((t) => (
            <div key={t.step} class="oq-example-touch">
              <b>{`Day ${t.day_offset}: ${t.subject}`}</b>
              <p class="oq-body">{t.body}</p>
            </div>
          ))}
        </div>
      ) : (
        <p>{NOTHING_TO_SCHEDULE_TEXT}</p>
      )}
      <button class="o-btn-ink" disabled={e === 0 || p.running} onClick={() => void sr.write_second_runs()}>
        {p.running ? writing_progress(p.done, e) : `Write them for all ${e}`}
      </button>
      <button class="o-btn-line" disabled={p.running} onClick={() => (sr.second_run_panel.value = null)}>
        Not now
      </button>
      <p class="set-hint">{PANEL_FOOT}</p>
    </div>
  );
}

/** The card's actions for a finished sequence: replan it, or park and close after two runs. */
export function SpentActions({ sequence }: { sequence: SequenceDto }) {
  const s = sequence;
  const lead = lead_of(s);
  if (s.status === 'done' && is_spent(s, lead) && runs_of(s) >= 2) {
    return (
      <>
        <button class="o-btn-line" title={PARK_TITLE} onClick={() => void sr.park_six_months(s)}>
          Park six months
        </button>
        <button class="o-btn-line" title={CLOSE_TITLE} onClick={() => void sr.close_lead(s)}>
          Close
        </button>
      </>
    );
  }
  if (!is_closed_without_answer(s, lead)) return null;
  const copy = sr.replan_copy(s);
  // A copy with a hook still to be written can never go, so no replan is offered for it.
  if (copy.touches.length && !sr.can_replan(copy)) return null;
  const open = sr.replan_open.value === s.id;
  return (
    <button
      class="o-btn-line"
      title={REPLAN_TITLE}
      disabled={sr.replanning.value === s.id}
      onClick={() => (sr.replan_open.value = open ? null : s.id)}
    >
      {open ? '▾ Close' : '↻ Replan'}
    </button>
  );
}

export function ReplanPanel({ sequence }: { sequence: SequenceDto }) {
  const s = sequence;
  if (sr.replan_open.value !== s.id) return null;
  const copy = sr.replan_copy(s);
  if (!copy.touches.length) {
    return (
      <div class="oq-replan">
        {no_copy_panel(pathway_label(copy.pathway), copy.agent?.name ?? null).map((line) => (
          <p key={line}>{line}</p>
        ))}
      </div>
    );
  }
  if (!sr.can_replan(copy)) return null;
  const sent = s.touches.filter((t) => t.status === 'sent').length;
  const r = repeats(copy.touches, s);
  return (
    <div class="oq-replan">
      <p>{replan_head_text(sequence_name(s), copy.touches.length, sent)}</p>
      {r > 0 ? (
        <p class="oq-repeats">
          {repeats_text(r)} {repeats_advice(shell.agent_name.value)}
        </p>
      ) : null}
      {copy.touches.map((t) => (
        <div key={t.step} class="oq-example-touch">
          <b>{`Day ${t.day_offset}`}</b> <span>{t.subject}</span>
          <p class="oq-body">{t.body}</p>
        </div>
      ))}
      <button class="o-btn-line" onClick={() => (sr.replan_open.value = null)}>
        Cancel
      </button>
      <button class="o-btn-ink" disabled={sr.replanning.value === s.id} onClick={() => void sr.replan_outreach(s)}>
        {sr.replanning.value === s.id ? 'Scheduling…' : '↻ Start the second run'}
      </button>
    </div>
  );
}
