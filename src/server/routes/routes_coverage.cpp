// The metadata coverage route over the store's reports.
#include "server/routes/routes_coverage.h"

#include "graph/reports/reports.h"
#include "graph/store.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

void CoverageRoutes::metadataCoverage(ResponseWriter& w, Request& r) {
  // Set before the first branch, so the empty report, the failure and the full report all carry
  // it.
  w.header().Set("Cache-Control", "no-store");
  // A missing store is no error here: the default report goes out with 200, with an empty list of
  // entity types.
  if (store_ == nullptr) {
    writeJSON(w, 200, graph::CoverageReport{});
    return;
  }
  auto report = store_->reports().MetadataCoverage(r.ctx, graph::CatalogCoverageTargets());
  if (!report) {
    writeErr(w, 500, report.error());
    return;
  }
  writeJSON(w, 200, *report);
}

}  // namespace orvane::server::routes
