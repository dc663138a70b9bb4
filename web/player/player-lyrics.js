// The player's lyrics panel. It attaches itself to the transport bar by
// watching the page: a "Lyrics" button in the bar's right-hand section opens
// a modal panel with the current track's lyrics, time-synchronised when LRC
// timestamps are present. It is for standard audio only. Failures are
// silent: "No lyrics found". Lyrics and titles are shown as text only. (The
// seek bar's waveform is the transport's own.)

import { clear, el } from "../ui/ui.js";

export const LYRICS_CACHE_LIMIT = 40;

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

const isVideo = (player) => {
  const t = player.track;
  return player.mode === "video" || !!(t && (t.video || t.kind === "video"));
};

// The lyrics panel of one player. deps: api (entity), window.
export class PlayerLyrics {
  constructor(player, deps = {}) {
    this.player = player;
    this.win = deps.window || globalThis;
    this.doc = this.win.document;
    this.api = deps.api;
    this.lyrics = new BoundedCache(LYRICS_CACHE_LIMIT);
    this.state = { status: "idle", kind: "empty", trackId: "" };
    this.open = false;
    this.active = -1;
    this.instantScroll = false;
    this.returnFocus = null;
    this.loadSeq = 0;

    this.button = null;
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

  currentId() {
    const t = this.player.track;
    return t && t.id !== undefined && t.id !== null ? String(t.id) : "";
  }

  // Builds the button once a page exists.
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
    return true;
  }

  // Puts the button in place when missing or misplaced.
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
    this.renderButton();
    if (this.open) this.renderPanel();
  }

  onProgress() {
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
