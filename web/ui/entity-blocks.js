// The building blocks that entity pages share: the avatar and backdrop
// choice, the gallery with its lightbox and the owner's artwork choice, text
// blocks with their article parsing, "Credits & connections" with its chip
// links, the action bar, the versions block and the "Around the web" links.

import { api as defaultApi, artworkCandidateURL } from "../data/api.js";
import { requestConfirm, requestText } from "./prompt.js";
import { favoriteButton, toggleFavorite } from "./favorites.js";
import { displayTitle, normName, sortKnownFor, sortTracks } from "../data/item-presentation.js";
import { addToListenLater } from "./listenlater.js";
import { MUSIC_TYPES } from "./music-types.js";
import { entityHash } from "./nav.js";
import { addToPlaylistFlow } from "./playlists.js";
import { entityStore } from "../data/store.js";
import { trackFromEntity } from "./trackrow.js";
import {
  artworkCaption,
  clear,
  el,
  entityDisplayName,
  humanKind,
  isGalleryArtwork,
  isLogoArtwork,
  notInLibraryTooltip,
  personCard,
  releaseCard,
  safeURL,
  serviceLink,
  toast,
} from "./ui.js";

const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);
const lower = (v) => String(v ?? "").toLowerCase();
const attrsOf = (e) => (e && isObject(e.attrs) ? e.attrs : {});
const errorText = (err) => (err && err.message) || (err ? String(err) : "");

// The server, store and notices the blocks use; tests replace them.
let deps = { api: defaultApi, store: entityStore, notify: toast, requestText, requestConfirm };

