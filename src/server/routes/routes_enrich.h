// The enrichment routes: the owner's backfill, which queues forced
// enrichment jobs for a named group of entities (people without a photo).
//
// Thread safety: holds only what it borrows; every call is safe from any
// thread at once.
#pragma once

#include <functional>
#include <utility>

#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class EnrichRoutes {
 public:
  // store is borrowed, may be null and must outlive this object;
  // wakeImportWorkers may be empty.
  struct Services {
    graph::Store* store = nullptr;
    std::function<void()> wakeImportWorkers{};
  };
  explicit EnrichRoutes(Services s) : store_(s.store), wake_(std::move(s.wakeImportWorkers)) {}
  EnrichRoutes(const EnrichRoutes&) = delete;
  EnrichRoutes& operator=(const EnrichRoutes&) = delete;

  // POST /api/enrich/backfill?scope=... (owner only): the entities of the
  // scope (trimmed; "people" and "missing-art", any letter case) queued as
  // forced jobs in one transaction, then the import workers woken when
  // there were any; 202 {"scope": the trimmed scope, "queued": n}. 400
  // "scope required" without a scope, 400 with the queue's message for an
  // unknown one; a failing queue write answers 500 and queues nothing.
  void enrichBackfill(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  const std::function<void()> wake_;
};

}  // namespace orvane::server::routes
