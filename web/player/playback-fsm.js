// The audio playback state machine: per player, the one authority that may
// switch a track's source, retry, declare a terminal failure or emit the
// outcome that lets the queue advance. Element events, timers and
// environment signals are only inputs to it; it touches no page, network
// or wall clock of its own.
//
// How a player wires it:
//
//   const machine = new PlaybackMachine({
//     adapter: {
//       begin(token, { track, delivery, position }) { ...set src, play()... },
//       adopt(token) { ... },          // optional: take over an audible element
//       nudge(token) { ...play() again... },
//       pause(token) { ... },          // optional
//       clear(token) { ...remove src, load()... },   // optional
//       position(token) { return seconds; },          // optional
//       lastError(token) { return audioEl.error; },   // optional
//     },
//     probe: async (track) => "ok" | "transient" | "unreachable",
//     resolveFallback: async (track) => ({ transcodeAvailable, durationSec }),  // optional
//     scheduler: { setTimeout, clearTimeout, now },   // optional: page timers, Date.now
//     onTransition: ({ session, from, to, reason }) => {},
//     onOutcome: (outcome, session) => {},
//   });
//   const session = machine.play(track, { startAt, delivery: "direct" | "fallback" });
//   // every element event and play() settlement goes back stamped with the
//   // token that begin/adopt was given:
//   audioEl.addEventListener("timeupdate", () =>
//     machine.handle(Input.PROGRESS, token, { position: timeBase + audioEl.currentTime }));
//   playPromise.then(() => machine.handle(Input.PLAY_RESOLVED, token),
//                    (error) => machine.handle(Input.PLAY_REJECTED, token, { error }));
//   audioEl.addEventListener("error", () => machine.handle(Input.MEDIA_ERROR, token,
//     { mediaErrorCode: audioEl.error?.code, message: audioEl.error?.message }));
//   // likewise "pause", "waiting", "stalled", "ended" as MEDIA_PAUSE,
//   // MEDIA_WAITING, MEDIA_STALLED, MEDIA_ENDED; user actions call pause(),
//   // resume(), seek(seconds), stop(); a gapless handoff calls finishEnded
//   // on the outgoing machine session and adopt(track, position) for the
//   // incoming one; environment signals call kick("visible" | "online" | ...).
//   // The probe answers an HTTP status through probeAnswerForStatus, and
//   // window.__playbackTransitions = () => machine.transitions().
//
// A session's `started` promise settles once ({ ok: true } on first
// "playing", else { ok: false, reason: <outcome type> }); its `outcome`
// promise settles once with { type, sessionId, trackId, detail }.

import {
  SessionCore,
  classifyPlayRejection,
  isNumber,
  positiveOrZero,
  redactAccessToken,
  trackIdOf,
} from "./playback-primitives.js";

export { classifyPlayRejection, probeAnswerForStatus, redactAccessToken, samePlaybackToken } from "./playback-primitives.js";

export const State = Object.freeze({
  IDLE: "idle",
  STARTING: "starting",
  PLAYING: "playing",
  PROBING: "probing",
  RECOVERING: "recovering",
  PAUSED: "paused",
  BLOCKED: "blocked",
  FAILED: "failed",
  STOPPED: "stopped",
  SUPERSEDED: "superseded",
});

export const Input = Object.freeze({
  PLAY_RESOLVED: "play-resolved",
  PLAY_REJECTED: "play-rejected",
  MEDIA_ERROR: "media-error",
  MEDIA_PAUSE: "media-pause",
  MEDIA_WAITING: "media-waiting",
  MEDIA_STALLED: "media-stalled",
  MEDIA_ENDED: "media-ended",
  PROGRESS: "progress",
});

export const STARTUP_DEADLINE_MS = 12000;
export const STALL_AFTER_MS = 8000;
export const STALL_POLL_MS = 2000;
export const RECOVERY_BACKOFFS_MS = Object.freeze([300, 1200]);
export const PROGRESS_EPSILON_SEC = 0.05;
// An element end that covered at least ENDED_EARLY_MIN_SEC of media more
// than ENDED_EARLY_SPEED times faster than the clock (plus a second) is a
// file whose frames could not be decoded: the element jumped to the end
// without playing it.
export const ENDED_EARLY_MIN_SEC = 3;
export const ENDED_EARLY_SPEED = 4;
export const TRANSITION_LOG_LIMIT = 200;

