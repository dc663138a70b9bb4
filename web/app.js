// The client's root module: waits for the pairing gate, starts the client
// services in order, keeps the shell data (modes, libraries, playlists)
// with a storage cache, routes every hash address to its page, draws the
// top bar and sidebar, keeps its own back stack, listens to the live socket
// and shows the shared loading, empty and error states.
//
// The pure parts (route table, back stack, delays, error classes, sidebar
// and tab lists, agent commands) are exported for tests; the page is only
// touched inside functions, and boot runs only in a browser window.

import {
  applyQueueFrame,
  applyScanProgressFrame,
  nudgeScanProgress,
  refreshScanPanel,
  renderScanProgressRow,
  scanIndicatorButton,
  setupScanSnapshot,
  startScanProgress,
  subscribeScanProgress,
} from "./pages/activity/activity.js";
import { api, setLocalSearchProvider, webSocketURL } from "./data/api.js";
import { createCommandPalette, createShortcutRegistry } from "./shell/cmdk.js";
import { toggleFavorite } from "./ui/favorites.js";
import { addToListenLater } from "./ui/listenlater.js";
import { ensureSession } from "./shell/auth.js";
import { renderHomeShelves, renderLibraryOverview, renderMusicOverview } from "./pages/home/home-page.js";
import { renderSetupWizard, shouldShowSetupWizard, teardownSetupWizard } from "./pages/library-setup/library-setup.js";
import { renderEntity as renderMusicEntity, renderGenreWall, renderTypeGrid, typeForRoute } from "./pages/music/music.js";
import { MUSIC_TYPES } from "./ui/music-types.js";
import {
  defaultTypeFor,
  renderModeEntity,
  renderModeGrid,
  routeTypeMap,
} from "./pages/generic/generic.js";
import { normalizeAppHash, parseAppHash, pushAppHash } from "./ui/nav.js";
import { addToPlaylistFlow, createPlaylistFlow } from "./ui/playlists.js";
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
import {
  adminActivityFrame, adminActivityOpen, reloadAdminActivity, renderAdminActivity, renderUnmatched, stopAdminActivity,
} from "./pages/activity/maintenance.js";
import { loadActivePlugins, pluginNavItems } from "./ui/plugins.js";
import { Search } from "./shell/search.js";
import { renderSettings } from "./pages/settings/settings.js";
import { entityStore } from "./data/store.js";
import { Player, isVideoTrack } from "./player/player.js";
import { ProgressReporter } from "./player/progress.js";
import { createTransport } from "./player/transport.js";
import {
  CLEARS_MODE, DRILL_TITLES, NavStack, SETTINGS_TABS, TOP_LEVEL, filterModes, headingText, isHiddenSection, libraryManagerHash, railKey,
  sectionTabsFor, sidebarPlaylists,
} from "./shell/navigation.js";
import { catalogueFollowing, handlePlaybackCommand, reconnectDelay } from "./shell/live.js";
import { isTransientError, readCachedList, retryDelay, storageBannerText } from "./shell/shell-data.js";
import {
  playableFromRecord, quickMenuEntries, shellPaletteActions, shellShortcutDefs, shortcutForEvent, shortcutHelpDialog,
} from "./shell/shortcuts.js";
import { installCardTilt } from "./shell/tilt.js";
import { ControllerInput } from "./controller/input.js";
import { SpatialFocusManager } from "./controller/focus.js";
import { HintBar } from "./controller/hints.js";
import { ControllerMenu } from "./controller/menu.js";
import { OnScreenKeyboard } from "./controller/osk.js";
import { ControllerShell, closeOpenActionMenu, closeOpenOverlay, pageScroll, shouldBlurBeforeBack, stickScroll } from "./controller/shell.js";
import {
  applyMissingFieldsPreference,
  breadcrumbs,
  clear,
  el,
  emptyState,
  entityDisplayName,
  errorState,
  humanKind,
  loading,
  toast,
} from "./ui/ui.js";

// --- constants ---

export const REBUILD_DELAY_MS = 1200;

const KEY_MODES = "quorvex.shell.modes";
const KEY_LIBRARIES = "quorvex.shell.libraries";
const KEY_PLAYLISTS = "quorvex.shell.playlists";
const KEY_PLAYLIST_SORT = "quorvex.shell.playlistSort";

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

// --- the shell (browser only) ---

