// The HTML sanitiser, loaded before anything else so every later module finds it ready.
import DOMPurify from 'dompurify';

export const purifier = DOMPurify;

const MARKERS = ['data-tvsig', 'data-tvquote'];
const ACTIVE_TAGS = ['script', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'base', 'meta'];

/** SVG presentation attributes whose value may name a paint server, mask, filter or marker elsewhere. */
const SVG_URL_ATTRS = ['fill', 'stroke', 'mask', 'filter', 'clip-path', 'marker-start', 'marker-mid', 'marker-end'];

/** The attributes that hold a quoted mail's remote references until they are shown. */
export const BLOCKED_ATTRS = ['src', 'srcset', 'background', 'poster', 'href', 'xlink-href', 'style', ...SVG_URL_ATTRS].map(
  (a) => 'data-blocked-' + a,
);

/** A body handed to a compose window: no active content, no style sheets, the markers kept. */
export function clean_compose_html(html: string): string {
  return String(
    DOMPurify.sanitize(html, { WHOLE_DOCUMENT: false, FORBID_TAGS: [...ACTIVE_TAGS, 'style', 'link'], ADD_ATTR: MARKERS }),
  );
}

/**
 * HTML the editor takes from outside or from its source mode: styles, classes and pictures stay
 * for designed mail, data attributes go except the markers and the held image references.
 */
export function clean_editor_html(html: string): string {
  return String(
    DOMPurify.sanitize(html, {
      WHOLE_DOCUMENT: false,
      // A designed mail often starts with its style sheet, which the parser would move to a head.
      FORCE_BODY: true,
      FORBID_TAGS: ACTIVE_TAGS,
      ALLOW_DATA_ATTR: false,
      ADD_ATTR: [...MARKERS, ...BLOCKED_ATTRS],
      // A held style reads "background:url(…)", which the address test would take for an unknown
      // scheme and drop; held references are never followed until they are shown or sent.
      ADD_URI_SAFE_ATTR: BLOCKED_ATTRS,
    }),
  );
}

/** Pasted HTML keeps its structure only: no styles, classes or pictures. */
export function clean_paste_html(html: string): string {
  return String(
    DOMPurify.sanitize(html, {
      ALLOWED_TAGS: ['p', 'br', 'div', 'span', 'b', 'strong', 'i', 'em', 'u', 's', 'a', 'ul', 'ol', 'li', 'blockquote', 'code', 'pre']
        .concat(['table', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'h1', 'h2', 'h3', 'h4']),
      ALLOWED_ATTR: ['href', 'colspan', 'rowspan'],
      ALLOW_DATA_ATTR: false,
    }),
  );
}

/** A signature's preview in the settings. */
export function clean_signature_preview(html: string): string {
  return String(DOMPurify.sanitize(html, { WHOLE_DOCUMENT: false, FORBID_TAGS: ACTIVE_TAGS, ALLOW_DATA_ATTR: false }));
}

const MAIL_OPTIONS = {
  FORBID_TAGS: ['script', 'style', 'iframe', 'object', 'embed', 'form', 'link', 'meta', 'base'],
  FORBID_ATTR: ['onerror', 'onload', 'onclick'],
  ALLOW_DATA_ATTR: true,
  WHOLE_DOCUMENT: false,
};

/** Inline images (data: and cid:) never reach the network and are never held back. */
const is_remote = (value: string | null): value is string => {
  if (value == null || value.trim() === '') return false;
  return !/^\s*(data|cid):/i.test(value);
};

const HEX = /[0-9a-f]/i;
const CSS_BLANK = /[ \t\n\r\f]/;

/**
 * A style text with every CSS escape written out as the character it stands for, so that a test
 * sees the words the CSS parser sees: `\75 rl(` and `u\72l(` both read "url(".
 */
export function unescape_css(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (c !== '\\') {
      out += c;
      continue;
    }
    let j = i + 1;
    let hex = '';
    while (j < text.length && hex.length < 6 && HEX.test(text[j]!)) hex += text[j++];
    if (hex !== '') {
      const code = parseInt(hex, 16);
      const valid = code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
      out += String.fromCodePoint(valid ? code : 0xfffd);
      // One blank after the digits belongs to the escape (a CR LF pair counts as one).
      if (text[j] === '\r' && text[j + 1] === '\n') j++;
      if (j < text.length && CSS_BLANK.test(text[j]!)) j++;
      i = j - 1;
    } else if (j < text.length) {
      // An escaped line break continues a string; any other escaped character is itself.
      if (!/[\n\r\f]/.test(text[j]!)) out += text[j];
      i = j;
    }
  }
  return out;
}

