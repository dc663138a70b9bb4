// The on-screen keyboard: its keys, shift and layouts, cancelling and
// committing, password previews, and which actions open and close it.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";

const { OnScreenKeyboard, supportsTextEntry, insertText, deleteBackward, keyLabel } = await import("../../../web/controller/osk.js");
const { el } = await import("../../../web/ui/ui.js");

let doc;
beforeEach(() => {
  doc = installFakeDocument();
});

// A field in the page that records the events it receives.
function field(attrs = {}, value = "") {
  const node = el("input", { type: "text", "aria-label": "Playlist name", ...attrs });
  node.value = value;
  node.events = [];
  for (const type of ["input", "change", "orvane:oskopen", "orvane:oskclose"]) {
    node.addEventListener(type, (ev) => node.events.push(type === "orvane:oskclose" ? type + ":" + ev.detail.committed : type));
  }
  doc.body.appendChild(node);
  return node;
}

const keyButton = (key) => doc.querySelector(".osk-overlay").querySelectorAll(".osk-key").find((b) => b.getAttribute("data-focus-key") === "osk:" + key);

function press(...keys) {
  for (const key of keys) {
    const b = keyButton(key);
    assert.ok(b, "key " + key + " is shown");
    b.click();
  }
}

const preview = () => doc.querySelector(".osk-preview");

// A stand-in for the controller input: actions are dispatched as it does.
class FakeInput extends EventTarget {
  constructor(source = "keyboard") {
    super();
    this.lastSource = source;
  }
  emit(action, extra = {}) {
    const ev = new CustomEvent("controlleraction", { cancelable: true, detail: { action, source: this.lastSource, phase: "press", value: 1, ...extra } });
    let reachedLater = false;
    const later = () => (reachedLater = true);
    this.addEventListener("controlleraction", later);
    this.dispatchEvent(ev);
    this.removeEventListener("controlleraction", later);
    return { handled: ev.defaultPrevented, reachedLater };
  }
}

describe("on-screen keyboard keys", () => {
  it("types what the keys say, with shift for one letter and the layouts switching", () => {
    const cases = [
      { keys: ["shift", "a", "b"], value: "Ab" },
      { keys: ["shift", "shift", "a"], value: "a" },
      { keys: ["d", "a", "space", "w", "n"], value: "da wn" },
      { keys: ["a", "b", "backspace"], value: "a" },
      { keys: ["symbols", "1", "@", "letters", "x"], value: "1@x" },
      { keys: ["symbols", "#", "letters", "shift", "q"], value: "#Q" },
      { start: "old", keys: ["clear", "n"], value: "n" },
    ];
    for (const c of cases) {
      doc = installFakeDocument();
      const input = field({}, c.start || "");
      const osk = new OnScreenKeyboard({});
      assert.equal(osk.open(input), true);
      press(...c.keys);
      assert.equal(input.value, c.value, c.keys.join(" "));
    }
  });

  it("keeps the focus on shift and on the key that switches back", () => {
    const input = field();
    const osk = new OnScreenKeyboard({});
    osk.open(input);
    assert.equal(doc.activeElement.getAttribute("data-focus-key"), "osk:q", "the first key takes the focus");
    press("shift");
    assert.equal(doc.activeElement.getAttribute("data-focus-key"), "osk:shift");
    assert.equal(keyButton("shift").getAttribute("aria-pressed"), "true");
    assert.equal(keyButton("shift").textContent, "⇧ On");
    assert.equal(keyButton("w").textContent, "W");
    press("w");
    assert.equal(doc.activeElement.getAttribute("data-focus-key"), "osk:w", "after a shifted letter the focus stays on it");
    assert.equal(keyButton("w").textContent, "w");
    press("symbols");
    assert.equal(doc.activeElement.getAttribute("data-focus-key"), "osk:letters");
    press("letters");
    assert.equal(doc.activeElement.getAttribute("data-focus-key"), "osk:symbols");
  });

  it("names each key, with a shown word the name lacks after a comma", () => {
    const cases = [
      ["q", "Q"],
      ["@", "@"],
      ["shift", "Shift"],
      ["backspace", "Backspace"],
      ["symbols", "Numbers and symbols, 123"],
      ["letters", "Letters, ABC"],
      ["space", "Space"],
      ["clear", "Clear"],
      ["cancel", "Cancel"],
      ["done", "Done"],
    ];
    for (const [key, want] of cases) assert.equal(keyLabel(key), want);
  });

  it("offers the number pad for number fields", () => {
    const input = field({ type: "number" }, "1");
    new OnScreenKeyboard({}).open(input);
    assert.equal(keyButton("q"), undefined);
    press("2", ".", "5", "-");
    assert.equal(input.value, "12.5-");
  });
});

describe("closing the on-screen keyboard", () => {
  it("cancel restores the earlier text with no change event; done commits with one", () => {
    for (const [close, value, events] of [
      ["cancel", "Mix", ["orvane:oskopen", "input", "input", "orvane:oskclose:false"]],
      ["done", "Mix!", ["orvane:oskopen", "input", "change", "orvane:oskclose:true"]],
    ]) {
      doc = installFakeDocument();
      const input = field({}, "Mix");
      const osk = new OnScreenKeyboard({});
      osk.open(input);
      press("symbols", "!", close);
      assert.equal(input.value, value, close);
      assert.deepEqual(input.events, events, close);
      assert.equal(osk.isOpen(), false);
      assert.equal(doc.querySelector(".osk-overlay"), null);
      assert.equal(doc.activeElement, input, "the field gets the focus back");
    }
  });

  it("marks a combobox open while the keyboard is up, and leaves plain fields unmarked", () => {
    const combo = field({ role: "combobox" });
    const plain = field();
    const osk = new OnScreenKeyboard({});
    osk.open(combo);
    assert.equal(combo.getAttribute("aria-expanded"), "true");
    osk.open(plain);
    assert.equal(combo.getAttribute("aria-expanded"), "false", "opening on another field closes the first");
    assert.equal(plain.hasAttribute("aria-expanded"), false);
    osk.close(true);
    assert.equal(plain.hasAttribute("aria-expanded"), false);
  });

  it("cancelling without a change fires no input event either", () => {
    const input = field({}, "same");
    const osk = new OnScreenKeyboard({});
    osk.open(input);
    osk.close(false);
    assert.deepEqual(input.events, ["orvane:oskopen", "orvane:oskclose:false"]);
  });
});

