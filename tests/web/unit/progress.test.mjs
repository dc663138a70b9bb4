// The progress reporter against a scripted player and server: the paced
// periodic report, the last report of a pause and of an end (which claims
// no completion and ignores a replaced source), the page-hide flush that
// sends one keep-alive report, chiptunes never reported nor resumed, and
// the resume rules.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const { ProgressReporter } = await import("../../../web/player/progress.js");

class ScriptedPlayer extends EventTarget {
  constructor() {
    super();
    this.track = null;
    this.mode = "";
    this.s = { position: 0, duration: 0, playing: false };
  }
  state() {
    return { ...this.s, mode: this.mode };
  }
  load(track, mode = "audio") {
    this.track = track;
    this.mode = mode;
    this.fire("trackchange");
  }
  at(position, { duration = 200, playing = true } = {}) {
    this.s = { position, duration, playing };
    this.fire("progress");
  }
  fire(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

// A reporter on a scripted player, page and clock; `sent` holds each report
// as [id, body, keepalive].
function rig({ progressAnswer } = {}) {
  const sent = [];
  const asked = [];
  const api = {
    putProgress: (id, body, keepalive) => {
      sent.push([id, body, !!keepalive]);
      return Promise.reject(new Error("reports may fail"));
    },
    progress: async (id) => {
      asked.push(id);
      if (progressAnswer instanceof Error) throw progressAnswer;
      return progressAnswer;
    },
  };
  const win = new EventTarget();
  const document = new EventTarget();
  document.visibilityState = "visible";
  let now = 1_000_000;
  const player = new ScriptedPlayer();
  const reporter = new ProgressReporter(player, { api, window: win, document, now: () => now });
  return {
    sent,
    asked,
    player,
    reporter,
    win,
    document,
    tick: (ms) => {
      now += ms;
    },
  };
}

const flac = { id: "t1", ext: "flac", durationSec: 200 };

describe("periodic reports", () => {
  it("go at most once per 10 s of playing, never under 3 s or while paused", () => {
    const r = rig();
    r.player.load(flac);
    const steps = [
      // [ms since the last step, position, playing, reported]
      [0, 2.9, true, false],
      [1000, 2.95, false, false],
      [0, 3, true, true],
      [9999, 13, true, false],
      [1, 13.1, true, true],
      [5000, 18, true, false],
    ];
    for (const [ms, position, playing, reported] of steps) {
      const before = r.sent.length;
      r.tick(ms);
      r.player.at(position, { playing });
      assert.equal(r.sent.length - before, reported ? 1 : 0, `at ${position} s`);
    }
    assert.deepEqual(r.sent[0], ["t1", { positionSec: 3, durationSec: 200, completed: false }, false]);
  });

  it("may go at once after a track change", () => {
    const r = rig();
    r.player.load(flac);
    r.player.at(30);
    r.tick(2000);
    r.player.load({ id: "t2", ext: "mp3" });
    r.player.at(4);
    assert.deepEqual(r.sent.map((s) => s[0]), ["t1", "t2"]);
  });
});

describe("the end of a track", () => {
  // The end reports where the player stopped, as its last word, and never
  // claims completion: the server measures the position against the
  // catalogue's length.
  const cases = [
    { name: "names the loaded track", detail: { trackId: "t1" }, state: { position: 199.5, duration: 200 }, want: [199.5, 200] },
    { name: "comes early, as a stalled stream's end may", detail: { trackId: "t1" }, state: { position: 21.6, duration: 173.6 }, want: [21.6, 173.6] },
    { name: "names no track", detail: {}, state: { position: 12, duration: 0 }, track: { id: "t1", ext: "flac" }, want: [12, 0] },
    { name: "falls back to the track's duration", detail: null, state: { position: 12, duration: 0 }, want: [12, 200] },
    { name: "is a late end of a replaced source", detail: { trackId: "t0" }, state: { position: 1, duration: 200 }, want: null },
    { name: "comes with no position", detail: { trackId: "t1" }, state: { position: 0, duration: 200 }, want: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const r = rig();
      r.player.load(c.track || flac);
      r.player.s = { ...c.state, playing: false };
      r.player.fire("ended", c.detail);
      if (c.want === null) {
        assert.deepEqual(r.sent, []);
        return;
      }
      const [positionSec, durationSec] = c.want;
      assert.deepEqual(r.sent, [["t1", { positionSec, durationSec, completed: false, final: true }, true]]);
    });
  }
});

describe("a pause", () => {
  it("sends the position as the play's last word, once per pause", () => {
    const r = rig();
    r.player.load(flac);
    r.player.at(4);
    r.tick(1000);
    r.player.at(5, { playing: false });
    r.player.at(5, { playing: false });
    assert.deepEqual(r.sent.slice(1), [["t1", { positionSec: 5, durationSec: 200, completed: false, final: true }, false]]);
    // Playing again and pausing again reports again.
    r.tick(1000);
    r.player.at(5.5);
    r.player.at(6, { playing: false });
    assert.deepEqual(r.sent.map((x) => [x[1].positionSec, !!x[1].final]), [[4, false], [5, true], [6, true]]);
  });

  it("sends nothing for a track loaded paused, under 3 s, or after a track change", () => {
    const r = rig();
    r.player.load(flac);
    r.player.at(40, { playing: false });
    r.player.at(2);
    r.player.at(2.5, { playing: false });
    r.player.at(50);
    r.player.load({ id: "t2", ext: "mp3" });
    r.player.at(50, { playing: false });
    assert.deepEqual(r.sent.map((x) => [x[0], x[1].positionSec, !!x[1].final]), [["t1", 50, false]]);
  });
});

describe("the flush", () => {
  it("sends one keep-alive report when a page is hidden and left within 500 ms", () => {
    const r = rig();
    r.player.load(flac);
    r.player.s = { position: 42, duration: 200, playing: true };
    r.document.visibilityState = "hidden";
    r.document.dispatchEvent(new Event("visibilitychange"));
    r.tick(499);
    r.win.dispatchEvent(new Event("pagehide"));
    assert.deepEqual(r.sent, [["t1", { positionSec: 42, durationSec: 200, completed: false, final: true }, true]]);
    r.tick(1);
    r.reporter.flush();
    assert.equal(r.sent.length, 2, "a flush 500 ms later goes again");
  });

  it("sends nothing while the page becomes visible or under 3 s", () => {
    const r = rig();
    r.player.load(flac);
    r.player.s = { position: 42, duration: 200, playing: true };
    r.document.dispatchEvent(new Event("visibilitychange"));
    r.player.s = { position: 2, duration: 200, playing: true };
    r.win.dispatchEvent(new Event("pagehide"));
    assert.deepEqual(r.sent, []);
  });
});

describe("chiptunes", () => {
  // [track, player mode, counts as a chiptune]
  const cases = [
    [{ id: "c", ext: "mod" }, "audio", true],
    [{ id: "c", ext: "SPC" }, "", true],
    [{ id: "c" }, "chip", true],
    [{ id: "c", ext: "flac" }, "chip", false],
    [{ id: "c" }, "audio", false],
  ];
  for (const [track, mode, chip] of cases) {
    it(`${JSON.stringify(track)} in mode "${mode}" is ${chip ? "" : "not "}tracked as a chiptune`, async () => {
      const r = rig({ progressAnswer: { progress: { positionSec: 60, completed: false } } });
      r.player.load(track, mode);
      r.player.at(30);
      r.reporter.flush();
      r.player.fire("ended", { trackId: "c" });
      assert.equal(r.sent.length, chip ? 0 : 3);
      assert.equal(await r.reporter.resumePosition(track), chip ? 0 : 60);
      assert.equal(r.asked.length, chip ? 0 : 1);
    });
  }
});

describe("the resume position", () => {
  const cases = [
    ["an unfinished position past 5 s", { progress: { positionSec: 5.5, completed: false } }, 5.5],
    ["a position of 5 s", { progress: { positionSec: 5, completed: false } }, 0],
    ["a completed track", { progress: { positionSec: 90, completed: true } }, 0],
    ["no saved progress", { progress: null }, 0],
    ["a failed request", new Error("offline"), 0],
  ];
  for (const [name, answer, want] of cases) {
    it(name, async () => {
      const r = rig({ progressAnswer: answer });
      assert.equal(await r.reporter.resumePosition(flac), want);
    });
  }

  it("is 0 for no track or a track without an id, without asking", async () => {
    const r = rig({ progressAnswer: { progress: { positionSec: 60 } } });
    assert.equal(await r.reporter.resumePosition(null), 0);
    assert.equal(await r.reporter.resumePosition({ ext: "flac" }), 0);
    assert.deepEqual(r.asked, []);
  });
});
