// The web client's video playback in Debian's chromium (audio output faked)
// against orvaned on two ffmpeg-made films scanned into a Films library.
// Each figure is the median of RUNS (3) runs, each run alternating with its
// peer in the same browser:
//   - click to first frame: from the click on the film page's play action
//     to the first frame the player's video element shows, for a 20 s
//     H.264/AAC MP4 played direct (goal <= 1 s) and for a 60 s 1080p MPEG-2
//     MKV played as generated HLS, natively (goal <= 5 s) and through hls.js
//     (an init script makes canPlayType answer "" for HLS; goal <= 5 s);
//   - the peer: the same files on a plain page with a bare video element
//     served by nginx: the MP4 as a static file, and the MKV cut by bare
//     `ffmpeg -f hls` started at the click (as the server starts its own),
//     played natively or through the same hls.js once its playlist lists a
//     segment (three for native playback of a playlist still being written,
//     which chromium refuses with fewer, as orvaned waits for them too);
//   - the page's JavaScript heap after a GC before and after 10 seeks through
//     the transport's seek slider, for the MP4 and for the generated stream
//     (it must stay flat).
// The first frame is the video element's first frame callback, or, for an
// element that is not in the document (where no frame is composited), the
// first animation frame that finds it playing with data and a position
// past 0. The element is the one the page mounts, else the one the player
// creates, found by an init script that notes every video element made.
//
//   node bench/web_video_bench.mjs <orvaned>
// (bench/web_video_bench.sh finds it and nginx.) BENCH_ONLY=frames or
// BENCH_ONLY=heap runs one half; BENCH_DEBUG=1 logs each seek and keeps a
// screenshot of a failed heap run in /tmp. BENCH_SEEKS=n seeks n times
// instead of 10; BENCH_HEAPSNAP=dir writes a heap snapshot before and after
// the seeks of each heap run into dir (compare them with
// bench/heapsnap_diff.mjs).

import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Orvaned, cleanup, findOnPath, freePort, launchChromium, median, tempFolder } from "../tests/web/harness.mjs";
import { AUDIO_FLAGS, waitUntil } from "../tests/web/player-rig.mjs";

const [binary] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 3);
const SEEKS = Number(process.env.BENCH_SEEKS || 10);
const FRAME_TIMEOUT_MS = 60_000;
const HEAP_GROWTH_MB = 1;
if (!binary) {
  console.error("usage: node bench/web_video_bench.mjs <orvaned>");
  process.exit(2);
}
const ffmpeg = findOnPath(["ffmpeg"]);
const nginxBinary = findOnPath([process.env.NGINX, "/usr/sbin/nginx", "nginx"]);

