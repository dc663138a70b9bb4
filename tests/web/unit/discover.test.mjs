// The Ask and Discover pages: agent answers as entities, the structured
// query and the semantic request the facet selections make, the smart
// collection flow, and both pages driven over a fake server whose answers
// arrive when the test says.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { deferred, settle } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const { agentResultEntities, withStorePictureFlags } = await import("../../../web/ui/agent-results.js");
const ask = await import("../../../web/pages/ask/ask.js");
const discover = await import("../../../web/pages/collections/discover.js");
const focus = await import("../../../web/ui/library-focus.js");

beforeEach(() => installFakeDocument());

const facet = (id) => focus.DISCOVERY_FACETS.find((f) => f.id === id);
const selected = (id, bucket, negated = false) => ({ ...focus.toggleDiscoverySelection([], facet(id), bucket)[0], negated });
const NINETIES = { label: "1990s", value: "1990", min: 1990, max: 1999 };
const BPM_FAST = { label: "150+", value: "150+", min: 150 };
const QUIET = { label: "< -24", value: "< -24", max: -24 };
const ROCK = { label: "Rock", value: "Rock" };


// A page context that records what the page asks of the shell.
function fakeContext() {
  const calls = { played: [], radio: [], went: [], remembered: [], updater: null };
  return {
    calls,
    setRouteUpdater: (fn) => (calls.updater = fn),
    playQueue: (tracks, index, opts) => calls.played.push({ ids: tracks.map((t) => t.id), index, source: opts && opts.source }),
    startRadio: (tracks, index) => calls.radio.push({ ids: tracks.map((t) => t.id), index }),
    go: (hash) => calls.went.push(hash),
    rememberNewPlaylist: (p) => calls.remembered.push(p.id),
  };
}

function mounted() {
  const mount = document.createElement("div");
  document.body.appendChild(mount);
  return mount;
}
const buttonWith = (root, text) => root.querySelectorAll("button").find((b) => b.textContent === text);
const texts = (root, sel) => root.querySelectorAll(sel).map((n) => n.textContent);

describe("agent answers as entities", () => {
  it("reads the entity, merges the features into a copy of its attributes, keeps basis and explanation", () => {
    const own = { id: "t1", type: "music.track", attrs: { title: "One", audioFeatures: { bpm: 90, key: "C" } } };
    const got = agentResultEntities({
      results: [
        { entity: own, features: { bpm: 120 }, basis: "vector", explanation: "Close in sound" },
        { Entity: { id: "t2", type: "music.track" }, Basis: "metadata", Explanation: "Same label" },
        { id: "a1", type: "music.album", attrs: {} },
        { entity: { id: "t1", type: "music.track" } },
        { entity: { type: "music.track" } },
        null,
      ],
    });
    assert.deepEqual(got.map((e) => e.id), ["t1", "t2", "a1"], "no id and repeated ids are dropped");
    assert.deepEqual(got[0].attrs.audioFeatures, { bpm: 120, key: "C" });
    assert.deepEqual(own.attrs.audioFeatures, { bpm: 90, key: "C" }, "the answer's own entity is left as it was");
    assert.deepEqual(got[0].agentResult, { basis: "vector", explanation: "Close in sound" });
    assert.deepEqual(got[1].agentResult, { basis: "metadata", explanation: "Same label" });
    assert.deepEqual(agentResultEntities(null), []);
  });
});

describe("picture flags from the store", () => {
  const entities = [{ id: "own", hasArt: true }, { id: "known" }, { id: "bare" }, { id: "other" }];
  const store = (loaded) => ({
    ready: async () => loaded,
    get: (id) => ({ own: { hasArt: false }, known: { hasArt: false }, bare: {} })[id] || null,
  });
  for (const c of [
    { name: "a loaded store: its flags, and no picture for what it does not hold", loaded: true, want: [true, false, undefined, false] },
    { name: "a store still loading: only its flags", loaded: false, want: [true, false, undefined, undefined] },
  ]) {
    it(c.name, async () => {
      const got = await withStorePictureFlags(entities, store(c.loaded));
      assert.deepEqual(got.map((e) => e.hasArt), c.want);
    });
  }
});

