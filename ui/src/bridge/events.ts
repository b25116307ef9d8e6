import type { EventName, EventPayloads } from './event_names';

export type { EventName, EventPayloads } from './event_names';

let module_promise: Promise<typeof import('./event_module')> | null = null;

/**
 * Subscribes to one backend event. The handler receives the shaped payload (nothing for the
 * payload-less events). Resolves, once the subscription is in place, to its stop function.
 */
export function listen<N extends EventName>(
  name: N,
  handler: (payload: EventPayloads[N]) => void,
): Promise<() => void> {
  module_promise ??= import('./event_module');
  return module_promise.then((m) => m.subscribe(name, handler as (...p: unknown[]) => void));
}
