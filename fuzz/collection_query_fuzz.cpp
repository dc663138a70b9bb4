// Smart collection queries: the input is the query's JSON (entityType,
// modeId, where clauses of attr, op and value, orderBy, limit). A query the
// compiler accepts binds one argument per placeholder and runs against a
// small catalogue; a failed run (SQL that does not compile or binds badly)
// is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "base/json.h"
#include "core/vocabulary.h"
#include "fuzz/catalog_store.h"
#include "fuzz/fuzz_input.h"
#include "graph/collections/collection_query.h"
#include "graph/collections/collections.h"

// libFuzzer calls this once before the first input: the catalogue is made
// here, so that its set-up does not count against the first input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)orvane::fuzz::CatalogStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  auto parsed = base::ParseJson(fuzz::AsText(data, size));
  if (!parsed) return 0;
  core::CollectionQuery q;
  if (core::ReadJSON(*parsed, q)) return 0;
  (void)base::ToJSON(q);
  for (const core::QueryClause& clause : q.where) {
    if (auto value = base::ParseJson(clause.value.text)) (void)graph::asSlice(*value);
  }

  auto where = graph::buildWhere(q);
  if (!where) return 0;
  const auto placeholders = std::count(where->sql.begin(), where->sql.end(), '?');
  if (placeholders != static_cast<std::ptrdiff_t>(where->args.size())) {
    std::fprintf(stderr, "collection_query_fuzz: %zu arguments for %s\n", where->args.size(),
                 where->sql.c_str());
    std::abort();
  }
  auto rows = fuzz::CatalogStore().collections().RunCollection(base::Context::Background(), q);
  if (!rows) fuzz::CatalogFailed("collection query", rows.error());
  return 0;
}
