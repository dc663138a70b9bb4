// Claims from a large enrichment queue: 200,000 pending jobs over a
// catalogue with 1,000,000 play events and a sprinkling of favourites. A
// claim takes the first pending job in type, favourite and play order under
// the writer lock, so this measures how long the lock is held per claim.
// Reports claims per second; prints the claim's query plan once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/browse/browse_index.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::graph::BrowseIndex;
using orvane::graph::Store;

constexpr int kJobs = 200'000;
constexpr int kPlayEvents = 1'000'000;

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

// Entities of mixed types (mostly albums and artists, as after a music
// scan), each with a pending job; plays concentrated on a tenth of them.
std::unique_ptr<Catalogue> seed() {
  auto cat = std::make_unique<Catalogue>();
  cat->dir = fs::temp_directory_path() / ("orvane-enrichq-bench-" + orvane::base::NewID());
  fs::create_directories(cat->dir);
  auto opened = Store::Open((cat->dir / "library.db").string());
  if (!opened) must(opened.error());
  cat->store = std::move(*opened);
  const Context ctx = Context::Background();
  const std::string stamp = orvane::base::FormatNineTime(orvane::graph::now());
  auto tx = cat->store->DB().Begin(ctx);
  if (!tx) must(tx.error());
  static constexpr const char* kTypes[] = {"music.album", "music.album",  "music.artist",
                                           "music.track", "movies.movie", "tv.episode"};
  std::vector<std::string> ids;
  ids.reserve(kJobs);
  must(tx->Exec(ctx,
                "INSERT OR IGNORE INTO profiles(id, name, created_at) VALUES "
                "('default', 'Default', ?)",
                {stamp})
           .error());
  must(BrowseIndex::dropHydrateIndexTriggersTx(ctx, *tx));
  for (int i = 0; i < kJobs; ++i) {
    ids.push_back(orvane::graph::newID());
    const std::string attrs = "{\"popularity\":" + std::to_string(i % 97) + "}";
    auto res =
        tx->Exec(ctx,
                 "INSERT INTO entities(id, type, canonical_name, attrs, created_at, "
                 "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                 {ids.back(), kTypes[i % 6], "Entity " + std::to_string(i), attrs, stamp, stamp});
    if (!res) must(res.error());
    if (i % 500 == 0) {
      res = tx->Exec(ctx,
                     "INSERT INTO favorites(entity_id, profile_id, created_at) "
                     "VALUES (?, 'default', ?)",
                     {ids.back(), stamp});
      if (!res) must(res.error());
    }
  }
  // One statement for all plays, spread over every tenth entity; the
  // browse triggers are paused meanwhile since plays do not change it.
  auto picked = tx->Exec(ctx,
                         "CREATE TEMP TABLE pick AS SELECT (ROW_NUMBER() OVER (ORDER BY rowid)) "
                         "- 1 AS k, id FROM entities WHERE rowid % 10 = 0");
  if (!picked) must(picked.error());
  picked = tx->Exec(ctx, "CREATE UNIQUE INDEX temp.pick_k ON pick(k)");
  if (!picked) must(picked.error());
  auto plays =
      tx->Exec(ctx,
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
               "INSERT INTO play_events(id, entity_id, profile_id, event_type, created_at) "
               "SELECT lower(hex(randomblob(16))), pick.id, 'default', "
               "CASE n.i % 5 WHEN 0 THEN 'play' WHEN 1 THEN 'start' WHEN 2 THEN 'complete' "
               "WHEN 3 THEN 'pause' ELSE 'repeat' END, ?2 "
               "FROM n JOIN pick ON pick.k = (n.i * 7919) % ?3",
               {int64_t{kPlayEvents}, stamp, int64_t{kJobs / 10}});
  if (plays) plays = tx->Exec(ctx, "DROP TABLE temp.pick");
  if (!plays) must(plays.error());
  must(BrowseIndex::restoreHydrateIndexTriggersTx(ctx, *tx));
  must(tx->Commit());
  must(cat->store->enrichQueues().EnqueueEnrichJobs(ctx, ids, false));
  return cat;
}

void printPlan(Store& store) {
  const Context ctx = Context::Background();
  std::fprintf(stderr, "claim query plan:\n");
  // The claim's select, as the store issues it without excluded modes.
  (void)store.DB().Query(
      ctx,
      "EXPLAIN QUERY PLAN SELECT q.id FROM enrich_queue q JOIN entities e ON e.id = q.entity_id "
      "WHERE q.status = 'pending' AND (q.respect_window = 0 OR ?1 = 1) ORDER BY "
      "q.claim_type_rank, q.claim_favorite_rank, q.claim_popularity DESC, q.updated_at, "
      "q.created_at LIMIT 1",
      {int64_t{1}}, [](const sql::Row& r) {
        std::fprintf(stderr, "  %s\n", r.Text(3).c_str());
        return orvane::base::Error();
      });
}

void BM_EnrichClaim(benchmark::State& state) {
  static std::unique_ptr<Catalogue> cat = seed();
  static bool planned = false;
  if (!planned) {
    printPlan(*cat->store);
    planned = true;
  }
  const Context ctx = Context::Background();
  int64_t claims = 0;
  for (auto _ : state) {
    auto job = cat->store->enrichQueues().ClaimEnrichJobForWindowExcludingModes(ctx, true, {});
    if (!job || !job->has_value()) {
      state.SkipWithError("claim found nothing");
      break;
    }
    ++claims;
    state.PauseTiming();
    must(cat->store->enrichQueues().CompleteEnrichJob(ctx, (*job)->id));
    state.ResumeTiming();
  }
  state.counters["claims_per_s"] =
      benchmark::Counter(static_cast<double>(claims), benchmark::Counter::kIsRate);
  orvane::bench::CountWriterLock(state, *cat->store);
}
BENCHMARK(BM_EnrichClaim)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
