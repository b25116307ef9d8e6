// The two outreach writers' prompts, answer readers and retry ladders: one company's whole
// sequence from the research gathered about it, and a pathway's playbook templates. The model
// writes only subjects and bodies; steps and day offsets always come from the cadence. Every
// answer passes the draft check before it is used. Pure: the chat comes in as an argument.
import { outer_span, is_plain_object, strip_fences, try_parse } from '../assistant/lenient_json';
import { quoted, two_messages } from '../assistant/ai_core';
import type { ChatMessage, TouchIn } from '../bridge/records';
import { clock } from '../lib/clock';
import { text_if_scalar } from '../lib/value_text';
import { shell } from '../shell/state';
import {
  BANNED_WORDS_TEXT,
  check_outreach_draft,
  fill_lead_placeholders,
  SHARED_OUTREACH_RULES,
  tidy_touch,
} from './draft_checks';
import { news_block, news_is_current, news_name, type OutreachChat } from './hook';
import { is_wrong_language } from './language';

export interface LeadResearch {
  agent_draft?: string | null;
  agent_fit?: string | null;
  agent_qualification?: string | null;
}

const clean = (s: string | null | undefined) => (s ?? '').trim();

export const has_research = (lead: LeadResearch): boolean =>
  !!(clean(lead.agent_draft) || clean(lead.agent_fit) || clean(lead.agent_qualification));

/** What the seller taught an agent; every text empty when there is nothing. */
export interface AgentTeaching {
  audience: string;
  rules: string;
  material: string;
  news: string;
  newsUntil: string;
}

export interface TeachingSource {
  audience?: string | null;
  red_lines?: readonly string[] | null;
  material?: string | null;
  news?: string | null;
  news_until?: string | null;
}

/** The agent's teaching; its news only while its last day has not passed. */
export function agent_teaching(agent: TeachingSource | null | undefined): AgentTeaching {
  const current = !!agent && !!clean(agent.news) && news_is_current(agent.news_until);
  return {
    audience: clean(agent?.audience),
    rules: (agent?.red_lines ?? []).join('\n').trim(),
    material: clean(agent?.material),
    news: current ? clean(agent?.news) : '',
    newsUntil: current ? clean(agent?.news_until) : '',
  };
}

export interface SecondRunContext {
  sentSubjects: string[];
  weeksSince: number;
}

/** Whole weeks since the last sent touch, rounded, at least 1. */
export const weeks_since = (last_sent_s: number, now_s: number): number =>
  Math.max(1, Math.round((now_s - last_sent_s) / 604_800));

export interface Cadence {
  step: number;
  day_offset: number;
}

export interface CompanyWriterInputs {
  name: string;
  company: string;
  research: LeadResearch;
  cadence: readonly Cadence[];
  route: { label: string; description?: string | null };
  business_text: string;
  sender_name: string;
  voice_block: string;
  booking_link: string;
  teaching: AgentTeaching;
  second_run?: SecondRunContext | null;
  language: string;
}

const MATERIAL_CHARS = 6000;
const ANSWER_TOKENS = 4000;

const language_of = (language: string | null | undefined) => clean(language) || 'English';

export const language_rule = (language: string): string => {
  const l = language_of(language);
  return `LANGUAGE, A HARD RULE: write every subject line and every email body in ${l}, and only in ${l}. This holds whatever language the voice notes, the business description, the research, the material or the agent's opener are written in: read them for meaning and write in ${l}. The voice describes HOW the sender writes (length, warmth, directness), not which language to use, so carry the manner over and leave the words behind. The greeting and the closing line are in ${l} too. Keep the placeholders {{first_name}} and {{company}} exactly as they are, and keep company names, product names and place names as they are spelled.`;
};

/** "Today is 14 December 2026." by the local date. */
export const today_rule = (): string =>
  `- Today is ${new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'long', year: 'numeric' }).format(clock().now())}.`;

const banned_words_rule = () =>
  `- BANNED WORDS, and anything like them: ${BANNED_WORDS_TEXT}. If an adjective cannot be checked by the reader, delete it. Say the fact, not the boast.`;

