// The home cache: the last fresh value of each shelf section in local
// storage under "orvane.homeRails.v1", so that a slow server still lets a
// page paint at once. It holds a profile's listening, so each entry records
// the listening profile it was read for ({profile, value}) and an entry of
// another profile counts as absent. The active profile is learned from the
// server (the profile list's "active") once per page load; while it is
// unknown, or when it cannot be learned, nothing is read or written. The
// cache is cleared on a 401, when this server is forgotten and when the
// active profile changes.

import { api as defaultApi, onUnauthorized } from "./api.js";

export const HOME_CACHE_KEY = "orvane.homeRails.v1";

// How long writes gather before the cache is stored once.
export const HOME_CACHE_WRITE_MS = 250;

let deps = {
  api: defaultApi,
  storage: () => globalThis.localStorage,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (t) => globalThis.clearTimeout(t),
};

// The active profile: null until learned, "" when it could not be.
let profile = null;
let learning = null;
let learnedFor = 0;
let epoch = 0;

// The cache as this page knows it: the entries parsed from the stored text
// (text), and the writes not stored yet (pending, a timer). The stored text
// is parsed again only when another page changed it and nothing of this
// page waits to be stored.
let entries = null;
let text = null;
let pending = null;

// Replaces the server, the storage and the timers the cache uses (tests);
// answers a function that restores the previous ones. The learned profile
// and the parsed cache are forgotten either way.
export function configureHomeCache(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  forgetActiveProfile();
  forgetEntries();
  return () => {
    deps = before;
    forgetActiveProfile();
    forgetEntries();
  };
}

function forgetEntries() {
  if (pending !== null) deps.clearTimeout(pending);
  pending = null;
  entries = null;
  text = null;
}

function parsed(raw) {
  try {
    const value = JSON.parse(raw);
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function readRaw() {
  if (pending !== null && entries) return entries;
  let now = null;
  try {
    now = deps.storage().getItem(HOME_CACHE_KEY);
  } catch {
    now = null;
  }
  if (!entries || now !== text) {
    entries = parsed(now);
    text = now;
  }
  return entries;
}

// Stores the entries once for every write gathered; a full storage is
// ignored (the next visit asks again).
export function flushHomeCache() {
  if (pending === null) return;
  deps.clearTimeout(pending);
  pending = null;
  try {
    const next = JSON.stringify(entries || {});
    deps.storage().setItem(HOME_CACHE_KEY, next);
    text = next;
  } catch {
    /* storage unavailable or full */
  }
}

// Removes every entry; a storage that refuses is left as it is.
export function clearHomeCache() {
  forgetEntries();
  try {
    deps.storage().removeItem(HOME_CACHE_KEY);
  } catch {
    /* storage unavailable */
  }
}

// The active profile as far as it is known now: "" while it is not.
export const knownActiveProfile = () => profile || "";

// The active profile, learned from the server on first use: "" when it
// cannot be learned (the request fails). Never rejects.
export function learnActiveProfile() {
  if (profile !== null) return Promise.resolve(profile);
  if (!learning) {
    const mine = ++learnedFor;
    learning = Promise.resolve()
      .then(() => deps.api.profiles())
      .then((answer) => String((answer && answer.active) || ""), () => "")
      .then((id) => {
        if (mine === learnedFor) {
          profile = id;
          learning = null;
        }
        return id;
      });
  }
  return learning;
}

// Forgets what was learned (a 401: the next caller may be someone else).
function forgetActiveProfile() {
  profile = null;
  learning = null;
  learnedFor += 1;
  epoch += 1;
}

// The client made id the active profile: unless it was already known to
// be that one, the cache is cleared.
export function setActiveProfile(id) {
  takeProfile(String(id || ""), profile !== String(id || ""));
}

// The server named id as the active profile (a profile list's "active"):
// when another one was known, the cache is cleared.
export function noteActiveProfile(id) {
  const next = String(id || "");
  if (next) takeProfile(next, profile !== null && profile !== next);
}

function takeProfile(next, changed) {
  if (changed) {
    clearHomeCache();
    epoch += 1;
  }
  learning = null;
  learnedFor += 1;
  profile = next;
}

// Every entry of the active profile as key -> value; empty while the
// profile is unknown or when the cache cannot be read.
export function homeCacheEntries() {
  const p = knownActiveProfile();
  if (!p) return {};
  const out = {};
  for (const [key, entry] of Object.entries(readRaw())) {
    if (entry && typeof entry === "object" && entry.profile === p && Object.prototype.hasOwnProperty.call(entry, "value")) out[key] = entry.value;
  }
  return out;
}

// A token for a value about to be read: writeHomeCache stores the value
// only when the profile it was read for is still the active one.
export const homeCacheToken = () => ({ epoch, profile: learnActiveProfile() });

// Stores value under key for the active profile; entries of other profiles
// go. A value read before the profile changed, or with no known profile,
// is dropped; a full storage is ignored.
// The writes of one page's sections gather for HOME_CACHE_WRITE_MS and are
// stored once (and at once when the page is hidden or left).
export async function writeHomeCache(key, value, token = homeCacheToken()) {
  const p = await token.profile;
  if (!p || token.epoch !== epoch || p !== knownActiveProfile()) return;
  const all = readRaw();
  for (const [k, entry] of Object.entries(all)) if (!entry || entry.profile !== p) delete all[k];
  all[key] = { profile: p, value };
  if (pending === null) pending = deps.setTimeout(flushHomeCache, HOME_CACHE_WRITE_MS);
}

onUnauthorized(() => {
  clearHomeCache();
  forgetActiveProfile();
});

if (typeof globalThis.addEventListener === "function") {
  globalThis.addEventListener("pagehide", flushHomeCache);
  globalThis.addEventListener("visibilitychange", () => {
    if (globalThis.document && globalThis.document.visibilityState === "hidden") flushHomeCache();
  });
}
