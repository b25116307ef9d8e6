import { describe, expect, it } from 'vitest';
import { held_count, hold_again, release_held, show_held } from '../src/compose/held_images';
import { image_width, paste_html, picker_step, table_html, CELL_STYLE, HEAD_STYLE, TABLE_STYLE } from '../src/compose/editor_ops';
import { clean_compose_html, clean_editor_html, clean_signature_preview } from '../src/sanitize';
import { quoted_body } from '../src/compose/modes';
import { msg } from './mail_fixture';

describe('cleanings', () => {
  const markup =
    '<style>p{color:red}</style><p class="c" style="color:blue" data-x="1">a</p><div data-tvsig="1">s</div>' +
    '<div data-tvquote="1"><img data-blocked-src="https://t.test/p.gif" alt=""></div><script>x()</script><form><input></form><iframe></iframe>';

  it('the compose cleaning keeps the markers and drops style elements', () => {
    const out = clean_compose_html(markup);
    expect(out).not.toContain('<style');
    expect(out).toContain('data-tvsig="1"');
    expect(out).toContain('data-tvquote="1"');
    expect(out).toContain('style="color:blue"');
    expect(out).not.toMatch(/script|form|input|iframe/);
  });

  it('the editor cleaning keeps style elements, the markers and held images, no other data', () => {
    const out = clean_editor_html(markup);
    expect(out).toContain('<style>p{color:red}</style>');
    expect(out).toContain('class="c"');
    expect(out).toContain('data-tvsig="1"');
    expect(out).toContain('data-blocked-src="https://t.test/p.gif"');
    expect(out).not.toContain('data-x');
    expect(out).not.toMatch(/script|form|input|iframe/);
  });

  it('the signature preview drops every data attribute', () => {
    expect(clean_signature_preview('<p data-tvsig="1" style="color:red">x</p><script>y</script>')).toBe('<p style="color:red">x</p>');
  });

  it('pasted HTML keeps structure with the fixed table styles and safe links', () => {
    const out = paste_html(
      '<table class="t" style="border:5px" width="9"><tr><th bgcolor="red">H</th><td style="color:red" colspan="2">C</td></tr></table>' +
        '<p style="font-size:40px"><b>bold</b> <a href="https://x.test" onclick="e()">l</a><img src="https://t.test/p.gif"></p>',
    );
    const t = document.createElement('template');
    t.innerHTML = out;
    expect(t.content.querySelector('table')!.getAttribute('style')).toBe(TABLE_STYLE);
    expect(t.content.querySelector('table')!.hasAttribute('class')).toBe(false);
    expect(t.content.querySelector('th')!.getAttribute('style')).toBe(HEAD_STYLE);
    expect(t.content.querySelector('td')!.getAttribute('style')).toBe(CELL_STYLE);
    expect(t.content.querySelector('td')!.getAttribute('colspan')).toBe('2');
    expect(t.content.querySelector('p')!.hasAttribute('style')).toBe(false);
    expect(t.content.querySelector('a')!.outerHTML).toBe('<a href="https://x.test" target="_blank" rel="noopener noreferrer">l</a>');
    expect(t.content.querySelector('img')).toBeNull();
    expect(t.content.querySelector('b')!.textContent).toBe('bold');
  });
});

