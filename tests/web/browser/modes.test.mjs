// The generic mode views in a real browser against a real orvaned that
// scanned two ffmpeg-made films: the films landing page shows the film
// grid, a card's watched toggle reaches the server, "Get Info" opens the
// film page with its play action, axe-core, and screenshots in
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;
const FILMS = ["Night Run (2019)", "Quiet Harbor (2021)"];

let dir;
let server;
let browser;
let films = [];

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "modes-" + name + ".png"), fullPage: true });
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-modes-");
  for (const title of FILMS) {
    const folder = join(dir, "media", title);
    mkdirSync(folder, { recursive: true });
    execFileSync("ffmpeg", [
      "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", join(folder, title + ".mp4"),
    ]);
  }
  server = new Orvaned(binary, dir);
  await server.start();
  const lib = await server.must("POST", "/api/libraries", { name: "Films", modeId: "movies", type: "movies", folders: [join(dir, "media")] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  const deadline = Date.now() + 120_000;
  while (Date.now() < deadline) {
    const list = await server.must("GET", "/api/entities?type=movies.movie&limit=50");
    films = Array.isArray(list) ? list : [];
    if (films.length >= FILMS.length) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.equal(films.length, FILMS.length, "both films scanned");
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("the films landing page, a watched toggle and a film page", async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(server.base + "/#/mode/movies/movies");
  await page.locator(".grid.posters .mode-card").nth(1).waitFor({ timeout: UI_TIMEOUT });
  assert.match(await page.locator("h1.page-title").first().textContent(), /^Movies · 2$/);
  assert.deepEqual(await page.locator(".mode-card .card-title").allTextContents(), ["Night Run", "Quiet Harbor"]);
  assert.deepEqual(await page.locator(".mode-card .card-subtitle").allTextContents(), ["2019", "2021"]);
  await shot(page, "grid");

  const night = films.find((f) => f.sortName === "Night Run" || (f.attrs && f.attrs.title === "Night Run"));
  const card = page.locator(`.mode-card[data-entity-id="${night.id}"]`);
  await card.hover();
  const toggle = card.locator(".watch-toggle");
  assert.equal(await toggle.getAttribute("title"), "Mark watched");
  await toggle.click();
  await page.waitForFunction((id) => {
    const b = document.querySelector(`.mode-card[data-entity-id="${id}"] .watch-toggle`);
    return b && b.getAttribute("aria-pressed") === "true";
  }, night.id, { timeout: UI_TIMEOUT });
  assert.equal(await card.locator(".watched-badge").isVisible(), true);
  const after = await server.must("GET", "/api/entities/" + night.id);
  assert.equal(after.watched ?? (after.entity && after.entity.watched), true, "the server holds the watched state");

  await card.locator(".card-menu summary").click();
  await page.locator(".controller-menu-action", { hasText: "Get Info" }).click();
  await page.locator(".cinema-detail-header").waitFor({ timeout: UI_TIMEOUT });
  assert.equal((await page.locator(".cinema-detail-header h1, .cinema-detail-header .item-detail-title").first().textContent()).trim(), "Night Run");
  assert.equal(await page.locator(".hero-actions .btn.primary").textContent(), "▶ Play");
  await shot(page, "film");
  assert.deepEqual(await seriousAxeFindings(page), []);
  assert.deepEqual(pageErrors, []);
  await page.close();
});
