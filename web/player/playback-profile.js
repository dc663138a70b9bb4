// What this browser can play, told to the server before anything plays: the
// codec and container probes, the device profile and its identifier, the
// stable per-browser device identifier, and the body of the plan request
// (POST /api/items/{entityId}/playback-info). The body's members are exactly
// those the server's plan request accepts; it refuses any other.

const KEY_DEVICE_ID = "quorvex.playbackDeviceId";

const HLS_TYPES = ["application/vnd.apple.mpegurl", "application/x-mpegURL"];

// Capability name → [element kind, probes]; a probe is a MIME type and an
// optional codec. Orders here are the orders of the profile identifier.
const AUDIO_PROBES = [
  ["mp3", [["audio/mpeg"]]],
  ["aac", [["audio/mp4", "mp4a.40.2"], ["audio/aac"]]],
  ["flac", [["audio/flac"], ["audio/ogg", "flac"]]],
  ["alac", [["audio/mp4", "alac"]]],
  ["opus", [["audio/webm", "opus"], ["audio/ogg", "opus"]]],
  ["vorbis", [["audio/ogg", "vorbis"], ["audio/webm", "vorbis"]]],
  ["wav", [["audio/wav", "1"], ["audio/wav"]]],
];
const VIDEO_PROBES = [
  ["h264", [["video/mp4", "avc1.640028"]]],
  ["hevc", [["video/mp4", "hvc1.1.6.L120.B0"]]],
  ["vp8", [["video/webm", "vp8"]]],
  ["vp9", [["video/webm", "vp09.00.41.08"]]],
  ["av1", [["video/mp4", "av01.0.08M.08"], ["video/webm", "av01.0.08M.08"]]],
];

const MAX_AUDIO_CHANNELS = 2;

// The device identifier kept under "quorvex.playbackDeviceId": the stored
// one, else a fresh random one written back at once. A storage that fails
// is passed over, and the identifier then lives only for this call.
export function playbackDeviceId(storage = pageStorage(), cryptoSource = globalThis.crypto) {
  try {
    const kept = storage && storage.getItem(KEY_DEVICE_ID);
    if (kept) return String(kept);
  } catch {
    // no persistent storage
  }
  const id = randomDeviceId(cryptoSource);
  try {
    if (storage) storage.setItem(KEY_DEVICE_ID, id);
  } catch {
    // no persistent storage
  }
  return id;
}

function pageStorage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

function randomDeviceId(cryptoSource) {
  try {
    if (cryptoSource && typeof cryptoSource.randomUUID === "function") return cryptoSource.randomUUID();
    // randomUUID exists only in secure contexts; a page served over plain
    // HTTP on the household network still has getRandomValues.
    if (cryptoSource && typeof cryptoSource.getRandomValues === "function") {
      const b = cryptoSource.getRandomValues(new Uint8Array(16));
      b[6] = (b[6] & 0x0f) | 0x40;
      b[8] = (b[8] & 0x3f) | 0x80;
      const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
      return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
    }
  } catch {
    // fall through to the non-cryptographic form
  }
  return "web-" + Math.random().toString(36).slice(2) + Date.now().toString(36);
}

// What the page can play: { nativeShell, nativeHLS, hlsEngine, audio: {...},
// video: {...} }, every capability a probe of a fresh media element.
export function detectPlaybackCapabilities(doc = globalThis.document, hostBridge = globalThis.window ? globalThis.window.orvaneHost : undefined) {
  const probe = (kind, probes) => {
    let el;
    try {
      el = doc && typeof doc.createElement === "function" ? doc.createElement(kind) : null;
    } catch {
      el = null;
    }
    if (!el || typeof el.canPlayType !== "function") return false;
    return probes.some(([mime, codec]) => {
      try {
        return Boolean(el.canPlayType(codec ? `${mime}; codecs="${codec}"` : mime));
      } catch {
        return false;
      }
    });
  };
  const audio = {};
  for (const [name, probes] of AUDIO_PROBES) audio[name] = probe("audio", probes);
  const video = {};
  for (const [name, probes] of VIDEO_PROBES) video[name] = probe("video", probes);
  const nativeHLS = probe("video", HLS_TYPES.map((t) => [t]));
  // hls.js is loaded on the first generated video plan, so the profile
  // describes the engine the page can load, not only the scripts it has.
  const hlsEngine = nativeHLS || Boolean(globalThis.Hls) || Boolean(doc);
  return { nativeShell: Boolean(hostBridge), nativeHLS, hlsEngine, audio, video };
}

const supported = (set, names) => names.filter((n) => Boolean(set && set[n]));

