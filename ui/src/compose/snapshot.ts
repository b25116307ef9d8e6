// The autosave's picture of a window: attachments stand in by name and length, never content.
import type { AttachmentInput } from '../bridge/records';
import { own_text } from './texts';

export interface WindowContent {
  account_id: number | null;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  html: string;
  attachments: AttachmentInput[];
}

export const snapshot = (w: WindowContent): string =>
  JSON.stringify([w.account_id, w.to, w.cc, w.bcc, w.subject, w.html, w.attachments.map((a) => `${a.filename}:${a.data_b64.length}`)]);

/** Whether a window holds something worth a draft; a reply's prefilled fields alone do not count. */
export function has_content(w: WindowContent, is_reply: boolean): boolean {
  if (own_text(w.html).trim() !== '' || w.attachments.length > 0) return true;
  if (is_reply) return false;
  return w.to.length > 0 || w.cc.length > 0 || w.bcc.length > 0 || w.subject.trim() !== '';
}
