// The shell's controls: the keyboard shortcuts and their help, the command
// palette and the search field, the quick menu, and the game controller's
// input, focus, menu, on-screen keyboard and hints.

import { entityStore } from "../data/store.js";
import { SpatialFocusManager } from "../controller/focus.js";
import { HintBar } from "../controller/hints.js";
import { ControllerInput } from "../controller/input.js";
import { ControllerMenu } from "../controller/menu.js";
import { OnScreenKeyboard } from "../controller/osk.js";
import { ControllerShell, closeOpenActionMenu, closeOpenOverlay, pageScroll, shouldBlurBeforeBack, stickScroll } from "../controller/shell.js";
import { isVideoTrack } from "../player/player.js";
import { toggleFavorite } from "../ui/favorites.js";
import { addToListenLater } from "../ui/listenlater.js";
import { addToPlaylistFlow } from "../ui/playlists.js";
import { entityDisplayName } from "../ui/ui.js";
import { setSidebarOpen } from "./chrome.js";
import { createCommandPalette, createShortcutRegistry } from "./cmdk.js";
import { Search } from "./search.js";
import {
  playableFromRecord, quickMenuEntries, shellPaletteActions, shellShortcutDefs, shortcutForEvent, shortcutHelpDialog,
} from "./shortcuts.js";
import { $, goBack, navigateHash, shell } from "./state.js";

let shortcuts = null;
let helpOverlay = null;

function transportCall(name, ...args) {
  if (shell.transport && typeof shell.transport[name] === "function") shell.transport[name](...args);
}

function toggleVideoFullscreen() {
  const d = globalThis.document;
  if (d.fullscreenElement) {
    if (typeof d.exitFullscreen === "function") d.exitFullscreen().catch(() => {});
    return;
  }
  const video = [...d.querySelectorAll("video")].find((v) => v.isConnected && v.currentSrc);
  if (video && typeof video.requestFullscreen === "function") video.requestFullscreen().catch(() => {});
}

function closeShortcutHelp() {
  const h = helpOverlay;
  if (!h) return;
  helpOverlay = null;
  h.overlay.remove();
  if (h.back && h.back.isConnected && typeof h.back.focus === "function") h.back.focus();
}

function toggleShortcutHelp() {
  if (helpOverlay) {
    closeShortcutHelp();
    return;
  }
  const back = globalThis.document.activeElement;
  const dialog = shortcutHelpDialog(shortcuts.helpGroups(), closeShortcutHelp, (ev) => shortcuts.isEventFor("shortcut.help", ev));
  helpOverlay = { ...dialog, back };
  globalThis.document.body.appendChild(dialog.overlay);
  dialog.closeButton.focus();
}

function focusSearch() {
  if (shell.searchWidget) shell.searchWidget.focus();
}

function runShortcut(id) {
  switch (id) {
    case "command.palette":
      return shell.palette && shell.palette.toggle();
    case "nav.search":
      return controllerSearch();
    case "nav.searchMod":
      return focusSearch();
    case "shortcut.help":
      return toggleShortcutHelp();
    case "nav.back":
      return goBack();
    case "nav.forward":
      return globalThis.history.forward();
    case "nav.settings":
      return navigateHash("#/settings");
    case "panel.now":
      return transportCall("showNowPlaying");
    case "panel.queue":
      return transportCall("showQueue");
    case "panel.history":
      return transportCall("showHistory");
    case "playback.toggle":
      return transportCall("togglePlayPause");
    case "playback.seekBack":
      return transportCall("seekBy", -10);
    case "playback.seekForward":
      return transportCall("seekBy", 10);
    case "playback.next":
      return transportCall("next");
    case "playback.previous":
      return transportCall("prev");
    case "playback.stop":
      return transportCall("stop");
    case "audio.volumeUp":
      return transportCall("volumeBy", 0.05);
    case "audio.volumeDown":
      return transportCall("volumeBy", -0.05);
    case "audio.mute":
      return transportCall("toggleMute");
    case "video.fullscreen":
      return toggleVideoFullscreen();
    case "ui.escape":
      return transportCall("exitFullscreenOrMinimize");
    default:
      return undefined;
  }
}

function playEntityFromPalette(e) {
  const track = playableFromRecord(e);
  if (track && shell.transport) shell.transport.playTrack(track, { source: "command" });
  else navigateHash("#/entity/" + encodeURIComponent(e.id));
}

const toggleFavoriteOf = (e) => toggleFavorite(e.id, { fallback: entityStore.isFavorite(e.id, false) });

const addToPlaylistOf = (e) => addToPlaylistFlow(e.id, entityDisplayName(e));

const addToListenLaterOf = (e) => addToListenLater(e.id, entityDisplayName(e));

