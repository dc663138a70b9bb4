// The music entity types: name, plural, icon and whether the type is a
// person, read by the music pages, the shared blocks and the shell.

export const MUSIC_TYPES = [
  { type: "music.album", name: "Album", plural: "Albums", icon: "\u{1F4BF}", person: false },
  { type: "music.artist", name: "Artist", plural: "Artists", icon: "\u{1F3A4}", person: true },
  { type: "music.track", name: "Track", plural: "Tracks", icon: "\u{1F3B5}", person: false },
  { type: "music.composer", name: "Composer", plural: "Composers", icon: "\u{1F3BC}", person: true },
  { type: "music.genre", name: "Genre", plural: "Genres", icon: "\u{1F3B6}", person: false },
  { type: "music.format", name: "Format", plural: "Formats", icon: "\u{1F4C0}", person: false },
  { type: "music.label", name: "Label", plural: "Labels", icon: "\u{1F3F7}", person: false },
];
