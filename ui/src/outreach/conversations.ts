// The Outreach tab's list of conversations: replied sequences sorted by what they need from the
// user, the rest by where they are in their run, 25 to a page, the replies line above the list,
// and the bulk actions on ticked rows with what each reports. Pure rules over the lists.
import { plural } from '../lib/plural';
import { is_spent } from './sequence_texts';

export const PAGE_SIZE = 25;
const QUIET_AFTER_S = 5 * 86_400;

export interface ListSequence {
  id: number;
  lead_id: number;
  status: string;
  outcome: string | null;
  answered_at: number | null;
  runs?: number | null;
  touches: readonly { status: string; sent_at?: number | null }[];
}

export interface ListLead {
  id: number;
  replied_at?: number | null;
  follow_up_at?: number | null;
}

export interface ListItem<S> {
  sequence: S;
  kind: 'reply' | 'flight';
  title: string;
  why: string;
}

interface Group {
  title: string;
  why: string;
}

export const REPLY_GROUPS = {
  todo: {
    title: 'They wrote back and you have not answered',
    why: 'Their sequence has already stopped. Answer them, then say what the reply meant.',
  },
  quiet: {
    title: 'You answered, and they have gone quiet',
    why: 'Nothing back since you wrote, more than 5 days ago. A short chase is usually all it takes.',
  },
  answered: {
    title: 'You answered, waiting on them',
    why: 'The ball is with them. Nothing to do unless they go quiet.',
  },
  due: {
    title: 'A chase you set is due',
    why: 'You asked to be reminded about these today. Nothing was sent, and that is the whole point.',
  },
  interested: {
    title: 'Interested: hand off',
    why: 'They asked to talk. Draft the hand-off in your voice and take the conversation yourself.',
  },
  not_now: {
    title: 'Interested, but not now',
    why: 'Parked on purpose. They keep their chase date and are never cold-mailed again.',
  },
  settled: { title: 'Won and lost', why: 'Settled. Kept for the record.' },
  closed: {
    title: 'Not interested and archived',
    why: 'Closed, and shown rather than hidden. This is where an archived buyer went, and you can undo any of it.',
  },
} as const satisfies Record<string, Group>;

export type ReplyGroupName = keyof typeof REPLY_GROUPS;
const REPLY_ORDER: ReplyGroupName[] = ['todo', 'quiet', 'answered', 'due', 'interested', 'not_now', 'settled', 'closed'];

const FLIGHT_FIXED: [string, Group][] = [
  ['draft', { title: 'Written, waiting for you to start them', why: '' }],
  ['bounced', { title: 'Bounced, the address is dead', why: '' }],
  ['active', { title: 'Sending now, nothing needed from you', why: '' }],
  ['paused', { title: 'Paused by you', why: '' }],
];
export const SPENT_ONCE: Group = {
  title: 'Finished every touch, nobody answered',
  why: 'Their sequence is finished, not failed. Run a second one, shorter, opening on a reason to write now: the button above the list does all of them at once and shows you an example first, or open one and press Replan. Nothing goes out sooner than six weeks after the last email.',
};
export const SPENT_TWICE: Group = {
  title: 'Wrote twice, nobody answered',
  why: 'Two sequences, no answer. Your agent will not guess a third time. Open one and choose: park them for about six months, close them, or write again.',
};

export const runs_of = (s: { runs?: number | null }): number => (s.runs && s.runs > 0 ? s.runs : 1);

/** The reply group of a replied sequence; a chase counts as due once its time has come. */
export function reply_group(s: ListSequence, lead: ListLead | null, now_s: number): ReplyGroupName {
  const o = s.outcome;
  if (o) {
    const chase = lead?.follow_up_at ?? null;
    if ((o === 'interested' || o === 'not_now') && chase != null && chase <= now_s) return 'due';
    if (o === 'interested') return 'interested';
    if (o === 'not_now') return 'not_now';
    if (o === 'won' || o === 'lost') return 'settled';
    return 'closed';
  }
  if (s.answered_at != null) return now_s - s.answered_at >= QUIET_AFTER_S ? 'quiet' : 'answered';
  return 'todo';
}