const shell = {
  modes: [],
  libraries: [],
  playlists: [],
  activeMode: null,
  entityModeCache: new Map(),
  modesKnown: false,
  librariesKnown: false,
  playlistsKnown: false,
  playlistSort: "name",
  shellError: null,
  shellRetryAttempt: 0,
  shellRetryTimer: null,
  routeBlockedByShell: false,
  contentRetryHash: "",
  contentRetryAttempt: 0,
  contentRetryToken: 0,
  contentRetryTimer: null,
  navStack: new NavStack(),
  sidebarOpen: false,
  settingsTab: "general",
  unreachableToasted: new Set(),
};

let routeUpdater = null;
let catalogueFollower = null;
// The page's taker of the shell's new lists (Home): it draws again only
// what they change, and answers false when it cannot take them in place.
let shellFollower = null;
let transport = null;
let rebuildTimer = null;
let lastProgressToast = 0;
let socket = null;
let socketAttempts = 0;
// Whether a socket has opened before: a later open is a reconnection.
let socketOpened = false;
let titleObserver = null;
let currentRoute = null;
let shortcuts = null;
let palette = null;
let searchWidget = null;
let helpOverlay = null;

const $ = (id) => globalThis.document.getElementById(id);
const storage = () => {
  try {
    return globalThis.localStorage;
  } catch {
    return null;
  }
};
function cacheWrite(key, value) {
  try {
    storage().setItem(key, JSON.stringify(value));
  } catch {
    /* storage unavailable */
  }
}
const currentHash = () => globalThis.location.hash || "";

export function navigateHash(hash) {
  const next = normalizeAppHash(hash);
  if (next === currentHash()) {
    route();
    return;
  }
  pushAppHash(next);
  route();
}

function replaceHash(hash) {
  try {
    globalThis.history.replaceState(globalThis.history.state, "", hash);
  } catch {
    globalThis.location.replace(hash);
  }
}

export function goBack() {
  const current = currentRoute ? currentRoute.raw : parseAppHash(currentHash()).raw;
  const target = shell.navStack.back(current);
  navigateHash(target ? "#" + target : "#/home");
}

export function goHome() {
  navigateHash("#/home");
}

// --- states ---

function stateLoading(label = "Loading") {
  return loading(label);
}

function contextualEmpty(title, body, icon) {
  const node = emptyState(title, body, icon);
  const mode = shell.modes.find((m) => m.id === shell.activeMode);
  if (
    mode &&
    shell.librariesKnown &&
    !shell.libraries.some((l) => l.modeId === mode.id || l.type === mode.id) &&
    /^no /i.test(String(title || "")) &&
    /library/i.test(String(body || ""))
  ) {
    node.appendChild(
      el(
        "button",
        { type: "button", class: "btn primary", onclick: () => navigateHash(libraryManagerHash(true, mode.id)) },
        `Add your ${mode.name || mode.id} - takes a minute`,
      ),
    );
  }
  return node;
}

function cancelContentRetry() {
  if (shell.contentRetryTimer) clearTimeout(shell.contentRetryTimer);
  shell.contentRetryTimer = null;
  shell.contentRetryToken++;
}

function pageError(err) {
  const transient = isTransientError(err);
  const node = errorState(err, {
    title: transient ? "Can't reach the server" : "Something went wrong",
    body: transient ? "Can't reach the server — retrying…" : (err && err.message) || String(err || ""),
    actions: [
      {
        label: "Retry",
        primary: true,
        onclick: () => {
          cancelContentRetry();
          route();
        },
      },
      { label: "Back", onclick: goBack },
      { label: "Home", onclick: goHome },
    ],
  });
  if (transient) {
    cancelContentRetry();
    const token = shell.contentRetryToken;
    const delay = retryDelay(shell.contentRetryAttempt++);
    shell.contentRetryTimer = setTimeout(() => {
      if (token !== shell.contentRetryToken || !node.isConnected) return;
      route();
    }, delay);
  }
  return node;
}

function shellBlocked(mount) {
  shell.routeBlockedByShell = true;
  clear(mount);
  if (!shell.shellError) {
    mount.appendChild(stateLoading("Loading"));
    return;
  }
  mount.appendChild(
    errorState(shell.shellError, {
      actions: [{ label: "Retry", primary: true, onclick: () => refreshShellData({ autoRetry: true }) }],
    }),
  );
}

// --- storage reachability ---

function noteReachability(libraries) {
  for (const lib of libraries || []) {
    if (!lib || !lib.id) continue;
    if (lib.reachable === false) {
      if (!shell.unreachableToasted.has(lib.id)) {
        shell.unreachableToasted.add(lib.id);
        toast(`Can't reach ${lib.name || "library"} storage — is the folder/share available?`);
      }
    } else {
      shell.unreachableToasted.delete(lib.id);
    }
  }
}

