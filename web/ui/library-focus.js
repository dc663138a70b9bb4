// Focus filters: the music facets, their buckets (fixed ranges, or counted
// from the server or from a grid's own items), selections that include or
// exclude a bucket, the client-side matcher, and the "Filters" bar that the
// music grids mount above themselves.

import { api } from "../data/api.js";
import { el } from "./ui.js";

export const DISCOVERY_FACETS = [
  { id: "genre", label: "Genre", facet: "genres", attr: "attrs.genres", kind: "list" },
  { id: "era", label: "Era", facet: "", attr: "attrs.year", kind: "decade" },
  { id: "label", label: "Label", facet: "labels", attr: "attrs.labels", kind: "list" },
  { id: "format", label: "Format", facet: "ext", attr: "attrs.ext", kind: "value" },
  { id: "key", label: "Key", facet: "", attr: "attrs.camelot", kind: "key" },
  { id: "bpm", label: "BPM", facet: "", attr: "attrs.bpm", kind: "range" },
  { id: "lufs", label: "LUFS", facet: "", attr: "attrs.loudness_lufs", kind: "range" },
];

const facetById = (id) => DISCOVERY_FACETS.find((f) => f.id === id) || null;

const ERA_BUCKETS = [2020, 2010, 2000, 1990, 1980, 1970, 1960, 1950].map((d) => ({
  label: `${d}s`,
  value: String(d),
  min: d,
  max: d + 9,
}));
const KEY_BUCKETS = ["A", "B"].flatMap((mode) =>
  Array.from({ length: 12 }, (_, i) => ({ label: `${i + 1}${mode}`, value: `${i + 1}${mode}` })),
);
const BPM_BUCKETS = [
  { label: "60-90", value: "60-90", min: 60, max: 90 },
  { label: "90-110", value: "90-110", min: 90, max: 110 },
  { label: "110-130", value: "110-130", min: 110, max: 130 },
  { label: "130-150", value: "130-150", min: 130, max: 150 },
  { label: "150+", value: "150+", min: 150 },
];
const LUFS_BUCKETS = [
  { label: "> -10", value: "> -10", min: -10 },
  { label: "-14 to -10", value: "-14 to -10", min: -14, max: -10 },
  { label: "-18 to -14", value: "-18 to -14", min: -18, max: -14 },
  { label: "-24 to -18", value: "-24 to -18", min: -24, max: -18 },
  { label: "< -24", value: "< -24", max: -24 },
];
const FIXED = { era: ERA_BUCKETS, key: KEY_BUCKETS, bpm: BPM_BUCKETS, lufs: LUFS_BUCKETS };
const copyBuckets = (list) => list.map((b) => ({ ...b }));

const BUCKET_LIMIT = 24;

const norm = (v) => String(v ?? "").trim().toLowerCase();
const asList = (v) => (Array.isArray(v) ? v : v === undefined || v === null || v === "" ? [] : [v]);
const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);

// The audio features of an entity: the attribute merged with the entity's
// own features members.
function featuresOf(entity) {
  const e = entity || {};
  const a = e.attrs || {};
  return {
    ...(isObject(a.audioFeatures) ? a.audioFeatures : {}),
    ...(isObject(e.features) ? e.features : {}),
    ...(isObject(e.audioFeatures) ? e.audioFeatures : {}),
  };
}

function inRange(value, min, max) {
  if (value === null || value === undefined || value === "") return false;
  const n = Number(value);
  if (!Number.isFinite(n)) return false;
  if (Number.isFinite(min) && n < min) return false;
  if (Number.isFinite(max) && n > max) return false;
  return true;
}

// The loudness values of an entity, from its attributes and its features.
function loudnessOf(entity) {
  const a = (entity && entity.attrs) || {};
  const f = featuresOf(entity);
  return [a.loudness_lufs, a.loudnessLUFS, a.loudnessLufs, f.loudness_lufs, f.loudnessLUFS, f.loudnessLufs];
}

const anyEquals = (values, want) => values.some((v) => norm(v) === norm(want));
const firstRange = (values, min, max) => values.some((v) => inRange(v, min, max));

function hits(entity, sel) {
  const a = (entity && entity.attrs) || {};
  switch (sel.facetId) {
    case "genre":
      return anyEquals([a.genres, a.genre, a.albumGenres, a.artistGenres].flatMap(asList), sel.value);
    case "label":
      return anyEquals([a.labels, a.label, a.recordLabels, a.recordLabel].flatMap(asList), sel.value);
    case "format":
      return anyEquals([a.ext, a.format, a.releaseFormat].flatMap(asList), sel.value);
    case "era":
      return firstRange([a.year, a.releaseYear, a.albumYear], sel.min, sel.max);
    case "key": {
      const f = featuresOf(entity);
      return anyEquals([f.camelot, f.key].flatMap(asList), sel.value);
    }
    case "bpm":
      return inRange(featuresOf(entity).bpm, sel.min, sel.max);
    case "lufs":
      return firstRange(loudnessOf(entity), sel.min, sel.max);
    default:
      return false;
  }
}

