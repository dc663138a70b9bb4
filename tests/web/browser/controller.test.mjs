// Controller and keyboard-only use in a real browser against a scanned
// library of many tiny albums: a scripted standard-mapping gamepad (an init
// script replaces navigator.getGamepads) moves the focus by geometry across
// the album grid, repeats while held, switches section tabs, goes back from
// an album to its card even after the grid windowed it out, and steps the
// volume slider; axe runs with controller navigation on. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { gridAlbums, writeGridLibrary } from "../grid-fixture.mjs";
import { Orvaned, cleanup, launchChromium, seriousAxeFindings, tempFolder, waitFor } from "../harness.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;
const ALBUMS = gridAlbums(120);

// Standard-mapping button indices.
const A = 0;
const B = 1;
const LB = 4;
const RB = 5;
const DOWN = 13;
const RIGHT = 15;

let dir;
let server;
let browser;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "controller-browser.log"), line + "\n");
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "controller-" + name + ".png") });
}

// The scripted pad: window.__pad holds the button values and axes the next
// poll reads; window.__padConnect announces it.
function installPad() {
  const state = { buttons: new Array(17).fill(0), axes: [0, 0, 0, 0] };
  const snapshot = () => ({
    id: "Orvane Test Pad (STANDARD GAMEPAD)",
    index: 0,
    connected: true,
    mapping: "standard",
    timestamp: performance.now(),
    buttons: state.buttons.map((v) => ({ pressed: v > 0.5, touched: v > 0, value: v })),
    axes: state.axes.slice(),
  });
  window.__pad = state;
  navigator.getGamepads = () => [snapshot(), null, null, null];
  window.__padConnect = () => {
    const ev = new Event("gamepadconnected");
    Object.defineProperty(ev, "gamepad", { value: snapshot() });
    window.dispatchEvent(ev);
  };
}

