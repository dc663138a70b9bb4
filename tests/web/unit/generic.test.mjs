// Generic mode views: section routes to types, the declarative tables
// (shapes, playable media, ordering keys, IMDb type labels, rating strips,
// fact chips, versions), the card's watched toggle and click, the grid's
// empty and error states, and the entity page's video and rich layouts.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { deferred } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const G = { ...(await import("../../../web/pages/generic/generic.js")), ...(await import("../../../web/ui/mode-cards.js")) };
const { entityStore } = await import("../../../web/data/store.js");

let doc;
let went;
let played;
let updater;

const node = (cls, text) => {
  const n = doc.createElement("div");
  n.setAttribute("class", cls);
  n.textContent = text;
  return n;
};
const ctx = () => ({
  go: (h) => went.push(h),
  playTrack: (t, o) => played.push(["track", t, o]),
  playQueue: (l, i, o) => played.push(["queue", l, o]),
  addToQueue: (l, o) => played.push(["append", l, o]),
  addNext: (l) => played.push(["next", l]),
  setRouteUpdater: (fn) => {
    updater = fn;
  },
  loading: (label) => node("state loading", label),
  errorState: (err) => node("state error-state", err.message),
  emptyState: (title, body) => node("state empty", title + " | " + body),
  breadcrumbs: () => null,
});

beforeEach(() => {
  doc = installFakeDocument();
  went = [];
  played = [];
  updater = null;
});

function mount() {
  const m = doc.createElement("div");
  doc.body.appendChild(m);
  return m;
}

const MOVIES = {
  id: "movies",
  name: "Movies",
  entityTypes: [
    { id: "movies.actor", name: "Actor", plural: "Actors", isPerson: true },
    { id: "movies.movie", name: "Movie", plural: "Movies" },
    { id: "movies.collection", name: "Collection" },
    { id: "movies.studio", name: "Studio", plural: "Studios" },
  ],
  nav: [
    { label: "Home", route: "/" },
    { label: "Films", route: "/movies" },
    { label: "Studios", route: "/companies" },
    { label: "Sets", route: "/collection" },
    { label: "Cast", route: "/actor" },
    { label: "Decades", route: "/decades" },
  ],
};

describe("routes and default types", () => {
  it("maps routes by plural, name, id part and finally label", () => {
    assert.deepEqual(G.routeTypeMap(MOVIES), {
      "/movies": "movies.movie",
      "/companies": "movies.studio",
      "/collection": "movies.collection",
      "/actor": "movies.actor",
    });
  });

  const cases = [
    ["the first mapped route", MOVIES, "movies.movie"],
    [
      "only the second route maps",
      { entityTypes: [{ id: "tv.person", isPerson: true }, { id: "tv.season" }, { id: "tv.show", plural: "Shows" }], nav: [{ route: "/x" }, { route: "/shows" }] },
      "tv.show",
    ],
    ["no route maps: first non-person", { entityTypes: [{ id: "a.host", isPerson: true }, { id: "a.thing" }], nav: [{ route: "/zzz" }] }, "a.thing"],
    ["only persons: the first type", { entityTypes: [{ id: "a.host", isPerson: true }], nav: [] }, "a.host"],
    ["no types", { entityTypes: [], nav: [{ route: "/x" }] }, null],
  ];
  for (const [name, mode, want] of cases) it(name, () => assert.equal(G.defaultTypeFor(mode), want));
});