function storageBanner(modeId) {
  const down = shell.libraries.filter((l) => l && l.reachable === false && (!modeId || l.modeId === modeId || l.type === modeId));
  if (!down.length) return null;
  const retry = el("button", { type: "button", class: "btn" }, "Retry");
  retry.onclick = async () => {
    retry.disabled = true;
    try {
      await refreshLibraries(true);
      route();
    } catch (err) {
      toast((err && err.message) || String(err));
      retry.disabled = false;
    }
  };
  return el("div", { class: "storage-banner", role: "alert" }, [el("span", null, storageBannerText(down)), retry]);
}

// --- shell data ---

export async function refreshLibraries(force) {
  const list = await api.libraries(force ? { refresh: true } : {});
  shell.libraries = Array.isArray(list) ? list : [];
  shell.librariesKnown = true;
  cacheWrite(KEY_LIBRARIES, shell.libraries);
  noteReachability(shell.libraries);
  renderSidebar();
  refreshScanPanel();
  return shell.libraries;
}

// A library's name for the activity panel, or "" when it is not known.
function libraryNameOf(id) {
  const lib = shell.libraries.find((l) => l && l.id === id);
  return (lib && lib.name) || "";
}

export async function refreshShellData({ autoRetry } = {}) {
  if (shell.shellRetryTimer) clearTimeout(shell.shellRetryTimer);
  shell.shellRetryTimer = null;
  const before = JSON.stringify([shell.modes, shell.libraries, shell.playlists]);
  const unblock = () => {
    if (shell.routeBlockedByShell) {
      shell.routeBlockedByShell = false;
      route();
    }
  };
  const modes = api.modes().then((list) => {
    shell.modes = filterModes(list);
    shell.modesKnown = true;
    cacheWrite(KEY_MODES, shell.modes);
    renderSidebar();
    renderSectionTabs();
    unblock();
  });
  const libraries = api.libraries().then((list) => {
    shell.libraries = Array.isArray(list) ? list : [];
    shell.librariesKnown = true;
    cacheWrite(KEY_LIBRARIES, shell.libraries);
    noteReachability(shell.libraries);
    renderSidebar();
  });
  const playlists = api.playlists().then((list) => {
    shell.playlists = Array.isArray(list) ? list : [];
    shell.playlistsKnown = true;
    entityStore.rememberPlaylists(shell.playlists, { silent: true });
    cacheWrite(KEY_PLAYLISTS, shell.playlists);
  });
  const [m, l, p] = await Promise.allSettled([modes, libraries, playlists]);
  if (p.status === "rejected") shell.playlistsKnown = false;
  const failure = m.status === "rejected" ? m.reason : l.status === "rejected" ? l.reason : null;
  shell.shellError = failure;
  if (!failure) shell.shellRetryAttempt = 0;
  renderSidebar();
  refreshScanPanel();
  const onSetupRoute = !!currentRoute && (currentRoute.path === "/setup" || currentRoute.view === "library-manager");
  if (!failure && shell.librariesKnown && shouldShowSetupWizard(shell.libraries) && !onSetupRoute) {
    navigateHash("#/setup?first=1");
    return true;
  }
  const changed = JSON.stringify([shell.modes, shell.libraries, shell.playlists]) !== before;
  if (shell.routeBlockedByShell || (changed && currentRoute && currentRoute.view === "home" && !homeTakesShell())) {
    shell.routeBlockedByShell = false;
    route();
  }
  if (failure && autoRetry) {
    const delay = retryDelay(shell.shellRetryAttempt++);
    shell.shellRetryTimer = setTimeout(() => refreshShellData({ autoRetry: true }), delay);
  }
  return !failure;
}

// Whether the page on screen takes the shell's lists in place: Home's
// shelves plan their slots again for the new modes and banner, drawing
// only the slots those change. Home without libraries is the launcher: the
// router draws it.
function homeTakesShell() {
  if (!shellFollower || !shell.libraries.length) return false;
  try {
    return !!shellFollower({ modes: shell.modes });
  } catch (err) {
    console.warn("[orvane] the page could not take the shell's lists in place:", err);
    return false;
  }
}

// --- top bar and sidebar ---

let topbarBack = null;
let topbarBackLabel = null;
let topbarToggle = null;

