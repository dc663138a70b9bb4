// The list pages' pure parts and their shared home cache: playlist
// summaries and durations, favourite groups, the track filter, browse
// sections, cleaned titles, the cached fetch under a virtual clock, and
// the stale copy a failed request leaves on the page.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const lists = await import("../../../web/pages/collections/collections.js");
const home = await import("../../../web/ui/home.js");
const { HOME_CACHE_WRITE_MS, setActiveProfile } = await import("../../../web/data/home-cache.js");

const track = (id, attrs = {}) => ({ id, type: "music.track", attrs: { title: id, ...attrs } });

describe("playlist summary and duration", () => {
  it("formats the total length by its size", () => {
    const cases = [
      [59, "1 min"],
      [60, "1 min"],
      [89, "1 min"],
      [90, "2 min"],
      [5399, "90 min"],
      [5400, "1 hr 30 min"],
      [7200, "2 hr"],
      [7199, "2 hr"], // 1 h 59.98 min rounds up to the next hour
      [7229, "2 hr"],
      [7230, "2 hr 1 min"],
    ];
    for (const [sec, want] of cases) assert.equal(lists.playlistDurationText(sec), want, String(sec));
  });

  it("counts tracks or items and adds the length of music lists of a minute or more", () => {
    const cases = [
      ["no entity", [], "0 Items"],
      ["one track", [track("a", { durationSec: 200 })], "1 Track | 3 min"],
      ["under a minute", [track("a", { durationSec: 30 }), track("b", { durationSec: 29 })], "2 Tracks"],
      [
        "analysed length first, then durationSec, then duration",
        [
          track("a", { audioFeatures: { duration_sec: 1800 }, durationSec: 1, duration: 1 }),
          track("b", { durationSec: 1800, duration: 1 }),
          track("c", { duration: 1800 }),
          track("d"),
        ],
        "4 Tracks | 1 hr 30 min",
      ],
      ["mixed list", [track("a", { durationSec: 600 }), { id: "m", type: "movies.movie", attrs: {} }], "2 Items"],
    ];
    for (const [name, entities, want] of cases) assert.equal(lists.playlistSummary(entities), want, name);
  });

  it("words a daily mix's length in hours or minutes", () => {
    const cases = [[59, ""], [60, "1 minutes"], [5399, "90 minutes"], [5400, "1.5 hours"], [9000, "2.5 hours"]];
    for (const [sec, want] of cases) assert.equal(lists.mixDurationText(sec), want, String(sec));
  });
});

describe("favourite groups", () => {
  it("puts each entity in the first group that takes it, in the fixed order", () => {
    const entities = [
      { id: "t1", type: "music.track" },
      { id: "m1", type: "movies.movie" },
      { id: "ar", type: "music.artist" },
      { id: "al", type: "music.album" },
      { id: "co", type: "music.composer" },
      { id: "ac", type: "movies.actor" },
      { id: "t2", type: "music.track" },
    ];
    const groups = lists.favoriteGroups(entities).map((g) => [g.title, g.items.map((e) => e.id)]);
    assert.deepEqual(groups, [
      ["Favorite Artists", ["ar", "co", "ac"]],
      ["Favorite Albums", ["al"]],
      ["Favorite Tracks", ["t1", "t2"]],
      ["Favorite Items", ["m1"]],
    ]);
    const all = groups.flatMap(([, ids]) => ids);
    assert.equal(new Set(all).size, all.length, "an artist that is also a person type appears once");
  });

  it("leaves empty groups out", () => {
    assert.deepEqual(lists.favoriteGroups([{ id: "a", type: "music.album" }]).map((g) => g.title), ["Favorite Albums"]);
    assert.deepEqual(lists.favoriteGroups([]), []);
  });
});

