// Paints canvases from the player's analyser once per animation frame: a
// compact bar display, the full-screen "bloom" (a radial spectrum ring
// around a circular waveform with a glowing core) and plug-in visualizers.
// The loop runs only while a canvas is attached, keeps each frame within
// 16 ms by drawing partly when over it, and reuses its byte lists.

const MAX_TARGETS = 8;
const MAX_CSS = 4096;
const MAX_BINS = 4096;
const FRAME_BUDGET_MS = 16;
const MAX_DPR = 2;
const GLOW_SCALE = 0.25;
const GLOW_STRIDE = 4;

const W_TARGETS = "Skipped visualizer targets to keep playback responsive.";
const W_FRAME = "Skipped the rest of a visualizer frame to keep playback responsive.";
const W_SPECTRUM = "Skipped visualizer spectrum work to keep playback responsive.";
const W_WAVE = "Skipped visualizer waveform work to keep playback responsive.";
const W_PLUGIN_SKIP = "Skipped plugin visualizer draw to keep playback responsive.";

const defaultNow = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

// The canvas's CSS size (client size, else pixel size, else 1, within
// 1..4096) with its pixel size set to it at the device pixel ratio (at most
// 2); answers { ctx, width, height } drawing in CSS pixels, or null.
export function fitCanvas(canvas, devicePixelRatio) {
  const size = (client, pixels) => Math.max(1, Math.min(MAX_CSS, Math.round(Number(client) || Number(pixels) || 1)));
  const width = size(canvas.clientWidth, canvas.width);
  const height = size(canvas.clientHeight, canvas.height);
  const dpr = Math.max(1, Math.min(MAX_DPR, Number(devicePixelRatio) || 1));
  const pw = Math.round(width * dpr);
  const ph = Math.round(height * dpr);
  if (canvas.width !== pw) canvas.width = pw;
  if (canvas.height !== ph) canvas.height = ph;
  const ctx = canvas.getContext ? canvas.getContext("2d") : null;
  if (!ctx) return null;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { ctx, width, height };
}

export class Visualizer {
  // deps: window (animation frames, device pixel ratio, console), now (a
  // millisecond clock), plugins (a function answering the plug-in
  // registry's visualizers list).
  constructor(analyser, deps = {}) {
    this.win = deps.window || globalThis;
    this.now = deps.now || defaultNow;
    this.plugins = deps.plugins || (() => []);
    this.targets = new Map();
    this.handle = null;
    this.t = 0;
    this.warned = new Set();
    this.bloomSized = new WeakMap();
    this.setAnalyser(analyser);
  }

  setAnalyser(analyser) {
    this.analyser = analyser || null;
    const bins = analyser ? Math.min(MAX_BINS, analyser.frequencyBinCount) : 1024;
    const size = analyser ? Math.min(MAX_BINS, analyser.fftSize) : 2048;
    this.freq = new Uint8Array(bins);
    this.time = new Uint8Array(size).fill(128);
  }

  attach(canvas, kind = "bars") {
    if (!canvas) return;
    this.targets.delete(canvas);
    this.targets.set(canvas, String(kind || "bars"));
    this.start();
  }

  detach(canvas) {
    this.targets.delete(canvas);
    if (!this.targets.size) this.stop();
  }

  start() {
    if (this.handle !== null || !this.targets.size) return;
    this.handle = this.win.requestAnimationFrame(() => this.frame());
  }

  stop() {
    if (this.handle === null) return;
    if (typeof this.win.cancelAnimationFrame === "function") this.win.cancelAnimationFrame(this.handle);
    this.handle = null;
  }

  // Logs a console warning once per key (the message unless given).
  warnOnce(message, error, key = message) {
    if (this.warned.has(key)) return;
    this.warned.add(key);
    const c = this.win.console || globalThis.console;
    if (c) {
      if (error !== undefined) c.warn(message, error);
      else c.warn(message);
    }
  }

  read() {
    const a = this.analyser;
    if (!a) return;
    if (this.freq.length === a.frequencyBinCount) a.getByteFrequencyData(this.freq);
    else {
      const all = new Uint8Array(a.frequencyBinCount);
      a.getByteFrequencyData(all);
      this.freq.set(all.subarray(0, this.freq.length));
    }
    if (this.time.length === a.fftSize) a.getByteTimeDomainData(this.time);
    else {
      const all = new Uint8Array(a.fftSize);
      a.getByteTimeDomainData(all);
      this.time.set(all.subarray(0, this.time.length));
    }
  }

