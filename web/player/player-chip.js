// Chiptune and tracker playback for the player. The whole file is fetched
// once from the stream route, decoded in the page by a WebAssembly decoder
// and pushed as PCM into the player's Web Audio chain, through the audio
// worklet processor "chip-pcm-output" or, where the page has no audio
// worklet (plain HTTP), as buffer sources scheduled on the context clock.
// Decoding keeps about half a second queued ahead of the output; the
// position follows what has been played, and a song ends once its last
// decoded chunk has been heard.

export const CHUNK_FRAMES = 8192;
export const START_CHUNKS = 2;
export const AHEAD_SEC = 0.5;
const TICK_SHARE = 0.6;
const SCHEDULE_LEAD_SEC = 0.05;
const WORKLET_URL = "/vendor/chip-pcm-worklet.js";
const PROCESSOR = "chip-pcm-output";
const TRACKER_SCRIPT = "/vendor/libopenmpt.js";
const TRACKER_FACTORIES = ["createLibOpenMpt", "createLibOpenMPT", "createLibopenmpt", "createOpenMPTModule"];
const TRACKER_FUNCTIONS = [
  "_malloc", "_free", "_openmpt_module_create_from_memory", "_openmpt_module_destroy",
  "_openmpt_module_read_interleaved_stereo",
];
export const TRACKER_MISSING = "Tracker decoder asset missing: add libopenmpt.js and libopenmpt.wasm to web/vendor/.";
const CREATE_FAILED = "openmpt_module_create_from_memory failed";

const ENGINES = {
  gme: ["nsf", "nsfe", "gbs", "spc", "rsn", "ay", "hes", "kss", "sap", "vgm_gme"],
  vgm: ["vgm", "vgz"],
  openmpt: ["mod", "xm", "it", "s3m"],
};
// Only the tracker decoder ships with the client.
const BUNDLED = new Set(["openmpt"]);

// The engine that decodes an extension: "gme", "vgm", "openmpt" or "".
export function chipEngineFor(ext) {
  const e = String(ext ?? "").toLowerCase();
  for (const [engine, exts] of Object.entries(ENGINES)) if (exts.includes(e)) return engine;
  return "";
}

export function noDecoderMessage(ext) {
  return "No browser decoder bundled for ." + String(ext ?? "").toLowerCase() + ".";
}

// The song number of a track: its subsong as an integer, at least 0.
export function songNumber(track) {
  const n = Math.trunc(Number(track && track.subsong));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// The error of a failed whole-file fetch, with status, statusText,
// unreachable and transient.
export function chipStreamError(status, statusText, body) {
  const text = String(body ?? "");
  const unreachable = status === 503 || text.includes("file is currently unreachable");
  let message = "";
  if (unreachable) {
    message = "File is currently unreachable.";
  } else {
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === "object") message = String(parsed.error || parsed.message || "");
    } catch {
      /* not JSON */
    }
    if (!message && text && text.length <= 180) message = text;
    if (!message) message = status ? `Stream unavailable ${status}` + (statusText ? ` (${statusText})` : "") : "Stream unavailable.";
  }
  const err = new Error(message);
  err.status = status;
  err.statusText = statusText || "";
  err.unreachable = unreachable;
  err.transient = !unreachable && [500, 502, 504].includes(status);
  return err;
}

// Interleaved 16-bit stereo samples as two float lists.
export function splitStereo(samples, frames) {
  const l = new Float32Array(frames);
  const r = new Float32Array(frames);
  for (let i = 0; i < frames; i += 1) {
    l[i] = samples[2 * i] / 32768;
    r[i] = samples[2 * i + 1] / 32768;
  }
  return { l, r };
}

// How many chunks to decode now, given what was sent and what has been
// played: enough to hold about AHEAD_SEC queued, nothing once that is held.
export function chunksToDecode(sentFrames, playedFrames, sampleRate, chunkFrames = CHUNK_FRAMES) {
  const queued = Math.max(0, sentFrames - playedFrames);
  const want = AHEAD_SEC * sampleRate;
  if (queued >= want) return 0;
  return Math.max(1, Math.ceil((want - queued) / chunkFrames));
}

