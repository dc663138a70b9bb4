// Quick search from the top bar: a panel with one field that lists what
// the server's search finds (or, when the server cannot answer, the local
// store's matches), grouped by kind. The command palette takes its place.

import { api } from "./api.js";
import { albumFocusHash, entityHash } from "./nav.js";
import { clear, el, entityDisplayName, humanKind } from "./ui.js";

const PANEL_ID = "quick-search";
const DEBOUNCE_MS = 180;

// Groups of {type, results} from the server's grouped answer or a flat list.
export function searchGroups(answer) {
  if (Array.isArray(answer)) {
    const byType = new Map();
    for (const e of answer) {
      if (!e || !e.id) continue;
      if (!byType.has(e.type)) byType.set(e.type, []);
      byType.get(e.type).push(e);
    }
    return [...byType].map(([type, results]) => ({ type, results }));
  }
  const groups = answer && Array.isArray(answer.groups) ? answer.groups : [];
  return groups
    .map((g) => ({ type: g.type, total: g.total, results: Array.isArray(g.results) ? g.results : [] }))
    .filter((g) => g.results.length);
}

// Where a result opens: a track on its album page, anything else its own.
export function resultHash(entity) {
  const a = (entity && entity.attrs) || {};
  if (entity && entity.type === "music.track" && a.albumId) return albumFocusHash(a.albumId, entity.id, undefined, false);
  return entityHash(entity && entity.id);
}

export function closeSearchPanel() {
  const old = globalThis.document.getElementById(PANEL_ID);
  if (old) old.remove();
}

export function openSearchPanel(ctx) {
  closeSearchPanel();
  const previous = globalThis.document.activeElement;
  const input = el("input", {
    type: "search",
    class: "search-input",
    placeholder: "Search your library",
    "aria-label": "Search",
    autocomplete: "off",
    spellcheck: "false",
  });
  const status = el("div", { class: "search-status", role: "status" });
  const results = el("div", { class: "search-results", role: "listbox", "aria-label": "Search results" });
  const panel = el("div", { class: "search-panel", role: "dialog", "aria-modal": "true", "aria-label": "Quick search" }, [
    input,
    status,
    results,
  ]);
  const backdrop = el("div", { id: PANEL_ID, class: "search-backdrop" }, panel);
  const close = () => {
    globalThis.removeEventListener("keydown", onKey, true);
    backdrop.remove();
    if (previous && typeof previous.focus === "function") previous.focus();
  };
  const onKey = (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      close();
    }
  };
  backdrop.onclick = (ev) => {
    if (ev.target === backdrop) close();
  };

  let timer = null;
  let asked = 0;
  const run = async () => {
    const q = input.value.trim();
    const mine = ++asked;
    clear(results);
    if (!q) {
      status.textContent = "";
      return;
    }
    status.textContent = "Searching…";
    let answer;
    try {
      answer = await api.search(q, 40);
    } catch (err) {
      if (mine !== asked) return;
      status.textContent = (err && err.message) || "Search failed";
      return;
    }
    if (mine !== asked || !backdrop.isConnected) return;
    const groups = searchGroups(answer);
    status.textContent = groups.length ? "" : "No matches";
    for (const g of groups) {
      results.appendChild(el("div", { class: "search-group-title" }, humanKind(g.type)));
      for (const e of g.results) {
        const a = e.attrs || {};
        const sub = [humanKind(e.type), a.artist, a.album].filter(Boolean).join(" · ");
        results.appendChild(
          el(
            "button",
            {
              type: "button",
              class: "search-result",
              role: "option",
              "data-entity-id": e.id,
              onclick: () => {
                close();
                ctx.go(resultHash(e));
              },
            },
            [el("span", { class: "search-result-title" }, entityDisplayName(e)), el("span", { class: "search-result-sub" }, sub)],
          ),
        );
      }
    }
  };
  input.oninput = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(run, DEBOUNCE_MS);
  };
  input.onkeydown = (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      if (timer) clearTimeout(timer);
      run();
    }
  };
  globalThis.addEventListener("keydown", onKey, true);
  globalThis.document.body.appendChild(backdrop);
  input.focus();
  return backdrop;
}
