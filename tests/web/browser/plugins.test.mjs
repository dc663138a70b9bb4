// Client plug-ins and Home's cache in a real browser against a real
// orvaned, on a desktop (1440×900) and a phone (390×844): a plug-in of type
// "ui" dropped in the plug-in folder and enabled at the console adds a home
// rail, a sidebar page without a route of its own, a visualiser and an
// album section, and its style sheet; a rail that throws is skipped and
// logged; a global object set before the client keeps its members; a second
// load imports nothing and a forced one imports again; a script announced on
// another origin or in another plug-in's folder is skipped; disabling the
// plug-in takes its style sheet and extensions away. Then Home's cache: a
// slow server (Home's answers held until Home has revealed) with a warm
// cache paints the cached shelves in one reveal and the next visit the
// fresh ones; one profile's
// shelves never show to another, not after a switch and not after the
// profile cookie is gone. No request answers 501, nothing is logged as an
// error, and axe-core finds nothing serious on Home and the Music overview.
// Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, recordingPage, seriousAxeFindings, tempFolder, waitFor } from "../harness.mjs";
import { ALBUM_COUNT, makeMusicLibrary } from "../music-fixture.mjs";
import { AUDIO_FLAGS, makeFilm, scanFilms } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
// A safety net against a hang; every wait ends on the page's own state.
const UI_TIMEOUT = 120_000;
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1440, height: 900 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];
const PLUGIN = "home-extras";
const FILM = "Night Run";

// The test plug-in: it counts its evaluations, registers a rail, a rail
// that throws, a navigation item without a route, a visualiser that counts
// its frames (and one without draw) and a section for decades; its style
// sheet outlines the rail.
const ENTRY_JS = `
window.__pluginEvaluations = (window.__pluginEvaluations || 0) + 1;
const p = window.Duzazor.plugins;
p.registerHomeRail({
  id: "picks",
  title: "Plug-in picks",
  render: ({ el }) => el("section", { class: "rail plugin-picks" }, [
    el("div", { class: "rail-head" }, el("h2", { class: "rail-title" }, "Plug-in picks")),
    el("p", null, "Chosen by the home extras plug-in"),
  ]),
});
p.registerHomeRail({ id: "broken", render: () => { throw new Error("broken rail"); } });
p.registerNavItem({
  id: "notes",
  label: "Plug-in notes",
  icon: "✎",
  render: ({ el }) => el("p", { class: "plugin-notes" }, "Notes kept by the plug-in"),
});
p.registerVisualizer({
  id: "bars",
  name: "Test Bars",
  draw: ({ ctx, width, height }) => {
    window.__barsFrames = (window.__barsFrames || 0) + 1;
    ctx.fillStyle = "#6f6ae8";
    ctx.fillRect(0, height / 2, width / 4, height / 2);
  },
});
p.registerVisualizer({ id: "no-draw", name: "Never" });
p.registerEntitySection({
  id: "facts",
  title: "Plug-in facts",
  entityTypes: ["movies.decade"],
  render: ({ entity, el }) => el("section", { class: "plugin-facts" }, "Facts about " + (entity.attrs?.title || entity.name)),
});
`;
const ENTRY_CSS = ".plugin-picks { outline: 3px solid rgb(1, 2, 3); }\n";

let dir;
let media;
let server;
let browser;
let decade;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "plugins-browser.log"), line + "\n");
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name + ".png") });
}

before(async () => {
  assert.ok(binary, "ORVANED must name the orvaned binary");
  dir = realpathSync(tempFolder("orvane-plugins-"));
  media = join(dir, "media");
  makeMusicLibrary(media);
  const folder = join(dir, "server", "plugins", PLUGIN);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "plugin.json"), JSON.stringify({
    id: PLUGIN, name: "Home extras", version: "1.2", type: "ui", entry: { js: "entry.js", css: "entry.css" },
  }));
  writeFileSync(join(folder, "entry.js"), ENTRY_JS);
  writeFileSync(join(folder, "entry.css"), ENTRY_CSS);
  server = new Orvaned(binary, join(dir, "server"));
  await server.start();
  await server.scanMusic(media, ALBUM_COUNT);
  makeFilm(join(dir, "films", `${FILM} (2001).mp4`), { seconds: 2 });
  const filmId = (await scanFilms(server, join(dir, "films"), [FILM]))[FILM];
  decade = await waitFor("the film's decade", async () => {
    const film = await server.must("GET", `/api/entities/${encodeURIComponent(filmId)}`);
    return (film.outgoing || []).find((e) => e.type === "movies.decade") || null;
  }, UI_TIMEOUT, 250);
  await server.must("POST", `/api/plugins/${PLUGIN}/enable`);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// A page that keeps its console warnings (page.__warnings) beside what the
