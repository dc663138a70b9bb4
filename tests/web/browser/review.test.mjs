// The maintenance pages in a real browser against a real orvaned: Needs
// Review lists two zero-byte files next to a real clip, deletes the one
// still empty and skips the one that gained bytes after the scan, saves
// the report, and assigns the kept file to a track found with Find; live
// Activity shows the session of a playing track, read once, and then
// follows it by the hub's frames. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, playerPage, waitForTracks, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("review-browser.log");
const ALBUM = "Quiet Fields";
const TITLE = "Morning Light";

let dir;
let server;
let browser;
let trackId;
const broken = {};

// Every text the toast showed, in order: a later toast replaces the text
// of an earlier one at once, so the page keeps a log of them.
const TOAST_LOG = () => {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.target.id !== "toast") continue;
      for (const n of r.addedNodes) window.__toasts.push(n.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
};

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-review-");
  const media = join(dir, "media");
  makeClips(media, [{ dir: ALBUM, file: "01.mp3", title: TITLE, artist: "Test Artist", album: ALBUM, track: 1 }]);
  broken.kept = join(media, ALBUM, "02 - Broken One.mp3");
  broken.gone = join(media, ALBUM, "03 - Broken Two.flac");
  writeFileSync(broken.kept, "");
  writeFileSync(broken.gone, "");
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 1);
  trackId = (await waitForTracks(server, [TITLE])).get(TITLE);
  await waitUntil("both empty files to need review", async () => {
    const list = await server.must("GET", "/api/unmatched?limit=200");
    return list.items.filter((it) => it.reason === "empty_file").length === 2;
  }, 120_000);
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

const rows = (page) => page.$$eval("#content .unmatched-row .unmatched-title", (ns) => ns.map((n) => n.textContent));
const toasts = (page) => page.evaluate(() => window.__toasts);

