// The user's lists in a real browser against a real orvaned: hearts on an
// album's track rows (two quick presses whose first request is refused
// after the second has gone, an injected server error that rolls back, a
// favourite that survives a reload), a playlist created from a track's menu
// through the name prompt, and the progress reporter on a playing track (the
// paced reports and the keep-alive flush when the page goes away).
// Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makePlaybackFixtures, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, artifacts, newPlayer, playerPage, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("lists-browser.log");

let dir;
let server;
let browser;
let fixtures;
const ids = {};

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-lists-");
  const media = join(dir, "media");
  fixtures = makePlaybackFixtures(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 1);
  const byTitle = await waitForTracks(server, [fixtures.long, fixtures.first]);
  for (const key of ["long", "first"]) ids[key] = byTitle.get(fixtures[key]);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

async function serverFavorites() {
  const answer = await server.must("GET", "/api/favorites");
  const list = [...(answer.ids || []), ...(answer.items || []).map((i) => (i.entity || i).id)];
  return new Set(list.map(String));
}

// The row's own heart and the one in its menu (the tracks list's rows carry
// one; an album's rows only the menu's).
const hearts = (id) => `.track-row[data-track="${id}"] .heart`;
const rowHeart = (id) => `.track-row[data-track="${id}"] .tcell.length > .heart`;

async function openTracks(page) {
  await page.evaluate(() => {
    location.hash = "#/mode/music/tracks";
  });
  await page.waitForSelector(rowHeart(ids.long));
  await page.evaluate(async () => {
    window.__store = (await import("/data/store.js")).entityStore;
  });
}

// Every heart of the track shows `on`, and no favourite change is pending.
async function heartsSettleAt(page, id, on) {
  const seen = () =>
    page.evaluate(
      (sel) => JSON.stringify({
        hearts: [...document.querySelectorAll(sel)].map((h) => [h.getAttribute("aria-pressed"), h.textContent]),
        pending: window.__store ? window.__store.favoriteTokens.size : "no store",
      }),
      hearts(id),
    );
  await page.waitForFunction(
    ({ sel, want }) => {
      const all = [...document.querySelectorAll(sel)];
      return (
        all.length > 0 &&
        window.__store.favoriteTokens.size === 0 &&
        all.every((h) => h.getAttribute("aria-pressed") === want && h.textContent === (want === "true" ? "♥" : "♡"))
      );
    },
    { sel: hearts(id), want: on ? "true" : "false" },
    { timeout: 30_000 },
  ).catch(async (err) => {
    throw new Error(`hearts of ${id} did not settle at ${on}: ${await seen()} (${err.message})`);
  });
}

