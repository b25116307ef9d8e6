// The compose window in the real window against the test Dovecot and its SMTP relay: a reply to
// a seeded HTML mail whose quoted images load nothing until asked, autosaved, minimised and
// restored, sent, undone and sent again; the relay's delivery, Dovecot's Sent copy and the
// answered flags show it. WebKit's own editing markup keeps the quote and signature markers, a
// quoted fixed block stays inside the editing area, a PDF chip previews in a frame of the page's
// own object URL where WebKit's viewer draws its first page, and "In 1 hour" leaves an outbox row.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import * as kit from './kit.mjs';
import { add_account_by_bridge, call, click, click_free, into_frame, present, reload, run, start_desk, start_test_servers, stop_desk, text_of, to_top_frame, until, wd } from './kit.mjs';

let servers;
let images;
let IMG = '';
const requests = [];
const hits = (prefix) => requests.filter((p) => p.startsWith(prefix)).length;
const W3C = 'element-6066-11e4-a52e-4f735466cecf';

/** A seeded mail: its headers, then the body of `type`. */
const seeded_mail = (n, subject, type, body) =>
  [
    `From: Buyer ${n} <buyer${n}@shop.test>`,
    'To: alice@example.test',
    `Subject: ${subject}`,
    `Message-ID: <compose-${n}@shop.test>`,
    `Date: Tue, 15 Dec 2026 ${String(n).padStart(2, '0')}:00:00 +0000`,
    'MIME-Version: 1.0',
    `Content-Type: ${type}`,
    '',
    body,
    '',
  ].join('\r\n');
const seeded = (n, subject, html) => seeded_mail(n, subject, 'text/html; charset=utf-8', html);

/** A mail whose text comes with a PDF attached. */
const with_attachment = (n, subject) =>
  seeded_mail(
    n,
    subject,
    'multipart/mixed; boundary="b1"',
    [
      '--b1',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Our prices are attached.',
      '--b1',
      'Content-Type: application/pdf; name="prices.pdf"',
      'Content-Disposition: attachment; filename="prices.pdf"',
      'Content-Transfer-Encoding: base64',
      '',
      Buffer.from('%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n').toString('base64'),
      '--b1--',
    ].join('\r\n'),
  );

const element = async (selector) => (await wd('POST', `/session/${kit.session}/element`, { using: 'css selector', value: selector }))[W3C];
const send_keys = async (selector, text) => wd('POST', `/session/${kit.session}/element/${await element(selector)}/value`, { text });
const js_click = (selector) => run('document.querySelector(arguments[0]).click()', [selector]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const key_actions = (list) =>
  wd('POST', `/session/${kit.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: list }] }).then(() =>
    wd('DELETE', `/session/${kit.session}/actions`),
  );
/** Ctrl and one letter, as the user presses them. */
const chord = (letter) =>
  key_actions([
    { type: 'keyDown', value: '\uE009' },
    { type: 'keyDown', value: letter },
    { type: 'keyUp', value: letter },
    { type: 'keyUp', value: '\uE009' },
  ]);
const keys = (text) => key_actions([...text].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]));
/** Selects the first text of the editing area holding `word`. */
const select_word = (word) =>
  run(
    'const a = document.querySelector("section.cw .rte-area"); const w = document.createTreeWalker(a, NodeFilter.SHOW_TEXT);' +
      'let n; while ((n = w.nextNode()) && !n.data.includes(arguments[0])); const at = n.data.indexOf(arguments[0]);' +
      'const r = document.createRange(); r.setStart(n, at); r.setEnd(n, at + arguments[0].length);' +
      'a.focus(); const s = getSelection(); s.removeAllRanges(); s.addRange(r);',
    [word],
  );

before(async () => {
  images = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/gif' });
    res.end(Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'));
  });
  await new Promise((r) => images.listen(0, '127.0.0.1', r));
  IMG = `http://127.0.0.1:${images.address().port}`;
  servers = await start_test_servers(['--smtp']);
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: seeded(1, 'Spring order', `<p>Please confirm the order.</p><img src="${IMG}/q/pixel.png"><div style="background:url(${IMG}/q/bg.png)">Terms</div>`),
  });
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: seeded(2, 'Overlay', '<p>Look</p><div id="fixed" style="position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:99999;background:red">cover</div>'),
  });
  await servers.request({ op: 'save', folder: 'INBOX', message: seeded(3, 'Price list', `<p>Prices</p><img src="${IMG}/p/prices.png">`) });
  // Style images behind CSS escapes, which a pattern over the raw text does not see.
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: seeded(
      4,
      'Escaped tracker',
      `<p>Tracked</p><div style="background-image:\\75 rl(${IMG}/e/one.png);width:40px;height:20px">a</div>` +
        `<div style="background:u\\72l(${IMG}/e/two.png);width:40px;height:20px">b</div><img src="${IMG}/e/plain.png">`,
    ),
  });
  await servers.request({ op: 'save', folder: 'INBOX', message: with_attachment(5, 'Price sheet') });
  // Only SVG attributes and escaped CSS name the sender's server here.
  const svg = [
    `<rect width="9" height="9" mask="url(${IMG}/v/mask.svg#m)"/>`,
    `<rect width="9" height="9" fill="url(${IMG}/v/fill.svg#g)"/>`,
    `<rect width="9" height="9" filter="url(${IMG}/v/filter.svg#f)"/>`,
    `<rect width="9" height="9" clip-path="url(${IMG}/v/clip.svg#c)"/>`,
    `<path d="M0 0L9 9" marker-start="url(${IMG}/v/marker.svg#k)"/>`,
    `<use href="${IMG}/v/use.svg#u"/>`,
    `<image width="9" height="9" href="${IMG}/v/image.png"/>`,
  ].join('');
  await servers.request({
    op: 'save',
    folder: 'INBOX',
    message: seeded(6, 'Vector tracker', `<p>Vectors</p><svg width="40" height="40">${svg}</svg><div style="background:\\75 rl(${IMG}/v/escaped.png)">c</div>`),
  });
  await start_desk({ trust_anchor: servers.ca_file });
});

