// The pages of films, series, seasons, episodes and film people, and the
// hierarchies of series, podcasts and comic series: loading a show's
// seasons and episodes with each episode's progress, the season rail, the
// episode grid, the podcast episode list and the comic issue grid; and the
// reference sections fed by the local IMDb index (known-for titles,
// filmography, similar titles, collection titles), with Media Info, reviews,
// extras and the "›" button of every horizontal shelf.

import { api as defaultApi, artworkThumbURL } from "../../data/api.js";
import { isInLibrary } from "../../ui/entity-blocks.js";
import { episodeOrSeasonName, normName } from "../../data/item-presentation.js";
import { entityHash } from "../../ui/nav.js";
import { entityStore } from "../../data/store.js";
import { el, entityDisplayName, mayAskArtwork, notInLibraryTooltip, safeURL } from "../../ui/ui.js";
import {
  cardRatingText, episodeOrder, imdbTypeLabel, issueOrder, mediaTrackFromEntity, modeCard, podcastEpisodeOrder,
  seasonNumber, typeIcon,
} from "../../ui/mode-cards.js";

// The server and store the pages use; tests replace them.
let deps = { api: defaultApi, store: entityStore, log: (...args) => console.warn(...args) };

export function configureVideoPages(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

export const STORE_READY_MS = 12000;
// Above this position an episode that is not completed is in progress.
export const IN_PROGRESS_SEC = 5;
const LIBRARY_TITLES_MAX = 18;
const REVIEWS_MAX = 8;
const EXTRAS_MAX = 12;
const SHELF_STEP_MIN = 240;
const SHELF_STEP_SHARE = 0.72;

const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);
const attrsOf = (e) => (e && isObject(e.attrs) ? e.attrs : {});
const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (v === undefined || v === null ? "" : String(v).trim());
const present = (v) => v !== undefined && v !== null && v !== "";
const titleCase = (s) =>
  text(s)
    .replace(/_/g, " ")
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
const pad2 = (n) => String(n).padStart(2, "0");
const sortBy = (items, key) => items.map((e, i) => [key(e), i, e]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);

// --- relationship rows ---

const relOf = (row) => (row && isObject(row.relationship) ? row.relationship : {});
const relTypeOf = (row) => text(relOf(row).relType || relOf(row).type);

// The neighbours of a detail reached by rows of relType whose neighbour is
// of entityType, once each, in row order. A row that lacks its entity finds
// the neighbour among outgoing and incoming by the row's two ids.
function rowsWithNeighbours(detail, selfId) {
  const d = detail || {};
  const byId = new Map();
  for (const e of [...list(d.outgoing), ...list(d.incoming)]) if (e && e.id && !byId.has(e.id)) byId.set(e.id, e);
  return list(d.relationships).map((row) => {
    const r = relOf(row);
    let n = row && row.entity && row.entity.type ? row.entity : null;
    if (!n) n = byId.get([r.fromEntityId, r.toEntityId].find((id) => id && id !== selfId)) || null;
    return { row, entity: n };
  });
}

export function neighboursBy(detail, selfId, relType, entityType) {
  const seen = new Set([selfId]);
  const out = [];
  for (const { row, entity: n } of rowsWithNeighbours(detail, selfId)) {
    if (relTypeOf(row) !== relType || !n || n.type !== entityType || seen.has(n.id)) continue;
    seen.add(n.id);
    out.push(n);
  }
  return out;
}

// --- progress ---

// "watched" when completed, "progress" above 5 s, else "unwatched".
export function progressState(rec) {
  if (!isObject(rec)) return "unwatched";
  if (rec.completed === true) return "watched";
  return Number(rec.positionSec) > IN_PROGRESS_SEC ? "progress" : "unwatched";
}

// The first episode in progress (-1 without one) and the first not
// completed (0 when all are).
export function progressIndexes(episodes, progress) {
  let continueIndex = -1;
  let firstUnwatchedIndex = -1;
  list(episodes).forEach((ep, i) => {
    const state = progressState((progress || {})[ep.id]);
    if (continueIndex < 0 && state === "progress") continueIndex = i;
    if (firstUnwatchedIndex < 0 && state !== "watched") firstUnwatchedIndex = i;
  });
  return { continueIndex, firstUnwatchedIndex: firstUnwatchedIndex < 0 ? 0 : firstUnwatchedIndex };
}

