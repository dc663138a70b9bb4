// The move from Plex as a new user makes it, in a real browser against a
// real orvaned with no library yet and the stand-in Plex server
// (orvane_fake_plex) over a folder of two ffmpeg-made films. Past the
// first-run setup, in the settings page's import section: validate shows
// the safe snapshot and never the token; a preview with nothing scanned
// matches nothing; confirming the proposed library creates it and its scan
// fills the catalogue; a second preview matches both films by their files;
// apply toasts "Import applied" and the reloaded page, like the status
// route, lists the run "applied". A paired owner device may validate Plex
// but is refused the Roon routes and the library confirmation. With
// orvaned stopped, `orvaned migrate apply` on the previewed manifest
// answers that the run was already applied. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { realpathSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, recordToasts, tempFolder, waitToast } from "../harness.mjs";
import { artifacts, makeFilm } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const fakePlexBinary = process.env.ORVANE_FAKE_PLEX;
const { note, shot } = artifacts("import-browser.log");
const SECTION = "#settings-import-from-plex-or-roon";
const FILMS = [
  { title: "Desk Film", file: join("Desk Film (2011)", "Desk Film (2011).mp4"), seconds: 2 },
  { title: "Quiet Film", file: "Quiet Film (2012).mp4", seconds: 3 },
];
// A safety net for the library's first scan; the wait ends on its state.
const SCAN_TIMEOUT = 180_000;

let dir;
let media;
let server;
let plex;
let browser;

// Starts the stand-in Plex server over folder: {proc, url, token}. Its
// standard input stays open while this process runs, so it ends with us.
async function startFakePlex(folder) {
  const proc = spawn(fakePlexBinary, ["-media", folder], { stdio: ["pipe", "pipe", "pipe"] });
  proc.stderr.on("data", (d) => note(`fake plex: ${d}`));
  const line = await new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.slice(0, out.indexOf("\n")));
    });
    proc.once("exit", (code) => reject(new Error(`orvane_fake_plex exited with ${code}: ${out}`)));
  });
  const found = /^fake plex listening on (127\.0\.0\.1:\d+) token (\S+)$/.exec(line);
  assert.ok(found, `the fake Plex server's first line: ${line}`);
  return { proc, url: `http://${found[1]}`, token: found[2] };
}

// The import section's result area, parsed.
const shownAnswer = async (page) => JSON.parse(await page.textContent(`${SECTION} pre.settings-result`));

// Clicks the section's button and answers the JSON of the request it sends
// to path, once the page has it.
async function press(page, label, path) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === path),
    page.click(`${SECTION} button:text-is('${label}')`),
  ]);
  const body = await response.json();
  note(`${label}: ${response.status()} ${JSON.stringify(body).slice(0, 400)}`);
  return { status: response.status(), body };
}

// Types the Plex server's address and token, as the owner does before each
// validate or preview (the page empties the token field after each).
async function typePlex(page) {
  await page.fill(`${SECTION} input[type=url]`, plex.url);
  await page.fill(`${SECTION} input[type=password]`, plex.token);
}

