// The client's root module: the route table (what each address shows and
// which page draws it) and the start-up, which waits for the pairing gate
// and starts the client services in order. The shell's state, router, top
// bar and sidebar, controls and live socket are in shell/.
//
// The route table is exported for tests; the page is only touched inside
// functions, and boot runs only in a browser window.

import { setLocalSearchProvider } from "./data/api.js";
import { entityStore } from "./data/store.js";
import { nudgeScanProgress, renderScanProgressRow, setupScanSnapshot, startScanProgress, subscribeScanProgress } from "./pages/activity/activity.js";
import { renderUnmatched, renderAdminActivity } from "./pages/activity/maintenance.js";
import { renderAsk } from "./pages/ask/ask.js";
import {
  renderBrowseRoute,
  renderDailyMixPage,
  renderFavorites,
  renderListenLater,
  renderPlayHistoryPage,
  renderPlaylist,
  renderPlaylists,
  renderPluginRoute,
  renderRecentType,
} from "./pages/collections/collections.js";
import { renderDiscover } from "./pages/collections/discover.js";
import { defaultTypeFor, renderModeEntity, renderModeGrid, routeTypeMap } from "./pages/generic/generic.js";
import { renderHomeShelves, renderLibraryOverview, renderMusicOverview } from "./pages/home/home-page.js";
import { renderSetupWizard, teardownSetupWizard } from "./pages/library-setup/library-setup.js";
import { renderEntity as renderMusicEntity, renderGenreWall, renderTypeGrid, typeForRoute } from "./pages/music/music.js";
import { renderSettings } from "./pages/settings/settings.js";
import { Player } from "./player/player.js";
import { ProgressReporter } from "./player/progress.js";
import { createTransport } from "./player/transport.js";
import { MUSIC_TYPES } from "./ui/music-types.js";
import { parseAppHash } from "./ui/nav.js";
import { loadActivePlugins } from "./ui/plugins.js";
import { applyMissingFieldsPreference, clear, el, emptyState, humanKind } from "./ui/ui.js";
import { ensureSession } from "./shell/auth.js";
import { renderSectionTabs, renderSidebar, renderTopbar, sectionTabRow, setSidebarOpen, syncSidebarDrawer } from "./shell/chrome.js";
import { onShellKey, setupKeyboardLayer, startController } from "./shell/controls.js";
import { connectSocket, socketSend } from "./shell/live.js";
import { SETTINGS_TABS, filterModes, libraryManagerHash } from "./shell/navigation.js";
import { onStoreChange, pageError, routeOnHistory, shellBlocked, startRouter, stateLoading } from "./shell/router.js";
import { libraryNameOf, readCachedList, refreshLibraries, refreshShellData, storageBanner } from "./shell/shell-data.js";
import {
  KEY_LIBRARIES, KEY_MODES, KEY_PLAYLISTS, KEY_PLAYLIST_SORT, cacheWrite, currentHash, navigateHash, replaceHash, route, shell, storage,
} from "./shell/state.js";
import { installCardTilt } from "./shell/tilt.js";

// --- the route table ---

// The route table: what a hash shows.
export function resolveRoute(hash) {
  const parsed = parseAppHash(hash);
  const pathPart = parsed.path;
  const search = new URLSearchParams(parsed.raw.includes("?") ? parsed.raw.slice(parsed.raw.indexOf("?") + 1) : "");
  const parts = pathPart.split("/").filter(Boolean);
  const root = parts[0] || "";
  const rest = (from) => {
    try {
      return decodeURIComponent(parts.slice(from).join("/"));
    } catch {
      return parts.slice(from).join("/");
    }
  };
  const base = { raw: parsed.raw, path: pathPart, params: search, root: root || "home" };
  switch (root) {
    case "":
    case "home":
      return { ...base, view: "home" };
    case "discover":
      return { ...base, redirect: "#/mode/music/albums" };
    case "discover-legacy":
      return { ...base, view: "discover" };
    case "ask":
      return { ...base, view: "ask" };
    case "plugin":
    case "listen-later":
    case "favorites":
    case "admin":
    case "unmatched":
      return { ...base, view: root };
    case "setup":
      if (search.get("first") === "1") return { ...base, view: "setup" };
      return { ...base, navigate: libraryManagerHash(true, search.get("mode")) };
    case "settings":
      if (parts[1] === "libraries") return { ...base, view: "library-manager" };
      return { ...base, view: "settings", tab: search.get("tab") || "" };
    case "collections":
      return { ...base, redirect: parts.length > 1 ? "#/playlists/" + parts.slice(1).join("/") : "#/playlists" };
    case "playlists":
      return parts.length > 1 ? { ...base, view: "playlist", id: rest(1) } : { ...base, view: "playlists" };
    case "entity":
      if (parts.length > 1) return { ...base, view: "entity", id: rest(1) };
      break;
    case "browse":
      if (parts.length > 2) return { ...base, view: "browse", kind: parts[1], name: rest(2) };
      break;
    case "recent":
      return { ...base, view: "recent", type: rest(1) };
    case "plays":
      return { ...base, view: parts[1] === "most" ? "plays-most" : "plays-recent" };
    case "mix":
      if (parts.length > 1) return { ...base, view: "mix", id: rest(1) };
      break;
    case "mode":
      if (parts.length > 1) {
        return { ...base, view: "mode", modeId: parts[1], section: parts.length > 2 ? "/" + parts.slice(2).join("/") : "" };
      }
      break;
    default:
  }
  return { ...base, redirect: "#/home" };
}

