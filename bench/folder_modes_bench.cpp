// Scan throughput of the tv and movies modes: a generated tree of 50,000
// episode files in 500 shows and one of 10,000 films (1-byte files, cached
// under /tmp between runs), each scanned into a fresh catalogue through the
// scan writer. Reports files per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "core/mode.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "mode/movies/movies.h"
#include "mode/tv/tv.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// The tree outlives a run, and its marker records neither the counts nor the name patterns. After
// changing a constant below or a file name, delete this directory, or the earlier tree is scanned
// again.
const fs::path kTreeRoot = "/tmp/orvane-folder-modes-bench";
constexpr int kShows = 500;
constexpr int kSeasons = 5;
constexpr int kEpisodes = 20;  // per season: 500 * 5 * 20 = 50,000
constexpr int kFilms = 10000;

// The temporary stream closes at the end of the statement, so no handle stays open across the tens
// of thousands of calls.
void writeByte(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// Builds the trees once; a marker file says a tree is complete.
fs::path tvTree() {
  const fs::path root = kTreeRoot / "tv";
  if (fs::exists(root / ".complete")) return root;
  // Without the marker, whatever is here came from a build that stopped early, so it is cleared
  // and built from nothing.
  fs::remove_all(root);
  for (int s = 0; s < kShows; ++s) {
    // Years repeat every 70 shows, from 1950 to 2019: show 123 gives 123 % 70 = 53 and is named
    // "Show 123 (2003)".
    const std::string show =
        "Show " + std::to_string(s) + " (" + std::to_string(1950 + s % 70) + ")";
    fs::create_directories(root / show);
    if (s % 10 == 0) writeByte(root / show / "poster.jpg");
    for (int season = 1; season <= kSeasons; ++season) {
      const fs::path dir = root / show / ("Season " + std::to_string(season));
      fs::create_directories(dir);
      for (int e = 1; e <= kEpisodes; ++e) {
        char name[96];
        std::snprintf(name, sizeof name, "Show %d - S%02dE%02d - Episode Title.mkv", s, season, e);
        writeByte(dir / name);
      }
    }
  }
  // Written after the last episode, so a build interrupted among them leaves no marker and starts
  // over next time.
  writeByte(root / ".complete");
  std::ofstream(root / ".ignore") << "*.jpg.tmp\n";
  return root;
}

fs::path moviesTree() {
  const fs::path root = kTreeRoot / "movies";
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  for (int f = 0; f < kFilms; ++f) {
    const std::string film =
        "Film " + std::to_string(f) + " (" + std::to_string(1930 + f % 90) + ")";
    // Fifty films share a parent folder: film 123 lands in "Saga 2/Film 123 (1963)", which puts
    // each video two folders below the root.
    fs::path dir = root / ("Saga " + std::to_string(f / 50)) / film;
    fs::create_directories(dir);
    writeByte(dir / (film + " 1080p BluRay.mkv"));
  }
  writeByte(root / ".complete");
  std::ofstream(root / ".ignore") << "*.tmp\n";
  return root;
}

// Times BeginScanWrite, the scan and the commit; creating the store and tearing it down happen
// with the timer paused. Each iteration gets its own empty catalogue, so no scan finds rows left
// by an earlier one.
void scanTree(benchmark::State& state, core::ServerMode& mode, const fs::path& tree) {
  auto provider = storage::NewLocal(nullptr);
  int64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fs::temp_directory_path() / ("orvane-fm-bench-" + base::NewID());
    fs::create_directories(dir);
    auto store = graph::Store::Open((dir / "library.db").string());
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    const base::Context ctx = base::Context::Background();
    // The id "lib1" ties together this struct, its folder and the row inserted below, so the three
    // must change together.
    core::Library lib{.id = "lib1", .name = "bench", .modeId = mode.ID()};
    lib.folders.push_back(
        {.id = "f1", .libraryId = "lib1", .uri = storage::FileURI(tree.string())});
    (void)(*store)->DB().Exec(ctx,
                              "INSERT INTO libraries(id,name,mode_id,library_type,created_at,"
                              "updated_at) VALUES('lib1','bench',?,?,'2024-01-01T00:00:00Z',"
                              "'2024-01-01T00:00:00Z')",
                              {mode.ID(), mode.ID()});
    core::ScanProgress last;
    state.ResumeTiming();

    auto writer = (*store)->scanWriters().BeginScanWrite(ctx);
    if (!writer) {
      state.SkipWithError(writer.error().message().c_str());
      return;
    }
    // Borrowed pointer: the sink and the analyze callback use it, so writer has to stay alive
    // until the commit is done.
    graph::ScanWriter* w = writer->get();
    core::ScanContext scan{
        .library = lib,
        .storage = [&](std::string_view) -> base::Result<core::StorageProvider*> {
          return static_cast<core::StorageProvider*>(provider.get());
        },
        .sink = w,
        .progress = [&](const core::ScanProgress& p) { last = p; },
        .analyze = [w](const base::Context& c,
                       const core::ScanAnalysisRequest& r) { return w->QueueAnalysis(c, r); }};
    if (base::Error err = mode.Scan(ctx, scan)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    if (base::Error err = w->Commit(ctx)) {
      state.SkipWithError(err.message().c_str());
      return;
    }

    state.PauseTiming();
    // Each progress report overwrites the one before, so this adds the count from the scan's final
    // report.
    files += last.processed;
    // The writer goes before the store that issued it, and the directory is removed only once the
    // store is closed and destroyed.
    writer->reset();
    orvane::bench::CountWriterLock(state, **store);
    (void)(*store)->Close();
    store->reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  // kIsRate divides the sum by the measured time, which UseRealTime makes wall time: 50,000 files
  // in 10 s show as 5,000.
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(files) / static_cast<double>(state.iterations());
}

void BM_TVScan50kEpisodes(benchmark::State& state) {
  // Built ahead of the timed loop, so a first run that has to generate the tree reports the same
  // kind of figure as a cached one.
  const fs::path tree = tvTree();
  auto mode = mode::tv::NewMode();
  scanTree(state, *mode, tree);
}
// One iteration is fixed because a single scan is already a long sample; otherwise the library
// would choose the count itself.
BENCHMARK(BM_TVScan50kEpisodes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MoviesScan10kFilms(benchmark::State& state) {
  const fs::path tree = moviesTree();
  auto mode = mode::movies::NewMode();
  scanTree(state, *mode, tree);
}
BENCHMARK(BM_MoviesScan10kFilms)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
