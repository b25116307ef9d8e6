import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { AppShell } from '../src/shell/AppShell';
import {
  apply_look,
  apply_stored_widths,
  back_from_settings,
  go_to_view,
  open_settings,
  pick_mail_item,
  reset_width,
  start_resize,
} from '../src/shell/navigation';
import { provide, reset_seams } from '../src/shell/seams';
import { reset_shell_state, shell } from '../src/shell/state';
import { install_stand_in, settle, type StandIn } from './stand_in';

let bridge: StandIn;
let clock: ManualClock;
beforeEach(() => {
  reset_shell_state();
  reset_seams();
  clock = new ManualClock();
  install_clock(clock);
  bridge = install_stand_in({ autostart_enabled: () => true, get_setting: () => null, gcal_connected: () => false });
});
afterEach(() => {
  bridge.uninstall();
  install_clock(system_clock);
});

const saved = () => bridge.calls.filter((c) => c.cmd === 'set_setting').map((c) => c.args);

describe('widths', () => {
  it('a stored sidebar of 1000 opens at 420; a narrow window gives the list 300', () => {
    apply_stored_widths(1000, 412, 1600);
    expect([shell.sidebar_w.value, shell.list_w.value]).toStrictEqual([420, 412]);
    apply_stored_widths(236, 412, 236 + 340 + 250);
    expect(shell.list_w.value).toBe(300);
  });

  it('double-click resets the panel and saves both widths rounded', async () => {
    shell.sidebar_w.value = 301.6;
    shell.list_w.value = 333.4;
    reset_width('sidebar', 1600);
    await settle();
    expect(shell.sidebar_w.value).toBe(236);
    expect(saved()).toStrictEqual([
      { key: 'sidebar_w', value: '236' },
      { key: 'list_w', value: '333' },
    ]);
  });

  it('dragging the sidebar clamps, refits the list and saves on release', async () => {
    shell.sidebar_w.value = 236;
    shell.list_w.value = 412;
    start_resize('sidebar', 100, () => 1000);
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 400 }));
    expect(shell.sidebar_w.value).toBe(420);
    expect(shell.list_w.value).toBe(300);
    expect(document.documentElement.style.cursor).toBe('col-resize');
    window.dispatchEvent(new MouseEvent('mouseup', { clientX: 400 }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 120 }));
    await settle();
    expect(shell.sidebar_w.value).toBe(420);
    expect(document.documentElement.style.cursor).toBe('');
    expect(saved()).toStrictEqual([
      { key: 'sidebar_w', value: '420' },
      { key: 'list_w', value: '300' },
    ]);
  });
});

describe('navigation', () => {
  it('settings remember the view, open on the tab and read the start-at-login state', async () => {
    shell.view.value = 'cal';
    open_settings('general');
    open_settings('profile');
    await settle();
    expect([shell.view.value, shell.settings_return.value, shell.settings_tab.value]).toStrictEqual([
      'settings',
      'cal',
      'profile',
    ]);
    expect(shell.autostart_on.value).toBe(true);
    back_from_settings();
    expect(shell.view.value).toBe('cal');
  });

  it('go_to_view clears folder and filter, marks agents seen when leaving them, loads the target', async () => {
    const seen: string[] = [];
    provide({
      mark_agents_seen: async () => void seen.push('seen'),
      load_view_data: async (v) => void seen.push('load:' + v),
    });
    shell.view.value = 'agents';
    shell.folder_view.value = { account_id: 1, folder: 'X', label: 'X', loading: false };
    shell.account_filter.value = 1;
    go_to_view('home');
    go_to_view('home');
    expect(seen).toStrictEqual(['seen', 'load:home', 'load:home']);
    expect([shell.folder_view.value, shell.account_filter.value]).toStrictEqual([null, null]);
  });

  it('the To-dos item prepares replies 500 ms later when switched on', async () => {
    const seen: string[] = [];
    provide({
      load_todo_hidden: async () => void seen.push('hidden'),
      prepare_replies: async () => void seen.push('prepare'),
    });
    pick_mail_item('todos');
    await clock.advance(499);
    expect(seen).toStrictEqual(['hidden']);
    await clock.advance(1);
    expect(seen).toStrictEqual(['hidden', 'prepare']);
    shell.auto_prepare.value = false;
    pick_mail_item('todos');
    await clock.advance(1000);
    expect(seen).toStrictEqual(['hidden', 'prepare', 'hidden']);
  });

  it('applying the light theme removes the dark first frame and stores the first-frame key', () => {
    document.documentElement.classList.add('dark');
    apply_look('light', true, 'larger');
    const root = document.documentElement;
    expect(root.classList.contains('dark')).toBe(false);
    expect([root.dataset.theme, root.dataset.contrast, root.style.getPropertyValue('--ui-scale')]).toStrictEqual([
      'light',
      'high',
      '1.3',
    ]);
    expect(localStorage.getItem('moxel.theme')).toBe('light');
    apply_look('dark', false, 'normal');
    expect([root.classList.contains('dark'), root.hasAttribute('data-contrast'), localStorage.getItem('moxel.theme')]).toStrictEqual([
      true,
      false,
      'dark',
    ]);
  });
});

