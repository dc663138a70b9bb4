// Which focus candidate lies next in a direction: box normalisation, the
// rank tuple and the winner on a card row, a grid, an offset grid and at
// the half-plane's edge.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { compareRank, directionalRank, findDirectionalCandidate, normalizeRect } from "../../../web/controller/geometry.js";

const box = (left, top, width = 100, height = 100) => ({ left, top, width, height });

// Cards of `columns` columns and `rows` rows, 100 px squares 10 px apart,
// row r shifted right by shift(r); keys "r<row>c<column>".
function grid(rows, columns, shift = () => 0) {
  const cards = [];
  for (let r = 0; r < rows; r++)
    for (let c = 0; c < columns; c++) cards.push({ rect: box(shift(r) + c * 110, r * 110), key: `r${r}c${c}`, order: cards.length });
  return cards;
}

function from(cards, key, direction, options) {
  const origin = cards.find((c) => c.key === key);
  const found = findDirectionalCandidate(origin.rect, cards.filter((c) => c !== origin), direction, options);
  return found ? found.key : null;
}

describe("normalizeRect", () => {
  it("fills in the missing edges, never a negative size, and the centre", () => {
    const CASES = [
      [{ left: 10, top: 20, width: 30, height: 40 }, { left: 10, top: 20, right: 40, bottom: 60, width: 30, height: 40, centerX: 25, centerY: 40 }],
      [{ x: 5, y: 6, width: 10, height: 2 }, { left: 5, top: 6, right: 15, bottom: 8, width: 10, height: 2, centerX: 10, centerY: 7 }],
      [{ left: 0, top: 0, right: 50, bottom: 10 }, { left: 0, top: 0, right: 50, bottom: 10, width: 50, height: 10, centerX: 25, centerY: 5 }],
      [{ left: 10, top: 10, width: -5, height: -1 }, { left: 10, top: 10, right: 10, bottom: 10, width: 0, height: 0, centerX: 10, centerY: 10 }],
      [null, { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0, centerX: 0, centerY: 0 }],
    ];
    for (const [rect, want] of CASES) assert.deepEqual(normalizeRect(rect), want, JSON.stringify(rect));
  });
});

describe("directionalRank", () => {
  it("ranks by overlap, primary gap, perpendicular gap and distance, angle, order and key", () => {
    const O = box(0, 0);
    const CASES = [
      // Right, overlapping rows: 50 px ahead, centres 50 px apart across.
      [box(150, 50), "right", [0, 50, 0, 50, Math.atan2(50, 150)]],
      // Down, not overlapping across: 20 px apart across, 30 px below.
      [box(120, 130), "down", [1, 30, 20, 120, Math.atan2(120, 130)]],
      // Up and left measure from the origin's top and left edges.
      [box(0, -160), "up", [0, 60, 0, 0, 0]],
      [box(-105, 0), "move-left", [0, 5, 0, 0, 0]],
      // Overlapping along the direction: no primary gap.
      [box(60, 0), "right", [0, 0, 0, 0, 0]],
    ];
    for (const [candidate, direction, want] of CASES) {
      assert.deepEqual(directionalRank(O, candidate, direction, 1, 7, "k"), [...want, 7, "k"], `${direction} ${JSON.stringify(candidate)}`);
    }
  });

  it("skips boxes without size and those not ahead by more than the tolerance", () => {
    const O = box(0, 0);
    const CASES = [
      [box(200, 0, 0, 100), "right", 1, false],
      [box(200, 0, 100, 0), "right", 1, false],
      [box(-200, 0), "right", 1, false],
      [box(1, 0), "right", 1, false],
      [box(1.5, 0), "right", 1, true],
      [box(1, 0), "right", 0, true],
      [box(0, 0), "down", 0, false],
      [box(0, -2), "up", 1, true],
    ];
    for (const [candidate, direction, tolerance, ranked] of CASES) {
      assert.equal(directionalRank(O, candidate, direction, tolerance, 0, "") !== null, ranked, `${direction} ${JSON.stringify(candidate)} ±${tolerance}`);
    }
  });

  it("compares numbers numerically and texts in locale order", () => {
    const CASES = [
      [[0, 9], [1, 0], -1],
      [[0, 10], [0, 9], 1],
      [[0, 0, "b"], [0, 0, "a"], 1],
      [[0, 0, "card:2"], [0, 0, "card:2"], 0],
    ];
    for (const [a, b, sign] of CASES) assert.equal(Math.sign(compareRank(a, b)), sign, `${a} vs ${b}`);
  });
});

