// The Ask page in a real browser against a real orvaned over a small
// scanned library: the Ask tab opens it with the field focused, two quick
// requests show only the later answer (the earlier one is held back on its
// way and let through last), the results are grouped with their
// explanations, and "Play Tracks" plays the answer's tracks from the
// first. The page logs no console error. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder } from "../harness.mjs";
import { DISCOVERY_ALBUMS, DISCOVERY_TITLES, makeDiscoveryLibrary } from "../discovery-fixture.mjs";
import { AUDIO_FLAGS, artifacts, playerPage, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("ask-browser.log");

let dir;
let server;
let browser;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-ask-");
  const media = join(dir, "media");
  makeDiscoveryLibrary(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, DISCOVERY_ALBUMS.length);
  await waitForTracks(server, DISCOVERY_TITLES);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const texts = (page, sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent.trim()));

// The server's own answer to a request, for comparing with what the page shows.
async function serverAnswer(q) {
  const answer = await server.must("POST", "/api/ask", { q });
  return (answer.results || []).map((r) => r.entity || r);
}

test("the Ask page", async (t) => {
  const { context, page } = await playerPage(browser, server, { log: note });
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (err) => errors.push(err.message));
  page.on("response", (r) => {
    if (r.status() >= 400) errors.push(`${r.status()} ${r.request().method()} ${r.url()}`);
  });
  const asked = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/ask") asked.push(r.postDataJSON());
  });

  await t.test("the Ask tab opens the page with its field focused", async () => {
    await page.click("#section-tabs .section-tab:text-is('Ask')");
    await page.waitForFunction(() => location.hash === "#/ask");
    await page.waitForSelector("h1.page-title:text-is('Ask Orvane')");
    assert.equal(await page.getAttribute("#section-tabs .section-tab.active", "data-focus-key"), "#/ask");
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches("textarea.ask-input"));
    assert.equal(await page.getAttribute("textarea.ask-input", "placeholder"), "Music like Nirvana but not Nirvana");
    assert.equal(await page.locator("button:text-is('Play Tracks')").isHidden(), true);
    assert.deepEqual(await texts(page, ".ask-preset"), [
      "Music like Nirvana but not Nirvana",
      "Electronic music in the vein of The Matrix",
      "Science-fiction movies with the energy of my music",
    ]);
  });

  const earlier = "albums like Night Sessions";
  const later = "jazz tracks";

  await t.test("two quick requests show only the later answer", async () => {
    const want = await serverAnswer(later);
    const wantTracks = want.filter((e) => e.type === "music.track");
    assert.ok(wantTracks.length > 0, "the later request finds tracks");
    const other = await serverAnswer(earlier);
    assert.notDeepEqual(other.map((e) => e.id), want.map((e) => e.id), "the two answers differ");

    // The earlier answer is held on its way until the later one has painted.
    let release;
    const held = new Promise((r) => (release = r));
    let delivered;
    const heldDelivered = new Promise((r) => (delivered = r));
    // The page has the earlier answer once its request has finished there.
    let seen;
    const heldSettled = new Promise((r) => (seen = r));
    const settle = (r) => {
      if (new URL(r.url()).pathname === "/api/ask" && r.postDataJSON().q === earlier) seen();
    };
    page.on("requestfinished", settle);
    page.on("requestfailed", settle);
    await page.route("**/api/ask", async (route) => {
      const body = route.request().postDataJSON();
      if (body.q !== earlier) return route.continue();
      const answer = await route.fetch();
      await held;
      await route.fulfill({ response: answer });
      delivered();
    });
    await page.fill("textarea.ask-input", earlier);
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(() => document.querySelector(".ask-status").textContent === "Searching...");
    assert.equal(await page.locator("button.ask-run").isDisabled(), true);
    // The button is disabled while a request runs: the later one goes by
    // the keyboard, as a quick user's would.
    await page.fill("textarea.ask-input", later);
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(() => /^\d+ results?( · .*)?$/.test(document.querySelector(".ask-status").textContent));
    assert.deepEqual(asked.map((b) => b.q), [earlier, later]);
    const shownIds = () => page.$$eval(".ask-results [data-track], .ask-results [data-entity-id]", (ns) => [...new Set(ns.map((n) => n.getAttribute("data-track") || n.getAttribute("data-entity-id")))]);
    const before = await shownIds();
    release();
    await heldDelivered;
    await heldSettled;
    page.off("requestfinished", settle);
    page.off("requestfailed", settle);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => requestAnimationFrame(r))));
    assert.deepEqual(await shownIds(), before, "the earlier answer painted nothing");
    assert.match(await page.textContent(".ask-status"), new RegExp(`^${want.length} results?`));
    const rows = await page.$$eval(".ask-results .track-row", (ns) => ns.map((n) => n.getAttribute("data-track")));
    assert.deepEqual(rows, wantTracks.map((e) => e.id));
    assert.equal(await page.locator("button.ask-run").isDisabled(), false);
    await page.unroute("**/api/ask");
    await shot(page, "ask-01-answer");
  });

  await t.test("results are grouped by type with their explanations", async () => {
    const titles = await texts(page, ".ask-results .section-title");
    assert.ok(titles.length > 0 && titles.every((x) => /^(Artists|Albums|Tracks|Items) \(\d+\)$/.test(x)), titles.join());
    const answer = await server.must("POST", "/api/ask", { q: later });
    const explained = (answer.results || []).filter((r) => r.explanation).length;
    assert.equal(await page.locator(".ask-results .ask-explanation").count(), explained);
    assert.deepEqual(errors, [], "no console error on the Ask page");
  });

  await t.test("Play Tracks plays the answer's tracks from the first", async () => {
    const first = await page.$eval(".ask-results .track-row .tname", (n) => n.textContent.trim());
    const play = page.locator("button:text-is('Play Tracks')");
    assert.equal(await play.isVisible(), true);
    await play.click();
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, first);
    await page.click("#transport button[aria-label=Pause]").catch(() => {});
  });

  await context.close();
});