// The processor path: chunks go to the worklet node, which reports what it
// has played.
class WorkletSink {
  constructor(WorkletNode, ctx, dest, onStatus) {
    this.node = new WorkletNode(ctx, PROCESSOR, { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
    this.node.connect(dest);
    this.generation = 0;
    this.status = null;
    this.node.port.onmessage = (e) => {
      const s = e.data || {};
      if (s.type !== "status" || s.generation !== this.generation) return;
      this.status = s;
      onStatus();
    };
  }

  reset(generation, paused) {
    this.generation = generation;
    this.status = null;
    this.node.port.postMessage({ type: "reset", generation, paused });
  }

  pause(paused) {
    this.node.port.postMessage({ type: "pause", paused });
  }

  enqueue(generation, l, r, frames) {
    this.node.port.postMessage({ type: "enqueue", generation, l, r, sourceFrames: frames }, [l.buffer, r.buffer]);
  }

  played() {
    return this.status ? this.status.playedSourceFrames : 0;
  }

  underruns() {
    return this.status ? this.status.underruns : 0;
  }

  disconnect() {
    try {
      this.node.disconnect();
    } catch {
      /* not connected */
    }
    this.node.port.onmessage = null;
  }
}

// The fallback path: each chunk becomes a buffer source started right after
// the previous one on the context clock. Pausing stops the sources and keeps
// what was not heard, to schedule again on resume.
export class BufferSink {
  constructor(ctx, dest) {
    this.ctx = ctx;
    this.dest = dest;
    this.chunks = [];
    this.doneFrames = 0;
    this.next = 0;
    this.paused = false;
    this.gaps = 0;
  }

  reset(generation, paused) {
    this._stopAll();
    this.chunks = [];
    this.doneFrames = 0;
    this.next = 0;
    this.paused = paused;
    this.gaps = 0;
  }

  _rate() {
    return this.ctx.sampleRate;
  }

  // Frames of a scheduled chunk heard by now.
  _heard(c) {
    if (c.start === null) return c.offset;
    const now = this.ctx.currentTime;
    return Math.min(c.frames, c.offset + Math.max(0, Math.round((now - c.start) * this._rate())));
  }

  _settle() {
    while (this.chunks.length && this._heard(this.chunks[0]) >= this.chunks[0].frames) {
      this.doneFrames += this.chunks.shift().frames;
    }
  }

  _schedule(c) {
    const now = this.ctx.currentTime;
    const earliest = now + SCHEDULE_LEAD_SEC;
    if (this.next && this.next < now) this.gaps += Math.round((now - this.next) * this._rate());
    const start = Math.max(this.next, earliest);
    const src = this.ctx.createBufferSource();
    src.buffer = c.buffer;
    src.connect(this.dest);
    src.start(start, c.offset / this._rate());
    c.src = src;
    c.start = start;
    this.next = start + (c.frames - c.offset) / this._rate();
  }

  _stopAll() {
    for (const c of this.chunks) {
      if (!c.src) continue;
      try {
        c.src.stop();
        c.src.disconnect();
      } catch {
        /* already stopped */
      }
      c.src = null;
    }
  }

  pause(paused) {
    if (paused === this.paused) return;
    this.paused = paused;
    this._settle();
    if (paused) {
      for (const c of this.chunks) c.offset = this._heard(c);
      this._stopAll();
      for (const c of this.chunks) c.start = null;
      this.next = 0;
    } else {
      for (const c of this.chunks) this._schedule(c);
    }
  }

  enqueue(generation, l, r, frames) {
    const buffer = this.ctx.createBuffer(2, frames, this._rate());
    buffer.copyToChannel(l, 0);
    buffer.copyToChannel(r, 1);
    const c = { buffer, frames, offset: 0, start: null, src: null };
    this.chunks.push(c);
    if (!this.paused) this._schedule(c);
  }

  played() {
    this._settle();
    return this.doneFrames + this.chunks.reduce((sum, c) => sum + this._heard(c), 0);
  }

  underruns() {
    return this.gaps;
  }

  disconnect() {
    this._stopAll();
    this.chunks = [];
  }
}

// The libopenmpt decoder of one song.
export class TrackerDecoder {
  constructor(lib, data, song, sampleRate) {
    this.lib = lib;
    this.rate = sampleRate;
    this.buffer = 0;
    this.duration = 0;
    const ptr = lib._malloc(data.byteLength);
    lib.HEAPU8.set(data, ptr);
    let mod = 0;
    try {
      mod = lib._openmpt_module_create_from_memory(ptr, data.byteLength, 0, 0, 0);
    } catch (err) {
      throw new Error(CREATE_FAILED + ": " + String((err && err.message) || err));
    } finally {
      lib._free(ptr);
    }
    if (!mod) throw new Error(CREATE_FAILED + ".");
    this.mod = mod;
    try {
      if (lib._openmpt_module_set_repeat_count) lib._openmpt_module_set_repeat_count(mod, 0);
      if (lib._openmpt_module_select_subsong) {
        const count = lib._openmpt_module_get_num_subsongs ? lib._openmpt_module_get_num_subsongs(mod) : 0;
        lib._openmpt_module_select_subsong(mod, count > 0 ? Math.min(song, count - 1) : song);
      }
      if (lib._openmpt_module_get_duration_seconds) {
        const d = Number(lib._openmpt_module_get_duration_seconds(mod));
        this.duration = Number.isFinite(d) && d > 0 ? d : 0;
      }
    } catch {
      /* optional functions */
    }
  }

  // One chunk: {l, r, frames, ended}.
  decode() {
    const lib = this.lib;
    if (!this.buffer) this.buffer = lib._malloc(CHUNK_FRAMES * 4);
    const frames = lib._openmpt_module_read_interleaved_stereo(this.mod, this.rate, CHUNK_FRAMES, this.buffer);
    if (!(frames > 0)) return { frames: 0, ended: true };
    const samples = lib.HEAP16.subarray(this.buffer >> 1, (this.buffer >> 1) + frames * 2);
    return { ...splitStereo(samples, frames), frames, ended: false };
  }

  release() {
    try {
      this.lib._openmpt_module_destroy(this.mod);
    } catch {
      /* gone already */
    }
    try {
      if (this.buffer) this.lib._free(this.buffer);
    } catch {
      /* gone already */
    }
    this.mod = 0;
    this.buffer = 0;
  }
}

const trackerLoads = new WeakMap();

function loadScript(doc, src) {
  return new Promise((resolve, reject) => {
    const s = doc.createElement("script");
    s.src = src;
    s.async = true;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error("failed to load " + src));
    doc.head.appendChild(s);
  });
}

// The tracker module, loaded once per page.
export function loadTracker(win) {
  let p = trackerLoads.get(win);
  if (!p) {
    p = (async () => {
      let lib;
      try {
        await loadScript(win.document, TRACKER_SCRIPT);
        const name = TRACKER_FACTORIES.find((n) => typeof win[n] === "function");
        if (!name) throw new Error("no factory");
        lib = await win[name]({ locateFile: (file) => "/vendor/" + file });
      } catch {
        throw new Error(TRACKER_MISSING);
      }
      const missing = TRACKER_FUNCTIONS.find((f) => typeof (lib && lib[f]) !== "function");
      if (missing) throw new Error("Tracker decoder is present but missing " + missing + ".");
      return lib;
    })();
    p.catch(() => trackerLoads.delete(win));
    trackerLoads.set(win, p);
  }
  return p;
}

// The chip side of a Player. host: the player (its window, context, chain,
// stream route and events).
export class ChipEngine {
  constructor(host, deps = {}) {
    this.host = host;
    this._loadTracker = deps.loadTracker || ((win) => loadTracker(win));
    this._WorkletNode = deps.AudioWorkletNode || globalThis.AudioWorkletNode;
    this._workletContexts = new WeakSet();
    this.generation = 0;
    this.sink = null;
    this.decoder = null;
    this.timer = null;
    this.playing = false;
    this.rate = 48000;
    this.sentFrames = 0;
    this.decoderEnded = false;
    this.duration = 0;
    this.endedSent = false;
  }

