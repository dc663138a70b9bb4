// The activity indicator and panel in a real browser against a real
// orvaned: two empty .mp3 files in a scanned music folder need review, so
// the indicator shows the alert mark and the number; it opens the
// "Activity" panel, Escape closes it without moving the page, and the
// review row opens the Needs Review page. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { Orvaned, cleanup, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;

let dir;
let server;
let browser;
let reviewCount = 0;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "activity-browser.log"), line + "\n");
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name + ".png") });
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-activity-");
  const media = join(dir, "media", "Broken");
  mkdirSync(media, { recursive: true });
  for (const f of ["01.mp3", "02.mp3"]) writeFileSync(join(media, f), "");
  server = new Orvaned(binary, dir);
  await server.start();
  const lib = await server.must("POST", "/api/libraries", { name: "Music", modeId: "music", type: "music", folders: [join(dir, "media")] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    const r = await server.must("GET", "/api/unmatched?limit=1");
    if (r && r.count > 0) {
      reviewCount = r.count;
      break;
    }
    await sleep(250);
  }
  assert.ok(reviewCount > 0, "the empty files need review");
  // The indicator names a running scan before the review count: the scan
  // that marked the files has to end first.
  await server.settled(60_000);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("the activity indicator and panel", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  await page.goto(server.base + "/#/mode/music/albums");

  const indicator = page.locator(".scan-indicator");

  await t.test("files needing review show the mark and the number", async () => {
    await page.waitForFunction(
      (n) => {
        const b = document.querySelector("#topbar .scan-indicator");
        if (!b || b.hidden) return false;
        const alert = b.querySelector(".scan-indicator-alert");
        const count = b.querySelector(".scan-indicator-count");
        return !alert.hidden && !count.hidden && count.textContent === String(n);
      },
      reviewCount,
    );
    assert.equal(await indicator.locator(".scan-indicator-alert").textContent(), "!");
    const title = `${reviewCount} ${reviewCount === 1 ? "item needs review" : "items need review"}`;
    assert.equal(await indicator.getAttribute("title"), title);
    assert.equal(await indicator.getAttribute("aria-label"), "Open activity panel, " + title);
    await shot(page, "activity-indicator");
  });

  await t.test("clicking opens the panel and Escape closes it where the page is", async () => {
    const before = await page.evaluate(() => location.hash);
    await indicator.click();
    const panel = page.locator(".scan-panel-overlay .scan-panel");
    await panel.waitFor();
    assert.equal(await panel.locator(".scan-panel-title").textContent(), "Activity");
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains("scan-panel-close"));
    await page.locator(".scan-panel-list .scan-row.review").waitFor();
    await shot(page, "activity-panel");
    assert.deepEqual(await seriousAxeFindings(page), []);
    await page.keyboard.press("Escape");
    await page.locator(".scan-panel-overlay").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => location.hash), before);
  });

  await t.test("the review row opens Needs Review", async () => {
    await indicator.click();
    const review = page.locator(".scan-panel-list .scan-row.review");
    await review.waitFor();
    assert.match(await review.textContent(), /❗ \d+ items? needs? review/);
    await review.click();
    await page.waitForFunction(() => location.hash === "#/unmatched");
    assert.equal(await page.locator(".scan-panel-overlay").count(), 0);
  });

  await context.close();
});