after(async () => {
  await stop_desk();
  await servers?.stop();
  await new Promise((r) => images?.close(r) ?? r());
});

const row_of = (subject) =>
  run(
    'const r = [...document.querySelectorAll(".mrow")].find((x) => x.querySelector(".mrow-subj-text")?.textContent === arguments[0]);' +
      'return r ? r.dataset.id : null;',
    [subject],
  );
async function open_reply(subject) {
  const id = await until(`the row "${subject}"`, () => row_of(subject), 60_000);
  await click_free(`.mrow[data-id="${id}"]`);
  await until('the reader', () => present(`.reader[data-message-id="${id}"]`));
  await click_free('button[title="Reply"]');
  await until('the reply window', () => present('section.cw .rte-area'));
  // The quoted original waits in a frame of its own until its images are shown.
  await until('the quote beside the editor', () => present('section.cw .cw-quote iframe'));
}
const toast_text = () => text_of('[role="status"].toast .toast-text');

test('a reply is written, saved, undone and sent; the relay, Sent and the flags show it', async () => {
  const account = await add_account_by_bridge(servers);
  await call('sync_account', { accountId: account, folder: 'INBOX' });
  await reload();
  await until('the sidebar', () => present('.sidebar'), 60_000);
  await click_free('[data-view="mail"]');
  await open_reply('Spring order');
  assert.equal(await present('section.cw .cw-images'), true);

  await click('section.cw .rte-area');
  await run('const a = document.querySelector("section.cw .rte-area"); const r = document.createRange(); r.setStart(a, 0); r.collapse(true); const s = getSelection(); s.removeAllRanges(); s.addRange(r);');
  await send_keys('section.cw .rte-area', 'Confirmed, thank you.');
  await until('the autosave', async () => (await text_of('section.cw .cw-saved')) === 'Draft saved ✓', 15_000);
  await click('section.cw button[aria-label="Minimize"]');
  await until('the bar', () => present('[aria-label="Minimized message"]'));
  await click('[aria-label="Minimized message"] .cw-bar-open');
  await until('the window back', () => present('section.cw .rte-area'));
  assert.equal(hits('/q/'), 0);
  const drafts = await call('list_drafts');
  assert.equal(drafts.length, 1);

  await click('section.cw .cw-send-btn');
  await until('the undo toast', async () => (await toast_text()) === 'Sending…');
  await click('[role="status"].toast .toast-action');
  await until('the window reopened', () => present('section.cw .rte-area'));
  assert.match(await text_of('section.cw .rte-area'), /^Confirmed, thank you\./);

  await click('section.cw .cw-send-btn');
  await until('the sent toast', async () => (await toast_text()) === 'Message sent ✓', 40_000);
  assert.equal(hits('/q/'), 0);
  const { deliveries } = await until('the delivery', async () => {
    const d = await servers.request({ op: 'deliveries' });
    return d.deliveries.length ? d : null;
  });
  const mail = deliveries[0].message;
  assert.match(mail, /^In-Reply-To: <compose-1@shop\.test>/m);
  assert.match(mail.replace(/=\r?\n/g, ''), new RegExp(`src=(3D)?"${IMG.replace(/[.:/]/g, (c) => '\\' + c)}/q/pixel\\.png"`));
  assert.match(mail, /Confirmed, thank you\./);
  await until('the Sent copy', async () => (await servers.request({ op: 'uids', folder: 'Sent' })).uids.length === 1, 30_000);
  const [uid] = (await servers.request({ op: 'uids', folder: 'INBOX', query: 'SUBJECT Spring' })).uids;
  await until('the answered flags', async () => {
    const { flags } = await servers.request({ op: 'flags', folder: 'INBOX', uid });
    return flags.includes('\\Answered') && flags.includes('\\Seen');
  });
  await until('the draft gone', async () => (await call('list_drafts')).length === 0);

  await click_free('[data-view="sent"]');
  await until('the Sent view row', () => run('return [...document.querySelectorAll(".mrow")].some((r) => /Re: Spring order/.test(r.textContent))'), 40_000);
});

