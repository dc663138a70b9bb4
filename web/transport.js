// The transport bar: for now a small stand-in that plays the views' queues
// through the one Player, advances on "ended", and shows the title,
// play/pause, the position and a seek range in #transport.

import { Player } from "./player.js";
import { durationSeconds } from "./trackrow.js";
import { clear, el, toast } from "./ui.js";

function clock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const m = Math.floor(s / 60);
  return m + ":" + String(s % 60).padStart(2, "0");
}

// opts: root (the bar, default #transport), player, notify (default the toast).
export function createTransport(opts = {}) {
  const doc = globalThis.document;
  const root = opts.root || (doc && doc.getElementById("transport"));
  const player = opts.player || new Player();
  const notify = opts.notify || toast;
  let queue = [];
  let index = -1;
  let token = 0;
  let dragging = false;

  const title = el("div", { class: "transport-title" });
  const playButton = el("button", { type: "button", class: "transport-play", "aria-label": "Play", onclick: () => togglePlayPause() }, "▶");
  const position = el("span", { class: "transport-time" }, "0:00 / 0:00");
  const range = el("input", {
    type: "range",
    class: "transport-seek",
    min: "0",
    max: "0",
    step: "0.1",
    value: "0",
    "aria-label": "Seek",
    onpointerdown: () => {
      dragging = true;
    },
    onchange: () => {
      dragging = false;
      player.seek(Number(range.value));
    },
  });

  function render() {
    if (!root) return;
    const track = player.track;
    if (!track) {
      clear(root);
      root.classList.add("empty");
      return;
    }
    root.classList.remove("empty");
    if (!root.firstChild) {
      root.appendChild(el("div", { class: "transport-bar" }, [playButton, title, range, position]));
    }
    const s = player.state();
    title.textContent = track.artist ? `${track.title || "Untitled"} — ${track.artist}` : track.title || "Untitled";
    playButton.textContent = s.playing ? "❚❚" : "▶";
    playButton.setAttribute("aria-label", s.playing ? "Pause" : "Play");
    position.textContent = clock(s.position) + " / " + clock(s.duration);
    range.max = String(s.duration || 0);
    if (!dragging) range.value = String(s.position || 0);
  }

  function withDuration(track) {
    if (track && !(Number(track.durationSec) > 0)) {
      const d = durationSeconds(track.attrs);
      if (d > 0) track.durationSec = d;
    }
    return track;
  }

  function start() {
    const track = withDuration(queue[index]);
    if (!track) return;
    const mine = ++token;
    player.play(track, 0).then(
      () => {
        if (mine === token) player.prebufferQueue(queue, index);
      },
      (err) => {
        if (mine === token) notify((err && err.message) || "Cannot play this track.");
      },
    );
  }

  function playQueue(tracks, startIndex = 0) {
    if (!Array.isArray(tracks) || !tracks.length) return;
    player.interruptTransitions("play-queue");
    player.primeForPlayback();
    queue = tracks;
    index = Number.isInteger(startIndex) && startIndex >= 0 && startIndex < tracks.length ? startIndex : 0;
    start();
  }

  function next(fromEnded = false) {
    if (!fromEnded) player.interruptTransitions("manual-next");
    if (index + 1 < queue.length) {
      index += 1;
      start();
      return true;
    }
    stop();
    return false;
  }

  function previous() {
    if (player.state().position > 3 || index <= 0) {
      player.seek(0);
      return true;
    }
    player.interruptTransitions("manual-prev");
    index -= 1;
    start();
    return true;
  }

  function togglePlayPause() {
    if (!player.track) return false;
    player.toggle();
    return true;
  }

  function stop() {
    token += 1;
    queue = [];
    index = -1;
    player.stop();
  }

  player.addEventListener("ended", (e) => {
    const d = (e && e.detail) || {};
    const current = queue[index];
    // A late end of a superseded source must not advance twice.
    if (!current || (d.trackId && String(d.trackId) !== String(current.id))) return;
    next(true);
  });
  player.addEventListener("error", (e) => {
    const d = (e && e.detail) || {};
    notify(d.message || "Playback failed.");
  });
  for (const type of ["progress", "trackchange"]) player.addEventListener(type, render);
  render();

  const nothing = () => {};
  return {
    player,
    playTrack: (track) => playQueue([track], 0),
    playQueue,
    addToQueue: nothing,
    addNext: nothing,
    startRadio: nothing,
    togglePlayPause,
    next: () => next(false),
    previous,
    stop,
    flush: () => {},
  };
}
