/*
 * Takes claimed queue jobs, enriches one entity per job from its providers, and lands the outcome
 * in a single write unit. A drain worker claims a job and runs enrichOneByID, which either settles
 * it early or runs a provider pass. The pass gathers artwork, projections and transaction steps in
 * a JobWrites, and writeJob later carries them out together with the merged result, the verdict
 * and the completion of the job. Jobs whose writes hit a storage fault wait in a list under
 * localMu_, and the next claim gives them back before it takes a new one. The same mutex guards
 * the flag that keeps two drains from running at once.
 */
#include "server/enrich/local_enrichment.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/merge.h"
#include "enrich/pacing.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/storage_health.h"
#include "graph/store.h"
#include "server/artwork/artwork_prepare.h"
#include "server/enrich/job_input.h"
#include "server/enrich/provider_evidence.h"
#include "server/enrich/provider_projection.h"
#include "server/enrich/related_artwork.h"
#include "server/enrich/tv_batches.h"

namespace orvane::server::pipeline {

using artwork::applyArtworkCleanupTx;
using artwork::ArtworkCleanup;
using artwork::prepareArtworkCleanup;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock cannot distort a duration.
base::Duration since(Clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(Clock::now() - start);
}

// substr clips to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The source of the verdicts this stage writes.
constexpr std::string_view kVerdictSource = "registry";

}  // namespace

// The tests stand in order of precedence. A plugin id is not local whatever the later tests would
// say, an offline provider is, and an id that is neither offline nor network counts as local too.
bool isLocalProvider(const enrich::Provider* provider) {
  if (provider == nullptr) return false;
  const std::string id = enrich::normalizeProviderID(provider->ID());
  if (startsWith(id, "plugin.")) return false;
  if (enrich::isOfflineProvider(id)) return true;
  return !enrich::isNetworkProvider(id);
}

// The returned function keeps the raw ticker pointer, so the ticker must outlive it. A local
// provider passes at once with a zero wait. Without a ticker a network provider does not pause,
// but an ended context still stops it. The time waited is reported on failure too.
ProviderWait tickerProviderWait(EnrichTicker* ticker) {
  return [ticker](const base::Context& ctx, const enrich::Provider&, bool network,
                  base::Duration& waited) -> base::Error {
    waited = base::Duration::zero();
    if (!network) return base::Error();
    const auto start = Clock::now();
    base::Error err = ticker != nullptr ? ticker->Wait(ctx) : ctx.Err();
    waited = since(start);
    return err;
  };
}

namespace {

// The job's unit adds the projections' pictures through the writer, and the
// writer refreshes the browse rows of what the unit changed: the
// projection's own hooks for both stay empty.
LocalEnrichment::Deps forJobUnits(LocalEnrichment::Deps d) {
  // The cache works on this stage's own store, whatever the caller had set there, because its
  // writes run inside this stage's transactions.
  d.cache.store = d.store;
  d.cache.projection.artwork.addArtwork = nullptr;
  d.cache.projection.refreshBrowse = nullptr;
  return d;
}

}  // namespace

// cache_ is built from the adjusted d_, so d_ has to be declared before it in the class: members
// are initialised in order of declaration, not in the order written here.
LocalEnrichment::LocalEnrichment(Deps deps) : d_(forJobUnits(std::move(deps))), cache_(d_.cache) {}

void LocalEnrichment::diag(std::string_view kind, bool urgent, base::JsonObject fields) const {
  if (d_.recordDiagEvent) d_.recordDiagEvent(kind, urgent, std::move(fields));
}

// --- the pass ---

PassOutcome LocalEnrichment::enrichEntity(const base::Context& ctx, EnrichTicker* limiter,
                                          bool hasArtwork, const enrich::Registry& registry,
                                          bool force, const enrich::Input& in,
                                          JobWrites& writes) {
  // Called on every pass; while a drain is running the call returns without effect.
  startEnrichLocalDrain(ctx);
  // The staged pass asks the local providers now and leaves the network ones to an online job. It
  // needs a limiter, a mode with network providers, and either import workers or the wake queue;
  // if one of these is lacking, all providers are asked in one legacy pass.
  const bool staged = limiter != nullptr && enrich::modeHasNetworkEnrich(&registry, in.modeId) &&
                      (d_.importWorkers > 0 || d_.importWakeQueue);
  if (staged) {
    PassOutcome out = enrichEntityProviders(
        ctx, hasArtwork, registry, [](const enrich::Provider& p) { return isLocalProvider(&p); },
        {}, "local", in, writes);
    // The gate gets a null result when nothing was found. The job it returns is not stored here:
    // writeJob enqueues it in the same unit that completes the local job.
    if (d_.onlineGate) {
      out.onlineJob =
          d_.onlineGate(ctx, registry, out.found ? &out.result : nullptr, out.found, force, in);
    }
    return out;
  }
  // Without a limiter the wait stays empty, and the pass calls the providers without pausing
  // between them.
  ProviderWait wait;
  if (limiter != nullptr) wait = tickerProviderWait(limiter);
  return enrichEntityProviders(ctx, hasArtwork, registry, {}, wait, "legacy", in, writes);
}

