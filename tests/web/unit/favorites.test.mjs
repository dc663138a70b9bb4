// The heart button and favourite toggles against a real entity store and a
// scripted server: the one shared request for the set, quick double presses
// whose requests settle out of order, rollback with a toast, and hearts that
// follow the store.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const { EntityStore } = await import("../../../web/data/store.js");
const fav = await import("../../../web/ui/favorites.js");

// A request the test settles by hand.
function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A server whose answers are given per call: favorites() answers `initial`
// (or fails when it is an Error); add and remove answer the next scripted
// deferred, or succeed at once.
function scriptedServer(initial = { ids: [] }) {
  const calls = [];
  const pending = [];
  const answer = (name, id) => {
    calls.push(name + " " + id);
    const d = pending.shift();
    return d ? d.promise : Promise.resolve({ ok: true });
  };
  return {
    calls,
    pending,
    favorites: async () => {
      calls.push("favorites");
      if (initial instanceof Error) throw initial;
      return initial;
    },
    addFavorite: (id) => answer("add", id),
    removeFavorite: (id) => answer("remove", id),
  };
}

const settle = () => new Promise((r) => setImmediate(r));
const look = (b) => ({ text: b.textContent, pressed: b.getAttribute("aria-pressed"), on: b.classList.contains("on") });
const ON = { text: "♥", pressed: "true", on: true };
const OFF = { text: "♡", pressed: "false", on: false };

let doc, server, store, toasts, restore;
function setup(initial) {
  server = scriptedServer(initial);
  store = new EntityStore({ api: server });
  toasts = [];
  restore = fav.configureFavorites({ api: server, store, notify: (m) => toasts.push(m) });
  fav.resetFavoritesCache();
}

beforeEach(() => {
  doc = installFakeDocument();
});
afterEach(() => restore && restore());

describe("the heart button", () => {
  it("carries its label, id and state, and keeps its click from the row", async () => {
    setup({ ids: ["t1"] });
    const heart = fav.favoriteButton("t1");
    const row = doc.createElement("div");
    let rowClicks = 0;
    row.onclick = () => rowClicks++;
    row.appendChild(heart);
    doc.body.appendChild(row);
    assert.equal(heart.tagName, "BUTTON");
    assert.ok(heart.classList.contains("heart"));
    assert.equal(heart.title, "Favorite");
    assert.equal(heart.getAttribute("aria-label"), "Favorite");
    assert.equal(heart.getAttribute("data-entity-id"), "t1");
    await settle();
    assert.deepEqual(look(heart), ON, "membership in the loaded set");
    heart.click();
    assert.equal(rowClicks, 0);
    assert.deepEqual(look(heart), OFF);
    await settle();
    assert.deepEqual(server.calls, ["favorites", "remove t1"]);
  });

  it("shares one request among every heart, and an empty set when it fails", async () => {
    for (const [initial, want] of [
      [{ ids: ["a"] }, [ON, OFF, ON]],
      [new Error("offline"), [OFF, OFF, OFF]],
    ]) {
      setup(initial);
      const hearts = [fav.favoriteButton("a"), fav.favoriteButton("b", true), fav.favoriteButton("a")];
      assert.deepEqual(look(hearts[1]), ON, "the given state until the set is known");
      await settle();
      assert.deepEqual(hearts.map(look), want);
      assert.equal(server.calls.filter((c) => c === "favorites").length, 1);
      restore();
    }
  });

  it("asks again after the cache is reset", async () => {
    setup({ ids: [] });
    fav.favoriteButton("a");
    await settle();
    fav.favoriteButton("a");
    await settle();
    fav.resetFavoritesCache();
    fav.favoriteButton("a");
    await settle();
    assert.equal(server.calls.filter((c) => c === "favorites").length, 2);
  });

  it("follows changes that reach the store from elsewhere", async () => {
    setup({ ids: [] });
    const heart = fav.favoriteButton("x");
    doc.body.appendChild(heart);
    await settle();
    store.rememberFavorites({ ids: ["x"] });
    assert.deepEqual(look(heart), ON);
    await fav.setFavorite("x", false);
    assert.deepEqual(look(heart), OFF);
    assert.deepEqual(look(fav.favoriteButton("x")), OFF, "a new heart reads the changed set");
  });
});

describe("two quick presses", () => {
  // Each case: which of the two requests fail, and the order in which they
  // settle; the heart, the store and a later heart end in `final`.
  const cases = [
    { name: "the first fails after the second started", fail: [true, false], order: [1, 0], final: OFF, toasts: 0 },
    { name: "the first fails before the second settles", fail: [true, false], order: [0, 1], final: OFF, toasts: 0 },
    { name: "both succeed out of order", fail: [false, false], order: [1, 0], final: OFF, toasts: 0 },
    { name: "the second fails", fail: [false, true], order: [0, 1], final: ON, toasts: 1 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      setup({ ids: [] });
      const heart = fav.favoriteButton("t");
      doc.body.appendChild(heart);
      await settle();
      const requests = [deferred(), deferred()];
      server.pending.push(...requests);
      heart.click();
      assert.deepEqual(look(heart), ON);
      heart.click();
      assert.deepEqual(look(heart), OFF);
      for (const i of c.order) {
        if (c.fail[i]) requests[i].reject(new Error("server said no"));
        else requests[i].resolve({ ok: true });
        await settle();
      }
      assert.deepEqual(server.calls.slice(1), ["add t", "remove t"]);
      assert.deepEqual(look(heart), c.final);
      assert.equal(store.isFavorite("t"), c.final.on);
      assert.deepEqual(look(fav.favoriteButton("t")), c.final);
      assert.equal(toasts.length, c.toasts);
    });
  }
});

describe("a refused change", () => {
  for (const [err, shown] of [
    [new Error("Forbidden for this profile"), "Forbidden for this profile"],
    [{}, "Could not update favorite"],
  ]) {
    it(`rolls back and shows "${shown}"`, async () => {
      setup({ ids: ["t"] });
      const heart = fav.favoriteButton("t");
      doc.body.appendChild(heart);
      await settle();
      const request = deferred();
      server.pending.push(request);
      const done = fav.toggleFavorite("t");
      assert.deepEqual(look(heart), OFF, "shown at once");
      request.reject(err);
      assert.equal(await done, null);
      assert.deepEqual(look(heart), ON);
      assert.equal(store.isFavorite("t"), true);
      assert.deepEqual(toasts, [shown]);
    });
  }

  it("toggles by the fallback while favourites are not known", async () => {
    setup({ ids: [] });
    await fav.toggleFavorite("n", { fallback: true });
    assert.deepEqual(server.calls, ["remove n"]);
  });
});
