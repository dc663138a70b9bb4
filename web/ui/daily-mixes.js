// The daily mixes as Home, the Music overview and the daily mix page share
// them: one cached request for the mixes and their history, the mixes that
// hold a music track, and a mix's subtitle.

import { cleanSecondaryLabel, homeCached } from "./home.js";
import { firstText } from "./ui.js";

const entityOf = (x) => (x && x.entity && typeof x.entity === "object" ? x.entity : x);
const isTrack = (e) => e && e.type === "music.track";
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// The entities of a mix's items (its tracks).
export const mixItems = (mix) => {
  const list = mix && (mix.items || mix.tracks);
  return (Array.isArray(list) ? list : []).map(entityOf).filter((e) => e && e.id);
};

// The pair [mixes answer, history answer] of the cache entry "daily-mixes",
// read through api (a failed history counts as none).
export function dailyMixesCached(api) {
  return homeCached("daily-mixes", async () => {
    const [mixes, history] = await Promise.all([api.dailyMixes(6, 25), api.mixHistory("7d", 8).catch(() => null)]);
    return [mixes, history];
  });
}

// The mixes of an answer that hold a music track, with their default ids.
export function usableMixes(pair) {
  const answer = Array.isArray(pair) ? pair[0] : pair;
  const list = Array.isArray(answer) ? answer : (answer && answer.mixes) || [];
  return list
    .map((m, i) => ({ ...m, id: firstText(m && m.id) || `daily-${i + 1}`, title: firstText(m && m.title) || `Daily Mix ${i + 1}` }))
    .filter((m) => mixItems(m).some(isTrack));
}

// "Featuring" up to three artists the title does not name, else the count.
export function mixSubtitle(mix) {
  const tracks = mixItems(mix);
  if (!tracks.length) return "Fresh picks";
  const title = String((mix && mix.title) || "").toLowerCase();
  const names = [];
  for (const t of tracks) {
    const n = cleanSecondaryLabel(t.attrs && t.attrs.artist);
    if (!n || title.includes(n.toLowerCase()) || names.some((x) => x.toLowerCase() === n.toLowerCase())) continue;
    names.push(n);
  }
  if (!names.length) return plural(tracks.length, "track", "tracks");
  return "Featuring " + names.slice(0, 3).join(", ") + (names.length > 3 ? " and more" : "");
}
