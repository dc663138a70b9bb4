// The chip engine and its PCM processor without a browser: the processor
// script runs in a VM context with a stand-in worklet global, its port wired
// to a fake worklet node; an audio "thread" on the virtual clock renders
// 128-frame blocks, so pacing, draining, generations and underruns play out
// as they would on a real context.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import vm from "node:vm";

import {
  AHEAD_SEC, BufferSink, CHUNK_FRAMES, ChipEngine, START_CHUNKS, TRACKER_MISSING, TrackerDecoder, chipEngineFor,
  chipStreamError, chunksToDecode, loadTracker, songNumber,
} from "../../../web/player/player-chip.js";
import { VirtualClock } from "./virtual-clock.mjs";

const BLOCK = 128;
const RATE = 48000;

// The processor class of the worklet script.
function loadProcessor() {
  const source = readFileSync(new URL("../../../web/vendor/chip-pcm-worklet.js", import.meta.url), "utf8");
  let registered = null;
  class AudioWorkletProcessor {
    constructor() {
      this.port = { posted: [], postMessage: (m) => this.port.posted.push(m), onmessage: null };
    }
  }
  vm.runInNewContext(source, {
    AudioWorkletProcessor,
    registerProcessor: (name, cls) => { registered = { name, cls }; },
  });
  return registered;
}

const { name: processorName, cls: Processor } = loadProcessor();

function newProcessor() {
  const p = new Processor();
  const send = (m) => p.port.onmessage({ data: m });
  const render = (frames = BLOCK) => {
    const out = [[new Float32Array(frames).fill(9), new Float32Array(frames).fill(9)]];
    assert.equal(p.process([], out), true);
    return out[0];
  };
  return { p, send, render, statuses: () => p.port.posted.filter((m) => m.type === "status") };
}

const ramp = (n, from = 1) => Float32Array.from({ length: n }, (_, i) => from + i);

describe("chip PCM processor", () => {
  it("registers under its processor name", () => {
    assert.equal(processorName, "chip-pcm-output");
  });

  it("plays only chunks of the current generation, in order, then silence as underruns", () => {
    const { send, render, p } = newProcessor();
    send({ type: "reset", generation: 3, paused: false });
    const cases = [
      ["an older generation", { type: "enqueue", generation: 2, l: ramp(50) }],
      ["no left channel", { type: "enqueue", generation: 3, r: ramp(50) }],
      ["no frames", { type: "enqueue", generation: 3, l: new Float32Array(0) }],
    ];
    for (const [, msg] of cases) send(msg);
    assert.equal(p.queuedOutputFrames, 0, "every refused chunk is dropped");
    send({ type: "enqueue", generation: 3, l: ramp(60), r: ramp(50, 500) });
    send({ type: "enqueue", generation: 3, l: ramp(40, 100) });
    assert.equal(p.queuedOutputFrames, 90, "a chunk holds the shorter of its two channels");
    const [l, r] = render();
    assert.equal(l[0], 1);
    assert.equal(r[0], 500);
    assert.equal(l[49], 50);
    assert.equal(l[50], 100, "the second chunk follows the first");
    assert.equal(r[50], 100, "the right channel defaults to the left");
    assert.equal(l[89], 139);
    assert.deepEqual([...l.slice(90)], Array(38).fill(0));
    assert.equal(p.underruns, 38);
    assert.equal(p.queuedOutputFrames, 0);
    assert.equal(p.playedSourceFrames, 90);
  });

  it("a reset empties the queue and adopts the generation and pause flag, reporting at once", () => {
    const { send, render, p, statuses } = newProcessor();
    send({ type: "reset", generation: 1, paused: false });
    send({ type: "enqueue", generation: 1, l: ramp(500) });
    render();
    send({ type: "reset", generation: 2, paused: true });
    assert.deepEqual({ ...statuses().at(-1) }, { type: "status", generation: 2, queuedOutputFrames: 0, playedSourceFrames: 0, underruns: 0, paused: true });
    send({ type: "enqueue", generation: 1, l: ramp(500) });
    assert.equal(p.queuedOutputFrames, 0, "the old song's late chunk is ignored");
    const [l] = render();
    assert.deepEqual([...l], Array(BLOCK).fill(0));
    assert.equal(p.underruns, 0, "a paused processor does not count underruns");
    send({ type: "reset" });
    assert.equal(p.generation, 0);
    assert.equal(p.paused, false);
  });

  it("pausing holds the position; sourceFrames scale what counts as played", () => {
    const { send, render, p } = newProcessor();
    send({ type: "reset", generation: 1, paused: false });
    send({ type: "enqueue", generation: 1, l: ramp(256), sourceFrames: 512 });
    render();
    send({ type: "pause", paused: true });
    render();
    assert.equal(p.playedSourceFrames, 256, "two source frames per output frame");
    send({ type: "pause", paused: false });
    const [l] = render();
    assert.equal(l[0], 129, "playback resumes where it paused");
    assert.equal(p.playedSourceFrames, 512);
    assert.equal(p.underruns, 0);
  });

  it("reports status on every 24th opportunity and keeps the consumed chunks bounded", () => {
    const { send, render, p, statuses } = newProcessor();
    send({ type: "reset", generation: 1, paused: false });
    const before = statuses().length;
    for (let i = 0; i < 1000; i += 1) {
      send({ type: "enqueue", generation: 1, l: ramp(64) });
      render(64);
      assert.ok(p.head <= 65, `head ${p.head} after ${i + 1} chunks`);
      assert.ok(p.queue.length <= 130, `queue ${p.queue.length}`);
    }
    assert.equal(statuses().length - before, Math.floor(2000 / 24));
    assert.equal(p.playedSourceFrames, 64000);
    assert.equal(p.underruns, 0);
  });
});

