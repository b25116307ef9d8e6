import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import DOMPurify from 'dompurify';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { build_mail_document, fixContrast, mail_policy } from '../src/mail/mail_document';
import { MailHtmlView } from '../src/mail/MailHtmlView';
import { clean_editor_html, sanitize_mail_html, strip_style_images, style_loads_images, unescape_css } from '../src/sanitize';

const OPTS = { text: '', fontPx: 14, zoom: 1, fontFamily: 'serif', images: false, fit: false };
const body_of = (html: string, images = false) => {
  const { doc, blocked } = build_mail_document({ ...OPTS, html, images });
  const parsed = new DOMParser().parseFromString(doc, 'text/html');
  return { body: parsed.body, head: parsed.head, blocked };
};

describe('sanitised mail', () => {
  it('remote images are held back until allowed; inline ones show at once and are not counted', () => {
    const { body, blocked } = body_of('<img src="http://t.test/p.gif"><img src="cid:logo"><img src=" DATA:image/png;base64,AA">');
    const imgs = body.querySelectorAll('img');
    expect(imgs[0]!.hasAttribute('src')).toBe(false);
    expect(imgs[0]!.getAttribute('data-blocked-src')).toBe('http://t.test/p.gif');
    expect(imgs[1]!.getAttribute('src')).toBe('cid:logo');
    expect(blocked).toBe(1);
    expect(body_of('<img src="http://t.test/p.gif">', true).body.querySelector('img')!.getAttribute('src')).toBe('http://t.test/p.gif');
    expect(body_of('<p>plain</p>').blocked).toBe(0);
  });

  it('the hostile corpus loses every remote reference and every script', () => {
    const hostile = [
      '<img srcset="https://t.test/a.png 2x">',
      '<table background="https://t.test/bg.png"><tr><td style="background-image:url(https://t.test/td.png);color:red">x</td></tr></table>',
      '<div style="background: image-set(url(https://t.test/a.png) 1x, url(https://t.test/b.png) 2x)">y</div>',
      '<svg><image href="https://t.test/svg.png"/><filter><feImage xlink:href="https://t.test/fe.png"/></filter></svg>',
      '<video poster="https://t.test/poster.png"></video>',
      '<link rel="stylesheet" href="https://t.test/s.css"><meta http-equiv="refresh" content="0;url=https://t.test/">',
      '<base href="https://t.test/"><form action="https://t.test/f"><input name="q"></form>',
      '<a href="javascript:alert(1)">js</a><script>alert(1)</script><p onclick="alert(1)" data-keep="1">p</p><iframe src="https://t.test/"></iframe>',
    ].join('');
    const { body, blocked } = body_of(hostile);
    const html = body.innerHTML;
    expect(html).not.toMatch(/\s(src|srcset|background|poster|href|xlink:href)="https?:/);
    expect(html).not.toMatch(/url\(|image-set/);
    expect(html).not.toMatch(/<(script|link|meta|base|form|iframe)/);
    expect(html).not.toContain('javascript:');
    expect(html).not.toContain('onclick');
    expect(body.querySelector('[data-keep="1"]')).not.toBeNull();
    expect(body.querySelector('image')!.getAttribute('data-blocked-href')).toBe('https://t.test/svg.png');
    expect(body.querySelector('feimage, feImage')!.getAttribute('data-blocked-xlink-href')).toBe('https://t.test/fe.png');
    expect(blocked).toBe(7);
  });

  it.each([
    ['a hex escape with its blank', 'background-image:\\75 rl(https://t.test/e.png)'],
    ['an escape inside the word', 'color:red;background:u\\72l(https://t.test/e.png)'],
    ['capitals and six digits', 'background:\\000055RL(https://t.test/e.png) no-repeat'],
    ['an escaped letter without digits', 'background:ur\\l(https://t.test/e.png)'],
    ['an escaped image set', 'background-image:-webkit-image-\\73 et(url(https://t.test/e.png) 1x)'],
    ['a custom property', '--hero:\\75 rl(https://t.test/e.png);background:var(--hero)'],
  ])('a style image hidden by CSS escapes is held back too: %s', (_, style) => {
    const { html, blocked } = sanitize_mail_html(`<div id="x" style="${style}">x</div>`, false, { keep_blocked_style: true });
    const div = new DOMParser().parseFromString(html, 'text/html').getElementById('x')!;
    expect(blocked).toBe(1);
    expect(style_loads_images(div.getAttribute('style') ?? '')).toBe(false);
    expect(div.getAttribute('data-blocked-style')).toBe(style);
    // Held again after "Show images" in a reply, the copy in the style stays without its image.
    expect(style_loads_images(strip_style_images(style))).toBe(false);
  });

  it.each([
    ['plain text', '', 'Hello,\nthe tins ship Monday.', true],
    ['text turned into HTML', '<html><body>Hello,<br/>the tins ship Monday.</body></html>', '', true],
    ['a link', '<p>See <a href="https://t.test/">the list</a></p>', '', true],
    ['a coloured cell', '<table><tr><td bgcolor="#fafafa">x</td></tr></table>', '', false],
    ['inline colour', '<p style="color:#333">x</p>', '', false],
    ['a picture', '<p>x</p><img src="cid:logo">', '', false],
  ])('in the dark desk a mail without colours of its own reads light on dark: %s', (_, html, text, dark) => {
    const built = build_mail_document({ ...OPTS, html, text, dark: true });
    expect(built.dark).toBe(dark);
    expect(built.doc.includes('color-scheme: dark')).toBe(dark);
    expect(build_mail_document({ ...OPTS, html, text, dark: false }).dark).toBe(false);
  });

  it.each([
    ['fixed', 'position:fixed;inset:0;z-index:99999', 'static'],
    ['capitals', 'POSITION: FIXED; top:0', 'static'],
    ['a CSS escape', 'position:fi\\78 ed;top:0', 'static'],
    ['sticky behind a comment', 'position:/* x */sticky;top:0', 'static'],
    ['absolute stays', 'position:absolute;top:0', 'absolute'],
  ])('a mail never places a layer over its frame: %s', (_, style, want) => {
    for (const images of [false, true]) {
      const { html } = sanitize_mail_html(`<a href="https://t.test/" style="${style}">win</a>`, images);
      const a = new DOMParser().parseFromString(html, 'text/html').querySelector('a')!;
      expect(a.style.position).toBe(want);
    }
  });

  it.each([
    ['\\75 rl(', 'url('],
    ['u\\72l(', 'url('],
    ['\\000075rl(', 'url('],
    ['\\75\r\nrl(', 'url('],
    ['\\\\75 rl(', '\\75 rl('],
    ['a\\"b', 'a"b'],
    ['\\0 x', '\uFFFDx'],
    ['\\110000 x', '\uFFFDx'],
  ])('CSS escapes read as the parser reads them: %j', (text, want) => {
    expect(unescape_css(text)).toBe(want);
  });

  it('the policy meta opens images only once they are allowed', () => {
    const meta = (images: boolean) =>
      body_of('<p>x</p>', images).head.querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute('content');
    expect(meta(false)).toBe("default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:; media-src data:");
    expect(meta(true)).toBe(mail_policy(true));
    expect(meta(true)).toContain('img-src data: cid: http: https:;');
    const { doc } = build_mail_document({ ...OPTS, html: '<p>x</p>' });
    expect(doc.indexOf('Content-Security-Policy')).toBeLessThan(doc.indexOf('<meta charset'));
  });

  it('a plain text keeps its less-than sign and line breaks; the zoom rule only when not 1', () => {
    const { doc } = build_mail_document({ ...OPTS, html: '  ', text: 'a < b\nc', zoom: 0.897 });
    const parsed = new DOMParser().parseFromString(doc, 'text/html');
    expect(parsed.querySelector('pre.plain')!.textContent).toBe('a < b\nc');
    expect(doc).toContain('html { zoom: 0.897; }');
    expect(build_mail_document({ ...OPTS, html: 'x' }).doc).not.toContain('zoom');
  });

  it('the mail hook lives only for its own call, also when the sanitiser throws', () => {
    sanitize_mail_html('<img src="https://t.test/x.png">', false);
    expect(clean_editor_html('<img src="https://t.test/x.png"><a href="https://t.test">a</a>')).toBe(
      '<img src="https://t.test/x.png"><a href="https://t.test">a</a>',
    );
    const real = DOMPurify.sanitize;
    DOMPurify.sanitize = (() => {
      throw new Error('parser broke');
    }) as typeof DOMPurify.sanitize;
    try {
      expect(() => sanitize_mail_html('<img src="https://t.test/x.png">', false)).toThrow('parser broke');
    } finally {
      DOMPurify.sanitize = real;
    }
    expect(clean_editor_html('<img src="https://t.test/x.png">')).toBe('<img src="https://t.test/x.png">');
  });
});

describe('fixContrast', () => {
  const fixed = (html: string) => {
    const root = document.createElement('div');
    root.innerHTML = html;
    fixContrast(root);
    return root;
  };
  it.each([
    ['a dark cell without light text loses its background', '<table><tr><td id="x" style="background:#000000;color:#333">t</td></tr></table>', 'style', 'color:#333'],
    ['bgcolor goes too', '<table><tr><td id="x" bgcolor="#101010">t</td></tr></table>', 'bgcolor', null],
    ['white text on a dark cell keeps both', '<table><tr><td id="x" style="background-color: #000000; color: #ffffff">t</td></tr></table>', 'style', 'background-color: #000000; color: #ffffff'],
    ['white text on no background loses its colour', '<span id="x" style="color:white;font-weight:bold">t</span>', 'style', 'font-weight:bold'],
    ['light text on a light background loses its colour', '<div style="background:#eeeeee"><span id="x" style="color:rgb(250, 250, 250)">t</span></div>', 'style', ''],
  ])('%s', (_n, html, attr, want) => {
    expect(fixed(html).querySelector('#x')!.getAttribute(attr)).toBe(want);
  });
  it('a link in a dark panel with white text keeps the panel and turns white; without light text the panel goes', () => {
    const kept = fixed('<div id="p" style="background:#111"><span style="color:#fff">w</span><a id="a" href="#">l</a></div>');
    expect(kept.querySelector('#p')!.getAttribute('style')).toBe('background:#111');
    expect(kept.querySelector('#a')!.hasAttribute('data-taveno-panel')).toBe(true);
    expect(kept.querySelector('#a')!.getAttribute('style')).toBe('color:#ffffff');
    const plain = fixed('<div id="p" style="background:#111"><a id="a" href="#">l</a></div>');
    expect(plain.querySelector('#p')!.getAttribute('style')).toBe('');
    expect(plain.querySelector('#a')!.hasAttribute('data-taveno-panel')).toBe(false);
    const light = fixed('<div style="background:#fafafa"><a id="a" href="#">l</a></div>');
    expect(light.querySelector('#a')!.getAttribute('data-taveno-panel')).toBe('');
    expect(light.querySelector('#a')!.hasAttribute('style')).toBe(false);
  });
});

describe('MailHtmlView', () => {
  let root: HTMLElement;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });
  const frame_doc = () => root.querySelector('iframe')!.getAttribute('srcdoc') ?? '';

  it('"Show images" opens the policy for this document only; the next mail starts blocked', () => {
    act(() => render(<MailHtmlView html='<img src="https://t.test/a.png">' />, root));
    expect(root.querySelector('iframe')!.getAttribute('sandbox')).toBe('allow-same-origin allow-popups');
    expect(frame_doc()).toContain("img-src data: cid:;");
    const banner = root.querySelector<HTMLButtonElement>('.mv-images')!;
    expect(banner.textContent).toBe('Images are hidden, so the sender cannot tell that you opened this.Show images');
    act(() => banner.click());
    expect(frame_doc()).toContain('img-src data: cid: http: https:;');
    expect(frame_doc()).toContain('src="https://t.test/a.png"');
    expect(root.querySelector('.mv-images')).toBeNull();
    act(() => render(<MailHtmlView html='<img src="https://t.test/b.png">' />, root));
    expect(frame_doc()).toContain('data-blocked-src="https://t.test/b.png"');
    expect(root.querySelector('.mv-images')).not.toBeNull();
  });
});
