// Tracker modules in a real browser against a real orvaned: a small module
// made by the test is decoded by the vendored libopenmpt, heard through the
// Web Audio chain (the analyser sees it) and ends exactly once, through the
// worklet processor on the console origin and through buffer sources on a
// paired plain-HTTP host, where the page has no audio worklet; a VGM log has
// no decoder in the page and fails before any request; nothing breaks the
// page's content-security policy. Both files are scanned from the library
// like any other music and streamed by the server; from the app, the module
// plays from its album page, ends and the queue moves on past the log.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { makeModule, makeVgmHeader, writeFixture } from "../chip-fixtures.mjs";
import { Orvaned, cleanup, launchChromium, makeClips, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, RECORDER, artifacts, newPlayer, playerPage, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note } = artifacts("chip-browser.log");
const UI_TIMEOUT = 30_000;
// 16 rows at speed 6 and 125 BPM: 1.92 s.
const MODULE_SECONDS = 1.92;

let dir;
let server;
let browser;
let modId;
let vgmId;
let mp3Id;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-chip-");
  const media = join(dir, "media");
  makeClips(media, [{ dir: "Quiet Fields", file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: "Quiet Fields", track: 1 }]);
  writeFixture(join(media, "Chip Artist", "Chip Album", "square.mod"), makeModule({ title: "Square Dance", rows: 16 }));
  writeFixture(join(media, "Chip Artist", "Log Album", "log.vgm"), makeVgmHeader());
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 3);
  const byExt = await waitUntil("the scanned chip tracks", async () => {
    const list = await server.must("GET", "/api/entities?type=music.track&limit=50");
    const m = new Map(list.map((e) => [e.attrs && e.attrs.ext, e.id]));
    return m.has("mod") && m.has("vgm") && m.has("mp3") ? m : null;
  });
  modId = byExt.get("mod");
  vgmId = byExt.get("vgm");
  mp3Id = byExt.get("mp3");
  browser = await launchChromium(server.port, [
    ...AUDIO_FLAGS,
    "--host-resolver-rules=MAP orvane.test 127.0.0.1, MAP plain.test 127.0.0.1",
  ]);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// A page of the client at origin with the recorder, a log of policy
// violations (window.__csp) and the stream requests it made.
async function chipPage(origin, { pair = false } = {}) {
  const context = await browser.newContext({ serviceWorkers: "block" });
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  await page.addInitScript(RECORDER);
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  const streams = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith("/stream/")) streams.push(path);
  });
  await page.goto(origin + "/");
  if (pair) {
    await page.waitForSelector("#pair-gate input.pair-code");
    const { code } = await server.must("POST", "/api/pair", { label: "chip test" });
    await page.fill("#pair-gate input.pair-code", code);
    await page.click("#pair-gate button.primary");
    await page.waitForFunction(() => !document.querySelector("#pair-gate"));
  }
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  await newPlayer(page);
  return { context, page, streams };
}

// Waits until the audio context's clock has moved on by seconds.
async function audioClockPasses(page, seconds) {
  const from = await page.evaluate(() => window.__player.ctx.currentTime);
  await page.waitForFunction((until) => window.__player.ctx.currentTime >= until, from + seconds);
}

// Plays the module to its end: answers what was seen on the way.
async function playModuleToEnd(page, id) {
  await page.evaluate((track) => {
    window.__peak = 0;
    window.__player.play(track).catch((err) => window.__events.push({ type: "rejected", detail: String(err && err.message) }));
  }, { id, title: "Square Dance", ext: "mod" });
  await page.waitForFunction(() => window.__player.state().playing && window.__player.state().position > 0.2);
  const during = await page.evaluate(() => ({
    state: window.__player.state(),
    sink: window.__player._chip.sink && window.__player._chip.sink.constructor.name,
    contextRunning: window.__player.ctx.state,
  }));
  // The analyser after the chain hears the square wave.
  await page.waitForFunction(() => {
    const a = window.__player.getAnalyser();
    const data = new Float32Array(a.fftSize);
    a.getFloatTimeDomainData(data);
    window.__peak = Math.max(window.__peak, ...data.map(Math.abs));
    return window.__peak > 0.05;
  }, null, { polling: 20 });
  await page.waitForFunction(() => window.__events.some((e) => e.type === "ended"));
  const afterEnd = await page.evaluate(() => ({ state: window.__player.state(), events: window.__events }));
  return { during, afterEnd };
}

