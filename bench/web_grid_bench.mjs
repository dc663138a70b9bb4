// The windowed music grids in Debian's chromium against a warm orvaned over
// a catalogue of about 50,000 albums (the shared benchmark catalogue at
// 1.25 times its size). Each figure is the median of RUNS (5) runs:
//   - 20 screens of scrolling the album grid, a tenth of a screen a frame:
//     the longest main-thread task (goal <= 50 ms), the 95th percentile of
//     the gaps between frames (goal <= 20 ms), and the most cards mounted
//     at once against (visible rows + 18) x columns;
//   - a snapshot page of albums the grid already shows arriving in the
//     store: cards added or removed in the grid (goal 0, counted by a
//     MutationObserver);
//   - click to first paint of an album page (goal <= 300 ms) and of an
//     artist page (goal <= 500 ms), and both again while routing holds the
//     artist discography request back for 2 s (same goals).
//
//   node bench/web_grid_bench.mjs <orvaned> <work folder> <catalogue copy>
// (bench/web_grid_bench.sh makes the copy.)

import { Orvaned, launchChromium, median, observeLongTasks } from "../tests/web/harness.mjs";

const [binary, dir, db] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
if (!binary || !dir || !db) {
  console.error("usage: node bench/web_grid_bench.mjs <orvaned> <work folder> <catalogue copy>");
  process.exit(2);
}
const VIEWPORT = { width: 1280, height: 800 };

// Waits until the grid of the route holds the whole list (its spacer as
// tall as the total's rows) and answers the total.
async function wholeGrid(page, hash, timeout = 900_000) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  const started = Date.now();
  const progress = setInterval(() => {
    page.evaluate(() => {
      const space = document.querySelector("#content .vgrid-space");
      return `${document.querySelector("#content h1.page-title")?.textContent}, spacer ${space && space.style.height}`;
    }).then((s) => console.log(`waiting for the whole grid (${Math.round((Date.now() - started) / 1000)} s): ${s}`), () => {});
  }, 30_000);
  try {
    return await wholeGridReady(page, timeout);
  } finally {
    clearInterval(progress);
  }
}

async function wholeGridReady(page, timeout) {
  return (await page.waitForFunction(() => {
    const count = document.querySelector("#content h1.page-title .muted-count");
    const space = document.querySelector("#content .vgrid-space");
    const cards = [...document.querySelectorAll("#content .vgrid-wrap .card")];
    if (!count || !space || cards.length < 2) return false;
    const total = Number(count.textContent.replace(/[^0-9]/g, ""));
    const columns = new Set(cards.map((c) => c.style.left)).size;
    const tops = [...new Set(cards.map((c) => parseFloat(c.style.top)))].sort((a, b) => a - b);
    const stride = tops[1] - tops[0];
    // The style reads back with six significant digits on tall grids.
    return total > 0 && stride > 0 && parseFloat(space.style.height) >= 0.999 * Math.ceil(total / columns) * stride ? total : false;
  }, undefined, { timeout, polling: 250 })).jsonValue();
}

function scrollScreens(page, screens) {
  return page.evaluate(async (n) => {
    const content = document.getElementById("content");
    const grid = document.querySelector("#content .vgrid-wrap [data-focus-axis=grid]");
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    content.scrollTop = 0;
    for (let i = 0; i < 10; i++) await frame();
    await new Promise((r) => setTimeout(r, 300));
    window.__longest = 0;
    const gaps = [];
    let mounted = 0;
    let bound = 0;
    let last = await frame();
    const steps = n * 10;
    for (let i = 0; i < steps; i++) {
      content.scrollTop += content.clientHeight / 10;
      const now = await frame();
      gaps.push(now - last);
      last = now;
      const cards = grid.children;
      mounted = Math.max(mounted, cards.length);
      if (i % 10 === 0 && cards.length > 1) {
        const lefts = new Set();
        const tops = new Set();
        for (const c of cards) {
          lefts.add(c.style.left);
          tops.add(parseFloat(c.style.top));
        }
        const t = [...tops].sort((a, b) => a - b);
        const stride = t[1] - t[0];
        if (stride > 0) bound = Math.max(bound, (Math.ceil(content.clientHeight / stride) + 2 + 18) * lefts.size);
      }
    }
    await new Promise((r) => setTimeout(r, 200));
    gaps.sort((a, b) => a - b);
    return { longest: window.__longest, p95: gaps[Math.floor(gaps.length * 0.95)], mounted, bound };
  }, screens);
}

// A page of the albums the grid shows arrives again in the store; answers
// the cards the grid gained or lost.
function snapshotPage(page) {
  return page.evaluate(async () => {
    const { entityStore } = await import("/data/store.js");
    const content = document.getElementById("content");
    content.scrollTop = content.scrollHeight / 3;
    await new Promise((r) => setTimeout(r, 400));
    const grid = document.querySelector("#content .vgrid-wrap [data-focus-axis=grid]");
    let changed = 0;
    const observer = new MutationObserver((records) => {
      for (const r of records) changed += r.addedNodes.length + r.removedNodes.length;
    });
    observer.observe(grid, { childList: true, subtree: true });
    const albums = entityStore.byType("music.album");
    const from = Math.floor(albums.length / 3);
    const copies = albums.slice(Math.max(0, from - 500), from + 500).map((e) => ({ ...e, attrs: { ...e.attrs } }));
    entityStore.applyEntities(copies);
    entityStore.emit("hydrate-partial");
    await new Promise((r) => setTimeout(r, 600));
    observer.disconnect();
    return changed;
  });
}

