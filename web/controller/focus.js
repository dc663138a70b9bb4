// Spatial focus: moves the browser's real focus between focus items and
// focus containers by their position on screen, keeps a roving tabindex in
// every container, remembers the last item per container and per route, and
// primes a selection on every new page so a controller always has a cursor.

import { findDirectionalCandidate } from "./geometry.js";

// Views that carry no container id of their own become containers here.
export const IMPLICIT_CONTAINERS = [
  ["#content .page", "free", "page"],
  ["#content .rail-scroller", "horizontal", "shelf"],
  ["#content .grid", "grid", "grid"],
  ["#content .entity-actions", "horizontal", "actions"],
  ["#content .entity-tabs", "horizontal", "local-tabs"],
  ["#content .settings-card", "vertical", "settings"],
  ["#content .discovery-panel", "grid", "discover"],
  ["#content .section", "vertical", "section"],
  ["#content .library-setup", "vertical", "library-setup"],
  [".library-editor", "vertical", "library-editor"],
  ["#content .storage-sources", "vertical", "storage-sources"],
  ["#content .storage-browser", "vertical", "storage-browser"],
  ["#transport", "horizontal", "transport"],
  [".search-results", "vertical", "search-results"],
  [".transport-panel", "vertical", "transport-panel"],
  [".lyrics-panel", "vertical", "lyrics-panel"],
  [".playback-settings-panel", "vertical", "playback-settings"],
  [".cmdk-panel", "vertical", "commands"],
  [".shortcut-help-panel", "vertical", "shortcut-help"],
  [".scan-panel", "vertical", "scan-panel"],
  [".lightbox", "horizontal", "lightbox"],
  [".action-menu", "vertical", "action-menu"],
  [".playlist-sort-menu", "vertical", "playlist-sort"],
  [".osk-panel", "grid", "on-screen-keyboard"],
  [".controller-menu-panel", "vertical", "controller-menu"],
  [".controller-prompt-panel", "vertical", "controller-prompt"],
  ["#viz-overlay.open", "horizontal", "playback-overlay"],
];

// While one of these is visible, only the containers inside the last one exist.
export const MODAL_SCOPES = [
  ".transport-panel",
  ".lyrics-panel",
  ".playback-settings-panel",
  ".cmdk-panel",
  ".shortcut-help-panel",
  ".scan-panel",
  ".library-editor",
  ".lightbox",
  ".action-menu",
  ".playlist-sort-menu",
  ".osk-panel",
  ".controller-menu-panel",
  ".controller-prompt-panel",
  "#viz-overlay.open",
].join(", ");

const MODAL_CLASSES = MODAL_SCOPES.split(", ")
  .filter((sel) => sel.startsWith("."))
  .map((sel) => sel.slice(1));
const CONTAINER = "[data-focus-container]";
const ACTIONABLE =
  "[data-focus-item], button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]";
const KEY_CLICKS = "button, a[href], summary, input[type=checkbox], input[type=radio], [role=button], [role=switch]";
const DIRECTIONS = new Set(["up", "down", "left", "right"]);
const PULSE_STRENGTH = 0.12;
const PULSE_MS = 20;
// Items whose marks one refresh writes at most; the rest follow next frame.
const WRITES_PER_FRAME = 300;
// Frames a returning route waits for its remembered item to be mounted.
const RESTORE_FRAMES = 30;

const doc = () => globalThis.document;
// Adds or removes a capturing listener where the target takes listeners.
const listen = (target, method, type, fn) => {
  if (target && typeof target[method] === "function") target[method](type, fn, true);
};
const win = () => globalThis.window || globalThis;

// Runs fn once the next frame has been drawn: a task queued from the
// frame's animation callback runs after the frame's style, layout and
// paint, so work done then never holds a frame back. Without animation
// frames, after 16 ms. Answers a function that cancels it.
function afterNextPaint(fn) {
  const w = win();
  let frame = null;
  let timer = null;
  const task = () => {
    timer = null;
    fn();
  };
  if (typeof w.requestAnimationFrame === "function") {
    frame = w.requestAnimationFrame(() => {
      frame = null;
      timer = w.setTimeout(task, 0);
    });
  } else {
    timer = w.setTimeout(task, 16);
  }
  return () => {
    if (frame !== null && typeof w.cancelAnimationFrame === "function") w.cancelAnimationFrame(frame);
    if (timer !== null) w.clearTimeout(timer);
    frame = null;
    timer = null;
  };
}