const FILMS = {
  mp4: { folder: "Alpha Film (2001)", file: "Alpha Film (2001).mp4", prefix: "Alpha", args: ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"] },
  mkv: { folder: "Gamma Film (2003)", file: "Gamma Film (2003).mkv", prefix: "Gamma", args: ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi", "-i", "sine=frequency=330", "-t", "60", "-c:v", "mpeg2video", "-b:v", "8M", "-c:a", "aac"] },
};

// The peer's encoder: bare ffmpeg HLS with the server's encoder speed and
// segment length (MPEG-2 needs a re-encode for the browser).
const peerHLSArgs = (input, out) => [
  "-hide_banner", "-loglevel", "error", "-nostdin", "-i", input,
  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-force_key_frames", "expr:gte(t,n_forced*4)",
  "-c:a", "aac", "-f", "hls", "-hls_time", "4", "-hls_list_size", "0", "-hls_playlist_type", "event", join(out, "index.m3u8"),
];

function makeFilms(root) {
  for (const f of Object.values(FILMS)) {
    mkdirSync(join(root, f.folder), { recursive: true });
    execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-y", ...f.args, join(root, f.folder, f.file)]);
  }
}

// --- page hooks (init scripts) ---

// Notes every video element made and answers the first frame of the one
// that plays after the page's next pointer-down.
// The elements are held weakly, so that the hook keeps none alive that the
// page dropped (the page makes throwaway elements to probe what it can play).
const FRAME_HOOKS = () => {
  let made = [];
  let madeCount = 0;
  window.__benchEnded = [];
  const create = Document.prototype.createElement;
  Document.prototype.createElement = function (name, ...rest) {
    const node = create.call(this, name, ...rest);
    if (String(name).toLowerCase() === "video") {
      madeCount += 1;
      made.push(new WeakRef(node));
      node.addEventListener("ended", () => window.__benchEnded.push(node.currentTime.toFixed(1)));
    }
    return node;
  };
  const alive = () => {
    made = made.filter((r) => r.deref());
    return made.map((r) => r.deref()).filter(Boolean);
  };
  const videos = () => [...new Set([...document.querySelectorAll("video"), ...alive()])];
  window.__benchActiveVideo = () => videos().reverse().find((v) => v.currentSrc || v.getAttribute("src")) || null;
  window.__benchArm = () => {
    const b = { clickAt: 0, frameAt: 0, how: "", watched: new Set() };
    window.__bench = b;
    document.addEventListener("pointerdown", () => { b.clickAt = performance.now(); }, { capture: true, once: true });
    const seen = (how) => {
      if (!b.clickAt || b.frameAt) return;
      b.frameAt = performance.now();
      b.how = how;
    };
    const tick = () => {
      if (b.frameAt) return;
      for (const v of videos()) {
        if (!b.watched.has(v) && typeof v.requestVideoFrameCallback === "function") {
          b.watched.add(v);
          v.requestVideoFrameCallback(() => seen("frame callback"));
        }
        if (v.readyState >= 2 && v.currentTime > 0 && !v.paused) seen("playing with data");
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
  // A seek is done once the element (or a new one) has begun moving to a
  // new place or source and then plays on for 0.3 s from there.
  window.__benchSeekArm = () => {
    if (window.__benchSeek && window.__benchSeek.marks) window.__benchSeek.marks.abort();
    const s = { moved: false, clock: null, at: performance.now(), marks: new AbortController() };
    window.__benchSeek = s;
    // A clock read before the element moved belongs to the old place or
    // stream; the play-on is counted from the first read after the move.
    const mark = () => { s.moved = true; s.clock = null; };
    for (const v of videos()) for (const type of ["seeking", "emptied", "loadstart"]) v.addEventListener(type, mark, { once: true, signal: s.marks.signal });
    s.count = madeCount;
  };
  window.__benchSeekDone = () => {
    const s = window.__benchSeek;
    const v = window.__benchActiveVideo();
    if (madeCount !== s.count) s.moved = true;
    if (!s.moved || !v || v.paused || v.seeking || v.readyState < 3) return false;
    if (s.clock === null) s.clock = v.currentTime;
    return v.currentTime > s.clock + 0.3;
  };
  // The result once there is a frame, or once the player's video machine
  // (where the page has one) has given up.
  window.__benchResult = () => {
    const b = window.__bench;
    const log = typeof window.__videoPlaybackTransitions === "function" ? window.__videoPlaybackTransitions() : [];
    const last = log[log.length - 1];
    if (b && b.clickAt && last && last.to === "failed") return { failed: `${last.from}>${last.to}:${last.input}` };
    return b && b.frameAt ? { ms: b.frameAt - b.clickAt, how: b.how } : null;
  };
};

// Makes the page's video element answer "" for HLS, so that the player
// takes the hls.js path.
const NO_NATIVE_HLS = () => {
  const can = HTMLMediaElement.prototype.canPlayType;
  HTMLMediaElement.prototype.canPlayType = function (type) {
    return /mpegurl/i.test(String(type)) ? "" : can.call(this, type);
  };
};

// The peer's page: a play button and a bare video element; the click asks
// the driver to start its source (ffmpeg for HLS) and plays it once ready.
const PEER_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>peer</title></head>
<body><button id="play" type="button">Play</button><video id="v" playsinline width="640" height="360"></video>
<script src="/peer.js"></script></body></html>
`;
const PEER_SCRIPT = `
const video = document.getElementById("v");
const listed = (text) => (text.match(/^[^#\\s].*$/gm) || []).length;
async function waitForPlaylist(url, segments) {
  for (;;) {
    try {
      const res = await fetch(url, { cache: "no-store" });
      if (res.ok) {
        const text = await res.text();
        if (listed(text) >= segments || (listed(text) > 0 && text.includes("#EXT-X-ENDLIST"))) return;
      }
    } catch {}
    await new Promise((r) => setTimeout(r, 75));
  }
}
function loadHls() {
  if (window.Hls) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = "/hls.min.js";
    s.onload = resolve;
    s.onerror = reject;
    document.head.appendChild(s);
  });
}
document.getElementById("play").addEventListener("click", async () => {
  const { kind, url, engine } = await window.__benchStartPeer();
  if (kind === "file") {
    video.src = url;
    video.play().catch(() => {});
    return;
  }
  const engineReady = engine === "hls.js" ? loadHls() : Promise.resolve();
  await waitForPlaylist(url, engine === "hls.js" ? 1 : 3);
  await engineReady;
  if (engine === "hls.js") {
    const hls = new window.Hls({ workerPath: "/hls.worker.js" });
    hls.loadSource(url);
    hls.attachMedia(video);
    hls.on(window.Hls.Events.MANIFEST_PARSED, () => video.play().catch(() => {}));
  } else {
    video.src = url;
    video.play().catch(() => {});
  }
});
`;

// --- nginx ---

async function startNginx(root, dir) {
  const port = await freePort();
  const conf = join(dir, "nginx.conf");
  const temp = (name) => join(dir, name);
  writeFileSync(conf, `daemon off;
master_process off;
worker_processes 1;
pid ${temp("nginx.pid")};
error_log ${temp("error.log")} warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${temp("body")};
  proxy_temp_path ${temp("proxy")};
  fastcgi_temp_path ${temp("fastcgi")};
  uwsgi_temp_path ${temp("uwsgi")};
  scgi_temp_path ${temp("scgi")};
  types {
    text/html html;
    application/javascript js;
    application/vnd.apple.mpegurl m3u8;
    video/mp2t ts;
    video/mp4 mp4;
  }
  sendfile on;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location ~ \\.m3u8$ { add_header Cache-Control no-store; }
  }
}
`);
  const proc = spawn(nginxBinary, ["-e", temp("error.log"), "-p", dir, "-c", conf], { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.once("exit", resolve));
  await waitUntil("nginx to answer", async () => {
    if (proc.exitCode !== null) throw new Error(`nginx exited: ${stderr}`);
    try {
      return (await fetch(`http://127.0.0.1:${port}/peer.html`)).ok;
    } catch {
      return false;
    }
  }, 15_000);
  return {
    port,
    async stop() {
      if (proc.exitCode === null) proc.kill("SIGTERM");
      await exited;
    },
  };
}

