// Views of the modes other than music: each section of a mode lists one
// entity type as a windowed grid of cards shaped by the type, and an entity
// page is built from the mode's type definitions and small declarative
// tables (icons, shapes, playable extensions, ordering keys).

import { api, artworkThumbURL } from "../../data/api.js";
import { entityHash } from "../../ui/nav.js";
import { entityStore } from "../../data/store.js";
import { clear, el, entityDisplayName, humanKind, missingFieldsToggle, notInLibraryTooltip, personCard, safeURL } from "../../ui/ui.js";
import { externalLinksSection, gallerySection, isInLibrary, richTextSection, shuffled } from "../../ui/entity-blocks.js";
import { focusedDetailBody, focusedPeopleSection, focusedVideoHeader } from "../../ui/item-detail.js";
import { dedupeById, displayTitle, itemPresentation, normName } from "../../data/item-presentation.js";
import { pluginRegistry } from "../../ui/plugins.js";
import { trackRow } from "../../ui/trackrow.js";
import { favoriteButton } from "../../ui/favorites.js";
import { addToPlaylistFlow } from "../../ui/playlists.js";
import { virtualGrid } from "../../ui/virtual-grid.js";
import {
  TOGGLE_TYPES, attrsOf, firstOf, gridClassForType, isPersonType, isPlayableEntity, lastPart, lower, mediaTrackFromEntity, modeCard,
  shapeForType, typeIcon, watchToggle,
} from "../../ui/mode-cards.js";
import { gridHead, loadGridList, showError } from "../../ui/type-grid.js";
import {
  addShelfButtons, artworkParentId, backdropPictureIndex, extrasSection, fillPersonSlot, hierarchyMembers, hierarchySection,
  loadHierarchy, loadTitleReferences, mediaInfoSection, primaryPictureIndex, reviewsSection, titleShelf,
} from "./video-pages.js";

const slug = (s) => lower(s).replace(/[^a-z0-9]/g, "");

// Section route to entity type. A route's slug is matched against, in
// order: a plural; a name plus "s"; a name; the type id's last part plus
// "s"; that last part; then the section label's slug against a plural and a
// name. The first hit wins; the root route maps to nothing.
export function routeTypeMap(mode) {
  const map = {};
  const types = (mode && mode.entityTypes) || [];
  // Each rule compares a type with the route's slug (r) or the label's (l).
  const rules = [
    (t, r) => r && slug(t.plural) === r,
    (t, r) => r && slug(t.name) + "s" === r,
    (t, r) => r && slug(t.name) === r,
    (t, r) => r && slug(lastPart(t.id)) + "s" === r,
    (t, r) => r && slug(lastPart(t.id)) === r,
    (t, r, l) => l && slug(t.plural) === l,
    (t, r, l) => l && slug(t.name) === l,
  ];
  for (const nav of (mode && mode.nav) || []) {
    const route = String((nav && nav.route) || "");
    if (!route || route === "/") continue;
    const r = slug(route);
    const l = slug(nav.label);
    for (const rule of rules) {
      const hit = types.find((t) => t && t.id && rule(t, r, l));
      if (hit) {
        map[route] = hit.id;
        break;
      }
    }
  }
  return map;
}

// The type a mode's page shows without a section: the type of its first
// navigation route that maps to one, else its first type that is not a
// person, else its first type.
export function defaultTypeFor(mode) {
  const map = routeTypeMap(mode);
  for (const nav of (mode && mode.nav) || []) {
    const t = map[String((nav && nav.route) || "")];
    if (t) return t;
  }
  const types = ((mode && mode.entityTypes) || []).filter((t) => t && t.id);
  const t = types.find((x) => !x.isPerson) || types[0];
  return t ? t.id : null;
}

// --- grids ---

const typeInfo = (mode, type) => ((mode && mode.entityTypes) || []).find((t) => t && t.id === type) || null;

export function pluralFor(mode, type) {
  const info = typeInfo(mode, type);
  if (info && info.plural) return info.plural;
  if (info && info.name) return info.name + "s";
  return humanKind(type) + "s";
}

const alphaKey = (e) => firstOf(attrsOf(e), ["title"]) || (e && (e.canonicalName || e.name)) || "";

// The grid of one type of a mode, windowed, with the alphabet rail.
export async function renderModeGrid(mount, ctx, mode, type, deps = {}) {
  const store = deps.store || entityStore;
  const plural = pluralFor(mode, type);
  const modeName = (mode && mode.name) || humanKind(mode && mode.id);
  const { count, skeleton } = gridHead(mount, ctx, [[modeName, "#/mode/" + mode.id], [plural]], plural);
  const loaded = await loadGridList(mount, ctx, type, skeleton, [
    `No ${plural.toLowerCase()} yet`,
    `Add a ${lower(modeName)} library and run a scan to populate this view.`,
  ], deps);
  if (!loaded) return;
  const { list, held } = loaded;
  const totalOf = (l) => (Number.isFinite(l.total) ? l.total : l.length);
  const person = !!(typeInfo(mode, type) || {}).isPerson;
  count.textContent = "· " + totalOf(list);
  const grid = virtualGrid({
    items: list,
    gridClass: gridClassForType(type),
    focusContainer: "mode-grid:" + type,
    alphaOf: alphaKey,
    cardKey: (e) => e && e.id,
    buildCard: (e) => modeCard(e, ctx, mode, person, type, deps),
  });
  skeleton.replaceWith(grid);
  const update = () => {
    if (!grid.isConnected) return false;
    if (!store.hasType(type)) return true;
    const next = store.byType(type);
    count.textContent = "· " + totalOf(next);
    grid.update(next);
    return true;
  };
  ctx.setRouteUpdater(update);
  if (held.changed) update();
}

