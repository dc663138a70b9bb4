// Card, rail and card-action machinery shared by the shelves of cards and
// the list pages: the home cache with its cached fetch, card items and
// their shapes, entity cards with their action menu, card rails and their
// arrows, and the playable track record of an entity id.

import { api as defaultApi, artworkThumbURL } from "../data/api.js";
import { configureHomeCache, HOME_CACHE_KEY, homeCacheEntries, homeCacheToken, writeHomeCache } from "../data/home-cache.js";
import { favoriteButton } from "./favorites.js";
import { addToListenLater } from "./listenlater.js";
import { entityHash } from "./nav.js";
import { addToPlaylistFlow } from "./playlists.js";
import { entityStore } from "../data/store.js";
import { playableTracksForMusicEntity } from "./music-cards.js";
import { trackFromEntity } from "./trackrow.js";
import { el, entityDisplayName, firstText, humanKind, isRawHexID, mayAskArtwork, toast } from "./ui.js";

export { HOME_CACHE_KEY };
export const HOME_BUDGET_MS = 350;

let deps = {
  api: defaultApi,
  store: entityStore,
  notify: toast,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (t) => globalThis.clearTimeout(t),
};

// Replaces the server, store, toast, storage and timers the module uses
// (tests and other hosts); answers a function that restores the previous ones.
export function configureHome(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  const cache = {};
  for (const k of ["api", "storage", "setTimeout", "clearTimeout"]) if (next[k]) cache[k] = next[k];
  const restoreCache = Object.keys(cache).length ? configureHomeCache(cache) : () => {};
  return () => {
    deps = before;
    restoreCache();
  };
}

// --- the home cache ---

// Every section's last fresh value for the active profile; an unreadable
// cache, or one of another profile, counts as empty.
export const homeCacheReadAll = () => homeCacheEntries();

const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

// The fresh value when it comes within the budget, else the cached one
// (the late answer still refreshes the cache), else the late answer, else
// whatever the cache holds once the request has failed.
export function homeCached(key, fetcher, { budgetMs = HOME_BUDGET_MS } = {}) {
  const token = homeCacheToken();
  const fetched = Promise.resolve()
    .then(() => fetcher())
    .then((value) => {
      if (value !== undefined) writeHomeCache(key, value, token);
      return value;
    });
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      deps.clearTimeout(timer);
      resolve(value);
    };
    const cachedNow = async () => {
      await token.profile;
      return homeCacheEntries();
    };
    const timer = deps.setTimeout(async () => {
      if (settled) return;
      const cached = await cachedNow();
      if (has(cached, key)) finish(cached[key]);
    }, budgetMs);
    fetched.then(finish, async () => finish((await cachedNow())[key]));
  });
}

// --- names ---

// A track title without a path, a leading track number or a leading hash.
export function cleanTrackTitle(value) {
  let s = String(value ?? "").trim();
  if (/[\\/]/.test(s)) s = s.split(/[\\/]/).pop();
  s = s.replace(/^\d{1,3}[\s._-]+/, "");
  s = s.replace(/^[0-9a-f]{16,}[\s._-]*/i, "");
  s = s.trim();
  return !s || isRawHexID(s) ? "Untitled" : s;
}

const RAW_ID = /\b(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{16,})\b/gi;

// A secondary label without raw identifiers; "" when nothing else is left.
export function cleanSecondaryLabel(value) {
  const s = String(value ?? "")
    .replace(RAW_ID, "")
    .replace(/\s+/g, " ")
    .replace(/^[\s·,|–-]+|[\s·,|–-]+$/g, "")
    .trim();
  return s;
}

// --- card items and shapes ---

const SHORT_TYPES = {
  album: "music.album",
  artist: "music.artist",
  track: "music.track",
  movie: "movies.movie",
  show: "tv.show",
  season: "tv.season",
  episode: "tv.episode",
  game: "games.game",
  issue: "comics.issue",
  book: "audiobooks.book",
  podcast: "podcasts.podcast",
};

