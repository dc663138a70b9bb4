// The focused pages of a music album, artist, composer and track: a header
// from the item-detail builders, section tabs, and a column of sections.
// The slow sections (reference discography, recommendations, similar
// albums and artists, the artist's discovery blocks) mount as empty slots
// and are filled when their requests answer, so the header, the biography
// and the owned albums are the first paint. A slot is filled or removed
// only while it is still in the document.

import { api as defaultApi, artworkThumbURL } from "../../data/api.js";
import { entityHash } from "../../ui/nav.js";
import { entityStore } from "../../data/store.js";
import { anchorRowAt, trackFromEntity, trackRow } from "../../ui/trackrow.js";
import { clear, el, entityDisplayName, isLogoArtwork, notInLibraryTooltip, personCard, releaseCard, safeURL } from "../../ui/ui.js";
import {
  albumLengthText,
  focusedAlbumHeader,
  focusedArtistHeader,
  focusedDetailBody,
  focusedDetailHeader,
  focusedDetailTabs,
  focusedMoreDetails,
  focusedPeopleSection,
} from "../../ui/item-detail.js";
import {
  clean,
  dedupeById,
  displayTitle,
  featuredScore,
  itemPresentation,
  normName,
  releaseDateLine,
  sortKnownFor,
  sortTracks,
  usableYear,
} from "../../data/item-presentation.js";
import {
  artworkIdentity,
  avatarScore,
  externalLinksSection,
  gallerySection,
  galleryPictures,
  isInLibrary,
  openLightbox,
  referenceSections,
  roleLabel,
  versionsSection,
} from "../../ui/entity-blocks.js";

const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);
const attrsOf = (e) => (e && isObject(e.attrs) ? e.attrs : {});
const list = (v) => (Array.isArray(v) ? v : []);
const lower = (v) => String(v ?? "").toLowerCase();
const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const refill = (node, ...children) => {
  clear(node);
  for (const c of children) node.appendChild(c);
};

export const STORE_READY_MS = 12000;
const DISCOGRAPHY_LIMIT = 500;
const SMALL_RELEASE_TRACKS = 6;

// The server and store the pages use; tests replace them.
let deps = { api: defaultApi, store: entityStore };

