// Catalogue store costs that users feel: opening a large existing catalogue
// at start-up, opening a fresh one, and short interactive writes while a
// long background writer holds its transactions and yields.
//
// The large catalogue (1M entities, about 1 GB) is generated once into
// the benchmark cache folder (BenchCacheDir) under a name keyed by
// the entity count and the schema text, and reused by later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "catalog_gen.h"
#include "graph/open/catalogue_schema.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::Store;

constexpr int kLargeEntities = 1'000'000;

const char* const kInsertEntity =
    "INSERT INTO entities(id, type, canonical_name, sort_name, description, mode_id, attrs, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct EntityMaker {
  std::mt19937_64 rng{42};
  std::string stamp = orvane::base::FormatSecondsTime(orvane::graph::now());

  sql::Args make(int64_t n, std::string_view prefix = "") {
    static const char* const kTypes[][2] = {
        {"music.track", "music"},  {"music.track", "music"},  {"music.track", "music"},
        {"music.album", "music"},  {"music.artist", "music"}, {"movie", "movies"},
        {"tv.episode", "tv"},      {"tv.show", "tv"},         {"podcasts.episode", "podcasts"},
        {"comics.issue", "comics"}};
    static const char* const kWords[] = {"night",  "river", "glass", "echo",  "amber", "north",
                                         "velvet", "stone", "paper", "ember", "tide",  "lumen"};
    static const char* const kGenres[] = {"Rock", "Jazz", "Ambient", "Drama", "Folk", "Comedy"};
    const auto& type = kTypes[n % 10];
    std::string name(prefix);
    name += kWords[rng() % 12];
    name += ' ';
    name += kWords[rng() % 12];
    name += ' ';
    name += std::to_string(n);
    // Roughly the text a scanned item carries: a synopsis or liner note.
    std::string description;
    description.reserve(200);
    while (description.size() < 160) {
      description += kWords[rng() % 12];
      description += ' ';
    }
    int year = 1950 + static_cast<int>(rng() % 75);
    std::string attrs = "{\"year\":" + std::to_string(year) + ",\"decade\":\"" +
                        std::to_string(year / 10 * 10) + "s\",\"genre\":\"" + kGenres[rng() % 6] +
                        "\"";
    if (n % 10 < 3) {  // tracks name their album
      attrs += ",\"albumId\":\"" + orvane::base::NewID() +
               "\",\"trackNumber\":" + std::to_string(rng() % 20 + 1);
    }
    attrs += "}";
    return {orvane::graph::newID(), type[0], name, name, std::move(description), type[1],
            std::move(attrs),       stamp,   stamp};
  }
};