function renderTopbar() {
  const bar = $("topbar");
  if (!bar) return;
  clear(bar);
  topbarToggle = el(
    "button",
    { type: "button", class: "topbar-btn sidebar-toggle", title: "Menu", "aria-label": "Open navigation", "aria-expanded": "false" },
    "☰",
  );
  topbarToggle.onclick = () => setSidebarOpen(!shell.sidebarOpen, true);
  topbarBackLabel = el("span", { class: "back-label" });
  topbarBack = el("button", { type: "button", class: "topbar-btn back-btn", title: "Back", "aria-label": "Back", onclick: goBack }, [
    "‹",
    topbarBackLabel,
  ]);
  const apple = /Mac|iPhone|iPad/.test(String((globalThis.navigator && globalThis.navigator.platform) || ""));
  const pill = el(
    "button",
    {
      type: "button",
      class: "search-pill",
      // Named by its text ("Quick search…"): a label without the shown
      // text would hide from speech input what the pill shows.
      title: "Quick search",
      "data-focus-key": "topbar-search",
      "aria-keyshortcuts": apple ? "Meta+K" : "Control+K",
      onclick: () => (palette ? palette.open("") : searchWidget && searchWidget.focus({ controller: true })),
    },
    [el("span", { "aria-hidden": "true" }, "⌕"), el("span", { class: "pill-text" }, "Quick search…"), el("kbd", { "aria-hidden": "true" }, apple ? "⌘K" : "Ctrl+K")],
  );
  const searchSlot = searchWidget ? searchWidget.el : null;
  const tabs = el("nav", {
    id: "section-tabs",
    role: "tablist",
    "aria-label": "Libraries",
    "data-focus-container": "section-tabs",
    "data-focus-orientation": "horizontal",
  });
  bar.appendChild(el("div", { class: "topbar-primary console-single" }, [topbarToggle, topbarBack, tabs, pill, searchSlot, scanIndicatorButton()]));
}

const CROWDED_TABS = 6;

function renderSectionTabs() {
  const tabs = $("section-tabs");
  if (!tabs || !currentRoute) return;
  clear(tabs);
  const list = sectionTabsFor(currentRoute, shell.modes, shell.activeMode, shell.settingsTab);
  tabs.classList.toggle("empty", list.length === 0);
  // More tabs than the top bar's line holds (the settings row): they take
  // a line of their own.
  tabs.classList.toggle("crowded", list.length > CROWDED_TABS);
  for (const t of list) {
    const b = el(
      "button",
      {
        type: "button",
        role: "tab",
        class: "section-tab" + (t.active ? " active" : ""),
        "aria-selected": t.active ? "true" : "false",
        "aria-current": t.active ? "page" : null,
        "data-focus-key": t.anchor || t.hash,
      },
      t.label,
    );
    b.onclick = () => {
      if (t.anchor) {
        const target = globalThis.document.querySelector(t.anchor);
        shell.settingsTab = t.id;
        if (target) {
          target.scrollIntoView({ block: "start" });
          const focusable = target.querySelector("button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex='0']");
          if (focusable) focusable.focus();
        }
        renderSectionTabs();
        return;
      }
      navigateHash(t.hash);
    };
    tabs.appendChild(b);
  }
}

// The back button shows the drill page's title beside its arrow; its name
// is "Back" followed by that title, so that the shown text is part of it.
function setBackLabel(text) {
  topbarBackLabel.textContent = text;
  topbarBack.setAttribute("aria-label", text ? "Back " + text : "Back");
}

function updateDrillTitle(route) {
  if (titleObserver) {
    titleObserver.disconnect();
    titleObserver = null;
  }
  if (!topbarBack) return;
  const drill = !TOP_LEVEL.has(route.root);
  topbarBack.classList.toggle("with-label", drill);
  const tabs = $("section-tabs");
  if (tabs) tabs.classList.toggle("drill-hidden", drill);
  setBackLabel("");
  if (!drill) return;
  const fallback = DRILL_TITLES[route.root] || "";
  const content = $("content");
  const find = () => {
    const h = content && content.querySelector(".page-title, h1");
    const text = h ? headingText(h) : "";
    setBackLabel(text || fallback);
    return !!text;
  };
  if (find() || typeof globalThis.MutationObserver !== "function" || !content) return;
  titleObserver = new globalThis.MutationObserver(() => {
    if (find() && titleObserver) {
      titleObserver.disconnect();
      titleObserver = null;
    }
  });
  titleObserver.observe(content, { childList: true, subtree: true, characterData: true });
}

const narrow = () => !!(globalThis.matchMedia && globalThis.matchMedia("(max-width: 720px)").matches);

function setSidebarOpen(open, withFocus) {
  shell.sidebarOpen = !!open;
  const body = globalThis.document.body;
  body.classList.toggle("sidebar-open", shell.sidebarOpen);
  if (topbarToggle) {
    const label = shell.sidebarOpen ? "Close navigation" : "Open navigation";
    topbarToggle.setAttribute("aria-expanded", shell.sidebarOpen ? "true" : "false");
    topbarToggle.setAttribute("aria-label", label);
    topbarToggle.title = shell.sidebarOpen ? "Close navigation" : "Menu";
  }
  syncSidebarDrawer();
  if (shell.sidebarOpen && withFocus) {
    setTimeout(() => {
      const first = $("sidebar") && $("sidebar").querySelector(".nav-item, .nav-head-title");
      if (first) first.focus();
    }, 0);
  }
}

