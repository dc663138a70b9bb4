// The library manager and first-run setup in a real browser against a
// fresh orvaned, as a new user meets them: setup opens once by itself, the
// folder picker starts at the server's home folder and opens typed paths,
// the same folder twice is refused, creating a library starts a scan whose
// live rows count up, a name-only edit starts no scan while a new folder
// does, Finish goes Home, a deleted library does not bring setup back, a
// paired device sees the console-only refusals, and (with root and smbd)
// an SMB share is added and browsed. Screenshots go to
// $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, closeSync, mkdirSync, openSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, boxOf, cleanup, findOnPath, freePort, launchChromium, makeClips, seriousAxeFindings, tempFolder, waitFor } from "../harness.mjs";

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;
const COPY_ALBUMS = 50;
const COPIES_PER_ALBUM = 20;

let dir;
let home;
let server;
let browser;
let fileCount = 0;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "setup-browser.log"), line + "\n");
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name + ".png") });
}

// --- the music folder ---

// An ID3v2.3 tag of text frames.
function id3Tag(frames) {
  const bodies = Object.entries(frames).map(([id, text]) => {
    const value = Buffer.concat([Buffer.from([0]), Buffer.from(String(text), "latin1")]);
    const head = Buffer.alloc(10);
    head.write(id, 0, "latin1");
    head.writeUInt32BE(value.length, 4);
    return Buffer.concat([head, value]);
  });
  const body = Buffer.concat(bodies);
  const n = body.length;
  const header = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, (n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f]);
  return Buffer.concat([header, body]);
}

// One tagged album made by ffmpeg, and COPY_ALBUMS albums of one-second
// copies of one untagged clip, each copy given its own tag. Answers the
// number of files.
function makeMusicFolder(root) {
  makeClips(root, [
    { dir: "Quiet Fields", file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: "Quiet Fields", track: 1 },
    { dir: "Quiet Fields", file: "02.mp3", title: "Evening Rain", artist: "Test Artist", album: "Quiet Fields", track: 2 },
  ]);
  const clip = join(dir, "clip.mp3");
  execFileSync(findOnPath(["ffmpeg"]), [
    "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
    "-map_metadata", "-1", "-id3v2_version", "0", "-write_id3v1", "0", "-c:a", "libmp3lame", "-b:a", "32k", clip,
  ]);
  const audio = readFileSync(clip);
  // One 30-second song to play and seek in.
  mkdirSync(join(root, "Long Drive"), { recursive: true });
  execFileSync(findOnPath(["ffmpeg"]), [
    "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=523:duration=30",
    "-metadata", "title=Open Road", "-metadata", "artist=Test Artist", "-metadata", "album=Long Drive",
    "-metadata", "track=1", "-c:a", "flac", join(root, "Long Drive", "01.flac"),
  ]);
  let files = 3;
  for (let a = 1; a <= COPY_ALBUMS; a++) {
    const album = `Copy Album ${String(a).padStart(2, "0")}`;
    const folder = join(root, album);
    mkdirSync(folder, { recursive: true });
    for (let t = 1; t <= COPIES_PER_ALBUM; t++) {
      const tag = id3Tag({ TIT2: `Copy ${a}-${t}`, TPE1: `Copy Artist ${a % 7}`, TALB: album, TRCK: String(t) });
      writeFileSync(join(folder, `${String(t).padStart(2, "0")}.mp3`), Buffer.concat([tag, audio]));
      files++;
    }
  }
  return files;
}

// --- a throw-away smbd ---

const SMB_USER = "root";
const SMB_PASSWORD = "orvane-test-pw";

