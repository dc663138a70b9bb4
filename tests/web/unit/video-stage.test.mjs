// The transport overlay's video mode against a fake DOM, a player with a
// video element and a virtual clock: the stage and its poster, mounting and
// re-binding the element, the session hooks, minimise and reopen from the
// bar, the controls' hiding, click and double click, the keys, full screen
// with its fallbacks and refusals, and stopping.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const { Transport } = await import("../../../web/player/transport.js");
const { CONTROLS_HIDE_MS, SINGLE_CLICK_MS, subtitleStyle, videoKeyAction } = await import("../../../web/player/video-stage.js");

// A player that plays at once on a fake video element; stop() replaces the
// element as the real player does.
class VideoPlayer extends EventTarget {
  constructor(doc) {
    super();
    this.doc = doc;
    this.calls = [];
    this.track = null;
    this.position = 0;
    this.playing = false;
    this.volume = 0.9;
    this.prefs = null;
    this.videoEl = this._element();
  }
  _element() {
    const v = this.doc.createElement("video");
    v.readyState = 0;
    v.controls = true;
    v.setAttribute("controls", "");
    return v;
  }
  emitOn(target, type) {
    target.dispatchEvent({ type });
  }
  async play(track, start = 0) {
    this.calls.push(`play ${track.id}@${start}`);
    this.track = track;
    this.playing = true;
    this.position = start;
  }
  stop() {
    this.calls.push("stop");
    this.track = null;
    this.playing = false;
    this.videoEl = this._element();
    this.dispatchEvent(new CustomEvent("videoelementchange", { detail: { element: this.videoEl } }));
  }
  setVideoPrefs(p) {
    this.prefs = p;
  }
  toggle() {
    this.playing = !this.playing;
    this.calls.push("toggle");
  }
  seek(s) {
    this.position = s;
    this.calls.push("seek " + s);
  }
  setVolume(v) {
    this.volume = v;
    this.calls.push("volume " + Math.round(v * 100) / 100);
  }
  state() {
    return { position: this.position, duration: this.track ? 100 : 0, playing: this.playing, mode: this.track ? "video" : "" };
  }
  interruptTransitions() {}
  primeForPlayback() {}
  prebufferQueue() {}
  setPrebufferAhead() {}
}

// Records the hooks the transport calls; start() settles when told to.
function recordingSession() {
  const log = [];
  let release;
  const session = {
    log,
    overlay: undefined,
    gate: null,
    start(track) {
      log.push("start " + track.id);
      if (!session.gate) return undefined;
      return new Promise((resolve) => {
        release = resolve;
      });
    },
    release: () => release && release(),
    attachOverlay(el) {
      session.overlay = el;
      log.push(el ? "attach" : "detach");
    },
    redraw(force) {
      log.push("redraw " + force);
    },
    clear() {
      log.push("clear");
    },
  };
  return session;
}

let doc;
beforeEach(() => {
  doc = installFakeDocument();
  const listeners = new Map();
  doc.addEventListener = (type, fn) => listeners.set(type, [...(listeners.get(type) || []), fn]);
  doc.removeEventListener = (type, fn) => listeners.set(type, (listeners.get(type) || []).filter((f) => f !== fn));
  doc.dispatch = (ev) => {
    for (const fn of listeners.get(ev.type) || []) fn(ev);
  };
  doc.listenerCount = (type) => (listeners.get(type) || []).length;
  globalThis.localStorage = new MemoryStorage();
});

function rig({ prefs, gate = false, realSession = false } = {}) {
  const clock = new VirtualClock(1000);
  const player = new VideoPlayer(doc);
  const storage = new MemoryStorage(prefs ? { "quorvex.videoPlaybackPrefs": JSON.stringify(prefs) } : {});
  const root = doc.createElement("footer");
  root.setAttribute("id", "transport");
  doc.body.appendChild(root);
  const transport = new Transport({
    root,
    player,
    api: { recordPlayEvent: async () => {}, videoTracks: async () => ({ audio: [], subtitles: [] }) },
    scheduler: clock.scheduler,
    notify: () => {},
    storage,
  });
  const session = realSession ? transport.videoSession : Object.assign(recordingSession(), { gate });
  transport.videoSession = session;
  return { clock, player, transport, session, root, storage };
}

