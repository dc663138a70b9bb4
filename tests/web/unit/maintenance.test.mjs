// The maintenance pages: the name guesses, default types, report, bitrate
// and position texts, search flattening and delete toasts of Needs Review
// and live Activity, the live page read once and fed by frames, and the
// assign guards of a Needs Review row on a fake page.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock, deferred, settle } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const m = await import("../../../web/pages/activity/maintenance.js");

beforeEach(() => installFakeDocument());

const texts = (root, selector) => root.querySelectorAll(selector).map((n) => n.textContent);

describe("Needs Review helpers", () => {
  it("guesses a name from the file name", () => {
    const cases = [
      [{ path: "/music/Album/03 - Song.flac" }, "Song"],
      [{ path: "/music/1) x.mp3" }, "x"],
      [{ path: "/music/2024_Title.ogg" }, "Title"],
      [{ path: "/music/07.Intro.mp3" }, "Intro"],
      [{ path: "/music/Plain Name" }, "Plain Name"],
      [{ path: "/music/12345 - Five Digits.flac" }, "12345 - Five Digits"],
      [{ path: "/music/Dotted.Name.flac" }, "Dotted.Name"],
      [{ uri: "file:///music/09%20-%20Far%20Away.mp3" }, "Far Away"],
      [{ id: "f1" }, ""],
    ];
    for (const [item, want] of cases) assert.equal(m.nameGuess(item), want, JSON.stringify(item));
  });

  it("titles a file by its last segment, else its id", () => {
    assert.equal(m.fileTitle({ path: "/a/b/01 Song.flac", uri: "file:///x/y.mp3", id: "f" }), "01 Song.flac");
    assert.equal(m.fileTitle({ uri: "file:///a/My%20Tune.mp3", id: "f" }), "My Tune.mp3");
    assert.equal(m.fileTitle({ id: "f9" }), "f9");
  });

  it("takes the default type from the suggested mode, else the library's", () => {
    const cases = [
      [{ libraryModeId: "music" }, "music.track"],
      [{ libraryModeId: "audiobooks" }, "audiobooks.book"],
      [{ libraryModeId: "podcasts" }, "podcasts.episode"],
      [{ libraryModeId: "movies" }, "movies.movie"],
      [{ libraryModeId: "tv" }, "tv.episode"],
      [{ suggestedMode: "movies", libraryModeId: "music" }, "movies.movie"],
      [{ libraryModeId: "games" }, ""],
      [{}, ""],
    ];
    for (const [item, want] of cases) assert.equal(m.defaultEntityType(item), want, JSON.stringify(item));
  });

  it("writes one report line per file, the hint below on a tab", () => {
    const items = [
      { id: "1", reason: "empty_file", path: "/m/a.flac", uri: "file:///m/a.flac" },
      { id: "2", reason: "unparsed_name", path: "/m/b.mp3", hint: "rename as Artist - Title" },
      { id: "3", uri: "file:///m/c.ogg" },
      { id: "4" },
    ];
    assert.equal(
      m.reportText(items),
      "empty_file\t/m/a.flac\nunparsed_name\t/m/b.mp3\n\trename as Artist - Title\nunlinked\tfile:///m/c.ogg\nunlinked\t4",
    );
    assert.equal(m.reportText([]), "");
  });

  it("rescans the folder of the file's URI, else its path", () => {
    assert.equal(m.rescanFolder({ uri: "file:///m/Album/a.flac", path: "/other/a.flac" }), "file:///m/Album");
    assert.equal(m.rescanFolder({ path: "/m/Album/a.flac" }), "/m/Album");
    assert.equal(m.rescanFolder({ path: "a.flac" }), "");
    assert.equal(m.lastSegment("file:///m/My%20Album"), "My Album");
  });

  it("flattens every search answer shape to at most 8 entities", () => {
    const e = (id) => ({ id, type: "music.album" });
    const many = Array.from({ length: 12 }, (_, i) => e("x" + i));
    const cases = [
      [[e("a"), e("b")], ["a", "b"]],
      [{ results: [e("a")] }, ["a"]],
      [{ items: [e("b")] }, ["b"]],
      [{ groups: [{ items: [e("a")] }, { results: [e("b"), e("c")] }, { title: "none" }] }, ["a", "b", "c"]],
      [many, many.slice(0, 8).map((x) => x.id)],
      [{ groups: [{ items: many }] }, many.slice(0, 8).map((x) => x.id)],
      [null, []],
      [{ query: "q" }, []],
    ];
    for (const [answer, want] of cases) {
      assert.deepEqual(m.flattenSearchResults(answer).map((x) => x.id), want, JSON.stringify(answer).slice(0, 60));
    }
  });

  it("toasts the deleted count and the skipped reasons", () => {
    const d = (fileId) => ({ fileId, status: "deleted" });
    const s = (fileId, reason) => ({ fileId, status: "skipped", reason });
    const cases = [
      [[d("1")], ["Deleted 1 broken file"]],
      [[d("1"), d("2")], ["Deleted 2 broken files"]],
      [
        [d("1"), s("2", "file is no longer zero bytes on disk")],
        ["Deleted 1 broken file", "Skipped 1: file is no longer zero bytes on disk"],
      ],
      [[s("1", "file not found"), s("2", "file is not a regular file")], ["Skipped 2: file not found; file is not a regular file"]],
      [[], []],
    ];
    for (const [results, want] of cases) assert.deepEqual(m.deleteResultToasts({ results }), want);
    assert.deepEqual(m.deleteResultToasts(null), []);
  });
});

