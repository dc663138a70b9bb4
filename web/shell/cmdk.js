// The command palette and the registry of keyboard shortcuts.
//
// The registry holds the shell's shortcut rows: it matches key events to
// them, labels their key combinations for the platform, and gives both the
// palette's commands and the shortcut help's groups. The palette ranks
// commands and entities as the user types: the first keystrokes are
// answered from the entity store, and the server's search results are
// merged when they arrive for the query still typed.

import { api, artworkThumbURL } from "../data/api.js";
import { entityStore, normalizeEntity, normalizeSearchText } from "../data/store.js";
import { clear, el, entityDisplayName, firstText, humanKind } from "../ui/ui.js";

// --- constants ---

export const MAX_RESULTS = 18;
export const ACTION_ENTITIES = 4;
export const RECENT_SUGGESTIONS = 10;
export const ENTITY_MATCHES = 12;
export const SERVER_DELAY_MS = 140;
export const SERVER_LIMIT = 24;
export const SERVER_MIN_CHARS = 2;
export const SERVER_MIN_SCORE = 420;
export const THUMB_PX = 160;
export const COMMANDS_GROUP = "Suggested commands";
export const PREPARE_SLICE_MS = 8;

const MODE_ICONS = {
  music: "🎵",
  movies: "🎬",
  tv: "📺",
  games: "🎮",
  comics: "📚",
  audiobooks: "📕",
  podcasts: "🎙",
};

export function modeIcon(mode) {
  return MODE_ICONS[mode] || "📁";
}

const GROUP_LABELS = {
  "music.artist": "Artists",
  "music.album": "Albums",
  "music.track": "Tracks",
  "music.genre": "Genres",
  "music.composer": "Composers",
  "movies.movie": "Movies",
  "movies.genre": "Movie Genres",
  "tv.show": "Shows",
  "tv.season": "Seasons",
  "tv.episode": "Episodes",
  "tv.genre": "TV Genres",
  "games.game": "Games",
  "comics.series": "Comics",
  "comics.issue": "Comics",
  "audiobooks.book": "Audiobooks",
  "podcasts.podcast": "Podcasts",
  "podcasts.episode": "Podcast Episodes",
};

export function groupLabel(type) {
  return GROUP_LABELS[type] || humanKind(type) + "s";
}

// --- scoring ---

export const normalizeText = normalizeSearchText;

// The fuzzy score of a normalised query in a normalised text: equal 1000;
// a prefix 880 less the text's length (at most 80); contained 680 less its
// position; else every character in order, each worth 42 less the gap
// skipped before it (at least 8); 0 when a character is missing.
export function fuzzyScore(query, text) {
  const q = String(query ?? "");
  const t = String(text ?? "");
  if (!q) return 1;
  if (!t) return 0;
  if (t === q) return 1000;
  const at = t.indexOf(q);
  if (at === 0) return 880 - Math.min(t.length, 80);
  if (at > 0) return 680 - at;
  if (q.length === 1) return 0;
  let score = 0;
  let from = 0;
  for (let i = 0; i < q.length; i++) {
    const found = t.indexOf(q[i], from);
    if (found < 0) return 0;
    const gap = found - from;
    score += gap < 34 ? 42 - gap : 8;
    from = found + 1;
  }
  return score;
}

const POPULARITY_ATTRS = ["knownForRank", "known_for_rank", "popularity", "playCount", "listeners", "rating"];

// Recency (80 less the snapshot position, never below 0; 0 without one)
// plus popularity (the first non-zero popularity attribute, at most 80).
export function rankBoost(entity, position) {
  const e = entity || {};
  const pos = position === undefined ? e._storeIndex : position;
  let recency = 0;
  if (pos !== undefined && pos !== null && Number.isFinite(Number(pos))) recency = Math.max(0, Math.min(80, 80 - Number(pos)));
  const a = e.attrs || {};
  let popularity = 0;
  for (const k of POPULARITY_ATTRS) {
    const v = Number(a[k]);
    if (Number.isFinite(v) && v !== 0) {
      popularity = Math.max(0, Math.min(80, v));
      break;
    }
  }
  return recency + popularity;
}

export function entityTitle(entity) {
  return entityDisplayName(entity, "Untitled");
}

