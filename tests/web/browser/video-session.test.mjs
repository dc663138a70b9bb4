// The transport's video session in a real browser against a real orvaned,
// on ffmpeg-made films: an H.264/AAC MP4 with a sidecar .srt and a French
// second audio stream, and an MPEG-2 MKV with an embedded subrip track.
// Subtitle cues show at their time as plain text, an offset shifts them,
// and choosing the French stream restarts playback and is remembered for
// that film only, never in the global preferences.
// Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, playerPage, scanFilms } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("video-session-browser.log");

let dir;
let server;
let browser;
const ids = {};

const SIDECAR = "1\n00:00:02,000 --> 00:00:09,000\n<b>Bold</b> sidecar &amp; more\n";
const EMBEDDED = "1\n00:00:00,500 --> 00:00:15,000\nA <b>bold</b> move\n";

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args]);
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-video-session-");
  const media = join(dir, "films");
  const gamma = join(media, "Gamma Film (2003)");
  const delta = join(media, "Delta Film (2004)");
  mkdirSync(gamma, { recursive: true });
  mkdirSync(delta, { recursive: true });
  const picture = ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"];
  ffmpeg([...picture, "-f", "lavfi", "-i", "sine=frequency=440", "-f", "lavfi", "-i", "sine=frequency=660", "-t", "20",
    "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
    "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fre", join(gamma, "Gamma Film (2003).mp4")]);
  writeFileSync(join(gamma, "Gamma Film (2003).en.srt"), SIDECAR);
  const srt = join(dir, "embedded.srt");
  writeFileSync(srt, EMBEDDED);
  ffmpeg([...picture, "-f", "lavfi", "-i", "sine=frequency=440", "-i", srt, "-t", "20",
    "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v", "mpeg2video", "-c:a", "aac", "-c:s", "srt",
    "-metadata:s:s:0", "language=eng", join(delta, "Delta Film (2004).mkv")]);

  server = new Orvaned(binary, dir);
  await server.start();
  const found = await scanFilms(server, media, ["Gamma", "Delta"]);
  ids.mp4 = found.Gamma;
  ids.mkv = found.Delta;
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const rowControl = (name) => `xpath=//li[contains(@class,"ps-row")][.//span[@class="ps-name" and text()="${name}"]]//div[@class="ps-control"]/*[1]`;

// A transport of the page's own modules as window.__t, its video shown in
// a stage of this test with a subtitle overlay (unless the transport
// brings its own).
async function newTransport(page) {
  await page.evaluate(async () => {
    const { Transport } = await import("/player/transport.js");
    const { Player } = await import("/player/player.js");
    const root = document.createElement("div");
    root.className = "test-transport";
    document.body.appendChild(root);
    const t = new Transport({ root, player: new Player() });
    window.__t = t;
    const stage = document.createElement("div");
    stage.className = "test-stage";
    stage.style.cssText = "position:fixed;left:0;top:0;width:640px;height:360px;background:#000;z-index:50";
    document.body.appendChild(stage);
    window.__stage = stage;
  });
}

// Plays a film through the test's transport the way the transport starts a
// video: the session first, then the queue; waits until it plays.
async function playFilm(page, id, ext) {
  await page.evaluate(async ([i, e]) => {
    const t = window.__t;
    const track = { id: i, title: e, ext: e, video: true };
    await t.videoSession.start(track);
    t.playTrack(track);
    const v = t.player.videoEl;
    v.style.cssText = "width:100%;height:100%";
    // The stage's element hooks: time updates redraw, seeks and metadata
    // redraw forced.
    window.__bound = window.__bound || new WeakSet();
    if (!window.__bound.has(v)) {
      window.__bound.add(v);
      v.addEventListener("timeupdate", () => t.videoSession.redraw(false));
      for (const type of ["seeked", "loadedmetadata"]) v.addEventListener(type, () => t.videoSession.redraw(true));
    }
    if (v.parentNode !== window.__stage) window.__stage.appendChild(v);
    if (!t.videoSession.overlay) {
      const overlay = document.createElement("div");
      overlay.className = "video-subtitle-overlay";
      window.__stage.appendChild(overlay);
      t.videoSession.attachOverlay(overlay);
    }
  }, [id, ext]);
  await page.waitForFunction(() => window.__t.player.mode === "video" && !window.__t.player.videoEl.paused && window.__t.player.state().position > 0.3);
}

