// The in-memory picture of the music library that every reconciliation step
// works on: one row per link between a present file of a music library and
// a music track entity, with what the file's tags, the track's attributes,
// the identity claims and the album entity say; and the write of each
// file's album back as its album source.
//
// Both functions run inside the caller's transaction and take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "musicmeta/main_artist.h"

namespace orvane::graph {

using musicmeta::MusicMainArtist;

// One link between a present file and a music track entity. MusicBrainz
// and AcoustID identifiers are trimmed and lower-cased. A single value of a
// kind is the only member of the row's claim set of that kind, else empty.
struct MusicReconcileTrack {
  std::string fileId{};
  std::string fileRole{};  // the link's role, empty when null
  std::string path{};
  std::string extension{};  // empty when null
  std::string trackId{};
  // The file's album source, else the track's albumId, else the smallest
  // album id among the track's "music.has_track" relationships; trimmed,
  // empty when none.
  std::string albumId{};
  std::string album{};
  std::string title{};
  std::string artist{};
  std::string albumArtist{};
  int64_t disc = 0;
  int64_t trackNo = 0;
  // The track's embedded-tag identity claims in force.
  int64_t strength = 0;
  std::string recordingId{};
  std::vector<std::string> recordingIds{};
  std::string acoustId{};
  std::vector<std::string> acoustIds{};
  std::string releaseTrackId{};
  std::vector<std::string> releaseTrackIds{};
  std::string releaseId{};
  std::vector<std::string> releaseIds{};  // sorted, distinct: the album's releases
  std::string releaseGroupId{};
  std::vector<std::string> releaseGroupIds{};  // sorted, distinct
  std::string contentHash{};                   // empty when null
  int64_t size = 0;                            // 0 when null
  int64_t durationMs = 0;                      // the first audio stream with a positive duration
  // The main artists of the row's album entity, shared by every row of the
  // album; null when it has none.
  std::shared_ptr<const std::vector<MusicMainArtist>> mainArtists{};
};

// The claim set of text and list: their members trimmed of white space,
// empty ones dropped, distinct, in byte order.
std::vector<std::string> musicReconcileClaims(std::string_view text,
                                              const std::vector<std::string>& list);

// The only member of the claim set of text and list, or empty when the set
// does not have exactly one member.
std::string musicReconcileSingle(std::string_view text, const std::vector<std::string>& list);

// Every row, ordered by file path, then track id (then file id and link
// role). Set-oriented queries over the whole library, each matched to the
// rows in memory, never a lookup per row: the rows with their album
// sources and titles, the has_track albums, the embedded-tag claims, the
// stream durations, the normalised tags, the raw MusicBrainz tags, the
// album main artists and the album identities; a malformed mainArtists
// value is skipped. Any query's error is returned unchanged and no rows
// with it.
base::Result<std::vector<MusicReconcileTrack>> loadMusicReconcileTracksTx(
    const base::Context& ctx, base::sqlite::Executor& tx);

// Writes each file's album as its album source: rows with a blank file or
// album id are skipped; a file whose rows name two different albums is
// left alone. For the rest, in byte order of file id, the source is
// inserted, or changed (with its time, now in whole seconds) only when it
// names another album, and only when that album entity exists. Returns the
// first failing statement's error; the transaction stays the caller's.
base::Error persistMusicFileAlbumSourcesTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                           const std::vector<MusicReconcileTrack>& rows);

}  // namespace orvane::graph
