// Adding a music library as a new user does it in the web client, against
// mpd's update of the same folder. Rounds alternate (orvaned first in odd
// rounds, mpd first in even ones); each figure is the median of RUNS (3):
//   - orvaned: from the click on "Create library" in the library manager
//     (folder typed into the storage picker's path box) until the album
//     grid, opened at once with the activity panel open over it, counts
//     every album of the folder; a fresh orvaned and browser profile each
//     round;
//   - mpd: `mpc update --wait` over the same files, on an mpd that started
//     over an empty music folder (its first update done) before the files
//     were linked into it;
//   - the ratio orvaned / mpd;
//   - the longest main-thread task while the panel is open during that
//     scan (goal <= 50 ms; 0 ms: no task reached the browser's 50 ms
//     long-task mark).
//
//   node bench/web_setup_bench.mjs <orvaned> <music folder>
// (bench/web_setup_bench.sh makes the folder and finds both.)

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Orvaned, cleanup, freePort, launchChromium, median, observeLongTasks, tempFolder } from "../tests/web/harness.mjs";

const [binary, folder] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 3);
const TIMEOUT_MS = Number(process.env.BENCH_SCAN_TIMEOUT || 600) * 1000;
if (!binary || !folder) {
  console.error("usage: node bench/web_setup_bench.mjs <orvaned> <music folder>");
  process.exit(2);
}

// The album folders under <artist>/<album> of the generated library.
function albumCount(root) {
  let n = 0;
  for (const artist of readdirSync(root, { withFileTypes: true })) {
    if (!artist.isDirectory()) continue;
    n += readdirSync(join(root, artist.name), { withFileTypes: true }).filter((d) => d.isDirectory()).length;
  }
  return n;
}

async function orvanedRound(albums) {
  const dir = tempFolder("orvane-web-setup-bench-");
  const server = new Orvaned(binary, dir);
  await server.start();
  const browser = await launchChromium(server.port);
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(observeLongTasks);
    const page = await context.newPage();
    page.setDefaultTimeout(60_000);
    await page.goto(`${server.base}/#/settings/libraries?add=1&mode=music`);
    await page.click(".library-add-folder");
    await page.fill(".storage-path-input", folder);
    await page.press(".storage-path-input", "Enter");
    await page.waitForSelector(".library-editor .library-folder-label");
    const t0 = Date.now();
    await page.click("text=Create library");
    await page.waitForFunction(() => !document.querySelector(".library-editor"));
    await page.evaluate(() => {
      location.hash = "#/mode/music/albums";
    });
    await page.waitForSelector(".scan-indicator:not([hidden])");
    await page.click(".scan-indicator");
    await page.waitForSelector(".scan-panel");
    await page.evaluate(() => {
      window.__longest = 0;
    });
    await page.waitForFunction(
      (want) => {
        const count = document.querySelector("#content .page-title .muted-count");
        return count && count.textContent.trim() === "· " + want;
      },
      albums,
      { timeout: TIMEOUT_MS, polling: 100 },
    );
    const elapsed = (Date.now() - t0) / 1000;
    const panelOpen = await page.evaluate(() => !!document.querySelector(".scan-panel"));
    const longest = await page.evaluate(() => window.__longest);
    await context.close();
    if (!panelOpen) throw new Error("the activity panel closed during the scan");
    return { elapsed, longest };
  } finally {
    await browser.close();
    await server.stop();
    cleanup(dir);
  }
}

function waitForLog(path, text, proc) {
  return (async () => {
    const deadline = Date.now() + TIMEOUT_MS;
    while (Date.now() < deadline) {
      if (proc.exitCode !== null) throw new Error("mpd stopped: " + readFileSync(path, "utf8"));
      try {
        if (readFileSync(path, "utf8").includes(text)) return;
      } catch {}
      await sleep(20);
    }
    throw new Error(`mpd never logged "${text}"`);
  })();
}

async function mpdRound() {
  const dir = tempFolder("orvane-web-setup-mpd-");
  const music = join(dir, "music");
  mkdirSync(music);
  const port = await freePort();
  const log = join(dir, "log");
  writeFileSync(log, "");
  writeFileSync(
    join(dir, "mpd.conf"),
    [
      `music_directory "${music}"`,
      `db_file "${join(dir, "database")}"`,
      `log_file "${log}"`,
      `log_level "verbose"`,
      `bind_to_address "127.0.0.1"`,
      `port "${port}"`,
      `zeroconf_enabled "no"`,
      `auto_update "no"`,
      `audio_output {`,
      `  type "null"`,
      `  name "null"`,
      `}`,
      "",
    ].join("\n"),
  );
  const mpd = spawn("mpd", ["--no-daemon", join(dir, "mpd.conf")], { stdio: "ignore" });
  try {
    await waitForLog(log, "update: finished", mpd);
    // The same files, linked in: no copy, same inodes and page cache.
    execFileSync("cp", ["-al", folder, join(music, "lib")]);
    const t0 = Date.now();
    execFileSync("mpc", ["-q", "-h", "127.0.0.1", "-p", String(port), "update", "--wait"]);
    return (Date.now() - t0) / 1000;
  } finally {
    mpd.kill("SIGTERM");
    await new Promise((resolve) => (mpd.exitCode !== null ? resolve() : mpd.once("exit", resolve)));
    cleanup(dir);
  }
}

async function main() {
  const albums = albumCount(folder);
  console.log(`web_setup_bench: ${folder}, ${albums} albums, ${RUNS} rounds`);
  const o = [], m = [], longest = [];
  for (let i = 0; i < RUNS; i++) {
    let mpd;
    let ours;
    if (i % 2 === 0) {
      ours = await orvanedRound(albums);
      mpd = await mpdRound();
    } else {
      mpd = await mpdRound();
      ours = await orvanedRound(albums);
    }
    o.push(ours.elapsed);
    longest.push(ours.longest);
    m.push(mpd);
    console.log(`round ${i + 1}: orvaned ${ours.elapsed.toFixed(2)} s (longest task ${ours.longest.toFixed(0)} ms), ` +
      `mpd ${mpd.toFixed(2)} s`);
  }
  const om = median(o), mm = median(m), lm = median(longest);
  console.log(`medians of ${RUNS}:`);
  console.log(`"Create library" to every album on the grid  ${om.toFixed(2)} s`);
  console.log(`mpc update --wait                            ${mm.toFixed(2)} s`);
  console.log(`ratio orvaned / mpd                          ${(om / mm).toFixed(2)}`);
  console.log(`longest task with the panel open             ${lm.toFixed(0)} ms  (goal <= 50 ms)` +
    (lm <= 50 ? "  met" : "  NOT met"));
}

main().catch((err) => {
  console.error("web_setup_bench:", err.message);
  process.exit(1);
});
