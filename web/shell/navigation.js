// The shell's navigation: which modes and sections it shows, the section
// tabs of the top bar, the sidebar's playlists, the titles of drill pages
// and the shell's own back stack of addresses.

import { humanKind } from "../ui/ui.js";

export const HIDDEN_MODES = new Set(["games", "comics", "audiobooks", "podcasts"]);

export const NAV_STACK_LIMIT = 30;

const HIDDEN_SECTIONS = new Set([
  "composers", "composer", "labels", "label", "formats", "format", "visualizers", "visualizer",
  "unmatched files", "unmatched", "settings",
]);

export const SETTINGS_TABS = [
  { label: "General", id: "general", anchor: "#settings-server-connection" },
  { label: "Enrichment", id: "enrichment", anchor: "#settings-library-metadata" },
  { label: "Scan", id: "scan", anchor: "#settings-library-scan" },
  // The reliability checks lead it, or the support bundle when the server offers no health report.
  { label: "Diagnostics", id: "diagnostics", anchor: "#settings-reliability, #settings-support-bundle" },
  { label: "Plugins", id: "plugins", anchor: "#settings-plugins" },
  { label: "Network", id: "network", anchor: "#settings-network-shares-smb" },
  { label: "Sharing", id: "sharing", anchor: "#settings-users-sharing" },
  { label: "Profiles", id: "profiles", anchor: "#settings-profiles" },
];

export const DRILL_TITLES = {
  unmatched: "Needs Review",
  favorites: "Favorites",
  "listen-later": "Listen Later",
  playlists: "Playlists",
  mix: "Daily Mix",
  browse: "Browse",
  "discover-legacy": "Discover",
};

export const TOP_LEVEL = new Set(["home", "mode", "settings", "admin", "setup", "discover", "ask"]);

export const CLEARS_MODE = new Set([
  "home", "discover-legacy", "ask", "setup", "settings", "plugin", "playlists", "listen-later",
  "favorites", "admin", "browse", "unmatched",
]);

export function filterModes(list) {
  return (Array.isArray(list) ? list : []).filter((m) => m && !HIDDEN_MODES.has(m.id));
}

export function isHiddenSection(label, modeId) {
  const l = String(label || "").toLowerCase();
  if (HIDDEN_SECTIONS.has(l)) return true;
  if (modeId === "music" && l === "recently added") return true;
  if ((modeId === "movies" || modeId === "tv") && (l === "continue watching" || l === "recently added")) return true;
  return false;
}

export const railKey = (label) => "rail:" + String(label || "").toLowerCase().replace(/[^a-z0-9]+/g, "-");

const createdAtOf = (p) => {
  const t = Date.parse(p && (p.createdAt || p.CreatedAt || p.created_at));
  return Number.isFinite(t) ? t : 0;
};

// The sidebar's playlists: manual ones except listen later, by name (or
// newest first for "recent"), at most 10.
export function sidebarPlaylists(list, sort) {
  const manual = (Array.isArray(list) ? list : []).filter((p) => p && p.id !== "listen-later" && p.type === "manual");
  const indexed = manual.map((p, i) => [p, i]);
  indexed.sort(([a, i], [b, j]) => {
    const d =
      sort === "recent"
        ? createdAtOf(b) - createdAtOf(a)
        : String(a.name || "").localeCompare(String(b.name || ""), undefined, { sensitivity: "base" });
    return d || i - j;
  });
  return indexed.slice(0, 10).map(([p]) => p);
}

// The library manager address with the editor open and a preferred mode.
export function libraryManagerHash(add, mode) {
  const params = [];
  if (add) params.push("add=1");
  if (mode) params.push("mode=" + encodeURIComponent(mode));
  return "#/settings/libraries" + (params.length ? "?" + params.join("&") : "");
}

// The shell's own back stack of route strings (hash without "#").
export class NavStack {
  constructor(limit = NAV_STACK_LIMIT) {
    this.limit = limit;
    this.entries = [];
  }
  push(route) {
    if (this.entries[this.entries.length - 1] === route) return;
    this.entries.push(route);
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
  }
  // The route Back goes to from current, or null for Home.
  back(current) {
    while (this.entries.length && this.entries[this.entries.length - 1] === current) this.entries.pop();
    return this.entries.length ? this.entries.pop() : null;
  }
}

const MODE_ORDER = ["music", "movies", "tv"];

// The section tabs of the top bar for a route.
export function sectionTabsFor(route, modes, activeMode, settingsTab = "general") {
  const root = route.root;
  if (root === "settings" || root === "admin") {
    const onLibraries = route.view === "library-manager";
    const onSettings = route.view === "settings";
    return [
      { label: "Libraries", hash: "#/settings/libraries", active: onLibraries },
      ...SETTINGS_TABS.map((t) => ({
        label: t.label,
        hash: "#/settings?tab=" + t.id,
        anchor: onSettings ? t.anchor : undefined,
        id: t.id,
        active: onSettings && t.id === settingsTab,
      })),
      { label: "Activity", hash: "#/admin", active: root === "admin" },
    ];
  }
  const ordered = [
    ...MODE_ORDER.map((id) => modes.find((m) => m.id === id)).filter(Boolean),
    ...modes.filter((m) => !MODE_ORDER.includes(m.id)),
  ];
  const modeActive = (id) =>
    (root === "mode" && route.modeId === id) || ((root === "entity" || root === "browse") && activeMode === id);
  return [
    { label: "Home", hash: "#/home", active: route.view === "home" },
    ...ordered.map((m) => ({ label: m.name || humanKind(m.id), hash: "#/mode/" + m.id, active: modeActive(m.id) })),
    { label: "Ask", hash: "#/ask", active: route.view === "ask" },
  ];
}

// A heading's text without its count parts.
export function headingText(node) {
  let text = "";
  for (const child of Array.from(node.childNodes || [])) {
    if (child.nodeType === 1 && child.classList && child.classList.contains("muted-count")) continue;
    text += child.nodeType === 1 ? headingText(child) : child.textContent || "";
  }
  return text.replace(/\s+/g, " ").trim();
}
