// The client's one door to the server: connection settings, tokens for
// servers of other origins, URL builders and one member per API route.
//
// On the page's own origin the client keeps no token at all: the HttpOnly
// session cookie that the server sets when a device pairs carries the
// session, so nothing secret sits in storage or in a URL. A copy of the
// client hosted elsewhere talks to a server of another origin with a bearer
// token kept per server, sent in the Authorization header and, for loads the
// browser makes by itself (media, images, the WebSocket), as access_token.
//
// Browser objects are reached only inside functions, through an environment
// that tests replace (createApiClient); the module's own exports use the
// page's globals.

import { fetchWaitingOutWarming } from "./snapshot-worker.js";

export const WARMING_RETRY_MS = 400;
export const WARMING_WINDOW_MS = 25000;
export const MAX_KNOWN_SERVERS = 8;
export const API_CACHE = "orvane-api-v2";

const KEY_SERVER = "quorvex.serverURL";
const KEY_HISTORY = "quorvex.serverHistory";
const KEY_TOKEN = "quorvex.token";
const KEY_CLIENT_EVENT = "quorvex.clientEventKey";

function defaultEnv() {
  return {
    fetch: (...args) => globalThis.fetch(...args),
    storage: () => globalThis.localStorage,
    location: () => globalThis.location,
    history: () => globalThis.history,
    caches: () => globalThis.caches,
    devicePixelRatio: () => globalThis.devicePixelRatio,
    crypto: () => globalThis.crypto,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    snapshotWorker: () =>
      typeof globalThis.Worker === "function"
        ? new globalThis.Worker(new URL("./snapshot-worker.js", import.meta.url), { type: "module" })
        : null,
  };
}

// An error of a failed call: text message, HTTP status when the server
// answered.
export function apiError(message, status) {
  const err = new Error(String(message));
  if (status !== undefined && status !== null) err.status = status;
  return err;
}

// The canonical form of a server address; throws on one it cannot accept.
export function normalizeServerBaseURL(raw) {
  let text = String(raw ?? "").trim();
  if (!text) return "";
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = "http://" + text;
  const url = new URL(text);
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new Error("Server URL must start with http:// or https://");
  }
  let path = url.pathname;
  if (path === "/") path = "";
  else path = path.replace(/\/+$/, "");
  return url.origin + path;
}

// The query text of params (members that are absent, null or empty text are
// skipped), with a leading "?" when anything remains.
function queryString(params) {
  const parts = [];
  for (const [key, value] of Object.entries(params || {})) {
    if (value === undefined || value === null || value === "") continue;
    parts.push(encodeURIComponent(key) + "=" + encodeURIComponent(String(value)));
  }
  return parts.length ? "?" + parts.join("&") : "";
}

const enc = (v) => encodeURIComponent(String(v ?? ""));

// A detail answer's entity and neighbours, or a search answer's results,
// each say whether they have a picture (hasArt) when the answer lists those
// that do (withArtwork).
export function markArtwork(answer) {
  if (!answer || !Array.isArray(answer.withArtwork)) return answer;
  const lists = [answer.outgoing, answer.incoming, ...(Array.isArray(answer.groups) ? answer.groups.map((g) => g && g.results) : [])];
  const withArt = new Set(answer.withArtwork.map(String));
  for (const e of [answer.entity, ...lists.flatMap((l) => (Array.isArray(l) ? l : []))]) {
    if (e && typeof e === "object" && e.id !== undefined) e.hasArt = withArt.has(String(e.id));
  }
  return answer;
}

// Each element of a detail answer's relationships gets its neighbour entity.
export function rejoinNeighbours(answer) {
  if (!answer || !Array.isArray(answer.relationships)) return answer;
  let byId = null;
  for (const rel of answer.relationships) {
    if (!rel || typeof rel !== "object" || !rel.relationship || "entity" in rel) continue;
    if (!byId) {
      byId = new Map();
      for (const list of [answer.outgoing, answer.incoming]) {
        if (!Array.isArray(list)) continue;
        for (const e of list) if (e && e.id !== undefined && !byId.has(e.id)) byId.set(e.id, e);
      }
    }
    const edge = rel.relationship;
    const id = rel.direction === "incoming" ? edge.fromEntityId : edge.toEntityId;
    rel.entity = byId.get(id) || { id };
  }
  return answer;
}

