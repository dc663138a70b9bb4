// The audio playback settings dialog over a fake document and a player
// stand-in that keeps its preferences with the real normalisers.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { MemoryStorage, installFakeDocument } from "./fake-dom.mjs";
import {
  bandGainPrefs, defaultDSPPrefs, defaultLoudnessPrefs, levelingState, mergeDSPPrefs, normalizeLoudnessPrefs, presetPrefs,
} from "../../../web/player/player-levels.js";
import { defaultTransitionPrefs, normalizeTransitionPrefs } from "../../../web/player/player-transitions.js";
import { formatDb, formatPrebuffer, formatSignedDb, levelingNote, openPlaybackSettings } from "../../../web/player/playback-settings.js";
import { THEME_KEY, VIDEO_PREFS_KEY } from "../../../web/player/video-prefs.js";
import { VideoSession } from "../../../web/player/video-session.js";
import { settle } from "./virtual-clock.mjs";

class FakePlayer extends EventTarget {
  constructor() {
    super();
    this.loud = defaultLoudnessPrefs();
    this.dsp = defaultDSPPrefs();
    this.trans = defaultTransitionPrefs();
    this.track = { loudness_lufs: -10, true_peak_dbtp: -0.5 };
  }
  emit(type) { this.dispatchEvent(new Event(type)); }
  getLoudnessPrefs() { return { ...this.loud }; }
  setLoudnessPrefs(p) { this.loud = normalizeLoudnessPrefs({ ...this.loud, ...p }); this.emit("loudnesschange"); }
  loudnessState() { const { linear: _l, ...s } = levelingState(this.track, this.loud); return s; }
  getDSPPrefs() { return structuredClone(this.dsp); }
  setDSPPrefs(patch) { this.dsp = mergeDSPPrefs(this.dsp, patch); this.emit("dspchange"); }
  applyEQPreset(name) { this.dsp = presetPrefs(this.dsp, name); this.emit("dspchange"); }
  setEQBandGain(i, g) { this.dsp = bandGainPrefs(this.dsp, i, g); this.emit("dspchange"); }
  getTransitionPrefs() { return { ...this.trans }; }
  setTransitionPrefs(p) { this.trans = normalizeTransitionPrefs({ ...this.trans, ...p }); this.emit("transitionprefschange"); }
}

function rowOf(dialog, name) {
  const row = dialog.node.querySelectorAll(".ps-row").find((r) => r.querySelector(".ps-name").textContent === name);
  assert.ok(row, `row ${name}`);
  return row;
}
const controlOf = (dialog, name) => rowOf(dialog, name).querySelector(".ps-control").children[0];

let doc;
let player;
let storage;
let prebuffer;
function open(extra = {}) {
  return openPlaybackSettings({
    document: doc, player, storage, getPrebuffer: () => prebuffer, setPrebuffer: (n) => { prebuffer = n; }, ...extra,
  });
}

beforeEach(() => {
  doc = installFakeDocument();
  player = new FakePlayer();
  storage = new MemoryStorage();
  prebuffer = 2;
});

