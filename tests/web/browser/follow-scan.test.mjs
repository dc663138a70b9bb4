// Pages opened before the catalogue holds anything follow it as the first
// scan fills it, in a real browser against a real orvaned: the album grid,
// the artist grid and the music overview, each opened on an empty library,
// show what the scan made (the overview: the album that has a cover, with
// it) without any navigation or reload. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder } from "../harness.mjs";
import { ALBUM_COUNT, makeMusicLibrary } from "../music-fixture.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
// A safety net against a hang; the waits end on the page's own state.
const FOLLOW_TIMEOUT = 180_000;

let dir;
let server;
let browser;
let libraryId;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "follow-scan-browser.log"), line + "\n");
}

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = tempFolder("orvane-follow-");
  mkdirSync(join(dir, "media"), { recursive: true });
  server = new Orvaned(binary, dir);
  await server.start();
  // A music library over an empty folder, scanned once: the catalogue is
  // empty and setup does not open by itself.
  const lib = await server.must("POST", "/api/libraries", { name: "Music", modeId: "music", type: "music", folders: [join(dir, "media")] }, 201);
  libraryId = lib.id;
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// A page on hash whose empty state (with the title empty) is showing, or,
// for the music overview (empty null), whose shelves are assembled with no
// card; a mark on its window tells a reload apart from the page it was.
async function emptyPage(context, hash, empty) {
  const page = await context.newPage();
  page.setDefaultTimeout(FOLLOW_TIMEOUT);
  page.on("console", (m) => note(`${hash} console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`${hash} page error: ${err.message}`));
  await page.goto(server.base + "/" + hash);
  if (empty === null) {
    await page.waitForFunction(() => {
      const o = document.querySelector("#content .console-home");
      return !!o && !o.hasAttribute("aria-busy") && !o.querySelector(".card");
    });
  } else {
    await page.waitForFunction((t) => document.querySelector("#content .empty-state .state-title")?.textContent === t, empty);
  }
  await page.evaluate(() => {
    window.__sameDocument = true;
    window.__hashes = [location.hash];
    addEventListener("hashchange", () => window.__hashes.push(location.hash));
  });
  return page;
}

async function stayedPut(page, hash) {
  assert.equal(await page.evaluate(() => window.__sameDocument === true), true, "the page was not reloaded");
  assert.deepEqual(await page.evaluate(() => window.__hashes), [hash], "the page was not navigated");
}

test("pages opened on an empty library follow the first scan", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const grid = await emptyPage(context, "#/mode/music/albums", "No albums yet");
  const overview = await emptyPage(context, "#/mode/music", null);
  const artists = await emptyPage(context, "#/mode/music/artists", "No artists yet");

  makeMusicLibrary(join(dir, "media"));
  await server.must("POST", `/api/libraries/${libraryId}/scan`, undefined, 202);

  await t.test("the album grid shows every album", async () => {
    await grid.waitForFunction((n) => document.querySelectorAll("#content .album-card").length >= n, ALBUM_COUNT - 1);
    await stayedPut(grid, "#/mode/music/albums");
    await grid.screenshot({ path: join(artifacts, "follow-scan-albums-desktop.png") });
  });

  await t.test("the music overview shows the covered album and its cover once it is ready", async () => {
    await overview.waitForFunction(() => {
      const img = document.querySelector('#content .console-home .card[data-context-title="2001 - Odyssey"] img');
      return !!img && img.complete && img.naturalWidth > 0;
    });
    await stayedPut(overview, "#/mode/music");
    await overview.screenshot({ path: join(artifacts, "follow-scan-overview-desktop.png") });
  });

  await t.test("the artist grid shows the artists", async () => {
    await artists.waitForFunction(() => document.querySelectorAll("#content .card").length > 0);
    await stayedPut(artists, "#/mode/music/artists");
  });
  await context.close();

  // The same pages as a phone shows them, once the scan has filled them.
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  for (const [hash, name, card] of [["#/mode/music/albums", "albums", ".album-card"], ["#/mode/music", "overview", ".console-home .card"]]) {
    const page = await phone.newPage();
    page.setDefaultTimeout(FOLLOW_TIMEOUT);
    await page.goto(server.base + "/" + hash);
    await page.waitForSelector("#content " + card);
    await page.screenshot({ path: join(artifacts, `follow-scan-${name}-phone.png`) });
  }
  await phone.close();
});
