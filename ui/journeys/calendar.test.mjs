// The calendar in the real window against the loopback Google: the sign-in through the system's
// browser (the URL-handler stand-in records the address, the journey follows the redirect a
// consenting browser would), then a new event with a guest created on Google with invitations
// sent, and shown in the week grid after the refresh; the account's CalDAV login set in the
// account editor, Radicale's event synced into the window and pushed on to Google once.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as kit from './kit.mjs';
import {
  add_account_by_bridge,
  click_button,
  click_free,
  opened_urls,
  present,
  run,
  start_desk,
  start_test_servers,
  stop_desk,
  text_of,
  until,
  wd,
} from './kit.mjs';

let servers;
const W3C = 'element-6066-11e4-a52e-4f735466cecf';
const element = async (selector) => (await wd('POST', `/session/${kit.session}/element`, { using: 'css selector', value: selector }))[W3C];
const send_keys = async (selector, text) => wd('POST', `/session/${kit.session}/element/${await element(selector)}/value`, { text });
const toast_text = () => text_of('[role="status"].toast .toast-text');
// The toast shown now, or one recorded since the page loaded: a toast lasts a few seconds, which a
// loaded machine can let pass between two looks.
const toast_is = (text, ms = 30_000) =>
  until(`the toast "${text}"`, async () => (await kit.toasts()).includes(text) || (await toast_text()) === text, ms);
const pad = (n) => String(n).padStart(2, '0');
const listed = async () => {
  const now = Math.floor(Date.now() / 1000);
  const out = await kit.bridge_call('list_events', { fromTs: now - 86_400, toTs: now + 30 * 86_400 });
  if (!out.ok) throw new Error(`list_events: ${out.value}`);
  return JSON.parse(out.value);
};

before(async () => {
  servers = await start_test_servers(['--smtp', '--google', '--radicale']);
  await start_desk({ trust_anchor: servers.ca_file, http_routes: servers.google_hosts.map((host) => [host, servers.google_port]) });
  await add_account_by_bridge(servers);
  await kit.record_toasts();
});

after(async () => {
  await stop_desk();
  await servers?.stop();
});

test('Google: the sign-in in the browser, then an event with a guest created there with its invitations', async () => {
  await click_free('[data-view="cal"]');
  await click_button('Sign in with Google');
  const url = await until('the sign-in page handed to the browser', async () =>
    (await opened_urls()).find((u) => u.includes('code_challenge=')),
  );
  const { redirect } = await servers.request({ op: 'google_authorize', url });
  const page = await fetch(redirect).then((r) => r.text());
  assert.ok(page.length > 0, 'the desk answers the browser');
  await toast_is('Google Calendar connected ✓');
  await until('the calendar grid', () => present('.cal-title'));
  // The editor offers the calendars the first Google sync stored; a person opening it sooner
  // would be asked to pick one.
  await until('the first sync stored the Google calendar', async () => {
    const out = await kit.bridge_call('gcal_calendars', {});
    return out.ok && JSON.parse(out.value).length > 0;
  });

  // Tomorrow at 14:00 local time.
  const day = new Date();
  day.setDate(day.getDate() + 1);
  const date = `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`;
  await click_button('Event');
  await until('the editor', () => present('[data-overlay="event-editor"]'));
  await send_keys('[data-overlay="event-editor"] input[placeholder="Add title"]', 'Tasting with the deli');
  // Date and time inputs take no typed keys under WebDriver: set them as a picker does.
  const pick = (selector, value) =>
    run(
      'const el = document.querySelector(arguments[0]);' +
        'Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, arguments[1]);' +
        'el.dispatchEvent(new Event("input", { bubbles: true }));',
      [selector, value],
    );
  await pick('[data-overlay="event-editor"] input[aria-label="Date"]', date);
  await until('the date taken', async () => (await run('return document.querySelector(arguments[0]).value', ['[data-overlay="event-editor"] input[aria-label="Date"]'])) === date);
  await pick('[data-overlay="event-editor"] input[aria-label="Start"]', '14:00');
  await until('the end an hour later', async () => (await run('return document.querySelector(arguments[0]).value', ['[data-overlay="event-editor"] input[aria-label="End"]'])) === '15:00');
  await send_keys('[data-overlay="event-editor"] input[placeholder="Invite people by email…"]', 'olga@deli.test,');
  // The writable calendars are read as the editor opens; the first one is taken once they arrive.
  await until('the Google calendar chosen', () =>
    run('return document.querySelector(arguments[0])?.value || null', ['[data-overlay="event-editor"] select[aria-label="Calendar"]']),
  );
  await click_button('Create event', '[data-overlay="event-editor"]');
  const said = await until('the editor closed or refusing', async () =>
    (await present('[data-overlay="event-editor"]'))
      ? await text_of('[data-overlay="event-editor"] [role="alert"]')
      : 'closed',
  );
  assert.equal(said, 'closed');
  await toast_is('Event created, invites sent ✓');

  const { events, requests } = await servers.request({ op: 'google_events' });
  const made = Object.values(events).flat().filter((e) => e.summary === 'Tasting with the deli');
  assert.equal(made.length, 1);
  assert.deepEqual(
    made[0].attendees.map((a) => a.email),
    ['olga@deli.test'],
  );
  assert.ok(
    requests.some((r) => r.method === 'POST' && /\/events\?.*sendUpdates=all/.test(r.target)),
    'the invitations are sent by Google',
  );

  await click_button('Week');
  // Tomorrow is in next week's grid when today is Sunday.
  if (day.getDay() === 1) await click_button('›');
  await until('the new event in the week grid', () =>
    run('return [...document.querySelectorAll(".cal-block")].some((b) => b.textContent.includes("Tasting with the deli"))'),
  );
});

