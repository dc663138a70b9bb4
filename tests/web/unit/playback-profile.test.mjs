// The device profile, its identifier, the device identifier and the plan
// request body, against fake media elements; and the body's member names
// against those the server's plan request decoder accepts.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";

import {
  buildPlaybackDeviceProfile,
  buildPlaybackPlanRequest,
  detectPlaybackCapabilities,
  playbackDeviceId,
} from "../../../web/player/playback-profile.js";
import { MemoryStorage } from "./fake-dom.mjs";

// A document whose media elements answer canPlayType from the given lists
// ("maybe" for a listed type, "" otherwise); asked records every query.
function mediaDoc({ audio = [], video = [], throwOn } = {}) {
  const asked = [];
  const doc = {
    asked,
    createElement(kind) {
      if (throwOn === "create") throw new Error("no media elements");
      const known = kind === "audio" ? audio : video;
      return {
        canPlayType(type) {
          asked.push(`${kind} ${type}`);
          if (throwOn === "canPlayType") throw new Error("probe failed");
          return known.includes(type) ? "maybe" : "";
        },
      };
    },
  };
  return doc;
}

const ALL_AUDIO = { mp3: true, aac: true, flac: true, alac: true, opus: true, vorbis: true, wav: true };
const ALL_VIDEO = { h264: true, hevc: true, vp8: true, vp9: true, av1: true };
const NO_AUDIO = Object.fromEntries(Object.keys(ALL_AUDIO).map((k) => [k, false]));
const NO_VIDEO = Object.fromEntries(Object.keys(ALL_VIDEO).map((k) => [k, false]));
const caps = ({ shell = false, nativeHLS = false, hlsEngine = true, audio = [], video = [] } = {}) => ({
  nativeShell: shell,
  nativeHLS,
  hlsEngine,
  audio: { ...NO_AUDIO, ...Object.fromEntries(audio.map((k) => [k, true])) },
  video: { ...NO_VIDEO, ...Object.fromEntries(video.map((k) => [k, true])) },
});

describe("playback capabilities", () => {
  it("asks each element exactly the probes of the table, in order", () => {
    const doc = mediaDoc();
    detectPlaybackCapabilities(doc, undefined);
    assert.deepEqual(doc.asked, [
      "audio audio/mpeg",
      'audio audio/mp4; codecs="mp4a.40.2"', "audio audio/aac",
      "audio audio/flac", 'audio audio/ogg; codecs="flac"',
      'audio audio/mp4; codecs="alac"',
      'audio audio/webm; codecs="opus"', 'audio audio/ogg; codecs="opus"',
      'audio audio/ogg; codecs="vorbis"', 'audio audio/webm; codecs="vorbis"',
      'audio audio/wav; codecs="1"', "audio audio/wav",
      'video video/mp4; codecs="avc1.640028"',
      'video video/mp4; codecs="hvc1.1.6.L120.B0"',
      'video video/webm; codecs="vp8"',
      'video video/webm; codecs="vp09.00.41.08"',
      'video video/mp4; codecs="av01.0.08M.08"', 'video video/webm; codecs="av01.0.08M.08"',
      "video application/vnd.apple.mpegurl", "video application/x-mpegURL",
    ]);
  });

  it("reads the answers: either probe of a pair, the shell, native HLS, failing elements", () => {
    const cases = [
      [
        "second probes only",
        mediaDoc({ audio: ["audio/aac", 'audio/ogg; codecs="flac"', 'audio/webm; codecs="vorbis"', "audio/wav"], video: ['video/webm; codecs="av01.0.08M.08"'] }),
        undefined,
        caps({ audio: ["aac", "flac", "vorbis", "wav"], video: ["av1"] }),
      ],
      [
        "a shell with native HLS",
        mediaDoc({ audio: ["audio/mpeg"], video: ["application/x-mpegURL", 'video/mp4; codecs="avc1.640028"'] }),
        { directMediaOutput: true },
        caps({ shell: true, nativeHLS: true, audio: ["mp3"], video: ["h264"] }),
      ],
      ["elements that cannot be made", mediaDoc({ audio: ["audio/mpeg"], throwOn: "create" }), undefined, caps()],
      ["probes that throw", mediaDoc({ audio: ["audio/mpeg"], throwOn: "canPlayType" }), undefined, caps()],
      ["no document", null, undefined, caps({ hlsEngine: false })],
    ];
    for (const [name, doc, host, want] of cases) assert.deepEqual(detectPlaybackCapabilities(doc, host), want, name);
  });
});