describe("the playlist's track filters", () => {
  const entities = [
    track("Blue Hour", { artist: "Kettle Quartet", album: "Night" }),
    track("Blue Hour (LIVE)", { artist: "Kettle Quartet", album: "Night" }),
    track("Live Wire", { artist: "Pale Fields", album: "Morning" }),
    track("Dew", { artist: "Olive Band", album: "Morning" }),
  ];
  it("keeps rows whose field holds the trimmed, lower-cased text", () => {
    const cases = [
      [{ track: "  live " }, ["Blue Hour (LIVE)", "Live Wire"]],
      [{ artist: "live" }, ["Dew"]],
      [{ track: "blue", album: "night" }, ["Blue Hour", "Blue Hour (LIVE)"]],
      [{ track: "live", album: "morning" }, ["Live Wire"]],
      [{ track: "   " }, entities.map((e) => e.id)],
      [{ track: "nothing" }, []],
    ];
    for (const [filters, want] of cases) {
      assert.deepEqual(lists.filterTracks(entities, filters).map((e) => e.id), want, JSON.stringify(filters));
    }
  });

  it("plays a row from the filtered rows", () => {
    installFakeDocument();
    const played = [];
    const ctx = { playQueue: (q, i) => played.push([q.map((t) => t.id), i]), go() {} };
    const section = lists.trackRowsSection("", entities, ctx, { playlist: true, hideTitle: true });
    const input = section.querySelectorAll(".track-filter").find((n) => n.getAttribute("aria-label") === "Filter by track");
    input.value = "live";
    input.oninput();
    const rows = section.querySelectorAll(".track-row").filter((r) => r.getAttribute("data-track"));
    assert.deepEqual(rows.map((r) => r.getAttribute("data-track")), ["Blue Hour (LIVE)", "Live Wire"]);
    rows[1].click();
    assert.deepEqual(played, [[["Blue Hour (LIVE)", "Live Wire"], 1]]);
  });
});

describe("browse sections", () => {
  it("orders type grids by the type's last segment, then by label, and leaves tracks out", () => {
    const entities = [
      { id: "1", type: "tv.show" },
      { id: "2", type: "music.track" },
      { id: "3", type: "music.label" },
      { id: "4", type: "movies.movie" },
      { id: "5", type: "music.album" },
      { id: "6", type: "music.artist" },
      { id: "7", type: "games.platform" },
    ];
    const modes = [{ id: "movies", entityTypes: [{ id: "movies.movie", name: "Film", plural: "Films" }] }];
    const groups = lists.browseTypeGroups(entities, modes).map((g) => [g.type, g.label]);
    assert.deepEqual(groups, [
      ["music.album", "Albums"],
      ["music.artist", "Artists"],
      ["movies.movie", "Films"],
      ["tv.show", "Shows"],
      ["music.label", "Labels"],
      ["games.platform", "Platforms"],
    ]);
  });

  it("labels the page by the answer, else by the kind", () => {
    const cases = [
      ["genre", {}, "Genre"],
      ["decade", null, "Decade"],
      ["network", { label: "Broadcaster" }, "Broadcaster"],
      ["mood", {}, "Mood"],
    ];
    for (const [kind, answer, want] of cases) assert.equal(lists.browseLabel(kind, answer), want, kind);
  });
});

describe("cleaned titles", () => {
  it("drops paths, leading track numbers and hashes", () => {
    const cases = [
      ["Music/Album/03 - Blue Hour", "Blue Hour"],
      ["C:\\Music\\07_Dew", "Dew"],
      ["1. Intro", "Intro"],
      ["1999 Party", "1999 Party"],
      ["123 Main St", "Main St"],
      ["0123456789abcdef0123 - Song", "Song"],
      ["0123456789abcdef0123", "Untitled"],
      ["  ", "Untitled"],
      [null, "Untitled"],
    ];
    for (const [raw, want] of cases) assert.equal(home.cleanTrackTitle(raw), want, String(raw));
  });

  it("keeps a secondary label without raw identifiers", () => {
    assert.equal(home.cleanSecondaryLabel("Kettle Quartet"), "Kettle Quartet");
    assert.equal(home.cleanSecondaryLabel("0123456789abcdef0123"), "");
    assert.equal(home.cleanSecondaryLabel("Live · 0123456789abcdef0123"), "Live");
  });
});

