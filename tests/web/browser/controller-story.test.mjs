// The new user's first session, as a person on a sofa would live it: on a
// fresh orvaned with no library, set up a music library through the folder
// picker, watch the live scan row, Finish, open Music, reach an album, play
// a track, seek with the J and L shortcuts and open the queue from the
// quick menu. Once with the keyboard alone (any pointer event fails the
// test), once with the pointer; then a pad's Y opens a card's actions. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, findOnPath, launchChromium, makeClips, seriousAxeFindings, tempFolder, waitFor } from "../harness.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;
// The standard mapping's Y button.
const Y = 3;

const made = [];
let browser;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "controller-story.log"), line + "\n");
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "story-" + name + ".png") });
}

// A home folder holding "media": a two-track album and one 30-second song
// to play and seek in.
function makeHome() {
  const dir = tempFolder("orvane-story-");
  const home = realpathSync(dir);
  makeClips(join(home, "media"), [
    { dir: "Quiet Fields", file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: "Quiet Fields", track: 1 },
    { dir: "Quiet Fields", file: "02.mp3", title: "Evening Rain", artist: "Test Artist", album: "Quiet Fields", track: 2 },
  ]);
  mkdirSync(join(home, "media", "Long Drive"), { recursive: true });
  execFileSync(findOnPath(["ffmpeg"]), [
    "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=523:duration=30",
    "-metadata", "title=Open Road", "-metadata", "artist=Test Artist", "-metadata", "album=Long Drive",
    "-metadata", "track=1", "-c:a", "flac", join(home, "media", "Long Drive", "01.flac"),
  ]);
  return { dir, home };
}

async function freshServer() {
  const { dir, home } = makeHome();
  const server = new Orvaned(binary, dir);
  made.push({ dir, server });
  await server.start();
  return { server, home };
}

// Records every pointer-made event, so a keyboard-only story can prove it
// never used one.
function recordPointer() {
  window.__pointer = [];
  for (const type of ["pointerdown", "mousedown", "click"]) {
    window.addEventListener(type, (e) => {
      // A keyboard activation also fires "click", with no pointer behind it.
      if (type === "click" && e.detail === 0 && !(e.pointerType && e.pointerType !== "")) return;
      if (e.isTrusted) window.__pointer.push(type + " on " + (e.target && e.target.className));
    }, true);
  }
}

// A standard-mapping pad whose buttons the test holds: window.__hold(i, v).
function fakePad() {
  const values = new Array(17).fill(0);
  const read = () => ({
    id: "Story Pad (STANDARD GAMEPAD)", index: 0, connected: true, mapping: "standard", timestamp: performance.now(), axes: [0, 0, 0, 0],
    buttons: values.map((v) => ({ pressed: v > 0.5, touched: v > 0, value: v })),
  });
  navigator.getGamepads = () => [read(), null, null, null];
  window.__hold = (i, v) => {
    values[i] = v;
  };
  window.__plugIn = () => window.dispatchEvent(Object.assign(new Event("gamepadconnected"), { gamepad: read() }));
}

async function openPage(context, name) {
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  page.on("pageerror", (err) => note(`${name} page error: ${err.message}`));
  return page;
}

// Moves the keyboard focus onto the first element matching selector with
// the arrow keys, each press toward the target's position on screen.
async function arrowTo(page, selector, text) {
  for (let i = 0; i < 30; i++) {
    const dir = await page.evaluate(([sel, text]) => {
      const target = [...document.querySelectorAll(sel)].find((n) => !text || n.textContent.includes(text));
      if (!target) return "missing";
      const a = document.activeElement;
      if (a && (a === target || target.contains(a))) return "there";
      if (!a || a === document.body) return "ArrowDown";
      const t = target.getBoundingClientRect();
      const r = a.getBoundingClientRect();
      const dx = t.left + t.width / 2 - (r.left + r.width / 2);
      const dy = t.top + t.height / 2 - (r.top + r.height / 2);
      if (t.bottom <= r.top + 1 || t.top >= r.bottom - 1) return dy > 0 ? "ArrowDown" : "ArrowUp";
      return dx > 0 ? "ArrowRight" : "ArrowLeft";
    }, [selector, text]);
    if (dir === "there") return;
    if (dir === "missing") await page.waitForSelector(selector);
    else {
      const before = await page.evaluate(() => document.activeElement && document.activeElement.outerHTML.slice(0, 120));
      await page.keyboard.press(dir);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      note(`${dir} from ${before}`);
    }
  }
  const at = await page.evaluate(() => document.activeElement && document.activeElement.outerHTML.slice(0, 200));
  await shot(page, "stuck");
  assert.fail(`the arrows never reached ${selector}; the focus is on ${at}`);
}

