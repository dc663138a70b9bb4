// The activity indicator and panel: the forms the server's answers and
// frames come in, the rows shown, the indicator's text, when the state is
// read (never on a timer, on a virtual clock), and the panel's navigation
// and keyboard handling.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const a = await import("../../../web/pages/activity/activity.js");

let doc;
beforeEach(() => {
  doc = installFakeDocument();
});

const queue = (over = {}) => ({ total: 0, pending: 0, running: 0, failed: 0, completed: 0, ...over });
const idleQueues = () => ({
  metadata: queue(),
  analysis: queue(),
  enrich: queue(),
  artwork: queue(),
  metadataRefresh: queue(),
  online: queue(),
});
const snap = (over = {}) => a.normalizeQueueSnapshot({ ...idleQueues(), ...over });

// A fake API whose answers the test sets; every call is recorded, and a
// held request stays open until released.
function fakeApi() {
  const f = {
    calls: [],
    answers: {
      scans: () => ({}),
      importQueue: () => idleQueues(),
      hydrateStatus: () => ({ building: false, ready: true, rows: 10, total: 10 }),
      unmatched: () => ({ count: 0, items: [] }),
    },
    held: null,
  };
  const call = (name) => (...args) => {
    f.calls.push([name, ...args]);
    if (f.held && name === "scans") return f.held.promise;
    return Promise.resolve().then(() => f.answers[name](...args));
  };
  f.api = { scans: call("scans"), importQueue: call("importQueue"), hydrateStatus: call("hydrateStatus"), unmatched: call("unmatched") };
  f.hold = () => {
    let release;
    const promise = new Promise((r) => (release = r));
    f.held = { promise, release: (v) => ((f.held = null), release(v)) };
  };
  f.count = (name) => f.calls.filter((c) => c[0] === name).length;
  return f;
}

function instance(over = {}) {
  const clock = new VirtualClock(Date.parse("2026-03-10T12:00:00Z"));
  const f = fakeApi();
  const keys = new EventTarget();
  const went = [];
  const p = a.createScanProgress({
    api: f.api,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (h) => clock.clearTimeout(h),
    now: () => clock.now(),
    go: (h) => went.push(h),
    keyTarget: keys,
    ...over,
  });
  return { p, f, clock, keys, went };
}

