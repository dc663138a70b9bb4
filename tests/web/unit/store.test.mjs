// The entity store: snapshot polling and seeding, the cached record,
// detail overlays, ordering, local search and browse, and the optimistic
// user state, over a fake server, cache, clock and yield.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { compareEntities, EntityStore, normalizeEntity, snapshotCacheKey } from "../../../web/data/store.js";

const TYPES = ["music.album", "music.artist", "music.track"];
const album = (id, title, extra = {}) => ({ id, type: "music.album", title, sortName: title, ...extra });
const track = (id, title, parent) => ({ id, type: "music.track", title, parentIds: parent ? [parent] : [] });

// A store whose server answers are taken from a list (the last repeats),
// with an in-memory cache and no real waiting.
function harness({ answers = [], cached = null, yieldChunk } = {}) {
  const asked = [];
  const writes = [];
  const waits = [];
  const events = [];
  let i = 0;
  const api = { putProgress: async (id, body) => ({ entityId: id, ...body, updatedAt: "2026-01-01T00:00:00Z" }) };
  const store = new EntityStore({
    api,
    hydrate: async (since) => {
      asked.push(since);
      const a = answers[Math.min(i++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return typeof a === "function" ? a() : structuredClone(a);
    },
    entity: async (id) => ({ entity: { id, type: "music.tag", canonicalName: "Detail " + id } }),
    readCache: async () => (cached ? structuredClone(cached) : null),
    writeCache: async (record) => writes.push(record),
    wait: (ms) => {
      waits.push(ms);
      return new Promise((resolve) => setImmediate(resolve));
    },
    yieldChunk: yieldChunk || (async () => {}),
    now: () => 1000,
    cacheKey: () => "c1|test",
  });
  store.subscribe(({ reason }) => events.push(reason));
  return { store, api, asked, writes, waits, events };
}

const ready = (version, items, extra = {}) => ({ version, count: items.length, ready: true, types: TYPES, items, ...extra });

describe("snapshot polling", () => {
  it("ignores a cached record without types and answers from one with types before the server", async () => {
    const old = harness({ cached: { version: "v0", items: [album("a", "A")] }, answers: [new Error("down")] });
    const p = old.store.ready({ timeout: 20 });
    assert.equal(await p, false);
    assert.equal(old.store.get("a"), null);
    old.store.started = false;

    let release;
    const gate = new Promise((r) => (release = r));
    const h = harness({
      cached: { version: "v1", count: 1, types: TYPES, items: [album("a", "A")] },
      answers: [() => gate.then(() => ready("v1", [], {}))],
    });
    const booting = h.store.start();
    assert.equal(await h.store.ready(), true);
    assert.equal(h.store.get("a").attrs.title, "A");
    assert.equal(h.store.isHydrated(), false);
    assert.deepEqual(h.events, ["cache"]);
    release();
    assert.equal(await booting, true);
    assert.deepEqual(h.asked, ["v1"]);
    assert.equal(h.writes.length, 0, "an unchanged answer rewrites nothing");
  });

  it("seeds a partial snapshot without hydrating and keeps polling", async () => {
    const h = harness({
      answers: [
        { version: "", count: 50, ready: false, items: [] },
        { version: "3-partial-abc", count: 3, items: [album("a", "A")] },
        ready("3-c3-def", [album("a", "A"), album("b", "B")]),
      ],
    });
    assert.equal(await h.store.start(), true);
    assert.deepEqual(h.asked, ["", "", "3-partial-abc"]);
    assert.deepEqual(h.waits, [1500, 1500]);
    assert.deepEqual(h.events, ["hydrate-partial", "hydrate-partial", "hydrate"]);
    assert.equal(h.store.byType("music.album").length, 2);
    assert.equal(h.writes.length, 1);
    assert.equal(h.writes[0].version, "3-c3-def");
    assert.deepEqual(h.writes[0].types, TYPES);
    assert.equal(h.writes[0].items[0].title, "A", "the raw items are kept");
  });

  it("does not rebuild for an unchanged answer and emits the first failure of a run only", async () => {
    const h = harness({
      answers: [ready("v1", [album("a", "A")]), new Error("x"), new Error("y"), { version: "v1", count: 1, ready: true, items: [] }],
    });
    await h.store.refresh();
    const list = h.store.items;
    h.events.length = 0;
    assert.equal(await h.store.refresh(), false);
    assert.equal(await h.store.refresh(), false);
    assert.equal(h.store.get("a").attrs.title, "A", "a failure keeps what the store has");
    assert.equal(await h.store.refresh(), true);
    assert.equal(h.store.items, list);
    assert.deepEqual(h.events, ["error", "hydrate"]);
    assert.deepEqual(h.asked, ["", "v1", "v1", "v1"]);
  });

  it("lists a cached type while the cached record is still being seeded", async () => {
    let hold;
    const held = new Promise((r) => (hold = r));
    let yields = 0;
    const items = [album("b", "beta"), track("t", "T", "b"), album("a", "Alpha"), album("c", "gamma")];
    const h = harness({
      cached: { version: "v1", count: 4, types: ["music.album"], items },
      answers: [new Error("down")],
      // The seeding stops at its first yield until released.
      yieldChunk: () => (++yields === 1 ? held : Promise.resolve()),
    });
    assert.equal(await h.store.cachedType("music.album"), null, "nothing before the store starts");
    const booting = h.store.ready();
    const early = await h.store.cachedType("music.album");
    assert.equal(h.store.hasSnapshot(), false, "the seeding is still under way");
    assert.deepEqual(early.map((e) => e.id), ["a", "b", "c"]);
    assert.equal(early.total, 3);
    assert.equal(early[0].attrs.title, "Alpha");
    assert.equal(await h.store.cachedType("music.track"), null, "a type the record does not cover");
    hold();
    assert.equal(await booting, true);
    assert.deepEqual(h.store.byType("music.album").map((e) => e.id), early.map((e) => e.id));
    assert.equal(h.store.cachedRecord, null, "the record is let go once seeded");
    h.store.started = false;
  });

  it("reads the snapshot again when asked after the catalogue changed, and not before it started", async () => {
    const h = harness({ answers: [ready("v1", []), ready("v1", [], { items: [] }), ready("v2", [album("a", "A")])] });
    assert.equal(await h.store.revalidate(), false, "a store that never started stays idle");
    assert.deepEqual(h.asked, []);
    assert.equal(await h.store.start(), true);
    assert.equal(await h.store.start(), true, "a hydrated store does not ask again by itself");
    assert.deepEqual(h.asked, [""]);
    // Unchanged: the server answers the same version without items.
    assert.equal(await h.store.revalidate(), true);
    assert.equal(h.store.get("a"), null);
    assert.equal(await h.store.revalidate(), true);
    assert.deepEqual(h.asked, ["", "v1", "v1"]);
    assert.equal(h.store.version, "v2");
    assert.equal(h.store.get("a").attrs.title, "A");
    h.store.started = false;
  });

  it("only updates the count while the server builds its first snapshot", async () => {
    const h = harness({ answers: [{ version: "x-payload-partial-pending", count: 9, ready: false, items: [] }] });
    assert.equal(await h.store.refresh(), false);
    assert.equal(h.store.count, 9);
    assert.equal(h.store.items.length, 0);
    assert.equal(h.store.hasSnapshot(), false);
  });
});

describe("seeding and overlays", () => {
  it("removes a covered entity the new snapshot lacks, keeping detail-only rows of other types", async () => {
    const h = harness({ answers: [ready("v1", [album("a", "A"), album("b", "B")]), ready("v2", [album("a", "A")])] });
    await h.store.refresh();
    h.store.absorbDetail({ entity: { id: "b", type: "music.album", canonicalName: "B", attrs: { label: "L" } } });
    h.store.absorbDetail({ entity: { id: "g", type: "music.genre", canonicalName: "Jazz" } });
    assert.equal(h.store.get("b").attrs.label, "L");
    await h.store.refresh();
    assert.equal(h.store.get("b"), null);
    assert.equal(h.store.get("g").attrs.title, "Jazz");
  });

  it("keeps a detail absorbed while the snapshot is seeded", async () => {
    let h;
    let absorbed = false;
    const items = Array.from({ length: 2500 }, (_, i) => album("a" + i, "Album " + i));
    h = harness({
      answers: [ready("v1", items)],
      yieldChunk: async () => {
        if (!absorbed) {
          absorbed = true;
          h.store.absorbDetail({ entity: { id: "a7", type: "music.album", canonicalName: "x", attrs: { label: "Blue Note" } }, outgoing: [{ id: "p1", type: "music.place", canonicalName: "Paris" }] });
        }
      },
    });
    await h.store.refresh();
    assert.equal(h.store.get("a7").attrs.label, "Blue Note");
    assert.equal(h.store.get("a7").attrs.title, "Album 7", "the snapshot owns the title");
    assert.equal(h.store.get("p1").canonicalName, "Paris");
    assert.equal(h.store.items.length, 2501);
  });

  it("evicts the oldest overlays beyond fifty", async () => {
    const h = harness({ answers: [ready("v1", [album("s", "Snap")])] });
    await h.store.refresh();
    h.store.absorbDetail({ entity: { id: "s", type: "music.album", canonicalName: "x", attrs: { label: "Detail" } } });
    for (let i = 0; i < 50; i++) h.store.absorbDetail({ entity: { id: "d" + i, type: "music.genre", canonicalName: "G" + i } });
    assert.equal(h.store.get("s").attrs.label, undefined, "the snapshot entity falls back to its snapshot form");
    assert.equal(h.store.get("s").attrs.title, "Snap");
    assert.ok(h.store.get("d0"));
    h.store.absorbDetail({ entity: { id: "d50", type: "music.genre", canonicalName: "G50" } });
    assert.equal(h.store.get("d0"), null, "the oldest detail-only entity leaves");
    assert.ok(h.store.get("d50"));
  });

  it("absorbing details keeps the indexes a full rebuild would make: changed parents, evictions, new rows", async () => {
    const items = [album("a1", "One"), album("a2", "Two"), ...Array.from({ length: 20 }, (_, i) => track("t" + i, "T" + i, i < 10 ? "a1" : "a2"))];
    const h = harness({ answers: [ready("v1", items)] });
    await h.store.refresh();
    const view = (st) => {
      const keyed = (map) => [...map].map(([k, v]) => [k, v.map((e) => e.id).sort()]).sort((x, y) => (x[0] < y[0] ? -1 : 1));
      for (const [id, at] of st.position) assert.equal(st.items[at].id, id, "position of " + id);
      assert.equal(st.position.size, st.items.length);
      return { ids: st.items.map((e) => e.id).sort(), types: keyed(st.typeIndex), modes: keyed(st.modeIndex), parents: keyed(st.parentIndex) };
    };
    // A track moves album, another gains a second parent, detail-only rows
    // come and go past the overlay limit.
    h.store.absorbDetail({ entity: { id: "t1", type: "music.track", canonicalName: "T1", parentIds: ["a2"] }, outgoing: [{ id: "g0", type: "music.genre", canonicalName: "G0" }] });
    h.store.absorbDetail({ entity: { id: "t12", type: "music.track", canonicalName: "T12", parentIds: ["a2", "r1"] } });
    for (let i = 1; i < 60; i++) {
      h.store.absorbDetail({ entity: { id: "g" + i, type: "music.genre", canonicalName: "G" + i, parentIds: i % 7 ? [] : ["g0"] }, incoming: [{ id: "t" + (2 + (i % 8)), type: "music.track", canonicalName: "T" + (2 + (i % 8)) }] });
    }
    // A detail-only row absorbed again with another parent keeps both.
    h.store.absorbDetail({ entity: { id: "g56", type: "music.genre", canonicalName: "G56", parentIds: ["g55"] } });
    assert.deepEqual(h.store.get("g56").parentIds, ["g0", "g55"]);
    const incremental = view(h.store);
    assert.ok(!incremental.ids.includes("g0") && incremental.ids.includes("g59"), "evicted detail-only rows leave, new ones stay");
    assert.deepEqual(h.store.get("t1").parentIds, ["a1"], "an evicted overlay gives the snapshot's parents back");
    h.store.reindex();
    assert.deepEqual(incremental, view(h.store));
  });

  it("shares detail requests and caches answers", async () => {
    const h = harness();
    let asked = 0;
    h.store.fetchDetail = async (id) => {
      asked++;
      return { entity: { id, type: "music.genre", canonicalName: id } };
    };
    const [a, b] = await Promise.all([h.store.detail("x"), h.store.detail("x")]);
    assert.equal(a, b);
    await h.store.detail("x");
    assert.equal(asked, 1);
    h.store.invalidateDetail("x");
    await h.store.detail("x");
    assert.equal(asked, 2);
    await h.store.detail("y");
    h.store.invalidateAllDetails();
    await h.store.detail("x");
    await h.store.detail("y");
    assert.equal(asked, 5);
    await assert.rejects(h.store.detail(""), /entity id is required/);
  });

  it("completes names from parents and normalises compact items", async () => {
    const h = harness({
      answers: [ready("v1", [album("al", "Harbour Songs", { parentIds: ["ar"] }), { id: "ar", type: "music.artist", title: "Nina" }, track("t", "First", "al")])],
    });
    await h.store.refresh();
    const t = h.store.get("t");
    assert.equal(t.attrs.album, "Harbour Songs");
    assert.equal(t.attrs.albumId, "al");
    assert.equal(h.store.get("al").attrs.artist, "Nina");
    assert.equal(h.store.get("ar").attrs.name, "Nina");
    const n = normalizeEntity({ id: "x", type: "music.track", title: "  Two   words ", year: 0, durationSec: 61, focus: { g: ["Jazz"], x: "flac", b: 120, k: null, u: -8 } }, 4);
    assert.deepEqual(
      { title: n.attrs.title, year: n.attrs.year, d: n.attrs.duration_sec, g: n.attrs.genres, x: n.attrs.ext, af: n.attrs.audioFeatures, lib: n.attrs.hasLibraryContent, mode: n.modeId, idx: n._storeIndex },
      { title: "Two words", year: undefined, d: 61, g: ["Jazz"], x: "flac", af: { bpm: 120, loudness_lufs: -8 }, lib: true, mode: "music", idx: 4 },
    );
  });

  it("fills an episode's and a season's missing title with their own names, not the catalogue's", () => {
    const cases = [
      [{ type: "tv.episode", canonicalName: "Harbor Lights S01E02", sortName: "Harbor Lights S001E0002", attrs: { season: 1, episode: 2, scanTitle: "Low Tide" } }, "Low Tide"],
      [{ type: "tv.episode", canonicalName: "Harbor Lights S01E02", attrs: { season: 1, episode: 2 } }, "Episode 2"],
      [{ type: "tv.episode", canonicalName: "Harbor Lights S01E02", attrs: { episode: 2, title: "The Pier" } }, "The Pier"],
      [{ type: "tv.season", canonicalName: "Harbor Lights \u2014 Season 1", sortName: "Harbor Lights S001", attrs: { season: 1 } }, "Season 1"],
      [{ type: "tv.show", canonicalName: "Harbor Lights", sortName: "Harbor Lights", attrs: {} }, "Harbor Lights"],
    ];
    for (const [record, want] of cases) {
      const n = normalizeEntity({ id: "x", ...record });
      assert.equal(n.attrs.title, want, JSON.stringify(record));
      assert.equal(n.canonicalName, record.canonicalName, "the catalogue's names stay");
    }
  });
});

describe("ordering, search and browse", () => {
  it("orders by sort name with only A to Z folded, then by id", () => {
    const e = (id, sortName) => ({ id, sortName, attrs: {} });
    const list = [e("1", "Bravo"), e("2", "alpha"), e("4", "Émile"), e("3", "zulu"), e("6", "Alpha"), e("5", "alpha")];
    list.sort((a, b) => compareEntities(a, b));
    assert.deepEqual(list.map((x) => x.id), ["2", "5", "6", "1", "3", "4"]);
    const recent = [{ id: "b", _storeIndex: 2, attrs: {} }, { id: "a", _storeIndex: 1, attrs: {} }];
    recent.sort((a, b) => compareEntities(a, b, "recent"));
    assert.deepEqual(recent.map((x) => x.id), ["a", "b"]);
  });

  it("searches and browses locally", async () => {
    const h = harness({
      answers: [
        ready("v1", [
          album("a1", "Harbour Songs", { year: 1999, focus: { g: ["Jazz"] } }),
          album("a2", "Songs of the Harbour", { year: 2004 }),
          album("a3", "Blue Train", { year: 1957 }),
          track("t1", "Café Harbour", "a3"),
        ]),
      ],
    });
    await h.store.refresh();
    assert.deepEqual(h.store.search("harbour songs").map((e) => e.id), ["a1", "a2"]);
    assert.deepEqual(h.store.search("cafe").map((e) => e.id), ["t1"]);
    assert.deepEqual(h.store.search("hbr sngs").map((e) => e.id).sort(), ["a1", "a2"]);
    assert.deepEqual(h.store.search("  "), []);
    assert.deepEqual(h.store.browse("genre", "jazz").map((e) => e.id), ["a1"]);
    assert.deepEqual(h.store.browse("decade", "1990s").map((e) => e.id), ["a1"]);
    assert.deepEqual(h.store.browse("year", "1957").map((e) => e.id), ["a3"]);
    const page = h.store.byType("music.album", { limit: 2, offset: 1 });
    assert.equal(page.total, 3);
    assert.deepEqual(page.map((e) => e.id), ["a1", "a2"]);
  });

  it("keys the cached snapshot by server, loopback servers sharing one", () => {
    assert.equal(snapshotCacheKey("http://127.0.0.1:5000"), snapshotCacheKey("http://127.0.0.1:6000"));
    assert.equal(snapshotCacheKey("http://localhost:1"), "c1|localhost");
    assert.notEqual(snapshotCacheKey("http://media.example:5000"), snapshotCacheKey("http://127.0.0.1:5000"));
    assert.equal(snapshotCacheKey("https://media.example/sub"), "c1|https://media.example");
    assert.equal(snapshotCacheKey(""), "c1|local");
  });
});

describe("optimistic user state", () => {
  it("lets the latest favourite toggle win", async () => {
    const h = harness();
    h.store.rememberFavorites({ ids: [] }, { silent: true });
    let failFirst;
    const first = h.store.setFavoriteOptimistic("e", true, () => new Promise((_, reject) => (failFirst = reject)));
    const second = h.store.setFavoriteOptimistic("e", false, async () => null);
    await second;
    failFirst(new Error("refused"));
    await assert.rejects(first, /refused/);
    assert.equal(h.store.isFavorite("e"), false);
    assert.ok(!h.events.includes("favorite-rollback"));
    await assert.rejects(h.store.setFavoriteOptimistic("e", true, async () => Promise.reject(new Error("no"))), /no/);
    assert.equal(h.store.isFavorite("e"), false);
    assert.equal(h.events.at(-1), "favorite-rollback");
    assert.equal(await h.store.setFavoriteOptimistic("", true, async () => 1), null);
  });

  it("rolls a refused playlist add back", async () => {
    const h = harness();
    h.store.rememberPlaylists([{ id: "p", name: "Mine", type: "manual", items: [{ entityId: "x" }] }], { silent: true });
    const adding = h.store.setPlaylistItemOptimistic("p", "y", true, () => Promise.reject(new Error("full")));
    assert.equal(h.store.playlistContains("p", "y"), true);
    await assert.rejects(adding, /full/);
    assert.equal(h.store.playlistContains("p", "y"), false);
    assert.deepEqual(h.events.slice(-2), ["playlist", "playlist-rollback"]);
    await h.store.setPlaylistItemOptimistic("p", "y", true, async () => ({}));
    assert.deepEqual(h.store.collections.get("p").items, [{ entityId: "x", position: 0 }, { entityId: "y", position: 1 }]);
  });

  it("lists resumable progress rows and routes every progress report through the store", async () => {
    const h = harness({ answers: [ready("v1", [track("t1", "One"), track("t2", "Two"), track("t3", "Three")])] });
    await h.store.refresh();
    h.store.rememberProgress("t1", { positionSec: 5, updatedAt: "2026-01-03" }, { silent: true });
    h.store.rememberProgress("t2", { progress: { PositionSec: 40, Completed: true } }, { silent: true });
    h.store.rememberProgress("gone", { positionSec: 40 }, { silent: true });
    await h.api.putProgress("t3", { positionSec: 30, durationSec: 100, completed: false });
    assert.deepEqual(h.store.progressRows().map((r) => [r.entityId, r.title]), [["t3", "Three"]]);
    const failing = new EntityStore({ api: { putProgress: async () => Promise.reject(new Error("down")) } });
    failing.rememberProgress("t1", { positionSec: 10 }, { silent: true });
    await assert.rejects(failing.api.putProgress("t1", { positionSec: 99 }), /down/);
    assert.equal(failing.progress.get("t1").positionSec, 10);
  });
});