const cueText = (page) => page.evaluate(() => {
  const o = window.__t.videoSession.overlay;
  const cue = o && o.querySelector(".video-subtitle-cue");
  return cue && !cue.hidden ? cue.textContent : "";
});

// Pauses, seeks and waits until the position and the overlay are there.
async function at(page, seconds, want) {
  await page.evaluate((s) => window.__t.player.seek(s), seconds);
  await page.waitForFunction(([s, w]) => {
    const t = window.__t;
    const o = t.videoSession.overlay;
    const cue = o && o.querySelector(".video-subtitle-cue");
    const shown = cue && !cue.hidden ? cue.textContent : "";
    return Math.abs(t.player.state().position - s) < 0.3 && shown === w;
  }, [seconds, want]);
}

async function choose(page, row, labelPart) {
  const value = await page.evaluate(([r, part]) => {
    const xp = `//li[contains(@class,"ps-row")][.//span[@class="ps-name" and text()="${r}"]]//select`;
    const select = document.evaluate(xp, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
    const option = select && [...select.options].find((o) => o.textContent.includes(part));
    return option ? option.value : null;
  }, [row, labelPart]);
  assert.ok(value !== null, `${row}: an option with "${labelPart}"`);
  await page.selectOption(rowControl(row), value);
  return value;
}

async function openSettings(page) {
  await page.evaluate(() => window.__t.showPlaybackSettings());
  await page.waitForSelector("#playback-settings [role=dialog]");
  await page.waitForFunction(() => {
    const s = window.__t.videoSession;
    return s.tracks.loaded && !s.tracks.loading;
  });
  note(`tracks: ${JSON.stringify(await page.evaluate(() => window.__t.videoSession.tracks))}`);
}

const closeSettings = (page) => page.evaluate(() => window.__t._settings && window.__t._settings.close());

const storedJSON = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) || "null"), key);

