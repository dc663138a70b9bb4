// The headers and shared sections of entity detail pages: the generic
// header, the video header (films, series, seasons, episodes, people), the
// album and artist headers, the people rail, "More details", the body
// wrapper and the in-page section tabs. Each header answers
// {header, presentation}.

import { artworkCandidateURL, artworkURL } from "../data/api.js";
import { entityHash } from "./nav.js";
import { clean, compactMetadataParts, formatShortDate, groupedPeople, itemPresentation, secondaryMetadataRows } from "../data/item-presentation.js";
import { el, humanKind } from "./ui.js";

const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);
const hasChildren = (node) => !!(node && node.childNodes && node.childNodes.length);
const METADATA_JOIN = "  ·  ";

// --- artwork with fallbacks ---

// The ordered candidate addresses of an entity's picture at index: the
// full-size picture first, then the answer's record at that index, then
// every other record, each id once.
export function artworkCandidates(entityId, artwork, index) {
  const i = Number.isInteger(index) && index > 0 ? index : 0;
  const list = Array.isArray(artwork) ? artwork : [];
  // An answer that lists no artwork at all has no picture to ask for.
  if (!entityId || (Array.isArray(artwork) && !artwork.length)) return [];
  const urls = [artworkURL(entityId, i)];
  const seen = new Set();
  const add = (rec) => {
    if (!isObject(rec) || rec.id === undefined || rec.id === null || rec.id === "" || seen.has(String(rec.id))) return;
    seen.add(String(rec.id));
    urls.push(artworkCandidateURL(entityId, rec.id));
  };
  add(list[i]);
  for (const rec of list) add(rec);
  return urls;
}

// An image that walks its candidates on each load failure, then a fallback
// entity's picture (once), then the placeholder.
function artImage(urls, { placeholder, fallbackEntityId, className, onExhausted }) {
  const queue = [...urls];
  if (fallbackEntityId) queue.push(artworkURL(fallbackEntityId, 0));
  const holder = () => el("span", { class: "art-placeholder", "aria-hidden": "true" }, placeholder || "◼");
  if (!queue.length) return holder();
  const img = el("img", { class: className || "item-detail-img", src: queue.shift(), alt: "", decoding: "async" });
  img.onerror = () => {
    const next = queue.shift();
    if (next) {
      img.src = next;
      return;
    }
    img.onerror = null;
    if (typeof onExhausted === "function") onExhausted(img);
    else if (img.parentNode) img.parentNode.replaceChild(holder(), img);
  };
  return img;
}

// The backdrop image: the video header walks every candidate, the others
// try only the record at its index once. When it runs out the backdrop is
// removed and the header loses has-backdrop.
function backdropImage(header, entityId, artwork, index, everyCandidate, onGone) {
  const list = Array.isArray(artwork) ? artwork : [];
  const rec = list[index];
  const urls = everyCandidate
    ? artworkCandidates(entityId, list, index)
    : [rec && rec.id !== undefined && rec.id !== null && rec.id !== "" ? artworkCandidateURL(entityId, rec.id) : artworkURL(entityId, index)];
  const img = artImage(urls, {
    className: "item-detail-backdrop",
    onExhausted: (node) => {
      node.remove();
      header.classList.remove("has-backdrop");
      if (typeof onGone === "function") onGone();
    },
  });
  img.setAttribute("aria-hidden", "true");
  return img;
}

// --- shared pieces ---

export function initials(title) {
  const words = clean(title).split(" ").filter(Boolean).slice(0, 2);
  const s = words.map((w) => [...w][0] || "").join("").toUpperCase();
  return s || "•";
}

// 1–5 "★" then "☆" up to five; a rating above 5 is halved first.
export function starsText(rating) {
  let r = Number(rating);
  if (!(r > 0)) return "";
  if (r > 5) r /= 2;
  const n = Math.min(5, Math.max(1, Math.round(r)));
  return "★".repeat(n) + "☆".repeat(5 - n);
}

