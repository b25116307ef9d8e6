// The mail screens in the real window against the test Dovecot: an inbox added through the
// dialog, a conversation shown as one row, HTML mail whose images wait for "Show images", flags and
// a move that Dovecot sees, a deep search for mail that reached the server after the first sync,
// a hostile message that loads and runs nothing, links that reach the system's handler and
// nowhere else, and list settings that outlast a reload.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import {
  add_inbox_in_window,
  click,
  click_button,
  click_free,
  opened_urls,
  present,
  reload,
  run,
  session,
  start_desk,
  start_test_servers,
  stop_desk,
  sync_of_load_ended,
  text_of,
  until,
  wd,
  x_click,
} from './kit.mjs';

let servers;
let images;
const requests = [];
const hits = (prefix) => requests.filter((p) => p.startsWith(prefix)).length;
let IMG = '';

const mail = ({ n, subject, html = null, text = 'Hello.', extra = [] }) =>
  [
    `From: Buyer ${n} <buyer${n}@shop.test>`,
    'To: alice@example.test',
    `Subject: ${subject}`,
    `Message-ID: <mail-${n}@shop.test>`,
    `Date: Tue, 15 Dec 2026 ${String(n).padStart(2, '0')}:00:00 +0000`,
    ...extra,
    'MIME-Version: 1.0',
    html ? 'Content-Type: text/html; charset=utf-8' : 'Content-Type: text/plain; charset=utf-8',
    '',
    html ?? text,
    '',
  ].join('\r\n');

const hostile = () =>
  [
    `<p>Hostile</p><img src="${IMG}/h/img.png"><img srcset="${IMG}/h/srcset.png 2x">`,
    `<table background="${IMG}/h/background.png"><tr><td style="background:url(${IMG}/h/url.png)">c</td>`,
    `<td style="background-image:image-set(url(${IMG}/h/set.png) 1x)">d</td></tr></table>`,
    `<svg width="10" height="10"><image href="${IMG}/h/svg.png" width="10" height="10"/>`,
    `<filter id="f"><feImage xlink:href="${IMG}/h/fe.png"/></filter></svg>`,
    `<video poster="${IMG}/h/poster.png"></video><link rel="stylesheet" href="${IMG}/h/link.css">`,
    `<meta http-equiv="refresh" content="0;url=${IMG}/h/refresh"><base href="${IMG}/h/base/">`,
    `<form action="${IMG}/h/form"><input name="q" value="x"><button>go</button></form>`,
    '<a id="js" href="javascript:window.parent.__pwned=1">js</a>',
    '<script>window.parent.__pwned = 1</script><img src="x" onerror="window.parent.__pwned=1">',
  ].join('');

const links = () =>
  [
    '<p><a id="web" href="https://shop.test/offer?id=7&amp;x=1">the offer</a></p>',
    '<p><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" usemap="#m" width="40" height="40">',
    '<map name="m"><area id="area" shape="rect" coords="0,0,40,40" href="https://shop.test/area"></map></p>',
    '<p><a id="file" href="file:///etc/passwd">file</a> <a id="ftp" href="ftp://shop.test/x">ftp</a>',
    ' <a id="app" href="tavenodesk://app/index.html#settings">app</a> <a id="middle" href="https://shop.test/middle">middle</a></p>',
  ].join('');

before(async () => {
  images = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/gif' });
    res.end(Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'));
  });
  await new Promise((r) => images.listen(0, '127.0.0.1', r));
  IMG = `http://127.0.0.1:${images.address().port}`;
  servers = await start_test_servers(['--smtp']);
  await servers.request({ op: 'create_folder', folder: 'Projects' });
  await servers.request({ op: 'create_folder', folder: 'Old orders' });
  const seeded = [
    mail({ n: 1, subject: 'Samples for spring', text: 'Could you send samples?' }),
    mail({ n: 2, subject: 'Re: Samples for spring', text: 'Sent them today.', extra: ['In-Reply-To: <mail-1@shop.test>', 'References: <mail-1@shop.test>'] }),
    mail({ n: 3, subject: 'Spring tasting', html: `<p>Tasting menu</p><img src="${IMG}/a/tasting.png">` }),
    mail({ n: 4, subject: 'Autumn list', html: `<p>Autumn</p><img src="${IMG}/b/autumn.png">` }),
    mail({ n: 5, subject: 'Hostile corpus', html: hostile() }),
    mail({ n: 6, subject: 'Links to follow', html: links() }),
    mail({ n: 7, subject: 'A long letter', html: Array.from({ length: 160 }, (_, i) => `<p>Paragraph ${i} of a long letter.</p>`).join('') }),
    mail({ n: 8, subject: 'Flag me', text: 'Flags.' }),
    mail({ n: 9, subject: 'Move me', text: 'To Projects.' }),
    mail({ n: 10, subject: 'Delete me', text: 'Gone.' }),
  ];
  for (const m of seeded) await servers.request({ op: 'save', folder: 'INBOX', message: m });
  await start_desk({ trust_anchor: servers.ca_file });
});

