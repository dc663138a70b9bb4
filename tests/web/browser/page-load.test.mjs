// Loading the client in a real browser against a real orvaned: the
// browser asks for every module of the client while it reads the page
// (the page's own preload links start each request), instead of
// discovering each import level only once the level above has loaded.
// Who started a request is read from the browser's network events, not
// from timings, which a loaded machine reorders. Desktop and phone; a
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
  test(`every module is asked for by the page itself, on the ${name}`, async () => {
    const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch });
    try {
      await context.addInitScript(() => localStorage.setItem("quorvex.setupWizard.complete", "1"));
      const page = await context.newPage();
      // The first request of each path and what started it: "parser" for
      // the page's links, "script" for an import found in a loaded module.
      const initiators = new Map();
      const cdp = await context.newCDPSession(page);
      cdp.on("Network.requestWillBeSent", (e) => {
        const path = new URL(e.request.url).pathname;
        if (!initiators.has(path)) initiators.set(path, e.initiator.type);
      });
      await cdp.send("Network.enable");
      await page.goto(server.base + "/#/home");
      // Home has rendered: every module has loaded and run.
      await page.waitForSelector("#content .mode-launcher-tile", { timeout: 180_000 });
      assert.equal(initiators.get("/app.js"), "parser", "app.js was asked for by the page");
      const late = MODULES.filter((m) => initiators.get(m) !== "parser");
      assert.deepEqual(
        late.map((m) => [m, initiators.get(m) || "never"]),
        [],
        "modules the page did not ask for itself (found by an import, or never asked for)",
      );
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: join(artifacts, `page-load-home-${name}.png`) });
    } finally {
      await context.close();
    }
  });
}