describe("device profile", () => {
  it("names the detected support in its identifier", () => {
    const cases = [
      [caps({ audio: ["mp3", "aac"], video: ["h264"] }), "web-v1:browser:hlsjs:v-h264:a-mp3,aac"],
      [
        caps({ shell: true, nativeHLS: true, audio: Object.keys(ALL_AUDIO).reverse(), video: Object.keys(ALL_VIDEO).reverse() }),
        "web-v1:shell:native-hls:v-h264,hevc,vp8,vp9,av1:a-mp3,aac,flac,alac,opus,vorbis,wav",
      ],
      [caps({ hlsEngine: false }), "web-v1:browser:no-hls:v-:a-"],
      [caps({ audio: ["wav", "flac"], video: ["vp9", "av1"] }), "web-v1:browser:hlsjs:v-vp9,av1:a-flac,wav"],
    ];
    for (const [c, want] of cases) assert.equal(buildPlaybackDeviceProfile(c).id, want);
  });

  it("sends an MP3, AAC and H.264 browser rows 1, 7 and 8 and both generated profiles", () => {
    assert.deepEqual(buildPlaybackDeviceProfile(caps({ audio: ["mp3", "aac"], video: ["h264"] })), {
      id: "web-v1:browser:hlsjs:v-h264:a-mp3,aac",
      directPlayProfiles: [
        {
          mediaType: "video",
          containers: ["mp4", "mov"],
          videoCodecs: ["h264"],
          videoProfiles: ["baseline", "constrained baseline", "main", "high"],
          maxVideoBitDepth: 8,
          audioCodecs: ["aac", "mp3"],
          maxAudioChannels: 2,
        },
        { mediaType: "audio", containers: ["mp3"], audioCodecs: ["mp3"], maxAudioChannels: 2 },
        { mediaType: "audio", containers: ["aac", "m4a", "mp4"], audioCodecs: ["aac"], maxAudioChannels: 2 },
      ],
      transcodingProfiles: [
        { mediaType: "video", protocol: "hls", container: "mp4", videoCodec: "h264", audioCodec: "aac", maxAudioChannels: 2 },
        { mediaType: "audio", protocol: "http", container: "aac", audioCodec: "aac", maxAudioChannels: 2 },
      ],
      subtitleProfiles: [
        { codec: "webvtt", method: "external" },
        { codec: "vtt", method: "external" },
      ],
      supportsAudioStreamSelection: false,
    });
  });

  it("orders every row and gives each container its own audio subset", () => {
    const row = (r) =>
      r.mediaType === "video"
        ? `${r.videoCodecs}@${r.containers}/${r.videoProfiles.join("+")}/${r.maxVideoBitDepth}/${r.audioCodecs}`
        : `${r.audioCodecs}@${r.containers}`;
    const cases = [
      [
        caps({ audio: Object.keys(ALL_AUDIO), video: Object.keys(ALL_VIDEO) }),
        [
          "h264@mp4,mov/baseline+constrained baseline+main+high/8/aac,mp3,alac",
          "hevc@mp4,mov/main+main 10/10/aac,mp3,alac",
          "av1@mp4/main/10/aac,mp3,alac",
          "vp8@webm//8/opus,vorbis",
          "vp9@webm/profile 0+profile 2/10/opus,vorbis",
          "av1@webm/main/10/opus,vorbis",
          "mp3@mp3",
          "aac@aac,m4a,mp4",
          "flac@flac",
          "alac@m4a,mp4",
          "opus@opus,ogg,webm",
          "vorbis@ogg,webm",
          "pcm_s16le,pcm_s24le,pcm_s32le@wav,wave",
        ],
      ],
      [
        caps({ audio: ["alac", "vorbis"], video: ["vp8", "hevc"] }),
        ["hevc@mp4,mov/main+main 10/10/alac", "vp8@webm//8/vorbis", "alac@m4a,mp4", "vorbis@ogg,webm"],
      ],
      [caps({ audio: [], video: ["h264"] }), ["h264@mp4,mov/baseline+constrained baseline+main+high/8/"]],
    ];
    for (const [c, want] of cases) assert.deepEqual(buildPlaybackDeviceProfile(c).directPlayProfiles.map(row), want);
  });

  it("offers HEVC in the generated video profile when supported, and no generated video without an HLS engine", () => {
    const cases = [
      [caps({ video: ["h264", "hevc"] }), ["video hls mp4 h264,hevc", "audio http aac "]],
      [caps({ video: ["hevc"] }), ["video hls mp4 h264,hevc", "audio http aac "]],
      [caps({ hlsEngine: false, video: ["h264"] }), ["audio http aac "]],
      [caps({ hlsEngine: false, nativeHLS: true }), ["video hls mp4 h264", "audio http aac "]],
    ];
    for (const [c, want] of cases) {
      const got = buildPlaybackDeviceProfile(c).transcodingProfiles.map((p) => `${p.mediaType} ${p.protocol} ${p.container} ${p.videoCodec ?? ""}`);
      assert.deepEqual(got, want);
    }
  });
});

