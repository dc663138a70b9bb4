// The controller input: the repeat gate's pace, the sticks' thresholds,
// which keys and buttons become actions (editable targets included), and
// the input object driven frame by frame with a scripted pad.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import {
  ControllerInput,
  RepeatGate,
  dominantStickDirection,
  gamepadButtonAction,
  isEditableTarget,
  keyboardAction,
  rightStickVector,
} from "../../../web/controller/input.js";
import { FakeDocument } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

// The times at which a gate held from 0 to holdFor, read every step ms,
// answers something (and what).
function gateTimeline(holdFor, step) {
  const gate = new RepeatGate();
  const out = [];
  for (let t = 0; t <= holdFor; t += step) {
    const phase = gate.update("move-down", true, t);
    if (phase) out.push(`${phase}@${t}`);
  }
  out.push(`${gate.update("move-down", false, holdFor + step)}@${holdFor + step}`);
  return out;
}

describe("RepeatGate", () => {
  it("presses, waits 320 ms, repeats every 90 ms and every 58 ms after 1,400 ms held", () => {
    const CASES = [
      [300, 1, ["press@0", "release@301"]],
      [320, 1, ["press@0", "repeat@320", "release@321"]],
      [600, 1, ["press@0", "repeat@320", "repeat@410", "repeat@500", "repeat@590", "release@601"]],
      [
        1600,
        1,
        ["press@0", ...[320, 410, 500, 590, 680, 770, 860, 950, 1040, 1130, 1220, 1310, 1400, 1458, 1516, 1574].map((t) => `repeat@${t}`), "release@1601"],
      ],
      // At 60 frames a second the gate fires on the first frame due.
      [700, 16, ["press@0", "repeat@320", "repeat@416", "repeat@512", "repeat@608", "release@716"]],
    ];
    for (const [holdFor, step, want] of CASES) assert.deepEqual(gateTimeline(holdFor, step), want, `held ${holdFor} ms read every ${step} ms`);
  });

  it("starts over after a release and releases only what went missing", () => {
    const gate = new RepeatGate();
    assert.equal(gate.update("accept", true, 0), "press");
    assert.equal(gate.update("accept", false, 10), "release");
    assert.equal(gate.update("accept", false, 11), null);
    assert.equal(gate.update("accept", true, 20), "press");
    assert.equal(gate.update("accept", true, 330), null, "the delay counts from the new press");
    assert.equal(gate.update("back", true, 20), "press");
    assert.deepEqual(gate.releaseMissing(new Set(["back"]), 40), ["accept"]);
    assert.deepEqual(gate.releaseMissing(["back"], 50), []);
    gate.clear();
    assert.equal(gate.update("back", true, 60), "press", "a cleared gate forgets what was held");
  });
});

describe("sticks", () => {
  it("engages the left stick at 0.55, keeps it above 0.35, ties are vertical", () => {
    const CASES = [
      [[0.5, 0], null, null],
      [[0.55, 0], null, "right"],
      [[-0.7, 0.2], null, "left"],
      [[0.1, -0.9], null, "up"],
      [[0.4, 0], "right", "right"],
      [[0.35, 0], "right", "right"],
      [[0.3, 0], "right", null],
      [[0.4, 0], null, null],
      [[0.6, -0.6], null, "up"],
      [[-0.6, 0.6], null, "down"],
      [[0.2, 0.5], "right", "down"],
      [[], null, null],
      [[Number.NaN, 0.9], null, "down"],
    ];
    for (const [axes, previous, want] of CASES) assert.equal(dominantStickDirection(axes, previous), want, `${axes} after ${previous}`);
  });

  it("clamps the right stick, zeroes its dead zone and rescales beyond it", () => {
    const CASES = [
      [[0, 0, 0, 0], { x: 0, y: 0 }],
      [[0.9, 0.9, 0.18, -0.18], { x: 0, y: 0 }],
      [[0, 0, 0.59, 0], { x: 0.5, y: 0 }],
      [[0, 0, -1, 1], { x: -1, y: 1 }],
      [[0, 0, 1.7, -3], { x: 1, y: -1 }],
      [[0, 0, 0.1, -0.5], { x: 0, y: -0.32 / 0.82 }],
      [[0, 0], { x: 0, y: 0 }],
    ];
    for (const [axes, want] of CASES) {
      const got = rightStickVector(axes);
      assert.ok(Math.abs(got.x - want.x) < 1e-9 && Math.abs(got.y - want.y) < 1e-9, `${axes}: ${JSON.stringify(got)}`);
    }
  });
});

