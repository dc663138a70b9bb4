// The local enrichment stage of a running Server (its online stage reaching
// a loopback fake that finds nothing), over three workloads, three runs
// each:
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
//      and on eight (goal >= 5,000 lookups/s); no Server runs.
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
// 1.5x).
//
// ORVANE_BENCH_IMPORT_WORKERS (default 8) and ORVANE_BENCH_ENRICH_LOCAL
// (the local total, drain workers included; default 16) set the Server's
// worker counts; ORVANE_BENCH_WORKLOADS (default "abcd") picks workloads and
// ORVANE_BENCH_RUNS (default 3) the runs of each.
// Working files go to the system's temporary folder and are removed at the
// end; the cached catalogue and the generated folders are only read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "enrich_bench_support.h"
#include "core/progress.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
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
#include "server/access/session_context.h"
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

  std::unique_ptr<orvane::server::Server> start(Store& store, const std::string& dir,
                                                int64_t importWorkers) {
    orvane::server::ServerOptions opts;
    opts.ImportWorkers = importWorkers;
    opts.EnrichLocalConcurrency = kLocalConcurrency;
    return world.start(store, dir, opts, quiet, std::chrono::milliseconds(1));
  }
};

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
  const auto until = Clock::now() + kStartupPatience;
  while (target) {
    auto done = orvane::bench::StartupMaintenanceDone(**store);
    if (!done) {
      target = done.error();
    } else if (before->Before(*done)) {
      break;
    } else if (Clock::now() >= until) {
      target = Error::New("the start-up maintenance did not run");
    } else {
      std::this_thread::sleep_for(kPoll);
    }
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

Result<std::vector<RunFigures>> catalogueWorkload(ServerWorld& world, const fs::path& work) {
  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  if (!fs::exists(cached)) {
    return Error::New("skipped, no cached catalogue at " + cached +
                      " (make it with build/bench/bench_catalog)");
  }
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
  r.ctx = orvane::server::WithConsole(Context::Background());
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
  const char* names[] = {"mood_happy",    "mood_sad",        "mood_aggressive",
                         "mood_relaxed",  "mood_party",      "mood_acoustic",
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
    std::printf("%-9s %4d build %.2f s, %.0f lookups/s, %.0f lookups/s on %d threads, "
                "%lld of %zu found, peak %.1f MiB%s\n",
                "acousticbrainz", r, out.buildSeconds, out.lookupsPerSecond,
                out.parallelLookupsPerSecond, kDumpThreads, static_cast<long long>(out.found),
                wanted.size(), out.peakRSSMB, reset ? "" : " (peak RSS counts from the start)");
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
  std::printf("\n");
  for (const auto& [name, runs] : results) printMedians(name, runs);
  printDumpMedians(dumpRuns);
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
