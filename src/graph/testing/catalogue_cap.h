// A test catalogue that cannot grow: every connection of the store's
// writer pool gets "PRAGMA max_page_count" at the catalogue's current size,
// so a write that needs a new page fails with "database or disk is full"
// (SQLITE_FULL) as it runs, as on a disk without room, while a write that
// fits in the pages the catalogue has (its free pages included) still
// passes. The read-only pool and
// the log's checkpoints are not capped: neither makes the catalogue larger.
#pragma once

#include "base/error.h"
#include "graph/store.h"

namespace orvane::graph {

// Caps (capped) or uncaps the store's writer connections. It holds every
// connection of the writer pool while it sets them, opening those not open
// yet; the pool keeps them open for the store's life, so the setting stays
// until the next call. So it waits for the writers that run, and the
// calling thread must not hold a writer connection or transaction.
base::Error CapCatalogueGrowth(Store& store, bool capped);

}  // namespace orvane::graph
