// The controller's modal surfaces in a real browser against a real orvaned,
// driven by a scripted standard-mapping gamepad (headless Chromium has
// none): A on the search field opens the on-screen keyboard, the D-pad
// types "Dawn" and Done shows the results; B cancels the keyboard; the
// hint bar names the pad's buttons after pad input and the keys after a
// key; the Menu button opens the quick menu, whose entries follow the
// loaded track; the Settings panel lists the pad; axe-core with controller
// navigation on. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, artifacts, playerPage, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("controller-osk-browser.log");
const UI_TIMEOUT = 30_000;

const TRACKS = [
  { dir: "Aurora Vale/Dawn", file: "01.mp3", title: "First Light", artist: "Aurora Vale", album: "Dawn", track: 1 },
  { dir: "Aurora Vale/Dawn", file: "02.mp3", title: "Low Sun", artist: "Aurora Vale", album: "Dawn", track: 2 },
  { dir: "Other Band/Dusk", file: "01.mp3", title: "Evening Bell", artist: "Other Band", album: "Dusk", track: 1 },
];

const PAD_ID = "Orvane Test Pad (STANDARD GAMEPAD Vendor: 0000 Product: 0000)";

// Replaces navigator.getGamepads with one standard-mapping pad whose
// buttons and axes the test sets; window.__pad.connect() announces it.
const FAKE_PAD = (id) => {
  const buttons = Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 }));
  const pad = { id, index: 0, connected: true, mapping: "standard", timestamp: 0, buttons, axes: [0, 0, 0, 0] };
  let connected = false;
  Object.defineProperty(navigator, "getGamepads", { configurable: true, value: () => (connected ? [pad, null, null, null] : [null, null, null, null]) });
  const frames = (n) => new Promise((resolve) => {
    const step = () => (n-- <= 0 ? resolve() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  });
  window.__pad = {
    connect() {
      connected = true;
      const ev = new Event("gamepadconnected");
      ev.gamepad = pad;
      window.dispatchEvent(ev);
    },
    // Presses a button for a few frames (far below the repeat delay), then
    // lets it go and waits for the release to be read.
    async tap(index) {
      buttons[index] = { pressed: true, touched: true, value: 1 };
      pad.timestamp++;
      await frames(3);
      buttons[index] = { pressed: false, touched: false, value: 0 };
      pad.timestamp++;
      await frames(3);
    },
  };
};

const BUTTON = { A: 0, B: 1, Y: 3, MENU: 9, UP: 12, DOWN: 13, LEFT: 14, RIGHT: 15 };

let dir;
let server;
let browser;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-ctl-osk-");
  const media = join(dir, "media");
  makeClips(media, TRACKS);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 2);
  await waitForTracks(server, TRACKS.map((t) => t.title));
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const tap = (page, name) => page.evaluate((i) => window.__pad.tap(i), BUTTON[name]);
const focusedKey = (page) => page.evaluate(() => document.activeElement && document.activeElement.getAttribute("data-focus-key"));
const hintTexts = (page) => page.$$eval("#controller-hints .controller-hint:not(.menu-hint)", (n) => n.map((x) => x.textContent));

// Walks the keyboard's focus to a key with the D-pad, by where the keys
// are on screen, and presses A on it.
async function padPress(page, key) {
  for (let steps = 0; steps < 30; steps++) {
    const way = await page.evaluate((want) => {
      const at = document.activeElement;
      const target = [...document.querySelectorAll(".osk-panel .osk-key")].find((b) => b.getAttribute("data-focus-key") === "osk:" + want);
      if (!at || !target) return "missing";
      if (at === target) return "here";
      const a = at.getBoundingClientRect();
      const b = target.getBoundingClientRect();
      const dy = b.top + b.height / 2 - (a.top + a.height / 2);
      const dx = b.left + b.width / 2 - (a.left + a.width / 2);
      if (Math.abs(dy) > a.height / 2) return dy > 0 ? "DOWN" : "UP";
      return dx > 0 ? "RIGHT" : "LEFT";
    }, key);
    assert.notEqual(way, "missing", "key " + key + " and the focus are on the keyboard");
    if (way === "here") return tap(page, "A");
    await tap(page, way);
  }
  assert.fail("the D-pad never reached " + key);
}

