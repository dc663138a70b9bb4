// The console-only diagnostics endpoints: GET /api/diag (both event rings
// with a snapshot of the server's background state) and GET
// /api/diag/streams (the stream ring). Their route gate admits only the
// local console, after the owner check, so a paired device of the owner
// gets 403 "forbidden".
//
// Thread safety: the handlers hold no state of their own; the borrowed
// services are safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/http/http.h"
#include "server/live/stream_events.h"

namespace orvane::server::routes {

// What the summary shows beside the rings; every member may be empty.
struct DiagSources {
  // The reference datasets' status views keyed "imdb", "discogs" and
  // "musicbrainz".
  std::function<base::JsonObject()> datasets{};
  // The session log's name; nothing when no session log is open.
  std::function<std::optional<std::string>()> session{};
  // The work-queue statistics as JSON text; nothing when the catalogue is
  // not open or the read failed (the member is then left out).
  std::function<std::optional<base::RawJson>(const base::Context&)> queues{};
  // The scan progress snapshot keyed by scan key as JSON text; nothing
  // without a scan hub.
  std::function<std::optional<base::RawJson>()> scans{};
};

class DiagRoutes {
 public:
  // events is borrowed and must outlive this object.
  struct Services {
    const live::StreamEvents* events = nullptr;
    DiagSources sources{};
  };
  explicit DiagRoutes(Services s);

  // GET /api/diag
  void diagSummary(http::ResponseWriter& w, http::Request& r);
  // GET /api/diag/streams
  void diagStreams(http::ResponseWriter& w, http::Request& r);

 private:
  const live::StreamEvents& events_;
  const DiagSources sources_;
};

}  // namespace orvane::server::routes
