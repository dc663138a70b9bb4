// Metadata maintenance over a copy of the shared benchmark catalogue
// (catalog_gen.h, the full 600,000 entities unless ORVANE_BENCH_SCALE names
// another scale), with a provider registry of one fake exact-lookup
// provider per built-in mode that answers at once (no network at all).
// Each figure is printed beside its goal, "met" or "MISSED":
//   - the candidate query (EnrichQueues::MetadataRefreshCandidatesForProviders,
//     as a pass asks it) at limit 250 and 5,000, the two alternating: median
//     and p99; goal <= 1 s at 250;
//   - a pass (runMetadataMaintenanceAt, trigger "manual") and
//     enqueueMissingMetadataNow of every incomplete entity, alternating,
//     the queued rows removed between runs so each run does the same work:
//     median time of 3 runs, writer-lock takes per run (goal: a pass <= 3)
//     and the store's writer-lock hold p99 once they ran (goal <= 50 ms);
//   - GET /api/metadata-maintenance through its handler: p99, goal <= 50 ms;
//   - 1,000 refresh jobs through MetadataRefreshWorker (3 runs), of
//     entities given an identifier for it (after the parts above, which
//     therefore measure a catalogue without identifiers; the household part
//     below runs over the changed copy too): wall time per job (goal <= 5 ms)
//     and writer-lock takes per job (goal <= 2);
//   - a player's PUT /api/progress (the household benchmark's handler) and
//     the console's entity detail (the catalogue routes' read), paced as a
//     household's requests, alternating idle with refresh jobs running on
//     another thread (3 rounds each): PUT p99 goal < 100 ms, detail p99
//     goal <= 1.5x idle.
//
// Runs only over a catalogue already in the cache (build/bench/bench_catalog
// makes it) and otherwise says it skipped; ORVANE_BENCH_CACHE names its
// folder. The copy is made in the system's temporary folder (keep TMPDIR
// off tmpfs: the copy is as large as the catalogue) and removed at the end.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/time.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "goal_lines.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"
#include "progress_report.h"
#include "scan_load.h"
#include "server/enrich/enrich_registry.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/metadata_refresh_worker.h"
#include "server/http/session_context.h"
#include "server/maintenance/metadata_maintenance.h"
#include "server/routes/routes_metadata_maintenance.h"
#include "server/testing/recorder.h"

namespace {
namespace mmb {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::bench::Percentile;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kCandidateRounds = 3;  // of each limit, alternating
constexpr int kViewRequests = 200;
constexpr int kRefreshJobs = 1000;
constexpr int kPacedOps = 200;  // of each kind per round
constexpr auto kPace = std::chrono::milliseconds(20);

using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;

// An exact-lookup provider of one mode that answers at once with a
// description long enough to count, so a refresh job writes evidence and a
// projection as a real answer does.
class InstantProvider final : public orvane::enrich::Provider,
                              public orvane::enrich::ExactMetadataProvider {
 public:
  explicit InstantProvider(std::string mode) : mode_(std::move(mode)) {}
  orvane::base::Result<orvane::enrich::Outcome> Enrich(
      const Context&, const orvane::enrich::Input&) const override {
    return orvane::enrich::NotFound();
  }
  orvane::base::Result<orvane::enrich::Outcome> EnrichExact(
      const Context& ctx, const orvane::enrich::Input& in) const override {
    if (orvane::base::Error err = ctx.Err()) return err;
    orvane::enrich::Result r;
    r.overview =
        "A description the bench provider gives " + in.entityId + ", long enough to count as one.";
    return orvane::enrich::Found(std::move(r));
  }
  bool ForMode(std::string_view mode) const override { return mode == mode_; }
  std::string ID() const override { return "bench-" + mode_; }

 private:
  std::string mode_;
};

// The maintenance objects as the server wires them, over the copy.
struct Maintenance {
  explicit Maintenance(Store& store)
      : batcher(&store, Context::Background()),
        service(orvane::server::pipeline::EnrichService::Services{.store = &store,
                                                                  .writes = &batcher}) {
    auto r = std::make_shared<orvane::enrich::Registry>();
    for (std::string_view mode : orvane::server::kBuiltInModes) {
      r->Register(std::make_shared<InstantProvider>(std::string(mode)));
    }
    registry = r;
    auto current = [this] { return registry; };
    maintenance = std::make_unique<orvane::server::maintenance::MetadataMaintenance>(
        orvane::server::maintenance::MetadataMaintenanceDeps{
            .store = &store, .writes = &batcher, .registry = current});
    worker = std::make_unique<orvane::server::pipeline::MetadataRefreshWorker>(
        orvane::server::pipeline::MetadataRefreshWorkerDeps{
            .store = &store,
            .service = &service,
            .registry = current,
            .cache =
                orvane::server::pipeline::ProviderCacheOptions{.store = &store,
                                                               .projection = {.registry = current}},
            .windowedWorkAllowed = [](const Context&) { return true; }});
  }
  ~Maintenance() { maintenance->stop(); }