describe("the cached fetch", () => {
  let clock;
  let storage;
  let restore;
  let active;
  beforeEach(() => {
    if (restore) restore();
    clock = new VirtualClock();
    storage = new MemoryStorage();
    active = { active: "p1" };
    restore = home.configureHome({
      storage: () => storage,
      api: { profiles: async () => (active instanceof Error ? Promise.reject(active) : active) },
      setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
      clearTimeout: (t) => clock.clearTimeout(t),
    });
  });
  const answerAfter = (ms, value, fail) =>
    () => new Promise((resolve, reject) => clock.setTimeout(() => (fail ? reject(new Error("down")) : resolve(value)), ms));
  const cacheOf = () => JSON.parse(storage.getItem(home.HOME_CACHE_KEY) || "{}");
  const entriesOf = (profile, values) => JSON.stringify(Object.fromEntries(Object.entries(values).map(([k, value]) => [k, { profile, value }])));

  it("answers by the budget from the fresh value, the cache, or the late answer", async () => {
    const cases = [
      ["fresh in time", { k: "old" }, answerAfter(100, "new"), 100, "new", "new"],
      ["slow with a cache", { k: "old" }, answerAfter(2000, "new"), 350, "old", "new"],
      ["slow without a cache", {}, answerAfter(2000, "new"), 2000, "new", "new"],
      ["failed with a cache", { k: "old" }, answerAfter(2000, null, true), 350, "old", "old"],
      ["failed without a cache", {}, answerAfter(100, null, true), 100, undefined, undefined],
    ];
    for (const [name, cached, fetcher, at, want, kept] of cases) {
      storage = new MemoryStorage({ [home.HOME_CACHE_KEY]: entriesOf("p1", cached) });
      let got = "pending";
      home.homeCached("k", fetcher).then((v) => (got = v));
      await clock.advance(at - 1);
      assert.equal(got, "pending", name + ": not before");
      await clock.advance(1);
      assert.equal(got, want, name);
      await clock.advance(5000);
      assert.deepEqual(cacheOf().k, kept === undefined ? undefined : { profile: "p1", value: kept }, name + ": the cache afterwards");
    }
  });

  it("never answers another profile's entry and drops it on the next write", async () => {
    storage = new MemoryStorage({ [home.HOME_CACHE_KEY]: JSON.stringify({ k: { profile: "p2", value: "theirs" }, j: { profile: "p2", value: "theirs" }, old: "unmarked" }) });
    let got = "pending";
    home.homeCached("k", answerAfter(2000, "mine")).then((v) => (got = v));
    await clock.advance(350);
    assert.equal(got, "pending", "the other profile's entry counts as absent");
    assert.deepEqual(home.homeCacheReadAll(), {});
    await clock.advance(1650);
    assert.equal(got, "mine");
    await clock.advance(HOME_CACHE_WRITE_MS);
    assert.deepEqual(cacheOf(), { k: { profile: "p1", value: "mine" } });
  });

  it("reads and writes nothing while the active profile cannot be learned", async () => {
    active = new Error("refused");
    storage = new MemoryStorage({ [home.HOME_CACHE_KEY]: entriesOf("", { k: "old" }) });
    let got = "pending";
    home.homeCached("k", answerAfter(2000, "new")).then((v) => (got = v));
    await clock.advance(350);
    assert.equal(got, "pending");
    await clock.advance(1650);
    assert.equal(got, "new");
    assert.deepEqual(cacheOf(), { k: { profile: "", value: "old" } });
  });

  it("is cleared when the client activates another profile, and drops answers read before", async () => {
    storage = new MemoryStorage({ [home.HOME_CACHE_KEY]: entriesOf("p1", { k: "old" }) });
    await home.homeCached("a", () => 1);
    await clock.advance(HOME_CACHE_WRITE_MS);
    assert.deepEqual(Object.keys(cacheOf()).sort(), ["a", "k"]);
    const late = home.homeCached("b", answerAfter(1000, "read as p1"));
    setActiveProfile("p1");
    assert.deepEqual(Object.keys(cacheOf()).sort(), ["a", "k"], "the same profile keeps the cache");
    setActiveProfile("p2");
    assert.equal(storage.getItem(home.HOME_CACHE_KEY), null);
    await clock.advance(1000);
    assert.equal(await late, "read as p1");
    assert.equal(storage.getItem(home.HOME_CACHE_KEY), null, "an answer read for the profile before is not kept");
    await home.homeCached("c", () => 3);
    await clock.advance(HOME_CACHE_WRITE_MS);
    assert.deepEqual(cacheOf(), { c: { profile: "p2", value: 3 } });
  });

  it("stores the writes of many sections once, and reads what another page stored", async () => {
    let stored = 0;
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (k, v) => {
      stored++;
      setItem(k, v);
    };
    await Promise.all(["a", "b", "c"].map((k, i) => home.homeCached(k, () => i)));
    await clock.advance(HOME_CACHE_WRITE_MS - 1);
    assert.equal(stored, 0);
    await clock.advance(1);
    assert.equal(stored, 1);
    assert.deepEqual(home.homeCacheReadAll(), { a: 0, b: 1, c: 2 });
    setItem(home.HOME_CACHE_KEY, entriesOf("p1", { other: "page" }));
    assert.deepEqual(home.homeCacheReadAll(), { other: "page" });
  });

  it("keeps the other sections and survives an unreadable cache", async () => {
    storage = new MemoryStorage({ [home.HOME_CACHE_KEY]: "{not json" });
    const got = home.homeCached("a", () => 1);
    await clock.advance(0);
    assert.equal(await got, 1);
    await home.homeCached("b", () => 2);
    await clock.advance(0);
    assert.deepEqual(home.homeCacheReadAll(), { a: 1, b: 2 });
  });
});