describe("structured query", () => {
  const cases = [
    { name: "no selection", sel: [], want: { modeId: "music", orderBy: "known_for", limit: 80 } },
    {
      name: "an era gives both bounds",
      sel: [selected("era", NINETIES)],
      want: {
        modeId: "music",
        where: [{ attr: "attrs.year", op: "gte", value: 1990 }, { attr: "attrs.year", op: "lte", value: 1999 }],
        orderBy: "known_for",
        limit: 80,
      },
    },
    { name: "an excluded era gives no clause", sel: [selected("era", NINETIES, true)], want: { modeId: "music", orderBy: "known_for", limit: 80 } },
    {
      name: "a list facet contains, excluded it differs",
      sel: [selected("genre", ROCK), selected("label", { label: "Warp", value: "Warp" }, true)],
      want: {
        modeId: "music",
        where: [{ attr: "attrs.genres", op: "contains", value: "Rock" }, { attr: "attrs.labels", op: "ne", value: "Warp" }],
        orderBy: "known_for",
        limit: 80,
      },
    },
    {
      name: "open ranges give their finite bound only; track facets make it a track query",
      sel: [selected("bpm", BPM_FAST), selected("lufs", QUIET), selected("format", { label: "FLAC", value: "flac" })],
      want: {
        entityType: "music.track",
        modeId: "music",
        where: [
          { attr: "attrs.bpm", op: "gte", value: 150 },
          { attr: "attrs.loudness_lufs", op: "lte", value: -24 },
          { attr: "attrs.ext", op: "eq", value: "flac" },
        ],
        orderBy: "known_for",
        limit: 80,
      },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = discover.discoveryQuery(c.sel);
      assert.deepEqual(got, c.want);
      assert.deepEqual(Object.keys(got), Object.keys(c.want), "members in the shown order");
    });
  }

  it("the semantic request leaves out analysis clauses, and genre and label from a track query", () => {
    const album = discover.discoverySemanticRequest(discover.discoveryQuery([selected("genre", ROCK), selected("era", NINETIES)]));
    assert.deepEqual(album, {
      mode: "music",
      type: undefined,
      filters: [
        { attr: "attrs.genres", op: "contains", value: "Rock" },
        { attr: "attrs.year", op: "gte", value: 1990 },
        { attr: "attrs.year", op: "lte", value: 1999 },
      ],
      k: 80,
      intent: "known_for",
    });
    const key = { label: "8A", value: "8A" };
    const tracks = discover.discoverySemanticRequest(
      discover.discoveryQuery([selected("genre", ROCK), selected("bpm", BPM_FAST), selected("key", key), selected("era", NINETIES)]),
    );
    assert.equal(tracks.type, "music.track");
    assert.deepEqual(tracks.filters.map((c) => c.attr), ["attrs.year", "attrs.year"]);
  });

  it("names a smart collection after its selections", () => {
    assert.equal(discover.smartCollectionName([]), "Discovery: Music");
    assert.equal(
      discover.smartCollectionName([selected("genre", ROCK), selected("era", NINETIES, true)]),
      "Discovery: Rock, not 1990s",
    );
  });
});

// A fake server for the Discover page: semantic requests recorded, each
// answered by the test; facet requests answered at once.
function discoverServer() {
  const semantic = [];
  return {
    semantic,
    agentFacets: async (name) => ({ buckets: name === "genres" ? [{ value: "Rock", count: 2 }, { value: "Jazz", count: 1 }] : [] }),
    agentSemantic: (body) => {
      const d = deferred();
      semantic.push({ body, ...d });
      return d.promise;
    },
    createPlaylist: async () => ({ collection: { id: "c9", name: "x" } }),
  };
}

const tracksAnswer = () => ({
  results: [
    { entity: { id: "a", type: "music.track", attrs: { title: "A", year: 1994, genres: ["Rock"] } }, features: { bpm: 160 } },
    { entity: { id: "b", type: "music.track", attrs: { title: "B", year: 2004, genres: ["Rock"] } }, features: { bpm: 155 } },
    { entity: { id: "c", type: "music.track", attrs: { title: "C", year: 2008, genres: ["Jazz"] } }, features: { bpm: 170 } },
  ],
});

// An entity store that has loaded and knows one album has no picture.
const loadedStore = () => ({
  ready: async () => true,
  get: (id) => (id === "al" ? { id, hasArt: false } : null),
  rememberPlaylists() {},
});

