// The API access layer: server addresses, connection links, tokens, the
// warming retry, error shapes, URL builders and the search fallback.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { createApiClient, markArtwork, normalizeServerBaseURL, rejoinNeighbours } from "../../../web/data/api.js";
import { serveSnapshot } from "../../../web/data/snapshot-worker.js";
import { MemoryStorage } from "./fake-dom.mjs";

function response(status, body = "", headers = {}) {
  const h = new Map(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v)]));
  return {
    status,
    statusText: { 200: "OK", 204: "No Content", 401: "Unauthorized", 404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable" }[status] || "",
    headers: { get: (k) => (h.has(k.toLowerCase()) ? h.get(k.toLowerCase()) : null) },
    text: async () => (typeof body === "string" ? body : JSON.stringify(body)),
  };
}
const jsonResponse = (status, body, headers = {}) => response(status, body, { "Content-Type": "application/json", ...headers });

// A client over fakes: answers is a function (url, opts) -> response, or a
// list of responses taken in order.
function harness({ answers = () => jsonResponse(200, {}), href = "http://orvane.test:8080/", storage = new MemoryStorage(), dpr = 1, snapshotWorker } = {}) {
  const calls = [];
  let clock = 0;
  const sleeps = [];
  const deleted = [];
  const replaced = [];
  const url = new URL(href);
  const location = { href, origin: url.origin, hostname: url.hostname, hash: url.hash };
  const queue = Array.isArray(answers) ? [...answers] : null;
  const fetch = async (u, opts) => {
    calls.push({ url: u, opts });
    return queue ? queue.shift() : answers(u, opts);
  };
  const now = () => clock;
  const sleep = async (ms) => {
    sleeps.push(ms);
    clock += ms;
  };
  const client = createApiClient({
    fetch,
    storage: () => storage,
    location: () => location,
    history: () => ({ state: { kept: true }, replaceState: (state, _t, next) => replaced.push({ state, next }) }),
    caches: () => ({ delete: async (name) => deleted.push(name) }),
    devicePixelRatio: () => dpr,
    now,
    sleep,
    ...(snapshotWorker ? { snapshotWorker: () => snapshotWorker({ fetch, now, sleep }) } : {}),
  });
  return { client, api: client.api, calls, sleeps, deleted, replaced, storage, location };
}