test('a quoted fixed block stays inside its quote; "Show images" brings the requests', async () => {
  await click_free('[data-view="mail"]');
  await open_reply('Overlay');
  const inside = await run(
    'const q = document.querySelector("section.cw .cw-quote iframe"); const a = q.getBoundingClientRect();' +
      'const f = q.contentDocument.querySelector("#fixed").getBoundingClientRect();' +
      'return getComputedStyle(q.contentDocument.querySelector("#fixed")).position !== "fixed" && f.width <= a.width + 1 &&' +
      '  document.elementFromPoint(5, 5)?.closest(".cw-quote") === null;',
  );
  assert.equal(inside, true);
  const send = await run('const b = document.querySelector("section.cw .cw-send-btn").getBoundingClientRect(); return document.elementFromPoint(b.left + 4, b.top + 4)?.closest(".cw-send-btn") != null;');
  assert.equal(send, true);
  await click('section.cw header .cw-x');
  await until('closed', async () => !(await present('section.cw')));

  await open_reply('Price list');
  await sleep(1000);
  assert.equal(hits('/p/'), 0);
  await click('section.cw .cw-images button');
  await until('the quoted image request', () => hits('/p/') > 0, 15_000);
  await run('window.confirm = () => true; document.querySelector("section.cw .cw-discard").click()');
});

test('a mail naming its server only through SVG attributes and escaped CSS loads nothing in the reader, a reply or a forward', async () => {
  let marks = 0;
  // The end of a step: a marker picture the page asks for after it, seen by the same server.
  const quiet = async (step) => {
    const mark = `/mark/${++marks}.png`;
    await run('new Image().src = arguments[0];', [IMG + mark]);
    await until(`the marker after ${step}`, () => requests.includes(mark));
    assert.equal(hits('/v/'), 0, step);
  };
  await run('window.confirm = () => true; document.querySelectorAll("section.cw .cw-discard").forEach((b) => b.click())');
  await until('no window left', async () => !(await present('section.cw')));
  await open_reply('Vector tracker');
  assert.equal(await present('section.cw .cw-images'), true);
  await quiet('the reply');
  await click('section.cw header .cw-x');
  await until('closed', async () => !(await present('section.cw')));
  await click_free('button[title="Forward"]');
  await until('the forward window', () => present('section.cw .cw-quote iframe'));
  assert.equal(await present('section.cw .cw-images'), true);
  await quiet('the forward');
  await run('window.confirm = () => true; document.querySelectorAll("section.cw .cw-discard").forEach((b) => b.click())');
});