// Runs body(mount, ctx) over the page drawn with the given stand-ins.
async function withDiscover(stand, body) {
  const restore = discover.configureDiscover({ store: loadedStore(), ...stand });
  try {
    const ctx = fakeContext();
    const mount = mounted();
    discover.renderDiscover(mount, ctx);
    await body(mount, ctx);
  } finally {
    restore();
  }
}

describe("Discover page", () => {
  const focusPanel = (mount) => mount.querySelector(".discovery-focus");
  const bucket = (mount, facetId, label) =>
    mount.querySelectorAll(`.discovery-facet[data-facet=${facetId}] button`).find((b) => b.childNodes[0].textContent === label);

  it("Era: 1990s clicked twice excludes it: no range is asked and the 1990s are removed here", async () => {
    const server = discoverServer();
    await withDiscover({ api: server }, async (mount, ctx) => {
      assert.equal(ctx.calls.updater("entities"), true, "store changes are absorbed");
      await settle();
      assert.deepEqual(texts(mount, ".discovery-chips .muted"), ["No focus selected"]);
      bucket(mount, "era", "1990s").click();
      assert.deepEqual(texts(mount, ".discovery-chip"), ["Era: 1990s"]);
      bucket(mount, "era", "1990s").click();
      assert.deepEqual(texts(mount, ".discovery-chip"), ["NOT Era: 1990s"]);
      assert.ok(bucket(mount, "era", "1990s").classList.contains("inverted"));
      assert.deepEqual(JSON.parse(mount.querySelector(".discovery-query-json").textContent), { modeId: "music", orderBy: "known_for", limit: 80 });
      const last = server.semantic.at(-1);
      assert.deepEqual(last.body.filters, []);
      // An older answer arriving late never paints over the latest.
      last.resolve(tracksAnswer());
      await settle();
      server.semantic[1].resolve({ results: [{ entity: { id: "old", type: "music.track", attrs: { title: "Old" } } }] });
      await settle();
      assert.deepEqual(texts(focusPanel(mount), ".track-row .tname"), ["B", "C"]);
      assert.equal(buttonWith(focusPanel(mount), "Play Results").hasAttribute("disabled"), false);
      buttonWith(focusPanel(mount), "Play Results").click();
      assert.deepEqual(ctx.calls.played, [{ ids: ["b", "c"], index: 0, source: "discovery_focus" }]);
      // The chip of an excluded bucket removes it.
      mount.querySelector(".discovery-chip").click();
      assert.deepEqual(texts(mount, ".discovery-chips .muted"), ["No focus selected"]);
    });
  });

  it("a BPM bucket makes a track query: genre is not sent but still applied here", async () => {
    const server = discoverServer();
    await withDiscover({ api: server }, async (mount) => {
      await settle();
      bucket(mount, "genre", "Rock").click();
      bucket(mount, "bpm", "150+").click();
      const query = JSON.parse(mount.querySelector(".discovery-query-json").textContent);
      assert.equal(query.entityType, "music.track");
      const last = server.semantic.at(-1);
      assert.equal(last.body.type, "music.track");
      assert.deepEqual(last.body.filters, []);
      last.resolve(tracksAnswer());
      await settle();
      assert.deepEqual(texts(focusPanel(mount), ".track-row .tname"), ["A", "B"]);
    });
  });

  it("a failed search shows the error state", async () => {
    const server = discoverServer();
    await withDiscover({ api: server }, async (mount) => {
      server.semantic[0].reject(new Error("agent down"));
      await settle();
      assert.deepEqual(texts(focusPanel(mount), ".error-state .state-body"), ["agent down"]);
    });
  });

  it("Save Smart Collection posts the query under the answered name and opens the new playlist", async () => {
    const refused = async () => {
      throw new Error("smart collection requires a query");
    };
    const cases = [
      { name: "saved", answer: "Late Rock", made: async () => ({ collection: { id: "c9" } }), toast: "Saved smart collection", went: ["#/playlists/c9"] },
      { name: "an empty answer does nothing", answer: "", made: null, toast: null, went: [] },
      { name: "cancelled", answer: null, made: null, toast: null, went: [] },
      { name: "refused", answer: "X", made: refused, toast: "Couldn't save smart collection: smart collection requires a query", went: [] },
    ];
    for (const c of cases) {
      const posted = [];
      const toasts = [];
      const prompts = [];
      const remembered = [];
      const stand = {
        api: { ...discoverServer(), createPlaylist: (body) => (posted.push(body), c.made()) },
        notify: (m) => toasts.push(m),
        requestText: async (opts) => (prompts.push(opts), c.answer),
        store: { rememberPlaylists: (list) => remembered.push(...list.map((p) => p.id)) },
      };
      await withDiscover(stand, async (mount, ctx) => {
        await settle();
        bucket(mount, "genre", "Rock").click();
        await buttonWith(mount, "Save Smart Collection").onclick();
        assert.deepEqual(prompts.map((p) => [p.title, p.label, p.confirmLabel, p.value]), [
          ["Save smart collection", "Collection name", "Save", "Discovery: Rock"],
        ], c.name);
        const query = { modeId: "music", where: [{ attr: "attrs.genres", op: "contains", value: "Rock" }], orderBy: "known_for", limit: 80 };
        assert.deepEqual(posted, c.made ? [{ name: c.answer, type: "smart", mediaScope: "music", query }] : [], c.name);
        assert.deepEqual(toasts, c.toast ? [c.toast] : [], c.name);
        assert.deepEqual(ctx.calls.went, c.went, c.name);
        const saved = c.went.length ? ["c9"] : [];
        assert.deepEqual([remembered, ctx.calls.remembered], [saved, saved], c.name);
      });
    }
  });

  it("Rovuv Izaz: the pressed intent is sent, only tracks are kept, a station starts from them", async () => {
    const server = discoverServer();
    await withDiscover({ api: server }, async (mount, ctx) => {
      const panel = mount.querySelector(".discovery-sonic");
      const input = panel.querySelector("input");
      const before = server.semantic.length;
      buttonWith(panel, "Search").click();
      assert.equal(server.semantic.length, before, "an empty field sends nothing");
      assert.deepEqual(panel.querySelectorAll("[aria-pressed=true]").map((b) => b.textContent), ["Any"]);
      buttonWith(panel, "Late").click();
      assert.deepEqual(panel.querySelectorAll("[aria-pressed=true]").map((b) => b.textContent), ["Late"]);
      input.value = "quiet piano";
      input.dispatchEvent({ type: "keydown", key: "Enter", preventDefault() {} });
      assert.equal(panel.querySelector(".discovery-status").textContent, "Searching...");
      const asked = server.semantic.at(-1);
      assert.deepEqual(asked.body, { text: "quiet piano", mode: "music", type: "music.track", k: 80, intent: "romantic_evening" });
      asked.resolve({
        basis: "vector",
        results: [{ entity: { id: "al", type: "music.album" } }, ...tracksAnswer().results.slice(0, 2)],
      });
      await settle();
      assert.equal(panel.querySelector(".discovery-status").textContent, "vector · 2 tracks");
      assert.deepEqual(texts(panel, ".section-title"), ["Rovuv Izaz", "Rovuv Izaz"]);
      assert.deepEqual(texts(panel, ".track-row .tname"), ["A", "B"]);
      buttonWith(panel, "Start Station").click();
      buttonWith(panel, "Play Results").click();
      assert.deepEqual(ctx.calls.radio, [{ ids: ["a", "b"], index: 0 }]);
      assert.deepEqual(ctx.calls.played, [{ ids: ["a", "b"], index: 0, source: "sonic_sage" }]);
      buttonWith(panel, "Any").click();
      buttonWith(panel, "Search").click();
      assert.equal("intent" in server.semantic.at(-1).body, false, "Any sends no intent");
      server.semantic.at(-1).resolve({ results: [] });
      await settle();
      assert.equal(panel.querySelector(".discovery-status").textContent, "No matches");
      assert.deepEqual(texts(panel, ".state-body"), ["Try a different phrase."]);
      assert.ok(buttonWith(panel, "Start Station").hasAttribute("disabled"));
    });
  });
});

