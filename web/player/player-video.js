// The video engine inside Player: the adapter of the video playback machine.
// It asks the server for a plan, attaches a direct file or an HLS stream
// (natively where the browser plays HLS, else through hls.js, loaded on first
// need), seeks in place or by re-planning a generated stream, recovers HLS
// media and network errors, follows native full screen and wireless
// playback, and applies the video preferences. Video never goes through Web
// Audio: the element keeps its own output so the browser keeps audio and
// picture in step.

import { VideoPlaybackMachine, VideoInput, VideoOwner } from "./video-fsm.js";
import { probeAnswerForStatus, redactAccessToken, samePlaybackToken } from "./playback-primitives.js";

export const HLS_SCRIPT = "/vendor/hls.min.js";
export const HLS_WORKER = "/vendor/hls.worker.js";
export const HLS_MIME = "application/vnd.apple.mpegurl";
const PROBE_TIMEOUT_MS = 2500;

// Settings the hls.js engine is created with; its default blob worker is
// refused by the page's worker-src, so the served worker is named.
export const HLS_SETTINGS = Object.freeze({
  autoStartLoad: false,
  backBufferLength: 60,
  maxBufferLength: 90,
  manifestLoadingTimeOut: 10000,
  manifestLoadingMaxRetry: 6,
  levelLoadingMaxRetry: 6,
  fragLoadingMaxRetry: 8,
  workerPath: HLS_WORKER,
});

// The machine states in which a re-planned stream reports the target, not
// the element clock.
const TARGET_STATES = new Set(["seeking", "preparing", "attaching", "manifest-loading", "segment-loading", "transcode-warmup", "starting"]);
const NO_INTENT = new Set(["paused", "blocked", "failed", "stopped", "superseded", "idle"]);

const atLeastZero = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);

function abortError(message = "playback superseded") {
  const e = new Error(message);
  e.name = "AbortError";
  return e;
}

// The video plan derived from a server plan; toURL adds the access token.
export function deriveVideoPlan(serverPlan, toURL = (u) => u) {
  const p = serverPlan || {};
  const jit = !!p.generated;
  const start = atLeastZero(p.startPositionSec);
  return {
    delivery: p.protocol === "hls" ? "hls" : "direct",
    seekMode: jit ? "restart" : "range",
    duration: atLeastZero(p.durationSec),
    position: jit ? 0 : start,
    sourcePosition: start,
    source: p.url ? toURL(p.url) : "",
    session: p.playSessionId || "",
    jit,
    decision: p.playMethod || "direct_play",
    serverPlan: p,
  };
}

// Plan request options from the video preferences.
export function videoPlanOptions(prefs) {
  const o = {};
  const audio = String((prefs && prefs.audio) ?? "");
  if (/^\d+$/.test(audio)) o.audioStreamIndex = Number(audio);
  else if (audio.startsWith("sidecar-audio-")) o.audioTrackId = audio;
  const sub = prefs && prefs.subtitleStreamIndex;
  if (Number.isInteger(sub) && sub >= 0) o.subtitleStreamIndex = sub;
  const m = /^(\d+)p?$/.exec(String((prefs && prefs.quality) ?? ""));
  if (m && Number(m[1]) > 0) o.maxHeight = Number(m[1]);
  return o;
}

export function clampRate(rate) {
  if (typeof rate !== "number" || !Number.isFinite(rate)) return 1;
  return Math.min(2, Math.max(0.5, rate));
}

// The presenter that owns an element now.
export function elementOwner(el, doc) {
  if (el && el.webkitCurrentPlaybackTargetIsWireless) return VideoOwner.AIRPLAY;
  if ((doc && doc.fullscreenElement) || (el && el.webkitPresentationMode === "fullscreen")) return VideoOwner.FULLSCREEN;
  return VideoOwner.INLINE;
}

// The owner a presentation event announces.
export function ownerForEvent(type, el, doc) {
  switch (type) {
    case "webkitbeginfullscreen":
      return VideoOwner.FULLSCREEN;
    case "webkitendfullscreen":
      return VideoOwner.INLINE;
    case "webkitpresentationmodechanged":
      return el.webkitPresentationMode === "fullscreen" ? VideoOwner.FULLSCREEN : VideoOwner.INLINE;
    case "webkitcurrentplaybacktargetiswirelesschanged":
      return el.webkitCurrentPlaybackTargetIsWireless ? VideoOwner.AIRPLAY : VideoOwner.INLINE;
    case "fullscreenchange":
      return doc && doc.fullscreenElement ? VideoOwner.FULLSCREEN : elementOwner(el, doc);
    default:
      return null;
  }
}