after(async () => {
  await stop_desk();
  await servers?.stop();
  await new Promise((r) => images?.close(r) ?? r());
});

/** A click that waits out an overlay still leaving (the dialog, a toast) instead of failing on it. */
const row_of = (subject) =>
  run(
    'const r = [...document.querySelectorAll(".mrow")].find((x) => x.querySelector(".mrow-subj-text")?.textContent === arguments[0]);' +
      'return r ? r.dataset.id : null;',
    [subject],
  );
async function open_row(subject) {
  const id = await until(`the row "${subject}"`, () => row_of(subject));
  await click_free(`.mrow[data-id="${id}"]`);
  await until(`the reader of "${subject}"`, () => present(`.reader[data-message-id="${id}"] iframe`));
  return id;
}
const frame_eval = (script, args = []) =>
  run(`const d = document.querySelector('.reader iframe')?.contentDocument; if (!d || !d.body) return null; ${script}`, args);
// The reader's frame holds the mail holding `text` and has loaded: every image it was going to ask
// for has been asked for and answered, or refused.
const loaded = (text) =>
  frame_eval('return d.readyState === "complete" && d.body.textContent.includes(arguments[0]) && [...d.images].every((i) => i.complete)', [text]);
const uid_on_server = async (folder, subject) => {
  // The query's words go to doveadm one by one, so a subject is looked up by its first word.
  const { uids } = await servers.request({ op: 'uids', folder, query: `SUBJECT ${subject.split(' ')[0]}` });
  return uids;
};
async function key(k) {
  await wd('POST', `/session/${session}/actions`, {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }] }],
  });
  await wd('DELETE', `/session/${session}/actions`);
}

test('the inbox added through the dialog lists the seeded mail with the conversation as one row', async () => {
  await until('the welcome screen', () => present('[data-screen="WelcomeScreen"]'));
  const status = await add_inbox_in_window(servers);
  assert.match(status, /^Connected ✓\. Synced \d+ messages\.$/);
  await until('the first-sync screen', () => present('[data-screen="FirstSyncScreen"]'));
  // With unread mail the to-dos may be sorted at any moment, and the screen then offers "Show me"
  // in place of "Skip and look around →": whichever stands is pressed.
  await until('a way past the first sync', () =>
    run(
      'const b = [...document.querySelectorAll("[data-screen=FirstSyncScreen] button")].find((x) => /^(Skip and look around →|Show me)$/.test(x.textContent.trim()));' +
        'if (b) b.click(); return !!b;',
    ),
  );
  await until('the mail view', () => present('[data-screen="MailView"]'));
  await until('the dialog to close', async () => !(await present('[role="dialog"]')));
  await click_free('[data-view="mail"]');
  await until('the seeded rows', async () => (await run('return document.querySelectorAll(".mrow").length')) === 9, 30_000);
  const thread = await until('the conversation row', () =>
    run(
      'const r = [...document.querySelectorAll(".mrow")].find((x) => /Samples for spring/.test(x.textContent));' +
        'return r ? [r.querySelector(".mrow-subj-text").textContent, r.querySelector(".thread-count")?.textContent ?? null] : null;',
    ),
  );
  assert.deepEqual(thread, ['Re: Samples for spring', '2']);
});

