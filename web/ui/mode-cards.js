// The cards of the modes other than music and the type tables they are
// shaped by (icons, shapes, playable extensions, ordering keys), shared by
// the mode grids, the video pages and the collection pages.

import { api, artworkThumbURL } from "../data/api.js";
import { episodeOrSeasonName } from "../data/item-presentation.js";
import { favoriteButton } from "./favorites.js";
import { entityHash } from "./nav.js";
import { addToPlaylistFlow } from "./playlists.js";
import { el, entityDisplayName, mayAskArtwork, toast } from "./ui.js";

export const lower = (s) => String(s || "").toLowerCase();
export const lastPart = (type) => String(type || "").split(".").pop();
// --- declarative tables ---

const TYPE_ICONS = {
  "movies.movie": "\u{1F3AC}", "movies.studio": "\u{1F3E2}", "movies.director": "\u{1F3A5}", "movies.actor": "\u{1F464}",
  "movies.genre": "\u{1F3AD}", "movies.collection": "\u{1F3AC}", "games.game": "\u{1F3AE}", "games.platform": "\u{1F579}",
  "games.developer": "\u{1F477}", "games.publisher": "\u{1F3E2}", "games.genre": "\u{1F579}", "games.series": "\u{1F4E6}",
  "games.franchise": "\u{1F4E6}", "games.person": "\u{1F464}", "tv.show": "\u{1F4FA}", "tv.season": "\u{1F5C2}",
  "tv.episode": "\u{1F4FA}", "comics.series": "\u{1F4DA}", "comics.issue": "\u{1F4D6}", "comics.publisher": "\u{1F3E2}",
  "comics.writer": "\u270D", "comics.artist": "\u{1F3A8}", "comics.cover_artist": "\u{1F5BC}", "comics.character": "\u{1F464}",
  "comics.storyarc": "\u{1F4DA}", "audiobooks.book": "\u{1F4D5}", "audiobooks.author": "\u270D", "audiobooks.narrator": "\u{1F3A7}",
  "audiobooks.series": "\u{1F4DA}", "audiobooks.publisher": "\u{1F3E2}", "podcasts.podcast": "\u{1F399}",
  "podcasts.episode": "\u{1F3A7}", "podcasts.host": "\u{1F464}", "podcasts.network": "\u{1F4E1}",
};
const DEFAULT_ICON = "\u25FC";

export const typeIcon = (type) => TYPE_ICONS[type] || DEFAULT_ICON;

const PERSON_PARTS = new Set(["artist", "actor", "director", "writer", "author", "narrator", "host", "person", "cover_artist"]);
export const isPersonType = (type) => PERSON_PARTS.has(lastPart(type));

const POSTER_TYPES = new Set(["movies.movie", "tv.show", "tv.season", "games.game", "comics.issue", "audiobooks.book"]);
const WIDE_TYPE = "tv.episode";

// The card shape of a type: "poster", "wide", "person" or "square".
export function shapeForType(type) {
  if (POSTER_TYPES.has(type)) return "poster";
  if (type === WIDE_TYPE) return "wide";
  if (isPersonType(type)) return "person";
  return "square";
}

// The grid class of a type's grid: posters and the wide type get their own.
export function gridClassForType(type) {
  const shape = shapeForType(type);
  if (shape === "poster") return "grid posters";
  if (shape === "wide") return "grid wide";
  return "grid";
}

const VIDEO_EXTS = new Set(["mp4", "m4v", "mkv", "webm", "mov", "avi", "ts", "ogv"]);
const AUDIO_EXTS = new Set(["mp3", "m4a", "aac", "ogg", "opus", "flac", "m4b", "wav"]);
const VIDEO_TYPES = new Set(["movies.movie", "tv.episode"]);
const AUDIO_TYPES = new Set(["audiobooks.book", "podcasts.episode"]);
const WATCH_TYPES = new Set(["movies.movie", "tv.show", "tv.season", "tv.episode"]);
export const TOGGLE_TYPES = new Set(["movies.movie", "tv.episode"]);

