// DOM helpers of the whole client: the element builder, display names,
// shared states, toast and confirmation, cards and artwork captions.
//
// Everything is text: the builder never parses markup, drops handler
// attributes that are not functions, passes every URL attribute through
// safeURL and gives links noopener noreferrer. Nothing in the client writes
// markup into the page.

import { artworkThumbURL, faviconURL } from "../data/api.js";
import { episodeOrSeasonName } from "../data/item-presentation.js";

const doc = () => globalThis.document;

// Attributes whose values the browser loads or navigates to.
const URL_ATTRIBUTES = new Set(["href", "src", "action", "formaction", "poster", "xlink:href", "data", "cite", "background"]);
// Attributes that would carry markup or script however they are set.
const REFUSED_ATTRIBUTES = new Set(["srcdoc", "innerhtml", "outerhtml"]);
const SAFE_SCHEMES = new Set(["http", "https", "blob", "mailto"]);

// The URL when it is safe to load or follow, else "": relative addresses,
// http(s), blob and mailto addresses, and data addresses of raster or SVG
// images. Script-carrying schemes (javascript:, vbscript:, other data:)
// never pass.
export function safeURL(value) {
  if (value === null || value === undefined) return "";
  const text = String(value).trim();
  if (!text) return "";
  // Browsers ignore tabs, line breaks and leading control characters in a
  // scheme, so "java\tscript:" is judged as "javascript:".
  const compact = text.replace(/[\u0000-\u0020\u007f]/g, "");
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(compact);
  if (!m) return text; // relative to the page
  const scheme = m[1].toLowerCase();
  if (SAFE_SCHEMES.has(scheme)) return text;
  if (scheme === "data" && /^data:image\/(png|jpe?g|gif|webp|avif|svg\+xml)[;,]/i.test(compact)) return text;
  return "";
}

function appendChildren(node, children) {
  if (children === null || children === undefined || children === false) return;
  if (Array.isArray(children)) {
    for (const c of children) appendChildren(node, c);
    return;
  }
  if (typeof children === "string" || typeof children === "number") {
    node.appendChild(doc().createTextNode(String(children)));
    return;
  }
  node.appendChild(children);
}

// Creates an element. Attributes: null, undefined and false are skipped;
// "class" and "style" set those; "on…" with a function sets the handler
// property, without one it is dropped; URL attributes must pass safeURL;
// everything else becomes an attribute. Children: one item or a list; text
// and numbers become text nodes.
export function el(tag, attributes, children) {
  const node = doc().createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === null || value === undefined || value === false) continue;
    const lower = name.toLowerCase();
    if (lower.startsWith("on")) {
      if (typeof value === "function") node[lower] = value;
      continue;
    }
    if (REFUSED_ATTRIBUTES.has(lower)) continue;
    if (name === "class") {
      node.className = String(value);
      continue;
    }
    if (name === "style") {
      node.setAttribute("style", String(value));
      continue;
    }
    if (URL_ATTRIBUTES.has(lower)) {
      const url = safeURL(value);
      if (!url) continue;
      node.setAttribute(name, url);
      continue;
    }
    node.setAttribute(name, value === true ? "" : String(value));
  }
  if (String(tag).toLowerCase() === "a" && node.getAttribute("href") !== null) {
    const rel = new Set(String(node.getAttribute("rel") || "").split(/\s+/).filter(Boolean));
    rel.add("noopener");
    rel.add("noreferrer");
    node.setAttribute("rel", [...rel].join(" "));
  }
  appendChildren(node, children);
  return node;
}

// Sets or removes a boolean attribute such as hidden or disabled.
export function flag(node, name, on) {
  if (on) node.setAttribute(name, "");
  else node.removeAttribute(name);
  return node;
}

