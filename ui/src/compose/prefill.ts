// What a compose window starts from, and the keys by which the host finds an open one again.
import type { AttachmentInput } from '../bridge/records';
import type { Person } from './addresses';

export interface ComposePrefill {
  accountId?: number;
  to?: string;
  cc?: string;
  bcc?: string;
  subject?: string;
  html?: string;
  inReplyTo?: string | null;
  attachments?: AttachmentInput[];
  threadText?: string;
  replyAllCc?: string[];
  ensureSignature?: boolean;
  showOriginal?: boolean;
  preparedDraft?: string | null;
  autoDraftReply?: boolean;
  autoDraftCompose?: boolean;
  autoDraftInstruction?: string;
  resolvedRecipients?: Person[];
  unresolvedName?: string;
  recipientChoices?: Person[];
  choiceName?: string;
  individualTo?: string[];
  draftId?: number;
  scheduleAt?: number;
  moxelDraftId?: number;
}

/** The stored message a reply answers. */
export interface ReplyTarget {
  account_id: number;
  folder: string;
  uid: number;
}

/** The keys of a window: its draft, and the message it answers. */
export function slot_keys(draft_id: number | null | undefined, target: ReplyTarget | null): string[] {
  const keys: string[] = [];
  if (draft_id != null) keys.push(`d${draft_id}`);
  if (target) keys.push(`r${target.account_id}:${target.folder}:${target.uid}`);
  return keys;
}

/** The keys with the draft key swapped for the new id (none when the id is none). */
export function with_draft_key(keys: string[], draft_id: number | null): string[] {
  const rest = keys.filter((k) => !k.startsWith('d'));
  return draft_id == null ? rest : [`d${draft_id}`, ...rest];
}

/** The comma-joined text of the sorted open draft ids, as last told to the backend. */
export const open_drafts_text = (ids: number[]): string => [...ids].sort((a, b) => a - b).join(',');