// --- the entity page ---

// Fact chips by type: attribute key, label, optional transform.
const ATTR_CHIPS = {
  "movies.movie": [["year", "Year"], ["runtime", "Runtime", "min"], ["resolution", "Resolution", "upper"], ["certification", "Rated"], ["rating", "Rating"], ["codec", "Codec", "upper"]],
  "tv.show": [["year", "Year"], ["seasonCount", "Seasons"], ["episodeCount", "Episodes"], ["runtime", "Runtime", "min"], ["certification", "Rated"], ["status", "Status"], ["rating", "Rating"]],
  "tv.season": [["season", "Season"], ["episodeCount", "Episodes"], ["air_date", "Aired"]],
  "tv.episode": [["season", "Season"], ["episode", "Episode"], ["air_date", "Aired"], ["resolution", "Resolution", "upper"], ["runtime", "Runtime", "min"]],
  "games.game": [["platform", "Platform"], ["year", "Year"], ["region", "Region"], ["rating", "Rating"], ["players", "Players"], ["version", "Version"]],
  "games.platform": [["inception", "Introduced"], ["ended", "Ended"]],
  "games.franchise": [["inception", "Started"]],
  "comics.series": [["year", "Year"], ["volume", "Volume"], ["issueCount", "Issues"]],
  "comics.issue": [["series", "Series"], ["number", "Issue"], ["year", "Year"], ["pages", "Pages"]],
  "audiobooks.book": [["year", "Year"], ["series", "Series"], ["publisher", "Publisher"], ["narrator", "Narrator"]],
  "audiobooks.series": [["bookCount", "Books"]],
  "podcasts.podcast": [["episodeCount", "Episodes"], ["latestReleaseDate", "Latest"], ["feedUrl", "Feed"]],
  "podcasts.episode": [["date", "Date"], ["season", "Season"], ["number", "Episode"], ["duration", "Duration", "min"]],
};
// Beside the names, the flags the server adds to an answer (not the
// entity's own attributes) are never fact chips.
const SKIPPED_ATTRS = new Set(["title", "name", "ext", "subsong", "hasLibraryContent", "libraryTrackCount"]);
const isScalar = (v) => (typeof v === "string" && v.trim() !== "") || (typeof v === "number" && Number.isFinite(v)) || typeof v === "boolean";
const humanKey = (k) => {
  const words = String(k).replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/[_-]+/g, " ").trim().toLowerCase();
  return words ? words[0].toUpperCase() + words.slice(1) : "";
};
const transform = (v, how) => {
  if (how === "min") {
    const n = Number(v);
    return Number.isFinite(n) ? `${Math.round(n)} min` : String(v);
  }
  if (how === "upper") return String(v).toUpperCase();
  return String(v);
};

// The hero's fact chips as "<label>: <value>": the type's row, skipping
// empty values; for other types up to 6 scalar attributes in order.
export function factChips(e) {
  const a = attrsOf(e);
  const row = ATTR_CHIPS[e && e.type];
  if (row) {
    return row.filter(([k]) => isScalar(a[k])).map(([k, label, how]) => `${label}: ${transform(a[k], how)}`);
  }
  return Object.keys(a)
    .filter((k) => !SKIPPED_ATTRS.has(k) && isScalar(a[k]))
    .slice(0, 6)
    .map((k) => `${humanKey(k)}: ${a[k]}`);
}

const PART_ROLE = /^part:?\s*(\d+)$/i;

// The detail's playable files split into parts (role "part<n>", in number
// order) and versions (the rest), with the selected version.
export function playableFiles(detail) {
  const d = detail || {};
  const files = (Array.isArray(d.files) ? d.files : []).filter((f) => f && f.playable);
  const parts = [];
  const versions = [];
  for (const f of files) {
    const m = PART_ROLE.exec(String(f.role || "").trim());
    if (m) parts.push([Number(m[1]), f]);
    else versions.push(f);
  }
  parts.sort((x, y) => x[0] - y[0]);
  const selected = versions.find((f) => f.selected) || versions[0] || d.file || null;
  return { parts: parts.map((p) => p[1]), versions, selected };
}

// A version's label: "4K" or "<height>p", the extension, the video bitrate.
export function versionLabel(file) {
  const f = file || {};
  const out = [];
  const height = Number(f.height ?? f.videoHeight);
  if (height >= 2160) out.push("4K");
  else if (height > 0) out.push(`${height}p`);
  const ext = String(f.extension || "").replace(/^\./, "");
  if (ext) out.push(ext.toUpperCase());
  const bitrate = Number(f.videoBitrate ?? f.bitrate);
  if (bitrate > 0) out.push(`${(bitrate / 1e6).toFixed(1)} Mbps`);
  return out.length ? out.join(" · ") : "Version";
}

