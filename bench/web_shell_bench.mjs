// The web client's shell in Debian's chromium against a warm orvaned that
// serves a catalogue of about 20,000 albums (the shared benchmark
// catalogue at half size). Each figure is the median of RUNS (5) runs:
//   - first contentful paint of the page (goal < 1 s);
//   - the album grid's first page, cold: a new browser profile, nothing
//     stored (goal <= 3 s);
//   - the same from IndexedDB: the profile that has stored the snapshot,
//     reloaded (goal <= 1 s);
//   - the longest main-thread task of the cold load, and of scrolling the
//     windowed grid to its end (goals < 100 ms), with the time from the
//     scroll until the cards there are drawn beside it;
//   - the page's JavaScript heap with the grid drawn and the snapshot held,
//     after a GC.
//
//   node bench/web_shell_bench.mjs <orvaned> <catalogue.db>
// (bench/web_shell_bench.sh finds both.)

import { cleanup, launchChromium, median, observeLongTasks, orvanedOverCopy } from "../tests/web/harness.mjs";

const [binary, catalogue] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
if (!binary || !catalogue) {
  console.error("usage: node bench/web_shell_bench.mjs <orvaned> <catalogue.db>");
  process.exit(2);
}

async function gridFirstPage(page, url) {
  await page.goto(url);
  const handle = await page.waitForFunction(
    () => document.querySelectorAll("#content .album-card").length > 0 && performance.now(),
    undefined,
    { timeout: 120_000, polling: "raf" },
  );
  return handle.jsonValue();
}

async function snapshotStored(page) {
  // The store writes the snapshot's record and its item chunks in one
  // transaction after announcing it: wait until that transaction has
  // committed, so the reload reads a stored snapshot.
  await page.waitForFunction(async () => {
    const dbs = indexedDB.databases ? await indexedDB.databases() : [];
    if (!dbs.some((d) => d.name === "quorvex.entityStore")) return false;
    return new Promise((resolve) => {
      const open = indexedDB.open("quorvex.entityStore");
      open.onerror = () => resolve(false);
      open.onsuccess = () => {
        const db = open.result;
        if (!db.objectStoreNames.contains("snapshots")) {
          db.close();
          resolve(false);
          return;
        }
        const req = db.transaction("snapshots", "readonly").objectStore("snapshots").getAllKeys();
        req.onerror = () => {
          db.close();
          resolve(false);
        };
        req.onsuccess = () => {
          db.close();
          resolve(req.result.some((k) => String(k).includes("|items|")));
        };
      };
    });
  }, undefined, { timeout: 180_000, polling: 500 });
}

// Scrolls the windowed grid to its end and times until the cards there are
// drawn.
async function appendTime(page) {
  return page.evaluate(async () => {
    const content = document.querySelector("#content");
    const firstCard = () => document.querySelector("#content .vgrid-wrap .album-card");
    const before = firstCard();
    await new Promise((r) => setTimeout(r, 500));
    window.__longest = 0;
    const t0 = performance.now();
    content.scrollTop = content.scrollHeight;
    const drawn = () => {
      const cards = document.querySelectorAll("#content .vgrid-wrap .album-card");
      const last = cards[cards.length - 1];
      return firstCard() !== before && last && last.getBoundingClientRect().top < content.getBoundingClientRect().bottom;
    };
    while (!drawn()) {
      if (performance.now() - t0 > 10_000) return { elapsed: -1, longest: window.__longest };
      await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => requestAnimationFrame(r));
    const elapsed = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 300));
    return { elapsed, longest: window.__longest };
  });
}

async function heapMB(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  await cdp.detach();
  return usedSize / (1024 * 1024);
}

async function main() {
  const { dir, server } = await orvanedOverCopy(binary, catalogue, "orvane-web-bench-");
  const browser = await launchChromium(server.port);
  const base = `http://127.0.0.1:${server.port}`;
  const grid = base + "/#/mode/music/albums";
  try {
    const albums = await server.api("GET", "/api/entities?type=music.album&limit=1");
    console.log(`albums in the catalogue: ${albums.headers.get("x-total-count")}`);
    // Warm the server: the snapshot payload and the first list page.
    await server.api("GET", "/api/hydrate");
    await server.api("GET", "/api/entities?type=music.album&limit=500&offset=0");

    const fcp = [], cold = [], stored = [], longest = [], append = [], appendTask = [], heap = [];
    for (let i = 0; i < RUNS; i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await context.addInitScript(observeLongTasks);
      const page = await context.newPage();
      await page.goto(base + "/#/home");
      await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0, undefined, { timeout: 60_000 });
      fcp.push(await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0].startTime));
      await context.close();

      const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await fresh.addInitScript(observeLongTasks);
      const gridPage = await fresh.newPage();
      cold.push(await gridFirstPage(gridPage, grid));
      longest.push(await gridPage.evaluate(() => window.__longest));
      // Append and heap once the snapshot has arrived and been stored, so
      // that the append is measured alone.
      await snapshotStored(gridPage);
      const appended = await appendTime(gridPage);
      append.push(appended.elapsed);
      appendTask.push(appended.longest);
      heap.push(await heapMB(gridPage));
      await gridPage.close();
      const again = await fresh.newPage();
      stored.push(await gridFirstPage(again, grid));
      await fresh.close();
      console.log(`run ${i + 1}: fcp ${fcp[i].toFixed(0)} ms, cold ${cold[i].toFixed(0)} ms, ` +
        `stored ${stored[i].toFixed(0)} ms, longest task ${longest[i].toFixed(0)} ms, ` +
        `append ${append[i].toFixed(0)} ms (longest task ${appendTask[i].toFixed(0)} ms), heap ${heap[i].toFixed(1)} MB`);
    }
    const row = (name, values, unit, goal) => {
      const m = median(values);
      const met = goal === undefined ? "" : m <= goal.limit && (!goal.strict || m < goal.limit) ? "  met" : "  NOT met";
      console.log(`${name.padEnd(34)} ${m.toFixed(unit === "MB" ? 1 : 0).padStart(7)} ${unit}` +
        (goal ? `  (goal ${goal.strict ? "<" : "<="} ${goal.limit} ${unit})${met}` : ""));
    };
    console.log(`medians of ${RUNS} (a longest task of 0 ms: no task reached the browser's 50 ms long-task mark):`);
    row("first contentful paint", fcp, "ms", { limit: 1000, strict: true });
    row("album grid first page, cold", cold, "ms", { limit: 3000 });
    row("album grid first page, IndexedDB", stored, "ms", { limit: 1000 });
    row("longest task (cold load)", longest, "ms", { limit: 100, strict: true });
    row("scroll to the end, longest task", appendTask, "ms", { limit: 100, strict: true });
    row("scroll to the end, scroll to drawn", append, "ms");
    row("JS heap after the grid", heap, "MB");
  } finally {
    await browser.close();
    await server.stop();
    cleanup(dir);
  }
}

main().catch((err) => {
  console.error("web_shell_bench:", err.message);
  process.exit(1);
});
