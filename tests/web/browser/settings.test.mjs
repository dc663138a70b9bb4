// The Settings page in a real browser against a real orvaned with a
// scanned library: at the console every section renders, the optional
// import and health report among them; a scan schedule saved
// reads back from the server; an SMB share is added and removed; remote
// access goes off after its confirm; the metadata run button starts a pass
// and shows it; "Run checks" pressed twice sends one run, whose report of
// the server's thirteen checks the page shows; the support
// bundle reports the server's error, and a ZIP answer is
// saved under its cleaned name and lists with unzip; a saved Last.fm key
// never reaches the page, an empty save keeps it and Clear removes it; a
// cancelled PIN prompt switches nothing; a paired device at orvane.test
// sees the refusal cards. Screenshots go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, cleanup, launchChromium, makeClips, recordToasts, seriousAxeFindings, tempFolder, waitToast } from "../harness.mjs";
import { artifacts } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const { note } = artifacts("settings-browser.log");
const folder = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const LASTFM_KEY = "lfm-Secret-7f3a9c21e0";
const CONSOLE_SENTENCE = "Owner settings are available from the server's local console.";
const SECTIONS = [
  "server-connection", "remote-access", "library-metadata", "album-and-track-versions", "library-scan",
  "controller-input", "reliability", "support-bundle", "plugins", "optional-provider-boosts",
  "network-shares-smb", "users-sharing", "import-from-plex-or-roon", "profiles",
];

let dir;
let server;
let browser;

// A screenshot of one section (the page scrolls inside #content).
async function shotOf(page, selector, name) {
  mkdirSync(folder, { recursive: true });
  await page.locator(selector).screenshot({ path: join(folder, name + ".png") });
}