export function entitySubtitle(entity) {
  const e = entity || {};
  const a = e.attrs || {};
  const year = a.year !== undefined && a.year !== null && Number(a.year) ? String(a.year) : "";
  const first = firstText(a.artist, a.album, a.show, a.series, a.studio, a.platform, a.author, year);
  return [first, humanKind(e.type)].filter(Boolean).join(" · ");
}

// Tracks, records with a file extension, films and episodes can be played.
export function isPlayableEntity(entity) {
  const e = entity || {};
  const a = e.attrs || {};
  return e.type === "music.track" || !!firstText(a.ext) || e.type === "movies.movie" || e.type === "tv.episode";
}

// The characters of a normalised text as bits (a-z, the digits folded
// onto six bits): a query with a bit its texts lack cannot match them.
export function charMask(text) {
  let m = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 97 && c <= 122) m |= 1 << (c - 97);
    else if (c >= 48 && c <= 57) m |= 1 << (26 + ((c - 48) % 6));
  }
  return m;
}

const typeTexts = new Map();

// An entity prepared for ranking: its texts normalised once.
export function prepareEntity(entity) {
  const title = entityTitle(entity);
  const subtitle = entitySubtitle(entity);
  const type = String((entity && entity.type) || "");
  let typeText = typeTexts.get(type);
  if (typeText === undefined) {
    typeText = normalizeText(type);
    typeTexts.set(type, typeText);
  }
  const texts = [normalizeText(title), normalizeText(subtitle), typeText];
  return {
    entity,
    title,
    subtitle,
    texts,
    mask: charMask(texts[0] + texts[1]),
    boost: rankBoost(entity),
  };
}

function bestScore(query, texts) {
  let best = 0;
  for (const t of texts) {
    if (!t) continue;
    const s = fuzzyScore(query, t);
    if (s > best) best = s;
  }
  return best;
}

const ACTION_WORDS = new Set(["play", "favorite", "favourite", "like", "playlist", "later", "queue", "add"]);

// The normalised query split into what the entities are matched with and
// whether it names an entity action. "play evening" matches "evening"; a
// query of action words alone matches them as typed.
export function parseQuery(input) {
  const q = normalizeText(input);
  const words = q ? q.split(" ") : [];
  const wantsActions = words.some((w) => ACTION_WORDS.has(w));
  const rest = words.filter((w) => !ACTION_WORDS.has(w)).join(" ");
  // The server is asked with the words as typed, the action words left out.
  const typed = String(input ?? "").trim().split(/\s+/).filter(Boolean);
  const kept = wantsActions && rest ? typed.filter((w) => !ACTION_WORDS.has(normalizeText(w))) : typed;
  return { query: q, entityQuery: wantsActions && rest ? rest : q, serverQuery: kept.join(" "), wantsActions };
}

// --- key combinations ---

export function isApplePlatform(platform) {
  return /Mac|iPhone|iPad|iPod/.test(String(platform || ""));
}

function currentPlatform() {
  try {
    const n = globalThis.navigator;
    return (n && ((n.userAgentData && n.userAgentData.platform) || n.platform)) || "";
  } catch {
    return "";
  }
}

// Whether a combination matches a key event that nobody handled yet.
export function comboMatches(combo, event) {
  if (!combo || !event || event.defaultPrevented) return false;
  const mod = !!(event.ctrlKey || event.metaKey);
  if (!!combo.mod !== mod) return false;
  if (!!combo.alt !== !!event.altKey) return false;
  if (combo.shift !== undefined && !!combo.shift !== !!event.shiftKey) return false;
  if (combo.code) return combo.code === event.code;
  if (combo.key === undefined || event.key === undefined) return false;
  return String(combo.key).toLowerCase() === String(event.key).toLowerCase();
}

const IMPLIED_SHIFT = new Set(["?", ">", "<", "+"]);
const KEY_LABELS = {
  " ": "Space",
  space: "Space",
  spacebar: "Space",
  escape: "Esc",
  arrowleft: "←",
  arrowright: "→",
  arrowup: "↑",
  arrowdown: "↓",
};