const VIDEO_ACTIVITY = ["loadstart", "progress", "loadedmetadata", "loadeddata", "playing", "canplay", "canplaythrough"];
const PRESENTATION_EVENTS = ["webkitbeginfullscreen", "webkitendfullscreen", "webkitpresentationmodechanged", "webkitcurrentplaybacktargetiswirelesschanged"];

export class VideoEngine {
  // player: the Player; deps: scheduler, Hls (an engine class, for tests),
  // loadScript (src → promise).
  constructor(player, deps = {}) {
    this.p = player;
    this.win = player._win;
    this.doc = player._doc;
    this.token = null;
    this.elToken = null;
    this.plan = null;
    this.seekMode = "range";
    this.duration = 0;
    this.base = 0;
    this.hls = null;
    this.attachSeq = 0;
    this.hlsSource = "";
    this.abort = null;
    this.switchSession = null;
    this.intent = false;
    this._Hls = deps.Hls || null;
    this._loadScript = deps.loadScript || ((src) => this._defaultLoadScript(src));
    this._scriptLoad = null;
    this._wired = new WeakSet();
    this.machine = new VideoPlaybackMachine({
      adapter: this.adapter(),
      probe: (track, plan) => this.probe(track, plan),
      scheduler: deps.scheduler,
      onTransition: ({ to }) => {
        this.intent = !NO_INTENT.has(to);
        this.syncWakeLock();
      },
      onOutcome: (o) => this.onOutcome(o),
    });
    this.win.__videoPlaybackTransitions = () => this.machine.transitions();
    this.wakeLock = null;
    this._wakeRequest = null;
    if (this.doc && this.doc.addEventListener) {
      this.doc.addEventListener("fullscreenchange", () => this._ownership("fullscreenchange", this.el));
      this.doc.addEventListener("visibilitychange", () => this.syncWakeLock());
    }
  }

  get el() {
    return this.p.videoEl;
  }

  // Wires an element's readiness, progress, error and presentation events
  // once; events are stamped with the element token.
  wire(el) {
    if (!el || this._wired.has(el)) return;
    this._wired.add(el);
    const send = (input, detail) => {
      if (el !== this.el || !this.elToken) return;
      this.machine.handle(input, this.elToken, detail);
    };
    const native = () => !this.hls;
    // The page sees a video's load activity and position as it does audio's:
    // the playback watch, the bar, subtitles and the resume reports follow them.
    const current = () => el === this.el && this.p.mode === "video";
    for (const kind of VIDEO_ACTIVITY) el.addEventListener(kind, () => current() && this.p._emit("loadprogress", { kind }));
    el.addEventListener("timeupdate", () => {
      if (!current()) return;
      this.p._emit("loadprogress", { kind: "timeupdate" });
      this.p._emit("progress");
    });
    for (const kind of ["play", "pause", "durationchange", "seeked"]) el.addEventListener(kind, () => current() && this.p._emit("progress"));
    el.addEventListener("loadedmetadata", () => native() && this.plan && this.plan.delivery === "hls" && send(VideoInput.MANIFEST_READY));
    el.addEventListener("loadeddata", () => native() && this.plan && this.plan.delivery === "hls" && send(VideoInput.SEGMENT_READY));
    el.addEventListener("timeupdate", () => send(VideoInput.PROGRESS, { position: this.position() }));
    el.addEventListener("playing", () => send(VideoInput.PROGRESS, { position: this.position() }));
    el.addEventListener("ended", () => send(VideoInput.MEDIA_ENDED));
    el.addEventListener("error", () => send(VideoInput.MEDIA_ERROR, { kind: "media", error: el.error }));
    for (const type of PRESENTATION_EVENTS) el.addEventListener(type, () => this._ownership(type, el));
  }

  _ownership(type, el) {
    if (!el || el !== this.el || !this.machine.session || this.p.mode !== "video") return;
    const owner = ownerForEvent(type, el, this.doc);
    if (owner) this.machine.adoptElement(owner);
  }

