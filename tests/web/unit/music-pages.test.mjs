// The focused music pages: prime years, the reference grid's cut at 12,
// genre-affinity ranking, own albums and appearances, the "If you like"
// names, deep-link values, and an album page on the fake DOM (the filter
// hides rows while play queues the whole album; deep-link anchoring; slots
// that answer after the page was left write nothing).
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const pages = await import("../../../web/pages/music/music-pages.js");
const { referenceSections } = await import("../../../web/ui/entity-blocks.js");

const album = (id, year, extra = {}) => ({ id, type: "music.album", attrs: { title: id, year, ...extra } });

describe("prime years", () => {
  const cases = [
    { name: "one dated album gives nothing", albums: [album("a", 2001), album("b", 0)], want: null },
    { name: "no albums give nothing", albums: [], want: null },
    {
      name: "two albums 20 years apart: one of them, a single year",
      albums: [album("a", 2001), album("b", 2021)],
      want: { label: "2001", ids: ["a"] },
    },
    {
      name: "a tie in count goes to the larger featured sum",
      albums: [album("a", 1990), album("b", 2010, { playCount: 3 })],
      want: { label: "2010", ids: ["b"] },
    },
    {
      name: "the densest 12-year window wins, labelled start–latest",
      albums: [album("a", 1970), album("b", 1990), album("c", 1995), album("d", 2001), album("e", 2003)],
      want: { label: "1990–2001", ids: ["b", "c", "d"] },
    },
    {
      name: "the window's albums go by featured score, then year",
      albums: [album("a", 2000), album("b", 2004, { popularity: 9 }), album("c", 2002)],
      want: { label: "2000–2004", ids: ["b", "a", "c"] },
    },
    {
      name: "a year out of range is not usable",
      albums: [album("a", 9999), album("b", 2001)],
      want: null,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = pages.primeYears(c.albums);
      if (c.want === null) assert.equal(got, null);
      else assert.deepEqual({ label: got.label, ids: got.albums.map((a) => a.id) }, c.want);
    });
  }

  it("keeps at most 10 albums", () => {
    const many = Array.from({ length: 14 }, (_, i) => album("x" + i, 2000 + (i % 5)));
    assert.equal(pages.primeYears(many).albums.length, 10);
  });
});

describe("reference discography grid", () => {
  beforeEach(() => installFakeDocument());

  it("13 releases show 12 cards and \"Show all 13\", which shows the rest and goes", () => {
    const items = Array.from({ length: 13 }, (_, i) => ({ title: "R" + i, year: 2000 + i, primaryType: "album", source: "musicbrainz" }));
    const [sectionNode] = referenceSections(items, { go() {} });
    document.body.appendChild(sectionNode);
    assert.equal(sectionNode.querySelectorAll(".card").length, 12);
    const more = sectionNode.querySelector(".show-all");
    assert.equal(more.textContent, "Show all 13");
    more.click();
    assert.equal(sectionNode.querySelectorAll(".card").length, 13);
    assert.equal(sectionNode.querySelector(".show-all"), null);
  });

  it("12 releases show no button", () => {
    const items = Array.from({ length: 12 }, (_, i) => ({ title: "R" + i, year: 2000 }));
    const [sectionNode] = referenceSections(items, { go() {} });
    assert.equal(sectionNode.querySelector(".show-all"), null);
  });
});

describe("genre affinity", () => {
  const catalogue = [
    album("jazz", 2010, { genres: ["Jazz"] }),
    album("one", 2011, { genres: ["Ambient"] }),
    album("two", 2012, { genres: ["ambient"], styles: ["Drone"] }),
    album("popular", 2013, { genres: ["Ambient"], playCount: 2 }),
    album("owned", 2014, { genres: ["Ambient", "Drone"] }),
  ];

  it("counts the page's genres among the album's genres and styles, ignoring case", () => {
    assert.equal(pages.genreAffinity(["Ambient", "DRONE"], catalogue[2]), 2);
    assert.equal(pages.genreAffinity(["Ambient"], catalogue[0]), 0);
    assert.equal(pages.genreAffinity([], catalogue[1]), 0);
  });

  it("ranks albums not owned by affinity, then featured score, and drops affinity 0", () => {
    const got = pages.affinityAlbums(catalogue, ["owned"], ["Ambient", "Drone"]).map((a) => a.id);
    assert.deepEqual(got, ["two", "popular", "one"]);
  });

  it("keeps the first 10", () => {
    const many = Array.from({ length: 15 }, (_, i) => album("a" + i, 2000, { genres: ["Ambient"] }));
    assert.equal(pages.affinityAlbums(many, [], ["Ambient"]).length, 10);
  });
});

