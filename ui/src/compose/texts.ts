// Conversions between the compose body's HTML and plain text.

/**
 * Text with every character reference decoded (named, decimal and hexadecimal), read by the
 * HTML parser itself in a document that shows nothing: a text area's content is never markup.
 */
function decode_references(text: string): string {
  if (!text.includes('&')) return text;
  const reader = document.implementation.createHTMLDocument('').createElement('textarea');
  reader.innerHTML = text;
  return reader.value;
}

/** The body as plain text, as it travels beside the HTML of a sent mail or a draft. */
export function html_to_plain(html: string): string {
  const text = html
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(td|th)\s*>/gi, '\t')
    .replace(/<\/(tr|p|div|li|h[1-6])\s*>/gi, '\n')
    .replace(/<[^>]*>/g, '');
  // A no-break space, which the editor writes for every blank it must keep, reads as a blank.
  return decode_references(text).replace(/\u00a0/g, ' ').trim();
}

/** What the user wrote: the body without the signature and the quoted history, as plain text. */
export function own_text(html: string): string {
  const t = document.createElement('template');
  t.innerHTML = html;
  for (const el of Array.from(t.content.querySelectorAll('[data-tvsig],[data-tvquote]'))) el.remove();
  return html_to_plain(t.innerHTML);
}

export const escape_html = (s: string): string => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** A plain body made HTML: escaped, its web addresses linked, its line breaks kept. */
export function plain_to_html(text: string): string {
  const escaped = escape_html(text.replace(/\s+$/, ''));
  const linked = escaped.replace(/\bhttps?:\/\/[^\s<>"']+/gi, (run) => {
    const tail = /[.,;:!?)\]]+$/.exec(run)?.[0] ?? '';
    const url = run.slice(0, run.length - tail.length);
    return url === '' ? run : `<a href="${url}">${url}</a>${tail}`;
  });
  return linked.replace(/\r?\n/g, '<br>');
}

/** A template's plain body as HTML for the top of the message. */
export const template_html = (body: string): string => escape_html(body).replace(/\r?\n/g, '<br>');

/** The decoded size of Base64 data, without decoding it. */
export const decoded_size = (data_b64: string): number => Math.floor((data_b64.length * 3) / 4);

/** "2.5 MB" above a million bytes, else whole kilobytes, at least 1. */
export function size_text(bytes: number): string {
  if (bytes > 1_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}