test("Radicale: the inbox's calendar synced into the window, then pushed on to Google once", async () => {
  const day = new Date();
  day.setUTCDate(day.getUTCDate() + 2);
  const stamp = `${day.getUTCFullYear()}${pad(day.getUTCMonth() + 1)}${pad(day.getUTCDate())}`;
  await servers.request({
    op: 'radicale_put',
    name: 'fair',
    ics: [
      'BEGIN:VCALENDAR',
      'VERSION:2.0',
      'PRODID:-//Journey//EN',
      'BEGIN:VEVENT',
      'UID:fair-1@radicale.test',
      `DTSTAMP:${stamp}T080000Z`,
      `DTSTART:${stamp}T100000Z`,
      `DTEND:${stamp}T110000Z`,
      'SUMMARY:Trade fair stand build',
      'END:VEVENT',
      'END:VCALENDAR',
      '',
    ].join('\r\n'),
  });

  assert.equal(await kit.set_caldav_in_editor(servers), 'Saved ✓');

  await click_free('[data-view="cal"]');
  await until('the calendar grid', () => present('.cal-title'));
  await click_button('Calendars ▾');
  await click_button('⟳ Sync inbox calendars');
  await toast_is('Synced 1 event from 1 inbox calendar ✓');
  await until("Radicale's event under Upcoming", () =>
    run('return [...document.querySelectorAll(".cal-up-row")].some((r) => r.textContent.includes("Trade fair stand build"))'),
  );

  await run('window.__asked = []; window.confirm = (t) => (window.__asked.push(t), true);');
  await click_button('Calendars ▾');
  await click_button('→ Push to Google (→ phone)');
  await toast_is('Pushed 1 event to Google ✓. Check your phone');
  assert.deepEqual(await run('return window.__asked'), [
    "Push 1 local event into your Google Calendar? They'll show on your phone. Events already on Google are skipped, and this won't create duplicates if you run it again.",
  ]);
  const held = async () => Object.values((await servers.request({ op: 'google_events' })).events).flat().filter((e) => e.summary === 'Trade fair stand build');
  assert.equal((await held()).length, 1);
  await click_button('Calendars ▾');
  await click_button('→ Push to Google (→ phone)');
  await toast_is('Your Google Calendar is already up to date ✓');
  assert.equal((await held()).length, 1);

  // Dragged 30 px down in the week grid: 45 minutes later in the store.
  const before = (await listed()).find((e) => e.summary === 'Trade fair stand build');
  await click_button('Week');
  const monday = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate() - ((d.getDay() + 6) % 7)).getTime();
  if (monday(day) > monday(new Date())) await click_button('›');
  await until('the block in the week grid', () =>
    run(
      'const b = [...document.querySelectorAll(".cal-block")].find((x) => x.textContent.includes("Trade fair stand build"));' +
        'if (!b) return null; b.setAttribute("data-journey-block", "1"); return true;',
    ),
  );
  await new Promise((r) => setTimeout(r, 500));
  const block = await element('[data-journey-block="1"]');
  await wd('POST', `/session/${kit.session}/actions`, {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', duration: 0, origin: { [W3C]: block }, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerMove', duration: 100, origin: 'pointer', x: 0, y: 10 },
          { type: 'pointerMove', duration: 100, origin: 'pointer', x: 0, y: 10 },
          { type: 'pointerMove', duration: 100, origin: 'pointer', x: 0, y: 10 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ],
  });
  await until('the move stored', async () => {
    const now = (await listed()).find((e) => e.uid === before.uid);
    return now && now.start_ts !== before.start_ts ? now : null;
  }).then((moved) => {
    assert.equal(moved.start_ts, before.start_ts + 45 * 60);
    assert.equal(moved.end_ts, before.end_ts + 45 * 60);
  });
});