describe("chip helpers", () => {
  it("chooses the engine by extension", () => {
    const table = [["MOD", "openmpt"], ["xm", "openmpt"], ["s3m", "openmpt"], ["it", "openmpt"], ["spc", "gme"], ["vgm_gme", "gme"], ["vgz", "vgm"], ["flac", ""], [undefined, ""]];
    for (const [ext, engine] of table) assert.equal(chipEngineFor(ext), engine, String(ext));
  });

  it("reads the song number", () => {
    const table = [[{ subsong: 7 }, 7], [{ subsong: "2" }, 2], [{ subsong: 2.9 }, 2], [{ subsong: -1 }, 0], [{ subsong: "x" }, 0], [{}, 0], [null, 0]];
    for (const [track, n] of table) assert.equal(songNumber(track), n, JSON.stringify(track));
  });

  it("decodes enough to hold about half a second", () => {
    const want = AHEAD_SEC * RATE;
    const table = [
      [0, 0, Math.ceil(want / CHUNK_FRAMES)],
      [2 * CHUNK_FRAMES, 0, 1],
      [want, 0, 0],
      [want + CHUNK_FRAMES, CHUNK_FRAMES, 0],
      [want + CHUNK_FRAMES, CHUNK_FRAMES + 1, 1],
      [100, 500, 3],
    ];
    for (const [sent, played, n] of table) assert.equal(chunksToDecode(sent, played, RATE), n, `${sent}/${played}`);
  });

  it("turns a failed whole-file fetch into a stream error", () => {
    const long = "x".repeat(181);
    const table = [
      [503, "Service Unavailable", "", "File is currently unreachable.", true, false],
      [404, "Not Found", "the file is currently unreachable here", "File is currently unreachable.", true, false],
      [404, "Not Found", '{"error":"track has no file"}', "track has no file", false, false],
      [500, "Internal Server Error", '{"message":"disk"}', "disk", false, true],
      [502, "Bad Gateway", "upstream down", "upstream down", false, true],
      [504, "Gateway Timeout", long, "Stream unavailable 504 (Gateway Timeout)", false, true],
      [410, "", long, "Stream unavailable 410", false, false],
      [0, "", "", "Stream unavailable.", false, false],
    ];
    for (const [status, text, body, message, unreachable, transient] of table) {
      const err = chipStreamError(status, text, body);
      assert.deepEqual(
        { message: err.message, status: err.status, unreachable: err.unreachable, transient: err.transient },
        { message, status, unreachable, transient },
        `${status} ${body.slice(0, 20)}`,
      );
    }
  });
});

