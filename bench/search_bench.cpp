// The library search over the shared benchmark catalogue (catalog_gen.h),
// on a copy so that the cached catalogue keeps no search tables or
// triggers: how long the whole index takes to build and how large it is,
// what one changed entity costs (in the change trigger and in a batch), and
// search latency in-process (median and p99 per kind of query: whole
// names, words of four or more letters, the three-letter prefix "sig",
// "Bench Artist 013", the commonest word of four or more letters, the
// short and punctuated queries "a", "ro", "ac/dc" and "é", and "zq/xj",
// which nothing holds).
//
// Runs only over a catalogue already in the cache (made by bench_catalog);
// ORVANE_BENCH_GENERATE=1 makes one first. ORVANE_BENCH_SCALE picks a
// smaller catalogue. Before the searches the index's segments are merged
// into one, as the background refresh does once indexing is done.
// ORVANE_SEARCH_BENCH_KEEP=<path> puts the indexed copy
// there and keeps it afterwards (for EXPLAIN QUERY PLAN with sqlite3); when
// that copy is there already it is searched as it is, after its pending
// changes are indexed, without the build and change figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "catalog_gen.h"
#include "graph/search/search_index.h"
#include "graph/store.h"
#include "server/routes/library_search.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int64_t fileBytes(const std::string& path) {
  std::error_code ec;
  int64_t n = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto size = fs::file_size(path + suffix, ec);
    if (!ec) n += static_cast<int64_t>(size);
  }
  return n;
}

bool exec(Store& store, std::string_view q) {
  auto res = store.DB().Exec(Context::Background(), q);
  if (!res)
    std::fprintf(stderr, "search_bench: %.*s: %s\n", static_cast<int>(q.size()), q.data(),
                 res.error().message().c_str());
  return static_cast<bool>(res);
}

// Indexes everything that waits in batches of n; the number indexed.
int64_t refreshAll(Store& store, int64_t n) {
  int64_t total = 0;
  for (;;) {
    auto done = store.search().RefreshBatch(Context::Background(), n);
    if (!done) {
      std::fprintf(stderr, "search_bench: refresh: %s\n", done.error().message().c_str());
      return total;
    }
    if (*done == 0) return total;
    total += *done;
  }
}

// Merges the index's segments step by step until one is left; prints the
// steps, their time and the longest step.
void mergeAll(Store& store) {
  int steps = 0;
  double total = 0, longest = 0;
  for (;;) {
    auto start = Clock::now();
    auto more = store.search().MergeStep(Context::Background(), orvane::graph::kSearchMergePages);
    const double ms = msSince(start);
    if (!more) {
      std::fprintf(stderr, "search_bench: merge: %s\n", more.error().message().c_str());
      return;
    }
    ++steps;
    total += ms;
    longest = std::max(longest, ms);
    if (!*more) break;
  }
  std::printf("segment merge: %d steps of %lld pages in %.0f ms, longest %.0f ms\n", steps,
              static_cast<long long>(orvane::graph::kSearchMergePages), total, longest);
}

// The query sets: whole canonical names and single words of four or more
// letters, drawn from the catalogue with a fixed seed.
struct Queries {
  std::vector<std::string> names;
  std::vector<std::string> words;
  std::vector<std::string> common;  // the commonest such word of all names
};

