// The shell on a phone (390×844) and on the desktop (1366×768) with three
// libraries (music, films, series), as a new user saw it: no hint bar
// without a controller, the section tabs (Home's and the ten of Settings)
// show whole inside the top bar, a film page with a long title and a
// season page stay inside the phone's width, an episode page and its season
// card carry their own names, and the folder picker's title is not cut; at
// every size the Back label holds an accented capital ("Å") whole. On the
// desktop "/" opens the controller search in the one search box (the pill
// gives way to it), Escape twice leaves it so "?" reaches the page, and
// the transport's Lyrics button and full-screen control draw in their own
// room. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, makeFilm, scanFilms, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("phone-browser.log");
const ALBUM = "Åsa Visor";
const FILM = "Night Run Across the Long Harbour";
const SIZES = [
  { name: "phone", viewport: { width: 390, height: 844 }, mobile: true, touch: true, phone: true, topbar: 60 },
  { name: "desktop", viewport: { width: 1366, height: 768 }, phone: false, desktop: true, topbar: 72 },
  { name: "touch tablet", viewport: { width: 1024, height: 768 }, touch: true, phone: false, topbar: 72 },
];

let dir;
let server;
let browser;
let albumId;
const ids = {};

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-phone-");
  makeClips(join(dir, "music"), [{ dir: ALBUM, file: "01.mp3", title: "Ängel", artist: "Åsa Berg", album: ALBUM, track: 1 }]);
  makeFilm(join(dir, "films", `${FILM} (2019)`, `${FILM} (2019).mp4`), { seconds: 4 });
  makeFilm(join(dir, "tv", "Harbor Lights", "Season 01", "Harbor Lights - S01E01 - The Pier.mp4"), { seconds: 2 });
  server = new Orvaned(binary, dir);
  await server.start();
  albumId = (await server.scanMusic(join(dir, "music"), 1))[0].id;
  ids.film = (await scanFilms(server, join(dir, "films"), [FILM]))[FILM];
  const tv = await server.must("POST", "/api/libraries", { name: "Series", modeId: "tv", type: "tv", folders: [join(dir, "tv")] }, 201);
  await server.must("POST", `/api/libraries/${tv.id}/scan`, undefined, 202);
  await waitUntil("the show, its season and episode in the catalogue", async () => {
    for (const type of ["tv.show", "tv.season", "tv.episode"]) {
      const list = await server.must("GET", `/api/entities?type=${type}&limit=5`);
      const first = (Array.isArray(list) ? list : (list && list.items) || [])[0];
      if (first) ids[type] = first.id;
    }
    return ids["tv.show"] && ids["tv.season"] && ids["tv.episode"];
  }, 180_000);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// The section tabs as shown: each tab's text, whether it lies whole inside
