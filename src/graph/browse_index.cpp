// Browse-index hooks of the store's open. The browse index (the hydrate_index
// and hydrate_revision tables, their triggers and the background backfill)
// is not part of this build yet: these hooks keep their places in the
// migration and in Open but do no work. The index is therefore never
// reported ready (hydrateIndexReady_ stays false), and nothing reads or
// writes hydrate_index through them.
#include "base/error.h"
#include "graph/store.h"

namespace orvane::graph {

base::Error Store::migrateHydrateIndex() {
  // No browse-index table or triggers to create yet; the ready flag is left
  // as it is (false).
  return base::Error();
}

base::Error Store::migrateHydrateRevision() {
  // No hydrate_revision table or revision triggers to create yet.
  return base::Error();
}

void Store::startHydrateIndexBackfill() {
  // No backfill task to start; returns at once.
}

}  // namespace orvane::graph