// A paragraph; longer than 300 characters it gets a "More"/"Less" toggle.
export function overviewBlock(text, limit = 300) {
  const t = clean(text);
  if (!t) return null;
  const wrap = el("div", { class: "item-detail-overview" }, el("p", { class: "overview-text" }, t));
  if (t.length > limit) {
    const toggle = el("button", { type: "button", class: "btn link overview-toggle", "aria-expanded": "false" }, "More");
    toggle.onclick = () => {
      const open = !wrap.classList.contains("expanded");
      wrap.classList.toggle("expanded", open);
      toggle.setAttribute("aria-expanded", String(open));
      toggle.textContent = open ? "Less" : "More";
    };
    wrap.appendChild(toggle);
    wrap.classList.add("clipped");
  }
  return wrap;
}

function genreChips(genres, max) {
  const list = (genres || []).slice(0, max);
  if (!list.length) return null;
  return el("div", { class: "item-detail-genres chips" }, list.map((g) => el("span", { class: "chip" }, g)));
}

function metadataLine(presentation) {
  const p = { ...presentation, contentRating: "", rating: 0 };
  const parts = compactMetadataParts(p);
  return parts.length ? el("div", { class: "item-detail-meta" }, parts.join(METADATA_JOIN)) : null;
}

function titleNode(text, extraClass) {
  return el("h1", { class: "page-title item-detail-title" + (extraClass ? " " + extraClass : "") }, text);
}

function actionsNode(actions) {
  return hasChildren(actions) ? el("div", { class: "item-detail-actions" }, actions) : null;
}

function entityOf(data, entity) {
  return entity || (data && data.entity) || {};
}

// --- the generic header ---

export function focusedDetailHeader({ data, entity, actions, artworkIndex = 0, backdropIndex = -1, placeholder = "◼", shape = "" } = {}) {
  const answer = data || {};
  const e = entityOf(answer, entity);
  const presentation = itemPresentation({ ...answer, entity: e });
  const withBackdrop = Number.isInteger(backdropIndex) && backdropIndex >= 0;
  const header = el("section", {
    class: ["item-detail-header", presentation.layout, shape, withBackdrop ? "has-backdrop" : ""].filter(Boolean).join(" "),
    "data-item-type": e.type || "",
  });
  if (withBackdrop) {
    header.appendChild(backdropImage(header, e.id, answer.artwork, backdropIndex, false));
    header.appendChild(el("div", { class: "item-detail-scrim", "aria-hidden": "true" }));
  }
  const art = el(
    "div",
    { class: "item-detail-art" },
    artImage(artworkCandidates(e.id, answer.artwork, artworkIndex), { placeholder }),
  );
  const text = el("div", { class: "item-detail-text" }, [
    el("div", { class: "item-detail-kind" }, humanKind(e.type)),
    titleNode(presentation.title),
    presentation.subtitle ? el("div", { class: "item-detail-subtitle" }, presentation.subtitle) : null,
    metadataLine(presentation),
    genreChips(presentation.genres, 8),
    presentation.tagline ? el("div", { class: "item-detail-tagline" }, presentation.tagline) : null,
    overviewBlock(presentation.overview),
    actionsNode(actions),
  ]);
  header.appendChild(art);
  header.appendChild(text);
  return { header, presentation };
}

// --- the video header ---

const PERSON_TYPE = /^(movies|tv)\.(person|actor|director|writer|producer|composer|cinematographer)$/;

function percent(value) {
  let n = Number(value);
  if (!(n > 0)) return 0;
  if (n <= 10) n *= 10;
  return n;
}
const numberText = (n) => (Number.isInteger(n) ? String(n) : n.toFixed(1));

// "IMDb <n>", "🍅 <n>%", "🍿 <n>%" from the entity's rating attributes.
export function ratingStrip(attrs) {
  const a = attrs || {};
  const out = [];
  const imdb = Number(a.imdbRating);
  if (imdb > 0) out.push("IMDb " + numberText(imdb));
  const critic = percent(a.tomatoRating || a.criticRating);
  if (critic > 0) out.push("🍅 " + numberText(critic) + "%");
  const audience = percent(a.audienceRating || a.audienceScore);
  if (audience > 0) out.push("🍿 " + numberText(audience) + "%");
  return out;
}

