// The now-playing bar and its queue: turns the views' play requests into
// queue playback through the one Player, reflects the player's state in
// #transport, decides what follows a playback failure (probe, retry, skip,
// stop), keeps a radio queue topped up from the similarity search, marks
// the current track's rows, and records play events.

import { api as defaultApi, artworkThumbURL as defaultArtworkThumbURL, streamURL as defaultStreamURL } from "../data/api.js";
import { favoriteButton } from "../ui/favorites.js";
import { Player, isVideoTrack } from "./player.js";
import { pluginVisualizers as defaultPluginVisualizers } from "../ui/plugins.js";
import { openPlaybackSettings } from "./playback-settings.js";
import { entityStore } from "../data/store.js";
import { durationSeconds, fmtDuration } from "../ui/trackrow.js";
import { clear, el, toast } from "../ui/ui.js";
import { BoundedCache } from "./player-lyrics.js";
import { THEME_KEY, applyTheme, readTheme, readVideoPrefs } from "./video-prefs.js";
import { VideoStage, exitFullscreen, fullscreenElement } from "./video-stage.js";
import { VideoSession } from "./video-session.js";

export const RADIO_REFILL_THRESHOLD = 3;
export const RADIO_REFILL_SIZE = 24;
export const RADIO_CONTINUITY_WEIGHT = 0.35;
export const WATCH_TIMEOUT_MS = 15000;
export const PROBE_TIMEOUT_MS = 2500;
export const MAX_CONSECUTIVE_FAILURES = 3;
export const RETRY_BACKOFF_MS = 350;
export const ANALYSIS_TIMEOUT_MS = 1500;
export const WARM_DELAY_MS = 6000;
export const ROWS_PER_PASS = 3000;
export const PREV_RESTART_SEC = 3;
// The seek bar's waveform: canvases 26 CSS pixels high and as wide as the
// bar (at least 200, 480 while it has no width), bars of at most 24 pixels.
export const WAVE_HEIGHT = 26;
export const WAVE_MIN_WIDTH = 200;
export const WAVE_DEFAULT_WIDTH = 480;
export const WAVE_BAR_HEIGHT = 24;
export const WAVE_BASE_COLOR = "rgba(255, 255, 255, 0.28)";
export const WAVE_PLAYED_COLOR = "#7b76ee";
// Waveforms kept by track id.
export const WAVE_CACHE_LIMIT = 40;
const QUEUE_FIRST_ROWS = 120;
const QUEUE_BATCH_ROWS = 400;

const KEY_PREBUFFER = "quorvex.playback.prebufferAhead";
const KEY_FEEDBACK = "quorvex.radioFeedback";
const ROW_SELECTOR = ".track-row[data-track], .featured-track[data-track], .episode-row[data-track]";
const DEFAULT_VOLUME = 0.9;
const MUTED = 0.001;
// How long a track must keep playing before it counts as played.
const SUSTAINED_PLAY_MS = 500;

const num = (v) => (v === null || v === undefined || v === "" ? NaN : Number(v));
const finite = (v) => Number.isFinite(num(v));

export function clock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

// --- failure classification ---

const PROBE_WORDS = /network|stalled|timeout|timed out|interrupted|abort|temporar|reset|unavailable|cannot play|playback error/i;
const PROBE_NEVER = /unsupported|not supported|decode|codec|permission|denied|401|403|404|415/i;
const TRANSIENT_WORDS = /500|502|504|network|stalled|timeout|timed out|interrupted|abort|temporar|reset|unavailable/i;
const NOT_TRANSIENT = /401|403|404|415|unsupported|not supported|not found|permission|denied/i;

export function failureStatus(f) {
  const s = num(f && (f.status ?? f.httpStatus));
  if (Number.isInteger(s)) return s;
  const m = /\b([1-5]\d\d)\b/.exec(String((f && f.message) || ""));
  return m ? Number(m[1]) : 0;
}

export function isUnreachable(f) {
  if (!f) return false;
  if (f.unreachable) return true;
  if (failureStatus(f) === 503) return true;
  return /file is currently unreachable/i.test(String(f.message || ""));
}

export function needsProbe(f) {
  if (!f || f.unreachable) return false;
  if (finite(f.status) || finite(f.httpStatus)) return false;
  // The player marks a stream that answered 503 as passing: only the
  // stream's own answer tells an unplugged drive from a hiccup.
  if (f.retryable === true || f.transient === true) return true;
  if (typeof f.retryable === "boolean" || typeof f.transient === "boolean") return false;
  const msg = String(f.message || "");
  if (msg && PROBE_NEVER.test(msg)) return false;
  return !!f.fromWatch || !msg || PROBE_WORDS.test(msg);
}

export function isRetryable(f) {
  if (!f || isUnreachable(f)) return false;
  if (typeof f.retryable === "boolean") return f.retryable;
  const status = failureStatus(f);
  const msg = String(f.message || "");
  if (NOT_TRANSIENT.test(String(status)) || NOT_TRANSIENT.test(msg)) return false;
  if (f.fromWatch || f.transient === true) return true;
  if (status === 500 || status === 502 || status === 504) return true;
  return TRANSIENT_WORDS.test(msg);
}

// The failure a non-2xx probe answer stands for.
export function probedFailure(f, status, statusText) {
  const unreachable = status === 503;
  const out = {
    ...f,
    message: unreachable ? "File is currently unreachable." : "Stream unavailable" + (statusText || status ? ` (${status}${statusText ? " " + statusText : ""})` : "."),
    status,
  };
  if (unreachable) out.unreachable = true;
  else if (status === 500 || status === 502 || status === 504) out.transient = true;
  return out;
}

// --- radio ordering ---

function parseCamelot(key) {
  const m = /^\s*(1[0-2]|[1-9])\s*([AB])\s*$/i.exec(String(key || ""));
  return m ? { n: Number(m[1]), letter: m[2].toUpperCase() } : null;
}

// Distance of two Camelot keys on the wheel; NaN when either is unknown.
export function camelotDistance(a, b) {
  const x = parseCamelot(a);
  const y = parseCamelot(b);
  if (!x || !y) return NaN;
  const d = Math.abs(x.n - y.n);
  const steps = Math.min(d, 12 - d);
  const same = x.letter === y.letter;
  if (steps === 0 && same) return 0;
  if (same && steps === 1) return 1;
  if (steps === 0) return 1.2;
  if (same && steps === 2) return 2.2;
  return 4 + steps + (same ? 0 : 1);
}

// Tempo distance in percent of the seed's tempo, counting half and double time.
export function tempoDistance(seed, t) {
  const s = num(seed);
  const v = num(t);
  if (!(s > 0) || !(v > 0)) return NaN;
  return (Math.min(Math.abs(s - v), Math.abs(s - v / 2), Math.abs(s - 2 * v)) / s) * 100;
}

export function continuityScore(seed, track, feedback = {}, random = Math.random) {
  let score = random() * 0.2;
  const cd = camelotDistance(seed && seed.camelot, track && track.camelot);
  if (Number.isFinite(cd)) score += 10 * RADIO_CONTINUITY_WEIGHT * cd;
  const td = tempoDistance(seed && seed.bpm, track && track.bpm);
  if (Number.isFinite(td)) score += RADIO_CONTINUITY_WEIGHT * td;
  const id = String(track && track.id);
  if ((feedback.boost || []).includes(id)) score -= 25;
  if ((feedback.avoid || []).includes(id)) score += 1000;
  return score;
}

// --- analysis values ---

const FEATURE_NAMES = [
  ["loudness_lufs", "loudnessLUFS", "loudnessLufs"],
  ["true_peak_dbfs", "true_peak_dbtp", "true_peak", "truePeakDbfs", "truePeak", "true-peak"],
  ["bpm"],
  ["camelot"],
  ["key"],
  ["scale"],
  ["album_loudness_lufs", "albumLoudnessLUFS", "albumLoudnessLufs"],
  ["album_true_peak_dbfs", "album_true_peak_dbtp", "album_true_peak", "albumTruePeakDbfs", "albumTruePeak"],
];

// Merges analysis values into a track: the record becomes features and
// audioFeatures, and each value the track lacks is copied under all its names.
export function mergeFeatures(track, values) {
  if (!track || !values || typeof values !== "object") return track;
  const merged = { ...(track.features || {}), ...values };
  track.features = merged;
  track.audioFeatures = merged;
  for (const names of FEATURE_NAMES) {
    const have = names.some((n) => track[n] !== undefined && track[n] !== null && track[n] !== "");
    if (have) continue;
    const found = names.map((n) => merged[n]).find((v) => v !== undefined && v !== null && v !== "");
    if (found === undefined) continue;
    for (const n of names) track[n] = found;
  }
  return track;
}

