// The one track row of every track list, its action menu, and the mapping
// from a catalogue entity to the track record the transport plays.

import { artworkThumbURL } from "../data/api.js";
import { favoriteButton } from "./favorites.js";
import { albumFocusHash } from "./nav.js";
import { addToPlaylistFlow } from "./playlists.js";
import { el, entityDisplayName, firstText, safeDisplayName } from "./ui.js";

const CHIP_FORMATS = new Set(["nsf", "nsfe", "gbs", "spc", "rsn", "vgm", "vgz", "mod", "xm", "it", "s3m"]);

const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);

// The track record of an entity; relationships are detail relationship
// elements ({entity} with a neighbour) or bare neighbour entities.
export function trackFromEntity(entity, relationships) {
  const e = entity || {};
  const a = e.attrs || {};
  const rels = Array.isArray(relationships) ? relationships : [];
  const related = (suffix) => {
    for (const r of rels) {
      const n = r && (r.entity || r);
      if (n && typeof n.type === "string" && n.type.endsWith(suffix)) return n;
    }
    return null;
  };
  const artistRel = related("artist");
  const albumRel = related("album");
  const features = {
    ...(isObject(a.audioFeatures) ? a.audioFeatures : {}),
    ...(isObject(e.audioFeatures) ? e.audioFeatures : {}),
    ...(isObject(e.features) ? e.features : {}),
  };
  const track = {
    id: e.id,
    fileId: e.fileId || a.fileId || "",
    title: firstText(a.title, a.name, e.sortName, e.canonicalName),
    artist: firstText(a.artist, a.author, a.show, a.podcast) || (artistRel ? entityDisplayName(artistRel, "") : ""),
    artistId: firstText(a.artistId, a.authorId) || (artistRel ? artistRel.id : ""),
    album: firstText(a.album, a.podcast, a.series) || (albumRel ? entityDisplayName(albumRel, "") : ""),
    albumId: firstText(a.albumId) || (albumRel ? albumRel.id : ""),
    sourceId: firstText(a.albumId, a.podcastId, a.seriesId),
    ext: firstText(a.ext).toLowerCase(),
    chip: !!a.chiptune,
    video: typeof e.type === "string" && (e.type.startsWith("movies.") || e.type.startsWith("tv.")),
    type: e.type,
    attrs: a,
    audioFeatures: features,
    features,
  };
  if (a.subsong !== undefined && a.subsong !== null && a.subsong !== "" && Number.isFinite(Number(a.subsong))) {
    track.subsong = Math.trunc(Number(a.subsong));
  }
  return track;
}

// --- formatting ---

export function fmtBPM(bpm) {
  const n = Number(bpm);
  return n > 0 ? Math.round(n) + " BPM" : "";
}

const CAMELOT_MAJ = { C: "8B", G: "9B", D: "10B", A: "11B", E: "12B", B: "1B", "F#": "2B", Gb: "2B", Db: "3B", "C#": "3B", Ab: "4B", "G#": "4B", Eb: "5B", "D#": "5B", Bb: "6B", "A#": "6B", F: "7B" };
const CAMELOT_MIN = { A: "8A", E: "9A", B: "10A", "F#": "11A", Gb: "11A", "C#": "12A", Db: "12A", "G#": "1A", Ab: "1A", "D#": "2A", Eb: "2A", Bb: "3A", "A#": "3A", F: "4A", C: "5A", G: "6A", D: "7A" };

export function fmtKey(features) {
  const f = features || {};
  const key = firstText(f.key, f.key_name, f.keyName);
  const scale = firstText(f.scale, f.mode, f.key_scale).toLowerCase();
  if (!key) return f.camelot ? String(f.camelot) : "";
  const kind = scale.startsWith("min") ? "min" : scale.startsWith("maj") ? "maj" : "";
  const table = kind === "min" ? CAMELOT_MIN : CAMELOT_MAJ;
  const camelot = firstText(f.camelot) || (kind ? table[key] || "" : "");
  return [key + (kind ? " " + kind : ""), camelot].filter(Boolean).join(" ");
}

