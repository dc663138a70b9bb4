// The audio playback machine driven on a virtual clock: input sequences
// against the transitions they log, the adapter calls they make and the
// outcome they end in.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import {
  PlaybackMachine,
  TRANSITION_LOG_LIMIT,
  classifyPlayRejection,
  probeAnswerForStatus,
  redactAccessToken,
  samePlaybackToken,
} from "../../../web/player/playback-fsm.js";
import { VirtualClock, deferred, settle } from "./virtual-clock.mjs";

const NOT_ALLOWED = { name: "NotAllowedError", message: "play() failed because the user didn't interact" };
const ABORTED = { name: "AbortError", message: "interrupted by a new load request" };
const NOT_SUPPORTED = { name: "NotSupportedError", message: "no supported sources" };
const ODD = { name: "EncodingError", message: "odd" };

// answer: a value given back each time, "throws", or "deferred" (each call
// waits for an answerProbe/answerFallback step).
function answering(answer, calls, label, pending) {
  return () => {
    calls.push(label);
    if (answer === "throws") return Promise.reject(new Error(label + " failed"));
    if (answer === "deferred") {
      const d = deferred();
      pending.push(d);
      return d.promise;
    }
    return Promise.resolve(typeof answer === "function" ? answer() : answer);
  };
}

function rig({ probe = "ok", fallback, adapter = {}, track = { id: 42 }, observers = {} } = {}) {
  const clock = new VirtualClock();
  const r = { clock, calls: [], outcomes: [], position: 0, lastError: null, tokens: [], probes: [], fallbacks: [], track };
  const base = {
    begin(token, { delivery, position }) {
      r.tokens.push(token);
      r.calls.push(`begin ${delivery}@${position}`);
    },
    adopt(token) {
      r.tokens.push(token);
      r.calls.push("adopt");
    },
    nudge() {
      r.calls.push(`nudge@${clock.now()}`);
    },
    pause() {
      r.calls.push("pause");
    },
    clear() {
      r.calls.push("clear");
    },
    position: () => r.position,
    lastError: () => r.lastError,
  };
  r.machine = new PlaybackMachine({
    adapter: { ...base, ...adapter },
    probe: answering(probe, r.calls, "probe", r.probes),
    resolveFallback: fallback === undefined ? undefined : answering(fallback, r.calls, "check", r.fallbacks),
    scheduler: clock.scheduler,
    onOutcome: observers.onOutcome || ((o) => r.outcomes.push(o)),
    onTransition: observers.onTransition,
  });
  return r;
}

const token = (r) => r.tokens[r.tokens.length - 1];

// Steps: [op, ...args]; every step lets pending promise callbacks run.
async function run(r, steps) {
  for (const [op, a, b] of steps) {
    const m = r.machine;
    switch (op) {
      case "play": m.play(a === undefined ? r.track : { ...r.track, ...a.track }, a); break;
      case "adopt": m.adopt(r.track, a); break;
      case "progress": m.handle("progress", token(r), { position: a }); break;
      case "input": m.handle(a, token(r), b); break;
      case "reject": m.handle("play-rejected", token(r), { error: a }); break;
      case "error": m.handle("media-error", token(r), a); break;
      case "stale": m.handle(a, { sessionId: m.session.sessionId, attemptId: b }, { position: 99 }); break;
      case "wait": await r.clock.advance(a); break;
      case "pause": m.pause(); break;
      case "resume": m.resume(); break;
      case "seek": m.seek(a); break;
      case "stop": m.stop(); break;
      case "kick": m.kick(a); break;
      case "finish": m.finishEnded(a); break;
      case "set": Object.assign(r, a); break;
      case "answerProbe": r.probes.shift().resolve(a); break;
      case "answerFallback": r.fallbacks.shift().resolve(a); break;
      default: throw new Error("unknown step " + op);
    }
    await settle();
  }
}

const logView = (m) => m.transitions().map((e) => (e.stale ? `stale:${e.input}@${e.attemptId}` : `${e.to}:${e.input}`));

async function startedView(session) {
  const pending = Symbol("pending");
  const v = await Promise.race([session.started, settle().then(() => pending)]);
  return v === pending ? "pending" : v;
}

