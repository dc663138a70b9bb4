// The modal action menu of the controller layout: one list of buttons for
// every card, row and overflow menu, and for the shell's quick menu. It is
// ordinary DOM with real focus, so every kind of input uses it alike.

import { el } from "../ui/ui.js";

const doc = () => globalThis.document;

// Elements whose actions the menu offers.
export const CONTEXT_SCOPES = ".card, .track-row, .episode-row, .chapter-row, .issue-card, .filmography-row, [data-context-actions]";
// Overflow menus whose buttons become the menu's actions.
export const ACTION_DETAILS = "details.action-overflow, details.split-menu";
// Controls beside an overflow menu that the menu offers too.
export const SECONDARY_CONTROLS = ".heart, .watch-toggle, button[data-context-action]";

// The list inside an overflow menu (the views draw it as a menu panel).
const MENU_PANELS = ".action-menu, .menu-panel";

const pressed = (control) => control.getAttribute("aria-pressed") === "true";

const isDisabled = (control) => !!control.disabled || control.hasAttribute("disabled") || control.getAttribute("aria-disabled") === "true";

// The label an action for this control shows.
export function contextualControlLabel(control) {
  if (!control) return "";
  if (control.classList.contains("heart")) return pressed(control) ? "Remove from Favorites" : "Add to Favorites";
  if (control.classList.contains("watch-toggle")) return pressed(control) ? "Mark Unwatched" : "Mark Watched";
  const text = String(control.getAttribute("aria-label") || control.getAttribute("title") || control.textContent || "");
  return text.replace(/\s+/g, " ").trim();
}

// One action per distinct label, in order, each clicking its control;
// disabled and unlabelled controls are left out.
export function contextualActions(controls) {
  const seen = new Set();
  const out = [];
  for (const control of controls || []) {
    if (!control || isDisabled(control)) continue;
    const label = contextualControlLabel(control);
    if (!label || seen.has(label)) continue;
    seen.add(label);
    out.push({ label, key: "context:" + out.length, run: () => control.click() });
  }
  return out;
}

function accessibleLabel(node) {
  if (!node || typeof node.getAttribute !== "function") return "";
  return String(node.getAttribute("aria-label") || "").trim();
}

function attrTitle(node) {
  return node && typeof node.getAttribute === "function" ? String(node.getAttribute("data-context-title") || "").trim() : "";
}

// What the menu is about, without a leading "Open", "Play" or "Resume".
export function contextualMenuTitle(active, scope, details) {
  let title = attrTitle(details);
  if (!title && details && details.parentNode && typeof details.parentNode.closest === "function") {
    title = attrTitle(details.parentNode.closest("[data-context-title]"));
  }
  if (!title) title = attrTitle(scope);
  if (!title) title = accessibleLabel(scope);
  if (!title && active && typeof active.closest === "function") {
    const holder = active.closest(".entity-hero") || active.closest(".page");
    const heading = holder && holder.querySelector(".entity-title, .page-title, h1");
    if (heading) title = heading.textContent.replace(/\s+/g, " ").trim();
  }
  if (!title) title = accessibleLabel(active);
  title = title.replace(/^(open|play|resume)\s+/i, "").trim();
  return title || "Selected item";
}

let menuSeq = 0;

export class ControllerMenu {
  constructor({ input } = {}) {
    this.input = input || null;
    this.state = null;
    this.onAction = (ev) => {
      const detail = (ev && ev.detail) || {};
      if (!this.state || detail.action !== "back" || detail.phase === "release") return;
      this.close(true);
      consume(ev);
    };
    // A click on an overflow menu's summary opens this menu instead.
    this.onClick = (ev) => {
      const t = ev.target;
      const summary = t && typeof t.closest === "function" ? t.closest("summary") : null;
      if (!summary || !summary.parentNode || typeof summary.parentNode.matches !== "function") return;
      if (!summary.parentNode.matches(ACTION_DETAILS)) return;
      ev.preventDefault();
      summary.parentNode.open = false;
      this.openFor(summary);
    };
  }

