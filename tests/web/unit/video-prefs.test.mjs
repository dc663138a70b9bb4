// Video preferences, the colour theme and the per-item stream memory.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import {
  ITEM_STREAMS_LIMIT, THEME_KEY, VIDEO_ITEM_STREAMS_KEY, VIDEO_PREFS_KEY, applyTheme, audioTrackLabel,
  audioTrackValue, defaultVideoPrefs, normalizeVideoPrefs, readItemStreams, readTheme, readVideoPrefs, storeTheme,
  rememberItemStreams, restoreItemStreams, subtitleTrackLabel, writeVideoPrefs,
} from "../../../web/player/video-prefs.js";

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
  };
}

const brokenStorage = {
  getItem() { throw new Error("denied"); },
  setItem() { throw new Error("quota"); },
};

const AUDIO = [
  { id: "1", index: 1, ordinal: 0, codec: "AAC", language: "eng", title: "Main", channels: 2 },
  { id: "2", index: 2, ordinal: 1, codec: "aac", language: "fra", title: "", channels: 2 },
  { id: "sidecar-audio-x", ordinal: 2, codec: "mp3", language: "deu", external: true },
];
const SUBS = [
  { id: "s3", index: 3, ordinal: 0, codec: "subrip", language: "eng" },
  { id: "s4", index: 4, ordinal: 1, codec: "hdmv_pgs_subtitle", language: "fra", bitmap: true },
  { id: "sidecar-sub-0", ordinal: 2, codec: "subrip", language: "spa", external: true, bitmap: true, index: 9 },
];
const LISTS = { audio: AUDIO, subtitles: SUBS };

describe("video preferences", () => {
  it("normalises each member to its range or its default", () => {
    const d = defaultVideoPrefs();
    const cases = [
      [{}, {}],
      [null, {}],
      ["junk", {}],
      [{ quality: "1080" }, { quality: "1080" }],
      [{ quality: "999" }, {}],
      [{ quality: 1080 }, { quality: "1080" }],
      [{ playbackRate: 1.5 }, { playbackRate: 1.5 }],
      [{ playbackRate: "0.75" }, { playbackRate: 0.75 }],
      [{ playbackRate: 3 }, {}],
      [{ playbackRate: true }, {}],
      [{ audio: "  2 " }, { audio: "2" }],
      [{ audio: "auto" }, {}],
      [{ audio: "AUTO" }, {}],
      [{ sinkId: "dev-1" }, { sinkId: "dev-1" }],
      [{ subtitles: "s3" }, { subtitles: "s3" }],
      [{ subtitles: "" }, {}],
      [{ subtitleStreamIndex: 4 }, { subtitleStreamIndex: 4 }],
      [{ subtitleStreamIndex: "0" }, { subtitleStreamIndex: 0 }],
      [{ subtitleStreamIndex: -1 }, {}],
      [{ subtitleStreamIndex: 1.5 }, {}],
      [{ subtitleStreamIndex: "" }, {}],
      [{ subtitleColor: "#FFD84D" }, { subtitleColor: "#ffd84d" }],
      [{ subtitleColor: "#fff" }, {}],
      [{ subtitleColor: "red" }, {}],
      [{ subtitlePosition: 10 }, { subtitlePosition: 52 }],
      [{ subtitlePosition: 99 }, { subtitlePosition: 92 }],
      [{ subtitlePosition: "60" }, { subtitlePosition: 60 }],
      [{ subtitleSize: 50 }, { subtitleSize: 75 }],
      [{ subtitleSize: 400 }, { subtitleSize: 160 }],
      [{ subtitleOffset: -9 }, { subtitleOffset: -5 }],
      [{ subtitleOffset: 1.2 }, { subtitleOffset: 1.2 }],
      [{ subtitleOffset: "x" }, {}],
      [{ autoSyncSubtitles: true }, { autoSyncSubtitles: true }],
      [{ autoSyncSubtitles: "yes" }, {}],
      [{ autoPlay: false }, { autoPlay: false }],
      [{ autoPlay: "false" }, {}],
      [{ autoPlay: 0 }, {}],
    ];
    for (const [input, change] of cases) {
      assert.deepEqual(normalizeVideoPrefs(input), { ...d, ...change }, JSON.stringify(input));
    }
  });

  it("stores no stream choice globally, even right after one was made", () => {
    const storage = memoryStorage();
    const chosen = { ...defaultVideoPrefs(), quality: "720", audio: "2", subtitles: "s4", subtitleStreamIndex: 4 };
    assert.equal(writeVideoPrefs(storage, chosen), true);
    const stored = JSON.parse(storage.getItem(VIDEO_PREFS_KEY));
    assert.equal(stored.quality, "720");
    assert.equal(stored.audio, "");
    assert.equal(stored.subtitles, "off");
    assert.equal(stored.subtitleStreamIndex, null);
    // A stream choice written by hand is dropped on reading too.
    const hand = memoryStorage({ [VIDEO_PREFS_KEY]: JSON.stringify({ audio: "3", subtitles: "s3", playbackRate: 2 }) });
    assert.deepEqual(readVideoPrefs(hand), { ...defaultVideoPrefs(), playbackRate: 2 });
  });

  it("reads defaults from broken JSON or storage and reports a failed write", () => {
    assert.deepEqual(readVideoPrefs(memoryStorage({ [VIDEO_PREFS_KEY]: "{not json" })), defaultVideoPrefs());
    assert.deepEqual(readVideoPrefs(brokenStorage), defaultVideoPrefs());
    assert.deepEqual(readVideoPrefs(null), defaultVideoPrefs());
    assert.equal(writeVideoPrefs(brokenStorage, {}), false);
  });
});

