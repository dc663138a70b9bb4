// The command palette's ranking and the shortcut registry: fuzzy scores,
// the rank boost, ordering, de-duplication and grouping of results, key
// matching, labels and the help groups.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock, deferred } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const cmdk = await import("../../../web/shell/cmdk.js");

describe("fuzzy score", () => {
  const CASES = [
    ["empty query", "", "anything", 1],
    ["equal", "evening rain", "evening rain", 1000],
    ["prefix, short text", "eve", "evening", 880 - 7],
    ["prefix, long text capped at 80", "a", "a".repeat(200), 800],
    ["contains", "rain", "evening rain", 680 - 8],
    // e(0) gap 0 → 42, r(8) gap 7 → 35, n(11) gap 2 → 40
    ["in order", "ern", "evening rain", 42 + 35 + 40],
    // a gap of 40 is worth the floor of 8
    ["in order, large gap floors at 8", "az", "a" + "x".repeat(40) + "z", 42 + 8],
    ["missing character", "eqz", "evening rain", 0],
    ["out of order", "nae", "ane", 0],
    ["empty text", "a", "", 0],
  ];
  for (const [name, query, text, want] of CASES) {
    it(name, () => assert.equal(cmdk.fuzzyScore(query, text), want));
  }
});

describe("rank boost", () => {
  const CASES = [
    ["first in the snapshot", { _storeIndex: 0 }, 80],
    ["position 30", { _storeIndex: 30 }, 50],
    ["beyond 80 gives no recency", { _storeIndex: 500 }, 0],
    ["no position", {}, 0],
    ["popularity capped at 80", { _storeIndex: 79, attrs: { popularity: 300 } }, 1 + 80],
    ["first non-zero popularity attribute wins", { attrs: { knownForRank: 0, known_for_rank: 0, popularity: 0, playCount: 12, listeners: 70 } }, 12],
    ["rating when nothing else", { attrs: { rating: 4 } }, 4],
  ];
  for (const [name, entity, want] of CASES) {
    it(name, () => assert.equal(cmdk.rankBoost(entity), want));
  }
});

const entity = (id, type, title, extra = {}) => ({ id, type, attrs: { title, ...(extra.attrs || {}) }, _storeIndex: extra.pos ?? 1000, hasArt: false });
const prepared = (list) => list.map((e) => cmdk.prepareEntity(e));
const cmd = (id, title, priority, extra = {}) => ({ id, title, subtitle: "Navigation", priority, run: () => id, ...extra });

