// The Home page and the Music, Movies and TV overviews: shelves of cards
// filled in parallel behind one skeleton and revealed in one step (atomic
// assembly), each section from its own cached fetch. A section whose
// request fails and that has nothing cached leaves its slot empty.

import { api as defaultApi, artworkThumbURL } from "../../data/api.js";
import { dailyMixesCached, mixItems, mixSubtitle, usableMixes } from "../../ui/daily-mixes.js";
import {
  cardRail, configureHome, homeCached, homeEntityCard, interactiveCard, normalizeCardItem, railArrows, railTitleLink,
  shapeClass, railScrollerClass,
} from "../../ui/home.js";
import { entityStore } from "../../data/store.js";
import { loadedPluginSetKey, pluginHomeRails, PLUGINS_CHANGED_EVENT } from "../../ui/plugins.js";
import { clear, el, emptyState, firstText, humanKind, toast } from "../../ui/ui.js";
import { listeningModel, listeningPanel, LISTENING_PERIODS } from "./listening.js";
import { stationList, stationTile } from "./stations.js";

export const ASSEMBLY_WAIT_MS = 900;
export const PREFETCH_DELAY_MS = 2500;
export const CONTINUE_REBUILD_MS = 4000;
const RAIL_LIMIT = 18;

let deps = {
  api: defaultApi,
  store: entityStore,
  notify: toast,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (t) => globalThis.clearTimeout(t),
  pluginRails: pluginHomeRails,
  pluginSet: loadedPluginSetKey,
  log: (...args) => console.warn(...args),
};

// Replaces the server, store, toast, timers, plug-in registry and log the
// page uses (tests); answers a
// function that restores the previous ones.
export function configureHomePage(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  const restoreCards = configureHome(next);
  return () => {
    deps = before;
    restoreCards();
  };
}

// Each Home rendering takes a new generation; delayed work of an older
// one does nothing.
let generation = 0;
export const homeGeneration = () => generation;

// --- pure helpers ---

const LIBRARY_HOME_SHELVES = new Set([
  "Fresh in Your Library", "Top Artists", "Rediscover", "Genres for You", "Recently Added Movies", "New Releases",
  "Movie Night", "Top Rated Movies", "Movie Genre Spotlights", "Recently Added Shows", "What to Watch Next",
  "Top Rated Shows", "Shows to Revisit", "TV Genre Spotlights",
]);

const isContinueCard = (card) => {
  const t = String((card && (card.title || card.section)) || "").trim().toLowerCase();
  return t === "continue" || t.startsWith("continue ");
};

// The home payload's cards that become rails: with items, not one of the
// library homes' own shelves and not a continue card, in payload order.
export function livingCards(payload) {
  const cards = payload && Array.isArray(payload.cards) ? payload.cards : [];
  return cards.filter((c) => {
    if (!c || !Array.isArray(c.items) || !c.items.length) return false;
    if (LIBRARY_HOME_SHELVES.has(c.title) || LIBRARY_HOME_SHELVES.has(c.section)) return false;
    return !isContinueCard(c);
  });
}

// The home payload's cards of one mode that have items, in payload order,
// but those titled as a rail the page already shows (shown: titles).
export function modeLivingCards(payload, modeId, shown = []) {
  const cards = payload && Array.isArray(payload.cards) ? payload.cards : [];
  const taken = new Set(shown);
  return cards.filter(
    (c) => c && c.modeId === modeId && Array.isArray(c.items) && c.items.length > 0 && !taken.has(c.title),
  );
}

const num = (...values) => {
  for (const v of values) {
    const n = Number(v);
    if (v !== undefined && v !== null && v !== "" && Number.isFinite(n)) return n;
  }
  return NaN;
};

// One continue item as a card item: type (default "movies.movie"), the show
// as subtitle when it differs from the title, the show's art, and the
// position over the duration as progress.
export function continueCardItem(raw) {
  const i = raw || {};
  const e = i.entity && typeof i.entity === "object" ? i.entity : {};
  const item = normalizeCardItem({ ...i, entityType: firstText(i.entityType, i.type, e.type) || "movies.movie" });
  if (!item.entityId) item.entityId = String(firstText(i.entityId, e.id));
  const show = firstText(i.showTitle, i.show);
  item.subtitle = show && show !== item.title ? show : "";
  const showId = firstText(i.showId);
  item.artworkEntityId = showId || item.artworkEntityId || item.entityId;
  const position = num(i.position, i.positionSec, i.positionSeconds);
  const duration = num(i.duration, i.durationSec, i.durationSeconds);
  item.progress = duration > 0 && position >= 0 ? Math.min(1, Math.max(0, position / duration)) : 0;
  return item;
}