function keyLabel(name) {
  const text = String(name ?? "");
  const known = KEY_LABELS[text.toLowerCase()] || KEY_LABELS[text];
  if (known) return known;
  if ([...text].length === 1) return text.toUpperCase();
  return text;
}

// The label parts of a combination: the mod label, "Alt", "Shift" (not for
// keys that imply it) and the key.
export function comboParts(combo, apple = isApplePlatform(currentPlatform())) {
  const c = combo || {};
  const key = c.key !== undefined ? String(c.key) : String(c.code || "");
  const parts = [];
  if (c.mod) parts.push(apple ? "⌘" : "Ctrl");
  if (c.alt) parts.push("Alt");
  if (c.shift && !IMPLIED_SHIFT.has(key)) parts.push("Shift");
  parts.push(keyLabel(key));
  return parts;
}

export function comboLabel(combo, apple) {
  const parts = comboParts(combo, apple);
  const joined = ["Ctrl", "Alt", "Shift"].includes(parts[0]);
  return parts.join(joined ? "+" : "");
}

// --- the registry ---

export function createShortcutRegistry(defs, { apple } = {}) {
  const rows = (Array.isArray(defs) ? defs : []).filter((d) => d && d.id);
  const isApple = () => (apple === undefined ? isApplePlatform(currentPlatform()) : !!apple);
  const keysOf = (row) => (Array.isArray(row.keys) ? row.keys : []);
  const get = (id) => rows.find((r) => r.id === id) || null;
  return {
    all: () => rows.map((r) => ({ ...r })),
    get,
    findByEvent(event) {
      return rows.find((r) => keysOf(r).some((k) => comboMatches(k, event))) || null;
    },
    isEventFor(id, event) {
      const row = get(id);
      return !!row && keysOf(row).some((k) => comboMatches(k, event));
    },
    labelFor(id) {
      const row = get(id);
      const first = row && keysOf(row)[0];
      return first ? comboLabel(first, isApple()) : "";
    },
    commandActions() {
      return rows
        .filter((r) => r.palette !== false)
        .map((r) => ({
          id: r.id,
          kind: "command",
          title: r.commandTitle || r.title,
          subtitle: r.commandSubtitle || r.group || "",
          keywords: r.keywords || "",
          shortcut: keysOf(r)[0] ? comboLabel(keysOf(r)[0], isApple()) : "",
          priority: Number(r.priority) || 0,
          run: r.run,
        }));
    },
    helpGroups() {
      const groups = [];
      for (const r of rows) {
        if (r.help === false || !keysOf(r).length) continue;
        const name = r.group || "Shortcuts";
        let g = groups.find((x) => x.group === name);
        if (!g) {
          g = { group: name, entries: [] };
          groups.push(g);
        }
        const combos = keysOf(r).map((k) => comboParts(k, isApple()));
        const keys = [];
        combos.forEach((parts, i) => {
          if (i) keys.push("/");
          keys.push(...parts);
        });
        // combos: the same parts per combination, which tells a "/" key
        // from the separator.
        g.entries.push({ id: r.id, keys, combos, title: r.title });
      }
      return groups;
    },
  };
}

// --- ranking ---

function keywordText(keywords) {
  return normalizeText(Array.isArray(keywords) ? keywords.join(" ") : keywords || "");
}

function entityResult(prepared, score) {
  const e = prepared.entity;
  return {
    id: "open:" + e.id,
    kind: "entity",
    title: prepared.title,
    subtitle: prepared.subtitle,
    score,
    shortcut: "Enter",
    entity: e,
  };
}

// Best first; ties by the normalised title (code units: this runs for
// every match of a keystroke).
const byMatch = (a, b) => b[1] - a[1] || (a[0].texts[0] < b[0].texts[0] ? -1 : a[0].texts[0] > b[0].texts[0] ? 1 : 0);

// The best k of [prepared, score] pairs with a score above 0, best first
// (ties by title), without sorting the whole list.
export function topOf(pairs, k) {
  const top = [];
  for (const pair of pairs) {
    if (!(pair[1] > 0)) continue;
    if (top.length >= k && byMatch(pair, top[top.length - 1]) >= 0) continue;
    let i = top.length;
    while (i > 0 && byMatch(pair, top[i - 1]) < 0) i--;
    top.splice(i, 0, pair);
    if (top.length > k) top.pop();
  }
  return top;
}

