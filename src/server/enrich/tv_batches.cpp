#include "server/enrich/tv_batches.h"

#include <utility>

#include "base/text.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "graph/reads/entity_reads.h"
#include "graph/catalog/catalog.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"

namespace orvane::server::inline pipeline {

namespace {


// The first entity the edges of kind lead to from id; nothing when none or
// the read failed.
std::optional<core::Entity> firstRelated(const base::Context& ctx, graph::Store& store,
                                         std::string_view id, std::string_view kind) {
  auto related = store.reads().Related(ctx, id, kind, true);
  if (!related || related->empty()) return std::nullopt;
  return std::move(related->front());
}

}  // namespace

std::vector<core::ExternalID> tvShowExternalIDs(const std::vector<core::ExternalID>& ids) {
  std::vector<core::ExternalID> out;
  for (const core::ExternalID& id : ids) {
    const std::string kind = enrich::normalizeProviderID(id.provider);
    if (kind == "imdb") {
      out.push_back(id);
    } else if (kind == "tmdb" || kind == "tmdb.tv") {
      core::ExternalID copy = id;
      copy.provider = "tmdb.tv";
      out.push_back(std::move(copy));
    }
  }
  return out;
}

bool tvBatchSatisfied(const core::Entity& entity) {
  if (entity.type == "tv.season") {
    const std::string s = enrich::stringAttr(entity.attrs, "tvSeasonBatchStatus");
    return s == "ok" || s == "not_found" || s == "parent_not_found";
  }
  if (entity.type == "tv.episode") {
    const std::string s = enrich::stringAttr(entity.attrs, "tvEpisodeBatchStatus");
    return s == "ok" || s == "not_found";
  }
  return false;
}

std::vector<core::ExternalID> withTVParentExternalIDs(const base::Context& ctx,
                                                      graph::Store& store,
                                                      std::vector<core::ExternalID> ids,
                                                      const core::Entity& entity) {
  std::optional<core::Entity> show;
  if (entity.type == "tv.season") {
    show = firstRelated(ctx, store, entity.id, "tv.in_show");
  } else if (entity.type == "tv.episode") {
    if (auto season = firstRelated(ctx, store, entity.id, "tv.in_season")) {
      show = firstRelated(ctx, store, season->id, "tv.in_show");
    }
  }
  if (!show) return ids;
  auto stored = store.catalog().ExternalIDsFor(ctx, show->id);
  if (!stored) return ids;
  return enrich::mergeExternalIDs(ids, tvShowExternalIDs(*stored));
}

base::Result<std::string> markTVSeasonBatchStatus(graph::ScanWriter& w, std::string_view status,
                                                  const core::Entity& season) {
  std::string value(base::TrimSpace(status));
  if (value.empty()) value = "not_found";
  core::Entity patch{.id = season.id,
                     .type = season.type,
                     .canonicalName = season.canonicalName,
                     .sortName = season.sortName,
                     .modeId = season.modeId};
  patch.attrs["tvSeasonBatchStatus"] = value;
  patch.attrs["tvEpisodeBatchSource"] = "enrich";
  return w.UpsertEntity(patch);
}

}  // namespace orvane::server::inline pipeline