export function discoveryEntityMatchesSelections(entity, selections) {
  for (const sel of selections || []) {
    const hit = hits(entity, sel);
    if (sel.negated ? hit : !hit) return false;
  }
  return true;
}

export function discoverySelectionKey(facetId, bucket) {
  const b = bucket || {};
  const v = b.value !== undefined && b.value !== null && b.value !== "" ? b.value : b.label;
  return String(facetId) + "\u0000" + String(v ?? "");
}

// A bucket click: add it, then negate it, then remove it.
export function toggleDiscoverySelection(selections, facet, bucket) {
  const list = Array.isArray(selections) ? selections : [];
  const key = discoverySelectionKey(facet.id, bucket);
  const at = list.findIndex((s) => s.key === key);
  if (at < 0) {
    return [
      ...list,
      {
        key,
        facetId: facet.id,
        facetLabel: facet.label,
        label: bucket.label,
        value: bucket.value,
        min: bucket.min,
        max: bucket.max,
        negated: false,
      },
    ];
  }
  if (!list[at].negated) return list.map((s, i) => (i === at ? { ...s, negated: true } : s));
  return list.filter((_, i) => i !== at);
}

// How a bucket value reads: formats upper-cased, other values as stored.
export function discoveryFacetLabel(facet, value) {
  const id = typeof facet === "string" ? facet : facet && facet.id;
  const text = String(value ?? "").trim();
  return id === "format" || id === "ext" ? text.toUpperCase() : text;
}

// Every facet's buckets: the fixed ranges, and one server request each for
// genres, labels and formats (a failed one gives none).
export async function discoveryFacetBuckets(server = api) {
  const out = {};
  await Promise.all(
    DISCOVERY_FACETS.map(async (f) => {
      if (FIXED[f.id]) {
        out[f.id] = copyBuckets(FIXED[f.id]);
        return;
      }
      try {
        const answer = await server.agentFacets(f.facet, { mode: "music", limit: BUCKET_LIMIT });
        const buckets = Array.isArray(answer) ? answer : (answer && answer.buckets) || [];
        out[f.id] = buckets
          .filter((b) => b && String(b.value ?? "").trim() !== "")
          .map((b) => ({ label: discoveryFacetLabel(f, b.value), value: b.value, count: b.count }));
      } catch {
        out[f.id] = [];
      }
    }),
  );
  return out;
}

const FACETS_BY_TYPE = {
  "music.album": ["genre", "era", "label", "format"],
  "music.artist": ["genre"],
  "music.track": ["genre", "era", "format", "key", "bpm", "lufs"],
};
export const focusFacetsFor = (type) => (FACETS_BY_TYPE[type] || ["genre", "era"]).map(facetById);

function countValues(counts, values, labelOf) {
  for (const raw of values) {
    const v = String(raw ?? "").trim();
    if (!v) continue;
    const c = counts.get(v);
    if (c) c.count++;
    else counts.set(v, { label: labelOf(v), value: v, count: 1 });
  }
}

function countRanges(table, values, test) {
  const counts = table.map((b) => ({ ...b, count: 0 }));
  for (const v of values) {
    const b = counts.find((x) => test(v, x));
    if (b) b.count++;
  }
  return counts.filter((b) => b.count > 0);
}

const byCountThenLabel = (a, b) => b.count - a.count || a.label.localeCompare(b.label);

// The buckets of one facet counted over a grid's items.
export function countFacetBuckets(facet, items) {
  const list = items || [];
  const attrsOf = (e) => (e && e.attrs) || {};
  if (facet.id === "genre" || facet.id === "label") {
    const counts = new Map();
    const name = facet.id === "genre" ? "genres" : "labels";
    for (const e of list) countValues(counts, asList(attrsOf(e)[name]), (v) => v);
    return [...counts.values()].sort(byCountThenLabel).slice(0, BUCKET_LIMIT);
  }
  if (facet.id === "format") {
    const counts = new Map();
    for (const e of list) countValues(counts, asList(attrsOf(e).ext), (v) => v.toUpperCase());
    return [...counts.values()].sort(byCountThenLabel).slice(0, BUCKET_LIMIT);
  }
  if (facet.id === "era") {
    const counts = new Map();
    for (const e of list) {
      const y = Number(attrsOf(e).year);
      if (!Number.isFinite(y) || y < 1900) continue;
      const d = Math.floor(y / 10) * 10;
      const c = counts.get(d);
      if (c) c.count++;
      else counts.set(d, { label: `${d}s`, value: String(d), min: d, max: d + 9, count: 1 });
    }
    return [...counts.values()].sort((a, b) => b.min - a.min);
  }
  if (facet.id === "key") {
    const counts = new Map();
    for (const e of list) countValues(counts, asList(featuresOf(e).camelot), (v) => v.toUpperCase());
    return [...counts.values()].sort(byCountThenLabel).slice(0, BUCKET_LIMIT);
  }
  if (facet.id === "bpm") {
    const values = list.map((e) => Number(featuresOf(e).bpm)).filter((v) => Number.isFinite(v) && v > 0);
    return countRanges(BPM_BUCKETS, values, (v, b) => b.min <= v && (b.max === undefined || v < b.max));
  }
  if (facet.id === "lufs") {
    const values = [];
    for (const e of list) {
      const v = loudnessOf(e).find((x) => x !== undefined && x !== null && x !== "");
      if (Number.isFinite(Number(v)) && Number(v) !== 0) values.push(Number(v));
    }
    return countRanges(
      LUFS_BUCKETS,
      values,
      (v, b) => (b.min === undefined || v >= b.min) && (b.max === undefined || v < b.max),
    );
  }
  return [];
}