describe("own albums and appearances", () => {
  it("splits by album artist and track count (a missing count is a full album)", () => {
    const albums = [
      album("full", 2001, { artist: "Aurora Vale", trackCount: 9 }),
      album("unknown", 2002, { artist: "aurora  vale" }),
      album("ep", 2003, { albumArtist: "Aurora Vale", artist: "Someone", trackCount: 4 }),
      album("blank", 2004, { trackCount: 2 }),
      album("guest", 2005, { artist: "Basalt Choir", trackCount: 10 }),
    ];
    const split = pages.splitOwnedAlbums(albums, "Aurora Vale");
    assert.deepEqual(split.albums.map((a) => a.id).sort(), ["full", "unknown"]);
    assert.deepEqual(split.singles.map((a) => a.id).sort(), ["blank", "ep"]);
    assert.deepEqual(split.appearances.map((a) => a.id), ["guest"]);
  });
});

describe("small rules", () => {
  it("joins \"If you like\" names", () => {
    const cases = [
      [[], ""],
      [["A"], "A"],
      [["A", "B"], "A and B"],
      [["A", "B", "C"], "A, B and C"],
      [["A", "B", "C", "D"], "A, B and C"],
    ];
    for (const [names, want] of cases) assert.equal(pages.likeNames(names), want);
  });

  it("reads deep-link values", () => {
    const q = (s) => new URLSearchParams(s);
    const cases = [
      ["", null],
      ["track=t1", { track: "t1", play: true, y: null }],
      ["track=t1&y=", { track: "t1", play: true, y: null }],
      ["track=t1&y=0", { track: "t1", play: true, y: 0 }],
      ["track=t1&y=140&play=0", { track: "t1", play: false, y: 140 }],
      ["track=t1&y=abc&play=1", { track: "t1", play: true, y: null }],
    ];
    for (const [s, want] of cases) assert.deepEqual(pages.deepLink(q(s)), want, s);
  });

  it("uses group words for a group's facts", () => {
    assert.deepEqual(pages.artistFacts({ artistType: "Orchestra", began: "1950", born: "x", country: "AT" }), [
      { label: "Formed", value: "1950" },
      { label: "From", value: "AT" },
    ]);
    assert.deepEqual(pages.artistFacts({ born: "1970", died: "2020", city: "Oslo" }), [
      { label: "Born", value: "1970" },
      { label: "Died", value: "2020" },
      { label: "From", value: "Oslo" },
    ]);
  });

  it("tells a composer-only artist", () => {
    const rel = (relType) => ({ relationship: { relType }, entity: { id: "x", type: "music.track" } });
    const artist = { id: "p", type: "music.artist" };
    assert.equal(pages.isComposerOnly(artist, [rel("music.composed")]), true);
    assert.equal(pages.isComposerOnly(artist, [rel("music.composed"), rel("music.by")]), false);
    assert.equal(pages.isComposerOnly({ ...artist, type: "music.album" }, [rel("music.composed")]), false);
  });
});

// --- an album page on the fake DOM ---

function track(id, no, title, extra = {}) {
  return { id, type: "music.track", attrs: { title, trackNo: no, albumId: "alb", artist: "Aurora Vale", ...extra } };
}

function albumInput(query) {
  const tracks = [track("t1", 1, "Launch"), track("t2", 2, "Orbit", { playCount: 2 }), track("t3", 3, "Drift")];
  const entity = { id: "alb", type: "music.album", attrs: { title: "2001 - Odyssey", artist: "Aurora Vale", year: 2001, hasLibraryContent: true } };
  return {
    detail: { entity, artwork: [], relationships: [], outgoing: tracks, incoming: [], versionSets: [], presentation: { title: "2001 - Odyssey", year: 2001 } },
    entity,
    actionBar: null,
    live: true,
    tracks,
    albums: [],
    artists: [],
    relationships: [],
    attrs: entity.attrs,
    artwork: [],
    avatarIndex: 0,
    backdropIndex: -1,
    query,
  };
}

function fakeDeps(overrides = {}) {
  const calls = { prewarm: [], semantic: 0, details: [] };
  let releaseSemantic;
  const semanticGate = new Promise((r) => {
    releaseSemantic = r;
  });
  const api = {
    isLocalServer: () => true,
    prewarm: (id) => calls.prewarm.push(id),
    agentSemantic: async () => {
      calls.semantic++;
      await semanticGate;
      return { basis: "vector", results: [{ entity: { id: "rec", type: "music.album", attrs: { title: "Rec", year: 2010, hasLibraryContent: true } } }] };
    },
    entities: async () => [],
    artistDiscography: async () => ({ items: [] }),
    artworkThumbURL: () => "",
    ...overrides.api,
  };
  const store = {
    get: () => null,
    byType: () => [],
    hasType: () => false,
    ready: async () => true,
    detail: async (id) => {
      calls.details.push(id);
      return null;
    },
    invalidateDetail() {},
    isFavorite: (id, fallback) => fallback,
    ...overrides.store,
  };
  return { api, store, calls, releaseSemantic };
}

