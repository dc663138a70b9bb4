// The online enrichment run: the provider tasks of one job, their writes
// while the entity is current, and the run's final unit.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/merge.h"
#include "enrich/pipeline_helpers.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "server/artwork/artwork_prepare.h"
#include "server/enrich/online_enrichment.h"
#include "server/enrich/provider_evidence.h"
#include "server/enrich/provider_projection.h"
#include "server/enrich/related_artwork.h"
#include "server/enrich/tv_batches.h"

namespace orvane::server::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot distort the durations
// it reports.
base::Duration runSince(Clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(Clock::now() - start);
}

// Cuts off the fraction: 1.9 ms is reported as 1.
int64_t wholeMillis(base::Duration d) {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The source of the verdicts this stage writes.
constexpr std::string_view kOnlineVerdictSource = "registry";
// Marks this stage's events, so they can be told apart from those of other stages that use the
// same event kind.
constexpr std::string_view kPipeline = "online";
// At most this many provider tasks per run.
constexpr std::size_t kMaxProviderTasks = 4;

// The order of providers is their rank within the mode, the first being asked first.
struct ModePriority {
  std::string_view mode;
  std::vector<std::string_view> providers;
};

// Built once on first use and not changed afterwards. The entries are compared with normalised
// provider ids, so a new entry must be written in its normalised form or it will not match.
const std::vector<ModePriority>& modePriorities() {
  static const std::vector<ModePriority> kLists = {
      {"music",
       {"acoustid", "musicbrainz", "discogs", "deezer", "theaudiodb", "fanarttv", "wikipedia",
        "wikidata", "lastfm", "itunes", "tmdb", "vgmdb", "lrclib", "listenbrainz", "setlistfm",
        "allmusic", "wikigenre"}},
      {"movies", {"tmdb", "imdbweb", "wikidata", "wikipedia"}},
      {"tv", {"tmdb", "imdbweb", "wikidata", "wikipedia"}},
      {"games", {"igdb", "mobygames", "wikidata", "wikipedia"}},
      {"comics", {"gcd", "wikipedia"}},
      {"podcasts", {"podcastdirectory", "wikipedia"}},
      {"audiobooks", {"openlibrary", "wikipedia"}},
  };
  return kLists;
}

// For these types the run stays on one task until MusicBrainz has been dealt with, so that the
// identifiers it finds are in the input of the providers asked after it.
bool gatedByMusicBrainz(std::string_view type) {
  return type == "music.album" || type == "music.artist" || type == "music.composer";
}

}  // namespace

