// Focus filters: bucket counting, selections, the matcher and the Filters bar.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const focus = await import("../../../web/ui/library-focus.js");

beforeEach(() => installFakeDocument());

const facet = (id) => focus.DISCOVERY_FACETS.find((f) => f.id === id);
const select = (id, b, negated = false) => ({ ...focus.toggleDiscoverySelection([], facet(id), b)[0], negated });

describe("matcher", () => {
  const e = (attrs, extra = {}) => ({ id: "x", attrs, ...extra });
  for (const c of [
    { name: "genre ignores case and spaces", ent: e({ genres: ["  Shoegaze "] }), sel: ["genre", { label: "shoegaze", value: "shoegaze" }], hit: true },
    { name: "genre from a single album genre", ent: e({ albumGenres: "Jazz" }), sel: ["genre", { label: "Jazz", value: "jazz" }], hit: true },
    { name: "label from recordLabel", ent: e({ recordLabel: "Warp" }), sel: ["label", { label: "Warp", value: "warp" }], hit: true },
    { name: "format from ext", ent: e({ ext: "flac" }), sel: ["format", { label: "FLAC", value: "FLAC" }], hit: true },
    { name: "era from releaseYear", ent: e({ releaseYear: 1999 }), sel: ["era", { label: "1990s", value: "1990", min: 1990, max: 1999 }], hit: true },
    { name: "era bounds are inclusive", ent: e({ year: 2000 }), sel: ["era", { label: "1990s", value: "1990", min: 1990, max: 1999 }], hit: false },
    { name: "a year that is no number never hits", ent: e({ year: "soon" }), sel: ["era", { label: "1990s", value: "1990", min: 1990, max: 1999 }], hit: false },
    { name: "key from the entity's features", ent: e({}, { features: { camelot: "8a" } }), sel: ["key", { label: "8A", value: "8A" }], hit: true },
    { name: "LUFS open below", ent: e({ loudness_lufs: -30 }), sel: ["lufs", { label: "< -24", value: "< -24", max: -24 }], hit: true },
    { name: "BPM from audioFeatures", ent: e({ audioFeatures: { bpm: 128 } }), sel: ["bpm", { label: "110-130", value: "110-130", min: 110, max: 130 }], hit: true },
  ]) {
    it(c.name, () => {
      const s = select(c.sel[0], c.sel[1]);
      assert.equal(focus.discoveryEntityMatchesSelections(c.ent, [s]), c.hit);
      assert.equal(focus.discoveryEntityMatchesSelections(c.ent, [{ ...s, negated: true }]), !c.hit);
    });
  }

  it("a track of exactly 90 BPM counts under 90-110 and matches both neighbours", () => {
    const track = { id: "t", attrs: { audioFeatures: { bpm: 90 } } };
    const buckets = focus.countFacetBuckets(facet("bpm"), [track]);
    assert.deepEqual(buckets.map((b) => [b.label, b.count]), [["90-110", 1]]);
    const sel = (label, min, max) => select("bpm", { label, value: label, min, max });
    assert.equal(focus.discoveryEntityMatchesSelections(track, [sel("60-90", 60, 90)]), true);
    assert.equal(focus.discoveryEntityMatchesSelections(track, [sel("90-110", 90, 110)]), true);
    assert.equal(focus.discoveryEntityMatchesSelections(track, [sel("110-130", 110, 130)]), false);
  });

  it("every selection must hit", () => {
    const ent = { attrs: { genres: ["Rock"], year: 1994 } };
    const rock = select("genre", { label: "Rock", value: "Rock" });
    const eighties = select("era", { label: "1980s", value: "1980", min: 1980, max: 1989 });
    assert.equal(focus.discoveryEntityMatchesSelections(ent, [rock]), true);
    assert.equal(focus.discoveryEntityMatchesSelections(ent, [rock, eighties]), false);
  });
});

describe("selections", () => {
  it("a bucket click adds, then negates, then removes", () => {
    const era = facet("era");
    const nineties = { label: "1990s", value: "1990", min: 1990, max: 1999 };
    let sel = focus.toggleDiscoverySelection([], era, nineties);
    assert.deepEqual(sel.map((s) => [s.key, s.negated]), [["era\u00001990", false]]);
    sel = focus.toggleDiscoverySelection(sel, era, nineties);
    assert.deepEqual(sel.map((s) => s.negated), [true]);
    sel = focus.toggleDiscoverySelection(sel, era, nineties);
    assert.deepEqual(sel, []);
  });

  it("a key is the facet id, NUL and the value, else the label", () => {
    assert.equal(focus.discoverySelectionKey("genre", { label: "Jazz", value: "jazz" }), "genre\u0000jazz");
    assert.equal(focus.discoverySelectionKey("genre", { label: "Jazz" }), "genre\u0000Jazz");
  });
});

