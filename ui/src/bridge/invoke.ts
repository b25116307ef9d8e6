// The one road to the backend. The desktop shell relays window messages of the form
//   call  {tvdesk: "call", id, cmd, args}      args: the JSON text of the argument object
//   reply {tvdesk: "reply", id, ok, value}     value: JSON text; or {ok: false, error: plain text}
// and only messages whose source is this very window count, so a frame cannot answer for the shell.

export type Args = Record<string, unknown>;

export const BRIDGE_ATTRIBUTE = 'data-tavenodesk-bridge';

/** True inside the desktop shell: its bridge script marks the root element before the page runs. */
export function is_desktop(): boolean {
  return typeof document !== 'undefined' && document.documentElement.getAttribute(BRIDGE_ATTRIBUTE) === '1';
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

const pending = new Map<number, Pending>();
let next_id = 1;
let listening = false;

function on_message(ev: MessageEvent): void {
  if (ev.source !== window) return;
  const data = ev.data as { tvdesk?: unknown; id?: unknown; ok?: unknown; value?: unknown; error?: unknown } | null;
  if (!data || data.tvdesk !== 'reply' || typeof data.id !== 'number') return;
  const call = pending.get(data.id);
  if (!call) return;
  pending.delete(data.id);
  if (data.ok === true) {
    try {
      call.resolve(typeof data.value === 'string' && data.value !== '' ? JSON.parse(data.value) : null);
    } catch {
      call.reject('the desktop shell sent an unreadable answer');
    }
  } else {
    call.reject(typeof data.error === 'string' ? data.error : String(data.error));
  }
}

/**
 * Calls one backend command with one object of named arguments. Resolves with the command's
 * JSON result, rejects with its error text. Outside the desktop shell nothing is sent.
 */
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  if (!is_desktop()) return Promise.reject('not inside the desktop shell');
  return invoke_text<T>(cmd, JSON.stringify(args));
}

/**
 * `invoke` with the argument object already written as JSON text, for callers that build a large
 * argument in pieces rather than have one `JSON.stringify` hold the page.
 */
export function invoke_text<T = unknown>(cmd: string, args_json: string): Promise<T> {
  if (!is_desktop()) return Promise.reject('not inside the desktop shell');
  if (!listening) {
    window.addEventListener('message', on_message);
    listening = true;
  }
  const id = next_id++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    window.postMessage({ tvdesk: 'call', id, cmd, args: args_json }, '*');
  });
}

/** One line for the backend's debug log; never fails and does nothing outside the shell. */
export function client_log(msg: string): Promise<void> {
  if (!is_desktop()) return Promise.resolve();
  return invoke('client_log', { msg }).then(
    () => undefined,
    () => undefined,
  );
}

/** The text of a failure as the page shows it: the error text without one leading "Error: ". */
export function error_text(error: unknown): string {
  let text: string;
  if (typeof error === 'string') text = error;
  else if (error instanceof Error) text = error.message;
  else if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    text = (error as { message: string }).message;
  else text = String(error);
  return text.startsWith('Error: ') ? text.slice('Error: '.length) : text;
}

function has_marker(error: unknown, marker: string): boolean {
  return error_text(error).includes(marker);
}

/** A saved draft was sent or deleted elsewhere meanwhile. */
export const is_draft_gone = (error: unknown) => has_marker(error, 'draft_gone');
/** The message is no longer in the store. */
export const is_message_gone = (error: unknown) => has_marker(error, 'message_gone');
/** The message moved on the server and no copy was found. */
export const is_message_moved = (error: unknown) => has_marker(error, 'message_moved:');
/** The account has no Archive folder. */
export const is_no_archive = (error: unknown) => has_marker(error, 'no Archive folder on this account');
export const NO_ARCHIVE_TEXT = 'This mailbox has no Archive folder. Use Move to… instead.';
