#include "server/import/metadata_finalize.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "server/kernel/services.h"

namespace orvane::server::import {

using maintenance::PruneCounts;

namespace {

constexpr std::string_view kFinalizedMusicMode = "music";

// Calls a hook the run cannot do without (the idle checks, the library
// list); an empty one answers kErrNotAvailable.
template <typename Fn, typename... Args>
auto callStep(const Fn& fn, Args&&... args) -> decltype(fn(std::forward<Args>(args)...)) {
  using R = decltype(fn(std::forward<Args>(args)...));
  if (!fn) return R(kErrNotAvailable);
  return fn(std::forward<Args>(args)...);
}

template <typename R>
struct resultValue;
template <typename T>
struct resultValue<base::Result<T>> {
  using type = T;
};

// Calls one of the tidying steps. An empty hook is a step this build does
// not have: it is skipped, as if it had found nothing to do, so that the
// steps that exist still run.
template <typename Fn, typename... Args>
auto optionalStep(const Fn& fn, Args&&... args) -> decltype(fn(std::forward<Args>(args)...)) {
  using R = decltype(fn(std::forward<Args>(args)...));
  if (fn) return fn(std::forward<Args>(args)...);
  if constexpr (std::is_same_v<R, base::Error>) {
    return base::Error();
  } else {
    return R(typename resultValue<R>::type{});
  }
}

// A run's log line, left out once the run's context ended: an ended run is
// the normal result of an invalidation, not a failure.
template <typename... Args>
void logUnlessEnded(const base::Context& ctx, fmt::format_string<Args...> f, Args&&... args) {
  if (!ctx.Done()) base::Logf(f, std::forward<Args>(args)...);
}

}  // namespace

MetadataFinalizer::MetadataFinalizer(MetadataFinalizeServices services) : s_(std::move(services)) {}

bool MetadataFinalizer::scanActive() { return s_.scanActive && s_.scanActive(); }

void MetadataFinalizer::finalizeMetadataPassIfIdle(const base::Context& ctx,
                                                   std::string_view modeId) {
  // A re-run asked for during a run follows here rather than by recursion.
  while (runFinalizationAttempt(ctx, modeId)) {
  }
}

bool MetadataFinalizer::runFinalizationAttempt(const base::Context& ctx, std::string_view modeId) {
  if (modeId != kFinalizedMusicMode || !s_.hasCatalog) return false;
  if (scanActive()) return false;
  std::optional<base::CancelableContext> run;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(metadataFinalizeMu_);
    if (metadataFinalized_) return false;
    if (metadataFinalizeRun_) {
      metadataFinalizePending_ = true;
      return false;
    }
    epoch = metadataFinalizeEpoch_;
    run = base::WithCancel(ctx);
    metadataFinalizeRun_ = true;
    metadataFinalizePending_ = false;
    metadataFinalizeCancel_ = run->cancel;
  }
  runFinalizationSteps(run->ctx, epoch);
  return finishMetadataFinalizationAttempt(ctx, run->cancel);
}

