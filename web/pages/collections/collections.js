// The shell's own list pages: the playlist grid and a playlist's page,
// Listen Later, Favorites, the daily mix page, browse pages, the full
// recently added and play-history lists, and the pages of client plug-ins.
// Mixed sets of entities show as track rows for tracks and card grids for
// the rest. The user lists paint the entity store's copy at once, then the
// server's answer.

import { api as defaultApi, artworkThumbURL } from "../../data/api.js";
import { shuffled } from "../../ui/entity-blocks.js";
import {
  gridClassForShapes, homeCacheReadAll, homeCached, homeEntityCard,
  interactiveCard, shapeClass,
} from "../../ui/home.js";
import { mixItems, mixSubtitle, usableMixes, dailyMixesCached } from "../../ui/daily-mixes.js";
import { entityCard as musicCard } from "../../ui/music-cards.js";
import { MUSIC_TYPES } from "../../ui/music-types.js";
import { gridClassForType, isPersonType, modeCard } from "../../ui/mode-cards.js";
import { normalizeAppHash } from "../../ui/nav.js";
import { createPlaylistFlow } from "../../ui/playlists.js";
import { pluginNavItems } from "../../ui/plugins.js";
import { entityStore } from "../../data/store.js";
import { notifyTrackRowsChanged, trackFromEntity, trackRow } from "../../ui/trackrow.js";
import { clear, el, entityDisplayName, firstText, humanKind, mayAskArtwork, toast } from "../../ui/ui.js";
import { virtualGrid } from "../../ui/virtual-grid.js";

export { mixSubtitle, usableMixes };

const LISTEN_LATER = "listen-later";

let deps = { api: defaultApi, store: entityStore, notify: toast, plugins: pluginNavItems, random: () => Math.random() };

// Replaces the server, store, toast, plug-in list and random source the
// module uses (tests and other hosts); answers a function that restores them.
export function configureCollections(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const entityOf = (x) => (x && x.entity && typeof x.entity === "object" ? x.entity : x);
const entitiesOf = (list) => (Array.isArray(list) ? list : []).map(entityOf).filter((e) => e && e.id);
const isTrack = (e) => e && e.type === "music.track";

// --- pure helpers ---

// A track's length in seconds: its analysed duration, else its tags'.
export function trackSeconds(entity) {
  const e = entity || {};
  const a = e.attrs || {};
  const f = (a.audioFeatures && typeof a.audioFeatures === "object" ? a.audioFeatures : null) || e.audioFeatures || {};
  for (const v of [f.duration_sec, a.durationSec, a.duration]) {
    const n = Number(v);
    if (n > 0) return n;
  }
  return 0;
}

// A playlist's total length: "<h> hr <m> min" from an hour and a half on,
// else "<m> min".
export function playlistDurationText(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s >= 5400) {
    let h = Math.floor(s / 3600);
    let m = Math.round((s - h * 3600) / 60);
    if (m === 60) {
      h += 1;
      m = 0;
    }
    return `${h} hr` + (m ? ` ${m} min` : "");
  }
  return `${Math.round(s / 60)} min`;
}

export const isMusicOnly = (entities) => entities.length > 0 && entities.every(isTrack);

// The playlist's summary line: its count and, for a music list of at least
// a minute, its length.
export function playlistSummary(entities) {
  const list = Array.isArray(entities) ? entities : [];
  if (!isMusicOnly(list)) return plural(list.length, "Item", "Items");
  const total = list.reduce((sum, e) => sum + trackSeconds(e), 0);
  const parts = [plural(list.length, "Track", "Tracks")];
  if (total >= 60) parts.push(playlistDurationText(total));
  return parts.join(" | ");
}

// A daily mix's length: "<h> hours" with one decimal from an hour and a
// half on, "<m> minutes" from a minute, else nothing.
export function mixDurationText(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s >= 5400) return `${(s / 3600).toFixed(1)} hours`;
  if (s >= 60) return `${Math.round(s / 60)} minutes`;
  return "";
}

export function isCurated(collection) {
  const c = collection || {};
  return c.createdBy === "system" || c.createdBy === "mode" || c.type === "system";
}

