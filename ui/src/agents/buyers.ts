// Rules and texts of an agent's buyer list: the joins by address, counts, filters, pages, row
// status and the next step for each buyer. Pure.
import type { BuyerCard, ContactHistoryDto, LeadDto, SequenceDto } from '../bridge/records';
import { plural } from '../lib/plural';

export const PAGE_SIZE = 10;
const lower = (e: string | null | undefined) => (e ?? '').trim().toLowerCase();

export interface BuyerJoin {
  lead: LeadDto | null;
  sequence: SequenceDto | null;
  history: ContactHistoryDto | null;
}

/** Lookups by lower-cased address; a sequence is the first of the list (newest first) with it. */
export function build_joins(
  leads: readonly LeadDto[],
  sequences: readonly SequenceDto[],
  history: readonly ContactHistoryDto[],
): (email: string) => BuyerJoin {
  const by_lead = new Map<string, LeadDto>();
  for (const l of leads) if (lower(l.email) && !by_lead.has(lower(l.email))) by_lead.set(lower(l.email), l);
  const by_seq = new Map<string, SequenceDto>();
  for (const s of sequences) if (lower(s.lead_email) && !by_seq.has(lower(s.lead_email))) by_seq.set(lower(s.lead_email), s);
  const by_hist = new Map<string, ContactHistoryDto>();
  for (const h of history) by_hist.set(lower(h.email), h);
  return (email) => {
    const key = lower(email);
    if (!key) return { lead: null, sequence: null, history: null };
    return { lead: by_lead.get(key) ?? null, sequence: by_seq.get(key) ?? null, history: by_hist.get(key) ?? null };
  };
}

const REPLIED_STAGES = ['replied', 'meeting', 'won'];
const CONTACTED_STAGES = ['contacted', ...REPLIED_STAGES];

export type BuyerFilter = 'all' | 'replied' | 'contacted' | 'bounced' | 'cleared' | 'no_address';
export const FILTERS: readonly { id: BuyerFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'replied', label: 'Replied' },
  { id: 'contacted', label: 'Contacted' },
  { id: 'bounced', label: 'Bounced' },
  { id: 'cleared', label: 'Cleared to send' },
  { id: 'no_address', label: 'No address' },
];

export function matches_filter(b: BuyerCard, f: BuyerFilter, join: BuyerJoin): boolean {
  switch (f) {
    case 'all':
      return true;
    case 'replied':
      return REPLIED_STAGES.includes(b.pipeline_stage);
    case 'contacted':
      return CONTACTED_STAGES.includes(b.pipeline_stage);
    case 'bounced':
      return join.sequence?.status === 'bounced';
    case 'cleared':
      return b.outreach_ready === true;
    case 'no_address':
      return b.contact_status !== 'verified';
  }
}

export interface BuyerCounts {
  verified: number;
  unverified: number;
  none: number;
  risky: number;
  undeliverable: number;
  cleared_unreleased: number;
  awaiting_decision: number;
}

export function buyer_counts(list: readonly BuyerCard[]): BuyerCounts {
  const c: BuyerCounts = { verified: 0, unverified: 0, none: 0, risky: 0, undeliverable: 0, cleared_unreleased: 0, awaiting_decision: 0 };
  for (const b of list) {
    if (b.contact_status === 'verified') c.verified++;
    else if (b.contact_status === 'unverified') c.unverified++;
    else if (b.contact_status === 'none') c.none++;
    if (b.mailbox === 'risky') c.risky++;
    if (b.mailbox === 'undeliverable') c.undeliverable++;
    if (is_cleared_unreleased(b)) c.cleared_unreleased++;
    if (b.status === 'qa_kept') c.awaiting_decision++;
  }
  return c;
}
export const is_cleared_unreleased = (b: BuyerCard) => b.status === 'client_approved' && b.outreach_ready === true && !b.released;

/** The page shown: a number beyond the last page shows the last one. */
export function page_of<T>(rows: readonly T[], page: number): { rows: T[]; page: number; pages: number; text: string } {
  const pages = Math.max(1, Math.ceil(rows.length / PAGE_SIZE));
  const p = Math.min(Math.max(1, Math.trunc(page) || 1), pages);
  const first = (p - 1) * PAGE_SIZE;
  const shown = rows.slice(first, first + PAGE_SIZE);
  return { rows: shown, page: p, pages, text: `Showing ${shown.length ? first + 1 : 0}–${first + shown.length} of ${rows.length}` };
}