function syncSidebarDrawer() {
  const side = $("sidebar");
  if (!side) return;
  const hidden = narrow() && !shell.sidebarOpen;
  if (hidden) {
    side.setAttribute("aria-hidden", "true");
    side.inert = true;
    for (const node of side.querySelectorAll("button, a, input, [tabindex]")) {
      if (!node.hasAttribute("data-sidebar-tabindex")) {
        node.setAttribute("data-sidebar-tabindex", node.getAttribute("tabindex") ?? "");
      }
      node.setAttribute("tabindex", "-1");
    }
  } else {
    side.removeAttribute("aria-hidden");
    side.inert = false;
    for (const node of side.querySelectorAll("[data-sidebar-tabindex]")) {
      const old = node.getAttribute("data-sidebar-tabindex");
      if (old) node.setAttribute("tabindex", old);
      else node.removeAttribute("tabindex");
      node.removeAttribute("data-sidebar-tabindex");
    }
  }
}

function navItem(label, icon, action, active) {
  return el(
    "button",
    {
      type: "button",
      class: "nav-item" + (active ? " active" : ""),
      "aria-label": label,
      "aria-current": active ? "page" : null,
      "data-focus-key": railKey(label),
      onclick: () => {
        setSidebarOpen(false);
        action();
      },
    },
    [el("span", { class: "nav-icon", "aria-hidden": "true" }, icon), el("span", { class: "nav-label" }, label)],
  );
}

let sortMenuOpen = false;

function renderSidebar() {
  const side = $("sidebar");
  if (!side) return;
  clear(side);
  side.setAttribute("role", "navigation");
  side.setAttribute("aria-label", "Primary navigation");
  side.setAttribute("data-focus-container", "primary-rail");
  side.setAttribute("data-focus-orientation", "vertical");
  const hash = currentHash();
  const at = (prefix) => hash === prefix || hash.startsWith(prefix + "/") || hash.startsWith(prefix + "?");
  const sortButton = el(
    "button",
    { type: "button", class: "nav-head-btn", "aria-label": "Sort playlists", "aria-haspopup": "menu", "aria-expanded": sortMenuOpen ? "true" : "false" },
    "...",
  );
  sortButton.onclick = (ev) => {
    ev.stopPropagation();
    sortMenuOpen = !sortMenuOpen;
    renderSidebar();
  };
  const choose = (value) => {
    shell.playlistSort = value;
    try {
      storage().setItem(KEY_PLAYLIST_SORT, value);
    } catch {
      /* storage unavailable */
    }
    sortMenuOpen = false;
    renderSidebar();
  };
  const sortMenu = sortMenuOpen
    ? el("div", { class: "sort-menu", role: "menu" }, [
        el("div", { class: "sort-menu-title" }, "Sort by"),
        el("button", { type: "button", role: "menuitemradio", "aria-checked": shell.playlistSort !== "recent" ? "true" : "false", onclick: () => choose("name") }, "Name"),
        el("button", { type: "button", role: "menuitemradio", "aria-checked": shell.playlistSort === "recent" ? "true" : "false", onclick: () => choose("recent") }, "Recently added"),
      ])
    : null;
  const playlists = sidebarPlaylists(entityStore.playlistsSnapshot(shell.playlists), shell.playlistSort).map((p) =>
    navItem(p.name || "Untitled", "♪", () => navigateHash("#/playlists/" + encodeURIComponent(p.id)), hash === "#/playlists/" + encodeURIComponent(p.id)),
  );
  const plugins = (pluginNavItems() || [])
    .filter((i) => i && i.label && i.route)
    .map((i) => navItem(i.label, i.icon || "◈", () => navigateHash(normalizeAppHash(i.route)), hash === normalizeAppHash(i.route)));
  const create = async () => {
    try {
      const made = await createPlaylistFlow();
      if (!made) return;
      try {
        shell.playlists = await api.playlists();
      } catch {
        shell.playlists = [made, ...shell.playlists];
      }
      cacheWrite(KEY_PLAYLISTS, shell.playlists);
      entityStore.rememberPlaylists(shell.playlists, { silent: true });
      renderSidebar();
      toast("Playlist created");
      navigateHash("#/playlists/" + encodeURIComponent(made.id));
    } catch (err) {
      toast("Couldn't create playlist: " + ((err && err.message) || String(err)));
    }
  };
  side.appendChild(
    el("div", { class: "sidebar-inner" }, [
      el("div", { class: "brand" }, [
        el("div", { class: "brand-logo", "aria-hidden": "true" }),
        el("div", { class: "brand-text" }, [el("div", { class: "brand-name" }, "Orvane"), el("div", { class: "brand-line" }, "graph-native library")]),
      ]),
      el("div", { class: "nav-group-label" }, "Library"),
      navItem("Playlists", "♫", () => navigateHash("#/playlists"), at("#/playlists")),
      navItem("Favorites", "♡", () => navigateHash("#/favorites"), at("#/favorites")),
      navItem("Listen Later", "◴", () => navigateHash("#/listen-later"), at("#/listen-later")),
      el("div", { class: "nav-head" }, [
        el("button", { type: "button", class: "nav-head-title", title: "Open playlists", onclick: () => navigateHash("#/playlists") }, "Playlists"),
        el("button", { type: "button", class: "nav-head-btn", "aria-label": "Create playlist", onclick: create }, "+"),
        sortButton,
        sortMenu,
      ]),
      ...playlists,
      ...plugins,
      el("div", { class: "nav-spacer" }),
      navItem("Add Media", "➕", () => navigateHash(libraryManagerHash(true, "")), false),
      navItem("Settings", "⚙️", () => navigateHash("#/settings"), at("#/settings")),
    ]),
  );
  syncSidebarDrawer();
}

