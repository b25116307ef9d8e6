// What the UI bench pages share: a host element in the document, a forced layout, and the floor
// any renderer pays: the same markup written once as a static string, parsed and laid out.

/** A fresh element of `className` (and `style`) at the end of the body. */
export function host(className: string, style = ''): HTMLElement {
  const el = document.createElement('div');
  el.className = className;
  el.style.cssText = style;
  document.body.appendChild(el);
  return el;
}

/** Reads back sizes, so that the layout of what was just rendered is paid for now. */
export const lay_out = (el: HTMLElement) => el.offsetHeight + el.getBoundingClientRect().height;

/** Milliseconds to parse `html` into a fresh host like `className`'s and lay it out. */
export function static_time(html: string, className: string, style = ''): number {
  const plain = host(className, style);
  const s0 = performance.now();
  plain.innerHTML = html;
  lay_out(plain);
  const s1 = performance.now();
  plain.remove();
  return s1 - s0;
}
