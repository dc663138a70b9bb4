// The windowed grid on the fake DOM with a simple layout: a 878 px wide grid
// of 200 x 300 px cards with 26 px gaps (4 columns, a 326 px row stride) in
// an 800 px high #content scroller.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";
import { VirtualClock } from "./virtual-clock.mjs";

const { virtualGrid, railLetters, railLetter } = await import("../../../web/ui/virtual-grid.js");
const { el } = await import("../../../web/ui/ui.js");

const COLS = 4;
const CARD_W = 200;
const CARD_H = 300;
const GAP = 26;
const STRIDE = CARD_H + GAP;
const VIEW_H = 800;

let doc;
let clock;
let content;
let savedRect;
let proto;

// Boxes from the layout above: the wrapper scrolls with #content, the grid
// moves by its translateY, placed cards sit at their left/top, cards in
// flow fill rows of four.
function layoutRect() {
  const top0 = -content.scrollTop;
  if (this === content) return { top: 0, left: 0, width: 900, height: VIEW_H, bottom: VIEW_H, right: 900 };
  if (this.classList.contains("vgrid-wrap")) return { top: top0, left: 0, width: 878, height: 0, bottom: top0, right: 878 };
  const wrap = this.closest(".vgrid-wrap");
  const translate = (g) => {
    const m = /translateY\(([-\d.]+)px\)/.exec(g.style.transform || "");
    return m ? Number(m[1]) : 0;
  };
  if (this.getAttribute("data-focus-axis") === "grid") {
    const t = top0 + translate(this);
    return { top: t, left: 0, width: 878, height: 0, bottom: t, right: 878 };
  }
  if (wrap && this.classList.contains("card")) {
    const grid = this.parentNode;
    const gridTop = top0 + translate(grid);
    let top;
    let left;
    if (this.style.position === "absolute") {
      top = gridTop + parseFloat(this.style.top);
      left = parseFloat(this.style.left);
    } else {
      const i = grid.children.indexOf(this);
      top = gridTop + Math.floor(i / COLS) * STRIDE;
      left = (i % COLS) * (CARD_W + GAP);
    }
    return { top, left, width: CARD_W, height: CARD_H, bottom: top + CARD_H, right: left + CARD_W };
  }
  return { top: 0, left: 0, width: 0, height: 0, bottom: 0, right: 0 };
}

beforeEach(() => {
  doc = installFakeDocument();
  clock = new VirtualClock();
  proto = Object.getPrototypeOf(doc.createElement("div"));
  savedRect = proto.getBoundingClientRect;
  proto.getBoundingClientRect = layoutRect;
  globalThis.window = {
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (h) => clock.clearTimeout(h),
    getComputedStyle: () => ({ rowGap: GAP + "px", columnGap: GAP + "px" }),
    innerHeight: VIEW_H,
  };
  content = el("div", { id: "content" });
  content.clientHeight = VIEW_H;
  doc.body.appendChild(content);
});

afterEach(() => {
  proto.getBoundingClientRect = savedRect;
  delete globalThis.window;
});

const albums = (n, from = 0) =>
  Array.from({ length: n }, (_, i) => ({ id: "a" + (from + i), title: String.fromCharCode(65 + ((from + i) % 26)) + " album" }));

function makeGrid(items, extra = {}) {
  const built = { count: 0 };
  const grid = virtualGrid({
    items,
    gridClass: "grid",
    focusContainer: "test",
    cardKey: (x) => x.id,
    alphaOf: (x) => x.title,
    buildCard: (item) => {
      built.count++;
      return el("div", { class: "card", "data-id": item.id }, item.title);
    },
    ...extra,
  });
  return { grid, built };
}

// Counts the DOM calls made on the grid's inner element from now on.
function domCalls(grid) {
  const inner = grid.querySelector("[data-focus-axis=grid]");
  const seen = { count: 0 };
  for (const m of ["appendChild", "removeChild", "insertBefore", "replaceChild"]) {
    const own = inner[m].bind(inner);
    inner[m] = (...args) => {
      seen.count++;
      return own(...args);
    };
  }
  return seen;
}

const mounted = (grid) => grid.querySelectorAll(".card");
const ids = (grid) => mounted(grid).map((c) => c.getAttribute("data-id"));

async function scrollTo(top) {
  content.scrollTop = top;
  await clock.advance(300);
}