// ---- mail that reaches the calendar and the automations ----

const ORGANISER = 'marta@farmshop.test';
const rfc_date = () => new Date().toUTCString().replace('GMT', '+0000');
/** A mail from `from` to the journey's inbox, dated now, saved into Dovecot's `folder`. */
const deliver = (message, folder = 'INBOX') => servers.request({ op: 'save', folder, message });
const plain_mail = ({ from, subject, id, text }) =>
  [`From: ${from}`, `To: ${servers.user}`, `Subject: ${subject}`, `Message-ID: <${id}>`, `Date: ${rfc_date()}`, 'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', '', text, ''].join('\r\n');
const row_of = (subject) =>
  run(
    'const r = [...document.querySelectorAll(".mrow")].find((x) => x.querySelector(".mrow-subj-text")?.textContent === arguments[0]);' +
      'return r ? r.dataset.id : null;',
    [subject],
  );
/** The mail list's Refresh: the inboxes are read from the server again, new mail runs the rules and replies. */
async function refresh_mail() {
  await click_free('[data-view="mail"]');
  await until('the mail list', () => present('[title="Refresh all inboxes"]'));
  await until('the list free to refresh', async () => !(await present('[title="Refresh all inboxes"].spinning')));
  await click_free('[title="Refresh all inboxes"]');
  await until('the refresh to end', async () => !(await present('[title="Refresh all inboxes"].spinning')), 60_000);
}
/** Sets a select or a date field as a person picking from it does. */
const choose = (selector, value) =>
  run(
    'const el = document.querySelector(arguments[0]);' +
      'const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;' +
      'Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);' +
      'el.dispatchEvent(new Event("input", { bubbles: true })); el.dispatchEvent(new Event("change", { bubbles: true }));',
    [selector, value],
  );
/** The calendar attachment of a delivered mail, unfolded; null when it carries none. */
function calendar_part(message) {
  const at = message.search(/^Content-Type: text\/calendar/im);
  if (at < 0) return null;
  const part = message.slice(at);
  const head_end = part.search(/\r?\n\r?\n/);
  const head = part.slice(0, head_end);
  const body = part.slice(head_end).replace(/^\s+/, '').split(/\r?\n--/)[0];
  const text = /Content-Transfer-Encoding:\s*base64/i.test(head) ? Buffer.from(body.replace(/\s+/g, ''), 'base64').toString('utf8') : body;
  return text.replace(/\r?\n[ \t]/g, '').replace(/\r\n/g, '\n');
}
async function open_automations(tab) {
  await kit.record_calls();
  await click_free('[data-view="moxel"]');
  await click_free(`.ap-link[data-target="${tab === 'ooo' ? 'ooo' : 'rules'}"]`);
  await until('the automations', () => present('[data-screen="AutomationsView"]'));
  await click_free(`#auto-tab-${tab}`);
  // Opening the tab reads the stored out-of-office reply into the form: a switch set or a text
  // typed before that answer is in would be put back by it.
  if (tab === 'ooo') await kit.answered('get_ooo');
}

