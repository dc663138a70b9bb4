// Tracker playback in Debian's chromium (audio output faked) against
// orvaned: a module made here (16 patterns of 64 rows, about two minutes)
// plays through the vendored libopenmpt and the worklet processor to its
// end, in real time. Figures:
//   - underruns: silent output frames counted by the processor while the
//     song plays, from its first half second to its last decoded chunk
//     (goal: 0);
//   - the page's JavaScript heap after a GC at 15 s and at the end of the
//     song (goal: flat, growth <= 1 MB);
//   - the most audio queued ahead of the output, from the processor's
//     status (goal: about 0.5 s, <= 0.7 s);
//   - the song ends exactly once (goal: 1 "ended").
// The stream route is answered with the module's bytes by the page's
// request routing, since the music scanner does not list chiptune files.
//
//   node bench/web_chip_bench.mjs <orvaned>
// (bench/web_chip_bench.sh finds it.)

import { join } from "node:path";

import { makeModule } from "../tests/web/chip-fixtures.mjs";
import { Orvaned, cleanup, launchChromium, makeClips, tempFolder } from "../tests/web/harness.mjs";
import { AUDIO_FLAGS, newPlayer, playerPage } from "../tests/web/player-rig.mjs";

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bench/web_chip_bench.mjs <orvaned>");
  process.exit(2);
}
const PATTERNS = Number(process.env.PATTERNS || 16);

async function heapMB(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / 1e6;
}

async function main() {
  const dir = tempFolder("orvane-chip-bench-");
  const server = new Orvaned(binary, dir);
  let browser;
  try {
    const media = join(dir, "media");
    makeClips(media, [{ dir: "Bench", file: "01.mp3", title: "One", artist: "Bench", album: "Bench", track: 1 }]);
    await server.start();
    await server.scanMusic(media, 1);
    browser = await launchChromium(server.port, AUDIO_FLAGS);
    const { context, page } = await playerPage(browser, server, { timeout: 300_000 });
    const bytes = makeModule({ title: "Bench Module", rows: 64, patterns: PATTERNS });
    await page.route(/\/stream\/chip-bench/, (route) => route.fulfill({ status: 200, contentType: "application/octet-stream", body: bytes }));
    await newPlayer(page);
    const cdp = await context.newCDPSession(page);
    await page.evaluate(() => {
      window.__chip = { maxQueued: 0, underrunsAtStart: null, underrunsAtDrain: null };
      window.__player.play({ id: "chip-bench", title: "Bench Module", ext: "mod" });
      const watch = () => {
        const chip = window.__player._chip;
        const s = chip.sink && chip.sink.status;
        if (s) {
          window.__chip.maxQueued = Math.max(window.__chip.maxQueued, s.queuedOutputFrames / chip.rate);
          if (window.__chip.underrunsAtStart === null && s.playedSourceFrames > chip.rate / 2) window.__chip.underrunsAtStart = s.underruns;
          if (!chip.decoderEnded) window.__chip.underrunsAtDrain = s.underruns;
        }
        if (!window.__events.some((e) => e.type === "ended")) setTimeout(watch, 20);
      };
      watch();
    });
    await page.waitForFunction(() => window.__player.state().position > 15, null, { timeout: 60_000 });
    const duration = await page.evaluate(() => window.__player.state().duration);
    const heapEarly = await heapMB(cdp);
    await page.waitForFunction(() => window.__events.some((e) => e.type === "ended"), null, { timeout: (duration + 60) * 1000, polling: 500 });
    const heapLate = await heapMB(cdp);
    const r = await page.evaluate(() => ({ ...window.__chip, ended: window.__events.filter((e) => e.type === "ended").length, errors: window.__events.filter((e) => e.type === "error").length }));
    const underruns = r.underrunsAtDrain - r.underrunsAtStart;
    console.log(`module: ${duration.toFixed(1)} s (${PATTERNS} patterns)`);
    console.log(`underruns while playing: ${underruns} frames (goal 0)`);
    console.log(`heap after GC: ${heapEarly.toFixed(2)} MB at 15 s, ${heapLate.toFixed(2)} MB at the end (${(heapLate - heapEarly).toFixed(2)} MB; goal <= 1 MB)`);
    console.log(`most queued ahead: ${r.maxQueued.toFixed(3)} s (goal about 0.5 s, <= 0.7 s)`);
    console.log(`ended: ${r.ended} (goal 1), errors: ${r.errors}`);
    await context.close();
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
