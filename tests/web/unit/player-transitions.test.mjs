// Gapless and crossfade arithmetic: trims from analysis values, overlaps of
// two tracks, the schedule of a decoded next track and the gain ramps.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import {
  bufferSchedule,
  decodable,
  delayUntil,
  formatTransitionSeconds,
  incomingRamp,
  normalizeTransitionPrefs,
  outgoingRamp,
  trackTrim,
  transitionOverlap,
  transitionSignature,
} from "../../../web/player/player-transitions.js";

const near = (a, b, what, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${what}: ${a} is not ${b}`);

describe("trims", () => {
  const cases = [
    { name: "576 samples of delay at 44100 Hz", track: { audioFeatures: { encoder_delay_samples: 576 } }, start: 576 / 44100, end: 0 },
    { name: "the analysis sample rate", track: { audioFeatures: { encoderDelay: 960, encoderPadding: 480, sampleRate: 48000 } }, start: 0.02, end: 0.01 },
    { name: "a decoded buffer's rate wins", track: { audioFeatures: { skip_samples: 960, sample_rate: 44100 } }, opts: { sampleRate: 48000 }, start: 0.02, end: 0 },
    { name: "the track's own rate after the analysis", track: { sampleRate: 32000, audioFeatures: { padding_samples: 320 } }, start: 0, end: 0.01 },
    { name: "seconds win over samples", track: { audioFeatures: { trim_start_sec: 0.5, encoder_delay_samples: 44100, gaplessEndPaddingSec: "0.25" } }, start: 0.5, end: 0.25 },
    { name: "the track record's samples", track: { encoderDelaySamples: 2205, encoder_padding_samples: 4410 }, start: 0.05, end: 0.1 },
    { name: "a rate of 0 counts as 1", track: { audioFeatures: { sample_rate: 0, encoder_delay_samples: 2 } }, start: 2, end: 0 },
    { name: "nothing known trims nothing", track: { audioFeatures: { encoder_delay_samples: "" } }, start: 0, end: 0 },
    { name: "the start is clamped to the duration", track: { audioFeatures: { trim_start_sec: 9, trim_end_sec: 9 } }, opts: { duration: 5 }, start: 5, end: 0 },
    { name: "the end is clamped to what the start leaves", track: { audioFeatures: { trim_start_sec: 2, trim_end_sec: 9 } }, opts: { duration: 5 }, start: 2, end: 3 },
    { name: "negative values trim nothing", track: { audioFeatures: { trim_start_sec: -1, encoder_padding_sec: -3 } }, start: 0, end: 0 },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const t = trackTrim(c.track, c.opts);
      near(t.start, c.start, "start");
      near(t.end, c.end, "end");
    });
  }
});

describe("overlaps", () => {
  const energetic = (lufs) => ({ audioFeatures: { energy: 1, loudness_lufs: lufs } });
  const cases = [
    { name: "gapless alone overlaps nothing", prefs: { crossfadeSeconds: 0 }, a: {}, b: {}, d: 200, want: 0 },
    { name: "a fixed crossfade", prefs: { crossfadeSeconds: 4 }, a: {}, b: {}, d: 200, want: 4 },
    { name: "12 s on a 10 s track leaves its lead", prefs: { crossfadeSeconds: 12 }, a: {}, b: {}, d: 10, want: 9.92 },
    { name: "smart, both energies 1, equal loudness", prefs: { crossfadeSeconds: 5, crossfadeMode: "smart" }, a: energetic(-14), b: energetic(-14), d: 200, want: 5.5 },
    { name: "smart is capped at 12", prefs: { crossfadeSeconds: 12, crossfadeMode: "Smart" }, a: energetic(-14), b: energetic(-14), d: 200, want: 12 },
    { name: "smart, no energies, 12 LU apart", prefs: { crossfadeSeconds: 10, crossfadeMode: "smart" }, a: { audioFeatures: { loudness_lufs: -8 } }, b: { loudness_lufs: -20 }, d: 200, want: 10 * 0.82 * 0.6 },
    { name: "smart, a loudness difference beyond 12 LU counts as 12", prefs: { crossfadeSeconds: 10, crossfadeMode: "smart" }, a: { audioFeatures: { loudness_lufs: -2 } }, b: { loudness_lufs: -30 }, d: 200, want: 10 * 0.82 * 0.6 },
    { name: "smart, one energy known, one loudness unknown", prefs: { crossfadeSeconds: 10, crossfadeMode: "smart" }, a: { rms: 0.2 }, b: { audioFeatures: { loudness_lufs: -9 } }, d: 200, want: 10 * (0.55 + 0.55 * 0.2) },
    { name: "smart, the mean of two energies, clamped", prefs: { crossfadeSeconds: 10, crossfadeMode: "smart" }, a: { energy: 3 }, b: { audioFeatures: { energy: 0 } }, d: 200, want: 10 * (0.55 + 0.55 * 1) },
    { name: "a track shorter than its lead", prefs: { crossfadeSeconds: 4 }, a: {}, b: {}, d: 0.05, want: 0 },
  ];
  for (const c of cases) {
    it(c.name, () => near(transitionOverlap(c.a, c.b, c.prefs, c.d), c.want, "overlap"));
  }

  it("the signature changes with the crossfade mode and the overlap", () => {
    const fixed = normalizeTransitionPrefs({ crossfadeSeconds: 4 });
    const smart = normalizeTransitionPrefs({ crossfadeSeconds: 4, crossfadeMode: "smart" });
    assert.equal(transitionSignature("element:1:/s", 2, 4, fixed), "element:1:/s|2|4.000|g1|fixed");
    assert.notEqual(transitionSignature("element:1:/s", 2, 4, fixed), transitionSignature("element:1:/s", 2, 4, smart));
    assert.notEqual(transitionSignature("element:1:/s", 2, 4, fixed), transitionSignature("element:1:/s", 2, 4.001, fixed));
  });
});

describe("preferences", () => {
  const cases = [
    [null, { gapless: true, crossfadeSeconds: 0, crossfadeMode: "fixed" }],
    [{ gapless: "no", crossfadeSeconds: 20, crossfadeMode: "SMART" }, { gapless: true, crossfadeSeconds: 12, crossfadeMode: "smart" }],
    [{ gapless: false, crossfadeSeconds: "4", crossfadeMode: "smooth" }, { gapless: false, crossfadeSeconds: 0, crossfadeMode: "fixed" }],
    [{ crossfadeSeconds: -3 }, { gapless: true, crossfadeSeconds: 0, crossfadeMode: "fixed" }],
    [{ crossfadeSeconds: NaN }, { gapless: true, crossfadeSeconds: 0, crossfadeMode: "fixed" }],
  ];
  for (const [stored, want] of cases) it(`normalises ${JSON.stringify(stored)}`, () => assert.deepEqual(normalizeTransitionPrefs(stored), want));

  for (const [s, text] of [[0, "Off"], [2.5, "2.5s"], [3, "3s"], [2.04, "2s"], [11.96, "12s"]]) {
    it(`${s} s reads ${text}`, () => assert.equal(formatTransitionSeconds(s), text));
  }
});

describe("decoded next track", () => {
  const trim = { start: 0.1, end: 0.2 };
  const cases = [
    { name: "on time, no overlap: starts at the end, from the trim", now: 10, end: 15, overlap: 0, dur: 6, want: { actual: 15, offset: 0.1, length: 5.7 } },
    { name: "on time with an overlap", now: 10, end: 15, overlap: 4, dur: 6, want: { actual: 11, offset: 0.1, length: 5.7 } },
    { name: "late: starts at the margin and skips what was due", now: 14.5, end: 15, overlap: 4, dur: 6, want: { actual: 14.515, offset: 0.1 + 3.515, length: 5.7 - 3.515 } },
    { name: "an overlap longer than the buffer leaves it 0.05 s", now: 0, end: 15, overlap: 12, dur: 3, want: { actual: 15 - 2.65, offset: 0.1, length: 2.7, overlap: 2.65 } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = bufferSchedule({ now: c.now, end: c.end, overlap: c.overlap, bufferDuration: c.dur, trim });
      for (const [k, v] of Object.entries(c.want)) near(s[k], v, k, 1e-6);
    });
  }

  for (const [name, args] of [
    ["the current track ends within the lead", { now: 14.93, end: 15, overlap: 0, bufferDuration: 6, trim }],
    ["the buffer has no playable part", { now: 0, end: 15, overlap: 0, bufferDuration: 0.35, trim }],
  ]) {
    it(`nothing is placed when ${name}`, () => assert.equal(bufferSchedule(args), null));
  }

  const decodes = [
    [{ durationSec: 360 }, true],
    [{ durationSec: "719.9" }, true],
    [{ durationSec: 720 }, false],
    [{ durationSec: 4800 }, false],
    [{ durationSec: 0 }, false],
    [{}, false],
  ];
  for (const [track, want] of decodes) it(`decodes ${JSON.stringify(track)}: ${want}`, () => assert.equal(decodable(track), want));
});

describe("gain ramps", () => {
  const cases = [
    {
      name: "gapless: the outgoing side steps to 0 at the end, the incoming starts at 1",
      at: { now: 10, ideal: 15, actual: 15, overlap: 0, end: 15 },
      incoming: [["setValueAtTime", 1, 15]],
      outgoing: [["setValueAtTime", 1, 10], ["setValueAtTime", 0, 15]],
    },
    {
      name: "a 4 s crossfade ahead of time",
      at: { now: 5, ideal: 11, actual: 11, overlap: 4, end: 15 },
      incoming: [["setValueAtTime", 0, 11], ["linearRampToValueAtTime", 1, 15]],
      outgoing: [["setValueAtTime", 1, 5], ["setValueAtTime", 1, 11], ["linearRampToValueAtTime", 0, 15]],
    },
    {
      name: "a crossfade planned late starts both ramps part way",
      at: { now: 13, ideal: 11, actual: 13.015, overlap: 4, end: 15 },
      incoming: [["setValueAtTime", 2.015 / 4, 13.015], ["linearRampToValueAtTime", 1, 15]],
      outgoing: [["setValueAtTime", 0.5, 13], ["linearRampToValueAtTime", 0, 15]],
    },
    {
      name: "ramps never end before they start",
      at: { now: 15, ideal: 11, actual: 15.015, overlap: 4, end: 15 },
      incoming: [["setValueAtTime", 1, 15.015], ["linearRampToValueAtTime", 1, 15.016]],
      outgoing: [["setValueAtTime", 0, 15], ["linearRampToValueAtTime", 0, 15.001]],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      for (const [got, want] of [[incomingRamp(c.at), c.incoming], [outgoingRamp(c.at), c.outgoing]]) {
        assert.equal(got.length, want.length);
        got.forEach(([m, v, t], i) => {
          assert.equal(m, want[i][0]);
          near(v, want[i][1], "value", 1e-9);
          near(t, want[i][2], "time", 1e-9);
        });
      }
    });
  }

  for (const [at, now, ms] of [[12.5, 10, 2500], [9, 10, 0], [1e9, 0, 2147483647], [Infinity, 0, 2147483647]]) {
    it(`a timer for ${at} at ${now} waits ${ms} ms`, () => assert.equal(delayUntil(at, now), ms));
  }
});