// The recently added rails of the modes: movies, then tv, then every other
// mode but music that has a default type, each with its title.
export function recentRailSpecs(modes, defaultTypeFor, typeInfo) {
  const list = Array.isArray(modes) ? modes : [];
  const specs = [];
  if (list.some((m) => m && m.id === "movies")) specs.push({ type: "movies.movie", title: "Recently Added Movies", person: false });
  if (list.some((m) => m && m.id === "tv")) specs.push({ type: "tv.show", title: "Recently Added Shows", person: false });
  for (const m of list) {
    if (!m || ["music", "movies", "tv"].includes(m.id)) continue;
    const type = typeof defaultTypeFor === "function" ? defaultTypeFor(m) : "";
    if (!type) continue;
    const info = (typeof typeInfo === "function" ? typeInfo(m, type) : null) || {};
    const kind = type.split(".").pop();
    const plural = info.plural || (info.name ? info.name + "s" : humanKind(type) + "s") || kind + "s";
    specs.push({ type, title: "Recently Added " + plural, person: !!info.isPerson });
  }
  return specs;
}

const createdAt = (p) => {
  const t = Date.parse(p && (p.createdAt || p.CreatedAt || p.created_at));
  return Number.isFinite(t) ? t : 0;
};

// The playlists Home shows: without Listen Later, newest first, ties by id
// descending, at most 18.
export function homePlaylists(list) {
  return (Array.isArray(list) ? list : [])
    .filter((p) => p && p.id && p.id !== "listen-later")
    .sort((a, b) => createdAt(b) - createdAt(a) || (String(a.id) < String(b.id) ? 1 : String(a.id) > String(b.id) ? -1 : 0))
    .slice(0, RAIL_LIMIT);
}

// A playlist card's subtitle: "<kind> · <n> items", or the kind alone.
export function playlistSubtitle(p) {
  const kind = p && (p.type === "smart" || p.smart || p.rules) ? "Smart" : p && (p.type === "system" || p.system) ? "Auto" : "Playlist";
  const n = Array.isArray(p && p.items) ? p.items.length : Number(p && (p.itemCount ?? p.count));
  return Number.isFinite(n) && n >= 0 && (Array.isArray(p && p.items) || p.itemCount !== undefined || p.count !== undefined)
    ? `${kind} · ${n} ${n === 1 ? "item" : "items"}`
    : kind;
}

const counted = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const positive = (v) => {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) && n > 0 ? n : 0;
};

// The items of a played rail (or of the recent and recommended artists)
// that carry an entity, in answer order.
export function playedItems(list) {
  return (Array.isArray(list) ? list : []).filter((x) => x && x.entity && x.entity.id);
}

// An On This Day card's caption: "Added 1 year ago" or "Added <n> years
// ago"; none without a number of years.
export function yearsAgoCaption(yearsAgo) {
  const n = positive(yearsAgo);
  return n ? "Added " + counted(n, "year", "years") + " ago" : "";
}

// A Most Played card's caption: "1 play" or "<n> plays".
export const playCountCaption = (playCount) => counted(positive(playCount), "play", "plays");

// A recommended artist's caption: "If you like " and its first three
// reasons; none without reasons (a member's recommendations carry none).
export function recommendationCaption(reasons) {
  const names = (Array.isArray(reasons) ? reasons : []).map((r) => String(r ?? "").trim()).filter(Boolean).slice(0, 3);
  return names.length ? "If you like " + names.join(", ") : "";
}

// --- assembly ---

function skeletonRails() {
  const card = () => el("div", { class: "home-skeleton-card" }, [
    el("div", { class: "skeleton-block home-skeleton-art" }),
    el("div", { class: "skeleton-block home-skeleton-line" }),
    el("div", { class: "skeleton-block home-skeleton-line short" }),
  ]);
  return el("div", { class: "home-skeleton", "aria-hidden": "true" }, Array.from({ length: 3 }, () =>
    el("div", { class: "home-skeleton-rail" }, [el("div", { class: "skeleton-block home-skeleton-title" }), el("div", { class: "home-skeleton-row" }, Array.from({ length: 6 }, card))]),
  ));
}

// Shows a skeleton while fill runs, for at most ASSEMBLY_WAIT_MS, then
// reveals the page in one step; sections that finish later fill their
// slots as they arrive. Answers fill's promise.
export function assembleAtomically(mount, fill) {
  const skeleton = skeletonRails();
  mount.appendChild(skeleton);
  mount.classList.add("assembling");
  const work = Promise.resolve().then(fill);
  let timer = null;
  const waited = new Promise((resolve) => {
    timer = deps.setTimeout(resolve, ASSEMBLY_WAIT_MS);
  });
  Promise.race([work.catch(() => {}), waited]).then(() => {
    deps.clearTimeout(timer);
    skeleton.remove();
    mount.classList.remove("assembling");
  });
  return work;
}