const film = (id = "f1", extra = {}) => ({ id, title: "Film " + id, video: true, entityType: "movies.movie", ext: "mp4", artworkURL: "/artwork/" + id, ...extra });
const stageNode = () => doc.querySelector(".video-stage");
const key = (k, extra = {}) => ({ type: "keydown", key: k, target: doc.body, preventDefault() {}, ...extra });

async function playing(r, track = film()) {
  r.transport.playTrack(track);
  await r.clock.advance(0);
  return track;
}

describe("the video stage", () => {
  it("opens on a video start with the element mounted, its native controls off, and the session hooked", async () => {
    const r = rig({ prefs: { subtitleColor: "#FFD84D", subtitlePosition: 60, subtitleSize: 150 } });
    const video = r.player.videoEl;
    await playing(r);
    const stage = stageNode();
    assert.ok(stage, "the stage is shown");
    assert.equal(doc.getElementById("viz-overlay").querySelector(".video-stage"), stage);
    assert.equal(video.parentNode, stage);
    assert.equal(video.controls, false);
    assert.equal(video.hasAttribute("controls"), false);
    assert.ok(doc.body.classList.contains("video-overlay-open"));
    assert.ok(!doc.body.classList.contains("visualizer-overlay-open"));
    assert.ok(r.root.classList.contains("video-open"));
    const buttons = [".video-minimize", ".video-fullscreen", ".video-close"].map((c) => stage.querySelector(c));
    assert.deepEqual(buttons.map((b) => [b.getAttribute("aria-label"), b.textContent]), [["Minimise", "⌄"], ["Full screen", ""], ["Close video", "✕"]]);
    assert.ok(buttons[1].querySelector(".video-fullscreen-icon"), "the full-screen sign is drawn, not a glyph");

    const overlay = r.session.overlay;
    assert.ok(overlay.classList.contains("video-subtitle-overlay"));
    assert.equal(overlay.querySelectorAll(".video-subtitle-cue").length, 1);
    assert.deepEqual(
      ["--subtitle-position", "--subtitle-scale", "--subtitle-color"].map((k) => overlay.style.getPropertyValue(k)),
      ["60%", "1.5", "#ffd84d"],
    );
    assert.deepEqual(r.session.log.slice(0, 2), ["attach", "start f1"]);

    for (const [type, want] of [["timeupdate", "redraw false"], ["seeked", "redraw true"], ["loadedmetadata", "redraw true"]]) {
      r.session.log.length = 0;
      video.dispatchEvent({ type });
      assert.deepEqual(r.session.log, [want], type);
    }
  });

  it("gives the transport's own session the stage's subtitle overlay, and takes it back on stop", async () => {
    const r = rig({ realSession: true });
    await playing(r);
    assert.deepEqual(r.player.calls, ["play f1@0"]);
    assert.equal(r.session.overlay, stageNode().querySelector(".video-subtitle-overlay"));
    r.transport.stop();
    assert.equal(r.session.overlay, null);
  });

  it("waits for the session's start before playing", async () => {
    const r = rig({ gate: true });
    r.transport.playTrack(film());
    await r.clock.advance(0);
    assert.deepEqual(r.player.calls, [], "not before the track lists");
    r.session.release();
    await r.clock.advance(0);
    assert.deepEqual(r.player.calls, ["play f1@0"]);
  });

  it("shows the poster until the video has data and never asks again for one that failed", async () => {
    const r = rig();
    const video = r.player.videoEl;
    await playing(r);
    const stage = stageNode();
    const poster = stage.querySelector(".video-poster");
    assert.equal(poster.getAttribute("src"), "/artwork/f1");
    const state = () => [stage.classList.contains("has-poster"), stage.classList.contains("video-ready")];
    const steps = [
      [null, [true, false]],
      ["loadeddata", [false, true]],
      ["loadstart", [true, false]],
      ["canplay", [false, true]],
      ["emptied", [true, false]],
      ["playing", [false, true]],
    ];
    for (const [type, want] of steps) {
      if (type) video.dispatchEvent({ type });
      assert.deepEqual(state(), want, String(type));
    }
    video.dispatchEvent({ type: "emptied" });
    poster.onerror();
    assert.deepEqual(state(), [false, false], "a failed poster is not shown");
    r.transport.stop();
    await playing(r);
    const again = stageNode().querySelector(".video-poster");
    assert.equal(again.getAttribute("src"), null, "the failed address is not tried again");
    assert.ok(!stageNode().classList.contains("has-poster"));
    await playing(r, film("f2"));
    assert.equal(stageNode().querySelector(".video-poster").getAttribute("src"), "/artwork/f2");
  });

  it("minimises into the bar's artwork tile and reopens on a click on empty bar space", async () => {
    const r = rig();
    const video = r.player.videoEl;
    await playing(r);
    doc.body.classList.add("video-controls-hidden");
    stageNode().querySelector(".video-minimize").click();
    assert.equal(doc.getElementById("viz-overlay"), null);
    assert.ok(!doc.body.classList.contains("video-overlay-open"));
    assert.ok(!doc.body.classList.contains("video-controls-hidden"));
    assert.ok(!r.root.classList.contains("video-open"));
    assert.equal(r.session.overlay, null, "the overlay element is taken back");
    const art = r.transport.ui.art;
    assert.equal(video.parentNode, art, "the live video shows in the bar");
    assert.ok(art.classList.contains("has-video"));
    assert.equal(r.player.calls.includes("stop"), false, "minimising keeps playing");

    const bar = r.transport.ui.bar;
    bar.dispatchEvent({ type: "click", target: r.transport.ui.next });
    assert.equal(stageNode(), null, "a click on a control does not reopen");
    bar.dispatchEvent({ type: "click", target: bar });
    assert.ok(stageNode(), "empty bar space reopens");
    assert.equal(video.parentNode, stageNode());
    assert.ok(!art.classList.contains("has-video"));
    assert.equal(r.session.overlay, stageNode().querySelector(".video-subtitle-overlay"));
    assert.equal(r.transport.toggleOverlay(), true);
    assert.equal(stageNode(), null, "toggleOverlay minimises");
  });

  it("hides the controls 3000 ms after a mouse move while playing, not while paused", async () => {
    const r = rig();
    await playing(r);
    const overlay = doc.getElementById("viz-overlay");
    const hidden = () => doc.body.classList.contains("video-controls-hidden");
    overlay.onmousemove();
    await r.clock.advance(CONTROLS_HIDE_MS - 1);
    assert.equal(hidden(), false);
    await r.clock.advance(1);
    assert.equal(hidden(), true);
    overlay.onmousemove();
    assert.equal(hidden(), false, "a mouse move shows them");
    r.player.playing = false;
    await r.clock.advance(CONTROLS_HIDE_MS * 2);
    assert.equal(hidden(), false, "paused: they stay");
  });

  it("toggles play 190 ms after a click; a double click toggles full screen instead", async () => {
    const r = rig();
    await playing(r);
    const stage = stageNode();
    const requests = [];
    stage.requestFullscreen = async () => requests.push("stage");
    const toggles = () => r.player.calls.filter((c) => c === "toggle").length;

    stage.click(r.player.videoEl);
    await r.clock.advance(SINGLE_CLICK_MS - 1);
    assert.equal(toggles(), 0);
    await r.clock.advance(1);
    assert.equal(toggles(), 1);

    stage.click(r.player.videoEl);
    stage.click(r.player.videoEl);
    stage.ondblclick({ target: r.player.videoEl });
    await r.clock.advance(SINGLE_CLICK_MS * 2);
    assert.equal(toggles(), 1, "a double click does not toggle play");
    assert.deepEqual(requests, ["stage"]);

    stage.querySelector(".video-fullscreen").click();
    assert.deepEqual(requests, ["stage", "stage"], "the button asks for full screen");
    await r.clock.advance(SINGLE_CLICK_MS * 2);
    assert.equal(toggles(), 1, "a click on the controls is not a play toggle");
  });

  it("answers the video keys outside text fields and without modifiers", async () => {
    const r = rig();
    await playing(r);
    r.player.position = 50;
    const stage = stageNode();
    let fullscreen = 0;
    stage.requestFullscreen = async () => {
      fullscreen += 1;
    };
    const cases = [
      [" ", "toggle"],
      ["ArrowLeft", "seek 40"],
      ["ArrowRight", "seek 50"],
      ["ArrowUp", "volume 0.95"],
      ["ArrowDown", "volume 0.9"],
      ["m", "volume 0"],
      ["m", "volume 0.9"],
    ];
    for (const [k, want] of cases) {
      r.player.calls.length = 0;
      doc.dispatch(key(k));
      assert.deepEqual(r.player.calls, [want], k);
    }
    r.player.calls.length = 0;
    doc.dispatch(key("ArrowLeft", { target: doc.createElement("input") }));
    doc.dispatch(key("ArrowLeft", { ctrlKey: true }));
    assert.deepEqual(r.player.calls, [], "fields and modifiers are left alone");
    doc.dispatch(key("f"));
    assert.equal(fullscreen, 1);
    doc.dispatch(key("Escape"));
    assert.equal(stageNode(), null, "Escape minimises when not in full screen");
    r.player.calls.length = 0;
    doc.dispatch(key("ArrowLeft"));
    assert.deepEqual(r.player.calls, [], "keys belong to the open overlay only");
  });

  it("Escape and the full-screen toggle leave document full screen through a vendor fallback", async () => {
    const r = rig();
    await playing(r);
    const exits = [];
    doc.webkitFullscreenElement = stageNode();
    doc.webkitExitFullscreen = () => exits.push("webkit");
    doc.dispatch(key("Escape"));
    assert.deepEqual(exits, ["webkit"]);
    assert.ok(stageNode(), "leaving full screen keeps the overlay");
    assert.equal(r.transport.toggleVideoFullscreen(), true);
    assert.deepEqual(exits, ["webkit", "webkit"]);
  });

  it("asks for full screen on the stage through vendor fallbacks and ignores refusals", async () => {
    const refusals = [
      ["a rejected request", { requestFullscreen: () => Promise.reject(new Error("denied")) }],
      ["a thrown refusal", { requestFullscreen: () => { throw new Error("not allowed"); } }],
      ["only the prefixed form", { webkitRequestFullscreen: () => undefined }],
      ["no full screen at all", {}],
    ];
    for (const [name, methods] of refusals) {
      doc = installFakeDocument();
      doc.addEventListener = () => {};
      doc.removeEventListener = () => {};
      const r = rig();
      await playing(r);
      r.transport.toggleOverlay(false);
      const calls = [];
      const real = doc.createElement;
      // The stage is rebuilt on reopening: give it the methods of the case.
      doc.createElement = (tag) => {
        const node = real.call(doc, tag);
        for (const [m, fn] of Object.entries(methods)) node[m] = (...a) => (calls.push(m), fn(...a));
        return node;
      };
      assert.equal(r.transport.toggleVideoFullscreen(), true, name);
      doc.createElement = real;
      await r.clock.advance(0);
      assert.ok(stageNode(), name + ": the overlay opened for it");
      assert.deepEqual(calls, Object.keys(methods), name);
    }
  });

  it("follows the player's new element and unmounts on stop", async () => {
    const r = rig();
    const first = r.player.videoEl;
    await playing(r);
    r.player.stop();
    const second = r.player.videoEl;
    assert.notEqual(second, first);
    assert.equal(first.parentNode, null, "the old element leaves the stage");
    assert.equal(second.parentNode, stageNode(), "the new one takes its place");
    assert.equal(second.controls, false);
    r.session.log.length = 0;
    first.dispatchEvent({ type: "timeupdate" });
    second.dispatchEvent({ type: "timeupdate" });
    assert.deepEqual(r.session.log, ["redraw false"], "only the current element is listened to");

    await playing(r);
    const video = r.player.videoEl;
    r.session.log.length = 0;
    r.transport.stop();
    assert.equal(doc.getElementById("viz-overlay"), null);
    assert.equal(video.parentNode, null, "the element leaves the page");
    assert.equal(r.player.videoEl.parentNode, null);
    assert.ok(!doc.body.classList.contains("video-overlay-open"));
    assert.ok(!r.root.classList.contains("video-open"));
    assert.deepEqual(r.session.log, ["detach", "clear"]);
    assert.equal(doc.listenerCount("keydown"), 0, "the keys are let go");
  });

  it("the close button stops playback; an audio start takes the video away", async () => {
    const r = rig();
    await playing(r);
    stageNode().querySelector(".video-close").click();
    assert.equal(r.transport.current, null);
    assert.equal(stageNode(), null);

    await playing(r);
    const video = r.player.videoEl;
    r.transport.playTrack({ id: "song", title: "Song" });
    await r.clock.advance(0);
    assert.equal(stageNode(), null);
    assert.equal(video.parentNode, null);
    assert.equal(r.session.log.at(-1), "clear");
  });

  it("at a video's end plays the next one only with auto play on", async () => {
    for (const [prefs, want] of [[{}, "f2"], [{ autoPlay: false }, null]]) {
      doc = installFakeDocument();
      const r = rig({ prefs });
      r.transport.playQueue([film("f1"), film("f2")], 0);
      await r.clock.advance(0);
      r.player.dispatchEvent(new CustomEvent("ended", { detail: { trackId: "f1" } }));
      await r.clock.advance(0);
      assert.equal(r.transport.current ? r.transport.current.id : null, want, JSON.stringify(prefs));
    }
  });
});

