// The music views: where a type's list comes from, the grid cards, the section type maps
// and the quick search groups.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const music = {
  ...(await import("../../../web/pages/music/music.js")),
  ...(await import("../../../web/ui/music-cards.js")),
  ...(await import("../../../web/ui/type-grid.js")),
};
const generic = { ...(await import("../../../web/pages/generic/generic.js")), ...(await import("../../../web/ui/mode-cards.js")) };
const search = await import("../../../web/shell/search.js");
const apiModule = await import("../../../web/data/api.js");
const { el } = await import("../../../web/ui/ui.js");

beforeEach(() => installFakeDocument());

function fakeServer(total) {
  const asked = [];
  return {
    asked,
    entities: async (type, limit, offset) => {
      asked.push([type, limit, offset]);
      const page = Array.from({ length: Math.max(0, Math.min(limit, total - offset)) }, (_, i) => ({
        id: `${type}-${offset + i}`,
        type,
        sortName: "n" + String(total - offset - i).padStart(6, "0"),
      }));
      page.total = total;
      return page;
    },
  };
}
const fakeStore = (types = {}) => ({
  started: 0,
  hasType: (t) => t in types,
  byType: (t) => types[t],
  start() {
    this.started++;
    return Promise.resolve(false);
  },
});

describe("listing a type", () => {
  it("uses the store when it covers the type", async () => {
    const server = fakeServer(3);
    const list = await music.listType("music.album", { store: fakeStore({ "music.album": [{ id: "s" }] }), api: server });
    assert.deepEqual(list, [{ id: "s" }]);
    assert.equal(server.asked.length, 0);
  });

  it("takes one server page of a snapshot type and pages other types up to 5000", async () => {
    const store = fakeStore();
    const server = fakeServer(20000);
    const albums = await music.listType("music.album", { store, api: server });
    assert.equal(albums.length, 500);
    assert.equal(albums.total, 20000);
    assert.equal(store.started, 1, "the store starts in the background");
    assert.ok(albums[0].sortName < albums[1].sortName, "sorted like the store");
    const labels = fakeServer(20000);
    const list = await music.listType("music.label", { store, api: labels });
    assert.equal(list.length, 5000);
    assert.deepEqual(labels.asked.slice(0, 2), [["music.label", 500, 0], ["music.label", 500, 500]]);
  });
});

describe("listing a type from the cached snapshot", () => {
  const never = () => new Promise(() => {});
  const cachedStore = (cached) => ({ ...fakeStore(), cachedType: async (t) => (t === "music.album" ? cached : null) });
  for (const c of [
    { name: "the cache comes before the server's page", server: { entities: never }, want: ["c1"] },
    { name: "the server cannot be reached", server: { entities: async () => Promise.reject(new Error("offline")) }, want: ["c1"] },
    { name: "the server's page comes first", server: fakeServer(2), cache: never, want: ["music.album-1", "music.album-0"] },
  ]) {
    it(c.name, async () => {
      const store = cachedStore([{ id: "c1" }]);
      if (c.cache) store.cachedType = c.cache;
      const list = await music.listType("music.album", { store, api: c.server });
      assert.deepEqual(list.map((e) => e.id), c.want);
    });
  }

  it("reports the server's failure when no cached record covers the type", async () => {
    const store = cachedStore(null);
    await assert.rejects(
      music.listType("music.album", { store, api: { entities: async () => Promise.reject(new Error("offline")) } }),
      /offline/,
    );
  });
});

describe("grid", () => {
  it("maps a mode's sections to entity types", () => {
    const mode = {
      id: "movies",
      entityTypes: [
        { id: "movies.person", name: "Person", plural: "People", isPerson: true },
        { id: "movies.movie", name: "Movie", plural: "Movies" },
      ],
      nav: [{ route: "/movies" }, { route: "/people" }, { route: "/decades" }],
    };
    assert.deepEqual(generic.routeTypeMap(mode), { "/movies": "movies.movie", "/people": "movies.person" });
    assert.equal(generic.defaultTypeFor(mode), "movies.movie");
    assert.equal(music.typeForRoute("/albums"), "music.album");
    assert.equal(music.typeForRoute("/nothing"), null);
    assert.equal(music.routeForType("music.label"), "#/mode/music/labels");
  });

  it("orders an album's tracks by disc, number and name", () => {
    const t = (id, disc, trackNo) => ({ id, type: "music.track", sortName: id, attrs: { disc, trackNo } });
    const detail = {
      relationships: [{ entity: t("b", 1, 2) }, { entity: { id: "ar", type: "music.artist" } }],
      outgoing: [t("c", 2, 1), t("a", 1, 2), t("b", 1, 2)],
      incoming: [t("z", 1, 1)],
    };
    assert.deepEqual(music.albumTracks(detail).map((x) => x.id), ["z", "a", "b", "c"]);
  });
});