// The route part of implicit container ids: the hash with every run of
// characters other than letters and digits turned into "-".
export function routeSlug(hash) {
  const slug = String(hash || "")
    .replace(/[^A-Za-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return slug || "home";
}

// The stable identity of a focus item.
export function focusKeyOf(node) {
  if (!node || typeof node.getAttribute !== "function") return "";
  const key = node.getAttribute("data-focus-key");
  if (key) return key;
  if (node.id) return node.id;
  const href = node.getAttribute("href");
  if (href) return href;
  return (node.getAttribute("aria-label") || node.textContent || "").trim();
}

// Whether a node is shown and usable: in the document, not hidden by
// attribute, style, a closed disclosure or an inert ancestor, with a box.
export function isVisible(node) {
  if (!node || !node.isConnected) return false;
  if (node.hidden || node.disabled || node.getAttribute("aria-hidden") === "true") return false;
  if (node.closest("[hidden], [inert], [aria-hidden='true']")) return false;
  for (let d = node.closest("details"); d; d = d.parentElement && d.parentElement.closest("details")) {
    if (!d.hasAttribute("open") && !(node.tagName === "SUMMARY" && node.parentElement === d)) return false;
  }
  if (typeof node.checkVisibility === "function") {
    if (!node.checkVisibility({ visibilityProperty: true })) return false;
  } else if (typeof win().getComputedStyle === "function") {
    const style = win().getComputedStyle(node);
    if (style.display === "none" || style.visibility === "hidden") return false;
  }
  const r = node.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
}

// The container an item belongs to: the nearest one above it.
export function containerOf(node) {
  const parent = node && node.parentElement;
  return parent ? parent.closest(CONTAINER) : null;
}

// Whether an actionable element can be an item of its container: not
// ignored and not inside another actionable element of the same container.
function eligible(node, container) {
  if (node.hasAttribute("data-controller-ignore")) return false;
  for (let up = node.parentElement; up && up !== container; up = up.parentElement) {
    if (up.matches(ACTIONABLE)) return false;
  }
  return true;
}

// The visible items of a container in document order.
export function itemsOf(container) {
  return Array.from(container.querySelectorAll(ACTIONABLE)).filter(
    (node) => containerOf(node) === container && eligible(node, container) && isVisible(node),
  );
}

// The eligible elements of every container in one pass over the document,
// visible or not: visibility is read only where a choice needs it, so a
// refresh after a large update does not lay out every row one by one.
function groupItems(root) {
  const groups = new Map();
  for (const node of root.querySelectorAll(ACTIONABLE)) {
    const container = containerOf(node);
    if (!container || !eligible(node, container)) continue;
    let group = groups.get(container);
    if (!group) groups.set(container, (group = []));
    group.push(node);
  }
  return groups;
}

const firstVisible = (nodes) => nodes.find((n) => isVisible(n));

// The nearest of nodes from rect in a direction that is really shown
// (boxes alone miss hidden styles), or null.
function nearestShown(rect, nodes, direction) {
  const candidates = [];
  nodes.forEach((node, order) => {
    const r = node.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) candidates.push({ node, rect: r, order, key: focusKeyOf(node) });
  });
  for (;;) {
    const best = findDirectionalCandidate(rect, candidates, direction, { halfPlaneTolerance: 1 });
    if (!best || isVisible(best.node)) return best || null;
    candidates.splice(candidates.indexOf(best), 1);
  }
}

// Steps a focused select, range or number input for left and right;
// returns whether the control took the step.
export function adjustNativeControl(control, direction) {
  if (!control || (direction !== "left" && direction !== "right")) return false;
  const delta = direction === "right" ? 1 : -1;
  const before = control.value;
  if (control.tagName === "SELECT") {
    const options = Array.from(control.options || []);
    for (let i = control.selectedIndex + delta; i >= 0 && i < options.length; i += delta) {
      if (!options[i].disabled) {
        control.selectedIndex = i;
        break;
      }
    }
  } else if (control.tagName === "INPUT" && (control.type === "range" || control.type === "number")) {
    stepInput(control, delta);
  } else {
    return false;
  }
  if (control.value !== before) {
    const Ev = globalThis.Event;
    control.dispatchEvent(new Ev("input", { bubbles: true }));
    control.dispatchEvent(new Ev("change", { bubbles: true }));
  }
  return true;
}

function stepInput(control, delta) {
  try {
    if (delta > 0) control.stepUp();
    else control.stepDown();
    return;
  } catch {
    // Fall through to stepping by hand.
  }
  const step = parseFloat(control.step) || 1;
  let next = (parseFloat(control.value) || 0) + delta * step;
  const min = parseFloat(control.min);
  const max = parseFloat(control.max);
  if (Number.isFinite(min)) next = Math.max(min, next);
  if (Number.isFinite(max)) next = Math.min(max, next);
  control.value = String(next);
}

// Whether a box lies wholly inside the scrolling area around the node.
function insideScroller(node, rect) {
  const content = doc().getElementById("content");
  const area = content && content.contains(node) ? content.getBoundingClientRect() : null;
  const view = win();
  const top = area ? area.top : 0;
  const left = area ? area.left : 0;
  const bottom = area ? area.bottom : view.innerHeight || 0;
  const right = area ? area.right : view.innerWidth || 0;
  return rect.top >= top && rect.bottom <= bottom && rect.left >= left && rect.right <= right;
}

// A container's box; one whose own box is empty (its items placed
// absolutely) takes the box around its items.
function containerRect({ node, items }) {
  const r = node.getBoundingClientRect();
  if (r.width > 0 && r.height > 0) return r;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const item of items) {
    const b = item.getBoundingClientRect();
    if (!(b.width > 0 && b.height > 0)) continue;
    left = Math.min(left, b.left);
    top = Math.min(top, b.top);
    right = Math.max(right, b.right);
    bottom = Math.max(bottom, b.bottom);
  }
  return { left, top, width: right - left, height: bottom - top };
}