// --- the page of each route ---

// The options of the library manager and first-run setup.
function setupWizardOptions(r, firstRun) {
  return {
    firstRun,
    openEditor: r.params.get("add") === "1",
    preferredModeId: r.params.get("mode") || "",
    getModes: () => shell.modes,
    getLibraries: () => shell.libraries,
    refreshLibraries,
    scan: {
      nudge: nudgeScanProgress,
      snapshot: setupScanSnapshot,
      renderRow: renderScanProgressRow,
      subscribe: subscribeScanProgress,
    },
    onDone: async () => {
      teardownSetupWizard();
      try {
        await refreshLibraries(true);
      } catch {
        /* Home shows what the shell knows */
      }
      navigateHash("#/home");
    },
  };
}

const LAUNCHER_ICONS = {
  music: "🎵",
  movies: "🎬",
  tv: "📺",
  games: "🎮",
  comics: "📚",
  audiobooks: "🎧",
  podcasts: "🎙️",
};

// Home before any library exists: a welcome, one tile per mode and the way
// to add media.
function renderWelcome(mount) {
  mount.appendChild(el("h1", { class: "page-title" }, "Welcome"));
  mount.appendChild(el("p", { class: "welcome-lede" }, "Your graph-native media server is running."));
  mount.appendChild(
    el(
      "div",
      { class: "mode-launcher", "data-focus-container": "mode-launcher", "data-focus-axis": "grid" },
      shell.modes.map((m) =>
        el("a", { class: "mode-launcher-tile", href: "#/mode/" + encodeURIComponent(m.id), "data-focus-item": "" }, [
          el("span", { class: "mode-launcher-icon", "aria-hidden": "true" }, LAUNCHER_ICONS[m.id] || "▦"),
          el("span", { class: "mode-launcher-name" }, m.name || humanKind(m.id)),
        ]),
      ),
    ),
  );
  const empty = emptyState("No libraries yet", "Add your media to build a private library on this server.", "📁");
  empty.appendChild(
    el(
      "button",
      { type: "button", class: "btn primary", onclick: () => navigateHash(libraryManagerHash(true, "")) },
      "Add your media - takes a minute",
    ),
  );
  mount.appendChild(empty);
}

// The entity type record of a mode, or null.
const modeTypeInfo = (mode, type) => ((mode && mode.entityTypes) || []).find((t) => t && t.id === type) || null;

// Keeps the shell's playlist list (with its cache) and redraws the sidebar.
function keepPlaylists(list) {
  shell.playlists = Array.isArray(list) ? list : [];
  shell.playlistsKnown = true;
  cacheWrite(KEY_PLAYLISTS, shell.playlists);
  renderSidebar();
}

// The list pages' context: the shell's modes, and the playlist list the
// shell keeps once a page has the server's answer.
function listContext(ctx) {
  return { ...ctx, modes: shell.modes, defaultTypeFor, rememberPlaylists: keepPlaylists };
}

// The Discover page's context: a playlist it has just made goes first in
// the shell's list.
function discoverContext(ctx) {
  return {
    ...ctx,
    rememberNewPlaylist: (made) =>
      keepPlaylists([made, ...shell.playlists.filter((p) => !p || String(p.id) !== String(made.id))]),
  };
}

