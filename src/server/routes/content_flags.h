// Live figures added to entity records as they leave the server: whether
// the library holds playable content for the entity and how many files, how
// often it was played, and its locally analysed audio features. They go
// into the answer's copy of attrs ("hasLibraryContent", "libraryTrackCount",
// "playCount", "audioFeatures") and are never written to the catalogue.
//
// Nothing is reported: a failed read only leaves its attributes out, and
// the records are answered in any case. Each operation costs at most three
// catalogue reads whatever the list length (the count of a detail's entity
// none while an EntityContentCounts keeps it). A null store leaves everything
// as it is.
//
// Thread safety: the store is borrowed; the records belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "graph/reads/reads.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The content count of the entity (its own type's content edges), then its
// play count and audio features. A failing count leaves all four
// attributes out; a failing play-count read only playCount; a failing
// feature read only audioFeatures.
void decorateEntityContent(const base::Context& ctx, graph::Store* store, core::Entity& entity);
// The content counts of single entities (EntityLibraryTrackCount), each
// kept while the store's content revision stands (graph's
// BrowseIndex::ContentRevision, which every write that can move a count
// advances, from any connection), so that an entity whose count walks a
// large closure (a label of twenty thousand albums) is counted once per
// change of what counts rather than on every request or every write. A
// failed count is not kept; without a revision nothing is kept.
//
// Thread safety: safe from any thread; two requests that miss at once may
// both count.
class EntityContentCounts {
 public:
  // More entities than this and the kept counts are forgotten.
  static constexpr std::size_t kMaxEntities = 4096;

  base::Result<int64_t> count(const base::Context& ctx, graph::Store& store,
                              const core::Entity& entity);

 private:
  std::mutex mu_;
  int64_t revision_ = -1;                           // guarded by mu_
  std::unordered_map<std::string, int64_t> kept_;  // guarded by mu_
};

// decorateEntityContent on the detail's entity (its count through counts
// when given), then decorateEntitiesAudio on its outgoing and incoming
// neighbours, the play counts and audio features of all of them read
// together; the entity and neighbours that are tracks without a stored
// length get their files' probed length as durationSec.
void decorateEntityDetailContent(const base::Context& ctx, graph::Store* store,
                                 graph::EntityDetail& detail,
                                 EntityContentCounts* counts = nullptr);
// Content flags (0 and false for an entity without content), play counts
// and audio features of every entity, in place. A failing content-count
// read leaves the list untouched; the two other reads fail silently.
void decorateEntitiesContent(const base::Context& ctx, graph::Store* store,
                             std::vector<core::Entity>& entities);
// Play counts and audio features only, in place.
void decorateEntitiesAudio(const base::Context& ctx, graph::Store* store,
                           std::vector<core::Entity>& entities);

}  // namespace orvane::server::routes
