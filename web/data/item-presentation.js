// What an entity detail page displays: the presentation block of a detail
// answer, normalised with fallbacks from the entity itself, and its
// formatted parts (metadata line, secondary rows, grouped people). Also the
// sorting and date helpers the music pages share.

// Whitespace runs collapsed and trimmed; missing values give "".
export function clean(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return "";
  return String(value).replace(/\s+/g, " ").trim();
}

const firstClean = (...values) => {
  for (const v of values) {
    const s = clean(v);
    if (s) return s;
  }
  return "";
};

const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);
const positive = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);

// An album title that starts with a year and a separator ("2001 - Title")
// displays without them; other types keep their titles.
const LEADING_YEAR = /^(?:18|19|20)\d\d\s*[-–—._]\s+(\S.*)$/;

export function displayTitle(type, text) {
  const t = clean(text);
  if (type !== "music.album") return t;
  const m = LEADING_YEAR.exec(t);
  return m ? clean(m[1]) : t;
}

// The own name of an episode or a season, or "" for other types: an
// episode's title (else the title read from its file name, else "Episode
// <n>"); "Specials" for season 0, a season's own title unless it only
// reads "Season <number>", else "Season <number>". The catalogue's names
// of both ("<Show> S01E02", "<Show> S001") are for sorting, not showing.
export function episodeOrSeasonName(entity) {
  const e = entity || {};
  const a = isObject(e.attrs) ? e.attrs : {};
  const num = (v) => (v !== null && v !== undefined && String(v).trim() !== "" && Number.isFinite(Number(v)) ? Number(v) : null);
  if (e.type === "tv.episode") {
    const own = firstClean(a.title, a.scanTitle);
    if (own) return own;
    const n = num(a.episode);
    return n !== null && n > 0 ? "Episode " + n : "";
  }
  if (e.type === "tv.season") {
    const n = num(a.season);
    if (n === 0) return "Specials";
    const own = clean(a.title);
    if (own && !/^season\s*\d+$/i.test(own)) return own;
    return n !== null ? "Season " + n : own;
  }
  return "";
}

// Cleaned, non-empty texts with duplicates (ignoring case) removed, the
// first form kept. A single text counts as a list of one.
function cleanList(value) {
  const list = Array.isArray(value) ? value : value === null || value === undefined || value === "" ? [] : [value];
  const seen = new Set();
  const out = [];
  for (const v of list) {
    const s = clean(isObject(v) ? v.name || v.title : v);
    const key = s.toLowerCase();
    if (!s || seen.has(key)) continue;
    seen.add(key);
    out.push(s);
  }
  return out;
}

function yearOf(...values) {
  const max = new Date().getUTCFullYear() + 2;
  for (const v of values) {
    if (v === null || v === undefined || v === "") continue;
    const n = Math.trunc(Number.parseFloat(String(v)));
    if (!Number.isFinite(n)) continue;
    return n >= 1000 && n <= max ? n : 0;
  }
  return 0;
}

function layoutFor(type) {
  const t = String(type || "");
  if (t.startsWith("movies.") || t.startsWith("tv.")) return "video";
  if (t.startsWith("music.")) return "music";
  return "generic";
}

