// Home in Debian's chromium against a warm orvaned over the shared
// benchmark catalogue at its full size (about 600,000 entities), with a
// month of recent listening (web_home_bench.sh adds it to the copy) and,
// added here through the API before the browser visits, what the other
// sections of Home show: playlists, Listen Later, films and an episode under
// way, and a client plug-in with a home rail, enabled at the console.
// Each figure is the median of RUNS (3) runs, cold (a new browser profile:
// empty storage, a fresh page) and warm (a second visit in that profile):
//   - first paint: the page's first contentful paint (the shell or the
//     skeleton);
//   - final paint: the frame after Home has revealed its shelves and every
//     section has answered (the page drops aria-busy), goal <= 1 s cold and
//     <= 300 ms warm;
//   - draws per visit: how many times the visit built a Home page (goal 1),
//     and how many times a shelf was filled again after its first fill;
//   - the longest main-thread task of the visit, until its requests have
//     ended and the page is idle (goal <= 100 ms; the browser reports
//     tasks of 50 ms and more, so 0 stands for none that long);
//   - every API request of the visit (Home's own and its read-ahead), from
//     the page's Resource Timing (responseEnd - startTime): the worst over
//     the runs and the median, cold and warm, goal <= 350 ms each;
// and, to say where the time goes: when the last script module has loaded,
// when the client makes its first API request and when the last API answer
// has come (all from the navigation's start). Each visit says which of
// Home's eleven sections it showed.
//
// RUNS sets the number of runs; TIMELINE=1 prints the first runs' every
// resource, PROFILE=1 their main thread, PERF_OUT=file the server's calls
// over the first cold visit, and WARM_WITHOUT leaves out the home cache or
// the service worker (see below).
//
//   node bench/web_home_bench.mjs <orvaned> <work folder> <catalogue copy>
// (bench/web_home_bench.sh makes the copy.)

import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Orvaned, countHomeDraws, launchChromium, median, observeLongTasks } from "../tests/web/harness.mjs";

const [binary, dir, db] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 3);
if (!binary || !dir || !db) {
  console.error("usage: node bench/web_home_bench.mjs <orvaned> <work folder> <catalogue copy>");
  process.exit(2);
}
const VIEWPORT = { width: 1440, height: 900 };
// WARM_WITHOUT=home-cache: each warm visit starts without the home cache
// the cold one left; WARM_WITHOUT=service-worker: no service worker is
// registered (on either visit); both, separated by a comma. To tell what the
// warm visit's time is spent on.
const WITHOUT = (process.env.WARM_WITHOUT || "").split(",").filter(Boolean);
if (WITHOUT.some((w) => !["home-cache", "service-worker"].includes(w))) {
  console.error("WARM_WITHOUT names home-cache, service-worker or both");
  process.exit(2);
}
if (WITHOUT.length) console.log(`warm visits without the ${WITHOUT.map((w) => w.replace("-", " ")).join(" and the ")}`);

// The plug-in the bench drops in the plug-in folder: one home rail of a
// few cards under its heading.
const PLUGIN_ID = "bench-rail";
const PLUGIN_RAIL = "Bench picks";
function writePlugin(folder) {
  const at = join(folder, PLUGIN_ID);
  mkdirSync(at, { recursive: true });
  writeFileSync(join(at, "plugin.json"), JSON.stringify({
    id: PLUGIN_ID, name: "Bench rail", version: "1", type: "ui", entry: { js: "entry.js" },
  }));
  writeFileSync(join(at, "entry.js"), `window.Duzazor.plugins.registerHomeRail({
  id: ${JSON.stringify(PLUGIN_ID)},
  title: ${JSON.stringify(PLUGIN_RAIL)},
  render: ({ el }) => el("section", { class: "rail" }, [
    el("div", { class: "rail-head" }, [el("h2", { class: "rail-title" }, ${JSON.stringify(PLUGIN_RAIL)})]),
    el("div", { class: "rail-scroller" }, [1, 2, 3, 4, 5].map((n) =>
      el("div", { class: "card" }, [el("div", { class: "card-title" }, "Pick " + n)]))),
  ]),
});
`);
}

