// What the local enrichment job needs of the television season batches: the
// identifiers a season or episode borrows from its show (which the batch and
// the other providers need to find the show), the batch marks that let the
// job skip a season or episode a batch already covered, and the season's
// mark when nothing was found for it. The batches themselves (fetching and
// distributing a season's episodes) come with the online stage.
//
// Thread safety: the functions keep no state. markTVSeasonBatchStatus runs
// on the writer it is given (a unit of the apply writer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"

namespace orvane::graph {
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::inline pipeline {

// The identifiers a season or episode takes from its show: the "imdb" ones
// unchanged and the "tmdb" or "tmdb.tv" ones as "tmdb.tv" (kinds compared
// trimmed and in lower case); every other one dropped; order kept.
std::vector<core::ExternalID> tvShowExternalIDs(const std::vector<core::ExternalID>& ids);

// True for a "tv.season" whose "tvSeasonBatchStatus" (trimmed) is "ok",
// "not_found" or "parent_not_found", or a "tv.episode" whose
// "tvEpisodeBatchStatus" is "ok" or "not_found". A value that is not a text
// counts as absent.
bool tvBatchSatisfied(const core::Entity& entity);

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

}  // namespace orvane::server::inline pipeline