const capitalised = (w: string) => (w ? w[0].toUpperCase() + w.slice(1) : w);

/** Every item of the list: reply groups first, then the flight groups, each in list order. */
export function list_items<S extends ListSequence>(
  filtered: readonly S[],
  leads_by_id: ReadonlyMap<number, ListLead>,
  now_s: number,
): ListItem<S>[] {
  const replies = new Map<ReplyGroupName, S[]>();
  const flights = new Map<string, { group: Group; list: S[] }>();
  const spent_once: S[] = [];
  const spent_twice: S[] = [];
  for (const [state, group] of FLIGHT_FIXED) flights.set(state, { group, list: [] });
  for (const s of filtered) {
    const lead = leads_by_id.get(s.lead_id) ?? null;
    if (s.status === 'replied') {
      const g = reply_group(s, lead, now_s);
      replies.set(g, [...(replies.get(g) ?? []), s]);
    } else if (is_spent(s, lead)) {
      (runs_of(s) >= 2 ? spent_twice : spent_once).push(s);
    } else {
      let slot = flights.get(s.status);
      if (!slot) flights.set(s.status, (slot = { group: { title: capitalised(s.status), why: '' }, list: [] }));
      slot.list.push(s);
    }
  }
  const items: ListItem<S>[] = [];
  for (const name of REPLY_ORDER)
    for (const s of replies.get(name) ?? []) items.push({ sequence: s, kind: 'reply', ...pick(REPLY_GROUPS[name]) });
  for (const { group, list } of flights.values()) for (const s of list) items.push({ sequence: s, kind: 'flight', ...pick(group) });
  for (const s of spent_once) items.push({ sequence: s, kind: 'flight', ...pick(SPENT_ONCE) });
  for (const s of spent_twice) items.push({ sequence: s, kind: 'flight', ...pick(SPENT_TWICE) });
  return items;
}

const pick = (g: Group) => ({ title: g.title, why: g.why });

/**
 * The items of one list, computed once per change of the lists: the figures depend only on the
 * sequences, the leads and the filter, so the same arrays give the same answer object.
 */
export function memo_items<S extends ListSequence>(): (
  filtered: readonly S[],
  leads: readonly (ListLead & { email?: string })[],
  now_s: number,
) => ListItem<S>[] {
  let last: { filtered: readonly S[]; leads: readonly ListLead[]; minute: number; out: ListItem<S>[] } | null = null;
  return (filtered, leads, now_s) => {
    const minute = Math.floor(now_s / 60);
    if (last && last.filtered === filtered && last.leads === leads && last.minute === minute) return last.out;
    const by_id = new Map(leads.map((l) => [l.id, l] as const));
    const out = list_items(filtered, by_id, now_s);
    last = { filtered, leads, minute, out };
    return out;
  };
}

// ---- paging ----

export const page_count = (n: number): number => Math.max(1, Math.ceil(n / PAGE_SIZE));

export function page_slice<T>(items: readonly T[], page: number): { rows: T[]; page: number; pages: number; first: number; last: number } {
  const pages = page_count(items.length);
  const p = Math.min(Math.max(1, page), pages);
  const start = (p - 1) * PAGE_SIZE;
  const rows = items.slice(start, start + PAGE_SIZE);
  return { rows, page: p, pages, first: rows.length ? start + 1 : 0, last: start + rows.length };
}

export const showing_text = (first: number, last: number, total: number) => `Showing ${first}–${last} of ${total}`;

/** The open conversation, closed when its sequence is no longer among the items. */
export const kept_open = (open: number | null, items: readonly { sequence: { id: number } }[]): number | null =>
  open != null && items.some((i) => i.sequence.id === open) ? open : null;

/** The ticked ids still in the list. */
export function kept_ticks(ticked: ReadonlySet<number>, items: readonly { sequence: { id: number } }[]): Set<number> {
  const ids = new Set(items.map((i) => i.sequence.id));
  return new Set([...ticked].filter((id) => ids.has(id)));
}

// ---- the texts around the list ----

/** Due chases are the reply-group "due" entries. */
export const due_chases = (items: readonly ListItem<ListSequence>[]): number =>
  items.filter((i) => i.kind === 'reply' && i.title === REPLY_GROUPS.due.title).length;