const VIDEO_PERSON_PARTS = new Set(["person", "actor", "director", "writer", "producer", "composer", "cinematographer"]);
const FOCUSED_VIDEO = new Set(["movies.movie", "tv.show", "tv.season", "tv.episode"]);
export const usesVideoPage = (type) =>
  FOCUSED_VIDEO.has(type) || (/^(movies|tv)\./.test(String(type || "")) && VIDEO_PERSON_PARTS.has(lastPart(type)));

function playButton(label, onclick, primary = true) {
  return el("button", { type: "button", class: primary ? "btn primary" : "btn", onclick }, label);
}

// What a page can play: the play buttons (label, run, primary), the
// version selector and the playable items. With a hierarchy of episodes
// these are "Continue" from the first episode in progress (resuming) and
// "Play" from the first not completed; a playable entity plays its parts
// as a queue or its chosen version; a container plays or shuffles its
// playable children.
export function playActions(ctx, entity, detail, neighbours, hierarchy = null) {
  const buttons = [];
  let select = null;
  let items = [];
  const episodes = hierarchy && Array.isArray(hierarchy.episodes) ? hierarchy.episodes.filter((ep) => isPlayableEntity(ep)) : [];
  const { parts, versions, selected } = playableFiles(detail);
  if (episodes.length) {
    items = episodes.map((ep) => mediaTrackFromEntity(ep));
    const at = (i) => Math.max(0, episodes.indexOf(hierarchy.episodes[i]));
    const cont = hierarchy.continueIndex;
    if (cont >= 0) {
      const label = hierarchy.kind === "podcast" ? "\u25B6  Continue listening" : "\u25B6  Continue watching";
      buttons.push({ label, primary: true, kind: "continue", run: () => ctx.playQueue(items, at(cont), { source: "continue", resume: true }) });
    }
    buttons.push({ label: "\u25B6  Play", primary: cont < 0, kind: "play", run: () => ctx.playQueue(items, at(hierarchy.firstUnwatchedIndex || 0), { source: "play_now" }) });
  } else if (isPlayableEntity(entity, selected)) {
    if (parts.length > 1) {
      items = parts.map((f) => mediaTrackFromEntity(entity, f));
      buttons.push({ label: "\u25B6  Play now", primary: true, kind: "play", run: () => ctx.playQueue(items, 0, { source: "play_now" }) });
    } else {
      let chosen = selected;
      items = [mediaTrackFromEntity(entity, chosen)];
      buttons.push({ label: "\u25B6  Play now", primary: true, kind: "play", run: () => ctx.playTrack(mediaTrackFromEntity(entity, chosen), { source: "play_now" }) });
      if (versions.length > 1) {
        select = el("select", { class: "version-select", title: "Playback version", "aria-label": "Playback version" },
          versions.map((f, i) => el("option", { value: String(i), selected: f === chosen ? "" : null }, versionLabel(f))));
        select.onchange = () => {
          chosen = versions[Number(select.value)] || chosen;
          items = [mediaTrackFromEntity(entity, chosen)];
        };
      }
    }
  } else {
    items = neighbours.filter((n) => isPlayableEntity(n)).map((n) => mediaTrackFromEntity(n));
    if (items.length) {
      buttons.push({ label: "\u25B6  Play now", primary: true, kind: "play", run: () => ctx.playQueue(items, 0, { source: "play_now" }) });
      if (items.length > 1) buttons.push({ label: "\u21C4 Shuffle", primary: false, kind: "shuffle", run: () => ctx.playQueue(shuffled(items), 0, { source: "shuffle" }) });
    }
  }
  return { buttons, select, items: () => items, hierarchy };
}

const queueButton = (ctx, plan) => {
  const b = playButton("\uFF0B Queue", () => ctx.addToQueue(plan.items(), { source: "queue" }), false);
  if (!plan.items().length) b.disabled = true;
  return b;
};
const playlistButton = (entity) => playButton("\uFF0B Playlist", () => addToPlaylistFlow(entity.id, entityDisplayName(entity)), false);

// The rich layout's actions: every play button, the version selector,
// radio (without a hierarchy), the favourite, queue and playlist.
function pageActions(ctx, entity, plan) {
  const row = el("div", { class: "hero-actions" });
  for (const b of plan.buttons) row.appendChild(playButton(b.label, b.run, b.primary));
  if (plan.select) row.appendChild(plan.select);
  if (!plan.hierarchy && plan.items().length && typeof ctx.startRadio === "function") {
    row.appendChild(playButton("\u25C9 Start radio", () => ctx.startRadio(entity), false));
  }
  row.appendChild(overflowActions([favoriteButton(entity.id, !!entity.favorite), queueButton(ctx, plan), playlistButton(entity)]));
  return row;
}

// The "⋯" menu of a page's secondary actions; a choice closes it.
function overflowActions(choices) {
  for (const b of choices) b.setAttribute("role", "menuitem");
  const panel = el("div", { class: "menu-panel", role: "menu" }, choices);
  const menu = el("details", { class: "action-overflow" }, [el("summary", { title: "More actions", "aria-label": "More actions" }, "\u22EF"), panel]);
  panel.onclick = () => {
    menu.open = false;
  };
  return menu;
}

