// The browse index's place in the store's life: its migration, the
// background backfill that fills it and proves it complete, its status,
// and the refreshes that bulk writers and single-entity writers run.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/browse/version_sets.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using base::Error;

// Backfill tuning: identifiers per batch (and rows per prune step), and
// the pause between batches that lets other writers in.
constexpr int kBackfillBatch = 500;
constexpr auto kBackfillPause = std::chrono::milliseconds(2);

// Returned when the walk over the entities has ended but the proof still finds a missing or stale
// row. The background task then logs it and leaves the index unready, so a later request for the
// status starts another run.
const Error kErrBackfillIncomplete = Error::Sentinel("hydrate index backfill incomplete");

// Copies the first column of the row into out, which keeps its old value when the query fails. The
// callers here ask COUNT or EXISTS, which return one row even over empty tables, so they need no
// case for a missing row.
Error queryInt(sql::Executor& db, const base::Context& ctx, std::string_view q,
               const sql::Args& args, int64_t& out) {
  return db.QueryRow(ctx, q, args, [&](const sql::Row& row) {
    out = row.Int(0);
    return Error();
  });
}

// IF NOT EXISTS leaves an older table as it is, so a column added to this text also needs an ALTER
// TABLE step in migrateHydrateIndex, as focus and hidden_version have.
const std::string& createTableSQL() {
  static const std::string text =
      "CREATE TABLE IF NOT EXISTS hydrate_index (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  type TEXT NOT NULL,\n"
      "  mode_id TEXT NOT NULL DEFAULT '',\n"
      "  title TEXT NOT NULL,\n"
      "  sort_name TEXT NOT NULL DEFAULT '',\n"
      "  year INTEGER NOT NULL DEFAULT 0,\n"
      "  has_art INTEGER NOT NULL DEFAULT 0,\n"
      "  parent_ids TEXT NOT NULL DEFAULT '',\n"
      "  duration_sec REAL NOT NULL DEFAULT 0,\n"
      "  focus TEXT NOT NULL DEFAULT '',\n"
      "  hidden_version INTEGER NOT NULL DEFAULT 0,\n"
      "  updated_at TEXT NOT NULL\n"
      ")";
  return text;
}

// hidden_version of every row from the stored setting and the sets.
const std::string& recomputeHiddenSQL() {
  static const std::string text = [] {
    // The same expression is both the new value and the test, so rows whose flag is already right
    // are not written. IS NOT also gives a plain true or false where a NULL is involved.
    const std::string value =
        hydrateHiddenVersionValueSQL("hydrate_index.id", hydrateShowHiddenSettingSQL());
    return "UPDATE hydrate_index SET hidden_version=" + value + " WHERE hidden_version IS NOT " +
           value;
  }();
  return text;
}

// Rows whose entity is gone or no longer indexable, at most ? of them.
const std::string& pruneStepSQL() {
  // The limit sits in a subquery because a standard SQLite build accepts no LIMIT on DELETE
  // itself. The test for a null e.id is needed beside the indexable condition, since a condition
  // on the columns of an absent entity can come out NULL, and NOT of that selects nothing.
  static const std::string text =
      "DELETE FROM hydrate_index WHERE id IN (\n"
      "  SELECT h.id FROM hydrate_index h LEFT JOIN entities e ON e.id=h.id\n"
      "   WHERE e.id IS NULL OR NOT (" +
      hydrateIndexableEntitySQL() + ")\n   LIMIT ?)";
  return text;
}

// Pages by key instead of by offset: the last id of one batch is the lower bound of the next. This
// relies on the ORDER BY, without which the last id returned need not be the greatest and entities
// could be skipped.
const std::string& backfillIDsSQL() {
  static const std::string text = "SELECT e.id FROM entities e WHERE e.id>? AND (" +
                                  hydrateIndexableEntitySQL() + ") ORDER BY e.id LIMIT ?";
  return text;
}

// One half of the completeness proof: an indexable entity without a row. It shares its condition
// with backfillIDsSQL, so whatever it reports is something the walk would have picked up.
const std::string& missingRowSQL() {
  static const std::string text =
      "SELECT EXISTS (SELECT 1 FROM entities e LEFT JOIN hydrate_index h ON h.id=e.id\n"
      " WHERE h.id IS NULL AND (" +
      hydrateIndexableEntitySQL() + "))";
  return text;
}

