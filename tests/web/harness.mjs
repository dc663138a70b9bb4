// Shared by the browser test and the shell benchmark: a real orvaned on a
// port it picks itself with a temporary data folder, its console API (the caller on
// loopback with a local Host is the console), music fixtures made with
// ffmpeg, and Debian's chromium driven by playwright-core.

import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { createHash } from "node:crypto";
import { closeSync, cpSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, renameSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function tempFolder(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// The first program of the given names on PATH (or at an absolute path).
export function findOnPath(names) {
  for (const name of names) {
    if (!name) continue;
    if (name.includes("/")) {
      if (existsSync(name)) return name;
      continue;
    }
    for (const dir of (process.env.PATH || "").split(delimiter)) {
      const p = join(dir, name);
      if (dir && existsSync(p)) return p;
    }
  }
  return null;
}

export function chromiumPath() {
  const found = findOnPath([process.env.ORVANE_CHROMIUM, "chromium", "chromium-browser"]);
  if (!found) throw new Error("chromium not found on PATH (set ORVANE_CHROMIUM)");
  return found;
}

// Polls fn until it answers something truthy; past the deadline (a safety
// net, not a decision) it throws naming what was still missing.
export async function waitFor(what, fn, timeoutMs, intervalMs = 250) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}` + (last ? `: ${last.message}` : ""));
}

// The bounding box of a locator's element once it is visible and laid out
// (boundingBox alone answers null before then).
export async function boxOf(locator, what = String(locator), timeoutMs = 30_000) {
  await locator.waitFor({ state: "visible", timeout: timeoutMs });
  return waitFor(`${what} to have a bounding box`, async () => {
    const box = await locator.boundingBox();
    return box && box.width > 0 && box.height > 0 ? box : null;
  }, timeoutMs, 50);
}

// A page function's text, short, for a failure message.
function describeWait(fn, arg) {
  let text = typeof fn === "function" ? fn.toString() : String(fn);
  text = text.replace(/\s+/g, " ");
  if (text.length > 600) text = text.slice(0, 600) + "…";
  let args = "";
  if (arg !== undefined) {
    try {
      args = " with " + JSON.stringify(arg).slice(0, 300);
    } catch {
      args = " with an argument";
    }
  }
  return text + args;
}

// Makes every page's waitForFunction say, when its deadline passes, which
// condition was still false (playwright's own message names only the time).
function explainWaits(browser) {
  let explained = false;
  const patch = (page) => {
    if (explained) return;
    explained = true;
    const proto = Object.getPrototypeOf(page);
    const waitForFunction = proto.waitForFunction;
    proto.waitForFunction = async function (fn, arg, options) {
      try {
        return await waitForFunction.call(this, fn, arg, options);
      } catch (err) {
        if (err && err.name === "TimeoutError" && typeof err.message === "string") {
          err.message += `\n  still not true: ${describeWait(fn, arg)}`;
        }
        throw err;
      }
    };
  };
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    const newPage = context.newPage.bind(context);
    context.newPage = async (...a) => {
      const page = await newPage(...a);
      patch(page);
      return page;
    };
    return context;
  };
  return browser;
}

// A browser connected to the chain's host keeps its downloads on the host's
// side, out of download.path()'s reach: each download of its pages answers
// path() with a local copy (saveAs), removed with its context, as a
// launched browser's download is.
function localDownloads(browser) {
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    const folder = tempFolder("orvane-downloads-");
    let count = 0;
    context.on("close", () => cleanup(folder));
    context.on("page", (page) => page.on("download", (download) => {
      let copy = null;
      download.path = () => {
        if (!copy) {
          const path = join(folder, `${++count}-${download.suggestedFilename()}`);
          copy = download.saveAs(path).then(() => path);
        }
        return copy;
      };
    }));
    return context;
  };
  return browser;
}

export class Orvaned {
  // db: the catalogue file to serve (default: a new one in dir/data).
  constructor(binary, dir, db = join(dir, "data", "library.db")) {
    this.binary = binary;
    this.dir = dir;
    this.db = db;
    this.port = 0;
    this.proc = null;
    this.log = join(dir, "orvaned.log");
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Starts orvaned on port 0: it binds a free port and its ready line names
  // the port (boundPort), so no other process can take the port between a
  // pick and the bind. port is where callers and browsers reach it: the
  // chain's gateway when a browser host serves this test (see
  // launchChromium), else boundPort.
  async start() {
    mkdirSync(join(this.dir, "data"), { recursive: true });
    const out = openSync(this.log, "a");
    const from = existsSync(this.log) ? readFileSync(this.log, "utf8").length : 0;
    this.proc = spawn(
      this.binary,
      ["-addr", "127.0.0.1:0", "-db", this.db,
       "-plugins", join(this.dir, "plugins"), "-no-selfupdate"],
      {
        stdio: ["ignore", out, out],
        env: { ...process.env, XDG_CONFIG_HOME: this.dir, HOME: this.dir },
      },
    );
    closeSync(out);
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    const { port, log } = await waitFor("orvaned to be ready", async () => {
      const log = readFileSync(this.log, "utf8").slice(from);
      const ready = / ready on 127\.0\.0\.1:(\d+) /.exec(log);
      if (ready) return { port: Number(ready[1]), log };
      return this.proc.exitCode !== null ? { port: null, log } : null;
    }, 120_000);
    if (port === null) throw new Error("orvaned exited: " + log);
    if (!(port > 0)) throw new Error("orvaned's ready line names no bound port: " + log);
    this.boundPort = port;
    this.port = await shareGateway(this, port);
  }

  async stop() {
    if (gatewayHolder === this) await releaseGateway();
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGINT");
    const killer = setTimeout(() => this.proc.kill("SIGKILL"), 30_000);
    await this.exited;
    clearTimeout(killer);
  }

  async api(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = null;
    }
    return { status: res.status, headers: res.headers, json, text };
  }

  async must(method, path, body, want) {
    const r = await this.api(method, path, body);
    const ok = want ? r.status === want : r.status >= 200 && r.status < 300;
    if (!ok) throw new Error(`${method} ${path}: ${r.status} ${r.text}`);
    return r.json;
  }

  // Creates a music library of folder and scans it until its albums are in
  // the catalogue.
  async scanMusic(folder, albums) {
    const lib = await this.must("POST", "/api/libraries", { name: "Music", modeId: "music", type: "music", folders: [folder] }, 201);
    await this.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
    return waitFor(`${albums} albums in the catalogue`, async () => {
      const list = await this.must("GET", "/api/entities?type=music.album&limit=50");
      const items = Array.isArray(list) ? list : (list && list.items) || [];
      return items.length >= albums ? items : null;
    }, 180_000, 500);
  }

  // Waits until the library has settled: the scans have ended and no job
  // of the given queues waits or runs; by default the file, artwork and
  // matching queues (online work may wait for services that cannot be
  // reached, and the analysis of music takes long).
  async settled(timeoutMs, queues = ["metadata", "artwork", "enrich"]) {
    await waitFor("the library to settle", async () => {
      const scans = await this.must("GET", "/api/scans");
      const rows = Array.isArray(scans) ? scans : Object.values(scans || {});
      if (!rows.length || rows.some((r) => !["done", "error", "canceled"].includes(String(r.phase || "").toLowerCase()))) return false;
      const q = await this.must("GET", "/api/import-queue");
      return queues.every((k) => !q[k] || Number(q[k].pending || 0) + Number(q[k].running || 0) === 0);
    }, timeoutMs, 250);
  }
}

// Makes a generated fixture into dest. Where ORVANE_TEST_CACHE_DIR names a
// folder (ctest names the build's own), make(folder) runs once per kind,
// parameters and text of the modules that define it (moduleUrls), and every
// later caller gets a copy: the test files would otherwise encode the same
// clips again. A maker builds in a folder of its own and renames it into
// place, so two makers at once leave one whole fixture.
export function cachedFixture(kind, params, moduleUrls, make, dest) {
  const cache = process.env.ORVANE_TEST_CACHE_DIR;
  if (!cache) {
    make(dest);
    return;
  }
  const hash = createHash("sha256").update(JSON.stringify([kind, params]));
  for (const url of moduleUrls) hash.update(readFileSync(fileURLToPath(url)));
  const root = join(cache, "web");
  const made = join(root, `${kind}-${hash.digest("hex").slice(0, 20)}`);
  if (!existsSync(made)) {
    mkdirSync(root, { recursive: true });
    const work = mkdtempSync(join(root, `.${kind}-`));
    make(work);
    try {
      renameSync(work, made);
    } catch (err) {
      rmSync(work, { recursive: true, force: true });
      if (!existsSync(made)) throw err;
    }
  }
  cpSync(made, dest, { recursive: true });
}

// Writes a short tagged clip for each track: [{dir, file, title, artist, album, track, seconds}].
export function makeClips(root, tracks) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  if (!ffmpeg) throw new Error("ffmpeg not found on PATH");
  cachedFixture("clips", tracks, [import.meta.url], (out) => {
    tracks.forEach((t, i) => {
      const dir = join(out, t.dir);
      mkdirSync(dir, { recursive: true });
      // 2 s unless t.seconds says otherwise; MP3 unless t.file names a FLAC.
      const codec = t.file.endsWith(".flac") ? ["-c:a", "flac"] : ["-c:a", "libmp3lame", "-b:a", "64k"];
      execFileSync(ffmpeg, [
        "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `sine=frequency=${330 + 110 * i}:duration=${t.seconds || 2}`,
        "-metadata", `title=${t.title}`, "-metadata", `artist=${t.artist}`,
        "-metadata", `album=${t.album}`, "-metadata", `track=${t.track}`,
        ...codec, join(dir, t.file),
      ]);
    });
  }, root);
}

// The playback fixtures, tagged as one album "Sine Works" in root/Sine
// Works: a 60 s FLAC, two 6 s FLACs cut at a sample from one 12 s sine, and
// a 60 s WMA. Answers the titles.
export const SINE_WORKS = {
  album: "Sine Works",
  long: "Long Tone",
  first: "First Half",
  second: "Second Half",
  wma: "Windows Tone",
};

export function makePlaybackFixtures(root) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  if (!ffmpeg) throw new Error("ffmpeg not found on PATH");
  const half = 6 * 44100;
  const files = [
    { file: "01.flac", title: SINE_WORKS.long, input: "sine=frequency=440:sample_rate=44100:duration=60", filter: null, codec: ["-c:a", "flac"] },
    { file: "02.flac", title: SINE_WORKS.first, input: "sine=frequency=220:sample_rate=44100:duration=12", filter: `atrim=end_sample=${half}`, codec: ["-c:a", "flac"] },
    { file: "03.flac", title: SINE_WORKS.second, input: "sine=frequency=220:sample_rate=44100:duration=12", filter: `atrim=start_sample=${half},asetpts=PTS-STARTPTS`, codec: ["-c:a", "flac"] },
    { file: "04.wma", title: SINE_WORKS.wma, input: "sine=frequency=330:sample_rate=44100:duration=60", filter: null, codec: ["-c:a", "wmav2", "-b:a", "64k"] },
  ];
  cachedFixture("playback", files, [import.meta.url], (out) => {
    const dir = join(out, SINE_WORKS.album);
    mkdirSync(dir, { recursive: true });
    files.forEach((f, i) => {
      execFileSync(ffmpeg, [
        "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f.input,
        ...(f.filter ? ["-af", f.filter] : []),
        "-metadata", `title=${f.title}`, "-metadata", "artist=Sine Ensemble",
        "-metadata", `album=${SINE_WORKS.album}`, "-metadata", `track=${i + 1}`,
        ...f.codec, join(dir, f.file),
      ]);
    });
  }, root);
  return SINE_WORKS;
}

// The command line of a test browser: the test host mapped to loopback and
// the plain HTTP origin of that host at port treated as secure (service
// workers need it), then extraArgs.
export function chromiumArgs(port, extraArgs = []) {
  return [
    `--host-resolver-rules=MAP orvane.test 127.0.0.1`,
    `--unsafely-treat-insecure-origin-as-secure=http://orvane.test:${port}`,
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...extraArgs,
  ];
}