const failed = (reason, flags, extra = {}) => ({
  type: "failed",
  detail: { reason, transient: false, unreachable: false, retryable: false, ...flags, ...extra },
});

describe("playback machine: input sequences", () => {
  const cases = [
    {
      name: "a resolved play request alone never makes the session playing; the startup deadline falls back from the baseline",
      steps: [["play", { startAt: 12 }], ["input", "play-resolved"], ["progress", 12.03], ["wait", 11999]],
      log: ["starting:play"],
      then: [["wait", 1]],
      thenLog: ["starting:play", "starting:fallback:startup-timeout"],
      calls: ["begin direct@12", "begin fallback@12"],
      started: "pending",
    },
    {
      name: "progress just before the deadline owns the session",
      steps: [["play"], ["wait", 11999], ["progress", 0.2], ["wait", 10]],
      log: ["starting:play", "playing:progress"],
      calls: ["begin direct@0"],
      started: { ok: true },
    },
    {
      name: "a fallback attempt without progress fails transient",
      steps: [["play", { delivery: "fallback" }], ["wait", 12000]],
      log: ["starting:play", "failed:fallback startup timeout"],
      calls: ["begin fallback@0", "clear"],
      outcome: failed("fallback startup timeout", { transient: true, retryable: true }),
      started: { ok: false, reason: "failed" },
    },
    {
      name: "NotAllowedError while starting blocks with started pending; resume nudges at once",
      steps: [["play"], ["reject", NOT_ALLOWED], ["wait", 20000], ["resume"]],
      log: ["starting:play", "blocked:not-allowed", "starting:resume"],
      calls: ["begin direct@0", "nudge@20000"],
      started: "pending",
    },
    {
      name: "NotAllowedError while playing blocks; an end while blocked is ignored; resume re-bases on the element position",
      steps: [
        ["play"], ["progress", 1], ["reject", NOT_ALLOWED], ["input", "media-ended"],
        ["set", { position: 5 }], ["resume"], ["progress", 5.03], ["progress", 5.2],
      ],
      log: ["starting:play", "playing:progress", "blocked:not-allowed", "starting:resume", "playing:progress"],
      calls: ["begin direct@0", "nudge@0"],
      started: { ok: true },
    },
    {
      name: "an aborted play request is ignored",
      steps: [["play"], ["reject", ABORTED]],
      log: ["starting:play"],
      calls: ["begin direct@0"],
    },
    {
      name: "an unsupported source goes to the fallback without a probe",
      steps: [["play", { startAt: 7 }], ["reject", NOT_SUPPORTED]],
      log: ["starting:play", "starting:fallback:unsupported"],
      calls: ["begin direct@7", "begin fallback@7"],
    },
    {
      name: "an unsupported fallback has no further fallback",
      steps: [["play", { delivery: "fallback" }], ["reject", NOT_SUPPORTED]],
      log: ["starting:play", "failed:fallback exhausted (unsupported)"],
      calls: ["begin fallback@0", "clear"],
      outcome: failed("fallback exhausted (unsupported)", {}),
    },
    {
      name: "any other play rejection probes before the fallback",
      steps: [["play"], ["reject", ODD]],
      log: ["starting:play", "probing:play-rejected", "starting:fallback:play-rejected"],
      calls: ["begin direct@0", "probe", "begin fallback@0"],
    },
    {
      name: "an unreachable stream ends the session with the error's facts, its address without the token",
      steps: [
        ["play"], ["progress", 3],
        ["error", { mediaErrorCode: 2, status: 404, message: "GET /stream/e1?playSessionId=p&access_token=SECRET: 404" }],
      ],
      probe: "unreachable",
      log: ["starting:play", "playing:progress", "probing:media-error", "failed:unreachable"],
      calls: ["begin direct@0", "probe", "clear"],
      outcome: failed("stream unreachable", { unreachable: true }, { status: 404, mediaErrorCode: 2, message: "GET /stream/e1?playSessionId=p: 404" }),
    },
    {
      name: "a probe that fails counts as unreachable",
      steps: [["play"], ["error", { mediaErrorCode: 2 }]],
      probe: "throws",
      log: ["starting:play", "probing:media-error", "failed:unreachable"],
      calls: ["begin direct@0", "probe", "clear"],
      outcome: failed("stream unreachable", { unreachable: true }, { mediaErrorCode: 2 }),
    },
    {
      name: "a passing network error of a playing direct stream is ridden out on the same source",
      steps: [["play"], ["progress", 3], ["error", { mediaErrorCode: 2 }], ["wait", 300], ["progress", 3.5]],
      probe: "transient",
      log: ["starting:play", "playing:progress", "probing:media-error", "recovering:transient-error", "playing:progress"],
      calls: ["begin direct@0", "probe", "nudge@300"],
    },
    ...[3, 4].map((code) => ({
      name: `media error code ${code} on a playing direct stream goes to the fallback at the element position even when the probe answers transient`,
      steps: [["play"], ["progress", 3], ["set", { position: 3.2 }], ["error", { mediaErrorCode: code }]],
      probe: "transient",
      log: ["starting:play", "playing:progress", "probing:media-error", "starting:fallback:media-error"],
      calls: ["begin direct@0", "probe", "begin fallback@3.2"],
    })),
    {
      name: "a passing error while still starting goes to the fallback from the baseline",
      steps: [["play", { startAt: 10 }], ["set", { position: 10.01 }], ["error", { mediaErrorCode: 2 }]],
      probe: "transient",
      log: ["starting:play", "probing:media-error", "starting:fallback:media-error"],
      calls: ["begin direct@10", "probe", "begin fallback@10"],
    },
    ...[
      ["transient", { transient: true, retryable: true }],
      ["ok", {}],
    ].map(([answer, flags]) => ({
      name: `an error on the fallback with the probe answering ${answer} fails the fallback`,
      steps: [["play", { delivery: "fallback" }], ["progress", 1], ["error", { mediaErrorCode: 2 }]],
      probe: answer,
      log: ["starting:play", "playing:progress", "probing:media-error", "failed:fallback failed (media-error)"],
      calls: ["begin fallback@0", "probe", "clear"],
      outcome: failed("fallback failed (media-error)", flags, { mediaErrorCode: 2 }),
    })),
    {
      name: "a stall spends two nudges 300 ms and 1200 ms after recovery began and after 8 s of waiting, then pauses",
      steps: [["play"], ["progress", 1], ["wait", 30000]],
      log: ["starting:play", "playing:progress", "recovering:stall-heartbeat", "paused:recovery-exhausted"],
      calls: ["begin direct@0", "nudge@8300", "nudge@17500"],
    },
    {
      name: "a stall whose element reports an error fails once the nudges are spent",
      steps: [["play"], ["progress", 1], ["set", { lastError: { code: 2, message: "network" } }], ["wait", 30000]],
      log: ["starting:play", "playing:progress", "recovering:stall-heartbeat", "failed:exhausted"],
      calls: ["begin direct@0", "nudge@8300", "nudge@17500", "clear"],
      outcome: failed("recovery exhausted (stall-heartbeat)", { transient: true, retryable: true }, { mediaErrorCode: 2, message: "network" }),
    },
    {
      name: "a media error while paused changes nothing until recovery is exhausted, which then fails",
      steps: [
        ["play"], ["progress", 1], ["pause"], ["error", { mediaErrorCode: 2 }],
        ["set", { position: 1 }], ["resume"], ["progress", 1.5], ["wait", 30000],
      ],
      log: [
        "starting:play", "playing:progress", "paused:pause", "starting:resume", "playing:progress",
        "recovering:stall-heartbeat", "failed:exhausted",
      ],
      calls: ["begin direct@0", "pause", "nudge@0", "nudge@8300", "nudge@17500", "clear"],
      outcome: failed("recovery exhausted (stall-heartbeat)", { transient: true, retryable: true }, { mediaErrorCode: 2 }),
    },
    {
      name: "pause, waiting and stall events of a playing element recover; the next progress plays again",
      steps: [
        ["play"], ["progress", 1], ["input", "media-pause"], ["progress", 1.2],
        ["input", "media-waiting"], ["progress", 1.4], ["input", "media-stalled"], ["progress", 1.6],
      ],
      log: [
        "starting:play", "playing:progress", "recovering:media-pause", "playing:progress",
        "recovering:media-waiting", "playing:progress", "recovering:media-stalled", "playing:progress",
      ],
      calls: ["begin direct@0"],
    },
    {
      name: "waiting and stall events while starting are not a stall",
      steps: [["play"], ["input", "media-waiting"], ["input", "media-stalled"], ["input", "media-pause"]],
      log: ["starting:play"],
      calls: ["begin direct@0"],
    },
    {
      name: "a fallback check answering transcodeAvailable false fails with no second attempt",
      steps: [["play"], ["reject", NOT_SUPPORTED]],
      fallback: { transcodeAvailable: false },
      log: ["starting:play", "failed:no-transcode"],
      calls: ["begin direct@0", "check", "clear"],
      outcome: failed("transcode unavailable", {}),
    },
    {
      name: "a fallback check that throws still starts the fallback attempt",
      steps: [["play"], ["reject", NOT_SUPPORTED]],
      fallback: "throws",
      log: ["starting:play", "starting:fallback:unsupported"],
      calls: ["begin direct@0", "check", "begin fallback@0"],
    },
    {
      name: "a fallback check answered after the user paused is dropped",
      steps: [["play"], ["reject", NOT_SUPPORTED], ["pause"], ["answerFallback", { transcodeAvailable: true }]],
      fallback: "deferred",
      log: ["starting:play", "paused:pause"],
      calls: ["begin direct@0", "check", "pause"],
    },
    {
      name: "the startup deadline does not fire while the fallback check is pending",
      steps: [["play"], ["reject", NOT_SUPPORTED], ["wait", 20000], ["answerFallback", { transcodeAvailable: true }]],
      fallback: "deferred",
      log: ["starting:play", "starting:fallback:unsupported"],
      calls: ["begin direct@0", "check", "begin fallback@0"],
    },
    {
      name: "an event of the direct attempt after the fallback began is stale",
      steps: [["play"], ["reject", NOT_SUPPORTED], ["stale", "media-error", 1], ["stale", "progress", 1]],
      log: ["starting:play", "starting:fallback:unsupported", "stale:media-error@1", "stale:progress@1"],
      calls: ["begin direct@0", "begin fallback@0"],
      started: "pending",
    },
    {
      name: "stop twice gives one outcome and leaves the element loaded",
      steps: [["play"], ["progress", 1], ["stop"], ["stop"], ["progress", 2]],
      log: ["starting:play", "playing:progress", "stopped:stop", "stale:progress@1"],
      calls: ["begin direct@0"],
      outcome: { type: "stopped", detail: null },
      outcomes: 1,
    },
    {
      name: "play during probing supersedes the session and the late probe answer is dropped",
      steps: [["play"], ["error", { mediaErrorCode: 2 }], ["play"], ["answerProbe", "unreachable"]],
      probe: "deferred",
      log: ["starting:play", "probing:media-error", "superseded:supersede", "starting:play"],
      calls: ["begin direct@0", "probe", "begin direct@0"],
      outcome: { type: "superseded", detail: null },
      outcomes: 1,
    },
    {
      name: "adopt supersedes the playing session and is born playing at its position",
      steps: [["play"], ["progress", 1], ["adopt", 100], ["progress", 100.03], ["wait", 8300]],
      log: ["starting:play", "playing:progress", "superseded:supersede", "playing:adopt", "recovering:stall-heartbeat"],
      calls: ["begin direct@0", "adopt", "nudge@8300"],
      outcome: { type: "superseded", detail: null },
      started: { ok: true },
    },
    {
      name: "finishEnded ends with the handoff's detail",
      steps: [["play"], ["progress", 1], ["finish", { gapless: true, reason: "gapless" }]],
      log: ["starting:play", "playing:progress", "idle:handoff"],
      calls: ["begin direct@0"],
      outcome: { type: "ended", detail: { gapless: true, reason: "gapless" } },
    },
    {
      name: "the element's end is ignored while paused and ends the session otherwise",
      steps: [["play"], ["progress", 1], ["pause"], ["input", "media-ended"], ["resume"], ["input", "media-ended"]],
      log: ["starting:play", "playing:progress", "paused:pause", "starting:resume", "idle:media-ended"],
      calls: ["begin direct@0", "pause", "nudge@0"],
      outcome: { type: "ended", detail: null },
    },
    {
      name: "an end that jumped over the track far faster than the clock is a failed decode: the fallback retries from the start",
      steps: [["play", { startAt: 2 }], ["progress", 2.01], ["wait", 20], ["progress", 20], ["set", { position: 20 }], ["input", "media-ended"]],
      log: ["starting:play", "playing:progress", "probing:ended-unplayed", "starting:fallback:ended-unplayed"],
      calls: ["begin direct@2", "probe", "begin fallback@2"],
      started: { ok: true },
    },
    {
      name: "the same jump on the fallback fails the session",
      steps: [["play", { delivery: "fallback" }], ["progress", 20], ["input", "media-ended"]],
      log: ["starting:play", "playing:progress", "probing:ended-unplayed", "failed:fallback failed (ended-unplayed)"],
      calls: ["begin fallback@0", "probe", "clear"],
      outcome: failed("fallback failed (ended-unplayed)", {}, { message: "the file ended before it played: it could not be decoded" }),
      started: { ok: true },
    },
    ...[
      ["played at the clock's pace", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].flatMap((i) => [["progress", 2 * i], ["wait", 1900]])],
      ["a seek to near the end", [["progress", 1], ["seek", 18], ["progress", 20]]],
      ["a short track", [["progress", 2.5]]],
    ].map(([what, middle]) => ({
      name: `an end after ${what} is the track's end`,
      steps: [["play"], ...middle, ["input", "media-ended"]],
      log: ["starting:play", "playing:progress", "idle:media-ended"],
      calls: ["begin direct@0"],
      outcome: { type: "ended", detail: null },
    })),
    {
      name: "a kick while playing needs 2 s of silence",
      steps: [["play"], ["progress", 1], ["wait", 1999], ["kick", "visible"], ["wait", 1], ["kick", "visible"]],
      log: ["starting:play", "playing:progress", "recovering:visible"],
      calls: ["begin direct@0"],
    },
    {
      name: "a kick during recovery spends the next nudge and names the exhaustion",
      steps: [
        ["play"], ["progress", 1], ["input", "media-waiting"], ["wait", 300], ["kick", "online"],
        ["set", { lastError: { code: 2 } }], ["wait", 1200 + 8000],
      ],
      log: ["starting:play", "playing:progress", "recovering:media-waiting", "failed:exhausted"],
      calls: ["begin direct@0", "nudge@300", "nudge@1500", "clear"],
      outcome: failed("recovery exhausted (online)", { transient: true, retryable: true }, { mediaErrorCode: 2 }),
    },
    {
      name: "a seek is activity, not a stall",
      steps: [["play"], ["progress", 1], ["wait", 7000], ["seek", 30], ["wait", 7000], ["progress", 30.03]],
      log: ["starting:play", "playing:progress"],
      calls: ["begin direct@0"],
    },
    {
      name: "without the seek the same silence is a stall",
      steps: [["play"], ["progress", 1], ["wait", 7000], ["wait", 7000]],
      log: ["starting:play", "playing:progress", "recovering:stall-heartbeat"],
      calls: ["begin direct@0", "nudge@8300"],
    },
    {
      name: "a begin that throws fails at once, its message without the token",
      steps: [["play"]],
      adapter: {
        begin() {
          throw new Error("cannot load http://h:8080/stream/e1?access_token=SECRET&playSessionId=p");
        },
      },
      log: ["starting:play", "failed:begin-threw"],
      calls: ["clear"],
      outcome: failed("adapter begin threw", {}, { message: "cannot load http://h:8080/stream/e1?playSessionId=p" }),
      started: { ok: false, reason: "failed" },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const r = rig({ probe: c.probe, fallback: c.fallback, adapter: c.adapter });
      await run(r, c.steps);
      assert.deepEqual(logView(r.machine), c.log);
      if (c.then) {
        await run(r, c.then);
        assert.deepEqual(logView(r.machine), c.thenLog);
      }
      assert.deepEqual(r.calls, c.calls);
      const last = r.outcomes[r.outcomes.length - 1];
      if (c.outcome) {
        assert.deepEqual({ type: last.type, detail: last.detail }, c.outcome);
      } else {
        assert.equal(last, undefined);
      }
      if (c.outcomes !== undefined) assert.equal(r.outcomes.length, c.outcomes);
      if (c.started !== undefined) assert.deepEqual(await startedView(r.machine.session), c.started);
    });
  }
});

