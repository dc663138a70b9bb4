// The music entity page's flow on the fake DOM: what paints before the
// detail arrives, errors, the route updater's updatedAt rule, the hand-over
// of albums to the focused page, and the rich layout of genres and labels.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { deferred } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const music = {
  ...(await import("../../../web/pages/music/music.js")),
  ...(await import("../../../web/ui/music-cards.js")),
  ...(await import("../../../web/ui/type-grid.js")),
};
const { entityStore } = await import("../../../web/data/store.js");
const { api } = await import("../../../web/data/api.js");

let doc;
let saved;
let records;
let details;
let updater;
let went;
let rosterAsked;

const ctx = () => ({
  setRouteUpdater: (fn) => {
    updater = fn;
  },
  go: (h) => went.push(h),
  loading: (label) => {
    const n = doc.createElement("div");
    n.setAttribute("class", "state loading");
    n.textContent = label;
    return n;
  },
  errorState: (err) => {
    const n = doc.createElement("div");
    n.setAttribute("class", "state error-state");
    n.textContent = err.message;
    return n;
  },
  emptyState: () => doc.createElement("div"),
  breadcrumbs: () => null,
});

beforeEach(() => {
  doc = installFakeDocument();
  records = new Map();
  details = new Map();
  went = [];
  updater = null;
  rosterAsked = [];
  saved = {
    get: entityStore.get,
    detail: entityStore.detail,
    detailCached: entityStore.detailCached,
    invalidateDetail: entityStore.invalidateDetail,
    labelRoster: api.labelRoster,
  };
  entityStore.get = (id) => records.get(id);
  entityStore.detailCached = () => null;
  entityStore.detail = (id) => details.get(id);
  entityStore.invalidateDetail = () => {};
  api.labelRoster = async (name) => {
    rosterAsked.push(name);
    const a = details.get("roster");
    if (a instanceof Error) throw a;
    return a;
  };
});
afterEach(() => {
  Object.assign(entityStore, { get: saved.get, detail: saved.detail, detailCached: saved.detailCached, invalidateDetail: saved.invalidateDetail });
  api.labelRoster = saved.labelRoster;
});

function mount() {
  const m = doc.createElement("div");
  doc.body.appendChild(m);
  return m;
}

const genre = (extra = {}) => ({ id: "g1", type: "music.genre", canonicalName: "Ambient", attrs: {}, ...extra });

describe("before the detail arrives", () => {
  it("a card the store holds paints a shell page with title, year and a loading block", async () => {
    records.set("al", { id: "al", type: "music.album", canonicalName: "2001 - Odyssey", attrs: { year: 2001 }, hasArt: false, updatedAt: "t1" });
    const wait = deferred();
    details.set("al", wait.promise);
    const m = mount();
    const done = music.renderEntity(m, ctx(), "al");
    assert.equal(m.querySelector("h1").textContent, "Odyssey");
    assert.equal(m.querySelector(".hero-facts").textContent, "2001");
    assert.equal(m.querySelector("img"), null, "a record without art asks for none");
    assert.equal(m.querySelector(".loading").textContent, "Loading details");
    wait.resolve({ entity: { id: "al", type: "music.album", canonicalName: "2001 - Odyssey", attrs: {} }, artwork: [] });
    await done;
    assert.equal(m.querySelector(".loading"), null);
    assert.ok(m.querySelector(".gallery-album-header"), "the focused album header replaces the shell");
    assert.equal(m.querySelector("h1").textContent, "Odyssey");
  });

  it("without a record a skeleton of a hero and six cards paints", () => {
    details.set("x", new Promise(() => {}));
    const m = mount();
    music.renderEntity(m, ctx(), "x");
    assert.ok(m.querySelector(".entity-skeleton .entity-hero"));
    assert.equal(m.querySelectorAll(".skeleton-card").length, 6);
  });

  it("a failed load shows the error state; a detail without entity says so", async () => {
    details.set("bad", Promise.reject(new Error("boom")));
    const m = mount();
    await music.renderEntity(m, ctx(), "bad");
    assert.equal(m.querySelector(".error-state").textContent, "boom");
    details.set("none", Promise.resolve({}));
    const m2 = mount();
    await music.renderEntity(m2, ctx(), "none");
    assert.equal(m2.querySelector(".error-state").textContent, "entity not found");
  });
});

describe("the route updater", () => {
  it("keeps the page while updatedAt is unchanged or the store has no record", async () => {
    records.set("g1", { id: "g1", type: "music.genre", updatedAt: "t1" });
    details.set("g1", Promise.resolve({ entity: genre() }));
    await music.renderEntity(mount(), ctx(), "g1");
    assert.equal(updater(), true);
    records.delete("g1");
    assert.equal(updater(), true);
    records.set("g1", { id: "g1", type: "music.genre", updatedAt: "t2" });
    assert.equal(updater(), false, "a changed record lets the shell rebuild");
  });
});

