// The console-only diagnostics endpoints.
#include "server/routes/routes_diag.h"

#include <utility>

#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using live::StreamEvent;
using live::StreamEvents;

DiagRoutes::DiagRoutes(Services s) : events_(*s.events), sources_(std::move(s.sources)) {}

void DiagRoutes::diagStreams(ResponseWriter& w, Request& r) {
  // Works on a copy of the ring, so events recorded while the answer is written do not disturb it.
  const std::vector<StreamEvent> events = events_.streamEvents();
  base::JsonWriter out;
  out.BeginObject();
  out.Member("events", events);  // null when empty
  out.EndObject();
  writeJSONText(w, 200, out.str());
}

void DiagRoutes::diagSummary(ResponseWriter& w, Request& r) {
  // Both rings come from one snapshot call, before the sources are asked; events recorded later
  // are not in this answer.
  const StreamEvents::Snapshot rings = events_.snapshot();
  base::JsonWriter out;
  out.BeginObject();
  out.Member("datasets", sources_.datasets ? sources_.datasets() : base::JsonObject{});
  base::JsonObject diag{{"enabled", false}};
  if (sources_.session) {
    // enabled turns true only when the source yields a name. An absent source and a closed session
    // log both leave {"enabled": false}.
    if (auto session = sources_.session()) {
      diag["enabled"] = true;
      diag["session"] = *session;
    }
  }
  out.Member("diag", diag);
  out.Member("events", rings.diag);
  if (sources_.queues) {
    // An empty result drops the member altogether instead of writing null, unlike the event rings.
    if (auto queues = sources_.queues(r.ctx)) out.Member("queues", *queues);
  }
  if (sources_.scans) {
    if (auto scans = sources_.scans()) out.Member("scans", *scans);
  }
  out.Member("streams", rings.stream);
  out.EndObject();
  writeJSONText(w, 200, out.str());
}

}  // namespace orvane::server::routes
