// The owner's remote-access switch: GET and PUT /api/remote-access, both
// behind the owner-only gate. The flag is the Server's; the middleware reads
// it on every request, so a change counts from the next one. The setting
// access.remote_enabled keeps it across restarts.
//
// Thread safety: every call is safe from any thread at once. The setting
// write and the flag change of one PUT are not one atomic step: two PUTs at
// once may leave the flag and the setting disagreeing until the next one.
#pragma once

#include <atomic>

#include "server/access/access_audit.h"
#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class RemoteAccessRoutes {
 public:
  // store may be null (every PUT then fails); the flag and the audit are the
  // Server's. All three must outlive this object. endCallers (may be empty)
  // is told when remote access is switched off, so that every open socket
  // and stream of a caller other than the console ends.
  struct Services {
    graph::Store* store = nullptr;
    std::atomic<bool>* remoteAccessEnabled = nullptr;
    access::AccessAudit* audit = nullptr;
    http::EndCallers endCallers{};
  };
  explicit RemoteAccessRoutes(Services s)
      : store_(s.store),
        remoteAccessEnabled_(*s.remoteAccessEnabled),
        audit_(*s.audit),
        endCallers_(std::move(s.endCallers)) {}

  // 200 {"enabled": flag}.
  void getRemoteAccess(http::ResponseWriter& w, http::Request& r);
  // Body {"enabled": bool}: 400 "enabled is required" without it (and "bad
  // request body" for a body the capped decoder refuses); stores "1" or "0"
  // (500 with the store's message, the flag unchanged); then sets the flag,
  // ends the remote callers' sockets and streams when it was switched off,
  // records a "remote_access" audit entry and answers like GET.
  void putRemoteAccess(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  std::atomic<bool>& remoteAccessEnabled_;
  access::AccessAudit& audit_;
  const http::EndCallers endCallers_;
};

}  // namespace orvane::server::routes
