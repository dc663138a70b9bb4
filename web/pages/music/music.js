// Music mode views: the music entity types and their grid routes, the type
// grids and the page of one music entity.
//
// The grids are windowed: only the rows near the viewport are in the
// document, with an alphabet rail and a "Filters" bar above them.

import { api, artworkCandidateURL, artworkThumbURL, artworkURL } from "../../data/api.js";
import { entityHash } from "../../ui/nav.js";
import { entityStore } from "../../data/store.js";
import { anchorRowAt, trackFromEntity, trackRow } from "../../ui/trackrow.js";
import { clear, el, entityDisplayName, humanKind, personCard, placeholderIcon, releaseCard, safeDisplayName } from "../../ui/ui.js";
import {
  actionBar, chipLink, chooseAvatarIndex, chooseBackdropIndex, externalLinksSection, gallerySection, isInLibrary,
  musicConnectionsSection, referenceSections, richTextSection,
} from "../../ui/entity-blocks.js";
import { dedupeById, displayTitle, fmtDate, normName, sortKnownFor, sortTracks, usableYear } from "../../data/item-presentation.js";
import { renderFocusedPage } from "./music-pages.js";
import { focusBar } from "../../ui/library-focus.js";
import { virtualGrid } from "../../ui/virtual-grid.js";
import { entityCard } from "../../ui/music-cards.js";
import { MUSIC_TYPES } from "../../ui/music-types.js";
import { gridHead, loadGridList, pageCrumbs, showError } from "../../ui/type-grid.js";

const ROUTES = {
  "/albums": "music.album",
  "/artists": "music.artist",
  "/tracks": "music.track",
  "/composers": "music.composer",
  "/genres": "music.genre",
  "/formats": "music.format",
  "/labels": "music.label",
};

export function typeForRoute(route) {
  return ROUTES[String(route || "")] || null;
}