// harness keeps; setup counts as done.
async function openPage(context, label) {
  await context.addInitScript(() => localStorage.setItem("quorvex.setupWizard.complete", "1"));
  const page = await recordingPage(context, label, note, UI_TIMEOUT);
  page.__warnings = [];
  page.__notFound = [];
  page.on("response", (r) => {
    if (r.status() === 404) page.__notFound.push(r.url());
  });
  page.on("console", (m) => {
    if (m.type() === "warning") page.__warnings.push(m.text());
  });
  return page;
}

const homeRevealed = (page) => page.waitForFunction(() => {
  const home = document.querySelector("#content .console-home");
  return !!home && !home.classList.contains("assembling") && !home.hasAttribute("aria-busy");
});
const railTitles = (page) => page.$$eval("#content .rail .rail-title", (ns) => ns.map((n) => n.textContent));
// No 501, and nothing logged as an error but the browser's own line for a
// picture the server has not got (a daily mix's cover cell asks album after
// album until one answers), a track's waveform not analysed yet, or the
// latest health report before the server's first one (Settings asks for it;
// the first report comes 15 s after the start).
const clean = (page) => {
  assert.deepEqual(page.__refused, [], "no request answers 501");
  const missingArt = page.__notFound.filter((u) => /^\/artwork\/|\/waveform$|^\/api\/health-report$/.test(new URL(u).pathname)).length;
  const errors = page.__errors.filter((e) => !e.startsWith("Failed to load resource: the server responded with a status of 404"));
  assert.deepEqual(errors, [], "nothing is logged as an error");
  assert.equal(page.__errors.length - errors.length, missingArt, "every resource not found is a picture: " + page.__notFound.join(", "));
};

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) {
  test(`a ui plug-in on the ${name}`, async (t) => {
    const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch });
    // Another script's global object, set before the client loads.
    await context.addInitScript(() => {
      window.Duzazor = { keep: 42 };
    });
    const page = await openPage(context, `${name} plug-in`);

    await t.test("its rail, page, visualiser and section show, and a throwing rail is skipped", async () => {
      await page.goto(server.base + "/#/home");
      await page.waitForSelector("#content .plugin-picks");
      await homeRevealed(page);
      const titles = await railTitles(page);
      assert.equal(titles.at(-1), "Plug-in picks", "the plug-in rails come last");
      assert.ok(titles.length >= 2, "the other shelves draw: " + titles.join(", "));
      assert.equal(await page.locator("#content .plugin-picks").count(), 1);
      assert.equal(await page.$eval("#content .plugin-picks", (n) => getComputedStyle(n).outlineColor), "rgb(1, 2, 3)", "its style sheet applies");
      assert.ok(page.__warnings.some((w) => w.includes("plugin home rail failed")), page.__warnings.join("\n"));
      assert.deepEqual(await page.evaluate(() => [window.Duzazor.keep, window.Duzazor.plugins.version, window.__pluginEvaluations]), [42, "1.0", 1]);
      assert.deepEqual(await page.$$eval("link[data-plugin-id]", (ns) => ns.map((n) => [n.getAttribute("data-plugin-id"), new URL(n.href).pathname + new URL(n.href).search])),
        [[PLUGIN, `/plugins/${PLUGIN}/entry.css?v=1.2&load=1`]]);
      assert.deepEqual(await seriousAxeFindings(page), []);
      await shot(page, `plugins-home-${name}`);

      // The navigation item without a route opens #/plugin/<id>.
      await page.click(".sidebar-toggle");
      await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().left === 0);
      await page.click('#sidebar button[aria-label="Plug-in notes"]');
      await page.waitForFunction(() => location.hash === "#/plugin/notes");
      assert.equal(await page.textContent("#content .plugin-notes"), "Notes kept by the plug-in");

      // The visualiser is registered; one without draw is not (the
      // transport offers it once a track plays, below).
      assert.deepEqual(await page.evaluate(async () => (await import("/ui/plugins.js")).pluginRegistry.visualizers.map((v) => [v.id, v.name])),
        [["bars", "Test Bars"]]);

      // The decade section, on the page of the film's decade.
      await page.evaluate((id) => { location.hash = "#/entity/" + encodeURIComponent(id); }, decade.id);
      await page.waitForSelector("#content .plugin-facts");
      assert.match(await page.textContent("#content .plugin-facts"), /^Facts about .+/);

      await page.evaluate(() => { location.hash = "#/mode/music"; });
      await page.waitForSelector("#content .console-home");
      await homeRevealed(page);
      assert.deepEqual(await seriousAxeFindings(page), []);
      clean(page);
    });

    if (name === "desktop") {
      await t.test("the chosen visualiser draws while a track plays", async () => {
        await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
        await page.click("#content .album-card >> nth=0");
        await page.click(".track-row .tnum >> nth=0");
        await page.waitForFunction(() => document.querySelector("#transport .transport-title")?.textContent);
        await page.click("#transport .transport-more");
        assert.deepEqual(await page.$$eval("#transport .transport-viz-style option", (ns) => ns.map((n) => [n.value, n.textContent])),
          [["bloom", "Bloom"], ["plugin:bars", "Test Bars"]], "offered beside Bloom");
        await page.selectOption("#transport .transport-viz-style", "plugin:bars");
        await page.click("#transport .transport-viz");
        await page.waitForSelector("#viz-overlay canvas");
        await page.waitForFunction(() => window.__barsFrames > 3);
        await page.keyboard.press("Escape");
        await page.waitForFunction(() => !document.getElementById("viz-overlay"));
        await page.click("#transport .transport-play");
        clean(page);
      });

      await t.test("a second load imports nothing and sends no event; a forced one imports again and keeps Home", async () => {
        await page.evaluate(() => { location.hash = "#/home"; });
        await page.waitForSelector("#content .plugin-picks");
        await homeRevealed(page);
        await page.$eval("#content .console-home", (n) => { n.__drawn = true; });
        await page.$eval("#content .plugin-picks", (n) => { n.__drawn = true; });
        const counts = await page.evaluate(async () => {
          const m = await import("/ui/plugins.js");
          let events = 0;
          const count = () => events++;
          window.addEventListener("quorvex:pluginschanged", count);
          const before = window.__pluginEvaluations;
          await m.loadActivePlugins();
          const again = [window.__pluginEvaluations - before, events];
          await m.loadActivePlugins({ force: true });
          const forced = [window.__pluginEvaluations - before, events, m.pluginRegistry.homeRails.length, m.pluginRegistry.navItems.length];
          window.removeEventListener("quorvex:pluginschanged", count);
          return { again, forced, link: document.querySelector("link[data-plugin-id]").href };
        });
        assert.deepEqual(counts.again, [0, 0]);
        assert.deepEqual(counts.forced, [1, 1, 2, 1], "the registry is emptied before the modules register again");
        assert.match(counts.link, /load=\d+$/);
        assert.equal(await page.locator('#sidebar button[aria-label="Plug-in notes"]').count(), 1, "the sidebar lists the item once");
        assert.deepEqual(await page.evaluate(() => [!!document.querySelector("#content .console-home").__drawn, !!document.querySelector("#content .plugin-picks")?.__drawn]),
          [true, true], "the same plug-in set keeps Home and its plug-in rail as drawn");
      });

      await t.test("a script on another origin or in another plug-in's folder is skipped; the rest load", async () => {
        const strange = await openPage(context, "desktop strangers");
        const asked = [];
        strange.on("request", (r) => asked.push(r.url()));
        await strange.route(/\/api\/plugins$/, async (route) => {
          const response = await route.fetch();
          const body = await response.json();
          body.activeClientPlugins = [
            { id: "stranger", name: "Stranger", version: "1", type: "ui", js: "http://127.0.0.2:9/stranger.js", css: "//127.0.0.2:9/stranger.css" },
            { id: "borrower", name: "Borrower", version: "1", type: "ui", js: `/plugins/${PLUGIN}/entry.js` },
            ...body.activeClientPlugins,
          ];
          await route.fulfill({ response, json: body });
        });
        await strange.goto(server.base + "/#/home");
        await strange.waitForSelector("#content .plugin-picks");
        await homeRevealed(strange);
        const failed = strange.__warnings.filter((w) => w.startsWith("plugin load failed"));
        assert.equal(failed.length, 3, failed.join("\n"));
        assert.ok(failed.some((w) => w.includes("stranger") && w.includes("js")) && failed.some((w) => w.includes("stranger") && w.includes("css")));
        assert.ok(failed.some((w) => w.includes("borrower")));
        assert.deepEqual(asked.filter((u) => u.includes("127.0.0.2")), [], "nothing is asked of the other origin");
        assert.equal(await strange.locator("#content .plugin-picks").count(), 1, "the plug-in's own script loads once");
        assert.deepEqual(await strange.$$eval("link[data-plugin-id]", (ns) => ns.map((n) => n.getAttribute("data-plugin-id"))), [PLUGIN]);
        clean(strange);
        await strange.close();
      });
    }
    await context.close();
  });
}