function hasAnalysis(track) {
  return finite(track.loudness_lufs) && (finite(track.bpm) || !!parseCamelot(track.camelot));
}

// A track record from an entity of a radio answer.
export function trackFromRadioEntity(entity, features) {
  const e = entity || {};
  const a = e.attrs || {};
  const type = String(e.type || "");
  const t = {
    id: String(e.id),
    entityType: type,
    title: a.title || a.name || e.sortName || e.canonicalName || "",
    artist: a.artist || a.author || a.show || a.podcast || "",
    artistId: a.artistId || a.authorId || "",
    album: a.album || a.podcast || a.series || "",
    albumId: a.albumId || a.podcastId || a.seriesId || "",
    ext: String(a.ext || "").toLowerCase(),
    chip: !!a.chiptune,
    video: type.startsWith("movies.") || type.startsWith("tv."),
    attrs: a,
  };
  t.sourceId = t.albumId;
  if (a.subsong !== undefined && a.subsong !== null && finite(a.subsong)) t.subsong = Math.trunc(Number(a.subsong));
  const d = durationSeconds(a);
  if (d > 0) t.durationSec = d;
  for (const f of [a.audioFeatures, e.features, features]) if (f && typeof f === "object") mergeFeatures(t, f);
  return t;
}

// --- the seek bar's waveform ---

// The peaks (0..1) of a waveform answer, or null when it has none.
export function wavePeaks(answer) {
  const list = answer && Array.isArray(answer.peaks) ? answer.peaks : null;
  if (!list || !list.length) return null;
  return list.map((v) => (Number.isFinite(Number(v)) ? Math.max(0, Number(v)) : 0));
}

// The width in CSS pixels of the canvases of a bar measured `measured` wide.
export function waveWidth(measured) {
  const w = Math.floor(Number(measured) || 0);
  return w > 0 ? Math.max(WAVE_MIN_WIDTH, w) : WAVE_DEFAULT_WIDTH;
}

// Draws peaks as bars centred on the middle line over width × WAVE_HEIGHT
// CSS pixels: each takes 64 % of its slot from 18 % in, max(0.06, peak) ×
// WAVE_BAR_HEIGHT high.
export function drawWaveBars(ctx, peaks, width, color) {
  ctx.clearRect(0, 0, width, WAVE_HEIGHT);
  ctx.fillStyle = color;
  const slot = width / peaks.length;
  peaks.forEach((peak, i) => {
    const h = Math.max(0.06, peak) * WAVE_BAR_HEIGHT;
    ctx.fillRect(i * slot + 0.18 * slot, (WAVE_HEIGHT - h) / 2, 0.64 * slot, h);
  });
}

function readJSON(storage, key) {
  try {
    return JSON.parse(storage.getItem(key));
  } catch {
    return null;
  }
}