describe("normalisation", () => {
  it("reads members under their JSON names or with an upper-case first letter", () => {
    const cases = [
      { libraryId: "L1", phase: "WALK", found: 3, processed: 1, folderUri: "file:///m", folderIndex: 1, folderTotal: 2, message: "m" },
      { LibraryID: "L1", Phase: "walk", Found: 3, Processed: 1, FolderURI: "file:///m", FolderIndex: 1, FolderTotal: 2, Message: "m" },
      { LibraryId: "L1", Phase: "Walk", Found: "3", Processed: "1", FolderUri: "file:///m", FolderIndex: 1, FolderTotal: 2, Message: "m" },
    ];
    for (const raw of cases) {
      const row = a.normalizeScanRow(raw);
      assert.deepEqual(
        { id: row.libraryId, phase: row.phase, found: row.found, processed: row.processed, uri: row.folderUri, i: row.folderIndex, n: row.folderTotal, m: row.message },
        { id: "L1", phase: "walk", found: 3, processed: 1, uri: "file:///m", i: 1, n: 2, m: "m" },
        JSON.stringify(raw),
      );
    }
  });

  it("takes a scan row's queue under any of its aliases", () => {
    for (const name of ["metadataQueue", "MetadataQueue", "metadata", "Metadata"]) {
      const row = a.normalizeScanRow({ libraryId: "L", [name]: { Pending: 4, Running: 1, State: "ACTIVE" } });
      assert.equal(row.metadataQueue.pending, 4, name);
      assert.equal(row.metadataQueue.running, 1, name);
      assert.equal(row.metadataQueue.state, "active", name);
    }
    for (const name of ["metadataRefresh", "MetadataRefreshQueue", "analysisQueue", "Analysis"]) {
      const field = name.toLowerCase().startsWith("analysis") ? "analysisQueue" : "metadataRefreshQueue";
      assert.equal(a.normalizeScanRow({ libraryId: "L", [name]: { pending: 2 } })[field].pending, 2, name);
    }
  });

  it("turns numbers that are not finite into 0", () => {
    const q = a.normalizeQueue({ total: "x", pending: Infinity, running: NaN, failed: null, completed: "", stalled: -Infinity, runningMaxAgeSec: {}, stages: [{ key: "k", pending: "nope" }] });
    assert.deepEqual([q.total, q.pending, q.running, q.failed, q.completed, q.stalled, q.runningMaxAgeSec], [0, 0, 0, 0, 0, 0, 0]);
    assert.equal(q.stages[0].pending, 0);
    assert.equal(q.stages[0].label, "k");
    assert.equal(a.normalizeStage({}).label, "Stage");
  });

  it("reads a scan snapshot as a list or as an object of rows", () => {
    const rows = [
      { libraryId: "a", phase: "walk" },
      { libraryId: "b", phase: "done" },
    ];
    const fromList = a.normalizeScanSnapshot(rows);
    const fromObject = a.normalizeScanSnapshot({ a: rows[0], b: { phase: "done" }, junk: 3 });
    for (const got of [fromList, fromObject]) assert.deepEqual(got.map((r) => [r.libraryId, r.phase]), [["a", "walk"], ["b", "done"]]);
    assert.deepEqual(a.normalizeScanSnapshot(null), []);
  });

  it("gives notices their defaults", () => {
    const s = a.normalizeQueueSnapshot({ notices: [{ code: "c" }, { Code: "d", Title: "T", Severity: "ERROR", Action: "#/settings" }, { action: "javascript:x" }] });
    assert.deepEqual(s.notices[0], { code: "c", title: "Metadata notice", detail: "", severity: "info", action: "" });
    assert.deepEqual(s.notices[1], { code: "d", title: "T", detail: "", severity: "error", action: "#/settings" });
    assert.equal(s.notices[2].action, "");
  });

  it("accepts a queue frame only when it holds one of the six queues", () => {
    const cases = [
      [{ metadata: { pending: 2 } }, 2],
      [{ MetadataQueue: { pending: 3 } }, 3],
      [{ importQueue: { metadata: { pending: 4 } } }, 4],
      [{ import_queue: { Metadata: { pending: 5 } } }, 5],
      [{ queue: { metadataQueue: { pending: 6 } } }, 6],
      [{ queues: { metadata: { pending: 7 } } }, 7],
      [{ status: "ok" }, null],
      [{ queue: { unknown: {} } }, null],
      [null, null],
    ];
    for (const [data, pending] of cases) {
      const got = a.queueFrameSnapshot(data);
      assert.equal(got ? got.metadataQueue.pending : null, pending, JSON.stringify(data));
    }
  });

  it("reads a hydrate answer without building as building while not ready", () => {
    assert.equal(a.normalizeHydrate({ ready: false, rows: 3 }).building, true);
    assert.equal(a.normalizeHydrate({ ready: true }).building, false);
    assert.equal(a.normalizeHydrate({ building: false, ready: false }).building, false);
  });
});

