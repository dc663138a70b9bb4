// The local enrichment stage of a running Server (its online stage reaching
// a loopback fake that finds nothing), and what the workloads below name,
// three runs each:
//   a. music: the 2,000-track library of music_import_bench, imported by
//      the import workers (music_import_run.h), then every entity of the
//      catalogue queued as a forced enrichment job (the import workers
//      retire the track jobs unrun when they start: the "ran" figures count
//      only the jobs a worker claimed);
//   b. catalogue: 100,000 forced jobs (scaled with ORVANE_BENCH_SCALE) on a
//      fresh copy of the shared benchmark catalogue (catalog_gen.h) each
//      run: its entities besides tracks (about 100,000 at the full size),
//      in identifier order; skipped when the catalogue is not cached
//      (build/bench/bench_catalog makes it);
//   c. films: the 10,000 NFO film folders of nfo_bench (nfo_films.h) made a
//      "movies" library through the server's route and scanned through it,
//      so the scan's end queues the library's enrichment;
//   d. acousticbrainz: the AcousticBrainz dump provider alone over a
//      generated dump of 100,000 rows (scaled with ORVANE_BENCH_DUMP_ROWS):
//      each run removes the side index, times its build (the first lookup)
//      and then 50,000 lookups of rows in a shuffled order, on one thread
//      and on eight (goal >= 5,000 lookups/s); no Server runs;
//   e. seasons (not run unless ORVANE_BENCH_WORKLOADS names it): the
//      television season batches over a fresh copy of the benchmark
//      catalogue each run (skipped when it is not cached, like b). A
//      stand-in batch service (registered with the Server's test seam under
//      the identifier "tmdb": the catalogue's "tv" mode has Wikidata and
//      Wikipedia registered even without keys, so the local stage leaves
//      the batches to the online stage, which asks them after a show's run
//      found something) finds every show and answers each season with its
//      episodes' numbers, as the catalogue holds them, an IMDb identifier
//      and an air date each. The shows are queued (forced) in waves of as
//      many shows as the Server has online workers
//      (ORVANE_BENCH_ENRICH_ONLINE, default the Server's 4); a wave's batch
//      calls wait until every show of the wave waits at its first season
//      and the queues are idle, so that the batch phase that follows holds
//      the seasons' writes alone. It lasts until each season of the wave is
//      "ok" and the writer lock has been left alone for 50 ms. The
//      catalogue's Server starts queue music enrichment of their own
//      (50,000 jobs and more at the full size: a quarter of an hour of
//      online work unrelated to the seasons), so after the priming a Server
//      with import workers runs a start of its own, the timed Server lets
//      its start-up maintenance run before the first wave and its music
//      metadata finalisation (which queues the music library again) while
//      the first wave waits at its batches, both Servers' delayed
//      finalisation is stopped, and the enrichment jobs those steps queue
//      are removed outside the batch phases.
// Every run first primes its catalogue on a Server without import workers,
// so that no job runs yet: c's library is created and scanned there, and
// the Server stays up until its start-up maintenance has run (the first
// start over a catalogue queues enrichment work of its own 2 s in, which
// would otherwise land in the middle of a run, or after a short one). Then
// the run's jobs are queued, and a Server with import workers over the
// run's own store (so the writer-lock figures are the run's) is timed from
// its start until the enrichment queue has no pending or running job, as
// the queue's status counts tell (looked at every 10 ms); c is so timed
// from the scan's end. A run in which no job finishes for 60 s stops and is
// reported as not drained. While a run is timed, the entity detail route's
// handler (catalog_routes.h) reads an entity every 10 ms; once the queue is
// drained, the same reads run again with the Server idle, so loaded and
// idle samples alternate run by run.
//
// Printed per run and as medians beside the goals: entities/s (jobs
// completed / seconds, goal >= 1,000; beside it the jobs that ran), peak
// RSS (reset at each run's start where the kernel allows it), writer-lock
// takes per job (goal <= 0.5; the import takes 0.37 per track) and hold p99
// (goal <= 50 ms), and the detail read's p99 loaded against idle (goal <=
// 1.5x). For e instead: the seasons batched ("tvSeasonBatchStatus" "ok"),
// the writer-lock takes of the batch phases per season batched (goal <= 1:
// one unit of the apply writer per season) and the apply writer's batches
// per season in the same phases, the timed Server's hold p99, and seasons/s
// (seasons / the batch phases' seconds).
//
// ORVANE_BENCH_IMPORT_WORKERS (default 8) and ORVANE_BENCH_ENRICH_LOCAL
// (the local total, drain workers included; default 16) set the Server's
// worker counts; ORVANE_BENCH_WORKLOADS (default "abcd"; "abcde" adds e)
// picks workloads and ORVANE_BENCH_RUNS (default 3) the runs of each.
// Working files go to the system's temporary folder and are removed at the
// end; the cached catalogue and the generated folders are only read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "core/progress.h"
#include "enrich/provider.h"
#include "enrich_bench_support.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "mode/movies/movies.h"
#include "mode/music/music.h"
#include "mode/tv/tv.h"
#include "modes/registry.h"
#include "music_import_run.h"
#include "musicproviders/acousticbrainz.h"
#include "nfo_films.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "server/enrich/enrich_service.h"
#include "server/http/session_context.h"
#include "server/server.h"
#include "server/testing/recorder.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::base::Result;
using orvane::bench::Percentile;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr int kMusicTracks = 2000;
constexpr int64_t kCatalogueJobs = 100'000;  // at the full catalogue's scale
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kReadPace = std::chrono::milliseconds(10);
constexpr int kIdleReads = 300;
// A run in which no job completes or fails for this long has stopped.
constexpr auto kStall = std::chrono::seconds(60);
// The longest a priming Server waits for its start-up maintenance.
constexpr auto kStartupPatience = std::chrono::seconds(300);

using orvane::bench::EnvCount;
const int64_t kImportWorkers = EnvCount("ORVANE_BENCH_IMPORT_WORKERS", 8);
const int64_t kLocalConcurrency = EnvCount("ORVANE_BENCH_ENRICH_LOCAL", 16);
// Runs of each workload (ORVANE_BENCH_RUNS, default 3).
const int kRuns = static_cast<int>(EnvCount("ORVANE_BENCH_RUNS", 3));

