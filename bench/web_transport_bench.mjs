// The transport bar's page work in Debian's chromium, with the page's own
// transport module and a player that only answers its state. Each figure
// is the median of RUNS (5) runs:
//   - marking the current track over 3,000 track rows, the rows of the
//     previous track restored (goal <= 16 ms);
//   - opening the queue panel of a 5,000-track queue until it is laid out
//     (goal <= 100 ms).
//
//   node bench/web_transport_bench.mjs <orvaned>
// (bench/web_transport_bench.sh finds it.)

import { Orvaned, cleanup, launchChromium, median, tempFolder } from "../tests/web/harness.mjs";

const [binary] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
if (!binary) {
  console.error("usage: node bench/web_transport_bench.mjs <orvaned>");
  process.exit(2);
}

const dir = tempFolder("orvane-transport-bench-");
const server = new Orvaned(binary, dir);
let browser;
try {
  await server.start();
  browser = await launchChromium(server.port);
  const context = await browser.newContext({ serviceWorkers: "block" });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => document.querySelector("#sidebar") && document.querySelector("#sidebar").children.length > 0);
  const figures = await page.evaluate(async (runs) => {
    const { Transport } = await import("/player/transport.js");
    class StatePlayer extends EventTarget {
      constructor() {
        super();
        this.track = null;
        this.volume = 0.9;
      }
      async play(track) {
        this.track = track;
      }
      state() {
        return { position: 12, duration: 200, playing: !!this.track, mode: "audio" };
      }
      stop() {
        this.track = null;
      }
      interruptTransitions() {}
      primeForPlayback() {}
      prebufferQueue() {}
      setPrebufferAhead() {}
      seek() {}
      toggle() {}
      setVolume(v) {
        this.volume = v;
      }
    }
    const host = document.createElement("div");
    document.getElementById("content").replaceChildren(host);
    const tracks = [];
    for (let i = 0; i < 5000; i++) tracks.push({ id: "t" + i, title: "Track " + i, artist: "Artist " + (i % 50) });
    const rows = document.createDocumentFragment();
    for (let i = 0; i < 3000; i++) {
      const row = document.createElement("div");
      row.className = "track-row";
      row.setAttribute("data-track", "t" + (i % 1500));
      const n = document.createElement("div");
      n.className = "tnum";
      n.textContent = String(i + 1);
      row.append(n, document.createTextNode("Track " + i));
      rows.appendChild(row);
    }
    host.appendChild(rows);
    const root = document.createElement("footer");
    document.body.appendChild(root);
    const player = new StatePlayer();
    const transport = new Transport({ root, player, notify: () => {}, api: { recordPlayEvent: async () => {} } });
    // The rows are laid out before the first measured pass.
    void host.offsetHeight;
    const rowTimes = [];
    for (let r = 0; r < runs; r++) {
      transport.queue = tracks;
      transport.index = r * 7;
      player.track = tracks[r * 7];
      const t0 = performance.now();
      transport.updateTrackRows();
      void host.offsetHeight;
      rowTimes.push(performance.now() - t0);
    }
    const openTimes = [];
    for (let r = 0; r < runs; r++) {
      const t0 = performance.now();
      transport.showQueue();
      void document.body.offsetHeight;
      openTimes.push(performance.now() - t0);
      transport._closePanel();
    }
    return { rowTimes, openTimes };
  }, RUNS);
  const rows = median(figures.rowTimes);
  const open = median(figures.openTimes);
  console.log(`track rows marked over 3,000 rows: median ${rows.toFixed(2)} ms (goal <= 16 ms) runs ${figures.rowTimes.map((v) => v.toFixed(2)).join(", ")}`);
  console.log(`queue panel of 5,000 tracks opened: median ${open.toFixed(2)} ms (goal <= 100 ms) runs ${figures.openTimes.map((v) => v.toFixed(2)).join(", ")}`);
  if (!(rows <= 16) || !(open <= 100)) process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await server.stop();
  cleanup(dir);
}