// A stand-in libopenmpt: a song of `frames` frames of a rising ramp per
// subsong, read from module memory.
function fakeTracker({ frames = 3 * CHUNK_FRAMES, songs = 5, create = "ok" } = {}) {
  const memory = new ArrayBuffer(1 << 20);
  let top = 16;
  const lib = {
    HEAPU8: new Uint8Array(memory),
    HEAP16: new Int16Array(memory),
    freed: [],
    selected: null,
    destroyed: 0,
    _malloc: (n) => { const p = top; top += (n + 7) & ~7; return p; },
    _free: (p) => lib.freed.push(p),
    _openmpt_module_create_from_memory: () => {
      if (create === "throw") throw new Error("bad header");
      return create === "null" ? 0 : 77;
    },
    _openmpt_module_destroy: () => { lib.destroyed += 1; },
    _openmpt_module_set_repeat_count: () => {},
    _openmpt_module_get_num_subsongs: () => songs,
    _openmpt_module_select_subsong: (mod, n) => { lib.selected = n; },
    _openmpt_module_get_duration_seconds: () => frames / RATE,
    read: 0,
    _openmpt_module_read_interleaved_stereo: (mod, rate, count, buf) => {
      const n = Math.min(count, frames - lib.read);
      for (let i = 0; i < n; i += 1) {
        lib.HEAP16[(buf >> 1) + 2 * i] = 1000;
        lib.HEAP16[(buf >> 1) + 2 * i + 1] = -1000;
      }
      lib.read += n;
      return n;
    },
  };
  return lib;
}

describe("tracker decoder", () => {
  it("selects the song, clamped to the last one, and reads the duration", () => {
    const table = [[7, 5, 4], [2, 5, 2], [3, 0, 3]];
    for (const [song, songs, selected] of table) {
      const lib = fakeTracker({ songs });
      const d = new TrackerDecoder(lib, new Uint8Array(10), song, RATE);
      assert.equal(lib.selected, selected, `${song} of ${songs}`);
      assert.equal(d.duration, (3 * CHUNK_FRAMES) / RATE);
    }
  });

  it("fails with the creation message", () => {
    const table = [["null", "openmpt_module_create_from_memory failed."], ["throw", "openmpt_module_create_from_memory failed: bad header"]];
    for (const [create, message] of table) {
      const lib = fakeTracker({ create });
      assert.throws(() => new TrackerDecoder(lib, new Uint8Array(10), 0, RATE), { message });
      assert.equal(lib.freed.length, 1, "the file's copy is freed");
    }
  });

  it("decodes chunks of 8192 frames as floats, the last one short, then ends", () => {
    const lib = fakeTracker({ frames: CHUNK_FRAMES + 100 });
    const d = new TrackerDecoder(lib, new Uint8Array(10), 0, RATE);
    const first = d.decode();
    assert.equal(first.frames, CHUNK_FRAMES);
    assert.equal(first.l[0], 1000 / 32768);
    assert.equal(first.r[CHUNK_FRAMES - 1], -1000 / 32768);
    assert.equal(d.decode().frames, 100);
    assert.deepEqual(d.decode(), { frames: 0, ended: true });
  });
});

// A context whose audio thread renders the connected worklet node's
// processor in blocks as the virtual clock moves.
function fakeAudio(clock, { worklet = true } = {}) {
  const ctx = {
    sampleRate: RATE,
    rendered: 0,
    get currentTime() { return clock.now() / 1000; },
    audioWorklet: worklet ? { addModule: async () => {} } : undefined,
    nodes: [],
  };
  class FakeWorkletNode {
    constructor(c, name, options) {
      assert.equal(name, "chip-pcm-output");
      assert.deepEqual(options.outputChannelCount, [2]);
      this.proc = new Processor();
      const deliver = (fn) => Promise.resolve().then(fn);
      this.port = {
        onmessage: null,
        postMessage: (m) => deliver(() => this.proc.port.onmessage({ data: m })),
      };
      this.proc.port.postMessage = (m) => deliver(() => this.port.onmessage && this.port.onmessage({ data: m }));
      this.connected = false;
      ctx.nodes.push(this);
    }
    connect() { this.connected = true; }
    disconnect() { this.connected = false; }
  }
  // 16 blocks every 128 × 16 / 48000 s.
  const blocks = 16;
  const every = (BLOCK * blocks * 1000) / RATE;
  const tick = () => {
    for (const node of ctx.nodes) {
      if (!node.connected) continue;
      for (let b = 0; b < blocks; b += 1) node.proc.process([], [[new Float32Array(BLOCK), new Float32Array(BLOCK)]]);
    }
    clock.setTimeout(tick, every);
  };
  clock.setTimeout(tick, every);
  return { ctx, FakeWorkletNode };
}

