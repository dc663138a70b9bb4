// The presentation rebuild from the provider outcome cache; see
// presentation_rebuild.h.
#include "server/enrich/presentation_rebuild.h"

#include <map>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/pipeline_helpers.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/scan/scan_writer.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/enrich/provider_evidence.h"

namespace orvane::server::pipeline {

// runProviderPresentationRebuild compares the follow-up's error with this one and passes over it
// silently, while other errors are logged.
const base::Error kErrMetadataMaintenanceRunning =
    base::Error::Sentinel("metadata maintenance is already running");

namespace {

// Returned before the first page is read. The completion marker stays unset, so a later run tries
// again; the same holds for the missing writer below.
const base::Error kErrRegistryUnavailable =
    base::Error::Sentinel("provider presentation rebuild: enrichment registry unavailable");
const base::Error kErrWriterUnavailable =
    base::Error::Sentinel("provider presentation rebuild: apply writer unavailable");

// A requested page size above this is not cut down to it but replaced by the default, as is one
// below 1.
constexpr int64_t kMaxPageSize = 500;

// One row's projections: the entity's own, then a season's episodes.
using ProjectionGroup = std::vector<ProviderProjection>;

// The groups split into units of at most kRebuildUnitProjections
// projections, a group never split; at least one unit (an empty one when
// there are no groups), which carries the cursor.
std::vector<std::vector<ProviderProjection>> unitsOf(std::vector<ProjectionGroup> groups) {
  std::vector<std::vector<ProviderProjection>> units(1);
  for (ProjectionGroup& g : groups) {
    // With a limit of 100, groups of 60, 50 and 120 become three units: 60 + 50 exceeds the limit,
    // and so does 50 + 120. The last group is larger than the limit and still stays whole in its
    // own unit. The check for an empty unit keeps such a group, when it comes first, from leaving
    // an empty unit ahead of it.
    if (!units.back().empty() && units.back().size() + g.size() > kRebuildUnitProjections) {
      units.emplace_back();
    }
    for (ProviderProjection& p : g) units.back().push_back(std::move(p));
  }
  return units;
}

// Names the last row dealt with. The next page is asked for with this pair, and the stored copy
// lets an interrupted rebuild resume.
struct Cursor {
  std::string entity;
  std::string provider;
};

base::Result<Cursor> readCursor(const base::Context& ctx, graph::Settings& settings) {
  auto entity = settings.GetSetting(ctx, kPresentationRebuildCursorEntity);
  if (!entity) return entity.error();
  auto provider = settings.GetSetting(ctx, kPresentationRebuildCursorProvider);
  if (!provider) return provider.error();
  return Cursor{std::move(*entity), std::move(*provider)};
}

// The page's projections, then (in its last unit) the cursor, as units of
// the apply writer; what follows each committed unit as the live path does
// it. Answers the entities changed, summed over the units.
base::Result<int64_t> storePage(const base::Context& ctx, const PresentationRebuildDeps& deps,
                                const ProjectionDeps& projection,
                                std::vector<ProjectionGroup> groups, const Cursor& cursor) {
  std::vector<std::vector<ProviderProjection>> units = unitsOf(std::move(groups));
  const std::map<std::string, std::string> cursorSettings = {
      {std::string(kPresentationRebuildCursorEntity), cursor.entity},
      {std::string(kPresentationRebuildCursorProvider), cursor.provider}};
  graph::Settings& settings = deps.store->settings();
  int64_t refreshed = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::vector<ProviderProjection>& unit = units[i];
    const bool last = i + 1 == units.size();
    std::vector<std::string> changed;
    // Each unit is a write of its own, so a large page does not hold the writer for its whole
    // length.
    base::Error err = deps.runWrite(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
      // Cleared at the start of the body, so that a repeated call would not begin with the
      // entities of an earlier attempt.
      changed.clear();
      // The writer refreshes the browse rows of what the unit changed once
      // it committed.
      return w.RunInTask(c, changed, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
        auto applied = applyProviderProjectionsTx(c, tx, projection.artwork, unit);
        if (!applied) return applied.error();
        changed = std::move(*applied);
        if (!last) return base::Error();
        // The cursor commits in the same transaction as the page's last projections. A stop before
        // that leaves the old cursor, and the next run replays the whole page, including units
        // that had already been committed.
        return settings.setSettingsTx(c, tx, cursorSettings);
      });
    });
    if (err) return err;
    // A sum over units, not a count of distinct entities: one that changes in two units counts
    // twice.
    refreshed += static_cast<int64_t>(changed.size());
    // Runs only after the unit's write succeeded, since it acts on what was changed.
    afterProviderProjections(ctx, projection, unit, changed);
  }
  return refreshed;
}

