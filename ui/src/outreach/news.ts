// The agent's one line of news and its last day: whether it is still in force, how the company
// writer hands it to the model, and the name in it that email 1 must carry. The one rule of
// "in force" for every screen: news without a well-formed last day is never in force.
import { quoted } from '../assistant/ai_core';
import { clock } from '../lib/clock';

/** The local calendar date of `ms` as YYYY-MM-DD. */
export function local_date(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** Whether news may still be used: its last day, YYYY-MM-DD, is today or later by the local date. */
export function news_is_current(news_until: string | null | undefined, now_ms: number = clock().now()): boolean {
  const until = (news_until ?? '').trim();
  return /^\d{4}-\d{2}-\d{2}$/.test(until) && until >= local_date(now_ms);
}

const NEWS_CHARS = 600;

/** The news as the company writer gives it to the model; empty without news. */
export function news_block(teaching: { news?: string | null }, must_open: boolean): string {
  const news = (teaching.news ?? '').trim();
  if (!news) return '';
  const middle = must_open
    ? 'EMAIL 1 MUST mention it, in one sentence, straight after saying who you are and before anything else: it is the reason to write now and the hook for this whole sequence. Do not mention it again in the later emails. '
    : 'You MAY use it, in one sentence, as the reason to write now, most naturally in email 1. Use it at most once across all the emails. ';
  return (
    'NEWS from the seller, true and recent. ' +
    middle +
    'Keep it exactly as true as written: add no figures, names or details it does not give, never say or imply the recipient was there or met the seller unless it says so, and never use a relative time like "last weekend" or "this week": use the date it gives, or "recently".' +
    `\n${quoted(news.slice(0, NEWS_CHARS))}\n\n`
  );
}

const NOT_NAMES = new Set([
  'The',
  'This',
  'That',
  'These',
  'Our',
  'We',
  'You',
  'Your',
  'They',
  'It',
  'A',
  'An',
  'And',
  'But',
  'In',
  'On',
  'At',
  'For',
  'With',
  'New',
  'Just',
  'UK',
  'US',
  'EU',
]);

/** The name the news is about (a show, a harvest): its first capitalised word inside a sentence. */
export function news_name(news: string | null | undefined): string | null {
  const words = (news ?? '').trim().split(/\s+/);
  for (let i = 1; i < words.length; i++) {
    if (/[.!?:]$/.test(words[i - 1])) continue;
    const word = words[i].replace(/[^\p{L}'-]/gu, '');
    if (word.length >= 4 && /^\p{Lu}\p{Ll}/u.test(word) && !NOT_NAMES.has(word)) return word;
  }
  return null;
}
