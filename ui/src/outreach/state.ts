// The outreach screens' page state: the playbooks, the per-agent choices read from the settings,
// and what the Outreach tab is busy with. Everything here lives in memory; the settings table
// and the store hold what outlasts a restart.
import { signal } from '@preact/signals';
import type { PathwayDto, TemplateDto2 } from '../bridge/records';
import type { Finding } from '../assistant/fact_guard';

// ---- playbooks ----
export const pathways = signal<PathwayDto[]>([]);
/** The label shown for a pathway: the first loaded pathway's label for that key, else the key. */
export const pathway_label = (key: string): string => pathways.value.find((p) => p.key === key)?.label || key;
export const templates = signal<TemplateDto2[]>([]);
/** Why the playbooks could not be loaded; empty when the last load worked. */
export const playbooks_error = signal('');
/** The pathway key of the playbook being written by the assistant, one at a time. */
export const writing_playbook = signal<string | null>(null);
/** Which of a playbook's emails are unfolded in the editor, by "<agent>/<step>". */
export const playbook_open = signal<Record<string, boolean>>({});
/** Counts the playbook loads, so fields showing stored values are drawn again after each. */
export const playbooks_version = signal(0);

// ---- per-agent settings ----
/** Each agent's stored `agent_language:<id>`, as written; absent or blank means none chosen. */
export const agent_languages = signal<Record<string, string>>({});
/** The opt-out line added to the first email of every lead's sequence; empty adds nothing. */
export const opt_out = signal('');
/** The global business description. */
export const brand_profile = signal('');
/** Agents whose sending switch is off (`outreach_paused:agent:<id>` is "1"). */
export const sending_paused = signal<Record<string, boolean>>({});

// ---- the Outreach tab ----
/** The agent whose outreach is shown. */
export const outreach_agent = signal<string | null>(null);
/** Draft all's progress text while it runs; null when idle. */
export const drafting = signal<string | null>(null);
export const starting_all = signal(false);
/** Sequences whose own start is running. */
export const starting = signal<ReadonlySet<number>>(new Set());
/** The sequence being rewritten in another language, one at a time. */
export const rewriting = signal<number | null>(null);
/** Findings of a start the facts check held, per sequence. */
export const held_starts = signal<Record<number, Finding[]>>({});
/** The sentence of a start held for a stand-in left in an email, per sequence. */
export const held_placeholders = signal<Record<number, string>>({});
/** The one touch being edited, with its fields as typed. */
export const editing_touch = signal<{ sequence_id: number; touch_id: number; subject: string; body: string } | null>(null);
/** The conversation opened from elsewhere, and the one briefly marked after it was found. */
export const open_conversation_id = signal<number | null>(null);
export const focused_conversation = signal<number | null>(null);
/** Sequence cards that show their emails in full. */
export const expanded = signal<ReadonlySet<number>>(new Set());
/** Outcomes set on the page ahead of the reload, per lead. */
export const pending_outcomes = signal<Record<number, string | null>>({});

/** Back to a fresh page (tests). */
export function reset_outreach_state(): void {
  pathways.value = [];
  templates.value = [];
  playbooks_error.value = '';
  writing_playbook.value = null;
  playbook_open.value = {};
  agent_languages.value = {};
  opt_out.value = '';
  brand_profile.value = '';
  sending_paused.value = {};
  outreach_agent.value = null;
  drafting.value = null;
  starting_all.value = false;
  starting.value = new Set();
  rewriting.value = null;
  held_starts.value = {};
  held_placeholders.value = {};
  editing_touch.value = null;
  open_conversation_id.value = null;
  focused_conversation.value = null;
  expanded.value = new Set();
  pending_outcomes.value = {};
}