bool workloadWanted(char w) {
  const char* env = std::getenv("ORVANE_BENCH_WORKLOADS");
  const std::string wanted = env != nullptr && *env != '\0' ? env : "abcd";
  return wanted.find(w) != std::string::npos;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// --- the enrichment queue ---

Result<orvane::core::QueueProgress> enrichCounts(Store& store) {
  return store.fileQueues().queueProgress(Context::Background(), "enrich_queue");
}

int64_t finished(const orvane::core::QueueProgress& p) { return p.completed + p.failed; }

// Completed jobs that a worker claimed: a job completed without a claim
// (attempts 0) never ran, such as the track jobs the import workers retire
// when they start.
Result<int64_t> completedAfterAClaim(Store& store) {
  int64_t n = 0;
  Error err = store.DB().QueryRow(
      Context::Background(),
      "SELECT COUNT(*) FROM enrich_queue WHERE status = 'completed' AND attempts > 0", {},
      [&](const sql::Row& r) {
        n = r.Int(0);
        return Error();
      });
  if (err) return err;
  return n;
}

// --- one run ---

struct RunFigures {
  bool drained = false;
  std::string note{};     // why it did not drain
  int64_t queued = 0;     // jobs pending or running when the timing began
  int64_t completed = 0;  // jobs completed while timed
  int64_t ran = 0;        // of those, jobs a worker claimed and ran
  int64_t failed = 0;     // jobs failed while timed
  double seconds = 0;
  double entitiesPerSecond = 0;
  double ranPerSecond = 0;
  double peakRSSMB = 0;
  double takesPerJob = 0;
  double holdP99Ms = 0;
  double loadedReadP99Ms = 0;
  double idleReadP99Ms = 0;
};

// What a run starts from: its catalogue (closed) and where its Servers keep
// their files.
struct RunSetting {
  std::string path{};
  std::string dir{};
  // The jobs the run queues (forced) once the catalogue is primed.
  std::vector<std::string> jobs{};
  // When set, runs on the priming Server and answers the entity the reads
  // take (readTarget otherwise).
  std::function<Result<std::string>(orvane::server::Server&, Store&)> prepare{};
  std::string readTarget{};
};

// The Server of a run: its worker counts, the online stage reaching a
// loopback fake that finds nothing.
struct ServerWorld {
  orvane::bench::EnrichBenchWorld world;
  orvane::wikimedia::testing::FakeWikimedia quiet{{{.path = "/", .body = "{}", .prefix = true}}};

  // onlineWorkers 0: the Server's default.
  std::unique_ptr<orvane::server::Server> start(Store& store, const std::string& dir,
                                                int64_t importWorkers, int64_t onlineWorkers = 0) {
    orvane::server::ServerOptions opts;
    opts.ImportWorkers = importWorkers;
    opts.EnrichLocalConcurrency = kLocalConcurrency;
    opts.EnrichOnlineConcurrency = onlineWorkers;
    return world.start(store, dir, opts, quiet, std::chrono::milliseconds(1));
  }
};

// Waits until the start-up maintenance of a Server started after it last
// completed at before has run.
Error waitForStartupMaintenance(Store& store, orvane::base::Time before) {
  const auto until = Clock::now() + kStartupPatience;
  while (true) {
    auto done = orvane::bench::StartupMaintenanceDone(store);
    if (!done) return done.error();
    if (before.Before(*done)) return {};
    if (Clock::now() >= until) return Error::New("the start-up maintenance did not run");
    std::this_thread::sleep_for(kPoll);
  }
}

// Primes the catalogue on a Server without import workers: runs prepare
// when set, and waits until the start-up maintenance has run. Answers the
// entity the reads take.
Result<std::string> primeRun(ServerWorld& world, const RunSetting& setting) {
  auto store = Store::Open(setting.path);
  if (!store) return store.error();
  auto before = orvane::bench::StartupMaintenanceDone(**store);
  if (!before) return before.error();
  auto server = world.start(**store, setting.dir, -1);
  Result<std::string> target = setting.readTarget;
  if (setting.prepare) target = setting.prepare(*server, **store);
  if (target) {
    if (Error err = waitForStartupMaintenance(**store, *before)) target = err;
  }
  server->Shutdown();
  server.reset();
  if (Error err = (*store)->Close(); err && target) return err;
  return target;
}

// The timed part of a run: a Server with import workers over the
// catalogue, until the enrichment queue is drained or stalls, then the idle
// reads.
Result<RunFigures> drain(ServerWorld& world, const RunSetting& setting, const std::string& target) {
  auto opened = Store::Open(setting.path);
  if (!opened) return opened.error();
  std::unique_ptr<Store> store = std::move(*opened);
  RunFigures out;
  if (!orvane::bench::ResetPeakRSS()) out.note = "peak RSS counts from the process's start; ";
  auto before = enrichCounts(*store);
  if (!before) return before.error();
  out.queued = before->pending + before->running;
  auto ranBefore = completedAfterAClaim(*store);
  if (!ranBefore) return ranBefore.error();

  orvane::bench::CatalogRoutes routes(*store);
  std::atomic<bool> loaded{true};
  std::vector<double> loadedReads;
  const auto start = Clock::now();
  auto server = world.start(*store, setting.dir, kImportWorkers);
  std::thread reader([&] {
    loadedReads = orvane::bench::PacedReads(
        routes, "/api/entities/" + target, kReadPace, [&] { return loaded.load(); },
        "enrich_local_bench");
  });

  auto lastProgress = start;
  int64_t lastFinished = finished(*before);
  orvane::core::QueueProgress now = *before;
  Error pollErr;
  while (true) {
    auto counts = enrichCounts(*store);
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
    if (finished(now) != lastFinished) {
      lastFinished = finished(now);
      lastProgress = t;
    } else if (t - lastProgress >= kStall) {
      out.note += "did not drain: no job finished for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStall).count()) +
                  " s; " + std::to_string(now.pending) + " pending, " +
                  std::to_string(now.running) + " running";
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  out.seconds = seconds(Clock::now() - start);
  const orvane::graph::WriterLockStats lock = store->writerLockStats();
  auto ranAfter = completedAfterAClaim(*store);
  loaded = false;
  reader.join();
  if (pollErr || !ranAfter) {
    server.reset();
    return pollErr ? orvane::base::wrap(pollErr, "enrich queue counts") : ranAfter.error();
  }
  out.ran = *ranAfter - *ranBefore;

  int idleLeft = kIdleReads;
  const std::vector<double> idleReads = orvane::bench::PacedReads(
      routes, "/api/entities/" + target, kReadPace, [&] { return idleLeft-- > 0; },
      "enrich_local_bench");
  server->Shutdown();
  server.reset();
  out.peakRSSMB = orvane::bench::PeakRSSMB();
  (void)store->Close();

  out.completed = now.completed - before->completed;
  out.failed = now.failed - before->failed;
  if (out.queued == 0 && out.completed == 0) out.note += "no job was queued";
  out.entitiesPerSecond = out.seconds > 0 ? static_cast<double>(out.completed) / out.seconds : 0;
  out.ranPerSecond = out.seconds > 0 ? static_cast<double>(out.ran) / out.seconds : 0;
  const int64_t jobs = std::max<int64_t>(out.completed + out.failed, 1);
  out.takesPerJob = static_cast<double>(lock.takes) / static_cast<double>(jobs);
  out.holdP99Ms = millis(lock.holdP99);
  out.loadedReadP99Ms = Percentile(loadedReads, 0.99);
  out.idleReadP99Ms = Percentile(idleReads, 0.99);
  return out;
}

// One run: the catalogue primed, the run's jobs queued, then timed.
Result<RunFigures> runOnce(ServerWorld& world, const RunSetting& setting) {
  auto target = primeRun(world, setting);
  if (!target) return target.error();
  if (!setting.jobs.empty()) {
    auto store = Store::Open(setting.path);
    if (!store) return store.error();
    Error err = (*store)->enrichQueues().EnqueueEnrichJobs(Context::Background(), setting.jobs,
                                                           /*force=*/true);
    // Closed, so that the run's own store starts the lock figures afresh.
    if (Error closed = (*store)->Close(); !err) err = closed;
    if (err) return err;
  }
  return drain(world, setting, *target);
}

// --- reporting ---

void printRunHeader() {
  std::printf("%-9s %4s %8s %8s %8s %10s %8s %10s %9s %11s %11s %11s %s\n", "workload", "run",
              "jobs", "ran", "seconds", "entities/s", "ran/s", "peak MiB", "takes/job",
              "hold p99 ms", "read loaded", "read idle", "note");
}

void printRun(const char* workload, int run, const RunFigures& f) {
  std::printf("%-9s %4s %8lld %8lld %8.2f %10.0f %8.0f %10.1f %9.3f %11.2f %11.3f %11.3f %s%s\n",
              workload, std::to_string(run).c_str(), static_cast<long long>(f.completed + f.failed),
              static_cast<long long>(f.ran), f.seconds, f.entitiesPerSecond, f.ranPerSecond,
              f.peakRSSMB, f.takesPerJob, f.holdP99Ms, f.loadedReadP99Ms, f.idleReadP99Ms,
              f.failed > 0 ? (std::to_string(f.failed) + " failed; ").c_str() : "", f.note.c_str());
}

double median(const std::vector<RunFigures>& runs, double RunFigures::*field) {
  std::vector<double> v;
  for (const RunFigures& f : runs) v.push_back(f.*field);
  return Percentile(std::move(v), 0.5);
}

void printMedians(const char* workload, const std::vector<RunFigures>& runs) {
  if (runs.empty()) return;
  const bool allDrained =
      std::all_of(runs.begin(), runs.end(), [](const RunFigures& f) { return f.drained; });
  const double rate = median(runs, &RunFigures::entitiesPerSecond);
  const double takes = median(runs, &RunFigures::takesPerJob);
  const double hold = median(runs, &RunFigures::holdP99Ms);
  const double loadedP99 = median(runs, &RunFigures::loadedReadP99Ms);
  const double idleP99 = median(runs, &RunFigures::idleReadP99Ms);
  const bool anyRan =
      std::any_of(runs.begin(), runs.end(), [](const RunFigures& f) { return f.ran > 0; });
  std::printf("%s: medians of %zu runs%s\n", workload, runs.size(),
              !anyRan       ? " (NO JOB RAN: the figures are the idle Server's)"
              : !allDrained ? " (DID NOT DRAIN in every run: the figures are not the stage's)"
                            : "");
  std::printf("  entities/s        %10.0f   goal >= 1,000/s (jobs completed / seconds)\n", rate);
  std::printf("  ran/s             %10.0f   (completed jobs a worker claimed and ran)\n",
              median(runs, &RunFigures::ranPerSecond));
  std::printf("  peak RSS          %10.1f MiB\n", median(runs, &RunFigures::peakRSSMB));
  std::printf("  lock takes/job    %10.3f   goal <= 0.5 (the import: 0.37 per track)\n", takes);
  std::printf("  lock hold p99     %10.2f ms goal <= 50 ms\n", hold);
  std::printf("  detail read p99   %10.3f ms loaded, %.3f ms idle = %.2fx, goal <= 1.5x\n",
              loadedP99, idleP99, idleP99 > 0 ? loadedP99 / idleP99 : 0.0);
}

// --- shared steps ---

Result<std::vector<std::string>> entityIDs(Store& store, const std::string& query) {
  std::vector<std::string> ids;
  Error err = store.DB().Query(Context::Background(), query, {}, [&](const sql::Row& r) {
    ids.push_back(r.Text(0));
    return Error();
  });
  if (err) return err;
  return ids;
}

// Runs run r of a workload and prints it; its figures join runs.
Error runAndPrint(ServerWorld& world, const char* workload, int r, const RunSetting& setting,
                  std::vector<RunFigures>& runs) {
  auto figures = runOnce(world, setting);
  if (!figures) return figures.error();
  printRun(workload, r, *figures);
  runs.push_back(*figures);
  return {};
}

using Workload = std::function<Result<std::vector<RunFigures>>(ServerWorld&, const fs::path&)>;

// --- a. the imported music library ---

Result<std::vector<RunFigures>> musicWorkload(ServerWorld& world, const fs::path& work) {
  auto inputs = orvane::bench::FindMusicImportInputs(kMusicTracks);
  if (!inputs) return orvane::base::wrap(inputs.error(), "skipped");
  const fs::path templ = work / "music-template" / "library.db";
  fs::create_directories(templ.parent_path());
  {
    auto store = Store::Open(templ.string());
    if (!store) return store.error();
    const Context bg = Context::Background();
    auto files = orvane::bench::RegisterMusicFolder(bg, **store, inputs->library);
    if (!files) return files.error();
    auto counts =
        orvane::bench::RunImportWorkers(bg, **store, world.world.resolver,
                                        {.workers = 32,
                                         .ffprobe = inputs->ffprobe,
                                         .scratchDir = (templ.parent_path() / "scratch").string()});
    if (!counts) return counts.error();
    std::printf("music: imported %lld tracks, %lld albums, %lld artists in %.1f s\n",
                static_cast<long long>(counts->tracks), static_cast<long long>(counts->albums),
                static_cast<long long>(counts->artists), counts->seconds);
    if (Error err = (*store)->Close()) return err;
  }
  std::vector<RunFigures> runs;
  for (int r = 0; r < kRuns; ++r) {
    const fs::path dir = work / ("music-" + std::to_string(r));
    if (Error err = orvane::bench::CopyDatabaseFiles(templ, dir / "library.db")) return err;
    auto store = Store::Open((dir / "library.db").string());
    if (!store) return store.error();
    auto ids = entityIDs(**store, "SELECT id FROM entities ORDER BY id");
    if (!ids) return ids.error();
    auto albums = entityIDs(**store,
                            "SELECT id FROM entities WHERE type = 'music.album' "
                            "ORDER BY id LIMIT 1");
    if (!albums) return albums.error();
    if (albums->empty()) return Error::New("the import made no album");
    (void)(*store)->Close();
    const RunSetting setting{.path = (dir / "library.db").string(),
                             .dir = dir.string(),
                             .jobs = std::move(*ids),
                             .readTarget = albums->front()};
    if (Error err = runAndPrint(world, "music", r, setting, runs)) return err;
    fs::remove_all(dir);
  }
  return runs;
}

// --- b. the benchmark catalogue ---

// The options of the cached benchmark catalogue the runs copy; a "skipped"
// error when it is not cached.
Result<orvane::bench::CatalogGenOptions> cachedCatalogue() {
  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  if (!fs::exists(cached)) {
    return Error::New("skipped, no cached catalogue at " + cached +
                      " (make it with build/bench/bench_catalog)");
  }
  return options;
}

Result<std::vector<RunFigures>> catalogueWorkload(ServerWorld& world, const fs::path& work) {
  auto chosen = cachedCatalogue();
  if (!chosen) return chosen.error();
  const orvane::bench::CatalogGenOptions& options = *chosen;
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  const int64_t jobs = std::max<int64_t>(
      100, static_cast<int64_t>(static_cast<double>(kCatalogueJobs) * options.scale));
  const std::string album = orvane::bench::PickCatalogSamples(options).album;
  std::printf("catalogue: copies of %s, %lld jobs a run\n", cached.c_str(),
              static_cast<long long>(jobs));
  std::vector<RunFigures> runs;
  std::string path;
  for (int r = 0; r < kRuns; ++r) {
    // Every run on a fresh copy, so that each finds the catalogue as the
    // generator left it.
    auto copied = orvane::bench::CopyBenchCatalog(options, (work / "catalogue").string());
    if (!copied) return copied.error();
    path = *copied;
    auto store = Store::Open(path);
    if (!store) return store.error();
    auto ids = entityIDs(**store,
                         "SELECT id FROM entities WHERE type <> 'music.track' "
                         "ORDER BY id LIMIT " +
                             std::to_string(jobs));
    if (!ids) return ids.error();
    if (static_cast<int64_t>(ids->size()) < jobs) {
      return orvane::base::errorf("the catalogue has {} entities besides tracks, {} wanted",
                                  ids->size(), jobs);
    }
    const fs::path dir = work / ("catalogue-" + std::to_string(r));
    fs::create_directories(dir);
    (void)(*store)->Close();
    const RunSetting setting{
        .path = path, .dir = dir.string(), .jobs = std::move(*ids), .readTarget = album};
    if (Error err = runAndPrint(world, "catalogue", r, setting, runs)) return err;
    fs::remove_all(dir);
  }
  orvane::bench::RemoveDatabaseFiles(path);
  return runs;
}

// --- c. the NFO films, scanned through the server ---

// A request of the local console to the Server's handler; the answer's
// JSON, or its status and body as the error.
Result<orvane::base::JsonValue> consoleCall(orvane::server::Server& server, const char* method,
                                            const std::string& target, std::string body = "") {
  orvane::server::testing::ResponseRecorder w;
  auto r = orvane::server::testing::MakeRequest(method, target, std::move(body));
  r.ctx = orvane::server::http::WithConsole(Context::Background());
  server.Handler()(w, r);
  if (w.code() / 100 != 2) {
    return orvane::base::errorf("{} {}: {} {}", method, target, w.code(), w.body());
  }
  return orvane::base::ParseJson(w.body());
}

Result<std::vector<RunFigures>> filmWorkload(ServerWorld& world, const fs::path& work) {
  const fs::path films = orvane::bench::NFOFilmTree();
  std::vector<RunFigures> runs;
  for (int r = 0; r < kRuns; ++r) {
    const fs::path dir = work / ("films-" + std::to_string(r));
    fs::create_directories(dir);
    double scanSeconds = 0;
    auto scanned = [&](orvane::server::Server& server, Store& store) -> Result<std::string> {
      orvane::base::JsonObject lib{{"name", "Films"}, {"modeId", "movies"}, {"type", "movies"}};
      lib["folders"] = orvane::base::JsonArray{films.string()};
      auto created = consoleCall(server, "POST", "/api/libraries",
                                 orvane::base::SerializeJson(orvane::base::JsonValue(lib)));
      if (!created) return created.error();
      const auto* id = created->as_object().if_contains("id");
      if (id == nullptr || !id->is_string()) return Error::New("created library has no id");
      const std::string libraryId(id->as_string());
      const auto start = Clock::now();
      auto scan = consoleCall(server, "POST", "/api/libraries/" + libraryId + "/scan");
      if (!scan) return scan.error();
      // The scan's end: the hub has no run active or waiting.
      while (server.scan().hub().active()) std::this_thread::sleep_for(kPoll);
      scanSeconds = seconds(Clock::now() - start);
      const auto phase = server.scan().hub().snapshot()[libraryId].phase;
      if (phase != "done") return Error::New("the scan ended in phase " + phase);
      auto film = entityIDs(
          store, "SELECT id FROM entities WHERE type = 'movies.movie' ORDER BY id LIMIT 1");
      if (!film) return film.error();
      if (film->empty()) return Error::New("the scan made no film");
      return film->front();
    };
    auto figures = runOnce(
        world, {.path = (dir / "library.db").string(), .dir = dir.string(), .prepare = scanned});
    if (!figures) return figures.error();
    figures->note = "scan " + std::to_string(scanSeconds).substr(0, 5) + " s; " + figures->note;
    printRun("films", r, *figures);
    runs.push_back(*figures);
    fs::remove_all(dir);
  }
  return runs;
}

// --- d. the AcousticBrainz dump ---

constexpr int64_t kDumpRows = 100'000;
constexpr int kDumpLookups = 50'000;
constexpr int kDumpThreads = 8;

struct DumpFigures {
  double buildSeconds = 0;
  double lookupsPerSecond = 0;          // one thread
  double parallelLookupsPerSecond = 0;  // kDumpThreads threads
  int64_t found = 0;                    // of the one thread's lookups
  double peakRSSMB = 0;
};

// The recording identifier of generated row i, in the service's form.
std::string dumpRecording(int64_t i) {
  const auto h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", h >> 32, (h >> 16) & 0xffff,
                     (h >> 4) & 0xfff, h & 0xfff, static_cast<uint64_t>(i));
}

// One row in the dump's usual shape: the nine descriptors read, each with
// its class probabilities, inside "highlevel", and a little metadata.
std::string dumpRow(int64_t i) {
  std::string out = R"({"mbid":")" + dumpRecording(i) + R"(","highlevel":{)";
  const char* names[] = {"mood_happy",      "mood_sad",     "mood_aggressive",
                         "mood_relaxed",    "mood_party",   "mood_acoustic",
                         "mood_electronic", "danceability", "voice_instrumental"};
  for (std::size_t k = 0; k < std::size(names); ++k) {
    const std::string cls = std::string(names[k]).substr(std::string(names[k]).find('_') + 1);
    const double p = static_cast<double>((i * 31 + static_cast<int64_t>(k) * 17) % 97) / 97.0;
    if (k > 0) out += ",";
    out += fmt::format(
        R"("{}":{{"value":"{}","probability":{:.6f},"all":{{"{}":{:.6f},"not_{}":{:.6f}}}}})",
        names[k], p >= 0.5 ? cls : "not_" + cls, p >= 0.5 ? p : 1 - p, cls, p, cls, 1 - p);
  }
  out += R"(},"metadata":{"version":{"essentia":"2.1-beta2"},"audio_properties":{"length":)" +
         std::to_string(120 + i % 300) + "}}}\n";
  return out;
}

Result<std::vector<DumpFigures>> dumpWorkload(const fs::path& work) {
  const int64_t rows = EnvCount("ORVANE_BENCH_DUMP_ROWS", kDumpRows);
  fs::create_directories(work);
  const fs::path dump = work / "acousticbrainz.jsonl";
  {
    std::ofstream f(dump, std::ios::binary | std::ios::trunc);
    for (int64_t i = 0; i < rows; ++i) f << dumpRow(i);
    if (!f.good()) return orvane::base::errorf("write {}", dump.string());
  }
  std::printf("acousticbrainz: a dump of %lld rows, %.1f MiB\n", static_cast<long long>(rows),
              static_cast<double>(fs::file_size(dump)) / (1 << 20));
  // The same shuffled rows for every run and thread.
  std::vector<std::string> wanted;
  std::mt19937_64 rng(59);
  std::uniform_int_distribution<int64_t> pick(0, rows - 1);
  for (int k = 0; k < kDumpLookups; ++k) wanted.push_back(dumpRecording(pick(rng)));
  auto input = [](const std::string& id) {
    orvane::enrich::Input in;
    in.modeId = "music";
    in.entityType = "music.track";
    in.externalIds.push_back({.provider = "musicbrainz.recording", .externalId = id});
    return in;
  };

  std::vector<DumpFigures> runs;
  for (int r = 0; r < kRuns; ++r) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(dump.string() + ".orvane-index.db" + suffix);
    }
    DumpFigures out;
    const bool reset = orvane::bench::ResetPeakRSS();
    auto provider = orvane::musicproviders::NewAcousticBrainzProvider(dump.string());
    auto start = Clock::now();
    auto first = provider->Enrich(Context::Background(), input(wanted.front()));
    out.buildSeconds = seconds(Clock::now() - start);
    if (!first) return first.error();

    start = Clock::now();
    for (const std::string& id : wanted) {
      auto got = provider->Enrich(Context::Background(), input(id));
      if (!got) return got.error();
      out.found += got->found ? 1 : 0;
    }
    out.lookupsPerSecond = static_cast<double>(wanted.size()) / seconds(Clock::now() - start);

    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    start = Clock::now();
    for (int t = 0; t < kDumpThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t k = static_cast<std::size_t>(t); k < wanted.size(); k += kDumpThreads) {
          if (!provider->Enrich(Context::Background(), input(wanted[k]))) failed = true;
        }
      });
    }
    for (auto& th : threads) th.join();
    if (failed) return Error::New("a parallel lookup failed");
    out.parallelLookupsPerSecond =
        static_cast<double>(wanted.size()) / seconds(Clock::now() - start);
    out.peakRSSMB = orvane::bench::PeakRSSMB();
    std::printf(
        "%-9s %4d build %.2f s, %.0f lookups/s, %.0f lookups/s on %d threads, "
        "%lld of %zu found, peak %.1f MiB%s\n",
        "acousticbrainz", r, out.buildSeconds, out.lookupsPerSecond, out.parallelLookupsPerSecond,
        kDumpThreads, static_cast<long long>(out.found), wanted.size(), out.peakRSSMB,
        reset ? "" : " (peak RSS counts from the start)");
    runs.push_back(out);
  }
  fs::remove_all(work);
  return runs;
}