describe("palette ranking", () => {
  it("without a query lists commands by 80 plus priority and the recent entities, grouped entities first", () => {
    const recent = prepared([entity("r1", "music.album", "Dawn", { pos: 0 }), entity("r2", "music.track", "Morning", { pos: 5 })]);
    const results = cmdk.rankResults({
      input: "",
      commands: [cmd("low", "Low", 1), cmd("high", "High", 95), { id: "no-run", title: "Broken", priority: 99 }, cmd("untitled", "", 99)],
      recent,
    });
    assert.deepEqual(results.map((r) => [r.id, r.score]), [["high", 175], ["low", 81], ["open:r1", 80], ["open:r2", 75]]);
    const groups = cmdk.groupResults(results);
    assert.deepEqual(groups.map((g) => [g.label, g.results.map((r) => r.id)]), [
      ["Albums", ["open:r1"]],
      ["Tracks", ["open:r2"]],
      ["Suggested commands", ["high", "low"]],
    ]);
  });

  it("with a query scores title, subtitle and keywords, adds positive priorities and drops misses", () => {
    const results = cmdk.rankResults({
      input: "fav",
      commands: [cmd("go.favorites", "Go to Favorites", 45), cmd("liked", "Hearts", 5, { keywords: "favorites liked" }), cmd("neg", "Favourite thing", -10), cmd("miss", "Settings", 60)],
    });
    const score = Object.fromEntries(results.map((r) => [r.id, r.score]));
    assert.equal(score["go.favorites"], 680 - 6 + 45);
    assert.equal(score.liked, 880 - 15 + 5);
    assert.equal(score.neg, 880 - 15);
    assert.equal("miss" in score, false);
  });

  it("orders by score, then priority, then title, and keeps 18", () => {
    // Equal scores without a query (80): then priority, then title.
    const tie = cmdk.rankResults({ input: "", commands: [cmd("b", "Beta", 3), cmd("a2", "Alpha", 3), cmd("c", "Gamma", 3)] });
    assert.deepEqual(tie.map((r) => r.id), ["a2", "b", "c"]);
    const many = Array.from({ length: 30 }, (_, i) => cmd("c" + i, "Command " + i, i));
    const kept = cmdk.rankResults({ input: "", commands: many });
    assert.equal(kept.length, cmdk.MAX_RESULTS);
    assert.equal(kept[0].id, "c29");
  });

  it("keeps at most 12 entity matches, best first, each opening its page", () => {
    const list = prepared(Array.from({ length: 20 }, (_, i) => entity("t" + i, "music.track", "Song " + String(i).padStart(2, "0"), { pos: i })));
    const results = cmdk.rankResults({ input: "song", prepared: list });
    assert.equal(results.length, cmdk.ENTITY_MATCHES);
    assert.equal(results[0].id, "open:t0");
    assert.equal(results[0].shortcut, "Enter");
    assert.equal(results[0].kind, "entity");
  });

  it("lists a server hit already among the local matches once, and scores server hits at least 420", () => {
    const local = entity("ev", "music.track", "Evening Rain", { pos: 3 });
    const server = prepared([{ ...local }, entity("far", "music.album", "Zzz Elsewhere")]);
    const results = cmdk.rankResults({ input: "evening", prepared: prepared([local]), server });
    const ids = results.map((r) => r.id);
    assert.deepEqual(ids.filter((id) => id === "open:ev"), ["open:ev"]);
    assert.equal(results.find((r) => r.id === "open:far").score, cmdk.SERVER_MIN_SCORE);
  });

  it("offers entity actions for the four best matches when the query names one", () => {
    const list = prepared([
      entity("t1", "music.track", "Evening Rain", { pos: 0 }),
      entity("al", "music.album", "Evening Album", { pos: 1 }),
      entity("m", "movies.movie", "Evening Film", { pos: 2 }),
      entity("g", "music.genre", "Evening Genre", { pos: 3 }),
      entity("x", "music.track", "Evening Fifth", { pos: 4 }),
    ]);
    const results = cmdk.rankResults({ input: "play Evening", prepared: list, isFavorite: (id) => id === "al" });
    assert.equal(results[0].id, "play:t1", "Play of the best match leads");
    assert.equal(results[0].title, "Play Evening Rain");
    const ids = new Set(results.map((r) => r.id));
    for (const want of ["favorite:t1", "playlist:t1", "later:t1", "favorite:al", "later:al", "play:m", "favorite:g"]) assert.ok(ids.has(want), want);
    for (const absent of ["play:al", "play:g", "later:m", "later:g", "play:x", "favorite:x"]) assert.ok(!ids.has(absent), absent);
    assert.equal(results.find((r) => r.id === "favorite:al").title, "Unfavorite Evening Album");
    const t1 = results.find((r) => r.id === "open:t1").score;
    const by = (id) => results.find((r) => r.id === id).score - t1;
    assert.deepEqual([by("play:t1"), by("favorite:t1"), by("playlist:t1"), by("later:t1")], [24, 18, 16, 12]);
  });

  it("runs an entity action's callback, or opens the entity without one", () => {
    const calls = [];
    const list = prepared([entity("t1", "music.track", "Evening Rain", { pos: 0 })]);
    const results = cmdk.rankResults({
      input: "add evening",
      prepared: list,
      actions: { open: (e) => calls.push(["open", e.id]), addToPlaylist: (e) => calls.push(["playlist", e.id]) },
    });
    results.find((r) => r.id === "playlist:t1").run();
    results.find((r) => r.id === "later:t1").run();
    assert.deepEqual(calls, [["playlist", "t1"], ["open", "t1"]]);
  });

  it("matches entities without the action words and asks the server with the words as typed", () => {
    const CASES = [
      ["play Évening  Rain", { query: "play evening rain", entityQuery: "evening rain", serverQuery: "Évening Rain", wantsActions: true }],
      ["Quiet Harbour", { query: "quiet harbour", entityQuery: "quiet harbour", serverQuery: "Quiet Harbour", wantsActions: false }],
      ["add later", { query: "add later", entityQuery: "add later", serverQuery: "add later", wantsActions: true }],
      ["player", { query: "player", entityQuery: "player", serverQuery: "player", wantsActions: false }],
    ];
    for (const [input, want] of CASES) assert.deepEqual(cmdk.parseQuery(input), want, input);
  });

  it("names groups by type, else the readable type and s", () => {
    assert.equal(cmdk.groupLabel("comics.issue"), "Comics");
    assert.equal(cmdk.groupLabel("podcasts.episode"), "Podcast Episodes");
    assert.equal(cmdk.groupLabel("books.chapter"), "Chapters");
  });

  it("takes server hits from groups or a flat list, unwrapping entities", () => {
    assert.deepEqual(cmdk.serverEntities({ groups: [{ results: [{ id: "a" }, null] }, { results: [{ entity: { id: "b" } }] }] }).map((e) => e.id), ["a", "b"]);
    assert.deepEqual(cmdk.serverEntities([{ id: "c" }, {}]).map((e) => e.id), ["c"]);
    assert.deepEqual(cmdk.serverEntities(null), []);
  });

  it("scans a growing query's earlier candidates to the same answer as the whole list", () => {
    const titles = ["Moonlight Sonata", "Morning Mood", "Dream On", "Mono", "Harmonia", "Zoom 9", "Night Moves", "Om"];
    const list = prepared(titles.map((t, i) => entity("e" + i, i % 2 ? "music.album" : "movies.movie", t, { pos: i })));
    let scan = cmdk.scanEntities(list, "m");
    for (const q of ["mo", "moo", "moon", "moonl"]) {
      const whole = cmdk.scanEntities(list, q, 3);
      const narrowed = cmdk.scanEntities(scan.candidates, q, 3);
      assert.deepEqual(narrowed.top.map(([p, s]) => [p.entity.id, s]), whole.top.map(([p, s]) => [p.entity.id, s]), q);
      assert.deepEqual(narrowed.candidates, whole.candidates, q);
      scan = narrowed;
    }
    // The type's text counts: "movie" matches every film whatever its title.
    assert.deepEqual(cmdk.scanEntities(list, "movie").candidates.map((p) => p.entity.id), ["e0", "e2", "e4", "e6"]);
  });

  it("finds the most recent entities without sorting the store", () => {
    const items = [30, 2, 7, 1, 90, 4].map((pos, i) => ({ id: "e" + i, _storeIndex: pos }));
    assert.deepEqual(cmdk.mostRecent(items, 3).map((e) => e._storeIndex), [1, 2, 4]);
  });
});

