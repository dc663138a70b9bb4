// Track lengths in a real browser against a real orvaned: a generated album
// of MP3 and FLAC tracks of 1.5 s, 2 s and 59.5 s, opened on a desktop
// (1366x768) and on a phone (390x844). Every track shows its length, the
// same text on the album page, in the queue and in the transport, rounded
// to whole seconds with halves up. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, tempFolder } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, artifacts, waitForTracks } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("track-lengths-browser.log");
const ALBUM = "Measured Lengths";
// Each track with the length every view must show.
const TRACKS = [
  { title: "Short Mp3", file: "01.mp3", seconds: 1.5, want: "0:02" },
  { title: "Short Flac", file: "02.flac", seconds: 1.5, want: "0:02" },
  { title: "Plain Mp3", file: "03.mp3", seconds: 2, want: "0:02" },
  { title: "Minute Mp3", file: "04.mp3", seconds: 59.5, want: "1:00" },
  { title: "Minute Flac", file: "05.flac", seconds: 59.5, want: "1:00" },
];
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1366, height: 768 } },
  { name: "phone", viewport: { width: 390, height: 844 } },
];

let dir;
let server;
let browser;
let ids;
let albumId;

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-lengths-");
  const media = join(dir, "media");
  makeClips(media, TRACKS.map((t, i) => ({ ...t, dir: ALBUM, artist: "Length Band", album: ALBUM, track: String(i + 1) })));
  server = new Orvaned(binary, dir);
  await server.start();
  const albums = await server.scanMusic(media, 1);
  albumId = albums.find((a) => a.canonicalName === ALBUM || (a.attrs && a.attrs.title === ALBUM)).id;
  ids = await waitForTracks(server, TRACKS.map((t) => t.title));
  browser = await launchChromium(server.port, AUDIO_FLAGS);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

// The m:ss text inside a node's text, or "" without one.
const LENGTH = /\d+:\d\d(?::\d\d)?/;

for (const { name, viewport } of VIEWPORTS) {
  test(`every MP3 and FLAC track shows one length everywhere (${name})`, async () => {
    const context = await browser.newContext({ viewport, serviceWorkers: "block" });
    const page = await context.newPage();
    page.setDefaultTimeout(MEDIA_TIMEOUT);
    page.on("console", (m) => note(`${name} console ${m.type()}: ${m.text()}`));
    page.on("pageerror", (err) => note(`${name} page error: ${err.message}`));
    await page.goto(`${server.base}/#/entity/${albumId}`);
    const rowOf = (t) => `.track-row[data-track="${ids.get(t.title)}"]`;
    for (const t of TRACKS) await page.waitForSelector(rowOf(t));

    // The album page: each row's length, shown.
    const onPage = {};
    for (const t of TRACKS) {
      onPage[t.title] = await page.$eval(rowOf(t), (row, source) => {
        const cell = row.querySelector(".tlen, .tcell.length");
        const m = cell && cell.getClientRects().length > 0 ? new RegExp(source).exec(cell.textContent) : null;
        return m ? m[0] : "";
      }, LENGTH.source);
    }
    await shot(page, `lengths-${name}-album`);

    // The transport: each track played from its row.
    const inBar = {};
    for (const t of TRACKS) {
      await page.click(`${rowOf(t)} .tnum`);
      await page.waitForFunction((want) => document.querySelector("#transport .transport-title")?.textContent === want, t.title);
      inBar[t.title] = await page.$eval("#transport .transport-time", (n) => n.textContent.split(" / ")[1] || "");
    }
    await shot(page, `lengths-${name}-transport`);

    // The queue: the whole album, queued by the last click.
    await page.click("#transport .transport-queue");
    await page.waitForSelector(".transport-panel[aria-label='Queue'] .transport-queue-row");
    const rows = await page.$$eval(".transport-queue-row", (ns) => ns.map((n) => [n.querySelector(".qtitle")?.textContent, n.querySelector(".qdur")?.textContent]));
    const inQueue = Object.fromEntries(rows);
    await shot(page, `lengths-${name}-queue`);
    await page.keyboard.press("Escape");
    await page.click("#transport .transport-stop");

    const want = Object.fromEntries(TRACKS.map((t) => [t.title, t.want]));
    note(`${name}: page ${JSON.stringify(onPage)} bar ${JSON.stringify(inBar)} queue ${JSON.stringify(inQueue)}`);
    assert.deepEqual(onPage, want, "the album page");
    assert.deepEqual(inBar, want, "the transport");
    for (const t of TRACKS) assert.equal(inQueue[t.title], t.want, `the queue's ${t.title}: ${JSON.stringify(rows)}`);
    await context.close();
  });
}