describe("the rich layout", () => {
  const rel = (direction, relType, entity, role = "") => ({ direction, relationship: { relType, role }, entity });

  it("a genre: two of three parents in the eyebrow, a borrowed backdrop, albums rail with All <total>", async () => {
    const parents = ["Electronic", "Drone", "Noise"].map((n, i) => ({ id: "p" + i, type: "music.genre", canonicalName: n }));
    const albums = [1, 2].map((i) => ({ id: "a" + i, type: "music.album", canonicalName: "Album " + i, attrs: { popularity: i } }));
    details.set("g1", Promise.resolve({
      entity: genre({ attrs: { origins: ["UK", "Germany"], inception: "1970" } }),
      relationships: [...parents.map((p) => rel("outgoing", "music.subgenre_of", p)), ...albums.map((a) => rel("incoming", "music.genre", a))],
      outgoing: parents,
      incoming: albums,
      genreExtras: { heroArtistId: "art9", albumTotal: 7, subgenres: [{ id: "s1", name: "Dark", albumCount: 1 }, { id: "s2", name: "Space", albumCount: 4 }] },
    }));
    const m = mount();
    await music.renderEntity(m, ctx(), "g1");
    assert.equal(m.querySelector(".hero-eyebrow").textContent, "Subgenre of Electronic and Drone");
    const backdrop = m.querySelector(".hero-backdrop");
    assert.ok(backdrop.classList.contains("borrowed"));
    assert.match(backdrop.getAttribute("src"), /\/artwork\/art9/);
    assert.deepEqual(m.querySelectorAll(".hero-facts .chip").map((n) => n.textContent), ["Origin: UK, Germany", "Inception: 1970"]);
    assert.deepEqual(m.querySelectorAll(".genre-albums .card-title").map((n) => n.textContent), ["Album 2", "Album 1"]);
    const all = m.querySelector(".genre-albums .rail-head .chip");
    assert.equal(all.textContent, "All 7");
    all.click();
    assert.deepEqual(went, ["#/browse/genre/Ambient"]);
    assert.deepEqual(m.querySelectorAll(".genre-subgenres .genre-tile-name").map((n) => n.textContent), ["Space", "Dark"]);
    assert.match(m.textContent, /No overview available yet\./);
    const related = m.querySelectorAll(".genre-related .chip-group").map((g) => g.querySelector(".subsection-title").textContent);
    assert.deepEqual(related, ["Parent genres"], "the subgenre row empties when subgenre cards are shown");
  });

  it("a label loads its roster first; 404 leaves the roster out, a list shows it", async () => {
    const label = { id: "l1", type: "music.label", canonicalName: "Warp", attrs: {} };
    details.set("l1", Promise.resolve({ entity: label }));
    details.set("roster", Object.assign(new Error("not found"), { status: 404 }));
    const m = mount();
    await music.renderEntity(m, ctx(), "l1");
    assert.deepEqual(rosterAsked, ["Warp"]);
    assert.equal(m.querySelector(".label-roster"), null);
    assert.equal(m.querySelector("h1").textContent, "Warp");

    details.set("roster", { items: [{ title: "Selected Works", year: 1992, primaryType: "album", source: "musicbrainz" }] });
    const m2 = mount();
    await music.renderEntity(m2, ctx(), "l1");
    assert.equal(m2.querySelector(".label-roster .section-title").textContent, "Roster");
    assert.equal(m2.querySelector(".label-roster .reference-section .section-title").textContent, "Albums (1)");
  });

  it("other types list their tracks in disc and track order and hide genres from the credits", async () => {
    const tracks = [
      { id: "t2", type: "music.track", canonicalName: "B", attrs: { disc: 1, trackNo: 2 } },
      { id: "t1", type: "music.track", canonicalName: "A", attrs: { disc: 1, trackNo: 1 } },
    ];
    const g = { id: "g9", type: "music.genre", canonicalName: "Rock" };
    const l = { id: "l9", type: "music.label", canonicalName: "Label" };
    details.set("f1", Promise.resolve({
      entity: { id: "f1", type: "music.format", canonicalName: "flac", attrs: {} },
      relationships: [...tracks.map((t) => rel("incoming", "music.format", t)), rel("outgoing", "music.x", g), rel("outgoing", "music.released_by", l)],
      incoming: tracks,
      outgoing: [g, l],
    }));
    const m = mount();
    await music.renderEntity(m, ctx(), "f1");
    assert.equal(m.querySelector(".entity-tracks .section-title").textContent, "Tracks (2)");
    assert.deepEqual(m.querySelectorAll(".entity-tracks .track-row").map((r) => r.getAttribute("data-track")), ["t1", "t2"]);
    assert.deepEqual(m.querySelectorAll(".hero-facts .chip").map((n) => n.textContent), ["Format: FLAC"]);
    assert.deepEqual(m.querySelectorAll(".entity-connections .subsection-title").map((n) => n.textContent), ["Labels"]);
  });
});
