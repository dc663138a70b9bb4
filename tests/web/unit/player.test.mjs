// The Player with fake media elements, a fake API and the machine on a
// virtual clock: superseded plans, generated streams and their seeks, stop
// against late element events, direct output, the paths not built yet, and
// the failure report.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { Player } from "../../../web/player.js";
import { VirtualClock, deferred, settle } from "./virtual-clock.mjs";

class FakeMedia extends EventTarget {
  constructor(tag) {
    super();
    this.tagName = tag;
    this.paused = true;
    this.ended = false;
    this.currentTime = 0;
    this.duration = NaN;
    this.readyState = 0;
    this.error = null;
    this.src = "";
    this.volume = 1;
    this.playbackRate = 1;
    this.plays = 0;
  }
  setAttribute() {}
  removeAttribute(name) {
    if (name === "src") this.src = "";
  }
  load() {}
  play() {
    this.plays += 1;
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  fire(type) {
    this.dispatchEvent(new Event(type));
  }
}

// plans: a function of (entityId, body) answering a plan or a promise.
function rig({ plans, host, fetchAnswer = { ok: true, status: 200 } } = {}) {
  const clock = new VirtualClock();
  const r = { clock, requests: [], deleted: [], reports: [], contexts: 0, heads: [] };
  const win = {
    document: { createElement: (tag) => new FakeMedia(tag), addEventListener() {} },
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (h) => clock.clearTimeout(h),
    setInterval: () => 0,
    clearInterval: () => {},
    addEventListener() {},
    navigator: {},
    orvaneHost: host,
    AudioContext: class {
      constructor() {
        r.contexts += 1;
        throw new Error("no audio here");
      }
    },
  };
  r.player = new Player({
    window: win,
    storage: null,
    scheduler: clock.scheduler,
    planRequest: (opts) => opts,
    playbackURL: (u) => "http://h" + u + "&access_token=secret",
    streamURL: (id) => "http://h/stream/" + id,
    artworkURL: (id) => "http://h/artwork/" + id,
    fetch: async (url, init) => {
      r.heads.push([init && init.method, url]);
      return fetchAnswer;
    },
    api: {
      playbackPlan: (id, body) => {
        r.requests.push({ id, ...body });
        return plans(id, body);
      },
      stopPlaybackSession: (id, sid) => {
        r.deleted.push(`${id}/${sid}`);
        return Promise.resolve();
      },
      playbackHeartbeat: () => Promise.resolve(),
      prewarm: () => Promise.resolve(),
      reportPlaybackEvent: (body) => {
        r.reports.push(body);
        return Promise.resolve();
      },
    },
  });
  return r;
}

const direct = (id, sid = "s-" + id) => ({ playSessionId: sid, entityId: id, playMethod: "direct_play", protocol: "http", url: `/stream/${id}?playSessionId=${sid}`, generated: false });
const generated = (id, sid, startPositionSec = 0) => ({ playSessionId: sid, entityId: id, playMethod: "transcode", protocol: "http", url: `/playback/${id}/${sid}/stream.aac`, generated: true, durationSec: 100, startPositionSec });
const log = (p) => p._machine.transitions().map((e) => `${e.from}>${e.to}:${e.input}#${e.attemptId}${e.delivery ? "/" + e.delivery : ""}`);

describe("player", () => {
  it("a second play while the first awaits its plan deletes the first plan's session and never plays it", async () => {
    const waiting = { a: deferred(), b: deferred() };
    const r = rig({ plans: (id) => waiting[id].promise });
    const first = r.player.play({ id: "a", ext: "flac" });
    const second = r.player.play({ id: "b", ext: "flac" });
    waiting.b.resolve(direct("b"));
    await second;
    waiting.a.resolve(direct("a"));
    await first;
    await settle();
    assert.deepEqual(r.deleted, ["a/s-a"]);
    assert.equal(r.player.audioEl.src, "http://h/stream/b?playSessionId=s-b&access_token=secret");
    assert.equal(r.player._machine.session.trackId, "b");
    assert.equal(r.player.activePlan.playSessionId, "s-b");
  });

  it("a generated plan starts on the fallback delivery at once, and a seek near its end restarts 1.5 s before it", async () => {
    let n = 0;
    const r = rig({ plans: (id, body) => generated(id, "g" + (n += 1), body.startPositionSec) });
    await r.player.play({ id: "w", ext: "wma" });
    assert.deepEqual(log(r.player), ["idle>starting:play#1/fallback"]);
    assert.equal(r.player._machine.session.fallbackUsed, true);
    const el = r.player.audioEl;
    assert.equal(el.src, "http://h/playback/w/g1/stream.aac&access_token=secret");
    el.currentTime = 2;
    el.fire("timeupdate");
    assert.deepEqual(r.player.state(), { position: 2, duration: 100, playing: true, mode: "audio" });
    r.player.seek(99.5);
    await settle();
    const last = r.requests[r.requests.length - 1];
    assert.equal(last.startPositionSec, 98.5);
    assert.equal(last.allowDirectPlay, false);
    assert.equal(el.src, "http://h/playback/w/g2/stream.aac&access_token=secret");
    el.currentTime = 0.5;
    assert.equal(r.player.state().position, 99);
    assert.deepEqual(r.deleted, ["w/g1"], "the older generated session is let go");
  });

  it("after stop, a late timeupdate of the old element changes nothing", async () => {
    const r = rig({ plans: (id) => direct(id) });
    await r.player.play({ id: "a", ext: "flac" });
    const old = r.player.audioEl;
    old.currentTime = 1;
    old.fire("timeupdate");
    r.player.stop();
    const before = log(r.player);
    let progress = 0;
    r.player.addEventListener("progress", () => (progress += 1));
    old.currentTime = 5;
    old.fire("timeupdate");
    old.fire("ended");
    await settle();
    assert.deepEqual(log(r.player), before);
    assert.equal(progress, 0);
    assert.notEqual(r.player.audioEl, old);
    assert.deepEqual(r.deleted, ["a/s-a"]);
  });

  it("a native shell that asks for direct output gets no audio context", async () => {
    for (const [host, contexts] of [[{ directMediaOutput: true }, 0], [{ directMediaOutput: "yes" }, 1], [undefined, 1]]) {
      const r = rig({ plans: (id) => direct(id), host });
      await r.player.play({ id: "a", ext: "flac" });
      await settle();
      assert.equal(r.contexts, contexts, JSON.stringify(host));
    }
  });

  const notBuilt = [
    ["a video file", { id: "v", ext: "mkv" }],
    ["a film entity", { id: "f", ext: "", video: true }],
  ];
  for (const [name, track] of notBuilt) {
    it(`${name} is not built yet`, async () => {
      const r = rig({ plans: (id) => direct(id) });
      await assert.rejects(r.player.play(track), { message: "not built yet" });
      assert.deepEqual(r.requests, []);
      assert.equal(r.player.mode, "");
    });
  }

  // Chip formats without a bundled decoder fail as an error event, before
  // any plan or stream request; a chip extension wins over the video flag.
  const noDecoder = [
    ["a Game Music Emu file", { id: "c", ext: "spc" }, ".spc"],
    ["a VGM log flagged as video", { id: "c2", ext: "VGZ", video: true }, ".vgz"],
  ];
  for (const [name, track, ext] of noDecoder) {
    it(`${name} has no browser decoder`, async () => {
      const r = rig({ plans: (id) => direct(id) });
      const errors = [];
      r.player.addEventListener("error", (e) => errors.push(e.detail));
      await r.player.play(track);
      assert.deepEqual(errors, [{ message: `No browser decoder bundled for ${ext}.`, trackId: track.id }]);
      assert.deepEqual(r.requests, []);
      assert.equal(r.player.mode, "chip");
      assert.equal(r.player.state().playing, false);
    });
  }

  it("a terminal failure is reported without the access token", async () => {
    const r = rig({ plans: (id) => direct(id, "s9"), fetchAnswer: { ok: false, status: 404 } });
    const errors = [];
    r.player.addEventListener("error", (e) => errors.push(e.detail));
    await r.player.play({ id: "a", ext: "flac" });
    const el = r.player.audioEl;
    el.error = { code: 2, message: "cannot fetch http://h/stream/a?playSessionId=s9&access_token=secret" };
    el.fire("error");
    await settle();
    assert.equal(r.heads[0][0], "HEAD");
    assert.equal(errors.length, 1);
    assert.equal(errors[0].message, "stream unreachable");
    assert.equal(r.reports.length, 1);
    const report = r.reports[0];
    assert.deepEqual(
      { event: report.event, mediaType: report.mediaType, entityId: report.entityId, trackId: report.trackId, playMethod: report.playMethod, protocol: report.protocol, stage: report.stage },
      { event: "error", mediaType: "audio", entityId: "a", trackId: "a", playMethod: "direct_play", protocol: "http", stage: "terminal" },
    );
    assert.equal(report.sessionId, String(r.player._machine.session.sessionId));
    assert.equal(report.message, "cannot fetch http://h/stream/a?playSessionId=s9");
    assert.equal(JSON.stringify(errors).includes("access_token"), false);
  });
});
