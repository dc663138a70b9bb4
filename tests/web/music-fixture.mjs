// A small scanned music library for the album, artist and composer pages,
// made with ffmpeg: short tagged FLACs (and one MP3 edition) with years,
// genres, a composer, a guest artist (and an artist who composed on
// another artist's album), a "2001 - Odyssey" album with a
// cover.jpg and a fanart.jpg beside it, and the "Dawn" pair: one album as
// FLAC in one folder and as MP3 in another, which the server groups as two
// versions of one album.

import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { cachedFixture, findOnPath } from "./harness.mjs";

export const ARTIST = "Aurora Vale";
export const GUEST = "Marlo Quist";
export const COMPOSER = "Iris Calder";
export const OTHER_ARTIST = "Basalt Choir";

// Each album: folder, tag title, artist, year, genre, format and its tracks
// (title, seconds, and optionally artist or composer).
export const ALBUMS = [
  {
    dir: "Aurora Vale/2001 - Odyssey",
    album: "2001 - Odyssey",
    artist: ARTIST,
    year: "2001-05-14",
    genre: "Ambient",
    pictures: true,
    tracks: [
      { title: "Launch", sec: 9 },
      { title: "Orbit", sec: 9, composer: COMPOSER },
      { title: "Drift", sec: 9, artist: GUEST },
      { title: "Signal", sec: 9, composer: COMPOSER },
      { title: "Horizon", sec: 9 },
      { title: "Return", sec: 9 },
      { title: "Landing", sec: 9 },
    ],
  },
  {
    dir: "Aurora Vale/Dawn",
    album: "Dawn",
    artist: ARTIST,
    year: "2021",
    genre: "Ambient",
    tracks: [
      { title: "First Light", sec: 4 },
      { title: "Morning", sec: 5 },
    ],
  },
  {
    dir: "MP3 Archive/Dawn (Compact)",
    album: "Dawn (Compact)",
    artist: ARTIST,
    year: "2021",
    genre: "Ambient",
    mp3: true,
    tracks: [
      { title: "First Light", sec: 4 },
      { title: "Morning", sec: 5 },
    ],
  },
  {
    dir: "Basalt Choir/Embers",
    album: "Embers",
    artist: OTHER_ARTIST,
    year: "2015",
    genre: "Ambient",
    tracks: [
      { title: "Kindling", sec: 3, composer: COMPOSER },
      { title: "Ash", sec: 3, composer: ARTIST },
    ],
  },
  {
    dir: "Basalt Choir/Tidal Glass",
    album: "Tidal Glass",
    artist: OTHER_ARTIST,
    year: "2018",
    genre: "Ambient",
    tracks: [
      { title: "Undertow", sec: 3 },
    ],
  },
  {
    dir: "Marlo Quist/Brass Weather",
    album: "Brass Weather",
    artist: GUEST,
    year: "2010",
    genre: "Jazz",
    tracks: [
      { title: "Squall", sec: 3 },
    ],
  },
];

// The pictures beside "2001 - Odyssey", relative to the library root.
export const PICTURES = {
  cover: "Aurora Vale/2001 - Odyssey/cover.jpg",
  backdrop: "Aurora Vale/2001 - Odyssey/fanart.jpg",
};

// The number of album entities the scan makes; the album listing shows
// the Dawn pair as one (its primary).
export const ALBUM_COUNT = ALBUMS.length;

function ffmpeg() {
  const bin = findOnPath(["ffmpeg"]);
  if (!bin) throw new Error("ffmpeg not found on PATH");
  return bin;
}

// A flat colour picture of the given size.
function picture(bin, path, colour, size) {
  execFileSync(bin, [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `color=c=${colour}:s=${size}`, "-frames:v", "1", path,
  ]);
}

// A flat colour picture of the given size at path (a cover or a poster).
export function makePicture(path, colour, size) {
  picture(ffmpeg(), path, colour, size);
}

// Writes the library under root (a copy from the test cache when one is
// named) and answers its description.
export function makeMusicLibrary(root) {
  const bin = ffmpeg();
  cachedFixture("music-library", ALBUMS, [import.meta.url], (out) => {
    let tone = 0;
    for (const album of ALBUMS) {
      const dir = join(out, album.dir);
      mkdirSync(dir, { recursive: true });
      album.tracks.forEach((t, i) => {
        tone++;
        const ext = album.mp3 ? "mp3" : "flac";
        const codec = album.mp3 ? ["-c:a", "libmp3lame", "-b:a", "64k"] : ["-c:a", "flac"];
        const tags = {
          title: t.title,
          artist: t.artist || album.artist,
          album_artist: album.artist,
          album: album.album,
          date: album.year,
          genre: album.genre,
          track: String(i + 1),
          ...(t.composer ? { composer: t.composer } : {}),
        };
        execFileSync(bin, [
          "-hide_banner", "-loglevel", "error", "-y",
          "-f", "lavfi", "-i", `sine=frequency=${220 + 20 * (tone % 20)}:sample_rate=22050:duration=${t.sec}`,
          ...Object.entries(tags).flatMap(([k, v]) => ["-metadata", `${k}=${v}`]),
          ...codec, join(dir, `${String(i + 1).padStart(2, "0")} ${t.title}.${ext}`),
        ]);
      });
      if (album.pictures) {
        picture(bin, join(out, PICTURES.cover), "0x3355aa", "600x600");
        picture(bin, join(out, PICTURES.backdrop), "0xaa5533", "1280x720");
      }
    }
  }, root);
  return { albums: ALBUMS, albumCount: ALBUM_COUNT };
}
