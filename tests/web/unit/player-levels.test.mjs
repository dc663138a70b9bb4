// Loudness levelling gains and equalizer preferences: tables of tracks and
// stored preferences against the state, gains and chain they give.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import {
  bandGainPrefs,
  eqBandSubtitle,
  formatEQFrequency,
  levelingState,
  mergeDSPPrefs,
  normalizeDSPPrefs,
  normalizeLoudnessPrefs,
  presetPrefs,
  readDSPPrefs,
  rebuildChain,
} from "../../../web/player/player-levels.js";

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} is not ${b}`);

describe("levelling gain", () => {
  const cases = [
    { name: "loud track is turned down, under the headroom", track: { audioFeatures: { loudness_lufs: -9, true_peak_dbtp: -0.5 } }, gainDb: -9, limited: false },
    { name: "quiet track is limited by its true peak", track: { audioFeatures: { loudness_lufs: -30, true_peak_dbtp: -2 } }, gainDb: 1, limited: true },
    { name: "no true peak: clamped to +18", track: { audioFeatures: { loudness_lufs: -50 } }, gainDb: 18, limited: false },
    { name: "very loud track is clamped to -24", track: { audioFeatures: { loudness_lufs: 10 } }, gainDb: -24, limited: false },
    { name: "no analysis: nothing applied", track: { title: "x" }, gainDb: 0, limited: false, available: false },
    { name: "text values convert", track: { features: { loudnessLUFS: "-20", truePeak: "-10" } }, gainDb: 2, limited: false },
    { name: "an empty value is not a number", track: { audioFeatures: { loudness_lufs: "", loudnessLUFS: -21 } }, gainDb: 3, limited: false },
    { name: "the analysis wins over the track record", track: { loudness_lufs: -30, audioFeatures: { loudness_lufs: -20 } }, gainDb: 2, limited: false },
    { name: "the track record when the analysis has none", track: { loudness_lufs: -24 }, gainDb: 6, limited: false },
    { name: "later analysis records win", track: { attrs: { audioFeatures: { loudness_lufs: -40 } }, features: { loudness_lufs: -30 }, audioFeatures: { loudness_lufs: -19 } }, gainDb: 1, limited: false },
    { name: "preamp adds, headroom lowers the ceiling", track: { audioFeatures: { loudness_lufs: -22, true_peak_dbtp: -6 } }, prefs: { preampDb: 3, headroomDb: 2 }, gainDb: 4, limited: true },
    { name: "album mode uses the album loudness first", track: { audioFeatures: { loudness_lufs: -20, album_loudness_lufs: -14 } }, prefs: { mode: "ALBUM" }, gainDb: -4, limited: false },
    { name: "album mode falls back to the track loudness", track: { audioFeatures: { loudness_lufs: -20 } }, prefs: { mode: "album" }, gainDb: 2, limited: false },
    { name: "track mode falls back to the album loudness", track: { audioFeatures: { album_loudness_lufs: -16 } }, gainDb: -2, limited: false },
    { name: "disabled levelling applies nothing", track: { audioFeatures: { loudness_lufs: -30 } }, prefs: { enabled: false }, gainDb: 0, limited: false, available: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = levelingState(c.track, c.prefs);
      near(s.gainDb, c.gainDb, "gainDb");
      near(s.linear, Math.pow(10, c.gainDb / 20), "linear");
      assert.equal(s.limited, c.limited);
      if (c.available !== undefined) assert.equal(s.available, c.available);
    });
  }

  it("reports unknown values as empty", () => {
    const s = levelingState({ audioFeatures: { loudness_lufs: -30 } });
    assert.equal(s.truePeakDb, null);
    assert.equal(s.loudnessLUFS, -30);
  });
});

describe("loudness preferences", () => {
  const cases = [
    [null, { enabled: true, targetLUFS: -18, mode: "track", preampDb: 0, headroomDb: 1 }],
    [{ enabled: "no", targetLUFS: -40, mode: "Album", preampDb: 9, headroomDb: -1 }, { enabled: true, targetLUFS: -24, mode: "album", preampDb: 6, headroomDb: 0 }],
    [{ enabled: false, targetLUFS: "x", mode: 3, preampDb: null, headroomDb: 8 }, { enabled: false, targetLUFS: -18, mode: "track", preampDb: 0, headroomDb: 6 }],
    [{ targetLUFS: -5 }, { enabled: true, targetLUFS: -10, mode: "track", preampDb: 0, headroomDb: 1 }],
  ];
  for (const [stored, want] of cases) {
    it(`normalises ${JSON.stringify(stored)}`, () => assert.deepEqual(normalizeLoudnessPrefs(stored), want));
  }
});

describe("equalizer preferences", () => {
  it("an eighth band is dropped and an odd type becomes a peak", () => {
    const bands = [
      { id: "sub", type: "Shelf", freq: 60, q: 0.7, gainDb: 2 },
      { id: "bass", type: "PEAKING", freq: 5, q: 40, gainDb: 30 },
      { type: "LowPass", freq: "abc", q: null, gainDb: "x" },
      {},
      null,
      { id: "", freq: 99999, q: 0.01, gainDb: -99 },
      { type: "notch" },
      { id: "extra", type: "peaking", freq: 1, q: 1, gainDb: 1 },
    ];
    const p = normalizeDSPPrefs({ eq: { enabled: true, preset: "custom", bands } });
    assert.equal(p.eq.bands.length, 7);
    assert.deepEqual(p.eq.bands.map((b) => b.type), ["peaking", "peaking", "lowpass", "peaking", "peaking", "peaking", "notch"]);
    assert.deepEqual(p.eq.bands.map((b) => b.id), ["sub", "bass", "lowmid", "mid", "presence", "air", "sparkle"]);
    assert.deepEqual(p.eq.bands[1], { id: "bass", type: "peaking", freq: 20, q: 12, gainDb: 12 });
    assert.deepEqual(p.eq.bands[2], { id: "lowmid", type: "lowpass", freq: 400, q: 1.1, gainDb: 0 });
    assert.deepEqual(p.eq.bands[5], { id: "air", type: "peaking", freq: 20000, q: 0.1, gainDb: -12 });
  });

  const flags = [
    [{ nightMode: "true", eq: { enabled: 1, preset: "rock" } }, { nightMode: false, enabled: false, preset: "flat" }],
    [{ nightMode: true, eq: { enabled: true, preset: "vocal", preampDb: 20 } }, { nightMode: true, enabled: true, preset: "vocal", preampDb: 12 }],
    [{ eq: { preset: "custom", preampDb: -30 } }, { nightMode: false, enabled: false, preset: "custom", preampDb: -12 }],
    [{ eq: "broken" }, { nightMode: false, enabled: false, preset: "flat", preampDb: 0 }],
  ];
  for (const [stored, want] of flags) {
    it(`reads ${JSON.stringify(stored)}`, () => {
      const storage = { getItem: () => JSON.stringify(stored) };
      const p = readDSPPrefs(storage);
      assert.equal(p.nightMode, want.nightMode);
      assert.equal(p.eq.enabled, want.enabled);
      assert.equal(p.eq.preset, want.preset);
      if (want.preampDb !== undefined) assert.equal(p.eq.preampDb, want.preampDb);
    });
  }

  it("unreadable storage gives the defaults", () => {
    const p = readDSPPrefs({ getItem: () => "{not json" });
    assert.deepEqual(p, normalizeDSPPrefs(null));
  });

  it("choosing a preset switches the equalizer on; moving a band makes it custom", () => {
    const bass = presetPrefs(normalizeDSPPrefs(null), "bass");
    assert.equal(bass.eq.enabled, true);
    assert.equal(bass.eq.preset, "bass");
    assert.equal(bass.eq.preampDb, -2);
    assert.deepEqual(bass.eq.bands.map((b) => b.gainDb), [4, 3, 1.5, 0, -1, -0.5, 1]);
    const moved = bandGainPrefs(bass, 3, 20);
    assert.equal(moved.eq.preset, "custom");
    assert.equal(moved.eq.bands[3].gainDb, 12);
    assert.equal(moved.eq.enabled, true);
    assert.equal(presetPrefs(moved, "no-such").eq.preset, "flat");
    assert.deepEqual(bandGainPrefs(bass, 7, 3), bass, "a band outside the seven changes nothing");
  });

  it("a patch merges only what it carries", () => {
    const base = presetPrefs(normalizeDSPPrefs(null), "vocal");
    const p = mergeDSPPrefs(base, { nightMode: true, eq: { preset: "" } });
    assert.equal(p.nightMode, true);
    assert.equal(p.eq.preset, "custom");
    assert.equal(p.eq.enabled, true);
    assert.deepEqual(p.eq.bands, base.eq.bands);
  });

  const labels = [
    [60, "60 Hz"], [999.6, "1000 Hz"], [1000, "1 kHz"], [2400, "2.4 kHz"], [12000, "12 kHz"], [1049, "1 kHz"], [150.4, "150 Hz"],
  ];
  for (const [hz, text] of labels) it(`${hz} Hz reads ${text}`, () => assert.equal(formatEQFrequency(hz), text));

  it("band subtitles name the kind and Q", () => {
    assert.equal(eqBandSubtitle({ type: "lowshelf", q: 0.7 }), "Low shelf / Q 0.70");
    assert.equal(eqBandSubtitle({ type: "highshelf", q: 0.7 }), "High shelf / Q 0.70");
    assert.equal(eqBandSubtitle({ type: "notch", q: 1.1 }), "Peak / Q 1.10");
  });
});

// Nodes that record their connections and parameter values.
function fakeNodes() {
  const links = [];
  const param = () => ({ value: 0, setTargetAtTime(v) { this.value = v; }, cancelScheduledValues() {} });
  const node = (name, params) => {
    const n = { name, connect(to) { links.push([name, to.name]); }, disconnect() { for (let i = links.length - 1; i >= 0; i -= 1) if (links[i][0] === name) links.splice(i, 1); } };
    for (const p of params) n[p] = param();
    return n;
  };
  return {
    links,
    nodes: {
      preamp: node("preamp", ["gain"]),
      filters: Array.from({ length: 7 }, (_, i) => node("f" + i, ["frequency", "Q", "gain"])),
      compressor: node("comp", ["threshold", "knee", "ratio", "attack", "release"]),
      output: node("out", ["gain"]),
    },
  };
}

describe("processing chain", () => {
  const cases = [
    ["flat and off", {}, ["preamp>out"], 1],
    ["bass", presetPrefs(null, "bass"), ["preamp>f0", "f0>f1", "f1>f2", "f2>f3", "f3>f4", "f4>f5", "f5>f6", "f6>out"], Math.pow(10, -2 / 20)],
    ["night mode alone", { nightMode: true, eq: { preampDb: 6 } }, ["preamp>comp", "comp>out"], 1],
    ["both", { ...presetPrefs(null, "vocal"), nightMode: true }, ["preamp>f0", "f0>f1", "f1>f2", "f2>f3", "f3>f4", "f4>f5", "f5>f6", "f6>comp", "comp>out"], Math.pow(10, -1 / 20)],
  ];
  for (const [name, prefs, chain, preamp] of cases) {
    it(name, () => {
      const { links, nodes } = fakeNodes();
      // A rebuild replaces whatever the previous one connected.
      rebuildChain(nodes, { ...presetPrefs(null, "loudness"), nightMode: true });
      rebuildChain(nodes, prefs);
      assert.deepEqual(links.map(([a, b]) => `${a}>${b}`), chain);
      near(nodes.preamp.gain.value, preamp, "preamp");
      assert.equal(nodes.compressor.ratio.value, 3.5);
      assert.equal(nodes.compressor.threshold.value, -28);
    });
  }

  it("filters take the bands' kind, frequency, Q and gain", () => {
    const { nodes } = fakeNodes();
    rebuildChain(nodes, presetPrefs(null, "loudness"));
    assert.deepEqual(nodes.filters.map((f) => f.type), ["lowshelf", "peaking", "peaking", "peaking", "peaking", "peaking", "highshelf"]);
    assert.deepEqual(nodes.filters.map((f) => f.gain.value), [5, 3, 0, -1, 1, 3.5, 4]);
    assert.deepEqual(nodes.filters.map((f) => f.frequency.value), [60, 150, 400, 1000, 2400, 6000, 12000]);
  });
});
