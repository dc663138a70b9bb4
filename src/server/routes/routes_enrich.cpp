// The enrichment backfill route.
#include "server/routes/routes_enrich.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/store.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

void EnrichRoutes::enrichBackfill(ResponseWriter& w, Request& r) {
  const std::string raw = r.QueryValue("scope");
  const std::string scope(base::TrimSpace(raw));
  // Checked before the store, so a missing or blank scope answers 400 even when there is no store.
  if (scope.empty()) {
    writeErr(w, 400, "scope required");
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 503, "graph store unavailable");
    return;
  }
  graph::EnrichQueues& queues = store_->enrichQueues();
  auto ids = queues.EnrichBackfillEntityIDs(r.ctx, scope);
  if (!ids) {
    writeStoreErr(w, 400, ids.error());
    return;
  }
  // The last argument forces the jobs, so entities already enriched are queued again.
  if (base::Error err = queues.EnqueueEnrichJobs(r.ctx, *ids, true)) {
    writeErr(w, 500, err);
    return;
  }
  // Workers are woken only after the jobs are written, so they find them, and not at all for an
  // empty scope.
  if (!ids->empty() && wake_) wake_();
  base::JsonWriter j;
  j.BeginObject();
  j.Member("scope", scope);
  // Counts the entities matched by the scope, including those whose job was already pending.
  j.Member("queued", static_cast<int64_t>(ids->size()));
  j.EndObject();
  writeJSONText(w, 202, j.str());
}

}  // namespace orvane::server::routes
