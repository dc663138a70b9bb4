// The TV episode IMDb ordering repair and its catalogue operations over the
// store.
#include "server/maintenance/tv_order_repair.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/kernel/services.h"

namespace orvane::server::maintenance {

using base::Error;

namespace {

constexpr std::string_view kIMDbProvider = "imdb";
// The lock that an earlier identifier write left; the repair may undo it.
constexpr std::string_view kExternalIDLockSource = "external_id";

// The public page of an IMDb title.
std::string imdbTitlePageURL(std::string_view titleId) {
  return "https://www.imdb.com/title/" + std::string(titleId) + "/";
}

// The review reasons that make the episode's current identifier
// untrustworthy: the dataset knows the title but cannot place the episode.
bool reasonRemovesIdentifier(std::string_view reason) {
  return reason == "ambiguous_episode_title" || reason == "episode_number_title_conflict";
}

IMDbEpisodeInput episodeInput(const TVEpisodeIMDbOrderCandidate& c) {
  IMDbEpisodeInput in;
  in.title = c.title;
  in.season = c.season;
  in.episode = c.episode;
  in.externalIDs = {
      core::ExternalID{.entityId = c.entityID,
                       .provider = std::string(kIMDbProvider),
                       .externalId = c.episodeID},
      core::ExternalID{.provider = std::string(kIMDbProvider), .externalId = c.showID},
  };
  return in;
}

// One pass over the candidates; the counts and the episodes to re-enrich
// grow as it goes, so an error leaves them as they were reached.
class Pass {
 public:
  Pass(const base::Context& ctx, TVOrderRepairCatalog& catalog, IMDbLookup& imdb)
      : ctx_(ctx), catalog_(catalog), imdb_(imdb) {}

  Error repair(const TVEpisodeIMDbOrderCandidate& c) {
    if (c.episode <= 0) return Error();
    if (!c.lockSource.empty() && c.lockSource != kExternalIDLockSource) return Error();

    auto answer = imdb_.Enrich(ctx_, episodeInput(c));
    if (!answer) {
      return base::wrapf(answer.error(), "resolve TV episode {}: {}", c.entityID,
                         answer.error().message());
    }
    if (!answer->has_value()) return Error();
    const IMDbEpisodeResult& result = **answer;

    const std::string resolved = resultExternalID(result.externalIDs, kIMDbProvider);
    if (!resolved.empty()) {
      if (resolved == c.episodeID) return Error();
      return correct(c, resolved);
    }
    const std::string reason(base::TrimSpace(result.needsReview));
    if (!reasonRemovesIdentifier(reason)) return Error();
    return removeAndReview(c, reason);
  }

  // Queues the changed episodes for a forced re-enrichment.
  Error replay() {
    if (replay_.empty()) return Error();
    return catalog_.EnqueueEnrichJobs(ctx_, replay_, /*force=*/true);
  }

  TVOrderRepair counts() const {
    TVOrderRepair n = counts_;
    n.replays = static_cast<int64_t>(replay_.size());
    return n;
  }

 private:
  Error correct(const TVEpisodeIMDbOrderCandidate& c, const std::string& resolved) {
    if (Error err = catalog_.ReplaceExternalID(
            ctx_, core::ExternalID{.entityId = c.entityID,
                                   .provider = std::string(kIMDbProvider),
                                   .externalId = resolved,
                                   .url = imdbTitlePageURL(resolved)})) {
      return err;
    }
    // Counted and noted as soon as the identifier changed, so that an
    // error below still reports and re-enriches it.
    replay_.push_back(c.entityID);
    ++counts_.corrections;
    if (Error err = releaseLock(c)) return err;
    // The review, if any, was about the identifier just replaced; a stale
    // review entry is harmless, so its failure does not stop the pass.
    (void)catalog_.ClearEntityMatchReview(ctx_, c.entityID);
    return Error();
  }

  Error removeAndReview(const TVEpisodeIMDbOrderCandidate& c, const std::string& reason) {
    auto removed = catalog_.RemoveExternalIDIfMatches(ctx_, c.entityID, kIMDbProvider, c.episodeID);
    if (!removed) return removed.error();
    if (*removed) {
      replay_.push_back(c.entityID);
      ++counts_.falseRemovals;
      if (Error err = releaseLock(c)) return err;
    }
    if (Error err = catalog_.MarkEntityMatchReview(ctx_, c.entityID, reason)) return err;
    ++counts_.reviewItems;
    return Error();
  }