test("the maintenance pages end to end", async (t) => {
  const { context, page } = await playerPage(browser, server, { log: note });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
  await page.evaluate(TOAST_LOG);

  await t.test("Needs Review lists both zero-byte files", async () => {
    await page.evaluate(() => { location.hash = "#/unmatched"; });
    await page.waitForFunction(() => document.querySelectorAll("#content .unmatched-row").length === 2);
    assert.deepEqual(await rows(page), ["02 - Broken One.mp3", "03 - Broken Two.flac"]);
    assert.equal(await page.textContent("#content .unmatched-delete-broken"), "Delete 2 broken files");
    assert.equal(await page.inputValue("#content .unmatched-row .unmatched-search"), "Broken One");
    assert.equal(await page.inputValue("#content .unmatched-row .unmatched-type"), "music.track");
    await shot(page, "review-01-needs-review");
    assert.deepEqual(await seriousAxeFindings(page), []);
  });

  await t.test("a file that gained bytes after the scan is skipped, the other deleted", async () => {
    writeFileSync(broken.kept, "no longer empty");
    await page.click("#content .unmatched-delete-broken");
    await page.waitForSelector(".confirm-panel");
    assert.equal(await page.textContent(".confirm-panel .confirm-title"), "Delete 2 broken files?");
    assert.match(await page.textContent(".confirm-panel .confirm-body"), /removed from disk\.\n\n02 - Broken One\.mp3\n03 - Broken Two\.flac$/);
    await shot(page, "review-02-confirm");
    await page.click(".confirm-panel .btn.danger");
    await page.waitForFunction(() => window.__toasts.some((s) => s.startsWith("Skipped")));
    const log = await toasts(page);
    assert.ok(log.includes("Deleted 1 broken file"), log.join(" | "));
    // The file is found changed on disk, or, when a refresh has already
    // seen its bytes, in the library: either way it is kept.
    assert.ok(log.some((t) => /^Skipped 1: file is (no longer zero bytes on disk|not zero bytes in the library)$/.test(t)), log.join(" | "));
    assert.equal(existsSync(broken.kept), true);
    assert.equal(existsSync(broken.gone), false);
    await page.waitForFunction(() => document.querySelectorAll("#content .unmatched-row").length === 1);
    assert.deepEqual(await rows(page), ["02 - Broken One.mp3"]);
    assert.equal(await page.textContent("#content .unmatched-delete-broken"), "Delete 1 broken file");
    await shot(page, "review-03-after-delete");
  });

  await t.test("the report holds the reason, path and hint", async () => {
    const [item] = (await server.must("GET", "/api/unmatched?limit=200")).items;
    // "empty_file", or the unlinked reason once a refresh has seen the
    // kept file's new bytes.
    assert.match(item.reason, /^(empty_file|stale_unlinked_music_file)$/);
    const report = `${item.reason}\t${item.path}\n\t${item.hint}`;
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#content .unmatched-toolbar button:text-is('Download report')")]);
    assert.equal(download.suggestedFilename(), "orvane-needs-review.txt");
    assert.equal(readFileSync(await download.path(), "utf8"), report + "\n");
    await page.click("#content .unmatched-toolbar button:text-is('Copy list')");
    await page.waitForSelector("#content .unmatched-toolbar button:text-is('Copied')");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), report);
    await page.waitForSelector("#content .unmatched-toolbar button:text-is('Copy list')");
    await page.waitForFunction(() => window.__toasts.includes("Report saved to your Downloads folder as orvane-needs-review.txt"));
  });

  await t.test("the kept file is assigned to a track found with Find", async () => {
    const row = "#content .unmatched-row";
    await page.fill(`${row} .unmatched-search`, TITLE);
    await page.click(`${row} button:text-is('Find')`);
    const use = `${row} .unmatched-result[aria-label="Use ${TITLE}"]`;
    await page.waitForSelector(use);
    await shot(page, "review-04-find");
    await page.click(use);
    assert.equal(await page.inputValue(`${row} .unmatched-search`), trackId);
    await page.click(`${row} button:text-is('Assign')`);
    await page.waitForFunction(() => window.__toasts.includes("File assigned"));
    await page.waitForFunction(() => !document.querySelector("#content .unmatched-row"));
    assert.match(await page.textContent("#content .unmatched-page"), /Everything's matched/);
    assert.equal((await server.must("GET", "/api/unmatched?limit=200")).count, 0);
  });

  await t.test("live Activity shows the playing track, then follows the hub's frames without asking", async () => {
    let reads = 0;
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/admin/activity") reads++;
    });
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.click(`#content .album-card[title="${ALBUM}"]`);
    const track = `.track-row[data-track="${trackId}"] .tnum`;
    await page.waitForSelector(track);
    const planAnswer = page.waitForResponse((r) => r.url().includes(`/api/items/${trackId}/playback-info`));
    await page.click(track);
    assert.equal((await (await planAnswer).json()).playMethod, "direct_play");

    // The player opens its play session once the track has started; the
    // page reads the sessions the server knows when it opens.
    await waitUntil("the server to list the playing track's session", async () => {
      const r = await server.api("GET", "/api/admin/activity");
      return r.status === 200 && r.text.includes(TITLE);
    }, MEDIA_TIMEOUT);
    await page.evaluate(() => { location.hash = "#/admin"; });
    await page.waitForSelector("#content .admin-activity .pill.direct", { timeout: MEDIA_TIMEOUT });
    assert.equal(await page.textContent("#content .admin-activity .pill"), "Direct Play");
    assert.equal(await page.textContent("#content .admin-activity-title"), TITLE);
    assert.deepEqual(
      await page.$$eval("#content .admin-activity-table th", (ns) => ns.map((n) => n.textContent)),
      ["Profile", "Now Playing", "Decision", "Quality", "Started"],
    );
    assert.match(await page.textContent("#content .admin-activity-status"), /^Updated \d/);
    await shot(page, "review-05-activity");
    assert.deepEqual(await seriousAxeFindings(page), []);
    assert.equal(reads, 1);

    // A progress report moves the session: the hub's frame shows it, and
    // the page asks nothing.
    // The position the row shows now, "" while it shows none (no waiting).
    const position = () => page.evaluate(() => {
      const n = document.querySelector("#content .admin-activity-table td:last-child .muted");
      return n ? n.textContent : "";
    });
    const before = await position();
    await server.must("PUT", `/api/progress/${trackId}`, { positionSec: 1.6, durationSec: 2 });
    await page.waitForFunction(
      (was) => {
        const n = document.querySelector("#content .admin-activity-table td:last-child .muted");
        return !!n && n.textContent !== was && n.textContent.startsWith("0:01");
      },
      before,
      { timeout: MEDIA_TIMEOUT },
    );
    assert.equal(reads, 1, "the page asked again instead of taking the frame");

    // Leaving and coming back reads the table once more.
    await page.evaluate(() => { location.hash = "#/unmatched"; });
    await page.waitForSelector("#content .unmatched-page");
    await page.evaluate(() => { location.hash = "#/admin"; });
    await waitUntil("one fresh read on return", async () => reads === 2);
    await page.waitForSelector("#content .admin-activity-status");
    assert.equal(reads, 2, "one read per visit");
  });
});