// Asks the providers in registry order and merges each answer into the result, so a later provider
// sees what the earlier ones found. Each one goes through the filter, the skip reason, its own
// input filter, the cache, the wait and then the call. A provider's failure is noted and the next
// one is asked; database writes are queued in writes for writeJob.
PassOutcome LocalEnrichment::enrichEntityProviders(
    const base::Context& ctx, bool hasArtwork, const enrich::Registry& registry,
    const std::function<bool(const enrich::Provider&)>& filter, const ProviderWait& wait,
    std::string_view label, const enrich::Input& in, JobWrites& writes) {
  PassOutcome out;
  const auto passStart = Clock::now();
  const std::vector<std::shared_ptr<const enrich::Provider>> providers =
      registry.Providers(in.modeId);
  const std::vector<std::string> secrets =
      d_.cache.secrets ? d_.cache.secrets() : std::vector<std::string>{};
  base::JsonArray timings;
  timings.reserve(providers.size());
  auto timing = [&](const enrich::Provider& p, bool network, std::string_view status,
                    std::string_view reason, base::Duration waited, base::Duration run, bool found,
                    const base::Error& err) {
    timings.emplace_back(enrich::providerTiming(p.ID(), network, status, reason, waited, run,
                                                found, err, secrets));
  };
  // The writes of a cache lookup (an adopted ledger row) join the job's unit.
  const EnrichUnitRunner defer = [&writes](const base::Context&, const EnrichUnit& unit) {
    // The unit is copied, since the step runs long after the lookup has returned. The success
    // returned below only says that the unit was queued; an error of its own comes up when
    // writeJob runs the step.
    writes.steps.push_back([unit](const base::Context& c, base::sqlite::Tx& tx,
                                  std::vector<std::string>&) { return unit(c, tx); });
    return base::Error();
  };

  std::string skipReason;
  // Matters for forced jobs, because enrichOneByID settles an unforced track with an identity
  // before the pass. In a forced legacy pass the local providers are still asked, while each
  // network provider the filter lets through is noted as skipped.
  if (in.entityType == "music.track" && enrich::hasTrackIdentity(in.externalIds)) {
    skipReason = "existing_track_identity";
  }

  for (const auto& sp : providers) {
    if (!sp) continue;
    const enrich::Provider& p = *sp;
    const std::string id = enrich::normalizeProviderID(p.ID());
    const bool network = enrich::isNetworkProvider(id);
    // The filter comes before the skip reason, so the local pass notes a network provider as
    // deferred even when a reason to skip it exists. Other filtered providers, such as a plugin
    // that does not count as network, leave no timing entry.
    if (filter && !filter(p)) {
      if (label == "local" && network) {
        timing(p, true, "deferred", "online_pipeline", {}, {}, false, {});
      }
      continue;
    }
    if (!skipReason.empty() && network) {
      timing(p, network, "skipped", skipReason, {}, {}, false, {});
      continue;
    }
    // The provider's input: what the pass found so far added.
    auto provIn = std::make_shared<enrich::Input>(in);
    // The input sits behind a shared pointer because the steps queued below still read it after
    // the loop has moved on to the next provider.
    provIn->externalIds = enrich::mergeExternalIDs(in.externalIds, out.result.externalIds);
    provIn->attrs = enrich::mergeAttrMaps(in.attrs, out.result.attrs);
    // The provider judges the merged input, so an identifier found by an earlier provider can
    // decide whether this one wants to run. The order of the registry therefore matters.
    if (const auto* f = enrich::CapabilityOf<enrich::InputFilter>(p); f && !f->WantsInput(*provIn)) {
      timing(p, network, "filtered", "input_filter", {}, {}, false, {});
      continue;
    }
    // False only for a network provider outside the legacy pass. Its evidence is still stored, but
    // the cache is neither read nor written for it.
    const bool cached = !network || label == "legacy";
    ProviderCacheDecision decision;
    if (cached) {
      const ProviderNeeds needs =
          providerNeedsForLocalPass(in.entityType, hasArtwork, out.result, *provIn);
      decision = cache_.Lookup(ctx, &p, needs, *provIn, false, defer);
      // A decision to reuse without a result falls through: the provider is then skipped if the
      // decision says so, and called otherwise.
      if (decision.reuse && decision.result) {
        auto replay = buildCachedProviderPresentation(ctx, *d_.store, d_.cache.projection, p,
                                                      &*decision.result, *provIn);
        // If the projections cannot be rebuilt, the cached result is not merged either, and the
        // provider is not called in its place during this pass.
        if (!replay) {
          timing(p, network, "error", "projection_replay", {}, {}, false, replay.error());
          continue;
        }
        if (!replay->empty()) {
          auto projections = std::make_shared<std::vector<ProviderProjection>>(std::move(*replay));
          // Each projection goes three ways: its pictures to the writer, its rows to the step
          // below, and a copy to writes.projections for the work that follows once the unit has
          // landed.
          for (const ProviderProjection& pr : *projections) {
            for (const core::Artwork& a : pr.artwork) writes.artwork.push_back(a);
            writes.projections.push_back(pr);
          }
          writes.steps.push_back([this, projections](const base::Context& c, base::sqlite::Tx& tx,
                                                     std::vector<std::string>& changed) {
            auto applied = applyProviderProjectionsTx(c, tx, d_.cache.projection.artwork,
                                                      *projections);
            if (!applied) return applied.error();
            changed.insert(changed.end(), applied->begin(), applied->end());
            return base::Error();
          });
        }
        enrich::mergeResult(out.result, *decision.result);
        out.found = true;
        timing(p, network, "cache_hit", decision.reason, {}, {}, true, {});
        continue;
      }
      if (decision.skip) {
        timing(p, network, "cache_skip", decision.reason, {}, {}, false, {});
        continue;
      }
    }
    base::Duration waited{0};
    if (wait) {
      // A failed wait ends the whole pass, because the providers after this one share the same
      // context. What was merged and queued before it is kept.
      if (base::Error err = wait(ctx, p, network, waited)) {
        timing(p, network, "canceled", "context_done", waited, {}, false,
               ctx.Done() ? ctx.Err() : err);
        break;
      }
    }
    // A network provider's requests wait for its service's bucket too.
    base::Context callCtx = ctx;
    std::shared_ptr<PaceRecord> paced;
    if (network && d_.limiters != nullptr) {
      paced = std::make_shared<PaceRecord>();
      callCtx = enrich::WithRequestPacer(ctx, d_.limiters->pacerFor(&p, paced));
    }
    const auto runStart = Clock::now();
    auto answered = p.Enrich(callCtx, *provIn);
    base::Duration run = since(runStart);
    // Time spent in the service's bucket moves from run to waited. A call of 900 ms that waited
    // 600 ms for its bucket shows a run of 300 ms, and the 600 ms join any wait for the ticker.
    // The minimum keeps run at zero or above if the recorded wait exceeds the measured time.
    if (paced) {
      waited += paced->waited();
      run -= std::min(run, paced->waited());
    }
    base::Error err = answered ? base::Error() : answered.error();
    std::shared_ptr<enrich::Result> result;
    bool found = false;
    // A provider that reports a find but carries no result counts as a miss, so found implies a
    // non-null result from here on.
    if (answered && answered->found && answered->result) {
      found = true;
      result = std::make_shared<enrich::Result>(std::move(*answered->result));
    }
    // A service that cannot be reached says nothing about the entity: no
    // miss or error of the provider is recorded, though the pass still
    // counts it a network error.
    if (!found && callOutage(paced.get(), err).unreachable) {
      // Reached only when nothing was found: an answer with a result is kept even if the service
      // had trouble during the call.
      out.networkError = true;
      // The provider may have returned a plain miss with no error of its own, and the timing entry
      // then gets the general one.
      timing(p, network, "error", "service_unreachable", waited, run, false,
             err ? err : enrich::kErrServiceUnreachable);
      continue;
    }
    if (cached) {
      auto prepared = cache_.PrepareOutcome(ctx, &p, result.get(), found, err, decision, *provIn);
      if (!prepared) {
        // A failure to prepare the outcome counts as the provider's error, so its result is not
        // merged below. An error the provider gave itself takes precedence.
        if (!err) err = prepared.error();
      } else if (*prepared) {
        auto outcome = std::make_shared<PreparedProviderOutcome>(std::move(**prepared));
        for (const ProviderProjection& pr : outcome->projections) {
          for (const core::Artwork& a : pr.artwork) writes.artwork.push_back(a);
          writes.projections.push_back(pr);
        }
        // Fixed now and captured by value, because result is null after a miss or an error and the
        // step must not dereference it then.
        const bool evidence = !err && found && result;
        writes.steps.push_back([this, outcome, evidence, result, provIn,
                                providerId = p.ID()](const base::Context& c, base::sqlite::Tx& tx,
                                                     std::vector<std::string>& changed) {
          // Evidence is written first because the outcome row takes the reference it returns; a
          // miss or an error stores its outcome with an empty reference.
          const std::string ref =
              evidence ? persistProviderEvidenceTx(c, tx, providerId, result.get(), *provIn) : "";
          auto written = cache_.putProviderOutcomeTx(c, tx, *outcome, ref);
          if (!written) return written.error();
          changed.insert(changed.end(), written->begin(), written->end());
          return base::Error();
        });
      }
    } else if (!err && found && result) {
      // No outcome row refers to this evidence, so the returned reference is dropped and the step
      // reports success in any case.
      writes.steps.push_back([result, provIn, providerId = p.ID()](
                                 const base::Context& c, base::sqlite::Tx& tx,
                                 std::vector<std::string>&) {
        (void)persistProviderEvidenceTx(c, tx, providerId, result.get(), *provIn);
        return base::Error();
      });
    }
    if (err) {
      // Only a network provider's error marks the pass. A local provider's failure shows in the
      // timings but does not change the verdict.
      if (network) out.networkError = true;
      timing(p, network, "error", "", waited, run, false, err);
      continue;
    }
    if (found) {
      enrich::mergeResult(out.result, *result);
      out.found = true;
      timing(p, network, "found", "", waited, run, true, {});
      // Coverage is judged on the merged result, not on this dataset's answer alone. It affects
      // only the network providers later in the order; local ones are still asked, and those
      // already called keep their results.
      if (enrich::isLocalDatasetProvider(id) &&
          enrich::localDatasetCoverageSufficient(in.entityType, &out.result)) {
        skipReason = "local_coverage:" + p.ID();
      }
      continue;
    }
    timing(p, network, "miss", "", waited, run, false, {});
  }

  if (!timings.empty()) {
    base::JsonObject fields;
    fields["entity"] = in.entityId;
    fields["type"] = in.entityType;
    fields["mode"] = in.modeId;
    fields["title"] = in.title;
    fields["found"] = out.found;
    fields["network_error"] = out.networkError;
    fields["duration_ms"] = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since(passStart)).count());
    fields["pipeline"] = std::string(label);
    fields["providers"] = std::move(timings);
    diag("enrich_provider_timings", false, std::move(fields));
  }
  return out;
}

