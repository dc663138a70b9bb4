// The tilt of the card under the pointer, unless reduced motion is asked.

export function tiltValues(x, y) {
  const cx = Math.min(1, Math.max(0, x));
  const cy = Math.min(1, Math.max(0, y));
  return { tiltY: ((cx - 0.5) * 14).toFixed(2) + "deg", tiltX: (-(cy - 0.5) * 14).toFixed(2) + "deg" };
}

let tiltInstalled = false;

// Asked on every pointer entry, so that a change of the preference applies
// to the next card.
function prefersReducedMotion() {
  return typeof globalThis.matchMedia === "function" && !!globalThis.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function installCardTilt() {
  if (tiltInstalled) return;
  tiltInstalled = true;
  const d = globalThis.document;
  let current = null;
  let last = 0;
  let pending = null;
  let frame = 0;
  const reset = () => {
    if (!current) return;
    current.classList.remove("tilting");
    current.style.removeProperty("--tilt-x");
    current.style.removeProperty("--tilt-y");
    current = null;
  };
  const apply = (ev) => {
    if (!current || !current.isConnected) {
      reset();
      return;
    }
    const box = current.getBoundingClientRect();
    const t = tiltValues((ev.clientX - box.left) / (box.width || 1), (ev.clientY - box.top) / (box.height || 1));
    current.style.setProperty("--tilt-y", t.tiltY);
    current.style.setProperty("--tilt-x", t.tiltX);
    last = performance.now();
  };
  d.addEventListener("pointerover", (ev) => {
    if (ev.pointerType === "touch" || prefersReducedMotion()) return;
    const card = ev.target && ev.target.closest && ev.target.closest(".card, .station-tile, .genre-subcard");
    if (!card || card === current) return;
    reset();
    current = card;
    current.classList.add("tilting");
  });
  d.addEventListener("pointermove", (ev) => {
    if (!current || ev.pointerType === "touch") return;
    if (performance.now() - last >= 16) {
      apply(ev);
      return;
    }
    pending = ev;
    if (!frame) {
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (pending) apply(pending);
        pending = null;
      });
    }
  });
  d.addEventListener("pointerout", (ev) => {
    if (!current) return;
    const to = ev.relatedTarget;
    if (to && current.contains(to)) return;
    reset();
  });
}
