// Text entry in the top bar's search field, in a real browser against a
// real orvaned over a small scanned library: "/" opens the field with the
// on-screen keyboard, and text that comes without key presses of its own
// (an inserted text, an input method's composition, a paste) lands at the
// caret in typing order; the query does not follow the user to another
// page. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, tempFolder } from "../harness.mjs";
import { artifacts, playerPage, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("search-entry-browser.log");
const UI_TIMEOUT = 30_000;

const TRACKS = [
  { dir: "The Björk Dreams/Night", file: "01.mp3", title: "Evening Rain", artist: "The Björk Dreams", album: "Night", track: 1 },
  { dir: "Other Band/Daylight", file: "01.mp3", title: "Noon Bells", artist: "Other Band", album: "Daylight", track: 1 },
];

let dir;
let server;
let browser;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-search-entry-");
  const media = join(dir, "media");
  makeClips(media, TRACKS);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 2);
  await waitForTracks(server, TRACKS.map((t) => t.title));
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const FIELD = "#topbar .search-widget .search-input";
const fieldValue = (page) => page.$eval(FIELD, (n) => n.value);
const waitForValue = (page, want) =>
  page.waitForFunction(([sel, v]) => document.querySelector(sel).value === v, [FIELD, want]);

// "/" from a page with nothing focused: the field with the on-screen
// keyboard over it, the focus on one of its keys.
async function openControllerSearch(page) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur && document.activeElement.blur());
  await page.keyboard.press("/");
  await page.waitForSelector(".osk-panel");
  await page.waitForFunction(() => document.activeElement && document.activeElement.matches(".osk-key"));
}

async function closeKeyboard(page) {
  if (await page.$(".osk-overlay")) {
    await page.keyboard.press("Escape");
    await page.waitForSelector(".osk-overlay", { state: "detached" });
  }
  await page.$eval(FIELD, (n) => {
    n.value = "";
    n.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

test("text entry in the search field", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: UI_TIMEOUT, log: note });
  const cdp = await context.newCDPSession(page);

  // Each way of entering text after two typed keys: typed keys go in
  // through the keyboard's own key handling, the rest without a key press.
  const ways = [
    ["an inserted text", () => page.keyboard.insertText("örk")],
    [
      "an input method's composition",
      async () => {
        await cdp.send("Input.imeSetComposition", { text: "ö", selectionStart: 1, selectionEnd: 1 });
        await cdp.send("Input.imeSetComposition", { text: "ör", selectionStart: 2, selectionEnd: 2 });
        await cdp.send("Input.insertText", { text: "örk" });
      },
    ],
    [
      "a paste",
      () =>
        page.evaluate(() => {
          const data = new DataTransfer();
          data.setData("text/plain", "örk");
          document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
        }),
    ],
  ];
  for (const [name, enter] of ways) {
    await t.test(`"/" then "Bj" and the rest by ${name} reads "Björk"`, async () => {
      await openControllerSearch(page);
      await page.keyboard.type("Bj");
      await waitForValue(page, "Bj");
      await enter();
      await waitForValue(page, "Björk");
      // Typing goes on at the end, whichever element has the focus now.
      await page.keyboard.type(" D");
      await waitForValue(page, "Björk D");
      await closeKeyboard(page);
    });
  }

  await t.test("the query finds its artist and stays on its own page", async () => {
    await openControllerSearch(page);
    await page.keyboard.type("Bj");
    await page.keyboard.insertText("örk");
    await waitForValue(page, "Björk");
    // Done: the field keeps the text and shows the hits.
    await page.locator(".osk-key-done").click();
    await page.waitForSelector(".osk-overlay", { state: "detached" });
    const hit = page.locator(".search-dropdown .search-result", { hasText: "The Björk Dreams" }).first();
    await hit.waitFor();
    await shot(page, "search-entry-desktop");
    await page.setViewportSize({ width: 390, height: 844 });
    await shot(page, "search-entry-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    // Another page, reached without the field: the field is empty.
    await page.locator("#content").click({ position: { x: 5, y: 5 } });
    await page.evaluate(() => (location.hash = "#/playlists"));
    await waitForValue(page, "");
    assert.equal(await page.locator(".search-dropdown").isHidden(), true);
    // A picked hit opens its page and leaves the field empty too.
    await page.locator(FIELD).fill("Björk");
    await hit.waitFor();
    await hit.click();
    await page.waitForFunction(() => location.hash.startsWith("#/entity/"));
    assert.equal(await fieldValue(page), "");
  });

  await context.close();
});
