import { describe, expect, it } from 'vitest';
import type { SignatureDto } from '../src/bridge/records';
import { add_typed, fresh_suggestions, in_open_quote, is_valid_address, person_text, recipient_addresses, recipient_set, split_list } from '../src/compose/addresses';
import { forward_quote, forward_subject, reply_all_candidates, reply_prefill, reply_quote, reply_subject, resolve_name, thread_text } from '../src/compose/modes';
import { open_drafts_text, slot_keys, with_draft_key } from '../src/compose/prefill';
import { local_input_value, parse_local, schedule_presets } from '../src/compose/schedule';
import { choose_signature, ends_with_signature, ensure_signature, replace_signature } from '../src/compose/signatures';
import { has_content, snapshot, type WindowContent } from '../src/compose/snapshot';
import { decoded_size, html_to_plain, own_text, plain_to_html, size_text } from '../src/compose/texts';
import { NOW, msg } from './mail_fixture';

describe('recipients', () => {
  it('a list of named people reads back as the same entries, and a comma inside quotes is typed', () => {
    const people = [
      { name: 'Doe, John', email: 'doe@x.co' },
      { name: 'Ann', email: 'ann@x.co' },
      { name: '', email: 'bo@x.co' },
    ];
    const entries = split_list(people.map(person_text).join(', '));
    expect(entries).toEqual(['"Doe, John" <doe@x.co>', 'Ann <ann@x.co>', 'bo@x.co']);
    expect(entries.every(is_valid_address)).toBe(true);
    expect(recipient_addresses(entries.join(', '))).toEqual(['doe@x.co', 'ann@x.co', 'bo@x.co']);
    expect([in_open_quote('"Doe'), in_open_quote('"Doe, John"'), in_open_quote('Doe')]).toEqual([true, false, false]);
  });

  it.each([
    ['a@x.co;b@x.co,a@x.co', [], ['a@x.co', 'b@x.co']],
    ['a@x.co,,, ', [], ['a@x.co']],
    ['A@X.co\nc@x.co;;', ['a@x.co'], ['a@x.co', 'c@x.co']],
    [' ann <ann@x.co>,; ', [], ['ann <ann@x.co>']],
    ['"Doe, John" <doe@x.co>; b@x.co', [], ['"Doe, John" <doe@x.co>', 'b@x.co']],
    ['"Shop \\"North, East\\"" <n@x.co>,c@x.co', [], ['"Shop \\"North, East\\"" <n@x.co>', 'c@x.co']],
  ])('%j added to %j', (text, items, want) => {
    expect(add_typed(items, text)).toEqual(want);
  });

  it('suggestion texts and people already present', () => {
    expect(person_text({ name: 'Ann', email: 'ann@x.co' })).toBe('Ann <ann@x.co>');
    expect(person_text({ name: '', email: 'ann@x.co' })).toBe('ann@x.co');
    expect(person_text({ name: 'ann@x.co', email: 'ann@x.co' })).toBe('ann@x.co');
    expect(person_text({ name: 'Doe, John', email: 'doe@x.co' })).toBe('"Doe, John" <doe@x.co>');
    expect(person_text({ name: 'Shop "North"; East', email: 'n@x.co' })).toBe('"Shop \\"North\\"; East" <n@x.co>');
    const people = [
      { name: 'Ann', email: 'ann@x.co' },
      { name: 'Bo', email: 'bo@x.co' },
    ];
    expect(fresh_suggestions(people, ['Someone <ANN@x.co>'])).toEqual([people[1]]);
    expect(fresh_suggestions(people, ['BO@X.CO'])).toEqual([people[0]]);
    const many = Array.from({ length: 12 }, (_, i) => ({ name: '', email: `p${i}@x.co` }));
    expect(fresh_suggestions(many, [])).toHaveLength(8);
  });

  it.each([
    ['Ann <ann@x.co>', true],
    ['Name <a@b.c', true],
    ['  a@b.c  ', true],
    ['ann@', false],
    ['@x.y', false],
    ['a@b', false],
    ['a@.b', false],
    ['a b@x.y', false],
    ['a@b.', false],
    ['', false],
  ])('address test %j → %s', (text, ok) => {
    expect(is_valid_address(text)).toBe(ok);
  });

  it('the recipient set takes To and Cc, inner addresses, lower-case', () => {
    expect([...recipient_set('Ann <ANN@x.co>; bo@x.co\n', 'c@x.co, ,')]).toEqual(['ann@x.co', 'bo@x.co', 'c@x.co']);
  });
});