// The device profile sent as the plan request's deviceProfile.
export function buildPlaybackDeviceProfile(capabilities = detectPlaybackCapabilities()) {
  const caps = capabilities || {};
  const audio = caps.audio || {};
  const video = caps.video || {};
  const videoNames = supported(video, VIDEO_PROBES.map(([n]) => n));
  const audioNames = supported(audio, AUDIO_PROBES.map(([n]) => n));
  const hls = caps.nativeHLS ? "native-hls" : caps.hlsEngine ? "hlsjs" : "no-hls";
  const id = ["web-v1", caps.nativeShell ? "shell" : "browser", hls, "v-" + videoNames.join(","), "a-" + audioNames.join(",")].join(":");

  const mp4Audio = supported(audio, ["aac", "mp3", "alac"]);
  const webmAudio = supported(audio, ["opus", "vorbis"]);
  const videoRow = (containers, codec, profiles, depth, audioCodecs) => ({
    mediaType: "video",
    containers,
    videoCodecs: [codec],
    videoProfiles: profiles,
    maxVideoBitDepth: depth,
    audioCodecs,
    maxAudioChannels: MAX_AUDIO_CHANNELS,
  });
  const audioRow = (containers, codecs) => ({ mediaType: "audio", containers, audioCodecs: codecs, maxAudioChannels: MAX_AUDIO_CHANNELS });
  const rows = [
    [video.h264, () => videoRow(["mp4", "mov"], "h264", ["baseline", "constrained baseline", "main", "high"], 8, mp4Audio)],
    [video.hevc, () => videoRow(["mp4", "mov"], "hevc", ["main", "main 10"], 10, mp4Audio)],
    [video.av1, () => videoRow(["mp4"], "av1", ["main"], 10, mp4Audio)],
    [video.vp8, () => videoRow(["webm"], "vp8", [], 8, webmAudio)],
    [video.vp9, () => videoRow(["webm"], "vp9", ["profile 0", "profile 2"], 10, webmAudio)],
    [video.av1, () => videoRow(["webm"], "av1", ["main"], 10, webmAudio)],
    [audio.mp3, () => audioRow(["mp3"], ["mp3"])],
    [audio.aac, () => audioRow(["aac", "m4a", "mp4"], ["aac"])],
    [audio.flac, () => audioRow(["flac"], ["flac"])],
    [audio.alac, () => audioRow(["m4a", "mp4"], ["alac"])],
    [audio.opus, () => audioRow(["opus", "ogg", "webm"], ["opus"])],
    [audio.vorbis, () => audioRow(["ogg", "webm"], ["vorbis"])],
    [audio.wav, () => audioRow(["wav", "wave"], ["pcm_s16le", "pcm_s24le", "pcm_s32le"])],
  ];
  const directPlayProfiles = rows.filter(([when]) => Boolean(when)).map(([, row]) => row());

  const transcodingProfiles = [];
  if (caps.nativeHLS || caps.hlsEngine) {
    transcodingProfiles.push({
      mediaType: "video",
      protocol: "hls",
      container: "mp4",
      videoCodec: video.hevc ? "h264,hevc" : "h264",
      audioCodec: "aac",
      maxAudioChannels: MAX_AUDIO_CHANNELS,
    });
  }
  transcodingProfiles.push({ mediaType: "audio", protocol: "http", container: "aac", audioCodec: "aac", maxAudioChannels: MAX_AUDIO_CHANNELS });

  return {
    id,
    directPlayProfiles,
    transcodingProfiles,
    subtitleProfiles: [
      { codec: "webvtt", method: "external" },
      { codec: "vtt", method: "external" },
    ],
    // A media element offers no reliable choice among the audio streams of a
    // direct file; asking for another stream makes the server generate one.
    supportsAudioStreamSelection: false,
  };
}

const nonEmptyText = (v) => typeof v === "string" && v !== "";

// A start in seconds given as a number or numeric text; 0 for anything else
// and for negative starts.
function startSeconds(v) {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// The body of the plan request. Optional members are present only when the
// caller gave a usable value; the allow switches only when given as false.
export function buildPlaybackPlanRequest(options = {}) {
  const o = options || {};
  const start = startSeconds(o.startPositionSec);
  const body = {
    deviceId: nonEmptyText(o.deviceId) ? o.deviceId : playbackDeviceId(),
    deviceProfile: o.deviceProfile || buildPlaybackDeviceProfile(o.capabilities || detectPlaybackCapabilities()),
    startPositionSec: start,
  };
  if (nonEmptyText(o.fileId)) body.fileId = o.fileId;
  if (Number.isInteger(o.audioStreamIndex)) body.audioStreamIndex = o.audioStreamIndex;
  if (Number.isInteger(o.subtitleStreamIndex)) body.subtitleStreamIndex = o.subtitleStreamIndex;
  if (nonEmptyText(o.audioTrackId)) body.audioTrackId = o.audioTrackId;
  if (Number.isInteger(o.maxHeight) && o.maxHeight > 0) body.maxHeight = o.maxHeight;
  // The server counts bit/s in whole numbers and refuses a fraction.
  if (typeof o.maxBitrate === "number" && Number.isFinite(o.maxBitrate) && Math.round(o.maxBitrate) > 0) {
    body.maxBitrate = Math.round(o.maxBitrate);
  }
  for (const key of ["allowDirectPlay", "allowDirectStream", "allowTranscode"]) {
    if (o[key] === false) body[key] = false;
  }
  return body;
}
