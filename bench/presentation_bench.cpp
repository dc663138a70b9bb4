// Presentation projections and their replay on a catalogue file:
// - the replay read, pages of 250 over 100,000 stored provider results
//   (25,000 films with four providers each, 2 KiB payload bodies), walked
//   with the keyset cursor (time per page);
// - projections of 10,000 films in calls of 100 (five candidates and two
//   artwork keys each): time per call, and how long a writer that arrives
//   meanwhile waits for the writer lock (the lock hold it sees);
// - the start-up presentation rebuild on a copy of the shared benchmark
//   catalogue (catalog_gen.h; skipped when it is not cached, which
//   build/bench/bench_catalog makes): 100,000 cached "ok" rows of
//   registered providers (20,000 films from TMDb and Wikipedia, 25,000
//   albums from MusicBrainz and Wikipedia, 8,000 artists from MusicBrainz,
//   2,000 seasons from TMDb with a batch of ten episodes; scaled with
//   ORVANE_BENCH_SCALE) and legacy values to prune, written through the
//   apply writer as the Server has it. Three repetitions, each on a fresh
//   copy (BM_RebuildFromCache, median aggregates): rows/s (goal >= 1,000;
//   beside it the pages' rate alone, up to the last unit), writer-lock
//   takes per page, hold p99 (goal <= 50 ms) and max, the
//   units' own times (queued to committed), the prune's own time on that
//   catalogue, and the entity detail read's p99 while the rebuild runs
//   against idle right after it (goal <= 1.5x).
//
// The first two catalogues are made afresh in a temporary folder at each
// run with set-based inserts through the store's writer pool (triggers
// live), which takes some seconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "genres/genres.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/reports/reports.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/presentation_rebuild.h"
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

// --- the rebuild from the cache on the benchmark catalogue ---

