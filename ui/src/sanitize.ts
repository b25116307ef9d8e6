// The HTML sanitiser, loaded before anything else so every later module finds it ready.
import DOMPurify from 'dompurify';

export const purifier = DOMPurify;

const MARKERS = ['data-tvsig', 'data-tvquote'];
const ACTIVE_TAGS = ['script', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'base', 'meta'];

/** The attributes that hold a quoted mail's remote image references until they are shown. */
export const BLOCKED_ATTRS = ['src', 'srcset', 'background', 'poster', 'href', 'xlink-href', 'style'].map(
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

/** Every url(…) and image-set(…) of a style text, nested parentheses included, replaced by none. */
export function strip_style_images(style: string): string {
  let out = '';
  let i = 0;
  const opener = /url\(|image-set\(|-webkit-image-set\(/gi;
  for (;;) {
    opener.lastIndex = i;
    const m = opener.exec(style);
    if (!m) return out + style.slice(i);
    out += style.slice(i, m.index) + 'none';
    let depth = 1;
    let j = m.index + m[0].length;
    for (; j < style.length && depth > 0; j++) {
      if (style[j] === '(') depth++;
      else if (style[j] === ')') depth--;
    }
    i = j;
  }
}

const IMAGE_ATTRS = ['src', 'srcset', 'background', 'poster'];
const SVG_IMAGE_TAGS = new Set(['image', 'feimage']);

/**
 * Received mail for the mail frame. Until the reader allows images, every remote image reference
 * (attributes, inline style urls, SVG image links) is moved into a data-blocked-… attribute and
 * counted, so the banner can offer them. The hook lives only for this one call, so no other
 * cleaning in the page ever runs it.
 */
export function sanitize_mail_html(
  source: string,
  images_allowed: boolean,
  { keep_blocked_style = false }: { keep_blocked_style?: boolean } = {},
): { html: string; blocked: number } {
  let blocked = 0;
  const hook = (node: Element) => {
    // A forbidden element is already out of the tree; its references never reach the frame.
    if (!node.tagName || !node.parentNode) return;
    if (node.tagName.toLowerCase() === 'a') {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer nofollow');
    }
    if (images_allowed) return;
    for (const name of IMAGE_ATTRS) {
      const v = node.getAttribute(name);
      if (!is_remote(v)) continue;
      node.setAttribute('data-blocked-' + name, v);
      node.removeAttribute(name);
      blocked++;
    }
    if (SVG_IMAGE_TAGS.has(node.tagName.toLowerCase())) {
      for (const name of ['href', 'xlink:href']) {
        const v = node.getAttribute(name);
        if (!is_remote(v)) continue;
        node.setAttribute('data-blocked-' + name.replace(':', '-'), v);
        node.removeAttribute(name);
        blocked++;
      }
    }
    const style = node.getAttribute('style');
    if (style && /url\(|image-set\(/i.test(style)) {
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