// --- the job ---

base::Error LocalEnrichment::writeJob(const base::Context& ctx, const graph::EnrichQueueJob& job,
                                      const core::Entity& entity, JobWrites& writes,
                                      const enrich::Result* result, std::string_view seasonMark,
                                      std::string_view verdict, std::string_view verdictError,
                                      const OnlineEnrichJob* online, bool* queued) {
  // Lands all of a job's writes in one unit, in this order: pictures, queued steps, merged result,
  // season mark, online enqueue, verdict, completion. An error that ends the unit comes before the
  // completion, so a job is not marked complete without its writes.
  graph::Store& store = *d_.store;
  // The related entities' pictures are read and hashed here, before the
  // unit.
  const RelatedArtwork related(d_.artwork, ctx, result);
  const PrepareArtworkFunc preparedArtwork = related.func();
  const std::optional<OnlineEnqueue> enqueue =
      online != nullptr ? std::optional<OnlineEnqueue>(onlineEnqueueFor(*online)) : std::nullopt;
  bool onlineQueued = false;
  std::vector<std::string> changed;
  base::Error err = d_.service->RunEnrichWrite(
      ctx, [&](const base::Context& c, graph::ScanWriter& w) -> base::Error {
        // Both variables live outside the unit's body, so they are reset on entry: a repeated run
        // must not double the ids or keep an earlier run's enqueue.
        changed.clear();
        onlineQueued = false;
        // The id is empty when the entity is gone or there is no registry; the unit then has
        // nothing to do but complete the job.
        if (!entity.id.empty()) changed.push_back(entity.id);
        for (const core::Artwork& a : writes.artwork) {
          if (base::Error e = w.AddArtwork(a)) return e;
        }
        if (!writes.steps.empty()) {
          base::Error e = w.RunInTask(c, changed, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
            // The steps run in the order they were queued, the artwork cleanup first and then the
            // providers' in the order they were asked. The first error ends the unit.
            for (const JobTxStep& step : writes.steps) {
              if (base::Error se = step(c, tx, changed)) return se;
            }
            return base::Error();
          });
          if (e) return e;
        }
        if (result != nullptr && d_.applyResult) {
          if (base::Error e = d_.applyResult(c, w, *result, entity, preparedArtwork)) return e;
        }
        if (!seasonMark.empty()) {
          // A failed mark leaves the season to be tried again.
          (void)markTVSeasonBatchStatus(w, seasonMark, entity);
        }
        return w.RunInTask(c, std::vector<std::string>{},
                           [&](base::sqlite::Tx& tx, graph::CatalogWriter&) -> base::Error {
                             if (enqueue) {
                               auto took = store.enrichQueues().enqueueOnlineEnrichJobWithStageTx(
                                   c, tx, enqueue->entityId, enqueue->payloadJSON,
                                   enqueue->stageKey, enqueue->stageLabel, enqueue->force);
                               // Failures split in two here. One that applyUnitEnded recognises is
                               // returned and ends the unit; any other is logged, and the job
                               // still gets its verdict and completes.
                               if (!took && applyUnitEnded(c, took.error())) {
                                 return applyUnitError(c, took.error());
                               }
                               // A failed enqueue leaves the entity to its
                               // verdict; its next enrichment tries again.
                               if (!took) {
                                 base::Logf("enrich online enqueue {}: {}", enqueue->entityId,
                                            took.error());
                               }
                               // An enqueue that succeeds but answers false counts as not queued,
                               // so the verdict is written here after all.
                               onlineQueued = took && *took;
                             }
                             // A queued entity gets its verdict from the online stage.
                             if (!verdict.empty() && !entity.id.empty() && !onlineQueued) {
                               // A verdict that fails to land is not the job's failure.
                               (void)store.evidence().markEntityEnrichedTx(
                                   c, tx, entity.id, kVerdictSource, verdict, verdictError);
                             }
                             return store.enrichQueues().completeEnrichJobTx(c, tx, job.id);
                           });
      });
  if (err) return err;
  // Set only after the unit has landed, so the caller does not announce an online job that was not
  // stored. The projections' follow-up work waits for the same reason.
  if (queued != nullptr) *queued = onlineQueued;
  afterProviderProjections(ctx, d_.cache.projection, writes.projections, {});
  return base::Error();
}

