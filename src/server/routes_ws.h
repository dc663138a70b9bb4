// The live hub's route: GET /ws opens a WebSocket to the hub.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include "server/http.h"

namespace orvane::server {

class Hub;

class WebSocketRoutes {
 public:
  // hub is borrowed and must outlive this object.
  explicit WebSocketRoutes(Hub& hub) : hub_(hub) {}

  // GET /ws. Until the access policy exists only the local console, which
  // sees every library, opens the hub (unfiltered, with zones); everybody
  // else gets 403 "access denied".
  void webSocket(ResponseWriter& w, Request& r);

 private:
  Hub& hub_;
};

}  // namespace orvane::server
