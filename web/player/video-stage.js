// The transport overlay's video mode: the stage that shows the player's
// video element with the artwork as poster until the video has data, the
// subtitle overlay, and the minimise, full-screen and close buttons. It
// hides its controls while a video plays untouched, turns clicks into play
// toggles and double clicks into full screen, answers the video keys, and
// keeps the live video in the bar's artwork tile while minimised.

import { artworkURL as defaultArtworkURL } from "../data/api.js";
import { clear, el } from "../ui/ui.js";
import { VIDEO_PREFS_KEY, readVideoPrefs } from "./video-prefs.js";

export const CONTROLS_HIDE_MS = 3000;
export const SINGLE_CLICK_MS = 190;
export const VIDEO_SEEK_STEP_SEC = 10;
export const VIDEO_VOLUME_STEP = 0.05;

const READY_EVENTS = ["loadeddata", "canplay", "playing"];
const UNREADY_EVENTS = ["loadstart", "emptied"];
// HAVE_CURRENT_DATA: the element already has a frame to show.
const HAVE_CURRENT_DATA = 2;
const FIELD_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);
const PRESSABLE = "button, summary, a[href], [role=button]";

const KEY_ACTIONS = {
  " ": "toggle",
  Spacebar: "toggle",
  ArrowLeft: "back",
  ArrowRight: "forward",
  ArrowUp: "louder",
  ArrowDown: "quieter",
  f: "fullscreen",
  F: "fullscreen",
  m: "mute",
  M: "mute",
  Escape: "escape",
};

const closestOf = (node, selector) => (node && typeof node.closest === "function" ? node.closest(selector) : null);

// The action a key press stands for in the video overlay, or "" when the
// key is not one of them, comes with a modifier key, or belongs to a text
// field or another dialog. Space on a focused button outside the stage
// presses that button; on the stage's own buttons it toggles play.
export function videoKeyAction(ev) {
  if (!ev || ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey || ev.shiftKey) return "";
  const action = KEY_ACTIONS[ev.key] || "";
  if (!action) return "";
  const target = ev.target;
  if (target && (FIELD_TAGS.has(target.tagName) || target.isContentEditable)) return "";
  const dialog = closestOf(target, "[aria-modal=true]");
  if (dialog && !closestOf(target, ".video-stage")) return "";
  if (action === "toggle" && closestOf(target, PRESSABLE) && !closestOf(target, ".video-stage")) return "";
  return action;
}

// The custom properties of the subtitle overlay for the video preferences.
export function subtitleStyle(prefs) {
  const p = prefs || {};
  return {
    "--subtitle-position": Number(p.subtitlePosition ?? 82) + "%",
    "--subtitle-scale": String(Number(p.subtitleSize ?? 100) / 100),
    "--subtitle-color": String(p.subtitleColor || "#ffffff"),
  };
}

export function fullscreenElement(doc) {
  if (!doc) return null;
  return doc.fullscreenElement || doc.webkitFullscreenElement || doc.mozFullScreenElement || doc.msFullscreenElement || null;
}

// Calls the first of the named methods the target has; a refusal (thrown or
// rejected) is ignored. Answers whether one was there to call.
function callFirst(target, names) {
  const name = target && names.find((n) => typeof target[n] === "function");
  if (!name) return false;
  try {
    const answer = target[name]();
    if (answer && typeof answer.catch === "function") answer.catch(() => {});
  } catch {
    /* refused */
  }
  return true;
}

export function requestFullscreenOn(node) {
  return callFirst(node, ["requestFullscreen", "webkitRequestFullscreen", "webkitRequestFullScreen", "mozRequestFullScreen", "msRequestFullscreen"]);
}

export function exitFullscreen(doc) {
  return callFirst(doc, ["exitFullscreen", "webkitExitFullscreen", "webkitCancelFullScreen", "mozCancelFullScreen", "msExitFullscreen"]);
}