/** The system prompt's tail: the voice when one was learned, then the language rule. */
const voice_and_language = (voice: string, language: string) =>
  (clean(voice) ? `\n\n${clean(voice)}` : '') + `\n\n${language_rule(language)}`;

const COMPANY_RULES = [
  'Each email has a job: the first introduces, the second gives ONE reason to care, the third makes replying easy, the last politely lets go. Never repeat the same point twice across them.',
  'THE SHAPE OF EMAIL 1, in this order. First, who you are and why you are writing THIS company, in one or two plain sentences, the way a person introduces themselves: your name and company, what you make or do, and the reason you picked them. Second, ONE true, checkable line about them from the RESEARCH. Third, the ask. NEVER open with "I noticed", "I came across", "I saw", "I was looking at" or any variant of them: the reader knows you looked. Say who you are.',
  'WHO YOU ARE carries FACTS, not adjectives: years in the trade, what you sell, where you hold stock, a certification, a season, a team. They come from THE BUSINESS and the REFERENCE MATERIAL below and from nowhere else. Pick the ONE fact that matters most to THIS buyer for email 1 and keep the others for the later emails. Never list them all in one email.',
  'THIS SEQUENCE IS FOR THIS COMPANY ALONE. Build it on what is actually true about THEM, from the RESEARCH below. If two companies would both accept the same line about them, it is too generic, rewrite it.',
  'Spread the research ACROSS the emails. Do not cram every detail into the first one and then have nothing left to say.',
  'FACTS ABOUT THEM come only from the RESEARCH. FACTS ABOUT YOUR OWN BUSINESS come only from THE BUSINESS section. The research was gathered by another system and may assert things about your business it never verified: NEVER repeat a certification, accreditation, facility, shelf life, stock position or figure about your own business unless THE BUSINESS states it.',
  'QUALIFICATION STATUS IS NOT DECORATION. Write from criteria marked MET. Never assert anything marked UNKNOWN as if it were established. Never write as though an UNMET criterion were true (for example, do not address a national distributor as a small independent). Getting this wrong is visible to the reader and ends the conversation.',
  "THE AGENT'S DRAFT OPENER IS A FACT SOURCE, NOT COPY. Never reuse its sentences, phrasing or rhythm. Read it for facts, then write from scratch in the sender's voice.",
  'Invent NOTHING. No figures, awards, certifications, mutual contacts, events or product lines that are not stated. If the research is thin, write a shorter and plainer email rather than guessing. A wrong fact about their business is far worse than a plain one.',
  'Do not flatter. "You list a dedicated oils section" reads like someone who looked; "your wonderful reputation" reads like a mail-merge.',
  'Use the placeholders {{first_name}} and {{company}} — open with "Dear {{first_name}}," exactly. They are the ONLY placeholders allowed; any other bracketed text is a bug.',
  "End with a closing line then the sender's first name. NO signature block, title or phone.",
  'Short paragraphs, plain prose, NO markdown, no bullets, no emoji. Contractions are good.',
  'LENGTH IS A HARD RULE: the first email is 110 words or fewer, the rest 70 or fewer.',
  'ONE point per email. Not three.',
  'Do NOT recite what your business is at length. Two sentences on who you are, maximum, and they are facts.',
  'NEVER use a dash as punctuation. No em-dash (—), no en-dash (–). Use a comma, a full stop or "and". A dash is a tell that a machine wrote it.',
  'Never quote a price.',
].map((r) => `- ${r}`);

function flatten(value: unknown, path: string[], out: string[]): void {
  if (Array.isArray(value)) {
    for (const v of value) flatten(v, path, out);
  } else if (is_plain_object(value)) {
    for (const [k, v] of Object.entries(value)) flatten(v, [...path, k], out);
  } else {
    const text = text_if_scalar(value);
    if (text.trim()) out.push(path.length ? `${path.join(' / ')}: ${text}` : text);
  }
}

