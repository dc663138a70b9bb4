// Music mode views: the music entity types and their grid routes, the type
// grids and the page of one music entity.
//
// The grids are plain release-card grids that grow by 120 cards as the
// page scrolls, and the entity page is a header (with the track rows of an
// album); the full layouts replace them.

import { api, artworkThumbURL } from "../api.js";
import { entityHash } from "../nav.js";
import { compareEntities, entityStore } from "../store.js";
import { anchorRowAt, trackRow } from "../trackrow.js";
import { clear, el, entityDisplayName, humanKind, placeholderIcon, releaseCard } from "../ui.js";

export const MUSIC_TYPES = [
  { type: "music.album", name: "Album", plural: "Albums", icon: "\u{1F4BF}", person: false },
  { type: "music.artist", name: "Artist", plural: "Artists", icon: "\u{1F3A4}", person: true },
  { type: "music.track", name: "Track", plural: "Tracks", icon: "\u{1F3B5}", person: false },
  { type: "music.composer", name: "Composer", plural: "Composers", icon: "\u{1F3BC}", person: true },
  { type: "music.genre", name: "Genre", plural: "Genres", icon: "\u{1F3B6}", person: false },
  { type: "music.format", name: "Format", plural: "Formats", icon: "\u{1F4C0}", person: false },
  { type: "music.label", name: "Label", plural: "Labels", icon: "\u{1F3F7}", person: false },
];

const ROUTES = {
  "/albums": "music.album",
  "/artists": "music.artist",
  "/tracks": "music.track",
  "/composers": "music.composer",
  "/genres": "music.genre",
  "/formats": "music.format",
  "/labels": "music.label",
};

// The nine types the snapshot covers completely.
export const SNAPSHOT_TYPES = new Set([
  "music.album", "music.artist", "music.track", "movies.movie", "tv.show",
  "games.game", "comics.series", "audiobooks.book", "podcasts.podcast",
]);

export function typeForRoute(route) {
  return ROUTES[String(route || "")] || null;
}

// The grid address of a type, for breadcrumbs.
export function routeForType(type) {
  for (const [route, t] of Object.entries(ROUTES)) if (t === type) return "#/mode/music" + route;
  return "#/mode/music";
}

export const GRID_BATCH = 120;
const SERVER_PAGE = 500;
const SERVER_MAX = 5000;

// The list of one type: the store's when it covers the type, else the
// server's (a snapshot type's first page, other types up to 5000 items).
export async function listType(type, deps = {}) {
  const store = deps.store || entityStore;
  const server = deps.api || api;
  if (store.hasType(type)) return store.byType(type);
  store.start().catch(() => {});
  const asked = server.entities(type, SERVER_PAGE, 0);
  let first;
  if (SNAPSHOT_TYPES.has(type) && typeof store.cachedType === "function") {
    // The cached snapshot, while the store seeds it, answers as soon as it
    // is read: whichever of it and the server's page comes first is shown
    // (the cache also when the server cannot be reached).
    const cached = store.cachedType(type).catch(() => null);
    const fromServer = asked.then(
      (page) => ({ page }),
      (err) => cached.then((list) => {
        if (list) return { list };
        throw err;
      }),
    );
    const fromCache = cached.then((list) => (list ? { list } : fromServer));
    const winner = await Promise.race([fromServer, fromCache]);
    if (winner.list) {
      asked.catch(() => {});
      return winner.list;
    }
    first = winner.page;
  } else {
    first = await asked;
  }
  let list = Array.from(first);
  const total = Number.isFinite(first.total) ? first.total : list.length;
  if (!SNAPSHOT_TYPES.has(type)) {
    while (list.length < total && list.length < SERVER_MAX) {
      const page = await server.entities(type, SERVER_PAGE, list.length);
      if (!page.length) break;
      list = list.concat(Array.from(page));
    }
  }
  if (store.hasType(type)) return store.byType(type);
  list.sort((a, b) => compareEntities(a, b, "default"));
  Object.defineProperty(list, "total", { value: total, enumerable: false, writable: true });
  return list;
}