// The full entity type of an item.
export function itemType(item) {
  const i = item || {};
  const raw = firstText(i.entityType, i.type, i.kind, i.mediaType).toLowerCase();
  if (!raw || raw.includes(".")) return raw;
  return SHORT_TYPES[raw] || raw;
}

const clamp01 = (n) => (Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0);

// One card item of a home payload or continue item.
export function normalizeCardItem(item) {
  const i = item || {};
  const e = i.entity && typeof i.entity === "object" ? i.entity : null;
  const entityId = String(firstText(i.entityId, e && e.id, i.id));
  const type = itemType(e && !firstText(i.entityType, i.type, i.kind, i.mediaType) ? e : i);
  const title = firstText(i.title, i.name, e ? entityDisplayName(e, "") : "");
  const out = {
    entityId,
    type,
    title: title && !isRawHexID(title) ? title : "Untitled",
    subtitle: cleanSecondaryLabel(i.subtitle),
  };
  const hasArt = typeof i.hasArt === "boolean" ? i.hasArt : e && typeof e.hasArt === "boolean" ? e.hasArt : undefined;
  if (hasArt !== undefined) out.hasArt = hasArt;
  if (i.artworkEntityId) out.artworkEntityId = String(i.artworkEntityId);
  if (i.artworkUri) out.artworkUri = String(i.artworkUri);
  if (i.route) out.route = String(i.route);
  if (i.progress !== undefined) out.progress = clamp01(Number(i.progress));
  if (i.playable) out.playable = i.playable;
  if (i.watched !== undefined) out.watched = !!i.watched;
  if (i.favorite !== undefined) out.favorite = !!i.favorite;
  return out;
}

const POSTER_TYPES = new Set(["movies.movie", "tv.show", "tv.season", "games.game", "comics.issue", "audiobooks.book"]);
export const PLAYABLE_TYPES = new Set(["music.track", "movies.movie", "tv.episode", "games.game", "audiobooks.book", "podcasts.episode"]);
export const MUSIC_CONTAINERS = new Set(["music.album", "music.artist", "music.composer"]);

// The shape class of a card: is-person, is-poster, is-wide or is-square.
export function shapeClass(type, person) {
  if (person) return "is-person";
  if (POSTER_TYPES.has(type)) return "is-poster";
  if (type === "tv.episode") return "is-wide";
  return "is-square";
}

export function cardClass(type, person) {
  return "card " + shapeClass(type, person) + (person ? " person" : "");
}

const allShaped = (shapes, shape) => shapes.length > 0 && shapes.every((s) => s === shape);

// The scroller class of a rail whose cards have the given shape classes.
export function railScrollerClass(shapes) {
  if (allShaped(shapes, "is-poster")) return "rail-scroller poster";
  if (allShaped(shapes, "is-wide")) return "rail-scroller wide";
  return "rail-scroller";
}

// The grid class of a grid whose cards have the given shape classes.
export function gridClassForShapes(shapes) {
  if (allShaped(shapes, "is-poster")) return "grid posters";
  if (allShaped(shapes, "is-wide")) return "grid wide";
  return "grid";
}

const MODE_ICONS = { music: "🎵", movies: "🎬", tv: "📺", games: "🎮", comics: "📚", audiobooks: "📕", podcasts: "🎙" };

export function cardPlaceholder(type, person) {
  if (person) return "👤";
  return MODE_ICONS[String(type || "").split(".")[0]] || "📁";
}

// --- playable records ---

const relList = (v) => (Array.isArray(v) ? v : []);

function relatedOf(detail, type) {
  for (const r of relList(detail && detail.relationships)) {
    const n = r && (r.entity || r);
    if (n && n.type === type) return n;
  }
  for (const n of [...relList(detail && detail.outgoing), ...relList(detail && detail.incoming)]) {
    const x = n && (n.entity || n);
    if (x && x.type === type) return x;
  }
  return null;
}

