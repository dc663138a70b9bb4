// Gapless and crossfade transitions of the player: preferences, the encoder
// delay and padding trimmed from each track, the overlap of two tracks, and
// the arithmetic of a handoff on the audio context's clock. The scheduler
// that uses them lives in the player.

import { analysisOf, finiteOf, firstFinite, trackLoudness } from "./player-levels.js";

export const TRANSITION_PREFS_KEY = "quorvex.transitionPrefs";
export const MAX_CROSSFADE_SECONDS = 12;
export const LOOK_AHEAD_SEC = 20;
export const MIN_LEAD_SEC = 0.08;
export const END_GUARD_SEC = 0.02;
export const START_MARGIN_SEC = 0.015;
export const MIN_BUFFER_TAIL_SEC = 0.04;
export const BUFFER_TICK_MS = 250;
// A next track is decoded into memory only when it is short and small
// enough: an 80-minute stereo file is 1.8 GB of float PCM.
export const MAX_DECODE_DURATION_SEC = 12 * 60;
export const MAX_DECODE_BYTES = 64 * 1024 * 1024;
const MAX_TIMER_MS = 2147483647;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export function defaultTransitionPrefs() {
  return { gapless: true, crossfadeSeconds: 0, crossfadeMode: "fixed" };
}

export function normalizeTransitionPrefs(prefs) {
  const p = isObject(prefs) ? prefs : {};
  const seconds = typeof p.crossfadeSeconds === "number" && Number.isFinite(p.crossfadeSeconds) ? p.crossfadeSeconds : 0;
  return {
    gapless: p.gapless !== false,
    crossfadeSeconds: clamp(seconds, 0, MAX_CROSSFADE_SECONDS),
    crossfadeMode: String(p.crossfadeMode ?? "").toLowerCase() === "smart" ? "smart" : "fixed",
  };
}

export function readTransitionPrefs(storage) {
  try {
    const raw = storage && storage.getItem(TRANSITION_PREFS_KEY);
    return normalizeTransitionPrefs(raw ? JSON.parse(raw) : null);
  } catch {
    return defaultTransitionPrefs();
  }
}

export function transitionsActive(prefs) {
  return prefs.gapless === true || prefs.crossfadeSeconds > 0;
}

export function formatTransitionSeconds(seconds) {
  const n = Number(seconds) || 0;
  if (n <= 0) return "Off";
  return String(Math.round(n * 10) / 10) + "s";
}

const RATE_NAMES = ["sample_rate", "sampleRate"];
const DELAY_SAMPLES = ["encoder_delay_samples", "encoderDelaySamples", "encoder_delay", "encoderDelay",
  "gapless_delay_samples", "gaplessDelaySamples", "skip_samples", "skipSamples"];
const PADDING_SAMPLES = ["encoder_padding_samples", "encoderPaddingSamples", "encoder_padding", "encoderPadding",
  "gapless_padding_samples", "gaplessPaddingSamples", "padding_samples", "paddingSamples"];
const TRACK_DELAY = ["encoder_delay_samples", "encoderDelaySamples"];
const TRACK_PADDING = ["encoder_padding_samples", "encoderPaddingSamples"];
const START_SECONDS = ["trim_start_sec", "trimStartSec", "gapless_start_sec", "gaplessStartSec", "encoder_delay_sec", "encoderDelaySec"];
const END_SECONDS = ["trim_end_sec", "trimEndSec", "gapless_end_padding_sec", "gaplessEndPaddingSec", "encoder_padding_sec", "encoderPaddingSec"];

// Seconds to skip at the start and end of a track. opts: `sampleRate` (of
// a decoded buffer) and `duration` (of the media, when known).
export function trackTrim(track, opts = {}) {
  const t = track || {};
  const a = analysisOf(t);
  const first = (names) => firstFinite([a], names);
  let rate = finiteOf(opts.sampleRate);
  if (Number.isNaN(rate)) rate = first(RATE_NAMES);
  if (Number.isNaN(rate)) rate = firstFinite([t], RATE_NAMES);
  if (Number.isNaN(rate)) rate = 44100;
  rate = Math.max(1, rate);
  const duration = finiteOf(opts.duration) > 0 ? finiteOf(opts.duration) : Infinity;
  const side = (secondNames, sampleNames, trackNames) => {
    const sec = first(secondNames);
    if (!Number.isNaN(sec)) return sec;
    let samples = first(sampleNames);
    if (Number.isNaN(samples)) samples = firstFinite([t], trackNames);
    return Number.isNaN(samples) ? 0 : samples / rate;
  };
  const start = clamp(side(START_SECONDS, DELAY_SAMPLES, TRACK_DELAY), 0, duration);
  const end = clamp(side(END_SECONDS, PADDING_SAMPLES, TRACK_PADDING), 0, duration - start);
  return { start, end };
}