// The grid address of a type, for breadcrumbs.
export function routeForType(type) {
  for (const [route, t] of Object.entries(ROUTES)) if (t === type) return "#/mode/music" + route;
  return "#/mode/music";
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

export async function renderTypeGrid(mount, ctx, type, info, deps = {}) {
  const store = deps.store || entityStore;
  const t = info || MUSIC_TYPES.find((x) => x.type === type) || { plural: humanKind(type) + "s" };
  const { count, skeleton } = gridHead(mount, ctx, [["Music", "#/mode/music"], [t.plural]], t.plural);
  const loaded = await loadGridList(mount, ctx, type, skeleton, [
    `No ${t.plural.toLowerCase()} yet`,
    "Add a music library and run a scan to populate this view.",
  ], deps);
  if (!loaded) return;
  const { list, held } = loaded;
  const view = typeListView(ctx, type, list, count);
  skeleton.replaceWith(view.el);
  const update = () => {
    if (!view.el.isConnected) return false;
    if (!store.hasType(type)) return true;
    view.update(store.byType(type));
    return true;
  };
  ctx.setRouteUpdater(update);
  if (held.changed) update();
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

// --- the page of one entity ---

const FOCUSED_TYPES = new Set(["music.album", "music.artist", "music.composer", "music.track"]);
const ENTITY_PERSON_TYPES = new Set(MUSIC_TYPES.filter((t) => t.person).map((t) => t.type));
const isObj = (v) => v && typeof v === "object" && !Array.isArray(v);

const typePlural = (type) => {
  const info = MUSIC_TYPES.find((t) => t.type === type);
  return info ? info.plural : humanKind(type) + "s";
};

function entityCrumbs(ctx, type, title) {
  if (typeof ctx.breadcrumbs !== "function") return null;
  return ctx.breadcrumbs([["Music", "#/mode/music"], [typePlural(type), routeForType(type)], [title]]);
}

// What paints in the click frame: a shell page from the store's card, or a
// skeleton of a hero and one rail of six square cards.
function loadingShell(ctx, known) {
  if (known) {
    const year = usableYear(known);
    const art =
      known.hasArt === false
        ? el("span", { class: "art-placeholder", "aria-hidden": "true" }, placeholderIcon(known.type))
        : el("img", { class: "hero-img", src: artworkThumbURL(known.id, 320), alt: "" });
    if (art.tagName === "IMG") {
      art.onerror = () => art.replaceWith(el("span", { class: "art-placeholder", "aria-hidden": "true" }, placeholderIcon(known.type)));
    }
    return el("div", { class: "entity-shell" }, [
      el("header", { class: "entity-hero" }, [
        el("div", { class: "hero-art" }, art),
        el("div", { class: "hero-copy" }, [
          el("div", { class: "hero-eyebrow" }, humanKind(known.type)),
          el("h1", { class: "page-title" }, displayTitle(known.type, entityDisplayName(known))),
          year ? el("div", { class: "hero-facts" }, String(year)) : null,
        ]),
      ]),
      ctx.loading("Loading details"),
    ]);
  }
  return el("div", { class: "entity-skeleton", "aria-busy": "true", "aria-label": "Loading details" }, [
    el("div", { class: "entity-hero" }, [
      el("div", { class: "hero-art skeleton-block" }),
      el("div", { class: "hero-copy" }, [el("div", { class: "skeleton-block skeleton-line" }), el("div", { class: "skeleton-block skeleton-line short" })]),
    ]),
    el("div", { class: "rail-scroller" }, Array.from({ length: 6 }, () => el("div", { class: "card skeleton-card" }))),
  ]);
}

// The shared inputs of every music entity page.
function pageInput(detail, ctx, query, reload) {
  const entity = detail.entity;
  const related = dedupeById([...(detail.outgoing || []), ...(detail.incoming || [])]);
  const tracks = sortTracks(related.filter((e) => e.type === "music.track"));
  const artwork = Array.isArray(detail.artwork) ? detail.artwork : [];
  const person = ENTITY_PERSON_TYPES.has(entity.type);
  const avatarIndex = chooseAvatarIndex(artwork, entity.type, person);
  return {
    detail,
    entity,
    actionBar: actionBar({ entity, detail, tracks: entity.type === "music.track" ? [entity] : tracks, ctx, reload }),
    person,
    live: isInLibrary(entity),
    tracks,
    albums: related.filter((e) => e.type === "music.album"),
    artists: related.filter((e) => ENTITY_PERSON_TYPES.has(e.type)),
    relationships: Array.isArray(detail.relationships) ? detail.relationships : [],
    attrs: isObj(entity.attrs) ? entity.attrs : {},
    artwork,
    avatarIndex,
    backdropIndex: chooseBackdropIndex(artwork, avatarIndex),
    query: query || null,
    reload,
  };
}

// A label's reference roster: 404 and 503 mean none, other failures are
// logged and mean none too.
async function loadRoster(name) {
  try {
    const answer = await api.labelRoster(name, 500);
    const items = Array.isArray(answer) ? answer : answer && Array.isArray(answer.items) ? answer.items : null;
    return items;
  } catch (err) {
    if (!(err && (err.status === 404 || err.status === 503))) console.warn("label roster:", err);
    return null;
  }
}

export async function renderEntity(mount, ctx, id, query) {
  const known = entityStore.get(id);
  const seenAt = known ? known.updatedAt : undefined;
  ctx.setRouteUpdater(() => {
    const now = entityStore.get(id);
    return !now || now.updatedAt === seenAt;
  });
  let detail = entityStore.detailCached(id);
  if (!detail) {
    mount.appendChild(loadingShell(ctx, known));
    try {
      detail = await entityStore.detail(id);
    } catch (err) {
      showError(mount, ctx, err);
      return;
    }
  }
  if (!mount.isConnected) return;
  if (!detail || !detail.entity) {
    showError(mount, ctx, new Error("entity not found"));
    return;
  }
  const reload = () => {
    if (!mount.isConnected) return;
    entityStore.invalidateDetail(id);
    clear(mount);
    renderEntity(mount, ctx, id, query);
  };
  const input = pageInput(detail, ctx, query, reload);
  const type = input.entity.type;
  if (FOCUSED_TYPES.has(type)) {
    clear(mount);
    renderFocusedPage(mount, ctx, input);
    return;
  }
  let roster = null;
  if (type === "music.label") {
    roster = await loadRoster(entityDisplayName(input.entity));
    if (!mount.isConnected) return;
  }
  clear(mount);
  renderRichPage(mount, ctx, input, roster);
}

// --- the rich layout (genres, labels, formats and other types) ---

const asList = (v) => (Array.isArray(v) ? v : v === null || v === undefined || v === "" ? [] : [v]).map((x) => String(x ?? "").trim()).filter(Boolean);
const titleWords = (s) => String(s).toLowerCase().replace(/(^|[\s/-])(\p{L})/gu, (m, sep, c) => sep + c.toUpperCase());
const IGNORED_TAGS = /not in musicbrainz|birthplace|seen live/i;

const genreRows = (input) => input.relationships.filter((r) => r && r.entity && r.entity.type === "music.genre" && r.entity.id !== input.entity.id);

// The eyebrow of a rich page: a genre's (at most two) parents, else the kind.
export function richEyebrow(entity, relationships) {
  if (entity.type !== "music.genre") return humanKind(entity.type);
  let parents = (relationships || [])
    .filter((r) => r && r.direction === "outgoing" && r.relationship && r.relationship.relType === "music.subgenre_of" && r.entity && r.entity.type === "music.genre")
    .map((r) => entityDisplayName(r.entity));
  if (!parents.length) parents = asList((entity.attrs || {}).parentGenres);
  parents = parents.slice(0, 2);
  if (!parents.length) return humanKind(entity.type);
  return "Subgenre of " + parents.join(" and ");
}

function heroFacts(entity) {
  const a = entity.attrs || {};
  const facts = [];
  if (entity.type === "music.genre") {
    facts.push(["Origin", asList(a.origins).join(", ") || String(a.origin ?? "").trim()]);
    facts.push(["Inception", a.inception ? fmtDate(a.inception) : ""]);
  } else if (entity.type === "music.format") {
    facts.push(["Format", entityDisplayName(entity).toUpperCase()]);
  }
  return facts.filter(([, v]) => v);
}

function browseChip(ctx, kind, name, label = name) {
  return el("button", { type: "button", class: "chip link", onclick: () => ctx.go(`#/browse/${kind}/${encodeURIComponent(name)}`) }, label);
}

function heroGenreChips(ctx, input) {
  const rows = genreRows(input);
  if (input.entity.type !== "music.genre" && rows.length) {
    return dedupeById(rows.map((r) => r.entity)).map((g) => chipLink(g, ctx));
  }
  return asList(input.attrs.genres)
    .filter((g) => !IGNORED_TAGS.test(g))
    .slice(0, 6)
    .map((g) => browseChip(ctx, "genre", titleWords(g)));
}

function richHero(ctx, input) {
  const { entity, artwork, avatarIndex, backdropIndex } = input;
  const holder = () => el("span", { class: "art-placeholder", "aria-hidden": "true" }, placeholderIcon(entity.type));
  let art = holder();
  if (avatarIndex >= 0 && artwork[avatarIndex]) {
    art = el("img", { class: "hero-img", src: artworkCandidateURL(entity.id, artwork[avatarIndex].id), alt: "" });
    art.onerror = () => art.replaceWith(holder());
  }
  const extras = isObj(input.detail.genreExtras) ? input.detail.genreExtras : {};
  let backdrop = null;
  if (backdropIndex >= 0 && artwork[backdropIndex]) {
    backdrop = el("img", { class: "hero-backdrop", src: artworkCandidateURL(entity.id, artwork[backdropIndex].id), alt: "" });
  } else if (entity.type === "music.genre" && extras.heroArtistId) {
    backdrop = el("img", { class: "hero-backdrop borrowed", src: artworkURL(extras.heroArtistId, 0), alt: "", "data-borrowed-from": extras.heroArtistId });
  }
  const facts = heroFacts(entity);
  const chips = heroGenreChips(ctx, input);
  const scrim = backdrop ? el("div", { class: "hero-scrim", "aria-hidden": "true" }) : null;
  const header = el("header", { class: "entity-hero" + (backdrop ? " rich-hero has-backdrop" : "") }, [
    backdrop,
    scrim,
    el("div", { class: "hero-art" }, art),
    el("div", { class: "hero-copy" }, [
      el("div", { class: "hero-eyebrow" }, richEyebrow(entity, input.relationships)),
      el("h1", { class: "page-title" }, entityDisplayName(entity)),
      input.live ? null : el("div", { class: "not-in-library" }, "Not in your library"),
      input.attrs.subtitle ? el("div", { class: "hero-subtitle" }, String(input.attrs.subtitle)) : null,
      facts.length ? el("div", { class: "hero-facts chips" }, facts.map(([k, v]) => el("span", { class: "chip" }, `${k}: ${v}`))) : null,
      chips.length ? el("div", { class: "hero-genres chips" }, chips) : null,
      input.actionBar,
    ]),
  ]);
  if (backdrop) {
    backdrop.onerror = () => {
      backdrop.remove();
      scrim.remove();
      header.classList.remove("rich-hero", "has-backdrop");
    };
  }
  return header;
}

function section(title, children, className) {
  return el("section", { class: "detail-section " + (className || "") }, [el("h2", { class: "section-title" }, title), ...children]);
}

// The genre neighbours sorted into parent, subgenre and related rows, with
// names from attrs that match no neighbour as plain chips.
export function relatedGenreRows(input) {
  const rows = { parent: [], sub: [], related: [] };
  for (const r of genreRows(input)) {
    const rel = r.relationship || {};
    const role = String(rel.role || "").toLowerCase();
    const t = String(rel.relType || "");
    const out = r.direction === "outgoing";
    // An outgoing subgenre-of edge names this genre's parent (as the
    // eyebrow reads it); an incoming one a subgenre.
    let row = "related";
    if ((role || t.toLowerCase()).includes("parent") || (out && (t === "music.parent_genre" || t === "music.subgenre_of"))) row = "parent";
    else if (role.includes("subgenre") || t === "music.subgenre" || (!out && (t === "music.parent_genre" || t === "music.subgenre_of"))) row = "sub";
    if (!rows[row].some((x) => x.entity && x.entity.id === r.entity.id)) rows[row].push({ name: entityDisplayName(r.entity), entity: r.entity });
  }
  const known = new Set(Object.values(rows).flat().map((x) => normName(x.name)));
  const addNames = (names, row) => {
    for (const name of asList(names)) {
      if (known.has(normName(name))) continue;
      known.add(normName(name));
      rows[row].push({ name, entity: null });
    }
  };
  addNames(input.attrs.parentGenres, "parent");
  addNames(input.attrs.subgenres, "sub");
  for (const k of Object.keys(rows)) rows[k].sort((a, b) => a.name.localeCompare(b.name));
  return rows;
}

function genreBody(ctx, input) {
  const { entity, attrs, detail } = input;
  const extras = isObj(detail.genreExtras) ? detail.genreExtras : {};
  const name = entityDisplayName(entity);
  const parts = [];
  parts.push(gallerySection({ entityId: entity.id, artwork: input.artwork, onSelected: input.reload }));
  const overview = richTextSection(entity, "Overview", { max: 2, kinds: /overview|description/i });
  const history = richTextSection(entity, "History", { max: 2, kinds: /history|origins?/i, fallback: false });
  const rows = relatedGenreRows(input);
  const metaRows = [
    ["Origin", asList(attrs.origins).join(", ") || String(attrs.origin ?? "").trim()],
    ["Inception", attrs.inception ? fmtDate(attrs.inception) : ""],
    ["Parent Genres", asList(attrs.parentGenres).join(", ")],
    ["Subgenres", asList(attrs.subgenres).join(", ")],
  ].filter(([, v]) => v);
  parts.push(
    el("div", { class: "genre-info" }, [
      el("div", { class: "genre-texts" }, overview || history ? [overview, history] : el("p", { class: "muted" }, "No overview available yet.")),
      metaRows.length ? el("dl", { class: "genre-meta" }, metaRows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)])) : null,
    ]),
  );
  const albums = sortKnownFor(input.albums);
  if (albums.length) {
    const total = Number(extras.albumTotal) || albums.length;
    parts.push(
      el("section", { class: "detail-section genre-albums" }, [
        el("div", { class: "rail-head" }, [
          el("h2", { class: "section-title" }, `Albums in your library · ${total}`),
          total > albums.length ? browseChip(ctx, "genre", name, `All ${total}`) : null,
        ]),
        el("div", { class: "rail-scroller" }, albums.map((a) => entityCard(a, ctx))),
      ]),
    );
  }
  if (input.artists.length) {
    const total = Number(extras.artistTotal) || input.artists.length;
    parts.push(
      section(`Artists in your library · ${total}`, [
        el("div", { class: "rail-scroller" }, sortKnownFor(input.artists).map((a) => personCard({ entity: a, live: isInLibrary(a), onOpen: () => ctx.go(entityHash(a.id)) }))),
      ], "genre-artists"),
    );
  }
  const subCards = (Array.isArray(extras.subgenres) ? extras.subgenres : [])
    .filter((c) => isObj(c) && c.id)
    .sort((a, b) => (Number(b.albumCount) || 0) - (Number(a.albumCount) || 0));
  if (subCards.length) {
    parts.push(section("Subgenres", [el("div", { class: "genre-wall" }, subCards.map((c) => genreTile(c, ctx)))], "genre-subgenres"));
    rows.sub = [];
  }
  const chipRow = (title, list) =>
    list.length
      ? el("div", { class: "chip-group" }, [
          el("h3", { class: "subsection-title" }, title),
          el("div", { class: "chips" }, list.map((x) => (x.entity ? chipLink(x.entity, ctx) : el("span", { class: "chip" }, x.name)))),
        ])
      : null;
  const related = [chipRow("Parent genres", rows.parent), chipRow("Subgenres", rows.sub), chipRow("Related genres", rows.related)].filter(Boolean);
  if (related.length) parts.push(section("Related genres", related, "genre-related"));
  return parts;
}

