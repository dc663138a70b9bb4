// The transport against a recording player, a recording API and a virtual
// clock: queue playback and ends, previous and next, play events, failure
// handling (probe, retry, skip, unreachable, stop), radio refills and
// feedback, the continuity order, the bar and the current track's rows.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const T = await import("../../../web/player/transport.js");
const { Transport, artworkCandidates, camelotDistance, tempoDistance, continuityScore, isRetryable, isUnreachable, needsProbe, trackDuration } = T;
const { WAVE_BASE_COLOR, WAVE_CACHE_LIMIT, WAVE_PLAYED_COLOR, drawWaveBars, wavePeaks, waveWidth } = T;

// A player that plays at once; `failOn[id]` makes play() reject with that
// failure, `errorOn[id]` emits an "error" event after the start.
class RecordingPlayer extends EventTarget {
  constructor() {
    super();
    this.calls = [];
    this.track = null;
    this.position = 0;
    this.playing = false;
    this.volume = 0.9;
    this.failOn = {};
    this.errorOn = {};
  }
  async play(track, start = 0) {
    this.calls.push(`play ${track.id}@${start}`);
    const f = this.failOn[track.id];
    if (f) throw Object.assign(new Error(f.message || ""), f);
    this.track = track;
    this.playing = true;
    this.position = start;
    const e = this.errorOn[track.id];
    if (e) queueMicrotask(() => this.emit("error", { trackId: String(track.id), ...e }));
  }
  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
  prebufferQueue(queue, index, depth) {
    this.calls.push(`warm ${index}/${queue.length}/${depth}`);
  }
  setPrebufferAhead() {}
  interruptTransitions(reason) {
    this.calls.push("interrupt " + reason);
  }
  primeForPlayback() {}
  toggle() {
    this.playing = !this.playing;
    this.calls.push("toggle");
  }
  seek(s) {
    this.position = s;
    this.calls.push("seek " + s);
  }
  setVolume(v) {
    this.volume = v;
  }
  stop() {
    this.calls.push("stop");
    this.track = null;
    this.playing = false;
  }
  state() {
    return { position: this.position, duration: this.track ? 200 : 0, playing: this.playing, mode: this.track ? "audio" : "" };
  }
  plays() {
    return this.calls.filter((c) => c.startsWith("play "));
  }
}

function recordingApi(answers = {}) {
  const log = [];
  return {
    log,
    recordPlayEvent: async (id, body) => log.push(["event", id, body.eventType, body.queueSource]),
    agentAudioFeatures: async () => ({ features: {} }),
    agentSimilar: async (body) => {
      log.push(["similar", body]);
      return answers.similar ? answers.similar(body) : { results: [] };
    },
    agentSemantic: async (body) => {
      log.push(["semantic", body]);
      return { results: [] };
    },
    entity: async (id) => ({ entity: { id, type: "music.track", attrs: { title: "T" + id } } }),
    recentProgress: async () => answers.history || [],
  };
}

const tracks = (...ids) => ids.map((id) => ({ id, title: id.toUpperCase(), artist: "Band", albumId: "al" }));

let doc;
beforeEach(() => {
  doc = installFakeDocument();
  globalThis.localStorage = new MemoryStorage();
});

function rig({ probe = 200, answers, pluginVisualizers } = {}) {
  const clock = new VirtualClock(1000);
  const player = new RecordingPlayer();
  const api = recordingApi(answers);
  const notices = [];
  const probes = [];
  const root = doc.createElement("footer");
  const transport = new Transport({
    root,
    player,
    api,
    scheduler: clock.scheduler,
    notify: (m) => notices.push(m),
    storage: new MemoryStorage(),
    random: () => 0,
    streamURL: (id) => "/stream/" + id,
    fetch: async (url, init) => {
      probes.push(init.method + " " + url);
      const status = typeof probe === "function" ? probe(url) : probe;
      return { status, statusText: status === 503 ? "Service Unavailable" : "" };
    },
    navigate: () => {},
    pluginVisualizers,
  });
  return { clock, player, api, notices, probes, root, transport };
}