const key = (k, mods = {}) => ({ key: k, code: mods.code || "", ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, altKey: !!mods.alt, shiftKey: !!mods.shift, defaultPrevented: !!mods.handled });

describe("key combinations", () => {
  const MATCHES = [
    ["mod+K with Ctrl", { key: "k", mod: true }, key("K", { ctrl: true, shift: false }), true],
    ["mod+K with ⌘", { key: "k", mod: true }, key("k", { meta: true }), true],
    ["mod+K without a modifier", { key: "k", mod: true }, key("k"), false],
    ["K refuses Ctrl+K", { key: "k" }, key("k", { ctrl: true }), false],
    ["K with Shift (Shift not named)", { key: "k" }, key("K", { shift: true }), true],
    ["/ with Shift not held refuses Shift", { key: "/", shift: false }, key("/", { shift: true }), false],
    ["? with Shift", { key: "?", shift: true }, key("?", { shift: true }), true],
    ["Alt must not be held unless named", { key: "m" }, key("m", { alt: true }), false],
    ["code compared exactly", { code: "Space" }, key(" ", { code: "Space" }), true],
    ["code does not match the key", { code: "Space" }, key("Space", { code: "KeyS" }), false],
    ["an event already handled", { key: "s" }, key("s", { handled: true }), false],
  ];
  for (const [name, combo, event, want] of MATCHES) {
    it("matching: " + name, () => assert.equal(cmdk.comboMatches(combo, event), want));
  }

  const LABELS = [
    [{ key: "k", mod: true }, false, "Ctrl+K"],
    [{ key: "k", mod: true }, true, "⌘K"],
    [{ key: "?", shift: true }, false, "?"],
    [{ key: "/", shift: true }, false, "Shift+/"],
    [{ key: "+", shift: true }, true, "+"],
    [{ code: "Space" }, false, "Space"],
    [{ key: " " }, false, "Space"],
    [{ key: "Spacebar" }, false, "Space"],
    [{ key: "Escape" }, false, "Esc"],
    [{ key: "ArrowLeft", mod: true }, true, "⌘←"],
    [{ key: "ArrowDown", mod: true }, false, "Ctrl+↓"],
    [{ key: "m", alt: true }, false, "Alt+M"],
    [{ key: "PageDown" }, false, "PageDown"],
  ];
  for (const [combo, apple, want] of LABELS) {
    it(`label ${want} (${apple ? "Apple" : "other"})`, () => assert.equal(cmdk.comboLabel(combo, apple), want));
  }

  it("knows Apple platforms", () => {
    for (const p of ["MacIntel", "iPhone", "iPad", "iPod touch", "macOS"]) assert.equal(cmdk.isApplePlatform(p), /Mac|iP/.test(p), p);
    assert.equal(cmdk.isApplePlatform("Linux x86_64"), false);
    assert.equal(cmdk.isApplePlatform("Win32"), false);
  });
});

