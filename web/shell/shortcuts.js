// The shell's keyboard shortcuts, its command palette entries, the
// shortcut help dialog and the controller's quick menu entries.

import { episodeOrSeasonName } from "../data/item-presentation.js";
import { trackFromEntity } from "../ui/trackrow.js";
import { el, entityDisplayName, humanKind, isRawHexID } from "../ui/ui.js";
import { libraryManagerHash } from "./navigation.js";

// The shell's shortcut rows in table order; run(id, event) performs a
// row's action. The first row with a matching combination wins.
export function shellShortcutDefs(run) {
  // priority null: kept out of the palette.
  const row = (id, title, commandTitle, group, keys, priority) => ({
    id,
    title,
    commandTitle: commandTitle || undefined,
    group,
    keys,
    priority: priority === null ? 0 : priority,
    palette: priority !== null,
    run: (event) => run(id, event),
  });
  return [
    row("command.palette", "Command bar", "", "Navigation", [{ key: "k", mod: true }], 95),
    row("nav.search", "Search", "", "Navigation", [{ key: "/", shift: false }], 75),
    row("shortcut.help", "Show or hide shortcuts", "", "Navigation", [{ key: "?", shift: true }, { key: "/", shift: true }], 40),
    row("nav.back", "Back", "", "Navigation", [{ key: "ArrowLeft", mod: true }], 20),
    row("nav.forward", "Forward", "", "Navigation", [{ key: "ArrowRight", mod: true }], 15),
    row("nav.settings", "Settings", "Open Settings", "Panels", [{ key: ",", mod: true }], 60),
    row("panel.now", "Now Playing", "Show Now Playing", "Panels", [{ key: "s", mod: true }], 35),
    row("panel.queue", "Queue", "Show Queue", "Panels", [{ key: "e", mod: true }], 34),
    row("panel.history", "History", "Show History", "Panels", [{ key: "y", mod: true }], 33),
    row("playback.toggle", "Play or pause", "Play/Pause", "Playback", [{ code: "Space" }, { key: "k" }], 55),
    row("playback.seekBack", "Seek back 10 seconds", "", "Playback", [{ key: "j" }], null),
    row("playback.seekForward", "Seek forward 10 seconds", "", "Playback", [{ key: "l" }], null),
    row("playback.next", "Next track", "Next Track", "Playback", [{ key: "n" }, { key: ">", shift: true }], 30),
    row("playback.previous", "Previous track", "Previous Track", "Playback", [{ key: "p" }, { key: "<", shift: true }, { key: "j", mod: true }], 29),
    row("playback.stop", "Stop", "Stop Playback", "Playback", [{ key: "s" }, { key: "t", mod: true }], 28),
    row("audio.volumeUp", "Volume up", "", "Audio", [{ key: "=", shift: false }, { key: "+", shift: true }, { key: "ArrowUp", mod: true }], null),
    row("audio.volumeDown", "Volume down", "", "Audio", [{ key: "-", shift: false }, { key: "_", shift: true }, { key: "ArrowDown", mod: true }], null),
    row("audio.mute", "Mute", "Toggle Mute", "Audio", [{ key: "m" }, { key: "m", mod: true }], 24),
    row("video.fullscreen", "Full screen video", "Toggle Video Full Screen", "Audio", [{ key: "f" }], 10),
    row("ui.escape", "Close panel or leave full screen", "", "Navigation", [{ key: "Escape" }], null),
    row("nav.searchMod", "Search", "", "Navigation", [{ key: "f", mod: true }], null),
  ];
}

const MODAL_OWNERS = [
  ".lightbox",
  ".scan-panel-overlay",
  ".playlist-sort-menu",
  ".transport-panel-overlay",
  ".shortcut-help-overlay",
  ".cmdk-overlay",
  ".controller-menu-overlay",
].join(", ");

function isTyping(node) {
  if (!node || node.nodeType !== 1) return false;
  const tag = String(node.tagName || "").toLowerCase();
  if (tag === "input" || tag === "textarea" || tag === "select") return true;
  return !!node.isContentEditable || (typeof node.closest === "function" && !!node.closest("[contenteditable=''], [contenteditable='true']"));
}

const CONTROLS = "button, a[href], summary, input[type=checkbox], input[type=radio], [role=button], [role=switch]";

function pressesControl(node) {
  return !!node && node.nodeType === 1 && typeof node.closest === "function" && node.closest(CONTROLS) === node;
}

// The row a window key event runs, or null: nothing already handled; only
// the palette's combination while typing; nothing while a modal owner is
// open.
export function shortcutForEvent(registry, event, doc) {
  if (!event || event.defaultPrevented) return null;
  const palette = registry.isEventFor("command.palette", event);
  if (isTyping(doc && doc.activeElement) && !palette) return null;
  if (doc && doc.querySelector(MODAL_OWNERS)) return null;
  // Space on a control is the control's own.
  if ((event.code === "Space" || event.key === " ") && pressesControl(doc && doc.activeElement)) return null;
  return registry.findByEvent(event);
}

// A store record as a transport track, or null when it cannot be played.
const PLAYABLE_TYPES = new Set(["movies.movie", "tv.episode", "games.game", "audiobooks.book", "podcasts.episode"]);

