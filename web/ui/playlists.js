// The playlist picker and playlist creation. Adds and removals show at once
// through the entity store's optimistic copy and are rolled back, with a
// toast, when the server refuses them.

import { api as defaultApi } from "../data/api.js";
import { requestText } from "./prompt.js";
import { entityStore } from "../data/store.js";
import { el, toast } from "./ui.js";

const LISTEN_LATER = "listen-later";

let deps = { api: defaultApi, store: entityStore, notify: toast, requestText };

// Replaces the server, store, toast and name prompt the module uses (tests
// and other hosts); answers a function that restores the previous ones.
export function configurePlaylists(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

const message = (err) => (err && err.message) || String(err ?? "");

function askName() {
  return Promise.resolve(
    deps.requestText({ title: "New playlist", label: "Playlist name", placeholder: "Playlist name" }),
  ).then((name) => String(name ?? "").trim());
}

// Creates a playlist through the name prompt: the new playlist, or null
// when no name was given.
export async function createPlaylistFlow() {
  const name = await askName();
  if (!name) return null;
  const made = await deps.api.createPlaylist({ name, type: "manual" });
  if (made) deps.store.rememberPlaylists([made], { silent: true });
  return made || null;
}

// The manual playlists the picker offers, the listen-later list excepted.
async function pickable() {
  const { api, store } = deps;
  let list;
  try {
    const answer = await api.playlists();
    store.rememberPlaylists(answer, { silent: true });
    list = store.playlistsSnapshot(answer);
  } catch {
    list = store.playlistsSnapshot();
  }
  return (Array.isArray(list) ? list : []).filter((p) => p && p.type === "manual" && String(p.id) !== LISTEN_LATER);
}

// Adds through the optimistic copy; the toast goes at once.
function addTo(playlistId, entityId) {
  const { api, store, notify } = deps;
  const done = store
    .setPlaylistItemOptimistic(playlistId, entityId, true, () => api.addToPlaylist(playlistId, entityId))
    .then(
      () => true,
      (err) => {
        notify("Couldn’t add; playlist was restored: " + message(err));
        return false;
      },
    );
  notify("Added to playlist");
  return done;
}

// Shows the picker for one entity; resolves once it has closed, with the
// playlist the entity was added to, or null.
export async function addToPlaylistFlow(entityId, title) {
  const id = String(entityId ?? "");
  if (!id) return null;
  const doc = globalThis.document;
  const previous = doc.activeElement;
  const playlists = await pickable();

  // Keys are caught at the window in the capture phase, before any other
  // handler (the document where there is no window).
  const keys = typeof globalThis.addEventListener === "function" ? globalThis : doc;
  return new Promise((resolve) => {
    let closed = false;
    const close = (result) => {
      if (closed) return;
      closed = true;
      keys.removeEventListener("keydown", onKey, true);
      if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
      if (previous && previous !== doc.body && previous.isConnected && typeof previous.focus === "function") previous.focus();
      resolve(result);
    };
    // Caught before any other key handler, whose handling it stops.
    const onKey = (ev) => {
      if (ev.key !== "Escape" || prompting) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      close(null);
    };
    let busy = false;
    // While the name prompt is open, its own Escape handling applies.
    let prompting = false;
    const choose = (playlist) => {
      if (busy) return;
      busy = true;
      addTo(playlist.id, id);
      close(playlist);
    };
    const createAndAdd = async () => {
      if (busy) return;
      busy = true;
      let made = null;
      try {
        prompting = true;
        const name = await askName().finally(() => {
          prompting = false;
        });
        if (!name) {
          busy = false;
          return;
        }
        made = await deps.api.createPlaylist({ name, type: "manual" });
        if (made) deps.store.rememberPlaylists([made], { silent: true });
      } catch (err) {
        deps.notify("Couldn’t create: " + message(err));
        close(null);
        return;
      }
      if (!made || absentId(made)) {
        close(null);
        return;
      }
      addTo(made.id, id);
      close(made);
    };

    const heading = "Add " + (title ? "“" + title + "”" : "this") + " to a playlist";
    const rows = playlists.map((p) =>
      el(
        "button",
        { type: "button", class: "playlist-picker-item", "data-focus-item": "", "data-playlist-id": String(p.id), onclick: () => choose(p) },
        p.name || "Untitled",
      ),
    );
    const create = el(
      "button",
      { type: "button", class: "playlist-picker-item playlist-picker-new", "data-focus-item": "", onclick: () => createAndAdd() },
      "＋ New playlist…",
    );
    const panel = el(
      "div",
      {
        class: "controller-prompt-panel playlist-picker-panel",
        role: "dialog",
        "aria-modal": "true",
        "aria-label": "Choose a playlist",
        "data-focus-container": "playlist-picker",
        "data-focus-axis": "vertical",
      },
      [
        el("h2", { class: "controller-prompt-title" }, heading),
        playlists.length ? null : el("p", { class: "playlist-picker-empty" }, "No playlists yet — create one:"),
        ...rows,
        create,
      ],
    );
    panel.onclick = (ev) => ev.stopPropagation();
    const overlay = el("div", { class: "playlist-picker-overlay", onclick: () => close(null) }, panel);
    keys.addEventListener("keydown", onKey, true);
    doc.body.appendChild(overlay);
    (rows[0] || create).focus();
  });
}

const absentId = (p) => p.id === undefined || p.id === null || p.id === "";

// Removes one entity from a playlist; false when the server refused (the
// playlist is then restored and a toast says so).
export function removeFromPlaylist(playlistId, entityId, title) {
  const { api, store, notify } = deps;
  const p = String(playlistId ?? "");
  const e = String(entityId ?? "");
  return store.setPlaylistItemOptimistic(p, e, false, () => api.removeFromPlaylist(p, e)).then(
    () => true,
    (err) => {
      notify("Couldn’t remove" + (title ? ' "' + title + '"' : "") + "; playlist was restored: " + message(err));
      return false;
    },
  );
}
