// The scan routes: the owner starts and cancels library scans, starts a
// library re-enrichment and watches every scan's progress. Scans and
// re-enrichments run one at a time through the scan hub; the answers only
// say that a request was handed over.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "server/http/http.h"
#include "server/scan/scan_hub.h"
#include "server/scan/scan_work.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class ScanRoutes {
 public:
  // store may be null. scans is the Server's hub slot, filled by its
  // constructor before any request; it and store must outlive this object.
  // start requests every scan. work is shared with the runs, which may end
  // after this object is gone.
  // recordDiagEvent receives the re-enrichment events; the runs call it
  // too, so it must stay callable until they have ended.
  struct Services {
    graph::Store* store = nullptr;
    const std::unique_ptr<scan::ScanHub>* scans = nullptr;
    scan::ScanStarter start{};
    std::shared_ptr<scan::ReEnrichmentWork> work{};
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
        recordDiagEvent{};
  };
  explicit ScanRoutes(Services s)
      : Store(s.store),
        scans_(*s.scans),
        start_(std::move(s.start)),
        work_(std::move(s.work)),
        diag_(std::move(s.recordDiagEvent)) {}

  // POST /api/libraries/{id}/scan[?path=...]
  void scanLibrary(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/libraries/{id}/scan
  void cancelScan(http::ResponseWriter& w, http::Request& r);
  // POST /api/libraries/{id}/enrich[?force=1]
  void reEnrich(http::ResponseWriter& w, http::Request& r);
  // GET /api/scans
  void scanStatus(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const Store;
  const std::unique_ptr<scan::ScanHub>& scans_;
  const scan::ScanStarter start_;
  const std::shared_ptr<scan::ReEnrichmentWork> work_;
  const std::function<void(std::string_view, bool, base::JsonObject)> diag_;
};

}  // namespace orvane::server::routes
