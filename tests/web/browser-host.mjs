// A browser chain's shared chromium: one browser per set of extra flags,
// started on first use and serving every test file of the chain through new
// contexts, and a gateway port that forwards to the orvaned of the file
// running now. The browsers treat http://orvane.test:<gateway> as a secure
// origin, so every file's server is reached at the one origin the browsers
// were started with.
//
//   node browser-host.mjs ensure DIR   starts the host of DIR unless it runs
//                                      (run-browser-test calls it under
//                                      DIR's lock)
//   node browser-host.mjs serve DIR    the host itself
//
// DIR/host.json names the control and gateway ports. The control answers
// GET /hold?pid=N, held open by each test process that uses the host (the
// host ends once nobody has held it for a while); POST /target {port,
// owner}, where the gateway forwards, refused while another process that
// still holds the host owns the gateway (two ctest runs in one build share
// the folder); POST /release {owner}; and POST /browser {args}, the
// endpoint of the browser of those flags.

import { spawn } from "node:child_process";
import { mkdirSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer, request } from "node:http";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { chromiumArgs, chromiumPath } from "./harness.mjs";

const IDLE_MS = 20_000;

export function hostInfo(dir) {
  try {
    return JSON.parse(readFileSync(join(dir, "host.json"), "utf8"));
  } catch {
    return null;
  }
}

// Answers the parsed JSON of a control call, or throws.
export function call(control, method, path, body) {
  return new Promise((resolve, reject) => {
    // A connection of its own: a kept-alive one may be closed by the host
    // as the call starts.
    const req = request({ host: "127.0.0.1", port: control, method, path, agent: false, headers: { "Content-Type": "application/json" } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => {
        if (res.statusCode !== 200) reject(new Error(`browser host ${path}: ${res.statusCode} ${text}`));
        else resolve(text ? JSON.parse(text) : null);
      });
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Holds the host for as long as this process lives (the held request does
// not keep the process alive). Answers once the host has counted the hold.
export function hold(control) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: control, method: "GET", path: `/hold?pid=${process.pid}`, agent: false }, (res) => {
      res.socket.unref();
      if (res.statusCode === 200) resolve();
      else reject(new Error(`browser host /hold: ${res.statusCode}`));
    });
    req.on("error", reject);
    req.end();
  });
}

async function answers(info) {
  try {
    await call(info.control, "GET", "/ping");
    return true;
  } catch {
    return false;
  }
}

async function ensure(dir) {
  const info = hostInfo(dir);
  if (info && (await answers(info))) return;
  rmSync(join(dir, "host.json"), { force: true });
  const log = openSync(join(dir, "host.log"), "a");
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), "serve", dir], {
    detached: true,
    stdio: ["ignore", log, log],
  });
  child.unref();
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    const started = hostInfo(dir);
    if (started && (await answers(started))) return;
    if (child.exitCode !== null) break;
    await sleep(50);
  }
  throw new Error(`the browser host of ${dir} did not start; see host.log`);
}

async function serve(dir) {
  const { chromium } = await import("playwright-core");
  let target = 0;
  const gateway = createServer((client) => {
    const server = connect(target, "127.0.0.1");
    client.pipe(server);
    server.pipe(client);
    client.on("error", () => server.destroy());
    server.on("error", () => client.destroy());
  });
  await new Promise((resolve) => gateway.listen(0, "127.0.0.1", resolve));
  const gatewayPort = gateway.address().port;

  const browsers = new Map();
  const holds = new Map();
  let holders = 0;
  let owner = null;
  let idle = null;
  const stop = async () => {
    rmSync(join(dir, "host.json"), { force: true });
    for (const b of browsers.values()) await b.then((s) => s.close()).catch(() => {});
    process.exit(0);
  };
  const idleCheck = () => {
    clearTimeout(idle);
    if (holders === 0) idle = setTimeout(stop, IDLE_MS);
  };

  const control = createHttpServer((req, res) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (d) => (text += d));
    req.on("end", async () => {
      try {
        const body = text ? JSON.parse(text) : {};
        const held = /^\/hold\?pid=(\d+)$/.exec(req.url);
        if (held) {
          const pid = Number(held[1]);
          holders++;
          holds.set(pid, (holds.get(pid) || 0) + 1);
          idleCheck();
          res.writeHead(200);
          res.flushHeaders();
          res.on("close", () => {
            holders--;
            holds.set(pid, holds.get(pid) - 1);
            if (!holds.get(pid)) {
              holds.delete(pid);
              if (owner === pid) owner = null;
            }
            idleCheck();
          });
          return;
        }
        let answer = {};
        if (req.url === "/target") {
          if (owner !== null && owner !== body.owner) {
            res.writeHead(409).end(`the gateway serves process ${owner}`);
            return;
          }
          owner = body.owner;
          target = body.port;
        } else if (req.url === "/release") {
          if (owner === body.owner) owner = null;
        } else if (req.url === "/browser") {
          const key = JSON.stringify(body.args);
          if (!browsers.has(key)) {
            // A browser that ended, or did not start, is started again at
            // the next call.
            const started = chromium.launchServer({
              executablePath: chromiumPath(),
              headless: true,
              args: chromiumArgs(gatewayPort, body.args),
            });
            const forget = () => browsers.get(key) === started && browsers.delete(key);
            started.then((b) => b.on("close", forget), forget);
            browsers.set(key, started);
          }
          answer = { wsEndpoint: (await browsers.get(key)).wsEndpoint() };
        } else if (req.url !== "/ping") {
          res.writeHead(404).end();
          return;
        }
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(answer));
      } catch (err) {
        res.writeHead(500).end(String(err && err.message));
      }
    });
  });
  await new Promise((resolve) => control.listen(0, "127.0.0.1", resolve));
  idleCheck();
  const tmp = join(dir, `host.json.${process.pid}`);
  writeFileSync(tmp, JSON.stringify({ control: control.address().port, gateway: gatewayPort, pid: process.pid }));
  renameSync(tmp, join(dir, "host.json"));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [mode, dir] = process.argv.slice(2);
  mkdirSync(dir, { recursive: true });
  if (mode === "ensure") await ensure(dir);
  else if (mode === "serve") await serve(dir);
  else {
    console.error("usage: browser-host.mjs ensure|serve DIR");
    process.exit(2);
  }
}
