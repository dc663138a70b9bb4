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

  const idle = [];
  for (let i = 0; i < RUNS; i++) {
    idle.push(await idlePadPolling(page));
    const r = idle[i];
    console.log(`run ${i + 1}: idle pad polling ${r.frame.toFixed(3)} ms per frame (p99 ${r.p99.toFixed(1)} ms), ${(r.step * 1000).toFixed(1)} µs a step back to back`);
  }
  const row = (name, value, goal) => {
    const verdict = goal === undefined ? "" : `  (goal <= ${goal} ms)  ${value <= goal ? "met" : "NOT met"}`;
    console.log(`${name.padEnd(44)} ${value.toFixed(3).padStart(7)} ms${verdict}`);
  };
  console.log(`medians of ${RUNS}:`);
  row("idle pad polling per frame", median(idle.map((r) => r.frame)), 0.2);
  row("  the frames' 99th percentile", median(idle.map((r) => r.p99)));
  row("  one step back to back", median(idle.map((r) => r.step)));
  await context.close();
} catch (err) {
  console.error("web_controller_bench:", err.message);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await server.stop();
  cleanup(dir);
}