/** The research agent's qualification as checklist lines; empty when it is not JSON. */
export function qualification_checklist(qualification: string | null | undefined): string {
  const value = try_parse(clean(qualification));
  if (value === undefined) return '';
  if (Array.isArray(value) && value.some((v) => is_plain_object(v) && 'criterion' in v)) {
    return value
      .filter(is_plain_object)
      .slice(0, 12)
      .map((c) => {
        const line = `- [${(text_if_scalar(c.status) || 'unknown').toUpperCase()}] ${text_if_scalar(c.criterion).trim()}`;
        const note = text_if_scalar(c.note).trim();
        return note ? `${line}\n    evidence: ${note}` : line;
      })
      .join('\n');
  }
  const lines: string[] = [];
  flatten(value, [], lines);
  return lines.slice(0, 20).join('\n');
}

const must_open_with_news = (i: CompanyWriterInputs) => !i.second_run && !!clean(i.teaching.news);

export function company_system_prompt(i: CompanyWriterInputs): string {
  const n = i.cadence.length;
  const sender = clean(i.sender_name) || 'the sender';
  const link = clean(i.booking_link);
  const rules = [
    ...COMPANY_RULES,
    banned_words_rule(),
    ...SHARED_OUTREACH_RULES,
    today_rule(),
    link
      ? `- The booking link is exactly: ${link} — write that URL verbatim when you invite them to talk, never in the first email. Never a placeholder like [Calendar Link].`
      : '- There is NO booking link. Do not invent one or write any bracketed stand-in. Ask them to reply instead.',
  ];
  let out =
    `You write a ${n}-touch cold-outreach sequence for ONE specific company, in ${sender}'s voice. Return ONLY a minified JSON array — no prose, no code fences — of exactly ${n} objects: {"step":<n>,"subject":"<short, human>","body":"<the email>"}` +
    `\nRULES:\n${rules.join('\n')}`;
  if (i.second_run) {
    out += `\n\n- THIS IS A SECOND RUN. They already received ${i.second_run.sentSubjects.length} emails from the sender about ${i.second_run.weeksSince} weeks ago and never answered. Do NOT introduce the business again and do NOT repeat the earlier angle. Email 1 opens on ONE concrete reason to write now, taken from the NEWS if there is any, otherwise THE BUSINESS or the REFERENCE MATERIAL: a season, a new harvest or product, stock now available, a certification, a trade show. If none is stated, open on the plain fact that you wrote before and are trying once more, and say why they came to mind. Shorter than a first approach: 80 words or fewer for email 1, 50 or fewer after. Never mention that they did not reply, and never apologise for writing.`;
  }
  return out + voice_and_language(i.voice_block, i.language);
}

export function company_user_message(i: CompanyWriterInputs): string {
  const t = i.teaching;
  const business = clean(i.business_text);
  const fit = clean(i.research.agent_fit);
  const checklist = qualification_checklist(i.research.agent_qualification);
  const opener = clean(i.research.agent_draft);
  const description = clean(i.route.description);
  const blocks = [
    `THE BUSINESS you are writing on behalf of — facts only, do NOT copy its wording or tone:\n${business ? quoted(business) : '(not described)'}`,
    `THE COMPANY you are writing TO: ${clean(i.company) || '(name not recorded)'}\nTheir route to market: ${clean(i.route.label)}${description ? ` — ${description}` : ''}`,
  ];
  if (fit) blocks.push(`RESEARCH — why they are a fit:\n${quoted(fit)}`);
  if (checklist) blocks.push(`RESEARCH — qualification checklist (mind the MET/UNMET/UNKNOWN):\n${checklist}`);
  if (opener) {
    blocks.push(
      "THE AGENT'S OWN OPENER for this company, written after reading their website.\n" +
        'EMAIL 1 IS THIS OPENER, SAID IN THE VOICE DESCRIBED ABOVE. Keep its angle and the specific things it noticed about them: the reason it picked this company, the detail it spotted. Rewrite it as the seller would say it. Do not paste it, and do not flatten it back into a generic opener. Emails 2 onward are yours to write.\n' +
        "⚠️ ONE THING YOU MAY NOT TAKE FROM IT: any claim about the SELLER's business. This draft was written by a system that does not know the seller. If it says anything about their products, certifications, volumes, prices or history that THE BUSINESS above does not state, leave it out entirely rather than rephrasing it.\n" +
        quoted(opener),
    );
  }
  if (t.audience) blocks.push(`WHO THIS AGENT SELLS TO, in the seller's own words:\n${quoted(t.audience)}`);
  if (t.material) {
    blocks.push(
      `REFERENCE MATERIAL the seller has given this agent. Facts only; nothing outside this and THE BUSINESS above is a fact:\n${quoted(t.material.slice(0, MATERIAL_CHARS))}`,
    );
  }
  const news = news_block(t, must_open_with_news(i)).trimEnd();
  if (news) blocks.push(news);
  const sent = i.second_run?.sentSubjects ?? [];
  if (sent.length) {
    blocks.push(
      `WHAT THEY ALREADY RECEIVED, by subject line. Do not send any of these points again:\n${sent.map((s) => `- ${s}`).join('\n')}`,
    );
  }
  blocks.push(`Write the ${i.cadence.length} emails, specific to this company, one point each.`);
  if (t.rules) blocks.push(`HARD RULES from the seller. These override every other instruction above:\n${t.rules}`);
  return blocks.map((b) => `${b}\n\n`).join('') + `Write all of it in ${language_of(i.language)}.`;
}