export interface RepliesLine {
  urgent: boolean;
  count: number | null;
  lead: string;
  text: string;
}

export const NO_REPLIES_TEXT =
  'No replies yet. When a lead answers one of your touches, the rest of their sequence is cancelled automatically and they show up here.';

/** The replies line: w replies without an outcome, c due chases, k marked interested. */
export function replies_line(w: number, c: number, k: number): RepliesLine {
  if (w > 0) {
    let text = 'Their sequences have already stopped, so nothing goes out while you think.';
    if (c > 0) text += ` ${c} ${c === 1 ? 'chase you set is also due' : 'chases you set are also due'}.`;
    return { urgent: true, count: w, lead: w === 1 ? 'reply is waiting on your decision' : 'replies are waiting on your decision', text };
  }
  if (c > 0)
    return {
      urgent: true,
      count: c,
      lead: c === 1 ? 'chase is due' : 'chases are due',
      text: 'Every reply has a decision. Nothing was sent, that is the point of a reminder.',
    };
  return {
    urgent: false,
    count: null,
    lead: 'Every reply has a decision.',
    text: k > 0 ? `${k} marked interested. Draft the hand-off when you are ready.` : 'Nothing is waiting on you here.',
  };
}

/** The list's text with no sequence yet; n the email count of the filter agent's playbook. */
export function first_run_text(assistant: string, emails: number | null): string {
  const what = emails && emails > 0 ? `the full ${emails}-touch` : 'the full sequence';
  return `No sequences yet. Hit ✦ Draft all just above, and ${assistant} writes ${what} for every buyer waiting, in your voice, for you to read here. Nothing sends until you start them.`;
}

export const LOAD_ERROR_HEAD = "We couldn't load your conversations.";
export const load_error_text = (error: string) =>
  ` This is our end, not your account. Nothing has stopped sending and nothing has been lost. Try this tab again in a moment. ${error}`;

export const hint_text = (assistant: string) =>
  `Sequences ${assistant} drafted in your voice. Nothing sends until you hit ▶ Start, and everything stops the moment a lead replies.`;

export function sending_detail_text(outreach_from: string | null | undefined): string {
  let t = "Each agent sends from its own inbox, set on that agent's Tuning tab";
  if (outreach_from?.trim()) t += `; an agent that has not chosen one uses ${outreach_from.trim()}`;
  return `${t}. Touches go out between 09:00 and 16:00 on a weekday in the buyer's own country, so nothing lands at 3am their time; buyers with no country fall back to your working hours. That inbox's signature is added automatically when each touch sends, so it isn't shown in the draft below.`;
}

/** The bar's left side. */
export function bar_text(agent: string, ready: number, drafts: number): { empty: boolean; text: string } {
  if (!ready && !drafts)
    return {
      empty: true,
      text: `Nothing waiting to draft or start for ${agent}. Released buyers online? They arrive on the next sync. `,
    };
  const parts: string[] = [];
  if (ready) parts.push(`${ready} ready to write to`);
  if (drafts) parts.push(`${drafts} drafted, waiting for you to start`);
  return { empty: false, text: parts.join(' · ') };
}

// ---- bulk actions ----

export type BulkAction = 'pause' | 'resume' | 'stop' | 'delete' | 'rewrite' | 'move' | 'never';
export type Confirmation = 'delete' | 'stop' | 'never' | 'move';

const has_sent = (s: ListSequence) => s.touches.some((t) => t.status === 'sent');

/** Whether a ticked sequence takes part in the action. */
export function qualifies(action: BulkAction, s: ListSequence): boolean {
  switch (action) {
    case 'pause':
      return s.status === 'active';
    case 'resume':
      return s.status === 'paused';
    case 'stop':
      return s.status === 'active' || s.status === 'paused';
    case 'rewrite':
      return s.status === 'draft' && !has_sent(s);
    case 'move':
      return s.status === 'draft' || s.status === 'stopped' || s.status === 'done';
    case 'delete':
    case 'never':
      return true;
  }
}

export const LEFT_ALONE: Record<BulkAction, string | null> = {
  pause: 'not sending',
  resume: 'not paused',
  stop: 'not sending or paused',
  delete: null,
  rewrite: 'not an unsent draft',
  move: 'sending or paused, so it stays with its agent',
  never: null,
};

