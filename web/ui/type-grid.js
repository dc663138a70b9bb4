// The loading of a type grid's page, shared by the music grids and the
// grids of the other modes: a type's list (from the store or the server),
// the page heading with its count and skeleton, and the error and empty
// states shown in its place.

import { api } from "../data/api.js";
import { compareEntities, entityStore } from "../data/store.js";
import { clear, el } from "./ui.js";

// The nine types the snapshot covers completely.
export const SNAPSHOT_TYPES = new Set([
  "music.album", "music.artist", "music.track", "movies.movie", "tv.show",
  "games.game", "comics.series", "audiobooks.book", "podcasts.podcast",
]);

const SERVER_PAGE = 500;
const SERVER_MAX = 5000;

// The list of one type: the store's when it covers the type, else the
// server's (a snapshot type's first page, other types up to 5000 items).
export async function listType(type, deps = {}) {
  const store = deps.store || entityStore;
  const server = deps.api || api;
  if (store.hasType(type)) return store.byType(type);
  store.start().catch(() => {});
  const asked = server.entities(type, SERVER_PAGE, 0);
  let first;
  if (SNAPSHOT_TYPES.has(type) && typeof store.cachedType === "function") {
    // The cached snapshot, while the store seeds it, answers as soon as it
    // is read: whichever of it and the server's page comes first is shown
    // (the cache also when the server cannot be reached).
    const cached = store.cachedType(type).catch(() => null);
    const fromServer = asked.then(
      (page) => ({ page }),
      (err) => cached.then((list) => {
        if (list) return { list };
        throw err;
      }),
    );
    const fromCache = cached.then((list) => (list ? { list } : fromServer));
    const winner = await Promise.race([fromServer, fromCache]);
    if (winner.list) {
      asked.catch(() => {});
      return winner.list;
    }
    first = winner.page;
  } else {
    first = await asked;
  }
  let list = Array.from(first);
  const total = Number.isFinite(first.total) ? first.total : list.length;
  if (!SNAPSHOT_TYPES.has(type)) {
    while (list.length < total && list.length < SERVER_MAX) {
      const page = await server.entities(type, SERVER_PAGE, list.length);
      if (!page.length) break;
      list = list.concat(Array.from(page));
    }
  }
  if (store.hasType(type)) return store.byType(type);
  list.sort((a, b) => compareEntities(a, b, "default"));
  Object.defineProperty(list, "total", { value: total, enumerable: false, writable: true });
  return list;
}

// Replaces a page that is still shown with the shell's error state.
export function showError(mount, ctx, err) {
  if (!mount.isConnected) return;
  clear(mount);
  mount.appendChild(ctx.errorState(err));
}

export function pageCrumbs(ctx, pairs) {
  const node = typeof ctx.breadcrumbs === "function" ? ctx.breadcrumbs(pairs) : null;
  return node && typeof node === "object" && node.nodeType ? node : null;
}

export function gridHead(mount, ctx, crumbs, heading) {
  const crumb = pageCrumbs(ctx, crumbs);
  if (crumb) mount.appendChild(crumb);
  const count = el("span", { class: "muted-count" });
  mount.appendChild(el("h1", { class: "page-title" }, [heading + " ", count]));
  const skeleton = el("div", { class: "grid skeleton" }, Array.from({ length: 14 }, () => el("div", { class: "card skeleton-card" })));
  mount.appendChild(skeleton);
  return { count, skeleton };
}

// Loads a type grid's list. While it loads, the store's changes are held
// for the grid to take once it is built (`held.changed`): the shell would
// otherwise rebuild the page later, under a filter or a scroll the user has
// set meanwhile. A failure or an empty list is shown in the page (the empty
// state from `empty`, a title and a body) and answers null.
export async function loadGridList(mount, ctx, type, skeleton, empty, deps = {}) {
  const held = { changed: false };
  ctx.setRouteUpdater(() => {
    held.changed = true;
    return mount.isConnected;
  });
  let list;
  try {
    list = await listType(type, deps);
  } catch (err) {
    ctx.setRouteUpdater(null);
    showError(mount, ctx, err);
    return null;
  }
  if (!mount.isConnected) return null;
  if (!list.length) {
    // The empty state stays until the store holds the type's first items;
    // then the shell builds the page again.
    const store = deps.store || entityStore;
    ctx.setRouteUpdater(() => mount.isConnected && !(store.hasType(type) && store.byType(type).length > 0));
    if (typeof ctx.followCatalogue === "function" && !SNAPSHOT_TYPES.has(type)) {
      // Types the store does not cover are listed by the server: ask again.
      ctx.followCatalogue(() => {
        listType(type, deps).then((next) => {
          if (mount.isConnected && next.length && typeof ctx.go === "function") ctx.go(globalThis.location.hash);
        }, () => {});
      });
    }
    skeleton.replaceWith(ctx.emptyState(...empty));
    return null;
  }
  return { list, held };
}