test("disabling the plug-in takes its style sheet and extensions away", async () => {
  const context = await browser.newContext({ viewport: VIEWPORTS[0].viewport });
  await context.addInitScript(() => {
    window.Duzazor = { keep: 42 };
  });
  const page = await openPage(context, "desktop disable");
  await page.goto(server.base + "/#/home");
  await page.waitForSelector("#content .plugin-picks");
  await homeRevealed(page);
  await page.evaluate(() => { location.hash = "#/settings"; });
  const toggle = page.locator(".settings-item", { hasText: "Home extras" }).locator("button", { hasText: "Disable" });
  await toggle.click();
  await page.waitForFunction(() => !document.querySelector("link[data-plugin-id]"));
  assert.equal(await page.locator('#sidebar button[aria-label="Plug-in notes"]').count(), 0);
  assert.deepEqual(await page.evaluate(async () => {
    const m = await import("/ui/plugins.js");
    return [window.Duzazor.keep, Object.values(m.pluginRegistry).map((l) => l.length)];
  }), [42, [0, 0, 0, 0]]);
  await page.evaluate(() => { location.hash = "#/home"; });
  await homeRevealed(page);
  assert.equal(await page.locator("#content .plugin-picks").count(), 0);
  clean(page);
  await context.close();
  await server.must("POST", `/api/plugins/${PLUGIN}/enable`);
});