describe('the rendered shell', () => {
  const accounts = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `Box ${i + 1}`, email: `b${i}@x.test`, imap_host: 'h', unread: 1500 }));

  async function mount_shell() {
    const root = document.createElement('div');
    document.body.append(root);
    await act(async () => render(<AppShell />, root));
    await act(async () => settle(4));
    return {
      root,
      unmount: async () => {
        await act(async () => render(null, root));
        root.remove();
      },
    };
  }

  it('six accounts: four rows and the more button with unread; the settings button opens General with "← To-dos"', async () => {
    bridge.handlers.list_accounts = () => accounts(6);
    const { root, unmount } = await mount_shell();
    const rows = () => [...root.querySelectorAll('.acct-row .acct-name')].map((e) => e.textContent);
    expect(rows()).toStrictEqual(['Box 1', 'Box 2', 'Box 3', 'Box 4']);
    expect(root.querySelector('.acct-more')?.textContent).toBe('▸ 2 more accounts · 3,000 unread');
    expect(root.querySelector('.acct-unread')?.textContent).toBe('1,500');
    await act(async () => (root.querySelector('[aria-label="Settings"]') as HTMLElement).click());
    expect(root.querySelector('.back-btn')?.textContent).toBe('← To-dos');
    expect(root.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('General');
    await unmount();
  });

  it('no accounts in the shell: the welcome screen; Ctrl+K opens Ask until the shell unmounts', async () => {
    bridge.handlers.list_accounts = () => [];
    const { root, unmount } = await mount_shell();
    expect(root.querySelector('[data-screen="WelcomeScreen"]')).not.toBeNull();
    const ctrl_k = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, cancelable: true }));
    await act(async () => void ctrl_k());
    expect(document.querySelector('[data-overlay="ask"]')).not.toBeNull();
    await unmount();
    shell.ask_open.value = false;
    ctrl_k();
    expect(shell.ask_open.value).toBe(false);
  });

  it('stored widths are read at start and kept within their limits', async () => {
    bridge.handlers.list_accounts = () => [];
    bridge.handlers.get_setting = (args) => ({ sidebar_w: '1000', list_w: '99' })[args.key as string] ?? null;
    const { root, unmount } = await mount_shell();
    expect((root.querySelector('.sidebar') as HTMLElement).style.width).toBe('420px');
    expect(shell.list_w.value).toBe(300);
    await unmount();
  });

  it('the name field saves the trimmed name on Enter once, and Escape cancels', async () => {
    bridge.handlers.list_accounts = () => accounts(1);
    const { root, unmount } = await mount_shell();
    const edit = async (text: string, key: string) => {
      await act(async () => (root.querySelector('.user-name') as HTMLElement).click());
      const input = root.querySelector('.user-name-input') as HTMLInputElement;
      expect(input.placeholder).toBe('Your full name');
      await act(async () => {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await act(async () => {
        input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
        input.dispatchEvent(new FocusEvent('blur'));
      });
      await act(async () => settle());
    };
    expect(root.querySelector('.user-name')?.textContent).toBe('Add your name');
    await edit('Someone Else', 'Escape');
    expect(saved().filter((a) => a.key === 'full_name')).toStrictEqual([]);
    expect(root.querySelector('.user-name')?.textContent).toBe('Add your name');
    await edit('  Ada Lovelace ', 'Enter');
    expect(saved().filter((a) => a.key === 'full_name')).toStrictEqual([{ key: 'full_name', value: 'Ada Lovelace' }]);
    expect(root.querySelector('.user-name')?.textContent).toBe('Ada Lovelace');
    expect(root.querySelector('.avatar')?.textContent).toBe('AL');
    await unmount();
  });
});