// The browser host of this test's chain (browser-host.mjs), when ctest
// named one and it runs: {control, gateway}, held for this process's life.
let chainHost;
async function sharedHost() {
  if (chainHost !== undefined) return chainHost;
  chainHost = null;
  const dir = process.env.ORVANE_BROWSER_HOST_DIR;
  if (!dir) return null;
  const { hostInfo, hold } = await import("./browser-host.mjs");
  const info = hostInfo(dir);
  if (!info) return null;
  try {
    await hold(info.control);
    chainHost = info;
  } catch {
    chainHost = null;
  }
  return chainHost;
}

// The orvaned that the chain's gateway forwards to now: one per process.
let gatewayHolder = null;

// The port to give the browsers for an orvaned listening on port: the
// chain's gateway when this process has a browser host and no other live
// server holds the gateway, else port itself.
async function shareGateway(server, port) {
  const host = await sharedHost();
  if (!host || (gatewayHolder && gatewayHolder !== server)) return port;
  const { call } = await import("./browser-host.mjs");
  try {
    await call(host.control, "POST", "/target", { port, owner: process.pid });
  } catch {
    return port;
  }
  gatewayHolder = server;
  return host.gateway;
}

async function releaseGateway() {
  gatewayHolder = null;
  const { call } = await import("./browser-host.mjs");
  await call(chainHost.control, "POST", "/release", { owner: process.pid }).catch(() => {});
}