// The five genres most often named by the entities, ties by name.
export function topGenres(entities, limit = 5) {
  const counts = new Map();
  for (const e of entities || []) {
    const g = e && e.attrs && e.attrs.genres;
    for (const name of Array.isArray(g) ? g : typeof g === "string" ? [g] : []) {
      const n = String(name || "").trim();
      if (n) counts.set(n, (counts.get(n) || 0) + 1);
    }
  }
  return [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).slice(0, limit).map(([n]) => n);
}

const FAVORITE_GROUPS = [
  ["Favorite Artists", (e) => isPersonType(e.type) || e.type === "music.artist" || e.type === "music.composer"],
  ["Favorite Albums", (e) => e.type === "music.album"],
  ["Favorite Tracks", (e) => isTrack(e)],
  ["Favorite Items", () => true],
];

// The favourites in their groups: each entity in the first group that
// takes it, empty groups left out.
export function favoriteGroups(entities) {
  const groups = FAVORITE_GROUPS.map(([title]) => ({ title, items: [] }));
  for (const e of entities || []) {
    if (!e || !e.id) continue;
    const i = FAVORITE_GROUPS.findIndex(([, takes]) => takes(e));
    groups[i].items.push(e);
  }
  return groups.filter((g) => g.items.length);
}

const BROWSE_LABELS = { genre: "Genre", decade: "Decade", year: "Year", network: "Network", label: "Label", studio: "Studio", place: "Place" };

export function browseLabel(kind, answer) {
  const a = answer || {};
  if (firstText(a.label)) return firstText(a.label);
  const k = String(kind || "");
  return BROWSE_LABELS[k] || (k ? k.charAt(0).toUpperCase() + k.slice(1) : "");
}

const TYPE_ORDER = ["album", "artist", "movie", "show", "season", "episode", "game", "series", "issue", "book", "podcast"];

// The plural a section of entities of a type is headed by.
export function typePlural(type, modes) {
  for (const m of modes || []) {
    const info = ((m && m.entityTypes) || []).find((t) => t && t.id === type);
    if (info && info.plural) return info.plural;
    if (info && info.name) return info.name + "s";
  }
  const music = MUSIC_TYPES.find((t) => t.type === type);
  if (music) return music.plural;
  return humanKind(type) + "s";
}

// The browse answer's non-track entities grouped by type, in the fixed
// order of the types' last segments, then by label.
export function browseTypeGroups(entities, modes) {
  const byType = new Map();
  for (const e of entities) {
    if (isTrack(e)) continue;
    if (!byType.has(e.type)) byType.set(e.type, []);
    byType.get(e.type).push(e);
  }
  const rank = (type) => {
    const i = TYPE_ORDER.indexOf(String(type || "").split(".").pop());
    return i < 0 ? TYPE_ORDER.length : i;
  };
  return [...byType]
    .map(([type, items]) => ({ type, label: typePlural(type, modes), items }))
    .sort((a, b) => rank(a.type) - rank(b.type) || a.label.localeCompare(b.label));
}

// Keeps the entities every filled filter matches: the display name, the
// artist and the album attribute, each against its own trimmed, lower-cased
// text.
export function filterTracks(entities, filters) {
  const want = {};
  for (const k of ["track", "artist", "album"]) want[k] = String((filters && filters[k]) || "").trim().toLocaleLowerCase();
  const has = (value, text) => !text || String(value || "").toLocaleLowerCase().includes(text);
  return entities.filter((e) => {
    const a = (e && e.attrs) || {};
    return has(entityDisplayName(e), want.track) && has(a.artist, want.artist) && has(a.album, want.album);
  });
}

// --- shared builders ---

function heading(title, count) {
  return el("h1", { class: "page-title" }, [title + " ", el("span", { class: "muted-count list-count" }, count)]);
}

const FILTERS = [
  ["track", "Track"],
  ["artist", "Artist"],
  ["album", "Album"],
];

