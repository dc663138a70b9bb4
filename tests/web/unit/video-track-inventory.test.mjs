// The track lists and subtitle clock that stay stable over generated video
// streams.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { stableVideoTrackInfo, subtitlePlaybackTime, subtitleTrackURL } from "../../../web/player/video-track-inventory.js";

const SOURCE = {
  container: "mkv",
  streams: [
    { index: 0, type: "video", codec: "h264" },
    { index: 1, type: "audio", codec: "eac3", language: "eng", title: "Main", channels: 6, default: true },
    { index: 2, type: "subtitle", codec: "subrip" },
    { index: 3, type: "audio", codec: "aac", language: "fra", channels: 2 },
    { index: 5, type: "audio", codec: "opus" },
  ],
};
const SOURCE_AUDIO = [
  { id: "1", ordinal: 0, index: 1, codec: "eac3", language: "eng", title: "Main", channels: 6, default: true, source: "embedded" },
  { id: "3", ordinal: 1, index: 3, codec: "aac", language: "fra", title: "", channels: 2, default: false, source: "embedded" },
  { id: "5", ordinal: 2, index: 5, codec: "opus", language: "", title: "", channels: 0, default: false, source: "embedded" },
];

describe("video track inventory", () => {
  it("offers the source's audio streams only when a generated output lists fewer", () => {
    const serverPlan = { generated: true, source: SOURCE };
    const one = { audio: [{ id: "0" }], subtitles: [{ id: "s" }] };
    const three = { audio: [{ id: "a" }, { id: "b" }, { id: "c" }] };
    const cases = [
      ["session plan, one listed", one, { videoSession: { plan: { serverPlan } } }, { ...one, audio: SOURCE_AUDIO }],
      ["video plan, one listed", one, { videoPlan: { serverPlan } }, { ...one, audio: SOURCE_AUDIO }],
      ["session plan wins", one, { videoSession: { plan: { serverPlan } }, videoPlan: { serverPlan: { source: { streams: [] } } } }, { ...one, audio: SOURCE_AUDIO }],
      ["three listed", three, { videoPlan: { serverPlan } }, three],
      ["no info", undefined, { videoPlan: { serverPlan } }, { audio: SOURCE_AUDIO }],
      ["no plan", one, {}, one],
      ["no player", one, null, one],
      ["a plan without streams", one, { videoPlan: { serverPlan: { source: {} } } }, one],
    ];
    for (const [name, info, player, want] of cases) assert.deepEqual(stableVideoTrackInfo(info, player), want, name);
  });

  it("picks a subtitle address", () => {
    const cases = [
      [{ textUrl: "/t.vtt", url: "/u.vtt" }, "/f.vtt", "/t.vtt"],
      [{ textUrl: "", url: "/u.vtt" }, "/f.vtt", "/u.vtt"],
      [{}, "/f.vtt", "/f.vtt"],
      [null, undefined, ""],
      [{ url: null }, "", ""],
    ];
    for (const [track, fallback, want] of cases) assert.equal(subtitleTrackURL(track, fallback), want, JSON.stringify(track));
  });

  it("follows the player's absolute position, less the offset, never below 0", () => {
    const player = (position, currentTime) => ({ state: () => ({ position }), videoEl: { currentTime } });
    const cases = [
      [player(95, 5), 0, 95],
      [player(95, 5), 2.5, 92.5],
      [player(NaN, 5), 1, 4],
      [player(undefined, 5), undefined, 5],
      [player(1, 5), 3, 0],
      [player(10, 5), "x", 10],
      [{ state: () => { throw new Error("gone"); }, videoEl: { currentTime: 7 } }, 0, 7],
      [{ videoEl: {} }, 0, 0],
      [null, 0, 0],
    ];
    for (const [p, offset, want] of cases) assert.equal(subtitlePlaybackTime(p, offset), want);
  });
});