  get active() {
    return !!this.sink;
  }

  // Starts the track's song. req: {seq, signal} of the play request; a later
  // request makes every step after an await a no-op.
  async start(track, req) {
    const host = this.host;
    const current = () => host._seq === req.seq && host.track === track;
    const ext = String(track.ext || "").toLowerCase();
    const engine = chipEngineFor(ext);
    if (!BUNDLED.has(engine)) return this.fail(noDecoderMessage(ext), track);
    let lib;
    try {
      await host._ensureContext();
      lib = await this._loadTracker(host._win);
      await this._registerWorklet(host.ctx);
    } catch (err) {
      if (current()) this.fail(String((err && err.message) || err), track);
      return;
    }
    if (!current()) return;
    let data;
    try {
      const res = await host._fetch(host._streamURL(track.id), { signal: req.signal });
      if (!res.ok) {
        const body = await res.text().catch(() => "");
        throw chipStreamError(res.status, res.statusText, body);
      }
      data = new Uint8Array(await res.arrayBuffer());
    } catch (err) {
      if (!current()) return;
      host._intent = false;
      throw err;
    }
    if (!current()) return;
    const ctx = host.ctx;
    this.rate = ctx.sampleRate;
    this.generation += 1;
    try {
      this.decoder = new TrackerDecoder(lib, data, songNumber(track), this.rate);
    } catch (err) {
      return this.fail(String((err && err.message) || err), track);
    }
    const dest = host._nodes.preamp;
    this.sink = this._hasWorklet(ctx)
      ? new WorkletSink(this._WorkletNode, ctx, dest, () => this._onStatus())
      : new BufferSink(ctx, dest);
    this.sink.reset(this.generation, false);
    this.sentFrames = 0;
    this.decoderEnded = false;
    this.endedSent = false;
    this.duration = this.decoder.duration;
    this.playing = true;
    host.playing = true;
    host._sessionState("playing");
    this._pump(START_CHUNKS);
    host._emit("progress");
  }

