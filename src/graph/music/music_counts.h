// The materialised figures of music entity payloads: an album's trackCount
// (its distinct tracks) and a track's durationSec (its measured length),
// kept in the entities' attrs so that they travel with the entity. Planning
// reads a snapshot with one set statement over the whole catalogue; writing
// rechecks each planned entity inside the writer's transaction with one
// statement reused over the chunk, so an entity that changed between the
// plan and the write is written only when its value still differs (counts)
// or is still absent (durations).
//
// Thread safety: plain functions over the executor they are given; the ...Tx
// writes need the caller's write transaction under the writer lock.
//
// Errors: database errors are returned unchanged (a malformed attrs text
// among them).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/scan/entity_chunk_writes.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// The music albums whose stored trackCount differs from the number of
// distinct sort names of their "music.has_track" targets (a blank or null
// sort name counting as the target's id; no edge counts 0; the stored
// value is read as an integer, as SQLite casts it, and an absent one as -1,
// so it is written), ascending id.
base::Result<std::vector<std::string>> planAlbumTrackCountsTx(const base::Context& ctx,
                                                              base::sqlite::Executor& snapshot);

// Sets trackCount of each given music album whose stored value differs from
// its count, by the rules of planAlbumTrackCountsTx, inside the caller's
// transaction: the given albums only (ids that are not music albums are
// skipped), in ascending id, one statement reused for all. Answers the
// number of albums written.
base::Result<int64_t> recomputeAlbumTrackCountsTx(const base::Context& ctx,
                                                  base::sqlite::Executor& tx,
                                                  std::span<const std::string> albumIds);

// Whether recomputeAlbumTrackCountsTx over the albums would write any;
// reads only, in one statement.
base::Result<bool> albumTrackCountsDifferTx(const base::Context& ctx, base::sqlite::Executor& db,
                                            std::span<const std::string> albumIds);

// The music tracks without durationSec (absent or JSON null) that have a
// measured duration above 0, ascending id. The measured duration is the
// num_value above 0 of an "entity" observation of namespace "local.audio"
// and key "duration_sec", preferring source "local.audio", then
// "embedded_tag", then any other (ascending observation id among equals);
// else the largest duration_ms above 0 of the streams of the track's files
// divided by 1000.0, those of source "ffprobe" (a probe's measure) taken
// before the others (a header's or the tag reader's, which may be an
// estimate).
base::Result<std::vector<std::string>> planTrackDurationsTx(const base::Context& ctx,
                                                            base::sqlite::Executor& snapshot);

// Sets durationSec of each given track that still has none and still has a
// measured duration, inside the caller's transaction, in the order given,
// one statement reused for all; a present value is never overwritten.
// Answers the number of tracks written.
base::Result<int64_t> materializeTrackDurationsTx(const base::Context& ctx,
                                                  base::sqlite::Executor& tx,
                                                  std::span<const std::string> trackIds);

// Music::MaterializeTrackDurations with what it reached: the tracks written
// by the chunks that committed and the chunks submitted, beside the error
// that ended it.
EntityChunkWriteRun materializeTrackDurationsRun(const base::Context& ctx, Store& store,
                                                 MetadataWriteBatcher* writes);

}  // namespace orvane::graph
