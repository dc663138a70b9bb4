// What the live socket brings the shell: its reconnection delays, the
// agent's playback commands and the following of catalogue changes.

import { webSocketURL } from "../data/api.js";
import { entityStore } from "../data/store.js";
import { applyQueueFrame, applyScanProgressFrame, nudgeScanProgress } from "../pages/activity/activity.js";
import { adminActivityFrame, adminActivityOpen, reloadAdminActivity } from "../pages/activity/maintenance.js";
import { entityDisplayName } from "../ui/ui.js";
import { shell } from "./state.js";

export const reconnectDelay = (n) => Math.min(15000, 1000 * Math.pow(1.7, Math.max(0, n)));

// A playback track from an entity detail answer (agent commands).
export function trackFromDetail(detail) {
  const e = (detail && detail.entity) || {};
  const a = e.attrs || {};
  const related = (type) => {
    for (const r of (detail && detail.relationships) || []) if (r && r.entity && r.entity.type === type) return r.entity;
    for (const n of [...((detail && detail.outgoing) || []), ...((detail && detail.incoming) || [])]) {
      if (n && n.type === type) return n;
    }
    return null;
  };
  const artist = related("music.artist");
  const album = related("music.album");
  const first = (...v) => v.find((x) => x !== undefined && x !== null && String(x).trim() !== "") ?? "";
  const t = {
    id: e.id,
    title: first(a.title, a.name, e.sortName, e.canonicalName),
    artist: first(a.artist, a.show, a.series) || (artist ? entityDisplayName(artist, "") : ""),
    artistId: first(a.artistId) || (artist ? artist.id : ""),
    album: first(a.album) || (album ? entityDisplayName(album, "") : ""),
    albumId: first(a.albumId) || (album ? album.id : ""),
    ext: String(a.ext || "").toLowerCase(),
    chip: !!a.chiptune,
    video: typeof e.type === "string" && (e.type.startsWith("movies.") || e.type.startsWith("tv.")),
  };
  if (a.subsong !== undefined && a.subsong !== null && Number.isFinite(Number(a.subsong))) t.subsong = Math.trunc(Number(a.subsong));
  return t;
}

// Runs an agent playback command frame against the transport.
export async function handlePlaybackCommand(data, transport, loadDetail) {
  if (!data || data.type !== "playback_command" || !transport) return false;
  const action = String(data.action || "").toLowerCase();
  if (action === "transport") {
    const cmd = String(data.cmd || "").toLowerCase();
    if (cmd === "play" || cmd === "pause" || cmd === "toggle") transport.togglePlayPause();
    else if (cmd === "next") transport.next();
    else if (cmd === "prev" || cmd === "previous") transport.prev();
    else if (cmd === "stop") transport.stop();
    else return false;
    return true;
  }
  const tracks = [];
  for (const id of Array.isArray(data.ids) ? data.ids : []) {
    try {
      const detail = await loadDetail(id);
      if (detail && detail.entity) tracks.push(trackFromDetail(detail));
    } catch {
      /* skipped */
    }
  }
  if (!tracks.length) return false;
  const opts = { source: "agent" };
  if (action === "enqueue") transport.addToQueue(tracks, opts);
  else if (action === "start_radio") transport.startRadio(tracks, 0, opts);
  else if (action === "play_now") transport.playQueue(tracks, 0, opts);
  else return false;
  return true;
}

export const CATALOGUE_FOLLOW_MS = 2500;

// The entity store reads the catalogue once per page. When the live socket
// says the catalogue's snapshot has a version the store does not hold (a
// scan or its import changed it), the store reads it again and the page's
// catalogue follower is told, so that pages built from the server's own
// lists read them again: what a scan adds or removes shows without a
// reload. Nothing is read on a timer: an unchanged catalogue sends no
// frame. Reads are at least CATALOGUE_FOLLOW_MS apart (longer for a large
// catalogue); a frame that comes sooner is followed once that time is up.
export function catalogueFollowing(env) {
  const { store, follower, setTimeout: later, now } = env;
  let last = -Infinity;
  let timer = null;
  let seen = "";
  const follow = () => {
    timer = null;
    last = now();
    store.revalidate().catch(() => {});
    const fn = follower();
    if (!fn) return;
    try {
      fn();
    } catch (err) {
      console.warn("[orvane] the page could not follow the catalogue:", err);
    }
  };
  const soon = () => {
    if (timer !== null) return;
    const every = CATALOGUE_FOLLOW_MS * Math.max(1, Math.ceil((store.count || 0) / 20000));
    const wait = last + every - now();
    if (wait <= 0) follow();
    else timer = later(follow, wait);
  };
  return {
    // A "catalog" frame: {version, count, ready}.
    frame(data) {
      const version = data && typeof data.version === "string" ? data.version : "";
      if (!version || version === seen) return;
      seen = version;
      if (version !== store.version) soon();
    },
    // Follows once whatever the version (the socket came back).
    now: soon,
  };
}

let socket = null;
let socketAttempts = 0;

// Whether a socket has opened before: a later open is a reconnection.
let socketOpened = false;

export function connectSocket() {
  if (socket) return;
  let ws;
  try {
    ws = new globalThis.WebSocket(webSocketURL("/ws"));
  } catch {
    return;
  }
  socket = ws;
  ws.onopen = () => {
    socketAttempts = 0;
    const topics = ["nowplaying", "scan", "queue", "import_queue", "status", "catalog"];
    // The sessions' frames only while their page is open.
    if (adminActivityOpen()) topics.push("activity");
    ws.send(JSON.stringify({ subscribe: topics }));
    // Frames sent while the socket was down are lost: what they would have
    // said is read once.
    if (socketOpened) {
      nudgeScanProgress();
      catalogueFollow.now();
      reloadAdminActivity();
    }
    socketOpened = true;
  };
  ws.onmessage = (ev) => {
    let frame;
    try {
      frame = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (!frame) return;
    if (frame.topic === "nowplaying") {
      handlePlaybackCommand(frame.data, shell.transport, (id) => entityStore.detail(id)).catch(() => {});
    } else if (frame.topic === "scan") {
      applyScanProgressFrame(frame.data);
    } else if (frame.topic === "queue" || frame.topic === "import_queue" || frame.topic === "status") {
      applyQueueFrame(frame.data);
    } else if (frame.topic === "catalog") {
      catalogueFollow.frame(frame.data);
    } else if (frame.topic === "activity") {
      adminActivityFrame(frame.data);
    }
  };
  ws.onclose = () => {
    socket = null;
    const delay = reconnectDelay(socketAttempts++);
    setTimeout(connectSocket, delay);
  };
}

// A message to the hub, when the socket is open (a later open sends what
// the pages need then).
export function socketSend(message) {
  if (socket && socket.readyState === 1) socket.send(JSON.stringify(message));
}

const catalogueFollow = catalogueFollowing({
  store: entityStore,
  follower: () => shell.catalogueFollower,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  now: () => Date.now(),
});