// Past the store check, each way out either goes through writeJob, which completes the job, or
// returns an error that leaves the job to the worker. A new early exit has to keep to this, or the
// claimed job stays running.
base::Error LocalEnrichment::enrichOneByID(const base::Context& ctx,
                                           const graph::EnrichQueueJob& job) {
  if (d_.store == nullptr || d_.service == nullptr) return base::Error();
  JobWrites writes;
  const core::Entity none;
  std::shared_ptr<const enrich::Registry> registry = d_.registry ? d_.registry() : nullptr;
  // An empty verdict records none: the job completes, but the entity is not marked as enriched.
  // The same holds below for a missing entity, a mode without providers, and an entity that is
  // already covered.
  if (!registry) return writeJob(ctx, job, none, writes, nullptr, "", "", "");

  auto read = d_.store->reads().Entity(ctx, job.entityId);
  if (!read) return read.error();
  if (!*read) return writeJob(ctx, job, none, writes, nullptr, "", "", "");
  const core::Entity entity = std::move(**read);
  const bool force = job.force;

  const std::string mode = entityEnrichMode(entity);
  if (registry->Providers(mode).empty()) return writeJob(ctx, job, entity, writes, nullptr, "", "", "");

  const std::string title =
      core::firstNonEmptyString({enrich::stringAttr(entity.attrs, "title"), entity.canonicalName});
  // The pipeline field is set only when the entity goes on to the online stage; final statuses are
  // sent without it.
  auto event = [&](std::string_view status, bool urgent, bool local) {
    base::JsonObject f;
    f["entity"] = entity.id;
    f["type"] = entity.type;
    f["mode"] = mode;
    f["title"] = title;
    f["force"] = force;
    f["status"] = std::string(status);
    if (local) f["pipeline"] = "local";
    diag("enrich_entity", urgent, std::move(f));
  };

  // Tested before the cleanup is prepared, so an entity its batch has already served costs no
  // hashing. Unlike the exits above, this one records the verdict ok.
  if (!force && tvBatchSatisfied(entity)) {
    if (base::Error err = writeJob(ctx, job, entity, writes, nullptr, "", "ok", "")) return err;
    event("batch_skip", false, false);
    return base::Error();
  }

  // The pictures' hashes are computed here; their writes join the unit.
  auto cleanup = std::make_shared<ArtworkCleanup>(
      prepareArtworkCleanup(d_.artwork, ctx, entity.id));
  if (!cleanup->rows.empty()) {
    // Queued before the pass, so the cleanup runs ahead of the providers' steps. The early exits
    // below hand over the same writes, so it also lands when no provider is asked.
    writes.steps.push_back([this, cleanup](const base::Context& c, base::sqlite::Tx& tx,
                                           std::vector<std::string>&) {
      return applyArtworkCleanupTx(c, *d_.store, tx, *cleanup);
    });
  }
  const bool hasArtwork = enrich::hasMaterializedPrimaryArtworkRows(entity.type, cleanup->rows);
  std::vector<core::ExternalID> ids;
  // A failed read is not the job's failure: the list stays empty and the job goes on without
  // stored identifiers.
  if (auto stored = d_.store->catalog().ExternalIDsFor(ctx, entity.id)) ids = std::move(*stored);
  // Described and pictured is covered only with a useful identity too, so
  // that a described entity still gets its identifiers.
  if (!force && enrich::hasUsefulDescription(entity.description) && hasArtwork &&
      enrich::entityHasUsefulIdentity(entity.type, ids)) {
    return writeJob(ctx, job, entity, writes, nullptr, "", "", "");
  }

  enrich::Input in{.entityId = entity.id,
                   .modeId = mode,
                   .entityType = entity.type,
                   .title = title,
                   .year = enrich::attrInt(entity.attrs, "year"),
                   .attrs = entity.attrs};
  // What is added here reaches the providers but not the coverage test above, which looks at the
  // entity's own identifiers alone.
  in.externalIds = withTVParentExternalIDs(ctx, *d_.store, std::move(ids), entity);

  // A track with an identity is finished even without a description or a picture, which the
  // coverage test above would have let through to the providers.
  if (!force && entity.type == "music.track" && enrich::hasTrackIdentity(in.externalIds)) {
    if (base::Error err = writeJob(ctx, job, entity, writes, nullptr, "", "ok", "")) return err;
    event("identity_skip", false, false);
    return base::Error();
  }

  // Of the three additions to the input, only this one can fail the job.
  if (base::Error err = addEntityFileToInput(ctx, *d_.store, in)) return err;
  addTrackFingerprintToInput(ctx, *d_.store, in);
  if (d_.injectAlbumTrackCount) d_.injectAlbumTrackCount(ctx, in);

  const bool paced = enrich::modeHasNetworkEnrich(registry.get(), mode);
  EnrichLimiter limiter = enrichLimiterForMode(paced, d_.ticker);
  PassOutcome pass = enrichEntity(ctx, limiter.ticker, hasArtwork, *registry, force, in, writes);
  // The limiter is held for the provider pass only and is given up before the write unit starts.
  limiter.release();

  std::string verdict, verdictError, status, seasonMark;
  bool urgent = false;
  // The verdict follows from two flags. With one provider matching and a network provider failing
  // it is partial, with the error text and an urgent event; a match without such a failure gives
  // ok. Nothing found gives not_found, or error if a network provider failed.
  if (pass.found) {
    verdict = status = pass.networkError ? "partial" : "ok";
    if (pass.networkError) verdictError = "provider error";
    urgent = pass.networkError;
  } else if (!pass.networkError) {
    verdict = status = "not_found";
    // Only a clean miss marks the season. After a network error the providers have not really
    // answered, so the season stays open for another try.
    if (entity.type == "tv.season") seasonMark = "parent_not_found";
  } else {
    verdict = status = "error";
    verdictError = "provider error";
    urgent = true;
  }
  bool queued = false;
  // The verdict goes along even when there is an online job; writeJob uses it only if the entity
  // was not queued.
  if (base::Error err = writeJob(ctx, job, entity, writes, pass.found ? &pass.result : nullptr,
                                 seasonMark, verdict, verdictError,
                                 pass.onlineJob ? &*pass.onlineJob : nullptr, &queued)) {
    return err;
  }
  // Runs after the unit has landed and the job is complete, so nothing done here can undo or fail
  // the job.
  if (pass.found && d_.applyTVEpisodeBatches) {
    d_.applyTVEpisodeBatches(ctx, *registry, paced, entity, pass.result);
  }
  if (queued) {
    // onlineJob is set whenever queued is true, since writeJob enqueues only a job it was given.
    if (d_.onlineQueued) d_.onlineQueued(ctx, *pass.onlineJob);
    event("online_pending", false, true);
  } else {
    event(status, urgent, false);
  }
  return base::Error();
}

