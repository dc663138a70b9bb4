// GET /ws: the caller's access decides how the hub serves the connection.
#include "server/routes/routes_ws.h"

#include "server/http/live_hub.h"
#include "server/http/reply.h"

namespace orvane::server::inline routes {

void WebSocketRoutes::webSocket(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (policy->All) {
    // A session that sees everything now is asked again for every frame,
    // as a member's connection is: the console alone is never re-checked.
    Hub::Filter recheck =
        isConsole(r) ? nullptr : Hub::OwnerFilter(&access_.memberFrames(), policy->UserID);
    hub_.HandlerFiltered(w, r, std::move(recheck), /*allowZones=*/true);
    return;
  }
  hub_.HandlerFiltered(w, r, Hub::MemberFilter(&access_.memberFrames(), policy->UserID),
                       /*allowZones=*/false);
}

}  // namespace orvane::server::routes