describe("queue playback", () => {
  it("advances on the current track's end only, and stops after the last", async () => {
    const { clock, player, transport } = rig();
    transport.playQueue(tracks("a", "b"), 0);
    await clock.advance(0);
    player.emit("ended", { trackId: "zzz" });
    await clock.advance(0);
    player.emit("ended", { trackId: "a" });
    await clock.advance(0);
    player.emit("ended", { trackId: "b" });
    await clock.advance(0);
    assert.deepEqual(player.plays(), ["play a@0", "play b@0"]);
    assert.equal(transport.index, -1);
    assert.equal(player.calls.at(-2), "stop");
  });

  it("reports a start with where it starts and the length it knows", async () => {
    // A video element not yet loaded: the player knows neither.
    const { clock, player, api, transport } = rig();
    const bodies = [];
    api.recordPlayEvent = async (id, body) => bodies.push([id, body.eventType, body.positionSec, body.durationSec]);
    player.state = () => ({ position: 0, duration: 0, playing: true, mode: "video" });
    transport.playQueue([{ id: "f", title: "Film", attrs: { durationSec: 120 } }], 0, { startAt: 20 });
    await clock.advance(0);
    assert.deepEqual(bodies, [["f", "start", 20, 120]]);
  });

  it("warms the queue 6 s after a start, not before", async () => {
    const { clock, player, transport } = rig();
    transport.playQueue(tracks("a", "b", "c"), 1);
    await clock.advance(5999);
    assert.ok(!player.calls.some((c) => c.startsWith("warm")));
    await clock.advance(1);
    assert.ok(player.calls.includes("warm 1/3/2"));
  });

  it("previous restarts beyond 3 s, else goes back a track", async () => {
    for (const [position, expected] of [
      [2.5, ["play a@0", "play b@0", "play a@0"]],
      [3.5, ["play a@0", "play b@0"]],
    ]) {
      const { clock, player, transport } = rig();
      transport.playQueue(tracks("a", "b"), 1);
      await clock.advance(0);
      transport.index = 1;
      player.calls.length = 0;
      player.calls.push("play a@0");
      player.position = position;
      transport.prev();
      await clock.advance(0);
      assert.deepEqual(player.plays(), ["play a@0", ...expected.slice(2)], "at " + position);
      if (position > 3) assert.ok(player.calls.includes("seek 0"));
    }
  });

  it("records play events in order with the queue source", async () => {
    const { clock, player, api, transport } = rig();
    transport.playQueue(tracks("a", "b", "c"), 0, { source: "play_now" });
    await clock.advance(0);
    transport.next();
    await clock.advance(0);
    player.position = 10;
    transport.prev();
    player.emit("ended", { trackId: "b" });
    await clock.advance(0);
    const events = api.log.filter((e) => e[0] === "event").map((e) => e[1] + ":" + e[2]);
    assert.deepEqual(events, ["a:start", "a:skip", "b:start", "b:repeat", "b:complete", "c:start"]);
    assert.ok(api.log.filter((e) => e[0] === "event").every((e) => e[3] === "play_now"));
  });

  it("adds to the queue or after the current track with the right notice", async () => {
    const { clock, notices, transport } = rig();
    transport.addToQueue(tracks("a"));
    await clock.advance(0);
    assert.equal(transport.queueSource, "queue", "without a queue the tracks play");
    transport.addToQueue(tracks("x", "y"));
    transport.addToQueue(tracks("n"), { next: true });
    transport.addToQueue(tracks("m", "o"), { next: true });
    assert.deepEqual(transport.queue.map((t) => t.id), ["a", "m", "o", "n", "x", "y"]);
    assert.deepEqual(notices, ["2 added to queue", "Will play next", "2 will play next"]);
  });
});

