// The transport's video session over a fake player, a fake document and a
// virtual clock: track lists, remembered stream choices, stream switches
// with their failure restore, subtitle loading and drawing.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { MemoryStorage, installFakeDocument } from "./fake-dom.mjs";
import { VirtualClock, deferred, settle } from "./virtual-clock.mjs";
import { VIDEO_ITEM_STREAMS_KEY, VIDEO_PREFS_KEY } from "../../../web/player/video-prefs.js";
import { VideoSession } from "../../../web/player/video-session.js";

const FILM = { id: "film-1", fileId: "file-1", video: true, ext: "mp4" };
const OTHER = { id: "film-2", fileId: "file-2", video: true, ext: "mkv" };

const LISTS = {
  audio: [
    { id: "1", ordinal: 0, index: 1, codec: "aac", language: "eng", channels: 2, source: "embedded" },
    { id: "2", ordinal: 1, index: 2, codec: "aac", language: "fre", channels: 2, source: "embedded" },
  ],
  subtitles: [
    { id: "sidecar-sub-0", ordinal: 0, index: 0, codec: "subrip", language: "eng", external: true, source: "sidecar", textUrl: "/subtitles/film-1/sidecar-sub-0.vtt" },
    { id: "4", ordinal: 1, index: 4, codec: "hdmv_pgs_subtitle", language: "eng", bitmap: true, source: "embedded" },
    { id: "5", ordinal: 2, index: 5, codec: "subrip", language: "ger", source: "embedded" },
  ],
};

const VTT = "WEBVTT\n\n00:01.000 --> 00:03.000\nFirst <b>line</b>\n\n00:05.000 --> 00:06.000\nSecond\n";

class FakePlayer extends EventTarget {
  constructor() {
    super();
    this.mode = "video";
    this.position = 0;
    this.videoPrefs = {};
    this.reloads = [];
    this.reloadResult = () => Promise.resolve();
    this.sinks = [];
    this.sinkResult = () => Promise.resolve(true);
    this.videoEl = { setSinkId() {} };
    this.activePlan = null;
  }
  state() { return { position: this.position }; }
  setVideoPrefs(p) { this.videoPrefs = { ...this.videoPrefs, ...p }; }
  reloadVideoWithPrefs(p) {
    this.setVideoPrefs(p);
    this.reloads.push({ ...p });
    return this.reloadResult(p);
  }
  setVideoSinkId(id) {
    this.sinks.push(id);
    return this.sinkResult(id);
  }
  at(seconds) {
    this.position = seconds;
    this.dispatchEvent(new Event("progress"));
  }
}

let doc;
let clock;
let storage;
let player;
let notes;
let calls;
let answers;
let fetched;
let transport;

// A session over a fresh storage unless `keep` is set.
function session(api, keep = false) {
  if (!keep) {
    storage = new MemoryStorage();
    transport.storage = storage;
  }
  return new VideoSession(transport, {
    api: api || { videoTracks: async (id, fileId) => { calls.push([id, fileId]); return structuredClone(LISTS); } },
    fetch: async (url) => {
      fetched.push(url);
      const next = (answers[url] || []).shift() || { status: 404, body: "" };
      return { ok: next.status >= 200 && next.status < 300, status: next.status, text: async () => next.body };
    },
    playbackURL: (u) => "http://server" + u,
    scheduler: clock.scheduler,
    mediaDevices: null,
  });
}

const stored = () => JSON.parse(storage.getItem(VIDEO_PREFS_KEY));
const remembered = () => JSON.parse(storage.getItem(VIDEO_ITEM_STREAMS_KEY) || "{}");

beforeEach(() => {
  doc = installFakeDocument();
  clock = new VirtualClock();
  storage = new MemoryStorage();
  player = new FakePlayer();
  notes = [];
  calls = [];
  answers = {};
  fetched = [];
  transport = { player, storage, notify: (m) => notes.push(m), current: FILM };
});

