// The entity store: an in-memory index of the whole catalogue, filled from
// the server's snapshot (GET /api/hydrate) and kept per server in IndexedDB
// so the next visit (or an offline one) starts from it, with the richer rows
// of entity details laid over it. It also holds the optimistic copies of
// favourites, playlists, listen later and playback progress.
//
// Server, storage, waiting and yielding are functions given at construction
// so that the store runs under node with fakes; the defaults use the page.

import { api as defaultApi, getServerBaseURL } from "./api.js";
import { episodeOrSeasonName } from "./item-presentation.js";

export const DETAIL_CACHE_SIZE = 50;
export const OVERLAY_LIMIT = 50;
export const POLL_INTERVAL_MS = 1500;
export const SEED_CHUNK = 1000;
export const DB_NAME = "quorvex.entityStore";
const DB_STORE = "snapshots";
const KEY_GENERATION = "c1|";

const NAME_LIKE = new Set([
  "artist", "actor", "director", "writer", "author", "narrator", "host", "person", "composer",
  "genre", "label", "studio", "network", "publisher", "developer", "platform",
]);

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const absent = (v) => v === undefined || v === null || v === "";
const collapse = (v) => String(v).replace(/\s+/g, " ").trim();

function firstNonEmpty(...values) {
  for (const v of values) {
    if (v === undefined || v === null) continue;
    const s = collapse(v);
    if (s) return s;
  }
  return "";
}

const lastPart = (type) => {
  const parts = String(type || "").split(".");
  return parts[parts.length - 1];
};

// --- server identity and the cache key ---

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]", "::1"]);

export function snapshotCacheKey(identity) {
  const id = String(identity || "") || "local";
  try {
    const u = new URL(id);
    if (LOOPBACK.has(u.hostname)) return KEY_GENERATION + u.hostname.replace(/^\[|\]$/g, "");
    return KEY_GENERATION + u.origin;
  } catch {
    return KEY_GENERATION + id;
  }
}

function serverIdentity() {
  const base = getServerBaseURL();
  if (base) return base;
  try {
    const origin = globalThis.location && globalThis.location.origin;
    if (origin && origin !== "null") return origin;
  } catch {
    /* no page */
  }
  return "local";
}

// --- normalisation ---

export function normalizeEntity(item, index) {
  const src = item || {};
  const e = { ...src };
  delete e.focus;
  const type = String(src.type || "");
  const attrs = isObject(src.attrs) ? { ...src.attrs } : {};
  // An episode's or a season's own name, not its catalogue name ("<Show>
  // S01E02"), stands in for a missing title.
  const title =
    episodeOrSeasonName({ type, attrs }) ||
    firstNonEmpty(src.title, attrs.title, attrs.name, src.canonicalName, src.sortName, src.id) ||
    "Untitled";
  if (absent(attrs.title)) attrs.title = title;
  if (absent(attrs.name) && NAME_LIKE.has(lastPart(type))) attrs.name = title;
  if (!absent(src.year) && Number(src.year) !== 0) attrs.year = src.year;
  if (!absent(src.durationSec) && Number(src.durationSec) !== 0) {
    attrs.durationSec = src.durationSec;
    attrs.duration_sec = src.durationSec;
  }
  if (attrs.hasLibraryContent === undefined) attrs.hasLibraryContent = true;
  const focus = isObject(src.focus) ? src.focus : null;
  if (focus) {
    // The server writes null for a short member it has no value for.
    const has = (k) => focus[k] !== undefined && focus[k] !== null;
    if (has("g") && absent(attrs.genres)) attrs.genres = focus.g;
    if (has("l") && absent(attrs.labels)) attrs.labels = focus.l;
    if (has("x") && absent(attrs.ext)) attrs.ext = focus.x;
    if (has("b") || has("k") || has("u")) {
      const af = isObject(attrs.audioFeatures) ? { ...attrs.audioFeatures } : {};
      if (has("b")) af.bpm = focus.b;
      if (has("k")) af.camelot = focus.k;
      if (has("u")) af.loudness_lufs = focus.u;
      attrs.audioFeatures = af;
    }
  }
  e.id = String(src.id ?? "");
  e.type = type;
  e.modeId = src.modeId || type.split(".")[0];
  e.canonicalName = src.canonicalName || title;
  e.sortName = src.sortName || title;
  e.attrs = attrs;
  const parents = Array.isArray(src.parentIds) ? src.parentIds : absent(src.parent) ? [] : [src.parent];
  e.parentIds = parents.map((p) => (p === null || p === undefined ? "" : String(p))).filter(Boolean);
  e.hasArt = !!(src.hasArt || src.art);
  if (src._storeIndex !== undefined) e._storeIndex = src._storeIndex;
  else if (index !== undefined) e._storeIndex = index;
  return e;
}

export function displayTitle(e) {
  if (!e) return "";
  return firstNonEmpty(e.attrs && e.attrs.title, e.title, e.attrs && e.attrs.name, e.canonicalName, e.sortName, e.id);
}

// --- merging ---

function unite(a, b) {
  const out = [];
  for (const id of [...(a || []), ...(b || [])]) if (!out.includes(id)) out.push(id);
  return out;
}

// Detail over detail, or detail over an entity of an uncovered type.
export function mergeEntities(earlier, later) {
  if (!earlier) return later;
  if (!later) return earlier;
  return {
    ...earlier,
    ...later,
    attrs: { ...(earlier.attrs || {}), ...(later.attrs || {}) },
    parentIds: unite(earlier.parentIds, later.parentIds),
    hasArt: !!(earlier.hasArt || later.hasArt),
  };
}

function ownedAttributes(type) {
  const owned = ["title", "year", "durationSec", "duration_sec", "hasLibraryContent"];
  if (NAME_LIKE.has(lastPart(type))) owned.push("name");
  if (type === "music.track") owned.push("artist", "artistId", "album", "albumId");
  if (type === "music.album") owned.push("artist", "artistId");
  return owned;
}