// Positions are sums of element clocks and time bases; a hair of tolerance
// keeps "exactly the epsilon past the baseline" from counting as progress
// at any position.
const POSITION_TOLERANCE_SEC = 1e-9;

// Session numbers are shared by every audio machine of the page.
let nextSessionId = 1;


export class PlaybackMachine {
  #adapter;
  #probe;
  #resolveFallback;
  #core;
  #recoveryCause = "";

  constructor({ adapter, probe, resolveFallback, scheduler, onTransition, onOutcome } = {}) {
    if (!adapter || typeof adapter.begin !== "function") throw new Error("playback machine: an adapter with begin is required");
    this.#adapter = adapter;
    this.#probe = typeof probe === "function" ? probe : async () => "ok";
    this.#resolveFallback = typeof resolveFallback === "function" ? resolveFallback : null;
    this.#core = new SessionCore({ adapter, scheduler, onTransition, onOutcome, logLimit: TRANSITION_LOG_LIMIT });
  }

  // The current session (done or not), or null before the first play.
  get session() {
    return this.#core.current;
  }

  // A copy of the transition log, oldest first.
  transitions() {
    return this.#core.transitions();
  }

  // Starts a new session for track, superseding a live one. opts.startAt in
  // seconds; opts.delivery "fallback" starts on the generated stream and
  // counts the fallback as used.
  play(track, opts = {}) {
    this.#supersede();
    const s = this.#newSession(track, positiveOrZero(opts && opts.startAt));
    if (opts && opts.delivery === "fallback") {
      s.fallbackUsed = true;
      this.#startAttempt(s, "fallback", s.startAt, "play");
    } else {
      this.#startAttempt(s, "direct", s.startAt, "play");
    }
    return s;
  }

  // Takes over an element that is already audible at position (a gapless
  // handoff); the session is born "playing".
  adopt(track, position) {
    this.#supersede();
    const pos = positiveOrZero(position);
    const s = this.#newSession(track, pos);
    s.adopted = true;
    s.attemptId = 1;
    s.delivery = "direct";
    s.baselinePos = pos;
    s.baselineAt = this.#core.now();
    s.lastProgressAt = this.#core.now();
    this.#core.call("adopt", s);
    this.#core.move(s, State.PLAYING, "adopt");
    this.#core.settleStarted(s, { ok: true });
    this.#armStallPoll(s);
    return s;
  }

  pause() {
    const s = this.#core.live();
    if (!s || s.state === State.PAUSED || s.state === State.BLOCKED) return;
    this.#core.cancelTimers();
    this.#core.call("pause", s);
    this.#core.move(s, State.PAUSED, "pause");
  }

  // Leaves "paused" or "blocked"; rides a user gesture, so it nudges at once.
  resume() {
    const s = this.#core.live();
    if (!s || (s.state !== State.PAUSED && s.state !== State.BLOCKED)) return;
    s.baselinePos = this.#adapterPosition(s);
    s.baselineAt = this.#core.now();
    s.lastProgressPos = null;
    s.recoveryAttempts = 0;
    this.#core.move(s, State.STARTING, "resume");
    this.#armStartup(s);
    this.#core.call("nudge", s);
  }

  // Re-bases the progress measure at position; a seek is activity, not a
  // stall. No transition.
  seek(position) {
    const s = this.#core.live();
    if (!s) return;
    s.baselinePos = positiveOrZero(position);
    s.baselineAt = this.#core.now();
    s.lastProgressPos = null;
    s.lastProgressAt = this.#core.now();
  }

  stop() {
    const s = this.#core.live();
    if (s) this.#end(s, "stopped", null, "stop");
  }

  // Ends the session as "ended" with detail (a transition handed playback on).
  finishEnded(detail) {
    const s = this.#core.live();
    if (s) this.#end(s, "ended", detail ?? null, "handoff");
  }

  // An environment signal (page visible, back online, devices changed).
  kick(reason) {
    const s = this.#core.live();
    if (!s) return;
    const cause = reason ? String(reason) : "kick";
    if (s.state === State.RECOVERING) {
      this.#recoveryCause = cause;
      this.#nudge(s);
    } else if (s.state === State.PLAYING && this.#core.now() - s.lastProgressAt >= STALL_POLL_MS) {
      this.#enterRecovery(s, cause);
    }
  }