function watchedBar(entity) {
  const e = entity || {};
  const a = e.attrs || {};
  const total = Number(e.watchTotal ?? a.watchTotal);
  const count = Number(e.watchedCount ?? a.watchedCount) || 0;
  let pct = -1;
  let title = "";
  if (total > 0) {
    pct = Math.min(100, Math.max(0, Math.round((count / total) * 100)));
    title = `${count} of ${total} watched`;
  } else if (e.watched || a.watched) {
    pct = 100;
    title = "Watched";
  }
  if (pct < 0) return null;
  return el("div", { class: "watched-bar", title, role: "img", "aria-label": title }, el("span", { class: "watched-fill", style: `width: ${pct}%` }));
}

// A "YYYY-MM-DD" value as the locale's long date in UTC.
function longDate(value) {
  const s = clean(value);
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  if (!m) return s;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
}

export function focusedVideoHeader({
  data, entity, actions, artworkIndex = 0, backdropIndex = -1, placeholder = "◼", person = false, artworkFallbackEntityID = "",
} = {}) {
  const answer = data || {};
  const e = entityOf(answer, entity);
  const a = e.attrs || {};
  const presentation = itemPresentation({ ...answer, entity: e });
  const type = String(e.type || "");
  const isPerson = !!person || PERSON_TYPE.test(type);
  const isEpisode = type === "tv.episode";
  const isSeason = type === "tv.season";
  const withBackdrop = Number.isInteger(backdropIndex) && backdropIndex >= 0;
  const header = el("section", {
    class: ["item-detail-header", "video", "cinema-detail-header", isEpisode ? "wide" : "", isPerson ? "cinema-person-header" : "", withBackdrop ? "has-backdrop" : ""]
      .filter(Boolean)
      .join(" "),
    "data-item-type": type,
  });
  if (withBackdrop) {
    header.appendChild(backdropImage(header, e.id, answer.artwork, backdropIndex, true));
    header.appendChild(el("div", { class: "item-detail-scrim", "aria-hidden": "true" }));
  }
  const shape = isPerson ? "person person-portrait" : isEpisode ? "wide" : "poster";
  const fallback = artworkFallbackEntityID || (isSeason ? clean(a.showId || a.seriesId) : "");
  const art = el("div", { class: "item-detail-art cinema-detail-art " + shape }, [
    artImage(artworkCandidates(e.id, answer.artwork, artworkIndex), {
      placeholder: isPerson ? initials(presentation.title) : placeholder,
      fallbackEntityId: fallback,
    }),
  ]);
  if (!isPerson && !isEpisode) {
    const strip = ratingStrip(a);
    if (strip.length) art.appendChild(el("div", { class: "rating-strip" }, strip.map((s) => el("span", { class: "rating-pill" }, s))));
  }
  const watched = watchedBar(e);
  if (watched) art.appendChild(watched);

  const text = el("div", { class: "item-detail-text" });
  if (isSeason && presentation.subtitle) {
    text.appendChild(titleNode(presentation.subtitle, "cinema-show-title"));
    text.appendChild(el("div", { class: "cinema-season-title" }, presentation.title));
  } else {
    text.appendChild(titleNode(presentation.title));
  }
  if (isPerson && presentation.subtitle) text.appendChild(el("div", { class: "cinema-person-roles" }, presentation.subtitle));
  if (type === "movies.movie") {
    const director = presentation.people.find((p) => p.role.toLowerCase() === "director");
    if (director) {
      const who = director.entityId
        ? el("a", { href: entityHash(director.entityId), class: "link" }, director.name)
        : director.name;
      text.appendChild(el("div", { class: "cinema-director" }, ["Directed by ", who]));
    }
  }
  const line = metadataLine(presentation);
  if (line) text.appendChild(line);
  const genres = genreChips(presentation.genres, 6);
  if (genres) text.appendChild(genres);
  if (!isPerson) {
    const badges = [];
    if (presentation.contentRating) badges.push(presentation.contentRating);
    const critic = percent(a.tomatoRating || a.criticRating);
    if (critic > 0) badges.push(`Critic ${Math.round(critic)}%`);
    const audience = percent(a.audienceRating || a.audienceScore);
    if (audience > 0) badges.push(`Audience ${Math.round(audience)}%`);
    const stars = starsText(presentation.rating);
    if (stars) badges.push(stars);
    if (badges.length) text.appendChild(el("div", { class: "cinema-badges" }, badges.map((b) => el("span", { class: "badge" }, b))));
  } else if (presentation.facts.length) {
    text.appendChild(
      el(
        "dl",
        { class: "cinema-person-facts" },
        presentation.facts.flatMap((f) => [el("dt", {}, f.label), el("dd", {}, longDate(f.value))]),
      ),
    );
  }
  const act = actionsNode(actions);
  if (act) text.appendChild(act);
  const overview = overviewBlock(presentation.overview);
  if (overview) text.appendChild(overview);
  header.appendChild(art);
  header.appendChild(text);
  return { header, presentation };
}

