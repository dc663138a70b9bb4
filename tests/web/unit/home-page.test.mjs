// The Home page's pure parts: which home payload cards become rails, the
// continue items as cards, the recently added rails of the modes, the
// playlists Home shows and their subtitles, and the atomic assembly under a
// virtual clock.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const page = await import("../../../web/pages/home/home-page.js");

describe("living cards", () => {
  it("keeps cards with items that are neither library shelves nor continue cards, in order", () => {
    const item = [{ entityId: "e1", type: "album" }];
    const cards = [
      { title: "Deep Cuts", items: item },
      { title: "Fresh in Your Library", items: item },
      { section: "Top Rated Shows", items: item },
      { title: "  Continue Listening ", items: item },
      { title: "Continue", items: item },
      { title: "Continued Fractions", items: item },
      { title: "Empty", items: [] },
      { title: "No list" },
      null,
      { section: "Late Night", items: item },
    ];
    assert.deepEqual(page.livingCards({ cards }).map((c) => c.title || c.section), ["Deep Cuts", "Continued Fractions", "Late Night"]);
    assert.deepEqual(page.livingCards({ cards: null }), []);
    assert.deepEqual(page.livingCards(null), []);
  });
});

describe("continue items", () => {
  it("takes the type, the show as subtitle, the show's art and the progress", () => {
    const cases = [
      ["movie by default", { entityId: "m1", title: "Film", position: 30, duration: 120 },
        { type: "movies.movie", subtitle: "", artworkEntityId: "m1", progress: 0.25 }],
      ["episode of a show", { entityId: "ep", type: "tv.episode", title: "Pilot", showTitle: "The Show", showId: "s1", position: 10, duration: 40 },
        { type: "tv.episode", subtitle: "The Show", artworkEntityId: "s1", progress: 0.25 }],
      ["show title equal to the title", { entityId: "ep", type: "episode", title: "Same", showTitle: "Same" },
        { type: "tv.episode", subtitle: "", progress: 0 }],
      ["past the end", { entityId: "x", position: 500, duration: 100 }, { progress: 1 }],
      ["no duration", { entityId: "x", position: 50 }, { progress: 0 }],
    ];
    for (const [name, raw, want] of cases) {
      const got = page.continueCardItem(raw);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
    }
  });
});

describe("recently added rails", () => {
  it("puts movies and tv first and names the other modes' types", () => {
    const modes = [
      { id: "music" },
      { id: "tv" },
      { id: "books", entityTypes: [{ id: "books.book", plural: "Books" }] },
      { id: "movies" },
      { id: "crafts", entityTypes: [{ id: "crafts.maker", name: "Maker", isPerson: true }] },
      { id: "empty" },
    ];
    const defaultTypeFor = (m) => ({ books: "books.book", crafts: "crafts.maker" })[m.id] || "";
    const typeInfo = (m, type) => (m.entityTypes || []).find((t) => t.id === type) || null;
    assert.deepEqual(page.recentRailSpecs(modes, defaultTypeFor, typeInfo), [
      { type: "movies.movie", title: "Recently Added Movies", person: false },
      { type: "tv.show", title: "Recently Added Shows", person: false },
      { type: "books.book", title: "Recently Added Books", person: false },
      { type: "crafts.maker", title: "Recently Added Makers", person: true },
    ]);
    assert.deepEqual(page.recentRailSpecs([{ id: "music" }], defaultTypeFor, typeInfo), []);
  });
});