  orvane::graph::MetadataWriteBatcher batcher;
  orvane::server::pipeline::EnrichService service;
  std::shared_ptr<const orvane::enrich::Registry> registry;
  std::unique_ptr<orvane::server::maintenance::MetadataMaintenance> maintenance;
  std::unique_ptr<orvane::server::pipeline::MetadataRefreshWorker> worker;
};

// Removes every queued row the runs add (the copy's queues start empty), so
// that the next run finds the same candidates.
orvane::base::Error resetQueues(Store& store) {
  for (std::string_view table : {"enrich_queue", "metadata_refresh_queue", "metadata_queue"}) {
    auto res = store.DB().Exec(Context::Background(), fmt::format("DELETE FROM {}", table));
    if (!res) return res.error();
  }
  return orvane::base::Error();
}

orvane::base::Error candidateQuery(Store& store, const Maintenance& m) {
  const std::vector<std::string> providers =
      orvane::server::activeMetadataProviderIDs(m.registry.get());
  std::vector<std::string> modes(std::begin(orvane::server::kBuiltInModes),
                                 std::end(orvane::server::kBuiltInModes));
  std::vector<double> at250, at5000;
  int64_t rows250 = 0, rows5000 = 0;
  const auto day = std::chrono::hours(24);
  for (int i = 0; i < kCandidateRounds; ++i) {
    for (const int64_t limit : {int64_t{250}, int64_t{5000}}) {
      const auto start = Clock::now();
      auto c = store.enrichQueues().MetadataRefreshCandidatesForProviders(
          Context::Background(), orvane::base::Time::Now(), 30 * day, 7 * day, false, false,
          providers, modes, limit);
      const double ms = millis(Clock::now() - start);
      if (!c) return c.error();
      noted(fmt::format("candidates limit {} round {}", limit, i + 1),
            fmt::format("{:.1f} ms", ms));
      (limit == 250 ? at250 : at5000).push_back(ms);
      (limit == 250 ? rows250 : rows5000) = static_cast<int64_t>(c->size());
    }
  }
  verdict(fmt::format("candidates limit 250 ({} rows) median", rows250),
          fmt::format("{:.1f} ms", median(at250)), "<= 1000 ms", median(at250) <= 1000);
  verdict("candidates limit 250 p99", fmt::format("{:.1f} ms", Percentile(at250, 0.99)),
          "<= 1000 ms", Percentile(at250, 0.99) <= 1000);
  noted(fmt::format("candidates limit 5000 ({} rows) median", rows5000),
        fmt::format("{:.1f} ms", median(at5000)));
  noted("candidates limit 5000 p99", fmt::format("{:.1f} ms", Percentile(at5000, 0.99)));
  return orvane::base::Error();
}

orvane::base::Error passes(Store& store, Maintenance& m) {
  std::vector<double> passMs, passTakes, fillMs, fillTakes;
  int64_t passQueued = 0, fillQueued = 0;
  for (int i = 0; i < kRuns; ++i) {
    for (const bool pass : {true, false}) {
      if (auto err = resetQueues(store)) return err;
      const int64_t before = store.writerLockStats().takes;
      const auto start = Clock::now();
      if (pass) {
        orvane::server::maintenance::MetadataMaintenancePass p =
            m.maintenance->runMetadataMaintenanceAt(Context::Background(), "manual", false,
                                                    orvane::base::Time());
        if (p.err) return orvane::base::Error::New("pass: " + p.err.message());
        passQueued = p.run.queued;
      } else {
        orvane::server::maintenance::MissingMetadataQueued q =
            m.maintenance->enqueueMissingMetadataNow(
                Context::Background(), orvane::server::maintenance::kIgnoreAgeBackfillLimit);
        if (q.err) return orvane::base::Error::New("enqueue: " + q.err.message());
        fillQueued = q.queued;
      }
      const double ms = millis(Clock::now() - start);
      const double takes = static_cast<double>(store.writerLockStats().takes - before);
      noted(fmt::format("{} run {}", pass ? "pass" : "enqueue missing", i + 1),
            fmt::format("{:.1f} ms, {:.0f} writer-lock takes", ms, takes));
      (pass ? passMs : fillMs).push_back(ms);
      (pass ? passTakes : fillTakes).push_back(takes);
    }
  }
  if (auto err = resetQueues(store)) return err;
  noted(fmt::format("pass (queued {}) median", passQueued),
        fmt::format("{:.1f} ms", median(passMs)));
  verdict("pass writer-lock takes (median)", fmt::format("{:.0f}", median(passTakes)), "<= 3",
          median(passTakes) <= 3);
  noted(fmt::format("enqueue missing (queued {}) median", fillQueued),
        fmt::format("{:.1f} ms", median(fillMs)));
  noted("enqueue missing writer-lock takes (median)", fmt::format("{:.0f}", median(fillTakes)));
  const orvane::graph::WriterLockStats s = store.writerLockStats();
  verdict("writer-lock hold p99 after the passes", fmt::format("{:.1f} ms", millis(s.holdP99)),
          "<= 50 ms", millis(s.holdP99) <= 50);
  noted("writer lock so far", orvane::graph::FormatWriterLockStats(s));
  return orvane::base::Error();
}

orvane::base::Error view(Maintenance& m) {
  orvane::server::routes::MetadataMaintenanceRoutes routes(m.maintenance.get());
  std::vector<double> ms;
  for (int i = 0; i < kViewRequests; ++i) {
    auto r = orvane::bench::ConsoleRequest("GET", "/api/metadata-maintenance");
    orvane::server::testing::ResponseRecorder w;
    const auto start = Clock::now();
    routes.getMetadataMaintenance(w, r);
    ms.push_back(millis(Clock::now() - start));
    if (w.code() != 200)
      return orvane::base::Error::New(fmt::format("view answered {}: {}", w.code(), w.body()));
  }
  verdict("GET /api/metadata-maintenance p99", fmt::format("{:.2f} ms", Percentile(ms, 0.99)),
          "<= 50 ms", Percentile(ms, 0.99) <= 50);
  return orvane::base::Error();
}

// Gives every artist, album, film, show and season of the copy an
// identifier, so that they are refresh candidates (the generated catalogue
// has none, and an entity without one is queued for enrichment instead).
orvane::base::Error giveIdentities(Store& store) {
  auto res = store.DB().Exec(
      Context::Background(),
      "INSERT OR IGNORE INTO external_ids(id, entity_id, provider, external_id) "
      "SELECT lower(hex(randomblob(16))), id, CASE type WHEN 'music.artist' THEN "
      "'musicbrainz.artist' WHEN 'music.album' THEN 'musicbrainz.release' "
      "WHEN 'movies.movie' THEN 'tmdb' ELSE 'tmdb.tv' END, 'bench-' || id FROM entities "
      "WHERE type IN ('music.artist', 'music.album', 'movies.movie', 'tv.show', 'tv.season')");
  if (!res) return res.error();
  return orvane::base::Error();
}

// Queues up to n refresh jobs of incomplete entities on an empty queue.
orvane::base::Result<int64_t> queueJobs(Store& store, Maintenance& m, int64_t n) {
  if (auto err = resetQueues(store)) return err;
  orvane::server::maintenance::MissingMetadataQueued q =
      m.maintenance->enqueueMissingMetadataNow(Context::Background(), n);
  if (q.err) return orvane::base::Error::New("enqueue: " + q.err.message());
  // Jobs that need identity go to the enrichment queue, which would keep the
  // refresh worker back as busy: only refresh jobs are left.
  auto res = store.DB().Exec(Context::Background(), "DELETE FROM enrich_queue");
  if (!res) return res.error();
  int64_t jobs = 0;
  (void)store.ReadDB().QueryRow(Context::Background(),
                                "SELECT COUNT(*) FROM metadata_refresh_queue", {},
                                [&](const orvane::base::sqlite::Row& row) {
                                  jobs = row.Int(0);
                                  return orvane::base::Error();
                                });
  return jobs;
}

orvane::base::Error refreshJobs(Store& store, Maintenance& m) {
  std::vector<double> perJob, takesPerJob;
  for (int run = 0; run < kRuns; ++run) {
    auto queuedJobs = queueJobs(store, m, kRefreshJobs * 2);
    if (!queuedJobs) return queuedJobs.error();
    const int64_t queued = *queuedJobs;
    const int64_t before = store.writerLockStats().takes;
    const auto start = Clock::now();
    int done = 0;
    while (done < kRefreshJobs) {
      orvane::server::pipeline::MetadataRefreshJobRun j =
          m.worker->runOneMetadataRefreshJob(Context::Background());
      if (!j.worked) {
        if (j.err) return orvane::base::Error::New("refresh job: " + j.err.message());
        break;
      }
      ++done;
    }
    const double wall = millis(Clock::now() - start);
    if (done == 0)
      return orvane::base::Error::New(fmt::format("no refresh job ran ({} queued)", queued));
    perJob.push_back(wall / done);
    takesPerJob.push_back(static_cast<double>(store.writerLockStats().takes - before) / done);
    noted(fmt::format("refresh run {}", run + 1),
          fmt::format("{} jobs in {:.0f} ms ({} queued)", done, wall, queued));
  }
  verdict("refresh job overhead per job (median of 3)", fmt::format("{:.2f} ms", median(perJob)),
          "<= 5 ms", median(perJob) <= 5);
  verdict("refresh writer-lock takes per job (median of 3)",
          fmt::format("{:.3f}", median(takesPerJob)), "<= 2", median(takesPerJob) <= 2);
  return orvane::base::Error();
}

// A player's reports and the console's entity detail, paced; refresh jobs
// run on another thread while refreshing.
orvane::base::Error householdBeside(Store& store, Maintenance& m,
                                    const orvane::bench::CatalogCopy& copy,
                                    const std::string& entityId) {
  orvane::bench::ProgressService progress(store);
  const Context console = orvane::server::http::WithConsole(Context::Background());
  const std::string detailTarget = "/api/entities/" + entityId;
  std::vector<double> putIdle, putBusy, detailIdle, detailBusy;
  std::vector<double> jobsRun;
  for (int round = 0; round < kRuns; ++round) {
    for (const bool refreshing : {false, true}) {
      std::vector<double> puts, details;
      std::atomic<bool> stop{false};
      std::atomic<int> jobs{0};
      std::string jobErr;
      std::thread worker;
      if (refreshing) {
        if (auto queued = queueJobs(store, m, 5000); !queued) return queued.error();
        worker = std::thread([&] {
          while (!stop.load()) {
            orvane::server::pipeline::MetadataRefreshJobRun j =
                m.worker->runOneMetadataRefreshJob(Context::Background());
            if (!j.worked) {
              if (j.err) jobErr = j.err.message();
              return;
            }
            jobs.fetch_add(1);
          }
        });
      }
      orvane::base::Error err = orvane::bench::RunPaced(kPacedOps, kPace, [&](int k) {
        const double put = orvane::bench::PutProgressReport(progress, entityId, k);
        if (put < 0) return false;
        puts.push_back(put);
        orvane::server::testing::ResponseRecorder w;
        auto r = orvane::server::testing::MakeRequest("GET", detailTarget);
        r.ctx = console;
        const auto start = Clock::now();
        copy.routes().router().Serve(w, r);
        details.push_back(millis(Clock::now() - start));
        if (w.code() != 200) {
          std::fprintf(stderr, "detail answered %d\n", w.code());
          return false;
        }
        return true;
      });
      stop.store(true);
      if (worker.joinable()) worker.join();
      if (err) return err;
      if (!jobErr.empty()) return orvane::base::Error::New("refresh job: " + jobErr);
      (refreshing ? putBusy : putIdle).push_back(Percentile(puts, 0.99));
      (refreshing ? detailBusy : detailIdle).push_back(Percentile(details, 0.99));
      if (refreshing) jobsRun.push_back(jobs.load());
    }
  }
  if (auto err = resetQueues(store)) return err;
  noted("refresh jobs run beside the household (median per round)",
        fmt::format("{:.0f}", median(jobsRun)));
  noted("PUT /api/progress p99 idle (median of 3)", fmt::format("{:.2f} ms", median(putIdle)));
  verdict("PUT /api/progress p99 refreshing (median of 3)",
          fmt::format("{:.2f} ms", median(putBusy)), "< 100 ms", median(putBusy) < 100);
  const double ratio = median(detailIdle) > 0 ? median(detailBusy) / median(detailIdle) : 0;
  noted("entity detail p99 idle (median of 3)", fmt::format("{:.3f} ms", median(detailIdle)));
  verdict("entity detail p99 refreshing / idle",
          fmt::format("{:.3f} ms, {:.2f}x", median(detailBusy), ratio), "<= 1.5x idle",
          ratio <= 1.5);
  return orvane::base::Error();
}

}  // namespace mmb
}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Parts to run, by name (all when none is given): candidates, passes,
  // view, refresh, household.
  std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&only](std::string_view part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  if (!fs::exists(cached)) {
    std::printf(
        "metadata_maintenance_bench: skipped, no cached catalogue at %s\n"
        "  make it with build/bench/bench_catalog\n",
        cached.c_str());
    return 0;
  }
  const fs::path work =
      fs::temp_directory_path() / ("orvane-metadata-maintenance-bench-" + orvane::base::NewID());
  auto copy = orvane::bench::CatalogCopy::Open(options, work.string());
  if (!copy) {
    std::fprintf(stderr, "metadata_maintenance_bench: %s\n", copy.error().message().c_str());
    return 1;
  }
  std::printf("catalogue: %s (copy of %s)\n", (*copy)->path().c_str(), cached.c_str());
  std::fflush(stdout);
  orvane::graph::Store& store = (*copy)->store();
  int rc = 0;
  {
    mmb::Maintenance m(store);
    orvane::base::Error err = mmb::resetQueues(store);
    if (!err && wanted("view")) err = mmb::view(m);
    if (!err && wanted("candidates")) err = mmb::candidateQuery(store, m);
    if (!err && wanted("passes")) err = mmb::passes(store, m);
    if (!err && (wanted("refresh") || wanted("household"))) {
      err = mmb::giveIdentities(store);
    }
    if (!err && wanted("refresh")) err = mmb::refreshJobs(store, m);
    if (!err && wanted("household")) {
      const orvane::bench::CatalogSamples s = orvane::bench::PickCatalogSamples(options);
      err = mmb::householdBeside(store, m, **copy, s.film);
    }
    if (err) {
      std::fprintf(stderr, "metadata_maintenance_bench: %s\n", err.message().c_str());
      rc = 1;
    }
  }
  mmb::noted("writer lock at the end",
             orvane::graph::FormatWriterLockStats(store.writerLockStats()));
  copy->reset();
  return rc;
}
