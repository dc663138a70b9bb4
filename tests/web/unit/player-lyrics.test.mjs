import { test } from "node:test";
import assert from "node:assert/strict";

import {
  BoundedCache, activeLineIndex, chooseLyricCandidate, collectLyricCandidates, parseLyrics, scoreLyricCandidate,
} from "../../../web/player/player-lyrics.js";

test("LRC stamps give times in seconds, one row per stamp, sorted, with the offset", () => {
  const cases = [
    { lrc: "[01:02.5]a", want: [[62.5, "a"]] },
    { lrc: "[01:02.500]a", want: [[62.5, "a"]] },
    { lrc: "[01:02.05]a", want: [[62.05, "a"]] },
    { lrc: "[01:02:05]a", want: [[62.05, "a"]] },
    { lrc: "[00:10]b\n[00:05][00:20] two stamps ", want: [[5, "two stamps"], [10, "b"], [20, "two stamps"]] },
    { lrc: "[ar:Someone]\n[00:01.00]\n[00:02.00]x", want: [[1, ""], [2, "x"]] },
    { lrc: "[00:01.00]a\n[00:03.00]b", offsetMs: -2000, want: [[0, "a"], [1, "b"]] },
    { lrc: "[100:00]long", want: [[6000, "long"]] },
  ];
  for (const c of cases) {
    const got = parseLyrics({ provider: "p", lrcText: c.lrc, offsetMs: c.offsetMs || 0 });
    assert.equal(got.kind, "timed", c.lrc);
    assert.deepEqual(got.lines.map((l) => [Math.round(l.time * 1000) / 1000, l.text]), c.want, c.lrc);
  }
});

test("text without stamps is plain; no text is none; plain text with stamps is timed", () => {
  assert.deepEqual(parseLyrics({ provider: "p", plainText: "  one \n\n two\r\nthree " }), { kind: "plain", provider: "p", lines: ["one", "two", "three"] });
  assert.deepEqual(parseLyrics({ provider: "p", lrcText: "[xx:yy] no stamp", plainText: "" }), { kind: "plain", provider: "p", lines: ["[xx:yy] no stamp"] });
  assert.equal(parseLyrics({ provider: "p", plainText: "[00:01.00]<b>x</b>" }).lines[0].text, "<b>x</b>");
  assert.deepEqual(parseLyrics({ provider: "p", plainText: "  \n " }), { kind: "none" });
  assert.deepEqual(parseLyrics(null), { kind: "none" });
});

test("scores: a preferred provider word, stamps, any text, lrclib", () => {
  const cases = [
    [{ provider: "sidecar", plainText: "words" }, 110],
    [{ provider: "lrclib", lrcText: "[00:01.00]a" }, 54],
    [{ provider: "song.lrc", plainText: "a" }, 110],
    [{ provider: "Local file", lrcText: "[00:01]a" }, 150],
    [{ provider: "profile", plainText: "a" }, 10],
    [{ provider: "lrclib-mirror", plainText: "a" }, 10],
    [{ provider: "embedded", plainText: "[00:01.00]a" }, 50],
  ];
  for (const [c, want] of cases) assert.equal(scoreLyricCandidate(c), want, c.provider);
});

test("a sidecar with plain text beats lrclib with synced text; equal scores keep the first", () => {
  const lrclib = { provider: "lrclib", lrcText: "[00:01.00]synced" };
  const sidecar = { provider: "sidecar", plainText: "plain" };
  assert.equal(chooseLyricCandidate([lrclib, sidecar]), sidecar);
  const a = { provider: "x", plainText: "a" };
  const b = { provider: "y", plainText: "b" };
  assert.equal(chooseLyricCandidate([a, b]), a);
  assert.equal(chooseLyricCandidate([]), null);
});

test("candidates come from the track, the detail, its entity, file and lyrics, with provider hints", () => {
  const track = { id: "t", title: "Song", lyrics: ["track words"] };
  const detail = {
    entity: { id: "t", attrs: { lyric: { source: "override", lrc: "[00:01.00]o" } } },
    file: { id: "f", lyrics: [{ plain_lyrics: "file words", offset_ms: 250 }] },
    lyrics: { provider: "embedded", lrcText: "", plainText: "stored words", offsetMs: 0 },
  };
  const got = collectLyricCandidates(track, detail).map((c) => [c.provider, c.lrcText || c.plainText, c.offsetMs, c.isSynced]);
  assert.deepEqual(got, [
    ["track", "track words", 0, false],
    ["override", "[00:01.00]o", 0, true],
    ["file", "file words", 250, false],
    ["embedded", "stored words", 0, false],
  ]);
  assert.deepEqual(collectLyricCandidates(null, null), []);
  assert.equal(chooseLyricCandidate(collectLyricCandidates(track, detail)).provider, "override");
});

test("the active line is the last one at or before the position", () => {
  const lines = [{ time: 1 }, { time: 2 }, { time: 2 }, { time: 5 }];
  const cases = [[0, -1], [1, 0], [1.99, 0], [2, 2], [4.9, 2], [5, 3], [99, 3]];
  for (const [p, want] of cases) assert.equal(activeLineIndex(lines, p), want, String(p));
  assert.equal(activeLineIndex([], 3), -1);
});

test("the bounded cache evicts the oldest stored beyond 40; a hit does not move it, storing again does", () => {
  const c = new BoundedCache(40);
  for (let i = 0; i < 40; i++) c.set("t" + i, i);
  c.get("t0");
  c.set("t40", 40);
  assert.equal(c.has("t0"), false);
  assert.equal(c.keys().length, 40);
  c.set("t1", "again");
  c.set("t41", 41);
  assert.equal(c.has("t1"), true);
  assert.equal(c.has("t2"), false);
  assert.deepEqual(c.keys().slice(-2), ["t1", "t41"]);
});