export type RowStatus = { label: string; cls: 'bounced' | 'replied' | 'contacted' | 'cleared' | 'neutral' };

export function row_status(b: BuyerCard, join: BuyerJoin): RowStatus {
  if (join.sequence?.status === 'bounced') return { label: 'Bounced', cls: 'bounced' };
  if (REPLIED_STAGES.includes(b.pipeline_stage)) return { label: 'Replied', cls: 'replied' };
  if (b.pipeline_stage === 'contacted') return { label: 'Contacted', cls: 'contacted' };
  if (b.released) return { label: 'Released', cls: 'contacted' };
  if (b.outreach_ready) return { label: 'Cleared to send', cls: 'cleared' };
  if (b.contact_status !== 'verified') return { label: 'No address', cls: 'neutral' };
  return { label: 'Not cleared', cls: 'neutral' };
}

export const buyer_name = (b: Pick<BuyerCard, 'company' | 'email'>) => b.company || b.email || '(unnamed)';
export const why_fits = (b: Pick<BuyerCard, 'fit_reason' | 'buyer_type'>) => b.fit_reason || b.buyer_type || '—';

/** A buyer's website for the browser, with "https://" in front unless it already names a scheme. */
export const website_url = (site: string) => (site.trim().startsWith('http') ? site.trim() : `https://${site.trim()}`);

export interface Chip {
  text: string;
  tone: 'good' | 'bad' | 'plain';
}

/** "Can we write to them": the four chips. */
export function buyer_chips(b: BuyerCard): Chip[] {
  const address: Chip =
    b.contact_status === 'verified'
      ? { text: 'Address verified', tone: 'good' }
      : b.contact_status === 'none'
        ? { text: 'No address found', tone: 'plain' }
        : { text: 'Address unverified', tone: 'plain' };
  const mailbox: Chip =
    b.mailbox === 'deliverable'
      ? { text: 'Mailbox accepts mail', tone: 'good' }
      : b.mailbox === 'undeliverable'
        ? { text: 'Mailbox rejects mail', tone: 'bad' }
        : b.mailbox === 'risky'
          ? { text: 'Catch-all domain', tone: 'plain' }
          : { text: 'Mailbox unknown', tone: 'plain' };
  return [
    address,
    mailbox,
    b.outreach_ready ? { text: 'Cleared to send', tone: 'good' } : { text: 'Not cleared', tone: 'plain' },
    b.released ? { text: 'Released to Outreach', tone: 'good' } : { text: 'Not released', tone: 'plain' },
  ];
}

export function chips_note(b: BuyerCard): string {
  if (is_cleared_unreleased(b))
    return 'Cleared, but not released. Releasing is a separate, deliberate click in the workspace. Approving a company is not permission to mail it.';
  if (b.status === 'qa_kept')
    return 'Waiting on your decision. This one cannot be released until you approve it in the workspace, whatever its address says.';
  return '';
}

export type NextAction = 'handoff' | 'read_reply' | 'open_mail' | 'workspace' | 'draft_sequence' | 'open_sequence' | 'rewrite_opening';

export interface NextStep {
  text: string;
  action: { label: string; go: NextAction } | null;
}

export interface NextStepContext {
  agent_name: string;
  assistant: string;
  date: (ts_s: number) => string;
  /** The opening email of the sequence's pathway for this agent: sends and replies. */
  opening: { sent: number; replied: number } | null;
}

/** When the buyer answered their sequence: the lead's reply time (the sequence's `answered_at`
 * is when the user answered them back). */
export const reply_time = (join: BuyerJoin): number | null => (join.sequence ? (join.lead?.replied_at ?? null) : null);