export function configureMusicPages(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

const live = (e) => isInLibrary(e, deps.store);
const nameOf = (e) => displayTitle(e && e.type, entityDisplayName(e));
const albumArtistOf = (e) => clean(attrsOf(e).albumArtist) || clean(attrsOf(e).artist);

// --- ranking helpers (pure) ---

// An album belongs to the artist when its album artist (else artist) is
// empty or the artist's own name.
export function isOwnAlbum(album, title) {
  const artist = normName(albumArtistOf(album));
  return !artist || artist === normName(title);
}

// A missing or zero track count counts as a full album.
export function trackCountOf(album) {
  const n = num(attrsOf(album).trackCount);
  return n > 0 ? n : 99;
}

// Featured score descending, then year descending, then title.
export function popularAlbums(albums) {
  return [...list(albums)].sort(
    (x, y) => featuredScore(y) - featuredScore(x) || usableYear(y) - usableYear(x) || nameOf(x).localeCompare(nameOf(y)),
  );
}

// Year descending, then title.
export function albumsByDate(albums) {
  return [...list(albums)].sort((x, y) => usableYear(y) - usableYear(x) || nameOf(x).localeCompare(nameOf(y)));
}

// The artist's albums split into full own albums, small own releases and
// appearances (each in popularity order).
export function splitOwnedAlbums(albums, title) {
  const own = [];
  const appearances = [];
  for (const a of dedupeById(albums)) (isOwnAlbum(a, title) ? own : appearances).push(a);
  return {
    albums: popularAlbums(own.filter((a) => trackCountOf(a) > SMALL_RELEASE_TRACKS)),
    singles: popularAlbums(own.filter((a) => trackCountOf(a) <= SMALL_RELEASE_TRACKS)),
    appearances: popularAlbums(appearances),
    own,
  };
}

// The densest run of own albums: for each album's year as a start, the
// window up to min(last year, start + 11); the most albums wins, then the
// larger sum of featured scores, an earlier window keeping a full tie.
export function primeYears(albums) {
  const dated = list(albums)
    .map((album) => ({ album, year: usableYear(album) }))
    .filter((x) => x.year)
    .sort((a, b) => a.year - b.year);
  if (dated.length < 2) return null;
  const last = dated[dated.length - 1].year;
  let best = null;
  for (const { year: start } of dated) {
    const end = Math.min(last, start + 11);
    const inside = dated.filter((x) => x.year >= start && x.year <= end);
    const sum = inside.reduce((s, x) => s + featuredScore(x.album), 0);
    if (!best || inside.length > best.inside.length || (inside.length === best.inside.length && sum > best.sum)) {
      best = { start, inside, sum };
    }
  }
  const latest = Math.max(...best.inside.map((x) => x.year));
  const label = latest > best.start ? `${best.start}–${latest}` : String(best.start);
  const chosen = best.inside
    .sort((a, b) => featuredScore(b.album) - featuredScore(a.album) || a.year - b.year)
    .slice(0, 10)
    .map((x) => x.album);
  return { label, albums: chosen };
}

// How many of the page's genres appear among an album's genres and styles.
export function genreAffinity(pageGenres, album) {
  const a = attrsOf(album);
  const own = new Set([...list(a.genres), ...list(a.styles)].map((g) => normName(g)).filter(Boolean));
  const page = new Set(list(pageGenres).map((g) => normName(g)).filter(Boolean));
  let n = 0;
  for (const g of page) if (own.has(g)) n++;
  return n;
}

// Albums not owned that share a genre with the page, by affinity, then
// featured score; first 10.
export function affinityAlbums(catalogue, ownedIds, pageGenres, limit = 10) {
  const owned = new Set(ownedIds);
  return dedupeById(catalogue)
    .filter((a) => !owned.has(a.id))
    .map((album) => ({ album, affinity: genreAffinity(pageGenres, album) }))
    .filter((x) => x.affinity > 0)
    .sort((x, y) => y.affinity - x.affinity || featuredScore(y.album) - featuredScore(x.album))
    .slice(0, limit)
    .map((x) => x.album);
}

// "If you like" names: one alone, two joined by " and ", three as
// "A, B and C"; at most three.
export function likeNames(names) {
  const n = list(names).filter(Boolean).slice(0, 3);
  if (n.length <= 1) return n[0] || "";
  if (n.length === 2) return `${n[0]} and ${n[1]}`;
  return `${n[0]}, ${n[1]} and ${n[2]}`;
}

// An outside address that may open in a new tab: http or https only.
function webURL(value) {
  const u = safeURL(value);
  return /^https?:\/\//i.test(u) ? u : "";
}

// The route's deep-link values: {track, play, y} with y a number or null.
export function deepLink(query) {
  const read = (k) => {
    if (!query) return null;
    if (typeof query.get === "function") return query.get(k);
    return query[k] ?? null;
  };
  const track = clean(read("track"));
  if (!track) return null;
  const rawY = read("y");
  const y = rawY === null || rawY === undefined || String(rawY).trim() === "" ? NaN : Number(rawY);
  return { track, play: String(read("play") ?? "") !== "0", y: Number.isFinite(y) ? y : null };
}

// --- DOM pieces ---

// A page section; children is one node or a list of them.
function section(id, title, children, extraClass = "") {
  return el("section", { class: "detail-section music-page-section" + (extraClass ? " " + extraClass : ""), id }, [
    title ? el("h2", { class: "section-title" }, title) : null,
    ...(Array.isArray(children) ? children : [children]),
  ]);
}

// A button toggling between two labels.
function toggleButton(labels, onToggle, pressed = false) {
  let on = pressed;
  const b = el("button", { type: "button", class: "btn toggle", "aria-pressed": String(on) }, on ? labels[1] : labels[0]);
  b.onclick = () => {
    on = !on;
    b.setAttribute("aria-pressed", String(on));
    b.textContent = on ? labels[1] : labels[0];
    onToggle(on);
  };
  return b;
}

// Tabs inside a section: one button per view, the first active.
function viewTabs(views, onPick) {
  const buttons = views.map((v, i) =>
    el("button", { type: "button", class: "btn view-tab" + (i === 0 ? " active" : ""), "aria-pressed": String(i === 0) }, v),
  );
  buttons.forEach((b, i) => {
    b.onclick = () => {
      buttons.forEach((x, j) => {
        x.classList.toggle("active", i === j);
        x.setAttribute("aria-pressed", String(i === j));
      });
      onPick(i);
    };
  });
  return el("div", { class: "view-tabs", role: "group" }, buttons);
}

const go = (ctx, hash) => {
  if (ctx && typeof ctx.go === "function") ctx.go(hash);
  else globalThis.location.hash = hash;
};

// The entity with the store's word on whether it has a picture, so that a
// card does not ask for artwork the server does not hold.
function knownWithoutArt(id) {
  const known = id && deps.store && typeof deps.store.get === "function" ? deps.store.get(id) : null;
  return !!(known && known.hasArt === false);
}

function withArtFlag(e) {
  if (!e || !e.id || e.hasArt !== undefined) return e;
  return knownWithoutArt(e.id) ? { ...e, hasArt: false } : e;
}

// A related entity with what the store's record adds (a track's length,
// for one); the detail's own values win.
function withStoreAttrs(e) {
  const known = e && e.id && deps.store && typeof deps.store.get === "function" ? deps.store.get(e.id) : null;
  if (!known || !isObject(known.attrs)) return e;
  return { ...e, attrs: { ...known.attrs, ...attrsOf(e) } };
}

// An album card for the page's rails: live albums open their page.
function albumCard(album, ctx, opts = {}) {
  const isLive = opts.live ?? live(album);
  return releaseCard(withArtFlag(album), {
    title: nameOf(album),
    eyebrow: opts.eyebrow,
    subtitle: opts.subtitle,
    live: isLive,
    artistName: albumArtistOf(album),
    play: isLive && !!opts.onPlay,
    onPlay: opts.onPlay,
    onOpen: () => go(ctx, entityHash(album.id)),
  });
}

function cardGrid(cards, className = "grid") {
  return el("div", { class: className }, cards);
}

// A block of the discovery column: eyebrow, title, copy, optional button
// and its cards, in a tone.
function discoveryBlock({ id, tone, eyebrow, title, copy, button, cards }) {
  return el("section", { class: `detail-section discovery-block tone-${tone || "plain"}`, id }, [
    el("div", { class: "discovery-head" }, [
      eyebrow ? el("div", { class: "discovery-eyebrow" }, eyebrow) : null,
      el("h2", { class: "section-title" }, title),
      copy ? el("p", { class: "discovery-copy" }, copy) : null,
      button || null,
    ]),
    cardGrid(cards, "grid rail"),
  ]);
}

// Mounts an empty slot and fills it with what fill resolves (a node), or
// removes it on null or failure; never writes once the slot left the page.
function deferredSlot(parent, fill, onFilled) {
  const slot = el("div", { class: "deferred-slot", "aria-busy": "true" });
  parent.appendChild(slot);
  Promise.resolve()
    .then(fill)
    .then(
      (node) => {
        if (!slot.isConnected) return;
        if (node) {
          slot.replaceWith(node);
          if (onFilled) onFilled(node);
        } else slot.remove();
      },
      (err) => {
        if (!slot.isConnected) return;
        slot.remove();
        if (err && !err.quiet) console.warn("music page section failed:", err && err.message ? err.message : err);
      },
    );
  return slot;
}

// The page's tab bar, rebuilt in place when a section is added later.
function pageTabs(sticky) {
  const items = [];
  const holder = el("div", { class: "music-page-tabs" });
  const draw = () => {
    const nav = focusedDetailTabs(items, sticky);
    refill(holder, ...(nav ? [nav] : []));
  };
  return {
    holder,
    add(label, target, draw_ = true) {
      if (!target || items.some((x) => x.label === label)) return;
      items.push({ label, target });
      if (draw_) draw();
    },
    draw,
  };
}

function notInLibraryNote(title) {
  return el("p", { class: "not-in-library-note" }, [
    el("strong", {}, "Not in your library"),
    ` · This enriched page exists because ${title} appears in related metadata, but no installed library file currently backs it.`,
  ]);
}

async function storeReady() {
  // Outside a browser page the shared store has no server to load from and
  // would keep polling for one.
  if (deps.store === entityStore && !globalThis.location) return;
  try {
    await deps.store.ready({ timeout: STORE_READY_MS });
  } catch {
    /* the sections go on with what the store holds */
  }
}

// A semantic request; null on any failure.
async function semantic(body) {
  try {
    const answer = await deps.api.agentSemantic({ mode: "music", ...body });
    return isObject(answer) ? answer : null;
  } catch {
    return null;
  }
}

const semanticEntities = (answer) =>
  list(answer && answer.results)
    .map((r) => (r && r.entity) || null)
    .filter((e) => e && e.id);
const vectorBased = (answer) => !!answer && answer.basis === "vector";

// The store's library albums when it covers albums; else the server's.
async function libraryAlbums(limit) {
  const s = deps.store;
  if (s && typeof s.hasType === "function" && s.hasType("music.album")) {
    return dedupeById(s.byType("music.album")).filter(live);
  }
  try {
    const page = await deps.api.entities("music.album", limit, 0, "-attrs.year", "true", true);
    return dedupeById(Array.from(page || [])).filter(live);
  } catch {
    return null;
  }
}

// The play queue of albums: each album's related tracks, from the store's
// detail.
async function albumQueue(albums) {
  const tracks = [];
  for (const a of albums) {
    try {
      const d = await deps.store.detail(a.id);
      for (const t of relatedOfType(d, "music.track")) tracks.push(trackFromEntity(t));
    } catch {
      /* an album that cannot load adds nothing */
    }
  }
  return tracks;
}

function playAlbums(ctx, albums) {
  albumQueue(albums).then((tracks) => {
    if (tracks.length && ctx && typeof ctx.playQueue === "function") ctx.playQueue(tracks, 0, { source: "play_now" });
  });
}

// Neighbours of a detail by type, de-duplicated, tracks in track order.
function relatedOfType(detail, type) {
  const d = detail || {};
  const seen = [];
  for (const r of list(d.relationships)) if (r && r.entity) seen.push(r.entity);
  for (const e of [...list(d.outgoing), ...list(d.incoming)]) seen.push(e);
  const out = dedupeById(seen.filter((e) => e && e.type === type));
  return type === "music.track" ? sortTracks(out) : out;
}

function relRows(input) {
  return list(input.relationships).filter((r) => r && r.entity);
}

const relText = (r) => lower([r.relationship && r.relationship.relType, r.relationship && r.relationship.role].join(" "));
const isPerson = (e) => e && (e.type === "music.artist" || e.type === "music.composer");

function personEntry(e, role, ctx) {
  const isLive = live(e);
  return personCard({
    entity: withArtFlag(e),
    name: nameOf(e),
    role,
    live: isLive,
    onOpen: isLive ? () => go(ctx, entityHash(e.id)) : null,
  });
}

// --- album page ---

function albumTracksSection(input, ctx, title) {
  const tracks = input.tracks;
  const queue = tracks.map((t) => trackFromEntity(t));
  const albumArtist = albumArtistOf(input.entity);
  const rows = tracks.map((t, i) =>
    trackRow(t, {
      ctx,
      queue,
      queueIndex: i,
      number: num(attrsOf(t).trackNo) || i + 1,
      variant: "album-track",
      albumArtist,
      hideTechnical: true,
      hideFavorite: true,
    }),
  );
  const state = { text: "", favourite: false, played: false };
  const favourite = (t) => {
    const s = deps.store;
    const fallback = !!attrsOf(t).favorite;
    return s && typeof s.isFavorite === "function" ? !!s.isFavorite(t.id, fallback) : fallback;
  };
  const apply = () => {
    const needle = state.text.trim().toLowerCase();
    tracks.forEach((t, i) => {
      const hide =
        (needle && !lower(queue[i].title).includes(needle)) ||
        (state.played && !(num(attrsOf(t).playCount) > 0)) ||
        (state.favourite && !favourite(t));
      rows[i].hidden = !!hide;
    });
  };
  const search = el("input", { type: "search", class: "track-filter", placeholder: "Filter", "aria-label": "Filter tracks" });
  search.oninput = () => {
    state.text = search.value || "";
    apply();
  };
  const toolbar = el("div", { class: "track-toolbar", role: "toolbar", "aria-label": "Focus" }, [
    el("span", { class: "toolbar-label" }, "Focus"),
    toggleButton(["Favourite", "Favourite"], (on) => {
      state.favourite = on;
      apply();
    }),
    toggleButton(["Played", "Played"], (on) => {
      state.played = on;
      apply();
    }),
    search,
  ]);
  const node = section("section-tracks", title, [toolbar, el("div", { class: "track-list album-track-list" }, rows)], "album-tracks");
  return { node, rows, queue };
}

// Runs the album deep link on the next frame: anchors the row (at y, or
// centred) and plays the album from it unless play is "0".
function runDeepLink(link, tracks, rows, queue, ctx) {
  if (!link) return;
  const i = tracks.findIndex((t) => t.id === link.track);
  if (i < 0) return;
  const frame = globalThis.requestAnimationFrame || ((fn) => setTimeout(fn, 0));
  frame(() => {
    const row = rows[i];
    if (!row.isConnected) return;
    row.classList.add("focused");
    // y is a position in the window (where a clicked title stood); the row
    // never goes above the top of the scrolling content.
    const content = globalThis.document.getElementById("content");
    const box = content ? content.getBoundingClientRect() : { top: 0 };
    const height = content ? content.clientHeight : globalThis.innerHeight || 0;
    const y = link.y === null ? box.top + (height - row.getBoundingClientRect().height) / 2 : Math.max(link.y, box.top);
    anchorRowAt(row, y);
    if (link.play && ctx && typeof ctx.playQueue === "function") ctx.playQueue(queue, i, { source: "track_link" });
  });
}

// The album's primary artist: the first artist neighbour in the library,
// else the first; else the store's artist of the album artist's name.
export function primaryArtistOf(input, store = deps.store) {
  const artists = list(input.artists).filter((e) => e && e.type === "music.artist");
  if (artists.length) return artists.find((a) => live(a)) || artists[0];
  const name = normName(albumArtistOf(input.entity));
  if (!name || !store || typeof store.byType !== "function") return null;
  return list(store.byType("music.artist")).find((a) => normName(nameOf(a)) === name) || null;
}

function renderAlbum(mount, ctx, input, tabs, body) {
  const { entity, detail } = input;
  const title = nameOf(entity);
  if (deps.api.isLocalServer && deps.api.isLocalServer()) {
    for (const t of input.tracks.slice(0, 3)) deps.api.prewarm(t.id);
  }
  const tracksPart = albumTracksSection(input, ctx, "Tracks");
  body.appendChild(tracksPart.node);
  tabs.add("Tracks", "section-tracks", false);
  const versions = versionsSection({ detail, entity, ctx, reload: input.reload });
  if (versions) {
    if (!versions.id) versions.setAttribute("id", "section-versions");
    body.appendChild(versions);
    tabs.add("Versions", versions.id, false);
  }

  const related = el("div", { class: "related-sections", id: "section-related" });
  body.appendChild(related);
  const artist = primaryArtistOf(input);
  let artistDetail = null;
  const artistDetailOnce = () => {
    if (!artistDetail) artistDetail = artist ? Promise.resolve(deps.store.detail(artist.id)).catch(() => null) : Promise.resolve(null);
    return artistDetail;
  };
  const genres = itemPresentation(detail).genres;
  const a = attrsOf(entity);
  const words = (...vs) => vs.flatMap((v) => (Array.isArray(v) ? v : [v])).map(clean).filter(Boolean);

  deferredSlot(related, async () => {
    if (!artist) return null;
    await storeReady();
    const d = await artistDetailOnce();
    if (!d) return null;
    const others = sortKnownFor(relatedOfType(d, "music.album").filter((x) => x.id !== entity.id && live(x))).slice(0, 11);
    if (!others.length) return null;
    // The page's own detail knows whether the album has pictures; the
    // store's flag may date from before its cover was imported.
    const self = albumCard({ ...entity, hasArt: list(detail.artwork).length > 0 }, ctx, { live: false, eyebrow: "This album", subtitle: albumArtistOf(entity) });
    self.setAttribute("title", title);
    const cards = [
      self,
      ...others.map((x) => albumCard(x, ctx, { eyebrow: releaseDateLine(x), subtitle: albumArtistOf(x) })),
    ];
    return section("section-discography", "Selected discography", [el("div", { class: "section-eyebrow" }, nameOf(artist)), cardGrid(cards, "grid rail")]);
  });

  deferredSlot(related, async () => {
    const [answer, recent] = await Promise.all([
      semantic({ seedId: entity.id, type: "music.album", avoidIds: [entity.id], k: 18, intent: "discover", rank: { similarity: 0.68, popularity: 0.14, novelty: 0.18 } }),
      deps.api.entities("music.album", 24, 0, "-attrs.year", "true", true).then((x) => Array.from(x || []), () => null),
    ]);
    await storeReady();
    const usable = (xs) => dedupeById(xs).filter((x) => x.type === "music.album" && x.id !== entity.id && live(x));
    const anchored = vectorBased(answer) ? usable(semanticEntities(answer)) : [];
    const releases = usable(recent || []).filter((x) => usableYear(x));
    let forYou = anchored.length ? anchored : sortKnownFor(releases);
    if (recent === null && !releases.length) forYou = albumsByDate(anchored.filter((x) => usableYear(x)));
    const views = [
      ["For you", forYou.slice(0, 12)],
      ["New releases", releases.slice(0, 12)],
    ].filter(([, xs]) => xs.length);
    if (!views.length) return null;
    const card = (x) => albumCard(x, ctx, { subtitle: [albumArtistOf(x), usableYear(x) || ""].filter(Boolean).join(" · ") });
    const grid = cardGrid(views[0][1].map(card), "grid rail");
    return section("section-recommended", "Recommended albums", [
      viewTabs(views.map((v) => v[0]), (i) => refill(grid, ...views[i][1].map(card))),
      grid,
    ]);
  });

  deferredSlot(related, async () => {
    const text = words(albumArtistOf(entity), genres, a.styles, a.moods, title).join(" ");
    const answer = await semantic({ text, type: "music.album", avoidIds: [entity.id], k: 18, intent: "similar", rank: { similarity: 0.94, popularity: 0.06 } });
    if (!answer) return null;
    await storeReady();
    const albums = dedupeById(semanticEntities(answer)).filter((x) => x.type === "music.album" && x.id !== entity.id && live(x)).slice(0, 12);
    if (!albums.length) return null;
    return section("section-similar-albums", "Similar Albums", cardGrid(albums.map((x) => albumCard(x, ctx, { eyebrow: releaseDateLine(x), subtitle: albumArtistOf(x) })), "grid rail"));
  });

  deferredSlot(related, async () => {
    if (!artist) return null;
    const d = await artistDetailOnce();
    if (!d) return null;
    await storeReady();
    const artistName = nameOf(artist);
    const answer = await semantic({
      text: words(artistName, genres, a.styles, a.moods).join(" "),
      type: "music.artist",
      avoidIds: [artist.id],
      k: 18,
      intent: "similar",
      rank: { similarity: 0.94, popularity: 0.06 },
    });
    const libraryArtists = deps.store && typeof deps.store.byType === "function" ? list(deps.store.byType("music.artist")) : [];
    const byName = (n) => libraryArtists.find((x) => normName(nameOf(x)) === normName(n)) || null;
    const candidates = [];
    for (const s of list(attrsOf(d.entity).similar)) {
      const n = clean(typeof s === "string" ? s : s && s.name);
      if (n) candidates.push({ name: n, entity: byName(n) || { type: "music.artist", canonicalName: n, attrs: { name: n } }, image: (s && s.image) || "" });
    }
    for (const r of list(d.relationships)) {
      const t = lower(r && r.relationship && r.relationship.relType);
      if (r && r.entity && isPerson(r.entity) && (t === "similar" || t.endsWith(".similar"))) candidates.push({ name: nameOf(r.entity), entity: r.entity });
    }
    for (const e of semanticEntities(answer)) if (e.type === "music.artist" && live(e)) candidates.push({ name: nameOf(e), entity: e });
    const seen = new Set([normName(artistName)]);
    const shown = [];
    for (const c of candidates) {
      const k = normName(c.name);
      if (!k || seen.has(k)) continue;
      seen.add(k);
      shown.push(c);
      if (shown.length === 12) break;
    }
    if (!shown.length) return null;
    const cards = shown.map((c) => {
      const others = shown.filter((x) => x !== c).map((x) => x.name);
      const isLive = live(c.entity);
      return personCard({
        entity: withArtFlag(c.entity),
        name: c.name,
        image: webURL(c.image) || undefined,
        role: "If you like " + likeNames([...others, artistName]),
        live: isLive,
        onOpen: isLive && c.entity.id ? () => go(ctx, entityHash(c.entity.id)) : null,
      });
    });
    return section("section-similar-artists", "Similar artists", cardGrid(cards, "grid rail people"));
  });

  const credits = focusedPeopleSection(itemPresentation(detail), ctx, `Credited on “${title}”`, { knownWithoutArt });
  if (credits) {
    credits.setAttribute("id", "section-credits");
    body.appendChild(credits);
    tabs.add("Credits", "section-credits", false);
  }
  tabs.draw();
  runDeepLink(deepLink(input.query), input.tracks, tracksPart.rows, tracksPart.queue, ctx);
}

// --- artist page ---

const GROUP_WORDS = /group|orchestra|choir|band|ensemble/i;

// The artist's fact rows: born or formed, died or disbanded, from.
export function artistFacts(attrs) {
  const a = attrs || {};
  const group = GROUP_WORDS.test(String(a.artistType || ""));
  const rows = [
    [group ? "Formed" : "Born", clean(a.began) || clean(a.born)],
    [group ? "Disbanded" : "Died", clean(a.ended) || clean(a.died)],
    ["From", clean(a.origin) || clean(a.city) || clean(a.country)],
  ];
  return rows.filter(([, v]) => v).map(([label, value]) => ({ label, value }));
}

// The best portrait for the artist hero: pictures with an identity that
// are not logos, those other than the avatar when any, by avatar score.
export function bestPortraitIndex(artwork, avatarIndex) {
  const arts = list(artwork);
  const pool = arts.map((art, i) => ({ art, i })).filter(({ art }) => isObject(art) && artworkIdentity(art) && !isLogoArtwork(art));
  const others = pool.filter(({ i }) => i !== avatarIndex);
  const from = others.length ? others : pool;
  let best = null;
  for (const x of from) if (!best || avatarScore(x.art) > avatarScore(best.art)) best = x;
  return best ? best.i : -1;
}

function clipped(text, limit, className) {
  const full = clean(text);
  const p = el("p", { class: className }, full.length > limit ? full.slice(0, limit).trimEnd() + "…" : full);
  if (full.length <= limit) return p;
  let open = false;
  const b = el("button", { type: "button", class: "btn link", "aria-expanded": "false" }, "More");
  b.onclick = () => {
    open = !open;
    p.textContent = open ? full : full.slice(0, limit).trimEnd() + "…";
    b.textContent = open ? "Less" : "More";
    b.setAttribute("aria-expanded", String(open));
  };
  return el("div", { class: "clipped-text" }, [p, b]);
}

function definitionRows(rows) {
  return el("dl", { class: "music-facts" }, rows.flatMap((r) => [el("dt", {}, r.label), el("dd", {}, r.value)]));
}

function artistOverview(input, presentation) {
  const genres = presentation.genres.slice(0, 8);
  const facts = artistFacts(input.attrs);
  if (!genres.length && !presentation.overview && !facts.length) return null;
  return section("section-overview", "", [
    genres.length ? el("div", { class: "genre-chips" }, genres.map((g) => el("span", { class: "chip" }, g))) : null,
    presentation.overview ? clipped(presentation.overview, 520, "biography") : null,
    facts.length ? definitionRows(facts) : null,
  ]);
}

// The artist's track tiles: "Popular" and "My library" views, 8 tiles with
// "More"/"Less"; a tile plays the visible tiles as a queue from itself.
function artistTracks(input, ctx, title) {
  const tracks = input.tracks;
  if (!tracks.length) return null;
  const views = [
    [...tracks].sort((x, y) => featuredScore(y) - featuredScore(x) || num(attrsOf(x).trackNo) - num(attrsOf(y).trackNo)),
    sortTracks(tracks),
  ];
  let view = 0;
  let expanded = false;
  const grid = el("div", { class: "track-tiles" });
  const more = el("button", { type: "button", class: "btn link" }, "More");
  const draw = () => {
    const visible = expanded ? views[view] : views[view].slice(0, 8);
    const queue = visible.map((t) => trackFromEntity(t));
    refill(grid, 
      ...visible.map((t, i) => {
        const a = attrsOf(t);
        const artId = a.albumId || a.sourceId || t.id;
        const holder = () => el("span", { class: "tile-art art-placeholder", "aria-hidden": "true" }, "♫");
        const known = deps.store && typeof deps.store.get === "function" ? deps.store.get(artId) : null;
        let img = holder();
        if (!(known && known.hasArt === false)) {
          img = el("img", { class: "tile-art", src: artworkThumbURL(artId, 96), alt: "", loading: "lazy" });
          img.onerror = () => img.replaceWith(holder());
        }
        const artist = clean(a.artist);
        return el(
          "button",
          {
            type: "button",
            class: "track-tile",
            "data-track": t.id,
            onclick: () => ctx && typeof ctx.playQueue === "function" && ctx.playQueue(queue, i, { source: "play_now" }),
          },
          [
            img,
            el("span", { class: "tile-text" }, [
              el("span", { class: "tile-title" }, queue[i].title),
              a.album ? el("span", { class: "tile-sub" }, "on " + displayTitle("music.album", a.album)) : null,
              artist && normName(artist) !== normName(title) ? el("span", { class: "tile-sub" }, "also by " + artist) : null,
              num(a.playCount) > 0 ? el("span", { class: "tile-plays" }, "▶ " + num(a.playCount)) : null,
            ]),
          ],
        );
      }),
    );
    more.hidden = views[view].length <= 8;
    more.textContent = expanded ? "Less" : "More";
  };
  more.onclick = () => {
    expanded = !expanded;
    draw();
  };
  draw();
  return section("section-tracks", "Tracks", [
    viewTabs(["Popular", "My library"], (i) => {
      view = i;
      draw();
    }),
    grid,
    more,
  ]);
}

function ownedSections(input, ctx, title) {
  const split = splitOwnedAlbums(input.albums, title);
  const out = [];
  const card = (x) => albumCard(x, ctx, { eyebrow: releaseDateLine(x), subtitle: albumArtistOf(x) });
  if (split.albums.length) {
    let byDate = false;
    const grid = cardGrid(split.albums.map(card));
    out.push(
      section("section-albums", "Albums in my library", [
        toggleButton(["By popularity", "By date"], (on) => {
          byDate = on;
          refill(grid, ...(byDate ? albumsByDate(split.albums) : split.albums).map(card));
        }),
        grid,
      ]),
    );
  }
  const views = [
    ["Singles & EPs", split.singles],
    ["Appearances", split.appearances],
  ].filter(([, xs]) => xs.length);
  if (views.length) {
    const grid = cardGrid(views[0][1].map(card));
    out.push(
      section("section-more-library", "More from my library", [
        viewTabs(views.map((v) => v[0]), (i) => refill(grid, ...views[i][1].map(card))),
        grid,
      ]),
    );
  }
  return { nodes: out, own: split.own };
}

function compositionsSection(input, ctx) {
  const rows = list(input.attrs.compositions)
    .map((c) => (typeof c === "string" ? { title: clean(c) } : isObject(c) ? { title: clean(c.title) || clean(c.name), year: num(c.year), entityId: clean(c.entityId) } : null))
    .filter((c) => c && c.title)
    .slice(0, 100);
  if (!rows.length) return null;
  return section(
    "section-compositions",
    "Compositions",
    el(
      "div",
      { class: "composition-rows" },
      rows.map((c) => {
        const cells = [el("span", { class: "composition-year" }, c.year ? String(c.year) : ""), el("span", { class: "composition-title" }, c.title)];
        return c.entityId
          ? el("button", { type: "button", class: "composition-row link", onclick: () => go(ctx, entityHash(c.entityId)) }, cells)
          : el("div", { class: "composition-row" }, cells);
      }),
    ),
  );
}

// Person neighbours whose relationship type and role contain one of words,
// de-duplicated by name, the page's own name left out.
function neighboursMatching(rows, words, ownName, limit) {
  const seen = new Set([normName(ownName)]);
  const out = [];
  for (const r of rows) {
    if (!isPerson(r.entity) || !words.some((w) => relText(r).includes(w))) continue;
    const k = normName(nameOf(r.entity));
    if (!k || seen.has(k)) continue;
    seen.add(k);
    out.push(r);
    if (out.length === limit) break;
  }
  return out;
}

// The artist's discovery blocks, computed after the store is ready.
async function artistDiscovery(input, ctx, title, presentation, own) {
  await storeReady();
  const rows = relRows(input);
  const ownedIds = dedupeById(input.albums).map((x) => x.id);
  const [catalogue, albumAnswer, artistAnswer] = await Promise.all([
    libraryAlbums(500),
    semantic({ seedId: input.entity.id, type: "music.album", avoidIds: [input.entity.id, ...ownedIds], k: 24, intent: "discover", rank: { similarity: 0.76, popularity: 0.12, novelty: 0.12 } }),
    semantic({ seedId: input.entity.id, type: "music.artist", avoidIds: [input.entity.id], k: 24, intent: "similar", rank: { similarity: 0.9, popularity: 0.1 } }),
  ]);
  const albums = catalogue || [];
  const owned = new Set(ownedIds);
  const blocks = [];
  const card = (x) => albumCard(x, ctx, { eyebrow: releaseDateLine(x), subtitle: albumArtistOf(x) });
  const playButton = (label, xs) => el("button", { type: "button", class: "btn primary", onclick: () => playAlbums(ctx, xs) }, label);

  const recommended = vectorBased(albumAnswer)
    ? dedupeById(semanticEntities(albumAnswer)).filter((x) => x.type === "music.album" && !owned.has(x.id) && live(x)).slice(0, 10)
    : affinityAlbums(albums, ownedIds, presentation.genres);
  if (recommended.length) {
    blocks.push(discoveryBlock({ id: "section-recommended", tone: "blue", title: "Recommended albums", copy: `Chosen from the library around ${title}`, button: playButton("▶ Play", recommended.slice(0, 1)), cards: recommended.map(card) }));
  }

  const libraryArtists = dedupeById([...(deps.store && deps.store.byType ? list(deps.store.byType("music.artist")) : []), ...rows.map((r) => r.entity).filter(isPerson)]);
  const resolve = (n) => libraryArtists.find((x) => normName(nameOf(x)) === normName(n)) || null;
  const similar = [];
  const seenSimilar = new Set([normName(title)]);
  const addSimilar = (name, entity, image) => {
    const k = normName(name);
    if (!k || seenSimilar.has(k) || similar.length >= 12) return;
    seenSimilar.add(k);
    similar.push({ name: clean(name), entity: resolve(name) || entity || { type: "music.artist", canonicalName: clean(name), attrs: { name: clean(name) } }, image: image || "" });
  };
  for (const s of list(input.attrs.similar)) addSimilar(typeof s === "string" ? s : s && s.name, null, s && s.image);
  for (const r of rows) if (isPerson(r.entity) && lower(r.relationship && r.relationship.relType).includes("similar")) addSimilar(nameOf(r.entity), r.entity);
  if (vectorBased(artistAnswer)) for (const e of semanticEntities(artistAnswer)) if (e.type === "music.artist") addSimilar(nameOf(e), e);
  const similarCard = (s, role) =>
    personCard({ entity: withArtFlag(s.entity), name: s.name, image: webURL(s.image) || undefined, role, live: live(s.entity), onOpen: live(s.entity) && s.entity.id ? () => go(ctx, entityHash(s.entity.id)) : null });

  const collaborators = [];
  const seenCollab = new Set([normName(title)]);
  for (const r of rows) {
    if (!isPerson(r.entity) || !["collaborat", "member", "perform", "credit", "compos", "vocal", "instrument"].some((w) => relText(r).includes(w))) continue;
    const k = normName(nameOf(r.entity));
    if (!k || seenCollab.has(k)) continue;
    seenCollab.add(k);
    const rel = r.relationship || {};
    const inferred = r.direction === "incoming" && rel.relType === "music.collaborated_with" && rel.source === "music_credit_inferred";
    collaborators.push({ name: nameOf(r.entity), entity: r.entity, role: inferred ? "Collaborator" : roleLabel(rel, input.entity.type) || "Collaborator" });
  }
  for (const p of presentation.people) {
    const k = normName(p.name);
    if (!k || seenCollab.has(k)) continue;
    seenCollab.add(k);
    const e = (p.entityId && deps.store.get && deps.store.get(p.entityId)) || resolve(p.name) || { id: p.entityId || "", type: "music.artist", canonicalName: p.name, attrs: { name: p.name } };
    collaborators.push({ name: p.name, entity: e, role: clean(p.role) || "Collaborator" });
  }
  collaborators.splice(10);

  if (collaborators.length) {
    blocks.push(discoveryBlock({ id: "section-collaborators", tone: "indigo", eyebrow: "Collaborators", title: `${title} and ${collaborators[0].name}`, copy: "Creative partnerships across the catalog", cards: collaborators.map((c) => similarCard(c, c.role)) }));
  }
  if (similar.length) {
    blocks.push(section("section-similar-artists", "Similar artists", cardGrid(similar.map((s) => similarCard(s, "Similar artist")), "grid rail people")));
  }
  const fans = new Set(similar.map((s) => normName(s.name)));
  const newReleases = albums
    .filter((x) => fans.has(normName(albumArtistOf(x))) && usableYear(x))
    .sort((x, y) => usableYear(y) - usableYear(x) || nameOf(x).localeCompare(nameOf(y)))
    .slice(0, 10);
  if (newReleases.length) blocks.push(section("section-new-for-fans", `New releases for fans of ${title}`, cardGrid(newReleases.map(card), "grid rail")));

  const prime = primeYears(own);
  if (prime) {
    blocks.push(discoveryBlock({ id: "section-prime", tone: "red", title: `In their prime ${prime.label}`, copy: "A concentrated run from the heart of the discography", button: playButton("▶ Play albums", prime.albums), cards: prime.albums.map(card) }));
  }

  const performers = neighboursMatching(rows, ["cover", "tribute", "perform", "interpret"], title, 10);
  if (performers.length) {
    blocks.push(discoveryBlock({ id: "section-performers", tone: "dark", eyebrow: "Performing the music of", title, copy: "Interpreters, covers and tributes in the catalog", cards: performers.map((r) => personEntry(r.entity, roleLabel(r.relationship || {}, input.entity.type), ctx)) }));
  }

  const connections = neighboursMatching(rows, ["influence", "follow", "associate", "collaborat", "member"], title, 10).map((r) => ({ name: nameOf(r.entity), entity: r.entity, role: roleLabel(r.relationship || {}, input.entity.type) || "Associated with" }));
  const listed = new Set(connections.map((c) => normName(c.name)));
  for (const c of [...similar, ...collaborators]) {
    if (connections.length >= 10) break;
    if (listed.has(normName(c.name))) continue;
    listed.add(normName(c.name));
    connections.push({ ...c, role: "Associated with" });
  }
  if (connections.length) {
    blocks.push(discoveryBlock({ id: "section-connections", tone: "violet", eyebrow: "Influences · Followers · Collaborators · Associated with", title, copy: `The creative constellation around ${title}`, cards: connections.map((c) => similarCard(c, c.role)) }));
  }
  return blocks.length ? el("div", { class: "discovery-blocks" }, blocks) : null;
}

function renderArtist(mount, ctx, input, tabs, body, presentation) {
  const title = presentation.title;
  const overview = artistOverview(input, presentation);
  if (overview) body.appendChild(overview);
  const tracks = artistTracks(input, ctx, title);
  if (tracks) body.appendChild(tracks);
  const owned = ownedSections(input, ctx, title);
  for (const n of owned.nodes) body.appendChild(n);
  if (owned.nodes.length) tabs.add("Discography", owned.nodes[0].id, false);
  deferredSlot(
    body,
    async () => {
      let answer = null;
      try {
        answer = await deps.api.artistDiscography(title, DISCOGRAPHY_LIMIT);
      } catch (err) {
        if (err && (err.status === 404 || err.status === 503)) return null;
        throw err;
      }
      const items = Array.isArray(answer) ? answer : list(answer && answer.items);
      const grouped = referenceSections(items, ctx);
      return grouped.length ? el("div", { class: "reference-sections", id: "section-reference" }, grouped) : null;
    },
    (node) => tabs.add("Discography", node.id),
  );
  const compositions = compositionsSection(input, ctx);
  if (compositions) {
    body.appendChild(compositions);
    tabs.add("Compositions", compositions.id, false);
  }
  deferredSlot(body, () => artistDiscovery(input, ctx, title, presentation, owned.own));
}

// --- composer page ---

function composerTracks(input, ctx) {
  const tracks = input.tracks;
  if (!tracks.length) return null;
  const inOrder = sortTracks(tracks);
  const order = new Map(inOrder.map((t, i) => [t.id, i]));
  const featured = [...tracks].sort((x, y) => featuredScore(y) - featuredScore(x) || order.get(x.id) - order.get(y.id));
  const holder = el("div", { class: "track-list" });
  let all = false;
  const more = el("button", { type: "button", class: "btn link" }, "More");
  const draw = () => {
    const shown = all ? inOrder : featured.slice(0, 8);
    const queue = shown.map((t) => trackFromEntity(t));
    refill(holder, ...shown.map((t, i) => trackRow(t, { ctx, queue, queueIndex: i, number: i + 1, hideTechnical: true })));
    more.textContent = all ? "Less" : "More";
    more.hidden = !all && tracks.length <= 8;
  };
  more.onclick = () => {
    all = !all;
    draw();
  };
  draw();
  return section("section-tracks", `Featured tracks (${tracks.length})`, [holder, more]);
}

function composerDiscography(input, ctx) {
  const albums = sortKnownFor(dedupeById(input.albums));
  if (!albums.length) return null;
  const full = albums.filter((a) => trackCountOf(a) > SMALL_RELEASE_TRACKS);
  const small = albums.filter((a) => trackCountOf(a) <= SMALL_RELEASE_TRACKS);
  const card = (x) => albumCard(x, ctx, { eyebrow: releaseDateLine(x), subtitle: albumArtistOf(x) });
  const parts = [];
  if (full.length) parts.push(el("h3", { class: "subsection-title" }, `${full.length === 1 ? "Album" : "Albums"} (${full.length})`), cardGrid(full.map(card)));
  if (small.length) parts.push(el("h3", { class: "subsection-title" }, `Singles & EPs (${small.length})`), cardGrid(small.map(card)));
  return section("section-discography", "Discography", parts);
}

const CROSS_MEDIA = [
  ["Games", (e) => e.type === "games.game"],
  ["Studios", (e) => ["games.developer", "games.publisher", "core.company", "music.label"].includes(e.type)],
  ["Film & TV", (e, r) => ["movies.movie", "tv.show"].includes(e.type) || (r && r.relationship && r.relationship.relType === "music.film_tv_credit")],
];

function crossMediaSections(input, ctx) {
  const rows = relRows(input);
  const out = [];
  for (const [title, match] of CROSS_MEDIA) {
    const items = sortKnownFor(dedupeById(rows.filter((r) => match(r.entity, r)).map((r) => r.entity)));
    if (!items.length) continue;
    const cards = items.map((e) => {
      const isLive = live(e);
      return releaseCard(e, { title: nameOf(e), live: isLive, play: false, artistName: nameOf(input.entity), onOpen: isLive ? () => go(ctx, entityHash(e.id)) : null });
    });
    out.push(section("section-" + title.toLowerCase().replace(/[^a-z]+/g, "-"), `${title} (${items.length})`, cardGrid(cards, "grid rail")));
  }
  return out;
}

function showsSection(input) {
  const shows = list(input.attrs.shows).filter(isObject).slice(0, 12);
  if (!shows.length) return null;
  const rows = shows.map((s) => {
    const venue = clean(s.venue);
    const place = [clean(s.city), clean(s.country)].filter(Boolean).join(", ");
    const where = venue || place ? [venue, place].filter(Boolean).join(" · ") : "Show";
    const url = webURL(s.url);
    return el("div", { class: "show-row" }, [
      el("span", { class: "show-date" }, clean(s.date)),
      url ? el("a", { class: "show-where", href: url, target: "_blank", rel: "noopener noreferrer" }, where) : el("span", { class: "show-where" }, where),
      clean(s.tour) ? el("span", { class: "show-tour" }, clean(s.tour)) : null,
    ]);
  });
  return section("section-shows", `Shows (${shows.length})`, el("div", { class: "show-rows" }, rows));
}

function composerSimilar(input, ctx) {
  const people = relRows(input).map((r) => r.entity).filter((e) => isPerson(e) && live(e));
  const cards = [];
  for (const s of list(input.attrs.similar)) {
    const name = clean(typeof s === "string" ? s : s && s.name);
    if (!name) continue;
    const match = people.find((p) => normName(nameOf(p)) === normName(name));
    cards.push(
      personCard({
        entity: match || { type: "music.artist", canonicalName: name },
        name,
        image: webURL(s && s.image) || undefined,
        live: !!match,
        title: match ? name : notInLibraryTooltip(name),
        onOpen: match ? () => go(ctx, entityHash(match.id)) : null,
      }),
    );
  }
  return cards.length ? section("section-similar-artists", "Similar artists", cardGrid(cards, "grid rail people")) : null;
}

function renderComposer(mount, ctx, input, tabs, body, presentation) {
  const tracks = composerTracks(input, ctx);
  if (tracks) {
    body.appendChild(tracks);
    tabs.add("Tracks", tracks.id, false);
  }
  const disco = composerDiscography(input, ctx);
  if (disco) {
    body.appendChild(disco);
    tabs.add("Discography", disco.id, false);
  }
  const related = [...crossMediaSections(input, ctx), showsSection(input), composerSimilar(input, ctx)].filter(Boolean);
  for (const n of related) body.appendChild(n);
  const relatedTarget = related.find((n) => n.id !== "section-shows");
  if (relatedTarget) tabs.add("Related", relatedTarget.id, false);
  closingSections(input, ctx, tabs, body, presentation);
}

// The people section and the block of further details (gallery and links
// inside), shared by the composer and track pages.
function closingSections(input, ctx, tabs, body, presentation) {
  const people = focusedPeopleSection(presentation, ctx, "People", { knownWithoutArt });
  if (people) {
    people.setAttribute("id", "section-people");
    body.appendChild(people);
    tabs.add("People", "section-people", false);
  }
  const more = focusedMoreDetails({
    presentation,
    sections: [
      gallerySection({ entityId: input.entity.id, artwork: input.artwork, onSelected: input.reload }),
      externalLinksSection(input.entity, input.detail && input.detail.externalIds),
    ],
  });
  if (more) body.appendChild(more);
}

// --- entry ---

// A person of type artist known only as a composer: composed edges and no
// credit as the artist of a track or album.
export function isComposerOnly(entity, relationships) {
  if (!entity || entity.type !== "music.artist") return false;
  const types = list(relationships).map((r) => lower(r && r.relationship && r.relationship.relType));
  return types.includes("music.composed") && !types.includes("music.by");
}

function pageKind(input) {
  const type = input.entity && input.entity.type;
  if (type === "music.composer" || isComposerOnly(input.entity, input.relationships)) return "composer";
  if (type === "music.album") return "album";
  if (type === "music.track") return "track";
  return "artist";
}

// Renders the focused page of an album, artist, composer or track into
// mount. input: {detail, entity, actionBar, person, live, tracks, albums,
// artists, relationships, attrs, artwork, avatarIndex, backdropIndex,
// query, reload}.
export function renderFocusedPage(mount, ctx, raw) {
  const input = normaliseInput(raw, ctx);
  const { entity, detail } = input;
  const kind = pageKind(input);
  const presentation = itemPresentation(detail);
  const title = presentation.title;
  const actions = input.actionBar || null;
  let header;
  if (kind === "album") {
    const build = () => focusedAlbumHeader({ data: detail, entity, actions, tracks: input.tracks, artworkIndex: input.avatarIndex }).header;
    header = build();
    // A direct visit may paint before the store knows the tracks' lengths:
    // the header is drawn again once it does.
    if (!albumLengthText(input.tracks)) {
      storeReady().then(() => {
        if (!header.isConnected) return;
        const tracks = input.tracks.map(withStoreAttrs);
        if (!albumLengthText(tracks)) return;
        input.tracks = tracks;
        const next = build();
        next.setAttribute("id", header.id);
        header.replaceWith(next);
        header = next;
      });
    }
  } else if (kind === "artist") {
    let backdrop = input.backdropIndex;
    if (!(backdrop >= 0)) backdrop = bestPortraitIndex(input.artwork, input.avatarIndex);
    const pictures = galleryPictures(input.artwork);
    const onImprove =
      list(input.artwork).length > 1 && pictures.length
        ? () => openLightbox({ entityId: entity.id, pictures, index: 0, onSelected: input.reload })
        : null;
    header = focusedArtistHeader({ data: detail, entity, actions, artworkIndex: input.avatarIndex, backdropIndex: backdrop, onImprove }).header;
  } else {
    header = focusedDetailHeader({
      data: detail,
      entity,
      actions,
      artworkIndex: input.avatarIndex,
      backdropIndex: input.backdropIndex,
      shape: kind === "track" ? "square" : "person",
    }).header;
  }
  if (!header.id) header.setAttribute("id", "section-header");
  const tabs = pageTabs(kind === "album" ? { title, subtitle: presentation.subtitle } : null);
  if (kind !== "album") tabs.add("Overview", header.id, false);
  const body = focusedDetailBody([]);
  const page = el("div", { class: `music-focused-page music-${kind}-page`, "data-entity-id": entity.id }, [
    input.live ? null : notInLibraryNote(title),
    header,
    tabs.holder,
    body,
  ]);
  mount.appendChild(page);
  if (kind === "album") renderAlbum(mount, ctx, input, tabs, body);
  else if (kind === "artist") renderArtist(mount, ctx, input, tabs, body, presentation);
  else if (kind === "composer") renderComposer(mount, ctx, input, tabs, body, presentation);
  else closingSections(input, ctx, tabs, body, presentation);
  tabs.draw();
  return page;
}

// Fills what the caller left out from the detail itself.
function normaliseInput(raw, ctx) {
  const input = { ...(raw || {}) };
  const detail = input.detail || {};
  input.detail = detail;
  input.entity = input.entity || detail.entity || {};
  input.attrs = isObject(input.attrs) ? input.attrs : attrsOf(input.entity);
  input.relationships = Array.isArray(input.relationships) ? input.relationships : list(detail.relationships);
  input.tracks = (Array.isArray(input.tracks) ? input.tracks : relatedOfType(detail, "music.track")).map(withStoreAttrs);
  input.albums = Array.isArray(input.albums) ? input.albums : relatedOfType(detail, "music.album");
  input.artists = Array.isArray(input.artists) ? input.artists : relatedOfType(detail, "music.artist");
  input.artwork = Array.isArray(input.artwork) ? input.artwork : list(detail.artwork);
  input.avatarIndex = Number.isInteger(input.avatarIndex) ? input.avatarIndex : 0;
  input.backdropIndex = Number.isInteger(input.backdropIndex) ? input.backdropIndex : -1;
  input.live = input.live ?? live(input.entity);
  if (typeof input.reload !== "function") {
    const id = input.entity.id;
    input.reload = () => {
      if (deps.store && typeof deps.store.invalidateDetail === "function") deps.store.invalidateDetail(id);
      go(ctx, entityHash(id));
    };
  }
  return input;
}