// The path of the large catalogue, generated when missing. Generation runs
// the real open (schema and migrations), then fills the entities in one
// transaction on a single connection with the journal off.
std::string largeCatalogue() {
  auto digest = orvane::base::Sha256(orvane::graph::schemaScript());
  // The key changes with the schema and with the shape of the generated rows.
  std::string key = orvane::base::HexLower(digest.data(), 6) + "-g2";
  const std::string cacheDir = orvane::bench::BenchCacheDir();
  fs::create_directories(cacheDir);
  std::string path = cacheDir + "/catalogue-" + std::to_string(kLargeEntities) + "-" + key + ".db";
  if (fs::exists(path)) return path;

  std::string tmp = path + ".partial";
  orvane::bench::RemoveDatabaseFiles(tmp);
  {
    auto s = Store::Open(tmp);
    if (!s) {
      fprintf(stderr, "store bench: open %s: %s\n", tmp.c_str(), s.error().message().c_str());
      std::exit(1);
    }
  }
  auto conn = sql::Conn::Open({.filename = tmp,
                               .pragmas = {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
                                           "PRAGMA cache_size=-4000000"}});
  if (!conn) {
    fprintf(stderr, "store bench: fill: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  Context ctx = Context::Background();
  EntityMaker maker;
  Error err = (*conn)->ExecScript(ctx, "BEGIN");
  for (int64_t n = 0; !err && n < kLargeEntities; ++n) {
    auto res = (*conn)->Exec(ctx, kInsertEntity, maker.make(n));
    if (!res) err = res.error();
  }
  if (!err) err = (*conn)->ExecScript(ctx, "COMMIT; PRAGMA journal_mode=WAL;");
  conn->reset();
  if (err) {
    fprintf(stderr, "store bench: fill: %s\n", err.message().c_str());
    std::exit(1);
  }
  // One open settles whatever the migration does on first sight of the rows.
  {
    auto s = Store::Open(tmp);
    if (!s) {
      fprintf(stderr, "store bench: reopen: %s\n", s.error().message().c_str());
      std::exit(1);
    }
  }
  fs::rename(tmp, path);
  return path;
}

void BM_OpenExistingCatalogue(benchmark::State& state) {
  const std::string path = largeCatalogue();
  orvane::graph::WriterLockStats lock;  // of the last open
  for (auto _ : state) {
    auto s = Store::Open(path);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    Error err = (*s)->Close();
    benchmark::DoNotOptimize(err);
    lock = (*s)->writerLockStats();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  orvane::bench::CountWriterLock(state, lock);
}
BENCHMARK(BM_OpenExistingCatalogue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenFreshCatalogue(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("orvane-bench-" + orvane::base::NewID());
  fs::create_directories(dir);
  int i = 0;
  orvane::graph::WriterLockStats lock;  // of the last open
  for (auto _ : state) {
    std::string path = (dir / ("fresh-" + std::to_string(i++) + ".db")).string();
    auto s = Store::Open(path);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    Error err = (*s)->Close();
    benchmark::DoNotOptimize(err);
    state.PauseTiming();
    lock = (*s)->writerLockStats();
    s->reset();
    orvane::bench::RemoveDatabaseFiles(path);
    state.ResumeTiming();
  }
  orvane::bench::CountWriterLock(state, lock);
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenFreshCatalogue)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100k single-row interactive writes (each under lockInteractiveWriter)
// while a background writer inserts entities in long transactions of up to
// 5000 rows, checkpointing when an interactive writer waits and yielding
// before each transaction. The argument is a pause in microseconds between
// interactive writes: 0 keeps the interactive count up almost all the time
// (the background writer mostly yields), a pause lets it back in between.
void BM_InteractiveWritesBesideBackgroundWriter(benchmark::State& state) {
  constexpr int kWrites = 100'000;
  fs::path dir = fs::temp_directory_path() / ("orvane-bench-" + orvane::base::NewID());
  fs::create_directories(dir);
  auto opened = Store::Open((dir / "library.db").string());
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  std::unique_ptr<Store> store = std::move(*opened);
  Context ctx = Context::Background();
  std::vector<double> latencies;
  latencies.reserve(kWrites);
  int64_t bgRows = 0, bgTx = 0;

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> rows{0}, txs{0};
    std::thread background([&] {
      EntityMaker maker;
      while (!stop) {
        store->YieldToInteractiveWriters(ctx);
        Error err = store->RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
          for (int i = 0; i < 5000 && !stop; ++i) {
            auto res = tx.Exec(ctx, kInsertEntity, maker.make(rows.load(), "bg "));
            if (!res) return res.error();
            ++rows;
            if (store->InteractiveWriterWaiting()) break;  // checkpoint
          }
          return Error();
        });
        if (err) {
          fprintf(stderr, "store bench: background: %s\n", err.message().c_str());
          return;
        }
        ++txs;
      }
    });
    // Let the background writer get into its first long transaction.
    while (rows.load() < 1000) std::this_thread::yield();

    const std::string stamp = orvane::base::FormatNineTime(orvane::graph::now());
    for (int i = 0; i < kWrites; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      {
        orvane::graph::WriterRelease release = store->lockInteractiveWriter();
        auto res = store->DB().Exec(ctx,
                                    "INSERT INTO settings(key, value, updated_at) VALUES (?, ?, ?) "
                                    "ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                                    "updated_at=excluded.updated_at",
                                    {"bench_" + std::to_string(i), "1", stamp});
        if (!res) {
          state.SkipWithError(res.error().message().c_str());
          break;
        }
      }
      latencies.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (state.range(0) > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
    }
    stop = true;
    background.join();
    bgRows += rows.load();
    bgTx += txs.load();
  }

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };
  state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = pct(1.0);
  state.counters["bg_rows"] = static_cast<double>(bgRows);
  state.counters["bg_tx"] = static_cast<double>(bgTx);
  orvane::bench::CountWriterLock(state, *store);
  store.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_InteractiveWritesBesideBackgroundWriter)
    ->Arg(0)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
