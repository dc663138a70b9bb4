// The Music, Movies and TV overviews in a real browser against a real
// orvaned that scanned a music, a films and a series library, on a desktop
// (1440×900) and a phone (390×844): each overview is Home's shelves of its
// mode (the recently added music, with the one cover; Continue Watching of the
// mode's own types, with its progress), the storage banner of an
// unreachable films library leads the Movies overview alone, the mode's
// other tabs stay, nothing is logged as an error, no section the server
// does not offer is asked for, no picture is asked for where there is
// none, the shelves keep to the screen's width, and axe-core finds nothing
// serious. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, recordingPage, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { ALBUM_COUNT, makeMusicLibrary, makePicture } from "../music-fixture.mjs";
import { artifacts, makeFilm, scanFilms, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("overviews-browser.log");
// A safety net against a hang; every wait ends on the page's own state.
const UI_TIMEOUT = 180_000;
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1440, height: 900 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];
const COVERED_ALBUM = "2001 - Odyssey";
const FILM = "Night Run";
const SHOW = "Harbor Lights";
const GONE = "Old Films";

let dir;
let server;
let browser;
const ids = {};

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = tempFolder("orvane-overviews-");
  makeMusicLibrary(join(dir, "music"));
  makeFilm(join(dir, "films", `${FILM} (2019)`, `${FILM} (2019).mp4`), { seconds: 6 });
  makeFilm(join(dir, "films", "Quiet Harbor (2021)", "Quiet Harbor (2021).mp4"), { seconds: 6 });
  for (const e of [1, 2]) makeFilm(join(dir, "tv", SHOW, "Season 01", `${SHOW} - S01E0${e}.mp4`), { seconds: 6 });
  // The film and the show on Continue Watching have posters; the other film
  // has none.
  makePicture(join(dir, "films", `${FILM} (2019)`, "poster.jpg"), "0x2255aa", "400x600");
  makePicture(join(dir, "tv", SHOW, "poster.jpg"), "0xaa3322", "400x600");
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(join(dir, "music"), ALBUM_COUNT);
  ids.film = (await scanFilms(server, join(dir, "films"), [FILM]))[FILM];
  const shows = await server.must("POST", "/api/libraries", { name: "Shows", modeId: "tv", type: "tv", folders: [join(dir, "tv")] }, 201);
  await server.must("POST", `/api/libraries/${shows.id}/scan`, undefined, 202);
  ids.episode = await waitUntil("the episodes in the catalogue", async () => {
    const list = await server.must("GET", "/api/entities?type=tv.episode&limit=50");
    const items = Array.isArray(list) ? list : (list && list.items) || [];
    const first = items.find((e) => String(e.attrs && e.attrs.episode) === "1");
    return items.length >= 2 && first ? first.id : null;
  }, UI_TIMEOUT);
  // A film and an episode stopped part way: each is on Continue Watching.
  await server.must("PUT", "/api/progress/" + ids.film, { positionSec: 3, durationSec: 6 });
  await server.must("PUT", "/api/progress/" + ids.episode, { positionSec: 1.5, durationSec: 6 });
  // A second films library whose folder has gone: the Movies overview (and
  // no other) leads with its storage banner.
  mkdirSync(join(dir, "gone"));
  await server.must("POST", "/api/libraries", { name: GONE, modeId: "movies", type: "movies", folders: [join(dir, "gone")] }, 201);
  rmSync(join(dir, "gone"), { recursive: true });
  await waitUntil("the gone library to be unreachable", async () => {
    const list = await server.must("GET", "/api/libraries?refresh=1");
    return (Array.isArray(list) ? list : []).some((l) => l.name === GONE && l.reachable === false);
  }, UI_TIMEOUT);
  await waitUntil("both on Continue Watching", async () => {
    const answer = await server.must("GET", "/api/continue?limit=24");
    const got = ((answer && answer.items) || []).map((i) => i.entityId);
    return got.includes(ids.film) && got.includes(ids.episode);
  }, UI_TIMEOUT);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const openPage = (context, label) => recordingPage(context, label, note, UI_TIMEOUT);

// The overview at hash once its shelves are assembled and every section
// has answered.
async function openOverview(page, hash) {
  await page.goto(server.base + "/" + hash);
  await page.waitForFunction(() => {
    const o = document.querySelector("#content .page-body.console-home");
    return !!o && !o.classList.contains("assembling") && !o.hasAttribute("aria-busy");
  });
}

// The titles of the cards of the rail headed title.
const railCards = (page, title) => page.evaluate((t) => {
  const rail = [...document.querySelectorAll("#content .console-home .rail")].find((r) => r.querySelector(".rail-title")?.textContent === t);
  return rail ? [...rail.querySelectorAll(".card")].map((c) => c.getAttribute("data-context-title")) : null;
}, title);