// Track rows of entities; options: columns (a header row), playlist (filter
// fields, no technical line, no heart, album thumbnails), hideTitle.
export function trackRowsSection(title, tracks, ctx, options = {}) {
  const all = entitiesOf(tracks);
  const playlist = !!options.playlist;
  const columns = !!(options.columns || playlist);
  const filters = { track: "", artist: "", album: "" };
  const list = el("div", { class: "tracklist" + (columns ? " columns" : "") + (playlist ? " playlist-mode" : "") });
  const rebuild = () => {
    const shown = playlist ? filterTracks(all, filters) : all;
    const queue = shown.map((e) => trackFromEntity(e));
    clear(list);
    if (header) list.appendChild(header);
    shown.forEach((e, i) => {
      const a = e.attrs || {};
      const thumbId = playlist ? firstText(a.albumId, a.sourceId, e.id) : undefined;
      const thumbRecord = thumbId && typeof deps.store.get === "function" ? deps.store.get(thumbId) : null;
      list.appendChild(
        trackRow(e, {
          ctx,
          queue,
          queueIndex: i,
          number: firstText(a.trackNo) || i + 1,
          columns,
          hideTechnical: playlist,
          hideFavorite: playlist,
          thumbnailID: thumbId,
          thumbnailWithoutArt: !!thumbRecord && !mayAskArtwork(thumbRecord),
        }),
      );
    });
    notifyTrackRowsChanged();
  };
  let header = null;
  if (columns && playlist) {
    header = el("div", { class: "track-row columns track-head playlist-head", role: "presentation" }, [
      el("div", { class: "th th-num" }),
      ...FILTERS.map(([key, label]) => {
        const input = el("input", {
          type: "search",
          class: "track-filter",
          placeholder: label,
          "aria-label": "Filter by " + label.toLowerCase(),
          autocomplete: "off",
          spellcheck: "false",
        });
        input.oninput = () => {
          filters[key] = input.value;
          rebuild();
        };
        return el("div", { class: "th th-" + key }, input);
      }),
      el("div", { class: "th th-length" }, "Length"),
      el("div", { class: "th th-plays" }, "Plays"),
    ]);
  } else if (columns) {
    header = el("div", { class: "track-row columns track-head", role: "presentation" }, ["#", "Track", "Length", "Artist", "Album", ""].map((t) => el("div", { class: "th" }, t)));
  }
  rebuild();
  const section = el("section", { class: "collection-section track-section" });
  if (title && !options.hideTitle) section.appendChild(el("h2", { class: "section-title" }, `${title} (${all.length})`));
  section.appendChild(list);
  return section;
}

const personOf = (e) => isPersonType(e.type) || e.type === "music.composer";

// A heading and a grid of entity cards shaped by their types.
export function entityGridSection(title, items, ctx) {
  const list = entitiesOf(items);
  const shapes = list.map((e) => shapeClass(e.type, personOf(e)));
  return el("section", { class: "collection-section grid-section" }, [
    el("h2", { class: "section-title" }, `${title} (${list.length})`),
    el("div", { class: gridClassForShapes(shapes), "data-focus-container": "collection:" + title }, list.map((e) => homeEntityCard(e, personOf(e), e.type, ctx))),
  ]);
}

export function entityCollectionSection(title, items, ctx) {
  const list = entitiesOf(items);
  return list.length && list.every(isTrack) ? trackRowsSection(title, list, ctx, { columns: true }) : entityGridSection(title, list, ctx);
}

// A mixed list: its tracks as rows, then the rest as a grid.
export function collectionItemSections(entities, ctx) {
  const list = entitiesOf(entities);
  const tracks = list.filter(isTrack);
  const others = list.filter((e) => !isTrack(e));
  const out = [];
  if (tracks.length) out.push(trackRowsSection("Tracks", tracks, ctx, { columns: true }));
  if (others.length) out.push(entityGridSection(tracks.length ? "Other Items" : "Items", others, ctx));
  return out;
}

// Shows the loading state while load runs: {value} once it answered on a
// page still shown (emptied), null when it failed (the error is shown) or
// the page has gone.
async function loadShown(mount, ctx, load) {
  mount.appendChild(ctx.loading("Loading"));
  let value;
  try {
    value = await load();
  } catch (err) {
    if (mount.isConnected) {
      clear(mount);
      mount.appendChild(ctx.errorState(err));
    }
    return null;
  }
  if (!mount.isConnected) return null;
  clear(mount);
  return { value };
}

// --- stale while revalidate ---