// The track record of an entity detail answer, or null when the entity
// cannot be played.
export function playableFromDetail(detail) {
  const e = (detail && (detail.entity || detail)) || {};
  const a = e.attrs || {};
  if (!e.id) return null;
  if (e.type === "music.track") {
    const artist = relatedOf(detail, "music.artist");
    const album = relatedOf(detail, "music.album");
    const t = {
      id: e.id,
      title: cleanTrackTitle(firstText(a.title, a.name, e.canonicalName)),
      artist: cleanSecondaryLabel(a.artist) || (artist ? entityDisplayName(artist, "") : ""),
      artistId: firstText(a.artistId) || (artist ? artist.id : ""),
      album: cleanSecondaryLabel(a.album) || (album ? entityDisplayName(album, "") : ""),
      albumId: firstText(a.albumId) || (album ? album.id : ""),
      ext: firstText(a.ext).toLowerCase(),
      chip: !!a.chiptune,
    };
    if (a.subsong !== undefined && a.subsong !== null && Number.isFinite(Number(a.subsong))) t.subsong = Math.trunc(Number(a.subsong));
    return t;
  }
  if (firstText(a.ext) || ["movies.movie", "tv.episode", "games.game"].includes(e.type)) {
    return {
      id: e.id,
      title: entityDisplayName(e),
      artist: firstText(a.show, a.studio, a.director, a.platform, a.series),
      ext: firstText(a.ext).toLowerCase(),
      video: e.type === "movies.movie" || e.type === "tv.episode",
    };
  }
  return null;
}

// One detail request for the track record of an entity id (null when it
// cannot be played).
export async function playableFromEntityID(id) {
  const key = String(id ?? "");
  if (!key) return null;
  return playableFromDetail(await deps.api.entity(key));
}

// --- the card action menu ---

const NOTHING_PLAYABLE = "No playable file is available for this item";

// The tracks an item plays: a music container's tracks, else its one
// playable record (its own, the store's, else a detail request).
async function tracksOf(item) {
  const { store } = deps;
  if (MUSIC_CONTAINERS.has(item.type)) {
    const e = store.get(item.entityId) || { id: item.entityId, type: item.type, attrs: {}, name: item.title };
    return playableTracksForMusicEntity(e);
  }
  if (item.playable) return [item.playable];
  const known = store.get(item.entityId);
  if (known && PLAYABLE_TYPES.has(known.type)) return [trackFromEntity(known)];
  const p = await playableFromEntityID(item.entityId);
  return p ? [p] : [];
}

async function mustTracks(item) {
  const tracks = await tracksOf(item);
  if (!tracks.length) throw new Error(NOTHING_PLAYABLE);
  return tracks;
}

const go = (ctx, hash) => {
  if (ctx && typeof ctx.go === "function") ctx.go(hash);
  else globalThis.location.hash = hash;
};

const call = (ctx, name, ...args) => {
  if (ctx && typeof ctx[name] === "function") ctx[name](...args);
};

// Takes a continue item off every continue rail on the page and out of the
// cached continue list; a rail left empty goes.
function dropContinueItem(item, from) {
  const id = item.entityId;
  const doc = from && from.ownerDocument;
  for (const card of doc ? [...doc.querySelectorAll(".continue-rail .card")] : []) {
    if (card.getAttribute("data-entity-id") !== id) continue;
    const rail = card.closest(".continue-rail");
    card.remove();
    if (rail && !rail.querySelector(".card")) rail.remove();
  }
  const token = homeCacheToken();
  return token.profile.then(() => {
    const cached = homeCacheReadAll()["overview:continue"];
    if (!Array.isArray(cached)) return undefined;
    const kept = cached.filter((c) => String((c && (c.entityId || (c.entity && c.entity.id) || c.id)) || "") !== id);
    return writeHomeCache("overview:continue", kept, token);
  });
}

