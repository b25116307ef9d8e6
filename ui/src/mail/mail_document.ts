// The document of the mail frame: sanitised mail on a forced white page, its unreadable inline
// colours corrected, behind a content policy that lets nothing load until images are allowed.
import { sanitize_mail_html } from '../sanitize';

// ---- fixContrast ----

interface Decl {
  prop: string;
  value: string;
}
function decls(el: Element): Decl[] {
  const style = el.getAttribute('style') ?? '';
  return style
    .split(';')
    .map((part) => {
      const at = part.indexOf(':');
      return at < 0 ? null : { prop: part.slice(0, at).trim().toLowerCase(), value: part.slice(at + 1).trim() };
    })
    .filter((d): d is Decl => d != null && d.prop !== '');
}
function remove_decls(el: Element, props: readonly string[]): void {
  const style = el.getAttribute('style');
  if (style == null) return;
  const kept = style.split(';').filter((part) => {
    const at = part.indexOf(':');
    return at < 0 ? part.trim() !== '' : !props.includes(part.slice(0, at).trim().toLowerCase());
  });
  el.setAttribute('style', kept.join(';'));
}

/** Relative luminance 0..1 of a colour value, or null for no colour. */
export function luminance(raw: string | null | undefined): number | null {
  if (raw == null) return null;
  const v = raw.trim().toLowerCase();
  if (v === 'black') return 0;
  if (v === 'white') return 1;
  let rgb: number[] | null = null;
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(v);
  if (m) rgb = [m[1]!, m[2]!, m[3]!].map((d) => parseInt(d + d, 16));
  else if ((m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/.exec(v))) rgb = [m[1]!, m[2]!, m[3]!].map((d) => parseInt(d, 16));
  else if ((m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/.exec(v))) rgb = [m[1]!, m[2]!, m[3]!].map(Number);
  if (!rgb || rgb.some((n) => Number.isNaN(n))) return null;
  return (0.2126 * rgb[0]! + 0.7152 * rgb[1]! + 0.0722 * rgb[2]!) / 255;
}

const text_colour = (el: Element): number | null => {
  const d = decls(el).filter((x) => x.prop === 'color').pop();
  return d ? luminance(d.value) : null;
};
function background(el: Element): number | null {
  const d = decls(el)
    .filter((x) => x.prop === 'background' || x.prop === 'background-color')
    .pop();
  if (d) {
    const first = d.value.split(/\s+/)[0];
    const l = luminance(first);
    if (l != null) return l;
  }
  return luminance(el.getAttribute('bgcolor'));
}
const DARK_BG = 0.4;
const LIGHT_TEXT = 0.6;
const is_light_text = (el: Element) => (text_colour(el) ?? -1) > LIGHT_TEXT;

/** Corrects inline colours that would be unreadable on the frame's white page. */
export function fixContrast(root: Element): void {
  const all = Array.from(root.querySelectorAll('*'));
  for (const el of all) {
    const bg = background(el);
    if (bg == null || bg >= DARK_BG || is_light_text(el)) continue;
    if (Array.from(el.querySelectorAll('*')).some(is_light_text)) continue;
    remove_decls(el, ['background', 'background-color']);
    el.removeAttribute('bgcolor');
  }
  for (const el of all) {
    if (!is_light_text(el)) continue;
    let bg: number | null = null;
    for (let at: Element | null = el; at && at !== root; at = at.parentElement) {
      bg = background(at);
      if (bg != null) break;
    }
    if (bg == null || bg > DARK_BG) remove_decls(el, ['color']);
  }
  for (const a of Array.from(root.querySelectorAll('a'))) {
    if (text_colour(a) != null) continue;
    let bg: number | null = null;
    let fg: number | null = null;
    for (let at: Element | null = a; at && at !== root; at = at.parentElement) {
      if (bg == null) bg = background(at);
      if (fg == null && at !== a) fg = text_colour(at);
    }
    if (bg == null) continue;
    a.setAttribute('data-taveno-panel', '');
    if (Math.abs((fg ?? 0.098) - bg) < 0.3) {
      const style = (a.getAttribute('style') ?? '').trim();
      const sep = style && !style.endsWith(';') ? ';' : '';
      a.setAttribute('style', style + sep + (bg <= 0.5 ? 'color:#ffffff' : 'color:#1a1916'));
    }
  }
}