export function fmtLUFS(value) {
  const n = Number(value);
  return value !== null && value !== undefined && value !== "" && Number.isFinite(n) ? n.toFixed(1) + " LUFS" : "";
}

export function formatAudioMeta(features) {
  const f = features || {};
  return [fmtBPM(f.bpm), fmtKey(f), fmtLUFS(f.loudness_lufs)].filter(Boolean).join(" · ");
}

export function durationSeconds(attributes) {
  const a = attributes || {};
  const f = isObject(a.audioFeatures) ? a.audioFeatures : {};
  const pos = (v) => (Number(v) > 0 ? Number(v) : 0);
  if (pos(f.duration_sec)) return pos(f.duration_sec);
  if (pos(a.durationSec)) return pos(a.durationSec);
  if (pos(a.durationMs)) return pos(a.durationMs) / 1000;
  if (pos(a.duration)) return pos(a.duration) > 10000 ? pos(a.duration) / 1000 : pos(a.duration);
  if (pos(a.runtime)) return pos(a.runtime) * 60;
  return 0;
}

// A length as every place shows one (the track rows, the queue, the
// transport): rounded to whole seconds, halves up, so a 1.5 s track is
// "0:02" and a 59.5 s one "1:00"; "h:mm:ss" with hours, else "m:ss"; ""
// when it rounds to nothing.
export function fmtDuration(seconds) {
  const total = Math.round(Number(seconds) || 0);
  if (total <= 0) return "";
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const pad = (n) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export function cssEscape(value) {
  const s = String(value ?? "");
  if (globalThis.CSS && typeof globalThis.CSS.escape === "function") return globalThis.CSS.escape(s);
  return s.replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, (c) => "\\" + c);
}

// Scrolls #content so that the row's top lands at y (or at 30 % of the
// visible height below the content's top).
export function anchorRowAt(row, y) {
  if (!row) return;
  const content = globalThis.document.getElementById("content");
  if (!content) {
    if (typeof row.scrollIntoView === "function") row.scrollIntoView({ block: "center" });
    return;
  }
  const box = content.getBoundingClientRect();
  const target = typeof y === "number" && Number.isFinite(y) ? y : box.top + content.clientHeight * 0.3;
  content.scrollTop += row.getBoundingClientRect().top - target;
}

export function notifyTrackRowsChanged() {
  queueMicrotask(() => {
    try {
      globalThis.dispatchEvent(new Event("quorvex:trackrowschanged"));
    } catch {
      /* no window */
    }
  });
}

// --- the row ---

const sameName = (a, b) =>
  String(a || "").replace(/\s+/g, " ").trim().toLowerCase() === String(b || "").replace(/\s+/g, " ").trim().toLowerCase();

function go(ctx, hash) {
  if (ctx && typeof ctx.go === "function") ctx.go(hash);
  else globalThis.location.hash = hash;
}

function linkButton(ctx, className, name, id) {
  if (!name) return el("span", { class: className + " muted" }, "—");
  if (!id) return el("span", { class: className }, name);
  return el(
    "button",
    {
      type: "button",
      class: className + " link",
      onclick: (ev) => {
        ev.stopPropagation();
        go(ctx, "#/entity/" + encodeURIComponent(id));
      },
    },
    name,
  );
}

function artistCell(ctx, track) {
  const a = track.attrs || {};
  const list = Array.isArray(a.artists) ? a.artists : [];
  const people = list
    .map((x) =>
      typeof x === "string" ? { name: x, id: "" } : x && { name: x.name || x.artist || "", id: x.entityId || x.id || "" },
    )
    .filter((x) => x && x.name);
  if (!people.length) return el("div", { class: "tcell artist" }, linkButton(ctx, "tartist", track.artist, track.artistId));
  const parts = [];
  people.forEach((p, i) => {
    if (i) parts.push(" / ");
    parts.push(linkButton(ctx, "tartist", p.name, p.id));
  });
  return el("div", { class: "tcell artist" }, parts);
}

