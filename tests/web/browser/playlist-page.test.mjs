// The playlist page in a real browser against a real orvaned over the
// small music library of music-fixture.mjs: a playlist of an album's
// tracks shows each track's length and the playlist's total, desktop and
// phone; a browse through the music pages and a playlist mixing albums
// with and without a cover asks for no picture the server does not have.
// Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder, waitFor } from "../harness.mjs";
import { makeMusicLibrary } from "../music-fixture.mjs";
import { artifacts, openAfresh, playerPage } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("playlist-page-browser.log");
const UI_TIMEOUT = 30_000;
const ALBUM = "2001 - Odyssey"; // seven tracks of 9 s

let dir;
let server;
let browser;
let playlistId;
let mixedId;
let coverAlbumId;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-playlist-page-");
  const { albumCount } = makeMusicLibrary(join(dir, "media"));
  server = new Orvaned(binary, dir);
  await server.start();
  const albums = await server.scanMusic(join(dir, "media"), albumCount);
  const album = albums.find((a) => a.attrs && a.attrs.title === ALBUM);
  // The album's seven tracks once the catalogue's snapshot knows their
  // lengths (from the files' probes).
  const tracks = await waitFor("the album's tracks with their lengths", async () => {
    const detail = await server.must("GET", "/api/entities/" + album.id);
    const list = detail.outgoing.filter((e) => e.type === "music.track");
    const snapshot = await server.must("GET", "/api/hydrate");
    const timed = new Set(snapshot.items.filter((x) => x.durationSec > 0).map((x) => x.id));
    return list.length === 7 && list.every((e) => timed.has(e.id)) ? list : null;
  }, 180_000, 500);
  tracks.sort((a, b) => a.attrs.trackNo - b.attrs.trackNo);
  const made = await server.must("POST", "/api/collections", { name: "Odyssey Tracks", type: "manual" }, 201);
  playlistId = made.id;
  for (const t of tracks) await server.must("POST", `/api/collections/${playlistId}/items`, { entityId: t.id });
  // A track of the album with a cover, then one of each album without,
  // once the album list says which albums have artwork.
  coverAlbumId = album.id;
  await waitFor("the album's cover in the catalogue", async () => {
    const list = await server.must("GET", "/api/entities?type=music.album&limit=50");
    return list.some((a) => a.id === album.id && a.hasArt === true) && list.some((a) => a.hasArt === false);
  }, 180_000, 500);
  const mixed = await server.must("POST", "/api/collections", { name: "Mixed Covers", type: "manual" }, 201);
  mixedId = mixed.id;
  await server.must("POST", `/api/collections/${mixedId}/items`, { entityId: tracks[0].id });
  for (const other of albums.filter((a) => a.id !== album.id)) {
    const detail = await server.must("GET", "/api/entities/" + other.id);
    const first = detail.outgoing.find((e) => e.type === "music.track");
    if (first) await server.must("POST", `/api/collections/${mixedId}/items`, { entityId: first.id });
  }
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

for (const [name, viewport] of [["desktop", { width: 1440, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
  test(`a playlist's lengths on the ${name}`, async () => {
    const { context, page } = await playerPage(browser, server, { timeout: UI_TIMEOUT, log: (line) => note(`${name} ${line}`) });
    await page.setViewportSize(viewport);
    await openAfresh(page, "#/playlists/" + encodeURIComponent(playlistId), ".playlist-detail-hero .playlist-summary");
    // 63 s in all: one minute.
    await page.waitForFunction(() => document.querySelector(".playlist-summary").textContent === "7 Tracks | 1 min");
    await page.waitForFunction(() => document.querySelectorAll(".tracklist .track-row:not(.track-head)").length === 7);
    const lengths = await page.$$eval(".tracklist .track-row:not(.track-head)", (rows) =>
      rows.map((r) => (r.querySelector(".tlen, .tcell.length")?.textContent || "").trim()),
    );
    assert.deepEqual(lengths, Array(7).fill("0:09"));
    await page.locator(".split-play-main").waitFor();
    await shot(page, `playlist-page-${name}`);
    await context.close();
  });
}

test("a browse asks for no picture the server does not have", async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, serviceWorkers: "block" });
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  const missing = [];
  const errors = [];
  page.on("response", (r) => {
    if (r.status() === 404 && /\/artwork\//.test(r.url())) missing.push(r.url());
  });
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto(server.base + "/");
  await page.waitForSelector("#sidebar .brand", { state: "attached" });
  // The album with a cover shows it on every page: pictures that exist are
  // still asked for.
  const coverShown = () =>
    page.waitForFunction((id) => [...document.images].some((i) => i.src.includes("/artwork/" + id) && i.complete && i.naturalWidth > 0), coverAlbumId);
  await openAfresh(page, "#/mode/music", "#content .card");
  await coverShown();
  await openAfresh(page, "#/mode/music/albums", "#content .card");
  await coverShown();
  await openAfresh(page, "#/playlists/" + encodeURIComponent(mixedId), ".tracklist .track-row:not(.track-head)");
  await page.waitForFunction(() => document.querySelectorAll(".tracklist .track-row:not(.track-head)").length >= 4);
  await coverShown();
  await openAfresh(page, "#/mode/music/artists", "#content .card");
  // Every picture the pages asked for has been answered.
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  await shot(page, "playlist-page-browse-artwork");
  assert.deepEqual(missing, [], "no picture asked for where there is none");
  assert.deepEqual(errors, []);
  await context.close();
});