describe("theme", () => {
  it("reads dark unless contrast is stored, and applies data-theme on the root", () => {
    const cases = [[null, "dark"], ["contrast", "contrast"], ["dark", "dark"], ["neon", "dark"]];
    for (const [stored, want] of cases) {
      const storage = memoryStorage(stored === null ? {} : { [THEME_KEY]: stored });
      assert.equal(readTheme(storage), want, String(stored));
    }
    assert.equal(readTheme(brokenStorage), "dark");
    const attrs = {};
    const doc = { documentElement: { setAttribute: (k, v) => { attrs[k] = v; } } };
    const storage = memoryStorage();
    assert.equal(storeTheme(doc, storage, "contrast"), "contrast");
    assert.equal(attrs["data-theme"], "contrast");
    assert.equal(storage.getItem(THEME_KEY), "contrast");
    assert.equal(storeTheme(doc, brokenStorage, "bogus"), "dark");
    assert.equal(attrs["data-theme"], "dark");
    assert.equal(applyTheme(doc, "contrast"), "contrast");
    assert.equal(storage.getItem(THEME_KEY), "contrast");
    applyTheme(doc, "neon");
    assert.equal(attrs["data-theme"], "dark");
  });
});

describe("per-item stream memory", () => {
  it("stores descriptors found by value, trimmed and lower-cased", () => {
    const storage = memoryStorage();
    rememberItemStreams(storage, "film-1", { audio: "1", subtitles: "s4" }, LISTS);
    rememberItemStreams(storage, "film-2", { audio: "", subtitles: "off" }, LISTS);
    assert.deepEqual(readItemStreams(storage), {
      "film-1": {
        audio: { value: "1", language: "eng", title: "main", codec: "aac" },
        subtitles: { value: "s4", language: "fra", title: "", codec: "hdmv_pgs_subtitle" },
      },
      "film-2": {
        audio: { value: "", language: "", title: "", codec: "" },
        subtitles: { value: "off", language: "", title: "", codec: "" },
      },
    });
    assert.equal(rememberItemStreams(storage, "", { audio: "1" }, LISTS), false);
    assert.equal(rememberItemStreams(brokenStorage, "film-1", { audio: "1" }, LISTS), false);
  });

  it("keeps only the most recent items, a re-chosen item counting as recent", () => {
    const all = {};
    for (let i = 0; i < ITEM_STREAMS_LIMIT; i += 1) all[`e${i}`] = { audio: { value: "" }, subtitles: { value: "off" } };
    const storage = memoryStorage({ [VIDEO_ITEM_STREAMS_KEY]: JSON.stringify(all) });
    rememberItemStreams(storage, "e0", { audio: "2" }, LISTS);
    rememberItemStreams(storage, "new", { audio: "1" }, LISTS);
    const kept = readItemStreams(storage);
    assert.equal(Object.keys(kept).length, ITEM_STREAMS_LIMIT);
    assert.equal(kept.e0.audio.value, "2");
    assert.equal(kept.e1, undefined);
    assert.equal(kept.new.audio.value, "1");
  });

  it("restores a stored choice against the current lists", () => {
    const entry = (audio, subtitles = { value: "off" }) => ({ audio, subtitles });
    const cases = [
      ["no entry", undefined, LISTS, { audio: "", subtitles: "off", subtitleStreamIndex: null }],
      ["no lists yet: stored values as they are", entry({ value: "7" }, { value: "s9" }), null,
        { audio: "7", subtitles: "s9", subtitleStreamIndex: null }],
      ["same value and descriptor", entry({ value: "2", language: "fra", codec: "aac" }), LISTS,
        { audio: "2", subtitles: "off", subtitleStreamIndex: null }],
      ["index gone, language matches one track", entry({ value: "5", language: "fra", title: "", codec: "" }), LISTS,
        { audio: "2", subtitles: "off", subtitleStreamIndex: null }],
      ["index gone, descriptor matches one track", entry({ value: "9", language: "eng", title: "main", codec: "aac" }), LISTS,
        { audio: "1", subtitles: "off", subtitleStreamIndex: null }],
      ["value now names another language", entry({ value: "1", language: "fra" }), LISTS,
        { audio: "2", subtitles: "off", subtitleStreamIndex: null }],
      ["no track of that language", entry({ value: "1", language: "jpn" }), LISTS,
        { audio: "", subtitles: "off", subtitleStreamIndex: null }],
      ["external audio by id", entry({ value: "sidecar-audio-x", language: "deu", codec: "mp3" }), LISTS,
        { audio: "sidecar-audio-x", subtitles: "off", subtitleStreamIndex: null }],
      ["text subtitle", entry({ value: "" }, { value: "s3", language: "eng", codec: "subrip" }), LISTS,
        { audio: "", subtitles: "s3", subtitleStreamIndex: null }],
      ["embedded bitmap subtitle burns in", entry({ value: "" }, { value: "s4", language: "fra" }), LISTS,
        { audio: "", subtitles: "s4", subtitleStreamIndex: 4 }],
      ["external bitmap subtitle does not burn in", entry({ value: "" }, { value: "sidecar-sub-0", language: "spa" }), LISTS,
        { audio: "", subtitles: "sidecar-sub-0", subtitleStreamIndex: null }],
      ["subtitle gone", entry({ value: "" }, { value: "s8", language: "ita" }), LISTS,
        { audio: "", subtitles: "off", subtitleStreamIndex: null }],
      ["empty lists", entry({ value: "1", language: "eng" }, { value: "s3" }), { audio: [], subtitles: [] },
        { audio: "", subtitles: "off", subtitleStreamIndex: null }],
    ];
    for (const [name, stored, lists, want] of cases) assert.deepEqual(restoreItemStreams(stored, lists), want, name);
  });

  it("round-trips a choice through storage to the same tracks", () => {
    const storage = memoryStorage();
    rememberItemStreams(storage, "film-1", { audio: "2", subtitles: "s4" }, LISTS);
    const stored = readItemStreams(storage)["film-1"];
    assert.deepEqual(restoreItemStreams(stored, LISTS), { audio: "2", subtitles: "s4", subtitleStreamIndex: 4 });
  });
});

