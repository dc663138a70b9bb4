// The presentation rebuild from the provider outcome cache: catalogues
// enriched before presentation sources existed hold descriptions,
// attributes and artwork that no source owns. The rebuild replays every
// stored successful provider result ("ok" state rows with their result
// payloads) as that provider's presentation projection, so each provider
// that once answered becomes the entity's presentation source again, and
// then prunes the legacy values that no source claims. It runs once per
// catalogue: the setting "provider_presentation_projection_v1" is
// "complete" afterwards, and a cursor of two further settings lets an
// interrupted rebuild resume after the last page it stored.
//
// The cache is read in pages (250 rows by default). A page's projections
// are written as units of the apply writer of at most
// kRebuildUnitProjections projections each (one row's group, a season with
// its episodes, is never split), and the cursor is written in the page's
// last unit, so a stop never leaves the cursor ahead of the projections
// and no unit holds the writer for long: between units the writer lets
// interactive writers through. Unlike the live projection the replay writes
// no artwork rows, materialises nothing, folds no duplicates and leaves the
// music finalisation alone: it only replaces projections, whose artwork
// keys re-attribute or prune the stored artwork rows.
//
// Thread safety: the functions keep no state; the rebuild runs on its
// caller's task (the start-up maintenance), one row at a time. The hooks of
// the deps must be safe from that task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/provider_projection.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

// The settings of the rebuild (an empty value means unset).
inline constexpr std::string_view kPresentationRebuildMarker =
    "provider_presentation_projection_v1";
inline constexpr std::string_view kPresentationRebuildCursorEntity =
    "provider_presentation_projection_v1.cursor_entity";
inline constexpr std::string_view kPresentationRebuildCursorProvider =
    "provider_presentation_projection_v1.cursor_provider";
inline constexpr std::string_view kPresentationRebuildComplete = "complete";
// The trigger of the metadata maintenance pass that follows a rebuild.
inline constexpr std::string_view kPresentationRebuildTrigger = "presentation_rebuild";

// Rows read from the cache at once.
inline constexpr int64_t kPresentationRebuildPageSize = 250;
// The projections one unit of the apply writer carries at most (a row's
// group may exceed it alone).
inline constexpr std::size_t kRebuildUnitProjections = 25;
// A progress line after each page that brings the rows read to a multiple
// of this.
inline constexpr int64_t kPresentationRebuildProgressRows = 5000;

// The modes whose providers count as active presentation sources.
const std::vector<std::string>& presentationRebuildModes();
// The twelve entity types whose attributes and artwork the prune looks at.
const std::vector<std::string>& legacyPresentationEntityTypes();
// The ten of them whose descriptions it clears (no podcasts).
const std::vector<std::string>& legacyDescriptionEntityTypes();
// The 21 attribute keys it removes where no source stands behind them.
const std::vector<std::string>& legacyPresentationAttrKeys();
// The further sources whose unowned artwork it deletes: "enrich",
// "metadata_refresh", "wikimedia", "coverartarchive".
const std::vector<std::string>& legacyPresentationArtworkSources();

// What one rebuild did; every figure counts this run only.
struct ProviderPresentationRebuildStats {
  int64_t rows = 0;             // rows read from the cache
  int64_t replayed = 0;         // rows replayed into projections
  int64_t skippedParser = 0;    // payload of another parser version
  int64_t skippedProvider = 0;  // provider no longer serving the entity's mode
  int64_t skippedVersion = 0;   // stored provider version not the current one
  int64_t skippedDecode = 0;    // payload that does not decode as a result
  int64_t refreshed = 0;        // entity projections changed, summed over the units
  int64_t prunedDescriptions = 0;
  int64_t prunedAttributes = 0;
  int64_t prunedArtwork = 0;
  int64_t prunedEntities = 0;  // distinct entities the prune changed

  // The four skip counts together.
  int64_t skipped() const {
    return skippedParser + skippedProvider + skippedVersion + skippedDecode;
  }
  friend bool operator==(const ProviderPresentationRebuildStats&,
                         const ProviderPresentationRebuildStats&) = default;
};

// The statistics with the error that ended the rebuild: what was done
// before it stays committed (the cursor names the last page stored whole).
struct [[nodiscard]] ProviderPresentationRebuild {
  ProviderPresentationRebuildStats stats{};
  base::Error err{};
};

