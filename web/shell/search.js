// The search field of the top bar: it asks the server's full-text search
// after a short pause and lists the hits grouped by kind. Only the newest
// request's answer is shown.

import { api, artworkThumbURL } from "../data/api.js";
import { albumFocusHash, entityHash } from "../ui/nav.js";
import { clear, el, firstText, humanKind, mayAskArtwork } from "../ui/ui.js";

export const DEBOUNCE_MS = 220;
export const ROWS_PER_GROUP = 8;
export const THUMB_PX = 160;
export const SEARCH_LIMIT = 40;

const MODE_ICONS = { music: "🎵", movies: "🎬", tv: "📺", games: "🎮", comics: "📚" };
const modeIcon = (mode) => MODE_ICONS[mode] || "📁";

// The hits of a search answer as one list: the answer itself when it is a
// list, else its `results`, its `entities`, or the `results` or `items` of
// every group; a hit wrapping its entity in `entity` becomes that entity.
export function flattenSearchAnswer(answer) {
  let list = [];
  if (Array.isArray(answer)) list = answer;
  else if (answer && Array.isArray(answer.results)) list = answer.results;
  else if (answer && Array.isArray(answer.entities)) list = answer.entities;
  else if (answer && Array.isArray(answer.groups)) {
    for (const g of answer.groups) {
      const part = g && (Array.isArray(g.results) ? g.results : g.items);
      if (Array.isArray(part)) list = list.concat(part);
    }
  }
  const out = [];
  for (const item of list) {
    const e = item && typeof item === "object" && "entity" in item ? item.entity : item;
    if (e && typeof e === "object") out.push(e);
  }
  return out;
}

// The hits grouped by entity type ("unknown" without one), groups ordered
// by type name; each group has its mode, type, label and hits.
export function groupSearchHits(hits) {
  const byType = new Map();
  for (const e of hits || []) {
    const type = (e && e.type) || "unknown";
    if (!byType.has(type)) byType.set(type, []);
    byType.get(type).push(e);
  }
  return [...byType.keys()]
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((type) => ({ mode: type.split(".")[0], type, label: humanKind(type) + "s", results: byType.get(type) }));
}

export function hitTitle(e) {
  const a = (e && e.attrs) || {};
  return firstText(a.title, a.name, e && e.sortName, e && e.canonicalName) || "Untitled";
}

export function hitSubtitle(e) {
  const a = (e && e.attrs) || {};
  const year = a.year !== undefined && a.year !== null && Number(a.year) ? String(a.year) : "";
  return firstText(a.artist, year, a.platform, a.studio) || humanKind(e && e.type);
}

// Where a hit opens: a track with a known album on that album, focused on
// the track, playing and anchored at y; anything else its own page.
export function resultHash(entity, y) {
  const a = (entity && entity.attrs) || {};
  if (entity && entity.type === "music.track" && a.albumId) return albumFocusHash(a.albumId, entity.id, y, true);
  return entityHash(entity && entity.id);
}

export class Search {
  constructor(onNavigate, getModes) {
    this.onNavigate = typeof onNavigate === "function" ? onNavigate : () => {};
    this.getModes = typeof getModes === "function" ? getModes : () => [];
    this.timer = null;
    this.asked = 0;
    this.groups = null; // the last shown results
    this.query = "";
    this.active = -1;
    this.rows = [];

    this.input = el("input", {
      type: "search",
      class: "search-input",
      placeholder: "Search your library",
      "aria-label": "Search",
      autocomplete: "off",
      spellcheck: "false",
      "data-focus-key": "topbar-search-field",
    });
    this.status = el("div", { class: "search-status", role: "status" });
    this.list = el("div", { class: "search-results", role: "listbox", "aria-label": "Search results" });
    this.dropdown = el("div", { class: "search-dropdown", hidden: true }, [this.status, this.list]);
    this.el = el("div", { class: "search-widget" }, [this.input, this.dropdown]);

    this.input.oninput = () => this.onInput();
    this.input.onkeydown = (ev) => this.onKey(ev);
    this.input.onfocus = () => {
      if (this.groups && this.input.value.trim()) this.show();
    };
    this.onOutside = (ev) => {
      const t = ev.target;
      if (!this.el.isConnected || this.el.contains(t)) return;
      if (t && typeof t.closest === "function" && t.closest(".osk-overlay")) return;
      this.hide();
    };
    const d = globalThis.document;
    if (d && typeof d.addEventListener === "function") d.addEventListener("mousedown", this.onOutside, true);
    // A query belongs to the page it was typed on: another page starts with
    // an empty field, unless the field is still being typed in.
    if (typeof globalThis.addEventListener === "function") {
      globalThis.addEventListener("hashchange", () => {
        const active = d && d.activeElement;
        if (!(active && this.el.contains(active))) this.reset();
      });
    }
    // The focus moving on elsewhere (a Tab, the palette) closes it too.
    this.el.addEventListener("focusout", (ev) => {
      const to = ev.relatedTarget;
      if (!to || this.el.contains(to)) return;
      if (typeof to.closest === "function" && to.closest(".osk-overlay")) return;
      this.hide();
    });
  }