describe('held quote images', () => {
  const held = '<div data-tvquote="1"><img data-blocked-src="https://t.test/p.gif"><div style="background:none" data-blocked-style="background:url(https://t.test/b.png)">x</div></div>';

  it('counts, shows in place, holds again and releases for the send', () => {
    expect(held_count(held)).toBe(2);
    expect(held_count('<p>x</p>')).toBe(0);
    const area = document.createElement('div');
    area.innerHTML = held;
    show_held(area);
    expect(area.querySelector('img')!.getAttribute('src')).toBe('https://t.test/p.gif');
    expect((area.querySelector('[data-blocked-style]') as HTMLElement).getAttribute('style')).toBe('background:url(https://t.test/b.png)');
    const again = hold_again(area.innerHTML);
    expect(again).not.toMatch(/ src=| style="background:url/);
    expect(held_count(again)).toBe(2);
    const sent = release_held(held);
    expect(sent).toBe('<div data-tvquote="1"><img src="https://t.test/p.gif"><div style="background:url(https://t.test/b.png)">x</div></div>');
  });

  it('a reply quote keeps every held copy through the compose and the editor cleaning', () => {
    const quote = quoted_body(
      msg({ body_html: '<img src="https://t.test/p.gif"><div style="background:u\\72l(https://t.test/b.png);color:red">x</div>' }),
    );
    const area = clean_editor_html(clean_compose_html(quote));
    expect(held_count(area)).toBe(2);
    expect(release_held(area)).toContain('style="background:u\\72l(https://t.test/b.png);color:red"');
    expect(area).not.toMatch(/ src=/);
  });
});

describe('a quote that could tell the sender it was read', () => {
  // Every SVG form that names a resource outside the mail, one per row.
  it.each([
    ['mask', '<svg><rect mask="url(http://t.test/m.svg#m)"/></svg>', 'mask'],
    ['fill', '<svg><rect fill="url(\'https://t.test/f.svg#g\') red"/></svg>', 'fill'],
    ['filter', '<svg><g filter="url(https://t.test/f.svg#f)"/></svg>', 'filter'],
    ['clip-path', '<svg><g clip-path="url(&quot;https://t.test/c.svg#c&quot;)"/></svg>', 'clip-path'],
    ['marker-start', '<svg><path marker-start="url(https://t.test/k.svg#k)"/></svg>', 'marker-start'],
    ['a CSS escape in a presentation attribute', '<svg><rect stroke="\\75 rl(https://t.test/s.svg#s)"/></svg>', 'stroke'],
    ['image href', '<svg><image href="https://t.test/i.png"/></svg>', 'href'],
    ['pattern xlink:href', '<svg><pattern xlink:href="https://t.test/p.svg#p"/></svg>', 'xlink-href'],
    ['gradient href', '<svg><linearGradient href="//t.test/g.svg#g"/></svg>', 'href'],
  ])('%s is held in the quote and back in place only in the mail that goes out', (_case, body, attr) => {
    const quote = quoted_body(msg({ body_html: body }));
    expect(quote).not.toMatch(/\s(mask|fill|filter|clip-path|marker-start|stroke|href|xlink:href)="[^"]*t\.test/);
    const area = clean_editor_html(clean_compose_html(quote));
    expect(held_count(area)).toBe(1);
    expect(area).toContain(`data-blocked-${attr}=`);
    expect(release_held(area)).toContain('t.test');
    expect(release_held(area)).not.toContain('data-blocked-');
  });

  it('references inside the mail itself stay and count as nothing held', () => {
    const body = '<svg><defs><linearGradient id="g"/></defs><rect fill="url(#g)" mask="url( \'#m\' )"/><use href="#g"/><a href="https://t.test/">x</a></svg>';
    const quote = quoted_body(msg({ body_html: body }));
    expect(held_count(quote)).toBe(0);
    expect(quote).toContain('fill="url(#g)"');
  });
});

describe('editor rules', () => {
  it('table markup', () => {
    expect(table_html(2, 1)).toBe(
      `<table style="${TABLE_STYLE}"><tbody><tr><th style="${HEAD_STYLE}"><br></th></tr><tr><td style="${CELL_STYLE}"><br></td></tr></tbody></table><p><br></p>`,
    );
  });

  it.each([
    [6, 8, 'ArrowDown', [6, 8]],
    [6, 8, 'ArrowRight', [6, 8]],
    [1, 1, 'ArrowUp', [1, 1]],
    [1, 1, 'ArrowLeft', [1, 1]],
    [0, 0, 'ArrowDown', [2, 1]],
    [3, 3, 'ArrowRight', [3, 4]],
  ])('picker %i × %i with %s', (r, c, key, want) => {
    expect(picker_step(r, c, key)).toEqual(want);
  });

  it.each([
    [120, 600, 120],
    [120, 100, 72],
    [120, 50, 60],
    [10, 600, 24],
    [900, 500, 472],
    [120.6, 600, 121],
  ])('width %d in %d px → %d', (w, area, want) => {
    expect(image_width(w, area)).toBe(want);
  });
});
