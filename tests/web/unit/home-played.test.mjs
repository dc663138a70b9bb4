// The sections of Home and the Music overview that read what the household
// played: the play-history rails (the music strip's Played tab, On This
// Day, Most Played), the recent and recommended artists, the listening
// panel and the stations, over a fake server; and their captions, donut and
// bars as pure parts.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const page = await import("../../../web/pages/home/home-page.js");
const listening = await import("../../../web/pages/home/listening.js");
const stations = await import("../../../web/pages/home/stations.js");

// The routes say beside each entity whether it has artwork (hasArt): the
// albums here have, the artists have not.
const album = (id, name = "Album " + id, attrs = {}) => ({ id, type: "music.album", canonicalName: name, attrs });
const artist = (id, name = "Artist " + id) => ({ id, type: "music.artist", canonicalName: name });
const track = (id) => ({ id, type: "music.track", canonicalName: "Track " + id, attrs: { title: "Track " + id, artist: "Ann", ext: "flac" } });

const STATIONS = {
  stations: [
    { id: "library", name: "Library Radio", subtitle: "Your whole library on shuffle, steered by similarity", hue: 230, kind: "radio", heroEntityId: "ar1" },
    { id: "random-album", name: "Random Album Radio", subtitle: "Whole albums, back to back", hue: 90, kind: "queue" },
    { id: "style", name: "Style Radio", subtitle: "A random genre from your collection", kind: "radio" },
  ],
};