// The focused video page's actions: the first primary play button as
// "▶ Play", the version selector, the favourite, the watched toggle (films
// and episodes) and the overflow menu with queue and playlist.
function videoPageActions(ctx, entity, plan, deps) {
  const row = el("div", { class: "hero-actions video-actions" });
  const first = plan.buttons.find((b) => b.primary);
  if (first) row.appendChild(playButton("\u25B6 Play", first.run, true));
  if (plan.select) row.appendChild(plan.select);
  row.appendChild(favoriteButton(entity.id, !!entity.favorite));
  if (TOGGLE_TYPES.has(entity.type)) row.appendChild(watchToggle(entity, deps));
  row.appendChild(overflowActions([queueButton(ctx, plan), playlistButton(entity)]));
  return row;
}

const RELATED_TYPES = [
  "movies.movie", "tv.show", "tv.season", "tv.episode", "games.game", "comics.issue", "audiobooks.book", "podcasts.episode",
  "movies.collection", "games.series", "games.franchise", "comics.series", "audiobooks.series", "podcasts.podcast",
];
const RELATED_MAX = 18;

// The related titles of a page: neighbours of the listed kinds, never
// people, the entity itself or what the hierarchy shows, once each, in
// kind order then by name.
export function relatedEntities(entity, neighbours, shown = []) {
  if (!entity || isPersonType(entity.type)) return [];
  const seen = new Set([entity.id, ...shown.map((e) => e && e.id)]);
  const out = [];
  for (const n of neighbours || []) {
    if (!n || seen.has(n.id) || !RELATED_TYPES.includes(n.type) || isPersonType(n.type)) continue;
    seen.add(n.id);
    out.push(n);
  }
  const rank = (t) => RELATED_TYPES.indexOf(t);
  const name = (e) => mediaTrackFromEntity(e).title;
  out.sort((a, b) => rank(a.type) - rank(b.type) || name(a).localeCompare(name(b)));
  return out.slice(0, RELATED_MAX);
}

function relatedRail(ctx, mode, entity, neighbours, shown, fixedTitle = "") {
  const list = relatedEntities(entity, neighbours, shown);
  if (!list.length) return null;
  const oneType = list.every((n) => n.type === list[0].type) ? list[0].type : "";
  const title = fixedTitle || (oneType ? "More " + pluralFor(mode, oneType).toLowerCase() : "Related") + ` (${list.length})`;
  return el("section", { class: "detail-section related-rail" }, [
    el("h2", { class: "section-title" }, title),
    el("div", { class: "rail-scroller" + (oneType ? " " + shapeForType(oneType) : "") }, list.map((n) => modeCard(n, ctx, mode, false, n.type))),
  ]);
}

function typeRoute(mode, type) {
  const map = routeTypeMap(mode);
  const route = Object.keys(map).find((r) => map[r] === type);
  return "#/mode/" + ((mode && mode.id) || "") + (route || "");
}

// --- the rich layout's sections ---

const PERSON_TEMPLATE = [["birth_date", "Born"], ["death_date", "Died"], ["birth_place", "From"], ["known_for", "Known for"]];
const valueText = (v) => {
  if (isScalar(v)) return String(v);
  if (Array.isArray(v)) return v.filter(isScalar).map(String).join(", ");
  return "";
};

// The side "Details" rail's rows: the type's chip template (or the person
// template), each {label, value}, an empty value meaning missing; none for
// a type without a template.
export function detailRailRows(e) {
  const type = e && e.type;
  const template = ATTR_CHIPS[type] || (isPersonType(type) ? PERSON_TEMPLATE : null);
  if (!template) return [];
  const a = attrsOf(e);
  return template.map(([k, label, how]) => {
    const text = valueText(a[k]);
    return { label, value: text && isScalar(a[k]) ? transform(a[k], how) : text };
  });
}

function detailsRail(entity) {
  const rows = detailRailRows(entity);
  if (!rows.length) return null;
  return el("section", { class: "detail-section details-rail" }, [
    el("div", { class: "section-head" }, [el("h2", { class: "section-title" }, "Details"), missingFieldsToggle()]),
    el("dl", { class: "details-rail-rows" }, rows.flatMap((r) => {
      const missing = !r.value;
      const cls = missing ? "missing-field" : null;
      return [el("dt", { class: cls }, r.label), el("dd", { class: cls }, missing ? "Missing" : r.value)];
    })),
  ]);
}

// The kinds whose pages outside the library are browse pages, by the last
// part of a neighbour's type.
const BROWSE_PARTS = new Set(["genre", "decade", "year", "network", "label", "studio"]);
export function browseKindOf(type) {
  if (type === "core.place") return "place";
  const part = lastPart(type);
  return BROWSE_PARTS.has(part) ? part : "";
}
const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);
const browseHash = (kind, name) => `#/browse/${kind}/${encodeURIComponent(name)}`;
const namesOf = (v) => (Array.isArray(v) ? v : v === undefined || v === null ? [] : [v]).map((x) => String(isObject(x) ? x.name || "" : x).trim()).filter(Boolean);

// A related chip's target: a neighbour in the library opens its page, one
// that browses opens its browse page, anything else is a ghost (no hash).
function relatedTarget(n) {
  if (isInLibrary(n)) return entityHash(n.id);
  const kind = browseKindOf(n.type);
  return kind ? browseHash(kind, entityDisplayName(n)) : "";
}

