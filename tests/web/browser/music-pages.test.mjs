// The album, artist and composer pages in a real browser against a real
// orvaned that scanned ffmpeg-made albums: the album page's date line,
// length and title, its track filter and whole-album queue, deep links,
// "Make primary" on the Dawn pair, the artist page's own albums apart from
// appearances, recommendations by genre, prime years, the lightbox over
// its pictures and a routed reference discography, a composer's featured tracks,
// prewarm requests, no artwork 404 for an album with a cover, axe-core and
// screenshots in $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, seriousAxeFindings, tempFolder, waitFor } from "../harness.mjs";
import { AUDIO_FLAGS, openAfresh } from "../player-rig.mjs";
import { ARTIST, COMPOSER, GUEST, OTHER_ARTIST, PICTURES, makeMusicLibrary } from "../music-fixture.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;
// Two portraits of the artist as enrichment would list them.
const PORTRAITS = [
  { id: "p1", kind: "photo", uri: "https://img.example/aurora-1.jpg", source: "theaudiodb", width: 800, height: 800 },
  { id: "p2", kind: "thumbnail", uri: "https://img.example/aurora-2.jpg", source: "deezer", width: 600, height: 600 },
];

let dir;
let server;
let browser;
const ids = {};
let dawnPrimary = "";

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "music-pages.log"), line + "\n");
}

// A screenshot with the given element scrolled into view when one is named.
async function shot(page, name, at) {
  mkdirSync(artifacts, { recursive: true });
  if (at) await page.locator(at).first().scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(artifacts, "music-pages-" + name + ".png"), fullPage: true });
}

async function list(type) {
  const items = await server.must("GET", `/api/entities?type=${type}&limit=100`);
  return Array.isArray(items) ? items : [];
}

