// The player's lyrics panel and waveform seek bar. Both attach themselves to
// the transport bar by watching the page: a "Lyrics" button in the bar's
// right-hand section opens a modal panel with the current track's lyrics,
// time-synchronised when LRC timestamps are present; the seek bar gets a
// canvas with the track's analysed peaks, which also seeks by pointer. Both
// are for standard audio only. Failures are silent: "No lyrics found", or the
// bar keeps its plain look. Lyrics and titles are shown as text only.

import { clear, el } from "../ui/ui.js";

export const LYRICS_CACHE_LIMIT = 40;
export const WAVEFORM_CACHE_LIMIT = 40;
export const MAX_WAVEFORM_BYTES = 524288;
export const MAX_WAVEFORM_BASE64 = 699056;
export const MAX_WAVEFORM_POINTS = 16384;
export const MAX_WAVEFORM_COLUMNS = 2048;
const DECODE_BUDGET_MS = 24;
const DRAW_BUDGET_MS = 12;
const MIN_BUDGET_POINTS = 32;

const STAMP = /\[(\d{1,3}):(\d{1,2})(?:[.:](\d{1,3}))?\]/g;
const PREFERRED_PROVIDER = /(^|[^a-z0-9])(sidecar|local|file|override|\.lrc|lrc)(?=$|[^a-z0-9])/;

const text = (v) => (typeof v === "string" ? v.trim() : "");
const firstText = (...vs) => {
  for (const v of vs) {
    const t = text(v);
    if (t) return t;
  }
  return "";
};

export function hasLrcStamp(value) {
  STAMP.lastIndex = 0;
  const found = STAMP.test(String(value || ""));
  STAMP.lastIndex = 0;
  return found;
}

// A map of at most `limit` entries in storage order: storing moves a key to
// the newest place and evicts the oldest beyond the limit; reading does not
// move it.
export class BoundedCache {
  constructor(limit) {
    this.limit = limit;
    this.map = new Map();
  }
  has(key) {
    return this.map.has(String(key));
  }
  get(key) {
    return this.map.get(String(key));
  }
  set(key, value) {
    const k = String(key);
    this.map.delete(k);
    this.map.set(k, value);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value);
    return value;
  }
  keys() {
    return [...this.map.keys()];
  }
}

function candidateOf(record, hint) {
  const offset = Number(record.offsetMs ?? record.offset_ms);
  const c = {
    provider: firstText(record.provider, record.source, record.kind, hint),
    isSynced: record.isSynced === true || record.is_synced === true || record.is_synced === 1,
    offsetMs: Number.isFinite(offset) ? offset : 0,
    lrcText: firstText(record.lrcText, record.lrc, record.syncedLyrics, record.synced_lyrics),
    plainText: firstText(record.plainText, record.plain, record.plainLyrics, record.plain_lyrics, record.text),
  };
  if (!c.lrcText && !c.plainText) return null;
  if (hasLrcStamp(c.lrcText) || hasLrcStamp(c.plainText)) c.isSynced = true;
  return c;
}

// Every lyric candidate of the track record and its entity detail, in the
// order they are collected.
export function collectLyricCandidates(track, detail) {
  const out = [];
  const seen = new Set();
  const add = (source, hint, depth) => {
    if (source === null || source === undefined || depth > 6) return;
    if (typeof source === "string") {
      const t = source.trim();
      if (t) out.push({ provider: hint, isSynced: hasLrcStamp(t), offsetMs: 0, lrcText: "", plainText: t });
      return;
    }
    if (typeof source !== "object" || seen.has(source)) return;
    seen.add(source);
    if (Array.isArray(source)) {
      for (const item of source) add(item, hint, depth + 1);
      return;
    }
    if (Array.isArray(source.lyrics)) add(source.lyrics, hint, depth + 1);
    add(source.lyric, hint, depth + 1);
    add(source.attrs, hint, depth + 1);
    const c = candidateOf(source, hint);
    if (c) out.push(c);
  };
  const d = detail && typeof detail === "object" ? detail : null;
  const entity = d && d.entity && typeof d.entity === "object" ? d.entity : null;
  add(track, "track", 0);
  add(d, "detail", 0);
  add(entity, "entity", 0);
  add(d && d.file, "file", 0);
  add(d && d.lyrics, "entity", 0);
  add(entity && entity.lyrics, "entity", 0);
  return out;
}