describe("failure handling", () => {
  // Each case: the player's failures per track, the probe's answer, the
  // starts that follow and the notices shown.
  const cases = [
    {
      name: "three non-retryable failures stop playback",
      errorOn: { a: { message: "decode error" }, b: { message: "decode error" }, c: { message: "decode error" }, d: {} },
      plays: ["play a@0", "play b@0", "play c@0"],
      notices: ["Couldn't play A — skipped", "Couldn't play B — skipped", "Couldn't play C. Stopped after 3 playback failures."],
      probes: 0,
    },
    {
      name: "two unreachable tracks in a row stop with the drive notice",
      errorOn: { a: { message: "network error" }, b: { message: "network error" } },
      probe: 503,
      plays: ["play a@0", "play b@0"],
      notices: ["Can't reach A - skipped", "Can't reach your media files - is the drive/volume connected?"],
      probes: 2,
    },
    {
      name: "a typed passing failure whose stream answers 503 is unreachable",
      errorOn: { a: { message: "fallback failed", transient: true, retryable: true }, b: { message: "fallback failed", transient: true, retryable: true } },
      probe: 503,
      plays: ["play a@0", "play b@0"],
      notices: ["Can't reach A - skipped", "Can't reach your media files - is the drive/volume connected?"],
      probes: 2,
    },
    {
      name: "a transient failure retries once at the position, a second skips",
      errorOn: { a: { message: "network error", transient: true } },
      position: 42,
      plays: ["play a@0", "play a@42", "play b@0"],
      notices: ["Stream interrupted - retrying A", "Couldn't play A — skipped"],
      probes: 2,
    },
    {
      name: "a probe answering 500 marks the failure transient",
      errorOn: { a: { message: "playback error" } },
      probe: (url) => (url.endsWith("/a") ? 500 : 200),
      plays: ["play a@0", "play a@0", "play b@0"],
      notices: ["Stream interrupted - retrying A", "Couldn't play A — skipped"],
      probes: 2,
    },
    {
      name: "a rejected start on the last track has nothing left to try",
      failOn: { d: { message: "404 not found" } },
      start: 3,
      plays: ["play d@0"],
      notices: ["Couldn't play D. No more tracks to try."],
      probes: 0,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { clock, player, notices, probes, transport } = rig({ probe: c.probe ?? 200 });
      player.failOn = c.failOn || {};
      player.errorOn = c.errorOn || {};
      const realPlay = player.play.bind(player);
      player.play = async (track, start) => {
        await realPlay(track, start);
        if (c.position) player.position = c.position;
      };
      transport.playQueue(tracks("a", "b", "c", "d"), c.start || 0);
      await clock.advance(5000);
      assert.deepEqual(player.plays(), c.plays);
      assert.deepEqual(notices, c.notices);
      assert.equal(probes.length, c.probes);
    });
  }

  it("the watch turns 15 s without activity of a chiptune into a stall that retries", async () => {
    const { clock, player, notices, transport } = rig();
    transport.playQueue([{ id: "m", title: "Mod", chip: true, ext: "mod" }, { id: "n", title: "Next" }], 0);
    await clock.advance(10000);
    player.emit("loadprogress");
    await clock.advance(14000);
    assert.deepEqual(notices, [], "activity re-armed the watch");
    await clock.advance(1000 + 350);
    assert.deepEqual(notices, ["Stream interrupted - retrying Mod"]);
    assert.deepEqual(player.plays(), ["play m@0", "play m@0"]);
  });

  it("waits 350 ms before a retry", async () => {
    const { clock, player, transport } = rig();
    player.errorOn = { a: { transient: true, message: "stalled" } };
    transport.playQueue(tracks("a", "b"), 0);
    await clock.advance(349);
    assert.deepEqual(player.plays(), ["play a@0"]);
    await clock.advance(1);
    assert.deepEqual(player.plays().slice(0, 2), ["play a@0", "play a@0"]);
  });

  it("ignores a failure naming another track and drops one of an older start", async () => {
    const { clock, player, notices, transport } = rig();
    transport.playQueue(tracks("a", "b"), 0);
    await clock.advance(0);
    player.emit("error", { trackId: "b", message: "decode" });
    await clock.advance(1000);
    assert.deepEqual(notices, []);
    assert.deepEqual(player.plays(), ["play a@0"]);
  });

  it("counts failures across tracks until one is really heard", async () => {
    const { clock, player, notices, transport } = rig();
    player.errorOn = { a: { message: "decode" } };
    transport.playQueue(tracks("a", "b", "c"), 0);
    await clock.advance(0);
    assert.equal(transport.failures, 1);
    // One that jumps straight past a second (a file whose frames cannot be
    // decoded) does not: only one that keeps playing for a moment does.
    player.position = 1.5;
    player.emit("progress");
    assert.equal(transport.failures, 1, "a jump is not playing");
    await clock.advance(499);
    player.emit("progress");
    assert.equal(transport.failures, 1);
    await clock.advance(1);
    player.position = 2;
    player.emit("progress");
    assert.equal(transport.failures, 0, "a track that keeps sounding clears the count");
    assert.deepEqual(notices, ["Couldn't play A — skipped"]);
  });

  const classes = [
    // failure, probed, retried, unreachable
    [{ message: "network error" }, true, true, false],
    [{ message: "" }, true, false, false],
    [{ message: "decode failed" }, false, false, false],
    [{ message: "HTTP 503" }, false, false, true],
    [{ message: "File is currently unreachable." }, false, false, true],
    [{ status: 502 }, false, true, false],
    [{ status: 404, message: "timeout" }, false, false, false],
    [{ message: "timed out", retryable: false }, false, false, false],
    [{ message: "fallback failed (media-error)", transient: true, retryable: true }, true, true, false],
    [{ message: "Playback stalled.", fromWatch: true }, true, true, false],
    [{ message: "unsupported format network" }, false, false, false],
  ];
  it("classifies failures", () => {
    for (const [f, probed, retried, unreachable] of classes) {
      assert.deepEqual([needsProbe(f), isRetryable(f), isUnreachable(f)], [probed, retried, unreachable], JSON.stringify(f));
    }
  });
});

