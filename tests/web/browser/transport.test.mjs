// The transport bar in a real browser against a real orvaned, with the
// browser's audio output faked: an album opened and played as a user would,
// pause, seek by pointer and keys, ±30 s, mute and stop; the queue (add,
// play next, a queue row plays); the full-screen overlay; play events as the server receives them;
// a renamed library folder that gives the unreachable notice once; and no
// content-security violation. Then the bar's picture (the album's for a
// track without its own, and no request for the track's), the queue's
// durations, the seek bar's waveform once the analysis stored the track's,
// a film's bar (no waveform), and the bar on a phone. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { Orvaned, boxOf, cleanup, findOnPath, launchChromium, makePlaybackFixtures, tempFolder, waitFor } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, makeFilm, playerPage, scanFilms, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("transport-browser.log");
const MOVING = ["Wander One", "Wander Two"];
// An album with a cover picture beside its files; its tracks have none.
const COVERED = ["Covered One", "Covered Two"];
const FILM = "Night Run";

let dir;
let media;
let server;
let browser;
let fixtures;
let ids;
let filmId;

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
  makeAlbum("Cover Album", "Cover Album", COVERED);
  execFileSync(findOnPath(["ffmpeg"]), ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0xd04020:s=300x300",
    "-frames:v", "1", join(media, "Cover Album", "cover.jpg")]);
  makeFilm(join(dir, "films", `${FILM} (2019)`, `${FILM} (2019).mp4`), { seconds: 30 });
  server = new Orvaned(binary, dir);
  await server.start();
  // The music analysis that stores the waveforms runs at once rather than
  // in the nightly maintenance window.
  await server.must("PUT", "/api/settings", { metadataMaintenance: { mode: "off" } });
  await server.scanMusic(media, 4);
  ids = await waitForTracks(server, [fixtures.long, fixtures.first, fixtures.second, ...MOVING, ...BROKEN, ...COVERED]);
  filmId = (await scanFilms(server, join(dir, "films"), [FILM]))[FILM];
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
    // The long track runs a minute from where the first test left it: on a
    // loaded machine the steps since may outlast it and the queue moves on
    // (its next track loading looks paused), so it is started again then.
    const long = ids.get(fixtures.long);
    if (!(await page.$(`.track-row.playing[data-track="${long}"]`))) {
      await page.click(`.track-row[data-track="${long}"] .tnum`);
    }
    await page.waitForSelector(`.track-row.playing[data-track="${long}"]`);
    await page.click("#transport .transport-play");
    await page.waitForFunction(() => window.__played.every((e) => e.paused));
    // The element is paused at once; the bar follows at its "pause" event.
    await page.waitForFunction(() => document.querySelector("#transport .transport-play")?.getAttribute("aria-label") === "Play");
    await page.waitForSelector(`.track-row.paused[data-track="${long}"]`);
    await page.click("#transport .transport-play");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused));
    await page.click("#transport .transport-mute");
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.volume === 0));
    await page.waitForFunction(() => document.querySelector("#transport .transport-mute")?.getAttribute("aria-pressed") === "true");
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
    const got = () => events.map((e) => e.eventType + ":" + e.id);
    await page.click(`.track-row[data-track="${long}"] .tnum`);
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent === title, fixtures.long);
    // The bar names the track before its element has started; the start
    // event follows the start, and a queue row played before it would
    // rightly leave the long track without one.
    await waitUntil("the play event of the long track's start", () => got().includes("start:" + long), MEDIA_TIMEOUT);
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
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.3));
    await waitUntil("the play event of the queue row's start", () => got().includes("start:" + first), MEDIA_TIMEOUT);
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

// The catalogue's snapshot row of an entity, once it says what is asked.
async function snapshotRow(id, ready) {
  return waitUntil(`the snapshot row of ${id}`, async () => {
    const snap = await server.must("GET", "/api/hydrate");
    const row = ((snap && snap.items) || []).find((e) => e.id === id);
    return row && ready(row) ? row : null;
  }, 120_000);
}