// Clicks the n-th card of a grid route and times until the page shows the
// card's title in its heading.
async function clickToPaint(page, hash, n) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  await page.waitForFunction(() => document.querySelectorAll("#content .vgrid-wrap .card").length > 12, undefined, { timeout: 60_000 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const card = page.locator("#content .vgrid-wrap .card").nth(n);
  const title = (await card.locator(".card-title").textContent()).trim();
  await page.evaluate(() => {
    window.__longest = 0;
    window.__clickAt = 0;
    document.addEventListener("pointerdown", () => { window.__clickAt = performance.now(); }, { capture: true, once: true });
  });
  await card.locator(".card-title").click();
  const painted = await page.waitForFunction((t) => {
    const h = document.querySelector("#content h1");
    return h && h.textContent.includes(t) && location.hash.startsWith("#/entity/") ? performance.now() : false;
  }, title, { timeout: 30_000, polling: "raf" });
  const at = await painted.jsonValue();
  const { clickAt, longest } = await page.evaluate(() => ({ clickAt: window.__clickAt, longest: window.__longest }));
  clickTasks.push(longest);
  return at - clickAt;
}
// The longest main-thread task of each click until its paint.
const clickTasks = [];

async function main() {
  const server = new Orvaned(binary, dir, db);
  await server.start();
  const browser = await launchChromium(server.port);
  const base = `http://127.0.0.1:${server.port}`;
  try {
    const albums = await server.api("GET", "/api/entities?type=music.album&limit=1");
    console.log(`albums in the catalogue: ${albums.headers.get("x-total-count")}`);
    // Warm the server: the snapshot payload and the first list pages.
    await server.api("GET", "/api/hydrate");
    await server.api("GET", "/api/entities?type=music.album&limit=500&offset=0");
    await server.api("GET", "/api/entities?type=music.artist&limit=500&offset=0");

    const context = await browser.newContext({ viewport: VIEWPORT });
    await context.addInitScript(observeLongTasks);
    const page = await context.newPage();
    await page.goto(base + "/#/home");
    const total = await wholeGrid(page, "#/mode/music/albums");
    console.log(`album grid holds ${total} albums`);

    const longest = [], p95 = [], mounted = [], bound = [], rebuilt = [];
    for (let i = 0; i < RUNS; i++) {
      const s = await scrollScreens(page, 20);
      longest.push(s.longest);
      p95.push(s.p95);
      mounted.push(s.mounted);
      bound.push(s.bound);
      rebuilt.push(await snapshotPage(page));
      console.log(`run ${i + 1}: longest ${s.longest.toFixed(0)} ms, p95 gap ${s.p95.toFixed(1)} ms, ` +
        `mounted ${s.mounted} of at most ${s.bound}, snapshot page: ${rebuilt[i]} cards changed`);
    }

    // How long the server took over each entity detail the clicks asked for.
    const details = [];
    page.on("requestfinished", (r) => {
      if (!/\/api\/entities\/[^/?]+$/.test(new URL(r.url()).pathname)) return;
      const t = r.timing();
      details.push(t.responseEnd - t.requestStart);
    });
    const album = [], artist = [], albumHeld = [], artistHeld = [];
    for (let i = 0; i < RUNS; i++) {
      album.push(await clickToPaint(page, "#/mode/music/albums", 3 + i));
      artist.push(await clickToPaint(page, "#/mode/music/artists", 3 + i));
    }
    await page.route("**/api/artists/*/discography*", async (route) => {
      await new Promise((r) => setTimeout(r, 2000));
      await route.continue().catch(() => {});
    });
    for (let i = 0; i < RUNS; i++) {
      albumHeld.push(await clickToPaint(page, "#/mode/music/albums", 10 + i));
      artistHeld.push(await clickToPaint(page, "#/mode/music/artists", 10 + i));
    }
    console.log(`clicks: album ${album.map((v) => v.toFixed(0)).join(", ")} ms; artist ${artist.map((v) => v.toFixed(0)).join(", ")} ms; ` +
      `held back: album ${albumHeld.map((v) => v.toFixed(0)).join(", ")} ms; artist ${artistHeld.map((v) => v.toFixed(0)).join(", ")} ms`);

    console.log(`entity details asked by the clicks: ${details.map((v) => v.toFixed(0)).join(", ")} ms`);
    console.log(`longest task of each click: ${clickTasks.map((v) => v.toFixed(0)).join(", ")} ms`);
    const row = (name, values, unit, goal) => {
      const m = median(values);
      const met = goal === undefined ? "" : m <= goal ? "  met" : "  NOT met";
      console.log(`${name.padEnd(44)} ${m.toFixed(unit === "ms" ? 1 : 0).padStart(8)} ${unit}` +
        (goal === undefined ? "" : `  (goal <= ${goal} ${unit})${met}`));
    };
    console.log(`medians of ${RUNS} (a longest task of 0 ms: no task reached the browser's 50 ms long-task mark):`);
    row("scrolling 20 screens, longest task", longest, "ms", 50);
    row("scrolling 20 screens, p95 frame gap", p95, "ms", 20);
    row("scrolling 20 screens, most cards mounted", mounted, "cards", median(bound));
    row("snapshot page arriving, cards changed", rebuilt, "cards", 0);
    row("click to first paint, album", album, "ms", 300);
    row("click to first paint, artist", artist, "ms", 500);
    row("  discography held 2 s, album", albumHeld, "ms", 300);
    row("  discography held 2 s, artist", artistHeld, "ms", 500);
    await context.close();
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((err) => {
  console.error("web_grid_bench:", err.message);
  process.exit(1);
});
