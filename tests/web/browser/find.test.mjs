// Finding things by typing, in a real browser against a real orvaned over
// a small scanned library: the top bar's search field (one request for a
// quick burst of keys, an older answer never replacing a newer one, a
// track opening its album playing and anchored), the command palette
// (Ctrl+K even in a text field, "play …" offering Play, Escape giving the
// focus back, a server hit listed once) and the keyboard shortcuts (k, s,
// Ctrl+S, Shift+/, none while the activity panel is open); axe-core on
// the palette and the help. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, artifacts, playerPage, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("find-browser.log");
const UI_TIMEOUT = 30_000;

const TRACKS = [
  { dir: "Test Crew/Night Songs", file: "01.mp3", title: "Evening Rain", artist: "Test Crew", album: "Night Songs", track: 1 },
  { dir: "Test Crew/Night Songs", file: "02.mp3", title: "Everglade", artist: "Test Crew", album: "Night Songs", track: 2 },
  { dir: "Test Crew/Night Songs", file: "03.mp3", title: "Quiet Harbour", artist: "Test Crew", album: "Night Songs", track: 3 },
  { dir: "Other Band/Daylight", file: "01.mp3", title: "Noon Bells", artist: "Other Band", album: "Daylight", track: 1 },
];

let dir;
let server;
let browser;
let ids;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-find-");
  const media = join(dir, "media");
  makeClips(media, TRACKS);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 2);
  ids = await waitForTracks(server, TRACKS.map((t) => t.title));
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// The search requests the page sends: {q, limit}.
function recordSearches(page) {
  const asked = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname === "/api/search") asked.push({ q: u.searchParams.get("q"), limit: u.searchParams.get("limit") });
  });
  return asked;
}

const isPlaying = (page) => page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.2));
const transportTitle = (page, title) =>
  page.waitForFunction((t) => document.querySelector("#transport .transport-title")?.textContent === t, title);
const blurAll = (page) => page.evaluate(() => document.activeElement && document.activeElement.blur && document.activeElement.blur());