// --- the album header ---

// A track's length in seconds from its features or attributes.
export function trackDurationSec(track) {
  const t = track || {};
  const a = isObject(t.attrs) ? t.attrs : t;
  const f = isObject(t.features) ? t.features : isObject(a.audioFeatures) ? a.audioFeatures : {};
  const pos = (v) => (Number(v) > 0 ? Number(v) : 0);
  if (pos(f.duration_sec)) return pos(f.duration_sec);
  if (pos(a.durationSec)) return pos(a.durationSec);
  if (pos(a.durationMs)) return pos(a.durationMs) / 1000;
  const d = pos(a.duration);
  return d > 10000 ? d / 1000 : d;
}

// "<m> minutes" of the tracks' total, from a minute on.
export function albumLengthText(tracks) {
  const total = (tracks || []).reduce((sum, t) => sum + trackDurationSec(t), 0);
  if (total < 60) return "";
  const m = Math.round(total / 60);
  return `${m} ${m === 1 ? "minute" : "minutes"}`;
}

const kHz = (hz) => {
  const k = Number(hz) / 1000;
  return (Number.isInteger(k) ? String(k) : k.toFixed(1).replace(/\.0$/, "")) + "kHz";
};

function featuresOf(track) {
  const t = track || {};
  const a = isObject(t.attrs) ? t.attrs : {};
  return isObject(t.features) ? t.features : isObject(a.audioFeatures) ? a.audioFeatures : {};
}

// The album's format line: the primary version member's format (else the
// first track's extension), sample rate and bit depth.
export function albumFormatText(versionSets, tracks) {
  let member = null;
  for (const set of Array.isArray(versionSets) ? versionSets : []) {
    const members = (set && Array.isArray(set.members) && set.members) || [];
    member = members.find((m) => m && m.primary) || members[0] || null;
    if (member) break;
  }
  const m = member || {};
  const first = (tracks || [])[0] || {};
  const fa = isObject(first.attrs) ? first.attrs : {};
  const f = featuresOf(first);
  const format = clean(m.format || m.codec || fa.ext || first.ext).toUpperCase();
  const rate = Number(m.sampleRate) || Number(f.sample_rate) || Number(f.sampleRate) || 0;
  const bits = Number(m.bitDepth) || Number(f.bit_depth) || Number(f.bitDepth) || Number(f.bits_per_sample) || Number(f.bitsPerSample) || 0;
  return [format, rate > 0 ? kHz(rate) : "", bits > 0 ? `${bits}bit` : ""].filter(Boolean).join(" ");
}

function definitionList(rows, className) {
  const list = rows.filter((r) => r && r.value);
  if (!list.length) return null;
  return el("dl", { class: className }, list.flatMap((r) => [el("dt", {}, r.label), el("dd", {}, r.value)]));
}

// The entity id of the album's artist named name: a credited person of
// that name with an entity, else an artist neighbour of that name, else
// the album's artistId attribute.
export function albumArtistId(answer, presentation, name) {
  const n = clean(name).toLowerCase();
  if (!n) return "";
  const named = (x) => clean(x).toLowerCase() === n;
  const person = (presentation.people || []).find((p) => p.entityId && named(p.name));
  if (person) return String(person.entityId);
  const neighbours = [...(Array.isArray(answer.outgoing) ? answer.outgoing : []), ...(Array.isArray(answer.incoming) ? answer.incoming : [])];
  const artist = neighbours.find((e) => e && e.id && e.type === "music.artist" && named((isObject(e.attrs) && e.attrs.name) || e.canonicalName));
  if (artist) return String(artist.id);
  const attrs = isObject(answer.entity && answer.entity.attrs) ? answer.entity.attrs : {};
  return attrs.artistId ? String(attrs.artistId) : "";
}