export function configureEntityBlocks(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

// --- library membership ---

// In the library: attrs say it has content or library tracks, or the
// entity store holds a record with its id.
export function isInLibrary(entity, store = deps.store) {
  if (!entity) return false;
  const a = attrsOf(entity);
  if (a.hasLibraryContent === true || Number(a.libraryTrackCount) > 0) return true;
  return !!(entity.id && store && typeof store.get === "function" && store.get(entity.id));
}

// --- artwork choice ---

// A picture's identity: its uri in lower case without query or fragment
// and without a leading "file://".
export function artworkIdentity(art) {
  let s = lower(art && art.uri).trim();
  s = s.replace(/[?#].*$/, "");
  if (s.startsWith("file://")) s = s.slice(7);
  return s;
}

// The pictures whose perceptual hash and identity were both not seen yet.
export function distinctArtwork(list) {
  const hashes = new Set();
  const ids = new Set();
  const out = [];
  for (const art of Array.isArray(list) ? list : []) {
    if (!isObject(art)) continue;
    const hash = String(art.perceptualHash ?? "").trim();
    const id = artworkIdentity(art);
    if ((hash && hashes.has(hash)) || (id && ids.has(id))) continue;
    if (hash) hashes.add(hash);
    if (id) ids.add(id);
    out.push(art);
  }
  return out;
}

const dims = (art) => [Number(art && art.width) || 0, Number(art && art.height) || 0];

export function isLandscape(art) {
  const [w, h] = dims(art);
  return w > 0 && h > 0 && w / h >= 1.6;
}

export function isWideArt(art) {
  const kind = lower(art && art.kind);
  return kind === "backdrop" || kind === "banner" || isLandscape(art);
}

function hostOf(art) {
  try {
    return new URL(String((art && art.uri) || "")).hostname.toLowerCase();
  } catch {
    return "";
  }
}

const isAudioDB = (src, host) => src.includes("theaudiodb") || host.includes("theaudiodb");

export function avatarScore(art) {
  const kind = lower(art.kind);
  const src = lower(art.source);
  const host = hostOf(art);
  const [w, h] = dims(art);
  let score = { poster: 70, thumbnail: 60, cover: 25 }[kind] || 0;
  if (src.includes("wikipedia") || host.includes("wikimedia")) score += 30;
  if (src === "deezer") score += 18;
  if (isAudioDB(src, host)) score += 12;
  if (w > 0 && h > 0 && w / h >= 0.65 && w / h <= 1.35) score += 18;
  return score + Math.min(18, (w * h) / 160000);
}

export function heroScore(art) {
  const kind = lower(art.kind);
  const src = lower(art.source);
  const host = hostOf(art);
  const [w, h] = dims(art);
  let score = 0;
  if (src.includes("fanart") || host.includes("fanart.tv")) score += 80;
  if (isAudioDB(src, host)) score += 60;
  if (kind === "backdrop") score += 40;
  if (kind === "banner") score += 36;
  if (isLandscape(art)) score += 20;
  return score + Math.min(20, (w * h) / 200000);
}

// The index of the best-scoring picture that passes the test; ties keep
// the earlier; -1 when none passes.
function bestIndex(list, pass, score) {
  let best = -1;
  let bestScore = -Infinity;
  list.forEach((art, i) => {
    if (!isObject(art) || !pass(art)) return;
    const s = score(art);
    if (s > bestScore) {
      best = i;
      bestScore = s;
    }
  });
  return best;
}

const PERSON_TYPES = new Set(["music.artist", "music.composer"]);

// The index of the avatar picture in the artwork list, or -1.
export function chooseAvatarIndex(artwork, type, person = PERSON_TYPES.has(type)) {
  const list = Array.isArray(artwork) ? artwork : [];
  if (person) {
    return bestIndex(list, (a) => !!artworkIdentity(a) && !isLogoArtwork(a) && !isWideArt(a), avatarScore);
  }
  const kinds = type === "music.album" ? ["cover", "poster", "thumbnail"] : ["poster", "cover", "thumbnail"];
  for (const kind of kinds) {
    const i = list.findIndex((a) => isObject(a) && lower(a.kind) === kind && !isLandscape(a) && !isLogoArtwork(a));
    if (i >= 0) return i;
  }
  return list.findIndex((a) => isObject(a) && !isWideArt(a) && !isLogoArtwork(a));
}

// The index of the backdrop picture, or -1: a wide picture that is not the
// avatar, not a logo and not a banner.
export function chooseBackdropIndex(artwork, avatarIndex = -1) {
  const list = Array.isArray(artwork) ? artwork : [];
  const avatarId = avatarIndex >= 0 && list[avatarIndex] ? artworkIdentity(list[avatarIndex]) : "";
  return bestIndex(
    list,
    (a) => {
      const id = artworkIdentity(a);
      return !!id && id !== avatarId && isWideArt(a) && !isLogoArtwork(a) && lower(a.kind) !== "banner";
    },
    heroScore,
  );
}

// --- gallery and lightbox ---

const PRIMARY_KINDS = new Set(["poster", "cover", "photo", "thumbnail"]);
export const GALLERY_MAX = 24;
const GALLERY_TILES = 4;

export const isPrimaryArtwork = (art) => PRIMARY_KINDS.has(lower(art && art.kind));

// The gallery's pictures: distinct, primary or large enough, at most 24;
// none when fewer than two.
export function galleryPictures(artwork) {
  const list = distinctArtwork(artwork).filter((a) => isPrimaryArtwork(a) || isGalleryArtwork(a, 200));
  return list.length < 2 ? [] : list.slice(0, GALLERY_MAX);
}

function useAsLabel(art) {
  const kind = lower(art.kind);
  return kind === "thumbnail" ? "Use as artwork" : "Use as " + kind;
}

// Sends the owner's choice. Resolves true when the server took it.
export async function selectArtworkChoice(entityId, art) {
  try {
    await deps.api.selectArtwork(entityId, art.id);
  } catch (err) {
    deps.notify(errorText(err) || "Could not select artwork");
    return false;
  }
  art.selected = true;
  deps.notify("Artwork selected");
  deps.store.invalidateDetail(entityId);
  return true;
}

// Opens the lightbox over pictures at index. Arrow keys and the buttons
// page (wrapping); Escape or a click on the backdrop closes and focus goes
// back to where it was. onSelected runs after the owner chose a picture.
export function openLightbox({ entityId, pictures, index = 0, onSelected } = {}) {
  const list = Array.isArray(pictures) ? pictures.filter(isObject) : [];
  if (!list.length) return null;
  const d = globalThis.document;
  const previous = d.activeElement;
  let at = Math.min(Math.max(0, index), list.length - 1);
  const img = el("img", { class: "lightbox-img", alt: "" });
  const caption = el("div", { class: "lightbox-caption" });
  const choose = el("div", { class: "lightbox-choice" });
  const closeButton = el("button", { type: "button", class: "lightbox-close", "aria-label": "Close", title: "Close" }, "×");
  const prev = el("button", { type: "button", class: "lightbox-prev", "aria-label": "Previous picture", title: "Previous" }, "‹");
  const next = el("button", { type: "button", class: "lightbox-next", "aria-label": "Next picture", title: "Next" }, "›");
  const panel = el("div", { class: "lightbox-panel", role: "dialog", "aria-modal": "true", "aria-label": "Pictures" }, [
    closeButton,
    el("div", { class: "lightbox-stage" }, [prev, img, next]),
    el("div", { class: "lightbox-foot" }, [caption, choose]),
  ]);
  const overlay = el("div", { class: "lightbox lightbox-overlay" }, panel);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    d.removeEventListener("keydown", onKey, true);
    overlay.remove();
    if (previous && previous !== d.body && previous.isConnected && typeof previous.focus === "function") previous.focus();
  };
  const show = () => {
    const art = list[at];
    const src = safeURL(artworkCandidateURL(entityId, art.id));
    if (src) img.setAttribute("src", src);
    else img.removeAttribute("src");
    caption.textContent = `${artworkCaption(art, true)}  ${at + 1} / ${list.length}`;
    clear(choose);
    if (!isPrimaryArtwork(art)) return;
    if (art.selected) {
      choose.appendChild(el("button", { type: "button", class: "btn", disabled: true }, "Selected"));
      return;
    }
    const button = el("button", { type: "button", class: "btn primary" }, useAsLabel(art));
    button.onclick = async () => {
      button.disabled = true;
      const ok = await selectArtworkChoice(entityId, art);
      if (!ok) {
        button.disabled = false;
        return;
      }
      for (const other of list) if (other !== art && lower(other.kind) === lower(art.kind)) other.selected = false;
      close();
      if (typeof onSelected === "function") onSelected(art);
    };
    choose.appendChild(button);
  };
  const step = (delta) => {
    at = (at + delta + list.length) % list.length;
    show();
  };
  const onKey = (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      close();
    } else if (ev.key === "ArrowLeft" || ev.key === "ArrowRight") {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      step(ev.key === "ArrowLeft" ? -1 : 1);
    }
  };
  prev.onclick = () => step(-1);
  next.onclick = () => step(1);
  closeButton.onclick = close;
  overlay.onclick = (ev) => {
    if (ev.target === overlay) close();
  };
  show();
  d.addEventListener("keydown", onKey, true);
  d.body.appendChild(overlay);
  closeButton.focus();
  return { element: overlay, close, step, index: () => at };
}

// The gallery section: 4 tiles, the fourth naming the whole gallery when
// more exist; a tile opens the lightbox there. Null without a gallery.
export function gallerySection({ entityId, artwork, onSelected, title = "Gallery" } = {}) {
  const pictures = galleryPictures(artwork);
  if (!pictures.length) return null;
  const tiles = pictures.slice(0, GALLERY_TILES).map((art, i) => {
    const more = i === GALLERY_TILES - 1 && pictures.length > GALLERY_TILES;
    return el(
      "button",
      {
        type: "button",
        class: "gallery-tile" + (art.selected ? " selected" : ""),
        "data-focus-key": "gallery:" + art.id,
        onclick: () => openLightbox({ entityId, pictures, index: i, onSelected }),
      },
      [
        el("img", { class: "gallery-img", src: artworkCandidateURL(entityId, art.id), alt: "", loading: "lazy", decoding: "async" }),
        el("span", { class: "gallery-caption" }, artworkCaption(art, false)),
        art.selected ? el("span", { class: "gallery-selected" }, "Selected") : null,
        more ? el("span", { class: "gallery-more" }, `Gallery (${pictures.length})`) : null,
      ],
    );
  });
  return el("section", { class: "entity-gallery detail-section" }, [
    el("h2", { class: "section-title" }, title),
    el("div", { class: "gallery-tiles" }, tiles),
  ]);
}

// --- text blocks ---

const pickText = (...values) => {
  for (const v of values) if (typeof v === "string" && v.trim()) return v;
  return "";
};

// The text blocks to show under a title: attrs.texts with text (narrowed
// for "Biography" and "Review", or to the given kinds), else the
// description as one overview block; longest first, at most max.
export function textBlocks(entity, { title = "Overview", max = 4, kinds = null, fallback = true } = {}) {
  const texts = Array.isArray(attrsOf(entity).texts) ? attrsOf(entity).texts : [];
  let blocks = texts.filter((t) => isObject(t) && pickText(t.text));
  if (kinds) {
    blocks = blocks.filter((t) => kinds.test(String(t.kind || "")));
  } else {
    const narrow = title === "Biography" ? /bio|biography|overview/i : title === "Review" ? /review|overview/i : null;
    const kept = narrow ? blocks.filter((t) => narrow.test(String(t.kind || ""))) : [];
    if (kept.length) blocks = kept;
  }
  if (!blocks.length && fallback && entity && pickText(entity.description)) blocks = [{ kind: "overview", text: entity.description }];
  return [...blocks].sort((a, b) => pickText(b.text).length - pickText(a.text).length).slice(0, max);
}

const HEADING_WORDS = /\b(career|early years|history|personal life|discography|legacy|awards|members|formation|breakthrough|style|influences|music)\b/i;
const YEAR_RANGE = /\b\d{4}\s*[-–]\s*(\d{4}|present)\b/i;

function looksLikeHeading(line) {
  if (line.length > 72 || /[.!?,;:]$/.test(line)) return false;
  const words = line.split(/\s+/).filter(Boolean);
  if (words.length > 9) return false;
  if (YEAR_RANGE.test(line) || HEADING_WORDS.test(line)) return true;
  return words.length <= 7 && words.every((w) => /^[\p{Lu}\p{N}]/u.test(w));
}

// A text as a list of {heading} and {paragraph} parts: "== Heading ==" lines
// and short title-like lines between text are headings; other lines join
// into paragraphs at blank lines.
export function parseArticle(text) {
  const lines = String(text ?? "").replace(/\r\n?/g, "\n").split("\n").map((l) => l.trim());
  const parts = [];
  let para = [];
  const flush = () => {
    if (para.length) parts.push({ paragraph: para.join(" ") });
    para = [];
  };
  lines.forEach((line, i) => {
    if (!line) {
      flush();
      return;
    }
    const marked = /^={2,6}\s*(.*?)\s*={2,6}$/.exec(line);
    if (marked && marked[1]) {
      flush();
      parts.push({ heading: marked[1] });
      return;
    }
    const before = parts.length > 0 || para.length > 0;
    const after = lines.slice(i + 1).some(Boolean);
    if (before && after && looksLikeHeading(line)) {
      flush();
      parts.push({ heading: line });
      return;
    }
    para.push(line);
  });
  flush();
  return parts;
}

const paragraphs = (text) =>
  String(text ?? "")
    .split(/\n\s*\n/)
    .map((p) => p.replace(/\s+/g, " ").trim())
    .filter(Boolean);

// The parts of one block: its sections when it has them, else its text.
export function blockParts(block) {
  const b = block || {};
  if (Array.isArray(b.sections) && b.sections.length) {
    const parts = [];
    for (const s of b.sections) {
      if (!isObject(s)) continue;
      const heading = pickText(s.title, s.heading, s.line).trim();
      if (heading) parts.push({ heading });
      for (const p of paragraphs(pickText(s.text, s.extract, s.content))) parts.push({ paragraph: p });
    }
    return parts;
  }
  return parseArticle(b.text);
}

export const TEXT_CLIP = 1100;

function textBlock(block) {
  const source = [block.source, block.author].map((v) => String(v ?? "").trim()).filter(Boolean).join(" · ");
  const body = el(
    "div",
    { class: "text-body" },
    blockParts(block).map((p) => (p.heading ? el("h3", { class: "text-heading" }, p.heading) : el("p", {}, p.paragraph))),
  );
  const nodes = [source ? el("div", { class: "text-source" }, source) : null, body];
  if (pickText(block.text).length > TEXT_CLIP) {
    body.classList.add("clipped");
    const toggle = el("button", { type: "button", class: "btn link text-toggle", "aria-expanded": "false" }, "Read more");
    const flip = () => {
      const open = body.classList.contains("clipped");
      body.classList.toggle("clipped", !open);
      toggle.textContent = open ? "Show less" : "Read more";
      toggle.setAttribute("aria-expanded", String(open));
    };
    toggle.onclick = flip;
    body.onclick = flip;
    nodes.push(toggle);
  }
  return el("article", { class: "text-block" }, nodes);
}

// A titled section of the entity's text blocks; null when it has none.
export function richTextSection(entity, title = "Overview", opts = {}) {
  const blocks = textBlocks(entity, { ...opts, title });
  if (!blocks.length) return null;
  return el("section", { class: "entity-text detail-section" }, [
    el("h2", { class: "section-title" }, title),
    ...blocks.map(textBlock),
  ]);
}

// --- external links ---

const LINK_HOSTS = [
  ["apple_music", ["music.apple.com", "itunes.apple.com"]],
  ["bandcamp", ["bandcamp.com"]],
  ["deezer", ["deezer.com"]],
  ["discogs", ["discogs.com"]],
  ["facebook", ["facebook.com", "fb.com"]],
  ["imdb", ["imdb.com"]],
  ["instagram", ["instagram.com"]],
  ["lastfm", ["last.fm", "lastfm.com"]],
  ["musicbrainz", ["musicbrainz.org"]],
  ["soundcloud", ["soundcloud.com"]],
  ["spotify", ["spotify.com"]],
  ["theaudiodb", ["theaudiodb.com"]],
  ["twitter", ["twitter.com", "x.com"]],
  ["vgmdb", ["vgmdb.net"]],
  ["wikidata", ["wikidata.org"]],
  ["wikipedia", ["wikipedia.org"]],
  ["youtube", ["youtube.com", "youtu.be"]],
];

export const PROVIDER_LABELS = {
  apple_music: "Apple Music", bandcamp: "Bandcamp", deezer: "Deezer", discogs: "Discogs", facebook: "Facebook",
  imdb: "IMDb", instagram: "Instagram", lastfm: "Last.fm", musicbrainz: "MusicBrainz", soundcloud: "SoundCloud",
  spotify: "Spotify", theaudiodb: "TheAudioDB", twitter: "Twitter", vgmdb: "VGMdb", wikidata: "Wikidata",
  wikipedia: "Wikipedia", youtube: "YouTube",
};

export const providerLabel = (key) => PROVIDER_LABELS[key] || "Official homepage";

function providerForHost(host) {
  for (const [key, domains] of LINK_HOSTS) {
    if (domains.some((d) => host === d || host.endsWith("." + d))) return key;
  }
  return "";
}

// The cleaned link, or null: http(s) with a dotted host that is not a bare
// number, without fragment or trailing slashes, its provider recognised
// from the host and a label.
export function cleanExternalLink(link) {
  const l = isObject(link) ? link : { url: link };
  let u;
  try {
    u = new URL(String(l.url ?? "").trim());
  } catch {
    return null;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return null;
  const host = u.hostname.toLowerCase();
  if (!host.includes(".") || /^[\d.]+$/.test(host)) return null;
  const path = u.pathname.replace(/\/+$/, "");
  const url = safeURL(`${u.protocol}//${u.host}${path}${u.search}`);
  if (!url) return null;
  const given = lower(l.provider).trim();
  const provider = providerForHost(host) || given || "official";
  const label = String(l.label ?? "").trim();
  const fallback = !label || ["official", "official site"].includes(label.toLowerCase());
  return { url, provider, label: fallback ? providerLabel(provider) : label };
}

// attrs.externalLinks then every external identifier with a URL, cleaned,
// duplicates dropped, at most 12.
export function externalLinks(entity, externalIds, max = 12) {
  const raw = [];
  const links = attrsOf(entity).externalLinks;
  for (const l of Array.isArray(links) ? links : []) raw.push(l);
  for (const x of Array.isArray(externalIds) ? externalIds : []) {
    if (isObject(x) && x.url) raw.push({ url: x.url, provider: String(x.provider || "").split(".")[0] });
  }
  const seen = new Set();
  const out = [];
  for (const l of raw) {
    const c = cleanExternalLink(l);
    if (!c) continue;
    const key = c.url.toLowerCase().replace(/\/+$/, "");
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(c);
    if (out.length >= max) break;
  }
  return out;
}

export function externalLinksSection(entity, externalIds) {
  const links = externalLinks(entity, externalIds);
  if (!links.length) return null;
  return el("section", { class: "entity-links detail-section" }, [
    el("h2", { class: "section-title" }, "Around the web"),
    el("div", { class: "service-links" }, links.map((l) => serviceLink(l))),
  ]);
}

// --- credits and connections ---

const titleCase = (s) =>
  String(s ?? "")
    .replace(/[_-]+/g, " ")
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");

// The role label of a relationship row on a page of pageType.
export function roleLabel(relationship, pageType = "") {
  const r = (relationship && (relationship.relationship || relationship)) || {};
  const role = titleCase(r.role);
  if (role) return role;
  const type = String(r.relType || "");
  switch (type) {
    case "music.by":
      return pageType === "music.album" ? "Primary artist" : "Artist";
    case "music.composed":
      return "Composer";
    case "music.credit":
      return "Credit";
    case "music.member_of":
      return "Member";
    case "music.collaborated_with":
      return "Collaborator";
    case "music.released_by":
      return "Label";
    default: {
      const last = type.split(".").pop() || "";
      const words = last.replace(/[_-]+/g, " ").trim();
      return words ? words.charAt(0).toUpperCase() + words.slice(1) : "";
    }
  }
}

const isPlace = (type) => /\.(place|city|country)$/.test(String(type || ""));
const BROWSE_KIND = { "music.genre": "genre", "music.label": "label" };

export function pluralOf(type) {
  const info = MUSIC_TYPES.find((t) => t.type === type);
  return info ? info.plural : humanKind(type) + "s";
}

function go(ctx, hash) {
  if (ctx && typeof ctx.go === "function") ctx.go(hash);
  else globalThis.location.hash = hash;
}

// A chip for a neighbour: live ones open their page, genres, labels and
// places outside the library open their browse page, the rest are ghosts.
export function chipLink(entity, ctx, live = isInLibrary(entity)) {
  const name = entityDisplayName(entity);
  if (live) {
    return el("button", { type: "button", class: "chip link", onclick: () => go(ctx, entityHash(entity.id)) }, name);
  }
  const kind = BROWSE_KIND[entity.type] || (isPlace(entity.type) ? "place" : "");
  if (kind) {
    const hash = `#/browse/${kind}/${encodeURIComponent(name)}`;
    return el("button", { type: "button", class: "chip link", onclick: () => go(ctx, hash) }, name);
  }
  return el("span", { class: "chip ghost", title: notInLibraryTooltip(name) }, name);
}

const LAST_GROUPS = ["music.label", "music.genre", "music.format"];

// What "Credits & connections" would show of the relationship rows: people
// merged by name, albums, and chip groups by type.
export function connectionsOf(rows, { selfId = "", pageType = "", hideGenres = false, hideAlbums = false, hidePeople = false, store = deps.store } = {}) {
  const people = new Map();
  const albums = [];
  const groups = new Map();
  for (const row of Array.isArray(rows) ? rows : []) {
    const e = row && row.entity;
    if (!e || !e.id || e.id === selfId) continue;
    const relType = String((row.relationship && row.relationship.relType) || "");
    if (e.type === "music.track" || isPlace(e.type) || relType.includes("similar")) continue;
    if (PERSON_TYPES.has(e.type)) {
      if (hidePeople) continue;
      const key = normName(entityDisplayName(e));
      if (!people.has(key)) people.set(key, { name: entityDisplayName(e), entity: e, live: false, roles: [] });
      const p = people.get(key);
      const label = roleLabel(row, pageType);
      if (label && !p.roles.includes(label)) p.roles.push(label);
      if (!p.live && isInLibrary(e, store)) {
        p.live = true;
        p.entity = e;
      }
      continue;
    }
    if (e.type === "music.album") {
      if (!hideAlbums && !albums.some((a) => a.id === e.id)) albums.push(e);
      continue;
    }
    if (hideGenres && e.type === "music.genre") continue;
    if (!groups.has(e.type)) groups.set(e.type, []);
    const list = groups.get(e.type);
    if (!list.some((x) => x.id === e.id)) list.push(e);
  }
  const peopleList = [...people.values()]
    .map((p) => ({ ...p, role: (p.roles.includes("Primary artist") ? p.roles.filter((r) => r !== "Artist") : p.roles).join(", ") }))
    .sort((a, b) => a.name.localeCompare(b.name));
  const types = [...groups.keys()];
  const ordered = [...types.filter((t) => !LAST_GROUPS.includes(t)), ...LAST_GROUPS.filter((t) => groups.has(t))];
  return {
    people: peopleList,
    albums: sortKnownFor(albums),
    groups: ordered.map((type) => ({
      type,
      title: pluralOf(type),
      entities: [...groups.get(type)].sort((a, b) => entityDisplayName(a).localeCompare(entityDisplayName(b))),
    })),
  };
}

// The "Credits & connections" section; null with nothing to show.
export function musicConnectionsSection({ detail, entity, ctx, hideGenres = false, hideAlbums = false, hidePeople = false } = {}) {
  const d = detail || {};
  const e = entity || d.entity || {};
  const found = connectionsOf(d.relationships, { selfId: e.id, pageType: e.type, hideGenres, hideAlbums, hidePeople });
  if (!found.people.length && !found.albums.length && !found.groups.length) return null;
  const parts = [el("h2", { class: "section-title" }, "Credits & connections")];
  if (found.people.length) {
    parts.push(
      el(
        "div",
        { class: "rail people-rail" },
        found.people.map((p) => personCard({ entity: p.entity, name: p.name, live: p.live, role: p.role, onOpen: () => go(ctx, entityHash(p.entity.id)) })),
      ),
    );
  }
  if (found.albums.length) {
    parts.push(el("h3", { class: "subsection-title" }, "Releases"));
    parts.push(
      el(
        "div",
        { class: "rail releases-rail" },
        found.albums.map((a) => {
          const live = isInLibrary(a);
          return releaseCard(a, { live, subtitle: attrsOf(a).artist || "", artistName: attrsOf(a).artist, onOpen: () => go(ctx, entityHash(a.id)) });
        }),
      ),
    );
  }
  for (const g of found.groups) {
    parts.push(
      el("div", { class: "chip-group" }, [
        el("h3", { class: "subsection-title" }, g.title),
        el("div", { class: "chips" }, g.entities.map((x) => chipLink(x, ctx))),
      ]),
    );
  }
  return el("section", { class: "entity-connections detail-section" }, parts);
}

// --- action bar ---

// A uniformly random permutation (Fisher–Yates).
export function shuffled(list, random = Math.random) {
  const out = [...(list || [])];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

// The folder of a file path: the path without its last component.
export function folderOf(path) {
  const s = String(path ?? "");
  const cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return cut > 0 ? s.slice(0, cut) : s;
}

function menu(summaryText, title, items, className) {
  const details = el("details", { class: "action-overflow " + (className || "") });
  const summary = el("summary", { title, "aria-label": title }, summaryText);
  const panel = el("div", { class: "menu-panel", role: "menu" }, items);
  for (const b of items) {
    if (b && b.tagName === "BUTTON") {
      const run = b.onclick;
      b.onclick = (ev) => {
        details.open = false;
        if (run) run(ev);
      };
    }
  }
  details.appendChild(summary);
  details.appendChild(panel);
  return details;
}

const menuItem = (label, onclick, disabled) =>
  el("button", { type: "button", class: "menu-item", role: "menuitem", disabled: !!disabled, onclick }, label);

// Groups this entity with another as alternate versions, after asking for
// the other's id. Resolves true once grouped.
export async function groupVersionsFlow(entityId, reload) {
  const answer = await deps.requestText({
    title: "Group Alternate Versions",
    message: "Paste the entity ID of the alternate album or track. No files will be deleted.",
    label: "Alternate entity ID",
    placeholder: "Entity ID",
    confirmLabel: "Group",
  });
  const other = String(answer ?? "").trim();
  if (!other || other === entityId) return false;
  try {
    await deps.api.groupAlternateVersions([{ entityId }, { entityId: other }]);
  } catch (err) {
    deps.notify("Could not group versions: " + errorText(err));
    return false;
  }
  deps.store.invalidateDetail(entityId);
  deps.notify("Alternate versions grouped");
  if (typeof reload === "function") reload();
  return true;
}

// The action bar of a music entity page. tracks are the entities a play
// would queue (the track itself, or the related tracks in disc order).
export function actionBar({ entity, detail, tracks, ctx, reload, random = Math.random } = {}) {
  const e = entity || (detail && detail.entity) || {};
  const d = detail || {};
  const id = e.id ? String(e.id) : "";
  const title = entityDisplayName(e);
  const list = (Array.isArray(tracks) ? tracks : e.type === "music.track" ? [e] : []).map((t) => trackFromEntity(t));
  const call = (name, ...args) => ctx && typeof ctx[name] === "function" && ctx[name](...args);
  const playNow = () => {
    if (e.type === "music.track" && list.length === 1) call("playTrack", list[0], { source: "play_now" });
    else call("playQueue", list, 0, { source: "play_now" });
  };
  const addNext = () => call("addToQueue", list, { source: "queue" });
  const listenLater = () => addToListenLater(id, title);
  const playlist = () => addToPlaylistFlow(id, title);
  const parts = [];
  if (list.length) {
    parts.push(
      el("div", { class: "split-play" }, [
        el("button", { type: "button", class: "btn primary play-now", onclick: playNow }, "▶  Play now"),
        menu("▾", "Play options", [
          menuItem("▶  Play now", playNow),
          menuItem("⇄ Shuffle", () => call("playQueue", shuffled(list, random), 0, { source: "shuffle" }), list.length < 2),
          menuItem("◉ Start radio", () => call("startRadio", list, 0)),
          menuItem("＋ Add next", addNext),
          menuItem("◴ Listen Later", listenLater, !id),
          menuItem("＋ Playlist", playlist, !id),
        ], "play-options"),
      ]),
    );
  }
  if (id) parts.push(favoriteButton(id, !!d.favorite));
  parts.push(el("button", { type: "button", class: "btn icon listen-later", title: "Add to Listen Later", "aria-label": "Add to Listen Later", disabled: !id, onclick: listenLater }, "◴"));
  const favoriteLabel = () =>
    deps.store.isFavorite && deps.store.isFavorite(id, !!d.favorite) ? "♥ Remove from favorites" : "♡ Add to favorites";
  const favoriteItem = menuItem(favoriteLabel(), () => toggleFavorite(id, { fallback: !!d.favorite }), !id);
  const overflow = [
    favoriteItem,
    menuItem("＋ Add to playlist", playlist, !id),
    menuItem("◴ Add to Listen Later", listenLater, !id),
    menuItem("＋ Add next", addNext, !list.length),
  ];
  const path = d.file && d.file.path;
  if (path) {
    overflow.push(
      menuItem("📁 Show file path", async () => {
        try {
          await globalThis.navigator.clipboard.writeText(folderOf(path));
          deps.notify("Folder path copied");
        } catch (err) {
          deps.notify("Could not copy the folder path: " + errorText(err));
        }
      }),
    );
  }
  const more = menu("⋯", "More actions", overflow, "more-actions");
  // The favourite item reads the state at the time the menu opens.
  more.ontoggle = () => {
    favoriteItem.textContent = favoriteLabel();
  };
  parts.push(more);
  if (e.type === "music.album" || e.type === "music.track") {
    parts.push(
      el("button", { type: "button", class: "btn versions-button", title: "Group Alternate Versions", disabled: !id, onclick: () => groupVersionsFlow(id, reload) }, "Versions"),
    );
  }
  return el("div", { class: "action-bar" }, parts);
}

// --- versions ---

const upper = (v) => String(v ?? "").trim().toUpperCase();

// The facts line of a version member (without the edition when asked).
export function versionFacts(member, { withEdition = true } = {}) {
  const m = member || {};
  const parts = [];
  if (withEdition && String(m.edition ?? "").trim()) parts.push(String(m.edition).trim());
  const format = upper(m.format);
  const codec = upper(m.codec);
  if (format && codec && format !== codec) parts.push(format + " · " + codec);
  else if (format || codec) parts.push(format || codec);
  const rate = Number(m.sampleRate);
  if (rate > 0) {
    const k = rate / 1000;
    parts.push((Number.isInteger(k) ? String(k) : String(Math.round(k * 10) / 10)) + " kHz");
  }
  if (Number(m.bitDepth) > 0) parts.push(`${Number(m.bitDepth)}-bit`);
  if (String(m.channelLayout ?? "").trim()) parts.push(String(m.channelLayout).trim());
  else if (Number(m.channels) > 0) parts.push(`${Number(m.channels)} ch`);
  if (Number(m.bitrate) > 0) parts.push(`${Math.round(Number(m.bitrate) / 1000)} kbps`);
  return parts.length ? parts.join(" · ") : "Stored version";
}

// The editions of an album's track-level sets: members with equal edition
// name and facts form one edition; the album's own title first.
export function editionsOf(versionSets, albumTitle) {
  const byKey = new Map();
  for (const set of Array.isArray(versionSets) ? versionSets : []) {
    if (!set || set.mediaType !== "track") continue;
    for (const m of Array.isArray(set.members) ? set.members : []) {
      const name = String((m && m.edition) || "").trim() || albumTitle;
      const facts = versionFacts(m, { withEdition: false });
      const shown = facts === "Stored version" ? "" : facts;
      const key = name + "\u0000" + shown;
      if (!byKey.has(key)) byKey.set(key, { name, facts: shown, tracks: 0 });
      byKey.get(key).tracks++;
    }
  }
  return [...byKey.values()].sort((a, b) => (b.name === albumTitle) - (a.name === albumTitle) || a.name.localeCompare(b.name));
}

const tracksText = (n) => `${n} ${n === 1 ? "track" : "tracks"}`;

async function versionChange(run, okText, failText, entityId, reload) {
  try {
    await run();
  } catch (err) {
    deps.notify(failText + errorText(err));
    return false;
  }
  deps.notify(okText);
  // Every page that lists a member folds it by its primary: no cached
  // detail survives a version change, not only this entity's.
  deps.store.invalidateAllDetails();
  if (typeof reload === "function") reload();
  return true;
}

export function makePrimary(setId, memberId, entityId, reload) {
  return versionChange(() => deps.api.makePrimaryVersion(setId, memberId), "Primary version updated", "Could not update primary: ", entityId, reload);
}

export async function removeFromDuplicates(setId, memberId, entityId, reload) {
  const ok = await deps.requestConfirm({
    title: "Remove from duplicates?",
    message: "The album or file stays in your library; only this version grouping is removed.",
    confirmLabel: "Remove",
  });
  if (!ok) return false;
  return versionChange(() => deps.api.removeAlternateVersion(setId, memberId), "Version removed from duplicate set", "Could not remove version: ", entityId, reload);
}

function memberRow(set, member, { entityId, ctx, reload }) {
  const m = member || {};
  const who = m.entity || {};
  const name = entityDisplayName(who, "Version");
  const isTrackSet = set.mediaType === "track";
  const primary = m.primary
    ? el("span", { class: "badge primary-badge" }, "Primary")
    : el("button", { type: "button", class: "btn make-primary", onclick: (ev) => { ev.currentTarget.disabled = true; makePrimary(set.id, m.id, entityId, reload); } }, "Make primary");
  const open = isTrackSet
    ? el("button", {
        type: "button",
        class: "btn",
        onclick: () => {
          const track = trackFromEntity(who);
          if (m.fileId) track.fileId = m.fileId;
          if (ctx && typeof ctx.playTrack === "function") ctx.playTrack(track, { source: "version" });
        },
      }, "▶ Play")
    : el("button", { type: "button", class: "btn", disabled: !who.id, onclick: () => go(ctx, entityHash(who.id)) }, "Open");
  return el("div", { class: "version-member", "data-member-id": m.id || "" }, [
    el("div", { class: "version-title" }, name),
    el("div", { class: "version-facts" }, versionFacts(m)),
    el("div", { class: "version-actions" }, [
      primary,
      open,
      el("button", { type: "button", class: "btn link", onclick: () => removeFromDuplicates(set.id, m.id, entityId, reload) }, "Remove from duplicates"),
    ]),
  ]);
}

// The versions block of an album page; null when there is nothing to
// choose between.
export function versionsSection({ detail, entity, ctx, reload } = {}) {
  const d = detail || {};
  const e = entity || d.entity || {};
  const albumTitle = displayTitle(e.type, entityDisplayName(e));
  const sets = Array.isArray(d.versionSets) ? d.versionSets.filter(isObject) : [];
  const albumSets = sets.filter((s) => s.mediaType !== "track");
  const editions = editionsOf(sets, albumTitle);
  if (!albumSets.length && editions.length < 2) return null;
  const parts = [el("h2", { class: "section-title" }, "Versions" + (editions.length >= 2 ? ` (${editions.length} editions)` : ""))];
  if (editions.length) {
    parts.push(
      el(
        "div",
        { class: "version-editions" },
        editions.map((ed) =>
          el("div", { class: "version-edition" }, [
            el("span", { class: "version-title" }, ed.name),
            el("span", { class: "version-facts" }, [ed.facts, tracksText(ed.tracks)].filter(Boolean).join(" · ")),
          ]),
        ),
      ),
    );
  }
  if (albumSets.length) {
    parts.push(el("p", { class: "version-note" }, "Every owned file remains available. The primary is used unless you choose a version below."));
    for (const set of albumSets) {
      const members = Array.isArray(set.members) ? set.members.filter(isObject) : [];
      const primary = members.find((m) => m.primary);
      parts.push(
        el("div", { class: "version-set", "data-set-id": set.id || "" }, [
          el("div", { class: "version-set-head" }, [
            el("span", { class: "version-set-title" }, primary && primary.entity ? entityDisplayName(primary.entity) : "Alternate versions"),
            el("span", { class: "version-count" }, `${members.length} versions`),
            el("span", { class: "badge" }, set.provenance === "owner" ? "Owner grouped" : "Auto grouped"),
          ]),
          ...members.map((m) => memberRow(set, m, { entityId: e.id, ctx, reload })),
        ]),
      );
    }
  }
  return el("section", { class: "entity-versions detail-section", id: "section-versions" }, parts);
}

// Related tracks of a detail in disc and track order (the helper the
// action bar and the pages share).
export function relatedTracks(detail) {
  const d = detail || {};
  const seen = new Map();
  const add = (x) => {
    if (x && x.type === "music.track" && x.id && !seen.has(x.id)) seen.set(x.id, x);
  };
  for (const r of d.relationships || []) add(r && r.entity);
  for (const x of d.outgoing || []) add(x);
  for (const x of d.incoming || []) add(x);
  return sortTracks([...seen.values()]);
}

// --- reference release grids (discographies and rosters) ---

const BUCKETS = ["Albums", "Singles and EPs", "Live", "Compilations", "Other releases"];
export const REFERENCE_GRID = 12;

export function referenceBucket(primaryType) {
  const t = lower(primaryType).trim();
  if (t === "album" || t === "") return "Albums";
  if (t === "single" || t === "ep") return "Singles and EPs";
  if (t === "live") return "Live";
  if (t === "compilation") return "Compilations";
  return "Other releases";
}

export function referenceSourceLabel(source) {
  const s = lower(source).trim();
  if (s === "discogs") return "Discogs";
  if (s === "musicbrainz") return "MusicBrainz";
  return titleCase(source) || "Reference";
}

// The reference items grouped into buckets in fixed order, each by year
// descending; items without a title are dropped.
export function groupReferenceReleases(items) {
  const groups = new Map();
  for (const item of Array.isArray(items) ? items : []) {
    if (!isObject(item) || !String(item.title ?? "").trim()) continue;
    const b = referenceBucket(item.primaryType);
    if (!groups.has(b)) groups.set(b, []);
    groups.get(b).push(item);
  }
  return BUCKETS.filter((b) => groups.has(b)).map((b) => ({
    title: b,
    items: [...groups.get(b)].sort((x, y) => (Number(y.year) || 0) - (Number(x.year) || 0)),
  }));
}

function referenceCard(item, ctx) {
  const title = String(item.title ?? "").trim() || "Untitled";
  const year = Number(item.year) > 0 ? String(item.year) : "";
  if (item.inLibrary && item.entityId) {
    return releaseCard(
      { id: item.entityId, type: "music.album", canonicalName: title },
      { title, subtitle: year, tooltip: "Open local album", onOpen: () => go(ctx, entityHash(item.entityId)) },
    );
  }
  const source = referenceSourceLabel(item.source);
  const url = safeURL(item.url);
  const body = [
    el("div", { class: "card-art" }, el("span", { class: "art-placeholder", "aria-hidden": "true" }, "♫")),
    el("div", { class: "card-title" }, title),
    el("div", { class: "card-subtitle" }, [year, source].filter(Boolean).join(" · ")),
  ];
  if (/^https?:/i.test(url)) {
    return el("a", { class: "card album-card reference-card", href: url, target: "_blank", rel: "noopener noreferrer", title: "Open on " + source }, body);
  }
  return el("div", { class: "card album-card reference-card ghost", title: source + " reference" }, body);
}

// One section per bucket: 12 cards, then "Show all <n>" for the rest.
export function referenceSections(items, ctx) {
  return groupReferenceReleases(items).map((g) => {
    const grid = el("div", { class: "grid reference-grid" }, g.items.slice(0, REFERENCE_GRID).map((x) => referenceCard(x, ctx)));
    const more =
      g.items.length > REFERENCE_GRID
        ? el("button", { type: "button", class: "btn show-all" }, `Show all ${g.items.length}`)
        : null;
    if (more) {
      more.onclick = () => {
        for (const x of g.items.slice(REFERENCE_GRID)) grid.appendChild(referenceCard(x, ctx));
        more.remove();
      };
    }
    return el("section", { class: "detail-section reference-section" }, [
      el("h2", { class: "section-title" }, `${g.title} (${g.items.length})`),
      grid,
      more,
    ]);
  });
}
