// Loaded on the first subscription. Events arrive from the shell as window messages
// {tvdesk: "event", name, payload} with the payload as JSON text; only the window's own count.
import '../sanitize';
import { PAYLOADLESS, type EventName } from './event_names';

type Handler = (...payload: unknown[]) => void;

const handlers = new Map<EventName, Set<Handler>>();
let listening = false;

function shape(name: EventName, payload: unknown): unknown {
  if (name === 'search-hits') {
    const total = (payload as { total?: unknown } | null)?.total;
    return typeof total === 'number' ? total : 0;
  }
  return payload;
}

function on_message(ev: MessageEvent): void {
  if (ev.source !== window) return;
  const data = ev.data as { tvdesk?: unknown; name?: unknown; payload?: unknown } | null;
  if (!data || data.tvdesk !== 'event' || typeof data.name !== 'string') return;
  const name = data.name as EventName;
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown = null;
  if (typeof data.payload === 'string' && data.payload !== '') {
    try {
      payload = JSON.parse(data.payload);
    } catch {
      console.warn('TavenoDesk: event ' + name + ' — unreadable payload');
      return;
    }
  }
  const shaped = shape(name, payload);
  for (const handler of [...set]) {
    try {
      if (PAYLOADLESS.has(name)) handler();
      else handler(shaped);
    } catch (e) {
      console.error('TavenoDesk: event ' + name + ' — handler failed', e);
    }
  }
}

/** Registers a handler; the returned function removes it again. */
export function subscribe(name: EventName, handler: Handler): () => void {
  if (!listening) {
    window.addEventListener('message', on_message);
    listening = true;
  }
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  // A wrapper per subscription, so the same function subscribed twice stops independently.
  const entry: Handler = (...p) => handler(...p);
  set.add(entry);
  return () => {
    handlers.get(name)?.delete(entry);
  };
}
