// GET /ws: the caller's access decides how the hub serves the connection.
#include "server/routes_ws.h"

#include "server/live_hub.h"
#include "server/middleware.h"
#include "server/reply.h"

namespace orvane::server {

void WebSocketRoutes::webSocket(ResponseWriter& w, Request& r) {
  // The console's policy reaches every library. Members (a filtered stream
  // through Hub::MemberFilter, no zones) and paired devices come with the
  // access policy; until then nobody else has a policy.
  if (!isConsole(r)) {
    writeErr(w, 403, "access denied");
    return;
  }
  hub_.HandlerFiltered(w, r, nullptr, /*allowZones=*/true);
}

}  // namespace orvane::server