describe("video track lists", () => {
  it("load once per entity and file, concurrent callers sharing the request", async () => {
    const s = session();
    const [a, b] = await Promise.all([s.loadTracks(FILM), s.loadTracks(FILM)]);
    assert.equal(a, b);
    await s.loadTracks(FILM);
    assert.deepEqual(calls, [["film-1", "file-1"]]);
    assert.equal(s.tracks.key, "film-1:file-1");
    assert.equal(s.audioTracks().length, 2);
    await s.start(OTHER);
    assert.deepEqual(calls.at(-1), ["film-2", "file-2"]);
    assert.equal(s.tracks.id, "film-2");
  });

  it("a failure leaves empty lists with its message, and the next caller asks again", async () => {
    const cases = [
      [() => Promise.reject(new Error("file is currently unreachable")), "file is currently unreachable"],
      [() => Promise.reject(new Error("")), "Could not load video tracks."],
      [() => { throw new TypeError(""); }, "Could not load video tracks."],
      [() => Promise.resolve({ ...LISTS, sidecarError: "sidecar unreadable" }), "sidecar unreadable"],
    ];
    for (const [answer, message] of cases) {
      let n = 0;
      const s = session({ videoTracks: () => { n += 1; return answer(); } });
      const info = await s.loadTracks(FILM);
      assert.equal(info.error, message);
      assert.equal(info.loaded, true);
      assert.equal(info.loading, false);
      await s.loadTracks(FILM);
      const failed = message !== "sidecar unreadable";
      assert.equal(n, failed ? 2 : 1, message);
      if (failed) assert.deepEqual([info.audio, info.subtitles], [[], []]);
    }
  });

  it("widen the audio list to the source streams of the active plan", async () => {
    const s = session({ videoTracks: async () => ({ audio: [LISTS.audio[0]], subtitles: [] }) });
    await s.loadTracks(FILM);
    player.activePlan = {
      selection: { audioStreamIndex: 2 },
      source: { streams: [{ index: 0, type: "video" }, { index: 1, type: "audio", language: "eng" }, { index: 2, type: "audio", language: "fre" }] },
    };
    assert.deepEqual(s.audioTracks().map((t) => t.language), ["eng", "fre"]);
    // Without an own choice, the stream the plan selected is shown.
    assert.equal(s.selectedAudio(), "2");
    player.activePlan = null;
    assert.equal(s.selectedAudio(), "1");
  });
});

describe("remembered stream choices", () => {
  it("are restored at start, before and after the lists, and passed to the player", async () => {
    storage.setItem(VIDEO_ITEM_STREAMS_KEY, JSON.stringify({
      "film-1": { audio: { value: "7", language: "fre", title: "", codec: "aac" }, subtitles: { value: "off", language: "", title: "", codec: "" } },
    }));
    const gate = deferred();
    const s = session({ videoTracks: () => gate.promise }, true);
    const started = s.start(FILM);
    // No lists yet: the stored value as it is.
    assert.equal(player.videoPrefs.audio, "7");
    gate.resolve(structuredClone(LISTS));
    await started;
    // Index 7 is gone; the only French track takes its place.
    assert.equal(player.videoPrefs.audio, "2");
    assert.equal(s.prefs.audio, "2");
  });

  it("belong to one film, and the stored global preferences never hold them", async () => {
    const s = session();
    await s.start(FILM);
    assert.equal(await s.chooseAudio("2"), true);
    assert.deepEqual(player.reloads.map((p) => p.audio), ["2"]);
    assert.equal(remembered()["film-1"].audio.language, "fre");
    s.setPref("subtitleSize", 120);
    assert.deepEqual([stored().audio, stored().subtitles, stored().subtitleStreamIndex, stored().subtitleSize], ["", "off", null, 120]);

    transport.current = OTHER;
    await s.start(OTHER);
    assert.equal(player.videoPrefs.audio, "");
    transport.current = FILM;
    await s.start(FILM);
    assert.equal(player.videoPrefs.audio, "2");
    assert.equal(s.prefs.subtitleSize, 120);
  });
});

describe("stream switches", () => {
  it("a failed audio switch returns to the previous stream and shows the error", async () => {
    const cases = [[new Error("transcoder refused"), "transcoder refused"], [new Error(""), "Could not switch playback stream."]];
    for (const [error, message] of cases) {
      player.reloads = [];
      notes = [];
      const s = session();
      await s.start(FILM);
      player.reloadResult = (p) => (p.audio === "2" ? Promise.reject(error) : Promise.resolve());
      assert.equal(await s.chooseAudio("2"), false);
      assert.deepEqual(player.reloads.map((p) => p.audio), ["2", ""]);
      assert.equal(s.prefs.audio, "");
      assert.deepEqual(notes, [message]);
      assert.equal(remembered()["film-1"], undefined);
      player.reloadResult = () => Promise.resolve();
    }
  });

  it("a bitmap subtitle is burned in by restarting; a text one after it restarts without; a text one first only loads", async () => {
    answers["http://server/subtitles/film-1/sidecar-sub-0.vtt"] = [{ status: 200, body: VTT }, { status: 200, body: VTT }];
    const s = session();
    await s.start(FILM);
    s.setPref("subtitleSize", 110);
    await s.chooseSubtitles("sidecar-sub-0");
    assert.deepEqual(player.reloads, []);
    assert.equal(s.cues.length, 2);

    await s.chooseSubtitles("4");
    assert.deepEqual(player.reloads.map((p) => p.subtitleStreamIndex), [4]);
    assert.deepEqual(s.cues, []);
    assert.equal(remembered()["film-1"].subtitles.value, "4");

    await s.chooseSubtitles("sidecar-sub-0");
    assert.deepEqual(player.reloads.map((p) => p.subtitleStreamIndex), [4, null]);
    assert.equal(s.cues.length, 2);
    assert.equal(remembered()["film-1"].subtitles.value, "sidecar-sub-0");
    assert.equal(stored().subtitles, "off");
  });

  it("a failing output device falls back to the default and says so", async () => {
    const s = session();
    await s.start(FILM);
    player.sinkResult = (id) => (id ? Promise.reject(new Error("NotFoundError")) : Promise.resolve(true));
    assert.equal(await s.chooseSink("dev-9"), false);
    assert.deepEqual(player.sinks, ["dev-9", ""]);
    assert.equal(stored().sinkId, "");
    assert.deepEqual(notes, ["Could not switch audio device."]);
  });
});

