// Runs page work that waits on both the stand-in bridge (real zero timeouts) and the page's own
// timers (a hand-driven clock).
import type { ManualClock } from '../src/lib/clock';
import { settle } from './stand_in';

/**
 * Time moves only while the work waits on one of the page's own timers, so the times the
 * stand-in sees are the times the page asked for.
 */
export async function drive<T>(clock: ManualClock, p: Promise<T>, step = 100, rounds = 20_000): Promise<T> {
  let done = false;
  p.then(
    () => (done = true),
    () => (done = true),
  );
  for (let i = 0; !done && i < rounds; i++) {
    await settle(2);
    if (!done && clock.pending > 0) await clock.advance(step);
  }
  return p;
}