describe("quick search", () => {
  it("groups the hits of flat and grouped answers by type and opens tracks on their album, playing", () => {
    const grouped = search.groupSearchHits(
      search.flattenSearchAnswer({ groups: [{ type: "music.track", total: 1, results: [{ id: "t", type: "music.track" }] }, { type: "music.album", results: [] }] }),
    );
    assert.deepEqual(grouped.map((g) => g.type), ["music.track"]);
    const flat = search.groupSearchHits(search.flattenSearchAnswer([{ id: "a", type: "music.album" }, { id: "t", type: "music.track" }, { id: "b", type: "music.album" }, null]));
    assert.deepEqual(flat.map((g) => [g.type, g.results.length]), [["music.album", 2], ["music.track", 1]]);
    assert.equal(search.resultHash({ id: "t 1", type: "music.track", attrs: { albumId: "al" } }, 120.4), "#/entity/al?track=t%201&y=120&play=1");
    assert.equal(search.resultHash({ id: "al", type: "music.album" }), "#/entity/al");
  });
});

describe("music cards", () => {
  const { api } = apiModule;
  const ctxLog = () => {
    const calls = [];
    return {
      calls,
      go: (h) => calls.push(["go", h]),
      playTrack: (t, o) => calls.push(["playTrack", t.id, o.source]),
      playQueue: (t, i, o) => calls.push(["playQueue", t.length, i, o.source]),
      addNext: () => {},
      addToQueue: () => {},
    };
  };
  const withServer = async (local, fn) => {
    const saved = { isLocalServer: api.isLocalServer, prewarm: api.prewarm };
    const warmed = [];
    api.isLocalServer = () => local;
    api.prewarm = async (id) => warmed.push(id);
    try {
      await fn(warmed);
    } finally {
      Object.assign(api, saved);
    }
  };

  for (const c of [
    { name: "a track on a local server warms once, on first hover", type: "music.track", local: true, events: ["pointerenter", "focusin", "pointerenter"], want: ["t1"] },
    { name: "a track on a local server warms on first focus", type: "music.track", local: true, events: ["focusin"], want: ["t1"] },
    { name: "a track on a remote server never warms", type: "music.track", local: false, events: ["pointerenter", "focusin"], want: [] },
    { name: "an album never warms", type: "music.album", local: true, events: ["pointerenter"], want: [] },
  ]) {
    it(c.name, async () => {
      await withServer(c.local, async (warmed) => {
        const card = music.entityCard({ id: "t1", type: c.type, attrs: { title: "Song" } }, ctxLog());
        assert.deepEqual(warmed, [], "building a card sends nothing");
        for (const type of c.events) card.dispatchEvent({ type });
        assert.deepEqual(warmed, c.want);
      });
    });
  }

  for (const c of [
    { type: "music.track", label: "Play Song", click: ["playTrack", "x", "play_now"], menu: ["Play", "Play Next", "Add to Queue", "Add to Playlist", "Add to Listen Later", "Get Info"], round: false },
    { type: "music.album", label: "Open Song", click: ["go", "#/entity/x"], menu: ["Play", "Play Next", "Add to Queue", "Add to Playlist", "Add to Listen Later", "Get Info"], round: false },
    { type: "music.artist", label: "Open Song", click: ["go", "#/entity/x"], menu: ["Play", "Play Next", "Add to Queue", "Add to Playlist", "Add to Listen Later", "Get Info"], round: true },
    { type: "music.label", label: "Open Song", click: ["go", "#/entity/x"], menu: ["Add to Playlist", "Add to Listen Later", "Get Info"], round: false },
  ]) {
    it(`a ${c.type} card: label, click and menu`, async () => {
      await withServer(false, async () => {
        const ctx = ctxLog();
        const card = music.entityCard({ id: "x", type: c.type, attrs: { title: "Song" } }, ctx);
        assert.equal(card.getAttribute("aria-label"), c.label);
        assert.equal(card.getAttribute("data-focus-key"), "x");
        assert.equal(!!card.querySelector(".card-art.round"), c.round);
        assert.deepEqual(card.querySelectorAll(".card-menu .menu-item").map((b) => b.textContent), c.menu);
        card.querySelector(".card-title").click();
        assert.deepEqual(ctx.calls, [c.click]);
        card.querySelector(".card-menu summary").click();
        assert.equal(ctx.calls.length, 1, "the menu's clicks stay in the menu");
      });
    });
  }
});