const sameAs = (value) => {
  try {
    return JSON.stringify(value);
  } catch {
    return null;
  }
};

// Paints the store's copy when it has one, then the server's answer merged
// into the store (unless it shows the same, so that what the user typed in
// the page stays); a failure shows the page error only when nothing was
// painted.
async function staleWhileRevalidate(mount, ctx, { label, snapshot, fetch, remember, render }) {
  const loadingNode = ctx.loading(label);
  mount.appendChild(loadingNode);
  let painted = false;
  let shown = null;
  const paint = (value) => {
    if (!mount.isConnected) return;
    const look = sameAs(value);
    if (painted && look !== null && look === shown) return;
    clear(mount);
    render(value);
    painted = true;
    shown = look;
  };
  const cached = snapshot();
  if (cached) paint(cached);
  let answer;
  try {
    answer = await fetch();
  } catch (err) {
    if (!painted && mount.isConnected) {
      clear(mount);
      mount.appendChild(ctx.errorState(err));
    }
    return;
  }
  if (!mount.isConnected) return;
  let merged;
  try {
    merged = remember(answer);
  } catch (err) {
    if (!painted) {
      clear(mount);
      mount.appendChild(ctx.errorState(err));
    }
    return;
  }
  paint(merged);
}

// --- playlists ---

const playlistKind = (p) => (p.type === "smart" ? "Smart" : p.type === "system" ? "Auto" : "Playlist");

export function playlistSubtitle(p) {
  const n = Array.isArray(p && p.items) ? p.items.length : 0;
  return n ? `${playlistKind(p)} · ${n} items` : playlistKind(p);
}

const visiblePlaylists = (list) =>
  (Array.isArray(list) ? list : [])
    .filter((p) => p && p.id !== undefined && String(p.id) !== LISTEN_LATER)
    .sort((a, b) => String(a.name || "").localeCompare(String(b.name || ""), undefined, { sensitivity: "base" }));

function playlistCard(p, ctx) {
  const name = firstText(p.name) || "Playlist";
  const card = el("div", { class: "card is-square playlist-card", title: name, "aria-label": "Open playlist " + name, "data-focus-key": "playlist:" + p.id }, [
    el("div", { class: "card-art" }, el("span", { class: "art-placeholder", "aria-hidden": "true" }, "🎶")),
    el("div", { class: "card-title" }, name),
    el("div", { class: "card-subtitle" }, playlistSubtitle(p)),
  ]);
  return interactiveCard(card, () => ctx.go("#/playlists/" + encodeURIComponent(p.id)));
}

export function renderPlaylists(mount, ctx) {
  const { api, store } = deps;
  const create = async () => {
    try {
      const made = await createPlaylistFlow();
      if (made && made.id !== undefined) ctx.go("#/playlists/" + encodeURIComponent(made.id));
    } catch (err) {
      deps.notify("Couldn’t create: " + ((err && err.message) || String(err)));
    }
  };
  return staleWhileRevalidate(mount, ctx, {
    label: "Loading playlists",
    snapshot: () => (store.playlistsKnown ? store.playlistsSnapshot() : null),
    fetch: () => api.playlists(),
    remember: (answer) => {
      store.rememberPlaylists(answer, { silent: true });
      if (typeof ctx.rememberPlaylists === "function") ctx.rememberPlaylists(answer);
      return store.playlistsSnapshot(answer);
    },
    render: (all) => {
      const list = visiblePlaylists(all);
      mount.appendChild(
        el("div", { class: "page-head" }, [
          heading("Playlists", plural(list.length, "playlist", "playlists")),
          el("button", { type: "button", class: "btn primary", onclick: create }, "＋ New playlist"),
        ]),
      );
      if (!list.length) {
        mount.appendChild(ctx.emptyState("No playlists yet", "Choose New playlist, then add media from any item’s Actions menu.", "🎶"));
        return;
      }
      mount.appendChild(el("div", { class: "grid", "data-focus-container": "playlists-grid" }, list.map((p) => playlistCard(p, ctx))));
    },
  });
}