  // The single entry for element events and play settlements, stamped with
  // the token of the attempt they belong to.
  handle(input, token, detail = {}) {
    if (!this.#core.accepts(token)) {
      this.#core.logStale(input, token);
      return;
    }
    const s = this.#core.current;
    const d = detail || {};
    switch (input) {
      case Input.PROGRESS:
        this.#progress(s, d);
        break;
      case Input.PLAY_RESOLVED:
        s.playResolved = true;
        break;
      case Input.PLAY_REJECTED:
        this.#playRejected(s, d);
        break;
      case Input.MEDIA_ERROR:
        if (s.state === State.PAUSED || s.state === State.BLOCKED) {
          s.pendingElementError = { ...d };
        } else {
          this.#ladder(s, "media-error", d);
        }
        break;
      case Input.MEDIA_PAUSE:
      case Input.MEDIA_WAITING:
      case Input.MEDIA_STALLED:
        if (s.state === State.PLAYING) this.#enterRecovery(s, input);
        break;
      case Input.MEDIA_ENDED:
        if (s.state === State.PAUSED || s.state === State.BLOCKED) break;
        if (this.#endedUnplayed(s)) {
          this.#ladder(s, "ended-unplayed", { message: "the file ended before it played: it could not be decoded" });
        } else {
          this.#end(s, "ended", null, "media-ended");
        }
        break;
      default:
        break;
    }
  }

  // ---- sessions and attempts

