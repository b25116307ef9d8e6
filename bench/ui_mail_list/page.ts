// The mail list's own road for a full cache: list rows merged over cached messages, the rows the
// inbox shows after filters and conversation grouping, then the list rendered with the split
// inbox (every row classified), its rows in view drawn, measured and laid out. Against it, in the
// same round, the same rows drawn every one at once (the list's draw before it drew only the rows
// in view), and the drawn markup written once as a static string, parsed and laid out in a fresh
// host: the floor any renderer of that DOM pays.
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import '../../ui/src/styles/fonts.css';
import '../../ui/src/styles/tokens.css';
import '../../ui/src/styles/base.css';
import '../../ui/src/styles/shell.css';
import '../../ui/src/styles/mail.css';
import type { AccountDto, MessageDto } from '../../ui/src/bridge/records';
import { store } from '../../ui/src/mail/cache';
import { split_sections } from '../../ui/src/mail/classify';
import { badge_of, shown_rows } from '../../ui/src/mail/list_ops';
import { MailList, Row, SectionHead } from '../../ui/src/mail/MailList';
import { mail } from '../../ui/src/mail/state';
import { shell } from '../../ui/src/shell/state';
import { msg } from '../../ui/test/mail_fixture';
import { host, lay_out, static_time } from '../ui_bench_page';

const NOW_S = Math.floor(Date.now() / 1000);

// Subjects in the proportions of a food-and-drink sales inbox: price requests, orders, receipts,
// billing, alerts, newsletters, invites and plain conversation, with replies in the same threads.
const SUBJECTS = [
  'Price list for {n} cases of olive oil',
  'Request for quote: organic flour, lot {n}',
  'Purchase order {n} for next week',
  'Order confirmation #{n}',
  'Your receipt from the market stall {n}',
  'Invoice {n} is past due',
  'Security alert: new sign-in on device {n}',
  'Weekly digest of the trade fair, issue {n}',
  'Invitation: tasting on the {n}th',
  'Samples for the deli counter {n}',
  'Delivery slot on Thursday for store {n}',
  'Label artwork, round {n}',
];
const NAMES = ['Ada Ferreira', 'Bruno Keller', 'Chiara Romano', 'Dev Patel', 'Elif Kaya', 'Femi Adeyemi', 'Greta Lind'];

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

/** `n` messages as a list read sends them (no bodies) and the same ids as cached with bodies. */
function mailbox(n: number): { listed: MessageDto[]; cached: Record<number, MessageDto> } {
  const r = rng(7);
  const listed: MessageDto[] = [];
  const cached: Record<number, MessageDto> = {};
  for (let i = 0; i < n; i++) {
    const id = i + 1;
    // One message in four answers an earlier one and groups with it.
    const thread = i > 8 && r() < 0.25 ? Math.floor(r() * i) : i;
    const subject = (thread === i ? '' : 'Re: ') + SUBJECTS[thread % SUBJECTS.length]!.replace('{n}', String(thread));
    const name = NAMES[i % NAMES.length]!;
    const m = msg({
      id,
      account_id: 1 + (i % 3),
      uid: id,
      message_id: `<m${id}@bench.test>`,
      name,
      from_addr: name.toLowerCase().replace(' ', '.') + '@buyer' + (i % 40) + '.test',
      subject,
      snippet: `Hello, following up on ${subject.toLowerCase()}. Could you confirm the quantities and the delivery date?`,
      date_ts: NOW_S - i * 1800,
      seen: r() < 0.6,
      flagged: r() < 0.05,
      answered: r() < 0.3,
      has_attach: r() < 0.15,
      to_addrs: 'sales@deli.test',
    });
    listed.push(m);
    cached[id] = { ...m, body_text: 'Dear team,\n\n' + m.snippet + '\n\nKind regards,\n' + name, to_addrs: 'sales@deli.test, orders@deli.test' };
  }
  return { listed, cached };
}

const HOST = 'mail-view';
const HOST_STYLE = 'height: 860px;';

export interface Round {
  merge: number;
  rows: number;
  render: number;
  app: number;
  every_row: number;
  static_html: number;
}

/** Every row drawn at once, each section's head then its rows, as the list drew them before. */
function every_row(rows: ReturnType<typeof shown_rows>) {
  const sections = split_sections(rows, badge_of);
  return h(
    'div',
    { class: 'mail-list density-' + shell.list_density.value, style: { width: `${shell.list_w.value}px` } },
    h(
      'div',
      { class: 'rows', role: 'listbox' },
      sections.flatMap((sec) => [
        h(SectionHead, { key: 'h' + sec.key, sec, folded: false }),
        ...sec.rows.map((r) => h(Row, { key: r.id, r, badge: badge_of(r) })),
      ]),
    ),
  );
}

function run(n: number, rounds: number, warmup: number): { shown: number; drawn: number; rows: number; html_chars: number; rounds: Round[] } {
  const accounts: AccountDto[] = [1, 2, 3].map((id) => ({ id, name: 'Shop ' + id, email: `shop${id}@deli.test`, imap_host: 'imap.deli.test', unread: 0 }));
  shell.accounts.value = accounts;
  shell.view.value = 'mail';
  mail.group_threads.value = true;
  mail.split_inbox.value = true;
  const { listed, cached } = mailbox(n);
  let html = '';
  let shown = 0;
  let drawn = 0;
  const out: Round[] = [];
  for (let i = 0; i < warmup + rounds; i++) {
    shell.messages.value = cached;
    mail.inbox_ids.value = null;
    const el = host(HOST, HOST_STYLE);
    const t0 = performance.now();
    store(listed);
    mail.inbox_ids.value = listed.map((m) => m.id);
    const t1 = performance.now();
    const rows = shown_rows();
    const t2 = performance.now();
    // The act runs the list's own second pass too: the drawn rows measured and the gaps redrawn.
    act(() => render(h(MailList, { shown: rows }), el));
    lay_out(el);
    const t3 = performance.now();
    shown = rows.length;
    drawn = el.querySelectorAll('.mrow').length;
    if (!html) html = el.innerHTML;
    act(() => render(null, el));
    el.remove();

    const full = host(HOST, HOST_STYLE);
    const f0 = performance.now();
    act(() => render(every_row(shown_rows()), full));
    lay_out(full);
    const f1 = performance.now();
    act(() => render(null, full));
    full.remove();

    const static_html = static_time(html, HOST, HOST_STYLE);
    if (i >= warmup) out.push({ merge: t1 - t0, rows: t2 - t1, render: t3 - t2, app: t3 - t0, every_row: t1 - t0 + (f1 - f0), static_html });
  }
  return { shown, drawn, rows: n, html_chars: html.length, rounds: out };
}

(window as unknown as { __bench_run: typeof run }).__bench_run = run;