describe("playlists on Home", () => {
  it("leaves Listen Later out and orders newest first, ties by id descending", () => {
    const list = [
      { id: "listen-later", createdAt: "2026-05-01T00:00:00Z" },
      { id: "a", createdAt: "2026-01-01T00:00:00Z" },
      { id: "c", createdAt: "2026-03-01T00:00:00Z" },
      { id: "b", createdAt: "2026-03-01T00:00:00Z" },
      { id: "z" },
    ];
    assert.deepEqual(page.homePlaylists(list).map((p) => p.id), ["c", "b", "a", "z"]);
    assert.equal(page.homePlaylists(Array.from({ length: 30 }, (_, i) => ({ id: "p" + i }))).length, 18);
  });

  it("says the kind and the number of items", () => {
    const cases = [
      [{ type: "manual", items: [{ entityId: "a" }] }, "Playlist · 1 item"],
      [{ type: "manual", items: [] }, "Playlist · 0 items"],
      [{ type: "smart", rules: {}, itemCount: 4 }, "Smart · 4 items"],
      [{ type: "system" }, "Auto"],
      [{}, "Playlist"],
    ];
    for (const [p, want] of cases) assert.equal(page.playlistSubtitle(p), want, JSON.stringify(p));
  });
});

describe("atomic assembly", () => {
  it("reveals at once when the fill is quick, and after 900 ms at the latest", async () => {
    const doc = installFakeDocument();
    const clock = new VirtualClock();
    const restore = page.configureHomePage({ setTimeout: (fn, ms) => clock.setTimeout(fn, ms), clearTimeout: (t) => clock.clearTimeout(t) });
    try {
      const quick = doc.createElement("div");
      await page.assembleAtomically(quick, () => Promise.resolve());
      await clock.advance(0);
      assert.equal(quick.classList.contains("assembling"), false);
      assert.equal(quick.querySelector(".home-skeleton"), null);

      const slow = doc.createElement("div");
      page.assembleAtomically(slow, () => new Promise(() => {}));
      await clock.advance(0);
      assert.equal(slow.classList.contains("assembling"), true);
      assert.equal(slow.querySelectorAll(".home-skeleton-rail").length, 3);
      assert.equal(slow.querySelectorAll(".home-skeleton-rail")[0].querySelectorAll(".home-skeleton-card").length, 6);
      await clock.advance(899);
      assert.equal(slow.classList.contains("assembling"), true);
      await clock.advance(1);
      assert.equal(slow.classList.contains("assembling"), false);
      assert.equal(slow.querySelector(".home-skeleton"), null);
    } finally {
      restore();
    }
  });
});

describe("continue card menu", () => {
  it("offers Resume and Play from Beginning, and Remove takes the card and its emptied rail away", async () => {
    const doc = installFakeDocument();
    const home = await import("../../../web/ui/home.js");
    const calls = [];
    const storage = new MemoryStorage();
    storage.setItem(home.HOME_CACHE_KEY, JSON.stringify({ "overview:continue": { profile: "p1", value: [{ entityId: "m1" }, { entityId: "m2" }] } }));
    const forgotten = [];
    const restore = home.configureHome({
      api: { deleteProgress: async (id) => calls.push(["delete", id]), profiles: async () => ({ active: "p1" }) },
      store: { get: () => null, forgetProgress: (id) => forgotten.push(id), rememberProgress() {} },
      notify: (text) => calls.push(["toast", text]),
      storage: () => storage,
    });
    try {
      const ctx = { go() {}, modes: [], playTrack: (t, o) => calls.push(["play", t.id, o.source, !!o.resume]) };
      const rail = home.cardRail({ title: "Continue Watching", items: [{ entityId: "m1", type: "movies.movie", title: "Heat", playable: { id: "m1" } }] }, ctx);
      doc.body.appendChild(rail);
      const labels = rail.querySelectorAll(".menu-item").map((b) => b.textContent);
      assert.deepEqual(labels.slice(0, 4), ["Resume", "Play from Beginning", "Play Next", "Add to Queue"]);
      assert.deepEqual(labels.slice(-2), ["Remove from Continue Watching", "Get Info"]);
      const click = async (label) => {
        const b = rail.querySelectorAll(".menu-item").find((n) => n.textContent === label);
        await b.onclick({ stopPropagation() {} });
      };
      await click("Resume");
      await click("Play from Beginning");
      assert.deepEqual(calls.splice(0), [["play", "m1", "continue", true], ["play", "m1", "card_action", false]]);
      await click("Remove from Continue Watching");
      assert.deepEqual(calls, [["delete", "m1"], ["toast", "Removed from Continue Watching"]]);
      assert.deepEqual(forgotten, ["m1"]);
      assert.equal(rail.isConnected, false, "the emptied rail is gone");
      await new Promise((resolve) => setImmediate(resolve));
      (await import("../../../web/data/home-cache.js")).flushHomeCache();
      assert.deepEqual(JSON.parse(storage.getItem(home.HOME_CACHE_KEY))["overview:continue"], { profile: "p1", value: [{ entityId: "m2" }] });
    } finally {
      restore();
    }
  });
});

