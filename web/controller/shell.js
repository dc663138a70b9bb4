// Routes the controller actions that are not movement to the app shell:
// section tabs, search, quick menu, context menu, paging, scrolling, back.

import { isEditableTarget } from "./input.js";

const TAB_SELECTOR = "#section-tabs [role=tab]";

// Escape key events the shell sends to close overlays; their Back action
// is never read again.
export const syntheticEscapes = new WeakSet();

// The next index when cycling through `length` entries; a missing current
// index starts before the first (forward) or at the first (backward).
export function cycleIndex(length, current, delta) {
  if (!length) return -1;
  const has = Number.isInteger(current) && current >= 0 && current < length;
  const start = has ? current : delta < 0 ? 0 : -1;
  return (((start + delta) % length) + length) % length;
}

// Whether Back should first leave the field the action came from or the
// focus is in.
export function shouldBlurBeforeBack(detail, active) {
  const original = detail && detail.originalEvent;
  return isEditableTarget(original && original.target) || isEditableTarget(active);
}

function sectionTabs() {
  return Array.from(globalThis.document.querySelectorAll(TAB_SELECTOR)).filter(
    (t) => !t.hidden && !t.disabled && t.getAttribute("aria-disabled") !== "true" && (typeof t.getClientRects !== "function" || t.getClientRects().length > 0),
  );
}

export class ControllerShell {
  constructor({ input, onBack, onSearch, onQuick, onContext, onPage, onScroll } = {}) {
    this.input = input || null;
    this.callbacks = { onBack, onSearch, onQuick, onContext, onPage, onScroll };
    this.onAction = (ev) => this.handle(ev);
  }

  start() {
    if (this.input) this.input.addEventListener("controlleraction", this.onAction);
  }

  stop() {
    if (this.input) this.input.removeEventListener("controlleraction", this.onAction);
  }

  call(name, ...args) {
    const fn = this.callbacks[name];
    if (typeof fn !== "function") return false;
    return fn(...args) !== false;
  }

  cycleTabs(delta) {
    const tabs = sectionTabs();
    if (tabs.length < 2) return false;
    const active = globalThis.document.activeElement;
    let current = tabs.indexOf(active);
    if (current < 0) current = tabs.findIndex((t) => t.getAttribute("aria-selected") === "true");
    const next = tabs[cycleIndex(tabs.length, current, delta)];
    next.click();
    return true;
  }

  handle(ev) {
    const detail = ev.detail || {};
    if (detail.phase === "release") return;
    let handled = false;
    switch (detail.action) {
      case "tab-prev":
        handled = this.cycleTabs(-1);
        break;
      case "tab-next":
        handled = this.cycleTabs(1);
        break;
      case "search":
        handled = this.call("onSearch", detail);
        break;
      case "quick":
        handled = this.call("onQuick", detail);
        break;
      case "context":
      case "secondary":
        handled = this.call("onContext", detail);
        break;
      case "page-prev":
        handled = this.call("onPage", -1, detail);
        break;
      case "page-next":
        handled = this.call("onPage", 1, detail);
        break;
      case "scroll":
        handled = this.call("onScroll", detail.value || { x: 0, y: 0 }, detail);
        break;
      case "back":
        if (syntheticEscapes.has(detail.originalEvent)) return;
        handled = this.call("onBack", detail);
        break;
      default:
        return;
    }
    if (handled) ev.preventDefault();
  }
}

// --- helpers for the shell's callbacks ---

const SCROLL_LISTS = ".transport-panel-list, .lyrics-panel-list, .cmdk-results, .search-results, .scan-panel-list, .controller-menu-list";
const OVERLAYS =
  ".shortcut-help-overlay, .cmdk-overlay, .scan-panel-overlay, .playlist-sort-menu, .transport-panel-overlay, .lyrics-panel-overlay, .lightbox, .controller-menu-overlay";
const CLOSE_CONTROLS = ".transport-panel-close, .lyrics-panel-close, .lightbox-close, .cmdk-close";

// What paging and stick scrolling move: nothing inside the on-screen
// keyboard, else the nearest scrolling list around the focus, else the page.
export function scrollTarget(d = globalThis.document) {
  const active = d.activeElement;
  const at = active && active !== d.body && typeof active.closest === "function" ? active : null;
  if (at && at.closest(".osk-panel, .osk-overlay")) return null;
  return (at && at.closest(SCROLL_LISTS)) || d.getElementById("content");
}

export function pageScroll(delta, d = globalThis.document) {
  const target = scrollTarget(d);
  if (!target) return false;
  target.scrollTop += delta * Math.max(180, 0.82 * target.clientHeight);
  return true;
}

export function stickScroll(vector, d = globalThis.document) {
  const x = (vector && vector.x) || 0;
  const y = (vector && vector.y) || 0;
  const active = d.activeElement;
  const shelf = active && typeof active.closest === "function" ? active.closest(".rail-scroller") : null;
  if (shelf && Math.abs(x) >= Math.abs(y)) {
    shelf.scrollLeft += 24 * x;
    return true;
  }
  const target = scrollTarget(d);
  if (!target) return false;
  target.scrollLeft += 16 * x;
  target.scrollTop += 24 * y;
  return true;
}

// Closes an open overflow menu and focuses its summary.
export function closeOpenActionMenu(d = globalThis.document) {
  const menu = d.querySelector("details[open] > .action-menu");
  if (!menu) return false;
  const details = menu.parentElement;
  details.open = false;
  const summary = details.querySelector(":scope > summary");
  if (summary) summary.focus();
  return true;
}

// Closes the last open overlay through its own Escape handling, else by
// its close control.
export function closeOpenOverlay(d = globalThis.document) {
  const open = Array.from(d.querySelectorAll(OVERLAYS)).filter((n) => n.isConnected && !n.hidden);
  const overlay = open[open.length - 1];
  if (!overlay) return false;
  const active = d.activeElement;
  const target = active && active !== d.body && overlay.contains(active) ? active : overlay;
  const KeyEv = globalThis.KeyboardEvent || globalThis.Event;
  const esc = new KeyEv("keydown", { key: "Escape", code: "Escape", bubbles: true, cancelable: true });
  syntheticEscapes.add(esc);
  target.dispatchEvent(esc);
  if (!overlay.isConnected || overlay.hidden) return true;
  const close =
    Array.from(overlay.querySelectorAll("button, [role=button]")).find((b) => /^Close/.test(b.getAttribute("aria-label") || b.textContent.trim())) ||
    overlay.querySelector(CLOSE_CONTROLS);
  if (close) close.click();
  return true;
}