export class SpatialFocusManager {
  constructor({ input } = {}) {
    this.input = input || null;
    this.containerMemory = new Map();
    this.routeMemory = new Map();
    this.provisional = false;
    this.writesPending = false;
    this.dirty = true;
    this.found = null;
    this.restoreFrames = 0;
    this.frame = null;
    this.observer = null;
    this.focusing = false;
    this.explicitSeq = 0;
    this.onAction = (ev) => this.handleAction(ev);
    this.onSource = (ev) => this.applySource(ev.detail && ev.detail.source);
    this.onFocusIn = (ev) => this.remember(ev.target);
    this.onPointerMove = () => this.pointerTookOver();
    this.onPointerDown = () => {
      this.provisional = false;
    };
  }

  start() {
    const d = doc();
    const w = win();
    if (this.input) {
      this.input.addEventListener("controlleraction", this.onAction);
      this.input.addEventListener("inputsourcechange", this.onSource);
    }
    listen(d, "addEventListener", "focusin", this.onFocusIn);
    listen(w, "addEventListener", "pointermove", this.onPointerMove);
    listen(w, "addEventListener", "pointerdown", this.onPointerDown);
    if (typeof w.MutationObserver === "function" && d.body) {
      this.observer = new w.MutationObserver(() => {
        this.dirty = true;
        this.requestRefresh();
      });
      this.observer.observe(d.body, {
        childList: true,
        subtree: true,
        attributes: true,
        attributeFilter: ["hidden", "disabled", "aria-hidden"],
      });
    }
    // The first refresh lays the page out: it waits until the page has
    // been drawn.
    this.requestRefresh();
  }

  stop() {
    const d = doc();
    const w = win();
    if (this.input) {
      this.input.removeEventListener("controlleraction", this.onAction);
      this.input.removeEventListener("inputsourcechange", this.onSource);
    }
    listen(d, "removeEventListener", "focusin", this.onFocusIn);
    listen(w, "removeEventListener", "pointermove", this.onPointerMove);
    listen(w, "removeEventListener", "pointerdown", this.onPointerDown);
    if (this.observer) this.observer.disconnect();
    this.observer = null;
    if (this.frame !== null) this.frame();
    this.frame = null;
  }

