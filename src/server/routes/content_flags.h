// Live figures added to entity records as they leave the server: whether
// the library holds playable content for the entity and how many files, how
// often it was played, and its locally analysed audio features. They go
// into the answer's copy of attrs ("hasLibraryContent", "libraryTrackCount",
// "playCount", "audioFeatures") and are never written to the catalogue.
//
// Nothing is reported: a failed read only leaves its attributes out, and
// the records are answered in any case. Each operation costs at most three
// catalogue reads whatever the list length. A null store leaves everything
// as it is.
//
// Thread safety: the store is borrowed; the records belong to the caller.
#pragma once

#include <vector>

#include "base/context.h"
#include "core/catalog.h"
#include "graph/reads/reads.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::inline routes {

// The content count of the entity (its own type's content edges), then its
// play count and audio features. A failing count leaves all four
// attributes out; a failing play-count read only playCount; a failing
// feature read only audioFeatures.
void decorateEntityContent(const base::Context& ctx, graph::Store* store, core::Entity& entity);
// decorateEntityContent on the detail's entity, then decorateEntitiesAudio
// on its outgoing and incoming neighbours.
void decorateEntityDetailContent(const base::Context& ctx, graph::Store* store,
                                 graph::EntityDetail& detail);
// Content flags (0 and false for an entity without content), play counts
// and audio features of every entity, in place. A failing content-count
// read leaves the list untouched; the two other reads fail silently.
void decorateEntitiesContent(const base::Context& ctx, graph::Store* store,
                             std::vector<core::Entity>& entities);
// Play counts and audio features only, in place.
void decorateEntitiesAudio(const base::Context& ctx, graph::Store* store,
                           std::vector<core::Entity>& entities);

}  // namespace orvane::server::routes
