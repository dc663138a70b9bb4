// The generic rich entity page and the album and film pages' gaps, in a
// real browser against a real orvaned: an ffmpeg-made audiobook series of
// two chaptered books (with enrichment attributes written into the
// catalogue), the music fixture's albums and one film. A book page plays
// from a chapter, lists its transcripts, link chips, "Details" rail with
// its missing rows, credits, the overflow actions and a plug-in section; a
// series page lists its books as items and its credits as "Cast & Crew";
// book cards carry their id as focus key; an album opened directly shows
// its tracks' lengths, links its artist and shows its cover as "This
// album"; a film shows its running time opened directly and reloaded. axe
// finds nothing serious on the rich page; screenshots of desktop and phone
// in $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, findOnPath, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, RECORDER, artifacts, makeFilm, openAfresh, scanFilms, waitUntil } from "../player-rig.mjs";
import { ALBUM_COUNT, ARTIST, makeMusicLibrary } from "../music-fixture.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("rich-page.log");
const AUTHOR = "Wren Halloway";
const SERIES = "Tidewater";
// Each book: folder title, year and its chapters (start and end in ms,
// title; an empty title is named by its number).
const BOOKS = [
  { title: "The Salt Road", year: 2017, chapters: [[0, 4000, "Departure"], [4000, 8000, "The Crossing"], [8000, 12000, ""]] },
  { title: "Lantern Bay", year: 2019, chapters: [[0, 6000, "Arrival"], [6000, 12000, "Lights"]] },
];
const DESKTOP = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };

let dir;
let server;
let browser;
const ids = {};

// A chaptered m4b of 12 s of tone with the book's genre tag.
function book(folder, b) {
  mkdirSync(folder, { recursive: true });
  const meta = join(folder, "chapters.txt");
  const chapters = b.chapters.map(([start, end, title]) => `[CHAPTER]\nTIMEBASE=1/1000\nSTART=${start}\nEND=${end}\ntitle=${title}\n`);
  writeFileSync(meta, `;FFMETADATA1\ntitle=${b.title}\nartist=${AUTHOR}\ngenre=Adventure\n` + chapters.join(""));
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=12", "-i", meta,
    "-map_metadata", "1", "-map_chapters", "1", "-c:a", "aac", "-f", "mp4", join(folder, b.title + ".m4b")]);
}

async function items(type) {
  const list = await server.must("GET", `/api/entities?type=${type}&limit=100`);
  return Array.isArray(list) ? list : (list && list.items) || [];
}

const titled = (list, name) => list.find((e) => (e.attrs && e.attrs.title) === name || e.canonicalName === name || e.sortName === name);