// transport: the Transport (its player, document, timers, bar and
// operations); deps: artworkURL, storage (default the transport's).
export class VideoStage {
  constructor(transport, deps = {}) {
    this.t = transport;
    this.doc = transport.doc;
    this.artworkURL = deps.artworkURL || defaultArtworkURL;
    this.storage = deps.storage !== undefined ? deps.storage : transport.storage;
    this.track = null;
    this.node = null;
    this.stage = null;
    this.poster = null;
    this.subtitles = null;
    this.caption = null;
    this.fullscreenButton = null;
    this.failedPosters = new Set();
    this._element = null;
    this._hideTimer = null;
    this._clickTimer = null;
    this._back = null;
    this._subtitleStyle = "";
    this._onElement = this._elementHandlers();
    this._onKey = (ev) => this._key(ev);
    this._onFullscreen = () => this._renderFullscreen();

    const player = transport.player;
    this._bind(player && player.videoEl);
    if (player && typeof player.addEventListener === "function") {
      player.addEventListener("videoelementchange", (e) => this._swap((e && e.detail && e.detail.element) || player.videoEl));
    }
    const bar = transport.ui && transport.ui.bar;
    if (bar && typeof bar.addEventListener === "function") bar.addEventListener("click", (ev) => this._barClick(ev));
    const win = globalThis;
    if (win && typeof win.addEventListener === "function") {
      win.addEventListener("storage", (e) => {
        if (e && e.key === VIDEO_PREFS_KEY) this.applySubtitleStyle();
      });
    }
  }

  get isOpen() {
    return !!this.node;
  }

  get element() {
    return this._element;
  }

  // --- the player's video element ---

  _elementHandlers() {
    const session = () => this.t.videoSession;
    const redraw = (force) => {
      const s = session();
      if (s && typeof s.redraw === "function") s.redraw(force);
    };
    const h = {
      timeupdate: () => redraw(false),
      seeked: () => redraw(true),
      loadedmetadata: () => {
        this.applySubtitleStyle();
        redraw(true);
      },
      pause: () => this.showControls(false),
      playing: () => this._armHide(),
    };
    for (const type of READY_EVENTS) {
      const before = h[type];
      h[type] = () => {
        this._setReady(true);
        if (before) before();
      };
    }
    for (const type of UNREADY_EVENTS) h[type] = () => this._setReady(false);
    return h;
  }

  _bind(video) {
    if (video === this._element) return;
    const old = this._element;
    if (old && typeof old.removeEventListener === "function") {
      for (const [type, fn] of Object.entries(this._onElement)) old.removeEventListener(type, fn);
    }
    this._element = video || null;
    if (!video) return;
    video.controls = false;
    if (typeof video.removeAttribute === "function") video.removeAttribute("controls");
    if (typeof video.addEventListener === "function") {
      for (const [type, fn] of Object.entries(this._onElement)) video.addEventListener(type, fn);
    }
  }

  // The player replaced its element: bind to the new one and show it where
  // the old one was.
  _swap(video) {
    const old = this._element;
    this._bind(video);
    if (old && old !== video && old.parentNode) old.remove();
    this._setReady(!!(video && video.readyState >= HAVE_CURRENT_DATA));
    this.place();
  }

  _setReady(ready) {
    if (!this.stage) return;
    this.stage.classList.toggle("video-ready", ready);
    this._renderPoster();
  }

  // Puts the mounted element into the open stage, else into the bar's
  // artwork tile (the live video of a minimised overlay).
  place() {
    const video = this._element;
    const art = this.t.ui && this.t.ui.art;
    if (!this.track || !video) {
      if (art) art.classList.remove("has-video");
      return;
    }
    if (this.stage) {
      if (video.parentNode !== this.stage) this.stage.insertBefore(video, this.subtitles);
      if (art) art.classList.remove("has-video");
    } else if (art) {
      if (video.parentNode !== art) art.appendChild(video);
      art.classList.add("has-video");
    }
  }

  // --- opening and closing ---