describe("shortcut registry", () => {
  const ran = [];
  const defs = [
    { id: "command.palette", title: "Command bar", group: "Navigation", keys: [{ key: "k", mod: true }], priority: 95, run: () => ran.push("palette") },
    { id: "shortcut.help", title: "Show or hide shortcuts", group: "Navigation", keys: [{ key: "?", shift: true }, { key: "/", shift: true }], priority: 40, run: () => {} },
    { id: "panel.now", title: "Now Playing", commandTitle: "Show Now Playing", group: "Panels", keys: [{ key: "s", mod: true }], priority: 35, run: () => {} },
    { id: "playback.toggle", title: "Play or pause", commandTitle: "Play/Pause", group: "Playback", keys: [{ code: "Space" }, { key: "k" }], priority: 55, run: () => ran.push("toggle") },
    { id: "playback.seekBack", title: "Seek back 10 seconds", group: "Playback", keys: [{ key: "j" }], palette: false, run: () => {} },
    { id: "nav.mystery", title: "Hidden", group: "Navigation", keys: [{ key: "x" }], help: false, run: () => {} },
    { id: "no.keys", title: "Keyless", keys: [], run: () => {} },
    { id: "loose", title: "Loose", keys: [{ key: "z" }], run: () => {} },
  ];
  const registry = cmdk.createShortcutRegistry(defs, { apple: false });

  it("finds the first matching row and tells rows apart", () => {
    assert.equal(registry.findByEvent(key("k", { ctrl: true })).id, "command.palette");
    assert.equal(registry.findByEvent(key("k")).id, "playback.toggle");
    assert.equal(registry.findByEvent(key(" ", { code: "Space" })).id, "playback.toggle");
    assert.equal(registry.findByEvent(key("q")), null);
    assert.equal(registry.isEventFor("command.palette", key("k", { meta: true })), true);
    assert.equal(registry.isEventFor("command.palette", key("k")), false);
    assert.equal(registry.labelFor("panel.now"), "Ctrl+S");
    assert.equal(cmdk.createShortcutRegistry(defs, { apple: true }).labelFor("command.palette"), "⌘K");
    assert.equal(registry.get("nope"), null);
    assert.notEqual(registry.all()[0], defs[0], "all() gives copies");
  });

  it("makes palette commands of the rows the palette may show", () => {
    const actions = registry.commandActions();
    assert.deepEqual(
      actions.map((a) => [a.id, a.title, a.subtitle, a.shortcut, a.priority]),
      [
        ["command.palette", "Command bar", "Navigation", "Ctrl+K", 95],
        ["shortcut.help", "Show or hide shortcuts", "Navigation", "?", 40],
        ["panel.now", "Show Now Playing", "Panels", "Ctrl+S", 35],
        ["playback.toggle", "Play/Pause", "Playback", "Space", 55],
        ["nav.mystery", "Hidden", "Navigation", "X", 0],
        ["no.keys", "Keyless", "", "", 0],
        ["loose", "Loose", "", "Z", 0],
      ],
    );
    actions[3].run();
    assert.deepEqual(ran, ["toggle"]);
  });

  it("groups the help in order of first appearance, with every combination of each row", () => {
    const groups = registry.helpGroups();
    assert.deepEqual(groups[0].entries[1].combos, [["?"], ["Shift", "/"]]);
    for (const g of groups) for (const e of g.entries) delete e.combos;
    assert.deepEqual(groups, [
      {
        group: "Navigation",
        entries: [
          { id: "command.palette", keys: ["Ctrl", "K"], title: "Command bar" },
          { id: "shortcut.help", keys: ["?", "/", "Shift", "/"], title: "Show or hide shortcuts" },
        ],
      },
      { group: "Panels", entries: [{ id: "panel.now", keys: ["Ctrl", "S"], title: "Now Playing" }] },
      {
        group: "Playback",
        entries: [
          { id: "playback.toggle", keys: ["Space", "/", "K"], title: "Play or pause" },
          { id: "playback.seekBack", keys: ["J"], title: "Seek back 10 seconds" },
        ],
      },
      { group: "Shortcuts", entries: [{ id: "loose", keys: ["Z"], title: "Loose" }] },
    ]);
  });
});