// Home's eleven sections in page order, each with the test of the name a
// shown slot answers (homeSlots).
const SECTIONS = [
  ["Continue Watching", (n) => n === "Continue Watching"],
  ["Mixes for you", (n) => n === "Mixes for you"],
  ["Stations", (n) => n === "Stations"],
  ["Listen Later", (n) => n === "Listen Later"],
  ["recent music strip", (n) => n === "Recently Played Music" || n === "Recently Added Music"],
  ["Your recent artists", (n) => n === "Your recent artists"],
  ["recently added rails", (n) => /^Recently Added (?!Music$)/.test(n)],
  ["On This Day", (n) => n === "On This Day"],
  ["living cards", (n) => n.startsWith("living cards:")],
  ["Playlists", (n) => n === "Playlists"],
  ["plug-in rails", (n) => n.startsWith("plug-in rails:")],
];

// Page function: a name for each filled slot of Home, in page order (the
// rail's title; the living cards and the plug-in rails with their rails'
// titles; Listen Later's empty card as such).
function homeSlots() {
  const titles = (node) => [...node.querySelectorAll(".rail-title, .rail-strip-title")].map((t) => t.textContent.trim());
  return [...document.querySelectorAll("#content .home-shelves > .home-slot")].filter((s) => s.firstElementChild).map((s) => {
    if (s.querySelector(".living-cards")) return "living cards: " + titles(s).join(" | ");
    if (s.querySelector(".plugin-rails")) return "plug-in rails: " + titles(s).join(" | ");
    if (s.querySelector(".listen-later-empty")) return "Listen Later (empty)";
    return titles(s)[0] || "(untitled)";
  });
}

// Which of the eleven sections the slots named show, and whether the
// bench plug-in's rail is among the plug-in rails.
function sectionsShown(slots) {
  const shown = SECTIONS.filter(([, test]) => slots.some(test)).map(([name]) => name);
  const rail = slots.some((n) => n.startsWith("plug-in rails:") && n.includes(PLUGIN_RAIL));
  return { shown, missing: SECTIONS.map(([name]) => name).filter((n) => !shown.includes(n)), rail };
}

// Opens Home and answers {first, final} in ms from the navigation's start,
// the sections shown, every API request's time (Resource Timing) by path,
// and the visit's draws and longest task once its requests (Home's
// read-ahead too) have ended and the page is idle.
async function visit(page, url) {
  await page.goto(url);
  const final = await (await page.waitForFunction(() => {
    const home = document.querySelector("#content .console-home");
    if (!home || home.classList.contains("assembling") || home.hasAttribute("aria-busy")) return false;
    return new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
  }, undefined, { timeout: 120_000, polling: "raf" })).jsonValue();
  const first = await (await page.waitForFunction(() => {
    const e = performance.getEntriesByName("first-contentful-paint")[0];
    return e ? e.startTime : false;
  }, undefined, { timeout: 60_000 })).jsonValue();
  const slots = await page.evaluate(homeSlots);
  // Home reads ahead the music strip's full lists PREFETCH_DELAY_MS
  // (2.5 s) after it is drawn: wait past that, then for the network.
  await page.waitForLoadState("networkidle");
  await page.waitForFunction(() => performance.now() > 3000, undefined, { timeout: 60_000 });
  await page.waitForLoadState("networkidle");
  // Where the time goes: the modules until the client's first API request,
  // then the API answers until the last one Home waited for.
  const phases = await page.evaluate((finalAt) => {
    const res = performance.getEntriesByType("resource");
    const api = res.filter((r) => new URL(r.name).pathname.startsWith("/api/") && r.startTime <= finalAt);
    const modules = res.filter((r) => /\.js$/.test(new URL(r.name).pathname));
    return {
      modules: modules.length,
      modulesEnd: Math.max(0, ...modules.map((r) => r.responseEnd)),
      firstApi: api.length ? Math.min(...api.map((r) => r.startTime)) : 0,
      lastApi: api.length ? Math.max(...api.map((r) => r.responseEnd)) : 0,
    };
  }, final);
  // Each API request's time from the page's asking to the answer's end, by
  // path and query (a list's offset left out); the slowest of a path asked
  // more than once. The living cards' visit session is left out too.
  const requests = new Map(await page.evaluate(() => {
    const by = new Map();
    for (const r of performance.getEntriesByType("resource")) {
      const u = new URL(r.name);
      if (!u.pathname.startsWith("/api/") || u.pathname.startsWith("/api/artwork")) continue;
      const key = u.pathname + u.search.replace(/([?&])(offset|session)=\w+&?/g, "$1").replace(/[?&]$/, "");
      by.set(key, Math.max(by.get(key) || 0, r.responseEnd - r.startTime));
    }
    return [...by.entries()];
  }));
  // Every resource's timeline, from the navigation's start: when the page
  // asked for it, how long it queued for a connection (or the service
  // worker), the server's wait until the first byte, and the download.
  const timeline = await page.evaluate(() => performance.getEntriesByType("resource").map((r) => ({
    path: new URL(r.name).pathname + new URL(r.name).search,
    start: r.startTime,
    queued: (r.requestStart || r.startTime) - r.startTime,
    wait: r.responseStart && r.requestStart ? r.responseStart - r.requestStart : 0,
    download: r.responseEnd - (r.responseStart || r.responseEnd),
    end: r.responseEnd,
    worker: r.workerStart > 0,
    bytes: r.transferSize,
  })));
  // The document's own timing (through the service worker or not) and the
  // size of the home cache the visit leaves in local storage.
  const documentTiming = await page.evaluate(() => {
    const n = performance.getEntriesByType("navigation")[0];
    const at = (v) => (v > 0 ? v : 0);
    return n ? {
      workerStart: at(n.workerStart), requestStart: at(n.requestStart), responseStart: at(n.responseStart),
      responseEnd: at(n.responseEnd), interactive: at(n.domInteractive), loaded: at(n.domContentLoadedEventEnd),
      homeCache: (localStorage.getItem("orvane.homeRails.v1") || "").length,
      // What one write of a shelf costs the page: the whole cache read,
      // parsed, written back as text and stored (the median of 5).
      homeCacheWrite: (() => {
        const text = localStorage.getItem("orvane.homeRails.v1");
        if (!text) return 0;
        const times = [];
        for (let k = 0; k < 5; k++) {
          const t = performance.now();
          localStorage.setItem("orvane.homeRails.v1", JSON.stringify(JSON.parse(localStorage.getItem("orvane.homeRails.v1"))));
          times.push(performance.now() - t);
        }
        return times.sort((a, b) => a - b)[2];
      })(),
    } : null;
  });
  const draws = await page.evaluate(() => new Promise((resolve) => requestIdleCallback(() => resolve({ ...window.__homeDraws, longestTask: window.__longest }))));
  return { first, final, requests, slots, phases, timeline, documentTiming, draws };
}

