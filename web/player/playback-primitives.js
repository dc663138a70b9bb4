// What the audio and the video playback machines share: the value helpers
// (token comparison, play-rejection classes, the reachability answer for an
// HTTP status, the redaction that keeps the access token out of anything
// reported or logged), and the session core under both machines: the
// current session and its single ending, named timers on an injected
// scheduler, the capped transition log, a session's two settle-once
// promises, and calls into observers and adapters that never let an
// exception escape.

// True only when both tokens are present and name the same session and
// attempt. Tokens cross asynchronous and element-event boundaries, so they
// are compared by value, never by identity.
// A finite number, and a position that is one when above 0, else 0.
export const isNumber = (v) => typeof v === "number" && Number.isFinite(v);
export const positiveOrZero = (v) => (isNumber(v) && v > 0 ? v : 0);

export function samePlaybackToken(a, b) {
  if (!a || !b) return false;
  return a.sessionId === b.sessionId && a.attemptId === b.attemptId;
}

// The class of the error a media element's play request was rejected with:
// "blocked" (autoplay policy), "aborted" (a newer load replaced it),
// "unsupported" (no playable source) or "unknown" (anything else, also no
// error at all).
export function classifyPlayRejection(err) {
  const name = err && typeof err === "object" ? err.name : undefined;
  if (name === "NotAllowedError") return "blocked";
  if (name === "AbortError") return "aborted";
  if (name === "NotSupportedError") return "unsupported";
  return "unknown";
}

// The reachability answer ("ok", "transient", "unreachable") for the HTTP
// status of a probe request. 500, 502, 503 and 504 are passing trouble: a
// restarting server answers 503 (with X-Orvane-Warming) until it is ready.
// Every other failure status means the stream will not come back by waiting.
export function probeAnswerForStatus(status) {
  const code = Number(status);
  if (code >= 200 && code < 400) return "ok";
  if (code === 500 || code === 502 || code === 503 || code === 504) return "transient";
  return "unreachable";
}

// The text with every access_token query member removed from the addresses
// in it, so failure reports, error details and logs never carry a bearer
// token. Other members and the rest of the text stay as they were.
export function redactAccessToken(text) {
  if (text === undefined || text === null) return text;
  return String(text).replace(
    /([?&#])access_token=[^&#\s"'<>:;,()]*(&?)/gi,
    (_m, sep, amp) => (amp ? sep : ""),
  );
}

// ---- the session core of both machines

// The page's timers and clock.
function pageScheduler() {
  return {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle),
    now: () => Date.now(),
  };
}

// Calls fn(...args) when it is a function; answers its result, or
// undefined when it is missing or throws.
function quietly(fn, ...args) {
  if (typeof fn !== "function") return undefined;
  try {
    return fn(...args);
  } catch {
    return undefined;
  }
}

// Timers by name: setting one clears the one of that name first, and a
// timer that was cleared or replaced never runs.
class NamedTimers {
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
class TransitionLog {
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
function sessionPromises(session) {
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
function staleEntry(now, current, input, token) {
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

const OUTCOME_STATE = { ended: "idle", failed: "failed", stopped: "stopped", superseded: "superseded" };

// One machine's session keeping: which session is current, its timers, its
// log and its single ending. extraFields(session) adds machine-specific
// fields to every log entry.
export class SessionCore {
  #adapter;
  #scheduler;
  #timers;
  #log;
  #onTransition;
  #onOutcome;
  #extraFields;
  #settlers = new WeakMap();
  #current = null;

  constructor({ adapter, scheduler, onTransition, onOutcome, logLimit, extraFields = () => ({}) }) {
    this.#adapter = adapter;
    this.#scheduler = scheduler || pageScheduler();
    this.#timers = new NamedTimers(this.#scheduler);
    this.#log = new TransitionLog(logLimit);
    this.#onTransition = onTransition;
    this.#onOutcome = onOutcome;
    this.#extraFields = extraFields;
  }

  get current() {
    return this.#current;
  }

  // Makes session the current one, with its started and outcome promises.
  adopt(session) {
    this.#settlers.set(session, sessionPromises(session));
    this.#current = session;
  }

  now() {
    return this.#scheduler.now();
  }

  // The current session when it has not ended, else null.
  live() {
    const s = this.#current;
    return s && !s.done ? s : null;
  }

  isLive(s) {
    return this.#current === s && !s.done;
  }

  token(s) {
    return { sessionId: s.sessionId, attemptId: s.attemptId };
  }

  // True when token names the current attempt of a live session.
  accepts(token) {
    const s = this.live();
    return Boolean(s) && samePlaybackToken(token, this.token(s));
  }

  // A timer that fires after its session ended or was replaced does nothing.
  setTimer(s, name, ms, fn) {
    this.#timers.set(name, ms, () => {
      if (this.isLive(s)) fn();
    });
  }

  hasTimer(name) {
    return this.#timers.has(name);
  }

  clearTimer(name) {
    this.#timers.clear(name);
  }

  cancelTimers() {
    this.#timers.clearAll();
  }

  // Calls an optional adapter operation with the session's token; its
  // exceptions never escape.
  call(op, s) {
    const fn = this.#adapter[op];
    return typeof fn === "function" ? quietly(() => fn.call(this.#adapter, this.token(s))) : undefined;
  }

  entry(s, from, to, input, extra = {}) {
    return { t: this.now(), sessionId: s.sessionId, attemptId: s.attemptId, delivery: s.delivery, ...this.#extraFields(s), from, to, input, ...extra };
  }

  // A log entry without a transition.
  note(s, input, extra) {
    this.#log.append(this.entry(s, s.state, s.state, input, extra));
  }

  move(s, to, reason) {
    const from = s.state;
    s.state = to;
    this.#log.append(this.entry(s, from, to, reason));
    quietly(this.#onTransition, { session: s, from, to, reason });
  }

  logStale(input, token) {
    const s = this.#current;
    this.#log.append({ ...staleEntry(this.now(), s, input, token), ...(s ? this.#extraFields(s) : {}) });
  }

  transitions() {
    return this.#log.entries();
  }

  settleStarted(s, value) {
    this.#settlers.get(s).settleStarted(value);
  }

  // Ends s at most once: timers cancelled, the element unloaded when asked,
  // the state of the outcome type, started settled not ok when still
  // pending, then the outcome.
  end(s, type, detail, reason, clearElement) {
    if (s.done) return;
    s.done = true;
    this.cancelTimers();
    if (clearElement) this.call("clear", s);
    this.move(s, OUTCOME_STATE[type], reason);
    this.settleStarted(s, { ok: false, reason: type });
    const outcome = { type, sessionId: s.sessionId, trackId: s.trackId, detail: detail ?? null };
    this.#settlers.get(s).settleOutcome(outcome);
    quietly(this.#onOutcome, outcome, s);
  }
}
