// A new user's walk through the client in a real browser against a real
// orvaned whose catalogue has no picture at all: a generated album, a film
// and a series with one season of one episode. Before the films and the
// series are scanned the Movies and TV overviews give their empty states.
// Then, on a desktop (1366×768) and a phone (390×844), Home, the Music,
// Movies and TV overviews, the album, the film, the series, the season,
// the episode, search and Settings are visited: Home has a film rail and a
// series rail whose cards show their placeholders, no request is refused
// with 501, no route the server does not offer is asked, no picture is
// asked for where there is none (no artwork answer 404) and nothing is
// logged as an error. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, recordingPage, tempFolder } from "../harness.mjs";
import { artifacts, makeFilm, scanFilms, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("walk-browser.log");
// A safety net against a hang; every wait ends on the page's own state.
const UI_TIMEOUT = 180_000;
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1366, height: 768 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];
const ALBUM = "Quiet Fields";
const FILM = "Night Run";
const SHOW = "Harbor Lights";
const SEARCH_FIELD = "#topbar .search-widget .search-input";
// The routes of optional services a server may leave out: asked only when
// its health answer names them. This one offers the import and the health
// report, which Settings reads, but no Steam account link.
const OPTIONAL_ROUTES = /\/api\/account\/steam\//;

let dir;
let server;
let browser;
const ids = {};

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = tempFolder("orvane-walk-");
  makeClips(join(dir, "music"), [
    { dir: ALBUM, file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: ALBUM, track: 1 },
    { dir: ALBUM, file: "02.mp3", title: "Evening Rain", artist: "Test Artist", album: ALBUM, track: 2 },
  ]);
  makeFilm(join(dir, "films", `${FILM} (2019)`, `${FILM} (2019).mp4`), { seconds: 4 });
  makeFilm(join(dir, "tv", SHOW, "Season 01", `${SHOW} - S01E01.mp4`), { seconds: 4 });
  server = new Orvaned(binary, dir);
  await server.start();
  const albums = await server.scanMusic(join(dir, "music"), 1);
  ids.album = albums[0].id;
  // Before its first report the server answers the latest one with 404,
  // which the browser logs; the walk's Settings visit comes after one, as
  // it does 15 s after a start.
  await server.must("POST", "/api/health-report", { depth: "standard", upload: false }, 200);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// A recording page that also logs every refused answer with its address.
async function openPage(context, label) {
  const page = await recordingPage(context, label, note, UI_TIMEOUT);
  page.on("response", (r) => {
    if (r.status() >= 400) note(`${label} ${r.status()} ${r.request().method()} ${r.url()} on ${page.url()}`);
  });
  return page;
}

// The entities of type in the catalogue.
async function entities(type) {
  const list = await server.must("GET", `/api/entities?type=${type}&limit=50`);
  return Array.isArray(list) ? list : (list && list.items) || [];
}

// The films and the series scanned, once.
let scanned = null;
function scanFilmsAndSeries() {
  scanned ||= (async () => {
    ids.film = (await scanFilms(server, join(dir, "films"), [FILM]))[FILM];
    const shows = await server.must("POST", "/api/libraries", { name: "Shows", modeId: "tv", type: "tv", folders: [join(dir, "tv")] }, 201);
    await server.must("POST", `/api/libraries/${shows.id}/scan`, undefined, 202);
    await waitUntil("the show, its season and its episode", async () => {
      const [show] = await entities("tv.show");
      const [season] = await entities("tv.season");
      const [episode] = await entities("tv.episode");
      Object.assign(ids, { show: show && show.id, season: season && season.id, episode: episode && episode.id });
      return ids.show && ids.season && ids.episode;
    }, UI_TIMEOUT);
  })();
  return scanned;
}

// Goes to hash in the page and waits for the ready selector, then for every
// picture the page asked for to be answered.
async function visit(page, hash, ready) {
  await page.evaluate((h) => {
    location.hash = h;
  }, hash);
  await page.waitForSelector(ready, { state: "attached" });
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
}

// An overview or Home once its shelves are assembled and every section has
// answered.
const SHELVES_READY = "#content .console-home:not(.assembling):not([aria-busy])";

// The cards of the rail headed title: [entity id, has a picture, has a
// placeholder] each; null when there is no such rail.
const railCards = (page, title) => page.evaluate((t) => {
  const rail = [...document.querySelectorAll("#content .console-home .rail")].find((r) => r.querySelector(".rail-title")?.textContent === t);
  return rail ? [...rail.querySelectorAll(".card")].map((c) => [c.getAttribute("data-entity-id"), !!c.querySelector("img"), !!c.querySelector(".art-placeholder")]) : null;
}, title);