// A detail row over a snapshot entity of a covered type: identity, names,
// parents and the compact attributes stay the snapshot's.
export function snapshotDetailMerge(snapshot, detail) {
  const owned = ownedAttributes(snapshot.type);
  const attrs = { ...(detail.attrs || {}) };
  for (const k of owned) delete attrs[k];
  for (const k of owned) if (snapshot.attrs && snapshot.attrs[k] !== undefined) attrs[k] = snapshot.attrs[k];
  const out = { ...detail, attrs };
  for (const k of ["id", "type", "modeId", "title", "canonicalName", "sortName", "parentIds", "hasArt"]) {
    if (snapshot[k] !== undefined) out[k] = snapshot[k];
    else delete out[k];
  }
  for (const k of ["year", "durationSec", "_storeIndex"]) if (snapshot[k] !== undefined) out[k] = snapshot[k];
  for (const k of ["description", "createdAt", "updatedAt"]) {
    if (detail[k] !== undefined) out[k] = detail[k];
    else if (snapshot[k] !== undefined) out[k] = snapshot[k];
  }
  return out;
}

// Fills missing album, artist, show and series names from the parents, for
// the entities of list from index from up to to.
function completeParents(list, byId, from = 0, to = list.length) {
  const parentOf = (e, type) => {
    for (const pid of e.parentIds || []) {
      const p = byId.get(pid);
      if (p && p.type === type) return p;
    }
    return null;
  };
  const fill = (e, idKey, nameKey, parent) => {
    if (!parent) return;
    if (absent(e.attrs[idKey]) && idKey) e.attrs[idKey] = parent.id;
    if (absent(e.attrs[nameKey])) e.attrs[nameKey] = displayTitle(parent);
  };
  for (let i = from; i < to; i++) {
    const e = list[i];
    if (!e.parentIds || !e.parentIds.length) continue;
    if (!e.attrs) e.attrs = {};
    switch (e.type) {
      case "music.track":
        fill(e, "albumId", "album", parentOf(e, "music.album"));
        fill(e, "artistId", "artist", parentOf(e, "music.artist"));
        break;
      case "music.album":
        fill(e, "artistId", "artist", parentOf(e, "music.artist"));
        break;
      case "tv.episode":
      case "tv.season":
        fill(e, "showId", "show", parentOf(e, "tv.show"));
        break;
      case "comics.issue": {
        const p = parentOf(e, "comics.series");
        if (p && absent(e.attrs.series)) e.attrs.series = displayTitle(p);
        break;
      }
      default:
    }
  }
}

// --- ordering and text ---

const sortKeys = new WeakMap();
function sortKey(e) {
  let k = sortKeys.get(e);
  if (k === undefined) {
    const a = e.attrs || {};
    k = firstNonEmpty(e.sortName, a.title, a.name, e.canonicalName).replace(/[A-Z]/g, (c) => c.toLowerCase());
    sortKeys.set(e, k);
  }
  return k;
}
const codeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The order of every list; the same collation as the server's default
// entity lists (sort name with A to Z folded, then id, by code units).
export function compareEntities(a, b, sort = "default") {
  if (sort === "recent" || sort === "home") {
    const d = (Number(a._storeIndex) || 0) - (Number(b._storeIndex) || 0);
    if (d) return d;
  } else if (sort === "year-desc") {
    const d = (Number(b.attrs && b.attrs.year) || 0) - (Number(a.attrs && a.attrs.year) || 0);
    if (d) return d;
  }
  return codeUnits(sortKey(a), sortKey(b)) || codeUnits(String(a.id), String(b.id));
}

// compareEntities over a whole list, with each sort key computed once.
export function sortEntities(list, sort = "default") {
  const keyed = list.map((e) => ({
    e,
    first: sort === "recent" || sort === "home" ? Number(e._storeIndex) || 0 : sort === "year-desc" ? -(Number(e.attrs && e.attrs.year) || 0) : 0,
    key: sortKey(e),
    id: String(e.id),
  }));
  keyed.sort((a, b) => a.first - b.first || codeUnits(a.key, b.key) || codeUnits(a.id, b.id));
  return keyed.map((k) => k.e);
}

export function normalizeSearchText(value) {
  return String(value ?? "")
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, " ")
    .trim();
}

function isSubsequence(term, hay) {
  let i = 0;
  for (let j = 0; j < hay.length && i < term.length; j++) if (hay[j] === term[i]) i++;
  return i === term.length;
}

const searchTexts = new WeakMap();
function searchTextsOf(e) {
  let t = searchTexts.get(e);
  if (!t) {
    const title = normalizeSearchText(displayTitle(e));
    const sort = normalizeSearchText(e.sortName || "");
    t = { title, sort, hay: (title + " " + sort).trim() };
    searchTexts.set(e, t);
  }
  return t;
}

export function searchScore(e, query, terms) {
  const { title, sort, hay } = searchTextsOf(e);
  if (!hay) return 0;
  if (title === query || sort === query) return 1000;
  if (title.startsWith(query) || sort.startsWith(query)) {
    const len = sort ? Math.min(title.length, sort.length) : title.length;
    return 850 - len / 100;
  }
  const at = hay.indexOf(query);
  if (at >= 0) return 650 - at;
  let score = 0;
  for (const t of terms) {
    if (hay.includes(t)) score += 120;
    else if (isSubsequence(t, hay)) score += 25;
    else return 0;
  }
  return score;
}

const BROWSE_ATTRS = {
  genre: ["genre", "genres", "albumGenres", "artistGenres"],
  label: ["label", "labels", "publisher", "recordLabel", "recordLabels"],
  studio: ["studio", "studios"],
  network: ["network", "networks"],
  place: ["place", "birthplace", "location"],
};

function flatTexts(value, out = []) {
  if (Array.isArray(value)) for (const v of value) flatTexts(v, out);
  else if (value !== undefined && value !== null && !isObject(value)) out.push(String(value));
  else if (isObject(value) && (value.name || value.title)) out.push(String(value.name || value.title));
  return out;
}

// --- IndexedDB ---

function openDB() {
  return new Promise((resolve, reject) => {
    const idb = globalThis.indexedDB;
    if (!idb) {
      reject(new Error("IndexedDB unavailable"));
      return;
    }
    let req;
    try {
      req = idb.open(DB_NAME, 1);
    } catch {
      reject(new Error("IndexedDB open failed"));
      return;
    }
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(DB_STORE)) db.createObjectStore(DB_STORE, { keyPath: "key" });
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(new Error("IndexedDB open failed"));
  });
}

// The snapshot's items are kept in records of CACHE_CHUNK items beside the
// snapshot's own record (which then holds their number as `chunks`), all
// written in one transaction: the browser copies each record into and out
// of storage in one go on the page's thread, and a single record of a few
// hundred thousand items would block the page for a second or more.
export const CACHE_CHUNK = 2500;
const chunkKey = (key, i) => `${key}|items|${i}`;
const chunkRange = (key) => globalThis.IDBKeyRange.bound(`${key}|items|`, `${key}|items|\uffff`);

