// The HTML sanitiser, loaded before anything else so every later module finds it ready.
import DOMPurify from 'dompurify';

export const purifier = DOMPurify;

/** Cleans outside HTML for display; the signature and quote markers of compose HTML survive. */
export function sanitize_html(html: string): string {
  return DOMPurify.sanitize(html, { ADD_ATTR: ['data-tvsig', 'data-tvquote'] });
}