const idOf = (items, name) => {
  const hit = items.find((e) => e.canonicalName === name || (e.attrs && e.attrs.title === name) || e.sortName === name);
  assert.ok(hit, "no entity named " + name);
  return hit.id;
};

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-music-pages-");
  const { albumCount } = makeMusicLibrary(join(dir, "media"));
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(join(dir, "media"), albumCount);
  // An album exists once its first track is imported: the ids are read once
  // the import has made every album, person and track the test names.
  const ALBUMS = ["2001 - Odyssey", "Dawn", "Dawn (Compact)", "Embers", "Tidal Glass", "Brass Weather"];
  const PEOPLE = [ARTIST, COMPOSER, GUEST, OTHER_ARTIST];
  const TRACKS = ["Launch", "Orbit", "Drift", "Signal", "Horizon", "Return", "Landing"];
  const named = (items, name) => items.find((e) => e.canonicalName === name || (e.attrs && e.attrs.title === name) || e.sortName === name);
  let missing = [];
  await waitFor("the import to make every album, person and track of the fixture", async () => {
    const albums = await list("music.album");
    const people = [...(await list("music.artist")), ...(await list("music.composer"))];
    missing = [...ALBUMS.filter((n) => !named(albums, n)), ...PEOPLE.filter((n) => !named(people, n))];
    if (missing.length) return false;
    const odyssey = await server.must("GET", "/api/entities/" + idOf(albums, "2001 - Odyssey"));
    const tracks = odyssey.outgoing.filter((e) => e.type === "music.track");
    missing = TRACKS.filter((n) => !tracks.some((t) => t.attrs.title === n));
    if (missing.length) return false;
    for (const name of ALBUMS) ids[name] = idOf(albums, name);
    for (const name of PEOPLE) ids[name] = idOf(people, name);
    for (const t of tracks) ids[t.attrs.title] = t.id;
    return true;
  }, 180_000).catch((err) => {
    throw new Error(`${err.message}; still missing: ${missing.join(", ")}`);
  });
  // The Dawn pair as the owner groups it: two versions of one album.
  await server.must("POST", "/api/version-sets/group", { members: [{ entityId: ids.Dawn }, { entityId: ids["Dawn (Compact)"] }] });
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("the music pages end to end", async (t) => {
  // No service worker: routed answers must reach the page as they are.
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: "block" });
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  const requests = [];
  const artwork404 = [];
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url() }));
  page.on("response", (r) => {
    if (r.status() >= 400) note(`${r.status()} ${r.request().method()} ${r.url()}`);
    if (r.status() === 404 && /\/artwork\//.test(r.url())) artwork404.push(r.url());
  });
  await page.addInitScript(() => {
    new MutationObserver(() => {
      const n = document.getElementById("toast");
      if (n && n.textContent && n.textContent !== window.__lastToast) window.__lastToast = n.textContent;
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const open = (hash, ready) => openAfresh(page, hash, ready);
  const asked = (re, method) => requests.filter((r) => re.test(r.url) && (!method || r.method === method));
  const prewarms = () => asked(/\/api\/playback\/prewarm\//, "POST").map((r) => decodeURIComponent(r.url.split("/prewarm/")[1]));

  await page.goto(server.base + "/");
  await page.waitForSelector("#sidebar .brand", { state: "attached" });

  await t.test("album page: date line, Length, the title without its year, credits", async () => {
    requests.length = 0;
    await open("#/entity/" + ids["2001 - Odyssey"], ".music-album-page .track-row");
    const header = page.locator(".music-album-page .gallery-album-header");
    assert.equal((await header.locator(".item-detail-date").textContent()).trim(), "2001");
    assert.equal((await header.locator("h1").textContent()).trim(), "Odyssey");
    // Seven tracks of 9 s: one minute.
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".gallery-album-header dt")].some((dt) => dt.textContent === "Length" && dt.nextElementSibling?.textContent === "1 minute"),
    );
    assert.equal(await page.locator(".music-album-page .track-row").count(), 7);
    await page.waitForSelector("#section-credits");
    assert.equal((await page.locator("#section-credits .section-title").textContent()).trim(), "Credited on “Odyssey”");
    // The album's cover is shown without a 404 on the way.
    await page.waitForFunction(() => {
      const img = document.querySelector(".gallery-album-header img");
      return img && img.complete && img.naturalWidth > 0;
    });
    assert.deepEqual(artwork404.filter((u) => u.includes(ids["2001 - Odyssey"])), []);
    // One detail request for the page, and one for its primary artist,
    // shared by "Selected discography" and "Similar artists".
    await page.waitForFunction(() => !document.querySelector(".music-album-page .deferred-slot"));
    assert.equal(asked(new RegExp(`/api/entities/${ids["2001 - Odyssey"]}(\\?|$)`), "GET").length, 1);
    assert.equal(asked(new RegExp(`/api/entities/${ids[ARTIST]}(\\?|$)`), "GET").length, 1);
    await shot(page, "01-album");
  });

  await t.test("prewarm: the album's first 3 tracks on a local server, nothing from the grid", async () => {
    const first = ["Launch", "Orbit", "Drift"].map((n) => ids[n]);
    // The page asks for them one after another once it has drawn.
    await waitFor("the album's first 3 tracks to be prewarmed", () => prewarms().length >= first.length, 120_000);
    assert.deepEqual(prewarms().sort(), [...first].sort());
    requests.length = 0;
    await open("#/mode/music/albums", "#content .album-card");
    await page.hover("#content .album-card");
    assert.deepEqual(prewarms(), []);
  });

  await t.test("a filter hides rows, yet playing a shown row queues the whole album", async () => {
    await open("#/entity/" + ids["2001 - Odyssey"], ".music-album-page .track-row");
    await page.fill(".track-filter", "sign");
    await page.waitForFunction(() => [...document.querySelectorAll(".album-track-list .track-row")].filter((r) => !r.hidden).length === 1);
    await shot(page, "02-album-filtered", ".track-toolbar");
    await page.click(`.track-row[data-track="${ids.Signal}"] .tnum`);
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, "Signal");
    await page.click("#transport .transport-queue");
    await page.waitForSelector(".transport-panel[aria-label='Queue'] .transport-queue-row.current");
    const rows = await page.$$eval(".transport-queue-row .qtitle", (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(rows, ["Launch", "Orbit", "Drift", "Signal", "Horizon", "Return", "Landing"]);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".transport-panel"));
  });

  await t.test("deep links: y=0 anchors at the top, no y centres, play=0 only scrolls", async () => {
    const rowBox = (id) =>
      page.evaluate((trackId) => {
        const content = document.getElementById("content").getBoundingClientRect();
        const row = document.querySelector(`.track-row[data-track="${trackId}"]`).getBoundingClientRect();
        return { top: row.top - content.top, middle: row.top + row.height / 2 - (content.top + content.height / 2), focused: document.querySelector(`.track-row[data-track="${trackId}"]`).classList.contains("focused") };
      }, id);
    // Keep the page taller than the view, so every row can be anchored.
    await page.setViewportSize({ width: 1280, height: 480 });
    const settled = (id) => page.waitForFunction((trackId) => document.querySelector(`.track-row.focused[data-track="${trackId}"]`), id);
    await open(`#/entity/${ids["2001 - Odyssey"]}?track=${ids.Return}&y=0&play=0`, ".music-album-page .track-row");
    await settled(ids.Return);
    const top = await rowBox(ids.Return);
    assert.ok(Math.abs(top.top) <= 2, `row top ${top.top} px below the content's top`);
    await open(`#/entity/${ids["2001 - Odyssey"]}?track=${ids.Horizon}&play=0`, ".music-album-page .track-row");
    await settled(ids.Horizon);
    const mid = await rowBox(ids.Horizon);
    assert.ok(Math.abs(mid.middle) <= 2, `row middle off by ${mid.middle}`);
    assert.equal(await page.locator("#transport .transport-title").textContent(), "Signal", "play=0 played nothing");
    await open(`#/entity/${ids["2001 - Odyssey"]}?track=${ids.Landing}&y=0&play=1`, ".music-album-page .track-row");
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, "Landing");
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  await t.test("Make primary changes the Dawn pair's primary, and the server agrees", async () => {
    await open("#/entity/" + ids.Dawn, ".music-album-page .entity-versions");
    await shot(page, "04-versions", ".entity-versions");
    const primaryOf = async () => {
      const detail = await server.must("GET", "/api/entities/" + ids.Dawn);
      const set = detail.versionSets.find((s) => s.mediaType !== "track");
      return set.members.find((m) => m.primary).entity.id;
    };
    const before = await primaryOf();
    const other = before === ids.Dawn ? ids["Dawn (Compact)"] : ids.Dawn;
    assert.equal(await page.locator(".entity-versions button:has-text('Make primary')").count(), 1);
    await page.click(".entity-versions button:has-text('Make primary')");
    await page.waitForFunction(() => window.__lastToast === "Primary version updated");
    assert.equal(await primaryOf(), other);
    dawnPrimary = other === ids.Dawn ? "Dawn" : "Dawn (Compact)";
  });

  await t.test("artist page: own albums apart from appearances, prime years, recommendations by genre", async () => {
    // The scan records genres as edges, not as album attributes; the
    // snapshot's genre facet and the artist's presentation carry them here
    // as enrichment would.
    const genreOf = { [ids["Tidal Glass"]]: ["Ambient"], [ids.Embers]: ["Ambient"], [ids["Brass Weather"]]: ["Jazz"] };
    const addGenres = (node) => {
      if (Array.isArray(node)) node.forEach(addGenres);
      else if (node && typeof node === "object") {
        if (genreOf[node.id]) {
          if (node.attrs) node.attrs.genres = genreOf[node.id];
          else node.focus = { ...(node.focus || {}), g: genreOf[node.id] };
        }
        Object.values(node).forEach(addGenres);
      }
    };
    // A browser of its own, whose first snapshot comes through the route.
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: "block" });
    const page = await fresh.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    await fresh.route(/\/api\/(hydrate|entities)/, async (route) => {
      const res = await route.fetch();
      let body;
      try {
        body = await res.json();
      } catch {
        return route.fulfill({ response: res });
      }
      addGenres(body);
      await route.fulfill({ response: res, json: body });
    });
    await page.route(new RegExp(`/api/entities/${ids[ARTIST]}(\\?|$)`), async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.presentation = { ...(body.presentation || {}), genres: ["Ambient"] };
      body.artwork = PORTRAITS;
      await route.fulfill({ response: res, json: body });
    });
    // The two portraits, served from the fixture's pictures.
    await page.route(new RegExp(`/artwork/${ids[ARTIST]}`), (route) =>
      route.fulfill({ contentType: "image/jpeg", body: readFileSync(join(dir, "media", route.request().url().includes("p2") ? PICTURES.backdrop : PICTURES.cover)) }),
    );
    // The catalogue hides the version that is no longer primary once its
    // browse rows are rewritten.
    const shownAlbums = async () => {
      const d = await server.must("GET", "/api/entities/" + ids[ARTIST]);
      return [...d.outgoing, ...d.incoming].filter((e) => e.type === "music.album").map((e) => e.attrs.title);
    };
    await waitFor(`the artist's albums to show ${dawnPrimary}`, async () => (await shownAlbums()).includes(dawnPrimary), 120_000, 100);
    // The track counts the import's finish stores, which sort the releases.
    await waitFor("the Dawn pair's track count", async () => {
      const d = await server.must("GET", "/api/entities/" + ids[ARTIST]);
      return [...d.outgoing, ...d.incoming].some((e) => e.type === "music.album" && e.attrs.title === dawnPrimary && e.attrs.trackCount === 2);
    }, 120_000, 100);
    await page.goto(server.base + "/#/home");
    await page.waitForFunction(async (id) => {
      const { entityStore } = await import("/data/store.js");
      const e = entityStore.get(id);
      return !!(e && Array.isArray(e.attrs.genres));
    }, ids["Tidal Glass"]);
    await openAfresh(page, "#/entity/" + ids[ARTIST], ".music-artist-page");
    await page.waitForSelector(".music-artist-page #section-albums .album-card");
    const titles = (selector) => page.$$eval(selector, (ns) => ns.map((n) => n.textContent));
    const own = await titles("#section-albums .album-card .card-title");
    // Odyssey's seven tracks make it a full album; the Dawn pair's two
    // tracks (their stored track count) a small release, which shows as its
    // primary only, first of the library's other views.
    assert.deepEqual(own, ["Odyssey"]);
    assert.deepEqual(await titles("#section-more-library .album-card .card-title"), [dawnPrimary]);
    await page.locator("#section-more-library .view-tab", { hasText: "Appearances" }).click();
    const appearances = await titles("#section-more-library .album-card .card-title");
    assert.ok(appearances.includes("Embers"), appearances.join(", "));
    await page.waitForSelector("#section-prime");
    // Odyssey (2001) and Dawn (2021) are 20 years apart: a window holds one
    // of them, the earlier keeping a tie, labelled with its one year.
    assert.equal(await page.locator("#section-prime .section-title").textContent(), "In their prime 2001");
    await page.waitForSelector("#section-recommended .album-card");
    const recommended = await page.$$eval("#section-recommended .album-card .card-title", (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(recommended, ["Tidal Glass"]);
    assert.equal(await page.locator("#section-similar-artists").count(), 0, "no semantic similar artists without a vector answer");
    await shot(page, "05-artist");
    await shot(page, "05-artist-albums", "#section-albums");
    await shot(page, "05-artist-discovery", "#section-recommended");

    // The lightbox over the artist's two pictures: the arrow keys and the
    // buttons page (wrapping); Escape closes it.
    await page.click(".music-artist-page .improve-photo");
    await page.waitForSelector(".lightbox .lightbox-img");
    const caption = () => page.locator(".lightbox-caption").textContent();
    assert.match(await caption(), /1 \/ 2$/);
    await page.waitForFunction(() => document.querySelector(".lightbox-img").naturalWidth > 0);
    await shot(page, "06-lightbox");
    await page.click(".lightbox-next");
    await page.waitForFunction(() => /2 \/ 2$/.test(document.querySelector(".lightbox-caption").textContent));
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => /1 \/ 2$/.test(document.querySelector(".lightbox-caption").textContent));
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".lightbox"));
    await fresh.close();
  });

  await t.test("a discography given by routing groups by type; its local cards open albums", async () => {
    const items = [
      { title: "Odyssey", year: 2001, primaryType: "Album", inLibrary: true, entityId: ids["2001 - Odyssey"], source: "musicbrainz" },
      { title: "Far Signal", year: 2004, primaryType: "Single", source: "discogs", url: "https://www.discogs.com/release/1" },
      { title: "Live at Dusk", year: 2009, primaryType: "live", source: "musicbrainz" },
      { title: "", year: 2010, primaryType: "album", source: "musicbrainz" },
    ];
    await page.route(/\/api\/artists\/[^/]+\/discography/, (route) => route.fulfill({ json: { items } }));
    await open("#/entity/" + ids[ARTIST], ".music-artist-page #section-reference");
    const titles = await page.$$eval("#section-reference .section-title", (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(titles, ["Albums (1)", "Singles and EPs (1)", "Live (1)"]);
    const ghost = page.locator("#section-reference a.reference-card");
    assert.equal(await ghost.getAttribute("rel"), "noopener noreferrer");
    assert.equal(await ghost.getAttribute("title"), "Open on Discogs");
    await shot(page, "07-discography", "#section-reference");
    assert.equal(await page.getAttribute(`#section-reference .album-card[data-entity-id="${ids["2001 - Odyssey"]}"]`, "title"), "Open local album");
    await page.click(`#section-reference .album-card[data-entity-id="${ids["2001 - Odyssey"]}"]`);
    await page.waitForSelector(`.music-album-page[data-entity-id="${ids["2001 - Odyssey"]}"]`);
    await page.unroute(/\/api\/artists\/[^/]+\/discography/);
  });

  await t.test("without a reference dataset only the owned sections show", async () => {
    await open("#/entity/" + ids[GUEST], ".music-artist-page #section-albums, .music-artist-page #section-more-library");
    await page.waitForFunction(() => !document.querySelector(".music-artist-page .deferred-slot"));
    assert.equal(await page.locator("#section-reference").count(), 0);
  });

  await t.test("an album whose artist owns no other album has no selected discography", async () => {
    await open("#/entity/" + ids["Brass Weather"], ".music-album-page .track-row");
    await page.waitForFunction(() => !document.querySelector(".music-album-page .deferred-slot"));
    assert.equal(await page.locator("#section-discography").count(), 0);
    // The Odyssey page has one: this album first, then the artist's others.
    await open("#/entity/" + ids["2001 - Odyssey"], ".music-album-page #section-discography .album-card");
    const cards = await page.$$eval("#section-discography .album-card", (ns) =>
      ns.map((n) => [n.querySelector(".card-eyebrow")?.textContent || "", n.querySelector(".card-title").textContent]),
    );
    assert.deepEqual(cards[0], ["This album", "Odyssey"]);
    assert.ok(cards.length >= 2 && cards.slice(1).every(([, title]) => title !== "Odyssey"), JSON.stringify(cards));
  });

  await t.test("composer page: featured tracks", async () => {
    await open("#/entity/" + ids[COMPOSER], ".music-composer-page #section-tracks .track-row");
    assert.equal((await page.locator("#section-tracks .section-title").textContent()).trim(), "Featured tracks (3)");
    const titles = await page.$$eval("#section-tracks .track-row .tname", (ns) => ns.map((n) => n.textContent).sort());
    assert.deepEqual(titles, ["Kindling", "Orbit", "Signal"]);
    await shot(page, "08-composer");
  });

  await t.test("no artwork request answered 404 for an album with a cover; axe finds nothing serious", async () => {
    await open("#/mode/music/albums", "#content .album-card");
    await page.waitForFunction(() => [...document.querySelectorAll("#content .album-card img")].every((i) => i.complete));
    assert.deepEqual(artwork404.filter((u) => u.includes(ids["2001 - Odyssey"])), []);
    for (const [hash, ready] of [
      ["#/entity/" + ids["2001 - Odyssey"], ".music-album-page .track-row"],
      ["#/entity/" + ids[ARTIST], ".music-artist-page #section-albums"],
      ["#/entity/" + ids[COMPOSER], ".music-composer-page .track-row"],
    ]) {
      await open(hash, ready);
      await page.waitForFunction(() => !document.querySelector(".music-focused-page .deferred-slot"));
      const findings = (await seriousAxeFindings(page)).filter(
        (f) => !(f.id === "nested-interactive" && f.nodes.every((n) => /track-row/.test(n))),
      );
      assert.deepEqual(findings, [], hash + ": " + JSON.stringify(findings));
    }
  });

  await context.close();
});
