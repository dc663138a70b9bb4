// The video engine in the browser on ffmpeg-made films: an H.264/AAC MP4
// plays direct and seeks in the element; an MPEG-2 MKV plays as generated
// HLS, natively and through hls.js with the served worker, and a seek opens
// a new play session whose positions count from its start.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, makeFilm, newPlayer, playerPage, scanFilms } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note } = artifacts("video-browser.log");

let dir;
let server;
let browser;
const ids = {};

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-video-");
  const media = join(dir, "films");
  makeFilm(join(media, "Alpha Film (2001)", "Alpha Film (2001).mp4"));
  makeFilm(join(media, "Beta Film (2002)", "Beta Film (2002).mkv"), { video: ["mpeg2video"] });
  server = new Orvaned(binary, dir);
  await server.start();
  const found = await scanFilms(server, media, ["Alpha", "Beta"]);
  ids.mp4 = found.Alpha;
  ids.mkv = found.Beta;
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// Plays a film and waits until the video machine plays it. The transitions
// are read from the test's own player: window.__videoPlaybackTransitions
// names the machine of the last player made, and the page's own player may
// be made after the test's.
async function playFilm(page, id, ext) {
  await newPlayer(page);
  await page.evaluate(([i, e]) => window.__player.play({ id: i, ext: e, video: true }), [id, ext]);
  try {
    await page.waitForFunction(() => {
      const log = window.__player._video.machine.transitions();
      return log.length && log[log.length - 1].to === "playing" && window.__player.state().position > 0.2;
    }, undefined, { timeout: MEDIA_TIMEOUT });
  } finally {
    note(`${ext} transitions: ${JSON.stringify(await page.evaluate(() => window.__player._video.machine.transitions().map((e) => `${e.from}>${e.to}:${e.input}`)))}`);
    note(`${ext} element error: ${await page.evaluate(() => { const e = window.__player.videoEl.error; return e ? e.code + " " + e.message : "none"; })}`);
  }
}

const sessionOf = (src) => (/\/playback\/[^/]+\/([^/]+)\//.exec(src) || [])[1];

test("video engine", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });

  await t.test("the MP4 plays direct and a seek stays in the element", async () => {
    await playFilm(page, ids.mp4, "mp4");
    const src = await page.evaluate(() => window.__player.videoEl.src);
    assert.match(src, /\/stream\//);
    await page.evaluate(() => window.__player.seek(10));
    await page.waitForFunction(() => window.__player.state().position >= 10);
    assert.equal(await page.evaluate(() => window.__player.videoEl.src), src);
    assert.equal(await page.evaluate(() => window.__player.state().mode), "video");
    await page.evaluate(() => window.__player.stop());
  });

  for (const engine of ["native", "hls.js"]) {
    await t.test(`the MKV plays as generated HLS (${engine}); a seek opens a new session`, async () => {
      const ctx = engine === "native" ? context : await browser.newContext({ serviceWorkers: "block" });
      const p = engine === "native" ? page : await ctx.newPage();
      if (engine !== "native") {
        await p.addInitScript(() => {
          const can = HTMLMediaElement.prototype.canPlayType;
          HTMLMediaElement.prototype.canPlayType = function (type) {
            return /mpegurl/i.test(String(type)) ? "" : can.call(this, type);
          };
        });
        await p.addInitScript(() => {
          window.__csp = [];
          document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
        });
        p.on("pageerror", (err) => note(`page error: ${err.message}`));
        p.setDefaultTimeout(MEDIA_TIMEOUT);
        await p.goto(`http://127.0.0.1:${server.port}/`);
        // The page has started (its own player made) once the shell is drawn.
        await p.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
      }
      await playFilm(p, ids.mkv, "mkv");
      const first = await p.evaluate(() => window.__player._video.plan.source);
      assert.match(first, /\/master\.m3u8/);
      const hasEngine = await p.evaluate(() => !!window.__player._video.hls);
      assert.equal(hasEngine, engine === "hls.js");
      if (engine === "hls.js") {
        const workers = await p.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name).filter((n) => /worker/.test(n)));
        assert.ok(workers.some((n) => n.endsWith("/vendor/hls.worker.js")), JSON.stringify(workers));
        assert.deepEqual(await p.evaluate(() => window.__csp), []);
      }

      await p.evaluate(() => window.__player.seek(12));
      await p.waitForFunction((old) => {
        const v = window.__player._video;
        return v.plan && v.plan.source !== old && window.__player.state().position > 12.2;
      }, first, { timeout: MEDIA_TIMEOUT });
      const { second, base, clock, position, bufferedStart, played } = await p.evaluate(() => {
        const v = window.__player._video;
        const el = window.__player.videoEl;
        let played = 0;
        for (let i = 0; i < el.played.length; i++) played += el.played.end(i) - el.played.start(i);
        return {
          second: v.plan.source,
          base: v.base,
          clock: el.currentTime,
          position: window.__player.state().position,
          bufferedStart: el.buffered.length ? el.buffered.start(0) : NaN,
          played,
        };
      });
      note(`${engine} after the seek: base ${base}, clock ${clock}, position ${position}, buffered from ${bufferedStart}, played ${played}`);
      assert.notEqual(sessionOf(second), sessionOf(first));
      assert.ok(base > 11 && base <= 12, `base ${base}`);
      assert.ok(Math.abs(position - (base + clock)) < 0.5, `position ${position}, base ${base}, clock ${clock}`);
      // The new session's stream starts at the target: its media begins near
      // the element's 0 and the position counts only the time played since.
      assert.ok(bufferedStart < 0.5, `buffered from ${bufferedStart}`);
      assert.ok(Math.abs(position - (12 + played)) < 1, `position ${position}, played ${played}`);
      const old = await p.evaluate(async (u) => (await fetch(u)).status, first);
      assert.equal(old, 404);
      await p.evaluate(() => window.__player.stop());
      if (engine !== "native") await ctx.close();
    });
  }

  await context.close();
});
