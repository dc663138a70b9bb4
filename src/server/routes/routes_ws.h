// The live hub's route: GET /ws opens a WebSocket to the hub.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::server::live {
class Hub;
}

namespace orvane::server::routes {

class WebSocketRoutes {
 public:
  // hub and access are borrowed and must outlive this object.
  struct Services {
    live::Hub* hub = nullptr;
    access::AccessControl* access = nullptr;
  };
  explicit WebSocketRoutes(Services s) : hub_(*s.hub), access_(*s.access) {}

  // GET /ws. Callers that see every library get every frame of their
  // topics, while they still do (a session's policy is built afresh for
  // each frame), and may register zones; a member gets only the progress
  // frames of its own profiles and visible entities, and no zones. A caller
  // whose access was taken away after the route's check but before the hub
  // registered its socket gets the middleware's refusal (401 for a revoked
  // session, 403 with remote access off) or 403 "access denied" (its user
  // disabled) instead of the upgrade.
  void webSocket(http::ResponseWriter& w, http::Request& r);

 private:
  live::Hub& hub_;
  access::AccessControl& access_;
};

}  // namespace orvane::server::routes