describe("key and button mapping", () => {
  const doc = new FakeDocument();
  const make = (tag, attrs = {}) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  };
  const button = make("button");
  const input = make("input", { type: "search" });
  const textarea = make("textarea");
  const select = make("select");
  const editable = make("div");
  editable.isContentEditable = true;
  const range = make("input", { type: "range" });

  it("tells editable elements apart", () => {
    const CASES = [
      [input, true],
      [textarea, true],
      [select, true],
      [range, true],
      [editable, true],
      [make("div", { contenteditable: "true" }), true],
      [make("div", { contenteditable: "false" }), false],
      [button, false],
      [make("a"), false],
      [doc.createTextNode("x"), false],
      [null, false],
    ];
    for (const [element, want] of CASES) assert.equal(isEditableTarget(element), want, element ? element.tagName || "text" : "null");
  });

  it("maps keys outside fields, without Alt, Ctrl or Meta", () => {
    const CASES = [
      ["ArrowUp", {}, "move-up"],
      ["ArrowDown", {}, "move-down"],
      ["ArrowLeft", {}, "move-left"],
      ["ArrowRight", {}, "move-right"],
      ["Enter", {}, "accept"],
      [" ", {}, "accept"],
      ["Escape", {}, "back"],
      ["Backspace", {}, "back"],
      ["[", {}, "tab-prev"],
      ["]", {}, "tab-next"],
      ["PageUp", {}, "page-prev"],
      ["PageDown", {}, "page-next"],
      ["/", {}, "search"],
      ["m", {}, "context"],
      ["M", { shiftKey: true }, "context"],
      ["q", {}, "quick"],
      ["Q", { shiftKey: true }, "quick"],
      ["x", {}, null],
      ["Tab", {}, null],
      ["m", { ctrlKey: true }, null],
      ["ArrowLeft", { altKey: true }, null],
      ["[", { metaKey: true }, null],
      ["Enter", { isComposing: true }, null],
    ];
    for (const source of ["keyboard", "pointer"]) {
      for (const [key, mods, want] of CASES) {
        assert.equal(keyboardAction({ key, target: button, ...mods }, source), want, `${JSON.stringify(key)} ${JSON.stringify(mods)} after ${source}`);
      }
    }
  });

  it("leaves typing keys to fields; after pointer input only Escape acts", () => {
    const KEYS = ["Escape", "Enter", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", " ", "Backspace", "/", "[", "]", "m", "M", "q", "PageDown"];
    // What each key becomes in a field, by the last source.
    const NAVIGATED = ["back", "accept", "move-up", "move-down", null, null, null, null, null, null, null, null, null, null, null];
    const POINTED = ["back", null, null, null, null, null, null, null, null, null, null, null, null, null, null];
    for (const field of [input, textarea, select, range, editable]) {
      for (const [source, wants] of [["keyboard", NAVIGATED], ["gamepad", NAVIGATED], ["pointer", POINTED]]) {
        KEYS.forEach((key, i) => {
          assert.equal(keyboardAction({ key, target: field }, source), wants[i], `${JSON.stringify(key)} in ${field.tagName} after ${source}`);
        });
      }
    }
  });

  it("maps the standard-mapping buttons", () => {
    const WANT = ["accept", "back", "context", "secondary", "tab-prev", "tab-next", "page-prev", "page-next", "search", "quick", null, null, "move-up", "move-down", "move-left", "move-right", null];
    WANT.forEach((want, index) => assert.equal(gamepadButtonAction(index), want, `button ${index}`));
    for (const index of [-1, 1.5, "0", undefined]) assert.equal(gamepadButtonAction(index), null, `button ${index}`);
  });
});

// A standard-mapping pad whose buttons and axes a test sets.
function scriptedPad(overrides = {}) {
  return {
    index: 0,
    id: "Scripted pad (STANDARD GAMEPAD)",
    mapping: "standard",
    connected: true,
    buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })),
    axes: [0, 0, 0, 0],
    ...overrides,
  };
}

