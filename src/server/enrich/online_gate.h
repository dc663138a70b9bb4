// The online gate: after the local pass, whether an entity still needs the
// online stage, and the job to queue for it when it does. An entity is
// covered when it has a useful identity, primary artwork, a useful
// description and, for the types that carry them, credits; an entity the
// local pass found nothing for always goes on.
//
// The gate writes nothing: the local job queues the answer inside its own
// unit.
//
// Thread safety: a pure function over the catalogue's reads; safe from any
// thread.
#pragma once

#include <optional>

#include "base/context.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "server/enrich/online_job.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

// The job to queue for the entity of in, given the local pass's merged
// result (null: none) and whether it found something. The job holds the
// entity as read, in (with the local result's identifiers and attributes
// merged after its own), force, localFound and the artwork, description and
// credit flags from the stored entity or the local result; no registry, no
// baseline and no stage (the queue row's stage is computed when queued).
// Nothing without a store or a registry, when the registry has no network
// provider for in's mode, for a "music.track", when the entity cannot be
// read or does not exist, and, unless forced, when the local pass found
// something and the coverage is complete.
std::optional<OnlineEnrichJob> onlineGateJob(const base::Context& ctx, graph::Store* store,
                                             const enrich::Registry* registry,
                                             const enrich::Result* local, bool localFound,
                                             bool force, const enrich::Input& in);

}  // namespace orvane::server::pipeline