describe("stale while revalidate", () => {
  const ctx = (doc) => ({
    loading: () => doc.createElement("progress"),
    emptyState: (title) => Object.assign(doc.createElement("p"), { className: "empty" }, { title }),
    errorState: (err) => {
      const n = doc.createElement("p");
      n.className = "error";
      n.setAttribute("data-message", err.message);
      return n;
    },
    go() {},
  });
  const store = (items) => ({
    hasFavoriteSnapshot: () => items !== null,
    favoriteItems: () => items || [],
    rememberFavorites: () => {},
  });

  it("keeps a painted copy when the request fails and shows the error when nothing was painted", async () => {
    const cases = [
      ["a copy", [{ id: "al", type: "music.album", attrs: { title: "Night" } }], ".card", null],
      ["no copy", null, null, "favourites are resting"],
    ];
    for (const [name, items, kept, error] of cases) {
      const doc = installFakeDocument();
      const mount = doc.createElement("div");
      doc.body.appendChild(mount);
      const restore = lists.configureCollections({
        store: store(items),
        api: { favorites: () => Promise.reject(new Error("favourites are resting")) },
      });
      try {
        await lists.renderFavorites(mount, ctx(doc));
      } finally {
        restore();
      }
      if (kept) assert.ok(mount.querySelector(kept), name + ": the copy stays");
      const err = mount.querySelector(".error");
      assert.equal(err ? err.getAttribute("data-message") : null, error, name);
    }
  });
});

describe("card items, shapes and playable records", () => {
  it("normalises item types and shapes cards, rails and grids by them", () => {
    const cases = [
      [{ entityType: "Album" }, "music.album", "is-square"],
      [{ kind: "movie" }, "movies.movie", "is-poster"],
      [{ mediaType: "episode" }, "tv.episode", "is-wide"],
      [{ type: "issue" }, "comics.issue", "is-poster"],
      [{ type: "podcasts.episode" }, "podcasts.episode", "is-square"],
      [{ type: "gadget" }, "gadget", "is-square"],
    ];
    for (const [item, type, shape] of cases) {
      assert.equal(home.itemType(item), type, JSON.stringify(item));
      assert.equal(home.shapeClass(type, false), shape, type);
    }
    assert.equal(home.shapeClass("music.artist", true), "is-person");
    assert.equal(home.cardClass("music.artist", true), "card is-person person");
    assert.equal(home.railScrollerClass(["is-poster", "is-poster"]), "rail-scroller poster");
    assert.equal(home.railScrollerClass(["is-poster", "is-square"]), "rail-scroller");
    assert.equal(home.gridClassForShapes(["is-wide"]), "grid wide");
    assert.equal(home.gridClassForShapes([]), "grid");
  });

  it("makes a track record, a media record or nothing of a detail answer", () => {
    const cases = [
      [
        "a track with its related album and artist",
        {
          entity: { id: "t", type: "music.track", attrs: { title: "02 - Dew", ext: "MP3" } },
          relationships: [{ entity: { id: "al", type: "music.album", attrs: { title: "Morning" } } }],
          outgoing: [{ id: "ar", type: "music.artist", attrs: { name: "Pale Fields" } }],
        },
        { id: "t", title: "Dew", artist: "Pale Fields", artistId: "ar", album: "Morning", albumId: "al", ext: "mp3", chip: false },
      ],
      [
        "relationships that are not lists",
        { entity: { id: "t", type: "music.track", attrs: { title: "Dew", artist: "Olive" } }, relationships: {}, outgoing: "x" },
        { id: "t", title: "Dew", artist: "Olive", artistId: "", album: "", albumId: "", ext: "", chip: false },
      ],
      [
        "a film",
        { entity: { id: "m", type: "movies.movie", attrs: { title: "Heat", studio: "Forward" } } },
        { id: "m", title: "Heat", artist: "Forward", ext: "", video: true },
      ],
      ["an album", { entity: { id: "a", type: "music.album", attrs: { title: "Morning" } } }, null],
    ];
    for (const [name, detail, want] of cases) assert.deepEqual(home.playableFromDetail(detail), want, name);
  });
});