Queries drawQueries(Store& store) {
  Queries q;
  std::vector<std::string> all;
  (void)store.ReadDB().Query(
      Context::Background(),
      "SELECT canonical_name FROM entities WHERE type IN ('music.artist','music.album',"
      "'movies.movie','tv.show','music.track') ORDER BY id",
      {}, [&](const sql::Row& r) {
        all.push_back(r.Text(0));
        return Error();
      });
  std::unordered_map<std::string, int64_t> seen;
  std::string commonest;
  for (const std::string& name : all) {
    for (std::string_view w : orvane::base::Fields(name)) {
      bool letters = orvane::base::RuneCount(w) >= 4;
      orvane::base::ForEachRune(w, [&](char32_t cp, std::size_t, std::size_t) {
        if (!orvane::base::IsLetter(cp)) letters = false;
      });
      if (!letters) continue;
      const int64_t n = ++seen[orvane::base::ToLowerSimple(w)];
      if (commonest.empty() || n > seen[commonest]) commonest = orvane::base::ToLowerSimple(w);
    }
  }
  if (!commonest.empty()) {
    q.common.push_back(commonest);
    std::printf("commonest word: \"%s\" in %lld names\n", commonest.c_str(),
                static_cast<long long>(seen[commonest]));
  }
  std::mt19937_64 rng(28);
  std::shuffle(all.begin(), all.end(), rng);
  for (const std::string& name : all) {
    if (q.names.size() < 300) q.names.push_back(name);
    for (std::string_view w : orvane::base::Fields(name)) {
      bool letters = orvane::base::RuneCount(w) >= 4;
      orvane::base::ForEachRune(w, [&](char32_t cp, std::size_t, std::size_t) {
        if (!orvane::base::IsLetter(cp)) letters = false;
      });
      if (letters && q.words.size() < 300) q.words.emplace_back(w);
    }
    if (q.names.size() >= 300 && q.words.size() >= 300) break;
  }
  return q;
}

