// The video side of the transport's playback session: the current video
// preferences with this item's stream choices, the film's audio and
// subtitle track lists, the subtitle text and its drawing over the video,
// and the operations behind the video rows of the settings dialog
// (switching quality, audio stream and subtitles restarts the video with
// the new preferences, and a failed switch returns to the previous ones).
//
// Stream choices belong to one item: they are remembered per item and the
// stored global preferences never carry them.

import { api as defaultApi, playbackURL as defaultPlaybackURL } from "../data/api.js";
import { isVideoTrack } from "./player.js";
import { activeCueText, parseVTT } from "./subtitles.js";
import { stableVideoTrackInfo, subtitlePlaybackTime, subtitleTrackURL } from "./video-track-inventory.js";
import {
  audioTrackValue, burnInIndex, normalizeVideoPrefs, readItemStreams, readVideoPrefs, rememberItemStreams,
  restoreItemStreams, subtitleTrackValue, writeVideoPrefs,
} from "./video-prefs.js";

export const SUBTITLE_RETRY_MS = 1500;
export const TRACKS_FAILED = "Could not load video tracks.";
export const SUBTITLES_FAILED = "Could not load subtitles.";
export const SWITCH_FAILED = "Could not switch playback stream.";
export const DEVICE_FAILED = "Could not switch audio device.";

const text = (v) => (v === null || v === undefined ? "" : String(v));
const list = (v) => (Array.isArray(v) ? v : []);
const enc = encodeURIComponent;

function emptyTracks(id = "", key = "") {
  return { id, key, audio: [], subtitles: [], error: "", loading: false, loaded: false };
}

const trackKey = (track) => text(track && track.id) + ":" + text(track && track.fileId);

// The stream choices of a preferences record.
const choiceOf = (p) => ({ audio: p.audio, subtitles: p.subtitles, subtitleStreamIndex: p.subtitleStreamIndex });

function defaultStorage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

export class VideoSession {
  // transport: the Transport (its player, storage, notify and current
  // track are read when needed). deps: api (videoTracks), fetch,
  // playbackURL (an address made absolute, with the access token),
  // scheduler ({setTimeout, clearTimeout}), mediaDevices, storage, notify.
  constructor(transport, deps = {}) {
    this.t = transport;
    this._deps = deps;
    this._api = deps.api || defaultApi;
    this._fetch = deps.fetch || ((...a) => globalThis.fetch(...a));
    this._playbackURL = deps.playbackURL || defaultPlaybackURL;
    const sched = deps.scheduler || {};
    this._setTimeout = sched.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    this._clearTimeout = sched.clearTimeout || ((h) => clearTimeout(h));
    this.prefs = readVideoPrefs(this.storage);
    this.tracks = emptyTracks();
    this._tracksLoad = null;
    this.track = null;
    this.cues = [];
    this._cuesFor = "";
    this.overlay = null;
    this.overlayText = "";
    this._subToken = 0;
    this._retryTimer = null;
    this._retryWake = null;
    this._boundPlayer = null;
    this._onProgress = () => this.redraw(false);
    this._bindPlayer();
  }

  get player() {
    return this.t.player;
  }

  get storage() {
    if (this._deps.storage !== undefined) return this._deps.storage;
    return this.t && this.t.storage !== undefined ? this.t.storage : defaultStorage();
  }

  _notify(message) {
    const fn = this._deps.notify || (this.t && this.t.notify);
    if (typeof fn === "function") fn(message);
  }

  // Every progress event of the player redraws the subtitles.
  _bindPlayer() {
    const p = this.player;
    if (!p || p === this._boundPlayer || typeof p.addEventListener !== "function") return;
    if (this._boundPlayer) this._boundPlayer.removeEventListener("progress", this._onProgress);
    p.addEventListener("progress", this._onProgress);
    this._boundPlayer = p;
  }

  // The video the session is about: the transport's current track when it
  // is a video, else the last started one while the player plays video.
  current() {
    const t = this.t && this.t.current;
    if (t && isVideoTrack(t)) return t;
    return this.player && this.player.mode === "video" ? this.track : null;
  }

  isVideo() {
    return !!this.current();
  }

  // --- preferences ---

  // The preferences the player receives.
  playerPrefs() {
    const p = this.prefs;
    return { quality: p.quality, playbackRate: p.playbackRate, audio: p.audio, sinkId: p.sinkId, subtitleStreamIndex: p.subtitleStreamIndex };
  }