describe("library overviews", () => {
  const item = (id, type) => [{ entityId: id, type, title: id }];
  const payload = {
    cards: [
      { modeId: "movies", title: "Movie Night", items: item("m1", "movies.movie") },
      { modeId: "tv", title: "What to Watch Next", items: item("e9", "tv.episode") },
      { modeId: "tv", title: "Nothing yet", items: [] },
      { modeId: "music", title: "Deep Cuts", items: item("a1", "music.album") },
      { title: "No mode", items: item("x", "movies.movie") },
    ],
  };

  it("take every card of their mode that has items, the library shelves among them", () => {
    const cases = [
      ["movies", ["Movie Night"]],
      ["tv", ["What to Watch Next"]],
      ["music", ["Deep Cuts"]],
      ["games", []],
    ];
    for (const [mode, want] of cases) assert.deepEqual(page.modeLivingCards(payload, mode).map((c) => c.title), want, mode);
    assert.deepEqual(page.modeLivingCards(null, "movies"), []);
    // An overview that shows a rail of that title itself leaves the card out.
    assert.deepEqual(page.modeLivingCards(payload, "movies", ["Movie Night"]), []);
    // Home leaves the library shelves to the overviews.
    assert.deepEqual(page.livingCards(payload).map((c) => c.title), ["Deep Cuts", "No mode"]);
  });

  it("show Continue Watching of the mode's own types, then its cards, then the storage banner first", async () => {
    const doc = installFakeDocument();
    globalThis.localStorage = new MemoryStorage();
    const asked = [];
    const restore = page.configureHomePage({
      api: {
        home: async () => (asked.push("home"), payload),
        continueWatching: async () => (asked.push("continue"), [
          { entityId: "m2", type: "movies.movie", title: "Heat", position: 10, duration: 100 },
          { entityId: "e1", type: "tv.episode", title: "Pilot", showTitle: "Harbor", showId: "s1", position: 50, duration: 100 },
        ]),
        entities: async (type, limit, offset, orderBy, inLibrary, withArtwork) => {
          asked.push("entities " + type + (withArtwork ? " with artwork" : ""));
          return {
            "music.album": [{ id: "a9", type: "music.album", canonicalName: "Dawn", hasArt: true }],
            "movies.movie": [{ id: "m5", type: "movies.movie", canonicalName: "Ronin", hasArt: false }],
          }[type] || [];
        },
      },
    });
    try {
      for (const [mode, rails, resumed] of [["tv", ["Continue Watching", "What to Watch Next"], ["e1"]], ["movies", ["Continue Watching", "Recently Added Movies", "Movie Night"], ["m2"]]]) {
        const mount = doc.createElement("div");
        doc.body.appendChild(mount);
        const banner = doc.createElement("div");
        banner.className = "storage-banner";
        await page.renderLibraryOverview(mount, { modes: [], go() {}, storageBanner: () => banner }, mode);
        assert.equal(mount.classList.contains("console-home"), true);
        assert.deepEqual(mount.querySelectorAll(".rail-title").map((t) => t.textContent), rails, mode);
        assert.deepEqual(mount.querySelectorAll(".continue-rail .card").map((c) => c.getAttribute("data-entity-id")), resumed, mode);
        assert.equal(mount.firstChild, banner, mode);
        mount.remove();
      }
      assert.deepEqual([...new Set(asked)].sort(), ["continue", "entities movies.movie", "entities tv.show", "home"], "the Movies and TV overviews ask for nothing else");

      // Music: the recently added strip, then the music cards.
      asked.length = 0;
      const mount = doc.createElement("div");
      doc.body.appendChild(mount);
      await page.renderMusicOverview(mount, { modes: [{ id: "music" }], go() {}, storageBanner: () => null });
      assert.equal(mount.classList.contains("console-home"), true);
      assert.deepEqual(mount.querySelectorAll(".rail-title").map((t) => t.textContent), ["Recently Added Music", "Deep Cuts"]);
      assert.deepEqual([...new Set(asked)].sort(), ["entities music.album", "home"], "the music overview asks for nothing else");
    } finally {
      restore();
    }
  });
});

