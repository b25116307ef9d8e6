import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MessageDto } from '../src/bridge/records';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { FirstSyncScreen } from '../src/onboarding/FirstSyncScreen';
import { OnboardingChecklist } from '../src/onboarding/OnboardingChecklist';
import { SendTroubleCard, probe_trouble_mailboxes } from '../src/settings/SendTroubleCard';
import { provide, reset_seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { diagnose_mailbox, probe_memory, type SendTroubleGroup, type TroubleDiagnosis } from '../src/trouble/send_trouble';
import { install_stand_in, not_available, settle, type StandIn } from './stand_in';

let bridge: StandIn;
let clock: ManualClock;
let root: HTMLElement;
beforeEach(() => {
  reset_shell_state();
  reset_seams();
  clock = new ManualClock();
  install_clock(clock);
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  bridge?.uninstall();
  install_clock(system_clock);
});

const todo = (id: number, name: string, from_addr: string, subject: string) =>
  ({ id, name, from_addr, subject }) as MessageDto;

describe('FirstSyncScreen with to-dos', () => {
  it('names one waiting email, then all four while it lists three, and stops polling when it goes away', async () => {
    let list = [todo(1, 'Ann', 'ann@x.test', 'Order')];
    const load_todos = vi.fn(async (_limit?: number) => list);
    provide({ load_todos });
    bridge = install_stand_in({
      folder_counts: () => [{ name: 'INBOX', kind: 'inbox', total: 100, unread: 4 }],
      account_stats: () => [{ account_id: 7, inbox_total: 40 }],
    });
    act(() => render(<FirstSyncScreen accountId={7} accountName="Work" onDone={() => undefined} />, root));
    await act(() => settle(15));
    expect(root.querySelector('h1')!.textContent).toBe('One email is waiting on you.');
    expect(root.querySelector('.fs-eyebrow')!.textContent).toBe('Ready');
    expect(root.textContent).toContain('Still copying the rest of your mail in the background: 40% so far.');
    expect(load_todos).toHaveBeenCalledWith(2000);

    list = [todo(1, '', 'ann@x.test', ''), todo(2, '', '', 'Hi'), todo(3, 'C', 'c@x.test', 'c'), todo(4, 'D', 'd@x.test', 'd')];
    await act(async () => {
      await clock.advance(4000);
      await settle(15);
    });
    expect(root.querySelector('h1')!.textContent).toBe('4 emails are waiting on you.');
    expect([...root.querySelectorAll('.fs-todo')].map((el) => el.textContent)).toStrictEqual([
      'ann@x.test(no subject)',
      'SomeoneHi',
      'Cc',
    ]);
    const polls = load_todos.mock.calls.length;
    await act(async () => render(null, root));
    await clock.advance(20_000);
    expect(load_todos.mock.calls.length).toBe(polls);
  });

  it('with the to-do list not built it stays on "Setting up"', async () => {
    bridge = install_stand_in({ folder_counts: not_available('folder_counts'), account_stats: () => [] });
    act(() => render(<FirstSyncScreen accountId={7} onDone={() => undefined} />, root));
    await act(() => settle(15));
    expect(bridge.names()).toStrictEqual(['folder_counts', 'account_stats']);
    expect(root.querySelector('.fs-eyebrow')!.textContent).toBe('Setting up');
  });
});

describe('OnboardingChecklist', () => {
  const base = {
    mailboxes: 1,
    voiceTrainedAt: 1_700_000_000_000,
    buyers: 3,
    approvedSends: 0,
    onAddInbox: vi.fn(),
    onOpenAgents: vi.fn(),
    onOpenDrafts: vi.fn(),
  };
  it('three steps done: only the fourth step has its button and hint', () => {
    render(<OnboardingChecklist {...base} />, root);
    expect(root.textContent).toContain('3 of 4 done. The last one is the one that pays for the desk.');
    expect([...root.querySelectorAll('button')].map((b) => b.textContent)).toStrictEqual(['See the drafts']);
    expect(root.querySelectorAll('.cl-hint').length).toBe(2); // the count line and the fourth step
    expect(root.querySelectorAll('.cl-pip.on').length).toBe(3);
    root.querySelector('button')!.click();
    expect(base.onOpenDrafts).toHaveBeenCalled();
  });
  it('the next step is the first undone one, even without an action; all done shows nothing', () => {
    render(<OnboardingChecklist {...base} voiceTrainedAt={null} buyers={0} />, root);
    expect(root.querySelectorAll('button').length).toBe(0);
    render(<OnboardingChecklist {...base} approvedSends={2} />, root);
    expect(root.innerHTML).toBe('');
  });
});

describe('SendTroubleCard', () => {
  const g = (over: Partial<SendTroubleGroup>): SendTroubleGroup => ({
    mailbox: 'me@work.test',
    emails: 2,
    buyers: 1,
    mostAttempts: 2,
    cause: 'quiet',
    serverSaid: '',
    sentLastDay: 0,
    ...over,
  });
  const sending: TroubleDiagnosis = { where: 'sending', basis: 'sent_since' };
  const unknown: TroubleDiagnosis = { where: 'unknown', basis: 'none' };
  const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;

  it('a retry note: reason only, the short ending, the cap line at the cap', () => {
    render(<SendTroubleCard group={g({ sentLastDay: 40 })} diagnosis={sending} dailyCap={40} />, root);
    expect(root.querySelector('.trouble-card')!.className).toContain('retry');
    expect(text('.trouble-icon')).toBe('↻');
    expect(text('.trouble-title')).toBe('2 emails from me@work.test did not go on the first try');
    expect(text('.trouble-reason')).toMatch(/^The same mailbox sent 40 other emails/);
    expect(text('.trouble-cap')).toBe(
      'This mailbox has used its 40 sends for the last 24 hours, so these wait their turn and go out as the limit frees up.',
    );
    expect(text('.trouble-lost')).toBe('Nothing is lost. TavenoDesk keeps trying on its own, at least every six hours.');
  });

  it('a warning: counts and reason, the server\'s words, the long ending, no cap line below the cap', () => {
    render(
      <SendTroubleCard group={g({ emails: 1, cause: 'other', serverSaid: '554 rejected', sentLastDay: 3 })} diagnosis={unknown} dailyCap={40} />,
      root,
    );
    expect(text('.trouble-icon')).toBe('⚠');
    expect(text('.trouble-title')).toBe('Emails from me@work.test are not going out');
    expect(text('.trouble-reason')).toBe('1 email to 1 buyer could not be sent. The mail server refused to send them.');
    expect(text('.trouble-said')).toBe('The mail server said: "554 rejected"');
    expect(text('.trouble-cap')).toBeNull();
    expect(text('.trouble-lost')).toBe(
      'Nothing is lost. TavenoDesk keeps trying on its own, at least every six hours, and they go out on the first try after this is fixed.',
    );
    expect(text('.trouble-link')).toBe('Open mailbox settings →');
  });

  it('pressing it opens Settings on Accounts', () => {
    bridge = install_stand_in({ autostart_enabled: () => false });
    shell.view.value = 'home';
    render(<SendTroubleCard group={g({ buyers: 2 })} diagnosis={unknown} />, root);
    expect(text('.trouble-reason')).toMatch(/^2 emails to 2 buyers could not be sent\. /);
    (root.querySelector('.trouble-card') as HTMLButtonElement).click();
    expect([shell.view.value, shell.settings_tab.value, shell.settings_return.value]).toStrictEqual(['settings', 'accounts', 'home']);
  });

  it('silent mailboxes are probed through the bridge; the probe not built yet is no knowledge', async () => {
    probe_memory.clear();
    bridge = install_stand_in({
      probe_mailbox_server: (args) =>
        args.address === 'up@x.test' ? { probe: { ok: true, checked_at: 5 } } : not_available('probe_mailbox_server')(args),
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const groups = [g({ mailbox: 'up@x.test' }), g({ mailbox: 'other@y.test', cause: 'tls' })];
    const done = probe_trouble_mailboxes(groups);
    await settle(10);
    await done;
    expect(bridge.calls.filter((c) => c.cmd === 'probe_mailbox_server').map((c) => c.args)).toStrictEqual([{ address: 'up@x.test' }, { address: 'other@y.test' }]);
    expect(diagnose_mailbox('up@x.test', groups, [])).toStrictEqual({ where: 'computer', basis: 'outside_test', checkedAt: 5 });
    expect(diagnose_mailbox('other@y.test', [groups[1]!], [])).toStrictEqual({ where: 'unknown', basis: 'none' });
    probe_memory.clear();
    vi.restoreAllMocks();
  });
});
