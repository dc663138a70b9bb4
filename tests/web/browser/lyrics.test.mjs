// The lyrics panel and the bloom in a real browser against a real orvaned:
// an album whose FLAC carries LRC lyrics (one line holding markup) in its
// LYRICS comment plays from its track row; the panel follows the position,
// shows the markup as text, closes on Escape and gives the focus back; a
// press on the seek bar moves the active line; the lyrics view draws no
// waveform of its own and asks for none, even where the agent's features
// carry one (the transport's seek bar draws the track's waveform); a track
// without lyrics shows "No lyrics found"; the bloom paints a 1920×1080
// canvas. No content-security violation happens. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, boxOf, cleanup, findOnPath, launchChromium, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, playerPage, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("lyrics-browser.log");

const ALBUM = "Sung Works";
const SUNG = "Sung Tone";
const BARE = "Bare Tone";
const LRC = ["[00:00.00]First line", "[00:02.00]<b>x</b>", "[00:04.00]Third line", "[00:20.00]Late line"].join("\n");

let dir;
let server;
let browser;
const ids = {};

function makeAlbum(root) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  if (!ffmpeg) throw new Error("ffmpeg not found on PATH");
  const folder = join(root, ALBUM);
  mkdirSync(folder, { recursive: true });
  const tracks = [
    { file: "01.flac", title: SUNG, lyrics: LRC },
    { file: "02.flac", title: BARE, lyrics: "" },
  ];
  tracks.forEach((t, i) => {
    execFileSync(ffmpeg, [
      "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", `sine=frequency=${330 + 110 * i}:sample_rate=44100:duration=30`,
      "-metadata", `title=${t.title}`, "-metadata", "artist=Lyric Singer",
      "-metadata", `album=${ALBUM}`, "-metadata", `track=${i + 1}`,
      ...(t.lyrics ? ["-metadata", `LYRICS=${t.lyrics}`] : []),
      "-c:a", "flac", join(folder, t.file),
    ]);
  });
}