export function entityCard(entity, ctx) {
  const e = entity || {};
  const a = e.attrs || {};
  let subtitle = "";
  if (e.type === "music.album") subtitle = a.artist || "";
  else if (e.type === "music.track") subtitle = a.artist || (a.ext ? "." + a.ext : "");
  else if (!["music.format", "music.artist", "music.composer"].includes(e.type)) subtitle = humanKind(e.type);
  return releaseCard(e, {
    subtitle,
    onOpen: () => ctx.go(entityHash(e.id)),
  });
}

// What an entity's card shows: its id, name, subtitle and whether it has art.
export function entityCardKey(entity) {
  const e = entity || {};
  const a = e.attrs || {};
  return [e.id, e.type, entityDisplayName(e), a.artist, a.ext, e.hasArt === false].join("\u0000");
}

// Appends cards in batches of 120 while the end of the grid comes into view.
// cardKey, when given, names what a card shows of its entity: a swapped-in
// list keeps the cards whose entity at the same place shows the same.
export function batchedGrid(list, makeCard, cardKey) {
  const grid = el("div", { class: "grid" });
  const sentinel = el("div", { class: "grid-sentinel", "aria-hidden": "true" });
  const wrap = el("div", { class: "grid-wrap" }, [grid, sentinel]);
  let shown = 0;
  let items = list;
  let observer = null;
  let cards = [];
  let reusable = [];
  const more = () => {
    const end = Math.min(items.length, shown + GRID_BATCH);
    const frag = globalThis.document.createDocumentFragment();
    for (let i = shown; i < end; i++) {
      const key = cardKey ? cardKey(items[i]) : null;
      const old = reusable[i];
      const card = old && old.key === key ? old.card : makeCard(items[i], i);
      cards[i] = { card, key };
      frag.appendChild(card);
    }
    grid.appendChild(frag);
    shown = end;
    if (shown >= items.length && observer) {
      observer.disconnect();
      observer = null;
    }
  };
  const watch = () => {
    if (shown >= items.length) return;
    if (typeof globalThis.IntersectionObserver === "function") {
      const root = globalThis.document.getElementById("content");
      observer = new globalThis.IntersectionObserver(
        (entries) => {
          if (entries.some((x) => x.isIntersecting)) more();
        },
        { root, rootMargin: "800px 0px" },
      );
      observer.observe(sentinel);
    } else {
      const button = el("button", { type: "button", class: "btn grid-more" }, "Show more");
      button.onclick = () => {
        more();
        if (shown >= items.length) button.remove();
      };
      sentinel.appendChild(button);
    }
  };
  more();
  watch();
  // Swaps in a new list in place, keeping as many cards as were shown.
  wrap.replaceList = (next) => {
    const keep = Math.max(shown, GRID_BATCH);
    items = next;
    reusable = cardKey ? cards : [];
    cards = [];
    clear(grid);
    shown = 0;
    while (shown < Math.min(keep, items.length)) more();
    reusable = [];
    if (!observer) {
      clear(sentinel);
      watch();
    }
  };
  return wrap;
}

// Replaces a page that is still shown with the shell's error state.
function showError(mount, ctx, err) {
  if (!mount.isConnected) return;
  clear(mount);
  mount.appendChild(ctx.errorState(err));
}

export async function renderTypeGrid(mount, ctx, type, info) {
  const t = info || MUSIC_TYPES.find((x) => x.type === type) || { plural: humanKind(type) + "s" };
  const count = el("span", { class: "muted-count" });
  const head = el("h1", { class: "page-title" }, [t.plural + " ", count]);
  const body = el("div", { class: "grid skeleton" }, Array.from({ length: 14 }, () => el("div", { class: "card skeleton-card" })));
  mount.appendChild(head);
  mount.appendChild(body);
  let list;
  try {
    list = await listType(type);
  } catch (err) {
    showError(mount, ctx, err);
    return;
  }
  if (!mount.isConnected) return;
  const total = Number.isFinite(list.total) ? list.total : list.length;
  if (!list.length) {
    body.replaceWith(
      ctx.emptyState(`No ${t.plural.toLowerCase()} yet`, "Add a music library and run a scan to populate this view."),
    );
    return;
  }
  count.textContent = "· " + total;
  let grid;
  if (type === "music.track") {
    const sorted = [...list].sort((a, b) => entityDisplayName(a).localeCompare(entityDisplayName(b)));
    grid = batchedGrid(sorted, (e, i) => trackRow(e, { ctx, queueEntities: sorted, index: i, number: i + 1, columns: true }));
    grid.classList.add("track-list");
  } else {
    grid = batchedGrid(list, (e) => entityCard(e, ctx), entityCardKey);
  }
  body.replaceWith(grid);
  ctx.setRouteUpdater(() => {
    if (!grid.isConnected) return false;
    if (!entityStore.hasType(type)) return true;
    const next = entityStore.byType(type);
    count.textContent = "· " + (Number.isFinite(next.total) ? next.total : next.length);
    grid.replaceList(next);
    return true;
  });
}

