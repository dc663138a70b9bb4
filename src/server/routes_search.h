// The search route: GET /api/search, the web client's top-bar search over
// the library (library_search.h), cut down to what the caller may see.
//
// Errors answer {"error": message}: 400 "q required", 403 "access denied"
// for a denied caller, 500 with the message of a policy, search or scoping
// failure.
//
// Thread safety: holds only borrowed services; every call is safe from any
// thread at once.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/search/search_index.h"
#include "server/access_policy.h"
#include "server/http.h"

namespace orvane::server {

class LibrarySearch;

// The parameter limit: digits 0 to 9 only, else (missing, empty, any other
// character, too large) the default of 20.
int64_t searchLimitParam(std::string_view raw);

// The groups policy may see: each group keeps its visible results in order
// with total set to their number; a group left without results goes.
base::Result<std::vector<graph::LibrarySearchGroup>> scopeSearchGroups(
    const base::Context& ctx, const AccessControl& access, const AccessPolicy& policy,
    std::vector<graph::LibrarySearchGroup> groups);

class SearchRoutes {
 public:
  // Both are borrowed and must outlive this object.
  SearchRoutes(LibrarySearch& search, const AccessControl& access)
      : search_(search), access_(access) {}
  SearchRoutes(const SearchRoutes&) = delete;
  SearchRoutes& operator=(const SearchRoutes&) = delete;

  // GET /api/search?q=&limit=: 200 {"query": q as received, "groups": [...]};
  // for a caller limited to some libraries each group's total is the number
  // of results kept, otherwise the number of matches of its type.
  void search(ResponseWriter& w, Request& r);

 private:
  LibrarySearch& search_;
  const AccessControl& access_;
};

}  // namespace orvane::server