  Error releaseLock(const TVEpisodeIMDbOrderCandidate& c) {
    if (c.lockSource != kExternalIDLockSource) return Error();
    auto cleared =
        catalog_.ClearEntityIdentityLockIfSource(ctx_, c.entityID, kExternalIDLockSource);
    return cleared ? Error() : cleared.error();
  }

  const base::Context& ctx_;
  TVOrderRepairCatalog& catalog_;
  IMDbLookup& imdb_;
  TVOrderRepair counts_{};
  std::vector<std::string> replay_;
};

}  // namespace

std::string resultExternalID(const std::vector<core::ExternalID>& ids, std::string_view provider) {
  for (const core::ExternalID& id : ids) {
    if (base::EqualFold(base::TrimSpace(id.provider), provider)) {
      return std::string(base::TrimSpace(id.externalId));
    }
  }
  return "";
}

TVOrderRepairRun repairTVEpisodeIMDbOrdering(const base::Context& ctx,
                                             TVOrderRepairCatalog& catalog, IMDbLookup* imdb) {
  TVOrderRepairRun run;
  if (imdb == nullptr || !imdb->Ready()) return run;

  auto marker = catalog.GetSetting(ctx, kTVEpisodeIMDbOrderRepairKey);
  if (!marker) {
    run.err = marker.error();
    return run;
  }
  if (*marker == kTVEpisodeIMDbOrderRepairVersion) return run;

  auto candidates = catalog.TVEpisodeIMDbOrderCandidates(ctx);
  if (!candidates) {
    run.err = candidates.error();
    return run;
  }

  Pass pass(ctx, catalog, *imdb);
  for (const TVEpisodeIMDbOrderCandidate& c : *candidates) {
    Error err = ctx.Err();
    if (!err) err = pass.repair(c);
    if (err) {
      // The changes made so far stay, and a later pass no longer sees the
      // corrected episodes as wrong: queue their re-enrichment now or
      // they keep the metadata of the episode they were mistaken for.
      // The pass's own error is the one reported.
      (void)pass.replay();
      run.counts = pass.counts();
      run.err = err;
      return run;
    }
  }
  run.counts = pass.counts();
  if (Error err = pass.replay()) {
    run.err = err;
    return run;
  }
  run.err = catalog.SetSettings(ctx, {{std::string(kTVEpisodeIMDbOrderRepairKey),
                                       std::string(kTVEpisodeIMDbOrderRepairVersion)}});
  return run;
}

// --- over the store ---

base::Result<std::string> StoreTVOrderRepairCatalog::GetSetting(const base::Context& ctx,
                                                                std::string_view key) {
  return store_.settings().GetSetting(ctx, key);
}

Error StoreTVOrderRepairCatalog::SetSettings(const base::Context& ctx,
                                             const std::map<std::string, std::string>& values) {
  return store_.settings().SetSettings(ctx, values);
}

base::Result<std::vector<TVEpisodeIMDbOrderCandidate>>
StoreTVOrderRepairCatalog::TVEpisodeIMDbOrderCandidates(const base::Context& ctx) {
  return store_.reports().TVEpisodeIMDbOrderCandidates(ctx);
}

Error StoreTVOrderRepairCatalog::ReplaceExternalID(const base::Context& ctx,
                                                   const core::ExternalID& id) {
  return store_.catalog().ReplaceExternalID(ctx, id);
}

base::Result<bool> StoreTVOrderRepairCatalog::ClearEntityIdentityLockIfSource(
    const base::Context& ctx, std::string_view entityId, std::string_view source) {
  return store_.catalog().ClearEntityIdentityLockIfSource(ctx, entityId, source);
}

Error StoreTVOrderRepairCatalog::ClearEntityMatchReview(const base::Context& ctx,
                                                        std::string_view entityId) {
  return store_.catalog().ClearEntityMatchReview(ctx, entityId);
}

base::Result<bool> StoreTVOrderRepairCatalog::RemoveExternalIDIfMatches(const base::Context& ctx,
                                                                        std::string_view entityId,
                                                                        std::string_view provider,
                                                                        std::string_view value) {
  return store_.catalog().RemoveExternalIDIfMatches(ctx, entityId, provider, value);
}

Error StoreTVOrderRepairCatalog::MarkEntityMatchReview(const base::Context& ctx,
                                                       std::string_view entityId,
                                                       std::string_view reason) {
  return store_.catalog().MarkEntityMatchReview(ctx, entityId, reason);
}

Error StoreTVOrderRepairCatalog::EnqueueEnrichJobs(const base::Context& ctx,
                                                   const std::vector<std::string>& entityIds,
                                                   bool force) {
  return store_.enrichQueues().EnqueueEnrichJobs(ctx, entityIds, force);
}

}  // namespace orvane::server::maintenance
