// Video preferences as they are stored per browser, the colour theme, and
// the per-item memory of the chosen audio and subtitle streams. Stream
// choices belong to one item: the stored global preferences never carry
// them.

import { readJSON } from "./player-levels.js";

export const VIDEO_PREFS_KEY = "quorvex.videoPlaybackPrefs";
export const VIDEO_ITEM_STREAMS_KEY = "quorvex.videoItemStreamPrefs";
export const THEME_KEY = "quorvex.theme";
// The per-item stream memory keeps this many of the most recent items.
export const ITEM_STREAMS_LIMIT = 500;

export const QUALITY_OPTIONS = [
  ["original", "Original"], ["2160", "4K 2160p"], ["1440", "1440p"], ["1080", "1080p"],
  ["720", "720p"], ["480", "480p"], ["360", "360p"], ["240", "240p"],
];
export const SPEED_VALUES = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2];
export const SPEED_OPTIONS = SPEED_VALUES.map((v) => [String(v), `${v}x`]);
export const SUBTITLE_COLORS = [
  ["#ffffff", "White"], ["#ffd84d", "Yellow"], ["#7edcff", "Cyan"], ["#7dff8a", "Green"], ["#ff9bd5", "Pink"],
];
export const THEME_OPTIONS = [["dark", "Dark"], ["contrast", "High contrast"]];

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const text = (v) => (v === null || v === undefined ? "" : String(v));

