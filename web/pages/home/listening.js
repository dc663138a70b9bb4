// The Music overview's listening panel: listened time per genre (a donut),
// per artist and per release (bars) over a period the panel's select
// chooses, each row opening its entity.

import { artworkThumbURL } from "../../data/api.js";
import { cleanSecondaryLabel, interactiveCard } from "../../ui/home.js";
import { entityHash } from "../../ui/nav.js";
import { clear, el, entityDisplayName, mayAskArtwork } from "../../ui/ui.js";

// The periods of the select, the first the default.
export const LISTENING_PERIODS = [
  { days: 7, label: "Last week" },
  { days: 30, label: "Last month" },
  { days: 365, label: "Last year" },
];

export const DONUT_COLOURS = ["#6f6ae8", "#8f8bf0", "#b9b6f7", "#4f49c8", "#8ab0f0"];
const DONUT_REST = "#777";
const TOP_ROWS = 4;

const seconds = (v) => {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
};
const list = (v) => (Array.isArray(v) ? v : []);

// The statistics answer as the panel shows it: genres with a name, artists
// and releases with an entity (and the entry's word on its artwork), each
// with its seconds; null when all three are empty.
export function listeningModel(answer) {
  const a = answer || {};
  const withEntity = (entries) => list(entries)
    .filter((x) => x && x.entity && x.entity.id)
    .map((x) => ({ entity: typeof x.hasArt === "boolean" ? { ...x.entity, hasArt: x.hasArt } : x.entity, seconds: seconds(x.seconds) }));
  const model = {
    genres: list(a.genres).filter((x) => x && x.name).map((x) => ({ name: String(x.name), seconds: seconds(x.seconds) })),
    artists: withEntity(a.artists),
    releases: withEntity(a.releases),
  };
  return model.genres.length || model.artists.length || model.releases.length ? model : null;
}

const oneDecimal = (n) => (Math.round(n * 10) / 10).toFixed(1);

// The genre donut: a conic gradient of the first five genres in answer
// order and the rest in grey, each share its seconds over all genres'
// seconds (angles with one decimal), and the legend's names with "Other"
// when there are more than five.
export function genreDonut(genres) {
  const rows = list(genres);
  const total = rows.reduce((sum, g) => sum + seconds(g.seconds), 0);
  const legend = rows.slice(0, DONUT_COLOURS.length).map((g, i) => ({ name: g.name, colour: DONUT_COLOURS[i] }));
  if (rows.length > DONUT_COLOURS.length) legend.push({ name: "Other", colour: DONUT_REST });
  if (!(total > 0)) return { gradient: `conic-gradient(${DONUT_REST} 0deg 360deg)`, legend };
  const stops = [];
  let at = 0;
  rows.slice(0, DONUT_COLOURS.length).forEach((g, i) => {
    const end = at + (seconds(g.seconds) / total) * 360;
    stops.push(`${DONUT_COLOURS[i]} ${oneDecimal(at)}deg ${oneDecimal(end)}deg`);
    at = end;
  });
  if (rows.length > DONUT_COLOURS.length) stops.push(`${DONUT_REST} ${oneDecimal(at)}deg 360.0deg`);
  return { gradient: `conic-gradient(${stops.join(", ")})`, legend };
}

// The first letters of a name's first two words, upper-cased ("?" for none).
export function nameInitials(name) {
  const words = String(name ?? "").trim().split(/\s+/).filter(Boolean).slice(0, 2);
  return words.map((w) => Array.from(w)[0]).join("").toUpperCase() || "?";
}

// Listened seconds as whole minutes, at least one: "<m>m".
export const listenedMinutes = (s) => Math.max(1, Math.round(seconds(s) / 60)) + "m";

// A row's bar width in percent of the first row's seconds, at least 6.
export function barPercent(s, first) {
  const top = seconds(first);
  return Math.max(6, top > 0 ? (seconds(s) / top) * 100 : 0);
}

const go = (ctx, hash) => {
  if (ctx && typeof ctx.go === "function") ctx.go(hash);
};

function moreLink(hash, ctx) {
  const link = el("a", { class: "rail-more", href: hash }, "More");
  link.onclick = (ev) => {
    ev.preventDefault();
    go(ctx, hash);
  };
  return link;
}