describe("device identifier", () => {
  const counterCrypto = () => {
    let n = 0;
    return { randomUUID: () => `uuid-${++n}` };
  };
  const failing = (op) => {
    const s = new MemoryStorage();
    s[op] = () => {
      throw new Error("storage disabled");
    };
    return s;
  };

  it("keeps one identifier per browser, and a fresh one per call without storage", () => {
    const cases = [
      ["stored", new MemoryStorage({ "quorvex.playbackDeviceId": "kept-id" }), ["kept-id", "kept-id"]],
      ["absent", new MemoryStorage(), ["uuid-1", "uuid-1"]],
      ["reading fails", failing("getItem"), ["uuid-1", "uuid-2"]],
      ["writing fails", failing("setItem"), ["uuid-1", "uuid-2"]],
      ["no storage", null, ["uuid-1", "uuid-2"]],
    ];
    for (const [name, storage, want] of cases) {
      const crypto = counterCrypto();
      assert.deepEqual([playbackDeviceId(storage, crypto), playbackDeviceId(storage, crypto)], want, name);
    }
  });

  it("writes a new identifier back at once", () => {
    const storage = new MemoryStorage();
    const id = playbackDeviceId(storage, counterCrypto());
    assert.equal(storage.getItem("quorvex.playbackDeviceId"), id);
  });

  it("makes a random identifier from what the page has", () => {
    const bytes = { getRandomValues: (a) => a.fill(0xab) };
    const cases = [
      ["randomUUID", { randomUUID: () => "11111111-2222-4333-8444-555555555555" }, /^11111111-2222-4333-8444-555555555555$/],
      ["getRandomValues only (plain HTTP)", bytes, /^abababab-abab-4bab-abab-abababababab$/],
      ["no cryptographic source", null, /^web-[0-9a-z]+$/],
      ["a failing source", { randomUUID: () => { throw new Error("x"); } }, /^web-[0-9a-z]+$/],
    ];
    for (const [name, crypto, want] of cases) assert.match(playbackDeviceId(new MemoryStorage(), crypto), want, name);
  });
});

