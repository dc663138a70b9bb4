// The metadata coverage route: the owner's report of how complete the
// catalogue's metadata is for the six key entity types, with the progress
// of the enrichment queues and the provider state. Every answer, errors
// included, carries "Cache-Control: no-store": the report is counted afresh
// on each request and must not be kept by clients or intermediaries.
//
// Thread safety: holds only the borrowed store; every call is safe from any
// thread at once.
#pragma once

#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class CoverageRoutes {
 public:
  // store is borrowed, may be null (the report is then empty) and must
  // outlive this object.
  explicit CoverageRoutes(graph::Store* store) : store_(store) {}
  CoverageRoutes(const CoverageRoutes&) = delete;
  CoverageRoutes& operator=(const CoverageRoutes&) = delete;

  // GET /api/metadata/coverage (owner only): 200 with the coverage report
  // over CatalogCoverageTargets without the content-reachable counts; 500
  // with the store's message when a count fails.
  void metadataCoverage(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
};

}  // namespace orvane::server::routes