// Scores the prepared entities for a normalised entity query: the best
// 12 matches and every entity that matched at all (the candidates a
// longer query needs to look at, since a text without the shorter query's
// characters in order lacks the longer one's too).
export function scanEntities(prepared, query, k = ENTITY_MATCHES) {
  const top = [];
  const candidates = [];
  let floor = 0; // the score a pair must beat once top is full
  // Many entities share a type: its score is worked out once.
  const byType = new Map();
  const need = charMask(query);
  for (const p of prepared) {
    const t = p.texts;
    let s = 0;
    // Title and subtitle are looked at only when they hold every
    // character of the query.
    if ((p.mask & need) === need) {
      if (t[0]) s = fuzzyScore(query, t[0]);
      if (t[1]) {
        const v = fuzzyScore(query, t[1]);
        if (v > s) s = v;
      }
    }
    if (t[2]) {
      let v = byType.get(t[2]);
      if (v === undefined) {
        v = fuzzyScore(query, t[2]);
        byType.set(t[2], v);
      }
      if (v > s) s = v;
    }
    if (s <= 0) continue;
    candidates.push(p);
    const score = s + p.boost;
    if (top.length >= k && score < floor) continue;
    const pair = [p, score];
    if (top.length >= k && byMatch(pair, top[top.length - 1]) >= 0) continue;
    let i = top.length;
    while (i > 0 && byMatch(pair, top[i - 1]) < 0) i--;
    top.splice(i, 0, pair);
    if (top.length > k) top.pop();
    if (top.length >= k) floor = top[top.length - 1][1];
  }
  return { query, top, candidates };
}

function byScore(a, b) {
  return b.score - a.score || (Number(b.priority) || 0) - (Number(a.priority) || 0) || String(a.title).localeCompare(String(b.title));
}

// The palette's results for an input, best first (at most 18).
//   commands: registry and shell commands ({title, subtitle, keywords,
//     priority, run}); prepared: the store's entities as prepareEntity
//     made them; recent: the prepared recent entities (no query);
//   server: the prepared server hits for this query, or null;
//   isFavorite(id): the favourite state; callbacks: the entity actions.
//   local: a scanEntities answer for the entity query, when the caller
//     scanned already.
export function rankResults({ input = "", commands = [], prepared = [], local = null, recent = [], server = null, isFavorite = () => false, actions = {} } = {}) {
  const { query, entityQuery, wantsActions } = parseQuery(input);
  const out = [];
  for (const c of commands) {
    if (!c || !c.title || typeof c.run !== "function") continue;
    const priority = Number(c.priority) || 0;
    let score;
    if (!query) score = 80 + priority;
    else {
      const s = bestScore(query, [normalizeText(c.title), normalizeText(c.subtitle), keywordText(c.keywords)]);
      if (s <= 0) continue;
      score = s + (priority > 0 ? priority : 0);
    }
    out.push({ ...c, kind: "command", score });
  }

  let matches;
  if (!query) matches = topOf(recent.map((p) => [p, p.boost]), ENTITY_MATCHES);
  else if (local) matches = local.top;
  else matches = scanEntities(prepared, entityQuery).top;
  const entityResults = matches.map(([p, s]) => entityResult(p, s));
  out.push(...entityResults);

  const serverResults = [];
  for (const p of server || []) {
    const s = query ? bestScore(entityQuery, p.texts) + p.boost : p.boost;
    serverResults.push(entityResult(p, Math.max(SERVER_MIN_SCORE, s)));
  }
  out.push(...serverResults);

  if (wantsActions) {
    const best = [...entityResults, ...serverResults].sort(byScore);
    const seen = new Set();
    const targets = [];
    for (const r of best) {
      if (seen.has(r.entity.id)) continue;
      seen.add(r.entity.id);
      targets.push(r);
      if (targets.length >= ACTION_ENTITIES) break;
    }
    for (const r of targets) out.push(...entityActions(r, isFavorite, actions));
  }

  out.sort(byScore);
  const kept = [];
  const seen = new Set();
  for (const r of out) {
    const key = r.kind + "\u0000" + r.id;
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(r);
    if (kept.length >= MAX_RESULTS) break;
  }
  return kept;
}