function artCells(entities) {
  const cells = entities.slice(0, 4).map((e) => {
    const holder = () => el("span", { class: "art-cell-fallback", "aria-hidden": "true" }, "♫");
    if (!mayAskArtwork(e)) return el("div", { class: "art-cell" }, holder());
    const img = el("img", { src: artworkThumbURL(e.id, 240), alt: "" });
    img.onerror = () => img.replaceWith(holder());
    return el("div", { class: "art-cell" }, img);
  });
  if (!cells.length) return el("div", { class: "playlist-art single" }, el("span", { class: "art-cell-fallback", "aria-hidden": "true" }, "♫"));
  return el("div", { class: "playlist-art" + (cells.length === 1 ? " single" : "") }, cells);
}

// "▶ Play now" with a "▾" menu holding "⇄ Shuffle".
function splitPlay(tracks, ctx, source) {
  const play = (list) => {
    if (list.length) ctx.playQueue(list, 0, { source });
  };
  const menu = el("details", { class: "action-overflow split-play-menu" });
  menu.appendChild(el("summary", { class: "btn primary split-play-more", "aria-label": "Play options", title: "Play options" }, "▾"));
  menu.appendChild(
    el("div", { class: "menu-panel", role: "menu" }, [
      el("button", {
        type: "button",
        class: "menu-item",
        role: "menuitem",
        onclick: () => {
          menu.open = false;
          play(shuffled(tracks(), deps.random));
        },
      }, "⇄ Shuffle"),
    ]),
  );
  return el("div", { class: "split-play" }, [
    el("button", { type: "button", class: "btn primary split-play-main", onclick: () => play(tracks()) }, "▶ Play now"),
    menu,
  ]);
}

function playlistHero(collection, entities, ctx) {
  const curated = isCurated(collection);
  const musicOnly = isMusicOnly(entities);
  const tracks = () => entities.map((e) => trackFromEntity(e));
  const actions = el("div", { class: "playlist-actions" });
  if (!curated) {
    actions.appendChild(el("button", { type: "button", class: "chip", onclick: () => deps.notify("Playlist art follows the first four tracks") }, "Improve"));
  }
  if (musicOnly) {
    actions.appendChild(splitPlay(tracks, ctx, "playlist"));
    const more = el("details", { class: "action-overflow playlist-more" }, [
      el("summary", { class: "btn", "aria-label": "More playlist actions", title: "More playlist actions" }, "⋯"),
      el("div", { class: "menu-panel", role: "menu" }, el("div", { class: "menu-note" }, plural(entities.length, "track", "tracks"))),
    ]);
    actions.appendChild(more);
  }
  const genres = curated ? topGenres(entities) : [];
  const description = firstText(collection.description);
  return el("section", { class: "playlist-detail-hero" }, [
    artCells(entities),
    el("div", { class: "playlist-hero-text" }, [
      curated ? el("div", { class: "kind-line" }, "Playlist") : null,
      el("h1", { class: "page-title" }, firstText(collection.name) || "Playlist"),
      curated ? el("div", { class: "byline" }, "by Orvane") : null,
      description ? el("p", { class: "playlist-description" }, description) : null,
      el("div", { class: "playlist-summary" }, playlistSummary(entities)),
      actions,
      genres.length ? el("div", { class: "playlist-genres" }, genres.map((g) => el("span", { class: "chip" }, g))) : null,
    ]),
  ]);
}

// The store's copy of a playlist once every member entity is known.
function completeSnapshot(id) {
  const { store } = deps;
  if (!store.hasPlaylistSnapshot(id)) return null;
  const snap = store.playlistSnapshot(id);
  const wanted = (snap.collection.items || []).length;
  return snap.entities.length >= wanted ? snap : null;
}