  start() {
    if (this.input && typeof this.input.addEventListener === "function") this.input.addEventListener("controlleraction", this.onAction);
    const d = doc();
    if (d && typeof d.addEventListener === "function") d.addEventListener("click", this.onClick, true);
  }

  stop() {
    this.close(false);
    if (this.input && typeof this.input.removeEventListener === "function") this.input.removeEventListener("controlleraction", this.onAction);
    const d = doc();
    if (d && typeof d.removeEventListener === "function") d.removeEventListener("click", this.onClick, true);
  }

  isOpen() {
    return !!this.state;
  }

  // Shows the usable actions; false when there is none.
  open(title, actions, invoker) {
    const usable = (actions || []).filter((a) => a && a.label && typeof a.run === "function" && !a.disabled);
    if (!usable.length) return false;
    if (this.state) this.close(false);
    const d = doc();
    const opener = d.activeElement;
    const headingId = "controller-menu-title-" + ++menuSeq;
    const buttons = usable.map((a, n) =>
      el(
        "button",
        {
          type: "button",
          class: "controller-menu-action",
          "data-focus-item": "",
          "data-focus-key": a.key || "controller-action:" + n,
          onclick: () => {
            this.close(false);
            a.run();
          },
        },
        a.label,
      ),
    );
    const closeButton = el("button", { type: "button", class: "controller-menu-close", "aria-label": "Close actions", onclick: () => this.close(true) }, "×");
    const panel = el(
      "div",
      {
        class: "controller-menu-panel",
        role: "dialog",
        "aria-modal": "true",
        "aria-labelledby": headingId,
        "data-focus-container": "controller-menu",
        "data-focus-axis": "vertical",
      },
      [
        el("div", { class: "controller-menu-head" }, [el("h2", { class: "controller-menu-title", id: headingId }, title || "Actions"), closeButton]),
        el("div", { class: "controller-menu-list" }, buttons),
      ],
    );
    const overlay = el("div", { class: "controller-menu-overlay" }, panel);
    overlay.addEventListener("pointerdown", (ev) => {
      if (ev.target === overlay) {
        ev.preventDefault();
        this.close(true);
      }
    });
    overlay.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape" || ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey) return;
      ev.preventDefault();
      ev.stopPropagation();
      this.close(true);
    });
    this.state = { overlay, invoker: invoker || null, opener };
    d.body.appendChild(overlay);
    buttons[0].focus();
    return true;
  }

  close(restoreFocus) {
    const s = this.state;
    if (!s) return;
    this.state = null;
    s.overlay.remove();
    if (!restoreFocus) return;
    const back = s.invoker && s.invoker.isConnected ? s.invoker : s.opener;
    if (back && back.isConnected && typeof back.focus === "function") back.focus();
  }

  // The menu for an element: its overflow menu's buttons and the controls
  // beside them, or the controls of the card or row it sits in.
  openFor(element) {
    if (!element || typeof element.closest !== "function") return false;
    const scope = element.closest(CONTEXT_SCOPES);
    let details = element.closest(ACTION_DETAILS);
    if (!details && scope) details = scope.querySelector(ACTION_DETAILS);
    const title = "Actions · " + contextualMenuTitle(element, scope, details);
    if (details) {
      details.open = false;
      const menu = details.querySelector(MENU_PANELS);
      const own = menu ? [...menu.querySelectorAll("button")] : [];
      const beside = scope ? [...scope.querySelectorAll(SECONDARY_CONTROLS)].filter((c) => !details.contains(c)) : [];
      return this.open(title, contextualActions([...own, ...beside]), element);
    }
    if (!scope) return false;
    const controls = [...scope.querySelectorAll(SECONDARY_CONTROLS)].filter((c) => c !== element);
    return this.open(title, contextualActions(controls), element);
  }
}

function consume(ev) {
  if (typeof ev.preventDefault === "function") ev.preventDefault();
  if (typeof ev.stopImmediatePropagation === "function") ev.stopImmediatePropagation();
}
