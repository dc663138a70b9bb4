// Whole-catalogue snapshot reads over the shared benchmark catalogue
// (catalog_gen.h): Hydrate into a sink that only counts the bytes (the
// JSON throughput, without an HTTP response around it) and the version
// check a client makes before it asks for a snapshot. Prints the process's
// peak resident memory, which shows whether the read streams or gathers.
//
// Generating the catalogue takes most of an hour, so this program runs only
// over a catalogue already in the cache (made by bench_catalog) and
// otherwise says it skipped; ORVANE_BENCH_GENERATE=1 makes it generate one
// first.
// ORVANE_BENCH_SCALE picks a smaller catalogue (default 1, the full size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "catalog_gen.h"
#include "graph/browse/browse_index.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::Store;

double peakRSSMB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_Hydrate(benchmark::State& state, Store* store) {
  const Context ctx = Context::Background();
  int64_t bytes = 0;
  int64_t items = 0;
  for (auto _ : state) {
    int64_t run = 0;
    auto st = store->browse().Hydrate(ctx, [&](std::string_view chunk) {
      run += static_cast<int64_t>(chunk.size());
      benchmark::DoNotOptimize(chunk.data());
      return Error();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    if (!st->ready) {
      state.SkipWithError("browse index not ready");
      return;
    }
    bytes += run;
    items = st->count;
  }
  state.SetBytesProcessed(bytes);
  state.counters["items"] = static_cast<double>(items);
  state.counters["MB_per_snapshot"] = static_cast<double>(bytes) / state.iterations() / 1e6;
  state.counters["peak_rss_MB"] = peakRSSMB();
}

void BM_HydrateVersionStatus(benchmark::State& state, Store* store) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto st = store->browse().HydrateVersionStatus(ctx);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(st->count);
  }
  state.counters["peak_rss_MB"] = peakRSSMB();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto chosen = orvane::bench::ChooseBenchCatalog("snapshot_bench");
  if (!chosen) {
    std::fprintf(stderr, "snapshot_bench: %s\n", chosen.error().message().c_str());
    return 1;
  }
  if (chosen->path.empty()) return 0;
  const std::string& catalogue = chosen->path;
  auto opened = Store::Open(catalogue);
  if (!opened) {
    std::fprintf(stderr, "snapshot_bench: open %s: %s\n", catalogue.c_str(),
                 opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Store> store = std::move(*opened);
  std::printf("catalogue: %s\npeak RSS after open: %.1f MB\n", catalogue.c_str(), peakRSSMB());

  benchmark::RegisterBenchmark("BM_Hydrate", BM_Hydrate, store.get())
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_HydrateVersionStatus", BM_HydrateVersionStatus, store.get())
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(10);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("peak RSS: %.1f MB\n", peakRSSMB());
  orvane::bench::PrintWriterLock(*store);
  (void)store->Close();
  return 0;
}