// A controller input over a window and document of its own, a list of
// pads, frames run by hand and a virtual clock.
function rig(pads = [scriptedPad()]) {
  const win = new EventTarget();
  const doc = new EventTarget();
  doc.visibilityState = "visible";
  const clock = new VirtualClock(1000);
  let frames = [];
  const state = { pads };
  const input = new ControllerInput({
    window: win,
    document: doc,
    navigator: { getGamepads: () => state.pads },
    requestFrame: (cb) => {
      frames.push(cb);
      return frames.length;
    },
    cancelFrame: () => {
      frames = [];
    },
    now: () => clock.now(),
  });
  const actions = [];
  const events = [];
  const handled = new Set();
  input.addEventListener("controlleraction", (ev) => {
    const d = ev.detail;
    actions.push({ at: clock.now() - 1000, action: d.action, phase: d.phase, value: d.value, source: d.source });
    if (handled.has(d.action)) ev.preventDefault();
  });
  input.addEventListener("inputsourcechange", (ev) => events.push(`source:${ev.detail.source}`));
  input.addEventListener("controllerstatuschange", (ev) => events.push(`status:${ev.detail.gamepads.length}`));
  return {
    input,
    win,
    doc,
    state,
    actions,
    events,
    handled,
    pendingFrames: () => frames.length,
    // Runs the frames due over ms, one every 16 ms.
    async frames(ms, step = 16) {
      for (let t = 0; t < ms; t += step) {
        await clock.advance(step);
        const due = frames;
        frames = [];
        for (const cb of due) cb(clock.now());
      }
    },
    key(key, { target, ...extra } = {}) {
      const ev = new Event("keydown", { cancelable: true });
      Object.assign(ev, { key, repeat: false, altKey: false, ctrlKey: false, metaKey: false, ...extra });
      if (target) Object.defineProperty(ev, "target", { value: target });
      win.dispatchEvent(ev);
      return ev;
    },
    button(pad, index, pressed) {
      pad.buttons[index] = { pressed, value: pressed ? 1 : 0 };
    },
  };
}

const summary = (actions) => actions.map((a) => `${a.action}:${a.phase}@${a.at}`);

