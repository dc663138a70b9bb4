// The resume position of what plays: periodic reports while a track plays,
// a completion when it ends, and a keep-alive flush when the page goes away
// or the transport switches tracks. Chiptunes are never tracked: they decode
// as a stream without seeking, so a position could not be resumed.

import { api as defaultApi } from "./api.js";
import { isChipExt } from "./player.js";

export const REPORT_INTERVAL_MS = 10000;
export const FLUSH_INTERVAL_MS = 500;
export const MIN_REPORT_SEC = 3;
export const MIN_RESUME_SEC = 5;

const absent = (v) => v === undefined || v === null || v === "";
const seconds = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);

export class ProgressReporter {
  // deps: api (its putProgress is the store-wrapped one), window and
  // document (for page hide), now (milliseconds); the page's by default.
  constructor(player, deps = {}) {
    this.player = player;
    this.api = deps.api || defaultApi;
    this.win = deps.window || globalThis;
    this.doc = deps.document || this.win.document;
    this.now = deps.now || (() => Date.now());
    this.lastReportAt = -Infinity;
    this.lastFlushAt = -Infinity;

    if (player && typeof player.addEventListener === "function") {
      player.addEventListener("trackchange", () => {
        this.lastReportAt = -Infinity;
      });
      player.addEventListener("progress", () => this.report());
      player.addEventListener("ended", (e) => this.complete(e && e.detail));
    }
    if (this.win && typeof this.win.addEventListener === "function") {
      this.win.addEventListener("pagehide", () => this.flush());
    }
    if (this.doc && typeof this.doc.addEventListener === "function") {
      this.doc.addEventListener("visibilitychange", () => {
        if (this.doc.visibilityState === "hidden") this.flush();
      });
    }
  }

  // A chiptune by the track's own extension first; a track without one is
  // a chiptune when it is the loaded track and the player plays a chip.
  isChiptune(track) {
    if (!track) return false;
    if (!absent(track.ext)) return isChipExt(track.ext);
    return track === this.player.track && this.player.mode === "chip";
  }

  // The loaded track when it may be reported, else null.
  reportable() {
    const track = this.player && this.player.track;
    if (!track || absent(track.id) || this.isChiptune(track)) return null;
    return track;
  }

  state() {
    const s = (this.player && typeof this.player.state === "function" && this.player.state()) || {};
    return { position: seconds(s.position), duration: seconds(s.duration), playing: !!s.playing };
  }

  send(id, body, keepalive) {
    try {
      Promise.resolve(this.api.putProgress(String(id), body, keepalive)).catch(() => {});
    } catch {
      // A failed report never disturbs playback.
    }
  }

  // At most one periodic report per interval while playing past the start.
  report() {
    const track = this.reportable();
    if (!track) return;
    const s = this.state();
    if (!s.playing || s.position < MIN_REPORT_SEC) return;
    const now = this.now();
    if (now - this.lastReportAt < REPORT_INTERVAL_MS) return;
    this.lastReportAt = now;
    this.send(track.id, { positionSec: s.position, durationSec: s.duration, completed: false }, false);
  }

  // The end of the loaded track; a late end of a replaced source names
  // another id and is ignored.
  complete(detail) {
    const track = this.reportable();
    if (!track) return;
    const d = detail || {};
    if (!absent(d.trackId) && String(d.trackId) !== String(track.id)) return;
    const s = this.state();
    const duration = s.duration || seconds(track.durationSec);
    this.send(track.id, { positionSec: duration || s.position, durationSec: duration, completed: true }, true);
  }

  // The position now, with the keep-alive flag; leaving a page fires two
  // events, which send one report.
  flush() {
    const track = this.reportable();
    if (!track) return;
    const now = this.now();
    if (now - this.lastFlushAt < FLUSH_INTERVAL_MS) return;
    const s = this.state();
    if (s.position < MIN_REPORT_SEC) return;
    this.lastFlushAt = now;
    this.send(track.id, { positionSec: s.position, durationSec: s.duration, completed: false }, true);
  }

  // Where to start the track: its saved position when unfinished and past
  // the first seconds, else 0.
  async resumePosition(track) {
    if (!track || absent(track.id) || this.isChiptune(track)) return 0;
    try {
      const answer = await this.api.progress(String(track.id));
      const p = answer && answer.progress;
      if (p && !p.completed && Number(p.positionSec) > MIN_RESUME_SEC) return Number(p.positionSec);
    } catch {
      // no saved position
    }
    return 0;
  }
}
