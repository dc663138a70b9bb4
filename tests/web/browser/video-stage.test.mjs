// The transport overlay's video mode in a real browser against a real
// orvaned that scanned two ffmpeg-made films (60 s and 20 s), one with a
// poster beside it: the film page's play action opens the stage, the
// poster shows until the video has data, the video plays in the stage
// without native controls; the keys, a click and a double click, the
// controls hiding, minimising into the bar and reopening from empty bar
// space, a poster that failed is not asked for again, closing stops, the
// subtitle overlay's look from the stored preferences; axe-core and
// screenshots in $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, makeFilm, scanFilms, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("video-stage-browser.log");
const UI_TIMEOUT = 30_000;

let dir;
let server;
let browser;
const ids = {};

function film(folder, name, seconds, withPoster) {
  makeFilm(join(folder, name + ".mp4"), { seconds });
  if (withPoster) {
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x7b76ee:size=400x600",
      "-frames:v", "1", join(folder, "poster.jpg")]);
  }
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-video-stage-");
  const media = join(dir, "films");
  film(join(media, "Stage Film (2003)"), "Stage Film (2003)", 60, true);
  film(join(media, "Plain Film (2004)"), "Plain Film (2004)", 20, false);
  server = new Orvaned(binary, dir);
  await server.start();
  const found = await scanFilms(server, media, ["Stage", "Plain"]);
  ids.poster = found.Stage;
  ids.plain = found.Plain;
  await waitUntil("the poster served", async () => (await fetch(`${server.base}/artwork/${ids.poster}`)).ok, 60_000);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// The stage's state as the page shows it.
function stageState() {
  const stage = document.querySelector("#viz-overlay .video-stage");
  const video = stage && stage.querySelector("video");
  const poster = stage && stage.querySelector(".video-poster");
  return {
    open: !!stage,
    ready: !!stage && stage.classList.contains("video-ready"),
    poster: !!stage && stage.classList.contains("has-poster"),
    posterLoaded: !!poster && poster.complete && poster.naturalWidth > 0 && getComputedStyle(poster).display !== "none",
    posterSrc: poster ? poster.getAttribute("src") : null,
    video: !!video,
    controls: video ? video.controls : null,
    time: video ? video.currentTime : -1,
    paused: video ? video.paused : null,
    volume: video ? video.volume : null,
    overlayOpen: document.body.classList.contains("video-overlay-open"),
    barOpen: document.getElementById("transport").classList.contains("video-open"),
    hidden: document.body.classList.contains("video-controls-hidden"),
    fullscreen: document.fullscreenElement === stage && !!stage,
  };
}

const state = (page) => page.evaluate(stageState);
// Most steps here wait on the film's own clock or its loading.
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: MEDIA_TIMEOUT });
const stageVideo = "#viz-overlay .video-stage video";

async function openFilm(page, id) {
  await page.evaluate((h) => (location.hash = h), "#/entity/" + id);
  const play = page.locator(".hero-actions .btn.primary", { hasText: /▶\s*Play/ });
  await play.waitFor({ timeout: UI_TIMEOUT });
  return play;
}

// Clicks a control of the stage as a person does: the pointer moves over
// the video first, which shows the controls.
async function chromeClick(page, selector) {
  await page.mouse.move(620 + Math.random() * 40, 300);
  await until(page, () => !document.body.classList.contains("video-controls-hidden"));
  await page.locator(selector).click();
}

// A point of the bar where the bar itself, no control, is hit.
async function emptyBarPoint(page) {
  return page.evaluate(() => {
    const bar = document.querySelector("#transport .transport-bar");
    const r = bar.getBoundingClientRect();
    for (let y = r.top + 1; y < r.bottom; y += 2) {
      for (let x = r.left + 1; x < r.right; x += 4) {
        if (document.elementFromPoint(x, y) === bar) return { x, y };
      }
    }
    return null;
  });
}

