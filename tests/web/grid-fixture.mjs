// A library of many tiny albums for the grid test and benchmark: one silent
// MP3 made once by ffmpeg, copied under a hand-written ID3v2.3 tag per
// album (title, artist, album, year, genre, track), so that hundreds of
// albums take a moment to write.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { findOnPath } from "./harness.mjs";

// Each a node of the music genre tree, so that the start-up genre
// normalisation keeps the tagged names as they are.
export const GRID_GENRES = ["Jazz", "Blues", "Ambient", "Folk", "Soul", "Techno"];
const WORDS = ["Amber", "Blue", "Cinder", "Dusk", "Ember", "Fable", "Glass", "Harbor", "Iris", "Juniper", "Kite", "Lantern",
  "Meadow", "North", "Opal", "Prism", "Quartz", "River", "Salt", "Tide", "Umber", "Velvet", "Willow", "Yarrow", "Zephyr", "8-Bit"];

// The albums: [{title, artist, year, genre}] for n albums, spread over the
// letters, 1960-2023 and the six genres.
export function gridAlbums(n) {
  return Array.from({ length: n }, (_, i) => ({
    title: `${WORDS[i % WORDS.length]} ${String(i).padStart(3, "0")}`,
    artist: `Grid Artist ${i % 40}`,
    year: 1960 + ((i * 7) % 64),
    genre: GRID_GENRES[i % GRID_GENRES.length],
  }));
}

function textFrame(id, text) {
  const body = Buffer.concat([Buffer.from([0]), Buffer.from(String(text), "latin1")]);
  const head = Buffer.alloc(10);
  head.write(id, 0, "latin1");
  head.writeUInt32BE(body.length, 4);
  return Buffer.concat([head, body]);
}

function id3(tags) {
  const frames = Buffer.concat(Object.entries(tags).map(([id, v]) => textFrame(id, v)));
  const head = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0]);
  const n = frames.length;
  head[6] = (n >> 21) & 0x7f;
  head[7] = (n >> 14) & 0x7f;
  head[8] = (n >> 7) & 0x7f;
  head[9] = n & 0x7f;
  return Buffer.concat([head, frames]);
}

// Writes the albums under root, one folder and one track each.
export function writeGridLibrary(root, albums) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  if (!ffmpeg) throw new Error("ffmpeg not found on PATH");
  mkdirSync(root, { recursive: true });
  const base = join(root, ".base.mp3");
  execFileSync(ffmpeg, [
    "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.3",
    "-c:a", "libmp3lame", "-b:a", "8k", "-id3v2_version", "0", "-write_xing", "0", base,
  ]);
  const audio = readFileSync(base);
  albums.forEach((a, i) => {
    const dir = join(root, `${String(i).padStart(4, "0")} ${a.title}`);
    mkdirSync(dir, { recursive: true });
    const tag = id3({ TIT2: `${a.title} Song`, TPE1: a.artist, TPE2: a.artist, TALB: a.title, TYER: String(a.year), TCON: a.genre, TRCK: "1" });
    writeFileSync(join(dir, "01.mp3"), Buffer.concat([tag, audio, audio, audio]));
  });
}

// Scanned albums know their genres only as genre links; the grids filter on
// the `genres` attribute that enrichment writes. With the server stopped,
// this gives every album the names of its genre links as that attribute,
// in the catalogue and in the snapshot rows the server serves.
export function genreLinksAsAttributes(db) {
  const sqlite = findOnPath(["sqlite3"]);
  if (!sqlite) throw new Error("sqlite3 not found on PATH");
  const names = "(SELECT json_group_array(g.canonical_name) FROM relationships r JOIN entities g ON g.id = r.to_entity_id " +
    "WHERE r.from_entity_id = entities.id AND r.rel_type = 'music.genre')";
  execFileSync(sqlite, [db,
    `UPDATE entities SET attrs = json_set(attrs, '$.genres', json(${names})) WHERE type = 'music.album';` +
    "UPDATE hydrate_index SET focus = json_set(CASE WHEN focus = '' THEN '{}' ELSE focus END, '$.g', " +
    "json((SELECT e.attrs -> '$.genres' FROM entities e WHERE e.id = hydrate_index.id))) WHERE type = 'music.album';",
  ]);
}