// TIMELINE=1: the first run's resources, in the order the page asked for
// them, and the medians of each kind.
function printTimeline(name, timeline, doc) {
  if (doc) {
    const f = (v) => v.toFixed(0);
    console.log(`${name} visit, the document: service worker started ${doc.workerStart ? f(doc.workerStart) : "-"}, ` +
      `request ${f(doc.requestStart)}, first byte ${f(doc.responseStart)}, end ${f(doc.responseEnd)}, ` +
      `interactive ${f(doc.interactive)}, DOMContentLoaded done ${f(doc.loaded)} ms; ` +
      `home cache ${(doc.homeCache / 1024).toFixed(0)} KiB of text after the visit, ` +
      `one read and write of it ${doc.homeCacheWrite.toFixed(1)} ms`);
  }
  console.log(`${name} visit, every resource (ms from the navigation's start):`);
  console.log("   start  queued    wait  downld     end  sw  path");
  const f = (v) => v.toFixed(0).padStart(7);
  for (const r of [...timeline].sort((a, b) => a.start - b.start))
    console.log(`${f(r.start)} ${f(r.queued)} ${f(r.wait)} ${f(r.download)} ${f(r.end)}  ${r.worker ? "sw" : "  "}  ${r.path}`);
  const kind = (p) => p.startsWith("/api/artwork") || p.includes("/artwork") ? "artwork" : p.startsWith("/api/") ? "api" : "static";
  for (const k of ["static", "api", "artwork"]) {
    const of = timeline.filter((r) => kind(r.path) === k);
    if (!of.length) continue;
    console.log(`  ${k.padEnd(8)} ${String(of.length).padStart(3)} requests, median queued ${median(of.map((r) => r.queued)).toFixed(0)} ms, ` +
      `wait ${median(of.map((r) => r.wait)).toFixed(0)} ms, download ${median(of.map((r) => r.download)).toFixed(0)} ms`);
  }
}