const LINK_ATTRS = [["genres", "genre"], ["studios", "studio"], ["networks", "network"], ["labels", "label"], ["platforms", "platform"], ["publishers", "publisher"]];
const LINK_BROWSE = new Set(["genre", "studio", "network", "label"]);
const YEAR_MODES = new Set(["tv", "comics", "audiobooks", "podcasts"]);
const LINK_CHIPS_MAX = 14;
const LINK_VALUES_MAX = 8;

// The hero's link chips, each {kind, name, hash} (an empty hash is a plain
// or ghost chip): the year (series, comics, books, podcasts), the listed
// attributes' values (a neighbour of the same name, else a browse page for
// the kinds that browse), then the neighbours that browse; once per kind
// and name, at most 14.
export function linkChips(entity, neighbours) {
  const a = attrsOf(entity);
  const out = [];
  const seen = new Set();
  const add = (kind, name, hash, ghost = false) => {
    const key = kind + "\u0000" + normName(name);
    if (!name || seen.has(key) || out.length >= LINK_CHIPS_MAX) return;
    seen.add(key);
    out.push({ kind, name, hash, ghost });
  };
  const byName = new Map();
  for (const n of neighbours || []) if (n && n.id && !byName.has(normName(entityDisplayName(n)))) byName.set(normName(entityDisplayName(n)), n);
  const year = Number.parseInt(a.year, 10);
  if (YEAR_MODES.has(String(entity.type || "").split(".")[0]) && year > 0) add("year", String(year), browseHash("year", String(year)));
  for (const [key, kind] of LINK_ATTRS) {
    for (const name of namesOf(a[key]).slice(0, LINK_VALUES_MAX)) {
      const n = byName.get(normName(name));
      if (n) add(kind, name, relatedTarget(n), !relatedTarget(n));
      else add(kind, name, LINK_BROWSE.has(kind) ? browseHash(kind, name) : "");
    }
  }
  for (const n of neighbours || []) {
    const kind = n && browseKindOf(n.type);
    if (!kind) continue;
    const hash = relatedTarget(n);
    add(kind, entityDisplayName(n), hash, !hash);
  }
  return out;
}

function chipNode(chip, ctx) {
  if (chip.hash) return el("button", { type: "button", class: "chip link", onclick: () => ctx.go(chip.hash) }, chip.name);
  if (chip.ghost) return el("span", { class: "chip ghost", title: notInLibraryTooltip(chip.name) }, chip.name);
  return el("span", { class: "chip" }, chip.name);
}

const ENRICH_ROWS = [
  ["genres", "Genres"], ["studios", "Studios"], ["platforms", "Platforms"], ["themes", "Themes"], ["characters", "Characters"],
  ["storyArcs", "Story Arcs"], ["variants", "Variants"], ["authors", "Authors"], ["publishers", "Publishers"], ["isbns", "ISBN"],
];
const ROW_BROWSE = { Genres: "genre", Studios: "studio", Labels: "label", Networks: "network", Places: "place" };

const titleWords = (s) => String(s || "").replace(/[_-]+/g, " ").trim().split(/\s+/).filter(Boolean).map((w) => w[0].toUpperCase() + w.slice(1)).join(" ");

// A rail of cards that need not be buttons scrolls by keyboard too.
const scrollRegion = (label) => ({ role: "region", "aria-label": label, tabindex: "0" });

// One credit of attrs.credits or attrs.cast as {name, role}: an object with
// name and character or role (either case of the first letter), or a text
// "<name> as <character>" or "<name> (<role>)". The role reads "as
// <character>" or the role in title case.
export function parseCredit(c) {
  let name = "";
  let character = "";
  let role = "";
  if (isObject(c)) {
    name = String(c.name ?? c.Name ?? "").trim();
    character = String(c.character ?? c.Character ?? "").trim();
    role = String(c.role ?? c.Role ?? "").trim();
  } else if (typeof c === "string") {
    const as = /^(.+?)\s+as\s+(.+)$/i.exec(c.trim());
    const paren = /^(.+?)\s*\(([^)]+)\)$/.exec(c.trim());
    if (as) [, name, character] = as;
    else if (paren) [, name, role] = paren;
    else name = c.trim();
  }
  if (!name) return null;
  return { name: name.trim(), role: character ? "as " + character.trim() : titleWords(role) };
}

// The "Details" section of enrichment chips and, when no neighbour is a
// person, the "Cast & Crew" row from the credits.
function enrichmentSection(entity, neighbours, ctx) {
  const a = attrsOf(entity);
  const byName = new Map();
  for (const n of neighbours) if (n && n.id) byName.set(normName(entityDisplayName(n)), n);
  const rows = [];
  for (const [key, title] of ENRICH_ROWS) {
    const names = namesOf(a[key]);
    if (!names.length) continue;
    const chips = names.map((name) => {
      const n = byName.get(normName(name));
      if (n) {
        const hash = relatedTarget(n);
        return chipNode({ name, hash, ghost: !hash }, ctx);
      }
      const kind = ROW_BROWSE[title];
      return chipNode({ name, hash: kind ? browseHash(kind, name) : "" }, ctx);
    });
    rows.push(el("div", { class: "chip-group" }, [el("h3", { class: "subsection-title" }, title), el("div", { class: "chips" }, chips)]));
  }
  if (!neighbours.some((n) => isPersonType(n.type))) {
    const credits = (Array.isArray(a.credits) && a.credits.length ? a.credits : Array.isArray(a.cast) ? a.cast : []).map(parseCredit).filter(Boolean);
    if (credits.length) {
      const cards = credits.map((c) => {
        const n = byName.get(normName(c.name));
        const live = !!n && isInLibrary(n);
        return personCard({
          entity: n || { type: "", attrs: { name: c.name } },
          name: c.name,
          role: c.role,
          live,
          title: live ? c.name : "No linked library page yet.",
          onOpen: live ? () => ctx.go(entityHash(n.id)) : null,
        });
      });
      rows.push(el("div", { class: "chip-group cast-crew" }, [el("h3", { class: "subsection-title" }, "Cast & Crew"), el("div", { class: "rail people-rail", ...scrollRegion("Cast & Crew") }, cards)]));
    }
  }
  if (!rows.length) return null;
  return el("section", { class: "detail-section enrichment-details" }, [el("h2", { class: "section-title" }, "Details"), ...rows]);
}

