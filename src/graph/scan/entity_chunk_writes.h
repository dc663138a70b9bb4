// Writes over a planned list of entities in bounded chunks: each chunk is one
// task of the import's metadata write batcher (or, without one, one
// exclusive write transaction), so that the writer lock is never held for
// the whole list. Used by the materialised figures of entity payloads
// (album track counts, track durations, play counts).
//
// Thread safety: safe from any thread; the caller must not hold the store's
// writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// Entities one chunk writes at most.
inline constexpr std::size_t kEntityWriteChunk = 500;

// Writes one chunk inside the given transaction and answers the number of
// entities it actually changed. It may run more than once (again after a
// rollback of its batch), so it must recheck every entity in the
// transaction it is given.
using EntityChunkWriteTx = std::function<base::Result<int64_t>(
    const base::Context&, base::sqlite::Tx&, std::span<const std::string> ids)>;

// What a chunked write reached: the entities changed by the chunks that
// committed, the chunks submitted, and the error that ended it (empty when
// every chunk committed).
struct EntityChunkWriteRun {
  int64_t changed = 0;
  int64_t chunks = 0;
  base::Error err{};
};

struct EntityChunkWriteOptions {
  // Waits for interactive writers (Store::YieldToInteractiveWriters) before
  // each chunk.
  bool yieldToInteractiveWriters = false;
};

// One write task: fn in a task of writes, after which the entities in marks
// are marked for the batch's browse refresh and forgotten by the writer's
// memos (ScanWriter::RunInTask); marks is read only after fn returned, so
// fn may fill it with what it touched. With a null writes fn runs in
// Store::RunExclusiveWriteTx and marks is not read. fn may run more than
// once (again after a rollback of its batch) and must start afresh each
// time. fn's error, or the batch's, is returned unchanged.
using WriteTaskTx = std::function<base::Error(const base::Context&, base::sqlite::Tx&)>;
base::Error runWriteTask(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
                         const std::vector<std::string>& marks, const WriteTaskTx& fn);

// Writes ids in chunks of at most kEntityWriteChunk, in the order given,
// one after the other. Before each chunk the context is tested: once it has
// ended the run stops with its error and the counts so far. With writes the
// chunk is a task of that batcher (ScanWriter::RunInTask naming the chunk's
// entities for the batch's browse refresh); with a null writes it runs in
// Store::RunExclusiveWriteTx. An empty ids submits nothing and takes no
// lock. The first failing chunk ends the run with its error unchanged; the
// chunks committed before it stay.
EntityChunkWriteRun runEntityChunkWrites(const base::Context& ctx, Store& store,
                                         MetadataWriteBatcher* writes,
                                         const std::vector<std::string>& ids,
                                         const EntityChunkWriteTx& write,
                                         EntityChunkWriteOptions options = {});

// Runs read on one read snapshot of the store, marked as a long read (no
// lock taken; the snapshot is rolled back after). read's error is returned
// unchanged, as is the error of beginning the snapshot.
base::Error readOnLongSnapshot(
    const base::Context& ctx, Store& store,
    const std::function<base::Error(const base::Context&, base::sqlite::Executor& snapshot)>& read);

// Plans what to write: runs plan through readOnLongSnapshot and answers
// its ids.
using EntityPlanTx = std::function<base::Result<std::vector<std::string>>(
    const base::Context&, base::sqlite::Executor& snapshot)>;
base::Result<std::vector<std::string>> planOnSnapshot(const base::Context& ctx, Store& store,
                                                      const EntityPlanTx& plan);

// The text of the first column of each row of query run with args, in
// the query's order.
base::Result<std::vector<std::string>> queryEntityIDs(const base::Context& ctx,
                                                      base::sqlite::Executor& db,
                                                      std::string_view query,
                                                      const base::sqlite::Args& args = {});

// Runs query once per id, bound as ?1 (the connection keeps the statement
// prepared across the calls), and answers the rows changed in all. The
// first failing statement ends the loop with its error.
base::Result<int64_t> execForEachEntity(const base::Context& ctx, base::sqlite::Executor& tx,
                                        std::string_view query, std::span<const std::string> ids);

}  // namespace orvane::graph
