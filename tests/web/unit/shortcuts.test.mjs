// The shell's keyboard layer: which row a key press runs (and when none
// does), the palette's own commands and what a store record plays as.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";

const app = {
  ...(await import("../../../web/app.js")),
  ...(await import("../../../web/shell/live.js")),
  ...(await import("../../../web/shell/navigation.js")),
  ...(await import("../../../web/shell/shell-data.js")),
  ...(await import("../../../web/shell/shortcuts.js")),
};
const { createShortcutRegistry } = await import("../../../web/shell/cmdk.js");
const { el } = await import("../../../web/ui/ui.js");

const ev = (k, mods = {}) => ({ key: k, code: mods.code || "", ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, altKey: !!mods.alt, shiftKey: !!mods.shift, defaultPrevented: false });

describe("shell shortcuts", () => {
  let doc;
  beforeEach(() => {
    doc = installFakeDocument();
  });
  const ran = [];
  const registry = createShortcutRegistry(app.shellShortcutDefs((id) => ran.push(id)), { apple: false });
  const rowFor = (event) => {
    const row = app.shortcutForEvent(registry, event, doc);
    return row ? row.id : null;
  };

  it("maps key presses to their rows", () => {
    const CASES = [
      [ev("k", { ctrl: true }), "command.palette"],
      [ev("k", { meta: true }), "command.palette"],
      [ev("k"), "playback.toggle"],
      [ev(" ", { code: "Space" }), "playback.toggle"],
      [ev("s"), "playback.stop"],
      [ev("s", { ctrl: true }), "panel.now"],
      [ev("t", { ctrl: true }), "playback.stop"],
      [ev("/"), "nav.search"],
      [ev("?", { shift: true }), "shortcut.help"],
      [ev("/", { shift: true }), "shortcut.help"],
      [ev("j"), "playback.seekBack"],
      [ev("j", { ctrl: true }), "playback.previous"],
      [ev(">", { shift: true }), "playback.next"],
      [ev("<", { shift: true }), "playback.previous"],
      [ev("=", {}), "audio.volumeUp"],
      [ev("+", { shift: true }), "audio.volumeUp"],
      [ev("_", { shift: true }), "audio.volumeDown"],
      [ev("ArrowUp", { ctrl: true }), "audio.volumeUp"],
      [ev("ArrowLeft", { meta: true }), "nav.back"],
      [ev(",", { ctrl: true }), "nav.settings"],
      [ev("f"), "video.fullscreen"],
      [ev("f", { ctrl: true }), "nav.searchMod"],
      [ev("Escape"), "ui.escape"],
      [ev("m", { alt: true }), null],
      [ev("q"), null],
    ];
    for (const [event, want] of CASES) assert.equal(rowFor(event), want, JSON.stringify(event));
  });

  it("lets only the palette's combination through while typing", () => {
    for (const tag of ["input", "textarea", "select"]) {
      const field = el(tag);
      doc.body.appendChild(field);
      doc.activeElement = field;
      assert.equal(rowFor(ev("k", { ctrl: true })), "command.palette", tag);
      assert.equal(rowFor(ev("k")), null, tag);
      assert.equal(rowFor(ev("s", { ctrl: true })), null, tag);
    }
  });

  it("runs nothing while a modal owner is open", () => {
    for (const owner of ["scan-panel-overlay", "transport-panel-overlay", "shortcut-help-overlay", "cmdk-overlay", "lightbox"]) {
      const node = el("div", { class: owner });
      doc.body.appendChild(node);
      assert.equal(rowFor(ev("k")), null, owner);
      assert.equal(rowFor(ev("k", { ctrl: true })), null, owner);
      node.remove();
    }
    assert.equal(rowFor(ev("k")), "playback.toggle");
  });

  it("leaves Space to a focused button", () => {
    const button = el("button", { type: "button" });
    doc.body.appendChild(button);
    doc.activeElement = button;
    assert.equal(rowFor(ev(" ", { code: "Space" })), null);
    assert.equal(rowFor(ev("k")), "playback.toggle");
  });

  it("offers the rows the palette may show with their palette titles", () => {
    const titles = Object.fromEntries(registry.commandActions().map((a) => [a.id, [a.title, a.priority]]));
    assert.deepEqual(titles["nav.settings"], ["Open Settings", 60]);
    assert.deepEqual(titles["playback.toggle"], ["Play/Pause", 55]);
    for (const hidden of ["playback.seekBack", "audio.volumeUp", "ui.escape", "nav.searchMod"]) assert.equal(titles[hidden], undefined, hidden);
    const groups = registry.helpGroups().map((g) => g.group);
    assert.deepEqual(groups, ["Navigation", "Panels", "Playback", "Audio"]);
  });
});