export function scoreLyricCandidate(c) {
  const provider = String(c.provider || "").toLowerCase();
  let score = 0;
  if (PREFERRED_PROVIDER.test(provider)) score += 100;
  if (hasLrcStamp(c.lrcText) || hasLrcStamp(c.plainText)) score += 40;
  if (c.lrcText || c.plainText) score += 10;
  if (provider === "lrclib") score += 4;
  return score;
}

// The highest-scoring candidate, the first collected on equal scores.
export function chooseLyricCandidate(candidates) {
  let best = null;
  let bestScore = -Infinity;
  for (const c of candidates || []) {
    const s = scoreLyricCandidate(c);
    if (s > bestScore) {
      best = c;
      bestScore = s;
    }
  }
  return best;
}

// Timed lines ({ time, text }) from LRC stamps, else plain lines, else none.
export function parseLyrics(candidate) {
  const c = candidate || {};
  const provider = text(c.provider);
  const lrc = text(c.lrcText);
  const plain = text(c.plainText);
  const offset = (Number(c.offsetMs) || 0) / 1000;
  const rows = [];
  for (const line of (lrc || plain).split(/\r\n|\r|\n/)) {
    const stamps = [...line.matchAll(STAMP)];
    if (!stamps.length) continue;
    const body = line.replace(STAMP, "").trim();
    for (const m of stamps) {
      const fraction = m[3] ? Number(m[3].padEnd(3, "0")) / 1000 : 0;
      const time = Math.max(0, Number(m[1]) * 60 + Number(m[2]) + fraction + offset);
      rows.push({ time, text: body });
    }
  }
  if (rows.length) {
    rows.sort((a, b) => a.time - b.time);
    return { kind: "timed", provider, lines: rows };
  }
  const lines = (plain || lrc).split(/\r\n|\r|\n/).map((l) => l.trim()).filter(Boolean);
  if (lines.length) return { kind: "plain", provider, lines };
  return { kind: "none" };
}

// The index of the last line whose time is at or before position, or -1.
export function activeLineIndex(lines, position) {
  let lo = 0;
  let hi = (lines ? lines.length : 0) - 1;
  let found = -1;
  const p = Number(position) || 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid].time <= p) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

function base64Bytes(value, atob) {
  let s = value;
  const comma = s.lastIndexOf(",");
  if (comma >= 0) s = s.slice(comma + 1);
  s = s.replace(/\s+/g, "").replace(/-/g, "+").replace(/_/g, "/");
  if (!/^[A-Za-z0-9+/]*=*$/.test(s)) return null;
  while (s.length % 4) s += "=";
  let bin;
  try {
    bin = atob(s);
  } catch {
    return null;
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i) & 0xff;
  return out;
}

const defaultAtob = (s) => (typeof globalThis.atob === "function" ? globalThis.atob(s) : Buffer.from(s, "base64").toString("latin1"));
const defaultNow = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

// Decodes one waveform payload into { mins, maxs, duration, resolution }, or
// null. opts: now (a millisecond clock), warn (a one-time warning), atob.
export function decodeWaveform(payload, opts = {}) {
  if (!payload || typeof payload !== "object" || payload.available === false) return null;
  const warn = opts.warn || (() => {});
  const now = opts.now || defaultNow;
  const raw = [payload.data, payload.blob, payload.peaks, payload.peakData].find((v) => v !== undefined && v !== null);
  let bytes = null;
  if (Array.isArray(raw)) {
    if (raw.length > MAX_WAVEFORM_BYTES) {
      warn("Ignored an oversized waveform.");
      return null;
    }
    bytes = Uint8Array.from(raw, (n) => Number(n) & 0xff);
  } else if (typeof raw === "string") {
    if (raw.length > MAX_WAVEFORM_BASE64) {
      warn("Ignored an oversized waveform.");
      return null;
    }
    bytes = base64Bytes(raw, opts.atob || defaultAtob);
  }
  if (!bytes || bytes.length < 4 || bytes.length > MAX_WAVEFORM_BYTES) return null;
  const format = typeof payload.format === "string" && payload.format ? payload.format : "i16le:minmax";
  if (!format.includes("i16le")) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const pairs = Math.floor(bytes.length / 4);
  const points = Math.min(pairs, MAX_WAVEFORM_POINTS);
  const mins = new Float32Array(points);
  const maxs = new Float32Array(points);
  const started = now();
  let done = points;
  for (let i = 0; i < points; i++) {
    if (i > 0 && i % 512 === 0 && now() - started > DECODE_BUDGET_MS) {
      warn("Stopped decoding a waveform to keep playback responsive.");
      done = i;
      break;
    }
    const from = Math.floor((i * pairs) / points);
    const to = Math.max(from + 1, Math.floor(((i + 1) * pairs) / points));
    let lo = 0;
    let hi = 0;
    for (let p = from; p < to; p++) {
      let a = view.getInt16(p * 4, true) / 32768;
      let b = view.getInt16(p * 4 + 2, true) / 32767;
      if (b < a) [a, b] = [b, a];
      if (a < lo) lo = a;
      if (b > hi) hi = b;
    }
    mins[i] = Math.max(-1, lo);
    maxs[i] = Math.min(1, hi);
  }
  if (done < points) {
    if (done <= MIN_BUDGET_POINTS) return null;
    return waveformOf(mins.slice(0, done), maxs.slice(0, done), payload);
  }
  return waveformOf(mins, maxs, payload);
}