test("the video session", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });
  page.on("request", (r) => { if (/subtitles/.test(r.url())) note(`request ${r.url()}`); });
  page.on("response", (r) => { if (r.status() >= 400) note(`answer ${r.status()}: ${r.request().method()} ${r.url()}`); });
  // The generated streams play through hls.js, as on browsers without
  // native HLS.
  await page.addInitScript(() => {
    const can = HTMLMediaElement.prototype.canPlayType;
    HTMLMediaElement.prototype.canPlayType = function (type) {
      return /mpegurl/i.test(String(type)) ? "" : can.call(this, type);
    };
  });
  await page.reload();
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  await page.evaluate(() => localStorage.removeItem("quorvex.videoItemStreamPrefs"));
  await newTransport(page);

  try {
    await t.test("the sidecar cue shows at its time as text, and an offset shifts it", async () => {
      await playFilm(page, ids.mp4, "mp4");
      await openSettings(page);
      await choose(page, "SUBTITLES", "Sidecar");
      await closeSettings(page);
      const shownAt = await page.waitForFunction(() => {
        const o = window.__t.videoSession.overlay;
        const cue = o && o.querySelector(".video-subtitle-cue");
        return cue && !cue.hidden && cue.textContent ? window.__t.player.state().position : false;
      });
      const position = await shownAt.jsonValue();
      assert.ok(position >= 2 && position < 9, `shown at ${position}`);
      assert.equal(await cueText(page), "Bold sidecar & more");
      assert.equal(await page.evaluate(() => window.__t.videoSession.overlay.querySelectorAll("b, i, *:not(.video-subtitle-cue)").length), 0);
      await shot(page, "video-session-01-sidecar-cue");

      await page.evaluate(() => window.__t.player.pause());
      await at(page, 1, "");
      await at(page, 3, "Bold sidecar & more");
      await at(page, 9.5, "");
      await openSettings(page);
      await page.evaluate(() => {
        const xp = '//li[contains(@class,"ps-row")][.//span[@class="ps-name" and text()="SUBTITLE OFFSET"]]//input';
        const input = document.evaluate(xp, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
        input.value = "1";
        input.dispatchEvent(new Event("input", { bubbles: true }));
        input.dispatchEvent(new Event("change", { bubbles: true }));
      });
      assert.equal(await page.textContent(`xpath=//li[contains(@class,"ps-row")][.//span[text()="SUBTITLE OFFSET"]]//output`), "+1.0s");
      await closeSettings(page);
      await at(page, 9.5, "Bold sidecar & more");
      await at(page, 2.5, "");
      await page.evaluate(() => window.__t.player.toggle());
    });

    await t.test("choosing the French stream restarts playback and is remembered for that film only", async () => {
      const before = await page.evaluate(() => window.__t.player.activePlan && window.__t.player.activePlan.playSessionId);
      await openSettings(page);
      const value = await choose(page, "AUDIO STREAM", "FRE");
      // The switch is remembered once the new stream has started.
      await page.waitForFunction((id) => {
        const items = JSON.parse(localStorage.getItem("quorvex.videoItemStreamPrefs") || "{}");
        return items[id] && items[id].audio.value === window.__t.player.videoPrefs.audio && items[id].audio.value !== "";
      }, ids.mp4, { timeout: MEDIA_TIMEOUT });
      await page.waitForFunction((old) => {
        const p = window.__t.player;
        const plan = p.activePlan;
        return plan && plan.playSessionId !== old && plan.selection && String(plan.selection.audioStreamIndex) === String(p.videoPrefs.audio)
          && !p.videoEl.paused && p.state().position > 0.3;
      }, before, { timeout: MEDIA_TIMEOUT });
      assert.equal(await page.evaluate(() => window.__t.player.videoPrefs.audio), value);
      assert.equal(await page.inputValue(rowControl("AUDIO STREAM")), value);
      await shot(page, "video-session-02-settings");
      const findings = await seriousAxeFindings(page);
      assert.deepEqual(findings, [], JSON.stringify(findings, null, 2));
      await closeSettings(page);

      const items = await storedJSON(page, "quorvex.videoItemStreamPrefs");
      assert.equal(items[ids.mp4].audio.value, value);
      assert.equal(items[ids.mp4].audio.language, "fre");
      assert.equal(items[ids.mkv], undefined);
      const global = await storedJSON(page, "quorvex.videoPlaybackPrefs");
      assert.deepEqual([global.audio, global.subtitles, global.subtitleStreamIndex, global.subtitleOffset], ["", "off", null, 1]);
    });

    await t.test("the MKV's embedded subrip cue shows as text, with the other film's stream choice left behind", async () => {
      await playFilm(page, ids.mkv, "mkv");
      assert.equal(await page.evaluate(() => window.__t.player.videoPrefs.audio), "");
      assert.match(await page.evaluate(() => window.__t.player.activePlan.url), /\.m3u8/);
      await openSettings(page);
      await choose(page, "SUBTITLES", "SUBRIP");
      await closeSettings(page);
      await page.waitForFunction(() => {
        const o = window.__t.videoSession.overlay;
        const cue = o && o.querySelector(".video-subtitle-cue");
        return cue && !cue.hidden && cue.textContent === "A bold move";
      }, undefined, { timeout: MEDIA_TIMEOUT });
      assert.equal(await page.evaluate(() => window.__t.videoSession.overlay.querySelectorAll("b, *:not(.video-subtitle-cue)").length), 0);
      await shot(page, "video-session-03-embedded-cue");
      assert.equal((await storedJSON(page, "quorvex.videoItemStreamPrefs"))[ids.mkv].audio.value, "");

      await playFilm(page, ids.mp4, "mp4");
      const replay = await page.evaluate(() => {
        const p = window.__t.player;
        return { audio: p.videoPrefs.audio, selected: p.activePlan && p.activePlan.selection && p.activePlan.selection.audioStreamIndex };
      });
      assert.equal(String(replay.audio), String(replay.selected));
      assert.equal(replay.audio, (await storedJSON(page, "quorvex.videoItemStreamPrefs"))[ids.mp4].audio.value);
      await page.evaluate(() => window.__t.stop());
    });
  } finally {
    await context.close();
  }
});
