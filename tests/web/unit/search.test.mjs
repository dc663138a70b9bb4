// The top bar's search field: the search answer flattened into hits, the
// hits grouped by type, and each row's title and subtitle.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const search = await import("../../../web/search.js");

describe("search answer flattening", () => {
  const a = { id: "a", type: "music.album" };
  const t = { id: "t", type: "music.track" };
  const m = { id: "m", type: "movies.movie" };
  const CASES = [
    ["a list", [a, null, t], ["a", "t"]],
    ["results", { results: [a, t], entities: [m] }, ["a", "t"]],
    ["entities", { entities: [m] }, ["m"]],
    ["group results and items", { groups: [{ results: [a] }, { items: [t] }, { results: [] }, null] }, ["a", "t"]],
    ["wrapped hits", { results: [{ entity: a, score: 3 }, { entity: null }, undefined] }, ["a"]],
    ["nothing usable", { total: 0 }, []],
    ["no answer", null, []],
  ];
  for (const [name, answer, ids] of CASES) {
    it(name, () => assert.deepEqual(search.flattenSearchAnswer(answer).map((e) => e.id), ids));
  }
});

describe("search groups", () => {
  it("groups by type (unknown without one), ordered by type name, with mode and label", () => {
    const hits = [
      { id: "m", type: "movies.movie" },
      { id: "t1", type: "music.track" },
      { id: "x" },
      { id: "al", type: "music.album" },
      { id: "t2", type: "music.track" },
    ];
    assert.deepEqual(
      search.groupSearchHits(hits).map((g) => [g.mode, g.type, g.label, g.results.map((e) => e.id)]),
      [
        ["movies", "movies.movie", "Movies", ["m"]],
        ["music", "music.album", "Albums", ["al"]],
        ["music", "music.track", "Tracks", ["t1", "t2"]],
        ["unknown", "unknown", "Unknowns", ["x"]],
      ],
    );
  });

  it("titles and subtitles rows from the first present attribute", () => {
    const CASES = [
      [{ type: "music.track", attrs: { title: "Evening Rain", artist: "Test Crew", year: 2001 } }, "Evening Rain", "Test Crew"],
      [{ type: "movies.movie", attrs: { name: "Film", year: 1999, studio: "S" } }, "Film", "1999"],
      [{ type: "games.game", sortName: "Game", attrs: { platform: "NES" } }, "Game", "NES"],
      [{ type: "movies.movie", canonicalName: "Canon", attrs: { studio: "Studio" } }, "Canon", "Studio"],
      [{ type: "music.genre", attrs: {} }, "Untitled", "Genre"],
    ];
    for (const [e, title, subtitle] of CASES) {
      assert.equal(search.hitTitle(e), title);
      assert.equal(search.hitSubtitle(e), subtitle);
    }
  });
});
