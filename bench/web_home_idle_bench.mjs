// What an idle client asks for: a real orvaned over a generated music
// library, scanned until the scan has ended and its file, artwork and
// matching jobs are done (online work may go on waiting for services that
// cannot be reached), then Home and an album page in Debian's chromium at
// 1366x768, each left alone for a real minute with the live hub open.
// Prints, for each page, the requests it sent in that minute (goal 0), by
// path, and the hub frames it received.
//
//   node bench/web_home_idle_bench.mjs <orvaned> <music folder>
// (bench/web_home_bench.sh idle makes the folder.)

import { setTimeout as sleep } from "node:timers/promises";

import { Orvaned, cleanup, launchChromium, tempFolder, waitFor } from "../tests/web/harness.mjs";

const [binary, folder] = process.argv.slice(2);
if (!binary || !folder) {
  console.error("usage: node bench/web_home_idle_bench.mjs <orvaned> <music folder>");
  process.exit(2);
}
const MINUTE_MS = Number(process.env.IDLE_MS || 60_000);
// A page is left alone once it has assembled and then SETTLE_MS more (its
// first answers and their pictures).
const SETTLE_MS = Number(process.env.SETTLE_MS || 5_000);

const dir = tempFolder("orvane-idle-bench-");
const server = new Orvaned(binary, dir);
let browser;
try {
  await server.start();
  const lib = await server.must("POST", "/api/libraries", { name: "Music", modeId: "music", type: "music", folders: [folder] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  await waitFor("the library to settle", async () => {
    const scans = await server.must("GET", "/api/scans");
    const rows = Array.isArray(scans) ? scans : Object.values(scans || {});
    const done = rows.length > 0 && rows.every((r) => ["done", "error", "canceled"].includes(String(r.phase || "").toLowerCase()));
    const q = await server.must("GET", "/api/import-queue");
    return done && ["metadata", "artwork", "enrich"].every((k) => !q[k] || Number(q[k].pending || 0) + Number(q[k].running || 0) === 0);
  }, 600_000, 500);
  const albums = await server.must("GET", "/api/entities?type=music.album&limit=1");
  const album = (Array.isArray(albums) ? albums : albums.items || [])[0];

  browser = await launchChromium(server.port);
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  for (const [name, hash] of [["Home", "#/home"], ["album page", album ? `#/entity/${album.id}` : "#/home"]]) {
    const page = await context.newPage();
    const asked = [];
    let frames = 0;
    let counting = false;
    page.on("request", (r) => {
      if (counting) asked.push(new URL(r.url()).pathname);
    });
    page.on("websocket", (ws) => ws.on("framereceived", () => {
      if (counting) frames++;
    }));
    await page.goto(`${server.base}/${hash}`);
    await page.waitForFunction(() => {
      const c = document.querySelector("#content");
      return !!c && c.children.length > 0 && !c.querySelector("[aria-busy=true], .assembling");
    }, undefined, { timeout: 120_000 });
    await sleep(SETTLE_MS);
    counting = true;
    await sleep(MINUTE_MS);
    counting = false;
    const byPath = new Map();
    for (const p of asked) byPath.set(p, (byPath.get(p) || 0) + 1);
    const perMinute = (n) => Math.round((n * 60_000) / MINUTE_MS);
    console.log(`idle ${name}: ${perMinute(asked.length)} requests per minute (goal 0), ${perMinute(frames)} hub frames per minute`);
    for (const [p, n] of [...byPath].sort((a, b) => b[1] - a[1])) console.log(`  ${String(n).padStart(4)} ${p}`);
    await page.close();
  }
  await context.close();
} finally {
  if (browser) await browser.close();
  await server.stop();
  if (!process.env.ORVANE_KEEP_TEMP) cleanup(dir);
}