// The "⋯" menu of a card; opts.heart false leaves the heart out, opts.cont
// marks a continue item.
export function cardActionMenu(item, ctx, opts = {}) {
  const title = item.title || "Untitled";
  const details = el("details", { class: "action-overflow card-overflow", "data-context-title": title });
  const button = (label, action, extra = {}) =>
    el(
      "button",
      {
        type: "button",
        class: "menu-item",
        role: "menuitem",
        ...extra,
        onclick: async (ev) => {
          ev.stopPropagation();
          details.open = false;
          try {
            await action();
          } catch (err) {
            deps.notify((err && err.message) || "Could not " + label.toLowerCase());
          }
        },
      },
      label,
    );
  const playable = PLAYABLE_TYPES.has(item.type);
  const container = MUSIC_CONTAINERS.has(item.type);
  const items = [];
  if (opts.cont && playable) {
    const resumed = async (from) => {
      const tracks = await mustTracks(item);
      call(ctx, "playTrack", tracks[0], { source: from, resume: from === "continue" });
    };
    items.push(button("Resume", () => resumed("continue")), button("Play from Beginning", () => resumed("card_action")));
  } else if (playable || container) {
    items.push(
      button("Play", async () => {
        const tracks = await mustTracks(item);
        if (tracks.length === 1) call(ctx, "playTrack", tracks[0], { source: "card_action" });
        else call(ctx, "playQueue", tracks, 0, { source: "card_action" });
      }),
    );
  }
  if (playable || container) {
    items.push(
      button("Play Next", async () => call(ctx, "addNext", await mustTracks(item), { source: "card_action" })),
      button("Add to Queue", async () => call(ctx, "addToQueue", await mustTracks(item), { source: "card_action" })),
    );
  }
  if (opts.heart !== false && item.entityId) items.push(favoriteButton(item.entityId, !!item.favorite));
  items.push(button("Add to Playlist", () => addToPlaylistFlow(item.entityId, title)));
  if (item.type.startsWith("music.")) items.push(button("Add to Listen Later", () => addToListenLater(item.entityId, title)));
  if (item.type === "movies.movie" || item.type === "tv.episode") {
    const label = () => (item.watched ? "Mark Unwatched" : "Mark Watched");
    const toggle = button(label(), async () => {
      const want = !item.watched;
      await deps.api.setWatched(item.entityId, want);
      item.watched = want;
      toggle.textContent = label();
      toggle.setAttribute("aria-pressed", want ? "true" : "false");
      if (want) {
        deps.store.rememberProgress(item.entityId, { entityId: item.entityId, completed: true }, { silent: true });
        if (opts.cont) dropContinueItem(item, details);
      } else {
        deps.store.forgetProgress(item.entityId, { silent: true });
      }
      deps.notify(want ? "Marked watched" : "Marked unwatched");
    }, { "aria-pressed": item.watched ? "true" : "false" });
    items.push(toggle);
  }
  if (opts.cont) {
    items.push(
      button("Remove from Continue Watching", async () => {
        await deps.api.deleteProgress(item.entityId);
        deps.store.forgetProgress(item.entityId, { silent: true });
        dropContinueItem(item, details);
        deps.notify("Removed from Continue Watching");
      }),
    );
  }
  items.push(button("Get Info", () => go(ctx, entityHash(item.entityId))));
  details.appendChild(el("summary", { title: "More actions", "aria-label": "More actions for " + title }, "⋯"));
  const panel = el("div", { class: "menu-panel", role: "menu" }, items);
  panel.onclick = (ev) => ev.stopPropagation();
  details.appendChild(panel);
  details.onclick = (ev) => ev.stopPropagation();
  return details;
}

// --- cards ---