function panelCard(title, hash, body, ctx) {
  return el("div", { class: "listening-card" }, [
    el("div", { class: "listening-card-head" }, [el("h3", { class: "listening-card-title" }, title), moreLink(hash, ctx)]),
    body,
  ]);
}

function genresCard(genres, ctx) {
  const donut = genreDonut(genres);
  return panelCard("Genres", "#/mode/music/genres", el("div", { class: "listening-genres" }, [
    el("div", { class: "listening-donut", style: "background: " + donut.gradient, "aria-hidden": "true" }),
    el("ul", { class: "listening-legend" }, donut.legend.map((g) => el("li", {}, [
      el("span", { class: "listening-swatch", style: "background: " + g.colour, "aria-hidden": "true" }),
      g.name,
    ]))),
  ]), ctx);
}

function rowThumb(entity, round) {
  const fallback = () => el("span", { class: "listening-thumb-fallback", "aria-hidden": "true" }, round ? nameInitials(entityDisplayName(entity)) : "♪");
  const cls = "listening-thumb" + (round ? " round" : "");
  if (!mayAskArtwork(entity)) return el("div", { class: cls }, fallback());
  const img = el("img", { src: artworkThumbURL(entity.id, 160), alt: "", loading: "lazy" });
  img.onerror = () => img.replaceWith(fallback());
  return el("div", { class: cls }, img);
}

function rowsCard(title, rows, release, ctx) {
  const shown = rows.slice(0, TOP_ROWS);
  const first = shown.length ? shown[0].seconds : 0;
  return panelCard(title, "#/plays/most", el("div", { class: "listening-rows" }, shown.map((r) => {
    const name = entityDisplayName(r.entity);
    const artist = release ? cleanSecondaryLabel((r.entity.attrs || {}).artist) : "";
    const row = el("div", { class: "listening-row", "aria-label": "Open " + name, "data-entity-id": r.entity.id }, [
      rowThumb(r.entity, !release),
      el("div", { class: "listening-row-text" }, [
        el("div", { class: "listening-row-name" }, name),
        artist ? el("div", { class: "listening-row-artist" }, artist) : null,
        el("div", { class: "listening-bar", "aria-hidden": "true" }, el("div", { class: "listening-bar-fill", style: `width:${oneDecimal(barPercent(r.seconds, first))}%` })),
      ]),
      el("div", { class: "listening-row-minutes" }, listenedMinutes(r.seconds)),
    ]);
    return interactiveCard(row, () => go(ctx, entityHash(r.entity.id)));
  })), ctx);
}

// The cards of one period's model: the lists that have entries.
function panelCards(model, ctx) {
  if (!model) return [el("p", { class: "listening-empty" }, "Nothing played in this period.")];
  return [
    model.genres.length ? genresCard(model.genres, ctx) : null,
    model.artists.length ? rowsCard("Your top artists", model.artists, false, ctx) : null,
    model.releases.length ? rowsCard("Your top releases", model.releases, true, ctx) : null,
  ].filter(Boolean);
}

// The panel for the default period's model; choosing another period reads
// that period's model (readDays(days)) and draws its cards, the latest
// choice winning.
export function listeningPanel(model, readDays, ctx) {
  const body = el("div", { class: "listening-cards" }, panelCards(model, ctx));
  const select = el("select", { class: "listening-period", "aria-label": "Listening period" },
    LISTENING_PERIODS.map((p, i) => el("option", { value: String(p.days), selected: i === 0 }, p.label)));
  let asked = 0;
  select.onchange = async () => {
    const mine = ++asked;
    const days = Number(select.value) || LISTENING_PERIODS[0].days;
    let next = null;
    try {
      next = await readDays(days);
    } catch {
      next = null;
    }
    if (mine !== asked) return;
    clear(body);
    for (const node of panelCards(next, ctx)) body.appendChild(node);
  };
  return el("section", { class: "rail listening-panel" }, [
    el("div", { class: "rail-head" }, [el("h2", { class: "rail-title" }, "What you've been listening to"), select]),
    body,
  ]);
}