const sig = (over: Partial<SignatureDto>): SignatureDto => ({ id: 1, account_id: null, lang: 'en', name: '', html: '', is_default: false, ...over });

describe('signatures', () => {
  it.each([
    ['own in the language before a shared one', [sig({ html: 'shared-en' }), sig({ account_id: 2, lang: 'fr', html: 'own-fr' })], 2, 'own-fr'],
    ['the shared one for another account', [sig({ html: 'shared-en' }), sig({ account_id: 2, lang: 'fr', html: 'own-fr' })], 1, 'shared-en'],
    ['own English first', [sig({ account_id: 1, lang: 'fr', html: 'fr' }), sig({ account_id: 1, html: 'en' })], 1, 'en'],
    ['another account’s English one', [sig({ account_id: 1, lang: 'fr', html: 'fr1' }), sig({ account_id: 1, html: 'en1' })], 2, 'en1'],
    ['another account’s first one', [sig({ account_id: 1, lang: 'fr', html: 'fr1' })], 2, 'fr1'],
    ['none', [], 1, ''],
  ])('choice: %s', (_, list, account, want) => {
    expect(choose_signature(list, account)).toBe(want);
  });

  it('replacing swaps in place, removes, and goes before the quote or at the end', () => {
    const body = '<p>hi</p><br><br><div data-tvsig="1">Old</div><div data-tvquote="1">q<div data-tvsig="1">theirs</div></div>';
    expect(replace_signature(body, 'New')).toBe('<p>hi</p><br><br><div data-tvsig="1">New</div><div data-tvquote="1">q<div data-tvsig="1">theirs</div></div>');
    expect(replace_signature(body, '')).toBe('<p>hi</p><br><br><div data-tvquote="1">q<div data-tvsig="1">theirs</div></div>');
    expect(replace_signature('<p>hi</p><div data-tvquote="1">q</div>', 'S')).toBe('<p>hi</p><div data-tvsig="1">S</div><br><br><div data-tvquote="1">q</div>');
    expect(replace_signature('<p>hi</p>', 'S')).toBe('<p>hi</p><br><br><div data-tvsig="1">S</div>');
    expect(replace_signature('<p>hi</p>', '')).toBe('<p>hi</p>');
  });

  it('ensuring leaves a signed body alone', () => {
    expect(ensure_signature('<p>Thanks</p><p>Ann Baker</p>', 'Ann Baker<br>Baker &amp; Co')).toBe('<p>Thanks</p><p>Ann Baker</p>');
    expect(ensure_signature('<p>x</p><div data-tvsig="1">S</div>', 'Other')).toBe('<p>x</p><div data-tvsig="1">S</div>');
    expect(ensure_signature('<p>x</p>', '')).toBe('<p>x</p>');
    expect(ensure_signature('<p>x</p>', 'Ann Baker')).toBe('<p>x</p><br><br><div data-tvsig="1">Ann Baker</div>');
  });

  it.each([
    ['first line exact', '<p>Thanks</p><p>Ann  BAKER</p>', 'Ann Baker<br>Head baker', true],
    ['first line and a comma', 'Best<br>Ann Baker, Baker &amp; Co', 'Ann Baker<br>x', true],
    ['first line and more words', 'Best<br>Ann Baker here', 'Ann Baker<br>x', true],
    ['first line glued to a word', 'Best<br>Ann Bakerson', 'Ann Baker<br>x', false],
    ['two lines inside', 'Best<br>- Head baker - +44 1 / tel 0123 -', 'Ann Baker<br>Head baker<br>tel 0123', true],
    ['one line inside only', 'Best<br>as Head baker said', 'Ann Baker<br>Head baker<br>tel 0123', false],
    ['short lines ignored', 'Best<br>AB', 'AB<br>x', false],
    ['cut at data-tvquote', 'Hi<div data-tvquote="1">Ann Baker</div>', 'Ann Baker', false],
    ['cut at gmail_quote', 'Hi<div class="gmail_quote">Ann Baker</div>', 'Ann Baker', false],
    ['cut at divRplyFwdMsg', 'Hi<div id="divRplyFwdMsg">Ann Baker</div>', 'Ann Baker', false],
    ['cut at blockquote', 'Hi<blockquote>Ann Baker</blockquote>', 'Ann Baker', false],
    ['only the last six lines', 'Ann Baker<br>1<br>2<br>3<br>4<br>5<br>6', 'Ann Baker', false],
  ])('ends with the signature: %s', (_, body, s, want) => {
    expect(ends_with_signature(body, s)).toBe(want);
  });
});