// Starts one metadata maintenance pass now with trigger and its ignore-age
// option set (so that the entities that lost legacy values are queued for
// a refresh). It answers kErrMetadataMaintenanceRunning when a pass is
// already at work.
using MetadataMaintenancePassFunc =
    std::function<base::Error(const base::Context&, std::string_view trigger, bool ignoreAge)>;

// "metadata maintenance is already running": the refusal of the follow-up
// pass that is normal and not logged.
extern const base::Error kErrMetadataMaintenanceRunning;

// Runs one unit of the apply writer and answers once it committed
// (EnrichService::RunEnrichWrite).
using EnrichWriteRunner = std::function<base::Error(const base::Context&, EnrichWriteFunc)>;

struct PresentationRebuildDeps {
  graph::Store* store = nullptr;  // null: nothing to rebuild
  // The current registry; empty or null: the rebuild cannot run.
  std::function<std::shared_ptr<const enrich::Registry>()> registry{};
  // The apply writer; empty: the rebuild cannot run.
  EnrichWriteRunner runWrite{};
  // The projection's genre cleaning and what follows a committed unit (the
  // browse refresh). Its registry is replaced by the rebuild's, and its
  // materialisation, artwork writer and finalisation mark are not used.
  ProjectionDeps projection{};
  // The follow-up metadata maintenance pass; empty: none is started, and
  // nothing is logged for it.
  MetadataMaintenancePassFunc metadataMaintenance{};
  // Rows read at once; outside 1..500: kPresentationRebuildPageSize.
  int64_t pageSize = kPresentationRebuildPageSize;
};

// The replay input of a cached row: its entity, the mode, its type,
// trimmed name and a copy of its attributes, the year read from them; no
// paths, no identifiers.
enrich::Input providerReplayInput(const graph::ProviderPresentationReplayRow& row,
                                  std::string mode);

// The provider registered for mode whose normalised ID equals the
// normalised name, the first in the mode's provider order; null when none
// (or no registry).
std::shared_ptr<const enrich::Provider> providerByID(const enrich::Registry* registry,
                                                     std::string_view mode, std::string_view name);

// The distinct non-empty normalised IDs of the providers serving any of
// presentationRebuildModes(), sorted ascending; empty without a registry.
std::vector<std::string> activePresentationProviderIDs(const enrich::Registry* registry);

// The projections that replay one cached result of provider for the entity
// of in: the entity's own first, then, for a "tv.season" whose result holds
// its episode batch, one per episode (a withdrawal where the batch has no
// entry). deps.registry gives the priority. No artwork rows are carried
// for writing. Errors: the read of a season's episodes.
base::Result<std::vector<ProviderProjection>> providerReplayProjections(
    const base::Context& ctx, graph::Store& store, const ProjectionDeps& deps,
    const enrich::Provider& provider, const enrich::Result& result, const enrich::Input& in);

// The rebuild: nothing (zero statistics) without a store or once the
// marker is "complete"; otherwise every page after the stored cursor, then
// the prune of legacy presentation (PruneUnsupportedLegacyPresentation
// with the fixed lists and the active provider IDs followed by
// legacyPresentationArtworkSources()), then the marker set and the cursor
// cleared in one write. Rows that cannot be replayed (parser version,
// provider, provider version, payload) are counted and skipped. Logs a
// progress line every kPresentationRebuildProgressRows rows.
// Errors: the settings' reads and writes, "provider presentation rebuild:
// enrichment registry unavailable" (no registry), "provider presentation
// rebuild: apply writer unavailable" (no writer), the page read, the read of a season's episodes, a
// unit's or the writer's, the prune's.
ProviderPresentationRebuild rebuildProviderPresentationFromCache(
    const base::Context& ctx, const PresentationRebuildDeps& deps);

// Runs the rebuild and answers its error unlogged (the start-up
// maintenance logs it as "provider presentation rebuild: %v"; no follow-up
// then). A run that read no row and pruned nothing is silent; otherwise it
// logs the completion line and starts the follow-up metadata maintenance
// pass, logging "provider presentation rebuild follow-up: %v" when that
// fails other than with kErrMetadataMaintenanceRunning.
base::Error runProviderPresentationRebuild(const base::Context& ctx,
                                           const PresentationRebuildDeps& deps);

}  // namespace orvane::server::pipeline
