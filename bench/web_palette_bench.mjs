// The command palette in Debian's chromium against a warm orvaned over the
// half-size benchmark catalogue, with the page's entity store hydrated
// from it. Each figure is the median of RUNS (5) runs; a run types a few
// queries (names of the catalogue) into the open palette one key at a
// time:
//   - keystroke to render: from the key's event to the next frame after
//     the palette drew its results, the median over the run's keys
//     (goal <= 30 ms);
//   - the longest main-thread task while typing (goal <= 100 ms).
//
//   node bench/web_palette_bench.mjs <orvaned> <work folder> <catalogue copy>
// (bench/web_palette_bench.sh makes the copy.)

import { Orvaned, launchChromium, median, observeLongTasks } from "../tests/web/harness.mjs";

const [binary, dir, db] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
if (!binary || !dir || !db) {
  console.error("usage: node bench/web_palette_bench.mjs <orvaned> <work folder> <catalogue copy>");
  process.exit(2);
}
// What a user types: the start (at most 12 characters) of the names of a
// few albums, an artist and a film of the catalogue, one of them after
// "play ", and a query that matches nothing.
async function queries(server) {
  const nameAt = async (type, offset) => {
    const list = await server.must("GET", `/api/entities?type=${type}&limit=1&offset=${offset}`);
    const e = (Array.isArray(list) ? list : (list && list.items) || [])[0] || {};
    return String((e.attrs && (e.attrs.title || e.attrs.name)) || e.canonicalName || "").slice(0, 12).trim();
  };
  const albums = [await nameAt("music.album", 1234), await nameAt("music.album", 9012), await nameAt("music.album", 17000)];
  const artist = await nameAt("music.artist", 321);
  const film = await nameAt("movies.movie", 4321);
  return [albums[0], artist, "play " + albums[1].split(" ")[0], film, albums[2], "zqxj"].filter((q) => q.trim());
}

// Times every key of the query: the key's event to the frame after the
// palette's render (which the input event runs at once).
async function typeTimed(page, query) {
  await page.evaluate(() => {
    const input = document.querySelector(".cmdk-input");
    window.__keyTimes = [];
    if (input.__timed) return;
    input.__timed = true;
    input.addEventListener("keydown", (ev) => {
      const t0 = ev.timeStamp;
      requestAnimationFrame(() => window.__keyTimes.push(performance.now() - t0));
    }, { capture: true });
  });
  await page.locator(".cmdk-input").fill("");
  let n = 0;
  for (const ch of query) {
    await page.keyboard.type(ch);
    await page.waitForFunction((k) => window.__keyTimes.length >= k, ++n, { polling: "raf" });
  }
  return page.evaluate(() => window.__keyTimes.slice());
}

async function main() {
  const server = new Orvaned(binary, dir, db);
  await server.start();
  const browser = await launchChromium(server.port);
  const base = `http://127.0.0.1:${server.port}`;
  try {
    const albums = await server.api("GET", "/api/entities?type=music.album&limit=1");
    console.log(`albums in the catalogue: ${albums.headers.get("x-total-count")}`);
    await server.api("GET", "/api/hydrate");
    const QUERIES = await queries(server);
    console.log(`queries: ${QUERIES.map((q) => JSON.stringify(q)).join(", ")}`);

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(observeLongTasks);
    const page = await context.newPage();
    page.setDefaultTimeout(600_000);
    await page.goto(base + "/#/home");
    await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
    // Opening the palette starts the store; wait until it holds the snapshot.
    await page.keyboard.press("Control+k");
    await page.waitForSelector(".cmdk-input");
    const t0 = Date.now();
    let count = 0;
    while (!count) {
      count = await page.evaluate(async () => {
        const { entityStore } = await import("/data/store.js");
        return entityStore.isHydrated() ? entityStore.items.length : 0;
      });
      if (!count) await new Promise((r) => setTimeout(r, 500));
    }
    console.log(`store hydrated with ${count} entities in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    // The first keys after the snapshot arrived, untimed: the palette
    // prepares the store's entities once per store change.
    await typeTimed(page, "a");

    const keys = [];
    const longest = [];
    for (let i = 0; i < RUNS; i++) {
      await page.evaluate(() => { window.__longest = 0; });
      const times = [];
      for (const q of QUERIES) times.push(...(await typeTimed(page, q)));
      keys.push(median(times));
      longest.push(await page.evaluate(() => window.__longest));
      console.log(`run ${i + 1}: keystroke to render median ${keys[i].toFixed(1)} ms (slowest key ${Math.max(...times).toFixed(1)} ms), longest task ${longest[i].toFixed(0)} ms`);
    }
    const row = (name, values, goal) => {
      const m = median(values);
      console.log(`${name.padEnd(34)} ${m.toFixed(1).padStart(7)} ms  (goal <= ${goal} ms)  ${m <= goal ? "met" : "NOT met"}`);
    };
    console.log(`medians of ${RUNS} (a longest task of 0 ms: no task reached the browser's 50 ms long-task mark):`);
    row("keystroke to render", keys, 30);
    row("longest task while typing", longest, 100);
    await context.close();
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((err) => {
  console.error("web_palette_bench:", err.message);
  process.exit(1);
});