// Launches chromium with chromiumArgs(port, extraArgs); env, when given, is
// the browser's environment. Where the chain's browser host serves port (its
// gateway) and no env is given, answers a connection to the host's browser
// of those flags instead: each new context is a clean profile, and
// browser.close() closes this file's contexts and leaves the browser to the
// chain's next file.
export async function launchChromium(port, extraArgs = [], { env } = {}) {
  const { chromium } = await import("playwright-core");
  const host = port && !env ? await sharedHost() : null;
  if (host && host.gateway === port) {
    const { call } = await import("./browser-host.mjs");
    const { wsEndpoint } = await call(host.control, "POST", "/browser", { args: extraArgs });
    return explainWaits(localDownloads(await chromium.connect(wsEndpoint)));
  }
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    ...(env ? { env } : {}),
    args: chromiumArgs(port, extraArgs),
  });
  return explainWaits(browser);
}

// A new page of context that keeps what it logs and asks: __errors (console
// errors and page errors), __asked (every address), __refused (the answers
// 501) and __missing (pictures answered 404). note(line) receives every
// console line and page error, labelled.
export async function recordingPage(context, label, note, timeoutMs) {
  const page = await context.newPage();
  if (timeoutMs) page.setDefaultTimeout(timeoutMs);
  page.__asked = [];
  page.__refused = [];
  page.__missing = [];
  page.__errors = [];
  page.on("console", (m) => {
    note(`${label} console ${m.type()}: ${m.text()}`);
    if (m.type() === "error") page.__errors.push(m.text());
  });
  page.on("pageerror", (err) => {
    note(`${label} page error: ${err.message}`);
    page.__errors.push(err.message);
  });
  page.on("request", (r) => page.__asked.push(r.url()));
  page.on("response", (r) => {
    if (r.status() === 501) page.__refused.push(r.url());
    if (r.status() === 404 && /\/artwork\//.test(r.url())) page.__missing.push(r.url());
  });
  return page;
}

// An init script: window.__toasts holds every toast text shown, in order.
export function recordToasts() {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      const node = r.target.id === "toast" ? r.target : null;
      if (node) window.__toasts.push(node.textContent);
      for (const n of r.addedNodes) if (n.id === "toast") window.__toasts.push(n.textContent);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

// Waits until a page with recordToasts has shown text `times` times in all.
export const waitToast = (page, text, times = 1) =>
  page.waitForFunction(([t, n]) => (window.__toasts || []).filter((x) => x === t).length >= n, [text, times]);

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// axe-core's serious and critical findings on the page as it is now, each
// {id, impact, help, nodes} (the nodes' selectors). The library is given to
// the page through the debugging protocol, which the page's
// content-security policy does not govern.
let axeSource = null;
export async function seriousAxeFindings(page) {
  if (!axeSource) axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  // Colours are read as drawn: let finite transitions (a button that has
  // just been enabled fades in) end first; endless ones (spinners) stay.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect.getTiming().iterations === Infinity),
  );
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")) }));
  });
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// --- shared by the web benchmarks ---