/** The answer's JSON, code fences and surrounding prose taken off; undefined when unreadable. */
const answer_json = (answer: string): unknown => try_parse(outer_span(strip_fences(answer), '[', ']'));

interface Attempt {
  touches: TouchIn[];
  problems: string[];
}

/** One answer read into the cadence's touches, filled, checked and tidied; null when unusable. */
export function read_company_answer(answer: string, i: CompanyWriterInputs): Attempt | null {
  const items = answer_json(answer);
  const n = i.cadence.length;
  if (!Array.isArray(items) || items.length < n) return null;
  const lead = { name: i.name, company: i.company };
  const touches: TouchIn[] = [];
  for (let k = 0; k < n; k++) {
    const item = is_plain_object(items[k]) ? items[k] : {};
    const subject = text_if_scalar(item.subject).trim();
    const body = text_if_scalar(item.body).trim();
    if (!subject || !body) return null;
    touches.push({
      step: i.cadence[k].step,
      day_offset: i.cadence[k].day_offset,
      subject: fill_lead_placeholders(subject, lead),
      body: fill_lead_placeholders(body, lead),
    });
  }
  const checked = check_outreach_draft(touches, {
    senderName: i.sender_name,
    buyerCompany: i.company,
    sellerText: i.business_text,
  });
  return { touches: checked.touches.map((t) => tidy_touch(t, i.sender_name)), problems: checked.problems };
}

/**
 * One company's sequence, or null when the cadence is empty, the lead has no research or no
 * attempt gave a usable answer. Up to three retries mend the language, the problems the draft
 * check names, and a first email that left the news out; a retry is kept only when it is usable.
 */
export async function write_company_sequence(chat: OutreachChat, i: CompanyWriterInputs): Promise<TouchIn[] | null> {
  if (!i.cadence.length || !has_research(i.research)) return null;
  const system = company_system_prompt(i);
  const user = company_user_message(i);
  const attempt = async (extra: string): Promise<Attempt | null> => {
    try {
      return read_company_answer(await chat(two_messages(system + extra, user), ANSWER_TOKENS), i);
    } catch (e) {
      console.warn('TavenoDesk: writing an outreach sequence —', e);
      return null;
    }
  };
  let result = await attempt('');
  const language = language_of(i.language);
  if (result && is_wrong_language(result.touches, language)) {
    result =
      (await attempt(
        `\n\nYOUR LAST ATTEMPT WAS NOT IN ${language.toUpperCase()}. Write every subject and body in ${language}.`,
      )) ?? result;
  }
  if (result?.problems.length) {
    const list = result.problems.map((p) => `- ${p}`).join('\n');
    result = (await attempt(`\n\nYOUR LAST ATTEMPT BROKE THESE RULES. Rewrite without them:\n${list}`)) ?? result;
  }
  const name = must_open_with_news(i) ? news_name(i.teaching.news) : null;
  if (result && name && !result.touches[0].body.toLowerCase().includes(name.toLowerCase())) {
    result =
      (await attempt(
        `\n\nYOUR LAST ATTEMPT LEFT THE NEWS OUT OF EMAIL 1. Email 1 must mention it (it names ${name}), in one sentence, straight after saying who you are.`,
      )) ?? result;
  }
  return result?.touches ?? null;
}