describe("type grid", () => {
  // A grid polls its scroller while it is in the page: take it out after
  // each case.
  afterEach(() => {
    for (const n of [...document.body.childNodes]) n.remove();
  });
  const ctxFor = () => {
    const c = {
      updater: null,
      go() {},
      breadcrumbs: () => null,
      emptyState: (title, body) => el("div", { class: "empty" }, [title, " / ", body]),
      errorState: (err) => el("div", { class: "error" }, err.message),
      setRouteUpdater: (fn) => {
        c.updater = fn;
      },
    };
    return c;
  };
  const album = (id, title, genres) => ({ id, type: "music.album", attrs: { title, genres } });
  const mountIn = () => {
    const mount = el("div", { id: "content" });
    document.body.appendChild(mount);
    return mount;
  };
  const count = (mount) => mount.querySelector(".muted-count").textContent;
  const titles = (mount) => mount.querySelectorAll(".vgrid-wrap .card-title").map((n) => n.textContent);

  it("paints its head and skeleton at once, then the cards with the total", async () => {
    const server = { entities: async () => Object.assign([album("a", "Alpha"), album("b", "Beta")], { total: 2 }) };
    const mount = mountIn();
    const ctx = ctxFor();
    const done = music.renderTypeGrid(mount, ctx, "music.label", { plural: "Labels" }, { store: fakeStore(), api: server });
    assert.equal(mount.querySelector("h1.page-title").textContent, "Labels ");
    assert.equal(mount.querySelectorAll(".skeleton-card").length, 14);
    await done;
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(count(mount), "· 2");
    assert.deepEqual(titles(mount).sort(), ["Alpha", "Beta"]);
    assert.equal(mount.querySelectorAll(".skeleton-card").length, 0);
  });

  for (const c of [
    { name: "an empty list shows the empty state", api: { entities: async () => [] }, want: ".empty", text: "No labels yet / Add a music library and run a scan to populate this view." },
    { name: "a failed load shows the error state", api: { entities: async () => Promise.reject(new Error("down")) }, want: ".error", text: "down" },
  ]) {
    it(c.name, async () => {
      const mount = mountIn();
      await music.renderTypeGrid(mount, ctxFor(), "music.label", { plural: "Labels" }, { store: fakeStore(), api: c.api });
      assert.equal(mount.querySelector(c.want).textContent, c.text);
    });
  }

  it("the route updater: a type the store lacks is never refetched; store records are swapped in and filtered", async () => {
    let asked = 0;
    const server = { entities: async () => (asked++, Object.assign([album("a", "Alpha", ["Rock"])], { total: 1 })) };
    const types = {};
    const store = fakeStore(types);
    const mount = mountIn();
    const ctx = ctxFor();
    await music.renderTypeGrid(mount, ctx, "music.album", null, { store, api: server });
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(ctx.updater(), true, "absorbed while the store lacks the type");
    assert.equal(asked, 1);
    types["music.album"] = [album("a", "Alpha", ["Rock"]), album("b", "Beta", ["Jazz"]), album("c", "Gamma", ["Rock"])];
    assert.equal(ctx.updater(), true);
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(count(mount), "· 3");
    assert.deepEqual(titles(mount).sort(), ["Alpha", "Beta", "Gamma"]);
    mount.querySelector(".focus-toggle").click();
    mount.querySelectorAll(".focus-bucket").find((b) => b.textContent === "Jazz (1)").click();
    assert.equal(count(mount), "· 1 of 3");
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(titles(mount), ["Beta"]);
    types["music.album"] = [...types["music.album"], album("d", "Delta", ["Jazz"])];
    ctx.updater();
    assert.equal(count(mount), "· 2 of 4", "the filter applies to the new records");
    mount.remove();
    assert.equal(ctx.updater(), false, "a grid that left the page lets the shell rebuild");
  });

  it("a store change while the list loads is absorbed, and the grid takes it once built", async () => {
    let answer;
    const server = { entities: () => new Promise((r) => { answer = r; }) };
    const types = {};
    const mount = mountIn();
    const ctx = ctxFor();
    const done = music.renderTypeGrid(mount, ctx, "music.album", null, { store: fakeStore(types), api: server });
    types["music.album"] = [album("a", "Alpha"), album("b", "Beta")];
    assert.equal(ctx.updater(), true, "the shell must not rebuild the page under the user");
    answer(Object.assign([album("a", "Alpha")], { total: 1 }));
    await done;
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(count(mount), "· 2");
    assert.deepEqual(titles(mount).sort(), ["Alpha", "Beta"]);
  });
});
