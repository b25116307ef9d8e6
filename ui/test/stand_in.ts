// A stand-in for the desktop shell's bridge inside jsdom: it answers the page's call messages
// the way the shell does and can push events. jsdom leaves `source` unset on posted messages,
// so replies and events are dispatched with the window as their source, as the shell's are.

export type Handler = (args: Record<string, unknown>) => unknown;

/** The backend's answer for a command whose part of the desk is not built yet. */
export const not_available_text = (name: string) => `This part of TavenoDesk isn't available yet (${name}).`;

/** A handler that fails the way a command not built yet fails. */
export const not_available = (name: string): Handler => () => Promise.reject(not_available_text(name));

export interface StandIn {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit(name: string, payload?: unknown): void;
  names(): string[];
  uninstall(): void;
}

export function send_from_shell(data: unknown, source: Window | null = window): void {
  window.dispatchEvent(new MessageEvent('message', { data, source }));
}

export function install_stand_in(handlers: Record<string, Handler> = {}): StandIn {
  document.documentElement.setAttribute('data-tavenodesk-bridge', '1');
  const calls: StandIn['calls'] = [];
  const on_message = (ev: MessageEvent) => {
    const d = ev.data as { tvdesk?: string; id?: number; cmd?: string; args?: string } | null;
    if (!d || d.tvdesk !== 'call' || typeof d.cmd !== 'string' || typeof d.args !== 'string') return;
    const args = JSON.parse(d.args) as Record<string, unknown>;
    calls.push({ cmd: d.cmd, args });
    const handler = stand_in.handlers[d.cmd] ?? (d.cmd === 'client_log' || d.cmd === 'set_setting' ? () => null : null);
    const id = d.id;
    if (!handler) {
      send_from_shell({ tvdesk: 'reply', id, ok: false, error: `command ${d.cmd} not found` });
      return;
    }
    Promise.resolve()
      .then(() => handler(args))
      .then(
        (value) => send_from_shell({ tvdesk: 'reply', id, ok: true, value: JSON.stringify(value ?? null) }),
        (error) => send_from_shell({ tvdesk: 'reply', id, ok: false, error: String(error) }),
      );
  };
  window.addEventListener('message', on_message);
  const stand_in: StandIn = {
    calls,
    handlers,
    emit: (name, payload) =>
      send_from_shell({ tvdesk: 'event', name, payload: JSON.stringify(payload === undefined ? null : payload) }),
    names: () => calls.map((c) => c.cmd),
    uninstall: () => {
      window.removeEventListener('message', on_message);
      document.documentElement.removeAttribute('data-tavenodesk-bridge');
    },
  };
  return stand_in;
}

/** Lets posted messages (jsdom delivers them on a zero timeout) and their replies settle. */
export async function settle(rounds = 3): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