// --- slots ---

// What changes when a page's slots are planned again: plans are lists of
// {key, sig} in page order, sig standing for the shell's inputs of the slot
// (a rail's type and title). Answers the keys removed, added and changed
// (same key, other inputs), whether the kept slots changed their order,
// and same: nothing to draw again.
export function slotPlanChanges(before, after) {
  const old = new Map((before || []).map((s) => [s.key, s.sig || ""]));
  const next = new Set((after || []).map((s) => s.key));
  const removed = (before || []).filter((s) => !next.has(s.key)).map((s) => s.key);
  const added = (after || []).filter((s) => !old.has(s.key)).map((s) => s.key);
  const changed = (after || []).filter((s) => old.has(s.key) && old.get(s.key) !== (s.sig || "")).map((s) => s.key);
  const keptBefore = (before || []).map((s) => s.key).filter((k) => next.has(k));
  const keptAfter = (after || []).map((s) => s.key).filter((k) => old.has(k));
  const moved = keptBefore.some((k, i) => keptAfter[i] !== k);
  return { removed, added, changed, moved, same: !removed.length && !added.length && !changed.length && !moved };
}

// Puts node into slot when the slot is still on the page; a null node
// leaves it empty.
function fillSlot(slot, node) {
  if (!slot.isConnected && !slot.parentNode) return;
  clear(slot);
  if (node) slot.appendChild(node);
}

// --- sections ---

// Each section is {key, sig, read(), draw(model)}: read answers what the
// section shows (from its cached fetch), draw the slot's node for it (null
// for an empty slot). A slot drawn from a model equal to the one read
// again is kept as it is.

function entityRail(title, hash, entities, person, type, ctx, focusKey, captions) {
  const cards = entities.map((e, i) => {
    const card = homeEntityCard(e, person, type || e.type, ctx);
    const caption = captions && captions[i];
    if (caption) card.appendChild(el("div", { class: "card-caption" }, caption));
    return card;
  });
  const shapes = entities.map((e) => shapeClass(type || e.type, person));
  const scroller = el("div", { class: railScrollerClass(shapes), "data-focus-container": "rail:" + focusKey }, cards);
  return el("section", { class: "rail" }, [
    el("div", { class: "rail-head" }, [railTitleLink(title, hash, ctx), railArrows(scroller)]),
    scroller,
  ]);
}

// A rail of entity cards from rows of {entity, caption}.
function captionedRail(title, hash, rows, person, type, ctx, focusKey) {
  return entityRail(title, hash, rows.map((r) => r.entity), person, type, ctx, focusKey, rows.map((r) => r.caption));
}

// The entities of a list of entities or of items holding one; an item's
// word on the entity's artwork (hasArt) goes with it.
const withItemArt = (x) => (typeof x.hasArt === "boolean" ? { ...x.entity, hasArt: x.hasArt } : x.entity);
const entitiesOf = (list) => (Array.isArray(list) ? list : []).map((x) => (x && x.entity ? withItemArt(x) : x)).filter((e) => e && e.id);

function continueSection(ctx, filter) {
  return {
    key: "continue",
    read: async () => {
      const answer = await homeCached("overview:continue", () => deps.api.continueWatching(24).then((l) => Array.from(l || [])));
      return (Array.isArray(answer) ? answer : []).map(continueCardItem).filter((i) => i.entityId && (!filter || filter(i)));
    },
    draw: (items) => (items.length ? cardRail({ title: "Continue Watching", items }, ctx) : null),
  };
}

function listenLaterSection(ctx) {
  return {
    key: "listen-later",
    read: async () => {
      const answer = await homeCached("listen-later", () => deps.api.listenLater());
      if (answer) deps.store.rememberListenLater(answer, { silent: true });
      return deps.store.listenLaterSnapshot(answer || undefined).entities.slice(0, RAIL_LIMIT);
    },
    draw: (entities) => {
      if (entities.length) return entityRail("Listen Later", "#/listen-later", entities, false, "", ctx, "listen-later");
      const card = el("div", { class: "card listen-later-empty", "aria-label": "Open Listen Later" }, [
        el("span", { class: "listen-later-empty-icon", "aria-hidden": "true" }, "◴"),
        el("h2", { class: "listen-later-empty-title" }, "Listen Later"),
        el("div", { class: "card-eyebrow" }, "Your musical to-do list"),
        el("p", { class: "listen-later-empty-body" }, "Click the ⊕ button on any album, artist, or track to add it here."),
      ]);
      // A labelled group, as the other cards are (interactiveCard): its name
      // need not repeat the whole of its text.
      return interactiveCard(card, () => ctx.go("#/listen-later"));
    },
  };
}

