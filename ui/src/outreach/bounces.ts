// A bounced touch on the page: what each kind of bounce means, the question put to the assistant
// about the server's own words, the note a removal records, and the cards of sending mailboxes
// paused because too many of their buyers bounced. Pure texts and prompts.
import type { ChatMessage } from '../bridge/records';

export interface BounceTexts {
  head: string;
  advice: string;
}

/** The head and explanation of a bounce block, by the bounce's kind. */
export function bounce_texts(kind: string | null | undefined, assistant: string): BounceTexts {
  if (kind === 'hard')
    return {
      head: "The mailbox doesn't exist.",
      advice:
        'This address is dead. Remove the lead, and tell whoever sourced it that the address was bad. Nothing will send here again.',
    };
  if (kind === 'soft')
    return {
      head: 'Temporary, mailbox full or the server deferred it.',
      advice:
        "The address is probably fine. They simply didn't receive it. Worth retrying later rather than discarding the lead.",
    };
  return {
    head: 'Bounced, cause unclear.',
    advice: `Read what the server actually said before removing anything; ${assistant} won't discard a lead on a guess.`,
  };
}

/** A card shows the bounce block when the sequence bounced or carries a bounce kind. */
export const has_bounce_block = (s: { status: string; bounce_kind: string | null }): boolean =>
  s.status === 'bounced' || !!s.bounce_kind;

/** The note `delete_lead` records: the bounce kind, "unknown" without one. */
export const removal_note = (kind: string | null | undefined): string => kind?.trim() || 'unknown';

export const removed_text = (name: string, assistant: string): string =>
  `Removed ${name}. That address is dead and will not be used again. ${assistant} looks for another person at the company; they come back here only when one is found.`;

export const REMOVE_TOOLTIP =
  'Delete this lead. Use it when the address is genuinely dead. Nothing is removed automatically.';
export const BOUNCE_NOT_SYNCED_TEXT = "The bounce is in your mail but its body isn't synced yet. Open that inbox once.";
export const bounce_not_found_text = (address: string) =>
  `Couldn't find the bounce for ${address} in your synced mail yet. Open that inbox once and try again.`;
export const advice_not_found_text = (name: string) =>
  `I can't find the bounce for ${name} in your synced mail yet. Open that inbox once and try again.`;

const ADVICE_CHARS = 3000;

/** The text the advice reads: the plain body, else the snippet, else the subject, cut. */
export const bounce_text = (m: { body_text?: string | null; snippet?: string | null; subject?: string | null }): string =>
  (m.body_text || m.snippet || m.subject || '').slice(0, ADVICE_CHARS);

export function bounce_advice_messages(full_name: string | null | undefined, name: string, address: string, text: string): ChatMessage[] {
  const user = full_name?.trim() || 'the user';
  return [
    {
      role: 'system',
      content: `You read email bounce messages (delivery status notifications) for ${user} and explain them in plain English. At most 3 short sentences: (1) what the receiving server actually said, in ordinary words; (2) whether the address is PERMANENTLY dead or only temporarily unreachable; (3) the one action you recommend, remove this lead, or keep it and try later. Never invent a reason the message does not state; if it is genuinely unclear, say so and recommend keeping the lead. No markdown, no bullet points.`,
    },
    { role: 'user', content: `The lead is ${name} <${address}>.\n\nThe bounce message:\n"""${text}"""` },
  ];
}

// ---- mailboxes paused for bounces ----

export interface BouncePauseLike {
  address: string;
  conversations: number;
  bounced: number;
}

export function bounce_pause_texts(p: BouncePauseLike): { title: string; body: string; then: string } {
  return {
    title: `${p.address} is paused: too many emails bounced`,
    body: `${p.bounced} of the last ${p.conversations} buyers it wrote to had an address that does not exist. Above 3 in 100, mail servers start to treat a sender as careless, and this is your own address. Nothing is lost: its emails wait.`,
    then: 'Remove the bounced buyers (each bounced conversation has a Remove button), then resume.',
  };
}

export const RESUME_MAILBOX_LABEL = 'Turn this mailbox back on →';
export const RESUMING_MAILBOX_LABEL = 'Turning it back on…';
export const mailbox_resumed_text = (address: string) =>
  `${address} is sending again. It pauses again if more than 3 in 100 bounce.`;
export const mailbox_resume_failed_text = (address: string, error: string) => `Couldn't resume ${address}: ${error}`;
