// Television season episode batches. A batch-capable provider answers for
// a whole season at once with every episode's numbers, title, overview, air
// date, rating, artwork and identifiers; the pipeline distributes that
// answer to the season's episodes instead of asking about each episode.
//
// After a show was enriched, each of its seasons is asked of the mode's
// batch providers (network ones wait for their rate-limit bucket like any
// online request) and everything a season's answer changes is written as
// ONE unit of the apply writer: the answers' evidence and presentation
// projections (the season's and its episodes'), the season's combined
// result applied like any enrichment result, the season's and episodes'
// batch marks, each matched episode's numbering, year and identifiers, the
// verdicts and the enrichment jobs completed. A failing write undoes the
// whole unit, so no episode is left half written and the season, still
// unmarked, is tried again on a later pass. A season whose batch providers
// all answered without a find is marked "not_found" in a unit of its own; a
// season whose network provider failed, or whose batch was cancelled (also
// while waiting for a rate-limit slot), is left untouched.
//
// Also here: the identifiers a season or episode borrows from its show
// (which the batch and the other providers need to find the show), and the
// marks that let the local job skip what a batch already covered.
//
// Thread safety: the free functions keep no state; TVEpisodeBatches is
// immutable after construction and safe from any thread. The ...(w, ...)
// forms run on the writer they are given (inside a unit of the apply
// writer).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "server/artwork/artwork_hashes.h"
#include "server/enrich/apply_unit.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/provider_projection.h"
#include "server/enrich/rate_buckets.h"

namespace orvane::graph {
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// The identifiers a season or episode takes from its show: the "imdb" ones
// unchanged and the "tmdb" or "tmdb.tv" ones as "tmdb.tv" (kinds compared
// trimmed and in lower case); every other one dropped; order kept.
std::vector<core::ExternalID> tvShowExternalIDs(const std::vector<core::ExternalID>& ids);

// True for a "tv.season" whose "tvSeasonBatchStatus" (trimmed) is "ok",
// "not_found" or "parent_not_found", or a "tv.episode" whose
// "tvEpisodeBatchStatus" is "ok" or "not_found". A value that is not a text
// counts as absent.
bool tvBatchSatisfied(const core::Entity& entity);

// True for a "tv.season" or "tv.episode" a batch answered: its batch status
// (trimmed) is "ok" or "not_found". Its own online job then asks no
// provider again ("parent_not_found", the local job's mark, does not count).
bool tvBatchAnswered(const core::Entity& entity);

// For a "tv.season" (its show: the first entity its "tv.in_show" edges lead
// to) or a "tv.episode" (the first of its "tv.in_season" edges, then that
// season's show): ids followed by the show's identifiers through
// tvShowExternalIDs, exact repeats of kind and value dropped (the first
// kept). Other entities, a show not found or a failed read: ids unchanged.
std::vector<core::ExternalID> withTVParentExternalIDs(const base::Context& ctx,
                                                      graph::Store& store,
                                                      std::vector<core::ExternalID> ids,
                                                      const core::Entity& entity);

// Writes the season's batch status ("not_found" for an empty one) and the
// batch source "enrich" as an attribute patch of the season through the
// writer (its type, names and mode; no description). Answers the upserted
// identifier or the writer's error.
base::Result<std::string> markTVSeasonBatchStatus(graph::ScanWriter& w, std::string_view status,
                                                  const core::Entity& season);

// The show's identifiers passed on to its seasons: tvShowExternalIDs of the
// show's stored identifiers followed by the result's (exact repeats of kind
// and value dropped); with no result, of the stored ones alone.
std::vector<core::ExternalID> tvShowBatchExternalIDs(const base::Context& ctx, graph::Store& store,
                                                     const enrich::Result* result,
                                                     const core::Entity& show);

// What a season's unit writes on its transaction after the entity
// patches: the identifiers (with their identity claims on the same
// transaction), the verdicts, and the completion of the entities' jobs.
struct TVBatchWrites {
  struct Verdict {
    std::string entityId;
    std::string status;
  };
  std::vector<core::ExternalID> ids{};
  std::vector<Verdict> verdicts{};
};

// Writes one matched episode through the writer: the attribute patch of
// "season" and "episode" (the batch's number when positive, else the
// episode's own when positive, else 0), "tvEpisodeBatchStatus" "ok",
// "tvEpisodeBatchSource" "enrich", "tvEpisodeBatchParentId" and, when the
// episode has no year and the batch's air date gives a positive one,
// "year". Adds the batch episode's identifiers and the verdict "ok" to
// writes. Errors: the writer's (the unit is then undone).
base::Error applyTVEpisodeSummary(graph::ScanWriter& w, std::string_view seasonId,
                                  const core::Entity& episode, const enrich::TVEpisode& batch,
                                  TVBatchWrites& writes);

// Writes the episode's batch status ("not_found" for an empty one), source
// and parent through the writer and adds the verdict "not_found".
base::Error markTVEpisodeBatchStatus(graph::ScanWriter& w, std::string_view seasonId,
                                     std::string_view status, const core::Entity& episode,
                                     TVBatchWrites& writes);

// Distributes a batch result to the season's episodes (as read before the
// unit), matched by episode number alone: the season marked "empty" when
// the batch holds no positive number, else "ok", each "tv.episode" applied
// (applyTVEpisodeSummary) or marked "not_found". Adds the episodes'
// identifiers and verdicts to writes and answers the episodes handled.
// Nothing for an entity that is not a "tv.season" or a result without its
// batch. Errors: the writer's.
base::Result<std::vector<std::string>> applyTVSeasonEpisodeBatch(
    graph::ScanWriter& w, const enrich::Result& result, const core::Entity& season,
    const std::vector<core::Entity>& episodes, TVBatchWrites& writes);

class TVEpisodeBatches {
 public:
  // The apply of a season's combined result inside its unit (identity,
  // review state, edges), as the other stages apply a merged result.
  using ApplyResultFunc =
      std::function<base::Error(const base::Context&, graph::ScanWriter&, const enrich::Result&,
                                const core::Entity&, const PrepareArtworkFunc& preparedArtwork)>;