test("search field, command palette and shortcuts", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: UI_TIMEOUT, log: note });
  const asked = recordSearches(page);
  const field = page.locator("#topbar .search-widget .search-input");
  const rowTitles = () => page.$$eval(".search-dropdown .search-result .search-result-title", (n) => n.map((x) => x.textContent));

  await t.test("search: a burst of three keys sends one request; clearing hides the list without one", async () => {
    await blurAll(page);
    // "/" is the controller search: the on-screen keyboard opens on the
    // field, and Escape leaves the field to the hardware keys.
    await page.keyboard.press("/");
    await page.waitForSelector(".osk-panel");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".osk-overlay", { state: "detached" });
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches(".search-widget .search-input"));
    // Three keys' input within one task: well inside the pause, however
    // slow the machine.
    await page.evaluate(() => {
      const input = document.activeElement;
      for (const text of ["E", "Ev", "Eve"]) {
        input.value = text;
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
    });
    await page.waitForFunction(() => [...document.querySelectorAll(".search-dropdown .search-result-title")].some((n) => n.textContent === "Everglade"));
    assert.deepEqual(asked.splice(0), [{ q: "Eve", limit: "40" }]);
    await shot(page, "find-01-search");
    await field.fill("");
    await page.waitForFunction(() => document.querySelector(".search-dropdown").hidden);
    assert.deepEqual(asked, []);
  });

  await t.test("search: an older answer delayed on its way never replaces a newer one", async () => {
    let releaseOld;
    const oldHeld = new Promise((r) => (releaseOld = r));
    let oldDone;
    const oldDelivered = new Promise((r) => (oldDone = r));
    // The page has the older answer (or has dropped its request) once the
    // request has finished or failed there.
    let oldSeen;
    const oldSettled = new Promise((r) => (oldSeen = r));
    const settle = (r) => {
      if (/\/api\/search\?/.test(r.url()) && new URL(r.url()).searchParams.get("q") === "Eve") oldSeen();
    };
    page.on("requestfinished", settle);
    page.on("requestfailed", settle);
    await page.route("**/api/search?*", async (route) => {
      const q = new URL(route.request().url()).searchParams.get("q");
      if (q === "Eve") {
        const answer = await route.fetch();
        await oldHeld;
        await route.fulfill({ response: answer });
        oldDone();
        return;
      }
      await route.continue();
    });
    await field.fill("Eve");
    await page.waitForFunction(() => document.querySelector(".search-dropdown .search-status").textContent === "Searching...");
    await field.press("End");
    await page.keyboard.type("ning");
    await page.waitForFunction(() => [...document.querySelectorAll(".search-dropdown .search-result-title")].some((n) => n.textContent === "Evening Rain"));
    releaseOld();
    await oldDelivered;
    await oldSettled;
    page.off("requestfinished", settle);
    page.off("requestfailed", settle);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => requestAnimationFrame(r))));
    const titles = await rowTitles();
    assert.ok(titles.includes("Evening Rain"), titles.join());
    assert.ok(!titles.includes("Everglade"), "the older answer stays out: " + titles.join());
    await page.unroute("**/api/search?*");
  });

  await t.test("search: a track hit opens its album, playing and anchored", async () => {
    const id = ids.get("Evening Rain");
    await page.click(`.search-dropdown .search-result[data-entity-id="${id}"]`);
    await page.waitForFunction((tid) => /^#\/entity\/[^?]+\?track=/.test(location.hash) && location.hash.includes("track=" + encodeURIComponent(tid)), id);
    const hash = await page.evaluate(() => location.hash);
    assert.match(hash, /[?&]y=\d+/);
    assert.match(hash, /[?&]play=1/);
    assert.equal(await page.locator(".search-dropdown").isHidden(), true);
    await isPlaying(page);
    await transportTitle(page, "Evening Rain");
    await page.waitForSelector(`.track-row.playing[data-track="${id}"]`);
    await shot(page, "find-02-album-playing");
  });

  await t.test("palette: Ctrl+K opens it even in the search field; Escape gives the focus back", async () => {
    await field.focus();
    await page.keyboard.press("Control+k");
    await page.waitForSelector(".cmdk-overlay .cmdk-input");
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches(".cmdk-input"));
    assert.equal(await page.evaluate(() => document.body.classList.contains("cmdk-open")), true);
    // Without a query: entity groups first, the commands last.
    await page.waitForFunction(() => document.querySelector(".cmdk-group:last-child .cmdk-group-head")?.textContent === "Suggested commands");
    await shot(page, "find-03-palette-empty");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".cmdk-overlay"));
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.matches(".search-widget .search-input")), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains("cmdk-open")), false);
  });

  await t.test("palette: a server hit already among the local matches is listed once", async () => {
    // Stopped first, so that the palette's Enter below is what plays.
    await blurAll(page);
    await page.keyboard.press("s");
    await page.waitForFunction(() => document.querySelector("#app").classList.contains("transport-idle"));
    const answered = page.waitForResponse((r) => r.url().includes("/api/search?") && new URL(r.url()).searchParams.get("limit") === "24");
    await page.keyboard.press("Control+k");
    await page.waitForSelector(".cmdk-input");
    // The store holds the library first, so that the track is a local match too.
    assert.equal(await page.evaluate(async () => (await import("/data/store.js")).entityStore.ready()), true);
    await page.keyboard.type("Quiet Harbour");
    await answered;
    const id = ids.get("Quiet Harbour");
    await page.waitForFunction((rid) => document.querySelectorAll(`.cmdk-row[data-result-id="open:${rid}"]`).length > 0, id);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.locator(`.cmdk-row[data-result-id="open:${id}"]`).count(), 1);
    assert.deepEqual(asked.filter((a) => a.limit === "24").map((a) => a.q), ["Quiet Harbour"]);
  });

  await t.test("palette: \"play Evening\" offers Play and Enter plays", async () => {
    await page.locator(".cmdk-input").fill("");
    await page.keyboard.type("play Evening");
    const id = ids.get("Evening Rain");
    await page.waitForFunction((rid) => document.querySelector(`.cmdk-row.active[data-result-id="play:${rid}"]`), id);
    assert.equal(await page.locator(`.cmdk-row[data-result-id="play:${id}"] .cmdk-title`).textContent(), "Play Evening Rain");
    assert.ok(await page.locator(`.cmdk-row[data-result-id="favorite:${id}"]`).count());
    const findings = await seriousAxeFindings(page);
    assert.deepEqual(findings, [], JSON.stringify(findings));
    await shot(page, "find-04-palette-play");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.querySelector(".cmdk-overlay"));
    await page.waitForFunction(() => !document.querySelector("#app").classList.contains("transport-idle"));
    await transportTitle(page, "Evening Rain");
    await isPlaying(page);
  });

  const paused = () => page.evaluate(() => window.__played.every((e) => e.paused));

  await t.test("shortcuts: k toggles, Ctrl+S opens Now Playing, s stops", async () => {
    await blurAll(page);
    await page.keyboard.press("k");
    await page.waitForFunction(() => window.__played.every((e) => e.paused));
    await page.keyboard.press("k");
    await isPlaying(page);
    await blurAll(page);
    await page.keyboard.press("Control+s");
    await page.waitForSelector("#viz-overlay");
    await shot(page, "find-05-now-playing");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("#viz-overlay"));
    await blurAll(page);
    await page.keyboard.press("s");
    await page.waitForFunction(() => document.querySelector("#app").classList.contains("transport-idle"));
    assert.equal(await paused(), true);
  });

  await t.test("shortcuts: Shift+/ opens the help and closes it again; Escape closes it", async () => {
    await blurAll(page);
    await page.keyboard.press("Shift+Slash");
    await page.waitForSelector(".shortcut-help-overlay .shortcut-help-panel");
    const groups = await page.$$eval(".shortcut-help-group-title", (n) => n.map((x) => x.textContent));
    assert.deepEqual(groups, ["Navigation", "Panels", "Playback", "Audio"]);
    const help = await page.$eval(".shortcut-help-row:nth-child(3)", (n) => [[...n.querySelectorAll("kbd, .shortcut-help-or")].map((k) => k.textContent), n.querySelector(".shortcut-help-title").textContent]);
    assert.deepEqual(help, [["?", "/", "Shift", "/"], "Show or hide shortcuts"]);
    assert.equal(await page.evaluate(() => document.activeElement.matches(".shortcut-help-close")), true);
    const findings = await seriousAxeFindings(page);
    assert.deepEqual(findings, [], JSON.stringify(findings));
    await shot(page, "find-06-help");
    await page.keyboard.press("Shift+Slash");
    await page.waitForFunction(() => !document.querySelector(".shortcut-help-overlay"));
    // Back in the search field (open since the first subtest) leaves it, and
    // the search pill is in its place again.
    await field.focus();
    await page.keyboard.press("Escape");
    await page.waitForSelector(".search-pill", { state: "visible" });
    assert.equal(await page.evaluate(() => document.activeElement.matches(".search-input")), false);
    // Opened from a focused button, Escape closes it and gives that focus back.
    await page.focus(".search-pill");
    await page.keyboard.press("Shift+Slash");
    await page.waitForSelector(".shortcut-help-overlay");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".shortcut-help-overlay") && document.activeElement.matches(".search-pill"));
  });

  await t.test("shortcuts: none runs while the activity panel is open", async () => {
    await page.keyboard.press("Control+k");
    await page.waitForSelector(".cmdk-input");
    await page.keyboard.type("play Evening");
    await page.waitForSelector(".cmdk-row.active[data-result-id^='play:']");
    await page.keyboard.press("Enter");
    await isPlaying(page);
    // The indicator hides while nothing runs; the panel opens as it would.
    await page.evaluate(async () => (await import("/pages/activity/activity.js")).openScanPanel());
    await page.waitForSelector(".scan-panel-overlay");
    await shot(page, "find-07-activity-open");
    for (const key of ["k", "s", "Shift+Slash", "Control+s"]) await page.keyboard.press(key);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.locator(".shortcut-help-overlay").count(), 0);
    assert.equal(await page.locator("#viz-overlay").count(), 0);
    assert.equal(await page.evaluate(() => window.__played.some((e) => !e.paused)), true, "still playing");
    assert.equal(await page.evaluate(() => document.querySelector("#app").classList.contains("transport-idle")), false);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".scan-panel-overlay"));
    await blurAll(page);
    await page.keyboard.press("s");
    await page.waitForFunction(() => document.querySelector("#app").classList.contains("transport-idle"));
  });

  await context.close();
});
