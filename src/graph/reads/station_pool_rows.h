// The catalogue rows a long-lived station track pool is built from, read on
// one snapshot, and the reload of the tracks a station queue drew from the
// pool. Plain reads of the read pool: nothing here writes or takes a lock,
// and both are safe from any thread.
//
// Terms: a playable track is a "music.track" entity linked through
// file_entities to at least one file whose scan status is neither "missing"
// nor "error"; an album holds a track through a "music.has_track" edge from
// the album to the track; a hero artist is a "music.artist" with at least
// one artwork row whose canonical name, trimmed and lower-cased, is not
// "various artists".
//
// Errors: a statement error (or the context ending) is returned unchanged,
// with no partial result. Attributes that are not JSON read as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"

namespace orvane::graph {

class Store;

// One playable track.
struct StationTrackRow {
  int64_t rowid = 0;
  std::string id{};
  bool played = false;  // a play event of any type names the track

  friend bool operator==(const StationTrackRow&, const StationTrackRow&) = default;
};

// One album (a from-side of a "music.has_track" edge, of any type) holding
// one track (a "music.track", playable or not; the pool keeps the playable
// ones). Rows come album by album, each album's tracks in run order: disc
// number (attribute "discNumber", else "disc", else 1), then track number
// ("trackNumber", else "trackNo", else 9999), both cast to integers, then
// sort name, then id; a track held twice by one album comes once.
struct StationAlbumTrackRow {
  int64_t albumRowid = 0;
  int64_t trackRowid = 0;

  friend bool operator==(const StationAlbumTrackRow&, const StationAlbumTrackRow&) = default;
};

// One "music.album" entity with its attribute "year" cast to an integer
// (absent when the album has none).
struct StationAlbumRow {
  int64_t rowid = 0;
  std::optional<int64_t> year{};

  friend bool operator==(const StationAlbumRow&, const StationAlbumRow&) = default;
};

// One value of a "music.album"'s attribute array "genres" that is not blank
// after trimming: the value trimmed, and its key (trimmed, lower-cased).
// An album listing a value twice gives two rows.
struct StationAlbumGenreRow {
  int64_t albumRowid = 0;
  std::string name{};
  std::string key{};

  friend bool operator==(const StationAlbumGenreRow&, const StationAlbumGenreRow&) = default;
};

// One hero artist with the number of play events (of any type) on entities
// credited to it through "music.by" edges, each credit edge counted once
// per event.
struct StationHeroArtistRow {
  int64_t rowid = 0;
  std::string id{};
  int64_t plays = 0;

  friend bool operator==(const StationHeroArtistRow&, const StationHeroArtistRow&) = default;
};

// One "music.by" edge (any role) from a "music.track" to a hero artist.
struct StationTrackCreditRow {
  int64_t trackRowid = 0;
  int64_t artistRowid = 0;

  friend bool operator==(const StationTrackCreditRow&, const StationTrackCreditRow&) = default;
};

// Everything the pool is built from, read in one read transaction.
struct StationPoolRows {
  std::vector<StationTrackRow> tracks{};  // ascending rowid
  std::vector<StationAlbumTrackRow> albumTracks{};
  std::vector<StationAlbumRow> albums{};            // ascending rowid
  std::vector<StationAlbumGenreRow> albumGenres{};  // by album rowid
  std::vector<std::string> heroAlbums{};            // "music.album" with artwork, by id
  std::vector<StationHeroArtistRow> heroArtists{};  // ascending rowid
  std::vector<StationTrackCreditRow> heroCredits{};
};

// Reads every row of StationPoolRows on one snapshot of the read pool. It
// reads the whole music catalogue (seconds on a large one): run it off the
// request path.
base::Result<StationPoolRows> ReadStationPoolRows(const base::Context& ctx, Store& store);

// A track of a drawn queue as it is now.
struct StationTrack {
  int64_t rowid = 0;
  core::Entity entity{};
};

// The entities whose rowids are given that are playable tracks now, in one
// statement, in the order of the rowids (a rowid given twice answers
// twice); rowids of rows that are gone or no longer playable tracks are
// left out. No rowid: an empty list without a query.
base::Result<std::vector<StationTrack>> ReadStationTracks(const base::Context& ctx, Store& store,
                                                          const std::vector<int64_t>& rowids);

}  // namespace orvane::graph
