// The online gate; see online_gate.h.
#include "server/enrich/online_gate.h"

#include <utility>

#include "enrich/pipeline_helpers.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"

namespace orvane::server::pipeline {

// Turns the outcome of a local pass into one job record or nothing. The exits that need no read
// come first, then the stored entity is loaded, and each coverage flag is taken from the stored
// data or, failing that, from the local result. The flags and the merged input must be filled
// before onlineCoverageComplete judges them.
std::optional<OnlineEnrichJob> onlineGateJob(const base::Context& ctx, graph::Store* store,
                                             const enrich::Registry* registry,
                                             const enrich::Result* local, bool localFound,
                                             bool force, const enrich::Input& in) {
  if (store == nullptr || !enrich::modeHasNetworkEnrich(registry, in.modeId)) return std::nullopt;
  // Tracks reach the online stage through their albums, never by the gate.
  if (in.entityType == "music.track") return std::nullopt;
  auto read = store->reads().Entity(ctx, in.entityId);
  if (!read || !*read) return std::nullopt;

  OnlineEnrichJob job;
  job.entity = std::move(**read);
  const std::string& type = job.entity.type;
  job.hasDescription = enrich::hasUsefulDescription(job.entity.description) ||
                       (local != nullptr && enrich::hasUsefulDescription(local->overview));
  // A failed artwork read is not an error: hasArt stays false unless the local result has primary
  // art, which leans towards queueing.
  if (auto art = store->reads().ArtworkFor(ctx, job.entity.id)) {
    job.hasArt = enrich::hasMaterializedPrimaryArtworkRows(type, *art);
  }
  job.hasArt = job.hasArt || (local != nullptr && enrich::hasPrimaryImageArt(type, *local));
  job.hasCredits =
      enrich::entityHasCredits(job.entity) || (local != nullptr && !local->people.empty());
  job.input = in;
  if (local != nullptr) {
    job.input.externalIds = enrich::mergeExternalIDs(in.externalIds, local->externalIds);
    job.input.attrs = enrich::mergeAttrMaps(in.attrs, local->attrs);
  }
  job.force = force;
  job.localFound = localFound;
  // Null is passed for the result because the local one is already folded into job's flags and
  // identifiers.
  if (!force && localFound && onlineCoverageComplete(nullptr, job)) return std::nullopt;
  return job;
}

}  // namespace orvane::server::pipeline