describe("tables", () => {
  it("shapes and grid classes", () => {
    const cases = [
      ["movies.movie", "poster", "grid posters"],
      ["tv.episode", "wide", "grid wide"],
      ["comics.cover_artist", "person", "grid"],
      ["podcasts.network", "square", "grid"],
    ];
    for (const [type, shape, cls] of cases) {
      assert.equal(G.shapeForType(type), shape, type);
      assert.equal(G.gridClassForType(type), cls, type);
    }
  });

  it("playable media: video by type or extension, audio by type with an extension", () => {
    const cases = [
      [{ type: "movies.movie", attrs: {} }, true, false],
      [{ type: "games.game", attrs: { ext: ".MKV" } }, true, false],
      [{ type: "audiobooks.book", attrs: {} }, false, false],
      [{ type: "audiobooks.book", attrs: {}, file: { extension: "m4b" } }, false, true],
      [{ type: "comics.issue", attrs: { ext: "flac" } }, false, true],
      [{ type: "comics.issue", attrs: { ext: "cbz" } }, false, false],
    ];
    for (const [e, video, audio] of cases) {
      assert.equal(G.isVideoEntity(e), video, JSON.stringify(e));
      assert.equal(G.isAudioEntity(e), audio, JSON.stringify(e));
    }
  });

  it("a queue entry from an episode", () => {
    const e = { id: "ep1", type: "tv.episode", name: "Pilot", attrs: { show: "Night Shift", seriesId: "s1", ext: "MP4" } };
    assert.deepEqual(G.mediaTrackFromEntity(e, { id: "f9" }), {
      id: "ep1", title: "Pilot", artist: "Night Shift", artistId: "", album: "", albumId: "s1", sourceId: "s1", ext: "mp4", video: true, fileId: "f9",
    });
    assert.equal(G.videoTrackFromEntity(e).fileId, "");
    assert.equal(G.mediaTrackFromEntity({ id: "b", type: "audiobooks.book", canonicalName: "Dune", attrs: { author: "F" } }).title, "Dune");
    const scanned = { id: "ep2", type: "tv.episode", canonicalName: "Night Shift S01E02", sortName: "Night Shift S001E0002", attrs: { show: "Night Shift", season: 1, episode: 2 } };
    assert.equal(G.mediaTrackFromEntity(scanned).title, "Episode 2", "an untitled episode is not named by its catalogue code");
  });

  it("hierarchy order keys (no season → 9999, issue \"1.5\" and \"-1\", podcast dates)", () => {
    const at = (attrs) => ({ attrs });
    const cases = [
      ["season absent", G.seasonNumber(at({})), 9999],
      ["season given", G.seasonNumber(at({ season: 2 })), 2],
      ["episode without season", G.episodeOrder(at({ episode: 3 })), 99990003],
      ["episode by number", G.episodeOrder(at({ season: 1, number: 4 })), 10004],
      ["episode missing", G.episodeOrder(at({ season: 1 })), 10000],
      ["issue 1.5", G.issueOrder(at({ number: "1.5" })), 1.5],
      ["issue -1 sorts last", G.issueOrder(at({ number: "-1" })), 999999],
      ["issue invalid", G.issueOrder(at({ number: "annual" })), 999999],
      ["issue missing", G.issueOrder(at({})), 999999],
      ["podcast by date", G.podcastEpisodeOrder(at({ date: "2024-03-01T00:00:00Z" })), Date.UTC(2024, 2, 1)],
      ["podcast bad date", G.podcastEpisodeOrder(at({ date: "soon" })), 0],
      ["podcast by season and number", G.podcastEpisodeOrder(at({ season: 2, number: 7 })), 200007],
    ];
    for (const [name, got, want] of cases) assert.equal(got, want, name);
    const issues = [at({ number: "-1" }), at({ number: "2" }), at({ number: "1.5" })].sort((a, b) => G.issueOrder(a) - G.issueOrder(b));
    assert.deepEqual(issues.map((i) => i.attrs.number), ["1.5", "2", "-1"]);
  });

  it("IMDb type labels", () => {
    const cases = [
      ["movie", "Movie"], ["short", "Short"], ["tvEpisode", "Episode"], ["tvMiniSeries", "Miniseries"], ["tvMovie", "TV Movie"],
      ["tvSeries", "Series"], ["tvShort", "TV Short"], ["tvSpecial", "TV Special"], ["video", "Video"], ["videoGame", "Video Game"],
      ["constructor", "Constructor"], ["", ""],
    ];
    for (const [type, want] of cases) assert.equal(G.imdbTypeLabel(type), want, type);
  });

  it("card rating strip: IMDb rating, else rating, only films and series", () => {
    const cases = [
      [{ type: "movies.movie", attrs: { imdbRating: 8 } }, "IMDb 8"],
      [{ type: "tv.show", attrs: { imdbRating: 7.85 } }, "IMDb 7.8"],
      [{ type: "movies.movie", attrs: { rating: 6.5 } }, "IMDb 6.5"],
      [{ type: "movies.movie", attrs: { imdbRating: 0 } }, ""],
      [{ type: "movies.actor", attrs: { imdbRating: 9 } }, ""],
      [{ type: "games.game", attrs: { rating: 9 } }, ""],
    ];
    for (const [e, want] of cases) assert.equal(G.cardRatingText(e), want, JSON.stringify(e));
  });

  it("fact chips: the type's row, else six scalar attributes without title, name, ext or subsong", () => {
    assert.deepEqual(G.factChips({ type: "movies.movie", attrs: { year: 1999, runtime: 136.4, resolution: "1080p", codec: "", rating: 8.7 } }), [
      "Year: 1999", "Runtime: 136 min", "Resolution: 1080P", "Rating: 8.7",
    ]);
    const other = G.factChips({
      type: "x.thing",
      attrs: { title: "T", name: "N", ext: "mp4", subsong: 1, tags: ["a"], color: "red", sizeBytes: 3, a: 1, b: 2, c: 3, d: 4, e: 5 },
    });
    assert.deepEqual(other, ["Color: red", "Size bytes: 3", "A: 1", "B: 2", "C: 3", "D: 4"]);
  });

  it("card subtitles by type", () => {
    const cases = [
      [{ type: "comics.issue", attrs: { series: "Saga", number: 3 } }, "Saga #3"],
      [{ type: "audiobooks.book", attrs: { author: "Le Guin" } }, "Le Guin"],
      [{ type: "podcasts.podcast", attrs: { episodeCount: 12 } }, "12 episodes"],
      [{ type: "podcasts.episode", attrs: { podcast: "Pod", number: 5 } }, "Pod · Episode 5"],
      [{ type: "podcasts.episode", attrs: { podcast: "Pod", date: "2024-01-02", number: 5 } }, "Pod · 2024-01-02"],
      [{ type: "tv.show", watchedCount: 1, watchTotal: 4, attrs: { year: 2020 } }, "1/4 · 2020"],
      [{ type: "tv.season", attrs: { episodeCount: 2 } }, "2 episodes"],
      [{ type: "movies.director", attrs: { year: 1970 } }, ""],
      [{ type: "games.game", attrs: { platform: "SNES" } }, "SNES"],
      [{ type: "x.file", attrs: { ext: "MKV" } }, ".mkv"],
    ];
    for (const [e, want] of cases) assert.equal(G.cardSubtitle(e), want, JSON.stringify(e));
  });

  it("playable files: parts in number order, versions with the selected one, labels", () => {
    const parts = G.playableFiles({ files: [{ id: "b", role: "part2", playable: true }, { id: "a", role: "Part: 1", playable: true }, { id: "x", role: "part3" }] });
    assert.deepEqual(parts.parts.map((f) => f.id), ["a", "b"]);
    assert.deepEqual(parts.versions, []);
    const v = G.playableFiles({ files: [{ id: "hd", playable: true }, { id: "uhd", playable: true, selected: true }] });
    assert.equal(v.selected.id, "uhd");
    assert.equal(G.playableFiles({ file: { id: "only" } }).selected.id, "only");
    const labels = [
      [{ height: 2160, extension: ".mkv", videoBitrate: 25_340_000 }, "4K · MKV · 25.3 Mbps"],
      [{ height: 720, extension: "mp4" }, "720p · MP4"],
      [{}, "Version"],
    ];
    for (const [f, want] of labels) assert.equal(G.versionLabel(f), want);
  });
});