// The presentation record of a detail answer.
export function itemPresentation(answer) {
  const data = answer || {};
  const entity = data.entity || {};
  const a = isObject(entity.attrs) ? entity.attrs : {};
  const p = isObject(data.presentation) ? data.presentation : {};
  const type = String(entity.type || "");
  const title = episodeOrSeasonName(entity) || displayTitle(type, firstClean(p.title, a.title, a.name, entity.sortName, entity.canonicalName)) || "Untitled";
  let subtitle = clean(p.subtitle);
  if (!subtitle && (type === "music.album" || type === "music.track")) subtitle = firstClean(a.albumArtist, a.artist);
  if (!subtitle) subtitle = clean(a.subtitle);
  const people = (Array.isArray(p.people) ? p.people : [])
    .filter(isObject)
    .map((x) => ({ name: clean(x.name), role: clean(x.role), character: clean(x.character), entityId: clean(x.entityId) }))
    .filter((x) => x.name);
  const facts = (Array.isArray(p.facts) ? p.facts : [])
    .filter(isObject)
    .map((x) => ({ label: clean(x.label), value: clean(x.value) }))
    .filter((x) => x.label && x.value);
  return {
    layout: clean(p.layout) || layoutFor(type),
    title,
    subtitle,
    originalTitle: firstClean(p.originalTitle, a.originalTitle),
    tagline: firstClean(p.tagline, a.tagline),
    overview: firstClean(p.overview, entity.description),
    date: clean(p.date),
    year: yearOf(p.year, a.year),
    runtimeSec: positive(p.runtimeSec) || positive(data.runtimeSec),
    rating: positive(p.rating) || positive(a.rating),
    contentRating: firstClean(p.contentRating, a.certification, a.contentRating),
    genres: cleanList(p.genres !== undefined ? p.genres : a.genres),
    studios: cleanList(p.studios !== undefined ? p.studios : a.studios),
    people,
    facts,
  };
}

// A "YYYY-MM-DD…" date as the locale's short date read as UTC; other dates
// as given.
export function formatShortDate(date) {
  const s = clean(date);
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(s);
  if (!m) return s;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  if (Number.isNaN(d.getTime())) return s;
  return d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric", timeZone: "UTC" });
}