describe("counting buckets over a grid's items", () => {
  const items = [
    { attrs: { genres: ["Rock", " Pop "], year: 1994, ext: "flac", labels: "Warp" } },
    { attrs: { genres: "Rock", year: 2003, ext: "mp3" } },
    { attrs: { genres: [], year: 1850, ext: "flac", loudness_lufs: -10 } },
    { attrs: { year: 1999, loudness_lufs: 0, audioFeatures: { camelot: "8a", bpm: 0 } } },
  ];
  for (const c of [
    { facet: "genre", want: [["Rock", "Rock", 2], ["Pop", "Pop", 1]] },
    { facet: "label", want: [["Warp", "Warp", 1]] },
    { facet: "format", want: [["FLAC", "flac", 2], ["MP3", "mp3", 1]] },
    { facet: "era", want: [["2000s", "2000", 1], ["1990s", "1990", 2]] },
    { facet: "key", want: [["8A", "8a", 1]] },
    { facet: "bpm", want: [] },
    { facet: "lufs", want: [["> -10", "> -10", 1]] },
  ]) {
    it(c.facet, () => {
      const got = focus.countFacetBuckets(facet(c.facet), items).map((b) => [b.label, b.value, b.count]);
      assert.deepEqual(got, c.want);
    });
  }

  it("server buckets: fixed ranges, facet answers labelled, failures empty", async () => {
    const server = {
      agentFacets: async (name) => {
        if (name === "labels") throw new Error("down");
        return { buckets: name === "ext" ? [{ value: "flac", count: 3 }, { value: "", count: 1 }] : [{ value: "Jazz", count: 2 }] };
      },
    };
    const got = await focus.discoveryFacetBuckets(server);
    assert.deepEqual(got.format, [{ label: "FLAC", value: "flac", count: 3 }]);
    assert.deepEqual(got.genre, [{ label: "Jazz", value: "Jazz", count: 2 }]);
    assert.deepEqual(got.label, []);
    assert.equal(got.era.length, 8);
    assert.equal(got.key.length, 24);
    assert.deepEqual(got.bpm.map((b) => b.label), ["60-90", "90-110", "110-130", "130-150", "150+"]);
  });
});

describe("Filters bar", () => {
  const items = [
    { id: "a", type: "music.album", attrs: { genres: ["Rock"], year: 1994 } },
    { id: "b", type: "music.album", attrs: { genres: ["Jazz"], year: 1997 } },
    { id: "c", type: "music.album", attrs: { genres: ["Rock"], year: 2004 } },
    { id: "d", type: "music.album", attrs: {} },
  ];
  const buttonWith = (root, text) => root.querySelectorAll("button").find((b) => b.textContent === text);

  it("Era: 1990s clicked twice becomes NOT Era: 1990s and removes the 1990s on the client", () => {
    let changes = 0;
    const bar = focus.focusBar({ type: "music.album", items, onChange: () => changes++ });
    const toggle = buttonWith(bar.el, "⌄ Filters");
    assert.equal(bar.el.querySelector(".focus-panel").hasAttribute("hidden"), true);
    toggle.click();
    assert.equal(toggle.getAttribute("aria-expanded"), "true");
    assert.deepEqual(
      bar.el.querySelectorAll(".focus-facet-label").map((n) => n.textContent),
      ["Genre", "Era"],
      "facets without buckets are left out",
    );
    buttonWith(bar.el, "1990s (2)").click();
    assert.deepEqual(bar.filter(items).map((e) => e.id), ["a", "b"]);
    assert.equal(bar.el.querySelector(".focus-chip-text").textContent, "Era: 1990s");
    buttonWith(bar.el, "1990s (2)").click();
    assert.equal(bar.el.querySelector(".focus-chip-text").textContent, "NOT Era: 1990s");
    assert.equal(bar.el.querySelector(".focus-chip-text").title, "Include again");
    assert.ok(bar.el.querySelector(".focus-bucket.inverted"));
    assert.deepEqual(bar.filter(items).map((e) => e.id), ["c", "d"]);
    assert.equal(changes, 2);
    assert.equal(bar.hasActive(), true);
  });

  it("a chip's text flips the negation and its cross removes it", () => {
    const bar = focus.focusBar({ type: "music.album", items });
    buttonWith(bar.el, "⌄ Filters").click();
    buttonWith(bar.el, "Rock (2)").click();
    bar.el.querySelector(".focus-chip-text").click();
    assert.deepEqual(bar.filter(items).map((e) => e.id), ["b", "d"]);
    const remove = bar.el.querySelector(".focus-chip-remove");
    assert.equal(remove.getAttribute("aria-label"), "Remove Genre: Rock");
    remove.click();
    assert.equal(bar.hasActive(), false);
    assert.equal(bar.filter(items), items);
  });

  it("new records redraw the open panel only when its buckets change, so a pressed button stays in place", () => {
    const bar = focus.focusBar({ type: "music.album", items });
    buttonWith(bar.el, "⌄ Filters").click();
    const rock = buttonWith(bar.el, "Rock (2)");
    bar.setItems(items.map((e) => ({ ...e })));
    assert.equal(buttonWith(bar.el, "Rock (2)"), rock, "the same counts keep the very buttons");
    bar.setItems(items.slice(1));
    assert.notEqual(buttonWith(bar.el, "Rock (1)") || buttonWith(bar.el, "Rock (2)"), rock);
  });

  it("facets follow the grid type", () => {
    const ids = (type) => focus.focusFacetsFor(type).map((f) => f.id);
    assert.deepEqual(ids("music.album"), ["genre", "era", "label", "format"]);
    assert.deepEqual(ids("music.artist"), ["genre"]);
    assert.deepEqual(ids("music.track"), ["genre", "era", "format", "key", "bpm", "lufs"]);
    assert.deepEqual(ids("music.label"), ["genre", "era"]);
  });
});