// A lower number is asked earlier. In "music", "deezer" gets 3 and an unlisted provider 17 + 100 =
// 117; in "movies" an unlisted one gets 4 + 100 = 104. A mode without a list gives 100 for every
// provider.
int64_t onlineProviderPriority(std::string_view mode, std::string_view providerId) {
  const std::string id = enrich::normalizeProviderID(providerId);
  for (const ModePriority& list : modePriorities()) {
    if (list.mode != mode) continue;
    for (std::size_t i = 0; i < list.providers.size(); ++i) {
      if (list.providers[i] == id) return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(list.providers.size()) + 100;
  }
  return 100;
}

std::vector<std::shared_ptr<const enrich::Provider>> onlineProviders(
    const enrich::Registry* registry, std::string_view mode) {
  std::vector<std::shared_ptr<const enrich::Provider>> out;
  if (registry == nullptr) return out;
  for (auto& p : registry->Providers(mode)) {
    // Drops empty entries and providers that do not use the network, which are not this stage's
    // work.
    if (p && enrich::isNetworkProvider(enrich::normalizeProviderID(p->ID()))) out.push_back(p);
  }
  // The sort must be stable: unlisted providers of a mode share one rank and keep the order in
  // which the registry gave them.
  std::stable_sort(out.begin(), out.end(), [mode](const auto& a, const auto& b) {
    return onlineProviderPriority(mode, a->ID()) < onlineProviderPriority(mode, b->ID());
  });
  return out;
}

// The wait grows with the attempts already made: 60, 300, then 900 seconds. From the fourth
// attempt on there is no value, which setRetry turns into a final failure. A count below 1 is
// treated as the first attempt.
std::optional<base::Duration> providerErrorRetryAfter(int64_t attempts) {
  switch (attempts) {
    case 1:
      return std::chrono::seconds(60);
    case 2:
      return std::chrono::seconds(300);
    case 3:
      return std::chrono::seconds(900);
    default:
      return attempts < 1 ? std::optional<base::Duration>(std::chrono::seconds(60)) : std::nullopt;
  }
}

// The state one run's provider tasks share.
struct OnlineEnrichment::Run {
  // Two contexts, because full coverage ends the lookups and calls early through cancel, while an
  // answer already received must still be written under the job's own context.
  base::Context jobCtx = base::Context::Background();       // the evidence and ledger writes
  base::Context providerCtx = base::Context::Background();  // the lookups, waits and calls
  base::CancelFunc cancel;
  int64_t worker = 0;
  OnlineEnrichJob* job = nullptr;
  std::vector<std::shared_ptr<const enrich::Provider>> providers;
  std::vector<std::string> secrets;
  // Counts the first task too, so the fan-out starts one fewer than this.
  std::size_t tasks = 1;

  std::mutex mu;
  // Starts as a copy of the job's baseline and grows with each answer. The input of later
  // providers, the coverage test and the final apply all read it.
  enrich::Result merged;  // guarded by mu, like every member below
  // Index of the next provider to claim. It is only moved forward under mu, so no provider is
  // taken by two tasks and none is offered twice in one run.
  std::size_t next = 0;
  bool found = false;
  bool networkError = false;
  // A provider was put off because its service is unreachable; a provider
  // call went out and got an answer or an error of its own.
  bool outageDeferred = false;
  bool asked = false;
  bool stale = false;
  bool fanOutStarted = false;
  // Closed at the start only for the gated music types with MusicBrainz among the providers; while
  // closed it holds back the fan-out, not the first task.
  bool gateOpen = true;
  base::JsonArray timings;
  // The earliest time at which a put-off provider may be asked again; a value here makes the whole
  // job run again.
  std::optional<PaceTime> deferUntil;
  std::vector<std::thread> extra;  // the tasks the fan-out started

  // Reads merged, as covered does, so the caller must hold mu. Identifiers found during the run
  // count as much as those the job came with.
  bool usefulIdentity() const {
    return enrich::entityHasUsefulIdentity(
        job->entity.type, enrich::mergeExternalIDs(job->input.externalIds, merged.externalIds));
  }
  bool covered() const { return onlineCoverageComplete(&merged, *job); }
  void timing(const enrich::Provider& p, std::string_view status, std::string_view reason,
              base::Duration wait, base::Duration run, bool isFound, const base::Error& err) {
    timings.emplace_back(
        enrich::providerTiming(p.ID(), true, status, reason, wait, run, isFound, err, secrets));
  }
  // Opens the gate however MusicBrainz ended: skipped, filtered, failed or answered. If one of
  // those paths missed this call, the gate would stay closed and the rest of the run would go on
  // with a single task.
  void handledGate(const enrich::Provider& p) {
    if (!gateOpen && enrich::normalizeProviderID(p.ID()) == "musicbrainz") gateOpen = true;
  }
};

namespace {

// The entity as read on the unit's transaction while it is the job's
// entity with the job's type; nothing otherwise (a failed read included).
std::optional<core::Entity> currentEntityTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                            const OnlineEnrichJob& job) {
  // Read on the unit's own transaction, so the check and the write that depends on it belong to
  // one unit of work.
  auto read = graph::EntityReads::entityTx(ctx, tx, job.entity.id);
  if (!read || !*read || (*read)->type != job.entity.type) return std::nullopt;
  return std::move(**read);
}

}  // namespace

// --- writes while the entity is current ---

base::Result<bool> OnlineEnrichment::writeWhileCurrent(const base::Context& ctx,
                                                       const OnlineEnrichJob& job,
                                                       const std::vector<core::Artwork>& artwork,
                                                       const CurrentStep& step,
                                                       std::vector<std::string>& changed) {
  // The answer has three forms: an error when the unit failed, false when the entity is gone or
  // has another type and nothing was written, and true when the artwork and step's writes are in.
  bool current = false;
  base::Error err = d_.service->RunEnrichWrite(
      ctx, [&](const base::Context& c, graph::ScanWriter& w) -> base::Error {
        // Reset inside the unit, so that what a previous pass of it left behind cannot leak into
        // this one.
        current = false;
        changed.clear();
        base::Error e = w.RunInTask(c, std::vector<std::string>{},
                                    [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
                                      current = currentEntityTx(c, tx, job).has_value();
                                      return base::Error();
                                    });
        // A missing entity ends the unit without an error; the caller learns of it through
        // current.
        if (e || !current) return e;
        // The job's entity heads the list of changed entities, and step may append others that its
        // rows touch.
        changed.push_back(job.entity.id);
        for (const core::Artwork& a : artwork) {
          if (base::Error ae = w.AddArtwork(a)) return ae;
        }
        return w.RunInTask(c, changed, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
          return step(c, tx, changed);
        });
      });
  if (err) return err;
  return current;
}

