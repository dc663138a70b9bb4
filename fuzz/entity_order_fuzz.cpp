// Entity-list order parameters: every line of the input is an orderBy
// value of GET /api/entities or a collection. Its ORDER BY text (never an
// error) orders a page of each listing against a small catalogue; a failed
// read (an order text that does not compile as SQL) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "fuzz/catalog_store.h"
#include "fuzz/fuzz_input.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/collection_order.h"
#include "graph/reads/entity_reads.h"

// libFuzzer calls this once before the first input: the catalogue is made
// here, so that its set-up does not count against the first input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)orvane::fuzz::CatalogStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  graph::Store& store = fuzz::CatalogStore();
  const base::Context ctx = base::Context::Background();
  for (std::string_view key : fuzz::Lines(fuzz::AsText(data, size))) {
    (void)graph::compileAttr(key);
    (void)graph::orderExpr(key);
    (void)graph::stableShuffleOrderExpr(key, "id");
    for (const char* type : {"movies.movie", "music.album", "music.composer"}) {
      auto all = store.reads().EntitiesByTypeOrdered(ctx, type, key, 3, 1);
      if (!all) fuzz::CatalogFailed("entity list", all.error());
      auto content = store.browse().EntitiesByTypeWithContentOrdered(ctx, type, key, 3, 0);
      if (!content) fuzz::CatalogFailed("entity list with content", content.error());
    }
  }
  return 0;
}
