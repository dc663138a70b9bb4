// The media engine behind the transport bar. Standard audio plays through
// a media element fed from the server's stream route (or from a generated
// stream when the browser cannot play the file), under the audio playback
// machine, which alone decides retries, fallbacks and failures; the player
// is its adapter. It keeps the server's play session alive, warms upcoming
// tracks, routes audio through a Web Audio graph for levelling, equalizer
// and gapless or crossfade handoffs, publishes Media Session metadata and
// reports terminal failures. Chiptune and tracker files go to the chip
// engine (player-chip.js); video files go to the video engine
// (player-video.js).

import { api as defaultApi, artworkURL as defaultArtworkURL, playbackURL as defaultPlaybackURL, streamURL as defaultStreamURL } from "../data/api.js";
import { VideoEngine, clampRate } from "./player-video.js";
import { PlaybackMachine, probeAnswerForStatus, redactAccessToken, samePlaybackToken } from "./playback-fsm.js";
import { buildPlaybackPlanRequest } from "./playback-profile.js";
import { attachLyrics } from "./player-lyrics.js";
import {
  DSP_PREFS_KEY, LOUDNESS_PREFS_KEY, applyOutputGain, bandGainPrefs, levelingState, mergeDSPPrefs,
  normalizeLoudnessPrefs, presetPrefs, readDSPPrefs, readLoudnessPrefs, rebuildChain,
} from "./player-levels.js";
import {
  BUFFER_TICK_MS, END_GUARD_SEC, LOOK_AHEAD_SEC, MAX_DECODE_BYTES, MIN_BUFFER_TAIL_SEC, MIN_LEAD_SEC,
  START_MARGIN_SEC, TRANSITION_PREFS_KEY, applyRamp, bufferSchedule, decodable, delayUntil, incomingRamp,
  normalizeTransitionPrefs, outgoingRamp, readTransitionPrefs, startTimes, trackTrim, transitionOverlap,
  transitionSignature, transitionsActive,
} from "./player-transitions.js";
import { ChipEngine } from "./player-chip.js";

export {
  DSP_PREFS_KEY, EQ_GAIN_MAX_DB, EQ_GAIN_MIN_DB, EQ_PREAMP_MAX_DB, EQ_PREAMP_MIN_DB, LOUDNESS_PREFS_KEY,
  defaultDSPPrefs, defaultLoudnessPrefs, eqBandSubtitle, eqPresetOptions, formatEQFrequency, normalizeDSPPrefs,
  normalizeLoudnessPrefs, readDSPPrefs, readLoudnessPrefs,
} from "./player-levels.js";
export {
  MAX_CROSSFADE_SECONDS, TRANSITION_PREFS_KEY, defaultTransitionPrefs, formatTransitionSeconds,
  normalizeTransitionPrefs, readTransitionPrefs,
} from "./player-transitions.js";

export const DEFAULT_AUDIO_PREBUFFER_AHEAD = 2;
const MAX_PREBUFFER_AHEAD = 12;
const HEARTBEAT_MS = 20000;
const PROBE_TIMEOUT_MS = 2500;
const HEAD_TIMEOUT_MS = 15000;
const FAILURE_MESSAGE_LIMIT = 512;
const GENERATED_SEEK_END_GUARD_SEC = 1.5;
export const NOT_BUILT = "not built yet";
// The bare outcome types a session's start can settle with; a failed switch
// names them with a readable message instead.
const OUTCOME_TYPES = new Set(["failed", "stopped", "superseded", "ended"]);

const CHIP_EXTS = new Set(["nsf", "nsfe", "gbs", "spc", "rsn", "ay", "hes", "kss", "sap", "vgm_gme", "vgm", "vgz", "mod", "xm", "it", "s3m"]);
const VIDEO_EXTS = new Set(["mp4", "m4v", "mkv", "webm", "mov", "avi", "ts", "ogv"]);
const ACTIVITY = ["loadstart", "progress", "loadedmetadata", "loadeddata", "playing", "durationchange", "canplay", "canplaythrough"];
const INTENT_STATES = new Set(["starting", "playing", "probing", "recovering"]);
const MEDIA_ERRORS = {
  1: ["Stream playback was interrupted.", true],
  2: ["Stream network error.", true],
  3: ["Stream decode error.", false],
  4: ["Unsupported media stream.", false],
};
const SESSION_ACTIONS = ["play", "pause", "seekbackward", "seekforward", "seekto"];

export function isChipExt(ext) {
  return CHIP_EXTS.has(String(ext ?? "").toLowerCase());
}

export function isVideoExt(ext) {
  return VIDEO_EXTS.has(String(ext ?? "").toLowerCase());
}

export function isVideoTrack(track) {
  const t = track || {};
  return !isChipExt(t.ext) && (!!t.video || isVideoExt(t.ext));
}

const isChipTrack = (t) => isChipExt(t && t.ext);
const isStandardAudio = (t) => !!t && !isChipTrack(t) && !isVideoTrack(t);

export function sameTrack(a, b) {
  if (!a || !b) return false;
  const text = (v) => (v === undefined || v === null ? "" : String(v));
  return text(a.id) === text(b.id) && text(a.fileId) === text(b.fileId);
}

export function prefersDirectMediaOutput(host) {
  return !!host && host.directMediaOutput === true;
}