test("tracker modules play in the page", async (t) => {
  const { context, page, streams } = await chipPage(`http://127.0.0.1:${server.port}`);

  await t.test("a module plays through the worklet processor and ends once", async () => {
    const { during, afterEnd } = await playModuleToEnd(page, modId);
    assert.equal(during.sink, "WorkletSink");
    assert.equal(during.state.mode, "chip");
    assert.ok(Math.abs(during.state.duration - MODULE_SECONDS) < 0.05, `duration ${during.state.duration}`);
    assert.ok(during.state.position <= during.state.duration + 0.01);
    assert.equal(afterEnd.events.filter((e) => e.type === "ended").length, 1);
    assert.deepEqual(afterEnd.events.filter((e) => e.type === "error" || e.type === "rejected"), []);
    assert.equal(afterEnd.state.playing, false);
    assert.deepEqual(streams, [`/stream/${modId}`]);
    // Nothing else ends later.
    await audioClockPasses(page, 0.3);
    assert.equal(await page.evaluate(() => window.__events.filter((e) => e.type === "ended").length), 1);
  });

  await t.test("pausing holds the position and resuming plays on", async () => {
    await page.evaluate(() => { window.__events.length = 0; });
    await page.evaluate((id) => window.__player.play({ id, title: "Square Dance", ext: "mod" }), modId);
    await page.waitForFunction(() => window.__player.state().position > 0.3);
    await page.evaluate(() => window.__player.pause());
    const held = await page.evaluate(() => window.__player.state());
    assert.equal(held.playing, false);
    await audioClockPasses(page, 0.4);
    const still = await page.evaluate(() => window.__player.state().position);
    assert.ok(Math.abs(still - held.position) < 0.1, `${still} against ${held.position}`);
    await page.evaluate(() => window.__player.toggle());
    await page.waitForFunction(() => window.__events.some((e) => e.type === "ended"));
  });

  await t.test("a VGM log has no decoder and makes no request", async () => {
    await page.evaluate(() => { window.__events.length = 0; });
    await page.evaluate((id) => window.__player.play({ id, title: "Log", ext: "vgm" }), vgmId);
    const errors = await page.evaluate(() => window.__events.filter((e) => e.type === "error").map((e) => e.detail));
    assert.deepEqual(errors, [{ message: "No browser decoder bundled for .vgm.", trackId: vgmId }]);
    assert.ok(!streams.includes(`/stream/${vgmId}`));
    assert.equal(await page.evaluate(() => window.__player.state().playing), false);
  });

  await t.test("the page's policy is kept", async () => {
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    const res = await page.evaluate(async () => {
      const r = await fetch("/vendor/licenses/libopenmpt.txt");
      return { status: r.status, text: await r.text() };
    });
    assert.equal(res.status, 200);
    assert.match(res.text, /OpenMPT/);
  });
  await context.close();

  await t.test("a paired plain-HTTP host plays it through buffer sources", async () => {
    const plain = await chipPage(`http://plain.test:${server.port}`, { pair: true });
    assert.equal(await plain.page.evaluate(() => window.isSecureContext), false);
    const { during, afterEnd } = await playModuleToEnd(plain.page, modId);
    assert.equal(during.sink, "BufferSink");
    assert.equal(afterEnd.events.filter((e) => e.type === "ended").length, 1);
    assert.deepEqual(afterEnd.events.filter((e) => e.type === "error" || e.type === "rejected"), []);
    assert.deepEqual(await plain.page.evaluate(() => window.__csp), []);
    await plain.context.close();
  });
});

test("from the app, the scanned module plays from its album, ends and the queue moves on past the log", async () => {
  const { context, page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });
  const streams = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith("/stream/")) streams.push(path);
  });
  const openAlbum = async (title, trackId) => {
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${title}"]`);
    await page.waitForSelector(`.track-row[data-track="${trackId}"]`);
  };
  const addToQueue = async (trackId) => {
    await page.click(`.track-row[data-track="${trackId}"] summary[aria-label="More track actions"]`);
    await page.click(`.controller-menu-action:text-is("Add to queue")`);
  };
  await openAlbum("Chip Album", modId);
  await page.click(`.track-row[data-track="${modId}"] .tnum`);
  await page.waitForSelector(`.track-row.playing[data-track="${modId}"]`);
  await openAlbum("Log Album", vgmId);
  await addToQueue(vgmId);
  await openAlbum("Quiet Fields", mp3Id);
  await addToQueue(mp3Id);
  // The module ends, the log has no decoder and is passed over, the song plays.
  await page.waitForFunction(() => document.querySelector("#transport .transport-title")?.textContent === "Morning Light", null, { timeout: MEDIA_TIMEOUT });
  await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.2));
  assert.deepEqual(streams.filter((p) => p !== `/stream/${mp3Id}`), [`/stream/${modId}`]);
  await page.click("#transport .transport-stop");
  await context.close();
});
