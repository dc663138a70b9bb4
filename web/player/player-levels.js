// Loudness levelling and the equalizer of the player: preferences as they
// are stored per browser, the gain a track gets from its analysis values,
// and the processing chain between the preamp and the output gain.

export const LOUDNESS_PREFS_KEY = "quorvex.loudnessPrefs";
export const DSP_PREFS_KEY = "quorvex.dspPrefs";
export const EQ_GAIN_MIN_DB = -12;
export const EQ_GAIN_MAX_DB = 12;
export const EQ_PREAMP_MIN_DB = -12;
export const EQ_PREAMP_MAX_DB = 12;

const LEVEL_MIN_DB = -24;
const LEVEL_MAX_DB = 18;
const OUTPUT_TIME_CONSTANT = 0.015;
const FILTER_TIME_CONSTANT = 0.01;
const COMPRESSOR_TIME_CONSTANT = 0.02;
const NIGHT_COMPRESSOR = { threshold: -28, knee: 18, ratio: 3.5, attack: 0.006, release: 0.22 };

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// A value that converts to a finite number, else NaN (empty values and
// booleans convert to nothing).
export function finiteOf(v) {
  if (v === null || v === undefined || v === "" || typeof v === "boolean") return NaN;
  const n = typeof v === "number" ? v : Number(v);
  return Number.isFinite(n) ? n : NaN;
}

function numberOr(v, fallback) {
  const n = finiteOf(v);
  return Number.isNaN(n) ? fallback : n;
}

// The merge of a track's analysis records, later ones winning.
export function analysisOf(track) {
  const t = track || {};
  const attrs = isObject(t.attrs) ? t.attrs : {};
  return {
    ...(isObject(attrs.audioFeatures) ? attrs.audioFeatures : {}),
    ...(isObject(t.features) ? t.features : {}),
    ...(isObject(t.audioFeatures) ? t.audioFeatures : {}),
  };
}

// The first value under the names, in the records in order, that converts
// to a finite number; NaN when none does.
export function firstFinite(records, names) {
  for (const record of records) {
    if (!record) continue;
    for (const name of names) {
      const n = finiteOf(record[name]);
      if (!Number.isNaN(n)) return n;
    }
  }
  return NaN;
}

// --- loudness preferences ---

export function defaultLoudnessPrefs() {
  return { enabled: true, targetLUFS: -18, mode: "track", preampDb: 0, headroomDb: 1 };
}

export function normalizeLoudnessPrefs(prefs) {
  const p = isObject(prefs) ? prefs : {};
  const d = defaultLoudnessPrefs();
  return {
    enabled: p.enabled !== false,
    targetLUFS: clamp(numberOr(p.targetLUFS, d.targetLUFS), -24, -10),
    mode: String(p.mode ?? "").toLowerCase() === "album" ? "album" : "track",
    preampDb: clamp(numberOr(p.preampDb, d.preampDb), -6, 6),
    headroomDb: clamp(numberOr(p.headroomDb, d.headroomDb), 0, 6),
  };
}

// The parsed JSON under the key; null when absent, unreadable or broken.
export function readJSON(storage, key) {
  try {
    const raw = storage && storage.getItem(key);
    return raw ? JSON.parse(raw) : null;
  } catch {
    return null;
  }
}

export function readLoudnessPrefs(storage) {
  return normalizeLoudnessPrefs(readJSON(storage, LOUDNESS_PREFS_KEY));
}

// --- a track's loudness and its levelling gain ---

const TRACK_LUFS = ["loudness_lufs", "loudnessLUFS", "loudnessLufs"];
const ALBUM_LUFS = ["album_loudness_lufs", "albumLoudnessLUFS", "albumLoudnessLufs"];
const TRACK_PEAK = ["true_peak_dbtp", "true_peak_dbfs", "true_peak", "true-peak", "truePeakDbfs", "truePeak"];
const ALBUM_PEAK = ["album_true_peak_dbtp", "album_true_peak_dbfs", "album_true_peak", "albumTruePeakDbfs", "albumTruePeak"];

// Integrated loudness and true peak of a track (null when unknown); album
// mode tries the album values first, track mode the track values.
export function trackLoudness(track, mode = "track") {
  const records = [analysisOf(track), track || {}];
  const album = mode === "album";
  const pick = (trackNames, albumNames) => {
    const [first, second] = album ? [albumNames, trackNames] : [trackNames, albumNames];
    const n = firstFinite(records, first);
    return Number.isNaN(n) ? firstFinite(records, second) : n;
  };
  const lufs = pick(TRACK_LUFS, ALBUM_LUFS);
  const peak = pick(TRACK_PEAK, ALBUM_PEAK);
  return { loudnessLUFS: Number.isNaN(lufs) ? null : lufs, truePeakDb: Number.isNaN(peak) ? null : peak };
}

