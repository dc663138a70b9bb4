// Costs of the store API that scans and clients call most: the entity
// upsert by name as a scan writes artists (half of them new, half already
// known), measured on a small and on a large catalogue so that a match that
// grows with the catalogue shows up as a rising cost per row, and reads of
// single entities by id on a catalogue of a million entities.
//
// The million-entity catalogue is generated once into $ORVANE_BENCH_CACHE
// (default /tmp/orvane-bench-cache) under a name keyed by the schema text and
// the shape of the generated rows, and reused by later runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "base/time.h"
#include "core/catalog.h"
#include "graph/catalog/catalog.h"
#include "graph/open/catalogue_schema.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::Store;

constexpr int64_t kUpserts = 200'000;
constexpr int64_t kReadCatalogue = 1'000'000;
constexpr int64_t kReads = 1'000'000;

using Clock = std::chrono::steady_clock;

double nanosSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

std::string cacheDir() {
  const char* env = std::getenv("ORVANE_BENCH_CACHE");
  return env && *env ? env : "/tmp/orvane-bench-cache";
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

[[noreturn]] void fail(const char* what, const Error& err) {
  fprintf(stderr, "store api bench: %s: %s\n", what, err.message().c_str());
  std::exit(1);
}

// A temporary folder removed with the object.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("orvane-api-bench-" + orvane::base::NewID());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string artistName(int64_t n) { return "Artist " + std::to_string(n) + " and the Band"; }

// An artist as a scan hands it over. The sort name is always the plain
// spelling, so that matching a known artist in another letter case finds it
// without rewriting it: the known half measures the match alone.
orvane::core::Entity artist(std::string name, int64_t n) {
  orvane::core::Entity e;
  e.type = "music.artist";
  e.modeId = "music";
  e.canonicalName = std::move(name);
  e.sortName = artistName(n);
  return e;
}

// Seeds n artists in one transaction (the browse-index and revision
// triggers fire as for any write), then lets one upsert by lookup key fill
// the keys of the seeded rows, so the timed run starts from a settled
// catalogue.
void seedArtists(Store& store, int64_t n) {
  const Context ctx = Context::Background();
  const std::string stamp = orvane::base::FormatSecondsTime(orvane::graph::now());
  Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
    for (int64_t i = 0; i < n; ++i) {
      auto res = tx.Exec(ctx,
                         "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,"
                         "created_at,updated_at) VALUES(?,'music.artist',?,?,'music',?,?)",
                         {orvane::graph::newID(), artistName(i), artistName(i), stamp, stamp});
      if (!res) return res.error();
    }
    return Error();
  });
  if (err) fail("seed", err);
  auto id = store.catalog().UpsertEntity(artist(orvane::base::ToUpperSimple(artistName(0)), 0));
  if (!id) fail("seed keys", id.error());
}

