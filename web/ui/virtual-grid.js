// Windowed grid: only the rows near the viewport are in the document. A
// spacer of the exact total height owns the scroll bar, mounted cards are
// placed absolutely so that neighbours coming and going never move them,
// cards are cached by item identity so that a new item list reuses the
// unchanged ones, and an alphabet rail jumps to letters.

import { el } from "./ui.js";

export const OVERSCAN_ROWS = 9;
export const KEEP_MARGIN_ROWS = 4;
export const CARD_CACHE_LIMIT = 900;
const CACHE_KEEP = 450;
const DEFAULT_COLUMNS = 4;
const DEFAULT_STRIDE = 340;
const DEFAULT_GAP = 26;
const MIN_STRIDE = 40;
const MIN_STRIDE_FIXED = 8;
const RAIL_MIN_ITEMS = 60;
const RAIL_MIN_LETTERS = 4;
export const ATTACH_RETRY_MS = 40;
export const ATTACH_TRIES = 120;
const FRAME_FALLBACK_MS = 80;
const POLL_MS = 250;

// The window object; tests hand in their own timers and layout readers.
const win = () => globalThis.window || globalThis;
const doc = () => globalThis.document;
const px = (v) => {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
};

// The rail letter of a text: its first character upper-cased, "#" for
// anything outside A-Z and for empty text.
export function railLetter(text) {
  const c = String(text ?? "").trim().charAt(0).toUpperCase();
  return c >= "A" && c <= "Z" ? c : "#";
}

// The first index of each rail letter, "#" first then A-Z; null when the
// list is too short or names too few letters for a rail.
// Letters are remembered per item and naming function, so that a rebuilt
// rail over the same records does not read their names again.
const lettersSeen = new WeakMap();
function letterOf(item, alphaOf) {
  if (!item || typeof item !== "object") return railLetter(alphaOf(item));
  let byFn = lettersSeen.get(alphaOf);
  if (!byFn) lettersSeen.set(alphaOf, (byFn = new WeakMap()));
  let letter = byFn.get(item);
  if (letter === undefined) byFn.set(item, (letter = railLetter(alphaOf(item))));
  return letter;
}

export function railLetters(items, alphaOf) {
  if (typeof alphaOf !== "function" || items.length <= RAIL_MIN_ITEMS) return null;
  const first = new Map();
  items.forEach((item, i) => {
    const letter = letterOf(item, alphaOf);
    if (!first.has(letter)) first.set(letter, i);
  });
  if (first.size < RAIL_MIN_LETTERS) return null;
  return [...first.entries()].sort((a, b) => (a[0] === "#" ? -1 : b[0] === "#" ? 1 : a[0] < b[0] ? -1 : 1));
}

// What a card shows that the list may change without changing its key
// (a cover that has come since counts).
const stampOf = (item) => {
  const i = item || {};
  return String(i.updatedAt ?? "") + "\u0000" + String((i.attrs && i.attrs.artworkIdx) ?? "") + "\u0000" + String(i.hasArt ?? "");
};

// The loading look of unmounted rows: one row of rounded blocks (and, for
// grids, two text bars under each) in faint white, repeated downwards. The
// row holds every column, so no block shows beyond the last column.
function skeletonTile(columns, colWidth, colGap, stride, cardHeight, oneColumn) {
  const step = colWidth + colGap;
  const w = Math.max(1, Math.round(columns * step));
  const h = Math.max(1, Math.round(stride));
  const cw = Math.max(1, Math.round(colWidth));
  const art = Math.max(1, Math.round(oneColumn ? cardHeight : Math.min(colWidth, cardHeight)));
  const parts = [`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}">`];
  for (let c = 0; c < columns; c++) {
    const x = Math.round(c * step);
    parts.push(`<rect x="${x}" y="0" width="${cw}" height="${art}" rx="10" fill="rgba(255,255,255,0.045)"/>`);
    if (!oneColumn) {
      parts.push(`<rect x="${x}" y="${art + 12}" width="${Math.round(cw * 0.72)}" height="13" rx="4" fill="rgba(255,255,255,0.05)"/>`);
      parts.push(`<rect x="${x}" y="${art + 33}" width="${Math.round(cw * 0.45)}" height="11" rx="4" fill="rgba(255,255,255,0.035)"/>`);
    }
  }
  parts.push("</svg>");
  return { url: `url("data:image/svg+xml,${encodeURIComponent(parts.join(""))}")`, size: `${w}px ${h}px` };
}