  // Sets members of the preferences; the global ones are stored (stream
  // choices never are) unless `store` is false.
  setPrefs(patch, { store = true } = {}) {
    this.prefs = normalizeVideoPrefs({ ...this.prefs, ...(patch || {}) });
    if (store) writeVideoPrefs(this.storage, this.prefs);
    return this.prefs;
  }

  // Stores a member and applies it: the speed goes to the player, the
  // subtitle looks are redrawn.
  setPref(name, value) {
    this.setPrefs({ [name]: value });
    if (name === "playbackRate" && this.player) this.player.setVideoPrefs({ playbackRate: this.prefs.playbackRate });
    this.redraw(true);
    return this.prefs;
  }

  autoPlay() {
    return this.prefs.autoPlay !== false;
  }

  // --- starting a video ---

  // At the start of a video: reset what belongs to another video, apply
  // the remembered stream choices, pass the preferences to the player and
  // request the track lists. Resolves once the lists are in and the
  // choices were applied again against them.
  start(track) {
    this._bindPlayer();
    if (!track || !isVideoTrack(track)) return Promise.resolve(false);
    const key = trackKey(track);
    if (key !== this.tracks.key) {
      this.tracks = emptyTracks(text(track.id), key);
      this._tracksLoad = null;
      this._clearSubtitles();
    }
    this.track = track;
    const global = readVideoPrefs(this.storage);
    this.prefs = normalizeVideoPrefs({ ...global, ...this._restored(track, null) });
    this._applyToPlayer(true);
    return this.loadTracks(track).then(() => {
      if (this.track !== track) return false;
      this.prefs = normalizeVideoPrefs({ ...this.prefs, ...this._restored(track, this._lists()) });
      this._applyToPlayer(false);
      this.loadSubtitles();
      return true;
    });
  }

  _restored(track, lists) {
    const entry = readItemStreams(this.storage)[text(track.id)];
    return restoreItemStreams(entry, lists);
  }

  _applyToPlayer(withDevice) {
    const p = this.player;
    if (!p || typeof p.setVideoPrefs !== "function") return;
    p.setVideoPrefs(this.playerPrefs());
    if (withDevice && this.prefs.sinkId && typeof p.setVideoSinkId === "function") {
      // The stored device is applied silently at start.
      Promise.resolve().then(() => p.setVideoSinkId(this.prefs.sinkId)).catch(() => {});
    }
  }

  // --- track lists ---

  // The lists of a video, loaded once per entity and file; concurrent
  // callers share one load. A failure leaves empty lists and its message.
  loadTracks(track = this.current()) {
    if (!track) return Promise.resolve(this.tracks);
    const key = trackKey(track);
    if (key !== this.tracks.key) {
      this.tracks = emptyTracks(text(track.id), key);
      this._tracksLoad = null;
    }
    if (this._tracksLoad && this._tracksLoad.key === key) return this._tracksLoad.promise;
    const mine = this.tracks;
    mine.loading = true;
    const promise = Promise.resolve()
      .then(() => this._api.videoTracks(text(track.id), track.fileId || undefined))
      .then(
        (info) => {
          const i = info || {};
          Object.assign(mine, { audio: list(i.audio), subtitles: list(i.subtitles), error: text(i.sidecarError) });
          return true;
        },
        (err) => {
          Object.assign(mine, { audio: [], subtitles: [], error: text(err && err.message) || TRACKS_FAILED });
          return false;
        },
      )
      .then((ok) => {
        mine.loading = false;
        mine.loaded = true;
        // After a failure the next caller asks again.
        if (!ok && this._tracksLoad && this._tracksLoad.promise === promise) this._tracksLoad = null;
        return mine;
      });
    this._tracksLoad = { key, promise };
    return promise;
  }

  // The lists as shown: the audio list widened to the source streams of
  // the active plan.
  _lists() {
    const p = this.player || {};
    const video = p._video && p._video.plan;
    const serverPlan = p.activePlan || (video && video.serverPlan) || null;
    const info = stableVideoTrackInfo(this.tracks, { videoPlan: serverPlan ? { serverPlan } : null });
    return { audio: list(info && info.audio), subtitles: list(this.tracks.subtitles) };
  }

  audioTracks() {
    return this._lists().audio;
  }

  subtitleTracks() {
    return this._lists().subtitles;
  }

