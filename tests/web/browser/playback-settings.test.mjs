// The gear's playback settings dialog for music in a real browser against a
// real orvaned: the contrast theme sets data-theme (and survives a reload),
// the equalizer and a preset change the filter chain, Escape closes the
// dialog and returns the focus to the gear; axe-core finds nothing serious
// in the open dialog.
// Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makePlaybackFixtures, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, artifacts, playerPage, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("playback-settings-browser.log");

let dir;
let server;
let browser;
let fixtures;
let ids;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-playback-settings-");
  const media = join(dir, "media");
  fixtures = makePlaybackFixtures(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 1);
  ids = await waitForTracks(server, [fixtures.long]);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const rowControl = (name) => `xpath=//li[contains(@class,"ps-row")][.//span[@class="ps-name" and text()="${name}"]]//div[@class="ps-control"]/*[1]`;

test("the playback settings dialog for music", async () => {
  const { context, page } = await playerPage(browser, server, { log: note });
  try {
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${fixtures.album}"]`);
    await page.click(`.track-row[data-track="${ids.get(fixtures.long)}"] .tnum`);
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.3));
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");

    await page.click("#transport .transport-settings");
    await page.waitForSelector("#playback-settings [role=dialog] #playback-settings-title");
    await shot(page, "playback-settings-01-dark");
    const findings = await seriousAxeFindings(page);
    assert.deepEqual(findings, [], JSON.stringify(findings, null, 2));
    await page.selectOption(rowControl("THEME"), "contrast");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "contrast");

    await page.evaluate(() => window.__rec.reset());
    await page.click(rowControl("EQ"));
    await page.waitForFunction(() => window.__links.some(([from, to]) => from === "BiquadFilterNode" && to === "BiquadFilterNode"));
    assert.equal(await page.isDisabled(rowControl("EQ PRESET")), false);
    await page.evaluate(() => window.__rec.reset());
    await page.selectOption(rowControl("EQ PRESET"), "bass");
    // The bass preset's band gains reach the filters.
    await page.waitForFunction(() => {
      const targets = window.__params.filter((p) => p.call[0] === "setTargetAtTime").map((p) => p.call[1]);
      return [4, 1.5, -1, -0.5].every((v) => targets.includes(v));
    });
    const bass = await page.$eval(`xpath=//li[contains(@class,"ps-row")][.//span[@class="ps-name" and text()="31 Hz"]]//output`, (n) => n.textContent)
      .catch(() => null);
    note(`first band display: ${bass}`);
    await shot(page, "playback-settings-02-contrast-eq");

    await page.keyboard.press("Escape");
    await page.waitForSelector("#playback-settings", { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.classList.contains("transport-settings")), true);

    await page.reload();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "contrast");
    const dsp = await page.evaluate(() => JSON.parse(localStorage.getItem("quorvex.dspPrefs")));
    assert.equal(dsp.eq.enabled, true);
    assert.equal(dsp.eq.preset, "bass");
  } finally {
    await context.close();
  }
});
