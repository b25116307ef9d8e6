// The one catalogue of the page's stored keys: settings rows (text values in the backend's
// settings table) and the two local-storage keys, with their formats, defaults and readers.
// Pure module: readers take the stored text (null for a missing row) and give the typed value.
import { text_if_string } from '../lib/value_text';

/** A switch that defaults to on is off only for exactly "0"; one that defaults to off is on only for "1". */
export function read_switch(raw: string | null | undefined, default_on: boolean): boolean {
  return default_on ? raw !== '0' : raw === '1';
}
export const write_switch = (on: boolean): string => (on ? '1' : '0');

/** A decimal integer; anything else (missing, empty, not a number) is the default. */
export function read_int(raw: string | null | undefined, fallback: number): number {
  if (raw == null) return fallback;
  const t = raw.trim();
  if (!/^-?\d+$/.test(t)) return fallback;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : fallback;
}

/** A time in milliseconds since 1970 as decimal text; missing or unreadable is the fallback. */
export function read_time_ms(raw: string | null | undefined, fallback: number | null = 0): number | null {
  const n = read_int(raw, Number.NaN);
  return Number.isNaN(n) ? fallback : n;
}
export const write_time_ms = (ms: number): string => String(Math.trunc(ms));

/** JSON that cannot be read, or is of the wrong shape, counts as the default. */
export function read_json<T>(raw: string | null | undefined, fallback: T, accept?: (v: unknown) => boolean): T {
  if (raw == null || raw === '') return fallback;
  try {
    const v: unknown = JSON.parse(raw);
    if (accept ? !accept(v) : v === null) return fallback;
    return v as T;
  } catch {
    return fallback;
  }
}
const is_array = (v: unknown) => Array.isArray(v);
const is_object = (v: unknown) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** One of a fixed set of texts; any other value is the default. */
export function read_choice<T extends string>(raw: string | null | undefined, choices: readonly T[], fallback: T): T {
  return raw != null && (choices as readonly string[]).includes(raw) ? (raw as T) : fallback;
}

export const read_text = (raw: string | null | undefined, fallback = ''): string => (raw == null ? fallback : raw);

// ---- Profile and identity ----
export const K = {
  full_name: 'full_name',
  profile_photo: 'profile_photo',
  agent_name: 'agent_name',
  ai_provider: 'ai_provider',
  ai_model: 'ai_model',
  theme: 'theme',
  ui_scale: 'ui_scale',
  ui_contrast: 'ui_contrast',
  sidebar_w: 'sidebar_w',
  list_w: 'list_w',
  list_density: 'list_density',
  reader_font_size: 'reader_font_size',
  reader_font_family: 'reader_font_family',
  group_threads: 'group_threads',
  split_inbox: 'split_inbox',
  mark_read_on_open: 'mark_read_on_open',
  triage_enabled: 'triage_enabled',
  moxel_autoprepare: 'moxel_autoprepare',
  todos_label: 'todos_label',
  notify_new_mail: 'notify_new_mail',
  notifications_v1: 'notifications_v1',
  update_seen_version: 'update_seen_version',
  replies_seen_count: 'replies_seen_count',
  replies_notified_count: 'replies_notified_count',
  cal_notified_v1: 'cal_notified_v1',
  tips_seen_v1: 'tips_seen_v1',
  error_reports: 'error_reports',
  first_run_done: 'first_run_done',
  agents_seen_found: 'agents_seen_found',
  moxel_profile: 'moxel_profile',
  moxel_autolearn: 'moxel_autolearn',
  moxel_selfcritique: 'moxel_selfcritique',
  moxel_last_learn: 'moxel_last_learn',
  moxel_last_selfcorrect: 'moxel_last_selfcorrect',
  moxel_last_facts_at: 'moxel_last_facts_at',
  moxel_last_learn_facts: 'moxel_last_learn_facts',
  brand_profile: 'brand_profile',
  known_facts: 'known_facts',
  booking_link: 'booking_link',
  outreach_from: 'outreach_from',
  handoff_from: 'handoff_from',
  outreach_daily_cap: 'outreach_daily_cap',
  outreach_opt_out: 'outreach_opt_out',
  outreach_opt_out_set: 'outreach_opt_out_set',
  agent_reply_predraft: 'agent_reply_predraft',
  agent_avatars: 'agent_avatars',
  routes_per_agent_v1: 'routes_per_agent_v1',
  one_playbook_v1: 'one_playbook_v1',
  /** Written by the store's upkeep: what its integrity check found wrong; absent while the store is sound. */
  store_damage: 'store_damage',
} as const;

/** Local storage of the webview. */
export const LOCAL = { theme: 'moxel.theme', tip_hidden: 'tip_hidden' } as const;

export const DEFAULT_AGENT_NAME = 'TavenoDesk';
export const DEFAULT_TODOS_LABEL = 'Email to-dos';
export const DEFAULT_DAILY_CAP = 40;
export const DEFAULT_FOOTER =
  'If you would rather not hear from me again, just reply "stop" and I won\'t write again.';