// A server too slow for Home: every API answer asked for while Home
// assembles is held until Home has revealed (no longer "assembling"), so
// that Home reveals before any of them; the start-up's answers, asked
// before Home exists, pass. The page's context blocks service workers: a
// request a worker makes passes no page route.
async function slowServer(page) {
  const homeRevealed = () => document.querySelector("#content .console-home:not(.assembling)") !== null;
  const assembling = () => document.querySelector("#content .console-home.assembling") !== null;
  await page.route(/\/api\//, async (route) => {
    if (await page.evaluate(assembling).catch(() => false)) {
      await page.waitForFunction(homeRevealed, null, { timeout: UI_TIMEOUT }).catch(() => {});
    }
    await route.continue().catch(() => {});
  });
}

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) test(`on the ${name}, a slow server with a warm cache paints the cached shelves in one reveal, the next visit the fresh ones`, async () => {
  const fresh = `Fresh Picks ${name}`;
  await server.must("POST", "/api/collections", { name: `Road Trip ${name}`, type: "manual" }, 201);
  const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch, serviceWorkers: "block" });
  const warm = await openPage(context, `${name} warm-up`);
  await warm.goto(server.base + "/#/home");
  await homeRevealed(warm);
  assert.ok((await railTitles(warm)).includes("Playlists"));
  await warm.close();
  // A playlist made after the cache was filled.
  await server.must("POST", "/api/collections", { name: fresh, type: "manual" }, 201);

  const slow = await openPage(context, `${name} slow`);
  await slowServer(slow);
  // Each reveal of the shelves (the mount losing "assembling") and each
  // slot filled again after its first fill.
  await slow.addInitScript(() => {
    window.__reveals = [];
    window.__refills = 0;
    const filled = new WeakSet();
    new MutationObserver((records) => {
      for (const r of records) {
        const n = r.target;
        if (r.type === "attributes" && n.classList?.contains("console-home") && r.oldValue?.includes("assembling") && !n.classList.contains("assembling")) {
          window.__reveals.push([...n.querySelectorAll(".rail .rail-title")].map((t) => t.textContent));
        }
        if (r.type === "childList" && n.classList?.contains("home-slot") && r.addedNodes.length) {
          if (filled.has(n)) window.__refills++;
          else filled.add(n);
        }
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true });
  });
  await slow.goto(server.base + "/#/home");
  await slow.waitForFunction(() => window.__reveals.length > 0);
  const [revealed] = await slow.evaluate(() => window.__reveals);
  assert.ok(revealed.length >= 3 && revealed.includes("Playlists"), revealed.join(", "));
  // The late answers refresh the cache and never the page.
  await slow.waitForFunction(() => !document.querySelector("#content .console-home")?.hasAttribute("aria-busy"));
  await slow.waitForFunction((title) => {
    const all = JSON.parse(localStorage.getItem("orvane.homeRails.v1") || "{}");
    return (all.playlists?.value || []).some((p) => p.name === title);
  }, fresh);
  assert.deepEqual(await slow.evaluate(() => [window.__reveals.length, window.__refills]), [1, 0]);
  assert.equal(await slow.locator("#content .playlist-card", { hasText: fresh }).count(), 0, "the slow visit shows the cached playlists");
  clean(slow);
  await slow.close();

  const next = await openPage(context, `${name} next`);
  await next.goto(server.base + "/#/home");
  await next.locator("#content .playlist-card", { hasText: fresh }).waitFor();
  clean(next);
  await context.close();
});