// The story's steps, done by `act(selector)`: with the keyboard, arrows to
// the element then Enter; with the pointer, a click.
async function story(page, server, home, act, label) {
  await page.goto(server.base + "/");
  await page.waitForFunction(() => location.hash === "#/setup?first=1");
  await page.waitForSelector(".library-editor");
  await shot(page, label + "-01-setup");

  await act(".library-editor .library-add-folder");
  await page.waitForFunction((h) => document.querySelector(".storage-status")?.textContent === h, home);
  await act(".storage-row", "media");
  await page.waitForFunction((p) => document.querySelector(".storage-status")?.textContent === p, join(home, "media"));
  await shot(page, label + "-02-picker");
  await act(".storage-tools .btn.primary");
  await page.waitForSelector(".library-picker", { state: "detached" });
  await page.waitForFunction((p) => [...document.querySelectorAll(".library-editor .library-folder-label")].some((n) => n.textContent === p), join(home, "media"));

  await act(".library-editor .btn.primary");
  // The live row under the new library counts the files.
  await page.waitForFunction(() => /\b3\s*processed/.test(document.querySelector(".library-row .library-row-scan")?.textContent || ""), null, { timeout: 60_000 });
  await shot(page, label + "-03-scanned");
  // "processed" counts the walk's files; the albums exist once the import
  // has made them, and the recently added grid lists what exists when it
  // opens, so the story opens Music after that.
  await waitFor("the import to make both albums", async () => {
    const r = await server.api("GET", "/api/entities?type=music.album&limit=1");
    return Number(r.headers.get("x-total-count")) >= 2;
  }, 180_000);
  await page.waitForFunction(() => document.querySelector(".library-manager-foot .btn")?.textContent === "Finish");
  await act(".library-manager-foot .btn");
  await page.waitForFunction(() => location.hash.startsWith("#/home"));
  // Home has rendered and the focus layer has placed its first selection:
  // until then, the end of the page's render takes the focus away, also
  // from a tab the arrows reached meanwhile.
  await page.waitForFunction(() => {
    if (document.querySelector("#content[aria-busy], #content [aria-busy]")) return false;
    if (!document.body.classList.contains("controller-navigation")) return true;
    const a = document.activeElement;
    return !!a && a !== document.body;
  });

  await act(".mode-launcher-tile[href='#/mode/music'], #section-tabs [data-focus-key='#/mode/music']");
  await page.waitForFunction(() => location.hash.startsWith("#/mode/music"));
  // The overview shows the recent covers; the albums are on their tab.
  await act("#content .page-tabs [role=tab]", "Albums");
  await page.waitForFunction(() => location.hash === "#/mode/music/albums");
  await page.waitForSelector("#content .album-card[title='Long Drive']");
  await shot(page, label + "-04-music");
  await act("#content .album-card[title='Long Drive']");
  await page.waitForFunction(() => location.hash.startsWith("#/entity/"));
  await page.waitForSelector("#content .play-now");
  if (label === "keys") {
    assert.ok(await page.evaluate(() => document.body.classList.contains("controller-navigation")));
    assert.deepEqual(await seriousAxeFindings(page), []);
    await shot(page, label + "-album");
  }
  await act("#content .play-now");
  await page.waitForSelector("#transport button[aria-label=Pause]");
  await page.waitForFunction(atLeast, 1);
  await shot(page, label + "-05-playing");
}

// The seek slider's position in whole seconds.
function seconds() {
  const text = document.querySelector("#transport .transport-seek")?.getAttribute("aria-valuetext") || "";
  const m = /^(\d+):(\d\d) of/.exec(text);
  return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
}

// Whether the seek slider shows at least min seconds.
function atLeast(min) {
  const m = /^(\d+):(\d\d) of/.exec(document.querySelector("#transport .transport-seek")?.getAttribute("aria-valuetext") || "");
  return !!m && Number(m[1]) * 60 + Number(m[2]) >= min;
}

// Whether it shows at most max seconds.
function atMost(max) {
  const m = /^(\d+):(\d\d) of/.exec(document.querySelector("#transport .transport-seek")?.getAttribute("aria-valuetext") || "");
  return !!m && Number(m[1]) * 60 + Number(m[2]) <= max;
}