void printDumpMedians(const std::vector<DumpFigures>& runs) {
  if (runs.empty()) return;
  auto med = [&](double DumpFigures::*field) {
    std::vector<double> v;
    for (const DumpFigures& f : runs) v.push_back(f.*field);
    return Percentile(std::move(v), 0.5);
  };
  std::printf("acousticbrainz: medians of %zu runs\n", runs.size());
  std::printf("  index build       %10.2f s\n", med(&DumpFigures::buildSeconds));
  std::printf("  lookups/s         %10.0f   goal >= 5,000/s (one thread)\n",
              med(&DumpFigures::lookupsPerSecond));
  std::printf("  lookups/s         %10.0f   (%d threads)\n",
              med(&DumpFigures::parallelLookupsPerSecond), kDumpThreads);
  std::printf("  peak RSS          %10.1f MiB\n", med(&DumpFigures::peakRSSMB));
}

// --- e. season batches over the catalogue's series ---

// One season of the catalogue's series as the batches see it.
struct SeasonPlan {
  std::string id{};
  int64_t number = 0;
  int64_t index = 0;                // in the plan, for the episodes' identifiers
  std::vector<int64_t> episodes{};  // the episode numbers its episodes carry
  int wave = 0;                     // the wave its show is queued in
};

// The catalogue's series: the shows in identifier order, cut into waves of
// as many shows as the Server has online workers, and their seasons.
struct SeriesPlan {
  std::vector<std::vector<std::string>> waves{};  // show identifiers
  std::vector<std::vector<std::string>> waveSeasons{};
  std::map<std::string, int64_t> showNumbers{};  // show identifier -> its service number
  std::map<std::string, SeasonPlan> seasons{};
  int64_t episodes = 0;
};

