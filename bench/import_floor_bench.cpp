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
//           schema with every index and trigger.
// Reports the three times, the import over (tags + floor), which should stay
// within 2, the rows copied and the rows per track.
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

// The floor: the rows of after.db that before.db does not hold as they are
// (the rows the import wrote) are set apart first (untimed), then copied,
// timed, into target, a migrated empty catalogue, with one INSERT ... SELECT
// per table in one transaction. Foreign keys are not checked: the rows the
// import only pointed at (files it left unchanged) are not among them.
orvane::base::Result<floorRun> copyFloor(const fs::path& target, const fs::path& before,
                                         const fs::path& after, const fs::path& delta) {
  {
    auto s = orvane::graph::Store::Open(target.string());
    if (!s) return s.error();
    if (Error err = (*s)->Close()) return err;
  }
  // As the store's writer connections are set up, foreign keys aside.
  auto conn = sql::Conn::Open({.filename = target.string(),
                               .pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL",
                                           "PRAGMA foreign_keys=OFF", "PRAGMA synchronous=NORMAL",
                                           "PRAGMA cache_size=-16384", "PRAGMA temp_store=MEMORY"}});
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

  floorRun run;
  const auto start = Clock::now();
  if (Error err = exec(c, "BEGIN")) return err;
  for (const table& t : *names) {
    if (t.columns.empty()) continue;
    // OR REPLACE: a fresh catalogue's own rows, and rows a trigger derived
    // from an earlier copy, give way to the import's.
    auto res = c.Exec(Context::Background(), "INSERT OR REPLACE INTO main.\"" + t.name + "\"(" +
                                                 t.columns + ") SELECT * FROM d.\"" + t.name +
                                                 "\"");
    if (!res) return orvane::base::wrap(res.error(), "copy " + t.name);
    run.rows += res->rowsAffected;
  }
  if (Error err = exec(c, "COMMIT")) return err;
  run.seconds = since(start);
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
    auto floor = copyFloor(dir / "floor.db", before, after, dir / "delta.db");
    if (!floor) {
      state.SkipWithError(floor.error().message().c_str());
      return;
    }
    const double bound = tagSeconds + floor->seconds;
    std::printf(
        "import_floor: %d tracks: import %.3f s; tags %.3f s + floor %.3f s (%lld rows, %.1f "
        "per track) = %.3f s; import / (tags + floor) = %.2f (goal <= 2)\n",
        n, importSeconds, tagSeconds, floor->seconds, static_cast<long long>(floor->rows),
        static_cast<double>(floor->rows) / n, bound, importSeconds / bound);
    state.SetIterationTime(importSeconds);
    state.counters["import_s"] = importSeconds;
    state.counters["tags_s"] = tagSeconds;
    state.counters["floor_s"] = floor->seconds;
    state.counters["rows"] = static_cast<double>(floor->rows);
    state.counters["ratio"] = importSeconds / bound;
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_ImportFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