// --- the router ---

function makeContext() {
  const call = (name) => (...args) => transport && transport[name](...args);
  return {
    setRouteUpdater: (fn) => {
      routeUpdater = typeof fn === "function" ? fn : null;
    },
    followCatalogue: (fn) => {
      catalogueFollower = typeof fn === "function" ? fn : null;
    },
    followShell: (fn) => {
      shellFollower = typeof fn === "function" ? fn : null;
    },
    go: navigateHash,
    breadcrumbs,
    loading: stateLoading,
    emptyState: contextualEmpty,
    errorState: pageError,
    playTrack: call("playTrack"),
    playQueue: call("playQueue"),
    addToQueue: call("addToQueue"),
    addNext: (tracks, opts) => transport && transport.addToQueue(tracks, { ...(opts || {}), next: true }),
    startRadio: call("startRadio"),
    togglePlayPause: call("togglePlayPause"),
    controllerInput: controller.input,
  };
}

// Whether the router has put a page into #content yet.
let contentShown = false;

// The hash the router last ran for: a hash change fires both "hashchange"
// and "popstate", and the page is rendered once.
let routedHash = null;
const routeOnHistory = () => {
  if (currentHash() !== routedHash) route();
};

export function route() {
  // A rebuild scheduled for the page being left must not rebuild the next
  // one: this render supersedes it.
  if (rebuildTimer) clearTimeout(rebuildTimer);
  rebuildTimer = null;
  routedHash = currentHash();
  if (adminActivityOpen()) socketSend({ unsubscribe: ["activity"] });
  stopAdminActivity();
  routeUpdater = null;
  catalogueFollower = null;
  shellFollower = null;
  const r = resolveRoute(currentHash());
  if (r.redirect) {
    replaceHash(r.redirect);
    route();
    return;
  }
  if (r.navigate) {
    navigateHash(r.navigate);
    return;
  }
  currentRoute = r;
  shell.navStack.push(r.raw);
  setSidebarOpen(false);
  if (shell.contentRetryHash !== r.raw) {
    shell.contentRetryHash = r.raw;
    shell.contentRetryAttempt = 0;
  }
  cancelContentRetry();
  shell.routeBlockedByShell = false;
  teardownSetupWizard();
  const body = globalThis.document.body;
  body.classList.toggle("setup-wizard-active", r.view === "setup");

  const content = $("content");
  if (!content) return;
  const mount = el("div", { class: "page" });
  clear(content);
  content.appendChild(mount);
  // Every page but the first starts at the top; nothing has scrolled the
  // first yet, and a reset lays out the whole document there and then.
  if (contentShown) content.scrollTop = 0;
  contentShown = true;

  if (CLEARS_MODE.has(r.root)) shell.activeMode = null;
  else if (r.root === "mode") shell.activeMode = r.modeId;
  renderSidebar();
  renderSectionTabs();
  updateDrillTitle(r);

  const ctx = makeContext();
  Promise.resolve()
    .then(() => dispatch(r, mount, ctx))
    .catch((err) => {
      console.error("view failed", err);
      if (mount.isConnected) {
        clear(mount);
        mount.appendChild(pageError(err));
      }
    })
    .then(() => {
      if (!mount.isConnected) return;
      const first = [".entity-actions", ".console-home .rail-scroller", ".grid", ".rail-scroller"]
        .map((s) => mount.querySelector(s))
        .find(Boolean);
      if (first) first.setAttribute("data-focus-default", "");
      const active = globalThis.document.activeElement;
      const keepsFocus = "#pair-gate, .search-widget, .cmdk-overlay, .shortcut-help-overlay, .scan-panel-overlay, .controller-prompt-overlay, .library-editor-overlay, .confirm-backdrop";
      if (active && active !== body && typeof active.blur === "function" && !active.closest(keepsFocus)) active.blur();
      const kept = globalThis.document.activeElement;
      // The focus layer's work (the page's boxes, the roving marks) waits
      // until the page has been drawn.
      if (controller.focus && !(kept && kept !== body && kept.closest(keepsFocus))) controller.focus.primeInitialSelection({ afterPaint: true });
    });
}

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