OnlineEnrichment::AnswerWrite OnlineEnrichment::recordAnswer(
    const Run& run, const enrich::Provider& p, const enrich::Result* result, bool found,
    const base::Error& callErr, const ProviderCacheDecision& decision, const enrich::Input& in) {
  // Stores one provider's answer: the evidence of a found result and the outcome for the cache's
  // ledger, together in one unit. The result is prepared before the write starts, so that work
  // does not hold up the writer.
  AnswerWrite out;
  auto prepared = cache_.PrepareOutcome(run.jobCtx, &p, result, found, callErr, decision, in);
  // Null in two cases, a failed preparation and an outcome with nothing to store. Only the first
  // sets cacheErr, and even then the evidence of a found result is still written.
  const PreparedProviderOutcome* outcome = prepared && *prepared ? &**prepared : nullptr;
  const bool evidence = !callErr && found && result != nullptr;
  if (!prepared) out.cacheErr = prepared.error();
  // Having nothing to write counts as stored, as the caller takes "not stored" to mean that the
  // entity is gone and ends the run.
  if (outcome == nullptr && !evidence) {
    out.stored = true;
    return out;
  }
  std::vector<core::Artwork> artwork;
  if (outcome != nullptr) {
    for (const ProviderProjection& pr : outcome->projections) {
      artwork.insert(artwork.end(), pr.artwork.begin(), pr.artwork.end());
    }
  }
  // Kept outside the unit to tell the causes of a failure apart: an error set here came from the
  // ledger or projection write, while a failure without it came from the unit around it.
  base::Error stepErr;
  std::vector<std::string> changed;
  auto written = writeWhileCurrent(
      run.jobCtx, *run.job, artwork,
      [&](const base::Context& c, base::sqlite::Tx& tx, std::vector<std::string>& ch) {
        stepErr = base::Error();
        // The evidence goes first because the ledger row carries its reference.
        const std::string ref =
            evidence ? persistProviderEvidenceTx(c, tx, p.ID(), result, in) : std::string();
        if (outcome == nullptr) return base::Error();
        auto put = cache_.putProviderOutcomeTx(c, tx, *outcome, ref);
        if (!put) {
          stepErr = put.error();
          return stepErr;
        }
        ch.insert(ch.end(), put->begin(), put->end());
        return base::Error();
      },
      changed);
  if (!written) {
    // The ledger's or the projection's write failed: the unit is undone; a
    // writer that did not run the unit counts as an entity gone.
    if (stepErr) {
      out.stored = true;
      out.cacheErr = stepErr;
    }
    return out;
  }
  out.stored = *written;
  if (out.stored && outcome != nullptr) {
    // Runs after the unit has committed, and only if the entity was current, so follow-up work is
    // not started for rows that were never written.
    afterProviderProjections(run.jobCtx, d_.cache.projection, outcome->projections, changed);
  }
  return out;
}

// Applies a reused answer's presentation again, since the entity may have lost or never received
// it. An entity that is gone is no error here; nothing is written and the run's later checks find
// it stale.
base::Error OnlineEnrichment::replayCached(const Run& run, const enrich::Provider& p,
                                           const enrich::Result& result, const enrich::Input& in) {
  auto projections =
      buildCachedProviderPresentation(run.jobCtx, *d_.store, d_.cache.projection, p, &result, in);
  if (!projections) return projections.error();
  // With no projections there is nothing to write, so the writer is not asked for a unit.
  if (projections->empty()) return base::Error();
  std::vector<core::Artwork> artwork;
  for (const ProviderProjection& pr : *projections) {
    artwork.insert(artwork.end(), pr.artwork.begin(), pr.artwork.end());
  }
  std::vector<std::string> changed;
  auto written = writeWhileCurrent(
      run.jobCtx, *run.job, artwork,
      [&](const base::Context& c, base::sqlite::Tx& tx, std::vector<std::string>& ch) {
        auto applied = applyProviderProjectionsTx(c, tx, d_.cache.projection.artwork, *projections);
        if (!applied) return applied.error();
        ch.insert(ch.end(), applied->begin(), applied->end());
        return base::Error();
      },
      changed);
  if (!written) return written.error();
  if (*written) afterProviderProjections(run.jobCtx, d_.cache.projection, *projections, changed);
  return base::Error();
}

// --- the provider tasks ---

