// Shared by the player's browser tests and the playback benchmark: the
// chromium flags that run the media and audio clocks without a sound
// device, a page script that records what the player schedules, and
// ffmpeg-made films scanned into a Films library.

import { execFileSync } from "node:child_process";
import { appendFileSync, copyFileSync, mkdirSync } from "node:fs";
import { dirname, extname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { cachedFixture, cleanup, tempFolder } from "./harness.mjs";

// The safety net of a step that starts or carries on playback: the
// ASan-built server plans and serves it (and ffmpeg may generate it), which
// on a busy two-core machine takes many times a page step.
export const MEDIA_TIMEOUT = 180_000;

export const AUDIO_FLAGS = ["--autoplay-policy=no-user-gesture-required", "--disable-audio-output"];

// Records every played media element, every buffer source start (with the
// playing element's clock at that moment), every gain automation call and
// every node connection.
export const RECORDER = () => {
  window.__played = [];
  window.__starts = [];
  window.__params = [];
  window.__links = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    if (!window.__played.includes(this)) window.__played.push(this);
    return play.apply(this, args);
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, offset, duration) {
    const el = window.__played.find((e) => !e.paused);
    window.__starts.push({ when, offset, duration, now: this.context.currentTime, el: el ? { t: el.currentTime, d: el.duration } : null });
    return start.call(this, when, offset, duration);
  };
  for (const m of ["setValueAtTime", "linearRampToValueAtTime", "setTargetAtTime", "cancelScheduledValues"]) {
    const orig = AudioParam.prototype[m];
    AudioParam.prototype[m] = function (...args) {
      window.__params.push({ param: this, call: [m, ...args] });
      return orig.apply(this, args);
    };
  }
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (dest, ...rest) {
    window.__links.push([this.constructor.name, dest && dest.constructor ? dest.constructor.name : "?"]);
    return connect.call(this, dest, ...rest);
  };
  window.__rec = {
    reset() {
      window.__starts.length = 0;
      window.__params.length = 0;
      window.__links.length = 0;
    },
    // The automation calls per parameter, in order.
    byParam() {
      const m = new Map();
      for (const { param, call } of window.__params) {
        if (!m.has(param)) m.set(param, []);
        m.get(param).push(call);
      }
      return [...m.values()];
    },
  };
};


export async function waitUntil(what, fn, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(200);
  }
}

// The catalogue's track ids by title.
export async function trackIdsByTitle(server) {
  const list = await server.must("GET", "/api/entities?type=music.track&limit=500");
  const items = Array.isArray(list) ? list : (list && list.items) || [];
  return new Map(items.map((e) => [(e.attrs && e.attrs.title) || e.canonicalName || e.sortName, e.id]));
}

// Waits until every title is in the catalogue; answers the ids by title.
export async function waitForTracks(server, titles) {
  return waitUntil(`the tracks ${titles.join(", ")}`, async () => {
    const ids = await trackIdsByTitle(server);
    return titles.every((t) => ids.has(t)) ? ids : null;
  }, 180_000);
}

// A page of the web client on the console origin, without a service worker
// (routes must see the media requests, which a worker would hide), with
// the recorder installed.
export async function playerPage(browser, server, { timeout = 30_000, log = () => {} } = {}) {
  const context = await browser.newContext({ serviceWorkers: "block" });
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  await page.addInitScript(RECORDER);
  page.on("console", (m) => log(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => log(`page error: ${err.message}`));
  page.on("requestfailed", (r) => log(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  return { context, page };
}

// A Player of the page's own modules as window.__player, its events kept
// as JSON in window.__events.
export async function newPlayer(page) {
  await page.evaluate(async () => {
    const { Player } = await import("/player/player.js");
    if (window.__player) window.__player.stop();
    const p = new Player();
    window.__player = p;
    window.__events = [];
    for (const type of ["ended", "error", "trackchange"]) {
      p.addEventListener(type, (e) => window.__events.push({ type, detail: JSON.parse(JSON.stringify(e.detail ?? null)) }));
    }
  });
}

// The artifacts folder ($ORVANE_WEB_ARTIFACTS): a log of the browser's side
// and screenshots.
export function artifacts(logName) {
  const folder = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
  return {
    note(line) {
      mkdirSync(folder, { recursive: true });
      appendFileSync(join(folder, logName), line + "\n");
    },
    async shot(page, name) {
      mkdirSync(folder, { recursive: true });
      await page.screenshot({ path: join(folder, name + ".png"), fullPage: true });
    },
  };
}

// Makes a Films library of the folder and scans it until, for each given
// title beginning, a film whose title starts with it is in the catalogue;
// answers the films' ids by those beginnings.
export async function scanFilms(server, folder, beginnings) {
  const lib = await server.must("POST", "/api/libraries", { name: "Films", modeId: "movies", type: "movies", folders: [folder] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  return waitUntil(`the films ${beginnings.join(", ")}`, async () => {
    const list = await server.must("GET", "/api/entities?type=movies.movie&limit=50");
    const items = Array.isArray(list) ? list : (list && list.items) || [];
    const ids = {};
    for (const e of items) {
      const name = String((e.attrs && e.attrs.title) || e.canonicalName || "");
      const match = beginnings.find((b) => name.startsWith(b));
      if (match) ids[match] = e.id;
    }
    return beginnings.every((b) => ids[b]) ? ids : null;
  }, 180_000);
}

// Opens a page of the client afresh (by way of another one when it is
// already shown) and waits for the ready selector.
export async function openAfresh(page, hash, ready) {
  await page.evaluate((h) => {
    if (location.hash === h) location.hash = "#/home";
  }, hash);
  await page.evaluate((h) => {
    location.hash = h;
  }, hash);
  await page.waitForSelector(ready);
}

// An ffmpeg-made film at path: a test picture of the given size and frame
// rate and a tone, `seconds` long, encoded with the given video and audio
// codec arguments (a copy from the test cache when one is named).
export function makeFilm(path, { seconds = 20, video = ["libx264", "-pix_fmt", "yuv420p"], audio = ["aac"], size = "320x240", rate = 25 } = {}) {
  mkdirSync(dirname(path), { recursive: true });
  const name = "film" + extname(path);
  const made = tempFolder("orvane-film-");
  try {
    cachedFixture("film", { name, seconds, video, audio, size, rate }, [import.meta.url], (out) => {
      execFileSync("ffmpeg", ["-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `testsrc=size=${size}:rate=${rate}`, "-f", "lavfi", "-i", "sine=frequency=440",
        "-t", String(seconds), "-c:v", ...video, "-c:a", ...audio, join(out, name)]);
    }, made);
    copyFileSync(join(made, name), path);
  } finally {
    cleanup(made);
  }
}
