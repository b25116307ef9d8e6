// Second runs on the desk: the example and the drafts written for every buyer past the wait, the
// one-buyer replan started at once from the playbook, and parking or closing a buyer after a
// second silence. A hook playbook gives no second run: its marker is never filled here.
import { signal } from '@preact/signals';
import { owning_agent } from '../agents/ownership';
import * as agents_state from '../agents/state';
import { replan_sequence, set_lead_followup, set_lead_outcome } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import type { AgentCard, LeadDto, SequenceDto, TouchIn } from '../bridge/records';
import { clock } from '../lib/clock';
import { show_toast } from '../shell/navigation';
import { append_opt_out_line } from './playbook_rules';
import { playbook_touches_for_lead } from './playbook_choice';
import {
  closed_text,
  holds_hook,
  last_sent,
  no_copy_start_text,
  park_until,
  parked_text,
  replan_pathway,
  replanned_text,
  second_run_copy,
  second_runs_written_text,
  sent_subjects,
  split_second_runs,
} from './second_runs';
import { send_times_for_touches } from './send_times';
import { sequence_name } from './sequences';
import * as os from './state';
import { leads, load_leads, load_sequences } from './store';
import { weeks_since, write_lead_sequence } from './writer';

export interface SecondRunResult {
  touches: TouchIn[];
  personalised: boolean;
}

export interface SecondRunPanelState {
  ready: SequenceDto[];
  too_recent: number;
  without_copy: number;
  example: { sequence: SequenceDto; result: SecondRunResult } | null;
  running: boolean;
  done: number;
  failed: number;
}

export const second_run_panel = signal<SecondRunPanelState | null>(null);
export const preparing = signal(false);
export const replan_open = signal<number | null>(null);
export const replanning = signal<number | null>(null);

const now_s = () => Math.floor(clock().now() / 1000);
const agents = (): AgentCard[] => agents_state.agents.value ?? [];
const lead_of = (id: number): LeadDto | null => leads.value.find((l) => l.id === id) ?? null;

export interface ReplanCopy {
  agent: AgentCard | null;
  pathway: string;
  touches: TouchIn[];
}

/** The lead's playbook for a second run: its owner's copy filled for it, opt-out line appended. */
export function replan_copy(s: SequenceDto): ReplanCopy {
  const lead = lead_of(s.lead_id);
  const agent = owning_agent(agents(), lead?.agent_id ?? s.agent_id, lead?.email ?? s.lead_email);
  if (!agent) return { agent: null, pathway: s.pathway, touches: [] };
  const own = os.templates.value.filter((t) => t.agent_id === agent.id);
  const pathway = replan_pathway(s.pathway, own);
  const names = lead ?? { name: s.lead_name, company: s.lead_company, email: s.lead_email };
  const filled = playbook_touches_for_lead(pathway, names, os.templates.value, agent.id);
  return { agent, pathway, touches: append_opt_out_line(filled, os.opt_out.value) };
}

/** Whether a replan can be offered: a copy with no hook still to be written. */
export const can_replan = (c: ReplanCopy): boolean => c.touches.length > 0 && !holds_hook(c.touches);

/** The two touches of one buyer's second run, written for them when the writer can. */
export async function second_run_touches(s: SequenceDto): Promise<SecondRunResult> {
  const lead = lead_of(s.lead_id);
  const copy = replan_copy(s).touches;
  if (holds_hook(copy)) return { touches: [], personalised: false };
  const two = second_run_copy(copy);
  if (!lead || !two.length) return { touches: two, personalised: false };
  const last = last_sent(s) ?? now_s();
  const written = await write_lead_sequence(lead, two, { sentSubjects: sent_subjects(s), weeksSince: weeks_since(last, now_s()) });
  const same = written.length === two.length && written.every((t, i) => t.subject === two[i].subject && t.body === two[i].body);
  if (!written.length || same) return { touches: two, personalised: false };
  return { touches: append_opt_out_line(written, os.opt_out.value), personalised: true };
}

/** Opens the panel: splits the spent sequences and writes the example for the first ready one. */
export async function prepare_second_runs(spent: readonly SequenceDto[]): Promise<void> {
  if (preparing.value) return;
  preparing.value = true;
  try {
    const split = split_second_runs(spent, now_s(), (s) => replan_copy(s).touches.length > 0);
    const first = split.ready[0];
    const example = first ? { sequence: first, result: await second_run_touches(first) } : null;
    second_run_panel.value = { ...split, example, running: false, done: 0, failed: 0 };
  } finally {
    preparing.value = false;
  }
}

/** Writes every ready buyer's second run as pending touches of a draft. */
export async function write_second_runs(): Promise<void> {
  const p = second_run_panel.value;
  if (!p || p.running) return;
  second_run_panel.value = { ...p, running: true, done: 0, failed: 0 };
  let written = 0;
  let failed = 0;
  for (const s of p.ready) {
    try {
      const result = p.example?.sequence.id === s.id ? p.example.result : await second_run_touches(s);
      if (!result.touches.length) failed++;
      else {
        await replan_sequence(s.id, result.touches, [], false);
        written++;
      }
    } catch {
      failed++;
    }
    const shown: SecondRunPanelState | null = second_run_panel.value;
    if (shown) second_run_panel.value = { ...shown, done: written + failed, failed };
  }
  await Promise.all([load_sequences(), load_leads()]);
  const t = second_runs_written_text(written, failed);
  show_toast(t.kind, t.text);
  second_run_panel.value = null;
}

/** Starts one buyer's second run at once, with each touch's send time. */
export async function replan_outreach(s: SequenceDto): Promise<void> {
  if (replanning.value !== null) return;
  const copy = replan_copy(s);
  if (!copy.touches.length) return show_toast('err', no_copy_start_text(copy.agent?.name ?? null));
  if (!can_replan(copy)) return;
  replanning.value = s.id;
  try {
    const numbered = copy.touches.map((t, i) => ({ ...t, step: i + 1 }));
    const lead = lead_of(s.lead_id);
    await replan_sequence(s.id, numbered, send_times_for_touches(numbered, lead?.country ?? null), true);
    replan_open.value = null;
    await Promise.all([load_sequences(), load_leads()]);
    show_toast('ok', replanned_text(numbered.length, sequence_name(s)));
  } catch (e) {
    show_toast('err', error_text(e));
  } finally {
    replanning.value = null;
  }
}

export async function park_six_months(s: SequenceDto): Promise<void> {
  try {
    await set_lead_outcome(s.lead_id, 'not_now');
    await set_lead_followup(s.lead_id, park_until(now_s()));
    await Promise.all([load_sequences(), load_leads()]);
    show_toast('ok', parked_text(sequence_name(s)));
  } catch (e) {
    show_toast('err', error_text(e));
  }
}

export async function close_lead(s: SequenceDto): Promise<void> {
  try {
    await set_lead_outcome(s.lead_id, 'archived');
    await Promise.all([load_sequences(), load_leads()]);
    show_toast('ok', closed_text(sequence_name(s)));
  } catch (e) {
    show_toast('err', error_text(e));
  }
}