// The series of the catalogue in store, in waves of waveSize shows.
Result<SeriesPlan> readSeriesPlan(Store& store, int64_t waveSize) {
  SeriesPlan plan;
  auto shows = entityIDs(store, "SELECT id FROM entities WHERE type = 'tv.show' ORDER BY id");
  if (!shows) return shows.error();
  std::map<std::string, int> waveOf;
  for (std::size_t i = 0; i < shows->size(); ++i) {
    const auto wave = static_cast<std::size_t>(static_cast<int64_t>(i) / waveSize);
    if (wave == plan.waves.size()) plan.waves.emplace_back();
    plan.waves[wave].push_back((*shows)[i]);
    waveOf[(*shows)[i]] = static_cast<int>(wave);
    plan.showNumbers[(*shows)[i]] = 100'000 + static_cast<int64_t>(i);
  }
  plan.waveSeasons.resize(plan.waves.size());
  Error err = store.DB().Query(
      Context::Background(),
      "SELECT s.id, r.to_entity_id, COALESCE(json_extract(s.attrs, '$.season'), 0) "
      "FROM relationships r JOIN entities s ON s.id = r.from_entity_id "
      "WHERE r.rel_type = 'tv.in_show' AND s.type = 'tv.season' ORDER BY s.id",
      {}, [&](const sql::Row& r) {
        auto wave = waveOf.find(r.Text(1));
        if (wave == waveOf.end()) return Error();
        SeasonPlan s{.id = r.Text(0),
                     .number = r.Int(2),
                     .index = static_cast<int64_t>(plan.seasons.size()),
                     .wave = wave->second};
        plan.waveSeasons[static_cast<std::size_t>(s.wave)].push_back(s.id);
        plan.seasons.emplace(s.id, std::move(s));
        return Error();
      });
  if (err) return err;
  err = store.DB().Query(Context::Background(),
                         "SELECT r.to_entity_id, COALESCE(json_extract(e.attrs, '$.episode'), 0) "
                         "FROM relationships r JOIN entities e ON e.id = r.from_entity_id "
                         "WHERE r.rel_type = 'tv.in_season' AND e.type = 'tv.episode'",
                         {}, [&](const sql::Row& r) {
                           auto season = plan.seasons.find(r.Text(0));
                           if (season == plan.seasons.end() || r.Int(1) <= 0) return Error();
                           season->second.episodes.push_back(r.Int(1));
                           ++plan.episodes;
                           return Error();
                         });
  if (err) return err;
  for (auto& [id, s] : plan.seasons) std::sort(s.episodes.begin(), s.episodes.end());
  if (plan.seasons.empty()) return Error::New("the catalogue has no season");
  return plan;
}

