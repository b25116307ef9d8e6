// Price-direction triage: a mail that talks about prices may be a customer asking for a quote
// (a sale not to miss) or a supplier selling to the user (noise). The model tells the two apart
// once per message; the verdict is stored and the mail list badges only the former.
import { get_message, save_email_class } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { MessageDto } from '../bridge/records';
import { is_price_request } from '../mail/classify';
import { ref_key } from '../mail/rows';
import { store_fetched } from '../mail/cache';
import { mail } from '../mail/state';
import { shell } from '../shell/state';
import { answer_text, build_request, chat, hasKey, two_messages } from './ai_core';

export type Verdict = 'buyer' | 'supplier' | 'none';

/** The keyword pre-filter: the mail list's own price-request test. */
export const looks_like_price_mail = is_price_request;

export interface PriceMail {
  provider: string;
  model: string;
  from: string;
  subject: string;
  body: string;
  myAddresses: string[];
}

const SYSTEM = [
  'You triage a business owner\'s incoming email. The owner runs businesses that both SELL and BUY. Classify the sender\'s intent about PRICE by DIRECTION — who would be buying from whom — not by keywords (words like "price", "offer", "quote", "best prices" appear in BOTH cases):',
  '- "buyer": the sender is a potential CUSTOMER asking US for a price, quote, offer, availability, or to place/discuss an order to buy FROM us. This is the sales opportunity we must never miss.',
  '- "supplier": the sender is a VENDOR/supplier offering to SELL products or services TO us, pushing a price list or catalogue, or a promotional/marketing/cold-sales blast.',
  '- "none": not really a price/offer/enquiry at all.',
  'Answer with EXACTLY one lowercase word: buyer, supplier, or none.',
].join('\n');

export function price_scan_request(m: PriceMail) {
  const body = m.body.replace(/\s+/g, ' ').slice(0, 4000);
  const mine = m.myAddresses.length ? m.myAddresses.join(', ') : '(unknown)';
  const user = `Our own email addresses (the seller side, "us"): ${mine}\n\nFrom: ${m.from}\nSubject: ${m.subject}\n\n${body}`;
  return build_request({ feature: 'price-scan', model: m.model, maxTokens: 1200, messages: two_messages(SYSTEM, user) });
}

/** The verdict an answer names; buyer is tested first. */
export function read_verdict(answer: string): Verdict {
  const t = answer.toLowerCase();
  if (/\bbuyer\b/.test(t)) return 'buyer';
  if (/\bsupplier\b/.test(t)) return 'supplier';
  return 'none';
}

/** The model's verdict; fails when the call does. */
const ask_direction = async (m: PriceMail): Promise<Verdict> =>
  read_verdict(answer_text(await chat(price_scan_request(m))));

/** The direction of one price mail; never fails (a failed call answers "none"). */
export async function classify_price_direction(m: PriceMail): Promise<Verdict> {
  try {
    return await ask_direction(m);
  } catch {
    return 'none';
  }
}

const BATCH = 12;

/** The text of a fetched message: plain body, else the HTML without tags, else the snippet. */
export function plain_body(m: MessageDto): string {
  if (m.body_text && m.body_text.trim()) return m.body_text;
  if (m.body_html && m.body_html.trim())
    return m.body_html
      .replace(/<[^>]*>/g, ' ')
      .replace(/\s+/g, ' ')
      .trim();
  return m.snippet ?? '';
}

let running = false;

/** Classifies the first twelve price mails without a verdict; later loads take the rest. */
export async function run_price_scan(rows: readonly MessageDto[]): Promise<void> {
  if (running || !is_desktop()) return;
  running = true;
  try {
    const provider = shell.ai_provider.value;
    if (!(await hasKey(provider))) return;
    const seen = new Set<number>();
    const candidates = rows.filter((r) => {
      if (!r || seen.has(r.id)) return false;
      seen.add(r.id);
      return mail.verdicts.value[ref_key(r)] == null && looks_like_price_mail(r.subject ?? '', r.snippet ?? '');
    });
    const mine = shell.accounts.value.map((a) => a.email).filter(Boolean);
    for (const row of candidates.slice(0, BATCH)) {
      try {
        const got = await get_message(row.id);
        store_fetched(got);
        const verdict = await ask_direction({
          provider,
          model: shell.ai_model.value,
          from: row.from_addr ?? '',
          subject: row.subject ?? '',
          body: plain_body(got),
          myAddresses: mine,
        });
        await save_email_class(row.account_id, row.folder, row.uid, row.message_id || null, verdict, '');
        mail.verdicts.value = { ...mail.verdicts.value, [ref_key(row)]: verdict };
      } catch (e) {
        // Nothing is stored for a failed fetch, call or store, so the next load asks again.
        console.warn(`TavenoDesk: price triage of message ${row.id} failed —`, error_text(e));
      }
    }
  } finally {
    running = false;
  }
}