describe("video keys and subtitle style", () => {
  it("maps keys to actions outside fields, dialogs and pressed buttons", () => {
    const d = installFakeDocument();
    const button = d.createElement("button");
    const dialog = d.createElement("div");
    dialog.setAttribute("aria-modal", "true");
    const inDialog = d.createElement("span");
    dialog.appendChild(inDialog);
    const stageEl = d.createElement("div");
    stageEl.className = "video-stage";
    const stageButton = d.createElement("button");
    stageEl.appendChild(stageButton);
    const select = d.createElement("select");
    const cases = [
      [{ key: " " }, "toggle"],
      [{ key: "ArrowLeft" }, "back"],
      [{ key: "ArrowRight" }, "forward"],
      [{ key: "ArrowUp" }, "louder"],
      [{ key: "ArrowDown" }, "quieter"],
      [{ key: "f" }, "fullscreen"],
      [{ key: "F" }, "fullscreen"],
      [{ key: "m" }, "mute"],
      [{ key: "Escape" }, "escape"],
      [{ key: "x" }, ""],
      [{ key: "f", metaKey: true }, ""],
      [{ key: "m", altKey: true }, ""],
      [{ key: "ArrowUp", shiftKey: true }, ""],
      [{ key: "ArrowLeft", defaultPrevented: true }, ""],
      [{ key: "ArrowUp", target: select }, ""],
      [{ key: "m", target: { tagName: "DIV", isContentEditable: true } }, ""],
      [{ key: "Escape", target: inDialog }, ""],
      [{ key: " ", target: button }, ""],
      [{ key: "ArrowLeft", target: button }, "back"],
      [{ key: " ", target: stageButton }, "toggle"],
      [{ key: "f", target: stageButton }, "fullscreen"],
    ];
    for (const [ev, want] of cases) assert.equal(videoKeyAction({ target: d.body, ...ev }), want, JSON.stringify({ ...ev, target: ev.target && ev.target.tagName }));
  });

  it("turns the preferences into the overlay's custom properties", () => {
    assert.deepEqual(subtitleStyle({ subtitlePosition: 52, subtitleSize: 75, subtitleColor: "#7edcff" }), {
      "--subtitle-position": "52%", "--subtitle-scale": "0.75", "--subtitle-color": "#7edcff",
    });
    assert.deepEqual(subtitleStyle({}), { "--subtitle-position": "82%", "--subtitle-scale": "1", "--subtitle-color": "#ffffff" });
  });
});
