// Browse by attribute: everything the catalogue holds under one attribute
// value (the films and series of a genre, the albums of a label, the series
// of a network, the works from a place). Attributes are entities of their
// own joined to their members by typed relationships; a browse finds the
// attribute entities of the kind whose canonical or sort name is the
// requested name, follows each one's relationships of the kind to its
// members, and lists them: most connected first (owner only), then by year
// (undated last), then by title without regard to case.
//
// The members come in order from the member index (attribute_members.h),
// which keeps each member's connection count and year: the owner's page is
// the first `limit` of each attribute and relation merged; for a caller
// limited to some libraries the members are read in order 500 at a time
// and tested until the page is full. Only the members answered are read
// whole and decorated with their content flags.
//
// Errors answer {"error": message}: 400 "unknown browse kind" or "missing
// browse name", 404 "browse entity not found", 403 "access denied", 503
// "graph store unavailable", 500 with the cause of a read or policy error.
//
// Thread safety: the object holds only borrowed services; every call is
// safe from any thread at once.
#pragma once

#include <string_view>
#include <vector>

#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// One relation of a browse kind: the type of the attribute entity, the
// relationship that joins it to its members, and whether it runs from the
// attribute entity to the members (outgoing) or from the members to it.
struct BrowseRelSpec {
  std::string_view entityType;
  std::string_view relType;
  bool outgoing = false;
};

struct BrowseKindSpec {
  std::string_view label;
  std::vector<BrowseRelSpec> rels;  // in the order they are followed
};

// The kind of that lower-case name ("genre", "decade", "year", "network",
// "label", "studio", "place"), or nullptr.
const BrowseKindSpec* browseKind(std::string_view kind);

class BrowseRoutes {
 public:
  // store is borrowed and may be null (every browse then answers 503);
  // access is the Server's; both outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
  };
  explicit BrowseRoutes(Services s) : store_(s.store), access_(*s.access) {}
  BrowseRoutes(const BrowseRoutes&) = delete;
  BrowseRoutes& operator=(const BrowseRoutes&) = delete;

  // GET /api/browse/{kind}/{name}?limit= (default 500, at most 1000):
  // {"kind", "label", "name", "entity", "entities", "items"}. entity is the
  // one matched attribute entity, or a summary entity of type "browse.<kind>"
  // counting the matches; each item holds "entity", "relationship" and, for
  // callers who see every library, "connectionCount".
  void browseEntity(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  const access::AccessControl& access_;
};

}  // namespace orvane::server::routes