// The functions that took the most of a CPU profile's samples, by their
// own time.
function printProfile(name, profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const step = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
  for (const id of profile.samples) {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url ? new URL(f.url, "http://x").pathname + ":" + (f.lineNumber + 1) : ""}`;
    self.set(key, (self.get(key) || 0) + step);
  }
  // Per 200 ms from the profile's start: the busiest functions, by the
  // outermost page function under which they ran.
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const outer = (id) => {
    let best = null;
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const f = byId.get(at).callFrame;
      if (f.url && f.functionName) best = `${f.functionName} ${new URL(f.url, "http://x").pathname}:${f.lineNumber + 1}`;
    }
    return best || byId.get(id).callFrame.functionName || "(native)";
  };
  const buckets = new Map();
  let t = 0;
  profile.samples.forEach((id, k) => {
    t += (profile.timeDeltas[k] || 0) / 1000;
    const name = byId.get(id).callFrame.functionName;
    if (name === "(idle)") return;
    const b = Math.floor(t / 200);
    const m = buckets.get(b) || new Map();
    const key = outer(id);
    m.set(key, (m.get(key) || 0) + (profile.timeDeltas[k] || 0) / 1000);
    buckets.set(b, m);
  });
  console.log(`${name} visit, the page's main thread per 200 ms (busy ms, top callers):`);
  for (const [b, m] of [...buckets.entries()].sort((x, y) => x[0] - y[0])) {
    const busy = [...m.values()].reduce((a, v) => a + v, 0);
    const top = [...m.entries()].sort((x, y) => y[1] - x[1]).slice(0, 3).map(([k, v]) => `${k} ${v.toFixed(0)}`).join("; ");
    console.log(`  ${String(b * 200).padStart(5)} ms  ${busy.toFixed(0).padStart(4)}  ${top}`);
  }
  console.log(`${name} visit, the page's main thread by own time (ms):`);
  [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25)
    .forEach(([k, ms]) => console.log(`  ${ms.toFixed(0).padStart(6)}  ${k}`));
}

// The entities of a list answer (a list, or {items}).
const listed = (answer) => (Array.isArray(answer) ? answer : (answer && answer.items) || []);