describe("radio", () => {
  const similar = (ids) => () => ({ results: ids.map((id) => ({ entity: { id, type: "music.track", attrs: { title: "R" + id } } })) });

  it("refills when two tracks follow the current one, and a dislike removes later copies and skips", async () => {
    const { clock, api, notices, player, transport } = rig({ answers: { similar: similar(["r1", "r2", "r3"]) } });
    await transport.startRadio(tracks("s"), 0);
    await clock.advance(0);
    assert.deepEqual(transport.queue.map((t) => t.id), ["s", "r1", "r2", "r3"]);
    const calls = api.log.filter((e) => e[0] === "similar");
    assert.deepEqual(
      { ...calls[0][1], avoidIds: undefined, boostIds: undefined },
      { seedId: "s", sameMode: true, k: 24, continuityWeight: 0.35, avoidIds: undefined, boostIds: undefined },
    );
    transport.next();
    await clock.advance(0);
    assert.equal(api.log.filter((e) => e[0] === "similar").length, 2, "two left after the current track asks for more");
    assert.equal(api.log.filter((e) => e[0] === "semantic").at(-1)[1].text, "Rr1", "too few new tracks widen from the current track");
    transport.queue.push({ id: "r1", title: "again" });
    transport.lessLikeThis();
    await clock.advance(0);
    assert.ok(!transport.queue.slice(transport.index).some((t) => t.id === "r1"));
    assert.equal(player.plays().at(-1), "play r2@0");
    assert.ok(notices.includes("Radio will avoid this track."));
    assert.ok(transport.feedback.avoid.includes("r1"));
  });

  it("more like this boosts the track, makes it the seed and asks for more at once", async () => {
    const { clock, api, notices, transport } = rig({ answers: { similar: similar(["r1", "r2", "r3", "r4"]) } });
    await transport.startRadio(tracks("s"), 0);
    await clock.advance(0);
    const before = api.log.filter((e) => e[0] === "similar").length;
    transport.moreLikeThis();
    await clock.advance(0);
    assert.deepEqual(transport.feedback.boost, ["s"]);
    assert.equal(transport.radio.seedId, "s");
    assert.equal(api.log.filter((e) => e[0] === "similar").length, before + 1, "forced although four tracks follow");
    assert.deepEqual(api.log.filter((e) => e[0] === "similar").at(-1)[1].boostIds, ["s"]);
    assert.ok(notices.includes("Radio will play more like this."));
    transport.stopRadio();
    assert.equal(transport.moreLikeThis(), false, "only while radio is on");
  });

  it("falls back to the given tracks when the search finds nothing, and a plain queue turns radio off", async () => {
    const { clock, transport } = rig();
    await transport.startRadio(tracks("a", "b", "c"), 1);
    await clock.advance(0);
    assert.deepEqual(transport.queue.map((t) => t.id), ["b", "a", "c"]);
    assert.ok(transport.radio.generation > 0);
    transport.playQueue(tracks("z"));
    assert.equal(transport.radio.generation, 0);
  });

  it("measures Camelot and tempo distances", () => {
    for (const [a, b, d] of [
      ["8A", "8A", 0],
      ["8A", "9A", 1],
      ["12B", "1B", 1],
      ["8A", "8B", 1.2],
      ["8A", "10A", 2.2],
      ["8A", "11A", 7],
      ["8A", "2B", 11],
      ["8A", "", NaN],
    ]) {
      assert.equal(camelotDistance(a, b), d, `${a}-${b}`);
    }
    assert.equal(tempoDistance(120, 60), 0);
    assert.equal(tempoDistance(120, 126), 5);
    assert.ok(Number.isNaN(tempoDistance(0, 120)));
  });

  it("orders by continuity with boosts first and avoids last", () => {
    const seed = { camelot: "8A", bpm: 120 };
    const score = (t, fb) => continuityScore(seed, t, fb, () => 0);
    assert.equal(score({ id: "x", camelot: "9A", bpm: 126 }), 3.5 + 1.75);
    assert.ok(score({ id: "x", camelot: "9A" }, { boost: ["x"] }) < score({ id: "y", camelot: "8A" }));
    assert.ok(score({ id: "x" }, { avoid: ["x"] }) >= 1000);
  });
});