// --- the drain ---

base::Result<std::optional<graph::EnrichQueueJob>> LocalEnrichment::claimJob(
    const base::Context& ctx, bool windowOpen, const std::vector<std::string>& excluded) {
  using Claimed = std::optional<graph::EnrichQueueJob>;
  // Without a store or a service the answer is the same as for an empty queue, and the worker
  // stops.
  if (d_.store == nullptr || d_.service == nullptr) return Claimed();
  graph::EnrichQueues& queues = d_.store->enrichQueues();
  std::vector<graph::EnrichJobRelease> releasing;
  {
    // The list is taken whole under the lock and written without it, so releaseJob does not have
    // to wait for the database.
    std::lock_guard<std::mutex> lock(localMu_);
    releasing = std::move(releases_);
    releases_.clear();
  }
  // The jobs to give back make the unit worth writing even with none due.
  if (releasing.empty()) {
    // With nothing to give back, a plain read comes first, so an idle queue opens no write unit.
    // The job seen here may be gone by the time of the claim, which then returns empty.
    auto due = queues.EnrichJobClaimable(ctx, windowOpen, excluded);
    if (!due) return due.error();
    if (!*due) return Claimed();
  }
  Claimed claimed;
  base::Error err =
      d_.service->RunEnrichWrite(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
        claimed.reset();
        return w.RunInTask(c, "", [&](base::sqlite::Tx& tx) -> base::Error {
          // The jobs given back first: the claim may take one again at once.
          if (base::Error e = queues.releaseClaimedEnrichJobsTx(c, tx, releasing)) return e;
          auto got = queues.claimEnrichJobTx(c, tx, windowOpen, excluded);
          if (!got) return got.error();
          claimed = std::move(*got);
          return base::Error();
        });
      });
  if (err) {
    // Given back by a later claim; the newer releases after these.
    std::lock_guard<std::mutex> lock(localMu_);
    // Puts the jobs back in order. If A was being given back and B was released during the failed
    // write, the list becomes A, B.
    releasing.insert(releasing.end(), std::make_move_iterator(releases_.begin()),
                     std::make_move_iterator(releases_.end()));
    releases_ = std::move(releasing);
    return err;
  }
  return claimed;
}

