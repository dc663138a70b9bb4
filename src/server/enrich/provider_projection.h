// Provider presentation projection: every outcome the pipeline records is
// also that provider's presentation source for the entity: its candidate
// values for the description and a fixed set of presentation attributes,
// tagged with the provider's source name, revision and priority, with the
// keys of the artwork it contributed. The catalogue elects each presented
// field from the sources (graph/evidence/presentation.h), so a new outcome
// replaces exactly what that provider said before, and a not-found outcome
// withdraws it.
//
// A projection is made in two halves: building it (reading the registry,
// classifying and materialising pictures, which may read files and the
// network) runs on the calling task; applying it (artwork rows, the source
// replacement, the duplicate fold) is a unit body on the apply writer's
// transaction. The browse rows of the changed entities are refreshed and
// the music finalisation marked once the unit committed.
//
// Local pictures (file and SMB URIs, absolute paths) are taken only from
// the local sources "nfo", "sidecar", "embedded" and "localmusic"; every
// other provider's pictures must be http or https addresses.
//
// Thread safety: the functions keep no state and hold no lock of their own;
// they may run on any task at once. The hooks of ProjectionDeps are called
// from those tasks and must be safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "graph/evidence/presentation.h"
#include "server/enrich/provider_evidence.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

// The presentation attribute keys a projection carries (71, in order).
const std::vector<std::string_view>& presentationAttrKeys();
// The identity, file and technical keys no projection carries (42).
bool isPresentationExcludedAttrKey(std::string_view key);

// True when a picture at location (its store form) may come from the
// source: http and https always, local locations from the local sources
// only.
bool projectionArtworkAllowed(std::string_view source, std::string_view location);

// The genre cleaner of a mode: the names to present, in order.
using CleanGenresFunc =
    std::function<std::vector<std::string>(std::string_view mode, const std::vector<std::string>&)>;

// The candidates of one result and the fields the provider manages.
struct PresentationFields {
  std::vector<graph::PresentationCandidate> candidates{};
  std::vector<std::string> managedFields{};
};

// The candidates in order: "description" (the trimmed overview), then
// "attrs:" studios, genres (cleaned, when cleanGenres is given), labels,
// aliases, texts, externalLinks (cleaned, at most 16), rating (above 0),
// cast (one text per credit: "Name as Character", "Name (Role)" or the
// name), credits, then each allowed attribute of the result's map (the
// trimmed key; for a "tv.episode" also "title"). The managed fields are
// "description" and "attrs:" with every presentation key, and "attrs:title"
// when an episode title was added. No result: no candidates.
PresentationFields providerPresentationFields(const enrich::Result* result, const enrich::Input& in,
                                              const CleanGenresFunc& cleanGenres = {});

// The artwork keys of the result's pictures: the kind classified, the store
// form of the path, each pair once, pictures without an allowed location
// skipped. No result: none.
std::vector<graph::ArtworkSourceKey> providerProjectionArtwork(std::string_view source,
                                                               const enrich::Result* result);

// The artwork writes a projection's unit makes on the open transaction.
// An empty hook writes nothing: the projection's artwork keys still claim
// and prune the source's stored rows.
struct ProjectionArtworkWriter {
  // Stores one picture row of an entity.
  std::function<base::Error(const base::Context&, base::sqlite::Tx&, const core::Artwork&)>
      addArtwork;
  // Folds the entity's duplicate picture rows into one.
  std::function<base::Error(const base::Context&, base::sqlite::Tx&, std::string_view entityId)>
      collapseDuplicates;
};

struct ProjectionDeps {
  // The current registry (the priority of a provider for a mode); empty or
  // null: priority 0.
  std::function<std::shared_ptr<const enrich::Registry>()> registry{};
  // Empty: genres are presented as the provider gives them.
  CleanGenresFunc cleanGenres{};
  // The materialised copy of a provider picture (its bytes in the artwork
  // cache), or nothing; empty: no copies are made.
  std::function<std::optional<core::Artwork>(const base::Context&, std::string_view entityId,
                                             std::string_view source, const enrich::Art&)>
      materialize{};
  ProjectionArtworkWriter artwork{};
  // After a unit with projections committed: the browse-index rows of the
  // changed entities. Empty: none.
  std::function<void(const base::Context&, const std::vector<std::string>&)> refreshBrowse{};
  // After a music entity's projection committed. Empty: none.
  std::function<void()> invalidateMetadataFinalization{};
};

