// The Settings page in Debian's chromium against a warm orvaned that serves
// the shared benchmark catalogue (half size by default). Each figure is the
// median of RUNS (5) runs, each in a new browser profile:
//   - Settings first paint with its seven requests, in the app: from the
//     hash change on a drawn shell until every section is drawn from the
//     seven answers (goal <= 500 ms);
//   - the same from a cold page load: from navigation start (the shell's
//     own start-up included), held to the same goal;
//   - the slowest of the seven answers as the page saw it, and the longest
//     main-thread task of the in-app paint.
//
//   node bench/web_settings_bench.mjs <orvaned> <catalogue.db>
// (bench/web_settings_bench.sh finds both.)

import { cleanup, launchChromium, median, observeLongTasks, orvanedOverCopy } from "../tests/web/harness.mjs";

const [binary, catalogue] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
if (!binary || !catalogue) {
  console.error("usage: node bench/web_settings_bench.mjs <orvaned> <catalogue.db>");
  process.exit(2);
}

// The seven reads of a Settings load, by path (the optional services'
// reads, which this server does not offer, are not made).
const READS = [
  "/api/settings", "/api/smb/shares", "/api/profiles", "/api/plugins", "/api/sharing",
  "/api/remote-access", "/api/access/audit",
];

// Resolves with performance.now() once the last section is on the page.
const drawn = (page) =>
  page
    .waitForFunction(() => document.querySelector("#content #settings-profiles") && performance.now(), undefined, {
      timeout: 60_000,
      polling: "raf",
    })
    .then((h) => h.jsonValue());

// The slowest of the seven answers since the mark, as resource timings.
const slowestRead = (page, since) =>
  page.evaluate(
    ({ reads, since }) => {
      const seen = new Map();
      for (const e of performance.getEntriesByType("resource")) {
        const path = new URL(e.name).pathname;
        if (reads.includes(path) && e.startTime >= since) seen.set(path, Math.max(seen.get(path) || 0, e.duration));
      }
      return { count: seen.size, slowest: Math.max(0, ...seen.values()) };
    },
    { reads: READS, since },
  );

async function main() {
  const { dir, server } = await orvanedOverCopy(binary, catalogue, "orvane-web-settings-bench-");
  const browser = await launchChromium(server.port);
  const base = `http://127.0.0.1:${server.port}`;
  try {
    const albums = await server.api("GET", "/api/entities?type=music.album&limit=1");
    console.log(`albums in the catalogue: ${albums.headers.get("x-total-count")}`);
    // Warm the server: each read once.
    for (const path of READS) await server.api("GET", path);

    const inApp = [], cold = [], slowest = [], longest = [];
    for (let i = 0; i < RUNS; i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, serviceWorkers: "block" });
      await context.addInitScript(observeLongTasks);
      const page = await context.newPage();
      await page.goto(base + "/#/home");
      await page.waitForFunction(() => document.querySelector("#sidebar .nav-item") && document.querySelector("#content .page"), undefined, { timeout: 60_000 });
      await page.waitForLoadState("networkidle");
      const t0 = await page.evaluate(() => {
        window.__longest = 0;
        const t = performance.now();
        location.hash = "#/settings";
        return t;
      });
      inApp.push((await drawn(page)) - t0);
      longest.push(await page.evaluate(() => window.__longest));
      const reads = await slowestRead(page, t0);
      if (reads.count !== READS.length) throw new Error(`the page made ${reads.count} of the seven reads`);
      slowest.push(reads.slowest);
      await context.close();

      const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 }, serviceWorkers: "block" });
      const coldPage = await fresh.newPage();
      await coldPage.goto(base + "/#/settings");
      cold.push(await drawn(coldPage));
      await fresh.close();
      console.log(`run ${i + 1}: in the app ${inApp[i].toFixed(0)} ms (slowest read ${slowest[i].toFixed(0)} ms, ` +
        `longest task ${longest[i].toFixed(0)} ms), cold load ${cold[i].toFixed(0)} ms`);
    }
    const row = (name, values, goal) => {
      const m = median(values);
      console.log(`${name.padEnd(44)} ${m.toFixed(0).padStart(6)} ms` +
        (goal ? `  (goal <= ${goal} ms)${m <= goal ? "  met" : "  NOT met"}` : ""));
    };
    console.log(`medians of ${RUNS} (a longest task of 0 ms: no task reached the browser's 50 ms long-task mark):`);
    row("Settings first paint with its seven requests", inApp, 500);
    row("  slowest of the seven answers", slowest);
    row("  longest task", longest);
    row("Settings from a cold page load", cold, 500);
  } finally {
    await browser.close();
    await server.stop();
    cleanup(dir);
  }
}

main().catch((err) => {
  console.error("web_settings_bench:", err.message);
  process.exit(1);
});
