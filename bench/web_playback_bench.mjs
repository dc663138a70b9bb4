// The web client's audio player in Debian's chromium (audio output faked)
// against orvaned on short ffmpeg-made FLAC albums. Each figure is the
// median of RUNS (5) runs:
//   - play to first progress: from Player.play() to the first moving
//     position, and to the first "progress" event showing it (chromium's
//     time updates come every 250 ms), for a direct FLAC (goal <= 200 ms) and for a
//     generated stream (a WMA; goal <= 500 ms; only where the server
//     generates audio);
//   - handoff error on the context clock: over TRANSITIONS (50) handoffs
//     between back-to-back tracks, how far the incoming track's start lies
//     from the outgoing track's end; decoded buffers (goal <= 5 ms) and
//     media elements (goal <= 50 ms);
//   - the page's JavaScript heap before and after the handoffs, after a GC
//     (it must stay flat).
//
//   node bench/web_playback_bench.mjs <orvaned>
// (bench/web_playback_bench.sh finds it.)

import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { Orvaned, cleanup, findOnPath, launchChromium, makePlaybackFixtures, median, tempFolder } from "../tests/web/harness.mjs";
import { AUDIO_FLAGS, playerPage, waitForTracks } from "../tests/web/player-rig.mjs";

const [binary] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
const TRANSITIONS = Number(process.env.TRANSITIONS || 50);
const CLIP_SEC = 3;
if (!binary) {
  console.error("usage: node bench/web_playback_bench.mjs <orvaned>");
  process.exit(2);
}

// Short clips of one album, for back-to-back handoffs.
function makeClipAlbum(root, count) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  const dir = join(root, "Handoffs");
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i += 1) {
    execFileSync(ffmpeg, [
      "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", `sine=frequency=${200 + 20 * i}:sample_rate=44100:duration=${CLIP_SEC}`,
      "-metadata", `title=Clip ${String(i + 1).padStart(2, "0")}`, "-metadata", "artist=Bench",
      "-metadata", "album=Handoffs", "-metadata", `track=${i + 1}`,
      "-c:a", "flac", join(dir, `${String(i + 1).padStart(2, "0")}.flac`),
    ]);
  }
}

// Milliseconds from play() to the first moving position (the player's
// state polled every 5 ms) and to the first "progress" event with one (the
// element's time updates come every 250 ms in chromium).
async function firstProgress(page, track) {
  return page.evaluate(async (tr) => {
    const { Player } = await import("/player/player.js");
    if (window.__player) window.__player.stop();
    const p = new Player();
    window.__player = p;
    const t0 = performance.now();
    let failed = null;
    p.addEventListener("error", (e) => {
      failed = new Error(e.detail && e.detail.message);
    });
    const polled = new Promise((resolve, reject) => {
      const poll = setInterval(() => {
        if (failed) reject(failed);
        else if (p.state().position > 0) resolve(performance.now() - t0);
        else return;
        clearInterval(poll);
      }, 5);
    });
    const evented = new Promise((resolve) => {
      p.addEventListener("progress", () => {
        if (p.state().position > 0) resolve(performance.now() - t0);
      });
    });
    await p.play(tr);
    const position = await polled;
    const event = await evented;
    p.stop();
    return { position, event };
  }, track);
}

// Plays the queue to its end, each track started on the previous one's end
// as the transport does; answers the handoff errors in milliseconds.
async function handoffs(page, queue) {
  return page.evaluate(async (q) => {
    const { Player } = await import("/player/player.js");
    if (window.__player) window.__player.stop();
    const p = new Player();
    window.__player = p;
    p.setTransitionPrefs({ gapless: true, crossfadeSeconds: 0 }, { persist: false });
    window.__rec.reset();
    const errors = [];
    // Decoded buffers: each start against the end of what plays before it.
    let prevEnd = null;
    const starts = window.__starts;
    // Media elements: where each incoming element's clock began on the
    // context clock, against the scheduled end (the outgoing step to 0).
    const stepEnds = () => window.__params.filter((x) => x.call[0] === "setValueAtTime" && x.call[1] === 0).map((x) => x.call[2]);
    const elementStarts = [];
    let index = 0;
    const done = new Promise((resolve) => {
      p.addEventListener("ended", () => {
        if (index + 1 >= q.length) {
          resolve();
          return;
        }
        index += 1;
        p.play(q[index]).then(() => p.prebufferQueue(q, index));
      });
      p.addEventListener("error", () => resolve());
    });
    const onPlayTick = () => {
      for (const el of window.__played) {
        if (el.__benchSeen || el.paused || !(el.currentTime > 0) || !p.ctx) continue;
        el.__benchSeen = true;
        elementStarts.push(p.ctx.currentTime - el.currentTime);
      }
    };
    const ticker = setInterval(onPlayTick, 5);
    await p.play(q[0]);
    p.prebufferQueue(q, 0);
    await done;
    clearInterval(ticker);
    if (starts.length) {
      for (const s of starts) {
        const end = prevEnd !== null ? prevEnd : s.el ? s.now + (s.el.d - s.el.t) : null;
        if (end !== null) errors.push(Math.abs(s.when - end) * 1000);
        prevEnd = s.when + s.duration;
      }
    } else {
      const ends = stepEnds();
      // The first element started on its own; each later one hands over
      // at the scheduled end nearest to it.
      for (const start of elementStarts.slice(1)) {
        if (ends.length) errors.push(Math.min(...ends.map((e) => Math.abs(start - e))) * 1000);
      }
    }
    p.stop();
    return errors;
  }, queue);
}