describe("the bar and the rows", () => {
  it("shows the track, seeks by keys, ±30 s and mutes", async () => {
    const { clock, player, root, transport } = rig();
    assert.ok(root.classList.contains("empty"));
    transport.playTrack({ id: "a", title: "Morning", artist: "Someone", album: "LP" });
    await clock.advance(0);
    player.position = 75;
    player.emit("progress");
    assert.equal(root.querySelector(".transport-title").textContent, "Morning");
    assert.equal(root.querySelector(".transport-time").textContent, "1:15 / 3:20");
    assert.equal(root.querySelector(".transport-seek").getAttribute("aria-valuetext"), "1:15 of 3:20");
    assert.equal(root.querySelector(".transport-play").getAttribute("aria-label"), "Pause");
    const seek = root.querySelector(".transport-seek");
    for (const [key, to] of [["ArrowLeft", 65], ["ArrowRight", 75], ["Home", 0], ["End", 200]]) {
      seek.onkeydown({ key, preventDefault() {} });
      assert.equal(player.position, to, key);
    }
    root.querySelector(".transport-back").onclick();
    assert.equal(player.position, 170);
    player.position = 190;
    root.querySelector(".transport-fwd").onclick();
    assert.equal(player.position, 200, "within the duration");
    root.querySelector(".transport-mute").onclick();
    assert.equal(player.volume, 0);
    root.querySelector(".transport-mute").onclick();
    assert.equal(player.volume, 0.9);
    root.querySelector(".transport-stop").onclick();
    assert.ok(root.classList.contains("empty"));
  });

  it("marks the current track's rows and restores their numbers", async () => {
    const { clock, player, transport } = rig();
    const row = (id) => {
      const r = doc.createElement("div");
      r.className = "track-row";
      r.setAttribute("data-track", id);
      const n = doc.createElement("div");
      n.className = "tnum";
      n.textContent = "7";
      r.appendChild(n);
      doc.body.appendChild(r);
      return r;
    };
    const a = row("a");
    const b = row("b");
    transport.playQueue(tracks("a", "b"), 0);
    await clock.advance(0);
    assert.ok(a.classList.contains("playing"));
    assert.ok(a.querySelector(".row-toggle"));
    assert.ok(!b.classList.contains("playing"));
    player.toggle();
    transport.render();
    assert.deepEqual([a.classList.contains("paused"), a.classList.contains("playing")], [true, false]);
    transport.next();
    await clock.advance(0);
    assert.equal(a.querySelector(".tnum").textContent, "7");
    assert.ok(!a.classList.contains("paused"));
    assert.ok(b.classList.contains("playing"));
  });

  it("shows a track's length as its queue row does, rounded, whatever the element measures", async () => {
    for (const [length, element, want] of [
      [1.5, 1.567, "0:02"],
      [59.5, 59.46, "1:00"],
      [1.4, 0, "0:01"],
    ]) {
      const { clock, player, root, transport } = rig();
      player.state = () => ({ position: 1.2, duration: element, playing: true, mode: "audio" });
      transport.playQueue([{ id: "a", title: "Short", durationSec: length }], 0);
      await clock.advance(0);
      player.emit("progress");
      assert.equal(root.querySelector(".transport-time").textContent, "0:01 / " + want, String(length));
      transport.showQueue();
      assert.equal(doc.body.querySelectorAll(".transport-queue-row .qdur").at(-1).textContent, want, String(length));
    }
  });

  it("the queue panel lists the tracks and a row plays", async () => {
    const { clock, player, transport } = rig();
    transport.playQueue(tracks("a", "b", "c"), 0);
    await clock.advance(0);
    transport.showQueue();
    const rows = doc.body.querySelectorAll(".transport-queue-row");
    assert.deepEqual(rows.map((r) => r.textContent), ["1ABand", "2BBand", "3CBand"]);
    assert.equal(rows[0].getAttribute("aria-current"), "true");
    rows[2].onclick();
    await clock.advance(0);
    assert.equal(player.plays().at(-1), "play c@0");
    assert.ok(player.calls.includes("interrupt queue-click"));
  });

  it("a long queue opens with its first rows and fills in on later turns", async () => {
    const { clock, transport } = rig();
    const many = Array.from({ length: 1000 }, (_, i) => ({ id: "t" + i, title: "T" + i }));
    transport.playQueue(many, 500);
    await clock.advance(0);
    transport.showQueue();
    const count = () => doc.body.querySelectorAll(".transport-queue-row").length;
    assert.equal(count(), 620, "through the current row and a page past it");
    await clock.advance(0);
    assert.equal(count(), 1000);
    assert.equal(doc.body.querySelectorAll(".transport-queue-row")[999].getAttribute("data-index"), "999");
  });

  it("the history panel resolves recent rows, and says so when there are none or it fails", async () => {
    for (const [history, want] of [
      [[{ entityId: "e1", positionSec: 75 }, { entityId: "e2", completed: true }], ["Te1Resume 1:15", "Te2Completed"]],
      [[], ["No recent playback history."]],
      [null, ["Could not load history"]],
    ]) {
      const { transport } = rig({ answers: { history } });
      if (history === null) transport.api.recentProgress = async () => Promise.reject(new Error(""));
      await transport.showHistory();
      const body = doc.body.querySelector(".transport-panel-body");
      const rows = body.querySelectorAll(".transport-history-row");
      assert.deepEqual(rows.length ? rows.map((r) => r.textContent) : [body.textContent], want);
      transport._closePanel();
    }
  });

  it("the visualizer overlay opens only with a current audio track and closes on Escape and stop", async () => {
    const { clock, transport } = rig();
    assert.equal(transport.showNowPlaying(), false, "nothing playing");
    transport.playTrack({ id: "v", title: "Film", video: true, entityType: "movies.movie" });
    await clock.advance(0);
    assert.equal(transport.showNowPlaying(), true, "video opens its own stage");
    assert.ok(doc.querySelector("#viz-overlay .video-stage"), "the video stage, not the visualizer");
    assert.ok(!doc.body.classList.contains("visualizer-overlay-open"));
    transport.playTrack({ id: "a", title: "Song" });
    await clock.advance(0);
    assert.equal(transport.showNowPlaying(), true);
    const node = doc.getElementById("viz-overlay");
    assert.equal(node.getAttribute("data-focus-container"), "playback-overlay");
    assert.ok(doc.body.classList.contains("visualizer-overlay-open"));
    node.onkeydown({ key: "Escape", preventDefault() {} });
    assert.equal(doc.getElementById("viz-overlay"), null);
    transport.toggleOverlay();
    transport.stop();
    assert.equal(doc.getElementById("viz-overlay"), null);
    assert.ok(!doc.body.classList.contains("visualizer-overlay-open"));
  });

  it("the gear opens the video rows for a film, with its track lists", async () => {
    const { clock, api, transport } = rig();
    api.videoTracks = async (id) => ({ audio: [{ id: "1", ordinal: 0, index: 1, codec: "aac", language: id === "v" ? "fre" : "" }], subtitles: [] });
    transport.playTrack({ id: "v", title: "Film", video: true, entityType: "movies.movie" });
    await clock.advance(0);
    assert.equal(transport.showPlaybackSettings(), true);
    await clock.advance(0);
    const names = doc.querySelectorAll("#playback-settings .ps-name").map((n) => n.textContent);
    assert.deepEqual(names.slice(0, 3), ["QUALITY", "PLAYBACK SPEED", "AUDIO STREAM"]);
    assert.deepEqual(doc.querySelectorAll("#playback-settings option").map((o) => o.textContent).filter((t) => t.startsWith("Track")),
      ["Track 1 · FRE · AAC"]);
  });

  it("names a film by its title alone, and its picture and title open the film, not an album", async () => {
    const { clock, root, transport } = rig();
    const went = [];
    transport.navigate = (hash) => went.push(hash);
    const cases = [
      ["a film", { id: "f1", title: "Night Run", video: true, ext: "mp4", entityType: "movies.movie", sourceId: "col" }, "", "Open Night Run", "#/entity/f1"],
      ["an episode", { id: "e1", title: "The Pier", artist: "Harbor Lights", video: true, ext: "mkv", entityType: "tv.episode", albumId: "s1" }, "Harbor Lights", "Open The Pier", "#/entity/e1"],
      ["a song", { id: "t1", title: "Morning", artist: "Someone", album: "LP", albumId: "al" }, "Someone", "Open album", "#/entity/al"],
    ];
    for (const [what, track, artist, label, art] of cases) {
      transport.playTrack(track);
      await clock.advance(0);
      const line = root.querySelector(".transport-artist");
      assert.deepEqual([line.textContent, line.hasAttribute("hidden")], [artist, !artist], what);
      const tile = root.querySelector(".transport-art");
      assert.equal(tile.getAttribute("aria-label"), label, what);
      went.length = 0;
      tile.onclick();
      root.querySelector(".transport-title").onclick();
      assert.deepEqual(went, [art, track.video ? art : "#/entity/al?focus=t1"], what);
    }
  });

  it("stores the prebuffer depth clamped", () => {
    const { transport } = rig();
    for (const [n, want] of [[3.6, 4], [40, 12], [-2, 0]]) assert.equal(transport.setPrebufferAhead(n), want);
  });
});

