// The visualizer's full-screen bloom in Debian's chromium (software
// rendering, audio output faked), served by orvaned under its real
// content-security policy. A signal feeds an analyser of FFT size 2048; a
// 1920x1080 canvas gets FRAMES (240) bloom frames, each timed from reading
// the analyser to the pixels being rasterised (a one-pixel read forces it).
// Each run reports its median and 95th percentile; the figure is the median
// over RUNS (5) runs. The signal is music-like (three tones, a sawtooth bass
// and quiet noise): goal a frame <= 8 ms at a device pixel ratio of 1.
// Noted: the same at a ratio of 2, and full-scale white noise, the worst
// case (every sample jumps, so the glowing waveform stroke is at its
// costliest).
//
//   node bench/web_visualizer_bench.mjs <orvaned>
// (bench/web_visualizer_bench.sh finds it.)

import { Orvaned, cleanup, launchChromium, median, tempFolder } from "../tests/web/harness.mjs";
import { AUDIO_FLAGS } from "../tests/web/player-rig.mjs";

const [binary] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
const FRAMES = Number(process.env.FRAMES || 240);
const GOAL_MS = 8;
if (!binary) {
  console.error("usage: node bench/web_visualizer_bench.mjs <orvaned>");
  process.exit(2);
}

// One run: the frame times in milliseconds, sorted.
async function bloomRun(page, frames, signal) {
  return page.evaluate(async ({ count, signal }) => {
    const { Visualizer } = await import("/player/visualizer.js");
    const ctx = new AudioContext();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 2048;
    analyser.smoothingTimeConstant = 0.82;
    const sources = [];
    const gainOf = (node, level) => {
      const g = ctx.createGain();
      g.gain.value = level;
      node.connect(g);
      g.connect(analyser);
      sources.push(node);
    };
    const noise = ctx.createBuffer(1, ctx.sampleRate, ctx.sampleRate);
    const data = noise.getChannelData(0);
    for (let i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
    const src = ctx.createBufferSource();
    src.buffer = noise;
    src.loop = true;
    if (signal === "noise") gainOf(src, 1);
    else {
      for (const [type, freq, level] of [["sawtooth", 55, 0.25], ["sine", 220, 0.2], ["triangle", 440, 0.15], ["sine", 1320, 0.08]]) {
        const osc = ctx.createOscillator();
        osc.type = type;
        osc.frequency.value = freq;
        gainOf(osc, level);
      }
      gainOf(src, 0.03);
    }
    for (const s of sources) s.start();
    await ctx.resume();
    const canvas = document.createElement("canvas");
    canvas.style.cssText = "position:fixed;left:0;top:0;width:1920px;height:1080px;z-index:5000;background:#000";
    document.body.appendChild(canvas);
    const v = new Visualizer(analyser);
    // Let the analyser fill before timing.
    for (let i = 0; i < 10; i++) await new Promise((r) => requestAnimationFrame(r));
    const times = [];
    for (let i = 0; i < count; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      const t0 = performance.now();
      v.t += 0.016;
      v.read();
      v.draw(canvas, "bloom", t0);
      const fit = { ctx: canvas.getContext("2d") };
      fit.ctx.getImageData(960, 540, 1, 1);
      times.push(performance.now() - t0);
    }
    canvas.remove();
    for (const s of sources) s.stop();
    await ctx.close();
    return times.sort((a, b) => a - b);
  }, { count: frames, signal });
}

async function main() {
  const dir = tempFolder("orvane-visualizer-bench-");
  const server = new Orvaned(binary, dir);
  let browser;
  try {
    await server.start();
    browser = await launchChromium(server.port, AUDIO_FLAGS);
    for (const [signal, dpr] of [["music", 1], ["music", 2], ["noise", 1]]) {
      const context = await browser.newContext({ serviceWorkers: "block", viewport: { width: 1920, height: 1080 }, deviceScaleFactor: dpr });
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${server.port}/`);
      const medians = [];
      const p95s = [];
      for (let run = 0; run < RUNS; run++) {
        const times = await bloomRun(page, FRAMES, signal);
        medians.push(times[Math.floor(times.length / 2)]);
        p95s.push(times[Math.min(times.length - 1, Math.floor(times.length * 0.95))]);
      }
      const m = median(medians);
      const goal = signal === "music" && dpr === 1 ? (m <= GOAL_MS ? `  goal <= ${GOAL_MS} ms: met` : `  goal <= ${GOAL_MS} ms: MISSED`) : "  (noted)";
      console.log(`bloom frame 1920x1080, ${signal}, dpr ${dpr}: median ${m.toFixed(2)} ms, p95 ${median(p95s).toFixed(2)} ms ` +
        `(runs: ${medians.map((x) => x.toFixed(2)).join(", ")})${goal}`);
      await context.close();
    }
  } finally {
    if (browser) await browser.close();
    await server.stop();
    cleanup(dir);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