  // The audio value shown as chosen: the preference, else the stream the
  // active plan selected, else the first track.
  selectedAudio() {
    const tracks = this.audioTracks();
    if (this.prefs.audio) return this.prefs.audio;
    const plan = this.player && this.player.activePlan;
    const chosen = plan && plan.selection ? plan.selection.audioStreamIndex : undefined;
    if (chosen !== undefined && chosen !== null) {
      const t = tracks.find((x) => text(x.index) === text(chosen));
      if (t) return audioTrackValue(t);
    }
    return tracks.length ? audioTrackValue(tracks[0]) : "";
  }

  // --- switching streams ---

  // Restarts the video with the current preferences. On failure, when
  // `previous` stream choices are given, they are restored (not stored)
  // and the video restarted with them, best effort; the error is shown.
  // Answers whether the switch succeeded.
  async restart(previous) {
    const p = this.player;
    if (!p || typeof p.reloadVideoWithPrefs !== "function") return false;
    const track = this.current();
    try {
      await p.reloadVideoWithPrefs(this.playerPrefs());
    } catch (err) {
      if (previous) {
        this.setPrefs(previous, { store: false });
        try {
          await p.reloadVideoWithPrefs(this.playerPrefs());
        } catch {
          // Best effort: the error of the switch is what the user sees.
        }
      }
      this._notify(text(err && err.message) || SWITCH_FAILED);
      return false;
    }
    if (track !== this.current()) return false;
    if (this.t && typeof this.t.mountVideo === "function") this.t.mountVideo();
    if (this.prefs.autoSyncSubtitles) this.loadSubtitles();
    else this.ensureSubtitles();
    return true;
  }

  // Restarts the video with a stream choice (not stored globally); on
  // success the item's choices are remembered.
  async _switchStreams(patch) {
    const previous = choiceOf(this.prefs);
    this.setPrefs(patch, { store: false });
    const ok = await this.restart(previous);
    if (ok) this.rememberStreams();
    return ok;
  }

  chooseQuality(value) {
    this.setPrefs({ quality: value });
    return this.restart(null);
  }

  chooseAudio(value) {
    return this._switchStreams({ audio: value });
  }

  // A bitmap subtitle embedded in the file is burned into the picture: the
  // video restarts with its index, and again without one when a text
  // subtitle (or none) replaces it. A text subtitle only loads its text.
  async chooseSubtitles(value) {
    const id = text(value) || "off";
    const track = id === "off" ? null : this.subtitleTracks().find((t) => subtitleTrackValue(t) === id);
    const burn = burnInIndex(track);
    const burning = this.prefs.subtitleStreamIndex !== null && this.prefs.subtitleStreamIndex !== undefined;
    if (burn !== null || burning) return this._switchStreams({ subtitles: id, subtitleStreamIndex: burn });
    this.setPrefs({ subtitles: id, subtitleStreamIndex: null }, { store: false });
    this.rememberStreams();
    await this.loadSubtitles();
    return true;
  }

  // Stores the item's chosen streams, looked up in the current lists.
  rememberStreams() {
    const track = this.current();
    if (!track) return false;
    return rememberItemStreams(this.storage, text(track.id), choiceOf(this.prefs), this._lists());
  }

  // --- audio output ---

  canChooseOutput() {
    const el = this.player && this.player.videoEl;
    return !!el && typeof el.setSinkId === "function";
  }

  // The audio outputs the browser lists; none when the element cannot
  // choose one.
  async outputDevices() {
    if (!this.canChooseOutput()) return [];
    let devices = this._deps.mediaDevices;
    if (devices === undefined) {
      try {
        devices = globalThis.navigator && globalThis.navigator.mediaDevices;
      } catch {
        devices = null;
      }
    }
    if (!devices || typeof devices.enumerateDevices !== "function") return [];
    try {
      return list(await devices.enumerateDevices()).filter((d) => d && d.kind === "audiooutput");
    } catch {
      return [];
    }
  }

  // Stores and applies an output device; when that fails the default
  // device is used again and the failure shown.
  async chooseSink(sinkId) {
    this.setPrefs({ sinkId: text(sinkId) });
    const p = this.player;
    if (!p || typeof p.setVideoSinkId !== "function") return false;
    try {
      await p.setVideoSinkId(this.prefs.sinkId);
      return true;
    } catch {
      this.setPrefs({ sinkId: "" });
      try {
        await p.setVideoSinkId("");
      } catch {
        // The element keeps whatever output it has.
      }
      this._notify(DEVICE_FAILED);
      return false;
    }
  }