  focus({ controller } = {}) {
    if (controller) this.el.classList.add("controller-search-open");
    this.input.focus();
  }

  isControllerOpen() {
    return this.el.classList.contains("controller-search-open");
  }

  closeController() {
    this.el.classList.remove("controller-search-open");
    this.hide();
  }

  show() {
    this.dropdown.hidden = false;
    this.el.classList.add("open");
  }

  hide() {
    this.dropdown.hidden = true;
    this.el.classList.remove("open");
    this.setActive(-1);
  }

  // Empties the field and forgets its results; an answer on its way is
  // dropped.
  reset() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.asked++;
    this.input.value = "";
    this.groups = null;
    this.query = "";
    clear(this.list);
    this.status.textContent = "";
    this.hide();
  }

  onInput() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.input.value.trim()) {
      this.asked++; // an answer still on its way is dropped
      this.groups = null;
      clear(this.list);
      this.status.textContent = "";
      this.hide();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.run();
    }, DEBOUNCE_MS);
  }

  async run() {
    const query = this.input.value.trim();
    if (!query) return;
    const mine = ++this.asked;
    this.query = query;
    this.rows = [];
    this.active = -1;
    clear(this.list);
    this.status.textContent = "Searching...";
    this.show();
    let answer;
    try {
      answer = await api.search(query, SEARCH_LIMIT);
    } catch (err) {
      if (mine !== this.asked) return;
      this.groups = [];
      this.status.textContent = err && err.status === 404 ? "Search isn't available on this server." : "Search failed.";
      return;
    }
    if (mine !== this.asked) return;
    this.groups = groupSearchHits(flattenSearchAnswer(answer));
    this.draw();
  }

  draw() {
    clear(this.list);
    this.rows = [];
    this.active = -1;
    if (!this.groups.length) {
      this.status.textContent = 'No results for "' + this.query + '".';
      return;
    }
    this.status.textContent = "";
    const modes = this.getModes() || [];
    for (const g of this.groups) {
      const mode = modes.find((m) => m && m.id === g.mode);
      const modeName = (mode && mode.name) || humanKind(g.mode);
      this.list.appendChild(
        el("div", { class: "search-group-title", role: "presentation" }, [
          el("span", { class: "search-group-mode" }, modeName),
          " · ",
          el("span", { class: "search-group-label" }, g.label),
          " ",
          el("span", { class: "search-group-count" }, String(g.results.length)),
        ]),
      );
      for (const e of g.results.slice(0, ROWS_PER_GROUP)) {
        const row = this.row(e, g.mode);
        this.rows.push(row);
        this.list.appendChild(row);
      }
    }
  }

  row(e, mode) {
    const title = hitTitle(e);
    const subtitle = hitSubtitle(e);
    const icon = el("span", { class: "search-thumb search-thumb-icon", "aria-hidden": "true" }, modeIcon(mode));
    let thumb = icon;
    if (mayAskArtwork(e)) {
      thumb = el("img", { class: "search-thumb", src: artworkThumbURL(e.id, THUMB_PX), alt: "", loading: "lazy", decoding: "async" });
      thumb.onerror = () => thumb.replaceWith(icon);
    }
    const button = el(
      "button",
      {
        type: "button",
        class: "search-result",
        role: "option",
        "aria-selected": "false",
        tabindex: "-1",
        "data-focus-key": "search:" + (e && e.id),
        "data-entity-id": e && e.id,
      },
      // Named by its text: title, subtitle and kind joined by ", " (the
      // separators and the kind are read, not shown).
      [
        thumb,
        el("span", { class: "search-result-text" }, [
          el("span", { class: "search-result-title" }, title),
          el("span", { class: "visually-hidden" }, ", "),
          el("span", { class: "search-result-sub" }, subtitle),
          el("span", { class: "visually-hidden" }, ", " + humanKind(e && e.type)),
        ]),
      ],
    );
    button.onclick = () => {
      const box = typeof button.getBoundingClientRect === "function" ? button.getBoundingClientRect() : null;
      this.reset();
      this.onNavigate(resultHash(e, box ? box.top : undefined));
    };
    return button;
  }

  setActive(i) {
    this.active = i;
    this.rows.forEach((r, n) => {
      r.classList.toggle("active", n === i);
      r.setAttribute("aria-selected", n === i ? "true" : "false");
    });
    const row = this.rows[i];
    if (row && typeof row.scrollIntoView === "function") row.scrollIntoView({ block: "nearest" });
  }

  onKey(ev) {
    // Escape closes the list and leaves the field, which folds away, so that
    // the next keys ("?" and the rest) reach the page again.
    if (ev.key === "Escape") {
      ev.preventDefault();
      this.el.classList.remove("controller-search-open");
      this.hide();
      if (typeof this.input.blur === "function") this.input.blur();
      return;
    }
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      const n = this.rows.length;
      if (!n) return;
      ev.preventDefault();
      this.show();
      const step = ev.key === "ArrowDown" ? 1 : -1;
      this.setActive((this.active + step + n) % n);
      return;
    }
    if (ev.key === "Enter") {
      const row = this.rows[this.active];
      if (row) {
        ev.preventDefault();
        row.click();
      }
    }
  }
}