export function renderPlaylist(mount, ctx, id) {
  const { api, store } = deps;
  return staleWhileRevalidate(mount, ctx, {
    label: "Loading playlist",
    snapshot: () => completeSnapshot(id),
    // The tracks' lengths come with the store's snapshot of them: the
    // answer is taken once the store has started (or failed to).
    fetch: async () => {
      const started = typeof store.start === "function" ? Promise.resolve(store.start()).catch(() => false) : null;
      const [answer] = await Promise.all([api.playlist(id), started]);
      return answer;
    },
    remember: (answer) => {
      if (!answer || !answer.collection) throw new Error("playlist not found");
      store.rememberPlaylistDetail(id, answer, { silent: true });
      return store.playlistSnapshot(id);
    },
    render: ({ collection, entities }) => {
      mount.appendChild(playlistHero(collection, entities, ctx));
      if (!entities.length) {
        mount.appendChild(ctx.emptyState("Empty playlist", "This playlist has no items yet.", "🎶"));
      } else if (isMusicOnly(entities)) {
        mount.appendChild(trackRowsSection("", entities, ctx, { playlist: true, hideTitle: true }));
      } else {
        for (const s of collectionItemSections(entities, ctx)) mount.appendChild(s);
      }
    },
  });
}

// --- Listen Later and Favorites ---

export function renderListenLater(mount, ctx) {
  const { api, store } = deps;
  return staleWhileRevalidate(mount, ctx, {
    label: "Loading Listen Later",
    snapshot: () => (store.hasPlaylistSnapshot(LISTEN_LATER) ? store.listenLaterSnapshot() : null),
    fetch: () => api.listenLater(),
    remember: (answer) => {
      store.rememberListenLater(answer || {}, { silent: true });
      return store.listenLaterSnapshot();
    },
    render: ({ entities }) => {
      mount.appendChild(heading("Listen Later", plural(entities.length, "queued item", "queued items")));
      if (!entities.length) {
        mount.appendChild(ctx.emptyState("Nothing saved for later", "Use Add to Listen Later from an album, artist, or track menu.", "◴"));
        return;
      }
      for (const s of collectionItemSections(entities, ctx)) mount.appendChild(s);
    },
  });
}

export function renderFavorites(mount, ctx) {
  const { api, store } = deps;
  return staleWhileRevalidate(mount, ctx, {
    label: "Loading favorites",
    snapshot: () => (store.hasFavoriteSnapshot() ? store.favoriteItems() : null),
    fetch: () => api.favorites(),
    remember: (answer) => {
      store.rememberFavorites(answer, { silent: true });
      return store.favoriteItems();
    },
    render: (items) => {
      const entities = entitiesOf(items);
      mount.appendChild(heading("Favorites", plural(entities.length, "liked item", "liked items")));
      if (!entities.length) {
        mount.appendChild(ctx.emptyState("No favorites yet", "Use the heart on pages, rows, and cards to collect favorite media.", "♡"));
        return;
      }
      for (const g of favoriteGroups(entities)) mount.appendChild(entityCollectionSection(g.title, g.items, ctx));
    },
  });
}

// --- daily mixes ---

// The mixes and their history, as the Home rail asks for them.
const dailyMixes = () => dailyMixesCached(deps.api);

function mixArt(mix) {
  const id = firstText(mix.artworkEntityId, Array.isArray(mix.artworkEntityIds) ? mix.artworkEntityIds[0] : "");
  const fallback = () => el("span", { class: "art-cell-fallback", "aria-hidden": "true" }, "♫");
  if (id) {
    const img = el("img", { src: artworkThumbURL(id, 480), alt: "", loading: "lazy" });
    img.onerror = () => img.replaceWith(fallback());
    return el("div", { class: "playlist-art single" }, img);
  }
  const albums = [];
  for (const t of mixItems(mix)) {
    const a = firstText(t.attrs && t.attrs.albumId, t.id);
    if (!albums.includes(a)) albums.push(a);
  }
  return el("div", { class: "playlist-art" }, albums.slice(0, 4).map((a) => {
    const img = el("img", { src: artworkThumbURL(a, 160), alt: "", loading: "lazy" });
    img.onerror = () => img.replaceWith(fallback());
    return el("div", { class: "art-cell" }, img);
  }));
}

async function saveMix(button, mix, tracks) {
  const { api, store } = deps;
  button.disabled = true;
  try {
    const made = await api.createPlaylist({ name: mix.title, description: mixSubtitle(mix) });
    const id = made && (made.id ?? (made.collection && made.collection.id));
    if (id === undefined || id === null) throw new Error("no playlist id");
    for (const t of tracks) {
      try {
        await api.addToPlaylist(id, t.id);
      } catch {
        /* skipped: the playlist keeps the tracks that were added */
      }
    }
    deps.notify(`Saved “${mix.title}”`);
    try {
      store.rememberPlaylists(await api.playlists());
    } catch {
      /* the sidebar catches up on the next shell refresh */
    }
  } catch {
    deps.notify("Could not save playlist");
  } finally {
    button.disabled = false;
  }
}