  // --- subtitles ---

  _chosenSubtitle() {
    const id = this.prefs.subtitles;
    if (!id || id === "off") return null;
    return this.subtitleTracks().find((t) => subtitleTrackValue(t) === id) || null;
  }

  _subtitleKey() {
    const track = this.current();
    const sub = this._chosenSubtitle();
    return track && sub ? text(track.id) + ":" + subtitleTrackValue(sub) : "";
  }

  _clearSubtitles() {
    this._subToken += 1;
    if (this._retryTimer) this._clearTimeout(this._retryTimer);
    this._retryTimer = null;
    // A cancelled load waiting for its second attempt ends now.
    const wake = this._retryWake;
    this._retryWake = null;
    if (wake) wake();
    this.cues = [];
    this._cuesFor = "";
    this.redraw(true);
  }

  // Loads the chosen subtitle's text unless it is the one already loaded.
  ensureSubtitles() {
    if (this._cuesFor && this._cuesFor === this._subtitleKey()) return Promise.resolve(true);
    return this.loadSubtitles();
  }

  // Loads the chosen subtitle's text; a newer load cancels this one.
  // Nothing is shown without a video or with no known subtitle chosen.
  // Two attempts, 1500 ms apart (the first request for an embedded track
  // may start its extraction on the server).
  async loadSubtitles() {
    this._clearSubtitles();
    const mine = this._subToken;
    const track = this.current();
    const sub = track ? this._chosenSubtitle() : null;
    if (!track || !sub || burnInIndex(sub) !== null) return false;
    const fallback = "/subtitles/" + enc(text(track.id)) + "/" + enc(subtitleTrackValue(sub)) + ".vtt";
    const url = this._playbackURL(subtitleTrackURL(sub, fallback));
    const key = this._subtitleKey();
    for (let attempt = 1; attempt <= 2; attempt += 1) {
      const cues = await this._fetchCues(url);
      if (mine !== this._subToken) return false;
      if (cues.length) {
        this.cues = cues;
        this._cuesFor = key;
        this.redraw(true);
        return true;
      }
      if (attempt === 1) {
        await new Promise((resolve) => {
          this._retryWake = resolve;
          this._retryTimer = this._setTimeout(() => {
            this._retryTimer = null;
            this._retryWake = null;
            resolve();
          }, SUBTITLE_RETRY_MS);
        });
        if (mine !== this._subToken) return false;
      }
    }
    this._notify(SUBTITLES_FAILED);
    this.redraw(true);
    return false;
  }

  async _fetchCues(url) {
    try {
      const res = await this._fetch(url, { credentials: "include" });
      if (!res || !res.ok) return [];
      return parseVTT(await res.text());
    } catch {
      return [];
    }
  }

  // --- drawing ---

  // The element subtitles are drawn into (null when the stage is gone).
  attachOverlay(el) {
    this.overlay = el || null;
    this.overlayText = "";
    this.redraw(true);
  }

  // Draws the cues active at the player's position less the offset (with
  // auto sync, a moment later or earlier when none is); the overlay only
  // changes when the text does, or when forced.
  redraw(force = false) {
    const overlay = this.overlay;
    if (!overlay) return;
    const p = this.prefs;
    const time = subtitlePlaybackTime(this.player, p.subtitleOffset);
    const shown = this.cues.length && this.isVideo() ? activeCueText(this.cues, time, p.autoSyncSubtitles) : "";
    if (!force && shown === this.overlayText) return;
    this.overlayText = shown;
    if (overlay.style && typeof overlay.style.setProperty === "function") {
      overlay.style.setProperty("--subtitle-position", p.subtitlePosition + "%");
      overlay.style.setProperty("--subtitle-scale", String(p.subtitleSize / 100));
      overlay.style.setProperty("--subtitle-color", p.subtitleColor);
    }
    let cue = overlay.querySelector(".video-subtitle-cue");
    if (!cue) {
      const doc = overlay.ownerDocument || globalThis.document;
      cue = doc.createElement("div");
      cue.className = "video-subtitle-cue";
      overlay.appendChild(cue);
    }
    cue.textContent = shown;
    if (shown) cue.removeAttribute("hidden");
    else cue.setAttribute("hidden", "");
  }

  // Stopping: the subtitles and their loads end; the lists stay for the
  // same video.
  clear() {
    this.track = null;
    this._clearSubtitles();
  }
}