describe("cards", () => {
  const film = (extra = {}) => ({ id: "m1", type: "movies.movie", name: "Heat", watched: false, attrs: { year: 1995, imdbRating: 8.3, ext: "mkv" }, ...extra });

  it("a film card: poster video card, rating strip, hidden watched badge, toggle, menu with play entries", () => {
    const card = G.modeCard(film(), ctx(), MOVIES, false, "movies.movie", { api: {} });
    assert.match(card.getAttribute("class"), /is-poster/);
    assert.match(card.getAttribute("class"), /video-card/);
    assert.equal(card.querySelector(".card-rating-strip").textContent, "IMDb 8.3");
    assert.ok(card.querySelector(".watched-badge").hasAttribute("hidden"));
    assert.equal(card.querySelector(".watch-toggle").getAttribute("title"), "Mark watched");
    assert.equal(card.querySelector(".card-menu summary").getAttribute("title"), "More actions");
    assert.deepEqual(card.querySelectorAll(".menu-item").map((n) => n.textContent), ["Play", "Play Next", "Add to Queue", "Add to Playlist", "Get Info"]);
    assert.equal(card.querySelector(".card-subtitle").textContent, "1995");
  });

  it("a show card counts watched episodes; a container card opens its page on click", () => {
    const show = { id: "s1", type: "tv.show", name: "Show", watched: false, watchedCount: 2, watchTotal: 4, attrs: {} };
    const card = G.modeCard(show, ctx(), MOVIES, false, "tv.show", { api: {} });
    const badge = card.querySelector(".watched-badge");
    assert.equal(badge.textContent, "2/4");
    assert.equal(badge.getAttribute("title"), "Watched episodes");
    assert.equal(card.querySelector(".watch-toggle"), null);
    assert.deepEqual(card.querySelectorAll(".menu-item").map((n) => n.textContent), ["Add to Playlist", "Get Info"]);
    card.onclick();
    assert.deepEqual(went, ["#/entity/s1"]);
    assert.equal(played.length, 0);
  });

  it("a film record without a watched state is unwatched and keeps its toggle; a studio has neither", () => {
    const bare = G.modeCard({ id: "m9", type: "movies.movie", name: "Bare", attrs: {} }, ctx(), MOVIES, false, "movies.movie", { api: {} });
    assert.equal(bare.querySelector(".watch-toggle").getAttribute("aria-pressed"), "false");
    assert.ok(bare.querySelector(".watched-badge").hasAttribute("hidden"));
    const studio = G.modeCard({ id: "s9", type: "movies.studio", name: "Studio", attrs: {} }, ctx(), MOVIES, false, "movies.studio", { api: {} });
    assert.equal(studio.querySelector(".watch-toggle"), null);
    assert.equal(studio.querySelector(".watched-badge"), null);
  });

  it("a playable card plays at once with one entry and no file", () => {
    const card = G.modeCard(film(), ctx(), MOVIES, false, "movies.movie", { api: {} });
    card.onclick();
    assert.equal(went.length, 0);
    assert.equal(played[0][0], "track");
    assert.equal(played[0][1].id, "m1");
    assert.equal(played[0][1].fileId, "");
  });

  it("the watched toggle disables while sending, adopts the answer and reports failures", async () => {
    const sent = [];
    const gate = deferred();
    const toasts = [];
    let fail = false;
    const server = {
      setWatched: async (id, value) => {
        sent.push([id, value]);
        await gate.promise;
        if (fail) throw new Error("server said no");
        return { watched: value };
      },
    };
    const card = G.modeCard(film(), ctx(), MOVIES, false, "movies.movie", { api: server, toast: (m) => toasts.push(m) });
    const toggle = card.querySelector(".watch-toggle");
    const done = toggle.onclick({ stopPropagation() {} });
    assert.equal(toggle.disabled, true);
    gate.resolve();
    await done;
    assert.deepEqual(sent, [["m1", true]]);
    assert.equal(toggle.disabled, false);
    assert.equal(toggle.getAttribute("aria-pressed"), "true");
    assert.equal(toggle.getAttribute("title"), "Mark unwatched");
    assert.equal(card.querySelector(".watched-badge").hasAttribute("hidden"), false);
    assert.match(card.getAttribute("class"), /watched/);
    fail = true;
    await toggle.onclick({ stopPropagation() {} });
    assert.deepEqual(toasts, ["server said no"]);
    assert.equal(toggle.getAttribute("title"), "Mark unwatched", "a failure keeps the state");
  });
});

describe("grid", () => {
  const storeOf = (list) => ({ hasType: () => true, byType: () => list, start: async () => {} });

  it("an empty list names the plural and the mode", async () => {
    const m = mount();
    await G.renderModeGrid(m, ctx(), MOVIES, "movies.collection", { store: storeOf([]) });
    assert.equal(m.querySelector(".state.empty").textContent,
      "No collections yet | Add a movies library and run a scan to populate this view.");
    assert.match(m.querySelector(".page-title").textContent, /^Collections /);
  });

  it("a load failure shows the error state", async () => {
    const m = mount();
    const store = { hasType: () => false, start: async () => {} };
    await G.renderModeGrid(m, ctx(), MOVIES, "movies.studio", { store, api: { entities: async () => { throw new Error("offline"); } } });
    assert.equal(m.querySelector(".error-state").textContent, "offline");
  });

  it("a list shows its count and cards, and the store's records replace them", async () => {
    const m = mount();
    const list = [{ id: "a", type: "movies.movie", name: "A", attrs: {} }, { id: "b", type: "movies.movie", name: "B", attrs: {} }];
    let now = list;
    const store = { hasType: () => true, byType: () => now, start: async () => {} };
    await G.renderModeGrid(m, ctx(), MOVIES, "movies.movie", { store });
    assert.equal(m.querySelector(".muted-count").textContent, "· 2");
    assert.match(m.querySelector(".grid.posters").getAttribute("class"), /posters/);
    now = [...list, { id: "c", type: "movies.movie", name: "C", attrs: {} }];
    assert.equal(updater(), true);
    assert.equal(m.querySelector(".muted-count").textContent, "· 3");
    m.remove();
    assert.equal(updater(), false);
  });
});

