// The online enrichment stage of a running Server over a copy of the shared
// benchmark catalogue (catalog_gen.h): 40,000 of its entities besides
// tracks and episodes (albums, artists, films, series, seasons; scaled with
// ORVANE_BENCH_JOBS) get an online job each, and a Server with import
// workers (whose start starts the online workers) runs them against a
// loopback Wikimedia fake (FakeWikimedia) that finds every title: a search
// answers the title, a summary and an extract a text of its own. Every
// bucket spaces its requests by 1 ms (the Server's test seam).
//
// Each run takes a fresh copy and queues the jobs (the provider ledger,
// the online and local queues and the Wikimedia sources cleared) on a
// Server without import workers that also lets the start-up maintenance
// run, then times a Server with import
// workers from its start until the online queue has no pending or running
// job. Alternating with those runs, the floor: the same providers asked
// about the same entities' inputs directly by as many threads as the Server
// has online workers, through the same buckets and fake, with no catalogue
// write. Medians of 3 of each.
//
// Printed per run and as medians beside the goals:
//   - jobs/s, and the overhead per job beyond the floor: (run - floor) x
//     workers / jobs (goal <= 2 ms);
//   - writer-lock takes per job and hold p99; peak RSS;
//   - GET /api/import-queue p99 while the 40,000 jobs are queued, idle and
//     during the run (goal <= 5 ms);
//   - the entity detail p99 during the run against idle (goal <= 1.5x);
//   - politeness: the smallest gap between two requests' arrivals at the
//     fake (one bucket, spacing 1 ms) and how many gaps were shorter.
//
// ORVANE_BENCH_RUNS (default 3), ORVANE_BENCH_JOBS (default 40000),
// ORVANE_BENCH_IMPORT_WORKERS (default 8) and ORVANE_BENCH_ENRICH_ONLINE
// (online workers, default 8). Working files go to the system's temporary
// folder and are removed at the end; the cached catalogue is only read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "core/progress.h"
#include "enrich/pacing.h"
#include "enrich/pipeline_helpers.h"
#include "enrich_bench_support.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "mode/movies/movies.h"
#include "mode/music/music.h"
#include "mode/tv/tv.h"
#include "modes/registry.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "server/enrich/online_enrichment.h"
#include "server/enrich/online_job.h"
#include "server/enrich/rate_buckets.h"
#include "server/http/session_context.h"
#include "server/import/import_queue.h"
#include "server/server.h"
#include "server/testing/recorder.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "wikimedia/genre_provider.h"
#include "wikimedia/testing/fake_wikimedia.h"
#include "wikimedia/wikidata_provider.h"
#include "wikimedia/wikipedia_provider.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::base::Result;
using orvane::bench::Percentile;
using orvane::graph::Store;
using orvane::wikimedia::testing::FakeRequest;
using orvane::wikimedia::testing::FakeRoute;
using orvane::wikimedia::testing::FakeWikimedia;
using Clock = std::chrono::steady_clock;

constexpr auto kSpacing = std::chrono::milliseconds(1);
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kReadPace = std::chrono::milliseconds(10);
constexpr int kIdleReads = 300;
constexpr auto kStall = std::chrono::seconds(60);
constexpr auto kStartupPatience = std::chrono::seconds(300);