describe("rows", () => {
  const kinds = (rows) => rows.map((r) => (r.kind === "scan" ? "scan:" + r.entry.libraryId : r.phase + (r.stage ? ":" + r.stage.key : "")));

  it("lists running scans, then queues in order, with online and analysis stages", () => {
    const entries = a.normalizeScanSnapshot([
      { libraryId: "a", phase: "walk" },
      { libraryId: "b", phase: "done" },
      { libraryId: "c", phase: "" },
      { libraryId: "d", phase: "import" },
    ]);
    const q = snap({
      analysis: queue({ pending: 3, stages: [{ key: "media_probe", label: "Media inspection", pending: 3 }, { key: "audio_features", pending: 0 }] }),
      online: queue({ pending: 5, stages: [{ key: "wiki", label: "Wikipedia", pending: 2 }, { key: "idle", pending: 0 }, { key: "art", label: "Art", running: 3 }] }),
      metadataRefresh: queue({ running: 1 }),
      enrich: queue({ pending: 1 }),
      artwork: queue({ pending: 1 }),
      metadata: queue({ pending: 1 }),
    });
    assert.deepEqual(kinds(a.activityRows(entries, q)), [
      "scan:a",
      "scan:d",
      "metadata",
      "local_artwork",
      "local_enrich",
      "online_enrich:wiki",
      "online_enrich:art",
      "metadata_refresh",
      "analysis:media_probe",
    ]);
    const noStages = snap({ online: queue({ pending: 2 }), analysis: queue({ running: 1 }) });
    assert.deepEqual(kinds(a.activityRows([], noStages)), ["online_enrich", "analysis"]);
  });

  it("falls back to the first finished scan with queue work", () => {
    const entries = a.normalizeScanSnapshot([
      { libraryId: "a", phase: "done" },
      { libraryId: "b", phase: "done", artworkQueue: { pending: 2 }, onlineQueue: { pending: 1 } },
    ]);
    const rows = a.activityRows(entries, snap());
    assert.deepEqual(kinds(rows), ["local_artwork"]);
    assert.equal(rows[0].entry.libraryId, "b");
    assert.equal(rows[0].active, true);
  });

  it("shows a finished scan whose import has an error as a row with the error's text", () => {
    const entries = a.normalizeScanSnapshot({
      a: { libraryId: "a", phase: "done", found: 4, processed: 4 },
      b: { libraryId: "b", phase: "done", found: 4, processed: 4, message: "m", error: "Import paused: database or disk is full" },
    });
    const rows = a.activityRows(entries, snap({ metadata: queue({ pending: 2 }) }));
    assert.deepEqual(kinds(rows), ["scan:b", "metadata"]);
    assert.equal(rows[0].active, false);
    const d = a.describeRow(rows[0], { libraryName: () => "Music", queue: a.emptyQueueSnapshot() });
    assert.equal(d.phase, "Import paused");
    assert.equal(d.message, "Import paused: database or disk is full");
    const state = a.indicatorState({ rows, queue: snap({ metadata: queue({ pending: 2 }) }), hydrate: {}, reviewCount: 0 });
    assert.equal(state.visible, true);
    assert.equal(state.alert, true);
    // Cleared: no row, no alert.
    const clear = a.normalizeScanSnapshot({ b: { libraryId: "b", phase: "done" } });
    assert.deepEqual(a.activityRows(clear, snap()), []);
  });

  it("counts unavailable analysis as idle and scheduled analysis as scheduled", () => {
    const cases = [
      ["unavailable", queue({ pending: 9, state: "unavailable", stages: [{ key: "audio_features", pending: 9, state: "unavailable" }] }), [], false, false],
      ["scheduled", queue({ pending: 9, state: "scheduled", stages: [{ key: "audio_features", pending: 9, state: "scheduled" }] }), ["analysis:audio_features"], false, true],
      ["running", queue({ pending: 9, running: 1, state: "active", stages: [{ key: "audio_features", pending: 9, running: 1, state: "active" }] }), ["analysis:audio_features"], true, false],
      ["probes beside unavailable music", queue({ pending: 11, state: "active", stages: [{ key: "audio_features", pending: 9, state: "unavailable" }, { key: "media_probe", pending: 2, state: "active" }] }), ["analysis:media_probe"], true, false],
    ];
    for (const [name, analysis, want, active, scheduled] of cases) {
      const rows = a.activityRows([], snap({ analysis }));
      assert.deepEqual(kinds(rows), want, name);
      assert.equal(rows.some((r) => r.active), active, name);
      assert.equal(rows.some((r) => r.scheduled), scheduled, name);
    }
    const mixed = a.normalizeQueue({ pending: 11, stages: [{ key: "audio_features", pending: 9, state: "unavailable" }, { key: "media_probe", pending: 2 }] });
    assert.equal(a.queueActivity(mixed), 2);
  });
});

