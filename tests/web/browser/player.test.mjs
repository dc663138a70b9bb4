// The audio player in a real browser against a real orvaned, with the
// browser's audio output faked: a track row plays through the transport
// bar and seeks; a Player driven by dynamic import with hand-made track
// records hands two halves of one sine over without a gap, crossfades,
// levels, equalizes, falls back and fails. The schedule is recorded by
// wrapping AudioParam, AudioNode.connect and AudioBufferSourceNode.start.
// Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, makePlaybackFixtures, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, newPlayer, playerPage, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("player-browser.log");

let dir;
let server;
let browser;
let fixtures;
const ids = {};



// A hand-made track record of a fixture.
const record = (key, extra = {}) => ({ id: ids[key], title: fixtures[key], artist: "Sine Ensemble", album: fixtures.album, ext: "flac", ...extra });

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-player-");
  const media = join(dir, "media");
  makeClips(media, [
    { dir: "Quiet Fields", file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: "Quiet Fields", track: 1 },
    { dir: "Quiet Fields", file: "02.mp3", title: "Evening Rain", artist: "Test Artist", album: "Quiet Fields", track: 2 },
  ]);
  fixtures = makePlaybackFixtures(media);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 2);
  const byTitle = await waitForTracks(server, [fixtures.long, fixtures.first, fixtures.second]);
  for (const key of ["long", "first", "second"]) ids[key] = byTitle.get(fixtures[key]);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("the audio player end to end", async (t) => {
  const { context, page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT, log: note });

  await t.test("a track row plays through the transport bar", async () => {
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${fixtures.album}"]`);
    const row = `.track-row[data-track="${ids.long}"] .tnum`;
    await page.waitForSelector(row);
    const planAnswer = page.waitForResponse((r) => r.url().includes(`/api/items/${ids.long}/playback-info`));
    await page.click(row);
    const plan = await (await planAnswer).json();
    assert.equal(plan.playMethod, "direct_play");
    const t0 = await (await page.waitForFunction(() => {
      const el = window.__played.find((e) => !e.paused && e.currentTime > 0.3);
      return el ? el.currentTime : 0;
    })).jsonValue();
    await page.waitForFunction((from) => window.__played.some((e) => !e.paused && e.currentTime > from + 0.5), t0);
    await page.waitForFunction(() => {
      const log = window.__playbackTransitions();
      return log.length && log[log.length - 1].to === "playing";
    });
    assert.equal(await page.evaluate(() => navigator.mediaSession.metadata && navigator.mediaSession.metadata.title), fixtures.long);
    await page.waitForFunction((title) => document.querySelector("#transport .transport-title")?.textContent.startsWith(title), fixtures.long);
    const session = await server.api("GET", `/api/play-sessions/${encodeURIComponent(plan.entityId || ids.long)}/${encodeURIComponent(plan.playSessionId)}`);
    assert.equal(session.status, 200, "the play session lives while the track plays");
    note("device profile: " + (await page.evaluate(async () => (await import("/player/playback-profile.js")).buildPlaybackDeviceProfile().id)));
    await shot(page, "player-01-track-row");
  });

  await t.test("the seek range moves to 30 s and playback goes on", async () => {
    await page.$eval(".transport-seek", (r) => {
      r.value = "30";
      r.dispatchEvent(new Event("change"));
    });
    const at = await (await page.waitForFunction(() => {
      const el = window.__played.find((e) => !e.paused && e.currentTime >= 30);
      return el ? el.currentTime : 0;
    })).jsonValue();
    assert.ok(at < 40, `the position ${at} is near 30`);
    await page.waitForFunction((from) => window.__played.some((e) => !e.paused && e.currentTime > from + 0.5), at);
    await page.waitForFunction(() => /^0:3\d \/ 1:00$/.test(document.querySelector("#transport .transport-time")?.textContent || ""));
    await shot(page, "player-02-seek");
    await page.click("#transport .transport-play");
    await page.waitForFunction(() => window.__played.every((e) => e.paused));
  });

  await newPlayer(page);

  await t.test("the play session lives until stop, then answers 404", async () => {
    await page.evaluate((track) => window.__player.play(track), record("long"));
    await page.waitForFunction(() => window.__player.state().position > 0.3);
    const plan = await page.evaluate(() => ({ entityId: window.__player.activePlan.entityId, sessionId: window.__player.activePlan.playSessionId }));
    const path = `/api/play-sessions/${encodeURIComponent(plan.entityId || ids.long)}/${encodeURIComponent(plan.sessionId)}`;
    assert.equal((await server.api("GET", path)).status, 200);
    await page.evaluate(() => window.__player.stop());
    await waitUntil("the session to be deleted", async () => (await server.api("GET", path)).status === 404);
    assert.deepEqual(await page.evaluate(() => window.__player.state()), { position: 0, duration: 0, playing: false, mode: "" });
  });

  await t.test("-30 LUFS at -2 dBTP is raised by 1 dB, limited", async () => {
    await page.evaluate(() => window.__rec.reset());
    const track = record("long", { audioFeatures: { loudness_lufs: -30, true_peak_dbtp: -2 } });
    await page.evaluate((tr) => window.__player.play(tr), track);
    await page.waitForFunction(() => window.__player.ctx && window.__player.ctx.state === "running" && window.__player.state().position > 0.3);
    const state = await page.evaluate(() => window.__player.loudnessState());
    assert.equal(state.gainDb, 1);
    assert.equal(state.limited, true);
    assert.equal(state.available, true);
    // The output gain is the volume (0.9) times the levelling gain.
    const want = 0.9 * Math.pow(10, 1 / 20);
    const targets = await page.evaluate(() => window.__params.filter((p) => p.call[0] === "setTargetAtTime").map((p) => p.call[1]));
    assert.ok(targets.some((v) => Math.abs(v - want) < 1e-4), `an output gain of ${want} in ${targets}`);
  });

  await t.test('"bass" chains seven filters between the preamp and the output', async () => {
    await page.evaluate(() => window.__rec.reset());
    await page.evaluate(() => window.__player.applyEQPreset("bass"));
    const links = await page.evaluate(() => window.__links.map(([a, b]) => a + ">" + b));
    assert.deepEqual(links, [
      "GainNode>BiquadFilterNode",
      ...Array(6).fill("BiquadFilterNode>BiquadFilterNode"),
      "BiquadFilterNode>GainNode",
    ]);
    const prefs = await page.evaluate(() => window.__player.getDSPPrefs());
    assert.equal(prefs.eq.enabled, true);
    assert.equal(prefs.eq.preampDb, -2);
    await page.evaluate(() => {
      window.__player.applyEQPreset("flat");
      window.__player.setDSPPrefs({ eq: { enabled: false } });
      window.__player.stop();
    });
  });

  // Plays the halves as a queue, the second started on the first's end the
  // way the transport does.
  async function playHalves(prefs) {
    await newPlayer(page);
    await page.evaluate(async ({ queue, prefs }) => {
      const p = window.__player;
      window.__rec.reset();
      window.__events.length = 0;
      p.setTransitionPrefs(prefs, { persist: false });
      p.addEventListener("ended", (e) => {
        if (e.detail && e.detail.trackId === String(queue[0].id)) p.play(queue[1]).then(() => p.prebufferQueue(queue, 1));
      });
      await p.play(queue[0]);
      p.prebufferQueue(queue, 0);
    }, { queue: [record("first", { durationSec: 6 }), record("second", { durationSec: 6 })], prefs });
  }

  await t.test("the halves hand over without a gap on the context clock", async () => {
    await playHalves({ gapless: true, crossfadeSeconds: 0 });
    await page.waitForFunction(() => window.__starts.length > 0);
    const [start] = await page.evaluate(() => window.__starts);
    const ended = await (await page.waitForFunction((id) => window.__events.find((e) => e.type === "ended" && e.detail.trackId === id), String(ids.first), { timeout: MEDIA_TIMEOUT })).jsonValue();
    assert.equal(ended.detail.gapless, true);
    // The outgoing gain steps to 0 exactly where the incoming source starts.
    const ramps = await page.evaluate(() => window.__rec.byParam());
    const outgoing = ramps.find((calls) => calls.some((c) => c[0] === "setValueAtTime" && c[1] === 0));
    assert.ok(outgoing, "an outgoing step to 0");
    const step = outgoing.filter((c) => c[0] === "setValueAtTime" && c[1] === 0).pop();
    assert.equal(start.when, step[2]);
    assert.ok(start.when > start.now, "scheduled ahead of time");
    assert.equal(start.offset, 0);
    assert.ok(Math.abs(start.duration - 6) < 0.01, `the whole second half: ${start.duration}`);
    // The element's own clock puts the end of the first half at the same place.
    assert.ok(start.el, "the first half was playing when the second was scheduled");
    const end = start.now + (start.el.d - start.el.t);
    assert.ok(Math.abs(start.when - end) < 0.1, `incoming start ${start.when} against the outgoing end ${end}`);
    await page.waitForFunction((id) => window.__events.some((e) => e.type === "trackchange") && window.__player.track && String(window.__player.track.id) === id && window.__player.state().playing, String(ids.second));
    const log = await page.evaluate(() => window.__playbackTransitions());
    assert.equal(log[log.length - 1].input, "adopt");
    assert.equal(log[log.length - 1].to, "playing");
    await page.waitForFunction(() => window.__player.state().position > 0.5);
    await shot(page, "player-03-gapless");
  });

  await t.test("a 4 s crossfade ramps both sides linearly over the last 4 s", async () => {
    await playHalves({ gapless: true, crossfadeSeconds: 4 });
    await page.waitForFunction(() => window.__starts.length > 0);
    const [start] = await page.evaluate(() => window.__starts);
    const ramps = await page.evaluate(() => window.__rec.byParam().filter((calls) => calls.some((c) => c[0] === "linearRampToValueAtTime")));
    const outgoing = ramps.find((calls) => calls.some((c) => c[0] === "linearRampToValueAtTime" && c[1] === 0));
    const incoming = ramps.find((calls) => calls.some((c) => c[0] === "linearRampToValueAtTime" && c[1] === 1));
    assert.ok(outgoing && incoming, "ramps on both sides");
    const tail = (calls, n) => calls.slice(-n);
    const [hold, ideal, fade] = tail(outgoing, 3);
    assert.deepEqual([hold[0], hold[1], ideal[0], ideal[1], fade[0], fade[1]], ["setValueAtTime", 1, "setValueAtTime", 1, "linearRampToValueAtTime", 0]);
    const end = fade[2];
    assert.ok(Math.abs(end - ideal[2] - 4) < 1e-6, `the fade lasts ${end - ideal[2]} s`);
    const [rise, full] = tail(incoming, 2);
    assert.deepEqual([rise[0], rise[1], full[0], full[1], full[2]], ["setValueAtTime", 0, "linearRampToValueAtTime", 1, end]);
    assert.equal(rise[2], ideal[2]);
    assert.equal(start.when, ideal[2]);
    const ended = await (await page.waitForFunction((id) => window.__events.find((e) => e.type === "ended" && e.detail.trackId === id), String(ids.first), { timeout: MEDIA_TIMEOUT })).jsonValue();
    assert.equal(ended.detail.gapless, true);
    await page.waitForFunction((id) => window.__player.track && String(window.__player.track.id) === id && window.__player.state().playing, String(ids.second));
    await shot(page, "player-04-crossfade");
    await page.evaluate(() => window.__player.stop());
  });

  await t.test("with the direct stream cut off, a HEAD answered 503 leads to the fallback attempt", async () => {
    await newPlayer(page);
    const path = `/stream/${ids.long}`;
    const heads = [];
    const matches = (url) => url.pathname === path;
    await page.route(matches, (route) => {
      if (route.request().method() === "HEAD") {
        heads.push(route.request().url());
        return route.fulfill({ status: 503, headers: { "X-Orvane-Warming": "1" }, body: "" });
      }
      return route.abort();
    });
    const fallbackPlan = page.waitForRequest((r) => r.url().includes(`/api/items/${ids.long}/playback-info`) && r.postDataJSON().allowDirectPlay === false);
    await page.evaluate((tr) => window.__player.play(tr).catch(() => {}), record("long"));
    const body = (await fallbackPlan).postDataJSON();
    assert.ok(heads.length >= 1, "the probe asked with HEAD before the fallback plan");
    assert.equal(body.allowDirectPlay, false);
    const attempt = await (await page.waitForFunction(() =>
      window.__playbackTransitions().find((e) => e.to === "starting" && e.attemptId === 2))).jsonValue();
    assert.equal(attempt.delivery, "fallback");
    assert.equal(attempt.from, "probing");
    const log = await page.evaluate(() => window.__playbackTransitions());
    const first = log.find((e) => e.to === "probing");
    assert.equal(first.attemptId, 1);
    assert.equal(first.input, "media-error");
    await shot(page, "player-05-fallback");
    await page.unroute(matches);
    await page.evaluate(() => window.__player.stop());
  });

  await t.test('a stream answering 404 ends "stream unreachable" and is reported', async () => {
    await newPlayer(page);
    const path = `/stream/${ids.first}`;
    const matches = (url) => url.pathname === path;
    await page.route(matches, (route) => route.fulfill({ status: 404, body: "" }));
    const report = page.waitForRequest((r) => r.url().endsWith("/api/client-events") && r.method() === "POST");
    await page.evaluate((tr) => window.__player.play(tr).catch(() => {}), record("first"));
    const error = await (await page.waitForFunction(() => window.__events.find((e) => e.type === "error"))).jsonValue();
    assert.equal(error.detail.message, "stream unreachable");
    assert.equal(error.detail.unreachable, true);
    const sent = (await report).postDataJSON();
    assert.equal(sent.event, "error");
    assert.equal(sent.mediaType, "audio");
    assert.equal(sent.trackId, String(ids.first));
    assert.ok(sent.sessionId, "the report names the session");
    assert.equal(JSON.stringify(sent).includes("access_token"), false);
    const log = await page.evaluate(() => window.__playbackTransitions());
    assert.equal(log[log.length - 1].to, "failed");
    await shot(page, "player-06-unreachable");
    await page.unroute(matches);
  });

  await context.close();
});
