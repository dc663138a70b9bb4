// The one-time replay of stored provider results' music genres; see
// genre_replay.h.
#include "server/enrich/genre_replay.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "core/catalog.h"
#include "core/entity_text.h"
#include "enrich/pipeline_helpers.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/scan/scan_writer.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/enrich/genre_edges.h"
#include "server/enrich/provider_evidence.h"

namespace orvane::server::pipeline {

namespace {

const base::Error kErrRegistryUnavailable =
    base::Error::Sentinel("music genre replay: enrichment registry unavailable");
const base::Error kErrWriterUnavailable =
    base::Error::Sentinel("music genre replay: apply writer unavailable");

constexpr int64_t kMaxPageSize = 500;

// One entity's share of a unit: its genre nodes, in order, and the
// projections of its replayed rows.
struct EntityGenres {
  // Carries only the identifier, type and mode, which is what the edge writing reads from it.
  core::Entity entity;
  std::vector<std::string> nodes;
};

struct Unit {
  std::vector<EntityGenres> entities;
  std::vector<ProviderProjection> projections;
};

// The unit's projections, then each entity's genre edges, as one unit of
// the apply writer; then what follows committed projections.
base::Error storeUnit(const base::Context& ctx, const MusicGenreReplayDeps& deps,
                      const ProjectionDeps& projection, const Unit& unit) {
  // Lives outside the write callback because the identifiers collected inside the transaction are
  // needed again after the unit has succeeded.
  std::vector<std::string> changed;
  base::Error err = deps.runWrite(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
    // Keeps identifiers from an earlier run of this callback out of the list, should the writer
    // run it more than once.
    changed.clear();
    base::Error applied = w.RunInTask(c, changed, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
      auto ids = applyProviderProjectionsTx(c, tx, projection.artwork, unit.projections);
      if (!ids) return ids.error();
      changed = std::move(*ids);
      return base::Error();
    });
    // A projection failure fails the whole unit before any genre edge is tried. The edge calls
    // below are more lenient and return an error only when the unit itself ended.
    if (applied) return applied;
    for (const EntityGenres& e : unit.entities) {
      for (const std::string& node : e.nodes) {
        if (base::Error end = addGenreEdgeTx(c, w, node, e.entity, deps.taxonomy)) return end;
      }
    }
    return base::Error();
  });
  if (err) return err;
  afterProviderProjections(ctx, projection, unit.projections, changed);
  return base::Error();
}

}  // namespace

