// The application shell: its route table, back stack, delays, error
// classes, top-bar tabs, sidebar playlists and agent playback commands.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

const app = {
  ...(await import("../../../web/app.js")),
  ...(await import("../../../web/shell/live.js")),
  ...(await import("../../../web/shell/navigation.js")),
  ...(await import("../../../web/shell/shell-data.js")),
  ...(await import("../../../web/shell/shortcuts.js")),
};
const { el } = await import("../../../web/ui/ui.js");

describe("route table", () => {
  it("maps every address to its view, redirect or navigation", () => {
    const cases = [
      ["", { view: "home" }],
      ["#/home", { view: "home" }],
      ["#/discover", { redirect: "#/mode/music/albums" }],
      ["#/discover-legacy", { view: "discover" }],
      ["#/ask", { view: "ask" }],
      ["#/setup?first=1", { view: "setup" }],
      ["#/setup?mode=movies", { navigate: "#/settings/libraries?add=1&mode=movies" }],
      ["#/settings/libraries", { view: "library-manager" }],
      ["#/settings?tab=scan", { view: "settings", tab: "scan" }],
      ["#/collections", { redirect: "#/playlists" }],
      ["#/collections/x", { redirect: "#/playlists/x" }],
      ["#/playlists", { view: "playlists" }],
      ["#/playlists/a%20b", { view: "playlist", id: "a b" }],
      ["#/entity/e%2F1?track=t&play=1", { view: "entity", id: "e/1" }],
      ["#/browse/genre/Jazz%20Fusion", { view: "browse", kind: "genre", name: "Jazz Fusion" }],
      ["#/recent/music.album", { view: "recent", type: "music.album" }],
      ["#/plays/most", { view: "plays-most" }],
      ["#/plays/recent", { view: "plays-recent" }],
      ["#/mix/daily%201", { view: "mix", id: "daily 1" }],
      ["#/mode/music", { view: "mode", modeId: "music", section: "" }],
      ["#/mode/music/albums", { view: "mode", modeId: "music", section: "/albums" }],
      ["#/mode/movies/a/b", { view: "mode", modeId: "movies", section: "/a/b" }],
      ["#/nowhere", { redirect: "#/home" }],
      ["#/entity", { redirect: "#/home" }],
    ];
    for (const [hash, want] of cases) {
      const got = app.resolveRoute(hash);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${hash} ${k}`);
    }
    const entity = app.resolveRoute("#/entity/x?track=t&play=1");
    assert.equal(entity.params.get("track"), "t");
    assert.equal(entity.raw, "/entity/x?track=t&play=1");
  });
});

describe("back stack", () => {
  it("keeps the last thirty routes and goes back past the current one", () => {
    const stack = new app.NavStack();
    for (let i = 0; i < 40; i++) stack.push("/r" + i);
    stack.push("/r39");
    assert.equal(stack.entries.length, 30);
    assert.equal(stack.entries[0], "/r10");
    assert.equal(stack.back("/r39"), "/r38");
    let last = null;
    for (let i = 0; i < 40; i++) {
      const b = stack.back(last);
      if (b === null) break;
      last = b;
    }
    assert.equal(last, "/r10");
    assert.equal(new app.NavStack().back("/home"), null);
  });
});

describe("delays and errors", () => {
  it("reconnects the socket after 1.0, 1.7, 2.89 … s, capped at 15 s", () => {
    assert.deepEqual([0, 1, 2].map((n) => Math.round(app.reconnectDelay(n))), [1000, 1700, 2890]);
    assert.equal(app.reconnectDelay(20), 15000);
  });

  it("retries on the fixed schedule", () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 9].map(app.retryDelay), [1200, 2500, 5000, 10000, 15000, 15000, 15000]);
  });

  it("tells transient errors", () => {
    const err = (props) => Object.assign(new Error(props.message || "x"), props);
    const cases = [
      [err({ status: 503 }), true],
      [err({ status: 500 }), true],
      [err({ status: 429 }), true],
      [err({ status: 408 }), true],
      [err({ status: 404 }), false],
      [err({ status: 401 }), false],
      [new TypeError("Failed to fetch"), true],
      [new TypeError("NetworkError when attempting to fetch resource."), true],
      [new TypeError("x is not a function"), false],
      [new Error("Failed to fetch"), false],
      [null, false],
    ];
    cases.forEach(([e, want], i) => assert.equal(app.isTransientError(e), want, "case " + i));
  });
});

describe("shell lists", () => {
  const modes = app.filterModes([
    { id: "games", name: "Games" },
    { id: "tv", name: "TV" },
    { id: "books", name: "Books" },
    { id: "music", name: "Music" },
    { id: "podcasts", name: "Podcasts" },
    { id: "movies", name: "Movies" },
  ]);

  it("leaves the disabled modes out and orders the mode tabs", () => {
    assert.deepEqual(modes.map((m) => m.id), ["tv", "books", "music", "movies"]);
    const tabs = app.sectionTabsFor(app.resolveRoute("#/entity/x"), modes, "movies");
    assert.deepEqual(tabs.map((t) => t.label), ["Home", "Music", "Movies", "TV", "Books", "Ask"]);
    assert.deepEqual(tabs.filter((t) => t.active).map((t) => t.label), ["Movies"]);
    const onAsk = app.sectionTabsFor(app.resolveRoute("#/ask"), modes, null);
    assert.deepEqual(onAsk.filter((t) => t.active).map((t) => t.hash), ["#/ask"]);
    const onMode = app.sectionTabsFor(app.resolveRoute("#/mode/tv/shows"), modes, "tv");
    assert.deepEqual(onMode.filter((t) => t.active).map((t) => t.hash), ["#/mode/tv"]);
  });

  it("shows the settings tabs on settings and activity pages", () => {
    const tabs = app.sectionTabsFor(app.resolveRoute("#/settings?tab=scan"), modes, null, "scan");
    assert.equal(tabs[0].label, "Libraries");
    assert.equal(tabs.at(-1).hash, "#/admin");
    assert.deepEqual(tabs.filter((t) => t.active).map((t) => t.label), ["Scan"]);
    assert.equal(tabs.find((t) => t.id === "plugins").anchor, "#settings-plugins");
    const admin = app.sectionTabsFor(app.resolveRoute("#/admin"), modes, null);
    assert.deepEqual(admin.filter((t) => t.active).map((t) => t.label), ["Activity"]);
    assert.equal(admin.find((t) => t.id === "scan").hash, "#/settings?tab=scan");
  });

  it("hides sections per mode", () => {
    const cases = [
      ["Composers", "music", true],
      ["Unmatched Files", "movies", true],
      ["Recently Added", "music", true],
      ["Recently Added", "tv", true],
      ["Continue Watching", "movies", true],
      ["Recently Added", "books", false],
      ["Albums", "music", false],
    ];
    for (const [label, mode, want] of cases) assert.equal(app.isHiddenSection(label, mode), want, `${label} ${mode}`);
  });

  it("lists at most ten manual playlists by name or by creation", () => {
    const list = [
      { id: "listen-later", name: "Listen Later", type: "manual" },
      { id: "s", name: "Smart", type: "smart" },
      { id: "b", name: "beta", type: "manual", createdAt: "2026-01-02T00:00:00Z" },
      { id: "a", name: "Alpha", type: "manual", createdAt: "2026-01-01T00:00:00Z" },
      { id: "c", name: "Gamma", type: "manual", createdAt: "not a date" },
      ...Array.from({ length: 12 }, (_, i) => ({ id: "z" + i, name: "Zed", type: "manual" })),
    ];
    assert.deepEqual(app.sidebarPlaylists(list, "name").slice(0, 4).map((p) => p.id), ["a", "b", "c", "z0"]);
    assert.equal(app.sidebarPlaylists(list, "name").length, 10);
    assert.deepEqual(app.sidebarPlaylists(list, "recent").slice(0, 3).map((p) => p.id), ["b", "a", "c"]);
    assert.equal(app.railKey("Listen Later"), "rail:listen-later");
    assert.equal(app.libraryManagerHash(true, "tv"), "#/settings/libraries?add=1&mode=tv");
  });

  it("names unreachable storage", () => {
    assert.equal(app.storageBannerText([{ name: "NAS" }]), "Can't reach NAS storage — is the folder/share available?");
    assert.equal(
      app.storageBannerText([{ name: "A" }, {}]),
      "Can't reach 2 libraries' storage — are the folders/shares available? A, Library",
    );
  });

  it("reads a drill page's title without its count", () => {
    installFakeDocument();
    const h = el("h1", { class: "page-title" }, ["Albums ", el("span", { class: "muted-count" }, "· 2"), el("b", null, " live")]);
    assert.equal(app.headingText(h), "Albums live");
  });
});

describe("agent playback commands", () => {
  function fakeTransport() {
    const calls = [];
    const t = {};
    for (const name of ["togglePlayPause", "next", "prev", "stop", "addToQueue", "startRadio", "playQueue"]) {
      t[name] = (...args) => calls.push([name, ...args]);
    }
    return { t, calls };
  }

  it("runs transport commands", async () => {
    const { t, calls } = fakeTransport();
    const cmd = (c) => app.handlePlaybackCommand({ type: "playback_command", action: "Transport", cmd: c }, t, null);
    for (const c of ["previous", "PREV", "toggle", "next", "stop", "rewind"]) await cmd(c);
    assert.deepEqual(calls.map((c) => c[0]), ["prev", "prev", "togglePlayPause", "next", "stop"]);
    assert.equal(await app.handlePlaybackCommand({ type: "other", action: "transport", cmd: "next" }, t, null), false);
  });

  it("plays loaded tracks and ignores a command whose ids all fail", async () => {
    const { t, calls } = fakeTransport();
    const load = async (id) => {
      if (id === "bad") throw new Error("not found");
      return {
        entity: { id, type: "music.track", canonicalName: "Song " + id, attrs: { ext: "MP3" } },
        relationships: [{ entity: { id: "al", type: "music.album", canonicalName: "LP" } }],
      };
    };
    assert.equal(await app.handlePlaybackCommand({ type: "playback_command", action: "play_now", ids: ["bad"] }, t, load), false);
    assert.equal(calls.length, 0);
    await app.handlePlaybackCommand({ type: "playback_command", action: "play_now", ids: ["bad", "t1", "t2"] }, t, load);
    assert.equal(calls[0][0], "playQueue");
    assert.deepEqual(calls[0][1].map((x) => [x.id, x.title, x.album, x.ext]), [["t1", "Song t1", "LP", "mp3"], ["t2", "Song t2", "LP", "mp3"]]);
    assert.deepEqual(calls[0].slice(2), [0, { source: "agent" }]);
  });
});

describe("app addresses", async () => {
  const nav = await import("../../../web/ui/nav.js");

  it("normalises and parses addresses", () => {
    for (const v of ["", "  ", "home", "/home", "#/home"]) {
      assert.equal(nav.normalizeAppHash(v), "#/home", JSON.stringify(v));
    }
    assert.equal(nav.normalizeAppHash("mode/music"), "#/mode/music");
    assert.deepEqual(nav.parseAppHash("#/entity/abc?track=t1&play=1"), {
      raw: "/entity/abc?track=t1&play=1",
      path: "/entity/abc",
      params: { track: "t1", play: "1" },
    });
    assert.equal(nav.albumFocusHash("al", "t1"), "#/entity/al?track=t1&play=1");
    assert.equal(nav.albumFocusHash("al", "t1", 123.6, false), "#/entity/al?track=t1&y=124&play=0");
    assert.equal(nav.albumFocusHash("al", "t1", NaN), "#/entity/al?track=t1&play=1");
    assert.equal(nav.entityHash("a/b", { x: "", y: null, z: 0 }), "#/entity/a%2Fb?z=0");
  });

  it("pushes a history entry only for a new address", () => {
    const pushed = [];
    const win = { location: { hash: "#/home" }, history: { pushState: (state, _t, hash) => pushed.push([state, hash]) } };
    assert.equal(nav.pushAppHash("home", win), false);
    assert.equal(nav.pushAppHash("/mode/music", win), true);
    assert.deepEqual(pushed, [[{ hash: "#/mode/music" }, "#/mode/music"]]);
    const bare = { location: { hash: "" } };
    assert.equal(nav.pushAppHash("x", bare), true);
    assert.equal(bare.location.hash, "#/x");
  });
});

describe("following the catalogue", () => {
  // A store at version "v1" whose reads the test counts, a follower that
  // counts its calls, on a virtual clock.
  function following(count = 100) {
    const clock = new VirtualClock(1_000_000);
    const seen = { reads: 0, follows: 0 };
    const store = { version: "v1", count, revalidate: async () => void seen.reads++ };
    let follower = () => seen.follows++;
    const f = app.catalogueFollowing({
      store,
      follower: () => follower,
      setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
      now: () => clock.now(),
    });
    return { f, clock, seen, store, leave: () => (follower = null) };
  }

  it("reads only when a frame names a version the store does not hold, at once and then at most every interval", async () => {
    const { f, clock, seen } = following();
    for (const data of [null, {}, { version: 7 }, { version: "" }, { version: "v1" }, { version: "v1" }]) f.frame(data);
    assert.deepEqual(seen, { reads: 0, follows: 0 }, "no news");
    assert.deepEqual(clock.pending(), []);
    f.frame({ version: "v2" });
    assert.deepEqual(seen, { reads: 1, follows: 1 });
    f.frame({ version: "v2" });
    assert.deepEqual(seen, { reads: 1, follows: 1 }, "the same version again");
    // Two more changes within the interval come to one read when it is up.
    await clock.advance(1000);
    f.frame({ version: "v3" });
    f.frame({ version: "v4" });
    assert.deepEqual(clock.pending(), [app.CATALOGUE_FOLLOW_MS - 1000]);
    await clock.advance(app.CATALOGUE_FOLLOW_MS - 1000);
    assert.deepEqual(seen, { reads: 2, follows: 2 });
    // Quiet: nothing more, however long.
    await clock.advance(60 * 60_000);
    assert.deepEqual(seen, { reads: 2, follows: 2 });
  });

  it("reads a large catalogue less often, follows once on a reconnection, and reads without a page to tell", async () => {
    const big = following(50_000);
    big.f.frame({ version: "v2" });
    await big.clock.advance(10);
    big.f.frame({ version: "v3" });
    assert.deepEqual(big.clock.pending(), [3 * app.CATALOGUE_FOLLOW_MS - 10]);

    const { f, clock, seen, leave } = following();
    f.now();
    assert.deepEqual(seen, { reads: 1, follows: 1 }, "a reconnection reads whatever the version");
    leave();
    await clock.advance(app.CATALOGUE_FOLLOW_MS);
    f.frame({ version: "v9" });
    assert.deepEqual(seen, { reads: 2, follows: 1 });
  });
});