// The recently added entities of type, with and without pictures: each
// says whether it has one (hasArt), and a card without one shows its
// type's placeholder.
function recentEntities(type) {
  return homeCached("rail:" + type, () => deps.api.entities(type, RAIL_LIMIT, 0, "recent").then((l) => Array.from(l)));
}

function recentRailSection(spec, ctx) {
  return {
    key: "recent:" + spec.type,
    sig: JSON.stringify([spec.title, !!spec.person]),
    read: async () => entitiesOf(await recentEntities(spec.type)),
    draw: (entities) => (entities.length ? entityRail(spec.title, "#/recent/" + spec.type, entities, spec.person, spec.type, ctx, spec.type) : null),
  };
}

// The play-history rails (recent plays, on this day, most played), of
// every type or of one mode's. Sections reading the same rails at once
// (the music strip, On This Day, Most Played) share one request.
const railsReading = new Map();
function playRails(mode) {
  const key = mode ? "homeRails:" + mode : "homeRails";
  if (!railsReading.has(key)) {
    const reading = homeCached(key, () => deps.api.homeRails(RAIL_LIMIT, false, mode || ""));
    railsReading.set(key, reading);
    reading.finally(() => railsReading.delete(key));
  }
  return railsReading.get(key);
}

const STRIP_TABS = {
  played: { label: "Played", title: "Recently Played Music", hash: "#/plays/recent" },
  added: { label: "Added", title: "Recently Added Music", hash: "#/recent/music.album" },
};

// The recent music strip: one rail with the tabs Played (the music played
// lately) and Added (the albums added lately), starting on Played when it
// has items; switching refills the scroller from its start.
function musicStrip(model, ctx) {
  const scroller = el("div", { class: "rail-scroller", "data-focus-container": "rail:recent-music" });
  const title = el("div", { class: "rail-strip-title" });
  const more = el("a", { class: "rail-more", href: "" }, "More");
  let current = "";
  more.onclick = (ev) => {
    ev.preventDefault();
    ctx.go(STRIP_TABS[current].hash);
  };
  const buttons = {};
  const show = (key) => {
    current = key;
    const tab = STRIP_TABS[key];
    const entities = model[key];
    clear(title);
    title.appendChild(railTitleLink(tab.title, tab.hash, ctx));
    more.setAttribute("href", tab.hash);
    for (const [k, b] of Object.entries(buttons)) b.setAttribute("aria-selected", String(k === key));
    clear(scroller);
    scroller.className = railScrollerClass(entities.map((e) => shapeClass(e.type || "music.album", false)));
    for (const e of entities) scroller.appendChild(homeEntityCard(e, false, e.type || "music.album", ctx));
    scroller.scrollLeft = 0;
  };
  const tabs = el("div", { class: "rail-tabs", role: "tablist" }, Object.entries(STRIP_TABS).map(([key, tab]) => {
    const b = el("button", { type: "button", class: "rail-tab", role: "tab", disabled: !model[key].length, "data-tab": key }, tab.label);
    b.onclick = () => {
      if (key !== current && model[key].length) show(key);
    };
    buttons[key] = b;
    return b;
  }));
  show(model.played.length ? "played" : "added");
  return el("section", { class: "rail music-strip" }, [
    el("div", { class: "rail-head" }, [title, tabs, more, railArrows(scroller)]),
    scroller,
  ]);
}

function musicStripSection(ctx) {
  return {
    key: "music-strip",
    read: async () => {
      const [rails, added] = await Promise.all([playRails("music"), recentEntities("music.album")]);
      const model = { played: entitiesOf(playedItems(rails && rails.recentPlays)), added: entitiesOf(added) };
      return model.played.length || model.added.length ? model : null;
    },
    draw: (model) => musicStrip(model, ctx),
  };
}

// A section of one rail of entity cards: the items that items() answers
// with an entity, each card captioned by caption(item).
function captionedSection(ctx, { key, title, hash = "", person = false, type = "", items, caption = () => "" }) {
  return {
    key,
    read: async () => playedItems(await items()).map((x) => ({ entity: withItemArt(x), caption: caption(x) })),
    draw: (rows) => (rows.length ? captionedRail(title, hash, rows, person, type, ctx, key) : null),
  };
}

const railOf = (mode, name) => async () => {
  const rails = await playRails(mode);
  return rails && rails[name];
};
const itemsOf = (key, fetch) => async () => {
  const answer = await homeCached(key, fetch);
  return answer && answer.items;
};

// On This Day: the albums added on this day in earlier years, read with the
// play-history rails of mode.
const onThisDaySection = (ctx, mode) => captionedSection(ctx, {
  key: "on-this-day", title: "On This Day", items: railOf(mode, "onThisDay"), caption: (x) => yearsAgoCaption(x.yearsAgo),
});

