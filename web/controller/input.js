// One vocabulary of abstract actions for a game controller and the
// keyboard: gamepad buttons and sticks (read once per animation frame) and
// key presses become "controlleraction" events with a press, repeat or
// release phase. Listeners handle an action by cancelling its event.

export const ACTIONS = Object.freeze([
  "move-up",
  "move-down",
  "move-left",
  "move-right",
  "accept",
  "back",
  "tab-prev",
  "tab-next",
  "page-prev",
  "page-next",
  "context",
  "secondary",
  "search",
  "quick",
  "scroll",
]);

// Actions whose held button keeps firing.
export const REPEATABLE = new Set(["move-up", "move-down", "move-left", "move-right", "page-prev", "page-next", "accept"]);

export const TUNING = Object.freeze({
  initialDelay: 320,
  repeatInterval: 90,
  acceleratedInterval: 58,
  accelerateAfter: 1400,
  stickEngage: 0.55,
  stickRelease: 0.35,
  rightDeadzone: 0.18,
  pulseStrength: 0.12,
  pulseDuration: 20,
  pulseSpacing: 32,
});

export const SOURCES = Object.freeze(["pointer", "keyboard", "gamepad"]);

const KEY_ACTIONS = new Map([
  ["ArrowUp", "move-up"],
  ["ArrowDown", "move-down"],
  ["ArrowLeft", "move-left"],
  ["ArrowRight", "move-right"],
  ["Enter", "accept"],
  [" ", "accept"],
  ["Escape", "back"],
  ["Backspace", "back"],
  ["[", "tab-prev"],
  ["]", "tab-next"],
  ["PageUp", "page-prev"],
  ["PageDown", "page-next"],
  ["/", "search"],
  ["m", "context"],
  ["M", "context"],
  ["q", "quick"],
  ["Q", "quick"],
]);

// The keys that still act while an editable element has the focus; every
// other key (letters, "/", brackets, Space, Backspace, left and right)
// stays with the field.
const EDITABLE_KEYS = new Set(["Escape", "Enter", "ArrowUp", "ArrowDown"]);

const BUTTON_ACTIONS = [
  "accept", // 0 A
  "back", // 1 B
  "context", // 2 X
  "secondary", // 3 Y
  "tab-prev", // 4 left shoulder
  "tab-next", // 5 right shoulder
  "page-prev", // 6 left trigger
  "page-next", // 7 right trigger
  "search", // 8 view / back
  "quick", // 9 menu / start
  null, // 10 left stick press
  null, // 11 right stick press
  "move-up", // 12
  "move-down", // 13
  "move-left", // 14
  "move-right", // 15
];

// Inputs, text areas, selects and editable content.
export function isEditableTarget(element) {
  if (!element || element.nodeType !== 1) return false;
  const tag = String(element.tagName || "").toUpperCase();
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  if (typeof element.isContentEditable === "boolean") return element.isContentEditable;
  const editable = typeof element.getAttribute === "function" ? element.getAttribute("contenteditable") : null;
  return editable !== null && editable !== "false";
}