export async function renderDailyMixPage(mount, ctx, mixId) {
  const { api } = deps;
  mount.appendChild(ctx.loading("Loading mix"));
  const pair = await dailyMixes();
  if (!mount.isConnected) return;
  clear(mount);
  const mixes = usableMixes(pair);
  const mix = mixes.find((m) => m.id === String(mixId)) || mixes[0];
  if (!mix) {
    mount.appendChild(ctx.emptyState("Mix unavailable", "Daily mixes regenerate every day — head Home to pick a fresh one.", "♫"));
    return;
  }
  const tracks = mixItems(mix).filter(isTrack);
  const total = tracks.reduce((s, e) => s + trackSeconds(e), 0);
  const save = el("button", { type: "button", class: "btn" }, "Save");
  save.onclick = () => saveMix(save, mix, tracks);
  const duration = mixDurationText(total);
  mount.appendChild(
    el("section", { class: "playlist-detail-hero" }, [
      mixArt(mix),
      el("div", { class: "playlist-hero-text" }, [
        el("div", { class: "kind-line" }, "Daily Mix"),
        el("h1", { class: "page-title" }, mix.title || "Daily Mix"),
        el("p", { class: "playlist-description" }, mixSubtitle(mix)),
        el("div", { class: "playlist-summary" }, `${tracks.length} tracks` + (duration ? " | " + duration : "")),
        el("div", { class: "playlist-actions" }, [splitPlay(() => tracks.map((e) => trackFromEntity(e)), ctx, "daily_mix"), save]),
      ]),
    ]),
  );
  mount.appendChild(trackRowsSection("", tracks, ctx, { playlist: true, hideTitle: true }));
  if (api.isLocalServer()) for (const t of tracks.slice(0, 5)) api.prewarm(t.id);
}

// --- browse ---

export async function renderBrowseRoute(mount, ctx, kind, name) {
  const { api, store } = deps;
  const k = String(kind ?? "").trim().toLowerCase();
  const n = String(name ?? "").trim();
  if (!k || !n) {
    mount.appendChild(ctx.errorState(new Error("Unknown browse page")));
    return;
  }
  let answer;
  if ((k === "year" || k === "decade") && store.isHydrated()) {
    answer = { items: store.browse(k, n, { limit: 500 }) };
  } else {
    const loaded = await loadShown(mount, ctx, () => api.browse(k, n, 500));
    if (!loaded) return;
    answer = loaded.value;
  }
  const entities = entitiesOf(answer && answer.items);
  const title = firstText(answer && answer.name, answer && answer.entity && answer.entity.canonicalName) || n;
  const label = browseLabel(k, answer);
  const lower = label.toLowerCase();
  mount.appendChild(
    el("div", { class: "browse-head" }, [
      el("div", { class: "eyebrow" }, label),
      el("h1", { class: "page-title" }, [title, el("span", { class: "muted-count" }, " · " + entities.length)]),
      el("p", { class: "browse-lede" }, `Library items connected to this ${lower}`),
    ]),
  );
  if (!entities.length) {
    mount.appendChild(ctx.emptyState("Nothing found", `No library items are linked to this ${lower} yet.`, "🔍"));
    return;
  }
  const tracks = entities.filter(isTrack);
  if (tracks.length) mount.appendChild(trackRowsSection("Tracks", tracks, ctx, { columns: true }));
  for (const g of browseTypeGroups(entities, ctx.modes)) mount.appendChild(entityGridSection(g.label, g.items, ctx));
}

// --- recently added and play history ---

const PERSON_ENDINGS = [".artist", ".actor", ".director", ".author", ".host"];
const isPersonList = (type) => PERSON_ENDINGS.some((s) => String(type).endsWith(s));