function entityActions(result, isFavorite, actions) {
  const e = result.entity;
  const base = { kind: "command", subtitle: result.subtitle, entity: e };
  const call = (name) => () => (typeof actions[name] === "function" ? actions[name](e) : actions.open && actions.open(e));
  const list = [];
  if (isPlayableEntity(e)) list.push({ ...base, id: "play:" + e.id, title: "Play " + result.title, score: result.score + 24, run: call("playEntity") });
  const fav = !!isFavorite(e.id);
  list.push({ ...base, id: "favorite:" + e.id, title: (fav ? "Unfavorite " : "Favorite ") + result.title, score: result.score + 18, run: call("favoriteEntity") });
  list.push({ ...base, id: "playlist:" + e.id, title: "Add to playlist " + result.title, score: result.score + 16, run: call("addToPlaylist") });
  if (["music.track", "music.album", "music.artist"].includes(e.type)) {
    list.push({ ...base, id: "later:" + e.id, title: "Add to Listen Later " + result.title, score: result.score + 12, run: call("addToListenLater") });
  }
  return list;
}

// The results in their visual groups: entities under their type's label,
// groups in the order of their best member, then every command under
// "Suggested commands".
export function groupResults(results) {
  const groups = [];
  const byLabel = new Map();
  const commands = [];
  for (const r of results) {
    if (r.kind !== "entity") {
      commands.push(r);
      continue;
    }
    const label = groupLabel(r.entity && r.entity.type);
    let g = byLabel.get(label);
    if (!g) {
      g = { label, results: [] };
      byLabel.set(label, g);
      groups.push(g);
    }
    g.results.push(r);
  }
  if (commands.length) groups.push({ label: COMMANDS_GROUP, results: commands });
  return groups;
}

// The entity hits of a server search answer: its groups' results, or a
// flat list.
export function serverEntities(answer) {
  let list = [];
  if (Array.isArray(answer)) list = answer;
  else if (answer && Array.isArray(answer.groups)) {
    for (const g of answer.groups) if (g && Array.isArray(g.results)) list = list.concat(g.results);
  } else if (answer && Array.isArray(answer.results)) list = answer.results;
  const out = [];
  for (let item of list) {
    if (item && typeof item === "object" && item.entity && typeof item.entity === "object") item = item.entity;
    if (item && item.id) out.push(item);
  }
  return out;
}

// The n entities with the lowest snapshot positions, in that order.
export function mostRecent(items, n) {
  const pos = (e) => (Number.isFinite(Number(e._storeIndex)) ? Number(e._storeIndex) : Infinity);
  const best = [];
  for (const e of items || []) {
    if (!e || !e.id) continue;
    const p = pos(e);
    if (best.length >= n && p >= pos(best[best.length - 1])) continue;
    let i = best.length;
    while (i > 0 && pos(best[i - 1]) > p) i--;
    best.splice(i, 0, e);
    if (best.length > n) best.pop();
  }
  return best;
}

// --- the palette ---

const KEY_CAP = (text) => el("kbd", { class: "cmdk-key" }, text);