describe("track values and labels", () => {
  it("chooses audio by external id, else index, else ordinal, else id", () => {
    const cases = [
      [{ id: "sidecar-audio-1", index: 4, external: true }, "sidecar-audio-1"],
      [{ id: "a", index: 0, ordinal: 3 }, "0"],
      [{ id: "a", ordinal: 3 }, "3"],
      [{ id: "a" }, "a"],
      [null, ""],
    ];
    for (const [track, want] of cases) assert.equal(audioTrackValue(track), want, JSON.stringify(track));
  });

  it("labels audio and subtitle tracks", () => {
    const cases = [
      [audioTrackLabel, AUDIO[0], "Track 1 · Main · ENG · AAC · 2ch"],
      [audioTrackLabel, AUDIO[2], "Track 3 · DEU · MP3 · Sidecar"],
      [audioTrackLabel, {}, "Track"],
      [subtitleTrackLabel, { ordinal: 0, title: "Full", language: "eng", forced: true, source: "embedded", codec: "subrip" },
        "Track 1 · Full · ENG · Forced · embedded · SUBRIP"],
      [subtitleTrackLabel, SUBS[2], "Track 3 · SPA · Sidecar · SUBRIP"],
      [subtitleTrackLabel, {}, "Subtitle"],
    ];
    for (const [label, track, want] of cases) assert.equal(label(track), want, want);
  });
});