for (const { name, viewport, isMobile, hasTouch } of VIEWPORTS) test(`on the ${name}, one profile's shelves never show to another, from the server or from the cache`, async () => {
  const made = async (profile) => (await server.must("POST", "/api/profiles", { name: `${profile} ${name}` }, 201)).id;
  const kidsId = await made("Kids");
  const guestId = await made("Guest");
  // Kids plays a track and gets a daily mix of it; Guest plays nothing.
  const [track] = await server.must("GET", "/api/entities?type=music.track&limit=1");
  for (const eventType of ["start", "complete"]) {
    const r = await fetch(`${server.base}/api/play-events/${encodeURIComponent(track.id)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Profile-Id": kidsId },
      body: JSON.stringify({ eventType, positionSec: 1, durationSec: 1 }),
    });
    assert.equal(r.status, 201, await r.text());
  }
  // The daily mixes are made of a profile's own plays.
  const recent = "Mixes for you";
  const asGuest = (context) => context.addCookies([{ name: "qx_profile", value: guestId, url: server.base }]);

  const context = await browser.newContext({ viewport, isMobile: !!isMobile, hasTouch: !!hasTouch, serviceWorkers: "block" });
  await asGuest(context);
  const page = await openPage(context, `${name} profiles`);
  await page.goto(server.base + "/#/home");
  await homeRevealed(page);
  assert.equal((await railTitles(page)).includes(recent), false, "Guest has played nothing");

  // Switching in Settings clears the cache; Home shows Kids' listening.
  await page.evaluate(() => { location.hash = "#/settings"; });
  await page.locator(`[data-profile-id="${kidsId}"] button`, { hasText: "Switch to" }).click();
  await page.waitForFunction((id) => document.querySelector(`[data-profile-id="${id}"] .settings-pill`)?.textContent === "active", kidsId);
  assert.equal(await page.evaluate(() => localStorage.getItem("orvane.homeRails.v1")), null, "the switch clears the home cache");
  await page.evaluate(() => { location.hash = "#/home"; });
  await page.waitForFunction((title) => [...document.querySelectorAll("#content .rail .rail-title")].some((n) => n.textContent === title), recent);
  await waitFor("Kids' shelves in the cache", () => page.evaluate((id) => {
    const all = JSON.parse(localStorage.getItem("orvane.homeRails.v1") || "{}");
    return all["daily-mixes"]?.profile === id;
  }, kidsId), UI_TIMEOUT, 50);
  await page.close();

  // The profile cookie names Guest again (changed outside this page): Kids'
  // cached shelves are not shown, not even while the server is slow.
  await asGuest(context);
  const again = await openPage(context, `${name} profile changed outside`);
  await slowServer(again);
  await again.goto(server.base + "/#/home");
  await again.waitForSelector("#content .console-home:not(.assembling)");
  assert.equal((await railTitles(again)).includes(recent), false, "Kids' cached shelf is not shown");
  await again.waitForFunction(() => !document.querySelector("#content .console-home")?.hasAttribute("aria-busy"));
  assert.equal((await railTitles(again)).includes(recent), false);
  clean(again);
  await context.close();
});
