// The search route: GET /api/search, the web client's top-bar search over
// the library (library_search.h), within the libraries the caller may see.
//
// Errors answer {"error": message}: 400 "q required" and 400 for a query
// that cannot be searched (searchQueryProblem), 403 "access denied" for a
// denied caller, 500 with the message of a policy or search failure.
//
// Thread safety: holds only borrowed services; every call is safe from any
// thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/search/search_index.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class LibrarySearch;

// The parameter limit: digits 0 to 9 only, else (missing, empty, any other
// character, too large) the default of 20.
int64_t searchLimitParam(std::string_view raw);

// The longest query, in characters, and the most words (runs of letters
// and numbers) a query may hold: each word is one more full-text phrase.
inline constexpr std::size_t kSearchQueryMaxChars = 256;
inline constexpr std::size_t kSearchQueryMaxWords = 16;

// Why q cannot be searched, as the 400 answer's message: a control
// character other than white space, more than kSearchQueryMaxChars
// characters, or more than kSearchQueryMaxWords words (both counted in the
// trimmed query); "" when it can.
std::string searchQueryProblem(std::string_view q);

class SearchRoutes {
 public:
  // All are borrowed and must outlive this object; store may be null (the
  // answer then says nothing of artwork).
  struct Services {
    LibrarySearch* search = nullptr;
    const access::AccessControl* access = nullptr;
    graph::Store* store = nullptr;
  };
  explicit SearchRoutes(Services s) : search_(*s.search), access_(*s.access), store_(s.store) {}
  SearchRoutes(const SearchRoutes&) = delete;
  SearchRoutes& operator=(const SearchRoutes&) = delete;

  // GET /api/search?q=&limit=: 200 {"query": q as received, "groups": [...]};
  // each group's total is the number of matches of its type the caller may
  // see (a limited caller's search reads only its libraries). With a store,
  // "withArtwork" lists the answered results that have artwork (read in one
  // statement over those results), so that a client asks for pictures only
  // where there are some; it is left out when that read fails.
  void search(http::ResponseWriter& w, http::Request& r);

 private:
  LibrarySearch& search_;
  const access::AccessControl& access_;
  graph::Store* const store_;
};

}  // namespace orvane::server::routes
