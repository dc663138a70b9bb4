// The video playback machine driven on a virtual clock: input sequences
// against the transitions they log, the adapter calls they make and the
// outcome they end in.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { VIDEO_TRANSITION_LOG_LIMIT, VideoPlaybackMachine } from "../../../web/player/video-fsm.js";
import { VirtualClock, deferred, settle } from "./virtual-clock.mjs";

const DIRECT = { delivery: "direct", seekMode: "range", duration: 100 };
const HLS_JIT = { delivery: "hls", jit: true, seekMode: "restart", duration: 100 };
const HLS = { delivery: "hls", jit: false, seekMode: "range", duration: 100 };
const NOT_ALLOWED = { name: "NotAllowedError", message: "autoplay" };

const httpError = (status) => Object.assign(new Error(`HTTP ${status}`), status === undefined ? {} : { status });

// answers: per adapter operation, a value to answer with, "deferred" (the
// test answers with ["answer", op, value] or ["refuse", op, error]),
// "throws", or a function of the call's record.
function rig({ plan = DIRECT, answers = {}, probe = "ok" } = {}) {
  const clock = new VirtualClock();
  const r = { clock, calls: [], outcomes: [], pending: {}, position: undefined };
  const answer = (op, record, fallback) => {
    const a = op in answers ? answers[op] : fallback;
    if (a === "throws") throw new Error(op + " threw");
    if (a === "deferred") {
      const d = deferred();
      (r.pending[op] ||= []).push(d);
      return d.promise;
    }
    if (a instanceof Error) return Promise.reject(a);
    return typeof a === "function" ? a(record) : a;
  };
  const adapter = {
    prepare(_t, rec) {
      r.calls.push(`prepare@${rec.position}`);
      return answer("prepare", rec, Promise.resolve(plan));
    },
    attach(_t, p) {
      r.calls.push(`attach ${p.delivery}@${p.position}`);
      return answer("attach", p, { type: p.delivery === "direct" ? "attached" : "loading" });
    },
    play() {
      r.calls.push("play");
      return answer("play", null, Promise.resolve());
    },
    pause() {
      r.calls.push("pause");
    },
    clear() {
      r.calls.push("clear");
    },
    seek(_t, rec) {
      r.calls.push(`seek ${rec.position} from ${rec.from}${rec.playing ? "" : " paused"}`);
      return answer("seek", rec, { type: "in-place" });
    },
    recover(_t, rec) {
      r.calls.push(`recover ${rec.attempt} ${rec.reason}`);
      return answer("recover", rec, { type: "retrying" });
    },
    adopt(_t, rec) {
      r.calls.push(`adopt ${rec.owner}`);
      return answer("adopt", rec, Promise.resolve());
    },
    position: () => r.position,
  };
  r.machine = new VideoPlaybackMachine({
    adapter,
    probe: async () => {
      r.calls.push("probe");
      if (probe === "throws") throw new Error("probe failed");
      return probe;
    },
    scheduler: clock.scheduler,
    onOutcome: (o) => r.outcomes.push(o),
  });
  return r;
}

const current = (m) => ({ sessionId: m.session.sessionId, attemptId: m.session.attemptId });

async function run(r, steps) {
  for (const [op, a, b] of steps) {
    const m = r.machine;
    switch (op) {
      case "play": m.play({ id: "film-1" }, a); break;
      case "input": m.handle(a, current(m), b); break;
      case "progress": m.handle("progress", current(m), { position: a }); break;
      case "stale": m.handle(a, { sessionId: m.session.sessionId, attemptId: b }, {}); break;
      case "wait": await r.clock.advance(a); break;
      case "pause": m.pause(); break;
      case "resume": m.resume(); break;
      case "seek": m.seek(a); break;
      case "owner": m.adoptElement(a); break;
      case "kick": m.kick(a); break;
      case "stop": m.stop(); break;
      case "set": Object.assign(r, a); break;
      case "answer": r.pending[a].shift().resolve(b); break;
      case "refuse": r.pending[a].shift().reject(b); break;
      default: throw new Error("unknown step " + op);
    }
    // Timers due now run, as the event loop would run them.
    await r.clock.advance(0);
  }
}

