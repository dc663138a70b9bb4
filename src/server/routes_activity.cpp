// GET /api/admin/activity.
#include "server/routes_activity.h"

#include "server/activity.h"
#include "server/reply.h"

namespace orvane::server {

void ActivityRoutes::adminActivity(ResponseWriter& w, Request& r) {
  auto payload = activity_.adminActivityPayload(r.ctx);
  if (!payload) {
    writeErr(w, 500, payload.error());
    return;
  }
  writeJSON(w, 200, *payload);
}

}  // namespace orvane::server