describe("the palette", () => {

  // A palette over a fake store and server, its timers on a virtual clock.
  function rig(items = []) {
    const doc = installFakeDocument();
    const clock = new VirtualClock();
    const saved = [globalThis.setTimeout, globalThis.clearTimeout];
    globalThis.setTimeout = (fn, ms) => clock.setTimeout(fn, ms);
    globalThis.clearTimeout = (h) => clock.clearTimeout(h);
    const asked = [];
    const listeners = [];
    const store = {
      items,
      hasIndex: () => items.length > 0,
      all: () => [],
      get: (id) => items.find((e) => e.id === id) || null,
      isFavorite: () => false,
      subscribe: (fn) => {
        listeners.push(fn);
        return () => {};
      },
      start: () => Promise.resolve(true),
    };
    // The store read the catalogue again: its items are now list.
    const hydrate = (list) => {
      store.items = list;
      for (const fn of listeners) fn({ reason: "hydrate" });
    };
    const went = [];
    const api = {
      search: (q, limit) => {
        const d = deferred();
        asked.push({ q, limit, ...d });
        return d.promise;
      },
    };
    const palette = createCommandPalette({ store, api, go: (hash) => went.push(hash) });
    const input = () => doc.querySelector(".cmdk-input");
    const type = (text) => {
      input().value = text;
      input().oninput();
    };
    const ids = () => doc.querySelectorAll(".cmdk-row").map((r) => r.getAttribute("data-result-id"));
    const restore = () => {
      [globalThis.setTimeout, globalThis.clearTimeout] = saved;
    };
    const key = (k) => input().onkeydown({ key: k, preventDefault() {}, stopPropagation() {} });
    const activeId = () => doc.querySelector(".cmdk-row.active")?.getAttribute("data-result-id");
    return { doc, clock, asked, palette, type, ids, restore, hydrate, went, key, activeId };
  }
  const { createCommandPalette } = cmdk;
  const hit = (id, title) => ({ id, type: "music.album", attrs: { title } });

  it("asks the server 140 ms after the last key, for 24 results, and only from 2 characters", async () => {
    const r = rig();
    try {
      r.palette.open("");
      r.type("a");
      await r.clock.advance(500);
      assert.equal(r.asked.length, 0);
      r.type("ab");
      await r.clock.advance(100);
      r.type("abc");
      await r.clock.advance(139);
      assert.equal(r.asked.length, 0);
      await r.clock.advance(1);
      assert.deepEqual(r.asked.map((a) => [a.q, a.limit]), [["abc", 24]]);
    } finally {
      r.restore();
    }
  });

  it("never lets an older answer replace a newer query's, and keeps local results on a failure", async () => {
    const r = rig();
    try {
      r.palette.open("");
      r.type("eve");
      await r.clock.advance(140);
      r.type("evening");
      await r.clock.advance(140);
      assert.equal(r.asked.length, 2);
      r.asked[1].resolve([hit("new", "Evening Rain")]);
      await r.clock.advance(0);
      assert.ok(r.ids().includes("open:new"));
      r.asked[0].resolve({ groups: [{ results: [hit("old", "Everglade")] }] });
      await r.clock.advance(0);
      assert.ok(!r.ids().includes("open:old"), r.ids().join());
      assert.ok(r.ids().includes("open:new"));
      // An answer for the query once typed is dropped after the query changed.
      r.type("evenin");
      await r.clock.advance(140);
      r.type("evening r");
      r.asked[2].resolve([hit("mid", "Evening Mid")]);
      await r.clock.advance(0);
      assert.ok(!r.ids().includes("open:mid"));
      await r.clock.advance(140);
      r.asked[3].reject(new Error("offline"));
      await r.clock.advance(0);
      assert.ok(r.doc.querySelector(".cmdk-overlay"), "still open after a failure");
    } finally {
      r.restore();
    }
  });

  it("keeps the highlighted result when the list is built again, so Enter runs what is shown", async () => {
    const r = rig([hit("rain", "Evening Rain"), hit("star", "Evening Star")]);
    try {
      r.palette.open("");
      r.type("evening");
      await r.clock.advance(0);
      while (r.activeId() !== "open:star") r.key("ArrowDown");
      // The server's answer comes after the highlight moved: its hit ranks
      // first and every local row moves down.
      await r.clock.advance(140);
      r.asked[0].resolve([hit("eve", "Evening")]);
      await r.clock.advance(0);
      assert.equal(r.ids()[0], "open:eve", r.ids().join());
      assert.equal(r.activeId(), "open:star");
      // So does a catalogue change behind the open palette.
      r.hydrate([hit("rain", "Evening Rain"), hit("star", "Evening Star"), hit("early", "Evening Early")]);
      await r.clock.advance(0);
      assert.ok(r.ids().includes("open:early"), r.ids().join());
      assert.equal(r.activeId(), "open:star", r.ids().join());
      r.key("Enter");
      assert.deepEqual(r.went, ["#/entity/star"]);
    } finally {
      r.restore();
    }
  });

  it("says why nothing is listed and closes on Escape, giving the focus back", async () => {
    const r = rig();
    try {
      const before = r.doc.createElement("button");
      r.doc.body.appendChild(before);
      before.focus();
      r.palette.open("zzzz-no-command");
      assert.equal(r.doc.querySelector(".cmdk-empty").textContent, "Local store is still loading");
      assert.equal(r.doc.body.classList.contains("cmdk-open"), true);
      r.doc.querySelector(".cmdk-input").onkeydown({ key: "Escape", preventDefault() {}, stopPropagation() {} });
      assert.equal(r.doc.querySelector(".cmdk-overlay"), null);
      assert.equal(r.doc.body.classList.contains("cmdk-open"), false);
      assert.equal(r.doc.activeElement, before);
    } finally {
      r.restore();
    }
  });
});