const DEFAULT_ROUTE_DAYS = [1, 8, 19];

/** The days a playbook's emails go out on: its templates' days, or 1, 8 and 19 for a new one. */
export const route_days = (templates: readonly { day_offset: number }[]): number[] =>
  templates.length ? templates.map((t) => t.day_offset).sort((a, b) => a - b) : [...DEFAULT_ROUTE_DAYS];

export interface RouteWriterInputs {
  business_text: string;
  sender_name: string;
  voice_block: string;
  booking_link: string;
  days: readonly number[];
  teaching: AgentTeaching;
  language: string;
}

export function route_system_prompt(i: RouteWriterInputs): string {
  const n = i.days.length;
  const sender = clean(i.sender_name) || 'the user';
  const link = clean(i.booking_link);
  const cadence =
    n === 1
      ? 'The single email introduces you and asks for a reply.'
      : `Day ${i.days[0]} introduces; the middle touches each add ONE reason to care and make it easy to reply; day ${i.days[n - 1]} politely lets go. Never repeat a point across touches.`;
  const rules = [
    '- SUBJECT LINES CARRY MEANING, not throat-clearing. Each subject must say what the email is actually about, in the recipient\'s terms. NEVER use "following up", "checking in", "quick question", "touching base", "circling back", "a quick thought", or anything that would fit any email ever sent. Later touches must not repeat the first one\'s subject: each says what THAT email adds. Under about 55 characters, no exclamation marks, no ALL CAPS, no clickbait and no false urgency. A subject a colleague could have typed.',
    `- ${cadence}`,
    '- Use the placeholders {{first_name}} and {{company}} — open with "Dear {{first_name}}," exactly.',
    "- End with a closing line then the sender's first name. NO signature block, no title, no phone.",
    '- Short paragraphs, plain prose, NO markdown, no bullet points, no emoji.',
    '- WARM and HUMAN. Write the way a friendly, confident person actually writes to someone they respect. Contractions are good. Sound genuinely interested, not like a template.',
    '- NEVER use a dash as punctuation. No em-dash (—) and no en-dash (–). Use a comma, a full stop, or "and" instead. (A hyphenated word like "first-class" is fine; a dash mid-sentence is not.) A dash is a tell that a machine wrote it.',
    '- Never quote a price.',
    '- THE BUSINESS DESCRIPTION BELOW IS A FACT SOURCE, NOT COPY. It is probably written in marketing language. NEVER reuse its phrasing, its adjectives or its rhythm. Read it, extract only what is FACTUALLY TRUE (what they make, who they serve, where they are, what is genuinely different), then write from scratch in plain human words.',
    banned_words_rule(),
    '- Do NOT recite what the business is or does at length. Nobody reads a brochure from a stranger. Two sentences on who you are, maximum, and they are facts.',
    '- THE SHAPE OF DAY 1, in this order: who you are and why you are writing, in one or two plain sentences (name, company, what you make or do, and the one fact about your business that matters most to this kind of buyer: years in the trade, stock held nearby, a certification, a season); then one line about their kind of business; then the ask. NEVER open with "I noticed", "I came across", "I saw" or any variant. Say who you are.',
    '- LENGTH IS A HARD RULE: the first touch is 110 words or fewer. Every later touch is 70 words or fewer. A short honest email gets answered; a long polished one gets deleted.',
    '- ONE point per email. Not three. If you have two reasons, pick the better one.',
    "- Write ONLY what the business below actually does. Invent no awards, certifications, figures, claims or products that aren't stated. If you don't know something, leave it out.",
    link
      ? `- The booking link is exactly: ${link} — write that URL out in full, verbatim, when you invite them to talk. Never write a placeholder like [Calendar Link] or [link].`
      : '- There is NO booking link available. Do not invent one, do not write "[Calendar Link]", "[link]", "[schedule here]" or any bracketed stand-in, and do not link anywhere. Ask them to reply instead.',
    '- The ONLY placeholders that may appear anywhere are {{first_name}} and {{company}}. Any other bracketed or templated text is a bug.',
    ...SHARED_OUTREACH_RULES,
    today_rule(),
    '- Do not sound like a marketer. Sound like a person who wants a useful conversation.',
  ];
  return (
    `You write cold-outreach email sequences for ${sender}, in THEIR voice. Produce a ${n}-touch sequence for ONE route to market. Return ONLY a minified JSON array — no prose, no code fences — of exactly ${n} objects: {"step":1-${n},"day_offset":<one of ${i.days.join('|')}>,"subject":"<short, lowercase-ish, human>","body":"<the email>"}` +
    `\nThe touches are sent on days ${i.days.join(', ')} after the first contact, in that order.` +
    `\nRULES:\n${rules.join('\n')}` +
    voice_and_language(i.voice_block, i.language)
  );
}