void logProgress(const ProviderPresentationRebuildStats& s) {
  base::Logf(
      "provider presentation rebuild: replayed {} cached result row(s), skipped {} "
      "obsolete row(s)",
      s.replayed, s.skipped());
}

}  // namespace

const std::vector<std::string>& presentationRebuildModes() {
  static const std::vector<std::string> modes = {"music",  "movies",     "tv",      "games",
                                                 "comics", "audiobooks", "podcasts"};
  return modes;
}

// The order matters: legacyDescriptionEntityTypes takes the first ten entries, which leaves out
// the two podcast types at the end. A type inserted before them shifts that cut.
const std::vector<std::string>& legacyPresentationEntityTypes() {
  static const std::vector<std::string> types = {
      "music.artist", "music.album",     "movies.movie",     "tv.show",
      "tv.season",    "tv.episode",      "games.game",       "comics.series",
      "comics.issue", "audiobooks.book", "podcasts.podcast", "podcasts.episode"};
  return types;
}

const std::vector<std::string>& legacyDescriptionEntityTypes() {
  // Both iterators come from the same static vector, because the function returns a reference. The
  // types whose descriptions are pruned are thus a prefix of the full list.
  static const std::vector<std::string> types(legacyPresentationEntityTypes().begin(),
                                              legacyPresentationEntityTypes().begin() + 10);
  return types;
}

const std::vector<std::string>& legacyPresentationAttrKeys() {
  static const std::vector<std::string> keys = {
      "aliases",    "cast",           "characters",
      "credits",    "externalLinks",  "imdbEpisodeMatch",
      "imdbTitle",  "imdbVotes",      "isKnownFor",
      "listeners",  "notableArtists", "playcount",
      "popularity", "rating",         "realName",
      "similar",    "stats",          "texts",
      "videos",     "wikipediaTitle", "wikidataDescription"};
  return keys;
}

const std::vector<std::string>& legacyPresentationArtworkSources() {
  static const std::vector<std::string> sources = {"enrich", "metadata_refresh", "wikimedia",
                                                   "coverartarchive"};
  return sources;
}

enrich::Input providerReplayInput(const graph::ProviderPresentationReplayRow& row,
                                  std::string mode) {
  // The mode is passed in rather than read from the row, because the caller may have derived it
  // from the entity type.
  return enrich::Input{.entityId = row.state.entityId,
                       .modeId = std::move(mode),
                       .entityType = row.entityType,
                       .title = std::string(base::TrimSpace(row.canonicalName)),
                       .year = enrich::attrInt(row.attrs, "year"),
                       .attrs = row.attrs};
}

std::shared_ptr<const enrich::Provider> providerByID(const enrich::Registry* registry,
                                                     std::string_view mode, std::string_view name) {
  if (registry == nullptr) return nullptr;
  // Both sides are normalised, so a stored name matches whatever spelling normalizeProviderID
  // treats as equal. The first match within the mode wins.
  const std::string wanted = enrich::normalizeProviderID(name);
  for (const auto& p : registry->Providers(mode)) {
    if (enrich::normalizeProviderID(p->ID()) == wanted) return p;
  }
  return nullptr;
}

