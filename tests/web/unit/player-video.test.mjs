// The video engine on a fake HLS engine and a fake player: recovery steps
// (recover, then swap codec, then re-plan), the HLS script loaded only
// without native HLS, and the engine's settings.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { HLS_SCRIPT, VideoEngine, deriveVideoPlan, videoPlanOptions } from "../../../web/player/player-video.js";
import { VirtualClock, deferred, settle } from "./virtual-clock.mjs";

class FakeVideo extends EventTarget {
  constructor() {
    super();
    this.currentTime = 0;
    this.duration = NaN;
    this.readyState = 0;
    this.src = "";
    this.muted = false;
    this.native = "";
    this.calls = [];
  }
  canPlayType() {
    return this.native;
  }
  setAttribute() {}
  removeAttribute(name) {
    if (name === "src") this.src = "";
  }
  load() {
    this.calls.push("load");
  }
  play() {
    this.calls.push("play");
    return Promise.resolve();
  }
  pause() {
    this.calls.push("pause");
  }
}

// A stand-in for the hls.js class; every instance logs its calls.
function fakeHlsClass(log, { throwOn = "" } = {}) {
  return class FakeHls {
    static isSupported() {
      return true;
    }
    static Events = { ERROR: "hlsError", MANIFEST_PARSED: "hlsManifestParsed", FRAG_BUFFERED: "hlsFragBuffered" };
    static ErrorTypes = { MEDIA_ERROR: "mediaError", NETWORK_ERROR: "networkError" };
    constructor(config) {
      this.config = config;
      log.push(["new"]);
    }
    on(event, fn) {
      (this.handlers ||= {})[event] = fn;
    }
    loadSource(src) {
      log.push(["loadSource", src]);
    }
    attachMedia() {}
    startLoad(at) {
      log.push(["startLoad", at]);
    }
    swapAudioCodec() {
      log.push(["swapAudioCodec"]);
    }
    recoverMediaError() {
      log.push(["recoverMediaError"]);
      if (throwOn === "recoverMediaError") throw new Error("engine gone");
    }
    destroy() {
      log.push(["destroy"]);
    }
  };
}

const hlsPlan = (sid, start = 0) => ({ playSessionId: sid, entityId: "m", mediaType: "video", playMethod: "transcode", protocol: "hls", url: `/playback/m/${sid}/master.m3u8`, generated: true, durationSec: 60, startPositionSec: start });

function rig({ plans = (_t, pos) => hlsPlan("s2", pos), Hls, native = "" } = {}) {
  const r = { requests: [], deleted: [], activated: [], scripts: [], log: [] };
  const el = new FakeVideo();
  el.native = native;
  const win = {};
  const player = {
    _win: win,
    _doc: { createElement: () => ({}), addEventListener() {} },
    videoEl: el,
    volume: 1,
    mode: "video",
    track: { id: "m" },
    videoPrefs: {},
    setVideoPrefs() {},
    _requestPlan: (track, pos) => {
      r.requests.push(pos);
      return plans(track, pos);
    },
    _playbackURL: (u) => "http://h" + u,
    _activate: (p) => r.activated.push(p.playSessionId),
    _deleteSession: (p) => r.deleted.push(p.playSessionId),
    _seekOnLoad() {},
    _emit() {},
    _report() {},
  };
  const clock = new VirtualClock();
  r.engine = new VideoEngine(player, {
    scheduler: clock.scheduler,
    Hls: Hls === undefined ? fakeHlsClass(r.log) : Hls,
    loadScript: async (src) => {
      r.scripts.push(src);
      win.Hls = fakeHlsClass(r.log);
    },
  });
  r.el = el;
  r.clock = clock;
  return r;
}

// Attaches a generated HLS stream that started at 30 s under a token.
async function attached(r, token = { sessionId: 7, attemptId: 1 }) {
  r.engine.token = token;
  const plan = deriveVideoPlan(hlsPlan("s1", 30), (u) => "http://h" + u);
  const res = await r.engine.attach(token, plan);
  assert.equal(res.type, "loading");
  r.log.length = 0;
  return plan;
}