// Reads the record of key together with its item chunks: the chunks that
// wanted(chunks, chunkTypes) lists, one per task, each asked for when the
// previous has come (so that another read gets its turn in between), each
// chunk's items passed through keep. A record written as one piece has its
// items passed through keep as well.
async function readRecord(key, wanted, keep = (items) => items) {
  let db;
  try {
    db = await openDB();
  } catch {
    return null;
  }
  return new Promise((resolve) => {
    try {
      const tx = db.transaction(DB_STORE, "readonly");
      const store = tx.objectStore(DB_STORE);
      const req = store.get(key);
      req.onsuccess = () => {
        const head = req.result || null;
        if (!head) {
          resolve(null);
          return;
        }
        const { chunks, chunkTypes, items: whole, ...record } = head;
        if (Array.isArray(whole)) {
          resolve({ ...record, items: keep(whole) });
          return;
        }
        const list = Number.isInteger(chunks) && chunks >= 0 ? wanted(chunks, chunkTypes) : null;
        if (!list) {
          resolve(null);
          return;
        }
        const items = [];
        const next = (at) => {
          if (at >= list.length) {
            resolve({ ...record, items });
            return;
          }
          const r = store.get(chunkKey(key, list[at]));
          r.onsuccess = () => {
            const part = r.result && r.result.items;
            if (!Array.isArray(part)) {
              resolve(null); // an incomplete record counts as none
              return;
            }
            const kept = keep(part);
            for (let j = 0; j < kept.length; j++) items.push(kept[j]);
            next(at + 1);
          };
        };
        next(0);
      };
      req.onerror = () => resolve(null); // IndexedDB read failed
      tx.oncomplete = () => db.close();
      tx.onabort = () => {
        db.close();
        resolve(null);
      };
    } catch {
      db.close();
      resolve(null);
    }
  });
}

export function idbRead(key) {
  return readRecord(key, (chunks) => Array.from({ length: chunks }, (_, i) => i));
}

// The items of one type from the cached record, reading only the chunks
// that hold that type: {version, count, types, items} or null.
export function idbReadType(key, type) {
  return readRecord(
    key,
    (chunks, chunkTypes) => {
      if (!Array.isArray(chunkTypes) || chunkTypes.length !== chunks) return null;
      const wanted = [];
      chunkTypes.forEach((types, i) => {
        if (Array.isArray(types) && types.includes(type)) wanted.push(i);
      });
      return wanted;
    },
    (items) => items.filter((item) => item && item.type === type),
  );
}

export async function idbWrite(record) {
  let db;
  try {
    db = await openDB();
  } catch {
    return false;
  }
  return new Promise((resolve) => {
    try {
      const tx = db.transaction(DB_STORE, "readwrite");
      const store = tx.objectStore(DB_STORE);
      const { items: all, ...head } = record;
      const items = Array.isArray(all) ? all : [];
      const chunks = Math.ceil(items.length / CACHE_CHUNK);
      const chunkTypes = [];
      for (let i = 0; i < chunks; i++) {
        const seen = new Set();
        for (let j = i * CACHE_CHUNK; j < Math.min(items.length, (i + 1) * CACHE_CHUNK); j++) seen.add(items[j] && items[j].type);
        chunkTypes.push([...seen]);
      }
      store.delete(chunkRange(record.key));
      store.put({ ...head, chunks, chunkTypes });
      // One chunk per task: the next is put when the previous has landed.
      const putChunk = (i) => {
        if (i >= chunks) return;
        const req = store.put({ key: chunkKey(record.key, i), items: items.slice(i * CACHE_CHUNK, (i + 1) * CACHE_CHUNK) });
        req.onsuccess = () => putChunk(i + 1);
      };
      putChunk(0);
      tx.oncomplete = () => {
        db.close();
        resolve(true);
      };
      tx.onerror = () => resolve(false); // IndexedDB write failed
      tx.onabort = () => {
        db.close();
        resolve(false); // IndexedDB write aborted
      };
    } catch {
      db.close();
      resolve(false);
    }
  });
}

