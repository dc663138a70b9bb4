// The music facet of the store: the music library reconciliation's entry
// points and the materialised figures of music payloads (album track
// counts, track durations). It owns no table of its own; it reads the whole
// catalogue's music files, tracks, albums, claims and artwork.
//
// Thread rules: safe from any thread. The preview reads one snapshot on
// the read pool and takes no lock. The materialisations plan on a snapshot
// without the lock, then write in chunks of at most 500 entities, each
// holding the writer lock for one task; callers must not hold it.
//
// Errors: database errors are returned unchanged.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/reconcile_resolver.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

class Music {
 public:
  // Borrows store, which outlives the facet.
  explicit Music(Store& store) : store_(store) {}

  // What a reconciliation of the music library would merge, computed in one
  // read transaction on the read pool that is rolled back; nothing is
  // written and the writer lock is not taken. A store without a database
  // gives the zero report. The error of beginning the transaction, loading
  // the rows or resolving them is returned unchanged.
  base::Result<MusicReconcileReport> PreviewMusicLibraryReconciliation(const base::Context& ctx);

  // Brings trackCount of every music album in line with its tracks
  // (planAlbumTrackCountsTx, graph/music/music_counts.h): the albums that
  // differ are planned on a snapshot, then written in chunks of at most
  // kEntityWriteChunk, each a task of writes (null: an exclusive write
  // transaction of the store) that rechecks its albums. Nothing differs:
  // nothing is submitted and the lock is not taken. A store without a
  // database does nothing. Errors: the context's once it ended before a
  // chunk; the first failing statement's, unchanged (earlier chunks stay).
  base::Error RecomputeAlbumTrackCounts(const base::Context& ctx, MetadataWriteBatcher* writes);

  // Fills durationSec of the music tracks that have none from their
  // measured durations (planTrackDurationsTx), in chunks as above, yielding
  // to waiting interactive writers before each chunk; a present value is
  // never overwritten. Answers the tracks written; 0 without a database.
  // Errors as RecomputeAlbumTrackCounts (the count reached is then lost;
  // materializeTrackDurationsRun keeps it).
  base::Result<int64_t> MaterializeTrackDurations(const base::Context& ctx,
                                                  MetadataWriteBatcher* writes);

  // Links each game to the one music album whose sort name has the game's
  // soundtrack hint as its name key (linkSoundtracksRun,
  // graph/music/soundtrack_links.h), asserting the links in tasks of
  // writes (null: exclusive write transactions of the store). Answers the
  // links asserted, those already there included; 0 without a database.
  // Errors as linkSoundtracksRun (the count reached is then lost).
  base::Result<int64_t> LinkSoundtracks(const base::Context& ctx, MetadataWriteBatcher* writes);

 private:
  Store& store_;
};

}  // namespace orvane::graph