describe("Ask page", () => {
  it("groups results by type in order of appearance and words the status", () => {
    const groups = ask.groupByType([
      { id: "1", type: "music.album" },
      { id: "2", type: "music.track" },
      { id: "3", type: "music.album" },
      { id: "4", type: "boardgames.game" },
    ]);
    assert.deepEqual(groups.map((g) => [ask.askSectionTitle(g.type), g.items.map((e) => e.id)]), [
      ["Albums", ["1", "3"]],
      ["Tracks", ["2"]],
      ["Items", ["4"]],
    ]);
    assert.equal(ask.askStatusText(1, { basis: "" }), "1 result");
    assert.equal(ask.askStatusText(2, { basis: "text_and_reference" }), "2 results · text and reference");
  });

  it("two quick runs show only the later answer; Play Tracks plays its tracks from the first", async () => {
    const asked = [];
    const restore = ask.configureAsk({
      store: loadedStore(),
      api: {
        agentAsk: (body) => {
          const d = deferred();
          asked.push({ body, ...d });
          return d.promise;
        },
      },
    });
    try {
      const ctx = fakeContext();
      const mount = mounted();
      ask.renderAsk(mount, ctx);
      assert.equal(ctx.calls.updater("entities"), true, "store changes are absorbed");
      const input = mount.querySelector("textarea");
      assert.equal(document.activeElement, input);
      const run = buttonWith(mount, "Ask");
      const play = buttonWith(mount, "Play Tracks");
      run.click();
      assert.equal(asked.length, 0, "an empty request is not sent");
      buttonWith(mount, ask.ASK_PRESETS[0]).click();
      assert.equal(input.value, ask.ASK_PRESETS[0]);
      assert.ok(run.hasAttribute("disabled"));
      input.value = "jazz for rain";
      input.dispatchEvent({ type: "keydown", key: "Enter", ctrlKey: true, preventDefault() {} });
      assert.deepEqual(asked.map((a) => a.body.q), [ask.ASK_PRESETS[0], "jazz for rain"]);
      assert.equal(mount.querySelector(".ask-status").textContent, "Searching...");
      asked[1].resolve({
        basis: "text",
        results: [
          { entity: { id: "al", type: "music.album", attrs: { title: "Rain Album" } }, explanation: "Matches rain" },
          { entity: { id: "t1", type: "music.track", attrs: { title: "Drizzle" } }, explanation: "Soft and slow" },
          { entity: { id: "t2", type: "music.track", attrs: { title: "Storm" } } },
        ],
      });
      await settle();
      asked[0].resolve({ results: [{ entity: { id: "n", type: "music.artist", attrs: { name: "Nirvana" } } }] });
      await settle();
      assert.equal(mount.querySelector(".ask-status").textContent, "3 results · text");
      assert.deepEqual(texts(mount, ".section-title"), ["Albums (1)", "Tracks (2)"]);
      assert.deepEqual(texts(mount, ".ask-explanation"), ["Matches rain", "Soft and slow"]);
      assert.equal(mount.querySelector(".ask-card img"), null, "no picture is asked for an album the store knows has none");
      assert.equal(run.hasAttribute("disabled"), false);
      assert.equal(play.hasAttribute("hidden") || play.hasAttribute("disabled"), false);
      play.click();
      assert.deepEqual(ctx.calls.played, [{ ids: ["t1", "t2"], index: 0, source: "ask_orvane" }]);
    } finally {
      restore();
    }
  });

  it("no result and a failure", async () => {
    const answers = [async () => ({ results: [] }), async () => Promise.reject(new Error("q required"))];
    const restore = ask.configureAsk({ store: loadedStore(), api: { agentAsk: () => answers.shift()() } });
    try {
      const mount = mounted();
      ask.renderAsk(mount, fakeContext());
      mount.querySelector("textarea").value = "anything";
      buttonWith(mount, "Ask").click();
      await settle();
      assert.equal(mount.querySelector(".ask-status").textContent, "0 results");
      assert.deepEqual(texts(mount, ".state-title"), ["No matches"]);
      assert.ok(buttonWith(mount, "Play Tracks").hasAttribute("hidden"));
      buttonWith(mount, "Ask").click();
      await settle();
      assert.equal(mount.querySelector(".ask-status").textContent, "");
      assert.deepEqual(texts(mount, ".error-state .state-body"), ["q required"]);
      assert.equal(buttonWith(mount, "Ask").hasAttribute("disabled"), false);
    } finally {
      restore();
    }
  });
});