// The action of a key press, or null. Keys with Alt, Ctrl or Meta have
// none. In an editable element only Escape, Enter, ArrowUp and ArrowDown
// act; when the field was last reached with the pointer (source
// "pointer"), only Escape does, so a clicked-into field types normally.
export function keyboardAction(event, source) {
  if (!event || event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return null;
  const key = event.key;
  const action = KEY_ACTIONS.get(key);
  if (!action) return null;
  if (isEditableTarget(event.target)) {
    if (!EDITABLE_KEYS.has(key)) return null;
    if (source === "pointer" && key !== "Escape") return null;
  }
  return action;
}

// The action of a standard-mapping button index, or null.
export function gamepadButtonAction(index) {
  return (Number.isInteger(index) && BUTTON_ACTIONS[index]) || null;
}

function axis(axes, i) {
  const v = axes ? Number(axes[i]) : 0;
  return Number.isFinite(v) ? v : 0;
}

// The left stick's direction ("up", "down", "left", "right") or null. A
// stick that was not moving engages at engage; one already moving
// (previous set) keeps going until it drops below release. Ties between
// the two axes count as vertical.
export function dominantStickDirection(axes, previous, engage = TUNING.stickEngage, release = TUNING.stickRelease) {
  const x = axis(axes, 0);
  const y = axis(axes, 1);
  const magnitude = Math.max(Math.abs(x), Math.abs(y));
  if (magnitude < (previous ? release : engage)) return null;
  if (Math.abs(x) > Math.abs(y)) return x < 0 ? "left" : "right";
  return y < 0 ? "up" : "down";
}

// The right stick's scroll vector {x, y}: each axis clamped to -1..1, zero
// inside the dead zone, and rescaled so that it starts from zero at the
// dead zone's edge.
export function rightStickVector(axes, deadzone = TUNING.rightDeadzone) {
  const scale = (v) => {
    const c = Math.max(-1, Math.min(1, v));
    if (Math.abs(c) <= deadzone) return 0;
    return (Math.sign(c) * (Math.abs(c) - deadzone)) / (1 - deadzone);
  };
  return { x: scale(axis(axes, 2)), y: scale(axis(axes, 3)) };
}

// Turns a held action into a first press, repeats after an initial delay
// (faster once held long) and a release.
export class RepeatGate {
  #held = new Map();
  #tuning;

  constructor(tuning = {}) {
    this.#tuning = { ...TUNING, ...tuning };
  }

  // "press", "repeat", "release" or null for this frame's state of action.
  update(action, pressed, now) {
    const held = this.#held.get(action);
    if (pressed) {
      if (!held) {
        this.#held.set(action, { start: now, next: now + this.#tuning.initialDelay });
        return "press";
      }
      if (now < held.next) return null;
      const t = this.#tuning;
      held.next = now + (now - held.start >= t.accelerateAfter ? t.acceleratedInterval : t.repeatInterval);
      return "repeat";
    }
    if (!held) return null;
    this.#held.delete(action);
    return "release";
  }

  // Forgets every held action not among activeActions (a Set, Map or
  // list) and answers them.
  releaseMissing(activeActions, now) {
    const active = activeActions instanceof Set || activeActions instanceof Map ? activeActions : new Set(activeActions || []);
    const released = [];
    for (const action of [...this.#held.keys()]) {
      if (active.has(action)) continue;
      if (this.update(action, false, now) === "release") released.push(action);
    }
    return released;
  }

  clear() {
    this.#held.clear();
  }
}

function isPressed(button) {
  if (typeof button === "number") return button > 0.5;
  return !!button && (button.pressed === true || Number(button.value) > 0.5);
}

function describePad(pad) {
  return {
    index: Number.isInteger(pad.index) ? pad.index : 0,
    id: pad.id ? String(pad.id) : "Gamepad",
    mapping: pad.mapping ? String(pad.mapping) : "unmapped",
    buttons: pad.buttons ? pad.buttons.length : 0,
    axes: pad.axes ? pad.axes.length : 0,
  };
}

// Whether the pads still match their descriptions (read every frame, so
// it allocates nothing).
function samePads(pads, described) {
  if (pads.length !== described.length) return false;
  for (let i = 0; i < pads.length; i++) {
    const p = pads[i];
    const d = described[i];
    if (
      (Number.isInteger(p.index) ? p.index : 0) !== d.index ||
      (p.id ? String(p.id) : "Gamepad") !== d.id ||
      (p.mapping ? String(p.mapping) : "unmapped") !== d.mapping ||
      (p.buttons ? p.buttons.length : 0) !== d.buttons ||
      (p.axes ? p.axes.length : 0) !== d.axes
    )
      return false;
  }
  return true;
}

// The controller input: an event target announcing "controlleraction",
// "inputsourcechange" and "controllerstatuschange". Its collaborators are
// the page's by default; tests give their own.
export class ControllerInput extends EventTarget {
  #win;
  #doc;
  #nav;
  #requestFrame;
  #cancelFrame;
  #now;
  #gate = new RepeatGate();
  #source = "pointer";
  // Whether a pointer was ever pressed: the starting source is "pointer",
  // but a field the page focused by itself was not reached with one.
  #pointerUsed = false;
  #action = null;
  #pads = [];
  #active = new Set();
  #stick = null;
  #frame = null;
  #started = false;
  #lastPulse = -Infinity;
  #keyRepeats = new Map();
  #listeners = [];

  constructor(options = {}) {
    super();
    const g = globalThis;
    this.#win = options.window || g;
    this.#doc = options.document || g.document || null;
    this.#nav = options.navigator || g.navigator || null;
    this.#requestFrame = options.requestFrame || ((cb) => g.requestAnimationFrame(cb));
    this.#cancelFrame = options.cancelFrame || ((h) => g.cancelAnimationFrame(h));
    this.#now = options.now || (() => g.performance.now());
  }

  get lastSource() {
    return this.#source;
  }

  start() {
    if (this.#started) return;
    this.#started = true;
    const on = (target, type, fn, capture = false) => {
      if (!target || typeof target.addEventListener !== "function") return;
      target.addEventListener(type, fn, capture);
      this.#listeners.push(() => target.removeEventListener(type, fn, capture));
    };
    on(this.#win, "keydown", (ev) => this.#onKey(ev));
    on(this.#win, "pointerdown", () => {
      this.#pointerUsed = true;
      this.setSource("pointer");
      this.#poll();
    }, true);
    const padsChanged = () => {
      this.#readPads();
      this.#poll();
    };
    on(this.#win, "gamepadconnected", padsChanged);
    on(this.#win, "gamepaddisconnected", padsChanged);
    on(this.#doc, "visibilitychange", () => {
      if (this.#hidden()) {
        this.#gate.clear();
        this.#stick = null;
      } else this.#poll();
    });
    this.#readPads();
    this.#poll();
  }

  stop() {
    if (!this.#started) return;
    this.#started = false;
    for (const off of this.#listeners.splice(0)) off();
    if (this.#frame !== null) this.#cancelFrame(this.#frame);
    this.#frame = null;
    this.#gate.clear();
    this.#stick = null;
    this.#keyRepeats.clear();
  }

  // The source ("pointer", "keyboard" or "gamepad"), the last action and
  // the connected gamepads.
  status() {
    return { source: this.#source, action: this.#action, gamepads: this.#pads.map((p) => ({ ...p })) };
  }

  setSource(source) {
    if (!SOURCES.includes(source) || source === this.#source) return;
    this.#source = source;
    this.dispatchEvent(new CustomEvent("inputsourcechange", { detail: { source } }));
    this.#announceStatus();
  }

  // A short rumble on the first pad, when it has a vibration actuator; at
  // most one per spacing. Answers whether one was asked for.
  pulse(strength = TUNING.pulseStrength, duration = TUNING.pulseDuration) {
    const pad = this.#connectedPads()[0];
    const actuator = pad && pad.vibrationActuator;
    if (!actuator) return false;
    const now = this.#now();
    if (now - this.#lastPulse < TUNING.pulseSpacing) return false;
    this.#lastPulse = now;
    const s = Math.max(0, Math.min(1, Number(strength) || 0));
    try {
      const done =
        typeof actuator.playEffect === "function"
          ? actuator.playEffect("dual-rumble", { startDelay: 0, duration, strongMagnitude: 0.45 * s, weakMagnitude: s })
          : typeof actuator.pulse === "function"
            ? actuator.pulse(s, duration)
            : null;
      if (done && typeof done.catch === "function") done.catch(() => {});
    } catch {
      // A pad that refuses the effect stays silent.
    }
    return true;
  }

  // Sets the source (not for a release, which is no new input), records
  // the action, announces the status and dispatches the action; answers
  // whether a listener handled it.
  #emit(action, source, phase, value, originalEvent) {
    if (phase !== "release") this.setSource(source);
    this.#action = action;
    this.#announceStatus();
    const ev = new CustomEvent("controlleraction", {
      cancelable: true,
      detail: { action, source, phase, value, originalEvent: originalEvent || null },
    });
    return !this.dispatchEvent(ev);
  }

  #announceStatus() {
    this.dispatchEvent(new CustomEvent("controllerstatuschange", { detail: this.status() }));
  }

  #onKey(ev) {
    if (ev.defaultPrevented) return;
    this.#poll();
    const action = keyboardAction(ev, this.#source === "pointer" && !this.#pointerUsed ? null : this.#source);
    if (!action) return;
    // A held key repeats only what may repeat; the other repeats are
    // swallowed when the first press was handled, so holding Escape goes
    // back once.
    if (ev.repeat && !REPEATABLE.has(action)) {
      if (this.#keyRepeats.get(ev.key)) ev.preventDefault();
      return;
    }
    const handled = this.#emit(action, "keyboard", ev.repeat ? "repeat" : "press", 1, ev);
    if (!ev.repeat) this.#keyRepeats.set(ev.key, handled);
    if (handled) ev.preventDefault();
  }

  #hidden() {
    const d = this.#doc;
    return !!d && (d.visibilityState === "hidden" || d.hidden === true);
  }

  #connectedPads() {
    const nav = this.#nav;
    if (!nav || typeof nav.getGamepads !== "function") return [];
    let list;
    try {
      list = nav.getGamepads();
    } catch {
      return [];
    }
    const pads = [];
    for (const p of list || []) if (p && p.connected !== false) pads.push(p);
    return pads;
  }

  // Reads the connected pads; announces the status when their
  // descriptions changed. Answers the pads.
  #readPads() {
    const pads = this.#connectedPads();
    if (!samePads(pads, this.#pads)) {
      this.#pads = pads.map(describePad);
      this.#announceStatus();
    }
    return pads;
  }

  // Asks for the next polling frame unless one is pending or polling
  // cannot run.
  #poll() {
    if (!this.#started || this.#frame !== null || this.#hidden()) return;
    if (!this.#nav || typeof this.#nav.getGamepads !== "function") return;
    this.#frame = this.#requestFrame(() => {
      this.#frame = null;
      this.#step();
    });
  }

  // One polling frame: the first pad's buttons and sticks through the
  // repeat gate, then the next frame.
  #step() {
    if (!this.#started || this.#hidden()) return;
    const pad = this.#readPads()[0];
    const now = this.#now();
    const active = this.#active;
    active.clear();
    if (pad) {
      const buttons = pad.buttons || [];
      for (let i = 0; i < buttons.length; i++) {
        if (!isPressed(buttons[i])) continue;
        const action = gamepadButtonAction(i);
        if (action) active.add(action);
      }
      this.#stick = dominantStickDirection(pad.axes, this.#stick);
      if (this.#stick) active.add("move-" + this.#stick);
      const scroll = rightStickVector(pad.axes);
      if (scroll.x || scroll.y) this.#emit("scroll", "gamepad", "repeat", scroll, null);
    } else this.#stick = null;
    for (const action of active) {
      const phase = this.#gate.update(action, true, now);
      if (phase === "press" || (phase === "repeat" && REPEATABLE.has(action))) this.#emit(action, "gamepad", phase, 1, null);
    }
    for (const action of this.#gate.releaseMissing(active, now)) this.#emit(action, "gamepad", "release", 0, null);
    this.#poll();
  }
}
