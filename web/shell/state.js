// The shell's state and its addresses: the lists it keeps (modes,
// libraries, playlists) and their storage keys, the page on screen, the
// services made at start-up, and moving between addresses. The router is
// set once at start-up; every move and retry runs it.

import { normalizeAppHash, parseAppHash, pushAppHash } from "../ui/nav.js";
import { NavStack } from "./navigation.js";

export const KEY_MODES = "quorvex.shell.modes";
export const KEY_LIBRARIES = "quorvex.shell.libraries";
export const KEY_PLAYLISTS = "quorvex.shell.playlists";
export const KEY_PLAYLIST_SORT = "quorvex.shell.playlistSort";

export const shell = {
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
  // The page on screen: its route, and the takers it set of the shell's
  // new lists and of catalogue changes. The lists' taker (Home) draws again
  // only what they change, and answers false when it cannot take them in
  // place.
  currentRoute: null,
  shellFollower: null,
  catalogueFollower: null,
  // The services and widgets made at start-up.
  transport: null,
  palette: null,
  searchWidget: null,
  // Whether the sidebar's playlist sort menu is open.
  sortMenuOpen: false,
};

export const $ = (id) => globalThis.document.getElementById(id);

export const storage = () => {
  try {
    return globalThis.localStorage;
  } catch {
    return null;
  }
};

export function cacheWrite(key, value) {
  try {
    storage().setItem(key, JSON.stringify(value));
  } catch {
    /* storage unavailable */
  }
}

export const currentHash = () => globalThis.location.hash || "";

export function navigateHash(hash) {
  const next = normalizeAppHash(hash);
  if (next === currentHash()) {
    route();
    return;
  }
  pushAppHash(next);
  route();
}

export function replaceHash(hash) {
  try {
    globalThis.history.replaceState(globalThis.history.state, "", hash);
  } catch {
    globalThis.location.replace(hash);
  }
}

export function goBack() {
  const current = shell.currentRoute ? shell.currentRoute.raw : parseAppHash(currentHash()).raw;
  const target = shell.navStack.back(current);
  navigateHash(target ? "#" + target : "#/home");
}

export function goHome() {
  navigateHash("#/home");
}

// The router, set once at start-up.
let router = () => {};

export function setRouter(fn) {
  router = fn;
}

// Draws the page of the current address.
export function route() {
  router();
}
