// A ninety-second raw-video film played as generated HLS, on the desktop and
// on a phone, in Chromium's own HLS player and through hls.js: it starts at
// its beginning, asks for every segment in turn and plays through to its
// end, and a seek to 1:15 plays from there to the end. The element runs at
// 16 times real speed on a small, sparse clip so that ffmpeg keeps far
// ahead; every wait is on the element's and the player's own events. A
// film whose video is copied into HLS, whose playlist grows as it is
// written, plays from its start to its end through hls.js also where the
// browser plays HLS itself.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, makeFilm, newPlayer, scanFilms } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note } = artifacts("hls-film-browser.log");

const SECONDS = 90;
const SEEK = 75;
const SEGMENT = 4;
const RATE = 16;
const SIZES = [
  { name: "desktop", options: { viewport: { width: 1366, height: 768 } } },
  { name: "phone", options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true } },
];

let dir;
let server;
let browser;
let filmId;
let copiedId;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-hls-film-");
  const media = join(dir, "films");
  makeFilm(join(media, "Long Film (2005)", "Long Film (2005).mkv"), {
    seconds: SECONDS, video: ["rawvideo", "-pix_fmt", "yuv420p"], audio: ["aac"], size: "160x90", rate: 5,
  });
  makeFilm(join(media, "Copied Film (2006)", "Copied Film (2006).mkv"), {
    seconds: SECONDS, video: ["libx264", "-pix_fmt", "yuv420p", "-g", "20"], audio: ["aac"], size: "160x90", rate: 5,
  });
  server = new Orvaned(binary, dir);
  await server.start();
  const found = await scanFilms(server, media, ["Long", "Copied"]);
  filmId = found.Long;
  copiedId = found.Copied;
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// A page of the client in a context of the given size, without a service
// worker (the test must see the playback requests); for hls.js the element
// denies playing HLS itself. Answers the page and the playback requests it
// makes, as { session, asset } in order.
async function filmPage(size, engine) {
  const context = await browser.newContext({ ...size.options, serviceWorkers: "block" });
  const page = await context.newPage();
  page.setDefaultTimeout(MEDIA_TIMEOUT);
  if (engine === "hls.js") {
    await page.addInitScript(() => {
      const can = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return /mpegurl/i.test(String(type)) ? "" : can.call(this, type);
      };
    });
  }
  const asked = [];
  page.on("request", (r) => {
    const m = /\/playback\/[^/]+\/([^/]+)\/([^/?]+)/.exec(r.url());
    if (m) asked.push({ session: m[1], asset: m[2] });
  });
  page.on("response", (r) => {
    if (r.status() >= 400) note(`${size.name} ${engine}: answer ${r.status()} ${r.request().method()} ${r.url()}`);
  });
  page.on("pageerror", (err) => note(`${size.name} ${engine}: page error: ${err.message}`));
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  return { context, page, asked };
}

// Plays the film from its start until the video machine plays it, then
// runs the element fast and records the highest position and the player's
// end.
async function startFilm(page, id = filmId) {
  await newPlayer(page);
  await page.evaluate((i) => window.__player.play({ id: i, ext: "mkv", video: true }), id);
  await page.waitForFunction(() => {
    const log = window.__player._video.machine.transitions();
    return log.length && log[log.length - 1].to === "playing" && window.__player.state().position > 0.2;
  });
  await page.evaluate((rate) => {
    const player = window.__player;
    const el = player.videoEl;
    window.__film = { highest: 0, first: player.state().position, ended: false };
    el.defaultPlaybackRate = rate;
    el.playbackRate = rate;
    el.addEventListener("timeupdate", () => {
      window.__film.highest = Math.max(window.__film.highest, player.state().position);
    });
    player.addEventListener("ended", () => {
      window.__film.ended = true;
    });
  }, RATE);
}

