// The hint bar: which hints apply where, and their words for the pad and
// the keyboard.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";

const { HintBar, hintKindsFor } = await import("../../../web/controller/hints.js");
const { el } = await import("../../../web/ui/ui.js");

let doc;
beforeEach(() => {
  doc = installFakeDocument();
});

const add = (node) => {
  doc.body.appendChild(node);
  return node;
};

describe("hint kinds", () => {
  it("follow the first situation that fits", () => {
    const tabs = () => add(el("div", { id: "section-tabs" }, [el("button", { role: "tab" }, "Home"), el("button", { role: "tab" }, "Music")]));
    const cases = [
      ["video player open", () => (add(el("div", { id: "viz-overlay", class: "viz-overlay video-overlay open" })), add(el("button"))), ["play", "seek", "options", "exit"]],
      ["visualizer open", () => (add(el("div", { id: "viz-overlay", class: "viz-overlay open" })), add(el("button"))), ["move", "accept", "options", "exit"]],
      ["visualizer as the transport draws it", () => (add(el("div", { id: "viz-overlay", class: "viz-overlay" })), add(el("button"))), ["move", "accept", "options", "exit"]],
      ["on-screen keyboard", () => add(el("div", { class: "osk-panel" }, el("button", { class: "osk-key" }))).querySelector("button"), ["move", "accept", "back"]],
      ["controller menu", () => add(el("div", { class: "controller-menu-panel" }, el("button"))).querySelector("button"), ["move", "accept", "back"]],
      ["action menu", () => add(el("div", { class: "action-menu" }, el("button"))).querySelector("button"), ["move", "accept", "back"]],
      ["volume slider", () => add(el("input", { type: "range" })), ["adjust", "accept", "back"]],
      ["number field", () => add(el("input", { type: "number" })), ["adjust", "accept", "back"]],
      ["search field", () => add(el("input", { type: "search" })), ["accept", "back"]],
      ["select", () => add(el("select")), ["accept", "back"]],
      ["text area", () => add(el("textarea")), ["accept", "back"]],
      ["card with tabs", () => (tabs(), add(el("div", { class: "card", tabindex: "0" }))), ["move", "accept", "context", "tabs", "back"]],
      ["track row", () => add(el("div", { class: "track-row", tabindex: "0" })), ["move", "accept", "context", "back"]],
      ["marked element", () => add(el("button", { "data-context-actions": "" })), ["move", "accept", "context", "back"]],
      ["button inside a card", () => add(el("div", { class: "card" }, el("button"))).querySelector("button"), ["move", "accept", "back"]],
      ["nothing focused", () => doc.body, ["move", "accept", "back"]],
    ];
    for (const [name, make, want] of cases) {
      doc = installFakeDocument();
      assert.deepEqual(hintKindsFor(make(), doc), want, name);
    }
  });
});

describe("hint bar", () => {
  it("names the pad's buttons after pad input and the keys after a key, the pad still connected", () => {
    const root = add(el("div", { id: "controller-hints" }));
    const input = Object.assign(new EventTarget(), { lastSource: "gamepad", status: () => ({ gamepads: [{ index: 0, id: "Pad" }] }) });
    let menus = 0;
    const bar = new HintBar({ root, input, onMenu: () => menus++ });
    bar.start();
    assert.equal(root.getAttribute("role"), "region");
    assert.equal(root.getAttribute("aria-label"), "Controller shortcuts");
    const texts = () => root.querySelectorAll(".controller-hint").map((h) => h.textContent);
    assert.deepEqual(texts(), ["☰Menu", "D-pad Move", "A Select", "B Back"]);
    input.lastSource = "keyboard";
    input.dispatchEvent(new CustomEvent("inputsourcechange", { detail: { source: "keyboard" } }));
    assert.deepEqual(texts(), ["☰Menu", "Arrows Move", "Enter Select", "Esc Back"]);
    const chip = root.querySelector(".menu-hint");
    assert.equal(chip.getAttribute("aria-label"), "Toggle navigation menu");
    chip.focus();
    bar.render();
    assert.equal(root.querySelector(".menu-hint"), chip, "the chip survives a redraw, so its focus does");
    chip.click();
    assert.equal(menus, 1);
  });

  it("treats the pointer like the keyboard while a pad is connected", () => {
    const root = add(el("div", { id: "controller-hints" }));
    const pads = [{ index: 0, id: "Pad" }];
    const bar = new HintBar({ root, input: Object.assign(new EventTarget(), { lastSource: "pointer", status: () => ({ gamepads: pads }) }) });
    bar.render();
    assert.ok(root.textContent.includes("Enter Select"));
  });

  it("stays empty, so takes no row, until a controller is in use, and empties when the pad goes", () => {
    const root = add(el("div", { id: "controller-hints" }));
    let pads = [];
    const input = Object.assign(new EventTarget(), { lastSource: "pointer", status: () => ({ gamepads: pads }) });
    const bar = new HintBar({ root, input });
    bar.start();
    const status = () => input.dispatchEvent(new CustomEvent("controllerstatuschange"));
    const steps = [
      ["the pointer alone", () => {}, false],
      ["a key without a pad", () => {
        input.lastSource = "keyboard";
        input.dispatchEvent(new CustomEvent("inputsourcechange", { detail: { source: "keyboard" } }));
      }, false],
      ["a pad connected", () => {
        pads = [{ index: 0, id: "Pad" }];
        status();
      }, true],
      ["the pad gone", () => {
        pads = [];
        status();
      }, false],
      ["a pad's button", () => {
        input.lastSource = "gamepad";
        input.dispatchEvent(new CustomEvent("inputsourcechange", { detail: { source: "gamepad" } }));
      }, true],
    ];
    for (const [what, step, shown] of steps) {
      step();
      assert.equal(root.childNodes.length > 0, shown, what);
    }
    assert.ok(root.textContent.includes("A Select"));
    bar.stop();
  });
});
