// What each way of starting a message puts into a compose window: recipients, subject, the
// signature block and the quoted message.
import type { AccountDto, AliasDto, MessageDto } from '../bridge/records';
import { short_time } from '../lib/time_format';
import { sanitize_mail_html } from '../sanitize';
import { person_text, type Person } from './addresses';
import type { ComposePrefill, ReplyTarget } from './prefill';
import { signature_block } from './signatures';
import { escape_html } from './texts';

export const reply_subject = (s: string): string => (/^re:/i.test(s) ? s : 'Re: ' + s);
export const forward_subject = (s: string): string => (/^(fwd|fw):/i.test(s) ? s : 'Fwd: ' + s);

/**
 * The answered message's body for a quote. Received HTML passes the mail cleaning with images
 * held back, so a read receipt in the quote never loads while the user writes; the references
 * wait in data-blocked-… attributes for the send.
 */
export function quoted_body(m: MessageDto): string {
  const body =
    m.body_html && m.body_html.trim() !== ''
      ? sanitize_mail_html(m.body_html, false, { keep_blocked_style: true }).html
      : (m.body_text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/\r?\n/g, '<br>');
  // The original takes its direction from its own first letters, so an Arabic or Hebrew mail
  // reads right to left under the left-to-right "On …, … wrote:" line.
  return body.trim() === '' ? '' : `<div dir="auto">${body}</div>`;
}

const QUOTE_STYLE = 'color:#6B6B72;border-left:2px solid #ECECEF;padding-left:12px';

export function reply_quote(m: MessageDto, now_ms: number): string {
  const body = quoted_body(m);
  if (body.trim() === '') return '';
  const date = short_time(m.date_ts, now_ms);
  const name = escape_html(m.name || m.from_addr);
  return `<br><br><div data-tvquote="1" style="${QUOTE_STYLE}">On ${date}, ${name} wrote:<br><br>${body}</div>`;
}

export function forward_quote(m: MessageDto, now_ms: number): string {
  const to = (m.to_addrs ?? '').trim();
  return (
    '<div data-tvquote="1"><br><br>---------- Forwarded message ----------<br>' +
    `From: ${escape_html(m.name || m.from_addr)} &lt;${escape_html(m.from_addr)}&gt;<br>` +
    `Date: ${short_time(m.date_ts, now_ms)}<br>Subject: ${escape_html(m.subject)}<br>` +
    (to !== '' ? `To: ${escape_html(to)}<br>` : '') +
    `<br>${quoted_body(m)}</div>`
  );
}

/** Every address of the user's accounts and aliases, lower-case. */
export function own_addresses(accounts: AccountDto[], aliases: AliasDto[]): Set<string> {
  return new Set([...accounts.map((a) => a.email), ...aliases.map((a) => a.email)].map((e) => e.trim().toLowerCase()));
}

/** The other people of the answered message, without the user and without the sender. */
export function reply_all_candidates(m: MessageDto, own: Set<string>): string[] {
  const sender = m.from_addr.trim().toLowerCase();
  const out: string[] = [];
  for (const entry of `${m.to_addrs ?? ''},${m.cc ?? ''}`.split(',')) {
    const inner = /<([^>]*)>/.exec(entry);
    const addr = (inner ? inner[1]! : entry).trim().toLowerCase();
    if (!addr.includes('@') || own.has(addr) || addr === sender || out.includes(addr)) continue;
    out.push(addr);
  }
  return out;
}

function plain_of(m: MessageDto): string {
  if (m.body_text && m.body_text.trim() !== '') return m.body_text.trim();
  if (m.body_html && m.body_html.trim() !== '') return m.body_html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
  return (m.snippet ?? '').trim();
}

/** The conversation as plain text, oldest first, the answered message always in it. */
export function thread_text(m: MessageDto, thread: MessageDto[], now_ms: number): string {
  const list = thread.some((t) => t.id === m.id) ? [...thread] : [...thread, m];
  list.sort((a, b) => a.date_ts - b.date_ts);
  return list
    .map((t) => `From: ${t.name || t.from_addr}\nSubject: ${t.subject}\nDate: ${short_time(t.date_ts, now_ms)}\n\n${plain_of(t)}`)
    .join('\n\n———\n\n');
}

export interface ReplyContext {
  message: MessageDto;
  thread: MessageDto[];
  account_id: number;
  signature: string;
  own: Set<string>;
  now_ms: number;
}

export type ReplyMode = 'reply' | 'reply_all' | 'forward' | 'review' | 'draft' | 'instruction';

const target_of = (m: MessageDto): ReplyTarget => ({ account_id: m.account_id, folder: m.folder, uid: m.uid });

/** The prefill and the reply target of the reply, reply-all, forward and assistant modes. */
export function reply_prefill(mode: ReplyMode, c: ReplyContext): { prefill: ComposePrefill; target: ReplyTarget | null } {
  const m = c.message;
  const sig = signature_block(c.signature);
  if (mode === 'forward')
    return {
      prefill: { accountId: c.account_id, subject: forward_subject(m.subject), html: sig + forward_quote(m, c.now_ms), attachments: [] },
      target: null,
    };
  const candidates = reply_all_candidates(m, c.own);
  const prefill: ComposePrefill = {
    accountId: c.account_id,
    to: m.from_addr,
    subject: reply_subject(m.subject),
    html: sig + reply_quote(m, c.now_ms),
    inReplyTo: m.message_id && m.message_id.trim() !== '' ? m.message_id : null,
    threadText: thread_text(m, c.thread, c.now_ms),
  };
  if (mode === 'reply_all') prefill.cc = candidates.join(', ');
  else prefill.replyAllCc = candidates;
  if (mode === 'draft') prefill.autoDraftReply = true;
  return { prefill, target: target_of(m) };
}

/** A person's address for a new message from a name: one match, up to six choices, or none. */
export function resolve_name(name: string, found: Person[] | null): Pick<ComposePrefill, 'to' | 'resolvedRecipients' | 'recipientChoices' | 'choiceName' | 'unresolvedName'> {
  if (name.includes('@')) return { to: name };
  const q = name.trim().toLowerCase();
  const seen = new Set<string>();
  const matches = (found ?? []).filter((p) => {
    const email = (p.email ?? '').toLowerCase();
    if (!((p.name ?? '').toLowerCase().includes(q) || email.includes(q)) || seen.has(email)) return false;
    seen.add(email);
    return true;
  });
  if (matches.length === 1) return { to: person_text(matches[0]!), resolvedRecipients: [matches[0]!] };
  if (matches.length > 1) return { to: '', recipientChoices: matches.slice(0, 6), choiceName: name };
  return { to: '', unresolvedName: name };
}

/** A list's members as recipient texts. */
export const member_texts = (members: Person[]): string[] => members.map(person_text);