describe("the shell's palette commands", () => {
  const store = (entities, favorites = []) => ({
    get: (id) => entities.find((e) => e.id === id) || null,
    isFavorite: (id) => favorites.includes(id),
  });
  const calls = [];
  const deps = (extra) => ({
    modes: [{ id: "music", name: "Music" }, { id: "movies", name: "" }],
    playlists: [{ id: "listen-later", name: "Listen Later" }, ...Array.from({ length: 14 }, (_, i) => ({ id: "p" + i, name: "List " + i }))],
    go: (h) => calls.push(["go", h]),
    playEntity: (e) => calls.push(["play", e.id]),
    toggleFavorite: (e) => calls.push(["fav", e.id]),
    addToPlaylist: (e) => calls.push(["playlist", e.id]),
    addToListenLater: (e) => calls.push(["later", e.id]),
    ...extra,
  });

  it("lists navigation, one entry per mode and the first twelve playlists without listen later", () => {
    const list = app.shellPaletteActions(deps({ route: { view: "home" }, store: store([]) }));
    const ids = list.map((c) => c.id);
    assert.deepEqual(ids.slice(0, 8), ["go.home", "go.listen-later", "go.favorites", "go.playlists", "go.admin", "go.setup", "go.mode.music", "go.mode.movies"]);
    assert.equal(ids.filter((id) => id.startsWith("go.playlist.")).length, 12);
    assert.ok(!ids.includes("go.playlist.listen-later"));
    assert.equal(list.find((c) => c.id === "go.mode.movies").title, "Go to Movies");
    assert.equal(list.find((c) => c.id === "go.setup").subtitle, "Library");
    list.find((c) => c.id === "go.playlist.p0").run();
    list.find((c) => c.id === "go.setup").run();
    assert.deepEqual(calls.splice(0), [["go", "#/playlists/p0"], ["go", "#/settings/libraries?add=1"]]);
  });

  it("adds the current item's actions on an entity page the store holds", () => {
    const CASES = [
      [{ id: "t", type: "music.track", attrs: { title: "Evening Rain" } }, [], ["Play Evening Rain", "Favorite Evening Rain", "Add Evening Rain to playlist", "Add Evening Rain to Listen Later"]],
      [{ id: "a", type: "music.album", attrs: { title: "Dawn" } }, ["a"], ["Unfavorite Dawn", "Add Dawn to playlist", "Add Dawn to Listen Later"]],
      [{ id: "m", type: "movies.movie", attrs: { title: "Film" } }, [], ["Play Film", "Favorite Film", "Add Film to playlist"]],
    ];
    for (const [entity, favorites, want] of CASES) {
      const list = app.shellPaletteActions(deps({ route: { view: "entity", id: entity.id }, store: store([entity], favorites) }));
      assert.deepEqual(list.filter((c) => c.subtitle === "Current item").map((c) => c.title), want, entity.id);
    }
    const none = app.shellPaletteActions(deps({ route: { view: "entity", id: "gone" }, store: store([]) }));
    assert.equal(none.some((c) => c.subtitle === "Current item"), false);
  });

  it("turns playable store records into tracks", () => {
    const CASES = [
      [{ id: "f", type: "other.file", attrs: { ext: "FLAC", name: "Clip", studio: "0123456789abcdef0123" } }, { id: "f", title: "Clip", artist: "", ext: "flac", video: false }],
      [{ id: "e", type: "tv.episode", attrs: { show: "Show" }, sortName: "deadbeefdeadbeefdead" }, { id: "e", title: "Untitled", artist: "Show", ext: "", video: true }],
      [{ id: "b", type: "audiobooks.book", attrs: { title: "Book", author: "Writer" } }, { id: "b", title: "Book", artist: "Writer", ext: "", video: false }],
      [{ id: "al", type: "music.album", attrs: { title: "Dawn" } }, null],
    ];
    for (const [record, want] of CASES) assert.deepEqual(app.playableFromRecord(record), want, record.id);
    const track = app.playableFromRecord({ id: "t", type: "music.track", attrs: { title: "Song", albumId: "al" } });
    assert.equal(track.id, "t");
    assert.equal(track.albumId, "al");
  });
});