describe("findDirectionalCandidate", () => {
  it("moves along a card row and finds nothing beyond its ends", () => {
    const row = grid(1, 5);
    const CASES = [
      ["r0c2", "right", "r0c3"],
      ["r0c2", "left", "r0c1"],
      ["r0c0", "left", null],
      ["r0c4", "right", null],
      ["r0c2", "up", null],
      ["r0c2", "down", null],
    ];
    for (const [start, direction, want] of CASES) assert.equal(from(row, start, direction), want, `${start} ${direction}`);
  });

  it("stays in the row in a grid: never wraps to the next row's first card", () => {
    const cards = grid(3, 4);
    const CASES = [
      ["r0c3", "right", null],
      ["r1c3", "right", null],
      ["r1c0", "left", null],
      ["r0c1", "down", "r1c1"],
      ["r2c2", "up", "r1c2"],
      ["r1c1", "down", "r2c1"],
      ["r2c3", "down", null],
    ];
    for (const [start, direction, want] of CASES) assert.equal(from(cards, start, direction), want, `${start} ${direction}`);
  });

  it("picks the nearest across in an offset grid, the earlier card on a tie", () => {
    // The middle row sits 30 px right, the last row half a card right.
    const cards = grid(3, 4, (r) => [0, 30, 55][r]);
    const CASES = [
      // From r0c1 (centre 160): r1c1's centre is 30 px off, r1c0's 80 px.
      ["r0c1", "down", "r1c1"],
      // From r1c1 (centre 190): r2c1's centre is 25 px off, r2c0's 85 px.
      ["r1c1", "down", "r2c1"],
      ["r1c2", "left", "r1c1"],
      // Nothing ahead in its own row: a card of another row that lies
      // ahead is taken, the nearer gap first.
      ["r1c3", "right", "r2c3"],
      ["r0c3", "right", "r1c3"],
    ];
    for (const [start, direction, want] of CASES) assert.equal(from(cards, start, direction), want, `${start} ${direction}`);

    // Half a card off: both neighbours below are equally near; the one
    // earlier in the document wins, whatever the list's order.
    const brick = grid(2, 3, (r) => (r ? 55 : 0));
    assert.equal(from(brick, "r0c1", "down"), "r1c0");
    assert.equal(from([...brick].reverse(), "r0c1", "down"), "r1c0");
  });

  it("prefers a far box straight ahead over a near one off to the side", () => {
    const origin = box(0, 0);
    const candidates = [
      { rect: box(120, 150), key: "diagonal", order: 0 },
      { rect: box(0, 600), key: "below", order: 1 },
    ];
    assert.equal(findDirectionalCandidate(origin, candidates, "down").key, "below");
  });

  it("honours the half-plane tolerance and skips boxes without size", () => {
    const origin = box(0, 0);
    const nudged = [{ rect: box(1, 50), key: "nudged" }];
    assert.equal(findDirectionalCandidate(origin, nudged, "right"), null);
    assert.equal(findDirectionalCandidate(origin, nudged, "right", { halfPlaneTolerance: 0.5 }).key, "nudged");
    const hidden = [
      { rect: box(110, 0, 0, 0), key: "collapsed" },
      { rect: box(400, 0), key: "far" },
    ];
    assert.equal(findDirectionalCandidate(origin, hidden, "right").key, "far");
    assert.equal(findDirectionalCandidate(origin, [], "right"), null);
    assert.equal(findDirectionalCandidate(origin, hidden, "sideways"), null);
  });
});