// The other half of the proof: a row that should not exist. Its condition must stay the same as in
// pruneStepSQL; if this one were stricter, the backfill would leave rows that the proof then
// rejects, run after run.
const std::string& staleRowSQL() {
  static const std::string text =
      "SELECT EXISTS (SELECT 1 FROM hydrate_index h LEFT JOIN entities e ON e.id=h.id\n"
      " WHERE e.id IS NULL OR NOT (" +
      hydrateIndexableEntitySQL() + "))";
  return text;
}

// The scan impact refresh and prune over the identifiers bound as JSON
// arrays: ?1 the subjects, ?2, ?3 and ?4 the music track, music album and
// TV season roots among them. The text never changes, so each connection
// prepares each statement once.
const std::string& scanImpactWhereSQL() {
  static const std::string text = hydrateScanImpactWhereSQL(
      "SELECT value FROM json_each(?1)", "SELECT value FROM json_each(?2)",
      "SELECT value FROM json_each(?3)", "SELECT value FROM json_each(?4)");
  return text;
}

const std::string& scanImpactRefreshSQL() {
  static const std::string text =
      hydrateIndexRefreshWhereSQL(scanImpactWhereSQL(), kHydrateUpdatedAtNow);
  return text;
}

const std::string& scanImpactPruneSQL() {
  static const std::string text = hydrateIndexPruneWhereSQL(scanImpactWhereSQL());
  return text;
}

// The alias e stands for entities in the statement this condition is placed in, and the caller
// must bind exactly n values.
std::string idListWhere(std::size_t n) {
  return "e.id IN (" + placeholders(static_cast<int>(n)) + ")";
}

// The pause between backfill batches; ends early with ctx.
Error hydrateIndexBackfillPause(const base::Context& ctx) {
  // Even with no pause configured the context is consulted, so the loops that call this between
  // batches still stop when cancelled.
  if (kBackfillPause <= std::chrono::milliseconds::zero()) return ctx.Err();
  return base::SleepContext(ctx, kBackfillPause);
}

}  // namespace

// --- migration (a step of the store's own migration) ---