// Presses a button until the page shows the expected change, then lets go
// and waits until the release was read. The release happens in the
// client's own focus, input or route change that brings the change about,
// so a slow machine holds the button no longer than that (a longer hold
// would repeat).
async function pressUntil(page, button, condition, arg) {
  await page.evaluate(`(() => {
    const cond = ${condition.toString()};
    const arg = ${JSON.stringify(arg === undefined ? null : arg)};
    const b = ${Number(button)};
    const release = () => {
      if (window.__pad.buttons[b] && cond(arg)) window.__pad.buttons[b] = 0;
    };
    window.__padRelease = release;
    for (const type of ["focusin", "input", "change"]) document.addEventListener(type, release, true);
    window.addEventListener("hashchange", release, true);
    window.__pad.buttons[b] = 1;
  })()`);
  try {
    await page.waitForFunction(condition, arg);
  } finally {
    await page.evaluate((b) => {
      const release = window.__padRelease;
      for (const type of ["focusin", "input", "change"]) document.removeEventListener(type, release, true);
      window.removeEventListener("hashchange", release, true);
      window.__pad.buttons[b] = 0;
    }, button);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
}

const activeKey = () => {
  const a = document.activeElement;
  return a ? a.getAttribute("data-focus-key") : null;
};

// The focused element's centre in the coordinates of the scrolled content.
const activeBox = () => {
  const a = document.activeElement;
  const r = a.getBoundingClientRect();
  const c = document.getElementById("content");
  return { key: a.getAttribute("data-focus-key"), x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2 + c.scrollTop), h: r.height };
};

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-controller-");
  writeGridLibrary(join(dir, "media"), ALBUMS);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(join(dir, "media"), 1);
  await waitFor(`${ALBUMS.length} albums counted in the catalogue`, async () => {
    const r = await server.api("GET", "/api/entities?type=music.album&limit=1");
    return Number(r.headers.get("x-total-count")) >= ALBUMS.length;
  }, 180_000);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("a scripted gamepad drives the client", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(installPad);
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  await page.goto(server.base + "/#/mode/music/albums");
  await page.waitForFunction(() => document.querySelectorAll("#content .vgrid-wrap .album-card").length >= 8);
  await page.evaluate(() => window.__padConnect());
  // The primed selection: the grid's first card.
  await page.waitForFunction(() => {
    const a = document.activeElement;
    return a && a.classList.contains("album-card") && document.body.classList.contains("controller-navigation");
  });

  await t.test("the D-pad moves by geometry across the grid rows", async () => {
    const start = await page.evaluate(activeBox);
    await pressUntil(page, RIGHT, (k) => document.activeElement.getAttribute("data-focus-key") !== k, start.key);
    const right = await page.evaluate(activeBox);
    assert.ok(Math.abs(right.y - start.y) < start.h / 4, "right stays in the row");
    assert.ok(right.x > start.x, "right goes right");
    let prev = right;
    for (let row = 0; row < 2; row++) {
      await pressUntil(page, DOWN, (k) => document.activeElement.getAttribute("data-focus-key") !== k, prev.key);
      const down = await page.evaluate(activeBox);
      assert.ok(Math.abs(down.x - right.x) < 8, "down keeps the column");
      assert.ok(down.y > prev.y, "down goes to the next row");
      prev = down;
    }
    assert.equal(await page.evaluate(() => document.body.dataset.inputSource), "gamepad");
    await shot(page, "grid-focus");
  });

  await t.test("holding the D-pad repeats", async () => {
    const before = await page.evaluate(activeBox);
    // One press moves one row; only repeats carry the focus three rows on.
    await pressUntil(page, DOWN, (b) => {
      const r = document.activeElement.getBoundingClientRect();
      return r.top + r.height / 2 + document.getElementById("content").scrollTop - b.y > 2.5 * b.h;
    }, before);
    const after = await page.evaluate(activeBox);
    assert.ok(Math.abs(after.x - before.x) < 8);
  });

  await t.test("back from an album returns focus to its card after windowing", async () => {
    // Far enough down that the grid's first rows are no longer mounted.
    await pressUntil(page, DOWN, () => document.getElementById("content").scrollTop > 6000);
    const card = await page.evaluate(activeKey);
    assert.ok(card, "a card holds the focus");
    await pressUntil(page, A, () => location.hash.startsWith("#/entity/"));
    // A on the album's play button plays it.
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest("#content .page"));
    await page.focus("#content .play-now");
    await pressUntil(page, A, () => document.querySelector("#transport button[aria-label=Pause]"));
    // Paused at once, so the one-second track keeps the transport shown.
    await page.evaluate(() => document.querySelector("#transport button[aria-label=Pause]").click());
    await page.waitForFunction(() => document.querySelector("#transport input.transport-volume"));
    await pressUntil(page, B, () => location.hash === "#/mode/music/albums");
    // The card has the focus again, in view.
    await page.waitForFunction((k) => {
      const a = document.activeElement;
      if (!a || a.getAttribute("data-focus-key") !== k) return false;
      const r = a.getBoundingClientRect();
      const view = document.getElementById("content").getBoundingClientRect();
      return r.top >= view.top - 1 && r.bottom <= view.bottom + 1;
    }, card);
    await shot(page, "back-to-card");
  });

  await t.test("LB and RB switch section tabs", async () => {
    const selected = () => {
      const tab = document.querySelector("#section-tabs [role=tab][aria-selected=true]");
      return tab ? tab.textContent.trim() : null;
    };
    const first = await page.evaluate(selected);
    assert.ok(first, "a section tab is selected");
    await pressUntil(page, RB, (f) => {
      const tab = document.querySelector("#section-tabs [role=tab][aria-selected=true]");
      return tab && tab.textContent.trim() !== f;
    }, first);
    await pressUntil(page, LB, (f) => {
      const tab = document.querySelector("#section-tabs [role=tab][aria-selected=true]");
      return tab && tab.textContent.trim() === f;
    }, first);
    // The page has rendered and the focus layer has placed its first
    // selection: until then, the router blurs and moves the focus when the
    // page's render ends, also away from a control focused meanwhile.
    await page.waitForFunction(() => {
      const rendered = document.querySelector("#content [data-focus-default]");
      const a = document.activeElement;
      return rendered && a && a.closest("#content");
    });
  });

  await t.test("left and right step the volume slider", async () => {
    await page.focus("#transport input.transport-volume");
    const value = () => Number(document.activeElement.value);
    const start = await page.evaluate(value);
    const right = start < Number(await page.evaluate(() => document.activeElement.max || 1));
    await pressUntil(page, right ? RIGHT : RIGHT - 1, (v) => Number(document.activeElement.value) !== v, start);
    const moved = await page.evaluate(value);
    assert.ok(right ? moved > start : moved < start);
    assert.match(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), /olume/);
  });

  await t.test("axe with controller navigation on", async () => {
    assert.ok(await page.evaluate(() => document.body.classList.contains("controller-navigation")));
    assert.deepEqual(await seriousAxeFindings(page), []);
    await shot(page, "axe");
  });
  await context.close();
});
