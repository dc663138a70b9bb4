// Favourites: the heart button and favourite toggles. The server is changed
// through the API layer and the change shows at once through the entity
// store's optimistic copy; a refused change is rolled back with a toast.

import { api as defaultApi } from "../data/api.js";
import { entityStore } from "../data/store.js";
import { el, toast } from "./ui.js";

const FAILED = "Could not update favorite";

let deps = { api: defaultApi, store: entityStore, notify: toast };

// The ids known as favourite (null until first needed), the one request
// that fills it, and a generation that a reset moves on so that an answer
// asked before the reset is not kept.
let favoriteSet = null;
let loading = null;
let generation = 0;
// Per id, the number of the latest change asked for: only the latest may
// roll the module's set back.
const latestChange = new Map();
let changeCounter = 0;

// Every heart alive, and the one store subscription that keeps them current.
const buttons = new Set();
let unsubscribe = null;

// Replaces the server, store and toast the module uses (tests and other
// hosts); answers a function that restores the previous ones.
export function configureFavorites(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  if (unsubscribe && next.store && next.store !== before.store) {
    unsubscribe();
    unsubscribe = null;
  }
  return () => {
    deps = before;
    if (unsubscribe) {
      unsubscribe();
      unsubscribe = null;
    }
  };
}

// Forgets the module's set, so the next button asks the server again.
export function resetFavoritesCache() {
  generation += 1;
  favoriteSet = null;
  loading = null;
}

// The shared set: the one held, else one request for everyone waiting. A
// failed request leaves an empty set.
function loadFavorites() {
  if (favoriteSet) return Promise.resolve(favoriteSet);
  if (loading) return loading;
  const mine = generation;
  const { api, store } = deps;
  const settle = (set) => {
    if (mine !== generation) return favoriteSet || set;
    favoriteSet = set;
    loading = null;
    return set;
  };
  loading = Promise.resolve()
    .then(() => api.favorites())
    .then(
      (data) => {
        store.rememberFavorites(data, { silent: true });
        return settle(store.favoriteIDSet());
      },
      () => settle(new Set()),
    );
  return loading;
}

// What a heart for id should show now: the store's state once it knows the
// favourites, else the module's set, else the fallback.
function currentState(id, fallback) {
  const { store } = deps;
  if (store.hasFavoriteSnapshot()) return store.isFavorite(id);
  if (favoriteSet) return favoriteSet.has(id);
  return !!fallback;
}

function setLocal(id, on) {
  if (!favoriteSet) return;
  if (on) favoriteSet.add(id);
  else favoriteSet.delete(id);
}

// Changes one favourite; resolves with the server's answer, or null when it
// was refused (the change is then rolled back and a toast says why).
export function setFavorite(entityId, on, { previous } = {}) {
  const id = String(entityId ?? "");
  if (!id) return Promise.resolve(null);
  const { api, store, notify } = deps;
  const want = !!on;
  const before = previous !== undefined ? !!previous : store.isFavorite(id);
  const change = ++changeCounter;
  latestChange.set(id, change);
  setLocal(id, want);
  const sync = () => (want ? api.addFavorite(id) : api.removeFavorite(id));
  return store.setFavoriteOptimistic(id, want, sync, { previous: before }).then(
    (answer) => {
      if (latestChange.get(id) === change) latestChange.delete(id);
      return answer;
    },
    (err) => {
      // A change that a later one has overtaken leaves the state to it.
      if (latestChange.get(id) !== change) return null;
      latestChange.delete(id);
      setLocal(id, before);
      renderAll(id);
      notify((err && err.message) || FAILED);
      return null;
    },
  );
}

// Asks for the opposite of the current state; the fallback decides while
// favourites are not yet known.
export function toggleFavorite(entityId, { fallback } = {}) {
  const id = String(entityId ?? "");
  const now = currentState(id, fallback);
  return setFavorite(id, !now, { previous: now });
}

function show(button, on) {
  if (button.__favorite === on) return;
  button.__favorite = on;
  button.classList.toggle("on", on);
  button.textContent = on ? "♥" : "♡";
  button.setAttribute("aria-pressed", on ? "true" : "false");
}

// Brings the hearts (of one id, or all) to the current state; drops those
// that have left the page.
function renderAll(onlyId) {
  for (const b of buttons) {
    if (b.isConnected) b.__seen = true;
    else if (b.__seen) {
      buttons.delete(b);
      continue;
    }
    if (onlyId === undefined || b.__entityId === onlyId) show(b, currentState(b.__entityId, b.__favorite));
  }
}

function follow() {
  if (unsubscribe) return;
  const { store } = deps;
  unsubscribe = store.subscribe(({ reason } = {}) => {
    const r = String(reason || "");
    if (!r.startsWith("favorite")) return;
    if (r === "favorites" && favoriteSet) favoriteSet = store.favoriteIDSet();
    renderAll();
  });
}

export function favoriteButton(entityId, initiallyFavorite = false) {
  const id = String(entityId ?? "");
  const { store } = deps;
  const button = el("button", {
    type: "button",
    class: "heart",
    title: "Favorite",
    "aria-label": "Favorite",
    "data-entity-id": id,
  });
  button.__entityId = id;
  show(button, store.isFavorite(id, !!initiallyFavorite));
  button.onclick = (ev) => {
    if (ev) {
      ev.stopPropagation();
      if (typeof ev.preventDefault === "function") ev.preventDefault();
    }
    const now = !!button.__favorite;
    show(button, !now);
    setFavorite(id, !now, { previous: now });
  };
  buttons.add(button);
  follow();
  loadFavorites().then((set) => {
    // A press made while the set was loading is already in it.
    if (buttons.has(button)) show(button, currentState(id, set.has(id)));
  });
  return button;
}