Error Store::migrateHydrateIndex() {
  const base::Context ctx = base::Context::Background();
  auto exec = [&](std::string_view q, const sql::Args& args = {}) {
    return execError(db_->Exec(ctx, q, args));
  };

  // Asked before the CREATE below, after which a new table could no longer be told from an old
  // one.
  int64_t tables = 0;
  if (Error err = queryInt(*db_, ctx,
                           "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                           "name='hydrate_index'",
                           {}, tables)) {
    return err;
  }
  const bool isNew = tables == 0;

  if (Error err = exec(createTableSQL())) return err;
  if (Error err = exec("CREATE INDEX IF NOT EXISTS idx_hydrate_index_order "
                       "ON hydrate_index(mode_id, type, sort_name, id)")) {
    return err;
  }
  if (Error err = exec("CREATE INDEX IF NOT EXISTS idx_hydrate_index_updated "
                       "ON hydrate_index(updated_at)")) {
    return err;
  }

  // Read after the CREATE, so a fresh table already shows both columns and skips the ALTER steps,
  // while an older one gains what it lacks. Both columns must exist before the snapshot index,
  // which names them.
  bool hasFocus = false;
  bool hasHidden = false;
  Error err = db_->Query(ctx, "SELECT name FROM pragma_table_info('hydrate_index')", {},
                         [&](const sql::Row& row) {
                           if (row.TextView(0) == "focus") hasFocus = true;
                           if (row.TextView(0) == "hidden_version") hasHidden = true;
                           return Error();
                         });
  if (err) return err;
  if (!hasFocus) {
    if (Error e = exec("ALTER TABLE hydrate_index ADD COLUMN focus TEXT NOT NULL DEFAULT ''")) {
      return e;
    }
  }
  if (!hasHidden) {
    if (Error e = exec("ALTER TABLE hydrate_index ADD COLUMN hidden_version INTEGER NOT NULL "
                       "DEFAULT 0")) {
      return e;
    }
  }

  // Every column a snapshot writes, in the snapshot's order: the whole
  // snapshot is read from this index alone, front to back, instead of one
  // table row per item in an order unrelated to the table's.
  if (Error e = exec("CREATE INDEX IF NOT EXISTS idx_hydrate_index_snapshot "
                     "ON hydrate_index(mode_id, type, sort_name, id, hidden_version, title, "
                     "year, has_art, parent_ids, duration_sec, focus)")) {
    return e;
  }

  // A ready marker can outlive the table it described. Left in place, it would declare the new,
  // still empty table complete and no backfill would run.
  if (isNew) {
    if (Error e = exec("DELETE FROM meta WHERE key=?", {kHydrateIndexReadyKey})) return e;
  }
  if (Error e = browse_->ensureHydrateIndexTriggers()) return e;

  if (isNew) {
    int64_t anyEntity = 0;
    if (Error e =
            queryInt(*db_, ctx, "SELECT EXISTS(SELECT 1 FROM entities LIMIT 1)", {}, anyEntity)) {
      return e;
    }
    // An empty catalogue is complete at once.
    if (anyEntity == 0) {
      if (Error e = exec("INSERT INTO meta(key,value) VALUES(?,?) "
                         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                         {kHydrateIndexReadyKey, kHydrateIndexVersion})) {
        return e;
      }
    }
  }

  std::string marker;
  err = db_->QueryRow(ctx, "SELECT value FROM meta WHERE key=?", {kHydrateIndexReadyKey},
                      [&](const sql::Row& row) {
                        marker = row.Text(0);
                        return Error();
                      });
  // A missing marker is an ordinary state, that of an index whose backfill has not finished;
  // marker then stays empty.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  // Readiness is tied to the version and not to the mere presence of a marker: once
  // kHydrateIndexVersion changes, databases marked with the former value load as unready and go
  // through the backfill again.
  browse_->hydrateIndexReady_.store(marker == kHydrateIndexVersion);

  // Runs for old tables as well as new ones. A hidden_version column just added holds 0 in each
  // row until this statement sets it.
  if (Error e = exec(recomputeHiddenSQL())) return e;
  // Comes last because it may fill the list order from the browse index, whose columns and hidden
  // flags have to be in place by then.
  return browse_->migrateEntityListRows();
}

// --- backfill ---

void BrowseIndex::startHydrateIndexBackfill() {
  if (hydrateIndexReady_.load()) return;
  bool idle = false;
  // Of several callers arriving together one wins the exchange and starts the task; the others
  // return at once without waiting for it.
  if (!hydrateIndexBackfillActive_.compare_exchange_strong(idle, true)) return;
  // The task reports to nobody: success shows in the ready flag and failure in the log. An error
  // caused by the context ending, as on shutdown, is not logged.
  const bool started = store_.startBackgroundTask([this](const base::Context& ctx) {
    Error err = backfillHydrateIndexIfNeeded(ctx);
    if (!err) {
      hydrateIndexReady_.store(true);
    } else if (!ctx.Done()) {
      base::Logf("hydrate index backfill: {}", err.message());
    }
    // Cleared on success and failure alike, or no later call could start a backfill. It follows
    // the ready flag, since the other order would leave a moment after a successful run when both
    // flags read false and a caller would start a needless one.
    hydrateIndexBackfillActive_.store(false);
  });
  // A closed store starts nothing.
  if (!started) hydrateIndexBackfillActive_.store(false);
}

