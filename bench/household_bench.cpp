// What a household member feels while a library scan writes: the latency of
// progress writes (UpsertProgress) and of interactive reads (an entity's
// detail, the profile list), first on an idle catalogue, then while a
// 20,000-file scan writes through the scan writer. Reports each p99 in
// milliseconds and the reads' ratio of scan to idle.
//
// A scan window once dropped the browse triggers and created them again at
// every commit; each commit then changed the schema, every read connection
// re-read it, and reads during a scan took 40 ms instead of 0.2 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "core/catalog.h"
#include "core/household.h"
#include "graph/household/household.h"
#include "graph/playstate/playstate.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "scan_load.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr int kScanFiles = 20'000;
constexpr int kSeedEntities = 200;
constexpr int kOps = 400;  // of each kind, per phase
constexpr auto kIdlePace = std::chrono::milliseconds(20);

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p99(std::vector<double> v) { return orvane::bench::Percentile(std::move(v), 0.99); }

struct Latencies {
  std::vector<double> writes;
  std::vector<double> reads;
};

// One progress write and one pair of reads, each timed.
bool household(Store& store, const Context& ctx, int k, Latencies& out) {
  orvane::core::PlaybackProgress report;
  report.entityId = "seed-" + std::to_string(k % kSeedEntities);
  report.profileId = "default";
  report.positionSec = 30 + k;
  report.durationSec = 3600;
  auto start = Clock::now();
  if (auto stored = store.playState().UpsertProgress(ctx, report); !stored) {
    std::fprintf(stderr, "progress: %s\n", stored.error().message().c_str());
    return false;
  }
  out.writes.push_back(millis(Clock::now() - start));

  start = Clock::now();
  auto detail = store.reads().EntityDetail(ctx, report.entityId, "default");
  auto profiles = store.household().ListProfiles(ctx);
  if (!detail || !profiles) {
    std::fprintf(stderr, "read: %s\n",
                 (!detail ? detail.error() : profiles.error()).message().c_str());
    return false;
  }
  out.reads.push_back(millis(Clock::now() - start));
  return true;
}

void BM_HouseholdWhileAScanWrites(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    const fs::path dir =
        fs::temp_directory_path() / ("orvane-household-bench-" + orvane::base::NewID());
    fs::create_directories(dir);
    auto opened = Store::Open((dir / "library.db").string());
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    std::unique_ptr<Store> store = std::move(*opened);
    (void)store->DB().Exec(ctx,
                           "INSERT INTO libraries(id,name,mode_id,library_type,created_at,"
                           "updated_at) VALUES('lib1','Films','movies','movies',"
                           "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
    for (int i = 0; i < kSeedEntities; ++i) {
      (void)store->DB().Exec(
          ctx,
          "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,"
          "updated_at) VALUES(?,'movies.movie',?,'movies','2024-01-01T00:00:00Z',"
          "'2024-01-01T00:00:00Z')",
          {"seed-" + std::to_string(i), "Film " + std::to_string(i)});
    }

    // Idle, paced as a household's requests arrive during the scan below.
    Latencies idle;
    if (auto err = orvane::bench::RunPaced(
            kOps, kIdlePace, [&](int k) { return household(*store, ctx, k, idle); })) {
      state.SkipWithError(err.message().c_str());
      return;
    }

    // During a scan: the operations spread evenly across it.
    Latencies busy;
    if (auto err = orvane::bench::RunDuringScan(
            *store, ctx, {.libraryId = "lib1", .pathPrefix = "/films/", .files = kScanFiles}, kOps,
            [&](int k) { return household(*store, ctx, k, busy); })) {
      state.SkipWithError(err.message().c_str());
      return;
    }

    const double readIdle = p99(idle.reads);
    const double readBusy = p99(busy.reads);
    state.counters["write_p99_ms_idle"] = p99(idle.writes);
    state.counters["write_p99_ms_scan"] = p99(busy.writes);
    state.counters["read_p99_ms_idle"] = readIdle;
    state.counters["read_p99_ms_scan"] = readBusy;
    state.counters["read_p99_ratio"] = readIdle > 0 ? readBusy / readIdle : 0;
    state.counters["ops_during_scan"] = static_cast<double>(busy.writes.size());
    (void)store->Close();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

BENCHMARK(BM_HouseholdWhileAScanWrites)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