export function playableFromRecord(entity) {
  const e = entity || {};
  const a = e.attrs || {};
  if (e.type === "music.track") return trackFromEntity(e);
  if (!(a.ext !== undefined && a.ext !== null && String(a.ext) !== "") && !PLAYABLE_TYPES.has(e.type)) return null;
  const pick = (...v) => {
    for (const x of v) {
      const s = x === undefined || x === null ? "" : String(x).trim();
      if (s) return s;
    }
    return "";
  };
  const title = pick(a.title, a.name, episodeOrSeasonName(e), e.sortName, e.canonicalName);
  const artist = pick(a.artist, a.show, a.studio, a.director, a.platform, a.series, a.author, a.podcast);
  return {
    id: e.id,
    title: !title || isRawHexID(title) ? "Untitled" : title,
    artist: isRawHexID(artist) ? "" : artist,
    ext: String(a.ext || "").toLowerCase(),
    video: e.type === "movies.movie" || e.type === "tv.episode",
  };
}

// The shell's own palette commands: navigation, modes, playlists and, on
// an entity page whose entity the store holds, actions on it.
export function shellPaletteActions({ modes = [], playlists = [], route = null, store = null, go, playEntity, toggleFavorite: fav, addToPlaylist, addToListenLater: later } = {}) {
  const nav = (id, title, target, priority, keywords, subtitle = "Navigation") => ({
    id,
    title,
    subtitle,
    keywords,
    priority,
    run: () => go(target),
  });
  const list = [
    nav("go.home", "Go to Home", "#/home", 70, "dashboard start"),
    nav("go.listen-later", "Go to Listen Later", "#/listen-later", 46, "saved later queue"),
    nav("go.favorites", "Go to Favorites", "#/favorites", 45, "liked hearts"),
    nav("go.playlists", "Go to Playlists", "#/playlists", 44, "collections lists"),
    nav("go.admin", "Go to Admin", "#/admin", 20, "activity status"),
    nav("go.setup", "Add Library", libraryManagerHash(true, ""), 18, "", "Library"),
  ];
  for (const m of modes || []) {
    if (!m || !m.id) continue;
    list.push(nav("go.mode." + m.id, "Go to " + (m.name || humanKind(m.id)), "#/mode/" + encodeURIComponent(m.id), 42, m.id, "Mode"));
  }
  for (const p of (playlists || []).filter((x) => x && x.id && x.id !== "listen-later").slice(0, 12)) {
    list.push(nav("go.playlist." + p.id, "Open " + (p.name || "Untitled"), "#/playlists/" + encodeURIComponent(p.id), 34, "playlist collection", "Playlist"));
  }
  const e = route && route.view === "entity" && store ? store.get(route.id) : null;
  if (e) {
    const title = entityDisplayName(e);
    const item = (id, text, priority, keywords, run) => ({ id, title: text, subtitle: "Current item", keywords, priority, run });
    if (playableFromRecord(e)) list.push(item("current.play", "Play " + title, 66, "", () => playEntity(e)));
    const on = store.isFavorite(e.id, false);
    list.push(item("current.favorite", (on ? "Unfavorite " : "Favorite ") + title, 64, "like heart", () => fav(e)));
    list.push(item("current.playlist", "Add " + title + " to playlist", 62, "collection", () => addToPlaylist(e)));
    if (String(e.type || "").startsWith("music.")) list.push(item("current.later", "Add " + title + " to Listen Later", 61, "queue saved", () => later(e)));
  }
  return list;
}

// The help overlay's dialog: one section per group, each row its key caps
// and title. Its close button, a click on the backdrop, Escape and the
// help's own shortcut (isToggle) call onClose.
export function shortcutHelpDialog(groups, onClose, isToggle = () => false) {
  const closeButton = el("button", { type: "button", class: "shortcut-help-close", "aria-label": "Close keyboard shortcuts" }, "×");
  const sections = groups.map((g) =>
    el("section", { class: "shortcut-help-group" }, [
      el("h3", { class: "shortcut-help-group-title" }, g.group),
      el(
        "ul",
        { class: "shortcut-help-list" },
        g.entries.map((entry) =>
          el("li", { class: "shortcut-help-row" }, [
            el(
              "span",
              { class: "shortcut-help-keys" },
              entry.combos.flatMap((parts, i) => [
                i ? el("span", { class: "shortcut-help-or" }, "/") : null,
                ...parts.map((k) => el("kbd", null, k)),
              ]),
            ),
            el("span", { class: "shortcut-help-title" }, entry.title),
          ]),
        ),
      ),
    ]),
  );
  const panel = el("div", { class: "shortcut-help-panel", role: "dialog", "aria-modal": "true", "aria-labelledby": "shortcut-help-title" }, [
    el("div", { class: "shortcut-help-head" }, [el("h2", { id: "shortcut-help-title" }, "Keyboard Shortcuts"), closeButton]),
    ...sections,
  ]);
  const overlay = el("div", { class: "shortcut-help-overlay" }, panel);
  closeButton.onclick = () => onClose();
  overlay.onclick = (ev) => {
    if (ev.target === overlay) onClose();
  };
  overlay.onkeydown = (ev) => {
    if (ev.key === "Escape" || isToggle(ev)) {
      ev.preventDefault();
      onClose();
    }
  };
  return { overlay, closeButton };
}

// The quick menu's entries for the loaded track (none, audio or video), in
// order: lyrics only for audio, the full-screen player and the playback
// settings for any track.
export function quickMenuEntries(track, video) {
  const list = [
    { label: "Search", key: "quick:search" },
    { label: "Now Playing", key: "quick:now-playing" },
    { label: "Queue", key: "quick:queue" },
    { label: "Home", key: "quick:home" },
    { label: "Playlists", key: "quick:playlists" },
    { label: "Settings", key: "quick:settings" },
  ];
  if (track && !video) list.splice(3, 0, { label: "Lyrics", key: "quick:lyrics" });
  if (track) {
    list.splice(4, 0, { label: video ? "Full-screen video" : "Visualizer", key: "quick:visualizer" }, { label: "Playback settings", key: "quick:playback-settings" });
  }
  return list;
}