const hasSource = (a) => !!(a.albumId || a.sourceId || a.podcastId || a.seriesId);

export function trackRow(entity, opts = {}) {
  const ctx = opts.ctx || null;
  const mapper = typeof opts.trackMapper === "function" ? opts.trackMapper : trackFromEntity;
  const track = mapper(entity) || {};
  const a = track.attrs || (entity && entity.attrs) || {};
  if (!track.attrs) track.attrs = a;
  const queue = Array.isArray(opts.queue)
    ? opts.queue
    : Array.isArray(opts.queueEntities)
      ? opts.queueEntities.map((x) => mapper(x))
      : Array.isArray(opts.tracks)
        ? opts.tracks
        : [track];
  const queueIndex = Number.isInteger(opts.queueIndex) ? opts.queueIndex : Number.isInteger(opts.index) ? opts.index : 0;
  const number = opts.number ?? firstText(a.trackNo, a.episode, a.number) ?? "";
  const shownNumber = number === "" ? queueIndex + 1 : number;

  const playFromHere = (source) => {
    if (ctx && typeof ctx.playQueue === "function" && queue.length) ctx.playQueue(queue, queueIndex, { source });
    else if (ctx && typeof ctx.playTrack === "function") ctx.playTrack(track, { source });
  };

  const title = el(
    "button",
    { type: "button", class: "tname link", title: hasSource(a) ? "Go to album" : "Play track" },
    track.title || safeDisplayName("", "Untitled"),
  );

  let second = null;
  if (opts.albumArtist && track.artist && !sameName(track.artist, opts.albumArtist)) {
    second = el("div", { class: "tsub" }, "Performed by " + track.artist);
  } else if (!opts.hideTechnical) {
    const ext = (track.ext || "").toLowerCase();
    const meta = formatAudioMeta(track.audioFeatures);
    second = el("div", { class: "tsub" }, [
      el("span", { class: "fmt-tag" + (CHIP_FORMATS.has(ext) ? " chip-fmt" : "") }, ext ? ext.toUpperCase() : "AUDIO"),
      meta ? el("span", { class: "audio-meta" }, meta) : null,
    ]);
  }

  const lengthText = fmtDuration(durationSeconds(a));
  const heart = opts.hideFavorite ? null : favoriteButton(track.id, !!a.favorite);
  const plays = Number(a.playCount) > 0 ? el("span", { class: "tplays", title: `${a.playCount} ${Number(a.playCount) === 1 ? "play" : "plays"}` }, "▶ " + a.playCount) : null;

  const menu = trackMenu(ctx, track, { queue, queueIndex, heart: opts.hideFavorite ? null : favoriteButton(track.id, !!a.favorite) });

  const numberCell = opts.thumbnailID
    ? el("div", { class: "tnum thumb" }, thumb(opts.thumbnailID, shownNumber, opts.thumbnailWithoutArt))
    : el("div", { class: "tnum" }, String(shownNumber));
  const main = el("div", { class: "tmain" }, [title, second]);
  const cells = opts.columns
    ? [
        numberCell,
        main,
        el("div", { class: "tcell length" }, [lengthText, heart]),
        artistCell(ctx, track),
        el("div", { class: "tcell album" }, linkButton(ctx, "talbum", track.album, track.albumId)),
        el("div", { class: "tright" }, [plays, menu]),
      ]
    : [numberCell, main, el("div", { class: "tright" }, [plays, el("span", { class: "tlen" }, lengthText), heart, menu])];

  const row = el(
    "div",
    {
      class: ["track-row", opts.variant, opts.columns ? "columns" : ""].filter(Boolean).join(" "),
      "data-track": track.id,
      "data-focus-key": "track:" + track.id,
      // A group, not a button: the row holds buttons of its own (title,
      // heart, menu), and a button may not contain other controls.
      role: "group",
      "aria-label": track.title || safeDisplayName("", "Untitled"),
      tabindex: "0",
    },
    cells,
  );

  const activate = () => {
    if (row.classList.contains("playing") && ctx && typeof ctx.togglePlayPause === "function") {
      ctx.togglePlayPause();
      return;
    }
    playFromHere("play_now");
  };
  row.onclick = (ev) => {
    const t = ev.target;
    if (t && typeof t.closest === "function" && t !== row && t.closest("button, a, details, summary, menu, .heart")) return;
    activate();
  };
  row.onkeydown = (ev) => {
    if (ev.target !== row) return;
    if (ev.key === "Enter" || ev.key === " ") {
      ev.preventDefault();
      activate();
    }
  };
  title.onclick = (ev) => {
    ev.stopPropagation();
    openTrackTarget(ctx, track, title, playFromHere);
  };
  return row;
}

