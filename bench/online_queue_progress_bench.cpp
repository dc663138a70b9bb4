// The online enrichment queue's progress read on a queue of 40,000 jobs
// spread over the stages and statuses: 8 readers read the progress (as the
// import queue's progress publications and the queue route do) while one
// writer claims jobs and completes them in batches, one transaction per
// batch. Reports the read's p50/p99 (goal: p99 <= 5 ms), beside the same
// figures for the whole-queue grouping by stage the read replaced, and the
// claim's p50/p99 when the modes of most pending jobs are held back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/store.h"
#include "scan_load.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 40'000;
constexpr int kReaders = 8;
constexpr int kReadsPerReader = 400;
constexpr int kBatch = 50;

struct Catalogue {
  fs::path dir;
  std::unique_ptr<Store> store;
  ~Catalogue() {
    if (store) (void)store->Close();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void must(const orvane::base::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

// kJobs entities, two in three of mode music, each with an online job: the
// stages in turn, about three in four pending, the rest completed or failed,
// and eight running, as eight workers leave them. The music jobs (albums
// and artists in the browse index) come first in claim order.
std::unique_ptr<Catalogue> seed() {
  auto cat = std::make_unique<Catalogue>();
  cat->dir = fs::temp_directory_path() / ("orvane-onlineq-bench-" + orvane::base::NewID());
  fs::create_directories(cat->dir);
  auto opened = Store::Open((cat->dir / "library.db").string());
  if (!opened) must(opened.error());
  cat->store = std::move(*opened);
  const Context ctx = Context::Background();
  const std::string stamp = orvane::base::FormatNineTime(orvane::graph::now());
  auto tx = cat->store->DB().Begin(ctx);
  if (!tx) must(tx.error());
  auto res = tx->Exec(
      ctx,
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
      "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) "
      "SELECT 'bench-' || i, CASE i % 3 WHEN 0 THEN 'movies.movie' WHEN 1 THEN 'music.artist' "
      "ELSE 'music.album' END, 'Entity ' || i, CASE i % 3 WHEN 0 THEN 'movies' ELSE 'music' END, "
      "?2, ?2 FROM k",
      {int64_t{kJobs}, stamp});
  if (!res) must(res.error());
  res = tx->Exec(
      ctx,
      "INSERT INTO online_enrich_queue(id, entity_id, payload_json, stage_key, stage_label, "
      "priority, status, attempts, created_at, updated_at, locked_at) "
      "SELECT 'job-' || rowid, id, '{\"version\":2}', "
      "CASE rowid % 6 WHEN 0 THEN 'fallback_identity' WHEN 1 THEN 'artwork_bios' "
      "WHEN 2 THEN 'artwork' WHEN 3 THEN 'bios' WHEN 4 THEN 'extras' ELSE 'online_metadata' END, "
      "CASE rowid % 6 WHEN 0 THEN 'Online fallback identity' WHEN 1 THEN 'Artwork and bios' "
      "WHEN 2 THEN 'Artwork' WHEN 3 THEN 'Bios and reviews' WHEN 4 THEN 'Online extras' "
      "ELSE 'Online metadata' END, CASE WHEN rowid % 3 = 0 THEN 300 ELSE 1300 END, "
      "CASE WHEN rowid <= 8 THEN 'running' WHEN rowid % 5 = 0 THEN 'completed' "
      "WHEN rowid % 17 = 1 THEN 'failed' ELSE 'pending' END, 1, ?1, ?1, "
      "CASE WHEN rowid <= 8 THEN ?1 END FROM entities WHERE id LIKE 'bench-%'",
      {stamp});
  if (!res) must(res.error());
  must(tx->Commit());
  return cat;
}

// The progress by stage as a grouping of the whole queue table gives it.
orvane::base::Error groupedProgress(Store& store, const Context& ctx) {
  int64_t rows = 0;
  return store.readDB().Query(
      ctx,
      "SELECT stage_key, stage_label, status, COUNT(*) FROM online_enrich_queue "
      "GROUP BY stage_key, stage_label, status ORDER BY CASE stage_key "
      "WHEN 'fallback_identity' THEN 0 WHEN 'artwork_bios' THEN 1 WHEN 'artwork' THEN 2 "
      "WHEN 'bios' THEN 3 WHEN 'track_identity' THEN 4 WHEN 'track_extras' THEN 4 "
      "WHEN 'extras' THEN 5 ELSE 6 END, stage_label, stage_key, status",
      {}, [&](const sql::Row&) {
        ++rows;
        return orvane::base::Error();
      });
}

// One batch of the writer: kBatch claims, then their completions in one
// transaction under the writer lock. False when the queue ran dry.
bool completeBatch(Store& store, const Context& ctx, const std::vector<std::string>& excluded) {
  std::vector<std::string> ids;
  for (int i = 0; i < kBatch; ++i) {
    auto job = store.enrichQueues().ClaimOnlineEnrichJobExcludingModes(ctx, excluded);
    if (!job) must(job.error());
    if (!job->has_value()) break;
    ids.push_back((*job)->id);
  }
  if (ids.empty()) return false;
  orvane::graph::WriterHold hold = store.HoldWriter();
  auto tx = store.DB().Begin(ctx);
  if (!tx) must(tx.error());
  for (const std::string& id : ids) {
    must(store.enrichQueues().completeOnlineEnrichJobTx(ctx, *tx, id));
  }
  must(tx->Commit());
  return true;
}

// Runs kReaders readers of read, each kReadsPerReader times with a short
// pause between, while the writer completes batches; reports p50 and p99
// of those reads, and the first read of each reader apart.
void readUnderWrites(benchmark::State& state, const char* name, Store& store,
                     const std::function<orvane::base::Error(const Context&)>& read) {
  const Context ctx = Context::Background();
  std::atomic<bool> done{false};
  std::atomic<int64_t> batches{0};
  std::thread writer([&] {
    while (!done.load()) {
      if (!completeBatch(store, ctx, {})) break;
      batches.fetch_add(1);
    }
  });
  std::vector<std::vector<double>> samples(kReaders);
  std::vector<double> first(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // The first read of a reader opens its pooled connection; it is
      // reported apart, as a server's connections stay open.
      const auto opened = Clock::now();
      must(read(ctx));
      first[r] = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
      for (int i = 0; i < kReadsPerReader; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = Clock::now();
        must(read(ctx));
        samples[r].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : readers) t.join();
  done.store(true);
  writer.join();
  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  const double p50 = orvane::bench::Percentile(all, 0.5);
  const double p99 = orvane::bench::Percentile(all, 0.99);
  state.counters["read_p50_ms"] = p50;
  state.counters["read_p99_ms"] = p99;
  state.counters["batches_completed"] = static_cast<double>(batches.load());
  std::fprintf(stderr,
               "%s: %zu reads, p50 %.3f ms, p99 %.3f ms, max %.3f ms (first read of a reader "
               "at most %.3f ms); %lld batches of %d completed meanwhile\n",
               name, all.size(), p50, p99, orvane::bench::Percentile(all, 1.0),
               orvane::bench::Percentile(first, 1.0), static_cast<long long>(batches.load()),
               kBatch);
}

void BM_OnlineQueueProgress(benchmark::State& state) {
  std::unique_ptr<Catalogue> cat = seed();
  Store& store = *cat->store;
  for (auto _ : state) {
    readUnderWrites(state, "progress from the counts", store, [&](const Context& ctx) {
      auto p = store.enrichQueues().OnlineEnrichQueueProgress(ctx);
      return p ? orvane::base::Error() : p.error();
    });
  }
}
BENCHMARK(BM_OnlineQueueProgress)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same load on the whole-queue grouping, for comparison.
void BM_OnlineQueueGroupedByStage(benchmark::State& state) {
  std::unique_ptr<Catalogue> cat = seed();
  Store& store = *cat->store;
  for (auto _ : state) {
    readUnderWrites(state, "whole-queue grouping", store,
                    [&](const Context& ctx) { return groupedProgress(store, ctx); });
  }
}
BENCHMARK(BM_OnlineQueueGroupedByStage)->Unit(benchmark::kMillisecond)->Iterations(1);

// The claim while a scan of mode music holds back two in three pending
// jobs: each claim walks the claim index past all the held-back jobs of a
// higher priority, the worst case of the claim order.
void BM_OnlineClaimMusicHeldBack(benchmark::State& state) {
  std::unique_ptr<Catalogue> cat = seed();
  Store& store = *cat->store;
  const Context ctx = Context::Background();
  const std::vector<std::string> excluded{"music"};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto job = store.enrichQueues().ClaimOnlineEnrichJobExcludingModes(ctx, excluded);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!job) must(job.error());
    if (!job->has_value()) {
      state.SkipWithError("claim found nothing");
      break;
    }
    state.PauseTiming();
    must(store.enrichQueues().CompleteOnlineEnrichJob(ctx, (*job)->id));
    state.ResumeTiming();
  }
  state.counters["claim_p50_ms"] = orvane::bench::Percentile(samples, 0.5);
  state.counters["claim_p99_ms"] = orvane::bench::Percentile(samples, 0.99);
  std::fprintf(stderr, "claim, music held back: %zu claims, p50 %.3f ms, p99 %.3f ms\n",
               samples.size(), orvane::bench::Percentile(samples, 0.5),
               orvane::bench::Percentile(samples, 0.99));
}
BENCHMARK(BM_OnlineClaimMusicHeldBack)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