// Every episode's progress record, fetched in parallel; a failed read
// leaves that episode without one.
async function progressOf(episodes, server) {
  const answers = await Promise.all(
    episodes.map(async (ep) => {
      try {
        const a = await server.progress(ep.id);
        return isObject(a) && isObject(a.progress) ? a.progress : null;
      } catch {
        return null;
      }
    }),
  );
  const map = {};
  episodes.forEach((ep, i) => {
    if (answers[i]) map[ep.id] = answers[i];
  });
  return map;
}

async function withProgress(server, kind, episodes, extra = {}) {
  const progress = await progressOf(episodes, server);
  return { kind, ...extra, episodes, progress, ...progressIndexes(episodes, progress) };
}

// The hierarchy of a show, season, podcast or comic series, or null.
export async function loadHierarchy(entity, detail, server = deps.api) {
  const id = entity && entity.id;
  switch (entity && entity.type) {
    case "tv.show": {
      const found = sortBy(neighboursBy(detail, id, "tv.in_show", "tv.season"), seasonNumber);
      if (!found.length) return null;
      const details = await Promise.all(found.map((s) => Promise.resolve().then(() => server.entity(s.id)).catch(() => null)));
      const seasons = found.map((season, i) => ({
        season,
        episodes: sortBy(neighboursBy(details[i], season.id, "tv.in_season", "tv.episode"), episodeOrder),
      }));
      return withProgress(server, "show", seasons.flatMap((s) => s.episodes), { seasons, showId: id, show: entity });
    }
    case "tv.season": {
      const episodes = sortBy(neighboursBy(detail, id, "tv.in_season", "tv.episode"), episodeOrder);
      return episodes.length ? withProgress(server, "season", episodes) : null;
    }
    case "podcasts.podcast": {
      const episodes = sortBy(neighboursBy(detail, id, "podcasts.in_podcast", "podcasts.episode"), podcastEpisodeOrder);
      return episodes.length ? withProgress(server, "podcast", episodes) : null;
    }
    case "comics.series": {
      const issues = sortBy(neighboursBy(detail, id, "comics.in_series", "comics.issue"), issueOrder);
      return issues.length ? { kind: "comic", issues } : null;
    }
    default:
      return null;
  }
}

// The entities a hierarchy shows itself (kept out of the related rail).
export function hierarchyMembers(h) {
  if (!h) return [];
  return [...list(h.seasons).map((s) => s.season), ...list(h.episodes), ...list(h.issues)];
}

// --- names and codes ---

// A season's name ("Specials", its own title, "Season <n>"), else its
// display name.
export function seasonName(season) {
  return episodeOrSeasonName(season) || entityDisplayName(season);
}

const numberAttr = (a, key) => (present(a[key]) && Number.isFinite(Number(a[key])) ? Number(a[key]) : null);

// An episode card's line: "Episode <n>", else "S<ss>E<ee>".
export function episodeLine(ep) {
  const a = attrsOf(ep);
  const n = numberAttr(a, "episode");
  if (n !== null) return "Episode " + Math.trunc(n);
  const s = numberAttr(a, "season");
  const num = numberAttr(a, "number");
  return s !== null && num !== null ? `S${pad2(s)}E${pad2(num)}` : "";
}

// A podcast episode's code: the date, else "S<ss>E<ee>", else
// "E<number>", else "Episode".
export function podcastCode(ep) {
  const a = attrsOf(ep);
  if (text(a.date)) return text(a.date);
  const s = numberAttr(a, "season");
  const n = numberAttr(a, "number");
  if (s !== null && n !== null) return `S${pad2(s)}E${pad2(n)}`;
  if (n !== null) return "E" + n;
  return "Episode";
}

