// The list pages in a real browser against a real orvaned with a small
// scanned library: a playlist made with "New playlist", filled, filtered
// by "live" (a row plays from the filtered list) and shuffled; Favorites in
// their groups and Listen Later; browse pages (a genre always asked of the
// server, a decade read from the hydrated store); the empty states of the
// lists whose server routes are not there. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, findOnPath, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, artifacts, playerPage, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("collections-browser.log");

// Two albums: a jazz album of 1994 and an ambient one of 2005; three
// titles hold "live" in some case.
const ALBUMS = [
  {
    dir: "Kettle Quartet/Night Sessions", album: "Night Sessions", artist: "Kettle Quartet", year: "1994", genre: "Jazz",
    tracks: ["Blue Hour", "Blue Hour (Live)", "Late Live Set", "Closing Time"],
  },
  { dir: "Pale Fields/Morning Field", album: "Morning Field", artist: "Pale Fields", year: "2005", genre: "Ambient", tracks: ["Dew", "Live Wire"] },
];
const LIVE = ["Blue Hour (Live)", "Late Live Set", "Live Wire"];
const TITLES = ALBUMS.flatMap((a) => a.tracks);

function makeLibrary(root) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  if (!ffmpeg) throw new Error("ffmpeg not found on PATH");
  let tone = 0;
  for (const a of ALBUMS) {
    const dir = join(root, a.dir);
    mkdirSync(dir, { recursive: true });
    a.tracks.forEach((title, i) => {
      tone++;
      const tags = { title, artist: a.artist, album_artist: a.artist, album: a.album, date: a.year, genre: a.genre, track: String(i + 1) };
      execFileSync(ffmpeg, [
        "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `sine=frequency=${240 + 30 * tone}:sample_rate=22050:duration=12`,
        ...Object.entries(tags).flatMap(([k, v]) => ["-metadata", `${k}=${v}`]),
        "-c:a", "libmp3lame", "-b:a", "32k", join(dir, `${String(i + 1).padStart(2, "0")} ${title}.mp3`),
      ]);
    });
  }
}

let dir;
let server;
let browser;
let ids;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-collections-");
  const media = join(dir, "media");
  makeLibrary(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, ALBUMS.length);
  ids = await waitForTracks(server, TITLES);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// Navigates as the client's own links do (an assigned hash would route on
// both its popstate and its hashchange).
const go = (page, hash) => page.evaluate(async (h) => (await import("/shell/state.js")).navigateHash(h), hash);
const texts = (page, sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent.trim()));
const rowTitles = (page) => texts(page, ".tracklist .track-row:not(.track-head) .tname");

// The transport's queue as titles, read from its panel (closed again).
async function queueTitles(page) {
  await page.click("#transport .transport-queue");
  await page.waitForSelector(".transport-panel[aria-label='Queue'] .transport-queue-row.current");
  const titles = await texts(page, ".transport-queue-row .qtitle");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector(".transport-panel"));
  return titles;
}

async function entityId(type, name) {
  const list = await server.must("GET", `/api/entities?type=${type}&limit=50`);
  const found = list.find((e) => (e.attrs && (e.attrs.title || e.attrs.name)) === name || e.canonicalName === name);
  assert.ok(found, `${type} ${name} in the catalogue`);
  return found.id;
}