test("on-screen keyboard, quick menu, hint bar and settings with a pad", async (t) => {
  const { context: ctx, page } = await playerPage(browser, server, { timeout: UI_TIMEOUT, log: note });
  // playerPage made its own context; the pad goes in before the next load.
  await page.addInitScript(FAKE_PAD, PAD_ID);
  await page.reload();
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0 && window.__pad);
  await page.evaluate(() => window.__pad.connect());
  const field = page.locator("#topbar .search-widget .search-input");

  await t.test("A on the search field opens the keyboard; the D-pad types Dawn and Done shows results", async () => {
    await field.evaluate((n) => n.focus());
    await tap(page, "A");
    await page.waitForSelector(".osk-panel[role=dialog]");
    assert.equal(await focusedKey(page), "osk:q", "the first key takes the focus");
    assert.equal(await page.locator(".osk-title").textContent(), "Search");
    await page.waitForFunction(() => document.body.classList.contains("controller-navigation"));
    await shot(page, "controller-osk-open");
    for (const key of ["shift", "d", "a", "w", "n"]) await padPress(page, key);
    assert.equal(await field.inputValue(), "Dawn");
    assert.equal(await page.locator(".osk-preview").textContent(), "Dawn");
    const axe = await seriousAxeFindings(page);
    assert.deepEqual(axe, [], "axe on the keyboard: " + JSON.stringify(axe));
    await shot(page, "controller-osk-typed");
    await padPress(page, "done");
    await page.waitForSelector(".osk-overlay", { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.matches(".search-input")), true, "the field has the focus back");
    await page.waitForFunction(() => [...document.querySelectorAll(".search-dropdown:not([hidden]) .search-result-title")].some((n) => n.textContent === "Dawn"));
    await shot(page, "controller-osk-results");
  });

  await t.test("B cancels the keyboard and puts the text back", async () => {
    await field.evaluate((n) => n.focus());
    await tap(page, "A");
    await page.waitForSelector(".osk-panel");
    await padPress(page, "x");
    assert.equal(await field.inputValue(), "Dawnx");
    await tap(page, "B");
    await page.waitForSelector(".osk-overlay", { state: "detached" });
    assert.equal(await field.inputValue(), "Dawn");
  });

  await t.test("the hint bar names the pad's buttons after pad input and the keys after a key", async () => {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await tap(page, "DOWN");
    await page.waitForFunction(() => document.querySelector("#controller-hints").textContent.includes("A Select"));
    assert.ok((await hintTexts(page)).includes("B Back"));
    assert.equal(await page.locator("#controller-hints").getAttribute("aria-label"), "Controller shortcuts");
    assert.equal(await page.locator("#controller-hints .menu-hint").getAttribute("aria-label"), "Toggle navigation menu");
    // Shown, the bar has its own row: the page's content ends above it.
    const rows = await page.evaluate(() => ({
      hints: document.getElementById("controller-hints").getBoundingClientRect(),
      content: document.getElementById("content").getBoundingClientRect(),
    }));
    assert.ok(rows.hints.height > 0 && rows.content.bottom <= rows.hints.top + 0.5, `the content clears the hint bar: ${JSON.stringify(rows)}`);
    await shot(page, "controller-hints-pad");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.querySelector("#controller-hints").textContent.includes("Enter Select"));
    assert.ok((await hintTexts(page)).includes("Esc Back"));
    assert.ok(!(await hintTexts(page)).includes("A Select"));
  });

  await t.test("the Menu button opens the quick menu; B closes it", async () => {
    await tap(page, "MENU");
    await page.waitForSelector(".controller-menu-panel[role=dialog]");
    assert.equal(await page.locator(".controller-menu-title").textContent(), "Quick menu");
    assert.deepEqual(await page.$$eval(".controller-menu-action", (n) => n.map((x) => x.textContent)), ["Search", "Now Playing", "Queue", "Home", "Playlists", "Settings"]);
    assert.equal(await focusedKey(page), "quick:search");
    assert.deepEqual(await hintTexts(page), ["D-pad Move", "A Select", "B Back"]);
    const axe = await seriousAxeFindings(page);
    assert.deepEqual(axe, [], "axe on the quick menu: " + JSON.stringify(axe));
    await shot(page, "controller-quick-menu");
    await tap(page, "B");
    await page.waitForSelector(".controller-menu-overlay", { state: "detached" });
  });

  await t.test("the Settings panel lists the pad's id, mapping, buttons and axes", async () => {
    await page.evaluate(() => (location.hash = "#/settings"));
    const line = page.locator(".settings-controller li");
    await line.first().waitFor();
    assert.equal(await line.first().textContent(), `${PAD_ID} · standard · 17 buttons / 4 axes`);
    await page.waitForFunction(() => document.querySelector(".settings-controller").textContent.includes("1 gamepad detected"));
    await tap(page, "DOWN");
    await page.waitForFunction(() => /Last input: gamepad · Action: move-down/.test(document.querySelector(".settings-controller").textContent));
    await shot(page, "controller-settings-panel");
  });

  await t.test("with a track playing the quick menu offers the player; Visualizer opens it and the hints follow", async () => {
    await field.fill("First Light");
    await page.click(".search-dropdown .search-result:has(.search-result-title:text-is('First Light'))");
    await page.waitForFunction(() => document.querySelector("#transport .transport-title")?.textContent === "First Light");
    await tap(page, "MENU");
    await page.waitForSelector(".controller-menu-panel");
    assert.deepEqual(
      await page.$$eval(".controller-menu-action", (n) => n.map((x) => x.textContent)),
      ["Search", "Now Playing", "Queue", "Lyrics", "Visualizer", "Playback settings", "Home", "Playlists", "Settings"],
    );
    for (let i = 0; i < 8 && (await focusedKey(page)) !== "quick:visualizer"; i++) await tap(page, "DOWN");
    assert.equal(await focusedKey(page), "quick:visualizer");
    await tap(page, "A");
    await page.waitForSelector("#viz-overlay");
    await page.waitForFunction(() => document.querySelector("#controller-hints").textContent.includes("B Minimize"));
    assert.deepEqual(await hintTexts(page), ["D-pad Move", "A Select", "Y Options", "B Minimize"]);
    await shot(page, "controller-visualizer-hints");
    await tap(page, "B");
    await page.waitForSelector("#viz-overlay", { state: "detached" });
  });

  await ctx.close();
});
