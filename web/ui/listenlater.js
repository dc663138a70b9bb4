// Adding to the listen-later list: shown at once through the entity store's
// optimistic copy, rolled back with a toast when the server refuses.

import { api as defaultApi } from "../data/api.js";
import { entityStore } from "../data/store.js";
import { toast } from "./ui.js";

const LISTEN_LATER = "listen-later";

let deps = { api: defaultApi, store: entityStore, notify: toast };

// Replaces the server, store and toast the module uses (tests and other
// hosts); answers a function that restores the previous ones.
export function configureListenLater(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

// Resolves true once added, false when refused.
export function addToListenLater(entityId, title) {
  const { api, store, notify } = deps;
  const id = String(entityId ?? "");
  const done = store.setPlaylistItemOptimistic(LISTEN_LATER, id, true, () => api.addToListenLater(id)).then(
    () => true,
    (err) => {
      const why = (err && err.message) || String(err ?? "");
      notify("Could not add" + (title ? ' "' + title + '"' : "") + "; Listen Later was restored: " + why);
      return false;
    },
  );
  notify("Added to Listen Later");
  return done;
}