  // Coalesces refresh requests into one per frame, run once the frame has
  // been drawn (its reads of boxes and writes of marks stay out of the
  // page's drawing). A refresh that only goes on marking a large update
  // reuses the containers found, when the document has not changed since.
  requestRefresh() {
    if (this.frame !== null) return;
    this.frame = afterNextPaint(() => {
      this.frame = null;
      this.refresh({ reuse: this.writesPending && !this.dirty && !!this.observer });
    });
  }

  get navigating() {
    const body = doc().body;
    return !!body && body.classList.contains("controller-navigation");
  }

  routeKey() {
    return (globalThis.location && globalThis.location.hash) || "";
  }

  // Containers: implicit ones promoted, explicit ones given an id.
  promote() {
    const d = doc();
    const slug = routeSlug(this.routeKey());
    for (const [selector, axis, kind] of IMPLICIT_CONTAINERS) {
      let n = 0;
      for (const node of d.querySelectorAll(selector)) {
        const index = n++;
        if (node.getAttribute("data-focus-container")) continue;
        node.setAttribute("data-focus-container", `auto:${slug}:${kind}:${index}`);
        node.setAttribute("data-focus-axis", axis);
        node.setAttribute("data-focus-generated", "");
      }
    }
    for (const node of d.querySelectorAll("[data-focus-container='']")) {
      node.setAttribute("data-focus-container", node.id || "focus-container-" + ++this.explicitSeq);
    }
  }

  // The last visible modal scope, if any.
  modalScope() {
    const d = doc();
    if (typeof d.getElementsByClassName !== "function") {
      let last = null;
      for (const node of d.querySelectorAll(MODAL_SCOPES)) if (isVisible(node)) last = node;
      return last;
    }
    // Class lookups are far cheaper than matching the whole list of
    // selectors against every element of a large page.
    let last = null;
    const consider = (node) => {
      if (!isVisible(node)) return;
      if (!last || last.compareDocumentPosition(node) & 4) last = node;
    };
    for (const cls of MODAL_CLASSES) for (const node of d.getElementsByClassName(cls)) consider(node);
    const viz = d.getElementById("viz-overlay");
    if (viz && viz.classList.contains("open")) consider(viz);
    return last;
  }

  // The navigable containers with their items, in document order.
  containers() {
    const scope = this.modalScope();
    const groups = groupItems(scope || doc().body);
    const out = [];
    for (const node of doc().querySelectorAll(CONTAINER)) {
      if (scope && !scope.contains(node)) continue;
      const items = groups.get(node);
      if (items && firstVisible(items)) out.push({ node, items });
    }
    return out;
  }

  entryOf(entry, preferredKey) {
    const key = preferredKey || this.containerMemory.get(entry.node.getAttribute("data-focus-container"));
    if (key) {
      const hit = entry.items.find((n) => focusKeyOf(n) === key && isVisible(n));
      if (hit) return hit;
    }
    return entry.items.find((n) => n.getAttribute("tabindex") === "0" && isVisible(n)) || firstVisible(entry.items);
  }

  defaultContainer(list) {
    const content = doc().getElementById("content");
    const inside = list.filter((c) => content && content.contains(c.node));
    const pool = inside.length ? inside : list;
    const has = (pred) => pool.find((c) => pred(c.node));
    return (
      has((n) => n.classList.contains("entity-actions")) ||
      has((n) => n.classList.contains("grid")) ||
      has((n) => n.classList.contains("rail-scroller")) ||
      has((n) => n.hasAttribute("data-focus-default")) ||
      has((n) => !n.classList.contains("page")) ||
      pool[0] ||
      null
    );
  }

  // The container of the route's memory, else the default one.
  homeContainer(list) {
    const memory = this.routeMemory.get(this.routeKey());
    const remembered = memory && list.find((c) => c.node.getAttribute("data-focus-container") === memory.container);
    return remembered ? { entry: remembered, key: memory.key } : { entry: this.defaultContainer(list), key: null };
  }

