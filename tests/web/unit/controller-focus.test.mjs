// The spatial focus manager and the controller shell on a fake document:
// moves by geometry inside a grid and out of it, ties, native controls,
// memory per route, the shell's routing of actions and tab cycling.

import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";
import { SpatialFocusManager, adjustNativeControl, routeSlug } from "../../../web/controller/focus.js";
import { ControllerShell, cycleIndex, shouldBlurBeforeBack, syntheticEscapes } from "../../../web/controller/shell.js";

let doc;

function node(tag, attrs = {}, rect = null, parent = null) {
  const n = doc.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
  if (rect) n.getBoundingClientRect = () => ({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height });
  if (parent) parent.appendChild(n);
  return n;
}

// A 3 x 3 grid of 100 px cards with 20 px gaps and, to its right, a side
// panel with one button.
function gridPage() {
  const content = node("div", { id: "content" }, { left: 0, top: 0, width: 800, height: 600 }, doc.body);
  const grid = node("div", { "data-focus-container": "albums" }, { left: 0, top: 0, width: 340, height: 340 }, content);
  const cards = [];
  for (let row = 0; row < 3; row++) {
    for (let col = 0; col < 3; col++) {
      const key = `c${row}${col}`;
      cards.push(node("button", { "data-focus-key": key }, { left: col * 120, top: row * 120, width: 100, height: 100 }, grid));
    }
  }
  const side = node("div", { "data-focus-container": "side" }, { left: 500, top: 0, width: 200, height: 100 }, content);
  const sideButton = node("button", { "data-focus-key": "side-button" }, { left: 520, top: 10, width: 100, height: 40 }, side);
  return { grid, cards, side, sideButton };
}

function fakeInput() {
  const input = new EventTarget();
  input.lastSource = "keyboard";
  input.pulses = 0;
  input.pulse = () => input.pulses++;
  input.setSource = (s) => {
    input.lastSource = s;
  };
  return input;
}

function act(input, action, extra = {}) {
  const ev = new CustomEvent("controlleraction", { cancelable: true, detail: { action, source: "keyboard", phase: "press", value: 1, ...extra } });
  input.dispatchEvent(ev);
  return ev.defaultPrevented;
}

const focusedKey = () => doc.activeElement.getAttribute("data-focus-key");

beforeEach(() => {
  doc = installFakeDocument();
});

