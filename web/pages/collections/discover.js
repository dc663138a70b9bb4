// The Discover page: a facet query builder (buckets of the music facets
// that include or exclude, the structured query they make shown as JSON,
// the semantic search it runs, a smart collection saved from it) and the
// free-text "Rovuv Izaz" track search with its intents and a station
// started from its answer.

import { api as defaultApi } from "../../data/api.js";
import { entityStore } from "../../data/store.js";
import { agentResultEntities, withStorePictureFlags } from "../../ui/agent-results.js";
import { requestText } from "../../ui/prompt.js";
import { notifyTrackRowsChanged, trackFromEntity } from "../../ui/trackrow.js";
import { clear, el, emptyState, errorState, flag, loading, toast } from "../../ui/ui.js";
import { collectionItemSections, trackRowsSection } from "./collections.js";
import {
  DISCOVERY_FACETS,
  discoveryEntityMatchesSelections,
  discoveryFacetBuckets,
  discoverySelectionKey,
  toggleDiscoverySelection,
} from "../../ui/library-focus.js";

let deps = { api: defaultApi, store: entityStore, notify: toast, requestText };

// Replaces the server, store, toast and name prompt the page uses (tests
// and other hosts); answers a function that restores the previous ones.
export function configureDiscover(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

const facetById = (id) => DISCOVERY_FACETS.find((f) => f.id === id) || null;

// Facets that only tracks carry: any of them makes the query one of tracks.
const TRACK_FACETS = new Set(["format", "key", "bpm", "lufs"]);

const RESULT_LIMIT = 80;

// The query clauses of one selection: bounds for the ranges (none when
// excluded, since a range cannot be negated clause by clause), otherwise
// one comparison with the bucket's value.
function selectionClauses(sel) {
  const facet = facetById(sel.facetId);
  if (!facet) return [];
  if (facet.kind === "decade" || facet.kind === "range") {
    if (sel.negated) return [];
    const out = [];
    if (Number.isFinite(sel.min)) out.push({ attr: facet.attr, op: "gte", value: sel.min });
    if (Number.isFinite(sel.max)) out.push({ attr: facet.attr, op: "lte", value: sel.max });
    return out;
  }
  const op = sel.negated ? "ne" : facet.kind === "list" ? "contains" : "eq";
  return [{ attr: facet.attr, op, value: sel.value }];
}

// The structured query of the selections.
export function discoveryQuery(selections) {
  const list = Array.isArray(selections) ? selections : [];
  const query = {};
  if (list.some((s) => TRACK_FACETS.has(s.facetId))) query.entityType = "music.track";
  query.modeId = "music";
  const where = list.flatMap(selectionClauses);
  if (where.length) query.where = where;
  query.orderBy = "known_for";
  query.limit = RESULT_LIMIT;
  return query;
}

const attrOf = (id) => facetById(id).attr;
// Filters the semantic search cannot apply: the audio analysis values
// always, and list attributes that tracks do not carry themselves.
const ANALYSIS_ATTRS = new Set(["key", "bpm", "lufs"].map(attrOf));
const ALBUM_LIST_ATTRS = new Set(["genre", "label"].map(attrOf));

// The body of the semantic search a query runs.
export function discoverySemanticRequest(query) {
  const tracks = query.entityType === "music.track";
  const filters = (query.where || []).filter(
    (c) => !ANALYSIS_ATTRS.has(c.attr) && !(tracks && ALBUM_LIST_ATTRS.has(c.attr)),
  );
  return { mode: "music", type: query.entityType, filters, k: RESULT_LIMIT, intent: "known_for" };
}

// The name a smart collection of the selections is offered under.
export function smartCollectionName(selections) {
  const labels = (selections || []).map((s) => (s.negated ? "not " : "") + s.label);
  return "Discovery: " + (labels.length ? labels.join(", ") : "Music");
}

const chipText = (s) => `${s.negated ? "NOT " : ""}${s.facetLabel}: ${s.label}`;
const message = (err) => (err && err.message) || String(err ?? "");
const isTrack = (e) => e.type === "music.track";

const INTENTS = [
  ["Any", ""],
  ["Top", "known_for"],
  ["Late", "romantic_evening"],
  ["Focus", "focus"],
  ["Energy", "energetic"],
];

function panelHead(title, actions) {
  return el("div", { class: "discovery-panel-head" }, [
    el("h2", { class: "section-title" }, title),
    el("div", { class: "discovery-actions" }, actions),
  ]);
}

// The Focus Browse panel.
function focusBrowse(ctx) {
  let selections = [];
  let buckets = null;
  let seq = 0;
  let tracks = [];

  const play = el("button", { type: "button", class: "btn primary", disabled: "" }, "Play Results");
  const save = el("button", { type: "button", class: "btn" }, "Save Smart Collection");
  const chips = el("div", { class: "discovery-chips", "aria-label": "Focus" });
  const facets = el("div", { class: "discovery-facets" }, loading("Loading facets"));
  const json = el("pre", { class: "discovery-query-json" });
  const query = el("details", { class: "discovery-query" }, [el("summary", {}, "Structured Query"), json]);
  const results = el("div", { class: "discovery-results" });
  const panel = el("section", { class: "discovery-panel discovery-focus" }, [
    panelHead("Focus Browse", [play, save]),
    chips,
    facets,
    query,
    results,
  ]);

  const choose = (facet, bucket) => {
    selections = toggleDiscoverySelection(selections, facet, bucket);
    changed();
  };

  function drawChips() {
    clear(chips);
    if (!selections.length) {
      chips.appendChild(el("span", { class: "muted" }, "No focus selected"));
      return;
    }
    for (const s of selections) {
      chips.appendChild(
        el(
          "button",
          {
            type: "button",
            class: "chip discovery-chip" + (s.negated ? " inverted" : " active"),
            title: s.negated ? "Remove filter" : "Invert to NOT",
            onclick: () => choose(facetById(s.facetId), s),
          },
          chipText(s),
        ),
      );
    }
  }

  function drawFacets() {
    if (!buckets) return;
    clear(facets);
    for (const facet of DISCOVERY_FACETS) {
      const list = buckets[facet.id] || [];
      if (!list.length) continue;
      const buttons = list.map((b) => {
        const sel = selections.find((s) => s.key === discoverySelectionKey(facet.id, b));
        return el(
          "button",
          {
            type: "button",
            class: "chip discovery-bucket" + (sel ? (sel.negated ? " inverted" : " active") : ""),
            "aria-pressed": sel ? "true" : "false",
            onclick: () => choose(facet, b),
          },
          [b.label, Number.isFinite(b.count) ? el("span", { class: "bucket-count" }, String(b.count)) : null],
        );
      });
      facets.appendChild(
        el("div", { class: "discovery-facet", role: "group", "aria-label": facet.label, "data-facet": facet.id }, [
          el("div", { class: "discovery-facet-label" }, facet.label),
          el("div", { class: "discovery-buckets" }, buttons),
        ]),
      );
    }
  }

  async function runResults() {
    const mine = ++seq;
    const shown = selections;
    tracks = [];
    flag(play, "disabled", true);
    clear(results);
    results.appendChild(loading("Searching"));
    let entities;
    try {
      const answer = await deps.api.agentSemantic(discoverySemanticRequest(discoveryQuery(shown)));
      const matching = agentResultEntities(answer).filter((e) => discoveryEntityMatchesSelections(e, shown));
      entities = await withStorePictureFlags(matching, deps.store);
    } catch (err) {
      if (mine !== seq || !panel.isConnected) return;
      clear(results);
      results.appendChild(errorState(err));
      return;
    }
    if (mine !== seq || !panel.isConnected) return;
    clear(results);
    if (!entities.length) {
      results.appendChild(emptyState("No matches", "Try a broader focus.", "⌕"));
      return;
    }
    for (const section of collectionItemSections(entities, ctx)) results.appendChild(section);
    notifyTrackRowsChanged();
    tracks = entities.filter(isTrack).map((e) => trackFromEntity(e));
    flag(play, "disabled", !tracks.length);
  }

  function changed() {
    drawChips();
    drawFacets();
    json.textContent = JSON.stringify(discoveryQuery(selections), null, 2);
    runResults();
  }

  play.onclick = () => {
    if (tracks.length) ctx.playQueue(tracks, 0, { source: "discovery_focus" });
  };

  save.onclick = async () => {
    const query = discoveryQuery(selections);
    const name = await deps.requestText({
      title: "Save smart collection",
      label: "Collection name",
      confirmLabel: "Save",
      value: smartCollectionName(selections),
    });
    if (!name) return;
    let made;
    try {
      const answer = await deps.api.createPlaylist({ name, type: "smart", mediaScope: "music", query });
      made = answer && answer.collection && answer.collection.id !== undefined ? answer.collection : answer;
      if (!made || made.id === undefined || made.id === null) throw new Error("the server named no collection");
    } catch (err) {
      deps.notify("Couldn't save smart collection: " + message(err));
      return;
    }
    deps.store.rememberPlaylists([made], { silent: true });
    if (typeof ctx.rememberNewPlaylist === "function") ctx.rememberNewPlaylist(made);
    deps.notify("Saved smart collection");
    ctx.go("#/playlists/" + encodeURIComponent(made.id));
  };

  changed();
  discoveryFacetBuckets(deps.api).then((found) => {
    buckets = found;
    drawFacets();
  });
  return panel;
}

// The Rovuv Izaz panel: a free-text track search.
function sonicSearch(ctx) {
  let intent = "";
  let seq = 0;
  let tracks = [];

  const play = el("button", { type: "button", class: "btn", disabled: "" }, "Play Results");
  const station = el("button", { type: "button", class: "btn primary", disabled: "" }, "Start Station");
  const input = el("input", {
    type: "search",
    class: "discovery-search-input",
    placeholder: "late-night jazz, bright 120 BPM synths, quiet Sunday records",
    "aria-label": "Rovuv Izaz",
    autocomplete: "off",
  });
  const search = el("button", { type: "button", class: "btn" }, "Search");
  const intentButtons = INTENTS.map(([label, value]) =>
    el(
      "button",
      {
        type: "button",
        class: "chip discovery-intent" + (value === intent ? " active" : ""),
        "aria-pressed": value === intent ? "true" : "false",
        onclick: () => {
          intent = value;
          for (const [i, b] of intentButtons.entries()) {
            const on = INTENTS[i][1] === intent;
            b.classList.toggle("active", on);
            b.setAttribute("aria-pressed", on ? "true" : "false");
          }
        },
      },
      label,
    ),
  );
  const status = el("div", { class: "discovery-status muted", role: "status", "aria-live": "polite" });
  const results = el("div", { class: "discovery-results" });
  const panel = el("section", { class: "discovery-panel discovery-sonic" }, [
    panelHead("Rovuv Izaz", [play, station]),
    el("div", { class: "discovery-search" }, [input, search]),
    el("div", { class: "discovery-intents", role: "group", "aria-label": "Intent" }, intentButtons),
    status,
    results,
  ]);

  const setTracks = (list) => {
    tracks = list;
    flag(play, "disabled", !list.length);
    flag(station, "disabled", !list.length);
  };

  async function run() {
    const text = input.value.trim();
    if (!text) return;
    const mine = ++seq;
    setTracks([]);
    status.textContent = "Searching...";
    clear(results);
    results.appendChild(loading("Searching"));
    const body = { text, mode: "music", type: "music.track", k: RESULT_LIMIT };
    if (intent) body.intent = intent;
    let answer;
    let found;
    try {
      answer = await deps.api.agentSemantic(body);
      found = await withStorePictureFlags(agentResultEntities(answer).filter(isTrack), deps.store);
    } catch (err) {
      if (mine !== seq || !panel.isConnected) return;
      status.textContent = "";
      clear(results);
      results.appendChild(errorState(err));
      return;
    }
    if (mine !== seq || !panel.isConnected) return;
    const basis = answer && answer.basis ? String(answer.basis) : "";
    status.textContent = found.length ? (basis ? basis + " · " : "") + `${found.length} tracks` : "No matches";
    clear(results);
    if (!found.length) {
      results.appendChild(emptyState("No matches", "Try a different phrase.", "⌕"));
      return;
    }
    const section = trackRowsSection("Rovuv Izaz", found, ctx, { columns: true, hideTitle: true });
    section.insertBefore(el("h2", { class: "section-title" }, "Rovuv Izaz"), section.firstChild);
    results.appendChild(section);
    notifyTrackRowsChanged();
    setTracks(found.map((e) => trackFromEntity(e)));
  }

  search.onclick = run;
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      run();
    }
  });
  play.onclick = () => {
    if (tracks.length) ctx.playQueue(tracks, 0, { source: "sonic_sage" });
  };
  station.onclick = () => {
    if (tracks.length) ctx.startRadio(tracks, 0);
  };
  return panel;
}

export function renderDiscover(mount, ctx) {
  // The page keeps the user's focus and answers: store changes never
  // rebuild it.
  ctx.setRouteUpdater(() => true);
  mount.appendChild(
    el("div", { class: "page-head discovery-page-head" }, [
      el("h1", { class: "page-title" }, "Discover"),
      el("p", { class: "page-subtitle muted" }, "Focus browse, semantic search, and query transparency"),
    ]),
  );
  mount.appendChild(el("div", { class: "discovery-page" }, [focusBrowse(ctx), sonicSearch(ctx)]));
}
