// Texts of the MCP tab and the TavenoEngine card, built from the backend's status records. Pure.
import { VENDOR_SITE } from '../bridge/build_settings';
import type { EngineStatus, McpClient, McpConnectAll, McpStatus, ReadChangeRow, RelayStatus } from '../bridge/records';
import { plural } from '../lib/plural';

const site = () => VENDOR_SITE.replace(/\/+$/, '');
export const relay_address = () => `${site()}/api/mcp`;
export const relay_page = () => `${site()}/mcp`;

/** Medium date and short time of Unix seconds, in the reader's locale. */
export const medium_time = (unix_s: number) =>
  new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(unix_s * 1000));

export function status_line(st: McpStatus): string {
  let line = st.running ? 'Ready' : 'Not running';
  const written = (st.clients ?? []).filter((c) => c.written).map((c) => c.name);
  if (written.length) line += ' · ' + written.join(', ');
  if (st.last_request) line += ` · last used ${medium_time(st.last_request)}`;
  return line;
}

export const NOT_RUNNING_TEXT =
  'Quit TavenoDesk from the tray and open it again. If it stays off, tell us: that is our fault, not yours.';

export function relay_state(relay: RelayStatus): string {
  if (!relay.enabled) return 'Off.';
  if (relay.connected_at != null) return relay.last_request ? `On. Last used ${medium_time(relay.last_request)}.` : 'On.';
  return relay.state;
}

/** "{time}: marked 3 read. " and the bracket of subjects after the reason. */
export function change_head(row: ReadChangeRow): string {
  return `${medium_time(row.at)}: marked ${row.count} ${row.seen ? 'read' : 'unread'}. `;
}
export function change_subjects(row: ReadChangeRow): string {
  const subjects = row.subjects ?? [];
  if (!subjects.length) return '';
  return `(${subjects.join(', ')}${row.count > subjects.length ? ', ...' : ''})`;
}

export interface ConnectLines {
  connected: string[] | null;
  connected_tail: string;
  missing: string | null;
  failed: string[];
  none: string | null;
}
export function connect_all_lines(r: McpConnectAll): ConnectLines {
  const connected = r.connected ?? [];
  const failed = r.failed ?? [];
  const missing = r.not_installed ?? [];
  return {
    connected: connected.length ? connected : null,
    connected_tail: `. Quit and reopen ${connected.length > 1 ? 'each one' : 'it'}, then ask about your mail.`,
    missing: missing.length ? `Not on this computer: ${missing.join(', ')}.` : null,
    failed: failed.map(([name, error]) => `Could not write into ${name}: ${error}`),
    none:
      !connected.length && !failed.length
        ? 'None of the eight is installed here yet. Install one, open it once, and press the button again.'
        : null,
  };
}

/** The client the hand setup shows: the one pressed, else the first installed, else the first. */
export function chosen_client(clients: readonly McpClient[], pressed: string | null): McpClient | null {
  return (
    clients.find((c) => c.id === pressed) ?? clients.find((c) => c.installed) ?? clients[0] ?? null
  );
}

export type VoiceStep =
  | { form: 'not-learned'; text: string }
  | { form: 'skill'; text: string; written: string | null; button: string }
  | { form: 'no-skill'; text: string };

export function voice_step(voice_learned: boolean, c: McpClient): VoiceStep {
  if (!voice_learned)
    return {
      form: 'not-learned',
      text: `TavenoDesk has not learned your voice yet. It learns from your own sent mail, on this computer: Settings, Profile, Your voice. Once it has, ${c.name} asks TavenoDesk for it before writing anything in your name.`,
    };
  if (c.skill_path)
    return {
      form: 'skill',
      text: `${c.name} asks TavenoDesk for your voice before it writes. It can also keep a copy as a skill, so your voice loads the moment it starts, even before it asks. `,
      written: c.skill_written ? c.skill_path : null,
      button: c.skill_written ? 'Write the voice skill again' : 'Install the voice skill',
    };
  return {
    form: 'no-skill',
    text: `${c.name} asks TavenoDesk for your voice before it writes anything in your name, and follows it. Nothing to install for this one.`,
  };
}

export function engine_title(st: EngineStatus): string {
  if (!st.connected) return 'Not connected';
  return st.email ? `Connected as ${st.email}` : 'Connected';
}

export function engine_notes(st: EngineStatus): { problem: string | null; lines: string[] } {
  const lines: string[] = [];
  if (st.connected && st.tool === 'no')
    lines.push(
      'TavenoEngine cannot record emails yet. Sends wait here for up to 14 days and are recorded on their own once it can.',
    );
  if (st.waiting > 0)
    lines.push(
      `${st.waiting} sent ${plural(st.waiting, 'email is', 'emails are')} waiting to be recorded.`,
    );
  if (st.recorded > 0) lines.push(`${st.recorded} recorded in TavenoEngine so far.`);
  return { problem: st.connected && st.problem ? st.problem : null, lines };
}