describe("windowing", () => {
  it("keeps a 7,500 item list to the visible rows plus 18 rows, wherever it scrolls", async () => {
    const { grid } = makeGrid(albums(7500));
    content.appendChild(grid);
    await clock.advance(0);
    assert.equal(grid.querySelector(".vgrid-space").style.height, Math.ceil(7500 / COLS) * STRIDE + "px");
    const visibleRows = Math.ceil(VIEW_H / STRIDE) + 1;
    for (const top of [0, 5 * STRIDE, 400 * STRIDE + 100, 1000 * STRIDE, 1874 * STRIDE, 3 * STRIDE]) {
      await scrollTo(top);
      const shown = ids(grid);
      assert.ok(shown.length > 0 && shown.length <= (visibleRows + 18) * COLS, `${shown.length} cards at ${top}`);
      const firstVisible = Math.min(7499, Math.floor(top / STRIDE) * COLS);
      assert.ok(shown.includes("a" + firstVisible), `the card at the top of the view is mounted at ${top}`);
      const card = grid.querySelector(`[data-id=a${firstVisible}]`);
      assert.equal(card.style.top, Math.floor(firstVisible / COLS) * STRIDE + "px");
      assert.equal(card.style.left, (firstVisible % COLS) * (CARD_W + GAP) + "px");
    }
  });

  it("does not re-window while four spare rows remain", async () => {
    const { grid, built } = makeGrid(albums(2000));
    content.appendChild(grid);
    await clock.advance(0);
    await scrollTo(100 * STRIDE);
    const before = ids(grid);
    const made = built.count;
    await scrollTo(102 * STRIDE);
    assert.deepEqual(ids(grid), before);
    assert.equal(built.count, made);
  });

  it("an update that only appends rebuilds no card and moves nothing", async () => {
    const items = albums(3000);
    const { grid, built } = makeGrid(items);
    content.appendChild(grid);
    await clock.advance(0);
    await scrollTo(200 * STRIDE);
    const before = mounted(grid).map((c) => [c, c.style.top, c.style.left]);
    const made = built.count;
    const dom = domCalls(grid);
    grid.update(items.concat(albums(400, 3000)));
    await clock.advance(300);
    assert.equal(built.count, made, "no card rebuilt");
    assert.equal(dom.count, 0, "no card re-attached");
    assert.deepEqual(mounted(grid).map((c) => [c, c.style.top, c.style.left]), before);
    assert.equal(content.scrollTop, 200 * STRIDE);
    assert.equal(grid.querySelector(".vgrid-space").style.height, Math.ceil(3400 / COLS) * STRIDE + "px");
  });

  it("a row inserted above keeps the same cards at the same screen positions", async () => {
    const items = albums(3000);
    const { grid, built } = makeGrid(items);
    content.appendChild(grid);
    await clock.advance(0);
    await scrollTo(300 * STRIDE + 50);
    const screen = () => mounted(grid).map((c) => [c.getAttribute("data-id"), c, c.getBoundingClientRect().top]);
    const before = screen();
    const made = built.count;
    const dom = domCalls(grid);
    grid.update(albums(COLS, 90000).concat(items));
    await clock.advance(300);
    assert.equal(built.count, made);
    assert.equal(dom.count, 0, "no card re-attached");
    assert.deepEqual(screen(), before);
    assert.equal(content.scrollTop, 301 * STRIDE + 50);
  });

  it("rebuilds only the card whose stamp changed", async () => {
    // A newer record, and a cover that has come since the card was built.
    const cases = [
      ["updated", {}, { updatedAt: 5 }],
      ["cover ready", { hasArt: false }, { hasArt: true }],
    ];
    for (const [name, before, after] of cases) {
      const items = albums(500).map((x) => (x.id === "a2" ? { ...x, ...before } : x));
      const { grid, built } = makeGrid(items);
      content.appendChild(grid);
      await clock.advance(0);
      const old = grid.querySelector("[data-id=a2]");
      const made = built.count;
      const next = items.map((x) => (x.id === "a2" ? { ...x, ...after, title: "Renamed" } : { ...x }));
      grid.update(next);
      await clock.advance(300);
      assert.equal(built.count, made + 1, name);
      const fresh = grid.querySelector("[data-id=a2]");
      assert.notEqual(fresh, old, name);
      assert.equal(fresh.textContent, "Renamed", name);
      assert.equal(fresh.style.top, old.style.top, name);
      grid.remove();
    }
  });

  it("a list without identities is rebuilt around the same scroll position", async () => {
    const { grid, built } = makeGrid(albums(800), { cardKey: undefined });
    content.appendChild(grid);
    await clock.advance(0);
    await scrollTo(50 * STRIDE);
    const made = built.count;
    grid.update(albums(800).reverse());
    await clock.advance(300);
    assert.ok(built.count > made, "cards that capture their position are built again");
    assert.equal(ids(grid).includes("a" + (799 - 50 * COLS)), true);
  });

  it("a rebuilt list gives focus back to the card with the same focus key", async () => {
    const { grid } = makeGrid(albums(300), {
      cardKey: undefined,
      buildCard: (item) => el("div", { class: "card", "data-id": item.id, "data-focus-key": "k:" + item.id }, item.title),
    });
    content.appendChild(grid);
    await clock.advance(0);
    const old = grid.querySelector("[data-id=a5]");
    old.focus();
    grid.update(albums(300));
    await clock.advance(300);
    const now = doc.activeElement;
    assert.notEqual(now, old, "the row was built again");
    assert.equal(now.getAttribute("data-focus-key"), "k:a5");
    assert.equal(grid.contains(now), true);
  });

  it("a focused card rebuilt for its newer record keeps the focus", async () => {
    // The catalogue follow refreshes a grid while the user sits on a card:
    // its cover arriving must not drop the focus to the page.
    const items = albums(300).map((x) => (x.id === "a4" ? { ...x, hasArt: false } : x));
    const { grid } = makeGrid(items, {
      buildCard: (item) => el("div", { class: "card", "data-id": item.id, "data-focus-key": item.id }, item.title),
    });
    content.appendChild(grid);
    await clock.advance(0);
    const old = grid.querySelector("[data-id=a4]");
    old.focus();
    grid.update(items.map((x) => (x.id === "a4" ? { ...x, hasArt: true } : x)));
    await clock.advance(300);
    const now = doc.activeElement;
    assert.notEqual(now, old, "the card was built again");
    assert.equal(now.getAttribute("data-id"), "a4");
    assert.equal(grid.contains(now), true);
  });
});