  #newSession(track, startAt) {
    const s = {
      sessionId: nextSessionId++,
      track,
      trackId: trackIdOf(track),
      attemptId: 0,
      delivery: "direct",
      state: State.IDLE,
      startAt,
      adopted: false,
      fallbackUsed: false,
      recoveryAttempts: 0,
      resolution: null,
      baselinePos: null,
      baselineAt: 0,
      lastProgressPos: null,
      lastProgressAt: 0,
      playResolved: false,
      pendingElementError: null,
      started: null,
      outcome: null,
      done: false,
    };
    this.#core.adopt(s);
    this.#recoveryCause = "";
    return s;
  }

  #supersede() {
    const s = this.#core.live();
    if (s) this.#end(s, "superseded", null, "supersede");
  }

  #startAttempt(s, delivery, position, reason) {
    s.attemptId += 1;
    s.delivery = delivery;
    s.playResolved = false;
    s.recoveryAttempts = 0;
    s.lastProgressPos = null;
    s.pendingElementError = null;
    s.baselinePos = positiveOrZero(position);
    s.baselineAt = this.#core.now();
    const attempt = s.attemptId;
    this.#core.move(s, State.STARTING, reason);
    const token = this.#core.token(s);
    let begun;
    try {
      begun = this.#adapter.begin(token, { track: s.track, delivery, position: s.baselinePos });
    } catch (err) {
      this.#beginFailed(s, attempt, err);
      return;
    }
    if (begun && typeof begun.then === "function") {
      begun.then(null, (err) => this.#beginFailed(s, attempt, err));
    }
    // begin may already have reported back (a synchronous rejection or
    // progress); the deadline belongs only to an attempt still starting.
    if (this.#core.isLive(s) && s.attemptId === attempt && s.state === State.STARTING) this.#armStartup(s);
  }

  #beginFailed(s, attempt, err) {
    if (!this.#core.isLive(s) || s.attemptId !== attempt) return;
    this.#fail(s, { reason: "adapter begin threw", message: errorMessage(err), transient: false, unreachable: false }, "begin-threw");
  }

  // ---- inputs

  #progress(s, d) {
    s.lastProgressAt = this.#core.now();
    const pos = d.position;
    if (!isNumber(pos)) return;
    s.lastProgressPos = pos;
    if (!this.#moved(s, pos)) return;
    if (s.state !== State.STARTING && s.state !== State.RECOVERING) return;
    s.recoveryAttempts = 0;
    this.#core.clearTimer("startup");
    this.#core.clearTimer("backoff");
    this.#core.move(s, State.PLAYING, "progress");
    this.#core.settleStarted(s, { ok: true });
    this.#armStallPoll(s);
  }

  #moved(s, pos) {
    if (!isNumber(pos)) return false;
    if (s.baselinePos === null) return true;
    return pos - s.baselinePos > PROGRESS_EPSILON_SEC + POSITION_TOLERANCE_SEC;
  }

  #playRejected(s, d) {
    const kind = classifyPlayRejection(d.error);
    if (kind === "aborted") return;
    if (kind === "blocked") {
      if (s.state === State.BLOCKED) return;
      this.#core.cancelTimers();
      this.#core.move(s, State.BLOCKED, "not-allowed");
      return;
    }
    if (s.state !== State.STARTING && s.state !== State.RECOVERING) return;
    if (kind === "unsupported") {
      this.#fallback(s, "unsupported", s.baselinePos);
    } else {
      this.#ladder(s, "play-rejected", { message: errorMessage(d.error) });
    }
  }

  // Probe before fallback: a stream the server can no longer reach ends the
  // session; a passing error of a playing direct stream is ridden out on the
  // same source; anything else tries the generated stream once.
  // The element ended having covered the media far faster than it can be
  // played since the session's start or last re-base.
  #endedUnplayed(s) {
    const from = s.baselinePos ?? 0;
    const covered = (s.lastProgressPos ?? from) - from;
    const elapsedSec = Math.max(0, this.#core.now() - s.baselineAt) / 1000;
    return covered >= ENDED_EARLY_MIN_SEC && covered > elapsedSec * ENDED_EARLY_SPEED + 1;
  }

  #ladder(s, cause, d) {
    this.#core.cancelTimers();
    const cameFrom = s.state;
    this.#core.move(s, State.PROBING, cause);
    const known = errorFacts(d);
    Promise.resolve()
      .then(() => this.#probe(s.track))
      .then(
        (answer) => answer || "ok",
        () => "unreachable",
      )
      .then((answer) => {
        if (!this.#core.isLive(s) || s.state !== State.PROBING) return;
        if (answer === "unreachable") {
          this.#fail(s, { reason: "stream unreachable", transient: false, unreachable: true, ...known }, "unreachable");
        } else if (s.delivery === "fallback") {
          this.#fail(s, { reason: `fallback failed (${cause})`, transient: answer === "transient", unreachable: false, ...known });
        } else if (
          answer === "transient" &&
          cameFrom === State.PLAYING &&
          known.mediaErrorCode !== 3 &&
          known.mediaErrorCode !== 4
        ) {
          this.#enterRecovery(s, "transient-error", true);
        } else {
          // An element that jumped to its end retries from where it began.
          const resumable = cameFrom === State.PLAYING && cause !== "ended-unplayed";
          this.#fallback(s, cause, resumable ? this.#adapterPosition(s) : s.baselinePos);
        }
      });
  }

  #fallback(s, cause, from) {
    if (s.fallbackUsed || s.delivery === "fallback") {
      this.#fail(s, { reason: `fallback exhausted (${cause})`, transient: false, unreachable: false });
      return;
    }
    s.fallbackUsed = true;
    this.#core.cancelTimers();
    const position = isNumber(from) ? from : this.#adapterPosition(s);
    const reason = "fallback:" + cause;
    if (!this.#resolveFallback) {
      this.#startAttempt(s, "fallback", position, reason);
      return;
    }
    // The check starts no work on the server; an answer that finds the user
    // paused (or the page blocked) is dropped, so nothing plays against it.
    const wanted = () => this.#core.isLive(s) && s.state !== State.PAUSED && s.state !== State.BLOCKED;
    Promise.resolve()
      .then(() => this.#resolveFallback(s.track))
      .then(
        (answer) => {
          if (!wanted()) return;
          if (answer && answer.transcodeAvailable === false) {
            this.#fail(s, { reason: "transcode unavailable", transient: false, unreachable: false }, "no-transcode");
            return;
          }
          s.resolution = answer ?? null;
          if (answer && isNumber(answer.durationSec) && answer.durationSec > 0 && s.track && !(s.track.durationSec > 0)) {
            s.track.durationSec = answer.durationSec;
          }
          this.#startAttempt(s, "fallback", position, reason);
        },
        () => {
          if (wanted()) this.#startAttempt(s, "fallback", position, reason);
        },
      );
  }

  // ---- recovery

  #enterRecovery(s, reason, fromProbe = false) {
    if (s.state === State.RECOVERING) return;
    if (s.state !== State.PLAYING && !fromProbe) return;
    this.#core.clearTimer("stall");
    s.recoveryAttempts = 0;
    this.#recoveryCause = reason;
    this.#core.move(s, State.RECOVERING, reason);
    this.#nudge(s);
  }

  #nudge(s) {
    if (s.recoveryAttempts >= RECOVERY_BACKOFFS_MS.length) {
      this.#recoveryExhausted(s);
      return;
    }
    const delay = RECOVERY_BACKOFFS_MS[s.recoveryAttempts];
    s.recoveryAttempts += 1;
    this.#core.setTimer(s, "backoff", delay, () => {
      if (s.state !== State.RECOVERING && s.state !== State.STARTING) return;
      this.#core.call("nudge", s);
      if (!this.#core.isLive(s)) return;
      this.#core.setTimer(s, "backoff", STALL_AFTER_MS, () => {
        if (s.state === State.RECOVERING) this.#nudge(s);
      });
    });
  }

  #recoveryExhausted(s) {
    const cause = this.#recoveryCause || "stall";
    const pending = s.pendingElementError;
    const elementError = pending ? null : this.#adapterLastError(s);
    if (pending || elementError) {
      const known = pending ? errorFacts(pending) : errorFacts({ mediaErrorCode: elementError.code, message: elementError.message });
      this.#fail(s, { reason: `recovery exhausted (${cause})`, transient: true, unreachable: false, ...known }, "exhausted");
      return;
    }
    this.#core.cancelTimers();
    this.#core.move(s, State.PAUSED, "recovery-exhausted");
  }

  // ---- timers

  #armStartup(s) {
    this.#core.setTimer(s, "startup", STARTUP_DEADLINE_MS, () => {
      if (s.state !== State.STARTING) return;
      if (this.#moved(s, s.lastProgressPos)) return;
      if (s.delivery === "direct") {
        this.#fallback(s, "startup-timeout", s.baselinePos);
      } else {
        this.#fail(s, { reason: "fallback startup timeout", transient: true, unreachable: false });
      }
    });
  }

  #armStallPoll(s) {
    this.#core.setTimer(s, "stall", STALL_POLL_MS, () => {
      if (s.state !== State.PLAYING) return;
      if (this.#core.now() - s.lastProgressAt >= STALL_AFTER_MS) {
        this.#enterRecovery(s, "stall-heartbeat");
      } else {
        this.#armStallPoll(s);
      }
    });
  }

  // ---- ending

  #fail(s, detail, logReason) {
    this.#end(s, "failed", detail, logReason || detail.reason);
  }

  // A session ends at most once. A failure unloads the element first, so
  // the element, the interface and the reported failure agree.
  #end(s, type, detail, reason) {
    if (s.done) return;
    let finalDetail = detail;
    if (type === "failed") {
      finalDetail = { ...detail, retryable: Boolean(detail.transient) && !detail.unreachable };
      if (finalDetail.message !== undefined) finalDetail.message = redactAccessToken(finalDetail.message);
    }
    this.#core.end(s, type, finalDetail, reason, type === "failed");
  }

  // ---- adapter calls

  #adapterPosition(s) {
    const v = this.#core.call("position", s);
    return isNumber(v) && v > 0 ? v : 0;
  }

  #adapterLastError(s) {
    const err = this.#core.call("lastError", s);
    return err || null;
  }
}

function errorMessage(err) {
  if (err === undefined || err === null) return undefined;
  if (typeof err === "object" && "message" in err) return String(err.message);
  return String(err);
}

// The facts of an element or plan error that a failure detail carries when
// known: HTTP status, media error code and message.
function errorFacts(d) {
  const out = {};
  if (!d) return out;
  if (isNumber(d.status)) out.status = d.status;
  if (isNumber(d.mediaErrorCode)) out.mediaErrorCode = d.mediaErrorCode;
  if (d.message !== undefined && d.message !== null && d.message !== "") out.message = String(d.message);
  return out;
}
