// Loading the client in a real browser against a real orvaned: the
// browser asks for every module of the client while it reads the page,
// before app.js has even arrived, instead of discovering each import
// level only once the level above has loaded. Desktop and phone; a
// screenshot of Home on each goes to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { mkdirSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, tempFolder } from "../harness.mjs";
import { staticModuleClosure } from "../module-graph.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const MODULES = staticModuleClosure(fileURLToPath(new URL("../../../web/", import.meta.url)));
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1440, height: 900 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];

let dir;
let server;
let browser;

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = realpathSync(tempFolder("orvane-page-load-"));
  server = new Orvaned(binary, join(dir, "server"));
  await server.start();
  browser = await launchChromium(0);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) {
  test(`every module is asked for before app.js has arrived, on the ${name}`, async () => {
    const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch });
    try {
      await context.addInitScript(() => localStorage.setItem("quorvex.setupWizard.complete", "1"));
      const page = await context.newPage();
      await page.goto(server.base + "/#/home");
      // Home has rendered: every module has loaded and run.
      await page.waitForSelector("#content .mode-launcher-tile", { timeout: 180_000 });
      const loads = new Map(await page.evaluate(() => performance.getEntriesByType("resource")
        .filter((r) => r.initiatorType !== "fetch" && r.initiatorType !== "xmlhttprequest")
        .map((r) => [new URL(r.name).pathname, { start: r.startTime, end: r.responseEnd }])));
      const app = loads.get("/app.js");
      assert.ok(app, "app.js was loaded");
      const late = MODULES.filter((m) => !loads.has(m) || loads.get(m).start > app.end);
      assert.deepEqual(late, [], "modules asked for only after app.js had arrived (or never)");
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: join(artifacts, `page-load-home-${name}.png`) });
    } finally {
      await context.close();
    }
  });
}