test('an invitation in the inbox: found by the scan, listed under Upcoming, accepted from the reader with the reply mailed to the organiser', async () => {
  const day = new Date();
  day.setUTCDate(day.getUTCDate() + 3);
  const stamp = `${day.getUTCFullYear()}${pad(day.getUTCMonth() + 1)}${pad(day.getUTCDate())}`;
  const ics = [
    'BEGIN:VCALENDAR',
    'VERSION:2.0',
    'PRODID:-//Farm shop//EN',
    'METHOD:REQUEST',
    'BEGIN:VEVENT',
    'UID:harvest-tasting@farmshop.test',
    'SEQUENCE:0',
    `DTSTAMP:${stamp}T070000Z`,
    `DTSTART:${stamp}T090000Z`,
    `DTEND:${stamp}T100000Z`,
    'SUMMARY:Harvest menu tasting',
    `ORGANIZER;CN=Marta:mailto:${ORGANISER}`,
    `ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:${servers.user}`,
    'END:VEVENT',
    'END:VCALENDAR',
  ].join('\r\n');
  await deliver(
    [
      `From: Marta <${ORGANISER}>`,
      `To: ${servers.user}`,
      'Subject: Invitation: Harvest menu tasting',
      'Message-ID: <harvest-tasting@farmshop.test>',
      `Date: ${rfc_date()}`,
      'MIME-Version: 1.0',
      'Content-Type: multipart/mixed; boundary="inv"',
      '',
      '--inv',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Come and taste the harvest menu.',
      '--inv',
      'Content-Type: text/calendar; charset=utf-8; method=REQUEST',
      'Content-Disposition: attachment; filename="invite.ics"',
      '',
      ics,
      '--inv--',
      '',
    ].join('\r\n'),
  );
  await refresh_mail();
  await until('the invitation in the list', () => row_of('Invitation: Harvest menu tasting'), 60_000);

  await click_free('[data-view="cal"]');
  await until('the calendar grid', () => present('.cal-title'));
  await click_button('Calendars ▾');
  await click_button('⟲ Scan email invites');
  await toast_is('Added 1 invite from your email ✓');
  const upcoming = () =>
    run('return [...document.querySelectorAll(".cal-up-row")].some((r) => r.textContent.includes("Harvest menu tasting"))');
  await until('the invitation under Upcoming', upcoming);

  await click_free('[data-view="mail"]');
  const id = await until('the invitation row', () => row_of('Invitation: Harvest menu tasting'));
  await click_free(`.mrow[data-id="${id}"]`);
  await until('the invite bar', () => present(`.reader[data-message-id="${id}"] .invite-bar`), 30_000);
  assert.match(await text_of('.invite-bar .invite-text'), new RegExp(`Harvest menu tasting · from ${ORGANISER.replace('.', '\\.')}`));
  await click_button('Accept', '.invite-bar');
  await toast_is('Accepted. In your calendar, and your reply is on its way ✓');
  assert.equal(await text_of('.invite-bar .invite-done'), 'Accepted · reply sent ✓');

  const reply = await until('the reply delivered to the organiser', async () =>
    (await servers.request({ op: 'deliveries' })).deliveries.find((d) => d.recipient === ORGANISER),
  );
  const part = calendar_part(reply.message);
  assert.ok(part, 'the reply carries its calendar part');
  assert.match(part, /^METHOD:REPLY$/m);
  assert.match(part, /^UID:harvest-tasting@farmshop\.test$/m);
  assert.match(part, new RegExp(`^ATTENDEE[^:\\r\\n]*;PARTSTAT=ACCEPTED[^:\\r\\n]*:mailto:${servers.user.replace(/[.]/g, '\\.')}$`, 'im'));

  await click_free('[data-view="cal"]');
  await until('the calendar grid', () => present('.cal-title'));
  await until('the accepted invitation still under Upcoming', upcoming);
  assert.equal((await listed()).filter((e) => e.summary === 'Harvest menu tasting').length, 1);
});