describe("live Activity helpers", () => {
  it("prints the bitrate", () => {
    const cases = [
      [undefined, "Bitrate unknown"],
      [null, "Bitrate unknown"],
      ["fast", "Bitrate unknown"],
      [0, "Bitrate unknown"],
      [-5, "Bitrate unknown"],
      [320, "320 kbps"],
      [127.6, "128 kbps"],
      [1000, "1.0 Mbps"],
      [1411, "1.4 Mbps"],
      [9960, "10.0 Mbps"],
      [12000, "12 Mbps"],
      [25500, "26 Mbps"],
    ];
    for (const [kbps, want] of cases) assert.equal(m.bitrateText(kbps), want, String(kbps));
  });

  it("prints the position, with the duration when known", () => {
    const cases = [
      [5, 0, "0:05"],
      [65.9, undefined, "1:05"],
      [75, 245, "1:15 / 4:05"],
      [3725, 7200, "1:02:05 / 2:00:00"],
      [600, 3600, "10:00 / 1:00:00"],
    ];
    for (const [pos, dur, want] of cases) assert.equal(m.positionText(pos, dur), want);
  });

  it("maps decisions to pills and reads the summary over its defaults", () => {
    const pills = [
      ["transcode", "transcode", "Transcode"],
      ["remux", "remux", "Remux"],
      ["direct_stream", "remux", "Remux"],
      ["direct", "direct", "Direct Play"],
      ["direct_play", "direct", "Direct Play"],
      [undefined, "direct", "Direct Play"],
    ];
    for (const [decision, cls, label] of pills) assert.deepEqual(m.decisionPill(decision), { cls, label });
    const values = (answer) => m.activityMetrics(answer).map((x) => `${x.label}=${x.value}`);
    assert.deepEqual(values({ sessions: [{}, {}], summary: { directPlay: 1, transcode: 1 } }), ["Live=2", "Direct Play=1", "Remux=0", "Transcode=1"]);
    assert.deepEqual(values({ sessions: [], summary: { total: 4, remux: 3 } }), ["Live=4", "Direct Play=0", "Remux=3", "Transcode=0"]);
    assert.deepEqual(values(null), ["Live=0", "Direct Play=0", "Remux=0", "Transcode=0"]);
  });
});