describe("ControllerInput", () => {
  it("emits a held D-pad at the gate's pace and its release with value 0", async () => {
    const r = rig();
    const pad = r.state.pads[0];
    r.input.start();
    r.button(pad, 13, true);
    await r.frames(16 * 30);
    r.button(pad, 13, false);
    await r.frames(16);
    assert.deepEqual(summary(r.actions), ["move-down:press@16", "move-down:repeat@336", "move-down:repeat@432", "move-down:release@496"]);
    assert.ok(r.actions.every((a) => a.source === "gamepad"));
    assert.deepEqual(r.actions.map((a) => a.value), [1, 1, 1, 0]);
    assert.equal(r.input.lastSource, "gamepad");
    assert.equal(r.input.status().action, "move-down");
  });

  it("fires a held button that may not repeat once, and the stick with hysteresis", async () => {
    const r = rig();
    const pad = r.state.pads[0];
    r.input.start();
    r.button(pad, 1, true);
    await r.frames(800);
    r.button(pad, 1, false);
    await r.frames(16);
    assert.deepEqual(
      r.actions.map((a) => `${a.action}:${a.phase}`),
      ["back:press", "back:release"],
    );
    r.actions.length = 0;
    // The stick: 0.5 does not start, 0.6 does, 0.4 keeps going, 0.3 stops.
    for (const [x, want] of [[0.5, []], [0.6, ["move-right:press"]], [0.4, []], [0.3, ["move-right:release"]], [0.4, []]]) {
      pad.axes = [x, 0, 0, 0];
      await r.frames(16);
      assert.deepEqual(r.actions.splice(0).map((a) => `${a.action}:${a.phase}`), want, `stick at ${x}`);
    }
  });

  it("scrolls with the right stick every frame outside its dead zone", async () => {
    const r = rig();
    const pad = r.state.pads[0];
    r.input.start();
    pad.axes = [0, 0, 0.1, -0.1];
    await r.frames(48);
    assert.deepEqual(r.actions, []);
    pad.axes = [0, 0, 0.59, 1];
    await r.frames(48);
    assert.equal(r.actions.length, 3);
    for (const a of r.actions) {
      assert.equal(a.action, "scroll");
      assert.equal(a.phase, "repeat");
      assert.ok(Math.abs(a.value.x - 0.5) < 1e-9 && a.value.y === 1, JSON.stringify(a.value));
    }
  });

  it("lets only the first connected pad drive and describes every pad", async () => {
    const first = scriptedPad({ index: 1, id: "", mapping: "" });
    const second = scriptedPad({ index: 2 });
    const r = rig([null, first, second]);
    r.input.start();
    r.button(second, 0, true);
    await r.frames(48);
    assert.deepEqual(r.actions, [], "the second pad drives nothing");
    r.button(first, 0, true);
    await r.frames(16);
    assert.deepEqual(summary(r.actions), ["accept:press@64"]);
    assert.deepEqual(r.input.status().gamepads, [
      { index: 1, id: "Gamepad", mapping: "unmapped", buttons: 17, axes: 4 },
      { index: 2, id: "Scripted pad (STANDARD GAMEPAD)", mapping: "standard", buttons: 17, axes: 4 },
    ]);
  });

  it("announces pad list changes, source changes once, and status on every action", async () => {
    const r = rig([]);
    r.input.start();
    assert.deepEqual(r.events, []);
    const pad = scriptedPad();
    r.state.pads = [pad];
    r.win.dispatchEvent(new Event("gamepadconnected"));
    assert.deepEqual(r.events.splice(0), ["status:1"]);
    r.button(pad, 12, true);
    await r.frames(16);
    assert.deepEqual(r.events.splice(0), ["source:gamepad", "status:1", "status:1"]);
    r.key("ArrowUp");
    r.key("ArrowUp");
    assert.deepEqual(r.events.splice(0), ["source:keyboard", "status:1", "status:1", "status:1"]);
    r.win.dispatchEvent(new Event("pointerdown"));
    assert.deepEqual(r.events.splice(0), ["source:pointer", "status:1"]);
    assert.equal(r.input.lastSource, "pointer");
    // The pad goes while its button is held: the list changes, and the
    // release is announced without taking the source back from the pointer.
    r.state.pads = [];
    await r.frames(16);
    assert.deepEqual(r.events, ["status:0", "status:0"]);
    assert.deepEqual(summary(r.actions).at(-1), "move-up:release@32");
    assert.equal(r.input.lastSource, "pointer");
    assert.deepEqual(r.input.status().gamepads, []);
  });

  it("prevents a key's default only when a listener handled its action", () => {
    const r = rig([]);
    r.input.start();
    r.handled.add("move-down");
    assert.equal(r.key("ArrowDown").defaultPrevented, true);
    assert.equal(r.key("ArrowUp").defaultPrevented, false);
    assert.equal(r.key("ArrowDown", { ctrlKey: true }).defaultPrevented, false);
    assert.deepEqual(r.actions.map((a) => `${a.action}:${a.phase}:${a.source}`), ["move-down:press:keyboard", "move-up:press:keyboard"]);
    // A key some other handler already took is left alone.
    const taken = new Event("keydown", { cancelable: true });
    Object.assign(taken, { key: "ArrowDown" });
    taken.preventDefault();
    r.win.dispatchEvent(taken);
    assert.equal(r.actions.length, 2);
  });

  it("arrows act in a field the page focused by itself, not in one clicked into", () => {
    const r = rig([]);
    r.input.start();
    const select = { nodeType: 1, tagName: "SELECT" };
    // No pointer yet: the starting source does not make the field a typing one.
    r.key("ArrowDown", { target: select });
    r.win.dispatchEvent(new Event("pointerdown"));
    r.key("ArrowDown", { target: select });
    r.key("Escape", { target: select });
    assert.deepEqual(r.actions.map((a) => a.action), ["move-down", "back"]);
  });

  it("emits held keys as repeats; a held key that may not repeat goes back once", () => {
    const r = rig([]);
    r.input.start();
    r.handled.add("back");
    r.key("ArrowRight");
    r.key("ArrowRight", { repeat: true });
    r.key("Escape");
    const held = r.key("Escape", { repeat: true });
    assert.deepEqual(r.actions.map((a) => `${a.action}:${a.phase}`), ["move-right:press", "move-right:repeat", "back:press"]);
    assert.equal(held.defaultPrevented, true, "the swallowed repeat does not reach the next listener");
    // A key whose press nobody handled keeps its repeats for the others.
    r.key("[");
    assert.equal(r.key("[", { repeat: true }).defaultPrevented, false);
    assert.deepEqual(r.actions.map((a) => a.action).slice(3), ["tab-prev"]);
  });

  it("types letters into a field reached by arrows; a clicked field keeps Enter", () => {
    const doc = new FakeDocument();
    const field = doc.createElement("input");
    const r = rig([]);
    r.input.start();
    // Clicked into the field: Enter and arrows stay with it, Escape acts.
    r.win.dispatchEvent(new Event("pointerdown"));
    for (const key of ["Enter", "ArrowDown", "q", "M"]) r.key(key, { target: field });
    r.key("Escape", { target: field });
    // Arrowed into it: Enter and arrows act, letters still type.
    r.key("ArrowDown");
    for (const key of ["Enter", "ArrowUp", "q", "/", "ArrowLeft"]) r.key(key, { target: field });
    assert.deepEqual(r.actions.map((a) => a.action), ["back", "move-down", "accept", "move-up"]);
  });

  it("stops polling while hidden and forgets what was held", async () => {
    const r = rig();
    const pad = r.state.pads[0];
    r.input.start();
    r.button(pad, 0, true);
    await r.frames(16);
    r.doc.visibilityState = "hidden";
    r.doc.dispatchEvent(new Event("visibilitychange"));
    await r.frames(16);
    assert.equal(r.pendingFrames(), 0, "no frame is asked for while hidden");
    r.doc.visibilityState = "visible";
    r.doc.dispatchEvent(new Event("visibilitychange"));
    assert.equal(r.pendingFrames(), 1);
    await r.frames(16);
    assert.deepEqual(r.actions.map((a) => `${a.action}:${a.phase}`), ["accept:press", "accept:press"]);
  });

  it("hears nothing after stop and restarts polling on a key press", async () => {
    const r = rig();
    r.input.start();
    r.input.stop();
    assert.equal(r.pendingFrames(), 0);
    r.key("ArrowDown");
    r.button(r.state.pads[0], 0, true);
    await r.frames(32);
    assert.deepEqual(r.actions, []);
    r.input.start();
    await r.frames(16);
    assert.deepEqual(r.actions.map((a) => a.action), ["accept"]);
  });

  it("pulses only a pad with a vibration actuator, at most once per 32 ms", async () => {
    const plays = [];
    const actuator = {
      playEffect: (type, params) => {
        plays.push([type, params]);
        return Promise.reject(new Error("busy"));
      },
    };
    const r = rig([scriptedPad({ vibrationActuator: actuator })]);
    assert.equal(r.input.pulse(), true);
    assert.deepEqual(plays, [["dual-rumble", { startDelay: 0, duration: 20, strongMagnitude: 0.45 * 0.12, weakMagnitude: 0.12 }]]);
    await r.frames(16);
    assert.equal(r.input.pulse(), false, "16 ms later");
    await r.frames(16);
    assert.equal(r.input.pulse(0.5, 40), true, "32 ms later");
    assert.deepEqual(plays[1], ["dual-rumble", { startDelay: 0, duration: 40, strongMagnitude: 0.225, weakMagnitude: 0.5 }]);

    const simple = [];
    const old = rig([scriptedPad({ vibrationActuator: { pulse: (s, d) => simple.push([s, d]) } })]);
    assert.equal(old.input.pulse(), true);
    assert.deepEqual(simple, [[0.12, 20]]);
    const throwing = rig([scriptedPad({ vibrationActuator: { playEffect: () => { throw new Error("no"); } } })]);
    assert.equal(throwing.input.pulse(), true);
    assert.equal(rig().input.pulse(), false, "a pad without an actuator");
    assert.equal(rig([]).input.pulse(), false, "no pad");
  });
});