// Removes every child of node.
export function clear(node) {
  while (node && node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// --- names ---

export function humanKind(type) {
  const parts = String(type || "").split(".");
  const last = parts[parts.length - 1] || "";
  return last ? last.charAt(0).toUpperCase() + last.slice(1) : "";
}

export function isRawHexID(value) {
  const s = String(value ?? "").trim();
  return /^[0-9a-f]{16,}$/i.test(s) || /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(s);
}

export function safeDisplayName(value, fallback) {
  const fb = fallback === undefined ? "Untitled" : fallback;
  const s = String(value ?? "").replace(/\s+/g, " ").trim();
  if (!s || isRawHexID(s)) return fb;
  return s;
}

// The first value that is not blank, trimmed; "" when none is.
export const firstText = (...values) => {
  for (const v of values) {
    if (v === null || v === undefined) continue;
    const s = String(v).trim();
    if (s) return s;
  }
  return "";
};

export function entityDisplayName(entity, fallback) {
  const e = entity || {};
  const a = e.attrs || {};
  const own = episodeOrSeasonName(e);
  if (own || e.type === "tv.episode") return safeDisplayName(own, fallback);
  return safeDisplayName(firstText(a.title, a.name, e.sortName, e.canonicalName), fallback);
}

// --- missing fields preference ---

const MISSING_KEY = "quorvex.showMissingFields";

export function missingFieldsVisible() {
  try {
    return globalThis.localStorage.getItem(MISSING_KEY) !== "0";
  } catch {
    return true;
  }
}

export function applyMissingFieldsPreference() {
  const body = doc() && doc().body;
  if (body) body.classList.toggle("hide-missing-fields", !missingFieldsVisible());
}

export function missingFieldsToggle() {
  const label = () => (missingFieldsVisible() ? "Hide missing" : "Show missing");
  const button = el("button", { type: "button", class: "btn missing-toggle" }, label());
  button.onclick = () => {
    try {
      globalThis.localStorage.setItem(MISSING_KEY, missingFieldsVisible() ? "0" : "1");
    } catch {
      /* storage unavailable */
    }
    applyMissingFieldsPreference();
    button.textContent = label();
  };
  return button;
}

// --- cards ---

const PLACEHOLDERS = {
  "music.album": "💿",
  "music.artist": "🎤",
  "music.track": "🎵",
  "music.composer": "🎼",
  "music.genre": "🎶",
  "music.format": "📀",
};

export function placeholderIcon(type) {
  return PLACEHOLDERS[type] || "📁";
}

// Whether to ask the server for an entity's picture: not when its record
// says it has none (hasArt false, from a snapshot row or a list answer), so
// that no request is sent only to be answered 404.
export function mayAskArtwork(entity) {
  return !!(entity && entity.id) && entity.hasArt !== false;
}

// The entity's thumbnail, or its placeholder when it has none (its record
// says so) or the picture fails to load.
function artImage(entity, cssPx, icon, className) {
  const holder = el("span", { class: "art-placeholder", "aria-hidden": "true" }, icon);
  const entityId = entity && entity.id;
  if (!mayAskArtwork(entity)) return holder;
  const img = el("img", {
    class: className || "art-img",
    src: artworkThumbURL(entityId, cssPx),
    alt: "",
    loading: "lazy",
    decoding: "async",
  });
  img.onerror = () => {
    if (img.parentNode) img.parentNode.replaceChild(holder, img);
  };
  return img;
}

function playBadge(onPlay) {
  const badge = el("button", { type: "button", class: "play-badge", title: "Play", "aria-label": "Play" }, "▶");
  badge.onclick = (ev) => {
    ev.stopPropagation();
    ev.preventDefault();
    if (typeof onPlay === "function") onPlay(ev);
  };
  return badge;
}

export function cardArt(entity, person, opts = {}) {
  const e = entity || {};
  const art = el("div", { class: person ? "card-art round" : "card-art" }, artImage(e, 320, placeholderIcon(e.type)));
  const wantsPlay = opts.play !== false && (opts.play || e.type === "music.track" || e.type === "music.album");
  if (wantsPlay) art.appendChild(playBadge(opts.onPlay));
  return art;
}

export function notInLibraryTooltip(name) {
  return `You don't have anything by ${name || "this artist"} in your library.`;
}

export function personCard(opts = {}) {
  const e = opts.entity || {};
  const live = opts.live !== false;
  const name = opts.name || entityDisplayName(e);
  const avatar = opts.image
    ? el("img", { class: "avatar-img", src: opts.image, alt: "", loading: "lazy" })
    : artImage(e, 160, opts.icon || "👤", "avatar-img");
  const title = live ? opts.title || name : opts.title || notInLibraryTooltip(name);
  const button = live && typeof opts.onOpen === "function";
  return el(
    button ? "button" : "div",
    {
      class: "card person-card" + (live ? "" : " ghost"),
      type: button ? "button" : null,
      title,
      onclick: button ? opts.onOpen : null,
    },
    [
      el("div", { class: "person-avatar" }, avatar),
      el("div", { class: "person-name" }, name),
      opts.role ? el("div", { class: "person-role" }, opts.role) : null,
    ],
  );
}

export function releaseCard(entity, opts = {}) {
  const e = entity || {};
  const live = opts.live !== false;
  const name = opts.title || entityDisplayName(e);
  const art = el("div", { class: "card-art" }, artImage(e, 320, placeholderIcon(e.type)));
  if (opts.actions) art.appendChild(el("div", { class: "card-actions" }, opts.actions));
  if (opts.play && live) art.appendChild(playBadge(opts.onPlay));
  const button = live && typeof opts.onOpen === "function";
  return el(
    button ? "button" : "div",
    {
      class: "card album-card" + (live ? "" : " ghost"),
      type: button ? "button" : null,
      title: live ? opts.tooltip || name : notInLibraryTooltip(opts.artistName),
      "data-entity-id": e.id || null,
      onclick: button ? opts.onOpen : null,
    },
    [
      art,
      opts.eyebrow ? el("div", { class: "card-eyebrow" }, opts.eyebrow) : null,
      el("div", { class: "card-title" }, name),
      opts.subtitle ? el("div", { class: "card-subtitle" }, opts.subtitle) : null,
    ],
  );
}

// --- artwork captions ---

const ART_SERVICES = [
  ["Wikimedia Commons", (src, host) => src === "wikimedia" || src.includes("commons") || host.endsWith("wikimedia.org")],
  ["Wikipedia", (src, host) => src.includes("wikipedia") || host.endsWith("wikipedia.org")],
  ["TheAudioDB", (src, host) => src.includes("theaudiodb") || src.includes("audiodb") || host.includes("theaudiodb")],
  ["fanart.tv", (src, host) => src.includes("fanart") || host.includes("fanart.tv")],
  ["Discogs", (src, host) => src.includes("discogs") || host.includes("discogs")],
  ["Deezer", (src, host) => src.includes("deezer") || host.includes("deezer") || host.includes("dzcdn")],
  [
    "MusicBrainz",
    (src, host) => src.includes("musicbrainz") || src.includes("coverart") || host.includes("musicbrainz") || host.includes("coverartarchive"),
  ],
  ["Last.fm", (src, host) => src.includes("lastfm") || src.includes("last.fm") || host.includes("last.fm") || host.includes("lastfm")],
  ["TMDb", (src, host) => src.includes("tmdb") || host.includes("tmdb")],
  ["IGDB", (src, host) => src.includes("igdb") || host.includes("igdb")],
];

export function artworkSourceName(art) {
  const a = art || {};
  const src = String(a.source || a.provider || "").toLowerCase().trim();
  const uri = String(a.uri || a.url || "");
  let host = "";
  let scheme = "";
  try {
    const u = new URL(uri);
    host = u.hostname.toLowerCase();
    scheme = u.protocol;
  } catch {
    host = "";
  }
  for (const [name, test] of ART_SERVICES) if (test(src, host)) return name;
  if (src && src !== "enrich") {
    return src
      .replace(/[_-]+/g, " ")
      .split(/\s+/)
      .filter(Boolean)
      .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
      .join(" ");
  }
  if (host) return host.replace(/^www\./, "");
  if (scheme === "file:" || uri.startsWith("/") || /^[a-z]:\\/i.test(uri)) return "Local artwork";
  return "Artwork";
}

export function artworkCaption(art, full) {
  const a = art || {};
  const source = artworkSourceName(a);
  const description = firstText(a.description, a.caption, a.title, a.name);
  const author = firstText(a.author, a.credit, a.artist, a.creator);
  const date = firstText(a.date, a.year, a.created, a.published);
  let context = "";
  if (full) {
    context = [description, author ? "by " + author : "", date].filter(Boolean).join(" · ");
  } else {
    context = description || date || author;
    if (context.length > 92) context = context.slice(0, 91) + "…";
  }
  return context ? source + " · " + context : source;
}

const LOGO_KINDS = new Set(["logo", "clearart", "clearlogo", "hdlogo", "hdmusiclogo", "musiclogo"]);

export function isLogoArtwork(art) {
  const a = art || {};
  const kind = String(a.kind || "").toLowerCase();
  if (LOGO_KINDS.has(kind) || kind.includes("logo") || kind.includes("clearart")) return true;
  const uri = String(a.uri || a.url || "").toLowerCase();
  return /(^|[/_.\-])(logo|clearart|clearlogo|hdlogo|hdmusiclogo|musiclogo)([/_.\-]|$)/.test(uri);
}

export function isGalleryArtwork(art, minShortSide = 200) {
  const a = art || {};
  if (isLogoArtwork(a)) return false;
  const kind = String(a.kind || "").toLowerCase();
  if (kind === "avatar" || kind === "icon") return false;
  const w = Number(a.width);
  const h = Number(a.height);
  if (w > 0 && h > 0) return Math.min(w, h) >= minShortSide;
  return true;
}

// --- service brands ---

const BRANDS = {
  apple_music: ["Apple Music", "#fa243c", "#fff", "A"],
  applepodcasts: ["Apple Podcasts", "#872ec4", "#fff", "P"],
  bandcamp: ["Bandcamp", "#1da0c3", "#fff", "bc"],
  deezer: ["Deezer", "#a238ff", "#fff", "dz"],
  discogs: ["Discogs", "#f5df2e", "#171717", "D"],
  facebook: ["Facebook", "#1877f2", "#fff", "f"],
  feed: ["Podcast feed", "#f26522", "#fff", "rss"],
  imdb: ["IMDb", "#f5c518", "#111", "IMDb"],
  instagram: ["Instagram", "#e4405f", "#fff", "ig"],
  lastfm: ["Last.fm", "#d51007", "#fff", "lf"],
  musicbrainz: ["MusicBrainz", "#ba478f", "#fff", "mb"],
  soundcloud: ["SoundCloud", "#ff5500", "#fff", "sc"],
  spotify: ["Spotify", "#1db954", "#07120a", "S"],
  theaudiodb: ["TheAudioDB", "#2f80ed", "#fff", "adb"],
  twitter: ["X", "#111111", "#fff", "X"],
  vgmdb: ["VGMdb", "#3f7fc4", "#fff", "vgm"],
  wikidata: ["Wikidata", "#3366cc", "#fff", "wd"],
  wikipedia: ["Wikipedia", "#f8f9fa", "#202122", "W"],
  youtube: ["YouTube", "#ff0000", "#fff", "▶"],
  official: ["Official homepage", "#3c4358", "#fff", "↗"],
};

export function serviceBrand(provider) {
  const key = String(provider || "").toLowerCase();
  const [label, color, text, mark] = BRANDS[key] || BRANDS.official;
  return { key: BRANDS[key] ? key : "official", label, color, text, mark };
}

const xmlEscape = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;" })[c]);

export function serviceIconData(provider) {
  const b = serviceBrand(provider);
  const size = [...b.mark].length === 1 ? 28 : [...b.mark].length === 2 ? 22 : 18;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">` +
    `<rect width="48" height="48" rx="12" fill="${xmlEscape(b.color)}"/>` +
    `<text x="24" y="24" text-anchor="middle" dominant-baseline="central" font-family="system-ui,sans-serif" ` +
    `font-weight="bold" font-size="${size}" fill="${xmlEscape(b.text)}">${xmlEscape(b.mark)}</text></svg>`;
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
}

export function serviceLink(link, compact) {
  const l = link || {};
  const brand = serviceBrand(l.provider);
  const label = l.label || brand.label;
  const icon = el("img", { class: "service-icon", src: faviconURL(l.url, l.provider), alt: "", loading: "lazy" });
  icon.onerror = () => {
    icon.onerror = null;
    icon.src = serviceIconData(l.provider);
  };
  return el(
    "a",
    {
      class: "service-chip" + (compact ? " compact" : ""),
      href: l.url,
      target: "_blank",
      referrerpolicy: "no-referrer",
      title: label,
    },
    [icon, el("span", { class: "service-label" }, label)],
  );
}

// --- shared states ---

export function loading(label = "Loading") {
  return el("div", { class: "state loading", role: "status", "aria-live": "polite", "aria-busy": "true", "aria-label": label }, [
    el("div", { class: "spinner", "aria-hidden": "true" }),
    el("div", { class: "state-label" }, label),
  ]);
}

export function emptyState(title, body, icon = "📦") {
  return el("div", { class: "state empty-state" }, [
    el("div", { class: "state-icon", "aria-hidden": "true" }, icon),
    el("div", { class: "state-title" }, title),
    body ? el("div", { class: "state-body" }, body) : null,
  ]);
}

export function errorState(err, opts = {}) {
  const message = (err && err.message) || (err ? String(err) : "");
  const actions = (opts.actions || []).map((a) =>
    el("button", { type: "button", class: a.primary ? "btn primary" : "btn", onclick: a.onclick }, a.label),
  );
  return el("div", { class: "state error-state", role: "alert" }, [
    el("div", { class: "state-icon", "aria-hidden": "true" }, "⚠️"),
    el("div", { class: "state-title" }, opts.title || "Something went wrong"),
    el("div", { class: "state-body" }, opts.body || message),
    actions.length ? el("div", { class: "state-actions" }, actions) : null,
  ]);
}

export function breadcrumbs() {
  return el("nav", { class: "breadcrumbs", hidden: true, "aria-hidden": "true" });
}

// --- confirmation and toast ---

export function confirmDialog(opts = {}) {
  return new Promise((resolve) => {
    const title = opts.title || "Are you sure?";
    let done = false;
    const previous = doc().activeElement;
    const finish = (value) => {
      if (done) return;
      done = true;
      globalThis.removeEventListener("keydown", onKey, true);
      if (backdrop.parentNode) backdrop.parentNode.removeChild(backdrop);
      if (previous && typeof previous.focus === "function") previous.focus();
      resolve(value);
    };
    const onKey = (ev) => {
      if (ev.key === "Escape" || ev.key === "Enter") {
        ev.preventDefault();
        ev.stopImmediatePropagation();
        finish(ev.key === "Enter");
      }
    };
    const confirm = el(
      "button",
      { type: "button", class: opts.danger ? "btn danger" : "btn primary", onclick: () => finish(true) },
      opts.confirmLabel || "Confirm",
    );
    const body =
      typeof opts.body === "string" ? el("pre", { class: "confirm-body" }, opts.body) : opts.body || null;
    const panel = el("div", { class: "confirm-panel", role: "dialog", "aria-modal": "true", "aria-label": opts.title || "Confirm" }, [
      el("h2", { class: "confirm-title" }, title),
      body,
      el("div", { class: "confirm-actions" }, [
        el("button", { type: "button", class: "btn", onclick: () => finish(false) }, "Cancel"),
        confirm,
      ]),
    ]);
    panel.onclick = (ev) => ev.stopPropagation();
    const backdrop = el("div", { class: "confirm-backdrop", onclick: () => finish(false) }, panel);
    globalThis.addEventListener("keydown", onKey, true);
    doc().body.appendChild(backdrop);
    confirm.focus();
  });
}

let toastTimer = null;

export function toast(message) {
  const d = doc();
  let node = d.getElementById("toast");
  if (!node) {
    node = el("div", { id: "toast", role: "status", "aria-live": "polite" });
    d.body.appendChild(node);
  }
  node.textContent = String(message ?? "");
  node.classList.add("show");
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    node.classList.remove("show");
    toastTimer = null;
  }, 2600);
  return node;
}
