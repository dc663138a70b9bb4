// Home in a real browser against a real orvaned, on a desktop (1440×900)
// and a phone (390×844), each against its own fresh server: the launcher
// while no library exists; the first run from an empty catalogue through
// the setup wizard's Finish to Home with a cover on screen; a second visit
// that paints the cached shelves while the server holds its answers back;
// Tab reaching the cards; a focused card keeping its title's contrast; a
// cold visit that draws Home once however the shell's answers come, and
// shelves read again with equal answers that keep their nodes; no
// request of a section the server does not offer; axe-core. Screenshots go
// to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  Orvaned, cleanup, countHomeDraws, launchChromium, recordingPage, seriousAxeFindings, tempFolder, waitFor,
} from "../harness.mjs";
import { makeMusicLibrary } from "../music-fixture.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
// A safety net against a hang; every wait ends on the page's own state.
const UI_TIMEOUT = 180_000;
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1440, height: 900 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];
const COVERED_ALBUM = "2001 - Odyssey";

let dir;
let media;
let browser;
const servers = {};

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "home-browser.log"), line + "\n");
}

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = realpathSync(tempFolder("orvane-home-"));
  media = join(dir, "media");
  makeMusicLibrary(media);
  for (const { name } of VIEWPORTS) {
    servers[name] = new Orvaned(binary, join(dir, name));
    await servers[name].start();
  }
  browser = await launchChromium(0);
});

after(async () => {
  if (browser) await browser.close();
  for (const s of Object.values(servers)) await s.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const openPage = (context, label) => recordingPage(context, label, note, UI_TIMEOUT);

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name + ".png") });
}

function offeredOnly(page) {
  assert.deepEqual(page.__refused, [], "no request is refused with 501");
}

const notBuiltShown = (page) => page.evaluate(() => /not built yet/i.test(document.body.textContent));