describe("daily mixes", () => {
  const mixTrack = (id, artist, albumId) => ({ entity: { id, type: "music.track", attrs: { title: id, artist, albumId } } });

  it("keeps mixes with music, numbers them and words their subtitles", () => {
    const pair = [
      {
        mixes: [
          { title: "Kettle Quartet Mix", items: [mixTrack("a", "Kettle Quartet"), mixTrack("b", "Pale Fields"), mixTrack("c", "pale fields")] },
          { id: "films", items: [{ entity: { id: "m", type: "movies.movie" } }] },
          { items: [mixTrack("d", "Arlo"), mixTrack("e", "Bex"), mixTrack("f", "Cyd"), mixTrack("g", "Dune")] },
          { title: "Solo", items: [mixTrack("h", "Solo")] },
        ],
      },
      null,
    ];
    const mixes = lists.usableMixes(pair);
    assert.deepEqual(mixes.map((m) => [m.id, m.title]), [["daily-1", "Kettle Quartet Mix"], ["daily-3", "Daily Mix 3"], ["daily-4", "Solo"]]);
    assert.deepEqual(mixes.map(lists.mixSubtitle), ["Featuring Pale Fields", "Featuring Arlo, Bex, Cyd and more", "1 track"]);
    assert.equal(lists.mixSubtitle({ items: [] }), "Fresh picks");
  });

  it("saves a mix as a playlist and keeps the tracks whose additions went through", async () => {
    const doc = installFakeDocument();
    const mount = doc.createElement("div");
    doc.body.appendChild(mount);
    const added = [];
    const toasts = [];
    const api = {
      dailyMixes: async () => ({ mixes: [{ id: "daily-1", title: "Evening", items: [mixTrack("a", "X"), mixTrack("b", "X"), mixTrack("c", "X")] }] }),
      mixHistory: async () => ({ items: [] }),
      createPlaylist: async (body) => ({ id: "p1", ...body }),
      addToPlaylist: async (pid, id) => {
        if (id === "b") throw new Error("refused");
        added.push([pid, id]);
      },
      playlists: async () => [],
      isLocalServer: () => false,
    };
    const restoreHome = home.configureHome({ storage: () => new MemoryStorage() });
    const restore = lists.configureCollections({
      api,
      notify: (m) => toasts.push(m),
      store: { rememberPlaylists: () => {} },
    });
    try {
      const ctx = { loading: () => doc.createElement("progress"), emptyState: () => doc.createElement("p"), go() {}, playQueue() {} };
      await lists.renderDailyMixPage(mount, ctx, "daily-1");
      const save = mount.querySelectorAll("button").find((b) => b.textContent === "Save");
      await save.onclick();
      await new Promise((r) => setImmediate(r));
    } finally {
      restore();
      restoreHome();
    }
    assert.deepEqual(added, [["p1", "a"], ["p1", "c"]]);
    assert.deepEqual(toasts, ["Saved “Evening”"]);
  });
});

describe("plug-in pages", () => {
  it("shows the registered page, its empty state, or that the route is not registered", async () => {
    const cases = [
      ["nothing registered", [], "Plugin view unavailable"],
      ["no render function", [{ route: "/plugin/x", label: "X" }], "Plugin view unavailable"],
      ["a node", [{ route: "#/plugin/x", render: ({ el }) => el("div", { class: "from-plugin" }, "hi") }], ".from-plugin"],
      ["no node", [{ route: "/plugin/x", label: "Xylo", render: () => null }], "Xylo"],
      ["a failure", [{ route: "/plugin/x", render: () => Promise.reject(new Error("broken")) }], "error:broken"],
    ];
    for (const [name, items, want] of cases) {
      const doc = installFakeDocument();
      const mount = doc.createElement("div");
      doc.body.appendChild(mount);
      const ctx = {
        loading: () => doc.createElement("progress"),
        emptyState: (title) => {
          const p = doc.createElement("p");
          p.className = "empty";
          p.textContent = title;
          return p;
        },
        errorState: (err) => {
          const p = doc.createElement("p");
          p.className = "error";
          p.textContent = "error:" + err.message;
          return p;
        },
      };
      const restore = lists.configureCollections({ plugins: () => items });
      try {
        await lists.renderPluginRoute(mount, ctx, "#/plugin/x");
      } finally {
        restore();
      }
      const shown = want.startsWith(".") ? (mount.querySelector(want) ? want : mount.textContent) : mount.textContent;
      assert.equal(shown, want, name);
    }
  });
});