void OnlineEnrichment::tryFanOut(Run& run) {
  // The caller holds mu. Further tasks start once per run, and only when the entity can be
  // identified, because providers asked without an identity would depend on weaker input than
  // those asked after one is found.
  if (run.fanOutStarted || !run.gateOpen || !run.usefulIdentity()) return;
  run.fanOutStarted = true;
  // Counts from 1 because the first task is running already: with four tasks, three are added. The
  // new threads wait on mu until the caller lets go of it.
  for (std::size_t i = 1; i < run.tasks; ++i) {
    run.extra.emplace_back([this, &run] { providerTask(run); });
  }
}

// Claims and works through one provider per pass until the list is used up, the entity is covered
// or the job is stale. Choosing and bookkeeping happen under mu; cache lookups, replays, calls and
// writes happen without it, so a slow provider does not block the other tasks.
void OnlineEnrichment::providerTask(Run& run) {
  const OnlineEnrichJob& job = *run.job;
  // The cache's adopted rows are written as units of the apply writer.
  const EnrichUnitRunner adopt = [this](const base::Context& c, const EnrichUnit& unit) {
    return d_.service->RunEnrichWrite(c, [&unit](const base::Context& uc, graph::ScanWriter& w) {
      return w.RunInTask(uc, std::vector<std::string>{},
                         [&](base::sqlite::Tx& tx, graph::CatalogWriter&) { return unit(uc, tx); });
    });
  };
  for (;;) {
    std::unique_lock<std::mutex> lock(run.mu);
    if (run.stale) return;
    // Tried on every pass, since the identity or the gate it waits for may have come from the
    // provider just finished.
    tryFanOut(run);
    // Cancelling ends the calls other tasks still have open, as their answers are no longer
    // needed.
    if (run.covered()) {
      lock.unlock();
      run.cancel();
      return;
    }
    if (run.next >= run.providers.size()) return;
    const std::shared_ptr<const enrich::Provider> sp = run.providers[run.next++];
    const enrich::Provider& p = *sp;
    enrich::Input in = job.input;
    // Built afresh for each provider from the job's input and what has been found so far, so an
    // identifier from one answer can be used in the next request.
    in.externalIds = enrich::mergeExternalIDs(job.input.externalIds, run.merged.externalIds);
    in.attrs = enrich::mergeAttrMaps(job.input.attrs, run.merged.attrs);
    if (d_.skip != nullptr) {
      const SkipDecision skip =
          d_.skip->skipRedundantOnlineProvider(run.providerCtx, &p, &run.merged, job);
      if (skip.skip) {
        run.timing(p, "skipped", skip.reason, {}, {}, false, {});
        run.handledGate(p);
        continue;
      }
    }
    // Judged on the merged input. A provider turned away here is not offered again in this run,
    // even if a later answer would have satisfied it, which is why the order of providers matters.
    if (const auto* f = enrich::CapabilityOf<enrich::InputFilter>(p); f && !f->WantsInput(in)) {
      run.timing(p, "filtered", "input_filter", {}, {}, false, {});
      run.handledGate(p);
      continue;
    }
    // Computed while mu is still held, because it reads merged.
    const ProviderNeeds needs = providerNeedsForOnlineJob(run.merged, job.input, job.hasArt,
                                                          job.hasDescription, job.hasCredits);
    lock.unlock();

    const ProviderCacheDecision decision =
        cache_.Lookup(run.providerCtx, &p, needs, in, /*bypass=*/false, adopt);
    if (decision.reuse && decision.result) {
      // The replay comes before the merge, so a cached answer whose presentation could not be
      // written does not count as found or towards coverage.
      const base::Error replayErr = replayCached(run, p, *decision.result, in);
      lock.lock();
      if (replayErr) {
        run.timing(p, "error", "projection_replay", {}, {}, false, replayErr);
        run.handledGate(p);
        continue;
      }
      enrich::mergeResult(run.merged, *decision.result);
      run.found = true;
      run.handledGate(p);
      run.timing(p, "cache_hit", decision.reason, {}, {}, true, {});
      if (run.covered()) run.cancel();
      continue;
    }
    // The cache holds no answer to reuse but advises against a call now; the provider is passed
    // over without being counted as an error.
    if (decision.skip) {
      lock.lock();
      run.handledGate(p);
      run.timing(p, "cache_skip", decision.reason, {}, {}, false, {});
      continue;
    }

    // The call, its requests paced by the provider's bucket.
    auto record = std::make_shared<PaceRecord>();
    base::Context callCtx = run.providerCtx;
    // Without limiters the call goes out unpaced and the record keeps its initial values, so the
    // checks on it below do not apply.
    if (d_.limiters != nullptr) {
      callCtx = enrich::WithRequestPacer(run.providerCtx, d_.limiters->pacerFor(&p, record));
    }
    // The exact call is used only if the provider offers it and the merged identifiers suit it;
    // otherwise it is an ordinary lookup.
    const auto* exactCap = enrich::CapabilityOf<enrich::ExactMetadataProvider>(p);
    const bool exact =
        exactCap != nullptr && musicProviderHasExactInput(job.input.entityType, &p, in.externalIds);
    const std::string_view exactReason = exact ? "exact_id" : "";
    const auto start = Clock::now();
    auto answered = exact ? exactCap->EnrichExact(callCtx, in) : p.Enrich(callCtx, in);
    const base::Duration total = runSince(start);
    // The recorded wait is capped at the call's total so the running time cannot go negative:
    // 1,200 ms waited in a call of 1,000 ms is reported as 1,000 ms waited and 0 run.
    const base::Duration waited = std::min(record->waited(), total);
    const base::Duration ran = total - waited;

    // The context ended while the request was still waiting for its turn. The provider is not to
    // blame, so no error is recorded and the task ends.
    if (!answered && record->waitCanceled.load()) {
      lock.lock();
      run.timing(p, "canceled", "context_done", waited, {}, false, answered.error());
      return;
    }
    // The service cannot be reached: what the call answered (an error, or
    // nothing found) says nothing about the entity. The job waits for the
    // service's next probe; nothing is held against the provider.
    std::optional<PaceTime> outageRetryAt;
    bool outage = false;
    {
      // The pacer's side shares this record, so its fields are copied under the record's lock and
      // judged afterwards.
      std::lock_guard<std::mutex> outageLock(record->mu);
      outage = record->outage;
      outageRetryAt = record->outageRetryAt;
    }
    // A real result is kept even if the service was unreachable for some of the call's requests.
    // Without a known probe time the present moment is used, which makes the job due again at
    // once.
    if (outage && !(answered && answered->found && answered->result)) {
      const PaceTime slot = outageRetryAt ? *outageRetryAt : paceClock().Now();
      lock.lock();
      // The earliest slot wins: with one provider due in 30 seconds and another in 10, the job
      // returns in 10.
      if (!run.deferUntil || slot < *run.deferUntil) run.deferUntil = slot;
      run.outageDeferred = true;
      run.timing(p, "deferred", "service_unreachable", waited, ran, false, {});
      run.handledGate(p);
      continue;
    }

    if (!answered) {
      const base::Error err = answered.error();
      // The pacer refused the request because its turn lies after the deadline. That is treated as
      // a delay and not as a failure: nothing goes into the ledger and networkError stays unset.
      if (base::Is(err, enrich::kErrPaceBeyondDeadline)) {
        std::optional<PaceTime> slot;
        {
          std::lock_guard<std::mutex> slotLock(record->mu);
          slot = record->beyondDeadlineSlot;
        }
        if (!slot) slot = paceClock().Now();
        lock.lock();
        if (!run.deferUntil || *slot < *run.deferUntil) run.deferUntil = slot;
        run.timing(p, "deferred", "beyond_deadline", waited, ran, false, err);
        run.handledGate(p);
        continue;
      }
      // Once the provider context has ended, an error may simply come from that, so it is neither
      // recorded against the provider nor counted as a network error.
      if (run.providerCtx.Done()) {
        lock.lock();
        run.timing(p, "canceled", "coverage_complete", waited, ran, false, err);
        run.handledGate(p);
        return;
      }
      (void)recordAnswer(run, p, nullptr, false, err, decision, in);
      lock.lock();
      run.asked = true;
      // One such error is enough to turn the run's status into "partial" or "error" and to make a
      // retry possible.
      run.networkError = true;
      run.timing(p, "error", "", waited, ran, false, err);
      run.handledGate(p);
      continue;
    }

    if (answered->found && answered->result) {
      const enrich::Result result = std::move(*answered->result);
      // Stored before it is merged, so that the run does not build on an answer that was not kept.
      const AnswerWrite w = recordAnswer(run, p, &result, true, {}, decision, in);
      lock.lock();
      run.asked = true;
      // The entity is gone or has changed type, so no further answer can be used: the flag stops
      // the other tasks at their next pass and the cancel ends their calls.
      if (!w.stored) {
        run.stale = true;
        run.timing(p, "stale", "entity_missing", waited, ran, false, {});
        lock.unlock();
        run.cancel();
        return;
      }
      // The entity is still there but its projection or ledger write failed. The answer is left
      // out of merged and does not count as found.
      if (w.cacheErr) {
        run.timing(p, "error", "projection_write", waited, ran, false, w.cacheErr);
        run.handledGate(p);
        continue;
      }
      enrich::mergeResult(run.merged, result);
      run.found = true;
      run.handledGate(p);
      run.timing(p, "found", exactReason, waited, ran, true, {});
      if (run.covered()) run.cancel();
      continue;
    }

    // A miss is recorded as well, which can withdraw what an earlier answer of this provider had
    // shown. A vanished entity is not acted on here; the run checks for it again once all tasks
    // have ended.
    const AnswerWrite w = recordAnswer(run, p, nullptr, false, {}, decision, in);
    lock.lock();
    run.asked = true;
    if (w.cacheErr) {
      run.timing(p, "error", "projection_retract", waited, ran, false, w.cacheErr);
    } else {
      run.timing(p, "miss", exactReason, waited, ran, false, {});
    }
    run.handledGate(p);
  }
}