describe("live Activity", () => {
  // A fake activity endpoint whose answers the test settles one by one.
  function harness() {
    const clock = new VirtualClock(Date.UTC(2026, 0, 1, 12));
    const calls = [];
    const fakeApi = {
      adminActivity: () => {
        const d = deferred();
        calls.push(d);
        return d.promise;
      },
    };
    const ctx = {
      emptyState: (title) => globalThis.document.createTextNode(title),
      errorState: (err) => globalThis.document.createTextNode("page error: " + err.message),
    };
    const deps = { api: fakeApi, now: () => new Date(clock.now()) };
    const mount = () => globalThis.document.body.appendChild(globalThis.document.createElement("div"));
    return { clock, calls, ctx, deps, mount };
  }
  const session = (title, decision) => ({ profileName: "Ada", title, decision, startedAt: "2026-01-01T11:00:00Z", positionSec: 30, durationSec: 200 });

  it("reads the table once, then shows each frame, never asking on a timer", async () => {
    const { clock, calls, ctx, deps, mount } = harness();
    const page = mount();
    m.renderAdminActivity(page, ctx, deps);
    assert.equal(m.adminActivityOpen(), true);
    assert.equal(calls.length, 1);
    assert.deepEqual(texts(page, ".admin-activity-status"), ["Loading..."]);
    calls[0].resolve({ sessions: [session("Old Song", "transcode")], summary: { total: 1, transcode: 1 } });
    await settle();
    assert.deepEqual(texts(page, ".pill.transcode"), ["Transcode"]);
    assert.match(texts(page, ".admin-activity-status")[0], /^Updated /);
    await clock.advance(60 * 60_000);
    assert.equal(calls.length, 1, "an idle page asks nothing");
    m.adminActivityFrame({ sessions: [session("New Song", "remux")], summary: { total: 1, remux: 1 } });
    assert.deepEqual(texts(page, ".admin-activity-title"), ["New Song"]);
    assert.deepEqual(texts(page, ".pill"), ["Remux"]);
    m.adminActivityFrame({ sessions: [] });
    assert.equal(page.textContent.includes("No live sessions"), true);

    // The socket came back: one read, whose answer is older than a frame
    // that came meanwhile and so is not shown.
    m.reloadAdminActivity();
    assert.equal(calls.length, 2);
    m.adminActivityFrame({ sessions: [session("Newest Song")] });
    calls[1].resolve({ sessions: [session("Stale Song", "remux")] });
    await settle();
    assert.deepEqual(texts(page, ".admin-activity-title"), ["Newest Song"]);
    m.stopAdminActivity();
  });

  it("drops the answers and frames of a page left or rendered again", async () => {
    const { calls, ctx, deps, mount } = harness();
    const first = mount();
    m.renderAdminActivity(first, ctx, deps);
    first.remove();
    const second = mount();
    m.renderAdminActivity(second, ctx, deps);
    calls[1].resolve({ sessions: [session("New Song")], summary: { total: 1, directPlay: 1 } });
    await settle();
    calls[0].resolve({ sessions: [session("Stale Song", "remux")], summary: { total: 1, remux: 1 } });
    await settle();
    assert.deepEqual(texts(second, ".admin-activity-title"), ["New Song"]);
    assert.deepEqual(texts(second, ".pill"), ["Direct Play"]);

    m.stopAdminActivity();
    assert.equal(m.adminActivityOpen(), false);
    m.adminActivityFrame({ sessions: [session("After Leaving")] });
    m.reloadAdminActivity();
    assert.deepEqual(texts(second, ".admin-activity-title"), ["New Song"]);
    assert.equal(calls.length, 2);
  });

  it("a first failure shows the page error, a later one the status line", async () => {
    const { calls, ctx, deps, mount } = harness();
    const page = mount();
    m.renderAdminActivity(page, ctx, deps);
    calls[0].reject(new Error("boom"));
    await settle();
    assert.equal(page.textContent, "page error: boom");
    assert.equal(m.adminActivityOpen(), false);

    const next = mount();
    m.renderAdminActivity(next, ctx, deps);
    calls[1].resolve({ sessions: [] });
    await settle();
    m.reloadAdminActivity();
    calls[2].reject(new Error("server went away"));
    await settle();
    assert.deepEqual(texts(next, ".admin-activity-status"), ["Update failed: server went away"]);
    assert.equal(next.textContent.includes("No live sessions"), true, "the last answer stays");
    m.stopAdminActivity();
  });
});