const chipText = (s) => `${s.negated ? "NOT " : ""}${s.facetLabel}: ${s.label}`;

// The "Filters" bar of a grid: a toggle, the selection chips and a panel of
// buckets counted over the grid's current items when it opens.
export function focusBar({ type, items, onChange } = {}) {
  const facets = focusFacetsFor(type);
  let source = Array.isArray(items) ? items : [];
  let selections = [];
  let open = false;
  let counted = null;

  const toggle = el(
    "button",
    { type: "button", class: "btn focus-toggle", "aria-expanded": "false" },
    "⌄ Filters",
  );
  const chips = el("div", { class: "focus-chips" });
  const panel = el("div", { class: "focus-panel", hidden: "" });
  const bar = el("div", { class: "focus-bar" }, [el("div", { class: "focus-head" }, [toggle, chips]), panel]);

  const changed = () => {
    drawChips();
    if (open) drawPanel();
    if (typeof onChange === "function") onChange(selections);
  };
  const choose = (facet, bucket) => {
    selections = toggleDiscoverySelection(selections, facet, bucket);
    changed();
  };

  function drawChips() {
    for (const c of [...chips.childNodes]) chips.removeChild(c);
    for (const s of selections) {
      const text = `${s.facetLabel}: ${s.label}`;
      const label = el(
        "button",
        {
          type: "button",
          class: "focus-chip-text",
          title: s.negated ? "Include again" : "Invert to NOT",
          onclick: () => {
            selections = selections.map((x) => (x.key === s.key ? { ...x, negated: !x.negated } : x));
            changed();
          },
        },
        chipText(s),
      );
      const remove = el(
        "button",
        {
          type: "button",
          class: "focus-chip-remove",
          title: "Remove filter",
          "aria-label": `Remove ${text}`,
          onclick: () => {
            selections = selections.filter((x) => x.key !== s.key);
            changed();
          },
        },
        "✕",
      );
      chips.appendChild(el("span", { class: "chip focus-chip" + (s.negated ? " inverted" : " active") }, [label, remove]));
    }
  }

  // What the panel shows, as text: a redraw that would show the same is
  // skipped, so store churn never swaps the buttons under a pointer.
  let drawn = "";
  function drawPanel() {
    const shows = counted
      ? JSON.stringify([
          facets.map((f) => (counted[f.id] || []).map((b) => [discoverySelectionKey(f.id, b), b.label, b.count])),
          selections.map((s) => [s.key, !!s.negated]),
        ])
      : "";
    if (shows && shows === drawn) return;
    drawn = shows;
    for (const c of [...panel.childNodes]) panel.removeChild(c);
    if (!counted) {
      panel.appendChild(el("div", { class: "muted" }, "Loading focus…"));
      return;
    }
    for (const facet of facets) {
      const buckets = counted[facet.id] || [];
      if (!buckets.length) continue;
      const buttons = buckets.map((b) => {
        const sel = selections.find((s) => s.key === discoverySelectionKey(facet.id, b));
        const cls = "chip focus-bucket" + (sel ? (sel.negated ? " inverted" : " active") : "");
        return el(
          "button",
          { type: "button", class: cls, "aria-pressed": sel ? "true" : "false", onclick: () => choose(facet, b) },
          `${b.label} (${b.count})`,
        );
      });
      panel.appendChild(
        el("div", { class: "focus-facet", role: "group", "aria-label": facet.label }, [
          el("div", { class: "focus-facet-label" }, facet.label),
          el("div", { class: "focus-buckets" }, buttons),
        ]),
      );
    }
  }

  function setOpen(next) {
    open = next;
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    toggle.classList.toggle("active", open);
    if (open) {
      panel.removeAttribute("hidden");
      counted = null;
      drawPanel();
      counted = {};
      for (const f of facets) counted[f.id] = countFacetBuckets(f, source);
      drawPanel();
    } else {
      panel.setAttribute("hidden", "");
    }
  }
  toggle.onclick = () => setOpen(!open);

  return {
    el: bar,
    hasActive: () => selections.length > 0,
    filter: (list) => (selections.length ? list.filter((e) => discoveryEntityMatchesSelections(e, selections)) : list),
    // The grid's unfiltered items changed (store updates).
    setItems(next) {
      source = Array.isArray(next) ? next : [];
      if (!open) return;
      counted = {};
      for (const f of facets) counted[f.id] = countFacetBuckets(f, source);
      drawPanel();
    },
    selections: () => selections,
  };
}
