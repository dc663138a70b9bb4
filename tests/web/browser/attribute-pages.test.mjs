// The attribute pages of the film, series and music modes (studios,
// people, genres, collections, networks) in a real browser against a real
// orvaned with one scanned library of each: with nothing linked to an
// attribute yet, each page says so without claiming that there is no
// library, desktop and phone. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, tempFolder } from "../harness.mjs";
import { artifacts, openAfresh, scanFilms, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("attribute-pages-browser.log");
const UI_TIMEOUT = 30_000;

let dir;
let server;
let browser;

function clip(path) {
  mkdirSync(join(path, ".."), { recursive: true });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path]);
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-attribute-pages-");
  clip(join(dir, "films", "Night Run (2019)", "Night Run (2019).mp4"));
  clip(join(dir, "tv", "Harbor Lights", "Season 01", "Harbor Lights - S01E01.mp4"));
  makeClips(join(dir, "music"), [{ dir: "Test Crew/Night Songs", file: "01.mp3", title: "Evening Rain", artist: "Test Crew", album: "Night Songs", track: 1 }]);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(join(dir, "music"), 1);
  await waitForTracks(server, ["Evening Rain"]);
  await scanFilms(server, join(dir, "films"), ["Night Run"]);
  const shows = await server.must("POST", "/api/libraries", { name: "Shows", modeId: "tv", type: "tv", folders: [join(dir, "tv")] }, 201);
  await server.must("POST", `/api/libraries/${shows.id}/scan`, undefined, 202);
  await waitUntil("the show in the catalogue", async () => {
    const list = await server.must("GET", "/api/entities?type=tv.show&limit=5");
    return Array.isArray(list) && list.length > 0;
  }, 180_000);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const PAGES = [
  ["#/mode/movies/studios", "No studios yet", "None of your movies is linked to a studio yet."],
  ["#/mode/movies/directors", "No directors yet", "None of your movies is linked to a director yet."],
  ["#/mode/movies/actors", "No actors yet", "None of your movies is linked to an actor yet."],
  ["#/mode/movies/genres", "No genres yet", "None of your movies is linked to a genre yet."],
  ["#/mode/tv/networks", "No networks yet", "None of your shows is linked to a network yet."],
  ["#/mode/music/genres", "No genres yet", ""],
];

for (const [name, viewport] of [["desktop", { width: 1440, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
  test(`attribute pages on the ${name}`, async (t) => {
    const context = await browser.newContext({ viewport, serviceWorkers: "block" });
    const page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    page.on("console", (m) => note(`${name} console ${m.type()}: ${m.text()}`));
    page.on("pageerror", (err) => note(`${name} page error: ${err.message}`));
    await page.goto(server.base + "/");
    await page.waitForSelector("#sidebar .brand", { state: "attached" });
    for (const [hash, title, body] of PAGES) {
      await t.test(hash, async () => {
        await openAfresh(page, hash, "#content .empty-state .state-title");
        const state = page.locator("#content .empty-state");
        assert.equal(await state.locator(".state-title").textContent(), title);
        const bodies = await state.locator(".state-body").allTextContents();
        assert.deepEqual(bodies, body ? [body] : []);
        assert.doesNotMatch(await state.textContent(), /library/i, "no claim that a library is missing");
        assert.equal(await state.locator("button").count(), 0, "no offer to add a library");
      });
    }
    await openAfresh(page, PAGES[0][0], "#content .empty-state .state-title");
    await shot(page, `attribute-pages-studios-${name}`);
    await openAfresh(page, "#/mode/tv/networks", "#content .empty-state .state-title");
    await shot(page, `attribute-pages-networks-${name}`);
    await context.close();
  });
}