// The stand-in film and television service. Its identifier is the real
// one's, "tmdb", a network provider: the catalogue's "tv" mode has Wikidata
// and Wikipedia (network providers, registered without keys), so the local
// stage leaves the batches to the online stage, which asks them after a
// show's online run found something; the loopback fake finds nothing, so
// the stand-in finds every show of the plan itself. Each season is answered
// with a batch numbering its episodes (an IMDb identifier and an air date
// each). A season's call waits until its wave is let through, so that a
// wave's batches run with nothing else going on.
class SeasonBatchService final : public orvane::enrich::Provider,
                                 public orvane::enrich::TVEpisodeBatchProvider {
 public:
  explicit SeasonBatchService(SeriesPlan plan) : plan_(std::move(plan)) {}

  Result<orvane::enrich::Outcome> Enrich(const Context&,
                                         const orvane::enrich::Input& in) const override {
    auto show = plan_.showNumbers.find(in.entityId);
    if (in.entityType != "tv.show" || show == plan_.showNumbers.end()) {
      return orvane::enrich::NotFound();
    }
    orvane::enrich::Result r;
    r.overview = "A series of the benchmark catalogue, found by the season batch stand-in.";
    r.externalIds = {{.provider = "tmdb", .externalId = std::to_string(show->second)}};
    return orvane::enrich::Found(std::move(r));
  }
  bool ForMode(std::string_view mode) const override { return mode == "tv"; }
  std::string ID() const override { return "tmdb"; }

  Result<orvane::enrich::Outcome> EnrichTVEpisodeBatch(
      const Context& ctx, const orvane::enrich::Input& in) const override {
    auto it = plan_.seasons.find(in.entityId);
    if (it == plan_.seasons.end()) return orvane::enrich::NotFound();
    const SeasonPlan& season = it->second;
    {
      std::unique_lock lock(mu_);
      if (through_ <= season.wave) {
        ++waiting_;
        while (through_ <= season.wave && !ctx.Done()) {
          cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        --waiting_;
      }
    }
    if (ctx.Done()) return ctx.Err();
    orvane::enrich::Result r;
    r.attrs["tvEpisodeBatchChecked"] = true;
    for (int64_t n : season.episodes) {
      orvane::enrich::TVEpisode e;
      e.season = season.number;
      e.episode = n;
      e.title = "Episode " + std::to_string(n);
      e.airDate = fmt::format("2020-{:02d}-{:02d}", 1 + n / 28 % 12, 1 + n % 28);
      e.externalIds = {{.provider = "imdb",
                        .externalId = fmt::format("tt{}{:04d}", 1'000'000 + season.index, n)}};
      r.tvEpisodes.push_back(std::move(e));
    }
    return orvane::enrich::Found(std::move(r));
  }

  // Calls waiting for their wave now.
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Lets the calls of the waves before wave through.
  void letThrough(int wave) {
    std::lock_guard lock(mu_);
    through_ = wave;
    cv_.notify_all();
  }

 private:
  const SeriesPlan plan_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int waiting_ = 0;
  int through_ = 0;
};

struct SeasonFigures {
  int64_t shows = 0;
  int64_t seasons = 0;   // of the plan
  int64_t batched = 0;   // seasons whose "tvSeasonBatchStatus" is "ok" at the end
  int64_t episodes = 0;  // episodes whose "tvEpisodeBatchStatus" is "ok" at the end
  int64_t waves = 0;
  double settleSeconds = 0;  // the settling Server before the timed one
  int64_t removedJobs = 0;   // enrichment jobs the starts queued, removed (settleServer)
  double seconds = 0;        // the waves, from the first one's queueing to the last one's end
  double batchSeconds = 0;   // the batch phases, summed
  int64_t takes = 0;         // writer-lock takes in the batch phases
  int64_t batches = 0;       // the apply writer's batches in the batch phases
  double takesPerSeason = 0;
  double batchesPerSeason = 0;
  double holdP99Ms = 0;  // the timed Server's whole run
  double seasonsPerSecond = 0;
  std::string note{};
};

// The enrichment queues have no job pending or running and the others none
// running (the import workers leave the catalogue's pending metadata and
// artwork jobs alone: its library folders are unreachable); finished
// counts the jobs the queues completed or failed, busy names the queues
// with work.
Result<bool> queuesIdle(Store& store, int64_t* finishedJobs = nullptr,
                        std::string* busy = nullptr) {
  auto stats = store.fileQueues().ImportQueueStats(Context::Background());
  if (!stats) return stats.error();
  const std::pair<const char*, const orvane::core::QueueProgress*> queues[] = {
      {"metadata", &stats->metadata},       {"analysis", &stats->analysis},
      {"enrich", &stats->enrich},           {"artwork", &stats->artwork},
      {"refresh", &stats->metadataRefresh}, {"online", &stats->online}};
  bool idle = true;
  int64_t done = 0;
  if (busy != nullptr) busy->clear();
  for (const auto& [name, q] : queues) {
    const bool enrichment = q == &stats->enrich || q == &stats->online;
    if (q->running > 0 || (enrichment && q->pending > 0)) {
      idle = false;
      if (busy != nullptr) {
        *busy += fmt::format("{}{} {} pending, {} running", busy->empty() ? "" : "; ", name,
                             q->pending, q->running);
      }
    }
    done += finished(*q);
  }
  if (finishedJobs != nullptr) *finishedJobs = done;
  return idle;
}

// Polls every `every` until done() answers true: an error when either
// function fails, or when progress() has not changed for kStall.
Error pollUntil(const std::string& what, const std::function<Result<bool>()>& done,
                const std::function<Result<int64_t>()>& progress, std::chrono::microseconds every) {
  auto last = progress();
  if (!last) return last.error();
  auto moved = Clock::now();
  while (true) {
    auto d = done();
    if (!d) return d.error();
    if (*d) return {};
    auto now = progress();
    if (!now) return now.error();
    if (*now != *last) {
      last = now;
      moved = Clock::now();
    } else if (Clock::now() - moved >= kStall) {
      return Error::New(
          what + ": nothing moved for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStall).count()) + " s");
    }
    std::this_thread::sleep_for(every);
  }
}

// The seasons among ids whose status attribute (key) is "ok".
Result<int64_t> countOk(Store& store, const std::vector<std::string>& ids, const char* key) {
  int64_t n = 0;
  sql::Args args;
  std::string marks;
  for (const std::string& id : ids) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  Error err =
      store.readDB().QueryRow(Context::Background(),
                              fmt::format("SELECT COUNT(*) FROM entities WHERE id IN ({}) AND "
                                          "json_extract(attrs, '$.{}') = 'ok'",
                                          marks, key),
                              args, [&](const sql::Row& r) {
                                n = r.Int(0);
                                return Error();
                              });
  if (err) return err;
  return n;
}

// Removes the pending jobs of both enrichment queues but those of the
// entities kept (a running job runs to its end); answers how many went.
Result<int64_t> removePendingEnrichment(Store& store, const std::vector<std::string>& kept = {}) {
  std::string spared;
  sql::Args args;
  for (const std::string& id : kept) {
    spared += spared.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  const std::string except = spared.empty() ? "" : " AND entity_id NOT IN (" + spared + ")";
  auto hold = store.HoldWriter();
  auto tx = store.DB().Begin(Context::Background());
  if (!tx) return tx.error();
  int64_t removed = 0;
  for (const char* table : {"enrich_queue", "online_enrich_queue"}) {
    auto r =
        tx->Exec(Context::Background(),
                 fmt::format("DELETE FROM {} WHERE status = 'pending'{}", table, except), args);
    if (!r) return r.error();
    removed += r->rowsAffected;
  }
  if (Error err = tx->Commit()) return err;
  return removed;
}

// Removes the enrichment jobs pending until the queues are idle
// (queuesIdle; jobs already claimed run, and what they queue for the online
// stage goes at the next look). Adds the jobs removed to removed.
Error removeUntilIdle(Store& store, int64_t& removed) {
  std::string busy;
  Error err = pollUntil(
      "settling the queues",
      [&]() -> Result<bool> {
        auto gone = removePendingEnrichment(store);
        if (!gone) return gone.error();
        removed += *gone;
        return queuesIdle(store, nullptr, &busy);
      },
      [&]() -> Result<int64_t> {
        int64_t done = 0;
        auto idle = queuesIdle(store, &done);
        if (!idle) return idle.error();
        return done + removed;
      },
      kPoll);
  return err ? orvane::base::wrap(err, busy) : err;
}

// Music enrichment jobs queued or queued again since since (a queue time).
Result<int64_t> musicJobsSince(Store& store, const std::string& since) {
  int64_t n = 0;
  Error err = store.readDB().QueryRow(
      Context::Background(),
      "SELECT COUNT(*) FROM enrich_queue q JOIN entities e ON e.id = q.entity_id "
      "WHERE q.updated_at >= ? AND e.mode_id = 'music'",
      {since}, [&](const sql::Row& r) {
        n = r.Int(0);
        return Error();
      });
  if (err) return err;
  return n;
}

// On a Server just started over store: stops its delayed music metadata
// finalisation, waits until its start-up maintenance (which last completed
// at before) has run and removes the enrichment jobs pending until the
// queues are idle. The catalogue's starts queue enrichment of their own:
// the first the music albums and artists an engine upgrade revisits, and
// every process, when the music metadata finalisation runs (30 s in, or
// after a music online job once the queues are idle), the music library's
// albums, artists and genres: 50,000 jobs and more at the full size, most
// of them also for the online stage, a quarter of an hour of work that has
// nothing to do with the seasons. Adds the jobs removed to removed.
Error settleServer(orvane::server::Server& server, Store& store, orvane::base::Time before,
                   int64_t& removed) {
  // Only the delayed finalisation: a later Stop (the Server's shutdown)
  // finds it stopped.
  server.import().Stop();
  if (Error err = waitForStartupMaintenance(store, before)) return err;
  return removeUntilIdle(store, removed);
}

// Runs the music metadata finalisation of the Server's process now, while
// its online workers wait at the first wave's batches: the music jobs it
// queues go before any of them reaches the online stage. (Every music
// result applied makes the finalisation due again, and the one a music
// online job's end runs queues the whole music library once more; with
// the loopback fake finding nothing lasting, that would go on all along.)
// It is asked until its jobs show: a run already under way is cut short
// and starts over.
Error finalizeMusicNow(orvane::server::Server& server, Store& store) {
  const std::string since = orvane::base::FormatNineTime(store.fileQueues().queueNow());
  server.import().invalidateMetadataFinalization();
  int64_t queued = 0;
  return pollUntil(
      "the music metadata finalisation",
      [&]() -> Result<bool> {
        server.import().finalizeMetadataPassIfIdle(Context::Background(), "music");
        auto n = musicJobsSince(store, since);
        if (!n) return n.error();
        queued = *n;
        return queued > 0;
      },
      [&]() -> Result<int64_t> { return queued; }, kPoll * 10);
}

// Settles the primed catalogue, untimed, so that the timed Server's start
// finds the one-time repairs of a second start done: the enrichment jobs
// the priming queued are removed, then a Server with import workers runs
// its start (settleServer). Answers the seconds; adds the jobs removed to
// removed.
Result<double> settleQueues(ServerWorld& world, const RunSetting& setting, int64_t& removed) {
  auto store = Store::Open(setting.path);
  if (!store) return store.error();
  auto gone = removePendingEnrichment(**store);
  if (!gone) return gone.error();
  removed += *gone;
  auto before = orvane::bench::StartupMaintenanceDone(**store);
  if (!before) return before.error();
  const auto start = Clock::now();
  auto server = world.start(**store, setting.dir, kImportWorkers);
  Error err = settleServer(*server, **store, *before, removed);
  const double took = seconds(Clock::now() - start);
  server->Shutdown();
  server.reset();
  if (Error closed = (*store)->Close(); !err) err = closed;
  if (err) return err;
  return took;
}

// The timed part: the waves one after another on one Server. A wave's shows
// are queued (forced) and run their local and online jobs until each of
// them waits at its first season's batch (the pending jobs of other
// entities removed as they come); then whatever else was queued goes (the
// first wave also runs the music finalisation then) until the
// queues are idle, the batches are let through, and the batch phase lasts
// until every season of the wave is "ok" and the writer lock has been left
// alone for a while (what follows the seasons' units, the search index's
// refresh included, counts with them).
Result<SeasonFigures> seasonRun(ServerWorld& world, const RunSetting& setting,
                                const SeriesPlan& plan, int64_t onlineWorkers) {
  auto opened = Store::Open(setting.path);
  if (!opened) return opened.error();
  std::unique_ptr<Store> store = std::move(*opened);
  SeasonFigures out;
  out.shows = static_cast<int64_t>(plan.showNumbers.size());
  out.seasons = static_cast<int64_t>(plan.seasons.size());
  out.waves = static_cast<int64_t>(plan.waves.size());
  auto service = std::make_shared<SeasonBatchService>(plan);
  auto maintained = orvane::bench::StartupMaintenanceDone(*store);
  if (!maintained) return maintained.error();
  auto server = world.start(*store, setting.dir, kImportWorkers, onlineWorkers);
  server->addEnrichProviderForTest(service);
  // The Server's own start settles before the first wave.
  if (Error err = settleServer(*server, *store, *maintained, out.removedJobs)) {
    server.reset();
    (void)store->Close();
    return err;
  }
  orvane::graph::MetadataWriteBatcher* writer = server->metadataWritesForTest();
  auto takes = [&] { return store->writerLockStats().takes; };
  const auto start = Clock::now();
  constexpr auto kBatchPoll = std::chrono::microseconds(500);
  // The writer lock left alone this long ends a batch phase.
  constexpr auto kQuiet = std::chrono::milliseconds(50);

  Error err;
  for (std::size_t w = 0; w < plan.waves.size() && !err; ++w) {
    const std::vector<std::string>& shows = plan.waves[w];
    const std::vector<std::string>& seasons = plan.waveSeasons[w];
    err = store->enrichQueues().EnqueueEnrichJobs(Context::Background(), shows, /*force=*/true);
    if (err) break;
    server->import().wake();
    int64_t finishedJobs = 0;
    std::string busy;
    err = pollUntil(
        "wave " + std::to_string(w) + "'s shows",
        [&]() -> Result<bool> {
          auto idle = queuesIdle(*store, &finishedJobs, &busy);
          if (!idle) return idle.error();
          // Work the wave's shows did not queue (the music library the
          // finalisation queues again after a local job's end, say) goes
          // before a worker claims it: the shows would wait behind it.
          if (!*idle) {
            auto gone = removePendingEnrichment(*store, shows);
            if (!gone) return gone.error();
            out.removedJobs += *gone;
          }
          return service->waiting() == static_cast<int>(shows.size());
        },
        [&]() -> Result<int64_t> { return finishedJobs + service->waiting(); }, kBatchPoll);
    if (err) {
      err = orvane::base::errorf("{}; {} of {} shows at their batches; {}", err.message(),
                                 service->waiting(), shows.size(), busy);
      break;
    }
    if (w == 0) err = finalizeMusicNow(*server, *store);
    // Whatever else was queued goes: the wave's shows are through their
    // jobs.
    if (!err) err = removeUntilIdle(*store, out.removedJobs);
    if (err) break;

    const int64_t takesBefore = takes();
    const int64_t batchesBefore = writer != nullptr ? writer->Batches() : 0;
    const auto phase = Clock::now();
    service->letThrough(static_cast<int>(w) + 1);
    int64_t ok = 0;
    err = pollUntil(
        "wave " + std::to_string(w) + "'s seasons",
        [&]() -> Result<bool> {
          auto n = countOk(*store, seasons, "tvSeasonBatchStatus");
          if (!n) return n.error();
          ok = *n;
          return ok == static_cast<int64_t>(seasons.size());
        },
        [&]() -> Result<int64_t> { return ok; }, kBatchPoll);
    if (err) break;
    out.batchSeconds += seconds(Clock::now() - phase);
    // The tail: until the lock has not been taken for kQuiet and every
    // queue is idle.
    int64_t seen = takes();
    auto since = Clock::now();
    const auto until = since + kStall;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(kPoll);
      if (takes() != seen) {
        seen = takes();
        since = Clock::now();
        continue;
      }
      auto idle = queuesIdle(*store);
      if (!idle) {
        err = idle.error();
        break;
      }
      if (*idle && Clock::now() - since >= kQuiet) break;
    }
    out.takes += takes() - takesBefore;
    if (writer != nullptr) out.batches += writer->Batches() - batchesBefore;
  }
  out.seconds = seconds(Clock::now() - start);
  const orvane::graph::WriterLockStats lock = store->writerLockStats();
  // Whatever stopped the waves, no call waits any longer.
  service->letThrough(static_cast<int>(plan.waves.size()) + 1);
  server->Shutdown();
  server.reset();
  if (err) {
    (void)store->Close();
    return err;
  }
  std::vector<std::string> seasonIds, episodeIds;
  for (const auto& [id, s] : plan.seasons) seasonIds.push_back(id);
  auto batched = countOk(*store, seasonIds, "tvSeasonBatchStatus");
  auto episodes = entityIDs(*store,
                            "SELECT id FROM entities WHERE type = 'tv.episode' AND "
                            "json_extract(attrs, '$.tvEpisodeBatchStatus') = 'ok'");
  (void)store->Close();
  if (!batched) return batched.error();
  if (!episodes) return episodes.error();
  out.batched = *batched;
  out.episodes = static_cast<int64_t>(episodes->size());
  if (out.batched < out.seasons) {
    out.note += std::to_string(out.seasons - out.batched) + " seasons not batched; ";
  }
  const double written = static_cast<double>(std::max<int64_t>(out.batched, 1));
  out.takesPerSeason = static_cast<double>(out.takes) / written;
  out.batchesPerSeason = static_cast<double>(out.batches) / written;
  out.holdP99Ms = millis(lock.holdP99);
  out.seasonsPerSecond =
      out.batchSeconds > 0 ? static_cast<double>(out.batched) / out.batchSeconds : 0;
  return out;
}

void printSeasonRun(int run, const SeasonFigures& f) {
  std::printf(
      "%-9s %4d %lld shows in %lld waves, %lld of %lld seasons batched (%lld episodes), "
      "%.2f s (batch phases %.2f s; settling before %.1f s, %lld queued jobs removed), "
      "takes/season %.3f, batches/season %.3f, hold p99 %.2f ms, %.0f seasons/s %s\n",
      "seasons", run, static_cast<long long>(f.shows), static_cast<long long>(f.waves),
      static_cast<long long>(f.batched), static_cast<long long>(f.seasons),
      static_cast<long long>(f.episodes), f.seconds, f.batchSeconds, f.settleSeconds,
      static_cast<long long>(f.removedJobs), f.takesPerSeason, f.batchesPerSeason, f.holdP99Ms,
      f.seasonsPerSecond, f.note.c_str());
}

void printSeasonMedians(const std::vector<SeasonFigures>& runs) {
  if (runs.empty()) return;
  auto med = [&](auto field) {
    std::vector<double> v;
    for (const SeasonFigures& f : runs) v.push_back(static_cast<double>(f.*field));
    return Percentile(std::move(v), 0.5);
  };
  std::printf("seasons: medians of %zu runs\n", runs.size());
  std::printf("  seasons batched   %10.0f   of %lld\n", med(&SeasonFigures::batched),
              static_cast<long long>(runs.front().seasons));
  std::printf("  lock takes/season %10.3f   goal <= 1 (the batch phases' takes / seasons)\n",
              med(&SeasonFigures::takesPerSeason));
  std::printf("  batches/season    %10.3f   (the apply writer's batches in the batch phases)\n",
              med(&SeasonFigures::batchesPerSeason));
  std::printf("  lock hold p99     %10.2f ms (the timed Server's whole run)\n",
              med(&SeasonFigures::holdP99Ms));
  std::printf("  seasons/s         %10.0f   (seasons / the batch phases' seconds)\n",
              med(&SeasonFigures::seasonsPerSecond));
}

Result<std::vector<SeasonFigures>> seasonWorkload(ServerWorld& world, const fs::path& work) {
  auto chosen = cachedCatalogue();
  if (!chosen) return chosen.error();
  const orvane::bench::CatalogGenOptions& options = *chosen;
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  const int64_t onlineWorkers = EnvCount("ORVANE_BENCH_ENRICH_ONLINE",
                                         orvane::server::pipeline::kEnrichOnlineConcurrencyDefault);
  std::vector<SeasonFigures> runs;
  std::string path;
  for (int r = 0; r < kRuns; ++r) {
    auto copied = orvane::bench::CopyBenchCatalog(options, (work / "catalogue").string());
    if (!copied) return copied.error();
    path = *copied;
    SeriesPlan plan;
    {
      auto store = Store::Open(path);
      if (!store) return store.error();
      auto read = readSeriesPlan(**store, onlineWorkers);
      (void)(*store)->Close();
      if (!read) return read.error();
      plan = std::move(*read);
    }
    if (r == 0) {
      std::printf(
          "seasons: copies of %s, %zu shows, %zu seasons, %lld episodes, waves of %lld "
          "shows (the online workers)\n",
          cached.c_str(), plan.showNumbers.size(), plan.seasons.size(),
          static_cast<long long>(plan.episodes), static_cast<long long>(onlineWorkers));
    }
    const fs::path dir = work / ("seasons-" + std::to_string(r));
    fs::create_directories(dir);
    const RunSetting setting{
        .path = path, .dir = dir.string(), .readTarget = plan.waves.front().front()};
    auto primed = primeRun(world, setting);
    if (!primed) return primed.error();
    int64_t removed = 0;
    auto settled = settleQueues(world, setting, removed);
    if (!settled) return settled.error();
    auto figures = seasonRun(world, setting, plan, onlineWorkers);
    if (!figures) return figures.error();
    figures->settleSeconds = *settled;
    figures->removedJobs += removed;
    printSeasonRun(r, *figures);
    runs.push_back(std::move(*figures));
    fs::remove_all(dir);
  }
  orvane::bench::RemoveDatabaseFiles(path);
  return runs;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path work =
      fs::temp_directory_path() / ("orvane-enrich-local-bench-" + orvane::base::NewID());
  fs::create_directories(work);
  std::printf("enrich_local_bench: %lld import workers, local total %lld, work in %s\n",
              static_cast<long long>(kImportWorkers), static_cast<long long>(kLocalConcurrency),
              work.c_str());
  ServerWorld world;
  struct Entry {
    char key;
    const char* name;
    Workload run;
  };
  const Entry workloads[] = {{'a', "music", musicWorkload},
                             {'b', "catalogue", catalogueWorkload},
                             {'c', "films", filmWorkload}};
  std::vector<std::pair<const char*, std::vector<RunFigures>>> results;
  int status = 0;
  printRunHeader();
  for (const Entry& w : workloads) {
    if (!workloadWanted(w.key)) continue;
    auto runs = w.run(world, work / w.name);
    if (!runs) {
      std::printf("%s: %s\n", w.name, runs.error().message().c_str());
      if (runs.error().message().rfind("skipped", 0) != 0) status = 1;
      continue;
    }
    results.emplace_back(w.name, std::move(*runs));
  }
  std::vector<DumpFigures> dumpRuns;
  if (workloadWanted('d')) {
    auto runs = dumpWorkload(work / "acousticbrainz");
    if (!runs) {
      std::printf("acousticbrainz: %s\n", runs.error().message().c_str());
      status = 1;
    } else {
      dumpRuns = std::move(*runs);
    }
  }
  std::vector<SeasonFigures> seasonRuns;
  if (workloadWanted('e')) {
    auto runs = seasonWorkload(world, work / "seasons");
    if (!runs) {
      std::printf("seasons: %s\n", runs.error().message().c_str());
      if (runs.error().message().rfind("skipped", 0) != 0) status = 1;
    } else {
      seasonRuns = std::move(*runs);
    }
  }
  std::printf("\n");
  for (const auto& [name, runs] : results) printMedians(name, runs);
  printDumpMedians(dumpRuns);
  printSeasonMedians(seasonRuns);
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