test("playlists, favourites, listen later and browse pages", async (t) => {
  const { context, page } = await playerPage(browser, server, { log: note });
  const browseRequests = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith("/api/browse/")) browseRequests.push(decodeURIComponent(path));
  });
  let playlistId;

  await t.test("a new playlist is made from the playlist grid", async () => {
    await go(page, "#/playlists");
    await page.waitForSelector(".state-title:text-is('No playlists yet')");
    assert.equal(await page.textContent(".page-title .muted-count"), "0 playlists");
    await page.click("button:text-is('＋ New playlist')");
    await page.waitForSelector(".controller-prompt-input");
    await page.keyboard.type("Evening Set");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /^#\/playlists\/.+/.test(location.hash));
    await page.waitForSelector(".state-title:text-is('Empty playlist')");
    playlistId = decodeURIComponent(await page.evaluate(() => location.hash.slice("#/playlists/".length)));
    assert.equal(await page.textContent(".playlist-detail-hero .page-title"), "Evening Set");
    assert.equal(await page.textContent(".playlist-summary"), "0 Items");
    assert.ok(await page.$(".playlist-detail-hero .chip:text-is('Improve')"), "a user's playlist offers Improve");
    assert.equal(await page.$(".playlist-detail-hero .byline"), null, "only curated playlists have a byline");
  });

  await t.test("tracks added show, filter by live and play from the filtered list", async () => {
    // The first from a track's menu through the playlist picker, the rest
    // through the server.
    await go(page, "#/mode/music/tracks");
    const row = `.track-row[data-track="${ids.get(TITLES[0])}"]`;
    await page.click(`${row} summary[data-focus-key="track-menu:${ids.get(TITLES[0])}"]`);
    await page.click(`.controller-menu-action:text-is("Add to playlist")`);
    await page.click(".playlist-picker-item:text-is('Evening Set')");
    await page.waitForFunction(() => document.querySelector("#toast.show")?.textContent === "Added to playlist");
    await waitUntil("the first track in the playlist", async () => {
      const detail = await server.must("GET", `/api/collections/${encodeURIComponent(playlistId)}`);
      return ((detail.collection && detail.collection.items) || []).length === 1;
    });
    for (const title of TITLES.slice(1)) {
      await server.must("POST", `/api/collections/${encodeURIComponent(playlistId)}/items`, { entityId: ids.get(title) });
    }
    await go(page, "#/playlists");
    await page.waitForSelector(".playlist-card");
    assert.equal(await page.getAttribute(".playlist-card", "aria-label"), "Open playlist Evening Set");
    assert.equal(await page.textContent(".page-title .muted-count"), "1 playlist");
    // The pointer leaves the button it pressed (a hovered primary button is
    // drawn in a lighter colour).
    await page.mouse.move(1, 700);
    await shot(page, "collections-00-playlists");
    assert.deepEqual(await seriousAxeFindings(page), [], "the playlist grid passes the accessibility check");
    await page.click(".playlist-card");
    await page.waitForFunction((n) => document.querySelectorAll(".tracklist .track-row:not(.track-head)").length === n, TITLES.length);
    // Scanned tracks carry their length from the import, so the summary
    // gives the count and the total.
    assert.equal(await page.textContent(".playlist-summary"), `${TITLES.length} Tracks | 1 min`);
    assert.deepEqual(await rowTitles(page), TITLES, "the playlist's order");
    assert.deepEqual(
      await page.$$eval(".playlist-head input", (ns) => ns.map((n) => n.getAttribute("aria-label"))),
      ["Filter by track", "Filter by artist", "Filter by album"],
    );
    assert.equal(await page.$(".tracklist .track-row .heart"), null, "playlist rows carry no heart");
    await shot(page, "collections-01-playlist");
    await page.setViewportSize({ width: 420, height: 820 });
    await shot(page, "collections-01-playlist-narrow");
    await page.setViewportSize({ width: 1280, height: 720 });
    assert.deepEqual(await seriousAxeFindings(page), [], "the playlist page passes the accessibility check");

    await page.fill("input[aria-label='Filter by track']", "  LIVE ");
    await page.waitForFunction((n) => document.querySelectorAll(".tracklist .track-row:not(.track-head)").length === n, LIVE.length);
    assert.deepEqual(await rowTitles(page), LIVE);
    await shot(page, "collections-02-filtered");
    await page.click(`.track-row[data-track="${ids.get(LIVE[1])}"] .tnum`);
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, LIVE[1]);
    assert.deepEqual(await queueTitles(page), LIVE, "the queue is the filtered rows");
    await page.fill("input[aria-label='Filter by track']", "");
    await page.waitForFunction((n) => document.querySelectorAll(".tracklist .track-row:not(.track-head)").length === n, TITLES.length);
  });

  await t.test("shuffle plays a permutation of every track from its first", async () => {
    // With a random source fixed at 0 the permutation is known.
    await page.evaluate(() => {
      window.__random = Math.random;
      Math.random = () => 0;
    });
    const expected = [...TITLES];
    for (let i = expected.length - 1; i > 0; i--) [expected[i], expected[0]] = [expected[0], expected[i]];
    await page.click(".split-play-menu > summary");
    await page.click(".controller-menu-action:text-is('⇄ Shuffle')");
    await page.evaluate(() => (Math.random = window.__random));
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, expected[0]);
    assert.deepEqual(await queueTitles(page), expected);
    await page.click("button:text-is('▶ Play now')");
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, TITLES[0]);
    assert.deepEqual(await queueTitles(page), TITLES);
  });

  await t.test("favourites are grouped, a person artist once; listen later lists what was saved", async () => {
    await go(page, "#/favorites");
    await page.waitForSelector(".state-title:text-is('No favorites yet')");
    const album = await entityId("music.album", "Night Sessions");
    const artist = await entityId("music.artist", "Kettle Quartet");
    await server.must("POST", `/api/favorites/${encodeURIComponent(artist)}`);
    await server.must("POST", `/api/favorites/${encodeURIComponent(ids.get("Dew"))}`);
    // The album's heart on its grid card.
    await go(page, "#/mode/music/albums");
    const heart = `.card[data-entity-id="${album}"] .heart`;
    await page.waitForSelector(heart);
    await page.click(heart);
    await page.waitForFunction((sel) => document.querySelector(sel)?.getAttribute("aria-pressed") === "true", heart);
    await waitUntil("the album among the server's favourites", async () => {
      const f = await server.must("GET", "/api/favorites");
      return [...(f.ids || []), ...(f.items || []).map((i) => (i.entity || i).id)].includes(album);
    });
    // Listen Later from the same card's menu.
    await page.click(`.card[data-entity-id="${album}"] .card-menu > summary`);
    await page.click(".controller-menu-action:text-is('Add to Listen Later')");
    await page.waitForFunction(() => document.querySelector("#toast.show")?.textContent === "Added to Listen Later");

    await go(page, "#/favorites");
    await page.waitForFunction(() => document.querySelectorAll(".collection-section").length === 3);
    assert.equal(await page.textContent(".page-title .muted-count"), "3 liked items");
    assert.deepEqual(await texts(page, ".collection-section .section-title"), ["Favorite Artists (1)", "Favorite Albums (1)", "Favorite Tracks (1)"]);
    assert.equal(await page.$$eval(`.card[data-entity-id="${artist}"]`, (ns) => ns.length), 1, "the artist appears once");
    assert.ok(await page.$(".collection-section:nth-of-type(3) .track-row"), "a group of tracks shows as rows");
    await shot(page, "collections-03-favorites");
    assert.deepEqual(await seriousAxeFindings(page), [], "Favorites passes the accessibility check");

    await go(page, "#/listen-later");
    await page.waitForSelector(`.collection-section .card[data-entity-id="${album}"]`);
    assert.equal(await page.textContent(".page-title .muted-count"), "1 queued item");
    assert.deepEqual(await texts(page, ".collection-section .section-title"), ["Items (1)"]);
    await shot(page, "collections-04-listen-later");
  });

  await t.test("a genre page always asks the server; a decade page reads the hydrated store", async () => {
    await page.waitForFunction(async () => (await import("/data/store.js")).entityStore.isHydrated(), null, { timeout: 30_000 });
    browseRequests.length = 0;
    // As a link does: the hash changes, and the page is routed once.
    await page.evaluate(() => {
      location.hash = "#/browse/genre/Jazz";
    });
    await page.waitForSelector(".browse-head .eyebrow");
    assert.deepEqual(browseRequests, ["/api/browse/genre/Jazz"]);
    assert.equal(await page.textContent(".browse-head .eyebrow"), "Genre");
    assert.equal(await page.textContent(".browse-lede"), "Library items connected to this genre");
    const sections = await texts(page, ".collection-section .section-title");
    note("genre sections: " + JSON.stringify(sections));
    assert.equal(sections[0], "Tracks (4)", "the jazz tracks come first");
    assert.deepEqual((await rowTitles(page)).sort(), [...ALBUMS[0].tracks].sort());
    await shot(page, "collections-05-genre");
    assert.deepEqual(browseRequests, ["/api/browse/genre/Jazz"], "one hash change, one request");

    browseRequests.length = 0;
    await go(page, "#/browse/decade/1990");
    await page.waitForSelector(".browse-head .eyebrow:text-is('Decade')");
    assert.deepEqual(browseRequests, [], "the decade is read from the store");
    const decade = await texts(page, ".collection-section .section-title");
    note("decade sections: " + JSON.stringify(decade));
    assert.equal(decade[0], "Tracks (4)");
    assert.ok(decade.includes("Albums (1)"), "the 1994 album is listed: " + decade);
    assert.ok((await page.textContent(".browse-head .page-title")).startsWith("1990"));
    await shot(page, "collections-06-decade");
    assert.deepEqual(await seriousAxeFindings(page), [], "a browse page passes the accessibility check");
  });

  await t.test("the play lists fill and the lists without a server route show their empty states", async () => {
    // The profile has played tracks by now: the play lists show the albums
    // played.
    for (const [hash, title] of [["#/plays/most", "Most Played"], ["#/plays/recent", "Recent Plays"]]) {
      await go(page, hash);
      await page.waitForFunction((t) => document.querySelector("#content .page-title")?.textContent === t, title);
      await page.waitForSelector("#content .card");
    }
    // The mix page's empty state needs a day without mixes.
    const mixes = (url) => url.pathname === "/api/mixes";
    await page.route(mixes, (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"mixes":[]}' }));
    const cases = [
      ["#/mix/daily-1", "", "Mix unavailable"],
      ["#/plugin/visualiser", "", "Plugin view unavailable"],
    ];
    for (const [hash, title, state] of cases) {
      await go(page, hash);
      await page.waitForSelector(`.state-title:text-is('${state}')`);
      if (title) assert.equal(await page.textContent(".page-title"), title, hash);
    }
    await page.unroute(mixes);
    await go(page, "#/recent/music.album");
    await page.waitForSelector(".grid .card");
    assert.equal(await page.textContent(".page-title"), "Recently Added Albums");
    assert.equal(await page.$$eval(".grid .card", (ns) => ns.length), ALBUMS.length);
    await shot(page, "collections-07-recent");

    // The full list cannot be had: the Home rail's cached first items show.
    const kept = (await server.must("GET", "/api/entities?type=music.album&limit=1"))[0];
    await page.evaluate(async (album) => {
      // Cached for the listening profile the server names for this page.
      // The page's own writes, gathered for a moment, are stored first (in
      // the same task), so that they cannot store over this entry later.
      const { activeProfile } = await (await fetch("/api/session")).json();
      const { flushHomeCache } = await import("/data/home-cache.js");
      flushHomeCache();
      localStorage.setItem("orvane.homeRails.v1", JSON.stringify({ "rail:music.album": { profile: activeProfile, value: album ? [album] : [] } }));
    }, kept);
    const recent = (url) => url.pathname === "/api/entities" && url.searchParams.get("orderBy") === "recent";
    await page.route(recent, (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"resting"}' }));
    await go(page, "#/home");
    await go(page, "#/recent/music.album");
    await page.waitForSelector(`.grid .card[data-entity-id="${kept.id}"]`);
    assert.equal(await page.$$eval(".grid .card", (ns) => ns.length), 1, "only the cached rail items");
    await page.unroute(recent);
  });

  await context.close();
});