// The loudness state of a track under the preferences, with the linear
// gain to apply as `linear`.
export function levelingState(track, prefs) {
  const p = normalizeLoudnessPrefs(prefs);
  const { loudnessLUFS, truePeakDb } = track ? trackLoudness(track, p.mode) : { loudnessLUFS: null, truePeakDb: null };
  const state = {
    enabled: p.enabled,
    available: loudnessLUFS !== null,
    mode: p.mode,
    targetLUFS: p.targetLUFS,
    preampDb: p.preampDb,
    headroomDb: p.headroomDb,
    loudnessLUFS,
    truePeakDb,
    gainDb: 0,
    limited: false,
    linear: 1,
  };
  if (!p.enabled || loudnessLUFS === null) return state;
  let gain = p.targetLUFS - loudnessLUFS + p.preampDb;
  if (truePeakDb !== null) {
    const ceiling = -p.headroomDb - truePeakDb;
    if (gain > ceiling) {
      gain = ceiling;
      state.limited = true;
    }
  }
  gain = clamp(gain, LEVEL_MIN_DB, LEVEL_MAX_DB);
  state.gainDb = gain;
  state.linear = dbToGain(gain);
  return state;
}

export function dbToGain(db) {
  return Math.pow(10, db / 20);
}

// --- equalizer and night-mode preferences ---

const DEFAULT_BANDS = [
  { id: "sub", type: "lowshelf", freq: 60, q: 0.7, label: "60 Hz" },
  { id: "bass", type: "peaking", freq: 150, q: 0.9, label: "150 Hz" },
  { id: "lowmid", type: "peaking", freq: 400, q: 1.1, label: "400 Hz" },
  { id: "mid", type: "peaking", freq: 1000, q: 1.0, label: "1 kHz" },
  { id: "presence", type: "peaking", freq: 2400, q: 1.0, label: "2.4 kHz" },
  { id: "air", type: "peaking", freq: 6000, q: 1.0, label: "6 kHz" },
  { id: "sparkle", type: "highshelf", freq: 12000, q: 0.7, label: "12 kHz" },
];

const PRESETS = {
  flat: { label: "Flat", preampDb: 0, gains: [0, 0, 0, 0, 0, 0, 0] },
  bass: { label: "Bass", preampDb: -2, gains: [4, 3, 1.5, 0, -1, -0.5, 1] },
  vocal: { label: "Vocal", preampDb: -1, gains: [-2, -1, 1, 2.5, 2, 1, -1] },
  loudness: { label: "Loudness", preampDb: -4, gains: [5, 3, 0, -1, 1, 3.5, 4] },
};
const PRESET_KEYS = new Set([...Object.keys(PRESETS), "custom"]);
const BAND_TYPES = new Set(["lowshelf", "highshelf", "peaking", "notch", "lowpass", "highpass"]);

export const eqPresetOptions = [
  ...Object.entries(PRESETS).map(([key, p]) => ({ key, label: p.label })),
  { key: "custom", label: "Custom" },
];

function defaultBands() {
  return DEFAULT_BANDS.map(({ id, type, freq, q }) => ({ id, type, freq, q, gainDb: 0 }));
}

export function defaultDSPPrefs() {
  return { nightMode: false, eq: { enabled: false, preset: "flat", preampDb: 0, bands: defaultBands() } };
}

function normalizeBand(band, def) {
  const b = isObject(band) ? band : {};
  let type = def.type;
  if (b.type !== undefined && b.type !== null) {
    const t = String(b.type).toLowerCase();
    type = BAND_TYPES.has(t) ? t : "peaking";
  }
  return {
    id: typeof b.id === "string" && b.id ? b.id : def.id,
    type,
    freq: clamp(numberOr(b.freq, def.freq), 20, 20000),
    q: clamp(numberOr(b.q, def.q), 0.1, 12),
    gainDb: clamp(numberOr(b.gainDb, 0), EQ_GAIN_MIN_DB, EQ_GAIN_MAX_DB),
  };
}

export function normalizeDSPPrefs(prefs) {
  const p = isObject(prefs) ? prefs : {};
  const eq = isObject(p.eq) ? p.eq : {};
  const bands = Array.isArray(eq.bands) ? eq.bands : [];
  return {
    nightMode: p.nightMode === true,
    eq: {
      enabled: eq.enabled === true,
      preset: PRESET_KEYS.has(eq.preset) ? eq.preset : "flat",
      preampDb: clamp(numberOr(eq.preampDb, 0), EQ_PREAMP_MIN_DB, EQ_PREAMP_MAX_DB),
      bands: DEFAULT_BANDS.map((def, i) => normalizeBand(bands[i], def)),
    },
  };
}

export function readDSPPrefs(storage) {
  return normalizeDSPPrefs(readJSON(storage, DSP_PREFS_KEY));
}