function otherBody(ctx, input, roster) {
  const { entity, detail, tracks } = input;
  const parts = [gallerySection({ entityId: entity.id, artwork: input.artwork, onSelected: input.reload }), richTextSection(entity, "Overview")];
  if (tracks.length) {
    const rows = tracks.map((t, i) => trackRow(t, { ctx, queueEntities: tracks, index: i }));
    parts.push(section(`Tracks (${tracks.length})`, [el("div", { class: "album-tracks" }, rows)], "entity-tracks"));
  }
  if (Array.isArray(roster)) {
    const grids = referenceSections(roster, ctx);
    if (grids.length) parts.push(section("Roster", grids, "label-roster"));
  }
  parts.push(musicConnectionsSection({ detail, entity, ctx, hideGenres: true }));
  parts.push(externalLinksSection(entity, detail.externalIds));
  return parts;
}

function renderRichPage(mount, ctx, input, roster) {
  const title = entityDisplayName(input.entity);
  const body = input.entity.type === "music.genre" ? genreBody(ctx, input) : otherBody(ctx, input, roster);
  mount.appendChild(
    el("div", { class: "entity-page rich-page", "data-item-type": input.entity.type }, [
      entityCrumbs(ctx, input.entity.type, title),
      richHero(ctx, input),
      ...body.filter(Boolean),
    ]),
  );
}
