// The instruction the reply window drafts a hand-off from: who is writing and to whom, whether
// this is a chase of an answer already sent, what may be claimed, what was already sent, and the
// task shaped by the kind of reply. Pure: every source is passed in.
import type { ReplyKind } from './replies';

export interface SentTouch {
  subject: string;
  body: string;
  sent_at?: number | null;
}

/** What was found about the reply; null when no reply was found. */
export interface HandoffContext {
  kind: ReplyKind;
  sent: readonly SentTouch[];
  fit: string | null;
  booking_link: string;
  file_names: readonly string[];
}

export interface HandoffSources {
  lead_name: string | null | undefined;
  full_name: string | null | undefined;
  /** When the user already answered them, Unix seconds; null otherwise. */
  answered_at: number | null;
  /** The business text for the agent, the known facts for the route and the teaching. */
  business_text: string;
  known_facts: string;
  teaching: string;
  rules: string;
  /** The booking link for the pathway and agent, used when the context has none. */
  booking_link: string;
  context: HandoffContext | null;
}

const SENT_BODY_CHARS = 900;

/** A date as the instruction writes it: short weekday, day and short month. */
export const handoff_date = (ts: number): string =>
  new Date(ts * 1000).toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });

export function handoff_instruction(s: HandoffSources): string {
  const lead = s.lead_name?.trim() || 'this prospect';
  const me = s.full_name?.trim() || 'the owner of this mailbox';
  const facts = [s.business_text, s.known_facts, s.teaching].map((x) => (x ?? '').trim()).filter(Boolean).join('\n');
  const ctx = s.context;
  const link = ctx?.booking_link?.trim() || s.booking_link.trim();
  let out = `This is a REPLY from ${lead}, a prospect who answered my cold outreach sequence. I am ${me} and I am now taking this over personally. Read their reply and respond to what they ACTUALLY said, in my voice. Do not re-pitch: they have already read my emails, quoted below. `;
  const chase = s.answered_at != null;
  if (chase)
    out += `I ALREADY ANSWERED THIS PERSON on ${handoff_date(s.answered_at as number)} and they have not written back since, so this is a CHASE and not a first reply. Refer to my own message briefly, do not repeat it and do not answer their question again from scratch, ask whether they had a chance to look, and make it easy to answer in one line. Keep it shorter than my previous message, and never imply that not replying was a failing on their part. `;
  if (facts) out += `\nMY FACTS (everything you may claim about us, invent nothing beyond it):\n"""${facts}"""\n`;
  if (s.rules.trim()) out += `\nHARD RULES from me, these override everything else:\n${s.rules.trim()}\n`;
  if (ctx?.sent.length) {
    const lines = ctx.sent.map((t) => `"""Subject: ${t.subject}\n${t.body.slice(0, SENT_BODY_CHARS)}"""`).join('\n');
    out += `\nWHAT I ALREADY SENT THEM (do not repeat any of it):\n${lines}\n`;
  }
  if (ctx?.fit?.trim()) out += `\nWHY MY AGENT PICKED THEM: ${ctx.fit.trim()}\n`;
  if (!ctx || chase) {
    out += `Answer their question first, warmly and briefly. Ask the one question that would settle whether this is worth a call, then invite them to a short call, booking link: ${link}. `;
  } else if (ctx.kind.kind === 'no') {
    out +=
      'THEY SAID NO. Do not sell, do not argue, do not ask for a call, and do not include any link. One sentence thanking them for taking the time to answer. One sentence that leaves the door open for when their needs change. Then ONE hook from MY FACTS, chosen for this buyer and said in one sentence: the new harvest if there is one, a show or festival I will be at if my facts name one, or the offer of a sample if they ever want to taste it. If my facts hold none of these, no hook at all. Three to five sentences in all, and it must read like a person who took the no gracefully. ';
  } else if (ctx.kind.kind === 'later') {
    out += `THEY SAID LATER${ctx.kind.when ? `, and named ${ctx.kind.when}` : ''}. Agree to their timing in one sentence, say I will write again then, and ask nothing else now. No call, no link, no pitch. Two to four sentences. `;
  } else {
    out += `THEY SAID YES, OR ASKED A QUESTION. Answer exactly what they asked first, precisely, from MY FACTS and the thread, and leave out anything my facts do not cover rather than guessing. Then propose a short call, booking link: ${link}. `;
    if (ctx.file_names.length)
      out += `Say, in one plain sentence, that our brochure and certificates are attached to this email (${ctx.file_names.join(', ')}); they are. `;
  }
  out +=
    "CRITICAL: do NOT quote a price, a rate, or any number, and do not commit to terms, not even a range. If they asked about price, say I'd rather understand their volumes, format and market first, that a short call is the quickest way to get them a real answer, and point them to the booking link.";
  return out;
}

/** The hand-off inbox: the route's, else the agent's, else the global one; blank counts as none. */
export function handoff_inbox(route: string | null, agent: string | null, global: string | null): string | null {
  for (const v of [route, agent, global]) if (v?.trim()) return v.trim();
  return null;
}