export const read_full_name = (raw: string | null) => read_text(raw);
export const read_profile_photo = (raw: string | null) => read_text(raw);
/** Empty reads as the product name; rewriting legacy names belongs to the assistant core. */
export const read_agent_name = (raw: string | null) => (raw && raw.trim() ? raw : DEFAULT_AGENT_NAME);
/** Every stored provider is served by the relay. */
export const read_ai_provider = (_raw: string | null): 'relay' => 'relay';
export const read_ai_model = (raw: string | null) => read_text(raw);

// ---- Appearance and layout ----
export type Theme = 'dark' | 'light';
export const read_theme = (raw: string | null): Theme => (raw === 'dark' ? 'dark' : 'light');
export type UiScale = 'small' | 'normal' | 'large' | 'larger';
export const UI_SCALE_FACTOR: Record<UiScale, number> = { small: 0.9, normal: 1, large: 1.15, larger: 1.3 };
export const read_ui_scale = (raw: string | null): UiScale =>
  read_choice(raw, ['small', 'normal', 'large', 'larger'] as const, 'normal');
export const read_high_contrast = (raw: string | null): boolean => raw === 'high';
export const read_sidebar_w = (raw: string | null) => read_int(raw, 236);
export const read_list_w = (raw: string | null) => read_int(raw, 412);
export type ListDensity = 'comfortable' | 'compact' | 'dense' | 'xdense';
export const read_list_density = (raw: string | null): ListDensity =>
  read_choice(raw, ['comfortable', 'compact', 'dense', 'xdense'] as const, 'comfortable');
export type ReaderFontSize = 'small' | 'medium' | 'large';
export const READER_FONT_PX: Record<ReaderFontSize, number> = { small: 13, medium: 14.5, large: 16.5 };
export const read_reader_font_size = (raw: string | null): ReaderFontSize =>
  read_choice(raw, ['small', 'medium', 'large'] as const, 'medium');
export type ReaderFontFamily = 'system' | 'serif' | 'mono';
export const read_reader_font_family = (raw: string | null): ReaderFontFamily =>
  read_choice(raw, ['system', 'serif', 'mono'] as const, 'system');
// Mail comes in every script: after the chosen faces, a face for Chinese, Japanese and Korean and
// one for emoji, so that neither draws as empty boxes on a desktop that ships only Latin faces.
const WORLD_FALLBACKS = '"WenQuanYi Micro Hei", "Noto Sans CJK JP", "Noto Color Emoji"';
/** The reader's typeface where the mail sets none, with the faces Linux desktops ship. */
export const READER_FONT_STACK: Record<ReaderFontFamily, string> = {
  system: `system-ui, Cantarell, "Noto Sans", Ubuntu, ${WORLD_FALLBACKS}, sans-serif`,
  serif: `Georgia, "Times New Roman", ${WORLD_FALLBACKS}, serif`,
  mono: `"DejaVu Sans Mono", "Noto Sans Mono", ${WORLD_FALLBACKS}, ui-monospace, monospace`,
};

// ---- Mail behaviour ----
export const read_group_threads = (raw: string | null) => read_switch(raw, true);
export const read_split_inbox = (raw: string | null) => read_switch(raw, true);
export const read_mark_read_on_open = (raw: string | null) => read_switch(raw, false);
export const read_triage_enabled = (raw: string | null) => read_switch(raw, true);
export const read_moxel_autoprepare = (raw: string | null) => read_switch(raw, true);
/** Stored trimmed; empty shows the default label. */
export const read_todos_label = (raw: string | null) => (raw && raw.trim() ? raw.trim() : DEFAULT_TODOS_LABEL);

// ---- Notifications and notices ----
export const read_notify_new_mail = (raw: string | null) => read_switch(raw, true);
export const read_notifications = <T = unknown>(raw: string | null): T[] =>
  read_json<T[]>(raw, [], is_array).slice(0, 30);
export const read_update_seen_version = (raw: string | null) => read_text(raw);
export const read_replies_seen_count = (raw: string | null) => read_int(raw, 0);
export const read_replies_notified_count = (raw: string | null) => read_int(raw, 0);
export const read_cal_notified = (raw: string | null): string[] =>
  read_json<unknown[]>(raw, [], is_array).filter((x): x is string => typeof x === 'string');
export const read_tips_seen = (raw: string | null): string[] =>
  read_json<unknown[]>(raw, [], is_array).filter((x): x is string => typeof x === 'string');
export const read_error_reports = (raw: string | null) => read_switch(raw, true);
/** Set only once the first-sync screen's done action ran. */
export const read_first_run_done = (raw: string | null) => raw === '1';
export const read_agents_seen_found = (raw: string | null) => read_int(raw, 0);

// ---- Assistant ----
export const read_moxel_profile = <T = unknown>(raw: string | null): T | null =>
  read_json<T | null>(raw, null, is_object);