describe("playback machine: progress against the baseline", () => {
  // Exactly the epsilon past the baseline is not progress, at any position.
  const cases = [];
  for (const base of [0, 30, 1234.5, 7199.95]) {
    cases.push([base, 0.05, "starting"], [base, 0.051, "playing"], [base, -1, "starting"]);
  }
  for (const [base, delta, want] of cases) {
    it(`baseline ${base}, +${delta} → ${want}`, async () => {
      const r = rig();
      await run(r, [["play", { startAt: base }], ["progress", base + delta]]);
      assert.equal(r.machine.session.state, want);
    });
  }
});

describe("playback machine: sessions", () => {
  it("numbers sessions from one counter, names the track as text and stamps attempts into tokens", async () => {
    const r = rig({ track: { id: 7 } });
    await run(r, [["play"], ["reject", NOT_SUPPORTED]]);
    const first = r.machine.session;
    await run(r, [["play", { track: { id: undefined } }]]);
    const second = r.machine.session;
    assert.equal(first.trackId, "7");
    assert.equal(second.trackId, "");
    assert.equal(second.sessionId, first.sessionId + 1);
    assert.deepEqual(r.tokens, [
      { sessionId: first.sessionId, attemptId: 1 },
      { sessionId: first.sessionId, attemptId: 2 },
      { sessionId: second.sessionId, attemptId: 1 },
    ]);
    assert.equal(first.fallbackUsed, true);
    assert.equal((await first.outcome).type, "superseded");
    assert.deepEqual(await first.started, { ok: false, reason: "superseded" });
  });

  it("tells the transition observer each move with its session, and takes only a usable start", async () => {
    const seen = [];
    const r = rig({ observers: { onTransition: ({ session, from, to, reason }) => seen.push([session.sessionId, from, to, reason]) } });
    for (const startAt of [-3, NaN, "12", Infinity]) {
      await run(r, [["play", { startAt }]]);
      assert.equal(r.machine.session.baselinePos, 0, String(startAt));
    }
    const id = r.machine.session.sessionId;
    await run(r, [["progress", 1], ["stop"]]);
    assert.deepEqual(seen.slice(-4), [
      [id - 1, "starting", "superseded", "supersede"],
      [id, "idle", "starting", "play"],
      [id, "starting", "playing", "progress"],
      [id, "playing", "stopped", "stop"],
    ]);
  });

  it("a positive duration from the fallback check is written only into a track without one", async () => {
    const cases = [
      [{ id: 1 }, { transcodeAvailable: true, durationSec: 61.5 }, 61.5],
      [{ id: 2, durationSec: 60 }, { transcodeAvailable: true, durationSec: 61.5 }, 60],
      [{ id: 3 }, { transcodeAvailable: true, durationSec: 0 }, undefined],
      [{ id: 4 }, {}, undefined],
    ];
    for (const [track, answer, want] of cases) {
      const r = rig({ track: { ...track }, fallback: answer });
      await run(r, [["play"], ["reject", NOT_SUPPORTED]]);
      assert.equal(r.machine.session.track.durationSec, want, JSON.stringify(track));
      assert.deepEqual(r.machine.session.resolution, answer);
      assert.equal(r.machine.session.state, "starting");
    }
  });

  it("keeps the last 200 log entries, dropping the oldest one by one", async () => {
    const r = rig();
    await run(r, [["play"]]);
    for (let i = 0; i < TRANSITION_LOG_LIMIT + 5; i++) r.machine.handle("progress", { sessionId: -1, attemptId: i }, {});
    const log = r.machine.transitions();
    assert.equal(log.length, TRANSITION_LOG_LIMIT);
    assert.equal(log[0].attemptId, 5);
    assert.equal(log[log.length - 1].attemptId, TRANSITION_LOG_LIMIT + 4);
    log.length = 0;
    assert.equal(r.machine.transitions().length, TRANSITION_LOG_LIMIT, "a copy is handed out");
  });

  it("exceptions of observers and of nudge, pause and clear never escape", async () => {
    const boom = () => {
      throw new Error("boom");
    };
    const r = rig({
      adapter: { nudge: boom, pause: boom, clear: boom, position: boom, lastError: boom },
      observers: { onTransition: boom, onOutcome: boom },
    });
    await run(r, [["play"], ["progress", 1], ["pause"], ["resume"], ["progress", 1.5], ["wait", 30000], ["reject", NOT_SUPPORTED]]);
    assert.equal(r.machine.session.state, "paused");
    await run(r, [["resume"], ["reject", NOT_SUPPORTED], ["reject", NOT_SUPPORTED]]);
    const outcome = await r.machine.session.outcome;
    assert.equal(outcome.type, "failed");
    assert.equal(outcome.detail.reason, "fallback exhausted (unsupported)");
  });
});

