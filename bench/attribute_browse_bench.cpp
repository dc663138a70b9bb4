// The attribute browse over the shared benchmark catalogue (catalog_gen.h):
// GET /api/browse/genre/<the big genre> through its handler, as the owner
// (members ordered by connection count, which is read for every member) and
// as a member who sees every library through a grant (no counts; the
// library filter over the members in order until the page is full). The
// big genre holds 30,000 albums and their tracks; the answer is the first
// 500, read from the member index. Goal: 200 ms or less (counter
// median_ms, over five requests; min_ms the fastest). BM_BrowseParts
// times the owner's reads on their own (members, their records, their
// content decoration). Prints the process's peak resident memory.
//
// Like snapshot_bench, it runs only over a catalogue already in the cache
// (made by bench_catalog) and otherwise says it skipped;
// ORVANE_BENCH_GENERATE=1 makes it generate one first and
// ORVANE_BENCH_SCALE picks a smaller catalogue (default 1, the full size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.h"
#include "base/context.h"
#include "base/json.h"
#include "catalog_gen.h"
#include "graph/browse/browse_index.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/access/access_policy.h"
#include "server/http/session_context.h"
#include "server/routes/content_flags.h"
#include "server/routes/routes_browse.h"
#include "server/testing/recorder.h"
#include "writer_lock_report.h"

namespace {

using orvane::base::Context;
using orvane::graph::Store;
namespace server = orvane::server;

double peakRSSMB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

struct BrowseCase {
  server::routes::BrowseRoutes* routes;
  std::string genre;
  std::string userId;  // empty: the local console
};

void BM_GenreBrowse(benchmark::State& state, BrowseCase c) {
  size_t bytes = 0;
  size_t items = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = server::testing::MakeRequest("GET", "/api/browse/genre/x");
    r.pathValues = {{"kind", "genre"}, {"name", c.genre}};
    if (c.userId.empty()) {
      r.ctx = server::http::WithConsole(r.ctx);
    } else {
      r.ctx = server::http::WithSession(
          r.ctx, orvane::auth::Session{
                     .id = "account-bench", .userId = c.userId, .accountId = "acct-bench"});
    }
    server::testing::ResponseRecorder w;
    c.routes->browseEntity(w, r);
    if (w.code() != 200) {
      state.SkipWithError(w.body().c_str());
      return;
    }
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    bytes = w.body().size();
    if (state.iterations() == 0 || items == 0) {
      auto v = orvane::base::ParseJson(w.body());
      if (v) items = v->at("items").as_array().size();
    }
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["min_ms"] = times.front();
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
  state.counters["peak_rss_MB"] = peakRSSMB();
}

// The parts of the owner's browse: the first 500 members by connection
// count from the member index, their records, and the content decoration
// of that page (content counts, play counts, audio features).
void BM_BrowseParts(benchmark::State& state, Store* store, std::string genreId) {
  const Context ctx = Context::Background();
  double membersMs = 0, entitiesMs = 0, contentMs = 0, playsMs = 0, featuresMs = 0;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto found = store->browse().MostConnectedAttributeMembers(ctx, genreId, "music.genre", 500);
    const auto t1 = Clock::now();
    if (!found) {
      state.SkipWithError(found.error().message().c_str());
      return;
    }
    std::vector<std::string> ids;
    for (const auto& m : *found) ids.push_back(m.id);
    ids.resize(std::min<size_t>(ids.size(), 500));
    auto page = store->reads().EntitiesByIDs(ctx, ids);
    const auto t2 = Clock::now();
    (void)store->browse().LibraryTrackCounts(ctx, ids);
    const auto t3 = Clock::now();
    (void)store->browse().EntityPlayCounts(ctx, ids);
    const auto t4 = Clock::now();
    (void)store->reads().AudioFeatureAttrs(ctx, ids);
    const auto t5 = Clock::now();
    membersMs += ms(t0, t1);
    entitiesMs += ms(t1, t2);
    contentMs += ms(t2, t3);
    playsMs += ms(t3, t4);
    featuresMs += ms(t4, t5);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["members_ms"] = membersMs / n;
  state.counters["entities_ms"] = entitiesMs / n;
  state.counters["content_ms"] = contentMs / n;
  state.counters["plays_ms"] = playsMs / n;
  state.counters["features_ms"] = featuresMs / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto chosen = orvane::bench::ChooseBenchCatalog("attribute_browse_bench");
  if (!chosen) {
    std::fprintf(stderr, "attribute_browse_bench: %s\n", chosen.error().message().c_str());
    return 1;
  }
  if (chosen->path.empty()) return 0;
  const orvane::bench::CatalogGenOptions& options = chosen->options;
  const std::string& catalogue = chosen->path;
  // The member and its grants are written, so the run works on a copy.
  const std::string copy = catalogue + ".browse-bench.db";
  if (auto copied = orvane::bench::CopyCachedCatalog(catalogue, copy); !copied) {
    std::fprintf(stderr, "attribute_browse_bench: %s\n", copied.error().message().c_str());
    return 1;
  }
  auto opened = Store::Open(copy);
  if (!opened) {
    std::fprintf(stderr, "attribute_browse_bench: open %s: %s\n", copy.c_str(),
                 opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Store> store = std::move(*opened);
  const Context ctx = Context::Background();

  const auto landmarks = orvane::bench::BenchCatalogLandmarks(options);
  auto genre = store->reads().Entity(ctx, landmarks.bigGenreId);
  if (!genre || !*genre) {
    std::fprintf(stderr, "attribute_browse_bench: no big genre\n");
    return 1;
  }
  // A member granted every library.
  orvane::core::User member{.id = "bench-member", .displayName = "member", .role = "member"};
  if (auto made = store->household().CreateUser(ctx, member); !made) {
    std::fprintf(stderr, "attribute_browse_bench: %s\n", made.error().message().c_str());
    return 1;
  }
  std::vector<orvane::core::LibraryGrant> grants;
  auto libraries = store->libraries().ListLibraries(ctx);
  if (!libraries) {
    std::fprintf(stderr, "attribute_browse_bench: %s\n", libraries.error().message().c_str());
    return 1;
  }
  for (const auto& lib : *libraries) {
    grants.push_back(orvane::core::LibraryGrant{.libraryId = lib.id, .canView = true});
  }
  if (auto set = store->household().ReplaceLibraryGrants(ctx, member.id, grants); !set) {
    std::fprintf(stderr, "attribute_browse_bench: %s\n", set.error().message().c_str());
    return 1;
  }

  const std::function<void()> noHook = [] {};
  server::access::AccessControl access(store.get(), noHook);
  server::routes::BrowseRoutes routes({.store = store.get(), .access = &access});
  std::printf("catalogue: %s\ngenre: %s\npeak RSS after open: %.1f MB\n", catalogue.c_str(),
              (*genre)->canonicalName.c_str(), peakRSSMB());

  benchmark::RegisterBenchmark("BM_GenreBrowse/owner", BM_GenreBrowse,
                               BrowseCase{&routes, (*genre)->canonicalName, ""})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  benchmark::RegisterBenchmark("BM_GenreBrowse/member", BM_GenreBrowse,
                               BrowseCase{&routes, (*genre)->canonicalName, member.id})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  benchmark::RegisterBenchmark("BM_BrowseParts", BM_BrowseParts, store.get(), landmarks.bigGenreId)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("peak RSS: %.1f MB\n", peakRSSMB());
  orvane::bench::PrintWriterLock(*store);
  (void)store->Close();
  store.reset();
  orvane::bench::RemoveDatabaseFiles(copy);
  return 0;
}