// Prunes first, then refreshes the entities in ascending id order, then proves the result. With
// 1200 indexable entities the batches hold 500, 500 and 200 ids, and the fourth, empty one leads
// to the proof. Nothing records the cursor, so an interrupted run begins again from the first id.
Error BrowseIndex::backfillHydrateIndexIfNeeded(const base::Context& ctx) {
  if (Error err = pruneHydrateIndexRows(ctx)) return err;
  std::string cursor;
  for (;;) {
    auto batch = hydrateIndexBackfillIDs(ctx, cursor);
    if (!batch) return batch.error();
    if (batch->empty()) {
      auto complete = hydrateIndexReadyFromDB(ctx);
      if (!complete) return complete.error();
      if (!*complete) return kErrBackfillIncomplete;
      // The stored marker is written before the flag in memory, so a failed write leaves the index
      // unready in both places.
      if (Error err = markHydrateIndexReady(ctx)) return err;
      hydrateIndexReady_.store(true);
      return Error();
    }
    if (Error err =
            refreshHydrateIndexIDsWithUpdatedAt(ctx, *batch, kHydrateUpdatedAtEntity, true)) {
      return err;
    }
    // The ids are ascending, so the last is the greatest, and the walk moves forward with each
    // batch and must end.
    cursor = batch->back();
    // By now the writer lock and the connection of the batch are released, so other writers can
    // proceed during the pause.
    if (Error err = hydrateIndexBackfillPause(ctx)) return err;
  }
}

Error BrowseIndex::pruneHydrateIndexRows(const base::Context& ctx) {
  for (;;) {
    int64_t deleted = 0;
    Error err = withSerializedHydrateIndexBackfillConn(ctx, [&](sql::Executor& conn) {
      auto res = conn.Exec(ctx, pruneStepSQL(), {kBackfillBatch});
      if (!res) return res.error();
      deleted = res->rowsAffected;
      return Error();
    });
    if (err) return err;
    // A step that deletes fewer rows than its limit has found the last of them. With exactly 1000
    // stale rows the steps delete 500, 500 and 0.
    if (deleted < kBackfillBatch) return Error();
    if (Error e = hydrateIndexBackfillPause(ctx)) return e;
  }
}

base::Result<std::vector<std::string>> BrowseIndex::hydrateIndexBackfillIDs(
    const base::Context& ctx, std::string_view after) {
  std::vector<std::string> ids;
  Error err = withHydrateIndexBackfillConn(ctx, [&](sql::Executor& conn) {
    return conn.Query(ctx, backfillIDsSQL(), {after, kBackfillBatch}, [&](const sql::Row& row) {
      ids.push_back(row.Text(0));
      return Error();
    });
  });
  if (err) return err;
  return ids;
}

Error BrowseIndex::refreshHydrateIndexIDsWithUpdatedAt(const base::Context& ctx,
                                                       const std::vector<std::string>& ids,
                                                       std::string_view updatedAt,
                                                       bool serialized) {
  // Returns before the writer lock or a connection is taken for nothing.
  if (ids.empty()) return Error();
  const std::string statement = hydrateIndexRefreshWhereSQL(idListWhere(ids.size()), updatedAt);
  // One bound value per id, so the list must stay within SQLite's limit on parameters; the
  // backfill passes at most 500.
  const sql::Args args(ids.begin(), ids.end());
  auto run = [&](sql::Executor& conn) { return execError(conn.Exec(ctx, statement, args)); };
  return serialized ? withSerializedHydrateIndexBackfillConn(ctx, run)
                    : withHydrateIndexBackfillConn(ctx, run);
}

Error BrowseIndex::withHydrateIndexBackfillConn(const base::Context& ctx,
                                                const std::function<Error(sql::Executor&)>& fn) {
  // The connection belongs to this call, so fn must not keep the reference it is given.
  auto conn = store_.DB().Acquire(ctx);
  if (!conn) return conn.error();
  return fn(*conn);
}

Error BrowseIndex::withSerializedHydrateIndexBackfillConn(
    const base::Context& ctx, const std::function<Error(sql::Executor&)>& fn) {
  // The lock before the connection, as every writer takes them.
  WriterHold hold = store_.HoldWriter();
  // The hold outlives this call, so the connection is given up before the lock, the reverse of the
  // order they were taken in.
  return withHydrateIndexBackfillConn(ctx, fn);
}

// Both directions are checked because comparing counts would not do: one missing row and one stale
// row cancel out, and the totals would still agree.
base::Result<bool> BrowseIndex::hydrateIndexReadyFromDB(const base::Context& ctx) {
  int64_t missing = 0;
  if (Error err = queryInt(store_.DB(), ctx, missingRowSQL(), {}, missing)) return err;
  if (missing != 0) return false;
  int64_t stale = 0;
  if (Error err = queryInt(store_.DB(), ctx, staleRowSQL(), {}, stale)) return err;
  return stale == 0;
}

