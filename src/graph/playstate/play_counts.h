// The materialised playCount of entity payloads: the number of an entity's
// counted play events ("start", "play", "complete", "repeat"), kept in its
// attrs (absent when it has none). The play-event triggers keep it on every
// change of the events; this repair brings every entity in line after the
// fact. Planning reads a snapshot with one set statement; writing rechecks
// each planned entity in the writer's transaction.
//
// Thread safety: plain functions over the executor they are given; the Tx
// write needs the caller's write transaction under the writer lock.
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

// The entities whose stored playCount (read as an integer, -1 when absent)
// differs from their number of counted play events when they have any, and
// those that have a playCount member of any JSON type but no counted event;
// ascending id.
base::Result<std::vector<std::string>> planEntityPlayCountsTx(const base::Context& ctx,
                                                              base::sqlite::Executor& snapshot);

// For each given entity, rechecked by the rules of planEntityPlayCountsTx
// inside the caller's transaction: sets playCount when it differs, removes
// the member when the entity has no counted event. One statement reused for
// all; answers the number of entities written.
base::Result<int64_t> materializeEntityPlayCountsTx(const base::Context& ctx,
                                                    base::sqlite::Executor& tx,
                                                    std::span<const std::string> entityIds);

// PlayEvents::MaterializeEntityPlayCounts with what it reached: the
// entities written by the chunks that committed and the chunks submitted,
// beside the error that ended it.
EntityChunkWriteRun materializeEntityPlayCountsRun(const base::Context& ctx, Store& store,
                                                   MetadataWriteBatcher* writes);

}  // namespace orvane::graph
