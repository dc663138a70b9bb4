// The service worker's fetch, install and activate handlers in a vm
// context with a fake network and fake Cache Storage.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const SOURCE = readFileSync(new URL("../../../web/sw.js", import.meta.url), "utf8");
const ORIGIN = "http://orvane.test:8080";

class FakeResponse {
  constructor(status, body, headers = {}) {
    this.status = status;
    this.body = body;
    this.headers = new Map(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
    this.headers.get = Map.prototype.get.bind(this.headers);
  }
  clone() {
    return new FakeResponse(this.status, this.body, Object.fromEntries(this.headers));
  }
}

function key(request) {
  return typeof request === "string" ? new URL(request, ORIGIN).href : request.url;
}

function makeCaches() {
  const stores = new Map();
  const open = async (name) => {
    if (!stores.has(name)) stores.set(name, new Map());
    const entries = stores.get(name);
    return {
      put: async (req, res) => void entries.set(key(req), res),
      match: async (req) => entries.get(key(req)),
      addAll: async (list) => {
        for (const asset of list) entries.set(key(asset), new FakeResponse(200, "shell " + asset));
      },
    };
  };
  return {
    stores,
    open,
    keys: async () => [...stores.keys()],
    delete: async (name) => stores.delete(name),
  };
}

// Loads the worker with a network answering from routes (path → response,
// or an Error to fail the fetch) and records its listeners.
function loadWorker(routes = {}) {
  const listeners = {};
  const caches = makeCaches();
  const fetched = [];
  const self = {
    location: new URL(ORIGIN + "/sw.js"),
    addEventListener: (type, fn) => (listeners[type] = fn),
    skipWaiting: async () => {},
    clients: { claim: async () => {} },
  };
  const fetch = async (request) => {
    const path = new URL(request.url).pathname + new URL(request.url).search;
    fetched.push(path);
    const answer = routes[path];
    if (answer instanceof Error || answer === undefined) throw new TypeError("Failed to fetch");
    return answer.clone();
  };
  const context = vm.createContext({ self, caches, fetch, URL, Promise, Set, console });
  vm.runInContext(SOURCE, context);
  return { listeners, caches, fetched };
}

function request(path, opts = {}) {
  const headers = new Map(Object.entries(opts.headers || {}));
  return {
    url: new URL(path, opts.origin || ORIGIN).href,
    method: opts.method || "GET",
    mode: opts.mode || "cors",
    destination: opts.destination || "",
    headers: { has: (name) => headers.has(name) },
  };
}

// Dispatches a fetch event; resolves to {handled, response, error} once the
// answer and every wait-until have settled.
async function dispatch(worker, req) {
  let answer = null;
  const waits = [];
  worker.listeners.fetch({ request: req, respondWith: (p) => (answer = p), waitUntil: (p) => waits.push(p) });
  if (!answer) return { handled: false };
  try {
    const response = await answer;
    await Promise.all(waits);
    return { handled: true, response };
  } catch (error) {
    return { handled: true, error };
  }
}

test("requests the worker leaves to the browser", async () => {
  const worker = loadWorker();
  const cases = [
    ["a POST", request("/api/modes", { method: "POST" })],
    ["another origin", request("/api/modes", { origin: "http://elsewhere.test" })],
    ["a range", request("/api/entities/e1", { headers: { range: "bytes=0-1" } })],
    ["audio", request("/x.mp3", { destination: "audio" })],
    ["a stream", request("/stream/e1")],
    ["a playback asset", request("/playback/e1/s1/master.m3u8")],
    ["subtitles", request("/subtitles/e1/0")],
    ["the snapshot", request("/api/hydrate")],
    ["scans", request("/api/scans")],
    ["the session", request("/api/session")],
    ["owner administration", request("/api/devices")],
    ["artwork", request("/artwork/e1?w=320")],
    ["a module outside the shell list", request("/not-a-shell-file.js")],
  ];
  for (const [name, req] of cases) {
    const got = await dispatch(worker, req);
    assert.equal(got.handled, false, name);
  }
  assert.deepEqual(worker.fetched, []);
});

test("catalogue answers are network first and kept for offline use", async () => {
  const paths = ["/api/modes", "/api/mode/music/nav", "/api/libraries", "/api/collections", "/api/collections/c1",
    "/api/home", "/api/entities?type=music.album&limit=500&offset=0", "/api/entities/e1"];
  const routes = Object.fromEntries(paths.map((p) => [p, new FakeResponse(200, "answer " + p)]));
  const worker = loadWorker(routes);
  for (const p of paths) {
    const got = await dispatch(worker, request(p));
    assert.equal(got.response.body, "answer " + p, p);
  }
  // The server goes away: the kept copies answer, nothing else does.
  for (const p of paths) delete routes[p];
  for (const p of paths) {
    const got = await dispatch(worker, request(p));
    assert.equal(got.response && got.response.body, "answer " + p, p + " offline");
  }
  const miss = await dispatch(worker, request("/api/entities/e2"));
  assert.ok(miss.error instanceof TypeError, "no copy: the failure reaches the page");
});

test("answers that must not be kept", async () => {
  const cases = [
    ["no-store", new FakeResponse(200, "fresh", { "Cache-Control": "private, No-Store" }), false],
    ["a word containing no-store", new FakeResponse(200, "kept", { "Cache-Control": "x-no-stored" }), true],
    ["a server error", new FakeResponse(503, "warming"), false],
    ["not found", new FakeResponse(404, "nope"), false],
  ];
  for (const [name, answer, kept] of cases) {
    const worker = loadWorker({ "/api/modes": answer });
    const got = await dispatch(worker, request("/api/modes"));
    assert.equal(got.response.status, answer.status, name + ": the page gets the network's answer");
    const api = worker.caches.stores.get("orvane-api-v2");
    assert.equal(Boolean(api && api.has(ORIGIN + "/api/modes")), kept, name);
  }
});

test("a 401 clears the kept answers and reaches the page", async () => {
  const routes = { "/api/modes": new FakeResponse(200, "modes"), "/api/libraries": new FakeResponse(200, "libs") };
  const worker = loadWorker(routes);
  await dispatch(worker, request("/api/modes"));
  routes["/api/libraries"] = new FakeResponse(401, "no session");
  const got = await dispatch(worker, request("/api/libraries"));
  assert.equal(got.response.status, 401);
  assert.equal(worker.caches.stores.has("orvane-api-v2"), false);
});

test("install, activate and offline navigation", async () => {
  const worker = loadWorker({});
  const waits = [];
  worker.listeners.install({ waitUntil: (p) => waits.push(p) });
  await Promise.all(waits);
  const shell = worker.caches.stores.get("orvane-shell-v2");
  assert.ok(shell.has(ORIGIN + "/") && shell.has(ORIGIN + "/index.html") && shell.has(ORIGIN + "/app.js"));

  await worker.caches.open("orvane-shell-v1");
  await worker.caches.open("orvane-api-v2");
  const activated = [];
  worker.listeners.activate({ waitUntil: (p) => activated.push(p) });
  await Promise.all(activated);
  assert.deepEqual((await worker.caches.keys()).sort(), ["orvane-api-v2", "orvane-shell-v2"]);

  // The network is down: any in-scope navigation gets the kept page.
  const nav = await dispatch(worker, request("/library/albums/42", { mode: "navigate" }));
  assert.equal(nav.response.body, "shell /index.html");
  const module = await dispatch(worker, request("/app.js"));
  assert.equal(module.response.body, "shell /app.js");
});
