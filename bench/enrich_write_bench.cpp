// The enrichment pipeline's apply writer on a copy of the shared benchmark
// catalogue (catalog_gen.h): 20,000 local enrichment jobs' writes, each one
// unit: the provider's evidence (a raw payload), its ledger row and its
// presentation source, the apply (the entity marked enriched, an external
// identifier with its claim, an edge) and the job's completion. The units
// are written by 16 workers at once (ORVANE_BENCH_WORKERS), either
//   - batched: as units of the apply writer (EnrichService over the
//     import's batch writer), many to a transaction and a lock take, or
//   - alone: each unit in a transaction of its own (a metadata writer per
//     unit, the same statements),
// taking turns, three runs each, every run on 20,000 tracks of its own.
// Printed per run and as medians: units/s, the ratio batched/alone, the
// writer-lock takes per unit (goal <= 0.05 batched), the lock's hold p99
// (goal <= 50 ms), and the entity-detail read's p99 (the catalogue read
// route's handler, catalog_routes.h, a request every 10 ms) while the units
// run against idle (goal <= 1.5x).
//
// Runs only over a catalogue already in the cache (build/bench/bench_catalog
// makes it) and otherwise says it skipped; ORVANE_BENCH_SCALE and
// ORVANE_BENCH_CACHE as for catalog_routes_bench. The copy is made in the
// system's temporary folder and removed at the end; the cached catalogue is
// only read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "core/evidence.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "server/enrich/enrich_service.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::Percentile;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr int kUnits = 20'000;
// The workers that write at once (ORVANE_BENCH_WORKERS, default 16): a
// batch holds at most one unit of each, so the lock takes per unit are at
// least one in this many.
int workers() {
  const char* env = std::getenv("ORVANE_BENCH_WORKERS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 16;
}
const int kWorkers = workers();
constexpr int kRunsEach = 3;
constexpr auto kReadPace = std::chrono::milliseconds(10);
constexpr int kIdleReads = 500;

// What one unit writes about: the track, the next track it is linked to,
// and its enrichment job.
struct Target {
  std::string entityId, relatedId, jobId;
};

// The unit's writes on the open writer: one task's worth.
Error writeUnit(Store& store, const Context& ctx, orvane::graph::ScanWriter& w, const Target& t,
                int run) {
  const std::string source = "benchsource";
  const std::string key = "bench-" + std::to_string(run) + "-" + t.entityId;
  Error err = w.RunInTask(
      ctx, std::vector<std::string>{t.entityId},
      [&](sql::Tx& tx, orvane::graph::CatalogWriter& cw) -> Error {
        orvane::core::RawPayload payload;
        payload.source = source;
        payload.requestKey = key;
        payload.method = "ENRICH";
        payload.status = 200;
        payload.fetchedAt = orvane::base::Time::Now();
        payload.contentType = "application/json";
        payload.bodyZstd = R"({"description":"A track described by the benchmark."})";
        auto payloadId = orvane::graph::putRawPayloadTx(ctx, tx, payload);
        if (!payloadId) return payloadId.error();
        orvane::graph::ProviderEnrichState state{.entityId = t.entityId,
                                                 .provider = source,
                                                 .inputHash = key,
                                                 .providerVersion = "1",
                                                 .status = "ok",
                                                 .capabilities = "description",
                                                 .resultPayloadId = *payloadId,
                                                 .attempts = 1};
        if (Error e = orvane::graph::EnrichQueues::putProviderEnrichStateTx(
                ctx, tx, std::move(state), orvane::base::Time::Now())) {
          return e;
        }
        orvane::graph::PresentationSourceProjection projection{
            .entityId = t.entityId,
            .source = source,
            .revision = "bench.v1",
            .priority = 1,
            .current = true,
            .candidates = {{"description",
                            orvane::base::JsonValue("A track described by the benchmark.")}},
            .artwork = {}};
        auto projected = orvane::graph::replaceEntityPresentationSourcesTx(ctx, tx, {projection});
        if (!projected) return projected.error();
        // The apply.
        if (Error e = store.evidence().markEntityEnrichedTx(ctx, tx, t.entityId, "local", "ok",
                                                            "")) {
          return e;
        }
        orvane::core::ExternalID id;
        id.entityId = t.entityId;
        id.provider = source;
        id.externalId = key;
        auto claim =
            cw.AddExternalID(ctx, id, orvane::graph::CatalogWriter::OverriddenValue::kNotClaimed);
        if (!claim) return claim.error();
        if (claim->has_value()) {
          if (Error e = orvane::graph::insertEvidenceBatchIdentityClaim(ctx, tx, **claim).err) {
            return e;
          }
        }
        return store.enrichQueues().completeEnrichJobTx(ctx, tx, t.jobId);
      });
  if (err) return err;
  orvane::core::Relationship rel;
  rel.fromEntityId = t.entityId;
  rel.toEntityId = t.relatedId;
  rel.relType = "music.similar";
  rel.source = source;
  rel.confidence = 0.5;
  auto edge = w.UpsertRelationship(rel);
  return edge ? Error() : edge.error();
}

// The detail reads of one stretch, paced; more() false ends them.
struct Reader {
  const orvane::bench::CatalogRoutes* routes = nullptr;
  std::string target;

  std::vector<double> run(const std::function<bool()>& more) const {
    return orvane::bench::PacedReads(*routes, target, kReadPace, more, "enrich_write_bench");
  }
};

struct RunFigures {
  double unitsPerSecond = 0;
  double takesPerUnit = 0;
  double holdP99Ms = 0;
  double readP99Ms = 0;
  int failed = 0;
};

// One run of a mode over targets, with its own store on the copy so that
// the writer lock's figures are the run's alone.
orvane::base::Result<RunFigures> runOnce(const std::string& path, bool batched,
                                         const std::vector<Target>& targets, int run,
                                         const Reader& reader) {
  auto opened = Store::Open(path);
  if (!opened) return opened.error();
  std::unique_ptr<Store> store = std::move(*opened);
  const Context bg = Context::Background();
  std::unique_ptr<orvane::graph::MetadataWriteBatcher> batcher;
  std::unique_ptr<orvane::server::pipeline::EnrichService> service;
  if (batched) {
    batcher = std::make_unique<orvane::graph::MetadataWriteBatcher>(store.get(), bg);
    service = std::make_unique<orvane::server::pipeline::EnrichService>(
        orvane::server::pipeline::EnrichService::Services{.store = store.get(),
                                                          .writes = batcher.get()});
  }

  std::atomic<int> next{0}, failed{0}, done{0};
  std::vector<double> reads;
  std::thread readerThread(
      [&] { reads = reader.run([&] { return done.load() < kWorkers; }); });
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < kWorkers; ++k) {
    workers.emplace_back([&] {
      for (int i = next++; i < static_cast<int>(targets.size()); i = next++) {
        const Target& t = targets[i];
        auto unit = [&](const Context& ctx, orvane::graph::ScanWriter& w) {
          return writeUnit(*store, ctx, w, t, run);
        };
        Error err;
        if (batched) {
          err = service->RunEnrichWrite(bg, unit);
        } else {
          auto w = store->scanWriters().BeginMetadataWrite(bg);
          if (!w) {
            err = w.error();
          } else if (!(err = (*w)->BeginTask(orvane::graph::TaskUndo::kWindow))) {
            err = unit(bg, **w);
            if (err) {
              (void)(*w)->Rollback();
            } else if (auto ended = (*w)->EndTask(); !ended) {
              err = ended.error();
            } else {
              err = (*w)->Commit(bg);
            }
          }
        }
        if (err && failed++ == 0) {
          std::fprintf(stderr, "enrich_write_bench: unit: %s\n", err.message().c_str());
        }
      }
      ++done;
    });
  }
  for (std::thread& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  readerThread.join();
  service.reset();
  batcher.reset();
  const orvane::graph::WriterLockStats lock = store->writerLockStats();
  (void)store->Close();
  return RunFigures{
      .unitsPerSecond = static_cast<double>(targets.size()) / seconds,
      .takesPerUnit = static_cast<double>(lock.takes) / static_cast<double>(targets.size()),
      .holdP99Ms = std::chrono::duration<double, std::milli>(lock.holdP99).count(),
      .readP99Ms = Percentile(reads, 0.99),
      .failed = failed.load()};
}

double median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  if (!fs::exists(cached)) {
    std::printf(
        "enrich_write_bench: skipped, no cached catalogue at %s\n"
        "  make it with build/bench/bench_catalog\n",
        cached.c_str());
    return 0;
  }
  const fs::path work =
      fs::temp_directory_path() / ("orvane-enrich-write-bench-" + orvane::base::NewID());
  auto copy = orvane::bench::CatalogCopy::Open(options, work.string());
  if (!copy) {
    std::fprintf(stderr, "enrich_write_bench: %s\n", copy.error().message().c_str());
    return 1;
  }
  Store& store = (*copy)->store();
  const Context bg = Context::Background();
  std::printf("catalogue: %s (copy of %s)\n", (*copy)->path().c_str(), cached.c_str());

  // The tracks of every run, each with a running enrichment job.
  const int total = 2 * kRunsEach * kUnits;
  const orvane::bench::CatalogShape shape = orvane::bench::BenchCatalogShape(options);
  if (shape.tracks < total + 1) {
    std::fprintf(stderr, "enrich_write_bench: the catalogue has %lld tracks, %d wanted\n",
                 static_cast<long long>(shape.tracks), total + 1);
    return 1;
  }
  std::vector<std::string> ids;
  for (int i = 0; i <= total; ++i) ids.push_back(orvane::bench::BenchEntityID(options, "music.track", i));
  std::vector<std::string> jobIds(ids.begin(), ids.end() - 1);
  if (Error err = store.enrichQueues().EnqueueEnrichJobs(bg, jobIds, /*force=*/true)) {
    std::fprintf(stderr, "enrich_write_bench: enqueue: %s\n", err.message().c_str());
    return 1;
  }
  std::unordered_map<std::string, std::string> jobOf;
  Error err = store.DB().Query(bg, "SELECT entity_id, id FROM enrich_queue", {},
                               [&](const sql::Row& r) {
                                 jobOf[r.Text(0)] = r.Text(1);
                                 return Error();
                               });
  if (!err) {
    auto res = store.DB().Exec(bg,
                               "UPDATE enrich_queue SET status='running', locked_at=updated_at "
                               "WHERE status='pending'");
    if (!res) err = res.error();
  }
  if (err) {
    std::fprintf(stderr, "enrich_write_bench: jobs: %s\n", err.message().c_str());
    return 1;
  }
  std::vector<std::vector<Target>> runs(2 * kRunsEach);
  for (int i = 0; i < total; ++i) {
    runs[i / kUnits].push_back(Target{ids[i], ids[i + 1], jobOf[ids[i]]});
  }

  Reader reader{.routes = &(*copy)->routes(),
                .target = "/api/entities/" + orvane::bench::PickCatalogSamples(options).album};
  int idleLeft = kIdleReads;
  const std::vector<double> idle = reader.run([&] { return idleLeft-- > 0; });
  const double idleP99 = Percentile(idle, 0.99);
  std::printf("entity detail idle: p50 %.3f ms p99 %.3f ms (%zu reads)\n", Percentile(idle, 0.5),
              idleP99, idle.size());

  std::vector<RunFigures> batched, alone;
  std::printf("%-8s %4s %10s %12s %12s %12s\n", "mode", "run", "units/s", "takes/unit",
              "hold p99 ms", "read p99 ms");
  for (int r = 0; r < 2 * kRunsEach; ++r) {
    const bool isBatched = r % 2 == 0;
    auto figures = runOnce((*copy)->path(), isBatched, runs[r], r, reader);
    if (!figures) {
      std::fprintf(stderr, "enrich_write_bench: run %d: %s\n", r, figures.error().message().c_str());
      return 1;
    }
    if (figures->failed > 0) {
      std::fprintf(stderr, "enrich_write_bench: run %d: %d units failed\n", r, figures->failed);
      return 1;
    }
    std::printf("%-8s %4d %10.0f %12.4f %12.2f %12.3f\n", isBatched ? "batched" : "alone", r,
                figures->unitsPerSecond, figures->takesPerUnit, figures->holdP99Ms,
                figures->readP99Ms);
    (isBatched ? batched : alone).push_back(*figures);
  }

  auto med = [](const std::vector<RunFigures>& runs, double RunFigures::*field) {
    std::vector<double> v;
    for (const RunFigures& f : runs) v.push_back(f.*field);
    return median(v);
  };
  const double bUnits = med(batched, &RunFigures::unitsPerSecond);
  const double aUnits = med(alone, &RunFigures::unitsPerSecond);
  std::printf("\nmedians of %d runs, %d units each, %d workers\n", kRunsEach, kUnits, kWorkers);
  std::printf("batched: %.0f units/s, %.4f lock takes per unit (goal <= 0.05), hold p99 %.2f ms "
              "(goal <= 50), detail read p99 %.3f ms = %.2fx idle (goal <= 1.5x)\n",
              bUnits, med(batched, &RunFigures::takesPerUnit), med(batched, &RunFigures::holdP99Ms),
              med(batched, &RunFigures::readP99Ms),
              med(batched, &RunFigures::readP99Ms) / idleP99);
  std::printf("alone:   %.0f units/s, %.4f lock takes per unit, hold p99 %.2f ms, detail read p99 "
              "%.3f ms = %.2fx idle\n",
              aUnits, med(alone, &RunFigures::takesPerUnit), med(alone, &RunFigures::holdP99Ms),
              med(alone, &RunFigures::readP99Ms), med(alone, &RunFigures::readP99Ms) / idleP99);
  std::printf("ratio batched/alone: %.2fx units/s\n", bUnits / aUnits);
  return 0;
}
