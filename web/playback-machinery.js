// The bookkeeping the audio and the video playback machines share: named
// timers on an injected scheduler, the capped transition log, a session's
// two settle-once promises and calls into observers and adapters that
// never let an exception escape.

// The page's timers and clock.
export function pageScheduler() {
  return {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle),
    now: () => Date.now(),
  };
}

// Calls fn(...args) when it is a function; answers its result, or
// undefined when it is missing or throws.
export function quietly(fn, ...args) {
  if (typeof fn !== "function") return undefined;
  try {
    return fn(...args);
  } catch {
    return undefined;
  }
}

// Timers by name: setting one clears the one of that name first, and a
// timer that was cleared or replaced never runs.
export class NamedTimers {
  #scheduler;
  #timers = new Map();

  constructor(scheduler) {
    this.#scheduler = scheduler;
  }

  set(name, ms, fn) {
    this.clear(name);
    const entry = {};
    entry.handle = this.#scheduler.setTimeout(() => {
      if (this.#timers.get(name) !== entry) return;
      this.#timers.delete(name);
      fn();
    }, ms);
    this.#timers.set(name, entry);
  }

  has(name) {
    return this.#timers.has(name);
  }

  clear(name) {
    const entry = this.#timers.get(name);
    if (!entry) return;
    this.#timers.delete(name);
    this.#scheduler.clearTimeout(entry.handle);
  }

  clearAll() {
    for (const name of [...this.#timers.keys()]) this.clear(name);
  }
}

// The last `limit` log entries, oldest first; the oldest are dropped one by
// one.
export class TransitionLog {
  #limit;
  #entries = [];

  constructor(limit) {
    this.#limit = limit;
  }

  append(entry) {
    this.#entries.push(entry);
    while (this.#entries.length > this.#limit) this.#entries.shift();
  }

  // A copy of the entries.
  entries() {
    return this.#entries.map((e) => ({ ...e }));
  }
}

// Gives session its `started` and `outcome` promises; answers the two
// settlers. Each settles once: later calls do nothing.
export function sessionPromises(session) {
  let resolveStarted;
  let resolveOutcome;
  let startedSettled = false;
  session.started = new Promise((resolve) => (resolveStarted = resolve));
  session.outcome = new Promise((resolve) => (resolveOutcome = resolve));
  return {
    settleStarted(value) {
      if (startedSettled) return;
      startedSettled = true;
      resolveStarted(value);
    },
    settleOutcome(value) {
      resolveOutcome(value);
    },
  };
}

// The log entry of an input dropped for its token: the ids it carried and
// the current session's state, which it did not change.
export function staleEntry(now, current, input, token) {
  const state = current ? current.state : "idle";
  return {
    t: now,
    sessionId: token && token.sessionId !== undefined ? token.sessionId : null,
    attemptId: token && token.attemptId !== undefined ? token.attemptId : null,
    delivery: current ? current.delivery : "",
    from: state,
    to: state,
    input: String(input),
    stale: true,
  };
}

// The track's id as text, "" when absent.
export function trackIdOf(track) {
  return track && track.id !== undefined && track.id !== null ? String(track.id) : "";
}
