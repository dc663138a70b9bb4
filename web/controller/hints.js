// The hint bar at the bottom of the page while a controller is in use: it
// names the buttons that apply to the focused element, in the words of the
// last input (pad or keys).

import { clear, el } from "../ui/ui.js";

// Each hint as [gamepad label, keyboard label]; the first word is the key.
export const HINT_LABELS = {
  move: ["D-pad Move", "Arrows Move"],
  accept: ["A Select", "Enter Select"],
  back: ["B Back", "Esc Back"],
  context: ["Y Actions", "M Actions"],
  tabs: ["LB/RB Tabs", "[/] Tabs"],
  adjust: ["D-pad Adjust", "Arrows Adjust"],
  play: ["A Play/Pause", "Space Play/Pause"],
  seek: ["D-pad Seek", "J/L Seek"],
  options: ["Y Options", "M Options"],
  exit: ["B Minimize", "Esc Minimize"],
};

const MODAL_PANELS = ".osk-panel, .controller-menu-panel, .action-menu, .menu-panel";
const CONTEXT_ITEMS = ".card, .track-row, .episode-row, [data-context-actions]";

const matchesSel = (node, sel) => !!node && node.nodeType === 1 && typeof node.matches === "function" && node.matches(sel);
const within = (node, sel) => !!node && node.nodeType === 1 && typeof node.closest === "function" && !!node.closest(sel);

function sectionTabsShown(d) {
  const tabs = d.getElementById("section-tabs");
  if (!tabs) return false;
  return [...tabs.querySelectorAll('[role="tab"]')].some((t) => !t.hidden && !t.disabled);
}

// The hint kinds for the focused element, by the first situation that fits.
export function hintKindsFor(active, d) {
  // The full-screen player is in the page only while it is open (the
  // visualizer's and the video stage's alike), with or without "open".
  const overlay = d.getElementById("viz-overlay");
  if (overlay) {
    return overlay.classList.contains("video-overlay") ? ["play", "seek", "options", "exit"] : ["move", "accept", "options", "exit"];
  }
  if (within(active, MODAL_PANELS)) return ["move", "accept", "back"];
  const tag = active && active.nodeType === 1 ? String(active.tagName).toLowerCase() : "";
  const type = tag === "input" ? String(active.getAttribute("type") || "text").toLowerCase() : "";
  if (tag === "input" && (type === "range" || type === "number")) return ["adjust", "accept", "back"];
  if (tag === "input" || tag === "textarea" || tag === "select") return ["accept", "back"];
  const kinds = ["move", "accept"];
  if (matchesSel(active, CONTEXT_ITEMS)) kinds.push("context");
  if (sectionTabsShown(d)) kinds.push("tabs");
  kinds.push("back");
  return kinds;
}

// A hint's key cap and its text.
export function hintParts(kind, source) {
  const label = HINT_LABELS[kind][source === "gamepad" ? 0 : 1];
  const space = label.indexOf(" ");
  return { key: label.slice(0, space), text: label.slice(space + 1) };
}

export class HintBar {
  constructor({ root, input, onMenu } = {}) {
    this.root = root || null;
    this.input = input || null;
    this.onMenu = typeof onMenu === "function" ? onMenu : () => {};
    this.observer = null;
    this.row = null;
    this.redraw = () => this.render();
    // A pad connected or gone shows or hides the bar; other status news
    // (every action) leave it to the focus and source redraws.
    this.onStatus = () => {
      if (this.inUse() !== !!this.row) this.render();
    };
  }

  start() {
    const root = this.root;
    if (!root) return;
    root.setAttribute("role", "region");
    root.setAttribute("aria-label", "Controller shortcuts");
    const d = globalThis.document;
    d.addEventListener("focusin", this.redraw);
    d.addEventListener("focusout", this.redraw);
    if (this.input && typeof this.input.addEventListener === "function") {
      this.input.addEventListener("inputsourcechange", this.redraw);
      this.input.addEventListener("controllerstatuschange", this.onStatus);
    }
    const tabs = d.getElementById("section-tabs");
    if (tabs && typeof globalThis.MutationObserver === "function") {
      this.observer = new globalThis.MutationObserver(this.redraw);
      this.observer.observe(tabs, { childList: true });
    }
    this.render();
  }

  stop() {
    const d = globalThis.document;
    d.removeEventListener("focusin", this.redraw);
    d.removeEventListener("focusout", this.redraw);
    if (this.input && typeof this.input.removeEventListener === "function") {
      this.input.removeEventListener("inputsourcechange", this.redraw);
      this.input.removeEventListener("controllerstatuschange", this.onStatus);
    }
    if (this.observer) this.observer.disconnect();
    this.observer = null;
  }

  source() {
    return (this.input && this.input.lastSource) || "pointer";
  }

  // Whether a controller is in use: the last input came from a pad, or a
  // pad is connected. Keyboard and pointer users alone have no bar.
  inUse() {
    if (this.source() === "gamepad") return true;
    const status = this.input && typeof this.input.status === "function" ? this.input.status() : null;
    return !!(status && Array.isArray(status.gamepads) && status.gamepads.length);
  }

  // Redraws the hints, or empties the bar (and so its row) while no
  // controller is in use; the Menu chip stays the same element, so a focus
  // on it survives the redraw its own focus causes.
  render() {
    const root = this.root;
    if (!root) return;
    if (!this.inUse()) {
      if (this.row) clear(root);
      this.row = null;
      return;
    }
    const d = globalThis.document;
    if (!this.row || this.row.parentNode !== root) {
      clear(root);
      this.menu = el(
        "button",
        { type: "button", class: "controller-hint menu-hint", "aria-label": "Toggle navigation menu", onclick: () => this.onMenu() },
        [el("span", { class: "hint-key", "aria-hidden": "true" }, "☰"), el("span", { class: "hint-text", "aria-hidden": "true" }, "Menu")],
      );
      this.list = el("span", { class: "controller-hints-list" });
      this.row = el("div", { class: "controller-hints-row" }, [this.menu, this.list]);
      root.appendChild(this.row);
    }
    const source = this.source();
    clear(this.list);
    for (const kind of hintKindsFor(d.activeElement, d)) {
      const { key, text } = hintParts(kind, source);
      this.list.appendChild(el("span", { class: "controller-hint hint-" + kind }, [el("span", { class: "hint-key" }, key), " ", el("span", { class: "hint-text" }, text)]));
    }
  }
}
