// The grammar of the client's addresses: "#/" + a path, optionally "?" and
// a query. The default address is "#/home".

export const DEFAULT_HASH = "#/home";

export function normalizeAppHash(value) {
  const text = String(value ?? "").trim();
  if (!text) return DEFAULT_HASH;
  if (text.startsWith("#")) return text;
  return "#" + (text.startsWith("/") ? text : "/" + text);
}

export function parseAppHash(value) {
  const raw = normalizeAppHash(value).slice(1);
  const q = raw.indexOf("?");
  const path = q < 0 ? raw : raw.slice(0, q);
  const params = {};
  if (q >= 0) {
    for (const [k, v] of new URLSearchParams(raw.slice(q + 1))) params[k] = v;
  }
  return { raw, path, params };
}

// Pushes a history entry for the address; false when the page is already
// there. Pushing fires no hashchange, so the caller routes itself.
export function pushAppHash(value, win = globalThis) {
  const hash = normalizeAppHash(value);
  const loc = win.location;
  if (loc && loc.hash === hash) return false;
  const history = win.history;
  if (history && typeof history.pushState === "function") {
    history.pushState({ hash }, "", hash);
  } else if (loc) {
    loc.hash = hash;
  }
  return true;
}

const present = (v) => v !== undefined && v !== null && v !== "";

export function entityHash(entityId, params) {
  let hash = "#/entity/" + encodeURIComponent(String(entityId ?? ""));
  const parts = [];
  for (const [k, v] of Object.entries(params || {})) {
    if (present(v)) parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(String(v)));
  }
  if (parts.length) hash += "?" + parts.join("&");
  return hash;
}

export function albumFocusHash(albumId, trackId, anchorY, play) {
  const params = { track: trackId };
  if (typeof anchorY === "number" && Number.isFinite(anchorY)) params.y = Math.round(anchorY);
  params.play = play === false ? "0" : "1";
  return entityHash(albumId, params);
}
