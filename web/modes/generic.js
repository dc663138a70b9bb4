// Views of the modes other than music: each section of a mode lists one
// entity type as a release-card grid, and an entity page is its header.

import { humanKind } from "../ui.js";
import { renderEntity as renderEntityPage, renderTypeGrid as renderGrid } from "./music.js";

const lower = (s) => String(s || "").toLowerCase();

// Section route to entity type: a route names the type whose plural (or
// kind with an "s") it is, "/movies" naming "movies.movie".
export function routeTypeMap(mode) {
  const map = {};
  const types = (mode && mode.entityTypes) || [];
  for (const nav of (mode && mode.nav) || []) {
    const route = String(nav.route || "");
    const word = lower(route.replace(/^\//, ""));
    const type = types.find((t) => lower(t.plural) === word || lower(humanKind(t.id)) + "s" === word);
    if (type) map[route] = type.id;
  }
  return map;
}

// The type a mode's page shows without a section: its first type that is
// not a person.
export function defaultTypeFor(mode) {
  const t = ((mode && mode.entityTypes) || []).find((x) => !x.isPerson);
  return t ? t.id : null;
}

export function renderTypeGrid(mount, ctx, type, mode) {
  const info = ((mode && mode.entityTypes) || []).find((t) => t.id === type);
  return renderGrid(mount, ctx, type, { plural: (info && info.plural) || humanKind(type) + "s" });
}

export function renderEntity(mount, ctx, id, query) {
  return renderEntityPage(mount, ctx, id, query);
}