function dispatch(r, mount, ctx) {
  switch (r.view) {
    case "home":
      if (!shell.librariesKnown) return shellBlocked(mount);
      if (!shell.libraries.length) return renderWelcome(mount);
      return renderHomeShelves(mount, { ...listContext(ctx), typeInfo: modeTypeInfo, storageBanner: () => storageBanner("") });
    case "setup":
    case "library-manager":
      if (!shell.librariesKnown) {
        shell.routeBlockedByShell = true;
        mount.appendChild(stateLoading("Loading media libraries"));
        return undefined;
      }
      renderSetupWizard(mount, setupWizardOptions(r, r.view === "setup" || r.params.get("first") === "1"));
      return undefined;
    case "mode":
      return renderModePage(r, mount, ctx);
    case "entity":
      return renderEntityPage(r, mount, ctx);
    case "settings":
      shell.settingsTab = r.tab || shell.settingsTab || "general";
      return renderSettings(mount, ctx).then(() => scrollToSettingsTab(mount, r.tab));
    case "unmatched":
      return renderUnmatched(mount, ctx);
    case "ask":
      return renderAsk(mount, ctx);
    case "discover":
      return renderDiscover(mount, discoverContext(ctx));
    case "admin": {
      const page = renderAdminActivity(mount, ctx);
      socketSend({ subscribe: ["activity"] });
      return page;
    }
    case "playlists":
      return renderPlaylists(mount, listContext(ctx));
    case "playlist":
      return renderPlaylist(mount, listContext(ctx), r.id);
    case "listen-later":
      return renderListenLater(mount, listContext(ctx));
    case "favorites":
      return renderFavorites(mount, listContext(ctx));
    case "browse":
      return renderBrowseRoute(mount, listContext(ctx), r.kind, r.name);
    case "recent":
      return renderRecentType(mount, listContext(ctx), r.type);
    case "plays-most":
    case "plays-recent":
      return renderPlayHistoryPage(mount, listContext(ctx), r.view === "plays-most" ? "most" : "recent");
    case "mix":
      return renderDailyMixPage(mount, listContext(ctx), r.id);
    case "plugin":
      return renderPluginRoute(mount, listContext(ctx), "#" + r.path);
    default:
      return undefined;
  }
}

// The settings tab named by the address, scrolled to the top once the
// page is drawn.
function scrollToSettingsTab(mount, id) {
  const tab = id && SETTINGS_TABS.find((t) => t.id === id);
  const target = tab && mount.isConnected ? mount.querySelector(tab.anchor) : null;
  if (target) target.scrollIntoView({ block: "start" });
}

async function renderModePage(r, mount, ctx) {
  const mode = shell.modes.find((m) => m.id === r.modeId);
  if (!mode) {
    if (!shell.modesKnown) return shellBlocked(mount);
    if (r.modeId !== "music") {
      mount.appendChild(emptyState(`${humanKind(r.modeId)} mode`, "This mode isn't installed on the server.", "🚧"));
      return undefined;
    }
  }
  const m = mode || { id: "music", name: "Music", nav: [] };
  mount.appendChild(sectionTabRow(m));
  const body = el("div", { class: "page-body" });
  mount.appendChild(body);
  const section = r.section;
  if (section === "/settings") {
    navigateHash(libraryManagerHash(false, m.id));
    return undefined;
  }
  // The overviews are Home's shelves of one mode, with its storage banner.
  const overviewContext = () => ({ ...listContext(ctx), typeInfo: modeTypeInfo, storageBanner: () => storageBanner(m.id) });
  if (m.id === "music") {
    if (!section) return renderMusicOverview(body, overviewContext());
    if (section === "/genres") return renderGenreWall(body, ctx);
    if (section === "/visualizers") {
      body.appendChild(emptyState("Visualizers", "Start a track and hit ◉ Visualizer in the transport bar for the full-screen bloom.", "◉"));
      return undefined;
    }
    const type = section === "/recent" ? "music.album" : typeForRoute(section);
    if (!type) {
      body.appendChild(emptyState("Nothing here yet", "This section has no content."));
      return undefined;
    }
    const info = MUSIC_TYPES.find((t) => t.type === type);
    await renderTypeGrid(body, ctx, type, info);
    const banner = storageBanner("music");
    if (banner && body.isConnected) body.appendChild(banner);
    return undefined;
  }
  if (!section && (m.id === "movies" || m.id === "tv")) return renderLibraryOverview(body, overviewContext(), m.id);
  const type = routeTypeMap(m)[section] || (section ? null : defaultTypeFor(m)) || defaultTypeFor(m);
  if (!type) {
    body.appendChild(emptyState("Nothing here yet", "This section has no content."));
    return undefined;
  }
  await renderModeGrid(body, ctx, m, type);
  const banner = storageBanner(m.id);
  if (banner && body.isConnected) body.appendChild(banner);
  return undefined;
}

