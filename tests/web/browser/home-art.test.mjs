// Home's card art in a real browser against a real orvaned that scanned
// the music fixture (one album with a cover, the others without): after
// the albums grid has loaded the catalogue snapshot (whose rows say which
// albums have no picture), Home's rails ask /artwork only for the covered
// album, on a desktop and a phone. The home payload's card of albums is
// served by the test (this catalogue's payload has no item cards); every
// other answer is the server's. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder } from "../harness.mjs";
import { makeMusicLibrary } from "../music-fixture.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 120_000;
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1440, height: 900 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];
const COVERED_ALBUM = "2001 - Odyssey";
const RAIL_TITLE = "Albums to Hear Again";

let dir;
let server;
let browser;
let albums = [];

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = tempFolder("orvane-home-art-");
  const media = join(dir, "media");
  const { albumCount } = makeMusicLibrary(media);
  server = new Orvaned(binary, join(dir, "server"));
  await server.start();
  albums = await server.scanMusic(media, albumCount);
  browser = await launchChromium(0);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const titleOf = (a) => (a.attrs && a.attrs.title) || a.canonicalName;

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) {
  test(`Home asks no picture of an uncovered album on the ${name}`, async () => {
    const covered = albums.find((a) => titleOf(a).includes(COVERED_ALBUM));
    const uncovered = albums.filter((a) => a !== covered);
    assert.ok(covered && uncovered.length >= 2, "the fixture has covered and uncovered albums");

    // No service worker: once it claims the page (its install races the
    // albums grid, and loses it on a slow load), Home's /api/home is asked
    // by the worker, which page.route does not see, and the server's own
    // payload answers instead of the test's.
    const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch, serviceWorkers: "block" });
    await context.addInitScript(() => localStorage.setItem("quorvex.setupWizard.complete", "1"));
    const page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    const missing = [];
    const askedUncovered = [];
    page.on("response", (r) => {
      if (/\/artwork\//.test(r.url()) && r.status() === 404) missing.push(r.url());
    });
    page.on("request", (r) => {
      if (uncovered.some((a) => r.url().includes("/artwork/" + a.id))) askedUncovered.push(r.url());
    });
    // A living card of every album, uncovered ones first.
    await page.route(/\/api\/home(\?|$)/, (route) =>
      route.fulfill({
        contentType: "application/json",
        body: JSON.stringify({
          cards: [{
            title: RAIL_TITLE,
            section: "Featured",
            modeId: "music",
            items: [...uncovered, covered].map((a) => ({ entityId: a.id, type: "music.album", title: titleOf(a) })),
          }],
        }),
      }));

    // The albums grid loads the catalogue snapshot into the entity store.
    await page.goto(server.base + "/#/mode/music/albums");
    await page.waitForFunction((id) => !!document.querySelector(`[data-entity-id="${id}"]`), covered.id);
    // The app's own store module (one instance per page) holds the
    // snapshot's rows once it has loaded them.
    await page.evaluate(async () => {
      window.__homeArtStore = (await import("/data/store.js")).entityStore;
    });
    await page.waitForFunction((ids) => ids.every((id) => {
      const e = window.__homeArtStore.get(id);
      return !!e && e.hasArt === false;
    }), uncovered.map((a) => a.id));
    await page.evaluate(() => { location.hash = "#/home"; });
    await page.waitForFunction((title) => {
      const home = document.querySelector("#content .console-home");
      if (!home || home.classList.contains("assembling") || home.hasAttribute("aria-busy")) return false;
      return [...home.querySelectorAll(".rail .rail-title")].some((n) => n.textContent === title);
    }, RAIL_TITLE);
    const rail = page.locator("#content .rail", { has: page.locator(".rail-title", { hasText: RAIL_TITLE }) });
    await rail.scrollIntoViewIfNeeded();
    // The covered album's cover comes; the others keep their placeholder.
    await page.waitForFunction((id) => {
      const img = document.querySelector(`#content .rail .card[data-entity-id="${id}"] img`);
      return !!img && img.complete && img.naturalWidth > 0;
    }, covered.id);
    const arts = await rail.evaluate((node) =>
      [...node.querySelectorAll(".card")].map((c) => ({
        id: c.getAttribute("data-entity-id"),
        img: !!c.querySelector(".card-art img"),
        placeholder: !!c.querySelector(".card-art .art-placeholder"),
      })));
    assert.deepEqual(
      arts.filter((a) => a.id !== covered.id).map((a) => [a.img, a.placeholder]),
      uncovered.map(() => [false, true]),
      "uncovered albums show their placeholder without asking for a picture",
    );
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, `home-art-${name}.png`) });
    assert.deepEqual(askedUncovered, [], "no picture of an uncovered album is asked for");
    assert.deepEqual(missing, [], "no /artwork request is answered 404");
    await context.close();
  });
}