// smbd on a free loopback port serving "media" (SMB_USER only) from
// sharePath; null with the reason when it cannot run here. Another process
// may take the port between freePort() and smbd's bind: smbd then exits
// saying so, and is started again on another port.
async function startSmbd(base, sharePath) {
  const smbd = findOnPath(["/usr/sbin/smbd", "/usr/local/sbin/smbd", "smbd"]);
  const smbpasswd = findOnPath(["/usr/bin/smbpasswd", "/usr/sbin/smbpasswd", "smbpasswd"]);
  if (!smbd || !smbpasswd) return { skip: "smbd and smbpasswd (Debian package samba) are not installed" };
  if (typeof process.getuid === "function" && process.getuid() !== 0) return { skip: "smbd needs root" };
  for (const sub of ["private", "lock", "state", "cache", "pid", "ncalrpc", "log"]) mkdirSync(join(base, sub), { recursive: true });
  const conf = join(base, "smb.conf");
  for (let attempt = 1; attempt <= 5; attempt++) {
    const port = await freePort();
    writeSmbConf(conf, base, port, sharePath);
    if (attempt === 1) execFileSync(smbpasswd, ["-c", conf, "-s", "-a", SMB_USER], { input: `${SMB_PASSWORD}\n${SMB_PASSWORD}\n` });
    const started = await startSmbdOnce(smbd, conf, join(base, `smbd-${attempt}.log`));
    if (started.ready) return { port, stop: started.stop };
    if (!started.taken) return { skip: `smbd exited at start: ${started.log.slice(-500)}` };
  }
  return { skip: "smbd found its port taken in 5 attempts" };
}

function writeSmbConf(conf, base, port, sharePath) {
  writeFileSync(conf, [
    "[global]",
    `  smb ports = ${port}`,
    "  interfaces = 127.0.0.1",
    "  bind interfaces only = yes",
    "  disable netbios = yes",
    "  server role = standalone server",
    "  server min protocol = SMB2_02",
    `  private dir = ${join(base, "private")}`,
    `  lock directory = ${join(base, "lock")}`,
    `  state directory = ${join(base, "state")}`,
    `  cache directory = ${join(base, "cache")}`,
    `  pid directory = ${join(base, "pid")}`,
    `  ncalrpc dir = ${join(base, "ncalrpc")}`,
    `  log file = ${join(base, "log")}/log.%m`,
    `  passdb backend = tdbsam:${join(base, "private", "passdb.tdb")}`,
    "  map to guest = Bad User",
    "  load printers = no",
    "  printing = bsd",
    "  printcap name = /dev/null",
    "  disable spoolss = yes",
    "[media]",
    `  path = ${sharePath}`,
    "  read only = yes",
    "  guest ok = no",
    `  valid users = ${SMB_USER}`,
    "",
  ].join("\n"));
}

// One smbd start: {ready, stop} once it logs that it waits for connections
// (at debug level 2, after its sockets are bound), else {taken} when its
// port was in use, with its log.
async function startSmbdOnce(smbd, conf, logPath) {
  const out = openSync(logPath, "w");
  const proc = spawn(smbd, ["--foreground", "--no-process-group", "--debug-stdout", "-d", "2", "-s", conf], {
    detached: true,
    stdio: ["ignore", out, out],
  });
  closeSync(out);
  const stop = () => {
    try {
      process.kill(-proc.pid, "SIGTERM");
    } catch {
      /* already gone */
    }
  };
  // smbd starts slowly on a busy machine; the deadline is only a net.
  try {
    const seen = await waitFor("smbd to wait for connections", () => {
      const log = readFileSync(logPath, "utf8");
      if (/waiting for connections/.test(log)) return { ready: true, stop };
      if (proc.exitCode !== null || proc.signalCode !== null) return { ready: false, taken: /Address already in use/.test(log), log };
      return null;
    }, 120_000, 50);
    if (!seen.ready) stop();
    return seen;
  } catch (err) {
    stop();
    return { ready: false, taken: false, log: err.message };
  }
}

// --- the page ---