describe("entity page", () => {
  let saved;
  let details;
  beforeEach(() => {
    details = new Map();
    saved = { get: entityStore.get, detail: entityStore.detail, detailCached: entityStore.detailCached };
    entityStore.get = () => undefined;
    entityStore.detailCached = () => null;
    entityStore.detail = async (id) => {
      const d = details.get(id);
      if (d instanceof Error) throw d;
      return d;
    };
  });
  afterEach(() => Object.assign(entityStore, saved));

  const server = { isLocalServer: () => false };

  it("a film with two versions: video header with the critic badge and a version selector", async () => {
    details.set("m1", {
      entity: { id: "m1", type: "movies.movie", name: "Heat", attrs: { criticRating: 8.7 } },
      files: [{ id: "f1", playable: true, height: 1080, extension: "mkv" }, { id: "f2", playable: true, height: 2160, extension: "mp4", selected: true }],
    });
    const m = mount();
    await G.renderModeEntity(m, ctx(), MOVIES, "m1", null, { api: server });
    assert.ok(m.querySelector(".cinema-detail-header"));
    assert.ok(m.querySelectorAll(".cinema-badges .badge").map((n) => n.textContent).includes("Critic 87%"));
    const select = m.querySelector(".version-select");
    assert.equal(select.getAttribute("title"), "Playback version");
    assert.deepEqual(select.querySelectorAll("option").map((o) => o.textContent), ["1080p · MKV", "4K · MP4"]);
    m.querySelector(".btn.primary").onclick();
    assert.equal(played[0][1].fileId, "f2");
    select.value = "0";
    select.onchange();
    m.querySelector(".btn.primary").onclick();
    assert.equal(played[1][1].fileId, "f1");
  });

  it("a film in two parts plays both in order and shows no selector", async () => {
    details.set("m2", {
      entity: { id: "m2", type: "movies.movie", name: "Epic", attrs: {} },
      files: [{ id: "p2", playable: true, role: "part2" }, { id: "p1", playable: true, role: "part1" }],
    });
    const m = mount();
    await G.renderModeEntity(m, ctx(), MOVIES, "m2", null, { api: server });
    assert.equal(m.querySelector(".version-select"), null);
    m.querySelector(".btn.primary").onclick();
    assert.deepEqual(played[0][1].map((t) => t.fileId), ["p1", "p2"]);
  });

  it("a container's rich page: fact chips and play of its playable children", async () => {
    details.set("c1", {
      entity: { id: "c1", type: "audiobooks.series", name: "Saga", attrs: { bookCount: 2 } },
      outgoing: [
        { id: "b1", type: "audiobooks.book", name: "One", attrs: { ext: "m4b" } },
        { id: "b2", type: "audiobooks.book", name: "Two", attrs: { ext: "m4b" } },
      ],
    });
    const m = mount();
    await G.renderModeEntity(m, ctx(), MOVIES, "c1", null, { api: server });
    assert.deepEqual(m.querySelectorAll(".hero-facts .chip").map((n) => n.textContent), ["Books: 2"]);
    const labels = m.querySelectorAll(".hero-actions .btn").map((n) => n.textContent);
    assert.deepEqual(labels.slice(0, 2), ["▶  Play now", "⇄ Shuffle"]);
    m.querySelector(".btn.primary").onclick();
    assert.deepEqual(played[0][1].map((t) => t.id), ["b1", "b2"]);
  });

  it("related titles: listed kinds only, no people or self, once each, kind order then name, titled by their kind", async () => {
    const n = (id, type, name) => ({ id, type, name, attrs: {} });
    const got = G.relatedEntities(n("c1", "movies.collection", "Set"), [
      n("e1", "tv.episode", "Pilot"), n("m2", "movies.movie", "Zed"), n("m1", "movies.movie", "Alpha"), n("m1", "movies.movie", "Alpha"),
      n("a1", "movies.actor", "Ann"), n("c1", "movies.collection", "Set"), n("g1", "movies.genre", "Drama"), n("t1", "music.track", "Song"),
    ]);
    assert.deepEqual(got.map((e) => e.id), ["m1", "m2", "e1"]);
    assert.deepEqual(G.relatedEntities(n("a1", "movies.actor", "Ann"), [n("m1", "movies.movie", "Alpha")]), []);
    details.set("c2", { entity: n("c2", "movies.collection", "Set"), outgoing: [n("m1", "movies.movie", "Alpha"), n("m2", "movies.movie", "Zed")] });
    const m = mount();
    await G.renderModeEntity(m, ctx(), MOVIES, "c2", null, { api: server });
    assert.equal(m.querySelector(".related-rail .section-title").textContent, "More movies (2)");
  });

  it("breadcrumbs lead to the mode and to the type's grid route", async () => {
    details.set("s1", { entity: { id: "s1", type: "movies.studio", canonicalName: "Lumen", attrs: { founded: 1950 } } });
    const crumbs = [];
    const m = mount();
    await G.renderModeEntity(m, { ...ctx(), breadcrumbs: (pairs) => crumbs.push(pairs) && null }, MOVIES, "s1", null, { api: server });
    assert.deepEqual(crumbs, [[["Movies", "#/mode/movies"], ["Studios", "#/mode/movies/companies"], ["Lumen"]]]);
    assert.deepEqual(m.querySelectorAll(".hero-facts .chip").map((n) => n.textContent), ["Founded: 1950"]);
  });

  it("a failure and a missing entity show the error state", async () => {
    details.set("bad", new Error("boom"));
    const m = mount();
    await G.renderModeEntity(m, ctx(), MOVIES, "bad", null, { api: server });
    assert.equal(m.querySelector(".error-state").textContent, "boom");
    const n = mount();
    await G.renderModeEntity(n, ctx(), MOVIES, "none", null, { api: server });
    assert.equal(n.querySelector(".error-state").textContent, "entity not found");
  });
});

// --- film, series, podcast and comic pages ---

const V = await import("../../../web/pages/generic/video-pages.js");

const rel = (relType, fromEntityId, toEntityId, extra = {}) => ({
  relationship: { relType, fromEntityId, toEntityId, ...extra },
  direction: "incoming",
});
const ep = (id, season, episode, extra = {}) => ({ id, type: "tv.episode", name: id, attrs: { season, episode, ext: "mp4", ...extra } });
const seasonDetail = (id, number, episodes) => ({
  entity: { id, type: "tv.season", name: id, attrs: { season: number } },
  incoming: episodes,
  relationships: episodes.map((e) => ({ ...rel("tv.in_season", e.id, id), entity: e })),
});

describe("hierarchy names, progress and order", () => {
  it("season names: Specials, a 'Season <n>' title read from the number, other titles kept", () => {
    const cases = [
      [{ season: 0, title: "Extras" }, "Specials"],
      [{ season: 2, title: "Season 02" }, "Season 2"],
      [{ season: 3, title: "season 3" }, "Season 3"],
      [{ season: 4, title: "The Heist" }, "The Heist"],
      [{ season: 5 }, "Season 5"],
    ];
    for (const [attrs, want] of cases) assert.equal(V.seasonName({ id: "s", type: "tv.season", attrs }), want, JSON.stringify(attrs));
  });

  it("progress states: 4 s is neither watched nor in progress, 6 s is in progress, completed is watched", () => {
    const cases = [
      [null, "unwatched"],
      [{ positionSec: 4, completed: false }, "unwatched"],
      [{ positionSec: 5, completed: false }, "unwatched"],
      [{ positionSec: 6, completed: false }, "progress"],
      [{ positionSec: 0, completed: true }, "watched"],
    ];
    for (const [rec, want] of cases) assert.equal(V.progressState(rec), want, JSON.stringify(rec));
    const eps = [ep("a", 1, 1), ep("b", 1, 2), ep("c", 1, 3)];
    const cases2 = [
      [{ a: { positionSec: 4 }, b: { positionSec: 6 } }, { continueIndex: 1, firstUnwatchedIndex: 0 }],
      [{ a: { completed: true }, b: { positionSec: 4 } }, { continueIndex: -1, firstUnwatchedIndex: 1 }],
      [{ a: { completed: true }, b: { completed: true }, c: { completed: true } }, { continueIndex: -1, firstUnwatchedIndex: 0 }],
    ];
    for (const [progress, want] of cases2) assert.deepEqual(V.progressIndexes(eps, progress), want);
  });

  it("episode lines and podcast codes", () => {
    assert.equal(V.episodeLine(ep("e", 1, 3.7)), "Episode 3");
    assert.equal(V.episodeLine({ id: "e", attrs: { season: 1, number: 4 } }), "S01E04");
    const codes = [
      [{ date: "2024-02-01", season: 1, number: 2 }, "2024-02-01"],
      [{ season: 1, number: 2 }, "S01E02"],
      [{ number: 7 }, "E7"],
      [{}, "Episode"],
    ];
    for (const [attrs, want] of codes) assert.equal(V.podcastCode({ attrs }), want);
    assert.equal(V.clockText(6), "0:06");
    assert.equal(V.clockText(3725), "1:02:05");
  });
});

