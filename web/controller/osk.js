// The on-screen keyboard: types into text fields with the D-pad and A (or
// the arrows and Enter, or a pointer). It is ordinary DOM with real focus:
// an overlay whose keys are buttons, drawn from three layouts.

import { clear, el } from "../ui/ui.js";

const doc = () => globalThis.document;

const chars = (text) => text.split(" ");

// The rows of each layout: characters, and the named keys shift,
// backspace, symbols, letters, clear, space, cancel and done.
export const LAYOUTS = {
  letters: [
    chars("q w e r t y u i o p"),
    chars("a s d f g h j k l"),
    ["shift", ...chars("z x c v b n m"), "backspace"],
    ["symbols", "clear", "space", "cancel", "done"],
  ],
  symbols: [
    chars("1 2 3 4 5 6 7 8 9 0"),
    [...chars("- / : ; ( ) $ &"), "@", '"'],
    ["letters", ...chars(". , ? ! ' # %"), "backspace"],
    ["clear", "space", "cancel", "done"],
  ],
  numbers: [chars("1 2 3"), chars("4 5 6"), chars("7 8 9"), ["-", "0", ".", "backspace"], ["clear", "cancel", "done"]],
};

const CAPTIONS = { backspace: "⌫", symbols: "123", letters: "ABC", clear: "Clear", space: "Space", cancel: "Cancel", done: "Done" };
const NAMES = { shift: "Shift", backspace: "Backspace", symbols: "Numbers and symbols", letters: "Letters", space: "Space" };
const WIDE_KEYS = new Set(["space", "clear", "cancel", "done"]);
const TEXT_TYPES = new Set(["text", "search", "password", "email", "url", "tel", "number"]);

// What a key shows: its caption, or its character (upper-cased with shift).
export function keyCaption(key, shift) {
  if (key === "shift") return shift ? "⇧ On" : "⇧";
  if (CAPTIONS[key]) return CAPTIONS[key];
  return shift ? key.toUpperCase() : key;
}

// The name a key's button carries: its accessible name, followed by its
// caption after a comma when that is a visible word the name lacks ("123",
// "ABC"), so that what is shown is part of what is read.
export function keyLabel(key) {
  const name = keyName(key);
  const caption = keyCaption(key, false);
  if (!/[a-z0-9]/i.test(caption) || name.toLowerCase().includes(caption.toLowerCase())) return name;
  return name + ", " + caption;
}

// A key's accessible name.
export function keyName(key) {
  return NAMES[key] || key.charAt(0).toUpperCase() + key.slice(1);
}

function inputType(element) {
  return String(element.getAttribute("type") || "text").toLowerCase();
}

// Text areas and text-like inputs that are neither disabled nor read-only.
export function supportsTextEntry(element) {
  if (!element || element.nodeType !== 1) return false;
  const tag = String(element.tagName || "").toLowerCase();
  if (tag !== "textarea" && tag !== "input") return false;
  if (element.disabled || element.hasAttribute("disabled")) return false;
  if (element.readOnly || element.hasAttribute("readonly")) return false;
  return tag === "textarea" || TEXT_TYPES.has(inputType(element));
}

// Sets the value the way typing does: through the element's own value
// setter (so frameworks that wrap it see the change), then an "input" event.
function setValue(target, value) {
  let proto = Object.getPrototypeOf(target);
  let setter = null;
  while (proto && !setter) {
    const d = Object.getOwnPropertyDescriptor(proto, "value");
    if (d && d.set) setter = d.set;
    proto = Object.getPrototypeOf(proto);
  }
  if (setter) setter.call(target, value);
  else target.value = value;
  target.dispatchEvent(new Event("input", { bubbles: true }));
}

// The selection as [start, end], or null when the field has none (number).
function selectionOf(target) {
  try {
    const start = target.selectionStart;
    const end = target.selectionEnd;
    if (typeof start !== "number" || typeof end !== "number") return null;
    return [Math.min(start, end), Math.max(start, end)];
  } catch {
    return null;
  }
}

function placeCaret(target, at) {
  try {
    if (typeof target.setSelectionRange === "function") target.setSelectionRange(at, at);
  } catch {
    /* fields without a selection range keep their caret */
  }
}

// Replaces the selection (or inserts at the caret, at the end without one)
// with text and puts the caret after it.
export function insertText(target, text) {
  const value = String(target.value ?? "");
  const sel = selectionOf(target) || [value.length, value.length];
  const start = Math.min(sel[0], value.length);
  const end = Math.min(sel[1], value.length);
  setValue(target, value.slice(0, start) + text + value.slice(end));
  placeCaret(target, start + text.length);
}

// Deletes the selection, else the one character (code point) before the caret.
export function deleteBackward(target) {
  const value = String(target.value ?? "");
  const sel = selectionOf(target) || [value.length, value.length];
  let start = Math.min(sel[0], value.length);
  const end = Math.min(sel[1], value.length);
  if (start === end) {
    if (start === 0) return;
    const before = Array.from(value.slice(0, start));
    before.pop();
    start = before.join("").length;
  }
  setValue(target, value.slice(0, start) + value.slice(end));
  placeCaret(target, start);
}