describe("card rails", () => {
  it("builds genre tiles, continue cards or shaped cards with the card's heading", () => {
    installFakeDocument();
    const ctx = { go() {}, modes: [] };
    const genres = home.cardRail({ items: [{ id: "g1", type: "music.genre", title: "Jazz" }, { id: "g2", type: "music.genre", title: "Folk" }] }, ctx);
    assert.ok(genres.classList.contains("genre-rail"));
    assert.equal(genres.querySelector(".rail-title").textContent, "Genres");
    assert.deepEqual(genres.querySelectorAll(".genre-tile-name").map((n) => n.textContent), ["Jazz", "Folk"]);

    const cont = home.cardRail({ title: "Continue Watching", items: [{ entityId: "m1", type: "movie", title: "Heat", progress: 0.426 }, { entityId: "e1", type: "episode", title: "Pilot" }] }, ctx);
    const cards = cont.querySelectorAll(".continue-card");
    assert.deepEqual(cards.map((c) => c.getAttribute("aria-label")), ["Resume Heat", "Resume Pilot"]);
    assert.equal(cards[0].querySelector(".card-progress-bar").getAttribute("style"), "width:43%");
    assert.equal(cards[1].querySelector(".card-progress-bar"), null, "no bar without progress");
    assert.equal(cont.querySelector(".rail-scroller").className, "rail-scroller wide");

    const films = home.cardRail({ section: "New Films", modeId: "music", items: [{ id: "m1", kind: "movie", title: "Heat" }, { id: "m2", kind: "movie" }] }, ctx);
    assert.equal(films.querySelector(".rail-scroller").className, "rail-scroller poster");
    assert.equal(films.querySelector(".rail-title-link").getAttribute("href"), "#/recent/music.album");
    assert.deepEqual(films.querySelectorAll(".card-title").map((n) => n.textContent), ["Heat", "Untitled"]);
    assert.equal(home.cardRail({ title: "Odd", modeId: "nowhere", items: [] }, ctx).querySelector(".rail-title-link"), null, "no link for an unknown mode");
  });
});

describe("the server's answer after the store's copy", () => {
  it("repaints only when it shows something else", async () => {
    const cases = [
      ["the same playlist", ["a", "b"], ["a", "b"], 1],
      ["a track more", ["a"], ["a", "b"], 2],
    ];
    for (const [name, before, after, paints] of cases) {
      const doc = installFakeDocument();
      const mount = doc.createElement("div");
      doc.body.appendChild(mount);
      const entities = (ids) => ids.map((id) => track(id));
      let current = { collection: { id: "p", name: "Set", items: before.map((id) => ({ entityId: id })) }, entities: entities(before) };
      const store = {
        hasPlaylistSnapshot: () => true,
        playlistSnapshot: () => current,
        rememberPlaylistDetail: () => {
          current = { collection: { id: "p", name: "Set", items: after.map((id) => ({ entityId: id })) }, entities: entities(after) };
        },
      };
      let heroes = 0;
      const restore = lists.configureCollections({ store, api: { playlist: async () => ({ collection: { id: "p" } }) } });
      const observed = new MutationTracker(mount, () => (heroes += 1));
      try {
        await lists.renderPlaylist(mount, { loading: () => doc.createElement("progress"), emptyState: () => doc.createElement("p"), go() {} }, "p");
      } finally {
        restore();
        observed.stop();
      }
      assert.equal(heroes, paints, name);
    }
  });
});

// Counts how often a fresh playlist hero is appended to mount.
class MutationTracker {
  constructor(mount, onHero) {
    const append = mount.appendChild.bind(mount);
    mount.appendChild = (child) => {
      if (child.classList && child.classList.contains("playlist-detail-hero")) onHero();
      return append(child);
    };
    this.stop = () => delete mount.appendChild;
  }
}