// "<h>h <m>m" or "<m>m" for at least a minute, else "".
export function formatRuntime(seconds) {
  const total = Math.round(Number(seconds) || 0);
  if (total < 60) return "";
  const h = Math.floor(total / 3600);
  const m = Math.round((total % 3600) / 60);
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

const oneDecimal = (n) => (Number.isInteger(n) ? String(n) : n.toFixed(1));

// The year (else the date), the runtime, the content rating and the stars
// rating, duplicates removed ignoring case.
export function compactMetadataParts(presentation) {
  const p = presentation || {};
  const parts = [
    p.year ? String(p.year) : formatShortDate(p.date),
    formatRuntime(p.runtimeSec),
    clean(p.contentRating),
    Number(p.rating) > 0 ? "★ " + oneDecimal(Number(p.rating)) : "",
  ];
  const seen = new Set();
  return parts.filter((x) => {
    const key = String(x).toLowerCase();
    if (!x || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// The label and value rows under a header: original title, a release date
// the year does not already say, studios, then the facts.
export function secondaryMetadataRows(presentation) {
  const p = presentation || {};
  const rows = [{ label: "Original title", value: clean(p.originalTitle) }];
  const date = clean(p.date);
  if (date && (!p.year || !date.startsWith(String(p.year)))) rows.push({ label: "Release date", value: formatShortDate(date) });
  rows.push({ label: "Studios", value: (p.studios || []).map(clean).filter(Boolean).join(", ") });
  for (const f of p.facts || []) rows.push({ label: clean(f.label), value: clean(f.value) });
  const seen = new Set();
  return rows.filter((r) => {
    const key = (r.label + "\u0000" + r.value).toLowerCase();
    if (!r.label || !r.value || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

const ROLE_RANK = { director: 0, writer: 1, screenplay: 1, actor: 2, cast: 2, composer: 3 };

export function roleRank(role) {
  const r = clean(role).toLowerCase();
  return Object.prototype.hasOwnProperty.call(ROLE_RANK, r) ? ROLE_RANK[r] : 4;
}

// People grouped by role ("Cast & Crew" for none), each name once per
// group; groups by role rank, then role name; at most limit groups.
export function groupedPeople(presentation, limit = 24) {
  const groups = new Map();
  for (const person of (presentation && presentation.people) || []) {
    const name = clean(person && person.name);
    if (!name) continue;
    const role = clean(person.role) || "Cast & Crew";
    const key = role.toLowerCase();
    if (!groups.has(key)) groups.set(key, { role, people: [], names: new Set() });
    const g = groups.get(key);
    if (g.names.has(name.toLowerCase())) continue;
    g.names.add(name.toLowerCase());
    g.people.push({ ...person, name, role: clean(person.role) });
  }
  return [...groups.values()]
    .sort((a, b) => roleRank(a.role) - roleRank(b.role) || a.role.localeCompare(b.role))
    .slice(0, Math.max(0, limit))
    .map(({ role, people }) => ({ role, people }));
}

const FOCUSED_TYPES = new Set([
  "movies.movie", "tv.show", "tv.season", "tv.episode",
  "music.album", "music.artist", "music.composer", "music.track",
]);
const FOCUSED_PEOPLE = /^(movies|tv)\.(person|actor|director|writer|producer|composer|cinematographer)$/;

export function isFocusedDetailType(type) {
  const t = String(type || "");
  return FOCUSED_TYPES.has(t) || FOCUSED_PEOPLE.test(t);
}

// --- shared sorting and date helpers of the music pages ---

const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const attrsOf = (e) => (e && isObject(e.attrs) ? e.attrs : {});

// Names compare after lower-casing and collapsing white space.
export function normName(value) {
  return clean(value).toLowerCase();
}

// The first of each id, in order.
export function dedupeById(list) {
  const seen = new Set();
  const out = [];
  for (const e of list || []) {
    if (!e || e.id === undefined || e.id === null || e.id === "" || seen.has(e.id)) continue;
    seen.add(e.id);
    out.push(e);
  }
  return out;
}

function entityName(e) {
  const a = attrsOf(e);
  return episodeOrSeasonName(e) || displayTitle(e && e.type, firstClean(a.title, a.name, e && e.sortName, e && e.canonicalName));
}

// Popularity descending, then year descending, then display name.
export function sortKnownFor(list) {
  return [...(list || [])].sort((x, y) => {
    const a = attrsOf(x);
    const b = attrsOf(y);
    return num(b.popularity) - num(a.popularity) || num(b.year) - num(a.year) || entityName(x).localeCompare(entityName(y));
  });
}

// Disc ascending, track number ascending (missing 0), then sort name.
export function sortTracks(list) {
  const sortKey = (e) => String((e && (e.sortName || e.canonicalName)) || "");
  return [...(list || [])].sort((x, y) => {
    const a = attrsOf(x);
    const b = attrsOf(y);
    return num(a.disc) - num(b.disc) || num(a.trackNo) - num(b.trackNo) || sortKey(x).localeCompare(sortKey(y));
  });
}

// Play count × 1000 plus the first non-zero of popularity, listeners and
// playback count.
export function featuredScore(entity) {
  const a = attrsOf(entity);
  const second = [a.popularity, a.listeners, a.playbackCount].map(num).find((n) => n !== 0) || 0;
  return num(a.playCount) * 1000 + second;
}

// attrs.year when it is an integer from 1000 to next year, else 0.
export function usableYear(entity) {
  const y = Number(attrsOf(entity).year);
  return Number.isInteger(y) && y >= 1000 && y <= new Date().getUTCFullYear() + 1 ? y : 0;
}

const MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];

// "<day> <Month> <year>" from a full release date, else its year, else the
// usable year, else "".
export function releaseDateLine(entity) {
  const a = attrsOf(entity);
  for (const v of [a.releaseDate, a.date, a.originalDate]) {
    const m = /^(\d{4})(?:-(\d{1,2})(?:-(\d{1,2}))?)?/.exec(clean(v));
    if (!m) continue;
    const month = Number(m[2]);
    const day = Number(m[3]);
    if (m[3] && month >= 1 && month <= 12 && day >= 1 && day <= 31) return `${day} ${MONTHS[month - 1]} ${m[1]}`;
    return m[1];
  }
  const y = usableYear(entity);
  return y ? String(y) : "";
}

// A full date in the browser's long format (UTC); a partial one as its
// year; anything else unchanged.
export function fmtDate(value) {
  const s = clean(value);
  const full = /^(\d{4})-(\d{2})-(\d{2})/.exec(s);
  if (full) {
    const d = new Date(Date.UTC(Number(full[1]), Number(full[2]) - 1, Number(full[3])));
    if (!Number.isNaN(d.getTime())) return d.toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
  }
  const partial = /^(\d{4})(?:-\d{1,2})?$/.exec(s);
  if (partial) return partial[1];
  return s;
}
