import { test } from "node:test";
import assert from "node:assert/strict";

import { Visualizer, fitCanvas } from "../../../web/player/visualizer.js";

// A drawing context that records the calls that matter.
function recordingContext() {
  const calls = [];
  const ctx = {
    calls,
    setTransform: (...a) => calls.push(["setTransform", ...a]),
    clearRect: (...a) => calls.push(["clearRect", ...a]),
    fillRect: (...a) => calls.push(["fillRect", ...a]),
    beginPath: () => {},
    moveTo: () => {},
    lineTo: () => {},
    arc: () => calls.push(["arc"]),
    stroke: () => calls.push(["stroke"]),
    fill: () => calls.push(["fill"]),
    save: () => {},
    restore: () => {},
    createRadialGradient: () => ({ addColorStop: () => {} }),
  };
  return ctx;
}

function canvas(width = 200, height = 100) {
  const ctx = recordingContext();
  return { clientWidth: width, clientHeight: height, width: 0, height: 0, isConnected: true, ctx, getContext: () => ctx };
}

// A window whose animation frames run when the test says.
function frameWindow() {
  const win = { frames: new Map(), next: 1, cancelled: [], devicePixelRatio: 1, warnings: [] };
  win.requestAnimationFrame = (fn) => {
    const id = win.next++;
    win.frames.set(id, fn);
    return id;
  };
  win.cancelAnimationFrame = (id) => {
    win.cancelled.push(id);
    win.frames.delete(id);
  };
  win.console = { warn: (m) => win.warnings.push(m) };
  win.run = () => {
    const fns = [...win.frames.values()];
    win.frames.clear();
    for (const fn of fns) fn();
  };
  return win;
}

function analyser(value = 255) {
  return {
    frequencyBinCount: 1024,
    fftSize: 2048,
    getByteFrequencyData: (a) => a.fill(value),
    getByteTimeDomainData: (a) => a.fill(128),
  };
}

test("the loop runs while a canvas is attached: detaching the last stops it, attaching restarts it", () => {
  const win = frameWindow();
  const v = new Visualizer(analyser(), { window: win, now: () => 0 });
  const c = canvas();
  v.attach(c, "bars");
  assert.equal(win.frames.size, 1);
  win.run();
  assert.equal(win.frames.size, 1, "the next frame is asked for");
  v.detach(c);
  assert.equal(win.frames.size, 0);
  assert.equal(win.cancelled.length, 1);
  v.attach(c);
  assert.equal(win.frames.size, 1);
});

test("a canvas removed from the page is dropped on the next frame", () => {
  const win = frameWindow();
  const v = new Visualizer(analyser(), { window: win, now: () => 0 });
  const gone = canvas();
  const kept = canvas();
  v.attach(gone, "bloom");
  v.attach(kept, "bars");
  gone.isConnected = false;
  win.run();
  assert.deepEqual([...v.targets.keys()], [kept]);
  assert.equal(gone.ctx.calls.length, 0);
  kept.isConnected = false;
  win.run();
  assert.equal(v.targets.size, 0);
  assert.equal(win.frames.size, 0, "no frame without targets");
});

test("a throwing plug-in is reported once and the bloom on another canvas still draws", () => {
  const win = frameWindow();
  let calls = 0;
  const plugins = () => [{ id: "boom", name: "Boom", draw: () => { calls++; throw new Error("x"); } }];
  const v = new Visualizer(analyser(), { window: win, plugins, now: () => 0 });
  const p = canvas();
  const bloom = canvas();
  v.attach(p, "plugin:boom");
  v.attach(bloom, "bloom");
  win.run();
  win.run();
  assert.equal(calls, 2);
  assert.deepEqual(win.warnings, ["Plugin visualizer failed."]);
  assert.equal(bloom.ctx.calls.filter((c) => c[0] === "stroke").length, 2 * (96 + 1));
  assert.equal(bloom.ctx.calls.filter((c) => c[0] === "fill").length, 2);
});

test("bars: sixteen bars from the bottom, 2 px narrower than their slots, at least 1.5 px high", () => {
  for (const [value, height] of [[255, 92], [0, 1.5]]) {
    const win = frameWindow();
    const v = new Visualizer(analyser(value), { window: win, now: () => 0 });
    const c = canvas(160, 100);
    v.attach(c);
    win.run();
    const bars = c.ctx.calls.filter((x) => x[0] === "fillRect");
    assert.equal(bars.length, 16);
    assert.deepEqual(bars[3], ["fillRect", 31, 100 - height, 8, height]);
  }
});

test("the budget: at most 8 targets a frame, and after the first target a spent frame stops", () => {
  const win = frameWindow();
  const v = new Visualizer(analyser(), { window: win, now: () => 0 });
  const list = Array.from({ length: 9 }, () => canvas(20, 20));
  for (const c of list) v.attach(c);
  win.run();
  assert.equal(list.filter((c) => c.ctx.calls.length).length, 8);
  assert.deepEqual(win.warnings, ["Skipped visualizer targets to keep playback responsive."]);

  let t = 0;
  const slow = frameWindow();
  const w = new Visualizer(analyser(), { window: slow, now: () => (t += 20) });
  const a = canvas(20, 20);
  const b = canvas(20, 20);
  w.attach(a);
  w.attach(b);
  slow.run();
  assert.ok(a.ctx.calls.length > 0);
  assert.equal(b.ctx.calls.length, 0);
  assert.ok(slow.warnings.includes("Skipped the rest of a visualizer frame to keep playback responsive."));
});

test("fitting a canvas: client size, else pixel size, else 1, within 1..4096, at a pixel ratio of at most 2", () => {
  const cases = [
    [{ clientWidth: 300, clientHeight: 150, width: 0, height: 0 }, 1, [300, 150, 300, 150]],
    [{ clientWidth: 300, clientHeight: 150, width: 0, height: 0 }, 3, [300, 150, 600, 300]],
    [{ clientWidth: 0, clientHeight: 0, width: 64, height: 0 }, 1.5, [64, 1, 96, 2]],
    [{ clientWidth: 9000, clientHeight: 10, width: 0, height: 0 }, 1, [4096, 10, 4096, 10]],
  ];
  for (const [c, dpr, want] of cases) {
    const ctx = recordingContext();
    const fit = fitCanvas({ ...c, getContext: () => ctx }, dpr);
    const target = { ...c, getContext: () => ctx };
    fitCanvas(target, dpr);
    assert.deepEqual([fit.width, fit.height, target.width, target.height], want);
  }
});

test("a bloom clears the whole canvas on its first frame and after a resize, else only the square it paints in", () => {
  const win = frameWindow();
  const v = new Visualizer(analyser(), { window: win, now: () => 0 });
  const c = canvas(1000, 400);
  const clears = () => c.ctx.calls.filter((x) => x[0] === "clearRect").map((x) => x.slice(1));
  v.attach(c, "bloom");
  win.run();
  win.run();
  // Reach: the longest spoke, 0.22 x 400 + 6 + 0.28 x 400 + 3 + 2, rounded up.
  assert.deepEqual(clears(), [[0, 0, 1000, 400], [500 - 211, 200 - 211, 422, 422]]);
  c.ctx.calls.length = 0;
  c.clientWidth = 800;
  win.run();
  assert.deepEqual(clears(), [[0, 0, 800, 400]]);
  c.ctx.calls.length = 0;
  v.attach(c, "bars");
  win.run();
  v.attach(c, "bloom");
  win.run();
  assert.deepEqual(clears().at(-1), [0, 0, 800, 400], "after bars the bloom clears everything again");
});