describe("playback primitives", () => {
  it("compares tokens by value", () => {
    const cases = [
      [{ sessionId: 1, attemptId: 2 }, { sessionId: 1, attemptId: 2 }, true],
      [{ sessionId: 1, attemptId: 2 }, { sessionId: 1, attemptId: 1 }, false],
      [{ sessionId: 2, attemptId: 1 }, { sessionId: 1, attemptId: 1 }, false],
      [null, { sessionId: 1, attemptId: 1 }, false],
      [{ sessionId: 1, attemptId: 1 }, undefined, false],
      [null, null, false],
    ];
    for (const [a, b, want] of cases) assert.equal(samePlaybackToken(a, b), want, JSON.stringify([a, b]));
  });

  it("classifies play rejections by the error's name", () => {
    const cases = [
      [NOT_ALLOWED, "blocked"],
      [ABORTED, "aborted"],
      [NOT_SUPPORTED, "unsupported"],
      [ODD, "unknown"],
      [new Error("x"), "unknown"],
      [undefined, "unknown"],
      ["NotAllowedError", "unknown"],
    ];
    for (const [err, want] of cases) assert.equal(classifyPlayRejection(err), want, String(err && err.name));
  });

  it("answers a probe status: 500, 502, 503 and 504 are transient", () => {
    const cases = [
      [200, "ok"], [206, "ok"], [302, "ok"],
      [500, "transient"], [502, "transient"], [503, "transient"], [504, "transient"],
      [400, "unreachable"], [401, "unreachable"], [404, "unreachable"], [501, "unreachable"], [0, "unreachable"],
      [undefined, "unreachable"],
    ];
    for (const [status, want] of cases) assert.equal(probeAnswerForStatus(status), want, String(status));
  });

  it("takes access_token out of the addresses in a text", () => {
    const cases = [
      ["http://h/stream/e?access_token=abc", "http://h/stream/e"],
      ["http://h/stream/e?access_token=abc&playSessionId=p", "http://h/stream/e?playSessionId=p"],
      ["http://h/stream/e?playSessionId=p&access_token=abc", "http://h/stream/e?playSessionId=p"],
      ["http://h/s?a=1&ACCESS_TOKEN=abc&b=2 and http://h/t?access_token=x#f", "http://h/s?a=1&b=2 and http://h/t#f"],
      ["#/connect#server=h&access_token=abc", "#/connect#server=h"],
      ["no address here", "no address here"],
      ["http://h/s?my_access_token=keep", "http://h/s?my_access_token=keep"],
      [undefined, undefined],
    ];
    for (const [text, want] of cases) assert.equal(redactAccessToken(text), want, String(text));
  });
});