// The token field is empty again and the token is nowhere in the page.
async function tokenForgotten(page) {
  assert.equal(await page.inputValue(`${SECTION} input[type=password]`), "");
  const leaked = await page.evaluate((token) => document.documentElement.outerHTML.includes(token), plex.token);
  assert.equal(leaked, false, "the token is nowhere in the page");
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  assert.ok(fakePlexBinary, "ORVANE_FAKE_PLEX must name the built orvane_fake_plex");
  dir = tempFolder("orvane-import-");
  media = join(dir, "films");
  for (const f of FILMS) makeFilm(join(media, f.file), { seconds: f.seconds });
  // The Plex library's folder as the fake reports it: its real path.
  media = realpathSync(media);
  plex = await startFakePlex(media);
  server = new Orvaned(binary, dir);
  await server.start();
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (plex) plex.proc.kill("SIGTERM");
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("a move from Plex through the settings page", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: "block" });
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  await page.addInitScript(recordToasts);
  page.on("console", (m) => note(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  let runId = "";

  await t.test("validate shows the safe snapshot and never the token", async () => {
    // A new installation opens setup; the owner skips it and opens the
    // settings from the navigation.
    await page.goto(server.base + "/");
    await page.waitForSelector(".library-manager.setup-wizard");
    await page.click(".library-editor button:text-is('Cancel')");
    await page.click(".library-manager-foot button:text-is('Skip for now')");
    await page.click("button[aria-label='Open navigation']");
    await page.click("button.nav-item[aria-label='Settings']");
    await page.waitForSelector(SECTION);
    await typePlex(page);
    const { status, body } = await press(page, "Validate Plex", "/api/import/plex/validate");
    assert.equal(status, 200);
    await page.waitForFunction((s) => document.querySelector(s).textContent.trim().startsWith("{"), `${SECTION} pre.settings-result`);
    const shown = await shownAnswer(page);
    assert.deepEqual(shown, body);
    assert.equal(shown.source.type, "plex");
    assert.deepEqual(shown.libraries, [{ key: "1", name: "Movies", type: "movie", folders: [media] }]);
    assert.equal(shown.counts.items, FILMS.length);
    // Only the summary leaves the server: no items, no hashes.
    assert.deepEqual(Object.keys(shown).sort(), ["capabilities", "counts", "libraries", "source"]);
    await tokenForgotten(page);
    await shot(page, "import-01-validated");
  });

  await t.test("a preview with nothing scanned matches nothing and remembers the run", async () => {
    await typePlex(page);
    const { status, body } = await press(page, "Preview Plex", "/api/import/plex/preview");
    assert.equal(status, 200);
    await waitToast(page, "Plex preview ready");
    assert.match(body.run.runId, /^[0-9a-f]{32}$/);
    assert.equal(body.run.counts.automatic || 0, 0);
    assert.deepEqual((await shownAnswer(page)).run.runId, body.run.runId);
    await tokenForgotten(page);
  });

  await t.test("confirming the proposed library creates it and starts its scan", async () => {
    const { status, body } = await press(page, "Confirm proposed libraries", "/api/import/libraries/confirm");
    assert.equal(status, 201);
    await waitToast(page, "Libraries created and scans started. Preview again after scans finish.");
    assert.equal(body.libraries.length, 1);
    const libraries = await server.must("GET", "/api/libraries");
    const list = Array.isArray(libraries) ? libraries : libraries.libraries;
    const made = list.find((l) => l.id === body.libraries[0].id);
    assert.ok(made, "the confirmed library is among the libraries");
    assert.equal(made.name, "Movies");
    assert.equal(made.modeId, "movies");
    // The films' probes write their streams into the catalogue, which a
    // preview must not overlap; the online work waits for services that
    // cannot be reached.
    await server.settled(SCAN_TIMEOUT, ["metadata", "analysis", "artwork", "enrich"]);
  });

  await t.test("a second preview matches both films by their files; apply applies it", async () => {
    await typePlex(page);
    const preview = await press(page, "Preview Plex", "/api/import/plex/preview");
    assert.equal(preview.status, 200);
    await waitToast(page, "Plex preview ready", 2);
    runId = preview.body.run.runId;
    const films = preview.body.run.matches.filter((m) => m.itemType === "movie");
    assert.deepEqual(films.map((m) => [m.title, m.status, m.rule]).sort(),
      FILMS.map((f) => [f.title, "automatic", "exact_file"]));
    assert.equal((await shownAnswer(page)).run.runId, runId);

    await page.evaluate(() => document.querySelector(".settings-page").setAttribute("data-old", ""));
    const applied = await press(page, "Apply preview", "/api/import/apply");
    assert.equal(applied.status, 200);
    await waitToast(page, "Import applied");
    const r = applied.body.result;
    assert.equal(r.runId, runId);
    assert.equal(r.alreadyApplied, false);
    // Each film's own Plex key and its IMDb and TMDb identifiers; the
    // watched film's state; the collection and the playlist.
    assert.deepEqual([r.facts, r.userState, r.collections, r.conflicts], [3 * FILMS.length, 1, 2, 0]);
    assert.equal(applied.body.invitations, 0);

    // The page loads itself again and lists the run as the server does.
    await page.waitForSelector(".settings-page:not([data-old])");
    const line = `plex ${runId} applied`;
    await page.waitForSelector(`${SECTION} .settings-list li:text-is('${line}')`);
    const { runs } = await server.must("GET", "/api/import/status");
    assert.equal(runs.find((x) => x.runId === runId)?.state, "applied");
    await shot(page, "import-02-applied");
  });
  await context.close();

  await t.test("a paired owner device may validate Plex but not use the Roon routes or confirm libraries", async () => {
    const { code } = await server.must("POST", "/api/pair", { label: "import test" });
    const claim = await fetch(server.base + "/api/pair/claim", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code, device: "import test device" }),
    });
    assert.equal(claim.status, 200);
    const { token } = await claim.json();
    // The device's requests name the server by a name of the household
    // network: at the loopback address's own name they are the console's.
    const asDevice = (path, body) => new Promise((resolve, reject) => {
      const { hostname, port } = new URL(server.base);
      const text = JSON.stringify(body);
      const req = httpRequest({
        host: hostname,
        port,
        path,
        method: "POST",
        headers: {
          Host: `orvane.test:${port}`,
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(text),
          Authorization: `Bearer ${token}`,
        },
      }, (res) => {
        let answer = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (answer += chunk));
        res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(answer) }));
      });
      req.on("error", reject);
      req.end(text);
    });
    const plexBody = { baseURL: plex.url, token: plex.token };
    assert.equal((await asDevice("/api/import/plex/validate", plexBody)).status, 200);
    const roon = { path: join(dir, "roon-export.json") };
    const refusals = [
      ["/api/import/roon/validate", roon, "Roon export paths are restricted to the local console"],
      ["/api/import/roon/preview", roon, "Roon export paths are restricted to the local console"],
      ["/api/import/libraries/confirm", { libraries: [] }, "library path confirmation is restricted to the local console"],
    ];
    for (const [path, body, error] of refusals) {
      assert.deepEqual(await asDevice(path, body), { status: 403, body: { error } }, path);
    }
  });

  await t.test("the migrate command on the previewed manifest says it was applied", async () => {
    assert.ok(runId, "a run was applied");
    await server.stop();
    const out = execFileSync(binary, [
      "migrate", "apply",
      "-db", server.db,
      "-manifest", join(dir, "data", "migration-manifests", `${runId}.json`),
    ], { encoding: "utf8" });
    note(`migrate apply: ${out}`);
    const result = JSON.parse(out);
    assert.equal(result.runId, runId);
    assert.equal(result.alreadyApplied, true);
  });
});