  refresh({ reuse = false } = {}) {
    const d = doc();
    if (!d.body) return [];
    let list = reuse && this.found ? this.found.filter((c) => c.node.isConnected) : null;
    if (!list) {
      this.promote();
      list = this.containers();
    }
    this.found = list;
    this.dirty = false;
    const before = d.activeElement;
    if (this.provisional) this.settleProvisional(list);
    else if ((!before || before === d.body || !before.isConnected) && this.navigating) {
      const home = this.homeContainer(list);
      if (home.entry) this.focus(this.entryOf(home.entry, home.key), { noScroll: true });
    }
    // Every read first, then the roving tabindex written in one go, so the
    // writes never force a style pass between reads.
    // A large update is marked over several frames, a bounded batch each.
    const active = d.activeElement;
    const currents = list.map((c) => (c.items.includes(active) ? active : this.entryOf(c)));
    let budget = WRITES_PER_FRAME;
    this.writesPending = false;
    list.forEach((c, i) => {
      for (const item of c.items) {
        const tab = item === currents[i] ? "0" : "-1";
        const marked = item.hasAttribute("data-focus-item");
        if (marked && item.getAttribute("tabindex") === tab) continue;
        if (budget <= 0 && tab !== "0") {
          this.writesPending = true;
          continue;
        }
        budget--;
        if (!marked) item.setAttribute("data-focus-item", "");
        item.setAttribute("tabindex", tab);
      }
    });
    if (this.writesPending) this.requestRefresh();
    return list;
  }

  // The pending first selection of a page: a route seen before gets its
  // remembered item back (scrolling to where it was so a windowed grid
  // mounts it), a new one its default container's entry.
  settleProvisional(list) {
    const memory = this.routeMemory.get(this.routeKey());
    const active = doc().activeElement;
    if (memory) {
      const entry = list.find((c) => c.node.getAttribute("data-focus-container") === memory.container);
      const hit = entry && entry.items.find((n) => focusKeyOf(n) === memory.key && isVisible(n));
      const content = doc().getElementById("content");
      if (content && memory.scroll && !this.scrollRestored) {
        content.scrollTop = memory.scroll;
        this.scrollRestored = true;
      }
      if (hit) {
        // Scrolled where it was, then only as far as needed to show it whole.
        if (active !== hit) this.focus(hit);
        this.restoreFrames = 0;
        return;
      }
      if (this.restoreFrames > 0) {
        this.restoreFrames--;
        this.requestRefresh();
        return;
      }
    }
    const target = this.defaultContainer(list);
    if (target && !target.node.contains(active)) this.focus(this.entryOf(target), { noScroll: true });
  }

  // afterPaint: the selection is pending at once (an action before it is
  // settled keeps its own), and the refresh that settles it waits until
  // the page has been drawn.
  primeInitialSelection({ afterPaint = false } = {}) {
    const body = doc().body;
    if (!body) return;
    this.provisional = true;
    this.scrollRestored = false;
    this.restoreFrames = RESTORE_FRAMES;
    body.classList.add("controller-navigation");
    if (!body.getAttribute("data-input-source")) body.setAttribute("data-input-source", "keyboard");
    if (!afterPaint) {
      this.refresh();
      return;
    }
    this.dirty = true;
    this.requestRefresh();
  }

  focus(node, { noScroll, rect } = {}) {
    if (!node || typeof node.focus !== "function") return false;
    // A box already read while the layout was clean tells whether scrolling is needed.
    const scroll = !noScroll && !(rect && insideScroller(node, rect));
    node.setAttribute("tabindex", "0");
    this.focusing = true;
    try {
      node.focus({ preventScroll: true });
      if (scroll && typeof node.scrollIntoView === "function") node.scrollIntoView({ block: "nearest", inline: "nearest" });
      this.remember(node);
    } finally {
      this.focusing = false;
    }
    if (this.input && this.input.lastSource === "gamepad" && typeof this.input.pulse === "function") {
      this.input.pulse(PULSE_STRENGTH, PULSE_MS);
    }
    return doc().activeElement === node;
  }

