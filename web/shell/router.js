// The router: draws the page of the address into #content, with the
// shared loading, empty and error states and the retries of a page that
// could not reach the server, hands the page its context (playback, the
// takers of store, shell and catalogue changes) and rebuilds it when the
// store changes behind it.

import { adminActivityOpen, stopAdminActivity } from "../pages/activity/maintenance.js";
import { teardownSetupWizard } from "../pages/library-setup/library-setup.js";
import { breadcrumbs, clear, el, emptyState, errorState, loading, toast } from "../ui/ui.js";
import { renderSectionTabs, renderSidebar, setSidebarOpen, updateDrillTitle } from "./chrome.js";
import { controller } from "./controls.js";
import { socketSend } from "./live.js";
import { CLEARS_MODE, libraryManagerHash } from "./navigation.js";
import { isTransientError, refreshShellData, retryDelay } from "./shell-data.js";
import { $, currentHash, goBack, goHome, navigateHash, replaceHash, route, setRouter, shell } from "./state.js";

export const REBUILD_DELAY_MS = 1200;

let routeUpdater = null;
let rebuildTimer = null;
let lastProgressToast = 0;

export function stateLoading(label = "Loading") {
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

export function pageError(err) {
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

export function shellBlocked(mount) {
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

function makeContext() {
  const call = (name) => (...args) => shell.transport && shell.transport[name](...args);
  return {
    setRouteUpdater: (fn) => {
      routeUpdater = typeof fn === "function" ? fn : null;
    },
    followCatalogue: (fn) => {
      shell.catalogueFollower = typeof fn === "function" ? fn : null;
    },
    followShell: (fn) => {
      shell.shellFollower = typeof fn === "function" ? fn : null;
    },
    go: navigateHash,
    // The shell's state, as plug-in pages and rails receive it.
    state: shell,
    breadcrumbs,
    loading: stateLoading,
    emptyState: contextualEmpty,
    errorState: pageError,
    playTrack: call("playTrack"),
    playQueue: call("playQueue"),
    addToQueue: call("addToQueue"),
    addNext: (tracks, opts) => shell.transport && shell.transport.addToQueue(tracks, { ...(opts || {}), next: true }),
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

export const routeOnHistory = () => {
  if (currentHash() !== routedHash) route();
};

function showRoute() {
  // A rebuild scheduled for the page being left must not rebuild the next
  // one: this render supersedes it.
  if (rebuildTimer) clearTimeout(rebuildTimer);
  rebuildTimer = null;
  routedHash = currentHash();
  if (adminActivityOpen()) socketSend({ unsubscribe: ["activity"] });
  stopAdminActivity();
  routeUpdater = null;
  shell.catalogueFollower = null;
  shell.shellFollower = null;
  const r = table.resolve(currentHash());
  if (r.redirect) {
    replaceHash(r.redirect);
    route();
    return;
  }
  if (r.navigate) {
    navigateHash(r.navigate);
    return;
  }
  shell.currentRoute = r;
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
    .then(() => table.dispatch(r, mount, ctx))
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

export function onStoreChange({ reason }) {
  const r = String(reason || "");
  const view = shell.currentRoute ? shell.currentRoute.view : "";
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

// The route table the router draws from: resolve(hash) names the page of
// an address, dispatch(route, mount, ctx) draws it.
let table = null;

// Sets the route table and makes this the router of every address.
export function startRouter(routes) {
  table = routes;
  setRouter(showRoute);
}