const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

// The related tracks of a detail, in disc, track and name order.
export function albumTracks(detail) {
  const seen = new Map();
  const add = (e) => {
    if (e && e.type === "music.track" && e.id && !seen.has(e.id)) seen.set(e.id, e);
  };
  for (const r of detail.relationships || []) add(r && r.entity);
  for (const e of detail.outgoing || []) add(e);
  for (const e of detail.incoming || []) add(e);
  return [...seen.values()].sort((a, b) => {
    const x = a.attrs || {};
    const y = b.attrs || {};
    return (
      num(x.disc) - num(y.disc) ||
      num(x.trackNo) - num(y.trackNo) ||
      String(a.sortName || a.canonicalName || "").localeCompare(String(b.sortName || b.canonicalName || ""))
    );
  });
}

export function entityHeader(entity, { hasArt = true, extra = null } = {}) {
  const e = entity || {};
  const a = e.attrs || {};
  const holder = el("span", { class: "art-placeholder", "aria-hidden": "true" }, placeholderIcon(e.type));
  let img = holder;
  if (hasArt) {
    img = el("img", { class: "hero-img", src: artworkThumbURL(e.id, 320), alt: "" });
    img.onerror = () => img.replaceWith(holder);
  }
  const facts = [a.artist, a.year || a.releaseDate].filter(Boolean).join(" · ");
  return el("header", { class: "entity-hero" }, [
    el("div", { class: "hero-art" }, img),
    el("div", { class: "hero-copy" }, [
      el("div", { class: "hero-eyebrow" }, humanKind(e.type)),
      el("h1", { class: "page-title" }, entityDisplayName(e)),
      facts ? el("div", { class: "hero-facts" }, facts) : null,
      e.description ? el("p", { class: "hero-description" }, e.description) : null,
      extra || null,
    ]),
    el("div", { class: "entity-actions" }),
  ]);
}

export async function renderEntity(mount, ctx, id, query) {
  const cached = entityStore.detailCached(id);
  if (!cached) mount.appendChild(ctx.loading("Loading details"));
  let detail = cached;
  if (!detail) {
    try {
      detail = await entityStore.detail(id);
    } catch (err) {
      showError(mount, ctx, err);
      return;
    }
  }
  if (!detail || !detail.entity) {
    showError(mount, ctx, new Error("entity not found"));
    return;
  }
  if (!mount.isConnected) return;
  clear(mount);
  const entity = detail.entity;
  const known = entityStore.get(id);
  const hasArt = !(Array.isArray(detail.artwork) && detail.artwork.length === 0 && !(known && known.hasArt));
  mount.appendChild(entityHeader(entity, { hasArt }));
  if (entity.type === "music.album") {
    const tracks = albumTracks(detail);
    const albumArtist = (entity.attrs && entity.attrs.artist) || "";
    const rows = tracks.map((t, i) => trackRow(t, { ctx, queueEntities: tracks, index: i, albumArtist }));
    mount.appendChild(el("section", { class: "album-tracks" }, rows));
    const focus = query && typeof query.get === "function" ? query.get("track") : query && query.track;
    if (focus) {
      const row = rows.find((r) => r.getAttribute("data-track") === focus);
      if (row) {
        row.classList.add("focused");
        const y = Number(query && typeof query.get === "function" ? query.get("y") : NaN);
        anchorRowAt(row, Number.isFinite(y) && query.get("y") !== "" ? y : undefined);
      }
    }
  }
  const seenAt = entityStore.get(id) ? entityStore.get(id).updatedAt : undefined;
  ctx.setRouteUpdater(() => {
    const now = entityStore.get(id);
    return !now || now.updatedAt === seenAt;
  });
}
