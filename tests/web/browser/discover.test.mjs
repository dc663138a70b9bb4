// The Discover page and the other callers of the agent routes, in a real
// browser against a real orvaned over a small scanned library: an era
// bucket selected then excluded (no range is asked, its albums leave the
// results), a BPM bucket making the query one of tracks, a smart
// collection saved under the prompt's name and opened, the Rovuv Izaz
// search, a radio seeded from a track refilling from the similarity route,
// and an album page's semantic section. The Discover page logs no console
// error. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder } from "../harness.mjs";
import { DISCOVERY_ALBUMS, DISCOVERY_TITLES, makeDiscoveryLibrary } from "../discovery-fixture.mjs";
import { AUDIO_FLAGS, artifacts, playerPage, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("discover-browser.log");

const NINETIES = DISCOVERY_ALBUMS.filter((a) => a.year.startsWith("199")).flatMap((a) => a.tracks);
const LATER = DISCOVERY_ALBUMS.filter((a) => !a.year.startsWith("199")).flatMap((a) => a.tracks);

let dir;
let server;
let browser;
let ids;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-discover-");
  const media = join(dir, "media");
  makeDiscoveryLibrary(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, DISCOVERY_ALBUMS.length);
  ids = await waitForTracks(server, DISCOVERY_TITLES);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const go = (page, hash) => page.evaluate(async (h) => (await import("/shell/state.js")).navigateHash(h), hash);
const texts = (page, sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent.trim()));

// The bodies the page posts to a route, in order.
function recordPosts(page, path) {
  const bodies = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === path) bodies.push(r.postDataJSON());
  });
  return bodies;
}

// Console errors and page errors, kept.
function recordErrors(page) {
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (err) => errors.push(err.message));
  page.on("response", (r) => {
    if (r.status() >= 400) errors.push(`${r.status()} ${r.request().method()} ${r.url()} on ${new URL(page.url()).hash}`);
  });
  return errors;
}

// The Focus Browse panel's result titles once its latest answer has painted
// (a loading state or no result list counts as not yet painted).
async function focusTitles(page, want) {
  await page.waitForFunction(
    (titles) => {
      const panel = document.querySelector(".discovery-focus .discovery-results");
      if (!panel || panel.querySelector(".state.loading")) return false;
      const got = [...panel.querySelectorAll(".track-row:not(.track-head) .tname")].map((n) => n.textContent.trim());
      return JSON.stringify([...got].sort()) === JSON.stringify([...titles].sort());
    },
    want,
  );
}

const bucketButton = (facetId, label) =>
  `.discovery-facet[data-facet=${facetId}] button.discovery-bucket:has-text("${label}")`;
const structuredQuery = (page) => page.$eval(".discovery-query-json", (n) => JSON.parse(n.textContent));