describe("focus moves", () => {
  test("by geometry inside the grid and out of it", () => {
    const { cards } = gridPage();
    const input = fakeInput();
    const focus = new SpatialFocusManager({ input });
    focus.start();
    cards[0].focus();
    const cases = [
      ["move-right", "c01"],
      ["move-down", "c11"],
      ["move-right", "c12"],
      // the row's last card leaves for the container to the right, never
      // wraps to the next row
      ["move-right", "side-button"],
      // back into the grid at its remembered card
      ["move-left", "c12"],
      ["move-down", "c22"],
      ["move-left", "c21"],
    ];
    for (const [action, want] of cases) {
      assert.equal(act(input, action), true, action);
      assert.equal(focusedKey(), want, `${action} -> ${want}`);
    }
    // Nothing further down: unhandled, focus stays.
    assert.equal(act(input, "move-down"), false);
    assert.equal(focusedKey(), "c21");
    focus.stop();
  });

  test("up and down leave a tab strip nested in the page for the page's own items", () => {
    // An album page: a play button above a sticky tab strip that is a
    // container of its own, and a track row below it.
    const content = node("div", { id: "content" }, { left: 0, top: 0, width: 800, height: 600 }, doc.body);
    const page = node("div", { "data-focus-container": "page" }, { left: 0, top: 0, width: 800, height: 600 }, content);
    node("button", { "data-focus-key": "play" }, { left: 300, top: 100, width: 120, height: 40 }, page);
    const tabs = node("div", { "data-focus-container": "tabs" }, { left: 40, top: 200, width: 700, height: 50 }, page);
    node("button", { "data-focus-key": "tracks" }, { left: 100, top: 205, width: 80, height: 40 }, tabs);
    node("button", { "data-focus-key": "credits" }, { left: 200, top: 205, width: 80, height: 40 }, tabs);
    node("button", { "data-focus-key": "track-1" }, { left: 40, top: 300, width: 700, height: 40 }, page);
    const input = fakeInput();
    new SpatialFocusManager({ input }).start();
    const cases = [
      ["tracks", "move-up", "play"],
      ["tracks", "move-down", "track-1"],
      ["tracks", "move-right", "credits"],
    ];
    for (const [from, action, want] of cases) {
      doc.querySelector(`[data-focus-key=${from}]`).focus();
      assert.equal(act(input, action), true, `${from} ${action}`);
      assert.equal(focusedKey(), want, `${from} ${action}`);
    }
  });

  test("the roving tabindex marks one item per container", () => {
    const { cards, sideButton } = gridPage();
    const focus = new SpatialFocusManager({ input: fakeInput() });
    focus.start();
    cards[4].focus();
    focus.refresh();
    assert.deepEqual(cards.map((c) => c.getAttribute("tabindex")), ["-1", "-1", "-1", "-1", "0", "-1", "-1", "-1", "-1"]);
    assert.equal(sideButton.getAttribute("tabindex"), "0");
    assert.ok(cards.every((c) => c.hasAttribute("data-focus-item")));
  });

  test("equal candidates resolve to the earlier one", () => {
    const content = node("div", { id: "content" }, { left: 0, top: 0, width: 800, height: 600 }, doc.body);
    const row = node("div", { "data-focus-container": "row" }, { left: 0, top: 0, width: 800, height: 300 }, content);
    const origin = node("button", { "data-focus-key": "origin" }, { left: 100, top: 100, width: 100, height: 100 }, row);
    node("button", { "data-focus-key": "first" }, { left: 300, top: 0, width: 100, height: 100 }, row);
    node("button", { "data-focus-key": "second" }, { left: 300, top: 200, width: 100, height: 100 }, row);
    const input = fakeInput();
    new SpatialFocusManager({ input }).start();
    origin.focus();
    act(input, "move-right");
    assert.equal(focusedKey(), "first");
  });

  test("a selection primed after drawing reads the page only once the frame is drawn, and an earlier move keeps its focus", () => {
    const { cards } = gridPage();
    let reads = 0;
    for (const c of cards) {
      const box = c.getBoundingClientRect;
      c.getBoundingClientRect = () => (reads++, box());
    }
    // The frame's animation callbacks, then the tasks queued after them.
    const frames = [];
    const tasks = [];
    globalThis.window = { requestAnimationFrame: (fn) => frames.push(fn), cancelAnimationFrame() {}, setTimeout: (fn) => tasks.push(fn), clearTimeout() {} };
    const drawn = () => {
      const before = reads;
      frames.splice(0).forEach((f) => f());
      assert.equal(reads, before, "nothing is read in the frame's callbacks");
      tasks.splice(0).forEach((t) => t());
    };
    try {
      const input = fakeInput();
      const focus = new SpatialFocusManager({ input });
      focus.start();
      focus.primeInitialSelection({ afterPaint: true });
      assert.equal(reads, 0, "nothing is read while the page is drawn");
      assert.ok(doc.body.classList.contains("controller-navigation"));
      drawn();
      assert.equal(focusedKey(), "c00");
      assert.ok(reads > 0);

      doc.activeElement.blur();
      focus.primeInitialSelection({ afterPaint: true });
      cards[4].focus();
      act(input, "move-right");
      drawn();
      assert.equal(focusedKey(), "c12", "the move before the frame keeps its focus");
    } finally {
      delete globalThis.window;
    }
  });

  test("a primed route gets its remembered item back", () => {
    const { cards } = gridPage();
    const input = fakeInput();
    const focus = new SpatialFocusManager({ input });
    focus.start();
    cards[0].focus();
    act(input, "move-down");
    act(input, "move-right");
    assert.equal(focusedKey(), "c11");
    doc.activeElement.blur();
    focus.primeInitialSelection();
    assert.equal(focusedKey(), "c11");
    assert.ok(doc.body.classList.contains("controller-navigation"));
    assert.equal(doc.body.getAttribute("data-input-source"), "keyboard");
  });

  test("accept clicks buttons for keys, anything for the pad, repeats only where marked", () => {
    const { cards } = gridPage();
    const input = fakeInput();
    new SpatialFocusManager({ input }).start();
    const clicks = [];
    const div = node("div", { "data-focus-item": "", tabindex: "0" }, { left: 0, top: 400, width: 50, height: 50 }, cards[0].parentNode);
    for (const n of [cards[0], div]) n.onclick = () => clicks.push(n === div ? "div" : "button");
    const cases = [
      [cards[0], { source: "keyboard" }, true],
      [div, { source: "keyboard" }, false],
      [div, { source: "gamepad" }, true],
      [cards[0], { source: "gamepad", phase: "repeat" }, false],
    ];
    for (const [target, detail, handled] of cases) {
      clicks.length = 0;
      target.focus();
      assert.equal(act(input, "accept", detail), handled, JSON.stringify(detail));
      assert.equal(clicks.length, handled ? 1 : 0);
    }
  });
});

