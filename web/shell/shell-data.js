// The shell's lists (modes, libraries, playlists): their copies in
// storage, the retry delays of their reading and the storage banner's text.

import { api } from "../data/api.js";
import { entityStore } from "../data/store.js";
import { refreshScanPanel } from "../pages/activity/activity.js";
import { shouldShowSetupWizard } from "../pages/library-setup/library-setup.js";
import { el, toast } from "../ui/ui.js";
import { renderSectionTabs, renderSidebar } from "./chrome.js";
import { filterModes } from "./navigation.js";
import { KEY_LIBRARIES, KEY_MODES, KEY_PLAYLISTS, cacheWrite, navigateHash, route, shell } from "./state.js";

export const RETRY_DELAYS = [1200, 2500, 5000, 10000, 15000];

export const retryDelay = (attempt) => RETRY_DELAYS[Math.min(Math.max(0, attempt), RETRY_DELAYS.length - 1)];

export function isTransientError(err) {
  if (!err) return false;
  const status = err.status;
  if (typeof status === "number") return status === 408 || status === 429 || status >= 500;
  return err.name === "TypeError" && /fetch|network|load/i.test(String(err.message || ""));
}

export function readCachedList(storage, key) {
  try {
    const value = JSON.parse(storage.getItem(key));
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

export function storageBannerText(unreachable) {
  if (unreachable.length === 1) {
    return `Can't reach ${unreachable[0].name || "library"} storage — is the folder/share available?`;
  }
  return `Can't reach ${unreachable.length} libraries' storage — are the folders/shares available? ${unreachable
    .map((l) => l.name || "Library")
    .join(", ")}`;
}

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

export function storageBanner(modeId) {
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
export function libraryNameOf(id) {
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
  const onSetupRoute = !!shell.currentRoute && (shell.currentRoute.path === "/setup" || shell.currentRoute.view === "library-manager");
  if (!failure && shell.librariesKnown && shouldShowSetupWizard(shell.libraries) && !onSetupRoute) {
    navigateHash("#/setup?first=1");
    return true;
  }
  const changed = JSON.stringify([shell.modes, shell.libraries, shell.playlists]) !== before;
  if (shell.routeBlockedByShell || (changed && shell.currentRoute && shell.currentRoute.view === "home" && !homeTakesShell())) {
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
  if (!shell.shellFollower || !shell.libraries.length) return false;
  try {
    return !!shell.shellFollower({ modes: shell.modes });
  } catch (err) {
    console.warn("[orvane] the page could not take the shell's lists in place:", err);
    return false;
  }
}