// A track's energy: the analysis's, the track's, then the same for rms.
function trackEnergy(track) {
  const a = analysisOf(track);
  const t = track || {};
  for (const [record, name] of [[a, "energy"], [t, "energy"], [a, "rms"], [t, "rms"]]) {
    const v = finiteOf(record[name]);
    if (!Number.isNaN(v)) return v;
  }
  return NaN;
}

// The overlap of two tracks in seconds: 0 without a crossfade (gapless
// alone), else the crossfade seconds, adapted in smart mode to the tracks'
// energy and loudness, and always leaving the current track its minimum
// lead.
export function transitionOverlap(current, next, prefs, currentDuration) {
  const p = normalizeTransitionPrefs(prefs);
  if (!(p.crossfadeSeconds > 0)) return 0;
  let overlap = p.crossfadeSeconds;
  if (p.crossfadeMode === "smart") {
    const energies = [trackEnergy(current), trackEnergy(next)].filter((e) => !Number.isNaN(e));
    const energy = energies.length ? energies.reduce((s, e) => s + e, 0) / energies.length : NaN;
    const energyFactor = Number.isNaN(energy) ? 0.82 : 0.55 + 0.55 * clamp(energy, 0, 1);
    const a = trackLoudness(current, "track").loudnessLUFS;
    const b = trackLoudness(next, "track").loudnessLUFS;
    const diff = a === null || b === null ? 0 : Math.abs(a - b);
    const loudnessFactor = Math.max(0.58, 1 - Math.min(12, diff) / 30);
    overlap *= energyFactor * loudnessFactor;
  }
  overlap = clamp(overlap, 0, MAX_CROSSFADE_SECONDS);
  const d = Number(currentDuration);
  if (Number.isFinite(d)) overlap = Math.min(overlap, Math.max(0, d - MIN_LEAD_SEC));
  return overlap;
}

export function transitionSignature(identity, nextId, overlap, prefs) {
  return [identity, String(nextId ?? ""), overlap.toFixed(3), prefs.gapless ? "g1" : "g0", prefs.crossfadeMode].join("|");
}

// When the incoming track starts: ideally `overlap` before the current end,
// never sooner than the start margin from now.
export function startTimes(now, end, overlap) {
  const ideal = end - overlap;
  return { ideal, actual: Math.max(now + START_MARGIN_SEC, ideal) };
}

// The schedule of a decoded next track, or null when it cannot be placed.
// bufferDuration and trim describe the incoming buffer.
export function bufferSchedule({ now, end, overlap, bufferDuration, trim }) {
  if (!(end - now > MIN_LEAD_SEC)) return null;
  const playable = bufferDuration - trim.start - trim.end;
  if (!(playable > MIN_LEAD_SEC)) return null;
  const o = Math.max(0, Math.min(overlap, playable - 0.05));
  const { ideal, actual } = startTimes(now, end, o);
  const offset = Math.min(trim.start + playable - MIN_BUFFER_TAIL_SEC, trim.start + (actual - ideal));
  const length = Math.max(MIN_BUFFER_TAIL_SEC, trim.start + playable - offset);
  return { overlap: o, playable, ideal, actual, offset, length };
}

// The gain automation of both sides, as lists of [method, value, time].
export function incomingRamp({ ideal, actual, overlap, end }) {
  if (!(overlap > 0)) return [["setValueAtTime", 1, actual]];
  const startGain = clamp((actual - ideal) / Math.max(overlap, 0.001), 0, 1);
  return [
    ["setValueAtTime", startGain, actual],
    ["linearRampToValueAtTime", 1, Math.max(end, actual + 0.001)],
  ];
}

export function outgoingRamp({ now, ideal, overlap, end }) {
  if (!(overlap > 0)) return [["setValueAtTime", 1, now], ["setValueAtTime", 0, end]];
  const rampEnd = Math.max(end, now + 0.001);
  if (ideal > now) {
    return [["setValueAtTime", 1, now], ["setValueAtTime", 1, ideal], ["linearRampToValueAtTime", 0, rampEnd]];
  }
  const from = clamp((end - now) / Math.max(overlap, 0.001), 0, 1);
  return [["setValueAtTime", from, now], ["linearRampToValueAtTime", 0, rampEnd]];
}

// Applies a ramp to a parameter, replacing what was scheduled from now on.
export function applyRamp(param, now, steps) {
  param.cancelScheduledValues(now);
  for (const [method, value, time] of steps) param[method](value, time);
}

// A delay in milliseconds until a time on the context clock.
export function delayUntil(contextTime, now) {
  const ms = (contextTime - now) * 1000;
  if (!Number.isFinite(ms)) return ms > 0 ? MAX_TIMER_MS : 0;
  return clamp(Math.round(ms), 0, MAX_TIMER_MS);
}

// Whether a next track may be decoded into memory (its body size is
// checked when the answer arrives).
export function decodable(track) {
  const d = finiteOf(track && track.durationSec);
  return d > 0 && d < MAX_DECODE_DURATION_SEC;
}