// Only remembers the job in memory, as storage has just failed; the row changes with the next
// claimJob whose write lands.
void LocalEnrichment::releaseJob(std::string_view jobId, const base::Error& err) {
  std::lock_guard<std::mutex> lock(localMu_);
  releases_.push_back(graph::EnrichJobRelease{.jobId = std::string(jobId), .error = err.message()});
}

// Starts extra workers for the local concurrency that the import workers leave unused, and returns
// without waiting for them.
void LocalEnrichment::startEnrichLocalDrain(const base::Context& ctx) {
  if (d_.store == nullptr || d_.service == nullptr || d_.importWorkers <= 0) return;
  EnrichPipeline* pipeline = d_.service->Pipeline();
  if (pipeline == nullptr) return;
  const int64_t configured = d_.service->Concurrency().local;
  // With a concurrency of 4 and 1 import worker, 3 drain workers start; with 2 and 2 none do.
  const int64_t n = configured - d_.importWorkers;
  if (n <= 0) return;
  {
    std::lock_guard<std::mutex> lock(localMu_);
    // Test and set share one lock, so of two passes arriving together only one starts a drain.
    if (localDraining_) return;
    localDraining_ = true;
  }
  localRunning_ += n;
  diag("enrich_pipeline", false,
       {{"pipeline", "local"},
        {"event", "drain_start"},
        {"workers", n},
        {"configured_concurrency", configured}});

  // The drain ends with the caller's context or the pipeline's.
  auto child = base::WithCancel(ctx);
  const base::Context drainCtx = child.ctx;
  auto stopWithPipeline = pipeline->ctx().AfterFunc(child.cancel);
  struct Drain {
    std::mutex mu;
    std::condition_variable cv;
    int64_t left = 0;
  };
  // Shared because the workers and the watcher go on using it after this function has returned.
  auto drain = std::make_shared<Drain>();
  int64_t started = 0;
  for (int64_t i = 1; i <= n; ++i) {
    {
      // Counted before the task starts, because a worker may finish and count itself down before
      // StartTrackedTask returns. A task that did not start is taken off again below.
      std::lock_guard<std::mutex> lock(drain->mu);
      ++drain->left;
    }
    const bool ok = pipeline->StartTrackedTask([this, drainCtx, i, drain](const base::Context&) {
      runEnrichLocalDrainWorker(drainCtx, i);
      std::lock_guard<std::mutex> lock(drain->mu);
      --drain->left;
      drain->cv.notify_all();
    });
    if (ok) {
      ++started;
    } else {
      std::lock_guard<std::mutex> lock(drain->mu);
      --drain->left;
    }
  }
  // With no worker there is no watcher to clean up, so the flag, the count and the context are put
  // back here.
  if (started == 0) {
    std::lock_guard<std::mutex> lock(localMu_);
    localDraining_ = false;
    localRunning_ -= n;
    (void)stopWithPipeline();
    child.cancel();
    return;
  }
  // Corrects the count raised above by n. If 2 of 3 workers started, it gets 3 and then -1, and
  // the 2 left are taken off when the drain ends.
  if (started < n) localRunning_ += started - n;
  auto cancel = child.cancel;
  // The watcher waits for the last worker before it clears the flag, so the next drain does not
  // overlap this one.
  const bool watching = pipeline->StartTrackedTask(
      [this, drain, started, cancel, stopWithPipeline](const base::Context&) {
        {
          std::unique_lock<std::mutex> lock(drain->mu);
          drain->cv.wait(lock, [&] { return drain->left == 0; });
        }
        (void)stopWithPipeline();
        cancel();
        localRunning_ -= started;
        {
          std::lock_guard<std::mutex> lock(localMu_);
          localDraining_ = false;
        }
        // The completed and failed numbers are running totals, because starting a drain does not
        // reset them.
        diag("enrich_pipeline", false,
             {{"pipeline", "local"},
              {"event", "drain_stop"},
              {"completed", localCompleted_.load()},
              {"failed", localFailed_.load()}});
      });
  if (!watching) {
    // The pipeline stopped meanwhile; its stop waits for the workers, and
    // no drain starts again.
    cancel();
    localRunning_ -= started;
    std::lock_guard<std::mutex> lock(localMu_);
    localDraining_ = false;
  }
}