describe("playback settings displays", () => {
  it("formats decibels, prebuffer depth and the levelling note", () => {
    const cases = [
      [formatSignedDb(1), "+1.0 dB"], [formatSignedDb(0), "0.0 dB"], [formatSignedDb(-2.54), "-2.5 dB"],
      [formatSignedDb(0.04), "0.0 dB"], [formatDb(1.5), "1.5 dB"], [formatDb(0), "0.0 dB"],
      [formatPrebuffer(0), "Off"], [formatPrebuffer(1), "1 track"], [formatPrebuffer(12), "12 tracks"],
      [levelingNote({ enabled: false }), "Leveling is off."],
      [levelingNote({ enabled: true, available: false, loudnessLUFS: null }), "No loudness analysis for the current track."],
      [levelingNote({ enabled: true, available: true, loudnessLUFS: -14.24, gainDb: -3.8, truePeakDb: null, limited: false }),
        "Current -14.2 LUFS · gain -3.8 dB"],
      [levelingNote({ enabled: true, available: true, loudnessLUFS: -10, gainDb: -0.5, truePeakDb: -0.5, limited: true }),
        "Current -10.0 LUFS · gain -0.5 dB · true peak -0.5 dB · limited for headroom"],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });
});

describe("playback settings dialog", () => {
  it("lists the audio rows in their sections, one per equalizer band", () => {
    const dialog = open();
    assert.equal(dialog.node.querySelector("#playback-settings-title").textContent, "Settings");
    assert.equal(dialog.node.querySelector(".ps-close").getAttribute("aria-label"), "Close settings");
    const sections = dialog.node.querySelectorAll(".ps-section").map((s) => s.textContent);
    assert.deepEqual(sections, ["Appearance", "Playback", "Transitions", "Equalizer"]);
    const names = dialog.node.querySelectorAll(".ps-name").map((n) => n.textContent);
    assert.deepEqual(names.slice(0, 14), [
      "THEME", "LOUDNESS LEVELING", "LEVELING MODE", "TARGET LUFS", "PREAMP", "TRUE-PEAK HEADROOM", "PREBUFFER DEPTH",
      "GAPLESS", "CROSSFADE", "CROSSFADE MODE", "EQ", "NIGHT MODE", "EQ PRESET", "EQ PREAMP",
    ]);
    assert.equal(names.length - 14, defaultDSPPrefs().eq.bands.length);
    assert.equal(dialog.node.querySelector(".ps-note").textContent, levelingNote(player.loudnessState()));
    assert.equal(rowOf(dialog, "PREBUFFER DEPTH").querySelector(".ps-value").textContent, "2 tracks");
  });

  it("writes the player's preferences and re-renders the dependent rows", () => {
    const dialog = open();
    assert.ok(controlOf(dialog, "EQ PRESET").hasAttribute("disabled"), "preset off with the equalizer off");
    controlOf(dialog, "EQ").click();
    assert.equal(player.dsp.eq.enabled, true);
    assert.ok(!controlOf(dialog, "EQ PRESET").hasAttribute("disabled"));
    controlOf(dialog, "EQ PRESET").onchange({ target: { value: "bass" } });
    assert.equal(player.dsp.eq.preset, "bass");
    assert.equal(player.dsp.eq.bands[0].gainDb, 4);
    const firstBand = dialog.node.querySelectorAll(".ps-row")[14];
    assert.equal(firstBand.querySelector(".ps-value").textContent, "+4.0 dB");

    controlOf(dialog, "LOUDNESS LEVELING").click();
    assert.equal(player.loud.enabled, false);
    assert.ok(controlOf(dialog, "LEVELING MODE").hasAttribute("disabled"));
    assert.equal(dialog.node.querySelector(".ps-note").textContent, "Leveling is off.");

    assert.ok(controlOf(dialog, "CROSSFADE MODE").hasAttribute("disabled"), "mode off at 0 s");
    const crossfade = controlOf(dialog, "CROSSFADE");
    crossfade.oninput({ target: { value: "4.5" } });
    assert.equal(player.trans.crossfadeSeconds, 4.5);
    assert.equal(controlOf(dialog, "CROSSFADE"), crossfade, "sliding keeps the control under the pointer");
    assert.equal(rowOf(dialog, "CROSSFADE").querySelector(".ps-value").textContent, "4.5s");
    crossfade.onchange({ target: { value: "4.5" } });
    assert.ok(!controlOf(dialog, "CROSSFADE MODE").hasAttribute("disabled"), "released: re-rendered");

    controlOf(dialog, "PREBUFFER DEPTH").onchange({ target: { value: "1" } });
    assert.equal(prebuffer, 1);
    assert.equal(rowOf(dialog, "PREBUFFER DEPTH").querySelector(".ps-value").textContent, "1 track");
  });

  it("re-renders on the player's own changes, but not while applying its own", () => {
    const dialog = open();
    const eq = controlOf(dialog, "EQ");
    player.setDSPPrefs({ nightMode: true });
    assert.notEqual(controlOf(dialog, "EQ"), eq, "an outside change re-renders");
    assert.equal(controlOf(dialog, "NIGHT MODE").getAttribute("aria-checked"), "true");
    const target = controlOf(dialog, "TARGET LUFS");
    target.oninput({ target: { value: "-14" } });
    assert.equal(player.loud.targetLUFS, -14);
    assert.equal(controlOf(dialog, "TARGET LUFS"), target);
    dialog.close();
    const count = doc.body.querySelectorAll(".ps-row").length;
    player.setDSPPrefs({ nightMode: false });
    assert.equal(count, 0, "closed dialogs leave the page");
  });

  it("keeps the focus on the row whose control a re-render replaced", () => {
    const dialog = open();
    controlOf(dialog, "EQ").focus();
    controlOf(dialog, "EQ").click();
    assert.equal(doc.activeElement, controlOf(dialog, "EQ"));
    assert.equal(doc.activeElement.getAttribute("aria-label"), "EQ");
  });

  it("stores and applies the theme", () => {
    const dialog = open();
    controlOf(dialog, "THEME").onchange({ target: { value: "contrast" } });
    assert.equal(storage.getItem(THEME_KEY), "contrast");
    assert.equal(doc.documentElement.getAttribute("data-theme"), "contrast");
    assert.equal(controlOf(dialog, "THEME").value, "contrast");
  });

  it("closes on Escape, the close button or a click outside, and returns the focus", () => {
    const gear = doc.createElement("button");
    doc.body.appendChild(gear);
    const ways = [
      ["Escape", (d) => d.node.onkeydown({ key: "Escape", preventDefault() {} })],
      ["close button", (d) => d.node.querySelector(".ps-close").click()],
      ["outside", (d) => d.node.click()],
    ];
    for (const [name, shut] of ways) {
      gear.focus();
      let closed = 0;
      const dialog = open({ onClose: () => { closed += 1; } });
      assert.notEqual(doc.activeElement, gear, name);
      dialog.node.querySelector(".ps-list").click();
      assert.ok(dialog.node.isConnected, `${name}: a click inside keeps it`);
      shut(dialog);
      assert.equal(dialog.node.isConnected, false, name);
      assert.equal(doc.activeElement, gear, name);
      assert.equal(closed, 1, name);
    }
  });
});

describe("playback settings dialog for a video", () => {
  const FILM = { id: "film-1", fileId: "file-1", video: true, ext: "mp4" };
  const LISTS = {
    audio: [
      { id: "1", ordinal: 0, index: 1, codec: "aac", language: "eng", channels: 2, source: "embedded" },
      { id: "2", ordinal: 1, index: 2, codec: "ac3", language: "fre", title: "Director", channels: 6, source: "embedded" },
    ],
    subtitles: [{ id: "sidecar-sub-0", ordinal: 0, index: 0, codec: "subrip", language: "eng", external: true, source: "sidecar" }],
    sidecarError: "one sidecar file could not be read",
  };

  // The player of a video, the session over it and the answer of the
  // track lists, held back until `release` is called.
  function videoSetup({ sink = true, devices = [] } = {}) {
    player.mode = "video";
    player.videoEl = sink ? { setSinkId: async () => {} } : {};
    player.videoPrefs = {};
    player.reloads = [];
    player.setVideoPrefs = (p) => { player.videoPrefs = { ...player.videoPrefs, ...p }; };
    player.reloadVideoWithPrefs = async (p) => { player.reloads.push({ ...p }); player.setVideoPrefs(p); };
    player.setVideoSinkId = async () => true;
    player.state = () => ({ position: 0 });
    let release;
    const answer = new Promise((resolve) => { release = () => resolve(structuredClone(LISTS)); });
    const transport = { player, storage, notify: () => {}, current: FILM };
    const session = new VideoSession(transport, {
      api: { videoTracks: () => answer },
      fetch: async () => ({ ok: false, status: 404, text: async () => "" }),
      playbackURL: (u) => u,
      mediaDevices: { enumerateDevices: async () => devices },
    });
    return { session, release };
  }

  const options = (dialog, name) => controlOf(dialog, name).children.map((o) => o.textContent);

  it("lists the video rows, the track lists' error after the third row, and the stream labels", async () => {
    const { session, release } = videoSetup({ devices: [{ kind: "audiooutput", deviceId: "a", label: "Speakers" }, { kind: "audiooutput", deviceId: "b", label: "" }, { kind: "audioinput", deviceId: "m" }] });
    const dialog = open({ video: session });
    assert.deepEqual(dialog.node.querySelectorAll(".ps-section").map((s) => s.textContent), ["Playback"]);
    assert.deepEqual(options(dialog, "AUDIO STREAM"), ["Loading streams..."]);
    assert.ok(controlOf(dialog, "AUDIO STREAM").hasAttribute("disabled"));
    assert.ok(controlOf(dialog, "SUBTITLES").hasAttribute("disabled"));
    release();
    await settle();
    const items = dialog.node.querySelector(".ps-list").children;
    const names = items.map((li) => (li.querySelector(".ps-name") ? li.querySelector(".ps-name").textContent : li.textContent));
    assert.deepEqual(names, [
      "Playback", "QUALITY", "PLAYBACK SPEED", "AUDIO STREAM", "one sidecar file could not be read", "AUDIO DEVICE", "SUBTITLES",
      "SUBTITLE COLOR", "SUBTITLE POSITION", "SUBTITLE SIZE", "SUBTITLE OFFSET", "AUTO SYNC SUBTITLES", "AUTO PLAY",
    ]);
    assert.deepEqual(options(dialog, "AUDIO STREAM"), ["Track 1 · ENG · AAC · 2ch", "Track 2 · Director · FRE · AC3 · 6ch"]);
    assert.equal(controlOf(dialog, "AUDIO STREAM").value, "1");
    assert.deepEqual(options(dialog, "SUBTITLES"), ["Off", "Track 1 · ENG · Sidecar · SUBRIP"]);
    assert.deepEqual(options(dialog, "AUDIO DEVICE"), ["Auto", "Speakers", "Output 2"]);
    assert.deepEqual(options(dialog, "PLAYBACK SPEED"), ["0.5x", "0.75x", "1x", "1.25x", "1.5x", "1.75x", "2x"]);
    assert.equal(options(dialog, "QUALITY")[1], "4K 2160p");
    dialog.close();
  });

  it("switches the audio stream through the session and shows the choice", async () => {
    const { session, release } = videoSetup({ sink: false });
    release();
    await session.start(FILM);
    const dialog = open({ video: session });
    await settle();
    assert.ok(controlOf(dialog, "AUDIO DEVICE").hasAttribute("disabled"), "the element cannot choose an output");
    controlOf(dialog, "AUDIO STREAM").onchange({ target: { value: "2" } });
    await settle();
    assert.deepEqual(player.reloads.map((p) => p.audio), ["2"]);
    assert.equal(controlOf(dialog, "AUDIO STREAM").value, "2");
    dialog.close();
  });

  it("formats and stores the subtitle sliders while they move", async () => {
    const { session, release } = videoSetup();
    release();
    const dialog = open({ video: session });
    await settle();
    const cases = [
      ["SUBTITLE OFFSET", "1", "+1.0s", "subtitleOffset", 1], ["SUBTITLE OFFSET", "-0.30000000000000004", "-0.3s", "subtitleOffset", -0.3],
      ["SUBTITLE OFFSET", "0", "0.0s", "subtitleOffset", 0], ["SUBTITLE POSITION", "60", "60%", "subtitlePosition", 60],
      ["SUBTITLE SIZE", "125", "125%", "subtitleSize", 125],
    ];
    for (const [name, value, shown, key, want] of cases) {
      const input = controlOf(dialog, name);
      input.oninput({ target: { value } });
      assert.equal(rowOf(dialog, name).querySelector(".ps-value").textContent, shown);
      assert.equal(controlOf(dialog, name), input);
      assert.equal(JSON.parse(storage.getItem(VIDEO_PREFS_KEY))[key], want);
    }
    controlOf(dialog, "AUTO PLAY").click();
    assert.equal(JSON.parse(storage.getItem(VIDEO_PREFS_KEY)).autoPlay, false);
    assert.equal(controlOf(dialog, "AUTO PLAY").getAttribute("aria-checked"), "false");
    dialog.close();
  });
});