export interface BulkDone {
  language?: string;
  agent_name?: string | null;
}

export function bulk_done_text(action: BulkAction, v: number, d: BulkDone = {}): string {
  switch (action) {
    case 'pause':
      return `Paused ${v}`;
    case 'resume':
      return `Resumed ${v}`;
    case 'stop':
      return `Stopped ${v}`;
    case 'delete':
      return `Deleted ${v}. Nothing more will be sent to them, and anybody already written to stays off the ready-to-write list`;
    case 'rewrite':
      return `Rewrote ${v} draft${plural(v, '', 's')} in ${d.language ?? ''}. Read them before you start them; nothing was sent`;
    case 'move':
      return `Moved ${v} to ${d.agent_name?.trim() || 'the other agent'}. Their unsent drafts were discarded, so press Draft all there to write them in its voice`;
    case 'never':
      return `${v} will never be contacted again, by any agent`;
  }
}

export interface BulkCounts {
  ticked: number;
  qualifying: number;
  done: number;
  failed: number;
  first_failure: string;
}

/** What a bulk action reports once it ran; "err" when anything failed. */
export function bulk_summary(action: BulkAction, c: BulkCounts, d: BulkDone = {}): { kind: 'ok' | 'err'; text: string } {
  let text = bulk_done_text(action, c.done, d);
  const left = c.ticked - c.qualifying;
  const reason = LEFT_ALONE[action];
  if (left > 0 && reason) text += `. ${left} left alone (${reason})`;
  if (c.failed > 0) text += `. ${c.failed} could not be done: ${c.first_failure.replace(/^Error: /, '')}`;
  return { kind: c.failed > 0 ? 'err' : 'ok', text: `${text}.` };
}

/** A rewrite's result as a failure text; null when it wrote. */
export function rewrite_failure(result: 'written' | 'no_research' | 'unchanged'): string | null {
  if (result === 'written') return null;
  return result === 'no_research' ? 'no research to write from' : 'the writer did not answer';
}

export const PICK_AGENT_TEXT = 'Pick the agent to move them to first.';

export function confirmation_text(which: Confirmation, c: number): { text: string; yes: string; busy: string } {
  switch (which) {
    case 'delete':
      return {
        text: `Delete ${c} from this list? Nothing more is sent to them. A buyer who was never sent anything goes back to ready to write to; a buyer who was already written to (or bounced) does not, so nobody gets a first email twice. Emails already sent stay in your Sent folder.`,
        yes: `Yes, delete ${c}`,
        busy: 'Deleting…',
      };
    case 'stop':
      return {
        text: `Stop ${c} sequence${plural(c, '', 's')}? Their remaining emails are cancelled. What was already sent stays on record. A stopped sequence cannot be resumed from here.`,
        yes: `Yes, stop ${c}`,
        busy: 'Stopping…',
      };
    case 'never':
      return {
        text: `Never contact these ${c} again, by any agent? Anything they are scheduled to receive will not be sent. Their history stays.`,
        yes: `Yes, never contact ${c}`,
        busy: 'Saving…',
      };
    case 'move':
      return {
        text: '? Unsent drafts are discarded so the new agent writes them in its own voice. Nothing is sent.',
        yes: `Yes, move ${c}`,
        busy: 'Moving…',
      };
  }
}

/** The selection bar's idle line and buttons. */
export function selection_idle(items: readonly { sequence: { status: string } }[]): { select_all: string; select_drafts: string | null } {
  const n = items.length;
  const d = items.filter((i) => i.sequence.status === 'draft').length;
  return {
    select_all: `Select all ${n}`,
    select_drafts: d > 0 && d < n ? `Select the ${d} draft${plural(d, '', 's')}` : null,
  };
}

/** The latest sent touch's time, or null. */
export function last_sent_at(s: { touches: readonly { status: string; sent_at?: number | null }[] }): number | null {
  let best: number | null = null;
  for (const t of s.touches) if (t.status === 'sent' && t.sent_at && (best === null || t.sent_at > best)) best = t.sent_at;
  return best;
}