  // Starts a video track at a position.
  play(track, start, settings = {}) {
    this.wire(this.el);
    this.machine.play(track, { startAt: start, settings, owner: elementOwner(this.el, this.doc) });
  }

  // Holds a screen wake lock while play is wanted in video mode on a
  // visible page, where the browser offers one; releases it otherwise.
  syncWakeLock() {
    const nav = this.win.navigator;
    if (!nav || !nav.wakeLock || typeof nav.wakeLock.request !== "function") return;
    const want = this.intent && this.p.mode === "video" && (!this.doc || this.doc.visibilityState !== "hidden");
    if (want && !this.wakeLock && !this._wakeRequest) {
      this._wakeRequest = Promise.resolve()
        .then(() => nav.wakeLock.request("screen"))
        .then((lock) => {
          this._wakeRequest = null;
          this.wakeLock = lock;
          lock.addEventListener?.("release", () => {
            if (this.wakeLock === lock) this.wakeLock = null;
          });
          this.syncWakeLock();
        })
        .catch(() => {
          this._wakeRequest = null;
        });
    } else if (!want && this.wakeLock) {
      const lock = this.wakeLock;
      this.wakeLock = null;
      Promise.resolve()
        .then(() => lock.release())
        .catch(() => {});
    }
  }

  // Pauses when play is wanted, else resumes.
  toggle() {
    if (this.intent) this.machine.pause();
    else this.machine.resume();
  }

  // Seeks within the plan's duration.
  seekTo(target) {
    const d = this.duration;
    this.machine.seek(d > 0 ? Math.min(target, d) : target);
  }

  adoptable(token) {
    const cur = this.token;
    if (!token || !cur || token.sessionId !== cur.sessionId || token.attemptId < cur.attemptId) return false;
    this.token = token;
    this.elToken = token;
    if (this.hls) this.hls.__token = token;
    return true;
  }

  current(token) {
    return samePlaybackToken(token, this.token);
  }

  destroyHls() {
    this.attachSeq += 1;
    const h = this.hls;
    this.hls = null;
    if (h) {
      try {
        h.destroy();
      } catch {
        /* already gone */
      }
    }
  }

  async requestPlan(track, position, signal, overrides = {}) {
    return this.p._requestPlan(track, position, { ...videoPlanOptions(this.p.videoPrefs), ...overrides }, signal);
  }

  derive(serverPlan) {
    return deriveVideoPlan(serverPlan, (u) => this.p._playbackURL(u));
  }

  adapter() {
    return {
      prepare: async (token, { track, position, settings }) => {
        this.token = token;
        if (this.abort) this.abort.abort();
        this.abort = new AbortController();
        const signal = this.abort.signal;
        this.destroyHls();
        this.el.muted = false;
        this.p.setVideoPrefs({ ...(settings || {}) });
        this.seekMode = "range";
        this.duration = 0;
        this.base = 0;
        const serverPlan = await this.requestPlan(track, position, signal);
        if (!this.current(token)) {
          this.p._deleteSession(serverPlan);
          throw abortError();
        }
        this.abort = null;
        this.p._activate(serverPlan);
        return this.derive(serverPlan);
      },
      attach: (token, plan) => this.attach(token, plan),
      play: (token) => {
        if (!this.current(token)) return Promise.reject(abortError());
        const el = this.el;
        el.muted = false;
        el.volume = this.p.volume;
        return el.play();
      },
      pause: () => this.el.pause(),
      seek: (token, o) => this.seek(token, o),
      recover: (token, o) => this.recover(token, o),
      adopt: (token, { owner } = {}) => {
        if (!this.current(token) && !this.adoptable(token)) return Promise.reject(abortError());
        this.p._emit("videoownershipchange", { owner });
        return Promise.resolve();
      },
      clear: (token) => this.clear(token),
      position: () => this.position(),
      lastError: () => this.el.error,
    };
  }

  async attach(token, plan) {
    if (!this.current(token)) return { type: "failed", error: abortError() };
    this.elToken = token;
    this.plan = plan;
    this.seekMode = plan.seekMode;
    this.duration = plan.duration;
    this.base = plan.sourcePosition;
    const el = this.el;
    if (plan.delivery === "hls") {
      let ok;
      try {
        ok = await this.attachHls(plan.source, plan.position, token, plan.jit && plan.decision === "direct_stream");
      } catch (error) {
        return { type: "failed", error };
      }
      if (!ok) return { type: "failed", error: abortError() };
      this.p._seekOnLoad(el, plan.position);
      return { type: "loading" };
    }
    this.destroyHls();
    el.src = plan.source;
    this.p._seekOnLoad(el, plan.position);
    el.load();
    return { type: "attached" };
  }