describe('texts', () => {
  it('plain text of a body', () => {
    expect(html_to_plain('<p>a&nbsp;b</p><div>c &amp; d<br/>e</div><table><tr><td>1</td><th>2</th></tr></table><li>x</li>')).toBe(
      'a b\nc & d\ne\n1\t2\t\nx',
    );
    expect(html_to_plain('<h3>T</h3><span>x</span>  ')).toBe('T\nx');
  });

  it.each([
    ['what the editor writes for typed signs', '<div>1 &lt; 2 &amp; 3 &gt; 0</div>', '1 < 2 & 3 > 0'],
    ['quotes and apostrophes', '<p>&quot;Yes&quot; it&#39;s &apos;fine&apos;</p>', '"Yes" it\'s \'fine\''],
    ['named, decimal and hexadecimal references', 'caf&eacute; &euro;5 &#8364;6 &#x20AC;7', 'café €5 €6 €7'],
    ['an encoded reference stays one decode deep', '&amp;lt;b&amp;gt;', '&lt;b&gt;'],
    ['a lone less-than stays text', 'a < b', 'a < b'],
  ])('plain text decodes every reference: %s', (_, html, want) => {
    expect(html_to_plain(html)).toBe(want);
  });

  it('own text leaves out the signature and the quote', () => {
    expect(own_text('<p>Hello there</p><br><br><div data-tvsig="1">Ann</div><div data-tvquote="1">On Mon, Bo wrote:</div>')).toBe('Hello there');
    expect(own_text('<div data-tvsig="1">Ann</div>')).toBe('');
  });

  it.each([
    ['see https://x.y/a).', 'see <a href="https://x.y/a">https://x.y/a</a>).'],
    ['a\r\nb\nc  \n', 'a<br>b<br>c'],
    ['<b> & HTTP://X.Y?q="1"', '&lt;b&gt; &amp; <a href="HTTP://X.Y?q=">HTTP://X.Y?q=</a>"1"'],
    ['xhttps://no', 'xhttps://no'],
  ])('plain to HTML %j', (text, want) => {
    expect(plain_to_html(text)).toBe(want);
  });

  it('sizes', () => {
    expect(decoded_size('AAAA')).toBe(3);
    expect(decoded_size('AAAAA')).toBe(3);
    expect(size_text(2_500_000)).toBe('2.5 MB');
    expect(size_text(1_000_000)).toBe('977 KB');
    expect(size_text(300)).toBe('1 KB');
    expect(size_text(0)).toBe('1 KB');
  });
});