describe("films without pictures", () => {
  it("show on Home's rails and the Movies overview with their placeholder, and no picture is asked for", async () => {
    const doc = installFakeDocument();
    globalThis.localStorage = new MemoryStorage();
    const asked = [];
    const restore = page.configureHomePage({
      api: {
        home: async () => ({ cards: [] }),
        continueWatching: async () => [],
        listenLater: async () => null,
        playlists: async () => [],
        entities: async (type, limit, offset, orderBy, inLibrary, withArtwork) => {
          asked.push(type + (withArtwork ? " with artwork" : ""));
          return { "movies.movie": [{ id: "m5", type: "movies.movie", canonicalName: "Ronin", hasArt: false }], "tv.show": [{ id: "s5", type: "tv.show", canonicalName: "Harbor", hasArt: false }] }[type] || [];
        },
      },
    });
    try {
      const ctx = { modes: [{ id: "movies" }, { id: "tv" }], go() {} };
      const home = doc.createElement("div");
      doc.body.appendChild(home);
      await page.renderHomeShelves(home, ctx);
      assert.deepEqual(home.querySelectorAll(".rail-title").map((t) => t.textContent), ["Recently Added Movies", "Recently Added Shows"]);
      const overview = doc.createElement("div");
      doc.body.appendChild(overview);
      await page.renderLibraryOverview(overview, ctx, "movies");
      for (const mount of [home, overview]) {
        const card = mount.querySelector('.card[data-entity-id="m5"]');
        assert.ok(card, "the film without a picture has its card");
        assert.equal(card.querySelector("img"), null, "no picture is asked for");
        assert.ok(card.querySelector(".art-placeholder"), "the card shows the type's placeholder");
        assert.equal(mount.querySelector(".home-empty"), null);
      }
      assert.deepEqual([...new Set(asked)].sort(), ["movies.movie", "tv.show"], "the rails do not ask for entities with artwork only");
    } finally {
      restore();
    }
  });

  it("an overview with nothing to show gives its empty state", async () => {
    const doc = installFakeDocument();
    globalThis.localStorage = new MemoryStorage();
    const restore = page.configureHomePage({
      api: { home: async () => ({ cards: [] }), continueWatching: async () => [], entities: async () => [] },
    });
    try {
      for (const [mode, title] of [["movies", "No films yet"], ["tv", "No shows yet"], ["music", "No music yet"]]) {
        const mount = doc.createElement("div");
        doc.body.appendChild(mount);
        const ctx = { modes: [{ id: mode }], go() {}, storageBanner: () => null };
        await (mode === "music" ? page.renderMusicOverview(mount, ctx) : page.renderLibraryOverview(mount, ctx, mode));
        const note = mount.querySelector(".home-empty");
        assert.ok(note, mode);
        assert.equal(note.querySelector(".state-title").textContent, title, mode);
        mount.remove();
      }
    } finally {
      restore();
    }
  });
});

