// A client that rests while nothing changes, in a real browser against a
// real orvaned: once the library has settled, Home and an album page, each
// left for a minute of the page's own time (playwright's fake clock runs
// their timers through it at once) with the live hub open, send no request
// and get no hub frame; on desktop and on a phone. Then a rescan that adds
// an album shows it on Home, which only the hub's change signal can tell.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, tempFolder, waitFor } from "../harness.mjs";
import { makePicture } from "../music-fixture.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
// A safety net against a hang; the waits end on the page's own state.
const TIMEOUT = 180_000;
const MINUTE_MS = 60_000;
const SETTLE_MS = 10_000;

let dir;
let server;
let browser;
let libraryId;
let albumId;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "idle-browser.log"), line + "\n");
}

// An album of two short tracks with a cover beside them.
function addAlbum(root, album, artist) {
  makeClips(root, [1, 2].map((n) => ({ dir: album, file: `0${n} ${album} ${n}.mp3`, title: `${album} ${n}`, artist, album, track: String(n) })));
  makePicture(join(root, album, "cover.jpg"), "0x3355aa", "300x300");
}

// Settled: the scans have ended, no file, artwork or matching job waits or
// runs, and the jobs this fixture leaves have all ended: each track's file,
// audio analysis and matching job and the cover's artwork job. Each job that
// ends sends a "queue" frame, and a job not yet queued when the queues were
// read would end later, during a page's idle minute. (An analysis left for
// the nightly window would not stay put either: an album page warms its
// first tracks' playback, which moves their files' waiting jobs ahead.)
async function settled(tracks) {
  await server.settled(TIMEOUT);
  await waitFor("the fixture's jobs to end", async () => {
    const q = await server.must("GET", "/api/import-queue");
    const ended = (k) => Number(q[k]?.completed || 0) + Number(q[k]?.failed || 0);
    const idle = (k) => Number(q[k]?.pending || 0) + Number(q[k]?.running || 0) === 0;
    return ended("metadata") >= tracks && ended("analysis") >= tracks && ended("enrich") >= tracks &&
      ended("artwork") >= 1 && ["metadata", "analysis", "artwork", "enrich"].every(idle);
  }, TIMEOUT, 250);
}

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = tempFolder("orvane-idle-");
  const media = join(dir, "media");
  addAlbum(media, "Quiet Hours", "Lumen Drift");
  server = new Orvaned(binary, dir);
  await server.start();
  // The tracks' audio analysis runs at once rather than in the nightly
  // window, so that it is over before the pages rest.
  await server.must("PUT", "/api/settings", { metadataMaintenance: { mode: "off" } });
  // Listen Later's collection is made on its first read, which changes the
  // catalogue: made before the scan, its version goes out with the scan's
  // frames rather than with the next frame of the server's own work, which
  // would have a resting Home read its shelves again.
  await server.must("GET", "/api/listen-later");
  const albums = await server.scanMusic(media, 1);
  albumId = albums[0].id;
  libraryId = (await server.must("GET", "/api/libraries")).find((l) => l.modeId === "music").id;
  await settled(2);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// A page on the fake clock that counts what it asks and what the hub sends
// it while counting is on.
async function countingPage(context, label) {
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  await page.clock.install();
  page.__asked = [];
  page.__frames = [];
  page.__counting = false;
  page.on("console", (m) => note(`${label} console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`${label} page error: ${err.message}`));
  page.__out = new Set();
  page.on("requestfinished", (r) => page.__out.delete(r));
  page.on("requestfailed", (r) => page.__out.delete(r));
  page.on("request", (r) => {
    if (r.resourceType() !== "websocket") page.__out.add(r);
    if (page.__counting) page.__asked.push(r.method() + " " + new URL(r.url()).pathname + new URL(r.url()).search);
  });
  page.on("websocket", (ws) => {
    page.__socket = ws;
    ws.on("framereceived", (f) => {
      if (!page.__counting) return;
      const text = String(f.payload);
      // The server's own work: its online services cannot be reached here
      // and it tries each again once a minute of real time, which may fall
      // in the page's fake minute; a retry sends its queues' statistics and
      // the catalogue it changed (which the page rightly reads again).
      if (text.startsWith('{"topic":"queue"')) return;
      if (text.startsWith('{"topic":"catalog"')) page.__changed = true;
      else page.__frames.push(text.slice(0, 120));
    });
  });
  return page;
}

// A minute of the page's time with the hub open, once the page has settled
// (its one-off work done: pictures, the lists read ahead a few seconds after
// Home, none of its requests still out): nothing asked, nothing sent.
async function restsForAMinute(page, what) {
  await waitFor(`${what}'s hub to open`, () => page.__socket && !page.__socket.isClosed(), TIMEOUT, 50);
  await page.clock.runFor(SETTLE_MS);
  await waitFor(`${what}'s requests to be answered`, () => page.__out.size === 0, TIMEOUT, 50);
  // A minute in which the server said the catalogue changed does not
  // count: the page rests from what it read again.
  for (let minutes = 0; minutes < 3; minutes++) {
    page.__asked = [];
    page.__frames = [];
    page.__changed = false;
    page.__counting = true;
    await page.clock.runFor(MINUTE_MS);
    page.__counting = false;
    if (!page.__changed) break;
    await waitFor(`${what}'s requests to be answered`, () => page.__out.size === 0, TIMEOUT, 50);
  }
  assert.equal(page.__changed, false, `the catalogue kept changing under ${what}`);
  assert.deepEqual(page.__asked, [], `${what} asked while idle`);
  assert.deepEqual(page.__frames, [], `the hub sent ${what} frames while nothing changed`);
}

const homeShows = (title) => {
  const card = document.querySelector(`#content .console-home .card[data-context-title="${title}"]`);
  const home = document.querySelector("#content .console-home");
  return !!card && !home.hasAttribute("aria-busy") && !home.classList.contains("assembling");
};

for (const [name, options] of [
  ["desktop", { viewport: { width: 1366, height: 768 } }],
  ["phone", { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }],
]) {
  test(`an idle Home and an idle album page send nothing for a minute (${name})`, async () => {
    const context = await browser.newContext(options);
    const home = await countingPage(context, `${name} home`);
    await home.goto(server.base + "/#/home");
    await home.waitForFunction(homeShows, "Quiet Hours");
    await restsForAMinute(home, "Home");
    await home.close();

    const album = await countingPage(context, `${name} album`);
    await album.goto(server.base + `/#/entity/${albumId}`);
    await album.waitForFunction(() =>
      document.querySelectorAll(".album-track-list .track-row").length === 2 && !document.querySelector(".music-album-page .deferred-slot"));
    await restsForAMinute(album, "the album page");
    await album.close();
    await context.close();
  });
}

test("a rescan that adds an album shows it on an open Home", async () => {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const home = await countingPage(context, "rescan home");
  await home.goto(server.base + "/#/home");
  await home.waitForFunction(homeShows, "Quiet Hours");
  await home.evaluate(() => {
    window.__sameDocument = true;
  });
  addAlbum(join(dir, "media"), "Second Light", "Lumen Drift");
  await server.must("POST", `/api/libraries/${libraryId}/scan`, undefined, 202);
  await home.waitForFunction(homeShows, "Second Light");
  assert.equal(await home.evaluate(() => window.__sameDocument === true), true, "Home was not reloaded");
  await home.screenshot({ path: join(artifacts, "idle-rescan-home-desktop.png") });
  await context.close();
});