// One task hop through a message channel: unlike timers it is not
// throttled in hidden pages.
export function channelYield() {
  if (typeof MessageChannel === "function") {
    return new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        ch.port1.close();
        resolve();
      };
      ch.port2.postMessage(0);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function emptyIndexes() {
  return { byId: new Map(), position: new Map(), typeIndex: new Map(), modeIndex: new Map(), parentIndex: new Map() };
}

function addIdentity(idx, list, from, to) {
  for (let i = from; i < to; i++) {
    idx.byId.set(list[i].id, list[i]);
    idx.position.set(list[i].id, i);
  }
}

function pushTo(map, key, e) {
  let l = map.get(key);
  if (!l) map.set(key, (l = []));
  l.push(e);
}

function addToIndexes(idx, list, from, to) {
  for (let i = from; i < to; i++) {
    const e = list[i];
    pushTo(idx.typeIndex, e.type, e);
    pushTo(idx.modeIndex, e.modeId || String(e.type).split(".")[0], e);
    for (const p of e.parentIds || []) pushTo(idx.parentIndex, p, e);
  }
}

const withTotal = (list, total) => {
  Object.defineProperty(list, "total", { value: total, enumerable: false, writable: true });
  return list;
};

// --- the store ---

export class EntityStore {
  constructor(opts = {}) {
    this.api = opts.api || defaultApi;
    this.fetchSnapshot = opts.hydrate || ((since) => this.api.hydrate(since));
    this.fetchDetail = opts.entity || ((id) => this.api.entity(id));
    this.readCache = opts.readCache || idbRead;
    // The cached items of one type alone; without it they are picked from
    // the record that readCache gives.
    this.readCacheType = opts.readCacheType || (opts.readCache ? null : idbReadType);
    this.writeCache = opts.writeCache || idbWrite;
    this.wait = opts.wait || ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.yieldChunk = opts.yieldChunk || channelYield;
    this.now = opts.now || (() => Date.now());
    this.cacheKey = opts.cacheKey || (() => snapshotCacheKey(serverIdentity()));

    // snapshot
    this.version = "";
    this.count = 0;
    this.types = new Set();
    this.items = [];
    this.byId = new Map();
    this.position = new Map();
    this.typeIndex = new Map();
    this.modeIndex = new Map();
    this.parentIndex = new Map();
    this.snapshotIds = new Set();
    // flags
    this.started = false;
    this.hydrated = false;
    this.snapshotLoaded = false;
    this.cacheLoaded = false;
    this.cachedRecord = null; // the cached record's read, while it is being seeded
    this.pending = false;
    this.lastError = null;
    this.failing = false;
    this.bootPromise = null;
    // details
    this.detailCache = new Map();
    this.inflight = new Map();
    this.overlays = new Map();
    this.bases = new Map();
    this.overlayRevision = 0;
    // user state
    this.favoritesKnown = false;
    this.favoriteIds = new Set();
    this.favoriteEntities = new Map();
    this.favoriteTokens = new Map();
    this.playlistsKnown = false;
    this.collections = new Map();
    this.playlistEntities = new Map();
    this.presence = new Map();
    this.playlistTokens = new Map();
    this.progress = new Map();
    this.progressTokens = new Map();
    this.subscribers = new Set();
    this.tokenCounter = 0;

    // Every progress report of the client passes through the optimistic
    // copy, whoever sends it.
    if (this.api && typeof this.api.putProgress === "function" && !this.api.putProgress.__storeWrapped) {
      const unwrapped = this.api.putProgress;
      const wrapped = (id, body, keepalive = false) =>
        this.putProgressOptimistic(id, body, keepalive, () => unwrapped(id, body, keepalive));
      wrapped.__storeWrapped = true;
      this.api.putProgress = wrapped;
    }
  }

  // --- events ---
  subscribe(fn) {
    if (typeof fn !== "function") return () => {};
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
  emit(reason) {
    for (const fn of [...this.subscribers]) {
      try {
        fn({ reason, store: this });
      } catch {
        /* a subscriber's failure is its own */
      }
    }
  }

  // --- life ---
  start() {
    if (this.hydrated) return Promise.resolve(true);
    if (this.bootPromise) return this.bootPromise;
    this.started = true;
    this.bootPromise = this.boot().finally(() => {
      this.bootPromise = null;
    });
    return this.bootPromise;
  }

  // Reads the snapshot again after the catalogue changed behind the page
  // (a scan and its import ended): the server answers "unchanged" for the
  // version the store holds, or the newer snapshot. Nothing happens before
  // the store was started.
  revalidate() {
    if (!this.started) return Promise.resolve(false);
    this.hydrated = false;
    return this.start();
  }

  async boot() {
    if (!this.cacheLoaded) {
      this.cacheLoaded = true;
      this.cachedRecord = (async () => {
        try {
          const record = await this.readCache(this.cacheKey());
          return record && Array.isArray(record.types) && Array.isArray(record.items) ? record : null;
        } catch {
          return null;
        }
      })();
      const record = await this.cachedRecord;
      if (record && !this.snapshotLoaded) {
        await this.seed(record, false);
        this.emit("cache");
      }
      this.cachedRecord = null;
    }
    while (this.started && !this.hydrated) {
      const ready = await this.refresh();
      if (ready) break;
      await this.wait(POLL_INTERVAL_MS);
    }
    return this.hydrated;
  }

  ready({ timeout } = {}) {
    if (this.snapshotLoaded) return Promise.resolve(true);
    return new Promise((resolve) => {
      let done = false;
      let timer = null;
      let unsubscribe = () => {};
      const finish = (value) => {
        if (done) return;
        done = true;
        unsubscribe();
        if (timer) clearTimeout(timer);
        resolve(value);
      };
      unsubscribe = this.subscribe(() => {
        if (this.snapshotLoaded) finish(true);
      });
      if (timeout > 0) timer = setTimeout(() => finish(this.snapshotLoaded), timeout);
      this.start().then(
        () => {
          if (this.snapshotLoaded) finish(true);
        },
        () => finish(this.snapshotLoaded),
      );
    });
  }

  isReady() {
    return this.snapshotLoaded;
  }
  hasSnapshot() {
    return this.snapshotLoaded;
  }
  isHydrated() {
    return this.hydrated;
  }
  hasIndex() {
    return this.byId.size > 0;
  }
  hasType(type) {
    return this.snapshotLoaded && this.types.has(type);
  }

  // One snapshot request; resolves the ready flag.
  async refresh() {
    let answer;
    try {
      answer = await this.fetchSnapshot(this.version || "");
    } catch (err) {
      this.hydrated = false;
      this.pending = true;
      this.lastError = err;
      if (!this.failing) {
        this.failing = true;
        this.emit("error");
      }
      return false;
    }
    this.failing = false;
    const hasItems = answer && Array.isArray(answer.items);
    const version = (answer && answer.version) || "";
    let ready;
    if (!hasItems || !version) ready = false;
    else if ("ready" in answer || "Ready" in answer) ready = (answer.ready ?? answer.Ready) === true;
    else ready = !version.includes("-partial-");
    const items = hasItems ? answer.items : [];
    const answerCount = Number(answer && answer.count) || 0;
    const wasPending = this.pending;
    const wasHydrated = this.hydrated;

    if (!ready && items.length === 0) {
      const count = Math.max(this.count, answerCount);
      const changed = count !== this.count;
      this.count = count;
      this.hydrated = false;
      this.lastError = null;
      this.pending = true;
      if (!wasPending || wasHydrated || changed) this.emit("hydrate-partial");
      return false;
    }
    if (version === this.version && (!ready || items.length === 0)) {
      const changed = answerCount !== this.count;
      this.count = answerCount;
      this.hydrated = ready;
      this.lastError = null;
      this.pending = !ready;
      if (ready) this.emit("hydrate");
      else if (!wasPending || wasHydrated || changed) this.emit("hydrate-partial");
      return ready;
    }
    await this.seed(answer, ready);
    if (ready) {
      try {
        await this.writeCache({
          key: this.cacheKey(),
          version: answer.version,
          count: answerCount || items.length,
          types: Array.isArray(answer.types) ? answer.types : [],
          items: answer.items,
          updatedAt: this.now(),
        });
      } catch {
        /* the cache is a convenience */
      }
    }
    this.lastError = null;
    this.pending = !ready;
    this.emit(ready ? "hydrate" : "hydrate-partial");
    return ready;
  }

  // Seeds a snapshot answer (or a cached record) in chunks.
  async seed(answer, hydrated) {
    const nextVersion = answer.version || this.version;
    const invalidate = !!this.version && this.version !== nextVersion;
    const rememberedOverlays = invalidate ? new Map(this.overlays) : null;
    const rememberedDetails = invalidate ? [...this.detailCache.keys()] : null;
    const raw = Array.isArray(answer.items) ? answer.items : [];
    const normalized = new Array(raw.length);
    const ids = new Set();
    for (let i = 0; i < raw.length; i++) {
      normalized[i] = normalizeEntity(raw[i], i);
      ids.add(normalized[i].id);
      if ((i + 1) % SEED_CHUNK === 0) await this.yieldChunk();
    }
    const types = Array.isArray(answer.types) ? new Set(answer.types) : this.types;
    if (invalidate) {
      // What the new snapshot no longer holds: ids of the old one that it
      // lacks (detail-only rows were never in a snapshot).
      const dropped = (id) => this.snapshotIds.has(id) && !ids.has(id);
      for (const [id, overlay] of rememberedOverlays) {
        if (dropped(id) && this.overlays.get(id) === overlay) {
          this.overlays.delete(id);
          this.bases.delete(id);
        }
      }
      for (const id of rememberedDetails) if (dropped(id)) this.detailCache.delete(id);
      this.overlayRevision++;
    }
    let built;
    for (;;) {
      const revision = this.overlayRevision;
      built = await this.build(normalized, ids, types);
      if (revision === this.overlayRevision) break;
    }
    this.version = nextVersion;
    this.count = Number(answer.count) || normalized.length;
    this.installIndex(built);
    this.snapshotIds = ids;
    this.bases = built.bases;
    if (Array.isArray(answer.types)) {
      this.types = types;
      this.snapshotLoaded = true;
    }
    this.hydrated = !!hydrated;
  }

  async build(normalized, ids, types) {
    const list = [];
    const bases = new Map();
    for (let i = 0; i < normalized.length; i++) {
      const s = normalized[i];
      const overlay = this.overlays.get(s.id);
      if (overlay) {
        // A fresh copy: parent completion must not touch the base.
        const base = { ...s, attrs: { ...s.attrs } };
        bases.set(s.id, base);
        list.push(types.has(s.type) ? snapshotDetailMerge(base, overlay) : mergeEntities(base, overlay));
      } else {
        list.push(s);
      }
      if ((i + 1) % SEED_CHUNK === 0) await this.yieldChunk();
    }
    for (const [id, overlay] of this.overlays) {
      if (!ids.has(id) && !types.has(overlay.type)) list.push(overlay);
    }
    return { list, bases, ...(await this.indexes(list)) };
  }

  async indexes(list) {
    const idx = emptyIndexes();
    for (let i = 0; i < list.length; i += SEED_CHUNK) {
      addIdentity(idx, list, i, Math.min(list.length, i + SEED_CHUNK));
      await this.yieldChunk();
    }
    for (let i = 0; i < list.length; i += SEED_CHUNK) {
      completeParents(list, idx.byId, i, Math.min(list.length, i + SEED_CHUNK));
      await this.yieldChunk();
    }
    for (let i = 0; i < list.length; i += SEED_CHUNK) {
      addToIndexes(idx, list, i, Math.min(list.length, i + SEED_CHUNK));
      if (i + SEED_CHUNK < list.length) await this.yieldChunk();
    }
    return idx;
  }

  installIndex(built) {
    this.items = built.list;
    this.byId = built.byId;
    this.position = built.position;
    this.typeIndex = built.typeIndex;
    this.modeIndex = built.modeIndex;
    this.parentIndex = built.parentIndex;
  }

  // A synchronous index rebuild, after a detail or a user-state change.
  reindex() {
    const idx = emptyIndexes();
    addIdentity(idx, this.items, 0, this.items.length);
    completeParents(this.items, idx.byId);
    addToIndexes(idx, this.items, 0, this.items.length);
    this.installIndex({ list: this.items, ...idx });
  }

  // Puts entities into the list (replacing by id) and drops removed ids.
  applyEntities(changed, removed = []) {
    if (this.replaceInPlace(changed, removed)) return;
    const gone = new Set(removed);
    let list = this.items;
    if (gone.size) list = list.filter((e) => !gone.has(e.id));
    else list = list.slice();
    const position = new Map();
    list.forEach((e, i) => position.set(e.id, i));
    for (const e of changed) {
      if (gone.has(e.id)) continue;
      const at = position.get(e.id);
      if (at === undefined) {
        position.set(e.id, list.length);
        list.push(e);
      } else {
        list[at] = e;
      }
    }
    this.items = list;
    this.reindex();
  }

  // The common case of a detail answer: entities that keep their type and
  // mode are swapped into the list and indexes without rebuilding them
  // (their parent lists follow a change of parents), new ones appended and
  // removed ones taken out, the list's last entity moving into the gap.
  // False when a full rebuild is needed. The full rebuild walks every
  // entity of the snapshot, which takes seconds at hundreds of thousands.
  replaceInPlace(changed, removed = []) {
    const modeOf = (e) => e.modeId || String(e.type).split(".")[0];
    for (const e of changed) {
      const old = this.byId.get(e.id);
      if (old && (old.type !== e.type || modeOf(old) !== modeOf(e))) return false;
    }
    const items = this.items.slice();
    const swap = (map, key, old, e) => {
      const list = map.get(key);
      const at = list ? list.indexOf(old) : -1;
      if (at >= 0) list[at] = e;
    };
    const drop = (map, key, old) => {
      const list = map.get(key);
      const at = list ? list.indexOf(old) : -1;
      if (at < 0) return;
      list.splice(at, 1);
      if (!list.length) map.delete(key);
    };
    for (const id of removed) {
      const old = this.byId.get(id);
      if (!old) continue;
      const at = this.position.get(id);
      const last = items.pop();
      if (last !== old) {
        items[at] = last;
        this.position.set(last.id, at);
      }
      this.position.delete(id);
      this.byId.delete(id);
      drop(this.typeIndex, old.type, old);
      drop(this.modeIndex, modeOf(old), old);
      for (const p of old.parentIds || []) drop(this.parentIndex, p, old);
    }
    const fresh = [];
    for (const e of changed) {
      const old = this.byId.get(e.id);
      if (old) {
        items[this.position.get(e.id)] = e;
        swap(this.typeIndex, e.type, old, e);
        swap(this.modeIndex, modeOf(e), old, e);
        const before = old.parentIds || [];
        const after = e.parentIds || [];
        for (const p of before) {
          if (after.includes(p)) swap(this.parentIndex, p, old, e);
          else drop(this.parentIndex, p, old);
        }
        for (const p of after) if (!before.includes(p)) pushTo(this.parentIndex, p, e);
      } else {
        this.position.set(e.id, items.length);
        items.push(e);
        fresh.push(e);
      }
      this.byId.set(e.id, e);
    }
    addToIndexes(this, items, items.length - fresh.length, items.length);
    completeParents(changed, this.byId);
    this.items = items;
    return true;
  }

  // --- reading ---
  get(id) {
    return this.byId.get(String(id)) || null;
  }
  select(list, opts = {}) {
    let out = list.slice();
    if (opts.type) out = out.filter((e) => e.type === opts.type);
    if (typeof opts.filter === "function") out = out.filter(opts.filter);
    out = sortEntities(out, opts.sort || "default");
    const total = out.length;
    const offset = Number(opts.offset) || 0;
    const limit = Number(opts.limit) || 0;
    if (offset || limit > 0) out = out.slice(offset, limit > 0 ? offset + limit : undefined);
    return withTotal(out, total);
  }
  // The entities of a type that the cached record covers, sorted as byType
  // sorts them, while that record is still being seeded: a view can show
  // its first page from them at once. Null when no cached record covers
  // the type (or it is no longer being read).
  async cachedType(type) {
    if (this.hasType(type)) return this.byType(type);
    if (!this.cachedRecord) return null;
    let record;
    try {
      record = this.readCacheType ? await this.readCacheType(this.cacheKey(), type) : await this.cachedRecord;
    } catch {
      record = null;
    }
    if (!record || !Array.isArray(record.types) || !record.types.includes(type) || !Array.isArray(record.items)) return null;
    if (this.hasType(type)) return this.byType(type);
    const list = [];
    const raw = record.items;
    for (let i = 0, since = 0; i < raw.length; i++) {
      since++;
      if (raw[i] && raw[i].type === type) {
        list.push(normalizeEntity(raw[i], i));
        since += 9; // normalising costs about ten times the look
      }
      if (since >= SEED_CHUNK * 10) {
        since = 0;
        await this.yieldChunk();
      }
    }
    return withTotal(sortEntities(list), list.length);
  }

  byType(type, opts = {}) {
    return this.select(this.typeIndex.get(type) || [], opts);
  }
  byMode(modeId, opts = {}) {
    return this.select(this.modeIndex.get(modeId) || [], opts);
  }
  all(opts = {}) {
    return this.select(this.items, opts);
  }

  search(query, opts = {}) {
    const limit = Number(opts.limit) > 0 ? Number(opts.limit) : 40;
    const q = normalizeSearchText(query);
    if (!q) return [];
    const terms = q.split(" ").filter(Boolean);
    const scored = [];
    for (const e of this.items) {
      if (!e.id) continue;
      const s = searchScore(e, q, terms);
      if (s > 0) scored.push([s, e]);
    }
    scored.sort((a, b) => b[0] - a[0] || compareEntities(a[1], b[1], "default"));
    return scored.slice(0, limit).map((x) => x[1]);
  }

  browse(kind, name, opts = {}) {
    const k = String(kind ?? "").trim().toLowerCase();
    const n = normalizeSearchText(name);
    if (!k || !n) return withTotal([], 0);
    if (k === "year") {
      const y = String(name).trim();
      return this.select(this.items.filter((e) => e.attrs && String(e.attrs.year ?? "") === y && !absent(e.attrs.year)), opts);
    }
    const digits = String(name).replace(/\D/g, "");
    if (k === "decade" && digits) {
      const d = Number(digits);
      return this.select(
        this.items.filter((e) => {
          const y = Number(e.attrs && e.attrs.year);
          return y >= d && y <= d + 9;
        }),
        opts,
      );
    }
    const typeMatches = (type) => {
      const t = String(type || "");
      if (lastPart(t) === k) return true;
      if (k === "label" && t === "music.label") return true;
      return ["genre", "studio", "network", "place"].includes(k) && t.endsWith("." + k);
    };
    const sources = this.items.filter((e) => typeMatches(e.type) && normalizeSearchText(displayTitle(e)) === n);
    const out = new Map();
    for (const s of sources) {
      for (const child of this.parentIndex.get(s.id) || []) if (child.id !== s.id) out.set(child.id, child);
    }
    const keys = BROWSE_ATTRS[k] || [kind];
    for (const e of this.items) {
      const a = e.attrs || {};
      const key = keys.find((x) => a[x] !== undefined && a[x] !== null);
      if (!key) continue;
      if (flatTexts(a[key]).some((v) => normalizeSearchText(v) === n)) out.set(e.id, e);
    }
    return this.select([...out.values()], opts);
  }

  // --- details ---
  async detail(id) {
    const key = String(id ?? "");
    if (!key) throw new Error("entity id is required");
    const cached = this.detailCached(key);
    if (cached) return cached;
    if (this.inflight.has(key)) return this.inflight.get(key);
    const p = (async () => {
      try {
        const answer = await this.fetchDetail(key);
        this.detailCache.delete(key);
        this.detailCache.set(key, answer);
        while (this.detailCache.size > DETAIL_CACHE_SIZE) this.detailCache.delete(this.detailCache.keys().next().value);
        this.absorbDetail(answer);
        return answer;
      } finally {
        this.inflight.delete(key);
      }
    })();
    this.inflight.set(key, p);
    return p;
  }
  detailCached(id) {
    const key = String(id ?? "");
    if (!this.detailCache.has(key)) return null;
    const answer = this.detailCache.get(key);
    this.detailCache.delete(key);
    this.detailCache.set(key, answer);
    return answer;
  }
  invalidateDetail(id) {
    this.detailCache.delete(String(id ?? ""));
  }
  invalidateAllDetails() {
    this.detailCache.clear();
  }

  absorbDetail(answer) {
    if (!answer || !answer.entity) return;
    const rows = [answer.entity, ...(answer.outgoing || []), ...(answer.incoming || [])].filter(
      (r) => r && r.id !== undefined && r.id !== null && r.id !== "",
    );
    const touched = new Map();
    for (const raw of rows) {
      const row = normalizeEntity(raw);
      const id = row.id;
      const current = touched.get(id) || this.byId.get(id) || null;
      if (this.snapshotIds.has(id) && !this.bases.has(id) && current) {
        this.bases.set(id, { ...current, attrs: { ...current.attrs } });
      }
      const previous = this.overlays.get(id);
      const overlay = previous ? mergeEntities(previous, row) : row;
      this.overlays.delete(id);
      this.overlays.set(id, overlay);
      let merged;
      if (!current) merged = row;
      else if (this.types.has(row.type) && this.bases.has(id)) merged = snapshotDetailMerge(this.bases.get(id), overlay);
      else merged = mergeEntities(current, row);
      touched.set(id, merged);
    }
    const subject = String(answer.entity.id);
    if (this.overlays.has(subject)) {
      const o = this.overlays.get(subject);
      this.overlays.delete(subject);
      this.overlays.set(subject, o);
    }
    const removed = [];
    while (this.overlays.size > OVERLAY_LIMIT) {
      const oldest = this.overlays.keys().next().value;
      this.overlays.delete(oldest);
      this.detailCache.delete(oldest);
      if (this.snapshotIds.has(oldest) && this.bases.has(oldest)) {
        touched.set(oldest, this.bases.get(oldest));
        this.bases.delete(oldest);
      } else {
        touched.delete(oldest);
        removed.push(oldest);
      }
    }
    this.overlayRevision++;
    this.applyEntities([...touched.values()], removed);
  }

  // --- favourites ---
  rememberFavorites(data, { silent } = {}) {
    const d = data || {};
    const next = new Set((Array.isArray(d.ids) ? d.ids : []).map(String));
    const items = Array.isArray(d.items) ? d.items : [];
    const changedEntities = [];
    for (const item of items) {
      const e = item && (item.entity || item);
      if (!e || absent(e.id)) continue;
      const n = normalizeEntity(e);
      next.add(n.id);
      this.favoriteEntities.set(n.id, n);
      const current = this.byId.get(n.id);
      changedEntities.push(current ? (this.types.has(n.type) && this.snapshotIds.has(n.id) ? snapshotDetailMerge(current, n) : mergeEntities(current, n)) : n);
    }
    for (const id of this.favoriteTokens.keys()) {
      if (this.favoriteIds.has(id)) next.add(id);
      else next.delete(id);
    }
    const changed = next.size !== this.favoriteIds.size || [...next].some((id) => !this.favoriteIds.has(id));
    this.favoriteIds = next;
    this.favoritesKnown = true;
    if (changedEntities.length) this.applyEntities(changedEntities);
    if (changed && !silent) this.emit("favorites");
  }
  hasFavoriteSnapshot() {
    return this.favoritesKnown;
  }
  favoriteIDSet() {
    return new Set(this.favoriteIds);
  }
  isFavorite(id, fallback) {
    const key = String(id ?? "");
    if (!key) return false;
    if (!this.favoritesKnown) return !!fallback;
    return this.favoriteIds.has(key);
  }
  favoriteItems(fallbackItems) {
    if (Array.isArray(fallbackItems)) this.rememberFavorites({ items: fallbackItems }, { silent: true });
    if (!this.favoritesKnown) return Array.isArray(fallbackItems) ? fallbackItems : [];
    return [...this.favoriteIds].map((id) => this.byId.get(id) || this.favoriteEntities.get(id)).filter(Boolean);
  }
  setFavoriteLocal(id, on, reason) {
    const had = this.favoriteIds.has(id);
    if (on) this.favoriteIds.add(id);
    else this.favoriteIds.delete(id);
    if (had !== !!on) this.emit(reason);
  }
  async setFavoriteOptimistic(id, on, sync, { previous } = {}) {
    const key = String(id ?? "");
    if (!key || typeof sync !== "function") return null;
    const token = ++this.tokenCounter;
    const before = previous !== undefined ? !!previous : this.favoriteIds.has(key);
    this.favoriteTokens.set(key, token);
    this.setFavoriteLocal(key, !!on, "favorite");
    try {
      return await sync();
    } catch (err) {
      if (this.favoriteTokens.get(key) === token) this.setFavoriteLocal(key, before, "favorite-rollback");
      throw err;
    } finally {
      if (this.favoriteTokens.get(key) === token) this.favoriteTokens.delete(key);
    }
  }

  // --- playlists ---
  rememberCollection(c, id) {
    const key = String((c && c.id) || id || "");
    if (!key) return null;
    const stored = this.collections.get(key);
    const merged = { ...(stored || {}), ...c, id: key };
    if (Array.isArray(c.items)) {
      merged.items = c.items
        .map((item, i) => {
          const entityId = item && typeof item === "object" ? item.entityId ?? item.id : item;
          if (absent(entityId)) return null;
          return { entityId: String(entityId), position: Number.isFinite(Number(item && item.position)) ? Number(item.position) : i };
        })
        .filter(Boolean);
    } else {
      merged.items = stored && stored.items ? stored.items : [];
    }
    this.collections.set(key, merged);
    return merged;
  }
  rememberPlaylists(list, { silent } = {}) {
    for (const c of Array.isArray(list) ? list : []) if (c) this.rememberCollection(c);
    this.playlistsKnown = true;
    if (!silent) this.emit("playlists");
  }
  hasPlaylistSnapshot(id) {
    return this.collections.has(String(id ?? ""));
  }
  playlistsSnapshot(fallbackList) {
    if (!this.playlistsKnown && Array.isArray(fallbackList)) return fallbackList;
    return [...this.collections.values()].map((c) => this.withPresence(c));
  }
  rememberPlaylistDetail(id, data, { silent } = {}) {
    const key = String(id ?? "");
    if (!data) return;
    let collection;
    let entities;
    if (data.collection) {
      collection = data.collection;
      entities = data.entities || data.items || [];
    } else if (Array.isArray(data.entities)) {
      collection = data;
      entities = data.entities;
    } else {
      collection = data;
      entities = Array.isArray(data.items) && data.items.some((x) => x && (x.type || (x.entity && x.entity.type))) ? data.items : [];
    }
    const rows = entities.map((x) => (x && x.entity ? x.entity : x)).filter((x) => x && !absent(x.id));
    const collectionCopy = { ...collection };
    if (collectionCopy.items === entities) delete collectionCopy.items;
    const stored = this.rememberCollection({ ...collectionCopy, id: collection.id || key }, key);
    const normalized = rows.map((r) => normalizeEntity(r));
    if (normalized.length) {
      this.applyEntities(
        normalized.map((n) => {
          const current = this.byId.get(n.id);
          if (!current) return n;
          return this.types.has(n.type) && this.snapshotIds.has(n.id) ? snapshotDetailMerge(current, n) : mergeEntities(current, n);
        }),
      );
    }
    this.playlistEntities.set(stored.id, normalized.map((n) => n.id));
    if (!silent) this.emit(stored.id === "listen-later" ? "listen-later" : "playlist");
  }
  rememberListenLater(data, opts) {
    this.rememberPlaylistDetail("listen-later", data, opts);
  }
  withPresence(collection) {
    const overlay = this.presence.get(collection.id);
    if (!overlay || !overlay.size) return collection;
    const items = (collection.items || []).filter((i) => overlay.get(i.entityId) !== false);
    for (const [entityId, present] of overlay) {
      if (present && !items.some((i) => i.entityId === entityId)) items.push({ entityId, position: items.length });
    }
    return { ...collection, items: items.map((i, n) => ({ ...i, position: n })) };
  }
  playlistSnapshot(id, fallbackData) {
    const key = String(id ?? "");
    let collection = this.collections.get(key);
    if (!collection && fallbackData) collection = fallbackData.collection || fallbackData;
    if (!collection) {
      collection = { id: key, name: key === "listen-later" ? "Listen Later" : "Playlist", type: "manual", items: [] };
    }
    collection = this.withPresence({ ...collection, id: collection.id || key, items: collection.items || [] });
    const ids = [];
    for (const x of this.playlistEntities.get(key) || []) if (!ids.includes(x)) ids.push(x);
    for (const i of collection.items) if (!ids.includes(i.entityId)) ids.push(i.entityId);
    const overlay = this.presence.get(key);
    let final = ids;
    if (overlay) {
      final = ids.filter((x) => overlay.get(x) !== false);
      for (const [x, present] of overlay) if (present && !final.includes(x)) final.push(x);
    }
    return { collection, entities: final.map((x) => this.byId.get(x)).filter(Boolean) };
  }
  listenLaterSnapshot(fallbackData) {
    return this.playlistSnapshot("listen-later", fallbackData);
  }
  storedContains(playlistId, entityId) {
    const c = this.collections.get(playlistId);
    if (c && (c.items || []).some((i) => i.entityId === entityId)) return true;
    return (this.playlistEntities.get(playlistId) || []).includes(entityId);
  }
  playlistContains(playlistId, entityId) {
    const p = String(playlistId ?? "");
    const e = String(entityId ?? "");
    const overlay = this.presence.get(p);
    if (overlay && overlay.has(e)) return overlay.get(e);
    return this.storedContains(p, e);
  }
  setPresence(playlistId, entityId, present) {
    let overlay = this.presence.get(playlistId);
    if (!overlay) this.presence.set(playlistId, (overlay = new Map()));
    if (this.storedContains(playlistId, entityId) === present) overlay.delete(entityId);
    else overlay.set(entityId, present);
    if (!overlay.size) this.presence.delete(playlistId);
  }
  async setPlaylistItemOptimistic(playlistId, entityId, present, sync) {
    const p = String(playlistId ?? "");
    const e = String(entityId ?? "");
    if (!p || !e || typeof sync !== "function") return null;
    const reason = p === "listen-later" ? "listen-later" : "playlist";
    const pair = p + "\u0000" + e;
    const token = ++this.tokenCounter;
    const before = this.playlistContains(p, e);
    this.playlistTokens.set(pair, token);
    this.setPresence(p, e, !!present);
    this.emit(reason);
    try {
      const answer = await sync();
      if (this.playlistTokens.get(pair) === token) {
        let c = this.collections.get(p);
        if (!c) {
          c = { id: p, name: p === "listen-later" ? "Listen Later" : "Playlist", type: "manual", mediaScope: "global", items: [] };
        }
        let items = (c.items || []).filter((i) => i.entityId !== e);
        if (present) items.push({ entityId: e, position: items.length });
        items = items.map((i, n) => ({ ...i, position: n }));
        this.collections.set(p, { ...c, items });
        const list = (this.playlistEntities.get(p) || []).filter((x) => x !== e);
        if (present) list.push(e);
        this.playlistEntities.set(p, list);
        this.setPresence(p, e, !!present);
        this.emit(reason);
      }
      return answer;
    } catch (err) {
      if (this.playlistTokens.get(pair) === token) {
        this.setPresence(p, e, before);
        this.emit(reason + "-rollback");
      }
      throw err;
    } finally {
      if (this.playlistTokens.get(pair) === token) this.playlistTokens.delete(pair);
    }
  }

  // --- progress ---
  progressRow(id, progress) {
    const raw = progress && progress.progress ? progress.progress : progress || {};
    const pick = (...names) => {
      for (const n of names) if (raw[n] !== undefined) return raw[n];
      return undefined;
    };
    return {
      entityId: String(pick("entityId", "entityID", "EntityID") ?? id),
      positionSec: Number(pick("positionSec", "PositionSec")) || 0,
      durationSec: Number(pick("durationSec", "DurationSec")) || 0,
      completed: !!pick("completed", "Completed"),
      updatedAt: pick("updatedAt", "UpdatedAt") || new Date(this.now()).toISOString(),
    };
  }
  rememberProgress(id, progress, { silent } = {}) {
    const row = this.progressRow(id, progress);
    this.progress.set(row.entityId, row);
    if (!silent) this.emit("progress");
    return row;
  }
  forgetProgress(id, { silent } = {}) {
    const deleted = this.progress.delete(String(id ?? ""));
    if (deleted && !silent) this.emit("progress");
    return deleted;
  }
  progressRows(limit = 12) {
    const n = Math.max(1, Number(limit) || 12);
    const rows = [];
    for (const row of this.progress.values()) {
      if (row.completed || !(row.positionSec > 5)) continue;
      const e = this.byId.get(row.entityId);
      if (!e) continue;
      const a = e.attrs || {};
      rows.push({ ...row, title: displayTitle(e), type: e.type, showTitle: a.show || a.series || "" });
    }
    rows.sort((a, b) => codeUnits(String(b.updatedAt), String(a.updatedAt)));
    return rows.slice(0, n);
  }
  async putProgressOptimistic(id, body, keepalive, sync) {
    const key = String(id ?? "");
    if (!key || typeof sync !== "function") return null;
    const token = ++this.tokenCounter;
    const before = this.progress.get(key);
    this.progressTokens.set(key, token);
    this.rememberProgress(key, { ...(body || {}), entityId: key });
    try {
      const answer = await sync();
      if (this.progressTokens.get(key) === token) {
        this.rememberProgress(key, answer ? answer : { ...(body || {}), entityId: key }, { silent: true });
      }
      return answer;
    } catch (err) {
      if (this.progressTokens.get(key) === token) {
        if (before) this.progress.set(key, before);
        else this.progress.delete(key);
        this.emit("progress-rollback");
      }
      throw err;
    } finally {
      if (this.progressTokens.get(key) === token) this.progressTokens.delete(key);
    }
  }
}

export const entityStore = new EntityStore();
