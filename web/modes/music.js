// Music mode views: the music entity types and their grid routes, the type
// grids and the page of one music entity.
//
// The grids are windowed: only the rows near the viewport are in the
// document, with an alphabet rail and a "Filters" bar above them.

import { api, artworkThumbURL } from "../api.js";
import { entityHash } from "../nav.js";
import { compareEntities, entityStore } from "../store.js";
import { anchorRowAt, trackRow } from "../trackrow.js";
import { clear, el, entityDisplayName, humanKind, placeholderIcon, releaseCard } from "../ui.js";
import { favoriteButton } from "../favorites.js";
import { focusBar } from "../library-focus.js";
import { addToListenLater } from "../listenlater.js";
import { addToPlaylistFlow } from "../playlists.js";
import { trackFromEntity } from "../trackrow.js";
import { cardArt, safeDisplayName } from "../ui.js";
import { virtualGrid } from "../virtual-grid.js";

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

const PERSON_TYPES = new Set(MUSIC_TYPES.filter((t) => t.person).map((t) => t.type));
const PLAYABLE_FROM_CARD = (type) => type === "music.track" || type === "music.album" || PERSON_TYPES.has(type);

// The queue entries that playing an entity would enqueue: a track itself,
// anything else its related tracks in disc and track order (none when the
// detail cannot be loaded).
export async function playableTracksForMusicEntity(entity, deps = {}) {
  const e = entity || {};
  if (!e.id) return [];
  if (e.type === "music.track") return [trackFromEntity(e)];
  const store = deps.store || entityStore;
  try {
    const detail = store.detailCached(e.id) || (await store.detail(e.id));
    return detail ? albumTracks(detail).map((t) => trackFromEntity(t)) : [];
  } catch {
    return [];
  }
}

// The record labels of an entity, trimmed, empties and case-insensitive
// repeats dropped.
export function labelNames(attrs) {
  const a = attrs || {};
  const raw = Array.isArray(a.labels) && a.labels.length ? a.labels : [a.label || a.publisher];
  const seen = new Set();
  const out = [];
  for (const v of raw) {
    const name = typeof v === "string" ? v.trim() : "";
    if (!name || seen.has(name.toLowerCase())) continue;
    seen.add(name.toLowerCase());
    out.push(name);
  }
  return out;
}

async function playFromCard(entity, ctx) {
  const tracks = await playableTracksForMusicEntity(entity);
  if (!tracks.length) return;
  if (tracks.length === 1) ctx.playTrack(tracks[0], { source: "play_now" });
  else ctx.playQueue(tracks, 0, { source: "play_now" });
}

function cardMenu(entity, ctx, title, playable) {
  const details = el("details", { class: "action-overflow card-menu" });
  const item = (label, action) =>
    el(
      "button",
      {
        type: "button",
        class: "menu-item",
        role: "menuitem",
        onclick: (ev) => {
          ev.stopPropagation();
          details.open = false;
          action();
        },
      },
      label,
    );
  const withTracks = (fn) => async () => {
    const tracks = await playableTracksForMusicEntity(entity);
    if (tracks.length) fn(tracks);
  };
  const items = [];
  if (playable) {
    items.push(item("Play", () => playFromCard(entity, ctx)));
    items.push(item("Play Next", withTracks((t) => ctx.addNext(t, { source: "card_action" }))));
    items.push(item("Add to Queue", withTracks((t) => ctx.addToQueue(t, { source: "card_action" }))));
  }
  items.push(item("Add to Playlist", () => addToPlaylistFlow(entity.id, title)));
  items.push(item("Add to Listen Later", () => addToListenLater(entity.id, title)));
  items.push(item("Get Info", () => ctx.go(entityHash(entity.id))));
  details.appendChild(el("summary", { title: "More actions", "aria-label": "More actions" }, "⋯"));
  const panel = el("div", { class: "menu-panel", role: "menu" }, items);
  panel.onclick = (ev) => ev.stopPropagation();
  details.appendChild(panel);
  details.onclick = (ev) => ev.stopPropagation();
  details.onkeydown = (ev) => {
    if (ev.key !== "Escape" || !details.open) return;
    ev.stopPropagation();
    details.open = false;
    const summary = details.querySelector("summary");
    if (summary) summary.focus();
  };
  return details;
}

