// A quote's remote image references wait in data-blocked-… attributes. The editor can show them
// once asked, but drafts and reopened windows keep them held; only the mail that goes out gets
// them back as the sender wrote them.
import { BLOCKED_ATTRS, strip_style_images } from '../sanitize';

const XLINK = 'http://www.w3.org/1999/xlink';
const SELECTOR = BLOCKED_ATTRS.map((a) => `[${a}]`).join(',');

const real_name = (blocked: string) => blocked.slice('data-blocked-'.length);

function put_back(el: Element, attr: string): void {
  const value = el.getAttribute(attr)!;
  const name = real_name(attr);
  if (name === 'xlink-href') el.setAttributeNS(XLINK, 'xlink:href', value);
  else el.setAttribute(name, value);
}

/** How many references a body holds back. */
export function held_count(html: string): number {
  if (!html.includes('data-blocked-')) return 0;
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content.querySelectorAll(SELECTOR).length;
}

/** Shows the held references inside a live element, keeping the held copies beside them. */
export function show_held(root: ParentNode): void {
  for (const el of Array.from(root.querySelectorAll(SELECTOR)))
    for (const attr of BLOCKED_ATTRS) if (el.hasAttribute(attr)) put_back(el, attr);
}

/** Runs `fn` on every held reference of the markup and answers the markup after it. */
function each_held(html: string, fn: (el: Element, attr: string) => void): string {
  if (!html.includes('data-blocked-')) return html;
  const t = document.createElement('template');
  t.innerHTML = html;
  for (const el of Array.from(t.content.querySelectorAll(SELECTOR)))
    for (const attr of BLOCKED_ATTRS) if (el.hasAttribute(attr)) fn(el, attr);
  return t.innerHTML;
}

/** Markup with every shown reference taken out again where a held copy stands beside it. */
export const hold_again = (html: string): string =>
  each_held(html, (el, attr) => {
    const name = real_name(attr);
    if (name === 'style') el.setAttribute('style', strip_style_images(el.getAttribute(attr)!));
    else if (name === 'xlink-href') el.removeAttributeNS(XLINK, 'href');
    else el.removeAttribute(name);
  });

/** The HTML of the mail that goes out: every held reference back in place, the held copies gone. */
export const release_held = (html: string): string =>
  each_held(html, (el, attr) => {
    put_back(el, attr);
    el.removeAttribute(attr);
  });

/** The part of a body the person writes, and the quoted original with whatever follows it. */
export interface QuoteSplit {
  own: string;
  quote: string;
}

const serialise = (nodes: Node[]): string => {
  // Serialised inside a template, where nothing parsed or copied ever loads.
  const t = document.createElement('template');
  for (const n of nodes) t.content.append(n.cloneNode(true));
  return t.innerHTML;
};

/** The body cut before its first top-level quote block; none when it holds no quote. */
export function split_quote(html: string): QuoteSplit | null {
  if (!html.includes('data-tvquote')) return null;
  const t = document.createElement('template');
  t.innerHTML = html;
  const nodes = Array.from(t.content.childNodes);
  const at = nodes.findIndex((n) => n.nodeType === Node.ELEMENT_NODE && (n as Element).hasAttribute('data-tvquote'));
  if (at < 0) return null;
  return { own: serialise(nodes.slice(0, at)), quote: serialise(nodes.slice(at)) };
}