export function route_user_message(i: RouteWriterInputs): string {
  const t = i.teaching;
  const n = i.days.length;
  const blocks = [`THE BUSINESS — facts only, do NOT copy its wording or tone:\n${quoted(clean(i.business_text))}`];
  if (t.audience) blocks.push(`WHO THIS AGENT SELLS TO, in the seller's own words:\n${quoted(t.audience)}`);
  if (t.material) {
    blocks.push(
      `REFERENCE MATERIAL the seller has given this agent. Facts only. If something is not in here or in the business description, it is not a fact and must not be written:\n${quoted(t.material.slice(0, MATERIAL_CHARS))}`,
    );
  }
  blocks.push(`Write the ${n} ${n === 1 ? 'touch' : 'touches'}. Short, plain, about them, one point each.`);
  if (t.rules) {
    blocks.push(
      `HARD RULES from the seller. These override every other instruction above, and breaking one is worse than writing nothing:\n${t.rules}`,
    );
  }
  return `${blocks.join('\n\n')}\n\nWrite all of it in ${language_of(i.language)}.`;
}

export const no_sequence_text = (assistant: string): string =>
  `${assistant} didn't return a sequence. Please try again.`;

/** The messages of a playbook write, for callers that show or log them. */
export const route_messages = (i: RouteWriterInputs): ChatMessage[] =>
  two_messages(route_system_prompt(i), route_user_message(i));

/**
 * A playbook's templates written by the model, numbered by position and placed on the cadence's
 * days; throws when the answer holds no sequence. An answer whose every item is blank throws too:
 * saving it would replace a written playbook with empty emails.
 */
export async function write_route_sequence(
  chat: OutreachChat,
  i: RouteWriterInputs,
  assistant: string = shell.agent_name.value,
): Promise<TouchIn[]> {
  const items = answer_json(await chat(route_messages(i), ANSWER_TOKENS));
  if (!Array.isArray(items) || items.length === 0) throw new Error(no_sequence_text(assistant));
  const days = i.days;
  const touches = items.slice(0, days.length).map((raw, k): TouchIn => {
    const item = is_plain_object(raw) ? raw : {};
    return {
      step: k + 1,
      day_offset: days[k] ?? days[days.length - 1] ?? 1,
      subject: text_if_scalar(item.subject).trim(),
      body: text_if_scalar(item.body).trim(),
    };
  });
  if (touches.every((t) => !t.subject && !t.body)) throw new Error(no_sequence_text(assistant));
  return check_outreach_draft(touches, {
    senderName: i.sender_name,
    sellerText: i.business_text,
    placeholders: true,
  }).touches;
}