  // Memory per container and per route, taken whenever an item gains focus.
  // A provisional selection leaves the memory alone.
  remember(node) {
    if (this.focusing && this.provisional) return;
    if (!this.focusing && node !== doc().activeElement) return;
    if (!this.focusing) this.provisional = false;
    const container = containerOf(node);
    if (!container || !node.hasAttribute || !node.matches(ACTIONABLE)) return;
    const id = container.getAttribute("data-focus-container");
    const key = focusKeyOf(node);
    if (!id || !key) return;
    this.containerMemory.set(id, key);
    const content = doc().getElementById("content");
    this.routeMemory.set(this.routeKey(), { container: id, key, scroll: content ? content.scrollTop : 0 });
  }

  move(direction) {
    if (!DIRECTIONS.has(direction)) return false;
    const list = this.refresh();
    const active = doc().activeElement;
    const holder = containerOf(active);
    const current = list.find((c) => c.node === holder && c.items.includes(active) && isVisible(active));
    if (!current) {
      const home = this.homeContainer(list);
      return home.entry ? this.focus(this.entryOf(home.entry, home.key)) : false;
    }
    const origin = current.items.includes(active) ? active : this.entryOf(current);
    const originRect = origin.getBoundingClientRect();
    const best = nearestShown(originRect, current.items.filter((n) => n !== origin), direction);
    if (best) return this.focus(best.node, { rect: best.rect });
    const next = this.neighbour(list, current, direction);
    if (next) return this.focus(this.entryOf(next));
    return this.moveInEnclosing(list, current, originRect, direction);
  }

  // Leaving a container nested in another (a tab strip inside the page):
  // the enclosing containers' own items in that direction, nearest first.
  moveInEnclosing(list, current, originRect, direction) {
    const enclosing = list.filter((c) => c !== current && c.node.contains(current.node));
    enclosing.sort((a, b) => (a.node.contains(b.node) ? 1 : b.node.contains(a.node) ? -1 : 0));
    for (const c of enclosing) {
      const best = nearestShown(originRect, c.items.filter((n) => !current.node.contains(n)), direction);
      if (best) return this.focus(best.node, { rect: best.rect });
    }
    return false;
  }

  // The container to enter when leaving one: its exit attribute, else the
  // nearest container in that direction by the same ranking.
  neighbour(list, current, direction) {
    const exit = current.node.getAttribute("data-focus-exit-" + direction);
    if (exit) {
      const named = list.find((c) => c.node.getAttribute("data-focus-container") === exit);
      if (named) return named;
    }
    const candidates = [];
    list.forEach((c, order) => {
      if (c === current || c.node.contains(current.node) || current.node.contains(c.node)) return;
      candidates.push({ entry: c, rect: containerRect(c), order, key: c.node.getAttribute("data-focus-container") });
    });
    const best = findDirectionalCandidate(containerRect(current), candidates, direction, { halfPlaneTolerance: 1 });
    return best ? best.entry : null;
  }

  handleAction(ev) {
    const detail = ev.detail || {};
    if (detail.phase === "release") return;
    this.provisional = false;
    const action = detail.action || "";
    const active = doc().activeElement;
    if (action.startsWith("move-")) {
      const direction = action.slice(5);
      if (adjustNativeControl(active, direction) || this.move(direction)) ev.preventDefault();
      return;
    }
    if (action !== "accept" || !active || active === doc().body) return;
    if (detail.source === "gamepad") {
      if (detail.phase === "repeat" && !active.hasAttribute("data-controller-repeat")) return;
      active.click();
      ev.preventDefault();
    } else if (active.matches(KEY_CLICKS)) {
      active.click();
      ev.preventDefault();
    }
  }

  applySource(source) {
    const body = doc().body;
    if (!body || !source) return;
    // Written only on a change: a body attribute restyles the whole page.
    const on = source !== "pointer";
    if (body.classList.contains("controller-navigation") !== on) body.classList.toggle("controller-navigation", on);
    if (body.getAttribute("data-input-source") !== source) body.setAttribute("data-input-source", source);
  }

  // A pointer moving while controller navigation is on hands back to hover.
  pointerTookOver() {
    if (!this.navigating) return;
    const body = doc().body;
    body.classList.remove("controller-navigation");
    body.setAttribute("data-input-source", "pointer");
    if (this.input && typeof this.input.setSource === "function") this.input.setSource("pointer");
  }
}
