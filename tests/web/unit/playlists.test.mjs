// The playlist picker, playlist creation, removal and listen later against a
// real entity store, a scripted server and a scripted name prompt: what the
// picker offers, adds shown at once and rolled back when refused, creation
// from the picker, and closing by Escape or the backdrop.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const { EntityStore } = await import("../../../web/data/store.js");
const lists = await import("../../../web/ui/playlists.js");
const later = await import("../../../web/ui/listenlater.js");

const settle = () => new Promise((r) => setImmediate(r));

// The fake document with capture-phase key listeners.
function withKeys(doc) {
  const listeners = [];
  doc.addEventListener = (type, fn) => listeners.push([type, fn]);
  doc.removeEventListener = (type, fn) => {
    const i = listeners.findIndex(([t, f]) => t === type && f === fn);
    if (i >= 0) listeners.splice(i, 1);
  };
  doc.press = (key) => {
    const ev = { key, stopped: false, preventDefault() {}, stopImmediatePropagation() { this.stopped = true; } };
    for (const [type, fn] of [...listeners]) {
      if (type === "keydown" && !ev.stopped) fn(ev);
    }
    return ev;
  };
  return doc;
}

const PLAYLISTS = [
  { id: "p1", name: "Road trip", type: "manual" },
  { id: "listen-later", name: "Listen Later", type: "manual" },
  { id: "p2", name: "", type: "manual" },
  { id: "s1", name: "Recently added", type: "smart" },
];

let doc, server, store, toasts, names, restores;
function setup({ playlists = PLAYLISTS, fail = {}, name = "Night drive" } = {}) {
  const calls = [];
  const refuse = (what) => (fail[what] ? Promise.reject(fail[what]) : null);
  server = {
    calls,
    playlists: async () => {
      calls.push("playlists");
      if (fail.playlists) throw fail.playlists;
      return playlists;
    },
    createPlaylist: async (body) => {
      calls.push("create " + JSON.stringify(body));
      return refuse("create") || { id: "new1", name: body.name, type: body.type, items: [] };
    },
    addToPlaylist: (p, e) => {
      calls.push(`add ${p} ${e}`);
      return refuse("add") || Promise.resolve({ ok: true });
    },
    removeFromPlaylist: (p, e) => {
      calls.push(`remove ${p} ${e}`);
      return refuse("remove") || Promise.resolve({ ok: true });
    },
    addToListenLater: (e) => {
      calls.push(`later ${e}`);
      return refuse("later") || Promise.resolve({ ok: true });
    },
  };
  store = new EntityStore({ api: server });
  toasts = [];
  names = [];
  const requestText = (opts) => {
    names.push(opts);
    return typeof name === "function" ? name() : Promise.resolve(name);
  };
  const notify = (m) => toasts.push(m);
  restores = [
    lists.configurePlaylists({ api: server, store, notify, requestText }),
    later.configureListenLater({ api: server, store, notify }),
  ];
}

// Opens the picker from a focused button; answers the flow's promise and
// the opener.
async function openPicker(entityId = "t1", title = "Blue Hour") {
  const opener = doc.createElement("button");
  doc.body.appendChild(opener);
  opener.focus();
  const flow = lists.addToPlaylistFlow(entityId, title);
  await settle();
  return { flow, opener };
}
const picker = () => doc.querySelector(".playlist-picker-panel");
const choices = () => picker().querySelectorAll("button").map((b) => b.textContent);

beforeEach(() => {
  doc = withKeys(installFakeDocument());
});
afterEach(() => restores && restores.forEach((r) => r()));

describe("the picker", () => {
  const cases = [
    {
      name: "offers the manual playlists but listen later",
      opts: {},
      title: "Blue Hour",
      heading: "Add “Blue Hour” to a playlist",
      buttons: ["Road trip", "Untitled", "＋ New playlist…"],
      empty: false,
    },
    {
      name: "says when there are none",
      opts: { playlists: [PLAYLISTS[1], PLAYLISTS[3]] },
      title: "",
      heading: "Add this to a playlist",
      buttons: ["＋ New playlist…"],
      empty: true,
    },
    {
      name: "offers the store's copy when the request fails",
      opts: { fail: { playlists: new Error("offline") } },
      seed: [PLAYLISTS[0]],
      title: "Blue Hour",
      heading: "Add “Blue Hour” to a playlist",
      buttons: ["Road trip", "＋ New playlist…"],
      empty: false,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      setup(c.opts);
      if (c.seed) store.rememberPlaylists(c.seed, { silent: true });
      const { flow, opener } = await openPicker("t1", c.title);
      const panel = picker();
      assert.equal(panel.getAttribute("role"), "dialog");
      assert.equal(panel.getAttribute("aria-modal"), "true");
      assert.equal(panel.getAttribute("aria-label"), "Choose a playlist");
      assert.ok(panel.classList.contains("controller-prompt-panel"));
      assert.equal(panel.getAttribute("data-focus-container"), "playlist-picker");
      assert.equal(panel.querySelector("h2").textContent, c.heading);
      assert.deepEqual(choices(), c.buttons);
      assert.equal(!!panel.querySelector(".playlist-picker-empty"), c.empty);
      if (c.empty) assert.equal(panel.querySelector(".playlist-picker-empty").textContent, "No playlists yet — create one:");
      assert.equal(doc.activeElement, panel.querySelector("button"), "the first button has the focus");
      doc.press("Escape");
      assert.equal(await flow, null);
      assert.equal(picker(), null);
      assert.equal(doc.activeElement, opener);
    });
  }

  it("closes on a backdrop click but not on a click in the panel", async () => {
    setup();
    const { flow, opener } = await openPicker();
    picker().querySelector("h2").click();
    assert.ok(picker(), "a click in the panel keeps it open");
    doc.querySelector(".playlist-picker-overlay").click();
    assert.equal(await flow, null);
    assert.equal(picker(), null);
    assert.equal(doc.activeElement, opener);
  });
});