export function setupKeyboardLayer() {
  shortcuts = createShortcutRegistry(shellShortcutDefs(runShortcut));
  shell.palette = createCommandPalette({
    go: navigateHash,
    shortcuts,
    getActions: () =>
      shellPaletteActions({
        modes: shell.modes,
        playlists: entityStore.playlistsSnapshot(shell.playlists),
        route: shell.currentRoute,
        store: entityStore,
        go: navigateHash,
        playEntity: playEntityFromPalette,
        toggleFavorite: toggleFavoriteOf,
        addToPlaylist: addToPlaylistOf,
        addToListenLater: addToListenLaterOf,
      }),
    playEntity: playEntityFromPalette,
    favoriteEntity: toggleFavoriteOf,
    addToPlaylist: addToPlaylistOf,
    addToListenLater: addToListenLaterOf,
  });
  shell.searchWidget = new Search(navigateHash, () => shell.modes);
}

export function onShellKey(ev) {
  if (!shortcuts) return;
  const row = shortcutForEvent(shortcuts, ev, globalThis.document);
  if (!row) return;
  ev.preventDefault();
  try {
    row.run(ev);
  } catch (err) {
    console.error("command failed", err);
  }
}

// Focuses the first enabled button, else the first focusable element, of
// the now-playing bar.
function focusNowPlaying() {
  const bar = $("transport");
  if (!bar) return;
  const target =
    bar.querySelector("button:not([disabled])") ||
    bar.querySelector("a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])");
  if (target) target.focus();
}

// Opens the quick menu in the controller menu; openSearch is the shell's
// controller search (search field and on-screen keyboard).
export function openQuickMenu(menu, openSearch) {
  if (!menu) return false;
  const track = shell.transport ? shell.transport.current : null;
  const runs = {
    "quick:search": () => openSearch && openSearch(),
    "quick:now-playing": focusNowPlaying,
    "quick:queue": () => transportCall("showQueue"),
    "quick:lyrics": () => transportCall("showLyrics"),
    "quick:visualizer": () => transportCall("showNowPlaying"),
    "quick:playback-settings": () => transportCall("showPlaybackSettings"),
    "quick:home": () => navigateHash("#/home"),
    "quick:playlists": () => navigateHash("#/playlists"),
    "quick:settings": () => navigateHash("#/settings"),
  };
  const actions = quickMenuEntries(track, !!track && isVideoTrack(track)).map((e) => ({ ...e, run: runs[e.key] }));
  return menu.open("Quick menu", actions, globalThis.document.activeElement);
}

// The controller objects, made once at start-up.
export const controller = { input: null, focus: null, shell: null, osk: null, menu: null, hints: null };

// Back from a controller or Escape: the first stage that applies consumes it.
function controllerBack(detail) {
  const d = globalThis.document;
  const active = d.activeElement;
  if (shell.searchWidget && shell.searchWidget.isControllerOpen()) {
    shell.searchWidget.closeController();
    return true;
  }
  if (shouldBlurBeforeBack(detail, active) && active && typeof active.blur === "function") {
    active.blur();
    return true;
  }
  if (shell.sidebarOpen) {
    setSidebarOpen(false);
    return true;
  }
  if (closeOpenActionMenu(d) || closeOpenOverlay(d)) return true;
  if (shell.transport && shell.transport.exitFullscreenOrMinimize()) return true;
  goBack();
  return true;
}

// The controller search: the search field opens with the on-screen keyboard.
function controllerSearch() {
  if (!shell.searchWidget) return false;
  shell.searchWidget.focus({ controller: true });
  if (controller.osk) controller.osk.open(shell.searchWidget.input);
  return true;
}

// The controller menu for the focused element.
function controllerContext() {
  const active = globalThis.document.activeElement;
  return !!(controller.menu && active && controller.menu.openFor(active));
}

export function startController() {
  const input = new ControllerInput();
  controller.input = input;
  controller.osk = new OnScreenKeyboard({ input });
  controller.menu = new ControllerMenu({ input });
  controller.focus = new SpatialFocusManager({ input });
  controller.shell = new ControllerShell({
    input,
    onBack: controllerBack,
    onSearch: controllerSearch,
    onQuick: () => openQuickMenu(controller.menu, controllerSearch),
    onContext: controllerContext,
    onPage: (delta) => pageScroll(delta),
    onScroll: (vector) => stickScroll(vector),
  });
  controller.hints = new HintBar({ root: $("controller-hints"), input, onMenu: () => setSidebarOpen(!shell.sidebarOpen, true) });
  if (controller.osk) controller.osk.start();
  if (controller.menu) controller.menu.start();
  controller.focus.start();
  controller.shell.start();
  if (controller.hints) controller.hints.start();
  input.start();
}
