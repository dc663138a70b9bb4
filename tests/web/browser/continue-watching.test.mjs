// Continue Watching fills from a film played part way, in a real browser
// against a real orvaned that scanned two ffmpeg-made films without
// pictures, on desktop (1366x768) and phone (390x844): the film page's play
// action plays a film, which is paused at 20 s (played faster to get there)
// and closed; the film stays unwatched, and Home's and the Movies
// overview's Continue Watching rails show it with the type's placeholder,
// its progress, and a Resume that starts again at 20 s.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, recordingPage, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, makeFilm, scanFilms, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("continue-watching-browser.log");
const UI_TIMEOUT = 30_000;
const FILM_SECONDS = 90;
const STOP_AT = 20;

const sizes = [
  { name: "desktop", viewport: { width: 1366, height: 768 }, film: "Desk" },
  { name: "phone", viewport: { width: 390, height: 844 }, film: "Phone" },
];

let dir;
let server;
let browser;
let ids = {};

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-continue-");
  const media = join(dir, "films");
  makeFilm(join(media, "Desk Film (2011)", "Desk Film (2011).mp4"), { seconds: FILM_SECONDS });
  makeFilm(join(media, "Phone Film (2012)", "Phone Film (2012).mp4"), { seconds: FILM_SECONDS });
  server = new Orvaned(binary, dir);
  await server.start();
  ids = await scanFilms(server, media, sizes.map((s) => s.film));
  // The catalogue knows their lengths once their files are probed.
  for (const id of Object.values(ids)) {
    await waitUntil(`the length of ${id}`, async () => {
      const d = await server.must("GET", "/api/entities/" + id);
      return Number(d && d.runtimeSec) > 0;
    }, 120_000);
  }
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const stageVideo = "#viz-overlay .video-stage video";
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: MEDIA_TIMEOUT });

// Closes the stage as a person does: the pointer over the video shows the
// controls, then the close button.
async function closeStage(page) {
  await page.mouse.move(100 + Math.random() * 40, 200);
  await until(page, () => !document.body.classList.contains("video-controls-hidden"));
  await page.locator(".video-close").click();
  await until(page, () => !document.getElementById("viz-overlay") && !document.querySelector("video"));
}

// The film's card in the Continue Watching rail of the page at hash.
async function continueCard(page, hash, id) {
  await page.evaluate((h) => (location.hash = h), hash);
  const card = page.locator(`.continue-rail .continue-card[data-entity-id="${id}"]`);
  await card.waitFor({ timeout: UI_TIMEOUT });
  return card;
}

async function cardState(card) {
  return card.evaluate((c) => {
    const bar = c.querySelector(".card-progress-bar");
    const rail = c.closest(".continue-rail");
    const head = rail && rail.querySelector(".rail-head");
    return {
      label: c.getAttribute("aria-label"),
      title: (c.querySelector(".card-title") || {}).textContent,
      placeholder: !!c.querySelector(".art-placeholder"),
      progress: bar ? parseFloat(bar.style.width) : -1,
      rail: head ? head.textContent : "",
      width: c.getBoundingClientRect().width,
    };
  });
}

for (const size of sizes) {
  test(`a film stopped at ${STOP_AT} s continues (${size.name})`, async (t) => {
    const id = ids[size.film];
    const title = `${size.film} Film`;
    const context = await browser.newContext({ serviceWorkers: "block", viewport: size.viewport });
    const page = await recordingPage(context, size.name, note, UI_TIMEOUT);
    await page.goto(server.base + "/");

    await t.test("the film plays from its page and is stopped at 20 s", async () => {
      await page.evaluate((h) => (location.hash = h), "#/entity/" + id);
      const play = page.locator(".hero-actions .btn.primary", { hasText: /▶\s*Play/ });
      await play.waitFor();
      await play.click();
      await until(page, (sel) => {
        const v = document.querySelector(sel);
        if (!v || v.paused || !(v.currentTime > 0.5)) return false;
        v.playbackRate = 8;
        return true;
      }, stageVideo);
      // Paused as soon as it passes the mark (checked on every frame).
      await until(page, ([sel, at]) => {
        const v = document.querySelector(sel);
        if (!v || v.currentTime < at) return false;
        v.pause();
        v.playbackRate = 1;
        return true;
      }, [stageVideo, STOP_AT - 0.3]);
      const at = await page.evaluate((sel) => document.querySelector(sel).currentTime, stageVideo);
      note(`${size.name}: paused at ${at}`);
      assert.ok(at >= STOP_AT - 0.3 && at < STOP_AT + 2, `paused at ${at}`);
      await closeStage(page);
    });

    await t.test("it stays unwatched and is under way", async () => {
      const progress = await waitUntil("the stored position", async () => {
        const p = (await server.must("GET", "/api/progress/" + id)).progress;
        return p && p.positionSec >= STOP_AT - 0.5 ? p : null;
      });
      assert.equal(progress.completed, false);
      assert.ok(progress.positionSec < STOP_AT + 2, `stored ${progress.positionSec}`);
      assert.ok(Math.abs(progress.durationSec - FILM_SECONDS) < 1, `the catalogue's length, ${progress.durationSec}`);
      const detail = await server.must("GET", "/api/entities/" + id);
      assert.equal(detail.watched, false, "not watched");
      // The continue list follows the player's play events, which reach the
      // server apart from its progress reports: wait for the one at the stop.
      let items = [];
      const item = await waitUntil("the continue list at the stop", async () => {
        items = (await server.must("GET", "/api/continue")).items;
        const found = items.find((i) => i.entityId === id);
        return found && Math.abs(found.positionSec - progress.positionSec) < 0.5 ? found : null;
      }).catch(() => null);
      assert.ok(item, `in /api/continue at ${progress.positionSec}: ${JSON.stringify(items)}`);
    });

    for (const [where, hash] of [["Home", "#/home"], ["the Movies overview", "#/mode/movies"]]) {
      await t.test(`${where} shows it in Continue Watching with Resume at 20 s`, async () => {
        const card = await continueCard(page, hash, id);
        // A thumbnail asked of a film without one gives way to the
        // placeholder.
        await card.locator(".card-art .art-placeholder").waitFor();
        const s = await cardState(card);
        note(`${size.name} ${where}: ${JSON.stringify(s)}`);
        assert.equal(s.label, "Resume " + title);
        assert.equal(s.title, title);
        assert.match(s.rail, /Continue Watching/);
        assert.equal(s.placeholder, true, "the film has no picture: the type's placeholder");
        const want = (100 * STOP_AT) / FILM_SECONDS;
        assert.ok(Math.abs(s.progress - want) <= 3, `progress ${s.progress} %, want about ${want}`);
        assert.ok(s.width > 0 && s.width <= size.viewport.width, `card width ${s.width}`);
        await shot(page, `continue-${size.name}-${hash.replace(/\W+/g, "-")}`);
      });
    }

    await t.test("Resume starts the film again at 20 s", async () => {
      const card = await continueCard(page, "#/mode/movies", id);
      await card.click();
      await until(page, (sel) => {
        const v = document.querySelector(sel);
        return v && !v.paused && v.currentTime > 0;
      }, stageVideo);
      const at = await page.evaluate((sel) => document.querySelector(sel).currentTime, stageVideo);
      note(`${size.name}: resumed at ${at}`);
      assert.ok(at >= STOP_AT - 1 && at < STOP_AT + 5, `resumed at ${at}`);
      await closeStage(page);
    });

    await context.close();
  });
}