export function createCommandPalette(opts = {}) {
  const store = opts.store || entityStore;
  const client = opts.api || api;
  const go = typeof opts.go === "function" ? opts.go : () => {};
  const shortcuts = opts.shortcuts || null;
  const doc = () => globalThis.document;

  let built = null;
  let isOpen = false;
  let remembered = null;
  let results = [];
  let visual = [];
  let active = 0;
  // The result the user moved the highlight to (its id): it keeps the
  // highlight while the list is built again, until the query changes.
  let chosen = null;
  let serverTimer = null;
  let serverAnswer = null; // {query, prepared}
  let askedSeq = 0;
  let unsubscribe = null;

  // The store's entities, normalised once per store change, in slices of
  // a few milliseconds so that a large store never holds the page: while
  // the slices run, the palette ranks what is prepared and draws again
  // when all is.
  const prep = { items: null, count: -1, list: [], next: 0, version: 0, timer: null };
  const resetPrepared = () => {
    prep.items = null;
    prep.count = -1;
  };
  const prepareSlice = (budgetMs) => {
    const items = prep.items;
    const end = performance.now() + budgetMs;
    let n = 0;
    while (prep.next < items.length) {
      const e = items[prep.next++];
      if (e && e.id) prep.list.push(prepareEntity(e));
      if (++n % 256 === 0 && performance.now() >= end) break;
    }
    prep.version++;
  };
  const preparedEntities = () => {
    const items = store.items || [];
    if (prep.items !== items || prep.count !== items.length) {
      prep.items = items;
      prep.count = items.length;
      prep.list = [];
      prep.next = 0;
      prep.version++;
    }
    if (prep.next < items.length && !prep.timer) {
      const step = () => {
        prep.timer = null;
        if (prep.items !== (store.items || [])) {
          preparedEntities();
          return;
        }
        prepareSlice(PREPARE_SLICE_MS);
        if (prep.next < prep.items.length) prep.timer = setTimeout(step, 0);
        else if (isOpen) render();
      };
      prep.timer = setTimeout(step, 0);
    }
    return prep.list;
  };

  // The last scan, reused while the query grows: only its candidates can
  // match a longer query.
  let lastScan = null;
  let lastScanVersion = -1;
  const localMatches = (entityQuery) => {
    const list = preparedEntities();
    let from = list;
    if (lastScan && lastScanVersion === prep.version && entityQuery.startsWith(lastScan.query) && prep.next >= prep.items.length) {
      from = lastScan.candidates;
    }
    if (lastScan && lastScanVersion === prep.version && lastScan.query === entityQuery) return lastScan;
    lastScan = scanEntities(from, entityQuery);
    lastScanVersion = prep.version;
    return lastScan;
  };

  // The most recent entities (lowest snapshot positions), found in one
  // pass instead of sorting the whole store.
  let recentCache = null;
  let recentItems = null;
  let recentCount = -1;
  const recentEntities = () => {
    if (!store.hasIndex()) return [];
    const items = store.items || [];
    if (!recentCache || recentItems !== items || recentCount !== items.length) {
      recentCache = mostRecent(items, RECENT_SUGGESTIONS).map((e) => prepareEntity(e));
      recentItems = items;
      recentCount = items.length;
    }
    return recentCache;
  };

  const actions = {
    open: (e) => go("#/entity/" + encodeURIComponent(e.id)),
    playEntity: opts.playEntity,
    favoriteEntity: opts.favoriteEntity,
    addToPlaylist: opts.addToPlaylist,
    addToListenLater: opts.addToListenLater,
  };

  const allCommands = () => {
    const list = shortcuts ? shortcuts.commandActions() : [];
    let more = [];
    try {
      more = typeof opts.getActions === "function" ? opts.getActions() || [] : [];
    } catch (err) {
      console.error("command failed", err);
    }
    return [...list, ...more.map((c) => ({ kind: "command", subtitle: "Navigation", ...c }))];
  };

  function build() {
    if (built) return built;
    const input = el("input", {
      type: "text",
      class: "cmdk-input",
      placeholder: "Search or run a command",
      "aria-label": "Command",
      autocomplete: "off",
      spellcheck: "false",
      role: "combobox",
      "aria-expanded": "true",
      "aria-controls": "cmdk-results",
      "aria-autocomplete": "list",
    });
    const closeButton = el(
      "button",
      // Its name holds the shown "Esc", so speech input can say what it sees.
      { type: "button", class: "cmdk-close", title: "Close", "aria-label": "Close command bar, Esc", onclick: () => close() },
      "Esc",
    );
    const list = el("div", { id: "cmdk-results", class: "cmdk-results", role: "listbox", "aria-label": "Results" });
    const foot = el("div", { class: "cmdk-foot", "aria-hidden": "true" }, [
      KEY_CAP("↑"),
      KEY_CAP("↓"),
      el("span", null, "to navigate"),
      KEY_CAP("↵"),
      el("span", null, "to select"),
    ]);
    const panel = el("div", { class: "cmdk-panel", role: "dialog", "aria-modal": "true", "aria-label": "Command bar" }, [
      el("div", { class: "cmdk-search" }, [el("span", { class: "cmdk-icon", "aria-hidden": "true" }, "⌕"), input, closeButton]),
      list,
      foot,
    ]);
    const overlay = el("div", { class: "cmdk-overlay" }, panel);
    overlay.onmousedown = (ev) => {
      if (ev.target === overlay) close();
    };
    input.oninput = () => {
      active = -1;
      chosen = null;
      render();
      scheduleServer();
    };
    input.onkeydown = onKey;
    built = { overlay, input, list };
    return built;
  }

  function onKey(ev) {
    const isToggle = shortcuts ? shortcuts.isEventFor("command.palette", ev) : (ev.ctrlKey || ev.metaKey) && String(ev.key).toLowerCase() === "k";
    if (isToggle || ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      close();
      return;
    }
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      if (!visual.length) return;
      const step = ev.key === "ArrowDown" ? 1 : -1;
      active = (active + step + visual.length) % visual.length;
      chosen = visual[active].id;
      paintActive(true);
      return;
    }
    if (ev.key === "Enter") {
      ev.preventDefault();
      const r = visual[active];
      if (r) runResult(r);
    }
  }

  function runResult(r) {
    close();
    try {
      const out = typeof r.run === "function" ? r.run() : r.kind === "entity" ? actions.open(r.entity) : undefined;
      if (out && typeof out.catch === "function") out.catch((err) => console.error("command failed", err));
    } catch (err) {
      console.error("command failed", err);
    }
  }

  function currentServer() {
    if (!serverAnswer || !built) return null;
    return serverAnswer.query === normalizeText(built.input.value) ? serverAnswer.prepared : null;
  }

  function scheduleServer() {
    if (serverTimer) clearTimeout(serverTimer);
    serverTimer = null;
    const { query, serverQuery } = parseQuery(built.input.value);
    if (query.length < SERVER_MIN_CHARS) {
      serverAnswer = null;
      return;
    }
    serverTimer = setTimeout(async () => {
      serverTimer = null;
      const mine = ++askedSeq;
      let answer;
      try {
        answer = await client.search(serverQuery, SERVER_LIMIT);
      } catch {
        return; // the local results stay
      }
      if (mine !== askedSeq || !isOpen || normalizeText(built.input.value) !== query) return;
      serverAnswer = { query, prepared: serverEntities(answer).map((e) => prepareEntity(store.get(e.id) || normalizeEntity(e))) };
      render();
    }, SERVER_DELAY_MS);
  }

  function rowFor(r, index) {
    const e = r.entity;
    const mode = e ? String(e.type || "").split(".")[0] : "";
    let lead;
    if (r.kind === "entity") {
      const holder = el("span", { class: "cmdk-thumb cmdk-thumb-icon", "aria-hidden": "true" }, modeIcon(mode));
      if (e && e.id && e.hasArt !== false) {
        const img = el("img", { class: "cmdk-thumb", src: artworkThumbURL(e.id, THUMB_PX), alt: "", loading: "lazy", decoding: "async" });
        img.onerror = () => img.replaceWith(holder);
        lead = img;
      } else lead = holder;
    } else {
      lead = el("span", { class: "cmdk-thumb cmdk-thumb-icon", "aria-hidden": "true" }, e ? modeIcon(mode) : "⌘");
    }
    const row = el(
      "div",
      {
        class: "cmdk-row",
        role: "option",
        id: "cmdk-row-" + index,
        "aria-selected": "false",
        "data-result-id": r.id,
        "data-kind": r.kind,
      },
      [
        lead,
        el("span", { class: "cmdk-text" }, [el("span", { class: "cmdk-title" }, r.title), r.subtitle ? el("span", { class: "cmdk-sub" }, r.subtitle) : null]),
        r.shortcut ? el("span", { class: "cmdk-shortcut" }, r.shortcut) : null,
      ],
    );
    row.onmousedown = (ev) => ev.preventDefault();
    row.onclick = () => runResult(r);
    row.onmousemove = () => {
      if (active !== index) {
        active = index;
        chosen = r.id;
        paintActive(false);
      }
    };
    return row;
  }

  function paintActive(scroll) {
    if (!built) return;
    const rows = built.list.querySelectorAll(".cmdk-row");
    rows.forEach((row, i) => {
      const on = i === active;
      row.classList.toggle("active", on);
      row.setAttribute("aria-selected", on ? "true" : "false");
      if (on && scroll && typeof row.scrollIntoView === "function") row.scrollIntoView({ block: "nearest" });
    });
    if (rows[active]) built.input.setAttribute("aria-activedescendant", rows[active].id);
    else built.input.removeAttribute("aria-activedescendant");
  }

  function render() {
    if (!built) return;
    const input = built.input.value;
    const hasQuery = !!normalizeText(input);
    const { entityQuery } = parseQuery(input);
    results = rankResults({
      input,
      commands: allCommands(),
      local: hasQuery ? localMatches(entityQuery) : null,
      recent: hasQuery ? [] : recentEntities(),
      server: hasQuery ? currentServer() : null,
      isFavorite: (id) => store.isFavorite(id, false),
      actions,
    });
    // The highlighted result stays highlighted when the list is built again
    // (a server answer, a catalogue change): Enter runs what the user sees.
    const kept = chosen || (active >= 0 && visual[active] ? visual[active].id : null);
    const groups = groupResults(results);
    visual = groups.flatMap((g) => g.results);
    const best = results[0];
    active = kept === null ? -1 : visual.findIndex((r) => r.id === kept);
    if (active < 0) active = best ? visual.indexOf(best) : 0;
    clear(built.list);
    if (!visual.length) {
      built.list.appendChild(
        el("div", { class: "cmdk-empty", role: "status" }, store.hasIndex() ? "No local matches" : "Local store is still loading"),
      );
      built.input.removeAttribute("aria-activedescendant");
      return;
    }
    let index = 0;
    for (const g of groups) {
      const head = el("div", { class: "cmdk-group-head", role: "presentation" }, g.label);
      const box = el("div", { class: "cmdk-group", role: "group", "aria-label": g.label }, [head]);
      for (const r of g.results) box.appendChild(rowFor(r, index++));
      built.list.appendChild(box);
    }
    paintActive(false);
  }

  function follow() {
    if (unsubscribe) return;
    unsubscribe = store.subscribe(({ reason } = {}) => {
      const r = String(reason || "");
      if (!/^(favorite|playlist|listen-later|progress)/.test(r)) {
        resetPrepared();
        lastScan = null;
        recentCache = null;
        if (r === "hydrate" || r === "cache") preparedEntities();
      }
      if (!isOpen) return;
      if (r === "hydrate" || r === "cache" || r.startsWith("favorite") || r.startsWith("playlist")) render();
    });
  }

  function open(seed) {
    const b = build();
    if (!isOpen) {
      remembered = doc().activeElement;
      doc().body.appendChild(b.overlay);
      doc().body.classList.add("cmdk-open");
      isOpen = true;
      follow();
      preparedEntities();
      try {
        const started = store.start();
        if (started && typeof started.catch === "function") started.catch(() => {});
      } catch {
        /* the palette answers from commands alone */
      }
    }
    b.input.value = seed === undefined || seed === null ? "" : String(seed);
    serverAnswer = null;
    active = -1;
    chosen = null;
    render();
    scheduleServer();
    const focus = () => {
      if (!isOpen) return;
      b.input.focus();
      if (typeof b.input.select === "function") b.input.select();
    };
    if (typeof globalThis.requestAnimationFrame === "function") globalThis.requestAnimationFrame(focus);
    else focus();
  }

  function close() {
    if (!isOpen) return;
    isOpen = false;
    if (serverTimer) clearTimeout(serverTimer);
    serverTimer = null;
    askedSeq++;
    built.overlay.remove();
    doc().body.classList.remove("cmdk-open");
    const back = remembered;
    remembered = null;
    if (back && back.isConnected && typeof back.focus === "function") back.focus();
  }

  function triggerButton() {
    const label = shortcuts ? shortcuts.labelFor("command.palette") : "";
    return el("button", { type: "button", class: "cmdk-trigger", title: "Command bar", "aria-label": "Open command bar", onclick: () => open("") }, [
      el("span", { "aria-hidden": "true" }, "⌕"),
      label ? el("kbd", { "aria-hidden": "true" }, label) : null,
    ]);
  }

  return {
    triggerButton,
    open,
    close,
    toggle: () => (isOpen ? close() : open("")),
    isOpen: () => isOpen,
  };
}
