// The metadata refresh worker (see metadata_refresh_worker.h): the runner,
// the refresh of one entity, its provider loop and its one unit.
#include "server/enrich/metadata_refresh_worker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/merge.h"
#include "enrich/pacing.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "graph/artwork/artworks.h"
#include "graph/browse/browse_index.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/scan/group_commit.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/online_enrichment.h"
#include "server/enrich/provider_evidence.h"
#include "server/enrich/provider_projection.h"
#include "server/enrich/rate_buckets.h"
#include "server/enrich/tv_batches.h"

namespace orvane::server::pipeline {

using artwork::ArtworkStore;

const base::Error kErrMetadataProviderUnavailable =
    base::Error::Sentinel("metadata provider unavailable");

namespace {
namespace refresh_detail {

using Clock = std::chrono::steady_clock;

// The source of the event of an entity that lacked nothing.
constexpr std::string_view kMaterializationSource = "artwork_materialization";

// The description still lacks more than 50 characters.
bool descriptionStillMissing(bool missing, const enrich::Result& merged) {
  return missing && !enrich::hasUsefulDescription(merged.overview);
}

// The retry delay after a failed attempt (1 or less: the first).
base::Duration retryDelay(int64_t attempts) {
  return attempts <= 1 ? kMetadataRefreshFirstRetry : kMetadataRefreshSecondRetry;
}

}  // namespace refresh_detail
}  // namespace

bool metadataRefreshCoverageSatisfied(std::string_view entityType, bool artworkMissing,
                                      bool descriptionMissing, const enrich::Result* result) {
  if (result == nullptr) return false;
  const bool described = !refresh_detail::descriptionStillMissing(descriptionMissing, *result);
  if (!artworkMissing) return described;
  return described && enrich::hasPrimaryImageArt(entityType, *result);
}

base::Result<MetadataRefreshApply> applyMetadataRefresh(const base::Context& ctx,
                                                        base::sqlite::Executor& db,
                                                        const enrich::Result* result,
                                                        const core::Entity& atStart) {
  if (result == nullptr) return MetadataRefreshApply{.artworkAdded = 0, .applied = true};
  auto now = graph::EntityReads::entityTx(ctx, db, atStart.id);
  if (!now) return now.error();
  if (!*now || (*now)->type != atStart.type || (*now)->canonicalName != atStart.canonicalName) {
    return MetadataRefreshApply{};
  }
  return MetadataRefreshApply{.artworkAdded = static_cast<int64_t>(result->artworkPaths.size()),
                              .applied = true};
}

// How a claimed job ends.
struct MetadataRefreshWorker::JobEnd {
  enum class Kind { kComplete, kRetry, kFail, kDefer };
  std::string jobId{};
  Kind kind = Kind::kComplete;
  base::Duration delay{0};
  base::Error cause{};
};

// One refresh: what it read, what the providers answered and what its unit
// is to write and record.
struct MetadataRefreshWorker::Refresh {
  // One write of the provider loop, in visiting order.
  struct ProviderWrite {
    std::vector<ProviderProjection> replay{};          // a cached result's presentation
    std::optional<PreparedProviderOutcome> outcome{};  // a call's outcome
    std::string providerId{};                          // the evidence's provider
    std::optional<enrich::Result> evidence{};          // a found result, stored first
    enrich::Input input{};                             // what the provider was asked
    std::size_t timing = 0;                            // its provider's entry in timings
  };
  // A provider write the unit rolled back: its timing is recorded as an
  // error with the reason.
  struct FailedWrite {
    std::size_t timing = 0;
    std::string_view reason{};
    base::Error err{};
  };

  std::string entityId{};
  bool refreshAll = false;
  bool exists = false;   // the entity was there at the start
  bool present = false;  // it has a present file
  core::Entity entity{};
  enrich::Input input{};
  int64_t materialized = 0;
  base::Error materializeErr{};
  bool artworkMissing = false;
  bool descriptionMissing = false;
  bool lackedNothing = false;  // marked without asking a provider

