import { describe, expect, it } from 'vitest';
import { SIG_PLACEHOLDER, join_body, split_body } from '../src/compose/assistant/body_parts';
import { apply_label, apply_suggestions, by_hand_heading, found_heading, parse_suggestions, sort_suggestions, spotted_text } from '../src/compose/assistant/suggestions';

describe('body parts', () => {
  const Q = 'rest of it';
  it.each([
    ['data-tvquote div', `<p>Hi</p><div data-tvquote="1">${Q}</div>`, '<p>Hi</p>'],
    ['data-tvquote blockquote', `Hi<BLOCKQUOTE data-tvquote>${Q}</BLOCKQUOTE>`, 'Hi'],
    ['gmail_quote', `Hi<div class="gmail_extra gmail_quote">${Q}</div>`, 'Hi'],
    ['divRplyFwdMsg', `Hi<div id="divRplyFwdMsg">${Q}</div>`, 'Hi'],
    ['any blockquote', `Hi<blockquote>${Q}</blockquote>`, 'Hi'],
    ['Original Message', `Hi<br>----- Original Message -----${Q}`, 'Hi<br>'],
    ['Forwarded message', `Hi<br>---------- Forwarded message ---------${Q}`, 'Hi<br>'],
    ['Message d’origine', `Hi<br>-----Message d'origine-----${Q}`, 'Hi<br>'],
    ['On … wrote:', `Hi<br>On Tue, 3 Mar, Anna wrote:<br>${Q}`, 'Hi<br>'],
    ['Le … a écrit :', `Salut<div>Le mar. 3 mars, Anna a écrit :</div>`, 'Salut<div>'],
    ['Am … schrieb …:', `Hallo\nAm 3. März schrieb Anna Weber:`, 'Hallo\n'],
    ['earliest wins', `Hi<blockquote>a</blockquote><div data-tvquote>b</div>`, 'Hi'],
    ['none', `Just me`, 'Just me'],
  ])('%s', (_n, html, mine) => {
    const p = split_body(html);
    expect(p.mine).toBe(mine);
    expect(join_body(p)).toBe(html);
  });
  it('the signature with nested divs becomes a placeholder; an unclosed one leaves mine as it is', () => {
    const sig = '<div data-tvsig="1"><div>Lina</div><div>Farm</div></div>';
    const p = split_body(`<p>Hi</p>${sig}<p>after</p><blockquote>q</blockquote>`);
    expect(p).toStrictEqual({ mine: `<p>Hi</p>${SIG_PLACEHOLDER}<p>after</p>`, sig, quoted: '<blockquote>q</blockquote>' });
    expect(split_body('<p>Hi</p><div data-tvsig><div>Lina</div>')).toStrictEqual({ mine: '<p>Hi</p><div data-tvsig><div>Lina</div>', sig: '', quoted: '' });
  });
});

describe('suggestions', () => {
  it('parsing: fences, prose around, empty and unchanged ones dropped, anything but a list empty', () => {
    expect(parse_suggestions('```json\n[{"before":"teh","after":"the","why":"typo"},{"before":"","after":"x"},{"before":"a","after":"a"}]\n```')).toStrictEqual([
      { before: 'teh', after: 'the', why: 'typo' },
    ]);
    expect(parse_suggestions('Here: [{"before":"x","after":"y"}] done')).toStrictEqual([{ before: 'x', after: 'y', why: '' }]);
    expect(parse_suggestions('{"before":"x"}')).toStrictEqual([]);
    expect(parse_suggestions('no')).toStrictEqual([]);
  });

  const body = '<p style="color:red">The colour is red. Tom &amp; Jerry <b>said</b> so.</p><div data-tvsig="1">Lina, colour lab</div><blockquote>teh colour</blockquote>';
  it('only text inside one node of the own part is applicable', () => {
    const { applicable, by_hand } = sort_suggestions(body, [
      { before: 'color', after: 'colour', why: '' },
      { before: 'Tom & Jerry', after: 'Tom and Jerry', why: '' },
      { before: 'Jerry said', after: 'Jerry says', why: '' },
      { before: 'teh colour', after: 'the colour', why: '' },
      { before: 'red.', after: 'red!', why: '' },
    ]);
    expect(applicable.map((s) => s.before)).toStrictEqual(['Tom & Jerry', 'red.']);
    expect(by_hand.map((s) => s.before)).toStrictEqual(['color', 'Jerry said', 'teh colour']);
  });
  it('an after goes in as text, and signature and quote stay untouched', () => {
    const out = apply_suggestions(body, [
      { before: 'red.', after: 'red <img src=x onerror=alert(1)> & pink.', why: '' },
      { before: 'Tom & Jerry', after: 'Tom and Jerry', why: '' },
    ]);
    expect(out).toBe(
      '<p style="color:red">The colour is red &lt;img src=x onerror=alert(1)&gt; &amp; pink. Tom and Jerry <b>said</b> so.</p><div data-tvsig="1">Lina, colour lab</div><blockquote>teh colour</blockquote>',
    );
  });
  it('two equal befores change the first two occurrences, one each; one no longer found is skipped', () => {
    const s = { before: 'teh', after: 'the', why: '' };
    expect(apply_suggestions('<p>teh a</p><p>teh b teh c</p>', [s, s])).toBe('<p>the a</p><p>the b teh c</p>');
    expect(apply_suggestions('<p>teh</p>', [s, s])).toBe('<p>the</p>');
  });
  it('headings and the apply button', () => {
    expect([found_heading(1, 'Ava', false), found_heading(3, 'Ava', false), found_heading(1, 'Ava', true), found_heading(2, 'Ava', true)]).toStrictEqual([
      '✦ Ava found 1 thing',
      '✦ Ava found 3 things',
      '✦ 1 suggestion in your voice',
      '✦ 2 suggestions in your voice',
    ]);
    expect(spotted_text(1, 'Ava')).toBe("Ava spotted something but they sit across formatting, so he can't patch them safely. Worth a read yourself.");
    expect(spotted_text(3, 'Ava').startsWith('Ava spotted 3 things but')).toBe(true);
    expect([apply_label(1, 1), apply_label(3, 3), apply_label(3, 2)]).toStrictEqual(['Apply it', 'Apply all', 'Apply 2']);
    expect([by_hand_heading(1), by_hand_heading(2)]).toStrictEqual(['1 more needs your hand', '2 more need your hand']);
  });
});