describe("reference titles", () => {
  it("filmography: roles split at commas, lower-cased, once each, most carried first; 'other' without one", () => {
    const items = [
      { title: "A", role: "actor, Director" },
      { title: "B", role: "Actor" },
      { title: "C", role: "" },
      { title: "D", role: "director,director" },
      { title: "E", role: "writer" },
    ];
    const cats = V.filmographyCategories(items);
    assert.deepEqual(cats.map((c) => c.label), ["Actor (2)", "Director (2)", "Other (1)", "Writer (1)"]);
    assert.deepEqual(cats.map((c) => c.items.map((x) => x.title)), [["A", "B"], ["A", "D"], ["C"], ["E"]]);
    const section = V.filmographySection(items);
    const rows = () => section.querySelectorAll(".filmography-title").map((n) => n.textContent);
    assert.deepEqual(rows(), ["A", "B"]);
    section.querySelectorAll(".tab")[1].onclick();
    assert.deepEqual(rows(), ["A", "D"]);
    assert.equal(section.querySelectorAll(".tab")[1].getAttribute("aria-selected"), "true");
  });

  it("collection merge: one owned card per IMDb id, later items fill only missing fields, by year then title", () => {
    const merged = V.mergeTitles(
      [{ imdbId: "tt0000001", title: "Alpha", year: 2001, inLibrary: true, entityId: "m1" }],
      [
        { imdbId: "TT0000001", title: "Alpha (reference)", year: 2001, rating: 7.5, inLibrary: false },
        { imdbId: "tt0000002", title: "Beta", year: 1999 },
        { title: "Gamma" },
        { title: "gamma" },
        { imdbId: "bad", entityId: "m3", title: "Delta", year: 2005 },
      ],
    );
    assert.deepEqual(merged.map((x) => x.title), ["Beta", "Alpha", "Delta", "Gamma"]);
    assert.deepEqual([merged[1].inLibrary, merged[1].entityId, merged[1].rating], [true, "m1", 7.5]);
  });

  it("title cards: owned ones open the local page, others link to IMDb in a new tab", () => {
    const owned = V.titleCard({ imdbId: "tt1", title: "Alpha", year: 2001, type: "tvMovie", role: "Actor", rating: 7, genres: ["Drama", "Crime", "War"], inLibrary: true, entityId: "m1" }, ctx());
    assert.equal(owned.tagName.toLowerCase(), "button");
    assert.equal(owned.getAttribute("title"), "Open local title");
    assert.equal(owned.querySelector(".card-rating-strip").textContent, "IMDb 7.0");
    assert.equal(owned.querySelector(".card-subtitle").textContent, "2001 · TV Movie · Actor · IMDb 7.0 · Drama, Crime");
    assert.equal(owned.querySelector(".title-badge").textContent, "In library");
    owned.onclick();
    assert.deepEqual(went, ["#/entity/m1"]);
    const cases = [
      [{ imdbId: "tt0111161", title: "Far", inLibrary: false }, "https://www.imdb.com/title/tt0111161/"],
      [{ imdbId: "tt0111161", title: "No id", inLibrary: true }, "https://www.imdb.com/title/tt0111161/"],
      [{ imdbId: "nm12", title: "Odd" }, "https://www.imdb.com/"],
    ];
    for (const [item, href] of cases) {
      const a = V.titleCard(item, ctx());
      assert.equal(a.tagName.toLowerCase(), "a");
      assert.equal(a.getAttribute("href"), href);
      assert.equal(a.getAttribute("target"), "_blank");
      assert.equal(a.getAttribute("rel"), "noopener noreferrer");
      assert.equal(a.getAttribute("title"), "Open on IMDb");
      assert.equal(a.querySelector(".title-badge").textContent, "IMDb");
    }
  });

  it("Media Info rows by pattern; badges that name nothing known are left out", () => {
    const rows = V.mediaInfoRows(["4K", "HDR10", "HEVC", "5.1", "E-AC-3", "Atmos", "English subtitles", "Extended", "SDR"]);
    assert.deepEqual(rows, [
      { label: "Video", value: "4K · HDR10 · HEVC" },
      { label: "Audio", value: "5.1 · E-AC-3 · Atmos" },
      { label: "Subtitles", value: "English subtitles" },
    ]);
    assert.equal(V.mediaInfoSection({ techBadges: ["Extended"] }), null);
  });

  it("extras pass only http(s) addresses; reviews keep text blocks of kind review", () => {
    const film = {
      id: "m1", type: "movies.movie", attrs: {
        videos: [{ name: "Trailer", url: "https://video.example/t", type: "Trailer", site: "YouTube" }, { name: "Bad", url: "javascript:alert(1)" }],
        texts: [{ kind: "review", source: "Paper", author: "Ann", text: "Good." }, { kind: "summary", text: "Plot." }, { kind: "review", text: "" }],
      },
    };
    const extras = V.extrasSection(film);
    assert.deepEqual(extras.querySelectorAll("a").map((a) => [a.getAttribute("href"), a.getAttribute("rel")]), [["https://video.example/t", "noopener noreferrer"]]);
    assert.equal(extras.querySelector(".extra-meta").textContent, "Trailer · YouTube");
    const reviews = V.reviewsSection(film);
    assert.deepEqual(reviews.querySelectorAll(".review-source").map((n) => n.textContent), ["Paper · Ann"]);
  });

  it("a shelf's › button scrolls by the larger of 240 px and 72 % of its width", () => {
    for (const [width, want] of [[200, 240], [1000, 720]]) {
      const shelf = doc.createElement("div");
      const calls = [];
      shelf.clientWidth = width;
      shelf.scrollBy = (o) => calls.push(o);
      const b = V.shelfButton(shelf);
      assert.deepEqual([b.textContent, b.getAttribute("title"), b.getAttribute("aria-label")], ["\u203A", "More", "Scroll shelf right"]);
      b.onclick();
      assert.deepEqual(calls, [{ left: want, behavior: "smooth" }]);
    }
  });
});