function writeStorage(storage, key, value) {
  try {
    storage.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
}

function defaultStorage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

const title = (t) => (t && t.title) || "Untitled";

// The entities whose picture may stand for a track in the bar, in order: the
// track itself, its album (or podcast or series), and for an episode its
// season, then its show. The store's record of the track adds the parents a
// view's track record leaves out.
export function artworkCandidates(track, store) {
  const t = track || {};
  const known = (id) => (id && store && typeof store.get === "function" ? store.get(id) : null);
  const own = known(t.id);
  const a = { ...((own && own.attrs) || {}), ...(t.attrs || {}) };
  const parent = (type) => {
    for (const p of (own && own.parentIds) || []) {
      const r = known(p);
      if (r && r.type === type) return p;
    }
    return "";
  };
  const ids = [t.id, t.albumId, t.sourceId, a.albumId, a.podcastId, a.seasonId || parent("tv.season"), a.showId || parent("tv.show"), a.seriesId];
  const out = [];
  for (const id of ids) {
    const s = id === undefined || id === null ? "" : String(id);
    if (s && !out.includes(s)) out.push(s);
  }
  return out;
}

// A track's length in seconds: its own, else from its attributes, else the
// store's record of it (0 when none says).
export function trackDuration(track, store) {
  const t = track || {};
  if (Number(t.durationSec) > 0) return Number(t.durationSec);
  const d = durationSeconds(t.attrs);
  if (d > 0) return d;
  const known = t.id && store && typeof store.get === "function" ? store.get(t.id) : null;
  if (!known) return 0;
  return Number(known.durationSec) > 0 ? Number(known.durationSec) : durationSeconds(known.attrs);
}

// opts: root (the bar, default #transport), player, api, streamURL, fetch,
// notify (default the toast), storage, scheduler ({setTimeout, clearTimeout,
// now}), random, navigate, progress (the progress reporter: flush() and
// resumePosition(track)), document.
export class Transport {
  constructor(opts = {}) {
    this.doc = opts.document || globalThis.document || null;
    this.root = opts.root || (this.doc && this.doc.getElementById("transport")) || null;
    this.player = opts.player || new Player();
    this.api = opts.api || defaultApi;
    this.streamURL = opts.streamURL || defaultStreamURL;
    this._fetch = opts.fetch || ((...a) => globalThis.fetch(...a));
    this.notify = opts.notify || toast;
    this.storage = opts.storage !== undefined ? opts.storage : defaultStorage();
    const sched = opts.scheduler || {};
    this._setTimeout = sched.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    this._clearTimeout = sched.clearTimeout || ((h) => clearTimeout(h));
    this._now = sched.now || (() => Date.now());
    this._random = opts.random || Math.random;
    this.navigate = opts.navigate || ((hash) => (globalThis.location.hash = hash));
    this.store = opts.store !== undefined ? opts.store : entityStore;
    this.artworkThumbURL = opts.artworkThumbURL || defaultArtworkThumbURL;
    // Entity id -> promise of whether it has artwork, asked once.
    this._hasArt = new Map();
    this.progress = opts.progress || { flush() {}, resumePosition: async () => 0 };
    this._pluginVisualizers = opts.pluginVisualizers || defaultPluginVisualizers;
    this._vizKind = "bloom";

    this.queue = [];
    this.index = -1;
    this.queueSource = "manual";
    this.token = 0;
    this.resumeOnStart = false;
    this.startAtOnStart = 0;
    this.loading = false;
    this.failures = 0;
    this.unreachableFailures = 0;
    this.unreachableNoticeShown = false;
    this.retryKey = "";
    this.retryAttempts = 0;
    this._handling = false;
    this._handlingToken = 0;
    this._pendingFailure = null;
    this._restartScheduled = false;
    this._audibleToken = 0;
    this._playedToken = 0;
    this._playingSince = { token: 0, at: 0 };
    this._warmTimer = null;
    this._watch = null;
    this._lastActivity = 0;
    this._analysisAbort = null;
    this._analysisCache = new Map();
    // The waveform shown in the seek bar (its track id and peaks), the
    // request of the current track's, and the waveforms earlier answers gave.
    this._wave = { id: "", peaks: null, width: 0 };
    this._waveAbort = null;
    this._waveCache = new BoundedCache(WAVE_CACHE_LIMIT);
    this.radio = { generation: 0, seedTrack: null, seedId: "", refilling: null, failures: 0, seen: new Set() };
    this._radioGen = 0;
    this.feedback = this._readFeedback();
    this._lastVolume = DEFAULT_VOLUME;
    this._dragging = false;
    this._panel = null;
    this._overlay = null;
    this._visualizer = null;
    this._marked = new Set();
    this._startedAt = 0;
    this._settings = null;
    this.videoSession = new VideoSession(this, { api: this.api, fetch: this._fetch, scheduler: opts.scheduler });
    applyTheme(this.doc, readTheme(this.storage));

    this.prebufferAhead = this._readPrebuffer();
    if (typeof this.player.setPrebufferAhead === "function") this.player.setPrebufferAhead(this.prebufferAhead);

    this._buildBar();
    this.stage = new VideoStage(this);
    this._listen();
    this.render();
  }

  // --- preferences ---

  _readPrebuffer() {
    let raw = null;
    try {
      raw = this.storage ? this.storage.getItem(KEY_PREBUFFER) : null;
    } catch {
      raw = null;
    }
    if (raw === null || raw === undefined || raw === "" || !finite(raw)) return 2;
    return Math.min(12, Math.max(0, Math.round(Number(raw))));
  }

  getPrebufferAhead() {
    return this.prebufferAhead;
  }

  setPrebufferAhead(n, opts = {}) {
    this.prebufferAhead = Math.min(12, Math.max(0, Math.round(Number(n) || 0)));
    if (opts.persist !== false && this.storage) writeStorage(this.storage, KEY_PREBUFFER, String(this.prebufferAhead));
    if (typeof this.player.setPrebufferAhead === "function") this.player.setPrebufferAhead(this.prebufferAhead);
    this._warm();
    return this.prebufferAhead;
  }

  _readFeedback() {
    const v = this.storage ? readJSON(this.storage, KEY_FEEDBACK) : null;
    const list = (x) => (Array.isArray(x) ? x.map(String) : []);
    return { boost: list(v && v.boost), avoid: list(v && v.avoid) };
  }

  _storeFeedback() {
    this.feedback.boost = this.feedback.boost.slice(-100);
    this.feedback.avoid = this.feedback.avoid.slice(-500);
    if (this.storage) writeStorage(this.storage, KEY_FEEDBACK, JSON.stringify(this.feedback));
  }

  // --- queue operations ---

  get current() {
    return this.index >= 0 ? this.queue[this.index] || null : null;
  }

  playTrack(track, opts = {}) {
    if (!track) return false;
    return this.playQueue([track], 0, opts);
  }

  playQueue(tracks, startIndex = 0, opts = {}) {
    if (!Array.isArray(tracks) || !tracks.length) return false;
    this._clearWatch();
    this._resetFailures();
    this.player.interruptTransitions("play-queue");
    this.player.primeForPlayback();
    if (!opts.radio) this._radioOff();
    this.queue = tracks;
    this.index = Number.isInteger(startIndex) && startIndex >= 0 && startIndex < tracks.length ? startIndex : 0;
    this.resumeOnStart = !!opts.resume;
    this.startAtOnStart = Math.max(0, Number(opts.startAt) || 0);
    this.queueSource = opts.source || "manual";
    this._start();
    return true;
  }

  addToQueue(tracks, opts = {}) {
    const list = (Array.isArray(tracks) ? tracks : [tracks]).filter(Boolean);
    if (!list.length) return false;
    if (!this.current) return this.playQueue(list, 0, { ...opts, source: opts.source || "queue" });
    const n = list.length;
    if (opts.next) {
      this.queue.splice(this.index + 1, 0, ...list);
      this.notify(n === 1 ? "Will play next" : n + " will play next");
    } else {
      this.queue.push(...list);
      this.notify(n === 1 ? "Added to queue" : n + " added to queue");
    }
    this._warm();
    this._refreshPanel();
    return true;
  }

  togglePlayPause() {
    if (!this.player.track) return false;
    this.player.primeForPlayback();
    this.player.toggle();
    return true;
  }

  toggleMute() {
    const v = Number(this.player.volume);
    if (v <= MUTED) this.player.setVolume(this._lastVolume || DEFAULT_VOLUME);
    else {
      this._lastVolume = v;
      this.player.setVolume(0);
    }
    this.render();
    return true;
  }

  volumeBy(delta) {
    const v = Math.min(1, Math.max(0, (Number(this.player.volume) || 0) + (Number(delta) || 0)));
    if (v > MUTED) this._lastVolume = v;
    this.player.setVolume(v);
    return true;
  }

  _duration() {
    const s = this.player.state();
    const track = this.current || this.player.track;
    return Number(s.duration) > 0 ? Number(s.duration) : Number(track && track.durationSec) || 0;
  }

  seekTo(seconds) {
    if (!this.player.track) return false;
    const d = this._duration();
    let to = Math.max(0, Number(seconds) || 0);
    if (d > 0) to = Math.min(d, to);
    this.player.seek(to);
    this.render();
    return true;
  }

  seekBy(seconds) {
    if (!this.player.track) return false;
    return this.seekTo(this.player.state().position + (Number(seconds) || 0));
  }

  next(fromEnded = false) {
    if (!fromEnded) {
      this.player.interruptTransitions("manual-next");
      this._playEvent("skip");
    }
    if (this.radio.generation) this._topUp();
    if (this.index + 1 < this.queue.length) {
      this._advance(this.index + 1);
      return true;
    }
    if (this.radio.generation && this.radio.refilling) {
      const mine = this.token;
      const before = this.queue.length;
      this.radio.refilling.then(() => {
        if (this.token !== mine) return;
        if (this.queue.length > before && this.index + 1 < this.queue.length) this._advance(this.index + 1);
        else this.stop();
      });
      return true;
    }
    this.stop();
    return false;
  }

  _advance(i) {
    this.progress.flush();
    this.index = i;
    this._start();
    if (this.radio.generation) this._topUp();
    this._refreshPanel();
  }

  prev() {
    if (!this.current) return false;
    if (this.player.state().position > PREV_RESTART_SEC) {
      this.player.seek(0);
      this._playEvent("repeat");
      return true;
    }
    if (this.index > 0) {
      this.player.interruptTransitions("manual-prev");
      this._playEvent("skip");
      this._advance(this.index - 1);
      return true;
    }
    this.player.seek(0);
    return true;
  }

  previousTrack() {
    if (!this.current) return false;
    if (this.index > 0) {
      this.player.interruptTransitions("manual-prev");
      this._playEvent("skip");
      this._advance(this.index - 1);
    } else this.player.seek(0);
    return true;
  }

  stop() {
    this.progress.flush();
    this._abortAnalysis();
    this._loadWaveform(null);
    this._clearWatch();
    this._clearWarm();
    this._resetFailures();
    this.queue = [];
    this.index = -1;
    this.token += 1;
    this._radioOff();
    this.queueSource = "manual";
    this.loading = false;
    this.player.stop();
    this._closeVisualizer();
    this.stage.unmount();
    this._videoSession("clear");
    if (typeof this.player.prebufferQueue === "function") this.player.prebufferQueue([], -1, 0);
    this.render();
    this._refreshPanel();
    return true;
  }

  _resetFailures() {
    this.failures = 0;
    this.unreachableFailures = 0;
  }

  // --- starting ---

  async _start() {
    const track = this.current;
    if (!track) return;
    if (!(Number(track.durationSec) > 0)) {
      const d = durationSeconds(track.attrs);
      if (d > 0) track.durationSec = d;
    }
    const key = this.index + ":" + track.id;
    if (key !== this.retryKey) {
      this.retryKey = key;
      this.retryAttempts = 0;
    }
    const mine = ++this.token;
    this._clearWarm();
    this.loading = true;
    this._startedAt = this._now();
    this.render();
    const video = isVideoTrack(track);
    if (video || track.chip) this._armWatch();
    else this._clearWatch();
    const lists = video ? this._startVideo(track) : null;
    if (!video) {
      this._stopVideo();
      this._fetchAnalysis(track);
    }
    this._loadWaveform(video ? null : track);
    this.progress.flush();
    let start = this.startAtOnStart;
    if (!(start > 0) && this.resumeOnStart) {
      try {
        start = Number(await this.progress.resumePosition(track)) || 0;
      } catch {
        start = 0;
      }
      if (mine !== this.token) return;
    }
    this.startAtOnStart = 0;
    this.resumeOnStart = false;
    if (lists) {
      await lists;
      if (mine !== this.token) return;
    }
    try {
      await this.player.play(track, start);
    } catch (err) {
      if (mine !== this.token) return;
      const f = err && typeof err === "object" ? { ...err, message: err.message } : { message: String(err || "") };
      this._failure(f, mine);
      return;
    }
    if (mine !== this.token) return;
    this._warmTimer = this._setTimeout(() => {
      this._warmTimer = null;
      if (mine === this.token) this._warm();
    }, WARM_DELAY_MS);
    this.loading = false;
    this.unreachableNoticeShown = false;
    if (video) this.stage.place();
    else if (this._overlay) this._attachVisualizer();
    this.render();
    // The start says what is known: where the play starts (a resume) and
    // the track's length when the player has none yet.
    this._playEvent("start", start);
  }

  // A video start: the overlay opens in video mode with the element
  // mounted; the session passes the preferences with this item's stream
  // choices to the player and loads the track lists (without a session the
  // stored preferences go to the player as they are). Answers the session's
  // start, which settles once the choices fit the lists; it never rejects.
  _startVideo(track) {
    this._closeVisualizer();
    this.stage.open(track);
    const s = this.videoSession;
    if (s && typeof s.start === "function") return Promise.resolve(s.start(track)).catch(() => {});
    if (typeof this.player.setVideoPrefs === "function") this.player.setVideoPrefs(readVideoPrefs(this.storage));
    return null;
  }

  _stopVideo() {
    this.stage.unmount();
    this._videoSession("clear");
  }

  _videoSession(method, ...args) {
    const s = this.videoSession;
    return s && typeof s[method] === "function" ? s[method](...args) : undefined;
  }

  _warm() {
    if (!this.current || typeof this.player.prebufferQueue !== "function") return;
    this.player.prebufferQueue(this.queue, this.index, this.prebufferAhead);
  }

  _clearWarm() {
    if (this._warmTimer) this._clearTimeout(this._warmTimer);
    this._warmTimer = null;
  }

  _playEvent(eventType, startSec = 0) {
    const track = this.current;
    if (!track || !track.id || typeof this.api.recordPlayEvent !== "function") return;
    const s = this.player.state();
    const body = {
      eventType,
      positionSec: Number(s.position) || Number(startSec) || 0,
      durationSec: Number(s.duration) || Number(track.durationSec) || 0,
      queueSource: this.queueSource,
    };
    Promise.resolve()
      .then(() => this.api.recordPlayEvent(track.id, body))
      .catch(() => {});
  }

  // The first progress of a current start that has really sounded.
  _onProgress() {
    const track = this.current;
    if (track && this.player.track) {
      const s = this.player.state();
      if (this._audibleToken !== this.token && s.playing && Number(s.position) >= 1) {
        this._audibleToken = this.token;
        console.info("[orvane] audible " + Math.round(this._now() - this._startedAt) + "ms " + this.queueSource + " " + track.id);
      }
      // The failures in a row end once the track has kept playing for a
      // moment: an element that jumps straight to its end has not played.
      if (this._playedToken !== this.token && s.playing) {
        if (this._playingSince.token !== this.token) {
          this._playingSince = { token: this.token, at: this._now() };
        } else if (this._now() - this._playingSince.at >= SUSTAINED_PLAY_MS && this._audibleToken === this.token) {
          this._playedToken = this.token;
          this._resetFailures();
        }
      }
    }
    this._lastActivity = this._now();
    this.render();
  }

  // --- analysis values ---

  _abortAnalysis() {
    if (this._analysisAbort) this._analysisAbort.abort();
    this._analysisAbort = null;
  }

  _fetchAnalysis(track) {
    this._abortAnalysis();
    if (!track.id || hasAnalysis(track)) return;
    const id = String(track.id);
    const cached = this._analysisCache.get(id);
    if (cached) {
      mergeFeatures(track, cached);
      return;
    }
    if (typeof this.api.agentAudioFeatures !== "function") return;
    const abort = new AbortController();
    this._analysisAbort = abort;
    const timer = this._setTimeout(() => abort.abort(), ANALYSIS_TIMEOUT_MS);
    Promise.resolve()
      .then(() => this.api.agentAudioFeatures(id, { signal: abort.signal }))
      .then((answer) => {
        const values = (answer && (answer.features || answer.summary)) || {};
        this._analysisCache.set(id, values);
        if (!abort.signal.aborted) mergeFeatures(track, values);
      })
      .catch(() => this._analysisCache.set(id, {}))
      .finally(() => this._clearTimeout(timer));
  }

  // --- the seek bar's waveform ---

  // Shows the track's waveform in the seek bar: from the cache, else asked
  // once for this start (the request of an earlier track is aborted). A
  // track without one (404) keeps the plain bar until it starts again, when
  // the analysis may have stored it since. Without a track (or for a video)
  // the bar keeps no waveform.
  _loadWaveform(track) {
    if (this._waveAbort) this._waveAbort.abort();
    this._waveAbort = null;
    const id = track && track.id !== undefined && track.id !== null ? String(track.id) : "";
    if (!id || typeof this.api.entityWaveform !== "function") {
      this._showWave("", null);
      return;
    }
    const known = this._waveCache.get(id);
    if (known) {
      this._showWave(id, known);
      return;
    }
    this._showWave(id, null);
    const abort = new AbortController();
    this._waveAbort = abort;
    Promise.resolve()
      .then(() => this.api.entityWaveform(id, { signal: abort.signal }))
      .then(
        (answer) => wavePeaks(answer),
        () => null,
      )
      .then((peaks) => {
        if (abort.signal.aborted) return;
        this._waveAbort = null;
        if (peaks) this._waveCache.set(id, peaks);
        if (this._wave.id === id) this._showWave(id, peaks);
      });
  }

  _showWave(id, peaks) {
    this._wave = { id, peaks, width: 0 };
    const bar = this.ui.seekBar;
    bar.classList.toggle("no-wave", !peaks);
    if (peaks) this._drawWave();
    this._placeWaveFill();
  }

  // Draws both layers at the bar's width (again when that changed).
  _drawWave() {
    const peaks = this._wave.peaks;
    if (!peaks) return;
    const u = this.ui;
    const width = waveWidth(u.seekBar.clientWidth);
    if (width === this._wave.width) return;
    this._wave.width = width;
    const win = (this.doc && this.doc.defaultView) || globalThis;
    const dpr = Math.min(2, Math.max(1, Number(win.devicePixelRatio) || 1));
    for (const [canvas, color] of [[u.waveBase, WAVE_BASE_COLOR], [u.wavePlayed, WAVE_PLAYED_COLOR]]) {
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(WAVE_HEIGHT * dpr);
      canvas.style.setProperty("width", width + "px");
      canvas.style.setProperty("height", WAVE_HEIGHT + "px");
      const ctx = typeof canvas.getContext === "function" ? canvas.getContext("2d") : null;
      if (!ctx) continue;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      drawWaveBars(ctx, peaks, width, color);
    }
  }

  // The played fill, which shows the highlight layer, ends at the position.
  _placeWaveFill() {
    const s = this.player.state();
    const d = this._duration();
    const f = this._wave.peaks && d > 0 ? Math.min(1, Math.max(0, (Number(s.position) || 0) / d)) : 0;
    this.ui.waveFill.style.setProperty("width", (f * 100).toFixed(3) + "%");
  }

  // --- the playback watch (video and chiptunes) ---

  _armWatch() {
    this._clearWatch();
    const mine = this.token;
    const track = this.current;
    this._lastActivity = this._now();
    this._watch = this._setTimeout(() => {
      this._watch = null;
      if (mine !== this.token || this.current !== track) return;
      const s = this.player.state();
      if (!this.loading && !s.playing) return;
      if (this._now() - this._lastActivity < WATCH_TIMEOUT_MS - 50) {
        this._armWatch();
        return;
      }
      this._failure({ message: "Playback stalled.", fromWatch: true, trackId: String(track.id) }, mine);
    }, WATCH_TIMEOUT_MS);
  }

  _clearWatch() {
    if (this._watch) this._clearTimeout(this._watch);
    this._watch = null;
  }

  _watchActivity() {
    const track = this.current;
    if (this._watch && track && (isVideoTrack(track) || track.chip)) this._armWatch();
  }

  // --- failures ---

  _failure(f, token) {
    if (this._handling) {
      if (token !== this._handlingToken) this._pendingFailure = { f, token };
      return;
    }
    this._handling = true;
    this._handlingToken = token;
    Promise.resolve()
      .then(() => this._handleFailure(f || {}, token))
      .catch(() => {})
      .finally(() => {
        this._handling = false;
        const p = this._pendingFailure;
        this._pendingFailure = null;
        if (p) this._failure(p.f, p.token);
      });
  }

  async _probe(track) {
    const abort = new AbortController();
    const timer = this._setTimeout(() => abort.abort(), PROBE_TIMEOUT_MS);
    try {
      const res = await this._fetch(this.streamURL(track.id), { method: "HEAD", signal: abort.signal, credentials: "same-origin" });
      return res;
    } catch {
      return null;
    } finally {
      this._clearTimeout(timer);
    }
  }

  async _handleFailure(f, token) {
    const track = this.current;
    if (!track) {
      if (f.message) this.notify(f.message);
      return;
    }
    const named = f.trackId || f.entityId || f.id;
    if ((named && String(named) !== String(track.id)) || token !== this.token) return;
    if (!isUnreachable(f) && needsProbe(f)) {
      const res = await this._probe(track);
      if (token !== this.token || this.current !== track) return;
      if (res && !(res.status >= 200 && res.status < 300)) {
        f = probedFailure(f, res.status, res.statusText);
        if (f.unreachable) delete f.retryable;
      }
    }
    const unreachable = isUnreachable(f);
    this.unreachableFailures = unreachable ? this.unreachableFailures + 1 : 0;
    if (!unreachable && this.retryAttempts < 1 && isRetryable(f)) {
      this.retryAttempts += 1;
      const at = Number(this.player.state().position) || 0;
      this._interruptForRestart();
      this.notify("Stream interrupted - retrying " + title(track));
      this._scheduleRestart(RETRY_BACKOFF_MS * this.retryAttempts, () => {
        this.startAtOnStart = at;
        this._start();
      });
      return;
    }
    if (this.unreachableFailures >= 2) {
      if (!this.unreachableNoticeShown) this.notify("Can't reach your media files - is the drive/volume connected?");
      this.unreachableNoticeShown = true;
      this.stop();
      return;
    }
    this.failures += 1;
    if (this.failures >= MAX_CONSECUTIVE_FAILURES) {
      this.notify("Couldn't play " + title(track) + ". Stopped after " + this.failures + " playback failures.");
      this.stop();
      return;
    }
    const skipped = unreachable ? "Can't reach " + title(track) + " - skipped" : "Couldn't play " + title(track) + " — skipped";
    const nothingLeft = unreachable ? "Can't reach this media file - is the drive/volume connected?" : "Couldn't play " + title(track) + ". No more tracks to try.";
    if (this.index + 1 < this.queue.length || this.radio.generation) {
      this._interruptForRestart();
      this._scheduleRestart(0, async () => {
        if (this.index + 1 >= this.queue.length && this.radio.generation) await this._topUp(true);
        if (this.index + 1 < this.queue.length) {
          this.notify(skipped);
          this.index += 1;
          this._start();
          this._refreshPanel();
        } else {
          this.notify(nothingLeft);
          this.stop();
        }
      });
      return;
    }
    this.notify(nothingLeft);
    this.stop();
  }

  _interruptForRestart() {
    this.token += 1;
    this.progress.flush();
    this.player.stop();
    this.loading = true;
    this.render();
  }

  // Restarts run on a fresh turn of the event loop; one at a time.
  _scheduleRestart(ms, fn) {
    if (this._restartScheduled) return;
    this._restartScheduled = true;
    const mine = this.token;
    this._setTimeout(() => {
      this._restartScheduled = false;
      if (mine === this.token) fn();
    }, ms);
  }

  // --- radio ---

  _radioOff() {
    this.radio = { generation: 0, seedTrack: null, seedId: "", refilling: null, failures: 0, seen: new Set() };
  }

  _seedId(t) {
    return String((t && (t.id || t.albumId || t.artistId || t.sourceId)) || "");
  }

  _allowed(t) {
    if (!t || !t.id) return false;
    const id = String(t.id);
    if (t.entityType && t.entityType !== "music.track" && !t.video) return false;
    if (this.feedback.avoid.includes(id) || this.radio.seen.has(id)) return false;
    return !this.queue.some((q) => q && String(q.id) === id);
  }

  async startRadio(tracks, startIndex = 0) {
    const list = Array.isArray(tracks) ? tracks.filter(Boolean) : [];
    if (!list.length) return false;
    const i = Math.min(list.length - 1, Math.max(0, Number(startIndex) || 0));
    const seed = list[i];
    const seedId = this._seedId(seed);
    if (!seedId) return false;
    const generation = ++this._radioGen;
    this.radio = { generation, seedTrack: seed, seedId, refilling: null, failures: 0, seen: new Set([String(seed.id)]) };
    let fetched = [];
    try {
      fetched = await this._fetchRadio(seed, RADIO_REFILL_SIZE);
    } catch {
      fetched = [];
    }
    if (this.radio.generation !== generation) return false;
    let rest = fetched;
    if (!rest.length) rest = list.filter((t, j) => j !== i && this._allowed(t)).slice(0, RADIO_REFILL_SIZE);
    for (const t of rest) this.radio.seen.add(String(t.id));
    this.playQueue([seed, ...rest], 0, { radio: true, source: "radio" });
    this._topUp();
    return true;
  }

  stopRadio() {
    const on = !!this.radio.generation;
    this._radioOff();
    this.render();
    return on;
  }

  _topUp(force = false) {
    if (!this.radio.generation) return Promise.resolve();
    if (this.radio.refilling) return this.radio.refilling;
    const left = this.queue.length - this.index - 1;
    if (!force && left >= RADIO_REFILL_THRESHOLD) return Promise.resolve();
    const radio = this.radio;
    const cur = this.current;
    const seed = cur && !this.feedback.avoid.includes(String(cur.id)) ? cur : radio.seedTrack;
    const run = this._fetchRadio(seed, RADIO_REFILL_SIZE)
      .catch(() => [])
      .then((found) => {
        if (this.radio !== radio) return;
        if (!found.length) {
          radio.failures += 1;
          if (radio.failures === 2) this.notify("Radio could not find more similar tracks.");
          return;
        }
        radio.failures = 0;
        for (const t of found) radio.seen.add(String(t.id));
        this.queue.push(...found);
        this._warm();
        this._refreshPanel();
      })
      .finally(() => {
        if (this.radio === radio) radio.refilling = null;
        this.render();
      });
    radio.refilling = run;
    this.render();
    return run;
  }

  async _resolve(answer) {
    const out = [];
    const seen = new Set();
    const push = (t) => {
      if (t && t.id && !seen.has(String(t.id))) {
        seen.add(String(t.id));
        out.push(t);
      }
    };
    const records = [...((answer && answer.results) || []), ...((answer && answer.items) || [])];
    for (const r of records) {
      if (r && r.entity) push(trackFromRadioEntity(r.entity, r.features));
      else if (r && (r.id || r.entityId)) await this._resolveId(r.id || r.entityId, push, seen);
      else if (typeof r === "string") await this._resolveId(r, push, seen);
    }
    for (const id of (answer && answer.ids) || []) await this._resolveId(id, push, seen);
    return out;
  }

  async _resolveId(id, push, seen) {
    if (!id || seen.has(String(id)) || typeof this.api.entity !== "function") return;
    try {
      const d = await this.api.entity(id);
      const e = d && (d.entity || d);
      if (e && e.id) push(trackFromRadioEntity(e, d.features));
    } catch {
      /* left out */
    }
  }

  async _fetchRadio(seed, limit) {
    const seedId = this._seedId(seed);
    const body = {
      seedId,
      sameMode: true,
      k: limit,
      continuityWeight: RADIO_CONTINUITY_WEIGHT,
      avoidIds: this.feedback.avoid.slice(-200),
      boostIds: this.feedback.boost.slice(-80),
    };
    let candidates = (await this._resolve(await this.api.agentSimilar(body))).filter((t) => this._allowed(t));
    if (!(seed && seed.video) && candidates.length < Math.min(8, limit)) {
      const text = [seed && seed.artist, seed && seed.title].filter(Boolean).join(" ");
      const sem = { seedId, mode: "music", type: "music.track", k: limit, intent: "radio", continuityWeight: RADIO_CONTINUITY_WEIGHT, avoidIds: body.avoidIds, boostIds: body.boostIds };
      if (text) sem.text = text;
      try {
        const more = (await this._resolve(await this.api.agentSemantic(sem))).filter((t) => this._allowed(t));
        const ids = new Set(candidates.map((t) => String(t.id)));
        for (const t of more) if (!ids.has(String(t.id))) candidates.push(t);
      } catch {
        /* the similar answer stands */
      }
    }
    const scored = candidates.map((t) => ({ t, s: continuityScore(seed, t, this.feedback, this._random) }));
    scored.sort((a, b) => a.s - b.s || String(a.t.title || "").localeCompare(String(b.t.title || "")));
    return scored.slice(0, limit).map((x) => x.t);
  }

  moreLikeThis() {
    const track = this.current;
    if (!this.radio.generation || !track) return false;
    const id = String(track.id);
    this.feedback.avoid = this.feedback.avoid.filter((x) => x !== id);
    this.feedback.boost = [...this.feedback.boost.filter((x) => x !== id), id];
    this.radio.seedTrack = track;
    this.radio.seedId = id;
    this._storeFeedback();
    this.notify("Radio will play more like this.");
    this._topUp(true);
    return true;
  }

  lessLikeThis() {
    const track = this.current;
    if (!this.radio.generation || !track) return false;
    const id = String(track.id);
    this.feedback.boost = this.feedback.boost.filter((x) => x !== id);
    this.feedback.avoid = [...this.feedback.avoid.filter((x) => x !== id), id];
    this._storeFeedback();
    const head = this.queue.slice(0, this.index + 1);
    const tail = this.queue.slice(this.index + 1).filter((t) => String(t.id) !== id);
    this.queue.splice(0, this.queue.length, ...head, ...tail);
    this.notify("Radio will avoid this track.");
    this.next();
    return true;
  }

  // --- events ---

  _listen() {
    const p = this.player;
    p.addEventListener("ended", (e) => {
      const d = (e && e.detail) || {};
      const cur = this.current;
      if (!cur || (d.trackId && String(d.trackId) !== String(cur.id))) return;
      this._clearWatch();
      this._playEvent("complete");
      if (isVideoTrack(cur) && !readVideoPrefs(this.storage).autoPlay) this.stop();
      else this.next(true);
    });
    p.addEventListener("error", (e) => this._failure({ ...((e && e.detail) || {}) }, this.token));
    p.addEventListener("progress", () => {
      this._watchActivity();
      this._onProgress();
    });
    p.addEventListener("loadprogress", () => this._watchActivity());
    p.addEventListener("trackchange", () => this.render());
    const win = globalThis;
    if (win && typeof win.addEventListener === "function") {
      win.addEventListener("quorvex:trackrowschanged", () => this.updateTrackRows());
      win.addEventListener("quorvex:pluginschanged", () => {
        if (this.ui && this.ui.vizStyle) this._fillVisualizerStyles(this.ui.vizStyle);
        this.setVisualizerKind(this._vizKind);
      });
      win.addEventListener("storage", (e) => {
        if (e && e.key === KEY_PREBUFFER) this.setPrebufferAhead(this._readPrebuffer(), { persist: false });
        if (e && e.key === KEY_FEEDBACK) this.feedback = this._readFeedback();
        if (e && e.key === THEME_KEY) applyTheme(this.doc, readTheme(this.storage));
      });
    }
  }

  // --- the bar ---

  _buildBar() {
    const btn = (cls, label, text, onclick) => el("button", { type: "button", class: cls, "aria-label": label, title: label, onclick }, text);
    this.ui = {};
    const u = this.ui;
    u.art = el("button", { type: "button", class: "transport-art", "aria-label": "Open album", onclick: () => this._openAlbum() });
    u.title = el("button", { type: "button", class: "transport-title", onclick: () => this._openTitle() });
    u.artist = el("button", { type: "button", class: "transport-artist link", onclick: () => this._openId(this.current && this.current.artistId) });
    u.album = el("button", { type: "button", class: "transport-album link", onclick: () => this._openId(this.current && (this.current.albumId || this.current.sourceId)) });
    u.heart = el("span", { class: "transport-heart" });
    u.prev = btn("transport-prev", "Previous", "⏮", () => this.prev());
    u.back = btn("transport-back", "Back 30 seconds", "↺", () => this.seekBy(-30));
    u.play = btn("transport-play", "Play", "▶", () => this.togglePlayPause());
    u.fwd = btn("transport-fwd", "Forward 30 seconds", "↻", () => this.seekBy(30));
    u.next = btn("transport-next", "Next", "⏭", () => this.next());
    u.queue = btn("transport-queue", "Queue", "⏵≡", () => this.showQueue());
    u.stop = btn("transport-stop", "Stop", "■", () => this.stop());
    u.settings = btn("transport-settings", "Settings", "⚙", () => this.showPlaybackSettings());
    u.pos = el("span", { class: "transport-pos" }, "0:00");
    u.dur = el("span", { class: "transport-dur" }, "0:00");
    u.time = el("span", { class: "transport-time" }, "0:00 / 0:00");
    u.seek = el("input", {
      type: "range",
      class: "transport-seek",
      min: "0",
      max: "0",
      step: "0.1",
      value: "0",
      "aria-label": "Seek",
      onpointerdown: () => {
        this._dragging = true;
      },
      oninput: () => {
        this._dragging = true;
      },
      onchange: () => {
        this._dragging = false;
        this.seekTo(Number(u.seek.value));
      },
      onkeydown: (ev) => this._seekKey(ev),
    });
    // The waveform's two layers under the slider: the whole track, and
    // again in the played fill.
    u.waveBase = el("canvas", { class: "transport-wave", "aria-hidden": "true" });
    u.wavePlayed = el("canvas", { class: "transport-wave", "aria-hidden": "true" });
    u.waveFill = el("div", { class: "transport-wave-fill", "aria-hidden": "true" }, [u.wavePlayed]);
    u.seekBar = el("div", { class: "transport-seekwrap t-bar no-wave" }, [u.waveBase, u.waveFill, u.seek]);
    const Resize = globalThis.ResizeObserver;
    if (typeof Resize === "function") new Resize(() => this._drawWave()).observe(u.seekBar);
    u.badge = el("span", { class: "transport-badge CHIP", hidden: "" });
    u.radio = btn("transport-radio", "Radio", "Radio: stop", () => this.stopRadio());
    u.more = btn("transport-more-like", "More like this", "More like this", () => this.moreLikeThis());
    u.less = btn("transport-less-like", "Less like this", "Less like this", () => this.lessLikeThis());
    u.lyrics = btn("transport-lyrics", "Lyrics", "📝 Lyrics", () => this.showLyrics());
    u.viz = btn("transport-viz", "Fullscreen visualizer", "◉ Fullscreen visualizer", () => this.showNowPlaying());
    u.vizStyle = el("select", {
      class: "transport-viz-style",
      "aria-label": "Visualizer style",
      onchange: () => this.setVisualizerKind(u.vizStyle.value),
    });
    this._fillVisualizerStyles(u.vizStyle);
    u.menu = el("details", { class: "transport-menu" }, [
      el("summary", { class: "transport-more", "aria-label": "More", title: "More" }, "⋯"),
      // A chosen entry closes the menu; choosing a style keeps it open.
      el("div", {
        class: "transport-menu-items",
        onclick: (ev) => {
          const target = ev && ev.target;
          if (!(target && typeof target.closest === "function" && target.closest(".transport-viz-style"))) u.menu.open = false;
        },
      }, [u.radio, u.more, u.less, u.lyrics, u.viz, u.vizStyle]),
    ]);
    u.mute = btn("transport-mute", "Mute", "🔊", () => this.toggleMute());
    u.volume = el("input", {
      type: "range",
      class: "transport-volume",
      min: "0",
      max: "1",
      step: "0.01",
      value: String(this.player.volume ?? DEFAULT_VOLUME),
      "aria-label": "Volume",
      oninput: () => {
        const v = Number(u.volume.value);
        if (v > MUTED) this._lastVolume = v;
        this.player.setVolume(v);
      },
    });
    u.bar = el("div", { class: "transport-bar" }, [
      u.art,
      el("div", { class: "transport-meta" }, [u.title, el("div", { class: "transport-sub" }, [u.artist, u.album])]),
      u.heart,
      el("div", { class: "transport-controls" }, [u.prev, u.back, u.play, u.fwd, u.next]),
      // t-right takes the player's lyrics button before t-vol.
      el("div", { class: "transport-seekline" }, [u.seekBar, u.time, u.badge]),
      el("div", { class: "transport-tools t-right" }, [u.queue, u.stop, u.menu, u.settings, el("div", { class: "t-vol" }, [u.mute, u.volume])]),
    ]);
    this._heartFor = "";
  }

  _seekKey(ev) {
    const d = this._duration();
    const pos = this.player.state().position;
    const to = { ArrowLeft: pos - 10, ArrowRight: pos + 10, Home: 0, End: d }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    this.seekTo(to);
  }

  _openId(id) {
    if (id) this.navigate("#/entity/" + encodeURIComponent(id));
  }

  _openAlbum() {
    const t = this.current;
    if (!t) return;
    const album = isVideoTrack(t) ? "" : t.albumId || t.sourceId;
    if (album) this._openId(album);
    else this._openTitle();
  }

  _openTitle() {
    const t = this.current;
    if (!t) return;
    // A film or an episode opens its own page, never an album.
    const album = isVideoTrack(t) ? "" : t.albumId || t.sourceId;
    if (album) this.navigate("#/entity/" + encodeURIComponent(album) + "?focus=" + encodeURIComponent(t.id));
    else this._openId(t.id);
  }

  render() {
    const root = this.root;
    const track = this.current || this.player.track;
    const app = this.doc && this.doc.getElementById("app");
    if (app) app.classList.toggle("transport-idle", !track);
    if (root) {
      if (!track) {
        clear(root);
        root.classList.add("empty");
        root.classList.remove("loading");
      } else {
        root.classList.remove("empty");
        root.classList.toggle("loading", this.loading);
        if (root.firstChild !== this.ui.bar) {
          clear(root);
          root.appendChild(this.ui.bar);
        }
        this._renderBar(track);
      }
    }
    this.updateTrackRows();
  }

  _renderBar(track) {
    const u = this.ui;
    const s = this.player.state();
    const video = isVideoTrack(track);
    u.title.textContent = title(track);
    // A film has no artist: its line stays out rather than reading
    // "Unknown"; an episode's names its show.
    u.artist.textContent = track.artist || (video ? "" : "Unknown Artist");
    if (u.artist.textContent) u.artist.removeAttribute("hidden");
    else u.artist.setAttribute("hidden", "");
    // The picture opens the album, or a video's own page.
    u.art.setAttribute("aria-label", video ? "Open " + title(track) : "Open album");
    // The album line stays out when there is none (no lone dash).
    u.album.textContent = track.album || "";
    if (track.album) u.album.removeAttribute("hidden");
    else u.album.setAttribute("hidden", "");
    u.play.textContent = s.playing ? "⏸" : "▶";
    u.play.setAttribute("aria-label", s.playing ? "Pause" : "Play");
    const d = Number(s.duration) > 0 ? Number(s.duration) : Number(track.durationSec) || 0;
    const unknown = track.chip && !(d > 0);
    const pos = clock(s.position);
    // A track's length as its row and the queue show it; a video's as its
    // element measures it.
    const length = (!video && trackDuration(track, this.store)) || d;
    const dur = unknown ? "∞" : fmtDuration(length) || clock(0);
    u.time.textContent = pos + " / " + dur;
    u.seek.max = String(d || 0);
    if (!this._dragging) u.seek.value = String(s.position || 0);
    u.seek.setAttribute("aria-valuetext", pos + " of " + (unknown ? "unknown duration" : dur));
    this._placeWaveFill();
    const ext = String(track.ext || "").toUpperCase();
    const badge = track.chip ? ext + (Number(track.subsong) > 0 ? " #" + (Number(track.subsong) + 1) : "") : video ? ext : "";
    u.badge.textContent = badge;
    if (badge) u.badge.removeAttribute("hidden");
    else u.badge.setAttribute("hidden", "");
    const muted = Number(this.player.volume) <= MUTED;
    u.mute.textContent = muted ? "🔇" : "🔊";
    u.mute.setAttribute("aria-label", muted ? "Unmute" : "Mute");
    u.mute.setAttribute("aria-pressed", muted ? "true" : "false");
    u.volume.value = String(this.player.volume ?? DEFAULT_VOLUME);
    u.radio.textContent = this.radio.refilling ? "Radio: tuning" : "Radio: stop";
    for (const b of [u.radio, u.more, u.less]) {
      if (this.radio.generation) b.removeAttribute("hidden");
      else b.setAttribute("hidden", "");
    }
    if (this._overlay && this._overlay.caption) {
      clear(this._overlay.caption);
      this._overlay.caption.appendChild(el("strong", {}, title(track)));
      this._overlay.caption.appendChild(el("span", {}, track.artist || ""));
    }
    // A video has neither lyrics nor the full-screen visualizer and its
    // style; a menu left without entries stays out.
    for (const b of [u.viz, u.lyrics, u.vizStyle]) {
      if (video) b.setAttribute("hidden", "");
      else b.removeAttribute("hidden");
    }
    if ([u.radio, u.more, u.less, u.lyrics, u.viz, u.vizStyle].some((b) => !b.hasAttribute("hidden"))) u.menu.removeAttribute("hidden");
    else {
      u.menu.open = false;
      u.menu.setAttribute("hidden", "");
    }
    if (this.ui.bar) this.ui.bar.classList.toggle("video", video);
    const id = String(track.id || "");
    if (this._heartFor !== id) {
      this._heartFor = id;
      clear(u.heart);
      const heart = id ? favoriteButton(id, !!(track.attrs && track.attrs.favorite)) : null;
      if (heart) u.heart.appendChild(heart);
      clear(u.art);
      if (id) this._showArtwork(track);
      if (this.stage) this.stage.place();
    }
  }

  // The bar's picture: the track's given address, else the first of its
  // artwork candidates whose record says it has artwork (kept on the track
  // as `artworkId` for the player's media metadata); nothing is asked of the
  // artwork route for an entity without any.
  async _showArtwork(track) {
    const id = String(track.id || "");
    let url = track.artworkURL ? String(track.artworkURL) : "";
    if (!url) {
      let owner = "";
      for (const candidate of artworkCandidates(track, this.store)) {
        const has = await this._entityHasArt(candidate);
        if (this._heartFor !== id) return;
        if (has) {
          owner = candidate;
          break;
        }
      }
      if (!owner) return;
      url = this.artworkThumbURL(owner, 64);
      track.artworkId = owner;
      if (this.player.track === track && typeof this.player.refreshMetadata === "function") this.player.refreshMetadata();
    }
    const img = el("img", { src: url, alt: "" });
    img.onerror = () => img.remove();
    const tile = this.ui.art;
    for (const old of [...tile.querySelectorAll("img")]) old.remove();
    tile.insertBefore(img, tile.firstChild);
  }

  // Whether the entity has artwork: the store's record says, else its
  // detail's artwork list (a failed read counts as none).
  _entityHasArt(id) {
    if (!this._hasArt.has(id)) {
      const known = this.store && typeof this.store.get === "function" ? this.store.get(id) : null;
      let answer;
      if (known && typeof known.hasArt === "boolean") answer = Promise.resolve(known.hasArt);
      else {
        answer = Promise.resolve()
          .then(() => this.api.entity(id))
          .then((d) => {
            const e = (d && d.entity) || d || {};
            if (typeof e.hasArt === "boolean") return e.hasArt;
            return Array.isArray(d && d.artwork) && d.artwork.length > 0;
          })
          .catch(() => false);
      }
      this._hasArt.set(id, answer);
    }
    return this._hasArt.get(id);
  }

  // --- track rows ---

  updateTrackRows() {
    const doc = this.doc;
    if (!doc || typeof doc.querySelectorAll !== "function") return;
    const track = this.current || this.player.track;
    const id = track ? String(track.id) : "";
    const playing = !!(track && this.player.state().playing);
    const rows = doc.querySelectorAll(ROW_SELECTOR);
    const n = Math.min(rows.length, ROWS_PER_PASS);
    const marked = new Set();
    for (let i = 0; i < n; i++) {
      const row = rows[i];
      if (id && row.getAttribute("data-track") === id) {
        marked.add(row);
        this._markRow(row, playing);
      }
    }
    for (const row of this._marked) if (!marked.has(row)) this._unmarkRow(row);
    this._marked = marked;
  }

  _markRow(row, playing) {
    const loading = this.loading;
    row.classList.toggle("playing", playing && !loading);
    row.classList.toggle("paused", !playing && !loading);
    row.classList.toggle("loading", loading);
    if (loading) row.setAttribute("aria-busy", "true");
    else row.removeAttribute("aria-busy");
    const ep = row.querySelector(".episode-play");
    if (ep) ep.textContent = playing ? "⏸" : "▶";
    const slot = row.querySelector(".tno") || row.querySelector(".tnum");
    if (!slot) return;
    if (slot.__transportText === undefined) slot.__transportText = [...slot.childNodes];
    const state = loading ? "loading" : playing ? "playing" : "paused";
    if (slot.__transportState === state) return;
    slot.__transportState = state;
    clear(slot);
    if (loading) slot.appendChild(el("span", { class: "row-spinner", "aria-hidden": "true" }));
    else {
      slot.appendChild(
        el(
          "button",
          {
            type: "button",
            class: "row-toggle",
            "aria-label": playing ? "Pause" : "Play",
            onclick: (ev) => {
              ev.stopPropagation();
              this.togglePlayPause();
            },
          },
          playing ? "⏸" : "▶",
        ),
      );
      if (playing) slot.appendChild(el("span", { class: "row-bars", "aria-hidden": "true" }, [el("i"), el("i"), el("i")]));
    }
  }

  _unmarkRow(row) {
    row.classList.remove("playing", "paused", "loading");
    row.removeAttribute("aria-busy");
    const ep = row.querySelector(".episode-play");
    if (ep) ep.textContent = "▶";
    const slot = row.querySelector(".tno") || row.querySelector(".tnum");
    if (slot && slot.__transportText !== undefined) {
      clear(slot);
      for (const c of slot.__transportText) slot.appendChild(c);
      slot.__transportText = undefined;
      slot.__transportState = undefined;
    }
  }

  // --- panels ---

  _openPanel(name, body) {
    this._closePanel();
    const doc = this.doc;
    if (!doc || !doc.body) return null;
    const back = doc.activeElement || null;
    const close = el("button", { type: "button", class: "transport-panel-close", "aria-label": "Close", onclick: () => this._closePanel() }, "×");
    const content = el("div", { class: "transport-panel-body" }, body);
    const panel = el("div", { class: "transport-panel", role: "dialog", "aria-modal": "true", "aria-label": name, tabindex: "-1" }, [
      el("div", { class: "transport-panel-head" }, [el("h2", {}, name), close]),
      content,
    ]);
    const overlay = el("div", { class: "transport-panel-overlay", onclick: (ev) => ev.target === overlay && this._closePanel() }, panel);
    const onKey = (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopPropagation();
        this._closePanel();
      }
    };
    // On the document, so Escape works after the focused row was redrawn.
    if (typeof doc.addEventListener === "function") doc.addEventListener("keydown", onKey, true);
    else overlay.onkeydown = onKey;
    doc.body.appendChild(overlay);
    this._panel = { name, overlay, content, back, onKey };
    close.focus();
    return this._panel;
  }

  _closePanel() {
    const p = this._panel;
    if (!p) return false;
    this._panel = null;
    if (this.doc && typeof this.doc.removeEventListener === "function") this.doc.removeEventListener("keydown", p.onKey, true);
    p.overlay.remove();
    if (p.back && typeof p.back.focus === "function") p.back.focus();
    return true;
  }

  _queueRow(t, i) {
    return el(
      "li",
      {},
      el(
        "button",
        {
          type: "button",
          class: "transport-queue-row" + (i === this.index ? " current" : ""),
          "data-index": String(i),
          "aria-current": i === this.index ? "true" : "false",
          onclick: () => this._playQueueRow(i),
        },
        [
          el("span", { class: "qno" }, String(i + 1)),
          el("span", { class: "qtitle" }, title(t)),
          el("span", { class: "qsub muted" }, t.artist || t.album || ""),
          el("span", { class: "qdur muted" }, fmtDuration(trackDuration(t, this.store))),
        ],
      ),
    );
  }

  // The rows up to a little past the current one come at once; a long
  // queue's rest follows in batches on later turns, so the panel opens fast.
  _queueRows() {
    if (!this.queue.length) return [el("p", { class: "muted" }, "Queue is empty.")];
    const list = el("ol", { class: "transport-queue-list" });
    const queue = this.queue;
    const first = Math.min(queue.length, Math.max(QUEUE_FIRST_ROWS, this.index + QUEUE_FIRST_ROWS));
    for (let i = 0; i < first; i++) list.appendChild(this._queueRow(queue[i], i));
    const more = (from) => {
      if (!list.isConnected || this.queue !== queue) return;
      const to = Math.min(queue.length, from + QUEUE_BATCH_ROWS);
      for (let i = from; i < to; i++) list.appendChild(this._queueRow(queue[i], i));
      if (to < queue.length) this._setTimeout(() => more(to), 0);
    };
    if (first < queue.length) this._setTimeout(() => more(first), 0);
    return [list];
  }

  _playQueueRow(i) {
    if (!this.queue[i]) return;
    this.player.interruptTransitions("queue-click");
    this.player.primeForPlayback();
    this._resetFailures();
    this._advance(i);
  }

  _refreshPanel() {
    const p = this._panel;
    if (!p || p.name !== "Queue") return;
    clear(p.content);
    for (const n of this._queueRows()) p.content.appendChild(n);
  }

  showQueue() {
    const p = this._openPanel("Queue", this._queueRows());
    if (!p) return false;
    const cur = p.content.querySelector(".transport-queue-row.current");
    if (cur && typeof cur.scrollIntoView === "function") cur.scrollIntoView({ block: "center" });
    return true;
  }

  async showHistory() {
    const p = this._openPanel("History", [el("p", { class: "muted" }, "Loading…")]);
    if (!p) return false;
    let rows;
    try {
      const items = ((await this.api.recentProgress()) || []).slice(0, 18);
      rows = await Promise.all(items.map((item) => this._historyRow(item)));
      rows = rows.filter(Boolean);
      if (!rows.length) rows = [el("p", { class: "muted" }, "No recent playback history.")];
      else rows = [el("ul", { class: "transport-history-list" }, rows)];
    } catch (err) {
      rows = [el("p", { class: "error" }, (err && err.message) || "Could not load history")];
    }
    if (this._panel !== p) return true;
    clear(p.content);
    for (const n of rows) p.content.appendChild(n);
    return true;
  }

  async _historyRow(item) {
    const id = item && (item.entityId || item.id);
    if (!id) return null;
    let e = {};
    try {
      const d = await this.api.entity(id);
      e = (d && (d.entity || d)) || {};
    } catch {
      e = {};
    }
    const a = e.attrs || {};
    const sub = a.artist || a.album || a.series || a.studio || "";
    const state = item.completed ? "Completed" : "Resume " + clock(item.positionSec);
    return el(
      "li",
      {},
      el("button", { type: "button", class: "transport-history-row", onclick: () => { this._closePanel(); this.navigate("#/entity/" + encodeURIComponent(id)); } }, [
        el("span", { class: "qtitle" }, a.title || e.canonicalName || e.name || "Untitled"),
        el("span", { class: "qsub muted" }, sub),
        el("span", { class: "qstate" }, state),
      ]),
    );
  }

  showLyrics() {
    if (!this.current || isVideoTrack(this.current)) return false;
    // The player's lyrics view opens its panel (or closes it when open).
    if (typeof this.player._toggleLyricsPanel !== "function") return false;
    this.player._toggleLyricsPanel();
    return true;
  }

  // The settings dialog (video rows while a video plays); a second call
  // while it is open keeps it.
  showPlaybackSettings() {
    if (!this.doc || !this.doc.body) return false;
    if (this._settings) return true;
    this._settings = openPlaybackSettings({
      document: this.doc,
      player: this.player,
      storage: this.storage,
      window: globalThis,
      getPrebuffer: () => this.getPrebufferAhead(),
      setPrebuffer: (n) => this.setPrebufferAhead(n),
      video: this.videoSession,
      returnFocus: this.ui && this.ui.settings,
      onClose: () => {
        this._settings = null;
      },
    });
    return true;
  }

  // The full-screen overlay for audio: the bloom over the player's
  // analyser, drawn by the visualizer module when the page has it.
  showNowPlaying() {
    return this.toggleOverlay(true);
  }

  toggleOverlay(force) {
    const track = this.current;
    if (track && isVideoTrack(track)) {
      const open = force === undefined ? !this.stage.isOpen : !!force;
      return open ? this.stage.open(track) : this.stage.close();
    }
    const open = force === undefined ? !this._overlay : !!force;
    if (!open) return this._closeOverlay();
    const doc = this.doc;
    if (!track || !doc || !doc.body) return false;
    if (this._overlay) return true;
    const canvas = el("canvas", { class: "viz-canvas", "aria-hidden": "true" });
    const close = el("button", { type: "button", class: "viz-close", "aria-label": "Close", onclick: () => this._closeOverlay() }, "✕");
    const node = el(
      "div",
      { id: "viz-overlay", class: "viz-overlay", "data-focus-container": "playback-overlay", "data-focus-axis": "horizontal" },
      [canvas, el("div", { class: "viz-caption" }, [el("strong", {}, title(track)), el("span", {}, track.artist || "")]), close],
    );
    node.onkeydown = (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        this._closeOverlay();
      }
    };
    doc.body.appendChild(node);
    doc.body.classList.add("visualizer-overlay-open");
    this._overlay = { node, canvas, caption: node.querySelector(".viz-caption"), back: doc.activeElement || null };
    this._attachVisualizer();
    close.focus();
    return true;
  }

  // The full-screen visualizer's kind: "bloom" or "plugin:" and a
  // plug-in visualizer's id; an unknown one falls back to "bloom".
  visualizerKinds() {
    let list = [];
    try {
      list = this._pluginVisualizers() || [];
    } catch {
      list = [];
    }
    return [{ kind: "bloom", name: "Bloom" }, ...list.filter((v) => v && v.id).map((v) => ({ kind: "plugin:" + v.id, name: String(v.name || v.id) }))];
  }

  setVisualizerKind(kind) {
    const known = this.visualizerKinds().some((k) => k.kind === kind);
    this._vizKind = known ? kind : "bloom";
    if (this.ui && this.ui.vizStyle) this.ui.vizStyle.value = this._vizKind;
    if (this._overlay) this._attachVisualizer();
  }

  _fillVisualizerStyles(select) {
    clear(select);
    for (const k of this.visualizerKinds()) select.appendChild(el("option", { value: k.kind }, k.name));
    select.value = this._vizKind;
  }

  async _attachVisualizer() {
    const o = this._overlay;
    if (!o) return;
    const analyser = typeof this.player.getAnalyser === "function" ? this.player.getAnalyser() : null;
    try {
      if (!this._visualizer) {
        const { Visualizer } = await import("./visualizer.js");
        this._visualizer = new Visualizer(analyser, { plugins: () => this._pluginVisualizers() });
      } else if (analyser && typeof this._visualizer.setAnalyser === "function") this._visualizer.setAnalyser(analyser);
      if (this._overlay === o) this._visualizer.attach(o.canvas, this._vizKind);
    } catch {
      /* no visualizer in this page: the overlay shows the title only */
    }
  }

  // Minimises the video overlay, else closes the visualizer's.
  _closeOverlay() {
    return (this.stage && this.stage.close()) || this._closeVisualizer();
  }

  _closeVisualizer() {
    const o = this._overlay;
    if (!o) return false;
    this._overlay = null;
    if (this._visualizer && typeof this._visualizer.detach === "function") this._visualizer.detach(o.canvas);
    o.node.remove();
    if (this.doc && this.doc.body) this.doc.body.classList.remove("visualizer-overlay-open");
    if (o.back && typeof o.back.focus === "function") o.back.focus();
    return true;
  }

  // Leaves document full screen, else closes a panel or the overlay.
  exitFullscreenOrMinimize() {
    const doc = this.doc;
    if (fullscreenElement(doc) && exitFullscreen(doc)) return true;
    return this._closePanel() || this._closeOverlay();
  }

  // Puts the video stage in full screen (opening the overlay), or leaves it.
  toggleVideoFullscreen() {
    return this.stage.toggleFullscreen();
  }
}

export function createTransport(opts = {}) {
  return new Transport(opts);
}