test('WebKit editing: bold, font and size markup, the markers through typing, a paste and source mode; a PDF attached through the file input previews from an object URL of the page, its first page drawn; In 1 hour fills the outbox', async () => {
  await run('window.confirm = () => true; document.querySelectorAll("section.cw .cw-discard").forEach((b) => b.click())');
  await until('no window left', async () => !(await present('section.cw')));
  await click_free('button.compose');
  await until('the window', () => present('section.cw .rte-area'));
  await run(
    'const a = document.querySelector("section.cw .rte-area"); a.focus();' +
      'document.execCommand("insertHTML", false, "<p>plain</p><div data-tvsig=\\"1\\">Anna Mill</div><div data-tvquote=\\"1\\">quoted</div>");',
  );
  await run('const a = document.querySelector("section.cw .rte-area"); const r = document.createRange(); r.selectNodeContents(a.querySelector("p")); const s = getSelection(); s.removeAllRanges(); s.addRange(r);');
  await js_click('section.cw button[title="Bold"]');
  const area_html = () => run('return document.querySelector("section.cw .rte-area").innerHTML');
  assert.match(await area_html(), /<b>plain<\/b>/);
  // The font and size lists: WebKit writes them as <font> elements around the selection.
  for (const [title, choice] of [['Font', 'Serif'], ['Text size', 'Large']]) {
    await select_word('plain');
    await run(
      'const s = document.querySelector(`section.cw select[title="${arguments[0]}"]`); s.value = arguments[1];' +
        's.dispatchEvent(new Event("change", { bubbles: true }));',
      [title, choice],
    );
  }
  const styled = await area_html();
  assert.match(styled, /<font [^>]*face="Georgia, serif"/);
  assert.match(styled, /<font [^>]*size="4"/);

  // Typing and a paste through the window's own clipboard keep the quote and signature markers.
  await select_word('plain');
  await chord('c');
  await run(
    'const a = document.querySelector("section.cw .rte-area"); const r = document.createRange();' +
      'r.selectNodeContents(a.querySelector("p")); r.collapse(false); const s = getSelection(); s.removeAllRanges(); s.addRange(r);',
  );
  await keys(' typed ');
  await chord('v');
  await until('the pasted word', async () => ((await run('return document.querySelector("section.cw .rte-area p").textContent')) ?? '').match(/plain/g)?.length === 2);
  const pasted = await area_html();
  assert.match(pasted, /plain typed(&nbsp;| )<\/font><\/b><b>plain<\/b>/);
  assert.match(pasted, /<div data-tvquote="1">quoted<\/div>/);
  assert.match(pasted, /<div data-tvsig="1">Anna Mill<\/div>/);
  // Typed at the end of the signature itself, the words stay inside its block.
  await run(
    'const a = document.querySelector("section.cw .rte-area"); const r = document.createRange();' +
      'r.selectNodeContents(a.querySelector("[data-tvsig]")); r.collapse(false); const s = getSelection(); s.removeAllRanges(); s.addRange(r);',
  );
  await keys(' Ltd');
  await until('the signature typed into', async () => /<div data-tvsig="1">Anna Mill Ltd<\/div>/.test(await area_html()));
  await js_click('section.cw button[title^="Paste or edit the HTML"]');
  const source = await run('return document.querySelector("section.cw .rte-text").value');
  assert.match(source, /data-tvquote="1"/);
  assert.match(source, /data-tvsig="1"/);
  await js_click('section.cw .rte-sourcebar button');
  const back = await area_html();
  assert.match(back, /<div data-tvquote="1">quoted<\/div>/);
  assert.match(back, /<div data-tvsig="1">Anna Mill Ltd<\/div>/);

  const pdf = Buffer.from(
    '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj ' +
      '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n',
  );
  const file = join(kit.home, 'terms.pdf');
  await writeFile(file, pdf);
  await run('document.querySelector("section.cw input[data-role=attach]").hidden = false');
  await send_keys('section.cw input[data-role=attach]', file);
  await until('the chip', () => present('section.cw .cw-chip'));
  await js_click('section.cw .cw-chip-name');
  await until('the preview frame', () => present('.cw-preview iframe.cw-pdf'));
  // The preview is an object URL of the page's own origin, which the window lets the frame load;
  // inside it WebKit's viewer draws the document's first page.
  assert.match(await run('return document.querySelector(".cw-preview iframe.cw-pdf").src'), /^blob:tavenodesk:\/\/app\//);
  await into_frame('.cw-preview iframe.cw-pdf');
  await until('the viewer frame', () => present('iframe[src^="webkit-pdfjs-viewer:"]'));
  await into_frame('iframe[src^="webkit-pdfjs-viewer:"]');
  await until('the first page drawn', () => present('#viewer .page[data-page-number="1"][data-loaded="true"] canvas'));
  await to_top_frame();
  await js_click('.cw-preview header button');

  await send_keys('section.cw #rcpt-to', 'buyer9@shop.test,');
  await js_click('section.cw .cw-sched');
  await run('[...document.querySelectorAll("section.cw [role=menuitem]")].find((b) => b.textContent.startsWith("In 1 hour")).click()');
  await until('the scheduled toast', async () => /^Scheduled for /.test((await toast_text()) ?? ''), 20_000);
  const rows = await call('list_outbox');
  assert.equal(rows.length, 1);
  await call('cancel_outbox', { id: rows[0].id });
  assert.equal((await call('list_outbox')).length, 0);
});

async function open_row(subject) {
  await click_free('[data-view="mail"]');
  const id = await until(`the row "${subject}"`, () => row_of(subject), 60_000);
  await click_free(`.mrow[data-id="${id}"]`);
  await until('the reader', () => present(`.reader[data-message-id="${id}"]`));
  return id;
}

test('style images behind CSS escapes and a plain image load nothing in the reader or the reply until "Show images"', async () => {
  const id = await open_row('Escaped tracker');
  // The frame's load event waits for every picture the message asked for: after it none is coming.
  await until('the message loaded in its frame', () =>
    run(
      'const d = document.querySelector(`.reader[data-message-id="${arguments[0]}"] iframe`)?.contentDocument;' +
        'return !!d && d.readyState === "complete" && d.body.textContent.includes("Tracked");',
      [id],
    ),
  );
  assert.equal(hits('/e/'), 0);
  await click_free('button[title="Reply"]');
  // The quoted original waits in a frame of its own until its images are shown.
  await until('the quote beside the editor', () => present('section.cw .cw-quote iframe'));
  assert.equal(await present('section.cw .cw-images'), true);
  // Styles resolved, nothing in the quote names a picture; a picture the page itself asks for
  // after that arrives behind anything the quote would have asked for.
  const pictures = await run(
    'return [...document.querySelectorAll("section.cw .rte-area [data-tvquote] *")]' +
      '.map((e) => getComputedStyle(e).backgroundImage).filter((b) => b !== "none");',
  );
  assert.deepEqual(pictures, []);
  await run('const i = new Image(); i.src = arguments[0] + "/after-reply/mark.gif"; document.body.append(i);', [IMG]);
  await until('the page\'s own picture', () => hits('/after-reply/') > 0, 15_000);
  assert.equal(hits('/e/'), 0);
  await click('section.cw .cw-images button');
  await until('the three held pictures asked for', () => ['/e/one.png', '/e/two.png', '/e/plain.png'].every((p) => requests.includes(p)), 15_000);
  await run('window.confirm = () => true; document.querySelector("section.cw .cw-discard").click()');
  await until('closed', async () => !(await present('section.cw')));
});

test('an untouched Forward of a mail with attachments saves no draft', async () => {
  const drafts = (await call('list_drafts')).length;
  await open_row('Price sheet');
  await click_free('button[title="Forward"]');
  await until('the forwarded attachment', () => present('section.cw .cw-chip'), 30_000);
  await js_click('section.cw header .cw-x');
  await until('closed', async () => !(await present('section.cw')));
  assert.equal((await call('list_drafts')).length, drafts);
});

test('the plain part of a typed "1 < 2 & 3 > 0" reaches the relay as typed', async () => {
  await click_free('button.compose');
  await until('the window', () => present('section.cw .rte-area'));
  await send_keys('section.cw #rcpt-to', 'buyer9@shop.test,');
  await send_keys('section.cw .cw-subject', 'Signs');
  await send_keys('section.cw .rte-area', '1 < 2 & 3 > 0');
  // WebKit keeps typed blanks as no-break spaces where a plain one would collapse.
  await until('the typed text', async () => (await text_of('section.cw .rte-area'))?.replace(/\u00a0/g, ' ') === '1 < 2 & 3 > 0');
  await click('section.cw .cw-send-btn');
  await until('the sent toast', async () => (await toast_text()) === 'Message sent ✓', 40_000);
  const mail = await until('the delivery', async () => {
    const { deliveries } = await servers.request({ op: 'deliveries' });
    return deliveries.map((d) => d.message).find((m) => /^Subject: Signs\r?$/m.test(m)) ?? null;
  });
  const part = mail.split(/\r?\n--[^\r\n]+\r?\n/).find((p) => /^Content-Type: text\/plain/im.test(p));
  assert.ok(part, mail);
  const [head, ...body] = part.split(/\r?\n\r?\n/);
  let text = body.join('\n\n');
  if (/quoted-printable/i.test(head))
    text = text.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
  else if (/base64/i.test(head)) text = Buffer.from(text, 'base64').toString('utf8');
  assert.equal(text.trim(), '1 < 2 & 3 > 0');
});

test('the page\'s policy blocked nothing the desk loads itself: fonts, pictures, the PDF preview and shown images', async () => {
  assert.deepEqual(await kit.log_lines(/CSP violation/), []);
});