// J and L seek back and on; the quick menu's Queue opens the queue. The
// track is paused first, so that the positions are exact however slowly the
// machine answers.
async function seekAndQueue(page, label, pause, openQueue) {
  await pause();
  await page.waitForSelector("#transport button[aria-label=Play]");
  const start = await page.evaluate(seconds);
  await page.keyboard.press("l");
  await page.waitForFunction(atLeast, start + 9);
  const on = await page.evaluate(seconds);
  await page.keyboard.press("j");
  await page.waitForFunction(atMost, on - 8);
  await openQueue();
  await page.waitForSelector(".transport-queue-row.current:has-text('Open Road')");
  await shot(page, label + "-06-queue");
}

async function withServer(fn) {
  const { server, home } = await freshServer();
  const browser = await launchChromium(server.port, ["--autoplay-policy=no-user-gesture-required", "--disable-audio-output"]);
  try {
    await fn(browser, server, home);
  } finally {
    await browser.close();
  }
}

before(() => {
  assert.ok(binary, "ORVANED must name the built orvaned");
});

after(async () => {
  for (const { dir, server } of made) {
    await server.stop();
    if (!process.env.ORVANE_KEEP_TEMP) cleanup(dir);
  }
});

test("a new user's first session with the keyboard alone", async () => {
  await withServer(async (browser, server, home) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(recordPointer);
    const page = await openPage(context, "keyboard");
    const act = async (selector, text) => {
      await arrowTo(page, selector, text);
      await page.keyboard.press("Enter");
    };
    await story(page, server, home, act, "keys");
    assert.ok(await page.evaluate(() => document.body.classList.contains("controller-navigation")));
    await seekAndQueue(page, "keys", () => page.keyboard.press("k"), async () => {
      await page.keyboard.press("q");
      await page.waitForSelector(".controller-menu-action");
      await arrowTo(page, ".controller-menu-action[data-focus-key='quick:queue']");
      await page.keyboard.press("Enter");
    });
    assert.deepEqual(await page.evaluate(() => window.__pointer), []);
    await context.close();
  });
});

test("the same first session with the pointer", async () => {
  await withServer(async (browser, server, home) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await openPage(context, "pointer");
    const act = (selector, text) => page.click(text ? `${selector}:has-text('${text}')` : selector);
    await story(page, server, home, act, "pointer");
    await seekAndQueue(page, "pointer", () => page.click("#transport button[aria-label=Pause]"), () => page.click("#transport .transport-queue"));
    await context.close();
  });
});

test("a pad's Y on a focused card opens its actions", async () => {
  const { server, home } = await freshServer();
  await server.scanMusic(join(home, "media"), 1);
  await waitFor("2 albums counted in the catalogue", async () => {
    const r = await server.api("GET", "/api/entities?type=music.album&limit=1");
    return Number(r.headers.get("x-total-count")) >= 2;
  }, 180_000, 200);
  const browser = await launchChromium(server.port);
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(fakePad);
    const page = await openPage(context, "pad");
    await page.goto(server.base + "/#/mode/music/albums");
    await page.waitForSelector("#content .album-card");
    await page.evaluate(() => window.__plugIn());
    await page.waitForFunction(() => document.activeElement?.classList.contains("album-card"));
    // A button already held when the pad is first read is no press: let the
    // poll see it released first.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    const card = await page.evaluate(() => document.activeElement.getAttribute("title"));
    await page.evaluate((y) => window.__hold(y, 1), Y);
    await page.waitForSelector(".controller-menu-overlay .controller-menu-action");
    await page.evaluate((y) => window.__hold(y, 0), Y);
    const menu = await page.evaluate(() => ({
      title: document.querySelector(".controller-menu-overlay")?.textContent || "",
      actions: [...document.querySelectorAll(".controller-menu-action")].map((n) => n.textContent),
      focused: document.activeElement.classList.contains("controller-menu-action"),
    }));
    note(`pad menu for ${card}: ${menu.actions.join(", ")}`);
    assert.ok(menu.title.includes(card), `the menu names ${card}: ${menu.title}`);
    assert.ok(menu.actions.length > 1 && menu.focused, JSON.stringify(menu));
    assert.equal(new Set(menu.actions).size, menu.actions.length, "no action twice");
    await shot(page, "pad-card-actions");
    await context.close();
  } finally {
    await browser.close();
  }
});
