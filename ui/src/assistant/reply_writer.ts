// The reply draft writer: one complete reply in the user's own voice, grounded in the thread,
// the user's points, the remembered facts and the user's verified details, then (when the switch
// is on) rewritten once more in that voice, and stripped of contact details no source holds.
import type { MemoryDto, VoiceProfile } from '../bridge/records';
import { answer_text, build_request, chat, quoted, sender_name, two_messages } from './ai_core';
import { strip_unsupported_contacts } from './fact_guard';
import { lookup_memories } from './memories';

const EXAMPLE_CLOSINGS = [
  'best regards',
  'warm regards',
  'kind regards',
  'regards',
  'cordialement',
  'bien à vous',
  'bien a vous',
  'sincerely',
  'sincèrement',
  'thanks',
  'thank you',
  'cheers',
  'merci',
  'à bientôt',
  'a bientot',
  'talk soon',
];
const EXAMPLE_CLOSING = new RegExp(`^\\s*(?:${EXAMPLE_CLOSINGS.join('|')})`, 'i');

/** An example's body without its sign-off and signature. */
function body_before_closing(body: string): string {
  const lines = (body ?? '').split('\n');
  const at = lines.findIndex((l) => EXAMPLE_CLOSING.test(l));
  return (at >= 0 ? lines.slice(0, at) : lines).join('\n').trim();
}

/** The learned voice, appended to a system prompt; empty without a profile. */
export function voice_block(profile: VoiceProfile | null | undefined, recipients: readonly string[]): string {
  if (!profile) return '';
  let out = '';
  if (profile.style) out += `\n\nThe user's writing style: ${profile.style}`;
  if (profile.greeting) out += `\nTypical greeting: ${profile.greeting}`;
  if (Array.isArray(profile.guidelines) && profile.guidelines.length)
    out += `\nStyle rules: ${profile.guidelines.join('; ')}`;
  const examples = Array.isArray(profile.examples) ? profile.examples : [];
  const to = recipients.map((r) => r.toLowerCase()).filter(Boolean);
  const addressed = examples.filter((e) => {
    const ex = (e?.to ?? '').toLowerCase();
    return ex !== '' && to.some((r) => ex.includes(r) || r.includes(ex));
  });
  const chosen = (addressed.length ? addressed : examples).slice(0, 3);
  if (chosen.length)
    out +=
      "\n\nExamples of the user's real emails — match this voice (signatures removed; do not add one):\n" +
      chosen.map((e) => quoted(body_before_closing(e?.body ?? ''))).join('\n---\n');
  return out;
}

/** The user's verified details; empty when there are none. */
export function user_details_block(known_facts: string | null | undefined): string {
  const facts = (known_facts ?? '').trim();
  if (!facts) return '';
  return (
    "\n\nTHE USER'S OWN DETAILS — these are verified and always available to you. Use them EXACTLY as written " +
    'whenever they are relevant, and never write a variant, an abbreviation or a substitute of any of them:\n' +
    facts
  );
}

export const GROUNDING =
  '\n\n' +
  [
    "GROUNDING — THESE OVERRIDE EVERY STYLE RULE ABOVE. This email goes to a real business contact over the user's own name, and a wrong fact costs them the relationship.",
    "- INVENT NOTHING. No figure, quantity, date, time, deadline, capacity, certification, award, mutual contact or product line unless it appears in the thread, in the user's points, or in the remembered facts. If a detail is missing, leave it out or say you will confirm it separately. A shorter, plainer email is always better than a guessed detail.",
    '- PRICES ARE A RED LINE. Never quote, confirm, estimate, imply or negotiate a price, rate, unit cost, discount or payment term unless that exact figure is already in the thread or in the remembered facts. If they are ASKING for a price you do not have, say the price will follow separately. Never produce a number to fill the gap.',
    '- NEVER write a phone number, WhatsApp number, link, booking URL, website or email address that is not already in the thread or in the remembered facts. No invented calendar or blog links, and no bracketed stand-in like [link] or [phone].',
    "- MAKE NO COMMITMENT the user has not made: no meetings, delivery dates, lead times, volumes, samples, exclusivity or terms unless they are stated in the thread or in the user's points.",
    '- The remembered facts are a source of truth, not decoration: if one of them contradicts what you were about to write, the remembered fact wins.',
  ].join('\n');

export interface DraftRequest {
  provider: string;
  model: string;
  senderName: string;
  agentName: string;
  toList: string[];
  threadText: string;
  instruction?: string | null;
  profile: VoiceProfile | null;
  knownFacts: string;
  selfCritique: boolean;
  extraSources: string[];
}