test("an overview with nothing to show gives its empty state", async () => {
  const context = await browser.newContext({ viewport: VIEWPORTS[0].viewport });
  const page = await openPage(context, "empty");
  await page.goto(server.base + "/#/home");
  await page.waitForSelector("#sidebar .brand", { state: "attached" });
  for (const [mode, title] of [["movies", "No films yet"], ["tv", "No shows yet"]]) {
    await visit(page, "#/mode/" + mode, SHELVES_READY);
    await page.waitForSelector("#content .console-home .home-empty");
    assert.equal(await page.textContent("#content .console-home .home-empty .state-title"), title, mode);
    assert.equal(await page.locator("#content .console-home .rail").count(), 0, mode);
    await shot(page, `walk-empty-${mode}`);
  }
  assert.deepEqual(page.__refused, [], "no request is refused with 501");
  assert.deepEqual(page.__errors, [], "nothing is logged as an error");
  await context.close();
});

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) {
  test(`the walk on the ${name}`, async (t) => {
    await scanFilmsAndSeries();
    const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch });
    const page = await openPage(context, `${name} walk`);
    await page.goto(server.base + "/#/home");
    await page.waitForSelector("#sidebar .brand", { state: "attached" });

    await t.test("Home: a film rail and a series rail, with placeholders", async () => {
      await visit(page, "#/home", SHELVES_READY);
      for (const [title, id] of [["Recently Added Movies", ids.film], ["Recently Added Shows", ids.show]]) {
        await page.waitForFunction(
          ([t, want]) => [...document.querySelectorAll("#content .console-home .rail")].some((r) =>
            r.querySelector(".rail-title")?.textContent === t && r.querySelector(`.card[data-entity-id="${want}"]`)),
          [title, id],
        );
        assert.deepEqual(await railCards(page, title), [[id, false, true]], title);
      }
      await shot(page, `walk-home-${name}`);
    });

    const pages = [
      ["the Music overview", "#/mode/music", SHELVES_READY],
      ["the Movies overview", "#/mode/movies", SHELVES_READY],
      ["the TV overview", "#/mode/tv", SHELVES_READY],
      ["the album", "#/entity/" + ids.album, `.music-album-page[data-entity-id="${ids.album}"]`],
      ["the film", "#/entity/" + ids.film, ".video-actions"],
      ["the series", "#/entity/" + ids.show, ".season-card"],
      ["the season", "#/entity/" + ids.season, ".episode-card"],
      ["the episode", "#/entity/" + ids.episode, ".video-actions"],
      ["Settings", "#/settings", ".settings-page #settings-profiles"],
    ];
    for (const [label, hash, ready] of pages) {
      await t.test(label, async () => {
        await visit(page, hash, ready);
        await shot(page, `walk-${hash.replace(/[^a-z0-9]+/gi, "-").replace(/^-|-$/g, "")}-${name}`.slice(0, 80));
      });
    }

    await t.test("the overviews show the films and the shows", async () => {
      for (const [mode, title, id] of [["movies", "Recently Added Movies", ids.film], ["tv", "Recently Added Shows", ids.show]]) {
        await visit(page, "#/mode/" + mode, SHELVES_READY);
        assert.deepEqual(await railCards(page, title), [[id, false, true]], mode);
        assert.equal(await page.locator("#content .console-home .home-empty").count(), 0, mode);
      }
    });

    await t.test("search", async () => {
      await visit(page, "#/home", SHELVES_READY);
      await page.evaluate((sel) => {
        const field = document.querySelector(sel);
        field.value = "Night";
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }, SEARCH_FIELD);
      await page.waitForSelector(".search-dropdown .search-result");
      await page.waitForFunction(() => [...document.images].every((i) => i.complete));
      await shot(page, `walk-search-${name}`);
    });

    await t.test("nothing refused, nothing missing, nothing logged", async () => {
      assert.deepEqual(page.__asked.filter((u) => OPTIONAL_ROUTES.test(u)), [], "no route the server does not offer is asked");
      assert.deepEqual(page.__refused, [], "no request is refused with 501");
      assert.deepEqual(page.__missing, [], "no picture is asked for where there is none");
      assert.deepEqual(page.__errors, [], "nothing is logged as an error");
    });
    await context.close();
  });
}