  enrich::Result merged{};
  bool found = false;
  bool providerFailed = false;
  bool asked = false;  // a provider call got an answer or an error of its own
  // The earliest next probe of a service a provider was put off for.
  std::optional<PaceTime> outageUntil{};
  bool deferred = false;  // the job waits for it: no verdict yet
  base::JsonArray timings{};
  std::vector<EnrichUnit> adopted{};  // ledger rows the cache adopted
  std::vector<ProviderWrite> writes{};

  // Ends the refresh before a verdict: nothing is marked or recorded.
  base::Error err{};
  std::string status{};  // the verdict; empty: none

  // Set by the unit.
  bool applied = false;
  int64_t artworkAdded = 0;
  std::string markError{};
  std::vector<std::string> changed{};
  std::vector<FailedWrite> failedWrites{};

  bool marks() const { return exists && present && !err && !status.empty(); }
  bool hasWrites() const { return !adopted.empty() || !writes.empty(); }
  // The refresh's error: what ended it, else the verdict "error"; none for
  // a deferred refresh.
  base::Error result() const {
    if (err) return err;
    if (status == "error") return kErrMetadataProviderUnavailable;
    return {};
  }
  bool covered() const {
    return metadataRefreshCoverageSatisfied(entity.type, artworkMissing, descriptionMissing,
                                            &merged);
  }
};

MetadataRefreshWorker::MetadataRefreshWorker(MetadataRefreshWorkerDeps deps)
    : d_(std::move(deps)), cache_(d_.cache) {}

std::vector<std::string> MetadataRefreshWorker::secrets() const {
  return d_.cache.secrets ? d_.cache.secrets() : std::vector<std::string>{};
}

const PaceClock& MetadataRefreshWorker::paceClock() const {
  return d_.paceClock != nullptr ? *d_.paceClock : SystemPaceClock();
}

void MetadataRefreshWorker::diag(std::string_view kind, bool urgent,
                                 base::JsonObject fields) const {
  if (d_.recordDiagEvent) d_.recordDiagEvent(kind, urgent, std::move(fields));
}

// --- the runner ---

base::Result<bool> MetadataRefreshWorker::enrichmentBusy(const base::Context& ctx) const {
  graph::FileQueues& queues = d_.store->fileQueues();
  auto metadata = queues.MetadataQueueBusy(ctx);
  if (!metadata || *metadata) return metadata;
  for (std::string_view table : {"enrich_queue", "online_enrich_queue"}) {
    auto busy =
        queues.queueWorkDue(ctx, table, d_.windowedWorkAllowed && d_.windowedWorkAllowed(ctx));
    if (!busy || *busy) return busy;
  }
  return false;
}

base::Result<std::optional<graph::MetadataRefreshJob>> MetadataRefreshWorker::claim(
    const base::Context& ctx, bool windowOpen) const {
  std::optional<graph::MetadataRefreshJob> job;
  graph::EnrichQueues& queues = d_.store->enrichQueues();
  base::Error err = d_.service->RunEnrichWrite(
      ctx, [&](const base::Context& c, graph::ScanWriter& w) -> base::Error {
        job.reset();
        return w.RunInTask(c, std::vector<std::string>{},
                           [&](base::sqlite::Tx& tx, graph::CatalogWriter&) -> base::Error {
                             auto got =
                                 queues.claimMetadataRefreshJobForWindowTx(c, tx, windowOpen);
                             if (!got) return got.error();
                             job = std::move(*got);
                             return base::Error();
                           });
      });
  if (err) return err;
  return job;
}

MetadataRefreshJobRun MetadataRefreshWorker::runOneMetadataRefreshJob(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return {.worked = false, .err = err};
  if (d_.store == nullptr || d_.service == nullptr) return {};
  if (d_.scanActive && d_.scanActive()) return {};
  auto busy = enrichmentBusy(ctx);
  if (!busy) return {.worked = false, .err = busy.error()};
  if (*busy) return {};
  const bool windowOpen = d_.windowedWorkAllowed && d_.windowedWorkAllowed(ctx);
  auto claimed = claim(ctx, windowOpen);
  if (!claimed) {
    // A claim the stop cut off is no failure of the queue.
    if (base::Error err = ctx.Err()) return {.worked = false, .err = err};
    diag("metadata_refresh_queue", true,
         {{"event", "claim_failed"}, {"error", claimed.error().message()}});
    return {.worked = false, .err = claimed.error()};
  }
  if (!*claimed) return {};
  const graph::MetadataRefreshJob job = std::move(**claimed);

  base::CancelableContext limited = base::WithTimeout(ctx, kMetadataRefreshJobLimit);
  Refresh r = prepareRefresh(limited.ctx, job.entityId, job.refreshAll);
  limited.cancel();

  // How the job ends after err (none: it completes).
  auto endFor = [&job, &ctx](const base::Error& err) {
    JobEnd end{.jobId = job.id};
    if (!err) return end;
    end.cause = err;
    if (ctx.Done()) {
      // Cut short by the stop: due again at once, no delay spent.
      end.kind = JobEnd::Kind::kRetry;
    } else if (job.attempts >= kMetadataRefreshMaxAttempts) {
      end.kind = JobEnd::Kind::kFail;
    } else {
      end.kind = JobEnd::Kind::kRetry;
      end.delay = refresh_detail::retryDelay(job.attempts);
    }
    return end;
  };

  base::Error err = r.result();
  // The job's end is written even when ctx has ended.
  const base::Context writeCtx = base::WithoutCancel(ctx);
  JobEnd end = endFor(err);
  if (!err && r.deferred && r.outageUntil) {
    // Put off for an unreachable service: due at its next probe, the
    // claim's attempt undone.
    end.kind = JobEnd::Kind::kDefer;
    end.delay =
        std::max(base::Duration::zero(),
                 std::chrono::duration_cast<base::Duration>(*r.outageUntil - paceClock().Now()));
  }
  if (base::Error unitErr = writeRefresh(writeCtx, r, end)) {
    base::Logf("metadata refresh: {}: {}", job.entityId,
               enrich::maskSecrets(unitErr.message(), secrets()));
    if (!err) err = unitErr;
    endJobAlone(writeCtx, endFor(err));
  }

  // A job put off for an unreachable service with nothing found or written
  // changed nothing but its due time and says nothing: offline, the
  // retries would otherwise keep the hub talking.
  const bool putOff =
      end.kind == JobEnd::Kind::kDefer && !r.found && r.writes.empty() && r.adopted.empty() && !err;
  if (d_.publishProgress && !putOff) d_.publishProgress(ctx);
  if (d_.wakeScheduledTask) d_.wakeScheduledTask(kMetadataRefreshTask);
  if (err && ctx.Done()) return {.worked = true, .err = ctx.Err()};
  return {.worked = true, .err = err};
}

void MetadataRefreshWorker::endJobAlone(const base::Context& ctx, const JobEnd& end) const {
  graph::EnrichQueues& queues = d_.store->enrichQueues();
  base::Error err;
  switch (end.kind) {
    case JobEnd::Kind::kComplete:
      err = queues.CompleteMetadataRefreshJob(ctx, end.jobId);
      break;
    case JobEnd::Kind::kRetry:
      err = queues.RetryMetadataRefreshJobAfter(ctx, end.jobId, end.cause, end.delay);
      break;
    case JobEnd::Kind::kFail:
      err = queues.FailMetadataRefreshJob(ctx, end.jobId, end.cause);
      break;
    case JobEnd::Kind::kDefer:
      err = queues.DeferMetadataRefreshJob(ctx, end.jobId, end.delay);
      break;
  }
  if (err) base::Logf("metadata refresh: end job {}: {}", end.jobId, err);
}

// --- the refresh ---

MetadataRefreshWorker::Refresh MetadataRefreshWorker::prepareRefresh(const base::Context& ctx,
                                                                     std::string_view entityId,
                                                                     bool refreshAll) const {
  Refresh r;
  r.entityId = std::string(entityId);
  r.refreshAll = refreshAll;
  graph::Store& store = *d_.store;
  auto got = store.reads().Entity(ctx, entityId);
  if (!got) {
    r.err = got.error();
    return r;
  }
  if (!*got) return r;
  r.exists = true;
  r.entity = std::move(**got);

  auto counts = store.browse().LibraryTrackCounts(ctx, {r.entity.id});
  if (!counts) {
    r.err = counts.error();
    return r;
  }
  if (auto it = counts->find(r.entity.id); it == counts->end() || it->second <= 0) return r;
  r.present = true;

  if (d_.materializeExistingArtwork) {
    ArtworkStore::MaterializeCount m = d_.materializeExistingArtwork(ctx, r.entity.id);
    r.materialized = m.materialized;
    r.materializeErr = m.lastErr;
  }
  auto rows = store.reads().ArtworkFor(ctx, r.entity.id);
  if (!rows) {
    r.err = rows.error();
    return r;
  }
  r.artworkMissing = !enrich::hasMaterializedPrimaryArtworkRows(r.entity.type, *rows);
  if (r.artworkMissing) {
    // A local picture on its way counts as there.
    auto pending = store.artworks().LocalVisualArtworkPending(ctx, r.entity.id);
    if (!pending) {
      r.err = pending.error();
      return r;
    }
    r.artworkMissing = !*pending;
  }
  r.descriptionMissing = !enrich::hasUsefulDescription(r.entity.description);
  if (!r.artworkMissing && !r.descriptionMissing && !refreshAll) {
    r.lackedNothing = true;
    r.status = "ok";
    return r;
  }

  enrich::Input& in = r.input;
  in.entityId = r.entity.id;
  in.modeId = std::string(base::TrimSpace(r.entity.modeId));
  if (in.modeId.empty()) in.modeId = core::modeFromType(r.entity.type);
  in.entityType = r.entity.type;
  const std::string titleAttr = enrich::stringAttr(r.entity.attrs, "title");
  const std::string nameAttr = enrich::stringAttr(r.entity.attrs, "name");
  in.title = core::firstNonEmptyString({titleAttr, nameAttr, r.entity.canonicalName});
  in.year = enrich::attrInt(r.entity.attrs, "year");
  in.attrs = r.entity.attrs;
  auto ids = store.catalog().ExternalIDsFor(ctx, r.entity.id);
  in.externalIds = withTVParentExternalIDs(
      ctx, store, ids ? std::move(*ids) : std::vector<core::ExternalID>{}, r.entity);

  askProviders(ctx, r);
  if (r.err) return r;
  // A provider put off for an outage leaves the verdict to the next run,
  // unless the others covered what the entity lacked.
  if (r.outageUntil && (r.refreshAll || !r.covered())) {
    r.deferred = true;
    return r;
  }

  const bool describedShort =
      refresh_detail::descriptionStillMissing(r.descriptionMissing, r.merged);
  if (!r.found) {
    r.status = r.providerFailed || r.materializeErr ? "error" : "not_found";
  } else if (!r.providerFailed &&
             (!r.artworkMissing || r.materialized >= 1 || !r.merged.artworkPaths.empty())) {
    r.status = describedShort ? "partial" : "ok";
  } else {
    r.status = "partial";
  }
  return r;
}

void MetadataRefreshWorker::askProviders(const base::Context& ctx, Refresh& r) const {
  std::shared_ptr<const enrich::Registry> registry = d_.registry ? d_.registry() : nullptr;
  const std::vector<std::string> masked = secrets();
  const std::string_view type = r.entity.type;
  auto timing = [&](const enrich::Provider& p, std::string_view status, std::string_view reason,
                    base::Duration wait, base::Duration run, bool found, const base::Error& err) {
    r.timings.emplace_back(
        enrich::providerTiming(p.ID(), true, status, reason, wait, run, found, err, masked));
  };
  // The ledger rows the cache adopts join the job's unit.
  const EnrichUnitRunner adopt = [&r](const base::Context&, const EnrichUnit& unit) {
    r.adopted.push_back(unit);
    return base::Error();
  };

  for (const auto& sp : onlineProviders(registry.get(), r.input.modeId)) {
    const enrich::Provider& p = *sp;
    if (base::Error err = ctx.Err()) {
      r.err = err;
      return;
    }
    enrich::Input in = r.input;
    in.externalIds = enrich::mergeExternalIDs(r.input.externalIds, r.merged.externalIds);
    in.attrs = enrich::mergeAttrMaps(r.entity.attrs, r.merged.attrs);

    const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(p);
    if (exact == nullptr) {
      timing(p, "skipped", "no_exact_refresh", {}, {}, false, {});
      continue;
    }
    if (const auto* f = enrich::CapabilityOf<enrich::InputFilter>(p); f && !f->WantsInput(in)) {
      timing(p, "filtered", "input_filter", {}, {}, false, {});
      continue;
    }
    const ProviderNeeds needs{
        .artwork = r.artworkMissing && !enrich::hasPrimaryImageArt(type, r.merged),
        .description = refresh_detail::descriptionStillMissing(r.descriptionMissing, r.merged)};
    // A full refresh never reads the cache: the lookup then only fills the
    // input hash and version the outcome is stored under.
    const ProviderCacheDecision decision = cache_.Lookup(ctx, &p, needs, in, r.refreshAll, adopt);

    if (decision.reuse && decision.result) {
      auto replay = buildCachedProviderPresentation(ctx, *d_.store, d_.cache.projection, p,
                                                    &*decision.result, in);
      if (!replay) {
        timing(p, "error", "projection_replay", {}, {}, false, replay.error());
        continue;
      }
      r.writes.push_back({.replay = std::move(*replay), .timing = r.timings.size()});
      enrich::mergeResult(r.merged, *decision.result);
      r.found = true;
      timing(p, "cache_hit", decision.reason, {}, {}, true, {});
      if (!r.refreshAll && r.covered()) return;
      continue;
    }
    if (decision.skip) {
      timing(p, "cache_skip", decision.reason, {}, {}, false, {});
      continue;
    }

    // The call, its requests paced by the provider's bucket (the buckets
    // the pipeline shares), as the online stage paces them.
    auto record = std::make_shared<PaceRecord>();
    base::Context callCtx = ctx;
    if (d_.limiters != nullptr) {
      callCtx = enrich::WithRequestPacer(ctx, d_.limiters->pacerFor(&p, record));
    }
    const auto start = refresh_detail::Clock::now();
    auto answered = exact->EnrichExact(callCtx, in);
    const base::Duration total =
        std::chrono::duration_cast<base::Duration>(refresh_detail::Clock::now() - start);
    const base::Duration waited =
        std::min(std::chrono::duration_cast<base::Duration>(record->waited()), total);
    const base::Duration ran = total - waited;
    // The service cannot be reached: what the call answered (an error, or
    // nothing found) says nothing about the entity. The job waits for the
    // service's next probe; nothing is held against the provider.
    const CallOutage outage = callOutage(record.get(), answered ? base::Error() : answered.error());
    if (outage.unreachable && !ctx.Done() && !(answered && answered->found && answered->result)) {
      const PaceTime slot =
          outage.probeAt ? *outage.probeAt : paceClock().Now() + kMetadataRefreshOutageWait;
      if (!r.outageUntil || slot < *r.outageUntil) r.outageUntil = slot;
      timing(p, "deferred", "service_unreachable", waited, ran, false, {});
      continue;
    }
    // A slot past the job's deadline ends the refresh as a refused wait does.
    if (!answered && base::Is(answered.error(), enrich::kErrPaceBeyondDeadline)) {
      r.err = answered.error();
      return;
    }

    if (!answered) {
      // A call the job's end cut off says nothing about the provider.
      if (base::Error err = ctx.Err()) {
        r.err = err;
        return;
      }
      r.asked = true;
      auto prepared =
          cache_.PrepareOutcome(ctx, &p, nullptr, false, answered.error(), decision, in);
      if (prepared && *prepared) {
        r.writes.push_back({.outcome = std::move(**prepared), .timing = r.timings.size()});
      }
      r.providerFailed = true;
      timing(p, "error", "", waited, ran, false, answered.error());
      continue;
    }
    r.asked = true;
    if (answered->found && answered->result) {
      enrich::Result result = std::move(*answered->result);
      auto prepared = cache_.PrepareOutcome(ctx, &p, &result, true, {}, decision, in);
      if (!prepared) {
        timing(p, "error", "projection_write", waited, ran, false, prepared.error());
        continue;
      }
      enrich::mergeResult(r.merged, result);
      Refresh::ProviderWrite w{.providerId = p.ID(),
                               .evidence = std::move(result),
                               .input = in,
                               .timing = r.timings.size()};
      if (*prepared) w.outcome = std::move(**prepared);
      r.writes.push_back(std::move(w));
      r.found = true;
      timing(p, "found", "", waited, ran, true, {});
      if (!r.refreshAll && r.covered()) return;
      continue;
    }
    auto prepared = cache_.PrepareOutcome(ctx, &p, nullptr, false, {}, decision, in);
    if (!prepared) {
      timing(p, "error", "projection_retract", waited, ran, false, prepared.error());
      continue;
    }
    if (*prepared) {
      r.writes.push_back({.outcome = std::move(**prepared), .timing = r.timings.size()});
    }
    timing(p, "miss", "", waited, ran, false, {});
  }
}

// --- the unit ---

base::Error MetadataRefreshWorker::writeProvider(const base::Context& ctx, base::sqlite::Tx& tx,
                                                 Refresh& r, std::size_t index) const {
  const Refresh::ProviderWrite& pw = r.writes[index];
  // Each provider's write stands or falls alone inside the unit: a failing
  // one is rolled back to its savepoint and the unit goes on.
  if (auto begun = tx.Exec(ctx, "SAVEPOINT provider_write"); !begun) return begun.error();
  std::vector<std::string> changed;
  base::Error err = [&]() -> base::Error {
    if (!pw.replay.empty()) {
      auto replayed = applyProviderProjectionsTx(ctx, tx, d_.cache.projection.artwork, pw.replay);
      if (!replayed) return replayed.error();
      changed.insert(changed.end(), replayed->begin(), replayed->end());
    }
    std::string reference;
    if (pw.evidence) {
      reference = persistProviderEvidenceTx(ctx, tx, pw.providerId, &*pw.evidence, pw.input);
    }
    if (pw.outcome) {
      auto put = cache_.putProviderOutcomeTx(ctx, tx, *pw.outcome, reference);
      if (!put) return put.error();
      changed.insert(changed.end(), put->begin(), put->end());
    }
    return base::Error();
  }();
  if (err) {
    if (applyUnitEnded(ctx, err)) return applyUnitError(ctx, err);
    if (auto undone = tx.Exec(ctx, "ROLLBACK TO provider_write"); !undone) return undone.error();
    if (auto released = tx.Exec(ctx, "RELEASE provider_write"); !released) {
      return released.error();
    }
    r.failedWrites.push_back(
        {.timing = pw.timing,
         .reason = pw.replay.empty() ? "projection_write" : "projection_replay",
         .err = err});
    return base::Error();
  }
  if (auto released = tx.Exec(ctx, "RELEASE provider_write"); !released) return released.error();
  r.changed.insert(r.changed.end(), changed.begin(), changed.end());
  return base::Error();
}

base::Error MetadataRefreshWorker::writeRefresh(const base::Context& ctx, Refresh& r,
                                                const JobEnd& end) const {
  if (d_.service == nullptr) return graph::kErrMetadataWriterUnavailable;
  graph::Store& store = *d_.store;

  // The pictures of every projection are rows of the writer's own, added
  // before the projections that name them.
  std::vector<core::Artwork> artwork;
  std::vector<ProviderProjection> projections;
  for (const Refresh::ProviderWrite& w : r.writes) {
    const std::vector<ProviderProjection>& list = w.outcome ? w.outcome->projections : w.replay;
    for (const ProviderProjection& p : list) {
      artwork.insert(artwork.end(), p.artwork.begin(), p.artwork.end());
      projections.push_back(p);
    }
  }

  base::Error err = d_.service->RunEnrichWrite(
      ctx, [&](const base::Context& c, graph::ScanWriter& w) -> base::Error {
        // The unit may run again after a rollback of its batch.
        r.applied = false;
        r.artworkAdded = 0;
        r.markError.clear();
        r.changed.clear();
        r.failedWrites.clear();
        bool exists = false;
        if (r.exists) {
          base::Error e = w.RunInTask(c, std::vector<std::string>{},
                                      [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
                                        auto got = graph::EntityReads::entityTx(c, tx, r.entityId);
                                        if (!got) return got.error();
                                        exists = got->has_value();
                                        return base::Error();
                                      });
          if (e) return e;
        }
        // An entity deleted meanwhile takes nothing of what was learnt.
        const bool learn = exists && r.hasWrites();
        if (learn) {
          for (const core::Artwork& a : artwork) {
            if (base::Error e = w.AddArtwork(a)) return e;
          }
          r.changed.push_back(r.entityId);
        }
        return w.RunInTask(
            c, r.changed, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) -> base::Error {
              if (learn) {
                for (const EnrichUnit& unit : r.adopted) {
                  // A lost adoption costs one more next time, no more.
                  base::Error e = unit(c, tx);
                  if (e && applyUnitEnded(c, e)) return applyUnitError(c, e);
                }
                for (std::size_t i = 0; i < r.writes.size(); ++i) {
                  if (base::Error e = writeProvider(c, tx, r, i)) return e;
                }
              }
              if (exists && r.marks()) {
                auto apply = applyMetadataRefresh(c, tx, r.found ? &r.merged : nullptr, r.entity);
                if (!apply) return apply.error();
                r.applied = apply->applied;
                r.artworkAdded = apply->artworkAdded;
              }
              if (r.applied) {
                const std::string lastError =
                    r.status == "error" ? kErrMetadataProviderUnavailable.message() : "";
                base::Error e = store.evidence().markEntityEnrichedTx(
                    c, tx, r.entityId, kMetadataRefreshSource, r.status, lastError);
                if (e && applyUnitEnded(c, e)) return applyUnitError(c, e);
                // A mark that fails does not fail the job.
                if (e) r.markError = e.message();
              }
              graph::EnrichQueues& queues = store.enrichQueues();
              switch (end.kind) {
                case JobEnd::Kind::kComplete:
                  return queues.completeMetadataRefreshJobTx(c, tx, end.jobId);
                case JobEnd::Kind::kRetry:
                  return queues.retryMetadataRefreshJobAfterTx(c, tx, end.jobId, end.cause,
                                                               end.delay);
                case JobEnd::Kind::kFail:
                  return queues.failMetadataRefreshJobTx(c, tx, end.jobId, end.cause);
                case JobEnd::Kind::kDefer:
                  return queues.deferMetadataRefreshJobTx(c, tx, end.jobId, end.delay);
              }
              return base::Error();
            });
      });
  if (err) return err;
  const std::vector<std::string> masked =
      r.failedWrites.empty() ? std::vector<std::string>{} : secrets();
  for (const Refresh::FailedWrite& f : r.failedWrites) {
    if (f.timing >= r.timings.size() || !r.timings[f.timing].is_object()) continue;
    base::JsonObject& t = r.timings[f.timing].as_object();
    t["status"] = "error";
    t["found"] = false;
    t["reason"] = f.reason;
    t["error"] = enrich::maskSecrets(f.err.message(), masked);
  }
  if (!projections.empty()) {
    afterProviderProjections(ctx, d_.cache.projection, projections, r.changed);
  }
  // A deferred refresh has no verdict: its timings are told only when a
  // provider was asked, not each time it waits for the service again.
  const bool deferred = end.kind == JobEnd::Kind::kDefer;
  if (deferred ? !r.asked : !r.applied) return {};

  if (!r.markError.empty()) {
    base::Logf("metadata refresh: mark {}: {}", r.entityId, r.markError);
  }
  base::JsonObject f;
  f["entity"] = r.entity.id;
  f["type"] = r.entity.type;
  if (r.lackedNothing) {
    f["status"] = r.status;
    f["materialized"] = r.materialized;
    f["source"] = std::string(refresh_detail::kMaterializationSource);
  } else {
    f["mode"] = r.input.modeId;
    f["status"] = deferred ? std::string("deferred") : r.status;
    f["materialized"] = r.materialized;
    f["artwork_added"] = r.artworkAdded;
    f["providers"] = r.timings;
  }
  if (!r.markError.empty()) f["mark_error"] = r.markError;
  diag("metadata_refresh_entity", r.status == "error", std::move(f));
  return {};
}

}  // namespace orvane::server::pipeline
