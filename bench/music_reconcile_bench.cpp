// The music reconciliation's row load over a copy of the shared benchmark
// catalogue (catalog_gen.h, the full 600,000 entities unless
// ORVANE_BENCH_SCALE names another scale): loadMusicReconcileTracksTx in one
// read snapshot, 3 runs, each printed with its rows, and the median time,
// the process's peak resident set over the runs and the writer-lock takes
// (goal: 0). The load is the baseline the whole resolve will be measured
// against.
//
// Runs only over a catalogue already in the cache (build/bench/bench_catalog
// makes it) and otherwise says it skipped; ORVANE_BENCH_CACHE names its
// folder. The copy is made in the system's temporary folder (keep TMPDIR
// off tmpfs: the copy is as large as the catalogue) and removed at the end.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "enrich_bench_support.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"
#include "scan_load.h"

namespace {
namespace mrb {

using orvane::base::Context;
using orvane::bench::Percentile;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void noted(std::string_view label, std::string_view value) {
  std::printf("%-58.*s %s\n", static_cast<int>(label.size()), label.data(),
              std::string(value).c_str());
  std::fflush(stdout);
}
void verdict(std::string_view label, std::string_view value, std::string_view goal, bool met) {
  std::printf("%-58.*s %s  (goal %.*s)  %s\n", static_cast<int>(label.size()), label.data(),
              std::string(value).c_str(), static_cast<int>(goal.size()), goal.data(),
              met ? "met" : "MISSED");
  std::fflush(stdout);
}

// The process's resident set now (VmRSS) in MiB; 0 when unknown.
double residentMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

orvane::base::Error loadRows(orvane::graph::Store& store) {
  std::vector<double> ms;
  const int64_t takesBefore = store.writerLockStats().takes;
  const double rssBefore = orvane::bench::PeakRSSMB();
  const bool reset = orvane::bench::ResetPeakRSS();
  std::size_t rows = 0;
  std::size_t storageBytes = 0;
  double heldMB = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto tx = store.readDB().Begin(Context::Background());
    if (!tx) return tx.error();
    auto loaded = orvane::graph::loadMusicReconcileTracksTx(Context::Background(), *tx);
    (void)tx->Rollback();
    if (!loaded) return loaded.error();
    const double took = millis(Clock::now() - start);
    rows = loaded->rows.size();
    storageBytes = loaded->storage.bytes();
    heldMB = std::max(heldMB, residentMB());
    ms.push_back(took);
    noted(fmt::format("row load run {}", i + 1), fmt::format("{:.0f} ms, {} rows", took, rows));
  }
  noted(fmt::format("row load ({} rows) median of {}", rows, kRuns),
        fmt::format("{:.0f} ms", Percentile(ms, 0.5)));
  const std::size_t rowBytes = sizeof(orvane::graph::MusicReconcileTrack);
  noted("row struct size", fmt::format("{} bytes", rowBytes));
  noted("text storage of the rows",
        fmt::format("{:.0f} MiB, {:.0f} bytes a row", storageBytes / (1024.0 * 1024.0),
                    rows == 0 ? 0.0 : static_cast<double>(storageBytes) / rows));
  noted("resident set with the loaded rows held", fmt::format("{:.0f} MiB", heldMB));
  noted(reset ? "peak RSS over the loads" : "peak RSS since the start (reset refused)",
        fmt::format("{:.0f} MiB (before the loads {:.0f} MiB)", orvane::bench::PeakRSSMB(),
                    rssBefore));
  const int64_t takes = store.writerLockStats().takes - takesBefore;
  verdict("writer-lock takes of the loads", fmt::format("{}", takes), "0", takes == 0);
  return orvane::base::Error();
}

}  // namespace mrb
}  // namespace

int main() {
  namespace fs = std::filesystem;
  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  if (!fs::exists(cached)) {
    std::printf(
        "music_reconcile_bench: skipped, no cached catalogue at %s\n"
        "  make it with build/bench/bench_catalog\n",
        cached.c_str());
    return 0;
  }
  const fs::path work =
      fs::temp_directory_path() / ("orvane-music-reconcile-bench-" + orvane::base::NewID());
  auto copy = orvane::bench::CatalogCopy::Open(options, work.string());
  if (!copy) {
    std::fprintf(stderr, "music_reconcile_bench: %s\n", copy.error().message().c_str());
    return 1;
  }
  std::printf("catalogue: %s (copy of %s)\n", (*copy)->path().c_str(), cached.c_str());
  std::fflush(stdout);
  int rc = 0;
  if (orvane::base::Error err = mrb::loadRows((*copy)->store())) {
    std::fprintf(stderr, "music_reconcile_bench: %s\n", err.message().c_str());
    rc = 1;
  }
  copy->reset();
  return rc;
}