// the strip and the top bar, clear of the search pill, with its text uncut;
// whether the strip keeps anything scrolled out of sight; the bar's height.
function sectionTabs(page) {
  return page.evaluate(() => {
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
}

for (const size of SIZES) {
  test(`the shell at ${size.name} size`, async (t) => {
    const context = await browser.newContext({ viewport: size.viewport, isMobile: !!size.mobile, hasTouch: !!size.touch, serviceWorkers: "block" });
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    page.on("console", (m) => note(`${size.name} console ${m.type()}: ${m.text()}`));
    page.on("pageerror", (err) => note(`${size.name} page error: ${err.message}`));
    await page.goto(server.base + "/#/home");
    await page.waitForFunction(() => document.querySelectorAll("#section-tabs .section-tab").length >= 4);

    await t.test("no hint bar without a controller, and nothing past the right edge", async () => {
      // Keys alone are no controller: the bar stays out after one.
      await page.keyboard.press("ArrowDown");
      const got = await page.evaluate(() => {
        const hints = document.getElementById("controller-hints");
        return {
          shown: hints.getClientRects().length > 0,
          row: parseFloat(getComputedStyle(document.body).getPropertyValue("--row-hints")),
          contentBottom: document.getElementById("content").getBoundingClientRect().bottom,
          width: document.documentElement.scrollWidth,
        };
      });
      assert.deepEqual(got, { shown: false, row: 0, contentBottom: size.viewport.height, width: size.viewport.width });
    });

    await t.test("every section tab shows whole inside the top bar", async () => {
      const got = await sectionTabs(page);
      note(`${size.name} tabs ${JSON.stringify(got)}`);
      assert.deepEqual(got.tabs.map((tab) => tab.text), ["Home", "Music", "Movies", "TV", "Ask"]);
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

    await t.test("the ten Settings tabs show whole inside the top bar, above the page", async () => {
      await page.evaluate(() => { location.hash = "#/settings"; });
      await page.waitForFunction(() => [...document.querySelectorAll("#section-tabs .section-tab")].some((n) => n.textContent === "General"));
      const got = await sectionTabs(page);
      note(`${size.name} settings tabs ${JSON.stringify(got)}`);
      assert.ok(got.tabs.length >= 10, "Libraries, the settings tabs and Activity");
      for (const tab of got.tabs) assert.ok(tab.whole && tab.clear && tab.inBar && !tab.cut, `the tab ${JSON.stringify(tab)}`);
      assert.equal(got.scrolls, false, "the tab strip keeps nothing scrolled out of sight");
      const below = await page.evaluate(() => document.getElementById("content").getBoundingClientRect().top >= document.getElementById("topbar").getBoundingClientRect().bottom - 0.5);
      assert.ok(below, "the page starts below the grown top bar");
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), size.viewport.width);
      await shot(page, `phone-04-settings-tabs-${size.name.replace(" ", "-")}`);
    });

    await t.test("a film page with a long title and a season page stay inside the viewport", async () => {
      for (const [what, id, title] of [["film", ids.film, FILM], ["season", ids["tv.season"], "Season 1"]]) {
        await page.evaluate((i) => { location.hash = "#/entity/" + i; }, id);
        await page.waitForFunction((want) => document.querySelector("#content .page")?.textContent.includes(want) && document.querySelector(".back-btn .back-label")?.textContent, title);
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.equal(width, size.viewport.width, `the ${what} page's width`);
        await shot(page, `phone-05-${what}-${size.name.replace(" ", "-")}`);
      }
    });

    if (size.desktop) {
      await t.test("an episode page carries the episode's title and its season card the season's name", async () => {
        await page.evaluate((i) => { location.hash = "#/entity/" + i; }, ids["tv.episode"]);
        await page.waitForFunction(() => document.querySelector("#content h1")?.textContent.trim() === "The Pier");
        assert.equal(await page.textContent(".back-btn .back-label"), "The Pier");
        const season = page.locator(`#content .card[data-entity-id="${ids["tv.season"]}"]`).first();
        await season.waitFor();
        assert.match(await season.textContent(), /Season 1/);
        assert.doesNotMatch(await page.textContent("#content"), /S0*1(E0*1)?\b/, "no catalogue codes on the page");
      });

      await t.test('"/" opens the controller search in the one search box; Escape twice leaves it, and "?" then opens the help', async () => {
        // A fresh Home, settled: the route's first selection is made.
        await page.goto(server.base + "/#/home");
        await page.waitForFunction(() => document.querySelector("#content .page-title")?.textContent.trim() === "Home" && document.activeElement && document.activeElement !== document.body);
        await page.evaluate(() => document.activeElement && document.activeElement.blur && document.activeElement.blur());
        const boxes = () => page.evaluate(() => ({
          osk: !!document.querySelector(".osk-overlay"),
          shown: [...document.querySelectorAll("#topbar .search-pill, #topbar .search-widget")].filter((n) => n.getBoundingClientRect().width > 2).map((n) => n.className.split(" ")[0]),
          value: document.querySelector("#topbar .search-input").value,
        }));
        await page.keyboard.press("/");
        await page.waitForSelector(".osk-panel");
        assert.deepEqual(await boxes(), { osk: true, shown: ["search-widget"], value: "" });
        await shot(page, "phone-06-slash-search");
        // The first Escape closes the keyboard and leaves the field to the
        // hardware keys; the second leaves the field.
        await page.keyboard.press("Escape");
        await page.waitForSelector(".osk-overlay", { state: "detached" });
        await page.waitForFunction(() => document.activeElement && document.activeElement.matches("#topbar .search-input"));
        assert.deepEqual(await boxes(), { osk: false, shown: ["search-widget"], value: "" });
        await page.keyboard.press("Escape");
        await page.waitForFunction(() => !document.activeElement || !document.activeElement.matches(".search-input"));
        assert.deepEqual(await boxes(), { osk: false, shown: ["search-pill"], value: "" });
        await page.keyboard.press("Shift+Slash");
        await page.waitForSelector(".shortcut-help-panel");
        assert.equal(await page.$eval("#topbar .search-input", (n) => n.value), "");
        await page.keyboard.press("Escape");
        await page.waitForSelector(".shortcut-help-overlay", { state: "detached" });
      });

      await t.test("the transport's Lyrics button keeps clear of the mute button", async () => {
        await page.evaluate((id) => { location.hash = "#/entity/" + id; }, albumId);
        await page.click("#content .track-row .tname");
        await page.waitForFunction(() => document.querySelector("#transport .transport-play")?.getAttribute("aria-label") === "Pause", undefined, { timeout: MEDIA_TIMEOUT });
        await page.waitForSelector("#transport .lyrics-toggle:not([hidden])");
        const got = await page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const lyrics = document.querySelector("#transport .lyrics-toggle");
          const tools = [...document.querySelectorAll("#transport .transport-tools > :not([hidden]), #transport .t-vol > *")].filter((n) => n.getClientRects().length);
          const a = box("#transport .lyrics-toggle");
          const overlaps = tools.filter((n) => n !== lyrics).map((n) => [n.className, n.getBoundingClientRect()])
            .filter(([, b]) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom && b.top < a.bottom).map(([c]) => c);
          return { overlaps, cut: lyrics.scrollWidth > lyrics.clientWidth, inside: a.right <= innerWidth, mute: !!document.querySelector("#transport .transport-mute") };
        });
        assert.deepEqual(got, { overlaps: [], cut: false, inside: true, mute: true });
        await shot(page, "phone-07-transport-lyrics");
        await page.click("#transport .transport-stop");
      });

      await t.test("a film in the transport: its title, no \"Unknown\" line, a picture that opens the film, a full-screen control that draws", async () => {
        await page.evaluate((i) => { location.hash = "#/entity/" + i; }, ids.film);
        await page.click("#content .detail-actions button:has-text('Play'), #content button:has-text('Play')");
        await page.waitForSelector(".video-stage .video-fullscreen", { timeout: MEDIA_TIMEOUT });
        await page.waitForFunction((t) => document.querySelector("#transport .transport-title")?.textContent === t, FILM);
        const bar = await page.evaluate(() => ({
          artist: document.querySelector("#transport .transport-artist").getClientRects().length > 0,
          text: document.getElementById("transport").textContent,
          art: document.querySelector("#transport .transport-art").getAttribute("aria-label"),
        }));
        assert.equal(bar.artist, false, "no artist line for a film");
        assert.doesNotMatch(bar.text, /Unknown/);
        assert.equal(bar.art, "Open " + FILM);
        // The control's sign paints: its pixels change when the sign is hidden.
        await page.evaluate(() => document.querySelector(".video-stage video")?.pause());
        const button = page.locator(".video-stage .video-fullscreen");
        assert.equal((await button.textContent()).trim(), "", "no glyph that a font may lack");
        const shown = await button.screenshot();
        await page.$eval(".video-fullscreen-icon", (n) => (n.style.visibility = "hidden"));
        const hidden = await button.screenshot();
        await page.$eval(".video-fullscreen-icon", (n) => n.style.removeProperty("visibility"));
        const differ = await page.evaluate(async ([a, b]) => {
          const pixels = async (b64) => {
            const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            const img = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
            const c = new OffscreenCanvas(img.width, img.height);
            const g = c.getContext("2d");
            g.drawImage(img, 0, 0);
            return g.getImageData(0, 0, img.width, img.height).data;
          };
          const [x, y] = [await pixels(a), await pixels(b)];
          let n = 0;
          for (let i = 0; i < x.length; i += 4) if (Math.abs(x[i] - y[i]) + Math.abs(x[i + 1] - y[i + 1]) + Math.abs(x[i + 2] - y[i + 2]) > 60) n++;
          return n;
        }, [shown.toString("base64"), hidden.toString("base64")]);
        assert.ok(differ > 20, `the full-screen sign paints (${differ} pixels)`);
        await shot(page, "phone-08-film-transport");
        await page.evaluate(() => { location.hash = "#/home"; });
        await page.click("#transport .transport-art");
        await page.waitForFunction((i) => location.hash === "#/entity/" + i, ids.film);
        await page.click("#transport .transport-stop");
      });
    }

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