describe("slot changes", () => {
  it("names the slots removed, added and changed, and whether the kept ones moved", () => {
    const plan = (...specs) => specs.map((s) => (typeof s === "string" ? { key: s, sig: "" } : s));
    const cases = [
      ["the same plan", plan("continue", "recent:movies.movie", "living"), plan("continue", "recent:movies.movie", "living"),
        { removed: [], added: [], changed: [], moved: false, same: true }],
      ["a rail added between two", plan("continue", "living"), plan("continue", "recent:tv.show", "living"),
        { removed: [], added: ["recent:tv.show"], changed: [], moved: false, same: false }],
      ["a rail gone", plan("continue", "music-strip", "living"), plan("continue", "living"),
        { removed: ["music-strip"], added: [], changed: [], moved: false, same: false }],
      ["a rail's title changed", plan({ key: "recent:books.book", sig: "Books" }, "living"), plan({ key: "recent:books.book", sig: "Novels" }, "living"),
        { removed: [], added: [], changed: ["recent:books.book"], moved: false, same: false }],
      ["a missing sig is an empty one", [{ key: "living" }], plan("living"), { removed: [], added: [], changed: [], moved: false, same: true }],
      ["two rails swapped", plan("recent:a", "recent:b", "living"), plan("recent:b", "recent:a", "living"),
        { removed: [], added: [], changed: [], moved: true, same: false }],
      ["one replaced by another in its place", plan("continue", "recent:a", "living"), plan("continue", "recent:b", "living"),
        { removed: ["recent:a"], added: ["recent:b"], changed: [], moved: false, same: false }],
      ["from nothing", [], plan("continue", "living"), { removed: [], added: ["continue", "living"], changed: [], moved: false, same: false }],
    ];
    for (const [name, before, after, want] of cases) assert.deepEqual(page.slotPlanChanges(before, after), want, name);
  });
});

