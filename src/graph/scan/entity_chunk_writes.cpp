// Chunked writes over planned entity lists.
#include "graph/scan/entity_chunk_writes.h"

#include <algorithm>
#include <utility>

#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"

namespace orvane::graph {

base::Error runWriteTask(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
                         const std::vector<std::string>& marks, const WriteTaskTx& fn) {
  if (writes == nullptr) {
    return store.RunExclusiveWriteTx(ctx, [&](base::sqlite::Tx& tx) { return fn(ctx, tx); });
  }
  // The batcher may hand over a context of its own, so fn gets c and not the outer ctx. Both
  // lambdas hold marks and fn by reference.
  return writes->Apply(ctx, [&](const base::Context& c, ScanWriter& w) -> base::Error {
    return w.RunInTask(c, marks, [&](base::sqlite::Tx& tx, CatalogWriter&) { return fn(c, tx); });
  });
}

EntityChunkWriteRun runEntityChunkWrites(const base::Context& ctx, Store& store,
                                         MetadataWriteBatcher* writes,
                                         const std::vector<std::string>& ids,
                                         const EntityChunkWriteTx& write,
                                         EntityChunkWriteOptions options) {
  EntityChunkWriteRun run;
  for (std::size_t start = 0; start < ids.size(); start += kEntityWriteChunk) {
    if (ctx.Done()) {
      run.err = ctx.Err();
      return run;
    }
    if (options.yieldToInteractiveWriters) {
      store.YieldToInteractiveWriters(ctx);
      // The wait can end because the context did, so it is tested again before a chunk is
      // submitted.
      if (ctx.Done()) {
        run.err = ctx.Err();
        return run;
      }
    }
    // With 1200 ids the chunks start at 0, 500 and 1000; the last one ends at 1200 instead of 1500
    // and holds 200 ids.
    const std::size_t end = std::min(ids.size(), start + kEntityWriteChunk);
    // The span points into ids without copying, so the caller must leave the list unchanged until
    // the run returns.
    const std::span<const std::string> chunk(ids.data() + start, end - start);
    int64_t changed = 0;
    // A rerun after a rollback sets the count afresh.
    const auto writeChunk = [&](const base::Context& c, base::sqlite::Tx& tx) -> base::Error {
      auto n = write(c, tx, chunk);
      if (!n) return n.error();
      changed = *n;
      return base::Error();
    };
    // The chunk is counted before it is written. If the third chunk fails, chunks is 3 while
    // changed covers the first two only.
    ++run.chunks;
    const std::vector<std::string> marks(chunk.begin(), chunk.end());
    base::Error err = runWriteTask(ctx, store, writes, marks, writeChunk);
    if (err) {
      run.err = err;
      return run;
    }
    // The count is added only after the write task succeeded, so rows of a failed chunk never
    // reach the total.
    run.changed += changed;
  }
  return run;
}

base::Error readOnLongSnapshot(
    const base::Context& ctx, Store& store,
    const std::function<base::Error(const base::Context&, base::sqlite::Executor& snapshot)>&
        read) {
  // Over a large catalogue the read lasts a while: meanwhile the log's
  // restart checkpoint gives up quickly instead of holding writers back.
  const LongReadScope longRead = store.BeginLongRead();
  // The snapshot is declared after longRead and so is destroyed before it: the long read mark
  // covers the snapshot's whole life.
  auto snapshot = store.readDB().Begin(ctx);
  if (!snapshot) return snapshot.error();
  // The error is held back until the rollback has run, so the snapshot is released on failure too.
  // The rollback's own result is dropped and cannot hide the error of read.
  base::Error err = read(ctx, *snapshot);
  (void)snapshot->Rollback();
  return err;
}

base::Result<std::vector<std::string>> planOnSnapshot(const base::Context& ctx, Store& store,
                                                      const EntityPlanTx& plan) {
  std::vector<std::string> ids;
  base::Error err =
      readOnLongSnapshot(ctx, store, [&](const base::Context& c, base::sqlite::Executor& snapshot) {
        auto planned = plan(c, snapshot);
        if (!planned) return planned.error();
        // The list is moved out of the callback, whose own return value can carry only an error.
        // If planning fails, ids stays empty and the error is returned.
        ids = std::move(*planned);
        return base::Error();
      });
  if (err) return err;
  return ids;
}

base::Result<std::vector<std::string>> queryEntityIDs(const base::Context& ctx,
                                                      base::sqlite::Executor& db,
                                                      std::string_view query,
                                                      const base::sqlite::Args& args) {
  std::vector<std::string> ids;
  // If the query fails partway, the ids gathered so far are dropped and only the error is
  // returned.
  base::Error err = db.Query(ctx, query, args, [&](const base::sqlite::Row& row) {
    ids.push_back(row.Text(0));
    return base::Error();
  });
  if (err) return err;
  return ids;
}

// The sum counts rows, not ids: an id matching no row adds 0, one matching two rows adds 2. On an
// error the earlier statements remain in tx, and undoing them is up to whoever owns the
// transaction.
base::Result<int64_t> execForEachEntity(const base::Context& ctx, base::sqlite::Executor& tx,
                                        std::string_view query, std::span<const std::string> ids) {
  int64_t changed = 0;
  for (const std::string& id : ids) {
    auto res = tx.Exec(ctx, query, {std::string_view(id)});
    if (!res) return res.error();
    changed += res->rowsAffected;
  }
  return changed;
}

}  // namespace orvane::graph