test('an HTML mail holds its images until "Show images"; the next mail starts blocked', async () => {
  await open_row('Spring tasting');
  await until('the banner', () => present('.mv-images'));
  await until('the mail loaded', () => loaded('Tasting menu'));
  assert.equal(hits('/a/'), 0);
  await click('.mv-images');
  await until('the image request', () => hits('/a/') > 0, 15_000);
  await open_row('Autumn list');
  await until('the banner of the next mail', () => present('.mv-images'));
  await until('the next mail loaded', () => loaded('Autumn'));
  assert.equal(hits('/b/'), 0);
});

test('the hostile corpus loads and runs nothing; the policy meta alone stops a raw image', async () => {
  await open_row('Hostile corpus');
  await until('the body', () => frame_eval('return d.body.textContent.includes("Hostile")'));
  await frame_eval('d.getElementById("js")?.click(); d.querySelector("button")?.click(); return true;');
  await until('the mail loaded', () => loaded('Hostile'));
  assert.deepEqual(requests.filter((p) => p.startsWith('/h/')), []);
  assert.equal(await run('return window.__pwned ?? null'), null);
  assert.equal(await frame_eval('return d.querySelectorAll("script, link, meta[http-equiv=refresh], base[href], form").length'), 0);

  await run(
    'for (const [name, meta] of [["with", true], ["without", false]]) {' +
      '  const f = document.createElement("iframe"); f.setAttribute("sandbox", "allow-same-origin");' +
      '  f.srcdoc = (meta ? `<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data: cid:; style-src \'unsafe-inline\'; font-src data:; media-src data:">` : "") +' +
      '    `<img src="${arguments[0]}/raw/${name}.png">`;' +
      '  document.body.appendChild(f); }',
    [IMG],
  );
  await until('the frame without the policy to load its image', () => hits('/raw/without') > 0, 15_000);
  await until('both frames loaded', () =>
    run(
      'const fs = [...document.querySelectorAll("body > iframe")];' +
        'return fs.length === 2 && fs.every((f) => f.contentDocument?.readyState === "complete" && f.contentDocument.images.length === 1 && f.contentDocument.images[0].complete);',
    ),
  );
  assert.equal(hits('/raw/with.'), 0);
  // The raw image came after the hostile mail's clicks and loads: nothing of the mail came before it.
  assert.deepEqual(requests.filter((p) => p.startsWith('/h/')), []);
  await run('document.querySelectorAll("body > iframe").forEach((f) => f.remove())');
});

const W3C = 'element-6066-11e4-a52e-4f735466cecf';
async function in_frame(work) {
  const frame = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: '.reader iframe' });
  await wd('POST', `/session/${session}/frame`, { id: frame });
  try {
    const find = async (sel) => (await wd('POST', `/session/${session}/element`, { using: 'css selector', value: sel }))[W3C];
    await work(find);
  } finally {
    await wd('POST', `/session/${session}/frame/parent`, {});
  }
}
const pointer = (element, button) =>
  wd('POST', `/session/${session}/actions`, {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: { [W3C]: element }, x: 0, y: 0 },
          { type: 'pointerDown', button },
          { type: 'pointerUp', button },
        ],
      },
    ],
  });

test('links: https a and area reach the handler exactly; file, ftp and the app scheme go nowhere', async () => {
  await open_row('Links to follow');
  await until('the links', () => frame_eval('return !!d.getElementById("web")'));
  const handles = await wd('GET', `/session/${session}/window/handles`);
  await in_frame(async (find) => {
    await pointer(await find('#web'), 0);
    await pointer(await find('img[usemap]'), 0);
  });
  await until('the handler to record both links', async () => (await opened_urls()).length === 2, 15_000);
  // A left click on the web link after the three: once the handler has it, they had their turn.
  await in_frame(async (find) => {
    for (const id of ['#file', '#ftp', '#app', '#web']) await pointer(await find(id), 0);
  });
  await until('the handler to record the web link again', async () => (await opened_urls()).length >= 3, 15_000);
  assert.deepEqual(await opened_urls(), ['https://shop.test/offer?id=7&x=1', 'https://shop.test/area', 'https://shop.test/offer?id=7&x=1']);
  assert.equal(await frame_eval('return d.location.href'), 'about:srcdoc');
  assert.deepEqual(await wd('GET', `/session/${session}/window/handles`), handles);
  assert.equal(await present('.reader iframe'), true);
});