// What a local search provider returned, as a flat list of entities.
export function flattenLocalResults(found, limit) {
  let list = [];
  if (Array.isArray(found)) list = found;
  else if (found && Array.isArray(found.results)) list = found.results;
  else if (found && Array.isArray(found.entities)) list = found.entities;
  else if (found && Array.isArray(found.groups)) {
    for (const g of found.groups) {
      const part = (g && (Array.isArray(g.results) ? g.results : g.items)) || [];
      if (Array.isArray(part)) list = list.concat(part);
    }
  }
  const out = [];
  for (let item of list) {
    if (item && typeof item === "object" && item.entity) item = item.entity;
    if (!item) continue;
    out.push(item);
    if (out.length >= limit) break;
  }
  return out;
}

export function createApiClient(overrides = {}) {
  const env = { ...defaultEnv(), ...overrides };

  // --- guarded storage ---
  function store() {
    try {
      return env.storage() || null;
    } catch {
      return null;
    }
  }
  function readKey(key) {
    try {
      const s = store();
      const v = s ? s.getItem(key) : null;
      return v == null ? "" : String(v);
    } catch {
      return "";
    }
  }
  function writeKey(key, value) {
    try {
      const s = store();
      if (s) s.setItem(key, value);
      return !!s;
    } catch {
      return false;
    }
  }
  function removeKey(key) {
    try {
      const s = store();
      if (s) s.removeItem(key);
    } catch {
      /* storage unavailable */
    }
  }

  function pageOrigin() {
    try {
      const loc = env.location();
      return loc && loc.origin && loc.origin !== "null" ? loc.origin : "";
    } catch {
      return "";
    }
  }

  // --- connection settings ---
  let base = null; // read once, on first use
  let localSearchProvider = null;
  const unauthorizedListeners = new Set();

  function currentBase() {
    if (base === null) {
      base = "";
      const stored = readKey(KEY_SERVER);
      if (stored) {
        try {
          base = normalizeServerBaseURL(stored);
        } catch {
          base = "";
        }
      }
    }
    return base;
  }

  const getServerBaseURL = () => currentBase();
  const hasConfiguredServer = () => currentBase() !== "";
  function isRemoteServer() {
    const b = currentBase();
    if (!b) return false;
    try {
      return new URL(b).origin !== pageOrigin();
    } catch {
      return true;
    }
  }

  function readHistory() {
    try {
      const list = JSON.parse(readKey(KEY_HISTORY) || "[]");
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }
  function cleanList(list) {
    const out = [];
    for (const raw of list) {
      let n = "";
      try {
        n = normalizeServerBaseURL(raw);
      } catch {
        continue;
      }
      if (n && !out.includes(n)) out.push(n);
      if (out.length >= MAX_KNOWN_SERVERS) break;
    }
    return out;
  }
  function writeHistory(list) {
    writeKey(KEY_HISTORY, JSON.stringify(cleanList(list)));
  }
  function moveToFront(b) {
    if (!b) return;
    writeHistory([b, ...readHistory().filter((x) => x !== b)]);
  }

  function setServerBaseURL(raw) {
    const n = normalizeServerBaseURL(raw);
    base = n;
    if (n) {
      writeKey(KEY_SERVER, n);
      moveToFront(n);
    } else {
      removeKey(KEY_SERVER);
    }
    return n;
  }

  function getKnownServers() {
    const b = currentBase();
    return cleanList(b ? [b, ...readHistory()] : readHistory());
  }

  function forgetServer(target) {
    let b = target === undefined ? currentBase() : target;
    try {
      b = normalizeServerBaseURL(b);
    } catch {
      /* forget it as written */
    }
    if (!b) return;
    writeHistory(readHistory().filter((x) => x !== b));
    removeKey(KEY_TOKEN + "." + b);
    if (b === currentBase()) {
      removeKey(KEY_SERVER);
      base = "";
    }
    clearApiCache();
  }

  // --- tokens (servers of other origins only) ---
  const tokenKey = () => (currentBase() ? KEY_TOKEN + "." + currentBase() : KEY_TOKEN);
  function getToken() {
    if (!isRemoteServer()) return "";
    return readKey(tokenKey());
  }
  function setToken(token) {
    const t = String(token ?? "").trim();
    if (!t) {
      clearToken();
      return;
    }
    // The session cookie carries the session on the page's own origin.
    if (!isRemoteServer()) return;
    writeKey(tokenKey(), t);
    moveToFront(currentBase());
  }
  function clearToken() {
    removeKey(tokenKey());
  }
  // Removes every token an older client kept for the page's own origin.
  function forgetOwnOriginTokens() {
    removeKey(KEY_TOKEN);
    const b = currentBase();
    if (b && !isRemoteServer()) removeKey(KEY_TOKEN + "." + b);
  }

  function onUnauthorized(fn) {
    if (typeof fn !== "function") return () => {};
    unauthorizedListeners.add(fn);
    return () => unauthorizedListeners.delete(fn);
  }
  function setLocalSearchProvider(fn) {
    localSearchProvider = typeof fn === "function" ? fn : null;
  }

  // Drops the service worker's copies of API answers (another caller's
  // answers must not be served after a session or profile change).
  async function clearApiCache() {
    try {
      const c = env.caches();
      if (c && typeof c.delete === "function") await c.delete(API_CACHE);
    } catch {
      /* no Cache Storage */
    }
  }

  function clientEventKey() {
    let key = readKey(KEY_CLIENT_EVENT);
    if (key) return key;
    try {
      const c = env.crypto();
      key = c && typeof c.randomUUID === "function" ? c.randomUUID() : "";
    } catch {
      key = "";
    }
    if (!key) key = "client-" + Math.random().toString(36).slice(2) + Date.now().toString(36);
    return writeKey(KEY_CLIENT_EVENT, key) ? key : "client-ephemeral";
  }

  // Reads a connection link: the server from the query, a token only from
  // the fragment (query tokens end up in logs and history and are dropped).
  function consumeServerConnectionParams() {
    let loc;
    try {
      loc = env.location();
    } catch {
      return { server: "", token: "" };
    }
    if (!loc || !loc.href) return { server: "", token: "" };
    const url = new URL(loc.href);
    const query = url.searchParams;
    const fragment = new URLSearchParams(url.hash.replace(/^#/, ""));
    const hashIsParams = url.hash.includes("access_token=");
    const first = (params, names) => {
      for (const n of names) {
        const v = (params.get(n) || "").trim();
        if (v) return v;
      }
      return "";
    };
    const server = first(query, ["server", "serverUrl", "orvane_server"]);
    const token = hashIsParams ? first(fragment, ["access_token"]) : "";
    let changed = false;
    for (const n of ["server", "serverUrl", "orvane_server", "token", "access_token"]) {
      if (query.has(n)) {
        query.delete(n);
        changed = true;
      }
    }
    let hash = url.hash;
    if (hashIsParams) {
      fragment.delete("access_token");
      const rest = fragment.toString();
      hash = rest ? "#" + rest : "";
      changed = true;
    }
    if (server) setServerBaseURL(server);
    if (token) setToken(token);
    if (changed) {
      const search = query.toString();
      const next = url.pathname + (search ? "?" + search : "") + hash;
      try {
        const h = env.history();
        if (h && typeof h.replaceState === "function") h.replaceState(h.state, "", next);
      } catch {
        /* no history */
      }
    }
    return { server, token };
  }

  // --- URL builders ---
  function withMediaToken(url) {
    if (!isRemoteServer()) return url;
    const token = getToken();
    if (!token || /[?&]access_token=/.test(url)) return url;
    return url + (url.includes("?") ? "&" : "?") + "access_token=" + enc(token);
  }
  function apiURL(path) {
    const p = String(path ?? "");
    if (/^[a-z][a-z0-9+.-]*:\/\//i.test(p)) return p;
    return currentBase() + p;
  }
  function mediaURL(path) {
    return withMediaToken(apiURL(path));
  }
  function webSocketURL(path = "/ws") {
    const url = new URL(path, (currentBase() || pageOrigin() || "http://localhost") + "/");
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    return withMediaToken(url.href);
  }
  function streamURL(entityId, params) {
    return mediaURL("/stream/" + enc(entityId) + queryString(params));
  }
  function playbackURL(raw) {
    const origin = currentBase() || pageOrigin() || "http://localhost";
    return withMediaToken(new URL(String(raw ?? ""), origin + "/").href);
  }
  function videoSubtitleURL(entityId, trackId) {
    return mediaURL("/subtitles/" + enc(entityId) + "/" + enc(trackId) + ".vtt");
  }
  function artworkURL(entityId, index = 0, width = 0) {
    const q = {};
    if (index) q.i = index;
    if (width) q.w = width;
    return mediaURL("/artwork/" + enc(entityId) + queryString(q));
  }
  function artworkThumbURL(entityId, cssPx = 320, index = 0) {
    let ratio = 1;
    try {
      ratio = Number(env.devicePixelRatio()) || 1;
    } catch {
      ratio = 1;
    }
    return artworkURL(entityId, index, Math.round(cssPx * Math.min(2, ratio)));
  }
  function artworkCandidateURL(entityId, artworkId) {
    return mediaURL("/artwork/" + enc(entityId) + queryString({ artworkId }));
  }
  function faviconURL(rawURL, provider) {
    return mediaURL("/api/favicon" + queryString({ provider, url: rawURL }));
  }

  // --- requests ---
  async function errorFrom(res) {
    let message = `${res.status} ${res.statusText || ""}`.trim();
    try {
      const body = JSON.parse(await res.text());
      if (body && typeof body.error === "string" && body.error) message = body.error;
    } catch {
      /* not JSON */
    }
    return apiError(message, res.status);
  }

  function requestInit(options) {
    const opts = { ...options, headers: { ...(options.headers || {}) } };
    const token = getToken();
    if (token) opts.headers.Authorization = "Bearer " + token;
    if (hasConfiguredServer()) opts.credentials = "include";
    return opts;
  }

  // What an answer means: a 401 drops the session, other failures become
  // errors, a JSON body its value.
  async function answerOf(res) {
    if (res.status === 401) {
      clearApiCache();
      for (const fn of [...unauthorizedListeners]) {
        try {
          fn();
        } catch {
          /* a listener's failure is its own */
        }
      }
      throw apiError("unauthorized", 401);
    }
    if (res.status < 200 || res.status > 299) throw await errorFrom(res);
    if (res.status === 204) return { value: null, res };
    const type = (res.headers && res.headers.get("Content-Type")) || "";
    if (/text\/html/i.test(type)) {
      // A web page where data was asked for: not this system's API.
      throw apiError("the server answered with a web page instead of data", res.status);
    }
    if (!/application\/json/i.test(type)) return { value: null, res };
    const text = await res.text();
    return { value: text.trim() ? JSON.parse(text) : null, res };
  }

  async function request(path, options = {}) {
    const opts = requestInit(options);
    const url = apiURL(path);
    const res = await fetchWaitingOutWarming(env.fetch, url, opts, {
      now: env.now,
      sleep: env.sleep,
      retryMs: WARMING_RETRY_MS,
      windowMs: WARMING_WINDOW_MS,
    });
    return answerOf(res);
  }

  // --- the snapshot, fetched and parsed by a worker ---
  // The snapshot is large: its fetch and parse run in the snapshot worker,
  // which hands the items over in chunks, one message (one task here) each.
  // Without a worker (or when it cannot start) the request runs here.
  let snapshotWorker;
  let snapshotSeq = 0;
  const snapshotCalls = new Map();

  function rawAnswer(message) {
    const headers = message.headers || {};
    return {
      status: message.status,
      statusText: message.statusText,
      headers: { get: (name) => headers[String(name).toLowerCase()] ?? null },
      text: async () => message.text,
    };
  }

  function snapshotWorkerOrNull() {
    if (snapshotWorker !== undefined) return snapshotWorker;
    snapshotWorker = null;
    try {
      snapshotWorker = (env.snapshotWorker && env.snapshotWorker()) || null;
    } catch {
      snapshotWorker = null;
    }
    if (!snapshotWorker) return null;
    snapshotWorker.onmessage = (event) => {
      const message = event.data || {};
      const call = snapshotCalls.get(message.id);
      if (call) call.take(message);
    };
    snapshotWorker.onerror = () => {
      // The worker did not start (or died): its calls run here instead.
      const worker = snapshotWorker;
      snapshotWorker = null;
      try {
        worker.terminate();
      } catch {
        /* already gone */
      }
      const calls = [...snapshotCalls.values()];
      snapshotCalls.clear();
      for (const call of calls) call.fallBack();
    };
    return snapshotWorker;
  }

  function snapshotRequest(path) {
    const worker = snapshotWorkerOrNull();
    if (!worker) return request(path);
    return new Promise((resolve, reject) => {
      const id = ++snapshotSeq;
      let head = null;
      const chunks = [];
      const done = (fn, value) => {
        snapshotCalls.delete(id);
        fn(value);
      };
      snapshotCalls.set(id, {
        fallBack: () => request(path).then(resolve, reject),
        take: (message) => {
          switch (message.kind) {
            case "head":
              head = message.head || {};
              break;
            case "items":
              chunks.push(message.items || []);
              break;
            case "end":
              done(resolve, { value: { ...head, items: [].concat(...chunks) } });
              break;
            case "value":
              done(resolve, { value: message.value ?? null });
              break;
            case "raw":
              snapshotCalls.delete(id);
              answerOf(rawAnswer(message)).then(resolve, reject);
              break;
            default:
              done(reject, new Error(message.message || "the snapshot could not be read"));
          }
        },
      });
      const { headers, credentials } = requestInit({});
      worker.postMessage({
        id,
        url: apiURL(path),
        init: credentials ? { headers, credentials } : { headers },
        retryMs: WARMING_RETRY_MS,
        windowMs: WARMING_WINDOW_MS,
      });
    });
  }

  const orDefault = (value, dflt) => {
    if (value !== null && value !== undefined) return value;
    if (dflt === undefined) return null;
    return typeof dflt === "function" ? dflt() : dflt;
  };
  const get = async (path, dflt, options) => orDefault((await request(path, options)).value, dflt);
  const json = (method, body) => ({
    method,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const send = async (method, path, body, dflt) =>
    orDefault(
      (await request(path, body === undefined ? { method } : json(method, body))).value,
      dflt,
    );
  const member = (key) => (answer) => (answer && answer[key] !== undefined ? answer[key] : []);

  function isLocalServer() {
    let host = "";
    try {
      host = String(env.location().hostname || "");
    } catch {
      return false;
    }
    host = host.replace(/^\[|\]$/g, "");
    if (host === "127.0.0.1" || host === "localhost" || host === "::1") return true;
    if (host.startsWith("10.") || host.startsWith("192.168.")) return true;
    const m = /^172\.(\d+)\./.exec(host);
    return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
  }

  async function search(q, limit = 40) {
    try {
      return markArtwork(await get("/api/search" + queryString({ q: q ?? "", limit }), null));
    } catch (err) {
      if (err && err.status === 401) throw err;
      if (localSearchProvider) {
        let found = null;
        try {
          found = await localSearchProvider(q, limit);
        } catch {
          found = null;
        }
        const list = flattenLocalResults(found, limit);
        if (list.length) return list;
      }
      throw err;
    }
  }

  // The optional services the server offers (its health answer's
  // services), read once: a route of a service it does not name is never
  // asked, since every refused request leaves an error in the browser
  // console. A server that does not say, or cannot be asked, offers none;
  // a failed answer or one of a server still starting is not kept.
  let offered = null;
  const servicesOf = (health) => new Set(health && Array.isArray(health.services) ? health.services.map(String) : []);
  const settled = (health) => !!health && !health.starting;
  const noteOffered = (health) => {
    if (settled(health)) offered = Promise.resolve(servicesOf(health));
    return health;
  };
  function offers(name) {
    if (!offered) {
      const asked = get("/api/health").then(
        (h) => {
          if (!settled(h) && offered === asked) offered = null;
          return servicesOf(h);
        },
        () => {
          if (offered === asked) offered = null;
          return new Set();
        },
      );
      offered = asked;
    }
    return offered.then((names) => names.has(name));
  }
  // call, when the server offers service; else the fallback's value.
  const offeredOr = (service, call, fallback) => async (...args) =>
    (await offers(service)) ? call(...args) : typeof fallback === "function" ? fallback() : fallback;

  const api = {
    health: async () => noteOffered(await get("/api/health")),
    offers,
    hydrate: async (since = "") =>
      orDefault((await snapshotRequest("/api/hydrate" + queryString({ since }))).value, () => ({
        version: "",
        count: 0,
        items: [],
      })),
    hydrateStatus: () =>
      get("/api/hydrate/status", () => ({ building: false, rows: 0, total: 0 })),
    modes: () => get("/api/modes"),
    libraries: (opts = {}) => get("/api/libraries" + (opts && opts.refresh ? "?refresh=1" : "")),
    createLibrary: (body) => send("POST", "/api/libraries", body),
    updateLibrary: (id, body) => send("PUT", "/api/libraries/" + enc(id), body),
    deleteLibrary: (id) => send("DELETE", "/api/libraries/" + enc(id)),
    scanLibrary: (id, path) =>
      send("POST", "/api/libraries/" + enc(id) + "/scan" + queryString({ path })),
    enrichLibrary: (id) => send("POST", "/api/libraries/" + enc(id) + "/enrich"),
    scans: () => get("/api/scans"),
    importQueue: () => get("/api/import-queue"),
    async entities(type, limit = 500, offset = 0, orderBy = "", inLibrary = "", withArtwork = false) {
      const q = { type, limit, offset, orderBy };
      if (withArtwork) q.withArtwork = 1;
      q.inLibrary = inLibrary;
      const { value, res } = await request("/api/entities" + queryString(q));
      const list = Array.isArray(value) ? value : [];
      const header = res.headers ? res.headers.get("X-Total-Count") : null;
      const total = header !== null && header !== "" && Number.isFinite(Number(header));
      Object.defineProperty(list, "total", {
        value: total ? Number(header) : list.length,
        enumerable: false,
        writable: true,
      });
      return list;
    },
    entity: async (id) => rejoinNeighbours(markArtwork(await get("/api/entities/" + enc(id)))),
    playbackPlan: async (id, body, signal) =>
      (await request("/api/items/" + enc(id) + "/playback-info", { ...json("POST", body), signal }))
        .value,
    reportPlaybackEvent: (body) =>
      send("POST", "/api/client-events", { key: clientEventKey(), ...(body || {}) }),
    playbackSession: (entityId, sessionId) =>
      get("/api/play-sessions/" + enc(entityId) + "/" + enc(sessionId)),
    playbackHeartbeat: (entityId, sessionId) =>
      send("POST", "/api/play-sessions/" + enc(entityId) + "/" + enc(sessionId) + "/heartbeat"),
    stopPlaybackSession: (entityId, sessionId) =>
      send("DELETE", "/api/play-sessions/" + enc(entityId) + "/" + enc(sessionId)),
    selectArtwork: (id, artworkId) =>
      send("PUT", "/api/entities/" + enc(id) + "/artwork/selection", { artworkId }),
    setWatched: (id, watched) =>
      send("POST", "/api/entities/" + enc(id) + "/watched", { watched: !!watched }),
    personFilmography: (nconst, limit = 500) =>
      get("/api/people/" + enc(nconst) + "/filmography" + queryString({ limit }), () => ({ items: [] })),
    personKnownFor: (nconst, limit = 12) =>
      get("/api/people/" + enc(nconst) + "/known-for" + queryString({ limit }), () => ({ items: [] })),
    titleSimilar: (tconst, limit = 24) =>
      get("/api/titles/" + enc(tconst) + "/similar" + queryString({ limit }), () => ({ items: [] })),
    movieCollectionTitles: (entityId, limit = 100) =>
      get("/api/entities/" + enc(entityId) + "/franchise-titles" + queryString({ limit }), () => ({
        items: [],
      })),
    genreCards: async () => member("cards")(await get("/api/music/genre-cards", null)),
    async prewarm(entityId) {
      try {
        return await send("POST", "/api/playback/prewarm/" + enc(entityId));
      } catch {
        return null;
      }
    },
    isLocalServer,
    artistDiscography: (name, limit = 500) =>
      get("/api/artists/" + enc(name) + "/discography" + queryString({ limit }), () => ({ items: [] })),
    labelRoster: (name, limit = 500) =>
      get("/api/labels/" + enc(name) + "/roster" + queryString({ limit }), () => ({ items: [] })),
    browse: (kind, name, limit = 500) =>
      get("/api/browse/" + enc(kind) + "/" + enc(name) + queryString({ limit }), () => ({ items: [] })),
    favorites: () => get("/api/favorites", () => ({ items: [], ids: [] })),
    addFavorite: (id) => send("POST", "/api/favorites/" + enc(id)),
    removeFavorite: (id) => send("DELETE", "/api/favorites/" + enc(id)),
    home: (session = "") => get("/api/home" + queryString({ session })),
    continueWatching: async (limit = 12) =>
      member("items")(await get("/api/continue" + queryString({ limit }), null)),
    dailyMixes: (count = 6, limit = 25) =>
      get("/api/mixes" + queryString({ count, limit }), () => ({ mixes: [] })),
    mixHistory: (historyWindow = "7d", limit = 12) =>
      get("/api/mixes/history" + queryString({ window: historyWindow, limit }), () => ({ items: [] })),
    modeNav: (id) => get("/api/mode/" + enc(id) + "/nav"),
    search,
    playlists: () => get("/api/collections", () => []),
    playlist: (id) => get("/api/collections/" + enc(id)),
    createPlaylist: (body) => send("POST", "/api/collections", body),
    listenLater: () => get("/api/listen-later"),
    addToListenLater: (entityId) => send("POST", "/api/listen-later/" + enc(entityId)),
    addToPlaylist: (playlistId, entityId) =>
      send("POST", "/api/collections/" + enc(playlistId) + "/items", { entityId }),
    removeFromPlaylist: (playlistId, entityId) =>
      send("DELETE", "/api/collections/" + enc(playlistId) + "/items/" + enc(entityId)),
    progress: (id) => get("/api/progress/" + enc(id)),
    recentProgress: async () => member("items")(await get("/api/progress", null)),
    putProgress: async (id, body, keepalive = false) =>
      (
        await request("/api/progress/" + enc(id), {
          ...json("PUT", body),
          ...(keepalive ? { keepalive: true } : {}),
        })
      ).value,
    deleteProgress: (id) => send("DELETE", "/api/progress/" + enc(id)),
    recordPlayEvent: (id, body) => send("POST", "/api/play-events/" + enc(id), body || {}),
    videoTracks: (id, fileId) =>
      get("/api/video/" + enc(id) + "/tracks" + queryString({ fileId }), () => ({
        audio: [],
        subtitles: [],
      })),
    agentSemantic: offeredOr("agent", (body) => send("POST", "/api/agent/semantic", body || {}, () => ({ results: [] })), () => ({ results: [] })),
    agentAsk: offeredOr("agent", (body) => send("POST", "/api/ask", body || {}, () => ({ results: [] })), () => ({ results: [] })),
    agentSimilar: offeredOr("agent", (body) => send("POST", "/api/agent/similar", body || {}, () => ({ results: [] })), () => ({ results: [] })),
    agentPlan: offeredOr("agent", (body) => send("POST", "/api/agent/plan", body || {}), null),
    agentPlaylist: offeredOr("agent", (body) => send("POST", "/api/agent/playlist", body || {}, () => ({ ids: [] })), () => ({ ids: [] })),
    agentFacets: offeredOr("agent", (facet, opts = {}) => {
      const parts = ["facet=" + enc(facet)];
      if (opts.mode) parts.push("mode=" + enc(opts.mode));
      if (opts.limit) parts.push("limit=" + enc(opts.limit));
      for (const f of opts.filters || []) parts.push("filter=" + enc(JSON.stringify(f)));
      return get("/api/agent/facets?" + parts.join("&"), () => ({ facet, buckets: [] }));
    }, (facet) => ({ facet, buckets: [] })),
    agentFeatures: offeredOr("agent", (id) => get("/api/agent/features/" + enc(id), () => ({ features: {} })), () => ({ features: {} })),
    agentAudioFeatures: offeredOr("agent", (id, opts) =>
      get("/api/agent/features/" + enc(id) + "?summary=audio", () => ({ features: {} }), opts), () => ({ features: {} })),
    unmatched: (libraryId, limit = 200) =>
      get(
        (libraryId ? "/api/libraries/" + enc(libraryId) + "/unmatched" : "/api/unmatched") +
          queryString({ limit }),
      ),
    assignUnmatched: (fileId, body) =>
      send("POST", "/api/unmatched/" + enc(fileId) + "/assign", body || {}),
    deleteBrokenUnmatched: (fileIds) => send("POST", "/api/unmatched/delete-broken", { fileIds }),
    homeRails: (limit = 18, all = false, mode = "") =>
      get("/api/home/rails" + queryString({ limit, all: all ? 1 : "", mode })),
    recentArtists: () => get("/api/home/recent-artists"),
    recommendedArtists: () => get("/api/home/recommended-artists"),
    listeningStats: (days = 7) => get("/api/home/listening" + queryString({ days })),
    entityWaveform: (id, opts) => get("/api/entities/" + enc(id) + "/waveform", undefined, opts),
    stations: () => get("/api/stations"),
    stationQueue: (id) => get("/api/stations/" + enc(id) + "/queue"),
    settings: () => get("/api/settings"),
    updateSettings: (body) => send("PUT", "/api/settings", body),
    groupAlternateVersions: (members) =>
      send("POST", "/api/version-sets/group", { members: Array.isArray(members) ? members : [] }),
    removeAlternateVersion: (setId, memberId) =>
      send("DELETE", "/api/version-sets/" + enc(setId) + "/members/" + enc(memberId)),
    makePrimaryVersion: (setId, memberId) =>
      send("PUT", "/api/version-sets/" + enc(setId) + "/primary", { memberId }),
    metadataMaintenance: () => get("/api/metadata-maintenance"),
    runMetadataMaintenance: (ignoreAge = true) =>
      send("POST", "/api/metadata-maintenance", { ignoreAge: !!ignoreAge }),
    plugins: () => get("/api/plugins"),
    rescanPlugins: () => send("POST", "/api/plugins/rescan"),
    enablePlugin: (id) => send("POST", "/api/plugins/" + enc(id) + "/enable"),
    disablePlugin: (id) => send("POST", "/api/plugins/" + enc(id) + "/disable"),
    adminActivity: () => get("/api/admin/activity"),
    healthReport: () => get("/api/health-report"),
    runHealthReport: (depth = "standard") =>
      send("POST", "/api/health-report", { depth, upload: true, trigger: "manual" }),
    remoteAccess: () => get("/api/remote-access"),
    setRemoteAccess: (enabled) => send("PUT", "/api/remote-access", { enabled: !!enabled }),
    accessAudit: (limit = 100) => get("/api/access/audit" + queryString({ limit })),
    steamFriends: offeredOr("steamFriends", async () => member("friends")(await get("/api/account/steam/friends", null)), () => []),
    smbShares: async () => member("shares")(await get("/api/smb/shares", null)),
    addSMBShare: (body) => send("POST", "/api/smb/shares", body),
    deleteSMBShare: (host, share) =>
      send("DELETE", "/api/smb/shares?host=" + enc(host) + "&share=" + enc(share ?? "")),
    smbBrowse: (uri) => get("/api/smb/browse?uri=" + enc(uri)),
    fsBrowse: (path) => get("/api/fs/browse?path=" + enc(path ?? "")),
    profiles: () => get("/api/profiles"),
    createProfile: (body) => send("POST", "/api/profiles", body),
    deleteProfile: (id) => send("DELETE", "/api/profiles/" + enc(id)),
    async activateProfile(id, pin) {
      const answer = await send("POST", "/api/profiles/" + enc(id) + "/activate", { pin: pin ?? "" });
      await clearApiCache();
      return answer;
    },
    sharing: () => get("/api/sharing"),
    updateUser: (id, body) => send("PATCH", "/api/users/" + enc(id), body || {}),
    deleteUser: (id) => send("DELETE", "/api/users/" + enc(id)),
    replaceUserGrants: (id, grants) =>
      send("PUT", "/api/users/" + enc(id) + "/grants", { grants: Array.isArray(grants) ? grants : [] }),
    addUserIdentity: (id, body) => send("POST", "/api/users/" + enc(id) + "/identities", body || {}),
    deleteUserIdentity: (id, bindingId) =>
      send("DELETE", "/api/users/" + enc(id) + "/identities/" + enc(bindingId)),
    createInvitation: (body) => send("POST", "/api/invitations", body || {}),
    revokeInvitation: (id) => send("POST", "/api/invitations/" + enc(id) + "/revoke"),
    claimInvitation: (claim, displayName) =>
      send("POST", "/api/invitations/claim", { claim, displayName: displayName ?? "" }),
    importStatus: () => get("/api/import/status"),
    validatePlexImport: (body) => send("POST", "/api/import/plex/validate", body || {}),
    previewPlexImport: (body) => send("POST", "/api/import/plex/preview", body || {}),
    validateRoonImport: (body) => send("POST", "/api/import/roon/validate", body || {}),
    previewRoonImport: (body) => send("POST", "/api/import/roon/preview", body || {}),
    confirmImportLibraries: (libraries) =>
      send("POST", "/api/import/libraries/confirm", {
        libraries: Array.isArray(libraries) ? libraries : [],
      }),
    applyImport: (runId) => send("POST", "/api/import/apply", { runId }),
    resumeImport: (runId) => send("POST", "/api/import/resume", { runId }),
    session: () => get("/api/session"),
    async rotateSession() {
      const answer = await send("POST", "/api/session/rotate");
      if (answer && answer.token) setToken(answer.token);
      return answer;
    },
    pairClaim: (code) => send("POST", "/api/pair/claim", { code }),
  };

  return {
    normalizeServerBaseURL,
    getServerBaseURL,
    hasConfiguredServer,
    isRemoteServer,
    setServerBaseURL,
    getKnownServers,
    forgetServer,
    consumeServerConnectionParams,
    getToken,
    setToken,
    clearToken,
    forgetOwnOriginTokens,
    onUnauthorized,
    setLocalSearchProvider,
    clearApiCache,
    apiURL,
    webSocketURL,
    streamURL,
    playbackURL,
    videoSubtitleURL,
    artworkURL,
    artworkThumbURL,
    artworkCandidateURL,
    faviconURL,
    clientEventKey,
    api,
  };
}

const client = createApiClient();

export const {
  getServerBaseURL,
  hasConfiguredServer,
  isRemoteServer,
  setServerBaseURL,
  getKnownServers,
  forgetServer,
  consumeServerConnectionParams,
  getToken,
  setToken,
  clearToken,
  forgetOwnOriginTokens,
  onUnauthorized,
  setLocalSearchProvider,
  clearApiCache,
  apiURL,
  webSocketURL,
  streamURL,
  playbackURL,
  videoSubtitleURL,
  artworkURL,
  artworkThumbURL,
  artworkCandidateURL,
  faviconURL,
} = client;
export const api = client.api;
