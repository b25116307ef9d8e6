// The page's one road to the language model: the request shape, the retry rule, the credential
// check, the text shown when the assistant cannot be reached, and the assistant's identity.
import { VENDOR_SITE } from '../bridge/build_settings';
import { ai_chat, ai_has_key, ai_set_key, set_setting } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import type { ChatMessage, ChatRequest, ChatResponse } from '../bridge/records';
import { DEFAULT_AGENT_NAME, K } from '../bridge/stored_keys';
import { sleep } from '../lib/clock';
import { shell } from '../shell/state';

export const DEFAULT_MODEL = 'taveno-managed';

export interface Provider {
  id: string;
  label: string;
  wireFormat: string;
  baseUrl: string;
  needsKey: boolean;
  keyHint: string;
  models: readonly { id: string; label: string }[];
}

export const PROVIDERS: Readonly<Record<'relay', Provider>> = Object.freeze({
  relay: Object.freeze({
    id: 'relay',
    label: 'Tavend Avov (managed AI)',
    wireFormat: 'relay',
    // The backend calls the relay; the page only carries the entry.
    baseUrl: `https://${VENDOR_SITE.replace(/^https?:\/\//, '').replace(/\/+$/, '')}/api/relay`,
    needsKey: true,
    keyHint: 'Paste your Tavend Avov access token. No API key needed',
    models: Object.freeze([{ id: DEFAULT_MODEL, label: 'Managed by Tavend Avov' }]),
  }),
});

/** Every stored provider is served by the relay. */
export const coerceProvider = (_stored: string | null | undefined): 'relay' => 'relay';

export const NOT_IN_DESKTOP = 'AI is only available in the desktop app (the key lives in your OS keychain).';
export const KEYS_NEED_DESKTOP = 'Desktop app required to store keys securely.';

export interface RequestOptions {
  feature: string;
  model?: string;
  messages: ChatMessage[];
  temperature?: number;
  maxTokens?: number;
  agentId?: string | null;
}

/** One `ChatRequest`: optional keys only when given, so the backend's defaults apply otherwise. */
export function build_request(o: RequestOptions): ChatRequest {
  const model = (o.model ?? shell.ai_model.value) || DEFAULT_MODEL;
  const req: ChatRequest = { feature: o.feature, provider: 'relay', model, messages: o.messages };
  if (o.temperature !== undefined) req.temperature = o.temperature;
  if (o.maxTokens !== undefined) req.maxTokens = o.maxTokens;
  if (o.agentId !== undefined) req.agentId = o.agentId;
  return req;
}

/** The system message, then the user turns. */
export const two_messages = (system: string, user: string): ChatMessage[] => [
  { role: 'system', content: system },
  { role: 'user', content: user },
];

/** The user's own material inside a prompt. */
export const quoted = (text: string): string => `"""${text}"""`;

const RETRY_NUMBER = /\b(?:429|500|502|503|504)\b/;
const RETRY_WORDS = ['overload', 'unavailable', 'temporar', 'timeout', 'timed out', 'too many requests', 'try again'];
const RATE_LIMIT = /rate[ -]?limit/;

function message_of(error: unknown): string {
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message;
  return String(error);
}

/** Whether a failed call is worth another attempt: the relay was busy, not refusing. */
export function is_retryable(error: unknown): boolean {
  const text = message_of(error).toLowerCase();
  return RETRY_NUMBER.test(text) || RETRY_WORDS.some((w) => text.includes(w)) || RATE_LIMIT.test(text);
}

export const CHAT_ATTEMPTS = 3;
export const RETRY_STEP_MS = 600;

/** One model call, tried up to three times while the relay is busy; fails with the last error. */
export async function chat(req: ChatRequest): Promise<ChatResponse> {
  if (!is_desktop()) throw new Error(NOT_IN_DESKTOP);
  for (let attempt = 1; ; attempt++) {
    try {
      return await ai_chat(req);
    } catch (e) {
      if (attempt >= CHAT_ATTEMPTS || !is_retryable(e)) throw e;
      await sleep(RETRY_STEP_MS * attempt);
    }
  }
}