// The storage banner's text when it leads the overview, "" when there is
// none, else what leads it.
const leadingBanner = (page) => page.evaluate(() => {
  const banners = document.querySelectorAll("#content .storage-banner");
  if (!banners.length) return "";
  const first = document.querySelector("#content .page-body").firstElementChild;
  return first.classList.contains("storage-banner") ? first.querySelector("span").textContent : "first: " + first.className;
});

// The page's section tabs, by label.
const tabs = (page) => page.$$eval("#content .page-tabs [role=tab]", (ns) => ns.map((n) => [n.textContent, n.getAttribute("aria-selected")]));

async function checkClean(page) {
  // Every picture the page asked for has been answered.
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  assert.deepEqual(await page.evaluate(() => {
    const c = document.getElementById("content");
    return [c.scrollWidth <= c.clientWidth, document.documentElement.scrollWidth <= innerWidth];
  }), [true, true], "the shelves do not widen the page");
  assert.deepEqual(await seriousAxeFindings(page), []);
  assert.deepEqual(page.__refused, [], "no request is refused with 501");
  assert.deepEqual(page.__missing, [], "no picture is asked for where there is none");
  assert.deepEqual(page.__errors, [], "nothing is logged as an error");
}

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) {
  test(`the overviews on the ${name}`, async (t) => {
    const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch });

    await t.test("Music: the recently added albums, the cover among them, and the other tabs", async () => {
      const page = await openPage(context, `${name} music`);
      await openOverview(page, "#/mode/music");
      // The strip holds every recent album, those without a cover too.
      const strip = await railCards(page, "Recently Added Music");
      assert.equal(strip.length, ALBUM_COUNT, strip.join(", "));
      assert.ok(strip.includes(COVERED_ALBUM), strip.join(", "));
      assert.equal(await page.getAttribute("#content .console-home .rail-title-link", "href"), "#/recent/music.album");
      await page.waitForFunction((title) => {
        const img = document.querySelector(`#content .console-home .card[data-context-title="${title}"] img`);
        return !!img && img.complete && img.naturalWidth > 0;
      }, COVERED_ALBUM);
      const labels = (await tabs(page)).map(([label]) => label);
      assert.deepEqual(labels.slice(0, 2), ["Overview", "Albums"]);
      assert.ok(labels.includes("Artists") && labels.includes("Tracks"), labels.join(", "));
      assert.deepEqual((await tabs(page))[0], ["Overview", "true"]);
      assert.equal(await leadingBanner(page), "", "the music libraries are all reachable");
      await shot(page, `overview-music-${name}`);
      await checkClean(page);
      await page.close();
    });

    for (const [mode, title, other, otherTitle] of [["movies", FILM, "episode", SHOW], ["tv", SHOW, "film", FILM]]) {
      await t.test(`${mode}: Continue Watching of its own types, with the progress`, async () => {
        const page = await openPage(context, `${name} ${mode}`);
        await openOverview(page, "#/mode/" + mode);
        const mine = mode === "movies" ? ids.film : ids.episode;
        const cards = await page.$$eval("#content .console-home .continue-rail .card", (ns) => ns.map((n) => n.getAttribute("data-entity-id")));
        assert.deepEqual(cards, [mine], `the ${mode} overview resumes its own item only, not the ${other} of ${otherTitle}`);
        const card = page.locator(`#content .continue-rail .card[data-entity-id="${mine}"]`);
        assert.match(await card.getAttribute("aria-label"), /^Resume /);
        assert.match(await card.textContent(), new RegExp(title));
        assert.equal(await card.locator(".card-progress-bar").getAttribute("style"), mode === "movies" ? "width:50%" : "width:25%");
        assert.equal(await page.locator("#content .continue-rail .rail-title").textContent(), "Continue Watching");
        // The poster (the show's, for an episode) is on the card.
        await page.waitForFunction((id) => {
          const img = document.querySelector(`#content .continue-rail .card[data-entity-id="${id}"] img`);
          return !!img && img.complete && img.naturalWidth > 0;
        }, mine);
        assert.equal((await tabs(page))[0][0], "Overview");
        assert.ok((await tabs(page)).length > 1, "the mode's other tabs stay");
        assert.equal(await leadingBanner(page), mode === "movies" ? `Can't reach ${GONE} storage — is the folder/share available?` : "");
        await shot(page, `overview-${mode}-${name}`);
        await checkClean(page);
        await page.close();
      });
    }
    await context.close();
  });
}