const IMAGE_FUNCTION = /url\(|image-set\(|image\(|cross-fade\(|src\(/i;

/** Whether a style text, read as the CSS parser reads it, names an image to load. */
export const style_loads_images = (style: string): boolean => IMAGE_FUNCTION.test(unescape_css(style));

const URL_ARGUMENT = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*?))\s*\)/gi;

/**
 * Whether a CSS value loads from outside the document: any image function, or a url() that is not
 * a reference to an element of the same mail (`url(#gradient)`) or inline data.
 */
export function value_loads_outside(value: string): boolean {
  const text = unescape_css(value);
  if (!IMAGE_FUNCTION.test(text)) return false;
  if (/image-set\(|image\(|cross-fade\(|src\(/i.test(text.replace(/url\(/gi, ''))) return true;
  for (const m of text.matchAll(URL_ARGUMENT)) {
    const target = (m[1] ?? m[2] ?? m[3] ?? '').trim();
    if (!target.startsWith('#') && !/^data:/i.test(target)) return true;
  }
  // A url( the pattern could not read is taken as loading.
  return (text.match(/url\(/gi) ?? []).length > [...text.matchAll(URL_ARGUMENT)].length;
}

// Style texts are read in a document of their own that shows nothing and loads nothing.
let inert: Document | null = null;
const inert_element = () => (inert ??= document.implementation.createHTMLDocument('')).createElement('span');

/**
 * The style with the value of every declaration that would load an image set to none. The
 * declarations are read through the CSS parser of an inert element, so escapes, comments and
 * letter case cannot hide an image from the test, and written back as the parser serialises them.
 */
export function strip_style_images(style: string): string {
  if (!style_loads_images(style)) return style;
  const probe = inert_element();
  probe.setAttribute('style', style);
  const declarations = probe.style;
  const kept: string[] = [];
  for (let i = 0; i < declarations.length; i++) {
    const name = declarations.item(i);
    const value = declarations.getPropertyValue(name);
    const important = declarations.getPropertyPriority(name) ? ' !important' : '';
    kept.push(`${name}: ${style_loads_images(value) ? 'none' : value}${important}`);
  }
  return kept.join('; ');
}

/**
 * The style with a fixed or sticky position made static: a mail never places a layer over its
 * frame or the editor, where a click anywhere would land on the sender's link. The test reads the
 * text as the CSS parser does, so escapes and letter case cannot hide the position, and a last
 * important declaration outweighs every earlier one.
 */
export function strip_fixed_position(style: string): string {
  if (!/position\s*:\s*(fixed|sticky)/i.test(unescape_css(style).replace(/\/\*[\s\S]*?\*\//g, ''))) return style;
  const sep = style.trim() === '' || style.trim().endsWith(';') ? '' : ';';
  return style + sep + 'position:static !important';
}

const IMAGE_ATTRS = ['src', 'srcset', 'background', 'poster'];
const SVG_NS = 'http://www.w3.org/2000/svg';

/**
 * Received mail for the mail frame. Until the reader allows images, every attribute that can make
 * the mail load something from outside (image attributes, inline style, SVG links and SVG paint,
 * mask, filter and marker references, CSS escapes included) is moved into a data-blocked-…
 * attribute and counted, so the banner can offer them; any other attribute whose value would
 * load from outside is dropped (only SVG reads its attributes as CSS). The hook lives only for this one call, so no other cleaning in
 * the page ever runs it.
 */
export function sanitize_mail_html(
  source: string,
  images_allowed: boolean,
  { keep_blocked_style = false }: { keep_blocked_style?: boolean } = {},
): { html: string; blocked: number } {
  let blocked = 0;
  const hold = (node: Element, name: string, value: string) => {
    node.setAttribute('data-blocked-' + name.replace(':', '-'), value);
    node.removeAttribute(name);
    blocked++;
  };
  const hook = (node: Element) => {
    // A forbidden element is already out of the tree; its references never reach the frame.
    if (!node.tagName || !node.parentNode) return;
    const tag = node.tagName.toLowerCase();
    if (tag === 'a') {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer nofollow');
    }
    const placed = node.getAttribute('style');
    if (placed) {
      const kept = strip_fixed_position(placed);
      if (kept !== placed) node.setAttribute('style', kept);
    }
    if (images_allowed) return;
    const svg = node.namespaceURI === SVG_NS;
    for (const attr of Array.from(node.attributes)) {
      const name = attr.name.toLowerCase();
      const v = attr.value;
      if (name === 'style' || name.startsWith('data-blocked-')) continue;
      if (IMAGE_ATTRS.includes(name)) {
        if (is_remote(v)) hold(node, attr.name, v);
      } else if (svg && tag !== 'a' && (name === 'href' || name === 'xlink:href')) {
        // Every SVG link but a plain hyperlink fetches what it names; only a reference to an
        // element of the same mail stays.
        if (v.trim() !== '' && !v.trim().startsWith('#')) hold(node, attr.name, v);
      } else if (svg && value_loads_outside(v)) {
        if (SVG_URL_ATTRS.includes(name)) hold(node, attr.name, v);
        else node.removeAttribute(attr.name);
      }
    }
    const style = node.getAttribute('style');
    if (style && style_loads_images(style)) {
      // A quote in a reply keeps the original, so the sent mail carries it as it came.
      if (keep_blocked_style) node.setAttribute('data-blocked-style', style);
      node.setAttribute('style', strip_style_images(style));
      blocked++;
    }
  };
  DOMPurify.addHook('afterSanitizeAttributes', hook);
  try {
    const html = DOMPurify.sanitize(source, MAIL_OPTIONS) as unknown as string;
    return { html: String(html), blocked };
  } finally {
    DOMPurify.removeHook('afterSanitizeAttributes', hook);
  }
}