// ---- the document ----

export interface MailDocumentInput {
  html: string;
  text: string;
  fontPx: number;
  zoom: number;
  fontFamily: string;
  images: boolean;
  fit: boolean;
  /** The desk is dark: a mail with no colours or pictures of its own reads light on dark. */
  dark?: boolean;
}

/** What the frame may load: nothing remote until images are allowed, and never a script. */
export const mail_policy = (images: boolean): string =>
  `default-src 'none'; img-src data: cid:${images ? ' http: https:' : ''}; style-src 'unsafe-inline'; font-src data:; media-src data:`;

const escape_text = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/**
 * Whether cleaned mail HTML sets no colour, background or picture anywhere: plain text, or text
 * turned into HTML. Such a mail has nothing that needs light paper.
 */
export const is_colourless = (html: string): boolean =>
  !/\s(style|bgcolor|color|background|text|link)\s*=|<(img|svg|font|video|picture)\b/i.test(html);

function style_rules(p: MailDocumentInput, on_dark: boolean): string {
  const rules = [
    ':root { color-scheme: only light; }',
    'html,body { margin:0; padding:0; }',
  ];
  if (p.zoom !== 1) rules.push(`html { zoom: ${p.zoom}; }`);
  rules.push(
    `body { font: ${p.fontPx}px/1.7 ${p.fontFamily}; color: #1a1916; background: #ffffff; word-wrap: break-word; overflow-wrap: break-word; padding: 4px 2px; }`,
    'a:not([data-taveno-panel]) { color: #c2410c; }',
    'img { max-width: 100% !important; height: auto; }',
    'table { max-width: 100% !important; }',
    'pre.plain { white-space: pre-wrap; font: inherit; margin:0; }',
    'blockquote { border-left:2px solid #d8d5ce; margin:12px 0; padding-left:14px; color:#5c5a54; }',
    'ul, ol { margin: 8px 0; padding-left: 26px; }',
    'li { margin: 3px 0; }',
  );
  if (on_dark)
    rules.push(
      ':root { color-scheme: dark; }',
      'body { color: #e6e4de; background: transparent; }',
      'a:not([data-taveno-panel]) { color: #d7e07a; }',
    );
  if (p.fit)
    rules.push(
      'table { table-layout: fixed !important; width: 100% !important; }',
      'td, th { word-break: break-word !important; overflow-wrap: anywhere !important; }',
      'pre { white-space: pre-wrap !important; }',
    );
  return rules.join('\n');
}

export function build_mail_document(p: MailDocumentInput): { doc: string; blocked: number; dark: boolean } {
  const source = p.html.trim() ? p.html : `<pre class="plain" dir="auto">${escape_text(p.text)}</pre>`;
  const { html, blocked } = sanitize_mail_html(source, p.images);
  // An inert document: nothing parsed into it loads, whatever the images choice.
  const holder = document.implementation.createHTMLDocument('').createElement('div');
  holder.innerHTML = html;
  fixContrast(holder);
  const on_dark = !!p.dark && is_colourless(holder.innerHTML);
  const doc =
    '<!doctype html><html><head>' +
    `<meta http-equiv="Content-Security-Policy" content="${mail_policy(p.images)}">` +
    '<meta charset="utf-8">' +
    '<meta name="referrer" content="no-referrer">' +
    '<base target="_blank">' +
    `<style>${style_rules(p, on_dark)}</style>` +
    // The direction comes from the mail's own text: right to left for an Arabic or Hebrew mail.
    '</head><body dir="auto">' +
    holder.innerHTML +
    '</body></html>';
  return { doc, blocked, dark: on_dark };
}

/** Link schemes the desk hands to the system; every other link click in the frame does nothing. */
export const opens_outside = (href: string): boolean => /^\s*(https?|mailto|tel):/i.test(href);