describe("the bar's picture and the queue's durations", () => {
  // A store of records by id, as the entity store answers get().
  const store = (...records) => ({ get: (id) => records.find((r) => r.id === id) || null });
  const library = store(
    { id: "ep", type: "tv.episode", parentIds: ["se", "sh"], attrs: {} },
    { id: "se", type: "tv.season", parentIds: ["sh"], attrs: {} },
    { id: "sh", type: "tv.show", attrs: {} },
    { id: "t1", type: "music.track", parentIds: ["al", "ar"], durationSec: 241, attrs: {} },
    { id: "t2", type: "music.track", attrs: { durationMs: 61500 } },
  );

  it("orders the candidates: the track, its album, then an episode's season and show", () => {
    const cases = [
      ["a track with its album", { id: "t1", albumId: "al" }, ["t1", "al"]],
      ["an episode from the store's parents", { id: "ep" }, ["ep", "se", "sh"]],
      ["an episode whose record names them", { id: "x", attrs: { seasonId: "s9", showId: "h9" } }, ["x", "s9", "h9"]],
      ["a podcast episode by its source", { id: "pe", sourceId: "pod" }, ["pe", "pod"]],
      ["a film alone", { id: "film" }, ["film"]],
    ];
    for (const [name, track, want] of cases) assert.deepEqual(artworkCandidates(track, library), want, name);
  });

  it("takes a duration from the track, its attributes, else the store", () => {
    const cases = [
      [{ id: "t1", durationSec: 12 }, 12],
      [{ id: "z", attrs: { durationSec: 30 } }, 30],
      [{ id: "t1" }, 241],
      [{ id: "t2" }, 61.5],
      [{ id: "none" }, 0],
    ];
    for (const [track, want] of cases) assert.equal(trackDuration(track, library), want, JSON.stringify(track));
  });

  it("asks the artwork route only for an entity whose record has artwork", async () => {
    const clock = new VirtualClock(1000);
    const asked = [];
    const withArt = { al: true };
    const transport = new Transport({
      root: doc.createElement("footer"),
      player: new RecordingPlayer(),
      api: { ...recordingApi(), entity: async (id) => ({ entity: { id }, artwork: withArt[id] ? [{ id: "art-" + id }] : [] }) },
      store: store({ id: "t1", type: "music.track", hasArt: false, attrs: {} }),
      artworkThumbURL: (id) => {
        asked.push(id);
        return "/artwork/" + id;
      },
      scheduler: clock.scheduler,
      storage: new MemoryStorage(),
      navigate: () => {},
    });
    const track = { id: "t1", title: "One", albumId: "al" };
    transport.playTrack(track);
    await clock.advance(0);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    assert.deepEqual(asked, ["al"]);
    assert.equal(track.artworkId, "al");
    assert.equal(transport.ui.art.querySelector("img").getAttribute("src"), "/artwork/al");
  });
});