/** The answer's text, trimmed; a missing text counts as empty. */
export const answer_text = (r: ChatResponse | null | undefined): string =>
  typeof r?.text === 'string' ? r.text.trim() : '';

/** Whether the provider's credential is stored; a failing check counts as false. */
export async function hasKey(provider: string): Promise<boolean> {
  if (!is_desktop()) return false;
  try {
    return (await ai_has_key(provider)) === true;
  } catch {
    return false;
  }
}

export async function setKey(provider: string, key: string): Promise<void> {
  if (!is_desktop()) throw new Error(KEYS_NEED_DESKTOP);
  await ai_set_key(provider, key);
}

export const aiUnavailableMessage = (_provider: string, agent_name: string): string =>
  `${agent_name} couldn't reach the AI just now. Check your connection.`;

const LEGACY_NAMES = ['moxel', 'tdesk', 't desk'];

/**
 * The assistant's display name from the stored `agent_name`, and whether the product name must
 * be written back over a retired persona name. A blank name is the product name, nothing written.
 */
export function resolve_agent_name(stored: string | null): { name: string; write_back: boolean } {
  const raw = stored ?? '';
  const t = raw.trim();
  if (!t) return { name: DEFAULT_AGENT_NAME, write_back: false };
  if (LEGACY_NAMES.includes(t.toLowerCase())) return { name: DEFAULT_AGENT_NAME, write_back: true };
  return { name: raw, write_back: false };
}

/** Applies the stored name to the shell, writing the product name back over a retired one. */
export function apply_agent_name(stored: string | null): void {
  const { name, write_back } = resolve_agent_name(stored);
  shell.agent_name.value = name;
  if (write_back && is_desktop()) void set_setting(K.agent_name, DEFAULT_AGENT_NAME).catch(() => undefined);
}

/** The user's name as prompts use it. */
export const sender_name = (name: string | null | undefined, fallback = 'the user'): string =>
  (name ?? '').trim() || fallback;

export interface AgentBrief {
  name: string;
  products: string;
  audience?: string;
}

/** What the business sells, for prompts that judge commercial relevance. */
export function business_block(user_name: string, brand_profile: string, agent?: AgentBrief | null): string {
  const user = sender_name(user_name);
  if (agent && agent.products.trim()) {
    let out =
      `THE BUSINESS — what ${agent.name} sells on ${user}'s behalf, from its own charter. Judge commercial relevance ` +
      `ONLY against this, and treat anything outside it as NOT relevant:\n${quoted(agent.products)}\n`;
    const audience = (agent.audience ?? '').trim();
    if (audience) out += `Who ${agent.name} sells to: ${audience}\n`;
    out +=
      `⚠️ ${user} may run other businesses with their own agents. Never judge ${agent.name} against those; ` +
      `only what is quoted above counts here.\n`;
    return out;
  }
  if (brand_profile.trim())
    return (
      `THE BUSINESS — what ${user} sells, in their own words. Judge commercial relevance ONLY against this, and ` +
      `treat an enquiry for something outside it as NOT an opportunity:\n${quoted(brand_profile)}\n`
    );
  return (
    `You have NOT been told what ${user} sells. Do not assume an industry, product or country. Judge commercial ` +
    `relevance from each conversation on its own terms.\n`
  );
}

/** The assistant page's Save: the state at once, both settings written in parallel. */
export async function save_model_choice(provider: string, model: string): Promise<void> {
  shell.ai_provider.value = coerceProvider(provider);
  shell.ai_model.value = model;
  if (!is_desktop()) return;
  await Promise.all([set_setting(K.ai_provider, shell.ai_provider.value), set_setting(K.ai_model, model)]);
}