async function renderEntityPage(r, mount, ctx) {
  const id = r.id;
  let modeId = shell.entityModeCache.get(id);
  if (!modeId && entityStore.hasIndex() && entityStore.get(id)) {
    const e = entityStore.get(id);
    modeId = e.modeId || String(e.type || "").split(".")[0] || "music";
  }
  if (!modeId) {
    mount.appendChild(stateLoading("Loading"));
    try {
      const detail = await entityStore.detail(id);
      modeId = (detail && detail.entity && String(detail.entity.type || "").split(".")[0]) || "music";
    } catch (err) {
      if (mount.isConnected) {
        clear(mount);
        mount.appendChild(pageError(err));
      }
      return;
    }
    if (!mount.isConnected) return;
    clear(mount);
  }
  shell.entityModeCache.set(id, modeId);
  shell.activeMode = modeId;
  renderSidebar();
  renderSectionTabs();
  if (modeId === "music") return renderMusicEntity(mount, ctx, id, r.params);
  if (shell.modes.some((m) => m.id === modeId)) return renderModeEntity(mount, ctx, shell.modes.find((m) => m.id === modeId), id, r.params);
  if (!shell.modesKnown) return shellBlocked(mount);
  return renderMusicEntity(mount, ctx, id, r.params);
}

// --- start-up ---

// The player and its progress reporter, made before the transport so the
// reporter hears a track's end before the queue advances.
function playerServices() {
  const player = new Player();
  return { player, progress: new ProgressReporter(player) };
}

async function start() {
  startRouter({ resolve: resolveRoute, dispatch });
  applyMissingFieldsPreference();
  installCardTilt();
  // The first plug-in load ends before any page is drawn, so its event
  // redraws nothing.
  try {
    await loadActivePlugins();
  } catch (err) {
    console.warn("plugins unavailable", err);
  }
  shell.transport = createTransport({ navigate: navigateHash, ...playerServices() });
  setupKeyboardLayer();

  const s = storage();
  if (s) {
    try {
      shell.playlistSort = s.getItem(KEY_PLAYLIST_SORT) === "recent" ? "recent" : "name";
    } catch {
      shell.playlistSort = "name";
    }
    const modes = readCachedList(s, KEY_MODES);
    if (modes) {
      shell.modes = filterModes(modes);
      shell.modesKnown = true;
    }
    const libraries = readCachedList(s, KEY_LIBRARIES);
    if (libraries) {
      shell.libraries = libraries;
      shell.librariesKnown = true;
    }
    const playlists = readCachedList(s, KEY_PLAYLISTS);
    if (playlists) {
      shell.playlists = playlists;
      shell.playlistsKnown = true;
      entityStore.rememberPlaylists(playlists, { silent: true });
    }
  }

  entityStore.subscribe(onStoreChange);
  setLocalSearchProvider(async (q, limit) => {
    if (!entityStore.hasSnapshot()) await entityStore.ready({ timeout: 1500 });
    return entityStore.hasSnapshot() ? entityStore.search(q, { limit }) : [];
  });

  renderTopbar();
  startScanProgress({ go: navigateHash, libraryName: libraryNameOf });
  renderSidebar();
  connectSocket();

  globalThis.addEventListener("hashchange", routeOnHistory);
  globalThis.addEventListener("popstate", routeOnHistory);
  globalThis.addEventListener("resize", () => syncSidebarDrawer());
  globalThis.addEventListener("quorvex:pluginschanged", () => {
    renderSidebar();
    refreshShellData({ autoRetry: false });
    // A plug-in page is drawn from the new registry; Home follows the
    // plug-in set in its own slot.
    if (currentHash().startsWith("#/plugin/")) route();
  });
  globalThis.document.addEventListener("click", () => {
    if (shell.sortMenuOpen) {
      shell.sortMenuOpen = false;
      renderSidebar();
    }
  });
  globalThis.addEventListener(
    "keydown",
    (ev) => {
      if (ev.key === "Escape" && shell.sortMenuOpen) {
        ev.preventDefault();
        ev.stopImmediatePropagation();
        shell.sortMenuOpen = false;
        renderSidebar();
      }
    },
    true,
  );
  startController();
  globalThis.addEventListener("keydown", onShellKey);
  const scrim = el("button", { type: "button", id: "sidebar-scrim", "aria-label": "Close navigation", tabindex: "-1", onclick: () => setSidebarOpen(false) });
  globalThis.document.body.appendChild(scrim);

  if (!currentHash()) replaceHash("#/home");
  route();
  refreshShellData({ autoRetry: true });
}

export function boot() {
  ensureSession(start);
}

if (typeof window !== "undefined" && typeof document !== "undefined") boot();
