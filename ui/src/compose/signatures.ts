// The signature chosen for a sending account, and the signature block inside a compose body.
import type { SignatureDto } from '../bridge/records';

/** The signature HTML for an account: its own in the language, its own, shared ones, then any. */
export function choose_signature(list: SignatureDto[], account_id: number | null, lang = 'en'): string {
  const mine = list.filter((s) => s.account_id === account_id || s.account_id == null);
  const pick =
    mine.find((s) => s.account_id === account_id && s.lang === lang) ??
    mine.find((s) => s.account_id === account_id) ??
    mine.find((s) => s.lang === lang) ??
    mine[0] ??
    list.find((s) => s.lang === lang) ??
    list[0];
  return pick?.html ?? '';
}

/** The block a new body starts with: two empty lines for the user, then the signature. */
export const signature_block = (html: string): string => (html === '' ? '' : `<br><br><div data-tvsig="1">${html}</div>`);

/** The signature element of a body: the first one that is not inside the quoted history. */
function own_signature(root: ParentNode): Element | null {
  for (const el of Array.from(root.querySelectorAll('[data-tvsig]'))) if (!el.closest('[data-tvquote]')) return el;
  return null;
}

function parse(body: string): HTMLTemplateElement {
  const t = document.createElement('template');
  t.innerHTML = body;
  return t;
}

/** The body with its signature swapped for `sig` (removed when empty), or put in where it belongs. */
export function replace_signature(body: string, sig: string): string {
  const t = parse(body);
  const el = own_signature(t.content);
  if (el) {
    if (sig === '') el.remove();
    else el.innerHTML = sig;
    return t.innerHTML;
  }
  if (sig === '') return body;
  const quote = t.content.querySelector('[data-tvquote]');
  if (quote) {
    const holder = document.createElement('template');
    holder.innerHTML = `<div data-tvsig="1">${sig}</div><br><br>`;
    quote.before(holder.content);
  } else {
    const holder = document.createElement('template');
    holder.innerHTML = `<br><br><div data-tvsig="1">${sig}</div>`;
    t.content.append(holder.content);
  }
  return t.innerHTML;
}

/** A reopened draft's body with the signature in, unless it is signed already. */
export function ensure_signature(body: string, sig: string): string {
  if (sig === '' || ends_with_signature(body, sig) || own_signature(parse(body).content)) return body;
  return replace_signature(body, sig);
}

const QUOTE_MARKS = ['data-tvquote', 'gmail_quote', 'divrplyfwdmsg'];

function lines_of(html: string): string[] {
  return html
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(p|div|li|tr|h[1-9])\s*>/gi, '\n')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, ' ')
    .replace(/&amp;/g, '&')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .split('\n')
    .map((l) => l.toLowerCase().replace(/\s+/g, ' ').trim());
}

/** True when the body, before its quoted history, already ends with the signature as text. */
export function ends_with_signature(body: string, sig: string): boolean {
  const lower = body.toLowerCase();
  let cut = body.length;
  for (const mark of QUOTE_MARKS) {
    const at = lower.indexOf(mark);
    const tag = at >= 0 ? lower.lastIndexOf('<', at) : -1;
    if (tag >= 0) cut = Math.min(cut, tag);
  }
  const bq = lower.indexOf('<blockquote');
  if (bq >= 0) cut = Math.min(cut, bq);
  const sig_lines = lines_of(sig).filter((l) => l.length >= 3);
  const body_lines = lines_of(body.slice(0, cut))
    .filter((l) => l !== '')
    .slice(-6);
  if (sig_lines.length === 0 || body_lines.length === 0) return false;
  const first = sig_lines[0]!;
  if (body_lines.some((l) => l === first || l.startsWith(first + ' ') || l.startsWith(first + ','))) return true;
  return sig_lines.filter((s) => body_lines.some((l) => l.includes(s))).length >= 2;
}

/** The signature as words, for the fact check's sources. */
export function signature_text(html: string): string {
  try {
    return html.replace(/<[^>]*>/g, ' ').replace(/&nbsp;/g, ' ');
  } catch {
    return '';
  }
}
