// The stations: one tile per station, with its hue and hero picture; a
// tile loads its station's queue and plays it, as a queue or as a radio.

import { artworkThumbURL } from "../../data/api.js";
import { trackFromEntity } from "../../ui/trackrow.js";
import { el, firstText } from "../../ui/ui.js";

const DEFAULT_HUE = 220;

// The station list answer as tiles show it: stations with an id, a name,
// a hue (default 220) and their hero when they have one.
export function stationList(answer) {
  const list = answer && Array.isArray(answer.stations) ? answer.stations : [];
  return list.filter((s) => s && s.id).map((s) => {
    const hue = Number(s.hue);
    return {
      id: String(s.id),
      name: firstText(s.name) || String(s.id),
      subtitle: firstText(s.subtitle),
      hue: s.hue !== null && s.hue !== undefined && s.hue !== "" && Number.isFinite(hue) ? hue : DEFAULT_HUE,
      kind: firstText(s.kind),
      heroEntityId: firstText(s.heroEntityId),
    };
  });
}

// Loads station's queue and starts it: its tracks as track records played
// from the first (source "station") when the queue's kind (else the
// station's) is "queue", else a radio started from them. io holds the
// server (api.stationQueue), notify (a toast) and the shell's context
// (playQueue, startRadio). Answers whether something plays.
export async function startStation(station, io) {
  const { api, notify, ctx } = io;
  let queue;
  try {
    queue = await api.stationQueue(station.id);
  } catch {
    notify("Could not start the station.");
    return false;
  }
  const tracks = (queue && Array.isArray(queue.tracks) ? queue.tracks : []).filter((e) => e && e.id).map((e) => trackFromEntity(e));
  if (!tracks.length) {
    notify("This station has nothing to play yet.");
    return false;
  }
  notify("▶ " + (firstText(queue.name) || station.name));
  const kind = firstText(queue.kind) || station.kind;
  if (kind === "queue") {
    if (ctx && typeof ctx.playQueue === "function") ctx.playQueue(tracks, 0, { source: "station" });
  } else if (ctx && typeof ctx.startRadio === "function") {
    ctx.startRadio(tracks, 0);
  }
  return true;
}

// One station's tile: disabled while its queue loads.
export function stationTile(station, io) {
  const hero = station.heroEntityId
    ? el("img", { class: "station-hero", src: artworkThumbURL(station.heroEntityId, 640), alt: "", loading: "lazy" })
    : null;
  if (hero) hero.onerror = () => hero.remove();
  const tile = el("button", {
    type: "button",
    class: "station-tile",
    style: `--station-hue: ${station.hue}`,
    "data-station-id": station.id,
    "data-focus-item": "",
    "data-focus-key": "station:" + station.id,
  }, [
    hero,
    el("span", { class: "station-scrim", "aria-hidden": "true" }),
    el("span", { class: "station-kicker", "aria-hidden": "true" }, "STATION"),
    el("span", { class: "station-name" }, station.name),
    station.subtitle ? el("span", { class: "station-subtitle" }, station.subtitle) : null,
  ]);
  tile.onclick = async () => {
    if (tile.hasAttribute("disabled")) return;
    tile.setAttribute("disabled", "");
    try {
      await startStation(station, io);
    } finally {
      tile.removeAttribute("disabled");
    }
  };
  return tile;
}
