// The access audit log as requests feed it: handlers put an entry on a
// bounded queue (512) without waiting, and one writer task stores the
// entries in batches (those queued within 20 ms of a batch's first, at most
// 32), each batch one statement within 5 s. The owner reads the newest
// entries through GET /api/access/audit.
//
// Thread safety: auditRequest is safe from any thread; start is called once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "graph/household/household.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::access {

// A new map without the keys whose lower-cased form contains "token",
// "credential", "secret", "password", "pin", "path" or "uri", and without
// values whose JSON is longer than 4096 bytes; the values kept are
// re-decoded from their JSON.
base::JsonObject sanitizeAuditDetails(const base::JsonObject* details);

class AccessAudit {
 public:
  // recordDiagEvent receives the "access_audit" event of a full queue; it
  // may be empty.
  using DiagFunc = std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>;
  AccessAudit(graph::Store* store, DiagFunc recordDiagEvent, std::size_t capacity = 512);
  AccessAudit(const AccessAudit&) = delete;
  AccessAudit& operator=(const AccessAudit&) = delete;

  // Queues one entry: the client address the middleware found (else the
  // peer's host), the session's user and id, the details sanitised. A full
  // queue drops it, records the diagnostic event and logs the count.
  void auditRequest(const http::Request& r, std::string_view action, std::string_view entityId,
                    std::string_view libraryId, const base::JsonObject* details,
                    std::string_view decision);
  // Starts the writer task, counted in wg, until ctx ends; entries still
  // queued then are logged with their count and lost. Does nothing without
  // a store. The task is this object's own thread, joined when it is
  // destroyed: end ctx (and wait for wg) first.
  void start(const base::Context& ctx, base::WaitGroup& wg);

  // GET /api/access/audit: {"entries": [...]} newest first; limit from the
  // query (digits only, else 100).
  void listAccessAudit(http::ResponseWriter& w, http::Request& r);

 private:
  void writerLoop(const base::Context& ctx);

  graph::Store* const store_;
  const DiagFunc diag_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<graph::AccessAuditEntry> queue_;  // guarded by mu_
  int64_t dropped_ = 0;                        // guarded by mu_
  base::OwnedThreads writer_;  // last member: joined before the rest goes
};

}  // namespace orvane::server::access