  nativeHls() {
    try {
      return !!this.el.canPlayType && this.el.canPlayType(HLS_MIME) !== "";
    } catch {
      return false;
    }
  }

  // Attaches an HLS source; answers false when a newer attach replaced it.
  // A growing playlist (a copied stream's, which the server cannot list
  // whole before it is written) goes to hls.js where it runs: the
  // browser's own player would play it as a live stream, from near its end.
  async attachHls(source, start, token, growing = false) {
    this.destroyHls();
    const seq = this.attachSeq;
    this.hlsSource = source;
    const el = this.el;
    const native = this.nativeHls();
    const attachNative = () => {
      this.p._seekOnLoad(el, 0);
      el.removeAttribute("src");
      el.load();
      el.src = source;
      el.load();
      return true;
    };
    if (native && !growing) return attachNative();
    let Hls = null;
    try {
      Hls = await this.hlsClass();
    } catch (e) {
      if (!native) throw e;
    }
    if (seq !== this.attachSeq || source !== this.hlsSource) return false;
    if (Hls && Hls.isSupported()) {
      // The start is set before the playlist is read: a start given to
      // startLoad before then is dropped, and hls.js starts a growing
      // playlist near its end.
      const h = new Hls({ ...HLS_SETTINGS, startPosition: atLeastZero(start) });
      h.__token = token;
      this.hls = h;
      const E = Hls.Events;
      // Like the element's, the engine's events stop while a seek re-plans.
      const live = () => h === this.hls && !!this.elToken;
      h.on(E.ERROR, (_e, data) => {
        if (!live() || !data || !data.fatal) return;
        const kind = data.type === Hls.ErrorTypes.MEDIA_ERROR ? "media" : data.type === Hls.ErrorTypes.NETWORK_ERROR ? "network" : "fatal";
        this.machine.handle(VideoInput.HLS_ERROR, h.__token, { kind, fatal: true, details: data.details, error: data.error });
      });
      h.on(E.MANIFEST_PARSED, () => live() && this.machine.handle(VideoInput.MANIFEST_READY, h.__token));
      h.on(E.FRAG_BUFFERED, () => live() && this.machine.handle(VideoInput.SEGMENT_READY, h.__token));
      h.loadSource(source);
      h.attachMedia(el);
      h.startLoad(atLeastZero(start));
      return true;
    }
    if (native) return attachNative();
    el.src = source;
    return true;
  }

  async hlsClass() {
    if (this._Hls) return this._Hls;
    if (this.win.Hls) return (this._Hls = this.win.Hls);
    if (!this._scriptLoad) {
      this._scriptLoad = this._loadScript(HLS_SCRIPT).catch((e) => {
        this._scriptLoad = null;
        throw e;
      });
    }
    await this._scriptLoad;
    this._Hls = this.win.Hls || null;
    return this._Hls;
  }

  _defaultLoadScript(src) {
    return new Promise((resolve, reject) => {
      const s = this.doc.createElement("script");
      s.src = src;
      s.addEventListener("load", () => resolve());
      s.addEventListener("error", () => reject(new Error("failed to load " + src)));
      this.doc.head.appendChild(s);
    });
  }

  // A re-plan at a position under an adopted attempt token: answers the new
  // plan attached, or an error.
  async replan(token, position) {
    const serverPlan = await this.requestPlan(this.p.track, position, undefined);
    if (!this.adoptable(token)) {
      this.p._deleteSession(serverPlan);
      return { type: "stale" };
    }
    this.p._activate(serverPlan);
    const plan = this.derive(serverPlan);
    const r = await this.attach(token, plan);
    return { type: r.type, error: r.error, plan };
  }