describe("series, collection and person pages", () => {
  let saved;
  let details;
  beforeEach(() => {
    details = new Map();
    saved = { get: entityStore.get, detail: entityStore.detail, detailCached: entityStore.detailCached, ready: entityStore.ready };
    entityStore.get = () => undefined;
    entityStore.detailCached = () => null;
    entityStore.detail = async (id) => details.get(id);
  });
  afterEach(() => Object.assign(entityStore, saved));

  const TV = {
    id: "tv", name: "TV",
    entityTypes: [{ id: "tv.show", name: "Show", plural: "Shows" }, { id: "tv.season", name: "Season" }, { id: "tv.episode", name: "Episode" }],
    nav: [{ label: "Shows", route: "/shows" }],
  };

  // A show of two seasons (numbered 2 and 1, the second's row without its
  // entity) whose season details and episode progress come from the maps.
  function showServer(progress, seasonDetails) {
    const asked = { entity: [], progress: [] };
    details.set("show", {
      entity: { id: "show", type: "tv.show", name: "Harbor", attrs: {} },
      incoming: [{ id: "s2", type: "tv.season", name: "s2", attrs: { season: 2 } }, { id: "s1", type: "tv.season", name: "s1", attrs: { season: 1 } }],
      relationships: [{ ...rel("tv.in_show", "s2", "show"), entity: { id: "s2" } }, rel("tv.in_show", "s1", "show")],
    });
    return {
      asked,
      isLocalServer: () => false,
      entity: async (id) => {
        asked.entity.push(id);
        const d = seasonDetails[id];
        if (d instanceof Error) throw d;
        return d;
      },
      progress: async (id) => {
        asked.progress.push(id);
        const p = progress[id];
        if (p instanceof Error) throw p;
        return { progress: p || null };
      },
    };
  }
  // A view context that also keeps the start index of the last queue.
  function queueCtx() {
    let at = -1;
    const c = { ...ctx(), playQueue: (l, i, o) => {
      at = i;
      played.push(["queue", l, o]);
    } };
    return { c, startIndex: () => at };
  }
  const seasons = {
    s1: seasonDetail("s1", 1, [ep("e12", 1, 2), ep("e11", 1, 1)]),
    s2: seasonDetail("s2", 2, [ep("e21", 2, 1), ep("e22", 2, 2)]),
  };

  it("a show: one detail per season and one progress per episode; the rail in season order; ▶ Play continues the episode in progress", async () => {
    const server = showServer({ e11: { completed: true }, e12: { positionSec: 4 }, e21: { positionSec: 6 }, e22: new Error("offline") }, seasons);
    const { c, startIndex } = queueCtx();
    const m = mount();
    await G.renderModeEntity(m, c, TV, "show", null, { api: server });
    assert.deepEqual(server.asked.entity.sort(), ["s1", "s2"]);
    assert.deepEqual(server.asked.progress.sort(), ["e11", "e12", "e21", "e22"]);
    assert.equal(m.querySelector(".hierarchy .section-title").textContent, "Seasons (2)");
    assert.deepEqual(m.querySelectorAll(".season-card .card-title").map((n) => n.textContent), ["Season 1", "Season 2"]);
    assert.deepEqual(m.querySelectorAll(".season-card .card-subtitle").map((n) => n.textContent), ["2 episodes", "2 episodes"]);
    assert.ok(m.querySelector(".hierarchy .shelf-more"));
    const primary = m.querySelectorAll(".video-actions .btn.primary");
    assert.deepEqual(primary.map((b) => b.textContent), ["\u25B6 Play"]);
    primary[0].onclick();
    const [kind, list, opts] = played[0];
    assert.equal(kind, "queue");
    assert.deepEqual(list.map((t) => t.id), ["e11", "e12", "e21", "e22"]);
    assert.equal(startIndex(), 2);
    assert.deepEqual(opts, { source: "continue", resume: true });
  });

  it("a show whose every episode is completed plays from the first; a failed season detail only empties that season", async () => {
    const done = { completed: true };
    const server = showServer({ e11: done, e12: done }, { s1: seasons.s1, s2: new Error("gone") });
    const { c, startIndex } = queueCtx();
    const m = mount();
    await G.renderModeEntity(m, c, TV, "show", null, { api: server });
    assert.deepEqual(m.querySelectorAll(".season-card .card-subtitle").map((n) => n.textContent), ["2 episodes"]);
    assert.equal(m.querySelectorAll(".season-card")[0].querySelectorAll(".watched-badge").length, 1);
    assert.equal(m.querySelectorAll(".season-card")[1].querySelectorAll(".watched-badge").length, 0);
    m.querySelector(".video-actions .btn.primary").onclick();
    assert.equal(startIndex(), 0);
    assert.deepEqual(played[0][2], { source: "play_now" });
  });

  it("a season: the episode grid with ✓ for completed episodes; the art plays the season from that episode", async () => {
    details.set("s1", seasons.s1);
    const server = { isLocalServer: () => false, progress: async (id) => ({ progress: id === "e12" ? { completed: true } : null }) };
    const { c, startIndex } = queueCtx();
    const m = mount();
    await G.renderModeEntity(m, c, TV, "s1", null, { api: server });
    assert.equal(m.querySelector(".hierarchy .section-title").textContent, "2 Episodes");
    const cards = m.querySelectorAll(".episode-card");
    assert.deepEqual(cards.map((n) => n.getAttribute("data-entity-id")), ["e11", "e12"]);
    assert.deepEqual(cards.map((n) => n.querySelectorAll(".watched-badge").length), [0, 1]);
    assert.equal(cards[1].querySelector(".watched-badge").textContent, "\u2713");
    cards[1].querySelector(".episode-art").onclick({ stopPropagation() {} });
    assert.equal(startIndex(), 1);
    assert.deepEqual(played[0][1].map((t) => t.id), ["e11", "e12"]);
    // The related rail leaves out the episodes the grid shows.
    assert.equal(m.querySelector(".related-rail"), null);
  });

  it("an episode page has the watched toggle and plays itself", async () => {
    details.set("e11", { entity: ep("e11", 1, 1), watched: false, files: [{ id: "f1", playable: true, extension: "mp4", selected: true }] });
    const server = { isLocalServer: () => false, setWatched: async () => ({ watched: true }) };
    const m = mount();
    await G.renderModeEntity(m, ctx(), TV, "e11", null, { api: server });
    const toggle = m.querySelector(".video-actions .watch-toggle");
    assert.equal(toggle.getAttribute("aria-pressed"), "false");
    await toggle.onclick();
    assert.equal(toggle.getAttribute("aria-pressed"), "true");
    assert.equal(toggle.getAttribute("title"), "Mark unwatched");
    m.querySelector(".video-actions .btn.primary").onclick();
    assert.deepEqual([played[0][0], played[0][1].fileId], ["track", "f1"]);
  });

  it("a collection merges its films with the franchise titles into 'Movies (<n>)'", async () => {
    const film = { id: "m1", type: "movies.movie", name: "Alpha", attrs: { title: "Alpha", year: 2001, imdbId: "tt0000001" } };
    details.set("c1", {
      entity: { id: "c1", type: "movies.collection", name: "Saga", attrs: {} },
      incoming: [film],
      relationships: [{ ...rel("movies.in_collection", "m1", "c1"), entity: film }],
    });
    const server = {
      isLocalServer: () => false,
      movieCollectionTitles: async () => ({ items: [{ imdbId: "tt0000001", title: "Alpha", year: 2001, inLibrary: false }, { imdbId: "tt0000002", title: "Beta", year: 2004 }] }),
    };
    const m = mount();
    await G.renderModeEntity(m, ctx(), MOVIES, "c1", null, { api: server });
    const section = m.querySelectorAll(".video-section.reference").find((s) => s.querySelector(".section-title").textContent === "Movies (2)");
    assert.ok(section);
    assert.deepEqual(section.querySelectorAll(".title-card").map((n) => n.getAttribute("title")), ["Open local title", "Open on IMDb"]);
  });

  it("a person page paints at once, then fills its slot from the store, known-for and filmography", async () => {
    const ready = deferred();
    entityStore.ready = () => ready.promise;
    const film = { id: "m1", type: "movies.movie", name: "Alpha", attrs: { hasLibraryContent: true, year: 2001 } };
    details.set("p1", {
      entity: { id: "p1", type: "movies.actor", name: "Ann Lee", attrs: {} },
      externalIds: [{ provider: "IMDb", externalId: "nm0000001" }],
      outgoing: [film],
      relationships: [{ relationship: { relType: "movies.acted_in", fromEntityId: "p1", toEntityId: "m1", role: "Lead" }, direction: "outgoing" }],
    });
    const asked = [];
    const server = {
      isLocalServer: () => false,
      personKnownFor: async (id, limit) => {
        asked.push(["known", id, limit]);
        return { items: [{ imdbId: "tt9", title: "Famous", year: 1990 }] };
      },
      personFilmography: async () => {
        throw Object.assign(new Error("no index"), { status: 503 });
      },
    };
    const m = mount();
    await G.renderModeEntity(m, ctx(), MOVIES, "p1", null, { api: server });
    assert.ok(m.querySelector(".cinema-person-header"));
    assert.ok(m.querySelector(".person-slot.pending"));
    assert.equal(m.querySelector(".video-actions"), null);
    ready.resolve(true);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(asked, [["known", "nm0000001", 12]]);
    const titles = m.querySelectorAll(".person-slot .section-title").map((n) => n.textContent);
    assert.deepEqual(titles, ["Movies & Shows in Media Libraries", "Known For"]);
    assert.equal(m.querySelector(".library-titles .card-subtitle").textContent, "Lead");
  });

  it("similar titles of a film with an IMDb id; a failed request other than 404 or 503 is logged and leaves them out", async () => {
    const logged = [];
    const restore = V.configureVideoPages({ log: (...a) => logged.push(a.join(" ")) });
    try {
      const film = (id) => ({ entity: { id, type: "movies.movie", name: id, attrs: {} }, externalIds: [{ provider: "imdb", externalId: "tt0000042" }] });
      details.set("m1", film("m1"));
      details.set("m2", film("m2"));
      const asked = [];
      const answers = { m1: { items: [{ imdbId: "tt7", title: "Like It", year: 2010 }] }, m2: Object.assign(new Error("broken"), { status: 500 }) };
      let which = "m1";
      const server = {
        isLocalServer: () => false,
        titleSimilar: async (id, limit) => {
          asked.push([id, limit]);
          const a = answers[which];
          if (a instanceof Error) throw a;
          return a;
        },
      };
      const m = mount();
      await G.renderModeEntity(m, ctx(), MOVIES, "m1", null, { api: server });
      const shelf = m.querySelectorAll(".video-section.reference").find((n) => n.querySelector(".section-title").textContent === "More Movies Like This");
      assert.deepEqual(shelf.querySelectorAll(".title-card .card-title").map((n) => n.textContent), ["Like It"]);
      assert.ok(shelf.querySelector(".shelf-more"));
      which = "m2";
      const n = mount();
      await G.renderModeEntity(n, ctx(), MOVIES, "m2", null, { api: server });
      assert.equal(n.querySelector(".video-section.reference"), null);
      assert.deepEqual(asked, [["tt0000042", 18], ["tt0000042", 18]]);
      assert.equal(logged.length, 1);
    } finally {
      restore();
    }
  });

  it("the play plan of a hierarchy: continue from the episode in progress (6 s, not 4 s), then play from the first unwatched", () => {
    const eps = [ep("a", 1, 1), ep("b", 1, 2), ep("c", 1, 3)];
    const cases = [
      [{ a: { completed: true }, b: { positionSec: 4 }, c: { positionSec: 6 } }, ["\u25B6  Continue watching", "\u25B6  Play"], [true, false]],
      [{ a: { completed: true }, b: { positionSec: 4 } }, ["\u25B6  Play"], [true]],
    ];
    for (const [progress, labels, primary] of cases) {
      const h = { kind: "season", episodes: eps, progress, ...V.progressIndexes(eps, progress) };
      const plan = G.playActions(ctx(), { id: "s", type: "tv.season", attrs: {} }, {}, [], h);
      assert.deepEqual(plan.buttons.map((b) => b.label), labels);
      assert.deepEqual(plan.buttons.map((b) => b.primary), primary);
    }
  });

  it("a podcast: 'Continue listening', rows with code, meta and state, in date order", async () => {
    const pe = (id, date, extra = {}) => ({ id, type: "podcasts.episode", name: id, attrs: { date, ext: "mp3", duration: 41.6, ...extra } });
    const eps = [pe("p2", "2024-02-01"), pe("p1", "2024-01-01", { description: "First." })];
    details.set("pod", {
      entity: { id: "pod", type: "podcasts.podcast", name: "Talk", attrs: {} },
      incoming: eps,
      relationships: eps.map((e) => ({ ...rel("podcasts.in_podcast", e.id, "pod"), entity: e })),
    });
    const progress = { p1: { completed: true }, p2: { positionSec: 66 } };
    const server = { isLocalServer: () => false, progress: async (id) => ({ progress: progress[id] || null }) };
    const { c, startIndex } = queueCtx();
    const m = mount();
    await G.renderModeEntity(m, c, TV, "pod", null, { api: server });
    assert.equal(m.querySelector(".hierarchy .section-title").textContent, "Episodes (2)");
    const rows = m.querySelectorAll(".podcast-episode");
    assert.deepEqual(rows.map((r) => r.getAttribute("data-entity-id")), ["p1", "p2"]);
    assert.deepEqual(rows.map((r) => r.querySelector(".podcast-state").textContent), ["Watched", "In progress"]);
    assert.deepEqual(rows.map((r) => r.querySelector(".podcast-meta").textContent), ["2024-01-01 · 42 min", "2024-02-01 · 42 min · Resume 1:06"]);
    const buttons = m.querySelectorAll(".hero-actions .btn").map((b) => b.textContent);
    assert.deepEqual(buttons.slice(0, 2), ["\u25B6  Continue listening", "\u25B6  Play"]);
    assert.ok(!buttons.includes("\u25C9 Start radio"));
    m.querySelector(".hero-actions .btn.primary").onclick();
    assert.equal(startIndex(), 1);
    assert.deepEqual(played[0][2], { source: "continue", resume: true });
  });

  it("a comic series: issues in number order (12.5 between 12 and 13, none last); issues outside the library are ghosts", async () => {
    const issue = (id, number, extra = {}) => ({ id, type: "comics.issue", name: "Issue " + id, attrs: { number, year: 1990, ...extra } });
    const issues = [issue("d", undefined), issue("c", "13"), issue("a", "12", { hasLibraryContent: true }), issue("b", "12.5")];
    details.set("cs", {
      entity: { id: "cs", type: "comics.series", name: "Saga", attrs: {} },
      incoming: issues,
      relationships: issues.map((e) => ({ ...rel("comics.in_series", e.id, "cs"), entity: e })),
    });
    const m = mount();
    await G.renderModeEntity(m, ctx(), TV, "cs", null, { api: { isLocalServer: () => false } });
    assert.equal(m.querySelector(".hierarchy .section-title").textContent, "Issues (4)");
    const cards = m.querySelectorAll(".issue-card");
    assert.deepEqual(cards.map((n) => n.querySelector(".issue-label").textContent), ["#12 · 1990", "#12.5 · 1990", "#13 · 1990", "Issue"]);
    assert.deepEqual(cards.map((n) => n.classList.contains("ghost")), [false, true, true, true]);
    cards[0].onclick();
    assert.deepEqual(went, ["#/entity/a"]);
  });

  it("a person page without library titles or IMDb answers removes its slot", async () => {
    entityStore.ready = async () => true;
    details.set("p2", { entity: { id: "p2", type: "tv.director", name: "Bo", attrs: {} } });
    const m = mount();
    await G.renderModeEntity(m, ctx(), TV, "p2", null, { api: { isLocalServer: () => false } });
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(m.querySelector(".person-slot"), null);
  });
});