test('automations: a rule files an invoice in Invoices; out of office answers a person and lists them', async () => {
  await servers.request({ op: 'create_folder', folder: 'Invoices' });
  await open_automations('rules');
  await send_keys('[data-screen="AutomationsView"] input[aria-label="Rule name"]', 'Invoices');
  await choose('[data-screen="AutomationsView"] select[aria-label="Field"]', 'subject');
  await choose('[data-screen="AutomationsView"] select[aria-label="Operator"]', 'contains');
  await send_keys('[data-screen="AutomationsView"] input[aria-label="Value"]', 'invoice');
  await choose('[data-screen="AutomationsView"] select[aria-label="Action"]', 'move');
  await until('the folder field', () => present('[data-screen="AutomationsView"] input[aria-label="Folder"]'));
  await send_keys('[data-screen="AutomationsView"] input[aria-label="Folder"]', 'Invoices');
  await click_button('Add rule', '[data-screen="AutomationsView"]');
  await until('the rule listed', async () => (await text_of('.rule-list .rule-line')) === 'Subject contains “invoice” → File in Invoices');

  await deliver(plain_mail({ from: 'Mill Accounts <accounts@mill.test>', subject: 'Your invoice 2291', id: 'invoice-2291@mill.test', text: 'Invoice attached.' }));
  await refresh_mail();
  await until('the invoice filed in Invoices on the server', async () => (await servers.request({ op: 'uids', folder: 'Invoices' })).uids.length === 1, 60_000);
  assert.deepEqual((await servers.request({ op: 'uids', folder: 'INBOX', query: 'SUBJECT invoice' })).uids, []);

  await open_automations('ooo');
  await click_free('[data-screen="AutomationsView"] input[role="switch"]');
  await until('the switch on', () => run('return document.querySelector("[data-screen=AutomationsView] input[role=switch]").checked'));
  await send_keys('[data-screen="AutomationsView"] .ooo-card textarea', "I'm at the harvest fair until Monday.");
  await click_button('Save', '.ooo-actions');
  await until('the save', async () => (await text_of('[data-status="ooo"]')) === 'Saved, your auto-reply is on.');

  // A second later than the switch, so the mail is plainly one that arrived while away.
  await new Promise((r) => setTimeout(r, 1100));
  await deliver(plain_mail({ from: 'Pia Baker <pia@bakery.test>', subject: 'Rye flour for next week', id: 'rye-1@bakery.test', text: 'Can you do 40 bags?' }));
  await refresh_mail();
  const answered = await until(
    'the automatic reply delivered',
    async () => (await servers.request({ op: 'deliveries' })).deliveries.find((d) => d.recipient === 'pia@bakery.test'),
    60_000,
  );
  const reply = answered.message.replace(/\r\n/g, '\n');
  assert.match(reply, /^Subject: Out of the office$/m);
  assert.match(reply, /^Auto-Submitted: auto-replied$/m);
  assert.match(reply, /^In-Reply-To: <rye-1@bakery\.test>$/m);
  assert.match(reply.replace(/=\n/g, ''), /I'm at the harvest fair until Monday\./);

  await open_automations('ooo');
  await click_button("Who's been told?", '.ooo-actions');
  await until('the sender under "Who\'s had a reply"', () =>
    run('return [...document.querySelectorAll(".ooo-told-row")].some((r) => r.textContent.includes("pia@bakery.test"))'),
  );
});
