// The in-memory picture of the music library that every reconciliation step
// works on: one row per link between a present file of a music library and
// a music track entity, with what the file's tags, the track's attributes,
// the identity claims and the album entity say; and the write of each
// file's album back as its album source.
//
// Both functions run inside the caller's transaction and take no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "musicmeta/main_artist.h"

namespace orvane::graph {

using musicmeta::MusicMainArtist;

// Owns the texts and identifier lists that rows view. Views it hands out
// stay valid while it lives, as it grows and when it is moved; it is never
// copied.
class MusicReconcileTextStore {
 public:
  MusicReconcileTextStore() = default;
  MusicReconcileTextStore(MusicReconcileTextStore&&) noexcept = default;
  MusicReconcileTextStore& operator=(MusicReconcileTextStore&&) noexcept = default;
  MusicReconcileTextStore(const MusicReconcileTextStore&) = delete;
  MusicReconcileTextStore& operator=(const MusicReconcileTextStore&) = delete;

  // A copy of text owned by the store; the empty text needs no storage.
  std::string_view text(std::string_view text);
  // A list of copies of the texts, owned by the store.
  std::span<const std::string_view> list(std::span<const std::string_view> texts);
  std::span<const std::string_view> list(std::initializer_list<std::string_view> texts) {
    return list(std::span<const std::string_view>(texts.begin(), texts.size()));
  }
  // A list of the very views, whose texts must live as long as the store
  // (texts of the store itself, or literals).
  std::span<const std::string_view> views(std::span<const std::string_view> texts);

  // The bytes held, for measurements.
  std::size_t bytes() const { return bytes_; }

 private:
  // Items packed into blocks of kBlock; a run longer than a quarter block
  // gets an allocation of its own.
  template <typename T, std::size_t kBlock>
  struct Blocks {
    std::vector<std::unique_ptr<T[]>> blocks;  // the last one is being filled
    std::vector<std::unique_ptr<T[]>> large;
    std::size_t used = 0;  // items of the last block in use
    T* take(std::size_t n, std::size_t& bytes);
  };
  Blocks<char, 256 * 1024> texts_;
  Blocks<std::string_view, 8 * 1024> views_;
  std::size_t bytes_ = 0;
};

// One link between a present file and a music track entity. MusicBrainz
// and AcoustID identifiers are trimmed and lower-cased. A single value of a
// kind is the only member of the row's claim set of that kind, else empty.
// The texts and lists are views into the storage of the row set they came
// with (MusicReconcileRows); repeated texts are stored once.
struct MusicReconcileTrack {
  using Text = std::string_view;
  using Ids = std::span<const std::string_view>;

  Text fileId{};
  Text fileRole{};  // the link's role, empty when null
  Text path{};
  Text extension{};  // empty when null
  Text trackId{};
  // The file's album source, else the track's albumId, else the smallest
  // album id among the track's "music.has_track" relationships; trimmed,
  // empty when none.
  Text albumId{};
  Text album{};
  Text title{};
  Text artist{};
  Text albumArtist{};
  int64_t disc = 0;
  int64_t trackNo = 0;
  // The track's embedded-tag identity claims in force.
  int64_t strength = 0;
  Text recordingId{};
  Ids recordingIds{};
  Text acoustId{};
  Ids acoustIds{};
  Text releaseTrackId{};
  Ids releaseTrackIds{};
  Text releaseId{};
  Ids releaseIds{};  // sorted, distinct: the album's releases, one list per album
  Text releaseGroupId{};
  Ids releaseGroupIds{};   // sorted, distinct, one list per album
  Text contentHash{};      // empty when null
  int64_t size = 0;        // 0 when null
  int64_t durationMs = 0;  // the first audio stream with a positive duration
  // The main artists of the row's album entity, shared by every row of the
  // album; null when it has none.
  std::shared_ptr<const std::vector<MusicMainArtist>> mainArtists{};
};

// Rows with the storage their texts live in; move it whole, and keep it
// alive while any row (or a view taken from one) is used.
struct MusicReconcileRows {
  MusicReconcileTextStore storage;
  std::vector<MusicReconcileTrack> rows;
};

// The claim set of text and list: their members trimmed of white space,
// empty ones dropped, distinct, in byte order.
std::vector<std::string> musicReconcileClaims(std::string_view text,
                                              std::span<const std::string_view> list);
// The same claim set as views of the bytes text and list's members view.
std::vector<std::string_view> musicReconcileClaimViews(std::string_view text,
                                                       std::span<const std::string_view> list);

// The only member of the claim set of text and list, or empty when the set
// does not have exactly one member.
std::string musicReconcileSingle(std::string_view text, std::span<const std::string_view> list);

// Every row, ordered by file path, then track id (then file id and link
// role). Set-oriented queries over the whole library, each matched to the
// rows in memory, never a lookup per row: the rows with their album
// sources and titles, the has_track albums, the embedded-tag claims, the
// stream durations, the normalised tags, the raw MusicBrainz tags, the
// album main artists and the album identities; a malformed mainArtists
// value is skipped. Any query's error is returned unchanged and no rows
// with it.
base::Result<MusicReconcileRows> loadMusicReconcileTracksTx(const base::Context& ctx,
                                                            base::sqlite::Executor& tx);

// The part of the library one reconciliation task works on.
struct MusicReconcileScope {
  std::vector<std::string> trackIds;  // rows of links to these tracks
  std::vector<std::string> fileIds;   // and rows of these files
};

// The rows loadMusicReconcileTracksTx gives, restricted to the links whose
// track is in scope.trackIds or whose file is in scope.fileIds: the same
// order and the same field values, since every fact of a row comes from its
// own file, track and album. Every query is restricted to the scope and the
// rows' files, tracks and albums (bound as JSON arrays) and seeks an index,
// so the cost follows the scope, not the library. An empty scope answers no
// rows without a query. Errors as loadMusicReconcileTracksTx.
base::Result<MusicReconcileRows> loadMusicReconcileTracksScopedTx(const base::Context& ctx,
                                                                  base::sqlite::Executor& tx,
                                                                  const MusicReconcileScope& scope);

// The album source each file of rows should have, as the write below
// writes them: (file id, album id) in byte order of file id, trimmed; rows
// with a blank file or album id skipped, files whose rows name two albums
// left out.
std::vector<std::pair<std::string, std::string>> musicFileAlbumSourcesOf(
    const std::vector<MusicReconcileTrack>& rows);

// Writes each file's album as its album source: rows with a blank file or
// album id are skipped; a file whose rows name two different albums is
// left alone. For the rest, in byte order of file id, the source is
// inserted, or changed (with its time, now in whole seconds) only when it
// names another album, and only when that album entity exists. Returns the
// first failing statement's error; the transaction stays the caller's.
base::Error persistMusicFileAlbumSourcesTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                           const std::vector<MusicReconcileTrack>& rows);

// Whether persistMusicFileAlbumSourcesTx over rows would write any source;
// reads only, in one statement.
base::Result<bool> musicFileAlbumSourcesDifferTx(const base::Context& ctx,
                                                 base::sqlite::Executor& tx,
                                                 const std::vector<MusicReconcileTrack>& rows);

}  // namespace orvane::graph
