// The top bar's search field: the search answer flattened into hits, the
// hits grouped by type, and each row's title and subtitle.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const search = await import("../../../web/shell/search.js");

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

describe("search field keys", () => {
  it("walks the rows cyclically, and Enter opens the active row", () => {
    installFakeDocument();
    const opened = [];
    const field = new search.Search((h) => opened.push(h), () => [{ id: "music", name: "Music" }]);
    globalThis.document.body.appendChild(field.el);
    field.query = "x";
    field.groups = search.groupSearchHits([
      { id: "a", type: "music.album", attrs: { title: "A" } },
      { id: "b", type: "music.album", attrs: { title: "B" } },
      { id: "c", type: "music.album", attrs: { title: "C" } },
    ]);
    field.draw();
    const key = (k) => field.onKey({ key: k, preventDefault() {} });
    const STEPS = [
      ["ArrowDown", 0],
      ["ArrowDown", 1],
      ["ArrowDown", 2],
      ["ArrowDown", 0],
      ["ArrowUp", 2],
      ["ArrowUp", 1],
    ];
    for (const [k, want] of STEPS) {
      key(k);
      assert.equal(field.active, want, k);
      assert.deepEqual(field.rows.map((r) => r.classList.contains("active")), [0, 1, 2].map((i) => i === want));
    }
    key("Enter");
    assert.deepEqual(opened, ["#/entity/b"]);
    assert.equal(field.dropdown.hidden, true);
    // From none, Up lands where the formula (−1 − 1 + count) mod count puts it.
    field.setActive(-1);
    key("ArrowUp");
    assert.equal(field.active, 1);
  });

  it("Escape closes the list and leaves the field, so later keys reach the page", () => {
    installFakeDocument();
    const field = new search.Search(() => {}, () => []);
    globalThis.document.body.appendChild(field.el);
    field.focus({ controller: true });
    field.show();
    assert.equal(globalThis.document.activeElement, field.input);
    field.onKey({ key: "Escape", preventDefault() {} });
    assert.deepEqual(
      [field.dropdown.hidden, field.isControllerOpen(), globalThis.document.activeElement === field.input],
      [true, false, false],
    );
  });

  it("shows the query when nothing is found", () => {
    installFakeDocument();
    const field = new search.Search(() => {}, () => []);
    field.query = "zz top";
    field.groups = [];
    field.draw();
    assert.equal(field.status.textContent, 'No results for "zz top".');
  });
});
