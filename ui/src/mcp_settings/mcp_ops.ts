// The MCP tab's state and steps: every change goes to the backend and the status is read again
// afterwards, so the switches always show what the backend holds.
import { signal } from '@preact/signals';
import {
  engine_connect,
  engine_disconnect,
  engine_status,
  mcp_connect_all,
  mcp_read_changes,
  mcp_set_enabled,
  mcp_set_mark_enabled,
  mcp_set_relay_enabled,
  mcp_set_send_enabled,
  mcp_status,
  mcp_undo_read_change,
  mcp_write_client_config,
  mcp_write_voice_skill,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { EngineStatus, McpConnectAll, McpStatus, ReadChangeRow } from '../bridge/records';
import { clock } from '../lib/clock';
import { show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { relay_page } from './mcp_texts';

function make_mcp_state() {
  return {
    status: signal<McpStatus | null>(null),
    status_error: signal<string | null>(null),
    changes: signal<ReadChangeRow[]>([]),
    changes_error: signal<string | null>(null),
    connect_result: signal<McpConnectAll | null>(null),
    connect_error: signal<string | null>(null),
    connecting: signal(false),
    /** The client pressed in "Set up one AI by hand". */
    hand_client: signal<string | null>(null),
    relay_app: signal<'chatgpt' | 'claude' | 'gemini' | 'perplexity'>('chatgpt'),
    engine: signal<EngineStatus | null>(null),
    engine_error: signal<string | null>(null),
    engine_connecting: signal(false),
  };
}
export type McpState = ReturnType<typeof make_mcp_state>;
export let mcp: McpState = make_mcp_state();
export function reset_mcp_state(): McpState {
  mcp = make_mcp_state();
  return mcp;
}

export const RELAY_REREAD_MS = 1500;

export async function refresh_mcp_status(): Promise<void> {
  if (!is_desktop()) return;
  mcp.status_error.value = null;
  mcp.changes_error.value = null;
  try {
    mcp.status.value = await mcp_status();
  } catch (e) {
    mcp.status.value = null;
    mcp.status_error.value = error_text(e);
  }
  try {
    const rows = await mcp_read_changes();
    mcp.changes.value = Array.isArray(rows) ? rows : [];
  } catch (e) {
    mcp.changes.value = [];
    mcp.changes_error.value = error_text(e);
  }
}

export async function refresh_engine_status(): Promise<void> {
  if (!is_desktop()) return;
  mcp.engine_error.value = null;
  try {
    mcp.engine.value = await engine_status();
  } catch (e) {
    mcp.engine.value = null;
    mcp.engine_error.value = error_text(e);
  }
}

const SWITCH_TOAST_MS = 7000;

async function switch_to(
  run: () => Promise<void>,
  ok_text: string,
  reread: () => void = () => void refresh_mcp_status(),
): Promise<void> {
  try {
    await run();
    if (ok_text) show_toast('ok', ok_text, SWITCH_TOAST_MS);
  } catch (e) {
    show_toast('err', `Couldn't change that: ${error_text(e)}`);
  }
  reread();
}

export const set_mcp_enabled = (on: boolean) => switch_to(() => mcp_set_enabled(on), '');

export const set_relay_enabled = (on: boolean) =>
  switch_to(
    () => mcp_set_relay_enabled(on),
    on
      ? `TavenoDesk is connecting to its relay. ChatGPT, Perplexity and Claude on your phone can reach this computer once you connect them at ${relay_page()}.`
      : 'The relay is off. Nothing outside this computer can reach your mail through TavenoDesk.',
    () => void clock().set_timeout(() => void refresh_mcp_status(), RELAY_REREAD_MS),
  );

export const set_send_enabled = (on: boolean) =>
  switch_to(
    () => mcp_set_send_enabled(on),
    on
      ? 'Your AI may now ask to send a draft. TavenoDesk will show you each one first, and nothing goes out unless you press Send.'
      : 'Your AI can no longer send. Drafts it writes stay in Drafts for you.',
  );

export const set_mark_enabled = (on: boolean) =>
  switch_to(
    () => mcp_set_mark_enabled(on),
    on
      ? 'Your AI may now mark inbox email read or unread, with a reason. Every change is listed here and can be undone for 7 days.'
      : 'Your AI can no longer mark email read or unread.',
  );

export async function connect_all(): Promise<void> {
  if (mcp.connecting.value) return;
  mcp.connect_result.value = null;
  mcp.connect_error.value = null;
  mcp.connecting.value = true;
  try {
    mcp.connect_result.value = await mcp_connect_all();
  } catch (e) {
    mcp.connect_error.value = error_text(e);
  } finally {
    mcp.connecting.value = false;
  }
  await refresh_mcp_status();
}

export async function undo_change(id: number): Promise<void> {
  try {
    const said = await mcp_undo_read_change(id);
    show_toast('ok', String(said ?? ''), 6000);
    void seams.reload_inboxes(false).catch(() => undefined);
  } catch (e) {
    show_toast('err', `Couldn't undo that: ${error_text(e)}`);
  }
  await refresh_mcp_status();
}

export async function write_client_config(client: string, name: string): Promise<void> {
  try {
    const path = await mcp_write_client_config(client);
    show_toast('ok', `Written to ${path}. Quit and reopen ${name} once, then ask it about your mail.`, 10_000);
  } catch (e) {
    show_toast('err', error_text(e), 12_000);
  }
  await refresh_mcp_status();
}

export async function write_voice_skill(client: string, name: string): Promise<void> {
  try {
    const path = await mcp_write_voice_skill(client);
    show_toast('ok', `Your voice is written to ${path}. ${name} reads it when it starts.`, 9000);
  } catch (e) {
    show_toast('err', error_text(e), 12_000);
  }
  await refresh_mcp_status();
}

/** Copies inside the press; an old-style copy from a hidden text area when the clipboard refuses. */
export function copy_text(text: string, label: 'Address' | 'Snippet' | 'Command'): Promise<void> {
  const done = () => show_toast('ok', `${label} copied.`, 3000);
  const fallback = () => {
    let ok = false;
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    try {
      area.select();
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    } finally {
      area.remove();
    }
    if (ok) done();
    else show_toast('err', "Couldn't copy. Select the text and copy it yourself.", 5000);
  };
  try {
    const writing = navigator.clipboard?.writeText(text);
    if (!writing) {
      fallback();
      return Promise.resolve();
    }
    return writing.then(done, fallback);
  } catch {
    fallback();
    return Promise.resolve();
  }
}

export async function connect_engine(): Promise<void> {
  if (mcp.engine_connecting.value) return;
  mcp.engine_connecting.value = true;
  try {
    mcp.engine.value = await engine_connect();
    show_toast('ok', 'TavenoEngine is connected. Offers and documents you email from TavenoDesk are now recorded there.', 7000);
  } catch (e) {
    show_toast('err', `TavenoEngine did not connect: ${error_text(e)}`, 12_000);
    void refresh_engine_status();
  } finally {
    mcp.engine_connecting.value = false;
  }
}

export async function disconnect_engine(): Promise<void> {
  try {
    mcp.engine.value = await engine_disconnect();
    show_toast('ok', 'TavenoEngine is disconnected. Nothing more is sent to it.', 5000);
  } catch (e) {
    show_toast('err', `Couldn't disconnect: ${error_text(e)}`);
  }
}