const memory_source = (m: MemoryDto) => `${m.subject ?? ''} ${m.text ?? ''}`;

const NO_SIGNATURE =
  'CRITICAL — DO NOT WRITE A SIGNATURE. End the email with ONLY a short closing line ' +
  'matching the language and tone (e.g. "Best regards," / "Warm regards," / "Cordialement,") and then STOP ' +
  'immediately. Never write the sender\'s name, never write placeholder fields such as [Your Title], [Votre Titre], ' +
  '[Company], [Phone], [Email], and never write any company name, job title, phone, WhatsApp, website, email or ' +
  'postal address after the closing line. A full signature is automatically appended below your reply, so anything ' +
  'you add there would be a duplicate.';

/** The writer's opening instructions; `middle` is a paragraph put between the voice and the signature rule. */
export function base_text(agent: string, user: string, middle = ''): string {
  return (
    `You are ${agent}, ${user}'s email assistant. Write in their voice — clear, warm, professional. Return ONLY the ` +
    'email body: no subject line, no preamble. Write plain prose in short paragraphs — do NOT use markdown (no **bold**, ' +
    'no ## headers, no bullet/asterisk symbols). Reply in the same language as the original email. Write the COMPLETE ' +
    'reply, not a partial one.\n\n' +
    (middle ? middle + '\n\n' : '') +
    NO_SIGNATURE
  );
}

/** One finished reply to the thread; fails only when the model call does. */
export async function draft_reply(r: DraftRequest): Promise<string> {
  const user = sender_name(r.senderName);
  const to = r.toList ?? [];
  let memories: MemoryDto[] = [];
  try {
    memories = await lookup_memories(r.provider, `${to.join(' ')} ${r.threadText}`, 6);
  } catch {
    memories = [];
  }
  const memory_block = memories.length
    ? '\n\nRELEVANT THINGS YOU KNOW (draw on these naturally where they help; never dump them):\n' +
      memories.map((m) => `- ${m.subject ? m.subject + ': ' : ''}${m.text}`).join('\n')
    : '';
  const system =
    base_text(r.agentName, user) +
    voice_block(r.profile, to) +
    memory_block +
    user_details_block(r.knownFacts) +
    GROUNDING;
  const instruction = (r.instruction ?? '').trim();
  let message = 'Draft a reply to the email thread below';
  if (to.length) message += ` (I'm replying to ${to.join(', ')})`;
  message += '.\n\n';
  if (r.threadText) message += `--- Original thread ---\n${r.threadText}\n--- End thread ---\n\n`;
  message += instruction
    ? "THE REPLY MUST CONVEY THESE POINTS — they are what I actually want to say. Cover every one of them, expanded into natural prose in my voice; do not omit any, and do not add meetings/dates/figures I didn't state:\n" +
      quoted(instruction) +
      '\n\nWrite the complete reply saying all of the above.'
    : 'Write the full reply.';
  const answer = await chat(
    build_request({ feature: 'draft', model: r.model, maxTokens: 6000, messages: two_messages(system, message) }),
  );
  let text = answer_text(answer);
  if (r.selfCritique && text) text = await critique_rewrite(r.provider, r.model, text, r.profile, r.senderName);
  const sources = [r.threadText, r.knownFacts ?? '', instruction, ...memories.map(memory_source), ...(r.extraSources ?? [])];
  return strip_unsupported_contacts(text, sources).text;
}

/** The draft reworded in the user's voice; the draft itself when the call fails or answers nothing. */
export async function critique_rewrite(
  _provider: string,
  model: string,
  draft: string,
  profile: VoiceProfile | null,
  user_name: string,
): Promise<string> {
  let system = `You are ${sender_name(user_name)}'s editor. Rewrite an email draft so it sounds exactly like them.`;
  if (profile?.style) system += ` My writing style: ${profile.style}.`;
  if (Array.isArray(profile?.guidelines) && profile.guidelines.length)
    system += ` Rules: ${profile.guidelines.join('; ')}.`;
  system +=
    ' CHANGE THE WORDING ONLY: keep every fact exactly as written and do not add or alter a single figure, price, date, time, quantity, name, phone number, link or commitment. If the draft does not state something, neither do you. Return the COMPLETE improved email body in plain prose (no markdown) — no commentary.';
  const message = `Improve this so it sounds like me; fix anything off-voice, keep it complete:\n\n${quoted(draft)}`;
  try {
    const answer = await chat(
      build_request({ feature: 'critique', model, maxTokens: 6000, messages: two_messages(system, message) }),
    );
    return answer_text(answer) || draft;
  } catch {
    return draft;
  }
}