const logView = (m) =>
  m.transitions().map((e) => {
    if (e.stale) return `stale:${e.input}@${e.attemptId}`;
    if (e.ownership) return `~${e.input}`;
    if (e.from === e.to && e.input === "seek-during-prepare") return `~seek-during-prepare@${e.position}`;
    return `${e.to}:${e.input}`;
  });

const DIRECT_START = ["preparing:select", "attaching:prepared:direct", "starting:attached"];
const DIRECT_PLAYING = [...DIRECT_START, "playing:progress"];
const failed = (reason, retryable, extra = {}) => ({ type: "failed", detail: { reason, message: reason, retryable, unreachable: false, ...extra } });

describe("video machine: input sequences", () => {
  const cases = [
    {
      name: "a direct file prepares, attaches, starts and plays on progress",
      steps: [["play", { startAt: 12 }], ["progress", 12.03], ["progress", 12.2]],
      log: DIRECT_PLAYING,
      calls: ["prepare@12", "attach direct@12", "play"],
      started: { ok: true },
    },
    {
      name: "an on-demand HLS stream warms up after its manifest and starts on its first segment",
      plan: HLS_JIT,
      steps: [["play"], ["input", "manifest-ready"], ["wait", 44000], ["input", "segment-ready"], ["wait", 2000], ["progress", 1]],
      log: ["preparing:select", "manifest-loading:prepared:hls", "transcode-warmup:manifest-ready", "starting:segment-ready", "playing:progress"],
      calls: ["prepare@0", "attach hls@0", "play"],
    },
    {
      name: "an HLS stream without a first segment in 45 s fails retryable",
      plan: HLS,
      steps: [["play"], ["input", "manifest-ready"], ["wait", 45000]],
      log: ["preparing:select", "manifest-loading:prepared:hls", "segment-loading:manifest-ready", "failed:transcode-warmup-timeout"],
      calls: ["prepare@0", "attach hls@0", "clear"],
      outcome: failed("transcode-warmup-timeout", true, { delivery: "hls" }),
    },
    {
      name: "full screen during the warm-up changes no state and keeps the 45 s deadline",
      plan: HLS_JIT,
      steps: [["play"], ["input", "manifest-ready"], ["wait", 30000], ["owner", "fullscreen"], ["wait", 14999]],
      log: ["preparing:select", "manifest-loading:prepared:hls", "transcode-warmup:manifest-ready", "~owner:fullscreen"],
      then: [["wait", 1]],
      thenLog: ["preparing:select", "manifest-loading:prepared:hls", "transcode-warmup:manifest-ready", "~owner:fullscreen", "failed:transcode-warmup-timeout"],
      calls: ["prepare@0", "attach hls@0", "adopt fullscreen", "clear"],
      outcome: failed("transcode-warmup-timeout", true, { delivery: "hls" }),
    },
    {
      name: "full screen while playing passes through the hand-off back to playing",
      steps: [["play"], ["progress", 1], ["owner", "fullscreen"], ["owner", "fullscreen"]],
      log: [...DIRECT_PLAYING, "ownership-handoff:owner:fullscreen", "playing:owner-ready:fullscreen"],
      calls: ["prepare@0", "attach direct@0", "play", "adopt fullscreen"],
    },
    {
      name: "a hand-off from blocked returns to blocked; an unknown owner means inline",
      steps: [["play"], ["input", "play-rejected", { error: NOT_ALLOWED }], ["owner", "airplay"], ["owner", "projector"]],
      log: [...DIRECT_START, "blocked:autoplay-blocked", "ownership-handoff:owner:airplay", "blocked:owner-ready:airplay", "ownership-handoff:owner:inline", "blocked:owner-ready:inline"],
      calls: ["prepare@0", "attach direct@0", "play", "adopt airplay", "adopt inline"],
    },
    {
      name: "progress during a hand-off from pause returns to playing",
      answers: { adopt: "deferred" },
      steps: [["play"], ["progress", 1], ["pause"], ["owner", "fullscreen"], ["progress", 1.5], ["answer", "adopt"]],
      log: [...DIRECT_PLAYING, "paused:pause", "ownership-handoff:owner:fullscreen", "playing:owner-ready:fullscreen"],
      calls: ["prepare@0", "attach direct@0", "play", "pause", "adopt fullscreen"],
    },
    {
      name: "a refused hand-off fails retryable",
      answers: { adopt: httpError(undefined) },
      steps: [["play"], ["progress", 1], ["owner", "fullscreen"]],
      log: [...DIRECT_PLAYING, "ownership-handoff:owner:fullscreen", "failed:ownership-handoff-failed"],
      calls: ["prepare@0", "attach direct@0", "play", "adopt fullscreen", "clear"],
      outcome: { type: "failed", detail: { reason: "ownership-handoff-failed", message: "HTTP undefined", retryable: true, unreachable: false } },
    },
    {
      name: "a seek during preparation does not restart it; the plan that arrives starts at the target",
      answers: { prepare: "deferred" },
      steps: [["play", { startAt: 5 }], ["seek", 42], ["answer", "prepare", DIRECT], ["progress", 42.2]],
      log: ["preparing:select", "~seek-during-prepare@42", "attaching:prepared:direct", "starting:attached", "playing:progress"],
      calls: ["prepare@5", "attach direct@42", "play"],
    },
    {
      name: "two seeks 50 ms apart seek once, to the second target, from where the first began",
      steps: [["play"], ["progress", 5], ["seek", 10], ["wait", 50], ["seek", 20], ["wait", 79]],
      log: [...DIRECT_PLAYING, "seeking:seek", "seeking:seek"],
      then: [["wait", 1], ["progress", 20.2]],
      thenLog: [...DIRECT_PLAYING, "seeking:seek", "seeking:seek", "starting:seeked", "playing:progress"],
      calls: ["prepare@0", "attach direct@0", "play", "seek 20 from 5", "play"],
    },
    {
      name: "a pause during preparation drops the plan; resume plans again from the session position",
      answers: { prepare: "deferred" },
      steps: [["play", { startAt: 600 }], ["pause"], ["answer", "prepare", DIRECT], ["wait", 20000], ["resume"]],
      log: ["preparing:select", "paused:pause", "preparing:resume-reprepare"],
      calls: ["prepare@600", "pause", "prepare@600"],
    },
    {
      name: "a resume from blocked goes straight to starting and plays",
      steps: [["play"], ["input", "play-rejected", { error: NOT_ALLOWED }], ["set", { position: 3 }], ["resume"], ["progress", 3.03], ["progress", 3.1]],
      log: [...DIRECT_START, "blocked:autoplay-blocked", "starting:resume", "playing:progress"],
      calls: ["prepare@0", "attach direct@0", "play", "play"],
    },
    {
      name: "an aborted play request is ignored; an unsupported one is an error to probe",
      steps: [["play"], ["input", "play-rejected", { error: { name: "AbortError" } }], ["input", "play-rejected", { error: { name: "NotSupportedError" } }]],
      log: [...DIRECT_START, "probing:play-rejected", "recovering:probe:ok"],
      calls: ["prepare@0", "attach direct@0", "play", "probe", "recover 1 probe:ok"],
    },
    {
      name: "a fatal answer of an older recovery attempt is ignored once a newer one started",
      answers: { recover: "deferred" },
      steps: [
        ["play"], ["progress", 1], ["input", "media-error", { kind: "media", error: { code: 2 } }],
        ["kick", "online"], ["answer", "recover", { type: "fatal" }], ["answer", "recover", { type: "retrying" }], ["progress", 1.5],
      ],
      log: [...DIRECT_PLAYING, "probing:media-error", "recovering:probe:ok", "playing:progress"],
      calls: ["prepare@0", "attach direct@0", "play", "probe", "recover 1 probe:ok", "recover 2 online"],
    },
    {
      name: "the fourth recovery never starts: after the third attempt's 15 s wait the session fails",
      steps: [["play"], ["progress", 1], ["input", "hls-error", { error: { type: "networkError" } }], ["wait", 15000 + 500 + 15000 + 1500 + 14999]],
      log: [...DIRECT_PLAYING, "probing:hls-error", "recovering:probe:ok"],
      then: [["wait", 1]],
      thenLog: [...DIRECT_PLAYING, "probing:hls-error", "recovering:probe:ok", "failed:recovery-exhausted"],
      calls: ["prepare@0", "attach direct@0", "play", "probe", "recover 1 probe:ok", "recover 2 recovery-timeout", "recover 3 recovery-timeout", "clear"],
      outcome: failed("recovery-exhausted", true, { attempts: 3, kind: "hls" }),
    },
    {
      name: "a recovery answered fatal fails without retry",
      answers: { recover: { type: "fatal", error: new Error("media gone") } },
      steps: [["play"], ["progress", 1], ["input", "media-error", { kind: "media" }]],
      log: [...DIRECT_PLAYING, "probing:media-error", "recovering:probe:ok", "failed:recovery-failed"],
      calls: ["prepare@0", "attach direct@0", "play", "probe", "recover 1 probe:ok", "clear"],
      outcome: { type: "failed", detail: { reason: "recovery-failed", message: "media gone", retryable: false, unreachable: false } },
    },
    {
      name: "an HLS recovery that reattaches loads the manifest again",
      plan: HLS,
      answers: { recover: "reattached" },
      steps: [["play"], ["input", "manifest-ready"], ["input", "segment-ready"], ["progress", 1], ["input", "hls-error", {}], ["input", "manifest-ready"], ["input", "segment-ready"]],
      log: [
        "preparing:select", "manifest-loading:prepared:hls", "segment-loading:manifest-ready", "starting:segment-ready", "playing:progress",
        "probing:hls-error", "recovering:probe:transient", "manifest-loading:recovery-reattached", "segment-loading:manifest-ready", "starting:segment-ready",
      ],
      probe: "transient",
      calls: ["prepare@0", "attach hls@0", "play", "probe", "recover 1 probe:transient", "play"],
    },
    {
      name: "an unreachable stream fails with the error's kind and status",
      probe: "unreachable",
      steps: [["play"], ["progress", 1], ["input", "media-error", { kind: "media", status: 410 }]],
      log: [...DIRECT_PLAYING, "probing:media-error", "failed:stream-unreachable"],
      calls: ["prepare@0", "attach direct@0", "play", "probe", "clear"],
      outcome: { type: "failed", detail: { reason: "stream-unreachable", message: "stream-unreachable", retryable: false, unreachable: true, kind: "media", status: 410 } },
    },
    {
      name: "ten seconds of silence while playing recovers at once",
      steps: [["play"], ["progress", 1], ["wait", 9999]],
      log: DIRECT_PLAYING,
      then: [["wait", 1]],
      thenLog: [...DIRECT_PLAYING, "recovering:stall-heartbeat"],
      calls: ["prepare@0", "attach direct@0", "play", "recover 1 stall-heartbeat"],
    },
    {
      name: "stall events recover only while playing with play intent",
      steps: [["play"], ["input", "media-waiting"], ["progress", 1], ["input", "media-stalled"]],
      log: [...DIRECT_PLAYING, "recovering:media-stalled"],
      calls: ["prepare@0", "attach direct@0", "play", "recover 1 media-stalled"],
    },
    {
      name: "a kick while playing needs 2 s of silence and recovers at once",
      steps: [["play"], ["progress", 1], ["wait", 1999], ["kick", "visible"], ["wait", 1], ["kick", "visible"]],
      log: [...DIRECT_PLAYING, "recovering:visible"],
      calls: ["prepare@0", "attach direct@0", "play", "recover 1 visible"],
    },
    {
      name: "without autoplay the attached source waits paused; resume plays",
      steps: [["play", { autoplay: false }], ["resume"], ["progress", 0.5]],
      log: ["preparing:select", "attaching:prepared:direct", "paused:attached", "starting:resume", "playing:progress"],
      calls: ["prepare@0", "attach direct@0", "play"],
    },
    {
      name: "a seek while paused stays paused",
      steps: [["play"], ["progress", 1], ["pause"], ["seek", 30], ["wait", 80]],
      log: [...DIRECT_PLAYING, "paused:pause", "seeking:seek", "paused:seeked-paused"],
      calls: ["prepare@0", "attach direct@0", "play", "pause", "seek 30 from 1 paused"],
    },
    ...[
      [HLS_JIT, "reattached", "manifest-loading:seek-reattached"],
      [HLS_JIT, "segment-loading", "transcode-warmup:seek-segment"],
      [HLS, "segment-loading", "segment-loading:seek-segment"],
    ].map(([plan, type, last]) => ({
      name: `an HLS seek answered ${type} on ${plan.jit ? "an on-demand" : "a finished"} stream waits for segments`,
      plan,
      answers: { seek: { type } },
      steps: [["play"], ["input", "manifest-ready"], ["input", "segment-ready"], ["progress", 1], ["seek", 50], ["wait", 80]],
      log: [
        "preparing:select", "manifest-loading:prepared:hls", `${plan.jit ? "transcode-warmup" : "segment-loading"}:manifest-ready`,
        "starting:segment-ready", "playing:progress", "seeking:seek", last,
      ],
      calls: ["prepare@0", "attach hls@0", "play", "seek 50 from 1"],
    })),
    {
      name: "a seek whose adapter throws fails",
      answers: { seek: "throws" },
      steps: [["play"], ["progress", 1], ["seek", 50], ["wait", 80]],
      log: [...DIRECT_PLAYING, "seeking:seek", "failed:seek-threw"],
      calls: ["prepare@0", "attach direct@0", "play", "seek 50 from 1", "clear"],
      outcome: { type: "failed", detail: { reason: "seek-failed", message: "seek threw", retryable: false, unreachable: false } },
    },
    {
      name: "a settlement from before the seek is stale",
      answers: { play: "deferred" },
      steps: [["play"], ["progress", 1], ["seek", 50], ["stale", "progress", 1], ["stale", "media-error", 1]],
      log: [...DIRECT_PLAYING, "seeking:seek", "stale:progress@1", "stale:media-error@1"],
      calls: ["prepare@0", "attach direct@0", "play"],
    },
    {
      name: "the end of the media ends the session even while paused; stop after that does nothing",
      steps: [["play"], ["progress", 1], ["pause"], ["input", "media-ended"], ["stop"]],
      log: [...DIRECT_PLAYING, "paused:pause", "idle:media-ended"],
      calls: ["prepare@0", "attach direct@0", "play", "pause"],
      outcome: { type: "ended", detail: null },
    },
    {
      name: "stop unloads the element",
      steps: [["play"], ["progress", 1], ["stop"], ["stop"]],
      log: [...DIRECT_PLAYING, "stopped:user-stop"],
      calls: ["prepare@0", "attach direct@0", "play", "clear"],
      outcome: { type: "stopped", detail: null },
    },
    {
      name: "a plan without a known delivery is refused",
      plan: { delivery: "rtsp" },
      steps: [["play"]],
      log: ["preparing:select", "failed:invalid-playback-plan"],
      calls: ["prepare@0", "clear"],
      outcome: failed("invalid-playback-plan", false),
    },
    {
      name: "an attach that fails carries its message without the token",
      answers: { attach: { type: "failed", error: new Error("cannot open /stream/f?access_token=SECRET") } },
      steps: [["play"]],
      log: ["preparing:select", "attaching:prepared:direct", "failed:attach-failed"],
      calls: ["prepare@0", "attach direct@0", "clear"],
      outcome: { type: "failed", detail: { reason: "attach-failed", message: "cannot open /stream/f", retryable: false, unreachable: false } },
    },
    {
      name: "an attach that throws fails",
      answers: { attach: "throws" },
      steps: [["play"]],
      log: ["preparing:select", "attaching:prepared:direct", "failed:attach-threw"],
      calls: ["prepare@0", "attach direct@0", "clear"],
      outcome: { type: "failed", detail: { reason: "attach-failed", message: "attach threw", retryable: false, unreachable: false } },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const r = rig({ plan: c.plan, answers: c.answers, probe: c.probe });
      await run(r, c.steps);
      assert.deepEqual(logView(r.machine), c.log);
      if (c.then) {
        await run(r, c.then);
        assert.deepEqual(logView(r.machine), c.thenLog);
      }
      assert.deepEqual(r.calls, c.calls);
      const last = r.outcomes[r.outcomes.length - 1];
      if (c.outcome) assert.deepEqual({ type: last.type, detail: last.detail }, c.outcome);
      else assert.equal(last, undefined);
      assert.ok(r.outcomes.length <= 1, "one outcome per session");
      if (c.started) assert.deepEqual(await r.machine.session.started, c.started);
    });
  }
});