describe("on-screen keyboard preview", () => {
  it("shows the text, bullets for passwords, and a hint when empty", () => {
    const pw = field({ type: "password", "aria-label": "Password" });
    const osk = new OnScreenKeyboard({});
    osk.open(pw);
    assert.equal(preview().textContent, "Type with the D-pad and A");
    assert.ok(preview().classList.contains("placeholder"));
    press("s", "e", "c");
    assert.equal(pw.value, "sec");
    assert.equal(preview().textContent, "•••");
    assert.ok(!preview().classList.contains("placeholder"));
    osk.close(true);
    const text = field({}, "ab");
    osk.open(text);
    press("c");
    assert.equal(preview().textContent, "abc");
  });
});

describe("text editing helpers", () => {
  it("replaces the selection, deletes whole characters and keeps fields without a selection", () => {
    const withSelection = (value, start, end) => {
      const node = field({}, value);
      node.selectionStart = start;
      node.selectionEnd = end;
      node.setSelectionRange = (a, b) => {
        node.selectionStart = a;
        node.selectionEnd = b;
      };
      return node;
    };
    const a = withSelection("hello", 1, 4);
    insertText(a, "EY");
    assert.equal(a.value, "hEYo");
    assert.deepEqual([a.selectionStart, a.selectionEnd], [3, 3]);
    const b = withSelection("hello", 1, 4);
    deleteBackward(b);
    assert.equal(b.value, "ho");
    const c = withSelection("a😀b", 3, 3);
    deleteBackward(c);
    assert.equal(c.value, "ab", "an emoji goes in one press");
    const d = field({}, "x😀");
    deleteBackward(d);
    assert.equal(d.value, "x", "no selection: from the end");
    const e = withSelection("", 0, 0);
    deleteBackward(e);
    assert.deepEqual(e.events, [], "nothing to delete fires nothing");
  });

  it("knows which elements take text", () => {
    const cases = [
      [el("input", {}), true],
      [el("input", { type: "search" }), true],
      [el("input", { type: "password" }), true],
      [el("input", { type: "number" }), true],
      [el("textarea", {}), true],
      [el("input", { type: "checkbox" }), false],
      [el("input", { type: "range" }), false],
      [el("input", { type: "text", disabled: true }), false],
      [el("input", { type: "text", readonly: true }), false],
      [el("select", {}), false],
      [el("button", {}), false],
      [null, false],
    ];
    for (const [node, want] of cases) assert.equal(supportsTextEntry(node), want, node ? node.tagName + " " + node.getAttribute("type") : "null");
  });
});

describe("on-screen keyboard actions", () => {
  it("opens on accept in a text field and then cancels on back, consuming both", () => {
    const input = field({}, "x");
    const pad = new FakeInput("gamepad");
    const osk = new OnScreenKeyboard({ input: pad });
    osk.start();
    input.focus();
    assert.deepEqual(pad.emit("accept"), { handled: true, reachedLater: false });
    assert.equal(osk.isOpen(), true);
    assert.equal(doc.querySelector(".osk-panel").getAttribute("data-focus-container"), "on-screen-keyboard");
    assert.deepEqual(pad.emit("accept"), { handled: false, reachedLater: true }, "accept on a key is left to the focus manager");
    press("y");
    assert.deepEqual(pad.emit("back"), { handled: true, reachedLater: false });
    assert.equal(osk.isOpen(), false);
    assert.equal(input.value, "x");
    assert.deepEqual(pad.emit("back"), { handled: false, reachedLater: true }, "closed, back goes on");
  });

  it("opens only for fields reached without the pointer when Enter is the accept", () => {
    const cases = [
      // source when the field got focus, source of the accept, opens
      ["pointer", "keyboard", false],
      ["keyboard", "keyboard", true],
      ["pointer", "gamepad", true],
    ];
    for (const [reached, source, opens] of cases) {
      doc = installFakeDocument();
      const input = field();
      const pad = new FakeInput(reached);
      const osk = new OnScreenKeyboard({ input: pad });
      osk.start();
      input.focus();
      doc.dispatchEvent({ type: "focusin", target: input });
      pad.lastSource = source;
      pad.emit("accept", { originalEvent: source === "keyboard" ? { key: "Enter", target: input } : undefined });
      assert.equal(osk.isOpen(), opens, reached + " then " + source);
    }
  });

  it("ignores accept on other elements and release phases", () => {
    const button = el("button", { type: "button" }, "Play");
    doc.body.appendChild(button);
    const input = field();
    const pad = new FakeInput("gamepad");
    const osk = new OnScreenKeyboard({ input: pad });
    osk.start();
    button.focus();
    assert.equal(pad.emit("accept").handled, false);
    input.focus();
    assert.equal(pad.emit("accept", { phase: "release" }).handled, false);
    assert.equal(osk.isOpen(), false);
  });
});
