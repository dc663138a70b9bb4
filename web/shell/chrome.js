// The top bar and the sidebar: the section tabs, the back button with the
// title of a drill page, the navigation drawer on narrow screens, the
// sidebar's library entries and playlists, and a mode's section tabs.

import { api } from "../data/api.js";
import { entityStore } from "../data/store.js";
import { scanIndicatorButton } from "../pages/activity/activity.js";
import { normalizeAppHash } from "../ui/nav.js";
import { createPlaylistFlow } from "../ui/playlists.js";
import { pluginNavItems } from "../ui/plugins.js";
import { clear, el, toast } from "../ui/ui.js";
import {
  DRILL_TITLES, TOP_LEVEL, headingText, isHiddenSection, libraryManagerHash, railKey, sectionTabsFor, sidebarPlaylists,
} from "./navigation.js";
import { $, KEY_PLAYLISTS, KEY_PLAYLIST_SORT, cacheWrite, currentHash, goBack, navigateHash, shell, storage } from "./state.js";

let topbarBack = null;
let topbarBackLabel = null;
let topbarToggle = null;

export function renderTopbar() {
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
      onclick: () => (shell.palette ? shell.palette.open("") : shell.searchWidget && shell.searchWidget.focus({ controller: true })),
    },
    [el("span", { "aria-hidden": "true" }, "⌕"), el("span", { class: "pill-text" }, "Quick search…"), el("kbd", { "aria-hidden": "true" }, apple ? "⌘K" : "Ctrl+K")],
  );
  const searchSlot = shell.searchWidget ? shell.searchWidget.el : null;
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

export function renderSectionTabs() {
  const tabs = $("section-tabs");
  if (!tabs || !shell.currentRoute) return;
  clear(tabs);
  const list = sectionTabsFor(shell.currentRoute, shell.modes, shell.activeMode, shell.settingsTab);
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

let titleObserver = null;

export function updateDrillTitle(route) {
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

export function setSidebarOpen(open, withFocus) {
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

export function syncSidebarDrawer() {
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

export function renderSidebar() {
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
    { type: "button", class: "nav-head-btn", "aria-label": "Sort playlists", "aria-haspopup": "menu", "aria-expanded": shell.sortMenuOpen ? "true" : "false" },
    "...",
  );
  sortButton.onclick = (ev) => {
    ev.stopPropagation();
    shell.sortMenuOpen = !shell.sortMenuOpen;
    renderSidebar();
  };
  const choose = (value) => {
    shell.playlistSort = value;
    try {
      storage().setItem(KEY_PLAYLIST_SORT, value);
    } catch {
      /* storage unavailable */
    }
    shell.sortMenuOpen = false;
    renderSidebar();
  };
  const sortMenu = shell.sortMenuOpen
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

export function sectionTabRow(mode) {
  const row = el("div", {
    class: "page-tabs",
    role: "tablist",
    "aria-label": `${mode.name || mode.id} sections`,
    "data-focus-container": "page-tabs",
    "data-focus-orientation": "horizontal",
  });
  const current = shell.currentRoute ? shell.currentRoute.section : "";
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
