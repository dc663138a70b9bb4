// One large library scan through the scan writer (500,000 files, each with
// one track entity and its link) while 1,000 interactive writes arrive spread
// evenly across it. Reports the scan's files per second and the interactive
// writes' latency (from asking for the writer lock to releasing it), median
// and 99th percentile, in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::graph::ScanWriter;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

// The two counts divide evenly: one interactive write falls to each 500 files.
constexpr int kFiles = 500'000;
constexpr int kInteractiveWrites = 1'000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ScanWithInteractiveWrites(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir =
        fs::temp_directory_path() / ("orvane-scanwriter-bench-" + orvane::base::NewID());
    fs::create_directories(dir);
    auto opened = Store::Open((dir / "library.db").string());
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    std::unique_ptr<Store> store = std::move(*opened);
    (void)store->DB().Exec(ctx,
                           "INSERT INTO libraries(id,name,mode_id,library_type,created_at,"
                           "updated_at) VALUES('lib1','Music','music','music',"
                           "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
    state.ResumeTiming();

    std::atomic<int> progress{0};
    std::atomic<bool> scanDone{false};
    std::vector<double> latencies;
    latencies.reserve(kInteractiveWrites);
    // Runs the interactive writes beside the scan, which stays on the benchmark's thread. The
    // latencies vector needs no lock because this thread alone touches it until the join.
    std::thread interactive([&] {
      for (int k = 1; k <= kInteractiveWrites; ++k) {
        // Each write is due in the middle of its share of 500 files: k = 1 at file 250, k = 1,000
        // at file 499,750.
        const int due = k * (kFiles / kInteractiveWrites) - kFiles / (2 * kInteractiveWrites);
        // Once the scan is done the wait falls through but the loop goes on, so the remaining
        // writes run back to back and the sample count still reaches 1,000.
        while (progress.load() < due && !scanDone.load())
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        // The clock starts before the lock is requested, so time spent waiting behind the scan is
        // part of the latency.
        const auto start = Clock::now();
        {
          orvane::graph::WriterRelease release = store->lockInteractiveWriter();
          (void)store->DB().Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)",
                                 {"bench_interactive", std::to_string(k)});
          // Released explicitly, so that the release has happened before the latency is taken.
          release();
        }
        latencies.push_back(millis(Clock::now() - start));
      }
    });

    const auto scanStart = Clock::now();
    auto writer = store->scanWriters().BeginScanWrite(ctx);
    if (!writer) {
      state.SkipWithError(writer.error().message().c_str());
      // Lets the interactive thread stop waiting for progress; it still performs its remaining
      // writes before the join returns.
      scanDone = true;
      interactive.join();
      return;
    }
    ScanWriter& w = **writer;
    bool failed = false;
    for (int i = 0; i < kFiles && !failed; ++i) {
      orvane::core::File f;
      f.libraryId = "lib1";
      f.path = "/music/artist/album/" + std::to_string(i) + ".flac";
      f.uri = "file://" + f.path;
      f.size = 4'000'000 + i;
      f.extension = "flac";
      f.detectedType = "audio";
      auto fileId = w.UpsertFile(f);
      orvane::core::Entity track;
      track.type = "music.track";
      track.modeId = "music";
      track.canonicalName = "Track " + std::to_string(i);
      // When the file failed, its failed result is passed on and no entity is written. The check
      // below tests both results before it dereferences them, and a link call that returns an
      // error counts as failure too.
      auto entityId = fileId ? w.UpsertEntity(track) : fileId;
      if (!fileId || !entityId || w.LinkFileEntity(*fileId, *entityId, "")) {
        state.SkipWithError("scan write failed");
        failed = true;
      }
      progress.store(i + 1);
    }
    // The commit lies inside the measured scan time, so the files per second include making the
    // scan's last writes permanent.
    const orvane::base::Error commitErr = failed ? w.Rollback() : w.Commit(ctx);
    const auto scanEnd = Clock::now();
    scanDone = true;
    // The join must come before the latencies are sorted and read, as the other thread may still
    // be appending to them.
    interactive.join();
    if (commitErr) state.SkipWithError(commitErr.message().c_str());

    state.PauseTiming();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      // With 1,000 sorted samples the median is the one at index 500 and the 99th percentile the
      // one at index 990.
      state.counters["interactive_median_ms"] = latencies[latencies.size() / 2];
      state.counters["interactive_p99_ms"] = latencies[(latencies.size() * 99) / 100];
    }
    state.counters["scan_files_per_s"] =
        kFiles / std::chrono::duration<double>(scanEnd - scanStart).count();
    // The scan writer came from this store, so it is destroyed before the store is closed and
    // freed; the folder goes last, once the database in it is no longer open.
    writer->reset();
    orvane::bench::CountWriterLock(state, *store);
    (void)store->Close();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
}

// A single iteration, as each one builds a new catalogue and writes all the files. Wall time is
// reported because waiting for the lock uses no CPU time.
BENCHMARK(BM_ScanWithInteractiveWrites)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
