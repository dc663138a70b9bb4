// Audio worklet processor that plays decoded chiptune PCM. The page sends
// chunks of float samples ("enqueue"), which play in order; an empty queue
// plays silence and counts an underrun. Every start and stop of a song
// carries a new generation ("reset"), so chunks of an older song that
// arrive late are dropped. The processor reports its queue depth and what it
// has played ("status") so the page can pace its decoding.

const STATUS_EVERY = 24;
const COMPACT_HEAD = 64;

class ChipPcmProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queue = [];
    this.head = 0;
    this.offset = 0;
    this.paused = false;
    this.generation = 0;
    this.playedSourceFrames = 0;
    this.queuedOutputFrames = 0;
    this.underruns = 0;
    this.ticks = 0;
    this.port.onmessage = (e) => this.onMessage(e.data || {});
  }

  onMessage(msg) {
    if (msg.type === "reset") {
      this.queue = [];
      this.head = 0;
      this.offset = 0;
      this.playedSourceFrames = 0;
      this.queuedOutputFrames = 0;
      this.underruns = 0;
      this.ticks = 0;
      this.generation = Number(msg.generation) || 0;
      this.paused = !!msg.paused;
      this.report();
    } else if (msg.type === "pause") {
      this.paused = !!msg.paused;
      this.report();
    } else if (msg.type === "enqueue") {
      if (msg.generation !== this.generation || !msg.l) return;
      const l = msg.l;
      const r = msg.r || msg.l;
      const frames = Math.min(l.length, r.length);
      if (frames === 0) return;
      const given = Number(msg.sourceFrames);
      const sourcePerOutput = Number.isFinite(given) ? Math.max(0, given / frames) : 1;
      this.queue.push({ l, r, frames, sourcePerOutput });
      this.queuedOutputFrames += frames;
      this.compact();
      this.opportunity();
    }
  }

  report() {
    this.port.postMessage({
      type: "status",
      generation: this.generation,
      queuedOutputFrames: this.queuedOutputFrames,
      playedSourceFrames: this.playedSourceFrames,
      underruns: this.underruns,
      paused: this.paused,
    });
  }

  // Status goes out on every STATUS_EVERY-th opportunity (a rendered block or
  // an accepted chunk), often enough to pace the decoder.
  opportunity() {
    this.ticks += 1;
    if (this.ticks % STATUS_EVERY === 0) this.report();
  }

  compact() {
    if (this.head > COMPACT_HEAD || this.head > this.queue.length / 2) {
      this.queue.splice(0, this.head);
      this.head = 0;
    }
  }

  process(inputs, outputs) {
    const out = outputs && outputs[0];
    const left = out && out[0];
    const right = out && out[1];
    if (!left || !right) return true;
    if (this.paused) {
      left.fill(0);
      right.fill(0);
      return true;
    }
    for (let i = 0; i < left.length; i += 1) {
      let chunk = this.queue[this.head];
      while (chunk && this.offset >= chunk.frames) {
        this.head += 1;
        this.offset = 0;
        chunk = this.queue[this.head];
      }
      if (!chunk) {
        left[i] = 0;
        right[i] = 0;
        this.underruns += 1;
        continue;
      }
      left[i] = chunk.l[this.offset] || 0;
      right[i] = chunk.r[this.offset] || 0;
      this.offset += 1;
      this.queuedOutputFrames = Math.max(0, this.queuedOutputFrames - 1);
      this.playedSourceFrames += chunk.sourcePerOutput;
    }
    this.compact();
    this.opportunity();
    return true;
  }
}

registerProcessor("chip-pcm-output", ChipPcmProcessor);
