// The controller layer's page work in Debian's chromium, with the page's
// own modules over an orvaned with an empty catalogue. Each figure is the
// median of RUNS (5) runs:
//   - idle pad polling: a standard-mapping pad connected (an init script
//     stands in for the browser's pad, which headless chromium lacks) and
//     nothing pressed; the polling step's cost per animation frame, the
//     mean over 600 frames (goal <= 0.2 ms). An ordinary page's timer
//     counts in jittered 0.1 ms steps, so single frames read 0 or 0.1 ms
//     and only the mean says how long a step takes; beside it, for
//     reference, the same step run 5,000 times back to back (warm, without
//     the wait between frames) and the frames' 99th percentile.
//   - key to focus move: a grid of 900 cards (6 columns) in the page; an
//     arrow key dispatched to the focused card until the app's focus
//     manager has moved the focus and the page has laid out again, timed
//     per key over 300 keys walking the rows; median (goal <= 8 ms) and
//     99th percentile (goal <= 16 ms).
//   - refresh after a 3,000-item update: a list of 3,000 buttons replaced
//     by a new one, then one focus refresh (promoting containers, the
//     roving tabindex over every item, written in bounded batches over a
//     few frames), its dearest frame, the mean over 10 updates (goal
//     <= 4 ms per frame); the layout of the new rows, which the page does
//     for its next frame with or without the refresh, is timed apart
//     first and shown beside it.
//
//   node bench/web_controller_bench.mjs <orvaned>
// (bench/web_controller_bench.sh finds it.)

import { Orvaned, cleanup, launchChromium, median, tempFolder } from "../tests/web/harness.mjs";

const [binary] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
if (!binary) {
  console.error("usage: node bench/web_controller_bench.mjs <orvaned>");
  process.exit(2);
}

// An init script: navigator.getGamepads answers one connected
// standard-mapping pad with 17 buttons and 4 axes at rest, and
// "gamepadconnected" fires once the page has loaded.
function restingPad() {
  const pad = {
    index: 0,
    id: "Bench pad (STANDARD GAMEPAD Vendor: 0000 Product: 0000)",
    mapping: "standard",
    connected: true,
    timestamp: 0,
    buttons: Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 })),
    axes: [0, 0, 0, 0],
  };
  Object.defineProperty(Navigator.prototype, "getGamepads", { configurable: true, value: () => [pad, null, null, null] });
  addEventListener("load", () => dispatchEvent(new Event("gamepadconnected")));
}

// The idle pad's polling: {step, p99} in ms for one run.
function idlePadPolling(page) {
  return page.evaluate(async () => {
    const { ControllerInput } = await import("/controller/input.js");
    let actions = 0;
    // Back to back: the step's next frame is kept and run at once.
    let next = null;
    const loop = new ControllerInput({ requestFrame: (cb) => { next = cb; return 1; }, cancelFrame: () => { next = null; } });
    loop.addEventListener("controlleraction", () => actions++);
    loop.start();
    const STEPS = 5000;
    const t0 = performance.now();
    for (let i = 0; i < STEPS && next; i++) {
      const cb = next;
      next = null;
      cb(performance.now());
    }
    const step = (performance.now() - t0) / STEPS;
    loop.stop();
    // Real frames, each step timed.
    const costs = [];
    const framed = new ControllerInput({
      requestFrame: (cb) => requestAnimationFrame((t) => {
        const s = performance.now();
        cb(t);
        costs.push(performance.now() - s);
      }),
    });
    framed.addEventListener("controlleraction", () => actions++);
    framed.start();
    await new Promise((resolve) => {
      const wait = () => (costs.length >= 600 ? resolve() : requestAnimationFrame(wait));
      requestAnimationFrame(wait);
    });
    framed.stop();
    costs.sort((a, b) => a - b);
    if (actions) throw new Error(`the resting pad gave ${actions} actions`);
    return { frame: costs.reduce((a, b) => a + b, 0) / costs.length, step, p99: costs[Math.floor(costs.length * 0.99)] };
  });
}

// Waits two animation frames, so coalesced refreshes have run.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Arrow keys walking a 900-card grid: {median, p99} in ms for one run.
async function keyToFocusMove(page) {
  await page.evaluate(() => {
    const mount = document.querySelector("#content .page") || document.getElementById("content");
    const old = document.getElementById("bench-grid");
    if (old) old.remove();
    const grid = document.createElement("div");
    grid.id = "bench-grid";
    grid.className = "grid";
    grid.setAttribute("data-focus-container", "bench-grid");
    grid.style.cssText = "display:grid;grid-template-columns:repeat(6,160px);gap:16px";
    for (let i = 0; i < 900; i++) {
      const card = document.createElement("button");
      card.type = "button";
      card.className = "card";
      card.setAttribute("data-focus-key", "card-" + i);
      card.style.cssText = "height:200px";
      card.textContent = "Album " + i;
      grid.appendChild(card);
    }
    mount.prepend(grid);
    grid.firstChild.focus();
  });
  await settle(page);
  return page.evaluate(() => {
    const grid = document.getElementById("bench-grid");
    if (!grid || !grid.isConnected) throw new Error("the bench grid left the page");
    grid.firstChild.focus();
    if (document.activeElement !== grid.firstChild) throw new Error("the first card did not take the focus: " + document.activeElement.outerHTML.slice(0, 120));
    const costs = [];
    const handlers = [];
    let key = "ArrowRight";
    for (let i = 0; i < 300; i++) {
      const from = document.activeElement;
      const index = Number((from.getAttribute("data-focus-key") || "card-0").slice(5));
      const col = index % 6;
      if (key === "ArrowRight" && col === 5) key = "ArrowDown";
      else if (key === "ArrowDown") key = col === 5 ? "ArrowLeft" : "ArrowRight";
      else if (key === "ArrowLeft" && col === 0) key = "ArrowDown";
      const t0 = performance.now();
      from.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      handlers.push(performance.now() - t0);
      void document.body.offsetHeight;
      costs.push(performance.now() - t0);
      if (document.activeElement === from || !document.activeElement.hasAttribute("data-focus-key")) {
        throw new Error(`${key} from ${from.getAttribute("data-focus-key")} went to ${document.activeElement.outerHTML.slice(0, 100)}`);
      }
    }
    document.getElementById("bench-grid").remove();
    costs.sort((a, b) => a - b);
    handlers.sort((a, b) => a - b);
    return { median: costs[Math.floor(costs.length / 2)], p99: costs[Math.floor(costs.length * 0.99)], handler: handlers[Math.floor(handlers.length / 2)] };
  });
}