describe("Needs Review rows", () => {
  function fakeServer(items) {
    const sent = [];
    return {
      sent,
      api: {
        unmatched: async () => ({ count: items.length, items }),
        assignUnmatched: async (fileId, body) => {
          sent.push([fileId, body]);
          return { fileId, entityId: "e1", matched: true };
        },
        search: async () => ({ groups: [{ items: [{ id: "e42", type: "music.track", canonicalName: "Song" }] }] }),
      },
    };
  }
  const button = (root, label) => root.querySelectorAll("button").find((b) => b.textContent === label);
  const toastText = () => globalThis.document.getElementById("toast")?.textContent;

  it("fills the fields, guards Assign and Create + assign, and removes an assigned row", async () => {
    const items = [
      { id: "f1", libraryId: "L", path: "/m/03 - Song.flac", uri: "file:///m/03%20-%20Song.flac", extension: "flac", reason: "unparsed_name", libraryModeId: "music", libraryName: "Music" },
      { id: "f2", libraryId: "L", path: "/m/empty.mp3", reason: "empty_file", libraryModeId: "music" },
    ];
    const server = fakeServer(items);
    const mount = globalThis.document.body.appendChild(globalThis.document.createElement("div"));
    await m.renderUnmatched(mount, {}, { api: server.api });
    const rows = mount.querySelectorAll(".unmatched-row");
    assert.equal(rows.length, 2);
    assert.deepEqual(texts(rows[0], ".unmatched-facts span"), ["FLAC", "unparsed name", "Music"]);
    assert.equal(button(mount, "Delete 1 broken file") !== undefined, true);
    const [search, type, name] = ["unmatched-search", "unmatched-type", "unmatched-name"].map((c) => rows[0].querySelector("." + c));
    assert.deepEqual([search.value, type.value, name.value], ["Song", "music.track", "Song"]);

    search.value = "  ";
    button(rows[0], "Assign").onclick();
    type.value = "";
    await button(rows[0], "Create + assign").onclick();
    assert.equal(toastText(), "Choose or create an entity first");
    assert.deepEqual(server.sent, []);

    search.value = "Song";
    await button(rows[0], "Find").onclick();
    const use = rows[0].querySelector(".unmatched-result");
    assert.equal(use.getAttribute("aria-label"), "Use Song");
    use.onclick();
    assert.equal(search.value, "e42");
    await button(rows[0], "Assign").onclick();
    assert.deepEqual(server.sent, [["f1", { entityId: "e42" }]]);
    assert.equal(toastText(), "File assigned");
    assert.equal(mount.querySelectorAll(".unmatched-row").length, 1);

    const last = mount.querySelector(".unmatched-row");
    await button(last, "Create + assign").onclick();
    assert.deepEqual(server.sent[1], ["f2", { create: { type: "music.track", canonicalName: "empty", attrs: { title: "empty" } } }]);
    assert.equal(mount.querySelectorAll(".unmatched-row").length, 0);
    assert.equal(button(mount, "Delete 1 broken file"), undefined, "the delete button leaves with the last broken file");
    assert.equal(mount.textContent.includes("Everything's matched"), true);
  });

  it("rescans the file's folder; a failure re-enables the button", async () => {
    const cases = [
      [{ id: "f1", libraryId: "L", uri: "file:///m/My%20Album/a.flac" }, null, ["L", "file:///m/My%20Album"], "Rescanning My Album", true],
      [{ id: "f2", libraryId: "L", path: "/m/B/a.flac" }, new Error("library not found"), ["L", "/m/B"], "library not found", false],
      [{ id: "f3", libraryId: "L", path: "/m/C/a.flac" }, new Error(""), ["L", "/m/C"], "Folder rescan failed", false],
      [{ id: "f4", path: "/m/D/a.flac" }, null, null, undefined, false],
    ];
    for (const [item, failure, want, toast, disabled] of cases) {
      installFakeDocument();
      const asked = [];
      const server = fakeServer([item]);
      server.api.scanLibrary = async (...args) => {
        asked.push(args);
        if (failure) throw failure;
        return { started: true };
      };
      const mount = globalThis.document.body.appendChild(globalThis.document.createElement("div"));
      await m.renderUnmatched(mount, {}, { api: server.api });
      const rescan = button(mount, "Rescan this folder");
      await rescan.onclick();
      assert.deepEqual(asked, want ? [want] : [], item.id);
      assert.equal(toastText(), toast, item.id);
      assert.equal(!!rescan.disabled, disabled, item.id);
    }
  });
});