// The enrichment attributes a provider would write, put into the catalogue
// with the server stopped.
function enrich(db) {
  const sqlite = findOnPath(["sqlite3"]);
  if (!sqlite) throw new Error("sqlite3 not found on PATH");
  const set = (id, attrs) => `UPDATE entities SET attrs = json_patch(attrs, '${JSON.stringify(attrs).replace(/'/g, "''")}') WHERE id = '${id}';`;
  execFileSync(sqlite, [db,
    set(ids.decade, {
      studios: ["Northlight Pictures"],
      platforms: ["Cinema"],
      transcripts: [
        { URL: "https://transcripts.example/salt-road.vtt", Type: "vtt", Lang: "en" },
        { url: "javascript:alert(1)", type: "html" },
        { url: "ftp://transcripts.example/salt-road.txt" },
      ],
      genres: ["Road Movies"],
      credits: [{ Name: "Ada Finch", Character: "The Keeper" }, "Tomas Reyes (sound_design)", "Ines Mora as Captain Vell"],
    }),
  ]);
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-rich-page-");
  const books = join(dir, "books");
  for (const b of BOOKS) book(join(books, AUTHOR, SERIES, `${b.title} (${b.year})`), b);
  const { albumCount } = makeMusicLibrary(join(dir, "music"));
  assert.equal(albumCount, ALBUM_COUNT);
  makeFilm(join(dir, "films", "Long Road (2018)", "Long Road (2018).mkv"), { seconds: 130, video: ["libx264", "-pix_fmt", "yuv420p", "-s", "160x90"] });
  server = new Orvaned(binary, dir);
  await server.start();
  const lib = await server.must("POST", "/api/libraries", { name: "Books", modeId: "audiobooks", type: "audiobooks", folders: [books] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  await server.scanMusic(join(dir, "music"), albumCount);
  Object.assign(ids, await scanFilms(server, join(dir, "films"), ["Long Road"]));
  // The books' chapters and the film's length come from the probe.
  await waitUntil("both books with their chapters, the series, the film's length and the album's tracks", async () => {
    const list = await items("audiobooks.book");
    const salt = titled(list, "The Salt Road");
    const bay = titled(list, "Lantern Bay");
    const series = titled(await items("audiobooks.series"), SERIES);
    const odyssey = titled(await items("music.album"), "2001 - Odyssey");
    if (!salt || !bay || !series || !odyssey) return false;
    Object.assign(ids, { salt: salt.id, bay: bay.id, series: series.id, odyssey: odyssey.id });
    const detail = await server.must("GET", "/api/entities/" + salt.id);
    const film = await server.must("GET", "/api/entities/" + ids["Long Road"]);
    const album = await server.must("GET", "/api/entities/" + odyssey.id);
    const tracks = album.outgoing.filter((e) => e.type === "music.track");
    const decade = film.outgoing.find((e) => e.type === "movies.decade");
    if (decade) ids.decade = decade.id;
    // The tracks are probed once the browse index knows their lengths.
    const hydrate = await server.must("GET", "/api/hydrate");
    const probed = new Map(hydrate.items.map((e) => [e.id, e.durationSec > 0]));
    return detail.chapters.length === 3 && film.runtimeSec > 0 && !!decade && tracks.length === 7 && tracks.every((t) => probed.get(t.id));
  }, 180_000);
  await server.stop();
  enrich(server.db);
  await server.start();
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// A page of the client at hash (home by default). With holdSnapshot the
// entity store's snapshot request waits until release() is called, as on a
// first visit whose store is still loading.
async function newPage(viewport, { hash = "#/home", holdSnapshot = false } = {}) {
  const context = await browser.newContext({ viewport, serviceWorkers: "block" });
  let release = () => {};
  if (holdSnapshot) {
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await context.route("**/api/hydrate**", async (route) => {
      await held;
      await route.continue();
    });
  }
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const errors = [];
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => {
    note(`page error: ${err.message}`);
    errors.push(err.message);
  });
  await page.addInitScript(RECORDER);
  // Plug-in sections registered through the client's plug-in interface
  // once its first load is done, before any page is drawn: one for every
  // type, one that throws and one for books.
  await page.addInitScript(() => {
    window.__pluginSeen = [];
    window.addEventListener("quorvex:pluginschanged", () => {
      const m = window.Duzazor.plugins;
      m.registerEntitySection({
        id: "note",
        render: ({ entity, data, el }) => {
          window.__pluginSeen.push([entity.id, !!data.entity]);
          return el("section", { class: "plugin-note" }, "Drawn by the test plug-in");
        },
      });
      m.registerEntitySection({ id: "broken", render: () => { throw new Error("broken section"); } });
      m.registerEntitySection({
        id: "shelf-note",
        entityTypes: ["audiobooks.book"],
        render: ({ el }) => el("section", { class: "plugin-note" }, "Shelved by the test plug-in"),
      });
    }, { once: true });
  });
  await page.goto(server.base + "/" + hash);
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  return { context, page, errors, release };
}

const texts = (page, selector) => page.$$eval(selector, (ns) => ns.map((n) => n.textContent.trim()));
const noSideScroll = (page) => page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth);

// A decade of the film library is a rich page: a container that does not
// play itself, with the enrichment written into the catalogue.
test("a decade's rich page: link chips, enrichment details, cast and crew, transcripts, items, overflow and plug-in sections", async () => {
  const { context, page, errors } = await newPage(DESKTOP);
  await openAfresh(page, "#/entity/" + ids.decade, ".entity-hero");
  await page.locator(".items .section-title").waitFor();

  // The hero's link chips: the studio and genre browse, the platform is plain.
  const chips = page.locator(".entity-hero .hero-links .chip");
  assert.deepEqual(await chips.allTextContents(), ["Road Movies", "Northlight Pictures", "Cinema"]);
  assert.deepEqual(await chips.evaluateAll((ns) => ns.map((n) => n.tagName)), ["BUTTON", "BUTTON", "SPAN"]);
  await chips.nth(1).click();
  await page.waitForFunction(() => location.hash === "#/browse/studio/Northlight%20Pictures");
  await openAfresh(page, "#/entity/" + ids.decade, ".entity-hero");
  await page.locator(".items .section-title").waitFor();

  // The enrichment "Details": chip rows and the credits as "Cast & Crew".
  assert.deepEqual(await texts(page, ".enrichment-details .chip-group:not(.cast-crew) .subsection-title"), ["Genres", "Studios", "Platforms"]);
  const cast = page.locator(".enrichment-details .cast-crew .person-card");
  assert.deepEqual(await cast.locator(".person-name").allTextContents(), ["Ada Finch", "Tomas Reyes", "Ines Mora"]);
  assert.deepEqual(await cast.locator(".person-role").allTextContents(), ["as The Keeper", "Sound Design", "as Captain Vell"]);
  for (const title of await cast.evaluateAll((ns) => ns.map((n) => n.getAttribute("title")))) assert.equal(title, "No linked library page yet.");

  // Only the http(s) transcript is a link, labelled by its type and language.
  assert.deepEqual(await texts(page, ".transcripts .transcript-link"), ["Transcript · vtt · en"]);
  assert.equal(await page.locator(".transcripts .transcript-link").getAttribute("href"), "https://transcripts.example/salt-road.vtt");

  // The film as an item.
  assert.equal(await page.locator(".items .section-title").textContent(), "Items (1)");
  assert.deepEqual(await texts(page, ".items .tname"), ["Long Road"]);

  // Favourite, queue and playlist sit in the "⋯" menu, not in the row.
  const actions = page.locator(".entity-hero .hero-actions");
  assert.deepEqual(await actions.evaluate((row) => [...row.children].map((n) => n.textContent.trim())), ["▶  Play now", "◉ Start radio", "⋯♡＋ Queue＋ Playlist"]);
  const menu = actions.locator(".action-overflow .menu-panel [role=menuitem]");
  assert.equal(await menu.count(), 3);
  assert.equal(await menu.nth(1).isEnabled(), true, "the decade has a film to queue");
  // Opened, the menu offers the same three choices.
  await actions.locator(".action-overflow summary").click();
  const offered = page.locator(".controller-menu-action");
  await offered.first().waitFor();
  assert.deepEqual((await offered.allTextContents()).slice(1), ["＋ Queue", "＋ Playlist"]);
  await page.keyboard.press("Escape");
  await offered.first().waitFor({ state: "hidden" });

  // The plug-in section for every type is drawn with the detail; the one
  // for books is not, and the broken one is left out.
  assert.deepEqual(await texts(page, ".entity-main .plugin-note"), ["Drawn by the test plug-in"]);
  const seen = await page.evaluate(() => window.__pluginSeen);
  assert.ok(seen.length > 0 && seen.every(([id, withDetail]) => id === ids.decade && withDetail), JSON.stringify(seen));
  await shot(page, "rich-page-decade-desktop");
  assert.deepEqual(await seriousAxeFindings(page), []);
  assert.deepEqual(errors, []);
  await context.close();
});

// Books are not listed by the shell, so the book's page is drawn by the
// generic mode module itself over the real detail route.
test("a book's page: chapters play from their start and the details rail hides its missing rows", async () => {
  const { context, page, errors } = await newPage(DESKTOP);
  await page.evaluate(async (id) => {
    const { renderModeEntity } = await import("/pages/generic/generic.js");
    const modes = await (await fetch("/api/modes")).json();
    const mode = (Array.isArray(modes) ? modes : modes.modes || []).find((m) => m.id === "audiobooks");
    const mount = document.createElement("div");
    mount.id = "book-page";
    document.body.replaceChildren(mount);
    window.__plays = [];
    const ctx = {
      go: (hash) => { location.hash = hash; },
      loading: (text) => Object.assign(document.createElement("div"), { textContent: text }),
      setRouteUpdater: () => {},
      playTrack: (track, opts) => window.__plays.push([track.id, track.fileId, opts]),
      playQueue: () => {},
      addToQueue: () => {},
      addNext: () => {},
    };
    await renderModeEntity(mount, ctx, mode, id);
  }, ids.salt);
  await page.locator("#book-page .chapters .chapter-row").first().waitFor();
  assert.equal(await page.locator(".chapters .section-title").textContent(), "Chapters (3)");
  assert.deepEqual(await texts(page, ".chapters .chapter-title"), ["Departure", "The Crossing", "Chapter 3"]);
  assert.deepEqual(await texts(page, ".chapters .chapter-time"), ["0:00 - 0:04", "0:04 - 0:08", "0:08 - 0:12"]);
  await page.locator(".chapters .chapter-row").nth(1).click();
  const [played] = await page.evaluate(() => window.__plays);
  assert.equal(played[0], ids.salt);
  assert.ok(played[1], "a chapter plays the book's file");
  assert.deepEqual(played[2], { source: "chapter", startAt: 4 });

  // The book's template, the publisher and narrator missing until hidden.
  const rail = page.locator(".entity-side .details-rail");
  assert.deepEqual(await texts(page, ".details-rail dt"), ["Year", "Series", "Publisher", "Narrator"]);
  assert.deepEqual(await texts(page, ".details-rail dd"), ["2017", SERIES, "Missing", "Missing"]);
  await rail.locator(".missing-toggle").click();
  await page.waitForFunction(() => [...document.querySelectorAll(".details-rail .missing-field")].every((n) => n.getClientRects().length === 0));
  assert.equal(await rail.locator("dd:visible").count(), 2);
  await rail.locator(".missing-toggle").click();
  await page.waitForFunction(() => [...document.querySelectorAll(".details-rail .missing-field")].every((n) => n.getClientRects().length > 0));

  // The author among the connections; the book plug-in's section.
  const people = page.locator(".entity-connections .people-rail .person-card");
  const names = await people.locator(".person-name").allTextContents();
  assert.equal(names.length, 1);
  assert.match(names[0], /Halloway/);
  assert.equal(await people.locator(".person-role").textContent(), "Wrote");
  assert.deepEqual(await texts(page, ".plugin-note"), ["Drawn by the test plug-in", "Shelved by the test plug-in"]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("film cards carry their entity id as focus key", async () => {
  const { context, page } = await newPage(DESKTOP);
  await openAfresh(page, "#/mode/movies/movies", ".mode-card");
  const keys = await page.$$eval(".mode-card", (ns) => ns.map((n) => [n.dataset.entityId, n.dataset.focusKey]));
  assert.deepEqual(keys, [[ids["Long Road"], ids["Long Road"]]]);
  await context.close();
});

test("the rich page on a phone keeps to the screen's width", async () => {
  const { context, page, errors } = await newPage(PHONE);
  await openAfresh(page, "#/entity/" + ids.decade, ".entity-hero");
  await page.locator(".items .section-title").waitFor();
  assert.ok(await noSideScroll(page), "the page scrolls sideways on a phone");
  const hero = await page.locator(".entity-hero").boundingBox();
  assert.ok(hero.x >= 0 && hero.x + hero.width <= PHONE.width, `hero at ${hero.x}, ${hero.width} px wide`);
  await shot(page, "rich-page-decade-phone");
  assert.deepEqual(await seriousAxeFindings(page), []);
  assert.deepEqual(errors, []);
  await context.close();
});

// The seven 9-second tracks' lengths as the rows show them, and the
// header's total.
async function albumLengths(page) {
  await page.waitForFunction(() => document.querySelectorAll(".album-track-list > *").length === 7);
  const rows = await page.$$eval(".album-track-list > *", (list) => list.map((r) => (r.textContent.match(/\d+:\d\d/) || [""])[0]));
  const facts = await texts(page, ".gallery-album-header .item-detail-facts dt");
  const values = await texts(page, ".gallery-album-header .item-detail-facts dd");
  return { rows, length: values[facts.indexOf("Length")] };
}

for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
  test(`an album opened directly and reloaded shows its lengths, links its artist and its cover (${name})`, async () => {
    const hash = "#/entity/" + ids.odyssey;
    // Opened directly while the store is still loading: the lengths come
    // with the page's own detail.
    const { context, page, errors, release } = await newPage(viewport, { hash, holdSnapshot: true });
    await page.waitForSelector(".gallery-album-header");
    assert.deepEqual(await albumLengths(page), { rows: Array(7).fill("0:09"), length: "1 minute" });
    release();

    // "This album" shows its cover even when the store's record was
    // hydrated before the cover was imported.
    await page.evaluate(async (id) => {
      const { entityStore } = await import("/data/store.js");
      await entityStore.ready({ timeout: 20000 });
      const known = entityStore.get(id);
      if (known) known.hasArt = false;
    }, ids.odyssey);
    await openAfresh(page, hash, ".gallery-album-header");
    await page.locator("#section-discography .album-card", { hasText: "This album" }).waitFor();
    await page.waitForFunction(() => {
      const card = [...document.querySelectorAll("#section-discography .album-card")].find((c) => c.textContent.includes("This album"));
      const img = card && card.querySelector("img");
      return img && img.complete && img.naturalWidth > 0;
    });
    await shot(page, "rich-page-album-" + name);

    // Reloaded: the lengths again.
    await page.reload();
    await page.waitForSelector(".gallery-album-header");
    assert.deepEqual(await albumLengths(page), { rows: Array(7).fill("0:09"), length: "1 minute" });

    // The artist line opens the artist's page.
    const link = page.locator(".gallery-album-header .item-detail-subtitle a");
    assert.equal(await link.textContent(), ARTIST);
    await link.click();
    await page.waitForSelector(".gallery-artist-header");
    assert.equal((await page.locator(".gallery-artist-header .item-detail-title").textContent()).trim(), ARTIST);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test("a film shows its running time opened directly and reloaded", async () => {
  const { context, page } = await newPage(DESKTOP);
  await openAfresh(page, "#/entity/" + ids["Long Road"], ".cinema-detail-header");
  for (const how of ["direct", "reload"]) {
    if (how === "reload") {
      await page.reload();
      await page.waitForSelector(".cinema-detail-header");
    }
    assert.match(await page.locator(".cinema-detail-header .item-detail-meta").textContent(), /\b2m\b/, how);
  }
  await shot(page, "rich-page-film-desktop");
  await context.close();
});