function waveformOf(mins, maxs, payload) {
  const ms = Number(payload.durationMs);
  return { mins, maxs, duration: Number.isFinite(ms) && ms > 0 ? ms / 1000 : 0, resolution: mins.length };
}

// The first decodable waveform of a features answer.
export function waveformOfAnswer(answer, opts) {
  const a = answer && typeof answer === "object" ? answer : {};
  const f = a.features && typeof a.features === "object" ? a.features : {};
  for (const p of [a.waveform, f.waveform, f.waveformPeaks]) {
    const w = decodeWaveform(p, opts);
    if (w) return w;
  }
  return null;
}

// A six-digit hexadecimal colour combined with an opacity; other colour
// values as they are.
export function colorWithOpacity(color, opacity) {
  const c = String(color || "").trim();
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(c);
  if (!m) return c;
  return `rgba(${parseInt(m[1], 16)}, ${parseInt(m[2], 16)}, ${parseInt(m[3], 16)}, ${opacity})`;
}

// Draws a waveform into ctx over width × height CSS pixels: all of it in
// `base`, the played fraction again in `played`. Answers false when the
// draw budget ran out.
export function drawWaveform(ctx, wave, width, height, fraction, colors, opts = {}) {
  const now = opts.now || defaultNow;
  const columns = Math.max(1, Math.min(MAX_WAVEFORM_COLUMNS, Math.floor(width)));
  const n = wave.mins.length;
  const mid = height / 2;
  const amp = Math.max(2, 0.46 * height);
  const started = now();
  ctx.clearRect(0, 0, width, height);
  ctx.lineWidth = 1;
  const pass = (color) => {
    ctx.strokeStyle = color;
    ctx.beginPath();
    for (let x = 0; x < columns; x++) {
      if (x > 0 && x % 128 === 0 && now() - started > DRAW_BUDGET_MS) {
        ctx.stroke();
        return false;
      }
      const from = Math.floor((x * n) / columns);
      const to = Math.max(from + 1, Math.floor(((x + 1) * n) / columns));
      let lo = 0;
      let hi = 0;
      for (let i = from; i < to && i < n; i++) {
        if (wave.mins[i] < lo) lo = wave.mins[i];
        if (wave.maxs[i] > hi) hi = wave.maxs[i];
      }
      let top = Math.max(1, Math.min(height - 1, mid - hi * amp));
      let bottom = Math.max(1, Math.min(height - 1, mid - lo * amp));
      if (bottom - top < 1) bottom = top + 1;
      const px = (x * width) / columns + 0.5;
      ctx.moveTo(px, top);
      ctx.lineTo(px, bottom);
    }
    ctx.stroke();
    return true;
  };
  if (!pass(colors.base)) return false;
  const f = Math.max(0, Math.min(1, Number(fraction) || 0));
  if (f <= 0) return true;
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, width * f, height);
  ctx.clip();
  const whole = pass(colors.played);
  ctx.restore();
  return whole;
}

const isVideo = (player) => {
  const t = player.track;
  return player.mode === "video" || !!(t && (t.video || t.kind === "video"));
};

