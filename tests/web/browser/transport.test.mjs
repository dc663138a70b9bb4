// The transport bar in a real browser against a real orvaned, with the
// browser's audio output faked: an album opened and played as a user would,
// pause, seek by pointer and keys, ±30 s, mute and stop; the queue (add,
// play next, a queue row plays); the full-screen overlay; play events as the server receives them;
// a renamed library folder that gives the unreachable notice once; and no
// content-security violation. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { Orvaned, boxOf, cleanup, findOnPath, launchChromium, makePlaybackFixtures, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, playerPage, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("transport-browser.log");
const MOVING = ["Wander One", "Wander Two"];

let dir;
let media;
let server;
let browser;
let fixtures;
let ids;

function makeAlbum(folder, album, titles) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  const d = join(media, folder);
  execFileSync("mkdir", ["-p", d]);
  titles.forEach((title, i) => {
    const file = join(d, `0${i + 1}.flac`);
    execFileSync(ffmpeg, [
      "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=${300 + 40 * i}:duration=20`,
      "-metadata", `title=${title}`, "-metadata", "artist=Test Crew", "-metadata", `album=${album}`,
      "-metadata", `track=${i + 1}`, "-c:a", "flac", file,
    ]);
  });
}

// Three FLACs whose valid header is followed by noise where the frames should
// be: the page cannot play any of them.
const BROKEN = ["Broken One", "Broken Two", "Broken Three"];
function breakAfterHeader(file, seed) {
  const data = readFileSync(file);
  let at = 4;
  for (;;) {
    const last = data[at] & 0x80;
    at += 4 + data.readUIntBE(at + 1, 3);
    if (last) break;
  }
  let x = seed * 2654435761 >>> 0;
  for (let i = at; i < data.length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    data[i] = x >>> 24;
  }
  writeFileSync(file, data);
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-transport-");
  media = join(dir, "media");
  fixtures = makePlaybackFixtures(media);
  makeAlbum("Moving Album", "Moving Album", MOVING);
  makeAlbum("Broken Album", "Broken Album", BROKEN);
  BROKEN.forEach((_, i) => breakAfterHeader(join(media, "Broken Album", `0${i + 1}.flac`), i + 1));
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 3);
  ids = await waitForTracks(server, [fixtures.long, fixtures.first, fixtures.second, ...MOVING, ...BROKEN]);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("the transport bar end to end", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });
  const events = [];
  const notices = [];
  page.on("request", (r) => {
    const m = /\/api\/play-events\/([^/?]+)/.exec(r.url());
    if (m && r.method() === "POST") events.push({ id: decodeURIComponent(m[1]), ...JSON.parse(r.postData() || "{}") });
  });
  await page.exposeFunction("__notice", (text) => {
    notices.push(text);
    note("notice: " + text);
  });
  await page.evaluate(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    new MutationObserver(() => {
      const n = document.getElementById("toast");
      if (n && n.textContent && n.textContent !== window.__lastToast) {
        window.__lastToast = n.textContent;
        window.__notice(n.textContent);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  await t.test("a user opens an album, plays a track, seeks and sees the queue", async () => {
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${fixtures.album}"]`);
    await page.click(`.track-row[data-track="${ids.get(fixtures.long)}"] .tnum`);
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.5));
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, fixtures.long);
    assert.equal(await page.$eval("#app", (n) => n.classList.contains("transport-idle")), false);
    await page.waitForSelector(`.track-row.playing[data-track="${ids.get(fixtures.long)}"] .row-bars`);
    await shot(page, "transport-01-playing");

    // Pointer: a press at three quarters of the seek range.
    const box = await boxOf(page.locator("#transport .transport-seek"), "the seek bar");
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime >= 40 && e.currentTime < 50));
    // Keys: Home, then ArrowRight twice.
    await page.focus("#transport .transport-seek");
    await page.keyboard.press("Home");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime < 3));
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime >= 20 && e.currentTime < 26));
    await page.click("#transport .transport-fwd");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime >= 50));
    await page.click("#transport .transport-back");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime >= 20 && e.currentTime < 30));
    assert.match(await page.$eval("#transport .transport-seek", (n) => n.getAttribute("aria-valuetext")), /^0:[23]\d of 1:00$/);
    await shot(page, "transport-02-seeked");

    await page.click("#transport .transport-queue");
    await page.waitForSelector(".transport-panel[aria-label='Queue'] .transport-queue-row.current");
    const rows = await page.$$eval(".transport-queue-row .qtitle", (ns) => ns.map((n) => n.textContent));
    assert.ok(rows.includes(fixtures.long) && rows.includes(fixtures.first), rows.join(", "));
    await shot(page, "transport-03-queue");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".transport-panel") && document.activeElement?.classList.contains("transport-queue"));
  });

  await t.test("the menu opens the full-screen overlay; Escape closes it", async () => {
    await page.click("#transport .transport-more");
    // The style select chooses the overlay's visualizer; choosing keeps the menu open.
    assert.deepEqual(await page.$$eval("#transport .transport-viz-style option", (ns) => ns.map((n) => [n.value, n.textContent])), [["bloom", "Bloom"]]);
    await page.selectOption("#transport .transport-viz-style", "bloom");
    assert.equal(await page.$eval("#transport .transport-menu", (n) => n.open), true);
    await page.click("#transport .transport-viz");
    await page.waitForSelector("#viz-overlay[data-focus-container='playback-overlay'] canvas");
    assert.equal(await page.evaluate(() => document.body.classList.contains("visualizer-overlay-open")), true);
    await shot(page, "transport-04-overlay");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("viz-overlay") && !document.body.classList.contains("visualizer-overlay-open"));
  });

  await t.test("pause, mute and stop", async () => {
    await page.click("#transport .transport-play");
    await page.waitForFunction(() => window.__played.every((e) => e.paused));
    assert.equal(await page.$eval("#transport .transport-play", (n) => n.getAttribute("aria-label")), "Play");
    await page.waitForSelector(`.track-row.paused[data-track="${ids.get(fixtures.long)}"]`);
    await page.click("#transport .transport-play");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused));
    await page.click("#transport .transport-mute");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.volume === 0));
    assert.equal(await page.$eval("#transport .transport-mute", (n) => n.getAttribute("aria-pressed")), "true");
    await page.click("#transport .transport-mute");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && Math.abs(e.volume - 0.9) < 1e-6));
    await page.click("#transport .transport-stop");
    await page.waitForFunction(() => document.getElementById("transport").classList.contains("empty") && window.__played.every((e) => e.paused));
    assert.equal(await page.$eval("#app", (n) => n.classList.contains("transport-idle")), true);
    assert.equal(await page.$$eval(".track-row.playing, .track-row.paused", (ns) => ns.length), 0);
  });

  await t.test("add to queue, play next, and a queue row plays; play events reach the server", async () => {
    events.length = 0;
    const long = ids.get(fixtures.long);
    const first = ids.get(fixtures.first);
    const second = ids.get(fixtures.second);
    await page.click(`.track-row[data-track="${long}"] .tnum`);
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, fixtures.long);
    // The row menu's "Play next" and "Add to queue".
    const menu = async (id, label) => {
      await page.click(`.track-row[data-track="${id}"] summary[aria-label="More track actions"]`);
      await page.click(`.controller-menu-action:text-is("${label}")`);
    };
    await menu(first, "Add to queue");
    await page.waitForFunction(() => window.__lastToast === "Added to queue");
    await menu(second, "Play next");
    await page.waitForFunction(() => window.__lastToast === "Will play next");
    await page.click("#transport .transport-queue");
    const titles = await page.$$eval(".transport-queue-row .qtitle", (ns) => ns.map((n) => n.textContent));
    assert.equal(titles[1], fixtures.second, "play next goes right after the current track");
    assert.equal(titles.at(-1), fixtures.first, "add to queue goes last");
    await page.click(".transport-queue-row >> nth=-1");
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, fixtures.first);
    await page.keyboard.press("Escape");
    const got = () => events.map((e) => e.eventType + ":" + e.id);
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.3));
    await waitUntil("the play event of the queue row's start", () => got().includes("start:" + first));
    assert.deepEqual(got().slice(0, 2), ["start:" + long, "start:" + first]);
    assert.ok(events.every((e) => typeof e.positionSec === "number" && e.queueSource), JSON.stringify(events));
    await page.click("#transport .transport-stop");
  });

  await t.test("three broken files in a row stop playback with one notice", async () => {
    notices.length = 0;
    const streams = [];
    const onRequest = (r) => {
      const m = /\/stream\/([^/?]+)/.exec(r.url());
      if (m) streams.push(m[1]);
    };
    page.on("request", onRequest);
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="Broken Album"]`);
    await page.click(`.track-row[data-track="${ids.get(BROKEN[0])}"] .tnum`);
    const want = `Couldn't play ${BROKEN[2]}. Stopped after 3 playback failures.`;
    await page.waitForFunction((text) => window.__lastToast === text, want, { timeout: 120_000 });
    await page.waitForFunction(() => document.getElementById("transport").classList.contains("empty"));
    page.off("request", onRequest);
    for (const title of BROKEN) assert.ok(streams.includes(ids.get(title)), `${title} was tried`);
    assert.equal(notices.filter((n) => n === want).length, 1, notices.join(" | "));
  });

  await t.test("a renamed library folder gives the unreachable notice once", async () => {
    notices.length = 0;
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="Moving Album"]`);
    await page.waitForSelector(`.track-row[data-track="${ids.get(MOVING[0])}"]`);
    renameSync(media, media + "-moved");
    await page.click(`.track-row[data-track="${ids.get(MOVING[0])}"] .tnum`);
    await page.waitForFunction(() => document.getElementById("transport").classList.contains("empty") && (window.__lastToast || "").includes("connected?"), null, { timeout: 60_000 });
    const drive = notices.filter((n) => n === "Can't reach your media files - is the drive/volume connected?");
    assert.equal(drive.length, 1, notices.join(" | "));
    renameSync(media + "-moved", media);
  });

  await t.test("no content-security violation", async () => {
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
  });

  await context.close();
});