async function openPage(context, origin) {
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  await page.addInitScript(recordToasts);
  page.on("console", (m) => note(`${origin} console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`${origin} page error: ${err.message}`));
  page.on("response", (r) => {
    if (r.status() >= 400) note(`${origin} ${r.status()} ${r.request().method()} ${r.url()}`);
  });
  return page;
}

// Waits until the page has been drawn again from new answers: the marker
// set on the old page is gone.
async function afterReload(page, action) {
  await page.evaluate(() => document.querySelector(".settings-page").setAttribute("data-old", ""));
  await action();
  await page.waitForSelector(".settings-page:not([data-old])");
}

const accept = (page) => page.click(".controller-prompt-panel [data-focus-key='prompt:accept']");
const settingsNow = () => server.must("GET", "/api/settings");

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-settings-");
  const media = join(dir, "media");
  makeClips(media, [{ dir: "Quiet Fields", file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: "Quiet Fields", track: 1 }]);
  server = new Orvaned(binary, dir);
  await server.start();
  await server.scanMusic(media, 1);
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("the Settings page end to end", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true, serviceWorkers: "block" });
  const page = await openPage(context, "console");
  const requests = [];
  page.on("request", (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  const count = (what) => requests.filter((r) => r === what).length;

  await t.test("every section renders at the console", async () => {
    await page.goto(server.base + "/#/settings?tab=scan");
    await page.waitForSelector("#settings-profiles");
    const ids = await page.$$eval(".settings-section", (ns) => ns.map((n) => n.id));
    assert.deepEqual(ids, SECTIONS.map((s) => "settings-" + s));
    // No section is unavailable, and no Steam account is asked about.
    assert.deepEqual(await page.$$eval(".settings-unavailable", (ns) => ns.map((n) => n.id)), []);
    assert.deepEqual(requests.filter((r) => /\/api\/account\/steam\//.test(r)), []);
    assert.equal(await page.textContent("#settings-server-connection .settings-value"), "Embedded server");
    // The address's tab is active and its section scrolled to the top.
    assert.equal(await page.textContent(".section-tab.active"), "Scan");
    const top = await page.evaluate(() => document.querySelector("#settings-library-scan").getBoundingClientRect().top - document.querySelector("#content").getBoundingClientRect().top);
    assert.ok(Math.abs(top) < 40, `scan section at ${top}px`);
    assert.deepEqual(await seriousAxeFindings(page), []);
    await shotOf(page, "#settings-library-metadata", "settings-01-metadata");
  });

  await t.test("with the health report, the Diagnostics tab leads with the reliability checks", async () => {
    await page.click(".section-tab:text-is('Diagnostics')");
    await page.waitForFunction(() => {
      const top = document.querySelector("#settings-reliability").getBoundingClientRect().top - document.querySelector("#content").getBoundingClientRect().top;
      return Math.abs(top) < 40;
    });
    await page.click(".section-tab:text-is('Scan')");
  });

  await t.test("a saved scan schedule reads back from the server", async () => {
    await page.selectOption("#settings-library-scan select", "interval");
    assert.equal(await page.locator("#settings-library-scan label:text-is('Scan at')").isVisible(), false);
    await page.fill("#settings-library-scan input[type=number]", "6");
    await afterReload(page, () => page.click("#settings-library-scan button:text-is('Save scan schedule')"));
    await waitToast(page, "Scan schedule saved");
    const scan = (await settingsNow()).libraryScan;
    assert.equal(scan.mode, "interval");
    assert.equal(scan.intervalHours, 6);
    assert.equal(scan.hour, 4, "the hour is sent with the interval mode");
    assert.equal(await page.inputValue("#settings-library-scan select"), "interval");
    await shotOf(page, "#settings-library-scan", "settings-02-scan");
  });

  await t.test("the metadata run button starts a pass and shows it; version visibility saves", async () => {
    const section = "#settings-library-metadata";
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/metadata-maintenance"),
      page.click(`${section} button:text-is('Repair missing metadata')`),
    ]);
    assert.equal(response.status(), 202);
    const answer = await response.json();
    assert.equal(answer.run.trigger, "manual");
    const head = answer.run.queued > 0 ? `Queued ${answer.run.queued} items.` : "No eligible metadata work found.";
    await page.waitForFunction((h) => document.querySelector("#settings-library-metadata .settings-status").textContent.startsWith(h), head);
    // The line goes on with the status read after the pass: its run.
    const line = await page.textContent(`${section} .settings-status`);
    assert.ok(line.includes(`Last run ${new Date(answer.run.startedAt).toLocaleString()}`), line);
    const view = await server.must("GET", "/api/metadata-maintenance");
    assert.equal(view.lastRunAt, answer.run.startedAt);
    assert.equal(view.running, false);
    assert.equal(await page.locator(`${section} button:text-is('Save schedule')`).isEnabled(), true);
    await shotOf(page, section, "settings-01b-metadata-pass");
    await afterReload(page, () => page.check("#settings-album-and-track-versions input[type=checkbox]"));
    await waitToast(page, "Hidden tracks and albums shown");
    assert.equal((await settingsNow()).showHiddenTracksAndAlbums, true);
    assert.equal(await page.textContent("#settings-album-and-track-versions .settings-status"), "Alternate versions are shown in normal browsing.");
    await afterReload(page, () => page.uncheck("#settings-album-and-track-versions input[type=checkbox]"));
    assert.equal((await settingsNow()).showHiddenTracksAndAlbums, false);
  });

  await t.test("an SMB share is added and removed", async () => {
    const form = "#settings-network-shares-smb";
    await page.fill(`${form} input[placeholder^='NAS hostname']`, "nas.invalid");
    await page.fill(`${form} input[placeholder^='share name']`, " media ");
    await page.fill(`${form} input[placeholder^='username']`, "reader");
    await page.fill(`${form} input[type=password]`, "smb-Pass-42");
    await afterReload(page, () => page.click(`${form} button:text-is('Add / update share')`));
    await waitToast(page, "Share saved");
    const [share] = await server.must("GET", "/api/smb/shares").then((a) => a.shares);
    assert.deepEqual([share.host, share.share, share.user, share.hasPassword], ["nas.invalid", "media", "reader", true]);
    assert.equal(await page.textContent(`${form} .settings-item .settings-item-name`), "smb://nas.invalid/media");
    assert.equal(await page.textContent(`${form} .settings-item .settings-muted`), "reader · 🔑");
    await shotOf(page, form, "settings-03-smb");
    await afterReload(page, () => page.click(`${form} .settings-item button:text-is('Remove')`));
    await waitToast(page, "Share removed");
    assert.deepEqual((await server.must("GET", "/api/smb/shares")).shares, []);
    assert.equal(await page.textContent(`${form} p.settings-muted`), "No shares configured.");
  });

  await t.test("remote access goes off only after the confirm", async () => {
    const section = "#settings-remote-access";
    await page.click(`${section} button:text-is('Disable remote access')`);
    await page.waitForSelector(".controller-prompt-panel");
    assert.equal(await page.textContent(".controller-prompt-title"), "Disable all remote access now?");
    await page.keyboard.press("Escape");
    assert.equal((await server.must("GET", "/api/remote-access")).enabled, true);
    await page.click(`${section} button:text-is('Disable remote access')`);
    await afterReload(page, () => accept(page));
    await waitToast(page, "Remote access disabled");
    assert.equal((await server.must("GET", "/api/remote-access")).enabled, false);
    assert.equal(await page.textContent(`${section} .settings-pill`), "Disabled");
    await shotOf(page, section, "settings-04-remote-off");
    await afterReload(page, () => page.click(`${section} button:text-is('Enable remote access')`));
    assert.equal((await server.must("GET", "/api/remote-access")).enabled, true);
  });

  await t.test("Run checks pressed twice starts one run", async () => {
    // The server's health reporter is offered: the page shows its section.
    await page.reload();
    await page.waitForSelector("#settings-reliability");
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/api/health-report", async (route) => {
      if (route.request().method() === "POST") await held;
      await route.continue();
    });
    const before = count("POST /api/health-report");
    await page.evaluate(() => {
      const b = [...document.querySelectorAll("#settings-reliability button")].find((n) => n.textContent === "Run checks");
      b.click();
      b.click();
    });
    await page.click("#settings-reliability button:text-is('Run checks')", { force: true });
    assert.equal(await page.textContent("#settings-reliability .settings-report-line"), "Running checks...");
    assert.equal(await page.locator("#settings-reliability button:text-is('Run deep checks')").isDisabled(), true);
    release();
    // The report of the server's thirteen checks, kept on this machine.
    await page.waitForSelector("#settings-reliability .settings-check-row");
    const ids = await page.$$eval("#settings-reliability .settings-check-id", (ns) => ns.map((n) => n.textContent));
    assert.equal(ids.length, 13);
    assert.equal(ids[0], "build.attestation");
    assert.ok(ids.includes("orvane.db.integrity"));
    assert.match(await page.textContent("#settings-reliability .settings-report-line"), /^(PASS|WARNING|FAIL) · .* · saved locally$/);
    assert.equal(count("POST /api/health-report") - before, 1);
    await page.unroute("**/api/health-report");
  });

  await t.test("the support bundle: the server's ZIP, an error, then a name cleaned of its folders", async () => {
    const section = "#settings-support-bundle";
    const work = join(dir, "bundle");
    mkdirSync(work, { recursive: true });
    const [real] = await Promise.all([page.waitForEvent("download"), page.click(`${section} button:text-is('Download support bundle')`)]);
    assert.match(real.suggestedFilename(), /^orvane-support-\d{8}T\d{6}Z\.zip$/);
    const fromServer = join(work, "server.zip");
    await real.saveAs(fromServer);
    const members = execFileSync("python3", ["-c", "import sys, zipfile; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))", fromServer], { encoding: "utf8" });
    assert.equal(members.trim(), "MANIFEST.sha256 privacy.json report.json summary.txt");
    await page.waitForFunction(() => document.querySelector("#settings-support-bundle .settings-status").textContent === "Support bundle download started.");

    await page.route("**/api/support-bundle", (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "could not generate support bundle" }) }),
    );
    await page.click(`${section} button:text-is('Download support bundle')`);
    await page.waitForSelector(`${section} .settings-status.bad`);
    assert.equal(await page.textContent(`${section} .settings-status`), "Support bundle failed: could not generate support bundle");
    await page.unroute("**/api/support-bundle");

    // A name with folders in it keeps only its last part.
    execFileSync("sh", ["-c", "printf 'summary\\n' > summary.txt && printf '{}' > report.json && zip -q bundle.zip summary.txt report.json"], { cwd: work });
    const zip = readFileSync(join(work, "bundle.zip"));
    await page.route("**/api/support-bundle", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/zip",
        headers: { "Content-Disposition": `attachment; filename="x.zip"; filename*=UTF-8''..%2F..%2Forvane-support-%C3%A9t%C3%A9` },
        body: zip,
      }),
    );
    const [download] = await Promise.all([page.waitForEvent("download"), page.click(`${section} button:text-is('Download support bundle')`)]);
    assert.equal(download.suggestedFilename(), "orvane-support-été.zip");
    const saved = join(work, "saved.zip");
    await download.saveAs(saved);
    const listing = execFileSync("unzip", ["-l", saved], { encoding: "utf8" });
    assert.match(listing, /summary\.txt/);
    assert.match(listing, /report\.json/);
    await page.waitForFunction(() => document.querySelector("#settings-support-bundle .settings-status").textContent === "Support bundle download started.");
    assert.equal(await page.locator("body > a[download]").count(), 0, "the hidden link is removed");
    await page.unroute("**/api/support-bundle");
  });

  await t.test("a Last.fm key is only sent: an empty save keeps it, Clear removes it", async () => {
    const block = "#settings-optional-provider-boosts [data-provider=lastfm]";
    await page.fill(`${block} input`, LASTFM_KEY);
    assert.equal(await page.getAttribute(`${block} input`, "type"), "password");
    assert.equal(await page.getAttribute(`${block} input`, "autocomplete"), "off");
    await afterReload(page, () => page.click(`${block} button:text-is('Save optional Last.fm key')`));
    await waitToast(page, "Last.fm key saved");
    let s = await settingsNow();
    assert.deepEqual([s.lastfmConfigured, s.lastfmSource], [true, "settings"]);
    const leaked = () =>
      page.evaluate((key) => document.documentElement.outerHTML.includes(key) || [...document.querySelectorAll("input")].some((i) => i.value.includes(key)), LASTFM_KEY);
    assert.equal(await leaked(), false);
    assert.equal(await page.textContent(`${block} .settings-pill`), "configured · settings");
    assert.equal(await page.getAttribute(`${block} input`, "placeholder"), "•••••• (enter to replace)");
    await shotOf(page, "#settings-optional-provider-boosts", "settings-05-providers");

    const puts = count("PUT /api/settings");
    await page.fill(`${block} input`, "   ");
    await page.click(`${block} button:text-is('Save optional Last.fm key')`);
    await waitToast(page, "Enter a key to replace it");
    assert.equal(count("PUT /api/settings"), puts, "a blank save sends nothing");
    s = await settingsNow();
    assert.equal(s.lastfmConfigured, true);

    await page.click(`${block} button:text-is('Clear')`);
    await page.waitForSelector(".controller-prompt-panel");
    await afterReload(page, () => accept(page));
    await waitToast(page, "Last.fm key cleared");
    s = await settingsNow();
    assert.equal(s.lastfmConfigured, false);
    assert.equal(await page.textContent(`${block} .settings-pill`), "not set");
    assert.equal(await page.locator(`${block} button:text-is('Clear')`).count(), 0);
    assert.equal(await leaked(), false);
  });

  await t.test("a member's Play sets View, and clearing View clears Play", async () => {
    const member = await server.must("POST", "/api/users", { displayName: "Robin", role: "member" });
    await page.reload();
    await page.waitForSelector(`#settings-users-sharing [data-user-id="${member.id}"]`);
    const row = `#settings-users-sharing [data-user-id="${member.id}"] .settings-grant`;
    const grantsNow = async () => {
      const answer = await server.must("GET", `/api/users/${member.id}/grants`);
      return Array.isArray(answer) ? answer : answer.grants;
    };
    await afterReload(page, () => page.check(`${row} label:has-text('Play') input`));
    await waitToast(page, "Sharing updated for Robin");
    let [grant] = await grantsNow();
    assert.deepEqual([grant.canView, grant.canPlay, grant.allowTranscode, grant.canDownload], [true, true, true, false]);
    assert.equal(await page.isChecked(`${row} label:has-text('View') input`), true);
    await afterReload(page, () => page.uncheck(`${row} label:has-text('View') input`));
    [grant] = await grantsNow();
    assert.deepEqual([grant.canView, grant.canPlay], [false, false]);
    assert.equal(await page.isChecked(`${row} label:has-text('Play') input`), false);
    await shotOf(page, "#settings-users-sharing", "settings-06-sharing");
  });

  await t.test("a cancelled PIN prompt switches nothing", async () => {
    const section = "#settings-profiles";
    await page.fill(`${section} input[placeholder='Profile name']`, "Kids");
    await page.fill(`${section} input[type=password]`, "4321");
    await afterReload(page, () => page.click(`${section} button:text-is('Create')`));
    await waitToast(page, "Profile created");
    await page.click(`${section} .settings-row:has-text('Kids') button:text-is('Switch to')`);
    await page.waitForSelector(".controller-prompt-panel input[type=password]");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".controller-prompt-panel", { state: "detached" });
    assert.equal(requests.filter((r) => /^POST \/api\/profiles\/[^/]+\/activate$/.test(r)).length, 0);
    const profiles = await server.must("GET", "/api/profiles");
    assert.equal(profiles.active, "default");
    await shotOf(page, section, "settings-06-profiles");
  });

  await context.close();

  await t.test("a paired device sees the refusal cards", async () => {
    const remote = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: "block" });
    const rpage = await openPage(remote, "orvane.test");
    await rpage.goto(`http://orvane.test:${server.port}/`);
    await rpage.waitForSelector("#pair-gate input.pair-code");
    const { code } = await server.must("POST", "/api/pair", { label: "settings test" });
    await rpage.fill("#pair-gate input.pair-code", code);
    // A paired page loads itself again, and only the new page's start-up
    // sets the Home address; the settings address is set after that.
    await rpage.click("#pair-gate button.primary");
    await rpage.waitForFunction(() => location.hash === "#/home" && !document.querySelector("#pair-gate") && document.querySelector("#content .page"));
    await rpage.evaluate(() => {
      location.hash = "#/settings";
    });
    await rpage.waitForSelector("#settings-profiles");
    const cards = await rpage.$$eval(".settings-unavailable", (ns) =>
      Object.fromEntries(ns.map((n) => [n.id, [n.querySelector(".settings-card-subtitle")?.textContent ?? null, n.querySelector(".settings-unavailable-message").textContent]])),
    );
    note("refusal cards at the paired device: " + JSON.stringify(cards));
    for (const id of ["library-metadata", "album-and-track-versions", "library-scan", "optional-provider-boosts"]) {
      assert.deepEqual(cards["settings-" + id], [CONSOLE_SENTENCE, "settings are restricted to the local console"], id);
    }
    assert.deepEqual(cards["settings-network-shares-smb"], [CONSOLE_SENTENCE, "SMB configuration is restricted to the local console"]);
    for (const id of ["server-connection", "controller-input", "support-bundle"]) {
      assert.equal(cards["settings-" + id], undefined, id);
      assert.equal(await rpage.locator("#settings-" + id).count(), 1, id);
    }
    assert.deepEqual(await seriousAxeFindings(rpage), []);
    await shotOf(rpage, "#settings-library-metadata", "settings-07-refused");
    await remote.close();
  });
});
