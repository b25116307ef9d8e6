// The to-dos' texts and rules: who gets a prepared reply, what the strip and the FYI separator
// say, and what a preparing run tells the user when it ends. Pure module.
import { error_text } from '../../bridge/invoke';
import type { AutoDraftDto, MessageDto, TriageDto } from '../../bridge/records';
import { local_number, plural } from '../../lib/plural';
import { is_automated_sender } from '../classify';
import { ref_key } from '../rows';

/** At most this many replies are prepared in one run. */
export const PREPARE_BATCH = 6;

export type TriageLabel = 'todo' | 'fyi';
export interface TriageEntry {
  label: TriageLabel;
  reason: string;
}

/** The triage answer as a map; rows that are not {id, label} are skipped, any other label is "todo". */
export function triage_map(rows: readonly TriageDto[] | null | undefined): Record<number, TriageEntry> {
  const out: Record<number, TriageEntry> = {};
  if (!Array.isArray(rows)) return out;
  // The rows come from the backend; a malformed one is skipped rather than trusted.
  for (const r of rows as Partial<Record<keyof TriageDto, unknown>>[]) {
    if (!r || typeof r.id !== 'number') continue;
    out[r.id] = { label: r.label === 'fyi' ? 'fyi' : 'todo', reason: typeof r.reason === 'string' ? r.reason : '' };
  }
  return out;
}

export const is_fyi = (map: Record<number, TriageEntry>, id: number): boolean => map[id]?.label === 'fyi';

/** The stored background drafts as the prepared map; entries without a key or text are skipped. */
export function prepared_map(rows: readonly AutoDraftDto[] | null | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!Array.isArray(rows)) return out;
  for (const r of rows as Partial<Record<keyof AutoDraftDto, unknown>>[]) {
    if (!r || typeof r.account_id !== 'number' || typeof r.folder !== 'string' || typeof r.uid !== 'number') continue;
    if (typeof r.draft_text !== 'string' || !r.draft_text.trim()) continue;
    out[ref_key({ account_id: r.account_id, folder: r.folder, uid: r.uid })] = r.draft_text;
  }
  return out;
}

export interface CandidateInput {
  triage_on: boolean;
  /** The "needs you" messages as the list shows them (filters and grouping applied). */
  needs_you_shown: readonly MessageDto[];
  /** Every unread, not hidden to-do message, before filters and grouping. */
  todo_rows: readonly MessageDto[];
  prepared: Record<string, string>;
  /** Whether the row's badge is a muted one (receipts, newsletters…). */
  muted: (m: MessageDto) => boolean;
}

/** The to-dos that may get a prepared reply, in list order. */
export function todo_candidates(i: CandidateInput): MessageDto[] {
  const pool = i.triage_on ? i.needs_you_shown : i.todo_rows;
  return pool.filter((m) => i.prepared[ref_key(m)] == null && !is_automated_sender(m) && !i.muted(m));
}

export const prepare_button_label = (candidates: number): string =>
  candidates > 0 ? `Prepare replies (${Math.min(candidates, PREPARE_BATCH)})` : 'Prepare replies';

/** The strip's bold part and the rest that follows it. */
export function todo_strip(triage_on: boolean, need: number, fyi: number): { bold: string; rest: string } {
  if (triage_on && need + fyi > 0)
    return {
      bold: `${local_number(need)} ${plural(need, 'needs you', 'need you')}`,
      rest: fyi > 0 ? ` · ${local_number(fyi)} FYI` : '',
    };
  const n = need + fyi;
  return { bold: `${local_number(n)} ${plural(n, 'to-do', 'to-dos')}`, rest: ', emails you marked unread to follow up.' };
}

export function fyi_separator(fyi: number, open: boolean, assistant: string): { text: string; title: string } {
  return {
    text: `✦ ${local_number(fyi)} FYI you can skip ${open ? '▾' : '▸'}`,
    title: `${assistant} thinks these are FYI: receipts, newsletters and senders you usually skip. Click to ${open ? 'hide' : 'show'}.`,
  };
}

export const nothing_needs_action = (fyi: number): string => `Nothing needs action. ${local_number(fyi)} FYI below.`;

/** The message as the draft writer reads it. */
export const prepare_thread_text = (m: MessageDto, text: string, when: string): string =>
  `From: ${m.name || m.from_addr}\nSubject: ${m.subject}\nDate: ${when}\n\n${text.trim()}`;

export const reply_subject = (subject: string): string => (/^re:/i.test(subject ?? '') ? subject : `Re: ${subject ?? ''}`);

/**
 * What a finished run says. Only drafts that were stored count; a run asked for that stored none
 * names the first failure, and a run nobody asked for stays quiet.
 */
export function prepare_outcome(
  stored: number,
  first_error: string | null,
  auto: boolean,
  assistant: string,
): { kind: 'ok' | 'err'; text: string } | null {
  if (stored > 0) return { kind: 'ok', text: `${assistant} prepared ${local_number(stored)} ${plural(stored, 'reply', 'replies')}.` };
  if (auto) return null;
  return {
    kind: 'err',
    text: first_error == null ? `${assistant} couldn't prepare replies just now.` : `${assistant} couldn't prepare replies just now: ${error_text(first_error)}`,
  };
}