// The lyrics panel and waveform bar of one player. deps: api (entity and
// agentFeatures), window.
export class PlayerLyrics {
  constructor(player, deps = {}) {
    this.player = player;
    this.win = deps.window || globalThis;
    this.doc = this.win.document;
    this.api = deps.api;
    this.lyrics = new BoundedCache(LYRICS_CACHE_LIMIT);
    this.waveforms = new BoundedCache(WAVEFORM_CACHE_LIMIT);
    this.state = { status: "idle", kind: "empty", trackId: "" };
    this.wave = null;
    this.open = false;
    this.active = -1;
    this.instantScroll = false;
    this.returnFocus = null;
    this.warned = new Set();
    this.loadSeq = 0;
    this.drag = null;
    this.boundBars = new WeakSet();

    this.button = null;
    this.canvas = null;
    this.bar = null;
    this.panel = null;

    player._toggleLyricsPanel = () => this.toggle();
    player.addEventListener("trackchange", () => this.onTrackChange());
    player.addEventListener("progress", () => this.onProgress());
    const on = typeof this.win.addEventListener === "function" ? (t, f, c) => this.win.addEventListener(t, f, c) : () => {};
    on("resize", () => {
      this.instantScroll = true;
      this.active = -1;
      this.onProgress();
    });
    on("keydown", (e) => {
      if (!this.open || e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      this.close();
    }, true);
    const Observer = this.win.MutationObserver;
    if (Observer && this.doc && this.doc.body && globalThis.document) {
      new Observer(() => this.placeControls()).observe(this.doc.body, { childList: true, subtree: true });
    }
    this.placeControls();
  }

  warnOnce(message) {
    if (this.warned.has(message)) return;
    this.warned.add(message);
    if (this.win.console) this.win.console.warn(message);
  }

  currentId() {
    const t = this.player.track;
    return t && t.id !== undefined && t.id !== null ? String(t.id) : "";
  }

  // Builds the button and the canvas once a page exists.
  controls() {
    if (this.button) return true;
    if (!this.doc || !globalThis.document) return false;
    this.button = el("button", {
      class: "btn lyrics-toggle",
      type: "button",
      title: "Lyrics",
      "aria-label": "Lyrics",
      "aria-pressed": "false",
      onclick: () => this.toggle(),
    }, "Lyrics");
    this.canvas = el("canvas", { class: "waveform-canvas", "aria-hidden": "true" });
    return true;
  }

  // Puts the button and the canvas in place when missing or misplaced.
  placeControls() {
    const doc = this.doc;
    if (!this.controls() || typeof doc.querySelector !== "function") return;
    // Where another player's view already sits, this one stays out, so
    // that two players on one page never move the controls back and forth.
    const right = doc.querySelector("#transport .t-right");
    if (right) {
      let ref = null;
      let other = false;
      for (const child of right.children) {
        if (child === this.button) continue;
        if (child.classList.contains("lyrics-toggle")) other = true;
        if (!ref && (child.classList.contains("viz-select") || child.classList.contains("t-vol"))) ref = child;
      }
      const placed = this.button.parentNode === right && (!ref || this.button.nextElementSibling === ref);
      if (!placed && !other) right.insertBefore(this.button, ref);
    }
    this.renderButton();
    let bar = doc.querySelector(".t-bar");
    if (bar && bar.firstChild !== this.canvas) {
      const first = bar.firstChild;
      if (first && first.classList && first.classList.contains("waveform-canvas")) bar = null;
      else bar.insertBefore(this.canvas, first);
    }
    if (bar !== this.bar) {
      this.bar = bar;
      if (bar) this.bindBar(bar);
      this.drawWave();
    }
  }

  renderButton() {
    const b = this.button;
    if (!b) return;
    const hidden = !this.currentId() || isVideo(this.player);
    if (b.hidden !== hidden) b.hidden = hidden;
    const loading = this.state.status === "loading";
    const has = this.state.kind === "timed" || this.state.kind === "plain";
    b.classList.toggle("active", this.open);
    b.classList.toggle("has-lyrics", has);
    b.classList.toggle("loading", loading);
    const pressed = this.open ? "true" : "false";
    if (b.getAttribute("aria-pressed") !== pressed) b.setAttribute("aria-pressed", pressed);
  }

  onTrackChange() {
    this.active = -1;
    this.instantScroll = true;
    this.loadLyrics();
    this.loadWaveform();
    this.renderButton();
    this.drawWave();
    if (this.open) this.renderPanel();
  }

  onProgress() {
    this.drawWave();
    this.moveActive();
  }

  setState(state) {
    this.state = state;
    this.active = -1;
    this.instantScroll = true;
    this.renderButton();
    if (this.open) this.renderPanel();
  }

  async loadLyrics() {
    const id = this.currentId();
    const seq = ++this.loadSeq;
    if (!id || isVideo(this.player)) {
      this.setState({ status: "idle", kind: "empty", trackId: "" });
      return;
    }
    if (this.lyrics.has(id)) {
      this.setState(this.lyrics.get(id));
      return;
    }
    this.setState({ status: "loading", kind: "loading", trackId: id });
    const track = this.player.track;
    let result;
    try {
      let detail = null;
      try {
        detail = this.api && this.api.entity ? await this.api.entity(id) : null;
      } catch {
        detail = null;
      }
      const parsed = parseLyrics(chooseLyricCandidate(collectLyricCandidates(track, detail)));
      result = parsed.kind === "none"
        ? { status: "ready", kind: "none", trackId: id }
        : { status: "ready", kind: parsed.kind, trackId: id, provider: parsed.provider, lines: parsed.lines };
    } catch {
      result = { status: "ready", kind: "none", trackId: id };
    }
    this.lyrics.set(id, result);
    if (seq === this.loadSeq && this.currentId() === id) this.setState(result);
  }

  async loadWaveform() {
    const id = this.currentId();
    if (!id || isVideo(this.player) || this.waveforms.has(id)) return;
    this.waveforms.set(id, null);
    let wave = null;
    try {
      const answer = this.api && this.api.agentFeatures ? await this.api.agentFeatures(id) : null;
      wave = waveformOfAnswer(answer, { warn: (m) => this.warnOnce(m) });
    } catch {
      wave = null;
    }
    if (wave) wave.id = id;
    this.waveforms.set(id, wave);
    if (this.currentId() === id) this.drawWave();
  }

  currentWave() {
    const id = this.currentId();
    if (!id || isVideo(this.player)) return null;
    return this.waveforms.get(id) || null;
  }

  drawWave() {
    const bar = this.bar;
    if (!bar || !this.canvas) return;
    const wave = this.currentWave();
    bar.classList.toggle("waveform", !!wave);
    if (!wave) return;
    const dpr = Math.max(1, Math.min(3, Number(this.win.devicePixelRatio) || 1));
    const width = Math.max(1, Math.min(MAX_WAVEFORM_COLUMNS, bar.clientWidth || 0));
    const height = Math.max(1, bar.clientHeight || 0);
    const c = this.canvas;
    const pw = Math.round(width * dpr);
    const ph = Math.round(height * dpr);
    if (c.width !== pw) c.width = pw;
    if (c.height !== ph) c.height = ph;
    const ctx = c.getContext && c.getContext("2d");
    if (!ctx) return;
    const style = this.win.getComputedStyle ? this.win.getComputedStyle(bar) : null;
    const prop = (name, fallback) => (style && style.getPropertyValue(name).trim()) || fallback;
    const s = this.player.state();
    const duration = Number(s.duration) || wave.duration || 0;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const whole = drawWaveform(ctx, wave, width, height, duration > 0 ? s.position / duration : 0, {
      base: colorWithOpacity(prop("--muted-2", "#64647f"), 0.62),
      played: colorWithOpacity(prop("--accent-2", "#a99bff"), 0.95),
    });
    if (!whole) this.warnOnce("Drew part of a waveform to keep playback responsive.");
  }

  bindBar(bar) {
    if (this.boundBars.has(bar)) return;
    this.boundBars.add(bar);
    const seekAt = (e) => {
      const r = bar.getBoundingClientRect();
      const duration = Number(this.player.state().duration) || 0;
      if (!(r.width > 0) || !(duration > 0)) return;
      const f = Math.max(0, Math.min(1, (e.clientX - r.left) / r.width));
      this.player.seek(f * duration);
    };
    bar.addEventListener("pointerdown", (e) => {
      if (bar !== this.bar || !this.currentWave() || this.player.mode !== "audio") return;
      if (!(Number(this.player.state().duration) > 0)) return;
      this.drag = e.pointerId;
      seekAt(e);
      try {
        bar.setPointerCapture(e.pointerId);
      } catch {
        // the pointer may be gone already
      }
    });
    bar.addEventListener("pointermove", (e) => {
      if (this.drag === e.pointerId) seekAt(e);
    });
    bar.addEventListener("pointerup", (e) => {
      if (this.drag !== e.pointerId) return;
      this.drag = null;
      seekAt(e);
      try {
        bar.releasePointerCapture(e.pointerId);
      } catch {
        // already released
      }
    });
    bar.addEventListener("pointercancel", (e) => {
      if (this.drag === e.pointerId) this.drag = null;
    });
  }

  toggle() {
    if (this.open) this.close();
    else this.openPanel();
  }

  openPanel() {
    if (this.open || !this.controls()) return;
    this.open = true;
    this.returnFocus = this.doc.activeElement || null;
    const close = el("button", {
      type: "button",
      class: "lyrics-panel-close",
      title: "Close",
      "aria-label": "Close lyrics",
      onclick: () => this.close(),
    }, "×");
    this.sub = el("div", { class: "lyrics-panel-sub" });
    this.list = el("div", { class: "lyrics-panel-list" });
    const dialog = el("div", { class: "lyrics-panel", role: "dialog", "aria-modal": "true", "aria-labelledby": "lyrics-panel-title" }, [
      el("div", { class: "lyrics-panel-head" }, [
        el("div", { class: "lyrics-panel-titles" }, [el("h2", { id: "lyrics-panel-title" }, "Lyrics"), this.sub]),
        close,
      ]),
      this.list,
    ]);
    this.panel = el("div", {
      class: "lyrics-panel-overlay",
      onclick: (e) => {
        if (e.target === this.panel) this.close();
      },
    }, dialog);
    this.doc.body.appendChild(this.panel);
    this.active = -1;
    this.instantScroll = true;
    this.renderPanel();
    this.renderButton();
    close.focus();
  }

  close() {
    if (!this.open) return;
    this.open = false;
    if (this.panel) this.panel.remove();
    this.panel = null;
    this.list = null;
    this.renderButton();
    const back = this.returnFocus;
    this.returnFocus = null;
    if (back && back.isConnected && typeof back.focus === "function") back.focus();
  }

  renderPanel() {
    if (!this.list) return;
    const t = this.player.track || {};
    this.sub.textContent = [t.title || "Untitled", t.artist].filter(Boolean).join(" · ");
    const list = clear(this.list);
    const s = this.state;
    list.classList.toggle("timed", s.kind === "timed");
    list.classList.toggle("plain", s.kind === "plain");
    this.active = -1;
    if (s.kind === "timed") {
      s.lines.forEach((line, i) => list.appendChild(el("div", { class: "lyrics-line", "data-index": String(i) }, line.text || " ")));
      this.moveActive();
    } else if (s.kind === "plain") {
      for (const line of s.lines) list.appendChild(el("div", { class: "lyrics-line" }, line));
    } else if (s.status === "loading") {
      list.appendChild(el("div", { class: "lyrics-state" }, "Loading lyrics..."));
    } else if (s.status === "ready") {
      list.appendChild(el("div", { class: "lyrics-state" }, "No lyrics found"));
    }
  }

  moveActive() {
    const list = this.list;
    const s = this.state;
    if (!list || s.kind !== "timed") return;
    const i = activeLineIndex(s.lines, this.player.state().position);
    if (i === this.active) return;
    const rows = list.children;
    if (this.active >= 0 && rows[this.active]) rows[this.active].classList.remove("active");
    this.active = i;
    const row = i >= 0 ? rows[i] : null;
    if (!row) return;
    row.classList.add("active");
    const top = Math.max(0, row.offsetTop - Math.max(24, (list.clientHeight - row.offsetHeight) / 2));
    const behavior = this.instantScroll ? "auto" : "smooth";
    this.instantScroll = false;
    if (typeof list.scrollTo === "function") list.scrollTo({ top, behavior });
    else list.scrollTop = top;
  }
}

export function attachLyrics(player, deps) {
  return new PlayerLyrics(player, deps);
}