// The row's thumbnail, or its fallback when the picture's record says
// there is none (withoutArt) or the picture fails to load.
function thumb(entityId, fallback, withoutArt) {
  const holder = el("span", { class: "tnum-fallback" }, String(fallback || "♫"));
  if (withoutArt) return holder;
  const img = el("img", { class: "tthumb", src: artworkThumbURL(entityId, 96), alt: "", loading: "lazy" });
  img.onerror = () => {
    if (img.parentNode) img.parentNode.replaceChild(holder, img);
  };
  return img;
}

function openTrackTarget(ctx, track, titleNode, playFromHere) {
  const a = track.attrs || {};
  const albumId = a.albumId || track.albumId;
  if (track.type === "music.track" && albumId) {
    const here = "#/entity/" + encodeURIComponent(albumId);
    const loc = globalThis.location;
    const current = loc ? String(loc.hash || "").split("?")[0] : "";
    if (current === here) {
      const top = titleNode.getBoundingClientRect().top;
      playFromHere("track_link");
      const row = titleNode.closest(".track-row");
      if (row) anchorRowAt(row, top);
      return;
    }
    const top = Math.round(titleNode.getBoundingClientRect().top);
    go(ctx, albumFocusHash(albumId, track.id, top, true));
    return;
  }
  const source =
    a.sourceId || track.sourceId || (!String(track.type || "").startsWith("music.") ? track.albumId : "") || a.podcastId || a.seriesId;
  if (source) {
    go(ctx, "#/entity/" + encodeURIComponent(source));
    return;
  }
  playFromHere("play_now");
}

function trackMenu(ctx, track, { queue, queueIndex, heart }) {
  const a = track.attrs || {};
  const details = el("details", { class: "action-overflow track-menu" });
  const summary = el(
    "summary",
    { "aria-label": "More track actions", title: "More track actions", "data-focus-key": "track-menu:" + track.id },
    "⋯",
  );
  const item = (label, action, disabled) =>
    el(
      "button",
      {
        type: "button",
        class: "menu-item",
        disabled: !!disabled,
        onclick: (ev) => {
          ev.stopPropagation();
          details.open = false;
          action();
        },
      },
      label,
    );
  const call = (name, ...args) => {
    if (ctx && typeof ctx[name] === "function") ctx[name](...args);
  };
  const items = [
    item("Play", () => call("playQueue", queue, queueIndex, { source: "play_now" }), !queue.length),
    item("Play next", () => call("addNext", [track], { source: "queue" })),
    item("Add to queue", () => call("addToQueue", [track], { source: "queue" })),
    item("Add to playlist", () => addToPlaylistFlow(track.id, track.title)),
  ];
  const sourceId = a.albumId || a.sourceId || a.podcastId || a.seriesId;
  if (sourceId) items.push(item("Go to album", () => go(ctx, "#/entity/" + encodeURIComponent(sourceId))));
  const artistId = a.artistId || a.authorId;
  if (artistId) items.push(item("Go to artist", () => go(ctx, "#/entity/" + encodeURIComponent(artistId))));
  if (heart) items.push(heart);
  const panel = el("div", { class: "menu-panel", role: "menu" }, items);
  panel.onclick = (ev) => ev.stopPropagation();
  details.appendChild(summary);
  details.appendChild(panel);
  details.onclick = (ev) => ev.stopPropagation();
  return details;
}