describe("Home drawn once", () => {
  const album = (id, hasArt = true) => ({ id, type: "music.album", canonicalName: "Album " + id, hasArt });
  const film = (id) => ({ id, type: "movies.movie", canonicalName: "Film " + id, hasArt: false });
  const book = (id) => ({ id, type: "books.book", canonicalName: "Book " + id, hasArt: false });
  const modeList = (...ids) => ids.map((id) => (id === "books" ? { id, entityTypes: [{ id: "books.book", plural: "Books" }] } : { id }));
  const defaultTypeFor = (m) => ({ books: "books.book" })[m.id] || "";
  const typeInfo = (m, type) => (m.entityTypes || []).find((t) => t.id === type) || null;
  // Every promise the fakes started has settled once the timers' turn comes.
  const settle = () => new Promise((resolve) => setImmediate(resolve));

  // Home over a fake server whose answers the test changes: answers the
  // mount, the reads made, the shell's and the catalogue's followers, and
  // the storage banner's text the shell would give.
  async function drawHome(modes) {
    const doc = installFakeDocument();
    globalThis.localStorage = new MemoryStorage();
    const answers = {
      "music.album": [album("a1"), album("a2", false)],
      "movies.movie": [film("m1")],
      "tv.show": [{ id: "s1", type: "tv.show", canonicalName: "Show", hasArt: false }],
      "books.book": [book("b1")],
      home: { cards: [{ title: "Deep Cuts", items: [{ entityId: "a1", type: "music.album", title: "Album a1" }] }] },
    };
    const reads = [];
    const restore = page.configureHomePage({
      api: {
        home: async () => (reads.push("home"), answers.home),
        continueWatching: async () => (reads.push("continue"), []),
        listenLater: async () => (reads.push("listen-later"), null),
        playlists: async () => (reads.push("playlists"), []),
        entities: async (type) => (reads.push(type), answers[type] || []),
      },
    });
    const shell = { banner: "" };
    const ctx = {
      modes,
      go() {},
      defaultTypeFor,
      typeInfo,
      storageBanner: () => {
        if (!shell.banner) return null;
        const node = doc.createElement("div");
        node.className = "storage-banner";
        node.textContent = shell.banner;
        return node;
      },
      followShell: (fn) => (shell.follow = fn),
      followCatalogue: (fn) => (shell.catalogue = fn),
    };
    const mount = doc.createElement("div");
    doc.body.appendChild(mount);
    await page.renderHomeShelves(mount, ctx);
    return { mount, reads, answers, shell, restore };
  }
  const railTitles = (mount) => mount.querySelectorAll(".rail-title").map((t) => t.textContent);
  // Each slot's drawn node, by the slot's first heading.
  const drawnNodes = (mount) => new Map(mount.querySelectorAll(".home-slot").filter((s) => s.firstChild).map((s) => [s.querySelector("h2").textContent, s.firstChild]));

  it("keeps every slot when the catalogue's answers are read again equal, and draws only the slot whose answer changed", async () => {
    const { mount, reads, answers, shell, restore } = await drawHome(modeList("music", "movies"));
    try {
      const before = drawnNodes(mount);
      assert.deepEqual([...before.keys()], ["Listen Later", "Recently Added Music", "Recently Added Movies", "Deep Cuts"]);
      reads.length = 0;
      shell.catalogue();
      await settle();
      assert.deepEqual([...reads].sort(), ["continue", "home", "listen-later", "movies.movie", "music.album", "playlists"], "every section is read again");
      const same = drawnNodes(mount);
      for (const [title, node] of before) assert.equal(same.get(title), node, `${title}: an equal answer keeps its node`);

      // A cover has come for a2: only the music strip is drawn again.
      answers["music.album"] = [album("a1"), album("a2", true)];
      shell.catalogue();
      await settle();
      const after = drawnNodes(mount);
      assert.notEqual(after.get("Recently Added Music"), before.get("Recently Added Music"));
      assert.equal(after.get("Recently Added Music").querySelectorAll("img").length, 2);
      for (const title of ["Listen Later", "Recently Added Movies", "Deep Cuts"]) assert.equal(after.get(title), before.get(title), title);
    } finally {
      restore();
    }
  });

  it("takes the shell's new lists in place, drawing only the slots they add or change", async () => {
    const { mount, reads, shell, restore } = await drawHome(modeList("music", "movies", "books"));
    try {
      assert.deepEqual(railTitles(mount), ["Recently Added Music", "Recently Added Movies", "Recently Added Books", "Deep Cuts"]);
      const steps = [
        ["equal lists", modeList("music", "movies", "books"), [], ["Recently Added Music", "Recently Added Movies", "Recently Added Books", "Deep Cuts"], []],
        ["a mode added", modeList("music", "movies", "tv", "books"), ["tv.show"],
          ["Recently Added Music", "Recently Added Movies", "Recently Added Shows", "Recently Added Books", "Deep Cuts"], ["Recently Added Shows"]],
        ["a type renamed", [...modeList("music", "movies", "tv"), { id: "books", entityTypes: [{ id: "books.book", plural: "Novels" }] }], [],
          ["Recently Added Music", "Recently Added Movies", "Recently Added Shows", "Recently Added Novels", "Deep Cuts"], ["Recently Added Novels"]],
        ["modes gone", modeList("tv"), [], ["Recently Added Shows", "Deep Cuts"], []],
      ];
      for (const [name, modes, read, titles, drawn] of steps) {
        const before = drawnNodes(mount);
        reads.length = 0;
        assert.equal(shell.follow({ modes }), true, name);
        await settle();
        assert.deepEqual(reads, read, `${name}: what is read`);
        assert.deepEqual(railTitles(mount), titles, name);
        for (const [title, node] of drawnNodes(mount)) {
          if (drawn.includes(title)) assert.equal(before.has(title), false, `${name}: ${title} is drawn anew`);
          else assert.equal(node, before.get(title), `${name}: ${title} keeps its node`);
        }
      }

      // The banner is drawn when it says something, again only when it says
      // something else, and goes when storage is back.
      const bannerNode = () => mount.querySelector(".storage-banner");
      shell.banner = "Can't reach Films storage";
      shell.follow({ modes: modeList("tv") });
      const first = bannerNode();
      assert.equal(first.textContent, "Can't reach Films storage");
      assert.equal(mount.childNodes.indexOf(first), 1, "the banner stands right under the title");
      shell.follow({ modes: modeList("tv") });
      assert.equal(bannerNode(), first);
      shell.banner = "";
      shell.follow({ modes: modeList("tv") });
      assert.equal(bannerNode(), null);
      assert.deepEqual(reads, [], "the banner reads nothing");
    } finally {
      restore();
    }
  });
});

