// The Player with fake media elements, a fake API and the machine on a
// virtual clock: superseded plans, generated streams and their seeks, stop
// against late element events, direct output, video tracks on the video engine, and
// the failure report.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { Player } from "../../../web/player/player.js";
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
function rig({ plans, host, navigator = {}, fetchAnswer = { ok: true, status: 200 } } = {}) {
  const clock = new VirtualClock();
  const r = { clock, requests: [], deleted: [], reports: [], contexts: 0, heads: [] };
  const win = {
    document: { createElement: (tag) => new FakeMedia(tag), addEventListener() {} },
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (h) => clock.clearTimeout(h),
    setInterval: () => 0,
    clearInterval: () => {},
    addEventListener() {},
    navigator,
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

  // Video tracks go to the video engine: the plan request carries the
  // video preferences and the player enters video mode.
  const videoTracks = [
    ["a video file", { id: "v", ext: "mkv" }],
    ["a film entity", { id: "f", ext: "", video: true }],
  ];
  for (const [name, track] of videoTracks) {
    it(`${name} plays on the video element`, async () => {
      const r = rig({ plans: (id) => ({ ...direct(id), mediaType: "video", durationSec: 20 }) });
      r.player.setVideoPrefs({ audio: "2", quality: "720p", subtitleStreamIndex: 4 });
      await r.player.play(track);
      await settle();
      assert.equal(r.player.mode, "video");
      assert.equal(r.requests.length, 1);
      assert.deepEqual([r.requests[0].id, r.requests[0].audioStreamIndex, r.requests[0].maxHeight, r.requests[0].subtitleStreamIndex], [track.id, 2, 720, 4]);
      assert.equal(r.player.videoEl.src, `http://h/stream/${track.id}?playSessionId=s-${track.id}&access_token=secret`);
      assert.equal(r.player.audioEl.src, "");
    });
  }

  it("a playing video reports its position and load activity as audio does", async () => {
    const r = rig({ plans: (id) => ({ ...direct(id), mediaType: "video", durationSec: 20 }) });
    const seen = [];
    r.player.addEventListener("progress", () => seen.push("progress"));
    r.player.addEventListener("loadprogress", (e) => seen.push(e.detail.kind));
    await r.player.play({ id: "f", ext: "mp4" });
    await settle();
    seen.length = 0;
    const el = r.player.videoEl;
    el.fire("loadeddata");
    el.currentTime = 4;
    el.fire("timeupdate");
    assert.deepEqual(seen, ["loadeddata", "timeupdate", "progress"]);
    assert.equal(r.player.state().position, 4);
  });

  it("a seek in a generated video stream re-plans at the target and reports base plus element clock", async () => {
    const plan = (sid, start) => ({ ...generated("m", sid, start), mediaType: "video", protocol: "hls", url: `/playback/m/${sid}/master.m3u8?x=1` });
    const waiting = deferred();
    const r = rig({ plans: (_id, body) => (body.startPositionSec > 0 ? waiting.promise : plan("s1", 0)) });
    r.player.videoEl.canPlayType = () => "maybe";
    await r.player.play({ id: "m", ext: "mkv" });
    await settle();
    const el = r.player.videoEl;
    el.fire("loadedmetadata");
    el.fire("loadeddata");
    await settle();
    el.currentTime = 3;
    el.fire("timeupdate");
    await settle();
    assert.equal(r.player.state().position, 3);

    r.player.seek(12);
    await r.clock.advance(200);
    await settle();
    assert.equal(r.requests.at(-1).startPositionSec, 12);
    assert.equal(r.player.state().position, 12, "the target while the new stream is prepared");
    waiting.resolve(plan("s2", 12));
    await settle();
    assert.ok(el.src.includes("/playback/m/s2/master.m3u8"), el.src);
    assert.deepEqual(r.deleted, ["m/s1"]);
    el.currentTime = 1.5;
    el.fire("loadedmetadata");
    el.fire("loadeddata");
    el.fire("timeupdate");
    await settle();
    assert.equal(r.player.state().position, 13.5);
    assert.equal(r.player.state().duration, 100);
  });

  it("a video holds a screen wake lock only while play is wanted", async () => {
    const locks = [];
    const navigator = {
      wakeLock: {
        request: async (type) => {
          const lock = { type, released: false, release: async () => (lock.released = true) };
          locks.push(lock);
          return lock;
        },
      },
    };
    const r = rig({ plans: (id) => ({ ...direct(id), mediaType: "video", durationSec: 20 }), navigator });
    await r.player.play({ id: "v", ext: "mp4" });
    await settle();
    assert.deepEqual(locks.map((l) => [l.type, l.released]), [["screen", false]]);
    r.player.toggle();
    await settle();
    assert.deepEqual(locks.map((l) => l.released), [true]);
    r.player.toggle();
    await settle();
    assert.deepEqual(locks.map((l) => l.released), [true, false]);
    r.player.stop();
    await settle();
    assert.deepEqual(locks.map((l) => l.released), [true, true]);
  });

  it("a preference switch that fails rejects, is reported as video and dispatches no error", async () => {
    const refused = Object.assign(new Error("no plan fits"), { status: 422 });
    const r = rig({ plans: (id, body) => (body.audioStreamIndex === 3 ? Promise.reject(refused) : { ...direct(id), mediaType: "video", durationSec: 20 }) });
    const errors = [];
    r.player.addEventListener("error", (e) => errors.push(e.detail));
    await r.player.play({ id: "v", ext: "mp4" });
    await settle();
    r.player.videoEl.fire("loadeddata");
    r.player.videoEl.currentTime = 1;
    r.player.videoEl.fire("timeupdate");
    await settle();
    const switching = r.player.reloadVideoWithPrefs({ audio: "3" }).then(() => null, (e) => e);
    await r.clock.advance(60_000);
    assert.equal((await switching)?.message, "Could not switch playback stream.");
    assert.equal(r.requests.at(-1).audioStreamIndex, 3);
    assert.deepEqual(errors, []);
    assert.ok(r.reports.length >= 1 && r.reports.every((b) => b.mediaType === "video"), JSON.stringify(r.reports));
  });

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