  _hasWorklet(ctx) {
    return this._workletContexts.has(ctx);
  }

  async _registerWorklet(ctx) {
    if (this._workletContexts.has(ctx) || !ctx.audioWorklet || typeof this._WorkletNode !== "function") return;
    await ctx.audioWorklet.addModule(WORKLET_URL);
    this._workletContexts.add(ctx);
  }

  fail(message, track) {
    const host = this.host;
    this.stop();
    host._intent = false;
    host.playing = false;
    host._sessionState("paused");
    host._emit("error", { message, trackId: track ? String(track.id) : "" });
    host._emit("progress");
  }

  _clearTimer() {
    if (this.timer) this.host._win.clearTimeout(this.timer);
    this.timer = null;
  }

  // Decodes `first` chunks at once (or as pacing asks), then again on a
  // timer of about 0.6 chunk.
  _pump(first) {
    this._clearTimer();
    this._feed(first);
    if (!this.sink || !this.playing) return;
    const ms = Math.round((TICK_SHARE * CHUNK_FRAMES * 1000) / this.rate);
    const tick = () => {
      this.timer = null;
      this._feed(0);
      if (this.sink && this.playing) this.timer = this.host._win.setTimeout(tick, ms);
    };
    this.timer = this.host._win.setTimeout(tick, ms);
  }

  _onStatus() {
    if (this.playing) this._feed(0);
  }

  // force: chunks to decode whatever the queue holds.
  _feed(force) {
    if (!this.playing || !this.sink) return;
    const played = this.sink.played();
    if (this.decoderEnded) {
      if (played >= this.sentFrames) this._end();
      else this.host._emit("progress");
      return;
    }
    let n = force || chunksToDecode(this.sentFrames, played, this.rate);
    const gen = this.generation;
    while (n > 0 && this.sink && gen === this.generation) {
      n -= 1;
      let chunk;
      try {
        chunk = this.decoder.decode();
      } catch (err) {
        this.stop();
        this.host._emit("error", { message: "chip decode error: " + String((err && err.message) || err), trackId: this._trackId() });
        this.host._emit("progress");
        return;
      }
      if (chunk.frames > 0) {
        this.sink.enqueue(gen, chunk.l, chunk.r, chunk.frames);
        this.sentFrames += chunk.frames;
      }
      if (chunk.ended) {
        this.decoderEnded = true;
        break;
      }
    }
    this.host._emit("progress");
  }

  _trackId() {
    return this.host.track ? String(this.host.track.id) : "";
  }

  _end() {
    if (this.endedSent) return;
    this.endedSent = true;
    this.stop();
    this.host._emit("ended", {});
  }

  toggle() {
    if (!this.sink) return;
    const host = this.host;
    this.playing = !this.playing;
    host._intent = this.playing;
    host.playing = this.playing;
    this.sink.pause(!this.playing);
    if (this.playing) this._pump(0);
    else this._clearTimer();
    host._sessionState(this.playing ? "playing" : "paused");
    host._emit("progress");
  }

  // Stops decoding and output; anything an older start still has in flight
  // carries an old generation and is dropped.
  stop() {
    this._clearTimer();
    this.generation += 1;
    const sink = this.sink;
    this.sink = null;
    if (sink) {
      sink.reset(this.generation, true);
      sink.disconnect();
    }
    if (this.decoder) this.decoder.release();
    this.decoder = null;
    this.duration = 0;
    if (this.playing) this.host.playing = false;
    this.playing = false;
  }

  position() {
    return this.sink ? Math.min(this.sentFrames, this.sink.played()) / this.rate : 0;
  }

  state() {
    return { position: this.position(), duration: this.duration, playing: this.playing, mode: "chip" };
  }

  underruns() {
    return this.sink ? this.sink.underruns() : 0;
  }
}
