// Scan cost of a declarative plug-in mode beside the built-in games mode: one
// generated tree of 100,000 small ROM-like files ("Game Title 123 (USA)
// (Rev 1).sfc", .nes and .sfc, 50 to a folder in 2,000 folders; cached
// under /tmp between runs), scanned into a fresh catalogue through the scan
// writer by each mode in turn, three runs each, alternating. The declared
// mode knows both extensions, reads title, region and revision with a
// pattern of named groups and writes two attribute templates. Prints the
// medians, their ratio (goal: declarative at most 1.5 times games) and the
// writer lock's hold p99 of each mode's slowest run (goal <= 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "core/mode.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "mode/games/games.h"
#include "server/plugins/declarative_mode.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

const fs::path kTreeRoot = "/tmp/orvane-plugin-bench";
constexpr int kShelves = 20;
constexpr int kSets = 100;  // per shelf: 2,000 folders
constexpr int kFiles = 50;  // per set: 100,000 files
constexpr int kRuns = 3;
constexpr double kRatioGoal = 1.5;
constexpr double kHoldP99GoalMs = 50;

void writeByte(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// Builds the tree once; a marker file says it is complete.
fs::path romTree() {
  const fs::path root = kTreeRoot / "roms";
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  static const char* const kRegions[] = {"USA", "Europe", "Japan"};
  int n = 0;
  for (int shelf = 0; shelf < kShelves; ++shelf) {
    for (int set = 0; set < kSets; ++set) {
      char folder[64];
      std::snprintf(folder, sizeof folder, "Shelf %02d/Set %03d", shelf, set);
      const fs::path dir = root / folder;
      fs::create_directories(dir);
      for (int f = 0; f < kFiles; ++f, ++n) {
        char name[128];
        if (n % 4 == 0) {
          std::snprintf(name, sizeof name, "Game Title %d (%s).nes", n, kRegions[n % 3]);
        } else {
          std::snprintf(name, sizeof name, "Game Title %d (%s) (Rev %d).sfc", n, kRegions[n % 3],
                        1 + n % 3);
        }
        writeByte(dir / name);
      }
    }
  }
  writeByte(root / ".complete");
  return root;
}

// A declared mode in the manner of a plug-in's: both extensions, a title
// pattern with named groups and two attribute templates.
std::shared_ptr<core::ServerMode> declaredMode() {
  server::plugins::Plugin plugin;
  plugin.manifest.id = "romshelf";
  plugin.manifest.name = "ROM Shelf";
  plugin.manifest.type = "mode";
  plugin.enabled = true;
  server::plugins::ModeDeclaration decl;
  decl.id = "romshelf";
  decl.name = "ROM Shelf";
  decl.extensions = {".nes", "SFC"};
  decl.entityTypes = {{.id = "romshelf.game", .name = "Game"}};
  decl.scanner.titlePattern =
      R"(^(?P<title>[^(]+?)\s*\((?P<region>[^)]+)\)(?:\s*\((?P<rev>[^)]+)\))?)";
  decl.scanner.titleTemplate = "{{title}}";
  decl.scanner.attrs = {{"region", "{{ region }}"}, {"revision", "{{rev}}"}};
  return server::plugins::NewDeclarativeMode(plugin, decl);
}

struct RunFigures {
  double seconds = 0;
  int64_t files = 0;
  graph::WriterLockStats lock;
};

// One scan of the tree into a fresh catalogue; only the scan and its commit
// are timed.
bool scanOnce(core::ServerMode& mode, const fs::path& tree, RunFigures& out, std::string& err) {
  auto provider = storage::NewLocal(nullptr);
  const fs::path dir = fs::temp_directory_path() / ("orvane-plugin-bench-" + base::NewID());
  fs::create_directories(dir);
  auto store = graph::Store::Open((dir / "library.db").string());
  if (!store) {
    err = store.error().message();
    return false;
  }
  const base::Context ctx = base::Context::Background();
  core::Library lib{.id = "lib1", .name = "bench", .modeId = mode.ID()};
  lib.folders.push_back({.id = "f1", .libraryId = "lib1", .uri = storage::FileURI(tree.string())});
  (void)(*store)->DB().Exec(ctx,
                            "INSERT INTO libraries(id,name,mode_id,library_type,created_at,"
                            "updated_at) VALUES('lib1','bench',?,?,'2024-01-01T00:00:00Z',"
                            "'2024-01-01T00:00:00Z')",
                            {mode.ID(), mode.ID()});
  core::ScanProgress last;

  const auto start = std::chrono::steady_clock::now();
  {
    auto writer = (*store)->scanWriters().BeginScanWrite(ctx);
    if (!writer) {
      err = writer.error().message();
      return false;
    }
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
    if (base::Error e = mode.Scan(ctx, scan)) {
      err = e.message();
      return false;
    }
    if (base::Error e = w->Commit(ctx)) {
      err = e.message();
      return false;
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.files = last.processed;
  out.lock = (*store)->writerLockStats();
  (void)(*store)->Close();
  store->reset();
  fs::remove_all(dir);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_DeclarativeBesideGamesScan100k(benchmark::State& state) {
  const fs::path tree = romTree();
  auto games = mode::games::NewMode();
  auto declared = declaredMode();
  for (auto _ : state) {
    std::vector<double> gamesSeconds, declaredSeconds;
    double gamesHold = 0, declaredHold = 0;
    int64_t gamesFiles = 0, declaredFiles = 0;
    for (int run = 0; run < kRuns; ++run) {
      for (bool isGames : {true, false}) {
        RunFigures fig;
        std::string err;
        if (!scanOnce(isGames ? *games : *declared, tree, fig, err)) {
          state.SkipWithError(err.c_str());
          return;
        }
        std::printf("run %d %-11s %.2f s, %lld files, writer lock hold p99 %.1f ms\n", run + 1,
                    isGames ? "games" : "declarative", fig.seconds,
                    static_cast<long long>(fig.files), ms(fig.lock.holdP99));
        std::fflush(stdout);
        (isGames ? gamesSeconds : declaredSeconds).push_back(fig.seconds);
        double& hold = isGames ? gamesHold : declaredHold;
        hold = std::max(hold, ms(fig.lock.holdP99));
        (isGames ? gamesFiles : declaredFiles) = fig.files;
      }
    }
    const double g = median(gamesSeconds);
    const double d = median(declaredSeconds);
    const double ratio = d / g;
    std::printf(
        "100,000 files: games median %.2f s (%lld imported), declarative median %.2f s (%lld "
        "imported), ratio %.2fx (goal <= %.1fx) %s\n",
        g, static_cast<long long>(gamesFiles), d, static_cast<long long>(declaredFiles), ratio,
        kRatioGoal, ratio <= kRatioGoal ? "met" : "MISSED");
    std::printf("writer lock hold p99: games %.1f ms, declarative %.1f ms (goal <= %.0f ms) %s\n",
                gamesHold, declaredHold, kHoldP99GoalMs,
                std::max(gamesHold, declaredHold) <= kHoldP99GoalMs ? "met" : "MISSED");
    std::fflush(stdout);
    state.counters["games_median_s"] = g;
    state.counters["declarative_median_s"] = d;
    state.counters["ratio"] = ratio;
    state.counters["games_hold_p99_ms"] = gamesHold;
    state.counters["declarative_hold_p99_ms"] = declaredHold;
  }
}
BENCHMARK(BM_DeclarativeBesideGamesScan100k)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