// --- the run ---

base::Error OnlineEnrichment::writeFinal(const base::Context& ctx, const OnlineEnrichJob& job,
                                         Final& fin) {
  graph::Store& store = *d_.store;
  const RelatedArtwork related(d_.artwork, ctx, fin.apply);
  const PrepareArtworkFunc prepared = related.func();
  // The entity is read again only if something is to be written to it. A unit that merely ends the
  // queue row does not depend on the entity.
  const bool needCurrent = fin.apply != nullptr || !fin.verdict.empty();
  const std::vector<std::string> secrets = this->secrets();
  // The job's end is recorded even when the job's own context has ended.
  return d_.service->RunEnrichWrite(
      base::WithoutCancel(ctx), [&](const base::Context& c, graph::ScanWriter& w) -> base::Error {
        // Filled in by the unit for the caller, which reads both after the commit; reset first so
        // they describe this pass alone.
        fin.current = false;
        fin.entity = core::Entity{};
        if (needCurrent) {
          base::Error e = w.RunInTask(c, std::vector<std::string>{},
                                      [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
                                        if (auto got = currentEntityTx(c, tx, job)) {
                                          fin.current = true;
                                          fin.entity = std::move(*got);
                                        }
                                        return base::Error();
                                      });
          if (e) return e;
        }
        if (fin.current && fin.apply != nullptr && d_.applyResult) {
          // A failed apply ends the unit with an error before the row is touched, so a job cannot
          // be marked complete without its result.
          if (base::Error e = d_.applyResult(c, w, *fin.apply, fin.entity, prepared)) return e;
        }
        return w.RunInTask(
            c, std::vector<std::string>{},
            [&](base::sqlite::Tx& tx, graph::CatalogWriter&) -> base::Error {
              if (fin.current && !fin.verdict.empty()) {
                // A verdict that fails to land is not the job's failure.
                (void)store.evidence().markEntityEnrichedTx(
                    c, tx, job.entity.id, kOnlineVerdictSource, fin.verdict, fin.verdictError);
              }
              if (fin.row == nullptr) return base::Error();
              graph::EnrichQueues& queues = store.enrichQueues();
              // An entity that turned out to be gone completes the row whatever end was planned,
              // so even a planned retry becomes kComplete. If no check was needed, current is
              // false too but the planned end stands.
              const Final::End end = needCurrent && !fin.current ? Final::End::kComplete : fin.end;
              switch (end) {
                case Final::End::kComplete:
                  return queues.completeOnlineEnrichJobTx(c, tx, fin.row->id);
                case Final::End::kRetry:
                  // Failure texts may quote a request, so configured secrets are masked before the
                  // text is stored with the row.
                  return queues.retryOnlineEnrichJobAfterTx(
                      c, tx, fin.row->id,
                      base::Error::New(enrich::maskSecrets(fin.failure, secrets)), fin.delay);
                case Final::End::kFail:
                  return queues.failOnlineEnrichJobTx(
                      c, tx, fin.row->id,
                      base::Error::New(enrich::maskSecrets(fin.failure, secrets)));
                case Final::End::kDefer:
                  return queues.deferOnlineEnrichJobTx(c, tx, fin.row->id, fin.delay);
              }
              return base::Error();
            });
      });
}