std::vector<std::string> activePresentationProviderIDs(const enrich::Registry* registry) {
  // A provider registered for several modes, say music and movies, is listed once, and the set
  // gives the ids in sorted order.
  std::set<std::string> ids;
  if (registry == nullptr) return {};
  for (const std::string& mode : presentationRebuildModes()) {
    for (const auto& p : registry->Providers(mode)) {
      std::string id = enrich::normalizeProviderID(p->ID());
      if (!id.empty()) ids.insert(std::move(id));
    }
  }
  return {ids.begin(), ids.end()};
}

base::Result<std::vector<ProviderProjection>> providerReplayProjections(
    const base::Context& ctx, graph::Store& store, const ProjectionDeps& deps,
    const enrich::Provider& provider, const enrich::Result& result, const enrich::Input& in) {
  auto all = buildCachedProviderPresentation(ctx, store, deps, provider, &result, in);
  if (!all) return all.error();
  // The replay stores no pictures: the artwork keys alone re-attribute or
  // prune the rows already there.
  for (ProviderProjection& p : *all) p.artwork.clear();
  return all;
}

// Replays the cached rows page by page, then prunes old presentation, then sets the completion
// marker. Each error return carries the statistics gathered so far and leaves the marker unset, so
// the next call continues from the stored cursor.
ProviderPresentationRebuild rebuildProviderPresentationFromCache(
    const base::Context& ctx, const PresentationRebuildDeps& deps) {
  ProviderPresentationRebuild out;
  ProviderPresentationRebuildStats& stats = out.stats;
  if (deps.store == nullptr) return out;
  graph::Store& store = *deps.store;
  graph::Settings& settings = store.settings();

  auto marker = settings.GetSetting(ctx, kPresentationRebuildMarker);
  if (!marker) return {stats, marker.error()};
  // A finished rebuild returns zero statistics and no error, which the caller treats as nothing to
  // do.
  if (*marker == kPresentationRebuildComplete) return out;

  // Asked for once and held for the whole run, so a registry replaced meanwhile cannot mix two
  // sets of providers in one rebuild.
  std::shared_ptr<const enrich::Registry> registry = deps.registry ? deps.registry() : nullptr;
  if (registry == nullptr) return {stats, kErrRegistryUnavailable};
  if (!deps.runWrite) return {stats, kErrWriterUnavailable};

  // The rebuild's projections: the same registry snapshot for every
  // priority, no pictures written, materialised or folded, and no
  // finalisation mark.
  ProjectionDeps projection = deps.projection;
  projection.registry = [registry] { return registry; };
  projection.materialize = nullptr;
  projection.artwork = {};
  projection.invalidateMetadataFinalization = nullptr;

  auto cursor = readCursor(ctx, settings);
  if (!cursor) return {stats, cursor.error()};
  const int64_t pageSize = deps.pageSize >= 1 && deps.pageSize <= kMaxPageSize
                               ? deps.pageSize
                               : kPresentationRebuildPageSize;

  // Ends at the first empty page. This relies on the cursor moving with every row, including
  // skipped ones; otherwise a page of obsolete rows would be read again and again.
  for (;;) {
    auto page = store.evidence().ProviderPresentationReplayPage(ctx, cursor->entity,
                                                                cursor->provider, pageSize);
    if (!page) return {stats, page.error()};
    if (page->empty()) break;

    std::vector<ProjectionGroup> groups;
    for (const graph::ProviderPresentationReplayRow& row : *page) {
      ++stats.rows;
      // Skipped rows move the cursor too: they are skipped for good.
      cursor->entity = row.state.entityId;
      cursor->provider = enrich::normalizeProviderID(row.state.provider);
      // Checked before the payload is decoded, as a row written under another parser version may
      // have a different shape.
      if (row.parserVersion != kProviderResultParserVersion) {
        ++stats.skippedParser;
        continue;
      }
      std::string mode(base::TrimSpace(row.modeId));
      // Needed before the provider lookup, which searches one mode only.
      if (mode.empty()) mode = core::modeFromType(row.entityType);
      std::shared_ptr<const enrich::Provider> provider =
          providerByID(registry.get(), mode, row.state.provider);
      if (provider == nullptr) {
        ++stats.skippedProvider;
        continue;
      }
      // The result came from another implementation of the provider, so it is not replayed as if
      // the present one had produced it.
      if (enrich::providerImplementationVersion(*provider) != row.state.providerVersion) {
        ++stats.skippedVersion;
        continue;
      }
      enrich::Result result;
      // FromJSON answers an error, so a true condition means failure. A broken payload costs only
      // its own row, whereas a failure to build projections ends the run.
      if (base::FromJSON(row.payload, result)) {
        ++stats.skippedDecode;
        continue;
      }
      auto projections = providerReplayProjections(ctx, store, projection, *provider, result,
                                                   providerReplayInput(row, std::move(mode)));
      if (!projections) return {stats, projections.error()};
      groups.push_back(std::move(*projections));
      ++stats.replayed;
    }

    // A page whose rows were all skipped still comes through here: unitsOf gives one empty unit,
    // and that unit stores the cursor.
    auto refreshed = storePage(ctx, deps, projection, std::move(groups), *cursor);
    if (!refreshed) return {stats, refreshed.error()};
    stats.refreshed += *refreshed;
    // Tested once per page on the running total. With pages of 400 rows and a step of 1000, the
    // first line would appear at 2000 rows, not at 1200.
    if (stats.rows % kPresentationRebuildProgressRows == 0) logProgress(stats);
  }

  // The prune waits until the last page is stored, so that it judges the rows as the replay left
  // them. Ids of active providers and the older source names go in as one list.
  std::vector<std::string> sources = activePresentationProviderIDs(registry.get());
  for (const std::string& s : legacyPresentationArtworkSources()) sources.push_back(s);
  graph::LegacyPresentationPruneResult pruned = store.evidence().PruneUnsupportedLegacyPresentation(
      ctx, legacyPresentationEntityTypes(), legacyDescriptionEntityTypes(),
      legacyPresentationAttrKeys(), sources);
  // Copied before the error is looked at, so a prune that failed part way still reports what it
  // counted.
  stats.prunedDescriptions = pruned.counts.descriptions;
  stats.prunedAttributes = pruned.counts.attributes;
  stats.prunedArtwork = pruned.counts.artwork;
  stats.prunedEntities = pruned.counts.entities;
  if (pruned.err) return {stats, pruned.err};

  // Marker and cursor go in one call, after everything else succeeded. Had the prune failed, the
  // cursor would still stand at the last row, and the next run would go on to the prune without
  // replaying the rows before it.
  base::Error err = settings.SetSettings(
      ctx, {{std::string(kPresentationRebuildMarker), std::string(kPresentationRebuildComplete)},
            {std::string(kPresentationRebuildCursorEntity), ""},
            {std::string(kPresentationRebuildCursorProvider), ""}});
  return {stats, err};
}