  struct Deps {
    graph::Store* store = nullptr;      // null: nothing runs
    EnrichService* service = nullptr;   // the apply writer; null: nothing runs
    ProviderLimiters* limiters = nullptr;  // null: requests are not paced
    ProjectionDeps projection{};
    // The readers that prepare the pictures of a result's related entities.
    artwork::ArtworkHashContext artwork{};
    ApplyResultFunc applyResult{};  // empty: the combined result is not applied
  };

  // What one season's batch gave.
  struct SeasonBatch {
    enrich::Result combined{};  // the found answers merged in registry order
    bool found = false;
    bool networkFailed = false;
    bool asked = false;
    // The context ended (also while waiting for a slot): nothing is recorded.
    bool cancelled = false;
    struct Answer {
      std::string providerId;
      enrich::Result result;
      enrich::Input in;  // the input the provider was given
      std::vector<ProviderProjection> projections;  // the season's, then its episodes'
    };
    std::vector<Answer> answers{};
  };

  explicit TVEpisodeBatches(Deps deps);

  // After entity was enriched with the merged result: for a "tv.show", the
  // batch of every season no batch answered yet (tvBatchAnswered) fetched
  // and written (a cancelled context skips the remaining seasons); for a "tv.season" whose result holds its batch, the
  // batch distributed in one unit. Nothing without a store, writer,
  // registry or result, or when paced (a local pass whose mode has network
  // providers: the online stage fetches the batches then).
  void applyTVEpisodeBatchesFromParent(const base::Context& ctx, const enrich::Result* result,
                                       const enrich::Registry* registry, bool paced,
                                       const core::Entity& entity) const;

  // Asks every batch provider of the mode "tv", in registry order, about
  // the season; the found answers carry their projections for episodes.
  SeasonBatch enrichTVSeasonEpisodeBatch(const base::Context& ctx,
                                         const std::vector<core::ExternalID>& showIds,
                                         const enrich::Registry& registry,
                                         const core::Entity& show, const core::Entity& season,
                                         const std::vector<core::Entity>& episodes) const;

 private:
  // One show's season: fetched, then written as one unit.
  void seasonOfShow(const base::Context& ctx, const std::vector<core::ExternalID>& showIds,
                    const enrich::Registry& registry, const core::Entity& show,
                    const core::Entity& season) const;
  // The unit of a season whose batch found something.
  base::Error writeFoundSeason(const base::Context& ctx, const core::Entity& season,
                               const SeasonBatch& batch,
                               const std::vector<core::Entity>& episodes) const;
  // The unit of a season every batch provider answered without a find.
  base::Error writeNotFoundSeason(const base::Context& ctx, const core::Entity& season) const;
  // A season's own result holding its batch, distributed in one unit.
  base::Error applySeasonResult(const base::Context& ctx, const enrich::Result& result,
                                const core::Entity& season) const;

  Deps d_;
};

}  // namespace orvane::server::pipeline