// 200,000 artist upserts by name on a catalogue that already holds
// state.range(0) artists. Even upserts write new artists; odd ones name a
// known artist, alternately in its exact spelling and upper-cased (found
// through the lookup key). The counters are nanoseconds per upsert: overall,
// for new artists, and for known ones by exact name and by lookup key. A
// match that grew with the catalogue would show as a rising cost per row
// between the two catalogue sizes.
void BM_UpsertArtistsByName(benchmark::State& state) {
  const int64_t seeded = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto opened = Store::Open((dir.path / "library.db").string());
    if (!opened) fail("open", opened.error());
    std::unique_ptr<Store> store = std::move(*opened);
    seedArtists(*store, seeded);
    std::mt19937_64 rng(7);
    double newNs = 0, exactNs = 0, keyNs = 0;
    int64_t fresh = seeded;
    state.ResumeTiming();

    const auto start = Clock::now();
    for (int64_t i = 0; i < kUpserts; ++i) {
      const int64_t n =
          i % 2 == 0 ? fresh++ : static_cast<int64_t>(rng() % static_cast<uint64_t>(seeded));
      std::string name = artistName(n);
      if (i % 4 == 3) name = orvane::base::ToUpperSimple(name);
      const auto t0 = Clock::now();
      auto id = store->catalog().UpsertEntity(artist(std::move(name), n));
      (i % 2 == 0 ? newNs : i % 4 == 1 ? exactNs : keyNs) += nanosSince(t0);
      if (!id) {
        state.SkipWithError(id.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(id);
    }
    const double total = nanosSince(start);

    state.PauseTiming();
    state.counters["ns_per_upsert"] = total / kUpserts;
    state.counters["new_ns"] = newNs / (kUpserts / 2);
    state.counters["known_exact_ns"] = exactNs / (kUpserts / 4);
    state.counters["known_key_ns"] = keyNs / (kUpserts / 4);
    orvane::bench::CountWriterLock(state, *store);
    (void)store->Close();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUpserts);
}
BENCHMARK(BM_UpsertArtistsByName)
    ->Arg(10'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The generated read catalogue: a million entities of mixed types with the
// text a scanned item carries. Generation runs the real open, then fills the
// rows in one transaction on a single connection with the journal off, and
// opens once more so the migration settles on the rows.
std::string readCatalogue() {
  auto digest = orvane::base::Sha256(orvane::graph::schemaScript());
  const std::string key = orvane::base::HexLower(digest.data(), 6) + "-a1";
  fs::create_directories(cacheDir());
  const std::string path =
      cacheDir() + "/store-api-" + std::to_string(kReadCatalogue) + "-" + key + ".db";
  if (fs::exists(path)) return path;

  const std::string tmp = path + ".partial";
  removeDatabase(tmp);
  {
    auto s = Store::Open(tmp);
    if (!s) fail("open", s.error());
  }
  auto conn = sql::Conn::Open({.filename = tmp,
                               .pragmas = {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
                                           "PRAGMA cache_size=-2000000"}});
  if (!conn) fail("fill", conn.error());
  static const char* const kTypes[][2] = {
      {"music.track", "music"},  {"music.track", "music"},  {"music.track", "music"},
      {"music.album", "music"},  {"music.artist", "music"}, {"movies.movie", "movies"},
      {"tv.episode", "tv"},      {"tv.show", "tv"},         {"podcasts.episode", "podcasts"},
      {"comics.issue", "comics"}};
  static const char* const kWords[] = {"night",  "river", "glass", "echo",  "amber", "north",
                                       "velvet", "stone", "paper", "ember", "tide",  "lumen"};
  std::mt19937_64 rng(42);
  const std::string stamp = orvane::base::FormatSecondsTime(orvane::graph::now());
  Context ctx = Context::Background();
  Error err = (*conn)->ExecScript(ctx, "BEGIN");
  for (int64_t n = 0; !err && n < kReadCatalogue; ++n) {
    const auto& type = kTypes[n % 10];
    std::string name =
        std::string(kWords[rng() % 12]) + " " + kWords[rng() % 12] + " " + std::to_string(n);
    std::string description;
    while (description.size() < 160) description += std::string(kWords[rng() % 12]) + " ";
    const int year = 1950 + static_cast<int>(rng() % 75);
    std::string attrs = "{\"year\":" + std::to_string(year) + ",\"genre\":\"Rock\"}";
    auto res = (*conn)->Exec(
        ctx,
        "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,attrs,"
        "created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
        {orvane::graph::newID(), type[0], name, name, description, type[1], attrs, stamp, stamp});
    if (!res) err = res.error();
  }
  if (!err) err = (*conn)->ExecScript(ctx, "COMMIT; PRAGMA journal_mode=WAL;");
  conn->reset();
  if (err) fail("fill", err);
  {
    auto s = Store::Open(tmp);
    if (!s) fail("reopen", s.error());
  }
  fs::rename(tmp, path);
  return path;
}

// 1,000,000 reads of single entities by id, in random order, through the
// store's read pool on the million-entity catalogue.
void BM_EntityByID(benchmark::State& state) {
  const std::string path = readCatalogue();
  auto opened = Store::Open(path);
  if (!opened) fail("open", opened.error());
  std::unique_ptr<Store> store = std::move(*opened);
  Context ctx = Context::Background();
  std::vector<std::string> ids;
  ids.reserve(kReadCatalogue);
  Error err = store->ReadDB().Query(ctx, "SELECT id FROM entities", {}, [&](const sql::Row& row) {
    ids.push_back(row.Text(0));
    return Error();
  });
  if (err) fail("ids", err);
  std::mt19937_64 rng(11);
  std::vector<size_t> order(kReads);
  for (auto& i : order) i = static_cast<size_t>(rng() % ids.size());

  int64_t found = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (size_t i : order) {
      auto e = store->reads().Entity(ctx, ids[i]);
      if (!e) {
        state.SkipWithError(e.error().message().c_str());
        break;
      }
      found += e->has_value() ? 1 : 0;
      benchmark::DoNotOptimize(e);
    }
    state.counters["ns_per_read"] = nanosSince(start) / kReads;
  }
  state.SetItemsProcessed(state.iterations() * kReads);
  state.counters["catalogue"] = static_cast<double>(ids.size());
  state.counters["found"] = static_cast<double>(found);
  orvane::bench::CountWriterLock(state, *store);
  (void)store->Close();
}
BENCHMARK(BM_EntityByID)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