// Handles one job after another until the context ends, no job can be claimed, or storage fails.
// An ordinary job error is recorded and the loop goes on.
void LocalEnrichment::runEnrichLocalDrainWorker(const base::Context& ctx, int64_t index) {
  while (!ctx.Done()) {
    std::vector<std::string> excluded;
    // Asked anew for each claim, so a change in the active modes takes effect with the next job.
    if (d_.activeModes) excluded = d_.activeModes();
    auto claimed = claimJob(ctx, /*windowOpen=*/true, excluded);
    if (!claimed) {
      if (!ctx.Done()) base::Logf("enrich local worker {}: {}", index, claimed.error());
      return;
    }
    // An empty queue ends the worker instead of making it wait. The next pass through enrichEntity
    // can start a new drain.
    if (!claimed->has_value()) return;
    const graph::EnrichQueueJob job = std::move(**claimed);
    if (base::Error err = enrichOneByID(ctx, job)) {
      if (ctx.Done()) return;  // the job stays running until the next start
      // The write could not land: no failure is counted, the next claim
      // gives the job back, and the drain stops until it is woken again.
      if (graph::IsStorageFault(err)) {
        releaseJob(job.id, err);
        return;
      }
      ++localFailed_;
      diag("enrich_error", true,
           {{"job", job.id},
            {"entity", job.entityId},
            {"force", job.force},
            {"error", std::string(err.message())},
            {"pipeline", "local"}});
      // Uses the background context, so the failure is still recorded if the drain is cancelled in
      // the meantime.
      if (base::Error failErr =
              d_.store->enrichQueues().FailEnrichJob(base::Context::Background(), job.id, err)) {
        // If even the failure cannot be stored, the job is given back like one whose write did not
        // land, though it has already been counted as failed.
        if (graph::IsStorageFault(failErr)) {
          releaseJob(job.id, failErr);
          return;
        }
      }
    } else {
      ++localCompleted_;
    }
    // Reached after a completed job and after a failed one, but not after a job was given back,
    // since nothing has changed in the queue then.
    if (d_.wakeOnlineWorkers) d_.wakeOnlineWorkers();
    if (d_.publishImportQueueProgress) d_.publishImportQueueProgress(base::Context::Background());
  }
}

}  // namespace orvane::server::pipeline
