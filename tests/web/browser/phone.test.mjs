// The shell on a phone (390×844) and on the desktop (1440×900) with three
// libraries (music, films, series), as a new user saw it: on the phone (and
// on a touch tablet) the keyboard hint bar stays out, the section tabs show
// whole inside the top bar, and the folder picker's title is not cut; at
// every size the Back label holds an accented capital ("Å") whole. Screenshots of Home with its tabs
// and of the picker go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, tempFolder } from "../harness.mjs";
import { artifacts, makeFilm, scanFilms, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("phone-browser.log");
const ALBUM = "Åsa Visor";
const SIZES = [
  { name: "phone", viewport: { width: 390, height: 844 }, phone: true, hints: false, topbar: 60 },
  { name: "desktop", viewport: { width: 1440, height: 900 }, phone: false, hints: true, topbar: 72 },
  { name: "touch tablet", viewport: { width: 1024, height: 768 }, touch: true, phone: false, hints: false, topbar: 72 },
];

let dir;
let server;
let browser;
let albumId;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-phone-");
  makeClips(join(dir, "music"), [{ dir: ALBUM, file: "01.mp3", title: "Ängel", artist: "Åsa Berg", album: ALBUM, track: 1 }]);
  makeFilm(join(dir, "films", "Night Run (2019)", "Night Run (2019).mp4"), { seconds: 2 });
  makeFilm(join(dir, "tv", "Harbor Lights", "Season 01", "Harbor Lights - S01E01.mp4"), { seconds: 2 });
  server = new Orvaned(binary, dir);
  await server.start();
  albumId = (await server.scanMusic(join(dir, "music"), 1))[0].id;
  await scanFilms(server, join(dir, "films"), ["Night Run"]);
  const tv = await server.must("POST", "/api/libraries", { name: "Series", modeId: "tv", type: "tv", folders: [join(dir, "tv")] }, 201);
  await server.must("POST", `/api/libraries/${tv.id}/scan`, undefined, 202);
  await waitUntil("the show in the catalogue", async () => {
    const list = await server.must("GET", "/api/entities?type=tv.show&limit=5");
    return (Array.isArray(list) ? list : (list && list.items) || []).length > 0;
  }, 180_000);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

for (const size of SIZES) {
  test(`the shell at ${size.name} size`, async (t) => {
    const context = await browser.newContext({ viewport: size.viewport, hasTouch: !!size.touch, serviceWorkers: "block" });
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    page.on("console", (m) => note(`${size.name} console ${m.type()}: ${m.text()}`));
    page.on("pageerror", (err) => note(`${size.name} page error: ${err.message}`));
    await page.goto(server.base + "/#/home");
    await page.waitForFunction(() => document.querySelectorAll("#section-tabs .section-tab").length >= 4);

    await t.test(size.hints ? "the hint bar names the keys" : "no hint bar and nothing past the right edge", async () => {
      const got = await page.evaluate(() => {
        const hints = document.getElementById("controller-hints");
        return {
          shown: hints.getClientRects().length > 0,
          row: parseFloat(getComputedStyle(document.body).getPropertyValue("--row-hints")),
          width: document.documentElement.scrollWidth,
        };
      });
      if (size.hints) assert.deepEqual([got.shown, got.row > 0], [true, true]);
      else assert.deepEqual(got, { shown: false, row: 0, width: size.viewport.width });
    });

    await t.test("every section tab shows whole inside the top bar", async () => {
      const got = await page.evaluate(() => {
        const list = document.getElementById("section-tabs");
        const box = list.getBoundingClientRect();
        const pill = document.querySelector(".search-pill").getBoundingClientRect();
        const bar = document.getElementById("topbar").getBoundingClientRect();
        const tabs = [...list.querySelectorAll(".section-tab")].map((tab) => {
          const r = tab.getBoundingClientRect();
          const whole = r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
          const clear = r.right <= pill.left || r.left >= pill.right || r.bottom <= pill.top || r.top >= pill.bottom;
          return { text: tab.textContent, whole, clear, inBar: r.top >= bar.top && r.bottom <= bar.bottom, cut: tab.scrollWidth > tab.clientWidth };
        });
        return { tabs, scrolls: list.scrollWidth > list.clientWidth + 0.5 || list.scrollHeight > list.clientHeight + 0.5, bar: bar.height };
      });
      note(`${size.name} tabs ${JSON.stringify(got)}`);
      assert.deepEqual(got.tabs.map((tab) => tab.text), ["Home", "Music", "Movies", "TV"]);
      for (const tab of got.tabs) assert.ok(tab.whole && tab.clear && tab.inBar && !tab.cut, `the tab ${JSON.stringify(tab)}`);
      assert.equal(got.scrolls, false, "the tab strip keeps nothing scrolled out of sight");
      assert.equal(got.bar, size.topbar);
      await shot(page, `phone-01-home-${size.name.replace(" ", "-")}`);
    });

    await t.test("the Back label holds its accented capital whole", async () => {
      await page.evaluate((id) => { location.hash = "#/entity/" + id; }, albumId);
      await page.waitForFunction((title) => document.querySelector(".back-btn .back-label")?.textContent === title, ALBUM);
      const label = await page.$eval(".back-btn .back-label", (n) => ({ scroll: n.scrollHeight, client: n.clientHeight, lineHeight: parseFloat(getComputedStyle(n).lineHeight), fontSize: parseFloat(getComputedStyle(n).fontSize) }));
      assert.ok(label.scroll <= label.client, `the label's text fits its box: ${JSON.stringify(label)}`);
      assert.ok(label.lineHeight >= 1.2 * label.fontSize, `the label's line leaves room above capitals: ${JSON.stringify(label)}`);
      await shot(page, `phone-02-back-label-${size.name.replace(" ", "-")}`);
    });

    if (size.phone) {
      await t.test("the folder picker's title is not cut", async () => {
        await page.evaluate(() => { location.hash = "#/settings/libraries?add=1"; });
        await page.click("text=+ Add folder");
        await page.waitForSelector(".storage-browser .storage-title");
        await page.waitForFunction(() => document.querySelector(".storage-status")?.textContent);
        const title = await page.$eval(".storage-browser .storage-title", (n) => {
          const r = n.getBoundingClientRect();
          return { text: n.textContent, scroll: n.scrollWidth, client: n.clientWidth, right: r.right, width: innerWidth };
        });
        note(`picker title ${JSON.stringify(title)}`);
        assert.ok(title.text, "the picker has a title");
        assert.ok(title.scroll <= title.client && title.right <= title.width, `the title shows whole: ${JSON.stringify(title)}`);
        await shot(page, "phone-03-picker");
      });
    }
    await context.close();
  });
}