// The field's accessible label, else its placeholder, else "Text entry".
function fieldTitle(target) {
  const aria = String(target.getAttribute("aria-label") || "").trim();
  if (aria) return aria;
  const by = target.getAttribute("aria-labelledby");
  if (by) {
    const text = by
      .split(/\s+/)
      .map((id) => doc().getElementById(id))
      .filter(Boolean)
      .map((n) => n.textContent.trim())
      .join(" ")
      .trim();
    if (text) return text;
  }
  const labels = target.labels ? [...target.labels] : [];
  const fromLabel = labels.map((l) => l.textContent.trim()).join(" ").trim();
  if (fromLabel) return fromLabel;
  const placeholder = String(target.getAttribute("placeholder") || "").trim();
  return placeholder || "Text entry";
}

// The field's open state for assistive technology; only a combobox may
// carry aria-expanded, so other fields (text and search boxes) go without.
function markExpanded(target, open) {
  if (String(target.getAttribute("role") || "").toLowerCase() === "combobox") target.setAttribute("aria-expanded", open ? "true" : "false");
}

const modified = (ev) => ev.altKey || ev.ctrlKey || ev.metaKey;

let oskSeq = 0;

export class OnScreenKeyboard {
  constructor({ input } = {}) {
    this.input = input || null;
    this.state = null;
    this.focusRecord = { element: null, source: "pointer" };
    this.onAction = (ev) => this.handleAction(ev);
    // Remembers how each field was reached: a field entered while the
    // pointer was the last source keeps its typing with Enter too.
    this.onFocusIn = (ev) => {
      this.focusRecord = { element: ev.target, source: (this.input && this.input.lastSource) || "pointer" };
    };
  }

  start() {
    if (this.input && typeof this.input.addEventListener === "function") this.input.addEventListener("controlleraction", this.onAction);
    const d = doc();
    if (d && typeof d.addEventListener === "function") d.addEventListener("focusin", this.onFocusIn, true);
  }

  stop() {
    this.close(false);
    if (this.input && typeof this.input.removeEventListener === "function") this.input.removeEventListener("controlleraction", this.onAction);
    const d = doc();
    if (d && typeof d.removeEventListener === "function") d.removeEventListener("focusin", this.onFocusIn, true);
  }

  isOpen() {
    return !!this.state;
  }

  // Back while open cancels; a closed keyboard opens on "accept" in a text
  // field. Either way the action goes no further.
  handleAction(ev) {
    const detail = (ev && ev.detail) || {};
    if (detail.phase === "release") return;
    if (this.state) {
      if (detail.action !== "back") return;
      this.close(false);
      consume(ev);
      return;
    }
    if (detail.action !== "accept" || detail.phase !== "press") return;
    const original = detail.originalEvent;
    const fromKey = original && original.target && original.target.nodeType === 1 ? original.target : null;
    const target = fromKey || doc().activeElement;
    if (!supportsTextEntry(target)) return;
    if (detail.source === "keyboard" && this.focusRecord.element === target && this.focusRecord.source === "pointer") return;
    if (this.open(target)) consume(ev);
  }

  open(target) {
    if (!supportsTextEntry(target)) return false;
    if (this.state) this.close(false);
    const d = doc();
    const titleId = "osk-title-" + ++oskSeq;
    const layout = inputType(target) === "number" ? "numbers" : "letters";
    const preview = el("div", { class: "osk-preview", "aria-live": "polite" });
    const keys = el("div", { class: "osk-keys" });
    const panel = el(
      "div",
      {
        class: "osk-panel",
        role: "dialog",
        "aria-modal": "true",
        "aria-labelledby": titleId,
        "data-focus-container": "on-screen-keyboard",
        "data-focus-axis": "grid",
      },
      [el("h2", { class: "osk-title", id: titleId }, fieldTitle(target)), preview, keys],
    );
    const overlay = el("div", { class: "osk-overlay" }, panel);
    overlay.addEventListener("pointerdown", (ev) => {
      if (ev.target === overlay) {
        ev.preventDefault();
        this.close(false);
      }
    });
    overlay.addEventListener("keydown", (ev) => this.onKey(ev));
    // Text that comes without a key press of its own (an input method, a
    // paste, dictation) goes to the field at the keyboard's caret.
    overlay.addEventListener("beforeinput", (ev) => this.onTextInput(ev, ev.data));
    overlay.addEventListener("paste", (ev) => this.onTextInput(ev, ev.clipboardData ? ev.clipboardData.getData("text") : ""));
    overlay.addEventListener("compositionstart", () => this.handOver());
    this.state = { target, original: String(target.value ?? ""), shift: false, layout, overlay, preview, keys };
    target.addEventListener("input", (this.state.onInput = () => this.drawPreview()));
    this.draw();
    d.body.appendChild(overlay);
    markExpanded(target, true);
    const first = keys.querySelector(".osk-key");
    if (first) first.focus();
    target.dispatchEvent(new CustomEvent("orvane:oskopen", { bubbles: true }));
    return true;
  }