function rig({ frames = 10 * CHUNK_FRAMES, fetchAnswer } = {}) {
  const clock = new VirtualClock();
  const { ctx, FakeWorkletNode } = fakeAudio(clock);
  const lib = fakeTracker({ frames });
  const events = [];
  const fetched = [];
  const host = {
    _seq: 1,
    track: null,
    ctx,
    _nodes: { preamp: {} },
    _win: clock,
    playing: false,
    _intent: true,
    _ensureContext: async () => {},
    _streamURL: (id) => `/stream/${id}`,
    _fetch: async (url) => {
      fetched.push(url);
      return fetchAnswer || { ok: true, arrayBuffer: async () => new ArrayBuffer(64) };
    },
    _emit: (type, detail) => events.push({ type, detail, at: clock.now() }),
    _sessionState: () => {},
  };
  const engine = new ChipEngine(host, { loadTracker: async () => lib, AudioWorkletNode: FakeWorkletNode });
  const play = (track, seq = host._seq + 1) => {
    host._seq = seq;
    host.track = track;
    return engine.start(track, { seq, signal: null });
  };
  const node = () => ctx.nodes.at(-1);
  const count = (type) => events.filter((e) => e.type === type).length;
  return { clock, ctx, lib, host, engine, play, node, events, count, fetched };
}