// One grid card. The card is a focusable group rather than a button so that
// its play badge, heart and menu can be buttons of their own; a click or
// Enter/Space on it plays a track or opens any other entity.
export function entityCard(entity, ctx, person) {
  const e = entity || {};
  const a = e.attrs || {};
  const isPerson = person === undefined ? PERSON_TYPES.has(e.type) : !!person;
  const title = entityDisplayName(e);
  const isTrack = e.type === "music.track";
  let subtitle = "";
  if (e.type === "music.album") subtitle = a.artist || "";
  else if (isTrack) subtitle = a.artist || (a.ext ? "." + a.ext : "");
  else if (!["music.format", "music.artist", "music.composer"].includes(e.type)) subtitle = humanKind(e.type);
  const playable = PLAYABLE_FROM_CARD(e.type) || isPerson;
  const art = cardArt(e, isPerson, { play: playable, onPlay: () => playFromCard(e, ctx) });
  const actions = el("div", { class: "card-actions" }, [
    e.id ? favoriteButton(e.id, !!a.favorite) : null,
    cardMenu(e, ctx, title, playable),
  ]);
  const activate = () => {
    if (isTrack) ctx.playTrack(trackFromEntity(e), { source: "play_now" });
    else ctx.go(entityHash(e.id));
  };
  const card = el(
    "div",
    {
      class: (isPerson ? "card person music-card" : "card album-card music-card"),
      role: "group",
      tabindex: "0",
      title,
      "aria-label": (isTrack ? "Play " : "Open ") + title,
      "data-entity-id": e.id || null,
      "data-focus-key": e.id || null,
      "data-focus-item": "",
    },
    [
      art,
      actions,
      el("div", { class: "card-title" }, title),
      subtitle ? el("div", { class: "card-subtitle" }, subtitle) : null,
    ],
  );
  card.onclick = (ev) => {
    const t = ev && ev.target;
    if (t && t !== card && typeof t.closest === "function" && t.closest("button, summary, details, a")) return;
    activate();
  };
  card.onkeydown = (ev) => {
    if (ev.target !== card || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    activate();
  };
  if (isTrack && e.id && api.isLocalServer()) {
    // Warm the track's playback once someone shows interest in it.
    const warm = () => {
      card.removeEventListener("pointerenter", warm);
      card.removeEventListener("focusin", warm);
      api.prewarm(e.id);
    };
    if (typeof card.addEventListener === "function") {
      card.addEventListener("pointerenter", warm);
      card.addEventListener("focusin", warm);
    }
  }
  return card;
}

// Replaces a page that is still shown with the shell's error state.
function showError(mount, ctx, err) {
  if (!mount.isConnected) return;
  clear(mount);
  mount.appendChild(ctx.errorState(err));
}

function pageCrumbs(ctx, pairs) {
  const node = typeof ctx.breadcrumbs === "function" ? ctx.breadcrumbs(pairs) : null;
  return node && typeof node === "object" && node.nodeType ? node : null;
}

const titleOrder = new Intl.Collator();
const byTitle = (list) =>
  list
    .map((e) => [entityDisplayName(e), e])
    .sort((a, b) => titleOrder.compare(a[0], b[0]))
    .map((pair) => pair[1]);
const countOf = (list) => (Number.isFinite(list.total) ? list.total : list.length);

// The windowed body of a type grid: the "Filters" bar above a card grid (or,
// for tracks, a one-column list of numbered track rows). update() takes a
// new unfiltered list and keeps scroll and focus.
export function typeListView(ctx, type, list, count, opts = {}) {
  const tracks = type === "music.track";
  const prepare = (l) => (tracks ? byTitle(l) : l);
  let all = prepare(list);
  let total = countOf(list);
  let shown = all;
  let queue = null;
  const queueOf = () => queue || (queue = shown.map((e) => trackFromEntity(e)));
  const bar = opts.filters === false ? null : focusBar({ type, items: all, onChange: () => refilter() });
  const grid = virtualGrid({
    items: shown,
    gridClass: tracks ? "track-list vlist" : "grid",
    focusContainer: opts.focusContainer || "music-grid:" + type,
    alphaOf: opts.rail === false ? null : (e) => entityDisplayName(e),
    fixedCols: tracks ? 1 : undefined,
    cardKey: tracks ? undefined : (e) => e && e.id,
    buildCard: tracks
      ? (e, i) => trackRow(e, { ctx, queue: queueOf(), queueIndex: i, number: i + 1, columns: true })
      : (e) => entityCard(e, ctx),
  });
  const showCount = () => {
    if (!count) return;
    count.textContent = bar && bar.hasActive() ? `· ${shown.length} of ${total}` : "· " + total;
  };
  function refilter() {
    shown = bar ? bar.filter(all) : all;
    queue = null;
    showCount();
    grid.update(shown);
  }
  showCount();
  const node = el("div", { class: "music-type-grid" }, [bar ? bar.el : null, grid]);
  return {
    el: node,
    grid,
    update(next) {
      all = prepare(next);
      total = countOf(next);
      if (bar && typeof bar.setItems === "function") bar.setItems(all);
      refilter();
    },
  };
}

function gridHead(mount, ctx, crumbs, heading) {
  const crumb = pageCrumbs(ctx, crumbs);
  if (crumb) mount.appendChild(crumb);
  const count = el("span", { class: "muted-count" });
  mount.appendChild(el("h1", { class: "page-title" }, [heading + " ", count]));
  const skeleton = el("div", { class: "grid skeleton" }, Array.from({ length: 14 }, () => el("div", { class: "card skeleton-card" })));
  mount.appendChild(skeleton);
  return { count, skeleton };
}

export async function renderTypeGrid(mount, ctx, type, info, deps = {}) {
  const store = deps.store || entityStore;
  const t = info || MUSIC_TYPES.find((x) => x.type === type) || { plural: humanKind(type) + "s" };
  const { count, skeleton } = gridHead(mount, ctx, [["Music", "#/mode/music"], [t.plural]], t.plural);
  let list;
  try {
    list = await listType(type, deps);
  } catch (err) {
    showError(mount, ctx, err);
    return;
  }
  if (!mount.isConnected) return;
  if (!list.length) {
    skeleton.replaceWith(
      ctx.emptyState(`No ${t.plural.toLowerCase()} yet`, "Add a music library and run a scan to populate this view."),
    );
    return;
  }
  const view = typeListView(ctx, type, list, count);
  skeleton.replaceWith(view.el);
  ctx.setRouteUpdater(() => {
    if (!view.el.isConnected) return false;
    if (!store.hasType(type)) return true;
    view.update(store.byType(type));
    return true;
  });
}

const RECENT_LIMIT = 500;

// The recently added albums, newest first.
export async function renderRecentAlbums(mount, ctx, deps = {}) {
  const server = deps.api || api;
  const { count, skeleton } = gridHead(mount, ctx, [["Music"]], "Recently Added Albums");
  let list;
  try {
    list = await server.entities("music.album", RECENT_LIMIT, 0, "recent");
  } catch (err) {
    showError(mount, ctx, err);
    return;
  }
  if (!mount.isConnected) return;
  if (!list.length) {
    skeleton.replaceWith(ctx.emptyState("No albums yet", "Add a music library and run a scan to populate this view."));
    return;
  }
  const view = typeListView(ctx, "music.album", list, count, { rail: false, filters: false, focusContainer: "recent-grid:music.album" });
  skeleton.replaceWith(view.el);
  ctx.setRouteUpdater(() => view.el.isConnected);
}

// The wall of genre cards, in the server's order.
export async function renderGenreWall(mount, ctx, deps = {}) {
  const server = deps.api || api;
  const crumb = pageCrumbs(ctx, [["Music", "#/mode/music"], ["Genres"]]);
  if (crumb) mount.appendChild(crumb);
  mount.appendChild(el("h1", { class: "page-title" }, "Genres"));
  const skeleton = el("div", { class: "genre-wall skeleton" }, Array.from({ length: 12 }, () => el("div", { class: "genre-tile skeleton-card" })));
  mount.appendChild(skeleton);
  let cards = [];
  try {
    const answer = await server.genreCards();
    cards = Array.isArray(answer) ? answer : [];
  } catch {
    cards = [];
  }
  if (!mount.isConnected || !skeleton.isConnected) return;
  if (!cards.length) {
    skeleton.replaceWith(ctx.emptyState("No genres yet", "Scan a music library to populate the genre tree."));
    return;
  }
  const tiles = cards.filter((c) => c && c.id).map((c) => genreTile(c, ctx));
  skeleton.replaceWith(el("div", { class: "genre-wall" }, tiles));
}

export function genreTile(card, ctx) {
  const n = Number(card.albumCount) || 0;
  const name = safeDisplayName(card.name, "Genre");
  const picture = card.artistId
    ? el("img", { class: "genre-tile-img", src: artworkThumbURL(card.artistId, 160), alt: "", loading: "lazy", decoding: "async" })
    : null;
  if (picture) picture.onerror = () => picture.remove();
  return el(
    "button",
    { type: "button", class: "genre-tile", title: name, onclick: () => ctx.go(entityHash(card.id)) },
    [
      picture,
      el("span", { class: "genre-tile-scrim", "aria-hidden": "true" }),
      el("span", { class: "genre-tile-name" }, name),
      n > 0 ? el("span", { class: "genre-tile-count" }, `${n} ${n === 1 ? "album" : "albums"}`) : null,
    ],
  );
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