  // Cancel puts the remembered text back; commit tells the field "change".
  close(commit) {
    const s = this.state;
    if (!s) return;
    this.state = null;
    const { target } = s;
    target.removeEventListener("input", s.onInput);
    if (commit) target.dispatchEvent(new Event("change", { bubbles: true }));
    else if (String(target.value ?? "") !== s.original) setValue(target, s.original);
    s.overlay.remove();
    markExpanded(target, false);
    if (target.isConnected && typeof target.focus === "function") target.focus({ preventScroll: true });
    target.dispatchEvent(new CustomEvent("orvane:oskclose", { bubbles: true, detail: { committed: !!commit } }));
  }

  drawPreview() {
    const s = this.state;
    if (!s) return;
    const value = String(s.target.value ?? "");
    const password = inputType(s.target) === "password";
    s.preview.classList.toggle("placeholder", !value);
    s.preview.textContent = !value ? "Type with the D-pad and A" : password ? "•".repeat(Array.from(value).length) : value;
  }

  draw() {
    const s = this.state;
    clear(s.keys);
    for (const row of LAYOUTS[s.layout]) {
      s.keys.appendChild(el("div", { class: "osk-row" }, row.map((key) => this.keyButton(key))));
    }
    this.drawPreview();
  }

  keyButton(key) {
    const s = this.state;
    const classes = ["osk-key", "osk-key-" + key];
    if (WIDE_KEYS.has(key)) classes.push("wide");
    if (key === "done") classes.push("primary");
    return el(
      "button",
      {
        type: "button",
        class: classes.join(" "),
        "aria-label": keyLabel(key),
        "aria-pressed": key === "shift" ? (s.shift ? "true" : "false") : null,
        "data-focus-item": "",
        "data-focus-key": "osk:" + key,
        "data-controller-repeat": key === "backspace" ? "" : null,
        onclick: () => this.press(key),
      },
      keyCaption(key, s.shift && s.layout === "letters"),
    );
  }

  // Redraws the keys and puts the focus on one of them.
  redrawFocusing(key) {
    const s = this.state;
    this.draw();
    const node = [...s.keys.querySelectorAll(".osk-key")].find((b) => b.getAttribute("data-focus-key") === "osk:" + key);
    if (node) node.focus();
  }

  press(key) {
    const s = this.state;
    if (!s) return;
    switch (key) {
      case "done":
        return this.close(true);
      case "cancel":
        return this.close(false);
      case "clear":
        return setValue(s.target, "");
      case "backspace":
        return deleteBackward(s.target);
      case "space":
        return insertText(s.target, " ");
      case "shift":
        s.shift = !s.shift;
        return this.redrawFocusing("shift");
      case "symbols":
      case "letters":
        s.layout = key;
        return this.redrawFocusing(key === "symbols" ? "letters" : "symbols");
      default: {
        const upper = s.shift && s.layout === "letters";
        insertText(s.target, upper ? key.toUpperCase() : key);
        if (s.shift) {
          s.shift = false;
          this.redrawFocusing(key);
        }
      }
    }
  }

  // Text input while the focus is in the overlay: inserted at the caret in
  // place of the browser's own insertion (which would edit the field at a
  // caret of its own); input it cannot stop goes to the field itself.
  onTextInput(ev, text) {
    if (!this.state || ev.defaultPrevented) return;
    if (!ev.cancelable) {
      this.handOver();
      return;
    }
    ev.preventDefault();
    ev.stopPropagation();
    if (typeof text === "string" && text) insertText(this.state.target, text);
  }

  // An input method composes in the field: the keyboard closes keeping
  // what was typed, and the field takes the focus with its caret at the end.
  handOver() {
    const s = this.state;
    if (!s) return;
    const end = String(s.target.value ?? "").length;
    this.close(true);
    placeCaret(s.target, end);
  }

  // Hardware keys while the focus is in the overlay; a key that is part of
  // an input method's composition is the method's.
  onKey(ev) {
    const s = this.state;
    if (!s || ev.defaultPrevented || modified(ev) || ev.isComposing) return;
    const onKeyButton = ev.target && typeof ev.target.closest === "function" && ev.target.closest(".osk-key");
    if (ev.key === "Escape") this.close(false);
    else if (ev.key === "Enter") {
      if (onKeyButton) return;
      this.close(true);
    } else if (ev.key === "Backspace") deleteBackward(s.target);
    else if (typeof ev.key === "string" && Array.from(ev.key).length === 1) insertText(s.target, ev.key);
    else return;
    ev.preventDefault();
    ev.stopPropagation();
  }
}

function consume(ev) {
  if (typeof ev.preventDefault === "function") ev.preventDefault();
  if (typeof ev.stopImmediatePropagation === "function") ev.stopImmediatePropagation();
}