// Makes node an interactive card: focusable, activated by a click that did
// not start on a nested control or by Enter or Space on the card itself. To
// assistive technology it is a labelled group, as the other cards are: a
// button may not hold the controls a card has, and its label ("Open …")
// need not repeat the card's subtitle.
export function interactiveCard(node, activate) {
  node.setAttribute("role", "group");
  node.setAttribute("tabindex", "0");
  node.setAttribute("data-focus-item", "");
  const run = async () => {
    try {
      await activate();
    } catch (err) {
      deps.notify((err && err.message) || "Could not open this item");
    }
  };
  node.onclick = (ev) => {
    if (ev && ev.defaultPrevented) return;
    const t = ev && ev.target;
    if (t && t !== node && typeof t.closest === "function" && t.closest("button, a, details, summary")) return;
    run();
  };
  node.onkeydown = (ev) => {
    if (ev.target !== node || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    run();
  };
  return node;
}

// The record that says whether entity id has a picture: own when it says
// so (hasArt), else the entity store's record when it holds one, else the
// bare id, whose picture is asked for.
function artRecord(id, own) {
  if (!id) return null;
  if (own && typeof own.hasArt === "boolean") return { id, hasArt: own.hasArt };
  const known = deps.store && typeof deps.store.get === "function" ? deps.store.get(id) : null;
  return known && typeof known.hasArt === "boolean" ? { id, hasArt: known.hasArt } : { id };
}

// A card's art: the thumbnail of the record's entity unless its record says
// it has none (mayAskArtwork), else the picture address, else the icon.
function cardArtBlock(record, uri, icon, round) {
  const holder = () => el("span", { class: "art-placeholder", "aria-hidden": "true" }, icon);
  const src = mayAskArtwork(record) ? artworkThumbURL(record.id, 320) : uri || "";
  if (!src) return el("div", { class: "card-art" + (round ? " round" : "") }, holder());
  const img = el("img", { class: "art-img", src, alt: "", loading: "lazy", decoding: "async" });
  img.onerror = () => img.replaceWith(holder());
  return el("div", { class: "card-art" + (round ? " round" : "") }, img);
}

// The card of one entity: art, heart, action menu, name and subtitle;
// activation opens the entity.
export function homeEntityCard(entity, person, type, ctx) {
  const e = entity || {};
  const a = e.attrs || {};
  const t = type || e.type || "";
  const title = entityDisplayName(e);
  const item = { entityId: String(e.id || ""), type: t, title, favorite: !!a.favorite, watched: !!e.watched };
  const subtitle = person
    ? humanKind(t)
    : firstText(cleanSecondaryLabel(a.artist), a.year, a.platform);
  const card = el(
    "div",
    {
      class: cardClass(t, person),
      title,
      "aria-label": "Open " + title,
      "data-context-title": title,
      "data-entity-id": item.entityId || null,
      "data-focus-key": item.entityId || null,
    },
    [
      cardArtBlock(artRecord(item.entityId, e), "", cardPlaceholder(t, person), person),
      el("div", { class: "card-actions" }, [item.entityId ? favoriteButton(item.entityId, item.favorite) : null, cardActionMenu(item, ctx, { heart: false })]),
      el("div", { class: "card-title" }, title),
      subtitle ? el("div", { class: "card-subtitle" }, String(subtitle)) : null,
    ],
  );
  return interactiveCard(card, () => go(ctx, entityHash(item.entityId)));
}

// --- rails ---

export function railArrows(scroller) {
  const by = (dir) => () => {
    const width = scroller.clientWidth || 0;
    scroller.scrollBy({ left: dir * Math.max(240, 0.8 * width), behavior: "smooth" });
  };
  return el("div", { class: "rail-arrows" }, [
    el("button", { type: "button", class: "rail-arrow", "aria-label": "Scroll back", title: "Scroll back", onclick: by(-1) }, "‹"),
    el("button", { type: "button", class: "rail-arrow", "aria-label": "Scroll forward", title: "Scroll forward", onclick: by(1) }, "›"),
  ]);
}

// A rail heading: with a hash, a link that navigates through the shell.
export function railTitleLink(title, hash, ctx) {
  if (!hash) return el("h2", { class: "rail-title" }, title);
  const link = el("a", { class: "rail-title-link", href: hash }, title);
  link.onclick = (ev) => {
    ev.preventDefault();
    go(ctx, hash);
  };
  return el("h2", { class: "rail-title" }, link);
}

const isContinue = (card) => {
  const t = String((card && (card.title || card.section)) || "").trim().toLowerCase();
  return t === "continue" || t.startsWith("continue ");
};

// The recently added list of a card's mode, or "" when the card names no
// known mode.
function recentHashOf(card, ctx) {
  const modeId = String((card && card.modeId) || "");
  if (modeId === "music") return "#/recent/music.album";
  const mode = ((ctx && ctx.modes) || []).find((m) => m && m.id === modeId);
  const type = mode && typeof ctx.defaultTypeFor === "function" ? ctx.defaultTypeFor(mode) : "";
  return type ? "#/recent/" + type : "";
}

function railItemCard(item, ctx, cont) {
  const person = item.type.endsWith(".artist") || item.type.endsWith(".person");
  const artId = item.artworkEntityId || item.entityId;
  // The item's own record speaks for its own entity only (not a show's art).
  const art = cardArtBlock(artRecord(artId, artId === item.entityId ? item : null), item.artworkUri, cardPlaceholder(item.type, person), person);
  const cls = cont ? "card continue-card" : cardClass(item.type, person) + (item.type.endsWith(".genre") ? " living-genre-card" : "");
  if (cont) {
    art.appendChild(el("span", { class: "play-badge", "aria-hidden": "true" }, "▶"));
    if (item.progress > 0) {
      const pct = Math.round(item.progress * 100);
      art.appendChild(el("div", { class: "card-progress", "aria-hidden": "true" }, el("div", { class: "card-progress-bar", style: `width:${pct}%` })));
    }
  }
  const card = el(
    "div",
    {
      class: cls,
      title: item.title,
      "aria-label": (cont ? "Resume " : "Open ") + item.title,
      "data-context-title": item.title,
      "data-entity-id": item.entityId || null,
      "data-focus-key": item.entityId || item.route || item.title,
    },
    [
      art,
      el("div", { class: "card-actions" }, cardActionMenu(item, ctx, { cont })),
      el("div", { class: "card-title" }, item.title),
      item.subtitle ? el("div", { class: "card-subtitle" }, item.subtitle) : null,
    ],
  );
  const open = () => go(ctx, item.route || entityHash(item.entityId));
  return interactiveCard(card, async () => {
    if (!cont) return open();
    const playable = item.playable || (item.entityId ? await playableFromEntityID(item.entityId).catch(() => null) : null);
    if (!playable) return open();
    call(ctx, "playTrack", playable, { source: "continue", resume: true });
    return undefined;
  });
}

// One rail of a home payload card: a wrapping grid of genre tiles when
// every item is a genre, else a scroller of cards with arrows.
export function cardRail(card, ctx) {
  const c = card || {};
  const items = (Array.isArray(c.items) ? c.items : []).map(normalizeCardItem);
  if (items.length && items.every((i) => i.type.endsWith(".genre"))) {
    const tiles = items.map((i) => {
      const tile = el("div", { class: "genre-tile", title: i.title, "aria-label": "Open " + i.title, "data-entity-id": i.entityId || null }, [
        mayAskArtwork(artRecord(i.artworkEntityId, null)) ? el("img", { class: "genre-tile-art", src: artworkThumbURL(i.artworkEntityId, 640), alt: "", loading: "lazy" }) : null,
        el("div", { class: "genre-tile-scrim", "aria-hidden": "true" }),
        el("div", { class: "genre-tile-name" }, i.title),
        i.subtitle ? el("div", { class: "genre-tile-sub" }, i.subtitle) : null,
      ]);
      return interactiveCard(tile, () => go(ctx, i.route || entityHash(i.entityId)));
    });
    return el("section", { class: "rail genre-rail" }, [
      el("div", { class: "rail-head" }, railTitleLink(firstText(c.title, c.section) || "Genres", "", ctx)),
      el("div", { class: "genre-tile-grid" }, tiles),
    ]);
  }
  const cont = isContinue(c);
  const cards = items.map((i) => railItemCard(i, ctx, cont));
  const shapes = cont ? cards.map(() => "is-wide") : items.map((i) => shapeClass(i.type, i.type.endsWith(".artist")));
  const scroller = el("div", { class: railScrollerClass(shapes), "data-focus-container": "rail:" + firstText(c.title, c.section, "featured") }, cards);
  return el("section", { class: "rail" + (cont ? " continue-rail" : "") }, [
    el("div", { class: "rail-head" }, [
      railTitleLink(firstText(c.title, c.section) || "Featured", cont ? "" : recentHashOf(c, ctx), ctx),
      c.subtitle ? el("div", { class: "rail-subtitle" }, String(c.subtitle)) : null,
      railArrows(scroller),
    ]),
    scroller,
  ]);
}