  // Opens the overlay in video mode for the track and mounts the element.
  open(track) {
    if (!track || !this.doc || !this.doc.body) return false;
    if (this.track && String(this.track.id) !== String(track.id)) this._forgetPoster();
    this.track = track;
    if (this.node) {
      this._renderCaption();
      this._renderPoster(true);
      this.place();
      return true;
    }
    const doc = this.doc;
    this._back = doc.activeElement || null;
    const button = (cls, label, text, onclick) => el("button", { type: "button", class: cls, "aria-label": label, title: label, onclick }, text);
    this.poster = el("img", { class: "video-poster", alt: "" });
    this.subtitles = el("div", { class: "video-subtitle-overlay" }, el("span", { class: "video-subtitle-cue" }));
    this.caption = el("div", { class: "video-caption" });
    // The full-screen sign is drawn by the style sheet (four corners): no
    // font the client can count on has a glyph for it.
    const corners = el("span", { class: "video-fullscreen-icon", "aria-hidden": "true" });
    this.fullscreenButton = button("video-fullscreen", "Full screen", corners, () => this.toggleFullscreen());
    const chrome = el("div", { class: "video-chrome" }, [
      this.caption,
      el("div", { class: "video-buttons" }, [
        button("video-minimize", "Minimise", "⌄", () => this.close()),
        this.fullscreenButton,
        button("video-close", "Close video", "✕", () => this.t.stop()),
      ]),
    ]);
    this.stage = el("div", { class: "video-stage", tabindex: "-1", role: "region", "aria-label": "Video" }, [this.poster, this.subtitles, chrome]);
    this.stage.onclick = (ev) => this._click(ev);
    this.stage.ondblclick = (ev) => this._dblclick(ev);
    this.node = el("div", {
      id: "viz-overlay",
      class: "viz-overlay video-overlay",
      "data-focus-container": "playback-overlay",
      "data-focus-axis": "horizontal",
    }, this.stage);
    this.node.onmousemove = () => this.showControls(true);
    doc.body.appendChild(this.node);
    doc.body.classList.add("video-overlay-open");
    if (this.t.root) this.t.root.classList.add("video-open");
    if (typeof doc.addEventListener === "function") {
      doc.addEventListener("keydown", this._onKey);
      doc.addEventListener("fullscreenchange", this._onFullscreen);
      doc.addEventListener("webkitfullscreenchange", this._onFullscreen);
    }
    this._renderCaption();
    this._setReady(!!(this._element && this._element.readyState >= HAVE_CURRENT_DATA));
    this._renderPoster(true);
    this.applySubtitleStyle(true);
    this.place();
    const session = this.t.videoSession;
    if (session && typeof session.attachOverlay === "function") session.attachOverlay(this.subtitles);
    this.showControls(true);
    if (typeof this.stage.focus === "function") this.stage.focus();
    return true;
  }

  // Minimises: the overlay goes, the video keeps playing in the bar.
  close() {
    const node = this.node;
    if (!node) return false;
    const doc = this.doc;
    if (fullscreenElement(doc)) exitFullscreen(doc);
    this._clearTimer("_hideTimer");
    this._clearTimer("_clickTimer");
    this.node = null;
    this.stage = null;
    const session = this.t.videoSession;
    if (session && typeof session.attachOverlay === "function") session.attachOverlay(null);
    this.place();
    node.remove();
    if (doc && doc.body) doc.body.classList.remove("video-overlay-open", "video-controls-hidden");
    if (this.t.root) this.t.root.classList.remove("video-open");
    if (doc && typeof doc.removeEventListener === "function") {
      doc.removeEventListener("keydown", this._onKey);
      doc.removeEventListener("fullscreenchange", this._onFullscreen);
      doc.removeEventListener("webkitfullscreenchange", this._onFullscreen);
    }
    const back = this._back;
    this._back = null;
    if (back && back.isConnected !== false && back !== (doc && doc.body) && typeof back.focus === "function") back.focus();
    return true;
  }

  // Stopping: the overlay closes and the element leaves the page.
  unmount() {
    const had = !!this.track;
    this.close();
    this.track = null;
    if (this._element && this._element.parentNode) this._element.remove();
    this.place();
    return had;
  }

  // --- poster, caption, subtitle style ---

  _forgetPoster() {
    if (this.poster) this.poster.removeAttribute("src");
  }

  _posterURL() {
    const t = this.track;
    if (!t) return "";
    if (t.artworkURL) return String(t.artworkURL);
    return t.id ? this.artworkURL(t.id) : "";
  }

  // The poster shows the artwork until the video has data; an address that
  // failed once is not asked for again.
  _renderPoster(load = false) {
    const img = this.poster;
    const stage = this.stage;
    if (!img || !stage) return;
    const url = this._posterURL();
    const usable = !!url && !this.failedPosters.has(url);
    if (load && usable && img.getAttribute("src") !== url) {
      img.onerror = () => {
        this.failedPosters.add(url);
        if (this.poster === img) img.removeAttribute("src");
        this._renderPoster();
      };
      img.setAttribute("src", url);
    } else if (load && !usable) img.removeAttribute("src");
    const shown = usable && !!img.getAttribute("src") && !stage.classList.contains("video-ready");
    stage.classList.toggle("has-poster", shown);
  }