// --- orvaned's side ---

async function scanFilms(server, folder) {
  const lib = await server.must("POST", "/api/libraries", { name: "Films", modeId: "movies", type: "movies", folders: [folder] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  const ids = {};
  await waitUntil("both films in the catalogue", async () => {
    const list = await server.must("GET", "/api/entities?type=movies.movie&limit=50");
    const items = Array.isArray(list) ? list : (list && list.items) || [];
    for (const e of items) {
      const name = String((e.attrs && e.attrs.title) || e.canonicalName || "");
      for (const [kind, f] of Object.entries(FILMS)) if (name.startsWith(f.prefix)) ids[kind] = e.id;
    }
    return ids.mp4 && ids.mkv;
  }, 180_000);
  return ids;
}

// The ffmpeg processes orvaned runs now.
function serverEncoders(pid) {
  const kids = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let list = "";
    try {
      list = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8");
    } catch {
      continue;
    }
    kids.push(...list.split(/\s+/).filter(Boolean));
  }
  return kids.filter((k) => {
    try {
      return /ffmpeg/.test(readFileSync(`/proc/${k}/comm`, "utf8"));
    } catch {
      return false;
    }
  });
}

// Opens the film's page and waits for its play action ("▶ Play").
async function openFilm(page, server, id) {
  await page.goto(`${server.base}/#/entity/${encodeURIComponent(id)}`);
  const play = page.locator(".hero-actions .btn.primary", { hasText: /▶\s*Play/ });
  await play.waitFor({ state: "visible" });
  return play;
}

async function waitForFirstFrame(page, what) {
  let result;
  try {
    result = await (await page.waitForFunction(() => window.__benchResult(), undefined, { timeout: FRAME_TIMEOUT_MS, polling: 50 })).jsonValue();
  } catch {
    const why = await page.evaluate(() => {
      const v = window.__benchActiveVideo();
      const log = typeof window.__videoPlaybackTransitions === "function" ? window.__videoPlaybackTransitions() : [];
      const last = log.slice(-4).map((e) => `${e.from}>${e.to}:${e.input}`).join(", ");
      return `${v && v.error ? v.error.message : "no element error"}; ${last || "no transitions"}`;
    }).catch((err) => err.message);
    throw new Error(`${what}: no first frame within ${FRAME_TIMEOUT_MS / 1000} s (${why})`);
  }
  if (!result.failed) {
    // A first frame counts only when playback goes on from it.
    result.failed = await (await page.waitForFunction(() => {
      const v = window.__benchActiveVideo();
      if (v && v.currentTime >= 1 && !v.error) return "ok";
      const r = window.__benchResult();
      return r && r.failed ? r.failed : v && v.error ? "element error" : false;
    }, undefined, { timeout: FRAME_TIMEOUT_MS, polling: 100 })).jsonValue();
    if (result.failed === "ok") return result;
    result.failed = `a first frame after ${Math.round(result.ms)} ms, then ${result.failed}`;
  }
  const error = await page.evaluate(() => {
    const v = window.__benchActiveVideo();
    return v && v.error ? v.error.message : "";
  });
  throw new Error(`failed (${result.failed}${error ? ", " + error : ""})`);
}

// Click to first frame on orvaned's film page; stops playback after and
// waits until the server's encoder is gone.
async function orvanedFirstFrame(page, server, id, what) {
  const play = await openFilm(page, server, id);
  await page.evaluate(() => window.__benchArm());
  await play.click();
  try {
    return await waitForFirstFrame(page, what);
  } finally {
    await stopAndSettle(page, server);
  }
}

async function stopAndSettle(page, server) {
  const stop = page.locator(".transport-stop");
  if (await stop.isVisible().catch(() => false)) await stop.click().catch(() => {});
  await page.goto("about:blank");
  await waitUntil("orvaned's encoders to stop", async () => serverEncoders(server.proc.pid).length === 0, 30_000);
}

// --- the peer's side ---

async function peerFirstFrame(page, peer, kind, engine, what) {
  await page.goto(`http://127.0.0.1:${peer.nginx.port}/peer.html`);
  peer.next = { kind, engine };
  await page.evaluate(() => window.__benchArm());
  await page.click("#play");
  try {
    return await waitForFirstFrame(page, what);
  } finally {
    await page.goto("about:blank");
    await peer.stopEncoder();
  }
}

function peerSide(root, films, nginx) {
  let run = 0;
  let encoder = null;
  const peer = {
    nginx,
    next: null,
    // Called by the peer page at its click.
    async start() {
      const { kind, engine } = peer.next;
      if (kind === "mp4") return { kind: "file", url: `/${FILMS.mp4.file.replace(/ /g, "%20")}`, engine };
      run += 1;
      const out = join(root, `run-${run}`);
      mkdirSync(out, { recursive: true });
      const proc = spawn(ffmpeg, peerHLSArgs(join(films, FILMS.mkv.folder, FILMS.mkv.file), out), { stdio: "ignore" });
      encoder = { proc, out, exited: new Promise((resolve) => proc.once("exit", resolve)) };
      return { kind: "hls", url: `/run-${run}/index.m3u8`, engine };
    },
    async stopEncoder() {
      if (!encoder) return;
      if (encoder.proc.exitCode === null) encoder.proc.kill("SIGKILL");
      await encoder.exited;
      rmSync(encoder.out, { recursive: true, force: true });
      encoder = null;
    },
  };
  return peer;
}

// --- heap across seeks ---

async function heapMB(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / 1e6;
}

// With BENCH_HEAPSNAP, writes the page's heap (after a GC) to
// <dir>/<what>-<when>.heapsnapshot.
async function heapSnapshot(cdp, what, when) {
  const dir = process.env.BENCH_HEAPSNAP;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const chunks = [];
  const take = (e) => chunks.push(e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
  try {
    await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  } finally {
    cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
  }
  const path = join(dir, `${what.replace(/\W+/g, "-")}-${when}.heapsnapshot`);
  writeFileSync(path, chunks.join(""));
  console.log(`heap snapshot: ${path}`);
}

// Plays the film from its page, then seeks SEEKS times with the transport
// slider's arrow keys (forward and back by 10 s in turn), each time until
// the element plays on from the new place; answers the heap before and
// after.
async function heapAcrossSeeks(page, cdp, server, id, what) {
  let done = 0;
  const said = [];
  const listen = (m) => {
    if (m.type() === "error" || m.type() === "warning") said.push(m.text().slice(0, 160));
  };
  page.on("console", listen);
  const play = await openFilm(page, server, id);
  await page.evaluate(() => window.__benchArm());
  await play.click();
  try {
    await waitForFirstFrame(page, what);
    if (process.env.BENCH_DEBUG) console.log(`${what}: first frame`);
    const slider = page.locator(".transport-seek");
    await slider.waitFor({ state: "visible" });
    const seek = async (key, n) => {
      if (process.env.BENCH_DEBUG) console.log(`${what}: seek ${n} ${key}`);
      await page.evaluate(() => window.__benchSeekArm());
      await slider.focus();
      await page.keyboard.press(key);
      await page.waitForFunction(() => window.__benchSeekDone(), undefined, { timeout: FRAME_TIMEOUT_MS, polling: 50 });
      if (process.env.BENCH_DEBUG) console.log(`${what}: after seek ${n}: ` + await page.evaluate(() => { const v = window.__benchActiveVideo(); const ranges = (r) => Array.from({ length: r.length }, (_, i) => `${r.start(i).toFixed(2)}-${r.end(i).toFixed(2)}`).join(" ") || "none"; return `slider ${document.querySelector(".transport-seek").value}, element ${v.currentTime.toFixed(2)}, played ${ranges(v.played)}, buffered ${ranges(v.buffered)}, ${(performance.now() - window.__benchSeek.at).toFixed(0)} ms after the key, src ${String(v.src).slice(-60)}`; }));
    };
    // One seek before the figure: the first seek compiles the code of the
    // seek path once (for hls.js, a new engine on a new stream), which is
    // not something later seeks keep.
    await seek("ArrowRight", "warm-up");
    const before = await heapMB(cdp);
    await heapSnapshot(cdp, what, "before");
    for (let i = 0; i < SEEKS; i += 1, done += 1) await seek(i % 2 === 0 ? "ArrowLeft" : "ArrowRight", i + 1);
    const after = await heapMB(cdp);
    await heapSnapshot(cdp, what, "after");
    return { before, after };
  } catch (err) {
    if (process.env.BENCH_DEBUG) await page.screenshot({ path: `/tmp/web-video-bench-${what.replace(/\W+/g, "-")}.png` });
    const where = await page.evaluate(() => {
      const seek = document.querySelector(".transport-seek");
      const v = window.__benchActiveVideo();
      const log = typeof window.__videoPlaybackTransitions === "function" ? window.__videoPlaybackTransitions() : [];
      const last = log.slice(-6).map((e) => `${e.from}>${e.to}:${e.input}`).join(", ");
      const notices = (document.body.innerText.match(/^.*(Couldn't play|Stream interrupted|Can't reach).*$/gm) || []).join(" / ");
      const ended = (notices ? `, notice "${notices}"` : "") + (window.__benchEnded.length ? `, "ended" at ${window.__benchEnded.join(" ")}` : "");
      return `slider ${seek ? seek.value + "/" + seek.max : "missing"}, element ${v ? v.currentTime.toFixed(1) + (v.paused ? " paused" : "") + " ready " + v.readyState : "none"}${v && v.error ? " " + v.error.message : ""}${ended}; ${last}`;
    }).catch((e) => e.message);
    const console = said.filter((t) => !/Failed to load resource/.test(t)).slice(-3).join(" | ");
    throw new Error(`${err.message.split("\n")[0]} at seek ${done + 1} (${where})${console ? "; console: " + console : ""}`);
  } finally {
    page.off("console", listen);
    await stopAndSettle(page, server);
  }
}

// --- report ---

const fmt = (ms) => (Number.isFinite(ms) ? `${Math.round(ms)} ms` : "n/a");

function figureLine(label, ours, peer, goalMs) {
  const m = median(ours.times);
  const p = median(peer.times);
  const parts = [`${label}: median ${fmt(m)} (goal <= ${goalMs / 1000} s${Number.isFinite(m) ? (m <= goalMs ? ", met" : ", MISSED") : ""})`];
  parts.push(`peer ${fmt(p)}`);
  if (Number.isFinite(m) && Number.isFinite(p) && p > 0) parts.push(`ratio ${(m / p).toFixed(2)}`);
  const notes = [...new Set([...ours.notes, ...peer.notes.map((n) => `peer: ${n}`)])];
  return parts.join(", ") + (notes.length ? ` [${notes.join("; ")}]` : "");
}

async function measure(into, fn) {
  try {
    const r = await fn();
    into.times.push(r.ms);
    into.notes.push(r.how);
  } catch (err) {
    into.notes.push(err.message.split("\n")[0]);
  }
}

async function main() {
  const dir = tempFolder("orvane-video-bench-");
  const films = join(dir, "films");
  const peerRoot = join(dir, "peer");
  mkdirSync(peerRoot, { recursive: true });
  makeFilms(films);
  execFileSync("ln", ["-s", join(films, FILMS.mp4.folder, FILMS.mp4.file), join(peerRoot, FILMS.mp4.file)]);
  const server = new Orvaned(binary, dir);
  let browser;
  let nginx;
  try {
    await server.start();
    const ids = await scanFilms(server, films);
    // The peer plays through the same hls.js build the server serves.
    for (const name of ["hls.min.js", "hls.worker.js"]) {
      const res = await fetch(`${server.base}/vendor/${name}`);
      if (!res.ok) throw new Error(`/vendor/${name}: ${res.status}`);
      writeFileSync(join(peerRoot, name), Buffer.from(await res.arrayBuffer()));
    }
    writeFileSync(join(peerRoot, "peer.html"), PEER_PAGE);
    writeFileSync(join(peerRoot, "peer.js"), PEER_SCRIPT);
    mkdirSync(join(dir, "nginx"), { recursive: true });
    nginx = await startNginx(peerRoot, join(dir, "nginx"));
    const peer = peerSide(peerRoot, films, nginx);

    browser = await launchChromium(server.port, AUDIO_FLAGS);
    // One context per engine, without a service worker (as the player's
    // tests run), each with the frame hooks and the peer's start binding.
    const pages = {};
    for (const engine of ["native", "hls.js"]) {
      const context = await browser.newContext({ serviceWorkers: "block", viewport: { width: 1280, height: 800 } });
      if (engine === "hls.js") await context.addInitScript(NO_NATIVE_HLS);
      await context.addInitScript(FRAME_HOOKS);
      await context.exposeBinding("__benchStartPeer", () => peer.start());
      const page = await context.newPage();
      page.setDefaultTimeout(FRAME_TIMEOUT_MS);
      pages[engine] = { context, page, cdp: await context.newCDPSession(page) };
    }

    const only = process.env.BENCH_ONLY || "";
    const cases = [
      { key: "mp4", label: "click to first frame, 20 s MP4 direct", engine: "native", film: "mp4", goal: 1000 },
      { key: "native", label: "click to first frame, 60 s 1080p MPEG-2 as generated HLS, native", engine: "native", film: "mkv", goal: 5000 },
      { key: "hlsjs", label: "click to first frame, 60 s 1080p MPEG-2 as generated HLS, hls.js", engine: "hls.js", film: "mkv", goal: 5000 },
    ];
    const results = Object.fromEntries(cases.map((c) => [c.key, { ours: { times: [], notes: [] }, peer: { times: [], notes: [] } }]));
    for (let r = 0; r < RUNS && only !== "heap"; r += 1) {
      for (const c of cases) {
        const { page } = pages[c.engine];
        // The order within a pair alternates from run to run.
        const steps = [
          () => measure(results[c.key].ours, () => orvanedFirstFrame(page, server, ids[c.film], c.label)),
          () => measure(results[c.key].peer, () => peerFirstFrame(page, peer, c.film, c.engine, `peer of ${c.label}`)),
        ];
        if (r % 2) steps.reverse();
        for (const step of steps) await step();
        console.log(`run ${r + 1}, ${c.key}: orvaned ${fmt(results[c.key].ours.times[r])}, peer ${fmt(results[c.key].peer.times[r])}`);
      }
    }

    const heaps = [];
    for (const [label, engine, film] of only === "frames" ? [] : [["MP4 direct", "native", "mp4"], ["generated HLS through hls.js", "hls.js", "mkv"], ["generated HLS native", "native", "mkv"]]) {
      const { page, cdp } = pages[engine];
      try {
        heaps.push({ label, ...(await heapAcrossSeeks(page, cdp, server, ids[film], `heap, ${label}`)) });
      } catch (err) {
        heaps.push({ label, error: err.message.split("\n")[0] });
      }
    }

    console.log(`\nruns: ${RUNS} (orvaned: ${binary}; peer: nginx ${spawnSync(nginxBinary, ["-v"], { encoding: "utf8" }).stderr.trim().replace(/^nginx version: /, "")} and bare ffmpeg -f hls)`);
    console.log(`peer encoder: ffmpeg ${peerHLSArgs("<film>", "<dir>").join(" ")}`);
    for (const c of cases) console.log(figureLine(c.label, results[c.key].ours, results[c.key].peer, c.goal));
    for (const h of heaps) {
      if (h.error) {
        console.log(`heap after GC across ${SEEKS} seeks, ${h.label}: not measured (${h.error})`);
        continue;
      }
      const growth = h.after - h.before;
      const flag = growth > HEAP_GROWTH_MB ? `GROWTH over ${HEAP_GROWTH_MB} MB` : "flat";
      console.log(`heap after GC across ${SEEKS} seeks, ${h.label}: ${h.before.toFixed(2)} MB before, ${h.after.toFixed(2)} MB after (${growth >= 0 ? "+" : ""}${growth.toFixed(2)} MB, ${flag})`);
    }
    for (const { context } of Object.values(pages)) await context.close();
  } finally {
    if (browser) await browser.close();
    if (nginx) await nginx.stop();
    await server.stop();
    if (!process.env.ORVANE_KEEP_TEMP) cleanup(dir);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