test("Discover, radio and the album page's semantic section", async (t) => {
  const { context, page } = await playerPage(browser, server, { log: note });
  const errors = recordErrors(page);
  const semantic = recordPosts(page, "/api/agent/semantic");
  const similar = recordPosts(page, "/api/agent/similar");

  await t.test("the page opens from its address with the facets and every result", async () => {
    await go(page, "#/discover-legacy");
    await page.waitForSelector(".page-title:text-is('Discover')");
    assert.equal(await page.textContent(".page-subtitle"), "Focus browse, semantic search, and query transparency");
    await page.waitForSelector(bucketButton("era", "1990s"));
    assert.deepEqual(await texts(page, ".discovery-chips"), ["No focus selected"]);
    await focusTitles(page, DISCOVERY_TITLES);
    const facets = await texts(page, ".discovery-facet-label");
    for (const label of ["Era", "Key", "BPM", "LUFS"]) assert.ok(facets.includes(label), facets.join());
    assert.deepEqual(await structuredQuery(page), { modeId: "music", orderBy: "known_for", limit: 80 });
    await shot(page, "discover-01-open");
  });

  await t.test("Era: 1990s clicked twice reads NOT Era: 1990s: no range is asked and the 1990s leave the results", async () => {
    await page.click(bucketButton("era", "1990s"));
    await page.waitForSelector(".discovery-chip:text-is('Era: 1990s')");
    await focusTitles(page, NINETIES);
    assert.deepEqual(semantic.at(-1).filters, [
      { attr: "attrs.year", op: "gte", value: 1990 },
      { attr: "attrs.year", op: "lte", value: 1999 },
    ]);
    await page.click(bucketButton("era", "1990s"));
    await page.waitForSelector(".discovery-chip.inverted:text-is('NOT Era: 1990s')");
    await focusTitles(page, LATER);
    assert.deepEqual(semantic.at(-1), { mode: "music", filters: [], k: 80, intent: "known_for" });
    await page.click(".discovery-query summary");
    assert.deepEqual(await structuredQuery(page), { modeId: "music", orderBy: "known_for", limit: 80 });
    await shot(page, "discover-02-not-nineties");
    // The excluded chip removes it.
    await page.click(".discovery-chip");
    await page.waitForSelector(".discovery-chips :text-is('No focus selected')");
    await focusTitles(page, DISCOVERY_TITLES);
  });

  await t.test("a BPM bucket makes the query one of tracks", async () => {
    await page.click(bucketButton("bpm", "90-110"));
    await page.waitForSelector(".discovery-chip:text-is('BPM: 90-110')");
    await page.waitForFunction(() => !document.querySelector(".discovery-focus .discovery-results .state.loading"));
    const query = await structuredQuery(page);
    assert.equal(query.entityType, "music.track");
    assert.deepEqual(query.where, [
      { attr: "attrs.bpm", op: "gte", value: 90 },
      { attr: "attrs.bpm", op: "lte", value: 110 },
    ]);
    assert.deepEqual(semantic.at(-1), { mode: "music", type: "music.track", filters: [], k: 80, intent: "known_for" });
  });

  await t.test("Save Smart Collection saves the query under the answered name and opens it", async () => {
    const saved = recordPosts(page, "/api/collections");
    await page.click("button:text-is('Save Smart Collection')");
    await page.waitForSelector(".controller-prompt-title:text-is('Save smart collection')");
    assert.equal(await page.inputValue(".controller-prompt-input"), "Discovery: 90-110");
    assert.equal(await page.getAttribute(".controller-prompt-input", "aria-label"), "Collection name");
    await page.fill(".controller-prompt-input", "Steady Tempo");
    await page.click(".controller-prompt-actions button:text-is('Save')");
    await page.waitForFunction(() => /^#\/playlists\/.+/.test(location.hash));
    await page.waitForFunction(() => document.querySelector("#toast.show")?.textContent === "Saved smart collection");
    await page.waitForSelector(".page-title:text-is('Steady Tempo')");
    assert.equal(saved.length, 1);
    assert.deepEqual(saved[0], {
      name: "Steady Tempo",
      type: "smart",
      mediaScope: "music",
      query: {
        entityType: "music.track",
        modeId: "music",
        where: [
          { attr: "attrs.bpm", op: "gte", value: 90 },
          { attr: "attrs.bpm", op: "lte", value: 110 },
        ],
        orderBy: "known_for",
        limit: 80,
      },
    });
    const id = decodeURIComponent(await page.evaluate(() => location.hash.slice("#/playlists/".length)));
    const listed = await server.must("GET", "/api/collections");
    assert.ok(listed.some((c) => c.id === id && c.type === "smart"), "the server keeps the smart collection");
    // The shell's playlist list (and its cache) has it first.
    const first = await page.evaluate(async () => {
      const { shell } = await import("/shell/state.js");
      const cached = JSON.parse(localStorage.getItem("quorvex.shell.playlists") || "[]");
      return [shell.playlists[0] && shell.playlists[0].id, cached[0] && cached[0].id];
    });
    assert.deepEqual(first, [id, id]);
    await shot(page, "discover-03-saved");
  });

  await t.test("Rovuv Izaz finds tracks for a phrase and plays them", async () => {
    await go(page, "#/discover-legacy");
    await page.waitForSelector(".discovery-sonic .discovery-search-input");
    assert.equal(await page.locator(".discovery-sonic button:text-is('Start Station')").isDisabled(), true);
    await page.click(".discovery-sonic button:text-is('Late')");
    assert.deepEqual(await texts(page, ".discovery-sonic [aria-pressed=true]"), ["Late"]);
    await page.fill(".discovery-sonic .discovery-search-input", "quiet jazz");
    await page.press(".discovery-sonic .discovery-search-input", "Enter");
    await page.waitForFunction(() => / · \d+ tracks$|^\d+ tracks$/.test(document.querySelector(".discovery-sonic .discovery-status").textContent));
    assert.deepEqual(semantic.at(-1), { text: "quiet jazz", mode: "music", type: "music.track", k: 80, intent: "romantic_evening" });
    const shown = await texts(page, ".discovery-sonic .track-row:not(.track-head) .tname");
    assert.ok(shown.length > 0 && shown.every((x) => DISCOVERY_TITLES.includes(x)), shown.join());
    // Nothing has played yet (the player asks for waveforms that may not
    // be there): the Discover page itself has logged no error.
    assert.deepEqual(errors, [], "no console error on the Discover page");
    await page.click(".discovery-sonic button:text-is('Play Results')");
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, shown[0]);
    await shot(page, "discover-04-rovuv-izaz");
    await page.click("#transport button[aria-label=Pause]").catch(() => {});
  });

  await t.test("a radio seeded from a track refills from the similarity route", async () => {
    const album = await server.must("GET", "/api/entities?type=music.album&limit=50");
    const nights = album.find((a) => (a.attrs && a.attrs.title) === "Night Sessions" || a.canonicalName === "Night Sessions");
    assert.ok(nights, "Night Sessions in the catalogue");
    await go(page, "#/entity/" + encodeURIComponent(nights.id));
    await page.waitForSelector(".play-options > summary");
    similar.length = 0;
    await page.click(".play-options > summary");
    await page.click(".controller-menu-action:text-is('◉ Start radio')");
    const seed = ids.get("Blue Hour");
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, "Blue Hour");
    assert.equal(similar[0].seedId, seed, "the first fill asks for tracks like the seed");
    assert.equal(similar[0].sameMode, true);
    assert.equal(similar[0].continuityWeight, 0.35);
    // Skipping ahead leaves fewer than three tracks queued: the radio asks
    // again for tracks like the one playing.
    for (let i = 0; similar.length < 2 && i < DISCOVERY_TITLES.length; i++) {
      const before = await page.textContent("#transport .transport-title");
      await page.click("#transport .transport-next");
      await page.waitForFunction((b) => document.querySelector("#transport .transport-title")?.textContent !== b, before);
    }
    await page.waitForFunction(() => document.querySelector("#transport .transport-title")?.textContent);
    assert.ok(similar.length >= 2, "a refill was asked");
    const current = await page.textContent("#transport .transport-title");
    assert.ok(DISCOVERY_TITLES.includes(current), current);
    assert.notEqual(similar[1].seedId, "", "the refill names its seed");
    await page.click("#transport button[aria-label=Pause]").catch(() => {});
  });

  await t.test("an album page shows its semantic section", async () => {
    const albums = await server.must("GET", "/api/entities?type=music.album&limit=50");
    const nights = albums.find((a) => (a.attrs && a.attrs.title) === "Night Sessions" || a.canonicalName === "Night Sessions");
    semantic.length = 0;
    await go(page, "#/mode/music/albums");
    await go(page, "#/entity/" + encodeURIComponent(nights.id));
    await page.waitForSelector("#section-similar-albums .card");
    const asked = semantic.find((b) => b.type === "music.album" && b.intent === "similar");
    assert.ok(asked, "the album page asks the semantic route for similar albums");
    assert.deepEqual(asked.avoidIds, [nights.id]);
    assert.match(asked.text, /Kettle Quartet/);
    assert.ok(semantic.some((b) => b.seedId === nights.id && b.type === "music.album"), "and for albums anchored on it");
    const titles = await texts(page, "#section-similar-albums .card-title");
    assert.ok(titles.length > 0 && !titles.includes("Night Sessions"), titles.join());
    await shot(page, "discover-05-album-similar");
  });

  await context.close();
});