Error BrowseIndex::markHydrateIndexReady(const base::Context& ctx) {
  // Takes the writer lock itself, so it must be called without it, as the backfill does between
  // its batches.
  WriterHold hold = store_.HoldWriter();
  return execError(store_.DB().Exec(ctx,
                                    "INSERT INTO meta(key,value) VALUES(?,?) "
                                    "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                                    {kHydrateIndexReadyKey, kHydrateIndexVersion}));
}

base::Result<HydrateIndexCounts> BrowseIndex::HydrateIndexStatus(const base::Context& ctx) {
  // Read once, so that total and ready agree in the answer even if the backfill finishes while the
  // rows are counted. With 300 rows written so far the answer is 300, 0 and false; the same rows
  // in a complete index give 300, 300 and true.
  const bool ready = hydrateIndexReady_.load();
  if (!ready) startHydrateIndexBackfill();
  int64_t rows = 0;
  if (Error err = queryInt(store_.readDB(), ctx, "SELECT COUNT(*) FROM hydrate_index", {}, rows)) {
    return err;
  }
  return HydrateIndexCounts{.rows = rows, .total = ready ? rows : 0, .ready = ready};
}

// --- bulk refreshes inside a writer's transaction ---

Error BrowseIndex::rebuildMusicHydrateIndexTx(const base::Context& ctx, sql::Tx& tx) {
  // Removes rows whose entity is gone by the type stored in the row itself. The condition used by
  // the next two statements tests the entity's type, which such rows no longer have.
  if (Error err = execError(tx.Exec(ctx,
                                    "DELETE FROM hydrate_index WHERE type LIKE 'music.%' "
                                    "AND NOT EXISTS (SELECT 1 FROM entities e "
                                    "WHERE e.id=hydrate_index.id)"))) {
    return err;
  }
  constexpr std::string_view kMusic = "e.type LIKE 'music.%'";
  if (Error err =
          execError(tx.Exec(ctx, hydrateIndexRefreshWhereSQL(kMusic, kHydrateUpdatedAtNow)))) {
    return err;
  }
  if (Error err = execError(tx.Exec(ctx, hydrateIndexPruneWhereSQL(kMusic)))) return err;
  // Hidden versions are settled last, on the rows that the refresh and the prune have left.
  return refreshHydrateVersionVisibilityTx(ctx, tx, {});
}

Error BrowseIndex::refreshHydrateIndexScanImpactTx(const base::Context& ctx, sql::Tx& tx,
                                                   const std::vector<std::string>& ids,
                                                   const std::set<std::string>& musicTracks,
                                                   const std::set<std::string>& musicAlbums,
                                                   const std::set<std::string>& tvSeasons) {
  const std::vector<std::string> subjects = uniqueNonEmpty(ids);
  if (subjects.empty()) return Error();
  std::vector<std::string> tracks;
  std::vector<std::string> albums;
  std::vector<std::string> seasons;
  // The three lists are cut down to the subjects: with ids a and b and musicTracks b and c, tracks
  // holds just b. An id present in more than one set goes into each matching list.
  for (const auto& id : subjects) {
    if (musicTracks.count(id)) tracks.push_back(id);
    if (musicAlbums.count(id)) albums.push_back(id);
    if (tvSeasons.count(id)) seasons.push_back(id);
  }
  // The order must match ?1 to ?4 in scanImpactWhereSQL. All four are JSON text, so SQLite would
  // accept two swapped lists without an error and select the wrong rows.
  const sql::Args args = {hydrateIndexIDArrayJSON(subjects), hydrateIndexIDArrayJSON(tracks),
                          hydrateIndexIDArrayJSON(albums), hydrateIndexIDArrayJSON(seasons)};
  // Both statements run in the caller's transaction. If the prune fails the refresh has already
  // been applied there, so the caller has to roll back to undo it.
  if (Error err = execError(tx.Exec(ctx, scanImpactRefreshSQL(), args))) return err;
  return execError(tx.Exec(ctx, scanImpactPruneSQL(), args));
}

}  // namespace orvane::graph