describe("chip engine", () => {
  it("queues two chunks at once, then holds about half a second ahead without underruns", async () => {
    const r = rig({ frames: 60 * RATE });
    await r.play({ id: "m", ext: "mod" });
    const proc = r.node().proc;
    await r.clock.advance(0);
    const startQueue = proc.queuedOutputFrames;
    assert.ok(startQueue >= START_CHUNKS * CHUNK_FRAMES && startQueue <= AHEAD_SEC * RATE + CHUNK_FRAMES, `${startQueue} frames queued at start`);
    let most = 0;
    for (let i = 0; i < 200; i += 1) {
      await r.clock.advance(50);
      most = Math.max(most, proc.queuedOutputFrames);
    }
    assert.ok(most <= AHEAD_SEC * RATE + 2 * CHUNK_FRAMES, `at most ${most} frames queued`);
    const underrunsAtStart = proc.underruns;
    for (let i = 0; i < 200; i += 1) await r.clock.advance(50);
    assert.equal(proc.underruns, underrunsAtStart, "no underruns once playing");
    const position = r.engine.state().position;
    assert.ok(Math.abs(position - r.clock.now() / 1000) < 0.2, `the position ${position} follows the clock`);
    assert.equal(r.count("ended"), 0);
  });

  it("ends once, after the last decoded chunk has been heard", async () => {
    const frames = 3 * CHUNK_FRAMES + 500;
    const r = rig({ frames });
    await r.play({ id: "m", ext: "mod" });
    const proc = r.node().proc;
    let endedAt = null;
    for (let i = 0; i < 100 && endedAt === null; i += 1) {
      await r.clock.advance(20);
      if (r.count("ended")) endedAt = r.clock.now();
    }
    assert.ok(endedAt !== null, "the song ended");
    assert.ok(endedAt >= (frames / RATE) * 1000, `ended at ${endedAt} ms, after the song's ${(frames / RATE) * 1000} ms`);
    assert.equal(proc.playedSourceFrames >= frames || proc.generation !== 1, true);
    await r.clock.advance(2000);
    assert.equal(r.count("ended"), 1);
    assert.equal(r.engine.state().playing, false);
    assert.equal(r.lib.destroyed, 1, "the module is released");
    assert.equal(r.node().connected, false);
  });

  it("pausing stops decoding and output; resuming decodes at once", async () => {
    const r = rig({ frames: 60 * RATE });
    await r.play({ id: "m", ext: "mod" });
    await r.clock.advance(1000);
    r.engine.toggle();
    const read = r.lib.read;
    const position = r.engine.state().position;
    await r.clock.advance(3000);
    assert.equal(r.lib.read, read, "nothing decoded while paused");
    assert.ok(Math.abs(r.engine.state().position - position) < 0.1, "the position holds");
    assert.equal(r.node().proc.paused, true);
    r.engine.toggle();
    assert.ok(r.lib.read >= read, "decoding goes on");
    await r.clock.advance(1000);
    assert.ok(r.engine.state().position > position + 0.8);
    assert.equal(r.count("ended"), 0);
  });

  it("a new start drops the old song's chunks in flight", async () => {
    const r = rig({ frames: 60 * RATE });
    await r.play({ id: "a", ext: "mod" });
    await r.clock.advance(500);
    const first = r.node();
    r.engine.stop();
    await r.play({ id: "b", ext: "xm" });
    const second = r.node();
    assert.notEqual(first, second);
    assert.equal(first.connected, false);
    // A chunk the old pump would still send carries the old generation.
    second.proc.port.onmessage({ data: { type: "enqueue", generation: r.engine.generation - 1, l: new Float32Array(100) } });
    await r.clock.advance(0);
    assert.equal(second.proc.queuedOutputFrames % CHUNK_FRAMES, 0, "only chunks of the new song are queued");
    assert.deepEqual(r.fetched, ["/stream/a", "/stream/b"]);
  });

  it("a start superseded while loading sends nothing", async () => {
    const r = rig();
    const first = r.play({ id: "a", ext: "mod" });
    r.host._seq += 1;
    await first;
    assert.equal(r.ctx.nodes.length, 0);
    assert.equal(r.engine.active, false);
  });

  it("reports failures as errors, a stream failure as a rejection", async () => {
    const table = [
      ["a format without a bundled decoder", { id: "n", ext: "nsf" }, {}, "No browser decoder bundled for .nsf."],
      ["a missing tracker decoder", { id: "m", ext: "mod" }, { loadTracker: async () => { throw new Error(TRACKER_MISSING); } }, TRACKER_MISSING],
      ["a file libopenmpt refuses", { id: "m", ext: "mod" }, { lib: fakeTracker({ create: "null" }) }, "openmpt_module_create_from_memory failed."],
    ];
    for (const [name, track, opts, message] of table) {
      const r = rig();
      if (opts.loadTracker) r.engine._loadTracker = opts.loadTracker;
      if (opts.lib) r.engine._loadTracker = async () => opts.lib;
      await r.play(track);
      const errors = r.events.filter((e) => e.type === "error").map((e) => e.detail);
      assert.deepEqual(errors, [{ message, trackId: track.id }], name);
      assert.equal(r.host._intent, false, name);
      assert.equal(r.engine.active, false, name);
    }
    const r = rig({ fetchAnswer: { ok: false, status: 503, statusText: "Service Unavailable", text: async () => "" } });
    await assert.rejects(r.play({ id: "m", ext: "mod" }), { message: "File is currently unreachable.", unreachable: true });
  });

  it("a decoder exception stops the song with a decode error", async () => {
    const r = rig({ frames: 60 * RATE });
    await r.play({ id: "m", ext: "mod" });
    r.lib._openmpt_module_read_interleaved_stereo = () => { throw new Error("out of bounds"); };
    await r.clock.advance(2000);
    const errors = r.events.filter((e) => e.type === "error").map((e) => e.detail.message);
    assert.deepEqual(errors, ["chip decode error: out of bounds"]);
    assert.equal(r.engine.active, false);
    assert.equal(r.count("ended"), 0);
  });
});

// A window whose script elements "load" at once, running the given setup.
function scriptWindow(setup) {
  const scripts = [];
  const win = {
    document: {
      createElement: () => ({}),
      head: {
        appendChild: (s) => {
          scripts.push(s.src);
          Promise.resolve().then(() => {
            if (setup === "error") return s.onerror();
            setup(win);
            s.onload();
          });
        },
      },
    },
  };
  return { win, scripts };
}

