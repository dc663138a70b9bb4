// Entity page blocks in a real browser against a real orvaned: a genre page
// with its editorial text and a format page from scanned ffmpeg-made albums (tagged genre, a cover
// and a backdrop sidecar), and the gallery's lightbox on the album's two
// pictures: paging with the arrow keys, Escape closing with focus back on
// the tile, and a refused artwork choice leaving everything as it was.
// Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, findOnPath, launchChromium, seriousAxeFindings, tempFolder } from "../harness.mjs";
import { artifacts, MEDIA_TIMEOUT, playerPage, waitUntil } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note, shot } = artifacts("blocks-browser.log");

const ALBUMS = [
  { dir: "Northern Lights", artist: "Aurora Band", genre: "Ambient", tracks: ["Glow", "Drift"], pictures: true },
  { dir: "Quiet Harbour", artist: "Tide", genre: "Ambient", tracks: ["Moor"], pictures: false },
];

let dir;
let server;
let browser;
// Artwork requests answered 404, by entity id.
const missing = [];
const coverless = new Set();
const missingWithCover = () => missing.filter((url) => !coverless.has(new URL(url).pathname.split("/")[2]));

function ffmpeg(args) {
  execFileSync(findOnPath(["ffmpeg"]), ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

// Short tagged MP3s per album; the first album gets cover.jpg (square) and
// backdrop.jpg (wide), two different pictures.
function makeAlbums(root) {
  ALBUMS.forEach((a, i) => {
    const folder = join(root, a.dir);
    mkdirSync(folder, { recursive: true });
    a.tracks.forEach((title, n) => {
      ffmpeg([
        "-f", "lavfi", "-i", `sine=frequency=${300 + 90 * (i * 3 + n)}:duration=2`,
        "-metadata", `title=${title}`, "-metadata", `artist=${a.artist}`, "-metadata", `album=${a.dir}`,
        "-metadata", `genre=${a.genre}`, "-metadata", `track=${n + 1}`, "-metadata", "date=2004",
        "-c:a", "libmp3lame", "-b:a", "64k", join(folder, `0${n + 1}.mp3`),
      ]);
    });
    if (a.pictures) {
      ffmpeg(["-f", "lavfi", "-i", "testsrc=size=600x600", "-frames:v", "1", join(folder, "cover.jpg")]);
      ffmpeg(["-f", "lavfi", "-i", "mandelbrot=size=1280x720", "-frames:v", "1", join(folder, "backdrop.jpg")]);
    }
  });
}

// The genres come from the start-up maintenance, which waits for the first
// scan to end and then runs its steps in order: under load that is the
// background work the media waits allow for, not a minute.
const firstOfType = async (type, name) =>
  waitUntil(`the ${type} ${name}`, async () => {
    const list = await server.must("GET", `/api/entities?type=${type}&limit=50`);
    return (Array.isArray(list) ? list : []).find((e) => !name || e.canonicalName === name || (e.attrs && e.attrs.title) === name);
  }, MEDIA_TIMEOUT);

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-blocks-");
  makeAlbums(join(dir, "media"));
  server = new Orvaned(binary, dir);
  await server.start();
  const albums = await server.scanMusic(join(dir, "media"), ALBUMS.length);
  // Albums without a picture may answer 404 for their artwork; no other.
  for (const a of albums) if (!ALBUMS.find((x) => x.dir === a.canonicalName || x.dir === (a.attrs && a.attrs.title))?.pictures) coverless.add(a.id);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

async function openPage() {
  const { context, page } = await playerPage(browser, server, { log: note });
  page.on("response", (r) => {
    if (r.status() === 404 && new URL(r.url()).pathname.startsWith("/artwork/")) missing.push(r.url());
  });
  return { context, page };
}

const go = (page, hash) => page.evaluate((h) => { location.hash = h; }, hash);

test("a genre page and a format page", async () => {
  // The start-up genre normalisation links the tagged genre to its parent
  // on the genre tree, and from then on the genre list, which shows top
  // genres only, names the parent instead; the tagged genre is the
  // parent's subgenre. The start-up maintenance, after the first scan,
  // gives the genre its editorial text.
  const parent = await firstOfType("music.genre", "Electronic");
  const genre = await waitUntil("the subgenre Ambient", async () => {
    const d = await server.must("GET", `/api/entities/${encodeURIComponent(parent.id)}`);
    return (d.genreExtras?.subgenres || []).find((s) => s.name === "Ambient") || null;
  }, MEDIA_TIMEOUT);
  const editorial = await waitUntil("the genre's editorial text", async () => {
    const d = await server.must("GET", `/api/entities/${encodeURIComponent(genre.id)}`);
    return d.entity.description || null;
  }, MEDIA_TIMEOUT);
  const { context, page } = await openPage();
  try {
    await go(page, "#/entity/" + encodeURIComponent(genre.id));
    await page.waitForFunction(() => document.querySelector("#content .rich-page h1.page-title")?.textContent === "Ambient");
    assert.equal(await page.textContent("#content .hero-eyebrow"), "Subgenre of Electronic");
    // Both albums of the genre are in its rail; a card opens its album.
    await page.waitForFunction(() => document.querySelectorAll("#content .genre-albums .album-card").length === 2);
    const titles = await page.$$eval("#content .genre-albums .card-title", (ns) => ns.map((n) => n.textContent).sort());
    assert.deepEqual(titles, ["Northern Lights", "Quiet Harbour"]);
    // The page comes from the genre's own read: its totals for the owner,
    // the album total heading the rail.
    const detail = await server.must("GET", `/api/entities/${encodeURIComponent(genre.id)}`);
    assert.equal(detail.genreExtras?.albumTotal, 2, JSON.stringify(detail.genreExtras));
    assert.equal(await page.textContent("#content .genre-albums .section-title"), "Albums in your library · 2");
    assert.ok((await page.textContent("#content .genre-info .text-body")).includes(editorial), editorial);
    const findings = await seriousAxeFindings(page);
    assert.deepEqual(findings, [], JSON.stringify(findings, null, 1));
    await shot(page, "blocks-01-genre");

    await page.click('#content .genre-albums .album-card[title="Northern Lights"]');
    await page.waitForFunction(() => document.querySelector("#content h1.page-title")?.textContent === "Northern Lights");

    const format = await firstOfType("music.format");
    await go(page, "#/entity/" + encodeURIComponent(format.id));
    await page.waitForSelector("#content .rich-page .entity-tracks .track-row");
    const chips = await page.$$eval("#content .hero-facts .chip", (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(chips, ["Format: " + String(format.canonicalName).toUpperCase()]);
    assert.equal(await page.locator("#content .entity-tracks .track-row").count(), 3);
    assert.match(await page.textContent("#content .entity-tracks .section-title"), /^Tracks \(3\)$/);
    await shot(page, "blocks-02-format");
    assert.deepEqual(missingWithCover(), [], "no artwork request answered 404 for an entity with pictures");
  } finally {
    await context.close();
  }
});

test("the gallery's lightbox pages, closes on Escape and survives a refused choice", async () => {
  const album = await firstOfType("music.album", "Northern Lights");
  const detail = await waitUntil("the album's two pictures", async () => {
    const d = await server.must("GET", `/api/entities/${encodeURIComponent(album.id)}`);
    return Array.isArray(d.artwork) && d.artwork.length >= 2 ? d : null;
  }, 60_000);
  const { context, page } = await openPage();
  try {
    await go(page, "#/entity/" + encodeURIComponent(album.id));
    await page.waitForFunction(() => document.querySelector("#content h1.page-title")?.textContent === "Northern Lights");
    await page.waitForFunction(() => document.querySelector("#content .item-detail-art img")?.naturalWidth > 0);
    await shot(page, "blocks-03-album-header");
    // The album page that holds the gallery is built elsewhere; the block
    // itself is mounted here on the album's own detail answer.
    await page.evaluate(async ({ id, artwork }) => {
      const blocks = await import("/ui/entity-blocks.js");
      const section = blocks.gallerySection({ entityId: id, artwork });
      document.querySelector("#content").appendChild(section);
    }, { id: album.id, artwork: detail.artwork.map((a) => ({ ...a, selected: false })) });
    assert.equal(await page.locator("#content .gallery-tile").count(), 2);
    await page.waitForFunction(() => [...document.querySelectorAll("#content .gallery-img")].every((img) => img.complete && img.naturalWidth > 0));

    await page.focus("#content .gallery-tile >> nth=0");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".lightbox-overlay");
    const caption = () => page.textContent(".lightbox-caption");
    assert.match(await caption(), / {2}1 \/ 2$/);
    await page.waitForFunction(() => document.querySelector(".lightbox-img").complete && document.querySelector(".lightbox-img").naturalWidth > 0);
    const firstSrc = await page.getAttribute(".lightbox-img", "src");
    await page.keyboard.press("ArrowRight");
    assert.match(await caption(), / {2}2 \/ 2$/);
    assert.notEqual(await page.getAttribute(".lightbox-img", "src"), firstSrc);
    await page.keyboard.press("ArrowRight");
    assert.match(await caption(), / {2}1 \/ 2$/, "paging wraps around");
    await page.keyboard.press("ArrowLeft");
    assert.match(await caption(), / {2}2 \/ 2$/);
    await shot(page, "blocks-04-lightbox");
    const findings = await seriousAxeFindings(page);
    assert.deepEqual(findings.filter((f) => f.nodes.some((n) => n.includes("lightbox"))), [], JSON.stringify(findings, null, 1));
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".lightbox-overlay"));
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelectorAll("#content .gallery-tile")[0]), true,
      "focus returns to the tile that opened the lightbox");

    // A refused choice: the server's message in a toast, the button usable
    // again, the lightbox and page unchanged.
    const primary = detail.artwork.findIndex((a) => ["poster", "cover", "photo", "thumbnail"].includes(a.kind));
    assert.ok(primary >= 0, "the cover sidecar is a primary picture");
    await page.route("**/artwork/selection", (route) =>
      route.fulfill({ status: 501, contentType: "application/json", body: JSON.stringify({ error: "artwork selection is not available here" }) }));
    await page.click(`#content .gallery-tile >> nth=${primary}`);
    const use = page.locator(".lightbox-choice button");
    assert.match(await use.textContent(), /^Use as /);
    await use.click();
    await page.waitForFunction(() => document.querySelector("#toast")?.textContent === "artwork selection is not available here");
    await page.waitForFunction(() => !document.querySelector(".lightbox-choice button").disabled);
    assert.equal(await page.locator(".lightbox-overlay").count(), 1);
    assert.equal(await page.locator("#content .gallery-selected").count(), 0, "nothing was marked selected");
    await page.click(".lightbox-overlay", { position: { x: 5, y: 5 } });
    await page.waitForFunction(() => !document.querySelector(".lightbox-overlay"));
    assert.deepEqual(missingWithCover(), [], "no artwork request answered 404 for an entity with pictures");
  } finally {
    await context.close();
  }
});
