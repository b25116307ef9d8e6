// Row badges and the split inbox's sections, and the price-request test. Pure module.
import type { MailRow } from './rows';
import { VENDOR_SITE } from '../bridge/build_settings';

export type BadgeClass = 'price' | 'po' | 'star' | 'muted' | 'alert';
export interface RowBadge {
  /** The name of its mark in the shell's icon set. */
  icon: string;
  label: string;
  cls: BadgeClass;
}

const L = '[\\p{L}\\p{N}_]';
/** A whole-word (or whole-phrase) test for patterns written with plain regex syntax. */
const words = (alternatives: string[]): RegExp =>
  new RegExp(`(?<!${L})(?:${alternatives.join('|')})(?!${L})`, 'u');
const word_start = (alternatives: string[]): RegExp => new RegExp(`(?<!${L})(?:${alternatives.join('|')})`, 'u');

const PRICE_WORDS = words([
  'price',
  'pricing',
  'quote',
  'quotation',
  'rfq',
  'tarif',
  'devis',
  'prix',
  'costing',
  'your best price',
  'your best offer',
  'request for (?:a )?(?:quote|pricing|proposal|offer)',
  'how much',
  'enquiry',
  'enquire',
  'enquiries',
  'inquiry',
  'inquire',
  'inquiries',
  'requirement of',
  'interested in (?:buying|ordering|purchasing|sourcing|your)',
  'looking to (?:buy|order|source|purchase|import)',
]);
const OFFER = words(['offer']);
const NOT_AN_OFFER = ['job offer', 'special offer', 'limited offer', 'offer ends', 'exclusive offer', 'offer expires'];

/** Whether a subject and snippet read as a request for a price. */
export function is_price_request(subject: string, snippet: string): boolean {
  const s = (subject ?? '').toLowerCase();
  const text = s + ' ' + (snippet ?? '').toLowerCase();
  if (PRICE_WORDS.test(text)) return true;
  return OFFER.test(s) && !NOT_AN_OFFER.some((p) => text.includes(p));
}

const PO_TEXT = new RegExp(
  `(?<!${L})(?:purchase order|new order|order confirmation|bon de commande|commande)(?!${L})|(?<!${L})order #[\\p{L}\\p{N}_]`,
  'u',
);
const PO_SUBJECT = new RegExp(`(?<!${L})p\\.?o\\.?(?!${L})`, 'u');
const RECEIPT = words(['receipt', 'reçu', 'payment received', 'you paid', 'thanks for your payment', 'thanks for your purchase']);
const BILLING = words([
  'invoice',
  'billing',
  'facture',
  'statement',
  'subscription',
  'renewal',
  'auto[- ]?renew',
  'past due',
  'payment due',
]);
const BILLING_SENDER = word_start(['billing@', 'invoice@']);
const ALERT = words([
  'security alert',
  'verify your',
  'suspicious',
  'unusual sign[- ]?in',
  'unusual activity',
  'password reset',
  'password changed',
  'account suspended',
  'account locked',
]);
const ALERT_SENDER = word_start(['security@', 'alert@', 'alerts@']);
const SUMMARY = words(['newsletter', 'digest', 'weekly', 'roundup', 'recap', 'in case you missed', 'this week in', 'new posts?']);
const INVITE = words(['invitation', 'invited you', 'calendar invite', 'rsvp', 'webinar']);

/** The badge of a row; `verdict` is the stored price verdict of its message, if any. */
export function classify_row(row: MailRow, verdict?: string | null): RowBadge | null {
  const subject = row.subject === '(no subject)' ? '' : row.subject.toLowerCase();
  const text = subject + ' ' + (row.preview ?? '').toLowerCase();
  const from = row.sub.toLowerCase();
  if (is_price_request(subject, row.preview ?? '') && verdict !== 'supplier' && verdict !== 'none')
    return { icon: 'coin', label: 'Price request', cls: 'price' };
  if (PO_TEXT.test(text) || PO_SUBJECT.test(subject)) return { icon: 'package', label: 'Purchase order', cls: 'po' };
  if (row.flagged) return { icon: 'star', label: 'Important', cls: 'star' };
  if (RECEIPT.test(text)) return { icon: 'receipt', label: 'Receipt', cls: 'muted' };
  if (BILLING.test(text) || BILLING_SENDER.test(from)) return { icon: 'card', label: 'Billing', cls: 'muted' };
  if (ALERT.test(text) || ALERT_SENDER.test(from)) return { icon: 'alert', label: 'Alert', cls: 'alert' };
  if (SUMMARY.test(text)) return { icon: 'news', label: 'Summary', cls: 'muted' };
  if (INVITE.test(text)) return { icon: 'calendar', label: 'Invite', cls: 'muted' };
  return null;
}

export type SectionKey = 'price' | 'po' | 'star' | 'alert' | 'reply' | 'other' | 'fyi';
/** The split inbox's sections, each with the mark drawn before its label (none for the rest). */
export const SECTIONS: readonly { key: SectionKey; label: string; icon: string | null }[] = [
  { key: 'price', label: 'Price & opportunities', icon: 'coin' },
  { key: 'po', label: 'Orders', icon: 'package' },
  { key: 'star', label: 'Important', icon: 'star' },
  { key: 'alert', label: 'Alerts', icon: 'alert' },
  { key: 'reply', label: 'Needs reply', icon: 'sparkles' },
  { key: 'other', label: 'Everything else', icon: null },
  { key: 'fyi', label: 'Receipts & updates', icon: 'receipt' },
];

export function section_of(row: MailRow, badge: RowBadge | null): SectionKey {
  if (!badge) return row.answered ? 'other' : 'reply';
  return badge.cls === 'muted' ? 'fyi' : badge.cls;
}

/** The sections in their fixed order, each only with rows. */
export function split_sections<R extends MailRow>(
  rows: readonly R[],
  badge_of: (r: R) => RowBadge | null,
): { key: SectionKey; label: string; icon: string | null; rows: R[] }[] {
  const by: Record<string, R[]> = {};
  for (const r of rows) (by[section_of(r, badge_of(r))] ??= []).push(r);
  return SECTIONS.filter((s) => by[s.key]?.length).map((s) => ({ ...s, rows: by[s.key]! }));
}

/**
 * Senders that are machines: never offered a prepared reply or "Draft with". "via" counts only as
 * its own word before a blank ("Anna via LinkedIn"), so Olivia, Silvia and Octavia stay people.
 */
const AUTOMATED =
  /noreply|no-reply|do-?not-?reply|donotreply|not[_.-]?monitored|mailer-?daemon|notification|newsletter|mailchimp|sendgrid|updates?@|automated|bounce|postmaster|(?:^|[^\p{L}\p{N}])via /iu;

/** The product's own mail (welcome, notices) comes from the vendor site's domain or a subdomain. */
function own_sender(from_addr: string): boolean {
  const host = VENDOR_SITE.replace(/^https?:\/\//i, '').replace(/[/:].*$/, '').toLowerCase();
  if (!host) return false;
  const domain = from_addr.toLowerCase().trim().split('@')[1] ?? '';
  return domain === host || domain.endsWith('.' + host);
}

export function is_automated_sender(m: { from_addr?: string | null; name?: string | null }): boolean {
  const text = `${m.from_addr ?? ''} ${m.name ?? ''}`;
  return AUTOMATED.test(text) || own_sender(m.from_addr ?? '');
}

/** The to-dos' name for the same test. */
export const automated_sender_test = is_automated_sender;
