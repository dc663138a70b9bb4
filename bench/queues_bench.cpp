// Throughput of the per-file work queues on one catalogue file: queuing the
// metadata jobs of a large first scan (500,000 files), then eight import
// workers claiming and completing every one of them (each completion also
// queues the file's analysis job). Reports jobs per second for both phases.
#include <benchmark/benchmark.h>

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
#include "base/time.h"
#include "core/mode.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::Store;

// The drain phase must complete exactly this many jobs, since the count of completions is compared
// with it at the end; it is also the numerator of the enqueue rate.
constexpr int kFiles = 500'000;
constexpr int kWorkers = 8;

// Converts to floating-point seconds, so a fraction of a second survives and the divisions that
// use the result are not integer divisions.
double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Inserts the library and its files in one transaction and returns the
// requests a scan would queue for them.
std::vector<orvane::core::ScanAnalysisRequest> seedFiles(Store& store) {
  const Context ctx = Context::Background();
  const std::string stamp = orvane::base::FormatNineTime(orvane::graph::now());
  std::vector<orvane::core::ScanAnalysisRequest> reqs;
  reqs.reserve(kFiles);
  auto tx = store.DB().Begin(ctx);
  if (!tx) std::abort();
  // The library row goes in first because each file row below names 'lib' as its library_id.
  if (!tx->Exec(ctx,
                "INSERT INTO libraries(id, name, mode_id, library_type, created_at, updated_at) "
                "VALUES ('lib', 'Music', 'music', 'music', ?, ?)",
                {stamp, stamp})) {
    std::abort();
  }
  const orvane::base::Time base = orvane::base::Time::FromCivil({2015, 1, 1, 0, 0, 0});
  for (int i = 0; i < kFiles; ++i) {
    orvane::core::ScanAnalysisRequest req;
    req.modeId = "music";
    req.reason = "embedded_tags";
    req.pipelineVersion = 7;
    // The id is made here so that the request and the inserted row carry the same one.
    req.fileId = orvane::graph::newID();
    req.file.id = req.fileId;
    req.file.libraryId = "lib";
    // Twelve tracks make an album and 200 files an artist: i = 1234 gives "/music/Artist 6/Album
    // 102/11 Track.flac". The album and track numbers together determine i, so no two files share
    // a path.
    req.file.path = "/music/Artist " + std::to_string(i / 200) + "/Album " +
                    std::to_string(i / 12) + "/" + std::to_string(i % 12 + 1) + " Track.flac";
    req.file.uri = "file://" + req.file.path;
    req.file.size = 20'000'000 + i;
    // Times step by an hour and wrap after 90,000 files, a span of a little over ten years; i =
    // 90,000 gets the same time as i = 0.
    req.file.modifiedAt = base.Add(std::chrono::hours(i % 90'000));
    req.file.extension = "flac";
    req.file.scanStatus = "scanned";
    if (!tx->Exec(ctx,
                  "INSERT INTO files(id, library_id, uri, path, size, modified_at, extension, "
                  "scan_status) VALUES (?, 'lib', ?, ?, ?, ?, 'flac', 'scanned')",
                  {req.fileId, req.file.uri, req.file.path, req.file.size,
                   orvane::base::FormatSecondsTime(*req.file.modifiedAt)})) {
      std::abort();
    }
    // The move comes after the insert, which still reads the request's fields.
    reqs.push_back(std::move(req));
  }
  if (Error err = tx->Commit()) std::abort();
  return reqs;
}

void BM_EnqueueClaimComplete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir =
        fs::temp_directory_path() / ("orvane-queues-bench-" + orvane::base::NewID());
    fs::create_directories(dir);
    // The catalogue goes on every way out, also after an error.
    struct RemoveDir {
      // Declared before the opened store, so it is destroyed after it on an early return: the
      // database is let go before its folder is deleted. The error_code overload keeps a failed
      // removal from throwing out of the destructor.
      fs::path dir;
      ~RemoveDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } removeDir{dir};
    auto opened = Store::Open((dir / "library.db").string());
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    std::unique_ptr<Store> store = std::move(*opened);
    auto reqs = seedFiles(*store);
    state.ResumeTiming();

    const Context ctx = Context::Background();
    const auto enqueueStart = std::chrono::steady_clock::now();
    if (Error err = store->fileQueues().EnqueueMetadataJobs(ctx, reqs)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    const auto enqueueEnd = std::chrono::steady_clock::now();

    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      // The workers share the store, the context and both atomics by reference, which holds
      // because they are joined before any of these leave scope.
      workers.emplace_back([&] {
        while (!failed.load()) {
          auto job = store->fileQueues().ClaimMetadataJobExcludingModes(ctx, {});
          // Two levels of emptiness are told apart: no result is an error and stops the other
          // workers through the flag, while a result without a job means nothing is left to claim
          // and ends this worker alone.
          if (!job) {
            failed = true;
            return;
          }
          if (!job->has_value()) return;
          // The follow-up request is a copy of the claimed one, so it keeps the file's details and
          // differs in reason and pipeline version.
          orvane::core::ScanAnalysisRequest next = (*job)->request;
          next.reason = "metadata_complete";
          next.pipelineVersion = 0;
          if (Error err =
                  store->fileQueues().CompleteMetadataJobAndEnsureAnalysis(ctx, (*job)->id, next)) {
            failed = true;
            return;
          }
          // Counted after the completion succeeded, so a job that was claimed but not completed
          // leaves the total short.
          done.fetch_add(1);
        }
      });
    }
    for (auto& t : workers) t.join();
    const auto drainEnd = std::chrono::steady_clock::now();

    state.PauseTiming();
    if (failed.load() || done.load() != kFiles) {
      state.SkipWithError("not every job was claimed and completed once");
    }
    // Both rates come from the timestamps taken around the phases, so seeding and opening the
    // store do not enter them.
    state.counters["enqueue_jobs_per_s"] = kFiles / seconds(enqueueEnd - enqueueStart);
    state.counters["claim_complete_jobs_per_s"] =
        static_cast<double>(done.load()) / seconds(drainEnd - enqueueEnd);
    orvane::bench::CountWriterLock(state, *store);
    (void)store->Close();
    store.reset();
    state.ResumeTiming();
  }
}
// UseRealTime matters because the claiming runs on worker threads, whose CPU time the main
// thread's clock would miss.
BENCHMARK(BM_EnqueueClaimComplete)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