// A waveform payload of 600 min/max pairs as Base64, 30 s long.
function waveformPayload() {
  const bytes = Buffer.alloc(600 * 4);
  for (let i = 0; i < 600; i++) {
    const a = Math.round(Math.abs(Math.sin(i / 20)) * 30000);
    bytes.writeInt16LE(-a, i * 4);
    bytes.writeInt16LE(a, i * 4 + 2);
  }
  return { available: true, format: "i16le:minmax", durationMs: 30000, data: bytes.toString("base64") };
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-lyrics-");
  const media = join(dir, "media");
  makeAlbum(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 1);
  const byTitle = await waitForTracks(server, [SUNG, BARE]);
  ids.sung = byTitle.get(SUNG);
  ids.bare = byTitle.get(BARE);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("a track's detail carries its stored lyrics; a track without has none", async () => {
  const sung = await waitUntil("the stored lyrics", async () => {
    const d = await server.must("GET", `/api/entities/${ids.sung}`);
    return d.lyrics ? d : null;
  });
  assert.equal(sung.lyrics.provider, "embedded");
  assert.equal(sung.lyrics.plainText, LRC);
  assert.equal(sung.lyrics.lrcText, "");
  assert.equal(sung.lyrics.offsetMs, 0);
  const bare = await server.must("GET", `/api/entities/${ids.bare}`);
  assert.equal("lyrics" in bare, false);
});

test("lyrics panel, seek bar and bloom", async (t) => {
  const { page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });
  let featureAsks = 0;
  await page.route(/\/api\/agent\/features\//, (route) => {
    // Feature reads other than the transport's analysis summary.
    if (!new URL(route.request().url()).searchParams.has("summary")) featureAsks++;
    return route.fulfill({ json: { id: ids.sung, features: { waveform: waveformPayload() } } });
  });
  // This build has no agent service: the answer above stands in for it, so
  // the health answer names it and the page, loaded again, asks for it.
  await page.route("**/api/health", async (route) => {
    const answer = await route.fetch();
    await route.fulfill({ response: answer, json: { ...(await answer.json()), services: ["agent"] } });
  });
  await page.reload();
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  await page.evaluate(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });

  // The bar's right-hand section and seek bar, where the transport in use
  // has none of its own.
  const ensureBar = () => page.evaluate(() => {
    const root = document.getElementById("transport");
    if (!root.querySelector(".t-right")) root.appendChild(Object.assign(document.createElement("div"), { className: "t-right" }));
    if (!root.querySelector(".t-bar")) {
      const bar = Object.assign(document.createElement("div"), { className: "t-bar" });
      bar.style.cssText = "width:600px;height:40px";
      root.appendChild(bar);
    }
  });
  const playRow = async (id) => {
    await page.click(`.track-row[data-track="${id}"] .tnum`);
    await ensureBar();
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.2));
  };

  await t.test("the lyrics follow the position and the markup line is text", async () => {
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${ALBUM}"]`);
    await page.waitForSelector(`.track-row[data-track="${ids.sung}"]`);
    await playRow(ids.sung);
    await page.waitForSelector("#transport .t-right .lyrics-toggle.has-lyrics:not([hidden])");
    await page.click("#transport .lyrics-toggle");
    await page.waitForSelector(".lyrics-panel-overlay .lyrics-panel-list.timed .lyrics-line");
    const panel = await page.evaluate(() => ({
      lines: [...document.querySelectorAll(".lyrics-panel-list .lyrics-line")].map((r) => [r.dataset.index, r.textContent]),
      sub: document.querySelector(".lyrics-panel-sub").textContent,
      markup: document.querySelectorAll(".lyrics-panel b").length,
      pressed: document.querySelector(".lyrics-toggle").getAttribute("aria-pressed"),
      focus: document.activeElement.className,
    }));
    assert.deepEqual(panel.lines, [["0", "First line"], ["1", "<b>x</b>"], ["2", "Third line"], ["3", "Late line"]]);
    assert.equal(panel.sub, `${SUNG} · Lyric Singer`);
    assert.equal(panel.markup, 0);
    assert.equal(panel.pressed, "true");
    assert.equal(panel.focus, "lyrics-panel-close");
    await page.waitForSelector('.lyrics-line.active[data-index="1"]');
    await page.waitForSelector('.lyrics-line.active[data-index="2"]');
    assert.equal(await page.locator(".lyrics-line.active").count(), 1);
    await shot(page, "lyrics-01-panel");
  });

  await t.test("Escape closes the panel and returns the focus", async () => {
    await page.keyboard.press("Escape");
    await page.waitForSelector(".lyrics-panel-overlay", { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("lyrics-toggle")), true);
    assert.equal(await page.evaluate(() => document.querySelector(".lyrics-toggle").getAttribute("aria-pressed")), "false");
  });

  await t.test("a press on the seek bar seeks; the lyrics view draws and asks no waveform", async () => {
    const box = await boxOf(page.locator("#transport .t-bar"), "the seek bar");
    await page.mouse.click(box.x + box.width * 0.7, box.y + box.height / 2);
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime >= 20.5 && e.currentTime < 25));
    await page.click("#transport .lyrics-toggle");
    await page.waitForSelector('.lyrics-line.active[data-index="3"]');
    await shot(page, "lyrics-02-waveform-seek");
    await page.click(".lyrics-panel-overlay", { position: { x: 5, y: 5 } });
    await page.waitForSelector(".lyrics-panel-overlay", { state: "detached" });
    assert.equal(featureAsks, 0, "the lyrics view asks the features for no waveform");
    assert.equal(await page.locator(".waveform-canvas").count(), 0);
  });

  await t.test("a track without lyrics shows \"No lyrics found\"", async () => {
    await playRow(ids.bare);
    await page.waitForFunction(() => {
      const b = document.querySelector(".lyrics-toggle");
      return b && !b.classList.contains("loading") && !b.classList.contains("has-lyrics");
    });
    await page.click("#transport .lyrics-toggle");
    await page.waitForSelector(".lyrics-panel-list .lyrics-state");
    assert.equal(await page.textContent(".lyrics-panel-list .lyrics-state"), "No lyrics found");
    await page.click(".lyrics-panel-close");
    await page.waitForSelector(".lyrics-panel-overlay", { state: "detached" });
  });

  await t.test("the bloom paints a full-size canvas from an analyser", async () => {
    const lit = await page.evaluate(async () => {
      const { Visualizer } = await import("/player/visualizer.js");
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 2048;
      analyser.smoothingTimeConstant = 0.82;
      osc.connect(analyser);
      osc.start();
      await ctx.resume();
      const canvas = document.createElement("canvas");
      canvas.style.cssText = "position:fixed;left:0;top:0;width:1920px;height:1080px;z-index:5000;background:#000";
      document.body.appendChild(canvas);
      const v = new Visualizer(analyser);
      v.attach(canvas, "bloom");
      const count = () => {
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let n = 0;
        for (let i = 3; i < data.length; i += 64) if (data[i] > 0) n++;
        return n;
      };
      let n = 0;
      for (let frames = 0; frames < 600 && n < 1000; frames++) {
        await new Promise((r) => requestAnimationFrame(r));
        n = count();
      }
      window.__bloom = { v, canvas, osc, ctx };
      return { n, width: canvas.width };
    });
    assert.ok(lit.n >= 1000, `the bloom lit ${lit.n} sampled pixels`);
    assert.ok(lit.width >= 1920);
    await shot(page, "lyrics-03-bloom");
    await page.evaluate(() => {
      const b = window.__bloom;
      b.v.detach(b.canvas);
      b.canvas.remove();
      b.osc.stop();
      return b.ctx.close();
    });
  });

  await t.test("a second player on the page leaves the bar's controls where they are", async () => {
    const counts = await page.evaluate(async () => {
      const { Player } = await import("/player/player.js");
      window.__second = new Player();
      const root = document.getElementById("transport");
      // A change in the bar wakes both players' page observers.
      root.appendChild(document.createElement("i")).remove();
      await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => requestAnimationFrame(r));
      return { buttons: root.querySelectorAll(".lyrics-toggle").length };
    });
    assert.deepEqual(counts, { buttons: 1 });
  });

  await t.test("no content-security violation", async () => {
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });
});