// A windowed grid of entities, music cards for music types, mode cards
// (shaped by type) for the others.
function entityVirtualGrid(entities, ctx, focusContainer, caption) {
  const first = entities[0] || {};
  const type = String(first.type || "");
  const modeId = type.split(".")[0];
  const music = modeId === "music" || !(ctx.modes || []).some((m) => m && m.id === modeId);
  const mode = (ctx.modes || []).find((m) => m && m.id === modeId) || { id: modeId };
  const build = (e) => {
    const card = music ? musicCard(e, ctx, isPersonList(e.type)) : modeCard(e, ctx, mode, isPersonList(e.type), e.type);
    const text = caption ? caption(e) : "";
    if (text) card.appendChild(el("div", { class: "card-caption" }, text));
    return card;
  };
  return virtualGrid({
    items: entities,
    gridClass: music ? "grid" : gridClassForType(type),
    focusContainer,
    cardKey: (e) => e && e.id,
    buildCard: build,
  });
}

export async function renderRecentType(mount, ctx, type) {
  const { api } = deps;
  const t = String(type || "").trim();
  if (!t) {
    mount.appendChild(ctx.emptyState("Nothing here yet", "New additions appear here as soon as they are scanned.", "📁"));
    return;
  }
  const title = "Recently Added " + typePlural(t, ctx.modes);
  mount.appendChild(el("h1", { class: "page-title" }, title));
  const loadingNode = ctx.loading("Loading");
  mount.appendChild(loadingNode);
  let list = entitiesOf(await homeCached("recentPage:" + t, () => api.entities(t, 240, 0, "recent").then((l) => Array.from(l))));
  if (!list.length) list = entitiesOf(homeCacheReadAll()["rail:" + t]);
  if (!mount.isConnected) return;
  loadingNode.remove();
  if (!list.length) {
    mount.appendChild(ctx.emptyState("Nothing here yet", "New additions appear here as soon as they are scanned.", "📁"));
    return;
  }
  mount.appendChild(entityVirtualGrid(list, ctx, "recent-grid:" + t));
}

const playsOf = (answer, kind) => {
  const list = answer && answer[kind === "most" ? "mostPlayed" : "recentPlays"];
  return (Array.isArray(list) ? list : []).filter((x) => x && x.entity && x.entity.id);
};

export async function renderPlayHistoryPage(mount, ctx, kind) {
  const { api } = deps;
  const most = kind === "most";
  mount.appendChild(el("h1", { class: "page-title" }, most ? "Most Played" : "Recent Plays"));
  const loadingNode = ctx.loading("Loading");
  mount.appendChild(loadingNode);
  let items = playsOf(await homeCached("playsPage", () => api.homeRails(200, true)), kind);
  if (!items.length) items = playsOf(homeCacheReadAll().homeRails, kind);
  if (!mount.isConnected) return;
  loadingNode.remove();
  if (!items.length) {
    mount.appendChild(ctx.emptyState("Nothing here yet", "Play something and it will show up here.", "▶"));
    return;
  }
  const counts = new Map(items.map((x) => [x.entity.id, Number(x.playCount) || 0]));
  const caption = most ? (e) => plural(counts.get(e.id) || 0, "play", "plays") : null;
  // An item's word on the entity's artwork (hasArt) goes with its card.
  const entities = items.map((x) => (typeof x.hasArt === "boolean" ? { ...x.entity, hasArt: x.hasArt } : x.entity));
  mount.appendChild(entityVirtualGrid(entities, ctx, "plays-grid:" + (most ? "most" : "recent"), caption));
}

// --- plug-in pages ---

export async function renderPluginRoute(mount, ctx, hash) {
  const here = normalizeAppHash(hash);
  const item = (deps.plugins() || []).find((i) => i && i.route && normalizeAppHash(i.route) === here);
  if (!item || typeof item.render !== "function") {
    mount.appendChild(ctx.emptyState("Plugin view unavailable", "This plugin route is not registered.", "◈"));
    return;
  }
  const loaded = await loadShown(mount, ctx, () => item.render({ api: deps.api, el, ctx, state: ctx.state || {} }));
  if (!loaded) return;
  const node = loaded.value;
  mount.appendChild(node && node.nodeType ? node : ctx.emptyState(item.label || "Plugin", "No content.", item.icon || "◈"));
}