  // One frame over every target in insertion order.
  frame() {
    this.handle = null;
    this.t += 0.016;
    const started = this.now();
    this.read();
    let drawn = 0;
    for (const [canvas, kind] of [...this.targets]) {
      if (!canvas.isConnected) {
        this.targets.delete(canvas);
        continue;
      }
      if (drawn >= MAX_TARGETS) {
        this.warnOnce(W_TARGETS);
        break;
      }
      if (drawn > 0 && this.now() - started > FRAME_BUDGET_MS) {
        this.warnOnce(W_FRAME);
        break;
      }
      try {
        this.draw(canvas, kind, started);
      } catch (err) {
        this.warnOnce("Visualizer draw failed.", err, "draw:" + kind);
      }
      drawn++;
    }
    if (this.targets.size) this.start();
  }

  draw(canvas, kind, started) {
    if (kind.startsWith("plugin:")) {
      this.drawPlugin(canvas, kind.slice(7), started);
      return;
    }
    const fit = fitCanvas(canvas, this.win.devicePixelRatio);
    if (!fit) return;
    if (kind === "bloom") {
      // A bloom paints only around the centre, so after a bloom frame of
      // the same size only that square needs clearing.
      const key = fit.width + "x" + fit.height;
      this.drawBloom(fit, started, this.bloomSized.get(canvas) === key);
      this.bloomSized.set(canvas, key);
    } else {
      this.bloomSized.delete(canvas);
      this.drawBars(fit);
    }
  }

  drawBars({ ctx, width, height }) {
    const freq = this.freq;
    ctx.clearRect(0, 0, width, height);
    const count = 16;
    const step = Math.max(1, Math.floor(freq.length / 2 / count));
    const slot = width / count;
    for (let i = 0; i < count; i++) {
      const v = Math.pow((freq[i * step] || 0) / 255, 1.4);
      const h = Math.max(1.5, v * height * 0.92);
      ctx.fillStyle = `hsla(${250 + 4 * i}, 90%, ${45 + 25 * v}%, 0.95)`;
      ctx.fillRect(i * slot + 1, height - h, Math.max(0, slot - 2), h);
    }
  }