export function virtualGrid(opts = {}) {
  const buildCard = opts.buildCard;
  const alphaOf = typeof opts.alphaOf === "function" ? opts.alphaOf : null;
  const onRender = typeof opts.onRender === "function" ? opts.onRender : null;
  const cardKey = typeof opts.cardKey === "function" ? opts.cardKey : null;
  const fixedCols = Number.isInteger(opts.fixedCols) && opts.fixedCols > 0 ? opts.fixedCols : 0;
  const minStride = fixedCols ? MIN_STRIDE_FIXED : MIN_STRIDE;

  let items = Array.isArray(opts.items) ? opts.items : [];
  let cols = fixedCols || DEFAULT_COLUMNS;
  let stride = DEFAULT_STRIDE;
  let gap = DEFAULT_GAP;
  let colGap = DEFAULT_GAP;
  let colWidth = 0;
  let measured = false;
  let absolute = false;
  let first = -1;
  let last = -1;
  let spacerHeight = -1;
  // key -> {el, index, stamp}
  let cache = new Map();
  let rail = null;

  const space = el("div", { class: "vgrid-space", "aria-hidden": "true" });
  const grid = el("div", {
    class: opts.gridClass || "grid",
    "data-focus-container": opts.focusContainer || null,
    "data-focus-axis": "grid",
  });
  grid.style.position = "absolute";
  grid.style.top = "0px";
  grid.style.left = "0px";
  grid.style.width = "100%";
  const wrap = el("div", { class: "vgrid-wrap" }, [space, grid]);

  const keyAt = (i) => {
    if (!cardKey) return "#" + i;
    const k = cardKey(items[i]);
    return k === undefined || k === null || k === "" ? "#" + i : String(k);
  };
  const rowsTotal = () => Math.ceil(items.length / cols);
  const lastRow = () => Math.max(0, rowsTotal() - 1);
  const scroller = () => doc().getElementById("content") || wrap.parentNode;
  // The scroller's top, measured from the wrapper's top.
  const viewTop = (sc) => {
    if (!sc || typeof sc.getBoundingClientRect !== "function") return 0;
    return sc.getBoundingClientRect().top - wrap.getBoundingClientRect().top;
  };
  const viewHeight = (sc) => (sc && sc.clientHeight) || win().innerHeight || 0;

  function place(card, index) {
    card.style.position = "absolute";
    card.style.left = (index % cols) * (colWidth + colGap) + "px";
    card.style.top = Math.floor(index / cols) * stride + "px";
    card.style.width = colWidth + "px";
  }
  function unplace(card) {
    for (const k of ["position", "left", "top", "width"]) card.style[k] = "";
  }

  function cardFor(i) {
    const key = keyAt(i);
    let entry = cache.get(key);
    if (!entry) {
      entry = { el: buildCard(items[i], i), index: i, stamp: stampOf(items[i]) };
      cache.set(key, entry);
    } else {
      entry.index = i;
    }
    if (absolute) place(entry.el, i);
    return entry.el;
  }

  function pruneCache() {
    if (cache.size <= CARD_CACHE_LIMIT) return;
    const mid = (first + last) / 2;
    const entries = [...cache.entries()].sort((a, b) => Math.abs(a[1].index - mid) - Math.abs(b[1].index - mid));
    for (const [key, entry] of entries.slice(CACHE_KEEP)) {
      if (entry.el.parentNode !== grid) cache.delete(key);
    }
  }

  function setSpacer() {
    const h = rowsTotal() * stride;
    if (h !== spacerHeight) {
      spacerHeight = h;
      space.style.height = h + "px";
    }
    coverLastRow();
  }

  // The loading tile repeats a whole row; over the empty slots after the
  // last card it is covered with the page's background.
  let tileLayer = null;
  let coverDrawn = "";
  function coverLastRow() {
    if (!tileLayer || fixedCols === 1) return;
    const left = items.length % cols;
    const step = colWidth + colGap;
    const cover = left
      ? `${Math.round(left * step)}px ${Math.round((rowsTotal() - 1) * stride)}px / ${Math.ceil((cols - left) * step)}px ${Math.ceil(stride)}px`
      : "0px 0px / 0px 0px";
    if (cover === coverDrawn) return;
    coverDrawn = cover;
    wrap.style.background = `linear-gradient(var(--bg), var(--bg)) ${cover} no-repeat, ${tileLayer.url} 0px 0px / ${tileLayer.size} repeat-y`;
  }

  function enterAbsolute() {
    absolute = true;
    Object.assign(grid.style, { transform: "none", height: "0px", overflow: "visible", border: "0", borderRadius: "0" });
  }
  function leaveAbsolute() {
    absolute = false;
    Object.assign(grid.style, { transform: "", height: "", overflow: "", border: "", borderRadius: "" });
  }

  function measure() {
    const cards = grid.children;
    if (!cards.length) return false;
    const card = cards[0];
    const cardRect = card.getBoundingClientRect();
    const gridRect = grid.getBoundingClientRect();
    const cs = typeof win().getComputedStyle === "function" ? win().getComputedStyle(grid) : null;
    const rowGap = px(cs && cs.rowGap);
    const columnGap = cs && cs.columnGap !== undefined && cs.columnGap !== "normal" ? px(cs.columnGap) : rowGap;
    if (!(cardRect.width > 0) || !(gridRect.width > 0)) return false;
    const columns = fixedCols || Math.max(1, Math.round((gridRect.width + columnGap) / (cardRect.width + columnGap)));
    let rowStride = 0;
    const below = cards[columns];
    if (below) {
      const d = below.getBoundingClientRect().top - cardRect.top;
      if (d > minStride) rowStride = d;
    }
    if (!rowStride && cardRect.height + rowGap > minStride) rowStride = cardRect.height + rowGap;
    if (!rowStride) return false;
    gap = rowGap;
    colGap = columnGap;
    cols = columns;
    colWidth = fixedCols === 1 ? gridRect.width : cardRect.width;
    stride = rowStride;
    measured = true;
    const tile = skeletonTile(cols, colWidth, fixedCols === 1 ? 0 : colGap, stride, cardRect.height, fixedCols === 1);
    wrap.style.backgroundImage = tile.url;
    wrap.style.backgroundSize = tile.size;
    wrap.style.backgroundRepeat = "repeat-y";
    tileLayer = tile;
    coverDrawn = "";
    setSpacer();
    return true;
  }

  function mountRange(nf, nl) {
    if (first < 0 || nl < first || nf > last) {
      for (const c of [...grid.children]) grid.removeChild(c);
      const frag = doc().createDocumentFragment();
      for (let i = nf; i <= nl; i++) frag.appendChild(cardFor(i));
      grid.appendChild(frag);
      return;
    }
    for (let i = first; i < nf; i++) {
      const entry = cache.get(keyAt(i));
      if (entry && entry.el.parentNode === grid) grid.removeChild(entry.el);
    }
    for (let i = last; i > nl; i--) {
      const entry = cache.get(keyAt(i));
      if (entry && entry.el.parentNode === grid) grid.removeChild(entry.el);
    }
    for (let i = Math.min(first, nl + 1) - 1; i >= nf; i--) grid.insertBefore(cardFor(i), grid.firstChild);
    for (let i = Math.max(last, nf - 1) + 1; i <= nl; i++) grid.appendChild(cardFor(i));
  }

  function render() {
    if (!items.length) {
      for (const c of [...grid.children]) grid.removeChild(c);
      const changed = first !== -1;
      first = last = -1;
      setSpacer();
      if (changed) notify();
      return;
    }
    const sc = scroller();
    const top = viewTop(sc);
    const lr = lastRow();
    const topRow = Math.min(lr, Math.max(0, Math.floor(top / stride)));
    const bottomRow = Math.min(lr, Math.max(0, Math.ceil((top + viewHeight(sc)) / stride)));
    if (measured && first >= 0) {
      const mf = Math.floor(first / cols);
      const ml = Math.floor(last / cols);
      if ((mf === 0 || mf <= topRow - KEEP_MARGIN_ROWS) && (ml === lr || ml >= bottomRow + KEEP_MARGIN_ROWS)) return;
    }
    const fr = Math.max(0, topRow - OVERSCAN_ROWS);
    const lrw = Math.min(lr, bottomRow + OVERSCAN_ROWS);
    const nf = fr * cols;
    const nl = Math.min(items.length - 1, (lrw + 1) * cols - 1);
    if (nf === first && nl === last && measured) return;
    if (!measured) grid.style.transform = `translateY(${fr * stride}px)`;
    mountRange(nf, nl);
    first = nf;
    last = nl;
    pruneCache();
    setSpacer();
    if (!measured && measure()) {
      enterAbsolute();
      for (const c of [...grid.children]) grid.removeChild(c);
      first = last = -1;
      render();
      return;
    }
    notify();
  }

  function notify() {
    if (!onRender) return;
    try {
      onRender();
    } catch {
      // a caller's hook never stops the grid
    }
  }

  // One pending render, run by the next frame or the fallback timer.
  let pending = null;
  function schedule() {
    if (pending) return;
    const w = win();
    const run = () => {
      if (!pending) return;
      const p = pending;
      pending = null;
      if (p.frame !== null && typeof w.cancelAnimationFrame === "function") w.cancelAnimationFrame(p.frame);
      w.clearTimeout(p.timer);
      render();
    };
    pending = { frame: null, timer: null };
    pending.frame = typeof w.requestAnimationFrame === "function" ? w.requestAnimationFrame(run) : null;
    pending.timer = w.setTimeout(run, FRAME_FALLBACK_MS);
  }

  function buildRail() {
    const letters = railLetters(items, alphaOf);
    const next = letters
      ? el(
          "nav",
          { class: "alpha-rail", "aria-label": "Jump to letter" },
          letters.map(([letter, index]) =>
            el("button", { type: "button", "data-letter": letter, onclick: () => jumpTo(index) }, letter),
          ),
        )
      : null;
    if (rail && rail.parentNode) rail.parentNode.removeChild(rail);
    rail = next;
    if (rail) wrap.insertBefore(rail, wrap.firstChild);
    wrap.classList.toggle("has-rail", !!rail);
  }

  function jumpTo(index) {
    const sc = scroller();
    if (!sc) return;
    const wrapTop = sc.scrollTop - viewTop(sc);
    sc.scrollTop = wrapTop + Math.floor(index / cols) * stride;
    render();
  }

  // Listening: only once the grid is in the document.
  let listening = false;
  let attachTries = 0;
  let pollTimer = null;
  let lastScrollTop = null;
  let observer = null;
  let listenedScroller = null;
  const onScroll = () => schedule();
  const onResize = () => {
    measured = false;
    leaveAbsolute();
    cols = fixedCols || DEFAULT_COLUMNS;
    for (const entry of cache.values()) unplace(entry.el);
    for (const c of [...grid.children]) grid.removeChild(c);
    first = last = -1;
    render();
  };
  function poll() {
    pollTimer = null;
    if (!wrap.isConnected) return stop();
    const sc = scroller();
    const now = sc ? sc.scrollTop : 0;
    if (now !== lastScrollTop) {
      lastScrollTop = now;
      render();
    }
    pollTimer = win().setTimeout(poll, POLL_MS);
  }
  function start() {
    listening = true;
    const w = win();
    listenedScroller = scroller();
    if (listenedScroller && typeof listenedScroller.addEventListener === "function") {
      listenedScroller.addEventListener("scroll", onScroll, { passive: true });
    }
    if (typeof w.addEventListener === "function") w.addEventListener("resize", onResize);
    if (typeof w.MutationObserver === "function" && doc().body) {
      observer = new w.MutationObserver(() => {
        if (!wrap.isConnected) stop();
      });
      observer.observe(doc().body, { childList: true, subtree: true });
    }
    lastScrollTop = listenedScroller ? listenedScroller.scrollTop : 0;
    pollTimer = w.setTimeout(poll, POLL_MS);
    render();
  }
  function stop() {
    if (!listening) return;
    listening = false;
    const w = win();
    if (listenedScroller && typeof listenedScroller.removeEventListener === "function") {
      listenedScroller.removeEventListener("scroll", onScroll);
    }
    if (typeof w.removeEventListener === "function") w.removeEventListener("resize", onResize);
    if (observer) observer.disconnect();
    observer = null;
    if (pollTimer !== null) w.clearTimeout(pollTimer);
    pollTimer = null;
  }
  function attach() {
    if (listening) return;
    if (wrap.isConnected) return start();
    if (++attachTries > ATTACH_TRIES) return;
    win().setTimeout(attach, ATTACH_RETRY_MS);
  }

  // Swaps in a new list, cheapest first: the mounted run found again at a
  // whole-row shift keeps its cards (a card whose record changed is built
  // again in place); otherwise the first visible card keeps its place on
  // screen. Either way a card built again takes the focus its old one had.
  wrap.update = (newItems) => {
    const next = Array.isArray(newItems) ? newItems : [];
    const focusKey = focusedKey();
    if (!(cardKey && first >= 0 && sameRun(next))) anchoredRebuild(next);
    if (focusKey !== null) refocus(focusKey);
  };

  // The focus key of the focused element inside the grid, if any.
  function focusedKey() {
    const active = doc().activeElement;
    if (!active || active === grid || !grid.contains(active) || typeof active.closest !== "function") return null;
    const holder = active.closest("[data-focus-key]");
    return holder && grid.contains(holder) ? holder.getAttribute("data-focus-key") : null;
  }
  function refocus(key) {
    if (grid.contains(doc().activeElement)) return;
    const again = Array.from(grid.querySelectorAll("[data-focus-key]")).find((n) => n.getAttribute("data-focus-key") === key);
    if (again && typeof again.focus === "function") again.focus({ preventScroll: true });
  }

  function sameRun(next) {
    const keys = [];
    for (let i = first; i <= last; i++) {
      const k = cardKey(items[i]);
      if (k === undefined || k === null || k === "") return false;
      keys.push(String(k));
    }
    let start = -1;
    for (let i = 0; i < next.length; i++) {
      if (String(cardKey(next[i])) === keys[0]) {
        start = i;
        break;
      }
    }
    if (start < 0 || start + keys.length > next.length) return false;
    for (let j = 1; j < keys.length; j++) if (String(cardKey(next[start + j])) !== keys[j]) return false;
    const shift = start - first;
    if (shift % cols !== 0) return false;
    for (let j = 0; j < keys.length; j++) {
      const entry = cache.get(keys[j]);
      const item = next[start + j];
      const stamp = stampOf(item);
      if (entry && entry.stamp !== stamp) {
        const fresh = buildCard(item, start + j);
        if (absolute) place(fresh, start + j);
        if (entry.el.parentNode === grid) grid.replaceChild(fresh, entry.el);
        entry.el = fresh;
        entry.stamp = stamp;
      }
    }
    items = next;
    first += shift;
    last += shift;
    for (let j = 0; j < keys.length; j++) {
      const entry = cache.get(keys[j]);
      if (entry) entry.index = first + j;
    }
    setSpacer();
    buildRail();
    if (shift !== 0) {
      if (absolute) for (let i = first; i <= last; i++) place(cache.get(keys[i - first]).el, i);
      else grid.style.transform = `translateY(${Math.floor(first / cols) * stride}px)`;
      const sc = scroller();
      if (sc) sc.scrollTop += (shift / cols) * stride;
    }
    render();
    return true;
  }

  function anchoredRebuild(next) {
    const sc = scroller();
    let anchorKey = null;
    let anchorOffset = 0;
    if (cardKey && first >= 0 && sc && typeof sc.getBoundingClientRect === "function") {
      const scTop = sc.getBoundingClientRect().top;
      for (let i = first; i <= last; i++) {
        const entry = cache.get(keyAt(i));
        if (!entry) continue;
        const r = entry.el.getBoundingClientRect();
        if (r.bottom > scTop) {
          anchorKey = keyAt(i);
          anchorOffset = r.top - scTop;
          break;
        }
      }
    }
    items = next;
    if (!cardKey) cache = new Map();
    first = last = -1;
    setSpacer();
    if (anchorKey !== null && sc) {
      const at = items.findIndex((item) => {
        const k = cardKey(item);
        return k !== undefined && k !== null && k !== "" && String(k) === anchorKey;
      });
      if (at >= 0) {
        const cardTop = -viewTop(sc) + Math.floor(at / cols) * stride;
        sc.scrollTop += cardTop - anchorOffset;
      }
    }
    buildRail();
    render();
  }

  buildRail();
  Promise.resolve().then(attach);
  return wrap;
}