describe("native controls take left and right", () => {
  function fakeControl(props) {
    const events = [];
    return { events, dispatchEvent: (e) => events.push(e.type), ...props };
  }
  test("a select steps over disabled options and stays at its ends", () => {
    const options = [{ disabled: false }, { disabled: true }, { disabled: false }];
    const select = fakeControl({ tagName: "SELECT", options, selectedIndex: 0 });
    Object.defineProperty(select, "value", { get: () => String(select.selectedIndex) });
    assert.equal(adjustNativeControl(select, "right"), true);
    assert.equal(select.selectedIndex, 2);
    assert.deepEqual(select.events, ["input", "change"]);
    select.events.length = 0;
    assert.equal(adjustNativeControl(select, "right"), true, "the end still counts as handled");
    assert.equal(select.selectedIndex, 2);
    assert.deepEqual(select.events, []);
  });
  test("a range without stepUp steps by its step within its bounds", () => {
    const cases = [
      [{ value: "0.5", step: "0.25", min: "0", max: "1" }, "right", "0.75"],
      [{ value: "1", step: "0.25", min: "0", max: "1" }, "right", "1"],
      [{ value: "3", step: "", min: "", max: "" }, "left", "2"],
    ];
    for (const [props, dir, want] of cases) {
      const range = fakeControl({ tagName: "INPUT", type: "range", stepUp() { throw new Error("no"); }, stepDown() { throw new Error("no"); }, ...props });
      assert.equal(adjustNativeControl(range, dir), true);
      assert.equal(range.value, want, JSON.stringify(props));
    }
  });
  test("other elements and up or down are left alone", () => {
    assert.equal(adjustNativeControl(fakeControl({ tagName: "BUTTON" }), "right"), false);
    assert.equal(adjustNativeControl(fakeControl({ tagName: "SELECT", options: [], selectedIndex: 0 }), "up"), false);
  });
});

test("route slugs", () => {
  const cases = [
    ["", "home"],
    ["#/home", "home"],
    ["#/mode/music/albums", "mode-music-albums"],
    ["#/entity/ab%20c?x=1", "entity-ab-20c-x-1"],
  ];
  for (const [hash, want] of cases) assert.equal(routeSlug(hash), want, hash);
});

test("cycleIndex", () => {
  const cases = [
    [4, 1, 1, 2],
    [4, 3, 1, 0],
    [4, 0, -1, 3],
    [4, -1, 1, 0],
    [4, -1, -1, 3],
    [4, null, 1, 0],
  ];
  for (const [length, current, delta, want] of cases) assert.equal(cycleIndex(length, current, delta), want, `${length} ${current} ${delta}`);
});

test("shouldBlurBeforeBack", () => {
  const input = { nodeType: 1, tagName: "INPUT" };
  const button = { nodeType: 1, tagName: "BUTTON" };
  const cases = [
    [{ originalEvent: { target: input } }, button, true],
    [{ originalEvent: null }, input, true],
    [{ originalEvent: { target: button } }, button, false],
    [{}, null, false],
  ];
  for (const [detail, active, want] of cases) assert.equal(shouldBlurBeforeBack(detail, active), want);
});

describe("controller shell", () => {
  test("routes actions to its callbacks; false leaves them unhandled", () => {
    const input = fakeInput();
    const calls = [];
    const record = (name, answer) => (...args) => {
      calls.push([name, ...args.filter((a) => typeof a !== "object" || (a && "x" in a))]);
      return answer;
    };
    new ControllerShell({
      input,
      onBack: record("back"),
      onSearch: record("search"),
      onQuick: record("quick", false),
      onContext: record("context"),
      onPage: record("page"),
      onScroll: record("scroll"),
    }).start();
    const cases = [
      ["search", {}, true, ["search"]],
      ["quick", {}, false, ["quick"]],
      ["context", {}, true, ["context"]],
      ["secondary", {}, true, ["context"]],
      ["page-prev", {}, true, ["page", -1]],
      ["page-next", {}, true, ["page", 1]],
      ["scroll", { value: { x: 0.5, y: -1 }, phase: "repeat" }, true, ["scroll", { x: 0.5, y: -1 }]],
      ["back", {}, true, ["back"]],
      ["back", { phase: "release" }, false, null],
      ["move-up", {}, false, null],
    ];
    for (const [action, extra, handled, call] of cases) {
      calls.length = 0;
      assert.equal(act(input, action, extra), handled, action);
      assert.deepEqual(calls[0] || null, call, action);
    }
    const esc = { type: "keydown", key: "Escape" };
    syntheticEscapes.add(esc);
    calls.length = 0;
    assert.equal(act(input, "back", { originalEvent: esc }), false, "the shell's own Escape is not read again");
    assert.equal(calls.length, 0);
  });

  test("LB and RB cycle the section tabs from the selected one", () => {
    const tabs = node("div", { id: "section-tabs" }, null, doc.body);
    const clicked = [];
    const list = ["Home", "Albums", "Artists"].map((label, i) => {
      const t = node("button", { role: "tab", "aria-selected": i === 1 ? "true" : "false" }, null, tabs);
      t.onclick = () => clicked.push(label);
      return t;
    });
    const input = fakeInput();
    new ControllerShell({ input }).start();
    assert.equal(act(input, "tab-next"), true);
    assert.equal(act(input, "tab-prev"), true);
    assert.deepEqual(clicked, ["Artists", "Home"]);
    list[2].focus();
    act(input, "tab-next");
    assert.deepEqual(clicked.at(-1), "Home", "from the focused tab, wrapping");
  });
});