function numberOr(v, fallback) {
  if (v === null || v === undefined || v === "" || typeof v === "boolean") return fallback;
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

function writeJSON(storage, key, value) {
  try {
    if (storage) storage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

// --- video preferences ---

export function defaultVideoPrefs() {
  return {
    quality: "original", playbackRate: 1, audio: "", sinkId: "", subtitles: "off", subtitleStreamIndex: null,
    subtitleColor: "#ffffff", subtitlePosition: 82, subtitleSize: 100, subtitleOffset: 0,
    autoSyncSubtitles: false, autoPlay: true,
  };
}

// The preferences with every member in its range; unknown or broken values
// take their defaults.
export function normalizeVideoPrefs(prefs) {
  const p = isObject(prefs) ? prefs : {};
  const d = defaultVideoPrefs();
  const quality = text(p.quality);
  const rate = numberOr(p.playbackRate, NaN);
  const audio = text(p.audio).trim();
  const subtitles = text(p.subtitles).trim();
  const color = text(p.subtitleColor).trim().toLowerCase();
  const burn = numberOr(p.subtitleStreamIndex, NaN);
  return {
    quality: QUALITY_OPTIONS.some(([v]) => v === quality) ? quality : d.quality,
    playbackRate: SPEED_VALUES.includes(rate) ? rate : d.playbackRate,
    audio: audio.toLowerCase() === "auto" ? "" : audio,
    sinkId: text(p.sinkId),
    subtitles: subtitles || d.subtitles,
    subtitleStreamIndex: Number.isInteger(burn) && burn >= 0 ? burn : null,
    subtitleColor: /^#[0-9a-f]{6}$/.test(color) ? color : d.subtitleColor,
    subtitlePosition: clamp(numberOr(p.subtitlePosition, d.subtitlePosition), 52, 92),
    subtitleSize: clamp(numberOr(p.subtitleSize, d.subtitleSize), 75, 160),
    subtitleOffset: clamp(numberOr(p.subtitleOffset, d.subtitleOffset), -5, 5),
    autoSyncSubtitles: p.autoSyncSubtitles === true,
    autoPlay: p.autoPlay !== false,
  };
}

// The form kept in storage: normalised, without any stream choice.
export function globalVideoPrefs(prefs) {
  return { ...normalizeVideoPrefs(prefs), audio: "", subtitles: "off", subtitleStreamIndex: null };
}

export function readVideoPrefs(storage) {
  return globalVideoPrefs(readJSON(storage, VIDEO_PREFS_KEY));
}

export function writeVideoPrefs(storage, prefs) {
  return writeJSON(storage, VIDEO_PREFS_KEY, globalVideoPrefs(prefs));
}

// --- theme ---

export function normalizeTheme(value) {
  return value === "contrast" ? "contrast" : "dark";
}

export function readTheme(storage) {
  try {
    return normalizeTheme(storage && storage.getItem(THEME_KEY));
  } catch {
    return "dark";
  }
}

// Sets the theme as `data-theme` on the document root; answers the theme
// applied.
export function applyTheme(doc, value) {
  const theme = normalizeTheme(value);
  const root = doc && doc.documentElement;
  if (root && typeof root.setAttribute === "function") root.setAttribute("data-theme", theme);
  return theme;
}

// Stores the theme and applies it.
export function storeTheme(doc, storage, value) {
  const theme = normalizeTheme(value);
  try {
    if (storage) storage.setItem(THEME_KEY, theme);
  } catch {
    // The theme still applies to this page.
  }
  return applyTheme(doc, theme);
}

// --- tracks ---

function hasIndex(track) {
  return track && track.index !== undefined && track.index !== null && track.index !== "";
}

// The value an audio track is chosen by: the id of an external track,
// else its stream index, else its ordinal, else its id.
export function audioTrackValue(track) {
  if (!track) return "";
  if (track.external && text(track.id)) return text(track.id);
  if (hasIndex(track)) return text(track.index);
  if (track.ordinal !== undefined && track.ordinal !== null) return text(track.ordinal);
  return text(track.id);
}

export function subtitleTrackValue(track) {
  return track ? text(track.id) : "";
}

// An embedded bitmap subtitle with an integer index: it can only be shown
// burned into the picture.
export function burnInIndex(track) {
  if (!track || !track.bitmap || track.external) return null;
  const n = numberOr(track.index, NaN);
  return Number.isInteger(n) && n >= 0 ? n : null;
}

const clean = (v) => text(v).trim().toLowerCase();

function descriptor(track, value) {
  return {
    value,
    language: clean(track && track.language),
    title: clean(track && (track.title || track.name || track.displayTitle)),
    codec: clean(track && track.codec),
  };
}

// The descriptors of the chosen streams, looked up by value in the lists.
export function streamChoiceEntry(choice, lists) {
  const audioList = Array.isArray(lists && lists.audio) ? lists.audio : [];
  const subList = Array.isArray(lists && lists.subtitles) ? lists.subtitles : [];
  const audioValue = text(choice && choice.audio).trim();
  const subValue = text(choice && choice.subtitles).trim() || "off";
  const audioTrack = audioValue ? audioList.find((t) => audioTrackValue(t) === audioValue) : null;
  const subTrack = subValue !== "off" ? subList.find((t) => subtitleTrackValue(t) === subValue) : null;
  return {
    audio: descriptor(audioTrack, audioValue),
    subtitles: subValue === "off" ? descriptor(null, "off") : descriptor(subTrack, subValue),
  };
}

export function readItemStreams(storage) {
  const all = readJSON(storage, VIDEO_ITEM_STREAMS_KEY);
  return isObject(all) ? all : {};
}

// Remembers an item's stream choices; the item becomes the most recent and
// only the newest ITEM_STREAMS_LIMIT items are kept.
export function rememberItemStreams(storage, entityId, choice, lists) {
  const id = text(entityId);
  if (!id) return false;
  const all = readItemStreams(storage);
  delete all[id];
  all[id] = streamChoiceEntry(choice, lists);
  const keys = Object.keys(all);
  const kept = {};
  for (const key of keys.slice(Math.max(0, keys.length - ITEM_STREAMS_LIMIT))) kept[key] = all[key];
  return writeJSON(storage, VIDEO_ITEM_STREAMS_KEY, kept);
}

function matchTrack(stored, list, valueOf) {
  const want = isObject(stored) ? stored : {};
  const same = (t) => ["language", "title", "codec"].every((k) => {
    const w = clean(want[k]);
    if (!w) return true;
    const have = k === "title" ? clean(t.title || t.name || t.displayTitle) : clean(t[k]);
    return have === w;
  });
  const tracks = list.filter(Boolean);
  const exact = tracks.find((t) => valueOf(t) === text(want.value) && same(t));
  if (exact) return exact;
  const alike = tracks.filter(same);
  if (alike.length === 1) return alike[0];
  const language = clean(want.language);
  if (language) {
    const byLanguage = tracks.filter((t) => clean(t.language) === language);
    if (byLanguage.length === 1) return byLanguage[0];
  }
  return null;
}

// The audio value made consistent with the list: one of the tracks' values
// (an ordinal or id naming a track turns into its value), else empty.
function consistentAudio(value, list) {
  if (!value) return "";
  const tracks = list.filter(Boolean);
  if (tracks.some((t) => audioTrackValue(t) === value)) return value;
  const named = tracks.find((t) => text(t.ordinal) === value || text(t.id) === value);
  return named ? audioTrackValue(named) : "";
}

// The stream choices of an item from its stored entry: `audio`,
// `subtitles` and `subtitleStreamIndex`. Without lists the stored values
// are used as they are; with lists each stored stream is matched to a
// track and the choices are made consistent with the lists.
export function restoreItemStreams(entry, lists) {
  const none = { audio: "", subtitles: "off", subtitleStreamIndex: null };
  if (!isObject(entry)) return none;
  const storedAudio = isObject(entry.audio) ? entry.audio : {};
  const storedSub = isObject(entry.subtitles) ? entry.subtitles : {};
  const audioValue = text(storedAudio.value).trim();
  const subValue = text(storedSub.value).trim() || "off";
  if (!lists) return { audio: audioValue.toLowerCase() === "auto" ? "" : audioValue, subtitles: subValue, subtitleStreamIndex: null };
  const audioList = Array.isArray(lists.audio) ? lists.audio : [];
  const subList = Array.isArray(lists.subtitles) ? lists.subtitles : [];
  let audio = "";
  if (audioValue) {
    const track = matchTrack(storedAudio, audioList, audioTrackValue);
    audio = track ? audioTrackValue(track) : "";
  }
  let subtitles = "off";
  let subtitleStreamIndex = null;
  if (subValue !== "off") {
    const track = matchTrack(storedSub, subList, subtitleTrackValue);
    if (track) {
      subtitles = subtitleTrackValue(track) || "off";
      subtitleStreamIndex = burnInIndex(track);
    }
  }
  if (!subList.some((t) => t && subtitleTrackValue(t) === subtitles)) {
    subtitles = "off";
    subtitleStreamIndex = null;
  }
  return { audio: consistentAudio(audio, audioList), subtitles, subtitleStreamIndex };
}

// --- labels ---

function ordinalLabel(track, word) {
  const n = numberOr(track && track.ordinal, NaN);
  return Number.isInteger(n) && n >= 0 ? `Track ${n + 1}` : word;
}

export function audioTrackLabel(track) {
  const t = track || {};
  const channels = numberOr(t.channels, 0);
  const parts = [
    text(t.title || t.name || t.displayTitle).trim(),
    text(t.language).trim().toUpperCase(),
    text(t.codec).trim().toUpperCase(),
    channels > 0 ? `${channels}ch` : "",
    t.external ? "Sidecar" : "",
  ].filter(Boolean);
  return [ordinalLabel(t, "Track"), ...parts].join(" · ");
}

export function subtitleTrackLabel(track) {
  const t = track || {};
  const parts = [
    text(t.title || t.name || t.displayTitle).trim(),
    text(t.language).trim().toUpperCase(),
    t.forced ? "Forced" : "",
    t.external ? "Sidecar" : text(t.source).trim(),
    text(t.codec).trim().toUpperCase(),
  ].filter(Boolean);
  return [ordinalLabel(t, "Subtitle"), ...parts].join(" · ");
}