base::Error runProviderPresentationRebuild(const base::Context& ctx,
                                           const PresentationRebuildDeps& deps) {
  ProviderPresentationRebuild run = rebuildProviderPresentationFromCache(ctx, deps);
  if (run.err) return run.err;
  const ProviderPresentationRebuildStats& s = run.stats;
  // Also the path of a rebuild that was already complete: no log line and no maintenance pass.
  if (s.rows == 0 && s.prunedEntities == 0) return base::Error();
  base::Logf(
      "provider presentation rebuild complete: {} valid cached result(s), {} obsolete result(s) "
      "skipped, {} entity projection(s) refreshed; pruned {} description(s), {} stale "
      "attribute(s), and {} unowned artwork row(s) across {} entity(s)",
      s.replayed, s.skipped(), s.refreshed, s.prunedDescriptions, s.prunedAttributes,
      s.prunedArtwork, s.prunedEntities);
  if (!deps.metadataMaintenance) return base::Error();
  base::Error err = deps.metadataMaintenance(ctx, kPresentationRebuildTrigger, true);
  // The rebuild is already marked complete here, so a failed follow-up is logged and not returned
  // as a failure of the rebuild.
  if (err && !err.Is(kErrMetadataMaintenanceRunning)) {
    base::Logf("provider presentation rebuild follow-up: {}", err);
  }
  return base::Error();
}

}  // namespace orvane::server::pipeline