describe('modes', () => {
  const own = new Set(['me@work.test', 'alias@work.test']);
  const m = msg({ subject: 'Price list', body_text: 'line <1>\nline & 2', name: 'Ada <Lovelace>', cc: 'Bo <bo@x.co>, ME@work.test' });

  it('reply prefill and target', () => {
    const { prefill, target } = reply_prefill('reply', { message: m, thread: [], account_id: 1, signature: 'Sig', own, now_ms: NOW });
    expect(target).toEqual({ account_id: 1, folder: 'INBOX', uid: 1 });
    expect(prefill).toMatchObject({ accountId: 1, to: 'ada@example.test', subject: 'Re: Price list', inReplyTo: '<m1@test>', replyAllCc: ['bo@x.co'] });
    expect(prefill.html).toBe(
      '<br><br><div data-tvsig="1">Sig</div><br><br><div data-tvquote="1" style="color:#6B6B72;border-left:2px solid #ECECEF;padding-left:12px">' +
        'On 11:59 AM, Ada &lt;Lovelace&gt; wrote:<br><br><div dir="auto">line &lt;1><br>line &amp; 2</div></div>',
    );
    const all = reply_prefill('reply_all', { message: m, thread: [], account_id: 1, signature: '', own, now_ms: NOW }).prefill;
    expect(all.cc).toBe('bo@x.co');
    expect(all.replyAllCc).toBeUndefined();
    expect(reply_prefill('draft', { message: msg({ message_id: ' ' }), thread: [], account_id: 1, signature: '', own, now_ms: NOW }).prefill).toMatchObject({
      inReplyTo: null,
      autoDraftReply: true,
    });
  });

  it('forward prefill has no target and keeps "FW:"', () => {
    const { prefill, target } = reply_prefill('forward', { message: msg({ subject: 'FW: x' }), thread: [], account_id: 1, signature: '', own, now_ms: NOW });
    expect(target).toBeNull();
    expect(prefill.subject).toBe('FW: x');
    expect(prefill.to).toBeUndefined();
  });

  it.each([
    ['x', 'Re: x', 'Fwd: x'],
    ['RE: x', 'RE: x', 'Fwd: RE: x'],
    ['fwd: x', 'Re: fwd: x', 'fwd: x'],
    ['Fw: x', 'Re: Fw: x', 'Fw: x'],
  ])('subjects of %j', (s, re, fwd) => {
    expect(reply_subject(s)).toBe(re);
    expect(forward_subject(s)).toBe(fwd);
  });

  it.each([
    ['today', NOW / 1000 - 3600, 'On 11:00 AM,'],
    ['this week', NOW / 1000 - 3 * 86400, 'On Mon,'],
    ['older', NOW / 1000 - 30 * 86400, 'On Dec 16,'],
  ])('quote date %s', (_, ts, want) => {
    expect(reply_quote(msg({ date_ts: ts, body_text: 'b' }), NOW)).toContain(want);
  });

  it('no quote for an empty body; the forward names To only when there is one', () => {
    expect(reply_quote(msg({ body_text: '', body_html: null }), NOW)).toBe('');
    expect(forward_quote(msg({ to_addrs: '', body_text: 'b' }), NOW)).toBe(
      '<div data-tvquote="1"><br><br>---------- Forwarded message ----------<br>From: Ada Lovelace &lt;ada@example.test&gt;<br>Date: 11:59 AM<br>Subject: Hello<br><br><div dir="auto">b</div></div>',
    );
    expect(forward_quote(msg({ to_addrs: 'a <a@x.co>', body_text: 'b' }), NOW)).toContain('Subject: Hello<br>To: a &lt;a@x.co&gt;<br><br><div dir="auto">b</div>');
  });

  it('a quoted HTML body holds its remote images', () => {
    const q = reply_quote(msg({ body_html: '<img src="https://t.test/p.gif"><div style="background:url(https://t.test/b.png)">x</div>' }), NOW);
    expect(q).toContain('data-blocked-src="https://t.test/p.gif"');
    expect(q).not.toMatch(/ src=/);
    expect(q).toContain('data-blocked-style="background:url(https://t.test/b.png)"');
  });

  it('reply-all candidates', () => {
    const x = msg({ from_addr: 'Ada@example.test', to_addrs: 'me@work.test, Bo <BO@x.co>, nobody, ada@example.test', cc: 'alias@work.test, bo@x.co, c@x.co' });
    expect(reply_all_candidates(x, own)).toEqual(['bo@x.co', 'c@x.co']);
  });

  it('thread text, oldest first, the message always in it', () => {
    const a = msg({ id: 1, date_ts: NOW / 1000 - 7200, body_text: ' first ', name: '' });
    const b = msg({ id: 2, date_ts: NOW / 1000 - 60, body_html: '<p>second</p>  <p>line</p>', subject: 'Re: Hello' });
    expect(thread_text(b, [a], NOW)).toBe(
      'From: ada@example.test\nSubject: Hello\nDate: 10:00 AM\n\nfirst\n\n———\n\nFrom: Ada Lovelace\nSubject: Re: Hello\nDate: 11:59 AM\n\nsecond line',
    );
    expect(thread_text(msg({ snippet: 'snip' }), [], NOW)).toContain('\n\nsnip');
  });

  it.each([
    ['one match', [{ name: 'Ann Baker', email: 'ann@x.co' }], { to: 'Ann Baker <ann@x.co>', resolvedRecipients: [{ name: 'Ann Baker', email: 'ann@x.co' }] }],
    ['seven → six choices', Array.from({ length: 7 }, (_, i) => ({ name: `Ann ${i}`, email: `a${i}@x.co` })), { to: '', choiceName: 'ann' }],
    ['none', [{ name: 'Bo', email: 'bo@x.co' }], { to: '', unresolvedName: 'ann' }],
    ['failed search', null, { to: '', unresolvedName: 'ann' }],
  ])('name to address: %s', (_, found, want) => {
    const got = resolve_name('ann', found);
    expect(got).toMatchObject(want);
    expect(got.recipientChoices?.length ?? 0).toBe('choiceName' in want ? 6 : 0);
  });

  it('keys and the open-drafts text', () => {
    expect(slot_keys(4, { account_id: 1, folder: 'INBOX', uid: 9 })).toEqual(['d4', 'r1:INBOX:9']);
    expect(slot_keys(null, null)).toEqual([]);
    expect(with_draft_key(['d4', 'r1:INBOX:9'], 7)).toEqual(['d7', 'r1:INBOX:9']);
    expect(with_draft_key(['d4'], null)).toEqual([]);
    expect(open_drafts_text([10, 2, 3])).toBe('2,3,10');
  });
});