/** What the user should do next about a buyer: the first rule that holds. */
export function next_step(b: BuyerCard, join: BuyerJoin, ctx: NextStepContext): NextStep {
  const seq = join.sequence;
  const received = join.history?.received_count ?? 0;
  if (seq?.outcome === 'interested')
    return {
      text: 'You marked them interested. Take the conversation yourself, in your own words.',
      action: { label: 'Draft the hand-off', go: 'handoff' },
    };
  if (seq?.status === 'replied' && !seq.outcome) {
    const replied = reply_time(join);
    const when = replied ? ` on ${ctx.date(replied)}` : '';
    return {
      text: `They replied${when} and the sequence stopped itself. Read it and say whether they are interested.`,
      action: { label: 'Read the reply', go: 'read_reply' },
    };
  }
  if (!seq && received > 0)
    return {
      text: `They have written to you ${received} ${plural(received, 'time', 'times')}, last on ${ctx.date(join.history!.last_received_ts)}, outside any sequence. Pick the thread up rather than opening cold.`,
      action: { label: 'Open their mail', go: 'open_mail' },
    };
  if (seq?.status === 'bounced')
    return {
      text:
        seq.bounce_kind === 'hard'
          ? 'Their address does not exist, so the sequence stopped. This company may still be worth having under a different address; the one we found is not usable.'
          : 'A temporary bounce stopped the sequence, usually a full mailbox. The address is probably fine and worth trying again in a week.',
      action: null,
    };
  if (b.contact_status === 'none')
    return {
      text: `No published address, so nothing can be sent. ${ctx.agent_name || 'The agent'} keeps looking, and they appear here the moment one is found.`,
      action: null,
    };
  if (!b.outreach_ready)
    return { text: 'Not cleared to send yet. The address has to be checked before anything can go out, which happens on its own.', action: null };
  if (!b.released)
    return {
      text: 'Cleared, and waiting for you to approve them in your workspace. Approving a company is what puts it in the sending queue: nothing is mailed until you do.',
      action: { label: 'Approve them in the workspace', go: 'workspace' },
    };
  if (!seq)
    return {
      text: `Released and never written to. ${ctx.assistant} will draft their sequence in your voice for you to read before anything sends.`,
      action: { label: 'Draft their sequence', go: 'draft_sequence' },
    };
  if (seq.status === 'draft')
    return {
      text: 'Their sequence is written and has not started. Nothing goes out until you start it.',
      action: { label: 'Review and start', go: 'open_sequence' },
    };
  if (seq.status === 'active') {
    const due = seq.touches
      .filter((t) => !t.sent_at && t.send_at)
      .reduce<number | null>((m, t) => (m == null || (t.send_at as number) < m ? (t.send_at as number) : m), null);
    return {
      text: `Running, and nothing is owed by you. ${due != null ? `The next email is due ${ctx.date(due)}` : 'The remaining emails are scheduled'}, and it stops itself the moment they reply.`,
      action: null,
    };
  }
  if (seq.status === 'done' || seq.status === 'stopped') {
    const o = ctx.opening;
    const tail =
      o && o.sent > 0 && o.replied === 0
        ? `The opening email has gone to ${o.sent} ${plural(o.sent, 'buyer', 'buyers')} and been answered by none, and the opener is where most replies come from. Rewrite that one first.`
        : 'Rewrite the opening email before the follow-ups: it is the one most buyers answer, or never do.';
    return {
      text: 'Every email went and none was answered. At these volumes that is the angle or the fit rather than the wording, so sending the same sequence again tends to buy nothing. ' + tail,
      action: { label: 'Rewrite the opening email', go: 'rewrite_opening' },
    };
  }
  return { text: 'Nothing is waiting on you for this buyer.', action: null };
}

/** "What came back": the reply line and the received-mail line. */
export function came_back(join: BuyerJoin, date: (ts: number) => string): string[] {
  const out: string[] = [];
  const replied = reply_time(join);
  if (replied) out.push(`They replied on ${date(replied)}, and the sequence stopped itself there.`);
  const n = join.history?.received_count ?? 0;
  if (n > 0)
    out.push(
      `${n} ${plural(n, 'message', 'messages')} from them ${plural(n, 'is', 'are')} in your mailbox, the last on ${date(join.history!.last_received_ts)}.`,
    );
  return out;
}

export const off_agent_missing = (b: BuyerCard, agent: string) =>
  `${b.company || b.email} is not on this computer yet, so there is nothing to take off ${agent}. Sync first.`;
export const off_agent_done = (b: BuyerCard, agent: string) =>
  `${b.company || b.email} is off ${agent}. Nothing new will be written to them by this agent. They keep their history.`;
export const never_missing = (b: BuyerCard) => `${b.company || b.email} is not on this computer yet. Sync first.`;
export const never_done = (b: BuyerCard) =>
  `${b.company || b.email} will never be contacted again, by any agent. The send loop enforces it.`;

/** The desk's lead for a buyer's address, trimmed and without regard to case. */
export const lead_for = (leads: readonly LeadDto[], email: string) => {
  const key = lower(email);
  return key ? (leads.find((l) => lower(l.email) === key) ?? null) : null;
};
