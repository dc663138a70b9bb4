// GET /api/admin/activity.
#include "server/routes/routes_activity.h"

#include "server/routes/activity.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

// Takes the whole payload from the borrowed tracker in one call and answers it, or turns its error
// into a 500 and stops.
void ActivityRoutes::adminActivity(ResponseWriter& w, Request& r) {
  auto payload = activity_.adminActivityPayload(r.ctx);
  if (!payload) {
    writeErr(w, 500, payload.error());
    return;
  }
  writeJSON(w, 200, *payload);
}

}  // namespace orvane::server::routes
