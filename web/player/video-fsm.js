// The video playback state machine: the life of one video playback, from
// asking the server for a plan through attaching a direct file or an HLS
// stream (possibly still being generated), starting, seeking, recovering,
// handing the element to full screen or a wireless target, to the single
// outcome. The browser, the HLS engine, the network and the clock sit
// behind the injected adapter, probe and scheduler.
//
// How the video engine wires it:
//
//   const machine = new VideoPlaybackMachine({
//     adapter: {
//       prepare(token, { track, position, settings }) { return plan; },  // may reject with err.status
//       attach(token, plan) { return { type: "attached" | "failed" | "loading", error }; },
//       play(token) { return videoEl.play(); },
//       pause(token) {}, clear(token) {},
//       seek(token, { position, from, plan, playing }) {
//         return { type: "in-place" | "reattached" | "segment-loading" | "failed", plan, seekMode, error };
//       },
//       recover(token, { attempt, reason, error, plan }) { return { type: "retrying" | "reattached" | "fatal", error }; },
//       adopt(token, { owner }) { return promise; },
//       position(token) { return absoluteSeconds; },
//     },
//     probe: async (track, plan) => "ok" | "transient" | "unreachable",
//     scheduler, onTransition, onOutcome,    // as for the audio machine
//   });
//   machine.play(track, { startAt, settings, owner, autoplay, reason });
//   // element and HLS events go back through
//   // machine.handle(VideoInput.X, token, detail): "progress" with
//   // { position }, errors with { kind, error, status }, "play-rejected"
//   // with { error }. A plan has delivery "direct" | "hls", jit, seekMode,
//   // duration and position; seek and recovery run under a new attempt
//   // token that the adapter adopts, so settlements of older attempts are
//   // stale. window.__videoPlaybackTransitions = () => machine.transitions().

import {
  SessionCore,
  classifyPlayRejection,
  isNumber,
  positiveOrZero,
  redactAccessToken,
  trackIdOf,
} from "./playback-primitives.js";

export const VideoState = Object.freeze({
  IDLE: "idle",
  PREPARING: "preparing",
  ATTACHING: "attaching",
  MANIFEST_LOADING: "manifest-loading",
  SEGMENT_LOADING: "segment-loading",
  TRANSCODE_WARMUP: "transcode-warmup",
  STARTING: "starting",
  PLAYING: "playing",
  SEEKING: "seeking",
  PROBING: "probing",
  RECOVERING: "recovering",
  OWNERSHIP_HANDOFF: "ownership-handoff",
  PAUSED: "paused",
  BLOCKED: "blocked",
  FAILED: "failed",
  STOPPED: "stopped",
  SUPERSEDED: "superseded",
});

export const VideoInput = Object.freeze({
  ATTACHED: "attached",
  MANIFEST_READY: "manifest-ready",
  SEGMENT_READY: "segment-ready",
  PLAY_RESOLVED: "play-resolved",
  PLAY_REJECTED: "play-rejected",
  PROGRESS: "progress",
  MEDIA_WAITING: "media-waiting",
  MEDIA_STALLED: "media-stalled",
  MEDIA_PAUSE: "media-pause",
  MEDIA_ERROR: "media-error",
  HLS_ERROR: "hls-error",
  MEDIA_ENDED: "media-ended",
});

export const VideoDelivery = Object.freeze({ DIRECT: "direct", HLS: "hls" });
export const VideoOwner = Object.freeze({ INLINE: "inline", FULLSCREEN: "fullscreen", AIRPLAY: "airplay" });
export const RecoveryResult = Object.freeze({ RETRYING: "retrying", REATTACHED: "reattached", FATAL: "fatal" });

export const VIDEO_PREPARE_DEADLINE_MS = 15000;
export const VIDEO_STARTUP_DEADLINE_MS = 15000;
export const VIDEO_TRANSCODE_WARMUP_DEADLINE_MS = 45000;
export const VIDEO_STALL_AFTER_MS = 10000;
export const VIDEO_STALL_POLL_MS = 2000;
export const VIDEO_SEEK_DEBOUNCE_MS = 80;
export const VIDEO_RECOVERY_BACKOFFS_MS = Object.freeze([0, 500, 1500]);
export const VIDEO_PROGRESS_EPSILON_SEC = 0.05;
export const VIDEO_TRANSITION_LOG_LIMIT = 250;

