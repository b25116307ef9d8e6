import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { reset_compose } from '../src/compose/host';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { add_sender_to_list } from '../src/mail/reader_ops';
import { mail, reset_mail_state } from '../src/mail/state';
import { PeopleView } from '../src/people/PeopleView';
import { reset_people_view } from '../src/people/people_ops';
import { AppShell } from '../src/shell/AppShell';
import { provide, reset_seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, not_available, not_available_text, settle, type Handler, type StandIn } from './stand_in';

const NOW = Date.UTC(2026, 0, 15, 12, 0, 0);
const person = (email: string, name: string, count = 3) => ({ email, name, count, last_ts: NOW / 1000 - 600 });
const PEOPLE = [person('ann@deli.test', 'Ann Baker', 40), person('bob@market.test', '', 12), person('cy@grocer.test', 'Cy Lee')];
const ACCOUNT = { id: 1, name: 'Work', email: 'me@work.test', imap_host: 'imap.work.test', unread: 0 };

let bridge: StandIn;
let clock: ManualClock;
let root: HTMLElement;

beforeEach(() => {
  reset_shell_state();
  reset_seams();
  reset_mail_state();
  reset_compose();
  reset_people_view();
  clock = new ManualClock(NOW);
  install_clock(clock);
  bridge = install_stand_in({ people: () => PEOPLE, list_accounts: () => [ACCOUNT], get_setting: () => null });
  shell.accounts.value = [ACCOUNT];
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(async () => {
  await act(async () => render(null, root));
  root.remove();
  bridge.uninstall();
  install_clock(system_clock);
});

async function mount(view = <PeopleView />) {
  await act(async () => render(view, root));
  await act(async () => settle(4));
}
const flush = () => act(async () => settle(4));
const q = <T extends Element = HTMLElement>(sel: string) => root.querySelector(sel) as T | null;
const cards = () => [...root.querySelectorAll('.person-card')].map((c) => (c as HTMLElement).dataset.email);
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const toast = () => shell.toast.value?.text ?? null;
const button = (label: string, scope: ParentNode = root) =>
  [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label) as
    | HTMLButtonElement
    | undefined;
async function click(el: Element | null | undefined) {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
  await flush();
}
async function type(el: Element | null, text: string) {
  await act(async () => {
    (el as HTMLInputElement).value = text;
    el!.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const hide_button = (email: string) => button('Not a contact', q(`.person-card[data-email="${email}"]`)!);

/** A handler whose answer waits for `open`. */
function held(answer: () => unknown): { handler: Handler; open: () => void } {
  let open = () => {};
  const gate = new Promise<void>((r) => (open = r));
  return { handler: () => gate.then(answer), open: () => open() };
}

describe('People tab', () => {
  it('typing quickly sends one people request once the typing pauses for 180 ms', async () => {
    await mount();
    expect(calls('people')).toStrictEqual([{ query: '', limit: 300 }]);
    expect(cards()).toStrictEqual(['ann@deli.test', 'bob@market.test', 'cy@grocer.test']);
    expect(q('.person-card .avatar')?.textContent).toBe('AB');
    expect(q('.person-card[data-email="bob@market.test"] .avatar')?.textContent).toBe('B');
    expect(q('.person-card .person-count')?.textContent).toBe('40 emails · last 11:50 AM');
    const box = q('.people-search');
    for (const text of ['a', 'an', 'ann']) {
      await type(box, text);
      await act(() => clock.advance(120));
    }
    expect(calls('people')).toHaveLength(1);
    await act(() => clock.advance(60));
    await flush();
    expect(calls('people')).toStrictEqual([
      { query: '', limit: 300 },
      { query: 'ann', limit: 300 },
    ]);
  });

  it.each([
    ['a refusal', 'Error: store locked', 'store locked'],
    ['the not-available sentence', not_available_text('hide_person'), not_available_text('hide_person')],
  ])('hiding: with %s the card comes back in its place with the error toast and no success', async (_what, error, shown) => {
    const answer = held(() => Promise.reject(error));
    bridge.handlers.hide_person = answer.handler;
    await mount();
    await click(hide_button('bob@market.test'));
    expect(cards()).toStrictEqual(['ann@deli.test', 'cy@grocer.test']);
    expect(toast()).toBeNull();
    answer.open();
    await flush();
    expect(cards()).toStrictEqual(['ann@deli.test', 'bob@market.test', 'cy@grocer.test']);
    expect(toast()).toBe(shown);
    expect(shell.toast.value).toStrictEqual({ kind: 'err', text: shown });
  });

  it('hiding: the toast waits for the backend; Undo unhides and reads the people again', async () => {
    const answer = held(() => null);
    bridge.handlers.hide_person = answer.handler;
    bridge.handlers.unhide_person = () => null;
    await mount();
    await click(hide_button('bob@market.test'));
    expect(toast()).toBeNull();
    answer.open();
    await flush();
    expect(toast()).toBe('Removed bob@market.test from People');
    expect(cards()).toStrictEqual(['ann@deli.test', 'cy@grocer.test']);
    expect(shell.toast.value?.action?.label).toBe('Undo');
    await act(async () => shell.toast.value!.action!.run());
    await flush();
    expect(calls('unhide_person')).toStrictEqual([{ email: 'bob@market.test' }]);
    expect(calls('people')).toHaveLength(2);
    expect(cards()).toStrictEqual(['ann@deli.test', 'bob@market.test', 'cy@grocer.test']);
  });

  it('Compose opens the host\'s To-a-person window; "Add to a list" offers the lists or says there are none', async () => {
    bridge.handlers.list_lists = not_available('list_lists');
    await mount();
    await click(button('Compose', q('.person-card')!));
    expect(shell.compose_windows.value.map((s) => [s.prefill.accountId, s.prefill.to])).toStrictEqual([[1, 'ann@deli.test']]);
    await click(button('Add to a list', q('.person-card')!));
    expect(q('.person-menu')?.textContent).toBe('No lists yet. Make one in the Lists & groups tab.');

    bridge.handlers.list_lists = () => [{ id: 7, name: 'Wholesale', count: 2 }];
    bridge.handlers.add_list_member = () => null;
    await click(button('Add to a list', q('.person-card')!));
    await click(button('Add to a list', q('.person-card')!));
    await click(button('Wholesale', q('.person-menu')!));
    expect(calls('add_list_member')).toStrictEqual([{ listId: 7, email: 'ann@deli.test', name: 'Ann Baker' }]);
    expect(toast()).toBe('Added to list ✓');
    expect(q('.person-menu')).toBeNull();
  });

  it('"Summarize relationship" shows once the summaries are there, and waits on the one person being summarised', async () => {
    await mount();
    expect(button('Summarize relationship')).toBeUndefined();
    await act(async () => render(null, root));
    const asked: string[][] = [];
    let done = () => {};
    provide({
      catch_up_with: (address, name) => {
        asked.push([address, name]);
        return new Promise<void>((r) => (done = r));
      },
    });
    await mount();
    const summarise = () => button('Summarize relationship', q('.person-card[data-email="bob@market.test"]')!)!;
    expect(summarise().title).toBe('Summarize your relationship with TavenoDesk');
    await click(summarise());
    await click(summarise());
    expect(asked).toStrictEqual([['bob@market.test', 'bob@market.test']]);
    expect([summarise().disabled, !!summarise().querySelector('.spinner')]).toStrictEqual([true, true]);
    await act(async () => done());
    await flush();
    expect(summarise().disabled).toBe(false);
  });
});

describe('Lists tab', () => {
  const MEMBERS = [
    { email: 'ann@deli.test', name: 'Ann Baker' },
    { email: 'bob@market.test', name: '' },
  ];
  async function open_list(members: unknown[] = MEMBERS) {
    bridge.handlers.list_lists = () => [{ id: 3, name: 'Buyers', count: members.length }];
    bridge.handlers.list_members = () => members;
    await mount();
    await click(button('Lists & groups'));
    await click(q('.list-pick'));
  }

  it('commands not built: no list shows, Create keeps its text and no success toast shows', async () => {
    bridge.handlers.list_lists = not_available('list_lists');
    bridge.handlers.create_list = not_available('create_list');
    await mount();
    await click(button('Lists & groups'));
    expect(q('.lists-tab .view-note')?.textContent).toBe('No lists yet. Create one above, then add people from the People tab or here.');
    await type(q('input[aria-label="New list name"]'), 'UK shops');
    await click(button('Create list'));
    expect(calls('create_list')).toStrictEqual([{ name: 'UK shops' }]);
    expect(q<HTMLInputElement>('input[aria-label="New list name"]')?.value).toBe('UK shops');
    expect(toast()).toBeNull();
  });

  it('a paste imports each new address once, counts only those added, and reloads', async () => {
    await open_list([]);
    bridge.handlers.add_list_member = (a) => (a.email === 'cy@grocer.test' ? Promise.reject('Error: refused') : null);
    await click(button('Import many'));
    await type(q('textarea'), '"Ann Baker" <ANN@deli.test>\nann@deli.test; cy@grocer.test, no address\nbob@market.test');
    const reads = calls('list_lists').length;
    await click(button('Import contacts'));
    expect(calls('add_list_member')).toStrictEqual([
      { listId: 3, email: 'ann@deli.test', name: 'Ann Baker' },
      { listId: 3, email: 'cy@grocer.test', name: '' },
      { listId: 3, email: 'bob@market.test', name: '' },
    ]);
    expect(toast()).toBe('Imported 2 contacts ✓');
    expect(q('textarea')).toBeNull();
    expect(calls('list_lists').length).toBe(reads + 1);
  });

  it('the reader\'s "Add sender to a list…" adds through the same road and refreshes the list open here', async () => {
    await open_list([]);
    bridge.handlers.add_list_member = () => null;
    shell.messages.value = { 8: { id: 8, from_addr: 'dee@bar.test', name: 'Dee Ray' } as never };
    mail.submenu.value = 'list';
    const reads = calls('list_members').length;
    await act(() => add_sender_to_list(8, 3));
    await flush();
    expect(calls('add_list_member')).toStrictEqual([{ listId: 3, email: 'dee@bar.test', name: 'Dee Ray' }]);
    expect(calls('list_members').length).toBe(reads + 1);
    expect([toast(), mail.submenu.value]).toStrictEqual(['Added to list ✓', null]);
  });

  it('"Email this list" on an empty list says so and opens nothing', async () => {
    await open_list([]);
    expect(root.textContent).toContain('No one in this list yet. Add someone above, or use + on the People tab.');
    await click(button('Email this list'));
    expect(toast()).toBe('This list has no members yet.');
    expect(shell.compose_windows.value).toStrictEqual([]);
  });

  it('"Email individually" hands the host the members as individualTo; "Email this list" puts them in Bcc', async () => {
    await open_list();
    await click(button('Email individually'));
    await click(button('Email this list'));
    const [one, all] = shell.compose_windows.value.map((s) => s.prefill);
    expect(one).toMatchObject({ accountId: 1, individualTo: ['Ann Baker <ann@deli.test>', 'bob@market.test'] });
    expect(one!.bcc).toBeUndefined();
    expect(all).toMatchObject({ accountId: 1, to: 'me@work.test', bcc: 'Ann Baker <ann@deli.test>, bob@market.test' });
  });
});

it('"View their mail" searches for the person with "← Back to where you were", which returns to People', async () => {
  bridge.handlers.search_messages = () => [];
  bridge.handlers.search_messages_total = () => 0;
  await mount(<AppShell />);
  await act(async () => {
    shell.view.value = 'people';
  });
  await flush();
  await click(button('View their mail', q('.person-card[data-email="cy@grocer.test"]')!));
  expect(shell.view.value).toBe('mail');
  expect(calls('search_messages').at(-1)?.query).toBe('cy@grocer.test');
  const back = [...root.querySelectorAll('button')].find((b) => b.textContent === '← Back to where you were');
  await click(back);
  expect(shell.view.value).toBe('people');
  expect(q('[data-screen="PeopleView"]')).not.toBeNull();
});
