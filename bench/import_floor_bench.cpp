// The music import against its floor, in one run over a generated library
// (IMPORT_FLOOR_TRACKS tracks, default 2,000, of bench/gen_music_library.py,
// cached under /tmp/orvane-music-bench-<tracks>):
//   import  the files registered as a scan would, then the server's import
//           workers (32, ffprobe from PATH) until the metadata queue drains;
//   tags    every file's tags read once, one file after the other, on one
//           thread, as a metadata job reads them;
//   floor   the rows the import wrote (every row of the catalogue after the
//           import that the catalogue before it did not hold as it is, set
//           apart untimed) copied table by table, one INSERT ... SELECT per
//           table in one transaction, into an empty catalogue of the same
//           schema with every index and trigger, twice: with today's
//           triggers (a transaction begun as text: every trigger works row
//           by row) and in the per-batch form (a transaction of a pool
//           whose commit writes the derived rows from deferred notes).
// Reports the times, the import over (tags + floor) for each floor, the rows
// copied and the rows per track.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "graph/browse/browse_index.h"
#include "graph/store.h"
#include "mode/music/local_metadata.h"
#include "music_import_run.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using Clock = std::chrono::steady_clock;

int tracks() {
  const char* v = std::getenv("IMPORT_FLOOR_TRACKS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 && n % 100 == 0 ? n : 2000;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Error exec(sql::Conn& c, const std::string& stmt) { return c.ExecScript(Context::Background(), stmt); }

// One ordinary table of the catalogue and the columns the copies name: those
// of the target that the imported catalogue has too (columns a store adds
// while it runs may come in another order).
struct table {
  std::string name;
  std::string columns;  // quoted, comma-separated
};

// The ordinary tables of the catalogue (no virtual tables and none of their
// shadow tables), in creation order.
orvane::base::Result<std::vector<table>> tables(sql::Conn& c) {
  std::vector<table> out;
  Error err = c.Query(Context::Background(),
                      "SELECT t.name FROM pragma_table_list t JOIN sqlite_master m "
                      "ON m.name = t.name AND m.type = 'table' "
                      "WHERE t.schema = 'main' AND t.type = 'table' "
                      "AND t.name NOT LIKE 'sqlite_%' ORDER BY m.rowid",
                      {}, [&](const sql::Row& r) {
                        out.push_back({r.Text(0), ""});
                        return Error();
                      });
  if (err) return err;
  for (table& t : out) {
    err = c.Query(Context::Background(),
                  "SELECT m.name FROM pragma_table_info(?1, 'main') m "
                  "JOIN pragma_table_info(?1, 'a') a ON a.name = m.name ORDER BY m.cid",
                  {t.name}, [&](const sql::Row& r) {
                    if (!t.columns.empty()) t.columns += ",";
                    t.columns += "\"" + r.Text(0) + "\"";
                    return Error();
                  });
    if (err) return err;
  }
  return out;
}

struct floorRun {
  double seconds = 0;
  int64_t rows = 0;
};

// As the store's writer connections are set up, foreign keys aside.
std::vector<std::string> floorPragmas() {
  return {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL",  "PRAGMA foreign_keys=OFF",
          "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-16384", "PRAGMA temp_store=MEMORY"};
}

// A migrated empty catalogue at target.
Error freshCatalogue(const fs::path& target) {
  auto s = orvane::graph::Store::Open(target.string());
  if (!s) return s.error();
  return (*s)->Close();
}

// The rows of after.db that before.db does not hold as they are (the rows
// the import wrote), set apart in delta, untimed; answers the tables.
orvane::base::Result<std::vector<table>> setApart(const fs::path& target, const fs::path& before,
                                                  const fs::path& after, const fs::path& delta) {
  if (Error err = freshCatalogue(target)) return err;
  auto conn = sql::Conn::Open({.filename = target.string(), .pragmas = floorPragmas()});
  if (!conn) return conn.error();
  sql::Conn& c = **conn;
  if (Error err = exec(c, "ATTACH '" + before.string() + "' AS b; ATTACH '" + after.string() +
                              "' AS a; ATTACH '" + delta.string() + "' AS d")) {
    return err;
  }
  auto names = tables(c);
  if (!names) return names.error();
  std::string apart = "BEGIN;";
  for (const table& t : *names) {
    if (t.columns.empty()) continue;
    apart += " CREATE TABLE d.\"" + t.name + "\" AS SELECT " + t.columns + " FROM a.\"" +
             t.name + "\" EXCEPT SELECT " + t.columns + " FROM b.\"" + t.name + "\";";
  }
  apart += " COMMIT;";
  if (Error err = exec(c, apart)) return err;
  return names;
}

// One INSERT ... SELECT per table from delta into the executor's catalogue.
orvane::base::Result<int64_t> copyTables(sql::Executor& db, const std::vector<table>& names) {
  int64_t rows = 0;
  for (const table& t : names) {
    if (t.columns.empty()) continue;
    // OR REPLACE: a fresh catalogue's own rows, and rows a trigger derived
    // from an earlier copy, give way to the import's.
    auto res =
        db.Exec(Context::Background(), "INSERT OR REPLACE INTO main.\"" + t.name + "\"(" +
                                           t.columns + ") SELECT * FROM d.\"" + t.name + "\"");
    if (!res) return orvane::base::wrap(res.error(), "copy " + t.name);
    rows += res->rowsAffected;
  }
  return rows;
}

// The floor with today's triggers: the rows of delta copied, timed, into
// target, a migrated empty catalogue, in one transaction begun as text, so
// every trigger works row by row.
orvane::base::Result<floorRun> copyFloorPerRow(const fs::path& target, const fs::path& delta,
                                               const std::vector<table>& names) {
  if (Error err = freshCatalogue(target)) return err;
  auto conn = sql::Conn::Open({.filename = target.string(), .pragmas = floorPragmas()});
  if (!conn) return conn.error();
  sql::Conn& c = **conn;
  if (Error err = exec(c, "ATTACH '" + delta.string() + "' AS d")) return err;
  floorRun run;
  const auto start = Clock::now();
  if (Error err = exec(c, "BEGIN")) return err;
  auto rows = copyTables(c, names);
  if (!rows) return rows.error();
  if (Error err = exec(c, "COMMIT")) return err;
  run.seconds = since(start);
  run.rows = *rows;
  return run;
}

// The floor in the per-batch form: the same copy inside a transaction begun
// by a pool whose connections flush the deferred notes at commit, as the
// store's writers do.
orvane::base::Result<floorRun> copyFloorPerBatch(const fs::path& target, const fs::path& delta,
                                                 const std::vector<table>& names) {
  if (Error err = freshCatalogue(target)) return err;
  sql::PoolOptions opts;
  opts.conn.filename = target.string();
  opts.conn.pragmas = floorPragmas();
  opts.conn.pragmas.push_back("ATTACH '" + delta.string() + "' AS d");
  opts.conn.onFlush = orvane::graph::FlushHydrateIndexNotes;
  opts.maxOpen = 1;
  auto pool = sql::Pool::Create(std::move(opts));
  if (Error err = pool->Ping(Context::Background())) return err;
  floorRun run;
  const auto start = Clock::now();
  auto tx = pool->Begin(Context::Background(), true);
  if (!tx) return tx.error();
  auto rows = copyTables(*tx, names);
  if (!rows) return rows.error();
  if (Error err = tx->Commit()) return err;
  run.seconds = since(start);
  run.rows = *rows;
  if (Error err = pool->Close()) return err;
  return run;
}

// Reads every file's tags in turn on this thread.
double readAllTags(const std::vector<orvane::core::File>& files,
                   orvane::core::StorageProvider& provider, const fs::path& scratch) {
  orvane::mode::music::LocalMetadataOptions opts;
  opts.pictureCacheDir = (scratch / "tag-artwork").string();
  opts.tagReadTimeout = std::chrono::nanoseconds::zero();
  fs::create_directories(opts.pictureCacheDir);
  const auto start = Clock::now();
  for (const auto& f : files) {
    auto r = orvane::mode::music::ReadLocalMetadata(Context::Background(), provider, f, opts);
    benchmark::DoNotOptimize(r);
  }
  return since(start);
}

void BM_ImportFloor(benchmark::State& state) {
  const Context ctx = Context::Background();
  const int n = tracks();
  auto inputs = orvane::bench::FindMusicImportInputs(n);
  if (!inputs) {
    state.SkipWithError(inputs.error().message().c_str());
    return;
  }
  const std::string& lib = inputs->library;
  const std::string& ffprobe = inputs->ffprobe;
  auto local = orvane::storage::NewLocal(nullptr);
  const orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});

  for (auto _ : state) {
    const fs::path dir = fs::temp_directory_path() / ("orvane-import-floor-" + orvane::base::NewID());
    fs::create_directories(dir);
    const fs::path after = dir / "library.db", before = dir / "before.db";
    std::vector<orvane::core::File> files;
    double importSeconds = 0;
    {
      auto store = orvane::graph::Store::Open(after.string());
      if (!store) {
        state.SkipWithError(store.error().message().c_str());
        return;
      }
      auto registered = orvane::bench::RegisterMusicFolder(ctx, **store, lib);
      if (!registered) {
        state.SkipWithError(registered.error().message().c_str());
        return;
      }
      files = std::move(*registered);
      if (auto r = (*store)->DB().Exec(ctx, "VACUUM INTO ?", {before.string()}); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      auto counts = orvane::bench::RunImportWorkers(
          ctx, **store, resolver,
          {.workers = 32, .ffprobe = ffprobe, .scratchDir = (dir / "scratch").string()});
      if (!counts) {
        state.SkipWithError(counts.error().message().c_str());
        return;
      }
      importSeconds = counts->seconds;
      if (Error err = (*store)->Close()) {
        state.SkipWithError(err.message().c_str());
        return;
      }
    }
    const double tagSeconds = readAllTags(files, *local, dir);
    auto names = setApart(dir / "apart.db", before, after, dir / "delta.db");
    if (!names) {
      state.SkipWithError(names.error().message().c_str());
      return;
    }
    auto floor = copyFloorPerRow(dir / "floor.db", dir / "delta.db", *names);
    if (!floor) {
      state.SkipWithError(floor.error().message().c_str());
      return;
    }
    auto batched = copyFloorPerBatch(dir / "floor-batch.db", dir / "delta.db", *names);
    if (!batched) {
      state.SkipWithError(batched.error().message().c_str());
      return;
    }
    const double bound = tagSeconds + floor->seconds;
    const double batchBound = tagSeconds + batched->seconds;
    std::printf(
        "import_floor: %d tracks: import %.3f s; tags %.3f s + floor %.3f s (%lld rows, %.1f "
        "per track) = %.3f s; import / (tags + floor) = %.2f (goal <= 2)\n",
        n, importSeconds, tagSeconds, floor->seconds, static_cast<long long>(floor->rows),
        static_cast<double>(floor->rows) / n, bound, importSeconds / bound);
    std::printf(
        "import_floor: floor with today's triggers %.3f s; per-batch form %.3f s (%lld rows); "
        "import / (tags + per-batch floor) = %.2f (goal <= 1.5)\n",
        floor->seconds, batched->seconds, static_cast<long long>(batched->rows),
        importSeconds / batchBound);
    state.SetIterationTime(importSeconds);
    state.counters["import_s"] = importSeconds;
    state.counters["tags_s"] = tagSeconds;
    state.counters["floor_s"] = floor->seconds;
    state.counters["batch_floor_s"] = batched->seconds;
    state.counters["batch_ratio"] = importSeconds / batchBound;
    state.counters["rows"] = static_cast<double>(floor->rows);
    state.counters["ratio"] = importSeconds / bound;
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_ImportFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