describe("player video engine", () => {
  // HLS recovery on a fake engine: recover, then swap codec, then re-plan.
  const cases = [
    { name: "media error, attempt 1: recover", attempt: 1, kind: "media", type: "retrying", log: [["recoverMediaError"]] },
    { name: "media error, attempt 2: swap codec, then recover", attempt: 2, kind: "media", type: "retrying", log: [["swapAudioCodec"], ["recoverMediaError"]] },
    { name: "media error, attempt 3: re-plan at base plus clock", attempt: 3, kind: "media", type: "reattached", log: [["destroy"], ["new"], ["loadSource", "http://h/playback/m/s2/master.m3u8"], ["startLoad", 0]], requests: [34] },
    { name: "network error: restart loading at the clock", attempt: 1, kind: "network", type: "retrying", log: [["startLoad", 4]] },
    { name: "stall at time 0: restart from the engine's default", attempt: 1, kind: "stall", clock: 0, type: "retrying", log: [["startLoad", -1]] },
    { name: "a fatal error of another kind re-plans", attempt: 1, kind: "fatal", type: "reattached", requests: [34] },
    { name: "a failing media recovery re-plans", attempt: 1, kind: "media", throwOn: "recoverMediaError", type: "reattached", requests: [34] },
  ];
  for (const c of cases) {
    it(`HLS recovery: ${c.name}`, async () => {
      const log = [];
      const r = rig({ Hls: fakeHlsClass(log, { throwOn: c.throwOn }) });
      r.log = log;
      const plan = await attached(r);
      r.el.currentTime = c.clock ?? 4;
      const token = { sessionId: 7, attemptId: 2 };
      const res = await r.engine.recover(token, { attempt: c.attempt, error: { kind: c.kind }, plan });
      assert.equal(res.type, c.type);
      if (c.log) assert.deepEqual(log, c.log);
      assert.deepEqual(r.requests, c.requests || []);
      assert.deepEqual(r.engine.elToken, token, "later events are stamped with the adopted attempt");
      if (c.type === "reattached") {
        assert.deepEqual(r.activated, ["s2"]);
        assert.equal(r.engine.base, 34, "positions count from the new stream's start");
      }
    });
  }

  it("HLS recovery under a stale or superseded attempt is fatal and deletes the late plan", async () => {
    const r = rig();
    const plan = await attached(r);
    const older = await r.engine.recover({ sessionId: 6, attemptId: 9 }, { attempt: 1, error: { kind: "media" }, plan });
    assert.equal(older.type, "fatal");
    assert.deepEqual(r.log, []);

    const late = deferred();
    const r2 = rig({ plans: () => late.promise });
    const plan2 = await attached(r2);
    const pending = r2.engine.recover({ sessionId: 7, attemptId: 2 }, { attempt: 3, error: { kind: "media" }, plan: plan2 });
    await settle();
    r2.engine.token = { sessionId: 8, attemptId: 1 };
    late.resolve(hlsPlan("s9"));
    assert.equal((await pending).type, "fatal");
    assert.deepEqual(r2.deleted, ["s9"]);
    assert.deepEqual(r2.activated, []);
  });

  it("the HLS script loads once and only without native HLS; the engine gets the served worker", async () => {
    for (const native of ["maybe", ""]) {
      const r = rig({ Hls: null, native });
      await attached(r);
      await attached(r);
      assert.deepEqual(r.scripts, native ? [] : [HLS_SCRIPT], `native ${JSON.stringify(native)}`);
      if (native) assert.equal(r.el.src, "http://h/playback/m/s1/master.m3u8");
      else assert.equal(r.engine.hls.config.workerPath, "/vendor/hls.worker.js");
    }
  });

  it("a copied stream's growing playlist goes to hls.js, at an explicit start, also with native HLS", async () => {
    const table = [
      { name: "a transcode on native HLS plays natively", method: "transcode", native: "maybe", want: "native" },
      { name: "a copied stream on native HLS goes to hls.js", method: "direct_stream", native: "maybe", want: "hls.js" },
      { name: "a copied stream without native HLS goes to hls.js", method: "direct_stream", native: "", want: "hls.js" },
      { name: "a copied stream plays natively when hls.js cannot load", method: "direct_stream", native: "maybe", scriptFails: true, want: "native" },
    ];
    for (const c of table) {
      const r = rig({ Hls: null, native: c.native });
      if (c.scriptFails) {
        r.engine._loadScript = async () => {
          throw new Error("no script");
        };
      }
      const token = { sessionId: 7, attemptId: 1 };
      r.engine.token = token;
      const plan = deriveVideoPlan({ ...hlsPlan("s1"), playMethod: c.method }, (u) => "http://h" + u);
      assert.equal((await r.engine.attach(token, plan)).type, "loading", c.name);
      assert.equal(r.engine.hls ? "hls.js" : "native", c.want, c.name);
      if (c.want === "native") assert.equal(r.el.src, "http://h/playback/m/s1/master.m3u8", c.name);
      else {
        // The start is in the settings: one given to startLoad before the
        // playlist is read is dropped.
        assert.equal(r.engine.hls.config.startPosition, 0, c.name);
        assert.deepEqual(r.log.at(-1), ["startLoad", 0], c.name);
      }
    }
  });

  for (const engine of ["native", "hls.js"]) {
    it(`while a seek re-plans a generated stream, the events of the stream it stops reach no one (${engine})`, async () => {
      const gate = deferred();
      const r = rig({
        native: engine === "native" ? "maybe" : "",
        plans: async (_t, pos) => {
          if (pos > 0) await gate.promise;
          return hlsPlan(pos > 0 ? "s2" : "s1", pos);
        },
      });
      r.engine.play({ id: "m" }, 0);
      const state = () => r.engine.machine.session.state;
      for (let i = 0; i < 20 && state() !== "manifest-loading"; i++) await settle();
      const ready = () => {
        if (r.engine.hls) for (const e of ["hlsManifestParsed", "hlsFragBuffered"]) r.engine.hls.handlers[e]();
        else for (const e of ["loadedmetadata", "loadeddata"]) r.el.dispatchEvent(new Event(e));
      };
      ready();
      r.el.currentTime = 1;
      for (let i = 0; i < 20 && state() !== "playing"; i++) {
        await settle();
        r.el.dispatchEvent(new Event("timeupdate"));
      }
      assert.equal(state(), "playing");
      r.engine.seekTo(50);
      await r.clock.advance(100);
      for (let i = 0; i < 20 && r.requests.length < 2; i++) await settle();
      assert.deepEqual(r.requests.slice(-1), [50]);
      // The old stream reads a segment of its stopped session, and fails.
      if (r.engine.hls) r.engine.hls.handlers.hlsError(null, { fatal: true, type: "networkError", details: "fragLoadError" });
      else r.el.dispatchEvent(new Event("error"));
      ready();
      await settle();
      assert.equal(state(), "seeking");
      gate.resolve();
      for (let i = 0; i < 20 && state() === "seeking"; i++) await settle();
      assert.equal(state(), "manifest-loading");
      if (engine === "native") assert.equal(r.el.src, "http://h/playback/m/s2/master.m3u8");
      else assert.deepEqual(r.log.filter((c) => c[0] === "loadSource").at(-1), ["loadSource", "http://h/playback/m/s2/master.m3u8"]);
    });
  }

  it("video preferences become plan options", () => {
    const table = [
      [{ audio: "2", quality: "1080p", subtitleStreamIndex: 3 }, { audioStreamIndex: 2, maxHeight: 1080, subtitleStreamIndex: 3 }],
      [{ audio: "sidecar-audio-fr", quality: "original" }, { audioTrackId: "sidecar-audio-fr" }],
      [{ audio: "", quality: "auto", subtitleStreamIndex: null }, {}],
      [{ audio: "-1", quality: "0", subtitleStreamIndex: -2 }, {}],
    ];
    for (const [prefs, want] of table) assert.deepEqual(videoPlanOptions(prefs), want, JSON.stringify(prefs));
  });
});