export const attrsOf = (e) => (e && e.attrs && typeof e.attrs === "object" && !Array.isArray(e.attrs) ? e.attrs : {});
const extOf = (e, file) => lower(String(attrsOf(e).ext || (file && file.extension) || (e && e.file && e.file.extension) || "").replace(/^\./, ""));

export function isVideoEntity(e) {
  return !!e && (VIDEO_TYPES.has(e.type) || VIDEO_EXTS.has(lower(attrsOf(e).ext).replace(/^\./, "")));
}

export function isAudioEntity(e, file) {
  if (!e) return false;
  const ext = extOf(e, file);
  return (AUDIO_TYPES.has(e.type) && ext !== "") || AUDIO_EXTS.has(ext);
}

export const isPlayableEntity = (e, file) => isVideoEntity(e) || isAudioEntity(e, file);

export const firstOf = (a, keys) => {
  for (const k of keys) if (a[k] !== undefined && a[k] !== null && a[k] !== "") return String(a[k]);
  return "";
};

// One queue entry made from a media entity, optionally with its chosen file.
export function mediaTrackFromEntity(e, file) {
  const a = attrsOf(e);
  return {
    id: e.id,
    title: firstOf(a, ["title"]) || episodeOrSeasonName(e) || e.name || e.sortName || e.canonicalName || "",
    artist: firstOf(a, ["show", "podcast", "author", "studio", "director", "platform", "series"]),
    artistId: firstOf(a, ["artistId", "authorId"]),
    album: firstOf(a, ["album", "podcast", "series"]),
    albumId: firstOf(a, ["albumId", "podcastId", "seriesId"]),
    sourceId: firstOf(a, ["albumId", "podcastId", "seriesId"]),
    ext: extOf(e, file),
    video: isVideoEntity(e),
    fileId: (file && file.id) || "",
  };
}

export const videoTrackFromEntity = (e, file) => mediaTrackFromEntity(e, file);

// --- ordering keys of the series, podcast and comic hierarchies ---

const numberOr = (v, fallback) => {
  if (v === undefined || v === null || v === "") return fallback;
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
};

export const seasonNumber = (e) => numberOr(attrsOf(e).season, 9999);

export function episodeOrder(e) {
  const a = attrsOf(e);
  return seasonNumber(e) * 10000 + numberOr(a.episode ?? a.number, 0);
}

export function issueOrder(e) {
  const n = numberOr(String(attrsOf(e).number ?? "").trim(), -1);
  return n < 0 ? 999999 : n;
}

export function podcastEpisodeOrder(e) {
  const a = attrsOf(e);
  if (a.date !== undefined && a.date !== null && a.date !== "") {
    const t = Date.parse(String(a.date));
    return Number.isFinite(t) ? t : 0;
  }
  return numberOr(a.season, 0) * 100000 + numberOr(a.number, 0);
}

const IMDB_TYPE_LABELS = {
  movie: "Movie", short: "Short", tvEpisode: "Episode", tvMiniSeries: "Miniseries", tvMovie: "TV Movie",
  tvSeries: "Series", tvShort: "TV Short", tvSpecial: "TV Special", video: "Video",
};