// The median of values; NaN for none.
export function median(values) {
  const v = [...values].sort((a, b) => a - b);
  if (!v.length) return NaN;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// An init script: window.__longest holds the longest main-thread task since
// the document started (or since a benchmark last set it to 0).
export function observeLongTasks() {
  window.__longest = 0;
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: "longtask", buffered: true });
  } catch {}
}

// An init script: window.__homeDraws counts, from the document's start,
// every Home page drawn (an element that takes the class console-home) as
// pages, and every shelf of one filled again after its first fill as
// refills.
export function countHomeDraws() {
  const seen = new WeakSet();
  const filled = new WeakSet();
  const counts = { pages: 0, refills: 0 };
  window.__homeDraws = counts;
  new MutationObserver((records) => {
    for (const r of records) {
      const t = r.target;
      if (!t.classList) continue;
      if (t.classList.contains("console-home") && !seen.has(t)) {
        seen.add(t);
        counts.pages++;
      }
      if (r.type === "childList" && t.classList.contains("home-slot") && r.addedNodes.length) {
        if (filled.has(t)) counts.refills++;
        else filled.add(t);
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
}

// An orvaned started over a copy of catalogue (with its -wal and -shm
// files) in a new temporary folder, and that folder; the caller stops the
// server and removes the folder.
export async function orvanedOverCopy(binary, catalogue, prefix) {
  const { copyFileSync } = await import("node:fs");
  const dir = tempFolder(prefix);
  mkdirSync(join(dir, "data"), { recursive: true });
  const db = join(dir, "data", "library.db");
  copyFileSync(catalogue, db);
  for (const ext of ["-wal", "-shm"]) if (existsSync(catalogue + ext)) copyFileSync(catalogue + ext, db + ext);
  const server = new Orvaned(binary, dir, db);
  await server.start();
  return { dir, server };
}