namespace rebuild {

namespace enrich = orvane::enrich;
namespace server = orvane::server;
using Clock = std::chrono::steady_clock;

constexpr auto kReadPace = std::chrono::milliseconds(10);
constexpr int kIdleReads = 300;

// A provider of the rebuild's registry: only its identifier and modes count.
class Provider final : public enrich::Provider {
 public:
  Provider(std::string id, std::vector<std::string> modes)
      : id_(std::move(id)), modes_(std::move(modes)) {}
  orvane::base::Result<enrich::Outcome> Enrich(const Context&,
                                               const enrich::Input&) const override {
    return enrich::NotFound();
  }
  bool ForMode(std::string_view mode) const override {
    return std::find(modes_.begin(), modes_.end(), mode) != modes_.end();
  }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
  std::vector<std::string> modes_;
};

std::shared_ptr<const enrich::Registry> registry() {
  auto reg = std::make_shared<enrich::Registry>();
  reg->Register(std::make_shared<Provider>("tmdb", std::vector<std::string>{"movies", "tv"}));
  reg->Register(std::make_shared<Provider>("musicbrainz", std::vector<std::string>{"music"}));
  reg->Register(
      std::make_shared<Provider>("wikipedia", std::vector<std::string>{"music", "movies", "tv"}));
  return reg;
}

std::string body(const enrich::Result& r) { return orvane::base::ToJSON(r); }

const std::string kText(320, 'x');

// The stored results, "@ID@" standing for the entity's identifier.
std::string filmTMDb() {
  return body({.overview = "A film @ID@. " + kText,
               .genres = {"Drama", "Crime"},
               .studios = {"Studio One"},
               .people = {{.name = "Ann Actor", .role = "Actor", .character = "Lead"},
                          {.name = "Bo Actor", .role = "Actor", .character = "Second"},
                          {.name = "Cy Director", .role = "Director"}},
               .externalLinks = {{.url = "https://www.themoviedb.org/movie/@ID@"}},
               .rating = 7.4,
               .artworkPaths = {{.kind = "poster", .path = "https://img.example.com/@ID@/p.jpg"},
                                {.kind = "backdrop", .path = "https://img.example.com/@ID@/b.jpg"}},
               .attrs = {{"tagline", "Tagline of @ID@"}, {"runtime", 121}}});
}
std::string albumMusicBrainz() {
  return body({.overview = "An album @ID@. " + kText,
               .genres = {"Rock"},
               .labels = {"Label"},
               .artworkPaths = {{.kind = "cover", .path = "https://img.example.com/@ID@/c.jpg"}},
               .attrs = {{"primaryType", "Album"}, {"releaseDate", "1999-01-01"}}});
}
std::string artistMusicBrainz() {
  return body({.overview = "An artist @ID@. " + kText,
               .aliases = {"Alias"},
               .attrs = {{"country", "SE"}, {"born", "1970"}}});
}
std::string wikipedia() {
  return body({.overview = "From the encyclopedia about @ID@. " + kText,
               .externalLinks = {{.url = "https://en.wikipedia.org/wiki/@ID@"}},
               .attrs = {{"wikipediaTitle", "@ID@"}}});
}
std::string seasonTMDb() {
  enrich::Result r{.overview = "A season @ID@. " + kText,
                   .attrs = {{"tvEpisodeBatchChecked", true}}};
  for (int64_t e = 1; e <= 10; ++e) {
    r.tvEpisodes.push_back({.season = 1,
                            .episode = e,
                            .title = "Episode " + std::to_string(e),
                            .overview = "Episode " + std::to_string(e) + " of @ID@.",
                            .airDate = "2001-01-01",
                            .runtime = 44});
  }
  return body(r);
}

struct Seed {
  const char* type;
  const char* provider;
  int64_t count;  // at the full size
  std::string body;
};

// Stores count cached rows of provider for the first entities of type.
int64_t seedRows(Store& s, const Seed& seed, double scale) {
  const int64_t n = std::max<int64_t>(1, std::llround(static_cast<double>(seed.count) * scale));
  exec(s,
       "INSERT INTO raw_payloads(id,source,request_key,method,fetched_at,body_zstd,"
       "parser_version) SELECT 'rb-'||?2||'-'||id,?2,'rb-'||?2||'-'||id,'ENRICH',"
       "'2024-01-01T00:00:00.000000000Z',CAST(replace(?3,'@ID@',id) AS BLOB),"
       "'r2.provider-result.v1' FROM entities WHERE type=?1 ORDER BY id LIMIT ?4",
       {seed.type, seed.provider, seed.body, n});
  exec(s,
       "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,"
       "status,result_payload_id,attempted_at,attempts) SELECT id,?2,'h',"
       "'provider-cache.v1:1','ok','rb-'||?2||'-'||id,'2024-01-01T00:00:00.000000000Z',1 "
       "FROM entities WHERE type=?1 ORDER BY id LIMIT ?3",
       {seed.type, seed.provider, n});
  return n;
}

// Legacy values no source stands behind: descriptions and "listeners" of
// the albums without cached rows, "rating" of the shows, and an
// unselected "wikimedia" picture of every film.
void seedLegacy(Store& s) {
  exec(s,
       "UPDATE entities SET description='Legacy liner notes',"
       "attrs=json_set(COALESCE(attrs,'{}'),'$.listeners',1234) WHERE type='music.album' AND "
       "id NOT IN (SELECT entity_id FROM enrich_provider_state)");
  exec(s,
       "UPDATE entities SET attrs=json_set(COALESCE(attrs,'{}'),'$.rating',8.1) "
       "WHERE type='tv.show'");
  exec(s,
       "INSERT OR IGNORE INTO artwork(id,entity_id,kind,uri,source,source_uri) SELECT "
       "'wm-'||id,id,'backdrop','https://upload.example.org/'||id||'.jpg','wikimedia',"
       "'https://upload.example.org/'||id||'.jpg' FROM entities WHERE type='movies.movie'");
}

double millis(orvane::base::Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace rebuild

void BM_RebuildFromCache(benchmark::State& state) {
  using namespace rebuild;
  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  const fs::path dir =
      fs::temp_directory_path() / ("orvane-bench-rebuild-" + orvane::base::NewID());
  auto copied = orvane::bench::CopyBenchCatalog(options, dir.string());
  if (!copied) {
    state.SkipWithError(("no benchmark catalogue: " + copied.error().message()).c_str());
    return;
  }
  const std::string target = "/api/entities/" + orvane::bench::PickCatalogSamples(options).film;
  int64_t rows = 0;
  {
    auto seeding = Store::Open(*copied);
    if (!seeding) fail("open", seeding.error());
    const Seed seeds[] = {{"movies.movie", "tmdb", 20'000, filmTMDb()},
                          {"movies.movie", "wikipedia", 20'000, wikipedia()},
                          {"music.album", "musicbrainz", 25'000, albumMusicBrainz()},
                          {"music.album", "wikipedia", 25'000, wikipedia()},
                          {"music.artist", "musicbrainz", 8'000, artistMusicBrainz()},
                          {"tv.season", "tmdb", 2'000, seasonTMDb()}};
    for (const Seed& seed : seeds) rows += seedRows(**seeding, seed, options.scale);
    seedLegacy(**seeding);
    // Closed, so that the lock figures below are the rebuild's alone.
    if (Error err = (*seeding)->Close()) fail("close", err);
  }

  auto opened = Store::Open(*copied);
  if (!opened) fail("open", opened.error());
  std::unique_ptr<Store> store = std::move(*opened);
  store->WarmReaders();
  orvane::bench::CatalogRoutes routes(*store);
  orvane::graph::MetadataWriteBatcher batcher(store.get(), Context::Background());
  server::pipeline::EnrichService service({.store = store.get(), .writes = &batcher});
  const std::shared_ptr<const enrich::Registry> reg = registry();
  std::vector<double> unitMs;
  // The end of the last unit: the pages are replayed by then, the prune and
  // the marker follow.
  Clock::time_point lastUnit{};
  const orvane::genres::GenreTaxonomy taxonomy;
  server::pipeline::PresentationRebuildDeps deps{
      .store = store.get(),
      .registry = [reg] { return reg; },
      // Each unit timed from its queueing to its commit.
      .runWrite =
          [&service, &unitMs, &lastUnit](const Context& ctx, server::pipeline::EnrichWriteFunc fn) {
            const auto start = Clock::now();
            Error err = service.RunEnrichWrite(ctx, std::move(fn));
            lastUnit = Clock::now();
            unitMs.push_back(std::chrono::duration<double, std::milli>(lastUnit - start).count());
            return err;
          },
      .projection = {.cleanGenres = [taxonomy](std::string_view mode,
                                               const std::vector<std::string>& names) {
        return orvane::genres::cleanGenreNames(names, mode, taxonomy);
      }}};

  server::pipeline::ProviderPresentationRebuild run;
  std::vector<double> loadedReads;
  double seconds = 0, replaySeconds = 0;
  for (auto _ : state) {
    std::atomic<bool> loaded{true};
    std::thread reader([&] {
      loadedReads = orvane::bench::PacedReads(
          routes, target, kReadPace, [&] { return loaded.load(); }, "presentation_bench");
    });
    const auto start = Clock::now();
    run = server::pipeline::rebuildProviderPresentationFromCache(Context::Background(), deps);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    replaySeconds = std::chrono::duration<double>(lastUnit - start).count();
    loaded = false;
    reader.join();
    if (run.err) fail("rebuild", run.err);
    state.SetIterationTime(seconds);
  }
  const orvane::graph::WriterLockStats lock = store->writerLockStats();

  int idleLeft = kIdleReads;
  const std::vector<double> idleReads = orvane::bench::PacedReads(
      routes, target, kReadPace, [&] { return idleLeft-- > 0; }, "presentation_bench");

  // The prune alone on the rebuilt catalogue with its legacy values back,
  // a chunk of entities per writer-lock take.
  seedLegacy(*store);
  const int64_t takesBeforePrune = store->writerLockStats().takes;
  const std::vector<std::string> sources = [&] {
    std::vector<std::string> out = server::pipeline::activePresentationProviderIDs(reg.get());
    for (const std::string& s : server::pipeline::legacyPresentationArtworkSources())
      out.push_back(s);
    return out;
  }();
  const auto pruneStart = Clock::now();
  orvane::graph::LegacyPresentationPruneResult pruned =
      store->evidence().PruneUnsupportedLegacyPresentation(
          Context::Background(), server::pipeline::legacyPresentationEntityTypes(),
          server::pipeline::legacyDescriptionEntityTypes(),
          server::pipeline::legacyPresentationAttrKeys(), sources);
  const double pruneMs =
      std::chrono::duration<double, std::milli>(Clock::now() - pruneStart).count();
  if (pruned.err) fail("prune", pruned.err);
  const int64_t pruneTakes = store->writerLockStats().takes - takesBeforePrune;

  const auto& st = run.stats;
  const double pages =
      std::ceil(static_cast<double>(st.rows) /
                static_cast<double>(server::pipeline::kPresentationRebuildPageSize));
  const double loadedP99 = orvane::bench::Percentile(loadedReads, 0.99);
  const double idleP99 = orvane::bench::Percentile(idleReads, 0.99);
  state.counters["rows"] = static_cast<double>(st.rows);
  state.counters["seeded_rows"] = static_cast<double>(rows);
  state.counters["replayed"] = static_cast<double>(st.replayed);
  state.counters["refreshed"] = static_cast<double>(st.refreshed);
  state.counters["pruned_entities"] = static_cast<double>(st.prunedEntities);
  state.counters["rows/s"] = seconds > 0 ? static_cast<double>(st.rows) / seconds : 0;
  state.counters["replay_rows/s"] =
      replaySeconds > 0 ? static_cast<double>(st.rows) / replaySeconds : 0;
  state.counters["takes/page"] = pages > 0 ? static_cast<double>(lock.takes) / pages : 0;
  orvane::bench::CountWriterLock(state, lock);
  state.counters["units"] = static_cast<double>(unitMs.size());
  state.counters["unit_p50_ms"] = orvane::bench::Percentile(unitMs, 0.5);
  state.counters["unit_p99_ms"] = orvane::bench::Percentile(unitMs, 0.99);
  state.counters["unit_max_ms"] = orvane::bench::Percentile(unitMs, 1);
  state.counters["prune_ms"] = pruneMs;
  state.counters["prune_takes"] = static_cast<double>(pruneTakes);
  state.counters["read_p99_loaded_ms"] = loadedP99;
  state.counters["read_p99_idle_ms"] = idleP99;
  state.counters["read_p99_ratio"] = idleP99 > 0 ? loadedP99 / idleP99 : 0;
  state.counters["reads_loaded"] = static_cast<double>(loadedReads.size());

  service.Stop();
  (void)store->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// Three repetitions (ORVANE_BENCH_RUNS), each on a fresh copy of the
// catalogue; the medians are the figures to read.
BENCHMARK(BM_RebuildFromCache)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions([] {
      const char* env = std::getenv("ORVANE_BENCH_RUNS");
      const int n = env != nullptr ? std::atoi(env) : 0;
      return n > 0 ? n : 3;
    }());

}  // namespace

BENCHMARK_MAIN();