// Merges a patch into the preferences (only the members it carries).
export function mergeDSPPrefs(prefs, patch) {
  const cur = normalizeDSPPrefs(prefs);
  const p = isObject(patch) ? patch : {};
  const next = { nightMode: cur.nightMode, eq: { ...cur.eq, bands: cur.eq.bands.map((b) => ({ ...b })) } };
  if ("nightMode" in p) next.nightMode = p.nightMode;
  if (isObject(p.eq)) {
    const e = p.eq;
    if ("enabled" in e) next.eq.enabled = e.enabled;
    if ("preset" in e) next.eq.preset = e.preset === "" ? "custom" : e.preset;
    if ("preampDb" in e) next.eq.preampDb = e.preampDb;
    if (Array.isArray(e.bands)) next.eq.bands = e.bands;
  }
  return normalizeDSPPrefs(next);
}

// The preferences with a preset chosen: its gains on the default bands,
// its preamp, and the equalizer on. An unknown name is "flat".
export function presetPrefs(prefs, name) {
  const key = Object.prototype.hasOwnProperty.call(PRESETS, name) ? name : "flat";
  const preset = PRESETS[key];
  const cur = normalizeDSPPrefs(prefs);
  const bands = defaultBands().map((b, i) => ({ ...b, gainDb: preset.gains[i] }));
  return normalizeDSPPrefs({ ...cur, eq: { enabled: true, preset: key, preampDb: preset.preampDb, bands } });
}

export function bandGainPrefs(prefs, index, gainDb) {
  const cur = normalizeDSPPrefs(prefs);
  const i = Math.trunc(Number(index));
  if (!(i >= 0 && i < cur.eq.bands.length)) return cur;
  const bands = cur.eq.bands.map((b, j) => (j === i ? { ...b, gainDb } : b));
  return normalizeDSPPrefs({ ...cur, eq: { ...cur.eq, preset: "custom", bands } });
}

export function formatEQFrequency(hz) {
  const n = Number(hz) || 0;
  if (n >= 1000) return String(Math.round(n / 100) / 10) + " kHz";
  return String(Math.round(n)) + " Hz";
}

export function eqBandSubtitle(band) {
  const b = band || {};
  const kind = b.type === "lowshelf" ? "Low shelf" : b.type === "highshelf" ? "High shelf" : "Peak";
  return kind + " / Q " + (Number(b.q) || 0).toFixed(2);
}

// --- the graph ---

// Sets an audio parameter smoothly, directly where scheduling fails.
export function approach(param, value, now, timeConstant) {
  if (!param) return;
  try {
    if (typeof param.cancelScheduledValues === "function") param.cancelScheduledValues(now);
    param.setTargetAtTime(value, now, timeConstant);
  } catch {
    try {
      param.value = value;
    } catch {
      /* a parameter that refuses the value keeps its own */
    }
  }
}

function disconnect(node) {
  try {
    node.disconnect();
  } catch {
    /* not connected */
  }
}

// Rebuilds the chain between the preamp and the output gain for the
// preferences: preamp → the seven filters (equalizer on) → the compressor
// (night mode) → output.
export function rebuildChain(nodes, prefs, now = 0) {
  const p = normalizeDSPPrefs(prefs);
  const { preamp, filters, compressor, output } = nodes;
  disconnect(preamp);
  for (const f of filters) disconnect(f);
  disconnect(compressor);
  approach(preamp.gain, p.eq.enabled ? dbToGain(p.eq.preampDb) : 1, now, FILTER_TIME_CONSTANT);
  filters.forEach((f, i) => {
    const band = p.eq.bands[i];
    try {
      f.type = band.type;
    } catch {
      /* an engine without this filter kind keeps the last one */
    }
    approach(f.frequency, clamp(band.freq, 10, 22050), now, FILTER_TIME_CONSTANT);
    approach(f.Q, clamp(band.q, 0.1, 12), now, FILTER_TIME_CONSTANT);
    approach(f.gain, clamp(band.gainDb, -12, 12), now, FILTER_TIME_CONSTANT);
  });
  for (const [name, value] of Object.entries(NIGHT_COMPRESSOR)) {
    approach(compressor[name], value, now, COMPRESSOR_TIME_CONSTANT);
  }
  let tail = preamp;
  if (p.eq.enabled) {
    for (const f of filters) {
      tail.connect(f);
      tail = f;
    }
  }
  if (p.nightMode) {
    tail.connect(compressor);
    tail = compressor;
  }
  tail.connect(output);
}

export function applyOutputGain(output, volume, levelLinear, now = 0) {
  if (!output) return;
  approach(output.gain, Math.max(0, Number(volume) || 0) * levelLinear, now, OUTPUT_TIME_CONSTANT);
}