describe('autosave and sending', () => {
  const w = (over: Partial<WindowContent> = {}): WindowContent => ({ account_id: 1, to: [], cc: [], bcc: [], subject: '', html: '', attachments: [], ...over });
  it.each([
    ['empty', w(), false, false],
    ['a reply with only a subject', w({ subject: 'Re: x', to: ['a@x.co'] }), true, false],
    ['a new message with a subject', w({ subject: 'x' }), false, true],
    ['a reply with its signature and quote only', w({ html: '<div data-tvsig="1">S</div><div data-tvquote="1">Q</div>' }), true, false],
    ['a reply with text', w({ html: 'hi<div data-tvsig="1">S</div>' }), true, true],
    ['an attachment', w({ attachments: [{ filename: 'a', mime: 'x', data_b64: '' }] }), true, true],
  ])('content: %s', (_, content, reply, want) => {
    expect(has_content(content, reply)).toBe(want);
  });

  it('the snapshot stands for attachments by name and length', () => {
    expect(snapshot(w({ attachments: [{ filename: 'a.pdf', mime: 'x', data_b64: 'QUJD' }] }))).toBe('[1,[],[],[],"","",["a.pdf:4"]]');
  });

  it.each([
    ['Thursday noon', Date.UTC(2026, 0, 15, 12), ['In 1 hour', 'This evening, 6 PM', 'Tomorrow, 8 AM', 'Monday, 8 AM'], Date.UTC(2026, 0, 19, 8)],
    ['after six', Date.UTC(2026, 0, 15, 18, 30), ['In 1 hour', 'Tomorrow, 8 AM', 'Monday, 8 AM'], Date.UTC(2026, 0, 19, 8)],
    ['a Monday', Date.UTC(2026, 0, 19, 7), ['In 1 hour', 'This evening, 6 PM', 'Tomorrow, 8 AM', 'Monday, 8 AM'], Date.UTC(2026, 0, 26, 8)],
  ])('presets on %s', (_, now, labels, monday) => {
    const p = schedule_presets(now);
    expect(p.map((x) => x.label)).toEqual(labels);
    expect(p.at(-1)!.at_ms).toBe(monday);
  });

  it('custom times', () => {
    expect(local_input_value(Date.UTC(2026, 0, 5, 7, 3) / 1000)).toBe('2026-01-05T07:03');
    expect(parse_local('2026-01-05T07:03')).toBe(Date.UTC(2026, 0, 5, 7, 3));
    expect(parse_local('tomorrow')).toBeNull();
    expect(parse_local('2026-02-30T07:03')).toBeNull();
  });
});