// What the sections that are not the listening's show, made at the console
// as a listener would: the bench plug-in enabled, four playlists of twelve
// tracks, twelve albums to listen to later, three films and an episode
// under way. The play events are the profile "default"'s: the console must
// be acting as that profile.
async function setUpHome(server) {
  const started = Date.now();
  const session = await server.must("GET", "/api/session");
  const profile = session && session.activeProfile;
  console.log(`the console's active profile: ${JSON.stringify(profile)}`);
  if (profile !== "default") throw new Error(`the copy's play events are the profile "default"'s, not the console's ${JSON.stringify(profile)}`);
  await server.must("POST", "/api/plugins/rescan");
  await server.must("POST", `/api/plugins/${PLUGIN_ID}/enable`);
  const some = async (type, limit, offset, art = "&withArtwork=1") =>
    listed(await server.must("GET", `/api/entities?type=${type}&limit=${limit}&offset=${offset}${art}`)).map((e) => e.id);
  const tracks = await some("music.track", 48, 100);
  for (let p = 0; p < 4; p++) {
    const list = await server.must("POST", "/api/collections", { name: `Bench playlist ${p + 1}`, type: "manual" });
    for (const id of tracks.slice(p * 12, p * 12 + 12)) await server.must("POST", `/api/collections/${list.id}/items`, { entityId: id });
  }
  for (const id of await some("music.album", 12, 50)) await server.must("POST", `/api/listen-later/${id}`);
  const films = await some("movies.movie", 3, 10);
  const episodes = await some("tv.episode", 1, 10, "");
  for (const [k, id] of [...films, ...episodes].entries()) {
    await server.must("PUT", `/api/progress/${id}`, { positionSec: 600 + 300 * k, durationSec: 5400 });
  }
  console.log(`set-up at the console (plug-in, ${4 * 12} playlist tracks, 12 albums to listen later, ` +
    `${films.length + episodes.length} under way): ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const home = await server.must("GET", "/api/home");
  const cards = (home && home.cards) || [];
  console.log(`/api/home cards: ${cards.map((c) => `${c.title || c.section} (${(c.items || []).length})`).join(", ") || "none"}`);
}

async function main() {
  const server = new Orvaned(binary, dir, db);
  writePlugin(join(dir, "plugins"));
  await server.start();
  const browser = await launchChromium(server.port);
  const base = `http://127.0.0.1:${server.port}`;
  try {
    const all = await server.api("GET", "/api/entities?type=music.album&limit=1");
    console.log(`albums in the catalogue: ${all.headers.get("x-total-count")}`);
    await setUpHome(server);
    // Warm the server once: the shell's and Home's own requests (the first
    // use of Listen Later on a catalogue without it writes the collection,
    // behind the start-up work that holds the writer; the first total of a
    // list is counted once per content revision; the first mixes, recent
    // artists and index status are read once).
    for (const path of [
      "/api/libraries",
      "/api/home",
      "/api/continue?limit=24",
      "/api/listen-later",
      "/api/collections",
      "/api/favorites",
      "/api/modes",
      "/api/entities?type=music.album&limit=18&offset=0&orderBy=recent",
      "/api/entities?type=movies.movie&limit=18&offset=0&orderBy=recent",
      "/api/entities?type=tv.show&limit=18&offset=0&orderBy=recent",
      "/api/mixes?count=6&limit=25",
      "/api/mixes/history?window=7d&limit=8",
      "/api/stations",
      "/api/home/rails?limit=18&mode=music",
      "/api/home/recent-artists",
      "/api/plugins",
      "/api/health",
      "/api/session",
      "/api/scans",
      "/api/import-queue",
      "/api/unmatched?limit=1",
      "/api/hydrate/status",
      // Home's read-ahead of the music strip's full lists.
      "/api/entities?type=music.album&limit=240&offset=0&orderBy=recent",
      "/api/home/rails?limit=200&all=1",
    ]) {
      const started = Date.now();
      const answer = await server.api("GET", path);
      console.log(`warm-up ${String(Date.now() - started).padStart(6)} ms  ${answer.status}  ${path}`);
    }

    const cold = { first: [], final: [] };
    const warm = { first: [], final: [] };
    const sections = [];
    for (let i = 0; i < RUNS; i++) {
      const context = await browser.newContext({ viewport: VIEWPORT, ...(WITHOUT.includes("service-worker") ? { serviceWorkers: "block" } : {}) });
      // Setup is done: the catalogue's libraries are Home's.
      await context.addInitScript(() => localStorage.setItem("quorvex.setupWizard.complete", "1"));
      await context.addInitScript(countHomeDraws);
      await context.addInitScript(observeLongTasks);
      // Room for every resource of a visit (the default keeps 250).
      await context.addInitScript(() => performance.setResourceTimingBufferSize(5000));
      const page = await context.newPage();
      // PERF_OUT=file: a call-graph profile of the server over the first
      // cold visit.
      const perf = i === 0 && process.env.PERF_OUT
        ? spawn("perf", ["record", "-g", "-p", String(server.proc.pid), "-o", process.env.PERF_OUT], { stdio: "ignore" })
        : null;
      if (perf) await new Promise((resolve) => setTimeout(resolve, 500));  // perf attaches
      // PROFILE=1: where the page's main thread spends the first cold and
      // the first warm visit.
      const profiled = async (p) => {
        const cdp = i === 0 && process.env.PROFILE ? await context.newCDPSession(p) : null;
        if (cdp) {
          await cdp.send("Profiler.enable");
          await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
          await cdp.send("Profiler.start");
        }
        return cdp;
      };
      const cdp = await profiled(page);
      const c = await visit(page, base + "/#/home");
      if (cdp) printProfile("cold", (await cdp.send("Profiler.stop")).profile);
      if (perf) {
        const done = new Promise((resolve) => perf.once("exit", resolve));
        perf.kill("SIGINT");
        await done;
      }
      cold.first.push(c.first);
      cold.modules = [...(cold.modules || []), c.phases.modulesEnd];
      cold.firstApi = [...(cold.firstApi || []), c.phases.firstApi];
      cold.lastApi = [...(cold.lastApi || []), c.phases.lastApi];
      cold.final.push(c.final);
      const again = await context.newPage();
      if (WITHOUT.includes("home-cache")) await page.evaluate(() => localStorage.removeItem("orvane.homeRails.v1"));
      await page.close();
      const warmCdp = await profiled(again);
      const w = await visit(again, base + "/#/home");
      if (warmCdp) printProfile("warm", (await warmCdp.send("Profiler.stop")).profile);
      for (const [to, v] of [[cold, c], [warm, w]]) {
        to.requests = to.requests || new Map();
        for (const [k, ms] of v.requests) to.requests.set(k, [...(to.requests.get(k) || []), ms]);
      }
      warm.first.push(w.first);
      warm.modules = [...(warm.modules || []), w.phases.modulesEnd];
      warm.firstApi = [...(warm.firstApi || []), w.phases.firstApi];
      warm.lastApi = [...(warm.lastApi || []), w.phases.lastApi];
      if (i === 0 && process.env.TIMELINE) {
        printTimeline("cold", c.timeline, c.documentTiming);
        printTimeline("warm", w.timeline, w.documentTiming);
      }
      if (i === 0) console.log(`modules loaded: ${c.phases.modules} cold, ${w.phases.modules} warm`);
      warm.final.push(w.final);
      for (const [to, v] of [[cold, c], [warm, w]]) {
        for (const k of ["pages", "refills", "longestTask"]) to[k] = [...(to[k] || []), v.draws[k]];
      }
      await context.close();
      console.log(`run ${i + 1}: cold first ${c.first.toFixed(0)} ms, final ${c.final.toFixed(0)} ms; ` +
        `warm first ${w.first.toFixed(0)} ms, final ${w.final.toFixed(0)} ms`);
      const d = (v) => `${v.pages} draws, ${v.refills} shelves filled again, longest task ${v.longestTask.toFixed(0)} ms`;
      console.log(`       cold ${d(c.draws)}; warm ${d(w.draws)}`);
      for (const [name, v] of [["cold", c], ["warm", w]]) {
        const got = sectionsShown(v.slots);
        sections.push(got);
        console.log(`       ${name} sections ${got.shown.length}/${SECTIONS.length}` +
          (got.missing.length ? ` (missing: ${got.missing.join(", ")})` : "") +
          `, bench plug-in rail ${got.rail ? "shown" : "NOT shown"}: ${v.slots.join(" / ") || "none"}`);
      }
    }
    const whole = sections.every((v) => !v.missing.length && v.rail);
    console.log(`all ${SECTIONS.length} sections and the bench plug-in rail on every visit: ${whole ? "yes" : "NO"}`);
    const row = (name, values, goal) => {
      const m = median(values);
      const met = goal === undefined ? "" : m <= goal ? "  met" : "  NOT met";
      console.log(`${name.padEnd(28)} ${m.toFixed(0).padStart(7)} ms` + (goal ? `  (goal <= ${goal} ms)${met}` : ""));
    };
    console.log(`medians of ${RUNS}:`);
    row("cold first paint", cold.first);
    row("cold final paint", cold.final, 1000);
    row("warm first paint", warm.first);
    row("warm final paint", warm.final, 300);
    // Every visit's worst: Home is drawn once on each, and no task is long.
    const most = (name, values, goal, unit) => {
      const m = Math.max(...values);
      console.log(`${name.padEnd(28)} ${m.toFixed(0).padStart(7)}${unit}  (goal <= ${goal}${unit})  ${m <= goal ? "met" : "NOT met"}`);
    };
    most("cold Home draws per visit", cold.pages, 1, "");
    most("warm Home draws per visit", warm.pages, 1, "");
    most("cold longest task", cold.longestTask, 100, " ms");
    most("warm longest task", warm.longestTask, 100, " ms");
    console.log(`shelves filled again per visit: cold ${cold.refills.join(", ")}; warm ${warm.refills.join(", ")}`);
    row("cold: last module loaded", cold.modules);
    row("cold: first API request", cold.firstApi);
    row("cold: last API answer", cold.lastApi);
    row("warm: last module loaded", warm.modules);
    row("warm: first API request", warm.firstApi);
    row("warm: last API answer", warm.lastApi);
    // Each API request of the visits (Resource Timing), slowest first: the
    // worst and the median over the runs, cold and warm.
    console.log(`API requests, ms from asking to the answer's end (worst and median of ${RUNS}; - not asked):`);
    console.log("   cold worst  median   warm worst  median   request");
    const keys = [...new Set([...cold.requests.keys(), ...warm.requests.keys()])];
    const worst = (to, k) => (to.requests.has(k) ? Math.max(...to.requests.get(k)) : -1);
    const f = (v) => (v < 0 ? "-" : v.toFixed(0)).padStart(10);
    keys.sort((a, b) => Math.max(worst(cold, b), worst(warm, b)) - Math.max(worst(cold, a), worst(warm, a)));
    for (const k of keys) {
      const med = (to) => (to.requests.has(k) ? median(to.requests.get(k)) : -1);
      console.log(`${f(worst(cold, k))}${f(med(cold))}  ${f(worst(warm, k))}${f(med(warm))}   ${k}`);
    }
    const slowest = keys.length ? Math.max(worst(cold, keys[0]), worst(warm, keys[0])) : 0;
    console.log(`${"slowest API request".padEnd(28)} ${slowest.toFixed(0).padStart(7)} ms  (goal <= 350 ms each)  ` +
      `${slowest <= 350 ? "met" : "NOT met"}${keys.length ? "  " + keys[0] : ""}`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((err) => {
  console.error("web_home_bench:", err.message);
  process.exit(1);
});
