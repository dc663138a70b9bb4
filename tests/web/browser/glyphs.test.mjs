// The client's symbol glyphs in a real browser that has no emoji font: the
// browser's fontconfig sees the DejaVu fonts alone, so only the glyph font
// the client ships can draw the mode tiles' emoji, "➕" and the transport's
// controls. Each glyph is drawn alone on a canvas in the font of the element
// that shows it and must paint something other than the missing-glyph box
// (the drawing of a private-use code point no font has). Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makePlaybackFixtures, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("glyphs-browser.log");
const DEJAVU = "/usr/share/fonts/truetype/dejavu";

let dir;
let server;
let browser;
let fixtures;

// A fontconfig of the DejaVu folder alone: whatever emoji fonts the machine
// has stay out of the browser's reach.
function dejaVuOnly(folder) {
  const file = join(folder, "fonts.conf");
  writeFileSync(file, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>${DEJAVU}</dir>
  <cachedir>${join(folder, "fontconfig-cache")}</cachedir>
</fontconfig>
`);
  return file;
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  assert.ok(existsSync(DEJAVU), `the DejaVu fonts (fonts-dejavu-core) at ${DEJAVU}`);
  dir = tempFolder("orvane-glyphs-");
  const fontconfig = dejaVuOnly(dir);
  const families = execFileSync("fc-list", [":", "family"], { env: { ...process.env, FONTCONFIG_FILE: fontconfig }, encoding: "utf8" });
  assert.ok(families.trim() && families.split("\n").filter(Boolean).every((f) => /^DejaVu/.test(f)), "the browser sees DejaVu alone: " + families);
  fixtures = makePlaybackFixtures(join(dir, "media"));
  server = new Orvaned(binary, dir);
  await server.start();
  browser = await launchChromium(server.port, AUDIO_FLAGS, { env: { ...process.env, FONTCONFIG_FILE: fontconfig } });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// For each selector, the text of its (first) element and whether that text
// drawn alone in the element's font paints pixels unlike the missing-glyph
// box: [{selector, text, inked, likeMissing}].
function drawnGlyphs(page, selectors) {
  return page.evaluate(async (list) => {
    const draw = (text, family) => {
      const canvas = document.createElement("canvas");
      canvas.width = 96;
      canvas.height = 96;
      const g = canvas.getContext("2d");
      g.fillStyle = "#000";
      g.fillRect(0, 0, 96, 96);
      g.fillStyle = "#fff";
      g.font = `64px ${family}`;
      g.textBaseline = "middle";
      g.fillText(text, 8, 48);
      return g.getImageData(0, 0, 96, 96).data;
    };
    const out = [];
    for (const selector of list) {
      const node = document.querySelector(selector);
      const text = node ? node.textContent.trim() : "";
      const family = node ? getComputedStyle(node).fontFamily : "";
      // A font that fails to load leaves the fallbacks, which the pixels show.
      if (node) await document.fonts.load(`64px ${family}`, text).catch(() => []);
      const pixels = draw(text, family);
      const missing = draw("\u{10FFFD}", family);
      let inked = 0;
      let differ = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        if (pixels[i] > 40) inked++;
        if (Math.abs(pixels[i] - missing[i]) > 40) differ++;
      }
      out.push({ selector, text, inked: inked > 20, likeMissing: differ < 20 });
    }
    return out;
  }, selectors);
}

function assertDrawn(results) {
  for (const r of results) {
    assert.ok(r.text, `${r.selector} shows a glyph`);
    assert.ok(r.inked && !r.likeMissing, `${r.selector} "${r.text}" paints its glyph (inked ${r.inked}, like the missing-glyph box ${r.likeMissing})`);
  }
}

test("glyphs draw without an emoji font", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, serviceWorkers: "block" });
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  // Setup was finished before: Home shows its welcome with the mode tiles.
  await page.addInitScript(() => localStorage.setItem("quorvex.setupWizard.complete", "1"));

  await t.test("the glyph font is served as a font", async () => {
    const r = await server.api("GET", "/vendor/glyphs.woff2");
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-type"), "font/woff2");
  });

  await t.test("the welcome page's mode tiles and the sidebar's Add Media", async () => {
    await page.goto(server.base + "/#/home");
    await page.waitForSelector(".mode-launcher-tile .mode-launcher-icon");
    const tiles = await page.$$eval(".mode-launcher-icon", (ns) => ns.length);
    const selectors = Array.from({ length: tiles }, (_, i) => `.mode-launcher-tile:nth-child(${i + 1}) .mode-launcher-icon`);
    const addMedia = await page.evaluate(() => {
      const item = document.querySelector('#sidebar .nav-item[aria-label="Add Media"]');
      const icon = item && [...item.querySelectorAll("*")].find((n) => !n.children.length && /➕/.test(n.textContent));
      if (icon) icon.setAttribute("data-glyph-probe", "add-media");
      return !!icon;
    });
    assert.ok(addMedia, "the sidebar's Add Media item has its ➕ icon");
    const drawn = await drawnGlyphs(page, [...selectors, '[data-glyph-probe="add-media"]']);
    note(JSON.stringify(drawn));
    assert.ok(drawn.some((d) => d.text === "🎬") && drawn.some((d) => d.text === "📺") && drawn.some((d) => d.text === "🎵"));
    assertDrawn(drawn);
    await shot(page, "glyphs-01-welcome");
  });

  await t.test("the transport's controls", async () => {
    const lib = await server.must("POST", "/api/libraries", { name: "Music", modeId: "music", type: "music", folders: [join(dir, "media")] }, 201);
    await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
    const ids = await waitForTracks(server, [fixtures.long]);
    await page.goto(server.base + "/#/mode/music/albums");
    await page.click(`#content .album-card[title="${fixtures.album}"]`);
    await page.click(`.track-row[data-track="${ids.get(fixtures.long)}"] .tnum`);
    await page.waitForFunction(() => document.querySelector("#transport .transport-play")?.getAttribute("aria-label") === "Pause", undefined, { timeout: MEDIA_TIMEOUT });
    const controls = ["prev", "back", "play", "fwd", "next", "queue", "stop", "settings", "mute"].map((c) => `#transport .transport-${c}`);
    const drawn = await drawnGlyphs(page, [...controls, "#transport .transport-more"]);
    note(JSON.stringify(drawn));
    assert.equal(drawn.find((d) => d.selector === "#transport .transport-play").text, "⏸");
    assertDrawn(drawn);
    // Muted, the speaker changes glyph.
    await page.click("#transport .transport-mute");
    await page.waitForFunction(() => document.querySelector("#transport .transport-mute").textContent === "🔇");
    assertDrawn(await drawnGlyphs(page, ["#transport .transport-mute"]));
    await page.click("#transport .transport-play");
    await page.waitForFunction(() => document.querySelector("#transport .transport-play").textContent === "▶");
    assertDrawn(await drawnGlyphs(page, ["#transport .transport-play"]));
    await shot(page, "glyphs-02-transport");
  });

  await context.close();
});
