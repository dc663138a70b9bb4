// Ranking of focus candidates by their boxes on screen: which element lies
// next in a direction from the focused one.

export const DIRECTIONS = Object.freeze({
  up: Object.freeze({ x: 0, y: -1 }),
  down: Object.freeze({ x: 0, y: 1 }),
  left: Object.freeze({ x: -1, y: 0 }),
  right: Object.freeze({ x: 1, y: 0 }),
});

const finite = (v) => typeof v === "number" && Number.isFinite(v);

// A box with left, top, right, bottom, width, height and its centre; right
// and bottom come from width and height when missing, and sizes are never
// negative.
export function normalizeRect(rect) {
  const r = rect || {};
  const left = finite(r.left) ? r.left : finite(r.x) ? r.x : 0;
  const top = finite(r.top) ? r.top : finite(r.y) ? r.y : 0;
  const width = Math.max(0, finite(r.width) ? r.width : finite(r.right) ? r.right - left : 0);
  const height = Math.max(0, finite(r.height) ? r.height : finite(r.bottom) ? r.bottom - top : 0);
  const right = Math.max(left, finite(r.right) ? r.right : left + width);
  const bottom = Math.max(top, finite(r.bottom) ? r.bottom : top + height);
  return { left, top, right, bottom, width, height, centerX: left + width / 2, centerY: top + height / 2 };
}

// The direction vector of "up", "down", "left", "right" (or "move-…"), or
// a vector given as {x, y}.
function vectorOf(direction) {
  if (direction && typeof direction === "object") return direction;
  const name = String(direction || "").replace(/^move-/, "");
  return DIRECTIONS[name] || null;
}

// The span of a box along the direction's axis and across it.
function spans(box, horizontal) {
  return horizontal
    ? { start: box.left, end: box.right, centre: box.centerX, crossStart: box.top, crossEnd: box.bottom, crossCentre: box.centerY }
    : { start: box.top, end: box.bottom, centre: box.centerY, crossStart: box.left, crossEnd: box.right, crossCentre: box.centerX };
}

// The rank of candidate box C from origin box O in the direction, or null
// when C has no size or does not lie ahead of O by more than tolerance.
// Ranks compare element by element, smaller first: overlap penalty,
// primary gap, perpendicular gap, perpendicular centre distance, angle,
// order, key.
export function directionalRank(origin, candidate, vector, tolerance = 1, order = 0, key = "") {
  const v = vectorOf(vector);
  if (!v) return null;
  const o = normalizeRect(origin);
  const c = normalizeRect(candidate);
  if (c.width <= 0 || c.height <= 0) return null;
  const horizontal = Math.abs(v.x) >= Math.abs(v.y);
  const sign = (horizontal ? v.x : v.y) < 0 ? -1 : 1;
  const so = spans(o, horizontal);
  const sc = spans(c, horizontal);
  const forward = (sc.centre - so.centre) * sign;
  if (!(forward > tolerance)) return null;
  const overlaps = sc.crossStart < so.crossEnd && sc.crossEnd > so.crossStart;
  const primaryGap = Math.max(0, sign > 0 ? sc.start - so.end : so.start - sc.end);
  const perpendicularGap = Math.max(0, sc.crossStart - so.crossEnd, so.crossStart - sc.crossEnd);
  const perpendicularDistance = Math.abs(sc.crossCentre - so.crossCentre);
  const angle = Math.atan2(perpendicularDistance, Math.max(1, forward));
  return [overlaps ? 0 : 1, primaryGap, perpendicularGap, perpendicularDistance, angle, order, key];
}

// Negative when rank a wins over b, positive when b wins, 0 when equal.
export function compareRank(a, b) {
  const n = Math.max(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a[i];
    const y = b[i];
    if (typeof x === "number" && typeof y === "number") {
      if (x !== y) return x < y ? -1 : 1;
      continue;
    }
    const d = String(x ?? "").localeCompare(String(y ?? ""));
    if (d) return d;
  }
  return 0;
}

// The best candidate ({rect, order, key, …}) in the direction from
// originRect, or null. A candidate replaces the best only when its rank is
// strictly smaller, so ties keep the earlier one in order.
export function findDirectionalCandidate(originRect, candidates, direction, { halfPlaneTolerance = 1 } = {}) {
  const vector = vectorOf(direction);
  if (!vector || !candidates) return null;
  const origin = normalizeRect(originRect);
  let best = null;
  let bestRank = null;
  let i = 0;
  for (const candidate of candidates) {
    const index = i++;
    if (!candidate) continue;
    const order = finite(candidate.order) ? candidate.order : index;
    const rank = directionalRank(origin, candidate.rect, vector, halfPlaneTolerance, order, candidate.key ?? "");
    if (rank && (!bestRank || compareRank(rank, bestRank) < 0)) {
      best = candidate;
      bestRank = rank;
    }
  }
  return best;
}