describe("subtitle text", () => {
  it("takes its address from the track, else the subtitle route", async () => {
    const cases = [
      ["sidecar-sub-0", "http://server/subtitles/film-1/sidecar-sub-0.vtt"],
      ["5", "http://server/subtitles/film-1/5.vtt"],
    ];
    for (const [id, url] of cases) {
      fetched = [];
      answers[url] = [{ status: 200, body: VTT }];
      const s = session();
      await s.start(FILM);
      await s.chooseSubtitles(id);
      assert.deepEqual(fetched, [url]);
    }
  });

  it("tries twice, 1500 ms apart; a non-2xx answer or a text without cues is a failure", async () => {
    const url = "http://server/subtitles/film-1/5.vtt";
    const cases = [
      [[{ status: 404, body: "" }, { status: 200, body: VTT }], 2, []],
      [[{ status: 200, body: "WEBVTT\n" }, { status: 500, body: "" }], 0, ["Could not load subtitles."]],
    ];
    for (const [replies, cueCount, messages] of cases) {
      notes = [];
      fetched = [];
      answers[url] = [...replies];
      const s = session();
      await s.start(FILM);
      const overlay = doc.createElement("div");
      s.attachOverlay(overlay);
      const loading = s.chooseSubtitles("5");
      await settle();
      assert.equal(fetched.length, 1);
      await clock.advance(1499);
      assert.equal(fetched.length, 1);
      await clock.advance(1);
      await loading;
      assert.equal(fetched.length, 2);
      assert.equal(s.cues.length, cueCount);
      assert.deepEqual(notes, messages);
      assert.equal(overlay.querySelector(".video-subtitle-cue").textContent, "");
    }
  });

  it("a newer load cancels an older one", async () => {
    const url = "http://server/subtitles/film-1/5.vtt";
    answers[url] = [{ status: 404, body: "" }];
    answers["http://server/subtitles/film-1/sidecar-sub-0.vtt"] = [{ status: 200, body: VTT }];
    const s = session();
    await s.start(FILM);
    const first = s.chooseSubtitles("5");
    await settle();
    await s.chooseSubtitles("sidecar-sub-0");
    await clock.advance(1500);
    await first;
    assert.deepEqual(fetched, [url, "http://server/subtitles/film-1/sidecar-sub-0.vtt"]);
    assert.equal(s.cues.length, 2);
    assert.deepEqual(notes, []);
  });
});

describe("subtitle drawing", () => {
  async function drawn(prefs) {
    answers["http://server/subtitles/film-1/sidecar-sub-0.vtt"] = [{ status: 200, body: VTT }];
    const s = session();
    await s.start(FILM);
    for (const [k, v] of Object.entries(prefs)) s.setPref(k, v);
    const overlay = doc.createElement("div");
    s.attachOverlay(overlay);
    await s.chooseSubtitles("sidecar-sub-0");
    return { s, overlay, cue: () => overlay.querySelector(".video-subtitle-cue") };
  }

  it("shows the cues at the player's position less the offset, with auto sync trying ±0.18 s", async () => {
    const cases = [
      [{}, 1, "First line"], [{}, 2.99, "First line"], [{}, 3, ""], [{}, 0.9, ""],
      [{ subtitleOffset: 1 }, 1.5, ""], [{ subtitleOffset: 1 }, 3.5, "First line"],
      [{ subtitleOffset: -1 }, 0.2, "First line"],
      [{ autoSyncSubtitles: true }, 0.85, "First line"], [{ autoSyncSubtitles: true }, 3.1, "First line"],
      [{ autoSyncSubtitles: true }, 3.3, ""], [{}, 5.5, "Second"],
    ];
    for (const [prefs, at, want] of cases) {
      const { cue } = await drawn(prefs);
      player.at(at);
      assert.equal(cue().textContent, want, `${JSON.stringify(prefs)} at ${at}`);
      assert.equal(cue().hasAttribute("hidden"), want === "");
    }
  });

  it("changes the overlay only when the text changes, unless forced; its looks follow the preferences", async () => {
    const { s, overlay, cue } = await drawn({ subtitlePosition: 60, subtitleSize: 150, subtitleColor: "#FFD84D" });
    player.at(1.5);
    const node = cue();
    node.textContent = "marker";
    player.at(1.6);
    assert.equal(cue().textContent, "marker");
    s.redraw(true);
    assert.equal(cue().textContent, "First line");
    assert.equal(overlay.querySelectorAll(".video-subtitle-cue").length, 1);
    assert.equal(cue(), node);
    assert.deepEqual(["--subtitle-position", "--subtitle-scale", "--subtitle-color"].map((k) => overlay.style.getPropertyValue(k)),
      ["60%", "1.5", "#ffd84d"]);
    s.clear();
    assert.equal(cue().textContent, "");
    s.attachOverlay(null);
    player.at(1.7);
  });
});
