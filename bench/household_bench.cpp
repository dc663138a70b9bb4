// What a household member feels while a library scan writes: the latency of
// progress writes (UpsertProgress, and a whole PUT /api/progress report
// through its handler, with its activity note and history event) and of
// interactive reads (an entity's detail, the profile list), first on an
// idle catalogue, then while a 20,000-file scan writes through the scan
// writer. Reports each p99 in milliseconds and the reads' ratio of scan to
// idle.
//
// Then the continue list (GET /api/continue through its handler) over a
// listening history of 2,000,000 play events. The history sits on a small
// catalogue of the shared generator (catalog_gen.h) kept in the benchmark
// cache: the full 600,000-entity catalogue takes most of an hour to make,
// the small one a few minutes, and the continue list reads the events, not
// the catalogue's breadth.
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
#include "catalog_gen.h"
#include "core/catalog.h"
#include "core/household.h"
#include "graph/household/household.h"
#include "graph/playstate/playstate.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "progress_report.h"
#include "scan_load.h"
#include "server/http/session_context.h"
#include "server/routes/routes_playstate.h"
#include "server/testing/recorder.h"
#include "writer_lock_report.h"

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
  std::vector<double> reports;
  std::vector<double> reads;
};

using orvane::bench::ConsoleRequest;
using orvane::bench::ProgressService;

// One report through the PUT handler, timed; false when it does not answer
// 200.
bool putReport(ProgressService& service, const std::string& entityId, int k, Latencies& out) {
  const double ms = orvane::bench::PutProgressReport(service, entityId, k);
  if (ms < 0) return false;
  out.reports.push_back(ms);
  return true;
}

// One write and one pair of reads, each timed. The write is a store
// progress write on even k and a whole report on odd k: each is then the
// first write since the scan last held the lock, so it waits for the
// scan's next checkpoint as a lone request would.
bool household(Store& store, ProgressService& service, const Context& ctx, int k, Latencies& out) {
  orvane::core::PlaybackProgress report;
  report.entityId = "seed-" + std::to_string(k % kSeedEntities);
  report.profileId = "default";
  report.positionSec = 30 + k;
  report.durationSec = 3600;
  auto start = Clock::now();
  if (k % 2 != 0) {
    if (!putReport(service, report.entityId, k, out)) return false;
  } else if (auto stored = store.playState().UpsertProgress(ctx, report); !stored) {
    std::fprintf(stderr, "progress: %s\n", stored.error().message().c_str());
    return false;
  } else {
    out.writes.push_back(millis(Clock::now() - start));
  }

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
    auto service = std::make_unique<ProgressService>(*store);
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
            kOps, kIdlePace, [&](int k) { return household(*store, *service, ctx, k, idle); })) {
      state.SkipWithError(err.message().c_str());
      return;
    }

    // During a scan: the operations spread evenly across it.
    Latencies busy;
    if (auto err = orvane::bench::RunDuringScan(
            *store, ctx, {.libraryId = "lib1", .pathPrefix = "/films/", .files = kScanFiles}, kOps,
            [&](int k) { return household(*store, *service, ctx, k, busy); })) {
      state.SkipWithError(err.message().c_str());
      return;
    }

    const double readIdle = p99(idle.reads);
    const double readBusy = p99(busy.reads);
    state.counters["write_p99_ms_idle"] = p99(idle.writes);
    state.counters["write_p99_ms_scan"] = p99(busy.writes);
    state.counters["put_progress_p99_ms_idle"] = p99(idle.reports);
    state.counters["put_progress_p99_ms_scan"] = p99(busy.reports);
    state.counters["read_p99_ms_idle"] = readIdle;
    state.counters["read_p99_ms_scan"] = readBusy;
    state.counters["read_p99_ratio"] = readIdle > 0 ? readBusy / readIdle : 0;
    state.counters["ops_during_scan"] =
        static_cast<double>(busy.writes.size() + busy.reports.size());
    service.reset();
    orvane::bench::CountWriterLock(state, *store);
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

// GET /api/continue for the default profile of the small catalogue with the
// full listening history; the profile holds about half of the events.
void BM_ContinueOverTwoMillionPlayEvents(benchmark::State& state) {
  orvane::bench::CatalogGenOptions options;
  options.scale = 0.02;
  options.playEvents = 2'000'000;
  options.progress = true;
  orvane::bench::CatalogGenReport generated;
  auto path = orvane::bench::EnsureBenchCatalog(options, &generated);
  if (!path) {
    state.SkipWithError(path.error().message().c_str());
    return;
  }
  auto opened = Store::Open(*path);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  std::unique_ptr<Store> store = std::move(*opened);
  {
    orvane::server::access::AccessControl access(store.get(), [] {});
    orvane::server::access::ActiveProfiles active(store.get());
    orvane::server::routes::PlayStateRoutes routes(
        {.store = store.get(), .access = &access, .active = &active});
    std::vector<double> took;
    size_t bytes = 0;
    for (auto _ : state) {
      auto r = ConsoleRequest("GET", "/api/continue");
      orvane::server::testing::ResponseRecorder w;
      const auto start = Clock::now();
      routes.listContinue(w, r);
      took.push_back(millis(Clock::now() - start));
      if (w.code() != 200) {
        state.SkipWithError(w.body().c_str());
        break;
      }
      bytes = w.body().size();
    }
    state.counters["continue_p99_ms"] = p99(took);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
  }
  int64_t events = 0;
  (void)store->ReadDB().QueryRow(Context::Background(),
                                 "SELECT COUNT(*) FROM play_events WHERE profile_id='default'", {},
                                 [&](const orvane::base::sqlite::Row& row) {
                                   events = row.Int(0);
                                   return orvane::base::Error();
                                 });
  state.counters["profile_events"] = static_cast<double>(events);
  if (generated.generated) state.counters["generated_s"] = generated.seconds;
  orvane::bench::CountWriterLock(state, *store);
  (void)store->Close();
}

BENCHMARK(BM_ContinueOverTwoMillionPlayEvents)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
