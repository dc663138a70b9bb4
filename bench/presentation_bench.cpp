// Presentation projections and their replay on a catalogue file:
// - the replay read, pages of 250 over 100,000 stored provider results
//   (25,000 films with four providers each, 2 KiB payload bodies), walked
//   with the keyset cursor (time per page);
// - projections of 10,000 films in calls of 100 (five candidates and two
//   artwork keys each): time per call, and how long a writer that arrives
//   meanwhile waits for the writer lock (the lock hold it sees).
//
// The catalogues are made afresh in a temporary folder at each run with
// set-based inserts through the store's writer pool (triggers live), which
// takes some seconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/reports/reports.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::PresentationSourceProjection;
using orvane::graph::Store;

[[noreturn]] void fail(const char* what, const Error& err) {
  std::fprintf(stderr, "presentation bench: %s: %s\n", what, err.message().c_str());
  std::exit(1);
}

struct Catalogue {
  fs::path dir;
  std::unique_ptr<Store> store;
  ~Catalogue() {
    if (store) (void)store->Close();
    fs::remove_all(dir);
  }
};

std::unique_ptr<Catalogue> open(const char* name) {
  auto c = std::make_unique<Catalogue>();
  c->dir = fs::temp_directory_path() /
           (std::string("orvane-bench-") + name + "-" + orvane::base::NewID());
  fs::create_directories(c->dir);
  auto s = Store::Open((c->dir / "library.db").string());
  if (!s) fail("open", s.error());
  c->store = std::move(*s);
  return c;
}

void exec(Store& s, std::string_view q, const sql::Args& args = {}) {
  auto r = s.DB().Exec(Context::Background(), q, args);
  if (!r) fail("seed", r.error());
}

// n films "f<i>" with a poster each.
void seedFilms(Store& s, int64_t n) {
  exec(s,
       "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
       "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<?-1) "
       "SELECT printf('f%07d',i),'movies.movie','Film '||i,'film '||i,'movies',"
       "json_object('scanYear',1980+i%40),'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z' FROM k",
       {n});
  exec(s,
       "INSERT INTO artwork(id,entity_id,kind,uri,source,source_uri) "
       "SELECT 'a'||id,id,'poster','https://img.example/'||id||'.jpg','tmdb',"
       "'https://img.example/'||id||'.jpg' FROM entities");
}

// --- replay ---

constexpr int64_t kReplayFilms = 25'000;
constexpr const char* kProviders[] = {"fanart", "omdb", "tmdb", "wikipedia"};

Store& replayCatalogue() {
  static std::unique_ptr<Catalogue> c = [] {
    auto cat = open("replay");
    Store& s = *cat->store;
    seedFilms(s, kReplayFilms);
    for (const char* p : kProviders) {
      exec(s,
           "INSERT INTO raw_payloads(id,source,request_key,method,fetched_at,body_zstd,"
           "parser_version) SELECT 'p-'||?1||'-'||id,?1,id,'ENRICH',"
           "'2024-01-01T00:00:00.000000000Z',randomblob(2048),'2' FROM entities",
           {p});
      exec(s,
           "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,"
           "status,result_payload_id,attempted_at,attempts) SELECT id,?1,'h','1','ok',"
           "'p-'||?1||'-'||id,'2024-01-01T00:00:00.000000000Z',1 FROM entities",
           {p});
    }
    return cat;
  }();
  return *c->store;
}

void BM_ReplayPage250(benchmark::State& state) {
  Store& s = replayCatalogue();
  Context ctx = Context::Background();
  std::string entity, provider;
  int64_t rows = 0;
  for (auto _ : state) {
    auto page = s.evidence().ProviderPresentationReplayPage(ctx, entity, provider, 250);
    if (!page) fail("replay", page.error());
    if (page->empty()) {  // the end: start over
      entity.clear();
      provider.clear();
      continue;
    }
    rows += static_cast<int64_t>(page->size());
    entity = page->back().state.entityId;
    provider = page->back().state.provider;
    benchmark::DoNotOptimize(page->data());
  }
  state.SetItemsProcessed(rows);
  state.counters["rows/page"] =
      benchmark::Counter(static_cast<double>(rows) / static_cast<double>(state.iterations()));
  orvane::bench::CountWriterLock(state, s);
}
BENCHMARK(BM_ReplayPage250)->Unit(benchmark::kMillisecond)->Iterations(400);

// --- projections ---

constexpr int64_t kProjectedFilms = 10'000;
constexpr int64_t kCallSize = 100;

orvane::base::JsonValue parse(std::string_view text) {
  auto v = orvane::base::ParseJson(text);
  if (!v) fail("json", v.error());
  return *v;
}

std::vector<PresentationSourceProjection> call(int64_t first, int round) {
  std::vector<PresentationSourceProjection> out;
  for (int64_t i = first; i < first + kCallSize; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "f%07lld", static_cast<long long>(i % kProjectedFilms));
    const std::string img = std::string("https://img.example/") + id + ".jpg";
    out.push_back({.entityId = id,
                   .source = "tmdb",
                   .revision = "tmdb-3",
                   .priority = 50,
                   .current = true,
                   .candidates = {{"description",
                                   parse("\"A film about round " + std::to_string(round) + "\"")},
                                  {"attrs:year", parse(std::to_string(1980 + i % 40))},
                                  {"attrs:genres", parse(R"(["Drama","Crime"])")},
                                  {"attrs:runtime", parse("128")},
                                  {"attrs:tagline", parse("\"Tagline\"")}},
                   .artwork = {{"poster", img}, {"backdrop", img + "?b"}}});
  }
  return out;
}

void BM_Projection100(benchmark::State& state) {
  auto cat = open("projection");
  Store& s = *cat->store;
  seedFilms(s, kProjectedFilms);
  Context ctx = Context::Background();

  // A writer that wants the lock again and again while the calls run; its
  // longest wait is the longest hold it met.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> maxWaitNs{0};
  std::atomic<int64_t> totalWaitNs{0};
  std::atomic<int64_t> waits{0};
  std::thread probe([&] {
    while (!stop.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      { auto hold = s.HoldWriter(); }
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count();
      int64_t prev = maxWaitNs.load();
      while (ns > prev && !maxWaitNs.compare_exchange_weak(prev, ns)) {
      }
      totalWaitNs += ns;
      ++waits;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  int64_t next = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto projections = call(next, round);
    state.ResumeTiming();
    auto n = s.evidence().ReplaceEntityPresentationSources(ctx, projections);
    if (!n) fail("project", n.error());
    next += kCallSize;
    if (next % kProjectedFilms == 0) ++round;
  }
  stop = true;
  probe.join();
  state.counters["entities/call"] = kCallSize;
  state.counters["probe_wait_max_ms"] = static_cast<double>(maxWaitNs.load()) / 1e6;
  state.counters["probe_wait_avg_ms"] =
      waits.load() ? static_cast<double>(totalWaitNs.load()) / 1e6 / waits.load() : 0;
  orvane::bench::CountWriterLock(state, s);
}
// 100 calls cover all 10,000 films once.
BENCHMARK(BM_Projection100)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
