// Home in Debian's chromium against a warm orvaned over the shared
// benchmark catalogue at 1.25 times its size (about 600,000 entities).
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
// and, to say where the time goes: when the last script module has loaded,
// when the client makes its first API request and when the last API answer
// has come (all from the navigation's start), and for the cold runs every
// API request Home made, slowest first (median time from request to the
// answer's end).
//
//   node bench/web_home_bench.mjs <orvaned> <work folder> <catalogue copy>
// (bench/web_home_bench.sh makes the copy.)

import { spawn } from "node:child_process";
import { Orvaned, countHomeDraws, launchChromium, median, observeLongTasks } from "../tests/web/harness.mjs";

const [binary, dir, db] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 3);
if (!binary || !dir || !db) {
  console.error("usage: node bench/web_home_bench.mjs <orvaned> <work folder> <catalogue copy>");
  process.exit(2);
}
const VIEWPORT = { width: 1440, height: 900 };

// Opens Home and answers {first, final} in ms from the navigation's start,
// with the API requests' durations by path, and the visit's draws and
// longest task once its requests have ended and the page is idle.
async function visit(page, url) {
  const requests = new Map();
  const started = new Map();
  const onRequest = (r) => started.set(r, Date.now());
  const onFinished = (r) => {
    const path = new URL(r.url()).pathname;
    if (!path.startsWith("/api/") || !started.has(r)) return;
    requests.set(path + new URL(r.url()).search.replace(/offset=\d+/, ""), Date.now() - started.get(r));
  };
  page.on("request", onRequest);
  page.on("requestfinished", onFinished);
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
  const rails = await page.evaluate(() => [...document.querySelectorAll("#content .rail .rail-title")].map((n) => n.textContent));
  // Where the time goes: the modules until the client's first API request,
  // then the API answers until the last one Home waited for.
  const phases = await page.evaluate(() => {
    const res = performance.getEntriesByType("resource");
    const api = res.filter((r) => new URL(r.name).pathname.startsWith("/api/"));
    const modules = res.filter((r) => /\.js$/.test(new URL(r.name).pathname));
    return {
      modules: modules.length,
      modulesEnd: Math.max(0, ...modules.map((r) => r.responseEnd)),
      firstApi: api.length ? Math.min(...api.map((r) => r.startTime)) : 0,
      lastApi: api.length ? Math.max(...api.map((r) => r.responseEnd)) : 0,
    };
  });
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
  page.off("request", onRequest);
  page.off("requestfinished", onFinished);
  await page.waitForLoadState("networkidle");
  const draws = await page.evaluate(() => new Promise((resolve) => requestIdleCallback(() => resolve({ ...window.__homeDraws, longestTask: window.__longest }))));
  return { first, final, requests, rails, phases, timeline, draws };
}

// TIMELINE=1: the first run's resources, in the order the page asked for
// them, and the medians of each kind.
function printTimeline(name, timeline) {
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
function printProfile(profile) {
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
  console.log("cold visit, the page's main thread per 200 ms (busy ms, top callers):");
  for (const [b, m] of [...buckets.entries()].sort((x, y) => x[0] - y[0])) {
    const busy = [...m.values()].reduce((a, v) => a + v, 0);
    const top = [...m.entries()].sort((x, y) => y[1] - x[1]).slice(0, 3).map(([k, v]) => `${k} ${v.toFixed(0)}`).join("; ");
    console.log(`  ${String(b * 200).padStart(5)} ms  ${busy.toFixed(0).padStart(4)}  ${top}`);
  }
  console.log("cold visit, the page's main thread by own time (ms):");
  [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25)
    .forEach(([k, ms]) => console.log(`  ${ms.toFixed(0).padStart(6)}  ${k}`));
}

async function main() {
  const server = new Orvaned(binary, dir, db);
  await server.start();
  const browser = await launchChromium(server.port);
  const base = `http://127.0.0.1:${server.port}`;
  try {
    const all = await server.api("GET", "/api/entities?type=music.album&limit=1");
    console.log(`albums in the catalogue: ${all.headers.get("x-total-count")}`);
    // Warm the server once: Home's own requests (the first use of Listen
    // Later on a catalogue without it writes the collection, behind the
    // start-up work that holds the writer; the first total of a list is
    // counted once per content revision).
    for (const path of [
      "/api/libraries",
      "/api/home",
      "/api/continue?limit=24",
      "/api/listen-later",
      "/api/collections",
      "/api/favorites",
      "/api/entities?type=music.album&limit=18&offset=0&orderBy=recent&withArtwork=1",
      "/api/entities?type=movies.movie&limit=18&offset=0&orderBy=recent&withArtwork=1",
      "/api/entities?type=tv.show&limit=18&offset=0&orderBy=recent&withArtwork=1",
    ]) {
      const started = Date.now();
      const answer = await server.api("GET", path);
      console.log(`warm-up ${String(Date.now() - started).padStart(6)} ms  ${answer.status}  ${path}`);
    }

    const cold = { first: [], final: [] };
    const warm = { first: [], final: [] };
    const byRequest = new Map();
    let rails = [];
    for (let i = 0; i < RUNS; i++) {
      const context = await browser.newContext({ viewport: VIEWPORT });
      // Setup is done: the catalogue's libraries are Home's.
      await context.addInitScript(() => localStorage.setItem("quorvex.setupWizard.complete", "1"));
      await context.addInitScript(countHomeDraws);
      await context.addInitScript(observeLongTasks);
      const page = await context.newPage();
      // PERF_OUT=file: a call-graph profile of the server over the first
      // cold visit.
      const perf = i === 0 && process.env.PERF_OUT
        ? spawn("perf", ["record", "-g", "-p", String(server.proc.pid), "-o", process.env.PERF_OUT], { stdio: "ignore" })
        : null;
      if (perf) await new Promise((resolve) => setTimeout(resolve, 500));  // perf attaches
      // PROFILE=1: where the page's main thread spends the first cold visit.
      const cdp = i === 0 && process.env.PROFILE ? await context.newCDPSession(page) : null;
      if (cdp) {
        await cdp.send("Profiler.enable");
        await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
        await cdp.send("Profiler.start");
      }
      const c = await visit(page, base + "/#/home");
      if (cdp) printProfile((await cdp.send("Profiler.stop")).profile);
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
      rails = c.rails;
      for (const [k, ms] of c.requests) byRequest.set(k, [...(byRequest.get(k) || []), ms]);
      const again = await context.newPage();
      await page.close();
      const w = await visit(again, base + "/#/home");
      warm.first.push(w.first);
      warm.modules = [...(warm.modules || []), w.phases.modulesEnd];
      warm.firstApi = [...(warm.firstApi || []), w.phases.firstApi];
      warm.lastApi = [...(warm.lastApi || []), w.phases.lastApi];
      if (i === 0 && process.env.TIMELINE) {
        printTimeline("cold", c.timeline);
        printTimeline("warm", w.timeline);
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
    }
    console.log(`rails shown: ${rails.join(", ") || "none"}`);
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
    console.log("API requests of the cold visits, slowest first (median ms):");
    [...byRequest.entries()]
      .map(([k, v]) => [k, median(v)])
      .sort((a, b) => b[1] - a[1])
      .forEach(([k, m]) => console.log(`  ${m.toFixed(0).padStart(6)} ms  ${k}`));
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((err) => {
  console.error("web_home_bench:", err.message);
  process.exit(1);
});