describe("video machine: deadlines", () => {
  // Each waiting phase fails with its own reason, all retryable.
  const cases = [
    ["no plan", { answers: { prepare: "deferred" } }, [["play"]], "prepare-timeout"],
    ["no attach", { answers: { attach: { type: "loading" } } }, [["play"]], "attach-timeout"],
    ["no start", {}, [["play"]], "startup-timeout"],
    ["no progress after resume", {}, [["play"], ["progress", 1], ["pause"], ["resume"]], "resume-timeout"],
    ["no progress after a seek", {}, [["play"], ["progress", 1], ["seek", 30], ["wait", 80]], "seek-timeout"],
  ];
  for (const [name, options, steps, reason] of cases) {
    it(`${name}: ${reason}`, async () => {
      const r = rig(options);
      await run(r, steps);
      await run(r, [["wait", 14999]]);
      assert.equal(r.outcomes.length, 0);
      await run(r, [["wait", 1]]);
      assert.deepEqual(r.outcomes.map((o) => [o.detail.reason, o.detail.retryable]), [[reason, true]]);
    });
  }
});

describe("video machine: prepare failures", () => {
  const cases = [
    [httpError(404), { retryable: false, status: 404, message: "HTTP 404" }],
    [httpError(503), { retryable: true, status: 503, message: "HTTP 503" }],
    [httpError(500), { retryable: true, status: 500, message: "HTTP 500" }],
    [httpError(undefined), { retryable: true, message: "HTTP undefined" }],
    ["throws", { retryable: false, message: "prepare threw" }],
  ];
  for (const [answer, want] of cases) {
    it(`${answer instanceof Error ? answer.message : answer} → retryable ${want.retryable}`, async () => {
      const r = rig({ answers: { prepare: answer } });
      await run(r, [["play"]]);
      assert.deepEqual(r.outcomes.map((o) => o.detail), [{ reason: "prepare-failed", unreachable: false, ...want }]);
    });
  }
});