// The album's artist line: a link to the artist's page when the artist is
// known.
function albumSubtitle(answer, presentation) {
  if (!presentation.subtitle) return null;
  const id = albumArtistId(answer, presentation, presentation.subtitle);
  if (!id) return el("div", { class: "item-detail-subtitle" }, presentation.subtitle);
  return el("div", { class: "item-detail-subtitle" }, el("a", { class: "item-detail-artist-link", href: entityHash(id) }, presentation.subtitle));
}

export function focusedAlbumHeader({ data, entity, actions, tracks = [], artworkIndex = 0, placeholder = "💿" } = {}) {
  const answer = data || {};
  const e = entityOf(answer, entity);
  const presentation = itemPresentation({ ...answer, entity: e });
  const header = el("section", {
    class: "item-detail-header gallery-album-header music square",
    "data-item-type": e.type || "",
  });
  const art = el("div", { class: "item-detail-art square" }, artImage(artworkCandidates(e.id, answer.artwork, artworkIndex), { placeholder }));
  const dateLine = presentation.date ? formatShortDate(presentation.date) : presentation.year ? String(presentation.year) : "";
  const text = el("div", { class: "item-detail-text" }, [
    dateLine ? el("div", { class: "item-detail-date" }, dateLine) : null,
    titleNode(presentation.title),
    albumSubtitle({ ...answer, entity: e }, presentation),
    actionsNode(actions),
    genreChips(presentation.genres, 8),
    overviewBlock(presentation.overview),
    definitionList(
      [
        { label: "Length", value: albumLengthText(tracks) },
        { label: "Rating", value: starsText(presentation.rating) },
        { label: "Format", value: albumFormatText(answer.versionSets, tracks) },
      ],
      "item-detail-facts",
    ),
  ]);
  header.appendChild(art);
  header.appendChild(text);
  return { header, presentation };
}

// --- the artist header ---

export function focusedArtistHeader({ data, entity, actions, artworkIndex = 0, backdropIndex = -1, placeholder = "", onImprove = null } = {}) {
  const answer = data || {};
  const e = entityOf(answer, entity);
  const presentation = itemPresentation({ ...answer, entity: e });
  const withBackdrop = Number.isInteger(backdropIndex) && backdropIndex >= 0;
  const header = el("section", {
    class: "item-detail-header gallery-artist-header music person" + (withBackdrop ? " has-backdrop" : ""),
    "data-item-type": e.type || "",
  });
  const art = el(
    "div",
    { class: "item-detail-art round" },
    artImage(artworkCandidates(e.id, answer.artwork, artworkIndex), { placeholder: placeholder || initials(presentation.title) }),
  );
  const text = el("div", { class: "item-detail-text" }, [
    titleNode(presentation.title),
    presentation.subtitle ? el("div", { class: "item-detail-subtitle" }, presentation.subtitle) : null,
    actionsNode(actions),
    typeof onImprove === "function"
      ? el("button", { type: "button", class: "btn improve-photo", onclick: onImprove }, "Improve this photo")
      : null,
  ]);
  if (withBackdrop) {
    // The backdrop carries the name and actions; the round art comes back
    // in front of the text when the backdrop cannot load.
    header.appendChild(
      backdropImage(header, e.id, answer.artwork, backdropIndex, false, () => header.insertBefore(art, text)),
    );
    header.appendChild(el("div", { class: "item-detail-scrim", "aria-hidden": "true" }));
  } else {
    header.appendChild(art);
  }
  header.appendChild(text);
  return { header, presentation };
}

// --- the people rail ---

// One entry per name (ignoring case) across the role groups; a later credit
// adds its role and fills a missing character or entity id.
export function peopleEntries(presentation) {
  const byName = new Map();
  for (const group of groupedPeople(presentation)) {
    for (const p of group.people) {
      const key = p.name.toLowerCase();
      const role = group.role;
      if (!byName.has(key)) {
        byName.set(key, { name: p.name, roles: [role], character: p.character || "", entityId: p.entityId || "" });
        continue;
      }
      const entry = byName.get(key);
      if (!entry.roles.some((r) => r.toLowerCase() === role.toLowerCase())) entry.roles.push(role);
      if (!entry.character && p.character) entry.character = p.character;
      if (!entry.entityId && p.entityId) entry.entityId = p.entityId;
    }
  }
  return [...byName.values()];
}