describe("rich page tables", () => {
  it("reads a credit from an object or a text", () => {
    const cases = [
      [{ name: "Ada Finch", character: "The Keeper" }, { name: "Ada Finch", role: "as The Keeper" }],
      [{ Name: "Ines Mora", Role: "sound_design" }, { name: "Ines Mora", role: "Sound Design" }],
      ["Tomas Reyes as Captain Vell", { name: "Tomas Reyes", role: "as Captain Vell" }],
      ["Lea Brun (director)", { name: "Lea Brun", role: "Director" }],
      ["Solo Name", { name: "Solo Name", role: "" }],
      [{ character: "Nobody" }, null],
      ["", null],
      [42, null],
    ];
    for (const [input, want] of cases) assert.deepEqual(G.parseCredit(input), want, JSON.stringify(input));
  });

  it("prints chapter times with hours only when there are some", () => {
    for (const [ms, want] of [[0, "0:00"], [4000, "0:04"], [61_500, "1:01"], [3_600_000, "1:00:00"], [3_725_000, "1:02:05"], [-5, "0:00"]]) {
      assert.equal(G.chapterClock(ms), want, String(ms));
    }
  });

  it("fills the details rail from the type's template or the person template, missing values empty", () => {
    assert.deepEqual(G.detailRailRows({ type: "audiobooks.book", attrs: { year: 2017, series: "Tidewater", narrator: "" } }),
      [{ label: "Year", value: "2017" }, { label: "Series", value: "Tidewater" }, { label: "Publisher", value: "" }, { label: "Narrator", value: "" }]);
    assert.deepEqual(G.detailRailRows({ type: "podcasts.episode", attrs: { duration: 61.6 } }).at(-1), { label: "Duration", value: "62 min" });
    assert.deepEqual(G.detailRailRows({ type: "audiobooks.author", attrs: { known_for: ["A", "B"] } }).map((r) => r.value), ["", "", "", "A, B"]);
    assert.deepEqual(G.detailRailRows({ type: "movies.decade", attrs: { year: 2010 } }), []);
  });

  it("makes link chips once per kind and name, the year only for series, comics, books and podcasts", () => {
    const genre = { id: "g1", type: "tv.genre", canonicalName: "Drama", attrs: { hasLibraryContent: true } };
    const year = { id: "y1", type: "tv.year", canonicalName: "2019" };
    const place = { id: "p1", type: "core.place", canonicalName: "Oslo" };
    const chips = G.linkChips({ type: "tv.network", attrs: { year: 2019, genres: ["Drama", "drama"], platforms: "Web", studios: ["North"] } }, [genre, year, place]);
    assert.deepEqual(chips.map((c) => [c.kind, c.name, c.hash]), [
      ["year", "2019", "#/browse/year/2019"],
      ["genre", "Drama", "#/entity/g1"],
      ["studio", "North", "#/browse/studio/North"],
      ["platform", "Web", ""],
      ["place", "Oslo", "#/browse/place/Oslo"],
    ]);
    assert.deepEqual(G.linkChips({ type: "movies.collection", attrs: { year: 2019 } }, []), []);
    const many = Array.from({ length: 20 }, (_, i) => "G" + i);
    assert.equal(G.linkChips({ type: "x.y", attrs: { genres: many, studios: many } }, []).length, 14);
  });

  it("draws plug-in sections for their types in order and skips one that throws", () => {
    const warn = console.warn;
    const warned = [];
    console.warn = (...args) => warned.push(args[0] + " " + args[1]);
    try {
      const marker = (text) => () => ({ nodeType: 1, text });
      const registry = { entitySections: [
        { id: "all", entityTypes: [], render: marker("all") },
        { id: "boom", entityTypes: [], render: () => { throw new Error("boom"); } },
        { id: "other", entityTypes: ["tv.show"], render: marker("other") },
        { id: "mine", entityTypes: ["movies.decade"], render: marker("mine") },
        { id: "none", entityTypes: [], render: () => null },
      ] };
      const out = G.pluginSections({ entity: { type: "movies.decade" }, data: {} }, registry);
      assert.deepEqual(out.map((n) => n.text), ["all", "mine"]);
      assert.deepEqual(warned, ["plugin entity section failed boom"]);
    } finally {
      console.warn = warn;
    }
  });
});

describe("borrowed pictures", () => {
  it("a season borrows its show's picture and an episode its season's, unless the parent's record says it has none", () => {
    const withParent = (type, relType, parentType, hasArt) => [
      { id: "child", type },
      {
        entity: { id: "child", type },
        relationships: [{
          relationship: { relType, fromEntityId: "child", toEntityId: "parent" },
          direction: "outgoing",
          entity: { id: "parent", type: parentType, ...(hasArt === undefined ? {} : { hasArt }) },
        }],
      },
    ];
    const cases = [
      [["tv.season", "tv.in_show", "tv.show", undefined], "parent"],
      [["tv.season", "tv.in_show", "tv.show", true], "parent"],
      [["tv.season", "tv.in_show", "tv.show", false], ""],
      [["tv.episode", "tv.in_season", "tv.season", undefined], "parent"],
      [["tv.episode", "tv.in_season", "tv.season", false], ""],
      [["movies.movie", "tv.in_show", "tv.show", true], ""],
    ];
    for (const [args, want] of cases) assert.equal(V.artworkParentId(...withParent(...args)), want, JSON.stringify(args));
  });
});
