// Client plug-ins: loads exactly the active set the server announces (each
// plug-in's script module and style sheet), gives plug-in code a small
// versioned registration interface on window.Duzazor.plugins, and keeps the
// registry from which the shell, the transport and the pages draw the
// extensions: visualizers, home rails, entity-page sections and navigation
// items. After every load the window hears "quorvex:pluginschanged" with
// the server's answer as its detail.

import { api as defaultApi } from "../data/api.js";

export const PLUGIN_API_VERSION = "1.0";
export const PLUGINS_CHANGED_EVENT = "quorvex:pluginschanged";

// The extensions the loaded plug-ins registered; the lists are emptied in
// place before every load, never replaced. Visualizers are {id, name,
// draw}, home rails {id, title, render}, entity sections {id, title,
// entityTypes, render} (an empty entityTypes means every type) and
// navigation items {id, label, icon, route, render} (render may be null).
export const pluginRegistry = { visualizers: [], homeRails: [], entitySections: [], navItems: [] };

let deps = {
  api: defaultApi,
  window: () => globalThis.window,
  document: () => globalThis.document,
  location: () => globalThis.location,
  importModule: (url) => import(url),
  log: (...args) => console.warn(...args),
};

// Replaces the server, the page, the module import and the log the loader
// uses (tests); answers a function that restores the previous ones.
export function configurePlugins(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

// The identity of the loaded set ("" before the first load) and the number
// of loads so far.
let loadedKey = "";
let loadSequence = 0;

// The identity of the loaded set: the JSON text of [id, version, type, js,
// css] of each active plug-in in the server's order; "" before any load.
export const loadedPluginSetKey = () => loadedKey;

const text = (v) => (v === undefined || v === null ? "" : String(v));
const isFunction = (f) => typeof f === "function";

export function registerVisualizer(def) {
  if (!def || !def.id || !isFunction(def.draw)) return;
  pluginRegistry.visualizers.push({ id: text(def.id), name: text(def.name || def.id), draw: def.draw });
}

export function registerHomeRail(def) {
  if (!def || !def.id || !isFunction(def.render)) return;
  pluginRegistry.homeRails.push({ id: text(def.id), title: text(def.title || def.id), render: def.render });
}

export function registerEntitySection(def) {
  if (!def || !def.id || !isFunction(def.render)) return;
  pluginRegistry.entitySections.push({
    id: text(def.id),
    title: def.title === undefined || def.title === null ? text(def.id) : text(def.title),
    entityTypes: Array.isArray(def.entityTypes) ? def.entityTypes.map(text) : [],
    render: def.render,
  });
}

export function registerNavItem(def) {
  if (!def || !def.id || !def.label) return;
  pluginRegistry.navItems.push({
    id: text(def.id),
    label: text(def.label),
    icon: def.icon ? text(def.icon) : "◈",
    route: def.route ? text(def.route) : "#/plugin/" + text(def.id),
    render: isFunction(def.render) ? def.render : null,
  });
}

export const pluginNavItems = () => pluginRegistry.navItems;
export const pluginVisualizers = () => pluginRegistry.visualizers;
export const pluginHomeRails = () => pluginRegistry.homeRails;

// Puts the registration interface on window.Duzazor (made when absent, its
// other members kept).
function installGlobal() {
  const w = deps.window();
  if (!w) return;
  if (!w.Duzazor || typeof w.Duzazor !== "object") w.Duzazor = {};
  w.Duzazor.plugins = {
    version: PLUGIN_API_VERSION,
    registerVisualizer,
    registerHomeRail,
    registerEntitySection,
    registerNavItem,
  };
}

// A plug-in's URL with its version and this load's number, so that each
// load evaluates the module afresh.
export function versionedPluginURL(url, version, sequence) {
  const u = text(url);
  const v = encodeURIComponent(text(version) || "0");
  return `${u}${u.includes("?") ? "&" : "?"}v=${v}&load=${sequence}`;
}

// Whether a plug-in's file URL is the page's own origin and lies under
// /plugins/<id>/ of that plug-in; the loader fetches nothing else.
export function ownPluginURL(url, id, origin) {
  if (!url || !id) return false;
  let parsed;
  try {
    parsed = new URL(String(url), origin);
  } catch {
    return false;
  }
  if (parsed.origin !== origin) return false;
  const base = "/plugins/" + encodeURIComponent(String(id)) + "/";
  return parsed.pathname.startsWith(base) && parsed.pathname.length > base.length;
}

const cssEscape = (id) => (globalThis.CSS && typeof globalThis.CSS.escape === "function" ? globalThis.CSS.escape(id) : String(id).replace(/["\\]/g, "\\$&"));

// Each active plug-in with an accepted style sheet has one link element
// (data-plugin-id) in the head at its versioned URL; every other plug-in
// link goes.
function syncStyleSheets(active, origin) {
  const doc = deps.document();
  if (!doc || !doc.head) return;
  const wanted = new Map();
  for (const p of active) if (p.css && p.cssAccepted) wanted.set(String(p.id), p);
  for (const link of [...doc.querySelectorAll("link[data-plugin-id]")]) {
    if (!wanted.has(link.getAttribute("data-plugin-id"))) link.remove();
  }
  for (const [id, p] of wanted) {
    let link = doc.querySelector(`link[data-plugin-id="${cssEscape(id)}"]`);
    if (!link) {
      link = doc.createElement("link");
      link.setAttribute("rel", "stylesheet");
      link.setAttribute("data-plugin-id", id);
      doc.head.appendChild(link);
    }
    link.setAttribute("href", new URL(versionedPluginURL(p.css, p.version, loadSequence), origin).href);
  }
}

// Loads or reloads the active set the server announces and answers the
// server's plug-in answer. Without force, a set equal to the loaded one
// imports nothing and sends no event. A failed list request rejects and
// keeps the registry as it was; a plug-in whose module fails to load (or
// whose files are not its own under /plugins/<id>/ of this origin) is
// logged and skipped.
export async function loadActivePlugins({ force = false } = {}) {
  installGlobal();
  const answer = await deps.api.plugins();
  const active = (answer && Array.isArray(answer.activeClientPlugins) ? answer.activeClientPlugins : []).filter((p) => p && p.id);
  const key = JSON.stringify(active.map((p) => [text(p.id), text(p.version), text(p.type), text(p.js), text(p.css)]));
  if (key === loadedKey && !force) return answer;
  loadedKey = key;
  loadSequence += 1;
  for (const list of Object.values(pluginRegistry)) list.length = 0;

  const loc = deps.location();
  const origin = loc ? loc.origin : "";
  const checked = active.map((p) => {
    const id = text(p.id);
    const one = { ...p, id, jsAccepted: false, cssAccepted: false };
    for (const kind of ["js", "css"]) {
      if (!p[kind]) continue;
      if (ownPluginURL(p[kind], id, origin)) one[kind + "Accepted"] = true;
      else deps.log("plugin load failed", id, new Error(`${kind} is not served from /plugins/${id}/ of this server: ${p[kind]}`));
    }
    return one;
  });
  syncStyleSheets(checked, origin);
  for (const p of checked) {
    if (!p.js || !p.jsAccepted) continue;
    // Each module registers again through window.Duzazor.plugins while it
    // is evaluated; the interface is put back in case one replaced it.
    installGlobal();
    try {
      await deps.importModule(new URL(versionedPluginURL(p.js, p.version, loadSequence), origin).href);
    } catch (err) {
      deps.log("plugin load failed", p.id, err);
    }
  }
  const w = deps.window();
  if (w && typeof w.dispatchEvent === "function") w.dispatchEvent(new CustomEvent(PLUGINS_CHANGED_EVENT, { detail: answer }));
  return answer;
}

installGlobal();