const POSITION_TOLERANCE_SEC = 1e-9;
const OWNERS = new Set(Object.values(VideoOwner));
// States in which the element is settled; elsewhere work is in flight.
const SETTLED = new Set(["playing", "paused", "blocked"]);
// States that wait for the first progress of an attach, start or seek.
const AWAITING_PROGRESS = new Set(["attaching", "manifest-loading", "segment-loading", "transcode-warmup", "starting", "seeking", "recovering"]);

// Session numbers are shared by every video machine of the page.
let nextSessionId = 1;


export class VideoPlaybackMachine {
  #adapter;
  #probe;
  #core;
  #recoveryReason = "";
  #seekFrom = null;

  constructor({ adapter, probe, scheduler, onTransition, onOutcome } = {}) {
    if (!adapter || typeof adapter.prepare !== "function") throw new Error("video playback machine: an adapter with prepare is required");
    this.#adapter = adapter;
    this.#probe = typeof probe === "function" ? probe : async () => "ok";
    this.#core = new SessionCore({ adapter, scheduler, onTransition, onOutcome, logLimit: VIDEO_TRANSITION_LOG_LIMIT, extraFields: (s) => ({ owner: s.owner }) });
  }

  get session() {
    return this.#core.current;
  }

  transitions() {
    return this.#core.transitions();
  }

  // Starts a new session (a live one is superseded, its element not
  // cleared). opts: startAt, settings, owner, autoplay (false: prepare and
  // attach but stay paused), reason (default "select").
  play(track, opts = {}) {
    const o = opts || {};
    this.#supersede();
    const s = this.#newSession(track, o);
    this.#prepare(s, o.reason ? String(o.reason) : "select");
    return s;
  }

  // Restarts the current track as a new session at its current position,
  // with the settings merged in; nothing without a live session.
  switchQuality(settings) {
    const s = this.#core.live();
    if (!s) return undefined;
    return this.play(s.track, {
      startAt: this.#position(s),
      settings: { ...s.settings, ...(settings || {}) },
      owner: s.owner,
      autoplay: s.wantPlaying,
      reason: "quality-switch",
    });
  }

  pause() {
    const s = this.#core.live();
    if (!s || s.state === "paused") return;
    s.wantPlaying = false;
    s.pausedFromState = s.state;
    this.#cancelTimers();
    this.#core.call("pause", s);
    this.#core.move(s, "paused", "pause");
  }

  resume() {
    const s = this.#core.live();
    if (!s || (s.state !== "paused" && s.state !== "blocked")) return;
    const remembered = s.state === "paused" ? s.pausedFromState : "";
    s.pausedFromState = "";
    s.wantPlaying = true;
    // Paused before the source was ready: whatever was in flight was
    // dropped, so plan again from the session position.
    if (remembered && remembered !== "playing" && remembered !== "starting" && remembered !== "blocked") {
      this.#prepare(s, "resume-reprepare");
      return;
    }
    s.baselinePos = this.#position(s);
    s.lastProgressPos = null;
    this.#startPlaying(s, "resume", "resume-timeout");
  }