test("the bar's picture, the queue's durations, a film and the phone layout", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });
  const artworkAsked = [];
  page.on("request", (r) => {
    const m = /\/artwork\/([^/?]+)/.exec(r.url());
    if (m) artworkAsked.push(decodeURIComponent(m[1]));
  });
  const playingTitle = (title) => page.waitForFunction((want) => document.querySelector("#transport .transport-title")?.textContent === want, title);
  // Each step starts from a stopped bar without an open panel, whatever the
  // step before left.
  const idleBar = async () => {
    if (await page.$(".transport-panel-overlay")) {
      await page.keyboard.press("Escape");
      await page.waitForSelector(".transport-panel-overlay", { state: "detached" });
    }
    if (await page.$("#transport .transport-stop")) await page.click("#transport .transport-stop");
    await page.waitForFunction(() => document.getElementById("transport").classList.contains("empty"));
  };

  await t.test("a track without its own artwork shows its album's, and the track's is never asked for", async () => {
    const track = ids.get(COVERED[0]);
    const trackRow = await snapshotRow(track, () => true);
    assert.equal(trackRow.hasArt, false, "the track has no picture of its own");
    const albumId = trackRow.parentIds.find(Boolean);
    await snapshotRow(albumId, (row) => row.type === "music.album" && row.hasArt === true);
    await page.reload();
    await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="Cover Album"]`);
    artworkAsked.length = 0;
    await page.click(`.track-row[data-track="${track}"] .tnum`);
    await playingTitle(COVERED[0]);
    await page.waitForFunction((id) => {
      const img = document.querySelector("#transport .transport-art img");
      return img && img.complete && img.naturalWidth > 0 && new URL(img.src).pathname === "/artwork/" + id;
    }, albumId);
    assert.ok(!artworkAsked.includes(track), "asked: " + artworkAsked.join(", "));
    await shot(page, "transport-05-album-artwork");
    await page.click("#transport .transport-stop");
  });

  await t.test("the queue shows each track's duration", async () => {
    await idleBar();
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${fixtures.album}"]`);
    await page.click(`.track-row[data-track="${ids.get(fixtures.long)}"] .tnum`);
    await playingTitle(fixtures.long);
    await page.click("#transport .transport-queue");
    await page.waitForSelector(".transport-panel[aria-label='Queue'] .transport-queue-row");
    const rows = await page.$$eval(".transport-queue-row", (ns) => ns.map((n) => [n.querySelector(".qtitle")?.textContent, n.querySelector(".qdur")?.textContent]));
    const durations = Object.fromEntries(rows);
    assert.deepEqual([durations[fixtures.long], durations[fixtures.first], durations[fixtures.second]], ["1:00", "0:06", "0:06"], JSON.stringify(rows));
    await shot(page, "transport-06-queue-durations");
    await page.keyboard.press("Escape");
    await page.click("#transport .transport-stop");
  });

  await t.test("the seek bar draws the track's waveform once the analysis stored it", async () => {
    await idleBar();
    const long = ids.get(fixtures.long);
    // The audio analysis runs after the import: the route answers once it
    // stored the track's waveform.
    const stored = await waitFor(`the waveform of ${fixtures.long}`, async () => {
      const r = await server.api("GET", `/api/entities/${long}/waveform`);
      return r.status === 200 ? r : null;
    }, MEDIA_TIMEOUT);
    assert.equal(stored.headers.get("cache-control"), "private, max-age=86400");
    assert.equal(stored.json.peaks.length, 240);
    assert.ok(stored.json.peaks.every((p) => p > 0.05 && p <= 1.001), JSON.stringify(stored.json.peaks.slice(0, 8)));
    assert.ok(Math.abs(stored.json.durationMs - 60000) < 500, String(stored.json.durationMs));

    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${fixtures.album}"]`);
    await page.click(`.track-row[data-track="${long}"] .tnum`);
    await playingTitle(fixtures.long);
    await page.waitForSelector("#transport .transport-seekwrap:not(.no-wave)");
    // Both layers are drawn; the played fill grows with the position.
    await page.waitForFunction(() => parseFloat(document.querySelector("#transport .transport-wave-fill").style.width) > 0);
    const drawn = await page.evaluate(() => [...document.querySelectorAll("#transport .transport-wave")].map((c) => {
      const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) lit++;
      return { lit, height: c.getBoundingClientRect().height };
    }));
    assert.equal(drawn.length, 2);
    for (const layer of drawn) {
      assert.ok(layer.lit > 200, `a layer lit ${layer.lit} pixels`);
      assert.equal(layer.height, 26);
    }
    await shot(page, "transport-08-waveform");
    await page.click("#transport .transport-stop");
  });

  await t.test("a film's bar shows its title, no lone dash, and neither lyrics nor the visualizer", async () => {
    await idleBar();
    await page.evaluate((id) => { location.hash = "#/entity/" + id; }, filmId);
    await page.click(".video-actions .btn.primary");
    await page.waitForFunction(() => [...document.querySelectorAll("video")].some((v) => v.currentTime > 0.3 && !v.paused));
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.body.classList.contains("video-overlay-open"));
    const bar = await page.evaluate(() => {
      const shown = (sel) => {
        const n = document.querySelector(sel);
        return !!n && n.getClientRects().length > 0 && getComputedStyle(n).display !== "none";
      };
      return {
        title: document.querySelector("#transport .transport-title").textContent,
        sub: document.querySelector("#transport .transport-sub").innerText,
        album: shown("#transport .transport-album"),
        lyrics: shown("#transport .transport-lyrics") || shown("#transport .lyrics-toggle"),
        viz: shown("#transport .transport-viz"),
        wave: !document.querySelector("#transport .transport-seekwrap").classList.contains("no-wave"),
      };
    });
    assert.equal(bar.wave, false, "no waveform for a film");
    const filmWave = await server.api("GET", `/api/entities/${filmId}/waveform`);
    assert.deepEqual([filmWave.status, filmWave.json], [404, { error: "no waveform" }]);
    assert.ok(bar.title.startsWith(FILM), bar.title);
    assert.ok(!bar.sub.includes("—"), JSON.stringify(bar.sub));
    assert.equal(bar.album, false, "no album line for a film");
    // Without radio a film's menu has nothing left to offer: no lyrics, no
    // visualizer and no visualizer style.
    const menu = await page.evaluate(() => ({
      shown: document.querySelector("#transport .transport-menu").getClientRects().length > 0,
      entries: [...document.querySelectorAll("#transport .transport-menu-items > *")].filter((n) => !n.hidden).map((n) => n.getAttribute("aria-label")),
    }));
    assert.deepEqual(menu, { shown: false, entries: [] });
    assert.equal(bar.lyrics, false, "no lyrics button for a film");
    await shot(page, "transport-07-film");
    await page.click("#transport .transport-stop");
  });
  await context.close();

  await t.test("on a phone the bar shows the title and the artist", async () => {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, serviceWorkers: "block" });
    const p = await phone.newPage();
    p.setDefaultTimeout(MEDIA_TIMEOUT);
    await p.goto(server.base + "/#/mode/music/albums");
    await p.click(`#content .album-card[title="${fixtures.album}"]`);
    await p.click(`.track-row[data-track="${ids.get(fixtures.long)}"] .tnum`);
    await p.waitForFunction((want) => document.querySelector("#transport .transport-title")?.textContent === want, fixtures.long);
    const seen = await p.evaluate(() => {
      // Shown, in the viewport, wide enough to read and on top where drawn.
      const visible = (sel) => {
        const n = document.querySelector(sel);
        if (!n || !n.getClientRects().length) return null;
        const r = n.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + Math.min(8, r.width / 2), r.top + r.height / 2);
        return { text: n.textContent, width: Math.round(r.width), inside: r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight, onTop: !!top && n.contains(top) };
      };
      return { title: visible("#transport .transport-title"), artist: visible("#transport .transport-artist"), page: document.documentElement.scrollWidth };
    });
    for (const [name, want] of [["title", fixtures.long], ["artist", "Sine Ensemble"]]) {
      const got = seen[name];
      assert.ok(got, `the ${name} is shown`);
      assert.equal(got.text, want);
      assert.ok(got.width >= 40 && got.inside && got.onTop, `the ${name} is readable: ${JSON.stringify(got)}`);
    }
    assert.equal(seen.page, 390, "nothing runs off the page");
    await shot(p, "transport-08-phone");
    await p.click("#transport .transport-stop");
    await phone.close();
  });
});