  _renderCaption() {
    const c = this.caption;
    const t = this.track;
    if (!c || !t) return;
    clear(c);
    c.appendChild(el("strong", {}, t.title || "Untitled"));
    if (t.artist || t.album) c.appendChild(el("span", {}, t.artist || t.album));
  }

  // Sets the subtitle overlay's position, scale and colour from the stored
  // video preferences (only when they changed, unless forced).
  applySubtitleStyle(force = false) {
    const node = this.subtitles;
    if (!node || !this.node) return;
    const style = subtitleStyle(readVideoPrefs(this.storage));
    const key = JSON.stringify(style);
    if (!force && key === this._subtitleStyle) return;
    this._subtitleStyle = key;
    for (const [k, v] of Object.entries(style)) node.style.setProperty(k, v);
  }

  // --- controls ---

  _clearTimer(name) {
    if (this[name]) this.t._clearTimeout(this[name]);
    this[name] = null;
  }

  _playing() {
    try {
      return !!this.t.player.state().playing;
    } catch {
      return false;
    }
  }

  // Shows the controls; while playing they hide again after a while.
  showControls(rearm = true) {
    const body = this.doc && this.doc.body;
    if (body) body.classList.remove("video-controls-hidden");
    this._clearTimer("_hideTimer");
    if (rearm) this._armHide();
  }

  _armHide() {
    if (!this.node) return;
    this._clearTimer("_hideTimer");
    this._hideTimer = this.t._setTimeout(() => {
      this._hideTimer = null;
      if (this.node && this._playing() && this.doc && this.doc.body) this.doc.body.classList.add("video-controls-hidden");
    }, CONTROLS_HIDE_MS);
  }

  _onChrome(ev) {
    return !!closestOf(ev && ev.target, ".video-chrome");
  }

  // A click toggles play once it is clear that no double click follows.
  _click(ev) {
    if (this._onChrome(ev)) return;
    if (this._clickTimer) {
      this._clearTimer("_clickTimer");
      return;
    }
    this._clickTimer = this.t._setTimeout(() => {
      this._clickTimer = null;
      this.t.togglePlayPause();
    }, SINGLE_CLICK_MS);
  }

  _dblclick(ev) {
    if (this._onChrome(ev)) return;
    this._clearTimer("_clickTimer");
    this.toggleFullscreen();
  }

  _key(ev) {
    if (!this.node) return;
    const action = videoKeyAction(ev);
    if (!action) return;
    const t = this.t;
    const run = {
      toggle: () => t.togglePlayPause(),
      back: () => t.seekBy(-VIDEO_SEEK_STEP_SEC),
      forward: () => t.seekBy(VIDEO_SEEK_STEP_SEC),
      louder: () => t.volumeBy(VIDEO_VOLUME_STEP),
      quieter: () => t.volumeBy(-VIDEO_VOLUME_STEP),
      fullscreen: () => t.toggleVideoFullscreen(),
      mute: () => t.toggleMute(),
      escape: () => t.exitFullscreenOrMinimize(),
    }[action];
    if (typeof ev.preventDefault === "function") ev.preventDefault();
    run();
  }

  // Clicking empty space of the bar reopens the overlay of a playing video.
  _barClick(ev) {
    if (this.node || !this.track) return;
    const target = ev && ev.target;
    if (closestOf(target, "button, input, select, a, details, summary, label, video, [role=slider]")) return;
    const current = this.t.current;
    if (current && String(current.id) === String(this.track.id)) this.open(current);
  }

  // --- full screen ---

  // Leaves full screen when the page is in it, else puts the stage in full
  // screen (opening the overlay first). Answers false without a video.
  toggleFullscreen() {
    const doc = this.doc;
    if (fullscreenElement(doc)) {
      exitFullscreen(doc);
      return true;
    }
    if (!this.track) return false;
    if (!this.node) this.open(this.t.current || this.track);
    if (!this.stage) return false;
    requestFullscreenOn(this.stage);
    return true;
  }

  _renderFullscreen() {
    const b = this.fullscreenButton;
    if (!b || !this.node) return;
    const on = !!fullscreenElement(this.doc);
    const label = on ? "Exit full screen" : "Full screen";
    b.setAttribute("aria-label", label);
    b.setAttribute("title", label);
    b.setAttribute("aria-pressed", on ? "true" : "false");
  }
}