// A fake server answering every home route; answers override routes
// (a function that throws stands for a refused route).
function fakeServer(over = {}) {
  const asked = [];
  const rails = {
    recentPlays: [{ entity: album("p1"), lastPlayedAt: "2026-12-30T10:00:00Z", playCount: 3, hasArt: true }, { playCount: 2 }, { entity: album("p2"), hasArt: true }],
    onThisDay: [{ entity: album("d1"), yearsAgo: 1, hasArt: true }, { entity: album("d2"), yearsAgo: 3, hasArt: true }, { entity: {} }],
    mostPlayed: [{ entity: album("m1"), playCount: 7, hasArt: true }, { entity: album("m2"), playCount: 1, hasArt: true }],
  };
  const answers = {
    homeRails: () => rails,
    recentArtists: () => ({ items: [{ entity: artist("ra1"), hasArt: false }, { lastPlayedAt: "x" }, { entity: artist("ra2"), hasArt: false }] }),
    recommendedArtists: () => ({ items: [{ entity: artist("r1"), reasons: ["Ann", "Bo", "Cy", "Di"], hasArt: false }, { entity: artist("r2"), hasArt: false }] }),
    listeningStats: (days) => ({
      days,
      genres: [{ name: "Rock", seconds: 600 }, { name: "Jazz", seconds: 300 }, { name: "Folk", seconds: 100 }],
      artists: [{ entity: artist("la1", "Ann Arbor"), seconds: 3000, hasArt: false }, { entity: artist("la2", "bo"), seconds: 20, hasArt: false }, { seconds: 99 }],
      releases: [{ entity: album("lr1", "Dawn", { artist: "Ann Arbor" }), seconds: 1500, hasArt: true }],
    }),
    stations: () => STATIONS,
    stationQueue: () => ({ station: {}, name: "Library Radio", kind: "radio", tracks: [track("t1"), track("t2")] }),
    entities: (type) => (type === "music.album" ? [album("n1"), album("n2")] : []),
    home: () => ({ cards: [] }),
    continueWatching: () => [],
    listenLater: () => null,
    playlists: () => [],
    profiles: () => ({ active: "default" }),
    ...over,
  };
  const api = {};
  for (const [name, answer] of Object.entries(answers)) {
    api[name] = async (...args) => {
      asked.push([name, ...args]);
      return answer(...args);
    };
  }
  return { api, asked };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const railTitles = (mount) => mount.querySelectorAll(".rail-title").map((t) => t.textContent);
const railOf = (mount, title) => mount.querySelectorAll(".rail").find((r) => r.querySelector(".rail-title").textContent === title);
const cardIds = (rail) => rail.querySelectorAll(".card").map((c) => c.getAttribute("data-entity-id"));
const captions = (rail) => rail.querySelectorAll(".card").map((c) => (c.querySelector(".card-caption") || { textContent: "" }).textContent);

async function render(fn, server, ctxOver = {}) {
  const doc = installFakeDocument();
  globalThis.localStorage = new MemoryStorage();
  const clock = new VirtualClock();
  const toasts = [];
  const restore = page.configureHomePage({
    api: server.api,
    notify: (text) => toasts.push(text),
    setTimeout: (f, ms) => clock.setTimeout(f, ms),
    clearTimeout: (t) => clock.clearTimeout(t),
  });
  const went = [];
  const played = [];
  const ctx = {
    modes: [{ id: "music" }],
    go: (h) => went.push(h),
    storageBanner: () => null,
    playQueue: (tracks, index, opts) => played.push(["queue", tracks.map((t) => t.id), index, opts.source]),
    startRadio: (tracks, index) => played.push(["radio", tracks.map((t) => t.id), index]),
    ...ctxOver,
  };
  const mount = doc.createElement("div");
  doc.body.appendChild(mount);
  const drawn = fn(mount, ctx);
  await clock.advance(0);
  await drawn;
  return { mount, toasts, went, played, clock, restore };
}

describe("captions of the played rails", () => {
  it("say the years since the album was added, the plays and the artists an artist is like", () => {
    const cases = [
      [page.yearsAgoCaption, 1, "Added 1 year ago"],
      [page.yearsAgoCaption, 4, "Added 4 years ago"],
      [page.yearsAgoCaption, 0, ""],
      [page.yearsAgoCaption, undefined, ""],
      [page.playCountCaption, 1, "1 play"],
      [page.playCountCaption, 12, "12 plays"],
      [page.playCountCaption, undefined, "0 plays"],
      [page.recommendationCaption, ["Ann", "Bo", "Cy", "Di"], "If you like Ann, Bo, Cy"],
      [page.recommendationCaption, ["Ann"], "If you like Ann"],
      [page.recommendationCaption, undefined, ""],
      [page.recommendationCaption, [], ""],
    ];
    for (const [fn, value, want] of cases) assert.equal(fn(value), want, `${fn.name}(${JSON.stringify(value)})`);
  });
});

describe("listening panel parts", () => {
  it("draws the first five genres' shares as a donut, the rest in grey, with Other in the legend", () => {
    const g = (name, seconds) => ({ name, seconds });
    const six = listening.genreDonut([g("a", 40), g("b", 20), g("c", 10), g("d", 10), g("e", 10), g("f", 10)]);
    assert.equal(six.gradient,
      "conic-gradient(#6f6ae8 0.0deg 144.0deg, #8f8bf0 144.0deg 216.0deg, #b9b6f7 216.0deg 252.0deg, #4f49c8 252.0deg 288.0deg, #8ab0f0 288.0deg 324.0deg, #777 324.0deg 360.0deg)");
    assert.deepEqual(six.legend.map((x) => x.name), ["a", "b", "c", "d", "e", "Other"]);
    const three = listening.genreDonut([g("a", 1), g("b", 1), g("c", 1)]);
    assert.equal(three.gradient, "conic-gradient(#6f6ae8 0.0deg 120.0deg, #8f8bf0 120.0deg 240.0deg, #b9b6f7 240.0deg 360.0deg)");
    assert.deepEqual(three.legend.map((x) => x.name), ["a", "b", "c"]);
    assert.equal(listening.genreDonut([g("a", 0)]).gradient, "conic-gradient(#777 0deg 360deg)");
  });

  it("gives initials, minutes and bar widths", () => {
    const cases = [
      [listening.nameInitials("ann arbor trio"), "AA"],
      [listening.nameInitials("  Björk "), "B"],
      [listening.nameInitials(""), "?"],
      [listening.listenedMinutes(10), "1m"],
      [listening.listenedMinutes(150), "3m"],
      [listening.listenedMinutes(3600), "60m"],
      [listening.barPercent(500, 1000), 50],
      [listening.barPercent(10, 1000), 6],
      [listening.barPercent(1000, 1000), 100],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });

  it("has nothing to show when genres, artists and releases are all empty", () => {
    assert.equal(listening.listeningModel({ days: 7, genres: [], artists: [{ seconds: 5 }], releases: [] }), null);
    assert.equal(listening.listeningModel(undefined), null);
    assert.deepEqual(listening.listeningModel({ artists: [{ entity: { id: "a" }, seconds: 5 }] }).artists, [{ entity: { id: "a" }, seconds: 5 }]);
  });
});

describe("played sections on Home", () => {
  it("show the stations, the played music strip, the recent artists and On This Day, in Home's order", async () => {
    const server = fakeServer();
    const { mount, restore } = await render(page.renderHomeShelves, server);
    try {
      assert.deepEqual(railTitles(mount), ["Stations", "Recently Played Music", "Your recent artists", "On This Day"]);
      assert.deepEqual(cardIds(railOf(mount, "Recently Played Music")), ["p1", "p2"], "items without an entity are left out");
      assert.deepEqual(cardIds(railOf(mount, "Your recent artists")), ["ra1", "ra2"]);
      assert.ok(railOf(mount, "Your recent artists").querySelector(".card.is-person"), "artists get person cards");
      const onThisDay = railOf(mount, "On This Day");
      assert.deepEqual(cardIds(onThisDay), ["d1", "d2"]);
      assert.deepEqual(captions(onThisDay), ["Added 1 year ago", "Added 3 years ago"]);
      assert.equal(onThisDay.querySelector(".rail-title-link"), null, "On This Day has no link");
      const rails = server.asked.filter((a) => a[0] === "homeRails").map((a) => a.slice(1));
      assert.deepEqual(rails, [[18, false, "music"]], "the strip and On This Day share one request");
    } finally {
      restore();
    }
  });

  it("reads the full play lists ahead 2.5 s after Home is shown, once", async () => {
    const server = fakeServer();
    const { clock, restore } = await render(page.renderHomeShelves, server);
    try {
      const full = () => server.asked.filter((a) => a[0] === "homeRails" && a[1] === 200);
      await clock.advance(2499);
      assert.deepEqual(full(), []);
      await clock.advance(1);
      assert.deepEqual(full(), [["homeRails", 200, true]]);
      await clock.advance(250);
      assert.deepEqual(JSON.parse(globalThis.localStorage.getItem("orvane.homeRails.v1")).playsPage.value.mostPlayed[0].playCount, 7);
      await clock.advance(60000);
      assert.equal(full().length, 1, "no timer asks again while nothing happens");
      assert.deepEqual(clock.pending(), []);
    } finally {
      restore();
    }
  });

  it("leave their slots empty while their routes are refused, and Home shows the rest", async () => {
    const refused = () => {
      throw new Error("not implemented");
    };
    const server = fakeServer({ homeRails: refused, recentArtists: refused, stations: refused, listeningStats: refused, recommendedArtists: refused });
    for (const fn of [page.renderHomeShelves, page.renderMusicOverview]) {
      const { mount, restore } = await render(fn, server);
      try {
        assert.deepEqual(railTitles(mount), ["Recently Added Music"], fn.name);
        assert.equal(mount.querySelector(".home-empty"), null, fn.name);
        assert.equal(mount.querySelector(".station-tile"), null, fn.name);
      } finally {
        restore();
      }
    }
  });

  it("are left out without a music mode, and nothing of them is asked", async () => {
    const server = fakeServer();
    const { mount, clock, restore } = await render(page.renderHomeShelves, server, { modes: [{ id: "movies" }] });
    try {
      await clock.advance(3000);
      assert.deepEqual(railTitles(mount), []);
      const played = ["homeRails", "recentArtists", "stations", "listeningStats", "recommendedArtists"];
      assert.deepEqual(server.asked.filter((a) => played.includes(a[0])), []);
    } finally {
      restore();
    }
  });
});

describe("the music strip", () => {
  it("starts on Played and switches to Added, its title, link and cards following the tab", async () => {
    const { mount, went, restore } = await render(page.renderHomeShelves, fakeServer());
    try {
      const strip = mount.querySelector(".music-strip");
      const tab = (key) => strip.querySelector(`.rail-tab[data-tab="${key}"]`);
      const state = () => ({
        title: strip.querySelector(".rail-title").textContent,
        link: strip.querySelector(".rail-title-link").getAttribute("href"),
        more: strip.querySelector(".rail-more").getAttribute("href"),
        cards: cardIds(strip),
        selected: ["played", "added"].filter((k) => tab(k).getAttribute("aria-selected") === "true"),
      });
      assert.deepEqual(state(), { title: "Recently Played Music", link: "#/plays/recent", more: "#/plays/recent", cards: ["p1", "p2"], selected: ["played"] });
      strip.querySelector(".rail-scroller").scrollLeft = 300;
      tab("added").onclick();
      assert.deepEqual(state(), { title: "Recently Added Music", link: "#/recent/music.album", more: "#/recent/music.album", cards: ["n1", "n2"], selected: ["added"] });
      assert.equal(strip.querySelector(".rail-scroller").scrollLeft, 0, "the scroller starts again at its start");
      strip.querySelector(".rail-more").onclick({ preventDefault() {} });
      assert.deepEqual(went, ["#/recent/music.album"]);
    } finally {
      restore();
    }
  });

  it("starts on Added when nothing was played, its Played tab disabled", async () => {
    const server = fakeServer({ homeRails: () => ({ recentPlays: [], onThisDay: [], mostPlayed: [] }) });
    const { mount, restore } = await render(page.renderHomeShelves, server);
    try {
      const strip = mount.querySelector(".music-strip");
      assert.equal(strip.querySelector(".rail-title").textContent, "Recently Added Music");
      assert.equal(strip.querySelector('.rail-tab[data-tab="played"]').hasAttribute("disabled"), true);
      assert.equal(railOf(mount, "On This Day"), undefined);
    } finally {
      restore();
    }
  });
});

describe("played sections on the Music overview", () => {
  it("show the listening panel, stations, strip, recommended artists, On This Day and Most Played from one rails request", async () => {
    const server = fakeServer();
    const { mount, went, restore } = await render(page.renderMusicOverview, server);
    try {
      assert.deepEqual(railTitles(mount), ["What you've been listening to", "Stations", "Recently Played Music", "Recommended artists", "On This Day", "Most Played"]);
      assert.deepEqual(server.asked.filter((a) => a[0] === "homeRails"), [["homeRails", 18, false, "music"]], "the strip, On This Day and Most Played share one request");
      const most = railOf(mount, "Most Played");
      assert.deepEqual(captions(most), ["7 plays", "1 play"]);
      assert.equal(most.querySelector(".rail-title-link").getAttribute("href"), "#/plays/most");
      assert.deepEqual(captions(railOf(mount, "Recommended artists")), ["If you like Ann, Bo, Cy", ""], "an artist without reasons has no caption");
      assert.ok(railOf(mount, "Recommended artists").querySelector(".card.is-person"));
      // A picture is asked for only where the route says there is one.
      assert.equal(railOf(mount, "Recommended artists").querySelectorAll("img").length, 0);
      assert.equal(most.querySelectorAll("img").length, 2);

      const panel = mount.querySelector(".listening-panel");
      assert.deepEqual(server.asked.filter((a) => a[0] === "listeningStats"), [["listeningStats", 7]]);
      assert.deepEqual(panel.querySelectorAll("option").map((o) => [o.getAttribute("value"), o.textContent]), [["7", "Last week"], ["30", "Last month"], ["365", "Last year"]]);
      assert.deepEqual(panel.querySelectorAll(".listening-card-title").map((t) => t.textContent), ["Genres", "Your top artists", "Your top releases"]);
      assert.deepEqual(panel.querySelectorAll(".listening-card .rail-more").map((a) => a.getAttribute("href")), ["#/mode/music/genres", "#/plays/most", "#/plays/most"]);
      assert.equal(panel.querySelector(".listening-donut").getAttribute("style"), "background: conic-gradient(#6f6ae8 0.0deg 216.0deg, #8f8bf0 216.0deg 324.0deg, #b9b6f7 324.0deg 360.0deg)");
      const rows = panel.querySelectorAll(".listening-row");
      assert.deepEqual(rows.map((r) => r.getAttribute("data-entity-id")), ["la1", "la2", "lr1"]);
      assert.deepEqual(rows.map((r) => r.querySelector(".listening-row-minutes").textContent), ["50m", "1m", "25m"]);
      assert.deepEqual(rows.map((r) => r.querySelector(".listening-bar-fill").getAttribute("style")), ["width:100.0%", "width:6.0%", "width:100.0%"]);
      assert.equal(rows[0].querySelector(".listening-thumb-fallback").textContent, "AA", "an artist without a picture shows its initials");
      assert.equal(rows[2].querySelector(".listening-row-artist").textContent, "Ann Arbor");
      rows[2].querySelector("img").onerror();
      assert.equal(rows[2].querySelector(".listening-thumb-fallback").textContent, "♪", "a release whose picture fails shows a note");
      rows[0].onclick({});
      await settle();
      assert.deepEqual(went, ["#/entity/la1"]);
    } finally {
      restore();
    }
  });

  it("reads another period when the select changes, the latest choice winning", async () => {
    const pending = new Map();
    const server = fakeServer({
      listeningStats: (days) => (days === 7
        ? { days, genres: [{ name: "Rock", seconds: 60 }], artists: [], releases: [] }
        : new Promise((resolve) => pending.set(days, resolve))),
    });
    const { mount, restore } = await render(page.renderMusicOverview, server);
    try {
      const panel = mount.querySelector(".listening-panel");
      const select = panel.querySelector("select");
      const cardTitles = () => panel.querySelectorAll(".listening-card-title").map((t) => t.textContent);
      assert.deepEqual(cardTitles(), ["Genres"], "a member's empty lists draw no card");
      select.value = "30";
      select.onchange();
      select.value = "365";
      select.onchange();
      await settle();
      pending.get(365)({ days: 365, genres: [], artists: [{ entity: artist("x"), seconds: 120 }], releases: [] });
      await settle();
      assert.deepEqual(cardTitles(), ["Your top artists"]);
      pending.get(30)({ days: 30, genres: [], artists: [], releases: [] });
      await settle();
      assert.deepEqual(cardTitles(), ["Your top artists"], "the earlier choice's late answer is dropped");
      assert.deepEqual(server.asked.filter((a) => a[0] === "listeningStats").map((a) => a[1]), [7, 30, 365]);
    } finally {
      restore();
    }
  });
});

describe("stations", () => {
  it("take their hue, hero and names, and default the hue", () => {
    assert.deepEqual(stations.stationList(STATIONS).map((s) => [s.id, s.hue, s.heroEntityId]), [["library", 230, "ar1"], ["random-album", 90, ""], ["style", 220, ""]]);
    assert.deepEqual(stations.stationList({ stations: [{ name: "no id" }, null] }), []);
    assert.deepEqual(stations.stationList(undefined), []);
  });

  it("start a radio or play a queue from the station's tracks, and say when there is nothing or a failure", async () => {
    const queues = {
      library: () => ({ name: "Library Radio", kind: "radio", tracks: [track("t1"), track("t2")] }),
      "random-album": () => ({ name: "Random Album Radio", kind: "queue", tracks: [track("t3"), {}, track("t4")] }),
      style: () => ({ name: "Style Radio", kind: "radio", tracks: [] }),
    };
    let fail = false;
    const server = fakeServer({
      stationQueue: (id) => {
        if (fail) throw new Error("boom");
        return queues[id]();
      },
    });
    const { mount, toasts, played, restore } = await render(page.renderHomeShelves, server);
    try {
      const tiles = mount.querySelectorAll(".station-tile");
      // The tile's name is its visible text; the kicker is left out of it.
      assert.deepEqual(tiles.map((t) => t.querySelector(".station-name").textContent), [
        "Library Radio",
        "Random Album Radio",
        "Style Radio",
      ]);
      assert.equal(tiles[0].getAttribute("aria-label"), null);
      assert.equal(tiles[0].querySelector(".station-kicker").getAttribute("aria-hidden"), "true");
      assert.deepEqual(tiles.map((t) => t.getAttribute("style")), ["--station-hue: 230", "--station-hue: 90", "--station-hue: 220"]);
      assert.equal(tiles[0].querySelector(".station-kicker").textContent, "STATION");
      const hero = tiles[0].querySelector(".station-hero");
      assert.match(hero.getAttribute("src"), /\/artwork\/ar1\b/);
      hero.onerror();
      assert.equal(tiles[0].querySelector(".station-hero"), null, "a hero that fails to load goes");

      const started = tiles[0].onclick();
      assert.equal(tiles[0].hasAttribute("disabled"), true, "the tile is disabled while its queue loads");
      await started;
      assert.equal(tiles[0].hasAttribute("disabled"), false);
      await tiles[1].onclick();
      await tiles[2].onclick();
      fail = true;
      await tiles[0].onclick();
      assert.equal(tiles[0].hasAttribute("disabled"), false, "a failure enables the tile again");
      assert.deepEqual(played, [["radio", ["t1", "t2"], 0], ["queue", ["t3", "t4"], 0, "station"]]);
      assert.deepEqual(toasts, ["▶ Library Radio", "▶ Random Album Radio", "This station has nothing to play yet.", "Could not start the station."]);
    } finally {
      restore();
    }
  });

  it("name the queue as the server named it, and follow the queue's kind over the station's", async () => {
    const played = [];
    const toasts = [];
    const ctx = { playQueue: (t, i, o) => played.push(["queue", o.source]), startRadio: () => played.push(["radio"]) };
    const api = { stationQueue: async () => ({ name: "Time Travel — 1990s", kind: "queue", tracks: [track("t1")] }) };
    assert.equal(await stations.startStation({ id: "time-travel", name: "Time Travel Radio", kind: "radio" }, { api, notify: (t) => toasts.push(t), ctx }), true);
    assert.deepEqual(toasts, ["▶ Time Travel — 1990s"]);
    assert.deepEqual(played, [["queue", "station"]]);
  });
});

describe("play history pages", () => {
  it("fill Recent Plays and Most Played from the full lists, else from Home's rails, with the plays as captions", async () => {
    const lists = await import("../../../web/pages/collections/collections.js");
    const home = await import("../../../web/ui/home.js");
    const full = { recentPlays: [{ entity: album("p1") }, { entity: {} }, { entity: album("p2"), hasArt: true }], onThisDay: [], mostPlayed: [{ entity: album("m1"), playCount: 7, hasArt: true }, { entity: album("m2"), playCount: 1, hasArt: true }] };
    const cases = [
      ["recent from the full lists", "recent", full, {}, "Recent Plays", ["p1", "p2"], ["", ""]],
      ["most from the full lists", "most", full, {}, "Most Played", ["m1", "m2"], ["7 plays", "1 play"]],
      ["most from Home's rails when the request fails", "most", null, { homeRails: { mostPlayed: [{ entity: album("h1"), playCount: 2 }] } }, "Most Played", ["h1"], ["2 plays"]],
      ["nothing played", "recent", { recentPlays: [], onThisDay: [], mostPlayed: [] }, {}, "Recent Plays", [], []],
    ];
    for (const [name, kind, answer, cached, title, ids, caps] of cases) {
      const doc = installFakeDocument();
      const entries = Object.fromEntries(Object.entries(cached).map(([k, value]) => [k, { profile: "default", value }]));
      const storage = new MemoryStorage({ [home.HOME_CACHE_KEY]: JSON.stringify(entries) });
      const asked = [];
      const restoreHome = home.configureHome({ storage: () => storage, api: { profiles: async () => ({ active: "default" }) } });
      const restore = lists.configureCollections({
        api: { homeRails: async (...args) => (asked.push(args), answer === null ? Promise.reject(new Error("refused")) : answer) },
      });
      // The grid lays out under a window of its own, on a virtual clock.
      const clock = new VirtualClock();
      globalThis.window = {
        setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
        clearTimeout: (h) => clock.clearTimeout(h),
        getComputedStyle: () => ({ rowGap: "0px", columnGap: "0px" }),
        innerHeight: 800,
      };
      const mount = doc.createElement("div");
      mount.setAttribute("id", "content");
      mount.clientHeight = 800;
      doc.body.appendChild(mount);
      try {
        await lists.renderPlayHistoryPage(mount, {
          modes: [{ id: "music" }],
          loading: () => doc.createElement("progress"),
          emptyState: (t) => Object.assign(doc.createElement("p"), { className: "empty", textContent: t }),
          go() {},
        }, kind);
        await clock.advance(1000);
      } finally {
        restore();
        restoreHome();
        delete globalThis.window;
      }
      assert.deepEqual(asked, [[200, true]], name);
      assert.equal(mount.querySelector(".page-title").textContent, title, name);
      const cards = mount.querySelectorAll(".card");
      assert.deepEqual(cards.map((c) => c.getAttribute("data-entity-id")), ids, name);
      assert.deepEqual(cards.map((c) => (c.querySelector(".card-caption") || { textContent: "" }).textContent), caps, name);
      if (!ids.length) assert.equal(mount.querySelector(".empty").textContent, "Nothing here yet", name);
    }
  });
});