describe("video machine: sessions", () => {
  it("a quality switch restarts at the current position with the settings merged, the owner and the play intent kept", async () => {
    const prepared = [];
    const r = rig({ answers: { prepare: (rec) => (prepared.push(rec), DIRECT) } });
    await run(r, [["play", { settings: { quality: "original", audio: "1", rate: 1 }, owner: "fullscreen" }], ["progress", 33]]);
    const first = r.machine.session;
    const second = r.machine.switchQuality({ quality: "720" });
    await settle();
    assert.equal((await first.outcome).type, "superseded");
    assert.deepEqual(
      { position: second.position, settings: second.settings, owner: second.owner, wantPlaying: second.wantPlaying },
      { position: 33, settings: { quality: "720", audio: "1", rate: 1 }, owner: "fullscreen", wantPlaying: true },
    );
    assert.deepEqual(prepared[1].settings, { quality: "720", audio: "1", rate: 1 });
    assert.equal(second.sessionId, first.sessionId + 1);
    assert.deepEqual(logView(r.machine).slice(0, 6), [...DIRECT_PLAYING, "superseded:supersede", "preparing:quality-switch"]);
    assert.equal(r.calls.includes("clear"), false, "a superseded session leaves the element");
    r.machine.stop();
    assert.equal(r.machine.switchQuality({ quality: "480" }), undefined);
  });

  it("progress exactly the epsilon past the baseline does not count", async () => {
    const cases = [[0, 0.05, "starting"], [0, 0.051, "playing"], [3600.1, 0.05, "starting"], [3600.1, 0.051, "playing"]];
    for (const [base, delta, want] of cases) {
      const r = rig();
      await run(r, [["play", { startAt: base }], ["progress", base + delta]]);
      assert.equal(r.machine.session.state, want, `${base} + ${delta}`);
    }
  });

  it("keeps the last 250 log entries, each naming the owner", async () => {
    const r = rig();
    await run(r, [["play", { owner: "airplay" }]]);
    for (let i = 0; i < VIDEO_TRANSITION_LOG_LIMIT + 3; i++) r.machine.handle("progress", { sessionId: -1, attemptId: i }, {});
    const log = r.machine.transitions();
    assert.equal(log.length, VIDEO_TRANSITION_LOG_LIMIT);
    assert.equal(log[0].attemptId, 3);
    assert.ok(log.every((e) => e.owner === "airplay"));
  });
});