export const read_moxel_autolearn = (raw: string | null) => read_switch(raw, true);
export const read_moxel_selfcritique = (raw: string | null) => read_switch(raw, true);
/** Absent means no automatic run has re-learned the voice yet. */
export const read_moxel_last_learn = (raw: string | null) => read_time_ms(raw, null);
export const read_moxel_last_selfcorrect = (raw: string | null) => read_time_ms(raw, 0) ?? 0;
export const read_moxel_last_facts_at = (raw: string | null) => read_time_ms(raw, 0) ?? 0;
export const read_moxel_last_learn_facts = (raw: string | null) => read_int(raw, 0);
export const read_brand_profile = (raw: string | null) => read_text(raw);

// ---- Outreach, general ----
export const read_known_facts = (raw: string | null) => read_text(raw);
export const read_booking_link = (raw: string | null) => read_text(raw).trim();
export const read_outreach_from = (raw: string | null) => read_text(raw).trim();
export const read_handoff_from = (raw: string | null) => read_text(raw).trim();
/** Written within 1..500; any stored value above 0 is used as it is. */
export function read_outreach_daily_cap(raw: string | null): number {
  const n = read_int(raw, DEFAULT_DAILY_CAP);
  return n > 0 ? n : DEFAULT_DAILY_CAP;
}
/** Within 1..500; a value that is no number at all (NaN, ±Infinity) counts as none, so 1. */
export const clamp_daily_cap = (n: number) => (Number.isFinite(n) ? Math.min(500, Math.max(1, Math.round(n))) : 1);
/** Without the "saved" marker the opt-out line is empty. */
export const read_outreach_opt_out = (raw: string | null, set_marker: string | null) =>
  set_marker === '1' ? read_text(raw) : '';
/** Absent is the default stop sentence; an empty stored value means no footer. */
export const read_outreach_footer = (raw: string | null) => (raw == null ? DEFAULT_FOOTER : raw);
export const read_agent_reply_predraft = (raw: string | null) => read_switch(raw, true);
export const read_agent_avatars = (raw: string | null): Record<string, string> =>
  read_json<Record<string, string>>(raw, {}, is_object);
/** The faces an agent can wear, in the picker's order; the first is every agent's default. */
export const AVATAR_IDS = ['sunny', 'rosa', 'kofi', 'vera', 'dash', 'amara', 'bram', 'isla', 'nori', 'pip', 'zuri', 'sol'] as const;
/** The agent's chosen face; a missing choice, or one that names no face, is the default. */
export const avatar_of = (avatars: Record<string, string>, agent_id: string): string => {
  const v = avatars[agent_id];
  return typeof v === 'string' && (AVATAR_IDS as readonly string[]).includes(v) ? v : AVATAR_IDS[0];
};

// ---- Families ----
export const family = {
  outreach_footer: (mailbox: string) => `outreach_footer:${mailbox.toLowerCase()}`,
  brand_profile: (agentId: string) => `brand_profile:${agentId}`,
  known_facts: (agentId: string) => `known_facts:${agentId}`,
  booking_link: (agentId: string) => `booking_link:${agentId}`,
  outreach_from: (agentId: string) => `outreach_from:${agentId}`,
  handoff_from: (agentId: string) => `handoff_from:${agentId}`,
  /** Older per-pathway value; an empty agent id stands for none. Read only. */
  route: (key: 'outreach_from' | 'handoff_from' | 'booking_link' | 'known_facts', agentId: string | null, pathway: string) =>
    `${key}:route:${agentId ?? ''}/${pathway}`,
  agent_files: (agentId: string) => `agent_files:${agentId}`,
  agent_language: (agentId: string) => `agent_language:${agentId}`,
  agent_hook_rule: (agentId: string) => `agent_hook_rule:${agentId}`,
  hook_source: (leadId: number) => `hook_source:${leadId}`,
  outreach_paused: (agentId: string) => `outreach_paused:agent:${agentId}`,
} as const;

export const read_agent_files = (raw: string | null): number[] =>
  read_json<unknown[]>(raw, [], is_array).filter((x): x is number => typeof x === 'number');
export const read_outreach_paused = (raw: string | null) => raw === '1';

/** Where the opening sentence placed for a lead came from: the website, the sentence as written
 *  (with `{{company}}` still in it) and when, as ISO 8601 UTC text. */
export interface HookSource {
  url: string;
  hook: string;
  at: string;
}
export const write_hook_source = (source: HookSource): string => JSON.stringify(source);
/** The record, or the bare website that earlier desks stored (no sentence, no time); null when absent. */
export function read_hook_source(raw: string | null): HookSource | null {
  if (raw == null || raw.trim() === '') return null;
  const v = read_json<Record<string, unknown> | null>(raw, null, is_object);
  if (!v) return { url: raw.trim(), hook: '', at: '' };
  return { url: text_if_string(v.url), hook: text_if_string(v.hook), at: text_if_string(v.at) };
}

/**
 * The per-agent identity lookup: the older per-route value when present, then the agent's own,
 * then the general one. An empty per-agent mailbox falls through to the general mailbox.
 */
/** The first non-empty trimmed value of the three layers; a value of blanks falls through. */
export function layered_value(route: string | null, agent: string | null, general: string | null): string {
  for (const layer of [route, agent, general]) {
    const v = (layer ?? '').trim();
    if (v) return v;
  }
  return '';
}