test('a middle click of the mouse on a link in a mail opens nothing', async () => {
  const before = (await opened_urls()).length;
  await x_click('#middle', 2, '.reader iframe');
  // A left click after it: once the handler has that link, the middle click had its turn.
  await x_click('#web', 1, '.reader iframe');
  await until('the left click at the handler', async () => (await opened_urls()).length > before, 15_000);
  assert.deepEqual((await opened_urls()).slice(before), ['https://shop.test/offer?id=7&x=1']);
});

test('"s" and "u" reach Dovecot\'s flags; Move to… Projects and "#" are seen on the server', async () => {
  const [uid] = await uid_on_server('INBOX', 'Flag me');
  const id = await open_row('Flag me');
  await click(`.mrow[data-id="${id}"]`);
  await key('s');
  await until('the flag on the server', async () => (await servers.request({ op: 'flags', folder: 'INBOX', uid })).flags.includes('\\Flagged'));
  await key('u');
  await until('the seen flag on the server', async () => (await servers.request({ op: 'flags', folder: 'INBOX', uid })).flags.includes('\\Seen'));

  await open_row('Move me');
  await click('[title="More actions"]');
  await click_button('Move to…', '.rd-more');
  await click_button('Projects', '.rd-more');
  await until('the toast', async () => (await text_of('.toast-text')) === 'Moved to Projects ✓');
  await until('the move on the server', async () => (await uid_on_server('Projects', 'Move me')).length === 1);
  assert.deepEqual(await uid_on_server('INBOX', 'Move me'), []);

  const gone = await open_row('Delete me');
  await click_free(`.mrow[data-id="${gone}"]`);
  await until('the reader on the message to delete', () => present(`.reader[data-message-id="${gone}"]`));
  await key('#');
  const left = () => until('the row to leave the list', async () => !(await present(`.mrow[data-id="${gone}"]`)), 5_000);
  // WebKit's driver does not always deliver "#" (a shifted key); Delete is the same shortcut.
  await left().catch(async () => {
    await key('\uE017');
    await left();
  });
  await until('the delete on the server', async () => (await uid_on_server('INBOX', 'Delete me')).length === 0, 60_000);
});

test('a deep search finds mail that reached the server after the first sync', async () => {
  await servers.request({ op: 'save', folder: 'Old orders', message: mail({ n: 11, subject: 'Zebrafinch pallets', text: 'Old order.' }) });
  await click('.list-head [title="Search"]');
  await until('the search box', () => present('.search-box'));
  await run(
    'const b = document.querySelector(".search-box"); b.focus();' +
      'const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set; set.call(b, "zebrafinch");' +
      'b.dispatchEvent(new Event("input", { bubbles: true }));',
  );
  await until('the empty local result', () => present('.empty'));
  await click_button('Search all my mailboxes');
  await until('the found row', () => row_of('Zebrafinch pallets'), 60_000);
  await until('the deep search to end', async () => /^Found 1 match across all mailboxes\.$/.test((await text_of('.hint-text')) ?? ''), 60_000);
  await click('.list-head [title="Search"]').catch(() => undefined);
});

test('Threading off and Compact density outlast a reload; a long mail grows the frame', async () => {
  if (await present('.search-panel')) await click('.list-head [title="Search"]');
  await click('[title="Conversation view on, click to see every message separately"]');
  await click('[title^="Comfortable: a preview line under each email"]');
  await until('the compact list', () => present('.mail-list.density-compact'));
  await reload();
  await until('the sidebar', () => present('.sidebar'));
  await click('[data-view="mail"]');
  await until('the list after the reload', () => present('.mail-list.density-compact'), 30_000);
  assert.equal(await present('[title="Group mail into conversations"]'), true);
  await until('both thread messages as rows', async () => (await row_of('Samples for spring')) !== null);
  // The reload's sync shows a note above the rows while it runs; a click aimed at a row as the
  // note leaves lands on the row below.
  await sync_of_load_ended();
  await open_row('A long letter');
  const height = await until('the grown frame', async () => {
    const h = await run('return document.querySelector(".reader iframe")?.offsetHeight ?? 0');
    return h > 1500 ? h : null;
  });
  const content = await frame_eval('return d.body.scrollHeight');
  assert.ok(height >= content, `frame ${height}px for ${content}px of content`);
});