// One provider's projection for one entity, ready to apply.
struct ProviderProjection {
  std::string modeId{};
  std::string entityType{};
  std::vector<core::Artwork> artwork{};  // rows to add first, in order
  graph::PresentationSourceProjection projection{};
  std::vector<std::string> managedFields{};
};

// Builds the projection of the provider for the entity of in from result
// (null: the provider found nothing, which withdraws it). Nothing (no
// entity) when the entity identifier is blank.
std::optional<ProviderProjection> buildProviderProjection(const base::Context& ctx,
                                                          const ProjectionDeps& deps,
                                                          const enrich::Provider& provider,
                                                          const enrich::Result* result,
                                                          const enrich::Input& in);

// The projections of a season's episodes from the provider's episode batch
// in result: none unless its attribute "tvEpisodeBatchChecked" is true;
// else one per "tv.episode" with a "tv.in_season" edge to the season (at
// every one, read in pages), with the batch entry of its episode number,
// or withdrawing the provider where the batch has none. Errors: the read of
// the episodes.
base::Result<std::vector<ProviderProjection>> buildTVEpisodeBatchProjections(
    const base::Context& ctx, graph::Store& store, const ProjectionDeps& deps,
    const enrich::Provider& provider, const enrich::Result* result, const enrich::Input& seasonIn);
// The same for the season's episodes as already read.
std::vector<ProviderProjection> buildTVEpisodeBatchProjectionsFor(
    const base::Context& ctx, const ProjectionDeps& deps, const enrich::Provider& provider,
    const enrich::Result* result, const std::vector<core::Entity>& episodes);

// The unit body: for each projection, its artwork rows, then the source
// replacement of all of them, then each entity's duplicate fold. Answers
// the entities changed. The first error ends it (the runner undoes the
// unit).
base::Result<std::vector<std::string>> applyProviderProjectionsTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const ProjectionArtworkWriter& artwork,
    const std::vector<ProviderProjection>& projections);

// What follows a committed unit: the browse refresh of changed and, when
// one of the projections is of a music entity, the finalisation mark.
void afterProviderProjections(const base::Context& ctx, const ProjectionDeps& deps,
                              const std::vector<ProviderProjection>& projections,
                              const std::vector<std::string>& changed);

// Replaces the provider's projection for the entity of in as one unit.
// Errors: the unit's or the runner's; nothing is done without a runner or
// an entity.
base::Error replaceProviderPresentation(const base::Context& ctx, const ProjectionDeps& deps,
                                        const EnrichUnitRunner& run,
                                        const enrich::Provider& provider,
                                        const enrich::Result* result, const enrich::Input& in);

// Replaces the provider's episode projections of the season of seasonIn
// from the batch in result (buildTVEpisodeBatchProjections) as one unit.
base::Error replaceTVEpisodeBatchProviderPresentation(const base::Context& ctx, graph::Store& store,
                                                      const ProjectionDeps& deps,
                                                      const EnrichUnitRunner& run,
                                                      const enrich::Provider& provider,
                                                      const enrich::Result* result,
                                                      const enrich::Input& seasonIn);

// The projections that replay a cached result: the provider's own and, for
// a "tv.season", its episode batch projections. Errors: the read of the
// season's episodes.
base::Result<std::vector<ProviderProjection>> buildCachedProviderPresentation(
    const base::Context& ctx, graph::Store& store, const ProjectionDeps& deps,
    const enrich::Provider& provider, const enrich::Result* result, const enrich::Input& in);

// Replays a cached result: buildCachedProviderPresentation's projections in
// one unit.
base::Error applyCachedProviderPresentation(const base::Context& ctx, graph::Store& store,
                                            const ProjectionDeps& deps, const EnrichUnitRunner& run,
                                            const enrich::Provider& provider,
                                            const enrich::Result* result, const enrich::Input& in);

}  // namespace orvane::server::pipeline