describe("tracker loader", () => {
  const full = () => fakeTracker();
  it("fails with the message of what is missing", async () => {
    const table = [
      ["the script does not load", "error", TRACKER_MISSING],
      ["no factory", () => {}, TRACKER_MISSING],
      ["the factory fails", (w) => { w.createLibOpenMPT = async () => { throw new Error("no wasm"); }; }, TRACKER_MISSING],
      ["a function is missing", (w) => { w.createOpenMPTModule = async () => ({ ...full(), _free: undefined }); }, "Tracker decoder is present but missing _free."],
    ];
    for (const [name, setup, message] of table) {
      const { win } = scriptWindow(setup);
      await assert.rejects(loadTracker(win), { message }, name);
    }
  });

  it("loads the script once per page, maps files to /vendor/ and tries again after a failure", async () => {
    let options = null;
    let fail = true;
    const { win, scripts } = scriptWindow((w) => {
      w.createLibOpenMpt = async (opts) => {
        options = opts;
        if (fail) throw new Error("not yet");
        return full();
      };
    });
    await assert.rejects(loadTracker(win));
    fail = false;
    const [a, b] = await Promise.all([loadTracker(win), loadTracker(win)]);
    assert.equal(a, b);
    assert.equal(await loadTracker(win), a);
    assert.deepEqual(scripts, ["/vendor/libopenmpt.js", "/vendor/libopenmpt.js"]);
    assert.equal(options.locateFile("libopenmpt.wasm"), "/vendor/libopenmpt.wasm");
  });
});

// A context for the buffer-source path: sources record when and from where
// they start and whether they were stopped.
function bufferContext(clock) {
  const sources = [];
  return {
    sources,
    sampleRate: RATE,
    get currentTime() { return clock.now() / 1000; },
    createBuffer: (channels, frames, rate) => ({ channels, frames, rate, copyToChannel() {} }),
    createBufferSource: () => {
      const src = {
        buffer: null,
        connect() {},
        disconnect() {},
        start(when, offset) { src.when = when; src.offset = offset; },
        stop() { src.stopped = true; },
      };
      sources.push(src);
      return src;
    },
  };
}

describe("buffer-source output", () => {
  const chunk = () => new Float32Array(4800);

  it("plays chunks back to back, pauses keeping what was not heard, and resumes there", async () => {
    const clock = new VirtualClock();
    const ctx = bufferContext(clock);
    const sink = new BufferSink(ctx, {});
    sink.reset(1, false);
    for (let i = 0; i < 3; i += 1) sink.enqueue(1, chunk(), chunk(), 4800);
    assert.deepEqual(ctx.sources.map((s) => Math.round(s.when * 1000)), [50, 150, 250], "each chunk starts where the last ends");
    await clock.advance(200);
    assert.equal(sink.played(), 7200, "150 ms heard");
    sink.pause(true);
    assert.deepEqual(ctx.sources.map((s) => !!s.stopped), [false, true, true], "the sources not yet heard out are stopped");
    await clock.advance(1000);
    assert.equal(sink.played(), 7200, "nothing is heard while paused");
    sink.pause(false);
    const resumed = ctx.sources.slice(3);
    assert.deepEqual(resumed.map((s) => [Math.round(s.when * 1000), s.offset]), [[1250, 0.05], [1300, 0]]);
    await clock.advance(400);
    assert.equal(sink.played(), 14400, "everything is heard once");
    assert.equal(sink.underruns(), 0);
  });

  it("counts the silence when a chunk comes late", async () => {
    const clock = new VirtualClock();
    const ctx = bufferContext(clock);
    const sink = new BufferSink(ctx, {});
    sink.reset(1, false);
    sink.enqueue(1, chunk(), chunk(), 4800);
    await clock.advance(300);
    sink.enqueue(1, chunk(), chunk(), 4800);
    assert.equal(sink.underruns(), 0.15 * RATE, "the queue ran dry at 150 ms, 150 ms before the next chunk");
    assert.equal(Math.round(ctx.sources[1].when * 1000), 350);
  });
});
