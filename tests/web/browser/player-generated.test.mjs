// The audio player on the server's generated audio: a FLAC whose direct
// stream is cut off, and whose probe is answered 503, falls back to the
// generated stream and plays.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makePlaybackFixtures, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, newPlayer, playerPage, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("player-generated-browser.log");

let dir;
let server;
let browser;
let fixtures;
const ids = {};


before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-player-gen-");
  const media = join(dir, "media");
  fixtures = makePlaybackFixtures(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 1);
  const byTitle = await waitForTracks(server, [fixtures.long]);
  ids.long = byTitle.get(fixtures.long);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("generated audio", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });
  await newPlayer(page);

  await t.test("with the direct stream cut off, a HEAD answered 503 falls back and plays", async () => {
    await newPlayer(page);
    const path = `/stream/${ids.long}`;
    const matches = (url) => url.pathname === path;
    await page.route(matches, (route) =>
      route.request().method() === "HEAD" ? route.fulfill({ status: 503, body: "" }) : route.abort());
    await page.evaluate((tr) => window.__player.play(tr), { id: ids.long, title: fixtures.long, ext: "flac" });
    await page.waitForFunction(() => {
      const log = window.__playbackTransitions();
      const last = log[log.length - 1];
      return last && last.to === "playing" && last.attemptId === 2 && last.delivery === "fallback";
    });
    await page.unroute(matches);
    await page.evaluate(() => window.__player.stop());
  });

  await context.close();
});