// A 3,000-item list replaced, then the manager's refreshes until every row
// is marked: {refresh, layout} in ms per update for one run.
function refreshAfterUpdate(page) {
  return page.evaluate(async () => {
    const { SpatialFocusManager } = await import("/controller/focus.js");
    const manager = new SpatialFocusManager({});
    let frameCost = 0;
    const own = manager.refresh.bind(manager);
    manager.refresh = (...args) => {
      const t0 = performance.now();
      try {
        return own(...args);
      } finally {
        frameCost = Math.max(frameCost, performance.now() - t0);
      }
    };
    manager.start();
    const mount = document.querySelector("#content .page") || document.getElementById("content");
    const list = document.createElement("div");
    list.className = "section";
    mount.prepend(list);
    const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
    await nextFrame();
    await nextFrame();
    const costs = [];
    const layouts = [];
    for (let round = 0; round < 10; round++) {
      const fresh = document.createDocumentFragment();
      for (let i = 0; i < 3000; i++) {
        const row = document.createElement("button");
        row.type = "button";
        row.setAttribute("data-focus-key", `row-${round}-${i}`);
        row.textContent = `Track ${i}`;
        row.style.cssText = "display:block;height:28px";
        fresh.appendChild(row);
      }
      list.replaceChildren(fresh);
      // The page lays the new rows out for its next frame anyway; that
      // layout is timed apart.
      const t0 = performance.now();
      void document.body.offsetHeight;
      layouts.push(performance.now() - t0);
      frameCost = 0;
      // The manager's own frames until every row is marked; the dearest counts.
      do await nextFrame();
      while (manager.writesPending || manager.frame !== null);
      costs.push(frameCost);
    }
    manager.stop();
    list.remove();
    const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
    return { refresh: mean(costs), layout: mean(layouts) };
  });
}

const dir = tempFolder("orvane-controller-bench-");
const server = new Orvaned(binary, dir);
let browser;
try {
  await server.start();
  browser = await launchChromium(server.port);
  const context = await browser.newContext({ serviceWorkers: "block", viewport: { width: 1280, height: 800 } });
  await context.addInitScript(restingPad);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  // Off the first-run setup, whose dialog would scope the focus.
  await page.evaluate(() => {
    location.hash = "#/settings";
  });
  await page.waitForFunction(() => document.querySelector("#content .page") && !document.querySelector(".library-editor"));

  const idle = [];
  for (let i = 0; i < RUNS; i++) {
    idle.push(await idlePadPolling(page));
    const r = idle[i];
    console.log(`run ${i + 1}: idle pad polling ${r.frame.toFixed(3)} ms per frame (p99 ${r.p99.toFixed(1)} ms), ${(r.step * 1000).toFixed(1)} µs a step back to back`);
  }
  const moves = [];
  const refreshes = [];
  for (let i = 0; i < RUNS; i++) {
    moves.push(await keyToFocusMove(page));
    refreshes.push(await refreshAfterUpdate(page));
    console.log(`run ${i + 1}: key to focus move median ${moves[i].median.toFixed(2)} ms (the key's handlers ${moves[i].handler.toFixed(2)} ms), p99 ${moves[i].p99.toFixed(2)} ms; refresh after a 3,000-item update ${refreshes[i].refresh.toFixed(2)} ms (the page's own layout of it ${refreshes[i].layout.toFixed(1)} ms)`);
  }
  const row = (name, value, goal) => {
    const verdict = goal === undefined ? "" : `  (goal <= ${goal} ms)  ${value <= goal ? "met" : "NOT met"}`;
    console.log(`${name.padEnd(44)} ${value.toFixed(3).padStart(7)} ms${verdict}`);
  };
  console.log(`medians of ${RUNS}:`);
  row("idle pad polling per frame", median(idle.map((r) => r.frame)), 0.2);
  row("  the frames' 99th percentile", median(idle.map((r) => r.p99)));
  row("  one step back to back", median(idle.map((r) => r.step)));
  row("key to focus move in a 900-card grid, median", median(moves.map((r) => r.median)), 8);
  row("key to focus move in a 900-card grid, p99", median(moves.map((r) => r.p99)), 16);
  row("refresh after a 3,000-item update", median(refreshes.map((r) => r.refresh)), 4);
  row("  the page's own layout of the update", median(refreshes.map((r) => r.layout)));
  await context.close();
} catch (err) {
  console.error("web_controller_bench:", err.message);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await server.stop();
  cleanup(dir);
}