// The label of an IMDb title type; others in human form ("videoGame" →
// "Video Game").
export function imdbTypeLabel(type) {
  const t = String(type || "");
  if (Object.hasOwn(IMDB_TYPE_LABELS, t)) return IMDB_TYPE_LABELS[t];
  return t
    .replace(/([a-z])([A-Z])/g, "$1 $2")
    .split(/[\s_-]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

const decimalText = (n) => (Number.isInteger(n) ? String(n) : n.toFixed(1));

// The rating strip of a film or series card: "IMDb <r>" from imdbRating,
// else rating; nothing when not above 0 or not a film or series type.
export function cardRatingText(e) {
  const type = String((e && e.type) || "");
  if (!/^(movies|tv)\./.test(type) || isPersonType(type)) return "";
  const a = attrsOf(e);
  const r = Number(a.imdbRating ?? a.rating);
  return r > 0 ? "IMDb " + decimalText(r) : "";
}

// --- cards ---

// Films and episodes always carry a watched state (a list record without
// one, as the snapshot's, is unwatched); shows and seasons when they bring
// theirs.
const hasWatchState = (e) =>
  TOGGLE_TYPES.has(e.type) || (WATCH_TYPES.has(e.type) && (e.watched !== undefined || e.watchTotal !== undefined));

function watchedBadgeState(e) {
  if (!hasWatchState(e)) return null;
  const total = Number(e.watchTotal) || 0;
  if ((e.type === "tv.show" || e.type === "tv.season") && total > 0) {
    return { text: `${Number(e.watchedCount) || 0}/${total}`, title: "Watched episodes", hidden: false };
  }
  return { text: "\u2713", title: "Watched", hidden: !e.watched };
}

// A card's subtitle: by type, missing parts left out with their separators.
export function cardSubtitle(e) {
  const type = String((e && e.type) || "");
  if (isPersonType(type)) return "";
  const a = attrsOf(e);
  const join = (...parts) => parts.filter((p) => p !== undefined && p !== null && p !== "").join(" · ");
  const watch = () => (Number(e.watchTotal) > 0 ? `${Number(e.watchedCount) || 0}/${Number(e.watchTotal)}` : "");
  switch (type) {
    case "comics.issue":
      return [a.series, a.number !== undefined && a.number !== "" ? "#" + a.number : ""].filter(Boolean).join(" ");
    case "audiobooks.book":
      return join(a.author, a.year);
    case "podcasts.podcast":
      return Number(a.episodeCount) > 0 ? `${a.episodeCount} episodes` : "";
    case "podcasts.episode":
      if (a.date) return join(a.podcast, a.date);
      return join(a.podcast, a.number !== undefined && a.number !== "" ? "Episode " + a.number : "");
    case "tv.show":
      return join(watch(), a.year);
    case "tv.season":
      return join(watch(), Number(a.episodeCount) > 0 ? `${a.episodeCount} episodes` : "");
    default: {
      const other = firstOf(a, ["year", "platform", "studio", "publisher", "series"]);
      if (other) return other;
      const ext = extOf(e);
      return ext ? "." + ext : "";
    }
  }
}

// The card's overflow menu: play entries for playable media with an
// extension, then playlist and info.
function overflowMenu(e, ctx, playable) {
  const details = el("details", { class: "action-overflow card-menu" });
  const item = (label, fn) => el("button", { type: "button", class: "menu-item", role: "menuitem", onclick: (ev) => {
    ev.stopPropagation();
    details.open = false;
    fn();
  } }, label);
  const entry = () => [mediaTrackFromEntity(e)];
  const items = [];
  if (playable) {
    items.push(item("Play", () => ctx.playTrack(mediaTrackFromEntity(e), { source: "card_action" })));
    items.push(item("Play Next", () => ctx.addNext(entry(), { source: "card_action" })));
    items.push(item("Add to Queue", () => ctx.addToQueue(entry(), { source: "card_action" })));
  }
  items.push(item("Add to Playlist", () => addToPlaylistFlow(e.id, entityDisplayName(e))));
  items.push(item("Get Info", () => ctx.go(entityHash(e.id))));
  details.appendChild(el("summary", { title: "More actions", "aria-label": "More actions" }, "\u22EF"));
  details.appendChild(el("div", { class: "menu-panel", role: "menu" }, items));
  details.onclick = (ev) => ev.stopPropagation();
  return details;
}

// The watched toggle "✓" of a film or episode: a click sends the new
// state, adopts the answer's watched fields and calls onChange; a failure
// shows the server's message. Disabled while the request runs.
export function watchToggle(e, deps = {}, onChange = () => {}) {
  const server = deps.api || api;
  const button = el("button", { type: "button", class: "watch-toggle" }, "\u2713");
  const paint = () => {
    const label = e.watched ? "Mark unwatched" : "Mark watched";
    button.setAttribute("title", label);
    button.setAttribute("aria-label", label);
    button.setAttribute("aria-pressed", e.watched ? "true" : "false");
  };
  paint();
  button.onclick = async (ev) => {
    if (ev && typeof ev.stopPropagation === "function") ev.stopPropagation();
    if (button.disabled) return;
    button.disabled = true;
    try {
      const answer = (await server.setWatched(e.id, !e.watched)) || {};
      for (const k of ["watched", "watchedCount", "watchTotal"]) if (answer[k] !== undefined) e[k] = answer[k];
      paint();
      onChange(e);
    } catch (err) {
      (deps.toast || toast)((err && err.message) || "Could not update watched state");
    } finally {
      button.disabled = false;
    }
  };
  return button;
}

// One card of a generic grid.
export function modeCard(e, ctx, mode, person, type, deps = {}) {
  const t = type || e.type;
  const shape = person || isPersonType(t) ? "person" : shapeForType(t);
  const video = /^(movies|tv)\./.test(t) && shape !== "person";
  const playable = isPlayableEntity(e) && extOf(e) !== "";
  const name = entityDisplayName(e);
  const icon = typeIcon(t);
  const placeholder = () => el("span", { class: "art-placeholder", "aria-hidden": "true" }, icon);
  const img = mayAskArtwork(e) ? el("img", { class: "card-img", src: artworkThumbURL(e.id, 320), alt: "", loading: "lazy", decoding: "async" }) : placeholder();
  img.onerror = () => img.replaceWith(placeholder());
  const art = el("div", { class: "card-art" + (shape === "person" ? " round" : "") }, img);
  const rating = cardRatingText(e);
  if (rating) art.appendChild(el("span", { class: "card-rating-strip" }, rating));
  const badgeState = watchedBadgeState(e);
  const badge = badgeState ? el("span", { class: "watched-badge" }) : null;
  if (badge) art.appendChild(badge);
  const toggle = TOGGLE_TYPES.has(t) && hasWatchState(e) ? watchToggle(e, deps, () => refresh()) : null;
  if (isPlayableEntity(e)) {
    art.appendChild(el("button", { type: "button", class: "play-badge", title: "Play", "aria-label": "Play", tabindex: "-1", onclick: (ev) => {
      ev.stopPropagation();
      open();
    } }, "\u25B6"));
  }
  art.appendChild(el("div", { class: "card-actions" }, [e.id ? favoriteButton(e.id, !!e.favorite) : null, toggle, overflowMenu(e, ctx, playable)]));
  const subtitle = el("div", { class: "card-subtitle" });
  const card = el("div", {
    class: "card mode-card is-" + shape + (shape === "person" ? " person" : "") + (video ? " video-card" : ""),
    // A group, not a button: the card holds buttons of its own.
    role: "group",
    "aria-label": name,
    tabindex: "0",
    title: name,
    "data-entity-id": e.id || null,
    "data-focus-key": e.id || null,
  }, [art, el("div", { class: "card-title" }, name), subtitle]);

  function refresh() {
    card.classList.toggle("watched", !!e.watched);
    const s = watchedBadgeState(e);
    if (badge && s) {
      badge.textContent = s.text;
      badge.setAttribute("title", s.title);
      if (s.hidden) badge.setAttribute("hidden", "");
      else badge.removeAttribute("hidden");
    }
    subtitle.textContent = cardSubtitle(e);
  }
  refresh();

  function open() {
    if (playable && typeof ctx.playTrack === "function") ctx.playTrack(mediaTrackFromEntity(e), { source: "play_now" });
    else ctx.go(entityHash(e.id));
  }
  card.onclick = open;
  card.onkeydown = (ev) => {
    if (ev.target === card && (ev.key === "Enter" || ev.key === " ")) {
      ev.preventDefault();
      open();
    }
  };
  return card;
}