// Most Played: the music played most these 30 days.
const mostPlayedSection = (ctx) => captionedSection(ctx, {
  key: "most-played", title: "Most Played", hash: "#/plays/most", items: railOf("music", "mostPlayed"), caption: (x) => playCountCaption(x.playCount),
});

const recentArtistsSection = (ctx) => captionedSection(ctx, {
  key: "recent-artists", title: "Your recent artists", person: true, type: "music.artist",
  items: itemsOf("recentArtists", () => deps.api.recentArtists()),
});

const recommendedArtistsSection = (ctx) => captionedSection(ctx, {
  key: "recommended-artists", title: "Recommended artists", person: true, type: "music.artist",
  items: itemsOf("recommendedArtists", () => deps.api.recommendedArtists()), caption: (x) => recommendationCaption(x.reasons),
});

const listeningCached = (days) => homeCached("listening:" + days, () => deps.api.listeningStats(days));

// The listening panel, on the default period; its select reads the others.
function listeningSection(ctx) {
  const readDays = async (days) => listeningModel(await listeningCached(days));
  return {
    key: "listening",
    read: () => readDays(LISTENING_PERIODS[0].days),
    draw: (model) => listeningPanel(model, readDays, ctx),
  };
}

function stationsSection(ctx) {
  return {
    key: "stations",
    read: async () => stationList(await homeCached("stations", () => deps.api.stations())),
    draw: (stations) => {
      if (!stations.length) return null;
      const io = { api: deps.api, notify: deps.notify, ctx };
      return cardsRail("Stations", "", "stations", stations.map((s) => stationTile(s, io)), ctx);
    },
  };
}

// One value per visit (a load of the client): the server reshuffles the
// living cards a little between visits and keeps them in place within one.
const visitSession = Array.from(globalThis.crypto.getRandomValues(new Uint8Array(8)), (b) =>
  b.toString(16).padStart(2, "0")).join("");
const livingPayload = () => homeCached("living:cards", () => deps.api.home(visitSession));

function livingRails(cards, ctx) {
  return cards.length ? el("div", { class: "living-cards" }, cards.map((c) => cardRail(c, ctx))) : null;
}

function livingSection(ctx) {
  return { key: "living", read: async () => livingCards(await livingPayload()), draw: (cards) => livingRails(cards, ctx) };
}

function modeLivingSection(ctx, modeId, shown = []) {
  return {
    key: "living:" + modeId,
    read: async () => modeLivingCards(await livingPayload(), modeId, shown),
    draw: (cards) => livingRails(cards, ctx),
  };
}

// A rail of ready cards under its title (a link with a hash), with arrows.
function cardsRail(title, hash, focusKey, cards, ctx) {
  const scroller = el("div", { class: "rail-scroller", "data-focus-container": "rail:" + focusKey }, cards);
  return el("section", { class: "rail" }, [
    el("div", { class: "rail-head" }, [railTitleLink(title, hash, ctx), railArrows(scroller)]),
    scroller,
  ]);
}

// The covers of a mix card: the first four distinct albums of its tracks
// (each track's albumId, else its own id), each cell taking the next album
// when its picture fails, and an empty placeholder once none is left.
export function mixCoverAlbums(mix) {
  const albums = [];
  for (const e of mixItems(mix)) {
    const a = firstText(e.attrs && e.attrs.albumId, e.id);
    if (a && !albums.includes(a)) albums.push(a);
  }
  return albums;
}

function mixCoverGrid(mix) {
  const queue = mixCoverAlbums(mix);
  const cell = () => {
    const node = el("div", { class: "art-cell" });
    const next = () => {
      clear(node);
      const album = queue.shift();
      if (!album) {
        node.appendChild(el("span", { class: "art-cell-empty", "aria-hidden": "true" }));
        return;
      }
      const img = el("img", { src: artworkThumbURL(album, 160), alt: "", loading: "lazy" });
      img.onerror = next;
      node.appendChild(img);
    };
    next();
    return node;
  };
  return el("div", { class: "card-art mix-art" }, [cell(), cell(), cell(), cell()]);
}

function mixCard(mix, ctx) {
  const card = el("div", { class: "card is-square mix-card", title: mix.title, "aria-label": "Play " + mix.title, "data-mix-id": mix.id, "data-focus-key": "mix:" + mix.id }, [
    mixCoverGrid(mix),
    el("div", { class: "card-title" }, mix.title),
    el("div", { class: "card-subtitle" }, mixSubtitle(mix)),
  ]);
  return interactiveCard(card, () => ctx.go("#/mix/" + encodeURIComponent(mix.id)));
}

// The daily mixes ("Mixes for you"), with a music mode only: the mixes that
// hold a music track.
function dailyMixesSection(ctx) {
  return {
    key: "daily-mixes",
    read: async () => usableMixes(await dailyMixesCached(deps.api)),
    draw: (mixes) => (mixes.length ? cardsRail("Mixes for you", "", "daily-mixes", mixes.map((m) => mixCard(m, ctx)), ctx) : null),
  };
}