// The list pages' context: the shell's modes, and the playlist list the
// shell keeps (with its cache) once a page has the server's answer.
function listContext(ctx) {
  return {
    ...ctx,
    modes: shell.modes,
    defaultTypeFor,
    rememberPlaylists: (list) => {
      shell.playlists = Array.isArray(list) ? list : [];
      shell.playlistsKnown = true;
      cacheWrite(KEY_PLAYLISTS, shell.playlists);
      renderSidebar();
    },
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

function sectionTabRow(mode) {
  const row = el("div", {
    class: "page-tabs",
    role: "tablist",
    "aria-label": `${mode.name || mode.id} sections`,
    "data-focus-container": "page-tabs",
    "data-focus-orientation": "horizontal",
  });
  const current = currentRoute ? currentRoute.section : "";
  const entries = [{ label: "Overview", route: "" }, ...(mode.nav || []).filter((n) => !isHiddenSection(n.label, mode.id))];
  for (const n of entries) {
    const active = (n.route || "") === current;
    row.appendChild(
      el(
        "button",
        {
          type: "button",
          role: "tab",
          class: "page-tab" + (active ? " active" : ""),
          "aria-selected": active ? "true" : "false",
          onclick: () => navigateHash("#/mode/" + mode.id + (n.route || "")),
        },
        n.label,
      ),
    );
  }
  return row;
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

// --- store changes and rebuilds ---

function scheduleRebuild(delay) {
  if (rebuildTimer) clearTimeout(rebuildTimer);
  const content = $("content");
  const hash = currentHash();
  const offset = content ? content.scrollTop : 0;
  rebuildTimer = setTimeout(() => {
    rebuildTimer = null;
    route();
    if (currentHash() !== hash || offset <= 0 || !content) return;
    let checks = 0;
    const restore = () => {
      checks++;
      if (content.scrollHeight >= offset + content.clientHeight || checks >= 25) {
        content.scrollTop = offset;
        return;
      }
      setTimeout(restore, 60);
    };
    restore();
  }, delay);
}

function onStoreChange({ reason }) {
  const r = String(reason || "");
  const view = currentRoute ? currentRoute.view : "";
  if (r.startsWith("playlist") || r.startsWith("listen-later")) renderSidebar();
  const absorbed = () => {
    try {
      return !!(routeUpdater && routeUpdater(r));
    } catch (err) {
      console.warn("[orvane] the page could not take the change in place:", err);
      return false;
    }
  };
  if (r.startsWith("progress")) {
    if (r === "progress-rollback" && Date.now() - lastProgressToast > 30000) {
      lastProgressToast = Date.now();
      toast("Could not save playback progress");
    }
    if (!absorbed() && view === "home") scheduleRebuild(0);
    return;
  }
  if (r.startsWith("favorite") || r === "favorites" || r.startsWith("playlist") || r.startsWith("listen-later")) {
    if (["home", "playlists", "listen-later", "favorites"].includes(view)) scheduleRebuild(0);
    return;
  }
  if (absorbed()) return;
  if (["mode", "browse", "entity"].includes(view)) scheduleRebuild(REBUILD_DELAY_MS);
}

// --- live socket ---

function connectSocket() {
  if (socket) return;
  let ws;
  try {
    ws = new globalThis.WebSocket(webSocketURL("/ws"));
  } catch {
    return;
  }
  socket = ws;
  ws.onopen = () => {
    socketAttempts = 0;
    const topics = ["nowplaying", "scan", "queue", "import_queue", "status", "catalog"];
    // The sessions' frames only while their page is open.
    if (adminActivityOpen()) topics.push("activity");
    ws.send(JSON.stringify({ subscribe: topics }));
    // Frames sent while the socket was down are lost: what they would have
    // said is read once.
    if (socketOpened) {
      nudgeScanProgress();
      catalogueFollow.now();
      reloadAdminActivity();
    }
    socketOpened = true;
  };
  ws.onmessage = (ev) => {
    let frame;
    try {
      frame = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (!frame) return;
    if (frame.topic === "nowplaying") {
      handlePlaybackCommand(frame.data, transport, (id) => entityStore.detail(id)).catch(() => {});
    } else if (frame.topic === "scan") {
      applyScanProgressFrame(frame.data);
    } else if (frame.topic === "queue" || frame.topic === "import_queue" || frame.topic === "status") {
      applyQueueFrame(frame.data);
    } else if (frame.topic === "catalog") {
      catalogueFollow.frame(frame.data);
    } else if (frame.topic === "activity") {
      adminActivityFrame(frame.data);
    }
  };
  ws.onclose = () => {
    socket = null;
    const delay = reconnectDelay(socketAttempts++);
    setTimeout(connectSocket, delay);
  };
}

// A message to the hub, when the socket is open (a later open sends what
// the pages need then).
function socketSend(message) {
  if (socket && socket.readyState === 1) socket.send(JSON.stringify(message));
}

// --- catalogue changes behind the page ---

const catalogueFollow = catalogueFollowing({
  store: entityStore,
  follower: () => catalogueFollower,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  now: () => Date.now(),
});

// --- keyboard layer (browser) ---

function transportCall(name, ...args) {
  if (transport && typeof transport[name] === "function") transport[name](...args);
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
  if (searchWidget) searchWidget.focus();
}

function runShortcut(id) {
  switch (id) {
    case "command.palette":
      return palette && palette.toggle();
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
  if (track && transport) transport.playTrack(track, { source: "command" });
  else navigateHash("#/entity/" + encodeURIComponent(e.id));
}

const toggleFavoriteOf = (e) => toggleFavorite(e.id, { fallback: entityStore.isFavorite(e.id, false) });
const addToPlaylistOf = (e) => addToPlaylistFlow(e.id, entityDisplayName(e));
const addToListenLaterOf = (e) => addToListenLater(e.id, entityDisplayName(e));

function setupKeyboardLayer() {
  shortcuts = createShortcutRegistry(shellShortcutDefs(runShortcut));
  palette = createCommandPalette({
    go: navigateHash,
    shortcuts,
    getActions: () =>
      shellPaletteActions({
        modes: shell.modes,
        playlists: entityStore.playlistsSnapshot(shell.playlists),
        route: currentRoute,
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
  searchWidget = new Search(navigateHash, () => shell.modes);
}

function onShellKey(ev) {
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

// --- quick menu ---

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
  const track = transport ? transport.current : null;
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

// --- controller and keyboard-only use ---

// The controller objects, made once at start-up.
const controller = { input: null, focus: null, shell: null, osk: null, menu: null, hints: null };

// Back from a controller or Escape: the first stage that applies consumes it.
function controllerBack(detail) {
  const d = globalThis.document;
  const active = d.activeElement;
  if (searchWidget && searchWidget.isControllerOpen()) {
    searchWidget.closeController();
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
  if (transport && transport.exitFullscreenOrMinimize()) return true;
  goBack();
  return true;
}

// The controller search: the search field opens with the on-screen keyboard.
function controllerSearch() {
  if (!searchWidget) return false;
  searchWidget.focus({ controller: true });
  if (controller.osk) controller.osk.open(searchWidget.input);
  return true;
}

// The controller menu for the focused element.
function controllerContext() {
  const active = globalThis.document.activeElement;
  return !!(controller.menu && active && controller.menu.openFor(active));
}

function startController() {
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

// --- start-up ---

// The player and its progress reporter, made before the transport so the
// reporter hears a track's end before the queue advances.
function playerServices() {
  const player = new Player();
  return { player, progress: new ProgressReporter(player) };
}

async function start() {
  applyMissingFieldsPreference();
  installCardTilt();
  try {
    await loadActivePlugins();
  } catch (err) {
    console.error("plug-ins failed to load", err);
  }
  transport = createTransport({ navigate: navigateHash, ...playerServices() });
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
    if (!currentHash() || currentHash() === "#/home") route();
  });
  globalThis.document.addEventListener("click", () => {
    if (sortMenuOpen) {
      sortMenuOpen = false;
      renderSidebar();
    }
  });
  globalThis.addEventListener(
    "keydown",
    (ev) => {
      if (ev.key === "Escape" && sortMenuOpen) {
        ev.preventDefault();
        ev.stopImmediatePropagation();
        sortMenuOpen = false;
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