  // Seeks to position (seconds, at least 0); carried out after the seeks
  // stop coming for the debounce time.
  seek(position) {
    const s = this.#core.live();
    if (!s) return;
    const target = positiveOrZero(position);
    const from = this.#core.hasTimer("seek") && this.#seekFrom !== null ? this.#seekFrom : this.#position(s);
    s.position = target;
    s.baselinePos = target;
    s.lastProgressPos = null;
    s.lastProgressAt = this.#core.now();
    if (s.state === "preparing") {
      this.#core.note(s, "seek-during-prepare", { position: target });
      return;
    }
    s.attemptId += 1;
    this.#cancelTimers();
    this.#core.move(s, "seeking", "seek");
    this.#seekFrom = from;
    this.#core.setTimer(s, "seek", VIDEO_SEEK_DEBOUNCE_MS, () => {
      this.#seekFrom = null;
      this.#runSeek(s, target, from);
    });
  }

  // Another presenter (full screen, a wireless target) takes the element.
  adoptElement(owner) {
    const s = this.#core.live();
    if (!s) return;
    const next = OWNERS.has(owner) ? owner : "inline";
    if (next === s.owner) return;
    s.owner = next;
    const reason = "owner:" + next;
    const attempt = s.attemptId;
    const failed = (err) => this.#fail(s, "ownership-handoff-failed", { retryable: true, error: err });
    const handOver = () => {
      try {
        return Promise.resolve(this.#adapter.adopt ? this.#adapter.adopt(this.#core.token(s), { owner: next }) : undefined);
      } catch (err) {
        failed(err);
        return null;
      }
    };
    if (!SETTLED.has(s.state)) {
      // Work in flight keeps running with its deadlines; only the
      // presenter changes.
      this.#core.note(s, reason, { ownership: true });
      const settled = handOver();
      if (settled) {
        settled.then(null, (err) => {
          if (this.#isCurrent(s, attempt)) failed(err);
        });
      }
      return;
    }
    s.handoffReturnState = s.state;
    this.#cancelTimers();
    this.#core.move(s, "ownership-handoff", reason);
    const settled = handOver();
    if (!settled) return;
    settled.then(
      () => {
        if (!this.#core.isLive(s) || s.state !== "ownership-handoff") return;
        const ready = "owner-ready:" + next;
        if (s.handoffReturnState === "playing") {
          s.lastProgressAt = this.#core.now();
          this.#core.move(s, "playing", ready);
          this.#armStallPoll(s);
        } else if (s.handoffReturnState === "blocked") {
          this.#core.move(s, "blocked", ready);
        } else if (s.wantPlaying) {
          s.baselinePos = this.#position(s);
          this.#startPlaying(s, ready, "owner-timeout");
        } else {
          this.#core.move(s, "paused", ready);
        }
      },
      (err) => {
        if (this.#isCurrent(s, attempt) && s.state === "ownership-handoff") failed(err);
      },
    );
  }

  // An environment signal (page visible, back online, devices changed).
  kick(reason) {
    const s = this.#core.live();
    if (!s || !s.wantPlaying) return;
    const cause = reason ? String(reason) : "kick";
    if (s.state === "recovering") {
      this.#recoveryReason = cause;
      this.#scheduleRecovery(s, true);
    } else if (s.state === "playing" && this.#core.now() - s.lastProgressAt >= VIDEO_STALL_POLL_MS) {
      this.#enterRecovery(s, cause, { kind: "environment", error: null }, true);
    }
  }

  stop() {
    const s = this.#core.live();
    if (s) this.#end(s, "stopped", null, "user-stop");
  }

  handle(input, token, detail = {}) {
    if (!this.#core.accepts(token)) {
      this.#core.logStale(input, token);
      return;
    }
    const s = this.#core.current;
    const d = detail || {};
    switch (input) {
      case "attached":
        if ((s.state === "attaching" || s.state === "seeking") && s.delivery === "direct") this.#sourceReady(s, "attached");
        break;
      case "manifest-ready":
        if (["manifest-loading", "recovering", "seeking"].includes(s.state) && s.delivery === "hls") {
          this.#core.move(s, s.plan && s.plan.jit ? "transcode-warmup" : "segment-loading", "manifest-ready");
          if (!this.#core.hasTimer("warmup")) this.#armWarmup(s);
        }
        break;
      case "segment-ready":
        if (["manifest-loading", "segment-loading", "transcode-warmup", "recovering", "seeking"].includes(s.state) && s.delivery === "hls") {
          this.#core.clearTimer("warmup");
          this.#core.clearTimer("recovery");
          this.#sourceReady(s, "segment-ready");
        }
        break;
      case "progress":
        this.#progress(s, d);
        break;
      case "play-rejected":
        this.#playRejected(s, d);
        break;
      case "media-waiting":
      case "media-stalled":
      case "media-pause":
        if (s.state === "playing" && s.wantPlaying) this.#enterRecovery(s, input, { kind: "stall", error: null });
        break;
      case "media-error":
      case "hls-error":
        this.#error(s, input, { kind: d.kind || (input === "hls-error" ? "hls" : "media"), error: d.error ?? null, ...(isNumber(d.status) ? { status: d.status } : {}) });
        break;
      case "media-ended":
        this.#end(s, "ended", null, "media-ended");
        break;
      default:
        break;
    }
  }

  // ---- sessions

  #newSession(track, o) {
    const start = positiveOrZero(o.startAt);
    const s = {
      sessionId: nextSessionId++,
      track,
      trackId: trackIdOf(track),
      attemptId: 0,
      state: "idle",
      delivery: "",
      plan: null,
      seekMode: "",
      settings: { ...(o.settings || {}) },
      position: start,
      baselinePos: start,
      lastProgressPos: null,
      lastProgressAt: 0,
      owner: OWNERS.has(o.owner) ? o.owner : "inline",
      wantPlaying: o.autoplay !== false,
      recoveryAttempts: 0,
      lastRecoveryError: null,
      handoffReturnState: "",
      pausedFromState: "",
      started: null,
      outcome: null,
      done: false,
    };
    this.#core.adopt(s);
    this.#recoveryReason = "";
    this.#seekFrom = null;
    return s;
  }

  #supersede() {
    const s = this.#core.live();
    if (s) this.#end(s, "superseded", null, "supersede");
  }

  #isCurrent(s, attempt) {
    return this.#core.isLive(s) && s.attemptId === attempt;
  }

  // ---- preparing and attaching

  #prepare(s, reason) {
    this.#cancelTimers();
    s.recoveryAttempts = 0;
    s.lastRecoveryError = null;
    s.attemptId += 1;
    const attempt = s.attemptId;
    this.#core.move(s, "preparing", reason);
    this.#core.setTimer(s, "prepare", VIDEO_PREPARE_DEADLINE_MS, () => this.#fail(s, "prepare-timeout", { retryable: true }));
    let pending;
    try {
      pending = this.#adapter.prepare(this.#core.token(s), { track: s.track, position: s.position, settings: { ...s.settings } });
    } catch (err) {
      this.#fail(s, "prepare-failed", { retryable: false, error: err });
      return;
    }
    Promise.resolve(pending).then(
      (plan) => this.#planArrived(s, attempt, plan),
      (err) => {
        if (!this.#isCurrent(s, attempt)) return;
        const status = err && isNumber(err.status) ? err.status : undefined;
        this.#fail(s, "prepare-failed", { retryable: status === undefined || status >= 500, error: err, ...(status !== undefined ? { status } : {}) });
      },
    );
  }

  #planArrived(s, attempt, plan) {
    if (!this.#isCurrent(s, attempt) || s.state !== "preparing") return;
    this.#core.clearTimer("prepare");
    if (!plan || (plan.delivery !== "direct" && plan.delivery !== "hls")) {
      this.#fail(s, "invalid-playback-plan", { retryable: false });
      return;
    }
    // A seek during preparation moved the session position; it wins.
    s.plan = { ...plan, position: s.position };
    s.delivery = plan.delivery;
    if (plan.seekMode) s.seekMode = plan.seekMode;
    s.baselinePos = s.position;
    if (plan.delivery === "hls") {
      this.#core.move(s, "manifest-loading", "prepared:hls");
      this.#armWarmup(s);
    } else {
      this.#core.move(s, "attaching", "prepared:direct");
      this.#armStartup(s, "attach-timeout");
    }
    let result;
    try {
      result = this.#adapter.attach ? this.#adapter.attach(this.#core.token(s), s.plan) : undefined;
    } catch (err) {
      this.#fail(s, "attach-failed", { retryable: false, error: err }, "attach-threw");
      return;
    }
    Promise.resolve(result).then(
      (r) => {
        if (!this.#isCurrent(s, attempt)) return;
        const type = resultType(r);
        if (type === "attached") this.handle("attached", this.#core.token(s));
        else if (type === "failed") this.#fail(s, "attach-failed", { retryable: false, error: r.error });
      },
      (err) => {
        if (this.#isCurrent(s, attempt)) this.#fail(s, "attach-failed", { retryable: false, error: err });
      },
    );
  }

  // The source can play: start when play is wanted, else wait paused.
  #sourceReady(s, reason) {
    if (s.wantPlaying) {
      this.#startPlaying(s, reason, s.state === "seeking" ? "seek-timeout" : "startup-timeout");
    } else {
      this.#cancelTimers();
      this.#core.move(s, "paused", reason);
    }
  }

  #startPlaying(s, reason, deadlineReason) {
    this.#core.clearTimer("startup");
    this.#core.clearTimer("warmup");
    this.#core.clearTimer("recovery");
    this.#core.move(s, "starting", reason);
    this.#armStartup(s, deadlineReason);
    this.#callPlay(s);
  }

  // The element's play request; its rejection comes back as an input
  // stamped with the token current when it was made.
  #callPlay(s) {
    const token = this.#core.token(s);
    let request;
    try {
      request = this.#adapter.play ? this.#adapter.play(token) : undefined;
    } catch (err) {
      this.handle("play-rejected", token, { error: err });
      return;
    }
    Promise.resolve(request).then(
      () => this.handle("play-resolved", token),
      (err) => this.handle("play-rejected", token, { error: err }),
    );
  }

  // ---- inputs

  #progress(s, d) {
    s.lastProgressAt = this.#core.now();
    const pos = d.position;
    if (!isNumber(pos)) return;
    s.lastProgressPos = pos;
    s.position = Math.max(0, pos);
    if (pos - s.baselinePos <= VIDEO_PROGRESS_EPSILON_SEC + POSITION_TOLERANCE_SEC) return;
    if (s.state === "ownership-handoff") {
      s.handoffReturnState = "playing";
      return;
    }
    if (!AWAITING_PROGRESS.has(s.state)) return;
    this.#cancelTimers();
    s.recoveryAttempts = 0;
    this.#core.move(s, "playing", "progress");
    this.#core.settleStarted(s, { ok: true });
    this.#armStallPoll(s);
  }

  #playRejected(s, d) {
    const kind = classifyPlayRejection(d.error);
    if (kind === "aborted") return;
    if (kind === "blocked") {
      if (s.state === "blocked") return;
      this.#cancelTimers();
      this.#core.move(s, "blocked", "autoplay-blocked");
      return;
    }
    this.#error(s, "play-rejected", { kind: kind === "unsupported" ? "unsupported" : "play-rejected", error: d.error ?? null });
  }

  // Probe, then recover on the same plan unless the server is gone.
  #error(s, input, detail) {
    if (["paused", "blocked", "probing", "recovering"].includes(s.state)) {
      s.lastRecoveryError = detail;
      return;
    }
    this.#cancelTimers();
    s.lastRecoveryError = detail;
    this.#core.move(s, "probing", input);
    Promise.resolve()
      .then(() => this.#probe(s.track, s.plan))
      .then(
        (answer) => answer || "ok",
        () => "unreachable",
      )
      .then((answer) => {
        if (!this.#core.isLive(s) || s.state !== "probing") return;
        if (answer === "unreachable") {
          this.#fail(s, "stream-unreachable", { retryable: false, unreachable: true, kind: detail.kind, error: detail.error, ...(detail.status !== undefined ? { status: detail.status } : {}) });
        } else {
          this.#enterRecovery(s, "probe:" + answer, detail);
        }
      });
  }

  // ---- recovery

  #enterRecovery(s, reason, detail, immediate = false) {
    s.lastRecoveryError = detail;
    this.#cancelTimers();
    this.#recoveryReason = reason;
    this.#core.move(s, "recovering", reason);
    this.#scheduleRecovery(s, immediate);
  }

  #scheduleRecovery(s, immediate) {
    if (this.#exhausted(s)) return;
    const delay = immediate ? 0 : VIDEO_RECOVERY_BACKOFFS_MS[s.recoveryAttempts];
    this.#core.setTimer(s, "recovery", delay, () => {
      if (s.state !== "recovering" || this.#exhausted(s)) return;
      s.recoveryAttempts += 1;
      // A late answer of an older attempt must not end a newer one.
      s.attemptId += 1;
      const attempt = s.attemptId;
      let result;
      try {
        result = this.#adapter.recover
          ? this.#adapter.recover(this.#core.token(s), { attempt: s.recoveryAttempts, reason: this.#recoveryReason, error: s.lastRecoveryError, plan: s.plan })
          : undefined;
      } catch (err) {
        result = { type: "fatal", error: err };
      }
      Promise.resolve(result)
        .then(
          (r) => r || { type: "retrying" },
          (err) => ({ type: "fatal", error: err }),
        )
        .then((r) => {
          if (!this.#isCurrent(s, attempt) || s.state !== "recovering") return;
          const type = resultType(r);
          if (type === "fatal") {
            this.#fail(s, "recovery-failed", { retryable: false, error: r.error });
          } else if (type === "reattached" && s.delivery === "hls") {
            this.#core.move(s, "manifest-loading", "recovery-reattached");
            this.#armWarmup(s);
          } else {
            this.#core.setTimer(s, "recovery", VIDEO_STARTUP_DEADLINE_MS, () => {
              if (s.state !== "recovering") return;
              this.#recoveryReason = "recovery-timeout";
              this.#scheduleRecovery(s, false);
            });
          }
        });
    });
  }

  #exhausted(s) {
    if (s.recoveryAttempts < VIDEO_RECOVERY_BACKOFFS_MS.length) return false;
    const last = s.lastRecoveryError;
    this.#fail(s, "recovery-exhausted", { retryable: true, attempts: s.recoveryAttempts, kind: last ? last.kind : undefined, error: last ? last.error : undefined });
    return true;
  }

  // ---- seeking

  #runSeek(s, target, from) {
    const attempt = s.attemptId;
    let result;
    try {
      result = this.#adapter.seek
        ? this.#adapter.seek(this.#core.token(s), { position: target, from, plan: s.plan, playing: s.wantPlaying })
        : { type: "in-place" };
    } catch (err) {
      this.#fail(s, "seek-failed", { retryable: false, error: err }, "seek-threw");
      return;
    }
    Promise.resolve(result).then(
      (r) => {
        if (!this.#isCurrent(s, attempt) || s.state !== "seeking") return;
        const res = r || {};
        const type = resultType(res);
        if (type === "failed") {
          this.#fail(s, "seek-failed", { retryable: false, error: res.error });
          return;
        }
        if (res.plan) {
          s.plan = res.plan;
          if (res.plan.delivery === "direct" || res.plan.delivery === "hls") s.delivery = res.plan.delivery;
          if (res.plan.seekMode) s.seekMode = res.plan.seekMode;
        }
        if (res.seekMode) s.seekMode = res.seekMode;
        if (!s.wantPlaying) {
          this.#cancelTimers();
          this.#core.move(s, "paused", "seeked-paused");
        } else if (s.delivery === "hls" && type === "reattached") {
          this.#core.move(s, "manifest-loading", "seek-reattached");
          this.#armWarmup(s);
        } else if (s.delivery === "hls" && type === "segment-loading") {
          this.#core.move(s, s.plan && s.plan.jit ? "transcode-warmup" : "segment-loading", "seek-segment");
          this.#armWarmup(s);
        } else {
          this.#startPlaying(s, "seeked", "seek-timeout");
        }
      },
      (err) => {
        if (this.#isCurrent(s, attempt) && s.state === "seeking") this.#fail(s, "seek-failed", { retryable: false, error: err });
      },
    );
  }

  // ---- timers

  // Startup and warm-up deadlines fail the session whenever they fire; every
  // transition out of the waiting phase cancels them first.
  #armStartup(s, reason) {
    this.#core.setTimer(s, "startup", VIDEO_STARTUP_DEADLINE_MS, () => this.#fail(s, reason, { retryable: true }));
  }

  #armWarmup(s) {
    this.#core.setTimer(s, "warmup", VIDEO_TRANSCODE_WARMUP_DEADLINE_MS, () =>
      this.#fail(s, "transcode-warmup-timeout", { retryable: true, delivery: s.delivery }),
    );
  }

  #armStallPoll(s) {
    this.#core.setTimer(s, "stall", VIDEO_STALL_POLL_MS, () => {
      if (s.state !== "playing") return;
      if (this.#core.now() - s.lastProgressAt >= VIDEO_STALL_AFTER_MS) {
        this.#enterRecovery(s, "stall-heartbeat", { kind: "stall", error: null });
      } else {
        this.#armStallPoll(s);
      }
    });
  }

  #cancelTimers() {
    this.#core.cancelTimers();
    this.#seekFrom = null;
  }

  // ---- ending

  #fail(s, reason, { retryable, unreachable = false, error, ...extra }, logReason) {
    const message = errorMessage(error) || reason;
    const detail = { reason, message: redactAccessToken(message), retryable: Boolean(retryable), unreachable: Boolean(unreachable) };
    for (const [k, v] of Object.entries(extra)) if (v !== undefined) detail[k] = v;
    this.#end(s, "failed", detail, logReason || reason);
  }

  // A session ends at most once; "failed" and "stopped" unload the element.
  #end(s, type, detail, reason) {
    this.#core.end(s, type, detail, reason, type === "failed" || type === "stopped");
  }

  // ---- adapter calls

  #position(s) {
    const v = this.#core.call("position", s);
    return isNumber(v) && v >= 0 ? v : s.position;
  }
}

const resultType = (r) => (typeof r === "string" ? r : r && typeof r.type === "string" ? r.type : "");

function errorMessage(err) {
  if (err === undefined || err === null) return "";
  if (typeof err === "object") return typeof err.message === "string" ? err.message : "";
  return String(err);
}