test("the user's lists end to end", async (t) => {
  const { context, page } = await playerPage(browser, server, { log: note });
  // One matcher per track, so that unroute finds the route it set.
  const matchers = new Map();
  const favoriteURL = (id) => {
    if (!matchers.has(id)) matchers.set(id, (url) => new URL(url).pathname === `/api/favorites/${id}`);
    return matchers.get(id);
  };

  await t.test("two quick heart presses end in the second state", async () => {
    await openTracks(page);
    await heartsSettleAt(page, ids.long, false);
    let heldPost;
    const postHeld = new Promise((resolve) => (heldPost = resolve));
    await page.route(favoriteURL(ids.long), (route) => {
      if (route.request().method() === "POST") heldPost(route);
      else route.continue();
    });
    const removed = page.waitForResponse((r) => favoriteURL(ids.long)(r.url()) && r.request().method() === "DELETE");
    await page.click(rowHeart(ids.long));
    await page.click(rowHeart(ids.long));
    await removed;
    const refused = page.waitForResponse((r) => favoriteURL(ids.long)(r.url()) && r.request().method() === "POST");
    await (await postHeld).fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "held, then refused" }) });
    await refused;
    await heartsSettleAt(page, ids.long, false);
    assert.equal((await serverFavorites()).has(ids.long), false);
    assert.notEqual(await page.evaluate(() => document.querySelector("#toast")?.textContent || ""), "held, then refused",
      "an overtaken press shows no failure");
    await page.unroute(favoriteURL(ids.long));
  });

  await t.test("an injected server error rolls the heart back", async () => {
    await page.route(favoriteURL(ids.first), (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "favourites are resting" }) }),
    );
    await page.click(rowHeart(ids.first));
    await page.waitForFunction(() => document.querySelector("#toast.show")?.textContent === "favourites are resting");
    await heartsSettleAt(page, ids.first, false);
    await shot(page, "lists-01-heart-rolled-back");
    await page.unroute(favoriteURL(ids.first));
    assert.equal((await serverFavorites()).has(ids.first), false);
  });

  await t.test("a favourite is kept by the server and shown after a reload", async () => {
    await page.click(rowHeart(ids.first));
    await heartsSettleAt(page, ids.first, true);
    await waitUntil("the server to hold the favourite", async () => (await serverFavorites()).has(ids.first));
    await page.reload();
    await page.waitForFunction(() => document.querySelector("#sidebar")?.children.length > 0);
    await openTracks(page);
    await heartsSettleAt(page, ids.first, true);
    await heartsSettleAt(page, ids.long, false);
    await shot(page, "lists-02-favourite-after-reload");
  });

  await t.test("a playlist is created through the prompt from a track's menu", async () => {
    const menu = `.track-row[data-track="${ids.long}"] summary[data-focus-key="track-menu:${ids.long}"]`;
    await page.click(menu);
    await page.click(`.controller-menu-action:text-is("Add to playlist")`);
    const panel = page.locator(".playlist-picker-panel");
    await panel.waitFor();
    assert.equal(await panel.getAttribute("aria-label"), "Choose a playlist");
    assert.equal(await panel.locator("h2").textContent(), `Add “${fixtures.long}” to a playlist`);
    assert.equal(await panel.locator(".playlist-picker-empty").textContent(), "No playlists yet — create one:");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "＋ New playlist…");
    await shot(page, "lists-03-picker-empty");
    await page.click(".playlist-picker-new");
    await page.waitForSelector(".controller-prompt-input");
    assert.equal(await page.locator(".controller-prompt-overlay .controller-prompt-title").textContent(), "New playlist");
    await shot(page, "lists-04-name-prompt");
    await page.keyboard.type("Evening Set");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#toast.show")?.textContent === "Added to playlist");
    await page.waitForFunction(() => !document.querySelector(".playlist-picker-overlay"));
    const made = await waitUntil("the playlist with the track", async () => {
      const list = await server.must("GET", "/api/collections");
      const found = list.find((c) => c.name === "Evening Set");
      if (!found) return null;
      const detail = await server.must("GET", `/api/collections/${encodeURIComponent(found.id)}`);
      const items = (detail && detail.collection && detail.collection.items) || [];
      return items.some((i) => String(i.entityId) === ids.long) ? found : null;
    });
    assert.equal(made.type, "manual");

    // Now the picker offers it; Escape closes it.
    await page.click(menu);
    await page.click(`.controller-menu-action:text-is("Add to playlist")`);
    await panel.waitFor();
    assert.deepEqual(await panel.locator("button").allTextContents(), ["Evening Set", "＋ New playlist…"]);
    await shot(page, "lists-05-picker");
    assert.deepEqual(await seriousAxeFindings(page), [], "the open picker passes the accessibility check");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".playlist-picker-overlay"));
  });

  await t.test("progress is reported while a track plays and flushed when the page goes away", async () => {
    await newPlayer(page);
    const puts = [];
    page.on("request", (r) => {
      if (r.method() === "PUT" && new URL(r.url()).pathname === `/api/progress/${ids.long}`) puts.push(JSON.parse(r.postData()));
    });
    // The keep-alive reports are noted in the session's storage, which the
    // next page of the origin can read.
    await page.evaluate(async (track) => {
      // Each report also notes how many progress events the player had
      // sent by then, to show the ones that went unreported in between.
      window.__progressEvents = 0;
      window.__reportMarks = [];
      window.__player.addEventListener("progress", () => window.__progressEvents++);
      const original = window.fetch;
      window.fetch = (input, init) => {
        const url = String(input && input.url ? input.url : input);
        const report = url.includes("/api/progress/") && init && init.method === "PUT";
        if (report) window.__reportMarks.push(window.__progressEvents);
        if (report && init.keepalive) {
          const seen = JSON.parse(sessionStorage.getItem("keepalive-reports") || "[]");
          seen.push(JSON.parse(init.body));
          sessionStorage.setItem("keepalive-reports", JSON.stringify(seen));
        }
        return original(input, init);
      };
      // The reporter's clock stands still until the test moves it past the
      // report interval.
      const { ProgressReporter, REPORT_INTERVAL_MS } = await import("/player/progress.js");
      window.__now = 0;
      window.__interval = REPORT_INTERVAL_MS;
      window.__reporter = new ProgressReporter(window.__player, { now: () => window.__now });
      await window.__player.play(track, 0);
    }, { id: ids.long, title: fixtures.long, ext: "flac", durationSec: 60 });

    await waitUntil("the first periodic report", async () => puts.length >= 1, 40_000);
    // More than ten progress events within the interval, none reported;
    // then the interval passes and the next event is reported.
    await page.waitForFunction(() => window.__progressEvents - window.__reportMarks[0] > 10, null, { timeout: 40_000 });
    assert.equal(await page.evaluate(() => window.__reportMarks.length), 1, "no report within the interval");
    await page.evaluate(() => { window.__now += window.__interval; });
    await waitUntil("two periodic reports", async () => puts.length >= 2, 40_000);
    const [first, second] = puts;
    note("periodic reports: " + JSON.stringify(puts));
    assert.equal(first.completed, false);
    assert.ok(first.positionSec >= 3, "nothing under 3 s");
    assert.ok(Math.abs(first.durationSec - 60) < 1, "the duration goes with it");
    assert.ok(second.positionSec > first.positionSec);
    const marks = await page.evaluate(() => window.__reportMarks);
    note("progress events at each report: " + marks);
    assert.ok(marks[1] - marks[0] > 10, `progress events between the paced reports go unreported (${marks})`);

    const paused = await page.evaluate(() => {
      window.__player.pause();
      return window.__player.state().position;
    });
    await page.reload();
    await page.waitForFunction(() => document.querySelector("#sidebar")?.children.length > 0);
    const flushed = JSON.parse(await page.evaluate(() => sessionStorage.getItem("keepalive-reports") || "[]"));
    assert.equal(flushed.length, 1, "leaving the page sends one keep-alive report");
    assert.equal(flushed[0].completed, false);
    assert.ok(Math.abs(flushed[0].positionSec - paused) < 0.05);
    const saved = await waitUntil("the flushed position on the server", async () => {
      const answer = await server.must("GET", `/api/progress/${ids.long}`);
      const p = answer && answer.progress;
      return p && Math.abs(p.positionSec - paused) < 0.05 ? p : null;
    });
    assert.equal(saved.completed, false);
  });

  await context.close();
});