const hasMusicMode = (ctx) => (Array.isArray(ctx.modes) ? ctx.modes : []).some((m) => m && m.id === "music");

function playlistCard(p, ctx) {
  const name = firstText(p.name) || "Playlist";
  const card = el("div", { class: "card is-square playlist-card", title: name, "aria-label": "Open " + name, "data-entity-id": p.id, "data-focus-key": "playlist:" + p.id }, [
    el("div", { class: "card-art" }, el("span", { class: "art-placeholder", "aria-hidden": "true" }, "🎶")),
    el("div", { class: "card-title" }, name),
    el("div", { class: "card-subtitle" }, playlistSubtitle(p)),
  ]);
  return interactiveCard(card, () => ctx.go("#/playlists/" + encodeURIComponent(p.id)));
}

function playlistsSection(ctx) {
  return {
    key: "playlists",
    read: async () => {
      const answer = await homeCached("playlists", () => deps.api.playlists());
      if (Array.isArray(answer)) deps.store.rememberPlaylists(answer, { silent: true });
      return homePlaylists(deps.store.playlistsSnapshot(Array.isArray(answer) ? answer : []));
    },
    draw: (list) => (list.length ? cardsRail("Playlists", "#/playlists", "playlists", list.map((p) => playlistCard(p, ctx)), ctx) : null),
  };
}

// The plug-in rails: every home rail the loaded plug-ins registered, each
// render given {api, el, ctx, state} and its element appended; one that
// throws is logged and skipped. The model is the loaded plug-in set and its
// rails, so a reload of the same set keeps the slot as it was drawn.
function pluginRailsSection(ctx) {
  return {
    key: "plugin-rails",
    follows: PLUGINS_CHANGED_EVENT,
    read: () => {
      const rails = (deps.pluginRails() || []).map((r) => [r.id, r.title]);
      return rails.length ? { set: deps.pluginSet(), rails } : null;
    },
    draw: () => {
      const nodes = [];
      for (const rail of deps.pluginRails() || []) {
        try {
          const node = rail.render({ api: deps.api, el, ctx, state: ctx.state || {} });
          if (node && node.nodeType) nodes.push(node);
        } catch (err) {
          deps.log("plugin home rail failed", rail.id, err);
        }
      }
      return nodes.length ? el("div", { class: "plugin-rails" }, nodes) : null;
    },
  };
}

// The page whose slots follow the plug-in set: one window listener for
// every page, calling the page shown last.
let pluginFollower = null;
let pluginListening = false;
function followPlugins(fn) {
  pluginFollower = fn;
  if (pluginListening || typeof globalThis.addEventListener !== "function") return;
  pluginListening = true;
  globalThis.addEventListener(PLUGINS_CHANGED_EVENT, () => {
    if (pluginFollower) pluginFollower();
  });
}

// --- the pages ---