const pad2 = (n) => String(n).padStart(2, "0");
// A chapter time: "m:ss", with "h:" and two-digit minutes when there are hours.
export function chapterClock(ms) {
  const total = Math.max(0, Math.floor(Number(ms) / 1000) || 0);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const sec = pad2(total % 60);
  return h > 0 ? `${h}:${pad2(m)}:${sec}` : `${m}:${sec}`;
}

// "Chapters (<n>)" of a book: a row plays the book's file from the
// chapter's start.
function chaptersSection(entity, detail, ctx, selected) {
  if (entity.type !== "audiobooks.book") return null;
  const chapters = (Array.isArray(detail.chapters) ? detail.chapters : []).filter((c) => c && Number(c.startMs) >= 0);
  if (!chapters.length) return null;
  const files = Array.isArray(detail.files) ? detail.files : [];
  const rows = chapters.map((c, i) => {
    const file = files.find((f) => f && f.id === c.fileId) || selected || null;
    const time = [chapterClock(c.startMs), Number(c.endMs) > 0 ? chapterClock(c.endMs) : ""].filter(Boolean).join(" - ");
    const title = String(c.title || "").trim() || `Chapter ${i + 1}`;
    return el("button", {
      type: "button",
      class: "chapter-row",
      onclick: () => ctx.playTrack(mediaTrackFromEntity(entity, file), { source: "chapter", startAt: Number(c.startMs) / 1000 }),
    }, [el("span", { class: "chapter-number" }, String(i + 1)), el("span", { class: "chapter-title" }, title), el("span", { class: "chapter-time" }, time)]);
  });
  return el("section", { class: "detail-section chapters" }, [el("h2", { class: "section-title" }, `Chapters (${rows.length})`), el("div", { class: "chapter-list" }, rows)]);
}

const anyCase = (o, key) => o[key] ?? o[key[0].toUpperCase() + key.slice(1)] ?? o[key.toUpperCase()];