describe("attaching", () => {
  for (const c of [
    { name: "inserted at once", at: 0, renders: true },
    { name: "inserted after a second", at: 1000, renders: true },
    { name: "inserted after 4.7 s", at: 4700, renders: true },
    { name: "inserted after the retries ran out", at: 6000, renders: false },
  ]) {
    it(c.name, async () => {
      const { grid } = makeGrid(albums(100));
      await clock.advance(c.at);
      assert.equal(mounted(grid).length, 0, "nothing before it is in the page");
      content.appendChild(grid);
      await clock.advance(40);
      assert.equal(mounted(grid).length > 0, c.renders);
    });
  }
});

describe("alphabet rail", () => {
  const named = (names) => names.map((title, i) => ({ id: "n" + i, title }));
  const letters = (n, pool) => named(Array.from({ length: n }, (_, i) => pool[i % pool.length]));
  for (const c of [
    { name: "60 items", items: letters(60, ["Alpha", "Beta", "Gamma", "Delta", "Echo"]), want: null },
    { name: "three letters", items: letters(61, ["Alpha", "Beta", "Gamma"]), want: null },
    { name: "digits and accents count as #", items: letters(61, ["Beta", "1999", "Élan", "alpha", "Zed"]), want: ["#", "A", "B", "Z"] },
    { name: "blank names count as #", items: letters(61, ["  ", "Cat", "Dog", "Eel"]), want: ["#", "C", "D", "E"] },
  ]) {
    it(c.name, async () => {
      const got = railLetters(c.items, (x) => x.title);
      assert.deepEqual(got && got.map(([l]) => l), c.want);
      const { grid } = makeGrid(c.items);
      const rail = grid.querySelector(".alpha-rail");
      assert.equal(!!rail, !!c.want);
      if (rail) {
        assert.equal(rail.getAttribute("aria-label"), "Jump to letter");
        assert.deepEqual(rail.querySelectorAll("button").map((b) => b.textContent), c.want);
      }
    });
  }

  it("a letter scrolls to its first item's row", async () => {
    const items = named([...Array(400).fill("Apple"), ...Array(10).fill("Mango"), "Zebra", "Kiwi"]);
    const { grid } = makeGrid(items);
    content.appendChild(grid);
    await clock.advance(0);
    grid.querySelector(".alpha-rail [data-letter=M]").click();
    assert.equal(content.scrollTop, Math.floor(400 / COLS) * STRIDE);
    assert.ok(ids(grid).includes("n400"));
    grid.querySelector(".alpha-rail [data-letter=K]").click();
    assert.equal(content.scrollTop, Math.floor(411 / COLS) * STRIDE);
  });

  it("takes the first character upper-cased", () => {
    assert.deepEqual(["apple", " zed", "", null, "9", "ñu"].map(railLetter), ["A", "Z", "#", "#", "#", "#"]);
  });
});