// The shelves of a page: the slots of the sections that plan(ctx) answers
// (in page order), filled in parallel inside one atomic assembly, then
// followed. Each slot keeps the model it was drawn from and is drawn again
// only when a new read answers another one: progress changes read the
// Continue slot again once they have settled, a change of the catalogue
// behind the page (a first scan) reads every slot again, and the shell's
// new lists (ctx.followShell) plan the slots again, drawing only the slots
// added or whose inputs changed. Answers {filled, live, afterFollow}:
// filled settles once every section has answered (or failed).
function shelvesPage(mount, ctx, plan) {
  const mine = ++generation;
  const live = () => mine === generation && mount.isConnected;
  mount.classList.add("console-home");
  const shelves = el("div", { class: "home-shelves" });
  mount.appendChild(shelves);
  let pageCtx = ctx;
  const slotOf = (section, node) => ({ ...section, sig: section.sig || "", node: node || el("div", { class: "home-slot" }), drawn: undefined, model: undefined });
  let slots = plan(pageCtx).map((p) => slotOf(p));
  for (const s of slots) shelves.appendChild(s.node);

  const draw = (s, model, drawn = JSON.stringify(model ?? null)) => {
    s.model = model ?? null;
    s.drawn = drawn;
    fillSlot(s.node, s.model === null ? null : s.draw(s.model));
  };
  // Reads a slot and draws it when it answers another model than the one
  // it was drawn from; a failed read leaves the slot empty.
  const fill = (s) => Promise.resolve().then(s.read).catch(() => null).then((model) => {
    if (!live() || !slots.includes(s)) return;
    const drawn = JSON.stringify(model ?? null);
    if (drawn !== s.drawn) draw(s, model, drawn);
  });
  // Busy until every section has answered (or failed).
  mount.setAttribute("aria-busy", "true");
  const filled = assembleAtomically(mount, () => Promise.all(slots.map(fill))).then(() => {
    mount.removeAttribute("aria-busy");
  });

  let continueTimer = null;
  if (typeof ctx.setRouteUpdater === "function") {
    ctx.setRouteUpdater((reason) => {
      if (!live()) return false;
      const cont = slots.find((s) => s.key === "continue");
      if (cont && String(reason || "").startsWith("progress")) {
        if (continueTimer) deps.clearTimeout(continueTimer);
        continueTimer = deps.setTimeout(() => {
          continueTimer = null;
          if (live()) fill(cont);
        }, CONTINUE_REBUILD_MS);
      }
      return true;
    });
  }
  // A new plug-in set reads the slots that follow it again; a slot whose
  // model is unchanged stays as it was drawn.
  if (slots.some((s) => s.follows === PLUGINS_CHANGED_EVENT)) {
    followPlugins(() => {
      if (live()) slots.filter((s) => s.follows === PLUGINS_CHANGED_EVENT).forEach(fill);
    });
  }
  const followers = [];
  const followed = () => followers.forEach((f) => f());
  // While the server's background work changes the catalogue (a first
  // scan), every slot is read again and one that answers otherwise (other
  // entities, or a cover that has come) is drawn anew.
  if (typeof ctx.followCatalogue === "function") {
    ctx.followCatalogue(() => {
      if (live()) Promise.all(slots.map(fill)).then(followed);
    });
  }
  // The shell's new lists: answers false when the page cannot take them in
  // place (it is gone), else plans the slots again: removed slots go, added
  // ones are read and drawn, changed ones are drawn again from the model
  // they hold, and the others stay as they are.
  const shellFollowers = [];
  if (typeof ctx.followShell === "function") {
    ctx.followShell((next) => {
      if (!live()) return false;
      pageCtx = { ...pageCtx, ...next };
      const planned = plan(pageCtx);
      const changes = slotPlanChanges(slots, planned.map((p) => ({ key: p.key, sig: p.sig || "" })));
      const work = [];
      if (!changes.same) {
        const byKey = new Map(slots.map((s) => [s.key, s]));
        slots = planned.map((p) => {
          const kept = byKey.get(p.key);
          if (!kept) {
            const s = slotOf(p);
            work.push(s);
            return s;
          }
          if (changes.changed.includes(p.key)) {
            const s = slotOf(p, kept.node);
            if (kept.drawn !== undefined) draw(s, kept.model, kept.drawn);
            else work.push(s);
            return s;
          }
          return kept;
        });
        for (const key of changes.removed) byKey.get(key).node.remove();
        // Page order: an added slot goes before the slot that follows it
        // in the plan; only a new order moves the kept ones.
        slots.forEach((s, i) => {
          if (changes.moved) shelves.appendChild(s.node);
          else if (!s.node.parentNode) {
            const after = slots.slice(i + 1).find((n) => n.node.parentNode);
            shelves.insertBefore(s.node, after ? after.node : null);
          }
        });
      }
      Promise.all(work.map(fill)).then(() => {
        if (live()) shellFollowers.forEach((f) => f());
      });
      return true;
    });
  }
  return {
    filled,
    live,
    // f runs after each follow of the catalogue or of the shell's lists.
    afterFollow: (f) => {
      followers.push(f);
      shellFollowers.push(f);
    },
  };
}

// Home's sections for the shell's modes: Continue Watching, the daily mixes
// and the stations with a music mode, Listen Later, the recent music strip
// and the recent artists with a music mode, the recently added rails of
// the modes, On This Day with a music mode, the living cards, the
// playlists and the plug-in rails. The stations, the recent artists and
// On This Day are music alone: without a music mode they could only be
// empty.
function homeSections(ctx) {
  const modes = Array.isArray(ctx.modes) ? ctx.modes : [];
  const music = hasMusicMode(ctx);
  return [
    continueSection(ctx),
    ...(music ? [dailyMixesSection(ctx), stationsSection(ctx)] : []),
    listenLaterSection(ctx),
    ...(music ? [musicStripSection(ctx), recentArtistsSection(ctx)] : []),
    ...recentRailSpecs(modes, ctx.defaultTypeFor, ctx.typeInfo).map((spec) => recentRailSection(spec, ctx)),
    // On This Day does not depend on the mode: it comes with the music
    // strip's rails, one request for both.
    ...(music ? [onThisDaySection(ctx, "music")] : []),
    livingSection(ctx),
    playlistsSection(ctx),
    pluginRailsSection(ctx),
  ];
}

