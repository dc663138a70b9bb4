// The resume position of what plays: periodic reports while a track plays,
// a last report when it pauses, ends, or the page goes away or the
// transport switches tracks (a keep-alive request, so it outlives the page).
// A last report says so ("final"), and the server adds it to the history at
// once instead of pacing it away. The end of a track claims no completion:
// it reports where the player stopped, and the server decides from the
// length the catalogue knows. Chiptunes are never tracked: they decode as a
// stream without seeking, so a position could not be resumed.

import { api as defaultApi } from "../data/api.js";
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
    // The loaded track's id while it plays, to hear it pause.
    this.playingId = null;

    if (player && typeof player.addEventListener === "function") {
      player.addEventListener("trackchange", () => {
        this.lastReportAt = -Infinity;
        this.playingId = null;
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

  // At most one periodic report per interval while playing past the start,
  // and a last report when the loaded track pauses there.
  report() {
    const track = this.reportable();
    if (!track) return;
    const s = this.state();
    const wasPlaying = this.playingId === String(track.id);
    this.playingId = s.playing ? String(track.id) : null;
    if (s.position < MIN_REPORT_SEC) return;
    if (!s.playing) {
      if (wasPlaying) this.last(track, s, false);
      return;
    }
    const now = this.now();
    if (now - this.lastReportAt < REPORT_INTERVAL_MS) return;
    this.lastReportAt = now;
    this.send(track.id, { positionSec: s.position, durationSec: s.duration, completed: false }, false);
  }

  // The play's last report at s: the position where it stopped, no claim
  // of completion.
  last(track, s, keepalive) {
    this.playingId = null;
    this.send(track.id, { positionSec: s.position, durationSec: s.duration, completed: false, final: true }, keepalive);
  }

  // The end of the loaded track: where the player stopped; a late end of a
  // replaced source names another id and is ignored.
  complete(detail) {
    const track = this.reportable();
    if (!track) return;
    const d = detail || {};
    if (!absent(d.trackId) && String(d.trackId) !== String(track.id)) return;
    const s = this.state();
    if (!(s.position > 0)) return;
    this.last(track, { ...s, duration: s.duration || seconds(track.durationSec) }, true);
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
    this.last(track, s, true);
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
