// GET /ws: the caller's access decides how the hub serves the connection.
#include "server/routes/routes_ws.h"

#include "server/http/reply.h"
#include "server/live/live_hub.h"

namespace orvane::server::routes {

using access::MemberFrameAccess;
using http::AccessRefusal;
using http::Readmission;
using http::Readmit;
using http::Request;
using http::ResponseWriter;
using live::Hub;

void WebSocketRoutes::webSocket(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const bool console = isConsole(r);
  // Once the hub has registered the socket, the caller is admitted again:
  // by the middleware (its session, the remote-access switch) and by its
  // user's policy, so that a revocation since the checks above closes it.
  // Nothing takes the console's access away.
  Readmission readmit;
  if (!console) {
    readmit = [this, userId = policy->UserID](
                  const base::Context& ctx) -> std::optional<AccessRefusal> {
      if (auto refusal = Readmit(ctx)) return refusal;
      auto reach = access_.memberFrames().PolicyReach(ctx, userId);
      if (!reach) return AccessRefusal{500, reach.error().message()};
      if (*reach == MemberFrameAccess::Reach::kDenied) return AccessRefusal{403, "access denied"};
      return std::nullopt;
    };
  }
  if (policy->All) {
    // A session that sees everything now is asked again for every frame,
    // as a member's connection is: the console alone is never re-checked.
    Hub::Filter recheck =
        console ? nullptr : Hub::OwnerFilter(&access_.memberFrames(), policy->UserID);
    hub_.HandlerFiltered(w, r, std::move(recheck), /*allowZones=*/true, std::move(readmit));
    return;
  }
  hub_.HandlerFiltered(w, r, Hub::MemberFilter(&access_.memberFrames(), policy->UserID),
                       /*allowZones=*/false, std::move(readmit));
}

}  // namespace orvane::server::routes