describe("plan request body", () => {
  const profile = { id: "web-v1:test" };
  const base = { deviceId: "dev-1", deviceProfile: profile, startPositionSec: 0 };

  it("keeps only usable options", () => {
    const cases = [
      [{}, {}],
      [{ startPositionSec: 12.5 }, { startPositionSec: 12.5 }],
      [{ startPositionSec: "30" }, { startPositionSec: 30 }],
      [{ startPositionSec: "abc" }, {}],
      [{ startPositionSec: -4 }, {}],
      [{ startPositionSec: Infinity }, {}],
      [{ startPositionSec: null }, {}],
      [{ startPositionSec: true }, {}],
      [{ fileId: "file-9" }, { fileId: "file-9" }],
      [{ fileId: "" }, {}],
      [{ audioStreamIndex: 0, subtitleStreamIndex: 3 }, { audioStreamIndex: 0, subtitleStreamIndex: 3 }],
      [{ audioStreamIndex: 1.5, subtitleStreamIndex: "2" }, {}],
      [{ audioTrackId: "sidecar-audio-1" }, { audioTrackId: "sidecar-audio-1" }],
      [{ audioTrackId: "" }, {}],
      [{ maxHeight: 1080 }, { maxHeight: 1080 }],
      [{ maxHeight: 0 }, {}],
      [{ maxHeight: 720.5 }, {}],
      [{ maxHeight: "1080" }, {}],
      [{ maxBitrate: 8e6 }, { maxBitrate: 8000000 }],
      [{ maxBitrate: 2500000.4 }, { maxBitrate: 2500000 }],
      [{ maxBitrate: 0 }, {}],
      [{ maxBitrate: -1 }, {}],
      [{ maxBitrate: Infinity }, {}],
      [{ allowDirectPlay: true, allowDirectStream: true, allowTranscode: true }, {}],
      [{ allowDirectPlay: false }, { allowDirectPlay: false }],
      [{ allowDirectStream: false, allowTranscode: false }, { allowDirectStream: false, allowTranscode: false }],
      [{ allowDirectPlay: 0 }, {}],
    ];
    for (const [options, extra] of cases) {
      assert.deepEqual(buildPlaybackPlanRequest({ deviceId: "dev-1", deviceProfile: profile, ...options }), { ...base, ...extra }, JSON.stringify(options));
    }
  });

  it("fills the device identifier and builds the profile from the given capabilities", () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, "localStorage");
    Object.defineProperty(globalThis, "localStorage", { value: new MemoryStorage({ "quorvex.playbackDeviceId": "page-device" }), configurable: true });
    try {
      const c = caps({ audio: ["flac"], video: [] });
      const body = buildPlaybackPlanRequest({ capabilities: c });
      assert.equal(body.deviceId, "page-device");
      assert.deepEqual(body.deviceProfile, buildPlaybackDeviceProfile(c));
      assert.equal(buildPlaybackPlanRequest({ capabilities: c, deviceId: "" }).deviceId, "page-device");
    } finally {
      if (saved) Object.defineProperty(globalThis, "localStorage", saved);
      else delete globalThis.localStorage;
    }
  });

  it("uses only member names the server's plan request accepts", () => {
    // The server refuses unknown members; its decoder lists what it accepts.
    const source = readFileSync(new URL("../../../src/playback/plan.cpp", import.meta.url), "utf8");
    const lists = [...source.matchAll(/objectOf\(v,\s*\{([^}]*)\}/g)].map((m) => [...m[1].matchAll(/"([^"]+)"/g)].map((x) => x[1]));
    const accepting = (member) => {
      const list = lists.find((l) => l.includes(member));
      assert.ok(list, `no decoder list holds ${member}`);
      return list;
    };
    const full = buildPlaybackPlanRequest({
      deviceId: "d",
      capabilities: caps({ nativeHLS: true, audio: Object.keys(ALL_AUDIO), video: Object.keys(ALL_VIDEO) }),
      startPositionSec: 3,
      fileId: "f",
      audioStreamIndex: 1,
      audioTrackId: "sidecar-audio-2",
      subtitleStreamIndex: 4,
      maxHeight: 720,
      maxBitrate: 4e6,
      allowDirectPlay: false,
      allowDirectStream: false,
      allowTranscode: false,
    });
    const checkAll = (record, anchor) => {
      const accepted = accepting(anchor);
      for (const key of Object.keys(record)) assert.ok(accepted.includes(key), `${key} is not accepted beside ${anchor}`);
    };
    checkAll(full, "deviceId");
    checkAll(full.deviceProfile, "supportsAudioStreamSelection");
    for (const r of full.deviceProfile.directPlayProfiles) checkAll(r, "maxVideoBitDepth");
    for (const r of full.deviceProfile.transcodingProfiles) checkAll(r, "protocol");
    for (const r of full.deviceProfile.subtitleProfiles) checkAll(r, "method");
  });
});
