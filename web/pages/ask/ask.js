// The Ask page: a request in plain words sent to the server's agent, its
// answer grouped by entity type (tracks as rows, the rest as cards), each
// result followed by the server's explanation of why it matched. Only the
// latest request paints; its tracks can be played from the first.

import { api as defaultApi } from "../../data/api.js";
import { entityStore } from "../../data/store.js";
import { agentResultEntities, basisText, withStorePictureFlags } from "../../ui/agent-results.js";
import { gridClassForShapes, homeEntityCard, shapeClass } from "../../ui/home.js";
import { isPersonType } from "../../ui/mode-cards.js";
import { notifyTrackRowsChanged, trackFromEntity, trackRow } from "../../ui/trackrow.js";
import { clear, el, emptyState, errorState, flag, loading } from "../../ui/ui.js";

let deps = { api: defaultApi, store: entityStore };

// Replaces the server and store the page uses (tests and other hosts);
// answers a function that restores the previous ones.
export function configureAsk(next = {}) {
  const before = deps;
  deps = { ...deps, ...next };
  return () => {
    deps = before;
  };
}

export const ASK_PRESETS = [
  "Music like Nirvana but not Nirvana",
  "Electronic music in the vein of The Matrix",
  "Science-fiction movies with the energy of my music",
];

const TYPE_TITLES = {
  "music.artist": "Artists",
  "music.album": "Albums",
  "music.track": "Tracks",
  "movies.movie": "Movies",
  "tv.show": "TV Shows",
  "tv.episode": "Episodes",
  "games.game": "Games",
  "comics.issue": "Comics",
  "audiobooks.book": "Audiobooks",
  "podcasts.podcast": "Podcasts",
};

export const askSectionTitle = (type) => TYPE_TITLES[type] || "Items";

// The entities grouped by type, the groups in order of first appearance.
export function groupByType(entities) {
  const groups = new Map();
  for (const e of entities) {
    const type = String(e.type || "");
    if (!groups.has(type)) groups.set(type, []);
    groups.get(type).push(e);
  }
  return [...groups].map(([type, items]) => ({ type, items }));
}

// "3 results · metadata order": the count, and the answer's basis when it has one.
export function askStatusText(count, answer) {
  const basis = basisText(answer);
  return `${count} ${count === 1 ? "result" : "results"}` + (basis ? " · " + basis : "");
}

const isTrack = (e) => e.type === "music.track";

function explanation(e) {
  const text = e.agentResult && e.agentResult.explanation;
  return text ? el("p", { class: "ask-explanation" }, String(text)) : null;
}

function trackSection(title, items, ctx) {
  const queue = items.map((e) => trackFromEntity(e));
  const list = el("div", { class: "tracklist columns" });
  items.forEach((e, i) => {
    list.appendChild(trackRow(e, { ctx, queue, queueIndex: i, number: i + 1, columns: true }));
    const why = explanation(e);
    if (why) list.appendChild(why);
  });
  return el("section", { class: "collection-section track-section ask-section" }, [
    el("h2", { class: "section-title" }, `${title} (${items.length})`),
    list,
  ]);
}

function cardSection(title, items, ctx) {
  const person = (e) => isPersonType(e.type) || e.type === "music.composer";
  const cells = items.map((e) =>
    el("div", { class: "ask-card" }, [homeEntityCard(e, person(e), e.type, ctx), explanation(e)]),
  );
  return el("section", { class: "collection-section grid-section ask-section" }, [
    el("h2", { class: "section-title" }, `${title} (${items.length})`),
    el(
      "div",
      { class: gridClassForShapes(items.map((e) => shapeClass(e.type, person(e)))), "data-focus-container": "ask:" + title },
      cells,
    ),
  ]);
}

export function renderAsk(mount, ctx) {
  // The page keeps what the user typed and was shown: store changes never
  // rebuild it.
  ctx.setRouteUpdater(() => true);

  let seq = 0;
  let tracks = [];

  const play = el("button", { type: "button", class: "btn primary ask-play", hidden: "", disabled: "" }, "Play Tracks");
  const input = el("textarea", {
    class: "ask-input",
    rows: "3",
    "aria-label": "Ask Orvane",
    placeholder: ASK_PRESETS[0],
    "data-focus-item": "",
  });
  const ask = el("button", { type: "button", class: "btn primary ask-run" }, "Ask");
  const status = el("div", { class: "ask-status muted", role: "status", "aria-live": "polite" });
  const results = el("div", { class: "ask-results" });

  const setPlayable = (list) => {
    tracks = list;
    flag(play, "hidden", !list.length);
    flag(play, "disabled", !list.length);
  };

  async function run() {
    const q = input.value.trim();
    if (!q) return;
    const mine = ++seq;
    flag(ask, "disabled", true);
    setPlayable([]);
    status.textContent = "Searching...";
    clear(results);
    results.appendChild(loading("Searching"));
    let answer;
    let entities;
    try {
      answer = await deps.api.agentAsk({ q });
      entities = await withStorePictureFlags(agentResultEntities(answer), deps.store);
    } catch (err) {
      if (mine !== seq || !mount.isConnected) return;
      flag(ask, "disabled", false);
      status.textContent = "";
      clear(results);
      results.appendChild(errorState(err));
      return;
    }
    if (mine !== seq || !mount.isConnected) return;
    flag(ask, "disabled", false);
    status.textContent = askStatusText(entities.length, answer);
    clear(results);
    if (!entities.length) {
      results.appendChild(emptyState("No matches", "Try a different request.", "⌕"));
      return;
    }
    for (const { type, items } of groupByType(entities)) {
      const title = askSectionTitle(type);
      results.appendChild(items.every(isTrack) ? trackSection(title, items, ctx) : cardSection(title, items, ctx));
    }
    notifyTrackRowsChanged();
    setPlayable(entities.filter(isTrack).map((e) => trackFromEntity(e)));
  }

  play.onclick = () => {
    if (tracks.length) ctx.playQueue(tracks, 0, { source: "ask_orvane" });
  };
  ask.onclick = run;
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      run();
    }
  });
  const presets = ASK_PRESETS.map((text) =>
    el(
      "button",
      {
        type: "button",
        class: "chip ask-preset",
        onclick: () => {
          input.value = text;
          run();
        },
      },
      text,
    ),
  );

  mount.appendChild(
    el("div", { class: "page-head ask-head" }, [el("h1", { class: "page-title" }, "Ask Orvane"), play]),
  );
  mount.appendChild(
    el("div", { class: "ask-form", "data-focus-container": "ask-form", "data-focus-default": "", "data-focus-axis": "free" }, [
      input,
      el("div", { class: "ask-actions" }, [ask, ...presets]),
    ]),
  );
  mount.appendChild(status);
  mount.appendChild(results);
  input.focus();
  // The router takes the focus from whatever the render focused; the
  // field has it back once the page is drawn.
  globalThis.requestAnimationFrame?.(() => {
    if (mount.isConnected && globalThis.document.activeElement !== input && !input.value) input.focus();
  });
}