void MetadataFinalizer::runFinalizationSteps(const base::Context& ctx, uint64_t epoch) {
  // The idle checks; their errors end the run silently.
  auto metadataBusy = callStep(s_.metadataQueueBusy, ctx);
  if (!metadataBusy || *metadataBusy) return;
  auto enrichBusy = musicEnrichmentBusy(ctx);
  if (!enrichBusy || *enrichBusy) return;

  MusicIdleReconcile rec = reconcileMusicDerivedIfIdle(ctx);
  if (rec.err) {
    logUnlessEnded(ctx, "music derived reconciliation: {}", rec.err);
    return;
  }
  if (!rec.result.ran) return;

  auto edges = optionalStep(s_.repairMissingMusicAlbumTrackEdges, ctx);
  if (!edges) {
    logUnlessEnded(ctx, "missing music album edge repair: {}", edges.error());
    return;
  }
  // The derived reconciliation recomputes the counts itself when it ran;
  // restored edges change them again.
  if (!rec.result.derived.Ran || edges->edges > 0) {
    if (base::Error err = optionalStep(s_.recomputeAlbumTrackCounts, ctx)) {
      logUnlessEnded(ctx, "music album track counts: {}", err);
      return;
    }
  }
  if (edges->edges > 0) {
    logUnlessEnded(ctx, "restored {} source-backed album->track edge(s) across {} album(s)",
                   edges->edges, edges->albums);
  }

  // The prunes without an age cut-off: "<what> prune: <err>" ends the run,
  // a count above 0 logs "pruned <n> <rows> after import finalization".
  struct Prune {
    const std::function<base::Result<PruneCounts>(const base::Context&)>& hook;
    std::string_view what;
    std::string_view rows;
  };
  const Prune prunes[] = {
      {s_.pruneTracklessMusicAlbumGhosts, "trackless music album",
       "trackless music album ghost(s)"},
      {s_.pruneOrphanMusicArtists, "orphan music artist", "orphan music artist(s)"},
      {s_.pruneOrphanMusicLabels, "orphan music label", "orphan music label(s)"},
  };
  for (const Prune& prune : prunes) {
    auto pruned = optionalStep(prune.hook, ctx);
    if (!pruned) {
      logUnlessEnded(ctx, "{} prune: {}", prune.what, pruned.error());
      return;
    }
    if (pruned->pruned > 0) {
      logUnlessEnded(ctx, "pruned {} {} after import finalization", pruned->pruned, prune.rows);
    }
  }

  // After the prunes: the edges are derived from the credits they leave.
  auto collab = optionalStep(s_.materializeMusicArtistCollaborations, ctx);
  if (!collab) {
    logUnlessEnded(ctx, "music artist collaboration materialization: {}", collab.error());
    return;
  }
  if (collab->changed) {
    logUnlessEnded(ctx,
                   "materialized {} artist collaboration edge(s) from {} shared-credit pair(s)",
                   collab->edges, collab->pairs);
  }

  // The genres the tags made, on the genre tree before the enrichment
  // reads them; a failure is logged and the run goes on.
  if (auto genres = optionalStep(s_.normalizeMusicGenres, ctx); !genres) {
    logUnlessEnded(ctx, "music genre normalization: {}", genres.error());
  }

  auto libraries = callStep(s_.listLibraries, ctx);
  if (!libraries) return;
  for (const core::Library& lib : *libraries) {
    if (lib.modeId != kFinalizedMusicMode) continue;
    auto queued = optionalStep(s_.enqueueLibraryEnrichment, ctx, false, lib);
    if (!queued) {
      logUnlessEnded(ctx, "metadata finalize enrichment {}: {}", lib.id, queued.error());
      return;
    }
  }

  // Asked outside the lock (the scan hub has its own); a scan that starts
  // after this invalidates, which the epoch check catches.
  const bool scanning = scanActive();
  bool finalized = false;
  {
    std::lock_guard<std::mutex> lock(metadataFinalizeMu_);
    if (!ctx.Done() && !scanning && metadataFinalizeEpoch_ == epoch) {
      metadataFinalized_ = true;
      finalized = true;
    }
  }
  if (finalized && s_.settled) s_.settled();
  if (s_.wakeImportWorkers) s_.wakeImportWorkers();
}

bool MetadataFinalizer::finishMetadataFinalizationAttempt(const base::Context& ctx,
                                                          const base::CancelFunc& cancel) {
  cancel();
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(metadataFinalizeMu_);
    metadataFinalizeRun_ = false;
    metadataFinalizeCancel_ = nullptr;
    again = metadataFinalizePending_ && !metadataFinalized_;
    metadataFinalizePending_ = false;
  }
  return again && !ctx.Done();
}

void MetadataFinalizer::invalidateMetadataFinalization() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(metadataFinalizeMu_);
    metadataFinalized_ = false;
    ++metadataFinalizeEpoch_;
    if (metadataFinalizeRun_) {
      metadataFinalizePending_ = true;
      cancel = metadataFinalizeCancel_;
    }
  }
  // Outside the lock: cancelling runs the context's callbacks.
  if (cancel) cancel();
}

bool MetadataFinalizer::metadataFinalizationRunning() {
  std::lock_guard<std::mutex> lock(metadataFinalizeMu_);
  return metadataFinalizeRun_;
}

base::Result<bool> MetadataFinalizer::musicEnrichmentBusy(const base::Context& ctx) {
  for (std::string_view table : {"enrich_queue", "online_enrich_queue"}) {
    auto busy = callStep(s_.queueBusy, ctx, table);
    if (!busy || *busy) return busy;
  }
  return false;
}

MusicIdleReconcile MetadataFinalizer::reconcileMusicDerivedIfIdle(const base::Context& ctx) {
  MusicIdleReconcile out;
  if (!s_.hasCatalog || scanActive()) return out;
  auto busy = callStep(s_.metadataQueueBusy, ctx);
  if (!busy) {
    out.err = busy.error();
    return out;
  }
  if (*busy) return out;

  out.result.ran = true;
  base::Error backfillErr;
  if (s_.backfillMusicAlbumMainArtistsOnce) {
    MusicMainArtistBackfillOutcome backfill = s_.backfillMusicAlbumMainArtistsOnce(ctx);
    out.result.mainArtistsWritten = backfill.mainArtistsWritten;
    backfillErr = std::move(backfill.err);
  }
  auto derived = optionalStep(s_.reconcileMusicLibraryDerived, ctx);
  if (!derived) {
    out.err = base::joinErrors({backfillErr, derived.error()});
    return out;
  }
  out.result.derived = *derived;
  if (derived->Ran) {
    if (base::Error err = optionalStep(s_.recomputeAlbumTrackCounts, ctx)) {
      out.err = base::joinErrors({backfillErr, err});
      return out;
    }
  }
  auto sets = optionalStep(s_.reconcileMusicVersionSets, ctx);
  if (!sets) {
    out.err = base::joinErrors({backfillErr, sets.error()});
    return out;
  }
  out.result.versionSets = *sets;
  out.err = std::move(backfillErr);
  return out;
}

}  // namespace orvane::server::import