// The brightest text pixel of a PNG, as luma 0-255, decoded in a blank page.
async function brightestLuma(png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = canvas.getContext("2d");
      g.drawImage(bitmap, 0, 0);
      const d = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const lumas = [];
      for (let i = 0; i < d.length; i += 4) lumas.push(0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2]);
      lumas.sort((a, b) => b - a);
      // Not the single brightest pixel: the mean of the brightest twentieth.
      const top = lumas.slice(0, Math.max(1, Math.floor(lumas.length / 20)));
      return top.reduce((a, b) => a + b, 0) / top.length;
    }, png.toString("base64"));
  } finally {
    await page.close();
  }
}

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) {
  test(`Home on the ${name}`, async (t) => {
    const server = servers[name];
    const contextOptions = { viewport, isMobile: !!isMobile, hasTouch: !!hasTouch };

    await t.test("with no library: the launcher and the way to add media", async () => {
      const context = await browser.newContext(contextOptions);
      // Setup was skipped once: Home is what the user meets.
      await context.addInitScript(() => {
        try {
          localStorage.setItem("quorvex.setupWizard.complete", "1");
        } catch {
          /* a frame without storage */
        }
      });
      const page = await openPage(context, `${name} launcher`);
      await page.goto(server.base + "/#/home");
      await page.waitForSelector("#content .mode-launcher-tile");
      assert.equal(await page.locator("#content .page-title").textContent(), "Welcome");
      assert.equal(await page.locator("#content .welcome-lede").textContent(), "Your graph-native media server is running.");
      assert.equal(await page.locator("#content .empty-state .state-title").textContent(), "No libraries yet");
      assert.equal(await page.locator("#content .empty-state .btn.primary").textContent(), "Add your media - takes a minute");
      assert.ok((await page.locator("#content .mode-launcher-tile").count()) >= 1);
      assert.equal(await page.locator("#content .rail").count(), 0, "no shelves without a library");
      assert.equal(await notBuiltShown(page), false);
      await shot(page, `home-launcher-${name}`);
      assert.deepEqual(await seriousAxeFindings(page), []);
      offeredOnly(page);
      await context.close();
    });

    const context = await browser.newContext(contextOptions);
    const page = await openPage(context, `${name} first run`);

    await t.test("first run: setup, Finish, and Home with a cover on screen", async () => {
      await page.goto(server.base + "/");
      await page.waitForFunction(() => location.hash === "#/setup?first=1");
      await page.waitForSelector(".library-editor");
      await page.click("text=+ Add folder");
      await page.waitForSelector(".storage-path-input");
      await page.fill(".storage-path-input", media);
      await page.press(".storage-path-input", "Enter");
      await page.waitForSelector(".library-picker", { state: "detached" });
      await page.click(".library-editor .btn.primary");
      await page.waitForFunction(() => document.querySelector(".library-manager-foot .btn")?.textContent === "Finish");
      await page.click(".library-manager-foot .btn");
      await page.waitForFunction(() => location.hash === "#/home");
      await page.waitForSelector("#content .console-home .page-title");
      assert.equal(await page.locator("#content .page-title").textContent(), "Home");
      // The import goes on behind Home: the page follows it until the
      // covered album's card shows its cover.
      const cover = page.locator(`#content .console-home .card[data-context-title="${COVERED_ALBUM}"] img`).first();
      await page.waitForFunction((title) => {
        const img = document.querySelector(`#content .console-home .card[data-context-title="${title}"] img`);
        return !!img && img.complete && img.naturalWidth > 0;
      }, COVERED_ALBUM);
      await cover.scrollIntoViewIfNeeded();
      // Home draws its shelves again while the import goes on, so a card
      // scrolled to can be replaced by one at the shelf's start: the check
      // brings the card of the moment into view until it is there. It
      // scrolls the card's start to the shelf's start, where the shelf
      // snaps: a card cut off at the right edge scrolled only to "nearest"
      // is a short scroll that the snap to card starts takes back.
      await page.waitForFunction((title) => {
        const img = document.querySelector(`#content .console-home .card[data-context-title="${title}"] img`);
        const r = img && img.getBoundingClientRect();
        // A pixel's part past the edge is the layout's rounding, not a cut.
        const shown = !!r && r.width > 0 && r.top >= -1 && r.left >= -1 && r.bottom <= innerHeight + 1 && r.right <= innerWidth + 1;
        if (img && !shown) img.scrollIntoView({ block: "nearest", inline: "start", behavior: "instant" });
        return shown;
      }, COVERED_ALBUM);
      assert.equal(await page.locator("#content .home-empty").count(), 0, "no empty note beside the shelves");
      assert.equal(await notBuiltShown(page), false);
      assert.deepEqual(await page.evaluate(() => {
        const c = document.getElementById("content");
        return [c.scrollWidth <= c.clientWidth, document.documentElement.scrollWidth <= innerWidth];
      }), [true, true], "the shelves do not widen the page");
      await shot(page, `home-first-run-${name}`);
      assert.deepEqual(await seriousAxeFindings(page), []);
      offeredOnly(page);
    });

    await t.test("a second visit paints the cached shelves while the server holds its answers", async () => {
      const second = await openPage(context, `${name} warm`);
      // The shelves' answers are held until the page has painted.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await second.route(/\/api\/(entities\?|home\b|continue|listen-later|collections)/, async (route) => {
        await held;
        await route.continue().catch(() => {});
      });
      await second.goto(server.base + "/#/home");
      await second.waitForFunction((title) => {
        const home = document.querySelector("#content .console-home");
        return !!home && !home.classList.contains("assembling") &&
          !!home.querySelector(`.rail .card[data-context-title="${title}"]`);
      }, COVERED_ALBUM);
      release();
      await second.unroute(/\/api\/(entities\?|home\b|continue|listen-later|collections)/);
      assert.equal(await second.locator("#content .home-empty").count(), 0);
      await shot(second, `home-warm-${name}`);
      assert.deepEqual(second.__errors, [], "nothing logged as an error on a warm visit");
      offeredOnly(second);
      await second.close();
    });

    if (name === "desktop") {
      await t.test("Tab reaches the cards", async () => {
        await page.mouse.move(0, 0);
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        let reached = null;
        for (let i = 0; i < 40 && !reached; i++) {
          await page.keyboard.press("Tab");
          reached = await page.evaluate(() => {
            const a = document.activeElement;
            return a && a.closest("#content .console-home") && a.classList.contains("card") ? a.getAttribute("data-context-title") : null;
          });
        }
        assert.ok(reached, "Tab reaches a card of Home");
      });

      await t.test("a focused card keeps its title's contrast", async () => {
        const card = page.locator(`#content .console-home .card[data-context-title="${COVERED_ALBUM}"]`).first();
        const title = card.locator(".card-title");
        await page.mouse.move(0, 0);
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        const plain = await brightestLuma(await title.screenshot());
        // A key press first: focus given after it shows as keyboard focus.
        await page.keyboard.press("Tab");
        await card.focus();
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect.getTiming().iterations === Infinity));
        assert.equal(await card.evaluate((n) => n.matches(":focus-visible")), true, "the card shows keyboard focus");
        const focused = await brightestLuma(await title.screenshot());
        note(`title luma plain ${plain.toFixed(1)}, focused ${focused.toFixed(1)}`);
        assert.ok(focused >= plain * 0.95, `the focused title keeps its brightness (${focused.toFixed(1)} against ${plain.toFixed(1)})`);
        await shot(page, "home-focused-card-desktop");
      });

      await t.test("a cold visit draws Home once, and answers read again equal keep the page", async () => {
        await server.settled(UI_TIMEOUT);
        await server.must("POST", "/api/collections", { name: "Road Trip", type: "manual" }, 201);
        // No service worker: once one controls the page, its own fetches
        // answer the page's reads and the routes below never see them.
        const cold = await browser.newContext({ ...contextOptions, serviceWorkers: "block" });
        await cold.addInitScript(countHomeDraws);
        const visit = await openPage(cold, "desktop cold visit");
        // The shell's answers in the order that used to draw Home twice: the
        // libraries, then the modes (Home is drawn from both), the playlists
        // last. Home's own read of the playlists waits until the shell has
        // its list, so the sidebar shows "Road Trip" first when the shell's
        // refresh ends.
        const gate = () => {
          let open;
          const opened = new Promise((resolve) => { open = resolve; });
          return { open, opened };
        };
        const libraries = gate();
        const shellPlaylists = gate();
        const homePlaylists = gate();
        await visit.route(/\/api\/libraries$/, async (route) => {
          await route.fulfill({ response: await route.fetch() });
          libraries.open();
        });
        await visit.route(/\/api\/modes$/, async (route) => {
          await libraries.opened;
          await route.continue();
        });
        let playlistAsks = 0;
        await visit.route(/\/api\/collections$/, async (route) => {
          await (playlistAsks++ === 0 ? shellPlaylists : homePlaylists).opened;
          await route.continue();
        });
        // The hub passes everything but its catalogue versions: the test
        // sends the one that has the page read its shelves again.
        let hub;
        await visit.routeWebSocket(/\/ws(\?|$)/, (ws) => {
          hub = ws;
          const upstream = ws.connectToServer();
          ws.onMessage((m) => upstream.send(m));
          upstream.onMessage((m) => {
            if (!/"topic"\s*:\s*"catalog"/.test(String(m))) ws.send(m);
          });
        });
        await visit.goto(server.base + "/#/home");
        await visit.waitForSelector("#content .console-home");
        shellPlaylists.open();
        await visit.waitForFunction(() => /Road Trip/.test(document.querySelector("#sidebar")?.textContent || ""));
        homePlaylists.open();
        await visit.waitForFunction(() => {
          const home = document.querySelector("#content .console-home");
          return !!home && !home.hasAttribute("aria-busy") && !home.classList.contains("assembling");
        });
        assert.equal(await visit.evaluate(() => window.__homeDraws.pages), 1, "the shell's refresh does not draw Home again");

        // Every shelf is read again once the catalogue's version moves; the
        // server answers as before but for one more living card, answered
        // once every other shelf has its answer: only the living cards'
        // slot is drawn again.
        const sections = ["/api/continue", "/api/listen-later", "/api/entities", "/api/collections"];
        const pending = new Set();
        const seen = new Set();
        visit.on("request", (r) => {
          const path = new URL(r.url()).pathname;
          if (!path.startsWith("/api/") || path === "/api/home") return;
          pending.add(r);
          seen.add(path);
        });
        for (const done of ["requestfinished", "requestfailed"]) visit.on(done, (r) => pending.delete(r));
        await visit.route(/\/api\/home(\?|$)/, async (route) => {
          const response = await route.fetch();
          const body = await response.json();
          body.cards = [...(body.cards || []), { title: "Night Drive", items: [{ entityId: "night-drive", type: "music.album", title: "Night Drive" }] }];
          await waitFor("the other shelves' answers", () => sections.every((p) => seen.has(p)) && pending.size === 0, UI_TIMEOUT, 20);
          await route.fulfill({ response, json: body });
        });
        const drawnBefore = await visit.evaluate(() => [...document.querySelectorAll("#content .home-slot")]
          .filter((s) => s.firstChild && !s.querySelector(".living-cards"))
          .map((s) => {
            s.firstChild.__drawnBefore = true;
            return s.querySelector("h2").textContent;
          }));
        assert.ok(drawnBefore.includes("Recently Added Music"), drawnBefore.join(", "));
        hub.send(JSON.stringify({ topic: "catalog", data: { version: "moved", count: 1, ready: true } }));
        await visit.waitForFunction(() => [...document.querySelectorAll("#content .rail-title")].some((t) => t.textContent === "Night Drive"));
        const keptNodes = await visit.evaluate(() => [...document.querySelectorAll("#content .home-slot")]
          .filter((s) => s.firstChild && s.firstChild.__drawnBefore)
          .map((s) => s.querySelector("h2").textContent));
        assert.deepEqual(keptNodes, drawnBefore, "every shelf read again equal keeps its node");
        assert.equal(await visit.evaluate(() => window.__homeDraws.pages), 1, "Home is not drawn again");
        offeredOnly(visit);
        await cold.close();
      });

      await t.test("plays of a track make a daily mix that leads Home", async () => {
        const [track] = await server.must("GET", "/api/entities?type=music.track&limit=1");
        for (const eventType of ["start", "complete"]) {
          await server.must("POST", `/api/play-events/${encodeURIComponent(track.id)}`, { eventType, positionSec: 1, durationSec: 1 }, 201);
        }
        const { mixes } = await server.must("GET", "/api/mixes?count=abc");
        assert.ok(mixes.length >= 1, "a mix is made");
        assert.equal(mixes[0].id, "daily-01");
        assert.match(mixes[0].title, / Mix$/);
        assert.ok(mixes[0].items.some((i) => i.entity.id === track.id), "the played track is in its mix");
        const mixed = await browser.newContext(contextOptions);
        const visit = await openPage(mixed, "desktop mixes");
        await visit.goto(server.base + "/#/home");
        await visit.waitForSelector("#content .mix-card");
        assert.equal(await visit.textContent("#content .rail-title"), "Mixes for you", "the mixes lead Home");
        assert.equal(await visit.getAttribute("#content .mix-card", "aria-label"), "Play " + mixes[0].title);
        offeredOnly(visit);
        await mixed.close();
      });
    }
    await context.close();
  });
}