// Chooses between another try and giving up by the number of attempts. Attempt 2 gives a retry
// after 300 seconds with the given failure text; attempt 4 fails with "provider error after 4
// attempts" and drops that text.
void OnlineEnrichment::setRetry(Final& fin, int64_t attempts, std::string_view failure) {
  if (auto delay = providerErrorRetryAfter(attempts)) {
    fin.end = Final::End::kRetry;
    fin.delay = *delay;
    fin.failure = std::string(failure);
  } else {
    fin.end = Final::End::kFail;
    fin.failure = fmt::format("provider error after {} attempts", attempts);
  }
}

OnlineRunAnswer OnlineEnrichment::runOnlineEnrichment(const base::Context& ctx, int64_t worker,
                                                      OnlineEnrichJob& job,
                                                      const graph::OnlineEnrichQueueJob* row) {
  OnlineRunAnswer answer;
  Final fin;
  fin.row = row;
  // Writes the final unit; true once it committed. A unit that was undone
  // is replaced by the end of the row alone, on the schedule of a failed
  // run.
  bool committed = false;
  // Every path that ends the row goes through here. With no row, no result to apply and no verdict
  // there is nothing to write, and committed stays false.
  auto finish = [&]() {
    if (d_.store == nullptr || d_.service == nullptr) return;
    if (row == nullptr && fin.apply == nullptr && fin.verdict.empty()) return;
    base::Error err = writeFinal(ctx, job, fin);
    if (!err) {
      committed = true;
      answer.rowEnded = row != nullptr;
      return;
    }
    if (pipelineDone()) return;  // the job stays running; the stop resets it
    base::Logf("online enrich worker {}: {}: {}", worker, job.entity.id,
               enrich::maskSecrets(err.message(), secrets()));
    if (row == nullptr) return;
    // Carries neither result nor verdict, so it needs no entity check and does not repeat the
    // write that has just failed. If this fails too, rowEnded is false and the caller still has an
    // open row.
    Final alone;
    alone.row = row;
    setRetry(alone, row->attempts, err.message());
    answer.rowEnded = !writeFinal(ctx, job, alone);
  };

  // A registry fixed in the job takes precedence over the server's current one.
  std::shared_ptr<const enrich::Registry> registry = job.reg;
  if (!registry && d_.registry) registry = d_.registry();
  if (!registry || d_.store == nullptr || d_.service == nullptr) {
    finish();
    return answer;
  }
  std::vector<std::shared_ptr<const enrich::Provider>> providers =
      onlineProviders(registry.get(), job.input.modeId);
  if (providers.empty()) {
    finish();
    return answer;
  }
  const auto runStart = Clock::now();
  // The stage's checks read with a context the job's limit does not end.
  const base::Context readCtx = base::WithoutCancel(ctx);
  if (d_.jobs != nullptr && !d_.jobs->onlineEnrichJobEntityExists(readCtx, job)) {
    d_.jobs->recordStaleOnlineEnrichJob(worker, "before_provider_run", job);
    finish();
    return answer;
  }
  // Comes before the coverage test, so identifiers stored since the job was built can already make
  // a run needless.
  if (d_.jobs != nullptr) d_.jobs->refreshOnlineEnrichJobExternalIDs(readCtx, job);

  auto entityEvent = [&](std::string_view status, bool urgent) {
    base::JsonObject f;
    f["entity"] = job.entity.id;
    f["type"] = job.entity.type;
    f["mode"] = job.input.modeId;
    f["title"] = job.input.title;
    f["force"] = job.force;
    f["status"] = std::string(status);
    f["pipeline"] = std::string(kPipeline);
    diag("enrich_entity", urgent, std::move(f));
  };

  // Null stands for an empty result: the job's own flags and identifiers suffice, so the verdict
  // is "ok" without asking any provider.
  if (onlineCoverageComplete(nullptr, job)) {
    fin.verdict = "ok";
    finish();
    entityEvent("coverage_complete", false);
    return answer;
  }
  // A season or episode its show's batch answered asks nothing again; the
  // batch's verdict stands.
  if (!job.force && tvBatchAnswered(job.entity)) {
    finish();
    entityEvent("batch_skip", false);
    return answer;
  }

  // Lives on this stack frame and is used by reference in the task threads, so every thread must
  // be joined before the function returns.
  Run run;
  run.jobCtx = ctx;
  auto providerCtx = base::WithCancel(ctx);
  run.providerCtx = providerCtx.ctx;
  run.cancel = providerCtx.cancel;
  run.worker = worker;
  run.job = &job;
  run.secrets = secrets();
  // Two providers give two tasks, ten give four.
  run.tasks = std::min(providers.size(), kMaxProviderTasks);
  // The baseline is shared and must not change, so the run merges into a copy.
  run.merged = enrich::cloneEnrichmentResult(job.baseline.get());
  // The gate is closed only if MusicBrainz is really among the providers; otherwise nothing would
  // ever open it.
  if (gatedByMusicBrainz(job.entity.type)) {
    for (const auto& p : providers) {
      if (enrich::normalizeProviderID(p->ID()) == "musicbrainz") run.gateOpen = false;
    }
  }
  run.providers = std::move(providers);

  std::thread first([this, &run] { providerTask(run); });
  {
    std::lock_guard<std::mutex> lock(run.mu);
    // Starts the other tasks at once when the identity is known and the gate open. If the first
    // task got there before, fanOutStarted makes this a no-op.
    tryFanOut(run);
  }
  // Joined first because it may still be adding threads to extra. Once it has ended the list is
  // final, as the added tasks exist only after the one fan-out.
  first.join();
  std::vector<std::thread> extra;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    extra = std::move(run.extra);
  }
  for (std::thread& t : extra) t.join();
  run.cancel();
  // A stop cut the run short: what it did not learn is no verdict. The job
  // stays running; the next start returns it to pending.
  if (ctx.Done() && pipelineDone()) return answer;

  // Every task has ended: the run state is the run's alone from here.
  if (run.stale || (d_.jobs != nullptr && !d_.jobs->onlineEnrichJobEntityExists(readCtx, job))) {
    if (d_.jobs != nullptr) d_.jobs->recordStaleOnlineEnrichJob(worker, "before_apply", job);
    finish();
    return answer;
  }

  // Something local or a useful identifier is enough for "ok" even when no provider found
  // anything. With a network error the same test separates "partial" from "error".
  const bool identity = run.found || job.localFound ||
                        enrich::entityHasUsefulIdentity(job.entity.type, job.input.externalIds);
  std::string status = identity ? "ok" : "not_found";
  if (run.networkError) {
    status = identity ? "partial" : "error";
    fin.verdictError = "provider error";
  }
  // The job's own time limit ran out while the server keeps running, which calls for another try.
  const bool timedOut = ctx.Done() && !pipelineDone();
  // A network error alone does not force a retry: an entity that already had something useful, or
  // is now covered, can do without the failed provider.
  answer.retry = (run.networkError && !job.localFound && !run.covered()) || timedOut;
  answer.deferUntil = run.deferUntil;
  answer.putOff = run.deferUntil.has_value() && !run.found;
  // Points into run, which therefore has to outlive finish.
  if (run.found) fin.apply = &run.merged;
  if (run.deferUntil) {
    // The job runs again at the refused slot; its verdict comes then.
    fin.end = Final::End::kDefer;
    // A slot that has already passed gives a delay of zero, not a negative one.
    fin.delay =
        std::max(base::Duration::zero(),
                 std::chrono::duration_cast<base::Duration>(*run.deferUntil - paceClock().Now()));
    answer.retry = false;
  } else {
    // Set only when the job is not put off, because a verdict now would describe a run that is
    // still to be continued.
    fin.verdict = status;
    if (answer.retry && row != nullptr) setRetry(fin, row->attempts, "provider error");
  }
  finish();
  // The merged result lands only on the entity as it still is.
  const bool applied = committed && fin.current;
  // Either the entity was gone at the final unit or the unit was undone. In the first case the row
  // is complete, so the retry is withdrawn; in the second the answer keeps it.
  if (run.found && !applied) {
    // The unit completed the job when it found the entity gone.
    if (committed) answer.retry = false;
    if (d_.jobs != nullptr) d_.jobs->recordStaleOnlineEnrichJob(worker, "serialized_apply", job);
    return answer;
  }
  if (run.found && d_.applyTVEpisodeBatches) {
    // Gets the entity as the final unit read it, not the possibly older copy in the job, and runs
    // only after the merged result has landed.
    d_.applyTVEpisodeBatches(ctx, *registry, fin.entity, run.merged);
  }

  // A run that only waited for unreachable services asked nothing: it
  // leaves no event (and no log line) each time it is put off again.
  if (run.outageDeferred && !run.asked && !run.found) return answer;

  base::JsonObject fields;
  fields["entity"] = job.entity.id;
  fields["type"] = job.entity.type;
  fields["mode"] = job.input.modeId;
  fields["title"] = job.input.title;
  fields["found"] = run.found;
  fields["network_error"] = run.networkError;
  fields["duration_ms"] = wholeMillis(runSince(runStart));
  fields["pipeline"] = std::string(kPipeline);
  fields["worker"] = worker;
  // Moved out without mu, which is fine now that every task has been joined.
  fields["providers"] = std::move(run.timings);
  diag("enrich_provider_timings", run.networkError, std::move(fields));
  entityEvent(run.deferUntil ? "deferred" : status, run.networkError);
  return answer;
}

}  // namespace orvane::server::pipeline