// A 2D context that records what is drawn.
function recordingContext() {
  const ctx = { rects: [], fills: [], cleared: 0 };
  ctx.clearRect = () => ctx.cleared++;
  ctx.setTransform = (...m) => (ctx.transform = m);
  ctx.fillRect = (x, y, w, h) => {
    ctx.rects.push([x, y, w, h]);
    ctx.fills.push(ctx.fillStyle);
  };
  return ctx;
}

// The rig with the waveform route: answers[id] is a waveform answer, or an
// error to throw (a 404 as the client reports it); every ask is kept with
// its signal, and held asks wait for release(id).
function waveRig({ answers = {}, hold = false } = {}) {
  const r = rig();
  const asks = [];
  r.asks = asks;
  r.held = new Map();
  r.api.entityWaveform = (id, opts) => {
    asks.push({ id, signal: opts && opts.signal });
    const answer = () => {
      const a = answers[id] === undefined ? Object.assign(new Error("no waveform"), { status: 404 }) : answers[id];
      if (a instanceof Error) throw a;
      return a;
    };
    if (!hold) return Promise.resolve().then(answer);
    return new Promise((resolve) => r.held.set(id, () => resolve(Promise.resolve().then(answer))));
  };
  r.bar = r.transport.ui.seekBar;
  r.contexts = [recordingContext(), recordingContext()];
  r.transport.ui.waveBase.getContext = () => r.contexts[0];
  r.transport.ui.wavePlayed.getContext = () => r.contexts[1];
  r.askedIds = () => asks.map((a) => a.id);
  return r;
}

const peaksOf = (n, f) => ({ durationMs: 200000, peaks: Array.from({ length: n }, (_, i) => f(i)) });

