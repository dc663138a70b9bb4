// The series pages in the browser on an ffmpeg-made show of two seasons of
// two episodes scanned into a TV library: the show's season rail and a
// season's episode grid; an episode stopped at 6 s is resumed from the
// show page's play action; the watched toggle marks an episode "✓"; axe
// finds nothing serious; screenshots in $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, openAfresh, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("series-browser.log");

let dir;
let server;
let browser;
const ids = { seasons: {}, episodes: {} };

function episode(folder, file) {
  mkdirSync(folder, { recursive: true });
  execFileSync("ffmpeg", ["-loglevel", "error", "-y",
    "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
    "-t", "14", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", join(folder, file)]);
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-series-");
  const media = join(dir, "tv");
  for (const s of [1, 2]) {
    for (const e of [1, 2]) episode(join(media, "Harbor Lights", `Season 0${s}`), `Harbor Lights - S0${s}E0${e}.mp4`);
  }
  server = new Orvaned(binary, dir);
  await server.start();
  const lib = await server.must("POST", "/api/libraries", { name: "Shows", modeId: "tv", type: "tv", folders: [media] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  await waitUntil("the show, its seasons and episodes in the catalogue", async () => {
    const items = async (type) => {
      const list = await server.must("GET", `/api/entities?type=${type}&limit=50`);
      return Array.isArray(list) ? list : (list && list.items) || [];
    };
    const shows = await items("tv.show");
    if (shows[0]) ids.show = shows[0].id;
    for (const s of await items("tv.season")) ids.seasons[s.attrs.season] = s.id;
    for (const e of await items("tv.episode")) ids.episodes[`S${e.attrs.season}E${e.attrs.episode}`] = e.id;
    return ids.show && Object.keys(ids.seasons).length === 2 && Object.keys(ids.episodes).length === 4;
  }, 180_000);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const open = openAfresh;
const texts = (page, selector) => page.$$eval(selector, (ns) => ns.map((n) => n.textContent.trim()));

test("series pages", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: "block" });
  let page = await context.newPage();
  page.setDefaultTimeout(30_000);
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  // Every video element the page makes, to read the player's position.
  await page.addInitScript(() => {
    window.__videos = [];
    const make = Document.prototype.createElement;
    Document.prototype.createElement = function (tag, ...rest) {
      const node = make.call(this, tag, ...rest);
      if (String(tag).toLowerCase() === "video") window.__videos.push(node);
      return node;
    };
  });
  await page.goto(server.base + "/");
  await page.waitForSelector("#sidebar .brand", { state: "attached" });

  await t.test("the show page has a rail of its seasons; a season page has its episode grid", async () => {
    await open(page, "#/entity/" + ids.show, ".video-section.hierarchy .season-card");
    assert.equal(await page.locator(".hierarchy .section-title").textContent(), "Seasons (2)");
    assert.deepEqual(await texts(page, ".season-card .card-title"), ["Season 1", "Season 2"]);
    assert.deepEqual(await texts(page, ".season-card .card-subtitle"), ["2 episodes", "2 episodes"]);
    assert.equal(await page.locator(".hierarchy .shelf-more").count(), 1);
    await shot(page, "series-01-show");
    await page.locator(".season-card", { hasText: "Season 2" }).click();
    await page.waitForSelector(".episode-grid .episode-card");
    assert.equal(await page.evaluate(() => location.hash), "#/entity/" + ids.seasons[2]);
    assert.equal(await page.locator(".hierarchy .section-title").textContent(), "2 Episodes");
    assert.deepEqual(await texts(page, ".episode-card .card-subtitle"), ["Episode 1", "Episode 2"]);
    await shot(page, "series-02-season");
  });

  await t.test("an episode stopped at 6 s resumes there from the show page's play action", async () => {
    const id = ids.episodes.S1E2;
    await server.must("PUT", "/api/progress/" + id, { positionSec: 6, durationSec: 14 });
    await open(page, "#/entity/" + ids.show, ".video-actions .btn.primary");
    const play = page.locator(".video-actions .btn.primary");
    assert.equal((await play.textContent()).trim(), "\u25B6 Play");
    await play.click();
    await page.waitForFunction(() => window.__videos.some((v) => v.currentTime > 0 && !v.paused), undefined, { timeout: MEDIA_TIMEOUT });
    const position = await page.evaluate(() => Math.max(...window.__videos.map((v) => v.currentTime)));
    assert.ok(position >= 5.5, `position ${position}`);
    const src = await page.evaluate(() => window.__videos.map((v) => v.currentSrc).find((s) => s));
    assert.ok(src.includes(id), src);
    // The video plays in the overlay over the page: minimise it.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("viz-overlay"));
  });

  await t.test("the watched toggle marks an episode watched", async () => {
    const id = ids.episodes.S2E1;
    await open(page, "#/entity/" + id, ".video-actions .watch-toggle");
    const toggle = page.locator(".video-actions .watch-toggle");
    assert.equal((await toggle.textContent()).trim(), "\u2713");
    assert.equal(await toggle.getAttribute("aria-pressed"), "false");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector(".video-actions .watch-toggle").getAttribute("aria-pressed") === "true");
    assert.equal(await toggle.getAttribute("title"), "Mark unwatched");
    const answer = await server.must("GET", "/api/entities/" + id);
    assert.equal(answer.watched, true);
    await shot(page, "series-03-episode");
    await open(page, "#/entity/" + ids.seasons[2], ".episode-grid .episode-card");
    await page.waitForSelector(`.episode-card[data-entity-id="${id}"] .watched-badge`);
    assert.equal((await page.locator(`.episode-card[data-entity-id="${id}"] .watched-badge`).textContent()).trim(), "\u2713");
    assert.equal(await page.locator(`.episode-card[data-entity-id="${ids.episodes.S2E2}"] .watched-badge`).count(), 0);
  });

  await t.test("axe finds nothing serious on the show, season and episode pages", async () => {
    // A fresh page: the transport bar of the playback above is not judged here.
    await page.close();
    page = await context.newPage();
    await page.goto(server.base + "/");
    await page.waitForSelector("#sidebar .brand", { state: "attached" });
    for (const [hash, ready] of [
      ["#/entity/" + ids.show, ".season-card"],
      ["#/entity/" + ids.seasons[1], ".episode-card"],
      ["#/entity/" + ids.episodes.S1E1, ".video-actions"],
    ]) {
      await open(page, hash, ready);
      const findings = await seriousAxeFindings(page);
      assert.deepEqual(findings, [], hash + ": " + JSON.stringify(findings));
    }
    // The episode page again with its "⋯" menu open.
    await page.locator(".video-actions .action-overflow summary").click();
    await page.locator(".controller-menu-panel .controller-menu-action").first().waitFor();
    const findings = await seriousAxeFindings(page);
    assert.deepEqual(findings, [], "open menu: " + JSON.stringify(findings));
  });

  await context.close();
});