  // partialClear: the canvas holds only an earlier bloom frame of this size.
  drawBloom({ ctx, width, height }, started, partialClear = false) {
    const freq = this.freq;
    const time = this.time;
    const over = () => this.now() - started > FRAME_BUDGET_MS;
    const cx = width / 2;
    const cy = height / 2;
    const side = Math.min(width, height);
    const R = 0.22 * side;
    if (partialClear) {
      // The farthest paint: the longest spoke and its line width, the
      // glowing waveform at its widest, the core at full energy.
      const reach = Math.ceil(Math.max(R + 6 + 0.28 * side + 3, 1.5 * R + 52, 2 * R) + 2);
      ctx.clearRect(cx - reach, cy - reach, 2 * reach, 2 * reach);
    } else {
      ctx.clearRect(0, 0, width, height);
    }
    let sum = 0;
    for (let i = 0; i < freq.length; i++) sum += freq[i];
    const energy = freq.length ? sum / freq.length / 255 : 0;

    const spokes = Math.min(96, freq.length);
    const step = Math.max(1, Math.floor((0.7 * freq.length) / Math.max(1, spokes)));
    ctx.lineWidth = 3;
    for (let i = 0; i < spokes; i++) {
      if (i > 0 && i % 24 === 0 && over()) {
        this.warnOnce(W_SPECTRUM);
        break;
      }
      const v = Math.pow((freq[i * step] || 0) / 255, 1.3);
      const angle = (i / spokes) * Math.PI * 2 + 0.15 * this.t;
      const cos = Math.cos(angle);
      const sin = Math.sin(angle);
      const inner = R + 6;
      const outer = inner + v * 0.28 * side;
      ctx.strokeStyle = `hsla(${(250 + 2 * i + 20 * this.t) % 360}, 92%, ${50 + 22 * v}%, ${0.35 + 0.55 * v})`;
      ctx.beginPath();
      ctx.moveTo(cx + cos * inner, cy + sin * inner);
      ctx.lineTo(cx + cos * outer, cy + sin * outer);
      ctx.stroke();
    }

    // The waveform circle: one closed path through every sample. Its glow
    // is blurred on a quarter-size layer and scaled up, which looks the
    // same as blurring at full size for a fraction of the work; without
    // such a layer the stroke carries the shadow itself.
    const Path = this.win.Path2D || globalThis.Path2D;
    const wave = typeof Path === "function" ? new Path() : null;
    // The glow's own path takes every GLOW_STRIDE-th sample: on the
    // quarter-size layer more points than that fall within one pixel.
    const glowWave = wave ? new Path() : null;
    const path = wave || ctx;
    if (!wave) ctx.beginPath();
    const n = time.length;
    let end = n;
    for (let i = 0; i <= n; i++) {
      if (i > 0 && i % 256 === 0 && i < n && over()) {
        this.warnOnce(W_WAVE);
        end = i - 1;
        break;
      }
      const s = time[i % n];
      const r = R * (1 + (0.5 * (s - 128)) / 128);
      const a = ((i % n) / n) * Math.PI * 2;
      const x = cx + Math.cos(a) * r;
      const y = cy + Math.sin(a) * r;
      if (i === 0) path.moveTo(x, y);
      else path.lineTo(x, y);
      if (glowWave && (i % GLOW_STRIDE === 0 || i === n)) {
        if (i === 0) glowWave.moveTo(x, y);
        else glowWave.lineTo(x, y);
      }
    }
    if (glowWave && end < n && end % GLOW_STRIDE !== 0) {
      const s = time[end];
      const r = R * (1 + (0.5 * (s - 128)) / 128);
      const a = (end / n) * Math.PI * 2;
      glowWave.lineTo(cx + Math.cos(a) * r, cy + Math.sin(a) * r);
    }
    const stroke = "hsla(265, 100%, 78%, 0.9)";
    const glowColor = "rgba(124, 108, 255, 0.9)";
    const dpr = Math.max(1, Math.min(MAX_DPR, Number(this.win.devicePixelRatio) || 1));
    const layer = wave ? this.glowLayer(width, height) : null;
    if (layer) {
      const k = GLOW_SCALE;
      const g = layer.ctx;
      const reach = Math.ceil(1.5 * R + 48 / dpr + 4);
      const x0 = Math.max(0, Math.floor(cx - reach));
      const y0 = Math.max(0, Math.floor(cy - reach));
      const x1 = Math.min(width, Math.ceil(cx + reach));
      const y1 = Math.min(height, Math.ceil(cy + reach));
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.clearRect(0, 0, layer.canvas.width, layer.canvas.height);
      g.setTransform(k, 0, 0, k, 0, 0);
      g.strokeStyle = stroke;
      g.lineWidth = 2;
      g.shadowBlur = (24 / dpr) * k;
      g.shadowColor = glowColor;
      g.stroke(glowWave);
      ctx.drawImage(layer.canvas, x0 * k, y0 * k, (x1 - x0) * k, (y1 - y0) * k, x0, y0, x1 - x0, y1 - y0);
      ctx.strokeStyle = stroke;
      ctx.lineWidth = 2;
      ctx.stroke(wave);
    } else {
      ctx.save();
      ctx.strokeStyle = stroke;
      ctx.lineWidth = 2;
      ctx.shadowBlur = 24;
      ctx.shadowColor = glowColor;
      if (wave) ctx.stroke(wave);
      else ctx.stroke();
      ctx.restore();
    }

    const core = R * (1 + energy);
    const glow = ctx.createRadialGradient(cx, cy, 0, cx, cy, core);
    glow.addColorStop(0, `rgba(169, 155, 255, ${0.28 + 0.4 * energy})`);
    glow.addColorStop(1, "rgba(124, 108, 255, 0)");
    ctx.fillStyle = glow;
    ctx.beginPath();
    ctx.arc(cx, cy, core, 0, Math.PI * 2);
    ctx.fill();
  }

  // The reused quarter-size layer of the waveform's glow, or null where
  // the page has no offscreen canvas.
  glowLayer(width, height) {
    const Offscreen = this.win.OffscreenCanvas;
    if (typeof Offscreen !== "function") return null;
    const w = Math.max(1, Math.ceil(width * GLOW_SCALE));
    const h = Math.max(1, Math.ceil(height * GLOW_SCALE));
    if (!this.glow) {
      const canvas = new Offscreen(w, h);
      const ctx = canvas.getContext("2d");
      if (!ctx) return null;
      this.glow = { canvas, ctx };
    }
    if (this.glow.canvas.width !== w) this.glow.canvas.width = w;
    if (this.glow.canvas.height !== h) this.glow.canvas.height = h;
    return this.glow;
  }

  drawPlugin(canvas, id, started) {
    let list = [];
    try {
      list = this.plugins() || [];
    } catch {
      list = [];
    }
    const entry = list.find((v) => v && v.id === id);
    if (!entry || typeof entry.draw !== "function") return;
    if (this.now() - started > FRAME_BUDGET_MS) {
      this.warnOnce(W_PLUGIN_SKIP);
      return;
    }
    const fit = fitCanvas(canvas, this.win.devicePixelRatio);
    if (!fit) return;
    const began = this.now();
    try {
      entry.draw({ canvas, ctx: fit.ctx, width: fit.width, height: fit.height, frequency: this.freq, time: this.time, t: this.t });
    } catch (err) {
      this.warnOnce("Plugin visualizer failed.", err, "plugin-failed:" + id);
      return;
    }
    if (this.now() - began > FRAME_BUDGET_MS) this.warnOnce("Plugin visualizer exceeded the frame budget.", undefined, "plugin-slow:" + id);
  }
}