export function shouldCaptureMediaElementAudio(host, kind) {
  return kind === "audio" && !prefersDirectMediaOutput(host);
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const positive = (v) => (Number(v) > 0 && Number.isFinite(Number(v)) ? Number(v) : 0);

function defaultScheduler(win) {
  return {
    setTimeout: (fn, ms) => win.setTimeout(fn, ms),
    clearTimeout: (h) => win.clearTimeout(h),
    now: () => Date.now(),
  };
}

export class Player extends EventTarget {
  // deps: api, playbackURL, streamURL, artworkURL, window, storage, fetch,
  // Machine (the machine's class) and planRequest (the body builder); the
  // page's own by default.
  constructor(deps = {}) {
    super();
    this._win = deps.window || globalThis;
    this._doc = this._win.document;
    this._api = deps.api || defaultApi;
    this._playbackURL = deps.playbackURL || defaultPlaybackURL;
    this._streamURL = deps.streamURL || defaultStreamURL;
    this._artworkURL = deps.artworkURL || defaultArtworkURL;
    this._fetch = deps.fetch || ((...a) => this._win.fetch(...a));
    this._planRequest = deps.planRequest || buildPlaybackPlanRequest;
    try {
      this._storage = deps.storage !== undefined ? deps.storage : this._win.localStorage;
    } catch {
      this._storage = null;
    }

    this.track = null;
    this.mode = "";
    this.playing = false;
    this.volume = 0.9;
    this.ctx = null;
    this.analyser = null;
    this.activePlan = null;
    this.videoPrefs = { quality: "original", audio: "", outputDevice: "", subtitleStreamIndex: null, playbackRate: 1 };
    this.audioEl = this._newAudioElement("auto");
    this.videoEl = this._newVideoElement();

    this._audioPlan = null;
    this._fallbackPlan = null;
    this._token = null;
    this._timeBase = 0;
    this._compat = false;
    this._compatDuration = 0;
    this._seq = 0;
    this._abort = null;
    this._intent = false;
    this._lastElTime = -1;
    this._heartbeat = null;
    this._seeks = new WeakMap();
    this._captured = new WeakMap();

    this._prebufferAhead = DEFAULT_AUDIO_PREBUFFER_AHEAD;
    this._prebuffer = new Map();
    this._queue = [];
    this._queueIndex = -1;
    this._buffers = new Map();
    this._bufferGen = 0;
    this._bufferSessions = 0;
    this._transition = null;
    this._bufferPlay = null;

    this._loudnessPrefs = readLoudnessPrefs(this._storage);
    this._dspPrefs = readDSPPrefs(this._storage);
    this._transitionPrefs = readTransitionPrefs(this._storage);
    this._loudness = levelingState(null, this._loudnessPrefs);
    this._levelLinear = 1;
    this._contextPromise = null;
    this._chip = new ChipEngine(this);

    const Machine = deps.Machine || PlaybackMachine;
    this._machine = new Machine({
      adapter: this._adapter(),
      probe: () => this._probe(),
      resolveFallback: (track) => this._resolveFallback(track),
      scheduler: deps.scheduler || defaultScheduler(this._win),
      onTransition: ({ to }) => {
        if (this.mode === "audio") this._intent = INTENT_STATES.has(to);
      },
      onOutcome: (outcome) => this._onOutcome(outcome),
    });
    this._win.__playbackTransitions = () => this._machine.transitions();
    this._video = new VideoEngine(this, { scheduler: deps.scheduler || defaultScheduler(this._win), Hls: deps.Hls, loadScript: deps.loadScript });
    this._listenToEnvironment();
    this.lyricsView = attachLyrics(this, { api: this._api, window: this._win });
  }

  // --- elements ---

  _newAudioElement(preload) {
    const el = this._doc.createElement("audio");
    el.preload = preload;
    el.crossOrigin = "anonymous";
    el.setAttribute("playsinline", "");
    this._wire(el);
    return el;
  }

  _newVideoElement() {
    const el = this._doc.createElement("video");
    el.preload = "metadata";
    el.crossOrigin = "anonymous";
    el.setAttribute("playsinline", "");
    el.muted = false;
    return el;
  }

  get mediaEl() {
    if (this.mode === "video") return this.videoEl;
    if (this.mode === "audio" && !this._bufferPlay) return this.audioEl;
    return null;
  }

  _liveSession() {
    const s = this._machine.session;
    return s && !s.done ? s : null;
  }

  _isMachineElement(el) {
    return this.mode === "audio" && !this._bufferPlay && el === this.audioEl && !!this._token && !!this._liveSession();
  }

  _wire(el) {
    const active = () => el === this.mediaEl;
    for (const kind of ACTIVITY) {
      el.addEventListener(kind, () => {
        if (active()) this._emit("loadprogress", { kind });
        if (kind === "durationchange" || kind === "canplay" || kind === "canplaythrough") {
          this._replan(false);
          if (kind === "durationchange" && active()) this._emit("progress");
        }
      });
    }
    el.addEventListener("timeupdate", () => {
      if (!active() || el.currentTime === this._lastElTime) return;
      this._lastElTime = el.currentTime;
      if (this._isMachineElement(el)) {
        this._machine.handle("progress", this._token, { position: this._timeBase + el.currentTime });
      }
      this._replan(false);
      this._emit("loadprogress", { kind: "timeupdate" });
      this._emit("progress");
    });
    el.addEventListener("ended", () => {
      if (this._offerEnded(el)) return;
      if (!active()) return;
      if (this._isMachineElement(el)) this._machine.handle("media-ended", this._token);
      else this._emit("ended", { trackId: this.track ? String(this.track.id) : "" });
    });
    for (const type of ["play", "pause"]) {
      el.addEventListener(type, () => {
        if (!active()) return;
        this.playing = !el.paused;
        this._sessionState(this.playing ? "playing" : "paused");
        // The pause that comes with the end of the media is the end, not a pause.
        if (type === "pause" && !el.ended && this._isMachineElement(el)) this._machine.handle("media-pause", this._token);
        this._emit("progress");
      });
    }
    el.addEventListener("waiting", () => {
      if (this._intent && this._isMachineElement(el)) this._machine.handle("media-waiting", this._token);
    });
    el.addEventListener("stalled", () => {
      if (this._intent && el.readyState < 3 && this._isMachineElement(el)) this._machine.handle("media-stalled", this._token);
    });
    el.addEventListener("error", () => {
      const err = el.error;
      if (!err) return;
      if (this._isMachineElement(el)) {
        this._machine.handle("media-error", this._token, { mediaErrorCode: err.code, message: redactAccessToken(err.message || "") });
        return;
      }
      if (!active()) return;
      const [message, transient] = MEDIA_ERRORS[err.code] || ["Cannot play this file.", false];
      this._emit("error", { message, code: err.code, transient, trackId: this.track ? String(this.track.id) : "" });
    });
  }

  _teardown(el) {
    if (!el) return;
    this._seekOnLoad(el, 0);
    try {
      el.pause();
      el.removeAttribute("src");
      el.load();
    } catch {
      /* an element that is gone already */
    }
    const nodes = this._captured.get(el);
    if (nodes) {
      for (const n of [nodes.source, nodes.gain]) {
        try {
          n.disconnect();
        } catch {
          /* not connected */
        }
      }
    }
  }

  // A one-shot seek to start once the element knows its duration; each
  // call first cancels the element's pending one, and 0 only cancels.
  _seekOnLoad(el, start) {
    const pending = this._seeks.get(el);
    if (pending) {
      el.removeEventListener("loadedmetadata", pending);
      this._seeks.delete(el);
    }
    if (!(start > 0)) return;
    const apply = () => {
      el.removeEventListener("loadedmetadata", apply);
      this._seeks.delete(el);
      const d = el.duration;
      try {
        el.currentTime = Number.isFinite(d) && d > 0 ? Math.min(start, d) : start;
      } catch {
        /* not seekable */
      }
    };
    if (el.readyState >= 1 && Number.isFinite(el.duration)) apply();
    else {
      el.addEventListener("loadedmetadata", apply);
      this._seeks.set(el, apply);
    }
  }

  _captureGain(el) {
    const nodes = this._captured.get(el);
    return nodes ? nodes.gain : null;
  }

  // Routes an element into Web Audio once the context runs.
  _capture(el) {
    if (!el || this._captured.has(el) || !this.ctx || this.ctx.state !== "running") return this._captureGain(el);
    if (!shouldCaptureMediaElementAudio(this._win.orvaneHost, "audio")) return null;
    try {
      const source = this.ctx.createMediaElementSource(el);
      const gain = this.ctx.createGain();
      gain.gain.value = 1;
      source.connect(gain);
      gain.connect(this._nodes.preamp);
      this._captured.set(el, { source, gain });
      return gain;
    } catch {
      return null;
    }
  }

  _setElementGain(el, value) {
    const g = this._captureGain(el);
    if (!g) return;
    try {
      g.gain.cancelScheduledValues(this.ctx.currentTime);
    } catch {
      /* nothing scheduled */
    }
    g.gain.value = value;
  }

  // --- events ---

  _emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  _onOutcome(outcome) {
    const o = outcome || {};
    const base = { trackId: o.trackId, sessionId: o.sessionId };
    if (o.type === "ended") {
      this._emit("ended", { ...base, ...(o.detail || {}) });
    } else if (o.type === "failed") {
      this._intent = false;
      const d = o.detail || {};
      this._report(d, o.sessionId);
      this._emit("error", { ...d, ...base, message: redactAccessToken(d.reason || "playback failed") });
    }
  }

  _report(detail, sessionId, mediaType = "audio") {
    const plan = this.activePlan || this._fallbackPlan || this._audioPlan || {};
    const track = this.track || {};
    const message = redactAccessToken(detail.message || detail.reason || "playback failed").slice(0, FAILURE_MESSAGE_LIMIT);
    const body = {
      event: "error",
      mediaType,
      entityId: String(plan.entityId || track.id || ""),
      trackId: String(track.id ?? ""),
      sessionId: sessionId !== undefined && sessionId !== null ? String(sessionId) : String(plan.playSessionId || ""),
      playMethod: plan.playMethod || "",
      protocol: plan.protocol || "",
      stage: detail.stage || detail.state || "terminal",
      code: String(detail.code ?? detail.type ?? ""),
      message,
    };
    Promise.resolve()
      .then(() => this._api.reportPlaybackEvent(body))
      .catch(() => {});
  }

  // --- server plans and sessions ---

  _requestPlan(track, startAt, overrides, signal) {
    const body = this._planRequest({ startPositionSec: Math.max(0, Number(startAt) || 0), fileId: track.fileId || "", ...overrides });
    return this._api.playbackPlan(track.id, body, signal);
  }

  _planEntity(plan) {
    return (plan && plan.entityId) || (this.track && this.track.id) || "";
  }

  _deleteSession(plan) {
    if (!plan || !plan.playSessionId) return;
    Promise.resolve()
      .then(() => this._api.stopPlaybackSession(this._planEntity(plan), plan.playSessionId))
      .catch(() => {});
  }

  _activate(plan) {
    if (!plan || !plan.playSessionId) return;
    const prev = this.activePlan;
    this.activePlan = plan;
    if (prev && prev.playSessionId !== plan.playSessionId) this._deleteSession(prev);
    if (this._heartbeat) this._win.clearInterval(this._heartbeat);
    this._heartbeat = this._win.setInterval(() => {
      const p = this.activePlan;
      if (!p) return;
      Promise.resolve()
        .then(() => this._api.playbackHeartbeat(this._planEntity(p), p.playSessionId))
        .catch(() => {});
    }, HEARTBEAT_MS);
  }

  _release() {
    const plan = this.activePlan;
    this.activePlan = null;
    if (this._heartbeat) this._win.clearInterval(this._heartbeat);
    this._heartbeat = null;
    this._deleteSession(plan);
  }

  async _head(url, timeoutMs = HEAD_TIMEOUT_MS, outer) {
    const ctrl = new AbortController();
    let timedOut = false;
    const timer = this._win.setTimeout(() => {
      timedOut = true;
      ctrl.abort();
    }, timeoutMs);
    const onOuter = () => ctrl.abort();
    if (outer) outer.addEventListener("abort", onOuter);
    try {
      return await this._fetch(this._playbackURL(url), { method: "HEAD", signal: ctrl.signal, cache: "no-store" });
    } catch (err) {
      if (timedOut) throw new Error("Playback source unavailable (timeout).");
      throw new Error(redactAccessToken(err && err.message));
    } finally {
      this._win.clearTimeout(timer);
      if (outer) outer.removeEventListener("abort", onOuter);
    }
  }

  async _probe() {
    const plan = this.activePlan || this._fallbackPlan || this._audioPlan;
    if (!plan || !plan.url) return "unreachable";
    const res = await this._head(plan.url, PROBE_TIMEOUT_MS);
    return probeAnswerForStatus(res.status);
  }

  async _resolveFallback(track) {
    try {
      const plan = await this._requestPlan(track, this._position(), { allowDirectPlay: false });
      if (!sameTrack(track, this.track)) {
        this._deleteSession(plan);
        return { transcodeAvailable: false, error: "superseded" };
      }
      this._fallbackPlan = plan;
      this._activate(plan);
      return { transcodeAvailable: true, durationSec: plan.durationSec, playSessionId: plan.playSessionId };
    } catch (err) {
      return { transcodeAvailable: false, error: redactAccessToken((err && err.message) || "generated playback unavailable") };
    }
  }

  // --- the machine's adapter ---

  _adapter() {
    const resolved = (token, direct) => {
      this._machine.handle("play-resolved", token);
      if (direct) this._replan(false);
    };
    const requestPlay = (token, el, direct) => {
      let p;
      try {
        p = el.play();
      } catch (err) {
        p = Promise.reject(err);
      }
      Promise.resolve(p).then(
        () => resolved(token, direct),
        (error) => this._machine.handle("play-rejected", token, { error }),
      );
    };
    return {
      begin: (token, { track, delivery, position }) => {
        this._token = token;
        const plan = delivery === "fallback" ? this._fallbackPlan || this._audioPlan : this._audioPlan;
        const el = this.audioEl;
        if (!plan || !plan.url) {
          const error = new Error("Server did not provide an audio playback plan.");
          Promise.resolve().then(() => this._machine.handle("play-rejected", token, { error }));
          return;
        }
        const url = this._playbackURL(plan.url);
        const direct = !plan.generated;
        if (direct) {
          this._timeBase = 0;
          this._compat = false;
          if (el.src !== url) el.src = url;
          el.volume = this.volume;
          this._setElementGain(el, 1);
          const trim = trackTrim(track);
          const start = position > 0 ? position + trim.start : trim.start;
          if (start > 0) this._seekOnLoad(el, start);
          else {
            this._seekOnLoad(el, 0);
            if (el.readyState >= 1) el.currentTime = 0;
          }
        } else {
          this._compat = true;
          this._compatDuration = positive(plan.durationSec) || positive(track && track.durationSec);
          this._timeBase = positive(plan.startPositionSec);
          this._seekOnLoad(el, 0);
          el.src = url;
          el.load();
          el.volume = this.volume;
          this._setElementGain(el, 1);
        }
        requestPlay(token, el, direct);
      },
      adopt: (token) => {
        this._token = token;
      },
      nudge: (token) => {
        const bp = this._bufferPlay;
        if (bp) {
          if (!bp.playing) this._resumeBuffer(bp);
          this._machine.handle("play-resolved", token);
          return;
        }
        this._resumeContext().finally(() => {
          if (this._intent && samePlaybackToken(token, this._token)) requestPlay(token, this.audioEl, !this._compat);
        });
      },
      pause: () => this.audioEl.pause(),
      clear: (token) => {
        if (!samePlaybackToken(token, this._token)) return;
        const el = this.audioEl;
        el.removeAttribute("src");
        el.load();
        if (this.activePlan && (this.activePlan === this._audioPlan || this.activePlan === this._fallbackPlan)) this._release();
      },
      position: () => this._position(),
      lastError: () => this.audioEl.error,
    };
  }

  _position() {
    if (this._bufferPlay) return this._bufferPosition(this._bufferPlay);
    return this._timeBase + (Number(this.audioEl.currentTime) || 0);
  }

  // --- play ---

  _isCurrent(seq, track) {
    return seq === this._seq && sameTrack(this.track, track);
  }

  _beginRequest() {
    if (this._abort) this._abort.abort();
    this._release();
    this._audioPlan = null;
    this._fallbackPlan = null;
    this._seq += 1;
    this._abort = new AbortController();
    return { seq: this._seq, signal: this._abort.signal };
  }

  async play(track, startAt = 0) {
    if (!track) throw new Error("no track to play");
    this._chip.stop();
    if (isChipTrack(track)) return this._playChip(track);
    if (!isStandardAudio(track)) return this._playVideo(track, startAt);
    const { seq, signal } = this._beginRequest();
    const start = Math.max(0, Number(startAt) || 0);
    const t = this._transition;
    const adoptable = t && t.done && sameTrack(t.next, track) && !(start > 0.05);
    if (!adoptable) this._cancelTransition("play");
    this.track = track;
    this.mode = "audio";
    this._intent = true;
    this._lastElTime = -1;
    this._publishMetadata(track);
    try {
      this.videoEl.pause();
    } catch {
      /* not playing */
    }
    this._applyLoudness();

    this._machine.stop();
    const plan = await this._requestPlan(track, start, {}, signal);
    if (!this._isCurrent(seq, track)) {
      this._deleteSession(plan);
      return;
    }
    this._audioPlan = plan;
    if (plan && plan.generated) this._fallbackPlan = plan;
    this._activate(plan);
    if (plan && positive(plan.durationSec)) track.durationSec = Number(plan.durationSec);
    const handed = this._transition;
    if (plan && !plan.generated && handed && handed.done && sameTrack(handed.next, track)) {
      this._adoptTransition(handed, track);
    } else {
      this._prepareAudioElement(track);
      this._machine.play(track, { startAt: start, delivery: plan && plan.generated ? "fallback" : "direct" });
    }
    if (!prefersDirectMediaOutput(this._win.orvaneHost)) this._ensureContext().catch(() => {});
    if (this._isCurrent(seq, track)) {
      this._abort = null;
      this._emit("trackchange");
    }
  }

  // Sets the audio element and its machine aside for a track played by
  // another engine; answers the new request.
  _idleAudioFor(track, mode) {
    const req = this._beginRequest();
    this._machine.stop();
    this._token = null;
    this._cancelTransition("play");
    this._stopBufferPlay();
    this._teardown(this.audioEl);
    this.audioEl = this._newAudioElement("auto");
    this.track = track;
    this.mode = mode;
    this.playing = false;
    this._timeBase = 0;
    this._compat = false;
    this._publishMetadata(track);
    return req;
  }

  // A video plays on the video element under the video machine; the audio
  // element and its machine stand idle meanwhile.
  _playVideo(track, startAt) {
    this._idleAudioFor(track, "video");
    this._video.play(track, Math.max(0, Number(startAt) || 0), this.videoPrefs);
    this._emit("trackchange");
  }

  // Merges video preferences and applies the playback rate.
  setVideoPrefs(prefs) {
    this.videoPrefs = { ...this.videoPrefs, ...(prefs || {}) };
    const rate = clampRate(this.videoPrefs.playbackRate);
    this.videoPrefs.playbackRate = rate;
    this.videoEl.defaultPlaybackRate = rate;
    this.videoEl.playbackRate = rate;
  }

  // Sets the preferences and, while a video plays, restarts it with them;
  // throws when the new stream did not start.
  async reloadVideoWithPrefs(prefs) {
    this.setVideoPrefs(prefs);
    if (this.mode !== "video" || !this.track) return;
    const s = this._video.machine.switchQuality({ ...this.videoPrefs });
    if (!s) return;
    this._video.switchSession = s.sessionId;
    this._emit("progress");
    const started = await s.started;
    if (!started || started.ok === false) {
      const reason = started && started.reason;
      throw new Error(reason && !OUTCOME_TYPES.has(reason) ? reason : "Could not switch playback stream.");
    }
  }

  // Chooses the audio output device of the video element; false when the
  // element cannot choose one.
  async setVideoSinkId(sinkId) {
    this.videoPrefs.sinkId = String(sinkId ?? "");
    if (typeof this.videoEl.setSinkId !== "function") return false;
    await this.videoEl.setSinkId(this.videoPrefs.sinkId);
    return true;
  }

  // A chiptune plays through the chip engine into the Web Audio chain; the
  // audio element and the playback machine stand idle meanwhile.
  async _playChip(track) {
    const req = this._idleAudioFor(track, "chip");
    this._intent = true;
    this._emit("trackchange");
    await this._chip.start(track, req);
  }

  _prepareAudioElement(track) {
    this._stopBufferPlay();
    this._cancelTransition("prepare");
    const entry = this._prebuffer.get(String(track.id));
    let el = this.audioEl;
    if (entry) {
      this._prebuffer.delete(String(track.id));
      el = entry.el;
      el.preload = "auto";
    }
    // A captured element advances silently while the context does not run.
    if (this._captured.has(el) && (!this.ctx || this.ctx.state !== "running")) {
      if (el !== this.audioEl) this._teardown(el);
      el = this._newAudioElement("auto");
    }
    if (el !== this.audioEl) {
      this._teardown(this.audioEl);
      this.audioEl = el;
    }
  }

  // --- controls ---

  toggle() {
    if (this.mode === "chip") return this._chip.toggle();
    if (this.mode === "video") return this._video.toggle();
    const bp = this._bufferPlay;
    if (bp) {
      if (bp.playing) {
        this._intent = false;
        if (this._liveSession()) this._machine.pause();
        this._pauseBuffer(bp);
      } else {
        this._intent = true;
        this._resumeBuffer(bp);
        if (this._liveSession()) this._machine.resume();
      }
      this.playing = bp.playing;
      this._sessionState(bp.playing ? "playing" : "paused");
      this._emit("progress");
      return;
    }
    const el = this.mediaEl;
    if (!el) return;
    if (el.paused) {
      this._intent = true;
      if (this._liveSession()) {
        this._resumeContext().finally(() => this._machine.resume());
        return;
      }
      this._resumeContext()
        .then(() => el.play())
        .catch((err) => {
          this._intent = false;
          this._emit("error", { message: redactAccessToken(String((err && err.message) || err)), trackId: this.track ? String(this.track.id) : "" });
        });
    } else {
      this._intent = false;
      if (this._liveSession()) this._machine.pause();
      else el.pause();
    }
  }

  pause() {
    if (this.mode === "video") return this._video.intent && this._video.toggle();
    if (this.mode === "chip") {
      if (this._chip.playing) this._chip.toggle();
      return;
    }
    const bp = this._bufferPlay;
    const el = this.mediaEl;
    if ((bp && bp.playing) || (!bp && el && !el.paused)) this.toggle();
  }

  stop() {
    this._chip.stop();
    this._machine.stop();
    this._token = null;
    this._audioPlan = null;
    this._fallbackPlan = null;
    this._release();
    this._seq += 1;
    if (this._abort) this._abort.abort();
    this._abort = null;
    this._intent = false;
    this._cancelTransition("stop");
    this._stopBufferPlay();
    this._discardPrebuffer();
    this._bufferGen += 1;
    this._discardBuffers(() => true);
    this._video.machine.stop();
    this.track = null;
    this.mode = "";
    this.playing = false;
    this._timeBase = 0;
    this._compat = false;
    this._compatDuration = 0;
    this._teardown(this.audioEl);
    this.audioEl = this._newAudioElement("auto");
    try {
      this.videoEl.pause();
    } catch {
      /* not playing */
    }
    this.videoEl = this._newVideoElement();
    this.videoEl.playbackRate = this.videoPrefs.playbackRate || 1;
    this._emit("videoelementchange", { element: this.videoEl });
    this._queue = [];
    this._queueIndex = -1;
    this._loudness = levelingState(null, this._loudnessPrefs);
    this._levelLinear = 1;
    this._applyOutputGain();
    this._clearMediaSession();
    this._emit("trackchange");
    this._emit("progress");
  }

  seek(seconds) {
    let target = Math.max(0, Number(seconds) || 0);
    if (this.mode === "video" && this.track) return this._video.seekTo(target);
    if (this.mode !== "audio" || !this.track) return;
    const el = this.audioEl;
    if (this._compat) {
      const d = this._stateDuration();
      if (d > 0) target = Math.min(target, Math.max(0, d - GENERATED_SEEK_END_GUARD_SEC));
      if (this._liveSession()) this._machine.seek(target);
      this._cancelTransition("seek");
      this._restartGenerated(target);
      return;
    }
    if (this._liveSession()) this._machine.seek(target);
    const bp = this._bufferPlay;
    if (bp) {
      const playing = bp.playing;
      if (playing) this._pauseBuffer(bp);
      bp.base = Math.min(target, bp.duration);
      if (playing) this._resumeBuffer(bp);
      this._emit("progress");
      return;
    }
    this._cancelTransition("seek");
    const d = el.duration;
    if (Number.isFinite(d) && d > 0) {
      const trim = trackTrim(this.track, { duration: d });
      el.currentTime = trim.start + Math.min(target, Math.max(0, d - trim.start - trim.end));
      this._replan(false);
    } else {
      this._seekOnLoad(el, target + trackTrim(this.track).start);
    }
  }

  async _restartGenerated(target) {
    const token = this._token;
    const track = this.track;
    let plan;
    try {
      plan = await this._requestPlan(track, target, { allowDirectPlay: false });
    } catch (err) {
      this._machine.handle("media-error", token, { message: redactAccessToken((err && err.message) || "generated playback unavailable") });
      return;
    }
    if (!samePlaybackToken(token, this._token) || !sameTrack(track, this.track)) {
      this._deleteSession(plan);
      return;
    }
    this._fallbackPlan = plan;
    this._activate(plan);
    this._timeBase = positive(plan.startPositionSec);
    this.audioEl.src = this._playbackURL(plan.url);
    Promise.resolve(this.audioEl.play()).catch(() => {});
  }

  _stateDuration() {
    const s = this._liveSession();
    const d = s && s.track ? positive(s.track.durationSec) : 0;
    return d || this._compatDuration;
  }

  state() {
    if (this.mode === "chip") return this._chip.state();
    if (this.mode === "video") return this._video.state();
    const mode = this.mode;
    const bp = this._bufferPlay;
    if (bp) return { position: this._bufferPosition(bp), duration: bp.duration, playing: bp.playing, mode };
    const el = this.mediaEl;
    if (!el) return { position: 0, duration: 0, playing: false, mode };
    const clock = Number(el.currentTime) || 0;
    if (this._compat || this._timeBase) {
      return { position: this._timeBase + clock, duration: this._stateDuration(), playing: !el.paused, mode };
    }
    const d = el.duration;
    if (Number.isFinite(d) && d > 0) {
      const trim = trackTrim(this.track, { duration: d });
      const length = Math.max(0, d - trim.start - trim.end);
      return { position: clamp(clock - trim.start, 0, length), duration: length, playing: !el.paused, mode };
    }
    return { position: clock, duration: 0, playing: !el.paused, mode };
  }

  setVolume(v) {
    this.volume = clamp(Number(v) || 0, 0, 1);
    const els = [this.audioEl, this.videoEl, ...[...this._prebuffer.values()].map((e) => e.el)];
    const t = this._transition;
    if (t && t.kind === "element") els.push(t.el);
    for (const el of els) el.volume = this.volume;
    this._applyOutputGain();
    this._emit("progress");
  }

  primeForPlayback() {
    if (this.ctx && this.ctx.state === "suspended") this.ctx.resume().catch(() => {});
  }

  getAnalyser() {
    return this.analyser;
  }

  // --- Web Audio ---

  _makeContext() {
    const Ctx = this._win.AudioContext || this._win.webkitAudioContext;
    if (!Ctx) throw new Error("Audio output is unavailable.");
    const ctx = new Ctx();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 2048;
    analyser.smoothingTimeConstant = 0.82;
    const filters = [];
    for (let i = 0; i < 7; i += 1) filters.push(ctx.createBiquadFilter());
    this._nodes = { preamp: ctx.createGain(), filters, compressor: ctx.createDynamicsCompressor(), output: ctx.createGain() };
    this._nodes.output.connect(analyser);
    analyser.connect(ctx.destination);
    this.ctx = ctx;
    this.analyser = analyser;
    rebuildChain(this._nodes, this._dspPrefs, ctx.currentTime);
    this._applyOutputGain();
  }

  // Makes (or resumes) the context; the current audio element is captured
  // only once it runs, since capturing into a suspended context silences it.
  _ensureContext() {
    if (!this._contextPromise) {
      this._contextPromise = (async () => {
        if (!this.ctx) this._makeContext();
        if (this.ctx.state === "suspended") await this.ctx.resume().catch(() => {});
        if (this.ctx.state !== "running") throw new Error("Audio output is unavailable.");
        if (this.mode === "audio" && !this._bufferPlay) this._capture(this.audioEl);
        this._replan(false);
      })().finally(() => {
        this._contextPromise = null;
      });
    }
    return this._contextPromise;
  }

  async _resumeContext() {
    const ctx = this.ctx;
    if (!ctx) return;
    if (ctx.state === "suspended") await ctx.resume().catch(() => {});
    if (ctx.state === "running" || this.mode !== "audio" || this._bufferPlay) return;
    const old = this.audioEl;
    if (!this._captured.has(old)) return;
    const el = this._newAudioElement("auto");
    el.src = old.currentSrc || old.src || this._streamURL(this.track.id);
    el.volume = this.volume;
    this._seekOnLoad(el, Number(old.currentTime) || 0);
    this.audioEl = el;
    this._teardown(old);
  }

  // --- levelling and equalizer ---

  _applyLoudness() {
    this._loudness = levelingState(this.track, this._loudnessPrefs);
    this._levelLinear = this._loudness.linear;
    this._applyOutputGain();
    this._emit("loudnesschange", this.loudnessState());
  }

  _applyOutputGain() {
    if (!this.ctx || !this._nodes) return;
    applyOutputGain(this._nodes.output, this.volume, this._levelLinear, this.ctx.currentTime);
  }

  setLoudnessPrefs(prefs, opts = {}) {
    this._loudnessPrefs = normalizeLoudnessPrefs({ ...this._loudnessPrefs, ...(prefs || {}) });
    this._applyLoudness();
    if (opts.persist !== false) this._store(LOUDNESS_PREFS_KEY, this._loudnessPrefs);
  }

  getLoudnessPrefs() {
    return { ...this._loudnessPrefs };
  }

  loudnessState() {
    const { linear: _linear, ...state } = this._loudness;
    return state;
  }

  setDSPPrefs(patch, opts = {}) {
    this._setDSP(mergeDSPPrefs(this._dspPrefs, patch), opts);
  }

  _setDSP(prefs, opts = {}) {
    this._dspPrefs = prefs;
    if (this.ctx && this._nodes) rebuildChain(this._nodes, prefs, this.ctx.currentTime);
    if (opts.persist !== false) this._store(DSP_PREFS_KEY, prefs);
    this._emit("dspchange", this.getDSPPrefs());
  }

  getDSPPrefs() {
    return structuredClone(this._dspPrefs);
  }

  applyEQPreset(name) {
    this._setDSP(presetPrefs(this._dspPrefs, name));
  }

  setEQBandGain(index, gainDb) {
    this._setDSP(bandGainPrefs(this._dspPrefs, index, gainDb));
  }

  setTransitionPrefs(prefs, opts = {}) {
    this._transitionPrefs = normalizeTransitionPrefs({ ...this._transitionPrefs, ...(prefs || {}) });
    if (opts.persist !== false) this._store(TRANSITION_PREFS_KEY, this._transitionPrefs);
    this._emit("transitionprefschange", this.getTransitionPrefs());
    this._replan(true);
  }

  getTransitionPrefs() {
    return { ...this._transitionPrefs };
  }

  _store(key, value) {
    try {
      if (this._storage) this._storage.setItem(key, JSON.stringify(value));
    } catch {
      /* storage full or refused: the preference lives for this page */
    }
  }

  // --- prebuffering ---

  setPrebufferAhead(n) {
    this._prebufferAhead = clamp(Math.round(Number(n) || 0), 0, MAX_PREBUFFER_AHEAD);
    if (this._prebufferAhead === 0) {
      this._discardPrebuffer();
      this._discardBuffers(() => true);
    }
  }

  prebufferQueue(queue, index, ahead) {
    this._queue = Array.isArray(queue) ? queue : [];
    this._queueIndex = Number.isInteger(index) ? index : -1;
    const depth = ahead === undefined ? this._prebufferAhead : clamp(Math.round(Number(ahead) || 0), 0, MAX_PREBUFFER_AHEAD);
    if (depth === 0) {
      this._discardPrebuffer();
      this._discardBuffers(() => true);
      this._replan(true);
      return;
    }
    const window = new Set();
    for (const t of this._queue.slice(this._queueIndex + 1, this._queueIndex + 1 + depth)) {
      if (!isStandardAudio(t)) continue;
      const id = String(t.id);
      window.add(id);
      Promise.resolve()
        .then(() => this._api.prewarm(t.id))
        .catch(() => {});
      if (this._prebuffer.has(id)) continue;
      const el = this._newAudioElement("metadata");
      const entry = { el, ready: false };
      const ready = () => {
        entry.ready = true;
      };
      el.addEventListener("loadeddata", ready);
      el.addEventListener("canplay", ready);
      el.addEventListener("canplaythrough", ready);
      el.addEventListener("error", () => {
        if (this._prebuffer.get(id) === entry) {
          this._prebuffer.delete(id);
          this._teardown(el);
        }
      });
      el.volume = this.volume;
      el.src = this._streamURL(t.id);
      el.load();
      this._prebuffer.set(id, entry);
    }
    for (const [id, entry] of this._prebuffer) {
      if (!window.has(id)) {
        this._prebuffer.delete(id);
        this._teardown(entry.el);
      }
    }
    this._discardBuffers((id) => !window.has(id));
    this._replan(true);
  }

  _discardPrebuffer() {
    for (const entry of this._prebuffer.values()) this._teardown(entry.el);
    this._prebuffer.clear();
  }

  _discardBuffers(which) {
    for (const [id, entry] of this._buffers) {
      if (!which(id)) continue;
      if (entry.ctrl) entry.ctrl.abort();
      this._buffers.delete(id);
    }
  }

  // --- transitions ---

  interruptTransitions(reason = "interrupt") {
    this._cancelTransition(reason);
  }

  // The queue row after the current index; until the transport moves the
  // index on after a handoff, that row is the track now playing.
  _nextTrack() {
    const t = this._queue[this._queueIndex + 1];
    return this._queueIndex >= 0 && isStandardAudio(t) && !sameTrack(t, this.track) ? t : null;
  }

  // Where the current track stands on the context clock, or null.
  _clockState() {
    const ctx = this.ctx;
    if (!ctx || this.mode !== "audio" || !this.track || !this._intent) return null;
    const now = ctx.currentTime;
    const bp = this._bufferPlay;
    if (bp) {
      if (!bp.playing || !(bp.duration > 0)) return null;
      const position = this._bufferPosition(bp);
      if (position >= bp.duration - END_GUARD_SEC) return null;
      return { kind: "buffer", bp, position, duration: bp.duration, end: now + (bp.duration - position), gain: bp.gain, identity: "buffer:" + bp.id, trackId: String(this.track.id) };
    }
    const el = this.audioEl;
    const d = el.duration;
    if (el.paused || el.readyState < 1 || !Number.isFinite(d) || this._compat) return null;
    const trim = trackTrim(this.track, { duration: d });
    const audibleEnd = d - trim.end;
    const time = Number(el.currentTime) || 0;
    if (time >= audibleEnd - END_GUARD_SEC) return null;
    const rate = Math.max(0.25, Math.abs(Number(el.playbackRate) || 1));
    return {
      kind: "element",
      el,
      position: time - trim.start,
      duration: audibleEnd - trim.start,
      end: now + (audibleEnd - time) / rate,
      gain: this._captureGain(el),
      identity: "element:" + this.track.id + ":" + (el.currentSrc || el.src),
      trackId: String(this.track.id),
    };
  }

  _replan(fromScratch) {
    const ctx = this.ctx;
    if (!ctx || ctx.state !== "running") return;
    const prefs = this._transitionPrefs;
    if (!transitionsActive(prefs)) {
      this._cancelTransition("disabled");
      return;
    }
    if (this._transition && this._transition.done) return;
    const cur = this._clockState();
    const next = this._nextTrack();
    if (!cur || !next || !cur.gain) {
      if (fromScratch) this._cancelTransition("inactive");
      return;
    }
    const now = ctx.currentTime;
    if (cur.end - now <= MIN_LEAD_SEC) return;
    const overlap = transitionOverlap(this.track, next, prefs, cur.duration);
    if (cur.end - now > LOOK_AHEAD_SEC + overlap) return;
    const signature = transitionSignature(cur.identity, next.id, overlap, prefs);
    if (this._transition && this._transition.signature === signature) return;
    this._cancelTransition("reschedule");
    const t = { signature, cur, next, overlap, prefs, kind: "", done: false, stopped: false, timers: [] };
    this._transition = t;
    this._decode(next).then((entry) => this._schedule(t, entry));
  }

  _schedule(t, entry) {
    if (this._transition !== t || t.stopped) return;
    const cur = this._clockState();
    const next = this._nextTrack();
    if (!cur || cur.identity !== t.cur.identity || !sameTrack(next, t.next)) {
      this._cancelTransition("stale");
      return;
    }
    t.cur = cur;
    if (entry && this._scheduleBuffer(t, entry)) return;
    if (this._scheduleElement(t)) return;
    this._cancelTransition("fallback-failed");
  }

  _timer(t, contextTime, fn) {
    const h = this._win.setTimeout(fn, delayUntil(contextTime, this.ctx.currentTime));
    t.timers.push(h);
  }

  _scheduleBuffer(t, entry) {
    const ctx = this.ctx;
    const now = ctx.currentTime;
    const plan = bufferSchedule({ now, end: t.cur.end, overlap: t.overlap, bufferDuration: entry.buffer.duration, trim: entry.trim });
    if (!plan) return false;
    const source = ctx.createBufferSource();
    source.buffer = entry.buffer;
    const gain = ctx.createGain();
    gain.gain.value = plan.overlap > 0 ? 0 : 1;
    source.connect(gain);
    gain.connect(this._nodes.preamp);
    const ramp = { ideal: plan.ideal, actual: plan.actual, overlap: plan.overlap, end: t.cur.end, now };
    applyRamp(gain.gain, now, incomingRamp(ramp));
    applyRamp(t.cur.gain.gain, now, outgoingRamp(ramp));
    try {
      source.start(plan.actual, plan.offset, plan.length);
    } catch {
      source.disconnect();
      gain.disconnect();
      t.cur.gain.gain.cancelScheduledValues(now);
      t.cur.gain.gain.value = 1;
      return false;
    }
    Object.assign(t, { kind: "buffer", source, gain, buffer: entry.buffer, trim: entry.trim, playable: plan.playable, start: plan.actual, ideal: plan.ideal, offset: plan.offset, length: plan.length, end: t.cur.end });
    source.onended = () => {
      if (!t.done && !t.stopped && this._transition === t && this.ctx.currentTime < t.end) this._handoff(t, "source-ended");
    };
    this._timer(t, t.cur.end, () => this._handoff(t, "clock"));
    return true;
  }

  _scheduleElement(t) {
    const ctx = this.ctx;
    const id = String(t.next.id);
    const entry = this._prebuffer.get(id);
    const el = entry ? entry.el : this._newAudioElement("auto");
    if (entry) this._prebuffer.delete(id);
    const gain = this._capture(el);
    if (!gain) {
      this._teardown(el);
      return false;
    }
    const url = this._streamURL(t.next.id);
    if (el.src !== url) {
      el.preload = "auto";
      el.src = url;
    } else if (el.preload === "metadata") {
      el.preload = "auto";
      el.load();
    }
    el.volume = this.volume;
    this._seekOnLoad(el, trackTrim(t.next).start);
    const now = ctx.currentTime;
    const { ideal, actual } = startTimes(now, t.cur.end, t.overlap);
    const ramp = { ideal, actual, overlap: t.overlap, end: t.cur.end, now };
    gain.gain.value = t.overlap > 0 ? 0 : 1;
    applyRamp(gain.gain, now, incomingRamp(ramp));
    applyRamp(t.cur.gain.gain, now, outgoingRamp(ramp));
    Object.assign(t, { kind: "element", el, gain, start: actual, ideal, end: t.cur.end });
    this._timer(t, actual, () => {
      if (!t.stopped) Promise.resolve(el.play()).catch(() => {});
    });
    this._timer(t, t.cur.end, () => this._handoff(t, "clock"));
    return true;
  }

  // The outgoing element's own end: the scheduled handoff's, or nothing of
  // the scheduler's.
  _offerEnded(el) {
    const t = this._transition;
    if (!t || t.cur.kind !== "element" || t.cur.el !== el) return false;
    if (!t.done && !t.stopped) this._handoff(t, "native-ended");
    return true;
  }

  _handoff(t, reason) {
    if (t.done || t.stopped || this._transition !== t) return;
    t.done = true;
    for (const h of t.timers) this._win.clearTimeout(h);
    t.timers = [];
    if (t.cur.kind === "element") {
      try {
        t.cur.gain.gain.cancelScheduledValues(this.ctx.currentTime);
        t.cur.gain.gain.value = 0;
      } catch {
        /* already silent */
      }
      t.cur.el.pause();
    } else {
      t.cur.bp.handedOver = true;
    }
    const detail = { gapless: true, reason };
    if (this._liveSession()) this._machine.finishEnded(detail);
    else this._emit("ended", { trackId: t.cur.trackId, ...detail });
  }

  _cancelTransition(reason) {
    const t = this._transition;
    if (!t) return;
    this._transition = null;
    t.stopped = true;
    t.cancelReason = reason;
    for (const h of t.timers) this._win.clearTimeout(h);
    t.timers = [];
    if (t.kind === "buffer") {
      try {
        t.source.onended = null;
        t.source.stop();
      } catch {
        /* not started */
      }
      t.source.disconnect();
      t.gain.disconnect();
    } else if (t.kind === "element" && t.el !== this.audioEl) {
      this._teardown(t.el);
    }
    const g = t.cur && t.cur.gain;
    if (g && this.ctx) {
      const now = this.ctx.currentTime;
      try {
        g.gain.cancelScheduledValues(now);
        if (t.cur.kind === "element") g.gain.value = 1;
        else g.gain.setTargetAtTime(1, now, 0.01);
      } catch {
        /* a node that is gone */
      }
    }
  }

  // A handed-over transition becomes the new track's playback.
  _adoptTransition(t, track) {
    this._transition = null;
    if (t.kind === "buffer") {
      const old = this._bufferPlay;
      this._bufferSessions += 1;
      const bp = {
        id: this._bufferSessions,
        buffer: t.buffer,
        gain: t.gain,
        source: t.source,
        trim: t.trim,
        duration: t.playable,
        base: t.offset - t.trim.start,
        startedAt: t.start,
        playing: true,
        handedOver: false,
        tick: null,
      };
      // The outgoing buffer plays out its tail on its own.
      if (old && old.tick) this._win.clearInterval(old.tick);
      this._bufferPlay = bp;
      this._watchBuffer(bp);
      try {
        this.audioEl.pause();
      } catch {
        /* not playing */
      }
    } else {
      this._stopBufferPlay();
      const old = this.audioEl;
      this.audioEl = t.el;
      this._setElementGain(t.el, 1);
      if (old !== t.el) this._teardown(old);
      if (t.el.paused) Promise.resolve(t.el.play()).catch(() => {});
    }
    this._machine.adopt(track, this._position());
    this.playing = true;
    this._sessionState("playing");
    this._emit("progress");
    this._replan(true);
  }

  // --- decoded buffers ---

  _decode(track) {
    if (!decodable(track) || !this.ctx) return Promise.resolve(null);
    const id = String(track.id);
    const cur = this._buffers.get(id);
    if (cur) return cur.ready ? Promise.resolve(cur) : cur.promise;
    const gen = this._bufferGen;
    const ctrl = new AbortController();
    const entry = { ready: false, ctrl, promise: null };
    const stillWanted = () => gen === this._bufferGen && this._buffers.get(id) === entry;
    entry.promise = (async () => {
      try {
        const res = await this._fetch(this._streamURL(track.id), { signal: ctrl.signal });
        if (!res.ok) return null;
        if (Number(res.headers.get("Content-Length")) > MAX_DECODE_BYTES) {
          ctrl.abort();
          return null;
        }
        const bytes = await readLimited(res, MAX_DECODE_BYTES, ctrl);
        if (!bytes || !stillWanted()) return null;
        const buffer = await this.ctx.decodeAudioData(bytes);
        if (!stillWanted()) return null;
        const ready = { ready: true, buffer, trim: trackTrim(track, { sampleRate: buffer.sampleRate, duration: buffer.duration }) };
        this._buffers.set(id, ready);
        return ready;
      } catch {
        return null;
      } finally {
        if (this._buffers.get(id) === entry) this._buffers.set(id, { ready: false, failed: true, promise: Promise.resolve(null) });
      }
    })();
    this._buffers.set(id, entry);
    return entry.promise;
  }

  _bufferPosition(bp) {
    if (!bp.playing || !this.ctx) return clamp(bp.base, 0, bp.duration);
    return clamp(bp.base + (this.ctx.currentTime - bp.startedAt), 0, bp.duration);
  }

  _watchBuffer(bp) {
    bp.source.onended = () => this._bufferEnded(bp);
    if (bp.tick) this._win.clearInterval(bp.tick);
    bp.tick = this._win.setInterval(() => {
      if (this._bufferPlay !== bp || !bp.playing) return;
      if (this._liveSession()) this._machine.handle("progress", this._token, { position: this._bufferPosition(bp) });
      this._replan(false);
      this._emit("progress");
    }, BUFFER_TICK_MS);
  }

  _bufferEnded(bp) {
    if (this._bufferPlay !== bp || !bp.playing) return;
    const t = this._transition;
    if (t && t.cur.kind === "buffer" && t.cur.bp === bp) {
      if (!t.done && !t.stopped) this._handoff(t, "buffer-ended");
      return;
    }
    if (bp.handedOver) return;
    this._stopBufferPlay();
    if (this._liveSession()) this._machine.finishEnded({ reason: "buffer-ended" });
    else this._emit("ended", { trackId: this.track ? String(this.track.id) : "" });
  }

  _pauseBuffer(bp) {
    bp.base = this._bufferPosition(bp);
    bp.playing = false;
    try {
      bp.source.onended = null;
      bp.source.stop();
    } catch {
      /* not started */
    }
    bp.source.disconnect();
    if (bp.tick) this._win.clearInterval(bp.tick);
    bp.tick = null;
  }

  _resumeBuffer(bp) {
    const ctx = this.ctx;
    const at = ctx.currentTime + START_MARGIN_SEC;
    const source = ctx.createBufferSource();
    source.buffer = bp.buffer;
    source.connect(bp.gain);
    bp.gain.gain.cancelScheduledValues(ctx.currentTime);
    bp.gain.gain.value = 1;
    source.start(at, bp.trim.start + bp.base, Math.max(MIN_BUFFER_TAIL_SEC, bp.duration - bp.base));
    bp.source = source;
    bp.startedAt = at;
    bp.playing = true;
    this._watchBuffer(bp);
  }

  _stopBufferPlay() {
    const bp = this._bufferPlay;
    if (!bp) return;
    this._bufferPlay = null;
    if (bp.playing) this._pauseBuffer(bp);
    try {
      bp.gain.disconnect();
    } catch {
      /* not connected */
    }
  }

  // --- Media Session ---

  _mediaSession() {
    const nav = this._win.navigator;
    return nav && nav.mediaSession ? nav.mediaSession : null;
  }

  // Publishes the current track's media metadata again (the transport calls
  // it once it knows which entity's artwork stands for the track).
  refreshMetadata() {
    if (this.track) this._publishMetadata(this.track);
  }

  _publishMetadata(track) {
    const ms = this._mediaSession();
    if (!ms) return;
    // Only a picture the track names: its address, or the entity whose
    // artwork stands for it (the transport finds one that exists).
    const artworkOf = (t) => {
      const src = t.artworkURL ? String(t.artworkURL) : t.artworkId ? this._artworkURL(t.artworkId, 0, 640) : "";
      return src ? [{ src, sizes: "512x512", type: "image/jpeg" }] : [];
    };
    try {
      const Meta = this._win.MediaMetadata;
      ms.metadata = new Meta({
        title: track.title || "Untitled",
        artist: track.artist || "",
        album: track.album || "",
        artwork: artworkOf(track),
      });
      const handlers = {
        play: () => {
          this._intent = true;
          if (this._liveSession()) this._machine.resume();
          else if (this.mediaEl) Promise.resolve(this.mediaEl.play()).catch(() => {});
          else this.toggle();
        },
        pause: () => this.pause(),
        seekbackward: (d) => this.seek(this.state().position - (positive(d && d.seekOffset) || 10)),
        seekforward: (d) => this.seek(this.state().position + (positive(d && d.seekOffset) || 30)),
        seekto: (d) => {
          if (d && Number.isFinite(d.seekTime)) this.seek(d.seekTime);
        },
      };
      for (const action of SESSION_ACTIONS) ms.setActionHandler(action, handlers[action]);
    } catch {
      /* no Media Session here */
    }
  }

  _sessionState(state) {
    const ms = this._mediaSession();
    try {
      if (ms) ms.playbackState = state;
    } catch {
      /* ignored */
    }
  }

  _clearMediaSession() {
    const ms = this._mediaSession();
    if (!ms) return;
    try {
      ms.metadata = null;
      ms.playbackState = "none";
      for (const action of SESSION_ACTIONS) ms.setActionHandler(action, null);
    } catch {
      /* ignored */
    }
  }

  // --- page signals ---

  _listenToEnvironment() {
    const win = this._win;
    const kick = (reason) => {
      if (this._liveSession()) this._machine.kick(reason);
    };
    if (this._doc && this._doc.addEventListener) {
      this._doc.addEventListener("visibilitychange", () => {
        if (this._doc.visibilityState !== "visible") return;
        this._resumeContext().catch(() => {});
        win.setTimeout(() => kick("visible"), 100);
      });
    }
    if (win.addEventListener) {
      win.addEventListener("online", () => kick("online"));
      win.addEventListener("storage", (e) => this._onStorage(e));
    }
    const devices = win.navigator && win.navigator.mediaDevices;
    if (devices && devices.addEventListener) devices.addEventListener("devicechange", () => kick("devicechange"));
  }

  _onStorage(e) {
    if (!e) return;
    if (e.key === LOUDNESS_PREFS_KEY) {
      this._loudnessPrefs = readLoudnessPrefs(this._storage);
      this._applyLoudness();
    } else if (e.key === DSP_PREFS_KEY) {
      this._setDSP(readDSPPrefs(this._storage), { persist: false });
    } else if (e.key === TRANSITION_PREFS_KEY) {
      this._transitionPrefs = readTransitionPrefs(this._storage);
      this._emit("transitionprefschange", this.getTransitionPrefs());
      this._replan(true);
    }
  }
}

// A response body read up to a limit; null (and the fetch aborted) above it.
async function readLimited(res, limit, ctrl) {
  if (!res.body || typeof res.body.getReader !== "function") {
    const buf = await res.arrayBuffer();
    return buf.byteLength > limit ? null : buf;
  }
  const reader = res.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      ctrl.abort();
      return null;
    }
    chunks.push(value);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out.buffer;
}