describe("choosing a playlist", () => {
  for (const [name, fail, toastsWanted, contains] of [
    ["adds it, with the toast at once", {}, ["Added to playlist"], true],
    ["rolls back a refused add", { add: new Error("Playlist is full") }, ["Added to playlist", "Couldn’t add; playlist was restored: Playlist is full"], false],
  ]) {
    it(name, async () => {
      setup({ fail });
      const { flow, opener } = await openPicker();
      picker().querySelectorAll("button")[0].click();
      assert.deepEqual(toasts, ["Added to playlist"]);
      assert.equal(store.playlistContains("p1", "t1"), true, "shown at once");
      assert.equal((await flow).id, "p1");
      assert.equal(picker(), null);
      assert.equal(doc.activeElement, opener);
      await settle();
      assert.deepEqual(toasts, toastsWanted);
      assert.equal(store.playlistContains("p1", "t1"), contains);
      assert.deepEqual(server.calls, ["playlists", "add p1 t1"]);
    });
  }
});

describe("a new playlist from the picker", () => {
  const cases = [
    { name: "is created and gets the entity", opts: {}, calls: ["create {\"name\":\"Night drive\",\"type\":\"manual\"}", "add new1 t1"], open: false, toasts: ["Added to playlist"] },
    { name: "is not made without a name", opts: { name: "  " }, calls: [], open: true, toasts: [] },
    { name: "is not made when the prompt is cancelled", opts: { name: null }, calls: [], open: true, toasts: [] },
    { name: "closes the picker when creation fails", opts: { fail: { create: new Error("Name taken") } }, calls: ["create {\"name\":\"Night drive\",\"type\":\"manual\"}"], open: false, toasts: ["Couldn’t create: Name taken"] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      setup(c.opts);
      const { flow } = await openPicker();
      [...picker().querySelectorAll("button")].at(-1).click();
      await settle();
      await settle();
      assert.deepEqual(names.map((n) => [n.title, n.label, n.placeholder]), [["New playlist", "Playlist name", "Playlist name"]]);
      assert.deepEqual(server.calls.slice(1), c.calls);
      assert.equal(!!picker(), c.open);
      assert.deepEqual(toasts, c.toasts);
      if (c.open) {
        doc.press("Escape");
        assert.equal(await flow, null);
      } else if (!c.opts.fail) {
        assert.equal((await flow).id, "new1");
        assert.ok(store.playlistsSnapshot().some((p) => p.id === "new1"), "remembered in the store");
        assert.equal(store.playlistContains("new1", "t1"), true);
      }
    });
  }

  it("leaves Escape to the name prompt while it is open", async () => {
    let answer;
    setup({ name: () => new Promise((r) => (answer = r)) });
    const { flow } = await openPicker();
    [...picker().querySelectorAll("button")].at(-1).click();
    await settle();
    doc.press("Escape");
    assert.ok(picker(), "the picker stays while the prompt is up");
    answer(null);
    await settle();
    doc.press("Escape");
    assert.equal(await flow, null);
  });
});

describe("creating a playlist", () => {
  for (const [name, want] of [["Mornings", "Mornings"], ["", null], [null, null]]) {
    it(`with the name ${JSON.stringify(name)}`, async () => {
      setup({ name });
      const made = await lists.createPlaylistFlow();
      assert.equal(made ? made.name : null, want);
      assert.equal(store.playlistsSnapshot().some((p) => p.id === "new1"), !!want);
      assert.equal(server.calls.length, want ? 1 : 0);
    });
  }
});

describe("refusals", () => {
  const cases = [
    ["removing, with a title", () => lists.removeFromPlaylist("p1", "t1", "Blue Hour"), { remove: new Error("nope") }, ["Couldn’t remove \"Blue Hour\"; playlist was restored: nope"], "p1", true],
    ["removing, without a title", () => lists.removeFromPlaylist("p1", "t1"), { remove: new Error("nope") }, ["Couldn’t remove; playlist was restored: nope"], "p1", true],
    ["removing, accepted", () => lists.removeFromPlaylist("p1", "t1"), {}, [], "p1", false],
    ["listen later, with a title", () => later.addToListenLater("t1", "Blue Hour"), { later: new Error("nope") }, ["Added to Listen Later", "Could not add \"Blue Hour\"; Listen Later was restored: nope"], "listen-later", false],
    ["listen later, without a title", () => later.addToListenLater("t1"), { later: new Error("nope") }, ["Added to Listen Later", "Could not add; Listen Later was restored: nope"], "listen-later", false],
    ["listen later, accepted", () => later.addToListenLater("t1"), {}, ["Added to Listen Later"], "listen-later", true],
  ];
  for (const [name, act, fail, wantToasts, playlist, contains] of cases) {
    it(name, async () => {
      setup({ fail });
      store.rememberPlaylists([{ id: "p1", name: "Road trip", type: "manual", items: [{ entityId: "t1" }] }], { silent: true });
      await act();
      assert.deepEqual(toasts, wantToasts);
      assert.equal(store.playlistContains(playlist, "t1"), contains);
    });
  }
});
