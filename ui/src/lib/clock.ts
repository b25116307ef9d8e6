// One clock for every timer of the page, so tests can drive time by hand.

export type TimerHandle = number;

export interface Clock {
  now(): number;
  set_timeout(fn: () => void, ms: number): TimerHandle;
  clear_timeout(handle: TimerHandle): void;
  set_interval(fn: () => void, ms: number): TimerHandle;
  clear_interval(handle: TimerHandle): void;
}

export const system_clock: Clock = {
  now: () => Date.now(),
  set_timeout: (fn, ms) => window.setTimeout(fn, ms),
  clear_timeout: (h) => window.clearTimeout(h),
  set_interval: (fn, ms) => window.setInterval(fn, ms),
  clear_interval: (h) => window.clearInterval(h),
};

let current: Clock = system_clock;
export const clock = (): Clock => current;
export function install_clock(c: Clock): void {
  current = c;
}

export const sleep = (ms: number): Promise<void> => new Promise((resolve) => clock().set_timeout(resolve, ms));

/** Timers owned by one component: everything started through it ends with `clear_all`. */
export class TimerScope {
  private readonly timeouts = new Set<TimerHandle>();
  private readonly intervals = new Set<TimerHandle>();

  after(ms: number, fn: () => void): TimerHandle {
    const h = clock().set_timeout(() => {
      this.timeouts.delete(h);
      fn();
    }, ms);
    this.timeouts.add(h);
    return h;
  }
  every(ms: number, fn: () => void): TimerHandle {
    const h = clock().set_interval(fn, ms);
    this.intervals.add(h);
    return h;
  }
  cancel(h: TimerHandle): void {
    if (this.timeouts.delete(h)) clock().clear_timeout(h);
    if (this.intervals.delete(h)) clock().clear_interval(h);
  }
  get active(): number {
    return this.timeouts.size + this.intervals.size;
  }
  clear_all(): void {
    for (const h of this.timeouts) clock().clear_timeout(h);
    for (const h of this.intervals) clock().clear_interval(h);
    this.timeouts.clear();
    this.intervals.clear();
  }
}

/**
 * A clock whose time moves only when told. `advance` runs due timers in time order and lets
 * promise callbacks settle between them, so awaited sleeps behave as in the page.
 */
export class ManualClock implements Clock {
  private t: number;
  private seq = 1;
  private readonly timers = new Map<number, { at: number; fn: () => void; every: number | null }>();

  constructor(start_ms = Date.UTC(2026, 0, 15, 12, 0, 0)) {
    this.t = start_ms;
  }
  now(): number {
    return this.t;
  }
  set_timeout(fn: () => void, ms: number): TimerHandle {
    const id = this.seq++;
    this.timers.set(id, { at: this.t + Math.max(0, ms), fn, every: null });
    return id;
  }
  clear_timeout(h: TimerHandle): void {
    this.timers.delete(h);
  }
  set_interval(fn: () => void, ms: number): TimerHandle {
    const id = this.seq++;
    this.timers.set(id, { at: this.t + ms, fn, every: ms });
    return id;
  }
  clear_interval(h: TimerHandle): void {
    this.timers.delete(h);
  }
  get pending(): number {
    return this.timers.size;
  }
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    await flush();
    for (;;) {
      let next: [number, { at: number; fn: () => void; every: number | null }] | null = null;
      for (const e of this.timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e;
      if (!next) break;
      const [id, timer] = next;
      this.t = timer.at;
      if (timer.every != null) timer.at += timer.every;
      else this.timers.delete(id);
      timer.fn();
      await flush();
    }
    this.t = end;
    await flush();
  }
}

async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