// Seconds as "m:ss", or "h:mm:ss" with hours.
export function clockText(sec) {
  const t = Math.max(0, Math.floor(Number(sec) || 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = pad2(t % 60);
  return h ? `${h}:${pad2(m)}:${s}` : `${m}:${s}`;
}

// --- IMDb identifiers and reference lists ---

// The detail's IMDb identifier of a kind ("nm" persons, "tt" titles).
export function imdbIdOf(detail, kind) {
  const pattern = kind === "nm" ? /^nm\d+$/i : /^tt\d+$/i;
  for (const x of list(detail && detail.externalIds)) {
    if (!isObject(x) || text(x.provider).toLowerCase().split(".")[0] !== "imdb") continue;
    const id = text(x.externalId || x.value || x.id);
    if (pattern.test(id)) return id;
  }
  return "";
}

// One reference request; 404 and 503 are "no data", other failures are
// logged; every failure answers an empty list.
async function reference(name, call) {
  try {
    const answer = await call();
    return list(answer && answer.items).filter(isObject);
  } catch (err) {
    const status = err && err.status;
    if (status !== 404 && status !== 503) deps.log(`${name}:`, (err && err.message) || err);
    return [];
  }
}

// The roles of a filmography item: its role split at commas, trimmed,
// lower-cased and once each; "other" when none.
export function filmographyRoles(item) {
  const roles = [...new Set(text(item && item.role).split(",").map((r) => r.trim().toLowerCase()).filter(Boolean))];
  return roles.length ? roles : ["other"];
}

// The filmography's categories: every role with its items, the most
// carried first, then by name.
export function filmographyCategories(items) {
  const byRole = new Map();
  for (const item of list(items)) {
    for (const role of filmographyRoles(item)) {
      if (!byRole.has(role)) byRole.set(role, []);
      byRole.get(role).push(item);
    }
  }
  return [...byRole.entries()]
    .map(([role, members]) => ({ role, label: `${titleCase(role)} (${members.length})`, items: members }))
    .sort((a, b) => b.items.length - a.items.length || a.role.localeCompare(b.role));
}

// The merge key of a reference title: the IMDb id, else the entity id,
// else the normalised title with the year.
export function titleKey(item) {
  const imdb = text(item && item.imdbId);
  if (/^tt\d+$/i.test(imdb)) return "imdb:" + imdb.toLowerCase();
  if (text(item && item.entityId)) return "entity:" + text(item.entityId);
  return "title:" + normName(item && item.title) + "|" + text(item && item.year);
}

// Reference titles merged by key: a later item fills only the fields an
// earlier one lacks; sorted by year (missing last), then title.
export function mergeTitles(...lists) {
  const byKey = new Map();
  for (const item of lists.flat()) {
    if (!isObject(item)) continue;
    const key = titleKey(item);
    const known = byKey.get(key);
    if (!known) {
      byKey.set(key, { ...item });
      continue;
    }
    for (const [k, v] of Object.entries(item)) if (!present(known[k])) known[k] = v;
  }
  const year = (x) => (Number(x.year) > 0 ? Number(x.year) : Infinity);
  return [...byKey.values()].sort((a, b) => year(a) - year(b) || text(a.title).localeCompare(text(b.title)));
}

// A collection's films in the library as reference titles.
export function collectionMembers(entity, detail) {
  return neighboursBy(detail, entity && entity.id, "movies.in_collection", "movies.movie").map((n) => {
    const a = attrsOf(n);
    return {
      imdbId: text(a.imdbId || a.imdb_id),
      title: text(a.title) || entityDisplayName(n),
      year: a.year,
      type: "movie",
      inLibrary: n.inLibrary !== false,
      entityId: n.id,
    };
  });
}

// The reference lists a page needs before it is built: similar titles of
// films and shows with an IMDb title id, and a collection's titles.
export async function loadTitleReferences(entity, detail, server = deps.api) {
  const type = entity && entity.type;
  const out = { similar: [], collection: null };
  const tconst = imdbIdOf(detail, "tt");
  const jobs = [];
  if ((type === "movies.movie" || type === "tv.show") && tconst) {
    jobs.push(reference("similar titles", () => server.titleSimilar(tconst, 18)).then((items) => {
      out.similar = items;
    }));
  }
  if (type === "movies.collection") {
    jobs.push(reference("collection titles", () => server.movieCollectionTitles(entity.id, 100)).then((items) => {
      out.collection = mergeTitles(collectionMembers(entity, detail), items);
    }));
  }
  await Promise.all(jobs);
  return out;
}

// --- shelves ---

// A "›" button that scrolls the shelf right by the larger of 240 pixels
// and 72 % of its visible width.
export function shelfButton(shelf) {
  return el("button", {
    type: "button",
    class: "shelf-more",
    title: "More",
    "aria-label": "Scroll shelf right",
    onclick: () => {
      const step = Math.max(SHELF_STEP_MIN, SHELF_STEP_SHARE * (Number(shelf.clientWidth) || 0));
      if (typeof shelf.scrollBy === "function") shelf.scrollBy({ left: step, behavior: "smooth" });
    },
  }, "\u203A");
}

const SHELF_SELECTOR = ".shelf-scroller, .people-rail, .rail-scroller";

// Gives every shelf under root that has none its "›" button.
export function addShelfButtons(root) {
  if (!root || typeof root.querySelectorAll !== "function") return;
  for (const shelf of root.querySelectorAll(SHELF_SELECTOR)) {
    const holder = shelf.parentNode;
    if (!holder || (holder.classList && holder.classList.contains("shelf"))) continue;
    const wrap = el("div", { class: "shelf" });
    holder.replaceChild(wrap, shelf);
    wrap.appendChild(shelf);
    wrap.appendChild(shelfButton(shelf));
  }
}

function section(title, body, cls = "") {
  return el("section", { class: "detail-section video-section" + (cls ? " " + cls : "") }, [el("h2", { class: "section-title" }, title), body]);
}

const shelfOf = (cards, cls = "") => el("div", { class: "rail-scroller shelf-scroller" + (cls ? " " + cls : "") }, cards);

// The thumbnail address of entity, or "" when its record says it has no
// picture.
const thumbOf = (entity, px) => (mayAskArtwork(entity) ? artworkThumbURL(entity.id, px) : "");

// An image that tries each address in turn, then shows the placeholder.
function fallbackImage(urls, placeholder, cls = "card-img") {
  const queue = urls.filter(Boolean);
  const holder = () => el("span", { class: "art-placeholder", "aria-hidden": "true" }, placeholder);
  if (!queue.length) return holder();
  const img = el("img", { class: cls, src: queue.shift(), alt: "", loading: "lazy", decoding: "async" });
  img.onerror = () => {
    const next = queue.shift();
    if (next) img.src = next;
    else {
      img.onerror = null;
      img.replaceWith(holder());
    }
  };
  return img;
}

const go = (ctx, hash) => {
  if (ctx && typeof ctx.go === "function") ctx.go(hash);
  else globalThis.location.hash = hash;
};

const watchedMark = () => el("span", { class: "watched-badge", title: "Watched" }, "\u2713");

// --- the series hierarchy ---

function seasonCard(entry, h, ctx) {
  const { season, episodes } = entry;
  const allDone = episodes.length > 0 && episodes.every((ep) => progressState(h.progress[ep.id]) === "watched");
  const art = el("div", { class: "card-art" }, fallbackImage([thumbOf(season, 160), thumbOf(h.show || { id: h.showId }, 160)], typeIcon("tv.season")));
  const rating = cardRatingText(season);
  if (rating) art.appendChild(el("span", { class: "card-rating-strip" }, rating));
  if (allDone) art.appendChild(watchedMark());
  return el("button", { type: "button", class: "card season-card is-poster", "data-entity-id": season.id, onclick: () => go(ctx, entityHash(season.id)) }, [
    art,
    el("div", { class: "card-title" }, seasonName(season)),
    episodes.length ? el("div", { class: "card-subtitle" }, `${episodes.length} episodes`) : null,
  ]);
}

const queueFrom = (ctx, episodes, i) => ctx.playQueue(episodes.map((ep) => mediaTrackFromEntity(ep)), i, { source: "play_now" });

function episodeCard(ep, i, h, ctx) {
  const done = progressState(h.progress[ep.id]) === "watched";
  const art = el("button", { type: "button", class: "card-art episode-art", title: "Play", "aria-label": "Play " + entityDisplayName(ep), onclick: (ev) => {
    ev.stopPropagation();
    queueFrom(ctx, h.episodes, i);
  } }, [fallbackImage([thumbOf(ep, 320)], "\u25B6"), el("span", { class: "play-overlay", "aria-hidden": "true" }, "\u25B6")]);
  if (done) art.appendChild(watchedMark());
  const card = el("div", { class: "card episode-card is-wide" + (done ? " watched" : ""), "data-entity-id": ep.id }, [
    art,
    el("button", { type: "button", class: "card-title link", onclick: () => go(ctx, entityHash(ep.id)) }, entityDisplayName(ep)),
    el("div", { class: "card-subtitle" }, episodeLine(ep)),
  ]);
  card.ondblclick = () => queueFrom(ctx, h.episodes, i);
  return card;
}

// The hierarchy section of a show (season rail), a season (episode grid),
// a podcast (episode list) or a comic series (issue grid).
export function hierarchySection(h, ctx) {
  if (!h) return null;
  switch (h.kind) {
    case "show":
      return section(`Seasons (${h.seasons.length})`, shelfOf(h.seasons.map((s) => seasonCard(s, h, ctx)), "season-rail"), "hierarchy");
    case "season":
      return section(`${h.episodes.length} Episodes`, el("div", { class: "grid wide episode-grid" }, h.episodes.map((ep, i) => episodeCard(ep, i, h, ctx))), "hierarchy");
    case "podcast":
      return section(`Episodes (${h.episodes.length})`, el("div", { class: "podcast-episodes", role: "list" }, h.episodes.map((ep, i) => podcastRow(ep, i, h, ctx))), "hierarchy");
    case "comic":
      return section(`Issues (${h.issues.length})`, el("div", { class: "grid posters issue-grid" }, h.issues.map((issue) => issueCard(issue, ctx))), "hierarchy");
    default:
      return null;
  }
}

const STATE_LABELS = { watched: "Watched", progress: "In progress", unwatched: "Unwatched" };

function podcastRow(ep, i, h, ctx) {
  const a = attrsOf(ep);
  const rec = h.progress[ep.id];
  const state = progressState(rec);
  const play = () => queueFrom(ctx, h.episodes, i);
  const minutes = Number(a.duration) > 0 ? `${Math.round(Number(a.duration))} min` : "";
  const meta = [text(a.date), minutes, state === "progress" ? "Resume " + clockText(rec.positionSec) : ""].filter(Boolean).join(" · ");
  const row = el("div", { class: "podcast-episode state-" + state, role: "listitem", "data-entity-id": ep.id }, [
    el("button", { type: "button", class: "podcast-art", "aria-label": "Play " + entityDisplayName(ep), onclick: play }, fallbackImage([thumbOf(ep, 160)], "\u25B6")),
    el("div", { class: "podcast-copy" }, [
      el("div", { class: "podcast-code" }, podcastCode(ep)),
      el("button", { type: "button", class: "podcast-title link", onclick: () => go(ctx, entityHash(ep.id)) }, entityDisplayName(ep)),
      meta ? el("div", { class: "podcast-meta" }, meta) : null,
      text(a.description) ? el("p", { class: "podcast-description" }, text(a.description)) : null,
    ]),
    el("span", { class: "podcast-state" }, STATE_LABELS[state]),
    el("button", { type: "button", class: "btn podcast-play", title: "Play", "aria-label": "Play " + entityDisplayName(ep), onclick: play }, "\u25B6"),
  ]);
  row.ondblclick = play;
  return row;
}

function issueCard(issue, ctx) {
  const a = attrsOf(issue);
  const n = text(a.number);
  const label = n ? ["#" + n, text(a.year)].filter(Boolean).join(" · ") : "Issue";
  const live = isInLibrary(issue, deps.store) || issue.inLibrary === true;
  const name = entityDisplayName(issue);
  const body = [
    el("div", { class: "card-art" }, fallbackImage([thumbOf(issue, 160)], typeIcon("comics.issue"))),
    el("div", { class: "card-subtitle issue-label" }, label),
    el("div", { class: "card-title" }, text(a.title) || name),
    text(a.description) ? el("p", { class: "issue-description" }, text(a.description)) : null,
  ];
  if (live) return el("button", { type: "button", class: "card issue-card is-poster", "data-entity-id": issue.id, onclick: () => go(ctx, entityHash(issue.id)) }, body);
  return el("div", { class: "card issue-card is-poster ghost", title: notInLibraryTooltip(name) }, body);
}

// --- title cards ---

const ratingOf = (item) => (Number(item && item.rating) > 0 ? Number(item.rating).toFixed(1) : "");
const imdbTitleURL = (id) => (/^tt\d+$/i.test(text(id)) ? `https://www.imdb.com/title/${text(id)}/` : "https://www.imdb.com/");

// The meta line of a reference title: year, type, role, rating, genres.
export function titleMeta(item) {
  const x = item || {};
  const r = ratingOf(x);
  return [
    text(x.year),
    text(x.type) ? imdbTypeLabel(x.type) : "",
    text(x.role),
    r ? "IMDb " + r : "",
    list(x.genres).slice(0, 2).map(text).filter(Boolean).join(", "),
  ].filter(Boolean).join(" · ");
}

// A reference title: an owned one opens its local page, others link to
// their IMDb title page in a new tab.
export function titleCard(item, ctx) {
  const x = item || {};
  const owned = x.inLibrary === true && !!text(x.entityId);
  const icon = /tv/i.test(text(x.type)) ? typeIcon("tv.show") : typeIcon("movies.movie");
  const art = el("div", { class: "card-art" }, owned ? fallbackImage([artworkThumbURL(text(x.entityId), 160)], icon) : el("span", { class: "art-placeholder", "aria-hidden": "true" }, icon));
  const r = ratingOf(x);
  if (r) art.appendChild(el("span", { class: "card-rating-strip" }, "IMDb " + r));
  const body = [
    art,
    el("div", { class: "card-title" }, text(x.title) || text(x.imdbId) || "Untitled"),
    el("div", { class: "card-subtitle" }, titleMeta(x)),
    el("span", { class: "badge title-badge" + (owned ? " in-library" : "") }, owned ? "In library" : "IMDb"),
  ];
  if (owned) {
    return el("button", { type: "button", class: "card title-card is-poster owned", title: "Open local title", onclick: () => go(ctx, entityHash(text(x.entityId))) }, body);
  }
  return el("a", { class: "card title-card is-poster", href: imdbTitleURL(x.imdbId), target: "_blank", title: "Open on IMDb" }, body);
}

export function titleShelf(title, items, ctx) {
  if (!list(items).length) return null;
  const scroller = shelfOf(items.map((x) => titleCard(x, ctx)), "title-shelf");
  return section(title, el("div", { class: "shelf" }, [scroller, shelfButton(scroller)]), "reference");
}

// --- person pages ---

// "Filmography": one tab per role, the first active, and the rows of the
// active role.
export function filmographySection(items) {
  const cats = filmographyCategories(items);
  if (!cats.length) return null;
  const rows = el("div", { class: "filmography-rows", role: "tabpanel" });
  const tabs = [];
  const show = (i) => {
    tabs.forEach((t, j) => {
      t.classList.toggle("active", j === i);
      t.setAttribute("aria-selected", j === i ? "true" : "false");
    });
    while (rows.firstChild) rows.removeChild(rows.firstChild);
    for (const x of cats[i].items) {
      const inLib = x.inLibrary === true;
      const r = ratingOf(x);
      rows.appendChild(el("div", { class: "filmography-row" }, [
        el("span", { class: "filmography-year" }, text(x.year)),
        el("span", { class: "filmography-title" }, text(x.title) || text(x.imdbId) || "Untitled"),
        el("span", { class: "filmography-meta" }, [text(x.type) ? imdbTypeLabel(x.type) : "", text(x.role), r ? "IMDb " + r : ""].filter(Boolean).join(" · ")),
        el("span", { class: "badge title-badge" + (inLib ? " in-library" : "") }, inLib ? "In library" : "IMDb"),
      ]));
    }
  };
  cats.forEach((c, i) => {
    tabs.push(el("button", { type: "button", class: "tab", role: "tab", onclick: () => show(i) }, c.label));
  });
  show(0);
  return section("Filmography", el("div", { class: "filmography" }, [el("div", { class: "tabs-row", role: "tablist" }, tabs), rows]), "filmography");
}

const LIBRARY_TITLE_TYPES = new Set(["movies.movie", "tv.show"]);

// Up to 18 films or shows in the library from the person's relationship
// rows, once each, with the row's role (else its type's last part).
export function libraryTitlesOf(detail, store = deps.store) {
  const selfId = detail && detail.entity && detail.entity.id;
  const seen = new Set([selfId]);
  const out = [];
  for (const { row, entity: n } of rowsWithNeighbours(detail, selfId)) {
    if (!n || !LIBRARY_TITLE_TYPES.has(n.type) || seen.has(n.id) || !isInLibrary(n, store)) continue;
    seen.add(n.id);
    const r = relOf(row);
    out.push({ entity: n, role: text(r.role) || titleCase(relTypeOf(row).split(".").pop()) });
    if (out.length >= LIBRARY_TITLES_MAX) break;
  }
  return out;
}

async function storeReady(store) {
  try {
    if (store && typeof store.ready === "function") await store.ready({ timeout: STORE_READY_MS });
  } catch {
    // the slot goes on with what the store holds
  }
}

// Fills the deferred slot of a person page once the store is ready:
// library titles, "Known For" and "Filmography"; an empty result removes
// the slot.
export async function fillPersonSlot(slot, { detail, ctx, mode, api: server = deps.api, store = deps.store }) {
  await storeReady(store);
  if (!slot.isConnected) return;
  const nconst = imdbIdOf(detail, "nm");
  const [knownFor, filmography] = nconst
    ? await Promise.all([
      reference("known-for titles", () => server.personKnownFor(nconst, 12)),
      reference("filmography", () => server.personFilmography(nconst, 500)),
    ])
    : [[], []];
  if (!slot.isConnected) return;
  const owned = libraryTitlesOf(detail, store);
  const parts = [];
  if (owned.length) {
    const cards = owned.map(({ entity, role }) => {
      const card = modeCard(entity, ctx, mode, false, entity.type);
      const sub = card.querySelector(".card-subtitle");
      if (sub) sub.textContent = role;
      return card;
    });
    const scroller = shelfOf(cards, "library-titles");
    parts.push(section("Movies & Shows in Media Libraries", el("div", { class: "shelf" }, [scroller, shelfButton(scroller)]), "library-titles"));
  }
  parts.push(titleShelf("Known For", knownFor, ctx), filmographySection(filmography));
  const filled = parts.filter(Boolean);
  if (!filled.length) {
    slot.remove();
    return;
  }
  for (const p of filled) slot.appendChild(p);
  slot.classList.remove("pending");
}

// --- Media Info, Reviews, Extras ---

const MEDIA_ROWS = [
  ["Video", /(^|[^a-z0-9])(4k|2160p|1080p|720p|480p|sd|hdr|dolby vision|hevc|h\.?264|h\.?265|av1)(?![a-z])/i],
  ["Audio", /(^|[^a-z0-9.])(mono|stereo|2\.1|5\.1|7\.1|atmos|pcm|aac|e-ac-3|ac-3|dts|truehd|flac|opus)(?![a-z0-9])/i],
  ["Subtitles", /\b(sub|subs|subtitle|subtitles)\b/i],
];

// The technical badges sorted into the rows "Video", "Audio" and
// "Subtitles", each row's badges joined by " · ".
export function mediaInfoRows(badges) {
  const rows = MEDIA_ROWS.map(([label]) => ({ label, badges: [] }));
  for (const b of list(badges).map(text).filter(Boolean)) {
    const i = MEDIA_ROWS.findIndex(([, re]) => re.test(b));
    if (i >= 0) rows[i].badges.push(b);
  }
  return rows.filter((r) => r.badges.length).map((r) => ({ label: r.label, value: r.badges.join(" · ") }));
}

export function mediaInfoSection(detail) {
  const rows = mediaInfoRows(detail && detail.techBadges);
  if (!rows.length) return null;
  return section("Media Info", el("dl", { class: "media-info" }, rows.flatMap((r) => [el("dt", {}, r.label), el("dd", {}, r.value)])), "media-info-section");
}

export function reviewsSection(entity) {
  const reviews = list(attrsOf(entity).texts)
    .filter((t) => isObject(t) && text(t.kind).toLowerCase() === "review" && text(t.text))
    .slice(0, REVIEWS_MAX);
  if (!reviews.length) return null;
  const scroller = shelfOf(reviews.map((r) => el("article", { class: "review-card" }, [
    el("div", { class: "review-source" }, [text(r.source), text(r.author)].filter(Boolean).join(" · ")),
    el("p", { class: "review-text" }, text(r.text)),
  ])), "reviews");
  return section("Reviews", el("div", { class: "shelf" }, [scroller, shelfButton(scroller)]), "reviews");
}

export function extrasSection(entity) {
  const videos = list(attrsOf(entity).videos)
    .filter((v) => isObject(v) && text(v.name) && /^https?:/i.test(safeURL(text(v.url))))
    .slice(0, EXTRAS_MAX);
  if (!videos.length) return null;
  const scroller = shelfOf(videos.map((v) => el("a", { class: "extra-card", href: text(v.url), target: "_blank" }, [
    el("span", { class: "extra-play", "aria-hidden": "true" }, "\u25B6"),
    el("span", { class: "extra-name" }, text(v.name)),
    el("span", { class: "extra-meta" }, [text(v.type), text(v.site)].filter(Boolean).join(" · ")),
  ])), "extras");
  return section("Extras", el("div", { class: "shelf" }, [scroller, shelfButton(scroller)]), "extras");
}

// --- pictures ---

const kindOf = (art) => text(art && art.kind).toLowerCase();

// The index of the page's primary picture: an episode prefers a
// thumbnail, backdrop, then poster; others a poster, cover, then
// thumbnail; else the first picture; -1 without artwork.
export function primaryPictureIndex(type, artwork) {
  const arts = list(artwork);
  if (!arts.length) return -1;
  const kinds = type === "tv.episode" ? ["thumbnail", "backdrop", "poster"] : ["poster", "cover", "thumbnail"];
  for (const k of kinds) {
    const i = arts.findIndex((a) => kindOf(a) === k);
    if (i >= 0) return i;
  }
  return 0;
}

// The backdrop: the first of kind "backdrop", else the first at least 1.6
// times as wide as high that is neither a banner nor a logo; else -1.
export function backdropPictureIndex(artwork) {
  const arts = list(artwork);
  const i = arts.findIndex((a) => kindOf(a) === "backdrop");
  if (i >= 0) return i;
  return arts.findIndex((a) => {
    const w = Number(a && a.width);
    const h = Number(a && a.height);
    return w > 0 && h > 0 && w / h >= 1.6 && kindOf(a) !== "banner" && kindOf(a) !== "logo";
  });
}

// The entity whose picture a season (its show) or an episode (its season)
// borrows; "" for others, and when the parent's record says it has none.
export function artworkParentId(entity, detail) {
  const id = entity && entity.id;
  const [parent] =
    entity && entity.type === "tv.season" ? neighboursBy(detail, id, "tv.in_show", "tv.show")
      : entity && entity.type === "tv.episode" ? neighboursBy(detail, id, "tv.in_season", "tv.season")
        : [];
  return parent && parent.id && mayAskArtwork(parent) ? parent.id : "";
}
