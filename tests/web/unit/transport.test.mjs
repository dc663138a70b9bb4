// The stand-in transport bar against a recording player: queue playback,
// advancing on "ended" only for the current track, manual skips that
// interrupt transitions, failures shown as toasts, and the bar's state.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const { createTransport } = await import("../../../web/transport.js");

class RecordingPlayer extends EventTarget {
  constructor(fail = {}) {
    super();
    this.calls = [];
    this.track = null;
    this.fail = fail;
    this.position = 0;
  }
  play(track) {
    this.calls.push("play " + track.id);
    if (this.fail[track.id]) return Promise.reject(new Error(this.fail[track.id]));
    this.track = track;
    this.dispatchEvent(new CustomEvent("trackchange"));
    return Promise.resolve();
  }
  prebufferQueue(queue, index) {
    this.calls.push(`prebuffer ${index}/${queue.length}`);
  }
  interruptTransitions(reason) {
    this.calls.push("interrupt " + reason);
  }
  primeForPlayback() {}
  toggle() {
    this.calls.push("toggle");
  }
  seek(s) {
    this.calls.push("seek " + s);
  }
  stop() {
    this.calls.push("stop");
    this.track = null;
    this.dispatchEvent(new CustomEvent("trackchange"));
  }
  state() {
    return { position: this.position, duration: 200, playing: !!this.track, mode: this.track ? "audio" : "" };
  }
  end(trackId) {
    this.dispatchEvent(new CustomEvent("ended", { detail: { trackId, gapless: true } }));
  }
}

const tick = () => new Promise((r) => setImmediate(r));
const tracks = [{ id: "a", title: "A" }, { id: "b", title: "B", attrs: { durationSec: 61 } }, { id: "c", title: "C" }];

let doc;
let root;
beforeEach(() => {
  doc = installFakeDocument();
  root = doc.createElement("footer");
});

function rig(fail) {
  const player = new RecordingPlayer(fail);
  const toasts = [];
  const transport = createTransport({ root, player, notify: (m) => toasts.push(m) });
  return { player, toasts, transport };
}

describe("stand-in transport", () => {
  it("plays a queue from its index, warms it, and advances on the current track's end only", async () => {
    const { player, transport } = rig();
    transport.playQueue(tracks, 1);
    await tick();
    assert.equal(tracks[1].durationSec, 61, "the duration is taken from the catalogue");
    player.end("a");
    await tick();
    player.end("b");
    await tick();
    player.end("c");
    await tick();
    assert.deepEqual(player.calls, ["interrupt play-queue", "play b", "prebuffer 1/3", "play c", "prebuffer 2/3", "stop"]);
  });

  it("a manual next interrupts transitions; an end does not", async () => {
    const { player, transport } = rig();
    transport.playQueue(tracks, 0);
    await tick();
    transport.next();
    await tick();
    player.end("b");
    await tick();
    assert.deepEqual(player.calls.filter((c) => c.startsWith("interrupt") || c.startsWith("play")), [
      "interrupt play-queue", "play a", "interrupt manual-next", "play b", "play c",
    ]);
  });

  it("previous goes back a track early on, else to the start", async () => {
    const { player, transport } = rig();
    transport.playQueue(tracks, 1);
    await tick();
    player.position = 10;
    transport.previous();
    player.position = 1;
    transport.previous();
    await tick();
    assert.deepEqual(player.calls.slice(3), ["seek 0", "interrupt manual-prev", "play a", "prebuffer 0/3"]);
  });

  it("a track that cannot start shows its error", async () => {
    const { toasts, transport } = rig({ v: "not built yet" });
    transport.playTrack({ id: "v", title: "Film", video: true });
    await tick();
    assert.deepEqual(toasts, ["not built yet"]);
  });

  it("the bar shows the title, play state and position, and is empty when idle", async () => {
    const { player, transport } = rig();
    assert.ok(root.classList.contains("empty"));
    transport.playTrack({ id: "a", title: "Morning", artist: "Someone" });
    await tick();
    player.position = 75;
    player.dispatchEvent(new CustomEvent("progress"));
    assert.equal(root.classList.contains("empty"), false);
    assert.equal(root.querySelector(".transport-title").textContent, "Morning — Someone");
    assert.equal(root.querySelector(".transport-time").textContent, "1:15 / 3:20");
    assert.equal(root.querySelector(".transport-play").getAttribute("aria-label"), "Pause");
    const range = root.querySelector(".transport-seek");
    range.value = "42";
    range.onchange();
    assert.equal(player.calls.at(-1), "seek 42");
    transport.stop();
    assert.ok(root.classList.contains("empty"));
    assert.equal(root.firstChild, null);
  });
});