async function heapMB(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / 1e6;
}

const fmt = (v) => (Number.isFinite(v) ? v.toFixed(1) : "n/a");

async function main() {
  const dir = tempFolder("orvane-playback-bench-");
  const perRun = Math.ceil(TRANSITIONS / RUNS);
  const media = join(dir, "media");
  const fixtures = makePlaybackFixtures(media);
  makeClipAlbum(media, perRun + 1);
  const server = new Orvaned(binary, dir);
  let browser;
  try {
    await server.start();
    await server.scanMusic(media, 2);
    const clipTitles = Array.from({ length: perRun + 1 }, (_, i) => `Clip ${String(i + 1).padStart(2, "0")}`);
    const ids = await waitForTracks(server, [fixtures.long, ...clipTitles]);
    browser = await launchChromium(server.port, AUDIO_FLAGS);
    const { context, page } = await playerPage(browser, server, { timeout: 120_000 });
    const cdp = await context.newCDPSession(page);

    const flac = { id: ids.get(fixtures.long), title: fixtures.long, ext: "flac" };
    const wma = { id: ids.get(fixtures.wma), title: fixtures.wma, ext: "wma" };
    const direct = [];
    const generated = [];
    let generatedNote = "";
    if (!wma.id) generatedNote = "the WMA is not in the catalogue";
    for (let r = 0; r < RUNS; r += 1) {
      direct.push(await firstProgress(page, flac));
      if (!wma.id) continue;
      try {
        generated.push(await firstProgress(page, wma));
      } catch (err) {
        generatedNote = err.message;
      }
    }

    const clips = clipTitles.map((title) => ({ id: ids.get(title), title, ext: "flac" }));
    const heapBefore = await heapMB(cdp);
    const buffer = [];
    const element = [];
    for (let r = 0; r < RUNS; r += 1) {
      // Decoded buffers need a known, short duration; without one the
      // element transition is used.
      buffer.push(...(await handoffs(page, clips.map((c) => ({ ...c, durationSec: CLIP_SEC })))));
      element.push(...(await handoffs(page, clips)));
    }
    const heapAfter = await heapMB(cdp);

    console.log(`runs: ${RUNS}, handoffs per kind: ${buffer.length} buffer, ${element.length} element (orvaned: ${binary})`);
    const figures = (list) => `median ${fmt(median(list.map((x) => x.position)))} ms to a moving position, ${fmt(median(list.map((x) => x.event)))} ms to the first "progress" event`;
    console.log(`play to first progress, direct FLAC: ${figures(direct)} (goal <= 200 ms)`);
    if (generated.length === RUNS) console.log(`play to first progress, generated (WMA): ${figures(generated)} (goal <= 500 ms)`);
    else console.log(`play to first progress, generated (WMA): not available (${generatedNote || "no generated stream"})`);
    console.log(`handoff error, decoded buffer: median ${fmt(median(buffer))} ms, max ${fmt(Math.max(...buffer))} ms (goal <= 5 ms)`);
    console.log(`handoff error, media element: median ${fmt(median(element))} ms, max ${fmt(Math.max(...element))} ms (goal <= 50 ms)`);
    console.log(`heap after GC: ${heapBefore.toFixed(2)} MB before the handoffs, ${heapAfter.toFixed(2)} MB after (${(heapAfter - heapBefore).toFixed(2)} MB)`);
    await context.close();
  } finally {
    if (browser) await browser.close();
    await server.stop();
    if (!process.env.ORVANE_KEEP_TEMP) cleanup(dir);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