// opts.knownWithoutArt(id): true for a person the caller knows has no
// picture, whose card then shows initials without asking for artwork.
export function focusedPeopleSection(presentation, ctx, title = "Cast & Crew", opts = {}) {
  const entries = peopleEntries(presentation);
  const withoutArt = typeof opts.knownWithoutArt === "function" ? opts.knownWithoutArt : () => false;
  if (!entries.length) return null;
  const go = (hash) => {
    if (ctx && typeof ctx.go === "function") ctx.go(hash);
    else globalThis.location.hash = hash;
  };
  const cards = entries.map((p) => {
    const face = p.entityId && !withoutArt(p.entityId)
      ? artImage([artworkURL(p.entityId, 0)], { placeholder: initials(p.name), className: "person-img" })
      : el("span", { class: "art-placeholder", "aria-hidden": "true" }, initials(p.name));
    const line = [p.character, p.roles.join(", ")].filter(Boolean).join(" · ");
    const body = [el("div", { class: "person-face" }, face), el("div", { class: "person-name" }, p.name), line ? el("div", { class: "person-role" }, line) : null];
    return p.entityId
      ? el("button", { type: "button", class: "person-entry", "data-focus-key": "person:" + p.entityId, onclick: () => go(entityHash(p.entityId)) }, body)
      : el("div", { class: "person-entry" }, body);
  });
  return el("section", { class: "item-detail-people detail-section" }, [
    el("h2", { class: "section-title" }, title),
    el("div", { class: "people-rail" }, cards),
  ]);
}

// --- more details, body and tabs ---

export function focusedMoreDetails({ presentation, technical = [], sections = [] } = {}) {
  const rows = secondaryMetadataRows(presentation || {});
  const tech = (technical || []).map(clean).filter(Boolean);
  const extra = (sections || []).filter(Boolean);
  if (!rows.length && !tech.length && !extra.length) return null;
  return el("details", { class: "item-detail-more detail-section" }, [
    el("summary", { "data-focus-item": "", "data-focus-key": "more-details" }, "More details"),
    rows.length ? definitionList(rows, "item-detail-rows") : null,
    tech.length ? el("div", { class: "tech-badges" }, tech.map((t) => el("span", { class: "tech-badge" }, t))) : null,
    ...extra,
  ]);
}

export function focusedDetailBody(sections) {
  return el("div", { class: "item-detail-body" }, (sections || []).filter(Boolean));
}

// The section tabs: one button per item with a target (fewer than two give
// none), the first active; a button scrolls its target to the top.
export function focusedDetailTabs(items, sticky) {
  const list = (items || []).filter((x) => x && x.target);
  if (list.length < 2) return null;
  const buttons = [];
  const nav = el("nav", {
    class: "item-detail-tabs" + (sticky ? " sticky" : ""),
    "aria-label": "Page sections",
    "data-focus-container": "item-detail-tabs",
    "data-focus-axis": "horizontal",
  });
  if (sticky && isObject(sticky) && (sticky.title || sticky.subtitle)) {
    nav.appendChild(
      el("div", { class: "tabs-caption" }, [
        sticky.title ? el("span", { class: "tabs-caption-title" }, sticky.title) : null,
        sticky.subtitle ? el("span", { class: "tabs-caption-subtitle" }, sticky.subtitle) : null,
      ]),
    );
  }
  const activate = (button) => {
    for (const b of buttons) {
      b.classList.toggle("active", b === button);
      b.setAttribute("aria-current", b === button ? "true" : "false");
    }
  };
  for (const item of list) {
    const key = typeof item.target === "string" ? item.target : item.key || item.label;
    const button = el("button", { type: "button", class: "tab", "data-focus-key": key }, item.label);
    button.onclick = () => {
      const target =
        typeof item.target === "string" ? globalThis.document.getElementById(item.target) : item.target;
      if (target && typeof target.scrollIntoView === "function") target.scrollIntoView({ behavior: "smooth", block: "start" });
      activate(button);
    };
    buttons.push(button);
  }
  nav.appendChild(el("div", { class: "tabs-row" }, buttons));
  activate(buttons[0]);
  return nav;
}