// Runs the queries round-robin; reports the median and p99 per search.
void BM_Search(benchmark::State& state, orvane::server::routes::LibrarySearch* search,
               const std::vector<std::string>* queries) {
  const Context ctx = Context::Background();
  std::vector<double> ms;
  std::size_t i = 0;
  int64_t groups = 0;
  for (auto _ : state) {
    const std::string& q = (*queries)[i++ % queries->size()];
    auto start = Clock::now();
    auto got = search->librarySearch(ctx, q, 20);
    ms.push_back(msSince(start));
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    groups += static_cast<int64_t>(got->size());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["groups_per_query"] = static_cast<double>(groups) / static_cast<double>(ms.size());
}

// The whole index built from nothing, then one changed entity: the trigger
// and the batch. False when the schema cannot be made.
bool measureIndex(Store& s, const std::string& copy) {
  const Context ctx = Context::Background();
  // --- the whole index ---
  (void)s.TruncateWAL(ctx);
  const int64_t before = fileBytes(copy);
  auto start = Clock::now();
  if (Error err = s.search().EnsureSchema(ctx)) {
    std::fprintf(stderr, "search_bench: schema: %s\n", err.message().c_str());
    return false;
  }
  const double schemaMs = msSince(start);
  start = Clock::now();
  const int64_t indexed = refreshAll(s, 5000);
  const double buildMs = msSince(start);
  (void)s.TruncateWAL(ctx);
  const int64_t after = fileBytes(copy);
  std::printf(
      "index build: %lld entities; schema, marks and name indexes %.0f ms; "
      "batches of 5000 %.0f ms (%.1f us per entity)\n",
      static_cast<long long>(indexed), schemaMs, buildMs,
      indexed > 0 ? buildMs * 1000.0 / static_cast<double>(indexed) : 0.0);
  std::printf("index size: %.1f MB (catalogue %.1f MB before, %.1f MB after)\n",
              static_cast<double>(after - before) / 1e6, static_cast<double>(before) / 1e6,
              static_cast<double>(after) / 1e6);

  // --- one changed entity: the trigger, then the batch ---
  constexpr int64_t kChanged = 20000;
  const std::string pick = "SELECT id FROM entities ORDER BY id LIMIT " + std::to_string(kChanged);
  const std::string change =
      "UPDATE entities SET sort_name = COALESCE(sort_name, '') || ' ' "
      "WHERE id IN (" +
      pick + ")";
  const std::string restore =
      "UPDATE entities SET sort_name = rtrim(sort_name, ' ') "
      "WHERE id IN (" +
      pick + ")";
  // The same updates without the triggers, inside a transaction that rolls
  // back, give the base the trigger adds to.
  double withoutMs = 0;
  {
    auto tx = s.DB().Begin(ctx, true);
    if (tx) {
      for (std::string_view t :
           {"orvane_entity_search_dirty_insert", "orvane_entity_search_dirty_update",
            "orvane_entity_search_dirty_delete"}) {
        (void)tx->Exec(ctx, "DROP TRIGGER " + std::string(t));
      }
      start = Clock::now();
      (void)tx->Exec(ctx, change);
      withoutMs = msSince(start);
      (void)tx->Rollback();
    }
  }
  start = Clock::now();
  if (!exec(s, change)) return false;
  const double withMs = msSince(start);
  start = Clock::now();
  const int64_t batched = refreshAll(s, 100);
  const double batchMs = msSince(start);
  std::printf(
      "changed entity: trigger %.2f us (update %.0f ms with, %.0f ms without, %lld rows); "
      "batch of 100 %.1f us per entity (%lld in %.0f ms)\n",
      (withMs - withoutMs) * 1000.0 / kChanged, withMs, withoutMs, static_cast<long long>(kChanged),
      batched > 0 ? batchMs * 1000.0 / batched : 0.0, static_cast<long long>(batched), batchMs);
  (void)exec(s, restore);
  (void)refreshAll(s, 5000);
  mergeAll(s);
  return true;
}

// The searches by kind of query.
void runSearches(Store& s) {
  orvane::server::routes::LibrarySearch search(
      orvane::server::routes::LibrarySearchServices{.store = &s});
  Queries q = drawQueries(s);
  static const std::vector<std::string> sig = {"sig"}, benchArtist = {"Bench Artist 013"};
  static const std::vector<std::string> a = {"a"}, ro = {"ro"}, acdc = {"ac/dc"}, e = {"é"},
                                        miss = {"zq/xj"};
  auto reg = [&](const char* name, const std::vector<std::string>* queries, int iterations) {
    benchmark::RegisterBenchmark(name, BM_Search, &search, queries)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations);
  };
  reg("BM_Search/names", &q.names, 600);
  reg("BM_Search/words4", &q.words, 600);
  reg("BM_Search/sig", &sig, 300);
  reg("BM_Search/bench_artist_013", &benchArtist, 300);
  if (!q.common.empty()) reg("BM_Search/common_word", &q.common, 30);
  reg("BM_Search/a", &a, 10);
  reg("BM_Search/ro", &ro, 10);
  reg("BM_Search/ac_dc", &acdc, 50);
  reg("BM_Search/e_acute", &e, 10);
  reg("BM_Search/miss", &miss, 50);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  search.stop();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto chosen = orvane::bench::ChooseBenchCatalog("search_bench");
  if (!chosen) {
    std::fprintf(stderr, "search_bench: %s\n", chosen.error().message().c_str());
    return 1;
  }
  if (chosen->path.empty()) return 0;
  const std::string& catalogue = chosen->path;
  const char* keep = std::getenv("ORVANE_SEARCH_BENCH_KEEP");
  const bool keepCopy = keep != nullptr && *keep != '\0';
  const std::string copy = keepCopy ? std::string(keep) : catalogue + ".search-bench";
  std::error_code ec;
  const bool reuse = keepCopy && fs::exists(copy, ec);
  if (!reuse) {
    if (auto copied = orvane::bench::CopyCachedCatalog(catalogue, copy); !copied) {
      std::fprintf(stderr, "search_bench: %s\n", copied.error().message().c_str());
      return 1;
    }
  }
  auto opened = Store::Open(copy);
  if (!opened) {
    std::fprintf(stderr, "search_bench: open %s: %s\n", copy.c_str(),
                 opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Store> store = std::move(*opened);
  Store& s = *store;
  const Context ctx = Context::Background();

  if (reuse) {
    if (Error err = s.search().EnsureSchema(ctx)) {
      std::fprintf(stderr, "search_bench: schema: %s\n", err.message().c_str());
      return 1;
    }
    std::printf("reused %s: %lld entities indexed\n", copy.c_str(),
                static_cast<long long>(refreshAll(s, 5000)));
    mergeAll(s);
  } else if (!measureIndex(s, copy)) {
    return 1;
  }
  runSearches(s);
  orvane::bench::PrintWriterLock(*store);
  (void)store->Close();
  if (!keepCopy) orvane::bench::RemoveDatabaseFiles(copy);
  return 0;
}
