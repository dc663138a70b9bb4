// A virtual clock and scheduler for driving timer-based code in tests: time
// moves only through advance(), timers fire in due order (ties in the order
// they were set), and pending promise callbacks run before each timer and
// after the last one, so asynchronous answers land where they would on a
// real event loop.

export class VirtualClock {
  #now;
  #timers = [];
  #seq = 0;

  constructor(start = 0) {
    this.#now = start;
  }

  now() {
    return this.#now;
  }

  setTimeout(fn, ms = 0) {
    const timer = { fn, at: this.#now + Math.max(0, Number(ms) || 0), seq: this.#seq++ };
    this.#timers.push(timer);
    return timer;
  }

  clearTimeout(handle) {
    const i = this.#timers.indexOf(handle);
    if (i >= 0) this.#timers.splice(i, 1);
  }

  // The delays of the timers still pending, from now, soonest first.
  pending() {
    return [...this.#timers].sort(byDue).map((t) => t.at - this.#now);
  }

  // Moves time forward by ms, firing every timer that falls due on the way.
  async advance(ms) {
    const until = this.#now + ms;
    await settle();
    for (;;) {
      const next = [...this.#timers].sort(byDue)[0];
      if (!next || next.at > until) break;
      this.#timers.splice(this.#timers.indexOf(next), 1);
      this.#now = next.at;
      next.fn();
      await settle();
    }
    this.#now = until;
  }

  // A scheduler record of the shape the playback machines take.
  get scheduler() {
    return {
      setTimeout: (fn, ms) => this.setTimeout(fn, ms),
      clearTimeout: (h) => this.clearTimeout(h),
      now: () => this.now(),
    };
  }
}

const byDue = (a, b) => a.at - b.at || a.seq - b.seq;

// Lets every queued promise callback run (and those they queue in turn).
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