  async seek(token, { position, plan, playing } = {}) {
    if (!this.adoptable(token)) return { type: "failed", error: abortError() };
    const target = atLeastZero(position);
    if (plan && plan.jit) {
      // The new plan stops the session the element still plays: until the
      // new stream is attached, that stream's events and errors are no
      // one's.
      this.elToken = null;
      const r = await this.replan(token, target);
      if (r.type === "stale") return { type: "failed", error: abortError() };
      if (r.type === "failed") return r;
      if (!playing) this.el.pause();
      return { type: "reattached", plan: r.plan, seekMode: r.plan.seekMode };
    }
    this.p._seekOnLoad(this.el, target);
    if (this.el.readyState >= 1) this.el.currentTime = target;
    if (playing) this.el.muted = false;
    return { type: "in-place" };
  }

  async recover(token, { attempt, error, plan } = {}) {
    if (!this.adoptable(token)) return { type: "fatal", error: abortError() };
    const el = this.el;
    const kind = (error && error.kind) || "";
    if (plan && plan.delivery === "hls") {
      const h = this.hls;
      try {
        if (h && kind === "media" && (attempt === 1 || attempt === 2)) {
          if (attempt === 2) h.swapAudioCodec();
          h.recoverMediaError();
          return { type: "retrying" };
        }
        if (h && (kind === "network" || kind === "stall" || kind === "environment")) {
          const at = Number(el.currentTime) || 0;
          h.startLoad(at > 0 ? at : -1);
          Promise.resolve(el.play()).catch(() => {});
          return { type: "retrying" };
        }
      } catch {
        /* fall through to a re-plan */
      }
      try {
        const r = await this.replan(token, this.position());
        if (r.type === "stale") return { type: "fatal", error: abortError() };
        if (r.type === "failed") return { type: "fatal", error: r.error || new Error("playback replan failed") };
        return { type: "reattached", plan: r.plan };
      } catch (e) {
        return { type: "fatal", error: e };
      }
    }
    try {
      const at = Math.max(0, this.position() - this.base);
      el.load();
      this.p._seekOnLoad(el, at);
      await el.play();
      return { type: "retrying" };
    } catch (e) {
      return attempt >= 3 ? { type: "fatal", error: e } : { type: "retrying" };
    }
  }

  // Probes the attached stream: after a re-plan that is the engine's plan,
  // whose session is live, rather than the one the machine started with.
  async probe(_track, plan) {
    const current = this.plan || plan;
    const url = current && current.serverPlan && current.serverPlan.url;
    if (!url) return "unreachable";
    const res = await this.p._head(url, PROBE_TIMEOUT_MS);
    return probeAnswerForStatus(res.status);
  }

  clear(token) {
    if (!this.current(token)) return;
    this.elToken = null;
    if (this.abort) this.abort.abort();
    this.abort = null;
    this.destroyHls();
    const el = this.el;
    this.p._seekOnLoad(el, 0);
    try {
      el.pause();
    } catch {
      /* not playing */
    }
    el.removeAttribute("src");
    el.load();
    const active = this.p.activePlan;
    if (active && active.mediaType === "video") this.p._release();
  }

  position() {
    const t = Number(this.el.currentTime);
    const clock = Number.isFinite(t) ? t : 0;
    return this.seekMode === "restart" ? this.base + clock : clock;
  }

  state() {
    const el = this.el;
    const s = this.machine.session;
    const t = Number(el.currentTime);
    const clock = Number.isFinite(t) ? t : 0;
    const d = Number(el.duration);
    if (this.seekMode === "restart") {
      const position = s && TARGET_STATES.has(s.state) ? Number(s.position) || 0 : this.base + clock;
      const duration = this.duration || (Number.isFinite(d) && d > 0 ? this.base + d : 0);
      return { position, duration, playing: this.intent, mode: "video" };
    }
    return { position: clock, duration: this.duration || (Number.isFinite(d) && d > 0 ? d : 0), playing: this.intent, mode: "video" };
  }

  onOutcome(o) {
    const base = { trackId: o.trackId, sessionId: o.sessionId };
    if (o.type === "ended") {
      this.p._emit("ended", base);
    } else if (o.type === "failed") {
      this.intent = false;
      const d = o.detail || {};
      this.p._report(d, o.sessionId, "video");
      const fromSwitch = this.switchSession !== null && o.sessionId === this.switchSession;
      if (!fromSwitch) {
        const message = redactAccessToken((d.error && d.error.message) || d.message || d.reason || "video playback failed");
        this.p._emit("error", { ...base, message, detail: d });
      }
    }
  }
}