describe("indicator", () => {
  const state = ({ entries = [], q = snap(), hydrate = { building: false, ready: true, rows: 0, total: 0 }, review = 0 } = {}) => {
    const e = a.normalizeScanSnapshot(entries);
    return a.indicatorState({ rows: a.activityRows(e, q), queue: q, hydrate, reviewCount: review });
  };

  it("shows titles, classes and counts for each situation", () => {
    const cases = [
      {
        name: "nothing",
        s: state(),
        want: { visible: false },
      },
      {
        name: "review only",
        s: state({ review: 1234 }),
        want: { visible: true, className: "scan-indicator alert-only", alert: true, count: "1,234", title: "1,234 items need review", ariaLabel: "Open activity panel, 1,234 items need review" },
      },
      {
        name: "one review",
        s: state({ review: 1 }),
        want: { title: "1 item needs review", count: "1" },
      },
      {
        name: "setup",
        s: state({ hydrate: { building: true, ready: false, rows: 250, total: 1000 } }),
        want: {
          visible: true,
          className: "scan-indicator setup",
          label: "First-time setup — building library index… 25%",
          title: "First-time setup — building library index… 25%. App is usable meanwhile",
          ariaLabel: "First-time setup — building library index… 25%. App is usable meanwhile. Open activity panel",
          count: "",
        },
      },
      {
        name: "setup with rows only",
        s: state({ hydrate: { building: true, ready: false, rows: 1500, total: 0 } }),
        want: { label: "First-time setup — building library index… 1,500 indexed" },
      },
      {
        name: "tag reading",
        s: state({ q: snap({ metadata: queue({ pending: 1 }) }) }),
        want: { className: "scan-indicator", count: "1", title: "Reading embedded tags for 1 item", ariaLabel: "Open activity panel, Reading embedded tags for 1 item", label: "" },
      },
      {
        name: "artwork",
        s: state({ q: snap({ artwork: queue({ pending: 1, running: 1 }) }) }),
        want: { count: "2", title: "Importing 2 local posters and artwork" },
      },
      {
        name: "online with review",
        s: state({ q: snap({ online: queue({ pending: 1 }) }), review: 3 }),
        want: { className: "scan-indicator", alert: true, count: "1", title: "Online extras 1 item" },
      },
      {
        name: "analysis only, no count",
        s: state({ q: snap({ analysis: queue({ pending: 4, running: 2, state: "active" }) }) }),
        want: { count: "", title: "Library ready · background analysis: 2 running, 4 queued" },
      },
      {
        name: "analysis scheduled",
        s: state({ q: snap({ analysis: queue({ pending: 4, state: "scheduled", nextRunAt: "not a time" }) }) }),
        want: { className: "scan-indicator scheduled-only", count: "", title: "Library ready · background analysis: 4 scheduled, next maintenance window" },
      },
      {
        name: "analysis unavailable",
        s: state({ q: snap({ analysis: queue({ pending: 4, state: "unavailable" }) }) }),
        want: { visible: false },
      },
      {
        name: "two scans",
        s: state({ entries: [{ libraryId: "a", phase: "walk" }, { libraryId: "b", phase: "import" }] }),
        want: { count: "", title: "2 scans active", ariaLabel: "Open activity panel for 2 active scans" },
      },
      {
        name: "one scan",
        s: state({ entries: [{ libraryId: "a", phase: "walk" }] }),
        want: { title: "Scan active", ariaLabel: "Open activity panel" },
      },
    ];
    for (const { name, s, want } of cases) {
      for (const [k, v] of Object.entries(want)) assert.equal(s[k], v, `${name}: ${k}`);
    }
  });
});

