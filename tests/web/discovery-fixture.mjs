// The small library of the Ask and Discover browser tests, made with
// ffmpeg: two jazz albums of the 1990s and an ambient one of 2005, short
// tagged MP3s, so that an era selected or excluded tells its albums apart.

import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { cachedFixture, findOnPath } from "./harness.mjs";

export const DISCOVERY_ALBUMS = [
  { dir: "Kettle Quartet/Night Sessions", album: "Night Sessions", artist: "Kettle Quartet", year: "1994", genre: "Jazz", tracks: ["Blue Hour", "Late Set", "Closing Time"] },
  { dir: "Kettle Quartet/Second Night", album: "Second Night", artist: "Kettle Quartet", year: "1997", genre: "Jazz", tracks: ["Encore"] },
  { dir: "Pale Fields/Morning Field", album: "Morning Field", artist: "Pale Fields", year: "2005", genre: "Ambient", tracks: ["Dew", "Low Sun"] },
];

export const DISCOVERY_TITLES = DISCOVERY_ALBUMS.flatMap((a) => a.tracks);

// Writes the library under root (a copy from the test cache when one is named).
export function makeDiscoveryLibrary(root) {
  const ffmpeg = findOnPath(["ffmpeg"]);
  if (!ffmpeg) throw new Error("ffmpeg not found on PATH");
  cachedFixture("discovery-library", DISCOVERY_ALBUMS, [import.meta.url], (out) => {
    let tone = 0;
    for (const a of DISCOVERY_ALBUMS) {
      const dir = join(out, a.dir);
      mkdirSync(dir, { recursive: true });
      a.tracks.forEach((title, i) => {
        tone++;
        const tags = { title, artist: a.artist, album_artist: a.artist, album: a.album, date: a.year, genre: a.genre, track: String(i + 1) };
        execFileSync(ffmpeg, [
          "-hide_banner", "-loglevel", "error", "-y",
          "-f", "lavfi", "-i", `sine=frequency=${260 + 40 * tone}:sample_rate=22050:duration=8`,
          ...Object.entries(tags).flatMap(([k, v]) => ["-metadata", `${k}=${v}`]),
          "-c:a", "libmp3lame", "-b:a", "32k", join(dir, `${String(i + 1).padStart(2, "0")} ${title}.mp3`),
        ]);
      });
    }
  }, root);
}
