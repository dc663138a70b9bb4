// The card of a music entity in a grid or a rail, with its play badge,
// heart and action menu, and the queue entries that playing a music entity
// enqueues. Shared by the music pages, the home rails and the collections.

import { api } from "../data/api.js";
import { entityStore } from "../data/store.js";
import { relatedTracks } from "./entity-blocks.js";
import { favoriteButton } from "./favorites.js";
import { addToListenLater } from "./listenlater.js";
import { MUSIC_TYPES } from "./music-types.js";
import { entityHash } from "./nav.js";
import { addToPlaylistFlow } from "./playlists.js";
import { trackFromEntity } from "./trackrow.js";
import { cardArt, el, entityDisplayName, humanKind } from "./ui.js";

const PERSON_TYPES = new Set(MUSIC_TYPES.filter((t) => t.person).map((t) => t.type));
const PLAYABLE_FROM_CARD = (type) => type === "music.track" || type === "music.album" || PERSON_TYPES.has(type);

// The queue entries that playing an entity would enqueue: a track itself,
// anything else its related tracks in disc and track order (none when the
// detail cannot be loaded).
export async function playableTracksForMusicEntity(entity, deps = {}) {
  const e = entity || {};
  if (!e.id) return [];
  if (e.type === "music.track") return [trackFromEntity(e)];
  const store = deps.store || entityStore;
  try {
    const detail = store.detailCached(e.id) || (await store.detail(e.id));
    return detail ? albumTracks(detail).map((t) => trackFromEntity(t)) : [];
  } catch {
    return [];
  }
}

async function playFromCard(entity, ctx) {
  const tracks = await playableTracksForMusicEntity(entity);
  if (!tracks.length) return;
  if (tracks.length === 1) ctx.playTrack(tracks[0], { source: "play_now" });
  else ctx.playQueue(tracks, 0, { source: "play_now" });
}

function cardMenu(entity, ctx, title, playable) {
  const details = el("details", { class: "action-overflow card-menu" });
  const item = (label, action) =>
    el(
      "button",
      {
        type: "button",
        class: "menu-item",
        role: "menuitem",
        onclick: (ev) => {
          ev.stopPropagation();
          details.open = false;
          action();
        },
      },
      label,
    );
  const withTracks = (fn) => async () => {
    const tracks = await playableTracksForMusicEntity(entity);
    if (tracks.length) fn(tracks);
  };
  const items = [];
  if (playable) {
    items.push(item("Play", () => playFromCard(entity, ctx)));
    items.push(item("Play Next", withTracks((t) => ctx.addNext(t, { source: "card_action" }))));
    items.push(item("Add to Queue", withTracks((t) => ctx.addToQueue(t, { source: "card_action" }))));
  }
  items.push(item("Add to Playlist", () => addToPlaylistFlow(entity.id, title)));
  items.push(item("Add to Listen Later", () => addToListenLater(entity.id, title)));
  items.push(item("Get Info", () => ctx.go(entityHash(entity.id))));
  details.appendChild(el("summary", { title: "More actions", "aria-label": "More actions" }, "⋯"));
  const panel = el("div", { class: "menu-panel", role: "menu" }, items);
  panel.onclick = (ev) => ev.stopPropagation();
  details.appendChild(panel);
  details.onclick = (ev) => ev.stopPropagation();
  details.onkeydown = (ev) => {
    if (ev.key !== "Escape" || !details.open) return;
    ev.stopPropagation();
    details.open = false;
    const summary = details.querySelector("summary");
    if (summary) summary.focus();
  };
  return details;
}

// One grid card. The card is a focusable group rather than a button so that
// its play badge, heart and menu can be buttons of their own; a click or
// Enter/Space on it plays a track or opens any other entity.
export function entityCard(entity, ctx, person) {
  const e = entity || {};
  const a = e.attrs || {};
  const isPerson = person === undefined ? PERSON_TYPES.has(e.type) : !!person;
  const title = entityDisplayName(e);
  const isTrack = e.type === "music.track";
  let subtitle = "";
  if (e.type === "music.album") subtitle = a.artist || "";
  else if (isTrack) subtitle = a.artist || (a.ext ? "." + a.ext : "");
  else if (!["music.format", "music.artist", "music.composer"].includes(e.type)) subtitle = humanKind(e.type);
  const playable = PLAYABLE_FROM_CARD(e.type) || isPerson;
  const art = cardArt(e, isPerson, { play: playable, onPlay: () => playFromCard(e, ctx) });
  const actions = el("div", { class: "card-actions" }, [
    e.id ? favoriteButton(e.id, !!a.favorite) : null,
    cardMenu(e, ctx, title, playable),
  ]);
  const activate = () => {
    if (isTrack) ctx.playTrack(trackFromEntity(e), { source: "play_now" });
    else ctx.go(entityHash(e.id));
  };
  const card = el(
    "div",
    {
      class: (isPerson ? "card person music-card" : "card album-card music-card"),
      role: "group",
      tabindex: "0",
      title,
      "aria-label": (isTrack ? "Play " : "Open ") + title,
      "data-entity-id": e.id || null,
      "data-focus-key": e.id || null,
      "data-focus-item": "",
    },
    [
      art,
      actions,
      el("div", { class: "card-title" }, title),
      subtitle ? el("div", { class: "card-subtitle" }, subtitle) : null,
    ],
  );
  card.onclick = (ev) => {
    const t = ev && ev.target;
    if (t && t !== card && typeof t.closest === "function" && t.closest("button, summary, details, a")) return;
    activate();
  };
  card.onkeydown = (ev) => {
    if (ev.target !== card || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    activate();
  };
  if (isTrack && e.id && api.isLocalServer()) {
    // Warm the track's playback once someone shows interest in it.
    const warm = () => {
      card.removeEventListener("pointerenter", warm);
      card.removeEventListener("focusin", warm);
      api.prewarm(e.id);
    };
    if (typeof card.addEventListener === "function") {
      card.addEventListener("pointerenter", warm);
      card.addEventListener("focusin", warm);
    }
  }
  return card;
}

// The related tracks of a detail, in disc, track and name order.
export function albumTracks(detail) {
  return relatedTracks(detail);
}