// "Transcripts": the http(s) entries of attrs.transcripts as links.
function transcriptsSection(entity) {
  const list = Array.isArray(attrsOf(entity).transcripts) ? attrsOf(entity).transcripts : [];
  const links = [];
  for (const t of list) {
    if (!isObject(t)) continue;
    const url = String(anyCase(t, "url") || "").trim();
    if (!/^https?:\/\//i.test(url) || !safeURL(url)) continue;
    const label = ["Transcript", anyCase(t, "type"), anyCase(t, "lang")].filter((x) => x !== undefined && x !== null && String(x).trim()).join(" · ");
    links.push(el("a", { class: "transcript-link", href: url, target: "_blank", rel: "noopener noreferrer" }, label));
  }
  if (!links.length) return null;
  return el("section", { class: "detail-section transcripts" }, [el("h2", { class: "section-title" }, "Transcripts"), el("div", { class: "link-list" }, links)]);
}

const itemNumber = (e) => {
  const a = attrsOf(e);
  const n = Number(a.episode ?? a.number ?? a.trackNo);
  return Number.isFinite(n) ? n : 0;
};

// "Items (<n>)" of a container that is not playable and has no hierarchy:
// its playable children as numbered track rows.
function itemsSection(entity, neighbours, ctx, hierarchy, selected) {
  if (hierarchy || isPlayableEntity(entity, selected)) return null;
  const items = neighbours.filter((n) => isPlayableEntity(n))
    .map((n, i) => [itemNumber(n), String(n.sortName || ""), i, n])
    .sort((x, y) => x[0] - y[0] || x[1].localeCompare(y[1]) || x[2] - y[2])
    .map((x) => x[3]);
  if (!items.length) return null;
  const queue = items.map((n) => mediaTrackFromEntity(n));
  const rows = items.map((n, i) => trackRow(n, { ctx, trackMapper: mediaTrackFromEntity, queue, queueIndex: i, number: itemNumber(n) || i + 1 }));
  return el("section", { class: "detail-section items" }, [el("h2", { class: "section-title" }, `Items (${items.length})`), el("div", { class: "track-list" }, rows)]);
}

const CONNECTION_ROWS_MAX = 40;

// The relationship rows of a detail with their neighbour: the first 40
// other than the entity itself.
export function connectionRows(detail, selfId, neighbours) {
  const byId = new Map(neighbours.map((n) => [n.id, n]));
  const out = [];
  for (const row of Array.isArray(detail.relationships) ? detail.relationships : []) {
    const r = (row && row.relationship) || {};
    const other = r.toEntityId === selfId ? r.fromEntityId : r.toEntityId;
    const e = (row && row.entity) || byId.get(other);
    if (!e || e.id === selfId) continue;
    out.push({ relationship: r, entity: e });
    if (out.length === CONNECTION_ROWS_MAX) break;
  }
  return out;
}

// "Credits & connections": people as a rail with their role, the rest as
// related chips; playable neighbours only when the entity plays itself.
function connectionsSection(entity, detail, neighbours, ctx, playable) {
  const people = new Map();
  const chips = new Map();
  for (const { relationship, entity: e } of connectionRows(detail, entity.id, neighbours)) {
    if (!playable && isPlayableEntity(e)) continue;
    if (isPersonType(e.type)) {
      const role = titleWords(relationship.role) || titleWords(lastPart(relationship.relType));
      const p = people.get(e.id) || { entity: e, roles: [] };
      if (role && !p.roles.includes(role)) p.roles.push(role);
      people.set(e.id, p);
    } else if (!chips.has(e.id)) {
      const hash = relatedTarget(e);
      chips.set(e.id, { name: entityDisplayName(e), hash, ghost: !hash });
    }
  }
  if (!people.size && !chips.size) return null;
  const parts = [el("h2", { class: "section-title" }, "Credits & connections")];
  if (people.size) {
    parts.push(el("h3", { class: "subsection-title" }, "People"));
    parts.push(el("div", { class: "rail people-rail", ...scrollRegion("People") }, [...people.values()].map((p) => {
      const live = isInLibrary(p.entity);
      return personCard({ entity: p.entity, name: entityDisplayName(p.entity), role: p.roles.join(", "), icon: "\u{1F464}", live, onOpen: live ? () => ctx.go(entityHash(p.entity.id)) : null });
    })));
  }
  if (chips.size) {
    parts.push(el("div", { class: "chip-group" }, [el("h3", { class: "subsection-title" }, "Related"), el("div", { class: "chips" }, [...chips.values()].map((c) => chipNode(c, ctx)))]));
  }
  return el("section", { class: "entity-connections detail-section" }, parts);
}

// The registered plug-in sections for the entity's type, in registration
// order; one that throws is logged and left out.
export function pluginSections(input, registry = pluginRegistry) {
  const out = [];
  for (const section of (registry && registry.entitySections) || []) {
    const types = Array.isArray(section.entityTypes) ? section.entityTypes : [];
    if (types.length && !types.includes(input.entity.type)) continue;
    try {
      const node = section.render({ ...input, el });
      if (node && node.nodeType) out.push(node);
    } catch (err) {
      console.warn("plugin entity section failed", section.id, err);
    }
  }
  return out;
}

function richHero(entity, actions, chips, ctx) {
  const icon = () => el("span", { class: "art-placeholder", "aria-hidden": "true" }, typeIcon(entity.type));
  let art = icon();
  if (entity.hasArt !== false) {
    art = el("img", { class: "hero-img", src: artworkThumbURL(entity.id, 320), alt: "" });
    art.onerror = () => art.replaceWith(icon());
  }
  const a = attrsOf(entity);
  const facts = factChips(entity);
  const description = entity.description || a.description;
  return el("header", { class: "entity-hero mode-hero " + shapeForType(entity.type), "data-item-type": entity.type }, [
    el("div", { class: "hero-art" }, art),
    el("div", { class: "hero-copy" }, [
      el("div", { class: "hero-eyebrow" }, humanKind(entity.type)),
      el("h1", { class: "page-title" }, displayTitle(entity.type, entityDisplayName(entity))),
      notInLibrary(entity) ? el("div", { class: "hero-note" }, "Not in your library") : null,
      description ? el("p", { class: "hero-description" }, String(description)) : null,
      facts.length ? el("div", { class: "hero-facts chip-row" }, facts.map((c) => el("span", { class: "chip" }, c))) : null,
      chips.length ? el("div", { class: "hero-links chip-row" }, chips.map((c) => chipNode(c, ctx))) : null,
      actions.childNodes.length ? actions : null,
    ]),
  ]);
}

// Not in the library: the entity or the server says so.
const notInLibrary = (entity) => entity.inLibrary === false || attrsOf(entity).hasLibraryContent === false;

// The page of one entity of a mode other than music.
export async function renderModeEntity(mount, ctx, mode, id, query, deps = {}) {
  const store = deps.store || entityStore;
  const server = deps.api || api;
  const known = store.get(id);
  const seenAt = known ? known.updatedAt : undefined;
  ctx.setRouteUpdater(() => {
    const now = store.get(id);
    return !now || now.updatedAt === seenAt;
  });
  let detail = typeof store.detailCached === "function" ? store.detailCached(id) : null;
  if (!detail) {
    mount.appendChild(known
      ? el("div", { class: "entity-shell" }, [
        el("header", { class: "entity-hero" }, [el("div", { class: "hero-copy" }, [
          el("div", { class: "hero-eyebrow" }, humanKind(known.type)),
          el("h1", { class: "page-title" }, entityDisplayName(known)),
        ])]),
        ctx.loading("Loading details"),
      ])
      : ctx.loading("Loading details"));
    try {
      detail = await store.detail(id);
    } catch (err) {
      showError(mount, ctx, err);
      return;
    }
  }
  if (!mount.isConnected) return;
  clear(mount);
  if (!detail || !detail.entity) {
    showError(mount, ctx, new Error("entity not found"));
    return;
  }
  const entity = { ...detail.entity };
  if (detail.watched !== undefined && entity.watched === undefined) entity.watched = detail.watched;
  const type = entity.type;
  if ((type === "movies.movie" || type === "tv.episode") && typeof server.isLocalServer === "function" && server.isLocalServer()) {
    Promise.resolve().then(() => server.prewarm(entity.id)).catch(() => {});
  }
  const neighbours = dedupeById([...(detail.outgoing || []), ...(detail.incoming || [])]).filter((n) => n && n.id !== entity.id);
  const videoPage = usesVideoPage(type);
  const person = videoPage && VIDEO_PERSON_PARTS.has(lastPart(type)) && !FOCUSED_VIDEO.has(type);
  // The hierarchy and the reference titles are loaded before the page is
  // built; every failure in them only leaves their part out.
  const [hierarchy, refs] = person
    ? [null, { similar: [], collection: null }]
    : await Promise.all([
      loadHierarchy(entity, detail, server).catch(() => null),
      loadTitleReferences(entity, detail, server).catch(() => ({ similar: [], collection: null })),
    ]);
  if (!mount.isConnected) return;
  const plan = playActions(ctx, entity, detail, neighbours, hierarchy);
  const title = entityDisplayName(entity);
  if (typeof ctx.breadcrumbs === "function") {
    const crumbs = ctx.breadcrumbs([[(mode && mode.name) || humanKind(type), "#/mode/" + ((mode && mode.id) || "")], [pluralFor(mode, type), typeRoute(mode, type)], [title]]);
    if (crumbs && crumbs.nodeType) mount.appendChild(crumbs);
  }
  const shown = hierarchyMembers(hierarchy);
  if (videoPage) {
    const artwork = Array.isArray(detail.artwork) ? detail.artwork : [];
    const { header } = focusedVideoHeader({
      data: { ...detail, entity },
      entity,
      actions: person ? null : videoPageActions(ctx, entity, plan, deps),
      artworkIndex: Math.max(0, primaryPictureIndex(type, artwork)),
      backdropIndex: backdropPictureIndex(artwork),
      person,
      placeholder: typeIcon(type),
      artworkFallbackEntityID: artworkParentId(entity, detail),
    });
    mount.appendChild(header);
    if (person) {
      const slot = el("div", { class: "person-slot pending" });
      mount.appendChild(focusedDetailBody([slot, externalLinksSection(entity, detail.externalIds)]));
      fillPersonSlot(slot, { detail, ctx, mode, api: server, store }).catch(() => slot.remove());
      return;
    }
    const film = type === "movies.movie";
    const people = focusedPeopleSection(itemPresentation({ ...detail, entity }), ctx);
    const relatedTitle = film ? "Related Movies" : type === "tv.show" ? "Related Shows" : "Related";
    const body = focusedDetailBody([
      hierarchySection(hierarchy, ctx),
      film ? mediaInfoSection(detail) : null,
      people,
      film ? reviewsSection(entity) : null,
      extrasSection(entity),
      relatedRail(ctx, mode, entity, neighbours, shown, relatedTitle),
      titleShelf(film ? "More Movies Like This" : "More Shows Like This", refs.similar, ctx),
      externalLinksSection(entity, detail.externalIds),
    ]);
    addShelfButtons(body);
    mount.appendChild(body);
    return;
  }
  mount.appendChild(richHero(entity, pageActions(ctx, entity, plan), linkChips(entity, neighbours), ctx));
  const collection = refs.collection && refs.collection.length ? titleShelf(`Movies (${refs.collection.length})`, refs.collection, ctx) : null;
  const { selected } = playableFiles(detail);
  const playable = isPlayableEntity(entity, selected);
  const main = [
    notInLibrary(entity) ? el("p", { class: "not-in-library-note" }, `Not in your library · This enriched page exists because ${title} appears in related metadata, but no installed library file currently backs it.`) : null,
    richTextSection(entity, "Overview"),
    collection,
    enrichmentSection(entity, neighbours, ctx),
    hierarchySection(hierarchy, ctx),
    relatedRail(ctx, mode, entity, neighbours, shown),
    chaptersSection(entity, detail, ctx, selected),
    transcriptsSection(entity),
    itemsSection(entity, neighbours, ctx, hierarchy, selected),
    connectionsSection(entity, detail, neighbours, ctx, playable),
    ...pluginSections({ entity, data: detail, api: server, ctx, mode }),
  ].filter(Boolean);
  const side = [
    detailsRail(entity),
    gallerySection({ entityId: entity.id, artwork: Array.isArray(detail.artwork) ? detail.artwork : [] }),
    externalLinksSection(entity, detail.externalIds),
  ].filter(Boolean);
  const body = el("div", { class: side.length ? "entity-body with-side" : "entity-body" }, [
    el("div", { class: "entity-main" }, main),
    side.length ? el("aside", { class: "entity-side" }, side) : null,
  ]);
  addShelfButtons(body);
  mount.appendChild(body);
  void query;
}