// Reads the stored results page by page, keeps the music rows that still match the current parser
// and provider versions, and gathers them into units of whole entities for the apply writer. The
// marker is written only after the last unit is stored, so a run that fails midway starts again
// from the first row next time; edges already made are then found and left alone.
base::Result<MusicGenreReplayStats> replayProviderMusicGenres(const base::Context& ctx,
                                                              const MusicGenreReplayDeps& deps) {
  MusicGenreReplayStats stats;
  // Answers zero counts without setting the marker, so a later call with a store and a resolver
  // still does the work.
  if (deps.store == nullptr || !deps.taxonomy.resolve) return stats;
  graph::Store& store = *deps.store;
  graph::Settings& settings = store.settings();
  auto marker = settings.GetSetting(ctx, kMusicGenreReplayMarker);
  if (!marker) return marker.error();
  if (*marker == kPresentationRebuildComplete) return stats;

  std::shared_ptr<const enrich::Registry> registry = deps.registry ? deps.registry() : nullptr;
  if (registry == nullptr) return kErrRegistryUnavailable;
  if (!deps.runWrite) return kErrWriterUnavailable;

  // As the presentation rebuild replays: one registry snapshot for every
  // priority, no pictures written, materialised or folded.
  ProjectionDeps projection = deps.projection;
  projection.registry = [registry] { return registry; };
  projection.materialize = nullptr;
  projection.artwork = {};
  // A size outside 1 to 500 is replaced by the default, not clamped: both 0 and 501 give
  // kPresentationRebuildPageSize.
  const int64_t pageSize = deps.pageSize >= 1 && deps.pageSize <= kMaxPageSize
                               ? deps.pageSize
                               : kPresentationRebuildPageSize;

  Unit unit;
  // Stores the gathered unit and starts an empty one. An entity is always added before its
  // projections, so having no entities means there is nothing to store, and the final call may
  // come with an empty unit. Entities and units are counted only after the store succeeded.
  auto flush = [&]() -> base::Error {
    if (unit.entities.empty()) return base::Error();
    if (base::Error err = storeUnit(ctx, deps, projection, unit)) return err;
    stats.entities += static_cast<int64_t>(unit.entities.size());
    ++stats.units;
    unit = Unit{};
    return base::Error();
  };

  std::string afterEntity, afterProvider;
  for (;;) {
    auto page =
        store.evidence().ProviderPresentationReplayPage(ctx, afterEntity, afterProvider, pageSize);
    if (!page) return page.error();
    if (page->empty()) break;
    for (const graph::ProviderPresentationReplayRow& row : *page) {
      ++stats.rows;
      // The cursor moves before any of the skips below. Otherwise a page made up only of skipped
      // rows would be read again forever.
      afterEntity = row.state.entityId;
      afterProvider = enrich::normalizeProviderID(row.state.provider);
      std::string mode(base::TrimSpace(row.modeId));
      if (mode.empty()) mode = core::modeFromType(row.entityType);
      if (mode != "music" || row.parserVersion != kProviderResultParserVersion) continue;
      std::shared_ptr<const enrich::Provider> provider =
          providerByID(registry.get(), mode, row.state.provider);
      // A result from another version of the provider is passed over, as is one whose provider is
      // not in the registry snapshot.
      if (provider == nullptr ||
          enrich::providerImplementationVersion(*provider) != row.state.providerVersion) {
        continue;
      }
      enrich::Result result;
      // FromJSON answers an error, so true means the payload could not be read; one bad row is
      // skipped and does not stop the replay.
      if (base::FromJSON(row.payload, result)) continue;
      std::vector<std::string> nodes = genres::cleanGenreNames(result.genres, mode, deps.taxonomy);
      if (nodes.empty()) continue;

      auto projections = providerReplayProjections(ctx, store, projection, *provider, result,
                                                   providerReplayInput(row, mode));
      if (!projections) return projections.error();
      ++stats.replayed;

      // Rows of one entity must arrive next to each other, since only the last gathered entity is
      // compared. The unit is kept across pages and flushed only when a new entity would exceed
      // the limit, so adjacent rows of an entity stay in one unit even when a page ends between
      // them.
      if (unit.entities.empty() || unit.entities.back().entity.id != row.state.entityId) {
        if (unit.entities.size() >= kMusicGenreReplayUnitEntities) {
          if (base::Error err = flush()) return err;
        }
        core::Entity entity;
        entity.id = row.state.entityId;
        entity.type = row.entityType;
        entity.modeId = mode;
        unit.entities.push_back(EntityGenres{std::move(entity), {}});
      }
      std::vector<std::string>& taken = unit.entities.back().nodes;
      for (std::string& node : nodes) {
        // Several providers may name the same genre for one entity; it is kept once, at the place
        // where it first appeared.
        if (std::find(taken.begin(), taken.end(), node) == taken.end()) {
          taken.push_back(std::move(node));
        }
      }
      for (ProviderProjection& p : *projections) unit.projections.push_back(std::move(p));
    }
  }
  // Stores the last, partly filled unit. This has to come before the marker, which would otherwise
  // hide unstored rows from every later run.
  if (base::Error err = flush()) return err;
  if (base::Error err = settings.SetSettings(ctx, {{std::string(kMusicGenreReplayMarker),
                                                    std::string(kPresentationRebuildComplete)}})) {
    return err;
  }
  return stats;
}

void runProviderMusicGenreReplay(const base::Context& ctx, const MusicGenreReplayDeps& deps) {
  auto run = replayProviderMusicGenres(ctx, deps);
  // The failure ends here in the log, as this function has no result to hand it on.
  if (!run) {
    base::Logf("provider music genre replay: {}", run.error());
    return;
  }
  if (run->replayed == 0) return;
  base::Logf(
      "provider music genre replay: applied the genres of {} cached result(s) to {} "
      "entity(s)",
      run->replayed, run->entities);
}

}  // namespace orvane::server::pipeline