describe("details", () => {
  it("formats queue, online and analysis details and ages", () => {
    const now = Date.parse("2026-03-10T12:00:00Z");
    const cases = [
      [a.queueDetail(a.normalizeQueue({}), now), ""],
      [a.queueDetail(a.normalizeQueue({ running: 2, runningMaxAgeSec: 3725, stalled: 1, pending: 1500, failed: 3 }), now), "2 running, oldest 1h 02m, 1 stalled, 1,500 pending, 3 failed"],
      [a.queueDetail(a.normalizeQueue({ running: 1, runningOldestAt: "2026-03-10T11:58:30Z" }), now), "1 running, oldest 1m"],
      [a.queueDetail(a.normalizeQueue({ failed: 2 }), now), "2 failed"],
      [a.onlineDetail(a.normalizeQueue({ pending: 3, stages: [{ key: "w", label: "Wikipedia", pending: 2 }, { key: "x", label: "Idle" }, { key: "a", label: "Art", pending: 1 }] }), now), "Wikipedia 2 pending · Art 1 pending"],
      [a.analysisDetail(a.normalizeQueue({ completed: 5, failed: 1, pending: 3, running: 1 })), "Library ready · 6 of 10 finished (1 failed) · 1 running · 3 queued"],
      [a.analysisDetail(a.normalizeQueue({ pending: 3, state: "scheduled", nextRunAt: "garbage" })), "Library ready · Scheduled · 0 of 3 finished · 3 waiting for its window · Next maintenance window"],
      [a.formatAge(42), "42s"],
      [a.formatAge(600), "10m"],
      [a.folderLabel("file:///home/me/My%20Music"), "/home/me/My Music"],
      [a.folderLabel("file:///C:/Music"), "C:/Music"],
      [a.folderLabel("smb://nas/share"), "smb://nas/share"],
      [a.indexDetail({ rows: 1200, total: 1000 }), "1,000 of 1,000 indexed"],
      [a.indexDetail({ rows: 0, total: 0 }), "Preparing index"],
      [a.panelSubtitle([], { building: true }), "Building library index; app remains usable"],
      [a.panelSubtitle([{ active: true }, { scheduled: true }, { scheduled: true }], {}), "1 active stage · 2 scheduled stages"],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });

  it("describes scan rows with the library name, phase and folder", () => {
    const entry = a.normalizeScanRow({ libraryId: "0123456789abcdef", phase: "walk", found: 0, processed: 0, folderUri: "file:///m/A%20B", folderIndex: 2, folderTotal: 3, metadataQueue: { pending: 4 }, enrichQueue: { running: 1 } });
    const row = { kind: "scan", entry };
    const named = a.describeRow(row, { libraryName: (id) => (id === entry.libraryId ? "Music" : ""), queue: a.emptyQueueSnapshot() });
    assert.deepEqual(named, { name: "Music", phase: "Walking", counts: "Folder 2/3 /m/A B · 0 processed · 0 found", bar: 0, queues: "Tags 4 pending · Local 1 running", message: "" });
    const busyLocal = snap({ enrich: queue({ pending: 7 }) });
    const unnamed = a.describeRow(row, { queue: busyLocal });
    assert.equal(unnamed.name, "Library 01234567");
    assert.equal(unnamed.queues, "Tags 4 pending");
    const phases = [["identify", "Identifying"], ["cancelled", "Canceled"], ["finalizing", "Finalizing"], ["", "Scanning"]];
    for (const [phase, want] of phases) assert.equal(a.scanPhaseLabel(a.normalizeScanRow({ phase })), want, phase);
    assert.equal(a.scanPhaseLabel(a.normalizeScanRow({ phase: "done", onlineQueue: { pending: 1 } })), "Enriching");
  });
});

describe("poll", () => {
  it("reads once at start and never on a timer, whatever the queues show", async () => {
    const analysis = {
      running: queue({ pending: 3, running: 1, state: "active" }),
      scheduled: queue({ pending: 3, state: "scheduled", nextRunAt: "2026-03-11T03:00:00+01:00" }),
      unavailable: queue({ pending: 3, state: "unavailable", stages: [{ key: "audio_features", pending: 3, state: "unavailable" }] }),
      idle: queue(),
    };
    for (const [name, state] of Object.entries(analysis)) {
      const { p, f, clock } = instance();
      f.answers.importQueue = () => ({ ...idleQueues(), analysis: state });
      f.answers.scans = () => (name === "running" ? { L: { libraryId: "L", phase: "walk" } } : {});
      p.startScanProgress();
      await clock.advance(0);
      assert.deepEqual(clock.pending(), [], name);
      await clock.advance(60 * 60_000);
      assert.deepEqual(["scans", "importQueue", "unmatched", "hydrateStatus"].map((n) => f.count(n)), [1, 1, 1, 1], name);
    }
  });

  it("asks every 1.5 s while the index builds and stops once it is built", async () => {
    const { p, f, clock } = instance();
    let ready = false;
    f.answers.hydrateStatus = () => ({ ready, rows: 5, total: 10 });
    p.startScanProgress();
    await clock.advance(0);
    assert.deepEqual(clock.pending(), [1500]);
    ready = true;
    await clock.advance(1500);
    assert.deepEqual(clock.pending(), []);
    await clock.advance(60_000);
    assert.equal(f.count("hydrateStatus"), 2);
    assert.equal(f.count("scans"), 2);
    assert.deepEqual(f.calls.find((c) => c[0] === "unmatched").slice(1), ["", 1]);
  });

  it("reads again once when a scan ends, for the files it left to review, and not on its other frames", async () => {
    const { p, f, clock } = instance();
    p.startScanProgress();
    await clock.advance(0);
    const frames = [
      [{ libraryId: "L", phase: "walk", found: 3 }, 1],
      [{ libraryId: "L", phase: "import", found: 3, processed: 1 }, 1],
      [{ libraryId: "L", phase: "done", found: 3, processed: 3 }, 2],
      // The ended scan's record again (an import error set on it).
      [{ libraryId: "L", phase: "done", found: 3, processed: 3, error: "x" }, 2],
      // Another library's scan, seen first as ended.
      [{ libraryId: "M", phase: "error" }, 3],
    ];
    f.answers.unmatched = () => ({ count: 2, items: [] });
    // The server's records, as the frames left them.
    const records = {};
    f.answers.scans = () => ({ ...records });
    for (const [frame, reads] of frames) {
      records[frame.libraryId] = frame;
      p.applyScanProgressFrame(frame);
      await clock.advance(0);
      assert.equal(f.count("unmatched"), reads, JSON.stringify(frame));
    }
    assert.equal(p.state().reviewCount, 2);
    assert.deepEqual(clock.pending(), []);
  });

  it("retries in 250 ms while a poll is in flight", async () => {
    const { p, f, clock } = instance();
    f.hold();
    p.startScanProgress();
    await clock.advance(0);
    p.nudgeScanProgress();
    assert.deepEqual(clock.pending(), [250]);
    await clock.advance(250);
    assert.deepEqual(clock.pending(), [250]);
    assert.equal(f.count("scans"), 1);
    f.answers.scans = () => ({ L: { libraryId: "L", phase: "walk" } });
    f.held.release(f.answers.scans());
    await clock.advance(0);
    // The in-flight poll finished and left the re-try in place.
    assert.equal(f.count("scans"), 1);
    await clock.advance(250);
    assert.equal(f.count("scans"), 2);
    assert.deepEqual(clock.pending(), []);
  });

  it("keeps the last rows on a failed scans request and derives the queue when only it answered", async () => {
    const { p, f, clock } = instance();
    f.answers.scans = () => ({ L: { libraryId: "L", phase: "walk" } });
    p.startScanProgress();
    await clock.advance(0);
    f.answers.scans = () => {
      throw new Error("offline");
    };
    p.nudgeScanProgress();
    await clock.advance(0);
    let s = p.setupScanSnapshot();
    assert.equal(s.error.message, "offline");
    assert.deepEqual(s.entries.map((e) => e.libraryId), ["L"]);
    f.answers.scans = () => [{ libraryId: "L", phase: "done", metadataQueue: { pending: 5 } }];
    f.answers.importQueue = () => {
      throw new Error("queue down");
    };
    p.nudgeScanProgress();
    await clock.advance(0);
    s = p.setupScanSnapshot();
    assert.equal(s.error, null);
    assert.equal(s.queue.metadataQueue.pending, 5);
    assert.deepEqual(s.activeRows.map((r) => r.phase), ["metadata"]);
  });

  it("tells subscribers after every update and ignores their errors", async () => {
    const { p, clock } = instance();
    const seen = [];
    p.subscribeScanProgress(() => {
      throw new Error("listener broke");
    });
    const off = p.subscribeScanProgress((s) => seen.push(s.activeRows.length));
    p.startScanProgress();
    await clock.advance(0);
    p.applyScanProgressFrame({ libraryId: "L", phase: "walk" });
    off();
    p.applyScanProgressFrame({ libraryId: "M", phase: "walk" });
    assert.deepEqual(seen, [0, 1]);
  });
});

describe("live frames", () => {
  it("appends a scan frame for a new library and replaces one for a known library", async () => {
    const { p, f, clock } = instance();
    f.answers.scans = () => ({ A: { libraryId: "A", phase: "walk", found: 10, processed: 2 } });
    p.startScanProgress();
    await clock.advance(0);
    p.applyScanProgressFrame({ LibraryID: "B", Phase: "Import", Found: 4 });
    p.applyScanProgressFrame({ libraryId: "A", phase: "walk", found: 10, processed: 7 });
    p.applyScanProgressFrame({ phase: "walk" }); // no library: ignored
    const s = p.setupScanSnapshot();
    assert.deepEqual(s.entries.map((e) => [e.libraryId, e.processed]), [["A", 7], ["B", 0]]);
    assert.deepEqual(s.activeRows.map((r) => r.entry.libraryId), ["A", "B"]);
    assert.equal(f.count("scans"), 1);
  });

  it("keeps a frame that arrived while the poll was in flight over the poll's older rows", async () => {
    const { p, f, clock } = instance();
    p.startScanProgress();
    await clock.advance(0);
    // A poll whose scan request has been sent and is held open.
    const inFlightPoll = async () => {
      f.hold();
      const sent = f.count("scans");
      p.nudgeScanProgress();
      while (f.count("scans") === sent) await Promise.resolve();
    };
    const cases = [
      // [polled row, frame during the poll, processed kept]
      [{ phase: "import", found: 20, processed: 15 }, { phase: "import", found: 20, processed: 20 }, 20],
      [{ phase: "import", found: 20, processed: 18 }, { phase: "import", found: 20, processed: 12 }, 18],
      [{ phase: "walk", found: 9, processed: 9 }, { phase: "import", found: 20, processed: 3 }, 3],
    ];
    for (const [polled, frame, want] of cases) {
      await inFlightPoll();
      p.applyScanProgressFrame({ libraryId: "A", ...frame });
      f.held.release({ A: { libraryId: "A", ...polled } });
      await clock.advance(0);
      assert.deepEqual(p.setupScanSnapshot().entries.map((e) => [e.libraryId, e.processed]), [["A", want]], JSON.stringify([polled, frame]));
    }
    // A frame for a library the poll does not know yet is kept too; the next
    // poll's answer then holds.
    await inFlightPoll();
    p.applyScanProgressFrame({ libraryId: "B", phase: "walk", found: 1 });
    f.held.release({ A: { libraryId: "A", phase: "done", found: 20, processed: 20 } });
    await clock.advance(0);
    assert.deepEqual(p.setupScanSnapshot().entries.map((e) => e.libraryId), ["A", "B"]);
    f.answers.scans = () => ({ A: { libraryId: "A", phase: "done", found: 20, processed: 20 } });
    p.nudgeScanProgress();
    await clock.advance(0);
    assert.deepEqual(p.setupScanSnapshot().entries.map((e) => e.libraryId), ["A"]);
  });

  it("derives the queue from a scan frame with queue work and takes queue frames", async () => {
    const { p, clock } = instance();
    p.startScanProgress();
    await clock.advance(0);
    p.applyScanProgressFrame({ libraryId: "A", phase: "done", onlineQueue: { pending: 3 } });
    assert.equal(p.setupScanSnapshot().queue.onlineQueue.pending, 3);
    p.applyQueueFrame({ status: "ok" });
    assert.equal(p.setupScanSnapshot().queue.onlineQueue.pending, 3);
    p.applyQueueFrame({ importQueue: { ...idleQueues(), enrich: queue({ pending: 2 }) } });
    const s = p.setupScanSnapshot();
    assert.equal(s.queue.onlineQueue.pending, 0);
    assert.deepEqual(s.activeRows.map((r) => r.phase), ["local_enrich"]);
  });
});

describe("indicator and panel", () => {
  async function opened(answers = {}) {
    const t = instance();
    Object.assign(t.f.answers, answers);
    const button = t.p.scanIndicatorButton();
    doc.body.appendChild(button);
    t.p.startScanProgress();
    await t.clock.advance(0);
    return { ...t, button };
  }
  const key = (name, shiftKey = false) => {
    const ev = new Event("keydown", { cancelable: true });
    ev.key = name;
    ev.shiftKey = shiftKey;
    return ev;
  };
  const escape = () => key("Escape");
  const texts = (nodes) => nodes.map((n) => n.textContent);

  it("shows files needing review with the mark and the number, and the review row navigates", async () => {
    const { p, button, went, clock } = await opened({ unmatched: () => ({ count: 2 }) });
    assert.equal(button.hasAttribute("hidden"), false);
    assert.equal(button.className, "scan-indicator alert-only");
    assert.equal(button.querySelector(".scan-indicator-alert").hasAttribute("hidden"), false);
    assert.equal(button.querySelector(".scan-indicator-count").textContent, "2");
    assert.equal(button.getAttribute("aria-label"), "Open activity panel, 2 items need review");
    button.click();
    await clock.advance(0);
    const overlay = doc.querySelector(".scan-panel-overlay");
    assert.ok(overlay && overlay.querySelector(".scan-panel"));
    assert.equal(overlay.querySelector(".scan-panel-title").textContent, "Activity");
    assert.equal(overlay.querySelector(".scan-panel-subtitle").textContent, "No active scans");
    assert.equal(doc.activeElement, overlay.querySelector(".scan-panel-close"));
    const review = overlay.querySelector(".scan-row.review");
    assert.equal(review.textContent, "❗ 2 items need reviewOpen");
    review.click();
    assert.deepEqual(went, ["#/unmatched"]);
    assert.equal(doc.querySelector(".scan-panel-overlay"), null);
    assert.equal(p.scanPanelOpen(), false);
  });

  it("closes on Escape (consumed), on the backdrop and on the close button, not on a click inside", async () => {
    const { p, keys, button } = await opened();
    p.openScanPanel();
    let reached = 0;
    keys.addEventListener("keydown", () => reached++);
    const ev = escape();
    keys.dispatchEvent(ev);
    assert.equal(ev.defaultPrevented, true);
    assert.equal(reached, 0);
    assert.equal(doc.querySelector(".scan-panel-overlay"), null);
    keys.dispatchEvent(escape());
    assert.equal(reached, 1, "Escape passes through once the panel is closed");

    p.openScanPanel();
    const overlay = doc.querySelector(".scan-panel-overlay");
    overlay.querySelector(".scan-panel").click();
    assert.ok(doc.querySelector(".scan-panel-overlay"));
    overlay.click();
    assert.equal(doc.querySelector(".scan-panel-overlay"), null);
    p.openScanPanel();
    doc.querySelector(".scan-panel-close").click();
    assert.equal(doc.querySelector(".scan-panel-overlay"), null);
    assert.ok(button);
  });

  it("keeps Tab inside the open panel", async () => {
    const { p, keys } = await opened({ unmatched: () => ({ count: 1 }) });
    p.openScanPanel();
    const close = doc.querySelector(".scan-panel-close");
    const review = doc.querySelector(".scan-row.review");
    const cases = [
      [close, false, close, false], // moving on inside: the browser's own step
      [review, false, close, true],
      [close, true, review, true],
      [doc.body, false, close, true],
    ];
    for (const [from, shift, to, prevented] of cases) {
      from.focus();
      const ev = key("Tab", shift);
      keys.dispatchEvent(ev);
      assert.equal(ev.defaultPrevented, prevented);
      if (prevented) assert.equal(doc.activeElement, to);
    }
  });

  it("lists notices, the index row and activity rows, and redraws on updates", async () => {
    const { p, clock } = await opened({
      hydrateStatus: () => ({ building: true, ready: false, rows: 1, total: 3 }),
      importQueue: () => ({
        ...idleQueues(),
        notices: [
          { code: "audio_analysis_unavailable", title: "Audio analysis is not available in this build", detail: "Music analysis jobs stay queued until it is.", severity: "info" },
          { code: "x", title: "Fix it", severity: "error", action: "#/settings" },
          { code: "service_unreachable", title: "TMDB unreachable", severity: "warning" },
        ],
      }),
    });
    p.openScanPanel();
    await clock.advance(0);
    const list = () => doc.querySelector(".scan-panel-list");
    const names = () => texts(list().querySelectorAll(".scan-row-name"));
    assert.deepEqual(names(), ["Audio analysis is not available in this build", "Fix it", "TMDB unreachable", "First-time setup — building library index…"]);
    assert.deepEqual(texts(list().querySelectorAll(".scan-row-phase")), ["Scheduled", "Action needed", "Waiting", "Setup"]);
    assert.equal(list().querySelectorAll(".scan-row.notice.warning").length, 1);
    assert.equal(list().querySelector(".scan-row.index .scan-row-counts").textContent, "App is usable meanwhile · 1 of 3 indexed");
    assert.equal(list().querySelector(".scan-row.index .scan-row-fill").getAttribute("style"), "width: 33.3%");
    assert.equal(doc.querySelector(".scan-panel-subtitle").textContent, "Building library index; app remains usable");
    p.applyScanProgressFrame({ libraryId: "L", phase: "walk", found: 8, processed: 2 });
    assert.equal(names()[4], "Library L");
    assert.equal(list().querySelectorAll(".scan-row.scan .scan-row-fill")[0].getAttribute("style"), "width: 25.0%");
    assert.equal(doc.querySelector(".scan-panel-subtitle").textContent, "1 active stage");
  });

  it("says so when the status is unavailable and nothing else is known, or when nothing runs", async () => {
    const failing = await opened({
      scans: () => {
        throw new Error("down");
      },
    });
    failing.p.openScanPanel();
    await failing.clock.advance(0);
    assert.deepEqual(texts(doc.querySelectorAll(".scan-empty")), ["Scan status unavailable."]);
    failing.p.closeScanPanel();

    const quiet = await opened();
    quiet.p.openScanPanel();
    await quiet.clock.advance(0);
    assert.deepEqual(texts(doc.querySelectorAll(".scan-empty")), ["No scans running."]);
  });
});