using orvane::bench::EnvCount;
const int kRuns = static_cast<int>(EnvCount("ORVANE_BENCH_RUNS", 3));
const int64_t kJobs = EnvCount("ORVANE_BENCH_JOBS", 40'000);
const int64_t kImportWorkers = EnvCount("ORVANE_BENCH_IMPORT_WORKERS", 8);
const int64_t kOnlineWorkers = EnvCount("ORVANE_BENCH_ENRICH_ONLINE", 8);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- the fake ---

// The title a search phrase asks about: the phrase without the words the
// providers add to it.
std::string titleOf(std::string phrase) {
  for (std::string_view tail : {" (TV series)", " film", " musician", " album", " band"}) {
    if (phrase.size() > tail.size() && phrase.ends_with(tail)) {
      phrase.resize(phrase.size() - tail.size());
      break;
    }
  }
  return phrase;
}

std::string jsonText(std::string_view s) { return orvane::base::ToJSON(std::string(s)); }

std::string longText(std::string_view title) {
  return std::string(title) +
         " is the subject of this benchmark, described at a length that makes it useful.";
}

std::vector<FakeRoute> fakeRoutes() {
  auto query = [](const FakeRequest& r, const char* key) {
    auto it = r.query.find(key);
    return it == r.query.end() ? std::string() : it->second;
  };
  return {
      {.path = "/w/api.php",
       .query = {{"list", "search"}},
       .reply =
           [query](const FakeRequest& r) {
             return R"({"query":{"search":[{"title":)" + jsonText(titleOf(query(r, "srsearch"))) +
                    "}]}}";
           }},
      {.path = "/w/api.php", .query = {{"action", "wbsearchentities"}}, .body = R"({"search":[]})"},
      {.path = "/w/api.php",
       .query = {{"prop", "extracts"}},
       .reply =
           [query](const FakeRequest& r) {
             return R"({"query":{"pages":{"1":{"extract":)" + jsonText(longText(query(r, "titles"))) +
                    "}}}}";
           }},
      {.path = "/api/rest_v1/page/summary/",
       .prefix = true,
       .reply =
           [](const FakeRequest& r) {
             const std::string title = r.path.substr(std::string("/api/rest_v1/page/summary/").size());
             return R"({"title":)" + jsonText(title) + R"(,"type":"standard","extract":)" +
                    jsonText(longText(title)) + "}";
           }},
      {.path = "/", .body = "{}", .prefix = true},
  };
}

// The smallest gap between two arrivals and how many gaps were shorter
// than the spacing.
struct Politeness {
  double minGapMs = 0;
  int64_t shortGaps = 0;
  int64_t requests = 0;
  // Requests per second from the first arrival to the last; the spacing
  // allows at most 1,000 / its milliseconds.
  double perSecond = 0;
};

Politeness politeness(const std::vector<FakeRequest>& requests) {
  std::vector<Clock::time_point> at;
  at.reserve(requests.size());
  for (const auto& r : requests) at.push_back(r.arrivedAt);
  std::sort(at.begin(), at.end());
  Politeness p;
  p.requests = static_cast<int64_t>(at.size());
  p.minGapMs = at.size() > 1 ? 1e9 : 0;
  for (std::size_t i = 1; i < at.size(); ++i) {
    const double gap = millis(at[i] - at[i - 1]);
    p.minGapMs = std::min(p.minGapMs, gap);
    if (gap < millis(kSpacing)) ++p.shortGaps;
  }
  if (at.size() > 1) {
    p.perSecond = static_cast<double>(at.size() - 1) / std::max(seconds(at.back() - at.front()), 1e-9);
  }
  return p;
}

// --- the catalogue ---

struct Chosen {
  std::vector<std::string> ids;
  std::vector<orvane::enrich::Input> inputs;  // what the floor asks
};

Result<Chosen> chooseEntities(Store& store) {
  Chosen out;
  // Round-robin over the kinds, so that every kind is present at any size.
  const std::vector<std::string> types = {"music.album", "music.artist", "movies.movie",
                                          "tv.show", "tv.season"};
  std::vector<std::vector<orvane::enrich::Input>> byType(types.size());
  for (std::size_t t = 0; t < types.size(); ++t) {
    Error err = store.DB().Query(
        Context::Background(),
        "SELECT id, type, canonical_name FROM entities WHERE type = ? ORDER BY id LIMIT ?",
        {types[t], kJobs}, [&](const sql::Row& r) {
          orvane::enrich::Input in;
          in.entityId = r.Text(0);
          in.entityType = r.Text(1);
          in.modeId = std::string(in.entityType.substr(0, in.entityType.find('.')));
          in.title = r.Text(2);
          byType[t].push_back(std::move(in));
          return Error();
        });
    if (err) return err;
  }
  for (std::size_t i = 0; static_cast<int64_t>(out.ids.size()) < kJobs; ++i) {
    bool any = false;
    for (auto& list : byType) {
      if (i >= list.size() || static_cast<int64_t>(out.ids.size()) >= kJobs) continue;
      any = true;
      out.ids.push_back(list[i].entityId);
      out.inputs.push_back(list[i]);
    }
    if (!any) break;
  }
  return out;
}

// Puts the chosen entities back to where the runs start: no ledger rows, no
// stored answers of the online providers, no local job, and one pending
// online job each.
Error resetJobs(Store& store, const Chosen& chosen) {
  auto hold = store.HoldWriter();
  auto tx = store.DB().Begin(Context::Background());
  if (!tx) return tx.error();
  // The local jobs a start-up maintenance queued would feed the online
  // queue while it is timed: they go too.
  for (const char* q : {"DELETE FROM enrich_provider_state", "DELETE FROM online_enrich_queue",
                        "DELETE FROM enrich_queue",
                        "DELETE FROM entity_presentation_sources WHERE source IN "
                        "('wikipedia','wikidata','wikigenre')"}) {
    auto r = tx->Exec(Context::Background(), q);
    if (!r) return r.error();
  }
  const std::string payload =
      orvane::server::pipeline::encodeOnlineEnrichPayload("artwork_bios", "Artwork and bios");
  for (const std::string& id : chosen.ids) {
    auto queued = orvane::graph::EnrichQueues(store).enqueueOnlineEnrichJobWithStageTx(
        Context::Background(), *tx, id, payload, "artwork_bios", "Artwork and bios", false);
    if (!queued) return queued.error();
  }
  return tx->Commit();
}

struct ServerWorld {
  orvane::bench::EnrichBenchWorld world;

  std::unique_ptr<orvane::server::Server> start(Store& store, const std::string& dir,
                                                int64_t importWorkers, const FakeWikimedia& fake) {
    orvane::server::ServerOptions opts;
    opts.ImportWorkers = importWorkers;
    opts.EnrichOnlineConcurrency = kOnlineWorkers;
    return world.start(store, dir, opts, fake, kSpacing);
  }
};

// GET /api/import-queue through its handler, as the console, each read
// timed alone, while more() holds.
std::vector<double> importQueueReads(Store& store, const std::function<bool()>& more) {
  auto clock = orvane::server::scan::NewSystemScanClock();
  orvane::server::import::ImportQueueRoutes routes(
      {.store = &store, .clock = clock.get(), .providers = [] {
         return std::vector<std::string>{"wikidata", "wikigenre", "wikipedia"};
       }});
  const Context console = orvane::server::http::WithConsole(Context::Background());
  std::vector<double> ms;
  while (more()) {
    std::this_thread::sleep_for(kReadPace);
    orvane::server::testing::ResponseRecorder w;
    auto r = orvane::server::testing::MakeRequest("GET", "/api/import-queue");
    r.ctx = console;
    const auto t = Clock::now();
    routes.importQueueStatus(w, r);
    ms.push_back(millis(Clock::now() - t));
    if (w.code() != 200) {
      std::fprintf(stderr, "import-queue answered %d: %s\n", w.code(), w.body().c_str());
      return {};
    }
  }
  return ms;
}

Result<orvane::core::QueueProgress> onlineCounts(Store& store) {
  return store.enrichQueues().OnlineEnrichQueueProgress(Context::Background());
}

struct RunFigures {
  bool drained = false;
  std::string note{};
  int64_t completed = 0;
  int64_t failed = 0;
  double seconds = 0;
  double jobsPerSecond = 0;
  double takesPerJob = 0;
  double holdP99Ms = 0;
  double peakRSSMB = 0;
  double queueIdleP99Ms = 0;
  double queueLoadedP99Ms = 0;
  double detailLoadedP99Ms = 0;
  double detailIdleP99Ms = 0;
  Politeness polite{};
};

// Resets the jobs on a Server without import workers, lets its start-up
// maintenance run, and times the import-queue route over the queued jobs.
Result<double> primeRun(ServerWorld& world, const std::string& path, const std::string& dir,
                        const Chosen& chosen, const FakeWikimedia& fake) {
  auto store = Store::Open(path);
  if (!store) return store.error();
  auto before = orvane::bench::StartupMaintenanceDone(**store);
  if (!before) return before.error();
  auto server = world.start(**store, dir, -1, fake);
  if (Error err = resetJobs(**store, chosen)) return err;
  const auto until = Clock::now() + kStartupPatience;
  while (true) {
    auto done = orvane::bench::StartupMaintenanceDone(**store);
    if (!done) return done.error();
    if (before->Before(*done)) break;
    if (Clock::now() >= until) return Error::New("the start-up maintenance did not run");
    std::this_thread::sleep_for(kPoll);
  }
  // The maintenance may have queued work of its own: the jobs again.
  if (Error err = resetJobs(**store, chosen)) return err;
  int left = kIdleReads;
  const auto reads = importQueueReads(**store, [&] { return left-- > 0; });
  server->Shutdown();
  server.reset();
  if (Error err = (*store)->Close()) return err;
  return Percentile(reads, 0.99);
}

Result<RunFigures> timedRun(ServerWorld& world, const std::string& path, const std::string& dir,
                            const std::string& target, FakeWikimedia& fake) {
  auto opened = Store::Open(path);
  if (!opened) return opened.error();
  std::unique_ptr<Store> store = std::move(*opened);
  RunFigures out;
  if (!orvane::bench::ResetPeakRSS()) out.note = "peak RSS counts from the process's start; ";
  auto before = onlineCounts(*store);
  if (!before) return before.error();
  fake.clearRequests();

  orvane::bench::CatalogRoutes routes(*store);
  std::atomic<bool> loaded{true};
  std::vector<double> detailLoaded, queueLoaded;
  const auto start = Clock::now();
  auto server = world.start(*store, dir, kImportWorkers, fake);
  server->maintenance().scheduledTasks().stop();
  std::thread detailReader([&] {
    detailLoaded = orvane::bench::PacedReads(routes, "/api/entities/" + target, kReadPace,
                                             [&] { return loaded.load(); }, "enrich_online_bench");
  });
  std::thread queueReader([&] { queueLoaded = importQueueReads(*store, [&] { return loaded.load(); }); });

  auto lastProgress = start;
  int64_t lastFinished = before->completed + before->failed;
  Error pollErr;
  orvane::core::QueueProgress now = *before;
  while (true) {
    auto counts = onlineCounts(*store);
    if (!counts) {
      pollErr = counts.error();
      break;
    }
    now = *counts;
    if (now.pending == 0 && now.running == 0) {
      out.drained = true;
      break;
    }
    const auto t = Clock::now();
    if (now.completed + now.failed != lastFinished) {
      lastFinished = now.completed + now.failed;
      lastProgress = t;
    } else if (t - lastProgress >= kStall) {
      out.note += "did not drain: " + std::to_string(now.pending) + " pending, " +
                  std::to_string(now.running) + " running";
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  out.seconds = seconds(Clock::now() - start);
  const orvane::graph::WriterLockStats lock = store->writerLockStats();
  loaded = false;
  detailReader.join();
  queueReader.join();
  out.peakRSSMB = orvane::bench::PeakRSSMB();
  out.polite = politeness(fake.requests());
  int idleLeft = kIdleReads;
  const std::vector<double> detailIdle = orvane::bench::PacedReads(
      routes, "/api/entities/" + target, kReadPace, [&] { return idleLeft-- > 0; },
      "enrich_online_bench");
  server->Shutdown();
  server.reset();
  if (pollErr) return pollErr;
  out.completed = now.completed - before->completed;
  out.failed = now.failed - before->failed;
  const double jobs = static_cast<double>(std::max<int64_t>(1, out.completed + out.failed));
  out.jobsPerSecond = jobs / std::max(out.seconds, 1e-9);
  out.takesPerJob = static_cast<double>(lock.takes) / jobs;
  out.holdP99Ms = millis(lock.holdP99);
  out.queueLoadedP99Ms = Percentile(queueLoaded, 0.99);
  out.detailLoadedP99Ms = Percentile(detailLoaded, 0.99);
  out.detailIdleP99Ms = Percentile(detailIdle, 0.99);
  if (Error err = store->Close()) return err;
  return out;
}

// The floor: the same providers asked directly about the chosen inputs by
// kOnlineWorkers threads through buckets of the same spacing, nothing
// written. Answers its seconds.
double floorRun(const Chosen& chosen, const FakeWikimedia& fake) {
  const std::string origin = fake.origin();
  auto client = FakeWikimedia::client(std::chrono::seconds(15));
  auto wiki = [&](orvane::wikimedia::wikiProvider& p) {
    p.httpClient = client;
    p.baseURL = origin;
    p.wikidataBase = origin;
    if (!p.commonsBase.empty()) p.commonsBase = origin;
  };
  auto data = [&](orvane::wikimedia::wikidataProvider& p) {
    p.httpClient = client;
    p.apiURL = origin + "/w/api.php";
  };
  orvane::enrich::Registry registry;
  registry.Register(orvane::wikimedia::NewWikidataProvider({data}));
  registry.Register(orvane::wikimedia::NewGenreWikipediaProvider({wiki}));
  registry.Register(orvane::wikimedia::NewWikipediaProvider({wiki}));
  orvane::server::pipeline::ProviderLimiters limiters;
  limiters.setSpacingOverride(kSpacing);
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int64_t w = 0; w < kOnlineWorkers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < chosen.inputs.size(); i = next++) {
        const orvane::enrich::Input& in = chosen.inputs[i];
        for (const auto& p : orvane::server::pipeline::onlineProviders(&registry, in.modeId)) {
          if (const auto* f = orvane::enrich::CapabilityOf<orvane::enrich::InputFilter>(*p);
              f != nullptr && !f->WantsInput(in)) {
            continue;
          }
          const Context ctx = orvane::enrich::WithRequestPacer(
              Context::Background(),
              limiters.pacerFor(p.get(), std::make_shared<orvane::server::pipeline::PaceRecord>()));
          (void)p->Enrich(ctx, in);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return seconds(Clock::now() - start);
}

}  // namespace

int main() {
  const orvane::bench::CatalogGenOptions gen = orvane::bench::CatalogReadOptions();
  const std::string source = orvane::bench::BenchCatalogPath(gen);
  if (!fs::exists(source)) {
    std::printf("enrich_online_bench: no cached catalogue at %s (build/bench/bench_catalog makes it)\n",
                source.c_str());
    return 0;
  }
  const std::string dir =
      (fs::temp_directory_path() / ("orvane-online-bench-" + orvane::base::NewID())).string();
  fs::create_directories(dir);
  auto copied = orvane::bench::CopyBenchCatalog(gen, dir);
  if (!copied) {
    std::fprintf(stderr, "copy: %s\n", copied.error().message().c_str());
    return 1;
  }
  const std::string path = *copied;
  Chosen chosen;
  {
    auto store = Store::Open(path);
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
      return 1;
    }
    auto picked = chooseEntities(**store);
    if (!picked) {
      std::fprintf(stderr, "choose: %s\n", picked.error().message().c_str());
      return 1;
    }
    chosen = std::move(*picked);
    (void)(*store)->Close();
  }
  std::printf("enrich_online_bench: %zu online jobs on %s, %lld online workers, spacing %lld ms\n",
              chosen.ids.size(), source.c_str(), static_cast<long long>(kOnlineWorkers),
              static_cast<long long>(kSpacing.count()));
  const std::string target = chosen.ids.front();

  FakeWikimedia fake(fakeRoutes());
  ServerWorld world;
  std::vector<double> jobsPerSecond, overhead, takes, hold, rss, queueIdle, queueLoaded,
      detailRatio, floors, minGaps;
  int64_t shortGaps = 0;
  for (int run = 1; run <= kRuns; ++run) {
    fake.clearRequests();
    const double floor = floorRun(chosen, fake);
    const Politeness floorPolite = politeness(fake.requests());
    floors.push_back(floor);
    std::printf("run %d floor: %.1f s (%lld requests, %.0f/s, min gap %.3f ms, %lld gaps under "
                "the spacing)\n",
                run, floor, static_cast<long long>(floorPolite.requests), floorPolite.perSecond,
                floorPolite.minGapMs, static_cast<long long>(floorPolite.shortGaps));
    // Every run on a fresh copy: the answers a run stored would be reused
    // by the next (the outcome cache adopts a provider's stored result).
    if (run > 1) {
      auto fresh = orvane::bench::CopyBenchCatalog(gen, dir);
      if (!fresh) {
        std::fprintf(stderr, "copy: %s\n", fresh.error().message().c_str());
        return 1;
      }
    }
    auto idleQueue = primeRun(world, path, dir, chosen, fake);
    if (!idleQueue) {
      std::fprintf(stderr, "prime: %s\n", idleQueue.error().message().c_str());
      return 1;
    }
    auto figures = timedRun(world, path, dir, target, fake);
    if (!figures) {
      std::fprintf(stderr, "run: %s\n", figures.error().message().c_str());
      return 1;
    }
    const RunFigures& f = *figures;
    const double jobs = static_cast<double>(std::max<int64_t>(1, f.completed + f.failed));
    const double over = (f.seconds - floor) * 1000.0 * static_cast<double>(kOnlineWorkers) / jobs;
    std::printf(
        "run %d: %s%s %lld completed %lld failed in %.1f s: %.0f jobs/s; overhead beyond the "
        "floor %.2f ms/job; takes/job %.3f, hold p99 %.1f ms; peak RSS %.0f MiB; import-queue "
        "p99 idle %.2f ms, loaded %.2f ms; detail p99 loaded %.2f ms, idle %.2f ms (%.2fx); "
        "arrivals %lld (%.0f/s), min gap %.3f ms, %lld gaps under the spacing\n",
        run, f.drained ? "drained" : "NOT drained", f.note.empty() ? "" : (" (" + f.note + ")").c_str(),
        static_cast<long long>(f.completed), static_cast<long long>(f.failed), f.seconds,
        f.jobsPerSecond, over, f.takesPerJob, f.holdP99Ms, f.peakRSSMB, *idleQueue,
        f.queueLoadedP99Ms, f.detailLoadedP99Ms, f.detailIdleP99Ms,
        f.detailLoadedP99Ms / std::max(f.detailIdleP99Ms, 1e-9),
        static_cast<long long>(f.polite.requests), f.polite.perSecond, f.polite.minGapMs,
        static_cast<long long>(f.polite.shortGaps));
    std::fflush(stdout);
    jobsPerSecond.push_back(f.jobsPerSecond);
    overhead.push_back(over);
    takes.push_back(f.takesPerJob);
    hold.push_back(f.holdP99Ms);
    rss.push_back(f.peakRSSMB);
    queueIdle.push_back(*idleQueue);
    queueLoaded.push_back(f.queueLoadedP99Ms);
    detailRatio.push_back(f.detailLoadedP99Ms / std::max(f.detailIdleP99Ms, 1e-9));
    minGaps.push_back(f.polite.minGapMs);
    shortGaps += f.polite.shortGaps;
  }
  std::printf(
      "medians of %d: %.0f jobs/s (floor %.1f s); overhead %.2f ms/job (goal <= 2); takes/job "
      "%.3f; hold p99 %.1f ms; peak RSS %.0f MiB; import-queue p99 idle %.2f ms, loaded %.2f ms "
      "(goal <= 5); detail p99 loaded/idle %.2fx (goal <= 1.5); politeness: min gap %.3f ms "
      "at a %lld ms spacing, %lld short gaps over all runs\n",
      kRuns, median(jobsPerSecond), median(floors), median(overhead), median(takes), median(hold),
      median(rss), median(queueIdle), median(queueLoaded), median(detailRatio), median(minGaps),
      static_cast<long long>(kSpacing.count()), static_cast<long long>(shortGaps));
  orvane::bench::RemoveDatabaseFiles(path);
  fs::remove_all(dir);
  return 0;
}