// Waits for the player's end; answers what the page saw.
async function untilEnded(page, label) {
  try {
    await page.waitForFunction(() => window.__film.ended);
  } finally {
    note(`${label}: ${JSON.stringify(await page.evaluate(() => ({
      film: window.__film,
      state: window.__player.state(),
      clock: window.__player.videoEl.currentTime,
      duration: window.__player.videoEl.duration,
      error: window.__player.videoEl.error && window.__player.videoEl.error.message,
      transitions: window.__player._video.machine.transitions().map((e) => `${e.from}>${e.to}:${e.input}`),
    })))}`);
  }
  return page.evaluate(() => window.__film);
}

const segmentsOf = (asked, session) =>
  asked.filter((a) => a.session === session && /^seg-\d+\.m4s$/.test(a.asset)).map((a) => Number(/\d+/.exec(a.asset)[0]));

const sessionNow = (page) => page.evaluate(() => (/\/playback\/[^/]+\/([^/]+)\//.exec(window.__player._video.plan.source) || [])[1]);

for (const size of SIZES) {
  for (const engine of ["native", "hls.js"]) {
    test(`the film as generated HLS on the ${size.name} (${engine})`, async (t) => {
      const { context, page, asked } = await filmPage(size, engine);
      try {
        await t.test("plays from its start through every segment to its end", async () => {
          await startFilm(page);
          assert.equal(await page.evaluate(() => !!window.__player._video.hls), engine === "hls.js");
          const session = await sessionNow(page);
          const film = await untilEnded(page, `${size.name} ${engine} from the start`);
          const segments = segmentsOf(asked, session);
          note(`${size.name} ${engine} segments asked: ${segments.join(" ")}`);
          assert.ok(film.first < 2, `started at ${film.first}`);
          assert.ok(film.highest > SECONDS - 1.5, `ended at ${film.highest}`);
          assert.equal(segments[0], 0);
          const count = Math.ceil(SECONDS / SEGMENT);
          assert.deepEqual([...new Set(segments)].sort((a, b) => a - b), [...Array(count).keys()]);
          await page.evaluate(() => window.__player.stop());
        });

        await t.test("a seek to 1:15 plays from there to the end", async () => {
          await startFilm(page);
          const first = await sessionNow(page);
          await page.evaluate((at) => window.__player.seek(at), SEEK);
          await page.waitForFunction(({ old, at }) => {
            const v = window.__player._video;
            const s = /\/playback\/[^/]+\/([^/]+)\//.exec(v.plan.source);
            return s && s[1] !== old && window.__player.state().position > at + 0.2;
          }, { old: first, at: SEEK });
          const at = await page.evaluate(() => ({ base: window.__player._video.base, position: window.__player.state().position }));
          assert.ok(at.base > SEEK - 1 && at.base <= SEEK, `base ${at.base}`);
          await page.evaluate(() => {
            window.__film.highest = 0;
          });
          const film = await untilEnded(page, `${size.name} ${engine} after the seek`);
          assert.ok(film.highest > SECONDS - 1.5, `ended at ${film.highest}`);
          const second = await sessionNow(page);
          const segments = segmentsOf(asked, second);
          note(`${size.name} ${engine} segments after the seek: ${segments.join(" ")}`);
          assert.equal(segments[0], 0);
          await page.evaluate(() => window.__player.stop());
        });
      } finally {
        await context.close();
      }
    });
  }
}

test("a copied film's growing playlist plays from its start to its end through hls.js", async () => {
  const { context, page, asked } = await filmPage(SIZES[0], "native");
  try {
    await startFilm(page, copiedId);
    assert.equal(await page.evaluate(() => window.__player._video.plan.decision), "direct_stream");
    assert.equal(await page.evaluate(() => !!window.__player._video.hls), true);
    const session = await sessionNow(page);
    const film = await untilEnded(page, "the copied film");
    const segments = segmentsOf(asked, session);
    note(`copied film segments asked: ${segments.join(" ")}`);
    assert.ok(film.first < 2, `started at ${film.first}`);
    assert.ok(film.highest > SECONDS - 1.5, `ended at ${film.highest}`);
    assert.equal(segments[0], 0);
    await page.evaluate(() => window.__player.stop());
  } finally {
    await context.close();
  }
});