describe("daily mixes", () => {
  const track = (id, albumId, artist) => ({ entity: { id, type: "music.track", canonicalName: id, attrs: { ...(albumId ? { albumId } : {}), artist } } });
  const mixes = {
    mixes: [
      { id: "daily-01", title: "Ann Mix", items: [track("t1", "A1", "Ann"), track("t2", "A1", "Ann"), track("t3", "A2", "Bo"), track("t4", "", "Cy"), track("t5", "A3", "Di"), track("t6", "A4", "Ed")] },
      { id: "daily-02", title: "Empty Mix", items: [{ entity: { id: "al", type: "music.album" } }] },
      { id: "daily-03", title: "Daily Mix", items: [track("t9", "A9", "Fay")] },
    ],
  };

  async function draw(render, modes) {
    const doc = installFakeDocument();
    globalThis.localStorage = new MemoryStorage();
    const asked = [];
    const restore = page.configureHomePage({
      api: {
        dailyMixes: async (count, limit) => (asked.push(`mixes ${count} ${limit}`), mixes),
        mixHistory: async (w, limit) => (asked.push(`history ${w} ${limit}`), { items: [] }),
        home: async () => ({ cards: [] }),
        continueWatching: async () => [],
        listenLater: async () => null,
        playlists: async () => [],
        entities: async () => [],
      },
    });
    const went = [];
    const mount = doc.createElement("div");
    doc.body.appendChild(mount);
    try {
      await render(mount, { modes, go: (h) => went.push(h), storageBanner: () => null });
    } finally {
      restore();
    }
    return { mount, asked, went };
  }

  it("lead Home and the Music overview with the mixes that hold a track, each card opening its mix", async () => {
    for (const [name, render] of [["home", page.renderHomeShelves], ["music overview", page.renderMusicOverview]]) {
      const { mount, asked, went } = await draw(render, [{ id: "music" }]);
      assert.equal(mount.querySelectorAll(".rail-title")[0].textContent, "Mixes for you", name);
      assert.deepEqual(asked.sort(), ["history 7d 8", "mixes 6 25"], name);
      const cards = mount.querySelectorAll(".mix-card");
      assert.deepEqual(cards.map((c) => c.getAttribute("aria-label")), ["Play Ann Mix", "Play Daily Mix"], name);
      assert.equal(cards[0].querySelector(".card-subtitle").textContent, "Featuring Bo, Cy, Di and more", name);
      cards[1].onclick({});
      await new Promise((r) => setTimeout(r, 0));
      assert.deepEqual(went, ["#/mix/daily-03"], name);
    }
  });

  it("show the covers of the first four albums, a failed cover giving way to the next album, then to an empty cell", async () => {
    assert.deepEqual(page.mixCoverAlbums(mixes.mixes[0]), ["A1", "A2", "t4", "A3", "A4"]);
    const { mount } = await draw(page.renderHomeShelves, [{ id: "music" }]);
    const cells = () => mount.querySelectorAll(".mix-card")[0].querySelectorAll(".art-cell");
    // Each cell's album, read from its picture's address; "empty" without one.
    const shown = () => cells().map((c) => {
      const img = c.querySelector("img");
      return img ? /\/artwork\/([^/?]+)/.exec(img.getAttribute("src"))[1] : "empty";
    });
    assert.deepEqual(shown(), ["A1", "A2", "t4", "A3"]);
    cells()[1].querySelector("img").onerror();
    assert.deepEqual(shown(), ["A1", "A4", "t4", "A3"], "the next album takes the cell");
    cells()[1].querySelector("img").onerror();
    assert.deepEqual(shown(), ["A1", "empty", "t4", "A3"], "no album is left");
    assert.ok(cells()[1].querySelector(".art-cell-empty"));
  });

  it("are left out without a music mode", async () => {
    const { mount, asked } = await draw(page.renderHomeShelves, [{ id: "movies" }]);
    assert.equal(mount.querySelector(".mix-card"), null);
    assert.deepEqual(asked, []);
  });
});