async function openPage(context, origin) {
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  page.on("console", (m) => note(`${origin} console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (err) => note(`${origin} page error: ${err.message}`));
  page.on("response", (r) => {
    if (r.status() >= 400) note(`${origin} ${r.status()} ${r.request().method()} ${r.url()}`);
  });
  return page;
}

async function waitToast(page, text) {
  await page.waitForFunction((t) => {
    const n = document.getElementById("toast");
    return n && n.classList.contains("show") && n.textContent === t;
  }, text);
}

async function folderLabels(page) {
  return page.$$eval(".library-editor .library-folder-label", (ns) => ns.map((n) => n.textContent));
}

async function typePath(page, path) {
  await page.fill(".storage-path-input", path);
  await page.press(".storage-path-input", "Enter");
}

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-setup-");
  home = realpathSync(dir);
  fileCount = makeMusicFolder(join(home, "media"));
  makeClips(join(home, "extra"), [{ dir: "Side Room", file: "01.mp3", title: "Side Tone", artist: "Side Artist", album: "Side Room", track: 1 }]);
  server = new Orvaned(binary, dir);
  await server.start();
  browser = await launchChromium(server.port, ["--autoplay-policy=no-user-gesture-required", "--disable-audio-output"]);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

test("library setup end to end", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await openPage(context, "console");
  const scanRequests = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && /\/api\/libraries\/[^/]+\/scan$/.test(new URL(r.url()).pathname)) scanRequests.push(r.url());
  });
  const frames = [];
  page.on("websocket", (ws) => {
    ws.on("framereceived", (f) => {
      try {
        const frame = JSON.parse(typeof f.payload === "string" ? f.payload : f.payload.toString());
        if (frame && frame.topic === "scan") frames.push(frame.data);
      } catch {
        /* not a JSON frame */
      }
    });
  });

  await t.test("a new installation opens setup by itself with the editor", async () => {
    await page.goto(server.base + "/");
    await page.waitForFunction(() => location.hash === "#/setup?first=1");
    await page.waitForSelector(".library-manager.setup-wizard");
    await page.waitForSelector(".library-editor");
    assert.equal(await page.locator(".library-manager-kicker").textContent(), "Server setup");
    assert.equal(await page.locator(".library-manager .page-title").textContent(), "Set up your media libraries");
    assert.equal(await page.locator(".library-editor h2").textContent(), "Add media library");
    assert.equal(await page.locator("#topbar").isVisible(), false);
    assert.equal(await page.locator(".library-editor .btn.primary").isDisabled(), true);
    await shot(page, "setup-01-first-run-editor");
    assert.deepEqual(await seriousAxeFindings(page), []);
  });

  await t.test("the picker starts at the server's home folder and opens a typed path", async () => {
    await page.click("text=+ Add folder");
    await page.waitForFunction((h) => document.querySelector(".storage-status")?.textContent === h, home);
    const rows = await page.$$eval(".storage-row-name", (ns) => ns.map((n) => n.textContent));
    assert.ok(rows.includes("media") && rows.includes("extra"), rows.join(", "));
    assert.equal(await page.locator(".storage-source.active .storage-source-sub").textContent(), "This server");
    await shot(page, "setup-02-picker");
    assert.deepEqual(await seriousAxeFindings(page), []);
    await typePath(page, join(home, "media"));
    await page.waitForSelector(".library-picker", { state: "detached" });
    assert.deepEqual(await folderLabels(page), [join(home, "media")]);
  });

  await t.test("the same folder twice is refused", async () => {
    await page.click("text=+ Add folder");
    await page.waitForFunction((h) => document.querySelector(".storage-status")?.textContent === h, home);
    await page.click(".storage-row:has-text('media')");
    await page.waitForFunction((p) => document.querySelector(".storage-status")?.textContent === p, join(home, "media"));
    await page.click(".storage-tools .btn.primary");
    await waitToast(page, "That folder is already included");
    assert.deepEqual(await folderLabels(page), [join(home, "media")]);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".library-picker", { state: "detached" });
    assert.equal(await page.locator(".library-editor").count(), 1, "Escape closes the picker first");
  });

  await t.test("creating the library scans it with live counts", async () => {
    await page.evaluate(() => {
      window.__scanLog = [];
      const observer = new MutationObserver(() => {
        const area = document.querySelector(".library-row .library-row-scan");
        const text = area ? area.textContent : "";
        const last = window.__scanLog[window.__scanLog.length - 1];
        if (text && text !== last) window.__scanLog.push(text);
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.click(".library-editor .btn.primary");
    await waitToast(page, "Library created. Scan progress is in Activity.");
    // A second tab on the album grid while the import runs: it must show
    // every album once the import has ended, without a reload.
    const grid = await openPage(context, "grid");
    await grid.goto(`${server.base}/#/mode/music/albums`);
    await grid.waitForSelector("#content .page-title");
    await page.waitForSelector(".library-row");
    assert.equal(await page.locator(".library-editor").count(), 0);
    assert.equal(scanRequests.length, 1);
    assert.match(await page.locator(".library-summary").textContent(), /^Music · \//);
    await page.waitForFunction(() => document.querySelector(".library-manager-foot .btn")?.textContent === "Finish");
    await shot(page, "setup-03-first-run-library");
    assert.deepEqual(await seriousAxeFindings(page), []);

    // The server's scan frames count up to every file.
    await waitFor(`a scan frame counting all ${fileCount} files`, () => frames.some((f) => f && f.processed >= fileCount), 180_000, 100)
      .catch((err) => { throw new Error(`${err.message}; frames: ${JSON.stringify(frames.slice(-5))}`); });
    const processed = frames.map((f) => Number(f.processed) || 0);
    assert.ok(processed.length > 1, "scan frames arrived");
    assert.equal(Math.max(...processed), fileCount);
    processed.reduce((a, b) => {
      assert.ok(b >= a || b === 0, `processed went from ${a} to ${b}`);
      return Math.max(a, b);
    }, 0);

    // The row under the library shows the same counts.
    await page.waitForFunction(
      (n) => (window.__scanLog || []).some((line) => new RegExp(`\\b${n.toLocaleString()}\\s*processed|\\b${n}\\s*processed`).test(line)),
      fileCount,
    );
    const counts = await page.evaluate(() =>
      window.__scanLog
        .map((line) => /([\d.,\u00a0\u202f]+)\s*processed/.exec(line))
        .filter(Boolean)
        .map((m) => Number(m[1].replace(/[^\d]/g, ""))),
    );
    assert.ok(new Set(counts).size > 1, "the row's counts changed: " + counts.join(", "));
    assert.equal(counts[counts.length - 1], fileCount);

    // The media folder's two ffmpeg albums and its COPY_ALBUMS albums of copies.
    await grid.waitForFunction(
      (want) => document.querySelector("#content .page-title .muted-count")?.textContent.trim() === "· " + want,
      COPY_ALBUMS + 2,
      { timeout: 120_000 },
    );
    await grid.close();
  });

  await t.test("a name-only edit starts no scan; a new folder does", async () => {
    const before = scanRequests.length;
    await page.click(".library-row .btn:has-text('Edit')");
    await page.waitForSelector(".library-editor");
    assert.equal(await page.locator(".library-editor h2").textContent(), "Edit media library");
    assert.equal(await page.locator(".library-mode-select").isDisabled(), true);
    await shot(page, "setup-04-editor-edit");
    await page.fill(".library-name-input", "House Music");
    await page.click(".library-editor .btn.primary");
    await waitToast(page, "Library saved");
    await page.waitForFunction(() => document.querySelector(".library-name")?.textContent === "House Music");
    assert.equal(scanRequests.length, before, "a name-only edit sent no scan request");

    await page.click(".library-row .btn:has-text('Edit')");
    await page.click("text=+ Add folder");
    await page.waitForFunction((h) => document.querySelector(".storage-status")?.textContent === h, home);
    await typePath(page, join(home, "extra"));
    await page.waitForSelector(".library-picker", { state: "detached" });
    assert.equal((await folderLabels(page)).length, 2);
    await page.click(".library-editor .btn.primary");
    await page.waitForFunction(() => / · 2 folders · /.test(document.querySelector(".library-summary")?.textContent || ""));
    await page.waitForSelector(".library-editor", { state: "detached" });
    assert.equal(scanRequests.length, before + 1, "a new folder sent one scan request");
  });

  await t.test("Finish goes home", async () => {
    await page.click(".library-manager-foot .btn");
    await page.waitForFunction(() => location.hash === "#/home");
    assert.equal(await page.evaluate(() => document.body.classList.contains("setup-wizard-active")), false);
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvex.setupWizard.complete")), "1");
  });

  await t.test("the new user opens an album, plays it, seeks and sees the queue", async () => {
    // The album grid is windowed: the user scrolls until the album's card
    // is there.
    await page.evaluate(() => { location.hash = "#/mode/music/albums"; });
    await page.waitForSelector("#content .album-card");
    const card = page.locator(`#content .album-card[title="Long Drive"]`);
    for (let i = 0; i < 40 && !(await card.count()); i++) {
      const before = await page.evaluate(() => document.getElementById("content").scrollTop);
      await page.mouse.move(640, 500);
      await page.mouse.wheel(0, 600);
      // The wheel has moved the grid (or it is at its end), and the frame
      // after has drawn the cards of the new place.
      await page.waitForFunction((b) => {
        const c = document.getElementById("content");
        return c.scrollTop !== b || c.scrollTop + c.clientHeight >= c.scrollHeight - 1;
      }, before);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    await card.click();
    await page.click(`.track-row:has-text("Open Road") .tnum`);
    await page.waitForFunction(() => document.querySelector("#transport .transport-title")?.textContent === "Open Road");
    await page.waitForFunction(() => document.querySelector(".track-row.playing:not(.loading)"));
    const seek = page.locator("#transport .transport-seek");
    const box = await boxOf(seek, "the seek bar");
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.waitForFunction(() => /^0:1[5-9] of 0:30$/.test(document.querySelector("#transport .transport-seek")?.getAttribute("aria-valuetext") || ""));
    await page.click("#transport .transport-queue");
    await page.waitForSelector(".transport-panel[aria-label='Queue'] .transport-queue-row.current");
    assert.deepEqual(await page.$$eval(".transport-queue-row .qtitle", (ns) => ns.map((n) => n.textContent)), ["Open Road"]);
    await shot(page, "setup-04-new-user-plays");
    await page.keyboard.press("Escape");
    await page.click("#transport .transport-stop");
    await page.waitForFunction(() => document.getElementById("transport").classList.contains("empty"));
  });

  await t.test("an SMB share is added and browsed", async (st) => {
    mkdirSync(join(home, "smbshare", "Album A"), { recursive: true });
    const smbd = await startSmbd(join(home, "smbd"), join(home, "smbshare"));
    if (smbd.skip) {
      st.skip(smbd.skip);
      return;
    }
    try {
      await page.evaluate(() => { location.hash = "#/settings/libraries?add=1"; });
      await page.waitForSelector(".library-editor");
      await page.click("text=+ Add folder");
      await page.click(".storage-smb summary");
      for (const [typed, message] of [
        ["", "Network share location is required"],
        ["ftp://x", "Use smb://host/share or \\\\host\\share"],
        ["smb://h", "Network share must include a host and share"],
      ]) {
        await page.fill(".storage-smb-location", typed);
        await page.click(".storage-smb .btn.primary");
        await page.waitForFunction((m) => document.querySelector(".storage-smb-status")?.textContent === m, message);
      }
      await page.fill(".storage-smb-location", `smb://127.0.0.1:${smbd.port}/media`);
      await page.fill(".storage-smb-user", SMB_USER);
      await page.fill(".storage-smb-password", SMB_PASSWORD);
      await page.click(".storage-smb .btn.primary");
      await waitToast(page, "Network share added");
      await page.waitForSelector(".storage-row:has-text('Album A')");
      assert.equal(await page.locator(".storage-smb-password").inputValue(), "");
      assert.match(await page.locator(".storage-source.active .storage-source-label").textContent(), /^smb:\/\/127\.0\.0\.1:\d+\/media$/);
      await shot(page, "setup-05-picker-smb");
      await page.click(".storage-row:has-text('Album A')");
      await page.waitForFunction(() => /Album A$/.test(document.querySelector(".storage-status")?.textContent || ""));
      const crumbs = await page.$$eval(".storage-crumb", (ns) => ns.map((n) => n.textContent));
      assert.deepEqual(crumbs.slice(1), ["Album A"]);
      await page.click(".storage-tools .btn.primary");
      await page.waitForSelector(".library-picker", { state: "detached" });
      assert.deepEqual(await folderLabels(page), [`127.0.0.1:${smbd.port} › media › Album A`]);
      await page.click(".library-editor-foot .btn:has-text('Cancel')");
      await page.waitForSelector(".library-editor", { state: "detached" });
    } finally {
      smbd.stop();
    }
  });

  await t.test("after deleting the library a reload does not reopen setup", async () => {
    await page.evaluate(() => { location.hash = "#/settings/libraries"; });
    await page.click(".library-row .btn:has-text('Edit')");
    await page.click(".library-editor .btn.danger");
    await page.waitForSelector(".controller-prompt-overlay");
    assert.equal(await page.locator(".controller-prompt-title").textContent(), "Delete House Music?");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".controller-prompt-overlay", { state: "detached" });
    assert.equal(await page.locator(".library-editor").count(), 1, "Escape in the prompt leaves the editor open");
    await page.click(".library-editor .btn.danger");
    await page.waitForSelector(".controller-prompt-overlay");
    await page.keyboard.press("Enter");
    await waitToast(page, "Library deleted. Source files were not changed.");
    await page.waitForSelector(".library-empty");

    await page.evaluate(() => { location.hash = "#/home"; });
    await page.waitForSelector("h1.page-title:has-text('Welcome')");
    const listed = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/libraries" && r.status() === 200);
    await page.reload();
    await listed;
    await page.waitForSelector("h1.page-title:has-text('Welcome')");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.evaluate(() => location.hash), "#/home");
    assert.equal(await page.locator("text=Add your media - takes a minute").count(), 1);
    await shot(page, "setup-06-home-welcome");
    assert.deepEqual(await seriousAxeFindings(page), []);
  });

  await context.close();

  await t.test("a paired device sees the console-only refusals", async () => {
    const remote = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const rpage = await openPage(remote, "orvane.test");
    await rpage.goto(`http://orvane.test:${server.port}/`);
    await rpage.waitForSelector("#pair-gate input.pair-code");
    const { code } = await server.must("POST", "/api/pair", { label: "setup test" });
    await rpage.fill("#pair-gate input.pair-code", code);
    await rpage.click("#pair-gate button.primary");
    await rpage.waitForFunction(() => location.hash === "#/setup?first=1" && !document.querySelector("#pair-gate"));
    await rpage.waitForSelector(".library-editor");
    await rpage.click("text=+ Add folder");
    await rpage.waitForFunction(
      () => document.querySelector(".storage-error")?.textContent === "local folder browse is restricted to the local console",
    );
    assert.equal(await rpage.locator(".storage-tools .btn.primary").isDisabled(), true);
    await rpage.click("text=Close folder browser");
    await rpage.evaluate(() => {
      window.orvaneHost = { pickDirectory: async () => "/srv/music" };
    });
    await rpage.click("text=+ Add folder");
    await rpage.waitForFunction(() => document.querySelector(".library-folder-label")?.textContent === "/srv/music");
    await rpage.click(".library-editor .btn.primary");
    await rpage.waitForFunction(
      () => document.querySelector(".library-editor-error")?.textContent === "library management is restricted to the local console",
    );
    assert.equal(await rpage.locator(".library-editor").count(), 1, "the editor stays open");
    await remote.close();
  });
});
