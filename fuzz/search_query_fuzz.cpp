// Library search queries: the input is the query text of GET /api/search.
// Its full-text and trigram match texts and the reads of the search index
// run against a small catalogue; a failed full-text, LIKE or name read (a
// text SQLite cannot parse) is a fault. The trigram read may fail, as the
// search falls back to LIKE then. The text is also read as the stored attributes
// and the limit parameter the search takes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "fuzz/catalog_store.h"
#include "fuzz/fuzz_input.h"
#include "graph/search/search_index.h"
#include "server/routes/routes_search.h"

namespace {

using orvane::graph::LibrarySearchHit;

void mustRead(const char* what, const orvane::base::Result<std::vector<LibrarySearchHit>>& hits,
              std::vector<std::vector<LibrarySearchHit>>& lists) {
  if (!hits) orvane::fuzz::CatalogFailed(what, hits.error());
  lists.push_back(*hits);
}

}  // namespace

// libFuzzer calls this once before the first input: the catalogue is made
// here, so that its set-up does not count against the first input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)orvane::fuzz::CatalogStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto attrs = graph::decodeSearchAttrs(text)) {
    (void)graph::searchNamesFromAttrs(*attrs);
    (void)graph::searchAliasesFromAttrs(*attrs);
  }
  const int64_t limit = server::routes::searchLimitParam(text);

  const std::string_view q = base::TrimSpace(text);
  if (q.empty()) return 0;
  graph::SearchIndex& index = fuzz::CatalogStore().search();
  const base::Context ctx = base::Context::Background();
  std::vector<std::vector<LibrarySearchHit>> lists;
  if (std::string match = graph::librarySearchFTSQuery(q);
      !match.empty() && graph::librarySearchCanUseFTS(q)) {
    mustRead("full-text search", index.QueryFTS(ctx, q, match), lists);
  }
  // The trigram read may fail (a query holding a zero byte ends its match
  // text early); the search then reads with LIKE, as the server does, and
  // looks up equal and prefix names with it when the trigram read found
  // nothing.
  bool trigramRan = false;
  bool trigramFound = false;
  if (std::string match = graph::librarySearchTrigramQuery(q); !match.empty()) {
    if (auto hits = index.QueryTrigram(ctx, q, match)) {
      trigramRan = true;
      trigramFound = !hits->empty();
      lists.push_back(std::move(*hits));
    }
  }
  if (!trigramFound) {
    mustRead("like search",
             index.QueryLike(ctx, q, {},
                             trigramRan ? graph::SearchLikeReach::kEqualOrPrefix
                                        : graph::SearchLikeReach::kAnywhere),
             lists);
  }
  mustRead("name search", index.QueryEntityNames(ctx, q), lists);
  for (const auto& group : graph::groupLibrarySearchHits(graph::mergeLibrarySearchHits(lists),
                                                         limit)) {
    (void)base::ToJSON(group);
  }
  return 0;
}