describe("album page", () => {
  let restore;
  let frames;
  beforeEach(() => {
    installFakeDocument();
    frames = [];
    globalThis.requestAnimationFrame = (fn) => frames.push(fn);
  });
  afterEach(() => {
    if (restore) restore();
    restore = null;
    delete globalThis.requestAnimationFrame;
  });

  function mountPage(query, overrides) {
    const d = fakeDeps(overrides);
    restore = pages.configureMusicPages({ api: d.api, store: d.store });
    const played = [];
    const ctx = { go() {}, playQueue: (q, i, o) => played.push({ ids: q.map((t) => t.id), i, source: o.source }) };
    const content = document.createElement("div");
    content.setAttribute("id", "content");
    document.body.appendChild(content);
    const page = pages.renderFocusedPage(content, ctx, albumInput(query));
    return { page, played, content, ...d };
  }

  it("prewarms the first 3 tracks on a local server only", () => {
    assert.deepEqual(mountPage(null).calls.prewarm, ["t1", "t2", "t3"]);
    restore();
    installFakeDocument();
    assert.deepEqual(mountPage(null, { api: { isLocalServer: () => false } }).calls.prewarm, []);
  });

  it("filters rows by title and played, yet a shown row queues the whole album", () => {
    const { page, played } = mountPage(null);
    const rows = page.querySelectorAll(".track-row");
    assert.equal(rows.length, 3);
    const input = page.querySelector(".track-filter");
    assert.equal(input.getAttribute("placeholder"), "Filter");
    input.value = "dri";
    input.oninput();
    assert.deepEqual(rows.map((r) => !!r.hidden), [true, true, false]);
    rows[2].click();
    assert.deepEqual(played, [{ ids: ["t1", "t2", "t3"], i: 2, source: "play_now" }]);
    input.value = "";
    input.oninput();
    const playedToggle = page.querySelectorAll(".track-toolbar button").find((b) => b.textContent === "Played");
    playedToggle.click();
    assert.deepEqual(rows.map((r) => !!r.hidden), [true, false, true]);
  });

  const anchors = [
    { name: "y=0 anchors at the top and plays from the track", query: "track=t2&y=0", wantTop: 0, play: true },
    { name: "an omitted y centres the row", query: "track=t2", wantTop: "centre", play: true },
    { name: "play=0 only scrolls", query: "track=t2&y=120&play=0", wantTop: 120, play: false },
    { name: "a y above the scrolling content stops at its top", query: "track=t2&y=0&play=0", contentTop: 72, wantTop: 72, play: false },
  ];
  for (const c of anchors) {
    it(c.name, () => {
      const { page, played, content } = mountPage(new URLSearchParams(c.query));
      const row = page.querySelectorAll(".track-row")[1];
      // The content box sits at 0 with 600 px visible; the row is 40 px tall
      // and starts 900 px down.
      content.clientHeight = 600;
      content.scrollTop = 0;
      const contentTop = c.contentTop || 0;
      content.getBoundingClientRect = () => ({ top: contentTop, height: 600 });
      row.getBoundingClientRect = () => ({ top: 900 - content.scrollTop, height: 40 });
      assert.equal(played.length, 0, "nothing before the frame");
      for (const f of frames.splice(0)) f();
      const top = 900 - content.scrollTop;
      assert.equal(top, c.wantTop === "centre" ? 280 : c.wantTop);
      assert.ok(row.classList.contains("focused"));
      assert.deepEqual(played, c.play ? [{ ids: ["t1", "t2", "t3"], i: 1, source: "track_link" }] : []);
    });
  }

  it("a slot answering after the page was left writes nothing", async () => {
    const { page, content, releaseSemantic, calls } = mountPage(null);
    await new Promise((r) => setTimeout(r, 0));
    assert.ok(calls.semantic >= 1);
    const slots = () => page.querySelectorAll(".deferred-slot").length;
    const before = slots();
    assert.ok(before > 0);
    content.removeChild(page);
    releaseSemantic();
    await new Promise((r) => setTimeout(r, 10));
    assert.equal(slots(), before, "the left page keeps its empty slots");
    assert.equal(page.querySelector("#section-recommended"), null);
  });

  it("a slot answering while shown is filled", async () => {
    const { page, releaseSemantic } = mountPage(null);
    releaseSemantic();
    await new Promise((r) => setTimeout(r, 10));
    const rec = page.querySelector("#section-recommended");
    assert.ok(rec, "recommended albums shown");
    assert.equal(rec.querySelectorAll(".card").length, 1);
    // A section of one grid shows its cards too.
    const similar = page.querySelector("#section-similar-albums");
    assert.ok(similar, "similar albums shown");
    assert.deepEqual(similar.querySelectorAll(".card .card-title").map((n) => n.textContent), ["Rec"]);
  });
});