describe("server addresses", () => {
  it("normalises addresses", () => {
    const cases = [
      ["  media.local:8096/orvane/  ", "http://media.local:8096/orvane"],
      ["https://media.example.com/", "https://media.example.com"],
      ["HTTPS://Media.Example.com//", "https://media.example.com"],
      ["http://host/path?x=1#frag", "http://host/path"],
      ["", ""],
      ["   ", ""],
    ];
    for (const [raw, want] of cases) assert.equal(normalizeServerBaseURL(raw), want, raw);
    assert.throws(() => normalizeServerBaseURL("ftp://host"), /Server URL must start with http:\/\/ or https:\/\//);
  });

  it("keeps at most eight known servers, the current one first", () => {
    const h = harness();
    for (let i = 0; i < 12; i++) h.client.setServerBaseURL(`http://s${i}.example`);
    h.storage.setItem("quorvex.serverHistory", JSON.stringify(["not a url ::", ...Array.from({ length: 12 }, (_, i) => `http://s${i}.example`)]));
    h.client.setServerBaseURL("http://s3.example/");
    const known = h.client.getKnownServers();
    assert.equal(known.length, 8);
    assert.equal(known[0], "http://s3.example");
    assert.equal(new Set(known).size, 8);
  });

  it("forgetting the current server drops its token, the setting and the API cache", () => {
    const h = harness();
    h.client.setServerBaseURL("https://remote.example");
    h.client.setToken("secret");
    assert.equal(h.storage.getItem("quorvex.token.https://remote.example"), "secret");
    h.client.forgetServer();
    assert.equal(h.client.getServerBaseURL(), "");
    assert.equal(h.storage.getItem("quorvex.serverURL"), null);
    assert.equal(h.storage.getItem("quorvex.token.https://remote.example"), null);
    assert.ok(!h.client.getKnownServers().includes("https://remote.example"));
    assert.deepEqual(h.deleted, ["orvane-api-v2"]);
  });
});

describe("tokens", () => {
  it("keeps no token on the page's own origin and sends none", async () => {
    const h = harness({ storage: new MemoryStorage({ "quorvex.token": "old-token" }) });
    h.client.forgetOwnOriginTokens();
    assert.equal(h.storage.getItem("quorvex.token"), null);
    h.client.setToken("paired-token");
    assert.equal(h.client.getToken(), "");
    assert.equal(h.storage.getItem("quorvex.token"), null);
    await h.api.modes();
    assert.equal(h.calls[0].opts.headers.Authorization, undefined);
    assert.equal(h.calls[0].url, "/api/modes");
    assert.equal(h.client.streamURL("t1"), "/stream/t1");
    assert.equal(h.client.webSocketURL(), "ws://orvane.test:8080/ws");
    // A configured server on the same origin is still the own origin.
    h.client.setServerBaseURL("http://orvane.test:8080");
    h.client.setToken("again");
    assert.equal(h.client.getToken(), "");
    assert.equal(h.client.artworkURL("a", 0, 320), "http://orvane.test:8080/artwork/a?w=320");
  });

  it("sends a remote server's token in the header and in media URLs", async () => {
    const h = harness({ href: "https://hosted.example/app/" });
    h.client.setServerBaseURL("https://media.example:8443");
    h.client.setToken("tok en");
    await h.api.modes();
    assert.equal(h.calls[0].url, "https://media.example:8443/api/modes");
    assert.equal(h.calls[0].opts.headers.Authorization, "Bearer tok en");
    assert.equal(h.calls[0].opts.credentials, "include");
    assert.equal(h.client.streamURL("t1", { fileId: "f", empty: "" }), "https://media.example:8443/stream/t1?fileId=f&access_token=tok%20en");
    assert.equal(h.client.webSocketURL(), "wss://media.example:8443/ws?access_token=tok%20en");
    assert.equal(
      h.client.playbackURL("/playback/e/s/master.m3u8?access_token=x"),
      "https://media.example:8443/playback/e/s/master.m3u8?access_token=x",
    );
  });
});

describe("connection links", () => {
  it("takes the server from the query and the token only from the fragment", () => {
    const h = harness({ href: "https://hosted.example/?server=media.example:8096&token=leaked&keep=1#access_token=abc&view=grid" });
    const found = h.client.consumeServerConnectionParams();
    assert.deepEqual(found, { server: "media.example:8096", token: "abc" });
    assert.equal(h.client.getServerBaseURL(), "http://media.example:8096");
    assert.equal(h.client.getToken(), "abc");
    assert.deepEqual(h.replaced, [{ state: { kept: true }, next: "/?keep=1#view=grid" }]);
  });

  it("drops a query token without storing it, and a fragment that held only the token", () => {
    const h = harness({ href: "https://hosted.example/?serverUrl=https://media.example&access_token=q#access_token=f" });
    h.client.consumeServerConnectionParams();
    assert.equal(h.client.getToken(), "f");
    assert.deepEqual(h.replaced.map((r) => r.next), ["/"]);
    const q = harness({ href: "https://hosted.example/?orvane_server=https://media.example&token=q" });
    q.client.consumeServerConnectionParams();
    assert.equal(q.client.getToken(), "");
  });

  it("keeps no link token on the page's own origin", () => {
    const h = harness({ href: "http://orvane.test:8080/#access_token=abc" });
    h.client.consumeServerConnectionParams();
    assert.equal(h.client.getToken(), "");
    assert.equal(h.storage.getItem("quorvex.token"), null);
    assert.deepEqual(h.replaced.map((r) => r.next), ["/"]);
  });

  it("leaves an address without link members alone", () => {
    const h = harness({ href: "http://orvane.test:8080/#/home" });
    h.client.consumeServerConnectionParams();
    assert.deepEqual(h.replaced, []);
  });
});

describe("requests", () => {
  it("repeats a warming 503 every 400 ms until the server answers", async () => {
    const warming = () => jsonResponse(503, { error: "starting" }, { "X-Orvane-Warming": "1" });
    const h = harness({ answers: [warming(), warming(), jsonResponse(200, [{ id: "music" }])] });
    assert.deepEqual(await h.api.modes(), [{ id: "music" }]);
    assert.equal(h.calls.length, 3);
    assert.deepEqual(h.sleeps, [400, 400]);

    const plain = harness({ answers: [jsonResponse(503, { error: "busy" })] });
    await assert.rejects(plain.api.modes(), { message: "busy", status: 503 });
    assert.equal(plain.calls.length, 1);

    const forever = harness({ answers: () => warming() });
    await assert.rejects(forever.api.modes(), { message: "starting", status: 503 });
    assert.equal(forever.calls.length, 64); // sends at 0, 400, …, 25200 ms
  });

  it("calls every unauthorised listener once per 401 and clears the API cache", async () => {
    const h = harness({ answers: () => jsonResponse(401, { error: "no session" }) });
    let a = 0;
    let b = 0;
    h.client.onUnauthorized(() => a++);
    const off = h.client.onUnauthorized(() => {
      b++;
      throw new Error("listener failure is ignored");
    });
    await assert.rejects(h.api.session(), { message: "unauthorized", status: 401 });
    await assert.rejects(h.api.modes(), { status: 401 });
    assert.deepEqual([a, b], [2, 2]);
    off();
    await assert.rejects(h.api.modes(), { status: 401 });
    assert.deepEqual([a, b], [3, 2]);
    assert.equal(h.deleted.length, 3);
  });

  it("turns answers into values and failures into errors", async () => {
    const cases = [
      ["204", response(204), null],
      ["text answer", response(200, "plain", { "Content-Type": "text/plain" }), null],
      ["empty JSON", jsonResponse(200, ""), undefined],
      ["JSON", jsonResponse(200, { ok: true }), { ok: true }],
    ];
    for (const [name, res, want] of cases) {
      const h = harness({ answers: [res] });
      assert.deepEqual(await h.api.health(), want === undefined ? null : want, name);
    }
    const errors = [
      ["JSON error member", jsonResponse(404, { error: "not found" }), "not found", 404],
      ["status line", response(500, "oops", { "Content-Type": "text/plain" }), "500 Internal Server Error", 500],
      ["web page", response(200, "<!doctype html>", { "Content-Type": "text/html; charset=utf-8" }), /web page/, 200],
    ];
    for (const [name, res, message, status] of errors) {
      const h = harness({ answers: [res] });
      await assert.rejects(h.api.modes(), (err) => {
        assert.equal(err.status, status, name);
        if (message instanceof RegExp) assert.match(err.message, message, name);
        else assert.equal(err.message, message, name);
        return true;
      });
    }
    const down = harness({ answers: () => Promise.reject(new TypeError("Failed to fetch")) });
    await assert.rejects(down.api.modes(), (err) => err instanceof TypeError && err.status === undefined);
    assert.equal(down.calls.length, 1);
  });

  it("applies the defaults of empty answers", async () => {
    const h = harness({ answers: () => response(204) });
    assert.deepEqual(await h.api.hydrate(), { version: "", count: 0, items: [] });
    assert.deepEqual(await h.api.genreCards(), []);
    assert.deepEqual(await h.api.favorites(), { items: [], ids: [] });
    assert.deepEqual(await h.api.playlists(), []);
    const cards = harness({ answers: [jsonResponse(200, { cards: [{ id: "g" }] })] });
    assert.deepEqual(await cards.api.genreCards(), [{ id: "g" }]);
  });

  it("exposes the list total without making it an element", async () => {
    const h = harness({ answers: [jsonResponse(200, [{ id: "a" }, { id: "b" }], { "X-Total-Count": "20000" })] });
    const list = await h.api.entities("music.album", 2, 0, "", "", true);
    assert.equal(list.total, 20000);
    assert.deepEqual(Object.keys(list), ["0", "1"]);
    assert.equal(h.calls[0].url, "/api/entities?type=music.album&limit=2&offset=0&withArtwork=1");
    const noHeader = harness({ answers: [jsonResponse(200, [{ id: "a" }])] });
    assert.equal((await noHeader.api.entities("music.track")).total, 1);
  });

  it("sends JSON bodies and keep-alive progress", async () => {
    const h = harness({ answers: () => jsonResponse(200, { token: "t" }) });
    await h.api.pairClaim("1234");
    await h.api.putProgress("e/1", { positionSec: 12 }, true);
    assert.equal(h.calls[0].opts.method, "POST");
    assert.equal(h.calls[0].opts.body, JSON.stringify({ code: "1234" }));
    assert.equal(h.calls[0].opts.headers["Content-Type"], "application/json");
    assert.equal(h.calls[1].url, "/api/progress/e%2F1");
    assert.equal(h.calls[1].opts.keepalive, true);
  });

  it("asks a track's waveform with the caller's signal, and a missing one is an error", async () => {
    const h = harness({ answers: [jsonResponse(200, { durationMs: 5, peaks: [0.5] }), jsonResponse(404, { error: "no waveform" })] });
    const abort = new AbortController();
    assert.deepEqual(await h.api.entityWaveform("t/1", { signal: abort.signal }), { durationMs: 5, peaks: [0.5] });
    assert.equal(h.calls[0].url, "/api/entities/t%2F1/waveform");
    assert.equal(h.calls[0].opts.signal, abort.signal);
    await assert.rejects(h.api.entityWaveform("t2"), (err) => err.status === 404);
  });

  it("clears the API cache when the profile changes", async () => {
    const h = harness({ answers: () => jsonResponse(200, { ok: true }) });
    await h.api.activateProfile("p1", "");
    assert.deepEqual(h.deleted, ["orvane-api-v2"]);
  });
});

describe("entity detail", () => {
  it("rejoins each relationship to its neighbour, once", () => {
    const answer = {
      entity: { id: "album" },
      outgoing: [{ id: "t1", type: "music.track" }],
      incoming: [{ id: "artist", type: "music.artist" }],
      relationships: [
        { direction: "outgoing", relationship: { fromEntityId: "album", toEntityId: "t1" } },
        { direction: "incoming", relationship: { fromEntityId: "artist", toEntityId: "album" } },
        { direction: "outgoing", relationship: { fromEntityId: "album", toEntityId: "gone" } },
        { direction: "outgoing", relationship: { toEntityId: "t1" }, entity: { id: "kept" } },
      ],
    };
    rejoinNeighbours(answer);
    rejoinNeighbours(answer);
    assert.deepEqual(
      answer.relationships.map((r) => r.entity),
      [{ id: "t1", type: "music.track" }, { id: "artist", type: "music.artist" }, { id: "gone" }, { id: "kept" }],
    );
  });
});

describe("search", () => {
  const local = Array.from({ length: 60 }, (_, i) => ({ id: "l" + i }));

  it("returns the server's answer unchanged", async () => {
    const grouped = { query: "x", groups: [{ type: "music.track", total: 1, results: [{ id: "t" }] }] };
    const h = harness({ answers: [jsonResponse(200, grouped)] });
    h.client.setLocalSearchProvider(() => local);
    assert.deepEqual(await h.api.search("x"), grouped);
    assert.equal(h.calls[0].url, "/api/search?q=x&limit=40");
  });

  it("falls back to the local provider on a server failure", async () => {
    const h = harness({ answers: () => jsonResponse(500, { error: "search failed" }) });
    h.client.setLocalSearchProvider(() => local);
    const got = await h.api.search("x");
    assert.equal(got.length, 40);
    assert.equal(got[0].id, "l0");
    h.client.setLocalSearchProvider(() => ({ groups: [{ results: [{ entity: { id: "g1" } }, null] }, { items: [{ id: "g2" }] }] }));
    assert.deepEqual(await h.api.search("x", 5), [{ id: "g1" }, { id: "g2" }]);
    h.client.setLocalSearchProvider(() => []);
    await assert.rejects(h.api.search("x"), { message: "search failed", status: 500 });
    h.client.setLocalSearchProvider(() => Promise.reject(new Error("no store")));
    await assert.rejects(h.api.search("x"), { status: 500 });
  });

  it("rejects a 401 even when local matches exist", async () => {
    const h = harness({ answers: () => jsonResponse(401, {}) });
    h.client.setLocalSearchProvider(() => local);
    await assert.rejects(h.api.search("x"), { status: 401 });
  });
});

describe("URL builders", () => {
  it("builds artwork and other media addresses", () => {
    const h = harness({ dpr: 3 });
    const c = h.client;
    assert.equal(c.artworkURL("id 1", 0, 320), "/artwork/id%201?w=320");
    assert.equal(c.artworkURL("id", 2, 0), "/artwork/id?i=2");
    assert.equal(c.artworkURL("id"), "/artwork/id");
    assert.equal(c.artworkThumbURL("id", 320), "/artwork/id?w=640");
    assert.equal(harness({ dpr: 1.5 }).client.artworkThumbURL("id", 160, 1), "/artwork/id?i=1&w=240");
    assert.equal(harness({ dpr: undefined }).client.artworkThumbURL("id"), "/artwork/id?w=320");
    assert.equal(c.artworkCandidateURL("e", "a1"), "/artwork/e?artworkId=a1");
    assert.equal(c.videoSubtitleURL("e", "3"), "/subtitles/e/3.vtt");
    assert.equal(c.faviconURL("https://x.example/a?b", "discogs"), "/api/favicon?provider=discogs&url=https%3A%2F%2Fx.example%2Fa%3Fb");
  });

  it("tells local servers by the page's host", () => {
    const cases = [
      ["http://127.0.0.1:1/", true],
      ["http://localhost/", true],
      ["http://[::1]:8/", true],
      ["http://10.1.2.3/", true],
      ["http://192.168.0.9/", true],
      ["http://172.16.0.1/", true],
      ["http://172.31.9.9/", true],
      ["http://172.32.0.1/", false],
      ["http://orvane.test/", false],
    ];
    for (const [href, want] of cases) assert.equal(harness({ href }).api.isLocalServer(), want, href);
  });
});

// A worker in the same thread: messages cross as structured clones, each in
// its own turn, through the worker module's own handler.
function inlineWorker(log, { fails = false } = {}) {
  return (env) => {
    const worker = {
      onmessage: null,
      onerror: null,
      terminated: false,
      postMessage(data) {
        if (fails) {
          setImmediate(() => worker.onerror && worker.onerror(new Event("error")));
          return;
        }
        const request = structuredClone(data);
        log.requests.push(request);
        setImmediate(() =>
          serveSnapshot(
            request,
            (message) => {
              log.messages.push(message.kind);
              const copy = structuredClone(message);
              setImmediate(() => worker.onmessage({ data: copy }));
            },
            env,
          ),
        );
      },
      terminate() {
        worker.terminated = true;
      },
    };
    log.workers.push(worker);
    return worker;
  };
}

describe("the snapshot through its worker", () => {
  const newLog = () => ({ requests: [], messages: [], workers: [] });

  it("hands the items over in chunks and reassembles the answer", async () => {
    const items = Array.from({ length: 4500 }, (_, i) => ({ id: "e" + i, type: "music.album", name: "A" + i }));
    const answer = { version: "v7", count: 4500, ready: true, types: ["music.album"], items };
    const log = newLog();
    const h = harness({
      href: "https://hosted.example/app/",
      answers: () => jsonResponse(200, answer),
      snapshotWorker: inlineWorker(log),
    });
    h.client.setServerBaseURL("https://media.example:8443");
    h.client.setToken("tok");
    assert.deepEqual(await h.api.hydrate("v6"), answer);
    assert.deepEqual(log.messages, ["head", "items", "items", "items", "end"]);
    assert.equal(h.calls[0].url, "https://media.example:8443/api/hydrate?since=v6");
    assert.equal(h.calls[0].opts.headers.Authorization, "Bearer tok");
    assert.equal(h.calls[0].opts.credentials, "include");
    // One worker serves every snapshot request.
    assert.deepEqual(await h.api.hydrate("v7"), answer);
    assert.equal(log.workers.length, 1);
  });

  it("judges the answers that carry no items as the page's own requests do", async () => {
    const cases = [
      ["no content", [response(204)], { version: "", count: 0, items: [] }],
      ["not ready", [jsonResponse(200, { version: "", count: 30 })], { version: "", count: 30 }],
      ["warming, then the snapshot", [response(503, "", { "X-Orvane-Warming": "1" }), jsonResponse(200, { version: "v1", items: [] })], { version: "v1", items: [] }],
    ];
    for (const [name, answers, want] of cases) {
      const h = harness({ answers, snapshotWorker: inlineWorker(newLog()) });
      assert.deepEqual(await h.api.hydrate(), want, name);
    }
    const errors = [
      ["JSON error member", jsonResponse(404, { error: "not found" }), "not found", 404],
      ["status line", response(500, "oops", { "Content-Type": "text/plain" }), "500 Internal Server Error", 500],
      ["web page", response(200, "<!doctype html>", { "Content-Type": "text/html; charset=utf-8" }), /web page/, 200],
      ["unauthorised", jsonResponse(401, { error: "no session" }), "unauthorized", 401],
    ];
    for (const [name, res, message, status] of errors) {
      const h = harness({ answers: [res], snapshotWorker: inlineWorker(newLog()) });
      let dropped = 0;
      h.client.onUnauthorized(() => dropped++);
      await assert.rejects(h.api.hydrate(), (err) => {
        assert.equal(err.status, status, name);
        if (message instanceof RegExp) assert.match(err.message, message, name);
        else assert.equal(err.message, message, name);
        return true;
      });
      assert.equal(dropped, status === 401 ? 1 : 0, name);
    }
    const down = harness({ answers: () => Promise.reject(new TypeError("Failed to fetch")), snapshotWorker: inlineWorker(newLog()) });
    await assert.rejects(down.api.hydrate(), { message: "Failed to fetch" });
    const garbled = harness({ answers: [jsonResponse(200, "{\"items\": [")], snapshotWorker: inlineWorker(newLog()) });
    await assert.rejects(garbled.api.hydrate());
  });

  it("fetches on the page when the worker cannot start", async () => {
    const log = newLog();
    const h = harness({ answers: () => jsonResponse(200, { version: "v1", items: [{ id: "a" }] }), snapshotWorker: inlineWorker(log, { fails: true }) });
    assert.deepEqual(await h.api.hydrate(), { version: "v1", items: [{ id: "a" }] });
    assert.equal(log.workers[0].terminated, true);
    assert.equal(h.calls.length, 1);
    // Later requests go straight to the page.
    await h.api.hydrate();
    assert.equal(h.calls.length, 2);
    assert.equal(log.workers.length, 1);
  });
});

describe("optional services", () => {
  // The routes asked, by path.
  const paths = (calls) => calls.map((c) => new URL(c.url, "http://orvane.test:8080").pathname);

  it("asks a service's routes only when the health answer names it, and asks the health answer once", async () => {
    const cases = [
      [[], []],
      [["agent"], ["/api/agent/semantic", "/api/agent/features/t1", "/api/agent/features/t1"]],
      [["steamFriends"], ["/api/account/steam/friends"]],
    ];
    for (const [services, routes] of cases) {
      const h = harness({ answers: (u) => new URL(u, "http://orvane.test:8080").pathname === "/api/health" ? jsonResponse(200, { ok: true, services }) : response(204) });
      assert.deepEqual(await h.api.agentSemantic({ q: "x" }), { results: [] });
      assert.deepEqual(await h.api.agentFeatures("t1"), { features: {} });
      assert.deepEqual(await h.api.agentAudioFeatures("t1"), { features: {} });
      assert.deepEqual(await h.api.steamFriends(), []);
      assert.equal(await h.api.offers("healthReport"), false);
      assert.deepEqual(paths(h.calls), ["/api/health", ...routes], services.join(","));
    }
  });

  it("takes the services of a health answer already read, and offers none when the server cannot say", async () => {
    const h = harness({ answers: () => jsonResponse(200, { ok: true, services: ["import"] }) });
    await h.api.health();
    assert.equal(await h.api.offers("import"), true);
    assert.equal(h.calls.length, 1, "the health answer is not asked again");

    const failing = harness({ answers: [response(500, "down"), jsonResponse(200, { ok: true, services: ["agent"] })] });
    assert.equal(await failing.api.offers("agent"), false);
    assert.equal(await failing.api.offers("agent"), true, "a failed question is asked again");

    const starting = harness({ answers: [jsonResponse(200, { ok: true, starting: true }), jsonResponse(200, { ok: true, services: ["agent"] })] });
    assert.equal(await starting.api.offers("agent"), false);
    assert.equal(await starting.api.offers("agent"), true, "a starting server's answer is not kept");
    assert.equal(await starting.api.offers("agent"), true);
    assert.equal(starting.calls.length, 2);
  });
});

describe("artwork presence", () => {
  it("marks the entity, the neighbours and the search results by the answer's withArtwork", () => {
    const detail = markArtwork({ entity: { id: "s1" }, outgoing: [{ id: "show" }], incoming: [{ id: "e1" }, { id: "e2" }], withArtwork: ["show", "e2"] });
    assert.deepEqual([detail.entity, ...detail.outgoing, ...detail.incoming].map((e) => [e.id, e.hasArt]), [["s1", false], ["show", true], ["e1", false], ["e2", true]]);
    const found = markArtwork({ groups: [{ results: [{ id: "m1" }, { id: "m2" }] }, { results: [{ id: "a1" }] }], withArtwork: ["a1"] });
    assert.deepEqual(found.groups.flatMap((g) => g.results).map((e) => [e.id, e.hasArt]), [["m1", false], ["m2", false], ["a1", true]]);
    // An answer that does not say leaves the records as they were.
    const silent = markArtwork({ entity: { id: "x" }, outgoing: [{ id: "y", hasArt: true }] });
    assert.deepEqual([silent.entity.hasArt, silent.outgoing[0].hasArt], [undefined, true]);
  });

  it("the detail and search calls mark what they answer", async () => {
    const h = harness({
      answers: (u) => jsonResponse(200, u.includes("/api/search") ? { groups: [{ results: [{ id: "m1" }] }], withArtwork: [] } : { entity: { id: "m1" }, withArtwork: ["m1"] }),
    });
    assert.equal((await h.api.entity("m1")).entity.hasArt, true);
    assert.equal((await h.api.search("heat")).groups[0].results[0].hasArt, false);
  });
});