// Home with libraries: ctx carries the shell's modes, defaultTypeFor,
// typeInfo, storageBanner(), followCatalogue(fn) and followShell(fn) (fn
// takes the shell's new {modes}; the storage banner is asked again then).
export function renderHomeShelves(mount, ctx) {
  mount.appendChild(el("h1", { class: "page-title" }, "Home"));
  const bannerOf = () => (typeof ctx.storageBanner === "function" ? ctx.storageBanner() : null);
  let banner = bannerOf();
  if (banner) mount.appendChild(banner);
  const hasMusic = () => (Array.isArray(ctx.modes) ? ctx.modes : []).some((m) => m && m.id === "music");
  const followShell = typeof ctx.followShell === "function"
    ? (fn) => ctx.followShell((next) => {
      if (!fn(next)) return false;
      // The banner is drawn again only when it says something else.
      const now = bannerOf();
      if ((now ? now.textContent : "") !== (banner ? banner.textContent : "")) {
        if (banner) banner.remove();
        if (now) mount.insertBefore(now, mount.querySelector(".home-shelves"));
        banner = now;
      }
      return true;
    })
    : undefined;
  const { filled, live, afterFollow } = shelvesPage(mount, { ...ctx, followShell }, homeSections);

  const emptyNote = emptyNoteOf(mount, live, "Your library is empty", "Run a scan on your library to populate Home.");
  afterFollow(emptyNote);

  // The full lists behind the music strip's links, read ahead.
  deps.setTimeout(() => {
    if (!live() || !hasMusic()) return;
    homeCached("recentPage:music.album", () => deps.api.entities("music.album", 240, 0, "recent").then((l) => Array.from(l))).catch(() => {});
    homeCached("playsPage", () => deps.api.homeRails(200, true)).catch(() => {});
  }, PREFETCH_DELAY_MS);
  return filled.then(emptyNote);
}

// A function that puts the page's empty state (title, body) at the end of
// mount while the page shows no rail, and takes it away once one comes.
function emptyNoteOf(mount, live, title, body) {
  return () => {
    const old = mount.querySelector(".home-empty");
    if (old) old.remove();
    if (!live() || mount.querySelector(".rail")) return;
    const note = emptyState(title, body, "🔍");
    note.classList.add("home-empty");
    mount.appendChild(note);
  };
}

// What an overview with no rail says, by mode.
const OVERVIEW_EMPTY = {
  music: ["No music yet", "Add a music library and run a scan to fill this page."],
  movies: ["No films yet", "Add a films library and run a scan to fill this page."],
  tv: ["No shows yet", "Add a TV library and run a scan to fill this page."],
};

// An overview's banner and empty state once its shelves are assembled, the
// empty state again after each follow of the catalogue.
function overviewEnd(mount, ctx, mode, { filled, live, afterFollow }) {
  const [title, body] = OVERVIEW_EMPTY[mode] || ["Nothing here yet", "Run a scan on your library to fill this page."];
  const emptyNote = emptyNoteOf(mount, live, title, body);
  afterFollow(emptyNote);
  return bannerFirst(mount, ctx, filled.then(emptyNote), live);
}

// The storage banner of an overview, put first once the shelves are
// assembled.
function bannerFirst(mount, ctx, filled, live) {
  return filled.then(() => {
    const banner = live() && typeof ctx.storageBanner === "function" ? ctx.storageBanner() : null;
    if (banner) mount.insertBefore(banner, mount.firstChild);
  });
}

// The Music overview ("#/mode/music"): the daily mixes, the listening
// panel, the stations, the recent music strip, the recommended artists, On
// This Day, Most Played and the music living cards. ctx is Home's, with
// storageBanner() for the music libraries.
export function renderMusicOverview(mount, ctx) {
  const shelves = shelvesPage(mount, ctx, (c) => [
    ...(hasMusicMode(c)
      ? [dailyMixesSection(c), listeningSection(c), stationsSection(c), musicStripSection(c), recommendedArtistsSection(c), onThisDaySection(c, "music"), mostPlayedSection(c)]
      : []),
    modeLivingSection(c, "music"),
  ]);
  return overviewEnd(mount, ctx, "music", shelves);
}

// The Movies or TV overview ("#/mode/<mode>"): Continue Watching of the
// mode's own types, the recently added films or shows, then the mode's
// living cards; its empty state when none of them has anything. ctx is
// Home's, with storageBanner() for the mode's libraries.
export function renderLibraryOverview(mount, ctx, mode) {
  const prefix = String(mode || "") + ".";
  const recent = recentRailSpecs([{ id: mode }]);
  const shelves = shelvesPage(mount, ctx, (c) => [
    continueSection(c, (i) => i.type.startsWith(prefix)),
    ...recent.map((spec) => recentRailSection(spec, c)),
    // Its own recently added rail stands for the living card of that name.
    modeLivingSection(c, mode, recent.map((spec) => spec.title)),
  ]);
  return overviewEnd(mount, ctx, mode, shelves);
}