test("the video stage", async (t) => {
  const context = await browser.newContext({ serviceWorkers: "block", viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
  });
  await page.goto(server.base + "/");
  // What the player's element goes through, for the log.
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      const t = document.getElementById("toast");
      if (t && t.textContent && window.__toasts.at(-1) !== t.textContent) window.__toasts.push(t.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    window.__videoEvents = [];
    const seen = new WeakSet();
    new MutationObserver(() => {
      for (const v of document.querySelectorAll("video")) {
        if (seen.has(v)) continue;
        seen.add(v);
        for (const type of ["loadstart", "emptied", "loadeddata", "playing", "pause"]) v.addEventListener(type, () => window.__videoEvents.push(type));
      }
    }).observe(document.body, { childList: true, subtree: true });
  });

  await t.test("the film page's play action opens the stage; the poster shows until the video has data", async () => {
    // The film's bytes wait until the poster has been seen.
    let release;
    const held = new Promise((r) => {
      release = r;
    });
    await page.route(/\/stream\//, async (route) => {
      if (route.request().method() === "GET") await held;
      await route.continue();
    });
    const play = await openFilm(page, ids.poster);
    await play.click();
    await until(page, () => {
      const s = document.querySelector("#viz-overlay .video-stage .video-poster");
      return s && s.complete && s.naturalWidth > 0;
    });
    const before = await state(page);
    assert.equal(before.open, true);
    assert.equal(before.ready, false);
    assert.equal(before.poster, true, "has-poster while the video has no data");
    assert.equal(before.posterLoaded, true);
    assert.equal(before.overlayOpen, true);
    assert.equal(before.barOpen, true);
    await shot(page, "video-stage-poster");
    release();
    await until(page, () => {
      const v = document.querySelector("#viz-overlay .video-stage video");
      return v && v.currentTime > 1 && !v.paused;
    });
    await page.unroute(/\/stream\//);
    const playing = await state(page);
    assert.equal(playing.ready, true);
    assert.equal(playing.poster, false, "the poster goes once the video has data");
    assert.equal(playing.posterLoaded, false);
    assert.equal(playing.controls, false, "native controls are off");
    assert.equal(await page.locator("video").count(), 1, "one video element in the page");
    await page.mouse.move(600, 300);
    await shot(page, "video-stage-playing");
  });

  await t.test("the keys seek, change the volume, mute and toggle play", async () => {
    await page.keyboard.press("Space");
    await until(page, (sel) => document.querySelector(sel).paused, stageVideo);
    const at = (await state(page)).time;
    await page.keyboard.press("ArrowRight");
    await until(page, ([sel, t]) => document.querySelector(sel).currentTime >= t + 9.5, [stageVideo, at]);
    await page.keyboard.press("ArrowLeft");
    await until(page, ([sel, t]) => Math.abs(document.querySelector(sel).currentTime - t) < 0.5, [stageVideo, at]);
    const volume = (await state(page)).volume;
    await page.keyboard.press("ArrowDown");
    await until(page, ([sel, v]) => Math.abs(document.querySelector(sel).volume - (v - 0.05)) < 0.001, [stageVideo, volume]);
    await page.keyboard.press("ArrowUp");
    await until(page, ([sel, v]) => Math.abs(document.querySelector(sel).volume - v) < 0.001, [stageVideo, volume]);
    await page.keyboard.press("m");
    await until(page, (sel) => document.querySelector(sel).volume === 0, stageVideo);
    await page.keyboard.press("m");
    await until(page, ([sel, v]) => Math.abs(document.querySelector(sel).volume - v) < 0.001, [stageVideo, volume]);
    await page.keyboard.press("Space");
    await until(page, (sel) => !document.querySelector(sel).paused, stageVideo);
  });

  await t.test("the controls hide while playing and a mouse move shows them", async () => {
    await page.mouse.move(640, 300);
    await page.mouse.move(660, 320);
    await until(page, () => document.body.classList.contains("video-controls-hidden"));
    await until(page, () => getComputedStyle(document.querySelector(".video-chrome")).opacity === "0");
    await page.mouse.move(500, 250);
    await until(page, () => !document.body.classList.contains("video-controls-hidden"));
  });

  await t.test("a click toggles play; a double click toggles full screen, not play", async () => {
    await page.mouse.click(640, 360);
    await until(page, (sel) => document.querySelector(sel).paused, stageVideo);
    await page.mouse.click(640, 360);
    await until(page, (sel) => !document.querySelector(sel).paused, stageVideo);
    await page.mouse.dblclick(640, 360);
    await until(page, () => !!document.fullscreenElement);
    const s = await state(page);
    assert.equal(s.fullscreen, true, "full screen is asked on the stage");
    assert.equal(s.paused, false, "a double click is not a play toggle");
    await page.keyboard.press("Escape");
    await until(page, () => !document.fullscreenElement);
    assert.equal((await state(page)).open, true, "leaving full screen keeps the overlay");
    await page.keyboard.press("f");
    await until(page, () => !!document.fullscreenElement);
    await chromeClick(page, ".video-fullscreen");
    await until(page, () => !document.fullscreenElement);
  });

  await t.test("axe finds nothing serious on the open stage", async () => {
    await page.keyboard.press("Space");
    await until(page, (sel) => document.querySelector(sel).paused, stageVideo);
    assert.deepEqual(await seriousAxeFindings(page), []);
    await page.keyboard.press("Space");
  });

  await t.test("minimising keeps the video playing in the bar; empty bar space reopens the stage", async () => {
    await chromeClick(page, ".video-minimize");
    await until(page, () => !document.getElementById("viz-overlay"));
    const inBar = await page.evaluate(() => {
      const v = document.querySelector("video");
      return { inArt: !!v.closest("#transport .transport-art"), overlay: document.body.classList.contains("video-overlay-open"), bar: document.getElementById("transport").classList.contains("video-open") };
    });
    assert.deepEqual(inBar, { inArt: true, overlay: false, bar: false });
    const t0 = await page.evaluate(() => document.querySelector("video").currentTime);
    await until(page, (t) => document.querySelector("video").currentTime > t + 0.5, t0);
    await shot(page, "video-stage-minimised");
    const point = await emptyBarPoint(page);
    assert.ok(point, "the bar has empty space");
    await page.mouse.click(point.x, point.y);
    await until(page, () => !!document.querySelector("#viz-overlay .video-stage video"));
    assert.equal((await state(page)).paused, false);
  });

  await t.test("the bar follows the video's clock and playing on is not taken for a stall", async () => {
    await until(page, () => {
      const v = document.querySelector("video");
      return v && v.currentTime > 16 && !v.paused;
    });
    const text = await page.locator("#transport .transport-time").textContent();
    const at = await page.evaluate(() => Math.floor(document.querySelector("video").currentTime));
    const [pos] = text.split(" / ");
    const [m, sec] = pos.split(":").map(Number);
    assert.ok(Math.abs(m * 60 + sec - at) <= 1, `bar ${text}, video at ${at}`);
    assert.match(text, / \/ (0:59|1:00)$/);
    assert.deepEqual(await page.evaluate(() => window.__toasts), [], "no failure notice");
  });

  await t.test("Escape minimises; a poster that failed is not asked for again; closing stops", async () => {
    await page.keyboard.press("Escape");
    await until(page, () => !document.getElementById("viz-overlay"));

    const play = await openFilm(page, ids.plain);
    await play.click();
    await until(page, () => {
      const s = document.querySelector("#viz-overlay .video-stage");
      const p = s && s.querySelector(".video-poster");
      return p && !p.hasAttribute("src") && !s.classList.contains("has-poster");
    });
    await chromeClick(page, ".video-close");
    await until(page, () => !document.getElementById("viz-overlay") && !document.querySelector("video"));
    assert.equal(await page.locator("#transport.empty").count(), 1, "the bar is idle");

    const asked = [];
    const onRequest = (r) => {
      if (r.url().endsWith("/artwork/" + ids.plain)) asked.push(r.url());
    };
    page.on("request", onRequest);
    await play.click();
    await until(page, (sel) => {
      const v = document.querySelector(sel);
      return v && v.currentTime > 0.5;
    }, stageVideo);
    page.off("request", onRequest);
    const s = await state(page);
    assert.equal(s.posterSrc, null);
    assert.deepEqual(asked, [], "the failed poster address is not asked again");
  });

  await t.test("the subtitle overlay takes its place, size and colour from the stored preferences", async () => {
    await chromeClick(page, ".video-close");
    await until(page, () => !document.querySelector("video"));
    await page.evaluate(() => localStorage.setItem("quorvex.videoPlaybackPrefs", JSON.stringify({ subtitlePosition: 60, subtitleSize: 150, subtitleColor: "#ffd84d" })));
    await (await openFilm(page, ids.plain)).click();
    await until(page, (sel) => {
      const v = document.querySelector(sel);
      return v && v.currentTime > 0.5;
    }, stageVideo);
    // A cue as the subtitle drawing writes it.
    const look = await page.evaluate(() => {
      const stage = document.querySelector(".video-stage").getBoundingClientRect();
      const overlay = document.querySelector(".video-stage .video-subtitle-overlay");
      const cue = overlay.querySelector(".video-subtitle-cue");
      cue.textContent = "Two lines\nof a cue";
      const box = overlay.getBoundingClientRect();
      const style = getComputedStyle(cue);
      return { bottom: (box.bottom - stage.top) / stage.height, color: style.color, size: style.fontSize, cues: overlay.children.length };
    });
    assert.ok(Math.abs(look.bottom - 0.6) < 0.02, `the cue ends at ${look.bottom} of the stage`);
    assert.deepEqual([look.color, look.size, look.cues], ["rgb(255, 216, 77)", "39px", 1]);
    await page.mouse.move(600, 200);
    await shot(page, "video-stage-subtitle");
    await chromeClick(page, ".video-close");
    await until(page, () => !document.querySelector("video"));
  });

  note("video events: " + (await page.evaluate(() => window.__videoEvents.join(" "))));
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(pageErrors, []);
  await context.close();
});
