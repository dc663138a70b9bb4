// The web client in a real browser against a real orvaned: pairing from
// another host name, the catalogue grid, search and an album page on
// ffmpeg-tagged clips (one album titled like markup), the local console
// without a gate, and the service worker serving the grid with the server
// stopped. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, tempFolder, waitFor } from "../harness.mjs";

const MARKUP_TITLE = "<img src=x onerror=alert(1)>";
const TRACKS = [
  { dir: "Quiet Fields", file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: "Quiet Fields", track: 1 },
  { dir: "Quiet Fields", file: "02.mp3", title: "Evening Rain", artist: "Test Artist", album: "Quiet Fields", track: 2 },
  { dir: "Markup", file: "01.mp3", title: "Needle Track", artist: "Other Artist", album: MARKUP_TITLE, track: 1 },
];

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;

let dir;
let server;
let browser;
const dialogs = [];
const violations = [];

// The browser's side of the run, for reading after a failure.
function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "browser.log"), line + "\n");
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name + ".png"), fullPage: true });
}

// A page that records CSP violations and dialogs (an alert would mean the
// markup title ran).
async function openPage(context, origin) {
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on("dialog", (d) => {
    dialogs.push(`${origin}: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(`${origin}: ${m.text()}`);
    note(`${origin} console ${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (err) => note(`${origin} page error: ${err.message}`));
  page.on("requestfailed", (r) => note(`${origin} request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => {
    if (r.status() >= 400) note(`${origin} ${r.status()} ${r.request().method()} ${r.url()}${r.fromServiceWorker() ? " (worker)" : ""}`);
  });
  // The page's API requests still unanswered and the answers' statuses.
  const isApi = (r) => new URL(r.url()).pathname.startsWith("/api/");
  page.__api = { open: new Set(), answers: [] };
  page.on("request", (r) => isApi(r) && page.__api.open.add(r));
  page.on("response", (r) => isApi(r.request()) && page.__api.answers.push(`${r.status()} ${r.request().method()} ${r.url()}`));
  page.on("requestfinished", (r) => page.__api.open.delete(r));
  page.on("requestfailed", (r) => page.__api.open.delete(r));
  return page;
}

// Waits until every API request the page has made is answered, then
// answers the answers that were 401 (each would bring the pairing gate back).
async function unauthorizedOnceSettled(page) {
  await waitFor("the page's API requests to be answered", () => page.__api.open.size === 0, 60_000, 50).catch((err) => {
    throw new Error(`${err.message}; still open: ${[...page.__api.open].map((r) => r.url()).join(", ")}`);
  });
  return page.__api.answers.filter((a) => a.startsWith("401 "));
}

async function cspViolations(page) {
  return page.evaluate(() => window.__csp || []);
}

async function shellDrawn(page) {
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
}

async function albumGrid(page, origin) {
  await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
  await page.waitForFunction(() => document.querySelectorAll("#content .album-card").length >= 2);
  return page.$$eval("#content .album-card .card-title", (ns) => ns.map((n) => n.textContent));
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-web-");
  makeClips(join(dir, "media"), TRACKS);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(join(dir, "media"), 2);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("the web client end to end", async (t) => {
  const remote = `http://orvane.test:${server.port}`;
  const context = await browser.newContext();
  const page = await openPage(context, "orvane.test");

  await t.test("another host name gets exactly one pairing card", async () => {
    await page.goto(remote + "/");
    await page.waitForSelector("#pair-gate .pair-card");
    assert.equal(await page.locator("#pair-gate").count(), 1);
    assert.equal(await page.locator(".pair-card").count(), 1);
    assert.equal(await page.locator(".pair-title").textContent(), "Pair with your server");
    await shot(page, "01-pairing-card");
  });

  await t.test("a wrong code is rejected in the same card", async () => {
    await page.fill("#pair-gate input.pair-code", "ZZZZ9999");
    await page.click("#pair-gate button.primary");
    await page.waitForFunction(() => {
      const s = document.querySelector("#pair-gate .pair-status");
      return s && s.textContent === "That code was rejected. Try again.";
    });
    assert.equal(await page.locator(".pair-card").count(), 1);
  });

  await t.test("a console pairing code reaches home", async () => {
    const { code } = await server.must("POST", "/api/pair", { label: "browser test" });
    await page.fill("#pair-gate input.pair-code", code);
    await page.click("#pair-gate button.primary");
    await page.waitForFunction(() => location.hash === "#/home" && !document.querySelector("#pair-gate"));
    await shellDrawn(page);
    const cookies = await context.cookies(remote);
    const session = cookies.find((c) => c.name === "qx_session");
    assert.ok(session, "the session cookie is set");
    assert.equal(session.httpOnly, true);
    assert.ok(session.expires > Date.now() / 1000 + 80 * 86400, "the cookie lasts as long as the session");
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvex.token")), null);
    await shot(page, "02-home");
  });

  await t.test("a reload stays in", async () => {
    page.__api.answers.length = 0;
    await page.reload();
    await shellDrawn(page);
    // The shell's requests are all answered, none 401: the gate has no
    // cause to come back.
    assert.deepEqual(await unauthorizedOnceSettled(page), []);
    assert.equal(await page.locator("#pair-gate").count(), 0);
  });

  await t.test("the grid shows both albums, the markup title as text", async () => {
    const titles = await albumGrid(page, "orvane.test");
    assert.deepEqual([...titles].sort(), ["Quiet Fields", MARKUP_TITLE].sort());
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await shot(page, "03-album-grid");
  });

  await t.test("search finds a track", async () => {
    await page.click(".search-pill");
    await page.fill(".cmdk-input", "Evening");
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".cmdk-row .cmdk-title")].some((n) => n.textContent === "Evening Rain"));
    await shot(page, "04-search");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".cmdk-overlay"));
  });

  await t.test("the markup album opens with its title as text", async () => {
    await albumGrid(page, "orvane.test");
    await page.click(`#content .album-card[title="${MARKUP_TITLE}"]`);
    await page.waitForFunction(() => location.hash.startsWith("#/entity/"));
    await page.waitForFunction((title) => {
      const h = document.querySelector("#content h1.page-title");
      return h && h.textContent === title;
    }, MARKUP_TITLE);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await page.waitForFunction(() => document.body.textContent.includes("Needle Track"));
    await shot(page, "05-album-page");
  });

  await t.test("after the device is deleted the next request shows the card", async () => {
    const { devices } = await server.must("GET", "/api/devices");
    assert.equal(devices.length, 1);
    await server.must("DELETE", `/api/devices/${encodeURIComponent(devices[0].id)}`);
    // The page holds everything it drew; its next request to the server is
    // the session check of a reload, which the revoked cookie fails.
    await page.reload();
    await page.waitForSelector("#pair-gate .pair-card");
    assert.equal(await page.locator(".pair-card").count(), 1);
    await shot(page, "06-card-after-revoke");
  });

  assert.deepEqual(dialogs, [], "no script of a title ran");
  await context.close();

  const local = `http://127.0.0.1:${server.port}`;
  const localContext = await browser.newContext();
  const localPage = await openPage(localContext, "127.0.0.1");

  await t.test("the console gets no card and no policy violation", async () => {
    await localPage.goto(local + "/");
    await shellDrawn(localPage);
    assert.deepEqual(await unauthorizedOnceSettled(localPage), []);
    assert.equal(await localPage.locator("#pair-gate").count(), 0);
    await localPage.evaluate(() => navigator.serviceWorker.ready);
    // Once the worker controls the page, its answers go through the caches.
    await localPage.reload();
    await shellDrawn(localPage);
    await localPage.waitForFunction(() => navigator.serviceWorker.controller !== null);
    const titles = await albumGrid(localPage, "127.0.0.1");
    assert.equal(titles.length, 2);
    assert.deepEqual(await cspViolations(localPage), []);
    assert.deepEqual(violations, []);
    await shot(localPage, "07-console-grid");
  });

  await t.test("with orvaned stopped the worker serves the grid", async () => {
    await server.stop();
    await localPage.reload();
    try {
      await shellDrawn(localPage);
    } catch (err) {
      await shot(localPage, "08-offline-failure");
      throw err;
    }
    const titles = await albumGrid(localPage, "127.0.0.1");
    assert.deepEqual([...titles].sort(), ["Quiet Fields", MARKUP_TITLE].sort());
    await shot(localPage, "08-offline-grid");
  });

  assert.deepEqual(dialogs, [], "no script of a title ran");
  await localContext.close();
});