describe("the seek bar's waveform", () => {
  it("draws the peaks as centred bars on both layers, the played part showing in the fill", async () => {
    const { bar, clock, contexts, player, transport, askedIds, asks } = waveRig({ answers: { a: peaksOf(240, (i) => i / 239) } });
    bar.clientWidth = 600;
    assert.ok(bar.classList.contains("no-wave"), "no waveform before a track");
    transport.playTrack({ id: "a", title: "Song" });
    await clock.advance(0);
    assert.deepEqual(askedIds(), ["a"]);
    assert.ok(asks[0].signal instanceof AbortSignal);
    assert.equal(bar.classList.contains("no-wave"), false);
    const [base, played] = contexts;
    assert.deepEqual(base.fills, Array(240).fill(WAVE_BASE_COLOR));
    assert.deepEqual(played.fills, Array(240).fill(WAVE_PLAYED_COLOR));
    assert.equal(WAVE_BASE_COLOR, "rgba(255, 255, 255, 0.28)");
    assert.equal(WAVE_PLAYED_COLOR, "#7b76ee");
    // Slots of 2.5 px: a bar 1.6 px wide from 0.45 px in; a silent one is
    // 6 % of 24 px high, the loudest 24 px, both centred on 13 px.
    const near = (got, want) => got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1e-9, `${got} against ${want}`));
    near(base.rects[0], [0.45, 13 - 0.72, 1.6, 1.44]);
    near(base.rects[239], [239 * 2.5 + 0.45, 1, 1.6, 24]);
    assert.deepEqual(played.rects, base.rects);
    const canvas = transport.ui.waveBase;
    assert.deepEqual([canvas.width, canvas.height, canvas.style.getPropertyValue("width"), canvas.style.getPropertyValue("height")], [600, 26, "600px", "26px"]);
    player.position = 50;
    player.emit("progress");
    assert.equal(transport.ui.waveFill.style.getPropertyValue("width"), "25.000%");
    transport.stop();
    assert.ok(bar.classList.contains("no-wave"), "stop clears the waveform");
  });

  it("a track without a waveform keeps the plain bar, asked once per start; a stored one is not asked again; a video asks nothing", async () => {
    const { bar, clock, player, transport, askedIds } = waveRig({ answers: { b: peaksOf(240, () => 0.5) } });
    transport.playTrack({ id: "a", title: "Song" });
    await clock.advance(0);
    assert.ok(bar.classList.contains("no-wave"));
    for (let i = 0; i < 5; i++) {
      player.position = i;
      player.emit("progress");
      await clock.advance(1000);
    }
    assert.deepEqual(askedIds(), ["a"], "the 404 is not asked again while the track plays");
    transport.playTrack({ id: "b", title: "Other" });
    await clock.advance(0);
    assert.equal(bar.classList.contains("no-wave"), false);
    transport.playTrack({ id: "a", title: "Song" });
    await clock.advance(0);
    assert.ok(bar.classList.contains("no-wave"), "the other track's waveform is gone");
    transport.playTrack({ id: "b", title: "Other" });
    await clock.advance(0);
    assert.equal(bar.classList.contains("no-wave"), false, "drawn from the cache");
    assert.deepEqual(askedIds(), ["a", "b", "a"], "a missing waveform is asked at the next start; a stored one never");
    transport.playTrack({ id: "v", title: "Film", video: true, entityType: "movies.movie" });
    await clock.advance(0);
    assert.ok(bar.classList.contains("no-wave"));
    assert.deepEqual(askedIds(), ["a", "b", "a"]);
  });

  it("a track change aborts the ask in flight, whose late answer neither draws nor stays", async () => {
    const { bar, clock, held, transport, askedIds, asks } = waveRig({ answers: { a: peaksOf(240, () => 1), b: peaksOf(10, () => 0.2) }, hold: true });
    transport.playTrack({ id: "a", title: "Song" });
    await clock.advance(0);
    transport.playTrack({ id: "b", title: "Other" });
    await clock.advance(0);
    assert.equal(asks[0].signal.aborted, true);
    assert.equal(asks[1].signal.aborted, false);
    held.get("a")();
    await clock.advance(0);
    assert.ok(bar.classList.contains("no-wave"), "the old track's answer draws nothing");
    held.get("b")();
    await clock.advance(0);
    assert.equal(bar.classList.contains("no-wave"), false);
    transport.playTrack({ id: "a", title: "Song" });
    await clock.advance(0);
    assert.deepEqual(askedIds(), ["a", "b", "a"], "the aborted ask is made again");
    transport.stop();
    assert.equal(asks[2].signal.aborted, true, "stop aborts it too");
  });

  it("keeps a bounded number of waveforms; an idle bar asks nothing", async () => {
    const answers = {};
    for (let i = 0; i <= WAVE_CACHE_LIMIT; i++) answers["t" + i] = peaksOf(240, () => 0.3);
    const { clock, transport, askedIds } = waveRig({ answers });
    await clock.advance(60000);
    assert.deepEqual(askedIds(), [], "nothing without a track");
    for (let i = 0; i <= WAVE_CACHE_LIMIT; i++) {
      transport.playTrack({ id: "t" + i, title: "T" });
      await clock.advance(0);
    }
    transport.playTrack({ id: "t" + WAVE_CACHE_LIMIT, title: "T" });
    transport.playTrack({ id: "t0", title: "T" });
    await clock.advance(0);
    assert.equal(askedIds().length, WAVE_CACHE_LIMIT + 2);
    assert.equal(askedIds().at(-1), "t0", "the oldest was let go");
  });

  it("reads the answer's peaks and sizes the canvases", () => {
    assert.deepEqual(wavePeaks({ durationMs: 1, peaks: [0.5, "x", -1, 1.00003] }), [0.5, 0, 0, 1.00003]);
    for (const none of [null, {}, { peaks: [] }, { peaks: "0.5" }]) assert.equal(wavePeaks(none), null, JSON.stringify(none));
    assert.deepEqual([0, undefined, 150, 640.7].map(waveWidth), [480, 480, 200, 640]);
    const ctx = recordingContext();
    drawWaveBars(ctx, [0.02, 0.5], 100, "red");
    assert.deepEqual(ctx.rects, [[9, 13 - 0.72, 32, 1.44], [59, 7, 32, 12]]);
    assert.deepEqual(ctx.fills, ["red", "red"]);
    assert.equal(ctx.cleared, 1);
  });
});

describe("visualizer style", () => {
  it("offers the bloom and each plug-in visualizer, and falls back to the bloom when a chosen one is gone", () => {
    let list = [{ id: "stars", name: "Stars", draw() {} }];
    const { transport } = rig({ pluginVisualizers: () => list });
    const select = transport.ui.vizStyle;
    const options = () => select.children.map((o) => [o.getAttribute("value"), o.textContent]);
    assert.deepEqual(options(), [["bloom", "Bloom"], ["plugin:stars", "Stars"]]);
    transport.setVisualizerKind("plugin:stars");
    assert.equal(transport._vizKind, "plugin:stars");
    list = [];
    transport.setVisualizerKind("plugin:stars");
    assert.equal(transport._vizKind, "bloom");
    assert.equal(transport.visualizerKinds().length, 1);
  });
});
